/*
 * Runs one RTOS task around a derived object's taskMain. taskStart creates and activates the task,
 * taskLauncher loops in it, and taskStop asks for the end and waits. running_ is the wish to run
 * and tid_ the sign that a task still exists, so a start needs both to be clear.
 */
#include "logging/store/store_runnable_internal.h"

#include "frame/syslogx.h"

namespace measure::store {

Runnable::~Runnable() {
    if (taskActive()) {
        taskStop(WAIT_FOREVER);
    }
}

bool Runnable::taskStart(const char* name, int priority, uint32_t stackSize, int options, int cpu) {
    ScopeLock sl(lock_, "Runnable::taskStart");
    if (running() || taskActive()) {
        syslogx(LOG_ERR_152_P, "Runnable(): tried starting task (%s) twice!", name);
        return false;
    }
    // Set before activation, because taskLauncher loops only while it is set.
    running_.store(1, std::memory_order_release);
    // Created first and activated once the id is kept, so that the task's own clearing of the
    // id at its end cannot be overtaken.
    TASK_ID tid =
        taskCreate(name, priority, options, stackSize, [this, cpu] { taskLauncher(this, cpu); });
    if (tid == TASK_ID_NULL) {
        syslogx(LOG_ERR_152_P, "Runnable(): start of task (%s) failed! errno %d", name, errnoGet());
        running_.store(0, std::memory_order_release);
        return false;
    }
    tid_.store(tid, std::memory_order_release);
    if (taskActivate(tid) != OK) {
        syslogx(LOG_ERR_152_P, "Runnable(): start of task (%s) failed! errno %d", name, errnoGet());
        taskDelete(tid);
        tid_.store(TASK_ID_NULL, std::memory_order_release);
        running_.store(0, std::memory_order_release);
        return false;
    }
    return true;
}

void Runnable::taskLauncher(Runnable* self, int cpu) {
    if (cpu >= 0) {
        taskCpuAffinitySet(taskIdSelf(), 1u << cpu);
    }
    self->taskStartCallback();
    while (self->running()) {
        if (!self->taskMain()) {
            break;
        }
    }
    syslogx(LOG_DEBUG_152_P, "Runnable task is going to shutdown!");
    self->taskStopCallback();
    // A task that ended by itself can be started again.
    self->running_.store(0, std::memory_order_release);
    // Last access to the object: once the id is null, taskActive is false and the owner may delete
    // it.
    self->tid_.store(TASK_ID_NULL, std::memory_order_release);
}

bool Runnable::taskStop(int timeoutTicks) {
    TASK_ID tid;
    {
        ScopeLock sl(lock_, "Runnable::taskStop");
        // Read under the lock, so that a start in progress is complete and its id visible.
        tid = tid_.load(std::memory_order_acquire);
    }
    if (tid == TASK_ID_NULL) {
        return true;
    }
    running_.store(0, std::memory_order_release);
    // A task cannot wait for its own end; the call then returns false, as its id is still set.
    if (tid != taskIdSelf()) {
        taskWait(tid, timeoutTicks);
    }
    return !taskActive();
}

}  // namespace measure::store
