// The display task "r_Disp": it chooses the configuration (the optimised "display.bin" or the
// unpacked "display.tar"), starts the bridge to the engine, builds the display, paces one display
// cycle per frame on "/SemDispSync", and hands the display back when it is stopped or shut down;
// its start, stop and join.
#include "display/display_task.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

#include "display/bindata_hdl.h"
#include "display/display.h"
#include "display/display_cmd.h"
#include "display/display_ctrl.h"
#include "display/display_eio.h"
#include "display/display_internal.h"
#include "display/menu/display_menu.h"
#include "display/scrndrv.h"
#include "frame/error_mgr.h"
#include "frame/file_util.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "logging/meas_app_drive.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

using display_internal::disp;
using display_internal::dispLock;

namespace {

std::atomic<uint8_t> started{0};
std::atomic<uint8_t> shutdownReq{0};
std::atomic<uint8_t> stopReq{0};
std::atomic<uint8_t> isOptimizedBoot{0};

void removeTree(const char* unitPath) {
    const std::string host = driveResolve(unitPath);
    if (!host.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(host, ec);
    }
}

void showBootLogo() {
    scrndrvLoadObj();
}

// The display gives up: the cause goes to the log, the error memory (path "DISPLAY", "Defect")
// and the board's console (the application's own standard output is the shell's), so that
// whoever sees only the boot logo can learn why.
void giveUp(const char* cause) {
    syslogx(LOG_ERR_P, "%s", cause);
    error_mgr_set(DISPLAY_ERR_PATH, DISPLAY_ERR_DEFECT, 0);
    kernelConsole("Display: no dashboard (%s)", cause);
}

void giveUpOn(const std::exception& e) {
    char cause[256];
    std::snprintf(cause, sizeof cause, "display_task(): exception: %s", e.what());
    giveUp(cause);
}

void display_task() {
    SEM_ID sync = nullptr;
    SEM_ID delay = nullptr;
    DisplayEIO* bridge = nullptr;
    const int rate = sysClkRateGet();
    const int wait100 = (rate + 9) / 10;
    auto finish = [&] {
        // A bridge that no display took over is released here, which ends the engine.
        delete bridge;
        if (sync != nullptr) {
            semClose(sync);
        }
        if (delay != nullptr) {
            semDelete(delay);
        }
        started.store(0);
    };
    if (taskCpuAffinitySet(taskIdSelf(), 1) != OK) {
        giveUp("display_task(): failed task CPU binding");
        finish();
        return;
    }
    display_monitoring_reset();
    // Drop what an earlier run unpacked.
    removeTree("c:/display");
    // Wait for the configuration drive.
    while (meas_app_driveAvDebounce("cfg:") == -1) {
        if (stopReq.load() != 0) {
            stopReq.store(0);
            finish();
            return;
        }
        taskDelay(1);
    }
    // Load the optimized binary configuration, or else unpack the tar file.
    const char* dir = nullptr;
    try {
        if (fexist("cfg:/display.bin") != 0) {
            isOptimizedBoot.store(1);
            bridge = new DisplayEIO("/romfs/display/optim.hmapp");
            if (bindata_hdl_load("cfg:/display.bin") != 1) {
                giveUp("display_task(): display.bin is invalid, no display config!");
                finish();
                return;
            }
            dir = "cfg:/";
        } else if (fexist("cfg:/display.tar") == 0) {
            giveUp("display_task(): could not find display.bin, no display config!");
            finish();
            return;
        } else {
            isOptimizedBoot.store(0);
            if (untar("cfg:/display.tar", "c:") != 0) {
                giveUp("display_task(): could not untar display.tar, no display config!");
                finish();
                return;
            }
            if (fexist("c:/display/display.xml") == 0) {
                giveUp(
                    "display_task(): could not find display.xml in tar file, no display config!");
                finish();
                return;
            }
            if (fexist("c:/display/display.hmapp") == 0) {
                giveUp(
                    "display_task(): found incomplete display configuration - Pitvane issue? "
                    "Ensure yellow state!");
                removeFile("cfg:/crc.xml");
                removeFile("cfg:/display.tar");
                flushDir("cfg:/");
                finish();
                return;
            }
            bridge = new DisplayEIO("c:/display/display.hmapp");
            dir = "c:/display/";
        }
    } catch (const std::exception& e) {
        giveUpOn(e);
        bridge = nullptr;
        showBootLogo();
        finish();
        return;
    }
    display_monitoring_ini();
    sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    if (sync == nullptr) {
        giveUp("display_task(): sem init failed (sync)!");
        finish();
        return;
    }
    delay = semCCreate(SEM_Q_FIFO, 0);
    if (delay == nullptr) {
        giveUp("display_task(): sem init failed (delay)!");
        finish();
        return;
    }
    // The display owns the bridge from here on, also when its construction fails.
    Display* d = nullptr;
    try {
        DisplayEIO* b = bridge;
        bridge = nullptr;
        d = new Display(dir, b);
    } catch (const std::exception& e) {
        giveUpOn(e);
        showBootLogo();
        finish();
        return;
    }
    {
        std::lock_guard<std::mutex> g(dispLock);
        disp = d;
        if (stopReq.load() != 0) {
            // A stop asked for while the display was being built.
            d->stop();
        }
    }
    displayCtrl_wake();
    if (!d->hasPageInput()) {
        syslogx(LOG_INFO_P, "display_task(): no page channel configured, no page switching");
    }
    if (!d->hasBrightnessInput()) {
        syslogx(LOG_INFO_P,
                "display_task(): no brightness channel configured, no brightness switching");
    }
    if (d->hasMenu()) {
        display_setMenuItemCount(d->menuRoot()->eventSlotCount());
    }
    // Wait for the boot screen handshake before the cycles start.
    if (stopReq.load() == 0) {
        if (semTake(sync, rate) != OK) {
            syslogx(LOG_WARN_P,
                    "display_task(): boot screen delayed - synchronization might slow down boot.");
        }
        if (semTake(sync, 10 * rate) != OK) {
            // No first frame (nor a late handshake) within 10 s: the cycles start regardless.
        }
    }
    // First cycle.
    uint32_t t = time_get_time_ms();
    d->cyclicCall();
    display_monitoring_cyclicCall();
    // Cycle until shutdown.
    while (shutdownReq.load() == 0) {
        if (stopReq.load() != 0) {
            Display* gone = nullptr;
            {
                std::lock_guard<std::mutex> g(dispLock);
                gone = disp;
                disp = nullptr;
            }
            displayCtrl_wake();
            if (gone != nullptr) {
                displayCtrl_stop();
                delete gone;
            }
            showBootLogo();
            stopReq.store(0);
            finish();
            return;
        }
        const STATUS r = semTake(sync, wait100);
        uint32_t minimum = 0;
        if (r == OK) {
            minimum = 33;
        } else if (errnoGet() != S_objLib_OBJ_TIMEOUT) {
            minimum = 100;
        }
        const uint32_t passed = time_get_time_ms() - t;
        if (minimum != 0 && passed < minimum) {
            raster_taskDelay(delay, static_cast<int>(minimum - passed));
        }
        t = time_get_time_ms();
        d->cyclicCall();
        display_monitoring_cyclicCall();
    }
    taskDelay(1);
    if (display_peers().startPostrun != nullptr) {
        display_peers().startPostrun();
    }
    shutdownReq.store(0);
    finish();
}

}  // namespace

void displayStart() {
    if (started.exchange(1) != 0) {
        return;
    }
    if (taskSpawn("r_Disp", 127, VX_FP_TASK, 10000, display_task) == nullptr) {
        syslogx(LOG_ERR_P, "displayStart(): start of t_Disp task failed!");
        // No task exists: a later start may try again.
        started.store(0);
    }
}

void displayStop() {
    if (started.load() == 0) {
        return;
    }
    stopReq.store(1);
    std::lock_guard<std::mutex> g(dispLock);
    if (disp != nullptr) {
        disp->stop();
    }
}

int displayJoin() {
    TASK_ID tid = taskNameToId("r_Disp");
    if (tid == nullptr) {
        syslogx(LOG_WARN_P, "displayJoin: No display task found.");
        return 0;
    }
    if (taskWait(tid, 8 * sysClkRateGet()) != OK) {
        syslogx(LOG_ERR_P, "displayJoin: Timed out, waiting for r_Disp shutdown.");
        return -1;
    }
    return 0;
}

void displayMenuShutdownReq() {
    shutdownReq.store(1);
}

uint8_t displayIsOptimizedBootEnabled() {
    return isOptimizedBoot.load();
}

uint8_t display_taskStarted() {
    return started.load();
}
