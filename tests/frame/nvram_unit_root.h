// Test helper: a unit root of its own for each test program (a fresh copy of the default
// configuration in a temporary directory), with the logging service captured.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/kernel/unit_root.h"
#include "tests/frame/syslog_capture.h"

inline const std::string& testUnitRoot() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/dl_unit_XXXXXX";
        const char* parent = mkdtemp(tmpl);
        std::string r = std::string(parent != nullptr ? parent : "/tmp") + "/unit";
        if (parent != nullptr) {
            static std::string toRemove;
            toRemove = parent;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(toRemove, ec);
            });
        }
        unitRootPrepare(r.c_str());
        SyslogCapture::startService();
        return r;
    }();
    return root;
}
