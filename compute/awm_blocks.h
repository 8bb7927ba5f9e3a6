// Descriptors of the block types built into this process.
#pragma once

#include <optional>

#include "compute/awm_man.h"
#include "frame/peer_table.h"
#include "frame/syslogx.h"

#define AWM_BLOCK(type, entry) extern const awm_entry_t entry;
#include "compute/awm_block_types.def"
#undef AWM_BLOCK

// The PWM frequency and the unit's PWM output number of a PWM output channel (0 without one).
float awm_0x09_pwmout_frequency(uint16_t vc);
uint16_t awm_0x09_pwmout_output(uint16_t vc);

// What the LED block uses of the display: the brightness level and the colour curves of each
// component at a percentage. Null members: level 0, the percentage applied as it stands.
#define AWM_LED_PEERS_MEMBERS(X)                                             \
    X(uint8_t, display_brightness, ())                                       \
    X(float, display_brightness_led_red, (float component, float percent))   \
    X(float, display_brightness_led_green, (float component, float percent)) \
    X(float, display_brightness_led_blue, (float component, float percent))

struct AwmLedPeers {
    AWM_LED_PEERS_MEMBERS(PEER_MEMBER)
};
void awm_0x0B_led_setPeers(const AwmLedPeers& peers);
// Forces the LEDs of the mask of each position in the position mask (bit 0 top, 1 left, 2 right)
// to a colour word 0xRRGGBB00 until the mask changes; reachable by name for model code.
extern "C" void awm_0x0B_led_overwrite(uint8_t positions, uint16_t leds, uint32_t colour);

// Filter chain accessors (neutral values for a null context).
uint16_t awm_fir_filter_link_count(void* context);
uint8_t awm_fir_filter_get_pid(void* context);
uint16_t awm_fir_filter_get_VC_NUM(void* context);
uint16_t awm_fir_filter_get_raster(void* context);
void awm_fir_filter_ini();

// Curve of last index n (n + 1 points): bisection with the top index capped at 15, linear
// interpolation, extrapolation by the first and last segments.
void awm_0x02_binarysearch(uint32_t* lower, uint32_t* upper, float x, const float* xs, uint32_t n);
void awm_0x02_lookup(float* y, const float* ys, float x, const float* xs, uint32_t n);
void awm_0x03_binarysearch(uint32_t* lower, uint32_t* upper, float x, const float* xs, uint32_t n);
void awm_0x03_lookup(float* y, const float* ys, float x, const float* xs, uint32_t n);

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
// Presets a cell (NaN when it is subscribed) and subscribes the input it names at the raster.
void awm_cell_subscribe(const awm_input_ref_t& ref, awm_input_cell_t& cell, uint16_t raster);

// The block instance of the channel named by a channel id, or nullptr.
template <typename T>
T* awm_instance_of(uint32_t channel) {
    vc_data_t* e = awm_man_get_cfg(channel);
    return e != nullptr ? static_cast<T*>(e->instance) : nullptr;
}

// What the log line of an unknown subchannel shows besides the set-up's name.
enum class awm_sub_detail : uint8_t { none, channel, sub };

// Measurement set-up of the subchannel a channel id names (its low byte). `pick(sub)` gives the
// address of that subchannel's value (nullptr: nothing to read, the value stays as it is), or
// std::nullopt for a subchannel the block has not: that one is logged under the block's set-up
// name and reads `invalid` (the error toggle; nullptr refuses it, the value stays as it is).
// Each call site keeps a flood limit of its own, as its pick is a type of its own.
// False for an unknown subchannel.
template <typename Pick>
bool awm_sub_setup(uint32_t channel, void** value, const char* name, Pick pick,
                   awm_sub_detail detail = awm_sub_detail::none, void* invalid = &error_toggle) {
    const uint32_t sub = channel & 0xFF;
    const std::optional<void*> known = pick(sub);
    if (known.has_value()) {
        if (*known != nullptr)
            *value = *known;
        return true;
    }
    switch (detail) {
        case awm_sub_detail::none:
            SYSLOGX_FLOOD(LOG_ERR_P, "%s: invalid subchannel measurement request", name);
            break;
        case awm_sub_detail::channel:
            SYSLOGX_FLOOD(LOG_ERR_P, "%s: invalid subchannel measurement request (0x%08X)", name,
                          channel);
            break;
        case awm_sub_detail::sub:
            SYSLOGX_FLOOD(LOG_ERR_P, "%s: invalid subchannel (%d) measurement request", name,
                          static_cast<int>(sub));
            break;
    }
    if (invalid != nullptr)
        *value = invalid;
    return false;
}

// The set-up of a block that hands out the values of its instance: without an instance nothing is
// read (the value stays as it is, no context); with one, the subchannel as awm_sub_setup maps it
// through `pick(instance, sub)`, and the instance is the measurement's context.
template <typename T, typename Pick>
T* awm_instance_sub_setup(uint32_t channel, void** value, const char* name, Pick pick,
                          awm_sub_detail detail = awm_sub_detail::none) {
    T* c = awm_instance_of<T>(channel);
    if (c == nullptr)
        return nullptr;
    awm_sub_setup(
        channel, value, name, [c, &pick](uint32_t sub) { return pick(*c, sub); }, detail);
    return c;
}
