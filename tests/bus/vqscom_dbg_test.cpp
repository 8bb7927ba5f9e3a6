// The network debug ping against a peer that never answers and one that answers late, over the
// real command interface and completion table, in one process on virtual time.
#include "bus/vqscom/vqscom_dbg.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/routing.h"
#include "bus/vqscom/basecom2_internal.h"
#include "bus/vqscom/vqscom_dbg_test_seams.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/bus/command_task_start.h"
#include "tests/frame/syslog_capture.h"

namespace {

constexpr uint16_t OWN = 7;
constexpr uint16_t PEER = 12;

// The network: every command the ping sends is kept, none is answered.
struct Wire {
    std::mutex m;
    std::vector<std::vector<uint8_t>> sent;
} wire;

int keep(const uint8_t* msg) {
    std::lock_guard<std::mutex> g(wire.m);
    wire.sent.emplace_back(msg, msg + COMINT_HDR_SIZE + bus_get16(msg + COMINT_OFS_LENGTH));
    return 1;
}
bool up() {
    return true;
}
const comint_transport_t silent_net{keep, keep, up};

class VqscomPing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(startCommandTask(OWN, &silent_net));
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    void SetUp() override {
        routing_ini();
        routing_set_table_entries({ROUTING_ETHERNET, 0x0A000001}, PEER, PEER);
        bc2::own_cmd.store(bc2::bit(OWN) | bc2::bit(PEER));
        bc2::own_data.store(bc2::bit(OWN) | bc2::bit(PEER));
        vqscom_dbg_resetForTest();
        cal_vqscom_dbg_ping_cnt() = 0;
        cal_vqscom_dbg_ping_over() = 0;
        cal_vqscom_dbg_ping_error() = 0;
        calact_VQSCOM_DBG_PING_PID() = PEER;
        calact_VQSCOM_DBG_PING_FREQ() = 2;
        std::lock_guard<std::mutex> g(wire.m);
        wire.sent.clear();
    }
    void TearDown() override {
        calact_VQSCOM_DBG_PING_PID() = 0;
        vqscom_dbg_resetForTest();
        bc2::own_cmd.store(0);
        bc2::own_data.store(0);
    }
    // One ping pass per 10 ms of virtual time.
    static void passes(int n) {
        for (int i = 0; i < n; i++) {
            vqscom_dbg_10ms();
            vtAdvance(10);
        }
        ASSERT_TRUE(vtWaitIdle(10000));
    }
};

TEST_F(VqscomPing, SilentPeerHoldsAtMostOneCompletionPerSlot) {
    const uint32_t before = routing_completion_pending();
    SyslogCapture::reset();
    // 5 s of pings every 10 ms: five rounds of the 100 slots, all within the completions' 10 s.
    passes(500);
    {
        std::lock_guard<std::mutex> g(wire.m);
        EXPECT_EQ(wire.sent.size(), 500u);
    }
    EXPECT_EQ(routing_completion_pending(), before + VQSCOM_PING_SLOTS);
    EXPECT_EQ(cal_vqscom_dbg_ping_error(), 400u);
    // Every other user of the completions still gets one.
    uint16_t flag = 0;
    const uint32_t ref = routing_completion_flag(&flag);
    EXPECT_NE(ref, 0u);
    routing_completion_cancel(ref);
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "no free completion reference"));
    // Switching the ping off leaves the last round's entries to age out; none is added.
    calact_VQSCOM_DBG_PING_PID() = 0;
    passes(10);
    EXPECT_EQ(routing_completion_pending(), before + VQSCOM_PING_SLOTS);
}

TEST_F(VqscomPing, AnswerOfTheCurrentRoundCountsAndOneOfAReusedSlotIsIgnored) {
    passes(101);  // slot 0 sent twice (round 0, then round 1), slots 1..99 once
    std::vector<std::vector<uint8_t>> sent;
    {
        std::lock_guard<std::mutex> g(wire.m);
        sent = wire.sent;
    }
    ASSERT_EQ(sent.size(), 101u);
    // The peer bounces them as 0x106, the first one (slot 0, round 0) last.
    auto bounce = [](std::vector<uint8_t> m) {
        comint_hdr_set(m.data(), CI_BOUNCE_RETURN, bus_get16(m.data() + COMINT_OFS_LENGTH), PEER,
                       OWN, 0, bus_get32(m.data() + COMINT_OFS_SREF));
        ASSERT_EQ(comint_put_cmd(m.data(), 0), 1);
    };
    bounce(sent[100]);
    bounce(sent[1]);
    bounce(sent[0]);
    ASSERT_TRUE(vtWaitIdle(10000));
    // The first round's slot 0 was released when the slot sent again: its answer meets no
    // completion; the other two are answered.
    EXPECT_EQ(cal_vqscom_dbg_ping_cnt(), 2u);
    EXPECT_EQ(cal_vqscom_dbg_ping_over(), 0u);
}

}  // namespace
