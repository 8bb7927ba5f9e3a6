// The command interface with its command task "r_Comint", the routing commands and the
// completions, in one process on virtual time.
#include "bus/comint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/routing.h"
#include "frame/appl_param.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/bus/command_task_start.h"
#include "tests/frame/syslog_capture.h"

namespace {

// The process PID for these tests. It is neither 9, used as the peer, nor 5, used as a PID without
// a route.
constexpr uint16_t OWN = 7;
// An answered flag holds 1 or 0, so 0xFFFF tells "no answer came" from "refused".
constexpr uint16_t FLAG_UNSET = 0xFFFF;

// A network transport that records what it is given.
struct FakeNet {
    // Taken by the transport callbacks and by the tests around the fields below, since a message
    // can be sent from another task while a test looks at them.
    std::mutex m;
    // Only what fakeStatus reports; fakeSend does not look at it. A message put with second
    // argument 0 can therefore be recorded while this is false, as the broadcast test shows.
    bool up = false;
    bool send_ok = true;
    std::vector<std::vector<uint8_t>> sent;
} net;

// Total size taken from the length field at offset 2, which counts the payload alone: with 4 in it
// the result is COMINT_HDR_SIZE + 4.
size_t msgSize(const uint8_t* msg) {
    return COMINT_HDR_SIZE + bus_get16(msg + 2);
}

// Returns 1 for taken and 0 for refused. A refused message leaves no entry, so the size of sent
// counts successful sends only. The bytes are copied because the caller's buffer may be gone when
// the test compares them.
int fakeSend(const uint8_t* msg) {
    std::lock_guard<std::mutex> g(net.m);
    if (!net.send_ok) {
        return 0;
    }
    net.sent.emplace_back(msg, msg + msgSize(msg));
    return 1;
}
bool fakeStatus() {
    std::lock_guard<std::mutex> g(net.m);
    return net.up;
}
// The same function fills both send slots, so an entry in sent does not tell which of the two was
// called.
const comint_transport_t fake_transport{fakeSend, fakeSend, fakeStatus};

// The command task starts once for the suite and goes on running between tests. SetUp puts back
// the routes, the error ring and the transport, but neither the registered handlers nor seen; a
// test that checks seen clears it first.
class Comint : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(startCommandTask(OWN, &fake_transport));
        settle();
    }
    // With the error ring cleared here, a test can expect its first error at index 0 and compare
    // the counter with absolute numbers.
    void SetUp() override {
        routing_ini();
        comint_error_ini();
        std::lock_guard<std::mutex> g(net.m);
        net.up = false;
        net.send_ok = true;
        net.sent.clear();
    }
    // Waits until the tasks have nothing left to do, after which handler results can be read.
    // ASSERT_TRUE leaves only this helper: a wait that fails marks the test as failed, but its
    // body continues.
    static void settle() { ASSERT_TRUE(vtWaitIdle(10000)); }
};

// Builds a whole message whose length field matches the payload. The reference goes in as source
// reference and the last header field stays 0; a test that plays an answer writes the reference at
// COMINT_OFS_PREF afterwards.
std::vector<uint8_t> command(uint16_t code, uint16_t src, uint16_t dst, uint32_t sref,
                             const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(COMINT_HDR_SIZE + payload.size());
    comint_hdr_set(m.data(), code, static_cast<uint16_t>(payload.size()), src, dst, sref, 0);
    std::copy(payload.begin(), payload.end(), m.begin() + COMINT_HDR_SIZE);
    return m;
}

// High byte first, the order bus_get16 reads: 0x1234 becomes 12 34.
std::vector<uint8_t> be16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}
std::vector<uint8_t> be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Handlers registered by the tests: each records the payload word and the task it ran on.
struct Seen {
    // Filled without a lock on the command task. Tests clear it before they send and read it after
    // settle(), when no handler is running.
    std::vector<uint32_t> values;
    std::vector<std::string> tasks;
} seen;

// Reads four payload bytes without checking the length, so 0x1205 is registered with a minimum of
// 4. A shorter command has to be refused before it gets here.
void recordingHandler(uint8_t* msg) {
    seen.values.push_back(bus_get32(msg + COMINT_HDR_SIZE));
    const char* name = taskName(taskIdSelf());
    // A std::string must not be built from a null pointer, hence the substitute for a task without
    // a name.
    seen.tasks.emplace_back(name != nullptr ? name : "?");
}

TEST_F(Comint, OwnPidCommandsReachTheirHandlerInOrderOnTheCommandTask) {
    ASSERT_TRUE(ci_register_handler(0x1205, recordingHandler, 4));
    seen = {};
    for (uint32_t i = 0; i < 50; i++) {
        auto m = command(0x1205, OWN, OWN, 0, be32(i));
        // The second argument alternates between 0 and 1, so the order must hold across both ways
        // of putting a command. m is destroyed at the end of each turn, so a command still queued
        // then must not refer to it.
        ASSERT_EQ(comint_put_cmd(m.data(), i % 2), 1);
    }
    settle();
    ASSERT_EQ(seen.values.size(), 50u);
    for (uint32_t i = 0; i < 50; i++) {
        EXPECT_EQ(seen.values[i], i);
        EXPECT_EQ(seen.tasks[i], "r_Comint");
    }
    EXPECT_EQ(comint_error_ctr, 0u);
}

// The call count reveals a second delivery, which the payload alone would hide because it would be
// the same.
struct Bounced {
    int calls = 0;
    std::vector<uint8_t> payload;
};

void bounceBack(void* ctx, const uint8_t* data, uint32_t length) {
    auto* b = static_cast<Bounced*>(ctx);
    b->calls++;
    // Copied during the call, so the check does not depend on how long the data stays valid
    // afterwards.
    b->payload.assign(data, data + length);
}

TEST_F(Comint, BounceToOwnPidReturnsAsCompletionWithTheSamePayload) {
    Bounced b;
    // The reference travels out as source reference of CI_BOUNCE and comes back in the
    // CI_BOUNCE_RETURN, where it selects this completion. The callback writes to b on the stack,
    // so the completion must be gone before the test returns.
    uint32_t ref = routing_completion_callback(bounceBack, &b);
    ASSERT_NE(ref, 0u);
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA5};
    auto m = command(CI_BOUNCE, OWN, OWN, ref, payload);
    ASSERT_EQ(comint_put_cmd(m.data(), 0), 1);
    settle();
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.payload, payload);
    EXPECT_EQ(routing_completion_pending(), 0u);
    // The completion is gone: a second 0x106 with the same reference changes nothing.
    auto again = command(CI_BOUNCE_RETURN, OWN, OWN, 0, payload);
    // command() leaves this field 0. Without the old reference in it the message would name no
    // former completion and the check below would prove nothing.
    bus_put32(again.data() + COMINT_OFS_PREF, ref);
    comint_put_cmd(again.data(), 0);
    settle();
    EXPECT_EQ(b.calls, 1);
}

struct RouteCase {
    const char* name;
    uint16_t code;
    std::vector<uint8_t> payload;
    uint16_t expect_flag;  // 1: answered 0x103, 0: answered 0x104, FLAG_UNSET: no answer
    // The lists name PIDs just inside and just outside a change, such as 9, 10, 12 and 13 for the
    // range 10 to 12, so a bound that is off by one shows up.
    std::vector<std::pair<uint16_t, uint32_t>> expect_kinds;  // PID, kind afterwards
    size_t list_logs = 0;  // "entering pid" records logged by a list command
};

// One list record of 12 bytes. The PID fills a whole 32-bit word although only its low half
// counts: 0x00010022 sets PID 0x22.
std::vector<uint8_t> rec(uint32_t pid, uint32_t kind, uint32_t parameter) {
    return cat({be32(pid), be32(kind), be32(parameter)});
}

TEST_F(Comint, RoutingCommandsChangeRoutesAndAnswer) {
    // A list is cut into 12-byte records: 13 bytes give one record and a rest that is ignored, 4
    // bytes give none and are still answered with 1. In the list with PID 70 the first record
    // stays applied and the third is not, yet three records are logged, so a log line does not
    // prove a changed route.
    const RouteCase cases[] = {
        {"range applied",
         CI_ROUTING_SET,
         cat({be16(10), be16(12), be32(ROUTING_ETHERNET), be32(0x0A000001)}),
         1,
         {{9, 0}, {10, 2}, {12, 2}, {13, 0}}},
        {"first above last",
         CI_ROUTING_SET,
         cat({be16(10), be16(9), be32(2), be32(0)}),
         0,
         {{9, 0}, {10, 0}}},
        {"PID 64",
         CI_ROUTING_SET,
         cat({be16(60), be16(64), be32(2), be32(0)}),
         0,
         {{60, 0}, {63, 0}}},
        {"list: bad second record stops the rest",
         CI_ROUTING_SET_LIST,
         cat({rec(20, 2, 1), rec(70, 2, 1), rec(21, 2, 1)}),
         0,
         {{20, 2}, {21, 0}},
         3},
        {"list: 13 bytes apply one record",
         CI_ROUTING_SET_LIST,
         cat({rec(30, 3, 5), {0xEE}}),
         1,
         {{30, 3}, {31, 0}},
         1},
        {"list: 4 bytes hold no record", CI_ROUTING_SET_LIST, {0, 0, 0, 1}, 1, {{1, 0}}, 0},
        {"list: PID taken from the low 16 bits",
         CI_ROUTING_SET_LIST,
         rec(0x00010022, 2, 0),
         1,
         {{0x22, 2}},
         1},
        {"range shorter than its 12 bytes",
         CI_ROUTING_SET,
         cat({be16(1), be16(2), be32(2)}),
         FLAG_UNSET,
         {{1, 0}, {2, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the initial table; otherwise PID 10, set to kind 2 by the first
        // case, would fail the second, which expects 0.
        routing_ini();
        uint16_t flag = FLAG_UNSET;
        uint32_t ref = routing_completion_flag(&flag);
        auto m = command(c.code, OWN, OWN, ref, c.payload);
        // Cleared before the command is put, so the lines counted below belong to this case alone.
        SyslogCapture::reset();
        ASSERT_EQ(comint_put_cmd(m.data(), 0), 1);
        settle();
        EXPECT_EQ(flag, c.expect_flag);
        if (c.code == CI_ROUTING_SET_LIST) {
            size_t logs = 0;
            for (const auto& t : SyslogCapture::texts()) {
                // rfind with start position 0 can match only at the beginning of the text, so the
                // comparison adds 1 for a line with this prefix and 0 for another.
                logs += t.rfind("routing_set_table_entries_by_list_cmd entering pid ", 0) == 0;
            }
            EXPECT_EQ(logs, c.list_logs);
        }
        for (auto [pid, kind] : c.expect_kinds) {
            EXPECT_EQ(routing_get_next(pid)->kind.load(), kind) << "PID " << pid;
        }
        EXPECT_EQ(routing_get_next(OWN)->kind.load(), ROUTING_LOCAL);
        // The last case is never answered, so its completion would keep the address of a flag that
        // ends with this turn of the loop.
        routing_completion_cancel(ref);
    }
    // A PID beyond the table still yields an entry that can be read, not a null pointer.
    EXPECT_EQ(routing_get_next(200)->kind.load(), ROUTING_UNREACHABLE);
    EXPECT_EQ(routing_get_next(10)->parameter.load(), 0u);
}

TEST_F(Comint, ResetCommandRestoresTheStartState) {
    // The range includes the own PID, so both an ordinary route and the own one are checked after
    // the reset.
    routing_set_table_entries({ROUTING_ETHERNET, 1}, 0, 63);
    auto m = command(CI_ROUTING_INIT, OWN, OWN, 0, {});
    comint_put_cmd(m.data(), 0);
    settle();
    EXPECT_EQ(routing_get_next(5)->kind.load(), ROUTING_UNREACHABLE);
    EXPECT_EQ(routing_get_next(OWN)->kind.load(), ROUTING_LOCAL);
}

struct ErrorCase {
    const char* name;
    std::vector<uint8_t> msg;
    uint32_t code;
};

// The source references 0x11 to 0x15 make the five headers differ, so comparing them proves the
// order of the ring as well as its content. None of the five may reach the recording handler.
TEST_F(Comint, UnknownAndShortCommandsLandInTheErrorRing) {
    seen = {};
    ASSERT_TRUE(ci_register_handler(0x1600, recordingHandler));  // page-set name: 16 bytes
    ASSERT_TRUE(ci_register_handler(0x600, recordingHandler));   // stamp and date: 16 bytes
    const ErrorCase cases[] = {
        {"code 0x507 is unknown", command(0x507, OWN, OWN, 0x11, {1, 2}), COMINT_ERR_UNKNOWN},
        {"code without a handler yet", command(0x602, OWN, OWN, 0x12, {}), COMINT_ERR_UNKNOWN},
        {"short range command", command(CI_ROUTING_SET, OWN, OWN, 0x13, {0, 1, 0, 2}),
         COMINT_ERR_SHORT},
        {"time broadcast without its full date",
         command(0x600, OWN, OWN, 0x14, std::vector<uint8_t>(15, 0)), COMINT_ERR_SHORT},
        {"registered handler, payload below the table's minimum",
         command(0x1600, OWN, OWN, 0x15, std::vector<uint8_t>(15, 'x')), COMINT_ERR_SHORT},
    };
    for (const auto& c : cases) {
        comint_put_cmd(c.msg.data(), 0);
    }
    settle();
    EXPECT_TRUE(seen.values.empty());
    // ASSERT, because the loop below reads one ring entry for each case.
    ASSERT_EQ(comint_error_ctr, std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(comint_err_mem[i].code, cases[i].code);
        EXPECT_EQ(memcmp(comint_err_mem[i].hdr, cases[i].msg.data(), 18), 0);
    }
    // A time broadcast of a peer that sends no quality and no identity is served.
    auto bare = command(0x600, OWN, OWN, 0x16, cat({be32(0x600), std::vector<uint8_t>(12, 0)}));
    comint_put_cmd(bare.data(), 0);
    settle();
    EXPECT_EQ(seen.values, std::vector<uint32_t>{0x600});
    EXPECT_EQ(comint_error_ctr, std::size(cases));
}

// comint_receive_cmd is the entry for messages from outside and returns 1 when it took one. Unlike
// comint_put_cmd it refuses the own PID as source, whether the target is this process or another
// PID.
TEST_F(Comint, CommandsFromOutsideNeverCountAsTheOwnPid) {
    ASSERT_TRUE(ci_register_handler(0x1205, recordingHandler, 4));
    seen = {};
    routing_set_table_entries({ROUTING_ETHERNET, 0}, 9, 9);
    {
        std::lock_guard<std::mutex> g(net.m);
        net.up = true;
    }
    auto truncated = command(0x1205, 9, OWN, 0, be32(4));
    // The header still announces 4 payload bytes while the buffer holds 3, so the size passed in
    // contradicts the length field.
    truncated.pop_back();
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        int taken;
        uint32_t error;  // 0: none
    };
    const Case cases[] = {
        {"a peer's command for the own PID is served", command(0x1205, 9, OWN, 0, be32(1)), 1, 0},
        {"one claiming the own PID as source is refused", command(0x1205, OWN, OWN, 0, be32(2)), 0,
         COMINT_ERR_OWN_SOURCE},
        {"so is one to be routed on", command(0x1205, OWN, 9, 0, be32(3)), 0,
         COMINT_ERR_OWN_SOURCE},
        {"a cut command is refused", truncated, 0, COMINT_ERR_SHORT},
        {"a command for another PID is routed on", command(0x1205, 3, 9, 0, be32(5)), 1, 0},
        {"a peer's 493 bytes for the own PID exceed the queue",
         command(0x1205, 9, OWN, 0, std::vector<uint8_t>(493, 6)), 0, COMINT_ERR_SEND},
        {"so do 504 bytes", command(0x1205, 9, OWN, 0, std::vector<uint8_t>(504, 7)), 0,
         COMINT_ERR_SEND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter runs on through the cases. Its value before the call, modulo the ring size,
        // is the index where the next error is stored.
        uint32_t errors = comint_error_ctr;
        EXPECT_EQ(comint_receive_cmd(c.msg.data(), c.msg.size()), c.taken);
        ASSERT_EQ(comint_error_ctr, errors + (c.error != 0 ? 1 : 0));
        if (c.error != 0) {
            EXPECT_EQ(comint_err_mem[errors % COMINT_ERR_ENTRIES].code, c.error);
        }
    }
    settle();
    // Of the numbered payloads only 1 is served here: 2, 3 and 4 are refused and 5 leaves through
    // the network.
    EXPECT_EQ(seen.values, std::vector<uint32_t>{1});
    std::lock_guard<std::mutex> g(net.m);
    ASSERT_EQ(net.sent.size(), 1u);
    // Index 4 is the command from PID 3 to PID 9. It is passed on byte for byte, with its source
    // unchanged.
    EXPECT_EQ(net.sent[0], cases[4].msg);
}

SEM_ID handler_gate = nullptr;
void blockingHandler(uint8_t*) {
    // Holds the command task until the test gives the semaphore, which is created empty so that
    // the first take waits.
    semTake(handler_gate, WAIT_FOREVER);
}

TEST_F(Comint, PeerCommandMeetingAFullQueueIsRecorded) {
    ASSERT_TRUE(ci_register_handler(0x1205, recordingHandler, 4));
    handler_gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_NE(handler_gate, nullptr);
    ASSERT_TRUE(ci_register_handler(0x1206, blockingHandler));
    {
        std::lock_guard<std::mutex> g(net.m);
        net.up = true;
    }
    // The command task waits in a handler while the queue fills up.
    auto hold = command(0x1206, OWN, OWN, 0, {});
    ASSERT_EQ(comint_put_cmd(hold.data(), 0), 1);
    // Returns although the handler has not finished: a task waiting on a semaphore counts as idle.
    // From here on nothing empties the queue.
    settle();
    auto filler = command(0x1205, OWN, OWN, 0, be32(0));
    int queued = 0;
    // The bound ends the loop if the queue never refuses; queued is then 1001 and the assertion
    // below fails instead of the test hanging.
    while (queued <= 1000 && comint_queue_cmd(filler.data()) == 1) {
        queued++;
    }
    ASSERT_LE(queued, 1000);
    // Clears whatever the refused filler may have recorded, so the peer's command must account for
    // the one entry expected.
    comint_error_ini();
    auto peer = command(0x1205, 9, OWN, 0x77, be32(8));
    EXPECT_EQ(comint_receive_cmd(peer.data(), peer.size()), 0);
    ASSERT_EQ(comint_error_ctr, 1u);
    EXPECT_EQ(comint_err_mem[0].code, COMINT_ERR_SEND);
    EXPECT_EQ(memcmp(comint_err_mem[0].hdr, peer.data(), 18), 0);
    // Lets the task leave the handler and work off the fillers. Without it the task would stay
    // blocked for the tests that follow.
    semGive(handler_gate);
    settle();
}

TEST_F(Comint, RoutedMessagesWaitForTheTransportOwnPidOnesDoNot) {
    ASSERT_TRUE(ci_register_handler(0x1205, recordingHandler, 4));
    seen = {};
    routing_set_table_entries({ROUTING_ETHERNET, 0}, 9, 9);
    auto routed = command(0x1205, OWN, 9, 0, be32(99));
    // The return value 1 means accepted, not sent: the transport is still down, and the message
    // has to wait without holding up the local one put after it.
    ASSERT_EQ(comint_put_cmd(routed.data(), 1), 1);
    auto local = command(0x1205, OWN, OWN, 0, be32(1));
    ASSERT_EQ(comint_put_cmd(local.data(), 1), 1);
    settle();
    EXPECT_EQ(seen.values, std::vector<uint32_t>{1});
    {
        std::lock_guard<std::mutex> g(net.m);
        EXPECT_TRUE(net.sent.empty());
        net.up = true;
    }
    // A tenth of a second and one tick pass on the virtual clock, by which time the waiting
    // message must have left.
    vtAdvance(sysClkRateGet() / 10 + 1);
    settle();
    std::lock_guard<std::mutex> g(net.m);
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0], routed);
    EXPECT_EQ(comint_error_ctr, 0u);
}

TEST_F(Comint, RouteLookupAndBroadcast) {
    ASSERT_TRUE(ci_register_handler(0x1205, recordingHandler, 4));
    seen = {};
    // SetUp has restored the initial table, in which PID 5 has no route.
    auto unreachable = command(0x1205, OWN, 5, 0, be32(5));
    EXPECT_EQ(comint_put_cmd(unreachable.data(), 0), 0);
    ASSERT_EQ(comint_error_ctr, 1u);
    EXPECT_EQ(comint_err_mem[0].code, COMINT_ERR_NO_ROUTE);

    auto all = command(0x1205, OWN, COMINT_PID_ALL, 0, be32(77));
    auto copy = all;
    // One call serves both sides: the message goes out once on the network and once to the local
    // handler.
    EXPECT_EQ(comint_put_cmd(all.data(), 0), 1);
    EXPECT_EQ(all, copy);  // the caller's message is not rewritten
    settle();
    EXPECT_EQ(seen.values, std::vector<uint32_t>{77});
    {
        std::lock_guard<std::mutex> g(net.m);
        ASSERT_EQ(net.sent.size(), 1u);
        EXPECT_EQ(net.sent[0], all);
        net.send_ok = false;
    }
    // A failed network send serves nothing locally either.
    EXPECT_EQ(comint_put_cmd(all.data(), 0), 0);
    settle();
    EXPECT_EQ(seen.values.size(), 1u);
    // Index 1, because the command without a route took index 0.
    EXPECT_EQ(comint_err_mem[1].code, COMINT_ERR_SEND);
}

TEST_F(Comint, QueueTakesAtMost492PayloadBytes) {
    std::vector<uint8_t> payload(492, 0x42);
    ASSERT_TRUE(ci_register_handler(0x1205, recordingHandler, 4));
    auto ok = command(0x1205, OWN, OWN, 0, payload);
    EXPECT_EQ(comint_queue_cmd(ok.data()), 1);
    // One byte more, 493, crosses the limit. comint_queue_cmd is called directly, so the refusal
    // comes from the queue and not from routing.
    payload.push_back(0);
    auto big = command(0x1205, OWN, OWN, 0, payload);
    EXPECT_EQ(comint_queue_cmd(big.data()), 0);
    // The accepted command still writes to seen; it must be finished before another test clears
    // that.
    settle();
}

TEST_F(Comint, PendingCompletionsAreDroppedAfterTheTimeOut) {
    uint16_t flag = FLAG_UNSET;
    uint32_t before = routing_completion_pending();
    uint32_t ref = routing_completion_flag(&flag);
    ASSERT_NE(ref, 0u);
    EXPECT_EQ(routing_completion_pending(), before + 1);
    // Converts milliseconds to ticks, in 64 bits so that the product cannot overflow, and goes one
    // tick beyond the limit.
    vtAdvance(ROUTING_COMPLETION_TIMEOUT_MS * static_cast<uint64_t>(sysClkRateGet()) / 1000 + 1);
    EXPECT_EQ(routing_completion_pending(), before);
    // An answer after the time-out must find no completion: the flag lives on this stack and may
    // be gone by the time a real answer arrives.
    auto late = command(CI_RETURN_TRUE, OWN, OWN, 0, {});
    bus_put32(late.data() + COMINT_OFS_PREF, ref);
    comint_put_cmd(late.data(), 0);
    settle();
    EXPECT_EQ(flag, FLAG_UNSET);
}

TEST_F(Comint, UnknownCodesCannotBeRegistered) {
    EXPECT_FALSE(ci_register_handler(0x507, recordingHandler, 0));
    EXPECT_FALSE(ci_register_handler(0x601, recordingHandler, 0));
}

}  // namespace
