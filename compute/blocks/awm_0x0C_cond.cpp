// Condition evaluation (0x0C) and condition combination (0x0D) blocks, every 10 ms.
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "frame/syslogx.h"

namespace {

// Holds two blocks that turn inputs into a condition bit and share one output stage. The first
// compares an input with a second input, a fixed threshold, a threshold ladder or a range, and
// runs the result through a timed state machine before it is shaped. The second combines up to
// sixteen inputs as an OR of four AND groups and shapes the result directly. Timers advance once
// per cyclic call and assume 10 ms between calls. The shaping stage can pass the condition on,
// blink, give a pulse or toggle.
constexpr uint16_t CONDEVAL_LEN = 152;
constexpr uint16_t CONDCOMB_LEN = 532;

// ---- 0x0C --------------------------------------------------------------------------------------
struct awm_condeval_inst_t {
    const uint8_t* record;
    awm_input_ref_t refA, refB;
    awm_input_cell_t cellA, cellB;
    // Times in ms: D delays changes and H holds the on state after a loss. The ladder uses U as
    // the time on before the next threshold and W as the time off before it goes back.
    uint32_t D, U, W, H;
    double threshold, upper;
    // Counted in cycles, not ms; the set-up divides the record's values by 10.
    uint32_t blinkOn, blinkOff;
    uint32_t outMode;
    // 0 off, 1 on, 2 waiting to switch on, 3 waiting to switch off in the ladder, 4 waiting to
    // switch off, 5 holding, 6 on and waiting for the next threshold, 7 off and waiting to step
    // back. The condition itself stays on in 3, 4, 5 and 6.
    uint32_t state;
    uint32_t T1, T2;
    uint32_t blink;
    uint8_t cond, condPrev;
    // Current and highest ladder index, with 0 <= k <= K.
    uint8_t k, K;
    uint8_t n;
    uint8_t op;
    uint8_t mode;
    uint32_t output;  // u8 value; 4 bytes readable
    uint32_t zero;
};

// Reads a parameter word in the type of the input it is compared with, so both sides are on the
// same raw scale: 0xFF is -1 for a signed byte and 255 for an unsigned one. An unknown type gives
// 0.
double conv2doubleParam(uint32_t word, uint16_t type) {
    switch (type) {
        case CHAN_SINT8:
            return (word & 0x80u) != 0 ? static_cast<double>(static_cast<int8_t>(word & 0xFF))
                                       : static_cast<double>(static_cast<int32_t>(word));
        case CHAN_SINT16:
            return (word & 0x8000u) != 0 ? static_cast<double>(static_cast<int16_t>(word & 0xFFFF))
                                         : static_cast<double>(static_cast<int32_t>(word));
        case CHAN_SINT32:
            return static_cast<int32_t>(word);
        case CHAN_UINT8:
        case CHAN_UINT16:
        case CHAN_UINT32:
        case CHAN_BOOL:
            return word;
        case CHAN_FLOAT: {
            float f;
            std::memcpy(&f, &word, 4);
            return f;
        }
        default:
            return 0.0;
    }
}

uint8_t awm_0x0C_evaluate(double x, double t, uint8_t op) {
    switch (op) {
        case 0:
            return x == t;
        case 1:
            return x != t;
        case 2:
            return x >= t;
        case 3:
            return x <= t;
        case 4:
            return x > t;
        case 5:
            return x < t;
        // Operator 6 is a bit test that needs all bits of t: x = 13 and t = 5 give true, x = 9
        // gives false. With t = 0 it is always true.
        case 6: {
            const uint32_t X = awm_sat_u32(x);
            const uint32_t T = awm_sat_u32(t);
            return (X & T) == T;
        }
        default:
            return 0;
    }
}

// Gives 0 for a parameter the record does not carry. Parameters that belong together pass the same
// needed count, so the blink times and the output mode count only as a set.
uint32_t param(const uint8_t* rec, uint8_t n, uint8_t i, uint8_t needed) {
    return n >= needed ? awm_rd32(rec + 0x70 + 4 * i) : 0;
}

double ladderThreshold(const awm_condeval_inst_t* c, uint8_t k) {
    // Ladder thresholds start at parameter 3, so k = 2 reads parameter 5 at 0x84.
    return conv2doubleParam(awm_rd32(c->record + 0x70 + 4 * (3 + k)), c->refA.dtype);
}

void* awm_0x0C_condeval_ini(const uint8_t* rec, uint16_t vc, uint32_t*) {
    auto* c = new (std::nothrow) awm_condeval_inst_t{};
    if (c == nullptr)
        return nullptr;
    c->record = rec;
    awm_read_input_ref(rec + 0x28, &c->refA);
    awm_read_input_ref(rec + 0x4C, &c->refB);
    const uint8_t n = rec[0x90];
    c->n = n;
    c->op = rec[0x91];
    c->mode = rec[0x92];
    const uint16_t ta = c->refA.dtype;
    // The ladder's thresholds are p3..p7: a count outside 4..8 would step past them.
    if (c->mode == 2 && (n < 4 || n > 8)) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_0x0C_condeval_ini: VC %u threshold ladder with %u parameters refused "
                      "(4 to 8)",
                      vc, n);
        delete c;
        return nullptr;
    }
    awm_cell_subscribe(c->refA, c->cellA, 3);
    switch (c->mode) {
        case 0:
            awm_cell_subscribe(c->refB, c->cellB, 3);
            c->D = param(rec, n, 0, 1);
            c->H = param(rec, n, 1, 2);
            // The output stage counts these two in cycles, hence the division, while D and H stay
            // in ms because expired() takes off 10 per call.
            c->blinkOn = param(rec, n, 2, 5) / 10;
            c->blinkOff = param(rec, n, 3, 5) / 10;
            c->outMode = param(rec, n, 4, 5);
            break;
        case 1:
            c->D = param(rec, n, 0, 1);
            c->threshold = conv2doubleParam(param(rec, n, 1, 2), ta);
            c->H = param(rec, n, 2, 3);
            c->blinkOn = param(rec, n, 3, 6) / 10;
            c->blinkOff = param(rec, n, 4, 6) / 10;
            c->outMode = param(rec, n, 5, 6);
            break;
        case 2:
            c->D = param(rec, n, 0, 4);
            c->U = param(rec, n, 1, 4);
            c->W = param(rec, n, 2, 4);
            c->threshold = ladderThreshold(c, 0);
            c->k = 0;
            // The index of the last threshold: six parameters hold thresholds 3 to 5, so K is 2.
            c->K = static_cast<uint8_t>(n - 4);
            break;
        case 3:
            // The range mode reads all seven parameters without looking at n.
            c->D = awm_rd32(rec + 0x70);
            c->threshold = conv2doubleParam(awm_rd32(rec + 0x74), ta);
            c->upper = conv2doubleParam(awm_rd32(rec + 0x78), ta);
            c->H = awm_rd32(rec + 0x7C);
            c->blinkOn = awm_rd32(rec + 0x80) / 10;
            c->blinkOff = awm_rd32(rec + 0x84) / 10;
            c->outMode = awm_rd32(rec + 0x88);
            break;
        default:
            break;
    }
    return c;
}

uint16_t awm_0x0C_condeval_getCfgLen() {
    return CONDEVAL_LEN;
}

// A timer expires when it is at most 10; otherwise it runs down by 10.
bool expired(uint32_t& t) {
    // A time of 25 runs 25, 15, 5 and expires on the third call. A time of 0 expires at once and
    // is left unchanged.
    if (t <= 10)
        return true;
    t -= 10;
    return false;
}

// Valid only for the settled states, whose numbers 0 and 1 equal the condition value.
void switchTo(awm_condeval_inst_t* c, uint8_t on) {
    c->cond = on;
    c->state = on;
}

// The condition came true: switch on after the delay D (state 2), or at once without one.
void delayOn(awm_condeval_inst_t* c) {
    if (c->D != 0) {
        c->T1 = c->D;
        c->state = 2;
    } else {
        switchTo(c, 1);
    }
}

// State 2: on once the delay has run while the condition held; off again when it did not.
void onDelayRuns(awm_condeval_inst_t* c, uint8_t cv) {
    if (!cv)
        c->state = 0;
    else if (expired(c->T1))
        switchTo(c, 1);
}

// Debounces a plain condition in both directions and holds it after a loss. With D = 20 and H =
// 50, a lasting loss moves to state 4, after two more cycles to state 5, and five cycles later the
// condition goes off. If the input returns during state 4, nothing has changed at the output.
void debounceLevel(awm_condeval_inst_t* c, uint8_t cv) {
    switch (c->state) {
        case 0:
            if (cv) {
                delayOn(c);
            }
            break;
        case 2:
            onDelayRuns(c, cv);
            break;
        case 1:
            if (!cv) {
                if (c->D != 0) {
                    c->T1 = c->D;
                    c->T2 = c->H;
                    c->state = 4;
                } else if (c->H != 0) {
                    c->T2 = c->H;
                    // Without a delay T1 is 0, so a returning condition ends the hold in the same
                    // cycle.
                    c->T1 = 0;
                    c->state = 5;
                } else {
                    c->cond = 0;
                    c->state = 0;
                }
            }
            break;
        case 4:
            if (cv) {
                c->state = 1;
            } else if (expired(c->T1)) {
                if (c->H != 0) {
                    c->T2 = c->H;
                    c->T1 = c->D;
                    c->state = 5;
                } else {
                    c->cond = 0;
                    c->state = 0;
                }
            }
            break;
        case 5:
            if (cv) {
                // A return during the hold counts only after it has lasted for D without a break,
                // since any false cycle reloads T1. The break leaves the switch, so the hold time
                // is not tested once the condition is back on.
                if (expired(c->T1)) {
                    c->cond = 1;
                    c->state = 1;
                    break;
                }
            } else {
                c->T1 = c->D;
            }
            if (expired(c->T2)) {
                c->cond = 0;
                // If the input is true when the hold ends, state 2 continues with what is left of
                // T1, so the time already spent true counts towards the on delay.
                c->state = cv ? 2 : 0;
            }
            break;
        default:
            c->state = 0;
            break;
    }
}

// The ladder's condition went false: switch off after the delay D (state 3), or at once.
void ladderDelayOff(awm_condeval_inst_t* c) {
    if (c->D != 0) {
        c->T1 = c->D;
        c->state = 3;
    } else {
        switchTo(c, 0);
    }
}

// Works as a warning that rearms at the next threshold. With thresholds 90, 100 and 110 and the
// operator "greater", x = 95 switches on; after U the threshold becomes 100 and the condition goes
// off. If x then drops to 85 for W, the threshold returns to 90, but at 95 it would stay at 100.
void debounceLadder(awm_condeval_inst_t* c, uint8_t cv, double x) {
    switch (c->state) {
        case 0:
            if (cv) {
                delayOn(c);
            } else if (c->W != 0) {
                c->T1 = c->W;
                c->state = 7;
            }
            break;
        case 2:
            onDelayRuns(c, cv);
            break;
        case 1:
            if (cv) {
                if (c->U != 0) {
                    c->T1 = c->U;
                    c->state = 6;
                }
            } else {
                ladderDelayOff(c);
            }
            break;
        case 3:
            if (cv) {
                c->state = 1;
            } else if (expired(c->T1)) {
                c->cond = 0;
                c->state = 0;
            }
            break;
        case 6:
            if (cv) {
                // On the last threshold nothing more follows, so the condition stays on for as
                // long as it is true.
                if (expired(c->T1) && c->k < c->K) {
                    c->k++;
                    c->threshold = ladderThreshold(c, c->k);
                    // The value is tested against the new threshold in the same cycle, without a
                    // new delay: either it is still met and U starts over, or the condition goes
                    // off.
                    if (awm_0x0C_evaluate(x, c->threshold, c->op)) {
                        c->state = 1;
                    } else {
                        c->cond = 0;
                        c->state = 0;
                    }
                }
            } else {
                ladderDelayOff(c);
            }
            break;
        case 7:
            if (cv) {
                delayOn(c);
            } else if (expired(c->T1) && c->k > 0) {
                // Stepping back needs the value to fail the lower threshold too, otherwise the
                // same warning would come up again at once. While it does not fail, T1 stays
                // expired and the test repeats in each cycle. Each step back takes its own time W.
                const double below = ladderThreshold(c, static_cast<uint8_t>(c->k - 1));
                if (!awm_0x0C_evaluate(x, below, c->op)) {
                    c->k--;
                    c->threshold = below;
                    c->state = 0;
                }
            }
            break;
        default:
            c->state = 0;
            break;
    }
}

// Output shaping shared by both blocks: s the condition, p its previous value, on/off the blink
// or pulse lengths and counter their count-down, with expiry by the caller's rule.
template <typename Expired>
void shape(uint32_t mode, uint8_t s, uint8_t& p, uint32_t& out, uint32_t& counter, uint32_t on,
           uint32_t off, Expired&& isExpired) {
    switch (mode) {
        // Blinks while the condition holds, starting with the on phase; losing the condition ends
        // it at once.
        case 1:
            if (!s) {
                out = 0;
            } else if (!p) {
                counter = on;
                out = 1;
            } else if (isExpired(counter)) {
                if (out == 1) {
                    out = 0;
                    counter = off;
                } else {
                    out = 1;
                    counter = on;
                }
            }
            break;
        case 2:
            // The pulse runs its full length even if the condition ends early, and a condition
            // that lasts longer does not extend it.
            if (!s) {
                if (isExpired(counter))
                    out = 0;
            } else if (!p) {
                counter = on;
                out = 1;
            } else if (isExpired(counter)) {
                out = 0;
            }
            break;
        case 3:
            // Each rising edge flips the output, which then stays as it is when the condition
            // ends.
            if (s && !p)
                out = out ? 0 : 1;
            break;
        default:
            out = s;
            break;
    }
    // Has to come last: the cases above detect the rising edge by comparing with the previous
    // value.
    p = s;
}

// Counters of cycles: expired at 0, otherwise one cycle less.
bool cycleExpired(uint32_t& c) {
    // A count of 2 goes 2, 1, 0 and expires on the third call.
    if (c == 0)
        return true;
    --c;
    return false;
}

uint8_t awm_0x0C_condeval_cyclicCall(void* instance, uint32_t) {
    auto* c = static_cast<awm_condeval_inst_t*>(instance);
    if (c == nullptr || c->record == nullptr)
        return 0;
    // While input A is invalid the state machine stands still and the condition is kept, but the
    // shaping below goes on, so a blinking output keeps blinking.
    if (c->cellA.valid.load(std::memory_order_relaxed) == 1) {
        double x = awm_man_conv2double(c->cellA.raw.load(std::memory_order_relaxed), c->refA.dtype);
        switch (c->mode) {
            case 0: {
                // Without a valid second input the call ends here, so in this mode the output is
                // frozen as well.
                if (c->cellB.valid.load(std::memory_order_relaxed) != 1)
                    return 1;
                // Two inputs may be scaled differently, so both are converted to physical values.
                // The other modes compare the raw value with thresholds given in the input's own
                // type.
                x = awm_rational(c->refA.coef, x);
                const double t = awm_rational(
                    c->refB.coef, awm_man_conv2double(c->cellB.raw.load(std::memory_order_relaxed),
                                                      c->refB.dtype));
                debounceLevel(c, awm_0x0C_evaluate(x, t, c->op));
                break;
            }
            case 1:
                debounceLevel(c, awm_0x0C_evaluate(x, c->threshold, c->op));
                break;
            case 2:
                debounceLadder(c, awm_0x0C_evaluate(x, c->threshold, c->op), x);
                break;
            case 3:
                // Both limits belong to the range.
                debounceLevel(c, c->threshold <= x && x <= c->upper ? 1 : 0);
                break;
            default:
                break;
        }
    }
    // The ladder has no output mode among its parameters, so its condition is passed on as it is.
    const uint32_t mode = c->mode == 2 ? 0 : c->outMode;
    shape(mode, c->cond, c->condPrev, c->output, c->blink, c->blinkOn, c->blinkOff, cycleExpired);
    return 1;
}

void* awm_0x0C_condeval_setupmeas(uint32_t channel, uint16_t, void** value) {
    return awm_instance_sub_setup<awm_condeval_inst_t>(
        channel, value, "awm_0x0C_condeval_setupmeas",
        [](awm_condeval_inst_t& c, uint32_t sub) -> std::optional<void*> {
            if (sub == 1)
                return &c.output;
            if (sub == 2)
                return &c.zero;
            return std::nullopt;
        },
        awm_sub_detail::channel);
}

uint8_t awm_0x0C_condeval_shutdown(void* instance) {
    auto* c = static_cast<awm_condeval_inst_t*>(instance);
    if (c == nullptr)
        return 0;
    if (c->refA.address != 0)
        awm_man_stop_gw_meas(&c->cellA);
    if (c->refB.address != 0)
        awm_man_stop_gw_meas(&c->cellB);
    delete c;
    return 1;
}

// ---- 0x0D --------------------------------------------------------------------------------------
struct awm_condcomb_inst_t {
    const uint8_t* record;
    awm_input_ref_t ref[16];
    awm_input_cell_t cell[16];
    // Last valid bit of each input, after inversion; used while the input is invalid.
    uint8_t last[16];
    uint32_t output;
    uint32_t counter;
    // In ms, unlike the blink times of the other block, because the shaping is called here with
    // expired().
    uint32_t on, off;
    uint8_t prev;
};

void* awm_0x0D_condcomb_ini(const uint8_t* rec, uint16_t, uint32_t*) {
    auto* c = new (std::nothrow) awm_condcomb_inst_t{};
    if (c == nullptr)
        return nullptr;
    c->record = rec;
    for (int i = 0; i < 16; ++i) {
        awm_input_ref_t& s = c->ref[i];
        s.address = awm_rd32(rec + 0x28 + 4 * i);
        // Coefficients are stored by column, 16 floats each: coefficient 1 of input 2 is at 0x68 +
        // 0x40 + 8 = 0xB0.
        for (int j = 0; j < 6; ++j)
            s.coef[j] = awm_rdf32(rec + 0x68 + 0x40 * j + 4 * i);
        s.dtype = awm_rd16(rec + 0x1E8 + 2 * i);
        // NaN marks an input that never delivered a value, which the evaluation leaves out of its
        // group.
        c->cell[i].value.store(NAN);
        if (s.address != 0)
            awm_man_setup_gw_meas(&s, &c->cell[i], 3);
    }
    c->on = awm_rd16(rec + 0x20A);
    c->off = awm_rd16(rec + 0x20C);
    return c;
}

uint16_t awm_0x0D_condcomb_getCfgLen() {
    return CONDCOMB_LEN;
}

uint8_t awm_0x0D_condcomb_cyclicCall(void* instance, uint32_t) {
    auto* c = static_cast<awm_condcomb_inst_t*>(instance);
    if (c == nullptr || c->record == nullptr)
        return 0;
    const uint16_t inv = awm_rd16(c->record + 0x208);
    uint8_t r = 0;
    // Inputs 0 to 3 form the first group, 4 to 7 the second and so on. A group is true when its
    // present inputs are all true, and one true group is enough for the result.
    for (int g = 0; g < 4; ++g) {
        uint8_t all = 1;
        uint8_t present = 0;
        for (int j = 0; j < 4; ++j) {
            const int i = 4 * g + j;
            const float v = c->cell[i].value.load(std::memory_order_relaxed);
            if (c->cell[i].valid.load(std::memory_order_relaxed) == 1) {
                uint8_t b = v > 0.0f ? 1 : 0;
                // Bit i of the mask inverts input i, so a value of 0 on an inverted input counts
                // as true.
                if ((inv >> i) & 1)
                    b ^= 1;
                c->last[i] = b;
                present = 1;
                all &= b;
            } else if (!std::isnan(v)) {
                present = 1;
                all &= c->last[i];
            }
        }
        // The present flag keeps a group without inputs from being true, since all starts at 1.
        r |= all & present;
    }
    shape(c->record[0x20E], r, c->prev, c->output, c->counter, c->on, c->off, expired);
    return 1;
}

void* awm_0x0D_condcomb_setupmeas(uint32_t channel, uint16_t, void** value) {
    return awm_instance_sub_setup<awm_condcomb_inst_t>(
        channel, value, "awm_0x0D_condcomb_setupmeas",
        [](awm_condcomb_inst_t& c, uint32_t sub) -> std::optional<void*> {
            if (sub == 1)
                return &c.output;
            return std::nullopt;
        });
}

uint8_t awm_0x0D_condcomb_shutdown(void* instance) {
    auto* c = static_cast<awm_condcomb_inst_t*>(instance);
    if (c == nullptr)
        return 0;
    for (int i = 0; i < 16; ++i) {
        if (c->ref[i].address != 0)
            awm_man_stop_gw_meas(&c->cell[i]);
    }
    delete c;
    return 1;
}

}  // namespace

const awm_entry_t entry_0x0C_condeval = {
    .ini = awm_0x0C_condeval_ini,
    .getCfgLen = awm_0x0C_condeval_getCfgLen,
    .cyclicCall = awm_0x0C_condeval_cyclicCall,
    .setupmeas = awm_0x0C_condeval_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x0C_condeval_shutdown,
};

const awm_entry_t entry_0x0D_condcomb = {
    .ini = awm_0x0D_condcomb_ini,
    .getCfgLen = awm_0x0D_condcomb_getCfgLen,
    .cyclicCall = awm_0x0D_condcomb_cyclicCall,
    .setupmeas = awm_0x0D_condcomb_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x0D_condcomb_shutdown,
};
