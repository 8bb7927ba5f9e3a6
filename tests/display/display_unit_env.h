// The unit directory of a display test program and, at its end, the display's named objects
// and the directory removed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

// The test program's unit directory "/tmp/<name>_XXXXXX/unit" (dir() is its folder).
class DisplayUnitEnv : public ::testing::Environment {
  public:
    explicit DisplayUnitEnv(const char* name) : name_(name) {}
    static const std::string& dir() { return dir_; }
    void SetUp() override {
        std::string tmpl = "/tmp/" + name_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(unitRootPrepare((dir_ + "/unit").c_str()));
    }
    void TearDown() override {
        semUnlink("/SemDispSync");
        msgQUnlink("/IsrQ_Dave2D");
        shmUnlinkUnit(GFX_PANEL_SHM);
        unitRootCleanup(dir_ + "/unit");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    std::string name_;
    static inline std::string dir_;
};
