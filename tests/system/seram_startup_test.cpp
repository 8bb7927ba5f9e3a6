// The real process on one unit root: the boot counter counts starts, and a dataset patched with
// the dataset tool (other EPK, flipped byte) ends the start before any raster runs.
//
// These need the start-up steps of the NVRAM store, the boot counter, the calibration memory and
// the EPK forwarding; while the start-up sequence does not contain them yet, the tests skip.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <mqueue.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/unit_root.h"

extern char** environ;

namespace {

std::string caldata() {
    return std::string(DL_BINARY_DIR) + "/tools/caldata";
}

std::string makeRoot() {
    char tmpl[] = "/tmp/dl_seramstart_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "/tmp") + "/unit";
}

pid_t spawnWithRoot(const std::vector<std::string>& args, const std::string& root) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("UNIT_ROOT=", 0) != 0)
            envStore.emplace_back(*e);
    }
    envStore.push_back("UNIT_ROOT=" + root);
    std::vector<char*> envp;
    for (auto& s : envStore)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

std::string readLog(const std::string& root) {
    std::ifstream f(root + "/log/rvt_0.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Exit status, or -1 when it had to be killed after the limit.
int waitFor(pid_t pid, int limitMs) {
    int st = 0;
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// The process leaves the named objects of its unit (log queue, semaphores) behind, as the unit
// keeps them for its other processes; a test removes those of its own unit root.
void removeUnitObjects(const std::string& root) {
    unitRootCleanup(root);
    char real[PATH_MAX];
    if (realpath(root.c_str(), real) == nullptr)
        return;
    const std::string prefix = unitRootPrefix(real);
    mq_unlink(("/" + prefix + "_syslogq").c_str());
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("sem." + prefix + "_", 0) == 0 || n.rfind(prefix + "_", 0) == 0) {
                unlink(("/dev/shm/" + n).c_str());
            }
        }
        closedir(d);
    }
}

struct ProcessRun {
    int exitCode;
    std::string log;  // this run's part of the log
};

// Starts the process; once start-up has finished (or the process ended) asks for the orderly
// shutdown and waits for the end.
ProcessRun runOnce(const std::string& root) {
    size_t before = readLog(root).size();
    pid_t pid = spawnWithRoot({DL_RVT_BINARY, "0"}, root);
    EXPECT_GT(pid, 0);
    int st = 0;
    bool ended = false;
    for (int waited = 0; waited < 60000; waited += 10) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (readLog(root).find("Startup rvt: took", before) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int code;
    if (ended) {
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    } else {
        kill(pid, SIGTERM);
        code = waitFor(pid, 30000);
    }
    std::string log = readLog(root);
    removeUnitObjects(root);
    return {code, log.size() > before ? log.substr(before) : std::string()};
}

bool has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

int tool(const std::vector<std::string>& args) {
    pid_t pid = spawnWithRoot(args, "/nonexistent");
    return pid > 0 ? waitFor(pid, 30000) : -1;
}

class SeramStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        root = makeRoot();
        first = runOnce(root);
        if (!has(first.log, "Boot counter:")) {
            GTEST_SKIP()
                << "the start-up sequence does not run the NVRAM and calibration steps yet";
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
    }
    std::string root;
    ProcessRun first;
};

TEST_F(SeramStartup, ThreeStartsCountBoots) {
    EXPECT_TRUE(has(first.log, "Boot counter: 1")) << first.log;
    EXPECT_TRUE(has(first.log, "apalInit() success! EPKID: KLV11_BASE_0633")) << first.log;
    ProcessRun second = runOnce(root);
    EXPECT_TRUE(has(second.log, "Boot counter: 2")) << second.log;
    ProcessRun third = runOnce(root);
    EXPECT_TRUE(has(third.log, "Boot counter: 3")) << third.log;
    EXPECT_EQ(third.exitCode, 0);
}

TEST_F(SeramStartup, PatchedEpkEndsTheStart) {
    ASSERT_EQ(tool({caldata(), "epk", root + "/dataset.bin", "KLV11_OTHER_0001"}), 0);
    ASSERT_EQ(tool({caldata(), "fixcrc", root + "/dataset.bin"}), 0);
    ProcessRun r = runOnce(root);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(has(r.log,
                    "SERAM: EPK does not match, use default data 'KLV11_BASE_0633' vs "
                    "'KLV11_OTHER_0001'"))
        << r.log;
    EXPECT_TRUE(has(r.log, "SERAM: Please reprogram the dataset in order to start the ECU"));
    EXPECT_TRUE(has(r.log, "Failed to initialize SERAM"));
    EXPECT_FALSE(has(r.log, "Startup rvt: took"));
    EXPECT_FALSE(has(r.log, "apalInit() success!"));
}

TEST_F(SeramStartup, FlippedByteEndsTheStart) {
    ASSERT_EQ(tool({caldata(), "flip", root + "/dataset.bin", "0x400"}), 0);
    EXPECT_NE(tool({caldata(), "check", root + "/dataset.bin"}), 0);
    ProcessRun r = runOnce(root);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(has(r.log, "SERAM: Refpage corrupted (Wrong CRC)")) << r.log;
    EXPECT_TRUE(has(r.log, "SERAM: Please reprogram the dataset in order to start the ECU"));
    EXPECT_FALSE(has(r.log, "Startup rvt: took"));
    // Repaired with the tool, the unit starts again.
    ASSERT_EQ(tool({caldata(), "flip", root + "/dataset.bin", "0x400"}), 0);
    EXPECT_EQ(tool({caldata(), "check", root + "/dataset.bin"}), 0);
    ProcessRun again = runOnce(root);
    EXPECT_TRUE(has(again.log, "apalInit() success! EPKID: KLV11_BASE_0633")) << again.log;
}

}  // namespace
