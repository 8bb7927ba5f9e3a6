// The formula engine: every operator over a table of token lists, the stateful operators over
// several passes, the checks of malformed lists, and random well-formed formulas against an
// evaluator of our own written in Python from the language's rules.
#include "compute/awm_upn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compute/awm_man.h"

namespace {

// One list entry: the opcode goes out as one byte and the operand as four, so each token takes 5
// bytes in the lists passed to the engine.
struct Tok {
    uint8_t op;
    uint32_t operand;
};

// A constant token carries the raw bits of the float, not its numeric value: c(1) holds
// 0x3F800000. memcpy copies the bits without breaking the aliasing rules.
Tok c(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return {0x00, b};
}
Tok op(uint8_t o) {
    return {o, 0};
}

// Serialises with the operand's low byte first, so c(1) becomes 00 00 00 80 3F. With end set, a
// 0xFF token follows; without it the engine has only the length to stop at.
std::vector<uint8_t> bytes(const std::vector<Tok>& toks, bool end = true) {
    std::vector<uint8_t> b;
    for (const Tok& t : toks) {
        b.push_back(t.op);
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(t.operand >> (8 * i)));
    }
    if (end) {
        b.push_back(0xFF);
        b.insert(b.end(), 4, 0);
    }
    return b;
}

// Evaluates once with no memory (null pointer), so this helper suits stateless operators. in1 to
// in4 are what opcodes 0x10 to 0x13 push.
double run(const std::vector<Tok>& toks, double in1 = 0, double in2 = 0, double in3 = 0,
           double in4 = 0) {
    const auto b = bytes(toks);
    return awm_man_upn_calc(b.data(), static_cast<uint16_t>(b.size()), CHAN_FLOAT, nullptr, 0, 0,
                            in1, in2, in3, in4, 0);
}

struct Case {
    // Used as the test's name by the generator below, so it must be unique and consist of
    // characters that gtest accepts.
    const char* name;
    std::vector<Tok> toks;
    double expect;
};

const double INF = HUGE_VAL;

// The operand pushed first is the left one: 2, 3, 0x41 gives 2 - 3 = -1. The edge rows fix the
// engine's own rules: 0/0 is 0 while 1/0 is infinite, modulo by zero returns the dividend, -7 mod
// 3 is 2, and a value counts as true from a magnitude of 0.5, not at 0.49. "Inputs" works out as
// (2 - 3) * 4 + 1 = -3.
const Case cases[] = {
    {"Sub", {c(2), c(3), op(0x41)}, -1.0},
    {"Div", {c(2), c(3), op(0x43)}, 2.0 / 3.0},
    {"Pow", {c(2), c(3), op(0x89)}, 8.0},
    {"Add", {c(2), c(3), op(0x40)}, 5.0},
    {"Mul", {c(2), c(3), op(0x42)}, 6.0},
    {"SignedOperand", {{0x01, 0xFFFFFFFF}}, -1.0},
    {"UnsignedOperand", {{0x02, 0xFFFFFFFF}}, 4294967295.0},
    {"AnyBitOfMinusZero", {{0x03, 0x80000000}}, 1.0},
    {"NoBit", {{0x03, 0}}, 0.0},
    {"ZeroOverZero", {c(0), c(0), op(0x43)}, 0.0},
    {"OneOverZero", {c(1), c(0), op(0x43)}, INF},
    {"ModNegative", {c(-7), c(3), op(0x44)}, 2.0},
    {"ModByZero", {c(7), c(0), op(0x44)}, 7.0},
    {"ModZero", {c(0), c(3), op(0x44)}, 0.0},
    {"Negate", {c(2.5f), op(0x45)}, -2.5},
    {"OrTruth", {c(0.5f), c(0.49f), op(0x50)}, 1.0},
    {"AndTruth", {c(-0.5f), c(0.49f), op(0x51)}, 0.0},
    {"XorTruth", {c(-0.5f), c(0.49f), op(0x52)}, 1.0},
    {"NotOfFalse", {c(0.4f), op(0x53)}, 1.0},
    {"BitOr", {c(2.6f), c(1.2f), op(0x60)}, 3.0},
    {"BitAnd", {c(7), c(13), op(0x61)}, 5.0},
    {"BitXor", {c(7), c(13), op(0x62)}, 10.0},
    {"BitNot", {c(0), op(0x63)}, -1.0},
    {"BitAndTwin", {c(7), c(13), op(0x8D)}, 5.0},
    {"Equal", {c(2), c(2), op(0x70)}, 1.0},
    {"NotEqualNaN", {c(NAN), c(NAN), op(0x71)}, 1.0},
    {"EqualNaN", {c(NAN), c(NAN), op(0x70)}, 0.0},
    {"Greater", {c(3), c(2), op(0x72)}, 1.0},
    {"GreaterEqual", {c(2), c(2), op(0x73)}, 1.0},
    {"Less", {c(3), c(2), op(0x74)}, 0.0},
    {"LessEqual", {c(2), c(2), op(0x75)}, 1.0},
    {"Abs", {c(-3), op(0x80)}, 3.0},
    {"Acos", {c(1), op(0x81)}, 0.0},
    {"Asin", {c(1), op(0x82)}, std::asin(1.0)},
    {"Atan", {c(1), op(0x83)}, std::atan(1.0)},
    {"Cos", {c(0), op(0x84)}, 1.0},
    {"Ln", {c(1), op(0x85)}, 0.0},
    {"Log10", {c(1000), op(0x86)}, 3.0},
    {"Max", {c(2), c(3), op(0x87)}, 3.0},
    {"MaxNaN", {c(NAN), c(3), op(0x87)}, 3.0},
    {"Min", {c(2), c(3), op(0x88)}, 2.0},
    {"Sin", {c(0), op(0x8A)}, 0.0},
    {"Sqrt", {c(16), op(0x8B)}, 4.0},
    {"Tan", {c(0), op(0x8C)}, 0.0},
    {"Inputs", {op(0x10), op(0x11), op(0x41), op(0x12), op(0x42), op(0x13), op(0x40)}, -3.0},
    {"UnknownOpcodeSkipped", {c(4), op(0x99)}, 4.0},
    {"StatefulWithoutMemory", {c(4), op(0xA0)}, 0.0},
    {"PreviousWithoutMemory", {op(0xA3)}, 0.0},
    {"TopOfSeveral", {c(1), c(2), c(3)}, 3.0},
};

class UpnOperators : public ::testing::TestWithParam<Case> {};

TEST_P(UpnOperators, Evaluates) {
    const Case& k = GetParam();
    // The "Inputs" row relies on exactly these four values; the other rows read no input.
    const double r = run(k.toks, 2, 3, 4, 1);
    // NaN equals nothing, itself included, so an expected NaN needs its own branch.
    if (std::isnan(k.expect))
        EXPECT_TRUE(std::isnan(r));
    else
        EXPECT_DOUBLE_EQ(r, k.expect);
}

INSTANTIATE_TEST_SUITE_P(Table, UpnOperators, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpnStack, BoundsAndTheSharedBottomSlot) {
    // 22 constants: the 22nd is lost, the 21st is on top.
    std::vector<Tok> many;
    // The stack holds 21 values; a further push is dropped instead of overwriting the top, which
    // is why the result is 21 and not 22.
    for (int i = 1; i <= 22; ++i)
        many.push_back(c(static_cast<float>(i)));
    auto b = bytes(many, false);
    EXPECT_EQ(awm_man_upn_calc(b.data(), static_cast<uint16_t>(b.size()), 0, nullptr, 0, 0, 0, 0, 0,
                               0, 0),
              21.0);
    // A list of 0xFF only returns the bottom slot as the last evaluation left it.
    run({c(42)});
    // Depends on the call just before it: the stack outlives an evaluation, and 42 was left in its
    // bottom slot.
    EXPECT_EQ(run({}), 42.0);
    // A list ending inside a token is read no further than its length.
    const uint8_t cut[7] = {0x00, 0, 0, 0x80, 0x3F, 0x00, 0x00};
    // Seven bytes hold one whole token, the constant 1.0, and two bytes of a second, which are
    // ignored.
    EXPECT_EQ(awm_man_upn_calc(cut, 7, 0, nullptr, 0, 0, 0, 0, 0, 0, 0), 1.0);
    // Four bytes hold no whole token. The result is then 0.0, not the 1.0 that the previous call
    // left in the bottom slot.
    EXPECT_EQ(awm_man_upn_calc(cut, 4, 0, nullptr, 0, 0, 0, 0, 0, 0, 0), 0.0);
    EXPECT_EQ(awm_man_upn_calc(nullptr, 100, 0, nullptr, 0, 0, 0, 0, 0, 0, 0), 0.0);
    // Despite its name, checkNaN also reports infinity.
    EXPECT_EQ(checkNaN(INF), 1);
    EXPECT_EQ(checkNaN(1.0), 0);
}

// A formula with its memory, evaluated pass by pass as a block does.
struct Stateful {
    std::vector<uint8_t> b;
    // mem points into this vector's buffer, so it must not be resized after construction, and a
    // copy of the object would still use the original's units.
    std::vector<awm_upn_unit_t> units;
    awm_upn_mem_t mem{};
    uint32_t tPrev = 0;
    uint8_t first = 1;

    explicit Stateful(const std::vector<Tok>& toks) : b(bytes(toks)) {
        // The token count includes the closing 0xFF. It is held in 8 bits, so a list here may have
        // at most 255 tokens.
        const uint8_t n = static_cast<uint8_t>(b.size() / 5);
        // Size first, then point mem at the units, then preset them: init writes through the
        // pointer.
        units.resize(awm_man_upn_memsize(b.data(), n));
        mem = awm_upn_mem_t{0, units.data(), static_cast<uint32_t>(units.size())};
        awm_man_upn_init(b.data(), n, &mem);
    }
    // Runs one pass at time t. The caller has to carry the time stamp, the first-run flag and the
    // last result from pass to pass; 0xA3 reads that result from mem.prev. One tick is 0.1 ms, so
    // 10000 ticks make 1 s.
    double step(uint32_t t, double in1 = 0, double in2 = 0, double in3 = 0, double in4 = 0) {
        const double y = awm_man_upn_calc(b.data(), static_cast<uint16_t>(b.size()), 0, &mem, tPrev,
                                          t, in1, in2, in3, in4, first);
        tPrev = t;
        first = 0;
        mem.prev = y;
        return y;
    }
};

TEST(UpnStateful, OperatorsOverSeveralPasses) {
    {
        Stateful d({op(0x10), op(0xA0)});
        EXPECT_EQ(d.step(1000, 1.0), 0.0);  // first run
        // A rise of 0.5 over 10 ticks, 0.001 s, is a slope of 500 per second.
        EXPECT_DOUBLE_EQ(d.step(1010, 1.5), 500.0);
        // The same time stamp again: no time step, no division by zero.
        EXPECT_EQ(d.step(1010, 2.0), 0.0);
    }
    {
        Stateful d({op(0x10), op(0xA1)});
        EXPECT_EQ(d.step(10, 3), 0.0);
        // The plain difference to the last pass, 5 - 3, not divided by the time step.
        EXPECT_EQ(d.step(20, 5), 2.0);
    }
    {
        Stateful in({op(0x10), op(0x11), op(0xA2)});
        in.step(10, 2, 0);
        // The second input is the reset. The first pass has no time step yet, so the sum starts
        // with this one: 2 * 1 s.
        EXPECT_NEAR(in.step(10010, 2, 0), 2.0, 1e-12);    // 1 s at 2
        EXPECT_NEAR(in.step(20010, NAN, 0), 2.0, 1e-12);  // NaN is kept out
        EXPECT_EQ(in.step(30010, 2, 1), 0.0);             // reset
    }
    {
        // Previous result plus 1. It counts up only because step() stores each result in mem.prev.
        Stateful p({op(0xA3), c(1), op(0x40)});
        EXPECT_EQ(p.step(1), 1.0);
        EXPECT_EQ(p.step(2), 2.0);
        EXPECT_EQ(p.step(3), 3.0);
    }
    {
        Stateful dt({op(0xA4)});
        EXPECT_EQ(dt.step(100), 0.0);
        // 50 ticks of 0.1 ms are 0.005 s.
        EXPECT_NEAR(dt.step(150), 0.005, 1e-15);
    }
    {
        Stateful tm({op(0x10), op(0xA5)});
        EXPECT_EQ(tm.step(5000, 1), 0.0);
        // The pass with input 1 gives 0; this one, with input 0, gives the 10000 ticks since then
        // as 1 s.
        EXPECT_NEAR(tm.step(15000, 0), 1.0, 1e-12);
    }
    {
        Stateful cnt({op(0x10), op(0x11), op(0xA6)});
        // Counts each pass with a true input, not each edge: the input stays at 1 and the count
        // still grows. Reset wins over a count in the same pass.
        EXPECT_EQ(cnt.step(1, 1, 0), 1.0);
        EXPECT_EQ(cnt.step(2, 1, 0), 2.0);
        EXPECT_EQ(cnt.step(3, 1, 0), 3.0);
        EXPECT_EQ(cnt.step(4, 1, 1), 0.0);
    }
    {
        Stateful sh({op(0x10), op(0x11), op(0xA7)});
        // The second input is the gate: 5 is taken, 7 is ignored with the gate closed, and
        // infinity is refused even with the gate open.
        EXPECT_EQ(sh.step(1, 5, 1), 5.0);
        EXPECT_EQ(sh.step(2, 7, 0), 5.0);
        EXPECT_EQ(sh.step(3, INF, 1), 5.0);
    }
    {
        Stateful tg({op(0x10), op(0xA8)});
        // The state flips in each pass with a true input, with no edge needed, so a steady 1 gives
        // 1 and then 0.
        EXPECT_EQ(tg.step(1, 1), 1.0);
        EXPECT_EQ(tg.step(2, 1), 0.0);
        EXPECT_EQ(tg.step(3, 0), 0.0);
    }
    {
        // The constant picks the edge: 1 reports a rise, 0 a fall. An input that is already high
        // in the first pass is not a rise.
        Stateful rise({op(0x10), c(1), op(0xA9)});
        EXPECT_EQ(rise.step(1, 1), 0.0);  // the first run records the state
        EXPECT_EQ(rise.step(2, 0), 0.0);
        EXPECT_EQ(rise.step(3, 1), 1.0);
        Stateful fall({op(0x10), c(0), op(0xA9)});
        EXPECT_EQ(fall.step(1, 1), 0.0);
        EXPECT_EQ(fall.step(2, 0), 1.0);
    }
    {
        // f = 0 behaves as 0.01 Hz; a NaN input keeps the state.
        Stateful a({op(0x10), c(0), op(0xAA)});
        Stateful b({op(0x10), c(0.01f), op(0xAA)});
        EXPECT_EQ(a.step(10, 5), 5.0);
        b.step(10, 5);
        const double y = a.step(1010, 10);
        EXPECT_EQ(y, b.step(1010, 10));
        // First-order low-pass: 1000 ticks are 0.1 s and the time constant is 1 / (0.01 * 2 pi),
        // about 15.9 s, so k is about 0.00624 and y about 5.031. Keep the shortened 2 pi: more
        // digits would move y by about 1e-13, far more than EXPECT_DOUBLE_EQ allows.
        const double k = 0.1 / (0.1 + 1.0 / (0.01 * 6.28318530716));
        EXPECT_DOUBLE_EQ(y, 5.0 + k * 5.0);
        EXPECT_EQ(a.step(2010, NAN), y);
    }
    {
        Stateful pr({op(0x10), op(0x11), c(0), c(10), op(0xAB)});
        EXPECT_EQ(pr.step(1, 30, 10), 0.0);
        // 50, not the 75 that 30 / (30 + 10) would give: the second input is only just at the
        // threshold of 10.
        EXPECT_DOUBLE_EQ(pr.step(2, 30, 10), 50.0);
        EXPECT_DOUBLE_EQ(pr.step(3, 30, 20), 60.0);
        // The share is formed from the maxima so far, not from the present inputs: the first stays
        // at 30 although the input fell to 25, giving 30 / (30 + 40).
        EXPECT_NEAR(pr.step(4, 25, 40), 30.0 * 100 / 70, 1e-12);
        // A negative threshold whose maxima cancel out gives no share instead of infinity.
        Stateful neg({op(0x10), op(0x11), c(0), c(-10), op(0xAB)});
        neg.step(1, 0, 0);
        EXPECT_EQ(neg.step(2, 5, -5), 0.0);  // maxima 5 and -5
        // The maxima are now 10 and -5, their sum is 5, and the share becomes 200.
        EXPECT_EQ(neg.step(3, 10, -5), 100.0 * 10 / 5);
    }
}

TEST(UpnStateful, SizingPresetAndShortMemory) {
    const auto b = bytes({op(0xA0), op(0xAB), op(0xA3), op(0xA5), {0xFF, 0}, op(0xA6)}, false);
    // Six units for five stateful tokens, so units do not map one to one to tokens. The 0xA6 after
    // the 0xFF is counted too.
    EXPECT_EQ(awm_man_upn_memsize(b.data(), 6), 6);  // the scan does not stop at 0xFF
    EXPECT_EQ(awm_man_upn_memsize(b.data(), 0), 0);
    EXPECT_EQ(awm_man_upn_memsize(nullptr, 6), 0);
    std::vector<awm_upn_unit_t> units(6);
    // Filled with a value that init must replace, so that the presets checked below cannot be
    // there by chance.
    for (auto& u : units)
        u.d = 99.0;
    awm_upn_mem_t mem{7.0, units.data(), 6};
    awm_man_upn_init(b.data(), 6, &mem);
    EXPECT_EQ(mem.prev, 0.0);
    EXPECT_EQ(units[0].d, 0.0);
    EXPECT_EQ(units[4].u32, first_ts);
    EXPECT_EQ(units[5].u32, 0u);
    // The peak ratio in the last token with one unit left pushes 0.0.
    const auto pr = bytes({c(30), c(20), c(0), c(10), op(0xAB)});
    awm_upn_mem_t one{0, units.data(), 1};
    // The first-run flag is 0 here, so the 0.0 comes from the lack of units and not from a first
    // pass.
    EXPECT_EQ(
        awm_man_upn_calc(pr.data(), static_cast<uint16_t>(pr.size()), 0, &one, 1, 2, 0, 0, 0, 0, 0),
        0.0);
}

struct Malformed {
    std::vector<Tok> toks;
    const char* why;
};

TEST(UpnCheck, MalformedListsAreRefusedWithTheirReason) {
    // Token numbers count from 0 and include unknown opcodes, which push nothing: in the second
    // row 0x40 is token 2 and finds one operand. A reason for refusal takes the place of the
    // remark about the unknown opcode.
    const Malformed bad[] = {
        {{c(1), op(0x40)}, "stack underflow in token 1"},
        {{c(1), op(0x99), op(0x40)}, "stack underflow in token 2"},
        {{op(0x99)}, "no result"},
        {{op(0xAB)}, "stack underflow in token 0"},
        {{}, "no result"},
    };
    char why[64];
    for (const auto& m : bad) {
        const auto b = bytes(m.toks);
        EXPECT_EQ(awm_man_upn_check(b.data(), static_cast<uint16_t>(b.size()), why, sizeof why), 0);
        EXPECT_STREQ(why, m.why);
    }
    std::vector<Tok> many;
    for (int i = 0; i < 22; ++i)
        many.push_back(c(1));
    auto b = bytes(many, false);
    EXPECT_EQ(awm_man_upn_check(b.data(), static_cast<uint16_t>(b.size()), why, sizeof why), 0);
    // The 22nd constant has index 21. The check refuses this list, although the evaluator merely
    // drops the value.
    EXPECT_STREQ(why, "stack overflow in token 21");
    b = bytes({op(0x10), op(0x11), op(0x40), c(2), op(0x42)});
    EXPECT_EQ(awm_man_upn_check(b.data(), static_cast<uint16_t>(b.size()), why, sizeof why), 1);
    EXPECT_STREQ(why, "");
    // Unknown opcodes are skipped, as the evaluator skips them; the first is named.
    b = bytes({c(1), op(0x99), c(2), op(0x40)});
    // An accepted list can still leave a text in why, so only the return value tells whether it
    // was refused.
    EXPECT_EQ(awm_man_upn_check(b.data(), static_cast<uint16_t>(b.size()), why, sizeof why), 1);
    EXPECT_STREQ(why, "unknown opcode 0x99 in token 1 skipped");
    EXPECT_EQ(
        awm_man_upn_calc(b.data(), static_cast<uint16_t>(b.size()), 0, nullptr, 0, 0, 0, 0, 0, 0, 0),
        3.0);
}

// ---- random formulas against the Python evaluator
// -------------------------------------------------

const uint8_t UNARY[] = {0x45, 0x53, 0x63, 0x80, 0x81, 0x82, 0x83,
                         0x84, 0x85, 0x86, 0x8A, 0x8B, 0x8C};
// Like the unary table, this holds only stateless opcodes, as the formulas are evaluated without
// memory. The entries must stay one byte wide, because gen() uses sizeof as their number.
const uint8_t BINARY[] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62,
                          0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x87, 0x88, 0x89, 0x8D};

// A random expression of at most budget tokens, in postfix order.
void gen(std::mt19937& rng, int budget, std::vector<Tok>& out) {
    std::uniform_int_distribution<int> pick(0, 9);
    // With 3 or more tokens left, half the draws give a binary operator, a fifth a unary one and
    // the rest a leaf. With 2 left, a binary does not fit and the remainder by 5 leaves unary or
    // leaf; with 1 left, only a leaf.
    const int k = budget >= 3 ? pick(rng) : budget == 2 ? pick(rng) % 5 : 0;
    if (k >= 5 && budget >= 3) {
        // One token is kept for the operator and at least one for each side: a budget of 3 can
        // only split into 1 and 1.
        std::uniform_int_distribution<int> split(1, budget - 2);
        const int left = split(rng);
        gen(rng, left, out);
        // Each call leaves exactly one value on the stack, so the operator that follows always
        // finds its two operands.
        gen(rng, budget - 1 - left, out);
        out.push_back(op(BINARY[rng() % sizeof BINARY]));
        return;
    }
    if (k >= 3 && budget >= 2) {
        gen(rng, budget - 1, out);
        out.push_back(op(UNARY[rng() % sizeof UNARY]));
        return;
    }
    switch (rng() % 5) {
        case 0: {
            std::uniform_real_distribution<float> v(-100.0f, 100.0f);
            // A quarter of the constants are whole numbers, which gives equality, modulo and bit
            // operators more than fractions to work on.
            out.push_back(c(rng() % 4 == 0 ? std::round(v(rng)) : v(rng)));
            break;
        }
        case 1:
            // The unsigned subtraction wraps on purpose: 0 - 100 becomes 0xFFFFFF9C, which opcode
            // 0x01 reads as -100. The range is -100 to 99.
            out.push_back({0x01, static_cast<uint32_t>(rng() % 200) - 100u});
            break;
        case 2:
            out.push_back({0x02, static_cast<uint32_t>(rng() % 100)});
            break;
        case 3:
            // Zero is forced half of the time, since a random 32-bit operand would hardly ever be
            // 0 and yield false.
            out.push_back({0x03, rng() % 2 == 0 ? 0u : static_cast<uint32_t>(rng())});
            break;
        default:
            out.push_back(op(static_cast<uint8_t>(0x10 + rng() % 4)));
            break;
    }
}

std::string hexOf(const std::vector<uint8_t>& b) {
    std::string s;
    char h[3];
    for (uint8_t x : b) {
        std::snprintf(h, sizeof h, "%02x", x);
        s += h;
    }
    return s;
}

TEST(UpnOracle, RandomFormulasAgreeWithThePythonEvaluator) {
    // A fixed seed repeats the same formulas in each run, so a reported mismatch can be found
    // again.
    std::mt19937 rng(20261226);
    struct Item {
        std::vector<uint8_t> b;
        double in[4];
    };
    std::vector<Item> items;
    // A folder of this run's own: parallel runs and other users never share the files.
    std::string dir = ::testing::TempDir() + "/upn_oracle_XXXXXX";
    // mkdtemp replaces the X characters inside dir itself, so the paths below must be built after
    // it.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string inPath = dir + "/upn_in.txt";
    const std::string outPath = dir + "/upn_out.txt";
    {
        // The stream lives in this inner block so that the file is flushed and closed before
        // Python reads it.
        std::ofstream f(inPath);
        std::uniform_real_distribution<double> val(-50.0, 50.0);
        for (int i = 0; i < 10000; ++i) {
            std::vector<Tok> toks;
            gen(rng, 1 + static_cast<int>(rng() % 20), toks);
            // Lists of 20 tokens go without the 0xFF and shorter ones with it, so both ways of
            // ending are tried. Twenty tokens hold at most 10 operands, well within the stack's
            // 21.
            Item it{bytes(toks, toks.size() < 20), {val(rng), val(rng), val(rng), val(rng)}};
            char buf[200];
            // %a writes the doubles in hexadecimal without rounding, so both evaluators start from
            // identical inputs.
            std::snprintf(buf, sizeof buf, " %a %a %a %a\n", it.in[0], it.in[1], it.in[2],
                          it.in[3]);
            f << hexOf(it.b) << buf;
            items.push_back(it);
        }
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + DL_SOURCE_DIR +
                            "/tests/compute/upn_oracle.py < " + inPath + " > " + outPath;
    // One Python process handles all the formulas; if it fails, the test ends here and the folder
    // stays for inspection.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream r(outPath);
    std::string line;
    int n = 0;
    int mismatches = 0;
    char why[64];
    // Results are matched to formulas by line order alone, so the script has to write one line for
    // each input line.
    while (std::getline(r, line) && n < static_cast<int>(items.size())) {
        const Item& it = items[n++];
        ASSERT_EQ(
            awm_man_upn_check(it.b.data(), static_cast<uint16_t>(it.b.size()), why, sizeof why), 1)
            << why;
        const double want = std::strtod(line.c_str(), nullptr);
        const double got =
            awm_man_upn_calc(it.b.data(), static_cast<uint16_t>(it.b.size()), 0, nullptr, 0, 0,
                             it.in[0], it.in[1], it.in[2], it.in[3], 0);
        // The plain comparison is needed for infinities, whose difference is NaN. Everything else
        // finite may differ by a relative 1e-12.
        const bool same = (std::isnan(want) && std::isnan(got)) || want == got ||
                          std::fabs(want - got) <= 1e-12 * std::fabs(want);
        // The increment counts each mismatch, but only the first five are printed.
        if (!same && mismatches++ < 5)
            ADD_FAILURE() << hexOf(it.b) << " in " << it.in[0] << ": python " << want << ", engine "
                          << got;
    }
    // Catches output that ends early, which the loop itself would accept in silence.
    EXPECT_EQ(n, 10000);
    EXPECT_EQ(mismatches, 0);
    std::error_code ec;
    // With an error code passed in, a failed clean-up does not throw and cannot fail the test.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
