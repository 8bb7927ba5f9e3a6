/*
 * Keeps a table of virtual files for each measurement index, together with the opening part of
 * each file. VirtualFiles::create takes the next index, builds the VirtualFile and publishes it in
 * a slot; writeHeader runs the stored opening actions on a writer, and remove hands the file to
 * its caller. The table changes under its own lock, while get reads the atomic slots without it. A
 * file's writer mask is copied from the table at creation and can change on its own afterwards.
 */
#include "logging/store/store_vfile_internal.h"

#include <cstring>
#include <new>

#include "bus/bus_wire.h"
#include "bus/diag_service.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "frame/timeserv.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/meas_file_internal.h"
#include "logging/store/store_writer_internal.h"

namespace measure::store {

// Allocated and held by reference, so its destructor does not run at program exit and tasks still
// running then find the table in place.
VirtualFiles& virtualFiles = *new VirtualFiles;

namespace {
bool legal(int measIdx) {
    return measIdx >= 0 && measIdx < VFILE_MEAS_IDX_MAX;
}
}  // namespace

VirtualFile::VirtualFile(int measIdx, int vfIdx, const char* name, uint32_t writerMask,
                         uint32_t startTs)
    : measIdx_(measIdx),
      vfIdx_(vfIdx),
      name_(name != nullptr ? name : ""),
      writerMask_(writerMask),
      startTs_(startTs) {
    syslogx(LOG_DEBUG_152_P,
            "VirtualFile::VirtualFile() created with index %d, writers 0x%08Xh, %s", vfIdx_,
            writerMask, name_.c_str());
}

VirtualFile::VirtualFile(int measIdx, int vfIdx, MeasAppStore_FileInfo_s* info, uint32_t writerMask)
    : info_(info),
      measIdx_(measIdx),
      vfIdx_(vfIdx),
      name_(info->name, strnlen(info->name, MEASAPPSTORE_NAME_LEN)),
      writerMask_(writerMask),
      startTs_(info->startTs) {
    if (!createHeader()) {
        info_ = nullptr;  // the caller keeps it
        // The destructor does not run after a throw, so the info is not freed;
        // VirtualFiles::create catches the text and reports it.
        throw "VirtualFile::VirtualFile() failed to create header!";
    }
    syslogx(LOG_DEBUG_152_P,
            "VirtualFile::VirtualFile() created with index %d, writers 0x%08Xh, %s", vfIdx_,
            writerMask, name_.c_str());
}

VirtualFile::~VirtualFile() {
    syslogx(LOG_DEBUG_152_P, "VirtualFile::~VirtualFile() destroying index %d, %s", vfIdx_,
            name_.c_str());
    MeasAppStore_freeFileInfo(info_);
}

uint32_t VirtualFile::endTimestamp() const {
    // With an info the end time lives there, in a plain field that is read atomically; otherwise
    // the object's own endTs_ counts.
    if (info_ != nullptr) {
        return std::atomic_ref<uint32_t>(info_->endTs).load(std::memory_order_acquire);
    }
    return endTs_.load(std::memory_order_acquire);
}

namespace {

uint8_t* newBuffer(uint32_t n) {
    // At least one byte is asked for, so null can only mean out of memory: an empty configuration
    // (n = 0) still gets a buffer and its meta block.
    return new (std::nothrow) uint8_t[n > 0 ? n : 1];
}

}  // namespace

// Builds the opening part as a list of actions in file order: header with block descriptors,
// configuration, start time, car id and, if there is a time master, its block. On false the list
// may be partly filled, and the constructor gives up the file.
bool VirtualFile::createHeader() {
    const MeasAppStore_Slot* slot = info_->slot;
    const uint16_t nDescr = slot != nullptr ? slot->descrCount : 0;
    const uint32_t fnxLen = slot != nullptr && slot->fnx != nullptr ? slot->fnxLength : 0;
    const uint32_t headLen = MEASFILE_HEADER_LEN + MEASFILE_DESCR_LEN * nDescr;
    uint8_t* head = newBuffer(headLen);
    if (head == nullptr) {
        return false;
    }
    MeasFileHeaderInfo hi{};
    hi.pcode = cal_PCODE();
    hi.lap = info_->lap;
    hi.outing = info_->outing;
    hi.fragment = info_->fragment;
    hi.numBlocks = static_cast<uint8_t>(slot != nullptr ? slot->numBlocks : 0);
    hi.measIndex = info_->index;
    hi.absLap = info_->absLap;
    meas_file_header(head, hi, info_->creation);
    for (uint16_t i = 0; i < nDescr; i++) {
        meas_file_blockDescr(head + MEASFILE_HEADER_LEN + MEASFILE_DESCR_LEN * i,
                             slot->descr[i].blkId, slot->descr[i].recSize);
    }
    auto* a = new (std::nothrow) ActionData(0, 0, vfIdx_, head, headLen);
    if (a == nullptr) {
        delete[] head;
        return false;
    }
    a->setWriterType(WRITER_TYPE_ZRF | WRITER_TYPE_USB);
    if (!opening_.add(a, a->size())) {
        delete a;
        return false;
    }
    // The meta blocks in file order; a missing one leaves the file without its opening part.
    auto meta = [this](uint8_t type, uint8_t* buf, uint32_t n) {
        // Failed allocations end here, so the buffers below are passed on without a test of their
        // own.
        if (buf == nullptr) {
            return false;
        }
        auto* m = new (std::nothrow) ActionMetaData(vfIdx_, type, buf, n);
        if (m == nullptr) {
            delete[] buf;
            return false;
        }
        m->setWriterType(WRITER_TYPE_ZRF | WRITER_TYPE_USB);
        if (!opening_.add(m, m->size())) {
            delete m;
            return false;
        }
        return true;
    };
    uint8_t* cfg = newBuffer(fnxLen);
    if (cfg != nullptr && fnxLen > 0) {
        memcpy(cfg, slot->fnx, fnxLen);
    }
    uint8_t* start = newBuffer(4);
    if (start != nullptr) {
        bus_put32(start, info_->startTs);
    }
    uint8_t* car = newBuffer(MEASFILE_CARID_PAYLOAD_LEN);
    if (car != nullptr) {
        // Zeroed and one byte longer than the length passed on, which leaves room for the closing
        // zero.
        char carId[MEASFILE_CARID_TEXT_LEN + 1] = {};
        diagService_GetCarId(carId, static_cast<int>(MEASFILE_CARID_TEXT_LEN));
        meas_file_carIdPayload(car, carId);
    }
    if (!meta(MEASFILE_META_CONFIG, cfg, fnxLen) || !meta(MEASFILE_META_START_TS, start, 4) ||
        !meta(MEASFILE_META_CARID, car, MEASFILE_CARID_PAYLOAD_LEN)) {
        return false;
    }
    uint32_t masterId = 0;
    uint32_t masterBoot = 0;
    const bool master = timeserv_getMasterIds(&masterId, &masterBoot) != 0;
    if (master) {
        uint8_t* tm = newBuffer(MEASFILE_TIMEMASTER_PAYLOAD_LEN);
        if (tm != nullptr) {
            meas_file_timeMasterPayload(tm, masterId, masterBoot, meas_app_getLoggerId());
        }
        if (!meta(MEASFILE_META_TIMEMASTER, tm, MEASFILE_TIMEMASTER_PAYLOAD_LEN)) {
            return false;
        }
    }
    // Worked out from the same counts and master flag that shaped the blocks. Pretrigger::openFile
    // hands it to the fragmenter as the opening size.
    info_->size = meas_file_headerSize(nDescr, fnxLen, master);
    return true;
}

// Runs the opening actions on one writer in order and stops at the first that returns 1 or leaves
// the writer not alive. A file without opening actions also yields false.
bool VirtualFile::writeHeader(Writer& w) {
    ActionIterator* it = opening_.createIterator("VirtualFile::writeHeader", false);
    if (it == nullptr) {
        return false;
    }
    bool ok = true;
    int executed = 0;
    while (Action* a = it->step()) {
        if (a->execute(w) == 1 || !w.alive()) {
            ok = false;
            break;
        }
        executed++;
    }
    delete it;
    if (!ok || executed == 0) {
        return false;
    }
    if ((w.type() == WRITER_TYPE_ZRF || w.type() == WRITER_TYPE_USB) && info_ != nullptr &&
        info_->slot != nullptr) {
        std::atomic_ref<uint8_t>(info_->slot->fileWritten).store(1, std::memory_order_release);
    }
    return true;
}

void VirtualFile::invalidateFileInfo() {
    // The exchange lets only the first caller through, so the steps below run once even if two
    // tasks call this together.
    if (!valid_.exchange(false, std::memory_order_acq_rel) || info_ == nullptr) {
        return;
    }
    std::atomic_ref<int32_t>(info_->vfIdx).store(-1, std::memory_order_release);
    meas_app_file_queue_delete(info_);
    meas_app_set_next_closeable_file(static_cast<uint32_t>(measIdx_));
}

bool VirtualFile::isRegisteredWriter(int measIdx, uint8_t id) const {
    // Ids run from 0 to 7; a larger one counts as not registered and does not reach the bit
    // calculation.
    return id < 8 && (writerMask() & vfileWriterBit(measIdx, id)) != 0;
}

void VirtualFile::registerWriter(int measIdx, uint8_t id) {
    if (id < 8) {
        writerMask_.fetch_or(vfileWriterBit(measIdx, id), std::memory_order_acq_rel);
    }
}

void VirtualFile::deregisterWriter(int measIdx, uint8_t id) {
    if (id < 8) {
        writerMask_.fetch_and(~vfileWriterBit(measIdx, id), std::memory_order_acq_rel);
    }
}

VirtualFiles::~VirtualFiles() {
    reset();
}

void VirtualFiles::reset() {
    ScopeLock sl(this, "VirtualFiles::reset");
    for (int m = 0; m < VFILE_MEAS_IDX_MAX; m++) {
        for (auto& slot : slots_[m]) {
            delete slot.exchange(nullptr, std::memory_order_acq_rel);
        }
        // First 0 and last -1 form the empty range; the next file gets index 0 again.
        first_[m] = 0;
        last_[m] = -1;
    }
    writerMask_.store(0, std::memory_order_release);
}

int VirtualFiles::find(int measIdx, uint32_t t) {
    ScopeLock sl(this, "VirtualFiles::find");
    if (!legal(measIdx)) {
        return -1;
    }
    // The range may have gaps from removed files, for which get returns null. If several files
    // match, the lowest index wins.
    for (int i = first_[measIdx]; i <= last_[measIdx]; i++) {
        VirtualFile* vf = get(measIdx, i);
        if (vf != nullptr && vf->checkFileInfoMatch(measIdx, t)) {
            return i;
        }
    }
    return -1;
}

int VirtualFiles::insert(int measIdx,
                         VirtualFile* (*make)(int measIdx, int vfIdx, void* arg, uint32_t mask),
                         void* arg) {
    ScopeLock sl(this, "VirtualFiles::create");
    if (!legal(measIdx)) {
        syslogx(LOG_ERR_152_P, "VirtualFiles::create() illegal measIdx (%d)", measIdx);
        return -1;
    }
    // Indexes keep rising while slots are reused modulo VFILE_SLOTS. With 32 slots, file 32 needs
    // slot 0 and is refused while file 0 is there, even if other slots are free.
    const int vfIdx = last_[measIdx] + 1;
    auto& slot = slots_[measIdx][vfIdx % VFILE_SLOTS];
    if (slot.load(std::memory_order_relaxed) != nullptr) {
        syslogx(LOG_ERR_152_P, "VirtualFiles::create() file slots full");
        return -1;
    }
    // The new file starts with the writers registered at this moment. last_ moves only after
    // success, so a failed creation uses up no index.
    VirtualFile* vf = make(measIdx, vfIdx, arg, writerMask());
    if (vf == nullptr) {
        syslogx(LOG_ERR_152_P, "VirtualFiles::create() failed to create virtual file");
        return -1;
    }
    slot.store(vf, std::memory_order_release);
    last_[measIdx] = vfIdx;
    return vfIdx;
}

int VirtualFiles::create(int measIdx, const char* name, uint32_t startTs) {
    struct Arg {
        const char* name;
        uint32_t startTs;
    } arg{name, startTs};
    // insert takes a plain function pointer, so the arguments travel by address; arg may live on
    // the stack because insert calls make before it returns.
    return insert(
        measIdx,
        [](int m, int vf, void* p, uint32_t mask) -> VirtualFile* {
            auto* a = static_cast<Arg*>(p);
            return new (std::nothrow) VirtualFile(m, vf, a->name, mask, a->startTs);
        },
        &arg);
}

int VirtualFiles::create(int measIdx, MeasAppStore_FileInfo_s* info) {
    if (info == nullptr) {
        return -1;
    }
    const int vf = insert(
        measIdx,
        [](int m, int idx, void* p, uint32_t mask) -> VirtualFile* {
            auto* info = static_cast<MeasAppStore_FileInfo_s*>(p);
            // Published before the file is, so a reader of the table finds the index set.
            std::atomic_ref<int32_t>(info->vfIdx).store(idx, std::memory_order_release);
            try {
                auto* f = new (std::nothrow) VirtualFile(m, idx, info, mask);
                if (f == nullptr) {
                    std::atomic_ref<int32_t>(info->vfIdx).store(-1, std::memory_order_release);
                }
                return f;
            } catch (const char* text) {
                // After a failure the info stays with the caller and must not name a file that
                // does not exist.
                std::atomic_ref<int32_t>(info->vfIdx).store(-1, std::memory_order_release);
                syslogx(LOG_ERR_152_P, "Pretrigger::openFile() failed (%s)(%s)", text, info->name);
                return nullptr;
            }
        },
        info);
    return vf;
}

// Needs no lock: the acquire load pairs with the release store in insert, so a file found here is
// fully built. The pointer is good only until someone removes and deletes the file.
VirtualFile* VirtualFiles::get(int measIdx, int vfIdx) const {
    if (!legal(measIdx) || vfIdx < 0) {
        return nullptr;
    }
    VirtualFile* vf = slots_[measIdx][vfIdx % VFILE_SLOTS].load(std::memory_order_acquire);
    // A slot holds its index modulo 32: an older or newer index is not this file.
    return vf != nullptr && vf->vfIdx() == vfIdx ? vf : nullptr;
}

// Takes the file out of the table without deleting it; the caller owns it from here.
VirtualFile* VirtualFiles::remove(int measIdx, int vfIdx) {
    ScopeLock sl(this, "VirtualFiles::removeEntry");
    VirtualFile* vf = get(measIdx, vfIdx);
    if (vf == nullptr) {
        return nullptr;
    }
    slots_[measIdx][vfIdx % VFILE_SLOTS].store(nullptr, std::memory_order_release);
    // first_ skips gaps left earlier: of files 3, 4 and 5, removing 4 leaves it at 3, and removing
    // 3 then takes it to 5. With no file left it ends at last_ + 1, the empty range.
    if (vfIdx == first_[measIdx]) {
        int f = first_[measIdx] + 1;
        while (f <= last_[measIdx] &&
               slots_[measIdx][f % VFILE_SLOTS].load(std::memory_order_relaxed) == nullptr) {
            f++;
        }
        first_[measIdx] = f;
    }
    return vf;
}

void VirtualFiles::registerWriter(int measIdx, uint8_t id) {
    ScopeLock sl(this, "VirtualFiles::registerWriter");
    if (legal(measIdx) && id < 8) {
        // Counts for files created later; existing files keep the mask they have.
        writerMask_.fetch_or(vfileWriterBit(measIdx, id), std::memory_order_acq_rel);
    }
}

void VirtualFiles::deregisterWriter(int measIdx, uint8_t id) {
    ScopeLock sl(this, "VirtualFiles::deregisterWriter");
    if (!legal(measIdx) || id >= 8) {
        return;
    }
    writerMask_.fetch_and(~vfileWriterBit(measIdx, id), std::memory_order_acq_rel);
    // Each file has its own copy of the mask, so the bit is cleared there too.
    for (int i = first_[measIdx]; i <= last_[measIdx]; i++) {
        if (VirtualFile* vf = get(measIdx, i)) {
            vf->deregisterWriter(measIdx, id);
        }
    }
}

}  // namespace measure::store
