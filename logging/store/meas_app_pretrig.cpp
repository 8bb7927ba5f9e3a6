/*
 * Keeps up to three measurement pipelines, each a Backend, a Pretrigger and one or two writers,
 * behind numeric handles that callers can keep without holding pointers. Init builds a pipeline
 * and enters it in a table shared by all functions; the handle functions then look the pipeline up
 * and forward the call to it, and Delete takes it out again. A handle that matches no live
 * pipeline makes a call do nothing or return a neutral value. One mutex guards the table, and
 * forwarded calls run after it has been released.
 */
#include "logging/store/meas_app_pretrig.h"

#include <cstring>
#include <mutex>
#include <new>

#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "logging/cfg_system.h"
#include "logging/meas_fifo.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_zrfwriter_internal.h"

using namespace measure::store;

namespace {

constexpr int SLOTS = 3;

// One entry per measurement index. A handle is generation << 8 | (index + 1); the generation
// moves on at every delete, so a handle kept past its pipeline's end matches nothing.
struct Entry {
    Pretrigger* pt = nullptr;
    // Starts at 1, so the first handle of index 0 is 0x101 and that of index 2 is 0x103.
    uint32_t generation = 1;
};
Entry g_entries[SLOTS];
// Guards the pointer and generation of each entry, which must be seen to change together.
std::mutex g_lock;

// Callers hold g_lock, because the generation may move on in another thread.
MeasPreTrigHandle handleOf(int idx) {
    return g_entries[idx].generation << 8 | static_cast<uint32_t>(idx + 1);
}

// The pipeline of a live handle, or nullptr.
Pretrigger* lookup(MeasPreTrigHandle h) {
    // The low byte is the index plus one, so a handle of 0 gives -1 and is refused before the
    // table is touched.
    const int idx = static_cast<int>(h & 0xFF) - 1;
    if (idx < 0 || idx >= SLOTS) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    // Comparing the whole handle checks the generation too: after one delete of index 2, 0x103 no
    // longer equals 0x203. In a slot never filled the comparison can succeed, and the null pt is
    // the answer.
    return h == handleOf(idx) ? g_entries[idx].pt : nullptr;
}

// Gives the pipeline a heap copy, so the caller keeps its own data. An empty input still gets a
// one-byte buffer, so nullptr means only that the allocation failed, which is logged with
// failText.
uint8_t* copyOf(const void* data, uint32_t length, const char* failText) {
    auto* buf = new (std::nothrow) uint8_t[length > 0 ? length : 1];
    if (buf == nullptr) {
        syslogx(LOG_ERR_152_P, "%s", failText);
        return nullptr;
    }
    if (length > 0) {
        memcpy(buf, data, length);
    }
    return buf;
}

// Starts a writer; nullptr (writer destroyed) when its task does not start.
ZRFWriter* startWriter(ZRFWriter* w, int idx, const char* kind) {
    if (w->start()) {
        return w;
    }
    syslogx(LOG_CRIT_152_P, "meas_app_PreTrigInit%d failed (r_%sWriter%d could not be started)",
            idx, kind, idx + 1);
    delete w;
    return nullptr;
}

// True when no registered pipeline has data outstanding for the writers in mask; empty slots do
// not count, so an empty table is flushed. The lock is held for the whole scan, which keeps Delete
// from taking out a pipeline while it is being asked.
bool dataFlushed(uint8_t mask) {
    std::lock_guard<std::mutex> lk(g_lock);
    for (const Entry& e : g_entries) {
        if (e.pt != nullptr && !e.pt->getBackend()->isWriterDataFlushed(mask)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Builds the whole pipeline before taking g_lock, so a failed start leaves an older pipeline of
// this index registered and its handle valid. One working writer is enough to succeed.
MeasPreTrigHandle meas_app_PreTrigInit(int idx, float seconds) {
    if (idx < 0 || idx >= SLOTS) {
        return MEAS_PRETRIG_NONE;
    }
    Backend* be = nullptr;
    Pretrigger* pt = nullptr;
    ZRFWriter* zrf = nullptr;
    ZRFWriter* usb = nullptr;
    try {
        try {
            be = new Backend(idx);
        } catch (const char*) {
            syslogx(LOG_CRIT_152_P, "meas_app_PreTrigInit%d failed (Backend could not be created)",
                    idx);
            // Nothing else has been created at this point, so there is nothing to free.
            return MEAS_PRETRIG_NONE;
        }
        pt = new Pretrigger(idx, seconds, be);
        pt->fragmenter().setLimits(cal_FILEFRAGMENTATION_SIZE(), cal_FILEFRAGMENTATION_TIME());
        meas_cnt_ref_t c{};
        // According to logging/meas_fifo.h, index 1 gets two null pointers here, so its writers
        // are built without counters.
        meas_cnt_reference(&c, static_cast<uint32_t>(idx), 0);
        zrf = startWriter(new ZRFWriter(*be, cfg_meas[idx].target_drive, {c.records, c.bytes}), idx,
                          "ZRF");
        // The second writer is created only if the name of the copy drive resolves to a hardware
        // index; -1 means there is none.
        if (cfg_meas_getHwIdxFromDrvName(cfg_meas[idx].copy_drive) != -1) {
            meas_cnt_reference(&c, static_cast<uint32_t>(idx), 4);
            usb = startWriter(new USBWriter(*be, cfg_meas[idx].copy_drive, {c.records, c.bytes}),
                              idx, "USB");
        }
    } catch (const char* text) {
        // A throw while the USB writer is being built leaves zrf set, and the pipeline goes on
        // with that writer alone. A throw from the ZRF writer skips the USB writer as well and
        // ends in the shutdown below.
        syslogx(LOG_CRIT_152_P, "meas_app_PreTrigInit%d failure (%s)", idx, text);
    }
    if (zrf == nullptr && usb == nullptr) {
        syslogx(LOG_DEBUG_152_P, "meas_app_PreTrigInit%d - no writer available - shutdown", idx);
        // Once pt exists it holds the backend, and only pt is deleted; be is deleted directly only
        // when the Pretrigger could not be constructed.
        if (pt != nullptr) {
            delete pt;
        } else {
            delete be;
        }
        return MEAS_PRETRIG_NONE;
    }
    syslogx(LOG_DEBUG_152_P, "meas_app_PreTrigInit%d - any writer available - ZRF %u - USB %u", idx,
            zrf != nullptr ? 1u : 0u, usb != nullptr ? 1u : 0u);
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_entries[idx].pt != nullptr) {
        // One pipeline per index: an older one left behind ends here.
        Pretrigger* old = g_entries[idx].pt;
        g_entries[idx].pt = nullptr;
        // Must happen before handleOf below, so that the new pipeline gets a handle different from
        // the one its predecessor's owner may still hold.
        g_entries[idx].generation++;
        delete old;
    }
    g_entries[idx].pt = pt;
    return handleOf(idx);
}

// Takes the entry out under the lock but destroys the pipeline after releasing it, so calls on
// other handles need not wait for the destructor. A second call with the same handle returns
// early, because the generation has moved on.
void meas_app_PreTrigDelete(MeasPreTrigHandle h) {
    Pretrigger* pt = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        const int idx = static_cast<int>(h & 0xFF) - 1;
        if (idx < 0 || idx >= SLOTS || h != handleOf(idx)) {
            return;
        }
        pt = g_entries[idx].pt;
        g_entries[idx].pt = nullptr;
        // The handle has 24 bits for the generation. After 0xFFFFFF the sum wraps to 0, which is
        // replaced by 1, so index 0 would then get 0x101 again.
        g_entries[idx].generation = (g_entries[idx].generation + 1) & 0xFFFFFF;
        if (g_entries[idx].generation == 0) {
            g_entries[idx].generation = 1;
        }
    }
    delete pt;
}

void meas_app_PreTrigArm(MeasPreTrigHandle h) {
    if (Pretrigger* pt = lookup(h)) {
        pt->trigArm();
    }
}

void meas_app_PreTrigTrigger(MeasPreTrigHandle h) {
    if (Pretrigger* pt = lookup(h)) {
        pt->trigTrigger();
    }
}

// Reads into locals that start at zero, so a dead handle reports zeros instead of leaving the
// caller's variables untouched. Outputs that are not wanted may be null.
void meas_app_PreTrigGetMeasVarsPT(MeasPreTrigHandle h, uint8_t* state, uint32_t* bytes,
                                   uint32_t* peakBytes, uint32_t* count, uint32_t* peakCount) {
    int s = 0;
    uint32_t b = 0, pb = 0, c = 0, pc = 0;
    if (Pretrigger* pt = lookup(h)) {
        pt->getMeasValues(&s, &b, &pb, &c, &pc);
    }
    if (state)
        *state = static_cast<uint8_t>(s);
    if (bytes)
        *bytes = b;
    if (peakBytes)
        *peakBytes = pb;
    if (count)
        *count = c;
    if (peakCount)
        *peakCount = pc;
}

void meas_app_PreTrigGetMeasVarsBE(MeasPreTrigHandle h, uint32_t* bytes, uint32_t* peakBytes,
                                   uint32_t* count, uint32_t* peakCount) {
    uint32_t b = 0, pb = 0, c = 0, pc = 0;
    if (Pretrigger* pt = lookup(h); pt != nullptr && pt->getBackend() != nullptr) {
        pt->getBackend()->getMeasValues(&b, &pb, &c, &pc);
    }
    if (bytes)
        *bytes = b;
    if (peakBytes)
        *peakBytes = pb;
    if (count)
        *count = c;
    if (peakCount)
        *peakCount = pc;
}

int meas_app_PreTrigOpenFile(MeasPreTrigHandle h, MeasAppStore_FileInfo_s* info) {
    Pretrigger* pt = lookup(h);
    if (pt == nullptr || info == nullptr) {
        return -1;
    }
    return pt->openFile(info);
}

// Takes over buf, which must come from new[]: it is freed here when the frame is refused, and
// otherwise passes to the pipeline. The caller must not use it after the call in either case.
void meas_app_PreTrigPutMeasFrame(MeasPreTrigHandle h, int vfIdx, uint8_t* buf, int length,
                                  uint32_t firstTs, uint32_t lastTs) {
    Pretrigger* pt = lookup(h);
    if (pt == nullptr || length < 0) {
        delete[] buf;
        return;
    }
    pt->putFrame(vfIdx, buf, static_cast<uint32_t>(length), firstTs, lastTs);
}

void meas_app_PreTrigPutMeasFrameCopy(MeasPreTrigHandle h, int vfIdx, const void* data, int length,
                                      uint32_t firstTs, uint32_t lastTs) {
    Pretrigger* pt = lookup(h);
    // A negative length has to be refused before the cast, which would turn -1 into 0xFFFFFFFF
    // bytes. Checking ahead of the copy also saves an allocation for a dead handle.
    if (pt == nullptr || length < 0) {
        return;
    }
    if (uint8_t* buf = copyOf(data, static_cast<uint32_t>(length),
                              "meas_app_PreTrigPutMeasFrameCopy failed to allocate memory.")) {
        pt->putFrame(vfIdx, buf, static_cast<uint32_t>(length), firstTs, lastTs);
    }
}

void meas_app_PreTrigPutMetaDataCopy(MeasPreTrigHandle h, const void* data, uint32_t length,
                                     uint32_t ts, uint8_t type) {
    if (Pretrigger* pt = lookup(h)) {
        if (uint8_t* buf = copyOf(data, length,
                                  "meas_app_PreTrigPutMetaDataCopy failed to allocate memory.")) {
            pt->putMetaData(buf, length, ts, type);
        }
    }
}

void meas_app_PreTrigPutMetaDataVfCopy(MeasPreTrigHandle h, int vfIdx, const void* data,
                                       uint32_t length, uint8_t type) {
    if (Pretrigger* pt = lookup(h)) {
        if (uint8_t* buf = copyOf(
                data, length, "meas_app_PreTrigPutStatusBlockCopy failed to allocate memory.")) {
            pt->putMetaDataVf(vfIdx, buf, length, type);
        }
    }
}

void meas_app_PreTrigCloseFile(MeasPreTrigHandle h, int vfIdx) {
    if (Pretrigger* pt = lookup(h)) {
        pt->closeFile(vfIdx);
    }
}

void meas_app_PreTrigCopyFile(MeasPreTrigHandle h, const CopyFile_t* copy) {
    Pretrigger* pt = lookup(h);
    if (pt != nullptr && copy != nullptr) {
        pt->copyFile(*copy);
    }
}

void meas_app_PreTrigFlushFile(MeasPreTrigHandle h, int vfIdx) {
    if (Pretrigger* pt = lookup(h)) {
        pt->flushFile(vfIdx);
    }
}

void meas_app_PreTrigFlushDir(MeasPreTrigHandle h) {
    if (Pretrigger* pt = lookup(h)) {
        pt->flushDir();
    }
}

bool meas_app_PreTrigIsInternalDataFlushed() {
    return dataFlushed(WRITER_TYPE_ZRF);
}

bool meas_app_PreTrigIsOfflineDataFlushed() {
    return dataFlushed(WRITER_TYPE_ZRF | WRITER_TYPE_USB);
}

// Stops the pipelines but leaves them registered, so their handles stay valid until Delete. With
// keepTelemetry nonzero, index 1 keeps running and only 0 and 2 are stopped.
void meas_app_PreTrigMeasStop(uint32_t keepTelemetry) {
    for (int i = 0; i < SLOTS; i++) {
        if (i == 1 && keepTelemetry != 0) {
            continue;
        }
        Pretrigger* pt;
        {
            // Locked for each slot just to read the pointer, so that other calls are not held up
            // while measStop runs.
            std::lock_guard<std::mutex> lk(g_lock);
            pt = g_entries[i].pt;
        }
        if (pt != nullptr) {
            syslogx(LOG_INFO_152_P, "meas_app_PreTrigMeasStop(%d)", i);
            pt->measStop();
        }
    }
}

bool meas_app_PreTrigMeasRunning(MeasPreTrigHandle h) {
    Pretrigger* pt = lookup(h);
    return pt != nullptr && pt->measRunning();
}

// A dead handle gives 0.
int meas_app_PreTrigCheckFragment(MeasPreTrigHandle h) {
    Pretrigger* pt = lookup(h);
    return pt != nullptr ? pt->checkFragment() : 0;
}

void meas_app_PreTrigTriggerFragment(MeasPreTrigHandle h) {
    if (Pretrigger* pt = lookup(h)) {
        pt->triggerFragment();
    }
}

// The hst functions keep no state: create returns 0 and sending returns 1 on every call, and the
// others do nothing.
int meas_app_hst_create() {
    return 0;
}
void meas_app_hst_stop() {}
void meas_app_hst_FNX_atStart() {}
void meas_app_hst_getMeasVars() {}
int meas_app_hst_sending() {
    return 1;
}
