// Display channel data: conversion, grouping into gateway lists, time-outs and the source mask,
// and three signal-page variables of the own PID measured through the real gateway at 20 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "display/display_data.h"
#include "frame/cal_layout.h"
#include "tests/bus/meas_bus_fixture.h"

using namespace measbus;

namespace {

// Follows a measured value from the bytes of a sample to the number a reader gets. DisplayData
// converts one channel: putData takes big-endian bytes, getQuantData and getRawData give the
// physical and raw value, and an update state says whether it is valid. DisplayDataManager sorts
// channels into one or more lists per owner, builds their address lists and passes each sample or
// time-out report on to the channels of its list. The conversion tests feed bytes by hand, others
// call the list callbacks directly, and one runs the gateway in virtual time. Lists must be
// created and started before samples count.
void be(uint8_t* p, uint32_t v, int n) {
    // Runs from the last byte to the first, so the lowest byte lands at the end: 0x1234 with n = 2
    // becomes 12 34. Bytes of v above n are dropped.
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// One base tick as the raster bodies run it: sampling and delivery every 1 ms, supervision
// every 10 ms. Without sampling the provider is stopped.
void tick(int n, bool sample = true) {
    // The index is the raster number given to gw_raster, so the order of the periods matters;
    // raster 4 is the 20 ms one used by the channels below.
    static const uint32_t periodMs[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    for (int i = 0; i < n; i++) {
        vtAdvance(1);
        const uint32_t ts = time_getTimestamp();
        // The timestamp counts tenths of a millisecond. Rasters fall together on common multiples:
        // at 20 ms those of 1, 2, 5, 10 and 20 ms run in the same pass.
        const uint32_t ms = ts / 10;
        // Sampling comes before the rasters, so that a delivery in the same millisecond can carry
        // the new sample.
        if (sample) {
            meas_man_copy_due(ts);
        }
        for (uint32_t r = 0; r < 10; r++) {
            if (ms % periodMs[r] == 0) {
                gw_raster(r);
            }
        }
        if (ms % 10 == 0) {
            gw_meas_monitoring();
            gw_request_timeout();
            meas_man_10ms();
        }
        settle();
    }
}

// One conversion: the physical value is (raw - c) / b, so 25 with b = 10 and c = 5 gives 2.
struct ConvCase {
    uint32_t type;
    // Zero means no mask. Otherwise the lowest set bit also gives the right shift: 0x1234 & 0x0FF0
    // is 0x0230, shifted by 4 it is 0x23.
    uint32_t mask;
    float b, c;
    uint32_t raw;  // big-endian value as sent, in the low bytes
    double phys;
};

TEST(DisplayData, ConversionTable) {
    // The signed row shifts with its sign: 0xFFF0 is -16, and -16 >> 4 is -1. The invalid type
    // gives 0 but still counts as updated.
    const ConvCase cases[] = {
        {CHAN_UINT16, 0x0FF0, 1, 0, 0x1234, 0x23},
        {CHAN_SINT16, 0x0FF0, 1, 0, 0xFFF0, -1},  // mask ignored but for the shift
        {CHAN_UINT8, 0, 10, 5, 25, 2},
        {CHAN_SINT8, 0, 1, 0, 0x80, -128},
        {CHAN_BOOL, 0x02, 1, 0, 0x03, 1},
        {CHAN_UINT32, 0, 1, 0, 0xFFFFFFFF, 4294967295.0},
        {CHAN_SINT32, 0, 2, 0, 0xFFFFFFFE, -1},
        {CHAN_FLOAT, 0xFF00, 1, 0, 0x40490FDB, 3.1415927410125732},  // mask and shift ignored
        {CHAN_INVALID, 0, 1, 0, 0x12, 0},
    };
    for (const ConvCase& k : cases) {
        DisplayData d(0x2C000100, k.mask, k.type, k.b, k.c);
        uint8_t buf[4] = {};
        // An invalid type has size 0; one byte is written all the same, so that putData gets a
        // filled buffer.
        const uint32_t n = chan_dtype_size(k.type) == 0 ? 1 : chan_dtype_size(k.type);
        be(buf, k.raw, static_cast<int>(n));
        EXPECT_EQ(d.getMeasUpdateState(), 0);
        d.putData(buf);
        EXPECT_EQ(d.getMeasUpdateState(), 1);
        // A value no row expects, so a getter that writes nothing fails, also in the row that
        // wants 0.
        double v = -99;
        d.getQuantData(v);
        EXPECT_DOUBLE_EQ(v, k.phys) << "type " << k.type;
        d.setTimeout();
        EXPECT_EQ(d.getMeasUpdateState(), 0);
    }
}

TEST(DisplayData, IntegerFormsSaturateAndNaNGivesZero) {
    // 1 / 0 is infinity and goes to the top of each integer range.
    DisplayData zeroB(0x2C000100, 0, CHAN_UINT8, 0.0f, 0.0f);  // b = 0: x / 0
    uint8_t one = 1, zero = 0;
    zeroB.putData(&one);
    int32_t i = 0;
    uint32_t u = 0;
    zeroB.getQuantData(i);
    zeroB.getQuantData(u);
    EXPECT_EQ(i, INT32_MAX);
    EXPECT_EQ(u, UINT32_MAX);
    zeroB.putData(&zero);  // 0 / 0
    // i still holds INT32_MAX from before, so the 0 has to be written by this call.
    zeroB.getQuantData(i);
    EXPECT_EQ(i, 0);
    DisplayData f(0x2C000100, 0, CHAN_FLOAT, 1, 0);
    uint8_t big[4];
    // The value is below the range of both integer types: the signed form stops at INT32_MIN, the
    // unsigned one at 0.
    be(big, 0xCF800000, 4);  // -2^32
    f.putData(big);
    f.getRawData(i);
    f.getRawData(u);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(u, 0u);
}

TEST(DisplayData, ChannelTagAndTypeMaps) {
    const char* xml =
        R"(<ChInput type="SINT16" adr="2C000102" mask="0" a="0" b="2" c="1" d="0" e="0" f="1" )"
        R"(name="speed" vtab="gears"/>)";
    XmlScan scan(xml);
    XmlTok_t tok{};
    // The constructor reads the attributes from the scanner, which must first stand on a start tag
    // with attributes.
    ASSERT_EQ(scan.getTok(&tok), XMLTOK_START_ATTR);
    DisplayData d(&scan);
    EXPECT_EQ(d.adr(), 0x2C000102u);
    EXPECT_EQ(d.type(), CHAN_SINT16);
    EXPECT_STREQ(d.name(), "speed");
    EXPECT_STREQ(d.vtab(), "gears");
    uint8_t v[2] = {0x00, 0x09};
    d.putData(v);
    double p = 0;
    d.getQuantData(p);
    EXPECT_DOUBLE_EQ(p, 4.0);  // (9 - 1) / 2

    // This tag ends after d, without e, f, name or vtab, and the constructor throws.
    const char* missing = R"(<ChInput type="UINT8" adr="1" mask="0" a="0" b="1" c="0" d="0"/>)";
    XmlScan scan2(missing);
    ASSERT_EQ(scan2.getTok(&tok), XMLTOK_START_ATTR);
    EXPECT_ANY_THROW(DisplayData bad(&scan2));

    const uint32_t fromEnum[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // 255 is the answer for numbers without a type, here 0 and 9.
    const int wantEnum[] = {255, 1, 0, 3, 2, 5, 4, 6, 7, 255};
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(DisplayData::convDataType(fromEnum[k]), wantEnum[k]) << k;
    }
    // The same order as above but counted from 0: k here gives what k + 1 gives in convDataType,
    // up to k = 6.
    const int wantMci[] = {1, 0, 3, 2, 5, 4, 6, 255};
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(DisplayData::convDataTypeMeasCalInfo(k), wantMci[k]) << k;
    }
}

TEST(DisplayDataManager, GroupsByWidthAndSplitsFullLists) {
    startBus();
    DisplayDataManager m;
    // The top byte of the address is the owner and the rest the address inside it. One 4-byte
    // channel more than a list takes forces a second list.
    for (int i = 0; i < 115; ++i) {
        m.addData(new DisplayData(0x2C000000u | (0x100 + 4 * i), 0, CHAN_FLOAT, 1, 0), 4);
    }
    ASSERT_EQ(m.listCount(), 2);
    // Newest first: the second list holds the 115th channel.
    EXPECT_EQ(m.lists()->count32, 1);
    EXPECT_EQ(m.lists()->nextList->count32, 114);
    // 114 addresses plus the width marker in front and the 0 behind make 116 words; after
    // createMeaslists the length is in bytes, as checked below.
    EXPECT_EQ(m.lists()->nextList->adrListLen, 116);

    DisplayDataManager g;
    g.addData(new DisplayData(0x2C000010, 0, CHAN_UINT8, 1, 0), 4);
    g.addData(new DisplayData(0x2C000020, 0, CHAN_SINT32, 1, 0), 4);
    g.addData(new DisplayData(0x2C000030, 0, CHAN_UINT16, 1, 0), 4);
    g.addData(new DisplayData(0x2C000040, 0, CHAN_BOOL, 1, 0), 4);
    g.addData(new DisplayData(0x05000050, 0, CHAN_BOOL, 1, 0), 4);  // another owner
    g.addData(new DisplayData(0x00000060, 0, CHAN_BOOL, 1, 0), 4);  // PID 0: never measured
    g.addData(nullptr, 4);
    auto* invalid = new DisplayData(0x2C000070, 0, 99, 1, 0);
    g.addData(invalid, 4);  // never measured, kept by the manager
    EXPECT_EQ(invalid->getMeasUpdateState(), 0);
    // One list for each of the owners 0x2C, 0x05 and 0; the null pointer and the invalid type add
    // none.
    EXPECT_EQ(g.listCount(), 3);
    g.createMeaslists();
    CDataList* own = nullptr;
    for (CDataList* l = g.lists(); l != nullptr; l = l->nextList) {
        if (l->source == 0) {
            EXPECT_EQ(l->adrList, nullptr);
        }
        if (l->source == 0x2C) {
            own = l;
        }
    }
    ASSERT_NE(own, nullptr);
    // Four bytes ahead of the values, then 4 for the SINT32, 2 for the UINT16 and 1 each for the
    // UINT8 and the BOOL: 12 bytes.
    EXPECT_EQ(own->sampleSize, 4 + 4 + 2 + 2);
    // Each group starts with its width as a negative number, -4, -2 and -1, and ends with 0; one
    // more 0 ends the list. The widest group comes first, the newest channel leads its group, and
    // the owner byte is left out of the addresses.
    const std::vector<uint32_t> want = {0xFFFFFFFC, 0x20, 0,    0xFFFFFFFE, 0x30, 0,
                                        0xFFFFFFFF, 0x40, 0x10, 0,          0};
    EXPECT_EQ(own->adrListLen, want.size() * 4);
    EXPECT_EQ(std::vector<uint32_t>(own->adrList, own->adrList + want.size()), want);
}

// Changes seen by the change hook (the display control's wake-up).
std::atomic<int> g_changes{0};
void countChange() {
    ++g_changes;
}

// The first argument of readCyclic is the status: 0 brings a sample, 6 reports a time-out and 8 a
// given-up list. Five reports of 6 in a row invalidate the channels, a sample sets that run back
// to 0, and 8 invalidates without waiting.
TEST(DisplayDataManager, TimeoutsAndSourceMask) {
    startBus();
    DisplayDataManager m;
    auto* d = new DisplayData(0x28000010, 0, CHAN_UINT8, 1, 0);  // PID 40
    d->setChangeHook(countChange);
    g_changes = 0;
    m.addData(d, 4);
    m.createMeaslists();
    CDataList* l = m.lists();
    // The value sits behind the first four bytes of the sample.
    uint8_t sample[5] = {0, 0, 0, 0, 7};
    m.readCyclic(0, sample, l);  // not started: ignored
    EXPECT_EQ(d->getMeasUpdateState(), 0);
    EXPECT_EQ(c2cpp_startMeas(0, nullptr, l), 0);
    EXPECT_EQ(c2cpp_readCyclic(0, sample, l), 1);
    EXPECT_EQ(d->getMeasUpdateState(), 1);
    for (int i = 0; i < 4; ++i) {
        m.readCyclic(6, nullptr, l);
    }
    EXPECT_EQ(d->getMeasUpdateState(), 1) << "four reports in a row keep the value";
    EXPECT_EQ(g_changes, 1) << "the first sample";
    m.readCyclic(6, nullptr, l);
    EXPECT_EQ(d->getMeasUpdateState(), 0) << "the fifth makes it invalid";
    EXPECT_EQ(g_changes, 2) << "the time-out wakes the display control";
    m.readCyclic(0, sample, l);
    EXPECT_EQ(d->getMeasUpdateState(), 1);
    m.readCyclic(6, nullptr, l);
    EXPECT_EQ(d->getMeasUpdateState(), 1) << "a sample restarts the count";
    // The third change is the return from invalid to valid; the single time-out report after it
    // adds none.
    EXPECT_EQ(g_changes, 3);
    m.readCyclic(8, nullptr, l);
    EXPECT_EQ(d->getMeasUpdateState(), 0) << "a given-up list is invalid at once";
    EXPECT_EQ(g_changes, 4) << "so is the wake-up";
    m.readCyclic(8, nullptr, l);
    EXPECT_EQ(g_changes, 4) << "an invalid channel stays quiet";
    uint8_t all = 9, any = 9;
    uint16_t mn = 0, mx = 0;
    uint32_t total = 0, mask = 0;
    m.getStatus(&all, &any, &mn, &mx, &total, &mask);
    EXPECT_EQ(all, 0);
    EXPECT_EQ(any, 0);
    // Reports with status 6 are totalled over the whole run, 4 + 1 + 1 = 6. The sample did not
    // reset this total and status 8 is not in it. With one list, minimum, maximum and total are
    // equal.
    EXPECT_EQ(mn, 6);
    EXPECT_EQ(mx, 6);
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(mask, 1u << 10);

    // The cases sit at the edges: a new bit starts at 10 and at 32, PID 40 gives 40 - 30 = bit 10,
    // and 63 shares bit 31 with 61, since a 32-bit mask has no higher one.
    const struct {
        uint16_t source;
        uint32_t bit;
    } bits[] = {{0, 0}, {9, 0}, {10, 1}, {31, 1}, {32, 2}, {40, 10}, {61, 31}, {63, 31}};
    for (const auto& b : bits) {
        EXPECT_EQ(DisplayDataManager::sourceBit(b.source), 1u << b.bit) << b.source;
    }
    // Without lists, all channels count as valid and none as valid at once, and the minimum and
    // maximum keep their start values. Null pointers are accepted for results not wanted.
    DisplayDataManager empty;
    empty.getStatus(&all, &any, &mn, &mx, nullptr, nullptr);
    EXPECT_EQ(all, 1);
    EXPECT_EQ(any, 0);
    EXPECT_EQ(mn, 65535);
    EXPECT_EQ(mx, 0);
}

// Three signal-page variables of the own PID of three widths, through the real gateway.
TEST(DisplayDataManager, SignalPageVariablesThroughTheGateway) {
    startBus();
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    const uint32_t own = static_cast<uint32_t>(OWN) << 24;
    auto* page = new DisplayData(own | CALVA_display_page, 0, CHAN_UINT8, 1, 0);
    auto* eio = new DisplayData(own | CALVA_eio_page, 0, CHAN_SINT16, 1, 0);
    auto* ana = new DisplayData(own | CALVA_ana01, 0, CHAN_FLOAT, 2, 1);
    {
        // The manager keeps the channels it was given, so page, eio and ana are used only inside
        // this block.
        DisplayDataManager m;
        m.addData(page, 4);
        m.addData(eio, 4);
        m.addData(ana, 4);
        m.createMeaslists();
        m.startMeasurement();
        cal_display_page() = 3;
        cal_eio_page() = -7;
        cal_ana01() = 9.0f;
        // The time until the first sample is not fixed, so this waits in steps of 10 ms for at
        // most 2000 ms of virtual time.
        for (int i = 0; i < 200 && page->getMeasUpdateState() == 0; ++i) {
            tick(10);
        }
        ASSERT_EQ(page->getMeasUpdateState(), 1);
        // Two periods of the 20 ms raster, enough for the values set above to arrive.
        tick(40);
        double v = 0;
        page->getQuantData(v);
        EXPECT_DOUBLE_EQ(v, 3);
        eio->getQuantData(v);
        EXPECT_DOUBLE_EQ(v, -7);
        ana->getQuantData(v);
        EXPECT_DOUBLE_EQ(v, 4);  // (9 - 1) / 2
        cal_display_page() = 5;
        cal_ana01() = 21.0f;
        tick(40);
        page->getQuantData(v);
        EXPECT_DOUBLE_EQ(v, 5);
        ana->getQuantData(v);
        EXPECT_DOUBLE_EQ(v, 10);

        // The provider stops: four reports keep the values, the fifth marks them invalid.
        int ms = 0;
        uint32_t total = 0;
        // Single milliseconds, so that the state can be checked right at the fourth report, before
        // the fifth comes. The limit on ms turns a missing report into a failed ASSERT instead of
        // an endless loop.
        while (total < 4 && ms < 2000) {
            tick(1, false);
            ++ms;
            m.getStatus(nullptr, nullptr, nullptr, nullptr, &total, nullptr);
        }
        ASSERT_EQ(total, 4u);
        EXPECT_EQ(page->getMeasUpdateState(), 1);
        while (total < 5 && ms < 4000) {
            tick(1, false);
            ++ms;
            m.getStatus(nullptr, nullptr, nullptr, nullptr, &total, nullptr);
        }
        ASSERT_EQ(total, 5u);
        EXPECT_EQ(page->getMeasUpdateState(), 0);
        EXPECT_EQ(eio->getMeasUpdateState(), 0);
        EXPECT_EQ(ana->getMeasUpdateState(), 0);
        // Sampling alone brings the values back; the measurement is not started again.
        tick(60);
        EXPECT_EQ(page->getMeasUpdateState(), 1) << "samples again";
    }
    cal_display_page() = 0;
    cal_eio_page() = -1;
    cal_ana01() = 0;
}

// The gateway's task storms samples while the display task reads: the physical value never
// goes back to an older sample (and ThreadSanitizer sees no race).
TEST(DisplayDataManager, ReaderAndStormingWriter) {
    startBus();
    DisplayDataManager m;
    auto* a = new DisplayData(0x2C000010, 0, CHAN_UINT32, 1, 0);
    auto* b = new DisplayData(0x2C000014, 0, CHAN_UINT32, 1, 0);
    m.addData(a, 4);
    m.addData(b, 4);
    m.createMeaslists();
    CDataList* l = m.lists();
    c2cpp_startMeas(0, nullptr, l);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint8_t s[12] = {};
        // Counts from 1, so each sample is newer than the reader's initial 0. Every seventh round
        // also invalidates the channels, to mix time-outs with the reads.
        for (uint32_t i = 1; !stop.load(); ++i) {
            be(s + 4, i, 4);
            be(s + 8, i, 4);
            c2cpp_readCyclic(0, s, l);
            if (i % 7 == 0) {
                c2cpp_readCyclic(8, nullptr, l);
            }
        }
    });
    int bad = 0;
    uint32_t last = 0;
    for (int i = 0; i < 200000; ++i) {
        // Starting from 0 means that a read which left x untouched after a later sample would
        // count as a step back: an invalid channel must still give its last value.
        uint32_t x = 0;
        a->getQuantData(x);
        (void)a->getMeasUpdateState();
        uint32_t y = 0;
        b->getRawData(y);
        bad += x < last;  // a physical value of an older sample after a newer one
        last = x;
    }
    stop.store(true);
    // The writer uses the list and the channels, so it has to end before the manager is destroyed.
    writer.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
