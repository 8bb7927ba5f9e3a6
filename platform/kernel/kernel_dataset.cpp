// Storage of the calibration dataset (the reference-page image with its CRC word): one file
// "dataset.bin" in the unit root.
//
//   2689 load:  a0 1, a1 destination, a2 length; -1 when the file is missing or shorter
//   2688 store: a0 1, a1 source, a2 length; the file is replaced as a whole (written beside it,
//               then renamed), so a power loss leaves either the old or the new dataset
//
// Test knob: kernelDatasetTearStore makes the next store write only a prefix in place, as a
// storage without the atomic replacement would be left by a power loss.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"

namespace {

constexpr unsigned kSysStore = 2688;
constexpr unsigned kSysLoad = 2689;
constexpr uintptr_t kMaxDataset = 0x20000;  // never more than one page

struct DatasetState {
    std::mutex lock;
    bool tearArmed = false;
    size_t tearPrefix = 0;
    bool tearPowerOff = false;
};

DatasetState& ds() {
    static DatasetState s;
    return s;
}

std::string datasetPath() {
    return unitRoot() + "/dataset.bin";
}

bool writeAll(int fd, const uint8_t* src, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, src + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

intptr_t datasetLoad(const uintptr_t args[8]) {
    auto* dst = reinterpret_cast<uint8_t*>(args[1]);
    uintptr_t len = args[2];
    if (args[0] != 1 || dst == nullptr || len == 0 || len > kMaxDataset) {
        return -1;
    }
    std::lock_guard<std::mutex> g(ds().lock);
    int fd = ::open(datasetPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        ssize_t n = ::read(fd, dst + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok ? 0 : -1;
}

intptr_t datasetStore(const uintptr_t args[8]) {
    const auto* src = reinterpret_cast<const uint8_t*>(args[1]);
    uintptr_t len = args[2];
    if (args[0] != 1 || src == nullptr || len == 0 || len > kMaxDataset) {
        return -1;
    }
    DatasetState& s = ds();
    std::lock_guard<std::mutex> g(s.lock);
    std::string path = datasetPath();
    if (s.tearArmed) {
        s.tearArmed = false;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return -1;
        }
        bool ok = writeAll(fd, src, s.tearPrefix < len ? s.tearPrefix : len);
        ::close(fd);
        if (s.tearPowerOff) {
            ::kill(::getpid(), SIGKILL);
        }
        return ok ? 0 : -1;
    }
    if (!kernelWriteFileWhole(path + ".new", path, src, len)) {
        kernelConsole("dataset: storing '%s' failed: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

// The next dataset store writes only its first prefixBytes bytes over the stored dataset (and
// kills the process afterwards when powerOff is set).
void kernelDatasetTearStore(size_t prefixBytes, bool powerOff) {
    DatasetState& s = ds();
    std::lock_guard<std::mutex> g(s.lock);
    s.tearArmed = true;
    s.tearPrefix = prefixBytes;
    s.tearPowerOff = powerOff;
}

void kernelServiceDataset() {
    kernelRegisterService(kSysLoad, datasetLoad);
    kernelRegisterService(kSysStore, datasetStore);
}
