#include "logging/store/store_vfile.h"

#include <new>

#include "frame/syslogx.h"
#include "logging/store/store_writer.h"

namespace measure::store {

VirtualFilePeers virtualFilePeers;
VirtualFiles virtualFiles;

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

VirtualFile::~VirtualFile() {
    syslogx(LOG_DEBUG_152_P, "VirtualFile::~VirtualFile() destroying index %d, %s", vfIdx_,
            name_.c_str());
}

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
    return ok && executed > 0;
}

void VirtualFile::invalidateFileInfo() {
    if (valid_.exchange(false, std::memory_order_acq_rel) && virtualFilePeers.fileInvalidated) {
        virtualFilePeers.fileInvalidated(measIdx_, vfIdx_);
    }
}

bool VirtualFile::isRegisteredWriter(int measIdx, uint8_t id) const {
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
    for (int i = first_[measIdx]; i <= last_[measIdx]; i++) {
        VirtualFile* vf = get(measIdx, i);
        if (vf != nullptr && vf->checkFileInfoMatch(measIdx, t)) {
            return i;
        }
    }
    return -1;
}

int VirtualFiles::create(int measIdx, const char* name, uint32_t startTs) {
    ScopeLock sl(this, "VirtualFiles::create");
    if (!legal(measIdx)) {
        syslogx(LOG_ERR_152_P, "VirtualFiles::create() illegal measIdx (%d)", measIdx);
        return -1;
    }
    const int vfIdx = last_[measIdx] + 1;
    auto& slot = slots_[measIdx][vfIdx % VFILE_SLOTS];
    if (slot.load(std::memory_order_relaxed) != nullptr) {
        syslogx(LOG_ERR_152_P, "VirtualFiles::create() file slots full");
        return -1;
    }
    auto* vf = new (std::nothrow) VirtualFile(measIdx, vfIdx, name, writerMask(), startTs);
    if (vf == nullptr) {
        syslogx(LOG_ERR_152_P, "VirtualFiles::create() failed to create virtual file");
        return -1;
    }
    slot.store(vf, std::memory_order_release);
    last_[measIdx] = vfIdx;
    return vfIdx;
}

VirtualFile* VirtualFiles::get(int measIdx, int vfIdx) const {
    if (!legal(measIdx) || vfIdx < 0) {
        return nullptr;
    }
    VirtualFile* vf = slots_[measIdx][vfIdx % VFILE_SLOTS].load(std::memory_order_acquire);
    // A slot holds its index modulo 32: an older or newer index is not this file.
    return vf != nullptr && vf->vfIdx() == vfIdx ? vf : nullptr;
}

VirtualFile* VirtualFiles::remove(int measIdx, int vfIdx) {
    ScopeLock sl(this, "VirtualFiles::removeEntry");
    VirtualFile* vf = get(measIdx, vfIdx);
    if (vf == nullptr) {
        return nullptr;
    }
    slots_[measIdx][vfIdx % VFILE_SLOTS].store(nullptr, std::memory_order_release);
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
        writerMask_.fetch_or(vfileWriterBit(measIdx, id), std::memory_order_acq_rel);
    }
}

void VirtualFiles::deregisterWriter(int measIdx, uint8_t id) {
    ScopeLock sl(this, "VirtualFiles::deregisterWriter");
    if (!legal(measIdx) || id >= 8) {
        return;
    }
    writerMask_.fetch_and(~vfileWriterBit(measIdx, id), std::memory_order_acq_rel);
    for (int i = first_[measIdx]; i <= last_[measIdx]; i++) {
        if (VirtualFile* vf = get(measIdx, i)) {
            vf->deregisterWriter(measIdx, id);
        }
    }
}

}  // namespace measure::store
