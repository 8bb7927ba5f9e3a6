/*
 * Wraps a mutex semaphore and keeps beside it the nesting depth and the name given by the
 * outermost taker, for the log. A take is booked after it succeeds, a release before the give.
 */
#include "logging/store/store_lock_internal.h"

#include <cstring>

#include "frame/syslogx.h"

namespace measure::store {

namespace {
const char* errText(int err) {
    switch (err) {
        case S_objLib_OBJ_ID_ERROR:
            return "OBJ_ID_ERROR";
        case S_objLib_OBJ_DELETED:
            return "OBJ_DELETED";
        case S_objLib_OBJ_TIMEOUT:
            return "OBJ_TIMEOUT";
        case S_semLib_INVALID_OPERATION:
            return "INVALID_OPERATION";
        default:
            return strerror(err);
    }
}
}  // namespace

Lock::Lock(bool inversionSafe) {
    // Priority inheritance requires the priority-ordered queue, so SEM_Q_PRIORITY is set in either
    // case.
    sem_ = semMCreate(SEM_Q_PRIORITY | (inversionSafe ? SEM_INVERSION_SAFE : 0));
    if (sem_ == nullptr) {
        syslogx(LOG_ERR_152_P, "Lock::Lock(): could not create semaphore (%s)",
                errText(errnoGet()));
        throw "Lock::Lock(): could not create semaphore";
    }
}

Lock::~Lock() {
    // Waits until the current holder has left; tasks still pending at the delete get an error from
    // semTake, and their lock() returns false.
    lock("~Lock");
    semDelete(sem_);
}

bool Lock::lock(const char* name) {
    if (semTake(sem_, WAIT_FOREVER) != OK) {
        const int err = errnoGet();
        // The object may be gone by now, so this branch does not read owner().
        if (err == S_objLib_OBJ_ID_ERROR || err == S_objLib_OBJ_DELETED) {
            syslogx(LOG_ERR_152_P,
                    "Lock::lock(%s): could not take semaphore (OBJ_ID_ERROR) - object destroyed?",
                    name);
        } else {
            SYSLOGX_FLOOD(LOG_ERR_152_P,
                          "Lock::lock(%s): could not take semaphore (%s) - locked by (%s)", name,
                          errText(err), owner());
        }
        return false;
    }
    // Nested takes keep the outer name: lock("a") then lock("b") gives depth 2 and owner "a"; the
    // second unlock sets "none".
    if (depth_ == 0) {
        owner_.store(name, std::memory_order_relaxed);
        depth_ = 1;
    } else {
        depth_++;
    }
    return true;
}

void Lock::unlock() {
    // The holder's bookkeeping goes first: once given, another task may own the mutex.
    const uint32_t before = depth_;
    const char* holder = owner();
    if (before > 0 && --depth_ == 0) {
        owner_.store("none", std::memory_order_relaxed);
    }
    if (semGive(sem_) != OK) {
        // The give failed and released nothing, so depth and name go back, for instance from 0 to
        // 1.
        depth_ = before;
        owner_.store(holder, std::memory_order_relaxed);
        SYSLOGX_FLOOD(LOG_ERR_152_P, "Lock::unlock(%s): failed to give semaphore (%s)", holder,
                      errText(errnoGet()));
    }
}

}  // namespace measure::store
