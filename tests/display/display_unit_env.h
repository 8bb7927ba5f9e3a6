// The set-up of a display test program: a unit root made from the default configuration (its
// "/romfs" holds the display's engine application) in a folder of its own, the logging service
// when the program reads the log, and the display's named objects removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/gfx/gfx_screen.h"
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
    // name: prefix of the folder; prepare: run once the unit root exists; withLog: start the
    // logging service first.
    explicit DisplayUnitEnv(std::string name, std::function<void()> prepare = {},
                            bool withLog = true)
        : name_(std::move(name)), prepare_(std::move(prepare)), withLog_(withLog) {}
    static const std::string& dir() { return displayTestDir(); }
    void SetUp() override {
        if (withLog_) {
            SyslogCapture::startService();
        }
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
        msgQUnlink("/IsrQ_Dave2D");
        shmUnlinkUnit(GFX_PANEL_SHM);
        unitRootCleanup(displayTestDir() + "/unit");
        std::error_code ec;
        std::filesystem::remove_all(displayTestDir(), ec);
    }

  private:
    std::string name_;
    std::function<void()> prepare_;
    bool withLog_;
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
