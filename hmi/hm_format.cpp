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
    const char* name;  // the field's name, or null
    size_t name_length;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return isdigit(static_cast<unsigned char>(c)) != 0;
}

// The field written at p (size digit, type letter, count) into *f: the position after it, or
// null when p holds no whole field or its count exceeds kMaxCount.
const char* read_token(const char* p, field* f) {
    if (!is_digit(p[0]) || !isalpha(static_cast<unsigned char>(p[1])) || !is_digit(p[2]))
        return nullptr;
    f->size = p[0] - '0';
    f->type = p[1];
    f->count = 0;
    for (p += 2; is_digit(*p); ++p) {
        f->count = f->count * 10 + (*p - '0');
        if (f->count > kMaxCount)
            return nullptr;
    }
    return p;
}

const char* skip_blanks(const char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

// The one reader of the format grammar, used by every function here: fields, each a size digit,
// a type letter and a count, separated by any text without a digit (a blank and the field's
// name, usually). Text before the first field is skipped. Advances *cursor past the next field
// and the text after it: 1 with the field (its name the text after it without its blanks), 0 at
// the end of the format, -1 when the format is malformed: a field cut short, a count beyond
// kMaxCount, or text after the last field that is no name (only blanks, or ending in a blank).
int next_field(const char** cursor, field* f) {
    const char* p = *cursor;
    if (!p)
        return 0;
    while (*p && !is_digit(*p))
        ++p;
    if (!*p)
        return p == *cursor ? 0 : -1;  // text without a field
    p = read_token(p, f);
    if (!p)
        return -1;
    const char* sep = p;
    while (*p && !is_digit(*p))
        ++p;
    const char* name = sep;
    const char* name_end = p;
    while (name < name_end && is_blank(*name))
        ++name;
    if (!*p && sep != p && (name == name_end || is_blank(name_end[-1])))
        return -1;  // blanks after the last field, or a last name followed by them
    while (name_end > name && is_blank(name_end[-1]))
        --name_end;
    f->name = name < name_end ? name : nullptr;
    f->name_length = static_cast<size_t>(name_end - name);
    *cursor = p;
    return 1;
}

// The whole format checked, its first field in *f.
bool first_field(const char* format, field* f) {
    const char* p = format;
    if (next_field(&p, f) != 1)
        return false;
    field rest;
    int r;
    while ((r = next_field(&p, &rest)) == 1) {
    }
    return r == 0;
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

bool int_size(int32_t size) {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// Integer of the given size (bits truncated) into a new block.
void* make_int_block(int32_t size, uint64_t bits, const char* who) {
    if (!int_size(size))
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

// The same bytes read as a signed number: sign-extended from the size's top bit.
int64_t read_int(const void* value, int32_t size) {
    const uint64_t bits = read_uint(value, size);
    if (size != 1 && size != 2 && size != 4)
        return static_cast<int64_t>(bits);
    const int shift = 64 - 8 * size;
    return static_cast<int64_t>(bits << shift) >> shift;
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

hm_format_field_t public_field(const field& f) {
    return hm_format_field_t{f.size,       f.type, f.count, class_of(f), f.name ? f.name : "",
                             f.name_length};
}

}  // namespace

int hm_format_next_field(const char** cursor, hm_format_field_t* out) {
    field f;
    const int r = next_field(cursor, &f);
    if (r == 1 && out)
        *out = public_field(f);
    return r;
}

int hm_format_next_pair(const char** cursor, hm_format_field_t* out) {
    const char* p = *cursor ? skip_blanks(*cursor) : nullptr;
    if (!p || !*p)
        return 0;
    field f;
    const char* end = read_token(p, &f);
    if (!end || (*end && !is_blank(*end)))
        return -1;  // the word where a field belongs is none
    const char* name = skip_blanks(end);
    p = name;
    while (*p && !is_blank(*p))
        ++p;
    f.name = name < p ? name : nullptr;
    f.name_length = static_cast<size_t>(p - name);
    if (out)
        *out = public_field(f);
    *cursor = p;
    return 1;
}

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

namespace {

// Whether the whole format follows the grammar (an empty one does).
bool well_formed(const char* format) {
    const char* p = format;
    field f;
    int r;
    while ((r = next_field(&p, &f)) == 1) {
    }
    return r == 0;
}

// The text after the next digit's field as the comparison reads it: the size digit, the type
// letter and one count digit, then any text up to the next digit; a second count digit is read
// as the size digit of a further field.
const char* compare_step(const char* p) {
    for (int i = 0; i < 3 && *p; ++i)
        ++p;
    while (*p && !is_digit(*p))
        ++p;
    return p;
}

}  // namespace

int hm_format_compare(const char* a, const char* b) {
    const char* p = a ? a : "";
    const char* q = b ? b : "";
    if (!well_formed(p) || !well_formed(q))
        return -1;
    while (*p && !is_digit(*p))
        ++p;
    while (*q && !is_digit(*q))
        ++q;
    while (*p && *q) {
        if (*p != *q)
            return -1;
        p = compare_step(p);
        q = compare_step(q);
    }
    return *p == *q ? 0 : -1;
}

int32_t hm_format_calculate_size_and_unit(const char* format, const void* value, int32_t max,
                                          int32_t* first_size) {
    int64_t total = 0;
    bool first = true;
    const char* p = format ? format : "";
    const auto* bytes = static_cast<const char*>(value);
    field f;
    int r;
    while ((r = next_field(&p, &f)) == 1) {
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
    }
    if (r < 0)
        return -1;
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

uint64_t hm_format_float_to_int_bits(const hm_number_layout_t& layout, float value) {
    return layout.type_class == HM_FMT_UNSIGNED
               ? float_to_unsigned(value, layout.size)
               : static_cast<uint64_t>(float_to_signed(value, layout.size));
}

namespace {

// A number into the first element of a numeric field: the bytes written, or 0.
int32_t number_into(const field& f, bool is_float, int64_t whole, float value, void* out,
                    uint32_t capacity) {
    return hm_format_number_into_layout({f.size, class_of(f)}, is_float, whole, value, out,
                                        capacity);
}

// A number converted to a numeric format in a new block; a text format gets the number as text.
void* number_to_type(const char* dst_format, bool is_float, int64_t whole, float value,
                     const char* who) {
    field f;
    if (!first_field(dst_format, &f) || !numeric_value(f))
        return nullptr;
    if (class_of(f) == HM_FMT_STRING)
        return is_float ? make_text(who, "%f", static_cast<double>(value))
                        : make_text(who, "%lld", static_cast<long long>(whole));
    unsigned char bytes[8];
    const int32_t n = number_into(f, is_float, whole, value, bytes, sizeof bytes);
    void* out = n > 0 ? alloc_value(static_cast<size_t>(n), who) : nullptr;
    if (out)
        memcpy(out, bytes, static_cast<size_t>(n));
    return out;
}

}  // namespace

void* hm_format_int_to_type(const char* dst_format, int32_t, int64_t value) {
    return number_to_type(dst_format, false, value, 0.0f, "hm_format_int_to_type");
}

void* hm_format_float_to_type(const char* dst_format, float value) {
    return number_to_type(dst_format, true, 0, value, "hm_format_float_to_type");
}

int32_t hm_format_number_into(const char* dst_format, bool is_float, int64_t whole, float value,
                              void* out, uint32_t capacity) {
    field f;
    if (!first_field(dst_format, &f) || !numeric_value(f))
        return 0;
    return number_into(f, is_float, whole, value, out, capacity);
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

// The integer size of a format whose first field is one number of that type letter ("4s1",
// "2u1 key"), 0 otherwise.
int int_size_of(const field& f, char letter) {
    if (f.type != letter || f.count != 1)
        return 0;
    return f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8 ? f.size : 0;
}

bool is_float(const field& f) {
    return f.type == 'f' && f.size == 4 && f.count == 1;
}

// The first field of a well-formed format as the single-value readers take it: by its first
// three characters, so that "4s12" reads as "4s1". A count that only begins with 0 ("1s01")
// stays a number: the value block holds no text to read.
bool head_field(const char* format, field* f) {
    if (!format || !first_field(format, f))
        return false;
    const char* p = format;
    while (*p && !is_digit(*p))
        ++p;
    const int head = p[2] - '0';  // a whole field: size digit, type letter and a count digit
    if (f->count != 0 && head != 0)
        f->count = head;
    return true;
}

}  // namespace

int hm_format_make_int(const char* format, const void* value, int32_t* out) {
    field f;
    if (!value || !head_field(format, &f))
        return -1;
    int32_t result;
    if (class_of(f) == HM_FMT_STRING) {
        const char* text = static_cast<const char*>(value);
        char* end = nullptr;
        long long v = strtoll(text, &end, 0);
        if (end == text)
            return -1;
        result =
            static_cast<int32_t>(hm_float_to_i64_sat(static_cast<double>(v), INT32_MIN, INT32_MAX));
    } else if (is_float(f)) {
        uint64_t u = hm_float_to_u64_sat(hm_value_load<float>(value), UINT32_MAX);
        result = static_cast<int32_t>(static_cast<uint32_t>(u));
    } else if (int n = int_size_of(f, 's')) {
        result = static_cast<int32_t>(static_cast<uint32_t>(read_int(value, n)));
    } else if (int m = int_size_of(f, 'u')) {
        result = static_cast<int32_t>(static_cast<uint32_t>(read_uint(value, m)));
    } else {
        return -1;
    }
    if (out)
        *out = result;
    return 0;
}

int hm_format_make_float(const char* format, const void* value, float* out) {
    field f;
    if (!value || !head_field(format, &f))
        return -1;
    float result;
    if (class_of(f) == HM_FMT_STRING) {
        const char* text = static_cast<const char*>(value);
        const char* end = nullptr;
        result = parse_float(text, &end);
        if (end == text)
            return -1;
    } else if (is_float(f)) {
        result = hm_value_load<float>(value);
    } else if (int n = int_size_of(f, 's')) {
        result = static_cast<float>(read_int(value, n));
    } else if (int m = int_size_of(f, 'u')) {
        result = static_cast<float>(read_uint(value, m));
    } else {
        return -1;
    }
    if (out)
        *out = result;
    return 0;
}
