// The unit's non-volatile memory: one file of 512 KiB per application in the unit root
// ("nvram.bin" for application 0, "nvram_<n>.bin" for application n), read and written by byte
// offset. Writes go straight to the file, so whatever a write stored survives a kill of the
// process at any later moment. A file that cannot be written (read-only root) is still read;
// the cause of a failing open or write is reported on the kernel console, once per run of
// failures.
//
//   2693 read:                a0 RAM destination, a1 byte count, a2 NVRAM byte offset
//   2692 write (normal):      a0 RAM source, a1 byte count, a2 NVRAM byte offset
//   2701 write (low priority): the same
//
// Test knob: kernelNvramTearWrite arms a torn write that stores only a prefix of a later write,
// as a power loss in the middle of the write would.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"

// Size of the simulated NVRAM; both areas of the double store (up to 0x7F278) fit.
size_t kernelNvramSize() {
    return 0x80000;
}

namespace {

constexpr unsigned kSysWrite = 2692;
constexpr unsigned kSysRead = 2693;
constexpr unsigned kSysWriteLow = 2701;

struct NvramFile {
    std::mutex lock;
    std::string path;
    int fd = -1;
    bool readOnly = false;
    std::string reported;  // the last cause reported; cleared by the next success
    // Torn-write knob: after `skip` more complete writes, the next one stores `prefix` bytes.
    bool tearArmed = false;
    unsigned tearSkip = 0;
    size_t tearPrefix = 0;
    bool tearPowerOff = false;
};

NvramFile& nv() {
    static NvramFile f;
    return f;
}

std::string nvramPath() {
    const unsigned app = kernelAppNumber();
    return unitRoot() +
           (app == 0 ? std::string("/nvram.bin") : "/nvram_" + std::to_string(app) + ".bin");
}

// Reports a failure cause once until the next success.
void reportOnce(NvramFile& f, const std::string& cause) {
    if (cause != f.reported) {
        f.reported = cause;
        kernelConsole("nvram: %s", cause.c_str());
    }
}

// The file of the current unit root and application, made (all zero) when missing. Called with
// the lock held.
int nvramFd(NvramFile& f) {
    std::string path = nvramPath();
    if (f.fd >= 0 && path == f.path) {
        return f.fd;
    }
    if (f.fd >= 0) {
        ::close(f.fd);
        f.fd = -1;
    }
    f.readOnly = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        const int err = errno;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            f.readOnly = true;
            reportOnce(f, "'" + path + "' is read only (" + std::strerror(err) + "); writes fail");
        } else if (errno == ENOENT) {
            // Never written and cannot be made: the memory reads as erased (an empty file).
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            f.readOnly = fd >= 0;
            reportOnce(f, "'" + path + "' cannot be made (" + std::strerror(err) +
                              "); it reads as erased memory, writes fail");
        } else {
            errno = err;
        }
    }
    if (fd < 0) {
        reportOnce(f, "cannot open '" + path + "': " + std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (!f.readOnly && static_cast<size_t>(st.st_size) < kernelNvramSize() &&
         ::ftruncate(fd, static_cast<off_t>(kernelNvramSize())) != 0)) {
        reportOnce(f, "cannot size '" + path + "': " + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    f.fd = fd;
    f.path = path;
    return fd;
}

bool rangeOk(uintptr_t offset, uintptr_t count) {
    return count <= kernelNvramSize() && offset <= kernelNvramSize() - count;
}

// Checks the buffer and the range of a read or write call {buffer, count, offset}, then runs op
// on the open store under its lock.
template <class Op>
intptr_t withNvramRange(const uintptr_t args[8], Op op) {
    uintptr_t count = args[1];
    uintptr_t offset = args[2];
    if (args[0] == 0 || !rangeOk(offset, count)) {
        return -1;
    }
    NvramFile& f = nv();
    std::lock_guard<std::mutex> g(f.lock);
    int fd = nvramFd(f);
    if (fd < 0) {
        return -1;
    }
    return op(f, fd, static_cast<size_t>(count), offset);
}

intptr_t nvramRead(const uintptr_t args[8]) {
    auto* dst = reinterpret_cast<uint8_t*>(args[0]);
    return withNvramRange(
        args, [dst](NvramFile&, int fd, size_t count, uintptr_t offset) -> intptr_t {
            size_t done = 0;
            while (done < count) {
                ssize_t n =
                    ::pread(fd, dst + done, count - done, static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    return -1;
                }
                if (n == 0) {  // a shorter file reads as erased (zero) memory
                    std::memset(dst + done, 0, count - done);
                    break;
                }
                done += static_cast<size_t>(n);
            }
            return 0;
        });
}

bool writeAll(int fd, const uint8_t* src, size_t count, uintptr_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, src + done, count - done, static_cast<off_t>(offset + done));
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

intptr_t nvramWrite(const uintptr_t args[8]) {
    const auto* src = reinterpret_cast<const uint8_t*>(args[0]);
    return withNvramRange(
        args, [src](NvramFile& f, int fd, size_t count, uintptr_t offset) -> intptr_t {
            if (f.tearArmed) {
                if (f.tearSkip > 0) {
                    --f.tearSkip;
                } else {
                    f.tearArmed = false;
                    size_t prefix = f.tearPrefix < count ? f.tearPrefix : count;
                    bool ok = writeAll(fd, src, prefix, offset);
                    if (f.tearPowerOff) {
                        ::kill(::getpid(), SIGKILL);  // the power is gone: nothing after this runs
                    }
                    return ok ? 0 : -1;
                }
            }
            if (f.readOnly) {
                return -1;  // reported when the file was opened
            }
            if (!writeAll(fd, src, count, offset)) {
                reportOnce(f, "write to '" + f.path + "' failed: " + std::strerror(errno));
                return -1;
            }
            f.reported.clear();
            return 0;
        });
}

}  // namespace

// Arms a torn write: after `skipWrites` complete writes, the next NVRAM write stores only its
// first `prefixBytes` bytes. With powerOff the process is killed right after the prefix is
// stored; otherwise the write reports success, as a write that a power loss cut short would
// have looked to its caller.
void kernelNvramTearWrite(unsigned skipWrites, size_t prefixBytes, bool powerOff) {
    NvramFile& f = nv();
    std::lock_guard<std::mutex> g(f.lock);
    f.tearArmed = true;
    f.tearSkip = skipWrites;
    f.tearPrefix = prefixBytes;
    f.tearPowerOff = powerOff;
}

void kernelNvramTearClear() {
    NvramFile& f = nv();
    std::lock_guard<std::mutex> g(f.lock);
    f.tearArmed = false;
}

void kernelServiceNvram() {
    kernelRegisterService(kSysRead, nvramRead);
    kernelRegisterService(kSysWrite, nvramWrite);
    kernelRegisterService(kSysWriteLow, nvramWrite);
}
