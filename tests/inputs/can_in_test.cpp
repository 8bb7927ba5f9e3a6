// CAN access layer and CAN input: registration, drain, decoding, rows, time-outs, the checks of
// the configuration compiler, and 10,000 random layouts against a bit-by-bit model.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "inputs/can_access_test_seams.h"
#include "inputs/can_in_test_seams.h"
#include "tests/frame/syslog_capture.h"
#include "tests/inputs/can_fixture.h"

using namespace cantest;

namespace {

// One call of the receive callback. Of the payload it keeps data[0] alone, so a test has to tell
// its frames apart by their first byte.
struct Seen {
    uintptr_t user;
    uint32_t id;
    uint8_t format;
    uint32_t dlc;
    uint8_t first;
};
std::vector<Seen> seen;
// Reads data[0] whatever dlc says, so the tests send this callback frames of at least one byte.
// The vector has no lock: the concurrency test only registers in its threads and delivers frames
// after joining them.
void record(uintptr_t user, uint32_t id, uint8_t format, uint32_t dlc, const uint8_t* data) {
    seen.push_back(Seen{user, id, format, dlc, data[0]});
}

class CanAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        startCan();
        // The vector outlives a test, so calls recorded by an earlier test would otherwise be
        // counted in this one.
        seen.clear();
    }
};

class CanIn : public ::testing::Test {
  protected:
    void SetUp() override {
        startCan();
        CanIn_resetForTest();
        // Leaves an empty configuration. A test then fills it with mailbox() and signal() and
        // calls CanIn_init() to compile it; a table entry written after that call is not what
        // these tests exercise.
        CanIn_initConfig();
    }
    // The identifier is in raw form: bit 31 marks an extended one, so 0x80012345 means extended
    // 0x12345. The helper is static so that the captureless lambdas of the error cases can call
    // it.
    static void mailbox(uint32_t mb, uint32_t intf, uint32_t id) {
        CanInMailBoxConf[mb] = CanInMailBoxConf_t{intf, id, 0};
    }
    // sBit counts as in bitDecode(), from the least significant bit for little-endian and from the
    // most significant for big-endian. Kind 0 is signed, 1 unsigned and 2 a float kept bit for
    // bit; rc 0 is a plain signal, 1 the row counter and 2 a signal of row rv. The defaults give
    // an unsigned plain signal.
    static void signal(uint32_t i, uint32_t mb, uint32_t sBit, uint32_t len, bool be,
                       uint32_t kind = 1, uint32_t rc = 0, uint32_t rv = 0,
                       uint32_t timeout = 0xFFFF, uint32_t subst = 0) {
        CanInSignalConf[i] =
            CanInSignalConf_t{mb, sBit, len, kind, be ? 1u : 0u, rc, rv, timeout, subst};
    }
};

}  // namespace

TEST_F(CanAccess, HelpersFollowTheirTables) {
    EXPECT_EQ(canDLC2length(8), 8u);
    EXPECT_EQ(canDLC2length(9), 12u);
    EXPECT_EQ(canDLC2length(15), 64u);
    // A DLC has four bits, so 16 is outside the table and gives length 0.
    EXPECT_EQ(canDLC2length(16), 0u);
    EXPECT_EQ(getCanId(0x80000123), 0x123u);
    EXPECT_EQ(getCanFormat(0x80000123), 1);
    // With bit 31 clear the identifier is a standard one and is cut to 11 bits: 0xFFF becomes
    // 0x7FF.
    EXPECT_EQ(getCanId(0x00000FFF), 0x7FFu);
    EXPECT_EQ(getCanFormat(0x00000FFF), 0);
    EXPECT_EQ(adr_conv(0x11223344, 1), 0x44332211u);
    EXPECT_EQ(adr_conv(0x11223344, 0), 0x11223344u);
    // Only the low 16 bits count: 0xAABB is dropped and the two bytes of 0x1122 are exchanged.
    EXPECT_EQ(word_conv(0xAABB1122, 1), 0x2211);
    EXPECT_EQ(word_conv(0xAABB1122, 0), 0x1122);
    RtpManUsrCan_ReportNodeStatus(1, 3);
    RtpManUsrCan_ReportNodeStatus(2, 4);
    EXPECT_EQ(canBusState(1), 3);
    EXPECT_EQ(canBusState(2), 255);
}

TEST_F(CanAccess, DrainCallsTheRequestOfEachFrameAndCounts) {
    // The test compares a difference, so counts left by earlier tests do not matter.
    const uint32_t before0 = cal_can_ReceiveCnt()[0];
    ASSERT_EQ(canRegisterRxFunc(0, 0, 0x100, record, 11), 0);
    // Registration takes format and identifier apart, while the frame below carries both in its
    // raw identifier: frame() turns bit 31 of 0x80001000 into the extended flag and leaves 0x1000.
    ASSERT_EQ(canRegisterRxFunc(0, 1, 0x1000, record, 22), 0);
    ASSERT_EQ(canRegisterRxFunc(1, 0, 0x100, nullptr, 0), 0);  // counted, no callback
    kernelCanInject(frame(0, 0x100, {1}));
    kernelCanInject(frame(0, 0x80001000, {2}));
    kernelCanInject(frame(1, 0x100, {3}));
    kernelCanInject(frame(0, 0x101, {4}));  // unknown identifier
    // One poll has to drain all four waiting frames, in the order of their injection, which the
    // indices into seen rely on.
    canPoll_1ms();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].user, 11u);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_EQ(seen[1].user, 22u);
    EXPECT_EQ(seen[1].format, 1);
    // Element 0 grows by 2 for four frames: the unknown identifier is not counted, and the frame
    // on interface 1 does not show up here.
    EXPECT_EQ(cal_can_ReceiveCnt()[0] - before0, 2u);
}

TEST_F(CanAccess, RegistrationLimitsAndRefusals) {
    // Two interfaces are set up, 0 and 1, so 2 is the first number refused.
    EXPECT_EQ(canRegisterRxFunc(2, 0, 1, record, 0), 1);
    EXPECT_TRUE(logged("canRegisterRxFunc: interface number too big 2"));
    // The armed failure hits the next registration alone. That one must leave no entry behind,
    // which is why the count stays 0 and the following registration gets request number 0.
    kernelFailNext(2696);
    EXPECT_EQ(canRegisterRxFunc(0, 0, 0x7, record, 0), 1);
    EXPECT_TRUE(logged("canRegisterRxFunc: could not register rxfunc for 0x007"));
    EXPECT_EQ(can_rxRequestCount(), 0u);
    ASSERT_EQ(canRegisterRxFunc(0, 0, 0x8, record, 5), 0);  // takes request number 0
    EXPECT_EQ(can_rxRequest(0)->identifier, 0x8u);
    // Starts at 1 because request 0 is taken, so the table is exactly full afterwards. The modulo
    // keeps the identifiers within 11 bits, and interface 1 keeps them apart from 0x8 on interface
    // 0.
    for (uint32_t i = 1; i < CAN_RX_REQUESTS; ++i) {
        ASSERT_EQ(canRegisterRxFunc(1, 0, i % 0x800, record, i), 0);
    }
    EXPECT_EQ(canRegisterRxFunc(0, 0, 0x9, record, 0), 1);
    EXPECT_TRUE(logged("canRegisterRxFunc: too many requests"));
    // The full table and the refused request must not disturb the first entry.
    deliver(frame(0, 0x8, {9}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, 5u);

    // Transmit registration answers with a handle, and 0 is a valid one, so refusal is -1 here and
    // not 1 as on the receive side.
    EXPECT_EQ(canRegisterTxFunc(2, 0, 1, 0, 0), -1);
    const int h = canRegisterTxFunc(1, 0, 0x55, 0, 0);
    ASSERT_EQ(h, 0);
    uint8_t data[8] = {1, 2};
    // Handle 1 was not registered. The call is logged and sends nothing, as the single entry in
    // the transmit log after the next call shows.
    canTxMsg(h + 1, 2, data);
    EXPECT_TRUE(logged("CanTxMsg: Sending unregistered message: 1"));
    canTxMsg(h, 2, data);
    ASSERT_EQ(kernelCanTxLog().size(), 1u);
    EXPECT_EQ(kernelCanTxLog()[0].frame.intf, 1);
    canTxMsg(h, 9, data);  // refused by the kernel
    EXPECT_TRUE(logged("CanTxMsg: Send Error 0"));
}

// Registrations from several tasks at once each get an entry of their own.
TEST_F(CanAccess, ConcurrentRegistrationsNeverShareAnEntry) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 150; ++i) {
                // t * 150 + i runs through 0 to 599 without repeats and stays below 0x800. It
                // serves as identifier and as user value, so an entry written by two threads would
                // show two different numbers.
                canRegisterRxFunc(0, 0, static_cast<uint32_t>(t * 150 + i), record,
                                  static_cast<uintptr_t>(t * 150 + i));
                canRegisterTxFunc(0, 0, static_cast<uint32_t>(t * 150 + i), 0, 0);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    ASSERT_EQ(can_rxRequestCount(), 600u);
    ASSERT_EQ(can_txHandleCount(), 600u);
    // 600 entries without a repeated user value mean that none of the 600 registrations was lost.
    std::vector<bool> users(600, false);
    for (uint32_t i = 0; i < 600; ++i) {
        const can_rx_request_t* r = can_rxRequest(i);
        ASSERT_EQ(r->identifier, r->user);
        EXPECT_FALSE(users[r->user]);
        users[r->user] = true;
    }
    for (uint32_t id = 0; id < 600; id += 37) {
        deliver(frame(0, id, {1}));
    }
    // Identifiers 0, 37, 74 and so on up to 592 make 17 frames, each answered by one call.
    EXPECT_EQ(seen.size(), 17u);
}

TEST_F(CanAccess, Ucp2SlotsKeepTheNewestFrame) {
    ASSERT_EQ(ucp2ActivateMutex(), 1);
    // This interface number counts from 1, so 0 is refused, and 1 here is interface 0 of the
    // frames below.
    EXPECT_EQ(ucp2RegisterRxMsg(0, 0, 0x10), -1);
    const int slot = ucp2RegisterRxMsg(1, 0, 0x10);
    const int fdSlot = ucp2RegisterRxMsgFD(2, 0, 0x11);
    ASSERT_GE(slot, 0);
    // Classic and FD slots take their numbers from one sequence.
    ASSERT_EQ(fdSlot, slot + 1);
    deliver(frame(0, 0x10, {1, 2, 3}));
    // Arrives before the first frame was read and replaces it; the slot does not queue.
    deliver(frame(0, 0x10, {4, 5, 6}));
    std::vector<uint8_t> big(24, 0xAB);
    deliver(frame(1, 0x11, big, true));
    ucp2_msg_t m{};
    uint8_t flag = 0;
    ucp2GetMsg(slot, &m, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(m.dlc, 3);
    EXPECT_EQ(m.data[0], 4);
    // The flag tells whether a frame came since the last read, so a second read without a new
    // frame gives 0.
    ucp2GetMsg(slot, &m, &flag);
    EXPECT_EQ(flag, 0);
    ucp2_msg_fd_t fm{};
    ucp2GetMsgFD(fdSlot, &fm, &flag);
    EXPECT_EQ(fm.length, 24);
    // 24 bytes are DLC 12 in CAN FD: above 8 the code and the length differ.
    EXPECT_EQ(fm.dlc, 12);
    EXPECT_EQ(fm.data[23], 0xAB);
    EXPECT_EQ(fm.fdf, 1);
    // The pattern makes the next check meaningful: a slot number past the end must overwrite the
    // message with zeros, not leave it as it was.
    std::memset(m.data, 0x55, 8);
    ucp2GetMsg(UCP2_SLOTS, &m, &flag);
    EXPECT_EQ(m.data[0], 0);
    m.identifier = 0x77;
    m.format = 0;
    m.dlc = 1;
    ucp2SendMsg(0, 2, &m);
    ASSERT_EQ(kernelCanTxLog().size(), 1u);
    EXPECT_EQ(kernelCanTxLog()[0].frame.intf, 1);
    // Only 1 and 2 name an interface: 0 and 3 send nothing, and say nothing.
    SyslogCapture::reset();
    ucp2_msg_fd_t fd{};
    fd.identifier = 0x78;
    fd.dlc = 1;
    for (uint32_t intf : {0u, 3u, 0xFFFFFFFFu}) {
        ucp2SendMsg(0, intf, &m);
        ucp2SendMsgFD(0, intf, &fd);
    }
    // A valid send after the refused ones: a log of two entries shows that the six calls in the
    // loop added none.
    ucp2SendMsgFD(0, 1, &fd);
    ASSERT_EQ(kernelCanTxLog().size(), 2u);
    EXPECT_EQ(kernelCanTxLog()[1].frame.intf, 0);
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "CanTxMsg"));
}

TEST_F(CanIn, LayoutExamplesDecode) {
    mailbox(0, 0, 0x100);
    signal(0, 0, 4, 4, false);       // (d0 & 0xF0) >> 4
    signal(1, 0, 4, 4, true);        // d0 & 0x0F
    signal(2, 0, 0, 16, true);       // d0 * 256 + d1
    // Bytes 2 and 3 are 00 08, which read 0x800 in 12 bits. Bit 11 is the sign, so the cell
    // becomes 0xFFFFF800, which is -2048.
    signal(3, 0, 16, 12, false, 0);  // signed 12 bit
    signal(4, 0, 32, 32, false, 2);  // float, bit for bit
    ASSERT_EQ(CanIn_init(), 0);
    deliver(frame(0, 0x100, {0xA5, 0x3C, 0x00, 0x08, 0x00, 0x00, 0xC0, 0x3F}));
    EXPECT_EQ(CanIn_cell(0), 0xAu);
    EXPECT_EQ(CanIn_cell(1), 0x5u);
    EXPECT_EQ(CanIn_cell(2), 0xA53Cu);
    EXPECT_EQ(CanIn_cell(3), 0xFFFFF800u);
    // Bytes 4 to 7, lowest first, give 0x3FC00000, the float 1.5; no conversion to an integer
    // takes place.
    EXPECT_EQ(CanIn_cell(4), 0x3FC00000u);
    // A frame without data is ignored.
    deliver(frame(0, 0x100, {}));
    EXPECT_EQ(CanIn_cell(2), 0xA53Cu);
}

TEST_F(CanIn, RowsDecodeOnlyWithTheirRowCounter) {
    mailbox(0, 0, 0x200);
    signal(0, 0, 0, 8, false);             // plain
    signal(1, 0, 8, 8, false, 1, 1);       // row counter
    // The rows 0, 1 and 2 share bytes 2 and 3, and this byte decides whose cell a frame fills.
    signal(2, 0, 16, 16, false, 1, 2, 0);  // row 0
    signal(3, 0, 16, 16, false, 1, 2, 1);  // row 1
    signal(4, 0, 32, 8, false, 1, 2, 1);   // row 1
    signal(5, 0, 16, 16, true, 1, 2, 2);   // row 2
    ASSERT_EQ(CanIn_init(), 0);
    deliver(frame(0, 0x200, {1, 0, 0x34, 0x12, 9}));
    deliver(frame(0, 0x200, {2, 1, 0x78, 0x56, 7}));
    deliver(frame(0, 0x200, {3, 2, 0xAB, 0xCD, 5}));
    deliver(frame(0, 0x200, {4, 9, 0xEE, 0xEE, 0xEE}));  // no such row
    EXPECT_EQ(CanIn_cell(0), 4u);
    // Row 9 matches no row signal, yet the plain signal and the counter itself are still decoded
    // from that frame.
    EXPECT_EQ(CanIn_cell(1), 9u);
    EXPECT_EQ(CanIn_cell(2), 0x1234u);
    EXPECT_EQ(CanIn_cell(3), 0x5678u);
    // Cell 4 belongs to row 1 and keeps the 7 of the second frame, although the other frames carry
    // 9, 5 and 0xEE in the same byte.
    EXPECT_EQ(CanIn_cell(4), 7u);
    EXPECT_EQ(CanIn_cell(5), 0xABCDu);
}

TEST_F(CanIn, ManyRowsFindTheirNodeInTheTree) {
    mailbox(3, 1, 0x80012345);
    signal(0, 3, 0, 8, false, 1, 1);
    for (uint32_t r = 0; r < 40; ++r) {
        // The row values are 0, 3, 6 and so on up to 117: ascending, as the compiler demands, but
        // with gaps, so a row cannot be found by using its value as an index.
        signal(1 + r, 3, 8, 16, false, 1, 2, r * 3);
    }
    ASSERT_EQ(CanIn_init(), 0);
    for (uint32_t r = 0; r < 40; ++r) {
        deliver(frame(1, 0x80012345, {static_cast<uint8_t>(r * 3), static_cast<uint8_t>(r), 1}));
    }
    // Checked after all 40 frames, so a frame that hit the cell of another row would show. Bytes r
    // and 1, low byte first, give 0x100 + r.
    for (uint32_t r = 0; r < 40; ++r) {
        EXPECT_EQ(CanIn_cell(1 + r), 0x100u + r) << r;
    }
}

TEST_F(CanIn, SubstituteFromStartAndExactlyAtTheTimeOut) {
    mailbox(0, 0, 0x300);
    // Non-zero upper bytes show how wide the substitute is written: an 8-bit signal takes 0x34
    // from 0x1234 and leaves 0xAABBCC standing, whereas a decoded value fills the whole cell.
    cal_memory_canin()[0] = 0xAABBCCDD;
    signal(0, 0, 0, 8, false, 1, 0, 0, 100, 0x1234);  // one byte wide
    signal(1, 0, 8, 16, false, 1, 0, 0, 0, 0x77);     // time-out 0: never supervised
    ASSERT_EQ(CanIn_init(), 0);
    // No frame has arrived yet, so the substitute must be in place from CanIn_init() on.
    EXPECT_EQ(CanIn_cell(0), 0xAABBCC34u);
    deliver(frame(0, 0x300, {5, 6, 7}));
    EXPECT_EQ(CanIn_cell(0), 5u);
    // 99 calls leave the value alone and the call after the loop, the hundredth, replaces it. One
    // call stands for 1 ms.
    for (int ms = 1; ms < 100; ++ms) {
        CanIn_supervisor_1ms();
        ASSERT_EQ(CanIn_cell(0), 5u) << ms;
    }
    CanIn_supervisor_1ms();
    EXPECT_EQ(CanIn_cell(0), 0x34u);
    for (int ms = 0; ms < 500; ++ms) {
        CanIn_supervisor_1ms();
    }
    // The value of the last frame, bytes 6 and 7, stays; the substitute 0x77 must not replace it.
    EXPECT_EQ(CanIn_cell(1), 0x0706u);
}

TEST_F(CanIn, ConfigurationErrors) {
    struct Case {
        const char* name;
        // A plain function pointer, which a lambda without captures converts to. The number in
        // brackets in each message is the index of the signal that was refused.
        void (*fill)();
        const char* message;
    } cases[] = {
        {"mailbox down",
         [] {
             mailbox(0, 0, 1);
             mailbox(1, 0, 2);
             // Signal 0 uses mailbox 1 and signal 1 goes back to mailbox 0; signals have to be
             // grouped by ascending mailbox.
             signal(0, 1, 0, 8, false);
             signal(1, 0, 0, 8, false);
         },
         "CanIn_Init: Config Error: mailbox index not up counting (1)"},
        {"plain after row counter",
         [] {
             mailbox(0, 0, 1);
             signal(0, 0, 0, 8, false, 1, 1);
             signal(1, 0, 8, 8, false);
         },
         "CanIn_Init: Config Error: not multiplexed signal config after row counter config (1)"},
        {"two row counters",
         [] {
             mailbox(0, 0, 1);
             signal(0, 0, 0, 8, false, 1, 1);
             signal(1, 0, 8, 8, false, 1, 1);
         },
         "CanIn_Init: Config Error: two row counter for one msg (1)"},
        {"rows unsorted",
         [] {
             mailbox(0, 0, 1);
             signal(0, 0, 0, 8, false, 1, 1);
             signal(1, 0, 8, 8, false, 1, 2, 2);
             signal(2, 0, 8, 8, false, 1, 2, 1);
         },
         "CanIn_Init: Config Error: row counter values not sorted per message (2)"},
        {"row before counter",
         [] {
             mailbox(0, 0, 1);
             signal(0, 0, 8, 8, false, 1, 2, 0);
             signal(1, 0, 0, 8, false, 1, 1);
         },
         "CanIn_Init: Config Error: multiplexed signal config before row counter config (0)"},
        {"mailbox out of range",
         [] {
             mailbox(0, 0, 1);
             signal(0, 500, 0, 8, false);
         },
         "CanIn_Init: Config Error: mailbox index out of range (0)"},
        {"length 0",
         [] {
             mailbox(0, 0, 1);
             signal(0, 0, 0, 0, false);
         },
         "CanIn_Init: Config Error: signal layout outside the frame (0)"},
        {"beyond 64 bytes",
         [] {
             mailbox(0, 0, 1);
             // Bits 508 to 515 run past bit 511, the last one of a 64-byte frame.
             signal(0, 0, 508, 8, false);
         },
         "CanIn_Init: Config Error: signal layout outside the frame (0)"},
        {"nine bytes",
         [] {
             mailbox(0, 0, 1);
             // 64 bits from bit 4 end at bit 67 and so touch bytes 0 to 8. A signal may span at
             // most eight bytes, even where its length alone would fit.
             signal(0, 0, 4, 64, false);
         },
         "CanIn_Init: Config Error: signal layout outside the frame (0)"},
    };
    for (const Case& c : cases) {
        // Removes the signals of the previous case. The log is emptied as well, because the last
        // three cases expect the same message and an old one would satisfy them.
        CanIn_initConfig();
        c.fill();
        resetLog();
        EXPECT_EQ(CanIn_init(), 1) << c.name;
        EXPECT_TRUE(logged(c.message)) << c.name;
    }
}

// Free records between the signals of one mailbox keep it one mailbox: as many compiled
// mailboxes as configured ones, never more.
TEST_F(CanIn, FreeRecordsInsideAMailboxKeepItOne) {
    mailbox(0, 0, 0x10);
    signal(0, 0, 0, 8, false);
    signal(2, 0, 8, 8, false);
    signal(5, 0, 16, 8, false);
    ASSERT_EQ(CanIn_init(), 0);
    // One receive request for each compiled mailbox: had the gaps at signals 1, 3 and 4 split it,
    // several requests would exist for one identifier.
    EXPECT_EQ(can_rxRequestCount(), 1u);
    deliver(frame(0, 0x10, {1, 2, 3}));
    EXPECT_EQ(CanIn_cell(0), 1u);
    EXPECT_EQ(CanIn_cell(2), 2u);
    EXPECT_EQ(CanIn_cell(5), 3u);
}

TEST_F(CanIn, EmptyConfigurationCountsAsStarted) {
    // Having nothing to decode is no error: the return value is 0 and the module reports itself
    // initialised.
    EXPECT_EQ(CanIn_init(), 0);
    EXPECT_TRUE(logged("CanIn_Init: empty configuration"));
    EXPECT_TRUE(CanIn_initialized());
}

TEST_F(CanIn, SignalsOnAnInterfaceThePinsDisableAreSkipped) {
    // Set after the fixture's setup, because startCan() puts the limit back to 2.
    g_maxIntf = 1;
    mailbox(0, 0, 0x10);
    mailbox(1, 1, 0x11);
    signal(0, 0, 0, 8, false);
    signal(1, 1, 0, 8, false);
    ASSERT_EQ(CanIn_init(), 0);
    EXPECT_TRUE(logged(
        "CanIn_Init: CanIn configured 1 signals on CANs that are not configured (Pins)!!(1)"));
    EXPECT_EQ(errorType(494), "Channel not configured");
    deliver(frame(0, 0x10, {7}));
    deliver(frame(1, 0x11, {8}));
    EXPECT_EQ(CanIn_cell(0), 7u);
    EXPECT_NE(CanIn_cell(1), 8u);
    // The skipped mailbox takes no receive request either, and the signal on interface 0 works on.
    EXPECT_EQ(can_rxRequestCount(), 1u);
}

TEST_F(CanIn, RefusedRegistrationRaisesTheInterfacePath) {
    mailbox(0, 1, 0x10);
    signal(0, 0, 0, 8, false);
    kernelFailAlways(2696, true);
    EXPECT_EQ(CanIn_init(), 1);
    // Must be reached before another test registers anything. The check above is an EXPECT, which
    // does not leave the function when it fails.
    kernelFailClear();
    EXPECT_TRUE(logged("CanIn_Init: could not bind CAN message"));
    EXPECT_EQ(errorType(424), "CANID(Rx) maximum reached");
}

// Random layouts (start bit, length, byte order, kind) in 64-byte frames, decoded by the
// compiled chains and by the bit model.
TEST_F(CanIn, TenThousandRandomLayoutsMatchTheBitModel) {
    // A fixed seed: the generator's sequence is laid down by the C++ standard, so a failing layout
    // comes up again in the next run.
    std::mt19937_64 rng(20261226);
    int checked = 0;
    while (checked < 10000) {
        // Each of the 100 rounds registers its mailbox anew, so the input, the CAN layer and the
        // kernel service are all reset first. The layer has to be running again before
        // CanIn_init() can register.
        CanIn_resetForTest();
        CanIn_initConfig();
        can_resetForTest();
        kernelCanReset();
        ASSERT_EQ(RtpManUsrCan_Init(), 1);
        ASSERT_EQ(canInitialize(), 1);
        mailbox(0, 0, 0x123);
        const uint32_t n = 100;
        struct L {
            uint32_t sBit, len, kind;
            bool be;
        };
        std::vector<L> ls;
        for (uint32_t i = 0; i < n; ++i) {
            L l{};
            l.be = rng() % 2;
            l.kind = static_cast<uint32_t>(rng() % 3);
            l.len = 1 + static_cast<uint32_t>(rng() % 57);  // at most 8 bytes from any bit
            // The last possible start is 512 - len, which lets the signal end at bit 511 at the
            // latest.
            l.sBit = static_cast<uint32_t>(rng() % (512 - l.len + 1));
            while (((l.sBit + l.len - 1) / 8) - (l.sBit / 8) + 1 > 8) {
                --l.len;
            }
            ls.push_back(l);
            signal(i, 0, l.sBit, l.len, l.be, l.kind);
        }
        ASSERT_EQ(CanIn_init(), 0);
        std::vector<uint8_t> data(64);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        deliver(frame(0, 0x123, data, true));
        for (uint32_t i = 0; i < n; ++i) {
            const L& l = ls[i];
            uint64_t v = bitDecode(data.data(), l.sBit, l.len, l.be);
            // Extends the sign in the model as the decoder must: 0x800 in 12 bits becomes a value
            // ending in 0xFFFFF800. The length test avoids a shift by 64, which is undefined.
            if (l.kind == 0 && l.len < 64 && ((v >> (l.len - 1)) & 1)) {
                v |= ~0ull << l.len;
            }
            // A cell has 32 bits, so for longer signals the lower 32 bits are what counts.
            ASSERT_EQ(CanIn_cell(i), static_cast<uint32_t>(v))
                << "sBit " << l.sBit << " len " << l.len << " be " << l.be << " kind " << l.kind;
            ++checked;
        }
    }
}
