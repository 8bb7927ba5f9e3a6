// Power cuts while logging: a real process logs two blocks through the file store and the
// storage pipeline into "meas:" and is killed (SIGKILL) at a random moment, 100 times on one
// unit root. After every cut each closed file decodes completely, the file that was open decodes
// up to the piece the cut went through, every record is the one written, and every file of the
// earlier runs is still there unchanged (tests/system/powercut/meas_powercut_check.py).
#include <gtest/gtest.h>
#include <signal.h>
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

}  // namespace
