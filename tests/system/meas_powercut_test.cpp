// Power cuts while logging: a real process logs two blocks through the file store and the
// storage pipeline into "meas:" and is killed (SIGKILL) at a random moment, 100 times on one
// unit root. After every cut each closed file decodes completely, the file that was open decodes
// up to the piece the cut went through, every record is the one written, and every file of the
// earlier runs is still there unchanged (tests/system/powercut/meas_powercut_check.py). The unit's
// own process, logging with its default configuration, is cut the same way 20 times; in half of
// its runs a remote stop and start closes a file first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/frame/command_output.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

std::string helper() {
    return std::string(DL_BINARY_DIR) + "/tests/system/meas_powercut_writer";
}

std::string readLine(int fd, int timeoutMs) {
    std::string s;
    while (s.find('\n') == std::string::npos && readSome(fd, &s, timeoutMs)) {
    }
    return s;
}

TEST(MeasPowerCut, KillAtRandomMomentsWhileLogging) {
    ASSERT_EQ(access(helper().c_str(), X_OK), 0) << "build the target meas_powercut_writer";
    const TempRoot temp{"dl_meascut"};
    const std::string check = "python3 " DL_SOURCE_DIR
                              "/tests/system/powercut/meas_powercut_check.py " +
                              temp.root + "/meas " + temp.parent + "/manifest 2>&1";
    std::mt19937 rng(4711);
    std::string last;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        Child c = spawn({helper(), temp.root, std::to_string(i)}, {}, Output::Stdout);
        ASSERT_GT(c.pid, 0);
        const std::string ready = readLine(c.out, 60000);
        ASSERT_EQ(ready.substr(0, 1), "R") << ready;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400000));
        kill(c.pid, SIGKILL);
        const std::optional<int> st = waitOrKill(c.pid, 60000, 5);
        close(c.out);
        ASSERT_TRUE(st && WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
        last = runCommandOutput(check);
        ASSERT_EQ(last.substr(0, 3), "ok ") << last;
    }
    std::printf("power cuts while logging: 100, %s", last.c_str());
}

// The number after "<word> " in the checker's report, 0 when it is not there.
long reported(const std::string& report, const std::string& word) {
    const size_t at = report.find(word + " ");
    return at == std::string::npos ? 0 : std::stol(report.substr(at + word.size() + 1));
}

TEST(MeasPowerCut, KillTheUnitProcessAtRandomMomentsWhileItLogs) {
    const TempRoot temp{"dl_meascutrvt"};
    const std::string& root = temp.root;
    const std::string check = "python3 " DL_SOURCE_DIR
                              "/tests/system/powercut/meas_powercut_check.py " +
                              root + "/meas " + temp.parent + "/manifest --any-values 2>&1";
    const std::string ctl = "'" + tool("measctl") + "' -r '" + root + "' -t 20 ";
    // The log grows over all runs: each run looks for its start after the log's end at its
    // beginning. False once the process ended (*ended set, it is reaped) or after limitMs.
    bool ended = false;
    auto started = [&](pid_t pid, size_t from, int limitMs) {
        for (int waited = 0; waited < limitMs; waited += 20) {
            const std::string log = readLog(root);
            if (log.size() > from && log.find("New measurement started", from) != std::string::npos)
                return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                ended = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    auto cut = [](pid_t pid) {
        kill(pid, SIGKILL);
        const std::optional<int> st = waitOrKill(pid, 60000, 5);
        return st && WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL;
    };
    std::mt19937 rng(815);
    long closed = 0, records = 0;
    std::string last;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const size_t mark = readLog(root).size();
        const pid_t pid =
            spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root, "UNIT_TSYN_STATE=3"}).pid;
        ASSERT_GT(pid, 0);
        if (!started(pid, mark, 60000)) {
            if (!ended)
                cut(pid);
            FAIL() << "no start: " << readLog(root).substr(mark);
        }
        if (i % 2 == 1) {
            // A remote stop closes the file of this run; the start after it opens the next one.
            std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1000));
            int st = 0;
            EXPECT_EQ(run(ctl + "lorvanta-on", &st), "ok\n");
            const size_t stopped = readLog(root).size();
            run(ctl + "lorvanta-off", &st);
            EXPECT_EQ(st, 0);
            EXPECT_TRUE(started(pid, stopped, 10000));
        }
        // The file opens some 0.6 s after the start: some cuts come before its header.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2500));
        ASSERT_FALSE(ended) << "the process ended by itself: " << readLog(root).substr(mark);
        ASSERT_TRUE(cut(pid));
        last = runCommandOutput(check);
        ASSERT_EQ(last.substr(0, 3), "ok ") << last;
        closed += reported(last, "closed");
        records += reported(last, "records");
    }
    // The cuts met closed files and records, not only empty roots.
    EXPECT_GT(closed, 0);
    EXPECT_GT(records, 0);
    std::printf(
        "power cuts of the unit's process: 20, %ld closed files and %ld records checked, %s",
        closed, records, last.c_str());
}

}  // namespace
