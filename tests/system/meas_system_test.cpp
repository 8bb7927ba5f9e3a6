// The real process logging with its default configuration: "meas state" through the shell
// client, a remote stop and start through tools/measctl on the unit's queues, and the files of
// "meas:" decoded by tools/measdump.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/logging/meas_file_names.h"
#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

bool waitLog(const std::string& root, size_t from, const std::string& text, int limitMs) {
    for (int waited = 0; waited < limitMs; waited += 50) {
        const std::string log = readLog(root);
        if (log.size() > from && log.find(text, from) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(MeasSystem, DefaultConfigurationLogsIntoMeasAndObeysRemoteControl) {
    const TempRoot temp("dl_meassys");
    const std::string& root = temp.root;
    const pid_t pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root, "UNIT_TSYN_STATE=3"}).pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitLog(root, 0, "New measurement started", 60000)) << readLog(root);
    int st = 0;
    std::string state;
    for (int i = 0; i < 50; ++i) {
        state = run("UNIT_ROOT='" + root + "' '" + tool("rvtsh") + "' -a 0 -t 20 meas state", &st);
        if (st == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(state.find("meas_app_running           = 1 \n"), std::string::npos) << state;
    EXPECT_NE(state.find("MEASURE SG loaded"), std::string::npos) << state;
    EXPECT_NE(state.find("MEASURE FDE not found"), std::string::npos) << state;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string ctl = "'" + tool("measctl") + "' -r '" + root + "' -t 20 ";
    EXPECT_EQ(run(ctl + "lorvanta-on", &st), "ok\n");
    EXPECT_EQ(st, 0);
    state = run("UNIT_ROOT='" + root + "' '" + tool("rvtsh") + "' -a 0 -t 20 meas state", &st);
    EXPECT_NE(state.find("meas_app_running           = 0 \n"), std::string::npos) << state;
    // A command number the unit does not know is refused by the client at once.
    const std::string shortCtl = "'" + tool("measctl") + "' -r '" + root + "' -t 2 ";
    const std::string refused = run(shortCtl + "0xD5", &st);
    EXPECT_EQ(refused.substr(0, refused.find('\n') + 1), "measctl: unknown command 0xD5\n");
    EXPECT_EQ(st, 2);
    const size_t mark = readLog(root).size();
    EXPECT_EQ(run(ctl + "lorvanta-off", &st), "ok\n");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(waitLog(root, mark, "New measurement started", 10000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid, 30000), 0);
    removeUnitObjects(root);
    const std::string log = readLog(root);
    EXPECT_EQ(log.find("remotectrl_listenQueue() received unknown command 0xD5"),
              std::string::npos);  // never sent
    // Every file of "meas:" decodes whole, with records of both blocks in all.
    int files = 0;
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(root + "/meas")) {
        ++files;
        const std::string out =
            run("python3 " DL_SOURCE_DIR "/tools/measdump.py '" + e.path().string() + "' --records",
                &st);
        EXPECT_EQ(st, 0) << e.path() << out;
        all += out;
    }
    EXPECT_GE(files, 2);  // the remote stop ended one file, the restart began another
    EXPECT_NE(all.find("\n1 "), std::string::npos);
    EXPECT_NE(all.find("\n2 "), std::string::npos);
}

// The start time stamp (meta block 4) of one file, its records' time stamps in file order, and
// its counters and name, as tools/measdump.py reads them.
struct FileStart {
    std::string name;
    int status = -1;
    long long start = -1;
    std::vector<long long> records;
    std::string counters;  // the name the header's counters give
};

FileStart readStart(const std::filesystem::path& path) {
    FileStart f;
    f.name = path.filename().string();
    const std::string dump =
        run("python3 " DL_SOURCE_DIR "/tools/measdump.py '" + path.string() + "' 2>&1", &f.status);
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        long long v = 0;
        unsigned lap = 0, outing = 0, fragment = 0, index = 0, abslap = 0;
        if (std::sscanf(line.c_str(), "@%*d meta 4 (start time stamp, 4 bytes): %lld", &v) == 1) {
            f.start = v;
        } else if (std::sscanf(line.c_str(),
                               "header: version %*d crc %*x pcode %*x lap %u outing %u fragment %u "
                               "blocks %*d index %u abslap %u",
                               &lap, &outing, &fragment, &index, &abslap) == 5) {
            char name[64];
            std::snprintf(name, sizeof name, "%c%02x%02x%03x.%1x%02x", index == 0 ? 'A' : 'B',
                          outing & 0xFF, lap & 0xFF, abslap >> 4, abslap & 0xF, fragment & 0xFF);
            f.counters = name;
        } else if (line.rfind("  ", 0) == 0 && std::sscanf(line.c_str(), " %lld", &v) == 1) {
            f.records.push_back(v);
        }
    }
    return f;
}

// Logging started again after the log's first mark bytes, and has run for a while since.
void loggingRestarted(const std::string& root, size_t mark) {
    EXPECT_TRUE(waitLog(root, mark, "New measurement started", 20000))
        << readLog(root).substr(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// A tool's remote stop and start through tools/measctl (ctl: its command line up to the
// command).
void remoteStopAndStart(const std::string& root, const std::string& ctl) {
    int st = 0;
    EXPECT_EQ(run(ctl + "lorvanta-on", &st), "ok\n");
    const size_t mark = readLog(root).size();
    EXPECT_EQ(run(ctl + "lorvanta-off", &st), "ok\n");
    loggingRestarted(root, mark);
}

// Every file of a drive folder that holds records: its start time stamp is that of its first
// record or that of the change that opened it, never 0. A block of a slow raster delivers the
// records of up to a second before the change with its first frame, so a change may come up to
// a second after the earliest record.
void expectStartTimeStamps(const std::string& folder, size_t atLeast) {
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const FileStart f = readStart(e.path());
        EXPECT_EQ(f.status, 0) << f.name;
        if (f.records.empty())
            continue;
        ++files;
        EXPECT_EQ(f.name, f.counters) << "the header's counters give another name";
        const long long first = *std::min_element(f.records.begin(), f.records.end());
        EXPECT_NE(f.start, 0) << f.name;
        EXPECT_TRUE(f.start == f.records.front() || (f.start > 0 && f.start <= first + 10000))
            << f.name << ": start " << f.start << ", first record " << f.records.front()
            << ", earliest " << first;
    }
    EXPECT_GE(files, atLeast) << folder;
}

// Logging stopped and started again in every way a unit meets: a tool's remote stop and start,
// the shell's "meas stop" and "meas start", and the restart by the supervision of a tool's host
// that went away. Every file the session writes starts at its own time.
TEST(MeasSystem, EveryFileAfterAStopAndStartCarriesItsStartTimeStamp) {
    const TempRoot temp("dl_measstart");
    const std::string& root = temp.root;
    const pid_t pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root, "UNIT_TSYN_STATE=3"}).pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitLog(root, 0, "New measurement started", 60000)) << readLog(root);
    const std::string ctl = "'" + tool("measctl") + "' -r '" + root + "' -t 20 ";
    const std::string sh = "UNIT_ROOT='" + root + "' '" + tool("rvtsh") + "' -a 0 -t 20 ";
    int st = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A tool's remote stop and start.
    remoteStopAndStart(root, ctl);
    // The shell.
    size_t mark = readLog(root).size();
    const std::string stopped = run(sh + "meas stop", &st);
    EXPECT_EQ(st, 0) << stopped;
    // The last block to stop ends the stop.
    EXPECT_TRUE(waitLog(root, mark, "meas_app_PreTrigMeasStop(0)", 20000))
        << readLog(root).substr(mark);
    mark = readLog(root).size();
    const std::string started = run(sh + "meas start", &st);
    EXPECT_EQ(st, 0) << started;
    loggingRestarted(root, mark);
    // A tool whose host never answers: the supervision starts logging again by itself.
    mark = readLog(root).size();
    EXPECT_EQ(run(ctl + "lorvanta-on 192.0.2.1", &st), "ok\n");
    EXPECT_TRUE(waitLog(root, mark, "remote lost, do a remotestart", 30000))
        << readLog(root).substr(mark);
    loggingRestarted(root, mark);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid, 30000), 0);
    removeUnitObjects(root);
    expectStartTimeStamps(root + "/meas", 4);
    expectStartTimeStamps(root + "/usb_meas", 4);
}

// A file of a later fragment's name holds data already (left by another run or unit): it stays
// as it is, and the session goes on from a free name, so that each file's name on both drives is
// the one its header's counters give.
TEST(MeasSystem, AStaleFileKeepsItsDataAndTheNamesFollowTheCounters) {
    const TempRoot temp("dl_measstale");
    const std::string& root = temp.root;
    const pid_t pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root, "UNIT_TSYN_STATE=3"}).pid;
    ASSERT_GT(pid, 0);
    const std::string starting = "LapOutFra_initLapOutCnt(): Starting with file: ";
    ASSERT_TRUE(waitLog(root, 0, starting, 60000)) << readLog(root);
    const std::string log0 = readLog(root);
    const std::string first = log0.substr(log0.find(starting) + starting.size(), 12);
    // The names of the next two fragments.
    std::vector<std::string> stale;
    for (unsigned frag = std::stoul(first.substr(10), nullptr, 16) + 1; stale.size() < 2; ++frag) {
        char ext[8];
        std::snprintf(ext, sizeof ext, "%02x", frag);
        stale.push_back(first.substr(0, 10) + ext);
    }
    const std::string staleData = "data of another run\n";
    for (const char* drive : {"/meas/", "/usb_meas/"}) {
        std::filesystem::create_directories(root + drive);
        std::ofstream(root + drive + stale[0]) << staleData;
    }
    std::ofstream(root + "/meas/" + stale[1]) << staleData;
    ASSERT_TRUE(waitLog(root, 0, "New measurement started", 60000)) << readLog(root);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string ctl = "'" + tool("measctl") + "' -r '" + root + "' -t 20 ";
    for (int i = 0; i < 2; ++i)
        remoteStopAndStart(root, ctl);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid, 30000), 0);
    removeUnitObjects(root);
    const std::string log = readLog(root);
    EXPECT_NE(log.find("meas_app_open_file(): " + stale[0] + " holds data already"),
              std::string::npos)
        << log;
    const auto content = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const char* drive : {"/meas/", "/usb_meas/"}) {
        SCOPED_TRACE(drive);
        EXPECT_EQ(content(root + drive + stale[0]), staleData);
        for (const auto& e : std::filesystem::directory_iterator(root + drive)) {
            if (content(e.path()) == staleData)
                continue;
            const FileStart f = readStart(e.path());
            EXPECT_EQ(f.status, 0) << f.name;
            EXPECT_EQ(f.name, f.counters) << "the header's counters give another name";
        }
    }
    EXPECT_EQ(content(root + "/meas/" + stale[1]), staleData);
    // One name, one file: the stick's copy of a name begins as the internal drive's.
    for (const auto& e : std::filesystem::directory_iterator(root + "/usb_meas")) {
        const std::string internal = root + "/meas/" + e.path().filename().string();
        if (std::filesystem::exists(internal)) {
            EXPECT_EQ(content(e.path()).substr(0, 42), content(internal).substr(0, 42)) << e.path();
        }
    }
}

// The configuration tool connects without a host to supervise and disconnects: logging is
// destroyed for it and comes back by itself afterwards.
TEST(MeasSystem, FenroxWithoutHostThenItsDisconnectRecreatesLogging) {
    const TempRoot temp("dl_measfenrox");
    const std::string& root = temp.root;
    const pid_t pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root, "UNIT_TSYN_STATE=3"}).pid;
    ASSERT_GT(pid, 0);
    const auto state = [&] {
        int st = 0;
        return run("UNIT_ROOT='" + root + "' '" + tool("rvtsh") + "' -a 0 -t 20 meas state", &st);
    };
    const std::string ctl = "'" + tool("measctl") + "' -r '" + root + "' -t 20 ";
    int st = 0;
    EXPECT_TRUE(waitLog(root, 0, "New measurement started", 60000)) << readLog(root);
    EXPECT_EQ(run(ctl + "fenrox-on", &st), "ok\n");
    EXPECT_EQ(st, 0);
    EXPECT_NE(state().find("MEASURE SG not found"), std::string::npos);
    const size_t mark = readLog(root).size();
    EXPECT_EQ(run(ctl + "fenrox-off", &st), "ok\n");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(waitLog(root, mark, "New measurement started", 20000))
        << readLog(root).substr(mark);
    const std::string after = state();
    EXPECT_NE(after.find("meas_app_running           = 1 \n"), std::string::npos) << after;
    EXPECT_NE(after.find("MEASURE SG loaded"), std::string::npos) << after;
    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid, 30000), 0);
    removeUnitObjects(root);
    EXPECT_EQ(readLog(root).find("meas_app_remoteinit: failed", mark), std::string::npos);
}

// A run killed while it writes leaves its file open, without its status block; the next start
// closes it as the store closes files (read-only) before logging begins, and leaves the other
// files of the drive alone.
TEST(MeasSystem, RestartAfterAKillClosesTheFileTheKilledRunLeftOpen) {
    const TempRoot temp("dl_measleft");
    const std::string& root = temp.root;
    const std::vector<std::string> env = {"UNIT_ROOT=" + root, "UNIT_TSYN_STATE=3"};
    const pid_t first = spawn({DL_RVT_BINARY, "0"}, env).pid;
    ASSERT_GT(first, 0);
    const bool opened = waitLog(root, 0, "opened and checked", 60000);
    if (opened)
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(first, SIGKILL);
    ASSERT_TRUE(waitOrKill(first, 60000, 5));
    ASSERT_TRUE(opened) << readLog(root);
    removeUnitObjects(root);
    const auto writable = [](const std::filesystem::path& p) {
        return (std::filesystem::status(p).permissions() & std::filesystem::perms::owner_write) !=
               std::filesystem::perms::none;
    };
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(root + "/meas"))
        if (writable(e.path()))
            left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);  // the killed run's file
    const std::string other = root + "/meas/notes.txt";
    std::ofstream(other) << "not a measurement file\n";

    const size_t mark = readLog(root).size();
    const pid_t second = spawn({DL_RVT_BINARY, "0"}, env).pid;
    ASSERT_GT(second, 0);
    const bool started = waitLog(root, mark, "New measurement started", 60000);
    kill(second, SIGKILL);
    ASSERT_TRUE(waitOrKill(second, 60000, 5));
    removeUnitObjects(root);
    ASSERT_TRUE(started) << readLog(root).substr(mark);
    EXPECT_FALSE(writable(left[0]));
    EXPECT_TRUE(writable(other));
    const std::string log = readLog(root).substr(mark);
    EXPECT_NE(log.find("MeasAppStore_closeLeftFiles(): closed meas:/" +
                       left[0].filename().string() + ", left open by an earlier run"),
              std::string::npos)
        << log;
}

// "meas pidstate" and "meas state" tell the same about logging: after "meas stop" the own PID,
// on which the display and the other consumers of the process go on measuring, is no measure of
// logging; after "meas start" it is again.
TEST(MeasSystem, PidStateAndStateAgreeAfterAStopAndAStart) {
    const TempRoot temp("dl_measpid");
    StartedUnit unit(temp.root, {"UNIT_TSYN_STATE=3"});
    ASSERT_TRUE(unit.running()) << unit.log();
    ASSERT_TRUE(unit.waitLog("New measurement started", 60000)) << unit.log();
    const auto says = [&](const std::string& cmd, const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (unit.shell(cmd).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(says("meas pidstate", "PID: 1 [0x1] online -- measure is running\n"));
    EXPECT_EQ(unit.shell("meas stop"), "result: 0\n");
    EXPECT_TRUE(says("meas state", "meas_app_running           = 0 \n"));
    EXPECT_TRUE(says("meas pidstate", "PID: 1 [0x1] online -- no measure\n"))
        << unit.shell("meas pidstate");
    EXPECT_EQ(unit.shell("meas start"), "result: 0\n");
    EXPECT_TRUE(says("meas state", "meas_app_running           = 1 \n"));
    EXPECT_TRUE(says("meas pidstate", "PID: 1 [0x1] online -- measure is running\n"))
        << unit.shell("meas pidstate");
    EXPECT_EQ(unit.stop(), 0);
}

// An event file with one trigger input whose conversion has b = 0: the real process refuses that
// input with its line and sets up the other events.
TEST(MeasSystem, EventFileWithAnInputOfBZeroSetsUpTheOtherEvents) {
    const TempRoot temp("dl_measevb0");
    const std::string& root = temp.root;
    const std::vector<std::string> env = {"UNIT_TSYN_STATE=3"};
    { StartedUnit made(root, env); }  // makes the unit's root and drives
    const auto event = [](const char* name, int idx, const char* b) {
        return std::string("<Event name=\"") + name + "\" text=\"t\" evMeasChDelayTime=\"0\" " +
               "severity=\"Info\" triggerEdge=\"rising\" eventId=\"1\" idx=\"" +
               std::to_string(idx) +
               "\">\n<triggerInput type=\"UINT8\" adr=\"01041910\" mask=\"0\" a=\"0\" b=\"" + b +
               "\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>\n</Event>\n";
    };
    std::ofstream(root + "/cfg/eventcfg.xml") << "<EventList>\n" + event("one", 0, "1") +
                                                     event("zero", 1, "0") + event("two", 2, "1") +
                                                     "</EventList>\n";
    StartedUnit unit(root, env);
    ASSERT_TRUE(unit.running()) << unit.log();
    EXPECT_TRUE(unit.waitLog("Eventlogging channel setup with 3/50 events", 60000)) << unit.log();
    EXPECT_TRUE(
        unit.waitLog("conversion coefficient b is 0 in line 6, trigger input of event "
                     "'zero' refused",
                     1000))
        << unit.log();
    EXPECT_EQ(unit.stop(), 0);
}

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0200) != 0;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The stick of the real process: a stick carrying the D-flag at boot is cleaned without losing
// the file its writer opened; after a logging stop and start it is pulled while a file is written
// (the unit sees the drive's folder go) and inserted again: the file it missed is copied over the
// cut copy the pull left, and closed. A second pull, with another file put under that name on the
// stick meanwhile, leaves that file alone. Every file of both drives reads back whole, named by
// its header's counters, and the next start finds none of them left open.
TEST(MeasSystem, StickCleanedAtBootPulledAndInsertedAfterARestart) {
    const TempRoot temp("dl_measstick");
    const std::string& root = temp.root;
    const std::vector<std::string> env = {"UNIT_TSYN_STATE=3"};
    { StartedUnit made(root, env); }  // makes the unit's root and drives
    const std::string usb = root + "/usb_meas";
    const std::string meas = root + "/meas";
    for (const std::string& f : namesIn(usb))
        std::filesystem::remove(usb + "/" + f);
    for (const std::string& f : namesIn(meas))
        std::filesystem::remove(meas + "/" + f);
    std::ofstream(usb + "/A0100000.0FE") << "an old file";
    const uint32_t dflag = 1;
    ASSERT_EQ(setxattr(usb.c_str(), "user.zrf.dirattr", &dflag, sizeof dflag, 0), 0);

    StartedUnit unit(root, env);
    ASSERT_TRUE(unit.running()) << unit.log();
    ASSERT_TRUE(unit.waitLog("D-Flag on 'usb_meas:' set", 60000)) << unit.log();
    ASSERT_TRUE(unit.waitLog("files deleted", 10000)) << unit.log();
    EXPECT_FALSE(std::filesystem::exists(usb + "/A0100000.0FE"));
    // The file the stick's writer opened first, as the stick became usable.
    const std::string opened = "opened and checked 'usb_meas:/";
    const size_t at = unit.log().find(opened);
    ASSERT_NE(at, std::string::npos) << unit.log();
    const std::string bootFile = unit.log().substr(at + opened.size(), 12);
    // The restart: the stick seen at boot stays the first insertion of this process.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(unit.shell("meas stop"), "result: 0\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(unit.shell("meas start"), "result: 0\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto pullAndInsert = [&](bool foreign) {
        std::filesystem::rename(usb, usb + ".out");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const std::string away = namesIn(meas).back();  // written while the stick is out
        if (foreign)
            std::ofstream(usb + ".out/" + away, std::ios::binary | std::ios::trunc)
                << "the driver's notes";
        std::filesystem::rename(usb + ".out", usb);
        return away;
    };
    const std::string first = pullAndInsert(false);
    const std::string copied = "meas_app_copyLastFile() copy success from 'meas:/" + first;
    EXPECT_TRUE(unit.waitLog(copied, 30000)) << unit.log();
    const std::string second = pullAndInsert(true);
    EXPECT_TRUE(unit.waitLog(
        "meas_app_copyLastFile() 'usb_meas:/" + second + "' holds another file, not replaced",
        30000))
        << unit.log();
    EXPECT_EQ(unit.stop(), 0);
    const std::string log = unit.log();
    EXPECT_EQ(log.find("Deleting usb_meas:/" + bootFile), std::string::npos) << log;

    // Both drives, read back.
    const std::string dump = DL_SOURCE_DIR "/tools/measdump.py";
    for (const std::string& folder : {meas, usb}) {
        for (const std::string& f : namesIn(folder)) {
            if (folder == usb && f == second)
                continue;
            int st = 0;
            const std::string head = run("python3 '" + dump + "' '" + folder + "/" + f + "'", &st);
            EXPECT_EQ(st, 0) << folder << "/" << f << "\n" << head.substr(0, 400);
            EXPECT_EQ(measNameOfHeader(head), f) << folder;
            EXPECT_FALSE(writable(folder + "/" + f)) << folder << "/" << f;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(usb + "/" + bootFile)) << bootFile;
    EXPECT_EQ(bytesOf(usb + "/" + first), bytesOf(meas + "/" + first)) << first;
    EXPECT_EQ(bytesOf(usb + "/" + second), "the driver's notes");
    EXPECT_TRUE(writable(usb + "/" + second));  // not the unit's: its mode is left as it is
    EXPECT_NE(log.find("meas_app_closeCutFiles() 'usb_meas:/" + second +
                       "' changed meanwhile, left as it is"),
              std::string::npos)
        << log;

    StartedUnit again(root, env);
    ASSERT_TRUE(again.running()) << again.log();
    EXPECT_TRUE(again.waitLog("New measurement started", 60000));
    EXPECT_EQ(again.stop(), 0);
    const std::string next = again.log();
    EXPECT_EQ(next.find("left open by an earlier run"), std::string::npos) << next;
}

}  // namespace
