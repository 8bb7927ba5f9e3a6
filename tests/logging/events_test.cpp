// Event channels, their trigger inputs and the event service and loggers, on virtual time with the
// real gateway and command interface of this process: "cfg:/eventcfg.xml" is read with its
// errors, trigger inputs convert and group as the gateway needs them, edges of a named variable
// raise events that are looped back as commands 0x1500 and handed to the event logger.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bus/variables.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "logging/events/eventchannels.h"
#include "logging/events/eventlog.h"
#include "logging/events/eventlog_test_seams.h"
#include "logging/store/meas_app_pretrig.h"
#include "platform/kernel/drive_map.h"
#include "tests/bus/meas_bus_fixture.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/platform/thread_wakeups.h"

using namespace measbus;

namespace {

// Writes small XML configurations and follows events from the trigger input to the logger in
// virtual time. The parsing tests build inputs and event channels directly and look at the thrown
// error, the entries or the log. The run-time tests move the clock with tick(), which runs
// gateway, event channels and event service in turn, and then read the recorded commands back with
// decode() or watch the logger's write counter. The bus is set up once for the suite and its state
// carries over from test to test, so tests clear the recorded commands, compare counters with an
// earlier value or reset the service before they count.
void writeCfg(const char* name, const std::string& text) {
    std::ofstream(driveFolder("cfg:") + "/" + name) << text;
}

// One input parsed from a channel tag.
EventChData* input(const std::string& tag) {
    XmlScan scan(tag.c_str());
    XmlTok_t tok{};
    // The constructor goes on reading where the scanner stands, so the start token must be taken
    // first. The object returned belongs to the caller, who deletes it or gives it to an
    // EventChDataManager.
    EXPECT_EQ(scan.getTok(&tok), XMLTOK_START_ATTR);
    return new EventChData(&scan);
}

// Address and mask are written in hexadecimal, the top byte of the address being the PID. The
// default coefficients leave the raw value unchanged; b = "0" makes the denominator of the
// conversion zero.
std::string tag(const char* type, uint32_t adr, uint32_t mask, const char* b = "1",
                const char* f = "1") {
    char t[200];
    snprintf(
        t, sizeof t,
        R"(<triggerInput type="%s" adr="%X" mask="%X" a="0" b="%s" c="0" d="0" e="0" f="%s"/>)",
        type, adr, mask, b, f);
    return t;
}

// The trigger text goes in unchecked, so a test can also place foreign or malformed elements
// inside the event. The eventId attribute is 7 for every event built here, yet the id of the
// parsed entry comes from idx.
std::string event(const char* name, uint32_t idx, const char* edge, uint32_t delay,
                  const std::string& trigger, const char* severity = "Warning") {
    char t[300];
    snprintf(
        t, sizeof t,
        R"(<Event name="%s" text="text of %s" evMeasChDelayTime="%u" severity="%s" triggerEdge="%s" eventId="7" idx="%u">)",
        name, name, delay, severity, edge, idx);
    return std::string(t) + trigger + "</Event>";
}

// The message of the construction of a configuration, "" when it was accepted.
std::string configError(const std::string& body) {
    writeCfg("eventcfg_t.xml", "<EventList>" + body + "</EventList>");
    // The object lives only for this block: an accepted configuration is destroyed again at once.
    // Only XmlError is turned into text; another exception would end the test as a failure.
    try {
        eventchannels ec("cfg:/eventcfg_t.xml");
        return "";
    } catch (const XmlError& e) {
        return e.what();
    }
}

class Events : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. Sent commands go to the recording transport,
    // which is where sentTo() finds them. The synchronisation state is set before the measurement
    // manager's cycles are run, so that all twelve of them see it.
    static void SetUpTestSuite() {
        testUnitRoot();
        startBus();
        comint_set_transport(&recording_transport);
        eventlogging_registerCommands();
        eventlogging_service_init();  // the queue; the raster needs the raster framework
        ASSERT_EQ(nvram_dbs_init(), 1);
        variables_ini();
        meas_man_virtChan_registered();
        meas_man_CanIO_initialized();
        TsynSyncFields sync;
        sync.state = 3;
        fpgaKnobTsynSync(sync);
        for (int i = 0; i < 12; i++) {
            meas_man_10ms();
        }
    }
};

// ---- trigger inputs ---------------------------------------------------------------------------

TEST_F(Events, InputConversions) {
    struct Case {
        const char* type;
        uint32_t mask;
        std::vector<uint8_t> value;
        double phys;
        uint32_t asU32;
        int32_t asI32;
    };
    // The bits of the float are put into the value bytes with the most significant one first, as
    // for the integer types: -2.5 is 0xC0200000 and becomes C0 20 00 00.
    const uint32_t m25 = std::bit_cast<uint32_t>(-2.5f);
    // A mask selects bits and shifts them down to bit 0: 0x1234 & 0x0FF0 is 0x0230, shifted by 4
    // it is 0x23 = 35. A mask of 0 takes the value whole. Integer results are limited to their
    // range, so -1 reads as 0 unsigned and 0xFFFFFFFF as 0x7FFFFFFF signed, and fractions are cut
    // towards zero: -2.5 gives -2.
    const Case cases[] = {
        {"UINT16", 0x0FF0, {0x12, 0x34}, 35.0, 35, 35},
        {"SINT8", 0, {0xFF}, -1.0, 0, -1},
        {"SINT16", 0, {0x80, 0x00}, -32768.0, 0, -32768},
        {"FLOAT",
         0,
         {uint8_t(m25 >> 24), uint8_t(m25 >> 16), uint8_t(m25 >> 8), uint8_t(m25)},
         -2.5,
         0,
         -2},
        {"UINT32", 0, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0, 0xFFFFFFFFu, 0x7FFFFFFF},
        {"BOOL", 0, {1}, 1.0, 1, 1},
    };
    for (const auto& c : cases) {
        EventChData* d = input(tag(c.type, 0x05001000, c.mask));
        // The state tells whether the input holds a current value: 0 when new, 1 once data was
        // put, and 0 again after a timeout.
        EXPECT_EQ(d->getMeasUpdateState(), 0);
        d->putData(c.value.data());
        EXPECT_EQ(d->getMeasUpdateState(), 1);
        double p;
        uint32_t u;
        int32_t i;
        d->getQuantData(p);
        d->getQuantData(u);
        d->getQuantData(i);
        EXPECT_EQ(p, c.phys) << c.type;
        EXPECT_EQ(u, c.asU32) << c.type;
        EXPECT_EQ(i, c.asI32) << c.type;
        d->setTimeout();
        EXPECT_EQ(d->getMeasUpdateState(), 0);
        delete d;
    }
    // A zero denominator has no physical value: the input is read, but never usable.
    EventChData* zero = input(tag("UINT8", 0x05001000, 0, "0"));
    EXPECT_FALSE(zero->convertible());
    delete zero;
    // Texts of the element must be an empty element.
    EXPECT_THROW(
        {
            XmlScan scan(
                R"(<triggerInput type="UINT8" adr="1" mask="0" a="0" b="1" c="0" d="0" e="0" f="1"></triggerInput>)");
            XmlTok_t tok{};
            scan.getTok(&tok);
            EventChData d(&scan);
        },
        XmlError);
}

TEST_F(Events, InputsGroupIntoListsThatFitTheGateway) {
    EventChDataManager m;
    // These 120 inputs and the UINT32 have distinct addresses of PID 7. They need more address
    // words than one list holds, which forces a second list. The inputs are not deleted here once
    // addData() has taken them.
    for (int i = 0; i < 120; i++) {
        EXPECT_TRUE(m.addData(input(tag("UINT8", 0x07000000 + i, 0)), EVCH_RASTER));
    }
    EXPECT_TRUE(m.addData(input(tag("UINT32", 0x07000200, 0)), EVCH_RASTER));
    EXPECT_TRUE(m.addData(input(tag("UINT8", 0x00000300, 0)), EVCH_RASTER));  // PID 0
    // The constructor throws for the unknown type, so the delete is not reached; it is there only
    // to use the expression's value.
    EXPECT_THROW(delete input(tag("DOUBLE", 0x07000300, 0)), XmlError);       // no such type
    m.createMeaslists();
    int items = 0;
    for (CEvDataList* l = m.lists(); l != nullptr; l = l->next) {
        if (l->pid == 0) {
            EXPECT_EQ(l->addresses, nullptr);  // never built
            continue;
        }
        EXPECT_LE(l->length, CEvDataList::kCapacity);
        EXPECT_EQ(l->length % 4, 0);
        // The record has 4 bytes in front, then the items by size: count[0] of four bytes,
        // count[1] of two and count[2] of one. One UINT32 with ten UINT8, for example, would give
        // 4 + 4 + 10 = 18.
        EXPECT_EQ(l->recordSize, 4 + 4 * l->count[0] + 2 * l->count[1] + l->count[2]);
        // The address list: groups with marker and closing 0, then the final 0.
        const uint32_t words = l->length / 4;
        EXPECT_EQ(l->addresses[words - 1], 0u);
        items += l->count[0] + l->count[1] + l->count[2];
    }
    // 120 + 1 inputs of PID 7. The one of PID 0 is left out of this sum, as its list is skipped
    // above, but that list is still part of the list count.
    EXPECT_EQ(items, 121);
    EXPECT_EQ(m.listCount(), 3);  // two lists of PID 7, one of PID 0
}

// ---- configuration -----------------------------------------------------------------------------

TEST_F(Events, ConfigurationErrors) {
    const std::string in = tag("UINT8", 0x2C000010, 0);
    struct Case {
        std::string body;
        const char* error;  // "" accepted
    };
    std::string fifty, fiftyOne;
    // The first 50 events use the indices 0 to 49. The one with i = 50 gets index 0, a legal one,
    // so that the list of 51 fails for the number of events and not for its index.
    for (int i = 0; i < 51; i++) {
        (i < 50 ? fifty : fiftyOne) += event("e", static_cast<uint32_t>(i % 50), "rising", 0, in);
    }
    fiftyOne = fifty + fiftyOne;
    // The bounds are tried from both sides: index 49 is accepted and 50 refused. Edge and severity
    // are compared with their case, so "Both" and "info" fail. A foreign element with attributes
    // is skipped with all its content, even an Event inside it that lacks its attributes, whereas
    // one without attributes ends in an error when its closing tag comes.
    const Case cases[] = {
        {event("ok", 49, "rising", 100, in), ""},
        {event("x", 50, "rising", 100, in), "illegal index"},
        {event("x", 1, "up", 100, in), "illegal trigger mode"},
        {event("x", 1, "Both", 100, in), "illegal trigger mode"},
        {event("x", 1, "both", 100, in, "info"), "unsupported severity"},
        {fifty, ""},
        {fiftyOne, "events exceed supported number"},
        {R"(<Event name="x" text="t" evMeasChDelayTime="1" severity="Info" triggerEdge="both" eventId="1"></Event>)",
         "mandatory attribute not found"},
        {R"(<Event name="x" text="t" evMeasChDelayTime="1" severity="Info" triggerEdge="both" eventId="1" idx="99"/>)",
         ""},  // an empty Event is ignored
        {"<Other a=\"1\"><Event/></Other>" + event("ok", 3, "falling", 10, in), ""},
        {event("x", 1, "rising", 10, "<plain></plain>"), "unexpected tag close"},
        {event("x", 1, "rising", 10, R"(<skip a="1"><deep/></skip>)"), ""},
    };
    for (const auto& c : cases) {
        const std::string got = configError(c.body);
        if (c.error[0] == '\0') {
            EXPECT_EQ(got, "") << c.body.substr(0, 120);
        } else {
            EXPECT_NE(got.find(c.error), std::string::npos)
                << got << " / " << c.body.substr(0, 120);
        }
    }
    writeCfg("eventcfg_t.xml", "<Other/>");
    try {
        eventchannels ec("cfg:/eventcfg_t.xml");
        // Reached only if the constructor did not throw, so a foreign root cannot pass unnoticed.
        ADD_FAILURE() << "another root element was accepted";
    } catch (const XmlError& e) {
        EXPECT_NE(std::string(e.what()).find("unexpected tag close"), std::string::npos);
    }
    EXPECT_THROW(eventchannels("cfg:/missing.xml"), XmlError);
}

TEST_F(Events, DelayTimesBecomeHoldCycles) {
    const std::string in = tag("UINT8", 0x2C000010, 0);
    writeCfg("eventcfg_t.xml", "<EventList>" + event("a", 0, "rising", 300, in) +
                                   event("b", 1, "rising", 15, in) +
                                   event("c", 2, "rising", 10, in) +
                                   event("d", 3, "rising", 100, in) + "</EventList>");
    SyslogCapture::drain();
    eventchannels ec("cfg:/eventcfg_t.xml");
    uint8_t hold[4] = {};
    // The entries are sorted into the array by their own index, so the check does not depend on
    // the order of the list.
    for (const eventEntry* e = ec.entries(); e != nullptr; e = e->next) {
        hold[e->idx] = e->holdCycles;
        EXPECT_EQ(e->eventId, 0x02000000u | e->idx);
    }
    // The delay in units of 10 ms, less one: 300 is first limited to 250 and gives 25 - 1 = 24,
    // 100 gives 10 - 1 = 9, and 15 is cut to 1 and gives 0. A delay of exactly 10 ms is expected
    // to hold for one cycle, so this formula does not cover it.
    EXPECT_EQ(hold[0], 24);
    EXPECT_EQ(hold[1], 0);
    EXPECT_EQ(hold[2], 1);
    EXPECT_EQ(hold[3], 9);
    const std::vector<std::string> texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "illegal delay time 300 ms, using 250 ms instead"));
    EXPECT_TRUE(logHas(texts, "Eventlogging channel setup with 4/50 events"));
}

// An input whose conversion has b = 0 is refused alone, named with its line; the file's other
// events are set up with their inputs.
TEST_F(Events, AnInputWithBZeroIsRefusedAloneAndTheOtherEventsAreSetUp) {
    const std::string good = tag("UINT8", 0x2C000010, 0);
    writeCfg("eventcfg_t.xml", "<EventList>\n" + event("first", 0, "rising", 0, good) + "\n" +
                                   event("zero", 1, "rising", 0, tag("UINT8", 0x2C000011, 0, "0")) +
                                   "\n" + event("last", 2, "falling", 0, good) + "\n</EventList>");
    SyslogCapture::drain();
    eventchannels ec("cfg:/eventcfg_t.xml");
    // The event with the refused input still counts; it stays in the list with a null input, which
    // code walking the entries has to expect.
    EXPECT_EQ(ec.count(), 3);
    const EventChData* inputs[3] = {};
    for (const eventEntry* e = ec.entries(); e != nullptr; e = e->next) {
        ASSERT_LT(e->idx, 3);
        inputs[e->idx] = e->input;
    }
    EXPECT_NE(inputs[0], nullptr);
    EXPECT_EQ(inputs[1], nullptr);
    EXPECT_NE(inputs[2], nullptr);
    const std::vector<std::string> texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts,
                       "conversion coefficient b is 0 in line 3, trigger input of event 'zero' "
                       "refused"))
        << ::testing::PrintToString(texts);
    EXPECT_TRUE(logHas(texts, "Eventlogging channel setup with 3/50 events"));
}

// ---- edges, the event service and the logger
// ------------------------------------------------------

// One base tick of the rasters this test needs: gateway delivery and supervision, the event
// channels and the event service every 10 ms.
void tick(int n) {
    for (int i = 0; i < n; i++) {
        vtAdvance(1);
        const uint32_t ts = time_getTimestamp();
        // Gateway delivery comes before the event channels, so they evaluate samples of this tick,
        // and the channels before the service, so an event raised now can be sent in the same
        // pass.
        meas_man_copy_due(ts);
        gw_raster(0);
        // Stamps count 100 us, so ts / 10 is the time in ms: at 1200 it is 120 and the 10 ms part
        // runs, at 1210 it is 121 and it does not.
        if ((ts / 10) % 10 == 0) {
            gw_raster(3);
            gw_meas_monitoring();
            gw_request_timeout();
            meas_man_10ms();
            eventChannels_10ms();
            eventloggingServiceTask(0);
        }
        // Lets the other tasks finish their work before the clock moves on. Checks made right
        // after tick() depend on it.
        settle();
    }
}

struct Payload {
    uint32_t id, ts, duration;
    uint8_t kind, severity;
    uint16_t pid;
    std::string name, text;
};

// Expects the 16 fixed bytes and both terminators, since the strings are read up to their zero.
// The text begins one byte behind the name's terminator: with a name of 6 characters at 16 + 7 =
// 23.
Payload decode(const std::vector<uint8_t>& p) {
    Payload r{};
    r.id = bus_get32(&p[0]);
    r.ts = bus_get32(&p[4]);
    r.duration = bus_get32(&p[8]);
    r.kind = p[12];
    r.severity = p[13];
    r.pid = bus_get16(&p[14]);
    r.name = reinterpret_cast<const char*>(&p[16]);
    r.text = reinterpret_cast<const char*>(&p[17 + r.name.size()]);
    return r;
}

TEST_F(Events, EdgesOfAChannelAreLoopedBackToTheLogger) {
    ASSERT_EQ(variables_register("ev_trigger"), 1);
    ASSERT_TRUE(variables_write("ev_trigger", 0.0f));
    const meascalinfo_t* info = meascalinfo_getInfo("ev_trigger");
    ASSERT_NE(info, nullptr);
    char in[200];
    // The address joins this unit's PID in the top byte with the low 24 bits of the variable's own
    // address. The variable must therefore be registered before the configuration can be written.
    snprintf(
        in, sizeof in,
        R"(<triggerInput type="FLOAT" adr="%X" mask="0" a="0" b="1" c="0" d="0" e="0" f="1" name="ev_trigger"/>)",
        static_cast<unsigned>((OWN << 24) | (info->pAdr & 0xFFFFFFu)));
    writeCfg("eventcfg.xml", "<EventList>" + event("Toggle", 5, "both", 50, in, "Error") +
                                 event("Rise", 6, "rising", 0, in, "Info") + "</EventList>");
    writeCfg("apps.xml", R"(<Applicationlist v="1"><Application pid="44" name="Dash"/>)"
                         R"(<Application pid="44" name="DashFront"/><Other/></Applicationlist>)");
    // The pipeline is the file test's part: here the logger's writes are counted.
    eventlogger* logger = eventLoggerInit(0, MEAS_PRETRIG_NONE);
    ASSERT_NE(logger, nullptr);
    EXPECT_STREQ(eventlogging_appName(44), "DashFront");  // the later entry wins
    EXPECT_STREQ(eventlogging_appName(64), "");

    eventChannelsInit();
    tick(300);
    ASSERT_NE(eventChannelsObject(), nullptr);
    EXPECT_EQ(eventChannelsObject()->count(), 2);
    tick(100);  // samples flow
    // Cleared, and the write counter noted, only after the channels have run on steady samples, so
    // that nothing sent during the start is counted with the edges.
    net.sent.clear();
    const uint32_t writtenBefore = cal_event_write_cnt();

    ASSERT_TRUE(variables_write("ev_trigger", 1.0f));
    tick(60);
    // Taken after the 60 ms, this is an upper limit for the stamp of the rising edge; the one
    // below does the same for the falling edge.
    const uint32_t rise = time_getTimestamp();
    EXPECT_EQ(cal_Cfg_events_arr()[5], 0);             // 4 hold cycles are over
    ASSERT_TRUE(variables_write("ev_trigger", 0.7f));  // counts as 0
    tick(100);
    const uint32_t fall = time_getTimestamp();
    auto sent = sentTo(EVENTLOG_CMD);
    ASSERT_EQ(sent.size(), 3u);  // both: on and off; rising: on
    std::vector<Payload> ev;
    for (const auto& s : sent) {
        EXPECT_EQ(s.hdr.dst_pid, COMINT_PID_ALL);
        EXPECT_EQ(s.hdr.src_pid, OWN);
        ev.push_back(decode(s.payload));
    }
    const Payload* on = nullptr;
    const Payload* off = nullptr;
    for (const auto& e : ev) {
        // A duration of 0xFFFFFFFF marks an event that is still active. The report of its end
        // repeats the start stamp and carries the real duration, so ts + duration is the moment
        // the trigger went off.
        if (e.id == 0x02000005u && e.duration == 0xFFFFFFFFu)
            on = &e;
        if (e.id == 0x02000005u && e.duration != 0xFFFFFFFFu)
            off = &e;
    }
    ASSERT_NE(on, nullptr);
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(on->name, "Toggle");
    EXPECT_EQ(on->text, "text of Toggle");
    EXPECT_EQ(on->severity, 3);
    EXPECT_EQ(on->kind, 2);
    EXPECT_EQ(off->ts, on->ts);
    EXPECT_GT(off->duration, 0u);
    EXPECT_LE(on->ts, rise);
    EXPECT_LE(off->ts + off->duration, fall);

    // A malformed command (name without its end) is refused; a short one never reaches it.
    std::vector<uint8_t> bad(16, 0);
    bad.push_back('A');
    bad.push_back('B');
    sendCmd(EVENTLOG_CMD, 7, 0, 0, bad);
    // A peer's event with a PID beyond the name table is logged without a name.
    std::vector<uint8_t> peer;
    put32(peer, 0x02000001);
    put32(peer, 1000);
    put32(peer, 500);  // filed at 1500
    peer.push_back(2);
    peer.push_back(6);
    put16(peer, 90);
    for (char c : std::string("Peer"))
        peer.push_back(static_cast<uint8_t>(c));
    peer.push_back(0);
    peer.push_back(0);
    sendCmd(EVENTLOG_CMD, 90, 0, 0, peer);
    tick(50);
    // The three looped back events and the peer's one. The malformed command adds nothing.
    EXPECT_EQ(cal_event_write_cnt() - writtenBefore, 4u);

    eventLoggerDelete(logger);
    EXPECT_EQ(eventLoggerOf(0), nullptr);
}

// The logger's task looks at its lists on every tick only while events wait there: with none it
// sleeps through the ticks, and an event put later is still written on the first tick at which
// it is as old as the data delay, not before.
TEST_F(Events, TheLoggerSleepsWhileNothingWaitsAndWritesOnTheTickOfTheDelay) {
    writeCfg("apps.xml",
             R"(<Applicationlist><Application pid="41" name="Idle"/></Applicationlist>)");
    // Restored at the end, since the data delay is shared by all tests of this process.
    const uint16_t delayBefore = cal_DATADELAY();
    cal_DATADELAY() = 5;  // ms: 50 time-stamp units, 5 ticks
    eventlogger* logger = eventLoggerInit(0, MEAS_PRETRIG_NONE);
    ASSERT_NE(logger, nullptr);
    ASSERT_TRUE(threadExists("r_evLog_0"));
    tick(5);
    // Read after a few ticks, so that the wake-ups of the task's start are not counted.
    const uint64_t woken = threadWakeups("r_evLog_0");
    tick(200);
    EXPECT_LT(threadWakeups("r_evLog_0") - woken, 20u);  // it looked on every tick: 200

    // 0 makes the event due exactly on a tick, 23 between two. At 10 units a tick, due times of t
    // + 50 and t + 73 mean that the counter must rise in rounds i = 4 and i = 7, the latter at t +
    // 80.
    for (uint32_t duration : {0u, 23u}) {
        const uint32_t written = cal_event_write_cnt();
        const uint32_t t = time_getTimestamp();
        std::vector<uint8_t> ev;
        put32(ev, 0x02000001);
        put32(ev, t);
        put32(ev, duration);  // filed at t + duration
        ev.push_back(2);
        ev.push_back(6);
        put16(ev, 41);
        ev.push_back('E');
        ev.push_back(0);
        ev.push_back(0);
        sendCmd(EVENTLOG_CMD, 41, 0, 0, ev);
        // The event has to be in the logger's list before the clock moves, or the first round
        // would test the delivery as well.
        settle();
        for (int i = 0; i < 20; i++) {
            tick(1);
            const bool due = time_getTimestamp() >= t + duration + 50;
            ASSERT_EQ(cal_event_write_cnt() - written, due ? 1u : 0u)
                << "tick " << i << " at " << time_getTimestamp() << ", event at " << t + duration;
        }
    }
    eventLoggerDelete(logger);
    cal_DATADELAY() = delayBefore;
}

TEST_F(Events, OverloadOfTheQueueSendsOneDiscardedEvent) {
    net.sent.clear();
    // Starts from an empty queue. No tick() runs in this test, so the service empties it only
    // where it is called directly.
    eventlogging_resetForTest();
    const uint32_t discardedBefore = cal_event_send_discarded_cnt();
    const EventLogRecord r{0x02000009, 1234, 0, 2, 4};
    for (int i = 0; i < EVENTLOG_QUEUE_DEPTH + 5; i++) {
        eventlogging_send(&r, "N", "T");
    }
    EXPECT_EQ(eventlogging_queuedForTest(), EVENTLOG_QUEUE_DEPTH);
    auto direct = sentTo(EVENTLOG_CMD);
    ASSERT_EQ(direct.size(), 1u);
    const Payload p = decode(direct[0].payload);
    EXPECT_EQ(p.id, 0u);
    EXPECT_EQ(p.ts, 1234u);
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.severity, 3);
    EXPECT_EQ(p.name, "Event(s) discarded");
    EXPECT_EQ(p.text, "");
    EXPECT_EQ(cal_event_send_discarded_cnt() - discardedBefore, 1u);
    // The service sends ten per cycle.
    net.sent.clear();
    eventloggingServiceTask(0);
    EXPECT_EQ(sentTo(EVENTLOG_CMD).size(), 10u);
    eventlogging_resetForTest();

    // Name and text share 80 characters.
    const std::string n90(90, 'n');
    net.sent.clear();
    eventlogging_send(&r, n90.c_str(), "text");
    // The name is served first: 90 characters are cut to 80 and leave nothing for the text, while
    // 40 + 40 just fit and both stay whole. The length is then 16 fixed bytes, 80 characters and
    // two terminators.
    eventlogging_send(&r, std::string(40, 'a').c_str(), std::string(40, 'b').c_str());
    eventloggingServiceTask(0);
    auto cut = sentTo(EVENTLOG_CMD);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(decode(cut[0].payload).name, std::string(80, 'n'));
    EXPECT_EQ(decode(cut[0].payload).text, "");
    EXPECT_EQ(cut[0].hdr.length, 18 + 80);
    EXPECT_EQ(decode(cut[1].payload).text, std::string(40, 'b'));
    settle();
}

}  // namespace
