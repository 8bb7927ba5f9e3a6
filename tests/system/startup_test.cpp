// Starts the real process in a temporary unit root: start-up log, orderly shutdown on SIGINT,
// refused arguments and a refused parameter record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/system/unit_process.h"

namespace {

constexpr int TIMEOUT_MS = 60000;  // generous: sanitizer builds on a shared machine

// A unit root of its own, made as the process will make it, and one run of the process on it
// with its standard output and error in one pipe.
class Unit {
  public:
    Unit() {
        EXPECT_FALSE(temp_->parent.empty());
        // Create "/syslogq" first, as the unit's draining process may: a small queue keeps
        // parallel runs within the host's per-user budget for POSIX queues.
        EXPECT_TRUE(unitRootPrepare(root().c_str()));
        logq_ = msgQOpen("/syslogq", 128, 264, MSG_Q_FIFO, OM_CREATE, nullptr);
        EXPECT_NE(logq_, nullptr);
    }
    ~Unit() {
        proc_.reset();  // killed, when it still runs
        msgQClose(logq_);
        msgQUnlink("/syslogq");
        semUnlink("/SemPostDrive0");
        const std::string parent = temp_->parent;
        temp_.reset();
        EXPECT_FALSE(std::filesystem::exists(parent)) << parent;
    }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    const std::string& root() const { return temp_->root; }

    // Starts the binary with these arguments.
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{DL_RVT_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<unit_process::Proc>(
            argv, std::vector<std::string>{"UNIT_ROOT=" + root(), "UNIT_LOG_DRAIN"});
        ASSERT_GE(proc_->pid(), 0);
    }
    // Reads output until it contains text (true) or the process closed it / time ran out.
    bool waitFor(const std::string& text) { return proc_->waitFor(text, TIMEOUT_MS); }
    // Reads everything until the process ends; its exit status, -1000 on a time-out.
    int finish() {
        const int code = proc_->finish(TIMEOUT_MS);
        return code == -1 ? -1000 : code;
    }
    void signal(int sig) { proc_->signal(sig); }
    const std::string& output() const { return proc_->output(); }

    std::string logFile() const { return unit_process::readLog(root()); }

  private:
    std::optional<unit_process::TempRoot> temp_{std::in_place, "rvt_startup"};
    MSG_Q_ID logq_ = nullptr;
    std::unique_ptr<unit_process::Proc> proc_;
};

// The parameters of config/default/appparam_0.cfg, on a network of the unit's own.
TEST(SystemStartup, StartsLogsAndShutsDownOnSigint) {
    Unit unit;
    unit.start({"0"});
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    unit.signal(SIGINT);
    const int status = unit.finish();
    const std::string& out = unit.output();
    EXPECT_EQ(status, 0) << out;

    EXPECT_NE(
        out.find("**************************************************************************"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Start Application Number 0, Application PID 1, IPv4 Address " +
                       unit_process::unitNetwork(unit.root()).address),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("apalInit() failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed to initialize apal"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex("Startup rvt: took [0-9]+ms, system time [0-9]+h:[0-9]+m:[0-9]+s:[0-9]+ms")))
        << out;
    EXPECT_NE(out.find("rtpShutdown(): starting RTP shutdown routine"), std::string::npos) << out;
    EXPECT_NE(out.find("Main: Shutdown ended, exiting smoothly"), std::string::npos) << out;
    // The banner comes before the end, in the order of the sequence.
    EXPECT_LT(out.find("Start Application Number 0"), out.find("Startup rvt: took"));
    EXPECT_LT(out.find("Startup rvt: took"), out.find("Main: Shutdown ended"));
    // The unit's log file holds the same records.
    EXPECT_NE(unit.logFile().find("Main: Shutdown ended, exiting smoothly"), std::string::npos);
}

TEST(SystemStartup, RefusesBadArguments) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* logged;
    } cases[] = {
        {"none", {}, "Wrong number of arguments for RTP"},
        {"two", {"0", "1"}, "Wrong number of arguments for RTP"},
        {"not a number", {"x1"}, "Wrong argument for RTP: 'x1' is no decimal application number"},
        {"trailing junk", {"1x"}, "Wrong argument for RTP: '1x'"},
        {"sign", {"+1"}, "Wrong argument for RTP: '+1'"},
        {"empty", {""}, "Wrong argument for RTP: ''"},
        {"too large", {"99999999999"}, "Wrong argument for RTP: '99999999999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit;
        unit.start(c.args);
        const int status = unit.finish();
        EXPECT_NE(status, 0) << unit.output();
        EXPECT_NE(status, -1000) << "did not end";
        EXPECT_NE(unit.output().find(c.logged), std::string::npos) << unit.output();
        EXPECT_EQ(unit.output().find("Start Application Number"), std::string::npos);
    }
}

TEST(SystemStartup, RefusedParameterRecordEndsTheStartUp) {
    Unit unit;
    {
        std::ofstream f(unit.root() + "/appparam_0.cfg", std::ios::trunc);
        f << "this is no parameter record\n";
    }
    unit.start({"0"});
    const int status = unit.finish();
    const std::string& out = unit.output();
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(status, -1000) << "did not end";
    EXPECT_NE(out.find("AppMan_init 0: ReadParam: load failed"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to initialize Application Parameters for RTP 0"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Start Application Number"), std::string::npos) << out;
}

}  // namespace
