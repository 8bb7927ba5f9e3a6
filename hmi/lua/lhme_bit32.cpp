// The "bit32" library of the scripts (Debian's Lua 5.1 has none): 32-bit unsigned operations on
// numbers, as later Lua versions define them.
#include <cstdint>

#include "hmi/lua/hm_lua_internal.h"

namespace {

// Operands enter through this conversion and results leave through push, so the functions work on
// plain 32-bit values in between. An argument that is no number raises a Lua error; -1 becomes
// 4294967295.
uint32_t arg(lua_State* L, int i) {
    lua_Number v = luaL_checknumber(L, i);
    // Numbers are taken modulo 2^32, negative ones included.
    return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// Pushed as a lua_Number, because lua_pushinteger could turn values from 2^31 up negative where
// lua_Integer has 32 bits.
int push(lua_State* L, uint32_t v) {
    lua_pushnumber(L, static_cast<lua_Number>(v));
    return 1;
}

// Without arguments start itself is the result, so it must be neutral for op: band() gives
// 4294967295, bor() gives 0.
template <typename Op>
int fold(lua_State* L, uint32_t start, Op op) {
    uint32_t v = start;
    for (int i = 1; i <= lua_gettop(L); ++i)
        v = op(v, arg(L, i));
    return push(L, v);
}

int b_band(lua_State* L) {
    return fold(L, ~0u, [](uint32_t a, uint32_t b) { return a & b; });
}
int b_bor(lua_State* L) {
    return fold(L, 0u, [](uint32_t a, uint32_t b) { return a | b; });
}
int b_bxor(lua_State* L) {
    return fold(L, 0u, [](uint32_t a, uint32_t b) { return a ^ b; });
}
// Gives a boolean instead of the number; without arguments it is true.
int b_btest(lua_State* L) {
    uint32_t v = ~0u;
    for (int i = 1; i <= lua_gettop(L); ++i)
        v &= arg(L, i);
    lua_pushboolean(L, v != 0);
    return 1;
}
int b_bnot(lua_State* L) {
    return push(L, ~arg(L, 1));
}

// Positive n shifts left, negative n right. Counts of 32 and more are answered first, since C++
// leaves such shifts undefined.
uint32_t shift(uint32_t v, lua_Integer n) {
    if (n <= -32 || n >= 32)
        return 0;
    return n >= 0 ? v << n : v >> -n;
}

int b_lshift(lua_State* L) {
    return push(L, shift(arg(L, 1), luaL_checkinteger(L, 2)));
}
int b_rshift(lua_State* L) {
    return push(L, shift(arg(L, 1), -luaL_checkinteger(L, 2)));
}
int b_arshift(lua_State* L) {
    uint32_t v = arg(L, 1);
    lua_Integer n = luaL_checkinteger(L, 2);
    // Only a right shift of a value with its top bit set differs from the logical shift.
    if (n < 0 || !(v & 0x80000000u))
        return push(L, shift(v, -n));
    if (n >= 32)
        return push(L, ~0u);
    // Copies of the sign bit move in: 0x80000000 by 4 gives 0xF8000000.
    return push(L, static_cast<uint32_t>(static_cast<int32_t>(v) >> n));
}
int b_lrotate(lua_State* L) {
    uint32_t v = arg(L, 1);
    // The mask also brings negative counts into 0 to 31: -1 becomes 31, one place the other way.
    unsigned n = static_cast<unsigned>(luaL_checkinteger(L, 2) & 31);
    // A count of 0 is kept apart because v >> 32 would be undefined.
    return push(L, n ? (v << n) | (v >> (32 - n)) : v);
}
int b_rrotate(lua_State* L) {
    uint32_t v = arg(L, 1);
    unsigned n = static_cast<unsigned>(luaL_checkinteger(L, 2) & 31);
    return push(L, n ? (v >> n) | (v << (32 - n)) : v);
}

// The width defaults to 1. The checks leave through a Lua error, so callers need not test the
// result.
int field_args(lua_State* L, int fi, int* f, int* w) {
    *f = static_cast<int>(luaL_checkinteger(L, fi));
    *w = static_cast<int>(luaL_optinteger(L, fi + 1, 1));
    luaL_argcheck(L, *f >= 0, fi, "field cannot be negative");
    luaL_argcheck(L, *w > 0, fi + 1, "width must be positive");
    if (*f + *w > 32)
        luaL_error(L, "trying to access non-existent bits");
    return 0;
}

// Width 3 gives 7; width 32 is kept apart because 1u << 32 is undefined.
uint32_t mask(int w) {
    return w >= 32 ? ~0u : ((1u << w) - 1u);
}

int b_extract(lua_State* L) {
    uint32_t v = arg(L, 1);
    int f, w;
    field_args(L, 2, &f, &w);
    return push(L, (v >> f) & mask(w));
}
int b_replace(lua_State* L) {
    uint32_t v = arg(L, 1), r = arg(L, 2);
    int f, w;
    field_args(L, 3, &f, &w);
    uint32_t m = mask(w);
    // Bits of r above the width are dropped: replacing 4 bits at 4 of 0xFF with 0x10 gives 0x0F.
    return push(L, (v & ~(m << f)) | ((r & m) << f));
}

}  // namespace

extern "C" int luaopen_bit32(lua_State* L) {
    const luaL_Reg functions[] = {
        {"arshift", b_arshift}, {"band", b_band},       {"bnot", b_bnot},
        {"bor", b_bor},         {"btest", b_btest},     {"bxor", b_bxor},
        {"extract", b_extract}, {"replace", b_replace}, {"lrotate", b_lrotate},
        {"lshift", b_lshift},   {"rrotate", b_rrotate}, {"rshift", b_rshift},
        {nullptr, nullptr}};
    // Sets the global "bit32" and leaves its table on the stack as the result.
    luaL_register(L, "bit32", functions);
    return 1;
}
