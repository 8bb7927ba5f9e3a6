// The drive writers: each takes the actions of one back end in list order and keeps its own
// copy of every measurement file on one drive (the internal logging drive, or USB).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "logging/store/store_backend_internal.h"

namespace measure::store {

inline constexpr int WRITER_FILES = 32;
inline constexpr uint32_t WRITER_PATH_LEN = 40;

struct dataWriteCounts_t {
    uint32_t* writes;
    uint32_t* bytes;
};

struct WriterFileEntry_t {
    int vfIdx = -1;
    uint32_t state = 0;  // 0 none, 1 open, 2 skipped
    int fd = -1;
    FILE* file = nullptr;
    char path[WRITER_PATH_LEN] = {};
    uint32_t unflushedSince = 0;  // measurement time of the first write since the last flush
    uint32_t unflushedBytes = 0;  // bytes written since the last flush
    uint32_t total = 0;
    // Bytes of whole actions in the file: a write the drive refuses is cut back to here.
    uint32_t committed = 0;
    bool headerDone = false;
};

class ZRFWriter : public Writer {
  public:
    ZRFWriter(Backend& be, const char* drive, dataWriteCounts_t counts,
              uint8_t type = WRITER_TYPE_ZRF);
    ~ZRFWriter() override;

    bool write(int vfIdx, const void* data, uint32_t n) override;
    bool writeMetaData(int vfIdx, const void* data, uint32_t n, uint8_t type) override;
    bool close(int vfIdx) override;
    bool flush(int vfIdx) override;
    bool flushDir() override;
    bool flushAll() override;
    bool alive() const override;
    bool holdsCurrent() const override { return retry_; }
    bool waitsForDrive() const override { return waitsForDrive_.load(std::memory_order_acquire); }
    void reportLost(uint32_t frames, uint32_t records) override;

    bool isOpen(int vfIdx) const;
    bool open(int vfIdx);
    bool openFileAtomic(int vfIdx, const char* name);
    void closeAllFiles();
    void checkForFlush(uint32_t limit);
    bool isMediaAvailable() const { return media_; }
    // Starts "r_ZRFWriter%d" / "r_USBWriter%d".
    bool start();

  protected:
    void taskStartCallback() override;
    bool taskMain() override;
    void taskStopCallback() override;
    void disconnectedStateHandler();
    void updateMedia();

  private:
    WriterFileEntry_t& entry(int vfIdx) { return files_[vfIdx & (WRITER_FILES - 1)]; }
    const WriterFileEntry_t& entry(int vfIdx) const { return files_[vfIdx & (WRITER_FILES - 1)]; }
    void setFileEntrySkip(int vfIdx);
    bool writeMetaParts(int vfIdx, const void* data, uint32_t n, uint8_t type);
    // The drive refused a write to the entry: the file is cut back to its last whole action
    // (to nothing while its opening part is incomplete, so that it is opened again) and the
    // current action is held for another try.
    void holdForRetry(WriterFileEntry_t& e, int err);
    // A file name that holds no data yet: name itself, or the next fragment's name; false
    // when there is none.
    bool freeFileName(const char* name, char* out, uint32_t size, int* fdOut);
    void bytesWritten(int vfIdx, uint32_t n);
    bool setAttrib(int vfIdx, uint8_t attrib);
    void freeEntry(WriterFileEntry_t& e);

    Backend& be_;
    char drive_[16] = {};
    dataWriteCounts_t counts_;
    bool media_;
    bool hasOpenFiles_ = false;
    bool dirSyncNeeded_ = false;
    std::atomic<uint32_t> loopTs_;
    uint32_t creationTs_;
    uint32_t nextFlushCheck_ = 0;
    // The current action waits for the drive to take data again.
    bool retry_ = false;
    uint32_t retryAt_ = 0;
    std::atomic<bool> waitsForDrive_{false};
    // While the opening part or a meta block is written: the parts of one action.
    bool inHeader_ = false;
    bool inMeta_ = false;
    WriterFileEntry_t files_[WRITER_FILES];
};

}  // namespace measure::store

namespace measure::store {

// The USB copy: the same writer, re-evaluating whether its stick is there every cycle.
class USBWriter : public ZRFWriter {
  public:
    USBWriter(Backend& be, const char* drive, dataWriteCounts_t counts)
        : ZRFWriter(be, drive, counts, WRITER_TYPE_USB) {}
};

}  // namespace measure::store
