// Power cuts while NVRAM items are written: a real process writes a set of items generation
// after generation and is killed (SIGKILL) at a random moment, or the simulated kernel stores
// only a prefix of one write and cuts the power itself. After every cut a fresh process must
// read every item as one whole generation, none older than before the cut, with the items in an
// order that whole writes in sequence can leave behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

std::string helper() {
    return std::string(DL_BINARY_DIR) + "/tests/system/nvram_powercut_writer";
}

// The helper's standard output comes through a pipe.
Child start(const std::vector<std::string>& args) {
    return unit_process::spawn(args, {}, Output::Stdout);
}

// Reads the child's output until it closes (or the line count is reached).
std::string readOut(int fd, int timeoutMs, bool firstLineOnly) {
    std::string s;
    while (readSome(fd, &s, timeoutMs)) {
        if (firstLineOnly && s.find('\n') != std::string::npos)
            break;
    }
    return s;
}

int waitExit(pid_t pid, int* sig) {
    const std::optional<int> st = waitOrKill(pid, 60000, 5);  // at most a minute
    *sig = !st ? -1 : WIFSIGNALED(*st) ? WTERMSIG(*st) : 0;
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

// Runs "check" and returns the generations, or fails the test.
std::vector<long> check(const std::string& root) {
    Child c = start({helper(), "check", root});
    EXPECT_GT(c.pid, 0);
    std::string out = readOut(c.out, 60000, false);
    close(c.out);
    int sig = 0;
    int rc = waitExit(c.pid, &sig);
    EXPECT_EQ(rc, 0) << out;
    std::vector<long> g;
    std::istringstream in(out);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "gen") << out;
    long v;
    while (in >> v)
        g.push_back(v);
    return g;
}

class NvramPowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(helper().c_str(), X_OK) != 0) {
            GTEST_FAIL() << "helper missing: build the target nvram_powercut_writer";
        }
        Child c = start({helper(), "once", root});
        ASSERT_GT(c.pid, 0);
        readOut(c.out, 60000, false);
        close(c.out);
        int sig = 0;
        ASSERT_EQ(waitExit(c.pid, &sig), 0);
        last = check(root);
        ASSERT_FALSE(last.empty());
        ASSERT_EQ(last[0], 1);
    }

    // One cut: the item generations never go back and every item is whole (checked by the
    // helper). Returns true when the writer got further than before.
    bool afterCut() {
        std::vector<long> g = check(root);
        EXPECT_EQ(g.size(), last.size());
        bool progressed = false;
        for (size_t i = 0; i < g.size() && i < last.size(); ++i) {
            EXPECT_GE(g[i], last[i]) << "item " << i << " went back";
            progressed = progressed || g[i] > last[i];
        }
        last = g;
        return progressed;
    }

    const TempRoot temp{"dl_powercut"};
    const std::string root = temp.root;
    std::vector<long> last;
};

TEST_F(NvramPowerCut, KillAtRandomMoments) {
    std::mt19937 rng(12345);
    int progressed = 0;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        Child c = start({helper(), "write", root, std::to_string(i)});
        ASSERT_GT(c.pid, 0);
        std::string ready = readOut(c.out, 60000, true);
        ASSERT_EQ(ready.substr(0, 1), "R") << ready;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(c.pid, SIGKILL);
        int sig = 0;
        waitExit(c.pid, &sig);
        close(c.out);
        EXPECT_EQ(sig, SIGKILL);
        progressed += afterCut() ? 1 : 0;
        if (HasFailure())
            break;
    }
    RecordProperty("cuts_with_progress", progressed);
    std::printf("power cuts by SIGKILL: 100, with writes in progress: %d, last generation %ld\n",
                progressed, last.empty() ? 0L : last[0]);
    EXPECT_GT(progressed, 50);
}

TEST_F(NvramPowerCut, TornWritesCutThePower) {
    int progressed = 0;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        Child c = start({helper(), "write", root, std::to_string(1000 + i), "tear"});
        ASSERT_GT(c.pid, 0);
        int sig = 0;
        waitExit(c.pid, &sig);
        readOut(c.out, 100, false);
        close(c.out);
        EXPECT_EQ(sig, SIGKILL) << "the torn write did not cut the power";
        progressed += afterCut() ? 1 : 0;
        if (HasFailure())
            break;
    }
    std::printf("torn writes: 100, with progress: %d, last generation %ld\n", progressed,
                last.empty() ? 0L : last[0]);
}

}  // namespace
