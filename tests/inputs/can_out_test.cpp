// CAN output: checksums against their check values and an outside CRC model, field insertion
// against the bit model, counters, rows, priorities, the rate limit, the stop, and the checks of
// the configuration compiler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "inputs/can_access_test_seams.h"
#include "inputs/can_out.h"
#include "inputs/can_out_test_seams.h"
#include "tests/inputs/can_bus_fixture.h"

using namespace cantest;

namespace {

// Fixture for the transmit side. A test fills the global tables CanOutMailBoxConf and
// CanOutSignalConf through the static helpers, calls CanOut_init() to compile them, advances
// virtual time with tick() and reads what reached the kernel transmit log. The tables must be
// complete before CanOut_init(), and they are shared, so both SetUp and TearDown reset the module.
class CanOut : public ::testing::Test {
  protected:
    void SetUp() override {
        startCanBus();
        CanOut_resetForTest();
        CanOut_initConfig();
        // Cleared last, so that the log holds only frames caused by the test itself.
        kernelCanTxLogClear();
    }
    void TearDown() override { CanOut_resetForTest(); }
    // Fills one mailbox record but leaves the other fields, such as fdf and evAddress, as
    // CanOut_initConfig() set them; tests that need those write them after this call. Raster 0
    // means a new frame each ms, and -1 means the mailbox is triggered by evAddress instead.
    static void mailbox(uint32_t mb, uint32_t intf, uint32_t id, int32_t raster, uint32_t dlc = 8) {
        CanOutMailBoxConf_t& m = CanOutMailBoxConf[mb];
        m.intf = intf;
        m.identifier = id;
        m.dlc = dlc;
        // The byte length has to follow the DLC, because above 8 the two differ: DLC 15 stands for
        // 64 bytes.
        m.length = canDLC2length(dlc);
        m.raster = raster;
    }
    // Returns the record so that the caller can add the fields its kind needs, for example
    // counterStart or RCValue.
    static CanOutSignalConf_t& sig(uint32_t i, uint32_t mb, uint32_t kind, uint16_t sBit,
                                   uint32_t len, bool be = false) {
        CanOutSignalConf_t& s = CanOutSignalConf[i];
        // Starts from a default record, so nothing from an earlier use of this index leaks into
        // the new signal.
        s = CanOutSignalConf_t{};
        s.kind = kind;
        s.mailbox = mb;
        s.sBit = sBit;
        s.len = len;
        s.bigEndian = be;
        return s;
    }
    // The value may have more bits than len; the random layout test relies on the surplus high
    // bits being dropped on insertion.
    static CanOutSignalConf_t& constant(uint32_t i, uint32_t mb, uint16_t sBit, uint32_t len,
                                        bool be, uint32_t value) {
        CanOutSignalConf_t& s = sig(i, mb, CANOUT_CONSTANT, sBit, len, be);
        s.constant = value;
        return s;
    }
    // Collects the logged frames with one identifier in the order they were sent. The log keeps
    // the identifier without the bit 31 flag, so a mailbox configured as 0x80001234 is found here
    // as 0x1234.
    static std::vector<KernelCanTx> sent(uint32_t id) {
        std::vector<KernelCanTx> out;
        for (const auto& t : kernelCanTxLog()) {
            if (t.frame.id == id) {
                out.push_back(t);
            }
        }
        return out;
    }
};

}  // namespace

TEST(CanOutChecksum, CheckValuesOverTheNineDigits) {
    // This test runs without the fixture, so no CanOut_init() has gone before and the checksum
    // code is initialised by hand.
    canOut_calcChksum_ini();
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Kept wider than a byte because type 12 adds the carry back in. The digits sum to 0x1DD, so
    // type 10 gives 0xDD, type 11 gives 0x22 and type 12 gives 0xDD + 1 = 0xDE. Their XOR is 0x31,
    // which makes type 2 0xCE.
    uint32_t sum = 0;
    uint8_t x = 0;
    for (uint8_t d : digits) {
        sum += d;
        x ^= d;
    }
    struct Case {
        uint32_t type;
        uint8_t value;
    } cases[] = {
        {20, 0x4B},  // CRC-8/SAE-J1850
        {21, 0xDF},  // CRC-8/AUTOSAR
        {1, x},
        {2, static_cast<uint8_t>(255 - x)},
        {10, static_cast<uint8_t>(sum)},
        {11, static_cast<uint8_t>(255 - (sum & 0xFF))},
        {12, static_cast<uint8_t>((sum & 0xFF) + (sum >> 8))},
        {7, 0},
    };
    for (const Case& c : cases) {
        // Bit k of the mask selects byte k, so 0x1FF takes all nine digits.
        EXPECT_EQ(canOut_calcChksum(c.type, 0x1FF, 9, digits), c.value) << c.type;
    }
    // Only the selected bytes count.
    EXPECT_EQ(canOut_calcChksum(1, 0x3, 9, digits), '1' ^ '2');
}

// Random frames and byte masks, the CRCs computed by python3-crcmod (Debian) from their
// parameters (crcmod takes the initial register XORed with the final XOR, 0xFF ^ 0xFF).
TEST(CanOutChecksum, CrcsAgreeWithCrcmod) {
    canOut_calcChksum_ini();
    // The fixed seed makes a failing frame reproducible.
    std::mt19937 rng(5);
    // Reads one "type hexbytes" pair per line and prints one CRC per line in the same order. It
    // uses single quotes only, because the shell command below passes it inside double quotes.
    std::string script =
        "import crcmod,sys\n"
        "f={20:crcmod.mkCrcFun(0x11D,initCrc=0x00,rev=False,xorOut=0xFF),"
        "21:crcmod.mkCrcFun(0x12F,initCrc=0x00,rev=False,xorOut=0xFF)}\n"
        "for l in sys.stdin:\n"
        "    t,h=l.split()\n"
        "    print('%02X'%f[int(t)](bytes.fromhex(h)))\n";
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/crc_in_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so the fclose below closes both.
    FILE* in = fdopen(fd, "w");
    std::vector<uint8_t> expect;
    for (int i = 0; i < 200; ++i) {
        uint8_t frame[64];
        const uint32_t len = 1 + rng() % 64;
        // The generator yields 32 bits per call, so two draws are joined to cover all 64 possible
        // bytes.
        const uint64_t mask = (static_cast<uint64_t>(rng()) << 32) | rng();
        const uint32_t type = i % 2 ? 20 : 21;
        // Holds only the bytes the mask selects. The outside model has no mask, so it must be
        // given exactly the sequence the code under test is meant to run over.
        std::string hex;
        for (uint32_t k = 0; k < len; ++k) {
            frame[k] = static_cast<uint8_t>(rng());
            if ((mask >> k) & 1) {
                char b[3];
                snprintf(b, sizeof b, "%02X", frame[k]);
                hex += b;
            }
        }
        // With no byte selected the line would have a single word and the script's split into two
        // would fail. Skipping before both the write and the push_back keeps output line n paired
        // with expect[n].
        if (hex.empty()) {
            continue;
        }
        fprintf(in, "%u %s\n", type, hex.c_str());
        expect.push_back(canOut_calcChksum(type, mask, len, frame));
    }
    // Closing flushes the buffered lines; the script must not start before they are in the file.
    fclose(in);
    FILE* p = popen(("/usr/bin/python3 -c \"" + script + "\" < " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[16];
    size_t n = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        // Stops before a surplus output line could index past the end of expect.
        ASSERT_LT(n, expect.size());
        EXPECT_EQ(static_cast<uint8_t>(std::strtoul(line, nullptr, 16)), expect[n]) << n;
        ++n;
    }
    // The exit status and the line count together catch a script that did not run to its end,
    // which would otherwise pass with few or no comparisons.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(n, expect.size());
    unlink(path);
}

TEST_F(CanOut, FieldExamplesKeepTheirNeighbourBits) {
    mailbox(0, 0, 0x100, 0);
    constant(0, 0, 0, 8, false, 0x0C);  // low nibble 0xC of byte 0 and high nibble of byte 1 stay
    constant(1, 0, 8, 8, false, 0x50);
    constant(2, 0, 4, 8, false, 0xAB);  // little-endian: B into byte 0's high nibble, A below
    mailbox(1, 0, 0x101, 0);
    // Signals of a mailbox are inserted in record order: this one sets byte 1 to 0xD0, then the
    // next field covers the whole byte, so 0xBC must remain.
    constant(3, 1, 8, 8, false, 0xD0);
    constant(4, 1, 4, 12, true, 0xABC);  // big-endian: A into byte 0's low nibble, BC byte 1
    ASSERT_EQ(CanOut_init(), 0);
    tick();
    auto a = sent(0x100);
    auto b = sent(0x101);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Byte 0 keeps the C of 0x0C and gets B above it; byte 1 keeps the 5 of 0x50 and gets A below
    // it.
    EXPECT_EQ(a[0].frame.data[0], 0xBC);
    EXPECT_EQ(a[0].frame.data[1], 0x5A);
    EXPECT_EQ(b[0].frame.data[0], 0x0A);
    EXPECT_EQ(b[0].frame.data[1], 0xBC);
}

// Random fields inserted as constants, 100 mailboxes per build, against the bit model.
TEST_F(CanOut, TenThousandRandomLayoutsMatchTheBitModel) {
    std::mt19937_64 rng(17);
    int checked = 0;
    tick();  // past the start delay of 0 ms
    while (checked < 10000) {
        // Each round rebuilds the output module, the CAN driver and the simulated kernel, so every
        // build starts with empty tables and the log can be expected to hold exactly 100 frames.
        CanOut_resetForTest();
        CanOut_initConfig();
        can_resetForTest();
        kernelCanReset();
        ASSERT_EQ(RtpManUsrCan_Init(), 1);
        ASSERT_EQ(canInitialize(), 1);
        struct L {
            uint32_t sBit, len, value;
            bool be;
            uint8_t dlc;
        };
        std::vector<L> ls;
        for (uint32_t m = 0; m < 100; ++m) {
            L l{};
            l.be = rng() % 2;
            l.len = 1 + static_cast<uint32_t>(rng() % 32);
            // Starts at most at 512 - len, so the field ends within the 64 bytes: with len 32 the
            // last start bit is 480.
            l.sBit = static_cast<uint32_t>(rng() % (512 - l.len + 1));
            l.value = static_cast<uint32_t>(rng());
            l.dlc = 15;
            ls.push_back(l);
            mailbox(m, 0, 0x100 + m, 0, 15);
            // A 64-byte payload exists only in CAN FD frames, hence the flag beside DLC 15.
            CanOutMailBoxConf[m].fdf = 1;
            constant(m, m, static_cast<uint16_t>(l.sBit), l.len, l.be, l.value);
        }
        ASSERT_EQ(CanOut_init(), 0);
        // One direct call instead of a tick sends each of the 100 mailboxes once.
        ASSERT_EQ(CanOut_send_message(0), 1);
        auto log = kernelCanTxLog();
        ASSERT_EQ(log.size(), 100u);
        for (const auto& t : log) {
            // The identifier leads back to the layout, so the order of sending does not matter.
            const L& l = ls[t.frame.id - 0x100];
            uint8_t want[64] = {};
            // Drops the bits above len, as the insertion must: value 0x2B with len 4 becomes 0xB.
            const uint64_t v = l.len == 32 ? l.value : l.value & ((1ull << l.len) - 1);
            bitEncode(want, l.sBit, l.len, l.be, v);
            // Compares all 64 bytes, so a bit written outside the field fails too.
            ASSERT_EQ(std::memcmp(want, t.frame.data, 64), 0)
                << "sBit " << l.sBit << " len " << l.len << " be " << l.be;
            // Reading the field back also checks that the encoder and decoder of the model agree.
            ASSERT_EQ(bitDecode(t.frame.data, l.sBit, l.len, l.be), v);
            ++checked;
        }
    }
}

TEST_F(CanOut, CounterRowsAndChecksumInConsecutiveFrames) {
    // Bit 31 marks a 29-bit identifier; the frame is logged as 0x1234 with ext set.
    mailbox(0, 1, 0x80001234, 0);
    CanOutSignalConf_t& c = sig(0, 0, CANOUT_COUNTER, 0, 4);
    c.counterStart = 1;
    c.counterEnd = 3;
    CanOutSignalConf_t& k = sig(1, 0, CANOUT_CHECKSUM, 56, 8);
    k.chksumType = 21;
    // The mask also selects byte 7, where the checksum itself lies, yet the expected value below
    // uses 0x7F: the checksum's own byte does not count. The multiplexer and its rows come later
    // in the table but are covered as well, so the checksum has to be calculated after them.
    k.chksumMask = 0xFF;
    sig(2, 0, CANOUT_MUX, 8, 8);
    // The three rows share byte 2. Each is inserted only in the frame whose multiplexer value
    // equals its RCValue.
    for (uint32_t r = 0; r < 3; ++r) {
        CanOutSignalConf_t& s = sig(3 + r, 0, CANOUT_MUX_CONSTANT, 16, 8);
        s.RCValue = r;
        s.constant = 0x10 + r;
    }
    ASSERT_EQ(CanOut_init(), 0);
    tick(7);
    auto f = sent(0x1234);
    ASSERT_EQ(f.size(), 7u);
    // The first frame carries 0, below counterStart; from then on the counter runs from 1 to 3 and
    // wraps to 1. Frame 4 therefore has counter 1, multiplexer 1 and 0x11 in byte 2.
    const uint8_t counters[] = {0, 1, 2, 3, 1, 2, 3};
    for (size_t i = 0; i < f.size(); ++i) {
        const uint8_t* d = f[i].frame.data;
        EXPECT_EQ(d[0] & 0x0F, counters[i]) << i;
        EXPECT_EQ(d[1], i % 3) << i;
        EXPECT_EQ(d[2], 0x10 + i % 3) << i;
        EXPECT_EQ(d[7], canOut_calcChksum(21, 0x7F, 8, d)) << i;
        EXPECT_EQ(f[i].frame.ext, 1);
        EXPECT_EQ(f[i].frame.intf, 1);
    }
}

TEST_F(CanOut, RateLimitSendsTheHighestPriorityFirstEverySecondMs) {
    // The expected times fit a credit that grows by 0.5 each ms and must exceed 1 before a frame
    // goes: ms 3 has 1.5, sends one and keeps 0.5, and ms 5 is the next to reach 1.5.
    CanOutIntfConf[0].rateLimt = 0.5f;
    mailbox(0, 0, 0x80000010, 0);  // 29-bit: lowest priority
    constant(0, 0, 0, 8, false, 1);
    mailbox(1, 0, 0x300, 0);
    constant(1, 1, 0, 8, false, 2);
    mailbox(2, 0, 0x100, 0);  // highest
    constant(2, 2, 0, 8, false, 3);
    ASSERT_EQ(CanOut_init(), 0);
    tick(12);
    auto log = kernelCanTxLog();
    ASSERT_EQ(log.size(), 5u);  // at ms 3, 5, 7, 9, 11
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].ns - log[i - 1].ns, 2000000u) << i;
    }
    // Every mailbox has a new frame each ms; the highest pending one always wins.
    for (const auto& t : log) {
        EXPECT_EQ(t.frame.id, 0x100u);
    }
    // The argument is an interface, not a mailbox: mailbox 0 never won, yet five frames are
    // counted.
    EXPECT_EQ(CanOut_sentCount(0), 5u);
}

TEST_F(CanOut, StartDelayAndStopHoldFramesBack) {
    // The delay is compared with the running application clock, which has already advanced, so the
    // current time is added to get 20 ms from now.
    CanOutIntfConf[1].startDelay = static_cast<uint16_t>(applMs() + 20);
    mailbox(0, 1, 0x10, 0);
    constant(0, 0, 0, 8, false, 1);
    ASSERT_EQ(CanOut_init(), 0);
    tick(19);
    EXPECT_TRUE(kernelCanTxLog().empty());
    // Ten more ms carry the clock past the delay that the first 19 stayed within.
    tick(10);
    EXPECT_FALSE(kernelCanTxLog().empty());
    resetLog();  // room in the log queue, however deep the host let it be
    CanOut_stop();
    EXPECT_TRUE(logged("CanOut_stop called"));
    // Removes the frames sent before the stop, so anything found afterwards was sent in spite of
    // it.
    kernelCanTxLogClear();
    tick(20);
    EXPECT_TRUE(kernelCanTxLog().empty());
}

TEST_F(CanOut, PriorityListKeepsEveryMailboxAndHeadsWithTheHighest) {
    CanOutIntfConf[0].rateLimt = 8.0f;
    // Listed out of priority order on purpose. 0x80000005 has the smallest number but must come
    // last, because a 29-bit identifier ranks below the 11-bit ones here.
    const uint32_t ids[] = {0x80000005, 0x400, 0x200, 0x300, 0x050};
    for (uint32_t m = 0; m < 5; ++m) {
        mailbox(m, 0, ids[m], 0);
        constant(m, m, 0, 8, false, m);
    }
    ASSERT_EQ(CanOut_init(), 0);
    tick(2);  // credit 8 after the first ms, 7 frames at most per ms
    auto log = kernelCanTxLog();
    ASSERT_GE(log.size(), 5u);
    const uint32_t order[] = {0x050, 0x200, 0x300, 0x400, 0x5};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(log[i].frame.id, order[i]) << i;
    }
}

TEST_F(CanOut, ListsHoldAtMostHundredAndOneEntries) {
    mailbox(0, 0, 0x10, 3);
    // 250 signals split into 101 + 101 + 48. They all overlap at bit 0, which is harmless because
    // only the building of the lists is tested.
    for (uint32_t i = 0; i < 250; ++i) {
        CanOutSignalConf_t& s = sig(i, 0, CANOUT_SIGNAL, 0, 8);
        s.address = CanIn_cellAddress(i);
        s.dtype = CANOUT_UINT32;
    }
    ASSERT_EQ(CanOut_init(), 0);
    ASSERT_EQ(CanOut_listCount(), 3u);
    std::vector<uint32_t> sizes = {CanOut_listEntries(0), CanOut_listEntries(1),
                                   CanOut_listEntries(2)};
    // Sorted first, so the test does not depend on which list is the short one.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{48, 101, 101}));
}

TEST_F(CanOut, ConfigurationErrors) {
    // One bad configuration per row. The fill functions are plain pointers, so the lambdas capture
    // nothing and work on the global tables. Result 1 means the compiler gave up; result 0 means
    // it logged the message and went on.
    struct Case {
        const char* name;
        void (*fill)();
        const char* message;
        uint8_t result;
    } cases[] = {
        {"time grid",
         [] {
             mailbox(0, 0, 1, 20);
             constant(0, 0, 0, 8, false, 0);
         },
         "CanOut_man: invalid time grid (0)", 1},
        {"double mux",
         [] {
             mailbox(0, 0, 1, 0);
             sig(0, 0, CANOUT_MUX, 0, 8);
             sig(1, 0, CANOUT_MUX, 8, 8);
         },
         "CanOut_man: found double multiplexer (1)", 1},
        {"row without mux",
         [] {
             mailbox(0, 0, 1, 0);
             sig(0, 0, CANOUT_MUX_CONSTANT, 0, 8);
         },
         "CanOut_man: found multiplexed signal without multiplexer (0)", 1},
        {"unsorted",
         [] {
             mailbox(0, 0, 1, 0);
             sig(0, 0, CANOUT_MUX, 0, 8);
             // Rows must come with ascending RCValue; 2 followed by 1 is reported at record 2.
             sig(1, 0, CANOUT_MUX_CONSTANT, 8, 8).RCValue = 2;
             sig(2, 0, CANOUT_MUX_CONSTANT, 8, 8).RCValue = 1;
         },
         "CanOut_man: found unsorted multiplexer (2)", 1},
        {"illegal kind",
         [] {
             mailbox(0, 0, 1, 0);
             sig(0, 0, 9, 0, 8);
         },
         "CanOut_man: found illegal multiplexer type(0)", 1},
        {"fixed after rows",
         [] {
             mailbox(0, 0, 1, 0);
             sig(0, 0, CANOUT_MUX, 0, 8);
             sig(1, 0, CANOUT_MUX_CONSTANT, 8, 8);
             // Signals without a row must stand before the rows of their mailbox.
             constant(2, 0, 16, 8, false, 1);
         },
         "CanOut_man: fixed signal after multiplexer (2)", 1},
        {"mailbox range",
         [] {
             mailbox(0, 0, 1, 0);
             constant(0, 300, 0, 8, false, 1);
         },
         "CanOut_man: mailbox index out of range (0)", 1},
        {"len 0",
         [] {
             mailbox(0, 0, 1, 0);
             constant(0, 0, 0, 0, false, 1);
         },
         "CanOut_man: signal layout outside the frame (0)", 1},
        {"beyond 64 bytes",
         [] {
             mailbox(0, 0, 1, 0);
             // Bits 510 to 517 would pass the last bit, 511.
             constant(0, 0, 510, 8, false, 1);
         },
         "CanOut_man: signal layout outside the frame (0)", 1},
        {"129 runs",
         [] {
             for (uint32_t i = 0; i < 129; ++i) {
                 mailbox(i % 128, 0, 1, 0);
                 // Consecutive signals of one mailbox form a run. Record 128 returns to mailbox 0
                 // and opens a 129th run, although only 128 mailboxes are in use.
                 constant(i, i % 128, 0, 8, false, 1);  // mailbox 0 twice
             }
         },
         "CanOut_man: too many mailboxes used, wrong config", 1},
        {"invalid event",
         [] {
             mailbox(0, 0, 1, -1);
             CanOutMailBoxConf[0].evAddress = 0xFFFFFFFF;
             constant(0, 0, 0, 8, false, 1);
         },
         "CanOut_man: invalid event data (0)", 0},
        {"first record free",
         [] {
             mailbox(0, 0, 1, 0);
             // Record 3 is counted as a signal, but with record 0 free no message is built from
             // it.
             constant(3, 0, 0, 8, false, 1);
         },
         "CanOut_Init: CanOut configured 1 signals in 0 messages", 0},
    };
    for (const Case& c : cases) {
        // The tables and the log are reset for each row, so neither an old record nor an old
        // message can decide the result.
        CanOut_resetForTest();
        CanOut_initConfig();
        c.fill();
        resetLog();
        EXPECT_EQ(CanOut_init(), c.result) << c.name;
        EXPECT_TRUE(logged(c.message)) << c.name;
    }
}

TEST_F(CanOut, SignalsOnAnInterfaceThePinsDisableAreSkipped) {
    // Leaves interface 0 only. Mailbox 1 is dropped with a logged error while init still returns 0
    // and mailbox 0 keeps sending.
    g_maxIntf = 1;
    mailbox(0, 0, 0x10, 0);
    constant(0, 0, 0, 8, false, 1);
    mailbox(1, 1, 0x11, 0);
    constant(1, 1, 0, 8, false, 1);
    ASSERT_EQ(CanOut_init(), 0);
    EXPECT_TRUE(logged(
        "CanOut_Init: CanOut configured 1 signals on CANs that are not configured (Pins)!!(1)"));
    EXPECT_EQ(errorType(495), "Channel not configured");
    tick(3);
    EXPECT_TRUE(sent(0x11).empty());
    EXPECT_FALSE(sent(0x10).empty());
}

// A signal or an event whose provider is no PID of the network is left out alone: the rest of
// the output is built and sent.
TEST_F(CanOut, SignalOfAProviderBeyondTheNetworkIsLeftOut) {
    mailbox(0, 0, 0x10, 0);
    constant(0, 0, 0, 8, false, 0x5A);
    // The top byte of an address is the provider PID, here 70; the lower 24 bits are the address
    // at that provider.
    sig(1, 0, CANOUT_SIGNAL, 8, 8).address = (70u << 24) | 0x41400;
    sig(2, 0, CANOUT_SIGNAL, 16, 8).address = (0xFFu << 24) | 0x41404;
    mailbox(1, 0, 0x11, -1);
    CanOutMailBoxConf[1].evAddress = (80u << 24) | 0x41408;
    constant(3, 1, 0, 8, false, 1);
    ASSERT_EQ(CanOut_init(), 0);
    EXPECT_TRUE(logged("CanOut_man: signal 1 left out, provider PID 70 out of range"));
    EXPECT_TRUE(logged("CanOut_man: signal 2 left out, provider PID 255 out of range"));
    // The number is the signal record at which the bad event was noticed, not the mailbox.
    EXPECT_TRUE(logged("CanOut_man: invalid event data (3)"));
    EXPECT_FALSE(logged("out of memory"));
    // Records 0 and 3 remain of the four. Mailbox 1 is still counted as a message, though without
    // a valid event it never sends.
    EXPECT_TRUE(logged("CanOut_Init: CanOut configured 2 signals in 2 messages"));
    tick(3);
    const auto frames = sent(0x10);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].frame.data[0], 0x5A);
    EXPECT_TRUE(sent(0x11).empty());
}

// Scaled values from the gateway: a NaN sends 0, values beyond the field (a 40-bit field
// holds at most the 32-bit word) saturate, halves round away from zero.
TEST_F(CanOut, ScalingSaturatesAndNanSendsZero) {
    // Copies the bit pattern of the float into a word, because the cells are 32-bit words that the
    // signal reads back as CANOUT_FLOAT.
    auto f32 = [](float v) {
        uint32_t w = 0;
        std::memcpy(&w, &v, sizeof w);
        return w;
    };
    cal_memory_canin()[20] = f32(std::nanf(""));
    cal_memory_canin()[21] = f32(3.0e9f);
    cal_memory_canin()[22] = f32(-5.0f);
    cal_memory_canin()[23] = f32(-2.5f);
    mailbox(0, 0, 0x123, 3);
    struct F {
        uint16_t sBit;
        uint32_t len;
        bool isSigned;
    } fields[4] = {{0, 8, true}, {8, 40, true}, {48, 8, false}, {56, 8, true}};
    // Signal i reads cell 20 + i. With factor 1 only the conversion to the field is under test.
    for (uint32_t i = 0; i < 4; ++i) {
        CanOutSignalConf_t& s = sig(i, 0, CANOUT_SIGNAL, fields[i].sBit, fields[i].len);
        s.address = CanIn_cellAddress(20 + i);
        s.dtype = CANOUT_FLOAT;
        s.factor = 1.0f;
        s.isSigned = fields[i].isSigned;
    }
    ASSERT_EQ(CanOut_init(), 0);
    tick(400);
    auto f = sent(0x123);
    ASSERT_FALSE(f.empty());
    // The last frame is judged, after 400 ms in which the gateway values have had time to arrive.
    // 3.0e9 saturates to 0x7FFFFFFF, low byte first in bytes 1 to 4 with 0 in byte 5; -5 in an
    // unsigned field becomes 0.
    const uint8_t* d = f.back().frame.data;
    EXPECT_EQ(d[0], 0x00);
    EXPECT_EQ(d[1], 0xFF);
    EXPECT_EQ(d[2], 0xFF);
    EXPECT_EQ(d[3], 0xFF);
    EXPECT_EQ(d[4], 0x7F);
    EXPECT_EQ(d[5], 0x00);
    EXPECT_EQ(d[6], 0x00);
    EXPECT_EQ(d[7], 0xFD);  // -3
}
