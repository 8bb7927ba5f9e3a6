#include "hmi/hm_format.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "hmi/hme_log.h"

namespace {

// The largest element count of a field; a format with a larger one is refused, so that sizes
// stay far from the range of their 32-bit results.
constexpr int32_t kMaxCount = 65535;

struct field {
    int32_t size;
    char type;
    int32_t count;
    bool has_count;
    bool too_large;  // the count exceeds kMaxCount
};

// Parses the field that starts at p (a digit); returns the position after it.
const char* parse_field(const char* p, field* f) {
    f->size = *p - '0';
    ++p;
    f->type = *p;
    f->count = 0;
    f->has_count = false;
    f->too_large = false;
    if (*p)
        ++p;
    while (isdigit(static_cast<unsigned char>(*p))) {
        if (!f->too_large) {
            f->count = f->count * 10 + (*p - '0');
            if (f->count > kMaxCount)
                f->too_large = true;
        }
        f->has_count = true;
        ++p;
    }
    return p;
}

const char* skip_to_digit(const char* p) {
    while (p && *p && !isdigit(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

int32_t class_of(const field& f) {
    if (f.size == 1 && f.type == 's' && f.count == 0)
        return HM_FMT_STRING;
    switch (f.type) {
        case 'u':
            return HM_FMT_UNSIGNED;
        case 's':
            return HM_FMT_SIGNED;
        case 'f':
            return HM_FMT_FLOAT;
        default:
            return HM_FMT_INVALID;
    }
}

bool first_field(const char* format, field* f) {
    const char* p = skip_to_digit(format);
    if (!p || !*p)
        return false;
    if (!p[1])
        return false;
    if (!p[2])
        return false;
    parse_field(p, f);
    return !f->too_large;
}

// A numeric field with count 0 occupies no bytes: there is no value to read or write.
bool numeric_value(const field& f) {
    return class_of(f) == HM_FMT_STRING || f.count > 0;
}

void* alloc_value(size_t n, const char* who) {
    void* p = malloc(n ? n : 1);
    if (!p)
        hme_app_log(nullptr, 0, "Out of memory [%s]", who);
    return p;
}

void* make_text(const char* who, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void* make_text(const char* who, const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char* out = n >= 0 ? static_cast<char*>(alloc_value(static_cast<size_t>(n) + 1, who)) : nullptr;
    if (out)
        vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap2);
    va_end(ap2);
    return out;
}

// Integer of the given size (bits truncated) into a new block.
void* make_int_block(int32_t size, uint64_t bits, const char* who) {
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return nullptr;
    auto* out = static_cast<unsigned char*>(alloc_value(static_cast<size_t>(size), who));
    if (!out)
        return nullptr;
    memcpy(out, &bits, static_cast<size_t>(size));  // little-endian: the low bytes
    return out;
}

void* make_float_block(float v, const char* who) {
    void* out = alloc_value(sizeof v, who);
    if (out)
        hm_value_store(out, v);
    return out;
}

// Text parsers with the unit's 32-bit rules for sizes up to 4 bytes and full 64-bit parsing
// for 8-byte destinations.
uint64_t parse_unsigned(const char* text, int32_t size, const char** end) {
    errno = 0;
    char* e = nullptr;
    unsigned long long v = strtoull(text, &e, 0);
    if (end)
        *end = e;
    if (size < 8) {
        // The unit's 32-bit strtoul saturates when the magnitude does not fit, whatever the
        // sign; a fitting negative magnitude is negated modulo 2^32 ("-1" gives 4294967295).
        bool negative = strchr(text, '-') != nullptr && strchr(text, '-') < e;
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : v;
        if (errno == ERANGE || magnitude > UINT32_MAX)
            return UINT32_MAX;
        return static_cast<uint32_t>(v);
    }
    return v;
}

int64_t parse_signed(const char* text, int32_t size, const char** end) {
    errno = 0;
    char* e = nullptr;
    long long v = strtoll(text, &e, 0);
    if (end)
        *end = e;
    if (size < 8) {
        if (v > INT32_MAX)
            return INT32_MAX;
        if (v < INT32_MIN)
            return INT32_MIN;
    }
    return v;
}

float parse_float(const char* text, const char** end) {
    char* e = nullptr;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    float v;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        v = static_cast<float>(strtoll(text, &e, 0));
    } else {
        v = strtof(text, &e);
    }
    if (end)
        *end = e;
    return v;
}

uint64_t read_uint(const void* value, int32_t size) {
    switch (size) {
        case 1:
            return hm_value_load<uint8_t>(value);
        case 2:
            return hm_value_load<uint16_t>(value);
        case 4:
            return hm_value_load<uint32_t>(value);
        case 8:
            return hm_value_load<uint64_t>(value);
        default:
            return 0;
    }
}

int64_t read_int(const void* value, int32_t size) {
    switch (size) {
        case 1:
            return hm_value_load<int8_t>(value);
        case 2:
            return hm_value_load<int16_t>(value);
        case 4:
            return hm_value_load<int32_t>(value);
        case 8:
            return hm_value_load<int64_t>(value);
        default:
            return 0;
    }
}

// Float rounded half away from zero, then saturated to an unsigned range.
uint64_t float_to_unsigned(float v, int32_t size) {
    double r = v < 0 ? static_cast<double>(v) - 0.5 : static_cast<double>(v) + 0.5;
    return hm_float_to_u64_sat(r, size == 8 ? UINT64_MAX : UINT32_MAX);
}

int64_t float_to_signed(float v, int32_t size) {
    double d = v;
    if (std::isfinite(d) && d != std::trunc(d))
        d = d < 0 ? d - 0.5 : d + 0.5;
    return size == 8 ? hm_float_to_i64_sat(d, INT64_MIN, INT64_MAX)
                     : hm_float_to_i64_sat(d, INT32_MIN, INT32_MAX);
}

}  // namespace

uint64_t hm_float_to_u64_sat(double v, uint64_t max) {
    if (std::isnan(v) || v <= 0)
        return 0;
    if (v >= static_cast<double>(max))
        return max;
    return static_cast<uint64_t>(v);
}

int64_t hm_float_to_i64_sat(double v, int64_t min, int64_t max) {
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(min))
        return min;
    if (v >= static_cast<double>(max))
        return max;
    return static_cast<int64_t>(v);
}

int find_fmt_details(const char* format, int32_t* size, int32_t* type_class, int32_t* count) {
    field f;
    if (!first_field(format, &f))
        return -1;
    if (size)
        *size = f.size;
    if (type_class)
        *type_class = class_of(f);
    if (count)
        *count = f.count;
    return 0;
}

int hm_format_compare(const char* a, const char* b) {
    const char* p = skip_to_digit(a ? a : "");
    const char* q = skip_to_digit(b ? b : "");
    while (*p && *q) {
        if (*p != *q)
            return -1;
        for (int i = 0; i < 3 && *p; ++i)
            ++p;
        for (int i = 0; i < 3 && *q; ++i)
            ++q;
        p = skip_to_digit(p);
        q = skip_to_digit(q);
    }
    return (*p == '\0' && *q == '\0') ? 0 : -1;
}

int32_t hm_format_calculate_size_and_unit(const char* format, const void* value, int32_t max,
                                          int32_t* first_size) {
    int64_t total = 0;
    bool first = true;
    const char* p = skip_to_digit(format ? format : "");
    const auto* bytes = static_cast<const char*>(value);
    while (*p) {
        field f;
        p = parse_field(p, &f);
        if (f.too_large)
            return -1;
        if (first) {
            if (first_size)
                *first_size = f.size;
            first = false;
        }
        if (f.size == 1 && f.type == 's' && f.count == 0) {
            if (bytes) {
                const char* s = bytes + total;
                if (max >= 0) {
                    int64_t room = max - total;
                    if (room < 0)
                        room = 0;
                    const void* nul = memchr(s, '\0', static_cast<size_t>(room));
                    total += nul ? (static_cast<const char*>(nul) - s) + 1 : room;
                } else {
                    total += static_cast<int64_t>(strlen(s)) + 1;
                }
            }
        } else {
            total += static_cast<int64_t>(f.size) * f.count;
        }
        p = skip_to_digit(p);
    }
    if (max != -1 && total > max)
        return max;
    return total > INT32_MAX ? -1 : static_cast<int32_t>(total);
}

int32_t hm_format_calculate_size(const char* format, const void* value) {
    return hm_format_calculate_size_and_unit(format, value, -1, nullptr);
}

void* hm_format_uint_to_type(const char* dst_format, int32_t src_size, uint64_t value) {
    static const char* who = "hm_format_uint_to_type";
    field f;
    if (!first_field(dst_format, &f) || !numeric_value(f))
        return nullptr;
    if (src_size < 8)
        value &= (uint64_t{1} << (src_size * 8)) - 1;
    switch (class_of(f)) {
        case HM_FMT_STRING:
            return make_text(who, "%llu", static_cast<unsigned long long>(value));
        case HM_FMT_UNSIGNED:
        case HM_FMT_SIGNED:
            return make_int_block(f.size, value, who);
        case HM_FMT_FLOAT:
            return f.size == 4 ? make_float_block(static_cast<float>(value), who) : nullptr;
        default:
            return nullptr;
    }
}

void* hm_format_int_to_type(const char* dst_format, int32_t, int64_t value) {
    static const char* who = "hm_format_int_to_type";
    field f;
    if (!first_field(dst_format, &f) || !numeric_value(f))
        return nullptr;
    switch (class_of(f)) {
        case HM_FMT_STRING:
            return make_text(who, "%lld", static_cast<long long>(value));
        case HM_FMT_UNSIGNED:
        case HM_FMT_SIGNED:
            return make_int_block(f.size, static_cast<uint64_t>(value), who);
        case HM_FMT_FLOAT:
            return f.size == 4 ? make_float_block(static_cast<float>(value), who) : nullptr;
        default:
            return nullptr;
    }
}

void* hm_format_float_to_type(const char* dst_format, float value) {
    static const char* who = "hm_format_float_to_type";
    field f;
    if (!first_field(dst_format, &f) || !numeric_value(f))
        return nullptr;
    switch (class_of(f)) {
        case HM_FMT_STRING:
            return make_text(who, "%f", static_cast<double>(value));
        case HM_FMT_UNSIGNED:
            return make_int_block(f.size, float_to_unsigned(value, f.size), who);
        case HM_FMT_SIGNED:
            return make_int_block(f.size, static_cast<uint64_t>(float_to_signed(value, f.size)),
                                  who);
        case HM_FMT_FLOAT:
            return f.size == 4 ? make_float_block(value, who) : nullptr;
        default:
            return nullptr;
    }
}

void* hm_format_str_to_type_alloc(const char* format, const char* text, void* (*allocator)(size_t),
                                  void*) {
    static const char* who = "hm_format_str_to_type_alloc";
    if (!text)
        return nullptr;
    field f;
    if (!first_field(format, &f))
        return nullptr;
    int32_t cls = class_of(f);
    if (cls == HM_FMT_STRING) {
        size_t n = strlen(text) + 1;
        void* out = allocator ? allocator(n) : malloc(n);
        if (!out) {
            hme_app_log(nullptr, 0, "Out of memory [%s]", who);
            return nullptr;
        }
        memcpy(out, text, n);
        return out;
    }
    if (f.count != 1)
        return nullptr;
    uint64_t bits;
    size_t n;
    switch (cls) {
        case HM_FMT_UNSIGNED:
            if (f.size != 1 && f.size != 2 && f.size != 4 && f.size != 8)
                return nullptr;
            bits = parse_unsigned(text, f.size, nullptr);
            n = static_cast<size_t>(f.size);
            break;
        case HM_FMT_SIGNED:
            if (f.size != 1 && f.size != 2 && f.size != 4 && f.size != 8)
                return nullptr;
            bits = static_cast<uint64_t>(parse_signed(text, f.size, nullptr));
            n = static_cast<size_t>(f.size);
            break;
        case HM_FMT_FLOAT: {
            if (f.size != 4)
                return nullptr;
            float v = parse_float(text, nullptr);
            memcpy(&bits, &v, sizeof v);
            n = 4;
            break;
        }
        default:
            return nullptr;
    }
    void* out = allocator ? allocator(n) : malloc(n);
    if (!out) {
        hme_app_log(nullptr, 0, "Out of memory [%s]", who);
        return nullptr;
    }
    memcpy(out, &bits, n);
    return out;
}

void* hm_format_str_to_type(const char* format, const char* text) {
    return hm_format_str_to_type_alloc(format, text, nullptr, nullptr);
}

void* hm_format_type_to_type(const char* src_format, const char* dst_format, const void* value) {
    field f;
    if (!value || !first_field(src_format, &f) || !numeric_value(f))
        return nullptr;
    switch (class_of(f)) {
        case HM_FMT_STRING:
            return hm_format_str_to_type_alloc(dst_format, static_cast<const char*>(value), nullptr,
                                               nullptr);
        case HM_FMT_UNSIGNED:
            if (f.size != 1 && f.size != 2 && f.size != 4 && f.size != 8)
                return nullptr;
            return hm_format_uint_to_type(dst_format, f.size, read_uint(value, f.size));
        case HM_FMT_SIGNED:
            if (f.size != 1 && f.size != 2 && f.size != 4 && f.size != 8)
                return nullptr;
            return hm_format_int_to_type(dst_format, f.size, read_int(value, f.size));
        case HM_FMT_FLOAT:
            if (f.size != 4)
                return nullptr;
            return hm_format_float_to_type(dst_format, hm_value_load<float>(value));
        default:
            return nullptr;
    }
}

namespace {

int int_size_of(const char* format, char letter) {
    if (format[1] != letter || format[2] != '1')
        return 0;
    switch (format[0]) {
        case '1':
            return 1;
        case '2':
            return 2;
        case '4':
            return 4;
        case '8':
            return 8;
        default:
            return 0;
    }
}

bool has_three(const char* format) {
    return format && format[0] && format[1] && format[2];
}

// The string field itself: "1s0" not followed by a further count digit ("1s01" is one signed
// byte, whose value holds no terminator to stop a text parser).
bool is_text(const char* format) {
    return strncmp(format, "1s0", 3) == 0 && !isdigit(static_cast<unsigned char>(format[3]));
}

}  // namespace

int hm_format_make_int(const char* format, const void* value, int32_t* out) {
    if (!has_three(format) || !value)
        return -1;
    int32_t result;
    if (is_text(format)) {
        const char* text = static_cast<const char*>(value);
        char* end = nullptr;
        long long v = strtoll(text, &end, 0);
        if (end == text)
            return -1;
        result =
            static_cast<int32_t>(hm_float_to_i64_sat(static_cast<double>(v), INT32_MIN, INT32_MAX));
    } else if (strncmp(format, "4f1", 3) == 0) {
        uint64_t u = hm_float_to_u64_sat(hm_value_load<float>(value), UINT32_MAX);
        result = static_cast<int32_t>(static_cast<uint32_t>(u));
    } else if (int n = int_size_of(format, 's')) {
        result = static_cast<int32_t>(static_cast<uint32_t>(read_int(value, n)));
    } else if (int m = int_size_of(format, 'u')) {
        result = static_cast<int32_t>(static_cast<uint32_t>(read_uint(value, m)));
    } else {
        return -1;
    }
    if (out)
        *out = result;
    return 0;
}

int hm_format_make_float(const char* format, const void* value, float* out) {
    if (!has_three(format) || !value)
        return -1;
    float result;
    if (is_text(format)) {
        const char* text = static_cast<const char*>(value);
        const char* end = nullptr;
        result = parse_float(text, &end);
        if (end == text)
            return -1;
    } else if (strncmp(format, "4f1", 3) == 0) {
        result = hm_value_load<float>(value);
    } else if (int n = int_size_of(format, 's')) {
        result = static_cast<float>(read_int(value, n));
    } else if (int m = int_size_of(format, 'u')) {
        result = static_cast<float>(read_uint(value, m));
    } else {
        return -1;
    }
    if (out)
        *out = result;
    return 0;
}
