/*
 * Keeps a ring of the latest laps with time and fuel, held in memory and in NVRAM, and serialises
 * it for the bus. Appending and reading out both begin by loading the ring from NVRAM and checking
 * its two counters, which reveal an interrupted append. A reset empties both copies, but once
 * power-down has been announced the first reset keeps the old ring aside, and readers get that one
 * from then on.
 */
#include "logging/events/sb_lapstack.h"
#include "logging/events/sb_lapstack_test_seams.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "bus/bus_wire.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"

namespace {

tLapStack lapStack;
// The ring as it was before the first reset after power-down was announced; valid only while
// lapStackPdValid is set.
tLapStack lapStackPd;
bool lapStackPdValid = false;
bool powerDown = false;
// The command task (fuel answers), "r_sblk_task" (time-outs) and the lap counters (outing
// changes) all change the ring and its NVRAM copy: one at a time.
std::recursive_mutex lock;

// Fixes the stored layout, fuel with the low byte first. decode must mirror it, or entries already
// in NVRAM are misread.
void encode(const tLapStackEntry& e, uint8_t* p) {
    p[0] = e.lap;
    p[1] = e.minutes;
    p[2] = e.seconds;
    p[3] = e.hundredths;
    p[4] = static_cast<uint8_t>(e.fuel);
    p[5] = static_cast<uint8_t>(e.fuel >> 8);
}

tLapStackEntry decode(const uint8_t* p) {
    return {p[0], p[1], p[2], p[3], static_cast<uint16_t>(p[4] | (p[5] << 8))};
}

void storeCounters() {
    const uint8_t c[4] = {
        static_cast<uint8_t>(lapStack.writeCount), static_cast<uint8_t>(lapStack.writeCount >> 8),
        static_cast<uint8_t>(lapStack.entryCount), static_cast<uint8_t>(lapStack.entryCount >> 8)};
    nvram_dbs_write(nvram_lapStackCnt.id, 0, c, sizeof c);
}

void storeEntry(uint32_t slot) {
    uint8_t b[SB_LAPSTACK_ENTRY_SIZE];
    encode(lapStack.entry[slot], b);
    nvram_dbs_write(nvram_lapStack.id, slot, b, sizeof b);
}

void clearHistory() {
    memset(&lapStack, 0, sizeof lapStack);
    // The zeroed counters are stored before the entries, so a clearing that is cut off already
    // reads back as an empty ring.
    storeCounters();
    for (uint32_t i = 0; i < SB_LAPSTACK_ENTRIES; ++i) {
        storeEntry(i);
    }
}

}  // namespace

tLapStackEntry sb_lapstack_entry(uint32_t lap, uint32_t t, float fuel) {
    tLapStackEntry e{};
    e.lap = static_cast<uint8_t>(lap);
    // The time is in hundredths of a second: 9234 gives 1 minute, 32 seconds and 34 hundredths.
    e.minutes = static_cast<uint8_t>((t / 100) / 60);
    e.seconds = static_cast<uint8_t>((t / 100) % 60);
    e.hundredths = static_cast<uint8_t>(t % 100);
    const double f = std::round(static_cast<double>(fuel) * 100.0);  // half away from zero
    // Fuel is kept in hundredths, limited to 16 bits: 12.34 becomes 1234, and 655.35 or more
    // becomes 0xFFFF. The negated comparison sends NaN to 0 along with zero and negative values.
    e.fuel = !(f > 0.0) ? 0 : (f >= 65535.0 ? 0xFFFF : static_cast<uint16_t>(f));
    return e;
}

void sb_lapstack_check_read() {
    std::lock_guard<std::recursive_mutex> g(lock);
    uint8_t c[4] = {};
    const int32_t n = nvram_dbs_read(static_cast<int32_t>(nvram_lapStackCnt.id), 0, c, sizeof c);
    if (n != 4) {
        syslogx(LOG_ERR_P,
                "sb_lapstack_check_read: error reading lapstack entry, num %u != %u; initializing",
                static_cast<unsigned>(n), 4u);
        clearHistory();
        return;
    }
    for (uint32_t i = 0; i < SB_LAPSTACK_ENTRIES; ++i) {
        uint8_t b[SB_LAPSTACK_ENTRY_SIZE];
        const int32_t got = nvram_dbs_read(static_cast<int32_t>(nvram_lapStack.id), i, b, sizeof b);
        if (got != SB_LAPSTACK_ENTRY_SIZE) {
            syslogx(LOG_ERR_P,
                    "sb_lapstack_check_read: error reading lapstack cnt %u, num %u != %u; "
                    "initializing",
                    i, static_cast<unsigned>(got), 6u);
            clearHistory();
            return;
        }
        lapStack.entry[i] = decode(b);
    }
    lapStack.writeCount = static_cast<uint16_t>(c[0] | (c[1] << 8));
    lapStack.entryCount = static_cast<uint16_t>(c[2] | (c[3] << 8));
    if (lapStack.writeCount == lapStack.entryCount) {
        return;
    }
    // An append raises writeCount first and entryCount last, so 12 against 11 means it was cut off
    // in between. Going back to 11 makes the next append use the same slot again.
    if (lapStack.writeCount == lapStack.entryCount + 1) {
        syslogx(LOG_ERR_P,
                "sb_lapstack_check_read: last entry not written correctly, deleting last entry");
        lapStack.writeCount = lapStack.entryCount;
        storeCounters();
        return;
    }
    syslogx(LOG_ERR_P, "sb_lapstack_check_read: lapstack corrupt, deleting...");
    clearHistory();
}

void sb_lapstack_add_entry(uint32_t lap, uint32_t lapTime, float fuel) {
    std::lock_guard<std::recursive_mutex> g(lock);
    const tLapStackEntry e = sb_lapstack_entry(lap, lapTime, fuel);
    sb_lapstack_check_read();
    // The write counter goes first, so that an append cut off by a power loss is found.
    const uint32_t slot = lapStack.writeCount % SB_LAPSTACK_ENTRIES;
    lapStack.writeCount++;
    storeCounters();
    lapStack.entry[slot] = e;
    storeEntry(slot);
    // Raised only when the entry is stored; this makes the counters equal again and the append
    // valid.
    lapStack.entryCount++;
    storeCounters();
}

int sb_lapstack_reset_history() {
    std::lock_guard<std::recursive_mutex> g(lock);
    // Only the first reset saves the ring; a second one would replace the saved laps with the
    // emptied ring.
    if (powerDown && !lapStackPdValid) {
        lapStackPd = lapStack;
        lapStackPdValid = true;
    }
    clearHistory();
    return 0;
}

uint32_t sb_lapstack_get(uint8_t* dst, uint32_t room) {
    if (room < 2) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(lock);
    sb_lapstack_check_read();
    const tLapStack& s = lapStackPdValid ? lapStackPd : lapStack;
    const uint32_t n = s.entryCount;
    const uint32_t count = n < SB_LAPSTACK_ENTRIES ? n : SB_LAPSTACK_ENTRIES;
    // Once the ring is full, the next slot to be written holds the oldest lap. With 10 slots and
    // 23 laps, reading starts at slot 3 and ends at slot 2, oldest first.
    const uint32_t first = n < SB_LAPSTACK_ENTRIES ? 0 : n % SB_LAPSTACK_ENTRIES;
    uint32_t used = 2;
    uint16_t copied = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Two bytes must stay free behind each entry. A room of 16 takes two entries and returns
        // 14; the count at the front is written last, so it matches what was copied.
        if (used + SB_LAPSTACK_ENTRY_SIZE + 2 > room) {
            syslogx(LOG_DEBUG_P,
                    "sb_lapstack_get(): canceled copy of LapStack to SB. Size error. alloc. "
                    "remsize: %d, size: %d ",
                    static_cast<int>(room - used), SB_LAPSTACK_ENTRY_SIZE);
            break;
        }
        const tLapStackEntry& e = s.entry[(first + i) % SB_LAPSTACK_ENTRIES];
        uint8_t* p = dst + used;
        p[0] = e.lap;
        p[1] = e.minutes;
        p[2] = e.seconds;
        p[3] = e.hundredths;
        bus_put16(p + 4, e.fuel);
        used += SB_LAPSTACK_ENTRY_SIZE;
        ++copied;
    }
    bus_put16(dst, copied);
    return used;
}

void sb_lapstack_power_down() {
    powerDown = true;
}

const tLapStack& sb_lapstack_current() {
    return lapStack;
}

// NVRAM is left alone, so the next check loads whatever is stored there.
void sb_lapstack_resetForTest() {
    std::lock_guard<std::recursive_mutex> g(lock);
    memset(&lapStack, 0, sizeof lapStack);
    lapStackPdValid = false;
    powerDown = false;
}
