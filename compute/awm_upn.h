// Formula engine of the computed channels: reverse-Polish token lists (5-byte tokens: opcode
// and a little-endian operand) evaluated over one shared value stack, with stateful operators
// keeping their state in memory units of the formula's block.
#pragma once

#include <cstdint>

inline constexpr uint32_t AWM_UPN_TOKEN_LEN = 5;
inline constexpr uint32_t AWM_UPN_STACK = 21;

// One memory unit: a double, a u32 or a u8, by operator.
union awm_upn_unit_t {
    double d;
    uint32_t u32;
    uint8_t u8;
};
static_assert(sizeof(awm_upn_unit_t) == 8);

struct awm_upn_mem_t {
    double prev;
    awm_upn_unit_t* units;
    uint32_t count;
};

uint16_t awm_man_upn_memsize(const uint8_t* formula, uint8_t tokens);
void awm_man_upn_init(const uint8_t* formula, uint8_t tokens, awm_upn_mem_t* mem);
double awm_man_upn_calc(const uint8_t* formula, uint16_t length, uint16_t dtype, awm_upn_mem_t* mem,
                        uint32_t t_prev, uint32_t t_now, double in1, double in2, double in3,
                        double in4, uint8_t first);
void awm_man_mem_init(awm_upn_mem_t* mem);
void stack_init();
void push(double value);
double pop();
uint8_t checkNaN(double value);
// The first time stamp taken by a preset (0 until then); tests reset it.
extern uint32_t first_ts;
// Operands an opcode takes from the stack; -1 for an unknown opcode.
int awm_upn_arity(uint8_t op);
// Checks a token list before a block runs it: 1 when no operator finds too few values, the stack
// never holds more than 21 and a value is left, else 0 with the reason in text. Unknown opcodes
// are skipped as the evaluator skips them; the first is named in text (empty when there is
// none).
#include <cstddef>
uint8_t awm_man_upn_check(const uint8_t* formula, uint16_t length, char* text, size_t size);
