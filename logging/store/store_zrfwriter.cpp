/*
 * Writes one back end's actions to files on one drive and holds an action back when the drive
 * refuses it. The task loop lets the back end execute one action at a time on this writer, and the
 * action calls back into write(), writeMetaData(), close() or the flush methods. The first write
 * for a file opens it and replays the virtual file's opening part through the same write path.
 * Each file has an entry in files_, which keeps how many of its bytes belong to whole actions, so
 * that a refused action can be cut off and executed again. A subscription is needed before actions
 * are taken; without one the loop closes its files and tries to subscribe again.
 */
#include "logging/store/store_zrfwriter_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/bus_wire.h"
#include "frame/syslogx.h"
#include "logging/meas_app_drive.h"
#include "logging/store/meas_file_internal.h"
#include "logging/store/store_fault_internal.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "platform/kernel/drive_map.h"

namespace measure::store {

namespace {
// Time stamps count in units of 0.1 ms, so 10000 is one second.
constexpr uint32_t ALIVE_TIMEOUT = 100000;  // 10 s of measurement time
constexpr uint32_t FLUSH_AGE = 5000;        // 0.5 s
// Step in unflushed bytes at which bytesWritten() marks the directory for a sync.
constexpr uint32_t UNFLUSHED_WRAP = 16384;
// Wait before a write the drive refused is tried again.
constexpr uint32_t RETRY_WAIT = 5000;  // 0.5 s
constexpr int WRITER_PRIORITY = 146;
constexpr uint32_t WRITER_STACK = 10000;
// Errors after which the drive may take the data later: full, over quota, a transient fault.
bool refusedByDrive(int err) {
    return err == ENOSPC || err == EDQUOT || err == EIO || err == EAGAIN || err == EINTR;
}

// The name of the next fragment: the name's last two hex digits (its fragment) count up, in the
// name's case. False when the name ends otherwise or the fragment is the last one.
bool nextFragmentName(char* name) {
    // Changes the name in place and keeps its length, so the caller's buffer always suffices: "0a"
    // becomes "0b", "9F" becomes "A0", and "FF" gives false.
    const size_t n = strlen(name);
    if (n < 2 || isxdigit(static_cast<unsigned char>(name[n - 1])) == 0 ||
        isxdigit(static_cast<unsigned char>(name[n - 2])) == 0) {
        return false;
    }
    const unsigned long v = strtoul(name + n - 2, nullptr, 16);
    if (v >= 0xFF) {
        return false;
    }
    // Two decimal digits carry no case and count as lower case, so "09" becomes "0a". One upper
    // case letter is enough for upper case output.
    const bool upper = isupper(static_cast<unsigned char>(name[n - 1])) != 0 ||
                       isupper(static_cast<unsigned char>(name[n - 2])) != 0;
    snprintf(name + n - 2, 3, upper ? "%02lX" : "%02lx", v + 1);
    return true;
}

}  // namespace

// A USB writer starts with its medium absent until updateMedia() has seen the stick; the other
// type starts with it present. The drive name is cut to 15 characters by the size of drive_.
ZRFWriter::ZRFWriter(Backend& be, const char* drive, dataWriteCounts_t counts, uint8_t type)
    : Writer(type, be.measIdx()), be_(be), counts_(counts), media_(type != WRITER_TYPE_USB) {
    snprintf(drive_, sizeof drive_, "%s", drive);
    loopTs_ = storeTimestamp();
    // Both time stamps start equal, so alive() has a valid reference before the task has run its
    // first cycle.
    creationTs_ = loopTs_;
    be_.registerWriter(this);
}

ZRFWriter::~ZRFWriter() {
    // The task goes first, because it uses the subscription and the file entries that the
    // following steps take down.
    taskStop(WAIT_FOREVER);
    if (id() != WRITER_ID_NONE) {
        be_.unsubscribeData(this);
    }
    be_.deregisterWriter(this);
    // Covers a writer whose task never ran its stop callback; after that callback the table is
    // already empty and nothing happens here.
    closeAllFiles();
}

bool ZRFWriter::start() {
    char name[32];
    // The number in the task name counts from 1: measurement index 0 gives "r_ZRFWriter1".
    snprintf(name, sizeof name, type() == WRITER_TYPE_USB ? "r_USBWriter%d" : "r_ZRFWriter%d",
             measIdx() + 1);
    return taskStart(name, WRITER_PRIORITY, WRITER_STACK, STORE_TASK_OPTIONS, STORE_TASK_CPU);
}

void ZRFWriter::updateMedia() {
    // Only 0 counts as present here. taskStartCallback() also accepts a positive value, because it
    // waits that time out itself.
    media_ = meas_app_driveAvDebounce(drive_) == 0;
}

void ZRFWriter::taskStartCallback() {
    const int debounce = meas_app_driveAvDebounce(drive_);
    // A negative value means the drive is not there. The task still goes on, and taskMain() looks
    // for the drive again while the writer has no subscription.
    if (debounce < 0) {
        media_ = false;
        syslogx(LOG_DEBUG_152_P, "ZRFWriter::taskStartCallback() - drive not recognized (%s)",
                drive_);
        return;
    }
    loopTs_ = storeTimestamp();
    media_ = true;
    // The result only decides about the message. While id() stays WRITER_ID_NONE, taskMain() tries
    // again through disconnectedStateHandler().
    if (be_.subscribeData(this)) {
        syslogx(LOG_INFO_152_P,
                "ZRFWriter::taskStartCallback() - mediaAvailable, subscribed to backend (debounce "
                "%dms)",
                debounce);
    }
    // Waits in steps of a tenth of a second, so that a stop request is noticed early. A debounce
    // of 250 ms takes three steps, which is 300 ms.
    for (int waited = 0; waited < debounce && running(); waited += 100) {
        taskDelay(sysClkRateGet() / 10);
    }
}

bool ZRFWriter::taskMain() {
    // Done before anything else in the cycle, so that write() and flush() act on the present state
    // of the stick.
    if (type() == WRITER_TYPE_USB) {
        updateMedia();
    }
    const uint32_t now = storeTimestamp();
    // The sign of life that alive() reads; it is renewed in each cycle, also while an action is
    // held or the writer is not subscribed.
    loopTs_ = now;
    if (id() == WRITER_ID_NONE) {
        retry_ = false;  // a dropped writer's held action is gone with its subscription
        waitsForDrive_ = false;
        disconnectedStateHandler();
        return true;
    }
    if (retry_) {
        // The unsigned difference stays right when the time stamp wraps. While the wait lasts no
        // new action is taken, which keeps the list order.
        if (now - retryAt_ < RETRY_WAIT) {
            taskDelay(sysClkRateGet() / 20);
            return true;
        }
        // Cleared before the action runs, because holdForRetry() sets it again if the drive
        // refuses once more.
        retry_ = false;
        be_.executeCurrent(*this);
        return true;
    }
    // The signed difference orders two time stamps across a wrap: a check due at 0xFFFFFFF0 with
    // now at 0x10 gives -32, so it is due.
    if (static_cast<int32_t>(nextFlushCheck_ - now) <= 0) {
        checkForFlush(now - FLUSH_AGE);
    }
    // After a negative result the task pauses for a twentieth of a second; otherwise the next
    // cycle follows at once.
    if (be_.executeNext(*this) < 0) {
        taskDelay(sysClkRateGet() / 20);
    }
    return true;
}

void ZRFWriter::taskStopCallback() {
    if (type() == WRITER_TYPE_USB) {
        // Closing depends on media_: without the medium, close() leaves out fsync and the
        // read-only mark.
        updateMedia();
    }
    closeAllFiles();
}

void ZRFWriter::disconnectedStateHandler() {
    // Files of the ended subscription are closed before a new one can begin, so that its data do
    // not run on in the old copies.
    if (hasOpenFiles_) {
        closeAllFiles();
    }
    updateMedia();
    if (media_ && be_.subscribeData(this)) {
        syslogx(LOG_INFO_152_P,
                "ZRFWriter::taskMain() - mediaAvailable, renewed subscription to backend");
        return;
    }
    taskDelay(sysClkRateGet() / 2);
}

bool ZRFWriter::alive() const {
    const uint32_t now = storeTimestamp();
    // A new writer has 20 s from its creation (2 * 100000 units) in which a stale loop time stamp
    // does not count. After that, the last cycle may be at most 10 s old.
    return now - loopTs_.load() <= ALIVE_TIMEOUT || now - creationTs_ <= 2 * ALIVE_TIMEOUT;
}

bool ZRFWriter::isOpen(int vfIdx) const {
    // entry() masks the index to 32 places, so 5 and 37 would share one. The stored index must
    // match before the state says anything about this file.
    const WriterFileEntry_t& e = entry(vfIdx);
    return e.vfIdx == vfIdx && e.state == 1 && e.file != nullptr;
}

void ZRFWriter::setFileEntrySkip(int vfIdx) {
    WriterFileEntry_t& e = entry(vfIdx);
    // An entry that belongs to another file is left alone, since its file may still be open.
    if (e.vfIdx == -1 || e.vfIdx == vfIdx) {
        // The mark and the note need the descriptor and the path, so both come before fclose() and
        // before the entry is reset.
        if (e.file != nullptr) {
            // A cut copy stays as far as it got, closed like every other file: when the stick
            // is back, if it was pulled.
            setAttrib(vfIdx, 1);
            if (!media_) {
                meas_app_noteCutFile(e.path, e.fd);
            }
            fclose(e.file);
        }
        e = WriterFileEntry_t{};
        e.vfIdx = vfIdx;
        // From now on write() reports success for this file and drops the data, until close() or
        // closeAllFiles() frees the entry.
        e.state = 2;
    }
}

void ZRFWriter::freeEntry(WriterFileEntry_t& e) {
    // Closes nothing: the caller must have closed the file before, or its handle is lost.
    e = WriterFileEntry_t{};
}

bool ZRFWriter::write(int vfIdx, const void* data, uint32_t n) {
    WriterFileEntry_t& e = entry(vfIdx);
    // Skipped data count as done, so the action is neither held nor reported as an error.
    if (e.vfIdx == vfIdx && e.state == 2) {
        return true;
    }
    if (!media_) {
        setFileEntrySkip(vfIdx);
        SYSLOGX_FLOOD(LOG_DEBUG_152_P,
                      "ZRFWriter::write() - skipping vfile (%d) due to media absence", vfIdx);
        return false;
    }
    // While the opening part is written the entry is already open, so the nested calls from
    // writeHeader() do not enter open() again.
    if (!isOpen(vfIdx) && !open(vfIdx)) {
        return false;
    }
    if (e.file == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::write() - failed to get fileptr with index (%d)",
                      vfIdx);
        return false;
    }
    // Whatever the file holds before a plain write belongs to finished actions. Inside an opening
    // part or meta block the mark stays put, because the parts written so far must be cut off
    // together with a refused one.
    if (!inHeader_ && !inMeta_) {
        e.committed = e.total;  // a new action begins
    }
    // Cleared so that the value read after fwrite() cannot stem from an earlier call.
    errno = 0;
    const size_t done = n > 0 ? fwrite(data, 1, n, e.file) : 0;
    const int err = errno;
    // Bytes of a partial write are counted as well, since they are in the file; holdForRetry()
    // sets the total back when it cuts them off.
    if (done > 0) {
        bytesWritten(vfIdx, static_cast<uint32_t>(done));
    }
    if (done != n) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::write() - failed to write to file with index (%d)",
                      vfIdx);
        if (refusedByDrive(err)) {
            // The entry may be free after this call, so it must not be used any more here.
            holdForRetry(e, err);
            return false;
        }
        // A copy with a hole is worse than a cut one: the rest of this file is skipped.
        setFileEntrySkip(vfIdx);
        return false;
    }
    // A full write shows that the drive takes data again, which ends both the waiting state and
    // the reported fault.
    waitsForDrive_ = false;
    driveFaultEnd(measIdx(), type(), drive_);
    return true;
}

void ZRFWriter::holdForRetry(WriterFileEntry_t& e, int err) {
    retry_ = true;
    waitsForDrive_ = true;
    retryAt_ = storeTimestamp();
    driveFaultBegin(measIdx(), type(), drive_, err);
    const off_t keep = e.headerDone ? static_cast<off_t>(e.committed) : 0;
    // With 4096 committed bytes and 1000 more from the refused action, the file goes back to 4096.
    // The seek is needed because ftruncate() leaves the file position at 5096, and the next write
    // would leave a gap.
    if (e.headerDone && ftruncate(e.fd, keep) == 0 && fseeko(e.file, keep, SEEK_SET) == 0) {
        e.total = e.committed;
        return;
    }
    // Without its whole opening part the copy starts again from nothing; a copy that cannot be
    // cut back ends here, closed, and the held data go into the next fragment's name.
    if (!e.headerDone && ftruncate(e.fd, 0) == 0) {
        fclose(e.file);
    } else {
        setAttrib(e.vfIdx, 1);
        fclose(e.file);
    }
    // With the entry free, the repeated action passes through open() again and gets a complete
    // opening part.
    freeEntry(e);
}

void ZRFWriter::reportLost(uint32_t frames, uint32_t records) {
    driveFaultLost(measIdx(), type(), drive_, frames, records);
}

bool ZRFWriter::writeMetaData(int vfIdx, const void* data, uint32_t n, uint8_t type) {
    // Unlike write(), this does not open the file; a meta block needs a copy that is already open.
    if (!isOpen(vfIdx)) {
        return false;
    }
    WriterFileEntry_t& e = entry(vfIdx);
    // Within the opening part the mark stays where it is, because the opening part counts as a
    // whole only when open() has finished it.
    if (!inHeader_) {
        e.committed = e.total;
    }
    // Header and data are one action: a refusal cuts both.
    const bool outer = !inMeta_;
    inMeta_ = true;
    const bool ok = writeMetaParts(vfIdx, data, n, type);
    // Only the outermost call clears the flag; a nested one leaves it set for its caller.
    inMeta_ = !outer;
    return ok;
}

bool ZRFWriter::writeMetaParts(int vfIdx, const void* data, uint32_t n, uint8_t type) {
    if (type >= MEASFILE_META_TYPES) {
        syslogx(LOG_ERR_152_P, "Writer::writeMetaData() called with invalid hdrType (%u)", type);
        return false;
    }
    // Blocks of this type go out as they are, without a meta header in front.
    if (type != MEASFILE_META_SBFRAME) {
        uint8_t hdr[MEASFILE_META_HDR_LEN];
        meas_file_metaHeader(hdr, type, n);
        if (!write(vfIdx, hdr, sizeof hdr)) {
            return false;
        }
    }
    const auto* p = static_cast<const uint8_t*>(data);
    // Applies only to a four-byte start time of 0 while an action is being executed; any other
    // start time is written unchanged.
    if (type == MEASFILE_META_START_TS && n == 4 && firstTsPending && currentAction != nullptr &&
        bus_get32(p) == 0) {
        // The file began with the first data after start: its first time stamp is the start.
        uint8_t start[4];
        bus_put32(start, currentAction->firstTimestamp());
        if (!write(vfIdx, start, sizeof start)) {
            return false;
        }
        // Cleared only after the write succeeded. If the opening part is refused later on, open()
        // sets the flag again for the new copy.
        firstTsPending = false;
        return true;
    }
    return write(vfIdx, data, n);
}

void ZRFWriter::bytesWritten(int vfIdx, uint32_t n) {
    WriterFileEntry_t& e = entry(vfIdx);
    const uint32_t now = storeTimestamp();
    e.total += n;
    // The age counts from the first byte since the last flush, however much follows: a file
    // that grows fast is synced as often as a slow one. Every 16 KiB the directory is due too.
    const uint32_t before = e.unflushedBytes;
    if (before == 0) {
        e.unflushedSince = now;
    }
    // Stops at the maximum instead of wrapping, because a count of 0 would mean that nothing is
    // left to flush.
    e.unflushedBytes = n > UINT32_MAX - before ? UINT32_MAX : before + n;
    // Compares whole 16 KiB steps: going from 16000 to 17000 bytes changes the quotient from 0 to
    // 1 and marks the directory.
    if (before / UNFLUSHED_WRAP != e.unflushedBytes / UNFLUSHED_WRAP) {
        dirSyncNeeded_ = true;
    }
    // Either counter may be null, and is then not kept.
    if (counts_.writes != nullptr) {
        (*counts_.writes)++;
    }
    if (counts_.bytes != nullptr) {
        *counts_.bytes += n;
    }
}

bool ZRFWriter::open(int vfIdx) {
    WriterFileEntry_t& e = entry(vfIdx);
    // write() has already handled open and skipped entries, so an entry for this file that gets
    // here is in neither state; the file is given up.
    if (e.vfIdx == vfIdx) {
        syslogx(LOG_WARN_152_P,
                "ZRFWriter::open(): tried opening a file more than once, with failed attempts in "
                "the past");
        setFileEntrySkip(vfIdx);
        return false;
    }
    // The place belongs to another file. No skip mark is set, since that would need the same
    // place.
    if (e.vfIdx != -1) {
        syslogx(LOG_ERR_152_P, "ZRFWriter::open(): no empty file entry slot");
        return false;
    }
    VirtualFile* vf = virtualFiles.get(measIdx(), vfIdx);
    if (vf == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::open(): trying to access invalid vfile (%d/%d)",
                      measIdx(), vfIdx);
        setFileEntrySkip(vfIdx);
        return false;
    }
    if (!vf->isRegisteredWriter(measIdx(), id())) {
        syslogx(LOG_INFO_152_P, "ZRFWriter::open(): Skipping file (%d) - writer not registered",
                vfIdx);
        setFileEntrySkip(vfIdx);
        return false;
    }
    const char* name = vf->fileName();
    // Only the bare name is checked here; freeFileName() checks again with the drive in front.
    if (name[0] == '\0' || strnlen(name, WRITER_PATH_LEN) >= WRITER_PATH_LEN) {
        syslogx(LOG_ERR_152_P,
                "ZRFWriter::open(): trying to access file, without name available (vfIdx %d)",
                vfIdx);
        setFileEntrySkip(vfIdx);
        return false;
    }
    if (!openFileAtomic(vfIdx, name)) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::open(): failed to open file (%s/%s)", drive_,
                      name);
        setFileEntrySkip(vfIdx);
        return false;
    }
    inHeader_ = true;
    // Set anew for each file, and again when a refused opening part is repeated.
    firstTsPending = true;
    const bool header = vf->writeHeader(*this);
    inHeader_ = false;
    if (!header) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::open(): failed to write header (%s)", name);
        // When the drive refused the opening part, holdForRetry() has freed the entry. A skip mark
        // now would make the repeated action drop its data.
        if (!retry_) {
            setFileEntrySkip(vfIdx);
        }
        return false;
    }
    // From here on the opening part belongs to the whole actions, and a refusal cuts back to its
    // end at most.
    e.committed = e.total;
    e.headerDone = true;
    return true;
}

// True with *fdOut at -1 means that a path was built but no file could be opened; false means that
// the path did not fit. The loop ends because the fragment number only rises, up to FF.
bool ZRFWriter::freeFileName(const char* name, char* path, uint32_t size, int* fdOut) {
    char chosen[WRITER_PATH_LEN];
    snprintf(chosen, sizeof chosen, "%s", name);
    *fdOut = -1;
    for (;;) {
        const int len = snprintf(path, size, "%s/%s", drive_, chosen);
        // The terminating zero needs room too: of the 40 bytes, a path of 39 characters fits and
        // one of 40 does not.
        if (len < 0 || static_cast<uint32_t>(len) >= size) {
            syslogx(LOG_ERR_152_P,
                    "ZRFWriter::openFileAtomic() - failed to generate output name (%s)", chosen);
            return false;
        }
        // The unit path resolves inside the drive or not at all.
        const std::string host = driveResolve(path);
        if (host.empty()) {
            return true;
        }
        // Never truncated: a file of that name that holds data stays as it is.
        *fdOut = ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL, 0777);
        // Only an existing name leads to the next fragment. Any other error would be the same
        // under another name, so the loop ends with the descriptor still at -1.
        if (*fdOut >= 0 || errno != EEXIST) {
            break;
        }
        struct stat st {};
        // lstat() does not follow a link, so only a regular, empty file in this very place is used
        // again.
        if (lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            *fdOut = ::open(host.c_str(), O_RDWR | O_TRUNC);  // empty: an earlier try's
            if (*fdOut >= 0) {
                break;
            }
        }
        if (!nextFragmentName(chosen)) {
            syslogx(LOG_ERR_152_P,
                    "ZRFWriter::openFileAtomic: '%s' and every later fragment hold data already",
                    path);
            errno = EEXIST;
            return true;
        }
    }
    if (strcmp(chosen, name) != 0) {
        syslogx(LOG_WARN_152_P,
                "ZRFWriter::openFileAtomic: '%s/%s' holds data already, writing '%s' instead",
                drive_, name, path);
    }
    return true;
}

bool ZRFWriter::openFileAtomic(int vfIdx, const char* name) {
    char path[WRITER_PATH_LEN];
    int fd = -1;
    if (!freeFileName(name, path, sizeof path, &fd)) {
        return false;
    }
    const std::string host = driveResolve(path);
    if (fd < 0) {
        syslogx(LOG_ERR_152_P, "ZRFWriter::openFileAtomic: fd open err %d '%s'", errno, path);
        return false;
    }
    // The descriptor must name the file that was asked for, inside its drive.
    char named[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink() writes no terminating zero, hence the byte kept free for it.
    const ssize_t nl = readlink(link.c_str(), named, sizeof named - 1);
    if (nl > 0) {
        named[nl] = '\0';
    }
    char real[PATH_MAX];
    if (nl <= 0 || realpath(host.c_str(), real) == nullptr || strcmp(real, named) != 0 ||
        !drivePathInside(named, driveFolder(drive_))) {
        ::close(fd);
        syslogx(LOG_ERR_152_P, "ZRFWriter::openFileAtomic: FIOGETNAME failed on fd %d '%s'", fd,
                path);
        return false;
    }
    syslogx(LOG_DEBUG_152_P, "ZRFWriter::openFileAtomic: fd %d opened and checked '%s', opening pF",
            fd, path);
    // fdopen() with "wb" does not truncate. From here on the stream owns the descriptor, so
    // fclose() closes both.
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        syslogx(LOG_ERR_152_P,
                "ZRFWriter::openFileAtomic: fdopen failed - releasing fd %d - errno %d", fd, err);
        return false;
    }
    // Unbuffered: what the drive refuses is known to the byte, so that a refused action is cut
    // back and written again rather than lost in a buffer.
    setvbuf(f, nullptr, _IONBF, 0);
    WriterFileEntry_t& e = entry(vfIdx);
    if (e.vfIdx != -1) {
        fclose(f);
        return false;
    }
    e = WriterFileEntry_t{};
    e.vfIdx = vfIdx;
    e.state = 1;
    e.fd = fd;
    e.file = f;
    snprintf(e.path, sizeof e.path, "%s", path);
    // Lets disconnectedStateHandler() leave the table alone when no file was opened since the last
    // closeAllFiles().
    hasOpenFiles_ = true;
    return true;
}

bool ZRFWriter::setAttrib(int vfIdx, uint8_t attrib) {
    // Without the medium there is nothing to mark, and that counts as success.
    if (!media_) {
        return true;
    }
    WriterFileEntry_t& e = entry(vfIdx);
    if (e.vfIdx != vfIdx || e.fd < 0) {
        syslogx(LOG_ERR_152_P,
                "ZRFWriter::setAttrib() - failed due to invalid FD, vfIdx %d, attrib %d", vfIdx,
                attrib);
        return false;
    }
    struct stat st {};
    if (fstat(e.fd, &st) != 0) {
        syslogx(LOG_ERR_152_P, "ZRFWriter::setAttrib() - failed to get file attributes, vfIdx %d",
                vfIdx);
        return false;
    }
    // Attribute 1 is the read-only bit of the drive's file system.
    const mode_t mode = (attrib & 1) != 0 ? (st.st_mode & 0555) : st.st_mode;
    // The mask takes the write bits away, so 0777 becomes 0555. The open descriptor can still be
    // written to afterwards, as permissions are checked at open.
    if (fchmod(e.fd, mode & 07777) != 0) {
        syslogx(LOG_ERR_152_P,
                "ZRFWriter::setAttrib() - failed to set file attributes, vfIdx %d, attrib %X, "
                "st_attrib %X",
                vfIdx, attrib, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

bool ZRFWriter::close(int vfIdx) {
    WriterFileEntry_t& e = entry(vfIdx);
    if (e.vfIdx == vfIdx && e.file != nullptr) {
        // The data reaches the medium before the file counts as closed: the read-only mark
        // comes after the flush, so a cut in between leaves an open file, never a closed one
        // that lacks its last buffered bytes.
        bool ok = fflush(e.file) == 0;
        // The sync stands before "&& ok" so that it runs even when fflush() failed; the same holds
        // for fclose() below, without which the descriptor would stay open.
        ok = (!media_ || fsync(e.fd) == 0) && ok;
        setAttrib(vfIdx, 1);
        ok = fclose(e.file) == 0 && ok;
        e.file = nullptr;
        freeEntry(e);
        if (!ok) {
            syslogx(LOG_ERR_152_P, "ZRFWriter::close() - failed to close file with index (%d)",
                    vfIdx);
            return false;
        }
        // A failure of flushDir() does not fail the close: the flag stays set, and the next
        // checkForFlush() tries again.
        dirSyncNeeded_ = true;
        flushDir();
        return true;
    }
    syslogx(LOG_DEBUG_152_P, "ZRFWriter::close() - purely virtual file (%d)", vfIdx);
    // Frees the place of a skipped file, so that a later file with the same index can be opened.
    if (e.vfIdx == vfIdx) {
        freeEntry(e);
    }
    return true;
}

bool ZRFWriter::flush(int vfIdx) {
    WriterFileEntry_t& e = entry(vfIdx);
    // Nothing to flush counts as success, including a skipped file or an absent medium.
    if (!media_ || e.vfIdx != vfIdx || e.state != 1 || e.unflushedBytes == 0) {
        return true;
    }
    if (e.fd < 0 || e.file == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::flush(): file invalid: fd=%d, pFile=0x%08X", e.fd,
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(e.file)));
        return false;
    }
    // A failed flush keeps the file and its unflushed count: the next check tries again.
    if (fflush(e.file) != 0) {
        const int err = errno;
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::flush(): fflush failed");
        driveFaultBegin(measIdx(), type(), drive_, err);
        return false;
    }
    if (fsync(e.fd) != 0) {
        const int err = errno;
        SYSLOGX_FLOOD(LOG_ERR_152_P, "ZRFWriter::flush(): FIOFLUSH failed");
        driveFaultBegin(measIdx(), type(), drive_, err);
        return false;
    }
    // The file's own sync does not cover its directory entry, so the directory is marked for
    // flushDir().
    dirSyncNeeded_ = true;
    e.unflushedBytes = 0;
    e.unflushedSince = storeTimestamp();
    driveFaultEnd(measIdx(), type(), drive_);
    return true;
}

bool ZRFWriter::flushDir() {
    // Without the medium the flag stays set, and the sync is made up for when the medium is back.
    if (!dirSyncNeeded_ || !media_) {
        return true;
    }
    const std::string host = driveFolder(drive_);
    const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        syslogx(LOG_ERR_152_P, "ZRFWriter::flushDir() open '%s' failed.", drive_);
        return false;
    }
    const int ret = fsync(fd);
    ::close(fd);
    if (ret != 0) {
        syslogx(LOG_ERR_152_P, "ZRFWriter::flushDir() ioctl '%s' failed - ret %X", drive_,
                static_cast<unsigned>(ret));
        return false;
    }
    dirSyncNeeded_ = false;
    return true;
}

bool ZRFWriter::flushAll() {
    if (!media_) {
        return false;
    }
    for (auto& e : files_) {
        // The result of flushAll() tells only whether the medium was there. A file whose flush
        // failed keeps its count and comes up again in checkForFlush().
        if (e.vfIdx != -1 && e.unflushedBytes > 0) {
            flush(e.vfIdx);
        }
    }
    flushDir();
    return true;
}

void ZRFWriter::checkForFlush(uint32_t limit) {
    const uint32_t now = storeTimestamp();
    uint32_t next = now;
    for (auto& e : files_) {
        if (e.vfIdx == -1 || e.state != 1 || e.unflushedBytes == 0) {
            continue;
        }
        // With now at 17000 the limit is 12000: data waiting since 12000 are flushed, data waiting
        // since 15000 are not yet.
        if (static_cast<int32_t>(e.unflushedSince - limit) <= 0) {
            flush(e.vfIdx);
        } else if (static_cast<int32_t>(e.unflushedSince - next) < 0) {
            next = e.unflushedSince;
        }
    }
    flushDir();
    // The next check falls due when the oldest remaining data reach the flush age: 15000 gives
    // 20000. With none left it is one flush age from now, which is also the wait after a failed
    // flush.
    nextFlushCheck_ = next + FLUSH_AGE;
}

void ZRFWriter::closeAllFiles() {
    hasOpenFiles_ = false;
    for (auto& e : files_) {
        // Skipped entries are cleared too. If such a file gets data again, it is opened anew,
        // under the next fragment's name when its old copy holds data.
        if (e.vfIdx != -1) {
            close(e.vfIdx);
            freeEntry(e);
        }
    }
}

}  // namespace measure::store
