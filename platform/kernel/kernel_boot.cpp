// Start and stop of the simulated board.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fpga/fpga_board.h"
#include "platform/fpga/fpga_spi.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_can.h"
#include "platform/kernel/kernel_drain.h"
#include "platform/kernel/kernel_serial.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

std::mutex g_lock;
bool g_booted = false;
bool g_drainHere = false;
bool g_atexit = false;
std::atomic<unsigned> g_app{0};  // read by services without the boot lock
int g_lockFd = -1;  // the application's lock in the unit root, held while the board runs
std::thread g_sigThread;
std::atomic<bool> g_sigStop{false};
constexpr int kSignalsToForce = 3;
int g_signals = 0;  // signal thread only

std::string shutdownSemName() {
    return "/SemPostDrive" + std::to_string(g_app.load());
}

// The signals that ask for the orderly shutdown: Ctrl-C, kill, and a closed terminal.
sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// One process per application number and unit root: an flock on "<root>/log/rvt_<n>.lock",
// which the host releases when the process ends in any way, also by SIGKILL. The file holds
// the process id of the holder for the refusal message.
bool takeApplicationLock(const std::string& root, unsigned app) {
    const std::string path = root + "/log/rvt_" + std::to_string(app) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        const int cause = errno;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // an flock needs no write access
        if (fd < 0) {
            errno = cause;  // the file was never made
        }
    }
    if (fd < 0) {
        // A root that cannot even hold the lock file (read-only) cannot hold a second process's
        // state either; the start goes on and reports the cause where the state is written.
        std::fprintf(stderr, "unit root %s: no lock for application %u ('%s': %s)\n", root.c_str(),
                     app, path.c_str(), std::strerror(errno));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        pid[n > 0 ? n : 0] = '\0';
        pid[std::strcspn(pid, "\n")] = '\0';
        std::fprintf(stderr,
                     "unit root %s: application %u runs already (process %s); a second process "
                     "of it is refused\n",
                     root.c_str(), app, pid[0] != '\0' ? pid : "?");
        ::close(fd);
        return false;
    }
    // The process id is for the refusal message only; the lock holds without it.
    const std::string me = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, me.data(), me.size(), 0);
        (void)written;
    }
    g_lockFd = fd;
    return true;
}

// A give left in the shutdown semaphore by an earlier run of this application (one that was
// killed) is dropped before the signal watcher starts, so that every give from here on, also
// one made while the start-up still runs, is kept for the wait at its end.
void dropStaleShutdownGive() {
    SEM_ID sem = semOpen(shutdownSemName().c_str(), SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0);
    if (sem == nullptr) {
        return;
    }
    while (semTake(sem, NO_WAIT) == OK) {
    }
    semClose(sem);
}

// The shutdown signals are blocked in every thread started after kernelBoot; this thread takes
// them with sigwait and gives the shutdown semaphore from ordinary thread context.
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
        const std::string name = shutdownSemName();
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

void kernelAppNamesApart(unsigned appNumber) {
    // The base tick and the log queue have one name on the unit, but each application's board
    // gives its own tick and drains its own log; other names of the unit stay shared.
    for (const char* name : {"/BASETICK0", "/syslogq"}) {
        const std::string own = "/a" + std::to_string(appNumber) + name;
        rtosSetNameAlias(name, appNumber == 0 ? nullptr : own.c_str());
    }
}

unsigned kernelAppNumber() {
    return g_app.load();
}

void kernelSignalsHold() {
    const sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool kernelBoot(unsigned appNumber) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_booted) {
        return true;
    }
    kernelSignalsHold();
    kernelRegisterBuiltinServices();
    const std::string root = unitRoot();
    unitRootPrepare(root.c_str());  // idempotent; makes the root when it is missing
    if (!takeApplicationLock(root, appNumber)) {
        return false;
    }
    g_app = appNumber;
    kernelAppNamesApart(appNumber);
    dropStaleShutdownGive();
    // Outside tools set the board's inputs of this unit through its named block.
    if (!boardAttachShared()) {
        kernelConsole("board: named block %s not available, inputs are process-local",
                      BOARD_SHM_NAME);
    }
    fpgaSpiSetRegLogPath((root + "/qmx6_regs.log").c_str());
    serialPrepare(root);  // GPS sources write into the port's pseudo-terminal

    const sigset_t set = shutdownSignals();
    g_sigStop.store(false);
    g_sigThread = std::thread(signalThread, set);

    const char* drain = std::getenv("UNIT_LOG_DRAIN");
    g_drainHere = drain == nullptr || std::strcmp(drain, "external") != 0;
    if (g_drainHere) {
        kernelDrainStart(appNumber);
    }
    kernelTickStart();
    kernelCanStart(appNumber);
    g_booted = true;
    if (!g_atexit) {
        g_atexit = true;
        std::atexit(haltAtExit);
        std::at_quick_exit(haltAtExit);
    }
    return true;
}

void kernelHalt() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_booted) {
        return;
    }
    g_booted = false;
    kernelTickStop();
    kernelCanStop();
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
    if (g_lockFd >= 0) {
        ::close(g_lockFd);  // releases the application's lock
        g_lockFd = -1;
    }
}
