/*
 * Keeps one list of actions that several writers work through at their own pace, and drops the
 * part they have passed. A writer is subscribed to a slot, whose number is its id and whose
 * iterator marks its place; it then calls executeNext(), or executeCurrent() to run the same
 * action again. The backend's task calls cycle() to cut finished nodes and to drop writers that
 * are dead or hold up an oversized list. The list lock guards the slots, while the executing flag
 * keeps nodes and iterators alive for a writer that is dropped in the middle of an action.
 */
#include "logging/store/store_backend_internal.h"

#include <cstdio>
#include <cstring>

#include "frame/syslogx.h"
#include "logging/store/store_vfile_internal.h"

namespace measure::store {

namespace {
constexpr int BACKEND_PRIORITY = 146;
constexpr uint32_t BACKEND_STACK = 10000;
}  // namespace

int Backend::ticksMainLoop() {
    return sysClkRateGet() / 10;
}

int Backend::ticksOversizeMax() {
    return 10 * sysClkRateGet();
}

Backend::Backend(int measIdx, bool startTask) : measIdx_(measIdx) {
    if (startTask) {
        char name[32];
        snprintf(name, sizeof name, "r_MeasBackend%d", measIdx + 1);
        if (!taskStart(name, BACKEND_PRIORITY, BACKEND_STACK, STORE_TASK_OPTIONS, STORE_TASK_CPU)) {
            throw "Backend::Backend() taskStart failed.";
        }
    }
}

// The order matters. The backend's own task ends first, so no cycle() runs beside this. All
// writers are then told to stop before any is waited for, which lets them wind down together.
// Iterators and nodes go last, when no writer can use them.
Backend::~Backend() {
    taskStop(WAIT_FOREVER);
    {
        ScopeLock sl(static_cast<List<Action>*>(this), "~Backend");
        for (Writer* w : registered_) {
            if (w != nullptr) {
                w->taskStopAsync();
            }
        }
        for (uint32_t i = 0; i < BACKEND_WRITERS; i++) {
            Writer* w = subscribed_[i];
            if (w != nullptr) {
                unsubscribeLocked(static_cast<uint8_t>(i));
            }
        }
    }
    // Writers end outside the lock: a writer's last step may want it (unsubscribing itself).
    // A writer that does not end in time is still stopped without limit, so that it never runs
    // on a freed list.
    for (Writer*& w : registered_) {
        if (w == nullptr) {
            continue;
        }
        if (!w->taskStop(3 * sysClkRateGet())) {
            syslogx(LOG_CRIT_152_P,
                    "Backend::~Backend() taskStop on writer %u failed - dangling reference!",
                    static_cast<unsigned>(&w - registered_));
            w->taskStop(WAIT_FOREVER);
        }
        delete w;
        w = nullptr;
    }
    for (uint32_t i = 0; i < BACKEND_WRITERS; i++) {
        delete iters_[i];
        iters_[i] = nullptr;
        delete drainIters_[i];
        drainIters_[i] = nullptr;
    }
    clear();
}

// A registered writer belongs to the backend, whose destructor deletes it; on false, or after
// deregisterWriter(), it stays with the caller.
bool Backend::registerWriter(Writer* w) {
    ScopeLock sl(static_cast<List<Action>*>(this), "Backend::registerWriter");
    for (Writer*& slot : registered_) {
        if (slot == nullptr) {
            slot = w;
            return true;
        }
    }
    return false;
}

bool Backend::deregisterWriter(Writer* w) {
    ScopeLock sl(static_cast<List<Action>*>(this), "Backend::deregisterWriter");
    for (Writer*& slot : registered_) {
        if (slot == w) {
            slot = nullptr;
            return true;
        }
    }
    return false;
}

bool Backend::subscribeData(Writer* w) {
    ScopeLock sl(static_cast<List<Action>*>(this), "Backend::subscribeData");
    if (w == nullptr || w->id() != WRITER_ID_NONE || subscribedCount_ >= BACKEND_WRITERS) {
        return false;
    }
    const bool head = headSubscription();
    ActionIterator* it = createIterator(head ? "List::iterator" : "List::tailIterator", !head);
    if (it == nullptr) {
        return false;
    }
    int slot = -1;
    // The search goes on from the slot after the last one given out, so a freed id is not reused
    // at once: after id 2 it begins at 3. A slot still draining is passed over because its old
    // writer may be inside an action.
    for (uint32_t tries = 0; tries < BACKEND_WRITERS; tries++) {
        if (subscribed_[nextSlot_] == nullptr && draining_[nextSlot_] == nullptr) {
            slot = nextSlot_;
            break;
        }
        nextSlot_ = static_cast<uint8_t>((nextSlot_ + 1) % BACKEND_WRITERS);
    }
    if (slot < 0) {
        delete it;
        return false;
    }
    // unsubscribeLocked() leaves the detached iterator of an idle writer in its slot; it is freed
    // here, when the slot is used again.
    delete iters_[slot];
    const auto id = static_cast<uint8_t>(slot);
    virtualFiles.registerWriter(measIdx_, id);
    w->setID(id);
    iters_[slot] = it;
    char task[24] = {};
    get_task_name(task, sizeof task);
    snprintf(names_[slot], sizeof names_[slot], "%.20s", task);
    subscribed_[slot] = w;
    subscribedCount_++;
    syslogx(LOG_INFO_152_P, "Backend::subscribeData() writer attached %s (%u)", names_[slot], id);
    nextSlot_ = static_cast<uint8_t>((id + 1) % BACKEND_WRITERS);
    return true;
}

bool Backend::unsubscribeData(Writer* w) {
    ScopeLock sl(static_cast<List<Action>*>(this), "Backend::unsubscribeData");
    if (w == nullptr || w->id() >= BACKEND_WRITERS || subscribed_[w->id()] != w) {
        return false;
    }
    unsubscribeLocked(w->id());
    return true;
}

// Under the list lock.
void Backend::unsubscribeLocked(uint8_t id) {
    Writer* w = subscribed_[id];
    subscribedCount_--;
    subscribed_[id] = nullptr;
    ActionIterator* it = iters_[id];
    if (it != nullptr) {
        it->detachFromList();
    }
    // Detached first, then the flag read: a writer that sets the flag after this sees the
    // detached iterator and steps to nothing.
    if (w->executing.load(std::memory_order_seq_cst)) {
        draining_[id] = w;
        drainIters_[id] = it;
        iters_[id] = nullptr;
    }
    w->setID(WRITER_ID_NONE);
    virtualFiles.deregisterWriter(measIdx_, id);
    syslogx(LOG_INFO_152_P, "Backend::unsubscribeData() writer detached %s (%u)", names_[id], id);
    names_[id][0] = '\0';
}

Action* Backend::next(Writer& w) {
    const uint8_t id = w.id();
    if (id >= BACKEND_WRITERS) {
        SYSLOGX_FLOOD(LOG_CRIT_152_P, "Backend::next() called with illegal writer id (%u)", id);
        return nullptr;
    }
    ActionIterator* it = iters_[id];
    if (it == nullptr || !it->attached()) {
        return nullptr;
    }
    return it->step();
}

// The flag is raised before the iterator is looked at. Together with the opposite order in
// unsubscribeLocked(), either the writer sees the detachment or the backend sees the flag. Returns
// -1 when there was nothing to run, otherwise the result of Action::execute().
int Backend::executeNext(Writer& w) {
    w.executing.store(true, std::memory_order_seq_cst);
    int rc = -1;
    if (Action* a = next(w)) {
        w.currentAction = a;
        rc = a->execute(w);
        w.currentAction = nullptr;
    }
    w.executing.store(false, std::memory_order_seq_cst);
    return rc;
}

// Runs the action the iterator already stands on, without stepping, so it can be repeated after a
// failure.
int Backend::executeCurrent(Writer& w) {
    w.executing.store(true, std::memory_order_seq_cst);
    int rc = -1;
    const uint8_t id = w.id();
    ActionIterator* it = id < BACKEND_WRITERS ? iters_[id].load() : nullptr;
    // Flag first, then the attachment: a drop after this keeps the node until the flag clears.
    if (it != nullptr && it->attached()) {
        if (Node<Action>* n = it->current(); n != nullptr && n->action != nullptr) {
            w.currentAction = n->action;
            rc = n->action->execute(w);
            w.currentAction = nullptr;
        }
    }
    w.executing.store(false, std::memory_order_seq_cst);
    return rc;
}

// Counts the data frames the writer has yet to handle. Standing on the first of four nodes, it
// loses all four if it still holds that one, otherwise the last three. It needs subscribed_ and
// iters_, so it has to run before unsubscribeLocked().
void Backend::countLost(uint8_t id, uint32_t* frames, uint32_t* records) {
    *frames = 0;
    *records = 0;
    ActionIterator* it = iters_[id];
    Node<Action>* n = it != nullptr ? it->current() : nullptr;
    if (n == nullptr) {
        n = head();
    } else if (!subscribed_[id]->holdsCurrent()) {
        n = n->next.load(std::memory_order_acquire);
    }
    for (; n != nullptr; n = n->next.load(std::memory_order_acquire)) {
        uint32_t r = 0;
        if (n->action != nullptr && n->action->frameRecords(&r)) {
            (*frames)++;
            *records += r;
        }
    }
}

void Backend::getMeasValues(uint32_t* bytesOut, uint32_t* peakBytesOut, uint32_t* countOut,
                            uint32_t* peakCountOut) {
    ScopeLock sl(static_cast<List<Action>*>(this), "Backend::getMeasValues");
    *bytesOut = bytes();
    *peakBytesOut = peakBytes();
    *countOut = count();
    *peakCountOut = peakCount();
}

bool Backend::isWriterDataFlushed(uint8_t typeMask) {
    ScopeLock sl(static_cast<List<Action>*>(this), "Backend::isWriterDataFlushed");
    if (count() == 0) {
        return true;
    }
    // Positions keep counting across cuts: with 100 nodes removed and 5 in the list, the last one
    // has position 104.
    const uint32_t last = removed() + count() - 1;
    for (uint32_t i = 0; i < BACKEND_WRITERS; i++) {
        Writer* w = subscribed_[i];
        // A writer whose drive refuses data holds it until there is room again, and drops none
        // of it: everything the drive takes now is written.
        if (w == nullptr || (w->type() & typeMask) == 0 || w->waitsForDrive()) {
            continue;
        }
        if (iters_[i].load()->current() == nullptr || iters_[i].load()->position() != last) {
            return false;
        }
    }
    return true;
}

// Each call takes one loop period off the countdown, so only cycle() may call it, once per pass.
// With 100 ticks a second the countdown starts at 1000 and loses 10 a call, so it ends after 100
// calls. The result is true only if the list is then no smaller than at the start of the period;
// if it shrank but is still too large, a new period begins.
bool Backend::checkOversizeTimeout() {
    const uint32_t b = bytes();
    if (oversizeStart_ == 0) {
        if (b > BACKEND_OVERSIZE_BYTES) {
            oversizeStart_ = b;
            oversizeCountdown_ = ticksOversizeMax();
        }
        return false;
    }
    oversizeCountdown_ -= ticksMainLoop();
    if (b <= BACKEND_OVERSIZE_BYTES) {
        oversizeStart_ = 0;
        return false;
    }
    if (oversizeCountdown_ < 1) {
        const bool stuck = b >= oversizeStart_;
        oversizeStart_ = b;
        oversizeCountdown_ = ticksOversizeMax();
        return stuck;
    }
    return false;
}

// Until this span is over, new writers start at the head of the list; later ones start at the
// tail. Checking running() lets a stop request end the wait early.
void Backend::taskStartCallback() {
    const uint64_t start = tickGet();
    const uint64_t span =
        static_cast<uint64_t>(BACKEND_HEAD_SUBSCRIPTION_MS) * sysClkRateGet() / 1000;
    while (running() && tickGet() - start < span) {
        taskDelay(ticksMainLoop());
    }
    headSubscription_.store(false, std::memory_order_release);
}

bool Backend::taskMain() {
    cycle();
    taskDelay(ticksMainLoop());
    return true;
}

void Backend::cycle() {
    List<Action>* cut = nullptr;
    {
        ScopeLock sl(static_cast<List<Action>*>(this), "Backend::run_checkWriters");
        const bool oversize = checkOversizeTimeout();
        // A node is cut once it lies below every writer's current node; a writer on no node
        // yet holds from the position it started at.
        uint32_t lowest = count() > 0 ? removed() + count() - 1 : removed();
        int slowest = -1;
        for (uint32_t i = 0; i < BACKEND_WRITERS; i++) {
            Writer* w = subscribed_[i];
            if (w == nullptr) {
                continue;
            }
            // Read before a dead writer is dropped, so its position still holds back the cut in
            // this pass.
            const uint32_t pos = iters_[i].load()->position();
            if (pos < lowest) {
                lowest = pos;
                slowest = static_cast<int>(i);
            }
            if (!w->alive()) {
                syslogx(LOG_ERR_152_P,
                        "Backend::taskMain(): removing writer %s (%u) that is no longer alive!",
                        names_[i], i);
                unsubscribeLocked(static_cast<uint8_t>(i));
            }
        }
        for (uint32_t i = 0; i < BACKEND_WRITERS; i++) {
            if (draining_[i] == nullptr) {
                continue;
            }
            // While the flag is set, the node the dropped writer stands on must survive. Once it
            // is clear, the iterator can go and the slot is free for subscribeData().
            if (draining_[i]->executing.load(std::memory_order_seq_cst)) {
                const uint32_t pos = drainIters_[i]->position();
                if (pos < lowest) {
                    lowest = pos;
                }
            } else {
                delete drainIters_[i];
                drainIters_[i] = nullptr;
                draining_[i] = nullptr;
            }
        }
        if (removed() < lowest) {
            cut = removeSublist(lowest - removed());
        }
        // The slot is checked again because the slowest writer may just have been dropped as dead.
        // The log line and countLost() come before unsubscribeLocked(), which clears the name and
        // the slot.
        if (oversize && slowest >= 0 && subscribed_[slowest] != nullptr) {
            syslogx(LOG_ERR_152_P,
                    "Backend::taskMain(): removing writer %s (%u) list size exceeded!",
                    names_[slowest], static_cast<unsigned>(slowest));
            Writer* w = subscribed_[slowest];
            uint32_t frames = 0;
            uint32_t records = 0;
            countLost(static_cast<uint8_t>(slowest), &frames, &records);
            unsubscribeLocked(static_cast<uint8_t>(slowest));
            w->reportLost(frames, records);
        }
    }
    // Deleted after the lock is released, so that the destructors of the actions, which may delete
    // whole virtual files, do not hold up the writers.
    delete cut;
}

}  // namespace measure::store
