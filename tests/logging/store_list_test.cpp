// Storage back end basics: the action list with its iterators and counters, the writer-type
// masks of the actions, virtual files through open and close actions, the lock and the task
// base, and several writer tasks walking one list while it is filled and cut from the head.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "logging/store/meas_app_store.h"
#include "logging/store/store_action.h"
#include "logging/store/store_list_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "logging/store/store_writer_internal.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"

using namespace measure::store;

namespace {

// An action that counts its destruction and carries a sequence number in its time stamp.
std::atomic<int> g_destroyed{0};
class SeqAction : public Action {
  public:
    explicit SeqAction(uint32_t seq) : Action(seq, seq) {}
    ~SeqAction() override { g_destroyed++; }
    uint32_t size() const override { return 100; }
    bool executeFunc(Writer&) override { return true; }
};

// Records the operations the actions ask for.
class RecWriter : public Writer {
  public:
    explicit RecWriter(uint8_t type, int measIdx = 0) : Writer(type, measIdx) {}
    bool write(int vf, const void*, uint32_t size) override { return log("write", vf, size); }
    bool writeMetaData(int vf, const void*, uint32_t size, uint8_t type) override {
        return log("meta" + std::to_string(type), vf, size);
    }
    bool close(int vf) override { return log("close", vf, 0); }
    bool flush(int vf) override { return log("flush", vf, 0); }
    bool flushDir() override { return log("flushDir", -1, 0); }
    bool flushAll() override { return log("flushAll", -1, 0); }
    std::vector<std::string> calls;
    bool result = true;

  protected:
    bool taskMain() override { return false; }

  private:
    bool log(const std::string& what, int vf, uint32_t size) {
        calls.push_back(what + " " + std::to_string(vf) + " " + std::to_string(size));
        return result;
    }
};

uint8_t* bytes(uint32_t n) {
    return new uint8_t[n]();
}

class StoreList : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SyslogCapture::startService(); }
    void SetUp() override {
        SyslogCapture::reset();
        g_destroyed = 0;
        virtualFiles.reset();
    }
};

uint32_t seqOf(Action* a) {
    return a != nullptr ? a->timestamp() : 0xFFFFFFFFu;
}

TEST_F(StoreList, CountersPeaksAndHeadRemoval) {
    ActionList list;
    const uint32_t nodeBytes = 100 + sizeof(Node<Action>);
    for (uint32_t i = 0; i < 5; i++) {
        ASSERT_TRUE(list.add(new SeqAction(i), 100));
    }
    EXPECT_FALSE(list.add(nullptr, 0));
    EXPECT_EQ(list.count(), 5u);
    EXPECT_EQ(list.bytes(), 5 * nodeBytes);
    Node<Action>* n = list.del();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(seqOf(n->action), 0u);
    delete n->action;
    delete n;
    EXPECT_EQ(list.count(), 4u);
    EXPECT_EQ(list.removed(), 1u);
    EXPECT_EQ(list.peakCount(), 5u);
    EXPECT_EQ(list.peakBytes(), 5 * nodeBytes);

    // Moving a source list behind this one empties the source and raises the peaks.
    ActionList src;
    for (uint32_t i = 5; i < 8; i++) {
        src.add(new SeqAction(i), 100);
    }
    list.appendAndClearSrc(src);
    EXPECT_EQ(src.count(), 0u);
    EXPECT_EQ(src.bytes(), 0u);
    EXPECT_EQ(src.head(), nullptr);
    EXPECT_EQ(list.count(), 7u);
    EXPECT_EQ(list.peakCount(), 7u);
    list.appendAndClearSrc(src);  // empty source: nothing changes
    EXPECT_EQ(list.count(), 7u);
    std::vector<uint32_t> seen;
    for (Node<Action>* p = list.head(); p != nullptr; p = p->next.load()) {
        seen.push_back(seqOf(p->action));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    // More nodes added after a concatenation link behind the moved tail.
    list.add(new SeqAction(8), 100);
    Node<Action>* last = list.head();
    while (last->next.load() != nullptr) {
        last = last->next.load();
    }
    EXPECT_EQ(seqOf(last->action), 8u);
}

TEST_F(StoreList, RemoveSublist) {
    struct Case {
        uint32_t nodes, cut, movedCount, leftCount;
    } cases[] = {{5, 0, 0, 5}, {5, 2, 2, 3}, {5, 5, 5, 0}, {5, 9, 5, 0}, {0, 3, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nodes) + " cut " + std::to_string(c.cut));
        g_destroyed = 0;
        ActionList list;
        for (uint32_t i = 0; i < c.nodes; i++) {
            list.add(new SeqAction(i), 100);
        }
        const uint32_t before = list.bytes();
        ActionList* out = list.removeSublist(c.cut);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->count(), c.movedCount);
        EXPECT_EQ(list.count(), c.leftCount);
        EXPECT_EQ(list.removed(), c.movedCount);
        EXPECT_EQ(out->bytes() + list.bytes(), before);
        if (c.leftCount > 0) {
            EXPECT_EQ(seqOf(list.head()->action), c.movedCount);
        } else {
            EXPECT_EQ(list.head(), nullptr);
        }
        // The moved chain ends at the cut: destroying it leaves the rest alone.
        delete out;
        EXPECT_EQ(g_destroyed.load(), static_cast<int>(c.movedCount));
        list.add(new SeqAction(99), 100);
        EXPECT_EQ(list.count(), c.leftCount + 1);
    }
}

TEST_F(StoreList, IteratorsPickUpLaterNodesAndCountAbsolutely) {
    ActionList list;
    // A tail iterator on an empty list starts at removed and yields the first node added later.
    ActionIterator* tail = list.createIterator("List::tailIterator", true);
    ActionIterator* head = list.createIterator("List::iterator", false);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->position(), 0u);
    EXPECT_EQ(tail->step(), nullptr);
    list.add(new SeqAction(0), 100);
    list.add(new SeqAction(1), 100);
    EXPECT_EQ(seqOf(tail->step()), 0u);
    EXPECT_EQ(seqOf(head->step()), 0u);
    EXPECT_EQ(seqOf(head->step()), 1u);
    EXPECT_EQ(head->position(), 1u);
    EXPECT_EQ(head->step(), nullptr);  // at the end: stays on node 1
    EXPECT_EQ(head->position(), 1u);
    delete list.removeSublist(1);  // node 0: the tail iterator still sits on it in real use
    list.add(new SeqAction(2), 100);
    EXPECT_EQ(seqOf(head->step()), 2u);
    EXPECT_EQ(head->position(), 2u);

    // A tail iterator on a filled list begins behind the tail.
    ActionIterator* late = list.createIterator("List::tailIterator", true);
    EXPECT_EQ(late->position(), list.removed() + list.count() - 1);
    EXPECT_EQ(late->step(), nullptr);
    list.add(new SeqAction(3), 100);
    EXPECT_EQ(seqOf(late->step()), 3u);
    EXPECT_EQ(late->position(), 3u);
    EXPECT_EQ(list.iteratorCount(), 3u);
    delete late;
    EXPECT_EQ(list.iteratorCount(), 2u);
    delete tail;
    delete head;
    EXPECT_EQ(list.iteratorCount(), 0u);
}

TEST_F(StoreList, SeventeenthIteratorRefused) {
    ActionList list;
    std::vector<ActionIterator*> its;
    for (uint32_t i = 0; i < ActionList::MAX_ITERATORS; i++) {
        its.push_back(list.createIterator("List::iterator", false));
        ASSERT_NE(its.back(), nullptr);
    }
    EXPECT_EQ(list.createIterator("List::iterator", false), nullptr);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "List::iterator(): Already assigned the maximum number of iterators! 16"));
    delete its[3];  // a freed entry can be taken again
    its[3] = list.createIterator("List::iterator", false);
    EXPECT_NE(its[3], nullptr);
    for (auto* it : its) {
        delete it;
    }
}

// A list destroyed with iterators attached frees every node and action; the iterators are
// detached, so that stepping or destroying them later touches nothing freed.
TEST_F(StoreList, DestroyedWithIteratorsAttached) {
    auto* list = new ActionList;
    for (uint32_t i = 0; i < 4; i++) {
        list->add(new SeqAction(i), 100);
    }
    ActionIterator* it = list->createIterator("List::iterator", false);
    EXPECT_EQ(seqOf(it->step()), 0u);
    delete list;
    EXPECT_EQ(g_destroyed.load(), 4);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "dangling references to this deleted list will persist!"));
    EXPECT_FALSE(it->attached());
    EXPECT_EQ(it->step(), nullptr);
    delete it;
}

TEST_F(StoreList, WriterTypeMasksAndResults) {
    const int vf = virtualFiles.create(0, "A0010203.MD6");
    ASSERT_EQ(vf, 0);
    CopyFile_t copy{1, 2, 3, 0, nullptr, 0};
    struct Case {
        const char* name;
        Action* action;
        uint8_t forward;
        uint32_t dataSize;
        const char* call;  // on a ZRF writer, "" for none
        int zrf, usb, stream;
    } cases[] = {
        {"data", new ActionData(5, 9, vf, bytes(10), 10), 0, 10, "write 0 10", 0, 0, 0},
        {"meta 0", new ActionMetaData(vf, 0, bytes(4), 4), 1, 10, "meta0 0 4", 0, 0, 0},
        {"meta 2", new ActionMetaData(vf, 2, bytes(4), 4), 1, 10, "meta2 0 4", 0, 0, 0},
        {"meta 5", new ActionMetaData(vf, 5, bytes(4), 4), 1, 10, "meta5 0 4", 0, 0, 0},
        {"meta 6", new ActionMetaData(vf, 6, bytes(4), 4), 0, 10, "meta6 0 4", 0, 0, 0},
        {"flush file", new ActionFlushFile(vf), 1, 0, "flush 0 0", 0, 0, 2},
        {"flush dir", new ActionFlushDir, 1, 0, "flushDir -1 0", 0, 0, 2},
        {"flush all", new ActionFlushAll, 1, 0, "flushAll -1 0", 0, 0, 2},
        {"open", new ActionOpen(0, virtualFiles.get(0, vf), vf), 1, 0, "", 0, 0, 0},
        // No copy task can start here: the internal drive writer fails, the others skip it.
        {"copy", new ActionFileCopy(copy), 1, 0, "", 1, 2, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecWriter zrf(WRITER_TYPE_ZRF), usb(WRITER_TYPE_USB), stream(WRITER_TYPE_STREAM);
        zrf.setID(0);
        usb.setID(1);
        stream.setID(2);
        EXPECT_EQ(c.action->forward(), c.forward);
        EXPECT_EQ(c.action->dataSize(), c.dataSize);
        EXPECT_EQ(c.action->execute(zrf), c.zrf);
        EXPECT_EQ(c.action->execute(usb), c.usb);
        EXPECT_EQ(c.action->execute(stream), c.stream);
        if (*c.call != '\0') {
            ASSERT_FALSE(zrf.calls.empty());
            EXPECT_EQ(zrf.calls[0], c.call);
        } else {
            EXPECT_TRUE(zrf.calls.empty());
        }
        // A failing operation is reported as 1.
        zrf.result = false;
        if (*c.call != '\0') {
            EXPECT_EQ(c.action->execute(zrf), 1);
        }
        delete c.action;
    }
    EXPECT_NE(virtualFiles.get(0, vf), nullptr);
}

TEST_F(StoreList, FileCopyStartsTheCopyTaskWithItsOwnName) {
    static std::atomic<int> calls{0};
    static char got[64];
    copyFileTask = [](uint16_t outing, uint16_t lap, uint16_t absLap, uint16_t frag, int measIdx,
                      char* drive, uint32_t owned) {
        snprintf(got, sizeof got, "%u %u %u %u %d %s %u", outing, lap, absLap, frag, measIdx, drive,
                 owned);
        delete[] drive;  // the task owns its copy
        calls++;
    };
    char* name = new char[12];
    strcpy(name, "usb_meas:");
    auto* a = new ActionFileCopy(CopyFile_t{4, 5, 6, 7, name, 1});
    EXPECT_EQ(a->size(), sizeof(ActionFileCopy) + 9);
    RecWriter zrf(WRITER_TYPE_ZRF, 2);
    EXPECT_EQ(a->execute(zrf), 0);
    delete a;  // frees the action's own name while the task works on its copy
    for (int i = 0; i < 2000 && calls.load() == 0; i++) {
        taskDelay(1);
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_STREQ(got, "4 5 6 7 2 usb_meas: 1");
    copyFileTask = nullptr;
}

TEST_F(StoreList, OpenAndCloseActionsKeepTheVirtualFile) {
    virtualFiles.registerWriter(0, 0);
    auto* info = static_cast<MeasAppStore_FileInfo_s*>(calloc(1, sizeof(MeasAppStore_FileInfo_s)));
    strcpy(info->name, "A0010203.MD6");
    info->endTs = MEASAPPSTORE_END_NONE;
    const int vf = virtualFiles.create(0, info);
    EXPECT_EQ(info->vfIdx, vf);
    VirtualFile* file = virtualFiles.get(0, vf);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->isRegisteredWriter(0, 0));
    EXPECT_THROW(ActionOpen(0, nullptr, vf), const char*);

    // A writer subscribed after the file was made is attached late by the open action.
    ActionOpen open(0, file, vf);
    RecWriter late(WRITER_TYPE_USB);
    late.setID(3);
    EXPECT_EQ(open.execute(late), 0);
    EXPECT_TRUE(file->isRegisteredWriter(0, 3));
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "attached writer late A0010203.MD6"));

    // Closing takes the file out of the file store's queue at once; the file itself lives until
    // the close action is discarded.
    auto* close = new ActionClose(0, vf);
    EXPECT_EQ(info->vfIdx, -1);
    EXPECT_FALSE(file->valid());
    EXPECT_EQ(virtualFiles.get(0, vf), file);
    delete close;
    EXPECT_EQ(virtualFiles.get(0, vf), nullptr);
    EXPECT_EQ(virtualFiles.firstIdx(0), 1);

    delete new ActionClose(0, 17);
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "ActionClose::ActionClose() - vfile index 0/17 is invalid!"));
    EXPECT_TRUE(logHas(texts, "ActionClose::~ActionClose() - vfile index 0/17 is invalid!"));
}

// 32 files of one index may be live; the 33rd is refused while the first lives, and an index
// 32 apart never answers for another.
TEST_F(StoreList, ThirtyThirdVirtualFileRefused) {
    for (int i = 0; i < VFILE_SLOTS; i++) {
        ASSERT_EQ(virtualFiles.create(1, "f"), i);
    }
    EXPECT_EQ(virtualFiles.create(1, "f"), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "VirtualFiles::create() file slots full"));
    EXPECT_EQ(virtualFiles.get(1, 32), nullptr);
    EXPECT_EQ(virtualFiles.create(3, "f"), -1);
    delete virtualFiles.remove(1, 0);
    EXPECT_EQ(virtualFiles.create(1, "f"), 32);
    EXPECT_EQ(virtualFiles.get(1, 0), nullptr);
    EXPECT_NE(virtualFiles.get(1, 32), nullptr);
    EXPECT_EQ(virtualFiles.firstIdx(1), 1);
    // Removing from the middle leaves the first index; removing the first skips past the gap.
    delete virtualFiles.remove(1, 2);
    EXPECT_EQ(virtualFiles.firstIdx(1), 1);
    delete virtualFiles.remove(1, 1);
    EXPECT_EQ(virtualFiles.firstIdx(1), 3);
    // Deregistering a writer clears its bit in every live file of the index.
    virtualFiles.registerWriter(1, 5);
    virtualFiles.create(1, "g");
    EXPECT_TRUE(virtualFiles.get(1, 33)->isRegisteredWriter(1, 5));
    virtualFiles.deregisterWriter(1, 5);
    EXPECT_FALSE(virtualFiles.get(1, 33)->isRegisteredWriter(1, 5));
    EXPECT_EQ(virtualFiles.writerMask(), 0u);
}

TEST_F(StoreList, LockNestsAndNamesItsOwner) {
    Lock lock;
    EXPECT_STREQ(lock.owner(), "none");
    ASSERT_TRUE(lock.lock("outer"));
    ASSERT_TRUE(lock.lock("inner"));
    EXPECT_STREQ(lock.owner(), "outer");
    EXPECT_EQ(lock.depth(), 2u);
    lock.unlock();
    EXPECT_EQ(lock.depth(), 1u);
    lock.unlock();
    EXPECT_STREQ(lock.owner(), "none");

    // Another task waits while this one holds it.
    std::atomic<int> stage{0};
    {
        ScopeLock sl(lock, "holder");
        taskSpawn("t_lockwait", 100, 0, 16384, [&] {
            ScopeLock other(lock, "waiter");
            stage = 1;
        });
        taskDelay(20);
        EXPECT_EQ(stage.load(), 0);
    }
    for (int i = 0; i < 2000 && stage.load() == 0; i++) {
        taskDelay(1);
    }
    EXPECT_EQ(stage.load(), 1);
}

class CountingTask : public Runnable {
  public:
    ~CountingTask() override { taskStop(WAIT_FOREVER); }
    std::atomic<int> loops{0}, started{0}, stopped{0};
    int limit = -1;

  protected:
    void taskStartCallback() override { started++; }
    bool taskMain() override {
        loops++;
        taskDelay(1);
        return limit < 0 || loops.load() < limit;
    }
    void taskStopCallback() override { stopped++; }
};

TEST_F(StoreList, RunnableStartsOnceAndStops) {
    CountingTask t;
    ASSERT_TRUE(t.taskStart("t_runnable", 146, 16384, STORE_TASK_OPTIONS, STORE_TASK_CPU));
    EXPECT_FALSE(t.taskStart("t_runnable", 146, 16384, STORE_TASK_OPTIONS, STORE_TASK_CPU));
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "Runnable(): tried starting task (t_runnable) twice!"));
    taskDelay(10);
    EXPECT_TRUE(t.taskStop(WAIT_FOREVER));
    EXPECT_FALSE(t.taskActive());
    EXPECT_EQ(t.started.load(), 1);
    EXPECT_EQ(t.stopped.load(), 1);
    EXPECT_GT(t.loops.load(), 0);
    EXPECT_TRUE(t.taskStop(10));  // nothing runs: true at once

    // A task whose main returns false ends by itself and can be started again.
    CountingTask s;
    s.limit = 3;
    ASSERT_TRUE(s.taskStart("t_runnable2", 146, 16384, STORE_TASK_OPTIONS, -1));
    for (int i = 0; i < 2000 && s.taskActive(); i++) {
        taskDelay(1);
    }
    EXPECT_FALSE(s.taskActive());
    EXPECT_EQ(s.loops.load(), 3);
    EXPECT_EQ(s.stopped.load(), 1);
    ASSERT_TRUE(s.taskStart("t_runnable2", 146, 16384, STORE_TASK_OPTIONS, -1));
    EXPECT_TRUE(s.taskStop(WAIT_FOREVER));
}

// Four writer tasks step one list without its lock while a producer appends and the cutter
// removes the head once every iterator has passed it, as the back end does. Every writer sees
// every action exactly once and in order; every action is freed.
TEST_F(StoreList, WriterTasksWalkASharedList) {
    constexpr uint32_t N = 20000;
    constexpr int WRITERS = 4;
    ActionList list;
    ActionIterator* its[WRITERS];
    for (auto& it : its) {
        it = list.createIterator("List::iterator", false);
    }
    std::atomic<int> done{0};
    std::atomic<bool> ok[WRITERS];
    for (int w = 0; w < WRITERS; w++) {
        ok[w] = true;
        char name[16];
        snprintf(name, sizeof name, "t_walker%d", w);
        taskSpawn(name, 146, 0, 65536, [&, w] {
            uint32_t expect = 0;
            while (expect < N) {
                Action* a = its[w]->step();
                if (a == nullptr) {
                    taskDelay(0);
                    continue;
                }
                if (a->timestamp() != expect || its[w]->position() != expect) {
                    ok[w] = false;
                }
                expect++;
            }
            done++;
        });
    }
    uint32_t produced = 0;
    while (done.load() < WRITERS) {
        for (int k = 0; k < 64 && produced < N; k++) {
            list.add(new SeqAction(produced++), 100);
        }
        // Cut everything below the slowest writer's current node.
        ActionList* cut = nullptr;
        {
            ScopeLock sl(list, "Backend::run_checkWriters");
            uint32_t lowest = list.removed() + list.count();
            for (auto* it : its) {
                if (it->current() == nullptr) {
                    lowest = std::min(lowest, list.removed());
                } else {
                    lowest = std::min(lowest, it->position());
                }
            }
            cut = list.removeSublist(lowest - list.removed());
        }
        delete cut;
        taskDelay(0);
    }
    for (int w = 0; w < WRITERS; w++) {
        EXPECT_TRUE(ok[w].load()) << "writer " << w;
    }
    for (auto* it : its) {
        delete it;
    }
    list.clear();
    EXPECT_EQ(g_destroyed.load(), static_cast<int>(N));
    EXPECT_EQ(list.removed(), N);
}

}  // namespace
