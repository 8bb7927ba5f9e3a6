// The real process logging with its default configuration: "meas state" through the shell
// client, a remote stop and start through tools/measctl on the unit's queues, and the files of
// "meas:" decoded by tools/measdump.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

std::string tool(const char* name) {
    return std::string(DL_BINARY_DIR) + "/tools/" + name;
}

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
    EXPECT_EQ(run(ctl + "0xD5", &st), "");  // no reply expected, none waited for
    EXPECT_EQ(st, 0);
    const size_t mark = readLog(root).size();
    run(ctl + "lorvanta-off", &st);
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

}  // namespace
