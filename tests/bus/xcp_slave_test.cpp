// XCP slave in one process, without its transport: commands go straight to the dispatcher and
// responses and data packets are read from the transmit queue. Covers what the Python master
// against the real process cannot reach: the diagnostic buffers' range test near 2^32, station
// values and the car id, the prescaler counted in events, a list moved between events, and a
// failed store of the dataset.
#include "bus/xcp_slave.h"
#include "bus/xcp_slave_test_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bus/diag_service.h"
#include "frame/cal_layout.h"
#include "frame/nvramst.h"
#include "frame/seram.h"
#include "frame/seram_meas.h"
#include "frame/seram_meas_test_seams.h"
#include "frame/seram_peers.h"
#include "platform/kernel/kernel.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// Measurement addresses carry this number in their top byte, so the tests build them as PID << 24
// combined with an offset.
constexpr uint8_t PID = 1;

// A message of the transmit queue, reduced to its kind (XCP_TX_CTO for a response, XCP_TX_DTO for
// measured data) and its packet bytes.
struct Sent {
    uint32_t type;
    std::vector<uint8_t> packet;
};

// Empties the queue without waiting and keeps the order of sending. No transport runs here, so
// nothing else takes messages away.
std::vector<Sent> drain() {
    std::vector<Sent> out;
    uint8_t m[XCP_TX_MSG_SIZE];
    while (msgQReceive(xcpTxQueue(0), m, sizeof m, NO_WAIT) > 0) {
        Sent s{};
        uint32_t len = 0;
        // In the message the type stands at offset 0, the packet length at 4 and the packet itself
        // at 12.
        std::memcpy(&s.type, m, 4);
        std::memcpy(&len, m + 4, 4);
        s.packet.assign(m + 12, m + 12 + len);
        out.push_back(s);
    }
    return out;
}

// The response packet to one command (empty when none was queued).
std::vector<uint8_t> cmd(const std::vector<uint8_t>& p) {
    // The dispatcher's message has the length in its first four bytes and the packet from offset
    // 8. A packet of more than 259 bytes would overrun the buffer.
    uint8_t msg[8 + 259] = {};
    const uint32_t len = static_cast<uint32_t>(p.size());
    std::memcpy(msg, &len, 4);
    std::memcpy(msg + 8, p.data(), p.size());
    xcpCommandProcessor(0, msg);
    // The response is already queued when the dispatcher returns. Reading it empties the whole
    // queue, so data packets still waiting are lost: a test that wants them must drain before its
    // next command.
    for (const Sent& s : drain()) {
        if (s.type == XCP_TX_CTO)
            return s.packet;
    }
    return {};
}

std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The first argument is a copy that is extended and returned, so neither of the caller's vectors
// changes.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The counters are atomic and live outside the fixture, because the peer functions that raise them
// capture nothing and may run in another task than the test. They are not reset between tests, so
// tests compare against a value read beforehand.
std::atomic<int> postruns{0};
std::atomic<int> timeSets{0};
DateTime_t lastDate{};

class XcpSlave : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        // Removes a failure that an earlier test armed and that may not have been used up.
        kernelFailClear();
        // The slave is initialised once per process. The result is kept, so a failed start makes
        // every test of the fixture stop in its set-up instead of running on a half-built slave.
        static const bool once = [] {
            // The area is cleared before the defaults go in; the other order would wipe them.
            std::memset(seramArea, 0, SERAM_AREA_SIZE);
            calLayoutFillDefaults(seramArea);
            return xcpTestInit(PID) == 0;
        }();
        ASSERT_TRUE(once);
        // This has to precede the CONNECT below: the failed-store test leaves a slave that no
        // longer answers one.
        xcpTestReset();
        // Newly built peer sets replace those of the test before, so a car id function installed
        // there does not leak into this one.
        XcpSlavePeers p;
        p.startPostrun = [] { postruns++; };
        xcp_setPeers(p);
        DiagServicePeers d;
        d.timeserv_newSystemTime = [](const DateTime_t* date) -> uint8_t {
            lastDate = *date;
            timeSets++;
            return 1;
        };
        diagService_setPeers(d);
        SyslogCapture::reset();
        // Most tests need an open session; TearDown closes it with 0xFE.
        ASSERT_EQ(cmd({0xFF, 0x00}).size(), 8u);
    }
    void TearDown() override { cmd({0xFE}); }

    // Reads the reply of a diagnostic read service.
    std::vector<uint8_t> diag(uint16_t service) {
        // The service number goes out low byte first, 0x8009 as 09 80. The reply names in its
        // second byte how many bytes are ready, and that number is handed to the upload command
        // 0xF5.
        const auto r =
            cmd({0xF1, 0x20, static_cast<uint8_t>(service), static_cast<uint8_t>(service >> 8)});
        // One byte 0xEE marks a service that was refused; it makes the caller's comparison fail
        // without reading past a short reply.
        if (r.size() != 3 || r[0] != 0xFF)
            return {0xEE};
        const auto u = cmd({0xF5, r[1]});
        // The leading 0xFF of the positive response is dropped, leaving the data.
        return std::vector<uint8_t>(u.begin() + 1, u.end());
    }
};

TEST(DiagBuffers, RangesNeverWrapAndEndInside) {
    struct Case {
        uint32_t address, length;
        bool upload, download;
    };
    // A range is accepted if address + length stays below the end of the buffer: 4 bytes at size -
    // 5 end at size - 1 and pass, 4 bytes at size - 4 end at size and do not. Computed in 32 bits,
    // 0xFFFFFFFF bytes from the upload address + 4 would seem to end at + 3, inside the buffer, so
    // a plain sum is not enough.
    const Case cases[] = {
        {DIAG_UPLOAD_ADDR, 1, true, false},
        {DIAG_UPLOAD_ADDR, DIAG_UPLOAD_SIZE - 1, true, false},
        {DIAG_UPLOAD_ADDR, DIAG_UPLOAD_SIZE, false, false},  // the end must lie inside
        {DIAG_UPLOAD_ADDR + DIAG_UPLOAD_SIZE - 4, 4, false, false},
        {DIAG_UPLOAD_ADDR + DIAG_UPLOAD_SIZE - 5, 4, true, false},
        {DIAG_UPLOAD_ADDR - 1, 2, false, false},
        {DIAG_UPLOAD_ADDR + 4, 0xFFFFFFFF, false, false},  // address + length wraps
        {0xFFFFFFF0, 0x20, false, false},
        {DIAG_DOWNLOAD_ADDR, 4, false, true},
        {DIAG_DOWNLOAD_ADDR + 8, 0xFFFFFFFC, false, false},
    };
    for (const Case& c : cases) {
        // The functions return an integer, so any non-zero value counts as inside.
        EXPECT_EQ(diagService_addrInUplBuf(c.address, c.length) != 0, c.upload)
            << std::hex << c.address << " " << c.length;
        EXPECT_EQ(diagService_addrInDwnBuf(c.address, c.length) != 0, c.download)
            << std::hex << c.address << " " << c.length;
    }
}

TEST_F(XcpSlave, StationValuesAndCarId) {
    ASSERT_EQ(nvramst_enableWrites(), 0);
    // The service reports the temperature with an offset of 40 in one byte: 85.4 gives 125 and -40
    // gives 0. -60 would be -20 and is held at 0 instead of wrapping to 236.
    for (const auto& [celsius, want] : {std::pair{85.4f, 125}, {-40.0f, 0}, {-60.0f, 0}}) {
        ASSERT_EQ(nvramst_set_maxTECU(&celsius), 0);
        EXPECT_EQ(diag(0x8009), std::vector<uint8_t>{static_cast<uint8_t>(want)}) << celsius;
    }
    char serial[16] = {};
    // The stored number is longer than what the car id uses: the leading 1234 is taken and the
    // rest left out.
    std::memcpy(serial, "1234 and more", 13);
    ASSERT_EQ(nvramst_set_serialNumber(serial), 0);
    char car[32];
    diagService_GetCarId(car, sizeof car);
    EXPECT_STREQ(car, "KLV11_1234");
    // The size includes the terminating zero, so 7 leaves room for six characters.
    diagService_GetCarId(car, 7);  // no room for more than the name and the underscore
    EXPECT_STREQ(car, "KLV11_");
    // With this peer installed its text replaces the whole name built from the serial number, also
    // in the reply of service 0x8008.
    DiagServicePeers d;
    d.carid_text = [](char* out, int size) { std::snprintf(out, size, "CAR-7"); };
    diagService_setPeers(d);
    diagService_GetCarId(car, sizeof car);
    EXPECT_STREQ(car, "CAR-7");
    const auto r = diag(0x8008);
    const std::string text(r.begin(), r.end());
    EXPECT_EQ(text, std::string(seramGetEPKPtr()) + "\nCAR-7");
}

TEST_F(XcpSlave, DateWriteNeedsItsPreparationAndRunsEachTime) {
    const std::vector<uint8_t> carryOut = {0xF1, 0x20, 0x20, 0x80};
    // The preparation answers with the number of bytes it expects, here 4, and the download that
    // follows must bring them.
    EXPECT_EQ(cmd({0xF1, 0x20, 0x8C, 0x80}), (std::vector<uint8_t>{0xFF, 4, 0}));
    // Unlike the service number, the time is sent high byte first: 0x65920080 seconds are midnight
    // UTC on 1 January 2024.
    EXPECT_EQ(cmd({0xF0, 4, 0x65, 0x92, 0x00, 0x80}), std::vector<uint8_t>{0xFF});  // 1704067200
    const int before = timeSets.load();
    EXPECT_EQ(cmd(carryOut), (std::vector<uint8_t>{0xFF, 0, 0}));
    // The second call has no new preparation or download; the bytes stay in place and the time is
    // set once more.
    EXPECT_EQ(cmd(carryOut), (std::vector<uint8_t>{0xFF, 0, 0}));
    EXPECT_EQ(timeSets.load(), before + 2);
    EXPECT_EQ(lastDate.YEAR, 2024);
    EXPECT_EQ(lastDate.MONTH, 1);
    EXPECT_EQ(lastDate.DAY, 1);
}

// Builds list 0 with one ODT of a 2-byte and a 1-byte entry of the signal page.
void oneList(uint16_t event, uint8_t prescaler) {
    // The first entry covers the bytes at a and a + 1, the second the byte at a + 2.
    const uint32_t a = (PID << 24) | (CAL_PAGE_BASE_SIG + 0x10);
    // The order is fixed by the protocol: free everything, then allocate lists, ODTs and entries,
    // point at the first entry, fill the entries, set the mode and start. Freeing first also lets
    // a test call this helper repeatedly.
    ASSERT_EQ(cmd({0xD6}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD5, 0, 1, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD4, 0, 0, 0, 1}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD3, 0, 0, 0, 0, 2}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xE2, 0, 0, 0, 0, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd(cat({0xE1, 0xFF, 2, 0}, le32(a))), std::vector<uint8_t>{0xFF});
    // No new pointer command is needed, because a successful write moves on to the next entry.
    ASSERT_EQ(cmd(cat({0xE1, 0xFF, 1, 0}, le32(a + 2))), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xE0, 0x10, 0, 0, static_cast<uint8_t>(event), 0, prescaler, 0}),
              std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xDE, 1, 0, 0}), (std::vector<uint8_t>{0xFF, 0}));
}

// The events of n calls of event ev on which a DTO of 10 bytes was queued.
std::vector<int> sampled(uint32_t ev, int n) {
    std::vector<int> at;
    // Draining after each event ties a packet to the call that produced it.
    for (int i = 0; i < n; ++i) {
        xcpSendDAQ(ev);
        for (const Sent& s : drain()) {
            // Ten bytes are the 7 in front of the data and the 2 + 1 bytes of the two entries; a
            // first byte of 0 names ODT 0.
            if (s.type == XCP_TX_DTO && s.packet.size() == 10 && s.packet[0] == 0)
                at.push_back(i);
        }
    }
    return at;
}

TEST_F(XcpSlave, PrescalerCountsEventsFromTheStart) {
    struct Case {
        uint8_t prescaler;
        std::vector<int> at;
    };
    // The start counts as the first event, so call 0 is sampled in every row. Prescaler 3 then
    // gives calls 0 and 3, and 0 behaves like 1.
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4, 5}}, {1, {0, 1, 2, 3, 4, 5}}, {2, {0, 2, 4}}, {3, {0, 3}}};
    for (const Case& c : cases) {
        oneList(1, c.prescaler);
        EXPECT_EQ(sampled(1, 6), c.at) << int(c.prescaler);
        // The list hangs on event 1, so event 2 must not pick it up.
        EXPECT_TRUE(sampled(2, 3).empty());
    }
    oneList(3, 1);  // event 3 is never sampled
    for (uint32_t ev = 0; ev < 4; ++ev)
        EXPECT_TRUE(sampled(ev, 3).empty()) << ev;
}

TEST_F(XcpSlave, ListMovedToAnotherEventLeavesTheFirst) {
    oneList(1, 1);
    // Setting the mode again takes the running list off its event and stops it, which is why a new
    // start has to follow.
    ASSERT_EQ(cmd({0xE0, 0x10, 0, 0, 2, 0, 1, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xDE, 1, 0, 0}), (std::vector<uint8_t>{0xFF, 0}));
    EXPECT_TRUE(sampled(1, 3).empty());
    EXPECT_EQ(sampled(2, 2), (std::vector<int>{0, 1}));
}

uint8_t sessionStatus() {
    const auto r = cmd({0xFD});
    // The status is the second byte of a six-byte response; bit 0x40 says that data acquisition
    // runs.
    return r.size() == 6 ? r[1] : 0xEE;
}

TEST_F(XcpSlave, DaqRunningTellsWhetherAnyListRuns) {
    oneList(1, 1);  // list 0 started on its own
    struct Step {
        const char* what;
        std::vector<uint8_t> packet;
        uint8_t running;
    };
    // The steps build on one another and cannot be reordered. Starting the selected lists uses up
    // the selection, so the following stop of selected lists finds none and the list keeps
    // running.
    const Step steps[] = {
        {"list stopped", {0xDE, 0, 0, 0}, 0},
        {"list selected", {0xDE, 2, 0, 0}, 0},
        {"selected lists started", {0xDD, 1}, 0x40},
        {"nothing selected to stop", {0xDD, 2}, 0x40},
        {"the running list stopped", {0xDE, 0, 0, 0}, 0},
        {"list started", {0xDE, 1, 0, 0}, 0x40},
        {"list mode set again", {0xE0, 0x10, 0, 0, 1, 0, 1, 0}, 0},
        {"list started again", {0xDE, 1, 0, 0}, 0x40},
        {"all stopped", {0xDD, 0}, 0},
        {"started, then freed", {0xDE, 1, 0, 0}, 0x40},
        {"freed", {0xD6}, 0},
    };
    for (const Step& st : steps) {
        ASSERT_EQ(cmd(st.packet)[0], 0xFF) << st.what;
        EXPECT_EQ(sessionStatus() & 0x40, st.running) << st.what;
    }
}

// One ODT of two entries: an entry written again replaces its bytes in the ODT, so rewriting an
// entry never fills the ODT (the sum of every write would refuse the second 200-byte write).
TEST_F(XcpSlave, EntryWrittenAgainReplacesItsSize) {
    const uint32_t a = (PID << 24) | (CAL_PAGE_BASE_SIG + 0x10);
    const auto write = [&](uint8_t size) { return cmd(cat({0xE1, 0xFF, size, 0}, le32(a))); };
    ASSERT_EQ(cmd({0xD6}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD5, 0, 1, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD4, 0, 0, 0, 1}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD3, 0, 0, 0, 0, 2}), std::vector<uint8_t>{0xFF});
    for (int i = 0; i < 3; ++i) {
        // Goes back to entry 0; otherwise the second pass would write entry 1.
        ASSERT_EQ(cmd({0xE2, 0, 0, 0, 0, 0}), std::vector<uint8_t>{0xFF});
        EXPECT_EQ(write(200), std::vector<uint8_t>{0xFF}) << i;
    }
    // After the last write the pointer stands at entry 1, so this size is added to the 200 bytes
    // of entry 0. The refusal changes nothing: the write of 48 goes to the same entry and fills
    // the ODT exactly, 7 + 200 + 48 = 255.
    EXPECT_EQ(write(49), (std::vector<uint8_t>{0xFE, 0x30}));  // 7 + 200 + 49 > 255
    EXPECT_EQ(write(48), std::vector<uint8_t>{0xFF});
}

// Every family of measurement addresses makes a DAQ entry: the calibration area, the XCP and
// CCP masters' value cells, computed channels and virtual measurements, and an address that
// does not resolve (it measures the error value).
TEST_F(XcpSlave, DaqEntriesOfEveryAddressFamily) {
    // Static, because the peer functions below capture nothing and still have to reach these
    // cells.
    static uint32_t xcpCell = 0x11223344, ccpCell = 0x55667788;
    static float computed = 12.5f;
    static uint16_t source = 300;
    SeramPeers saved = seram_peers();
    SeramPeers sp = saved;
    // Offset 0 of the 4 KiB page is the one address that resolves; 0x700FFF therefore returns 0
    // and stands for a channel that does not exist.
    sp.xcpmr_GetAddr = [](uint32_t a) { return (a & 0xFFF) == 0 ? uintptr_t(&xcpCell) : 0; };
    sp.ccpmr_GetAddr = [](uint32_t a) { return (a & 0xFFF) == 0 ? uintptr_t(&ccpCell) : 0; };
    // A computed channel hands back its source address and size through the pointers and a
    // non-zero value for success.
    sp.awm_man_AWM_setupMeasure = [](uint32_t a, uint16_t, uintptr_t* src,
                                     uint32_t* size) -> uintptr_t {
        if ((a & 0x3FFFF) != 0)
            return 0;
        *src = uintptr_t(&computed);
        *size = 4;
        return 1;
    };
    sp.awm_man_AWM_shutdownMeasure = [](uintptr_t) {};
    seram_setPeers(sp);
    convResetTables();
    // The factor 0.5 turns the source value 300 into the 150 expected below.
    ConvRule rules[1] = {{0.5f, 0}};
    ConvEntry entries[1] = {{reinterpret_cast<uintptr_t>(&source), 0, CONV_U16, CONV_U16}};
    uint32_t count = 1;
    ConvTableDesc desc{entries, &count, rules};
    ASSERT_EQ(convRegisterVirtualMeasTable(0, &desc), 1);
    // An address in the calibration area, without its station byte, is an offset into seramArea,
    // so these bytes are what the first entry reads.
    std::memcpy(seramArea + CAL_PAGE_BASE_SIG + 0x20, "\xA1\xB2\xC3\xD4", 4);

    struct Entry {
        const char* family;
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    uint8_t fbytes[4];
    std::memcpy(fbytes, &computed, 4);
    // Addresses that do not resolve are accepted as entries all the same and deliver the bytes of
    // this value.
    const std::vector<uint8_t> error(reinterpret_cast<const uint8_t*>(&seramErrorToggle),
                                     reinterpret_cast<const uint8_t*>(&seramErrorToggle) + 4);
    const Entry table[] = {
        {"calibration area", CAL_PAGE_BASE_SIG + 0x20, {0xA1, 0xB2, 0xC3, 0xD4}},
        {"XCP master cell", 0x700000, {0x44, 0x33, 0x22, 0x11}},
        {"CCP master cell", 0x740000, {0x88, 0x77, 0x66, 0x55}},
        {"computed channel", 0x7C0000, {fbytes[0], fbytes[1], fbytes[2], fbytes[3]}},
        {"virtual measurement", 0x800000, {150, 0, 0, 0}},
        {"XCP master channel that does not exist", 0x700FFF, error},
        {"past the end of the calibration area", 0x6FFFE, error},
    };
    const uint8_t n = static_cast<uint8_t>(std::size(table));
    ASSERT_EQ(cmd({0xD6}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD5, 0, 1, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD4, 0, 0, 0, 1}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD3, 0, 0, 0, 0, n}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xE2, 0, 0, 0, 0, 0}), std::vector<uint8_t>{0xFF});
    // Seven writes follow one pointer command; each must succeed, or the later entries would land
    // in the wrong place.
    for (const Entry& e : table)
        EXPECT_EQ(cmd(cat({0xE1, 0xFF, 4, 0}, le32((PID << 24) | e.address))),
                  std::vector<uint8_t>{0xFF})
            << e.family;
    ASSERT_EQ(cmd({0xE0, 0x10, 0, 0, 1, 0, 1, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xDE, 1, 0, 0}), (std::vector<uint8_t>{0xFF, 0}));
    // From here to the drain no command may be sent, since reading its response would throw the
    // data packet away.
    xcpSendDAQ(1);
    std::vector<uint8_t> dto;
    for (const Sent& s : drain()) {
        if (s.type == XCP_TX_DTO)
            dto = s.packet;
    }
    // 7 bytes in front and seven entries of 4 make 35. Entry i starts at 7 + 4 * i, the virtual
    // measurement (i = 4) at 23.
    ASSERT_EQ(dto.size(), 7u + 4u * n);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(std::vector<uint8_t>(dto.begin() + 7 + 4 * i, dto.begin() + 11 + 4 * i),
                  table[i].bytes)
            << table[i].family;
    // The list goes while the test's peers and conversion table are still installed; after that
    // nothing refers to the local variables any more and the saved peers come back.
    cmd({0xD6});
    convResetTables();
    seram_setPeers(saved);
}

// More ODTs in one cycle than the transmit queue takes: the lost DTOs are counted per list in
// `xcp_daq_lost`, which the master can read, and reported once a second while it lasts.
TEST_F(XcpSlave, DaqOverloadIsCountedAndReported) {
    const uint32_t a = (PID << 24) | (CAL_PAGE_BASE_SIG + 0x10);
    const uint8_t odts = 130;
    ASSERT_EQ(cmd({0xD6}), std::vector<uint8_t>{0xFF});
    // Two lists are allocated and the second is used, so a loss booked under the wrong index shows
    // up in perList[0].
    ASSERT_EQ(cmd({0xD5, 0, 2, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xD4, 0, 1, 0, odts}), std::vector<uint8_t>{0xFF});
    for (uint8_t o = 0; o < odts; ++o) {
        ASSERT_EQ(cmd({0xD3, 0, 1, 0, o, 1}), std::vector<uint8_t>{0xFF});
        ASSERT_EQ(cmd({0xE2, 0, 1, 0, o, 0}), std::vector<uint8_t>{0xFF});
        ASSERT_EQ(cmd(cat({0xE1, 0xFF, 1, 0}, le32(a))), std::vector<uint8_t>{0xFF});
    }
    ASSERT_EQ(cmd({0xE0, 0x10, 1, 0, 1, 0, 1, 0}), std::vector<uint8_t>{0xFF});
    ASSERT_EQ(cmd({0xDE, 1, 1, 0}), (std::vector<uint8_t>{0xFF, 0}));
    SyslogCapture::reset();
    // Two cycles of 130 ODTs try to queue 260 packets with nobody reading, so at least 160 are
    // lost.
    xcpSendDAQ(1);
    xcpSendDAQ(1);
    uint32_t queued = 0;
    // Emptying the queue gives the number that got through and makes room for the response to the
    // next command.
    for (const Sent& s : drain())
        queued += s.type == XCP_TX_DTO ? 1 : 0;
    ASSERT_LT(queued, 2u * odts);  // the queue holds at most 100
    const uint32_t lost = 2u * odts - queued;
    // Reads 16 bytes, the counters of four lists, in one response; with the leading 0xFF that
    // makes 17.
    const auto r = cmd(cat({0xF4, 16, 0, 0}, le32((PID << 24) | CALVA_xcp_daq_lost)));
    ASSERT_EQ(r.size(), 17u);
    uint32_t perList[4];
    std::memcpy(perList, r.data() + 1, 16);
    EXPECT_EQ(perList[0], 0u);
    EXPECT_EQ(perList[1], lost);
    // Ten calls of the 100 ms function make up the second after which losses are reported.
    for (int i = 0; i < 10; ++i)
        xcp_100ms();
    const std::string line = "xcpSendCpDAQ(): DAQ overload: list 1 lost " + std::to_string(lost) +
                             " DTOs in the last second";
    EXPECT_TRUE(logHas(SyslogCapture::texts(), line.c_str()));
    // A second without losses reports nothing.
    SyslogCapture::reset();
    for (int i = 0; i < 10; ++i)
        xcp_100ms();
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "DAQ overload"));
    cmd({0xD6});
}

TEST_F(XcpSlave, FailedStoreIsReportedAndTheApplicationEnds) {
    ASSERT_EQ(cmd({0xE6, 0x01, 0}), std::vector<uint8_t>{0xFF});
    // Armed directly before the request, so that the failure falls into the store and not into the
    // commands leading to it.
    kernelFailNext(2688);
    const int before = postruns.load();
    // The positive response acknowledges the request alone; the outcome of the store comes later
    // through the callback.
    EXPECT_EQ(cmd({0xF9, 0x01, 0x22, 0x11}), std::vector<uint8_t>{0xFF});
    // The store ends in another task, so the test polls; the limit of 300 rounds turns a missing
    // callback into a failed check instead of a hang.
    for (int i = 0; i < 300 && postruns.load() == before; ++i)
        taskDelay(10);
    EXPECT_EQ(postruns.load(), before + 1);
    const auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "xcpStoreCalReqCallback called, result is 0xffffffff"));
    EXPECT_TRUE(logHas(texts, "xcpStoreCalReqCallback: storing the calibration dataset failed"));
    // No master connects again.
    cmd({0xFE});
    EXPECT_TRUE(cmd({0xFF, 0x00}).empty());
}

// Each served command needs its own number of bytes: one byte fewer is a syntax error; a code the
// slave does not serve is unknown whatever its length.
TEST_F(XcpSlave, CommandsNeedTheirLengthAndUnservedCodesAreUnknown) {
    struct Case {
        uint8_t code;
        size_t minLength;
    };
    const Case served[] = {
        {0xFA, 2}, {0xF5, 2}, {0xF0, 2}, {0xF9, 4}, {0xF1, 4}, {0xEB, 4}, {0xE7, 4},
        {0xF6, 8}, {0xF4, 8}, {0xF3, 8}, {0xED, 8}, {0xEA, 3}, {0xE6, 3}, {0xE5, 3},
        {0xE8, 5}, {0xE4, 5}, {0xDD, 2}, {0xD8, 4}, {0xD7, 4}, {0xD5, 4}, {0xDE, 4},
        {0xD4, 5}, {0xE2, 6}, {0xD3, 6}, {0xE1, 8}, {0xE0, 8},
    };
    for (const Case& c : served) {
        // The packet is zero except for its code and one byte short: 0xE1 needs 8 bytes and is
        // sent with 7, a code that needs 2 is sent alone.
        std::vector<uint8_t> p(c.minLength - 1, 0);
        p[0] = c.code;
        EXPECT_EQ(cmd(p), (std::vector<uint8_t>{0xFE, 0x21})) << std::hex << int{c.code};
    }
    // Commands of one byte are answered positively.
    for (const uint8_t code : {0xFD, 0xFB, 0xE9, 0xDA, 0xD9, 0xDC, 0xD6}) {
        // 0xFE is left out of this list, as it would close the session the remaining commands
        // need.
        const auto r = cmd({code});
        ASSERT_FALSE(r.empty()) << std::hex << int{code};
        EXPECT_EQ(r[0], 0xFF) << std::hex << int{code};
    }
    // Eight bytes satisfy the longest minimum in the table above, so error 0x20 cannot be caused
    // by the length.
    for (const uint8_t code : {0xF8, 0xF7, 0xF2, 0xEC, 0xDF, 0xDB, 0xE3, 0xC8, 0xD2, 0x00, 0xC7})
        EXPECT_EQ(cmd({code, 0, 0, 0, 0, 0, 0, 0}), (std::vector<uint8_t>{0xFE, 0x20}))
            << std::hex << int{code};
}

TEST(XcpNames, CommandAndErrorNamesOfTheLog) {
    // The values sit at the edges of the name table: 0xC8 has a name, 0xC7 just below it has none.
    // A name does not mean the slave serves the command; 0xDB is READ_DAQ in the log and still
    // answered as unknown.
    const std::pair<uint8_t, const char*> commands[] = {
        {0x00, "UNKNOWN"},
        {0xC7, "UNKNOWN"},
        {0xC8, "PROGRAM_VERIFY"},
        {0xCD, "GET_PGM_PROCESSOR_INFO"},
        {0xD3, "ALLOC_ODT_ENTRY"},
        {0xDB, "READ_DAQ"},
        {0xE9, "GET_PAG_PROCESSOR_INFO"},
        {0xF2, "TRANSPORT_LAYER_CMD"},
        {0xFC, "SYNCH"},
        {0xFF, "CONNECT"},
    };
    for (const auto& [code, name] : commands)
        EXPECT_STREQ(xcpCommandCodeToString(code), name) << std::hex << int{code};
    // The error codes have gaps, so named values stand next to unnamed neighbours, such as 0x12
    // and 0x13 or 0x2A and 0x2B.
    const std::pair<uint8_t, const char*> errors[] = {
        {0x00, "CMD_SYNCH"},  {0x12, "PGM_ACTIVE"}, {0x13, "UNKNOWN"},
        {0x2A, "DAQ_CONFIG"}, {0x2B, "UNKNOWN"},    {0x32, "VERIFY"},
        {0x33, "UNKNOWN"},    {0xFE, "UNKNOWN"},    {0xFF, "OK"},
    };
    for (const auto& [code, name] : errors)
        EXPECT_STREQ(xcpErrorCodeToString(code), name) << std::hex << int{code};
}

}  // namespace
