/*
 * Keeps the waiting apart from the work: a thread sleeps until the earliest deadline, and the
 * event loop runs the callbacks. Armed timers sit in a list sorted by deadline; a dispatch moves
 * the due ones to a second list and calls them one by one. Lists, flags and registry share one
 * mutex, released around callbacks so that these may set or destroy timers. A change at the head
 * of the armed list wakes the thread through a semaphore. The plug-in at the end builds named,
 * counted timers on top, which raise model events.
 */
#include "hmi/hm_timermgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "platform/rtos/rtos.h"

namespace {

// Registry entry of a timer that is not yet destroyed, armed or not. Through it fini finds idle
// timers too, and destroy can tell whether a timer is still registered.
struct reg_node {
    hm_timer_t* timer;
    reg_node* next;
    reg_node* prev;
};

struct tspec {
    int32_t sec, nsec;
};

tspec now_time() {
    uint64_t ns = rtosMonoNs();
    return tspec{static_cast<int32_t>(ns / 1000000000u), static_cast<int32_t>(ns % 1000000000u)};
}

// Carries into the seconds so that nsec stays below 1000000000. For 5 s 900000000 ns plus 1250 ms,
// nsec first becomes 1150000000, so sec grows by 1 + 1 to 7 and nsec ends at 150000000.
tspec add_ms(tspec t, uint32_t ms) {
    int64_t nsec = t.nsec + static_cast<int64_t>(ms % 1000) * 1000000;
    t.sec += static_cast<int32_t>(ms / 1000 + nsec / 1000000000);
    t.nsec = static_cast<int32_t>(nsec % 1000000000);
    return t;
}

bool later(int32_t as, int32_t an, int32_t bs, int32_t bn) {
    return as != bs ? as > bs : an > bn;
}

class timermgr final : public hm_timermgr_t {
  public:
    ~timermgr() override;
    int init(hm_application_t* app, const char* options) override;
    void fini() override;
    hm_timer_t* create(hm_timer_cb_t cb, hm_timer_free_cb_t free_cb, void* data) override;

    void reset(hm_timer_t* t, uint32_t timeout, uint32_t interval, int destroy);
    void destroy(hm_timer_t* t);

  private:
    static void thread_main(void* self);
    static void execute(hm_iomgr_t* io, void* self);
    bool insert(hm_timer_t* t);  // true when it became the head
    bool unlink(hm_timer_t** head, hm_timer_t* t);
    void free_timer(hm_timer_t* t);

    hm_application_t* app_ = nullptr;
    // Sorted, earliest deadline first. It is linked through the same next field as due_, so a
    // timer is in at most one of them.
    hm_timer_t* armed_ = nullptr;
    hm_timer_t* due_ = nullptr;
    reg_node* registry_ = nullptr;
    TASK_ID thread_ = nullptr;
    std::mutex mutex_;
    SEM_ID wake_ = nullptr;
    uint32_t quit_ = 0;
    // Set when the thread decides to dispatch, cleared when execute starts or queuing fails; it
    // prevents a second dispatch for the same due timer.
    uint32_t pending_ = 0;
    uint32_t started_ = 0;
    bool finalised_ = false;
};

timermgr::~timermgr() {
    if (!finalised_)
        fini();
}

int timermgr::init(hm_application_t* app, const char*) {
    app_ = app;
    wake_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    return wake_ ? 0 : -1;
}

// A second call does nothing, so the destructor can follow an explicit fini. quit_ is set before
// the semaphore is given, so that the woken thread sees it; lists and semaphore go only after
// taskWait has returned.
void timermgr::fini() {
    if (finalised_)
        return;
    finalised_ = true;
    {
        std::lock_guard<std::mutex> l(mutex_);
        quit_ = 1;
    }
    if (wake_)
        semGive(wake_);
    if (started_) {
        taskWait(thread_, WAIT_FOREVER);
        started_ = 0;
    }
    // What is left in the registry is freed here (the thread has ended): a timer nobody
    // destroyed would otherwise be lost. Its free callback is not called, its owner is gone.
    std::lock_guard<std::mutex> l(mutex_);
    while (registry_) {
        reg_node* n = registry_;
        registry_ = n->next;
        free(n->timer);
        free(n);
    }
    armed_ = due_ = nullptr;
    if (wake_) {
        semDelete(wake_);
        wake_ = nullptr;
    }
}

// Returns an unarmed timer; reset has to give it a timeout. The thread starts with the first
// timer, under the mutex so that two callers can't start two. On a null return free_cb was not
// called and data still belongs to the caller.
hm_timer_t* timermgr::create(hm_timer_cb_t cb, hm_timer_free_cb_t free_cb, void* data) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!started_ && !quit_) {
            void* tid = nullptr;
            if (hmeal_pthread_create(
                    &tid, nullptr,
                    [](void* self) -> void* {
                        thread_main(self);
                        return nullptr;
                    },
                    this, "Heap Timer") != 0) {
                hme_app_log(app_, 0, "Failed to create timer thread");
                return nullptr;
            }
            thread_ = static_cast<TASK_ID>(tid);
            started_ = 1;
        }
    }
    auto* t = static_cast<hm_timer_t*>(calloc(1, sizeof(hm_timer_t)));
    auto* n = static_cast<reg_node*>(calloc(1, sizeof(reg_node)));
    if (!t || !n) {
        // A timer outside the registry could never be destroyed: no timer at all then.
        free(t);
        free(n);
        return nullptr;
    }
    t->manager = this;
    t->callback = cb;
    t->free_callback = free_cb;
    t->data = data;
    n->timer = t;
    std::lock_guard<std::mutex> l(mutex_);
    n->next = registry_;
    if (registry_)
        registry_->prev = n;
    registry_ = n;
    return t;
}

// Links t before the first entry that is not earlier, so among equal deadlines the newest comes
// first. The caller holds mutex_ and has already unlinked t. True means that the thread's current
// wait may be too long.
bool timermgr::insert(hm_timer_t* t) {
    hm_timer_t** p = &armed_;
    while (*p && later(t->fire_sec, t->fire_nsec, (*p)->fire_sec, (*p)->fire_nsec))
        p = &(*p)->next;
    t->next = *p;
    *p = t;
    return p == &armed_;
}

bool timermgr::unlink(hm_timer_t** head, hm_timer_t* t) {
    for (hm_timer_t** p = head; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            t->next = nullptr;
            return true;
        }
    }
    return false;
}

void timermgr::free_timer(hm_timer_t* t) {
    if (t->free_callback)
        t->free_callback(t->data);
    free(t);
}

// Takes the timer off both lists, then arms it from the present time, leaves it idle (timeout 0)
// or marks it for destruction. An interval without a timeout is dropped.
void timermgr::reset(hm_timer_t* t, uint32_t timeout, uint32_t interval, int destroy) {
    bool signal = false;
    bool free_now = false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        unlink(&due_, t);
        bool was_head = armed_ == t;
        unlink(&armed_, t);
        // A destroy request sticks: once bit 0 is set, no later call can arm the timer again.
        if (destroy == 1 || (t->flags & 1u)) {
            t->flags |= 1u;
            t->timeout = t->interval = 0;
        } else {
            t->timeout = timeout;
            t->interval = timeout ? interval : 0;
        }
        bool head = false;
        if (t->timeout) {
            tspec now = now_time();
            t->base_sec = now.sec;
            t->base_nsec = now.nsec;
            tspec f = add_ms(now, t->timeout);
            t->fire_sec = f.sec;
            t->fire_nsec = f.nsec;
            head = insert(t);
        }
        // While the callback runs, execute still uses the timer and frees it afterwards. This lets
        // a timer destroy itself from its own callback.
        free_now = destroy == 1 && !(t->flags & 2u);
        signal = was_head || head;
    }
    if (free_now)
        free_timer(t);
    if (signal && wake_)
        semGive(wake_);
}

// The registry entry goes first, so a second destroy from within the timer's own callback finds
// nothing and only logs. The lock is released before reset, which takes the same non-recursive
// mutex.
void timermgr::destroy(hm_timer_t* t) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        reg_node* n = registry_;
        while (n && n->timer != t)
            n = n->next;
        if (!n) {
            hme_app_log(app_, 0, "Attempt to delete missing timer [0x%08x]",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(t)));
            return;
        }
        if (n->prev)
            n->prev->next = n->next;
        else
            registry_ = n->next;
        if (n->next)
            n->next->prev = n->prev;
        free(n);
    }
    reset(t, 0, 0, 1);
}

// Each round decides under the lock and acts without it: wait_ticks 0 means queue a dispatch,
// another value means wait and look again.
void timermgr::thread_main(void* arg) {
    auto* self = static_cast<timermgr*>(arg);
    for (;;) {
        int wait_ticks;
        {
            std::unique_lock<std::mutex> l(self->mutex_);
            if (self->quit_)
                return;
            if (!self->armed_ || self->pending_) {
                // Nothing armed, or a dispatch is on its way: its execution wakes the thread.
                wait_ticks = WAIT_FOREVER;
            } else {
                uint64_t now = rtosMonoNs();
                uint64_t fire = static_cast<uint64_t>(self->armed_->fire_sec) * 1000000000u +
                                static_cast<uint64_t>(self->armed_->fire_nsec);
                if (fire > now) {
                    // Rounded up, so that the thread doesn't wake just before the deadline and 0
                    // stays reserved for a dispatch: 1 ns left gives 1, and 1200000 ns gives 2.
                    wait_ticks = static_cast<int>((fire - now + 999999) / 1000000);
                } else {
                    self->pending_ = 1;
                    wait_ticks = 0;
                }
            }
        }
        if (wait_ticks != 0) {
            // Both ends of this wait lead to reading the timers again: OK is a give (the timers
            // changed, or the manager ends), ERROR a time-out (the armed timer is due). The
            // semaphore is deleted only after this thread has ended.
            (void)semTake(self->wake_, wait_ticks);
            continue;
        }
        hm_iomgr_t* io = self->app_ && self->app_->managers ? self->app_->managers->io : nullptr;
        if (!io || io->trigger_callback(execute, self) != 0) {
            std::lock_guard<std::mutex> l(self->mutex_);
            // Taken back because no execute will clear it; otherwise the thread would wait for a
            // dispatch that was not queued.
            self->pending_ = 0;
            // Without a loop to run them the timers wait for the next change.
            self->quit_ = self->quit_ || !io;
        }
    }
}

// Works with one reading of the clock. A repeat is armed at least 1 ms after that reading, so a
// timer is called at most once in a pass, however short its interval.
void timermgr::execute(hm_iomgr_t*, void* arg) {
    auto* self = static_cast<timermgr*>(arg);
    std::unique_lock<std::mutex> l(self->mutex_);
    self->pending_ = 0;
    tspec now = now_time();
    hm_timer_t** tail = &self->due_;
    while (*tail)
        tail = &(*tail)->next;
    while (self->armed_ &&
           !later(self->armed_->fire_sec, self->armed_->fire_nsec, now.sec, now.nsec)) {
        hm_timer_t* t = self->armed_;
        self->armed_ = t->next;
        t->next = nullptr;
        *tail = t;
        tail = &t->next;
    }
    while (self->due_) {
        hm_timer_t* t = self->due_;
        self->due_ = t->next;
        t->next = nullptr;
        uint32_t dropped = 0;
        if (t->interval) {
            uint32_t elapsed = static_cast<uint32_t>(now.sec - t->base_sec) * 1000u +
                               static_cast<uint32_t>(now.nsec / 1000000) -
                               static_cast<uint32_t>(t->base_nsec / 1000000);
            // For a repeat that runs 1200 ms after the previous one with an interval of 500, (1200
            // - 500) / 500 = 1 interval was missed. The test keeps a shorter elapsed time from
            // wrapping to a huge count.
            dropped = elapsed >= t->interval ? (elapsed - t->interval) / t->interval : 0;
            t->base_sec = now.sec;
            t->base_nsec = now.nsec;
            tspec f = add_ms(now, t->interval);
            t->fire_sec = f.sec;
            t->fire_nsec = f.nsec;
            // Armed again before the callback, so that a set or destroy made in the callback, or
            // its non-zero return, has the last word.
            self->insert(t);
        }
        t->flags |= 2u;
        // The callback may call into the manager, which takes this mutex. Bit 1, set while still
        // locked, keeps the timer allocated meanwhile.
        l.unlock();
        int r = t->callback ? t->callback(t, t->data, dropped) : 0;
        if (r != 0)
            self->reset(t, 0, 0, 0);
        l.lock();
        t->flags &= ~2u;
        if (t->flags & 1u) {
            l.unlock();
            self->free_timer(t);
            l.lock();
        }
    }
    l.unlock();
    // The thread waits while a dispatch is pending; it looks at the head again now.
    if (self->wake_)
        semGive(self->wake_);
}

// ------------------------------------------------------------------------------------------------
// The "timer" plug-in

struct action_timer {
    hm_application_t* app;
    hm_timer_t* timer;
    char* event;
    char* target;
    // Events still to raise: above 0 a countdown, 0 finished, negative without limit.
    int32_t remaining;
    // Calls of fire_queued still in the loop's queue; a record whose timer was destroyed
    // meanwhile stays until the last of them has run (all on the loop's thread).
    int32_t queued;
    bool gone;
};

struct timer_plugin {
    hm_application_t* app;
    hm_string_map* names;
};

// Serves as the timer's free callback and as clean-up for a half-built record. With calls still
// queued it only marks the record; the last fire_queued then comes back here to free it.
void free_record(void* data) {
    auto* r = static_cast<action_timer*>(data);
    if (r->queued > 0) {
        r->gone = true;
        return;
    }
    free(r->event);
    free(r->target);
    free(r);
}

// The countdown drops here, not at expiry. If two calls are queued while remaining is 1, the first
// raises the event and the second finds 0 and returns.
void fire_queued(hm_iomgr_t* io, void* data) {
    auto* r = static_cast<action_timer*>(data);
    --r->queued;
    if (r->gone) {
        if (r->queued == 0)
            free_record(r);
        return;
    }
    if (r->remaining == 0)
        return;
    if (r->remaining > 0)
        --r->remaining;
    _hm_event ev{r->event, r->target, nullptr, 0, 0, nullptr};
    io->trigger_event(&ev);
}

// Queues the event instead of raising it. The non-zero return makes execute disarm the timer at
// the first expiry after the countdown reached 0; the timer stays in the map for reuse.
int on_expiry(hm_timer_t*, void* data, uint32_t) {
    auto* r = static_cast<action_timer*>(data);
    if (r->remaining == 0)
        return 1;
    // Counted before queuing and taken back on failure, so that free_record knows of each call
    // that will still read the record.
    ++r->queued;
    if (r->app->managers->io->trigger_callback(fire_queued, r) != 0)
        --r->queued;
    return 0;
}

struct timer_args {
    char* name = nullptr;
    bool has_rtime = false;
    uint32_t rtime = 0, repeat = 0;
    int32_t count = -1;
};

void timer_arg(uint32_t index, void* value, void* data) {
    auto* a = static_cast<timer_args*>(data);
    switch (index) {
        case 0:
            free(a->name);
            a->name = strdup(static_cast<const char*>(value));
            break;
        case 1:
            a->rtime = hm_value_load<uint32_t>(value);
            a->has_rtime = true;
            break;
        case 2:
            a->repeat = hm_value_load<uint32_t>(value);
            break;
        case 3:
            a->count = static_cast<int32_t>(hm_value_load<uint32_t>(value));
            break;
        default:
            break;
    }
}

// An rtime above 0 starts or restarts the named timer; 0 or none stops and destroys it. For the
// name blink, "timer.blink" is both the map key and the event raised, so a repeated action reuses
// the timer and its record.
int act_timer(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void* user) {
    auto* p = static_cast<timer_plugin*>(user);
    static const hm_arg_desc_t table[] = {{0, "name", "1s0"},
                                          {1, "rtime", "4u1"},
                                          {2, "repeat", "4u1"},
                                          {3, "count", "4u1"},
                                          {0, nullptr, nullptr}};
    timer_args a;
    hm_parse_context_t pc{ctx->app, ctx->control ? static_cast<const void*>(ctx->control)
                                                 : static_cast<const void*>(ctx->layer)};
    hm_argmap_parse(&pc, args, 7, table, timer_arg, &a);
    if (!a.name)
        return 0;
    char event[256];
    snprintf(event, sizeof event, "timer.%s", a.name);
    free(a.name);
    auto* timer = static_cast<hm_timer_t*>(hm_string_map_get(p->names, event));
    action_timer* rec = timer ? static_cast<action_timer*>(hm_timer_get_args(timer)) : nullptr;
    if (!timer) {
        if (a.rtime == 0)
            return 0;
        rec = static_cast<action_timer*>(calloc(1, sizeof(action_timer)));
        if (!rec)
            return 0;
        rec->app = ctx->app;
        rec->event = strdup(event);
        hm_timermgr_t* tm = ctx->app->managers->timer;
        timer = (tm && rec->event) ? tm->create(on_expiry, free_record, rec) : nullptr;
        if (!timer) {
            free_record(rec);
            return 0;
        }
        rec->timer = timer;
        hm_string_map_set(p->names, event, timer);
    }
    rec->remaining = a.rtime ? a.count : 0;
    hm_model_context_t mc{};
    // The event goes to the control that ran the action, else its layer, else the screen. A
    // restart from another object moves the target.
    void* object = ctx->control ? static_cast<void*>(ctx->control)
                   : ctx->layer ? static_cast<void*>(ctx->layer)
                                : static_cast<void*>(ctx->screen);
    hm_assign_model_context(object, &mc);
    free(rec->target);
    rec->target = hm_model_context_to_fqn(&mc, nullptr, 0);
    if (rec->target && !*rec->target) {
        free(rec->target);
        rec->target = nullptr;
    }
    hm_timer_set(timer, a.rtime, a.repeat);
    if (a.rtime == 0) {
        // The map entry is cleared first, because destroying the timer may free it at once.
        hm_string_map_set(p->names, event, nullptr);
        hm_timer_destroy(timer);
    }
    return 0;
}

int timer_plugin_init(hm_application_t* app, const char*, void* data) {
    auto* p = static_cast<timer_plugin*>(data);
    p->app = app;
    p->names = hm_string_map_create(5);
    if (!p->names || !app->managers->action)
        return -1;
    app->managers->action->add_action("hma.timer", act_timer, p);
    return 0;
}

// Has to run before the timer manager's fini, which frees the timers and would leave dangling
// pointers in the map. The action is removed first, so that it adds no timer while the map is
// emptied.
void timer_plugin_fini(hm_application_t* app, void* data) {
    auto* p = static_cast<timer_plugin*>(data);
    if (app->managers->action)
        app->managers->action->rem_action("hma.timer");
    // The named timers go with the plug-in (their records point at this application).
    for (int32_t i = 0; p->names && i < p->names->count; ++i) {
        if (auto* t = static_cast<hm_timer_t*>(p->names->entries[i].value))
            hm_timer_destroy(t);
    }
    hm_string_map_destroy(p->names, nullptr, nullptr);
    free(p);
}

}  // namespace

hm_timermgr_t* hm_timermgr_create() {
    auto* m = new (std::nothrow) timermgr;
    if (!m)
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_timermgr_create");
    return m;
}

hm_timer_t* hm_timer_create(hm_timermgr_t* manager, hm_timer_cb_t cb, hm_timer_free_cb_t free_cb,
                            void* data) {
    if (!manager) {
        hme_app_log(nullptr, 0, "Attempted to create a timer without a timer-mgr");
        return nullptr;
    }
    return manager->create(cb, free_cb, data);
}

void hm_timer_set(hm_timer_t* timer, uint32_t timeout, uint32_t interval) {
    hm_timer_reset(timer, timeout, interval, 0);
}

void hm_timer_reset(hm_timer_t* timer, uint32_t timeout, uint32_t interval, int destroy) {
    if (timer)
        static_cast<timermgr*>(timer->manager)->reset(timer, timeout, interval, destroy);
}

void hm_timer_destroy(hm_timer_t* timer) {
    if (timer)
        static_cast<timermgr*>(timer->manager)->destroy(timer);
}

void* hm_timer_get_args(hm_timer_t* timer) {
    return timer ? timer->data : nullptr;
}

int hme_plugin_timer(hm_plugin_t* d) {
    auto* p = static_cast<timer_plugin*>(calloc(1, sizeof(timer_plugin)));
    if (!p)
        return -1;
    hm_plugin_describe(d, "timer", p, timer_plugin_init, timer_plugin_fini);
    return 0;
}
