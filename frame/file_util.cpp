/*
 * Gives the rest of the program file, path, string and network helpers plus small error latches.
 * File functions turn a unit path into a host path first and treat an empty result as failure, so
 * nothing is opened outside the known drives. The flush functions cut a path, split off its
 * directory and sync that directory. Subnets and the default gateway are shared state behind one
 * mutex: a request is recorded under the lock and then passed to the kernel. The latches belong to
 * the caller and are changed without a lock.
 */
#include "frame/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

// Host path of a unit path, empty when it names no drive or leaves it.
std::string hostPath(const char* unitPath) {
    // Null gives the same empty string as an unresolvable path, so callers need a single test.
    return unitPath == nullptr ? std::string() : driveResolve(unitPath);
}

// Here n counts characters without the terminator, so out needs n + 1 bytes. The source must not
// overlap out, because memcpy is used.
void copyCut(char* out, const char* text, size_t len, uint32_t n) {
    size_t k = len < n ? len : n;
    std::memcpy(out, text, k);
    out[k] = '\0';
}

bool isDirectory(const char* unitPath) {
    std::string host = hostPath(unitPath);
    struct stat st;
    return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Separator split shared by pathSplitn and measPathSplitn; false when the path has none.
bool splitAtSeparator(const char* path, char* dir, char* file, uint32_t n) {
    const char* sep = pathSlashRindex(path);
    if (sep == nullptr)
        return false;
    // A separator in first place is the root itself. Dropping it would leave dir empty, which
    // flushWith takes as a failed split.
    if (sep == path) {
        copyCut(dir, "/", 1, n);
    } else {
        // The separator goes into neither part: "a/b/c.txt" gives "a/b" and "c.txt", and "a/b/"
        // gives "a/b" and an empty file.
        copyCut(dir, path, static_cast<size_t>(sep - path), n);
    }
    copyCut(file, sep + 1, std::strlen(sep + 1), n);
    return true;
}

// Opens the directory read-only and syncs it; the result of the sync, or -1 when it can't open.
int syncPath(const char* unitPath, bool* opened) {
    std::string host = hostPath(unitPath);
    // Read-only is enough for fsync, and a directory cannot be opened for writing. The opened flag
    // lets the caller tell a failed open from a failed sync, as both return -1.
    int fd = host.empty() ? -1 : open(host.c_str(), O_RDONLY);
    *opened = fd >= 0;
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

using SplitFn = void (*)(const char*, char*, char*, uint32_t);

// Common body of flushDir and measFlushDir, which differ only in how they split a path that has no
// separator. The split sees just the first 26 characters, so the directory has to fit in them.
// Returns 0 after a successful sync, otherwise -1 with a log line.
int flushWith(const char* path, SplitFn split) {
    constexpr uint32_t kCut = 26;
    char cut[kCut + 1] = {};
    char dir[kCut + 1] = {};
    char file[kCut + 1] = {};
    if (path != nullptr)
        copyCut(cut, path, std::strlen(path), kCut);
    split(cut, dir, file, kCut);
    // Reached for a null or empty path and for a bare file name: there is no directory to sync.
    if (dir[0] == '\0') {
        syslogx(LOG_INFO_P, "flush() failed '%s', '%s', '%s'", cut, dir, file);
        return -1;
    }
    bool opened = false;
    int r = syncPath(dir, &opened);
    if (!opened) {
        syslogx(LOG_INFO_P, "flush() open failed '%s', '%s', '%s'", cut, dir, file);
        return -1;
    }
    if (r != 0) {
        syslogx(LOG_INFO_P, "flush() ioctl failed '%s', '%s', '%s' ret %X", cut, dir, file,
                static_cast<unsigned>(r));
        return -1;
    }
    return 0;
}

// Only bits inside mask are touched. With current and latched both 0011, mask 0110 and bits 0100,
// current becomes 0101; latched becomes 0111 when kept and 0001 when not. The casts bring 16-bit
// values back from int, to which the operators promote them.
template <typename D, typename T>
void diagWrite(D* d, T bits, T mask, bool keepLatched) {
    d->current = static_cast<T>((d->current & ~mask) | (bits & mask));
    d->latched = keepLatched ? static_cast<T>(d->latched | (bits & mask))
                             : static_cast<T>(d->latched & ~mask);
    d->tested = static_cast<T>(d->tested | mask);
}

// Reading consumes: the masked latched and tested bits are cleared even if the output pointers are
// null. current is left alone, so an error that is still present is reported by each read, while
// one that has gone is reported once.
template <typename D, typename T>
void diagRead(D* d, T mask, T* errors, T* tested) {
    T e = static_cast<T>((d->current | d->latched) & mask);
    T t = static_cast<T>(d->tested & mask);
    d->latched = static_cast<T>(d->latched & ~e);
    d->tested = static_cast<T>(d->tested & ~mask);
    if (errors)
        *errors = e;
    if (tested)
        *tested = t;
}

// The first subnetCount entries are valid and hold network addresses with a zero last byte. Access
// only with netLock held.
uint32_t subnets[FILEUTIL_MAX_SUBNETS];
int subnetCount = 0;
// Zero means that no gateway has been set yet; also guarded by netLock.
uint32_t defaultGateway = 0;

// The subnet list and the gateway are changed by the tasks that configure network links
// (telemetry, XCP master), which may run at the same time: the check and the append are one
// step. The kernel call is made after the lock is given back.
SEM_ID netLock() {
    // Created on first use; the language makes that initialisation happen once even when two tasks
    // arrive together. Priority inheritance keeps a low-priority holder from blocking a
    // high-priority waiter for long.
    static SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return lock;
}

}  // namespace

// ---- Files ----------------------------------------------------------------------------------

uint8_t fexist(const char* path) {
    std::string host = hostPath(path);
    if (host.empty())
        return 0;
    // The test is a real open, so a file that exists but cannot be read counts as absent.
    FILE* f = std::fopen(host.c_str(), "r");
    if (f == nullptr)
        return 0;
    std::fclose(f);
    return 1;
}

// Returns 0 for failure as well as for an empty file, so callers cannot tell the two apart by the
// result.
uint32_t fsize(const char* path) {
    if (path == nullptr)
        return 0;
    std::string host = hostPath(path);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        syslogx(LOG_ERR_P, "fsize() file '%s' does not exist", path);
        return 0;
    }
    int fd = open(host.c_str(), O_RDONLY);
    if (fd < 0) {
        syslogx(LOG_ERR_P, "fsize() file '%s' open failed", path);
        return 0;
    }
    // Once fdopen succeeds the stream owns fd and fclose closes both; only the failure branch may
    // close fd itself.
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        syslogx(LOG_ERR_P, "fsize() fdopen file '%s' failed", path);
        return 0;
    }
    long long size = -1;
    // The size field is meaningful for regular files; for other kinds the end position is found by
    // seeking, and it counts only if the seek back to the start works too.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = st.st_size;
    } else if (std::fseek(f, 0, SEEK_END) == 0) {
        long end = std::ftell(f);
        size = (end >= 0 && std::fseek(f, 0, SEEK_SET) == 0) ? end : -1;
    }
    std::fclose(f);
    // A size above 4294967295 would wrap in the 32-bit result, 4294967296 to 0 for example, so it
    // is reported as a failure.
    if (size < 0 || size > static_cast<long long>(UINT32_MAX)) {
        syslogx(LOG_ERR_P, "fsize() fseek and ioctl for file '%s' failed", path);
        return 0;
    }
    syslogx(LOG_DEBUG_P, "fsize() found %u Bytes for file '%s'", static_cast<unsigned>(size), path);
    return static_cast<uint32_t>(size);
}

// Returns a buffer that the caller releases with free, or null. Once the size is known *length
// keeps it even if a later step fails, so test the pointer and not the length.
char* fload(const char* path, uint32_t* length) {
    if (length)
        *length = 0;
    uint32_t size = fsize(path);
    // An empty file ends here too. A null path also gives size 0, so path is not null below.
    if (size == 0) {
        syslogx(LOG_DEBUG_P, "fload() fsize failed, cold not read file '%s'", path ? path : "");
        return nullptr;
    }
    if (length)
        *length = size;
    // The extra byte stays zero and terminates the data as text. Widening before the addition
    // keeps a size of 4294967295 from wrapping to 0 where size_t has 64 bits.
    auto* buf = static_cast<char*>(std::calloc(size_t{size} + 1, 1));
    if (buf == nullptr) {
        syslogx(LOG_ERR_P, "fload() calloc len %d Bytes error file '%s' failed",
                static_cast<int>(size + 1u), path);
        return nullptr;
    }
    std::string host = hostPath(path);
    FILE* f = std::fopen(host.c_str(), "r");
    if (f == nullptr) {
        syslogx(LOG_ERR_P, "fload() fopen file '%s' failed", path);
        std::free(buf);
        return nullptr;
    }
    size_t got = std::fread(buf, 1, size, f);
    std::fclose(f);
    // A short read, for instance because the file shrank after fsize, discards the buffer instead
    // of returning a partly filled one.
    if (got != size) {
        std::free(buf);
        return nullptr;
    }
    return buf;
}

void removeFile(const char* path) {
    std::string host = hostPath(path);
    if (!host.empty())
        unlink(host.c_str());
}

void removeFileExt(const char* directory, const char* ext) {
    if (directory == nullptr || ext == nullptr)
        return;
    std::string host = hostPath(directory);
    DIR* dir = host.empty() ? nullptr : opendir(host.c_str());
    if (dir == nullptr) {
        rtp_printf("Unable to open path: %s\n", directory);
        return;
    }
    while (const dirent* e = readdir(dir)) {
        const char* dot = std::strrchr(e->d_name, '.');
        // Looks at the text after the last dot and compares at most three characters, with case:
        // "log" matches "a.log" and also "a.log2". A shorter ext must match exactly, because its
        // terminator is compared as well.
        if (dot == nullptr || std::strncmp(dot + 1, ext, 3) != 0)
            continue;
        std::string entry = std::string(directory) + "/" + e->d_name;
        std::string entryHost = hostPath(entry.c_str());
        struct stat st;
        // lstat does not follow links, so symbolic links and subdirectories are kept and only
        // regular files go.
        if (!entryHost.empty() && lstat(entryHost.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            unlink(entryHost.c_str());
        }
    }
    closedir(dir);
}

int flushDir(const char* path) {
    return flushWith(path, pathSplitn);
}

int measFlushDir(const char* path) {
    return flushWith(path, measPathSplitn);
}

// Syncs the given path itself, not the directory above it, and drops the result.
void flushDirViaFile(const char* path) {
    bool opened = false;
    syncPath(path, &opened);
}

// ---- Paths ----------------------------------------------------------------------------------

const char* pathSlashRindex(const char* text) {
    if (text == nullptr)
        return nullptr;
    const char* a = std::strrchr(text, '/');
    const char* b = std::strrchr(text, '\\');
    // The later of the two separators wins, so a path that mixes both kinds is split at its last
    // one.
    return a > b ? a : b;
}

// dir and file each need n + 1 bytes. A path with a separator is split there even if it names a
// directory: "a/b" gives "a" and "b". The file system is asked only when there is no separator.
void pathSplitn(const char* path, char* dir, char* file, uint32_t n) {
    dir[0] = file[0] = '\0';
    if (path == nullptr)
        return;
    if (splitAtSeparator(path, dir, file, n))
        return;
    if (isDirectory(path)) {
        copyCut(dir, path, std::strlen(path), n);
    } else {
        copyCut(file, path, std::strlen(path), n);
    }
}

void measPathSplitn(const char* path, char* drive, char* file, uint32_t n) {
    drive[0] = file[0] = '\0';
    if (path == nullptr)
        return;
    if (splitAtSeparator(path, drive, file, n))
        return;
    // strnrchr finds nothing unless the path ends within its first n characters, so a longer path
    // goes to file as a whole. The clamp keeps n from turning negative as an int.
    const char* colon = strnrchr(path, ':', static_cast<int>(n > INT_MAX ? INT_MAX : n));
    if (colon != nullptr) {
        // Unlike a slash, the colon stays with the drive: "A:x.bin" gives "A:" and "x.bin".
        copyCut(drive, path, static_cast<size_t>(colon - path) + 1, n);
        copyCut(file, colon + 1, std::strlen(colon + 1), n);
        return;
    }
    syslogx(LOG_ERR_P,
            "measPathSplitn() could not determine any seperator for drive/directory or filename "
            "'%s', cpy all to filename",
            path);
    copyCut(file, path, std::strlen(path), n);
}

int driveAvailable(const char* drive) {
    intptr_t r =
        rtpSyscall(KSYS_DRIVE_STATE, RtpManUsr_getIndex(), reinterpret_cast<uintptr_t>(drive), 1);
    // The kernel's 1 becomes 0 and everything else -1, so do not use the result as a boolean.
    return r == 1 ? 0 : -1;
}

// ---- Strings and numbers --------------------------------------------------------------------

const char* strnrchr(const char* text, int c, int n) {
    if (text == nullptr || n <= 0)
        return nullptr;
    const char* found = nullptr;
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\0')
            return found;
        if (text[i] == static_cast<char>(c))
            found = text + i;
    }
    return nullptr;
}

// Keeps the end of the text; n is the buffer size including the terminator. "abcdef" with n = 4
// gives "def". memmove allows out and text to overlap, so shortening in place works.
void strncpy_tail(char* out, const char* text, uint32_t n) {
    if (n == 0)
        return;
    size_t len = std::strlen(text);
    size_t keep = len < n - 1 ? len : n - 1;
    std::memmove(out, text + len - keep, keep);
    out[keep] = '\0';
}

uint32_t dl::strnlen(const char* text, uint32_t n) {
    uint32_t i = 0;
    while (i < n && text[i] != '\0')
        ++i;
    return i;
}

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3, and saturates at the uint32_t maximum
// above and the int32_t minimum below. The limits come before the casts because converting an
// out-of-range double is undefined. NaN is caught first since it fails each comparison.
double dl::round(double x) {
    if (std::isnan(x))
        return 0.0;
    if (x >= 0) {
        double v = x + 0.5;
        if (v >= 4294967296.0)
            return 4294967295.0;
        return static_cast<double>(static_cast<uint32_t>(v));
    }
    double v = x - 0.5;
    if (v <= -2147483649.0)
        return -2147483648.0;
    return static_cast<double>(static_cast<int32_t>(v));
}

// ---- Kernel services ------------------------------------------------------------------------

uint32_t untar(const char* archive, const char* targetDirectory) {
    // Starts at 0 so that a failed call that left it untouched can be told from one that filled in
    // an error code.
    uintptr_t result = 0;
    uintptr_t words[2] = {reinterpret_cast<uintptr_t>(archive),
                          reinterpret_cast<uintptr_t>(targetDirectory)};
    intptr_t r =
        rtpSyscall(KSYS_ARCHIVE, RtpManUsr_getIndex(), KIF_ARCHIVE, 1,
                   reinterpret_cast<uintptr_t>(&result), 2, reinterpret_cast<uintptr_t>(words));
    if (r != 0) {
        // A failed call must never read as "unpacked".
        return result != 0 ? static_cast<uint32_t>(result) : 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(result);
}

int usbMon_resetRequest(uint32_t kind, uint8_t value) {
    return static_cast<int>(rtpSyscall(KSYS_USB_RESET, RtpManUsr_getIndex(), kind, value));
}

// Gives the device a second address in the /24 net of ipv4Address. Returns -1 without a kernel
// call for its own net, a net already listed, a full list or a failed lock.
int add_subnet(uint32_t ipv4Address) {
    const uint32_t own = AppMan_getIPv4Addr();
    const uint32_t net = ipv4Address & 0xFFFFFF00u;
    if (net == (own & 0xFFFFFF00u))
        return -1;
    bool full = false;
    {
        SemTry hold(netLock(), WAIT_FOREVER);
        if (!hold)
            return -1;  // the list is out of reach: nothing is added
        for (int i = 0; i < subnetCount; ++i) {
            if (subnets[i] == net)
                return -1;
        }
        // Only noted here, so that the log call runs after the lock is released.
        full = subnetCount >= FILEUTIL_MAX_SUBNETS;
        if (!full)
            subnets[subnetCount++] = net;
    }
    if (full) {
        syslogx(LOG_ERR_P, "add_subnet: too many subnets (ignored): %d.%d.%d.%d",
                int(ipv4Address >> 24), int((ipv4Address >> 16) & 0xFF),
                int((ipv4Address >> 8) & 0xFF), int(ipv4Address & 0xFF));
        return -1;
    }
    char cmd[80];
    // The new address joins the requested net with the device's own last byte: if its own address
    // ends in 5 and the argument in 77, the added one ends in 5.
    std::snprintf(cmd, sizeof cmd, "gem0 inet add %d.%d.%d.%d netmask 255.255.255.0",
                  int(net >> 24), int((net >> 16) & 0xFF), int((net >> 8) & 0xFF), int(own & 0xFF));
    return static_cast<int>(
        rtpSyscall(KSYS_NET_ADDRESS, RtpManUsr_getIndex(), reinterpret_cast<uintptr_t>(cmd)));
}

// The first caller wins: a later one is logged and gets -1, even with the same address. The value
// is recorded before the kernel call, whose result does not undo it.
int setDefaultGateway(uint32_t ipv4Address) {
    // Part i counts from the most significant byte: i = 0 shifts by 24, i = 3 by 0.
    auto dotted = [](uint32_t a, int i) { return int((a >> (24 - 8 * i)) & 0xFF); };
    bool already = false;
    {
        SemTry hold(netLock(), WAIT_FOREVER);
        if (!hold)
            return -1;  // the gateway is out of reach: it is not set
        already = defaultGateway != 0;
        if (!already)
            defaultGateway = ipv4Address;
    }
    if (already) {
        syslogx(LOG_ERR_P,
                "setStandardGateway: tried to set standard gateway 2nd time: %d.%d.%d.%d",
                dotted(ipv4Address, 0), dotted(ipv4Address, 1), dotted(ipv4Address, 2),
                dotted(ipv4Address, 3));
        return -1;
    }
    char cmd[40];
    std::snprintf(cmd, sizeof cmd, "add default %d.%d.%d.%d", dotted(ipv4Address, 0),
                  dotted(ipv4Address, 1), dotted(ipv4Address, 2), dotted(ipv4Address, 3));
    return static_cast<int>(
        rtpSyscall(KSYS_NET_GATEWAY, RtpManUsr_getIndex(), reinterpret_cast<uintptr_t>(cmd)));
}

// ---- Diagnostic latches ---------------------------------------------------------------------

void DiagBuff_Initialize(DiagBuff* d) {
    *d = DiagBuff{};
}
// Latched errors survive a later write of 0, so a short fault is still seen by the next
// DiagBuff_Read.
void DiagBuff_Write(DiagBuff* d, uint32_t bits, uint32_t mask) {
    diagWrite(d, bits, mask, true);
}
// Forgets latched errors under mask, so afterwards only the state just written counts for those
// bits.
void DiagBuff_OverWrite(DiagBuff* d, uint32_t bits, uint32_t mask) {
    diagWrite(d, bits, mask, false);
}
void DiagBuff_Read(DiagBuff* d, uint32_t mask, uint32_t* errors, uint32_t* tested) {
    diagRead(d, mask, errors, tested);
}
// Looks at the present state only and consumes nothing, so it does not disturb a later
// DiagBuff_Read and does not show errors that are merely latched.
uint32_t DiagBuff_GetErrorRaw(const DiagBuff* d, uint32_t mask, uint32_t* out) {
    uint32_t v = d->current & mask;
    if (out)
        *out = v;
    return v;
}

void DiagBuff16_Initialize(DiagBuff16* d) {
    *d = DiagBuff16{};
}
void DiagBuff16_Write(DiagBuff16* d, uint16_t bits, uint16_t mask) {
    diagWrite(d, bits, mask, true);
}
void DiagBuff16_OverWrite(DiagBuff16* d, uint16_t bits, uint16_t mask) {
    diagWrite(d, bits, mask, false);
}
void DiagBuff16_Read(DiagBuff16* d, uint16_t mask, uint16_t* errors, uint16_t* tested) {
    diagRead(d, mask, errors, tested);
}
uint16_t DiagBuff16_GetErrorRaw(const DiagBuff16* d, uint16_t mask, uint16_t* out) {
    uint16_t v = static_cast<uint16_t>(d->current & mask);
    if (out)
        *out = v;
    return v;
}
