// The simulated kernel part of the unit: the system-call entry and the registry of board services.
//
// Calling convention of the board services (all words pointer-sized on the host):
//   a0 application number, a1 interface identifier of the service family (kernel_ifid.h),
//   a2 function code, a3 address of the result word (a uintptr_t), a4 number of argument words,
//   a5 address of the argument words (an array of uintptr_t).
// Services without a family take the application number in a0 and their own words after it.
// A service answers 0 for success and -1 for failure; a caller with another interface identifier
// than the family's gets -1 without the service doing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using KernelService = intptr_t (*)(const uintptr_t args[8]);

// Dispatches to the board service registered for the number; -1 for an unknown number or an
// injected failure. Every call is appended to the call log (the last 4096 calls are kept).
intptr_t rtpSyscall(unsigned number, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0,
                    uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0, uintptr_t a6 = 0,
                    uintptr_t a7 = 0);

// Registers (or replaces) the service of a number. Safe at any moment, also during static
// initialisation.
void kernelRegisterService(unsigned number, KernelService service);

// Registers every board service of the platform library (idempotent). kernelBoot and rtpSyscall
// call it; each service file contributes one line to it, so services in the static library are
// always linked.
void kernelRegisterBuiltinServices();

// Helpers for service implementations.
bool kernelIfidOk(const uintptr_t args[8], uint32_t ifid);  // a1 equals the family's identifier
void kernelSetResult(const uintptr_t args[8], uintptr_t value);  // writes *a3 when a3 is not 0
// The idx-th argument word (from the array at a5, bounded by the count in a4); false when absent.
bool kernelArgWord(const uintptr_t args[8], unsigned idx, uintptr_t* out);

// Writes size bytes into tmp (made anew), flushes them to the disk and renames tmp over path,
// checking every step; on failure tmp is removed, path is left as it was, errno holds the cause
// and the result is false.
bool kernelWriteFileWhole(const std::string& tmp, const std::string& path, const void* data,
                          size_t size);

// Call log and failure injection (tests).
struct KernelCall {
    unsigned number;
    uintptr_t args[8];
    intptr_t result;
    bool injected;  // the failure was injected, the service did not run
};
void kernelFailNext(unsigned number, int count = 1);  // the next count calls answer -1
void kernelFailAlways(unsigned number, bool on);
void kernelFailClear();
std::vector<KernelCall> kernelCallLog();
void kernelCallLogClear();

// Starts the simulated board for one application number: the 1 ms base tick "/BASETICK0", the
// watchdog supervisor, the "/syslogq" drain into <unit root>/log/rvt_<n>.log and standard error
// (unless env UNIT_LOG_DRAIN=external), and a SIGINT/SIGTERM/SIGHUP watcher that gives
// "/SemPostDrive<n>" so that the orderly shutdown runs (the third signal ends the process with
// status 128 + signal, for a shutdown that hangs). Call it from main before any task is
// spawned (it blocks SIGINT/SIGTERM/SIGHUP for the threads started afterwards). unitRootPrepare
// must have run (kernelBoot runs it with the default root otherwise). A give of the shutdown
// semaphore left by an earlier run is dropped; every later one is kept. False (with a line on
// standard error) when another process of the same application number runs on the unit root:
// one process per application and root, held by an flock that ends with the process.
bool kernelBoot(unsigned appNumber);
// Blocks the shutdown signals (SIGINT, SIGTERM, SIGHUP) in the calling thread, so that one that
// arrives before the board's watcher runs stays pending for it. kernelBoot calls it.
void kernelSignalsHold();
// The host names of an application's own board objects (base tick, log queue): application 0
// keeps the unit's names, another number gets names of its own. kernelBoot calls it; outside
// tools of an application (log drain) call it with the same number.
void kernelAppNamesApart(unsigned appNumber);
// The application number of the running board (0 before kernelBoot): the services whose calls
// carry no application number keep this application's state apart by it.
unsigned kernelAppNumber();
// Stops the board threads and writes every log record still queued. Safe to call twice; also
// run at process exit after kernelBoot.
void kernelHalt();

// Writes one line of the kernel's own console: standard error and the unit log (when the drain
// runs in this process).
void kernelConsole(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
