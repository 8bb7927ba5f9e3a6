// Lap stack of the status block: the history of the last 256 laps (lap number, lap time, fuel
// used) in a ring mirrored in NVRAM (item 1: write counter and entry count, item 2: the 256
// entries), repaired when a power loss cut an append short, with a power-down copy that keeps the
// old history for the last status block when the lap counters reset it at power down.
#pragma once

#include <cstdint>

inline constexpr int SB_LAPSTACK_ENTRIES = 256;
inline constexpr int SB_LAPSTACK_ENTRY_SIZE = 6;

struct tLapStackEntry {
    uint8_t lap;
    uint8_t minutes;
    uint8_t seconds;
    uint8_t hundredths;
    uint16_t fuel;  // fuel used x 100
};

struct tLapStack {
    uint16_t writeCount;
    uint16_t entryCount;
    tLapStackEntry entry[SB_LAPSTACK_ENTRIES];
};

// Appends one lap: lap time in 1/100 s, fuel in litres.
void sb_lapstack_add_entry(uint32_t lap, uint32_t lapTime, float fuel);
// Clears the history (an outing change); 0.
int sb_lapstack_reset_history();
// Copies the lap stack into a status block: u16 number of entries, then the entries oldest
// first (fuel big-endian). Returns the bytes written (0 when room is below 2).
uint32_t sb_lapstack_get(uint8_t* destination, uint32_t room);
// Reads the NVRAM copy and repairs it (a cut-off append, inconsistent counters).
void sb_lapstack_check_read();
// At power down: a later reset keeps the old history in the power-down copy.
void sb_lapstack_power_down();
// The entry of one lap as stored.
tLapStackEntry sb_lapstack_entry(uint32_t lap, uint32_t lapTime, float fuel);
