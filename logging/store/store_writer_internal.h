// What an action needs of a writer: its type bit, its subscription id, its measurement index and
// the file operations. The drive writers build on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "logging/store/store_runnable_internal.h"

namespace measure::store {

// Writer type bits of the action masks.
inline constexpr uint8_t WRITER_TYPE_ZRF = 1;
inline constexpr uint8_t WRITER_TYPE_USB = 2;
inline constexpr uint8_t WRITER_TYPE_STREAM = 4;
inline constexpr uint8_t WRITER_ID_NONE = 255;

class Writer : public Runnable {
  public:
    Writer(uint8_t type, int measIdx) : type_(type), measIdx_(measIdx) {}

    uint8_t type() const { return type_; }
    uint8_t id() const { return id_.load(std::memory_order_acquire); }
    void setID(uint8_t id) { id_.store(id, std::memory_order_release); }
    int measIdx() const { return measIdx_; }

    virtual bool write(int vfIdx, const void* data, uint32_t size) = 0;
    virtual bool writeMetaData(int vfIdx, const void* data, uint32_t size, uint8_t type) = 0;
    virtual bool close(int vfIdx) = 0;
    virtual bool flush(int vfIdx) = 0;
    virtual bool flushDir() = 0;
    virtual bool flushAll() = 0;
    virtual bool alive() const { return true; }
    // True while the writer holds its current action back because the drive refused it; that
    // action is still to be written.
    virtual bool holdsCurrent() const { return false; }
    // True from a refusal of the drive until it takes data again (read by other tasks): what
    // the writer holds then waits for room, not for the writer.
    virtual bool waitsForDrive() const { return false; }
    // The back end dropped the writer with frames it had not written yet.
    virtual void reportLost(uint32_t frames, uint32_t records) {
        (void)frames;
        (void)records;
    }

    // Set by the back end around the execution of one action: while it is set, the action and
    // everything behind it stay in the list even when the writer was unsubscribed meanwhile.
    std::atomic<bool> executing{false};
    // The action being executed (its first time stamp stands in for a file's unknown start).
    class Action* currentAction = nullptr;
    // Set for each file the writer opens, until its start time stamp was substituted: every
    // file, not only the first of the writer's life, may be opened by a change without a time
    // (a stop sets the counters' time stamp to 0).
    bool firstTsPending = true;

  private:
    uint8_t type_;
    std::atomic<uint8_t> id_{WRITER_ID_NONE};
    int measIdx_;
};

}  // namespace measure::store
