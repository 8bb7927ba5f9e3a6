// PWM output (0x09): checks its record, subscribes its input, finds the unit's PWM output of the
// channel and offset-adjusts its curve. It computes no output value; its sub-channels read 0.
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "frame/syslogx.h"

namespace {

// Gives each channel an instance that holds the subscribed input, the frequency and the output
// number decoded from the board assignment, which the two functions at the end hand to other code.
// Set-up has to run first and shutdown ends the input subscription before it frees the memory. The
// adjustment needs no instance: it evaluates the curve from the record in the channel entry and
// writes the offset into the channel's adjustment data.
constexpr uint16_t PWMOUT_LEN = 216;
constexpr uint32_t CURVE_MAX = 16;

struct awm_pwmout_inst_t {
    const uint8_t* record;
    awm_input_ref_t ref;
    awm_input_cell_t cell;
    float duty;
    float frequency;
    uint16_t output;
    uint16_t vc;
    uint16_t sub[3];
};

void* awm_0x09_pwmout_ini(const uint8_t* rec, uint16_t vc, uint32_t* raster) {
    *raster = 3;
    awm_input_ref_t ref;
    awm_read_input_ref(rec + 0x28, &ref);
    // A record without an input address gets no instance; the code below treats a null instance as
    // a valid case.
    if (ref.address == 0)
        return nullptr;
    auto* p = new (std::nothrow) awm_pwmout_inst_t{};
    if (p == nullptr)
        return nullptr;
    p->ref = ref;
    awm_cell_subscribe(p->ref, p->cell, 3);
    p->record = rec;
    p->vc = vc;
    p->duty = -1.0f;
    // A curve that is too long is only logged here and the block still starts, because the
    // adjustment limits the count itself.
    const uint16_t n = awm_rd16(rec + 0x4C);
    if (n > CURVE_MAX)
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_0x09_pwmout_ini: excessive data table size 'curve.len': %d, MAX: %d",
                      static_cast<int>(n), static_cast<int>(CURVE_MAX));
    const uint16_t board = awm_man_get_adc_chan(vc);
    // With bit 0x400 set, the low byte is an output number counted from 1, so 0x403 gives output
    // 2. Without the bit the output is 0.
    p->output = (board & 0x400) != 0 ? static_cast<uint16_t>((board & 0xFF) - 1) : 0;
    // A frequency of 0 in the record selects the default of 100.
    const float f = awm_rdf32(rec + 0xD0);
    p->frequency = f == 0.0f ? 100.0f : f;
    return p;
}

uint16_t awm_0x09_pwmout_getCfgLen() {
    return PWMOUT_LEN;
}

void* awm_0x09_pwmout_setupmeas(uint32_t channel, uint16_t, void** value) {
    auto* p = awm_instance_of<awm_pwmout_inst_t>(channel);
    awm_sub_setup(channel, value, "awm_0x09_pwmout_setupmeas",
                  [p](uint32_t sub) -> std::optional<void*> {
                      if (sub > 2)
                          return std::nullopt;
                      return p != nullptr ? &p->sub[sub] : nullptr;
                  });
    // Without an instance there is nothing to read: the measurement is refused.
    return nullptr;
}

uint8_t awm_0x09_pwmout_adjustment(vc_data_t* e, uint16_t vc, float r, uint16_t command) {
    if (command != 1)
        return 0;
    // An index of 255 or more means the channel has no adjustment data.
    const uint16_t i = awm_man_get_adj_idx(vc);
    awm_adj_data_t* adj = i < 255 ? awm_man_get_adj_data(i) : nullptr;
    if (adj == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x09_pwmout_adjustment: adjData NULL");
        return 0;
    }
    const uint8_t* rec = e->record;
    uint32_t n = awm_rd16(rec + 0x4C);
    // The layout holds 16 points: a longer curve is evaluated over those.
    n = n < 1 ? 1 : n > CURVE_MAX ? CURVE_MAX : n;
    float xs[CURVE_MAX], ys[CURVE_MAX];
    std::memcpy(xs, rec + 0x50, 4 * n);
    // The y values follow directly after the n x values: with n = 4 the x values start at 0x50 and
    // the y values at 0x60.
    std::memcpy(ys, rec + 0x50 + 4 * n, 4 * n);
    float y;
    awm_0x02_lookup(&y, ys, r, xs, n - 1);
    // The offset is what the curve lacks at r: a target of 50 and a curve value of 47.5 give 2.5.
    adj->offset = awm_rec_adjtarget(rec) - y;
    return 1;
}

uint8_t awm_0x09_pwmout_shutdown(void* instance) {
    auto* p = static_cast<awm_pwmout_inst_t*>(instance);
    if (p != nullptr) {
        // The cell lies inside the instance, so its measurement has to stop before the delete.
        awm_man_stop_gw_meas(&p->cell);
        delete p;
    }
    return 1;
}

}  // namespace

float awm_0x09_pwmout_frequency(uint16_t vc) {
    // The instance is cast without a check of the block type, so vc must be a channel of this
    // block.
    const auto* p =
        vc < AWM_CHANNELS ? static_cast<awm_pwmout_inst_t*>(vc_data_tab[vc].instance) : nullptr;
    return p != nullptr ? p->frequency : 0.0f;
}

uint16_t awm_0x09_pwmout_output(uint16_t vc) {
    const auto* p =
        vc < AWM_CHANNELS ? static_cast<awm_pwmout_inst_t*>(vc_data_tab[vc].instance) : nullptr;
    return p != nullptr ? p->output : 0;
}

const awm_entry_t entry_0x09_pwmout = {
    .ini = awm_0x09_pwmout_ini,
    .getCfgLen = awm_0x09_pwmout_getCfgLen,
    .cyclicCall = awm_meas_nothing,
    .setupmeas = awm_0x09_pwmout_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .adjustment = awm_0x09_pwmout_adjustment,
    .shutdown = awm_0x09_pwmout_shutdown,
};
