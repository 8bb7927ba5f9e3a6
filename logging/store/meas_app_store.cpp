/*
 * Sorts the records of measurement blocks into files by outing, lap and fragment, and hands the
 * packed frames to the storage pipeline named by the slot. A record enters through
 * meas_app_store_block, which closes the block's old file if the lap state has moved on, finds or
 * creates the matching file and fills the frame. When the last block leaves a file, its status
 * block is requested and the virtual file is closed. Open files stand in one queue in opening
 * order, guarded by a recursive lock that MeasAppStore_init must create first. A periodic check
 * writes aged frames and closes files whose deadline has passed; the rest tidies drives and stores
 * lap and status-block records.
 */
#include "logging/store/meas_app_store.h"
#include "logging/store/meas_app_store_test_seams.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "bus/bus_wire.h"
#include "frame/checksum.h"
#include "frame/file_util.h"
#include "frame/nvramst.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "logging/cfg_system.h"
#include "logging/store/meas_file_internal.h"
#include "logging/store/meas_frame.h"
#include "logging/store/store_lock_internal.h"
#include "logging/store/store_pretrigger_internal.h"
#include "platform/kernel/drive_fs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel_drain.h"
#include "platform/rtos/rtos.h"

// Running byte totals before and after packing, added to in meas_app_store_frame for indexes 0 and
// 2. They are plain 32-bit sums and wrap at 4 GiB.
uint32_t meas_data_size_m01_uncompressed = 0;
uint32_t meas_data_size_m01_compressed = 0;
uint32_t meas_data_size_m03_uncompressed = 0;
uint32_t meas_data_size_m03_compressed = 0;

namespace {

using measure::store::Lock;
using measure::store::ScopeLock;

// Hooks into other modules. Each use here tests the pointer for null first, so a peer that is not
// set merely skips its step or yields a neutral value.
MeasAppStorePeers g_peers{};
// Guards the file queue, the closeable marks and the block lists of the files. It has to be
// recursive: meas_app_store_block holds it while opening and closing take it again.
Lock* gFileQueueSem = nullptr;
MeasAppStore_FileInfo_s* gQueueHead = nullptr;
MeasAppStore_FileInfo_s* gQueueTail = nullptr;
uint32_t loggerId = 0;

// The queue lock, taken recursively on the close paths. A failed take is logged and the
// operation goes on unguarded, as the callers have no error path of their own.
class QueueLock {
  public:
    // failText serves as a format string and must hold exactly one %s, which receives the error
    // text.
    explicit QueueLock(const char* failText, uint32_t prio = LOG_ERR_P)
        : lock_(gFileQueueSem, failText) {
        if (!lock_) {
            syslogx(prio, failText, strerror(EINVAL));
        }
    }

  private:
    ScopeLock lock_;
};

// Atomic access to a field that is otherwise a plain integer. The acquire here pairs with the
// release in storeU32, so a reader that sees a new value also sees what was written before it.
uint32_t loadU32(const uint32_t& v) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(v)).load(std::memory_order_acquire);
}
void storeU32(uint32_t& v, uint32_t x) {
    std::atomic_ref<uint32_t>(v).store(x, std::memory_order_release);
}
// The value -1 stands for a file without a virtual file: not opened yet, or, for one still in the
// queue, closed already.
int32_t vfIdxOf(const MeasAppStore_FileInfo_s* f) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(f->vfIdx)).load(std::memory_order_acquire);
}

const char* sbTypeText(uint32_t type) {
    switch (type) {
        case SB_LAPTRIG:
            return "SB_LAPTRIG";
        case SB_PERIOD:
            return "SB_PERIOD";
        default:
            return "SB_UNKNOWN";
    }
}

// A file without a slot yields the none handle, which the pipeline functions accept and ignore.
MeasPreTrigHandle pipelineOf(const MeasAppStore_FileInfo_s* f) {
    return f->slot != nullptr ? f->slot->pipeline : MEAS_PRETRIG_NONE;
}

// The caller holds the queue lock. Appending at the tail keeps the queue in opening order, on
// which the search for the oldest and the previous file relies.
void queueAppend(MeasAppStore_FileInfo_s* f) {
    f->qPrev = gQueueTail;
    f->qNext = nullptr;
    if (gQueueTail != nullptr) {
        gQueueTail->qNext = f;
    } else {
        gQueueHead = f;
    }
    gQueueTail = f;
    f->inQueue = 1;
}

// Head and tail stand in for a missing neighbour. The file must really be in the queue: one with
// both links null would set head and tail to null and lose every other entry, hence the inQueue
// test in meas_app_file_queue_delete.
void queueUnlink(MeasAppStore_FileInfo_s* f) {
    (f->qPrev != nullptr ? f->qPrev->qNext : gQueueHead) = f->qNext;
    (f->qNext != nullptr ? f->qNext->qPrev : gQueueTail) = f->qPrev;
    f->qPrev = f->qNext = nullptr;
    f->inQueue = 0;
}

// A block has a single pair of links, so it can be on the list of one file at a time and must be
// unlinked before it joins the next.
void blockAppend(MeasAppStore_FileInfo_s* f, MeasAppStore_Block* b) {
    b->fPrev = f->blocksTail;
    b->fNext = nullptr;
    if (f->blocksTail != nullptr) {
        f->blocksTail->fNext = b;
    } else {
        f->blocksHead = b;
    }
    f->blocksTail = b;
}

// The links of the block are cleared as well, so a loop that closes blocks has to read fNext
// before the call.
void blockUnlink(MeasAppStore_FileInfo_s* f, MeasAppStore_Block* b) {
    (b->fPrev != nullptr ? b->fPrev->fNext : f->blocksHead) = b->fNext;
    (b->fNext != nullptr ? b->fNext->fPrev : f->blocksTail) = b->fPrev;
    b->fPrev = b->fNext = nullptr;
}

// A file is identified by these four counters; the time stamp of the state is left out, since a
// file may have been opened with a different one.
bool sameCounters(const MeasAppStore_FileInfo_s* f, const LapOutFraState* s) {
    return f->outing == s->outing && f->lap == s->lap && f->absLap == s->absLap &&
           f->fragment == s->fragment;
}

bool sameState(const LapOutFraState& a, const LapOutFraState& b) {
    return a.outing == b.outing && a.lap == b.lap && a.absLap == b.absLap &&
           a.fragment == b.fragment;
}

// The counters of the last file opened per measurement index: a block whose first records
// come after that file was closed (a slow raster at a stop) would open it once more.
LapOutFraState g_lastOpened[CFG_MEAS_NUM] = {};
// Tells a real entry from the zeroed start value, which would otherwise match a state whose
// counters are all 0.
bool g_lastOpenedValid[CFG_MEAS_NUM] = {};

// A file of that name with data on the index's target or copy drive.
bool nameHoldsData(uint8_t index, const char* name) {
    // Both drives are checked, because the copy carries the same name. A drive without a hardware
    // index is skipped, and an empty file does not count as data.
    for (const char* drive : {cfg_meas[index].target_drive, cfg_meas[index].copy_drive}) {
        if (cfg_meas_getHwIdxFromDrvName(drive) < 0) {
            continue;
        }
        char path[CFG_MEAS_PATH_LEN + MEASAPPSTORE_NAME_LEN + 2];
        snprintf(path, sizeof path, "%s/%s", drive, name);
        if (fexist(path) == 1 && fsize(path) > 0) {
            return true;
        }
    }
    return false;
}

// The counters of a new file of the index, from the state: a name that was written already,
// in this run or by an earlier one, is never written again, and a file written under a name
// other than its counters' would disagree with its header, its status block, its copy and every
// later fragment. The fragment counter goes on to a free name instead, keeping the time stamp
// of the change.
void takeFreeCounters(uint8_t index, LapOutFraState* s) {
    // The name takes the fragment as 8 bits, so 256 tries are enough to go once round its values.
    // If none is free, the last state stands and the caller goes on with it.
    for (int tries = 0; tries < 256; tries++) {
        char name[MEASAPPSTORE_NAME_LEN];
        // The casts make names repeat modulo 256: fragment 256 gives the same name as fragment 0.
        // The full counters differ then, so it is the look at the drives that finds the clash.
        if (LapOutFra_genFilename(name, sizeof name, index, static_cast<uint8_t>(s->outing),
                                  static_cast<uint8_t>(s->lap),
                                  static_cast<uint8_t>(s->fragment)) < 0) {
            // The caller builds the name again from the same state and handles the failure there.
            return;
        }
        // The drive alone cannot answer this: a file opened a moment ago may still have no bytes
        // on it.
        const bool again = g_lastOpenedValid[index] && sameState(g_lastOpened[index], *s);
        if (!again && !nameHoldsData(index, name)) {
            return;
        }
        // The state is read back whole after the trigger, so the caller must take the counters
        // from s and not from the state it started with.
        LapOutFra_setFragmentTrig(s->timestamp);
        LapOutFra_getState(s);
        syslogx(LOG_WARN_P, "meas_app_open_file(): %s %s, going on with fragment %u", name,
                again ? "was written in this run already" : "holds data already",
                static_cast<unsigned>(s->fragment));
    }
}

void copyText(char* out, const char* text) {
    strncpy_tail(out, text != nullptr ? text : "", MEASAPPSTORE_SB_TEXT_LEN);
}

// Fills the status-block file record; false for a measurement index without status blocks.
bool fillSbRecord(const MeasAppStore_FileInfo_s* file, MeasAppStore_SbFileRecord* r,
                  const char* invalidText) {
    // Indexes 0 and 2 are the ones with status blocks. The message counts from one, so index 1 is
    // reported as m02.
    if (file->index != 0 && file->index != 2) {
        syslogx(LOG_WARN_P, invalidText, file->index + 1);
        return false;
    }
    // Fields that are not filled below, such as the slot's texts or the log name after a failure,
    // stay empty rather than holding stack contents.
    memset(r, 0, sizeof *r);
    r->vfIdx = vfIdxOf(file);
    r->stream = nullptr;
    r->pipeline = pipelineOf(file);
    memcpy(r->created, file->creation, sizeof r->created);
    get_bcd_time(r->now);
    copyText(r->fileName, file->name);
    if (file->slot != nullptr) {
        copyText(r->projectFile, file->slot->projectFile);
        copyText(r->userInfo, file->slot->userInfo);
    }
    // A log name that cannot be read does not spoil the record: it is reported with flood
    // protection and the record goes out with an empty name.
    char logName[MEASAPPSTORE_SB_TEXT_LEN] = {};
    if (kernelDrainLogName(logName, sizeof logName) != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "meas_app_store_statusblock_close: Getting syslog name failed");
    } else {
        char drive[MEASAPPSTORE_SB_TEXT_LEN];
        char name[MEASAPPSTORE_SB_TEXT_LEN];
        measPathSplitn(logName, drive, name, sizeof name);
        copyText(r->syslogName, name);
    }
    return true;
}

// The info is not freed here, since the virtual file has owned it from the moment it was opened.
void closeInPipeline(MeasAppStore_FileInfo_s* file) {
    meas_app_PreTrigCloseFile(pipelineOf(file), vfIdxOf(file));
}

// Builds the opening part of a file and opens it in the slot's pipeline; the file's vfIdx
// tells whether that worked.
void openInPipeline(MeasAppStore_FileInfo_s* f) {
    meas_app_PreTrigOpenFile(pipelineOf(f), f);
}

}  // namespace

void MeasAppStore_setPeers(const MeasAppStorePeers& peers) {
    g_peers = peers;
}

const MeasAppStorePeers& MeasAppStore_peers() {
    return g_peers;
}

// Must run before records are stored. The queue and the last opened counters start afresh on each
// call, whereas the lock is made once and kept. Returns 1 if the lock cannot be made.
int MeasAppStore_init() {
    gQueueHead = gQueueTail = nullptr;
    std::fill(std::begin(g_lastOpenedValid), std::end(g_lastOpenedValid), false);
    if (gFileQueueSem == nullptr) {
        try {
            gFileQueueSem = new Lock(true);
        } catch (const char*) {
            syslogx(LOG_ERR_P, "MeasAppStore_init(): failed to create semaphore, errno %s",
                    strerror(ENOMEM));
            return 1;
        }
    }
    // Lets the store run the flush check through a pointer, without a direct dependency on this
    // module.
    measure::store::storeCheckForFlushIdx = MeasAppStore_checkForFlushIdx;
    uint8_t rom[8] = {};
    ow_readRomID(rom);
    // The logger id is a checksum over the eight ROM id bytes, so the same id bytes give the same
    // number on each start. It is 0 until this has run.
    loggerId = crc32_bsd(rom, sizeof rom);
    return 0;
}

uint32_t meas_app_getLoggerId() {
    return loggerId;
}

// Counterpart of the calloc in meas_app_open_file, so free and not delete. The info must have left
// the queue before, because the queue holds bare pointers.
void MeasAppStore_freeFileInfo(MeasAppStore_FileInfo_s* file) {
    free(file);
}

// Gives a block its empty frame. The block's slot is not touched. On failure the frame pointer is
// left null, which meas_app_store_frame recognises.
int MeasAppStore_initData(MeasAppStore_Block* block, uint32_t maxRecords, uint32_t maxBytes,
                          uint32_t recSize, uint32_t factor, uint16_t q4, uint16_t q2,
                          uint16_t q1) {
    block->file = nullptr;
    block->fPrev = block->fNext = nullptr;
    block->fileStartTs = MEASAPPSTORE_END_NONE;
    block->frame = MeasFrame_alloc(maxRecords, maxBytes, recSize, factor);
    if (block->frame == nullptr) {
        syslogx(LOG_ERR_152_P, "MeasAppStore_initData():Error: MeasFrame_alloc()");
        return 1;
    }
    // A factor of 1 needs no index translation. If the table cannot be built, the frame is given
    // back at once so that no half prepared frame stays on the block.
    if (factor > 1 && MeasFrame_HSL_calc_IndexTranslation(block->frame, q4, q2, q1) != 0) {
        MeasFrame_free(block->frame);
        block->frame = nullptr;
        syslogx(LOG_ERR_152_P, "MeasAppStore_initData():Error: MeasFrame_alloc()");
        return 1;
    }
    return 0;
}

// The result of MeasFrame_free decides the return value. If it fails, the frame pointer is kept;
// it is cleared only after a successful release.
int MeasAppStore_deinitData(MeasAppStore_Block* block) {
    if (block->frame == nullptr) {
        syslogx(LOG_ERR_152_P, "MeasAppStore_deinitData():Error: no valid Frame_ptr");
    }
    if (MeasFrame_free(block->frame) != 0) {
        syslogx(LOG_ERR_152_P, "MeasAppStore_deinitData():Error: MeasFrame_free()");
        return 1;
    }
    block->frame = nullptr;
    return 0;
}

// Writes out what the block's frame holds: recode, fetch as a buffer, pass to the pipeline. The
// block must still be attached to its file, which is why closing calls this before it unlinks the
// block. The callers here hold the queue lock.
void meas_app_store_frame(MeasAppStore_Block* block) {
    if (block == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_store_frame(): Error: pMblk NULL");
        return;
    }
    MeasAppStore_FileInfo_s* file = block->file;
    if (file == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_store_frame(): Error: aFileInfoPtr NULL");
        return;
    }
    if (block->frame == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_store_frame(): Error: pMblk->blkinfo NULL");
        return;
    }
    uint32_t first = 0;
    uint32_t last = 0;
    // Also delivers the first and last time stamp for the pipeline. A failure is logged and the
    // frame is still passed on, with whatever the two values hold by then, 0 at the start.
    if (MeasFrame_recode_for_V5_V6(block->frame, block->recSize & 0xFFFF, &first, &last) != 0) {
        syslogx(LOG_ERR_152_P, "meas_app_store_frame(): Error: MeasFrame_recode_V5_V6()");
    }
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    uint32_t raw = 0;
    uint32_t packed = 0;
    if (MeasFrame_get(block->frame, block->blkId, &buf, &len, &raw, &packed) != 0) {
        syslogx(LOG_ERR_152_P, "meas_app_store_frame():Error: MeasFrame_get()");
        return;
    }
    // Counted as soon as the frame has been fetched, even if no virtual file is there to take it.
    if (file->index == 0) {
        meas_data_size_m01_uncompressed += raw;
        meas_data_size_m01_compressed += packed;
    } else if (file->index == 2) {
        meas_data_size_m03_uncompressed += raw;
        meas_data_size_m03_compressed += packed;
    }
    const int vf = vfIdxOf(file);
    // The copying variant is needed: the other one takes over a new[] buffer, while this buffer is
    // released with free below.
    if (buf != nullptr && vf >= 0 && pipelineOf(file) != MEAS_PRETRIG_NONE) {
        meas_app_PreTrigPutMeasFrameCopy(pipelineOf(file), vf, buf, static_cast<int>(len), first,
                                         last);
        // Counts bytes handed to the pipeline, which need not have reached the drive yet.
        file->size += len;
    }
    free(buf);
}

// Decides whether the block has to leave its file, and closes it if so. Equal start and change
// times mean the file belongs to the current lap state, so there is nothing to do.
void meas_app_store_block_close_check_only(MeasAppStore_Block* block) {
    MeasAppStore_FileInfo_s* file = block->file;
    if (file == nullptr) {
        return;
    }
    const uint32_t lapTs = LapOutFra_getTimeStamp();
    if (lapTs == block->fileStartTs) {
        return;
    }
    // Example: file start 1000, change at 5000, endTs 5000. A sample at 4990 stays in the old
    // file, one at 5010 closes it. Had the file been ended at 4980 already, 4990 would close it
    // too.
    const uint32_t t = block->lastTs;
    // A sample from before the change still belongs to the file it was taken for.
    if (t <= lapTs && loadU32(file->endTs) >= t) {
        return;
    }
    meas_app_close_file(block, SB_LAPTRIG);
}

void meas_app_store_block(MeasAppStore_Block* block, const uint8_t* record) {
    // The flush check finishes aged frames on other tasks: the queue lock keeps it off a frame
    // while a record goes in.
    QueueLock ql("meas_app_store_block(): error taking semaphore, errno %s");
    // Must come before the put: closing writes the frame out to the old file, so that the new
    // record starts the frame of the next one.
    meas_app_store_block_close_check_only(block);
    // No file means the block was just closed or never had one. Without a valid lap state, or if
    // opening fails, the record is dropped and the next record tries again.
    if (block->file == nullptr) {
        LapOutFraState s{};
        LapOutFra_getState(&s);
        if (s.valid == 0) {
            return;
        }
        if (meas_app_open_file(block, block->lastTs, &s) != 0) {
            return;
        }
    }
    // A refused record is logged and not retried. A full frame is written at once instead of
    // waiting for the age check.
    const int r = MeasFrame_put(block->frame, record, block->recSize);
    if (r == MEASFRAME_PUT_REFUSED) {
        syslogx(LOG_ERR_152_P, "meas_app_store_block(): Error: MeasFrame_put()");
    } else if (r == MEASFRAME_PUT_FULL) {
        meas_app_store_frame(block);
    }
}

// Attaches the block to the file its record at time t belongs to. An open file is searched first
// and a new one created only if none fits. Returns 0 when attached, 1 when the record must be
// dropped.
int meas_app_open_file(MeasAppStore_Block* block, uint32_t t, const LapOutFraState* state) {
    MeasAppStore_Slot* slot = block->slot;
    const uint8_t index = slot != nullptr ? slot->index : 0;
    uint32_t e = state->timestamp;
    // Both values mean that there is no usable change time, so the event logger is flushed up to
    // the slot's first time stamp instead.
    if ((e == 0 || e == 0xFFFFFFFFu) && slot != nullptr) {
        e = slot->firstTs;
    }
    MeasAppStore_FileInfo_s* oldest = nullptr;
    MeasAppStore_FileInfo_s* previous = nullptr;
    MeasAppStore_FileInfo_s* chosen = nullptr;
    {
        QueueLock ql("meas_app_open_file(): error taking semaphore, errno %s");
        for (MeasAppStore_FileInfo_s* f = gQueueHead; f != nullptr; f = f->qNext) {
            if (f->index != index) {
                continue;
            }
            // The first file of the index that is not finished yet may close next. Files behind it
            // wait, which keeps the closing in opening order.
            if (oldest == nullptr && !(f->closeable != 0 && vfIdxOf(f) == -1)) {
                f->closeable = 1;
                oldest = f;
            }
            // Ends up as the last file in the queue that started no later than the record.
            if (f->startTs <= t) {
                previous = f;
            }
            if (sameCounters(f, state)) {
                // A late record goes back to the previous lap. With A from 1000 and B from 5000,
                // and a state matching B, t = 4990 picks A, while t = 5010 makes B its own
                // predecessor and picks B.
                chosen = previous != nullptr && f->startTs > t ? previous : f;
                break;
            }
        }
        // The change is known but its file does not exist yet. A record at or before the change,
        // such as 4990 with a change at 5000, goes into the previous file and does not open the
        // new one. If there is no previous file, a new one is created.
        if (chosen == nullptr && state->timestamp >= t) {
            chosen = previous;
        }
    }
    if (chosen != nullptr) {
        // The file is still queued but its virtual file is gone. The record is dropped rather than
        // opened under the same counters a second time.
        if (vfIdxOf(chosen) == -1) {
            syslogx(LOG_DEBUG_152_P,
                    "meas_app_open_file(): Cancel writing block #%d to file %s, mode.kill 0x%X, "
                    "file was closed already!!",
                    block->blkNum, chosen->name, slot != nullptr ? slot->stopping : 0);
            return 1;
        }
    } else {
        // Zeroed memory from the C heap, because MeasAppStore_freeFileInfo releases it with free.
        auto* f = static_cast<MeasAppStore_FileInfo_s*>(calloc(1, sizeof(MeasAppStore_FileInfo_s)));
        if (f == nullptr) {
            return 1;
        }
        get_bcd_time(f->creation);
        LapOutFraState s = *state;
        if (index < CFG_MEAS_NUM) {
            takeFreeCounters(index, &s);
        }
        // Built from s, whose fragment may have moved on while a free name was sought. The name
        // and the counters stored below must agree.
        if (LapOutFra_genFilename(f->name, MEASAPPSTORE_NAME_LEN, index,
                                  static_cast<uint8_t>(s.outing), static_cast<uint8_t>(s.lap),
                                  static_cast<uint8_t>(s.fragment)) < 0) {
            syslogx(LOG_ERR_152_P, "meas_app_open_file(): Error LapOutFra_genFilename()");
            // A file without a name would be skipped by every writer: the record is dropped.
            free(f);
            return 1;
        }
        f->slot = slot;
        f->index = index;
        f->outing = s.outing;
        f->lap = s.lap;
        f->absLap = s.absLap;
        f->fragment = s.fragment;
        f->closeType = MEASAPPSTORE_OPEN;
        // Taken from the caller's state, not from s. The all-ones value becomes 0, so that the
        // file counts as started before any record.
        f->startTs = state->timestamp == 0xFFFFFFFFu ? 0 : state->timestamp;
        f->endTs = MEASAPPSTORE_END_NONE;
        f->deadline = MEASAPPSTORE_END_NONE;
        // Has to be set before the open, because a value still negative afterwards is the sign of
        // failure.
        f->vfIdx = -1;
        // Closeable at once if no older unfinished file of the index exists; otherwise it waits
        // for its turn.
        f->closeable = oldest == nullptr ? 1 : 0;
        openInPipeline(f);
        // Up to here the info belongs to this function and is freed on failure. After a successful
        // open the virtual file owns it.
        if (vfIdxOf(f) < 0) {
            syslogx(LOG_WARN_P, "meas_app_open_file(): failed to open virtual file %s", f->name);
            free(f);
            return 1;
        }
        // Remembered only after a successful open, so a failed attempt does not use up the name.
        if (index < CFG_MEAS_NUM) {
            g_lastOpened[index] = s;
            g_lastOpenedValid[index] = true;
        }
        {
            QueueLock ql("meas_app_open_file(): error taking semaphore to add entry, errno %s");
            queueAppend(f);
            if (previous != nullptr) {
                // Nobody has ended the previous file yet, so it ends where the new one starts. The
                // deadline gives its remaining blocks time to leave; after that
                // MeasAppStore_checkForFlushIdx closes them.
                if (loadU32(previous->endTs) == MEASAPPSTORE_END_NONE) {
                    storeU32(previous->endTs, f->startTs);
                    previous->deadline = time_getTimestamp() + MEASAPPSTORE_CLOSE_DELAY;
                    syslogx(LOG_WARN_P, "meas_app_open_file(): close_timestamp set late %s",
                            previous->name);
                }
                if (loadU32(previous->endTs) != f->startTs) {
                    syslogx(LOG_WARN_P,
                            "meas_app_open_file(): close_timestamp > init_timestamp [%u > %u] "
                            "[%s, %s]",
                            loadU32(previous->endTs), f->startTs, previous->name, f->name);
                }
            }
        }
        if (slot != nullptr && slot->eventLogger != 0 && g_peers.eventLoggerFlushUntil) {
            g_peers.eventLoggerFlushUntil(slot->eventLogger, e);
        }
        chosen = f;
    }
    block->file = chosen;
    // A block placed in the previous file keeps that file's start time. With start 1000 and a
    // change at 5000, the next check sees the difference and moves the block on once its samples
    // pass the end.
    blockAppend(chosen, block);
    block->fileStartTs = chosen->startTs;
    if (block->fileStartTs != state->timestamp) {
        syslogx(LOG_DEBUG_152_P,
                "meas_app_open_file(): file %s, lof and file init timestamp differ %u / %u",
                chosen->name, state->timestamp, block->fileStartTs);
    }
    return 0;
}

// Takes one block out of its file. The first block to leave fixes how and when the file ends; the
// last one triggers the status block. Blocks without data, without a file or with a virtual file
// already closed are left alone.
void meas_app_close_file(MeasAppStore_Block* block, uint32_t type) {
    if (block->isData == 0) {
        return;
    }
    MeasAppStore_FileInfo_s* file = block->file;
    if (file == nullptr || vfIdxOf(file) == -1) {
        syslogx(LOG_DEBUG_152_P,
                "meas_app_close_file(): InfoPtr 0x%X, FileInfo_ptr 0x%X, #%d, '%s'",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(file)), block->blkNum,
                sbTypeText(type));
        return;
    }
    QueueLock ql("meas_app_close_file(): error taking semaphore, errno %s");
    if (file->closeType == MEASAPPSTORE_OPEN) {
        MeasAppStore_Slot* slot = file->slot;
        // The request is used up by the first file that closes, so one forced fragment ends one
        // file of the slot.
        if (slot != nullptr && slot->forcedFragmentReq == 1) {
            slot->forcedFragmentReq = 0;
            file->closeType = MEASAPPSTORE_END_FRAGMENT;
        } else {
            file->closeType = MEASAPPSTORE_END_LAP;
        }
        // The end may have been set already when the next file was opened, and is then kept.
        if (loadU32(file->endTs) == MEASAPPSTORE_END_NONE) {
            storeU32(file->endTs, LapOutFra_getTimeStamp());
            file->deadline = time_getTimestamp() + MEASAPPSTORE_CLOSE_DELAY;
        }
    }
    // The order matters: writing the frame needs the block's file, and the test for an empty list
    // needs the block unlinked. Clearing the pointer makes the next record look for a file again.
    meas_app_store_frame(block);
    blockUnlink(file, block);
    block->file = nullptr;
    if (file->blocksHead == nullptr) {
        meas_app_req_sb_and_unlink_file(file, type);
    }
}

// Starts the end of a file that has no blocks left. It passes at most once per file, since
// closeType is moved on before the status block is requested.
void meas_app_req_sb_and_unlink_file(MeasAppStore_FileInfo_s* file, uint32_t type) {
    if (file == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_req_sb_and_unlink_file(): Error NULL file handle");
        return;
    }
    if (file->closeType == MEASAPPSTORE_SB_REQUESTED) {
        syslogx(LOG_ERR_152_P,
                "meas_app_req_sb_and_unlink_file(): Error - requesting close file SB second time");
        return;
    }
    // The file stays in the queue with an empty block list. Once it is the oldest and its deadline
    // has passed, MeasAppStore_checkForFlushIdx takes it up again.
    if (file->closeable == 0) {
        syslogx(LOG_ERR_152_P,
                "meas_app_req_sb_and_unlink_file(): Error - cannot close yet, not oldest (%s)",
                file->name);
        return;
    }
    const uint32_t end = loadU32(file->endTs);
    // The end time goes into the file only for a real lap end, not for a forced fragment or a
    // periodic close. It must be put before the virtual file is closed.
    if (type == SB_LAPTRIG && file->closeType == MEASAPPSTORE_END_LAP &&
        pipelineOf(file) != MEAS_PRETRIG_NONE) {
        uint8_t payload[4];
        bus_put32(payload, end);
        meas_app_PreTrigPutMetaDataVfCopy(pipelineOf(file), vfIdxOf(file), payload, sizeof payload,
                                          MEASFILE_META_END_TS);
    }
    if (file->slot != nullptr && file->slot->eventLogger != 0 && g_peers.eventLoggerFlushUntil) {
        g_peers.eventLoggerFlushUntil(file->slot->eventLogger, end);
    }
    if (file->closeType == MEASAPPSTORE_END_FRAGMENT) {
        type = SB_PERIOD;
    }
    syslogx(LOG_INFO_152_P, "meas_app_close_file(): collecting statusblock for %s, type %s",
            file->name, sbTypeText(type));
    file->closeType = MEASAPPSTORE_SB_REQUESTED;
    meas_app_store_statusblock_close(file, type);
}

// Requests the status block and closes the virtual file here if none will follow: for an index
// without status blocks, when the peer answers 3, or when there is no peer. With another answer
// the file is left open here.
void meas_app_store_statusblock_close(MeasAppStore_FileInfo_s* file, uint32_t type) {
    MeasAppStore_SbFileRecord rec;
    if (!fillSbRecord(file, &rec, "meas_app_store_statusblock_close(m0%d): invalid measurement")) {
        closeInPipeline(file);
        return;
    }
    const int r = g_peers.sb_create != nullptr ? g_peers.sb_create(&rec, type, file->index) : 3;
    if (r == 3) {
        syslogx(LOG_DEBUG_152_P, "meas_app_store_statusblock_close() close file: '%s', 0x%X",
                file->name, static_cast<unsigned>(reinterpret_cast<uintptr_t>(file)));
        closeInPipeline(file);
    }
}

// Writes a status block without closing the file. Returns 0 for an index without status blocks or
// when the peer is not set.
int meas_app_store_statusblock(MeasAppStore_FileInfo_s* file, uint32_t type) {
    MeasAppStore_SbFileRecord rec;
    if (!fillSbRecord(file, &rec, "meas_app_store_statusblock(m0%d): invalid measurement")) {
        return 0;
    }
    return g_peers.sb_create_write != nullptr ? g_peers.sb_create_write(&rec, type, file->index)
                                              : 0;
}

// Takes the file out of the queue but does not free it. A file not in the queue is reported and
// left unchanged.
void meas_app_file_queue_delete(MeasAppStore_FileInfo_s* file) {
    QueueLock ql("meas_app_file_queue_delete(): error taking semaphore, errno %s", LOG_ERR_152_P);
    if (file->inQueue != 0) {
        queueUnlink(file);
        syslogx(LOG_DEBUG_152_P, "meas_app_file_queue_delete(): deleted file (%s) from gFileQueue",
                file->name);
    } else {
        syslogx(LOG_ERR_152_P,
                "meas_app_file_queue_delete(): error deleting file from gFileQueue (%s)",
                file->name);
    }
}

// Passes the right to close on to the next file of the index. Finished files are skipped, and the
// walk stops at the first unfinished one whether or not it was marked already.
void meas_app_set_next_closeable_file(uint32_t index) {
    QueueLock ql("meas_app_set_next_closeable_file(): error taking semaphore, errno %s");
    for (MeasAppStore_FileInfo_s* f = gQueueHead; f != nullptr; f = f->qNext) {
        if (f->index != index) {
            continue;
        }
        if (f->closeable != 0 && vfIdxOf(f) == -1) {
            continue;
        }
        if (f->closeable == 0) {
            f->closeable = 1;
            syslogx(LOG_DEBUG_P, "meas_app_set_next_closeable_file(): set to %s", f->name);
        }
        break;
    }
}

// The return value is always 0; whether a file was found shows in the pointer, null if not. The
// lock is released on return, so the pointer is good only while the file lives.
int meas_app_get_lof_file(MeasAppStore_Block* block, MeasAppStore_FileInfo_s** file,
                          const LapOutFraState* state) {
    QueueLock ql("meas_app_get_lof_file(): error taking semaphore, errno %s");
    const uint8_t index = block->slot != nullptr ? block->slot->index : 0;
    *file = nullptr;
    for (MeasAppStore_FileInfo_s* f = gQueueHead; f != nullptr; f = f->qNext) {
        if (f->index == index && sameCounters(f, state)) {
            *file = f;
            break;
        }
    }
    return 0;
}

void MeasAppStore_checkForFlush() {
    // Bits 0 to 2, one for each of the three indexes.
    MeasAppStore_checkForFlushIdx(7);
}

void MeasAppStore_checkForFlushIdx(uint32_t mask) {
    const uint32_t now = time_getTimestamp();
    // Collects the indexes to flush, so that the directory flush runs after this function has
    // released the queue lock.
    bool syncIdx[3] = {};
    {
        QueueLock ql("MeasAppStore_checkForFlush(): error taking semaphore, errno %s",
                     LOG_ERR_152_P);
        bool marked[3] = {};
        MeasAppStore_FileInfo_s* next = nullptr;
        for (MeasAppStore_FileInfo_s* f = gQueueHead; f != nullptr; f = next) {
            // Read ahead because closing may take the file out of the queue.
            next = f->qNext;
            const uint32_t idx = f->index;
            if (idx > 2 || ((1u << idx) & mask) == 0) {
                continue;
            }
            for (MeasAppStore_Block* b = f->blocksHead; b != nullptr; b = b->fNext) {
                // Limits how long records wait in a frame that fills slowly.
                if (MeasFrame_getAgeTS(b->frame) >= MEASAPPSTORE_FRAME_AGE_MAX) {
                    meas_app_store_frame(b);
                    syncIdx[idx] = true;
                }
            }
            // The first file of each index in the queue is made closeable if it is not yet.
            if (!marked[idx]) {
                if (f->closeable == 0) {
                    f->closeable = 1;
                    syslogx(LOG_DEBUG_P,
                            "MeasAppStore_checkForFlushIdx(%d): closeable file not set %s", idx,
                            f->name);
                }
                marked[idx] = true;
            }
            const uint32_t flags = g_peers.meas_app_get_flags ? g_peers.meas_app_get_flags() : 0;
            // The signed difference survives a wrap of the timer: now 5 and deadline 0xFFFFFFF0
            // give 21, so it has passed. The all-ones deadline means none and needs its own test,
            // because the difference alone would often count it as passed.
            if (static_cast<int32_t>(now - f->deadline) >= 0 && f->deadline != 0xFFFFFFFFu &&
                f->closeable != 0 && (flags & 0x7F) == 0) {
                if (f->blocksHead != nullptr) {
                    unsigned n = 0;
                    for (MeasAppStore_Block* b = f->blocksHead; b != nullptr; b = b->fNext) {
                        n++;
                    }
                    syslogx(LOG_DEBUG_P,
                            "MeasAppStore_checkForFlush(): request timeout close on file %s, %u "
                            "blocks",
                            f->name, n);
                    // Each close takes its block off this list: the successor is read first.
                    MeasAppStore_Block* bn = nullptr;
                    for (MeasAppStore_Block* b = f->blocksHead; b != nullptr; b = bn) {
                        bn = b->fNext;
                        meas_app_close_file(b, SB_LAPTRIG);
                    }
                } else {
                    // All blocks have left, but the file was not closeable at that time. SB_PERIOD
                    // keeps the end time record out of it.
                    syslogx(LOG_WARN_P,
                            "MeasAppStore_checkForFlushIdx(%d): close unused dangling file %s", idx,
                            f->name);
                    meas_app_req_sb_and_unlink_file(f, SB_PERIOD);
                }
                // Lets the following file of the index become closeable, and close if due, within
                // the same pass.
                marked[idx] = false;
            }
        }
    }
    for (int i = 0; i < 3; i++) {
        if (syncIdx[i]) {
            meas_app_fsflush(i);
        }
    }
}

// Closes the file of each listed block without waiting for deadlines. Using SB_PERIOD means no end
// time is written. The lists are walked from the highest number down, and both indexes with status
// blocks are flushed afterwards.
void MeasAppStore_closeAllFilesFast() {
    if (g_peers.forEachListBlock != nullptr) {
        for (int list = MEASAPPSTORE_LIST_COUNT - 1; list >= 0; list--) {
            g_peers.forEachListBlock(
                list, [](MeasAppStore_Block* b, void*) { meas_app_close_file(b, SB_PERIOD); },
                nullptr);
        }
    }
    meas_app_fsflush(0);
    meas_app_fsflush(2);
}

void meas_app_fsflush(int index) {
    if (index < 0 || index > 2) {
        return;
    }
    MeasAppStore_Slot* slot = g_peers.slotOf != nullptr ? g_peers.slotOf(index) : nullptr;
    if (slot != nullptr) {
        meas_app_PreTrigFlushDir(slot->pipeline);
    }
}

// One drive may serve several indexes, as target or as copy, so each match is flushed.
void meas_app_fsflush_drive(const char* drive) {
    if (drive == nullptr) {
        return;
    }
    for (int i = 0; i < 3; i++) {
        if (strncmp(cfg_meas[i].target_drive, drive, 40) == 0 ||
            strncmp(cfg_meas[i].copy_drive, drive, 40) == 0) {
            meas_app_fsflush(i);
        }
    }
}

namespace {

uint32_t elapsedMs(const timespec& t0) {
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000 - 800
    // = 200 ms.
    return static_cast<uint32_t>((t1.tv_sec - t0.tv_sec) * 1000 +
                                 (t1.tv_nsec - t0.tv_nsec) / 1000000);
}

}  // namespace

// Returns -1 if the drive cannot be opened, 0 if its attributes cannot be read or written, and 1
// when the check is done, whether or not the flag was set.
int MeasAppStore_driveCheckDirectoryFlags(const char* drive) {
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const int fd = zrfOpenDrive(drive);
    if (fd < 0) {
        syslogx(LOG_WARN_P, "MeasAppStore_driveCheckDirectoryFlags(): open device '%s' failed",
                drive != nullptr ? drive : "");
        return -1;
    }
    uint32_t attr = 0;
    if (zrfIoctl(fd, IO_IOCTL_ZRF_GET_DIR_ATTR, reinterpret_cast<uint8_t*>(&attr), sizeof attr) !=
        0) {
        syslogx(LOG_INFO_152_P,
                "MeasAppStore_driveCheckDirectoryFlags() Error! '%s': IO_IOCTL_ZRF_GET_DIR_ATTR",
                drive);
        zrfClose(fd);
        return 0;
    }
    if ((attr & MEASAPPSTORE_DIR_DFLAG) != 0) {
        syslogx(LOG_INFO_152_P, "MeasAppStore_driveCheckDirectoryFlags() D-Flag on '%s' set",
                drive);
        MeasAppStore_cleanup_old_measfiles(drive, fd);
        if (g_peers.fde_system_sd_data_changed != nullptr) {
            g_peers.fde_system_sd_data_changed(drive);
        }
        // Cleared only after the clean-up, so an interruption before this point leaves the flag
        // set and the next check repeats the work.
        attr &= ~MEASAPPSTORE_DIR_DFLAG;
        if (zrfIoctl(fd, IO_IOCTL_ZRF_SET_DIR_ATTR, reinterpret_cast<uint8_t*>(&attr),
                     sizeof attr) != 0) {
            syslogx(LOG_INFO_152_P,
                    "MeasAppStore_driveCheckDirectoryFlags() Error! '%s' IO_IOCTL_ZRF_SET_DIR_ATTR",
                    drive);
            zrfClose(fd);
            return 0;
        }
        zrfClose(fd);
        meas_app_fsflush_drive(drive);
    } else {
        zrfClose(fd);
        syslogx(LOG_INFO_152_P, "D-Flag on '%s' not set: 0x%X", drive, attr);
    }
    syslogx(LOG_DEBUG_P, "MeasAppStore_driveCheckDirectoryFlags() check on '%s' took %dms", drive,
            static_cast<int>(elapsedMs(t0)));
    return 1;
}

// Marks measurement files left open by an earlier run as closed. Returns how many were marked, or
// -1 if the drive cannot be opened.
int MeasAppStore_closeLeftFiles(const char* drive) {
    const int fd = zrfOpenDrive(drive);
    if (fd < 0) {
        return -1;
    }
    ZrfFindData found{};
    int count = 0;
    const std::string folder = driveFolder(drive);
    // The names come from the drive's own scan, so every path stays inside the drive.
    for (int next = zrfIoctl(fd, IO_IOCTL_FIND_FIRST_FILE, reinterpret_cast<uint8_t*>(&found),
                             sizeof found);
         next == 0; next = zrfIoctl(fd, IO_IOCTL_FIND_NEXT_FILE, reinterpret_cast<uint8_t*>(&found),
                                    sizeof found)) {
        const std::string host = folder + "/" + found.name;
        uint8_t attrib = 0;
        uint8_t head[16] = {};
        struct stat st {};
        // The type is tested before the open, so directories and special files are never opened.
        FILE* f = stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? fopen(host.c_str(), "rb")
                                                                      : nullptr;
        const bool read = f != nullptr;
        const uint32_t n = read ? static_cast<uint32_t>(fread(head, 1, sizeof head, f)) : 0;
        if (read) {
            fclose(f);
        }
        // Bit 0 of the attribute is the mark of a closed file. Files that carry it, cannot be read
        // or do not start like a measurement file stay untouched.
        if (!read || zrfGetFileAttrib(host.c_str(), &attrib) != 0 || (attrib & 1) != 0 ||
            !meas_file_isMeasFile(head, n)) {
            continue;
        }
        if (zrfSetFileAttrib(host.c_str(), static_cast<uint8_t>(attrib | 1)) != 0) {
            syslogx(LOG_ERR_152_P, "MeasAppStore_closeLeftFiles(): cannot close %s/%s (%s)", drive,
                    found.name, strerror(errno));
            continue;
        }
        syslogx(LOG_WARN_152_P,
                "MeasAppStore_closeLeftFiles(): closed %s/%s, left open by an earlier run (%u "
                "bytes, no status block)",
                drive, found.name, static_cast<unsigned>(st.st_size));
        count++;
    }
    zrfClose(fd);
    return count;
}

int MeasAppStore_cleanup_old_measfiles(const char* drive, int fd) {
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // With -1 the function opens the drive and closes it again; a descriptor passed in stays open
    // for the caller.
    const bool own = fd == -1;
    if (own) {
        fd = zrfOpenDrive(drive);
        if (fd < 0) {
            syslogx(LOG_ERR_P, "MeasAppStore_cleanup_old_measfiles(): open device '%s' failed",
                    drive != nullptr ? drive : "");
            return -1;
        }
    }
    ZrfFindData found{};
    int count = 0;
    const int first =
        zrfIoctl(fd, IO_IOCTL_FIND_FIRST_FILE, reinterpret_cast<uint8_t*>(&found), sizeof found);
    // Negative is a failure and positive an empty drive; both count as nothing deleted.
    if (first != 0) {
        if (first < 0) {
            syslogx(LOG_DEBUG_152_P,
                    "MeasAppStore_cleanup_old_measfiles() IO_IOCTL_FIND_FIRST_FILE %s failed",
                    drive);
        } else {
            syslogx(LOG_DEBUG_152_P,
                    "MeasAppStore_cleanup_old_measfiles() IO_IOCTL_FIND_FIRST_FILE %s no files "
                    "found",
                    drive);
        }
        if (own) {
            zrfClose(fd);
        }
        return 0;
    }
    // The names come from the drive's own scan, so every path stays inside the drive.
    const std::string folder = driveFolder(drive);
    for (;;) {
        char unitPath[MEASAPPSTORE_SB_TEXT_LEN + sizeof found.name];
        snprintf(unitPath, sizeof unitPath, "%s/%s", drive, found.name);
        const std::string host = folder + "/" + found.name;
        struct stat st {};
        if (stat(host.c_str(), &st) != 0) {
            syslogx(LOG_ERR_152_P, "MeasAppStore_cleanup_old_measfiles() Open %s failed", unitPath);
            break;
        }
        uint8_t attrib = 0;
        if (zrfGetFileAttrib(host.c_str(), &attrib) != 0) {
            syslogx(LOG_ERR_152_P, "MeasAppStore_cleanup_old_measfiles() FIOFSTATGET @ %s failed",
                    unitPath);
            break;
        }
        // The entry is copied and the search moved on before the delete: the next call overwrites
        // found, and the search should not stand on a file that is gone. The result is looked at
        // only after the current file has been handled, so the last one is not missed.
        const ZrfFindData current = found;
        const int adv =
            zrfIoctl(fd, IO_IOCTL_FIND_NEXT_FILE, reinterpret_cast<uint8_t*>(&found), sizeof found);
        if ((attrib & MEASAPPSTORE_ATTR_KEEP) == 0 && zrfFileHeldOpen(host.c_str())) {
            // A file being written (the writer of the stick opens its file as soon as the stick
            // is usable, before the insertion is seen here) is never deleted under its writer.
            syslogx(LOG_INFO_152_P,
                    "MeasAppStore_cleanup_old_measfiles() %s is open for writing, kept", unitPath);
        } else if ((attrib & MEASAPPSTORE_ATTR_KEEP) == 0) {
            syslogx(LOG_DEBUG_152_P, "MeasAppStore_cleanup_old_measfiles() Deleting %s", unitPath);
            char name[sizeof current.name];
            memcpy(name, current.name, sizeof name);
            if (zrfIoctl(fd, ZRF_IOCTL_UNLINK, reinterpret_cast<uint8_t*>(name), sizeof name) !=
                0) {
                syslogx(LOG_ERR_152_P, "MeasAppStore_cleanup_old_measfiles() FIOUNLINK @ %s failed",
                        unitPath);
                break;
            }
            count++;
        }
        if (adv < 0) {
            syslogx(LOG_ERR_152_P,
                    "MeasAppStore_cleanup_old_measfiles() IO_IOCTL_FIND_NEXT_FILE @ %s failed",
                    unitPath);
            break;
        }
        if (adv == 1) {
            break;
        }
    }
    if (own) {
        zrfClose(fd);
    }
    if (count > 0) {
        meas_app_fsflush_drive(drive);
    }
    syslogx(LOG_INFO_152_P, "MeasAppStore_cleanup_old_measfiles() ... %d files deleted, took %dms",
            count, static_cast<int>(elapsedMs(t0)));
    return count;
}

uint32_t MeasAppStore_getFCloseType(const MeasAppStore_Block* block) {
    return block->file != nullptr ? block->file->closeType : 0;
}

// Bytes handed to the pipeline so far, or 0 for a block without a file.
uint32_t MeasAppStore_getFilesize(const MeasAppStore_Block* block) {
    return block->file != nullptr ? block->file->size : 0;
}

// The callback runs under the queue lock and should be short. It must not remove the file it is
// given, since the link to the next one is read afterwards.
void MeasAppStore_forEachFile(void (*fn)(const MeasAppStore_FileInfo_s*, void*), void* ctx) {
    QueueLock ql("MeasAppStore_forEachFile(): error taking semaphore, errno %s");
    for (const MeasAppStore_FileInfo_s* f = gQueueHead; f != nullptr; f = f->qNext) {
        fn(f, ctx);
    }
}

namespace {

// Carries the arguments of one walk over a block list into srFrame and the count of records back.
// A lapTs of 0 asks for periodic data instead of lap data.
struct SrContext {
    uint32_t vfIdx;
    uint32_t index;
    uint32_t lapTs;
    bool sb;
    MeasPreTrigHandle pipeline;
    uint32_t written;
};

void srFrame(MeasAppStore_Block* b, void* ctx) {
    auto* c = static_cast<SrContext*>(ctx);
    if (b->slot == nullptr || b->slot->index != c->index || b->srBuffer == nullptr) {
        return;
    }
    uint8_t* buf = b->srBuffer;
    const unsigned m = c->index + 1;
    // Byte 1 tells whether a record is waiting. Bytes 2 and 3 take the packed length, and the
    // record starts at byte 4 with its time stamp.
    if (buf[1] == 0) {
        b->sbFlags &= static_cast<uint8_t>(~3u);
        return;
    }
    const bool lapData = (b->sbFlags & 1) != 0;
    // Read before packing, which overwrites these bytes.
    const uint32_t recTs = bus_get32(buf + 4);
    // Example with lapTs 5000: lap data stamped 5000 is written, lap data stamped 4000 is
    // discarded, and data without the lap bit is reported as missing. With lapTs 0, data without
    // the lap bit is written whatever its stamp.
    if (c->lapTs != 0 && !lapData) {
        if (c->sb) {
            syslogx(LOG_DEBUG_152_P, "Missing SB Data: m0%d PID: 0x%X, BLK #%d, Ch #%d, ts:%d", m,
                    b->pid, b->blkNum, b->numItems, static_cast<int>(time_getTimestamp()));
        } else {
            syslogx(LOG_DEBUG_152_P, "Missing LR Data: m0%d PID: 0x%X, BLK #%d, Ch #%d", m, b->pid,
                    b->blkNum, b->numItems);
        }
    } else if (c->lapTs == 0 && lapData) {
        syslogx(LOG_DEBUG_152_P,
                c->sb ? "Missing periodic SB Data: m0%d PID: 0x%X, BLK #%d, Ch #%d"
                      : "Missing periodic LR Data: m0%d PID: 0x%X, BLK #%d, Ch #%d",
                m, b->pid, b->blkNum, b->numItems);
    } else if (c->lapTs == 0 || c->lapTs == recTs) {
        // The packer's output runs ahead of its input: it packs from a copy of the record.
        const uint32_t n = std::min<uint32_t>(b->recSize, MEASFRAME_PACK_MAX);
        std::vector<uint8_t> rec(buf + 4, buf + 4 + n);
        const uint16_t len = MeasFrame_packBits(rec.data(), buf + 4, static_cast<uint16_t>(n));
        // High byte first: a length of 300 is stored as 1 and 44. The block passed on is these
        // four head bytes plus the packed data.
        buf[2] = static_cast<uint8_t>(len >> 8);
        buf[3] = static_cast<uint8_t>(len);
        if (c->sb) {
            if (c->pipeline != MEAS_PRETRIG_NONE) {
                meas_app_PreTrigPutMetaDataVfCopy(c->pipeline, static_cast<int>(c->vfIdx), buf,
                                                  4u + len, MEASFILE_META_SBFRAME);
            }
        } else {
            if (c->pipeline != MEAS_PRETRIG_NONE) {
                meas_app_PreTrigPutMeasFrameCopy(c->pipeline, static_cast<int>(c->vfIdx), buf,
                                                 4 + len, c->lapTs, c->lapTs);
            }
            syslogx(LOG_DEBUG_152_P, "Wrote LR Data: m0%d PID: 0x%X, BLK #%d, Ch #%d, TS %d", m,
                    b->pid, b->blkNum, b->numItems, static_cast<int>(c->lapTs));
        }
        c->written++;
    } else if (c->sb) {
        syslogx(LOG_DEBUG_152_P,
                "Discard invalid SB Data: m0%d PID: 0x%X, BLK #%d, Ch #%d, LT-TS: %d, Data-TS: %u",
                m, b->pid, b->blkNum, b->numItems, static_cast<int>(c->lapTs), recTs);
    } else {
        syslogx(LOG_DEBUG_152_P,
                "Discard invalid LR data: m0%d PID: 0x%X, BLK #%d, Ch #%d, LT-TS: %d, Data-TS: %d",
                m, b->pid, b->blkNum, b->numItems, static_cast<int>(c->lapTs),
                static_cast<int>(recTs));
    }
    // Done for every outcome, so a record is used at most once and a stale one cannot turn up at
    // the next lap.
    buf[1] = 0;
    b->sbFlags &= static_cast<uint8_t>(~3u);
}

uint32_t srFrames(uint32_t vfIdx, uint32_t index, uint32_t lapTs, bool sb) {
    // A file already closed arrives here as -1 in an unsigned value; nothing is walked then, and
    // waiting records stay in their buffers.
    if (static_cast<int32_t>(vfIdx) == -1 || g_peers.forEachListBlock == nullptr || index > 2) {
        return 0;
    }
    MeasAppStore_Slot* slot =
        g_peers.slotOf != nullptr ? g_peers.slotOf(static_cast<int>(index)) : nullptr;
    SrContext c{vfIdx, index, lapTs, sb, slot != nullptr ? slot->pipeline : MEAS_PRETRIG_NONE, 0};
    g_peers.forEachListBlock(sb ? MEASAPPSTORE_LIST_SBLAP : MEASAPPSTORE_LIST_LAP, srFrame, &c);
    return c.written;
}

}  // namespace

uint32_t meas_app_store_frame_lr_dyn(uint32_t vfIdx, uint32_t index, uint32_t lapTs) {
    return srFrames(vfIdx, index, lapTs, false);
}

uint32_t meas_app_store_frame_sb_dyn(uint32_t vfIdx, uint32_t index, uint32_t lapTs) {
    return srFrames(vfIdx, index, lapTs, true);
}
