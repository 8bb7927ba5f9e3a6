// Model-code host: binds up to three model-code partitions into the rasters. Partition n offers
// the hook "codegen_hookPartition_P%d", found by name through the kernel's symbol lookup;
// the hook answers for each of 28 slots the step function (or, for slot 22, the conversion
// table) the partition provides.
#pragma once

#include <cstdint>

inline constexpr uint32_t SIMULINK_PARTITIONS = 3;
inline constexpr uint32_t SIMULINK_SLOTS = 28;
inline constexpr uint32_t SIMULINK_SLOT_LAPRASTER = 16;
inline constexpr uint32_t SIMULINK_SLOT_EVENTINIT = 21;
inline constexpr uint32_t SIMULINK_SLOT_CONVTABLE = 22;
inline constexpr uint32_t SIMULINK_SLOT_INIT = 23;
inline constexpr uint32_t SIMULINK_SLOT_TERMINATE = 24;

// A partition's hook: the entry of a slot, or null.
using SimulinkHook = void* (*)(uint32_t slot);

// 1 on success, 0 when a partition failed (start-up then ends).
uint8_t simulink_initialize();
uint8_t codegen_wrapperInit(SimulinkHook hook, uint32_t partition);
// Calls the entry of the slot; only the low byte of the partition index counts.
void callSimulinkFunc(uint32_t slot, uint32_t partition);
// Whether a partition has a function in this slot (callSimulinkFunc runs anything for it).
uint8_t simulink_slotHasFunc(uint32_t slot);
// Feeds digital inputs 4 to 7 into the signal-page variables B_rev1 .. B_rev4 (100 ms).
void rev_in_rvt_100ms();

// Where rev_in_rvt_100ms reads the digital inputs (set by the composition root).
void simulink_setDigitalIn(uint8_t (*digitalIn)(uint32_t channel));
