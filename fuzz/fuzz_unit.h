// What the fuzz targets share: a unit root of their own (a fresh copy of the default
// configuration) with the logging service, whose queue is emptied after every input, and the
// standard output of commands sent nowhere.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "tests/frame/nvram_unit_root.h"

// The unit root: FUZZ_UNIT_ROOT when set (the replay names one per input, to remove what an
// input that crashed left behind), else a temporary one.
inline const std::string& fuzzUnit() {
    static const std::string root = [] {
        std::fflush(stdout);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::perror("fuzz: /dev/null");
        }
        if (const char* given = std::getenv("FUZZ_UNIT_ROOT")) {
            unitRootPrepare(given);
            SyslogCapture::startService();
            return std::string(given);
        }
        return testUnitRoot();
    }();
    return root;
}

// Drops the log records of one input (the queue is small and would fill); with FUZZ_LOG set
// they go to standard error, to see what an input did.
inline void fuzzDrainLog() {
    static const bool show = std::getenv("FUZZ_LOG") != nullptr;
    for (const CapturedRecord& r : SyslogCapture::drain()) {
        if (show) {
            std::fprintf(stderr, "log: %s\n", r.text.c_str());
        }
    }
}
