// The real process logging with its default configuration: "meas state" through the shell
// client, a remote stop and start through tools/measctl on the unit's queues, and the files of
// "meas:" decoded by tools/measdump.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/unit_process.h"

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
    // The unit ignores an unknown command: no reply comes, which the client reports.
    const std::string shortCtl = "'" + tool("measctl") + "' -r '" + root + "' -t 2 ";
    EXPECT_EQ(run(shortCtl + "0xD5", &st), "measctl: no reply within 2 s\n");
    EXPECT_EQ(st, 3);
    const size_t mark = readLog(root).size();
    EXPECT_EQ(run(ctl + "lorvanta-off", &st), "sent\n");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(waitLog(root, mark, "New measurement started", 10000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid, 30000), 0);
    removeUnitObjects(root);
    const std::string log = readLog(root);
    EXPECT_NE(log.find("remotectrl_listenQueue() received unknown command 0xD5"),
              std::string::npos);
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
    EXPECT_EQ(run(ctl + "lorvanta-off", &st), "sent\n");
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
    EXPECT_EQ(run(ctl + "fenrox-off", &st), "sent\n");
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

}  // namespace
