// The set-up of a display test program: the logging service, a unit root made from the default
// configuration (its "/romfs" holds the display's engine application) in a folder of its own,
// the display's named objects removed at the end, and the reader of what the program logged.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/syslog_capture.h"

// The temporary folder of the program (the unit root is its "unit").
inline std::string& displayTestDir() {
    static std::string dir;
    return dir;
}

class DisplayUnitEnv : public ::testing::Environment {
  public:
    // Live: the host's clock; Virtual: the test advances time (set before anything starts).
    enum class Time { Live, Virtual };

    // name: prefix of the folder; prepare: run once the unit root exists.
    explicit DisplayUnitEnv(std::string name, std::function<void()> prepare = {},
                            Time time = Time::Live)
        : name_(std::move(name)), prepare_(std::move(prepare)), time_(time) {}
    void SetUp() override {
        if (time_ == Time::Virtual) {
            rtosUseVirtualTime(true);
        }
        SyslogCapture::startService();
        std::string tmpl = "/tmp/" + name_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        displayTestDir() = tmpl;
        ASSERT_TRUE(unitRootPrepare((tmpl + "/unit").c_str()));
        if (prepare_) {
            prepare_();
        }
    }
    void TearDown() override {
        semUnlink("/SemDispSync");
        msgQUnlink("/hme-hmout");
        msgQUnlink("/hme-hmin");
        unitRootCleanup(displayTestDir() + "/unit");
        std::error_code ec;
        std::filesystem::remove_all(displayTestDir(), ec);
    }

  private:
    std::string name_;
    std::function<void()> prepare_;
    Time time_;
};

// Everything logged since the last resetLog (the capture hands each record out once, so what
// was read is kept here).
inline std::vector<std::string>& loggedSoFar() {
    static std::vector<std::string> texts;
    return texts;
}

inline void resetLog() {
    SyslogCapture::reset();
    loggedSoFar().clear();
}

inline bool logged(const std::string& text) {
    for (const std::string& t : SyslogCapture::texts()) {
        loggedSoFar().push_back(t);
    }
    for (const std::string& t : loggedSoFar()) {
        if (t.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls ready every 10 ms for up to ms milliseconds.
template <typename F>
bool waitFor(F ready, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}
