// Remote data paths: the provider's sending FIFO, path request, answer, send passes and close,
// and the consumer's receiving FIFO, with a recording network transport and frame sender.
#include "bus/sernet_man.h"

#include <gtest/gtest.h>

#include "bus/meas_man_test_seams.h"
#include "frame/cal_layout.h"
#include "tests/bus/meas_bus_fixture.h"

using namespace measbus;

namespace {

constexpr uint16_t PEER = 9;
// SetUp enters no route for this PID, which serves both as the foreign sender of a close and as
// the unreachable destination.
constexpr uint16_t THIRD = 12;
constexpr uint32_t V_OFS = 0x41600;

// Stores header and slot as one byte run, so a test finds the first sample word at offset 8,
// directly behind the header. It takes net.m itself, hence no test may hold that lock while it
// runs a send pass.
int sendFrame(const uint8_t* hdr, const uint8_t* slot, uint16_t length) {
    std::lock_guard<std::mutex> g(net.m);
    std::vector<uint8_t> f(hdr, hdr + DYNKOMM_HDR_SIZE);
    f.insert(f.end(), slot, slot + length);
    net.frames.push_back(f);
    return 1;
}
// Has static storage because SetUp hands out only its address. Both send entries lead to the same
// recorder, so the tests don't depend on which of them is chosen.
const sernet_frame_sender_t frames{sendFrame, sendFrame, nullptr};

// Payload of a path request 0x300 (20 bytes).
std::vector<uint8_t> pathRequest(uint16_t dst, uint16_t sample, uint32_t context, uint16_t slots) {
    // The byte offsets matter, as the provider test reads the same layout back: destination at 2,
    // sample size at 6, context at 8 and slot count at 12.
    std::vector<uint8_t> req;
    put16(req, PEER);
    put16(req, dst);
    put16(req, 3);
    put16(req, sample);
    put32(req, context);
    put16(req, slots);
    put16(req, 0);
    put32(req, 0);
    return req;
}

class RemotePath : public ::testing::Test {
  protected:
    void SetUp() override {
        startBus();
        comint_set_transport(&recording_transport);
        SerNet_man_set_frame_sender(&frames);
        routing_route_t eth{ROUTING_ETHERNET, 0x0A000009};
        routing_set_table_entries(eth, PEER, PEER);
        meas_man_resetForTest();
        settle();
        // Cleared only after the reset has settled; otherwise a late close from an earlier list
        // would spoil the exact counts that the tests expect.
        std::lock_guard<std::mutex> g(net.m);
        net.sent.clear();
        net.frames.clear();
    }
    void TearDown() override {
        meas_man_resetForTest();
        settle();
    }
};

TEST_F(RemotePath, ProviderOpensSendsAndClosesAPath) {
    *reinterpret_cast<uint32_t*>(seramArea + V_OFS) = 0x01020304;
    // The list has two words per sample, which makes the sample size 8: the first entry delivers
    // the time given to meas_man_copy, the second the value at V_OFS.
    sendCmd(0x500, PEER, 0x77, 0, createPayload(3, 1, 8, 16, 0, {0xFFFFFFFC, adr(V_OFS), 0, 0}));
    auto requests = sentTo(0x300);
    ASSERT_EQ(requests.size(), 1u);
    const Rec& req = requests[0];
    EXPECT_EQ(req.hdr.dst_pid, PEER);
    EXPECT_EQ(bus_get16(req.payload.data()), OWN);
    EXPECT_EQ(bus_get16(req.payload.data() + 2), PEER);
    EXPECT_EQ(bus_get16(req.payload.data() + 6), 8);
    EXPECT_EQ(bus_get16(req.payload.data() + 12), 16);
    dynkomm_fifo_t* sending = nullptr;
    ASSERT_EQ(dynkomm_get_fifo(req.hdr.sender_ref, &sending), 1);
    EXPECT_EQ(sending->slots, 64);  // the offline slot count of raster 3 over Ethernet
    // The FIFO already exists, but it isn't in the sender list until the consumer has named its
    // receiving handle.
    EXPECT_EQ(SerNet_man_sending_count(), 0u);
    // The consumer answers with its receiving FIFO 0xABCD.
    std::vector<uint8_t> answer;
    // The context from the request is echoed, and the header below repeats both of its references
    // unchanged, the same form the consumer side is tested for in its own answers.
    put32(answer, bus_get32(req.payload.data() + 8));
    put32(answer, 0xABCD);
    put32(answer, 0xABCD);
    put16(answer, PEER);
    sendCmd(CI_RETURN_FUNC, PEER, req.hdr.sender_ref, req.hdr.peer_ref, answer);
    settle();
    auto replies = sentTo(0x501);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].hdr.peer_ref, 0x77u);
    // The requester is told the consumer's handle, not that of the provider's sending FIFO.
    EXPECT_EQ(bus_get32(replies[0].payload.data()), 0xABCDu);
    EXPECT_EQ(SerNet_man_sending_count(), 1u);
    meas_man_copy(3, 555);
    SerNet_man_sender_online(3);
    {
        // Held for this block only, since a recorder that needs net.m during the next command
        // would otherwise wait for this thread.
        std::lock_guard<std::mutex> g(net.m);
        ASSERT_EQ(net.frames.size(), 1u);
        dynkomm_hdr_t h{};
        dynkomm_hdr_read(net.frames[0].data(), &h);
        EXPECT_EQ(h.dst_pid, PEER);
        EXPECT_EQ(h.length, 8);
        EXPECT_EQ(h.fifo, 0xABCDu);
        EXPECT_EQ(bus_get32(net.frames[0].data() + 8), 555u);
        EXPECT_EQ(bus_get32(net.frames[0].data() + 12), 0x01020304u);
    }
    // The list is addressed by the sender reference of its 0x501 reply, whereas the resulting
    // 0x301 names the consumer's FIFO.
    sendCmd(0x502, PEER, 0, replies[0].hdr.sender_ref, {});
    settle();
    auto closes = sentTo(0x301);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(bus_get32(closes[0].payload.data()), 0xABCDu);
    EXPECT_EQ(bus_get16(closes[0].payload.data() + 6), PEER);
    EXPECT_EQ(SerNet_man_sending_count(), 0u);
    EXPECT_EQ(meas_man_list_count(), 0u);
}

TEST_F(RemotePath, SendingFifoFreedByItsHandleLeavesItsSenderListFirst) {
    dynkomm_fifo_t* f = dynkomm_fifo_link(0xABCD, OWN, PEER, 3, 4, 8, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(SerNet_man_sending_count(), 1u);
    // The FIFO is freed by its own handle, not by 0xABCD, which belongs to the peer.
    EXPECT_TRUE(dynkomm_fifo_free(f->own_handle));
    EXPECT_EQ(SerNet_man_sending_count(), 0u);
    SerNet_man_sender_online(3);  // walks the list: nothing freed is left in it
    std::lock_guard<std::mutex> g(net.m);
    EXPECT_TRUE(net.frames.empty());
}

TEST_F(RemotePath, OfflinePassDrainsEveryQueuedSlotInOrder) {
    sendCmd(0x500, PEER, 1, 0,
            createPayload(3, 1, 8, 16, MEAS_FLAG_QUEUE, {0xFFFFFFFC, adr(V_OFS), 0, 0}));
    // at() throws if no request was recorded, so the test ends here instead of reading a missing
    // element.
    const Rec req = sentTo(0x300).at(0);
    std::vector<uint8_t> answer;
    put32(answer, bus_get32(req.payload.data() + 8));
    put32(answer, 0x1234);
    put32(answer, 0x1234);
    put16(answer, PEER);
    sendCmd(CI_RETURN_FUNC, PEER, req.hdr.sender_ref, req.hdr.peer_ref, answer);
    // Five samples pile up before any pass runs; a single offline pass must send them all, oldest
    // first, with times 1 to 5.
    for (uint32_t i = 1; i <= 5; i++) {
        meas_man_copy(3, i);
    }
    SerNet_man_sender_offline(3);
    // Locked after the pass, because sendFrame takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(net.m);
    ASSERT_EQ(net.frames.size(), 5u);
    for (uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(bus_get32(net.frames[i].data() + 8), i + 1);
    }
}

TEST_F(RemotePath, UnansweredPathRequestIsGivenUp) {
    // Compared with a count taken beforehand, so FIFOs that exist for other reasons don't matter.
    const uint32_t fifoBefore = inUse(dynkomm_magics);
    sendCmd(0x500, PEER, 1, 0, createPayload(3, 1, 8, 16, 0, {0xFFFFFFFC, adr(V_OFS), 0, 0}));
    EXPECT_EQ(meas_man_waiting_count(), 1u);
    // 300 ticks of 10 ms stand for 3 seconds without real waiting. Giving up must also return the
    // sending FIFO that was reserved for the request.
    for (int i = 0; i < 300; i++) {
        meas_man_10ms();
    }
    EXPECT_EQ(meas_man_waiting_count(), 0u);
    EXPECT_EQ(inUse(dynkomm_magics), fifoBefore);
    EXPECT_EQ(SerNet_man_pending_count(), 0u);
}

TEST_F(RemotePath, ConsumerReservesAnswersAndReleasesItsFifo) {
    auto req = pathRequest(OWN, 13, 0xC0C0, 8);
    uint32_t errs = comint_error_ctr;
    sendCmd(0x300, PEER, 0x5151, 0x6161, req);
    auto answers = sentTo(CI_RETURN_FUNC);
    // On failure this prints the first new error: the counter runs on while the memory wraps, so
    // with errs at 18 the next entry is 2.
    EXPECT_EQ(comint_error_ctr, errs) << comint_err_mem[errs % 16].code;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].hdr.sender_ref, 0x5151u);
    EXPECT_EQ(answers[0].hdr.peer_ref, 0x6161u);
    EXPECT_EQ(bus_get32(answers[0].payload.data()), 0xC0C0u);
    uint32_t handle = bus_get32(answers[0].payload.data() + 4);
    ASSERT_NE(handle, 0u);
    dynkomm_fifo_t* f = nullptr;
    ASSERT_EQ(dynkomm_get_fifo(handle, &f), 1);
    // The requested 13 bytes are rounded up to a 16-byte slot, so the slot size can't be taken as
    // the sample size.
    EXPECT_EQ(f->slot_size, 16);
    EXPECT_EQ(f->src_pid, PEER);
    EXPECT_EQ(SerNet_man_pending_count(), 1u);
    // A close from another PID is refused; from the provider it releases the FIFO.
    std::vector<uint8_t> close;
    put32(close, handle);
    put16(close, OWN);
    put16(close, OWN);
    // Both closes carry the same payload; only the sender's PID differs, so the refusal must rest
    // on that.
    sendCmd(0x301, THIRD, 0, 0, close);
    EXPECT_EQ(dynkomm_get_fifo(handle, &f), 1);
    sendCmd(0x301, PEER, 0, 0, close);
    // Checked by a new lookup, since f may no longer be dereferenced once its FIFO is released.
    EXPECT_NE(dynkomm_get_fifo(handle, &f), 1);
    EXPECT_EQ(SerNet_man_pending_count(), 0u);
}

TEST_F(RemotePath, ReceivingFifoThatNoListTakesIsReleased) {
    auto req = pathRequest(OWN, 8, 1, 4);
    sendCmd(0x300, PEER, 1, 2, req);
    uint32_t handle = bus_get32(sentTo(CI_RETURN_FUNC).at(0).payload.data() + 4);
    dynkomm_fifo_t* f = nullptr;
    ASSERT_EQ(dynkomm_get_fifo(handle, &f), 1);
    // The reservation is dropped by the timer alone, without a close from the provider.
    for (int i = 0; i < 300; i++) {
        SerNet_man_10ms();
    }
    EXPECT_NE(dynkomm_get_fifo(handle, &f), 1);
    EXPECT_EQ(SerNet_man_pending_count(), 0u);
}

TEST_F(RemotePath, RequestForAnUnreachablePidIsAnsweredWithHandleZero) {
    auto req = pathRequest(THIRD, 8, 1, 4);
    sendCmd(0x300, PEER, 1, 2, req);
    settle();
    auto answers = sentTo(CI_RETURN_FUNC);
    ASSERT_EQ(answers.size(), 1u);
    // The requester still gets an answer, with handle 0 as the refusal, so it needn't wait for its
    // own timeout.
    EXPECT_EQ(bus_get32(answers[0].payload.data() + 4), 0u);
}

}  // namespace
