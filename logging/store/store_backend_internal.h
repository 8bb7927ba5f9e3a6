// The back end of one measurement index: the action list its writers walk independently, and a
// task that cuts off what every writer has passed and drops writers that stall.
#pragma once

#include <atomic>
#include <cstdint>

#include "logging/store/store_action.h"
#include "logging/store/store_runnable_internal.h"
#include "logging/store/store_writer_internal.h"

namespace measure::store {

inline constexpr uint32_t BACKEND_WRITERS = 8;
inline constexpr uint32_t BACKEND_OVERSIZE_BYTES = 26214400;
inline constexpr uint32_t BACKEND_HEAD_SUBSCRIPTION_MS = 25000;

class Backend : public List<Action>, public Runnable {
  public:
    // Throws the text "Backend::Backend() taskStart failed." when the task cannot start;
    // startTask false leaves the task to the caller (tests drive cycles by hand).
    explicit Backend(int measIdx, bool startTask = true);
    ~Backend() override;

    bool registerWriter(Writer* w);
    bool deregisterWriter(Writer* w);
    bool subscribeData(Writer* w);
    bool unsubscribeData(Writer* w);
    // The writer's next action or nullptr; no lock.
    Action* next(Writer& w);
    // Steps the writer to its next action and executes it: -1 none, else Action::execute's
    // result. While it runs the action cannot be cut, even if the writer is dropped meanwhile.
    int executeNext(Writer& w);
    // Executes the writer's current action once more (after the drive refused it): -1 when the
    // writer was dropped meanwhile or stands on no action, else Action::execute's result.
    int executeCurrent(Writer& w);
    int measIdx() const { return measIdx_; }
    void getMeasValues(uint32_t* bytes, uint32_t* peakBytes, uint32_t* count, uint32_t* peakCount);
    // True when every subscribed writer of a type in typeMask has reached the list's end or
    // waits for its drive to take data again (what it holds stays held).
    bool isWriterDataFlushed(uint8_t typeMask);
    bool headSubscription() const { return headSubscription_.load(std::memory_order_acquire); }
    uint32_t subscribedCount() const { return subscribedCount_; }

    // One cycle of the task (the oversize rule, dropping, cutting); public for tests.
    void cycle();

    static int ticksMainLoop();
    static int ticksOversizeMax();

  protected:
    void taskStartCallback() override;
    bool taskMain() override;

  private:
    bool checkOversizeTimeout();
    void unsubscribeLocked(uint8_t id);
    // Under the list lock: the frames and records from the writer's place to the list's end,
    // which it will never write once it is dropped.
    void countLost(uint8_t id, uint32_t* frames, uint32_t* records);

    Writer* registered_[BACKEND_WRITERS] = {};
    Writer* subscribed_[BACKEND_WRITERS] = {};
    char names_[BACKEND_WRITERS][21] = {};
    std::atomic<ActionIterator*> iters_[BACKEND_WRITERS] = {};  // read by the writers
    // A writer dropped while it executed an action, with its iterator: it holds the cut until
    // it leaves the action.
    Writer* draining_[BACKEND_WRITERS] = {};
    ActionIterator* drainIters_[BACKEND_WRITERS] = {};
    std::atomic<bool> headSubscription_{true};
    uint8_t subscribedCount_ = 0;
    uint8_t nextSlot_ = 0;
    int measIdx_;
    uint32_t oversizeStart_ = 0;
    int32_t oversizeCountdown_ = 0;
};

}  // namespace measure::store
