/*
 * Issues, checks and retires 32-bit handles backed by a table of slot words. Issuing writes an
 * in-use word into a free slot; a check rebuilds that word from the handle and compares the two. A
 * delayed delete turns the slot into a countdown that collection passes run down before the slot
 * can be issued again. The table's lock guards its slots and counts, while the process-wide array
 * of table pointers is atomic and read without a lock.
 */
#include "bus/magic_number.h"
#include "bus/magic_number_test_seams.h"

#include <atomic>
#include <cstdlib>

#include "frame/syslogx.h"

#if __has_include("frame/boot_count.h")
#include "frame/boot_count.h"
#define MAGIC_HAVE_BOOT_COUNT 1
#endif

namespace {

constexpr uint32_t SLOT_STATE_SHIFT = 8;
constexpr uint32_t MAX_TABLES = 8;

// Set with release order after boot_byte is stored and read with acquire order, so a task that
// sees true here also sees the byte.
std::atomic<bool> boot_read{false};
std::atomic<uint8_t> boot_byte{0};

// Tables of the process, collected once a second.
std::atomic<magicNumber_table_t*> tables[MAX_TABLES];

uint32_t slotWord(uint8_t countdown, uint8_t state, uint8_t generation, uint8_t boot) {
    return countdown | (static_cast<uint32_t>(state) << SLOT_STATE_SHIFT) |
           (static_cast<uint32_t>(generation) << 16) | (static_cast<uint32_t>(boot) << 24);
}
uint8_t slotState(uint32_t word) {
    return static_cast<uint8_t>(word >> SLOT_STATE_SHIFT);
}
uint8_t slotCountdown(uint32_t word) {
    return static_cast<uint8_t>(word);
}

bool lockTable(magicNumber_table_t* t, const char* what) {
    if (semTake(t->lock, WAIT_FOREVER) == OK) {
        return true;
    }
    syslogx(LOG_ERR_P, "%s: Error acquiring semaphore %s", what, rtosErrText(errnoGet()));
    return false;
}

// Index of a valid handle, else -1; the lock is held.
int32_t validIndex(const magicNumber_table_t* t, uint32_t handle) {
    uint32_t index = handle & 0xFFFF;
    if (index == 0 || index > t->mask) {
        return -1;
    }
    // The index half of the handle gives way to the in-use template: 0x12030005 is valid only
    // while slot 5 holds 0x12030100. A free slot or one awaiting release has another state byte
    // and cannot match.
    uint32_t expected = (handle & 0xFFFF0000) | t->compare_template;
    return t->slots[index] == expected ? static_cast<int32_t>(index) : -1;
}

int deleteHandle(magicNumber_table_t* t, uint32_t handle, bool delayed, const char* what) {
    if (t == nullptr || handle == 0) {
        return 0;
    }
    if (!lockTable(t, what)) {
        return -1;
    }
    int result = 0;
    int32_t index = validIndex(t, handle);
    if (index >= 0) {
        t->in_use--;
        if (delayed) {
            // The countdown has eight bits, so a longer delay is cut to 255 instead of wrapping to
            // a short one.
            uint8_t countdown =
                static_cast<uint8_t>(t->release_delay > 255 ? 255 : t->release_delay);
            // The state byte keeps the word nonzero even at countdown 0, so the slot cannot be
            // issued yet. One count falls as the other rises: the table gains no room until
            // collection.
            t->slots[index] = slotWord(countdown, MAGIC_SLOT_AWAITING_RELEASE, 0, 0);
            t->awaiting_release++;
        } else {
            t->slots[index] = 0;
        }
        result = 1;
    }
    semGive(t->lock);
    return result;
}

}  // namespace

uint8_t magicNumber_bootByte() {
    if (!boot_read.load(std::memory_order_acquire)) {
#ifdef MAGIC_HAVE_BOOT_COUNT
        boot_byte.store(static_cast<uint8_t>(boot_count_get()), std::memory_order_relaxed);
#endif
        boot_read.store(true, std::memory_order_release);
    }
    return boot_byte.load(std::memory_order_relaxed);
}

void magicNumber_setBootByteForTest(uint8_t boot) {
    boot_byte.store(boot, std::memory_order_relaxed);
    boot_read.store(true, std::memory_order_release);
}

magicNumber_table_t* magicNumber_createMem(uint32_t slots, uint32_t release_delay) {
    // A power of two makes slots - 1 a bit mask that wraps an index; the 16 index bits of a handle
    // set the upper limit.
    if (slots < 2 || slots > MAGIC_TABLE_SLOTS || (slots & (slots - 1)) != 0) {
        return nullptr;
    }
    size_t bytes = sizeof(magicNumber_table_t) + (slots - 1) * sizeof(uint32_t);
    auto* t = static_cast<magicNumber_table_t*>(calloc(1, bytes));
    if (t == nullptr) {
        return nullptr;
    }
    t->release_delay = release_delay;
    t->mask = slots - 1;
    t->slot_count = slots;
    t->counter = 1;
    t->compare_template = slotWord(0, MAGIC_SLOT_IN_USE, 0, 0);
    magicNumber_bootByte();
    t->lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (t->lock == nullptr) {
        syslogx(LOG_ERR_P, "magicNumber_createMem() semMCreate magic failed");
    }
    for (auto& slot : tables) {
        magicNumber_table_t* expected = nullptr;
        if (slot.compare_exchange_strong(expected, t)) {
            break;
        }
    }
    return t;
}

void magicNumber_destroyMemForTest(magicNumber_table_t* table) {
    if (table == nullptr) {
        return;
    }
    for (auto& slot : tables) {
        // Set anew for each entry, because a failed exchange overwrites it. The entry goes before
        // the lock and the memory, so later collection passes do not find the table.
        magicNumber_table_t* expected = table;
        slot.compare_exchange_strong(expected, nullptr);
    }
    if (table->lock != nullptr) {
        semDelete(table->lock);
    }
    free(table);
}

uint32_t magicNumber_getNewMagic(magicNumber_table_t* t) {
    if (t == nullptr || !lockTable(t, "magicNumber_getNewMagic()")) {
        return 0;
    }
    uint32_t handle = 0;
    // Two slots stay unused (slot 0 and one spare), so at most slot count - 2 handles are in use
    // or awaiting release and the search below always ends.
    if (t->in_use + t->awaiting_release + 2 < t->slot_count) {
        // The counter keeps its place between calls, so a freed slot is not issued again until the
        // search comes round to it. With 65,536 slots each round also raises the generation, so
        // counter 0x00030005 means slot 5, generation 3.
        while ((t->counter & t->mask) == 0 || t->slots[t->counter & t->mask] != 0) {
            t->counter++;
        }
        uint8_t boot = magicNumber_bootByte();
        uint8_t generation = static_cast<uint8_t>(t->counter >> 16);
        t->slots[t->counter & t->mask] = slotWord(0, MAGIC_SLOT_IN_USE, generation, boot);
        handle = (t->counter & 0x00FFFFFF) | (static_cast<uint32_t>(boot) << 24);
        t->in_use++;
        t->counter++;
    }
    semGive(t->lock);
    return handle;
}

int32_t magicNumber_magic2index(magicNumber_table_t* t, uint32_t handle) {
    if (t == nullptr || !lockTable(t, "magicNumber_magic2index()")) {
        return -1;
    }
    int32_t index = validIndex(t, handle);
    semGive(t->lock);
    return index;
}

int magicNumber_deleteMagic(magicNumber_table_t* t, uint32_t handle) {
    return deleteHandle(t, handle, true, "magicNumber_deleteMagic()");
}

int magicNumber_deleteMagic_noTimeout(magicNumber_table_t* t, uint32_t handle) {
    return deleteHandle(t, handle, false, "magicNumber_deleteMagic_noTimeout()");
}

void magicNumber_garbageCollection(magicNumber_table_t* t) {
    if (t == nullptr || !lockTable(t, "magicNumber_garbageCollection()")) {
        return;
    }
    // A copy, since awaiting_release drops during the walk; at zero every waiting slot has had its
    // one step and the scan ends early.
    uint32_t remaining = t->awaiting_release;
    uint32_t index = t->counter & t->mask;
    for (uint32_t examined = 0; examined < t->slot_count && remaining > 0; examined++) {
        uint32_t word = t->slots[index];
        if (slotState(word) == MAGIC_SLOT_AWAITING_RELEASE) {
            uint8_t countdown = slotCountdown(word);
            // The slot is freed one pass after its countdown reaches 0: a delay of 2 goes to 1,
            // then to 0, and the third pass frees it.
            if (countdown == 0) {
                t->slots[index] = 0;
                t->awaiting_release--;
            } else {
                t->slots[index] = slotWord(countdown - 1, MAGIC_SLOT_AWAITING_RELEASE, 0, 0);
            }
            remaining--;
        }
        index = (index - 1) & t->mask;
    }
    semGive(t->lock);
}

void magicNumber_collect_1s() {
    for (auto& slot : tables) {
        magicNumber_table_t* t = slot.load(std::memory_order_acquire);
        if (t != nullptr) {
            magicNumber_garbageCollection(t);
        }
    }
}
