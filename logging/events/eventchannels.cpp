/*
 * Reads the event configuration into a chain of events, each with a trigger input, and checks them
 * in a cyclic pass that sets calibration flags and sends log records on edges. A start-up task
 * waits for the configuration drive, builds the object and publishes its pointer; until then the
 * cyclic call does nothing. The manager owns the inputs and the events only point to them. A mutex
 * keeps the cyclic pass and the destruction of the object apart.
 */
#include "logging/events/eventchannels.h"

#include <atomic>
#include <cstring>

#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/xml_reader.h"
#include "logging/events/eventlog.h"
#include "logging/meas_app_drive.h"

namespace {

std::atomic<bool> initEventConfigXML{false};
// Set only once the constructor has succeeded, so a reader sees either null or a fully set-up
// object.
std::atomic<eventchannels*> published{nullptr};
std::atomic<TASK_ID> initTask{nullptr};
std::atomic<bool> started{false};

constexpr const char* kConfigPath = "cfg:/eventcfg.xml";

bool named(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && strcmp(tok.name, name) == 0;
}

[[noreturn]] void fail(XmlScan* scan, const char* message) {
    throw XmlError(message, scan->line(), scan->column());
}

// Scratch attributes of the "Event" being read.
struct EventAttributes {
    // One byte more than the 20 and 60 characters copied into the entry, so that the last can be
    // forced to 0.
    char name[21];
    char text[61];
    uint32_t delay;
    char severity[16];
    char edge[16];
    uint32_t eventId;
    uint32_t idx;
};

}  // namespace

// While one object is set up, a second stays inert: it owns nothing, and its destructor leaves the
// first one's flag alone. Errors in the configuration leave as XmlError.
eventchannels::eventchannels(const char* path) {
    if (initEventConfigXML.load()) {
        syslogx(LOG_ERR_P, "eventchannels::eventchannels(): init called a 2nd time?!");
        return;
    }
    owner_ = true;
    mutex_ = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (mutex_ == nullptr) {
        throw XmlError("could not create semaphore");
    }
    try {
        // Has to exist before parsing, since readEvent() adds each input to it.
        manager_ = new EventChDataManager();
        XmlFile file(path);
        parse(file.getScanner());
    } catch (...) {
        // The destructor does not run after a throw, so the events and inputs read so far are
        // freed here.
        release();
        throw;
    }
    // The lists can be built only when all inputs are known, and started only when built.
    manager_->createMeaslists();
    manager_->startMeasurement();
    SYSLOGX_FLOOD(LOG_INFO_P, "Eventlogging channel setup with %d/%d events", count_,
                  EVCH_MAX_EVENTS);
    // Set last, so that a failed set-up does not block another attempt.
    initEventConfigXML.store(true);
}

eventchannels::~eventchannels() {
    if (!owner_) {
        return;
    }
    // Waits for a running cyclic() pass to end before the entries it walks are deleted.
    if (semTake(mutex_, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventchannels::~eventchannels(): could not take semaphore (%s)",
                      rtosErrText(errnoGet()));
    }
    release();
    initEventConfigXML.store(false);
}

// Also serves a constructor that failed half-way, so the manager may be null and the chain empty.
void eventchannels::release() {
    while (entries_ != nullptr) {
        eventEntry* n = entries_->next;
        delete entries_;
        entries_ = n;
    }
    count_ = 0;
    delete manager_;  // ends every subscription and deletes the inputs
    manager_ = nullptr;
    if (mutex_ != nullptr) {
        semDelete(mutex_);
        mutex_ = nullptr;
    }
}

// Outside a list only the start of an "EventList" or the end of the document is accepted. Inside,
// unknown elements are passed over with their content, while any other token throws.
void eventchannels::parse(XmlScan* scan) {
    XmlTok_t tok{};
    XmlTagParser list(0);
    bool inList = false;
    for (;;) {
        const int32_t kind = scan->getTok(&tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            return;
        }
        if (!inList) {
            if ((kind == XMLTOK_START || kind == XMLTOK_START_ATTR) && named(tok, "EventList")) {
                if (kind == XMLTOK_START_ATTR && list.parse(scan) == XMLTOK_END_EMPTY) {
                    continue;  // an empty list
                }
                inList = true;
                continue;
            }
            fail(scan, "unexpected tag close");
        }
        if ((kind == XMLTOK_START || kind == XMLTOK_START_ATTR) && named(tok, "Event")) {
            readEvent(scan);
        } else if (kind == XMLTOK_START || kind == XMLTOK_START_ATTR) {
            scan->scanOverTag(&tok);
        } else if (kind == XMLTOK_END && named(tok, "EventList")) {
            inList = false;
        } else {
            fail(scan, "unexpected tag close");
        }
    }
}

// Reads the attributes, then the child elements up to the end tag, and checks the values last. A
// bad index, edge or severity throws and so discards the whole configuration; a delay that is too
// long is only cut.
void eventchannels::readEvent(XmlScan* scan) {
    EventAttributes a{};
    XmlTagParser ev(7);
    ev.addAttribute("name", a.name, sizeof a.name, XML_TYPE_STRING, false);
    ev.addAttribute("text", a.text, sizeof a.text, XML_TYPE_STRING, false);
    ev.addAttribute("evMeasChDelayTime", &a.delay, 4, XML_TYPE_UINT, false);
    ev.addAttribute("severity", a.severity, sizeof a.severity, XML_TYPE_STRING, false);
    ev.addAttribute("triggerEdge", a.edge, sizeof a.edge, XML_TYPE_STRING, false);
    ev.addAttribute("eventId", &a.eventId, 4, XML_TYPE_UINT, false);
    ev.addAttribute("idx", &a.idx, 4, XML_TYPE_UINT, false);
    if (ev.parse(scan) == XMLTOK_END_EMPTY) {
        return;  // an empty "Event" is no event
    }
    a.name[sizeof a.name - 1] = '\0';
    a.text[sizeof a.text - 1] = '\0';
    a.severity[sizeof a.severity - 1] = '\0';
    a.edge[sizeof a.edge - 1] = '\0';
    // Stays null when no usable input is found. The event is still created, but it never counts as
    // valid and so never fires.
    EventChData* input = nullptr;
    XmlTok_t tok{};
    for (;;) {
        const int32_t kind = scan->getTok(&tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            fail(scan, "unexpected end of document");
        }
        if (kind == XMLTOK_START_ATTR && named(tok, "triggerInput")) {
            auto* data = new EventChData(scan);
            if (!data->convertible()) {
                // A zero denominator has no physical value: this input is refused, so that it
                // never reports an undefined state; the other events are set up all the same.
                syslogx(LOG_ERR_P,
                        "eventchannels::eventchannels(): conversion coefficient b is 0 in line "
                        "%d, trigger input of event '%s' refused",
                        static_cast<int>(scan->line()), a.name);
                delete data;
                input = nullptr;
            } else if (manager_->addData(data, EVCH_RASTER)) {
                input = data;  // a later input replaces it; the earlier stays subscribed
            } else {
                delete data;  // no list takes an input of an invalid type: it never fires
                input = nullptr;
            }
        } else if (kind == XMLTOK_START_ATTR) {
            scan->scanOverTag(&tok);
        } else if (kind == XMLTOK_START) {
            continue;  // not passed over: its end tag fails below
        } else if (kind == XMLTOK_END && named(tok, "Event")) {
            break;
        } else {
            fail(scan, "unexpected tag close");
        }
    }
    // The index selects the event's flag in cyclic(), so it has to lie within the table.
    if (a.idx >= EVCH_MAX_EVENTS) {
        fail(scan, "illegal index");
    }
    uint32_t delay = a.delay;
    if (delay > 250) {
        syslogx(LOG_ERR_P,
                "eventchannels::eventchannels(): illegal delay time %d ms, using %d ms instead",
                static_cast<int>(delay), 250);
        delay = 250;
    }
    // The pass that fires already holds the flag for one cycle. A delay of 50 ms gives 4 hold
    // cycles: set in pass 0, counted down in passes 1 to 4, cleared in pass 5, which is 50 ms at
    // one pass per 10 ms.
    if (delay > 10) {
        delay -= 10;
    }
    uint8_t edge;
    // The comparison is exact, so an empty or differently capitalised word is refused.
    if (strcmp(a.edge, "rising") == 0) {
        edge = 0;
    } else if (strcmp(a.edge, "falling") == 0) {
        edge = 1;
    } else if (strcmp(a.edge, "both") == 0) {
        edge = 2;
    } else {
        fail(scan, "illegal trigger mode");
    }
    uint8_t severity;
    // The more urgent the event, the lower the number.
    if (strcmp(a.severity, "Info") == 0) {
        severity = 6;
    } else if (strcmp(a.severity, "Warning") == 0) {
        severity = 4;
    } else if (strcmp(a.severity, "Error") == 0) {
        severity = 3;
    } else if (strcmp(a.severity, "Alert") == 0) {
        severity = 1;
    } else {
        fail(scan, "unsupported severity");
    }
    if (count_ >= EVCH_MAX_EVENTS) {
        fail(scan, "events exceed supported number");
    }
    auto* e = new eventEntry{};
    e->input = input;
    // Index 5, for example, gives 0x02000005.
    e->eventId = (a.idx & 0xFFFFFFu) | 0x02000000u;
    memcpy(e->name, a.name, 20);
    memcpy(e->text, a.text, 60);
    e->idx = static_cast<uint8_t>(a.idx);
    e->severity = severity;
    e->holdCycles = static_cast<uint8_t>(delay / 10);
    e->edge = edge;
    // Start value for "both": if the first edge seen is a falling one, its duration counts from
    // this set-up.
    e->startTime = time_getTimestamp();
    e->next = entries_;
    entries_ = e;
    ++count_;
}

// Compares each input's state with that of the previous pass. An object without a mutex is one
// that was not set up and is skipped.
void eventchannels::cyclic() {
    if (mutex_ == nullptr) {
        return;
    }
    if (semTake(mutex_, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventchannels::cyclic(): could not take semaphore (%s)",
                      rtosErrText(errnoGet()));
        return;
    }
    auto& flags = cal_Cfg_events_arr();
    for (eventEntry* e = entries_; e != nullptr; e = e->next) {
        uint8_t valid = 0;
        uint8_t state = 0;
        if (e->input != nullptr) {
            valid = e->input->getMeasUpdateState();
            uint32_t v = 0;
            // The physical value is truncated and saturated to unsigned, so 0.9 and -2 both give
            // state 0 and the state is 1 only from 1.0 on.
            e->input->getQuantData(v);
            state = v != 0 ? 1 : 0;
        }
        bool fired = false;
        uint32_t stamp = 0;
        uint32_t duration = 0;
        // Both this pass and the last must be valid. The first valid value after start-up or a
        // timeout therefore only sets the reference and does not fire.
        if (valid != 0 && e->lastValid != 0 && state != e->lastState) {
            const uint32_t now = time_getTimestamp();
            if (e->edge == 0 && state == 1) {
                fired = true;
                stamp = now;
            } else if (e->edge == 1 && state == 0) {
                fired = true;
                stamp = now;
            } else if (e->edge == 2) {
                // Both edges report the time of the rising one. A rise at 1000 and a fall at 1300
                // send (1000, 0xFFFFFFFF) and then (1000, 300); the first duration marks an event
                // still open. The unsigned difference stays right when the timestamp wraps once.
                fired = true;
                if (state == 1) {
                    e->startTime = now;
                    duration = 0xFFFFFFFFu;
                } else {
                    duration = now - e->startTime;
                }
                stamp = e->startTime;
            }
            if (fired) {
                flags[e->idx] = 1;
                // A new edge during the hold time starts it again in full.
                e->holdCount = e->holdCycles;
            }
        } else if (e->holdCount != 0) {
            // Runs without a valid input too, so a flag does not stay set when the samples stop.
            --e->holdCount;
        } else {
            flags[e->idx] = 0;
        }
        e->lastState = state;
        e->lastValid = valid;
        if (fired) {
            const EventLogRecord r{e->eventId, stamp, duration, 2, e->severity};
            eventlogging_send(&r, e->name, e->text);
        }
    }
    semGive(mutex_);
}

void eventChannelsInitTask() {
    while (meas_app_driveAvDebounce("cfg:") != 0) {
        taskDelay(1);
    }
    // A missing file is a normal case: nothing is published and no events are checked.
    if (fexist(kConfigPath) == 0) {
        syslogx(LOG_INFO_P, "eventChannelsInitTask(): could not find %s, no event config!",
                kConfigPath);
        initTask.store(nullptr);
        return;
    }
    try {
        // If the constructor throws, nothing is stored and the pointer stays null.
        published.store(new eventchannels(kConfigPath));
    } catch (const XmlError& e) {
        syslogx(LOG_ERR_P, "eventChannelsInitTask(): %s", e.what());
    }
    // The task is about to end, so its handle is withdrawn and eventChannelsDelete() does not
    // delete it.
    initTask.store(nullptr);
}

void eventChannelsInit() {
    // The exchange lets only one caller through, until eventChannelsDelete() clears the flag.
    if (started.exchange(true)) {
        syslogx(LOG_ERR_P, "eventChannelsInit(): called a 2nd time?!");
        return;
    }
    TASK_ID t = taskSpawn("evChInit", 68, 0, 0x10000, eventChannelsInitTask);
    if (t == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "eventChannelsInit: could not spawn task errno %s",
                      rtosErrText(errnoGet()));
        return;
    }
    initTask.store(t);
}

void eventChannels_10ms() {
    eventchannels* e = published.load();
    if (e != nullptr) {
        e->cyclic();
    }
}

void eventChannelsDelete() {
    // The task is ended first, so that it cannot publish an object after the pointer has been
    // taken below.
    TASK_ID t = initTask.exchange(nullptr);
    if (t != nullptr) {
        taskDelete(t);
    }
    started.store(false);
    // The pointer is set to null before the object is deleted, so later cyclic calls find nothing;
    // deleting null has no effect.
    delete published.exchange(nullptr);
}

// Null before the set-up has succeeded and after eventChannelsDelete(). The object stays owned
// here.
eventchannels* eventChannelsObject() {
    return published.load();
}
