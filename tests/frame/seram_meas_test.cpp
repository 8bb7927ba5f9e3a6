// Measurement handles and the virtual measurement conversion.
#include "frame/seram_meas.h"
#include "frame/seram_meas_test_seams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "frame/appl_param.h"
#include "frame/seram.h"
#include "frame/seram_peers.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// Checks how a measurement address becomes a handle and how a copy through that handle gets its
// bytes: from the calibration area, from a cell supplied by a peer module, from a computed
// channel, or from a virtual table entry that is converted on the way. An address that does not
// resolve is pointed at seramErrorToggle and reported through the error_mgr_set peer, which errRec
// records. Peers, conversion tables and the error value are shared by the program, so the fixture
// sets them anew for each test. SeramConv runs the same path once per conversion case.
struct ErrRecord {
    int sets = 0;
    uint32_t path = 0, type = 0;
    uint8_t lamp = 0;
} errRec;

uint32_t masterCell = 0x11223344;
double awmValue = 2.5;

class SeramMeas : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        convResetTables();
        errRec = ErrRecord{};
        SeramPeers p;
        // The lambda captures nothing and so converts to a plain function pointer. That is why the
        // record it fills is a global.
        p.error_mgr_set = [](uint32_t path, uint32_t type, uint8_t lamp) {
            errRec.sets++;
            errRec.path = path;
            errRec.type = type;
            errRec.lamp = lamp;
        };
        seram_setPeers(p);
        // Four equal bytes make the expected error value the same in either byte order.
        seramErrorToggle = 0x7F7F7F7F;
        SyslogCapture::reset();
    }
    void TearDown() override {
        // Default peers replace the test's callbacks, so later tests do not reach into this one's
        // data.
        seram_setPeers(SeramPeers{});
        convResetTables();
    }
};

struct AddrCase {
    uint32_t address;
    bool resolves;  // to the calibration area at the low 24 bits
};

TEST_F(SeramMeas, AddressesResolveOrMeasureTheErrorValue) {
    // The low 24 bits are the offset into the area. 0x0A06FFFC gives offset 0x6FFFC, the last four
    // bytes, and 0x0A070000 is the first address outside.
    const AddrCase cases[] = {
        {0x0A06FFFC, true},  {0x0A000000, true},  {0x0A040000, true},
        {0x0A070000, false}, {0x0A6FFFFF, false}, {0x0A780000, false},
        {0x0A7BFFFF, false}, {0x0A700000, false},  // XCP master without the master in this build
        {0x0A740000, false},                       // CCP master
        {0x0A7C0000, false},                       // computed channel without computed channels
        {0x0A800000, false},                       // virtual table 0 not registered
    };
    for (const AddrCase& c : cases) {
        SCOPED_TRACE(c.address);
        SeramMeasHandle h{};
        errRec = ErrRecord{};
        seramMeasSetupMeas(c.address, 3, &h);
        // A failed address also gets the memory kind, with the error value as its source, so
        // copying needs no separate error path.
        EXPECT_EQ(h.kind, SERAM_MEAS_MEMORY);
        EXPECT_EQ(h.channel, 0u);
        if (c.resolves) {
            EXPECT_EQ(h.source, reinterpret_cast<uintptr_t>(seramArea + (c.address & 0xFFFFFF)));
            EXPECT_EQ(errRec.sets, 0);
        } else {
            EXPECT_EQ(h.source, reinterpret_cast<uintptr_t>(&seramErrorToggle));
            EXPECT_EQ(errRec.sets, 1);
            EXPECT_EQ(errRec.path, 481u);
            EXPECT_EQ(errRec.type, 34u);
            EXPECT_EQ(errRec.lamp, 1);
        }
    }
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "seramMeasSetupMeas(): Address: 0xa070000 outside seram range "));
    EXPECT_TRUE(logHas(texts, "seramMeasSetupMeas(): Address: 0xa700000 outside seram range"));
}

TEST_F(SeramMeas, CopiesAreBoundedByTheArea) {
    // These are the last four bytes of the area, so a copy of 4 just fits.
    std::memcpy(seramArea + 0x6FFFC, "\x01\x02\x03\x04", 4);
    SeramMeasHandle h{};
    seramMeasSetupMeas(0x0A06FFFC, 1, &h);
    uint8_t out[8];
    std::memset(out, 0xCC, sizeof out);
    seramMeasCopy(out, 4, &h);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // 8 bytes at 0x6FFFC would leave the area: the error value, zero-filled.
    std::memset(out, 0xCC, sizeof out);
    // The handle carries no length, so the bound is checked at each copy: the same handle is good
    // for 4 bytes and not for 8.
    seramMeasCopy(out, 8, &h);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
              (std::vector<uint8_t>{0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0}));
    // An over-long copy of the error value itself is zero-filled too.
    SeramMeasHandle e{};
    seramMeasSetupMeas(0x0A070000, 1, &e);
    uint8_t big[16];
    std::memset(big, 0xCC, sizeof big);
    seramMeasCopy(big, 16, &e);
    EXPECT_EQ(std::vector<uint8_t>(big, big + 16),
              (std::vector<uint8_t>{0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SeramMeas, BigEndianSwapsOnly2_4_8) {
    std::memcpy(seramArea + 0x40100, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    SeramMeasHandle h{};
    seramMeasSetupMeas(0x0A040100, 1, &h);
    struct Case {
        uint32_t len;
        std::vector<uint8_t> want;
    };
    // The length alone decides the swap. Three bytes keep their order because only 2, 4 and 8 are
    // treated as numbers.
    const Case cases[] = {
        {1, {1}}, {2, {2, 1}}, {3, {1, 2, 3}}, {4, {4, 3, 2, 1}}, {8, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        uint8_t out[8] = {};
        seramMeasCopy_bigEndian(out, c.len, &h);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.len), c.want) << c.len;
    }
}

TEST_F(SeramMeas, MastersAndComputedChannelsThroughTheirModules) {
    // Starting from the installed peers keeps the error recorder that SetUp put in.
    SeramPeers p = seram_peers();
    p.xcpmr_GetAddr = [](uint32_t a) -> uintptr_t {
        // A peer returns 0 for an address it does not know, and setup then falls back to the error
        // value.
        return (a & 0xFFF) == 5 ? reinterpret_cast<uintptr_t>(&masterCell) : 0;
    };
    p.ccpmr_GetAddr = [](uint32_t) -> uintptr_t { return 0; };
    p.awm_man_AWM_setupMeasure = [](uint32_t a, uint16_t raster, uintptr_t* src,
                                    uint32_t* size) -> uintptr_t {
        // The channel exists for raster 4 and low address byte 9 only. On success the peer fills
        // in source and size and returns a nonzero context, which the handle must pass to the
        // latency and shutdown calls.
        if (raster != 4 || (a & 0xFF) != 9)
            return 0;
        *src = reinterpret_cast<uintptr_t>(&awmValue);
        *size = 8;
        return 0x1234;
    };
    p.awm_man_AWM_getLatency = [](uintptr_t ctx) -> uint16_t { return ctx == 0x1234 ? 7 : 0; };
    // Static storage lets the lambda below count without a capture.
    static int shutdowns = 0;
    p.awm_man_AWM_shutdownMeasure = [](uintptr_t ctx) { shutdowns += ctx == 0x1234; };
    seram_setPeers(p);
    SeramMeasHandle h{};
    seramMeasSetupMeas(0x0A700005, 1, &h);
    uint32_t v = 0;
    seramMeasCopy(&v, 4, &h);
    EXPECT_EQ(v, 0x11223344u);
    seramMeasSetupMeas(0x0A700006, 1, &h);  // null master address
    EXPECT_EQ(h.source, reinterpret_cast<uintptr_t>(&seramErrorToggle));
    seramMeasSetupMeas(0x0A740001, 1, &h);
    EXPECT_EQ(h.source, reinterpret_cast<uintptr_t>(&seramErrorToggle));
    seramMeasSetupMeas(0x0A7C0009, 4, &h);
    EXPECT_EQ(h.kind, SERAM_MEAS_COMPUTED);
    // The peer returns 7 only for context 0x1234, so this proves that the handle kept the context
    // from setup.
    EXPECT_EQ(seramMeasGetLatency(&h), 7u);
    double d = 0;
    seramMeasCopy(&d, 8, &h);
    EXPECT_EQ(d, 2.5);
    seramMeasFreeMeas(&h);
    EXPECT_EQ(shutdowns, 1);
    seramMeasSetupMeas(0x0A7C0009, 5, &h);  // the channel refuses this raster
    EXPECT_EQ(h.kind, SERAM_MEAS_MEMORY);
    EXPECT_EQ(h.source, reinterpret_cast<uintptr_t>(&seramErrorToggle));
    seramMeasClearHandle(&h);
    EXPECT_EQ(h.source, 0u);
    EXPECT_EQ(h.kind, 0u);
    // A null handle is accepted: the address is 0, and clearing it does nothing.
    EXPECT_EQ(seramMeasGetAddr(nullptr), 0u);
    seramMeasClearHandle(nullptr);
}

TEST_F(SeramMeas, ConvertProcessAddress) {
    // With app_pid 10 (0x0A), offset 0x40010 becomes 0x0A040010: the id in the top byte and the
    // offset below it. One byte past the area, or an address elsewhere in the process, gives 0.
    app_pid = 10;
    EXPECT_EQ(seramConvertAddr2SeramAddr(reinterpret_cast<uintptr_t>(seramArea + 0x40010)),
              0x0A040010u);
    EXPECT_EQ(seramConvertAddr2SeramAddr(reinterpret_cast<uintptr_t>(seramArea + SERAM_AREA_SIZE)),
              0u);
    EXPECT_EQ(seramConvertAddr2SeramAddr(reinterpret_cast<uintptr_t>(&masterCell)), 0u);
}

// One virtual table with a single entry, re-registered per case.
struct ConvCase {
    const char* name;
    uint8_t srcType, dstType;
    // A double holds each 32-bit integer exactly, so one field serves all source types.
    double src;  // stored in the source type
    float factor, offset;
    std::vector<uint8_t> want;  // first bytes of a 8-byte copy
};

// The value must fit T, because converting an out-of-range floating-point value to an integer type
// is undefined in C++. The bytes go in by memcpy, in the machine's own order.
template <typename T>
void store(uint8_t* p, double v) {
    T t = static_cast<T>(v);
    std::memcpy(p, &t, sizeof t);
}

std::vector<uint8_t> bytesOf(float f) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

class SeramConv : public SeramMeas, public ::testing::WithParamInterface<ConvCase> {};

TEST_P(SeramConv, ConvertsSaturatesAndRounds) {
    const ConvCase& c = GetParam();
    // The entry stores only the address of this buffer, and it may be read as a double, hence the
    // alignment and the full 8 bytes.
    alignas(8) uint8_t src[8] = {};
    switch (c.srcType) {
        case CONV_BOOL:
        case CONV_U8:
            store<uint8_t>(src, c.src);
            break;
        case CONV_S8:
            store<int8_t>(src, c.src);
            break;
        case CONV_U16:
            store<uint16_t>(src, c.src);
            break;
        case CONV_S16:
            store<int16_t>(src, c.src);
            break;
        case CONV_U32:
            store<uint32_t>(src, c.src);
            break;
        case CONV_S32:
            store<int32_t>(src, c.src);
            break;
        case CONV_F32:
            store<float>(src, c.src);
            break;
        default:
            store<double>(src, c.src);
            break;
    }
    // The result is source * factor + offset. In offset_rule 200 * 2 + 100 = 500 = 0x01F4, stored
    // low byte first as F4 01.
    ConvRule rules[1] = {{c.factor, c.offset}};
    ConvEntry entries[1] = {{reinterpret_cast<uintptr_t>(src), 0, c.srcType, c.dstType}};
    uint32_t count = 1;
    ConvTableDesc desc{entries, &count, rules};
    ASSERT_EQ(convRegisterVirtualMeasTable(2, &desc), 1);
    SeramMeasHandle h{};
    // Virtual tables start at 0x800000 and lie 0x100000 apart, so table 2 begins at 0xA00000. The
    // low bits select the entry.
    seramMeasSetupMeas(0x0AA00000, 1, &h);  // table 2, entry 0
    ASSERT_EQ(h.kind, SERAM_MEAS_VIRTUAL);
    uint8_t out[8];
    std::memset(out, 0xCC, sizeof out);
    seramMeasCopy(out, 8, &h);
    std::vector<uint8_t> want = c.want;
    // Every copy asks for 8 bytes, more than most target types have. What lies beyond the
    // converted value must be zero and not the 0xCC fill.
    want.resize(8, 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), want);
}

// Values are scaled, rounded half away from zero and then limited to the target type: 3000 * 0.1 =
// 300 becomes 255, -128.5 ends at -128 (0x80), and -2.5 becomes -3 (FD FF). NaN turns into 0 for
// integers and bool but stays NaN for a float. 0.49999997 guards the rounding, since adding 0.5 in
// float arithmetic would give 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeramConv,
    ::testing::Values(
        ConvCase{"s16_1234_to_u8", CONV_S16, CONV_U8, 1234, 0.1f, 0, {123}},
        ConvCase{"s16_3000_to_u8", CONV_S16, CONV_U8, 3000, 0.1f, 0, {255}},
        ConvCase{"s16_m1285_to_s8", CONV_S16, CONV_S8, -1285, 0.1f, 0, {0x80}},
        ConvCase{"nan_to_s16", CONV_F32, CONV_S16, NAN, 1, 0, {0, 0}},
        ConvCase{"nan_to_u32", CONV_F64, CONV_U32, NAN, 1, 0, {0, 0, 0, 0}},
        ConvCase{"nan_to_bool", CONV_F32, CONV_BOOL, NAN, 1, 0, {0}},
        ConvCase{"nan_to_f32", CONV_F32, CONV_F32, NAN, 1, 0, bytesOf(NAN)},
        ConvCase{"bool_0_4", CONV_F32, CONV_BOOL, 0.4, 1, 0, {0}},
        ConvCase{"bool_0_6", CONV_F32, CONV_BOOL, 0.6, 1, 0, {1}},
        ConvCase{"bool_negative_clamped", CONV_F32, CONV_BOOL, -0.6, 1, 0, {0}},
        ConvCase{"u32_saturates", CONV_F32, CONV_U32, 1e12, 1, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        ConvCase{"u32_negative", CONV_F32, CONV_U32, -5, 1, 0, {0, 0, 0, 0}},
        ConvCase{"s32_saturates_high", CONV_F32, CONV_S32, 3e9, 1, 0, {0xFF, 0xFF, 0xFF, 0x7F}},
        ConvCase{"s32_saturates_low", CONV_F32, CONV_S32, -3e9, 1, 0, {0, 0, 0, 0x80}},
        ConvCase{"s32_inf", CONV_F64, CONV_S32, INFINITY, 1, 0, {0xFF, 0xFF, 0xFF, 0x7F}},
        ConvCase{"f64_huge_clamped", CONV_F64, CONV_F32, 1e300, 1, 0, bytesOf(3.4028235e38f)},
        ConvCase{"round_half_away_pos", CONV_F32, CONV_S16, 2.5, 1, 0, {3, 0}},
        ConvCase{"round_half_away_neg", CONV_F32, CONV_S16, -2.5, 1, 0, {0xFD, 0xFF}},
        ConvCase{"just_below_half", CONV_F32, CONV_U8, 0.49999997, 1, 0, {0}},
        ConvCase{"offset_rule", CONV_U8, CONV_U16, 200, 2, 100, {0xF4, 0x01}},
        ConvCase{"u32_source", CONV_U32, CONV_F64, 4000000000.0, 1, 0,
                 [] {
                     std::vector<uint8_t> b(8);
                     // 4000000000 does not fit a signed 32-bit integer, so the case fails if the
                     // source is read as signed.
                     double d = 4e9;
                     std::memcpy(b.data(), &d, 8);
                     return b;
                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SeramMeas, RegistrationRulesAndRefusals) {
    uint8_t src = 1;
    // Rules 0 and 2 are equal, so three rules take two places in the shared list.
    ConvRule rules[3] = {{0.1f, 0}, {1, 0}, {0.1f, 0}};
    ConvEntry e0[3] = {{reinterpret_cast<uintptr_t>(&src), 0, CONV_U8, CONV_U8},
                       {reinterpret_cast<uintptr_t>(&src), 1, CONV_U8, CONV_U8},
                       {reinterpret_cast<uintptr_t>(&src), 2, CONV_U8, CONV_U8}};
    uint32_t n3 = 3;
    ConvTableDesc d0{e0, &n3, rules};
    ASSERT_EQ(convRegisterVirtualMeasTable(0, &d0), 1);
    EXPECT_EQ(u32_data_conversion_tab_size, 2u);
    // Registration writes into the caller's entries: ruleIndex changes from a position in the
    // caller's rules to one in the shared list, here from 2 to 0.
    EXPECT_EQ(e0[2].ruleIndex, 0u);
    // Equal rules of a second table add nothing.
    ConvEntry e1[3] = {{reinterpret_cast<uintptr_t>(&src), 1, CONV_U8, CONV_U8},
                       {reinterpret_cast<uintptr_t>(&src), 0, CONV_U8, CONV_U8},
                       {reinterpret_cast<uintptr_t>(&src), 2, CONV_U8, CONV_U8}};
    ConvTableDesc d1{e1, &n3, rules};
    ASSERT_EQ(convRegisterVirtualMeasTable(1, &d1), 1);
    EXPECT_EQ(u32_data_conversion_tab_size, 2u);
    // Table 1 is taken and cannot be registered over, and 8 lies past the last table, 7.
    EXPECT_EQ(convRegisterVirtualMeasTable(1, &d1), 0);
    EXPECT_EQ(convRegisterVirtualMeasTable(8, &d1), 0);
    // Table 0 has three entries, so 0x800002 is its last one and 0x800003 is one too far. 0xB00000
    // falls in table 3, which was never registered.
    EXPECT_EQ(convCheckAdr(0x800002), 1);
    EXPECT_EQ(convCheckAdr(0x800003), 0);
    EXPECT_EQ(convCheckAdr(0xB00000), 0);
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(
        texts, "convRegisterVirtualMeasTable(): Successfully done. New table size: 2 of 512"));
    EXPECT_TRUE(logHas(texts, "convRegisterVirtualMeasTable(): Virtual page already in use"));
    EXPECT_TRUE(logHas(texts, "convRegisterVirtualMeasTable(): Virtual page index too high"));
    EXPECT_TRUE(
        logHas(texts, "conversion_checkadr(): Virtual address does not exist, measuring 0x800003"));
    EXPECT_TRUE(
        logHas(texts, "conversion_checkadr(): Virtual page 3 does not exist, measuring 0xB00000"));
    // A table whose rules do not all fit is refused whole: nothing changes.
    std::vector<ConvRule> many(600);
    std::vector<ConvEntry> em(600);
    for (uint32_t i = 0; i < 600; ++i) {
        // Factors from 10 upwards with offset 1 differ from one another and from both stored
        // rules, so 600 new rules on top of 2 exceed the 512 places.
        many[i] = {static_cast<float>(i + 10), 1};
        em[i] = {reinterpret_cast<uintptr_t>(&src), static_cast<uint16_t>(i), CONV_U8, CONV_U8};
    }
    uint32_t n600 = 600;
    ConvTableDesc dm{em.data(), &n600, many.data()};
    EXPECT_EQ(convRegisterVirtualMeasTable(4, &dm), 0);
    EXPECT_EQ(u32_data_conversion_tab_size, 2u);
    // The entries keep their own indices after the refusal, so the caller can register them again.
    // The next step does that with the same table number.
    EXPECT_EQ(em[0].ruleIndex, 0u);
    EXPECT_EQ(em[599].ruleIndex, 599u);
    EXPECT_EQ(convCheckAdr(0xC00000), 0);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "convRegisterVirtualMeasTable(): Virtual page entries exceeded"));
    // Exactly filling the list is accepted; the next registration is refused.
    uint32_t n510 = 510;
    ConvTableDesc dfit{em.data(), &n510, many.data()};
    EXPECT_EQ(convRegisterVirtualMeasTable(4, &dfit), 1);
    EXPECT_EQ(u32_data_conversion_tab_size, 512u);
    ConvTableDesc d5{e0, &n3, rules};
    // The list is full now, and the table is refused although its rules are already in it.
    EXPECT_EQ(convRegisterVirtualMeasTable(5, &d5), 0);
    // Unknown type codes are refused.
    ConvEntry bad[1] = {{reinterpret_cast<uintptr_t>(&src), 0, 9, CONV_U8}};
    uint32_t n1 = 1;
    // Resetting first makes sure that the refusal comes from type code 9 and not from the full
    // list.
    convResetTables();
    ConvTableDesc db{bad, &n1, rules};
    EXPECT_EQ(convRegisterVirtualMeasTable(0, &db), 0);
    // A rule holding a NaN compares unequal to everything, itself too: its entries must still
    // point into the rule list (at their own rule), twice in one table as well.
    many[598] = {NAN, 0};
    many[599] = {NAN, 0};
    ConvEntry en[2] = {{reinterpret_cast<uintptr_t>(&src), 599, CONV_U8, CONV_F32},
                       {reinterpret_cast<uintptr_t>(&src), 598, CONV_U8, CONV_S16}};
    uint32_t n2 = 2;
    ConvTableDesc dn{en, &n2, many.data()};
    ASSERT_EQ(convRegisterVirtualMeasTable(0, &dn), 1);
    // Both NaN rules share one place in the list, so the indices 599 and 598 both become 0.
    EXPECT_EQ(u32_data_conversion_tab_size, 1u);
    EXPECT_EQ(en[0].ruleIndex, 0u);
    EXPECT_EQ(en[1].ruleIndex, 0u);
    float f = 0;
    convMeasCopy(0x800000, &f, 4);
    EXPECT_TRUE(std::isnan(f));
    // The start value 7 shows that the copy really writes the 0 that NaN gives for an integer
    // target.
    int16_t i16 = 7;
    convMeasCopy(0x800001, &i16, 2);
    EXPECT_EQ(i16, 0);
}

TEST_F(SeramMeas, ConvCopyOfMissingEntryIsTheErrorValue) {
    uint8_t out[12];
    std::memset(out, 0xCC, sizeof out);
    // Table 1 is empty after the fixture's reset. convMeasCopy takes the address without the 0x0A
    // top byte and, like a failed memory copy, gives the four error bytes followed by zeros up to
    // the requested length.
    convMeasCopy(0x900000, out, 12);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12),
              (std::vector<uint8_t>{0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
