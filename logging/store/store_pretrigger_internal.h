// The entry of a measurement's storage pipeline: it turns files, frames and meta blocks into
// actions, holds data back for the pretrigger time until a trigger, and counts the bytes of the
// current file for its fragmentation.
#pragma once

#include <atomic>
#include <cstdint>

#include "logging/store/store_backend_internal.h"

struct MeasAppStore_FileInfo_s;

namespace measure::store {

// Measurement time (100 us); the measurement clock of the board unless a test sets its own.
extern uint32_t (*storeTimestamp)();

enum preTrig_state_e : int32_t {
    STATE_ARMED = 1,
    STATE_FLUSH = 2,
    STATE_FLUSHED = 3,
    STATE_STOP = 4,
    STATE_PASSTHROUGH = 5,
};

// Peer in the file store: finish the aged frames of the measurement indexes in the mask.
extern void (*storeCheckForFlushIdx)(uint32_t idxMask);

class Fragmenter {
  public:
    // sizeMiB 0: no size limit; timeS 0: no time limit.
    void setLimits(uint8_t sizeMiB, uint16_t timeS);
    void init(int vfIdx, uint32_t startTs, uint32_t openingSize);
    void setPassThrough(bool on);
    void write(int vfIdx, uint32_t n);
    void forward(int vfIdx, uint32_t n);
    // Held bytes of an action discarded from the buffer: they never reach the file.
    void drop(int vfIdx, uint32_t n);
    void clearBuffer() { buffered_ = 0; }
    // 0 none, 1 size reached, 2 time reached.
    int checkFragment() const;
    void triggerFragment() { active_ = false; }
    uint32_t bytes() const { return bytes_; }
    uint32_t buffered() const { return buffered_; }

  private:
    bool active_ = false;
    int vfIdx_ = -1;
    uint32_t timeLimit_ = 0xFFFFFFFFu;
    uint32_t bytes_ = 0;
    uint32_t openingSize_ = 0;
    uint32_t sizeLimit_ = 0xFFFFFFFFu;
    uint16_t timeS_ = 0;
    bool passThrough_ = true;
    uint32_t buffered_ = 0;
};

class Pretrigger : public Runnable {
  public:
    // Owns the back end. startTask false leaves the task to the caller (tests run cycles).
    Pretrigger(int measIdx, float seconds, Backend* backend, bool startTask = true);
    ~Pretrigger() override;

    void trigArm() { request_.store(2, std::memory_order_release); }
    void trigTrigger();
    Backend* getBackend() const { return backend_; }
    void getMeasValues(int* state, uint32_t* bytes, uint32_t* peakBytes, uint32_t* count,
                       uint32_t* peakCount);

    void putAction(Action* a);
    // The new file's index, or -1. opening (new[], taken over) is the file's opening part that
    // every writer writes first.
    // A file of the file store (the virtual file takes over the info): its vfIdx, or -1.
    int openFile(MeasAppStore_FileInfo_s* info);
    int openFile(const char* name, uint32_t startTs, uint32_t openingSize,
                 uint8_t* opening = nullptr);
    void closeFile(int vfIdx);
    void flushFile(int vfIdx);
    void flushDir();
    void flushBackend();
    void copyFile(const CopyFile_t& copy);
    // Take ownership of data (new[]).
    void putFrame(int vfIdx, uint8_t* data, uint32_t size, uint32_t firstTs, uint32_t lastTs);
    void putMetaData(uint8_t* data, uint32_t size, uint32_t ts, uint8_t type);
    void putMetaDataVf(int vfIdx, uint8_t* data, uint32_t size, uint8_t type);
    void measStop();
    bool measRunning() const;
    bool passThrough() const;
    int checkFragment() const { return fragmenter_.checkFragment(); }
    void triggerFragment() { fragmenter_.triggerFragment(); }
    void setState(preTrig_state_e s);
    preTrig_state_e state() const { return state_.load(std::memory_order_acquire); }
    void flushUntil(uint32_t t);
    Fragmenter& fragmenter() { return fragmenter_; }

    // One cycle of the task; public for tests.
    void cycle();

  protected:
    bool taskMain() override;

  private:
    void putCounted(ActionData* a);

    int measIdx_;
    uint32_t bufferTime_;
    std::atomic<preTrig_state_e> state_{STATE_PASSTHROUGH};
    std::atomic<int32_t> request_{0};
    int32_t acknowledged_ = 0;
    uint32_t triggerTs_ = 0;
    uint32_t flushFrom_ = 0;
    List<Action> buffer_;
    Backend* backend_;
    Fragmenter fragmenter_;
    Lock fragLock_;
    SEM_ID stateChanged_ = nullptr;  // given on every change of the state
};

}  // namespace measure::store
