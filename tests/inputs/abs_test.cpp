// ABS unit interface and its encrypted diagnostic connection against a simulated ABS unit on
// the simulated CAN bus: status frames, the menu's requests with handshake, read-out, wheel
// check and time-outs, XTEA vectors and the key handling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "inputs/abs_diag.h"
#include "inputs/abs_diag_test_seams.h"
#include "inputs/tinycan_internal.h"
#include "tests/inputs/abs_unit_sim.h"
#include "tests/inputs/can_fixture.h"

namespace {

using namespace cantest;

constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kConnect = "DIAGQ9x";

class Abs : public ::testing::Test {
  protected:
    void SetUp() override {
        startCan();
        setenv("UNIT_ABS_KEY", kKey, 1);
        setenv("UNIT_ABS_CONNECT", kConnect, 1);
        abssim::start(kKey, kConnect);
        absdiag_resetForTest();
        absdiag_intf_init(0);
        resetLog();
    }
    void TearDown() override { kernelCanSetTxObserver(nullptr, nullptr); }
    static void cycle() { abssim::cycle(); }
    // Cycles until the menu's request is no longer pending; the count.
    static int runRequest(uint8_t code, int limit = 3000) {
        EXPECT_EQ(absdiag_intf_req(code), 0);
        int n = 0;
        while (absdiag_intf_status() == 1 && n < limit) {
            cycle();
            ++n;
        }
        return n;
    }
    static void errorMemory(uint8_t count) { abssim::errorMemory(count); }
};

// The connection's texts are taken once and leave the process environment (scripts and other
// code of the process cannot find them there); the client still connects with them.
TEST_F(Abs, TheKeyTextsLeaveTheEnvironment) {
    EXPECT_EQ(std::getenv("UNIT_ABS_KEY"), nullptr);
    EXPECT_EQ(std::getenv("UNIT_ABS_CONNECT"), nullptr);
    absdiag_takeSecrets();  // nothing left to take: the texts taken before stay
    errorMemory(2);
    runRequest(0);
    EXPECT_EQ(absdiag_intf_status(), 0);
    EXPECT_EQ(cal_absintf_status(), 1);
}

TEST_F(Abs, StatusFramesFollow) {
    deliver(frame(0, 0x343, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(cal_abs_speed_fl(), 0x0201);
    EXPECT_EQ(cal_abs_speed_fr(), 0x0403);
    EXPECT_EQ(cal_abs_speed_rl(), 0x0605);
    EXPECT_EQ(cal_abs_speed_rr(), 0x0807);
    deliver(frame(0, 0x5C0, {9, 0x34, 0x12, 0x91, 0, 0, 0x78, 0x56}));
    EXPECT_EQ(cal_abs_switch_position(), 9);
    EXPECT_EQ(cal_abs_brakePressure_f(), 0x1234);
    EXPECT_EQ(cal_abs_bls(), 1);
    EXPECT_EQ(cal_abs_malfunction(), 1);
    EXPECT_EQ(cal_abs_lamp(), 1);
    EXPECT_EQ(cal_abs_brakePressure_r(), 0x5678);
    deliver(frame(0, 0x5C0, {0, 0, 0, 0x10, 0, 0, 0, 0}));
    EXPECT_EQ(cal_abs_bls(), 0);
    EXPECT_EQ(cal_abs_malfunction(), 1);
    EXPECT_EQ(cal_abs_lamp(), 0);
    deliver(frame(0, 0x541, {0xFE, 0xFF, 0x02, 0x00}));
    EXPECT_EQ(cal_abs_axs(), 0xFFFE);
    EXPECT_EQ(cal_abs_ays(), 2);
    absdiag_intf_init(0);  // a second start registers nothing again
    EXPECT_EQ(can_rxRequestCount(), 4u);
}

TEST_F(Abs, ReadErrorMemoryWhileNotConnected) {
    errorMemory(8);
    EXPECT_EQ(absq9_diag_prepareErrMemMeasurements(), 0);
    runRequest(0);
    EXPECT_EQ(absdiag_intf_status(), 0);
    EXPECT_EQ(cal_absintf_status(), 1);
    // Handshake, then the read request and the block requests, each decrypted by the unit.
    const auto& req = abssim::g_unit.requests;
    ASSERT_GE(req.size(), 3u);
    EXPECT_EQ(req[0][0] & 0x0F, 1);  // the connect frame
    EXPECT_EQ(std::vector<uint8_t>(req[0].begin() + 1, req[0].end()),
              std::vector<uint8_t>(kConnect, kConnect + 7));
    EXPECT_EQ(req[1][0], 0x12);  // sequence 1, command
    EXPECT_EQ(req[1][1], 0x11);
    EXPECT_EQ(req[2][0] & 0x0F, 3);  // continuation
    // 8 entries announced: all 6 + 2 x 24 + 6 bytes read, 6 kept.
    EXPECT_EQ(req.size(), 2u + (6 + 8 * 24 + 6) / 7);
    EXPECT_EQ(absq9_diag_prepareErrMemMeasurements(), 1);
    EXPECT_EQ(cal_abs_errMem_cnt(), 6);
    EXPECT_EQ(cal_abs_errMem_PCC(), 0x1234);
    EXPECT_EQ(cal_abs_errMem_BBnum(), 0xABCDEF01u);
    EXPECT_STREQ(cal_abs_errMem_SW_Ver(), "01.02.03.04.05.06");
    EXPECT_EQ(cal_abs_errMem_ID()[5], 0x0105);
    EXPECT_EQ(cal_abs_errMem_dbg0()[0], 0xDEADBEEFu);
    EXPECT_EQ(cal_abs_errMem_UBECU()[5], 160);
    absq9_errmem_quant_t q{};
    ASSERT_EQ(absq9_diag_getErrMemQuantized(0, &q), 1);
    EXPECT_NEAR(q.operatingHours, 18.07f, 0.01f);  // raw 1030: (10300 - 9216) / 60
    EXPECT_NEAR(q.powerOnHours, 1.0f, 1e-6f);      // raw 3000
    EXPECT_FLOAT_EQ(q.speed, 10.0f);
    EXPECT_NEAR(q.ubvr, 150 * 0.0814f, 1e-5f);
    EXPECT_EQ(q.dbg1, 9u);
    EXPECT_EQ(absq9_diag_getErrMemQuantized(6, &q), 0);
    EXPECT_EQ(absq9_diag_getErrMemQuantized(0, nullptr), 0);
    // The read-out in 6-byte pieces: header, version, then four pieces per stored entry.
    uint32_t count = 0;
    uint8_t p[6];
    auto piece = [&](uint32_t sel) {
        absq9_diag_errmem_out(sel, &count, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]);
        return std::vector<uint8_t>(p, p + 6);
    };
    EXPECT_EQ(piece(1), (std::vector<uint8_t>{8, 0x34, 0x12, 0x01, 0xEF, 0xCD}));
    EXPECT_EQ(count, 6u * 4 + 2);
    EXPECT_EQ(piece(2), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(piece(3 + 5 * 4), (std::vector<uint8_t>{0x05, 0x01, 7, 3, 0x10, 0x00}));
    EXPECT_EQ(piece(3 + 4 * 0 + 3), (std::vector<uint8_t>{0x06, 0x04, 0x42, 40, 160, 150}));
    EXPECT_EQ(piece(0), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(piece(27), std::vector<uint8_t>(6, 0));
    absq9_diag_errmem_out(1, &count, nullptr, &p[1], &p[2], &p[3], &p[4], &p[5]);
    EXPECT_TRUE(logged("absq9_diag_errmem_out: call with NULL pointer"));
    // Connected now: a second read-out needs no handshake.
    abssim::g_unit.requests.clear();
    errorMemory(0);
    runRequest(0);
    EXPECT_EQ(absdiag_intf_status(), 0);
    EXPECT_EQ(abssim::g_unit.requests.size(), 2u);
    EXPECT_EQ(absq9_diag_prepareErrMemMeasurements(), 1);
    EXPECT_EQ(cal_abs_errMem_cnt(), 0);
    EXPECT_EQ(cal_abs_errMem_ID()[0], 0);
}

TEST_F(Abs, SecondRequestWhilePendingIsRefused) {
    EXPECT_EQ(absdiag_intf_req(1), 0);
    EXPECT_EQ(absdiag_intf_req(0), 1);
    cycle();
    EXPECT_EQ(cal_absintf_status(), 2);
    while (absdiag_intf_status() == 1) {
        cycle();
    }
    EXPECT_EQ(absdiag_intf_status(), 0);
    EXPECT_EQ(abssim::g_unit.requests.back()[1], 0x10);  // the delete, not a read
}

TEST_F(Abs, WheelCheckWaitsForItsReply) {
    runRequest(1);  // connected
    abssim::g_unit.wheelDelay = 600;
    const int n = runRequest(3);
    EXPECT_EQ(absdiag_intf_status(), 0);
    EXPECT_GE(n, 600);
    EXPECT_EQ(abssim::g_unit.requests.back()[2], 1);  // front right
    abssim::g_unit.mode = abssim::SILENT;
    const int m = runRequest(2);
    EXPECT_EQ(absdiag_intf_status(), -1);
    EXPECT_EQ(cal_absintf_status(), 4);
    EXPECT_GE(m, 699);
    EXPECT_LE(m, 699 + 12);
}

TEST_F(Abs, SilentRefusingAndZeroUnits) {
    struct Case {
        abssim::Mode mode;
        uint8_t code;
        uint8_t result;
        const char* message;
    };
    const Case cases[] = {
        {abssim::SILENT, 0, 4, "absq9_diag_10ms: TinyCan timeout, reset connection"},
        {abssim::REFUSE, 9, 3, "absq9_diag_10ms: ABS refuses Diag-Mode"},
        {abssim::ZEROS, 0, 5, "absq9_diag_10ms: TinyCan connect error, reset connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        abssim::g_unit.mode = c.mode;
        runRequest(c.code);
        EXPECT_EQ(cal_absintf_status(), c.result);
        EXPECT_EQ(absdiag_intf_status(), -1);
        EXPECT_EQ(absq9_diag_state(), c.mode == abssim::REFUSE ? 2 : 0);
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(Abs, FailedSetUpIsReportedToTheMenu) {
    absdiag_resetForTest();
    absdiag_intf_init(7);  // no such interface: no transmit handle
    EXPECT_EQ(absdiag_intf_req(0), 0);
    cycle();
    EXPECT_EQ(absdiag_intf_status(), -1);
}

TEST(Xtea, KnownAnswersAndRoundTrip) {
    struct Vector {
        uint32_t key[4];
        uint32_t plain[2], cipher[2];
    };
    const Vector v[] = {
        {{0, 0, 0, 0}, {0, 0}, {0xDEE9D4D8u, 0xF7131ED9u}},
        {{0x00010203u, 0x04050607u, 0x08090A0Bu, 0x0C0D0E0Fu},
         {0x41424344u, 0x45464748u},
         {0x497DF3D0u, 0x72612CB5u}},
    };
    auto put = [](uint8_t* b, uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(w >> (8 * i));
        }
    };
    for (const Vector& x : v) {
        uint8_t b[8], want[8];
        put(b, x.plain[0]);
        put(b + 4, x.plain[1]);
        put(want, x.cipher[0]);
        put(want + 4, x.cipher[1]);
        xteaEncrypt(b, x.key);
        EXPECT_EQ(0, std::memcmp(b, want, 8));
        xteaDecrypt(b, x.key);
        uint8_t p[8];
        put(p, x.plain[0]);
        put(p + 4, x.plain[1]);
        EXPECT_EQ(0, std::memcmp(b, p, 8));
    }
    // The key step makes one plaintext encrypt differently in consecutive frames.
    uint32_t k[4] = {1, 2, 3, 4};
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    xteaEncrypt(a, k);
    xteaIncKey(k);
    xteaEncrypt(b, k);
    EXPECT_NE(0, std::memcmp(a, b, 8));
}

TEST(TinyCan, KeysAreFreshAndTheDerivationAsymmetric) {
    const uint32_t m[4] = {0x30313233u, 0x34353637u, 0x38396162u, 0x63646566u};
    uint8_t e1[8], e2[8];
    xteaGenerateEntropy(e1);
    xteaGenerateEntropy(e2);
    EXPECT_NE(0, std::memcmp(e1, e2, 8));
    uint32_t k12[4], k21[4];
    xteaDeriveKey(m, e1, e2, k12);
    xteaDeriveKey(m, e2, e1, k21);
    EXPECT_NE(0, std::memcmp(k12, k21, sizeof k12));
    // Two connections of one client: different keys.
    ttc_context_t* c = ttcCreateContext("ABCDEFG", "0123456789abcdef", 1);
    uint32_t keys[2][4];
    for (auto& key : keys) {
        ttcInitContext(c);
        uint8_t f[8];
        ttcConnect(c, f);  // zero frame
        const uint8_t hello[8] = {1};
        ttcRecReply(c, const_cast<uint8_t*>(hello));
        ttcConnect(c, f);  // own entropy
        ttcRecReply(c, e2);
        ttcConnect(c, f);  // connect frame: key derived
        std::memcpy(key, c->key, sizeof key);
    }
    EXPECT_NE(0, std::memcmp(keys[0], keys[1], sizeof keys[0]));
    // All-zero replies are -2 in every state; a wrong sequence is -1 and the key has stepped.
    uint8_t z[8] = {};
    EXPECT_EQ(ttcRecReply(c, z), -2);
    c->state = 4;
    const uint32_t k3 = c->key[3];
    uint8_t r[8] = {0x12, 0, 0, 0, 0, 0, 0, 0};  // sequence 1, while 0 is expected
    xteaEncrypt(r, c->key);
    EXPECT_EQ(ttcRecReply(c, r), -1);
    EXPECT_EQ(c->key[3], k3 + 1);
    EXPECT_EQ(c->seq, 0);
    ttcDeleteContext(c);
}

}  // namespace
