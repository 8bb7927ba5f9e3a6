// Start and stop of the simulated board.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fpga/fpga_board.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_drain.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

std::mutex g_lock;
bool g_booted = false;
bool g_drainHere = false;
bool g_atexit = false;
unsigned g_app = 0;
std::thread g_sigThread;
std::atomic<bool> g_sigStop{false};
constexpr int kSignalsToForce = 3;
int g_signals = 0;  // signal thread only

// SIGINT/SIGTERM are blocked in every thread started after kernelBoot; this thread takes them
// with sigwait and gives the shutdown semaphore from ordinary thread context.
void signalThread(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (g_sigStop.load()) {
            return;
        }
        // Should the orderly shutdown hang, the third signal ends the process at once.
        if (++g_signals >= kSignalsToForce) {
            kernelDrainFlush();
            kernelConsole("signal %d: shutdown did not end, process ends now", sig);
            _exit(128 + sig);
        }
        const std::string name = "/SemPostDrive" + std::to_string(g_app);
        kernelConsole("signal %d: giving %s", sig, name.c_str());
        SEM_ID sem = semOpen(name.c_str(), SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, OM_CREATE);
        if (sem != nullptr) {
            semGive(sem);
            semClose(sem);
        }
    }
}

void haltAtExit() {
    kernelHalt();
}

}  // namespace

void kernelBoot(unsigned appNumber) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_booted) {
        return;
    }
    kernelRegisterBuiltinServices();
    const std::string root = unitRoot();
    unitRootPrepare(root.c_str());  // idempotent; makes the root when it is missing
    g_app = appNumber;
    // Outside tools set the board's inputs of this unit through its named block.
    if (!boardAttachShared()) {
        kernelConsole("board: named block %s not available, inputs are process-local",
                      BOARD_SHM_NAME);
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_sigStop.store(false);
    g_sigThread = std::thread(signalThread, set);

    const char* drain = std::getenv("UNIT_LOG_DRAIN");
    g_drainHere = drain == nullptr || std::strcmp(drain, "external") != 0;
    if (g_drainHere) {
        kernelDrainStart(appNumber);
    }
    kernelTickStart();
    g_booted = true;
    if (!g_atexit) {
        g_atexit = true;
        std::atexit(haltAtExit);
    }
}

void kernelHalt() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_booted) {
        return;
    }
    g_booted = false;
    kernelTickStop();
    if (g_sigThread.joinable()) {
        g_sigStop.store(true);
        pthread_kill(g_sigThread.native_handle(), SIGTERM);
        g_sigThread.join();
    }
    if (g_drainHere) {
        kernelDrainStop();
    }
    // Once the last records are written, the named objects this process made go, so that they
    // do not hold the host's budget for message queues after the process.
    const std::string log = rtosNameLog();
    if (!log.empty()) {
        rtosUnlinkLogged(log.c_str(), RTOS_UNLINK_OWN);
    }
}
