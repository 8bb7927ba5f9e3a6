// A display test program that reads back what it logged: its unit directory with the log
// capture started first, in live or virtual time, a preparation once the unit root exists, the
// bridge's named channels removed at the end; a wait for a condition (the reader of the captured
// log comes with the capture).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rtos/rtos.h"
#include "tests/display/display_unit_env.h"
#include "tests/frame/syslog_capture.h"

class DisplayLogUnitEnv : public DisplayUnitEnv {
  public:
    // Live: the host's clock; Virtual: the test advances time (set before anything starts).
    enum class Time { Live, Virtual };

    // name: prefix of the folder; prepare: run once the unit root exists.
    explicit DisplayLogUnitEnv(const char* name, std::function<void()> prepare = {},
                               Time time = Time::Live)
        : DisplayUnitEnv(name), prepare_(std::move(prepare)), time_(time) {}
    void SetUp() override {
        if (time_ == Time::Virtual) {
            rtosUseVirtualTime(true);
        }
        SyslogCapture::startService();
        DisplayUnitEnv::SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        if (prepare_) {
            prepare_();
        }
    }
    void TearDown() override {
        msgQUnlink("/hme-hmout");
        msgQUnlink("/hme-hmin");
        DisplayUnitEnv::TearDown();
    }

  private:
    std::function<void()> prepare_;
    Time time_;
};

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
