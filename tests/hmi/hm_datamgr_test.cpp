/*
 * Tests the application's variable store: named entries with a format and owned or external
 * storage, the listeners told of changes, and texts such as ${app:x} that resolve to keys. A set
 * stores the value, disposes of the old block by its policy and reports the key at once, or as
 * part of one sorted batch when it falls between hold_listener and release_listener. The fixture's
 * listener copies every batch it gets, so tests count deliveries there. Holds must be paired with
 * releases, and key texts live in the shared string pool.
 */
#include "hmi/hm_datamgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hmi/hm_format.h"
#include "hmi/hm_string_pool_internal.h"
#include "tests/hmi/hm_test_app.h"

namespace {

// Keeps each delivery as one vector of keys, so tests can tell one batch of two keys from two
// batches of one. The mutex lets a delivery and size() run on different threads.
struct Batches {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    static void cb(hm_datamgr_t*, const char** keys, int32_t count, void* data) {
        auto* self = static_cast<Batches*>(data);
        // The key texts belong to the data manager and may be gone after the callback, so they are
        // copied into strings.
        std::vector<std::string> batch(keys, keys + count);
        std::lock_guard<std::mutex> l(self->mutex);
        self->calls.push_back(batch);
    }
    size_t size() {
        std::lock_guard<std::mutex> l(mutex);
        return calls.size();
    }
};

// A value set with HM_DATA_POLICY_FREE ends in free, so it has to come from malloc and not from
// new or the stack.
int32_t* heap_int(int32_t v) {
    auto* p = static_cast<int32_t*>(malloc(sizeof v));
    *p = v;
    return p;
}

class HmData : public ::testing::Test {
  protected:
    void SetUp() override {
        hmt_reset();
        hme_engine_verbosity().store(5);
        app_ = hmt_create();
        ASSERT_NE(nullptr, app_);
        dm_ = app_->managers->data;
        log_.attach(app_);
        dm_->add_listener(Batches::cb, &batches_);
    }
    void TearDown() override {
        // The application goes first, while log_ and batches_, which its callbacks point to, still
        // exist as members of the fixture.
        hm_application_free(app_);
        hme_engine_verbosity().store(0);
    }

    hm_application_t* app_ = nullptr;
    hm_datamgr_t* dm_ = nullptr;
    HmtLog log_;
    Batches batches_;
};

TEST_F(HmData, FormatsAndTypeIndexes) {
    // The position in this array is the type index itself, so a new format put in the middle would
    // change the indexes behind it.
    const char* formats[] = {"1s0", "1s1", "2s1", "4s1", "8s1", "1u1", "2u1", "4u1", "8u1", "4f1"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(i, hm_data_type_index(formats[i]));
        EXPECT_STREQ(formats[i], hm_data_type_format(i));
    }
    // The count at the end does not matter, so 4u2 has the index of 4u1. 2f1 is not in the table
    // and falls back to 0, the index of the string format.
    EXPECT_EQ(7, hm_data_type_index("4u2"));
    EXPECT_EQ(0, hm_data_type_index("2f1"));
    EXPECT_EQ(0, hm_data_type_index("1s0 name"));
}

TEST_F(HmData, CreateSetGetDelete) {
    EXPECT_EQ(0, dm_->create_data_entry("v", "4s1", HM_DATA_OWNED, nullptr));
    // Creating a known key again returns 1 and changes nothing, so the format stays 4s1.
    EXPECT_EQ(1, dm_->create_data_entry("v", "1s0", HM_DATA_OWNED, nullptr));
    EXPECT_STREQ("4s1", dm_->get_format("v"));
    EXPECT_EQ(HM_DATA_OWNED, dm_->get_type("v"));
    int32_t ext = 0;
    // External storage needs a fixed size and an address, so a string format and a null pointer
    // are both refused. For a key that exists the answer is 1 even with null storage.
    EXPECT_EQ(-1, dm_->create_data_entry("s", "1s0", HM_DATA_EXTERNAL, &ext));
    EXPECT_EQ(-1, dm_->create_data_entry("e", "4s1", HM_DATA_EXTERNAL, nullptr));
    EXPECT_EQ(1, dm_->create_data_entry("v", "4s1", HM_DATA_EXTERNAL, nullptr));  // exists
    int32_t one = 1;
    // A set on the manager does not create the variable; an unknown key gives -1.
    EXPECT_EQ(-1, dm_->set_data("missing", &one, HM_DATA_POLICY_KEEP, nullptr));
    int32_t* v = heap_int(5);
    EXPECT_EQ(0, dm_->set_data("v", v, HM_DATA_POLICY_FREE, nullptr));
    // An owned entry keeps the very block it was given and makes no copy.
    EXPECT_EQ(v, dm_->get_data("v", nullptr));
    int dflt = 0;
    EXPECT_EQ(&dflt, dm_->get_data("nothing", &dflt));
    EXPECT_EQ(0, dm_->set_data("v", nullptr, 0, nullptr));  // deletes, frees the block
    EXPECT_EQ(nullptr, dm_->get_format("v"));
    EXPECT_EQ(-1, dm_->set_data("v", nullptr, 0, nullptr));
    EXPECT_EQ(-1, dm_->get_type("v"));
}

// Removals held while a model is freed: a removed variable is gone for every caller at once,
// one made again is there, and the rest of the name space is as it was once the hold ends.
TEST_F(HmData, HeldRemovalsAreGoneAtOnce) {
    int32_t before = 0;
    // The application may have variables of its own, so later counts are compared with this one
    // and not with zero.
    dm_->get_metrics(&before, nullptr, nullptr, nullptr);
    for (const char* k : {"L.a.x", "L.a.y", "L.b.x", "M.c"})
        ASSERT_EQ(0, dm_->create_data_entry(k, "4s1", HM_DATA_OWNED, nullptr));
    dm_->hold_removals();
    dm_->hold_removals();  // holds nest
    EXPECT_EQ(0, dm_->set_data("L.a.x", nullptr, 0, nullptr));
    EXPECT_EQ(0, dm_->set_data("L.a.y", nullptr, 0, nullptr));
    EXPECT_EQ(nullptr, dm_->get_format("L.a.x"));
    EXPECT_EQ(-1, dm_->set_data("L.a.x", nullptr, 0, nullptr));
    int32_t n = 0;
    // Entries hidden by the hold are left out of the search too: of three keys under L. only L.b.x
    // remains.
    const char** keys = dm_->find_for_prefix("L.", &n);
    ASSERT_EQ(1, n);
    EXPECT_STREQ("L.b.x", keys[0]);
    free(keys);
    // The old entry is only hidden at this point, yet the create must answer 0, as for a new key,
    // and take the new format.
    EXPECT_EQ(0, dm_->create_data_entry("L.a.y", "1s0", HM_DATA_OWNED, nullptr));
    EXPECT_STREQ("1s0", dm_->get_format("L.a.y"));
    int32_t count = 0;
    dm_->get_metrics(&count, nullptr, nullptr, nullptr);
    // Four made, two removed and one made again leave three more than before.
    EXPECT_EQ(before + 3, count);
    dm_->release_removals();
    dm_->release_removals();
    dm_->release_removals();  // one too many changes nothing
    dm_->get_metrics(&count, nullptr, nullptr, nullptr);
    EXPECT_EQ(before + 3, count);
    std::vector<std::string> seen;
    dm_->traverse(
        [](const char* k, const char*, void*, void* d) {
            // Skips any variables the application has of its own.
            if (k[0] == 'L' || k[0] == 'M')
                static_cast<std::vector<std::string>*>(d)->emplace_back(k);
            return 0;
        },
        &seen);
    EXPECT_EQ((std::vector<std::string>{"L.a.y", "L.b.x", "M.c"}), seen);
}

TEST_F(HmData, SamePointerOrSameBytesNotifyOnce) {
    dm_->create_data_entry("own", "4s1", HM_DATA_OWNED, nullptr);
    int32_t* v = heap_int(1);
    dm_->set_data("own", v, HM_DATA_POLICY_FREE, nullptr);
    // The entry already holds this very block. Freeing the old value here would free the new one
    // as well, so nothing is freed and nothing is reported.
    dm_->set_data("own", v, HM_DATA_POLICY_FREE, nullptr);
    EXPECT_EQ(1u, batches_.size());
    int32_t storage = 0;
    dm_->create_data_entry("ext", "4s1", HM_DATA_EXTERNAL, &storage);
    EXPECT_EQ(HM_DATA_EXTERNAL, dm_->get_type("ext"));
    int32_t seven = 7;
    dm_->set_data("ext", &seven, HM_DATA_POLICY_KEEP, nullptr);
    // The storage already holds 7, so only the set before this one was reported. With the one for
    // own that makes two.
    dm_->set_data("ext", &seven, HM_DATA_POLICY_KEEP, nullptr);
    EXPECT_EQ(7, storage);
    EXPECT_EQ(2u, batches_.size());
    dm_->set_data("ext", heap_int(8), HM_DATA_POLICY_FREE, nullptr);  // copied, block freed
    EXPECT_EQ(8, storage);
    EXPECT_EQ(3u, batches_.size());
}

// A converter as set_in_place calls it: it writes at most capacity bytes to out and returns how
// many it wrote. A negative number lets a test ask for a failed conversion.
int32_t int_into(const char*, void* out, uint32_t capacity, void* data) {
    const int32_t v = *static_cast<const int32_t*>(data);
    if (v < 0 || capacity < sizeof v)
        return 0;  // "cannot convert" in this fixture
    memcpy(out, &v, sizeof v);
    return sizeof v;
}

TEST_F(HmData, SetInPlaceReusesOnlyItsOwnBlock) {
    int32_t v = 5;
    EXPECT_EQ(-1, dm_->set_in_place("none", int_into, &v));
    dm_->create_data_entry("n", "4s1", HM_DATA_OWNED, nullptr);
    // The entry has no value yet, so this call has to bring a block. Its address is kept to see
    // whether the next call writes into the same one.
    ASSERT_EQ(0, dm_->set_in_place("n", int_into, &v));
    auto* block = static_cast<int32_t*>(dm_->get_data("n", nullptr));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(5, *block);
    // The same value again is a new value, as a new block would be; the block is reused.
    ASSERT_EQ(0, dm_->set_in_place("n", int_into, &v));
    EXPECT_EQ(block, dm_->get_data("n", nullptr));
    EXPECT_EQ(2u, batches_.size());
    // A block the caller keeps is never written: the next value gets a block of its own.
    int32_t kept = 1;
    dm_->set_data("n", &kept, HM_DATA_POLICY_KEEP, nullptr);
    v = 6;
    ASSERT_EQ(0, dm_->set_in_place("n", int_into, &v));
    EXPECT_EQ(1, kept);
    EXPECT_EQ(6, *static_cast<int32_t*>(dm_->get_data("n", nullptr)));
    // Two sets in place, the kept value and the new block after it make four reports; unlike
    // external storage, an owned entry reports equal bytes again.
    EXPECT_EQ(4u, batches_.size());
    // Nothing converted: nothing changes.
    v = -1;
    // 1 means that the converter gave nothing, as distinct from -1 for a key that does not exist.
    EXPECT_EQ(1, dm_->set_in_place("n", int_into, &v));
    EXPECT_EQ(6, *static_cast<int32_t*>(dm_->get_data("n", nullptr)));
    EXPECT_EQ(4u, batches_.size());
    // External storage is written and notifies only when its bytes change.
    int32_t storage = 0;
    dm_->create_data_entry("x", "4s1", HM_DATA_EXTERNAL, &storage);
    v = 9;
    ASSERT_EQ(0, dm_->set_in_place("x", int_into, &v));
    ASSERT_EQ(0, dm_->set_in_place("x", int_into, &v));
    EXPECT_EQ(9, storage);
    // Of the two writes only the first changes the storage, from 0 to 9, so four reports become
    // five.
    EXPECT_EQ(5u, batches_.size());
    // Held changes are delivered once per key at the release; each deferral is logged at
    // level 8 only when that level is on.
    dm_->hold_listener();
    ASSERT_EQ(0, dm_->set_in_place("n", int_into, &v));
    EXPECT_FALSE(log_.contains("DATA Callback Defer"));
    hme_engine_verbosity().store(8);
    for (int32_t i = 0; i < 3; ++i)
        ASSERT_EQ(0, dm_->set_in_place("n", int_into, &i));
    hme_engine_verbosity().store(5);
    EXPECT_TRUE(log_.contains("DATA Callback Defer: key [n]"));
    dm_->release_listener();
    // The four sets of n during the hold, one before the level was raised and three after, arrive
    // as one delivery.
    ASSERT_EQ(6u, batches_.size());
    EXPECT_EQ(std::vector<std::string>{"n"}, batches_.calls.back());
    dm_->set_data("n", nullptr, 0, nullptr);
}

TEST_F(HmData, DeallocatorPolicy) {
    // Static, so that the lambda can reach it without a capture and still convert to a plain
    // function pointer. It is set to 0 again because it outlives a single run of the test.
    static int freed;
    freed = 0;
    auto dealloc = [](void* p) {
        ++freed;
        free(p);
    };
    dm_->create_data_entry("d", "4s1", HM_DATA_OWNED, nullptr);
    dm_->set_data("d", heap_int(1), HM_DATA_POLICY_DEALLOC, dealloc);
    // Replacing the value hands the first block to its deallocator; the second follows when the
    // variable is deleted.
    dm_->set_data("d", heap_int(2), HM_DATA_POLICY_DEALLOC, dealloc);
    EXPECT_EQ(1, freed);
    dm_->set_data("d", nullptr, 0, nullptr);
    EXPECT_EQ(2, freed);
    int32_t keep = 3;
    dm_->create_data_entry("k", "4s1", HM_DATA_OWNED, nullptr);
    // 7 is no known policy. keep lies on the stack and must not be freed, neither by this set nor
    // by the delete below.
    dm_->set_data("k", &keep, 7, nullptr);
    EXPECT_TRUE(log_.contains("Invalid deallocator policy"));
    dm_->set_data("k", nullptr, 0, nullptr);
}

TEST_F(HmData, HoldCoalescesPerKey) {
    dm_->create_data_entry("b", "4s1", HM_DATA_OWNED, nullptr);
    dm_->create_data_entry("a", "4s1", HM_DATA_OWNED, nullptr);
    dm_->hold_listener();
    dm_->set_data("b", heap_int(1), HM_DATA_POLICY_FREE, nullptr);
    dm_->set_data("a", heap_int(2), HM_DATA_POLICY_FREE, nullptr);
    dm_->set_data("b", heap_int(3), HM_DATA_POLICY_FREE, nullptr);
    EXPECT_EQ(0u, batches_.size());
    dm_->release_listener();
    ASSERT_EQ(1u, batches_.size());
    // b was created and set first, so this order comes from sorting by key. Its two sets count
    // once.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), batches_.calls[0]);
    // No hold is open, so this release is logged and delivers nothing.
    dm_->release_listener();
    EXPECT_TRUE(log_.contains("Mismatched data hold/release pairs (more releases than holds)"));
    EXPECT_EQ(1u, batches_.size());
}

// Callers hand keys in buffers they fill again (a key built on the stack): what the text says at
// each call decides the variable, also when variables went and came back meanwhile.
TEST_F(HmData, KeyTextsAtOneAddressFindTheirOwnVariable) {
    int32_t external = 0;
    dm_->create_data_entry("ka", "4s1", HM_DATA_OWNED, nullptr);
    dm_->create_data_entry("kb", "2s1", HM_DATA_OWNED, nullptr);
    char buf[8];
    for (int round = 0; round < 3; ++round) {
        // buf has one address for both names, so a lookup that remembered the address without the
        // text would write ka's value to kb or the reverse.
        strcpy(buf, "ka");
        ASSERT_EQ(0, dm_->set_data(buf, heap_int(10 + round), HM_DATA_POLICY_FREE, nullptr));
        strcpy(buf, "kb");
        ASSERT_EQ(0, dm_->set_data(buf, heap_int(20 + round), HM_DATA_POLICY_FREE, nullptr));
        EXPECT_EQ(10 + round, *static_cast<int32_t*>(dm_->get_data("ka", nullptr)));
        EXPECT_EQ(20 + round, *static_cast<int32_t*>(dm_->get_data("kb", nullptr)));
        EXPECT_STREQ("2s1", dm_->get_format(buf));
        // "ka" goes and comes back as external storage: the same text finds the new variable.
        strcpy(buf, "ka");
        ASSERT_EQ(0, dm_->set_data(buf, nullptr, 0, nullptr));
        EXPECT_EQ(nullptr, dm_->get_format(buf));
        ASSERT_EQ(0, dm_->create_data_entry("ka", "4u1", HM_DATA_EXTERNAL, &external));
        int32_t v = 30 + round;
        // The bytes of v are copied into the external storage, so v may be a local variable and
        // the keep policy leaves it alone.
        ASSERT_EQ(0, dm_->set_data(buf, &v, HM_DATA_POLICY_KEEP, nullptr));
        EXPECT_EQ(30 + round, external);
        EXPECT_STREQ("4u1", dm_->get_format(buf));
        // Puts ka back as an owned variable, the state that the first set of the next round starts
        // from.
        ASSERT_EQ(0, dm_->set_data(buf, nullptr, 0, nullptr));
        ASSERT_EQ(0, dm_->create_data_entry("ka", "4s1", HM_DATA_OWNED, nullptr));
    }
}

// A variable that goes and comes back during a hold, changed before and after, is delivered once
// with the others, in key order, as the pool's own text; the set's references are all given back.
TEST_F(HmData, VariableGoneAndBackDuringAHoldIsDeliveredOnce) {
    struct Seen {
        std::vector<std::string> keys;
        bool interned = true;
        static void cb(hm_datamgr_t*, const char** keys, int32_t count, void* data) {
            auto* self = static_cast<Seen*>(data);
            for (int32_t i = 0; i < count; ++i) {
                self->keys.emplace_back(keys[i]);
                // Interning the key again returns the pool's own pointer, so equal addresses show
                // that the listener got that text and no copy. The get adds a reference, which is
                // given back at once.
                const char* pooled = hm_str_get(nullptr, keys[i]);
                self->interned = self->interned && pooled == keys[i];
                hm_str_free(nullptr, pooled);
            }
        }
    } seen;
    dm_->add_listener(Seen::cb, &seen);
    for (const char* k : {"hb", "ha", "hc"})
        dm_->create_data_entry(k, "4s1", HM_DATA_OWNED, nullptr);
    // Taken with no hold open. The value after each round must be the same, or the set of pending
    // keys has kept a reference or given back one too many.
    const int32_t refs = hm_str_refcount(nullptr, "ha");
    // The second round shows that a release leaves nothing behind that would change the next hold.
    for (int round = 0; round < 2; ++round) {
        seen.keys.clear();
        dm_->hold_listener();
        dm_->set_data("hc", heap_int(round), HM_DATA_POLICY_FREE, nullptr);
        dm_->set_data("ha", heap_int(1), HM_DATA_POLICY_FREE, nullptr);
        // ha is already waiting for delivery when it is deleted, so its key text has to live on
        // without the variable until the release.
        dm_->set_data("ha", nullptr, 0, nullptr);
        dm_->create_data_entry("ha", "4s1", HM_DATA_OWNED, nullptr);
        dm_->set_data("ha", heap_int(2), HM_DATA_POLICY_FREE, nullptr);
        dm_->set_data("hb", heap_int(3), HM_DATA_POLICY_FREE, nullptr);
        dm_->set_data("ha", heap_int(4), HM_DATA_POLICY_FREE, nullptr);
        EXPECT_TRUE(seen.keys.empty());
        dm_->release_listener();
        EXPECT_EQ((std::vector<std::string>{"ha", "hb", "hc"}), seen.keys);
        EXPECT_TRUE(seen.interned);
        EXPECT_EQ(refs, hm_str_refcount(nullptr, "ha"));
    }
    // seen is a local variable, while the manager lives until TearDown, so the listener must be
    // taken off before the function returns.
    dm_->rem_listener(Seen::cb, &seen);
}

// A listener that removes a variable it is told of, and a second thread that removes another
// while the delivery runs: every listener still reads every key of the batch whole.
TEST_F(HmData, VariablesRemovedDuringADeliveryKeepTheirKeysForIt) {
    // The first listener has both variables deleted before it reads a key, and the second then
    // reads the same array. If the key texts lived only as long as their variables, both would
    // read freed memory.
    struct Remover {
        hm_datamgr_t* dm;
        std::vector<std::string> seen;
        static void first(hm_datamgr_t* dm, const char** keys, int32_t count, void* data) {
            auto* self = static_cast<Remover*>(data);
            dm->set_data("ra", nullptr, 0, nullptr);
            std::thread other([dm] { dm->set_data("rb", nullptr, 0, nullptr); });
            // The join makes sure that rb is gone before the keys are read. It returns only if the
            // other thread can get through set_data while this delivery is still running.
            other.join();
            for (int32_t i = 0; i < count; ++i)
                self->seen.emplace_back(keys[i]);
        }
        static void second(hm_datamgr_t*, const char** keys, int32_t count, void* data) {
            for (int32_t i = 0; i < count; ++i)
                static_cast<Remover*>(data)->seen.emplace_back(keys[i]);
        }
    } r{dm_, {}};
    dm_->add_listener(Remover::first, &r);
    dm_->add_listener(Remover::second, &r);
    for (const char* k : {"ra", "rb"})
        dm_->create_data_entry(k, "4s1", HM_DATA_OWNED, nullptr);
    // Under the hold both changes form one batch, so each listener is handed ra and rb together.
    dm_->hold_listener();
    dm_->set_data("rb", heap_int(1), HM_DATA_POLICY_FREE, nullptr);
    dm_->set_data("ra", heap_int(2), HM_DATA_POLICY_FREE, nullptr);
    dm_->release_listener();
    // Two listeners in the order they were added, two keys each. The deletes made inside the first
    // listener add no keys of their own.
    EXPECT_EQ((std::vector<std::string>{"ra", "rb", "ra", "rb"}), r.seen);
    EXPECT_EQ(nullptr, dm_->get_format("ra"));
    EXPECT_EQ(nullptr, dm_->get_format("rb"));
    EXPECT_EQ(-1, hm_str_refcount(nullptr, "ra"));  // given back once the delivery was over
    // r ends with this function, so both listeners have to go before it does.
    dm_->rem_listener(Remover::first, &r);
    dm_->rem_listener(Remover::second, &r);
}

// A second thread sets 1000 keys (each twice, in shuffled order) between hold and release:
// the listener gets one batch with every key once, in key order.
TEST_F(HmData, ThousandKeysFromAnotherThreadInOneBatch) {
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i)
        keys.push_back("L.C" + std::to_string(i) + ".grd_x");
    for (const auto& k : keys)
        dm_->create_data_entry(k.c_str(), "4s1", HM_DATA_OWNED, nullptr);
    for (int round = 0; round < 2; ++round) {
        dm_->hold_listener();
        std::thread writer([&] {
            std::vector<std::string> order = keys;
            std::reverse(order.begin(), order.end());
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& k : order) {
                    // The values run from 0 to 3 over passes and rounds, so each set of a key
                    // differs from the one before.
                    hm_application_set_data(app_, k.c_str(), "4s1", heap_int(pass + round * 2));
                }
            }
        });
        // Joining before the release puts all 2000 sets of the round inside the hold. The check
        // after it shows that none was delivered early.
        writer.join();
        EXPECT_EQ(static_cast<size_t>(round), batches_.size());
        dm_->release_listener();
        ASSERT_EQ(static_cast<size_t>(round + 1), batches_.size());
        // Keys sort as text and not by number, so L.C10 comes before L.C2; std::sort on strings
        // gives the same order.
        std::vector<std::string> expected = keys;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, batches_.calls[round]);
    }
}

// The listener sets the very variable it is told of, so each delivery starts another one inside
// itself. The manager stops the chain by dropping the notification, and the test fixes the point
// where that happens.
TEST_F(HmData, RecursiveListenersAreCut) {
    struct Ctx {
        hm_datamgr_t* dm;
        int calls = 0;
    } ctx{dm_};
    dm_->create_data_entry("r", "4s1", HM_DATA_OWNED, nullptr);
    dm_->add_listener(
        [](hm_datamgr_t* dm, const char**, int32_t, void* d) {
            auto* c = static_cast<Ctx*>(d);
            if (++c->calls > 500)
                return;  // safety net: the cut must come first
            dm->set_data("r", heap_int(c->calls), HM_DATA_POLICY_FREE, nullptr);
        },
        &ctx);
    dm_->set_data("r", heap_int(0), HM_DATA_POLICY_FREE, nullptr);
    EXPECT_TRUE(log_.contains("Recursive DATA listener(s), drop notify [r]"));
    // The call for the outer set and 100 nested ones; the next notification is the one dropped.
    EXPECT_EQ(101, ctx.calls);
}

TEST_F(HmData, BoundEventQueuedOncePerDispatch) {
    struct Count {
        int n = 0;
    } count;
    hm_application_add_event_listener(
        app_, "refresh",
        [](hm_application_t*, _hm_event*, void* d) { ++static_cast<Count*>(d)->n; }, &count);
    EXPECT_EQ(-1, dm_->bind_event(app_, nullptr, "refresh"));
    // x does not exist yet: a binding goes by the key, so it can be made before the variable.
    EXPECT_EQ(0, dm_->bind_event(app_, "x", "refresh"));
    dm_->create_data_entry("x", "4s1", HM_DATA_OWNED, nullptr);
    for (int i = 0; i < 5; ++i)
        dm_->set_data("x", heap_int(i), HM_DATA_POLICY_FREE, nullptr);
    // The first change queues the event and the other four find it still waiting.
    EXPECT_EQ(1u, app_->managers->io->queued_count());
    // The quit lands behind the refresh event in the queue, so the run handles the refresh before
    // it ends.
    hm_application_quit(app_);
    hm_application_run(app_);
    EXPECT_EQ(1, count.n);
    // Dispatched, so the next change queues the event again.
    dm_->set_data("x", heap_int(9), HM_DATA_POLICY_FREE, nullptr);
    EXPECT_EQ(3u, app_->managers->io->queued_count());
    EXPECT_TRUE(log_.contains("Data Event Register: [x] --> [refresh]"));
    EXPECT_TRUE(log_.contains("Data Event Queued: [refresh] (x)"));
}

// The tracker's lines are written without its lock held: a log writer may set data, which
// passes the change through the tracker again.
TEST_F(HmData, TrackerLogWriterMaySetData) {
    struct Ctx {
        hm_datamgr_t* dm;
        int lines = 0;
    } ctx{dm_};
    hm_register_log_cb(
        app_,
        [](hm_application_t*, int32_t, const char* line, void* d) {
            auto* c = static_cast<Ctx*>(d);
            // Other log lines must not set data, because the set below can write lines itself and
            // the writer would then call itself again.
            if (!strstr(line, "Data Event Queued") && !strstr(line, "Data Event Pending") &&
                !strstr(line, "Data Event Cleared")) {
                return;
            }
            ++c->lines;
            c->dm->set_data("seen", heap_int(c->lines), HM_DATA_POLICY_FREE, nullptr);
        },
        &ctx, nullptr);
    // seen has to exist before the first tracker line is written, since the set in the log writer
    // does not create it.
    dm_->create_data_entry("seen", "4s1", HM_DATA_OWNED, nullptr);
    dm_->create_data_entry("x", "4s1", HM_DATA_OWNED, nullptr);
    dm_->bind_event(app_, "x", "refresh");
    dm_->set_data("x", heap_int(1), HM_DATA_POLICY_FREE, nullptr);  // queued
    dm_->set_data("x", heap_int(2), HM_DATA_POLICY_FREE, nullptr);  // pending
    hm_application_quit(app_);
    hm_application_run(app_);  // cleared
    // One line each for queued, pending and cleared. The value of seen is the number of the last
    // line, so it shows that the set inside the writer took effect each time.
    EXPECT_EQ(3, ctx.lines);
    EXPECT_EQ(3, *static_cast<int32_t*>(dm_->get_data("seen", nullptr)));
}

TEST_F(HmData, MissListenerCreatesOnDemand) {
    // Called with a key that was looked up and not found. If the listener creates the variable,
    // the same lookup still returns it, so the caller never notices the miss.
    dm_->add_miss_listener(
        [](hm_datamgr_t* dm, const char* key, void*) {
            if (strncmp(key, "auto.", 5) == 0)
                dm->create_data_entry(key, "2s1", 1, nullptr);
        },
        nullptr);
    EXPECT_STREQ("2s1", dm_->get_format("auto.one"));
    EXPECT_EQ(nullptr, dm_->get_format("other"));
    int32_t n = 0;
    // The lookup above left a real entry behind, which a search by prefix finds like any other.
    const char** found = dm_->find_for_prefix("auto.", &n);
    ASSERT_EQ(1, n);
    EXPECT_STREQ("auto.one", found[0]);
    free(found);
}

TEST_F(HmData, ApplicationSetAndGetConvertAndCopy) {
    ASSERT_EQ(0, hm_application_set_data(app_, "n", "4s1", heap_int(1)));
    // n already exists as 4s1, so the text is converted to that format instead of changing it:
    // 0x20 is read as hex and gives 32.
    ASSERT_EQ(0, hm_application_set_data(app_, "n", "1s0", strdup("0x20")));
    EXPECT_EQ(32, hm_value_load<int32_t>(dm_->get_data("n", nullptr)));
    char text[] = "12";
    // The static form does not convert, so the format has to match the one the variable has; a
    // mismatch is logged and refused.
    EXPECT_EQ(-1, hm_application_set_data_static(app_, "n", "1s0", text));
    EXPECT_TRUE(log_.contains(
        "hm_application_set_data_static: format: 1s0 does not match format 4s1 for key n"));
    void* value = nullptr;
    char* format = nullptr;
    // The value and the format are both heap copies for the caller, who has to free the two
    // separately.
    ASSERT_EQ(0, hm_application_get_data(app_, "n", &value, &format));
    EXPECT_STREQ("4s1", format);
    EXPECT_EQ(32, hm_value_load<int32_t>(value));
    EXPECT_NE(value, dm_->get_data("n", nullptr));  // a copy
    free(value);
    free(format);
    EXPECT_EQ(-1, hm_application_get_data(app_, "none", &value, &format));
    // The application is freed in TearDown, after this function has returned, so the text needs
    // storage that outlives the function.
    static char greeting[] = "hello";
    ASSERT_EQ(0, hm_application_set_data_static(app_, "s", "1s0", greeting));
    ASSERT_EQ(0, hm_application_get_data(app_, "s", &value, &format));
    EXPECT_STREQ("hello", static_cast<char*>(value));
    free(value);
    free(format);
}

// Readers copying on other threads while the loop thread replaces the value: no reader ever
// sees freed memory (checked by ASan) or a torn text.
TEST_F(HmData, GetDataCopiesUnderTheLock) {
    hm_application_set_data(app_, "t", "1s0", strdup("aaaaaaaaaaaaaaaa"));
    std::atomic<bool> stop{false}, bad{false};
    std::thread reader([&] {
        while (!stop) {
            void* v = nullptr;
            char* f = nullptr;
            if (hm_application_get_data(app_, "t", &v, &f) == 0) {
                std::string s(static_cast<char*>(v));
                // Both texts have the same length, so a copy taken in the middle of a change would
                // show up as a mix of the two letters.
                if (s != std::string(16, 'a') && s != std::string(16, 'b'))
                    bad = true;
                free(v);
                free(f);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The first set writes b over the initial a and the two then alternate, so the value
        // changes with every set.
        hm_application_set_data(app_, "t", "1s0",
                                strdup(i % 2 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb"));
    }
    // The reader loops until it sees this, so it has to be set before the join.
    stop = true;
    reader.join();
    EXPECT_FALSE(bad);
}

// A layer L with control C, group G holding control K; screen S with an instance of L.
struct Model {
    hm_layer_t layer{};
    hm_control_t control{}, group{}, in_group{};
    hm_screen_t screen{};
    hm_layer_instance_t instance{};
    // The type tells functions that take a plain object pointer what they have been given, so each
    // object needs it. The names are literals: the casts only satisfy the member type, and nothing
    // may write to or free them.
    Model() {
        layer.type = HM_OBJ_LAYER;
        layer.name = const_cast<char*>("L");
        control.type = HM_OBJ_CONTROL;
        control.name = const_cast<char*>("C");
        control.layer = &layer;
        group.type = HM_OBJ_GROUP;
        group.name = const_cast<char*>("G");
        group.layer = &layer;
        in_group.type = HM_OBJ_CONTROL;
        in_group.name = const_cast<char*>("K");
        in_group.layer = &layer;
        // The parent puts the group into the key: K becomes L.G.K, while C, which has no parent,
        // becomes L.C.
        in_group.parent = &group;
        screen.type = HM_OBJ_SCREEN;
        screen.name = const_cast<char*>("S");
        instance.type = HM_OBJ_LAYER_INSTANCE;
        instance.layer = &layer;
        instance.screen = &screen;
    }
};

// Checks on the way that the returned length is the text's length without its terminator, so a
// failure here points at the length and not at the key.
std::string Key(hm_key_fn_t fn, const void* obj, const char* name) {
    char buf[64];
    int n = fn(obj, name, buf, sizeof buf);
    EXPECT_EQ(static_cast<int>(strlen(buf)), n);
    return buf;
}

TEST_F(HmData, KeysOfModelObjects) {
    Model m;
    EXPECT_EQ("L.C.grd_x", Key(hm_create_control_data_key, &m.control, "grd_x"));
    EXPECT_EQ("L.G.K.grd_x", Key(hm_create_control_data_key, &m.in_group, "grd_x"));
    // With a null name the result is the key of the object itself, without a dot at the end. The
    // function takes groups as well as controls.
    EXPECT_EQ("L.G", Key(hm_create_control_data_key, &m.group, nullptr));
    EXPECT_EQ("L.v", Key(hm_create_layer_data_key, &m.layer, "v"));
    EXPECT_EQ("S.v", Key(hm_create_screen_data_key, &m.screen, "v"));
    EXPECT_EQ("S.L.v", Key(hm_create_layer_instance_data_key, &m.instance, "v"));
    EXPECT_EQ("S.L", Key(hm_create_layer_instance_data_key, &m.instance, nullptr));
    // Without a buffer the call only measures, and its answer includes the terminator: three
    // characters and one more.
    EXPECT_EQ(4, hm_create_app_data_key(app_, "abc", nullptr, 0));
    char small[4];
    // The key has 15 characters and does not fit into four bytes, so the result is a heap block. A
    // caller has to compare the result with its own buffer to know whether to free it.
    char* heap = hm_alloc_control_data_key(&m.in_group, "grd_width", small, sizeof small);
    EXPECT_STREQ("L.G.K.grd_width", heap);
    EXPECT_NE(small, heap);
    free(heap);
    // S.L.grd_alpha does not exist yet. The expression turns a 0 from the call into -1, so the
    // check passes only when the call reports something other than 0.
    EXPECT_EQ(0, hm_dmgr_set_object_attr_int(dm_, &m.instance, "grd_alpha", 128) == 0 ? -1 : 0);
    dm_->create_data_entry("S.L.grd_alpha", "4s1", HM_DATA_OWNED, nullptr);
    EXPECT_EQ(0, hm_dmgr_set_object_attr_int(dm_, &m.instance, "grd_alpha", 128));
    EXPECT_EQ(128, hm_value_load<int32_t>(dm_->get_data("S.L.grd_alpha", nullptr)));
    // The function reads the object's type through the pointer, and 99 is no type it handles.
    int bogus = 99;
    EXPECT_EQ(-1, hm_dmgr_set_object_attr_int(dm_, &bogus, "x", 1));
}

TEST_F(HmData, ReferenceFormsResolve) {
    Model m;
    // The ${screen:...} form takes its screen from here and not from the object or layer passed
    // in.
    hmt_config().current_screen = &m.screen;
    // The search for "}" is bounded by the longest key; make some keys.
    dm_->create_data_entry("L.G.K.something_long_enough", "4s1", HM_DATA_OWNED, nullptr);
    app_->longest_control_name = 1;
    // The layer can come from the object or be passed on its own. ${group:...} works for a control
    // inside a group and for the group itself, but C has no group and stays unresolved, as do an
    // unknown prefix and a reference without its closing brace.
    struct Case {
        const void* object;
        const void* layer;
        const char* text;
        const char* key;  // null: unchanged
    } cases[] = {
        {nullptr, nullptr, "${app:speed}", "speed"},
        {nullptr, nullptr, "${screen:title}", "S.title"},
        {&m.control, nullptr, "${layer:v}", "L.v"},
        {nullptr, &m.layer, "${layer:v}", "L.v"},
        {nullptr, nullptr, "${layer:v}", nullptr},
        {&m.control, nullptr, "${control:grd_x}", "L.C.grd_x"},
        {&m.in_group, nullptr, "${control:grd_x}", "L.G.K.grd_x"},
        {&m.in_group, nullptr, "${group:sel}", "L.G.sel"},
        {&m.group, nullptr, "${group:sel}", "L.G.sel"},
        {&m.control, nullptr, "${group:sel}", nullptr},
        {nullptr, nullptr, "${control:grd_x}", nullptr},
        {nullptr, nullptr, "${other:x}", nullptr},
        {nullptr, nullptr, "${app:no_end", nullptr},
        {nullptr, nullptr, "plain", nullptr},
    };
    for (const auto& c : cases) {
        // A resolved key is a new heap text that the caller frees. When nothing resolves, the
        // input pointer itself comes back and must not be freed, so comparing the two pointers
        // tells the cases apart.
        char* key = resolve_data_key(app_, c.object, c.layer, c.text);
        if (c.key) {
            EXPECT_NE(c.text, key) << c.text;
            EXPECT_STREQ(c.key, key) << c.text;
            free(key);
        } else {
            EXPECT_EQ(c.text, key) << c.text;
        }
    }
    // The configuration outlives this test while m does not, so the pointer has to be cleared. The
    // cleared state also gives one more case: without a current screen the text comes back
    // unchanged.
    hmt_config().current_screen = nullptr;
    char* none = resolve_data_key(app_, nullptr, nullptr, "${screen:title}");
    EXPECT_STREQ("${screen:title}", none);
}

TEST_F(HmData, RedirectAndCoerce) {
    // a refers to b and b to c, which holds plain text. Redirection follows the values until one
    // is no reference and gives that one back.
    hm_application_set_data(app_, "a", "1s0", strdup("${app:b}"));
    hm_application_set_data(app_, "b", "1s0", strdup("${app:c}"));
    hm_application_set_data(app_, "c", "1s0", strdup("final"));
    hm_application_set_data(app_, "n", "4s1", heap_int(42));
    char* last = nullptr;
    EXPECT_STREQ("final", redirect_data_key(app_, nullptr, nullptr, "${app:a}", &last));
    // The last key followed, without the ${app:} around it, as a heap text for the caller.
    EXPECT_STREQ("c", last);
    free(last);
    EXPECT_STREQ("final", static_cast<char*>(hm_get_app_data(app_, "a")));
    EXPECT_STREQ("plain", redirect_data_key(app_, nullptr, nullptr, "plain", nullptr));
    void* value = nullptr;
    char* key = nullptr;
    // n is stored as 4s1 and asked for as 4f1, so a converted block is made. The result 1 says
    // that the value is new and belongs to the caller.
    EXPECT_EQ(1,
              coerce_data_key_into_formatted_value(app_, nullptr, "4f1", "${app:n}", &value, &key));
    EXPECT_EQ(42.0f, hm_value_load<float>(value));
    EXPECT_STREQ("n", key);
    free(value);
    free(key);
    // The formats agree, so the value is the manager's own pointer and the result 0 says not to
    // free it. A bare name works as well as the ${app:} form.
    EXPECT_EQ(0, coerce_data_key_into_formatted_value(app_, nullptr, "4s1", "n", &value, nullptr));
    EXPECT_EQ(dm_->get_data("n", nullptr), value);
    // An unknown key also gives 0, so a caller has to test the value for null before using it.
    EXPECT_EQ(0, coerce_data_key_into_formatted_value(app_, nullptr, "4s1", "${app:zz}", &value,
                                                      nullptr));
    EXPECT_EQ(nullptr, value);
}

}  // namespace
