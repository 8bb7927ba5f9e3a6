// Command frames of peers through the command interface's frame entry, served on the real command
// task by the measurement server and the path manager. A sequence of frames must never free a
// FIFO that a sender list or a server list still holds (AddressSanitizer watches every walk).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bus/magic_number_test_seams.h"
#include "bus/meas_man_req_internal.h"
#include "bus/meas_man_test_seams.h"
#include "tests/bus/meas_bus_fixture.h"

using namespace measbus;

namespace {

constexpr uint16_t PEER = 5;
constexpr uint32_t A_OFS = 0x41000;

// Four frames back to back, as a peer's command channel delivers them: two name requests of PID 5
// for "a" (requester references 1 and 0x100), a break reply 0x513 whose header claims the own PID
// as source and names FIFO handle 2 (the second handle of a fresh FIFO table: the sending FIFO of
// the second list), and a kill 0x504 of PID 5.
constexpr const char* FOUR_FRAMES =
    "0000000e0005002c00001234000000010510000000030001000200010004000061000000000e0005002c00001235"
    "0000010005100000000300010002000100040000610000000004002c002c00000002000000000513000000000000"
    "000000000005002c000000000000000005040000";

std::vector<uint8_t> fromHex(const char* hex) {
    std::vector<uint8_t> out;
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

// Cuts a run of commands into single commands by their payload length.
std::vector<std::vector<uint8_t>> frames(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    while (pos + COMINT_HDR_SIZE <= bytes.size()) {
        size_t size = COMINT_HDR_SIZE + bus_get16(bytes.data() + pos + COMINT_OFS_LENGTH);
        if (pos + size > bytes.size()) {
            break;
        }
        out.emplace_back(bytes.begin() + static_cast<long>(pos),
                         bytes.begin() + static_cast<long>(pos + size));
        pos += size;
    }
    return out;
}

class PeerCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Handles without a boot byte, so that the frames' FIFO handle 2 names a real FIFO.
        magicNumber_setBootByteForTest(0);
        startBus();
        comint_set_transport(&recording_transport);
        routing_route_t eth{ROUTING_ETHERNET, 0x0A000005};
        routing_set_table_entries(eth, PEER, PEER);
        meascalinfo_t a{adr(A_OFS), MEASCALINFO_FLOAT, 1, 0, 1.0f, 0.0f};
        meascalinfo_addInfo("a", &a);
        settle();
    }
    void SetUp() override {
        comint_error_ini();
        std::lock_guard<std::mutex> g(net.m);
        net.sent.clear();
    }
    void TearDown() override {
        meas_man_resetForTest();
        settle();
    }
};

TEST_F(PeerCommands, FourFrameReproducerLeavesNothingAndFreesNothingTwice) {
    // The frames name the FIFO handles of a fresh table: this test runs first in its process.
    ASSERT_EQ(dynkomm_magics->counter, 1u);
    auto cmds = frames(fromHex(FOUR_FRAMES));
    ASSERT_EQ(cmds.size(), 4u);
    for (const auto& c : cmds) {
        comint_receive_cmd(c.data(), c.size());
    }
    settle();
    // Both lists were made and answered; the break reply claiming the own PID was refused at the
    // entry; the kill stopped both lists with their paths closed.
    EXPECT_EQ(sentTo(0x511).size(), 2u);
    bool refused = false;
    for (uint32_t i = 0; i < comint_error_ctr && i < COMINT_ERR_ENTRIES; i++) {
        refused |= comint_err_mem[i].code == COMINT_ERR_OWN_SOURCE &&
                   bus_get16(comint_err_mem[i].hdr + COMINT_OFS_CMD) == 0x513;
    }
    EXPECT_TRUE(refused);
    auto closes = sentTo(0x301);
    ASSERT_EQ(closes.size(), 2u);
    std::vector<uint32_t> named{bus_get32(closes[0].payload.data()),
                                bus_get32(closes[1].payload.data())};
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<uint32_t>{1, 0x100}));
    EXPECT_EQ(meas_man_list_count(), 0u);
    EXPECT_EQ(SerNet_man_sending_count(), 0u);
}

TEST_F(PeerCommands, BreakReplyOfTheOwnPidKeepsAFifoThatAListFills) {
    // The same frames, put into the local queue as a task of this process would: the break reply
    // now really comes from the own PID and names the second list's sending FIFO.
    auto cmds = frames(fromHex(FOUR_FRAMES));
    ASSERT_EQ(cmds.size(), 4u);
    const uint32_t first = dynkomm_magics->counter;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(comint_queue_cmd(cmds[i].data()), 1);
    }
    settle();
    const uint32_t second = first + 1;
    dynkomm_fifo_t* f = nullptr;
    ASSERT_EQ(dynkomm_get_fifo(second, &f), 1);
    ASSERT_EQ(f->dst_pid, PEER);
    ASSERT_EQ(SerNet_man_sending_count(), 2u);
    bus_put32(cmds[2].data() + COMINT_OFS_SREF, second);
    ASSERT_EQ(comint_queue_cmd(cmds[2].data()), 1);
    settle();
    EXPECT_EQ(dynkomm_get_fifo(second, &f), 1);
    EXPECT_EQ(SerNet_man_sending_count(), 2u);
    meas_man_copy(3, 100);  // the list still samples into it
    ASSERT_EQ(comint_queue_cmd(cmds[3].data()), 1);
    settle();
    EXPECT_EQ(sentTo(0x301).size(), 2u);
    EXPECT_EQ(meas_man_list_count(), 0u);
    EXPECT_EQ(SerNet_man_sending_count(), 0u);
}

TEST_F(PeerCommands, BreakAndKillFindTheListsFifoByItsOwnHandle) {
    // Requester references that name no FIFO of this process (another boot byte).
    const uint32_t ref1 = 0x7F00FFF1;
    const uint32_t ref2 = 0x7F00FFF2;
    for (uint32_t ref : {ref1, ref2}) {
        sendCmd(0x510, PEER, 0x40, ref, create2Payload(3, 1, 4, 0, {"a"}));
    }
    auto replies = sentTo(0x511);
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(SerNet_man_sending_count(), 2u);
    // 0x512 of the first list: its FIFO goes, and the reply names the requester's FIFO.
    sendCmd(0x512, PEER, 0x41, bus_get32(replies[0].payload.data()), {});
    auto breaks = sentTo(0x513);
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_EQ(breaks[0].hdr.sender_ref, ref1);
    EXPECT_EQ(breaks[0].hdr.peer_ref, 0x41u);
    EXPECT_EQ(bus_get32(breaks[0].payload.data()), 1u);
    EXPECT_EQ(SerNet_man_sending_count(), 1u);
    // 0x504: the second list is stopped with its path closed, 0x301 naming the requester's FIFO.
    sendCmd(0x504, PEER, 0, 0, {});
    auto closes = sentTo(0x301);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(bus_get32(closes[0].payload.data()), ref2);
    EXPECT_EQ(bus_get16(closes[0].payload.data() + 4), PEER);
    EXPECT_EQ(bus_get16(closes[0].payload.data() + 6), PEER);
    EXPECT_EQ(SerNet_man_sending_count(), 0u);
    EXPECT_EQ(meas_man_list_count(), 0u);
}

}  // namespace
