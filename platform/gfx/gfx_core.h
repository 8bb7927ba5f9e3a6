// The simulated graphics core: a register window at 0x80000000 (register n at + 4·n) and a
// display-list engine. Writing a display-list address to register 50 runs that list at once;
// its end sets the finished flag 0x20 and raises interrupt 91, which the kernel part posts to
// the connected queue as the value of the interrupt control register (48).
#pragma once

#include <cstdint>

inline constexpr uintptr_t GFX_CORE_BASE = 0x80000000u;
inline constexpr unsigned GFX_REG_STATUS = 0, GFX_REG_IRQCTL = 48, GFX_REG_DLISTSTART = 50;
inline constexpr unsigned GFX_CORE_IRQ = 91;
inline constexpr uint32_t GFX_STATUS_ENUM_DONE = 0x10, GFX_STATUS_DLIST_DONE = 0x20;

// Display lists live in the process; the core knows them by a 32-bit address handed out here.
using GfxCoreList = void (*)(void* context);
uint32_t gfxCoreAddList(GfxCoreList run, void* context);  // 0 when the table is full
void gfxCoreRemoveList(uint32_t address);

void gfxCoreEnsure();  // adds the register window (idempotent)
// Test knob: sets finished flags as the core would and raises its interrupt.
bool gfxCoreRaise(uint32_t status);
uint32_t gfxCoreListsRun();  // display lists run since start
