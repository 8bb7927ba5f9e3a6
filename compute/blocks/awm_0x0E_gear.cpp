// Gear lookup (0x0E, computed per measurement) and hysteresis (0x0F, every 10 ms) blocks.
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "frame/syslogx.h"

// Implements two blocks that each read one gateway input through a subscribed cell: a table lookup
// run per measurement and a two-threshold switch run cyclically. The helper here presets the cell,
// NaN for a connected input and 0 for address 0, before the gateway receives its address. The
// lookup keeps its state in a context built at measurement setup; the switch keeps it in an
// instance built by ini, and measurements read that instance's words directly. Both compute only
// once the cell is marked valid, and both stop the subscription before freeing the memory that
// contains the cell.
void awm_cell_subscribe(const awm_input_ref_t& ref, awm_input_cell_t& cell, uint16_t raster) {
    cell.value.store(ref.address != 0 ? NAN : 0.0f);
    if (ref.address != 0)
        awm_man_setup_gw_meas(&ref, &cell, raster);
}

namespace {

// ---- gear lookup -------------------------------------------------------------------------------
constexpr uint16_t GEAR_LEN = 164;

// Belongs to one measurement, from setupmeas to shutdownMeasure. The gateway holds the address of
// cell and the caller the address of gear, so the object must stay in place until it is shut down.
struct awm_gear_ctx_t {
    vc_data_t* entry;
    uint32_t channel;
    uint16_t raster;
    awm_input_ref_t ref;
    awm_input_cell_t cell;
    float converted;
    uint8_t count;
    uint32_t gear;  // u8 value in the low byte; 4 bytes readable
};

// Creates no per-channel state; each measurement builds its own context in setupmeas.
void* awm_0x0E_gearlookup_ini(const uint8_t*, uint16_t, uint32_t*) {
    return nullptr;
}
uint16_t awm_0x0E_gearlookup_getCfgLen() {
    return GEAR_LEN;
}

void* awm_0x0E_gearlookup_setupmeas(uint32_t channel, uint16_t raster, void** value) {
    vc_data_t* e = awm_man_get_cfg(channel);
    const bool known = awm_sub_setup(
        channel, value, "awm_0x0E_gearlookup_setupmeas",
        [](uint32_t sub) -> std::optional<void*> {
            if (sub == 1)
                return nullptr;  // its value comes with the context below
            return std::nullopt;
        },
        awm_sub_detail::none, nullptr);
    if (!known)
        return nullptr;
    if (e == nullptr || e->record == nullptr)
        return nullptr;
    auto* c = new (std::nothrow) awm_gear_ctx_t{};
    if (c == nullptr)
        return nullptr;
    const uint8_t* rec = e->record;
    c->entry = e;
    c->channel = channel;
    c->raster = raster;
    awm_read_input_ref(rec + 0x28, &c->ref);
    awm_cell_subscribe(c->ref, c->cell, raster);
    // Start with the default code so that the reader gets a defined value before the first valid
    // input arrives.
    c->gear = rec[0x9C];
    // The record has room for 16 floats from 0x4C up to 0x8C and 16 codes from 0x8C up to 0x9C. A
    // larger count would make the lookup read codes as floats and run past the code table.
    c->count = rec[0x9D] > 16 ? 16 : rec[0x9D];
    *value = &c->gear;
    return c;
}

// Converts the input to its physical value and searches the table for it. Until the cell is valid,
// the gear word keeps its last value, at first the default from setup.
uint8_t awm_0x0E_gearlookup_meas(void* context, uint32_t) {
    auto* c = static_cast<awm_gear_ctx_t*>(context);
    if (c == nullptr || c->entry->record == nullptr)
        return 1;
    if (c->cell.valid.load(std::memory_order_relaxed) != 1)
        return 1;
    const uint8_t* rec = c->entry->record;
    const float v = static_cast<float>(
        awm_rational(c->ref.coef, c->cell.value.load(std::memory_order_relaxed)));
    c->converted = v;
    uint32_t gear = rec[0x9C];
    for (uint8_t k = 0; k < c->count; ++k) {
        // The match is exact float equality, so entries must equal the converted value bit for bit
        // apart from signed zero. The first of several equal entries wins, and NaN matches none
        // and gives the default. Entry k = 3, for example, compares the float at 0x58 and yields
        // the byte at 0x8F.
        if (v == awm_rdf32(rec + 0x4C + 4 * k)) {
            gear = rec[0x8C + k];
            break;
        }
    }
    c->gear = gear;
    return 1;
}

uint8_t awm_0x0E_gearlookup_shutdownMeasure(void* context) {
    auto* c = static_cast<awm_gear_ctx_t*>(context);
    if (c == nullptr)
        return 0;
    // The gateway was given the cell's address, so the subscription has to end before the delete.
    // Address 0 was never subscribed.
    if (c->ref.address != 0)
        awm_man_stop_gw_meas(&c->cell);
    delete c;
    return 1;
}

uint8_t awm_0x0E_gearlookup_shutdown(void*) {
    return 1;
}

// ---- hysteresis --------------------------------------------------------------------------------
constexpr uint16_t HYST_LEN = 104;

// The block's state for one channel. Both output words and both flags are worked out once in ini;
// the cyclic call only selects between them. In states 2 and 3 the published output is still the
// old one.
struct awm_hyst_inst_t {
    const uint8_t* record;
    awm_input_ref_t ref;
    awm_input_cell_t cell;
    float converted;
    uint32_t offWord;
    uint32_t onWord;
    uint32_t offFlag;
    uint32_t onFlag;
    uint8_t state;  // 0 off, 1 on, 2 switching on, 3 switching off
    uint32_t outWord;
    uint32_t outFlag;
    uint32_t inhibit;
    uint16_t counter;
};

// The stored word of a physical output value.
uint32_t outputWord(const uint8_t* rec, float v) {
    const uint16_t t = awm_rec_dtype(rec);
    float coef[6];
    awm_rec_outcoef(rec, coef);
    uint32_t w = 0;
    switch (t) {
        case CHAN_SINT8:
        case CHAN_UINT8:
        case CHAN_SINT16:
        case CHAN_UINT16:
        case CHAN_SINT32:
        case CHAN_UINT32:
            // Integer types pass through the record's output coefficients; float and bool below
            // take the value as it is.
            awm_store_int(&w, t, static_cast<float>(awm_rational(coef, v)));
            break;
        case CHAN_FLOAT:
            std::memcpy(&w, &v, 4);
            break;
        case CHAN_BOOL:
            w = awm_sat_u32(v) & 0xFF;
            break;
        default:
            break;
    }
    return w;
}

// Sets state, word and flag together. Callers pass only 0 or 1, the settled states; the pending
// states 2 and 3 are set directly so that the outputs stay unchanged during a delay.
void publish(awm_hyst_inst_t* h, uint8_t on) {
    h->state = on;
    h->outWord = on ? h->onWord : h->offWord;
    h->outFlag = on ? h->onFlag : h->offFlag;
}

void* awm_0x0F_hysteresis_ini(const uint8_t* rec, uint16_t, uint32_t*) {
    auto* h = new (std::nothrow) awm_hyst_inst_t{};
    if (h == nullptr)
        return nullptr;
    h->record = rec;
    awm_read_input_ref(rec + 0x28, &h->ref);
    awm_cell_subscribe(h->ref, h->cell, 3);
    const float onValue = awm_rdf32(rec + 0x50);
    const float offValue = awm_rdf32(rec + 0x58);
    h->offWord = outputWord(rec, offValue);
    h->onWord = outputWord(rec, onValue);
    // The flag is 1 for whichever state has the larger output value. With on = 0 and off = 5,
    // onFlag is 0 and offFlag is 1; equal values also give the off state the 1.
    h->onFlag = offValue < onValue ? 1 : 0;
    h->offFlag = h->onFlag == 1 ? 0 : 1;
    // Publish only after the words and flags above are filled, since it copies them into the
    // outputs.
    publish(h, rec[0x62] != 0 ? 1 : 0);
    h->inhibit = awm_rd16(rec + 0x5C);
    h->counter = 0;
    return h;
}

uint16_t awm_0x0F_hysteresis_getCfgLen() {
    return HYST_LEN;
}

// Advances the switch by one step. Each delay is counted down by 10 per call, which matches the 10
// ms cycle.
uint8_t awm_0x0F_hysteresis_cyclicCall(void* instance, uint32_t) {
    auto* h = static_cast<awm_hyst_inst_t*>(instance);
    if (h == nullptr || h->record == nullptr)
        return 0;
    bool allowed = true;
    // Switching is held back until the application time reaches the configured value. Clearing the
    // field then ends the hold for good, so later calls skip the time check.
    if (h->inhibit != 0) {
        if (awm_appl_ms() >= h->inhibit)
            h->inhibit = 0;
        else
            allowed = false;
    }
    if (h->cell.valid.load(std::memory_order_relaxed) != 1)
        return 1;
    const uint8_t* rec = h->record;
    const float v = static_cast<float>(
        awm_rational(h->ref.coef, h->cell.value.load(std::memory_order_relaxed)));
    h->converted = v;
    const float onThr = awm_rdf32(rec + 0x4C);
    const float offThr = awm_rdf32(rec + 0x54);
    const uint16_t onDelay = awm_rd16(rec + 0x5E);
    const uint16_t offDelay = awm_rd16(rec + 0x60);
    // A remainder of 10 or less ends on this call, which also keeps the subtraction below from
    // wrapping. A delay of 25 is armed in one call, goes to 15 and 5 in the next two, and switches
    // in the third.
    const bool expired = h->counter <= 10;
    switch (h->state) {
        case 0:
            if (v > onThr) {
                if (onDelay == 0) {
                    if (allowed)
                        publish(h, 1);
                } else {
                    h->counter = onDelay;
                    h->state = 2;
                }
            }
            break;
        case 1:
            if (v < offThr) {
                if (offDelay == 0) {
                    if (allowed)
                        publish(h, 0);
                } else {
                    h->counter = offDelay;
                    h->state = 3;
                }
            }
            break;
        case 2:
            // The condition must hold through the whole delay; one call without it drops back to
            // off, and the next attempt starts with the full delay. The negated comparison makes
            // NaN cancel as well.
            if (!(v > onThr)) {
                h->state = 0;
            } else if (expired) {
                // While the start hold lasts, the expired state simply stays pending, and the
                // switch happens on the first permitted call where the threshold is still
                // exceeded.
                if (allowed)
                    publish(h, 1);
            } else {
                h->counter = static_cast<uint16_t>(h->counter - 10);
            }
            break;
        case 3:
            // Mirrors the switch-on case: a value back at or above the off threshold, or NaN,
            // returns to on without touching the outputs, which never left the on values.
            if (!(v < offThr)) {
                h->state = 1;
            } else if (expired) {
                if (allowed)
                    publish(h, 0);
            } else {
                h->counter = static_cast<uint16_t>(h->counter - 10);
            }
            break;
        default:
            break;
    }
    return 1;
}

// Hands out pointers into the running instance, subchannel 0 for the word and 1 for the flag, so
// they stay valid only until shutdown deletes it.
void* awm_0x0F_hysteresis_setupmeas(uint32_t channel, uint16_t, void** value) {
    return awm_instance_sub_setup<awm_hyst_inst_t>(
        channel, value, "awm_0x0F_hysteresis_setupmeas",
        [](awm_hyst_inst_t& h, uint32_t sub) -> std::optional<void*> {
            if (sub == 0)
                return &h.outWord;
            if (sub == 1)
                return &h.outFlag;
            return std::nullopt;
        });
}

uint8_t awm_0x0F_hysteresis_shutdown(void* instance) {
    auto* h = static_cast<awm_hyst_inst_t*>(instance);
    if (h == nullptr)
        return 0;
    // End the subscription first, because the gateway was given a pointer to a cell inside this
    // instance.
    if (h->ref.address != 0)
        awm_man_stop_gw_meas(&h->cell);
    delete h;
    return 1;
}

}  // namespace

const awm_entry_t entry_0x0E_gearlookup = {
    .ini = awm_0x0E_gearlookup_ini,
    .getCfgLen = awm_0x0E_gearlookup_getCfgLen,
    .setupmeas = awm_0x0E_gearlookup_setupmeas,
    .meas = awm_0x0E_gearlookup_meas,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_0x0E_gearlookup_shutdownMeasure,
    .shutdown = awm_0x0E_gearlookup_shutdown,
};

const awm_entry_t entry_0x0F_hysteresis = {
    .ini = awm_0x0F_hysteresis_ini,
    .getCfgLen = awm_0x0F_hysteresis_getCfgLen,
    .cyclicCall = awm_0x0F_hysteresis_cyclicCall,
    .setupmeas = awm_0x0F_hysteresis_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x0F_hysteresis_shutdown,
};
