/*
 * Finds out when the drives of the measurements are ready, requests a format at boot where the
 * directory size does not fit, and copies a measurement file to another drive. The readiness
 * checks go through meas_app_driveAvDebounce, which accepts a drive only after it has been present
 * for its debounce time and keeps that state in the shared cfg_meas_devHwInfo table. The copy asks
 * it again before each chunk is written. A file cut off by a missing medium is noted in a list
 * under a mutex, and meas_app_closeCutFiles makes it read-only once the drive is ready again.
 */
#include "logging/meas_app_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compute/lapoutfra.h"

#include "frame/appl_param.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "logging/cfg_system.h"
#include "logging/meas_led_internal.h"
#include "platform/kernel/drive_fs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int MAX_WAIT_TICKS = 10000;  // 10 s
constexpr uint32_t DIRSIZE_STEP = 340;

}  // namespace

// The kernel call answers 1 for an available drive. Any other answer becomes -1, so callers
// compare with 0. info is handed on as it is and may be null.
int meas_app_driveAvailable(const char* name, uint8_t partition, uint32_t* info) {
    const intptr_t r =
        rtpSyscall(KSYS_DRIVE_STATE, RtpManUsr_getIndex(), reinterpret_cast<uintptr_t>(name),
                   partition, reinterpret_cast<uintptr_t>(info));
    return r == 1 ? 0 : -1;
}

int meas_app_driveAvailableService(const char* name) {
    const int dev = cfg_meas_getDevIdxFromDrvName(name);
    const int hw = cfg_meas_getHwIdxFromDrvName(name);
    // hw indexes cfg_meas_devHwInfo below, so a name that does not lead to 0 or 1 ends here. A
    // name without a device entry still gets asked about, with partition 0.
    if (hw != 0 && hw != 1) {
        return -1;
    }
    const uint8_t partition = dev >= 0 ? cfg_meas_drv2Hw[dev].partition : 0;
    cfg_meas_devHwInfo_t& h = cfg_meas_devHwInfo[hw];
    return meas_app_driveAvailable(name, partition, h.debounce_ms != 0 ? &h.drive_info : nullptr);
}

// Has three kinds of result: 0 when the drive is ready, -1 when it is absent or cannot be judged,
// and a positive number of milliseconds still to wait. With a debounce time of 2000 ms and 500 ms
// passed it returns 1500. A caller that tests only for 0 treats a settling drive as not ready.
int meas_app_driveAvDebounce(const char* name) {
    const int hw = cfg_meas_getHwIdxFromDrvName(name);
    if (hw < 0) {
        return -1;
    }
    // Asked before the lock is taken, so a slow kernel call does not hold up the other callers.
    const bool available = meas_app_driveAvailableService(name) == 0;
    // Several writers ask about one drive at once (two USB writers): its debounce state is
    // changed under one lock.
    static std::mutex debounceLock;
    std::lock_guard<std::mutex> guard(debounceLock);
    cfg_meas_devHwInfo_t& h = cfg_meas_devHwInfo[hw];
    // Without a debounce time the drive counts as ready the moment it is seen.
    if (h.debounce_ms == 0) {
        h.was_available = available;
        return available ? 0 : -1;
    }
    // A single absent answer starts the debounce time over again.
    if (!available) {
        h.was_available = 0;
        return -1;
    }
    struct timespec now {};
    const int rc = rtosClockGettime(CLOCK_MONOTONIC, &now);
    if (rc != 0) {
        syslogx(LOG_ERR_P, "meas_app_driveAvDebounce() could not read system time, ret %d", rc);
        return -1;
    }
    // The start is stored only on the change from absent to present. It is therefore the first
    // call that saw the drive, not the moment it was plugged in, and storing it on every call
    // would keep the elapsed time at 0.
    if (!h.was_available) {
        h.avail_since_sec = now.tv_sec;
        h.avail_since_nsec = now.tv_nsec;
    }
    h.was_available = 1;
    // The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s gives 2
    // * 1000 - 800 = 1200 ms.
    const int64_t elapsed =
        (now.tv_sec - h.avail_since_sec) * 1000 + (now.tv_nsec - h.avail_since_nsec) / 1000000;
    if (elapsed >= static_cast<int64_t>(h.debounce_ms)) {
        return 0;
    }
    // Positive here, since elapsed is below the debounce time, and so never mistaken for 0.
    return static_cast<int>(h.debounce_ms - elapsed);
}

namespace {

bool pathDriveReady(const char* path) {
    // A path that is not configured needs no drive and must not hold back the measurement.
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    // The extra zeroed byte lies behind the length passed to the split.
    char drive[CFG_MEAS_PATH_LEN + 1] = {};
    char file[CFG_MEAS_PATH_LEN + 1] = {};
    measPathSplitn(path, drive, file, CFG_MEAS_PATH_LEN);
    return meas_app_driveAvDebounce(drive) == 0;
}

}  // namespace

int meas_app_DiskReady(int index) {
    if (index < 0 || index >= CFG_MEAS_NUM) {
        return -1;
    }
    const cfg_meas_t& m = cfg_meas[index];
    // These two kinds of target are ready without a look at any drive, the configuration paths
    // included.
    if (m.target_kind == 1 || m.target_kind == 5) {
        return 0;
    }
    if (meas_app_driveAvDebounce(m.target_drive) != 0) {
        return -1;
    }
    return pathDriveReady(m.fnx_path) && pathDriveReady(m.dat_path) ? 0 : -1;
}

// The LED follows the result on each call. The first measurement that is not ready ends the loop.
int meas_app_DisksReady() {
    for (int i = 0; i < CFG_MEAS_NUM; ++i) {
        if (meas_app_DiskReady(i) != 0) {
            meas_led_clr(MEAS_LED_DRIVES_READY);
            return -1;
        }
    }
    meas_led_set(MEAS_LED_DRIVES_READY);
    return 0;
}

// Collects the drives in use, waits until each has been ready once, and only then compares
// directory sizes. The LED is switched off at the start and stays off after a timeout.
int meas_app_BootPrepareDisks(int pollTicks, int timeoutTicks) {
    meas_led_clr(MEAS_LED_DRIVES_READY);
    if (pollTicks <= 0) {
        pollTicks = 1;
    }
    // The limits make the wait loop end: the timeout becomes 0 to MAX_WAIT_TICKS, with negative
    // values meaning the maximum, and the interval at least 1, as a wait of 0 would never use up
    // the remaining time.
    if (timeoutTicks == -1 || timeoutTicks > MAX_WAIT_TICKS || timeoutTicks < 0) {
        timeoutTicks = MAX_WAIT_TICKS;
    }
    if (pollTicks > timeoutTicks) {
        pollTicks = timeoutTicks > 0 ? timeoutTicks : 1;
    }
    if (pollTicks > sysClkRateGet()) {
        pollTicks = sysClkRateGet();
    }
    // Bit n stands for row n of cfg_meas_drv2Hw. A drive named by several measurements takes one
    // bit and is waited for once; unknown names are left out.
    uint32_t mask = 0;
    for (int i = 0; i < CFG_MEAS_NUM; ++i) {
        for (const char* d : {cfg_meas[i].target_drive, cfg_meas[i].cfg_drive}) {
            const int dev = cfg_meas_getDevIdxFromDrvName(d);
            if (dev >= 0) {
                mask |= 1u << dev;
            }
        }
    }
    // mask loses its bits while waiting, so the full set is kept for the directory check.
    const uint32_t collected = mask;
    int left = timeoutTicks;
    for (;;) {
        for (int dev = 0; dev < CFG_MEAS_DRIVES; ++dev) {
            // A drive that was ready once is not asked again, even if it goes away while the
            // others are awaited.
            if ((mask & (1u << dev)) && meas_app_driveAvDebounce(cfg_meas_drv2Hw[dev].name) == 0) {
                mask &= ~(1u << dev);
            }
        }
        if (mask == 0 || left <= 0) {
            break;
        }
        // The last wait is shortened to what is left. Interval 300 and timeout 1000 give waits of
        // 300, 300, 300 and 100 ticks and one more check at the end; a timeout of 0 gives a single
        // check.
        const int wait = pollTicks < left ? pollTicks : left;
        taskDelay(wait);
        left -= wait;
    }
    if (mask != 0) {
        syslogx(LOG_ERR_P, "meas_app_BootPrepareDisks() timeout checking mask '0x%02X' ", mask);
        return -1;
    }
    for (int dev = 0; dev < CFG_MEAS_DRIVES; ++dev) {
        // A failed format request is logged where it happens and does not change the result here.
        if ((collected & (1u << dev)) && meas_app_BootPrepareDisks_checkDir(dev) != 0) {
            meas_app_BootPrepareDisks_format(dev);
        }
    }
    meas_led_set(MEAS_LED_DRIVES_READY);
    return 0;
}

// Only -1 asks for a format. An invalid index, a drive without counters and a failed read give 0,
// so that a drive is not formatted on missing knowledge.
int meas_app_BootPrepareDisks_checkDir(int devIdx) {
    if (devIdx < 0 || devIdx >= CFG_MEAS_DRIVES) {
        return 0;
    }
    cfg_meas_drv2Hw_t& d = cfg_meas_drv2Hw[devIdx];
    if (d.cfg_max_file_cnt == nullptr || d.act_max_file_cnt == nullptr) {
        return 0;
    }
    uint32_t files = 0;
    // Also stores the actual directory size through act_max_file_cnt, which is read back just
    // below.
    if (cfg_meas_getZrfFileCounts(d.name, &files, d.act_max_file_cnt) != 0) {
        syslogx(LOG_ERR_P, "meas_app_BootPrepareDisks_checkDir(%s) failed to read file count",
                d.name);
        return 0;
    }
    const uint32_t actual = *d.act_max_file_cnt;
    const uint32_t configured = *d.cfg_max_file_cnt;
    // Two values are taken as not known. Both sizes must be known before a difference counts,
    // because a format erases the drive.
    auto known = [](uint32_t v) { return v != 0xFFFFFFFF && v != 0xFFFFFFFE; };
    if (known(actual) && known(configured) && actual != configured) {
        syslogx(LOG_INFO_P,
                "meas_app_BootPrepareDisks_checkDir(%s) should be reformated NOW: directory size "
                "%d -> %d ",
                d.name, static_cast<int>(actual), static_cast<int>(configured));
        return -1;
    }
    return 0;
}

// Sends one request and waits for one answer on a second queue. Both queues are opened before
// sending, so no request goes out whose answer could not be received.
int meas_app_BootPrepareDisks_format(int devIdx) {
    if (devIdx < 0 || devIdx >= CFG_MEAS_DRIVES) {
        syslogx(LOG_ERR_P, "meas_app_BootPrepareDisks() devIdx invalid @ '%s' ", "");
        return -1;
    }
    const cfg_meas_drv2Hw_t& d = cfg_meas_drv2Hw[devIdx];
    MSG_Q_ID tx = msgQOpen(MEAS_FORMAT_QUEUE, 1, MEAS_FORMAT_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
    if (tx == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_BootPrepareDisks_format() msgQTx open failed: %s",
                rtosErrText(errnoGet()));
        return -1;
    }
    MSG_Q_ID rx = msgQOpen(MEAS_FORMAT_ACK_QUEUE, 1, MEAS_FORMAT_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
    if (rx == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_BootPrepareDisks_format() msgQRx open failed: %s",
                rtosErrText(errnoGet()));
        msgQClose(tx);
        return -1;
    }
    uint8_t msg[MEAS_FORMAT_MSG_LEN] = {};
    const uint32_t configured = d.cfg_max_file_cnt != nullptr ? *d.cfg_max_file_cnt : 0;
    // Counts in steps of 340 and lands one step up on an exact multiple: 0 and 339 give 1, 340
    // gives 2, 1000 gives 3. The 64-bit sum cannot wrap for large counts, and the result fits the
    // byte for counts up to 86699.
    msg[0] =
        static_cast<uint8_t>((static_cast<uint64_t>(configured) + DIRSIZE_STEP) / DIRSIZE_STEP);
    // The name field holds at most 16 characters, zero-padded (no terminator when full).
    memcpy(msg + 1, d.name, strnlen(d.name, MEAS_FORMAT_MSG_LEN - 1));
    int result = 0;
    // Does not wait for room: a full queue is an error at once.
    if (msgQSend(tx, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL) != OK) {
        syslogx(LOG_ERR_152_P,
                "meas_app_BootPrepareDisks_format() error sending format request, %s",
                rtosErrText(errnoGet()));
        result = -1;
    } else {
        // One byte longer than a message, so that an answer that is too long shows by its length
        // instead of passing as a correct one.
        uint8_t ack[MEAS_FORMAT_MSG_LEN + 1];
        // Waits up to two seconds, as sysClkRateGet gives the ticks of one second.
        const ssize_t n = msgQReceive(rx, ack, sizeof ack, 2 * sysClkRateGet());
        if (n != static_cast<ssize_t>(MEAS_FORMAT_MSG_LEN)) {
            // Saved first, because the calls made for the log line could change it.
            const int err = errnoGet();
            syslogx(LOG_ERR_152_P,
                    "meas_app_BootPrepareDisks_format() error receiving format request, %s %d %d",
                    rtosErrText(err), err, static_cast<int>(n));
            result = -1;
        }
    }
    msgQClose(tx);
    msgQClose(rx);
    return result;
}

// Only measurements 0 and 2 have this text here. The caller owns the returned text and must free
// it; length is 0 whenever nullptr is returned.
char* meas_app_get_FNXConfiguration(int index, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (index != 0 && index != 2) {
        return nullptr;
    }
    const char* path = cfg_meas[index].fnx_path;
    uint32_t n = 0;
    char* text = fload(path, &n);
    if (text == nullptr) {
        syslogx(LOG_DEBUG_P, "meas_app_get_FNXConfiguration file '%s' not found", path);
        return nullptr;
    }
    if (length != nullptr) {
        *length = n;
    }
    return text;
}

int meas_app_filenameGetDrive(const char* path, char* drive, const char** colon) {
    const char* c = path != nullptr ? strnrchr(path, ':', 41) : nullptr;
    if (c == nullptr) {
        const uint32_t pos = path != nullptr ? dl::strnlen(path, 41) : 0;
        syslogx(LOG_ERR_152_P,
                "meas_app_filenameGetDrive():posTerminator %u could not find terminator char ':' "
                "in %s",
                pos, path != nullptr ? path : "(null)");
        return -1;
    }
    // The colon belongs to the drive: "usb_meas:/a/b" gives "usb_meas:". drive needs room for this
    // part and its terminator.
    const size_t n = static_cast<size_t>(c - path) + 1;
    memcpy(drive, path, n);
    drive[n] = '\0';
    if (colon != nullptr) {
        *colon = c;
    }
    return 0;
}

namespace {

constexpr uint32_t COPY_NAME_LEN = 64;
constexpr int COPY_ATTEMPTS = 10;
constexpr size_t COPY_CHUNK = 64 * 1024;

constexpr uint32_t HEADER_LEN = 42;  // the header of a measurement file: its identity
constexpr size_t CUT_FILES = 16;

// Files a pulled stick cut (copies, and the files its writer had open): the read-only mark
// cannot reach a medium that is gone, so they are marked when the medium is back, each only as
// the cut left it (its size then): a file put there meanwhile under that name is left alone.
struct CutFile {
    std::string path;  // unit path
    off_t size;
};
std::mutex cutLock;
std::vector<CutFile> cutFiles;

// Takes cutLock itself, so it must not be called with the lock held: std::mutex cannot be locked
// twice by one thread.
void forgetCutFile(const char* to) {
    std::lock_guard<std::mutex> g(cutLock);
    cutFiles.erase(std::remove_if(cutFiles.begin(), cutFiles.end(),
                                  [to](const CutFile& c) { return c.path == to; }),
                   cutFiles.end());
}

// True when the file at host path dest may be replaced by a copy of src: it does not exist, is
// empty, or is the unit's own copy of the same file (its header, or as much of it as it holds,
// equals the source's). *exists tells whether it exists.
bool replaceableCopy(const std::string& src, const std::string& dest, bool* exists) {
    struct stat st {};
    *exists = lstat(dest.c_str(), &st) == 0;
    if (!*exists) {
        return true;
    }
    // lstat does not follow links, so a symbolic link ends here as well as a directory.
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    // An empty file has no content that could be lost.
    if (st.st_size == 0) {
        return true;
    }
    auto head = [](const std::string& path, uint8_t* out) -> ssize_t {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            return -1;
        }
        const ssize_t n = read(fd, out, HEADER_LEN);
        close(fd);
        return n;
    };
    uint8_t a[HEADER_LEN] = {};
    uint8_t b[HEADER_LEN] = {};
    const ssize_t na = head(src, a);
    const ssize_t nb = head(dest, b);
    // A copy cut after 10 bytes is compared over those 10, a longer one over 42. Requiring nb ==
    // want also turns a failed read, -1, into a refusal.
    const ssize_t want = std::min<ssize_t>(static_cast<ssize_t>(HEADER_LEN), st.st_size);
    return na >= want && nb == want && memcmp(a, b, static_cast<size_t>(want)) == 0;
}

// Once fdopen has succeeded the stream owns the descriptor, so only one of them is closed. Closing
// both could hit a descriptor that another task has just been given under the same number.
struct FileCloser {
    FILE* f = nullptr;
    int fd = -1;
    ~FileCloser() {
        if (f != nullptr) {
            fclose(f);
        } else if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

// Body of a copy task. It waits five seconds, builds the file name, opens the source, checks the
// destination, copies in chunks and finally sets times and mode. The outcome shows only in the
// log. outing, lap and fragment are cut to 8 bits for the name, so 300 would become 44.
void meas_app_copyFileTask(uint16_t outing, uint16_t lap, uint16_t absLap, uint16_t fragment,
                           uint8_t measIndex, const char* destDrive, uint8_t releaseName) {
    // Frees destDrive on each way out when releaseName is set, in which case it must come from
    // malloc. It is declared first and so destroyed last: the guard further down still reads the
    // drive name in its own destructor.
    struct Release {
        const char* name;
        uint8_t flag;
        ~Release() {
            if (flag) {
                free(const_cast<char*>(name));
            }
        }
    } release{destDrive, releaseName};
    taskDelay(5 * sysClkRateGet());
    const char* target = cfg_meas_getTargetPartition(measIndex);
    char name[COPY_NAME_LEN] = {};
    if (target == nullptr || destDrive == nullptr ||
        LapOutFra_genFilenameAbsLap(name, sizeof name, measIndex, static_cast<uint8_t>(outing),
                                    static_cast<uint8_t>(lap), static_cast<uint8_t>(fragment),
                                    absLap) < 0) {
        return;
    }
    char from[2 * CFG_MEAS_PATH_LEN + COPY_NAME_LEN];
    snprintf(from, sizeof from, "%s/%s", target, name);
    if (fexist(from) != 1) {
        syslogx(LOG_DEBUG_P, "meas_app_copyLastFile() failed, does not exist %s", from);
        return;
    }
    // The part from the first slash on is kept and put behind the destination drive, so "x:/d/f"
    // with "usb_meas:" becomes "usb_meas:/d/f".
    const char* slash = strchr(from, '/');
    if (slash == nullptr) {
        syslogx(LOG_DEBUG_P, "meas_app_copyLastFile() failed, from file invalid %s", from);
        return;
    }
    char to[2 * CFG_MEAS_PATH_LEN + COPY_NAME_LEN];
    snprintf(to, sizeof to, "%s%s", destDrive, slash);
    const std::string fromHost = driveResolve(from);
    const std::string toHost = driveResolve(to);
    FileCloser src;
    uint32_t size = 0;
    // Makes ten attempts one second apart. A size of 0 counts as not ready yet, and the size read
    // in the successful attempt is the amount copied, even if the file grows later.
    for (int attempt = 0; attempt < COPY_ATTEMPTS && src.f == nullptr; ++attempt) {
        if (attempt > 0) {
            taskDelay(sysClkRateGet());
        }
        size = fsize(from);
        if (size == 0) {
            continue;
        }
        const int fd = open(fromHost.c_str(), O_RDONLY);
        if (fd < 0) {
            syslogx(LOG_ERR_P, "meas_app_copyLastFile() open file '%s' failed, '%s'", from,
                    strerror(errno));
            continue;
        }
        src.f = fdopen(fd, "rb");
        // Without a stream the descriptor still belongs to this loop and has to be closed here,
        // after errno has been logged, since close may change it.
        if (src.f == nullptr) {
            syslogx(LOG_ERR_P, "meas_app_copyLastFile() fopen file '%s' failed, '%s'", from,
                    strerror(errno));
            close(fd);
        }
    }
    if (src.f == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_copyLastFile() timeout open '%s'", from);
        return;
    }
    // Asked only now, because the waits above can take many seconds in which the drive may have
    // gone.
    if (meas_app_driveAvDebounce(destDrive) != 0 || toHost.empty()) {
        syslogx(LOG_ERR_P, "meas_app_copyLastFile() err open '%s', usb not available", to);
        return;
    }
    // Never over another file: only the unit's own copy of this file (an earlier copy, or one a
    // pulled stick cut) is replaced, whole, so that no stale tail survives.
    bool exists = false;
    if (!replaceableCopy(fromHost, toHost, &exists)) {
        syslogx(LOG_ERR_P, "meas_app_copyLastFile() '%s' holds another file, not replaced", to);
        return;
    }
    // An earlier copy was left read-only, so it must be made writable before it can be opened.
    if (exists) {
        chmod(toHost.c_str(), 0666);
    }
    FileCloser dst;
    // O_EXCL makes the open fail if a file has appeared under this name since the check, instead
    // of writing over it.
    dst.fd = open(toHost.c_str(), exists ? O_RDWR : O_RDWR | O_CREAT | O_EXCL, 0777);
    if (dst.fd >= 0 && exists && ftruncate(dst.fd, 0) != 0) {
        close(dst.fd);
        dst.fd = -1;
    }
    if (dst.fd < 0) {
        syslogx(LOG_ERR_P, "meas_app_copyLastFile() err open '%s', '%s'", to, strerror(errno));
        return;
    }
    // A copy that ends before it is complete is closed (read-only) as every cut file is: now,
    // or when the medium is back, should it be gone.
    struct CutGuard {
        const char* to;
        const char* drive;
        FileCloser& dst;
        bool done = false;
        // Runs before dst closes the file, since it is declared after it, and needs that: fchmod
        // and fstat work on the open descriptor. The flush comes first so that the size noted for
        // a cut file is its final one, which meas_app_closeCutFiles compares later.
        ~CutGuard() {
            if (dst.f != nullptr) {
                fflush(dst.f);  // what it holds belongs to the cut file
            }
            if (done) {
                forgetCutFile(to);
            } else if (meas_app_driveAvDebounce(drive) == 0 && fchmod(dst.fd, 0444) == 0) {
                forgetCutFile(to);
            } else {
                meas_app_noteCutFile(to, dst.fd);
            }
        }
    } cut{to, destDrive, dst};
    taskDelay(1);
    dst.f = fdopen(dst.fd, "wb");
    if (dst.f == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_copyLastFile() err fopen '%s', '%s'", to, strerror(errno));
        return;
    }
    // Chunks instead of one buffer of the file's size: a fragment without a size limit can be
    // larger than the memory of the unit.
    std::vector<uint8_t> buf(COPY_CHUNK);
    uint32_t done = 0;
    while (done < size) {
        // The last chunk is the rest: 150000 bytes are copied as 65536, 65536 and 18928.
        const size_t want = std::min<size_t>(COPY_CHUNK, size - done);
        if (fread(buf.data(), 1, want, src.f) != want) {
            syslogx(LOG_ERR_P, "meas_app_copyLastFile() err fread '%s'", from);
            return;
        }
        // Asked for each chunk, so a pulled stick stops the copy at the next chunk and not at the
        // end of a long file.
        if (meas_app_driveAvDebounce(destDrive) != 0) {
            syslogx(LOG_ERR_P, "meas_app_copyLastFile() err fwrite '%s', USB removed", to);
            return;
        }
        if (fwrite(buf.data(), 1, want, dst.f) != want) {
            syslogx(LOG_ERR_P, "meas_app_copyLastFile() err fwrite '%s'", to);
            return;
        }
        done += static_cast<uint32_t>(want);
    }
    // Must come before the times are set, because data written later, at fclose, would change the
    // modification time again.
    fflush(dst.f);
    struct stat st {};
    if (stat(fromHost.c_str(), &st) != 0) {
        syslogx(LOG_ERR_152_P, "meas_app_copyLastFile() FIOFSTATGET @ %s failed", from);
        return;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // The copy takes over the times of the source and only its read permissions: 0644 becomes
    // 0444.
    if (futimens(dst.fd, times) != 0 || fchmod(dst.fd, st.st_mode & 0444) != 0) {
        syslogx(LOG_ERR_152_P, "meas_app_copyLastFile() FIOFSTATGET @ %s failed", to);
        return;
    }
    // Set last, so that every return before it lets the guard treat the file as cut.
    cut.done = true;
    syslogx(LOG_INFO_P, "meas_app_copyLastFile() copy success from '%s' to '%s'", from, to);
}

// fd must still be open, as the size is taken from it and not from the path.
void meas_app_noteCutFile(const char* unitPath, int fd) {
    struct stat st {};
    if (unitPath == nullptr || fstat(fd, &st) != 0) {
        return;
    }
    // Drops an older entry first, so a path is in the list once and with its latest size. This
    // happens before the lock is taken here, because forgetCutFile locks too.
    forgetCutFile(unitPath);
    std::lock_guard<std::mutex> g(cutLock);
    // A full list keeps its entries, and the new file is the one not noted.
    if (cutFiles.size() >= CUT_FILES) {
        syslogx(LOG_ERR_P, "meas_app_noteCutFile() too many cut files, '%s' stays open", unitPath);
        return;
    }
    cutFiles.push_back({unitPath, st.st_size});
}

// Returns the number of files marked in this call, and 0 while the drive is absent or still
// settling. The lock is held over the whole pass, so noting another cut file waits until it is
// done.
int meas_app_closeCutFiles(const char* drive) {
    if (drive == nullptr || meas_app_driveAvDebounce(drive) != 0) {
        return 0;
    }
    const size_t n = strlen(drive);
    int closed = 0;
    std::lock_guard<std::mutex> g(cutLock);
    for (auto it = cutFiles.begin(); it != cutFiles.end();) {
        // drive is compared as the beginning of the path; entries of other drives stay for their
        // own call.
        if (it->path.compare(0, n, drive) != 0) {
            ++it;
            continue;
        }
        const std::string host = driveResolve(it->path.c_str());
        struct stat st {};
        uint8_t attrib = 0;
        // A missing file or one with another size is no longer the file that was cut. Its entry is
        // dropped without touching it, whereas an entry whose marking fails is kept for the next
        // call.
        if (host.empty() || stat(host.c_str(), &st) != 0 || st.st_size != it->size ||
            zrfGetFileAttrib(host.c_str(), &attrib) != 0) {
            syslogx(LOG_INFO_P, "meas_app_closeCutFiles() '%s' changed meanwhile, left as it is",
                    it->path.c_str());
        } else if (zrfSetFileAttrib(host.c_str(), static_cast<uint8_t>(attrib | 1)) != 0) {
            syslogx(LOG_ERR_P, "meas_app_closeCutFiles() cannot close '%s'", it->path.c_str());
            ++it;
            continue;
        } else {
            syslogx(LOG_INFO_P, "meas_app_closeCutFiles() closed '%s', the stick was pulled",
                    it->path.c_str());
            closed++;
        }
        // erase returns the entry that follows, so only the branches that keep an entry advance
        // the iterator.
        it = cutFiles.erase(it);
    }
    return closed;
}

// Returns 0 once the task has started, which says nothing about the copy itself.
int meas_app_copyLastFileTask() {
    TASK_ID t = taskSpawn("r_FileCpy_4tst", 160, VX_FP_TASK, 20480, [] {
        // The state is read inside the new task. The fragment before the current one is copied,
        // for measurement 0, and the last argument is 0 because the drive name is a literal that
        // must not be freed.
        LapOutFraState s{};
        LapOutFra_getState(&s);
        meas_app_copyFileTask(s.outing, s.lap, s.absLap, static_cast<uint16_t>(s.fragment - 1), 0,
                              "usb_meas:", 0);
    });
    if (t == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_copyLastFileTask(): start of r_FileCpy_4tst task failed!");
        return -1;
    }
    return 0;
}
