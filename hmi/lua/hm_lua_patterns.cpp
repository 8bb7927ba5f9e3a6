// string.find, string.match, string.gmatch and string.gsub of the scripts, with the pattern
// language of the interpreter's own string library but bounded: the host library recurses once
// per pattern item on the C stack (a long pattern overflows the engine thread's stack) and one
// call may backtrack for minutes without the instruction count ever seeing it. Here the
// recursion has a depth limit and every step of a match is charged to the call's instruction
// budget, so both end as a Lua error of the script.
//
// A Lua error unwinds with longjmp: nothing in these frames has a destructor.
#include <cctype>
#include <cstring>

#include "hmi/lua/hm_lua_internal.h"

namespace {

constexpr char kEsc = '%';
// A pattern with none of these bytes is plain text to find, which then skips the match engine. ')'
// and ']' are not in the set, so a pattern whose only odd characters are these is searched for
// literally.
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kMaxDepth = 200;  // nested calls of one match: far below any engine thread stack
constexpr int kChargeEvery = 1024;
// A finished capture has a length of 0 or more, so the two negative marks share its field without
// a clash.
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;

// Lives in the C frame of one library call. The pointers go into a Lua string, which stays valid
// because the string remains an argument or an upvalue for the whole call. Only the captures below
// level hold data; steps counts work that is not charged yet.
struct MatchState {
    const char* src_init;
    const char* src_end;
    lua_State* L;
    int level;
    int depth;
    int steps;
    struct {
        const char* init;
        ptrdiff_t len;
    } capture[LUA_MAXCAPTURES];
};

// The ctype functions take no negative value other than EOF, and a plain char above 127 may be
// negative. Bracket ranges are compared as unsigned bytes for the same reason.
inline unsigned char uchar(char c) {
    return static_cast<unsigned char>(c);
}

// Gathers steps and charges them in batches, so the inner loops mostly pay for an addition. The
// charge may raise the script's error from deep inside a match, so no caller may hold anything
// that needs releasing.
inline void step(MatchState* ms, int n = 1) {
    ms->steps += n;
    if (ms->steps >= kChargeEvery) {
        hmlua::charge(ms->L, static_cast<uint64_t>(ms->steps));
        ms->steps = 0;
    }
}

void init_state(MatchState* ms, lua_State* L, const char* s, size_t len) {
    ms->src_init = s;
    ms->src_end = s + len;
    ms->L = L;
    ms->level = 0;
    ms->depth = 0;
    ms->steps = 0;
}

// What the last calls stepped is charged too (a call of fewer steps than kChargeEvery).
void settle(MatchState* ms) {
    hmlua::charge(ms->L, static_cast<uint64_t>(ms->steps));
    ms->steps = 0;
}

// Turns the digit of a back reference into an index: '1' becomes 0. '0' becomes -1 and is refused,
// as is a capture not opened yet or still open, as in "(a%1)".
int check_capture(MatchState* ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
        return luaL_error(ms->L, "invalid capture index");
    return l;
}

// Searches from the newest capture down, so a ')' closes the innermost open one: in "(a(b)c)" the
// first ')' closes index 1 and the second index 0. Position captures do not carry the unfinished
// mark and are passed over.
int capture_to_close(MatchState* ms) {
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].len == kCapUnfinished)
            return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just after one single-character item, where a quantifier may stand: for
// "[a-z]+" it points at the '+'. Callers rely on ep - 1 being the closing ']' of a set.
const char* class_end(MatchState* ms, const char* p) {
    switch (*p++) {
        case kEsc:
            if (*p == '\0')
                luaL_error(ms->L, "malformed pattern (ends with '%%')");
            return p + 1;
        case '[':
            if (*p == '^')
                p++;
            // The test comes after the body so that a ']' directly after '[' or '[^' is a member
            // of the set and does not close it: "[]]" is a set holding one ']'.
            do {  // look for a ']'
                if (*p == '\0')
                    luaL_error(ms->L, "malformed pattern (missing ']')");
                if (*(p++) == kEsc && *p != '\0')
                    p++;  // skip escapes (e.g. '%]')
                step(ms);
            } while (*p != ']');
            return p + 1;
        default:
            return p;
    }
}

int match_class(int c, int cl) {
    int res;
    switch (tolower(cl)) {
        case 'a':
            res = isalpha(c);
            break;
        case 'c':
            res = iscntrl(c);
            break;
        case 'd':
            res = isdigit(c);
            break;
        case 'l':
            res = islower(c);
            break;
        case 'p':
            res = ispunct(c);
            break;
        case 's':
            res = isspace(c);
            break;
        case 'u':
            res = isupper(c);
            break;
        case 'w':
            res = isalnum(c);
            break;
        case 'x':
            res = isxdigit(c);
            break;
        case 'z':
            res = (c == 0);
            break;
        default:
            return cl == c;
    }
    // An upper case letter is the complement of its class: %D accepts whatever %d refuses.
    // Characters that name no class have already returned above and stand for themselves, which is
    // how "%." matches a dot.
    if (isupper(cl))
        res = !res;
    return res;
}

// p is at the '[' and ec at the closing ']'. sig is the answer for a member, so a '^' just swaps
// the two results.
int match_bracket_class(MatchState* ms, int c, const char* p, const char* ec) {
    int sig = 1;
    if (*(p + 1) == '^') {
        sig = 0;
        p++;  // skip the '^'
    }
    while (++p < ec) {
        step(ms);
        if (*p == kEsc) {
            p++;
            if (match_class(c, uchar(*p)))
                return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            // A range needs an end before the closing bracket. In "[a-]" the byte after '-' is ec
            // itself, so the 'a' and the '-' are taken as two plain members.
            p += 2;
            if (uchar(*(p - 2)) <= c && c <= uchar(*p))
                return sig;
        } else if (uchar(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

int single_match(MatchState* ms, int c, const char* p, const char* ep) {
    switch (*p) {
        case '.':
            return 1;
        case kEsc:
            return match_class(c, uchar(*(p + 1)));
        case '[':
            return match_bracket_class(ms, c, p, ep - 1);
        default:
            return uchar(*p) == c;
    }
}

const char* match(MatchState* ms, const char* s, const char* p);

// Handles %bxy with p at the x. Returns the position after the y that brings the count back to 0:
// "%b()" on "(a(b)c)d" counts 1, 2, 1, 0 and ends before the 'd'.
const char* match_balance(MatchState* ms, const char* s, const char* p) {
    if (*p == 0 || *(p + 1) == 0)
        luaL_error(ms->L, "unbalanced pattern");
    if (s >= ms->src_end || *s != *p)
        return nullptr;
    const int b = *p;
    const int e = *(p + 1);
    int cont = 1;
    while (++s < ms->src_end) {
        step(ms);
        // The closing byte is tested first, so with equal delimiters, as in "%b||", the second one
        // closes the pair and does not nest.
        if (*s == e) {
            if (--cont == 0)
                return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return nullptr;
}

// Greedy repetition: counts how many characters the item takes, then tries the rest of the pattern
// after each count, from the longest down to 0. Both loops are charged, as a long subject makes
// either of them expensive.
const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
    ptrdiff_t i = 0;
    while (s + i < ms->src_end && single_match(ms, uchar(*(s + i)), p, ep)) {
        step(ms);
        i++;
    }
    // Tries to match with the longest repetition first.
    while (i >= 0) {
        step(ms);
        const char* res = match(ms, s + i, ep + 1);
        if (res)
            return res;
        i--;
    }
    return nullptr;
}

// Lazy repetition: tries the rest of the pattern first and takes one more character only when that
// fails, so the shortest repetition wins.
const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        step(ms);
        const char* res = match(ms, s, ep + 1);
        if (res != nullptr)
            return res;
        if (s < ms->src_end && single_match(ms, uchar(*s), p, ep))
            s++;
        else
            return nullptr;
    }
}

// The capture has to be entered before the rest is matched, as the rest may close it or refer to
// it. A failing rest takes it off again, so the caller can backtrack with the level it had.
const char* start_capture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
    const int level = ms->level;
    if (level >= LUA_MAXCAPTURES)
        luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = match(ms, s, p);
    if (res == nullptr)
        ms->level--;  // undo the capture
    return res;
}

// Closes the capture for the rest of the pattern. If the rest fails it is marked open again, since
// another branch may reach the same ')' at a different place.
const char* end_capture(MatchState* ms, const char* s, const char* p) {
    const int l = capture_to_close(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = match(ms, s, p);
    if (res == nullptr)
        ms->capture[l].len = kCapUnfinished;  // undo the capture
    return res;
}

const char* match_capture(MatchState* ms, const char* s, int l) {
    l = check_capture(ms, l);
    const size_t len = static_cast<size_t>(ms->capture[l].len);
    // The comparison costs time in proportion to the capture, so it is charged by length: 6400
    // bytes add 100 steps.
    step(ms, static_cast<int>(len / 64));
    if (static_cast<size_t>(ms->src_end - s) >= len && memcmp(ms->capture[l].init, s, len) == 0)
        return s + len;
    return nullptr;
}

// Matches the pattern from p at s and returns the end of the match, or null. Items with a single
// way to go on jump back to init within the same frame; items that may have to backtrack, and
// captures, call match for the rest. Depth therefore grows with such items in the pattern, not
// with the length of the subject.
const char* do_match(MatchState* ms, const char* s, const char* p) {
init:
    step(ms);
    switch (*p) {
        case '(':
            if (*(p + 1) == ')')
                return start_capture(ms, s, p + 2, kCapPosition);
            return start_capture(ms, s, p + 1, kCapUnfinished);
        case ')':
            return end_capture(ms, s, p + 1);
        case kEsc:
            switch (*(p + 1)) {
                case 'b':
                    s = match_balance(ms, s, p + 2);
                    if (s == nullptr)
                        return nullptr;
                    // Skips the four bytes of "%bxy"; match_balance has already checked that both
                    // delimiters are there.
                    p += 4;
                    goto init;
                case 'f': {
                    p += 2;
                    if (*p != '[')
                        luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                    const char* ep = class_end(ms, p);
                    // The frontier holds where the byte before s is outside the set and the byte
                    // at s is inside it. A zero stands in before the start, so "%f[%w]" matches at
                    // the start of "word". Nothing is consumed.
                    const char previous = (s == ms->src_init) ? '\0' : *(s - 1);
                    // At the end of the subject: its terminating zero, as the host library.
                    const char current = s < ms->src_end ? *s : '\0';
                    if (match_bracket_class(ms, uchar(previous), p, ep - 1) ||
                        !match_bracket_class(ms, uchar(current), p, ep - 1))
                        return nullptr;
                    p = ep;
                    goto init;
                }
                default:
                    if (isdigit(uchar(*(p + 1)))) {
                        s = match_capture(ms, s, uchar(*(p + 1)));
                        if (s == nullptr)
                            return nullptr;
                        p += 2;
                        goto init;
                    }
                    break;
            }
            break;
        case '\0':
            return s;  // end of pattern
        // Only a '$' that ends the pattern is an anchor; elsewhere it falls through and is matched
        // as an ordinary character.
        case '$':
            if (*(p + 1) == '\0')
                return (s == ms->src_end) ? s : nullptr;
            break;
        default:
            break;
    }
    const char* ep = class_end(ms, p);
    // At the end of the subject m is 0 without reading a byte. '?', '*' and '-' can still succeed
    // there with no repetition.
    const int m = s < ms->src_end && single_match(ms, uchar(*s), p, ep);
    switch (*ep) {
        case '?': {
            const char* res;
            // Taking the character is tried first. If the rest fails after it, the item is skipped
            // and matching goes on from the same s.
            if (m && ((res = match(ms, s + 1, ep + 1)) != nullptr))
                return res;
            p = ep + 1;
            goto init;
        }
        case '*':
            return max_expand(ms, s, p, ep);
        case '+':
            // The one repetition that '+' requires is already taken, so the expansion starts at s
            // + 1 and may add none.
            return m ? max_expand(ms, s + 1, p, ep) : nullptr;
        case '-':
            return min_expand(ms, s, p, ep);
        default:
            if (!m)
                return nullptr;
            s++;
            p = ep;
            goto init;
    }
}

// Each recursion passes through here, so this is the one place that bounds the C stack. The first
// call counts as 1: a pattern of 200 "a*" items reaches 201 and raises the error. An error leaves
// depth as it is, which is harmless because the state is gone with the call.
const char* match(MatchState* ms, const char* s, const char* p) {
    if (++ms->depth > kMaxDepth)
        luaL_error(ms->L, "pattern too complex");
    const char* res = do_match(ms, s, p);
    ms->depth--;
    return res;
}

void push_onecapture(MatchState* ms, int i, const char* s, const char* e) {
    if (i >= ms->level) {
        if (i == 0)                                                 // ms->level == 0, too
            lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));  // add the whole match
        else
            luaL_error(ms->L, "invalid capture index");
        return;
    }
    const ptrdiff_t l = ms->capture[i].len;
    if (l == kCapUnfinished)
        luaL_error(ms->L, "unfinished capture");
    // "()" yields a position counted from 1, not a text.
    if (l == kCapPosition)
        lua_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
    else
        lua_pushlstring(ms->L, ms->capture[i].init, static_cast<size_t>(l));
}

// Without captures the whole match counts as the only one, but only if s is given. find passes
// null, since it has already returned the bounds of the match.
int push_captures(MatchState* ms, const char* s, const char* e) {
    const int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
    luaL_checkstack(ms->L, nlevels, "too many captures");
    for (int i = 0; i < nlevels; i++)
        push_onecapture(ms, i, s, e);
    return nlevels;  // number of strings pushed
}

ptrdiff_t pos_relative(ptrdiff_t pos, size_t len) {
    // relative string position: negative means back from end
    if (pos < 0)
        pos += static_cast<ptrdiff_t>(len) + 1;
    return (pos >= 0) ? pos : 0;
}

int find_aux(lua_State* L, bool find) {
    size_t l1, l2;
    const char* s = luaL_checklstring(L, 1, &l1);
    const char* p = luaL_checklstring(L, 2, &l2);
    // Becomes an offset from 0 held within the subject: for a length of 5, -3 gives 3 and then
    // offset 2, while 0 and -10 both give offset 0.
    ptrdiff_t init = pos_relative(luaL_optinteger(L, 3, 1), l1) - 1;
    if (init < 0)
        init = 0;
    else if (static_cast<size_t>(init) > l1)
        init = static_cast<ptrdiff_t>(l1);
    if (find && (lua_toboolean(L, 4) || strpbrk(p, kSpecials) == nullptr)) {
        // A plain search: linear in the subject (glibc's memmem), nothing to bound.
        const void* s2 = memmem(s + init, l1 - static_cast<size_t>(init), p, l2);
        if (s2) {
            const ptrdiff_t at = static_cast<const char*>(s2) - s;
            lua_pushinteger(L, at + 1);
            // The end is inclusive and counted from 1, which equals the exclusive offset. An empty
            // pattern thus gives an end one below its start: 1 and 0 in "abc".
            lua_pushinteger(L, at + static_cast<ptrdiff_t>(l2));
            return 2;
        }
    } else {
        MatchState ms;
        const bool anchor = (*p == '^');
        if (anchor)
            p++;
        const char* s1 = s + init;
        init_state(&ms, L, s, l1);
        // The position at src_end is tried too, so an empty match at the very end is found. An
        // anchored pattern gets one attempt.
        do {
            ms.level = 0;
            const char* res = match(&ms, s1, p);
            if (res != nullptr) {
                settle(&ms);
                if (find) {
                    lua_pushinteger(L, s1 - s + 1);  // start
                    lua_pushinteger(L, res - s);     // end
                    return push_captures(&ms, nullptr, nullptr) + 2;
                }
                return push_captures(&ms, s1, res);
            }
        } while (s1++ < ms.src_end && !anchor);
        settle(&ms);
    }
    lua_pushnil(L);  // not found
    return 1;
}

int str_find(lua_State* L) {
    return find_aux(L, true);
}

int str_match(lua_State* L) {
    return find_aux(L, false);
}

// One round of the iterator. The upvalues are the subject, the pattern and the offset where the
// next search starts. A leading '^' is not stripped here and so matches as a plain character.
int gmatch_aux(lua_State* L) {
    MatchState ms;
    size_t ls;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tostring(L, lua_upvalueindex(2));
    init_state(&ms, L, s, ls);
    for (const char* src = s + lua_tointeger(L, lua_upvalueindex(3)); src <= ms.src_end; src++) {
        ms.level = 0;
        const char* e = match(&ms, src, p);
        if (e != nullptr) {
            settle(&ms);
            // After an empty match at the end of the subject the offset lies past src_end, so the
            // next call skips the loop and returns nothing, which ends the script's loop.
            lua_Integer newstart = e - s;
            if (e == src)
                newstart++;  // empty match? go at least one position
            lua_pushinteger(L, newstart);
            lua_replace(L, lua_upvalueindex(3));
            return push_captures(&ms, src, e);
        }
    }
    settle(&ms);
    return 0;  // not found
}

int str_gmatch(lua_State* L) {
    // The checks also turn a number argument into a string in place, so the closure keeps strings
    // as its upvalues.
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatch_aux, 3);
    return 1;
}

void add_s(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    size_t l;
    const char* news = lua_tolstring(ms->L, 3, &l);
    for (size_t i = 0; i < l; i++) {
        if (news[i] != kEsc) {
            luaL_addchar(b, news[i]);
        } else {
            i++;  // skip ESC
            if (!isdigit(uchar(news[i]))) {
                luaL_addchar(b, news[i]);
            } else if (news[i] == '0') {
                luaL_addlstring(b, s, static_cast<size_t>(e - s));
            } else {
                // For "%1" in a pattern without captures this pushes the whole match.
                push_onecapture(ms, news[i] - '1', s, e);
                luaL_addvalue(b);  // add capture to accumulated result
            }
        }
    }
    step(ms, static_cast<int>(l / 16));
}

// Appends the replacement for the match from s to e. The buffer may keep pieces on the Lua stack,
// so the replacement is addressed by its fixed index 3, and each branch leaves just its own result
// on top.
void add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = ms->L;
    switch (lua_type(L, 3)) {
        case LUA_TNUMBER:
        case LUA_TSTRING:
            add_s(ms, b, s, e);
            return;
        case LUA_TFUNCTION: {
            lua_pushvalue(L, 3);
            const int n = push_captures(ms, s, e);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            // The key is the first capture, or the whole match if there are none.
            push_onecapture(ms, 0, s, e);
            lua_gettable(L, 3);
            break;
        default:
            break;
    }
    if (!lua_toboolean(L, -1)) {  // nil or false?
        lua_pop(L, 1);
        lua_pushlstring(L, s, static_cast<size_t>(e - s));  // keep original text
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);  // add result to accumulator
}

int str_gsub(lua_State* L) {
    size_t srcl;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checkstring(L, 2);
    const int tr = lua_type(L, 3);
    // The default cannot cut the work short: each round moves at least one byte on or ends the
    // loop, which allows at most srcl + 1 matches.
    const int max_s = luaL_optint(L, 4, static_cast<int>(srcl) + 1);
    const bool anchor = (*p == '^');
    if (anchor)
        p++;
    int n = 0;
    luaL_argcheck(L,
                  tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE,
                  3, "string/function/table expected");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    MatchState ms;
    init_state(&ms, L, src, srcl);
    while (n < max_s) {
        // A successful match leaves its captures in the state for add_value, so they have to be
        // dropped before the next attempt.
        ms.level = 0;
        const char* e = match(&ms, src, p);
        if (e) {
            n++;
            add_value(&ms, &b, src, e);
        }
        // After an empty match one byte is copied through, or the loop would stand still.
        // Replacing "" by "-" in "ab" gives "-a-b-" and a count of 3.
        if (e && e > src) {  // non empty match?
            src = e;         // skip it
        } else if (src < ms.src_end) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor)
            break;
    }
    settle(&ms);
    luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);  // number of substitutions
    return 2;
}

}  // namespace

namespace hmlua {

// The string library must be open already. Its table is changed in place, so the method form
// s:find() reaches these functions as well, and the other string functions stay as they were.
void replace_pattern_functions(lua_State* L) {
    const luaL_Reg functions[] = {
        {"find", str_find}, {"match", str_match}, {"gmatch", str_gmatch}, {"gsub", str_gsub}};
    lua_getglobal(L, "string");
    for (const luaL_Reg& f : functions) {
        lua_pushcfunction(L, f.func);
        lua_setfield(L, -2, f.name);
    }
    lua_pop(L, 1);
}

}  // namespace hmlua
