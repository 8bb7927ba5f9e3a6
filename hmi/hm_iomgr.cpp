/*
 * Feeds queued events to listeners chosen by name pattern, and lets a producer wait until its own
 * event has run. Producers go through queue(), which obtains a sequence number for the event;
 * event_loop takes events off one at a time, hands named ones to dispatch and counts them in
 * processed_. trigger_event blocks until that count reaches its number. Callbacks travel the same
 * path under a reserved name, with a function and its argument as payload. init has to come first,
 * since queueing fails while queue_ is null. A dispatched "hme.quit" sets terminated_, which ends
 * the loop and releases blocked triggers.
 */
#include "hmi/hm_iomgr.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_eventq_internal.h"
#include "hmi/hm_format.h"
#include "hmi/hm_string_internal.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_string_pool_internal.h"
#include "platform/rtos/rtos.h"

namespace {

// Bounds nested dispatches: depth_ values 0 to 100 are let through, and at 101 the event is
// dropped with a log line.
constexpr int kMaxDepth = 101;
constexpr uint32_t kFlagMutex = 1, kFlagCond = 2, kFlagLoop = 4;

struct listener {
    hm_io_listener_t cb;
    void* data;
    // Compiled pattern owned by this entry; freed when the listener is removed or in fini.
    hm_string_match* pattern;
};

// A thread blocked in trigger_event (until processed >= seq) or waiting for another loop to end.
struct waiter {
    // Place of the awaited event in the queue's numbering; loop waiters pass 0 and are woken by
    // for_loop instead.
    uint32_t seq;
    bool for_loop;
    SEM_ID sem;
};

// Motion, redraw and multi-touch events log at level 7, other names and null at 3.
int level_of(const char* name) {
    if (!name)
        return 3;
    if (strcmp(name, "hme.motion") == 0 || strcmp(name, "hme.redraw") == 0 ||
        strcmp(name, "hme.mtevent") == 0) {
        return 7;
    }
    return 3;
}

class iomgr final : public hm_iomgr_t {
  public:
    int init(hm_application_t* app, const char* options) override;
    void fini() override;
    int add_listener(const char* pattern, hm_io_listener_t cb, void* data) override;
    void rem_listener(hm_io_listener_t cb, void* data) override;
    int trigger_event(const _hm_event* event) override;
    int trigger_callback(hm_io_callback_t fn, void* arg) override;
    int queue_event(const _hm_event* event) override { return queue(event, false, nullptr); }
    int queue_compress_event(const _hm_event* event) override {
        return queue(event, true, nullptr);
    }
    int queue_callback(hm_io_callback_t fn, void* arg) override;
    void event_loop(const _hm_event* initial) override;
    void add_pointer_event(const char* name) override;
    void rem_pointer_event(const char* name) override;
    int is_pointer_event(const char* name) override;
    uint32_t queued_count() override {
        std::lock_guard<std::mutex> l(mutex_);
        return queued_;
    }
    uint32_t processed_count() override {
        std::lock_guard<std::mutex> l(mutex_);
        return processed_;
    }
    uint32_t queue_buffer_size(bool pending) override {
        return queue_ ? eq_buffer_size(queue_, pending) : 0;
    }
    int32_t listener_count() override { return static_cast<int32_t>(listeners_.size()); }

  private:
    int queue(const _hm_event* event, bool compress, uint32_t* seq);
    void dispatch(_hm_event* event);
    void wake_locked(bool loop_waiters, bool all);
    // Blocks (the IO mutex held by l, released while blocked) until done() holds; false when
    // no semaphore could be made.
    template <typename Done>
    bool wait_until(std::unique_lock<std::mutex>& l, uint32_t seq, bool for_loop, Done done);
    void make_callback_event(_hm_event* ev, unsigned char* payload, hm_io_callback_t fn, void* arg);

    hm_application_t* app_ = nullptr;
    std::vector<listener> listeners_;
    int32_t depth_ = 0;
    int32_t removed_ = 0;
    const char* cb_name_ = nullptr;
    const char* cb_format32_ = nullptr;  // "4u1 func 4u1 data", kept for 32-bit peers
    const char* cb_format_ = nullptr;
    hm_event_queue* queue_ = nullptr;
    uint32_t queued_ = 0;
    uint32_t processed_ = 0;
    hm_string_map* pointer_events_ = nullptr;
    // Guards the counters, waiters_, loop_thread_, terminated_ and the loop bit of state_.
    // listeners_, depth_ and removed_ are used outside it.
    std::mutex mutex_;
    std::vector<waiter> waiters_;
    TASK_ID loop_thread_ = nullptr;
    uint32_t state_ = 0;
    uint32_t terminated_ = 0;
};

int iomgr::init(hm_application_t* app, const char* options) {
    app_ = app;
    uint32_t size = 4096;
    bool growable = true;
    if (options && *options) {
        // The parser advances p through a writable string, so the options are copied and copy
        // keeps the start for free.
        char* copy = strdup(options);
        char* p = copy;
        static const char* const tokens[] = {"queue_size", nullptr};
        while (p && *p) {
            char* value = nullptr;
            int i = hm_getsubopt(&p, tokens, &value);
            if (i == 0 && value) {
                unsigned long long n = strtoull(value, nullptr, 0);
                // Clamped to 256 .. UINT32_MAX / 4: "queue_size=100" gives 256, and
                // "queue_size=0x2000" gives 8192 because base 0 accepts hex. Giving a size also
                // makes the queue fixed; without the option it starts at 4096 and may grow.
                size = n < 256 ? 256
                               : (n > UINT32_MAX / 4 ? UINT32_MAX / 4 : static_cast<uint32_t>(n));
                growable = false;
            }
        }
        free(copy);
    }
    state_ = kFlagMutex | kFlagCond;
    cb_name_ = hm_str_get(nullptr, HM_IO_CB_EVENT);
    cb_format32_ = hm_str_get(nullptr, "4u1 func 4u1 data");
    cb_format_ = hm_str_get(nullptr, HM_IO_CB_FORMAT);
    queue_ = eq_create(size, growable);
    if (!queue_) {
        hme_app_log(app, 0, "IO: Can't create internal event queue [%d]", static_cast<int>(size));
        return -1;
    }
    pointer_events_ = hm_string_map_create(4);
    for (const char* n : {"hme.press", "hme.motion", "hme.release", "hme.mtevent"}) {
        add_pointer_event(n);
    }
    return 0;
}

void iomgr::fini() {
    if (queue_) {
        eq_terminate(queue_);
        eq_free(queue_);
        queue_ = nullptr;
    }
    for (auto& l : listeners_)
        hm_string_match_free(l.pattern);
    listeners_.clear();
    hm_str_free(nullptr, cb_name_);
    hm_str_free(nullptr, cb_format32_);
    hm_str_free(nullptr, cb_format_);
    cb_name_ = cb_format32_ = cb_format_ = nullptr;
    hm_string_map_destroy(pointer_events_, nullptr, nullptr);
    pointer_events_ = nullptr;
    state_ = 0;
}

int iomgr::add_listener(const char* pattern, hm_io_listener_t cb, void* data) {
    hm_string_match* m = hm_string_match_compile(pattern);
    if (!m) {
        hme_app_log(app_, 1, "Can't compile regex %s: Invalid search string format",
                    pattern ? pattern : "");
    }
    try {
        listeners_.push_back(listener{cb, data, m});
    } catch (...) {
        hme_app_log(app_, 0, "Out of memory [%s]", "internal_add_listener");
        hm_string_match_free(m);
    }
    return static_cast<int>(listeners_.size());
}

// Removes every entry with this callback and data. Outside a dispatch the entry is erased at once;
// inside one it is only marked by a null cb, because erasing would shift the entries under the
// index of the running loop. The outermost dispatch sweeps the marked ones.
void iomgr::rem_listener(hm_io_listener_t cb, void* data) {
    for (size_t i = 0; i < listeners_.size();) {
        listener& l = listeners_[i];
        if (l.cb == cb && l.data == data) {
            l.cb = nullptr;
            hm_string_match_free(l.pattern);
            l.pattern = nullptr;
            if (depth_ == 0) {
                listeners_.erase(listeners_.begin() + static_cast<long>(i));
                // The erase moved the next entry into place i, so i must not advance.
                continue;
            }
            ++removed_;
        }
        ++i;
    }
}

int iomgr::queue(const _hm_event* ev, bool compress, uint32_t* seq) {
    if (!queue_ || !ev || !ev->name)  // nameless items read as filler
        return -1;
    // The sequence number comes from the queue: numbered under the IO mutex afterwards, two
    // producers could swap numbers and one of them would stop waiting before its own event ran.
    uint32_t place = 0;
    int r = add_event_to_eq(app_, queue_, ev, compress, &place);
    if (r < 0)
        return -1;
    bool callback = ev->name && cb_name_ && strcmp(ev->name, cb_name_) == 0;
    if (!callback) {
        hme_app_log(app_, level_of(ev->name), "IO: Queue [%d] %s %s", get_event_count(queue_),
                    ev->name ? ev->name : "??", r == 0 ? "(compressed)" : "");
    }
    std::lock_guard<std::mutex> l(mutex_);
    // r is 0 for an event merged into a queued one, so merged events don't raise the count.
    queued_ += static_cast<uint32_t>(r);
    if (seq)
        *seq = place;
    return 0;
}

// Queues the event and, when another thread runs the loop, blocks until it has been dispatched.
// Returns 0 on success, -1 when it can't be queued or waited for, and -2 once terminated_ is set,
// which includes triggering "hme.quit" itself from another thread.
int iomgr::trigger_event(const _hm_event* ev) {
    bool wait;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // The loop's own thread must not wait: it would block the only thread that can advance
        // processed_. With no loop running there is nobody to wait for either.
        wait = (state_ & kFlagLoop) && loop_thread_ != taskIdSelf();
    }
    uint32_t seq = 0;
    if (queue(ev, false, &seq) != 0)
        return -1;
    if (!wait)
        return 0;
    std::unique_lock<std::mutex> l(mutex_);
    if (!wait_until(l, seq, false, [&] { return terminated_ || processed_ >= seq; }))
        return -1;
    return terminated_ ? -2 : 0;
}

void iomgr::make_callback_event(_hm_event* ev, unsigned char* payload, hm_io_callback_t fn,
                                void* arg) {
    // Function at offset 0, argument at offset 8; dispatch reads them back from the same offsets.
    hm_value_store(payload, reinterpret_cast<uint64_t>(fn));
    hm_value_store(payload + 8, reinterpret_cast<uint64_t>(arg));
    *ev = _hm_event{cb_name_, nullptr, cb_format_, 0, 16, payload};
}

int iomgr::trigger_callback(hm_io_callback_t fn, void* arg) {
    unsigned char payload[16];
    _hm_event ev;
    make_callback_event(&ev, payload, fn, arg);
    return trigger_event(&ev);
}

int iomgr::queue_callback(hm_io_callback_t fn, void* arg) {
    unsigned char payload[16];
    _hm_event ev;
    make_callback_event(&ev, payload, fn, arg);
    return queue_event(&ev);
}

template <typename Done>
bool iomgr::wait_until(std::unique_lock<std::mutex>& l, uint32_t seq, bool for_loop, Done done) {
    // Tested before a semaphore is made: the event may already have run between queueing it and
    // taking the mutex.
    if (done())
        return true;
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!sem)
        return false;
    // Registered while the mutex is still held, so a wake-up after the unlock finds this entry. A
    // give that arrives before semTake is not lost, as the binary semaphore stays full.
    waiters_.push_back(waiter{seq, for_loop, sem});
    while (!done()) {
        l.unlock();
        // The semaphore is this waiter's own and is waited on without a time-out: no one can
        // delete it under the wait, so a take ends only with a give. done() is read again
        // either way.
        (void)semTake(sem, WAIT_FOREVER);
        l.lock();
    }
    // Looked up by semaphore, since other waiters may have left and shifted the entries meanwhile.
    // The entry goes before semDelete and under the mutex, so wake_locked can't give a deleted
    // semaphore.
    for (size_t i = 0; i < waiters_.size(); ++i) {
        if (waiters_[i].sem == sem) {
            waiters_.erase(waiters_.begin() + static_cast<long>(i));
            break;
        }
    }
    semDelete(sem);
    return true;
}

// Call with the mutex held. Loop waiters are given only when loop_waiters is set; trigger waiters
// when their number is reached or all is set. With processed_ at 5, a waiter for 5 is woken and
// one for 6 sleeps on.
void iomgr::wake_locked(bool loop_waiters, bool all) {
    for (const waiter& w : waiters_) {
        if (w.for_loop ? loop_waiters : (all || processed_ >= w.seq))
            semGive(w.sem);
    }
}

void iomgr::dispatch(_hm_event* ev) {
    if (!ev->name)
        return;
    ev->reserved = static_cast<uint32_t>(hm_snapshot_app_time(app_));
    if (depth_ >= kMaxDepth) {
        hme_app_log(app_, 0, "IO: Recursive loop, drop event [%s]", ev->name);
        return;
    }
    ++depth_;
    if (cb_name_ && strcmp(ev->name, cb_name_) == 0) {
        if (app_ && app_->verbosity && app_->verbosity->load() >= 9) {
            hme_app_log(app_, 9, "IO[%d]: Internal Callback Event", get_event_count(queue_));
        }
        if (ev->data && ev->size >= 16) {
            auto fn = reinterpret_cast<hm_io_callback_t>(hm_value_load<uint64_t>(ev->data));
            auto* arg = reinterpret_cast<void*>(
                hm_value_load<uint64_t>(static_cast<unsigned char*>(ev->data) + 8));
            if (fn)
                fn(this, arg);
        }
    } else {
        int level = level_of(ev->name);
        hme_app_log(app_, level, "IO: Dispatch [%s]", ev->name);
        bool term;
        {
            std::lock_guard<std::mutex> l(mutex_);
            term = terminated_ != 0;
        }
        // The count is fixed before the first callback, so a listener added during this dispatch
        // does not get the current event.
        size_t n = listeners_.size();
        for (size_t i = 0; i < n && i < listeners_.size(); ++i) {
            if (term)
                hme_app_log(app_, level, "IO: Dispatch [%s] post termination", ev->name);
            // A copy, not a reference: the callback may add a listener, and the vector could then
            // move its storage.
            listener l = listeners_[i];
            if (!l.cb || !hm_string_match_matches(l.pattern, ev->name))
                continue;
            if (app_ && app_->verbosity && app_->verbosity->load() >= 8) {
                hme_app_log(app_, 8, "IO: Callback [%s] Handler:0x%08x", ev->name,
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(l.cb)));
            }
            l.cb(this, ev, l.data);
        }
    }
    // Only the outermost dispatch may erase marked entries, as the outer levels still index the
    // vector.
    if (--depth_ == 0 && removed_ > 0) {
        for (size_t i = 0; i < listeners_.size();) {
            if (!listeners_[i].cb) {
                listeners_.erase(listeners_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        removed_ = 0;
    }
    // Handled after the listeners, so they see "hme.quit" before termination takes effect. Only
    // the first one wakes the waiters and terminates the queue.
    if (strcmp(ev->name, "hme.quit") == 0) {
        bool first;
        {
            std::lock_guard<std::mutex> l(mutex_);
            first = !terminated_;
            if (first) {
                terminated_ = 1;
                wake_locked(false, true);
            }
        }
        if (first) {
            hme_app_log(app_, 5, "IO: Termination event received");
            eq_terminate(queue_);
        }
    }
}

void iomgr::event_loop(const _hm_event* initial) {
    TASK_ID self = taskIdSelf();
    {
        std::unique_lock<std::mutex> l(mutex_);
        // Waits for another thread's loop to end; a thread that already owns the loop passes
        // straight through.
        wait_until(l, 0, true, [&] { return !(state_ & kFlagLoop) || loop_thread_ == self; });
        loop_thread_ = self;
        state_ |= kFlagLoop;
    }
    // Dispatched directly from a copy, as dispatch writes the time into the event. It never enters
    // the queue, so it isn't counted in processed_, and it is delivered even after termination.
    if (initial && initial->name) {
        _hm_event first = *initial;
        dispatch(&first);
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (terminated_)
                break;
        }
        _hm_event ev;
        if (get_event_from_eq(queue_, &ev) != 0)
            break;
        bool named = ev.name != nullptr;
        if (named)
            dispatch(&ev);
        // Popped before it is counted, so when a trigger returns its event is already off the
        // queue. Nameless items are popped but not counted.
        pop_event_from_eq(queue_);
        if (named) {
            std::lock_guard<std::mutex> l(mutex_);
            ++processed_;
            wake_locked(false, false);
        }
    }
    std::lock_guard<std::mutex> l(mutex_);
    state_ &= ~kFlagLoop;
    loop_thread_ = nullptr;
    // Wakes every thread waiting to run a loop. The first to get the mutex claims it; the rest
    // find the flag set again and go back to sleep.
    wake_locked(true, false);
}

void iomgr::add_pointer_event(const char* name) {
    if (pointer_events_ && name)
        hm_string_map_set(pointer_events_, name, const_cast<char*>("1"));
}

void iomgr::rem_pointer_event(const char* name) {
    if (pointer_events_ && name)
        hm_string_map_set(pointer_events_, name, nullptr);
}

int iomgr::is_pointer_event(const char* name) {
    return (pointer_events_ && name && hm_string_map_get(pointer_events_, name)) ? 1 : 0;
}

}  // namespace

hm_iomgr_t* hm_iomgr_create() {
    return new (std::nothrow) iomgr;
}
