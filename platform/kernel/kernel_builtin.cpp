// The board services of the platform library. Each service file defines one registration
// function; a new service adds its declaration and one call here.
#include <mutex>

#include "platform/kernel/kernel.h"

void kernelServiceAppman();
void kernelServiceBoard();
void kernelServiceInterrupt();
void kernelServiceRtc();
void kernelServiceImc();
void kernelServiceArchive();
void kernelServiceShell();
void kernelServiceNvram();
void kernelServiceStation();
void kernelServiceDataset();
void kernelServiceCan();
void kernelServicePwm();
void kernelServiceScreen();  // platform/gfx

// kernelRegisterService calls this first, so that a service registered by a test is never
// replaced by the built-in one afterwards; the recursive lock lets the built-in registrations
// pass through.
void kernelRegisterBuiltinServices() {
    static std::recursive_mutex lock;
    static bool started = false;
    std::lock_guard<std::recursive_mutex> g(lock);
    if (started) {
        return;
    }
    started = true;
    kernelServiceAppman();
    kernelServiceBoard();
    kernelServiceInterrupt();
    kernelServiceRtc();
    kernelServiceImc();
    kernelServiceArchive();
    kernelServiceShell();
    kernelServiceNvram();
    kernelServiceStation();
    kernelServiceDataset();
    kernelServiceCan();
    kernelServicePwm();
    kernelServiceScreen();
}
