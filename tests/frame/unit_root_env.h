// A unit root of the test program's own in a temporary folder, for the whole program, with the
// logging service started on it, and the log records read back as the draining process would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "frame/syslogx.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace unit_root_env {

// Made with a name for the folder ("/tmp/<name>_XXXXXX"); *root becomes the root, *logOk whether
// the log queue could be opened (a test checks log texts only then).
class UnitRootEnv : public ::testing::Environment {
  public:
    UnitRootEnv(std::string name, std::string* root, bool* logOk)
        : name_(std::move(name)), root_(root), logOk_(logOk) {}
    void SetUp() override {
        std::string tmpl = "/tmp/" + name_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        *root_ = tmpl;
        ASSERT_TRUE(unitRootPrepare(root_->c_str()));
        // The log queue counts against the per-user message-queue byte limit, which parallel
        // test programs share; this process may use more (refused silently without privilege).
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_MSGQUEUE, &unlimited);
        syslog_queue_init();
        *logOk_ = syslog_init() == 0;
    }
    void TearDown() override {
        msgQUnlink(SYSLOG_QUEUE_NAME);
        unitRootCleanup(*root_);
        std::error_code ec;
        std::filesystem::remove_all(*root_, ec);
    }

  private:
    std::string name_;
    std::string* root_;
    bool* logOk_;
};

// The texts of the log records queued since the last call that start with prefix.
inline std::vector<std::string> drainLogTexts(const std::string& prefix = "") {
    std::vector<std::string> out;
    SyslogMsg msg;
    auto q = static_cast<MSG_Q_ID>(syslog_getQueue());
    if (q == nullptr)
        return out;
    while (msgQReceive(q, &msg, sizeof msg, NO_WAIT) > 0) {
        if (std::string(msg.text).rfind(prefix, 0) == 0)
            out.emplace_back(msg.text);
    }
    return out;
}

}  // namespace unit_root_env
