// The unit root of a kernel test program, in virtual time, and the helpers its tests share.
// Included once per program: it registers the environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

// One unit root per test process (the rtos name prefix is set once), in virtual time.
class UnitEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // A death-test child runs this again: it uses the root of its parent.
        const char* inherited = std::getenv("KERNEL_TEST_DIR");
        if (inherited != nullptr) {
            dir_ = inherited;
            child_ = true;
        } else {
            char tmpl[] = "/tmp/kernel_test_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir_ = tmpl;
            setenv("KERNEL_TEST_DIR", dir_.c_str(), 1);
        }
        rtosUseVirtualTime(true);
        ASSERT_TRUE(unitRootPrepare((dir_ + "/unit").c_str()));
    }
    void TearDown() override {
        if (child_) {
            return;
        }
        for (const char* q : {"/syslogq", "/MQ_TsMr"}) {
            msgQUnlink(q);
        }
        for (const char* s : {"/BASETICK0", "/SemPostDrive0"}) {
            semUnlink(s);
        }
        unitRootCleanup(dir_ + "/unit");  // also what the death-test children made
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool child_ = false;
    std::string dir_;
};
inline UnitEnv* g_env = static_cast<UnitEnv*>(::testing::AddGlobalTestEnvironment(new UnitEnv));

inline std::string root() {
    return unitRoot();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A call with the family convention: (app, ifid, function, &result, n, words).
inline intptr_t familyCall(unsigned number, uint32_t ifid, unsigned function, uintptr_t* result,
                           std::vector<uintptr_t> words) {
    return rtpSyscall(number, 0, ifid, function, reinterpret_cast<uintptr_t>(result), words.size(),
                      reinterpret_cast<uintptr_t>(words.data()));
}
