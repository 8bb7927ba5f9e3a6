// A unit process with its display, for the system tests that look at the screen: its log,
// the shell client ("rvtsh") and the framebuffer read with tools/screenshot.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "display/scrndrv.h"
#include "platform/gfx/gfx_screen.h"
#include "tests/system/unit_process.h"

namespace display_unit {

using namespace unit_process;

inline std::string tool(const char* name) {
    return std::string(DL_BINARY_DIR) + "/tools/" + name;
}

class Unit {
  public:
    explicit Unit(const std::string& root) : root_(root) {
        logStart_ = readLog(root).size();
        pid_ = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root}).pid;
        if (pid_ > 0)
            leftover_ = Leftovers::get().add("kill -9 " + std::to_string(pid_));
        int st = 0;
        if (pid_ > 0 && waitStartup(pid_, root, logStart_, 60000, 20, &st)) {
            pid_ = -1;  // ended (and reaped)
            Leftovers::get().drop(leftover_);
        }
    }
    ~Unit() { stop(); }
    bool running() const { return pid_ > 0; }
    std::string shell(const std::string& args, int* status = nullptr) {
        int st = 0;
        const std::string out =
            run("UNIT_ROOT='" + root_ + "' '" + tool("rvtsh") + "' -a 0 -t 20 " + args, &st);
        if (status != nullptr)
            *status = st;
        return out;
    }
    // Sets or reads the board's inputs with tools/board.
    std::string board(const std::string& args) {
        int st = 0;
        return run("'" + tool("board") + "' -r '" + root_ + "' " + args, &st);
    }
    int stop() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        return wait();
    }
    // The exit status once the process ended by itself.
    int wait(int limitMs = 30000) {
        const int code = waitFor(pid_, limitMs);
        pid_ = -1;
        Leftovers::get().drop(leftover_);
        removeUnitObjects(root_);
        return code;
    }
    std::string log() const {
        const std::string all = readLog(root_);
        return all.size() > logStart_ ? all.substr(logStart_) : std::string();
    }
    // Waits until the log holds text (from the start of this run).
    bool waitLog(const std::string& text, int limitMs = 20000) const {
        for (int waited = 0; waited < limitMs; waited += 50) {
            if (log().find(text) != std::string::npos)
                return true;
            if (const std::string end = endedHow(pid_); !end.empty()) {
                // Its log will not grow: said at once, and why.
                std::fprintf(stderr, "waiting for '%s': %s\n", text.c_str(), end.c_str());
                return log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The framebuffer (pitch SCRN_W); empty when it cannot be read.
    std::vector<uint32_t> screen(const std::string& png) {
        int st = 0;
        run("'" + tool("screenshot") + "' -r '" + root_ + "' '" + png + "'", &st);
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        if (st != 0 || !gfxReadPng(png.c_str(), &px, &w, &h) || w != SCRN_W || h != SCRN_H)
            return {};
        return px;
    }

    // The screen once pred holds for it (a loaded host draws late), or the last one read.
    template <typename P>
    std::vector<uint32_t> screenWhen(const std::string& png, P pred, int limitMs = 15000) {
        std::vector<uint32_t> px;
        for (int waited = 0; waited < limitMs; waited += 200) {
            px = screen(png);
            if (!px.empty() && pred(px))
                return px;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return px;
    }

  private:
    std::string root_;
    size_t logStart_ = 0;
    pid_t pid_ = -1;
    int leftover_ = 0;  // the kill of the unit should the test process die first
};

inline int countColour(const std::vector<uint32_t>& px, uint32_t colour) {
    int n = 0;
    for (uint32_t p : px)
        n += (p & 0xFFFFFFu) == (colour & 0xFFFFFFu);
    return n;
}

// Pixels that differ inside a rectangle.
inline int diffIn(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int x0, int y0,
                  int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            n += a[static_cast<size_t>(y) * SCRN_W + x] != b[static_cast<size_t>(y) * SCRN_W + x];
    return n;
}

}  // namespace display_unit
