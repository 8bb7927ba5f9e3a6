// The display of a benchmark program: a unit root of its own in a temporary folder, the display
// built from "c:/display/display.xml" with an engine application, its configuration finished,
// its first frame drawn and the frames the configuration still asked for drawn too; and the
// program's main, which ends the display and removes the unit's named objects and root, so that no
// queue stays behind to use up the user's queue budget.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bus/gw_meas.h"
#include "display/display.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "frame/nvram_dbs.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

// A new sample of a display channel: its 32 bits most significant byte first, as the channel's
// bytes arrive.
inline void putSample(DisplayData* input, uint32_t bits) {
    const uint8_t be[4] = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                           static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    input->putData(be);
}

// A float sample of a display channel.
inline void putSample(DisplayData* input, float value) {
    uint32_t bits = 0;
    memcpy(&bits, &value, 4);
    putSample(input, bits);
}

struct BenchDisplay {
    std::string dir;
    std::unique_ptr<Display> display;
    SEM_ID sync = nullptr;

    // Once per program: the root (named after prefix), fill putting the configuration into its
    // drives, then the display with the engine application appFile ("c:/..."), on page 1.
    bool start(const char* prefix, const std::function<bool()>& fill, const char* appFile) {
        if (display) {
            return true;
        }
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            return false;
        }
        dir = tmpl;
        if (!unitRootPrepare((dir + "/unit").c_str()) || nvram_dbs_init() != 1) {
            return false;
        }
        gw_meas_ini();
        if (!fill()) {
            return false;
        }
        sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
        try {
            display = std::make_unique<Display>("c:/display/", new DisplayEIO(appFile));
        } catch (const std::exception& e) {
            fprintf(stderr, "%s: %s\n", prefix, e.what());
            return false;
        }
        // The end of the configuration, then the first full frame.
        if (semTake(sync, 5 * sysClkRateGet()) != OK) {
            fprintf(stderr, "%s: the engine did not finish its configuration\n", prefix);
            return false;
        }
        display->setActPage(1);
        display->cyclicCall();
        if (semTake(sync, 5 * sysClkRateGet()) != OK) {
            fprintf(stderr, "%s: no first frame\n", prefix);
            return false;
        }
        if (!settle()) {
            fprintf(stderr, "%s: the display did not come to rest after its first frame\n", prefix);
            return false;
        }
        return true;
    }

    // The configuration queues a redraw for much of what it sets up, so frames keep coming for a
    // while after the first one. They are taken here, before any benchmark starts, so that the
    // frame a benchmark waits for is the one its own cycle asked for, not one left over from the
    // set-up. At rest once no frame comes for a fifth of a second; false when that never happens.
    bool settle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (semTake(sync, sysClkRateGet() / 5) == OK) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
        }
        return true;
    }

    // The display's next frame, to its end.
    bool frame() {
        display->cyclicCall();
        return semTake(sync, sysClkRateGet()) == OK;
    }

    void end() {
        display.reset();
        if (sync != nullptr) {
            semClose(sync);
        }
        semUnlink("/SemDispSync");
        if (!dir.empty()) {
            unitRootCleanup(dir + "/unit");
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

// Runs the benchmarks (a benchmark that cannot run fails the program), then ends the display.
inline int benchDisplayMain(int argc, char** argv, BenchDisplay& d) {
    benchmark::Initialize(&argc, argv);
    BenchFailingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    d.end();
    std::fflush(nullptr);
    _exit(reporter.failed() ? 1 : 0);
}
