// The back end and the pretrigger: the pretrigger window and trigger, pass-through, arm and
// trigger requests, meta blocks placed by time stamp, the fragmenter's limits, the oversize and
// liveness rules, late subscribers, and a writer dropped while it still executes an action.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "logging/store/store_backend_internal.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"
#include "tests/logging/store_files.h"
#include "tests/platform/thread_wakeups.h"

using namespace measure::store;

namespace {

uint32_t g_now = 0;
uint32_t now() {
    return g_now;
}

uint8_t* bytes(uint32_t n, uint8_t fill = 0) {
    auto* p = new uint8_t[n];
    memset(p, fill, n);
    return p;
}

// What reached the back end, as text: "open 0", "data 75000", "meta2 0", ...
std::vector<std::string> contents(Backend& be) {
    std::vector<std::string> out;
    for (Node<Action>* n = be.head(); n != nullptr; n = n->next.load()) {
        Action* a = n->action;
        if (dynamic_cast<ActionOpen*>(a)) {
            out.push_back("open " + std::to_string(a->vfIdx()));
        } else if (auto* m = dynamic_cast<ActionMetaData*>(a)) {
            out.push_back("meta" + std::to_string(m->metaType()) + " " +
                          std::to_string(a->vfIdx()));
        } else if (dynamic_cast<ActionData*>(a)) {
            out.push_back("data " + std::to_string(a->timestamp()));
        } else if (dynamic_cast<ActionClose*>(a)) {
            out.push_back("close " + std::to_string(a->vfIdx()));
        } else if (dynamic_cast<ActionFlushAll*>(a)) {
            out.push_back("flushAll");
        } else {
            out.push_back("other");
        }
    }
    return out;
}

class StoreBackend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SyslogCapture::startService(); }
    void SetUp() override {
        SyslogCapture::reset();
        virtualFiles.reset();
        storeTimestamp = now;
        g_now = 0;
    }
    void TearDown() override { virtualFiles.reset(); }
};

// 2.5 s of pretrigger and a trigger at 100000: exactly the frames whose last time stamp is at or
// after 75000 reach the back end; the open action and the status block always pass, an event
// in the discarded window does not.
TEST_F(StoreBackend, PretriggerWindowAndTrigger) {
    auto* pt = new Pretrigger(0, 2.5f, new Backend(0, false), false);
    Backend& be = *pt->getBackend();
    EXPECT_EQ(pt->state(), STATE_ARMED);
    EXPECT_FALSE(pt->measRunning());
    const int vf = pt->openFile("A0010203.MD6", 0, 100);
    ASSERT_EQ(vf, 0);
    for (uint32_t t = 0; t <= 100000; t += 5000) {
        g_now = t;
        pt->putFrame(vf, bytes(10), 10, t > 4000 ? t - 4000 : 0, t);
        if (t == 30000) {
            pt->putMetaDataVf(vf, bytes(4), 4, 2);  // status block
            pt->putMetaDataVf(vf, bytes(4), 4, 6);  // event
        }
        pt->cycle();
    }
    EXPECT_EQ(pt->fragmenter().bytes(), 10u);  // the status block only, so far
    pt->trigTrigger();
    pt->cycle();
    EXPECT_EQ(pt->state(), STATE_FLUSHED);
    EXPECT_TRUE(pt->measRunning());
    g_now = 105000;
    pt->putFrame(vf, bytes(10), 10, 101000, 105000);
    pt->closeFile(vf);
    EXPECT_EQ(contents(be),
              (std::vector<std::string>{"open 0", "meta2 0", "data 75000", "data 80000",
                                        "data 85000", "data 90000", "data 95000", "data 100000",
                                        "data 105000", "close 0"}));
    // Bytes of the file: the status block, the six forwarded frames and the one after; the
    // discarded frames and the event are not counted.
    EXPECT_EQ(pt->fragmenter().bytes(), 10u + 7 * 10u);
    EXPECT_EQ(pt->fragmenter().buffered(), 0u);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "forwarding 6 entries to backend"));

    // A trigger while recording is only logged; an arm stops recording, flushes the writers
    // and asks the file store for its aged frames.
    static uint32_t flushMask = 0;
    storeCheckForFlushIdx = [](uint32_t m) { flushMask = m; };
    pt->trigTrigger();
    pt->cycle();
    EXPECT_EQ(pt->state(), STATE_FLUSHED);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "trigger came without being armed"));
    pt->trigArm();
    pt->cycle();
    EXPECT_EQ(pt->state(), STATE_ARMED);
    EXPECT_EQ(flushMask, 1u);
    EXPECT_EQ(contents(be).back(), "flushAll");
    pt->trigArm();  // armed already: nothing changes
    pt->cycle();
    EXPECT_EQ(pt->state(), STATE_ARMED);
    storeCheckForFlushIdx = nullptr;
    delete pt;
}

TEST_F(StoreBackend, PassThroughAndStop) {
    auto* pt = new Pretrigger(2, 0.0f, new Backend(2, false), false);
    EXPECT_EQ(pt->state(), STATE_PASSTHROUGH);
    EXPECT_TRUE(pt->measRunning());
    const int vf = pt->openFile("B0010203.MD6", 5000, 100);
    virtualFiles.get(2, vf)->setEndTimestamp(9000);
    pt->putFrame(vf, bytes(10), 10, 5000, 6000);
    // Meta blocks find their file by time stamp: 9000 is the file's last, 9001 belongs to none.
    pt->putMetaData(bytes(4), 4, 9000, 5);
    pt->putMetaData(bytes(4), 4, 9001, 5);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "Pretrigger::putMetaData() no VFile timestamp match available (9001)"));
    EXPECT_EQ(contents(*pt->getBackend()),
              (std::vector<std::string>{"open 0", "data 6000", "meta5 0"}));

    // Stopping an armed pretrigger forwards only what must reach the files.
    pt->setState(STATE_ARMED);
    pt->putFrame(vf, bytes(10), 10, 6000, 7000);
    pt->putMetaDataVf(vf, bytes(4), 4, 6);
    pt->closeFile(vf);
    pt->measStop();
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "Pretrigger::measStop(2): cleaned 2, forwarded 1 nodes"));
    EXPECT_EQ(contents(*pt->getBackend()).back(), "close 0");
    delete pt;
}

// Nothing moves a pass-through pretrigger on a tick, so its task sleeps through the ticks (an
// armed one looks on every tick); deleting it still ends the task at once.
TEST_F(StoreBackend, PassThroughTaskSleepsUntilItsEnd) {
    rtosUseVirtualTime(true);
    auto* pt = new Pretrigger(3, 0.0f, new Backend(3, false), true);
    ASSERT_TRUE(vtWaitIdle(20000));
    ASSERT_TRUE(threadExists("r_MeasPretrig3"));
    const uint64_t woken = threadWakeups("r_MeasPretrig3");
    vtAdvance(200);
    EXPECT_LT(threadWakeups("r_MeasPretrig3") - woken, 20u);  // it looked on every tick: 200
    pt->trigTrigger();
    vtAdvance(5);
    EXPECT_EQ(pt->state(), STATE_PASSTHROUGH);
    delete pt;  // waits for the task without limit
    EXPECT_FALSE(threadExists("r_MeasPretrig3"));
    rtosUseVirtualTime(false);
}

TEST_F(StoreBackend, FragmenterLimits) {
    struct Case {
        uint8_t sizeMiB;
        uint16_t timeS;
        uint32_t written;
        uint32_t at;  // measurement time of the check
        int expect;
    } cases[] = {
        {0, 0, 50000000, 0xF0000000u, 0},  // no limits: never
        {0, 60, 0, 1000 + 600000, 0},      // the opening part alone is not fragmented
        {0, 60, 200, 1000 + 599999, 0},    // a tick before the minute
        {0, 60, 200, 1000 + 600000, 2},   {1, 0, 1048575, 0, 0}, {1, 0, 1048576, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sizeMiB) + "/" + std::to_string(c.timeS) + "/" +
                     std::to_string(c.written));
        Fragmenter f;
        f.setLimits(c.sizeMiB, c.timeS);
        EXPECT_EQ(f.checkFragment(), 0);  // inactive
        f.init(0, 1000, 100);
        f.write(0, c.written);
        f.write(1, 999999999);  // another file: not counted
        g_now = c.at;
        EXPECT_EQ(f.checkFragment(), c.expect);
        f.triggerFragment();
        EXPECT_EQ(f.checkFragment(), 0);
        f.init(0, 1000, 100);  // not a newer file: stays inactive
        EXPECT_EQ(f.checkFragment(), 0);
    }
    // Held bytes count once passed through.
    Fragmenter f;
    f.init(3, 0, 0);
    f.setPassThrough(false);
    f.write(3, 100);
    f.forward(3, 30);
    EXPECT_EQ(f.bytes(), 30u);
    EXPECT_EQ(f.buffered(), 70u);
    f.setPassThrough(true);
    EXPECT_EQ(f.bytes(), 100u);
    EXPECT_EQ(f.buffered(), 0u);
}

// An action of a given memory size that holds no memory itself.
class SizedAction : public Action {
  public:
    explicit SizedAction(uint32_t bytes) : Action(0, 0), bytes_(bytes) {}
    uint32_t size() const override { return bytes_; }
    bool executeFunc(Writer&) override { return true; }

  private:
    uint32_t bytes_;
};

class StepWriter : public Writer {
  public:
    explicit StepWriter(uint8_t type = WRITER_TYPE_ZRF) : Writer(type, 0) {}
    ~StepWriter() override { taskStop(WAIT_FOREVER); }
    bool write(int, const void*, uint32_t) override { return true; }
    bool writeMetaData(int, const void*, uint32_t, uint8_t) override { return true; }
    bool close(int) override { return true; }
    bool flush(int) override { return true; }
    bool flushDir() override { return true; }
    bool flushAll() override { return true; }
    bool holdsCurrent() const override { return holding; }
    bool waitsForDrive() const override { return refused; }
    void reportLost(uint32_t frames, uint32_t records) override {
        lostFrames += frames;
        lostRecords += records;
    }

    bool holding = false;  // as a writer whose drive refused its current action
    bool refused = false;  // its drive refuses data until further notice
    uint32_t lostFrames = 0;
    uint32_t lostRecords = 0;

  protected:
    bool taskMain() override { return false; }
};

// A writer whose position does not advance while the list stays above 25 MiB for 10 s loses its
// subscription; when the list shrinks meanwhile it keeps it.
TEST_F(StoreBackend, OversizeRule) {
    for (bool shrinks : {false, true}) {
        SCOPED_TRACE(shrinks ? "shrinks" : "stuck");
        Backend be(0, false);
        StepWriter fast, slow;
        ASSERT_TRUE(be.subscribeData(&fast));
        ASSERT_TRUE(be.subscribeData(&slow));
        for (int i = 0; i < 4; i++) {
            be.add(new SizedAction(7 * 1048576), 7 * 1048576);
        }
        while (be.next(fast) != nullptr) {
        }
        be.next(slow);
        const int cycles = Backend::ticksOversizeMax() / Backend::ticksMainLoop();
        for (int i = 0; i < cycles + 1; i++) {
            if (shrinks && i == cycles / 2) {
                be.next(slow);
            }
            be.cycle();
        }
        EXPECT_EQ(slow.id() == WRITER_ID_NONE, !shrinks);
        EXPECT_EQ(logHas(SyslogCapture::texts(), "list size exceeded!"), !shrinks);
        EXPECT_EQ(fast.id(), 0);
        be.unsubscribeData(&fast);
        be.unsubscribeData(&slow);
    }
}

// A writer held back by its drive while the list outgrows its limit is dropped; the frames it had
// not written (the one it holds included, meta blocks aside) are reported with their records.
TEST_F(StoreBackend, WriterDroppedForSizeReportsTheRecordsItLost) {
    Backend be(0, false);
    StepWriter fast, slow;
    ASSERT_TRUE(be.subscribeData(&fast));
    ASSERT_TRUE(be.subscribeData(&slow));
    for (uint8_t i = 0; i < 4; i++) {
        be.add(new ActionData(0, 0, 0, new uint8_t[8]{1, static_cast<uint8_t>(10 + i), 0, 4}, 8),
               7 * 1048576);
    }
    be.add(new ActionMetaData(0, 6, new uint8_t[4]{}, 4), 100);
    while (be.next(fast) != nullptr) {
    }
    be.next(slow);
    slow.holding = true;
    for (int i = 0; i <= Backend::ticksOversizeMax() / Backend::ticksMainLoop(); i++) {
        be.cycle();
    }
    EXPECT_EQ(slow.id(), WRITER_ID_NONE);
    EXPECT_EQ(slow.lostFrames, 4u);
    EXPECT_EQ(slow.lostRecords, 10u + 11u + 12u + 13u);
    EXPECT_EQ(fast.lostFrames, 0u);
    be.unsubscribeData(&fast);
}

TEST_F(StoreBackend, CutAndFlushed) {
    Backend be(0, false);
    StepWriter zrf(WRITER_TYPE_ZRF), usb(WRITER_TYPE_USB);
    EXPECT_TRUE(be.isWriterDataFlushed(3));  // empty list
    be.subscribeData(&zrf);
    be.subscribeData(&usb);
    for (int i = 0; i < 5; i++) {
        be.add(new SizedAction(10), 10);
    }
    EXPECT_FALSE(be.isWriterDataFlushed(1));
    // Held for a drive that refuses data: as written as the drive lets it be, and still held.
    be.next(zrf);
    zrf.holding = zrf.refused = true;
    EXPECT_TRUE(be.isWriterDataFlushed(1));
    EXPECT_FALSE(be.isWriterDataFlushed(3));
    be.cycle();
    EXPECT_EQ(be.removed(), 0u);
    zrf.holding = zrf.refused = false;
    EXPECT_FALSE(be.isWriterDataFlushed(1));
    while (be.next(zrf) != nullptr) {
    }
    be.next(usb);
    be.next(usb);
    EXPECT_TRUE(be.isWriterDataFlushed(1));
    EXPECT_FALSE(be.isWriterDataFlushed(3));
    be.cycle();
    EXPECT_EQ(be.removed(), 1u);  // below the USB writer's node
    while (be.next(usb) != nullptr) {
    }
    be.cycle();
    EXPECT_EQ(be.count(), 1u);  // the last node stays: the writers stand on it
    EXPECT_TRUE(be.isWriterDataFlushed(3));
    be.unsubscribeData(&zrf);
    be.unsubscribeData(&usb);
    EXPECT_EQ(be.next(zrf), nullptr);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "Backend::next() called with illegal writer id (255)"));
}

// Writers running on tasks; the test runs the back end's cycles itself.
class TaskWriter : public Writer {
  public:
    TaskWriter(Backend& be, const char* name) : Writer(WRITER_TYPE_ZRF, 0), be_(be) {
        gate_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskStart(name, 146, 65536, STORE_TASK_OPTIONS, -1);
    }
    ~TaskWriter() override {
        taskStop(WAIT_FOREVER);
        semDelete(gate_);
    }
    bool write(int, const void* data, uint32_t size) override {
        if (stall.load()) {
            stalled = true;
            semTake(gate_, WAIT_FOREVER);
        }
        // The buffer must still be there after the blocking call.
        uint64_t s = 0;
        for (uint32_t i = 0; i < size; i++) {
            s += static_cast<const uint8_t*>(data)[i];
        }
        sum += s;
        written++;
        return true;
    }
    bool writeMetaData(int, const void*, uint32_t, uint8_t) override { return true; }
    bool close(int) override { return true; }
    bool flush(int) override { return true; }
    bool flushDir() override { return true; }
    bool flushAll() override { return true; }
    // The drive writers judge this from their loop time; here the test declares it.
    bool alive() const override { return !dead.load(); }
    void release() {
        stall = false;
        semGive(gate_);
    }

    std::atomic<bool> stall{false}, stalled{false}, dead{false};
    std::atomic<int> written{0};
    std::atomic<uint64_t> sum{0};

  protected:
    bool taskMain() override {
        if (id() == WRITER_ID_NONE || be_.executeNext(*this) < 0) {
            taskDelay(1);
        }
        return true;
    }

  private:
    Backend& be_;
    SEM_ID gate_;
};

// A writer stuck in a write is dropped as no longer alive; the action it executes (and what
// follows) stays in the list until it returns, and the list is cut once it has left.
TEST_F(StoreBackend, StalledWriterDroppedWhileExecutingKeepsItsAction) {
    auto be = std::make_unique<Backend>(0, false);
    TaskWriter fast(*be, "t_fastwr"), stuck(*be, "t_stuckwr");
    ASSERT_TRUE(be->subscribeData(&fast));
    ASSERT_TRUE(be->subscribeData(&stuck));
    auto putData = [&](int n) {
        for (int i = 0; i < n; i++) {
            be->add(new ActionData(0, 0, 0, bytes(1000, 1), 1000), 1000);
        }
    };
    putData(10);
    EXPECT_TRUE(storeWaitFor([&] { return fast.written == 10 && stuck.written == 10; }));
    stuck.stall = true;
    putData(1);
    EXPECT_TRUE(storeWaitFor([&] { return stuck.stalled.load(); }));
    putData(20);
    EXPECT_TRUE(storeWaitFor([&] { return fast.written == 31; }));
    stuck.dead = true;
    be->cycle();
    EXPECT_EQ(stuck.id(), WRITER_ID_NONE);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "that is no longer alive!"));
    be->cycle();
    be->cycle();
    // The node the stuck writer executes is still in the list, and all behind it.
    EXPECT_EQ(be->count(), 21u);
    stuck.release();
    EXPECT_TRUE(storeWaitFor([&] { return stuck.written == 11; }));
    EXPECT_EQ(stuck.sum.load(), 11u * 1000u);
    EXPECT_TRUE(storeWaitFor([&] { return !stuck.executing.load(); }));
    be->cycle();
    EXPECT_EQ(be->count(), 1u);
    putData(5);
    EXPECT_TRUE(storeWaitFor([&] { return fast.written == 36; }));
    EXPECT_EQ(stuck.written.load(), 11);  // dropped: it takes nothing more
    be->unsubscribeData(&fast);
}

}  // namespace
