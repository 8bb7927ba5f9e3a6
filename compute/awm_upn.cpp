/*
 * Evaluates postfix formulas made of fixed-length tokens, each an opcode byte with room for an
 * operand, up to 0xFF or the given length. A formula is first checked by simulating its stack
 * depth, then its memory units are counted and initialised, and after that it can be calculated
 * again and again. State between calculations lives in the caller's units, which are handed out in
 * token order, so initialisation and calculation must see the same formula. The working stack is
 * shared by all formulas, so two calculations must not overlap.
 */
#include "compute/awm_upn.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "compute/awm_man.h"
#include "frame/time_base.h"

// Taken once, at the first initialisation that finds it 0, and then shared by all formulas as the
// start of their 0xA5 timers.
uint32_t first_ts = 0;

namespace {

double stack[AWM_UPN_STACK] = {};
// Index of the next free slot, from 0 to AWM_UPN_STACK; the top value is at sp - 1.
uint32_t sp = 0;

// Memory units an opcode uses.
uint32_t unitsOf(uint8_t op) {
    switch (op) {
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xA5:
        case 0xA6:
        case 0xA7:
        case 0xA8:
        case 0xA9:
        case 0xAA:
            return 1;
        // Two running maxima and a flag.
        case 0xAB:
            return 3;
        default:
            return 0;
    }
}

uint32_t operand(const uint8_t* t) {
    // The operand follows the opcode byte.
    return awm_rd32(t + 1);
}

double truth(bool b) {
    return b ? 1.0 : 0.0;
}

}  // namespace

// Number of values an opcode pops, or -1 if it is unknown. Each known opcode pushes exactly one
// result, and awm_man_upn_check relies on that. A new two-operand opcode also needs its case in
// the inner switch of awm_man_upn_calc, or its operands vanish without a result.
int awm_upn_arity(uint8_t op) {
    switch (op) {
        case 0x00:
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
        case 0xA3:
        case 0xA4:
            return 0;
        case 0x45:
        case 0x53:
        case 0x63:
        case 0x80:
        case 0x81:
        case 0x82:
        case 0x83:
        case 0x84:
        case 0x85:
        case 0x86:
        case 0x8A:
        case 0x8B:
        case 0x8C:
        case 0xA0:
        case 0xA1:
        case 0xA5:
        case 0xA8:
            return 1;
        case 0x40:
        case 0x41:
        case 0x42:
        case 0x43:
        case 0x44:
        case 0x50:
        case 0x51:
        case 0x52:
        case 0x60:
        case 0x61:
        case 0x62:
        case 0x70:
        case 0x71:
        case 0x72:
        case 0x73:
        case 0x74:
        case 0x75:
        case 0x87:
        case 0x88:
        case 0x89:
        case 0x8D:
        case 0xA2:
        case 0xA6:
        case 0xA7:
        case 0xA9:
        case 0xAA:
            return 2;
        case 0xAB:
            return 4;
        default:
            return -1;
    }
}

// Follows only the stack depth and calculates nothing: 0x10, 0x11, 0x40 gives depths 1, 2, 1.
// Returns 0 with the reason in text if the formula cannot be used. An unknown opcode leaves a note
// in text but still allows 1, so text alone does not mean refusal.
uint8_t awm_man_upn_check(const uint8_t* formula, uint16_t length, char* text, size_t size) {
    if (formula == nullptr) {
        std::snprintf(text, size, "no formula");
        return 0;
    }
    if (size > 0)
        text[0] = '\0';
    uint32_t depth = 0;
    uint32_t token = 0;
    bool skipped = false;
    // An incomplete token at the end is ignored, just as in awm_man_upn_calc; the two loops must
    // end at the same token.
    for (uint32_t p = 0; p + AWM_UPN_TOKEN_LEN <= length && formula[p] != 0xFF;
         p += AWM_UPN_TOKEN_LEN, ++token) {
        const int n = awm_upn_arity(formula[p]);
        if (n < 0) {
            // The evaluator skips it: the first one is named, the formula stays.
            if (!skipped)
                std::snprintf(text, size, "unknown opcode 0x%02X in token %u skipped", formula[p],
                              token);
            skipped = true;
            continue;
        }
        if (depth < static_cast<uint32_t>(n)) {
            std::snprintf(text, size, "stack underflow in token %u", token);
            return 0;
        }
        // The underflow test above keeps this unsigned subtraction from wrapping.
        depth = depth - static_cast<uint32_t>(n) + 1;
        if (depth > AWM_UPN_STACK) {
            std::snprintf(text, size, "stack overflow in token %u", token);
            return 0;
        }
    }
    // Reached by an empty formula and by one with unknown opcodes only. Surplus values are
    // accepted, as the calculation returns just the top one.
    if (depth == 0) {
        std::snprintf(text, size, "no result");
        return 0;
    }
    return 1;
}

void stack_init() {
    sp = 0;
}

// A value pushed onto a full stack is dropped.
void push(double value) {
    if (sp >= AWM_UPN_STACK)
        return;
    stack[sp++] = value;
}

// On an empty stack sp stays 0 and the content of slot 0 is returned, so the index never leaves
// the array.
double pop() {
    if (sp > 0)
        --sp;
    return stack[sp];
}

// Returns 1 for infinities as well as for NaN.
uint8_t checkNaN(double value) {
    return std::isfinite(value) ? 0 : 1;
}

void awm_man_mem_init(awm_upn_mem_t* mem) {
    if (mem != nullptr)
        mem->prev = 0.0;
}

// The count does not stop at 0xFF, so tokens must be the number of tokens before the end mark. The
// sum fits 16 bits: at most 255 tokens of 3 units make 765.
uint16_t awm_man_upn_memsize(const uint8_t* formula, uint8_t tokens) {
    if (formula == nullptr)
        return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < tokens; ++i)
        n += unitsOf(formula[i * AWM_UPN_TOKEN_LEN]);
    return static_cast<uint16_t>(n);
}

void awm_man_upn_init(const uint8_t* formula, uint8_t tokens, awm_upn_mem_t* mem) {
    if (formula == nullptr || tokens == 0 || mem == nullptr)
        return;
    if (first_ts == 0)
        first_ts = time_getTimestamp();
    // Only the low 16 bits hold the number of units; awm_man_upn_calc masks it the same way.
    const uint32_t count = mem->count & 0xFFFF;
    uint32_t u = 0;
    for (uint32_t i = 0; i < tokens; ++i) {
        const uint8_t op = formula[i * AWM_UPN_TOKEN_LEN];
        const uint32_t need = unitsOf(op);
        if (need == 0)
            continue;
        if (mem->units == nullptr || u + need > count)
            break;
        awm_upn_unit_t* unit = mem->units + u;
        // The field set here must be the one awm_man_upn_calc uses for the opcode: u32 for timer
        // and counter, u8 for flags, d for the others.
        switch (op) {
            case 0xA5:
                unit->u32 = first_ts;
                break;
            case 0xA6:
                unit->u32 = 0;
                break;
            case 0xA8:
            case 0xA9:
                unit->u8 = 0;
                break;
            case 0xAB:
                unit[0].d = 0.0;
                unit[1].d = 0.0;
                unit[2].u8 = 0;
                break;
            default:
                unit->d = 0.0;
                break;
        }
        u += need;
    }
    mem->prev = 0.0;
}

// Returns the top of the stack, which may be infinite or NaN. mem->prev is read by 0xA3 but not
// updated here, so keeping it current is up to the caller.
double awm_man_upn_calc(const uint8_t* formula, uint16_t length, uint16_t, awm_upn_mem_t* mem,
                        uint32_t t_prev, uint32_t t_now, double in1, double in2, double in3,
                        double in4, uint8_t first) {
    if (formula == nullptr || length < AWM_UPN_TOKEN_LEN)
        return 0.0;
    stack_init();
    awm_upn_unit_t* units = mem != nullptr ? mem->units : nullptr;
    const uint32_t count = mem != nullptr && units != nullptr ? (mem->count & 0xFFFF) : 0;
    uint32_t used = 0;
    // On the first evaluation, or with a previous time stamp of 0, there is no usable time step.
    const bool dtValid = first == 0 && t_prev != 0;
    // The step in seconds, from stamps of 0.1 ms. The unsigned difference survives a wrap: from
    // 0xFFFFFFF0 to 0x10 is 32 units, or 0.0032 s.
    const double dt = static_cast<double>(static_cast<uint32_t>(t_now - t_prev)) * 0.0001;
    for (uint32_t p = 0; p + AWM_UPN_TOKEN_LEN <= length && formula[p] != 0xFF;
         p += AWM_UPN_TOKEN_LEN) {
        const uint8_t* t = formula + p;
        const uint8_t op = t[0];
        const uint32_t need = unitsOf(op);
        // Without enough units the token still takes its operands and yields 0, so the depth stays
        // as awm_man_upn_check worked it out.
        if (need != 0 && used + need > count) {
            for (int i = awm_upn_arity(op); i > 0; --i)
                pop();
            push(0.0);
            continue;
        }
        awm_upn_unit_t* u = need != 0 ? units + used : nullptr;
        used += need;
        switch (op) {
            case 0x00: {
                push(awm_rdf32(t + 1));
                break;
            }
            case 0x01:
                push(static_cast<int32_t>(operand(t)));
                break;
            case 0x02:
                push(operand(t));
                break;
            case 0x03:
                push(truth(operand(t) != 0));
                break;
            case 0x10:
                push(in1);
                break;
            case 0x11:
                push(in2);
                break;
            case 0x12:
                push(in3);
                break;
            case 0x13:
                push(in4);
                break;
            case 0x45:
                push(-pop());
                break;
            case 0x53:
                push(truth(!awm_truth(pop())));
                break;
            case 0x63:
                push(~awm_sat_s32(pop()));
                break;
            case 0x80: {
                const double a = pop();
                push(a < 0.0 ? -a : a);
                break;
            }
            case 0x81:
                push(std::acos(pop()));
                break;
            case 0x82:
                push(std::asin(pop()));
                break;
            case 0x83:
                push(std::atan(pop()));
                break;
            case 0x84:
                push(std::cos(pop()));
                break;
            case 0x85:
                push(std::log(pop()));
                break;
            case 0x86:
                push(std::log10(pop()));
                break;
            case 0x8A:
                push(std::sin(pop()));
                break;
            case 0x8B:
                push(std::sqrt(pop()));
                break;
            case 0x8C:
                push(std::tan(pop()));
                break;
            // Rate of change per second: from 3 to 5 within 0.01 s gives 200. The input is stored
            // even when no rate can be formed, so that the next evaluation has a base.
            case 0xA0: {
                const double x = pop();
                // Two evaluations at the same time stamp have no time step to divide by.
                push(dtValid && dt != 0.0 ? (x - u->d) / dt : 0.0);
                u->d = x;
                break;
            }
            case 0xA1: {
                const double x = pop();
                push(first == 0 ? x - u->d : 0.0);
                u->d = x;
                break;
            }
            case 0xA3:
                push(mem != nullptr ? mem->prev : 0.0);
                break;
            case 0xA4:
                push(dtValid ? dt : 0.0);
                break;
            // Seconds since the operand was last true: a stored stamp of 10000 and a current one
            // of 35000 give 2.5. While the operand is true the result is 0.
            case 0xA5: {
                if (awm_truth(pop()))
                    u->u32 = t_now;
                push((static_cast<double>(t_now) - static_cast<double>(u->u32)) * 0.0001);
                break;
            }
            // Toggles at every evaluation with a true operand, not just on its change: three true
            // ones in a row, starting from 0, give 1, 0, 1.
            case 0xA8: {
                if (awm_truth(pop()))
                    u->u8 = u->u8 == 0 ? 1 : 0;
                push(u->u8);
                break;
            }
            case 0xAB: {
                // Operands come off in reverse, so the formula pushes a, b, h and then the
                // threshold s.
                const double s = pop();
                const double h = pop();
                const double b = pop();
                const double a = pop();
                double& ma = u[0].d;
                double& mb = u[1].d;
                uint8_t& flag = u[2].u8;
                if (first != 0) {
                    ma = mb = s;
                    flag = 0;
                    push(0.0);
                    break;
                }
                // Both maxima are tracked while a and b exceed s and h is false, and they restart
                // from s when flag shows that a new phase begins. Otherwise they are held. If h is
                // true with both inputs above s, flag is 1, so tracking later goes on from the
                // held maxima. Maxima of 30 and 10 give a share of 75 percent.
                if (!awm_truth(h) && a > s && b > s) {
                    if (flag == 0)
                        ma = mb = s;
                    if (a > ma)
                        ma = a;
                    if (b > mb)
                        mb = b;
                    flag = 1;
                } else {
                    flag = a > s && b > s ? 1 : 0;
                }
                // Below a negative threshold the maxima can cancel out: no share then.
                push(ma == 0.0 || ma + mb == 0.0 ? 0.0 : ma * 100.0 / (ma + mb));
                break;
            }
            default: {
                if (awm_upn_arity(op) != 2)
                    break;  // unknown opcodes are skipped
                // The second operand is on top, so pushing 10 and then 3 makes a = 10 and b = 3,
                // and 0x41 gives 7.
                const double b = pop();
                const double a = pop();
                switch (op) {
                    case 0x40:
                        push(a + b);
                        break;
                    case 0x41:
                        push(a - b);
                        break;
                    case 0x42:
                        push(a * b);
                        break;
                    case 0x43:
                        // Only 0 / 0 is turned into 0; another number divided by 0 gives an
                        // infinity that goes on into the result.
                        push(a == 0.0 && b == 0.0 ? 0.0 : a / b);
                        break;
                    case 0x44:
                        // The remainder takes the sign of the divisor: -7 and 3 give -7 + 3 * 3 =
                        // 2. A divisor of 0 returns a unchanged.
                        push(b == 0.0 ? a : a == 0.0 ? 0.0 : a - std::floor(a / b) * b);
                        break;
                    case 0x50:
                        push(truth(awm_truth(a) || awm_truth(b)));
                        break;
                    case 0x51:
                        push(truth(awm_truth(a) && awm_truth(b)));
                        break;
                    case 0x52:
                        push(truth(awm_truth(a) != awm_truth(b)));
                        break;
                    case 0x60:
                        push(awm_sat_s32(a) | awm_sat_s32(b));
                        break;
                    case 0x61:
                    case 0x8D:
                        push(awm_sat_s32(a) & awm_sat_s32(b));
                        break;
                    case 0x62:
                        push(awm_sat_s32(a) ^ awm_sat_s32(b));
                        break;
                    case 0x70:
                        push(truth(a == b));
                        break;
                    case 0x71:
                        push(truth(a != b));
                        break;
                    case 0x72:
                        push(truth(a > b));
                        break;
                    case 0x73:
                        push(truth(a >= b));
                        break;
                    case 0x74:
                        push(truth(a < b));
                        break;
                    case 0x75:
                        push(truth(a <= b));
                        break;
                    case 0x87:
                        // If either operand is NaN the result is b, so a NaN in a is replaced
                        // while one in b passes through. The minimum below does the same.
                        push(a < b || std::isnan(a) || std::isnan(b) ? b : a);
                        break;
                    case 0x88:
                        push(a > b || std::isnan(a) || std::isnan(b) ? b : a);
                        break;
                    case 0x89:
                        push(std::pow(a, b));
                        break;
                    // Integral over time: 50 held for 0.01 s adds 0.5. Non-finite inputs are left
                    // out because they would stay in the sum for good. The reset comes last and so
                    // wins over the addition.
                    case 0xA2: {
                        if (std::isfinite(a) && dtValid)
                            u->d = u->d + dt * a;
                        if (awm_truth(b))
                            u->d = 0.0;
                        push(u->d);
                        break;
                    }
                    // Counts evaluations with a true a, not its edges; a true b wins and gives 0.
                    case 0xA6: {
                        if (awm_truth(a))
                            u->u32++;
                        if (awm_truth(b))
                            u->u32 = 0;
                        push(u->u32);
                        break;
                    }
                    // Takes over a while b is true and otherwise holds the last finite value
                    // taken.
                    case 0xA7: {
                        if (std::isfinite(a) && awm_truth(b))
                            u->d = a;
                        push(u->d);
                        break;
                    }
                    // Edge detection: a true b selects the rising edge, a false one the falling
                    // edge. On the first evaluation the stored state is set to the input, so no
                    // edge is reported.
                    case 0xA9: {
                        const uint8_t x = awm_truth(a) ? 1 : 0;
                        if (first != 0)
                            u->u8 = x;
                        if (awm_truth(b))
                            push(truth(x == 1 && u->u8 == 0));
                        else
                            push(truth(x == 0 && u->u8 == 1));
                        u->u8 = x;
                        break;
                    }
                    // First-order low pass with cutoff frequency b, at least 0.01 to keep the
                    // division defined. With b = 1 and dt = 0.1, k is 0.1 / (0.1 + 0.159), about
                    // 0.386, so a step from 0 to 10 first gives about 3.86. Without a usable time
                    // step k stays 1 and the output follows the input at once.
                    case 0xAA: {
                        double k = 1.0;
                        if (dtValid) {
                            const double f = b < 0.01 || std::isnan(b) ? 0.01 : b;
                            k = dt / (dt + 1.0 / (f * 6.28318530716));
                        }
                        // The filter starts at the input itself instead of climbing from 0.
                        if (first != 0) {
                            u->d = std::isfinite(a) ? a : 0.0;
                        } else {
                            // With an infinite b and dt = 0, k becomes 0 / 0; the NaN is turned
                            // into 0 and the output holds.
                            if (k < 0.0 || std::isnan(k))
                                k = 0.0;
                            else if (k > 1.0)
                                k = 1.0;
                            if (std::isfinite(a))
                                u->d = u->d + k * (a - u->d);
                        }
                        push(u->d);
                        break;
                    }
                    default:
                        break;
                }
                break;
            }
        }
    }
    return pop();
}
