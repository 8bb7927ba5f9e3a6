// The module "hme" points texts: coordinate pairs as the polygon shapes read them.
#include "hmi/lua/lhme_points_internal.h"

#include <string>

#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"

using hmlua::app_of;
using hmlua::report;

// ---- points texts ------------------------------------------------------------------------

namespace {
// Drops the fraction toward zero and writes the sign apart from the digits, so the remainder is
// taken of a non-negative number: -12.7 gives "-12" and -123456 gives "-3456".
void append_coordinate(std::string& out, lua_Number v) {
    long long n = static_cast<long long>(v);
    bool negative = n < 0;
    long long m = negative ? -n : n;
    m %= 10000;  // a larger magnitude keeps only its last four digits
    if (negative)
        out += '-';
    out += std::to_string(m);
}
}  // namespace

// Takes one list of points or two lists of equal length: {{x=1,y=2},{x=3,y=4}} and {1,3},{2,4}
// both give "1:2 3:4 ", with a blank after the last pair too. One unfit entry makes the call
// return nothing instead of a partial text; empty lists give an empty text.
int lhme_poly_string(lua_State* L) {
    std::string out;
    int n = lua_gettop(L);
    if (n == 1 && lua_istable(L, 1)) {
        size_t count = lua_objlen(L, 1);
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 1, static_cast<int>(i));
            if (!lua_istable(L, -1)) {
                lua_pop(L, 1);
                return 0;
            }
            lua_getfield(L, -1, "x");
            // The point is at -2 now, because x was pushed on top of it.
            lua_getfield(L, -2, "y");
            if (!lua_isnumber(L, -2) || !lua_isnumber(L, -1)) {
                lua_pop(L, 3);
                return 0;
            }
            append_coordinate(out, lua_tonumber(L, -2));
            out += ':';
            append_coordinate(out, lua_tonumber(L, -1));
            out += ' ';
            lua_pop(L, 3);
        }
    } else if (n == 2 && lua_istable(L, 1) && lua_istable(L, 2)) {
        size_t count = lua_objlen(L, 1);
        // Without this test the longer list would lose its tail unnoticed.
        if (count != lua_objlen(L, 2))
            return 0;
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 1, static_cast<int>(i));
            lua_rawgeti(L, 2, static_cast<int>(i));
            if (!lua_isnumber(L, -2) || !lua_isnumber(L, -1)) {
                lua_pop(L, 2);
                return 0;
            }
            append_coordinate(out, lua_tonumber(L, -2));
            out += ':';
            append_coordinate(out, lua_tonumber(L, -1));
            out += ' ';
            lua_pop(L, 2);
        }
    } else {
        return 0;
    }
    lua_pushstring(L, out.c_str());
    return 1;
}
