// The display cycle on the real engine: a page of 40 value widgets fed by 100 channels (a value
// and a popup input on every widget, a colour input on 20) that all change every cycle. One
// iteration is a display cycle (the channels' new samples, the element updates, the batched
// events) and the engine's frame up to its end ("/SemDispSync"). Reported: the frame time p50
// and p99 and the share of one core at 30 frames per second, beside a baseline in the same
// program: the same page where one widget changes per frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_display.h"
#include "bus/gw_meas.h"
#include "display/display.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

std::string pageXml() {
    std::string x = R"(<Display x_res="867" y_res="480" version="1"><PageSet name="B">)"
                    R"(<Page idx="1" bg_color="0B1320">)";
    for (int i = 0; i < 40; ++i) {
        char colour[160] = "";
        if (i < 20) {
            snprintf(colour, sizeof colour,
                     R"(<ColorInput type="UINT32" adr="01%06X" mask="0" a="0" b="1" c="0" )"
                     R"(d="0" e="0" f="1"/>)",
                     0x40000 + 0x300 + 4 * i);
        }
        char buf[1024];
        const int col = i % 8, row = i / 8;
        snprintf(buf, sizeof buf,
                 R"(<Control idx="%d" name="w%d" template="Value" x="%d" y="%d" w="104" h="92">)"
                 R"(<ChInput type="FLOAT" adr="01%06X" mask="0" a="0" b="1" c="0" d="0" e="0" )"
                 R"(f="1"/><PopUpInput type="UINT8" adr="01%06X" mask="0" a="0" b="1" c="0" )"
                 R"(d="0" e="0" f="1"/>%s<Var name="label" type="STRING" value="W%d"/>)"
                 R"(<Var name="decimals" type="UINT8" value="1"/></Control>)",
                 i + 1, i, 4 + col * 108, 4 + row * 95, 0x40000 + 0x100 + 4 * i,
                 0x40000 + 0x200 + i, colour, i);
        x += buf;
    }
    return x + "</Page></PageSet></Display>";
}

BenchDisplay g_bench;

bool setUp() {
    return g_bench.start(
        "display_bench",
        [] {
            std::filesystem::create_directories(driveResolve("c:/display"));
            std::ofstream(driveResolve("c:/display/display.xml")) << pageXml();
            // The display's own engine application with its script, as the unit ships them.
            const std::filesystem::path model =
                std::filesystem::path(DL_BENCH_SOURCE_DIR) / "config/default/romfs/display";
            std::error_code ec;
            std::filesystem::create_directories(driveResolve("c:/scripts"));
            if (!std::filesystem::copy_file(model / "optim.hmapp", driveResolve("c:/app.hmapp"),
                                            ec) ||
                !std::filesystem::copy_file(model / "scripts/display.lua",
                                            driveResolve("c:/scripts/display.lua"), ec)) {
                fprintf(stderr, "display: no engine application in %s\n", model.c_str());
                return false;
            }
            return true;
        },
        "c:/app.hmapp");
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// One frame: every channel (or only the first widget's value) takes a new sample.
void feed(uint32_t n, bool all) {
    uint32_t k = 0;
    for (const DisplayElement* e = g_bench.display->elements(); e != nullptr; e = e->next, ++k) {
        if (!all && k > 0) {
            break;
        }
        putSample(e->valueInput, static_cast<float>((n * 7 + k * 13) % 1000) / 10.0f);
        if (all) {
            const uint8_t on = 1;
            e->popupInput->putData(&on);
            if (e->colourInput != nullptr) {
                const uint8_t c[4] = {0, 0, static_cast<uint8_t>(n), 0};
                e->colourInput->putData(c);
            }
        }
    }
}

void runFrames(benchmark::State& state, bool all) {
    if (!setUp()) {
        state.SkipWithError("display set-up failed");
        return;
    }
    std::vector<double> frames;
    uint32_t n = 1;
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        feed(n++, all);
        if (!g_bench.frame()) {
            state.SkipWithError("no frame");
            break;
        }
        frames.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    const double cpu = cpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (frames.empty()) {
        return;
    }
    std::sort(frames.begin(), frames.end());
    state.counters["p50_ms"] = frames[frames.size() / 2];
    state.counters["p99_ms"] = frames[std::min(frames.size() - 1, frames.size() * 99 / 100)];
    // CPU per frame against the 33 ms of one frame at 30 frames per second.
    const double cpuPerFrame = cpu / static_cast<double>(frames.size());
    state.counters["core_share_30fps"] = cpuPerFrame / (1.0 / 30.0);
    state.counters["cpu_per_frame_ms"] = cpuPerFrame * 1000.0;
    state.counters["wall_per_frame_ms"] = wall * 1000.0 / static_cast<double>(frames.size());
}

void BM_DisplayCycle_OneWidget_Baseline(benchmark::State& state) {
    runFrames(state, false);
}
BENCHMARK(BM_DisplayCycle_OneWidget_Baseline)->Iterations(300)->UseRealTime();

void BM_DisplayCycle_40Widgets_100Channels(benchmark::State& state) {
    runFrames(state, true);
}
BENCHMARK(BM_DisplayCycle_40Widgets_100Channels)->Iterations(300)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchDisplayMain(argc, argv, g_bench);
}
