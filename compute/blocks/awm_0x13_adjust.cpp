// Operating controls: group adjustment (0x13), adjustment channel (0x14) and toggle switch
// (0x15), every 10 ms.
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "compute/awm_blocks_test_seams.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

namespace {

// Three independent blocks, each a set of functions, are gathered in awm_entry_t tables at the
// end. ini builds an instance from the configuration record and subscribes its inputs to cells
// inside that instance; cyclicCall evaluates the latest cell values, setupmeas gives a reader an
// address, and shutdown ends the subscriptions before it frees the memory. The group block turns
// input edges into triggers for its member channels, the adjustment channel adds an offset to its
// input and limits the sum, and the toggle steps a position that survives in NVRAM.
constexpr uint16_t GRPADJ_LEN = 116;
constexpr uint16_t ADJUST_LEN = 88;
constexpr uint16_t TOGGLE_LEN = 160;
constexpr uint16_t TOGGLE_MAX = 4;

// ---- 0x13 --------------------------------------------------------------------------------------
struct awm_grpadj_inst_t {
    // Borrowed: read in cyclicCall and not freed by shutdown, so the record must outlive the
    // instance.
    const uint8_t* record;
    // 0 until a valid sample has been seen and again after an invalid one, so the first sample
    // after a gap only sets prevState and can't count as an edge.
    uint8_t prevValid;
    uint8_t prevState;
    uint32_t state;  // u8 value; 4 bytes readable
    awm_input_ref_t ref;
    awm_input_cell_t cell;
};

// Shared by the group instances and latched by the first edge that comes late enough after start;
// only awm_grpadj_reset_boot clears it.
uint8_t boot_done = 0;

void triggerMembers(const uint8_t* rec) {
    for (int i = 0; i < 16; ++i) {
        // Sixteen u16 channel numbers fill 0x4C to 0x6B. 0xFFFF marks an empty slot, which is
        // skipped rather than taken as the end, so the list may have gaps.
        const uint16_t vc = awm_rd16(rec + 0x4C + 2 * i);
        if (vc != 0xFFFF)
            awm_man_trigger_adjust(vc);
    }
}

void* awm_0x13_grpadj2_ini(const uint8_t* rec, uint16_t, uint32_t* raster) {
    *raster = 3;
    auto* g = new (std::nothrow) awm_grpadj_inst_t{};
    if (g == nullptr)
        return nullptr;
    g->record = rec;
    awm_read_input_ref(rec + 0x28, &g->ref);
    awm_cell_subscribe(g->ref, g->cell, 3);
    return g;
}

uint16_t awm_0x13_grpadj2_getCfgLen() {
    return GRPADJ_LEN;
}

uint8_t awm_0x13_grpadj2_cyclicCall(void* instance, uint32_t) {
    auto* g = static_cast<awm_grpadj_inst_t*>(instance);
    if (g == nullptr || g->record == nullptr)
        return 0;
    if (g->cell.valid.load(std::memory_order_relaxed) != 1) {
        g->prevValid = 0;
        g->state = 0;
        return 0;
    }
    const uint8_t cur = awm_sat_s32(g->cell.value.load(std::memory_order_relaxed)) != 0 ? 1 : 0;
    g->state = cur;
    if (g->prevValid == 1) {
        // Adding 1 turns the stored mode into a bit mask: 0 gives 1 (rising), 1 gives 2 (falling),
        // 2 gives 3 (both). The sum is 32 bits wide, so 0xFFFF becomes 0x10000 and selects neither
        // edge.
        const uint32_t mode = awm_rd16(g->record + 0x6C) + 1u;
        const bool edge = (cur == 1 && g->prevState == 0 && (mode & 1u)) ||
                          (cur == 0 && g->prevState == 1 && (mode & 2u));
        if (edge) {
            // The clock is read only on an edge and only until the latch is set. tv_sec > 5 means
            // six full seconds; an earlier edge is dropped, not postponed, because prevState still
            // takes the new level below.
            if (boot_done == 0) {
                struct timespec t {};
                clock_appltime(&t);
                if (t.tv_sec > 5)
                    boot_done = 1;
            }
            if (boot_done != 0)
                triggerMembers(g->record);
        }
    }
    g->prevValid = 1;
    g->prevState = cur;
    return 1;
}

void* awm_0x13_grpadj2_setupmeas(uint32_t channel, uint16_t, void** value) {
    return awm_instance_sub_setup<awm_grpadj_inst_t>(
        channel, value, "awm_0x13_grpadj2_setupmeas",
        [](awm_grpadj_inst_t& g, uint32_t sub) -> std::optional<void*> {
            if (sub == 0)
                return &g.state;
            return std::nullopt;
        });
}

uint16_t awm_0x13_grpadj2_getLatency(void* context) {
    auto* g = static_cast<awm_grpadj_inst_t*>(context);
    return g != nullptr && g->ref.address != 0 ? awm_man_gw_get_latency(&g->cell) : 0;
}

// A direct request triggers the members at once, with neither the edge mode nor the boot wait of
// cyclicCall; the result is 1 even when the slots are empty.
uint8_t awm_0x13_grpadj2_adjustment(vc_data_t* entry, uint16_t, float, uint16_t) {
    if (entry == nullptr || entry->record == nullptr)
        return 0;
    triggerMembers(entry->record);
    return 1;
}

uint8_t awm_0x13_grpadj2_shutdown(void* instance) {
    auto* g = static_cast<awm_grpadj_inst_t*>(instance);
    if (g == nullptr)
        return 0;
    // The subscription is tied to a cell inside the instance, so it must end before the delete.
    if (g->ref.address != 0)
        awm_man_stop_gw_meas(&g->cell);
    delete g;
    return 1;
}

// ---- 0x14 --------------------------------------------------------------------------------------
struct awm_adjust_inst_t {
    const uint8_t* record;
    // Last good input in physical units, without the offset; kept while the input is invalid and
    // handed out by get_raw.
    float converted;
    awm_input_ref_t ref;
    awm_input_cell_t cell;
};

// One per running measurement, with its own subscription, so a reader may use another raster than
// the instance's fixed 3. shutdownMeasure frees it.
struct awm_adjust_ctx_t {
    awm_adjust_inst_t* instance;
    const uint8_t* record;
    uint32_t channel;
    uint16_t raster;
    awm_input_ref_t ref;
    awm_input_cell_t cell;
    float converted;
    awm_adj_data_t* adj;
    uint32_t output;
};

void* awm_0x14_adjust_ini(const uint8_t* rec, uint16_t, uint32_t* raster) {
    *raster = 3;
    auto* a = new (std::nothrow) awm_adjust_inst_t{};
    if (a == nullptr)
        return nullptr;
    a->record = rec;
    awm_read_input_ref(rec + 0x28, &a->ref);
    a->cell.value.store(NAN);
    if (a->ref.address != 0)
        awm_man_setup_gw_meas(&a->ref, &a->cell, 3);
    return a;
}

uint16_t awm_0x14_adjust_getCfgLen() {
    return ADJUST_LEN;
}

uint8_t awm_0x14_adjust_cyclicCall(void* instance, uint32_t) {
    auto* a = static_cast<awm_adjust_inst_t*>(instance);
    if (a->ref.address != 0 && a->cell.valid.load(std::memory_order_relaxed) == 1)
        a->converted = static_cast<float>(
            awm_rational(a->ref.coef, a->cell.value.load(std::memory_order_relaxed)));
    return 1;
}

void* awm_0x14_adjust_setupmeas(uint32_t channel, uint16_t raster, void** value) {
    vc_data_t* e = awm_man_get_cfg(channel);
    if (e == nullptr || e->record == nullptr)
        return nullptr;
    auto* c = new (std::nothrow) awm_adjust_ctx_t{};
    if (c == nullptr)
        return nullptr;
    c->instance = static_cast<awm_adjust_inst_t*>(e->instance);
    c->record = e->record;
    c->channel = channel;
    c->raster = raster;
    // Bits 8 to 17 carry the channel number, the low byte the sub-channel: 0x10502 gives 0x105,
    // which is 261, and sub-channel 2.
    const uint16_t vc = static_cast<uint16_t>((channel >> 8) & 0x3FF);
    // The adjustment function finds its entry by the same lookup, so a new offset shows in the
    // next meas call.
    c->adj = awm_man_get_adj_data(awm_man_get_adj_idx(vc));
    awm_read_input_ref(e->record + 0x28, &c->ref);
    if (c->ref.address != 0)
        awm_man_setup_gw_meas(&c->ref, &c->cell, raster);
    *value = &c->output;
    return c;
}

uint8_t awm_0x14_adjust_meas(void* context, uint32_t) {
    auto* c = static_cast<awm_adjust_ctx_t*>(context);
    if (c->cell.valid.load(std::memory_order_relaxed) == 1)
        c->converted = static_cast<float>(
            awm_rational(c->ref.coef, c->cell.value.load(std::memory_order_relaxed)));
    // Only sub-channel 0 has an output; for others the output stays at its initial 0.
    if ((c->channel & 0xFF) != 0)
        return 1;
    const uint8_t* rec = c->record;
    double y = c->converted;
    // The offset comes before the limits, so it can't push the output past them: 98 with offset
    // 2.5 and upper limit 100 gives 100.
    if (c->adj != nullptr)
        y += c->adj->offset;
    const double lower = awm_rdf32(rec + 0x4C);
    const double upper = awm_rdf32(rec + 0x50);
    if (y > upper)
        y = upper;
    // Checked last, so the lower limit wins if the two are crossed.
    if (y < lower)
        y = lower;
    const uint16_t t = awm_rec_dtype(rec);
    if (t <= CHAN_FLOAT) {
        float coef[6];
        awm_rec_outcoef(rec, coef);
        awm_store_output(&c->output, t, coef, y);
    }
    return 1;
}

uint16_t awm_0x14_adjust_getLatency(void* context) {
    auto* c = static_cast<awm_adjust_ctx_t*>(context);
    return c != nullptr && c->ref.address != 0 ? awm_man_gw_get_latency(&c->cell) : 0;
}

uint8_t awm_0x14_adjust_shutdownMeasure(void* context) {
    auto* c = static_cast<awm_adjust_ctx_t*>(context);
    if (c == nullptr)
        return 0;
    if (c->ref.address != 0)
        awm_man_stop_gw_meas(&c->cell);
    delete c;
    return 1;
}

uint8_t awm_0x14_adjust_adjustment(vc_data_t* entry, uint16_t vc, float raw, uint16_t command) {
    if (command != 1)
        return 0;
    awm_adj_data_t* adj = awm_man_get_adj_data(awm_man_get_adj_idx(vc));
    if (adj == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x14_adjust_adjustment: adjData NULL");
        return 0;
    }
    if (entry == nullptr || entry->record == nullptr || awm_rd32(entry->record + 0x28) == 0) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_0x14_adjust_adjustment: tried offset adjustment without input "
                      "(VC %u)",
                      vc);
        return 0;
    }
    // raw must be the value without the offset, as get_raw supplies it, or the old offset would
    // enter the new one. Target 20.0 and raw 19.5 give 0.5, and meas then yields 20.0.
    adj->offset = awm_rec_adjtarget(entry->record) - raw;
    SYSLOGX_FLOOD(LOG_INFO_P, "awm_0x14_adjust_adjustment: offset adjustment value: %f",
                  static_cast<double>(adj->offset));
    return 1;
}

float awm_0x14_adjust_get_raw(uint16_t vc) {
    vc_data_t* e = awm_man_get_cfg_by_chan(vc);
    auto* a = e != nullptr ? static_cast<awm_adjust_inst_t*>(e->instance) : nullptr;
    // 0 also stands for a missing instance, so a caller can't tell it from a real reading of 0.
    return a != nullptr ? a->converted : 0.0f;
}

uint8_t awm_0x14_adjust_shutdown(void* instance) {
    auto* a = static_cast<awm_adjust_inst_t*>(instance);
    if (a == nullptr)
        return 0;
    if (a->ref.address != 0)
        awm_man_stop_gw_meas(&a->cell);
    delete a;
    return 1;
}

// ---- 0x15 --------------------------------------------------------------------------------------
struct ToggleInput {
    awm_input_ref_t ref;
    awm_input_cell_t cell;
    float factor;
    float offset;
};

struct awm_toggle_inst_t {
    const uint8_t* record;
    ToggleInput inc, dec, cnt;
    uint8_t fixedCount;
    uint8_t noCountInput;
    uint8_t wrap;
    // 1 counts the input's rising edge, 0 its falling edge; another value never matches.
    uint8_t incLevel;
    uint8_t decLevel;
    uint16_t index;
    uint32_t incState;  // u8 values; 4 bytes readable
    uint32_t decState;
    uint8_t incSeen;
    uint8_t decSeen;
    uint32_t position;
};

void setupToggleInput(const uint8_t* p, ToggleInput& in) {
    awm_read_input_ref(p, &in.ref);
    in.cell.value.store(NAN);
    if (in.ref.address != 0) {
        awm_man_setup_gw_meas(&in.ref, &in.cell, 3);
        // Uses coef[1], coef[2] and coef[5] only, so the conversion must be linear: with 0.5, -10
        // and 1, a raw 40 gives 10.
        in.factor = in.ref.coef[1] / in.ref.coef[5];
        in.offset = in.ref.coef[2] / in.ref.coef[5];
    }
}

double togglePhys(const ToggleInput& in) {
    return in.offset +
           static_cast<double>(in.cell.value.load(std::memory_order_relaxed)) * in.factor;
}

void* awm_0x15_toggle_ini(const uint8_t* rec, uint16_t, uint32_t* raster) {
    *raster = 3;
    auto* t = new (std::nothrow) awm_toggle_inst_t{};
    if (t == nullptr)
        return nullptr;
    t->record = rec;
    t->fixedCount = rec[0x94];
    t->wrap = rec[0x95];
    t->incLevel = rec[0x96];
    t->decLevel = rec[0x97];
    t->index = awm_rd16(rec + 0x98);
    // Checked before the inputs are subscribed, so a plain delete is enough here.
    if (t->index >= TOGGLE_MAX) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_0x15_toggle_ini(): Configured more than the allowed instances of the "
                      "toggle switch AWM (%d of max %d).",
                      t->index, TOGGLE_MAX);
        delete t;
        return nullptr;
    }
    setupToggleInput(rec + 0x28, t->inc);
    setupToggleInput(rec + 0x4C, t->dec);
    setupToggleInput(rec + 0x70, t->cnt);
    t->noCountInput = t->cnt.ref.address == 0 ? 1 : 0;
    uint8_t pos = 0;
    if (nvram_dbs_read(static_cast<int32_t>(nvram_toggle_Elem.id), t->index, &pos, 1) != 1) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x15_toggle_ini: could not read switch position %d",
                      t->index);
        pos = 1;
        if (nvram_dbs_write(nvram_toggle_Elem.id, t->index, &pos, 1) <= 0)
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x15_toggle_ini: could not write switch position %d",
                          t->index);
    }
    t->position = pos;
    return t;
}

uint16_t awm_0x15_toggle_getCfgLen() {
    return TOGGLE_LEN;
}

// One input's edge, by its active level; updates its state.
bool toggleEdge(ToggleInput& in, uint8_t level, uint32_t& state, uint8_t& seen) {
    // Unlike in the group block, a gap keeps state and seen, so a change during it counts as an
    // edge on the next valid sample.
    if (in.cell.valid.load(std::memory_order_relaxed) != 1)
        return false;
    const uint32_t s = awm_sat_s32(togglePhys(in)) != 0 ? 1 : 0;
    bool edge = false;
    if (seen)
        edge = (level == 1 && s == 1 && state == 0) || (level == 0 && s == 0 && state == 1);
    state = s;
    seen = 1;
    return edge;
}

uint8_t awm_0x15_toggle_cyclicCall(void* instance, uint32_t) {
    auto* t = static_cast<awm_toggle_inst_t*>(instance);
    if (t == nullptr || awm_power_good() != 1 || awm_appl_ms() <= 2000)
        return 1;
    uint32_t p = t->position;
    bool changed = false;
    // 255 holds while a configured count input has no valid sample, so the stored position isn't
    // cut down during that time.
    uint32_t n = 255;
    if (t->cnt.cell.valid.load(std::memory_order_relaxed) == 1) {
        const int32_t v = awm_sat_s32(togglePhys(t->cnt));
        // The limits keep the position within the one byte that NVRAM holds: 0 becomes 1 and 300
        // becomes 255.
        n = v < 1 ? 1 : v > 255 ? 255 : static_cast<uint32_t>(v);
    }
    if (t->noCountInput)
        n = t->fixedCount;
    // A count that has shrunk pulls the position down before the edges are applied: 7 with a count
    // of 5 becomes 5 and is stored.
    if (p > n) {
        p = n;
        changed = true;
    }
    if (toggleEdge(t->inc, t->incLevel, t->incState, t->incSeen)) {
        if (p < n) {
            p++;
            changed = true;
        } else if (t->wrap) {
            p = 1;
            changed = true;
        }
    }
    // Runs on the result of the increment. With both edges in one cycle, position 5 of 5 and no
    // wrap, the increment does nothing and the result is 4.
    if (toggleEdge(t->dec, t->decLevel, t->decState, t->decSeen)) {
        if (p == 1) {
            if (t->wrap) {
                p = n;
                changed = true;
            }
        } else {
            // Position 0, should NVRAM hold it, steps to 255 here and is cut to the count below.
            p = (p - 1) & 0xFF;
            changed = true;
        }
    }
    if (p > n) {
        p = n;
        changed = true;
    }
    t->position = p;
    // Written only on a change, not every 10 ms. A failed write is logged and not repeated until
    // the next change; the position in RAM is kept.
    if (changed) {
        const uint8_t b = static_cast<uint8_t>(p);
        if (nvram_dbs_write(nvram_toggle_Elem.id, t->index, &b, 1) <= 0)
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "awm_0x15_toggle_cyclicCall: could not write switch position %d",
                          t->index);
    }
    return 1;
}

void* awm_0x15_toggle_setupmeas(uint32_t channel, uint16_t, void** value) {
    awm_instance_sub_setup<awm_toggle_inst_t>(
        channel, value, "awm_0x15_toggle_setupmeas",
        [](awm_toggle_inst_t& t, uint32_t sub) -> std::optional<void*> {
            switch (sub) {
                case 0:
                    return &t.position;
                case 1:
                    return &t.incState;
                case 2:
                    return &t.decState;
                default:
                    return std::nullopt;
            }
        });
    return nullptr;  // no context: the measurement only reads the instance's value
}

uint8_t awm_0x15_toggle_shutdown(void* instance) {
    auto* t = static_cast<awm_toggle_inst_t*>(instance);
    if (t == nullptr)
        return 0;
    for (ToggleInput* in : {&t->inc, &t->dec, &t->cnt}) {
        if (in->ref.address != 0)
            awm_man_stop_gw_meas(&in->cell);
    }
    delete t;
    return 1;
}

}  // namespace

void awm_grpadj_reset_boot() {
    // The next group edge checks the time since start again.
    boot_done = 0;
}

const awm_entry_t entry_0x13_grpadj2 = {
    .ini = awm_0x13_grpadj2_ini,
    .getCfgLen = awm_0x13_grpadj2_getCfgLen,
    .cyclicCall = awm_0x13_grpadj2_cyclicCall,
    .setupmeas = awm_0x13_grpadj2_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_0x13_grpadj2_getLatency,
    .shutdownMeasure = awm_release_none,
    .adjustment = awm_0x13_grpadj2_adjustment,
    .shutdown = awm_0x13_grpadj2_shutdown,
};

const awm_entry_t entry_0x14_adjust = {
    .ini = awm_0x14_adjust_ini,
    .getCfgLen = awm_0x14_adjust_getCfgLen,
    .cyclicCall = awm_0x14_adjust_cyclicCall,
    .setupmeas = awm_0x14_adjust_setupmeas,
    .meas = awm_0x14_adjust_meas,
    .getLatency = awm_0x14_adjust_getLatency,
    .shutdownMeasure = awm_0x14_adjust_shutdownMeasure,
    .adjustment = awm_0x14_adjust_adjustment,
    .shutdown = awm_0x14_adjust_shutdown,
    .get_raw = awm_0x14_adjust_get_raw,
};

const awm_entry_t entry_0x15_toggle = {
    .ini = awm_0x15_toggle_ini,
    .getCfgLen = awm_0x15_toggle_getCfgLen,
    .cyclicCall = awm_0x15_toggle_cyclicCall,
    .setupmeas = awm_0x15_toggle_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x15_toggle_shutdown,
};
