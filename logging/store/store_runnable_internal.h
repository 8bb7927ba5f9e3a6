// Task base of the back end, the pretrigger and the writers: taskMain runs in a loop until it
// returns false or the task is asked to stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "logging/store/store_lock_internal.h"
#include "platform/rtos/rtos.h"

namespace measure::store {

class Runnable {
  public:
    Runnable() = default;
    // A derived class stops its task in its own destructor (taskMain is its code); this one
    // only makes sure no task outlives the object.
    virtual ~Runnable();
    Runnable(const Runnable&) = delete;
    Runnable& operator=(const Runnable&) = delete;

    // True when the task was spawned; cpu < 0 leaves it unbound.
    bool taskStart(const char* name, int priority, uint32_t stackSize, int options, int cpu);
    // Asks the task to end and waits at most timeoutTicks (WAIT_FOREVER: no limit); true when
    // no task runs any more.
    bool taskStop(int timeoutTicks);
    // Only asks the task to end.
    void taskStopAsync() { running_.store(0, std::memory_order_release); }

    bool running() const { return running_.load(std::memory_order_acquire) != 0; }
    bool taskActive() const { return tid_.load(std::memory_order_acquire) != TASK_ID_NULL; }

  protected:
    virtual void taskStartCallback() {}
    // False ends the task.
    virtual bool taskMain() = 0;
    virtual void taskStopCallback() {}

  private:
    static void taskLauncher(Runnable* self, int cpu);

    std::atomic<uint8_t> running_{0};
    Lock lock_;
    std::atomic<TASK_ID> tid_{TASK_ID_NULL};
};

// Options and core of every task of the storage back end.
inline constexpr int STORE_TASK_OPTIONS = VX_FP_TASK;
inline constexpr int STORE_TASK_CPU = 0;

}  // namespace measure::store
