// Speed-capture core driver.
#include "inputs/rotspeed.h"

#include "frame/fpga_ipcore.h"
#include "frame/syslogx.h"
#include "inputs/digital_io.h"
#include "platform/fpga/fpga.h"

namespace {

// Sets up the speed-capture channels through memory-mapped registers and turns their measurements
// into hertz. RotationalSpeed_Init checks the core and enables it, RotationalSpeed_InitChan writes
// a channel's filter, window and timeout settings, and RotationalSpeed_GetSpeed reads the result.
// Several settings share one register, so single fields are changed by reading, masking and
// writing back. Times are given in seconds and held as ticks in the low 24 bits.
constexpr uint32_t CORES = 1;
constexpr uint32_t CHANNELS_PER_CORE = 8;
constexpr uintptr_t pt_rotational_regs[CORES] = {FPGA_REVC_BASE};
constexpr double TICKS_PER_SECOND = REVC_TICKS_PER_SECOND;
constexpr uint32_t SPEED_TYPE_OUTPUT_FIRST = 10;

uintptr_t filterReg(uint32_t core, uint8_t c) {
    return pt_rotational_regs[core] + revcFilterReg(c);
}
uintptr_t windowReg(uint32_t core, uint8_t c) {
    return pt_rotational_regs[core] + revcWindowReg(c);
}
uintptr_t tmaxReg(uint32_t core, uint8_t c) {
    return pt_rotational_regs[core] + revcTmaxReg(c);
}
uintptr_t resultReg(uint32_t core, uint8_t c) {
    return pt_rotational_regs[core] + revcResultReg(c);
}

// The value must already be shifted to the field's position; bits outside the mask are dropped and
// the register's other bits are kept. Read and write are separate accesses, so two tasks must not
// change fields of the same register at once.
void writeField(uintptr_t address, uint32_t mask, uint32_t value) {
    fpgaWrite32(address, (fpgaRead32(address) & ~mask) | (value & mask));
}

// Seconds to ticks, the fraction dropped; negative gives 0.
uint32_t ticks(float seconds) {
    // Computed in double, since a float cannot hold every tick count above 2^24. Example at 50
    // MHz: 0.001 s gives 50000 ticks.
    const double t = static_cast<double>(seconds) * TICKS_PER_SECOND;
    // Converting a value too large for uint32_t would be undefined, so it is held at the maximum.
    return t <= 0.0 ? 0u : (t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t));
}

// The core of a channel, the channel reduced to its number in the core; false (logged) for a
// channel the unit does not have.
bool selectCore(uint8_t* channel, uint32_t* core) {
    // Checked before the division, so an unsupported number leaves both outputs untouched.
    // Channels 0 to 3 all fall in core 0 and keep their number.
    if (*channel >= REVC_CHANNELS) {
        syslogx(LOG_ERR_P,
                "RotationalSpeed selectCore called with unsupported channel number %d, max. "
                "supported: %d",
                static_cast<int>(*channel), static_cast<int>(REVC_CHANNELS));
        return false;
    }
    *core = *channel / CHANNELS_PER_CORE;
    *channel = static_cast<uint8_t>(*channel % CHANNELS_PER_CORE);
    return true;
}

}  // namespace

uint32_t RotationalSpeed_GetId(uint32_t core) {
    return core < CORES ? fpgaRead32(pt_rotational_regs[core] + REVC_REG_ID) : 0;
}

uint32_t RotationalSpeed_GetVersion(uint32_t core) {
    return core < CORES ? fpgaRead32(pt_rotational_regs[core] + REVC_REG_VERSION) : 0;
}

uint32_t RotationalSpeed_Init() {
    // All cores are checked before one is enabled, so a failed check returns 0 with nothing
    // switched on.
    for (uint32_t core = 0; core < CORES; ++core) {
        if (fpga_IPCoreCompatibilityCheck(RotationalSpeed_GetId(core), REVC_ID,
                                          RotationalSpeed_GetVersion(core),
                                          REVC_ACCEPTED_VERSION) != 1) {
            return 0;
        }
    }
    for (uint32_t core = 0; core < CORES; ++core) {
        fpgaWrite32(pt_rotational_regs[core] + REVC_REG_CONTROL, REVC_CONTROL_ENABLE);
    }
    return 1;
}

// Each setting is handled on its own: a tmin or filter value out of range is logged and leaves its
// field as it was, while the other settings are still written.
void RotationalSpeed_InitChan(uint8_t channel, float zmin, float tmax, float tmin,
                              uint8_t filter_th, uint8_t filter_hy, uint8_t edge) {
    if (channel >= REVC_CHANNELS) {
        syslogx(LOG_ERR_P, "RotationalSpeed channel no %i doesn't exist on this target!",
                static_cast<int>(channel));
        return;
    }
    const uint32_t core = 0;
    writeField(filterReg(core, channel), 1u << 24, static_cast<uint32_t>(edge & 1u) << 24);
    // The fraction is dropped and the low 8 bits are kept, so 3.7 is stored as 3; zero and
    // negative values store 0. The field is the top byte of the window register, above the 24 bits
    // of tmin.
    const uint32_t z = zmin <= 0.0f ? 0u : static_cast<uint32_t>(zmin) & 0xFFu;
    writeField(windowReg(core, channel), 0xFF000000u, z << 24);
    RotationalSpeed_SetTmax(channel, tmax);
    if (tmin < 0.0f || tmin > 0.5f) {
        syslogx(LOG_ERR_P, "RotationalSpeed Tmin: %f of channel %i out of range 0...0.5!",
                static_cast<double>(tmin), static_cast<int>(channel));
    } else {
        writeField(windowReg(core, channel), 0x00FFFFFFu, ticks(tmin));
    }
    // The filter register holds filter_th in bits 0 to 5, filter_hy in bits 16 to 21 and the edge
    // in bit 24, hence the limit of 63 for both.
    if (filter_th <= 63) {
        writeField(filterReg(core, channel), 0x3Fu, filter_th);
    } else {
        syslogx(LOG_ERR_P, "RotationalSpeed Filter_Th: %i of channel %i out of range 0...63!",
                static_cast<int>(filter_th), static_cast<int>(channel));
    }
    if (filter_hy <= 63) {
        writeField(filterReg(core, channel), 0x3Fu << 16, static_cast<uint32_t>(filter_hy) << 16);
    } else {
        syslogx(LOG_ERR_P, "RotationalSpeed Filter_Hy: %i of channel %i out of range 0...63!",
                static_cast<int>(filter_hy), static_cast<int>(channel));
    }
}

void RotationalSpeed_SetChanType(uint8_t channel, uint8_t type) {
    if (channel >= REVC_CHANNELS) {
        syslogx(LOG_ERR_P, "RotationalSpeed_SetChanType() undefined channel # %d",
                static_cast<int>(channel));
        return;
    }
    // The output is inverted: type 0 sets it to 1 and any other type to 0. Channel 2 uses output
    // 12.
    digital_ioOut(SPEED_TYPE_OUTPUT_FIRST + channel, type == 0 ? 1 : 0);
}

float RotationalSpeed_GetSpeed(uint8_t channel) {
    if (channel >= REVC_CHANNELS) {
        syslogx(LOG_ERR_P, "RotationalSpeed channel no %i doesn't exist on this target!",
                static_cast<int>(channel));
        return 0.0f;
    }
    // One read delivers the count and the duration together, so they belong to the same
    // measurement. Example: count 4 and 200000 ticks give a period of 50000, which at 50 MHz is
    // 1000 Hz.
    const uint32_t result = fpgaRead32(resultReg(0, channel));
    const uint32_t n = result >> 24;
    const uint32_t t = result & 0x00FFFFFFu;
    // Without counted periods there is no speed, and the division below would be by zero.
    if (n == 0) {
        return 0.0f;
    }
    // Integer division drops the fraction, so a duration shorter than the count gives a period of
    // 0.
    const uint32_t period = t / n;
    if (period == 0) {
        return 0.0f;  // a zero duration names no frequency
    }
    return static_cast<float>(TICKS_PER_SECOND / period);
}

// Takes the register value directly, and changes only the top byte so that tmin in the same
// register survives.
void RotationalSpeed_SetZmin(uint8_t channel, uint8_t zmin) {
    uint32_t core = 0;
    if (selectCore(&channel, &core)) {
        writeField(windowReg(core, channel), 0xFF000000u, static_cast<uint32_t>(zmin) << 24);
    }
}

uint32_t RotationalSpeed_GetZmin(uint8_t channel) {
    uint32_t core = 0;
    return selectCore(&channel, &core) ? fpgaRead32(windowReg(core, channel)) >> 24 : 0;
}

void RotationalSpeed_SetTmax(uint8_t channel, float seconds) {
    uint32_t core = 0;
    if (selectCore(&channel, &core)) {
        const uintptr_t r = tmaxReg(core, channel);
        // The register's top byte is carried over from its current content.
        fpgaWrite32(r, ticks(seconds) | (fpgaRead32(r) & 0xFF000000u));
    }
}

// Converts the low 24 bits back to seconds, so the value read can be up to one tick below the one
// set. An unsupported channel is logged and reads as 0.
float RotationalSpeed_GetTmax(uint8_t channel) {
    uint32_t core = 0;
    if (!selectCore(&channel, &core)) {
        return 0.0f;
    }
    return static_cast<float>((fpgaRead32(tmaxReg(core, channel)) & 0x00FFFFFFu) /
                              TICKS_PER_SECOND);
}

// Reads the part of the window register below zmin; 50000 ticks at 50 MHz come back as 0.001 s.
float RotationalSpeed_GetTmin(uint8_t channel) {
    uint32_t core = 0;
    if (!selectCore(&channel, &core)) {
        return 0.0f;
    }
    return static_cast<float>((fpgaRead32(windowReg(core, channel)) & 0x00FFFFFFu) /
                              TICKS_PER_SECOND);
}

// For this and the next getter, 0 may be the stored setting or the answer for an unsupported
// channel, which is also logged.
uint32_t RotationalSpeed_GetFilter_Th(uint8_t channel) {
    uint32_t core = 0;
    return selectCore(&channel, &core) ? fpgaRead32(filterReg(core, channel)) & 0x3Fu : 0;
}

uint32_t RotationalSpeed_GetFilter_Hy(uint8_t channel) {
    uint32_t core = 0;
    return selectCore(&channel, &core) ? (fpgaRead32(filterReg(core, channel)) >> 16) & 0x3Fu : 0;
}

uint32_t RotationalSpeed_GetFilter_Edge(uint8_t channel) {
    uint32_t core = 0;
    if (!selectCore(&channel, &core)) {
        return 0;
    }
    return (fpgaRead32(pt_rotational_regs[core] + REVC_REG_CONTROL) >> (channel + 1)) & 1u;
}

// Accepts the call and does nothing.
void RotationalSpeed_ChannelError(uint32_t) {}
