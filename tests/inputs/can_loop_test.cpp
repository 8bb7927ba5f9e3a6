// The CAN loop-back of the process on virtual time: a candump log replayed into interface 0 is
// decoded into the signal page (plain, Intel/Motorola, multiplexed rows, time-outs), measured
// through the gateway, and re-sent on interface 1 scaled, clamped, with rolling counter and
// checksum, periodically and on an event; configured once from calibration tables and once
// from a "cfg:/CAN.xml" fixture. Also the pin configuration that disables interface 1, a queue
// flood, the stop, and the recording read back by python3-can.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bus/bus_wire.h"
#include "bus/meas_man_test_seams.h"
#include "frame/xml_reader.h"
#include "inputs/can_in_test_seams.h"
#include "inputs/can_out.h"
#include "inputs/can_out_test_seams.h"
#include "inputs/can_rvt.h"
#include "tests/inputs/can_bus_fixture.h"

using namespace cantest;

namespace {

// The replayed log: times relative to its first line.
const char* kLog =
    "(1700000000.000000) can0 100#D4FEC8\n"
    "(1700000000.005000) can0 00000200#ABC012345678\n"
    "(1700000000.010000) can0 300#003412\n"
    "(1700000000.020000) can0 300#017856\n"
    "(1700000000.030000) can0 300#02FF\n"
    "(1700000000.040000) can1 400#2A\n"
    "(1700000000.050000) can0 100#D4FEC9\n";
// Belongs to the last 100# line of the log above, at .050000. checkLoop() computes the time-out
// from it, so the two have to change together.
constexpr uint32_t LAST_0x100_MS = 50;

uint32_t cellAdr(uint32_t i) {
    return CanIn_cellAddress(i);  // PID byte 0: the own process
}

// Fills the input and output tables with the configuration that xmlFixture() describes as XML;
// checkLoop() expects the same results from both, so a change to one needs the same change in the
// other.
void calibration() {
    auto& mbIntf = cal_CfgMat_CanIn_Mb_CanIntf();
    auto& mbId = cal_CfgMat_CanIn_Mb_CanID();
    for (uint32_t i = 0; i < 128; ++i) {
        // The tables keep their contents between tests, so every mailbox and signal is first
        // marked free, with 255 as interface and 0xFFFF as mailbox index, before the used ones are
        // entered.
        mbIntf[i] = 255;
        mbId[i] = 0xFFFFFFFF;
    }
    for (uint32_t i = 0; i < 1000; ++i) {
        cal_CfgMat_CanIn_Ch_MsgInd()[i] = 0xFFFF;
        cal_CfgMat_CanIn_Ch_timeout_ms()[i] = 0xFFFF;
    }
    mbIntf[0] = 0;
    mbId[0] = 0x100;
    mbIntf[1] = 0;
    // Bit 31 marks the extended identifier, matching the eight-digit 00000200 in the log.
    mbId[1] = 0x80000200;
    mbIntf[2] = 0;
    mbId[2] = 0x300;
    mbIntf[3] = 1;
    mbId[3] = 0x400;
    // signal: mailbox, start bit, format (length | 0x40 signed | 0x80 float | 0x100 big-endian),
    // row role, row value, time-out, substitute
    struct S {
        uint16_t mb, pos, fmt;
        uint8_t rz;
        uint32_t rv;
        uint16_t tout;
        uint32_t subst;
    } sigs[10] = {
        {0, 0, 16 | 0x40, 0, 0, 100, 0x1234},  // 0: signed 16 LE
        {0, 16, 8, 0, 0, 0xFFFF, 0},           // 1: unsigned 8
        {1, 0, 12, 0, 0, 0xFFFF, 0},           // 2: Intel 12 bit
        {1, 12, 12 | 0x100, 0, 0, 0xFFFF, 0},  // 3: Motorola 12 bit
        {1, 24, 24 | 0x100, 0, 0, 0xFFFF, 0},  // 4: Motorola 24 bit
        {2, 0, 8, 1, 0, 0xFFFF, 0},            // 5: row counter
        {2, 8, 16, 2, 0, 0xFFFF, 0},           // 6: row 0
        {2, 8, 16, 2, 1, 0xFFFF, 0},           // 7: row 1
        {2, 8, 8 | 0x40, 2, 2, 0xFFFF, 0},     // 8: row 2, signed
        {3, 0, 8, 0, 0, 0xFFFF, 0},            // 9: interface 1
    };
    for (uint32_t i = 0; i < 10; ++i) {
        // The ten signals stand in ascending mailbox order, and within mailbox 2 the row counter
        // comes before its rows 0, 1 and 2. The configuration compiler refuses any other order.
        cal_CfgMat_CanIn_Ch_MsgInd()[i] = sigs[i].mb;
        cal_CfgMat_CanIn_Ch_data_pos()[i] = sigs[i].pos;
        cal_CfgMat_CanIn_Ch_data_format()[i] = sigs[i].fmt;
        cal_CfgMat_CanIn_Ch_RZ_type()[i] = sigs[i].rz;
        cal_CfgMat_CanIn_Ch_RZ_value()[i] = sigs[i].rv;
        cal_CfgMat_CanIn_Ch_timeout_ms()[i] = sigs[i].tout;
        cal_CfgMat_CanIn_Ch_timeout_value()[i] = sigs[i].subst;
    }
    // Output: mailbox 0 every 10 ms on interface 1, mailbox 1 on a rising edge.
    for (uint32_t i = 0; i < 128; ++i) {
        cal_CfgMat_CanOut_Mb_CanIntf()[i] = 255;
    }
    for (uint32_t i = 0; i < 400; ++i) {
        cal_CfgMat_CanOut_Ch_MsgInd()[i] = 0xFFFF;
    }
    // With no rate limit and no start delay on interface 1 the frames can leave in their own
    // raster, which the exact 10 ms spacing in checkLoop() needs.
    cal_CanOut_rate_limit()[1] = 0.0f;
    cal_CanOut_startdelay()[1] = 0;
    cal_CfgMat_CanOut_Mb_CanIntf()[0] = 1;
    cal_CfgMat_CanOut_Mb_CanID()[0] = 0x500;
    cal_CfgMat_CanOut_Mb_CanDlc()[0] = 8;
    // A raster index, not a time: entry 3 of PERIOD_MS is 10 ms.
    cal_CfgMat_CanOut_Mb_Event()[0] = 3;
    cal_CfgMat_CanOut_Mb_CounterStart()[0] = 1;
    cal_CfgMat_CanOut_Mb_CounterEnd()[0] = 3;
    cal_CfgMat_CanOut_Mb_ChksumType()[0] = 21;
    // One bit for each byte: 0x7F takes in bytes 0 to 6 and leaves out byte 7, where the checksum
    // itself is stored.
    cal_CfgMat_CanOut_Mb_ChksumMask()[0] = 0x7F;
    cal_CfgMat_CanOut_Mb_CanIntf()[1] = 1;
    cal_CfgMat_CanOut_Mb_CanID()[1] = 0x501;
    cal_CfgMat_CanOut_Mb_CanDlc()[1] = 1;
    // Not a raster but an event: the mailbox is sent when bit 0 of cell 1 changes, and edge 0
    // selects the rise.
    cal_CfgMat_CanOut_Mb_Event()[1] = -1;
    cal_CfgMat_CanOut_Mb_Event_edge()[1] = 0;
    cal_CfgMat_CanOut_Mb_Event_address()[1] = cellAdr(1);
    cal_CfgMat_CanOut_Mb_Event_mask()[1] = 0x01;
    // One output channel. Kind 0 is a signal read from adr, 3 the rolling counter and 4 the
    // checksum; with adr 0 a signal is a constant taken from mask. The format is coded as on the
    // input side, so 16 | 0x100 is a 16-bit big-endian field.
    struct O {
        uint16_t mb;
        uint8_t kind;
        uint32_t adr;
        uint16_t dtype, fmt, pos;
        uint32_t mask;
        float fact, offs;
    } outs[5] = {
        {0, 0, cellAdr(0), 4, 8 | 0x40, 0, 0, 1.0f, 0.0f},     // clamped to -128
        {0, 0, cellAdr(1), 5, 16 | 0x100, 8, 0, 0.5f, 10.0f},  // scaled, Motorola
        {0, 3, 0, 5, 4, 48, 0, 0.0f, 0.0f},                    // counter
        {0, 4, 0, 5, 8, 56, 0, 0.0f, 0.0f},                    // checksum
        {1, 0, 0, 5, 8, 0, 0xAA, 0.0f, 0.0f},                  // constant 0xAA
    };
    for (uint32_t i = 0; i < 5; ++i) {
        cal_CfgMat_CanOut_Ch_MsgInd()[i] = outs[i].mb;
        cal_CfgMat_CanOut_Ch_RZ_type()[i] = outs[i].kind;
        cal_CfgMat_CanOut_Ch_address()[i] = outs[i].adr;
        cal_CfgMat_CanOut_Ch_data_type()[i] = outs[i].dtype;
        cal_CfgMat_CanOut_Ch_data_format()[i] = outs[i].fmt;
        cal_CfgMat_CanOut_Ch_data_pos()[i] = outs[i].pos;
        cal_CfgMat_CanOut_Ch_mask()[i] = outs[i].mask;
        cal_CfgMat_CanOut_Ch_fact()[i] = outs[i].fact;
        cal_CfgMat_CanOut_Ch_offs()[i] = outs[i].offs;
    }
}

// Upper case without prefix or leading zeros: the form of the addresses in the XML fixture and of
// Python's %X, against which the recording is compared.
std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%X", v);
    return b;
}

// The same mailboxes and signals as in calibration(), written as the configuration file.
// Identifiers, addresses, masks and the constant are hexadecimal without a prefix; positions,
// lengths and row values are decimal.
std::string xmlFixture() {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<Can>\n<CanIn>\n"
      << "<CanMb idx=\"0\" intf=\"0\" canId=\"100\" fdf=\"false\"/>\n"
      << "<CanMb idx=\"1\" intf=\"0\" canId=\"80000200\" fdf=\"false\"/>\n"
      << "<CanMb idx=\"2\" intf=\"0\" canId=\"300\" fdf=\"false\"/>\n"
      << "<CanMb idx=\"3\" intf=\"1\" canId=\"400\" fdf=\"false\"/>\n";
    // SIG, MUX and MSIG stand for the row roles 0, 1 and 2 of the tables: plain signal, row
    // counter and signal of one row. The output type carries the sign that the tables code as
    // 0x40.
    auto sig = [&](int ch, int mb, int sBit, int len, bool be, const char* type, const char* rc,
                   int rv, const char* extra = "") {
        x << "<CanSignal chIdx=\"" << ch << "\" msgIdx=\"" << mb << "\" sBit=\"" << sBit
          << "\" len=\"" << len << "\" bigEndian=\"" << (be ? "true" : "false") << "\" outType=\""
          << type << "\" RCType=\"" << rc << "\" RCValue=\"" << rv << "\" " << extra << "/>\n";
    };
    // 4660 is 0x1234, the substitute of signal 0 in the tables, here in decimal.
    sig(0, 0, 0, 16, false, "SINT16", "SIG", 0, "timeout=\"100\" timeoutValue=\"4660\"");
    sig(1, 0, 16, 8, false, "UINT8", "SIG", 0);
    sig(2, 1, 0, 12, false, "UINT16", "SIG", 0);
    sig(3, 1, 12, 12, true, "UINT16", "SIG", 0);
    sig(4, 1, 24, 24, true, "UINT32", "SIG", 0);
    sig(5, 2, 0, 8, false, "UINT8", "MUX", 0);
    sig(6, 2, 8, 16, false, "UINT16", "MSIG", 0);
    sig(7, 2, 8, 16, false, "UINT16", "MSIG", 1);
    sig(8, 2, 8, 8, false, "SINT8", "MSIG", 2);
    sig(9, 3, 0, 8, false, "UINT8", "SIG", 0);
    x << "</CanIn>\n<CanOut>\n"
      << "<Intf idx=\"1\" rateLimt=\"0\" startDelay=\"0\"/>\n"
      << "<CanMb idx=\"0\" intf=\"1\" canDlc=\"8\" canId=\"500\" event=\"R10ms\" fdf=\"false\" "
         "brs=\"false\"/>\n"
      << "<CanMb idx=\"1\" intf=\"1\" canDlc=\"1\" canId=\"501\" event=\"EventBased\" "
         "fdf=\"false\" brs=\"false\">\n"
      << "  <Chan adr=\"" << hex(cellAdr(1)) << "\" mask=\"1\"/>\n</CanMb>\n"
      << "<CanSignal chIdx=\"0\" msgIdx=\"0\" sBit=\"0\" len=\"8\" bigEndian=\"false\" "
         "RCType=\"SIG\" adrType=\"meas_by_address\" adr=\""
      << hex(cellAdr(0)) << "\" data_type=\"SINT32\" signed=\"true\" float=\"false\"/>\n"
      << "<CanSignal chIdx=\"1\" msgIdx=\"0\" sBit=\"8\" len=\"16\" bigEndian=\"true\" "
         "RCType=\"SIG\" adrType=\"meas_by_address\" adr=\""
      << hex(cellAdr(1))
      << "\" data_type=\"UINT32\" fact=\"0.5\" offs=\"10\" signed=\"false\" float=\"false\"/>\n"
      << "<CanCounter chIdx=\"2\" msgIdx=\"0\" sBit=\"48\" len=\"4\" bigEndian=\"false\" "
         "start=\"1\" end=\"3\"/>\n"
      << "<CanChecksum chIdx=\"3\" msgIdx=\"0\" sBit=\"56\" len=\"8\" bigEndian=\"false\" "
         "type=\"21\" chkSumByteMask=\"7F\"/>\n"
      << "<CanConstant chIdx=\"4\" msgIdx=\"1\" sBit=\"0\" len=\"8\" bigEndian=\"false\" "
         "RCType=\"SIG\" value=\"AA\"/>\n"
      << "</CanOut>\n</Can>\n";
    return x.str();
}

// The channel binding element of the fixture (the channel module plays no part here).
void readChan(XmlScan* scan, CanEventChannel* out) {
    XmlTagParser p(2);
    uint32_t adr = 0;
    uint32_t mask = 0;
    p.addAttribute("adr", &adr, 4, XML_TYPE_HEX, false);
    p.addAttribute("mask", &mask, 4, XML_TYPE_HEX, false);
    p.parse(scan);
    *out = CanEventChannel{adr, mask, 1, {}};
}

// A gateway consumer of the cells, sampled at 1 ms.
struct Cells {
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> samples;  // time stamp, cells 0..9
};
// Stores each delivered sample. A sample is a 4-byte time stamp followed by ten 4-byte cells, so
// cell i starts at offset 4 + 4 * i and the whole takes 44 bytes, the size given to
// gw_setup_list(). Calls with an error or without data are acknowledged but leave no sample.
uint16_t onCells(uint32_t error, void* data, void* context) {
    if (error == 0 && data != nullptr) {
        auto* s = static_cast<const uint8_t*>(data);
        std::vector<uint32_t> v;
        for (int i = 0; i < 10; ++i) {
            v.push_back(bus_get32(s + 4 + 4 * i));
        }
        static_cast<Cells*>(context)->samples.emplace_back(bus_get32(s), v);
    }
    return 1;  // taken
}
uint16_t onNothing(uint32_t, void*, void*) {
    return 0;
}
const gw_callback_list_t cellCallbacks = {{{nullptr, 0},
                                           {onCells, 100},
                                           {onNothing, 100},
                                           {onNothing, 100},
                                           {nullptr, 0},
                                           {onNothing, 100}}};

// Runs the whole chain. SetUp() prepares tables and peers without starting CAN input or output; a
// test may then change the configuration or the number of interfaces, bringUp() starts the modules
// and subscribes to the ten cells, and checkLoop() or the test itself replays frames and compares
// what was measured and sent.
class CanLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        startCanBus();
        CanOut_resetForTest();
        CanIn_resetForTest();
        // Starts from the current peers, which startCanBus() has just set, and changes one entry,
        // so that the query for the number of interfaces stays in place.
        CanPeers p = can_peers();
        p.chanData_read = readChan;
        can_setPeers(p);
        cfg = testUnitRoot() + "/cfg/CAN.xml";
        // A file left by an aborted run must not be there when a test starts from the tables.
        std::filesystem::remove(cfg);
        calibration();
        // checkLoop() expects the cell of row 1 to read 0 until its frame arrives, so values from
        // earlier tests have to go.
        std::memset(cal_memory_canin(), 0, sizeof(uint32_t) * CANIN_SIGNALS);
        kernelCanTxLogClear();
    }
    void TearDown() override {
        // Still null when bringUp() failed before it connected.
        if (client != nullptr) {
            gw_disconnect(client);
        }
        CanOut_resetForTest();
        // Time stands still unless the driver ticks, so the disconnect gets 200 ms to run its
        // course before the next test sets up the bus again.
        tick(200);
        std::filesystem::remove(cfg);
        cal_CfgMat_CanVersion() = 0;
    }
    // Version 0 takes the configuration from the calibration tables and 5 from the XML file. An
    // ASSERT that fails in here ends this method, not the test that called it.
    void bringUp(int8_t version) {
        cal_CfgMat_CanVersion() = version;
        meas_man_resetForTest();
        meas_man_virtChan_registered();
        can_rvt_ini();
        // The start may need several ticks; after 100 ms without readiness the test fails instead
        // of looping on.
        for (int i = 0; i < 100 && !meas_man_ready(); ++i) {
            tick();
        }
        ASSERT_TRUE(meas_man_ready());
        client = gw_connect(&cellCallbacks);
        // Eleven words are used, one for each 32-bit value of a sample: the leading one and the
        // ten cells. The rest stays 0.
        uint32_t words[13] = {0xFFFFFFFC};
        for (uint32_t i = 0; i < 10; ++i) {
            // cellAdr() leaves the top byte 0, and the gateway request names the process there.
            words[1 + i] = (uint32_t{measbus::OWN} << 24) | cellAdr(i);
        }
        const uint32_t h =
            gw_setup_list(client, words, &cells, sizeof words, 0, measbus::OWN, 0, 0, 1, 0, 44, 10);
        ASSERT_NE(h, 0u);
        gw_start_list(h);
        tick(300);  // lists requested, started and delivering
        ASSERT_FALSE(cells.samples.empty());
    }
    // Schedules the log from now on.
    uint32_t replay() {
        // tick() advances the clock before it looks at the schedule, so the first frame can go out
        // in the next millisecond at the earliest.
        const uint32_t start = nowMs() + 1;
        std::istringstream in(kLog);
        std::string line;
        uint64_t first = 0;
        while (std::getline(in, line)) {
            CanLogRecord r;
            std::string why;
            EXPECT_TRUE(candumpParse(line, &r, &why)) << why;
            const uint64_t us = r.sec * 1000000ull + r.usec;
            // Zero means that no line has been read yet, which works because the log's times are
            // far from 0.
            if (first == 0) {
                first = us;
            }
            // Keeps the spacing of the log: the line at .050000 is 50000 us after the first and is
            // due at start + 50. tick() injects and removes the entry once that time has come.
            g_schedule.emplace_back(start + (us - first) / 1000, r.frame);
        }
        return start;
    }
    // Replays the log and checks input, measurement, periodic output and event output in turn. It
    // stops the CAN output at its end, so nothing that needs output can follow it in a test.
    void checkLoop() {
        const uint32_t start = replay();
        kernelCanTxLogClear();
        // 200 ms cover the last 0x100 frame at 50 ms and its time-out of 100 ms, with room for
        // samples after the substitute.
        tick(200);
        // Decoded cells, measured through the gateway.
        std::vector<uint32_t> last = cells.samples.back().second;
        EXPECT_EQ(last[1], 0xC9u);
        EXPECT_EQ(last[2], 0x0ABu);  // Intel 12 bit: C0 low nibble, AB
        EXPECT_EQ(last[3], 0x012u);  // Motorola 12 bit from bit 12: 0 then 12
        EXPECT_EQ(last[4], 0x345678u);
        EXPECT_EQ(last[5], 2u);
        EXPECT_EQ(last[6], 0x1234u);
        EXPECT_EQ(last[7], 0x5678u);
        // Row 2 carries the single byte FF as a signed value, -1, extended to the full cell.
        EXPECT_EQ(last[8], 0xFFFFFFFFu);
        EXPECT_EQ(last[9], 0x2Au);
        // Row cells change only with their row: row 1's cell keeps 0 until its frame.
        bool sawRow0Alone = false;
        for (const auto& [ts, v] : cells.samples) {
            // Holds in the samples between the row 0 frame at 10 ms and the row 1 frame at 20 ms.
            if (v[6] == 0x1234 && v[7] == 0) {
                sawRow0Alone = true;
            }
            if (v[7] == 0x5678) {
                EXPECT_EQ(v[6], 0x1234u);
            }
        }
        EXPECT_TRUE(sawRow0Alone);
        // The substitute, exactly 100 ms after the last frame of its mailbox.
        uint32_t substAt = 0;
        uint32_t lastValue = 0;
        for (const auto& [ts, v] : cells.samples) {
            // Bytes D4 FE are 0xFED4 in Intel order, which is -300 in 16 signed bits.
            if (v[0] == 0xFFFFFED4u) {
                lastValue = ts / 10;
            }
            // The substitute overwrites the lower 16 bits alone, so the sign bits of -300 remain
            // above 0x1234. The one from the start, on a zeroed cell, reads 0x00001234 and does
            // not match.
            if (substAt == 0 && lastValue != 0 && v[0] == 0xFFFF1234u) {
                substAt = ts / 10;
            }
        }
        ASSERT_NE(substAt, 0u);
        // The supervisor runs last in a tick and first counts in the tick of the frame itself,
        // start + 50. Its hundredth call comes at start + 149, after that tick's sampling, so the
        // sample at start + 150 is the first to show the substitute. Another order of steps in
        // tick() would shift this by a millisecond.
        EXPECT_EQ(substAt, start + LAST_0x100_MS + 100);

        // Re-sent on interface 1 every 10 ms.
        std::vector<KernelCanTx> out;
        // Takes everything that is not 0x500, so a frame with an unexpected identifier breaks the
        // count of one further down.
        std::vector<KernelCanTx> events;
        for (const auto& t : kernelCanTxLog()) {
            (t.frame.id == 0x500 ? out : events).push_back(t);
        }
        // 200 ms hold twenty periods of 10 ms; one frame fewer is accepted.
        ASSERT_GE(out.size(), 19u);
        // Outside the counter's range of 1 to 3, so it marks that there is no previous frame to
        // compare with.
        uint8_t prevCounter = 0xFF;
        for (size_t i = 0; i < out.size(); ++i) {
            const CanFrame& f = out[i].frame;
            EXPECT_EQ(f.intf, 1);
            if (i > 0) {
                EXPECT_EQ(out[i].ns - out[i - 1].ns, 10000000u);
            }
            // Position 48 with 4 bits, little-endian, is the low half of byte 6.
            const uint8_t counter = f.data[6] & 0x0F;
            if (prevCounter != 0xFF) {
                EXPECT_EQ(counter, prevCounter == 3 ? 1 : prevCounter + 1);
            }
            prevCounter = counter;
            // Byte 7 is not in the mask, so computing over the frame as sent must give the stored
            // value. It would differ if the counter or a signal were written after the checksum.
            EXPECT_EQ(f.data[7], canOut_calcChksum(21, 0x7F, 8, f.data));
        }
        // -300 clamped to -128; 0.5 * 201 + 10 = 110.5 rounds to 111.
        bool sawClamp = false;
        for (const auto& t : out) {
            // Such frames leave after the last 0x100 frame, when cell 1 is 201, and before the
            // time-out replaces -300. The second field is big-endian, so 111 stands in byte 2
            // behind a zero byte.
            if (t.frame.data[0] == 0x80 && t.frame.data[1] == 0x00 && t.frame.data[2] == 111) {
                sawClamp = true;
            }
        }
        EXPECT_TRUE(sawClamp);
        // The event mailbox fires once, on the rise of bit 0 of cell 1 (0xC8 -> 0xC9).
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].frame.id, 0x501u);
        EXPECT_EQ(events[0].frame.len, 1);
        EXPECT_EQ(events[0].frame.data[0], 0xAA);

        // After the stop nothing more leaves, events included.
        CanOut_stop();
        kernelCanTxLogClear();
        // Builds a new rise of bit 0. Events are evaluated every 10 ms, so the low level is held
        // for about 29 ms to be noticed; the 60 ms also span several periods of mailbox 0.
        g_schedule.emplace_back(nowMs() + 1, frame(0, 0x100, {0, 0, 0xC8}));
        g_schedule.emplace_back(nowMs() + 30, frame(0, 0x100, {0, 0, 0xC9}));
        tick(60);
        EXPECT_TRUE(kernelCanTxLog().empty());
    }

    std::string cfg;
    // Null until bringUp() has connected, which TearDown() relies on.
    gw_client_t* client = nullptr;
    // The gateway gets a pointer to this member as callback context, so it has to live until the
    // disconnect in TearDown().
    Cells cells;
};

}  // namespace

TEST_F(CanLoop, FromCalibrationTables) {
    bringUp(0);
    checkLoop();
}

TEST_F(CanLoop, FromTheConfigurationFile) {
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before bringUp() has it read.
    std::ofstream(cfg) << xmlFixture();
    // SetUp() has filled the tables with the same configuration. Without this the checks would
    // pass even if the file were ignored.
    for (uint32_t i = 0; i < 128; ++i) {  // the calibration tables must play no part
        cal_CfgMat_CanIn_Mb_CanIntf()[i] = 255;
        cal_CfgMat_CanOut_Mb_CanIntf()[i] = 255;
    }
    bringUp(5);
    checkLoop();
}

TEST_F(CanLoop, GpsOnTheSerialPinsSkipsInterfaceOne) {
    // Has to precede bringUp(), where the configuration is compiled. The next startCan() puts the
    // limit back to 2.
    g_maxIntf = 1;
    resetLog();
    bringUp(0);
    EXPECT_TRUE(logged(
        "CanIn_Init: CanIn configured 1 signals on CANs that are not configured (Pins)!!(1)"));
    EXPECT_EQ(errorType(494), "Channel not configured");
    // Both output mailboxes are on interface 1 too, so a second path is raised beside the one for
    // the input signal.
    EXPECT_EQ(errorType(495), "Channel not configured");
    replay();
    tick(100);
    // The frame for can1 is still injected at 40 ms but must not reach cell 9, while row 1 on
    // interface 0 is decoded as usual.
    EXPECT_NE(cells.samples.back().second[9], 0x2Au);
    EXPECT_EQ(cells.samples.back().second[7], 0x5678u);
    // No output mailbox uses interface 0, so nothing at all may be sent.
    EXPECT_TRUE(kernelCanTxLog().empty());
}

// A burst far beyond the 32-message queue: the rest is dropped and counted, the raster keeps
// its pace and the output its period.
TEST_F(CanLoop, QueueFloodIsCountedAndTheRasterGoesOn) {
    bringUp(0);
    const KernelCanStats before = kernelCanStats();
    // All frames go in without a poll between them, so nothing empties the queue. The third byte
    // numbers them and shows later which ones survived.
    for (int i = 0; i < 1000; ++i) {
        kernelCanInject(frame(0, 0x100, {0, 0, static_cast<uint8_t>(i)}));
    }
    kernelCanInject(frame(0, 0x999, {1}));  // unknown identifier: nobody
    kernelCanTxLogClear();
    tick(50);
    const KernelCanStats after = kernelCanStats();
    // The queue holds 32 where the host's queue budget allows (the kernel test shows the
    // depth); here every frame is either queued or counted as dropped, and the oldest stay.
    const uint64_t queued = after.rxQueued - before.rxQueued;
    EXPECT_GE(queued, 1u);
    EXPECT_LE(queued, 32u);
    // The frame with the unknown identifier appears in neither counter, hence 1000 and not 1001.
    EXPECT_EQ(queued + after.rxOverflow - before.rxOverflow, 1000u);
    // The oldest frames stay, so the last one decoded carries the number queued - 1: with 32
    // queued frames the cell reads 31. Had the newest been kept, it would hold the byte of frame
    // 999.
    EXPECT_EQ(CanIn_cell(1), queued - 1);
    std::vector<KernelCanTx> out;
    for (const auto& t : kernelCanTxLog()) {
        // The changing bit 0 of cell 1 can also trigger the event mailbox, whose frames have no
        // fixed period.
        if (t.frame.id == 0x500) {
            out.push_back(t);
        }
    }
    // Any 50 consecutive milliseconds contain exactly five multiples of 10, so a delayed or
    // skipped raster shows in the count.
    ASSERT_EQ(out.size(), 5u);
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i].ns - out[i - 1].ns, 10000000u);
    }
}

// The transmitted frames as a candump log, read back by python3-can's reader.
TEST_F(CanLoop, RecordingReadsBackWithPythonCan) {
    bringUp(0);
    replay();
    kernelCanTxLogClear();
    tick(100);
    const auto log = kernelCanTxLog();
    ASSERT_FALSE(log.empty());
    const std::string path = testUnitRoot() + "/tx.log";
    {
        // The inner block closes the file, and so writes it out, before Python opens it.
        std::ofstream f(path);
        for (const auto& t : log) {
            CanLogRecord r;
            // Virtual time is added to a fixed epoch second: 1230000000 ns give one second more
            // and 230000 microseconds.
            r.sec = 1700000000u + t.ns / 1000000000u;
            r.usec = static_cast<uint32_t>(t.ns / 1000 % 1000000);
            r.ifname = "can" + std::to_string(t.frame.intf);
            r.frame = t.frame;
            f << candumpFormat(r) << "\n";
        }
    }
    // The newline inside the script is needed, since a Python for statement cannot follow an
    // import on the same line. Each message is printed as channel, identifier and data, the form
    // rebuilt below for the comparison.
    FILE* p = popen(("/usr/bin/python3 -c \"import can,sys\nfor m in "
                     "can.CanutilsLogReader(sys.argv[1]): print('%s %X %s' % (m.channel, "
                     "m.arbitration_id, m.data.hex().upper()))\" " +
                     path)
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    size_t n = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        // Stops before the index runs past the log should the reader print more lines than frames
        // were written.
        ASSERT_LT(n, log.size());
        const CanFrame& f = log[n++].frame;
        std::string data;
        for (int k = 0; k < f.len; ++k) {
            char b[3];
            snprintf(b, sizeof b, "%02X", f.data[k]);
            data += b;
        }
        EXPECT_EQ(std::string(line),
                  "can" + std::to_string(f.intf) + " " + hex(f.id) + " " + data + "\n");
    }
    // The exit status of Python: a missing module or a line the reader rejects makes it non-zero,
    // even if the lines printed until then were right.
    EXPECT_EQ(pclose(p), 0);
    // Equal counts show that the reader dropped no frame at the end of the log.
    EXPECT_EQ(n, log.size());
}
