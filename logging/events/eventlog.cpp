/*
 * Packs events into commands, queues them and files received ones in the measurements. Producers
 * call eventlogging_send, which puts a command into a bounded queue without waiting;
 * eventloggingServiceTask passes the queued commands on to the bus. Received commands reach
 * eventlogging_cmd, which hands each well-formed one to every published logger. A logger keeps one
 * list per sending PID, and its task writes events out once they are older than the data delay.
 * The queue must be created before anything can be queued, and a logger's lists, pool and write
 * buffer are shared between putting and flushing under one mutex.
 */
#include "logging/events/eventlog.h"
#include "logging/events/eventlog_test_seams.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/meas_man.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/xml_reader.h"
#include "platform/rtos/rtos.h"

namespace {

// ---- event service ------------------------------------------------------------------------------

MSG_Q_ID eventQueue = nullptr;
// Set while an overload of the queue lasts, so that it raises one error and one replacement event
// however many sends fail. The first send that succeeds afterwards resets it.
std::atomic<bool> sendOverload{false};
// "EVENTSOURCE" is cleared once after start-up and once after every overload.
std::atomic<bool> sourceCleared{false};

// Looks up the row by its code, because error_mgr_set is given the row's index here. Falls back to
// row 0 when no row has the code. The full queue and the full pool both report this type.
uint32_t overloadTypeIndex() {
    for (uint32_t i = 0; i < ERROR_MGR_TYPE_ROWS; ++i) {
        if (error_mgr_type_event[i].code == 0x0170) {
            return i;
        }
    }
    return 0;
}

// The command 0x1500 of one event; returns its size.
size_t buildCommand(uint8_t* msg, const EventLogRecord& r, const char* name, const char* text) {
    // Name and text share 80 characters and the name is served first: a name of 30 leaves 50, so a
    // text of 61 is cut to 50. The payload is then 18 + 80 = 98 bytes, exactly what a pool item
    // holds.
    const size_t nameLen = name != nullptr ? strnlen(name, 80) : 0;
    const size_t textLen = text != nullptr ? strnlen(text, 80 - nameLen) : 0;
    const auto length = static_cast<uint16_t>(EVENTLOG_MIN_PAYLOAD + nameLen + textLen);
    // Clearing the message also supplies the NULs after name and text, which the copies below
    // leave out. With a name of 6 and a text of 10 the length is 34: name at 16 to 21, NUL at 22,
    // text at 23 to 32, NUL at 33.
    memset(msg, 0, EVENTLOG_MSG_SIZE);
    comint_hdr_set(msg, EVENTLOG_CMD, length, app_pid, COMINT_PID_ALL, 0, 0);
    uint8_t* p = msg + COMINT_HDR_SIZE;
    bus_put32(p, r.eventId);
    bus_put32(p + 4, r.timestamp);
    bus_put32(p + 8, r.duration);
    p[12] = r.sourceKind;
    p[13] = r.severity;
    bus_put16(p + 14, app_pid);
    memcpy(p + 16, name, nameLen);
    memcpy(p + 17 + nameLen, text, textLen);
    return COMINT_HDR_SIZE + length;
}

// ---- application names --------------------------------------------------------------------------

char appNames[EVENTLOG_NAMES][EVENTLOG_NAME_LEN + 1];
// Set only after the file was read to its end, so the next logger tries again after a failed read.
std::atomic<bool> appNamesRead{false};

bool named(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && strcmp(tok.name, name) == 0;
}

// Reads "cfg:/apps.xml" into appNames; throws the reader's message.
void readAppNames(const char* path) {
    XmlFile file(path);
    XmlScan* scan = file.getScanner();
    if (scan == nullptr) {
        throw XmlError("File not found : ", path);
    }
    uint32_t pid = 0;
    char name[EVENTLOG_NAME_LEN + 1] = {};
    XmlTagParser app(2);
    app.addAttribute("pid", &pid, 4, XML_TYPE_UINT, false);
    app.addAttribute("name", name, EVENTLOG_NAME_LEN + 1, XML_TYPE_STRING, false);
    XmlTagParser list(0);
    bool inList = false;
    XmlTok_t tok{};
    for (;;) {
        const int32_t kind = scan->getTok(&tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            break;
        }
        if (kind == XMLTOK_END_START || kind == XMLTOK_END_EMPTY) {
            continue;  // end of a start tag whose attributes are not read
        }
        // Until the list is found, each other element is skipped with its contents, so
        // "Applicationlist" is not found when it is nested in another element.
        if (!inList) {
            if ((kind == XMLTOK_START || kind == XMLTOK_START_ATTR) &&
                named(tok, "Applicationlist")) {
                inList = true;
            } else if (kind == XMLTOK_START || kind == XMLTOK_START_ATTR) {
                scan->scanOverTag(&tok);
            } else if (kind == XMLTOK_END) {
                throw XmlError("unexpected tag close", scan->line(), scan->column());
            }
            continue;
        }
        if (kind == XMLTOK_START_ATTR && named(tok, "Application")) {
            // The whole array is copied into the table below, so the rest of a longer earlier name
            // must not stay behind in it.
            memset(name, 0, sizeof name);
            const int32_t r = app.parse(scan);
            if (r == XMLTOK_END_START) {
                scan->scanOverTag(&tok);  // a container is not an entry
                continue;
            }
            // A PID outside the table aborts the reading instead of being skipped; the exception
            // passes through the constructor, so no logger is created.
            if (pid >= EVENTLOG_NAMES) {
                throw XmlError("pid too high", scan->line(), scan->column());
            }
            name[EVENTLOG_NAME_LEN] = '\0';
            memcpy(appNames[pid], name, sizeof appNames[pid]);
        } else if (kind == XMLTOK_START || kind == XMLTOK_START_ATTR) {
            scan->scanOverTag(&tok);
        } else if (kind == XMLTOK_END) {
            inList = false;  // the list's own end tag (inner ones are consumed by the skips)
        }
    }
}

// Each eventLoggerInit sets this anew, so the latest call also decides for loggers that are
// already running.
uint32_t dataDelay = 0;  // ticks of 100 us, shared by all loggers

// The meta header {1, 1}, the payload, the application name and its NUL.
constexpr size_t kWriteBufferSize = 4 + EVENTLOG_ITEM_PAYLOAD + EVENTLOG_NAME_LEN + 1;

}  // namespace

// ---- event logger -------------------------------------------------------------------------------

class eventlogger {
  public:
    eventlogger(uint8_t index, MeasPreTrigHandle pipeline);
    ~eventlogger();
    eventlogger(const eventlogger&) = delete;
    eventlogger& operator=(const eventlogger&) = delete;

    void putEvent(const uint8_t* payload, uint32_t length, uint16_t pid, uint32_t t);
    int flushUntil(uint32_t limit);
    void writeEvent(const uint8_t* payload, uint32_t length, uint16_t pid, uint32_t t);
    void task();
    uint8_t index() const { return index_; }

  private:
    // Source nodes and event items share one pool of fixed items.
    struct Item {
        // Links the item into the one list that holds it at the time: free items, sources, or the
        // events of a source.
        Item* next;
        // Source node: PID and its event list; event item: time stamp, length and payload.
        uint16_t pid;
        // Head and tail of the source's events in order of arrival. Both are null when the source
        // has none; putEvent relies on last being null to know that it must set the head.
        Item* events;
        Item* last;
        uint32_t t;
        uint32_t length;
        uint8_t payload[EVENTLOG_ITEM_PAYLOAD];
    };
    Item* take();
    void give(Item* it);
    void discarded(int where, uint16_t pid, uint32_t t);
    void recovered();
    bool sleepIfIdle();

    SEM_ID mutex_ = nullptr;
    Item* sources_ = nullptr;
    TASK_ID task_ = nullptr;
    std::atomic<bool> stop_{false};
    // Given to end the task at once, and by the put that ends the task's sleep (below).
    SEM_ID wake_ = nullptr;
    int queued_ = 0;         // events in the source lists (mutex)
    bool sleeping_ = false;  // the task waits for a put, not for the next tick (mutex)
    Item* pool_ = nullptr;
    Item* free_ = nullptr;
    // The first four bytes are the fixed meta header. writeEvent fills the buffer from offset 4
    // on, so they are set once and stay.
    uint8_t buffer_[kWriteBufferSize] = {0, 1, 0, 1};
    uint8_t index_;
    MeasPreTrigHandle pipeline_;
    bool overload_ = false;
};

namespace {
// Indexed by measurement. A logger enters itself when its construction has succeeded and takes
// itself out as the first step of its destruction.
std::atomic<eventlogger*> handle[3];
}

eventlogger::eventlogger(uint8_t index, MeasPreTrigHandle pipeline)
    : index_(index), pipeline_(pipeline) {
    // Checked before anything is allocated, since the index later selects the entry in handle.
    if (index > 2) {
        throw XmlError("invalid index");
    }
    mutex_ = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (mutex_ == nullptr) {
        throw XmlError("could not create semaphore");
    }
    // No destructor runs for an object whose constructor throws, so the catch block has to free
    // what exists by then. Spawning is the last step that can fail, so no task is using the pool
    // or the semaphores when they are freed there.
    try {
        if (!appNamesRead.load()) {
            readAppNames("cfg:/apps.xml");
            appNamesRead.store(true);
        }
        pool_ = new (std::nothrow) Item[EVENTLOG_POOL_ITEMS];
        if (pool_ == nullptr) {
            throw XmlError("could not create pool");
        }
        for (int i = 0; i < EVENTLOG_POOL_ITEMS; ++i) {
            pool_[i].next = i + 1 < EVENTLOG_POOL_ITEMS ? &pool_[i + 1] : nullptr;
        }
        free_ = pool_;
        wake_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (wake_ == nullptr) {
            throw XmlError("could not create semaphore");
        }
        char name[16];
        snprintf(name, sizeof name, "r_evLog_%d", index);
        // The task may run before the constructor returns, so mutex, pool and wake semaphore must
        // exist at this point.
        task_ = taskSpawn(name, 143, 0, 0x10000, [this] { task(); });
        if (task_ == nullptr) {
            throw XmlError("could not spawn task");
        }
    } catch (...) {
        delete[] pool_;
        if (wake_ != nullptr) {
            semDelete(wake_);
        }
        semDelete(mutex_);
        throw;
    }
    handle[index].store(this);
}

eventlogger::~eventlogger() {
    // The exchange clears the entry only if it still points to this logger; one published later
    // under the same index stays. It needs a local variable because a failed exchange overwrites
    // the expected value.
    eventlogger* self = this;
    handle[index_].compare_exchange_strong(self, nullptr);
    // The task is asked to end and awaited, so that it never holds the mutex when it goes.
    stop_.store(true);
    // Ends whichever wait the task is in. The flag has to be set before, or the woken task would
    // find stop_ false and wait again.
    semGive(wake_);
    if (task_ != nullptr && taskIdSelf() != task_) {
        taskWait(task_, WAIT_FOREVER);
    }
    semDelete(wake_);
    if (semTake(mutex_, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventlogger::~eventlogger(): could not take semaphore (%s)",
                      rtosErrText(errnoGet()));
    }
    // Events still held go with the pool unwritten; whoever wants them in the file must flush
    // before deleting.
    delete[] pool_;
    semDelete(mutex_);
}

// The caller holds the mutex. Returns nullptr when the pool is used up; apart from next, an item
// still has its old contents, so the caller sets the fields it needs.
eventlogger::Item* eventlogger::take() {
    Item* it = free_;
    if (it != nullptr) {
        free_ = it->next;
        it->next = nullptr;
    }
    return it;
}

void eventlogger::give(Item* it) {
    it->next = free_;
    free_ = it;
}

void eventlogger::discarded(int where, uint16_t pid, uint32_t t) {
    SYSLOGX_FLOOD(
        LOG_ERR_P,
        "eventlogger::putEvent(): pool full (%d), discarding event from pid %x with TS %d", where,
        pid, static_cast<int>(t));
    // Each loss is logged, but the error is set only at the first one, until recovered() clears
    // the flag.
    if (!overload_) {
        overload_ = true;
        error_mgr_set(ERROR_MGR_PATH_EVENTLOGGING, overloadTypeIndex(), 0);
    }
}

void eventlogger::recovered() {
    if (overload_) {
        overload_ = false;
        error_mgr_clear(ERROR_MGR_PATH_EVENTLOGGING);
    }
}

void eventlogger::putEvent(const uint8_t* payload, uint32_t length, uint16_t pid, uint32_t t) {
    if (semTake(mutex_, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventlogger::putEvent(): could not take semaphore (%s)",
                      rtosErrText(errnoGet()));
        return;
    }
    // The sources are sorted by rising PID. The search moves along the links rather than the
    // nodes, so inserting at the head needs no special case: with 3 and 7 present, PID 5 stops at
    // the link to 7 and goes in there.
    Item** at = &sources_;
    while (*at != nullptr && (*at)->pid < pid) {
        at = &(*at)->next;
    }
    Item* node = *at;
    if (node == nullptr || node->pid != pid) {
        Item* fresh = take();
        if (fresh == nullptr) {
            // The number tells in the log where the source node was needed: 1 for an empty list, 2
            // before the first source, 3 behind an existing one. 4 stands for no item left for the
            // event itself.
            const int where = sources_ == nullptr ? 1 : (at == &sources_ ? 2 : 3);
            discarded(where, pid, t);
            if (where == 1) {
                discarded(4, pid, t);
            }
            semGive(mutex_);
            return;
        }
        // A source node is kept when its events are written, so each sending PID takes one of the
        // 512 items for the life of the logger.
        fresh->pid = pid;
        fresh->events = nullptr;
        fresh->last = nullptr;
        fresh->next = *at;
        *at = fresh;
        node = fresh;
        recovered();
    }
    Item* ev = take();
    if (ev == nullptr) {
        discarded(4, pid, t);
        semGive(mutex_);
        return;
    }
    if (length > EVENTLOG_ITEM_PAYLOAD) {
        SYSLOGX_FLOOD(
            LOG_ERR_P,
            "eventlogger::putEvent(): event from pid 0x%.2x truncated from %d to %d bytes", pid,
            static_cast<int>(length), EVENTLOG_ITEM_PAYLOAD);
        memcpy(ev->payload, payload, EVENTLOG_ITEM_PAYLOAD);
        // The cut may have removed the terminators of name and text, so the last two bytes are
        // made NULs again.
        ev->payload[EVENTLOG_ITEM_PAYLOAD - 2] = 0;
        ev->payload[EVENTLOG_ITEM_PAYLOAD - 1] = 0;
        length = EVENTLOG_ITEM_PAYLOAD;
    } else {
        memcpy(ev->payload, payload, length);
    }
    ev->t = t;
    ev->length = length;
    if (node->last != nullptr) {
        node->last->next = ev;
    } else {
        node->events = ev;
    }
    node->last = ev;
    ++queued_;
    // Read and cleared under the mutex, so of several puts only the first one wakes the sleeping
    // task. The semaphore is given after the mutex is released, so that the task does not run
    // straight into a held mutex.
    const bool wake = sleeping_;
    sleeping_ = false;
    recovered();
    semGive(mutex_);
    if (wake) {
        semGive(wake_);
    }
}

// With no event queued no tick can write anything: true when the task may sleep until the next
// put, which then wakes it.
bool eventlogger::sleepIfIdle() {
    if (semTake(mutex_, WAIT_FOREVER) != OK) {
        return false;
    }
    // Testing the count and setting the flag must happen under one hold of the mutex. A put
    // between the two would see no sleeper, and the task would sleep with an event queued.
    sleeping_ = queued_ == 0;
    const bool idle = sleeping_;
    semGive(mutex_);
    return idle;
}

int eventlogger::flushUntil(uint32_t limit) {
    if (semTake(mutex_, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventlogger::flushUntil(): could not take semaphore (%s)",
                      rtosErrText(errnoGet()));
        return 0;
    }
    // Sources are written one after the other by rising PID, so events of different sources are
    // not merged by time. Within a source the loop stops at the first event later than the limit;
    // an earlier one queued behind it waits too. An event exactly at the limit is written.
    for (Item* node = sources_; node != nullptr; node = node->next) {
        while (node->events != nullptr && node->events->t <= limit) {
            Item* ev = node->events;
            writeEvent(ev->payload, ev->length, node->pid, ev->t);
            node->events = ev->next;
            if (node->events == nullptr) {
                node->last = nullptr;
            }
            give(ev);
            --queued_;
        }
    }
    semGive(mutex_);
    return 1;
}

// Uses the shared buffer, so the mutex must be held, as flushUntil does. A payload of 34 bytes
// fills offsets 4 to 37, a name of 5 follows at 38 to 42 and its NUL at 43: 44 bytes, which is
// length + 5 + nameLen.
void eventlogger::writeEvent(const uint8_t* payload, uint32_t length, uint16_t pid, uint32_t t) {
    memcpy(buffer_ + 4, payload, length);
    const char* app = eventlogging_appName(pid);
    const size_t nameLen = strlen(app);
    memcpy(buffer_ + 4 + length, app, nameLen + 1);
    meas_app_PreTrigPutMetaDataCopy(pipeline_, buffer_, static_cast<uint32_t>(length + 5 + nameLen),
                                    t, 6);
    cal_event_write_cnt() = cal_event_write_cnt() + 1;
}

void eventlogger::task() {
    uint32_t limit = 0;
    while (!stop_.load()) {
        const uint32_t now = time_getTimestamp();
        // Keeps the unsigned subtraction from wrapping; until the delay has passed the limit stays
        // as it was. With a delay of 5000 and now at 12000, events up to 7000 are written.
        if (now > dataDelay) {
            limit = now - dataDelay;
        }
        if (flushUntil(limit) == 0) {
            return;
        }
        if (sleepIfIdle() && !stop_.load()) {
            // Woken by the next put (or the deletion); the flush still comes on the tick after
            // it, as when the task had looked on every tick.
            // A failed wait (the semaphore deleted with the logger) ends it as a put would:
            // the loop looks at stop_ again.
            (void)semTake(wake_, WAIT_FOREVER);
        }
        // Asked again because the sleep above may already have used up the semaphore given by the
        // destructor.
        if (!stop_.load()) {
            // One tick, or at once when the logger is deleted: the time-out is the tick itself.
            (void)semTake(wake_, 1);
        }
    }
}

// ---- interface ----------------------------------------------------------------------------------

const char* eventlogging_appName(uint32_t pid) {
    // A PID from a peer's header may be any number: only the table's PIDs have names.
    return pid < EVENTLOG_NAMES ? appNames[pid] : "";
}

eventlogger* eventLoggerInit(uint8_t index, MeasPreTrigHandle pipeline) {
    // Converts to ticks of 100 us: 500 becomes 5000 ticks, which is 500 ms. It is set before the
    // logger is built, because the new task reads it at once.
    dataDelay = static_cast<uint32_t>(cal_DATADELAY()) * 10u;
    try {
        auto* l = new eventlogger(index, pipeline);
        SYSLOGX_FLOOD(LOG_INFO_P, "Eventlogging logger setup for m0%d", index + 1);
        return l;
    } catch (const XmlError& e) {
        syslogx(LOG_ERR_P, "eventLoggerInit(): %s", e.what());
        return nullptr;
    }
}

void eventLoggerFlushUntil(eventlogger* logger, uint32_t timestamp) {
    if (logger != nullptr) {
        logger->flushUntil(timestamp);
    }
}

void eventLoggerDelete(eventlogger* logger) {
    delete logger;
}

eventlogger* eventLoggerOf(uint8_t index) {
    return index < 3 ? handle[index].load() : nullptr;
}

uint8_t eventlogging_service_init() {
    // A repeated call keeps the existing queue and the messages in it.
    if (eventQueue == nullptr) {
        eventQueue = msgQCreate(EVENTLOG_QUEUE_DEPTH, EVENTLOG_MSG_SIZE, MSG_Q_FIFO);
    }
    if (eventQueue == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventlogging_service_init(): could not create queue");
        return 0;
    }
    if (raster_hookFunction("EventService", 67, 10, eventloggingServiceTask, 4096, -1, -1) != 1) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventlogging_service_init, raster_hookFunction failed!");
        return 0;
    }
    SYSLOGX_FLOOD(LOG_INFO_P, "Eventlogging service started.");
    return 1;
}

void eventlogging_send(const EventLogRecord* record, const char* name, const char* text) {
    if (record == nullptr) {
        return;
    }
    if (!meas_man_copy_offline_data_enabled()) {
        cal_event_send_discarded_cnt() = cal_event_send_discarded_cnt() + 1;
        return;
    }
    uint8_t msg[EVENTLOG_MSG_SIZE];
    const size_t size = buildCommand(msg, *record, name, text);
    if (eventQueue != nullptr &&
        msgQSend(eventQueue, msg, static_cast<unsigned>(size), NO_WAIT, MSG_PRI_NORMAL) == OK) {
        // The first success after start-up or after an overload clears the error and rearms the
        // overload report; the exchange lets later sends skip this.
        if (!sourceCleared.exchange(true)) {
            error_mgr_clear(ERROR_MGR_PATH_EVENTSOURCE);
            sendOverload.store(false);
        }
        return;
    }
    const int err = errnoGet();
    SYSLOGX_FLOOD(LOG_ERR_P, "eventlogging_send(): cannot send msg to queue, errno %s",
                  rtosErrText(err));
    // This error code means that the queue is full. The replacement event goes straight to the
    // bus, as the queue has no room for it, and clearing sourceCleared makes the next successful
    // send withdraw the error.
    if (err == S_objLib_OBJ_UNAVAILABLE && !sendOverload.exchange(true)) {
        sourceCleared.store(false);
        error_mgr_set(ERROR_MGR_PATH_EVENTSOURCE, overloadTypeIndex(), 0);
        const EventLogRecord lost{0, record->timestamp, 0, 0, 3};
        buildCommand(msg, lost, "Event(s) discarded", "");
        comint_put_cmd(msg, 0);
        cal_event_send_cnt() = cal_event_send_cnt() + 1;
        cal_event_send_discarded_cnt() = cal_event_send_discarded_cnt() + 1;
    }
}

void eventlogging_send_errmem(const uint8_t record[14], const char* name, const char* text) {
    // The error memory's record is laid out as EventLogRecord, in the processor's byte order.
    EventLogRecord r{};
    memcpy(&r, record, sizeof r);
    eventlogging_send(&r, name, text);
}

void eventloggingServiceTask(int) {
    if (eventQueue == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventloggingServiceTask, queue invalid!");
        return;
    }
    uint8_t msg[EVENTLOG_MSG_SIZE];
    int sent = 0;
    // Only commands the bus accepted count towards the ten. A refused one is dropped, not queued
    // again, so 3 refused and 10 accepted take 13 from the queue in one run.
    while (sent < 10 && msgQReceive(eventQueue, msg, sizeof msg, NO_WAIT) > 0) {
        if (comint_put_cmd(msg, 0) == 1) {
            cal_event_send_cnt() = cal_event_send_cnt() + 1;
            ++sent;
        } else {
            cal_event_send_discarded_cnt() = cal_event_send_discarded_cnt() + 1;
        }
    }
}

void eventlogging_cmd(uint8_t* msg) {
    const uint16_t length = bus_get16(msg + COMINT_OFS_LENGTH);
    const uint16_t pid = bus_get16(msg + COMINT_OFS_SRC);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    // The fixed part, then a name and a text, each ended inside the payload.
    int ends = 0;
    // The name starts at offset 16, so two NULs from there on show that both strings end within
    // the payload; the count stops at the second.
    for (uint16_t i = 16; i < length && ends < 2; ++i) {
        ends += p[i] == 0 ? 1 : 0;
    }
    if (length < EVENTLOG_MIN_PAYLOAD || ends < 2) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "eventlogging_cmd(): malformed event from pid 0x%X (%u bytes) refused", pid,
                      length);
        return;
    }
    uint32_t t = bus_get32(p + 4);
    const uint32_t duration = bus_get32(p + 8);
    // An event starting at 5000 that lasted 1200 is filed under 6200. A point event or one still
    // active keeps its start time. Only the filing time changes; the payload is stored as
    // received.
    if (duration != 0 && duration != 0xFFFFFFFFu) {
        t += duration;  // a finished event is filed at its end
    }
    for (auto& h : handle) {
        eventlogger* l = h.load();
        if (l != nullptr) {
            l->putEvent(p, length, pid, t);
        }
    }
}

void eventlogging_registerCommands() {
    ci_register_handler(EVENTLOG_CMD, eventlogging_cmd, EVENTLOG_MIN_PAYLOAD);
}

void eventlogging_resetForTest() {
    sendOverload.store(false);
    sourceCleared.store(false);
    appNamesRead.store(false);
    memset(appNames, 0, sizeof appNames);
    // The queue itself is kept and only emptied, so the service need not be started again.
    if (eventQueue != nullptr) {
        uint8_t msg[EVENTLOG_MSG_SIZE];
        while (msgQReceive(eventQueue, msg, sizeof msg, NO_WAIT) > 0) {
        }
    }
}

int eventlogging_queuedForTest() {
    return eventQueue != nullptr ? msgQNumMsgs(eventQueue) : 0;
}
