/*
 * Turns calls of the display code into named events for the HMI engine, with a format string and a
 * packed payload, and takes the engine's messages back. Building a DisplayEIO starts a receiver
 * task on hmout and an engine task, which starts a helper. Until app_init arrives, sendEvent
 * copies events into a chain of EventMem blocks; the helper then replays them in order, and later
 * events go straight to the application. lock guards collecting and replay, appLock_ the
 * application handle. Many senders share the buffer eio_arg without a lock, so they need one
 * calling task at a time.
 */
#include "display/display_eio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "display/display_app_internal.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/xml_error.h"
#include "hmi/hm_application.h"
#include "hmi/hme_io.h"
#include "hmi/model/hm_renderext.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"

namespace {

// Guards the instance pointer and the race-control state below. display_racectrl keeps it while it
// uses the bridge, so the destructor cannot get past its first step in the meantime.
std::mutex g_instanceLock;
// Null until the constructor has succeeded, and null again from the first step of the destructor.
DisplayEIO* eio_instance = nullptr;
// Handle of the cfg_finished listener. hmengine_init stores it and the handler uses it to remove
// itself after the first event.
void* cfg_finished_listener = nullptr;

// Menu click mailboxes: a value word and a flag byte, the value written first.
std::atomic<uint8_t> menuClickReq{0};
// Written before its flag, so a reader that sees the flag set also finds the value that belongs to
// it. It holds a signed entry index: a payload byte of 3 is stored as 2, and 0 as -1.
std::atomic<int32_t> menuClickValue{0};
// The popup pair works in the same way, but its value is the payload byte as received, 0 to 255,
// without the step down by one.
std::atomic<uint8_t> menuClickPopupReq{0};
std::atomic<int32_t> menuClickPopup{0};

// Race-control element state, kept for a later bridge.
uint32_t rc_hidden = 1, rc_fg = 0, rc_bg = 0;
// At file scope because setData is given the addresses of these variables; the storage outlives
// the call that filled it.
char rc_text[128] = {};

uint8_t debugLevel() {
    return calact_DISP_EIO_DEBUG();
}

// The arguments are evaluated just when the level is reached, so they must not have side effects
// the program relies on. The do/while form makes the macro a single statement, usable in an if
// without braces.
#define EIO_DBG(level, ...)                    \
    do {                                       \
        if (debugLevel() >= (level)) {         \
            syslogx(LOG_DEBUG_P, __VA_ARGS__); \
        }                                      \
    } while (0)

// Same gate, but logged with error priority: used for time-outs, which should stand out once
// tracing is on.
#define EIO_DBG_ERR(level, ...)              \
    do {                                     \
        if (debugLevel() >= (level)) {       \
            syslogx(LOG_ERR_P, __VA_ARGS__); \
        }                                    \
    } while (0)

// A null text counts as length 0. The result is capped at n, so a return of n means "n or longer";
// callers pass an n at or above their limit, and an overlong text still fails their check.
size_t boundedLen(const char* s, size_t n) {
    return s == nullptr ? 0 : strnlen(s, n);
}

// Appends a NUL-terminated text to buf at *pos within cap; false when it does not fit.
bool putText(uint8_t* buf, size_t cap, size_t* pos, const char* text) {
    // The length includes the NUL, and null is written as an empty text. With cap 256 and *pos 8,
    // a text of 247 characters needs 248 bytes and just fits; one of 248 is refused, with buf and
    // *pos left as they were.
    const size_t n = strlen(text != nullptr ? text : "") + 1;
    if (*pos + n > cap) {
        return false;
    }
    memcpy(buf + *pos, text != nullptr ? text : "", n);
    *pos += n;
    return true;
}

// Appends the bytes of v in host order. memcpy is used because the position may be unaligned for
// T, as after a single-byte field. There is no capacity check: the caller must have room for the
// fixed fields.
template <typename T>
void putValue(uint8_t* buf, size_t* pos, T v) {
    memcpy(buf + *pos, &v, sizeof v);
    *pos += sizeof v;
}

// The largest hmout message the receiver takes.
constexpr uint32_t kMaxErrText = 200;

}  // namespace

// Zeroed storage for one block of events. When the allocation fails, entries stays null, which
// sendEvent tests before it chains the block.
EventMem::EventMem() {
    entries = static_cast<Entry*>(calloc(EIO_BLOCK_ENTRIES, sizeof(Entry)));
}

// Frees just the entries below count. insert raises count as its last step, so an entry that
// failed halfway is not visited here; insert has already released what it held.
EventMem::~EventMem() {
    if (entries != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            free(entries[i].format);
            free(entries[i].bigData);
        }
        free(entries);
    }
}

// Keeps a deep copy of one event, because callers reuse eio_arg or pass stack variables while the
// replay may come much later. Payloads up to EIO_INPLACE_DATA bytes live in the entry, larger ones
// on the heap. Returns false when the block is full or memory runs out.
bool EventMem::insert(const char* name, const char* format, const void* data, uint32_t size) {
    if (entries == nullptr || count >= EIO_BLOCK_ENTRIES) {
        return false;
    }
    Entry& e = entries[count];
    // Must be null for an in-place payload: the replay takes bigData whenever it is set, and the
    // destructor frees it.
    e.bigData = nullptr;
    if (size > EIO_INPLACE_DATA) {
        e.bigData = static_cast<uint8_t*>(malloc(size));
        if (e.bigData == nullptr) {
            syslogx(LOG_ERR_P, "EventMem::insert(): unable to allocate buffer (%u bytes)!",
                    static_cast<unsigned>(size));
            return false;
        }
        memcpy(e.bigData, data, size);
    } else if (size > 0 && data != nullptr) {
        memcpy(e.data, data, size);
    }
    e.format = strdup(format != nullptr ? format : "");
    if (e.format == nullptr) {
        free(e.bigData);
        e.bigData = nullptr;
        return false;
    }
    // A name longer than the field is cut. The replay compares this stored copy with
    // "cfg_finished".
    snprintf(e.name, sizeof e.name, "%s", name != nullptr ? name : "");
    e.size = size;
    // Raised last, so count covers complete entries and nothing else.
    ++count;
    return true;
}

DisplayEIO* display_eio_instance() {
    std::lock_guard<std::mutex> g(g_instanceLock);
    return eio_instance;
}

// Acquires the start signal, the channel, the receiver task and the engine task, in this order.
// The channel and its receiver exist before the engine, so its app_init message has a reader. The
// destructor does not run when a constructor throws, so the failure branches undo the earlier
// steps themselves.
DisplayEIO::DisplayEIO(const char* appFile) {
    EIO_DBG(5, "EIO: init");
    // Copied because the engine task may read the path after the constructor has returned and the
    // caller's string is gone.
    snprintf(appFile_, sizeof appFile_, "%s", appFile != nullptr ? appFile : "");
    // Created empty, so that the helper blocks on it until giveStart.
    startSignal = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (startSignal == nullptr) {
        throw XmlError("could not create semaphore");
    }
    channel = hme_io_open("hmout", HME_IO_READER);
    if (channel == nullptr) {
        semDelete(startSignal);
        throw XmlError("DisplayEIO(): failed to open receiver channel hmout");
    }
    taskReceiver = taskSpawn("r_EIO", 128, VX_FP_TASK, 10000, [this] { hmout_handler(this); });
    if (taskReceiver == nullptr) {
        syslogx(LOG_ERR_P, "hmengine_init(): failed to create receiver thread - exiting");
        // Closed here because no receiver runs. Once the receiver is running it closes the channel
        // itself when its loop ends.
        hme_io_close(channel);
        channel = nullptr;
        semDelete(startSignal);
        // A bridge without its receiver would show nothing: the display ends instead.
        throw XmlError("hmengine_init(): failed to create receiver thread - exiting");
    }
    TASK_ID engine =
        taskSpawn("r_HMEngine", 128, VX_FP_TASK, 100000, [this] { hmengine_init(appFile_, this); });
    if (engine == nullptr) {
        // The receiver started already: it is ended in order before the bridge goes.
        if (hme_io_t* w = hme_io_open("hmout", HME_IO_WRITER | HME_IO_NONBLOCK)) {
            // The receiver sits in hme_io_receive; an app_quit message makes it leave its loop and
            // close the channel. That is why this branch, unlike the one above, does not close it.
            hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, "app_quit", "", nullptr, 0);
            hme_io_send(w, b);
            hme_io_free_buffer(b);
            hme_io_close(w);
        }
        // Bounded to two seconds, expressed in ticks. The semaphore is deleted only after this
        // wait.
        taskWait(taskReceiver, 2 * sysClkRateGet());
        semDelete(startSignal);
        throw XmlError("initialization of display engine task failed.");
    }
    taskEngine.store(engine);
    // The level is tested once, at construction. Raising it later does not start the file log,
    // since logFd_ then stays negative and logEvent returns at once.
    if (debugLevel() >= 3) {
        // A fresh log per run: the records of an earlier, longer run never trail this one.
        const std::string host = driveResolve("c:/eio.log");
        logFd_ = host.empty() ? -1 : open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    // Published last, so tasks that ask for the instance get a bridge whose construction is
    // complete.
    std::lock_guard<std::mutex> g(g_instanceLock);
    eio_instance = this;
}

// Shuts down in dependency order: withdraw the instance, release and await the replay, ask the
// application to quit, await the engine, end the receiver, then free what is left. The waits are
// bounded, so a hanging task delays the end but does not block it for good.
DisplayEIO::~DisplayEIO() {
    {
        std::lock_guard<std::mutex> g(g_instanceLock);
        if (eio_instance == this) {
            eio_instance = nullptr;
        }
    }
    // A replay that has not started passes on nothing but the end of the configuration; the
    // helper is released so that it ends.
    stopped.store(1);
    giveStart();
    // The engine may still be loading: wait for its application or for its end.
    for (int i = 0; i < 50 && app.load() == nullptr && !engineDone_.load(); ++i) {
        // Fifty rounds of a tenth of a second, so about five seconds at most. engineDone_ ends the
        // wait early when the engine task gave up without creating an application.
        taskDelay(sysClkRateGet() / 10);
    }
    // The replay ends before the lock is taken for good.
    if (TASK_ID h = taskHelper.load()) {
        taskWait(h, 5 * sysClkRateGet());
    }
    // Held to the end of the destructor. From here on a call of sendEvent would block on it
    // instead of adding to the chain being freed.
    std::lock_guard<std::mutex> hold(lock);
    // An application whose configuration is not yet marked finished gets a fixed three seconds
    // before it is asked to quit.
    if (app.load() != nullptr && configFinished.load() == 0) {
        taskDelay(3 * sysClkRateGet());
    }
    {
        // The engine may have ended meanwhile and be freeing its application.
        std::lock_guard<std::recursive_mutex> g(appLock_);
        if (hm_application_t* a = app.load()) {
            hm_application_send_event(a, nullptr, "hme.quit", "", nullptr, 0);
        }
    }
    if (TASK_ID e = taskEngine.load()) {
        taskWait(e, 10 * sysClkRateGet());
    }
    // The receiver may have ended already, for instance on an app_quit from the application
    // itself. Otherwise it needs a message to wake from its receive call. The writer is opened
    // non-blocking, so that this step does not wait for a reader.
    if (!receiverDone_.load()) {
        if (hme_io_t* w = hme_io_open("hmout", HME_IO_WRITER | HME_IO_NONBLOCK)) {
            hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, "app_quit", "", nullptr, 0);
            hme_io_send(w, b);
            hme_io_free_buffer(b);
            hme_io_close(w);
        }
    }
    if (taskReceiver != nullptr) {
        taskWait(taskReceiver, 2 * sysClkRateGet());
    }
    // Blocks remain here only when the replay did not run, for example because the helper could
    // not be started; flushInitEvents leaves eventMem null. The chain is walked from the newest
    // block to the oldest.
    while (eventMem != nullptr) {
        EventMem* prev = eventMem->prev;
        delete eventMem;
        eventMem = prev;
    }
    if (logFd_ >= 0) {
        close(logFd_);
    }
    // Comes after the waits for the tasks, because the helper may be pending on this semaphore
    // until it is released.
    semDelete(startSignal);
}

// Releases the helper once. The receiver calls this on app_init, the engine task when it cannot
// create the application, and the destructor in any case; the atomic exchange lets just the first
// of them give the semaphore.
void DisplayEIO::giveStart() {
    if (!started_.exchange(true)) {
        semGive(startSignal);
    }
}

// Counts from the newest block back through prev; 0 before the first collected event and after the
// replay.
int32_t DisplayEIO::blockCount() const {
    int32_t n = 0;
    for (EventMem* m = eventMem; m != nullptr; m = m->prev) {
        ++n;
    }
    return n;
}

// Appends one record: time stamp, name and format with semicolons, then the size as four raw
// bytes, the payload and a CR LF. The payload is binary and may itself contain semicolons or line
// ends, so a reader must go by the size. A page change gives "...;scrn_show;4s1 idx;", the size 4
// and the four bytes of the index. name and format must not be null.
void DisplayEIO::logEvent(const char* name, const char* format, const void* data, uint32_t size) {
    if (logFd_ < 0) {
        return;
    }
    std::string rec = std::to_string(time_getTimestamp()) + ";" + name + ";" + format + ";";
    rec.append(reinterpret_cast<const char*>(&size), 4);
    if (data != nullptr) {
        rec.append(static_cast<const char*>(data), size);
    }
    rec += "\r\n";
    if (write(logFd_, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
        syslogx(LOG_CRIT_P, "EIO: log sendEvent failed (%s) (%s) (%d)", name, format,
                static_cast<int>(size));
    }
}

// Logs first, so the record exists even if the application refuses the event. A non-zero result of
// the engine is reported and passed on to the caller.
int DisplayEIO::sendDirect(const char* name, const char* format, const void* data, uint32_t size) {
    logEvent(name, format, data, size);
    int r;
    {
        // Keeps the engine task from withdrawing and freeing the application during the call. The
        // mutex is recursive, so a task that already holds it can send again.
        std::lock_guard<std::recursive_mutex> g(appLock_);
        r = hm_application_send_event(app.load(), nullptr, name, format, data, size);
    }
    if (r != 0) {
        syslogx(LOG_ERR_P, "EIO: sendEvent failed (%s) (%s) (%d)", name, format,
                static_cast<int>(size));
    }
    return r;
}

// Entry point of the senders. In state 0 the event is collected, otherwise it is sent directly.
// flushInitEvents holds the same lock for the whole replay, so an event arriving meanwhile waits
// here and goes out after the collected ones; the order is kept. A return of 0 on the collecting
// path says nothing about delivery.
int DisplayEIO::sendEvent(const char* name, const char* format, const void* data, uint32_t size) {
    {
        std::lock_guard<std::mutex> g(lock);
        if (state_.load() == 0) {
            // A new block is chained when there is none yet or the newest is full. prev leads to
            // older blocks and next to newer ones; eventMem is the newest.
            if (eventMem == nullptr || eventMem->count >= EIO_BLOCK_ENTRIES) {
                auto* block = new (std::nothrow) EventMem;
                if (block == nullptr || block->entries == nullptr) {
                    delete block;
                    return 0;
                }
                block->prev = eventMem;
                if (eventMem != nullptr) {
                    eventMem->next = block;
                }
                eventMem = block;
            }
            eventMem->insert(name, format, data, size);
            return 0;
        }
    }
    // Reached with lock released, so direct sends are serialised by appLock_ alone.
    return sendDirect(name, format, data, size);
}

// Changes the handle under appLock_. When the engine task sets null, a send in progress finishes
// first and later callers see null, so the application can be freed afterwards without a sender
// still inside it.
void DisplayEIO::setAppHandle(hm_application_t* a) {
    std::lock_guard<std::recursive_mutex> g(appLock_);
    app.store(a);
}

// Skips the collecting, whatever the state. Once stopped is set, events other than cfg_finished
// are dropped and reported as 0.
int DisplayEIO::sendEvent_directFastStop(const char* name, const char* format, const void* data,
                                         uint32_t size) {
    if (stopped.load() != 0 && strcmp(name, "cfg_finished") != 0) {
        return 0;
    }
    return sendDirect(name, format, data, size);
}

// Replays the collected events from oldest to newest and frees each block once it is done. Runs in
// the helper task.
void DisplayEIO::flushInitEvents() {
    std::lock_guard<std::mutex> g(lock);
    // State 1 means the replay is running, 2 that it is done. sendEvent only asks whether the
    // state is 0, and it does so under the lock held here.
    state_.store(1);
    EventMem* oldest = eventMem;
    while (oldest != nullptr && oldest->prev != nullptr) {
        oldest = oldest->prev;
    }
    while (oldest != nullptr) {
        for (; oldest->readIndex < oldest->count; ++oldest->readIndex) {
            const EventMem::Entry& e = oldest->entries[oldest->readIndex];
            // Tested for each entry, so a stop during the replay cuts it short. cfg_finished still
            // goes out, because its handler gives the semaphore on which the measuring side is
            // synchronised.
            if (stopped.load() != 0 && strcmp(e.name, "cfg_finished") != 0) {
                continue;
            }
            const void* data = e.bigData != nullptr ? e.bigData : e.data;
            logEvent(e.name, e.format, data, e.size);
            int r;
            {
                // Taken per event instead of around the whole replay, so the engine task can
                // change the handle between two events.
                std::lock_guard<std::recursive_mutex> g(appLock_);
                r = hm_application_send_event(app.load(), nullptr, e.name, e.format, data, e.size);
            }
            if (r != 0) {
                // A missing application could fail for a whole chain of events, hence the
                // flood-limited log here in place of sendDirect's plain one.
                SYSLOGX_FLOOD(LOG_ERR_P, "EIO(flushInitEvents): sendEvent failed (%s) (%s) (%d)",
                              e.name, e.format, static_cast<int>(e.size));
            }
        }
        // Read before the block is deleted. The newer block's prev is cleared because it would
        // otherwise point at freed memory.
        EventMem* next = oldest->next;
        if (next != nullptr) {
            next->prev = nullptr;
        }
        // True for the newest block, the last to be replayed; the chain is then empty and the
        // destructor has nothing left to free.
        if (eventMem == oldest) {
            eventMem = nullptr;
        }
        delete oldest;
        oldest = next;
    }
    state_.store(2);
}

// Body of the helper task. The replay has a task of its own so that the receiver can go on reading
// hmout and the engine can run its loop while the collected events are handed over.
void DisplayEIO::eio_helper(DisplayEIO* bridge) {
    if (semTake(bridge->startSignal, WAIT_FOREVER) != OK) {
        // The start signal lives as long as the bridge, which gives it before it ends, so the
        // wait does not fail; were it to, the replay still runs: nothing collected is lost.
    }
    bridge->flushInitEvents();
}

// Body of the engine task: starts the helper, creates the application, runs its loop until it
// quits and frees it. The helper comes first so that it is already waiting, or at least exists,
// when the start signal is given.
void DisplayEIO::hmengine_init(const char* appFile, DisplayEIO* bridge) {
    // Sets engineDone_ when the function returns, early or late, so the destructor stops waiting
    // for an application that will not come. Declared first, it is destroyed last, after the
    // application has been freed.
    struct Done {
        DisplayEIO* b;
        ~Done() { b->engineDone_.store(true); }
    } done{bridge};
    if (bridge == nullptr || bridge->startSignal == nullptr) {
        syslogx(LOG_ERR_P, "hmengine_init(0x%x, 0x%x): invalid argument",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(appFile)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(bridge)));
        return;
    }
    TASK_ID helper =
        taskSpawn("r_EIO_helper", 128, VX_FP_TASK, 10000, [bridge] { eio_helper(bridge); });
    if (helper == nullptr) {
        syslogx(LOG_ERR_P, "hmengine_init(): failed to create receiver thread - exiting");
        return;
    }
    // Stored before either the application handle or engineDone_ is set. The destructor waits for
    // one of these two before it looks for the helper, so it then finds the handle.
    bridge->taskHelper.store(helper);
    const intptr_t verbosity = calact_DISP_HMENG_DEBUG();
    // The level travels as the pointer value itself, not as the address of a variable. It is set
    // once without an application, to cover the creation, and again below for the new one.
    hm_application_debug(nullptr, 0, reinterpret_cast<const void*>(verbosity), nullptr);
    display_app_prepare();
    // The 4 passed to hm_application_create_args is the length of this array; the two must change
    // together.
    static const char* const argv[] = {"hmio", "channel=hmin", "logger", "syslogx"};
    hm_application_t* a = hm_application_create_args(appFile, 0, argv, 4);
    if (a == nullptr) {
        syslogx(LOG_ERR_P, "hmengine_init(): failed to initialize application");
        // No app_init will come without an application, so the helper is released here; it would
        // otherwise stay pending until the destructor.
        bridge->giveStart();
        return;
    }
    // Lets the application load its resources through res_mgr_get_file_in_mem, which resolves
    // drive paths. Installed before the loop runs.
    if (a->managers != nullptr && a->managers->resource != nullptr) {
        a->managers->resource->set_file_loader(res_mgr_get_file_in_mem);
    }
    // Set before the loop runs, so that events replayed after app_init find their target.
    bridge->setAppHandle(a);
    hm_application_debug(a, 0, reinterpret_cast<const void*>(verbosity), nullptr);
    // Registered before the loop starts and before the handler can be needed: cfg_finished is sent
    // once per configuration and would pass unheard without a listener.
    cfg_finished_listener =
        hm_application_add_event_listener(a, "cfg_finished", cfg_finished_event_handler, nullptr);
    if (cfg_finished_listener == nullptr) {
        syslogx(LOG_ERR_P, "hmengine_init(): failed to register cfg_finished event handler");
    }
    hm_application_run(a);
    // The loop has ended: nobody sends to the application any more.
    bridge->setAppHandle(nullptr);
    display_app_notify("app_quit", "", nullptr, 0);
    hm_application_free(a);
}

// Body of the receiver task. It reads messages until app_quit or a receive error and dispatches on
// the event name. Branches that read the payload ask for its minimum length first, so a known
// event with too short a payload ends in the "unhandled" trace, except err_msg, which has its own.
void DisplayEIO::hmout_handler(DisplayEIO* bridge) {
    if (bridge == nullptr || bridge->channel == nullptr) {
        syslogx(LOG_ERR_P, "hmout_handler(): Received invalid handle - exiting!");
        return;
    }
    hme_io_buffer_t* buffer = nullptr;
    for (;;) {
        if (hme_io_receive(bridge->channel, &buffer) < 0 || buffer == nullptr) {
            syslogx(LOG_ERR_P, "hmout_handler(): Failed to receive channel - exiting!");
            break;
        }
        const char *target = nullptr, *name = nullptr, *format = nullptr;
        const void* payload = nullptr;
        const int32_t size = hme_io_unserialize(buffer, &target, &name, &format, &payload);
        if (name == nullptr || size < 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "hmout_handler(): Failed to read event_name - skip message.");
            // The buffer is not freed here: it goes back into the next hme_io_receive and is
            // released once, after the loop.
            continue;
        }
        const auto* d = static_cast<const uint8_t*>(payload);
        // Zero for a null payload, so the length tests below also protect against reading through
        // a null pointer.
        const uint32_t n = payload != nullptr ? static_cast<uint32_t>(size) : 0;
        if (strcmp(name, "app_init") == 0) {
            // Only the first app_init matters; a repeated one is ignored without a trace.
            if (!bridge->started_.load()) {
                bridge->giveStart();
                EIO_DBG(4, "hmout_handler(): Display app initialized.");
            }
        } else if (strcmp(name, "app_quit") == 0) {
            syslogx(LOG_INFO_P, "hmout_handler(): Display app exiting.");
            break;
        } else if (strcmp(name, "err_msg") == 0) {
            if (n >= 1) {
                // The text ends within the payload whether or not it carries its NUL.
                const int len = static_cast<int>(
                    strnlen(reinterpret_cast<const char*>(d), n < kMaxErrText ? n : kMaxErrText));
                syslogx(LOG_ERR_P, "hmout_handler(): %.*s", len, reinterpret_cast<const char*>(d));
            } else {
                SYSLOGX_FLOOD(LOG_ERR_P, "hmout_handler(): received empty err_msg event");
            }
        } else if (strcmp(name, "menu_focused") == 0 && n >= 1) {
            // The engine counts lines from 1, the menu cells from 0: payload 3 gives focus 2.
            // Payload 0 gives -1, stored as 255, the same value menuHide writes. A new focus also
            // resets the click cell to 255.
            const int line = static_cast<int8_t>(d[0]);
            cal_disp_menu_focus() = static_cast<uint8_t>(line - 1);
            cal_disp_menu_click() = 255;
            EIO_DBG(4, "hmout_handler(): menu focused %d", line);
        } else if (strcmp(name, "menu_selected") == 0 && n >= 1) {
            const int line = static_cast<int8_t>(d[0]);
            // Same conversion as for the focus. The cell keeps the byte, the mailbox its signed
            // form: payload 0 becomes 255 in the cell and -1 in menuClickValue. The flag is set
            // after the value so that menuGetClick does not see it too early.
            const auto click = static_cast<uint8_t>(line - 1);
            cal_disp_menu_click() = click;
            menuClickValue.store(static_cast<int8_t>(click));
            menuClickReq.store(1);
            EIO_DBG(4, "hmout_handler(): received click %d", line);
        } else if (strcmp(name, "page") == 0 && n >= 2) {
            int16_t page = 0;
            // Copied because the payload need not be aligned for a 16-bit read.
            memcpy(&page, d, 2);
            cal_eio_page() = page;
            EIO_DBG(3, "hmout_handler(): Page active %d", page);
        } else if (strcmp(name, "popup_selected") == 0 && n >= 1) {
            menuClickPopup.store(d[0]);
            menuClickPopupReq.store(1);
            EIO_DBG(4, "hmout_handler(): received popup click %d", d[0]);
        } else {
            EIO_DBG(2, "hmout_handler(): received unhandled event '%s', data available '%d'", name,
                    n >= 1 ? 1 : 0);
        }
    }
    hme_io_free_buffer(buffer);
    hme_io_close(bridge->channel);
    bridge->channel = nullptr;
    // Set after the channel is closed. The destructor reads it to decide whether an app_quit
    // message is still needed.
    bridge->receiverDone_.store(true);
}

// ---- Senders ---------------------------------------------------------------------------------

void DisplayEIO::newDisplay(const char* path) {
    // Rendering is stopped first, so that the engine does not draw while the next configuration is
    // being built.
    if (painting != 0) {
        painting = 0;
        EIO_DBG(5, "EIO: stop render");
        sendEvent("paint_off", "", nullptr, 0);
    }
    // The puts must follow the format string field by field. A code is the width in bytes, the
    // type (u, s or f) and a count; "1s0" is a text ending at its NUL. Here four bytes of colour
    // and four single bytes come first, so the path starts at offset 8.
    size_t pos = 0;
    putValue<uint32_t>(eio_arg, &pos, 0);
    putValue<uint8_t>(eio_arg, &pos, 1);
    putValue<uint8_t>(eio_arg, &pos, 1);
    putValue<uint8_t>(eio_arg, &pos, calact_DISP_LUA_DEBUG());
    putValue<uint8_t>(eio_arg, &pos, 0);
    // A path that does not fit suppresses the whole event, so the other variables are not reset
    // either.
    if (!putText(eio_arg, sizeof eio_arg, &pos, path)) {
        syslogx(LOG_ERR_P, "EIO: configuration path too long (%.64s)", path);
        return;
    }
    sendEvent("glob_setvar", "4u1 BG_COLOR 1u1 ALARM 1u1 ALL 1u1 DEBUG 1u1 GRID 1s0 PATH", eio_arg,
              static_cast<uint32_t>(pos));
}

void DisplayEIO::setPage(int32_t idx) {
    EIO_DBG(3, "EIO: go page %d", idx);
    sendEvent("scrn_show", "4s1 idx", &idx, 4);
}

void DisplayEIO::pageBGCol(uint32_t colour) {
    // Drops the top byte: 0xFF102030 is sent as 0x102030.
    const uint32_t c = colour & 0xFFFFFFu;
    EIO_DBG(4, "EIO: page background color 0x%06X", c);
    sendEvent("glob_setvar", "4u1 BG_COLOR", &c, 4);
}

// Starts a verbal table; the entries sent afterwards carry no table name and rely on this order.
// vtabOk is cleared first, so after a refused table its entries are dropped instead of landing in
// the previous one. Both texts with their NULs must stay below 256 bytes: 127 and 126 characters
// make 255 and pass, 127 and 127 are refused.
void DisplayEIO::newVerbTab(const char* name, const char* def) {
    const size_t ln = boundedLen(name, 256), ld = boundedLen(def, 256);
    vtabOk = 0;
    if (ln + ld + 2 >= 256) {
        syslogx(LOG_ERR_P, "EIO: failed to create new verbTab '%.64s' - buffer size insufficient",
                name != nullptr ? name : "");
        return;
    }
    size_t pos = 0;
    putText(eio_arg, sizeof eio_arg, &pos, name);
    putText(eio_arg, sizeof eio_arg, &pos, def);
    EIO_DBG(4, "EIO: new verbal tab '%s' - def '%s'", name, def != nullptr ? def : "");
    sendEvent("vtab_create", "1s0 name 1s0 default", eio_arg, static_cast<uint32_t>(pos));
    vtabOk = 1;
}

// Adds to the table created last. The text is cut to 127 characters.
void DisplayEIO::newVerbTabEntry(int32_t key, const char* text) {
    if (vtabOk == 0) {
        return;
    }
    size_t pos = 0;
    putValue<int32_t>(eio_arg, &pos, key);
    char t[128];
    snprintf(t, sizeof t, "%s", text != nullptr ? text : "");
    putText(eio_arg, sizeof eio_arg, &pos, t);
    EIO_DBG(4, "EIO:   new verbal tab entry (%d, '%s')", key, t);
    sendEvent("vtab_set", "4s1 key 1s0 val", eio_arg, static_cast<uint32_t>(pos));
}

// Clones a control and gives it position and size. The limit of 252 leaves room for the two 16-bit
// coordinates: at most 251 bytes of text plus 4 make 255. elemOk stays 0 after a refusal, so that
// setVar does not apply the settings meant for this control to the one before.
void DisplayEIO::newElement(const char* src, const char* dest, int x, int y, int w, int h) {
    const size_t need = boundedLen(src, 256) + boundedLen(dest, 256) + 2;
    elemOk = 0;
    if (need >= 252) {
        syslogx(LOG_ERR_P, "EIO: failed to clone '%.64s' to '%.64s' - buffer size insufficient",
                src != nullptr ? src : "", dest != nullptr ? dest : "");
        return;
    }
    size_t pos = 0;
    putValue<int16_t>(eio_arg, &pos, static_cast<int16_t>(x));
    putValue<int16_t>(eio_arg, &pos, static_cast<int16_t>(y));
    putText(eio_arg, sizeof eio_arg, &pos, src);
    putText(eio_arg, sizeof eio_arg, &pos, dest);
    EIO_DBG(4, "EIO: clone '%s' to '%s' at (%d, %d) size (%d, %d)", src, dest, x, y, w, h);
    sendEvent("ctrl_create", "2s1 x 2s1 y 1s0 src 1s0 dest", eio_arg, static_cast<uint32_t>(pos));
    // This event names no control, so it has to follow its ctrl_create directly.
    uint16_t size[2] = {static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
    sendEvent("ctrl_setpos", "2u1 width 2u1 height", size, 4);
    elemOk = 1;
}

// Names of up to 18 characters are accepted. The index travels as one signed byte, so it must lie
// within -128 to 127.
void DisplayEIO::setZIndex(const char* ctrl, int idx) {
    if (boundedLen(ctrl, 20) >= 19) {
        syslogx(LOG_ERR_P, "EIO: failed to set Z index %d for '%.32s' - buffer size insufficient",
                idx, ctrl != nullptr ? ctrl : "");
        return;
    }
    size_t pos = 0;
    putValue<int8_t>(eio_arg, &pos, static_cast<int8_t>(idx));
    putText(eio_arg, sizeof eio_arg, &pos, ctrl);
    EIO_DBG(4, "EIO: set Z index %d for '%s'", idx, ctrl);
    sendEvent("ctrl_zindex", "1s1 index 1s0 ctrl", eio_arg, static_cast<uint32_t>(pos));
}

// Clones a control into the current alarm area. It uses the same ctrl_create event as newElement,
// but with an area byte in place of the coordinates. alarmArea must have been set to 0 or more
// beforehand.
void DisplayEIO::newAlarm(const char* src, const char* dest) {
    if (alarmArea < 0) {
        syslogx(LOG_ERR_P, "EIO: clone alarm '%.64s' to '%.64s' at area %d - index illegal",
                src != nullptr ? src : "", dest != nullptr ? dest : "", alarmArea);
        return;
    }
    // One area byte, both texts and their two NULs: texts of 252 characters together make 255 and
    // pass, 253 are refused.
    if (1 + boundedLen(src, 256) + boundedLen(dest, 256) + 2 >= 256) {
        syslogx(LOG_ERR_P,
                "EIO: failed to clone alarm '%.64s' to '%.64s' - buffer size insufficient",
                src != nullptr ? src : "", dest != nullptr ? dest : "");
        elemOk = 0;
        return;
    }
    size_t pos = 0;
    putValue<uint8_t>(eio_arg, &pos, static_cast<uint8_t>(alarmArea));
    putText(eio_arg, sizeof eio_arg, &pos, src);
    putText(eio_arg, sizeof eio_arg, &pos, dest);
    EIO_DBG(4, "EIO: clone alarm '%s' to '%s' at area %d", src, dest, alarmArea);
    sendEvent("ctrl_create", "1u1 area 1s0 src 1s0 dest", eio_arg, static_cast<uint32_t>(pos));
    elemOk = 1;
}

// ctrl must not be null, here and in hideAlarm: its length is taken directly. The size sent
// includes the NUL, which "1s0" needs.
void DisplayEIO::showAlarm(const char* ctrl) {
    EIO_DBG(4, "EIO: show alarm '%s'", ctrl);
    sendEvent("alarm_show", "1s0 ctrl", ctrl, static_cast<uint32_t>(strlen(ctrl) + 1));
}

void DisplayEIO::hideAlarm(const char* ctrl) {
    EIO_DBG(4, "EIO: hide alarm '%s'", ctrl);
    sendEvent("alarm_hide", "1s0 ctrl", ctrl, static_cast<uint32_t>(strlen(ctrl) + 1));
}

// Converts a value given as text into the binary type named by type and sends it for the control
// created last. SINT16 with "-5" gives the format "2s1 <name>" and the two bytes of 0xFFFB.
// Ignored when no control was created successfully.
void DisplayEIO::setVar(const char* name, const char* type, const char* value) {
    if (elemOk == 0 || name == nullptr || type == nullptr) {
        return;
    }
    // code goes into the event's format, bytes is the width written to the payload. The two must
    // agree, or the receiver would read the following bytes wrongly. A text has 0 because its NUL
    // ends it.
    static const struct {
        const char* type;
        const char* code;
        int kind;  // 0 unsigned, 1 signed, 2 float, 3 text
        int bytes;
    } kTypes[] = {{"UINT8", "1u1", 0, 1}, {"UINT16", "2u1", 0, 2}, {"UINT32", "4u1", 0, 4},
                  {"SINT8", "1s1", 1, 1}, {"SINT16", "2s1", 1, 2}, {"SINT32", "4s1", 1, 4},
                  {"FLOAT", "4f1", 2, 4}, {"STRING", "1s0", 3, 0}};
    int t = -1;
    // The bound must match the number of rows in kTypes.
    for (int i = 0; i < 8; ++i) {
        if (strcmp(type, kTypes[i].type) == 0) {
            t = i;
        }
    }
    if (t < 0) {
        syslogx(LOG_ERR_P, "EIO:   setvar: invalid type specifier (%.32s)", type);
        return;
    }
    char format[160];
    // Names are cut at 127 characters.
    snprintf(format, sizeof format, "%s %.127s", kTypes[t].code, name);
    const char* v = value != nullptr ? value : "";
    size_t pos = 0;
    if (kTypes[t].kind == 3) {
        // A text goes out whole or not at all: it must fit the event's argument buffer.
        if (!putText(eio_arg, sizeof eio_arg, &pos, v)) {
            syslogx(LOG_ERR_P, "EIO:   setvar %.64s (type:%s) to '%.32s...' failed - too long",
                    name, type, v);
            return;
        }
    } else {
        char* end = nullptr;
        errno = 0;
        // Carries the three numeric kinds. Integers keep their low bytes, so UINT8 with "300" is
        // sent as 44; a float is moved bit by bit without conversion.
        uint32_t word = 0;
        if (kTypes[t].kind == 0) {
            word = static_cast<uint32_t>(strtoul(v, &end, 10));
        } else if (kTypes[t].kind == 1) {
            word = static_cast<uint32_t>(static_cast<int32_t>(strtol(v, &end, 10)));
        } else {
            const float f = strtof(v, &end);
            memcpy(&word, &f, 4);
        }
        // No number at the start of the text, which includes an empty or null value. Text after a
        // valid number is accepted: "12px" gives 12.
        if (end == v) {
            syslogx(LOG_ERR_P, "EIO:   setvar %.64s (type:%s) to '%.64s' failed - parse error",
                    name, type, v);
            return;
        }
        if (kTypes[t].bytes == 1) {
            putValue<uint8_t>(eio_arg, &pos, static_cast<uint8_t>(word));
        } else if (kTypes[t].bytes == 2) {
            putValue<uint16_t>(eio_arg, &pos, static_cast<uint16_t>(word));
        } else {
            putValue<uint32_t>(eio_arg, &pos, word);
        }
    }
    EIO_DBG(4, "EIO:   setvar %s (type:%s) to '%.64s'", name, type, v);
    sendEvent("ctrl_setvar", format, eio_arg, static_cast<uint32_t>(pos));
}

// Goes through sendEvent like the configuration itself, so it comes after the events sent before
// it, collected or not. cfg_finished_event_handler answers it in the engine.
void DisplayEIO::sendConfigFinished() {
    EIO_DBG(4, "EIO: configuration finished");
    sendEvent("cfg_finished", "", nullptr, 0);
}

// painting remembers the last state asked for, so repeated calls of paintOff or paintOn send
// nothing.
void DisplayEIO::paintOff() {
    if (painting != 0) {
        painting = 0;
        EIO_DBG(5, "EIO: stop render");
        sendEvent("paint_off", "", nullptr, 0);
    }
}

void DisplayEIO::paintOn() {
    if (painting == 0) {
        painting = 1;
        EIO_DBG(5, "EIO: start render");
        sendEvent("paint_on", "", nullptr, 0);
    }
}

// Appends "code name" to a batch format, e.g. "4f1 a" and then "4f1 a 4f1 b". len refers to
// valueFmtLen or popupFmtLen, which the flush resets to 0; the second attempt therefore starts an
// empty format. Must be called before the new value is stored, so that a flush sends just the
// values already named. A single name with its code has to fit EIO_FORMAT_SIZE.
void DisplayEIO::appendFormat(char* fmt, uint16_t& len, int count, const char* code,
                              const char* name, bool values) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int n = snprintf(fmt + len, static_cast<size_t>(EIO_FORMAT_SIZE - len),
                               len == 0 ? "%s %s" : " %s %s", code, name);
        if (n >= 0 && len + n < EIO_FORMAT_SIZE) {
            len = static_cast<uint16_t>(len + n);
            return;
        }
        // snprintf may have written part of the new name; cutting back to the old length leaves
        // the complete names that match the stored values.
        fmt[len] = '\0';
        if (values) {
            EIO_DBG(5, "EIO: flush values, bc format buffer exceeded (%d, %d)", count, len);
            flushValues();
        } else {
            EIO_DBG(5, "EIO: flush popup states, bc format buffer exceeded (%d, %d)", count, len);
            flushPopups();
        }
    }
}

// Adds to a batch that goes out when it holds EIO_MAX_VALUES, when its format is full, or on
// flushValues. Until then the engine does not see the value.
void DisplayEIO::updateValue(const char* name, float value) {
    EIO_DBG(5, "EIO: set value ('%s') : (%6.3f)", name, static_cast<double>(value));
    appendFormat(valueFmt, valueFmtLen, valueCount, "4f1", name, true);
    // valueCount is read after appendFormat, which may have flushed and set it to 0.
    values[valueCount++] = value;
    if (valueCount >= EIO_MAX_VALUES) {
        flushValues();
    }
}

void DisplayEIO::updatePopup(const char* name, float value) {
    // Popups know only shown and hidden: 0.0 gives 0, other values such as 0.5 or -1 give 1.
    const uint8_t v = value != 0.0f ? 1 : 0;
    EIO_DBG(5, "EIO: set popup ('%s') : (%u)", name, v);
    appendFormat(popupFmt, popupFmtLen, popupCount, "1u1", name, false);
    popupStates[popupCount++] = v;
    if (popupCount >= EIO_MAX_VALUES) {
        flushPopups();
    }
}

// Sends the batch as one event: the names are in the format, the values follow in the same order
// with 4 bytes each, so three values make 12 bytes. Count, length and format are reset together;
// they describe the same batch.
void DisplayEIO::flushValues() {
    if (valueCount == 0) {
        return;
    }
    EIO_DBG(5, "EIO: flush %d values", valueCount);
    sendEvent("ctrl_value", valueFmt, values, 4u * valueCount);
    valueCount = 0;
    valueFmtLen = 0;
    valueFmt[0] = '\0';
}

void DisplayEIO::flushPopups() {
    if (popupCount == 0) {
        return;
    }
    EIO_DBG(5, "EIO: flush %d popups", popupCount);
    // One byte per state, so the count is also the payload size.
    sendEvent("ctrl_visible", popupFmt, popupStates, popupCount);
    popupCount = 0;
    popupFmtLen = 0;
    popupFmt[0] = '\0';
}

// Reports both directions: a non-zero timedOut is sent as 1, the return of the data as 0. Names of
// up to 18 characters are accepted.
void DisplayEIO::alarmTimeout(const char* ctrl, uint8_t timedOut) {
    if (boundedLen(ctrl, 20) >= 19) {
        syslogx(LOG_ERR_P,
                "EIO: failed to set alarm timeout for '%.32s' - buffer size insufficient",
                ctrl != nullptr ? ctrl : "");
        return;
    }
    size_t pos = 0;
    putValue<uint8_t>(eio_arg, &pos, timedOut != 0 ? 1 : 0);
    putText(eio_arg, sizeof eio_arg, &pos, ctrl);
    EIO_DBG_ERR(3, "EIO: alarm %s for %s", timedOut != 0 ? "timeout" : "reconnect", ctrl);
    sendEvent("alarm_timeout", "1u1 timeout 1s0 ctrl", eio_arg, static_cast<uint32_t>(pos));
}

void DisplayEIO::dataTimeout(const char* ctrl) {
    size_t pos = 0;
    if (!putText(eio_arg, sizeof eio_arg, &pos, ctrl)) {
        return;
    }
    EIO_DBG_ERR(3, "EIO: data timeout for %s", ctrl);
    sendEvent("ctrl_timeout", "1s0 ctrl", eio_arg, static_cast<uint32_t>(pos));
}

void DisplayEIO::writeBmpDump(const char* path) {
    if (path == nullptr) {
        syslogx(LOG_ERR_P, "EIO: write bmp dump got invalid path");
        return;
    }
    char p[256];
    // The path is cut to 255 characters.
    snprintf(p, sizeof p, "%s", path);
    EIO_DBG(3, "EIO: write bmp dump %s", p);
    sendEvent("scrn_dump", "1s0 path", p, static_cast<uint32_t>(strlen(p) + 1));
}

// ---- Menu senders ----------------------------------------------------------------------------

namespace {

// At most max characters of text (the engine's fields have fixed sizes).
void putCut(uint8_t* buf, size_t* pos, const char* text, size_t max) {
    // Cuts the text to max and treats null as empty. There is no capacity check, so the caller's
    // max must leave room for the text and its NUL behind the fixed fields.
    const size_t n = boundedLen(text, max);
    if (n > 0) {
        memcpy(buf + *pos, text, n);
    }
    buf[*pos + n] = '\0';
    *pos += n + 1;
}

// The texts one after the other, all of them or false.
bool putTexts(uint8_t* buf, size_t cap, size_t* pos, std::initializer_list<const char*> texts) {
    // Stops at the first text that does not fit. Those before it are already in the buffer and
    // *pos has moved, so the caller must drop the buffer on false.
    for (const char* t : texts) {
        if (!putText(buf, cap, pos, t)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void DisplayEIO::menuCreate(int32_t idx, const char* title) {
    size_t pos = 0;
    putValue<int32_t>(eio_arg, &pos, idx);
    putCut(eio_arg, &pos, title, 127);
    EIO_DBG(4, "EIO: create menu(%d)=%s", idx, title != nullptr ? title : "");
    sendEvent("menu_create", "4s1 idx 1s0 title", eio_arg, static_cast<uint32_t>(pos));
    // Settings that follow belong to menu entries, never to the last control.
    elemOk = 0;
}

void DisplayEIO::menuInsert(int32_t idx, int8_t click, const char* text) {
    size_t pos = 0;
    putValue<int32_t>(eio_arg, &pos, idx);
    putValue<int8_t>(eio_arg, &pos, click);
    // Four bytes of index, one of click, 250 characters and the NUL make 256 at most.
    putCut(eio_arg, &pos, text, 250);
    EIO_DBG(4, "EIO: menu insert (%d) (%s)", idx, text != nullptr ? text : "");
    sendEvent("menu_insert", "4s1 idx 1s1 click 1s0 text", eio_arg, static_cast<uint32_t>(pos));
}

// Sends the same menu_insert event as menuInsert, with two more fields. These take two bytes from
// the text, whose limit is 248 here: 4 + 3 + 248 + 1 is again 256.
void DisplayEIO::menuInsertValue(int32_t idx, int8_t click, int8_t disp, int8_t dec,
                                 const char* text) {
    size_t pos = 0;
    putValue<int32_t>(eio_arg, &pos, idx);
    putValue<int8_t>(eio_arg, &pos, click);
    putValue<int8_t>(eio_arg, &pos, disp);
    putValue<int8_t>(eio_arg, &pos, dec);
    putCut(eio_arg, &pos, text, 248);
    EIO_DBG(4, "EIO: menu insert (%d) (%s)", idx, text != nullptr ? text : "");
    sendEvent("menu_insert", "4s1 idx 1s1 click 1s1 disp 1s1 dec 1s0 text", eio_arg,
              static_cast<uint32_t>(pos));
}

void DisplayEIO::menuVtab(int32_t idx, const char* vtab) {
    size_t pos = 0;
    putValue<int32_t>(eio_arg, &pos, idx);
    putCut(eio_arg, &pos, vtab, 127);
    EIO_DBG(4, "EIO: menu vtab(%d)=%s", idx, vtab != nullptr ? vtab : "");
    sendEvent("menu_vtab", "4s1 idx 1s0 vtab", eio_arg, static_cast<uint32_t>(pos));
}

// Besides hiding the menu, sets both cells to 255, so that no focus or click of the hidden menu is
// left standing.
void DisplayEIO::menuHide(int32_t idx) {
    EIO_DBG(4, "EIO: hide menu (%d)", idx);
    sendEvent("menu_hide", "4s1 idx", &idx, 4);
    cal_disp_menu_focus() = 255;
    cal_disp_menu_click() = 255;
}

void DisplayEIO::menuShow(int32_t idx, int32_t focus) {
    // The engine counts lines from 1: focus 0 is sent as 1, and -1 as 0. It is the reverse of the
    // step in hmout_handler.
    const int32_t data[2] = {idx, focus + 1};
    EIO_DBG(4, "EIO: show menu (%d), focus (%d)", idx, focus);
    sendEvent("menu_show", "4s1 idx 4s1 focus", data, 8);
}

void DisplayEIO::menuKey(int32_t key) {
    EIO_DBG(4, "EIO: menu key (%d)", key);
    sendEvent("menu_key", "4s1 key", &key, 4);
}

void DisplayEIO::menuUpdateValue(int32_t idx, int32_t element, float value) {
    size_t pos = 0;
    putValue<int32_t>(eio_arg, &pos, idx);
    putValue<int32_t>(eio_arg, &pos, element);
    putValue<float>(eio_arg, &pos, value);
    EIO_DBG(5, "EIO: menu value (%d,%d) : (%6.3f)", idx, element, static_cast<double>(value));
    sendEvent("menu_value", "4s1 idx 4s1 element 4f1 value", eio_arg, static_cast<uint32_t>(pos));
}

void DisplayEIO::menuUpdateText(int32_t idx, int32_t element, const char* text) {
    size_t pos = 0;
    putValue<int32_t>(eio_arg, &pos, idx);
    putValue<int32_t>(eio_arg, &pos, element);
    // Two indices, 119 characters and the NUL make 128 bytes at most.
    putCut(eio_arg, &pos, text, 119);
    EIO_DBG(4, "EIO: menu text (%d) (%s)", idx, text != nullptr ? text : "");
    sendEvent("menu_text", "4s1 idx 4s1 element 1s0 text", eio_arg, static_cast<uint32_t>(pos));
}

// Builds the popup in a local buffer of its own, as five texts can outgrow the other menu events.
// Three style bytes leave 509 bytes, that is 504 characters for the texts together. If they do not
// fit, nothing is sent.
void DisplayEIO::menuShowMsg(const char* title, const char* text, const char* img, const char* next,
                             const char* prev, uint8_t sel, uint8_t titleSize, uint8_t textSize) {
    uint8_t buf[512];
    size_t pos = 0;
    putValue<uint8_t>(buf, &pos, sel);
    putValue<uint8_t>(buf, &pos, titleSize);
    putValue<uint8_t>(buf, &pos, textSize);
    // The payload order follows the format below, not the parameter list: img comes last.
    if (!putTexts(buf, sizeof buf, &pos, {title, text, next, prev, img})) {
        syslogx(LOG_WARN_P, "EIO: menu popup out of space (%.64s)", title != nullptr ? title : "");
        return;
    }
    EIO_DBG(4, "EIO: menu popup (%s) (%u)", title != nullptr ? title : "",
            static_cast<unsigned>(sel));
    sendEvent("menu_popup",
              "1u1 sel 1u1 titlesize 1u1 textsize 1s0 title 1s0 text 1s0 next "
              "1s0 prev 1s0 img",
              buf, static_cast<uint32_t>(pos));
}

// Five bytes of position and cursor leave 123 of the 128, so the three texts may have 120
// characters together. As with the message popup, it is all or nothing.
void DisplayEIO::menuShowEditNum(const char* title, const char* text, const char* bg, int32_t pos,
                                 uint8_t cursor) {
    uint8_t buf[128];
    size_t at = 0;
    putValue<int32_t>(buf, &at, pos);
    putValue<uint8_t>(buf, &at, cursor);
    if (!putTexts(buf, sizeof buf, &at, {title, text, bg})) {
        syslogx(LOG_WARN_P, "EIO: menu editnum out of space (%.64s)",
                title != nullptr ? title : "");
        return;
    }
    EIO_DBG(4, "EIO: menu editnum (%s) (%s)(%s) (%d) (%u)", title != nullptr ? title : "",
            text != nullptr ? text : "", bg != nullptr ? bg : "", pos,
            static_cast<unsigned>(cursor));
    sendEvent("menu_editnum", "4s1 pos 1u1 cursor 1s0 title 1s0 text 1s0 bg", buf,
              static_cast<uint32_t>(at));
}

// Fetches a click once: returns 1 and clears the flag, or returns 0 with *out untouched. The
// mailbox holds a single click, so a newer one replaces one not yet fetched. The value can be -1.
int DisplayEIO::menuGetClick(int* out) {
    if (out == nullptr || menuClickReq.load() == 0) {
        return 0;
    }
    *out = menuClickValue.load();
    menuClickReq.store(0);
    return 1;
}

// Same protocol for popups; the value is the byte the engine sent, 0 to 255.
int DisplayEIO::menuGetPopupClick(int* out) {
    if (out == nullptr || menuClickPopupReq.load() == 0) {
        return 0;
    }
    *out = menuClickPopup.load();
    menuClickPopupReq.store(0);
    return 1;
}

// Sets an engine variable directly, without the event queue: with no application running, the
// value is refused and not collected. type is an index into formats, for instance 2 for a 32-bit
// unsigned value and 7 for a text.
void DisplayEIO::setData(const char* key, uint32_t type, const void* value) {
    static const char* const formats[] = {"1u1", "2u1", "4u1", "1s1", "2s1", "4s1", "4f1", "1s0"};
    // Covers both the test of the handle and the call, so the application cannot be withdrawn in
    // between.
    std::lock_guard<std::recursive_mutex> g(appLock_);
    hm_application_t* a = app.load();
    if (a == nullptr || key == nullptr || value == nullptr || type >= 8) {
        syslogx(LOG_ERR_P, "EIO:   setData invalid: handle 0x%08X, key 0x%08X, format %u,",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(a)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(key)), type);
        return;
    }
    if (hm_application_set_data_static(a, key, formats[type], const_cast<void*>(value)) != 0) {
        syslogx(LOG_ERR_P, "EIO: setData failed (%s) (%s)", key, formats[type]);
    }
}

// Stores the new state even without a bridge, then passes it on if there is one. Text beyond 127
// characters is cut.
void display_racectrl(uint32_t hidden, uint32_t fgcol, uint32_t bgcol, const char* text) {
    std::lock_guard<std::mutex> g(g_instanceLock);
    rc_hidden = hidden;
    rc_fg = fgcol;
    rc_bg = bgcol;
    snprintf(rc_text, sizeof rc_text, "%s", text != nullptr ? text : "");
    if (eio_instance != nullptr) {
        // When showing, colours and text go first and grd_hidden last, so the element appears with
        // its new content. When hiding, they are not sent, as nobody would see them.
        if (hidden == 0) {
            eio_instance->setData("LRaceCtrl.RaceCtrl.fgcol", 2, &rc_fg);
            eio_instance->setData("LRaceCtrl.RaceCtrl.bgcol", 2, &rc_bg);
            eio_instance->setData("LRaceCtrl.RaceCtrl.text", 7, rc_text);
        }
        eio_instance->setData("LRaceCtrl.RaceCtrl.grd_hidden", 2, &rc_hidden);
    }
    if (hidden != 0) {
        syslogx(LOG_INFO_P, "Hide racectrl!!");
    } else {
        syslogx(LOG_INFO_P, "Show racectrl '%s'!!", rc_text);
    }
}

// Runs in the engine when the configuration has been taken in. It signals the task waiting for the
// display, removes itself and tells the bridge.
void cfg_finished_event_handler(hm_application_t* a, _hm_event* /*event*/, void* /*data*/) {
    // Opened by name with OM_CREATE, so it does not matter which side gets there first.
    SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    if (sync != nullptr) {
        semGive(sync);
        semClose(sync);
        syslogx(LOG_INFO_P, "EIO ready to receive meas data");
    } else {
        syslogx(LOG_INFO_P, "EIO app ready handshake failed");
    }
    // One-shot: clearing the handle keeps a second run from removing the listener twice.
    if (cfg_finished_listener != nullptr) {
        hm_application_rem_event_listener(a, cfg_finished_listener);
        cfg_finished_listener = nullptr;
    }
    // Null once the destructor has withdrawn the instance; there is then nobody left to tell.
    if (DisplayEIO* b = display_eio_instance()) {
        b->configFinishedComplete();
    }
}

// Reads a whole file into malloc memory, which passes to the caller; nothing here keeps it. No NUL
// is added, so *size is the valid length. On failure the result is null and *size, if given, is 0.
void* res_mgr_get_file_in_mem(void* /*resourceManager*/, const char* name, uint32_t* size) {
    if (size == nullptr) {
        return nullptr;
    }
    *size = 0;
    if (name == nullptr) {
        return nullptr;
    }
    static const char kPrefix[] = "/romfs/display/";
    // A rooted name that contains a drive must start with the prefix, which is then removed:
    // "/romfs/display/c:/a.png" becomes "c:/a.png". With another prefix the file counts as
    // missing. Names without a colon or without the leading slash go to driveResolve unchanged.
    if (name[0] == '/' && strchr(name, ':') != nullptr) {
        if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) {
            return nullptr;
        }
        name += sizeof kPrefix - 1;
    }
    const std::string host = driveResolve(name);
    FILE* f = host.empty() ? nullptr : fopen(host.c_str(), "rb");
    if (f == nullptr) {
        return nullptr;
    }
    // Stays -1 when the seek fails, so a failed seek and a failed ftell take the same error
    // branch.
    long len = -1;
    if (fseek(f, 0, SEEK_END) == 0) {
        len = ftell(f);
        fseek(f, 0, SEEK_SET);
    }
    if (len < 0) {
        syslogx(LOG_ERR_P, "get_filesize_zrf_safe() failed to get filesize");
        fclose(f);
        return nullptr;
    }
    // At least one byte is requested, so that an empty file gives a non-null pointer with size 0
    // and is not mistaken for a failure.
    void* buf = malloc(len > 0 ? static_cast<size_t>(len) : 1);
    if (buf == nullptr || fread(buf, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) {
        free(buf);
        fclose(f);
        return nullptr;
    }
    if (fclose(f) != 0) {
        syslogx(LOG_ERR_P, "res_mgr_get_file_in_mem: Leaking file ptr: %s", name);
    }
    *size = static_cast<uint32_t>(len);
    return buf;
}
