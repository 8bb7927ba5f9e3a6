/*
 * Turns the words of a shell command into calls that start or stop the display, switch its page or
 * page set, or set its colour or brightness, and computes the figures of the monitoring channels.
 * The command side keeps no state: it checks the argument, limits it to the range of the called
 * function and passes it on. The monitoring side takes times, frame count and memory use from the
 * render manager on each cyclic call and writes the results to the calibration cells. Its only
 * memory is the frame-rate window, which must be reset when the frame count starts again.
 */
#include "display/display_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bus_wire.h"
#include "display/dave2d_rendermgr.h"
#include "display/display.h"
#include "display/display_ctrl.h"
#include "display/scrndrv.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

namespace {

// Start time and frame count of the running window; they mean something only while windowOpen is
// true.
uint32_t windowMs = 0;
uint32_t windowFrames = 0;
bool windowOpen = false;

uint16_t limit16(uint32_t v) {
    return static_cast<uint16_t>(v > 65535u ? 65535u : v);
}

// "%u" as the shell reads it: decimal digits, nothing else.
bool readUnsigned(const char* text, unsigned* out) {
    char rest = 0;
    // The %c catches trailing text: "12" converts one item and passes, "12a" converts two and is
    // refused, and an empty text converts none.
    return text != nullptr && sscanf(text, "%u%c", out, &rest) == 1;
}

}  // namespace

void display_usage() {
    static const char* const lines[] = {
        "controls display application\n",
        "usage: display <command> [<par>]\n",
        "    <start|stop>      : starts and stops display application;\n",
        "    <color> <par>     : sets color to whole screen\n",
        "    <writebmp>        : write screen to file\n",
        "    <page> <par>      : select page\n",
        "    <next>            : next page\n",
        "    <prev>            : previous page\n",
        "    <brightness> <par>: set brightness<par>\n",
    };
    for (const char* l : lines) {
        rtp_printf("%s", l);
    }
}

// argc includes the command word itself, so a plain command has 2 and one with a value 3. Only an
// unreadable page or brightness returns -1; an unknown command prints the usage and returns 0.
int displayCommandFunc(int argc, char** argv) {
    if (argc == 2 && argv[1] != nullptr) {
        const char* c = argv[1];
        if (strcmp(c, "start") == 0) {
            displayStart();
            return 0;
        }
        if (strcmp(c, "stop") == 0) {
            displayStop();
            return 0;
        }
        if (strcmp(c, "next") == 0) {
            displayNextPage();
            return 0;
        }
        if (strcmp(c, "prev") == 0) {
            displayPrevPage();
            return 0;
        }
    } else if (argc == 3 && argv[1] != nullptr && argv[2] != nullptr) {
        const char* c = argv[1];
        const char* v = argv[2];
        if (strcmp(c, "color") == 0) {
            // The length is looked at first: an empty value has no second character.
            if (strlen(v) < 2 || v[1] != 'x') {
                rtp_printf("Invalid color format. RGB Format: 0x00RRGGBB\n");
                return 0;
            }
            // The whole value must be hexadecimal ("0x" and at least one digit).
            char* end = nullptr;
            const unsigned long colour = strtoul(v, &end, 16);
            // Text after the digits leaves *end non-zero, as the G in "0x12G" does. The last test
            // matters where unsigned long is wider than 32 bits: 0x1FFFFFFFF is refused there, not
            // cut.
            if (end == v + 2 || end == v || *end != '\0' || colour > 0xFFFFFFFFul) {
                rtp_printf("Invalid color format. RGB Format: 00RRGGBB\n");
                return 0;
            }
            scrndrvSetColor(static_cast<uint32_t>(colour));
            return 0;
        }
        if (strcmp(c, "page") == 0) {
            unsigned n = 0;
            // A page the model does not have would only be clamped to the nearest one: the
            // engineer asked for another page than the one shown.
            const int32_t pages = displayPageCount();
            // With a page count of 5, page 5 passes and 6 is refused; a count of 0 switches the
            // check off. The comparison is done in 64 bits so that a large n cannot turn negative.
            if (!readUnsigned(v, &n) || (pages > 0 && static_cast<int64_t>(n) > pages)) {
                rtp_printf("Invalid page number.\n");
                return -1;
            }
            displaySwitchPage(static_cast<int32_t>(n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n));
            return 0;
        }
        if (strcmp(c, "pageset") == 0) {
            // Builds the message that display_pageset_cmd() takes, with this application as both
            // sender and receiver. The length covers the 16 name bytes without the header; shorter
            // names stay zero-padded, longer ones are cut.
            uint8_t msg[COMINT_HDR_SIZE + 16] = {};
            bus_put16(msg + COMINT_OFS_LENGTH, 16);
            bus_put16(msg + COMINT_OFS_SRC, app_pid);
            bus_put16(msg + COMINT_OFS_DST, app_pid);
            memcpy(msg + COMINT_HDR_SIZE, v, strnlen(v, 16));
            display_pageset_cmd(msg);
            return 0;
        }
        if (strcmp(c, "brightness") == 0) {
            unsigned n = 0;
            if (!readUnsigned(v, &n)) {
                rtp_printf("Invalid brightness switch position.\n");
                return -1;
            }
            displayBrightness(static_cast<int32_t>(n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n));
            return 0;
        }
    }
    display_usage();
    return 0;
}

void display_monitoring_ini() {}

void display_monitoring_reset() {
    // The next update then takes its own count as the start; a count restarted below windowFrames
    // would wrap in the subtraction.
    windowOpen = false;
}

void display_monitoring_update(uint32_t nowMs, uint32_t t0, uint32_t t1, uint32_t t2,
                               uint32_t frames, uint32_t memBytes) {
    if (!windowOpen) {
        windowOpen = true;
        windowMs = nowMs;
        windowFrames = frames;
    }
    const uint32_t elapsed = nowMs - windowMs;
    // The rate is renewed once more than 1000 ms have passed, which also rules out a division by
    // zero. A window opened at 5000 ms with 100 frames and closed at 6020 ms with 151 gives 51 *
    // 1000 / 1020 = 50.
    if (elapsed > 1000) {
        const uint64_t fps = static_cast<uint64_t>(frames - windowFrames) * 1000u / elapsed;
        cal_disp_render_fps() = static_cast<uint8_t>(fps > 255 ? 255 : fps);
        windowMs = nowMs;
        windowFrames = frames;
    }
    // Stored in steps of 5 µs: 12000 µs become 2400, and from 327675 µs on the cell stays at
    // 65535.
    cal_disp_preptime() = limit16((t1 - t0) / 5);
    cal_disp_rendertime() = limit16((t2 - t1) / 5);
    // Counts steps of 2048 bytes, rounded to the nearest: 5000 bytes give 2, 5120 give 3. The
    // 64-bit sum cannot overflow near the top of the range.
    cal_disp_memusage_kb() = limit16(static_cast<uint32_t>((uint64_t{memBytes} + 1024) / 2048));
    cal_disp_memusage() = static_cast<uint8_t>((uint64_t{memBytes} + 100) / 639631);
}

void display_monitoring_cyclicCall() {
    uint32_t t0 = 0, t1 = 0, t2 = 0, count = 0;
    dave2d_getMonitorTimes(&t0, &t1, &t2, &count);
    display_monitoring_update(time_get_time_ms(), t0, t1, t2, count, dave2d_getMonitorMem());
}
