// Virtual files: one measurement file while any writer may still write it, kept in one table
// of 32 live slots per measurement index.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "logging/store/store_action.h"
#include "logging/store/store_lock_internal.h"

struct MeasAppStore_FileInfo_s;

namespace measure::store {

inline constexpr int VFILE_MEAS_IDX_MAX = 3;
inline constexpr int VFILE_SLOTS = 32;

class VirtualFile {
  public:
    VirtualFile(int measIdx, int vfIdx, const char* name, uint32_t writerMask,
                uint32_t startTs = 0);
    // A file of the file store: name, counters and time range come from its file info, which
    // the virtual file owns from here on; the opening part is built from the info's slot.
    VirtualFile(int measIdx, int vfIdx, MeasAppStore_FileInfo_s* info, uint32_t writerMask);
    virtual ~VirtualFile();
    VirtualFile(const VirtualFile&) = delete;
    VirtualFile& operator=(const VirtualFile&) = delete;

    int vfIdx() const { return vfIdx_; }
    int measIdx() const { return measIdx_; }
    const char* fileName() const { return name_.c_str(); }
    bool valid() const { return valid_.load(std::memory_order_acquire); }
    void invalidateFileInfo();
    // Time range of the file's data; the end is open until the change that ends the file.
    uint32_t startTimestamp() const { return startTs_; }
    uint32_t endTimestamp() const;
    void setEndTimestamp(uint32_t t) { endTs_.store(t, std::memory_order_release); }
    MeasAppStore_FileInfo_s* fileInfo() const { return info_; }
    // Builds the opening part from the file info: header and descriptors, then the meta blocks
    // 1, 4, 3 and (with a known time master) 7; the info's size starts with its length. False
    // when no buffer could be had.
    bool createHeader();
    bool checkFileInfoMatch(int measIdx, uint32_t t) const {
        return measIdx == measIdx_ && startTs_ <= t && t <= endTimestamp();
    }

    // Writer bit: id + 8 * measurement index.
    bool isRegisteredWriter(int measIdx, uint8_t id) const;
    void registerWriter(int measIdx, uint8_t id);
    void deregisterWriter(int measIdx, uint8_t id);
    uint32_t writerMask() const { return writerMask_.load(std::memory_order_acquire); }

    // The file's opening part, which every writer replays when it opens its copy.
    ActionList& opening() { return opening_; }
    // Executes the opening actions on a writer; true when at least one ran and none failed.
    bool writeHeader(Writer& w);

  private:
    ActionList opening_;
    MeasAppStore_FileInfo_s* info_ = nullptr;
    int measIdx_;
    int vfIdx_;
    std::string name_;
    std::atomic<uint32_t> writerMask_;
    std::atomic<bool> valid_{true};
    uint32_t startTs_;
    std::atomic<uint32_t> endTs_{0xFFFFFFFFu};
};

class VirtualFiles : public Lock {
  public:
    VirtualFiles() = default;
    ~VirtualFiles() override;

    // The new file's index, or -1 (illegal index, all 32 slots live).
    int create(int measIdx, const char* name, uint32_t startTs = 0);
    // The same for a file of the file store; the info's vfIdx is the new index afterwards and
    // the virtual file owns the info (on failure the caller keeps it).
    int create(int measIdx, MeasAppStore_FileInfo_s* info);
    // The first live file whose time range holds t, or -1.
    int find(int measIdx, uint32_t t);
    // Takes no lock: slots are published and cleared atomically.
    VirtualFile* get(int measIdx, int vfIdx) const;
    // Takes the file out of the table and hands it to the caller.
    VirtualFile* remove(int measIdx, int vfIdx);
    void registerWriter(int measIdx, uint8_t id);
    void deregisterWriter(int measIdx, uint8_t id);
    uint32_t writerMask() const { return writerMask_.load(std::memory_order_acquire); }
    int firstIdx(int measIdx) const { return first_[measIdx]; }
    int lastIdx(int measIdx) const { return last_[measIdx]; }
    // Back to the state at start (tests, restart of a measurement).
    void reset();

  private:
    int insert(int measIdx, VirtualFile* (*make)(int measIdx, int vfIdx, void* arg, uint32_t mask),
               void* arg);
    std::atomic<VirtualFile*> slots_[VFILE_MEAS_IDX_MAX][VFILE_SLOTS] = {};
    int first_[VFILE_MEAS_IDX_MAX] = {0, 0, 0};
    int last_[VFILE_MEAS_IDX_MAX] = {-1, -1, -1};
    std::atomic<uint32_t> writerMask_{0};
};

// One for the process, never destroyed: writer tasks may still run while the process exits.
extern VirtualFiles& virtualFiles;

inline uint32_t vfileWriterBit(int measIdx, uint8_t id) {
    return 1u << (id + 8 * measIdx);
}

}  // namespace measure::store
