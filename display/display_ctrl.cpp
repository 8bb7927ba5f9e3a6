/*
 * Turns samples of the page and brightness channels into page switches and PWM backlight output,
 * and keeps the results in NVRAM. displayCtrl_start loads the stored values and sets state 1; the
 * task then waits a second, makes a first pass that sends page and brightness out unconditionally,
 * and enters state 2, in which passes act on differences. Between passes the task sleeps on g_wake
 * until something wakes it or the nearest time-out falls due. The page-set name and the
 * track-detection variables take a separate path: an ini function loads them, and a 100 ms hook
 * stores later changes once that load has run.
 */
#include "display/display_ctrl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "compute/awm_blocks.h"
#include "display/display.h"
#include "display/display_ctrl_test_seams.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "inputs/digital_io.h"
#include "inputs/pwm.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint16_t CMD_PAGESET = 0x1600;
// A name may fill all 16 bytes and then has no terminator, so code that reads it has to bound the
// length itself.
constexpr int PAGESET_LEN = 16;
// Two flag bytes, two zero bytes and ten 4-byte floats: 4 + 10 * 4 = 44.
constexpr int TRACKDET_LEN = 44;

DisplayPeers g_peers;
// 0 is stopped, 1 is started but before the first pass, 2 is running. displayCtrl_start leaves 0,
// displayCtrl_passOver moves on to 2, and displayCtrl_stop returns to 0.
std::atomic<uint8_t> displayCtrl_state{0};
std::atomic<bool> g_quit{false};
TASK_ID g_task = nullptr;
// The duty and frequency last handed to NVRAM; displayBrightness compares against them so that an
// unchanged setting costs no write.
float lastDuty = 0.0f;
float lastFreq = 0.0f;
uint8_t prevPagesetWrite = 0;
// Set at the end of the matching ini function. Until then the 100 ms hook returns at once, so it
// cannot store values that were not loaded yet.
std::atomic<bool> pageSetInit{false};
std::atomic<bool> trackdetInit{false};
// The image last read from or handed to NVRAM, against which the 100 ms hook detects changes.
uint8_t menu_trackdet[TRACKDET_LEN] = {};

// Time-out bookkeeping of one input channel.
struct ChanWatch {
    // Ticks spent invalid, from 0 up to the limit of 60 seconds; it stops there and a valid sample
    // resets it.
    uint32_t count = 0;
    // Remembers that this channel entered the error, so it is set once per outage and cleared once
    // on recovery.
    bool errorSet = false;
    bool counting = false;  // invalid in the last pass and short of the time-out
};
ChanWatch pageWatch, brightWatch;

// "r_DispCtrl" sleeps until a pass has something to do: a change of state, of the display or of
// an input channel's sample wakes it, and so does the tick at which an invalid channel's time-out
// falls due.
SEM_ID g_wake = nullptr;

// A curve of the active calibration page at x.
template <typename Axis, typename Values>
float curve(Axis& axis, Values& values, float x) {
    // The point count comes from the array type, so the axis has to arrive as a real array: for a
    // pointer std::extent_v yields 0 and n - 1 would wrap around.
    constexpr uint32_t n = std::extent_v<std::remove_reference_t<Axis>>;
    float y = 0;
    awm_0x02_lookup(&y, values, x, axis, n - 1);
    return y;
}

float clampComponent(float v) {
    // Written as a negated comparison so that NaN, which compares false with everything, ends up
    // as 0 along with the negative values.
    if (!(v >= 0.0f)) {
        return 0.0f;
    }
    return v > 255.0f ? 255.0f : v;
}

// The channel's value (already read) against its limits, the time-out and the error entry, in a
// pass that stands for `ticks` clock ticks since the previous one (the task slept through those
// on which nothing changed). Returns the value to use.
int32_t watchChannel(ChanWatch& w, int32_t value, int32_t valid, uint8_t current, int32_t max,
                     uint32_t errType, uint32_t ticks) {
    // One valid sample ends the outage at once: the count restarts from zero and an error entered
    // earlier is cleared.
    if (valid != 0) {
        w.count = 0;
        w.counting = false;
        if (w.errorSet) {
            error_mgr_clear(DISPLAY_ERR_PATH);
            w.errorSet = false;
        }
        return limit1toMax(value, max);
    }
    // The clock rate is in ticks per second, so this is 60 seconds; at 100 ticks per second the
    // limit is 6000.
    const uint32_t limit = 60u * static_cast<uint32_t>(sysClkRateGet());
    if (w.count < limit) {
        // Ticks slept through count only while the channel was already invalid in the last pass.
        const uint32_t grow = w.counting ? ticks : 1;
        // Comparing the remaining distance instead of the sum avoids overflow for a large tick
        // count. With limit 6000, count 5990 and 10 ticks, 10 > 10 is false, so the count lands
        // exactly on 6000 and the error is entered in this pass.
        w.count = limit - w.count > grow ? w.count + grow : limit;
        if (w.count == limit && !w.errorSet) {
            error_mgr_set(DISPLAY_ERR_PATH, errType, 0);
            w.errorSet = true;
        }
    }
    // Once the limit is reached there is no further deadline, so the task need not wake for this
    // channel until something changes.
    w.counting = w.count < limit;
    // While the channel is invalid the value in use is kept, though still held within the limits.
    return limit1toMax(current, max);
}

}  // namespace

// A channel that is counting is below its limit, so its distance is at least 1 and 0 is free to
// mean that no deadline exists. With a limit of 6000 and counts of 5000 and 5900 the result is
// 100.
uint32_t displayCtrl_ticksToTimeout() {
    const uint32_t limit = 60u * static_cast<uint32_t>(sysClkRateGet());
    uint32_t due = 0;
    for (const ChanWatch* w : {&pageWatch, &brightWatch}) {
        if (w->counting && (due == 0 || limit - w->count < due)) {
            due = limit - w->count;
        }
    }
    return due;
}

namespace {

void writeBrightnessItem() {
    // Stores the value held in the calibration variable, so that variable has to be updated before
    // the call.
    const uint8_t b = cal_display_brightness();
    if (nvram_dbs_write(nvram_DispBright_Elem.id, 0, &b, 1) != 1) {
        syslogx(LOG_ERR_P, "displayCtrl_task: could not write display brightness into nvram");
    }
}

void displayCtrl_task() {
    uint64_t last = tickGet();
    bool started = true;  // the next pass follows the start's wait: it stands for one tick
    while (!g_quit.load()) {
        // A display just started gets one second before its first pass. The quit flag is checked
        // again afterwards because a shutdown may have begun during the delay.
        if (displayCtrl_state.load() == 1) {
            taskDelay(sysClkRateGet());
            if (g_quit.load()) {
                break;
            }
            started = true;
        }
        const uint64_t now = tickGet();
        // The start delay must not count as time with an invalid channel, so the first pass after
        // it stands for one tick; later passes stand for the ticks really elapsed.
        const uint64_t ticks = started ? 1 : now - last;
        started = false;
        last = now;
        // The 64-bit difference is capped instead of truncated, since a cut-off value could turn a
        // very long sleep into a short one.
        displayCtrl_passOver(static_cast<uint32_t>(std::min<uint64_t>(ticks, UINT32_MAX)));
        // A pass with unchanged inputs does nothing but count: wait for a change or a time-out.
        const uint32_t due = displayCtrl_state.load() == 0 ? 0 : displayCtrl_ticksToTimeout();
        // The semaphore is binary: a wake given while a pass is running stays pending and makes
        // this call return at once, so a change during the pass is not lost. Several such wakes
        // merge into one pass.
        if (semTake(g_wake, due == 0 ? WAIT_FOREVER : static_cast<int>(due)) != OK) {
            // The time-out fell due: the next pass counts it. (g_wake lives as long as the
            // module, so no other failure ends the wait.)
        }
    }
}

}  // namespace

void display_setPeers(const DisplayPeers& peers) {
    g_peers = peers;
}

const DisplayPeers& display_peers() {
    return g_peers;
}

int32_t limit1toMax(int32_t value, int32_t max) {
    // The upper limit is applied last and therefore wins when it is below 1: limit1toMax(3, 0)
    // gives 0, not 1.
    if (value < 1) {
        value = 1;
    }
    return value > max ? max : value;
}

// Restores the last stored backlight output before the task exists, so the display is lit without
// waiting for displayCtrl_start. A value that cannot be read keeps its default of 95 % or 20000
// Hz.
void displayCtrl_ini() {
    float duty = 95.0f, freq = 20000.0f;
    float v = 0;
    if (nvram_dbs_read(nvram_DispBright_Duty_Elem.id, 0, &v, 4) == 4) {
        duty = v;
    } else {
        syslogx(LOG_ERR_P, "displayCtrl_ini(): failed to load brightness duty-cycle");
    }
    if (nvram_dbs_read(nvram_DispBright_Freq_Elem.id, 0, &v, 4) == 4) {
        freq = v;
    } else {
        syslogx(LOG_ERR_P, "displayCtrl_ini(): failed to load brightness frequency");
    }
    // A NaN duty compares false: it is raised like a low one.
    if (!(duty >= 4.0f)) {
        duty = 4.0f;
        // The stored frequency may belong to the low duty just replaced, so it returns to the
        // default as well.
        freq = 20000.0f;
    }
    syslogx(LOG_INFO_P, "displayCtrl_ini(): initial output %.2f%% at %.1fHz",
            static_cast<double>(duty), static_cast<double>(freq));
    PwmOut_Set(0, duty, freq);
    digital_ioOut(5, 1);
    displayCtrl_state.store(0);
    // Cleared before the spawn, because after an earlier displayCtrl_shutdown the flag is still
    // set and the new task would end immediately.
    g_quit.store(false);
    // The semaphore survives a shutdown and is reused by the next start of the task.
    if (g_wake == nullptr) {
        g_wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (g_wake == nullptr) {
            syslogx(LOG_ERR_P, "displayCtrl_ini(): could not start task: %s",
                    rtosErrText(errnoGet()));
            return;
        }
    }
    g_task = taskSpawn("r_DispCtrl", 127, VX_FP_TASK, 10000, displayCtrl_task);
    if (g_task == nullptr) {
        syslogx(LOG_ERR_P, "displayCtrl_ini(): could not start task: %s", rtosErrText(errnoGet()));
        return;
    }
    // Failure here is only logged; the task keeps running without the requested affinity.
    if (taskCpuAffinitySet(g_task, 1) != OK) {
        syslogx(LOG_ERR_P,
                "displayCtrl_ini() failed to set cpu affinity for DispCtrl, tid %X, cpuset %d, "
                "errno %s",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(g_task)), 1,
                rtosErrText(errnoGet()));
    }
}

void displayCtrl_wake() {
    if (g_wake != nullptr) {
        semGive(g_wake);
    }
}

void displayCtrl_shutdown() {
    // The flag has to be set before the wake, so that the task finds it when it leaves semTake.
    // The wait of up to three seconds also covers the one-second start delay.
    g_quit.store(true);
    displayCtrl_wake();
    if (g_task != nullptr) {
        taskWait(g_task, 3 * sysClkRateGet());
        g_task = nullptr;
    }
}

uint8_t displayCtrl_getState() {
    return displayCtrl_state.load();
}

uint8_t displayCtrl_start(uint8_t maxPage) {
    // A second start without a stop changes nothing, not even the page limit, and reports the
    // current page.
    if (displayCtrl_state.load() != 0) {
        return cal_display_page();
    }
    cal_display_page_mx() = maxPage;
    uint8_t page = 1;
    const bool pageRead = nvram_dbs_read(nvram_DispPage_Elem.id, 0, &page, 1) == 1;
    if (!pageRead) {
        syslogx(LOG_ERR_P, "displayCtrl_start: could not read display page from nvram");
        page = 1;
    }
    const uint8_t stored = page;
    // The stored page may come from a page set with more pages: a stored 7 with maxPage 5 becomes
    // 5. The limit is raised to at least 1 here because limit1toMax would otherwise return 0.
    page = static_cast<uint8_t>(limit1toMax(page, maxPage < 1 ? 1 : maxPage));
    cal_display_page() = page;
    // Written back only if the read failed or the limits changed the value, which spares NVRAM a
    // write on an ordinary start.
    if (!pageRead || page != stored) {
        if (nvram_dbs_write(nvram_DispPage_Elem.id, 0, &page, 1) != 1) {
            SYSLOGX_FLOOD(LOG_ERR_P, "displayCtrl_start: could not write display page into nvram");
        }
    }
    uint8_t bright = 1;
    const bool brightRead = nvram_dbs_read(nvram_DispBright_Elem.id, 0, &bright, 1) == 1;
    if (!brightRead) {
        syslogx(LOG_ERR_P, "displayCtrl_start: could not read display brightness from nvram");
        bright = 1;
    }
    const uint8_t storedBright = bright;
    // Brightness levels run from 1 to 6, whatever the page set.
    bright = static_cast<uint8_t>(limit1toMax(bright, 6));
    cal_display_brightness() = bright;
    if (!brightRead || bright != storedBright) {
        if (nvram_dbs_write(nvram_DispBright_Elem.id, 0, &bright, 1) != 1) {
            syslogx(LOG_ERR_P, "displayCtrl_start: could not write display brightness into nvram");
        }
    }
    // The state changes after page, limit and brightness are in place, because the task acts on
    // them as soon as it sees state 1.
    displayCtrl_state.store(1);
    displayCtrl_wake();
    return cal_display_page();
}

// Stops in the waiting and in the running state, so that a display started again takes the
// limits of its own page set.
void displayCtrl_stop() {
    const uint8_t s = displayCtrl_state.load();
    if (s == 1 || s == 2) {
        cal_display_page() = 0;
        cal_display_page_mx() = 0;
        cal_display_brightness() = 0;
        displayCtrl_state.store(0);
        displayCtrl_wake();
    }
}

void displayCtrl_pass() {
    // One tick, so a caller that steps pass by pass advances the time-outs exactly as if the task
    // had never slept.
    displayCtrl_passOver(1);
}

void displayCtrl_passOver(uint32_t ticks) {
    const uint8_t state = displayCtrl_state.load();
    if (state == 0) {
        return;
    }
    const int32_t mx = cal_display_page_mx();
    bool changed = false;
    int32_t value = 0, valid = 0;
    if (displayGetPageChan(&value, &valid) == 0) {
        // Without a channel result watchChannel is bypassed. The count is kept, but clearing this
        // flag makes the next invalid pass add 1 tick instead of the whole time slept.
        pageWatch.counting = false;
        if (state == 1) {
            cal_display_page() = static_cast<uint8_t>(limit1toMax(cal_display_page(), mx));
            displaySwitchPage(cal_display_page());
        }
    } else {
        const int32_t page = watchChannel(pageWatch, value, valid, cal_display_page(), mx,
                                          DISPLAY_ERR_PAGE_TIMEOUT, ticks);
        // In state 1 the page is sent and stored even if it equals the current one, since the
        // display has not been told of it yet.
        if (page != cal_display_page() || state == 1) {
            changed = changed || page != cal_display_page();
            cal_display_page() = static_cast<uint8_t>(page);
            displaySwitchPage(page);
            const uint8_t b = static_cast<uint8_t>(page);
            if (nvram_dbs_write(nvram_DispPage_Elem.id, 0, &b, 1) != 1) {
                syslogx(LOG_ERR_P, "displayCtrl_task: could not write display page into nvram");
            }
        }
    }
    if (displayGetBrightnessChan(&value, &valid) == 0) {
        brightWatch.counting = false;
        if (state == 1) {
            cal_display_brightness() =
                static_cast<uint8_t>(limit1toMax(cal_display_brightness(), 6));
            // Levels count from 1 while displayBrightness takes an index from 0: level 6 becomes
            // index 5.
            displayBrightness(cal_display_brightness() - 1);
        }
    } else {
        const int32_t level = watchChannel(brightWatch, value, valid, cal_display_brightness(), 6,
                                           DISPLAY_ERR_BRIGHTNESS_TIMEOUT, ticks);
        if (level != cal_display_brightness() || state == 1) {
            changed = changed || level != cal_display_brightness();
            cal_display_brightness() = static_cast<uint8_t>(level);
            displayBrightness(level - 1);
        }
    }
    // From here on the first-pass branches are skipped and only differences lead to output.
    displayCtrl_state.store(2);
    // The flag covers both channels, so a page change also writes the brightness item; a first
    // pass that changed neither value does not.
    if (changed) {
        writeBrightnessItem();
    }
}

void displayBrightness(int32_t index) {
    float duty = static_cast<float>(displayCalcBrightness(index));
    // A negative result from displayCalcBrightness is replaced by 95 before the background curve
    // is applied.
    if (duty < 0.0f) {
        duty = 95.0f;
    }
    duty = display_brightness_bg(duty);
    float freq = 20000.0f;
    // Below 2 % the frequency falls in proportion to the duty: 1.5 % gives 15000 Hz. At 2 % the
    // formula would give 20000 Hz, so the two ranges meet without a jump.
    if (duty < 2.0f) {
        freq = duty * 10000.0f;
    }
    PwmOut_Set(0, duty, freq);
    // The PWM is set on every call, but NVRAM is written only when the value differs from the last
    // one.
    if (duty != lastDuty) {
        if (nvram_dbs_write(nvram_DispBright_Duty_Elem.id, 0, &duty, 4) != 4) {
            SYSLOGX_FLOOD(LOG_ERR_P, "displayBrightness(): failed to save brightness duty-cycle");
        }
        lastDuty = duty;
    }
    if (freq != lastFreq) {
        if (nvram_dbs_write(nvram_DispBright_Freq_Elem.id, 0, &freq, 4) != 4) {
            SYSLOGX_FLOOD(LOG_ERR_P, "displayBrightness(): failed to save brightness frequency");
        }
        lastFreq = freq;
    }
}

float display_brightness_bg(float duty) {
    return curve(calact_CL_DISP_BRIGHT_BG_row_(), calact_CL_DISP_BRIGHT_BG(), duty);
}

float display_brightness_led_red(float component, float percent) {
    // The curve yields a percentage, hence the factor 0.01: component 200 at a curve value of 50
    // gives 100, and at 150 the 300 is cut to 255. Green and blue work alike with their own
    // curves.
    return clampComponent(component * (curve(calact_CL_DISP_BRIGHT_LED_RED_row_(),
                                             calact_CL_DISP_BRIGHT_LED_RED(), percent) *
                                       0.01f));
}

float display_brightness_led_green(float component, float percent) {
    return clampComponent(component * (curve(calact_CL_DISP_BRIGHT_LED_GREEN_row_(),
                                             calact_CL_DISP_BRIGHT_LED_GREEN(), percent) *
                                       0.01f));
}

float display_brightness_led_blue(float component, float percent) {
    return clampComponent(component * (curve(calact_CL_DISP_BRIGHT_LED_BLUE_row_(),
                                             calact_CL_DISP_BRIGHT_LED_BLUE(), percent) *
                                       0.01f));
}

uint8_t display_brightness_colSat(float percent) {
    // Clamped before the cast, because converting a float outside the range of uint8_t is
    // undefined in C++. The cast drops the fraction: 127.9 becomes 127.
    return static_cast<uint8_t>(clampComponent(
        curve(calact_CL_DISP_BRIGHT_COLSAT_row_(), calact_CL_DISP_BRIGHT_COLSAT(), percent)));
}

void pageSetName_ini() {
    // Five bytes, so the terminator is copied too.
    memcpy(cal_disp_pageset_active(), "none", 5);
    char name[PAGESET_LEN] = {};
    if (nvram_dbs_read(nvram_DispPageSet_Elem.id, 0, name, PAGESET_LEN) != PAGESET_LEN) {
        // A short read may have left part of a name, so the buffer is emptied before it is stored
        // as the new content.
        memset(name, 0, sizeof name);
        nvram_dbs_write(nvram_DispPageSet_Elem.id, 0, name, PAGESET_LEN);
    }
    memcpy(cal_disp_pageset_info(), name, PAGESET_LEN);
    pageSetInit.store(true);
}

void pageSetName_getName(char* buffer, int n) {
    if (buffer == nullptr || n <= 0) {
        return;
    }
    // Copies at most 16 bytes and adds no terminator. A caller needing a C string must reserve and
    // clear one more byte; bytes beyond the 16th are left untouched.
    memcpy(buffer, cal_disp_pageset_info(), static_cast<size_t>(n < PAGESET_LEN ? n : PAGESET_LEN));
}

void pageSetName_putName(const char* name, int n) {
    char buf[PAGESET_LEN] = {};
    if (name != nullptr && n > 0) {
        // A name shorter than n ends at its terminator; nothing behind it is read.
        memcpy(buf, name, strnlen(name, static_cast<size_t>(n < PAGESET_LEN ? n : PAGESET_LEN)));
    }
    const int32_t written = nvram_dbs_write(nvram_DispPageSet_Elem.id, 0, buf, PAGESET_LEN);
    // The calibration copy follows only as many bytes as NVRAM accepted; after a failed write it
    // keeps the old name.
    if (written > 0) {
        memcpy(cal_disp_pageset_info(), buf,
               static_cast<size_t>(written < PAGESET_LEN ? written : PAGESET_LEN));
    }
}

void pageSetName_100ms() {
    if (!pageSetInit.load()) {
        return;
    }
    const uint8_t now = calact_DISP_PAGESET_WRITE();
    // Acts on the step from 0 to 1, so holding the switch at 1 stores the name once; it has to
    // return to 0 before the next store.
    if (prevPagesetWrite == 0 && now == 1) {
        pageSetName_putName(calact_DISP_PAGESET(), PAGESET_LEN);
    }
    prevPagesetWrite = now;
}

namespace {

// The 44-byte image of the adaptation-page variables.
void trackdetImage(uint8_t* out) {
    // Bytes 2 and 3 are not assigned below; clearing them keeps the image reproducible for the
    // byte comparison.
    memset(out, 0, TRACKDET_LEN);
    out[0] = cal_b_menu_addtrack();
    out[1] = cal_b_menu_set_laptrig_det_range();
    const float* values[] = {&cal_menu_trackdet_add_lat(),    &cal_menu_trackdet_add_long(),
                             &cal_menu_trackdet_add_laplen(), &cal_menu_laptrig_det_range(),
                             &cal_menu_pit_entry_lat(),       &cal_menu_pit_entry_long(),
                             &cal_menu_pit_exit_lat(),        &cal_menu_pit_exit_long(),
                             &cal_menu_pit_length(),          &cal_menu_pit_time()};
    for (size_t i = 0; i < 10; ++i) {
        // Float i lies at offset 4 + 4 * i, so the last one, i = 9, fills bytes 40 to 43. The
        // order must match trackdetApply, or stored values would return in the wrong variables.
        memcpy(out + 4 + 4 * i, values[i], 4);
    }
}

void trackdetApply(const uint8_t* in) {
    cal_b_menu_addtrack() = in[0];
    cal_b_menu_set_laptrig_det_range() = in[1];
    float* values[] = {&cal_menu_trackdet_add_lat(),    &cal_menu_trackdet_add_long(),
                       &cal_menu_trackdet_add_laplen(), &cal_menu_laptrig_det_range(),
                       &cal_menu_pit_entry_lat(),       &cal_menu_pit_entry_long(),
                       &cal_menu_pit_exit_lat(),        &cal_menu_pit_exit_long(),
                       &cal_menu_pit_length(),          &cal_menu_pit_time()};
    for (size_t i = 0; i < 10; ++i) {
        memcpy(values[i], in + 4 + 4 * i, 4);
    }
}

}  // namespace

void menuTrackdetVars_ini() {
    if (nvram_dbs_read(nvram_MenuTrackdetVars_Elem.id, 0, menu_trackdet, TRACKDET_LEN) !=
        TRACKDET_LEN) {
        // An item that cannot be read in full counts as all zero, so no partly read settings are
        // applied.
        memset(menu_trackdet, 0, sizeof menu_trackdet);
        nvram_dbs_write(nvram_MenuTrackdetVars_Elem.id, 0, menu_trackdet, TRACKDET_LEN);
    }
    trackdetApply(menu_trackdet);
    trackdetInit.store(true);
}

void menuTrackdetVars_100ms() {
    if (!trackdetInit.load()) {
        return;
    }
    uint8_t image[TRACKDET_LEN];
    trackdetImage(image);
    // Comparing bytes instead of floats means that an unchanged NaN counts as equal and does not
    // cause a write in every call.
    if (memcmp(image, menu_trackdet, TRACKDET_LEN) != 0) {
        memcpy(menu_trackdet, image, TRACKDET_LEN);
        nvram_dbs_write(nvram_MenuTrackdetVars_Elem.id, 0, menu_trackdet, TRACKDET_LEN);
    }
}

// The name must be there in full (a shorter payload is refused) and come from a PID of the
// network; the command task hands only messages addressed to this process.
void display_pageset_cmd(uint8_t* message) {
    if (message == nullptr) {
        return;
    }
    const uint16_t length = bus_get16(message + COMINT_OFS_LENGTH);
    const uint16_t src = bus_get16(message + COMINT_OFS_SRC);
    if (length < PAGESET_LEN || src >= 64) {
        syslogx(LOG_ERR_P, "display_pageset_cmd(): refused, payload %u bytes from pid 0x%02x",
                static_cast<unsigned>(length), static_cast<unsigned>(src));
        return;
    }
    const char* name = reinterpret_cast<const char*>(message + COMINT_HDR_SIZE);
    // Names compare as texts: what follows a terminator is not part of the name.
    if (strncmp(name, cal_disp_pageset_info(), PAGESET_LEN) == 0) {
        syslogx(LOG_INFO_P, "display_pageset_cmd(): received active pageset '%.*s' -> ignored",
                PAGESET_LEN, name);
        return;
    }
    syslogx(LOG_INFO_P, "display_pageset_cmd(): received pageset '%.*s'", PAGESET_LEN, name);
    // The name is stored before startPostrun is called, so whatever that triggers already finds
    // the new page set.
    pageSetName_putName(name, PAGESET_LEN);
    if (g_peers.startPostrun != nullptr) {
        g_peers.startPostrun();
    }
}

void display_pageset_tlc(uint16_t pid, const char* name) {
    uint8_t msg[COMINT_HDR_SIZE + PAGESET_LEN] = {};
    comint_hdr_set(msg, CMD_PAGESET, PAGESET_LEN, app_pid, pid, 0, 0);
    // One byte longer than the payload, so the log line below has a terminator even for a full
    // name. A 20-character name is cut to 16, and a null name is sent as 16 zero bytes.
    char buf[PAGESET_LEN + 1] = {};
    if (name != nullptr) {
        strncpy(buf, name, PAGESET_LEN);
    }
    memcpy(msg + COMINT_HDR_SIZE, buf, PAGESET_LEN);
    comint_put_cmd(msg, 1);
    syslogx(LOG_INFO_P, "display_pageset_tlc(): send new pageset to pid 0x%02x, \"%s\"",
            static_cast<unsigned>(pid), buf);
}
