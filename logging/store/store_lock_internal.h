// Recursive, priority-inheriting mutex of the storage back end with the name of the code place
// that holds it (for the log when a take fails), and its scope guard.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/rtos/rtos.h"

namespace measure::store {

class Lock {
  public:
    // Throws the text "Lock::Lock(): could not create semaphore" when no semaphore can be made.
    explicit Lock(bool inversionSafe = true);
    virtual ~Lock();
    // Two objects sharing one semaphore would each delete it: a lock is never copied.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Waits forever; true when the mutex was taken.
    bool lock(const char* name);
    void unlock();

    const char* owner() const { return owner_.load(std::memory_order_relaxed); }
    uint32_t depth() const { return depth_; }

  private:
    std::atomic<const char*> owner_{"none"};
    uint32_t depth_ = 0;  // touched only by the holder
    SEM_ID sem_ = nullptr;
};

// Holds a Lock for a scope. A failed take (only when the lock is being destroyed) is logged by
// Lock::lock; the holder then goes on without it, which held() shows.
class ScopeLock {
  public:
    ScopeLock(Lock* lock, const char* name) : lock_(lock) {
        if (lock_ != nullptr && !lock_->lock(name)) {
            lock_ = nullptr;
        }
    }
    ScopeLock(Lock& lock, const char* name) : ScopeLock(&lock, name) {}
    virtual ~ScopeLock() {
        if (lock_ != nullptr) {
            lock_->unlock();
        }
    }
    ScopeLock(const ScopeLock&) = delete;
    ScopeLock& operator=(const ScopeLock&) = delete;

    [[nodiscard]] bool held() const { return lock_ != nullptr; }
    explicit operator bool() const { return held(); }

  private:
    Lock* lock_;
};

}  // namespace measure::store
