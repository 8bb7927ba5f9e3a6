// The script binding's conversions between Lua values and event payloads or variable formats.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/lua/hm_lua_internal.h"

namespace hmlua {

// Payload unpacking: "format name" pairs walked over the data.
void push_payload(lua_State* L, const char* format, const void* data, uint32_t size,
                  bool receive_mode) {
    // One table is left on the stack on every normal return, empty if there is no format or no
    // data.
    lua_newtable(L);
    if (!format || !data)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t offset = 0;
    const char* cursor = format;
    hm_format_field_t field;
    // Read in pairs "field name": a missing name or one beginning with a digit ends the walk, and
    // so does a word that is no field.
    while (hm_format_next_pair(&cursor, &field) == 1 && field.name_length > 0 &&
           !isdigit(static_cast<unsigned char>(field.name[0]))) {
        const std::string name(field.name, field.name_length);
        const int32_t elem = field.size, count = field.count;
        const char letter = field.type;
        const bool text_field = field.type_class == HM_FMT_STRING;
        char fmt[16];
        // Rebuilds the format of this one field, as in "4u3", so that its size can be worked out
        // apart from the rest.
        snprintf(fmt, sizeof fmt, "%d%c%d", elem, letter, count);
        // A text ends at its terminator within the data; any other field needs all its bytes.
        const int32_t total =
            text_field ? hm_format_calculate_size_and_unit(
                             fmt, bytes + offset, static_cast<int32_t>(size - offset), nullptr)
                       : elem * count;
        // A field that does not fit ends the walk, and the fields stored so far stay in the table.
        // This check also keeps offset at or below size, so size - offset above cannot wrap.
        if (total <= 0 || offset + static_cast<uint32_t>(total) > size)
            break;
        const unsigned char* p = bytes + offset;
        offset += static_cast<uint32_t>(total);
        if (text_field) {
            // The total includes the terminator, which the Lua string does not need: 4 bytes give
            // a string of 3.
            lua_pushlstring(L, reinterpret_cast<const char*>(p), total > 0 ? total - 1 : 0);
            lua_setfield(L, -2, name.c_str());
            continue;
        }
        // Byte fields become one string: in receive mode whatever their letter, otherwise only 's'
        // with at least 2 bytes. An 's' field is cut at its first zero, while other letters keep
        // their zeros as data.
        if (elem == 1 && (receive_mode || (letter == 's' && total >= 2))) {
            size_t n = static_cast<size_t>(total);
            if (letter == 's') {
                const void* nul = memchr(p, '\0', n);
                if (nul)
                    n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - p);
            }
            lua_pushlstring(L, reinterpret_cast<const char*>(p), n);
            lua_setfield(L, -2, name.c_str());
            continue;
        }
        // Reads one element at q, which need not be aligned, hence the memcpy. ok is false for a
        // letter and size it cannot read: a single field is then left out of the table, and an
        // array becomes an empty table.
        auto number = [&](const unsigned char* q, bool* ok) -> lua_Number {
            *ok = true;
            int32_t n = elem;
            // In receive mode an 8-byte integer is read from its first 4 bytes only. The step
            // between elements still uses elem, so the walk keeps its place.
            if (receive_mode && n == 8)
                n = 4;
            if (letter == 'u' && (n == 1 || n == 2 || n == 4 || n == 8)) {
                uint64_t v = 0;
                memcpy(&v, q, static_cast<size_t>(n));
                return static_cast<lua_Number>(v);
            }
            if (letter == 's' && (n == 1 || n == 2 || n == 4 || n == 8)) {
                int64_t v = 0;
                memcpy(&v, q, static_cast<size_t>(n));
                // Sign extension: the value is moved to the top of the 64 bits and back. For 2
                // bytes holding 0xFFFE the shift is 48 and the result is -2. The left shift is
                // done unsigned, as a signed one could overflow.
                int shift = 64 - 8 * n;
                v = static_cast<int64_t>(static_cast<uint64_t>(v) << shift) >> shift;
                return static_cast<lua_Number>(v);
            }
            if (letter == 'f' && n == 4)
                return hm_value_load<float>(q);
            *ok = false;
            return 0;
        };
        bool ok = false;
        if (count > 1) {
            lua_newtable(L);
            int k = 1;
            for (int32_t e = 0; e < count; ++e) {
                lua_Number v = number(p + e * elem, &ok);
                if (!ok)
                    continue;
                lua_pushnumber(L, v);
                lua_rawseti(L, -2, k++);
            }
            lua_setfield(L, -2, name.c_str());
        } else {
            lua_Number v = number(p, &ok);
            if (ok) {
                lua_pushnumber(L, v);
                lua_setfield(L, -2, name.c_str());
            }
        }
    }
}

// Keeps whether the value was a boolean beside its number. Anything that is no number and does not
// convert to one reads as 0, so the type has to be checked beforehand where that matters.
scalar read_scalar(lua_State* L, int idx) {
    if (lua_type(L, idx) == LUA_TBOOLEAN)
        return scalar{true, lua_toboolean(L, idx) ? 1.0 : 0.0};
    return scalar{false, lua_tonumber(L, idx)};
}

namespace {
// The range is tested first because casting a number outside int64_t is undefined; 9.2e18 lies
// just below 2^63. NaN and the infinities fail the range test.
bool whole_number(lua_Number v) {
    return v >= -9.2e18 && v <= 9.2e18 && v == static_cast<lua_Number>(static_cast<int64_t>(v));
}

// The layout of the data manager's numeric formats (its own texts, hm_data_type_format), read
// once: scripts store numbers into its variables far more often than anywhere else.
struct number_layout {
    const char* format;
    hm_number_layout_t layout;  // size 0: no number of one element
};

// Finds the layout by the address of the format, not by its text. An equal text stored elsewhere
// is not found and takes the general path in scalar_into, as does a format whose layout size
// stayed 0.
const number_layout* data_format_layout(const char* format) {
    static const auto layouts = [] {
        std::array<number_layout, 10> all{};
        for (int i = 0; i < 10; ++i) {
            all[static_cast<size_t>(i)].format = hm_data_type_format(i);
            int32_t size = 0, cls = 0, count = 0;
            if (find_fmt_details(all[static_cast<size_t>(i)].format, &size, &cls, &count) != 0 ||
                count != 1)
                continue;
            if ((cls == HM_FMT_FLOAT && size == 4) ||
                ((cls == HM_FMT_SIGNED || cls == HM_FMT_UNSIGNED) &&
                 (size == 1 || size == 2 || size == 4 || size == 8)))
                all[static_cast<size_t>(i)].layout = {size, cls};
        }
        return all;
    }();
    for (const number_layout& l : layouts) {
        if (l.format == format)
            return l.layout.size > 0 ? &l : nullptr;
    }
    return nullptr;
}

// A number into a layout as hm_format_number_into writes it. A fraction for an integer layout is
// left to the text conversion (0), as below.
int32_t number_into_layout(const number_layout& l, const scalar& s, bool whole, void* out,
                           uint32_t capacity) {
    if (!whole && l.layout.type_class != HM_FMT_FLOAT)
        return 0;
    return hm_format_number_into_layout(l.layout, !whole,
                                        whole ? static_cast<int64_t>(s.number) : 0,
                                        static_cast<float>(s.number), out, capacity);
}
}  // namespace

// Returns the number of bytes written, or 0 if the value was not converted here; to_format then
// falls back to the text. For example, 2.5 is written to a float format but gives 0 for "4u1".
int32_t scalar_into(const char* format, const scalar& s, void* out, uint32_t capacity) {
    if (!format)
        return 0;
    const bool whole = whole_number(s.number);
    if (const number_layout* l = data_format_layout(format))
        return number_into_layout(*l, s, whole, out, capacity);
    // Whole numbers (a boolean is 0 or 1) and float formats skip the text round trip; a whole
    // number for a float format is the same float either way. A fraction for an integer format
    // goes through the text (to_format) so that it is cut as the text conversion cuts it.
    if (whole)
        return hm_format_number_into(format, false, static_cast<int64_t>(s.number), 0.0f, out,
                                     capacity);
    int32_t elem = 0, cls = 0, count = 0;
    if (find_fmt_details(format, &elem, &cls, &count) != 0 || cls != HM_FMT_FLOAT)
        return 0;
    return hm_format_number_into(format, true, 0, static_cast<float>(s.number), out, capacity);
}

// Returns a heap block that the caller has to free, or null if the value does not fit the format.
// *size is set only along with a block.
void* to_format(lua_State* L, int idx, const char* format, uint32_t* size) {
    int32_t elem = 0, cls = 0, count = 0;
    if (!format || find_fmt_details(format, &elem, &cls, &count) != 0)
        return nullptr;
    // A count of 0 means an open length, which is accepted for one-byte elements only.
    if (count == 0 && elem != 1)
        return nullptr;
    int type = lua_type(L, idx);
    char letter = strlen(format) > 1 ? format[1] : '\0';
    if (elem == 1 && letter == 's' && type == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        // An open length takes the whole string and a terminator. A fixed count pads with zeros or
        // cuts: with 4, "ab" becomes 'a', 'b', 0, 0, and "abcdef" becomes "abcd" without a
        // terminator.
        size_t n = count == 0 ? len + 1 : static_cast<size_t>(count);
        auto* out = static_cast<char*>(calloc(1, n));
        if (!out)
            return nullptr;
        memcpy(out, s, len < n ? len : n);
        if (count == 0)
            out[len] = '\0';
        *size = static_cast<uint32_t>(n);
        return out;
    }
    // An array format needs a table, and a table needs a count of at least 1. Each element is
    // converted by a recursive call with a count of 1. Entries beyond count are ignored.
    if (count > 1 || type == LUA_TTABLE) {
        if (type != LUA_TTABLE || count < 1)
            return nullptr;
        char one[8];
        snprintf(one, sizeof one, "%d%c1", elem, letter);
        auto* out = static_cast<unsigned char*>(calloc(static_cast<size_t>(count), elem));
        if (!out)
            return nullptr;
        for (int32_t e = 0; e < count; ++e) {
            lua_rawgeti(L, idx, e + 1);
            uint32_t part_size = 0;
            void* part = lua_isnil(L, -1) ? nullptr : to_format(L, lua_gettop(L), one, &part_size);
            lua_pop(L, 1);
            // A missing or unconvertible element fails the whole array, so no partly filled block
            // is handed out. Both blocks are released first; free accepts the null part.
            if (!part || part_size != static_cast<uint32_t>(elem)) {
                free(part);
                free(out);
                return nullptr;
            }
            memcpy(out + e * elem, part, static_cast<size_t>(elem));
            free(part);
        }
        *size = static_cast<uint32_t>(count * elem);
        return out;
    }
    void* out = nullptr;
    if (type == LUA_TBOOLEAN || type == LUA_TNUMBER) {
        const scalar s = read_scalar(L, idx);
        unsigned char bytes[8];
        const int32_t n = scalar_into(format, s, bytes, sizeof bytes);
        if (n > 0) {
            out = malloc(static_cast<size_t>(n));
            if (out)
                memcpy(out, bytes, static_cast<size_t>(n));
        } else if (type == LUA_TBOOLEAN) {
            out = hm_format_int_to_type(format, 4, s.number != 0 ? 1 : 0);
        }
        // Reached when the direct conversion wrote nothing, as with a fraction for an integer
        // format. Whole numbers are printed as integers because "%.9g" would turn 1234567890 into
        // 1.23456789e+09; nine digits are enough to bring back any 32-bit float.
        if (!out && type == LUA_TNUMBER) {
            char text[64];
            if (whole_number(s.number))
                snprintf(text, sizeof text, "%lld", static_cast<long long>(s.number));
            else
                snprintf(text, sizeof text, "%.9g", static_cast<double>(s.number));
            out = hm_format_str_to_type(format, text);
        }
    } else if (type == LUA_TSTRING) {
        out = hm_format_str_to_type(format, lua_tostring(L, idx));
    } else {
        return nullptr;
    }
    // The size is measured on the finished data, as the conversions from text return only the
    // block.
    if (out)
        *size = static_cast<uint32_t>(hm_format_calculate_size(format, out));
    return out;
}

}  // namespace hmlua
