// System-call entry of the simulated kernel part: registry of board services, call log and
// failure injection.
#include "platform/kernel/kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

constexpr size_t kCallLogMax = 4096;

// One lock guards all four members. An entry in failNext may stay behind with a count of 0, which
// injects nothing.
struct Registry {
    std::mutex lock;
    std::unordered_map<unsigned, KernelService> services;
    std::unordered_map<unsigned, int> failNext;
    std::unordered_map<unsigned, bool> failAlways;
    std::deque<KernelCall> log;
};

// Function-local so that services may register from static initialisers in any order.
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: calls may come during exit
    return *r;
}

}  // namespace

void kernelRegisterService(unsigned number, KernelService service) {
    // The built-in services go in first, so that a service registered by the caller replaces the
    // built-in one instead of being overwritten by it later.
    kernelRegisterBuiltinServices();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.services[number] = service;
}

intptr_t rtpSyscall(unsigned number, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                    uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7) {
    kernelRegisterBuiltinServices();
    const uintptr_t args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    Registry& r = registry();
    KernelService service = nullptr;
    bool inject = false;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.services.find(number);
        if (it != r.services.end()) {
            service = it->second;
        }
        auto fa = r.failAlways.find(number);
        // A standing failure comes first and uses up no count: after kernelFailNext(n, 2), three
        // calls made under kernelFailAlways still leave 2 failures to come.
        if (fa != r.failAlways.end() && fa->second) {
            inject = true;
        }
        auto fn = r.failNext.find(number);
        if (!inject && fn != r.failNext.end() && fn->second > 0) {
            inject = true;
            fn->second--;
        }
    }
    // The service runs without the registry lock: it may block, reset the unit or call again.
    intptr_t result = -1;
    if (!inject && service != nullptr) {
        result = service(args);
    }
    // Logged after the service has returned, so calls that a service makes itself stand in the log
    // before its own. The arguments are raw words; memory they point to may have changed since.
    KernelCall call{};
    call.number = number;
    std::memcpy(call.args, args, sizeof(args));
    call.result = result;
    call.injected = inject;
    std::lock_guard<std::mutex> g(r.lock);
    r.log.push_back(call);
    if (r.log.size() > kCallLogMax) {
        r.log.pop_front();
    }
    return result;
}

bool kernelIfidOk(const uintptr_t args[8], uint32_t ifid) {
    return args[1] == ifid;
}

void kernelSetResult(const uintptr_t args[8], uintptr_t value) {
    if (args[3] != 0) {
        *reinterpret_cast<uintptr_t*>(args[3]) = value;
    }
}

bool kernelArgWord(const uintptr_t args[8], unsigned idx, uintptr_t* out) {
    // With a count of 2 in a4, indexes 0 and 1 are read; from 2 on the caller's word stays
    // unchanged.
    if (args[5] == 0 || idx >= args[4]) {
        return false;
    }
    *out = reinterpret_cast<const uintptr_t*>(args[5])[idx];
    return true;
}

// Replaces the remaining count rather than adding to it, so a count of 0 cancels what is left.
void kernelFailNext(unsigned number, int count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.failNext[number] = count;
}

void kernelFailAlways(unsigned number, bool on) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.failAlways[number] = on;
}

void kernelFailClear() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.failNext.clear();
    r.failAlways.clear();
}

std::vector<KernelCall> kernelCallLog() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return std::vector<KernelCall>(r.log.begin(), r.log.end());
}

void kernelCallLogClear() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.log.clear();
}

// Readers of path see the old content or the new, since rename swaps the name in one step. Both
// names must lie on the same file system, or the rename fails.
bool kernelWriteFileWhole(const std::string& tmp, const std::string& path, const void* data,
                          size_t size) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    int err = 0;
    while (done < size && err == 0) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing without an error counts as a full disk; otherwise the
            // loop would not end.
            err = n < 0 ? errno : ENOSPC;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The data must reach the disk before the rename, or a power loss could leave path naming an
    // incomplete file.
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
    }
    // The descriptor is closed after a failure too, and the first error is the one kept.
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        // unlink may have changed errno, so the cause is put back for the caller.
        errno = err;
        return false;
    }
    return true;
}
