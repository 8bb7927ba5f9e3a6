/*
 * Exercises the event queue behind an hm_iomgr_t: how much room an item takes, when events are
 * dropped, merged or moved to a larger buffer, and how callers on other threads wait for dispatch.
 * The fixture creates an application and runs its loop either on the test thread, ended by an
 * already queued "hme.quit", or on loop_ while other threads queue and trigger. Listeners store
 * what they receive through their data pointer, and the checks read it once the loop has ended or
 * the waiting call has returned. Tests about what a trigger waits for must first see the loop
 * process something. The loop has to be finished before the application is freed.
 */
#include "hmi/hm_iomgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hmi/hm_eventq_internal.h"
#include "hmi/hm_format.h"
#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_test_app.h"

namespace {

// Collects dispatched events in three parallel vectors, so index i in each refers to the same
// event. The tests read payloads without the lock, which works because they do so only after the
// loop has returned.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<std::string> formats;

    // Makes deep copies, so later checks do not depend on the event or the queue buffer behind it.
    // A null format is stored as an empty string, and null data with size 0 gives an empty
    // payload, which keeps the vectors the same length.
    void add(const _hm_event* ev) {
        std::lock_guard<std::mutex> l(mutex);
        names.emplace_back(ev->name);
        formats.emplace_back(ev->format ? ev->format : "");
        const auto* p = static_cast<const unsigned char*>(ev->data);
        payloads.emplace_back(p, p + ev->size);
    }
    // Returns a copy taken under the lock, so the caller can compare it while events may still be
    // added.
    std::vector<std::string> list() {
        std::lock_guard<std::mutex> l(mutex);
        return names;
    }
};

// Listener adapter: the data pointer given at registration must be a Seen that outlives the
// dispatching.
void record(hm_application_t*, _hm_event* ev, void* data) {
    static_cast<Seen*>(data)->add(ev);
}

class HmIo : public ::testing::Test {
  protected:
    void SetUp() override {
        hmt_reset();
        // Several tests search for informational lines such as "IO: Queue", so the verbosity is
        // raised before the application exists.
        hme_engine_verbosity().store(5);
    }
    void TearDown() override {
        hme_engine_verbosity().store(0);
        // loop_ is joinable only if the test started a loop and did not join it itself. It must be
        // joined here, since destroying a joinable std::thread ends the process, and the loop uses
        // app_ until it returns.
        if (loop_.joinable()) {
            hm_application_quit(app_);
            loop_.join();
        }
        hm_application_free(app_);
    }
    void create(const std::vector<const char*>& argv = {}) {
        app_ = hmt_create(argv);
        ASSERT_NE(nullptr, app_);
        io_ = app_->managers->io;
        log_.attach(app_);
    }
    void run_async() {
        // The loop thread reads app_, so create() has to come first.
        loop_ = std::thread([this] { hm_application_run(app_); });
    }
    // Until the loop runs (a trigger before that would only queue).
    void wait_until_looping() {
        _hm_event sync{"sync", nullptr, nullptr, 0, 0, nullptr};
        // Queues a new sync event about every millisecond until one has been processed, for at
        // most 2000 rounds. Several may be waiting by then, so tests using this helper should not
        // rely on total event counts.
        for (int i = 0; i < 2000 && io_->processed_count() == 0; ++i) {
            io_->queue_event(&sync);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int send(const char* name, const char* format = nullptr, const void* data = nullptr,
             uint32_t size = 0) {
        return hm_application_send_event(app_, nullptr, name, format, data, size);
    }
    // Runs the loop on this thread until "hme.quit".
    void run_here() {
        // Quit is queued behind everything sent so far, so all earlier events are dispatched
        // before run returns, and no second thread is needed.
        send("hme.quit");
        hm_application_run(app_);
    }

    hm_application_t* app_ = nullptr;
    hm_iomgr_t* io_ = nullptr;
    HmtLog log_;
    std::thread loop_;
};

// The size is the 32 byte base, or 40 plus the payload when there is one, raised to the next
// multiple of 8 that is strictly greater. For 5000 bytes that is 5040, which becomes 5048.
TEST_F(HmIo, ItemSizesFollowTheUnitModel) {
    EXPECT_EQ(40u, eq_item_size(0));   // 32 -> 40
    EXPECT_EQ(48u, eq_item_size(1));   // 41 -> 48
    EXPECT_EQ(56u, eq_item_size(8));   // 48, a multiple of 8, gains 8
    EXPECT_EQ(64u, eq_item_size(16));  // callback payload on this host
    EXPECT_EQ(5048u, eq_item_size(5000));
}

TEST_F(HmIo, FixedQueueSizeGivesTheDropMessages) {
    create({"io_mgr", "queue_size=100"});
    // The requested 100 bytes are raised to 256, and the limits below follow from that value.
    EXPECT_EQ(256u, io_->queue_buffer_size(false));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0, send("small"));
    // Five items use 200 bytes. A sixth needs 40 more plus 32 bytes of spare room, 272 in total,
    // which exceeds 256. The fifth still fitted with 160 + 40 + 32 = 232.
    EXPECT_EQ(-1, send("sixth"));
    EXPECT_TRUE(log_.contains("Event buffer full, dropping [sixth]"));
    unsigned char big[300] = {};
    // This event could not fit even into an empty queue: 40 + 300 = 340 rounds up to 344. It
    // therefore gets a different message from an event that merely finds the queue full.
    EXPECT_EQ(-1, send("big", "1u300", big, sizeof big));
    EXPECT_TRUE(log_.contains("Massive Event! Dropping [big] 344 > 256"));
    // Neither drop changed the queue: a fixed size creates no pending buffer, and the count covers
    // accepted events only.
    EXPECT_EQ(256u, io_->queue_buffer_size(false));
    EXPECT_EQ(0u, io_->queue_buffer_size(true));
    EXPECT_EQ(5u, io_->queued_count());
}

// A log writer that turns error lines into events (as a logger plug-in does) may queue from
// inside a drop message without deadlocking on the queue.
TEST_F(HmIo, DropMessageWriterMayQueueEvents) {
    create({"io_mgr", "queue_size=0x180"});
    struct Ctx {
        hm_iomgr_t* io;
        int queued = 0;
        bool inside = false;
    } ctx{io_, 0, false};
    hm_register_log_cb(
        app_,
        [](hm_application_t*, int32_t level, const char* line, void* d) {
            auto* c = static_cast<Ctx*>(d);
            // Only level 0 lines become events. The inside flag stops the recursion that would
            // follow when the error event is itself dropped and logs another level 0 line through
            // this writer.
            if (level != 0 || c->inside)
                return;
            c->inside = true;
            _hm_event ev{"err_msg",
                         nullptr,
                         "1s0 msg",
                         0,
                         static_cast<uint32_t>(strlen(line) + 1),
                         const_cast<char*>(line)};
            if (c->io->queue_event(&ev) == 0)
                ++c->queued;
            c->inside = false;
        },
        &ctx, nullptr);
    int sent = 0;
    // The buffer holds 0x180 = 384 bytes. Eight items need 320 + 32 = 352, while a ninth would
    // need 360 + 32 = 392, so the ninth send fails and ends the loop.
    while (send("fill") == 0)
        ++sent;
    EXPECT_EQ(8, sent);        // each 40-byte item needs 32 bytes of room beyond itself
    EXPECT_EQ(0, ctx.queued);  // the error event itself does not fit any more
}

TEST_F(HmIo, GrowingQueueKeepsOlderEventsReadable) {
    create();
    Seen seen;
    // The pattern "*" also matches the loop's own "hme.internalinit", which is why the payload of
    // "first" is at index 1 below.
    hm_application_add_event_listener(app_, "*", record, &seen);
    EXPECT_EQ(4096u, io_->queue_buffer_size(false));
    uint32_t first = 0x11223344;
    ASSERT_EQ(0, send("first", "4u1", &first, 4));
    std::vector<unsigned char> big(5000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    // The item needs 5048 bytes and cannot join "first" in 4096, so a larger buffer is prepared
    // while the current one stays in use.
    ASSERT_EQ(0, send("big", "1u5000", big.data(), 5000));
    EXPECT_EQ(4096u, io_->queue_buffer_size(false));
    // The new size is the old size plus the item plus the 32 bytes of spare room: 4096 + 5048 + 32
    // = 9176.
    EXPECT_EQ(4096u + 5048u + 32u, io_->queue_buffer_size(true));
    EXPECT_TRUE(log_.contains("Attempt to grow event queue from 4096 to 9176"));
    run_here();
    auto names = seen.list();
    ASSERT_EQ((std::vector<std::string>{"hme.internalinit", "first", "big", "hme.quit"}), names);
    EXPECT_EQ(first, hm_value_load<uint32_t>(seen.payloads[1].data()));
    EXPECT_EQ(big, seen.payloads[2]);
    // Running the loop made the pending buffer the current one, so the larger size is now reported
    // with the argument false.
    EXPECT_EQ(9176u, io_->queue_buffer_size(false));
}

TEST_F(HmIo, RepeatedGrowthMovesThePendingBufferSafely) {
    // Several growths while the reader still owns the old buffer: the pending buffer is
    // reallocated with events in it; offsets inside items keep their payloads intact.
    create();
    Seen seen;
    // This pattern is rejected as invalid and so adds no deliveries. Only "*ev*" matches, and the
    // expected count is therefore 40 and not 80.
    hm_application_add_event_listener(app_, "ev*", record, &seen);
    hm_application_add_event_listener(app_, "*ev*", record, &seen);
    std::vector<std::vector<unsigned char>> sent;
    for (int n = 0; n < 40; ++n) {
        // Payloads grow from 300 to 4083 bytes, about 87 KB together, so the initial 4096 byte
        // buffer is outgrown many times over before anything is read.
        std::vector<unsigned char> p(300 + n * 97);
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<unsigned char>(n + i);
        ASSERT_EQ(0, send("ev", "1u1", p.data(), static_cast<uint32_t>(p.size())));
        sent.push_back(p);
    }
    run_here();
    ASSERT_EQ(40u, seen.payloads.size());
    for (int n = 0; n < 40; ++n)
        EXPECT_EQ(sent[n], seen.payloads[n]) << n;
    EXPECT_TRUE(log_.contains("Can't compile regex ev*: Invalid search string format"));
}

TEST_F(HmIo, CompressionMergesIntoTheLastItem) {
    create();
    Seen seen;
    hm_application_add_event_listener(app_, "pos", record, &seen);
    int32_t a = 1, b = 2, c = 3;
    _hm_event ev{"pos", nullptr, "4s1 x", 0, 4, &a};
    EXPECT_EQ(0, io_->queue_compress_event(&ev));
    ev.data = &b;
    // Same name, format and size as the last queued item, so the value 2 replaces the 1 there and
    // the queue still holds one item.
    EXPECT_EQ(0, io_->queue_compress_event(&ev));
    EXPECT_TRUE(log_.contains("IO: Queue [1] pos (compressed)"));
    // Without a format there is no merge, neither with the formatted item before it nor with an
    // identical one. The four calls therefore leave three items, with the values 2, 3 and 3.
    _hm_event nofmt{"pos", nullptr, nullptr, 0, 4, &c};
    EXPECT_EQ(0, io_->queue_compress_event(&nofmt));
    EXPECT_EQ(0, io_->queue_compress_event(&nofmt));
    run_here();
    ASSERT_EQ(3u, seen.payloads.size());
    EXPECT_EQ(2, hm_value_load<int32_t>(seen.payloads[0].data()));
    EXPECT_EQ(3, hm_value_load<int32_t>(seen.payloads[1].data()));
    EXPECT_EQ(3, hm_value_load<int32_t>(seen.payloads[2].data()));
}

// An event that is being dispatched cannot take a merge: a compressed event queued from its
// own listener becomes a new item and the payload under dispatch stays as it was.
TEST_F(HmIo, CompressionNeverTouchesTheEventUnderDispatch) {
    create();
    struct Ctx {
        hm_iomgr_t* io;
        std::vector<int32_t> values;
        int32_t after_queue = 0;
    } ctx{io_, {}, 0};
    hm_application_add_event_listener(
        app_, "pos",
        [](hm_application_t*, _hm_event* ev, void* d) {
            auto* c = static_cast<Ctx*>(d);
            c->values.push_back(hm_value_load<int32_t>(ev->data));
            // Only the first dispatch queues more, otherwise every "pos" would produce another
            // one. Quit goes in after the new event, so that event is still dispatched before the
            // loop ends.
            if (c->values.size() == 1) {
                int32_t two = 2;
                _hm_event next{"pos", nullptr, "4s1 x", 0, 4, &two};
                c->io->queue_compress_event(&next);
                // Read again after the compressed call: a merge into the current item would have
                // turned this 1 into a 2.
                c->after_queue = hm_value_load<int32_t>(ev->data);
                _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
                c->io->queue_event(&quit);
            }
        },
        &ctx);
    int32_t one = 1;
    _hm_event first{"pos", nullptr, "4s1 x", 0, 4, &one};
    io_->queue_compress_event(&first);
    hm_application_run(app_);
    EXPECT_EQ(1, ctx.after_queue);
    EXPECT_EQ((std::vector<int32_t>{1, 2}), ctx.values);
}

TEST_F(HmIo, QuitEndsTheLoopAndLaterEventsStay) {
    create();
    Seen seen;
    // A null name registers for every event, including the internal ones.
    hm_application_add_event_listener(app_, nullptr, record, &seen);
    send("a");
    send("b");
    hm_application_quit(app_);
    // Queued behind quit, so the loop ends before reaching it and it does not appear in the list.
    send("c");
    EXPECT_EQ(0, hm_application_run(app_));
    EXPECT_EQ((std::vector<std::string>{"hme.internalinit", "a", "b", "hme.quit"}), seen.list());
    // Termination is final: another run dispatches only its initial event.
    EXPECT_EQ(0, send("d"));
    EXPECT_EQ(0, hm_application_run(app_));
    // Four events from the first run plus one initial event from the second; "c" and "d" are never
    // delivered.
    EXPECT_EQ(5u, seen.list().size());
    EXPECT_EQ("hme.internalinit", seen.list().back());
}

TEST_F(HmIo, ListenerRemovedInItsOwnCallback) {
    create();
    struct Ctx {
        hm_application_t* app;
        void* handle;
        int calls = 0;
    } ctx{app_, nullptr};
    ctx.handle = hm_application_add_event_listener(
        app_, "tick",
        [](hm_application_t* app, _hm_event*, void* d) {
            auto* c = static_cast<Ctx*>(d);
            ++c->calls;
            hm_application_rem_event_listener(app, c->handle);
        },
        &ctx);
    // Taken after registration, so the removal has to bring the count to exactly one less.
    int before = io_->listener_count();
    send("tick");
    // Both ticks are queued before the loop starts. The second one shows that a removal made
    // during dispatch already applies to the next event.
    send("tick");
    run_here();
    EXPECT_EQ(1, ctx.calls);
    EXPECT_EQ(before - 1, io_->listener_count());
}

TEST_F(HmIo, TriggerFromForeignThreadWaitsForDispatch) {
    create();
    // The fields start with values opposite to the expected ones (99, true), so the checks fail if
    // the listener never ran.
    struct Ctx {
        std::atomic<bool> done{false};
        std::atomic<bool> inner_done{false};
        std::atomic<int> inner_result{99};
        std::atomic<bool> inner_seen_at_return{true};
        hm_iomgr_t* io;
    } ctx;
    ctx.io = io_;
    hm_application_add_event_listener(
        app_, "slow",
        [](hm_application_t*, _hm_event*, void* d) {
            auto* c = static_cast<Ctx*>(d);
            // The delay makes a trigger that returns too early visible: done would still be false
            // in the foreign thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // From the loop thread trigger only queues.
            _hm_event inner{"inner", nullptr, nullptr, 0, 0, nullptr};
            // Waiting here would block the very thread that has to dispatch "inner", so the call
            // returns 0 with "inner" still undelivered.
            c->inner_result = c->io->trigger_event(&inner);
            c->inner_seen_at_return = c->inner_done.load();
            c->done = true;
        },
        &ctx);
    hm_application_add_event_listener(
        app_, "inner",
        [](hm_application_t*, _hm_event*, void* d) { static_cast<Ctx*>(d)->inner_done = true; },
        &ctx);
    run_async();
    wait_until_looping();
    std::thread foreign([&] {
        _hm_event slow{"slow", nullptr, nullptr, 0, 0, nullptr};
        EXPECT_EQ(0, io_->trigger_event(&slow));
        EXPECT_TRUE(ctx.done.load());
    });
    foreign.join();
    EXPECT_EQ(0, ctx.inner_result.load());
    EXPECT_FALSE(ctx.inner_seen_at_return.load());

    // Plain fields are enough, because trigger_callback returns only after the callback has run on
    // the loop thread.
    struct Where {
        TASK_ID task = nullptr;
        int runs = 0;
    } where;
    std::thread cb([&] {
        EXPECT_EQ(0, io_->trigger_callback(
                         [](hm_iomgr_t*, void* arg) {
                             auto* w = static_cast<Where*>(arg);
                             w->task = taskIdSelf();
                             ++w->runs;
                         },
                         &where));
        EXPECT_EQ(1, where.runs);
        // A different task id shows that the callback was handed to the loop and not run directly
        // by the caller.
        EXPECT_NE(taskIdSelf(), where.task);
    });
    cb.join();
    hm_application_quit(app_);
    loop_.join();
    // After termination a trigger returns at once (no loop is running).
    _hm_event late{"late", nullptr, nullptr, 0, 0, nullptr};
    EXPECT_EQ(0, io_->trigger_event(&late));
}

// Two foreign producers whose trigger_event calls overlap: the one that queued second must not
// be released by the dispatch of the first one's event. Producer A is held inside its queue
// call (in its "IO: Queue" log line, after its event is in the queue) until B has returned.
TEST_F(HmIo, OverlappingTriggersEachWaitForTheirOwnEvent) {
    create();
    struct Ctx {
        std::mutex mutex;
        std::condition_variable cv;
        bool b_returned = false;
        std::atomic<bool> a_queued{false};
        std::atomic<bool> b_dispatched{false};
    } ctx;
    hm_register_log_cb(
        app_,
        [](hm_application_t*, int32_t, const char* line, void* d) {
            auto* c = static_cast<Ctx*>(d);
            // Only the line for A's own event blocks. Holding any other line, such as those for B
            // or the loop, would stall the threads that A is waiting for.
            if (!strstr(line, "IO: Queue [") || !strstr(line, "] ev_a "))
                return;
            c->a_queued = true;
            std::unique_lock<std::mutex> l(c->mutex);
            // The predicate also covers a notification sent before the wait begins. The ten second
            // limit lets the test end if B never returns.
            c->cv.wait_for(l, std::chrono::seconds(10), [c] { return c->b_returned; });
        },
        &ctx, nullptr);
    hm_application_add_event_listener(
        app_, "ev_b",
        [](hm_application_t*, _hm_event*, void* d) { static_cast<Ctx*>(d)->b_dispatched = true; },
        &ctx);
    run_async();
    wait_until_looping();
    std::thread a([&] {
        _hm_event ev{"ev_a", nullptr, nullptr, 0, 0, nullptr};
        EXPECT_EQ(0, io_->trigger_event(&ev));
    });
    // B queues once A's event is in the queue (A is then held in its log line).
    for (int i = 0; i < 5000 && !ctx.a_queued; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread b([&] {
        _hm_event ev{"ev_b", nullptr, nullptr, 0, 0, nullptr};
        EXPECT_EQ(0, io_->trigger_event(&ev));
        // Fails if B was woken by the dispatch of ev_a, which is ahead of ev_b in the queue.
        EXPECT_TRUE(ctx.b_dispatched.load());
        std::lock_guard<std::mutex> l(ctx.mutex);
        ctx.b_returned = true;
        ctx.cv.notify_all();
    });
    // B finishes first by design, since its return is what releases A from the log callback.
    b.join();
    a.join();
}

TEST_F(HmIo, TriggerReturnsMinusTwoWhenTheLoopTerminates) {
    create();
    run_async();
    wait_until_looping();
    int result = 0;
    std::thread foreign([&] {
        _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
        // The loop ends on this very event, and the waiting caller is told so by -2 instead of 0.
        // The join below makes the plain int readable here.
        result = io_->trigger_event(&quit);
    });
    foreign.join();
    loop_.join();
    EXPECT_EQ(-2, result);
}

// Four producers queue 10 000 events between them, every fifth one compressed; the loop runs
// concurrently and the queue grows under load. Every plain event arrives once, in each
// producer's order, with its own payload; every compressed one carries a valid payload.
TEST_F(HmIo, FourProducersTenThousandEvents) {
    create();
    struct Tally {
        std::mutex mutex;
        int plain = 0, merged = 0, bad = 0;
        // Highest plain index seen per producer. It starts at -1 so that any index counts as an
        // advance.
        int last[4] = {-1, -1, -1, -1};
    } tally;
    auto check = [](hm_application_t*, _hm_event* ev, void* d) {
        auto* t = static_cast<Tally*>(d);
        std::lock_guard<std::mutex> l(t->mutex);
        if (ev->size != 8 || !ev->data) {
            ++t->bad;
            return;
        }
        int32_t p = hm_value_load<int32_t>(ev->data);
        int32_t i = hm_value_load<int32_t>(static_cast<unsigned char*>(ev->data) + 4);
        bool compressed = strcmp(ev->name, "pos") == 0;
        // Rejects values no producer sends and events whose name does not fit their index, which
        // would reveal a payload mixed up with another item.
        if (p < 0 || p > 3 || i < 0 || i >= 2500 || ((i % 5 == 0) != compressed)) {
            ++t->bad;
            return;
        }
        // Order is not checked for compressed events, because a merge can replace one producer's
        // payload with another's.
        if (compressed) {
            ++t->merged;
        } else {
            if (i <= t->last[p])
                ++t->bad;
            t->last[p] = i;
            ++t->plain;
        }
    };
    hm_application_add_event_listener(app_, "ev", check, &tally);
    hm_application_add_event_listener(app_, "pos", check, &tally);
    run_async();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([this, p] {
            for (int i = 0; i < 2500; ++i) {
                // This array lasts for one iteration while dispatch happens later on another
                // thread, so the check depends on the queue keeping its own copy.
                unsigned char payload[8];
                hm_value_store<int32_t>(payload, p);
                hm_value_store<int32_t>(payload + 4, i);
                _hm_event ev{i % 5 == 0 ? "pos" : "ev", nullptr, "4s1 p 4s1 i", 0, 8, payload};
                int r = (i % 5 == 0) ? io_->queue_compress_event(&ev) : io_->queue_event(&ev);
                EXPECT_EQ(0, r);
            }
        });
    }
    for (auto& t : producers)
        t.join();
    _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
    // All producers have been joined, so quit is the last event and everything before it is
    // dispatched first.
    std::thread closer([&] { io_->trigger_event(&quit); });
    closer.join();
    loop_.join();
    EXPECT_EQ(0, tally.bad);
    // Each producer sends 2000 plain and 500 compressed events. The merged total thus lies between
    // 1 and 2000, depending on timing.
    EXPECT_EQ(8000, tally.plain);
    EXPECT_GE(tally.merged, 1);
    EXPECT_LE(tally.merged, 2000);
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(2499, tally.last[p]);
    // Every queued item (merged ones not counted) was taken off the queue.
    EXPECT_EQ(io_->queued_count(), io_->processed_count());
}

TEST_F(HmIo, PointerEvents) {
    create();
    _hm_event nameless{nullptr, nullptr, nullptr, 0, 0, nullptr};
    // An event without a name is refused at once with -1.
    EXPECT_EQ(-1, io_->queue_event(&nameless));
    for (const char* n : {"hme.press", "hme.motion", "hme.release", "hme.mtevent"}) {
        EXPECT_EQ(1, io_->is_pointer_event(n));
    }
    io_->add_pointer_event("hme.wheel");
    EXPECT_EQ(1, io_->is_pointer_event("hme.wheel"));
    // The names present from the start can be removed just like added ones.
    io_->rem_pointer_event("hme.press");
    EXPECT_EQ(0, io_->is_pointer_event("hme.press"));
}

}  // namespace
