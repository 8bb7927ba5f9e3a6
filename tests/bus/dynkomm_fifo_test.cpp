/*
 * Drives the data FIFOs through their life: reserve a handle, create or link a FIFO under it, pass
 * samples, free it. A writer fills the slot from dynkomm_write and publishes it with
 * dynkomm_writedone; a reader takes one with dynkomm_read and gives it back with dynkomm_readdone.
 * Queue mode keeps each sample and refuses when full, while latest-value mode overwrites and hands
 * out the newest once. The handle table is set up once for the suite, so tests give back what they
 * reserve. Two tasks finally run both modes across the index wrap.
 */
#include "bus/dynkomm_fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "bus/dynkomm_fifo_test_seams.h"
#include "bus/routing.h"
#include "frame/appl_param.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint16_t OWN_PID = 4;

class DynkommFifo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before routing_ini, which works with the PID of the process.
        app_pid = OWN_PID;
        routing_ini();
        ASSERT_EQ(dynkomm_ini(), 1);
    }
};

// Reserves and creates in one step, with raster 3 throughout. The check on the handle is an EXPECT
// because ASSERT cannot be used in a function that returns a value; the caller tests the pointer.
dynkomm_fifo_t* localFifo(uint16_t slots, uint16_t slot_size, uint16_t flags) {
    uint32_t h = dynkomm_fifo_reserve(OWN_PID);
    EXPECT_NE(h, 0u);
    return dynkomm_fifo_create_local(h, 3, slots, slot_size, flags);
}

void put(dynkomm_fifo_t* f, uint32_t v) {
    uint8_t* s = dynkomm_write(f);
    ASSERT_NE(s, nullptr);
    // memcpy makes no assumption about how the slot is aligned.
    memcpy(s, &v, sizeof v);
    dynkomm_writedone(f);
}

uint32_t value(const uint8_t* s) {
    uint32_t v;
    memcpy(&v, s, sizeof v);
    return v;
}

TEST_F(DynkommFifo, QueueModeDeliversInOrderAndRefusesWhenFull) {
    dynkomm_fifo_t* f = localFifo(4, 16, DYNKOMM_FLAG_QUEUE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dynkomm_read(f), nullptr);
    for (uint32_t i = 0; i < 4; i++) {
        put(f, i);
    }
    EXPECT_EQ(dynkomm_write(f), nullptr);
    // Reading twice without dynkomm_readdone returns the same slot, so 0 is still there on the
    // second call. Only the release makes room for the value 4 in the full FIFO.
    ASSERT_NE(dynkomm_read(f), nullptr);
    EXPECT_EQ(value(dynkomm_read(f)), 0u);
    dynkomm_readdone(f);
    put(f, 4);
    for (uint32_t i = 1; i <= 4; i++) {
        const uint8_t* s = dynkomm_read(f);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(value(s), i);
        dynkomm_readdone(f);
    }
    EXPECT_EQ(dynkomm_read(f), nullptr);
    EXPECT_TRUE(dynkomm_fifo_free(f->own_handle));
}

TEST_F(DynkommFifo, LatestValueModeGivesTheNewestOnce) {
    // With one, two or four slots the three writes below are accepted although nobody reads, and
    // the reader gets 3 alone. After its release there is nothing to read until the next write.
    for (uint16_t slots : {1, 2, 4}) {
        SCOPED_TRACE(slots);
        dynkomm_fifo_t* f = localFifo(slots, 8, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(dynkomm_read(f), nullptr);
        put(f, 1);
        put(f, 2);
        put(f, 3);
        const uint8_t* s = dynkomm_read(f);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(value(s), 3u);
        dynkomm_readdone(f);
        EXPECT_EQ(dynkomm_read(f), nullptr);
        put(f, 4);
        ASSERT_NE(dynkomm_read(f), nullptr);
        EXPECT_EQ(value(dynkomm_read(f)), 4u);
        dynkomm_readdone(f);
        EXPECT_TRUE(dynkomm_fifo_free(f->own_handle));
    }
}

TEST_F(DynkommFifo, DeadMarkerYieldsNull) {
    dynkomm_fifo_t* f = localFifo(4, 8, DYNKOMM_FLAG_QUEUE);
    put(f, 1);
    // A sample is waiting and slots are free, so the null pointers below can come only from the
    // marker.
    f->marker.store(0x1234);
    EXPECT_EQ(dynkomm_write(f), nullptr);
    EXPECT_EQ(dynkomm_read(f), nullptr);
    f->marker.store(DYNKOMM_MARKER_ALIVE);
    EXPECT_TRUE(dynkomm_fifo_free(f->own_handle));
}

TEST_F(DynkommFifo, EntriesAndCreationStates) {
    dynkomm_fifo_t* f = nullptr;
    uint32_t h = dynkomm_fifo_reserve(OWN_PID);
    // The result is 2 for a reserved handle without a FIFO, 1 for one with a FIFO and 0 for an
    // unknown handle. The next line flips a single bit of the handle and must not find the entry.
    EXPECT_EQ(dynkomm_get_fifo(h, &f), 2);
    EXPECT_EQ(dynkomm_get_fifo(h ^ 0x00010000, &f), 0);
    // Reserved (state 0) for the own PID: creation needs a prepared entry.
    EXPECT_EQ(dynkomm_fifo_create(h, OWN_PID, h, OWN_PID, 3, 4, 8, 0), nullptr);
    ASSERT_TRUE(dynkomm_fifo_prepare(h));
    dynkomm_fifo_t* made = dynkomm_fifo_create(h, OWN_PID, h, OWN_PID, 3, 4, 8, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->marker.load(), DYNKOMM_MARKER_ALIVE);
    EXPECT_EQ(made->transport, DYNKOMM_TRANSPORT_LOCAL);
    // The mask is the slot count minus one, 4 - 1 = 3, which turns a running index into a slot
    // number; this needs a power of two.
    EXPECT_EQ(made->mask, 3);
    EXPECT_EQ(dynkomm_get_fifo(h, &f), 1);
    EXPECT_EQ(f, made);
    // Active (state 2): a second creation is refused.
    EXPECT_EQ(dynkomm_fifo_create(h, OWN_PID, h, OWN_PID, 3, 4, 8, 0), nullptr);
    EXPECT_TRUE(dynkomm_fifo_free(h));
    EXPECT_EQ(dynkomm_get_fifo(h, &f), 0);
    // The first free has removed the entry, so a second one reports false.
    EXPECT_FALSE(dynkomm_fifo_free(h));
    // A reservation for another PID is prepared at once.
    uint32_t remote = dynkomm_fifo_reserve(OWN_PID + 1);
    dynkomm_fifo_t* sink = dynkomm_fifo_create(remote, OWN_PID + 1, remote, OWN_PID, 3, 4, 8, 0);
    ASSERT_NE(sink, nullptr);
    EXPECT_TRUE(dynkomm_fifo_free(remote));
}

TEST_F(DynkommFifo, SlotCountsThatCannotWorkAreRefused) {
    // Zero and numbers that are not powers of two. 40000 and 65535 also cover the upper half of
    // the 16-bit range, where 32768 is the one count that works.
    for (uint16_t slots : {0, 3, 6, 100, 40000, 65535}) {
        SCOPED_TRACE(slots);
        uint32_t h = dynkomm_fifo_reserve(OWN_PID + 1);
        EXPECT_EQ(dynkomm_fifo_create(h, OWN_PID + 1, h, OWN_PID, 3, slots, 8, 1), nullptr);
        // No FIFO was created, so the bare reservation is given back here instead of through
        // dynkomm_fifo_free.
        dynkomm_free_magic_direct(h);
    }
    for (uint16_t slots : {1, 2, 512, 32768}) {
        SCOPED_TRACE(slots);
        uint32_t h = dynkomm_fifo_reserve(OWN_PID + 1);
        EXPECT_NE(dynkomm_fifo_create(h, OWN_PID + 1, h, OWN_PID, 3, slots, 4, 1), nullptr);
        EXPECT_TRUE(dynkomm_fifo_free(h));
    }
}

TEST_F(DynkommFifo, OfflineSlotCountsByRaster) {
    const struct {
        uint16_t raster;
        uint16_t slots;
    } table[] = {{0, 512}, {1, 256}, {2, 128},  {3, 64},   {4, 32},   {5, 16},
                 {6, 8},   {7, 4},   {8, 4},    {9, 2},    {10, 512}, {11, 2},
                 {12, 2},  {13, 2},  {14, 512}, {18, 512}, {19, 2},   {200, 2}};
    for (const auto& row : table) {
        EXPECT_EQ(dynkomm_offline_slots(row.raster), row.slots) << row.raster;
    }
}

TEST_F(DynkommFifo, PathErrorRingKeepsTheLastEight) {
    dynkomm_error_ini();
    dynkomm_fifo_t* f = localFifo(4, 8, DYNKOMM_FLAG_QUEUE);
    for (uint32_t i = 0; i < 10; i++) {
        // Entry i goes to i & 7, so errors 8 and 9 overwrite entries 0 and 1. The code keeps its
        // low 16 bits: 0x1E009 is stored as 0xE009. Even turns pass no FIFO, which leaves a zero
        // handle in the record.
        dynkomm_error(0x1E000 + i, i % 2 ? f : nullptr);
    }
    EXPECT_EQ(dynkomm_error_ctr, 10u);
    EXPECT_EQ(dynkomm_err_mem[1].code, 0xE009u);  // entry 9 & 7
    EXPECT_EQ(dynkomm_err_mem[1].record.own_handle, f->own_handle);
    EXPECT_EQ(dynkomm_err_mem[0].record.own_handle, 0u);
    EXPECT_TRUE(dynkomm_fifo_free(f->own_handle));
}

// A stand-in for the data-path manager: builds the sending FIFO and enters it.
dynkomm_fifo_t* fakeSource(uint32_t handle, uint16_t src_pid, uint32_t peer_handle,
                           uint16_t dst_pid, uint16_t raster, uint16_t slots, uint16_t slot_size,
                           uint16_t flags) {
    // Entering the FIFO under its handle is what lets dynkomm_fifo_unlink find it later and return
    // the peer handle.
    dynkomm_fifo_t* f = dynkomm_fifo_alloc(slots, slot_size, flags);
    f->own_handle = handle;
    f->peer_handle = peer_handle;
    f->src_pid = src_pid;
    f->dst_pid = dst_pid;
    f->raster = raster;
    dynkomm_fifo_set(handle, f);
    return f;
}
const dynkomm_path_ops_t fake_ops{fakeSource, nullptr, nullptr, nullptr};

TEST_F(DynkommFifo, LinkChoosesTheSlotCountOfTheSendingFifo) {
    dynkomm_set_path_ops(&fake_ops);
    const struct {
        uint16_t flags;
        uint16_t raster;
        uint16_t expect;
    } rows[] = {{DYNKOMM_FLAG_QUEUE, 3, 64}, {DYNKOMM_FLAG_QUEUE, 9, 2}, {0, 3, 4}};
    for (const auto& row : rows) {
        // The 7 slots asked for do not count here. A queue gets the number for its raster, 64 for
        // raster 3 and 2 for raster 9, and a latest-value FIFO gets 4.
        dynkomm_fifo_t* f =
            dynkomm_fifo_link(0x11220033, OWN_PID, OWN_PID + 2, row.raster, 7, 16, row.flags);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->slots, row.expect);
        EXPECT_EQ(dynkomm_fifo_unlink(OWN_PID + 2, OWN_PID, f->own_handle), 0x11220033u);
    }
    // The own PID: the requester's reserved handle gets a local FIFO as asked.
    uint32_t h = dynkomm_fifo_reserve(OWN_PID);
    dynkomm_fifo_t* local = dynkomm_fifo_link(h, OWN_PID, OWN_PID, 3, 8, 16, DYNKOMM_FLAG_QUEUE);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->slots, 8);
    EXPECT_EQ(local->peer_handle, h);
    // Returns 0 where the remote case returned the peer's handle: both ends are this one FIFO, so
    // no other end is left to release.
    EXPECT_EQ(dynkomm_fifo_unlink(OWN_PID, OWN_PID, h), 0u);
    dynkomm_fifo_t* none = nullptr;
    EXPECT_EQ(dynkomm_get_fifo(h, &none), 0);
    dynkomm_set_path_ops(nullptr);
}

// One writing and one reading task, indices starting just below the 2^32 wrap. Every sample is
// a slot filled with its sequence number in every word.
struct Stress {
    // The two plain fields are set before the tasks start and not changed afterwards. The others
    // change while both tasks run and are therefore atomic.
    dynkomm_fifo_t* fifo;
    uint32_t samples;
    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> torn{0};
    std::atomic<uint32_t> out_of_order{0};
    std::atomic<bool> writer_done{false};
};

void fill(uint8_t* slot, uint16_t size, uint32_t seq) {
    for (uint16_t i = 0; i + 4 <= size; i += 4) {
        memcpy(slot + i, &seq, 4);
    }
}

bool intact(const uint8_t* slot, uint16_t size, uint32_t* seq) {
    // The sequence number is returned even for a torn slot, so the reader can go on comparing from
    // there.
    memcpy(seq, slot, 4);
    for (uint16_t i = 4; i + 4 <= size; i += 4) {
        uint32_t w;
        memcpy(&w, slot + i, 4);
        if (w != *seq) {
            return false;
        }
    }
    return true;
}

void runStress(uint16_t flags, uint16_t slots, uint16_t slot_size) {
    Stress st;
    st.fifo = localFifo(slots, slot_size, flags);
    ASSERT_NE(st.fifo, nullptr);
    // 5001 steps from here an index passes from 0xFFFFFFFF to 0, early in the 60000 samples, so
    // most of the run takes place after the wrap.
    dynkomm_fifo_setIndicesForTest(st.fifo, 0xFFFFFFFFu - 5000);
    st.samples = 60000;
    bool queue = (flags & DYNKOMM_FLAG_QUEUE) != 0;

    TASK_ID writer = taskSpawn("tFifoWriter", 100, 0, 65536, [&st] {
        for (uint32_t seq = 1; seq <= st.samples; seq++) {
            uint8_t* s;
            while ((s = dynkomm_write(st.fifo)) == nullptr) {
                // Lets the reader, which has the same priority, run and free a slot.
                taskDelay(0);
            }
            fill(s, st.fifo->slot_size, seq);
            dynkomm_writedone(st.fifo);
        }
        st.writer_done.store(true);
    });
    TASK_ID reader = taskSpawn("tFifoReader", 100, 0, 65536, [&st, queue] {
        uint32_t last = 0;
        for (;;) {
            const uint8_t* s = dynkomm_read(st.fifo);
            if (s == nullptr) {
                // The flag is tested first and the FIFO read once more. A sample published between
                // the first empty read and the setting of the flag would otherwise be lost.
                if (st.writer_done.load() && dynkomm_read(st.fifo) == nullptr) {
                    break;
                }
                taskDelay(0);
                continue;
            }
            uint32_t seq;
            if (!intact(s, st.fifo->slot_size, &seq)) {
                st.torn++;
            } else if (queue ? seq != last + 1 : seq <= last) {
                // A queue must deliver last + 1. Latest-value mode may skip samples, but going
                // back or repeating one is an error.
                st.out_of_order++;
            }
            last = seq;
            st.delivered++;
            dynkomm_readdone(st.fifo);
        }
        // In both modes the last sample written must arrive, since nothing newer can replace it.
        if (last != st.samples) {
            st.out_of_order++;
        }
    });
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    // st lives on this stack and both tasks hold a reference to it, so they must have ended before
    // the function returns.
    ASSERT_EQ(taskWait(writer, 120 * sysClkRateGet()), OK);
    ASSERT_EQ(taskWait(reader, 120 * sysClkRateGet()), OK);
    EXPECT_EQ(st.torn.load(), 0u);
    EXPECT_EQ(st.out_of_order.load(), 0u);
    if (queue) {
        EXPECT_EQ(st.delivered.load(), st.samples);
    } else {
        EXPECT_GT(st.delivered.load(), 0u);
    }
    // The indices went past the wrap.
    EXPECT_LT(st.fifo->write_index.load(), 0xFFFFFFFFu - 5000);
    EXPECT_TRUE(dynkomm_fifo_free(st.fifo->own_handle));
}

TEST_F(DynkommFifo, StressQueueModeAcrossTheIndexWrap) {
    runStress(DYNKOMM_FLAG_QUEUE, 8, 64);
}

TEST_F(DynkommFifo, StressLatestValueModeNeverTorn) {
    // Few slots make the writer meet the slot being read as often as possible; with one slot there
    // is no other to move to. The 256 bytes are 64 words that must all agree.
    runStress(0, 2, 256);
    runStress(0, 1, 64);
}

}  // namespace
