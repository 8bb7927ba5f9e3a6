// Handle tables: 32-bit handles ("magic numbers") that name objects of the measurement bus across
// tasks, processes and devices. A handle carries its slot index (bits 0..15), the generation of
// the slot (bits 16..23) and the low byte of the issuing process's boot counter (bits 24..31), so
// a late handle of a closed object or of an earlier boot is refused. 0 is never a handle.
#pragma once

#include <cstdint>

#include "platform/rtos/rtos.h"

// Size and release delay (collection passes) of every table of the bus.
inline constexpr uint32_t MAGIC_TABLE_SLOTS = 65536;
inline constexpr uint32_t MAGIC_RELEASE_DELAY = 240;

// Slot states.
inline constexpr uint8_t MAGIC_SLOT_FREE = 0;
inline constexpr uint8_t MAGIC_SLOT_IN_USE = 1;
inline constexpr uint8_t MAGIC_SLOT_AWAITING_RELEASE = 2;

// One zeroed block: the fields below, then one slot word per slot. A slot word holds the
// countdown in bits 0..7, the state in bits 8..15, the generation in bits 16..23 and the boot
// byte in bits 24..31, so that a valid handle's slot word is (handle & 0xFFFF0000) | template.
struct magicNumber_table_t {
    uint32_t in_use;
    uint32_t awaiting_release;
    uint32_t release_delay;
    uint32_t mask;
    uint32_t slot_count;
    uint32_t counter;
    uint32_t compare_template;
    SEM_ID lock;
    uint32_t slots[1];  // slot_count words
};

// Table of `slots` (a power of two, at most 65,536) slot words; nullptr without memory or for
// an unusable slot count. Every table created is collected by magicNumber_collect_1s().
magicNumber_table_t* magicNumber_createMem(uint32_t slots, uint32_t release_delay);
// New handle, or 0 (null table, full table, lock failure).
uint32_t magicNumber_getNewMagic(magicNumber_table_t* table);
// Slot index of a valid handle, or -1.
int32_t magicNumber_magic2index(magicNumber_table_t* table, uint32_t handle);
// 1: valid, now awaiting release; 0: null table, handle 0 or not valid; -1: lock failure.
int magicNumber_deleteMagic(magicNumber_table_t* table, uint32_t handle);
// As magicNumber_deleteMagic, but the slot is free at once.
int magicNumber_deleteMagic_noTimeout(magicNumber_table_t* table, uint32_t handle);
// One collection pass.
void magicNumber_garbageCollection(magicNumber_table_t* table);

// One collection pass of every table of the process (the FIFO table, the measurement server's
// and the gateway's); runs once a second on the 1000 ms raster.
void magicNumber_collect_1s();

// The low byte of the boot counter that every table stamps into its handles (read once).
uint8_t magicNumber_bootByte();
