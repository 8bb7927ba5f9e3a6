// The tools as a user runs them: "--help" is the usage and status 0, a bad argument one line and
// status 2, a root without a running unit "no unit is running at ROOT"; the shell client's exit
// status follows what the shell refused; the NMEA replay keeps the pace of the receiver's own
// time fields and ends with a line when its port goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

std::string script(const std::string& name) {
    return "python3 '" + std::string(DL_SOURCE_DIR) + "/tools/" + name + "'";
}

std::string binary(const std::string& name) {
    return "'" + tool(name) + "'";
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::string replaceAll(std::string s, const std::string& key, const std::string& value) {
    for (size_t p; (p = s.find(key)) != std::string::npos;)
        s.replace(p, key.size(), value);
    return s;
}

// Three fixes one second apart, each with the GLL sentence whose fifth field is the time (its
// first field, the latitude, read as a time would plan days between them).
const char* const kGllLog =
    "$GNRMC,120000.00,A,4807.03800,N,01131.00000,E,0.010,,010126,,,A*6A\r\n"
    "$GNGLL,4807.03800,N,01131.00000,E,120000.00,A,A*76\r\n"
    "$GNVTG,,T,,M,0.010,N,0.019,K,A*34\r\n"
    "$GNRMC,120001.00,A,4807.03800,N,01131.00000,E,0.010,,010126,,,A*6B\r\n"
    "$GNGLL,4807.03800,N,01131.00000,E,120001.00,A,A*77\r\n"
    "$GNVTG,,T,,M,0.010,N,0.019,K,A*34\r\n"
    "$GNRMC,120002.00,A,4807.03800,N,01131.00000,E,0.010,,010126,,,A*68\r\n"
    "$GNGLL,4807.03800,N,01131.00000,E,120002.00,A,A*74\r\n"
    "$GNVTG,,T,,M,0.010,N,0.019,K,A*34\r\n";

TEST(ToolsCli, HelpBadArgumentsAndRootsWithoutAUnit) {
    TempRoot tmp("tools_cli");
    ASSERT_FALSE(tmp.parent.empty());
    // A unit root whose unit does not run.
    ASSERT_TRUE(std::filesystem::create_directories(tmp.root + "/log"));
    std::ofstream(tmp.root + "/tyCo0.path") << "/dev/pts/0\n";
    std::ofstream(tmp.parent + "/feed.nmea") << kGllLog;
    const struct {
        std::string command;
        int status;
        std::string first;  // the start of the first line of the output
    } cases[] = {
        {binary("screenshot") + " --help", 0, "usage: screenshot"},
        {binary("hme_demo") + " --help", 0, "usage: hme_demo"},
        {binary("canlog") + " --help", 0, "usage: canlog"},
        {binary("hmio") + " --help", 0, "usage: hmio"},
        {binary("board") + " --help", 0, "usage: board"},
        {binary("rvtsh") + " --help", 0, "usage: rvtsh"},
        {binary("measctl") + " --help", 0, "usage: measctl"},
        {binary("caldata") + " --help", 0, "usage: caldata"},
        {binary("logdrain") + " --help", 0, "usage: logdrain"},
        {script("dispcfg.py") + " --help", 0, "Makes a display configuration"},
        {script("mkmeascfg.py") + " --help", 0, "Writes a binary logging configuration"},
        {script("awm_chain.py") + " --help", 0, "Writes a chain of computed-channel records"},
        {script("nmea_replay.py") + " --help", 0, "usage: nmea_replay"},
        {script("gpstrace.py") + " --help", 0, "usage: gpstrace"},
        {binary("canlog") + " record {dir}/x.log --count abc", 2,
         "canlog: --count takes a whole number of 0 or more, not 'abc'"},
        {binary("canlog") + " replay {dir}/x.log --speed 0", 2,
         "canlog: --speed takes a number above 0, not '0'"},
        {binary("hmio") + " -r {root} bogus", 2, "usage: hmio"},
        {binary("measctl") + " -r {root} 0x42", 2, "measctl: unknown command 0x42"},
        {binary("measctl") + " -r {root} lorvanta-on", 1, "measctl: no unit is running at {root}"},
        {binary("screenshot") + " -r {root} {dir}/s.png", 1,
         "screenshot: no unit is running at {root}"},
        {binary("board") + " -r {root} get", 1, "board: no unit is running at {root}"},
        {binary("rvtsh") + " -r {root} meas state", 1, "rvtsh: no unit is running at {root}"},
        {script("gpstrace.py") + " --circle 48.1,11.5", 2,
         "gpstrace: argument --circle: expected LAT,LON,LENGTH_M"},
        {script("gpstrace.py") + " --points {dir}/nothing.txt", 1,
         "gpstrace: {dir}/nothing.txt: No such file or directory"},
        {script("nmea_replay.py") + " {dir}/missing.nmea {root}", 1,
         "nmea_replay: {dir}/missing.nmea: No such file or directory"},
        {script("nmea_replay.py") + " {dir}/feed.nmea {root}", 1,
         "nmea_replay: no unit is running at {root}"},
        {script("nmea_replay.py") + " {dir}/feed.nmea {dir}/noport", 1,
         "nmea_replay: {dir}/noport: no such port"},
    };
    for (const auto& c : cases) {
        const std::string cmd =
            replaceAll(replaceAll(c.command, "{root}", tmp.root), "{dir}", tmp.parent);
        const std::string first =
            replaceAll(replaceAll(c.first, "{root}", tmp.root), "{dir}", tmp.parent);
        int st = -1;
        const std::string out = run(cmd, &st);
        EXPECT_EQ(st, c.status) << cmd << "\n" << out;
        EXPECT_EQ(firstLine(out).substr(0, first.size()), first) << cmd << "\n" << out;
        EXPECT_EQ(out.find("Traceback"), std::string::npos) << cmd << "\n" << out;
    }
    // Nothing was written in place of the usage text.
    EXPECT_FALSE(std::filesystem::exists("--help"));
}

TEST(ToolsCli, NmeaReplayKeepsThePaceOfEachSentencesOwnTime) {
    TempRoot tmp("tools_nmea");
    ASSERT_FALSE(tmp.parent.empty());
    const std::string log = tmp.parent + "/gll.nmea";
    std::ofstream(log) << kGllLog;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    // The reader keeps the terminal's buffer empty while the replay writes.
    std::string received;
    std::thread reader([&] {
        char buf[512];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            received.append(buf, static_cast<size_t>(n));
    });
    int st = -1;
    // Days of waiting would end in the time limit (status 124), not in the progress line.
    const std::string out =
        run("timeout 60 " + script("nmea_replay.py") + " '" + log + "' '" + slave + "'", &st);
    close(master);
    reader.join();
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("nmea_replay: 9 sentences sent, 2.0 s of the log played"), std::string::npos)
        << out;
}

TEST(ToolsCli, ShellClientAndReplayAgainstARunningUnit) {
    TempRoot tmp("tools_unit");
    ASSERT_FALSE(tmp.parent.empty());
    StartedUnit unit(tmp.root);
    ASSERT_TRUE(unit.running()) << unit.log();
    const struct {
        const char* args;
        int status;
        const char* says;
    } shell[] = {
        {"getvar nosuchvariable", 1, "variable nosuchvariable not found"},
        {"display bogus", 1, "usage: display <command> [<par>]"},
        {"display color red", 1, "Invalid color format."},
        {"meas bogus", 1, "usage meas <commands>"},
        {"display page 9", 1, "Invalid page number."},
        {"display page 2", 0, "result: 0"},
        {"display page 1", 0, "result: 0"},
        {"meas state", 0, "meas_app_running"},
        {"nosuchcommand", 1, "result: -1"},
    };
    for (const auto& c : shell) {
        int st = -1;
        const std::string out = unit.shell(c.args, &st);
        EXPECT_EQ(st, c.status) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    }
    // The replay plays into the unit's port until the unit goes away, and then says so.
    const std::string log = tmp.parent + "/feed.nmea";
    std::ofstream(log) << kGllLog;
    const std::string outFile = tmp.parent + "/replay.out";
    const pid_t replay = spawn({"/bin/sh", "-c",
                                script("nmea_replay.py") + " '" + log + "' '" + tmp.root +
                                    "' --loop > '" + outFile + "' 2>&1"})
                             .pid;
    ASSERT_GT(replay, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(unit.stop(), 0);
    const std::optional<int> ended = waitOrKill(replay, 30000);
    ASSERT_TRUE(ended.has_value()) << readFile(outFile);
    EXPECT_EQ(exitCode(*ended), 1) << readFile(outFile);
    EXPECT_NE(readFile(outFile).find("nmea_replay: the port went away after"), std::string::npos)
        << readFile(outFile);
}

}  // namespace
