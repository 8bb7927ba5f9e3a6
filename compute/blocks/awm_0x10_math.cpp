// Formula block (0x10: one formula, cyclic or on demand) and conditional formula block (0x11:
// a condition selects the true or the false formula).
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "compute/awm_upn.h"
#include "frame/syslogx.h"

namespace {

// Runs stored token formulas over up to four gateway inputs and writes the limited, converted
// result together with a truth flag. A cyclic channel gets an instance from ini, and measurements
// read its slots; an on-demand formula has no instance and is calculated in a context of its own
// at each measurement. The conditional block evaluates three formulas per cycle and publishes one
// of two results. Formulas are checked before any state is built, inputs are subscribed last, and
// shutdown stops the inputs before freeing the cells inside the same object.
constexpr uint16_t MATH_LEN = 300;
constexpr uint16_t CONDFUNC_LEN = 504;
// Formulas lie back to back in the conditional record: 0xC0 + 100 = 0x124, and 0x124 + 100 =
// 0x188. The third one ends at 0x1EC, where the substitute value is stored.
constexpr uint16_t FORMULA_LEN = 100;
constexpr uint8_t FORMULA_TOKENS = 20;
constexpr uint16_t RASTER_ON_DEMAND = 0xFFFF;

// Four gateway inputs with their linear conversion.
struct Inputs {
    awm_input_ref_t ref[4];
    awm_input_cell_t cell[4];
    awm_quant_t quant[4];

    // Subscribes the connected inputs and gives the unconnected ones a constant 0. The gateway
    // receives cell addresses, so the owning object must not move until stop has run.
    void setup(const uint8_t* rec, uint16_t raster) {
        for (int i = 0; i < 4; ++i) {
            awm_read_input_ref(rec + 0x28 + AWM_INPUT_REF_LEN * i, &ref[i]);
            cell[i].value.store(0.0f);
            cell[i].raw.store(0);
            // An identity conversion by default; a connected input replaces it with the factor and
            // offset derived from its coefficients.
            quant[i] = awm_quant_t{1.0f, 0.0f, 0};
            if (ref[i].address != 0) {
                awm_man_quant2fact_offs(ref[i].coef, &quant[i]);
                awm_man_setup_gw_meas(&ref[i], &cell[i], raster);
                cell[i].value.store(NAN);
            }
        }
    }
    void stop() {
        for (int i = 0; i < 4; ++i) {
            if (ref[i].address != 0)
                awm_man_stop_gw_meas(&cell[i]);
        }
    }
    // True while at least one connected input still holds the NaN preset or has received NaN.
    // Unconnected inputs hold 0 and therefore never block a calculation.
    bool anyNaN() const {
        for (const auto& c : cell) {
            if (std::isnan(c.value.load(std::memory_order_relaxed)))
                return true;
        }
        return false;
    }
    void physical(double x[4]) const {
        for (int i = 0; i < 4; ++i)
            x[i] = ref[i].address != 0 ? awm_cell_phys(cell[i], quant[i]) : 0.0;
    }
    // The inputs count as parallel, so the slowest connected one decides; with no connected input
    // the result is 0.
    uint16_t latency() const {
        uint16_t l = 0;
        for (int i = 0; i < 4; ++i) {
            if (ref[i].address != 0 && awm_man_gw_get_latency(&cell[i]) > l)
                l = awm_man_gw_get_latency(&cell[i]);
        }
        return l;
    }
};

// A formula's memory units.
struct Formula {
    const uint8_t* tokens;
    // Owns the units array. There is no destructor, so the owner must call release once before it
    // is deleted.
    awm_upn_mem_t mem;

    // Allocates the units the token list needs, then initialises them. A formula that needs none
    // keeps a null array and still succeeds; false means only that the allocation failed, and then
    // nothing is left to release.
    bool setup(const uint8_t* t) {
        tokens = t;
        mem = awm_upn_mem_t{0.0, nullptr, 0};
        const uint16_t n = awm_man_upn_memsize(t, FORMULA_TOKENS);
        if (n != 0) {
            mem.units = new (std::nothrow) awm_upn_unit_t[n]{};
            if (mem.units == nullptr)
                return false;
            mem.count = n;
        }
        awm_man_upn_init(t, FORMULA_TOKENS, &mem);
        return true;
    }
    // Also works on a formula whose setup never ran, because the instances are value-initialised
    // and deleting a null array does nothing.
    void release() { delete[] mem.units; }
    double calc(uint16_t dtype, uint32_t tPrev, uint32_t t, const double x[4], uint8_t first) {
        return awm_man_upn_calc(tokens, FORMULA_LEN, dtype, &mem, tPrev, t, x[0], x[1], x[2], x[3],
                                first);
    }
};

// Upper limit first, then lower limit (the lower one wins when they cross); NaN passes.
double limit(const uint8_t* rec, double y) {
    const double lower = awm_rdf32(rec + 0xB8);
    const double upper = awm_rdf32(rec + 0xBC);
    // Example for crossed limits: with upper 3 and lower 5, y = 10 first becomes 3 and then 5.
    if (y > upper)
        y = upper;
    if (y < lower)
        y = lower;
    return y;
}

// Limits the physical value before converting it to the record's data type. The truth flag is
// taken from the limited value, not from the stored word.
void outputStep(const uint8_t* rec, double y, uint32_t* out, uint32_t* truthSlot) {
    float coef[6];
    awm_rec_outcoef(rec, coef);
    const double l = limit(rec, y);
    awm_store_output(out, awm_rec_dtype(rec), coef, l);
    *truthSlot = awm_truth(l) ? 1 : 0;
}

// A token list this engine cannot run sensibly refuses the channel.
bool formulaSound(const char* block, uint16_t vc, const uint8_t* tokens) {
    char why[64];
    // A passing check may still leave a text in why, which is logged as a warning; a failing one
    // logs an error and makes ini return null.
    if (awm_man_upn_check(tokens, FORMULA_LEN, why, sizeof why) == 1) {
        if (why[0] != '\0')
            SYSLOGX_FLOOD(LOG_WARN_P, "%s: VC %u formula: %s", block, vc, why);
        return true;
    }
    SYSLOGX_FLOOD(LOG_ERR_P, "%s: VC %u formula refused: %s", block, vc, why);
    return false;
}

// ---- 0x10 --------------------------------------------------------------------------------------
struct awm_math_inst_t {
    const uint8_t* record;
    uint16_t raster;
    Inputs in;
    uint32_t slot[6];
    Formula formula;
    uint32_t tPrev;
    uint8_t first;
};

// State of one on-demand measurement. It carries its own input subscriptions and a single slot,
// since each context serves just one subchannel.
struct awm_math_ctx_t {
    uint32_t channel;
    uint16_t raster;
    const uint8_t* record;
    Inputs in;
    uint32_t slot;
    uint32_t tPrev;
    uint8_t first;
};

// Builds an instance only for cyclic channels. On-demand ones return null here and are served by
// setupmeas.
void* awm_0x10_math_ini(const uint8_t* rec, uint16_t vc, uint32_t* raster) {
    const uint16_t r = awm_rd16(rec + 0x124);
    if (!formulaSound("awm_0x10_math_ini", vc, rec + 0xC0) || r == RASTER_ON_DEMAND)
        return nullptr;
    auto* m = new (std::nothrow) awm_math_inst_t{};
    if (m == nullptr)
        return nullptr;
    // Done before the inputs are subscribed, so this failure path can delete the instance without
    // stopping anything.
    if (!m->formula.setup(rec + 0xC0)) {
        delete m;
        return nullptr;
    }
    m->record = rec;
    m->raster = r;
    *raster = r;
    m->in.setup(rec, r);
    m->tPrev = 0;
    m->first = 1;
    return m;
}

uint16_t awm_0x10_math_getCfgLen() {
    return MATH_LEN;
}

// Calculates one cycle and fills all six slots, so measurements of any subchannel see values from
// the same pass.
uint8_t awm_0x10_math_cyclicCall(void* instance, uint32_t t) {
    auto* m = static_cast<awm_math_inst_t*>(instance);
    const uint8_t* rec = m->record;
    float coef[6];
    awm_rec_outcoef(rec, coef);
    // With an input missing, every slot reads as zero. tPrev, first and the formula memory stay
    // untouched, so the next calculation gets the time of the last real one as its previous time.
    if (m->in.anyNaN()) {
        awm_store_output(&m->slot[0], awm_rec_dtype(rec), coef, 0.0);
        m->slot[1] = 0;
        const float z = 0.0f;
        for (int i = 2; i < 6; ++i)
            std::memcpy(&m->slot[i], &z, 4);
        return 1;
    }
    double x[4];
    m->in.physical(x);
    const double y = m->formula.calc(awm_rec_dtype(rec), m->tPrev, t, x, m->first);
    m->tPrev = t;
    m->first = 0;
    // Stores the result before limiting, so the formula's previous value is not clipped by the
    // output limits.
    m->formula.mem.prev = y;
    outputStep(rec, y, &m->slot[0], &m->slot[1]);
    for (int i = 0; i < 4; ++i) {
        const float f = static_cast<float>(x[i]);
        std::memcpy(&m->slot[2 + i], &f, 4);
    }
    return 1;
}

// Serves both modes. For a cyclic channel it passes out a pointer to an instance slot and returns
// no context; for an on-demand channel it creates a context that the caller must give back through
// shutdownMeasure.
void* awm_0x10_math_setupmeas(uint32_t channel, uint16_t raster, void** value) {
    vc_data_t* e = awm_man_get_cfg(channel);
    if (e == nullptr || e->record == nullptr)
        return nullptr;
    // A cyclic channel's instance hands out its slots, an unknown one reading the error toggle;
    // an on-demand channel refuses an unknown subchannel before it makes a context of its own.
    auto* m = static_cast<awm_math_inst_t*>(e->instance);
    const bool known = awm_sub_setup(
        channel, value, "awm_0x10_math_setupmeas",
        [m](uint32_t s) -> std::optional<void*> {
            if (s > 5)
                return std::nullopt;
            return m != nullptr ? &m->slot[s] : nullptr;
        },
        awm_sub_detail::none, m != nullptr ? static_cast<void*>(&error_toggle) : nullptr);
    if (m != nullptr || !known)
        return nullptr;
    if (awm_rd16(e->record + 0x124) != RASTER_ON_DEMAND)
        return nullptr;  // a cyclic channel whose start failed has nothing to hand out
    char why[64];
    // An on-demand channel has no instance whether its formula was accepted or refused by ini, so
    // the check is repeated here before a context is made.
    if (awm_man_upn_check(e->record + 0xC0, FORMULA_LEN, why, sizeof why) != 1)
        return nullptr;
    auto* c = new (std::nothrow) awm_math_ctx_t{};
    if (c == nullptr)
        return nullptr;
    c->channel = channel;
    c->raster = raster;
    c->record = e->record;
    c->in.setup(e->record, raster);
    c->tPrev = 0;
    c->first = 1;
    *value = &c->slot;
    return c;
}

// Calculates the requested subchannel only. While an input is NaN, the slot keeps its previous
// content.
uint8_t awm_0x10_math_meas(void* context, uint32_t t) {
    auto* c = static_cast<awm_math_ctx_t*>(context);
    if (c->in.anyNaN())
        return 1;
    double x[4];
    c->in.physical(x);
    const uint32_t s = c->channel & 0xFF;
    const uint8_t* rec = c->record;
    if (s <= 1) {
        // No formula memory is passed, so between calls this context carries over only tPrev and
        // first.
        const double y = awm_man_upn_calc(rec + 0xC0, FORMULA_LEN, awm_rec_dtype(rec), nullptr,
                                          c->tPrev, t, x[0], x[1], x[2], x[3], c->first);
        c->tPrev = t;
        c->first = 0;
        if (s == 0) {
            uint32_t truthSlot;
            outputStep(rec, y, &c->slot, &truthSlot);
        } else {
            c->slot = awm_truth(y) ? 1 : 0;
        }
    } else {
        // Setup admitted subchannels up to 5 only, so s - 2 stays within 0 to 3; subchannel 4, for
        // example, returns the third input.
        const float f = static_cast<float>(x[s - 2]);
        std::memcpy(&c->slot, &f, 4);
    }
    return 1;
}

uint16_t awm_0x10_math_getLatency(void* context) {
    return context != nullptr ? static_cast<awm_math_ctx_t*>(context)->in.latency() : 0;
}

uint8_t awm_0x10_math_shutdownMeasure(void* context) {
    auto* c = static_cast<awm_math_ctx_t*>(context);
    if (c == nullptr)
        return 0;
    // Stop first: the gateway was given addresses of cells that live inside this context.
    c->in.stop();
    delete c;
    return 1;
}

uint8_t awm_0x10_math_shutdown(void* instance) {
    auto* m = static_cast<awm_math_inst_t*>(instance);
    if (m == nullptr)
        return 0;
    m->in.stop();
    m->formula.release();
    delete m;
    return 1;
}

// ---- 0x11 --------------------------------------------------------------------------------------
struct awm_condfunc_inst_t {
    const uint8_t* record;
    uint16_t raster;
    Inputs in;
    uint32_t slot[2];
    Formula cond, whenTrue, whenFalse;
    uint32_t tPrev;
    uint8_t state;
    uint8_t first;
};

void* awm_0x11_condfunc_ini(const uint8_t* rec, uint16_t vc, uint32_t* raster) {
    // All three formulas must pass, because each cycle evaluates both branches as well as the
    // condition.
    if (!formulaSound("awm_0x11_condfunc_ini", vc, rec + 0xC0) ||
        !formulaSound("awm_0x11_condfunc_ini", vc, rec + 0x124) ||
        !formulaSound("awm_0x11_condfunc_ini", vc, rec + 0x188))
        return nullptr;
    auto* m = new (std::nothrow) awm_condfunc_inst_t{};
    if (m == nullptr)
        return nullptr;
    // Evaluation stops at the first failure, so later formulas may not be set up yet; releasing
    // all three is still valid because their arrays start out null. No input is subscribed at this
    // point.
    if (!m->cond.setup(rec + 0xC0) || !m->whenTrue.setup(rec + 0x124) ||
        !m->whenFalse.setup(rec + 0x188)) {
        m->cond.release();
        m->whenTrue.release();
        m->whenFalse.release();
        delete m;
        return nullptr;
    }
    uint16_t r = awm_rd16(rec + 0x1F0);
    // This block has no on-demand mode, so that marker is turned into raster 0 and the channel
    // still gets an instance.
    if (r == RASTER_ON_DEMAND)
        r = 0;
    m->record = rec;
    m->raster = r;
    *raster = r;
    m->in.setup(rec, r);
    m->first = 1;
    return m;
}

uint16_t awm_0x11_condfunc_getCfgLen() {
    return CONDFUNC_LEN;
}

// Picks one of two formula results by the condition, or the record's substitute value while an
// input is NaN. Either way the value goes through the same limiting and conversion.
uint8_t awm_0x11_condfunc_cyclicCall(void* instance, uint32_t t) {
    auto* m = static_cast<awm_condfunc_inst_t*>(instance);
    const uint8_t* rec = m->record;
    double y;
    if (m->in.anyNaN()) {
        y = awm_rdf32(rec + 0x1EC);
        // The substitute also becomes the previous value of all three formulas, so the next
        // calculation continues from what was put out.
        m->cond.mem.prev = m->whenTrue.mem.prev = m->whenFalse.mem.prev = y;
    } else {
        double x[4];
        m->in.physical(x);
        const uint16_t dt = awm_rec_dtype(rec);
        const double c = m->cond.calc(dt, m->tPrev, t, x, m->first);
        // Both branches are calculated whichever one is chosen, so the memory of the unselected
        // formula is carried along too.
        const double vt = m->whenTrue.calc(dt, m->tPrev, t, x, m->first);
        const double vf = m->whenFalse.calc(dt, m->tPrev, t, x, m->first);
        // The condition is tested after conversion to an unsigned integer, not as a raw double.
        const bool holds = awm_sat_u32(c) != 0;
        y = holds ? vt : vf;
        m->state = holds ? 1 : 0;
        m->tPrev = t;
        // All three formulas get the selected result as their previous value, so a branch that
        // takes over continues from the block's result rather than its own last one.
        m->cond.mem.prev = m->whenTrue.mem.prev = m->whenFalse.mem.prev = y;
        m->first = 0;
    }
    outputStep(rec, y, &m->slot[0], &m->slot[1]);
    return 1;
}

void* awm_0x11_condfunc_setupmeas(uint32_t channel, uint16_t, void** value) {
    awm_instance_sub_setup<awm_condfunc_inst_t>(
        channel, value, "awm_0x11_condfunc_setupmeas",
        [](awm_condfunc_inst_t& m, uint32_t s) -> std::optional<void*> {
            if (s <= 1)
                return &m.slot[s];
            return std::nullopt;
        });
    return nullptr;  // no context: the measurement only reads the instance's value
}

uint8_t awm_0x11_condfunc_shutdown(void* instance) {
    auto* m = static_cast<awm_condfunc_inst_t*>(instance);
    if (m == nullptr)
        return 0;
    // The inputs stop before the memory goes, as their cells are part of the instance; each
    // formula's units need their own release because the delete does not free them.
    m->in.stop();
    m->cond.release();
    m->whenTrue.release();
    m->whenFalse.release();
    delete m;
    return 1;
}

}  // namespace

const awm_entry_t entry_0x10_math = {
    .ini = awm_0x10_math_ini,
    .getCfgLen = awm_0x10_math_getCfgLen,
    .cyclicCall = awm_0x10_math_cyclicCall,
    .setupmeas = awm_0x10_math_setupmeas,
    .meas = awm_0x10_math_meas,
    .getLatency = awm_0x10_math_getLatency,
    .shutdownMeasure = awm_0x10_math_shutdownMeasure,
    .shutdown = awm_0x10_math_shutdown,
};

// Measurements only read the instance's slots, so the per-measurement entries are the shared
// do-nothing handlers.
const awm_entry_t entry_0x11_condfunc = {
    .ini = awm_0x11_condfunc_ini,
    .getCfgLen = awm_0x11_condfunc_getCfgLen,
    .cyclicCall = awm_0x11_condfunc_cyclicCall,
    .setupmeas = awm_0x11_condfunc_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x11_condfunc_shutdown,
};
