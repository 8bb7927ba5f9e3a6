// Descriptors of the block types built into this process.
#pragma once

#include "compute/awm_man.h"

extern const awm_entry_t entry_0x0C_condeval;
extern const awm_entry_t entry_0x0D_condcomb;
extern const awm_entry_t entry_0x0E_gearlookup;
extern const awm_entry_t entry_0x0F_hysteresis;
extern const awm_entry_t entry_0x10_math;
extern const awm_entry_t entry_0x11_condfunc;
extern const awm_entry_t entry_0x13_grpadj2;
extern const awm_entry_t entry_0x14_adjust;
extern const awm_entry_t entry_0x15_toggle;

// Shared steps of the blocks.
inline uint8_t awm_meas_nothing(void*, uint32_t) {
    return 1;
}
inline uint16_t awm_latency_none(void*) {
    return 0;
}
inline uint8_t awm_release_none(void*) {
    return 0;
}
// Presets a cell (NaN when it is subscribed) and subscribes its specification at the raster.
void awm_cell_subscribe(const awm_input_spec_t& spec, awm_input_cell_t& cell, uint16_t raster);
// Forgets that the group adjustments saw the end of the start phase (a restart, in tests).
void awm_grpadj_reset_boot();

// The block instance of the channel named by a channel id, or nullptr.
template <typename T>
T* awm_instance_of(uint32_t channel) {
    vc_data_t* e = awm_man_get_cfg(channel);
    return e != nullptr ? static_cast<T*>(e->instance) : nullptr;
}
