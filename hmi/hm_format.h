// Typed value formats: the grammar ("4s1", "2u1", "4f1", "1s0" text, fields separated by names),
// sizes, compatibility and the conversions between formats. Values are packed, little-endian
// and unaligned: read and write them with hm_value_load/hm_value_store, never by casting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum hm_fmt_class_t : int32_t {
    HM_FMT_STRING = 0,
    HM_FMT_UNSIGNED = 1,
    HM_FMT_SIGNED = 2,
    HM_FMT_FLOAT = 3,
    HM_FMT_INVALID = 4,
};

template <typename T>
inline T hm_value_load(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void hm_value_store(void* p, T v) {
    memcpy(p, &v, sizeof v);
}

// One field of a format as the format parser reads it: size digit, type letter, count, its class
// and its name (empty when it has none; not terminated, name_length bytes).
struct hm_format_field_t {
    int32_t size;
    char type;
    int32_t count;
    int32_t type_class;
    const char* name;
    size_t name_length;
};
// The one reader of the grammar: fields separated by blanks or tabs, each "digit letter count"
// with an optional name. Moves *cursor past the next field: 1 with it in *out, 0 at the end,
// -1 when the format is malformed (anything else before, between or after the fields, trailing
// blanks included). Every function here reads formats through it.
int hm_format_next_field(const char** cursor, hm_format_field_t* out);
// An event format as the script binding packs and unpacks it: words separated by blanks or tabs,
// read in pairs "field name", so that a name may hold digits ("4f1 w0 4f1 w1" is two fields, w0
// and w1). Moves *cursor past the next pair: 1 with it in *out (an empty name when the format
// ends after the field), 0 at the end, -1 when the word where a field belongs is no field.
int hm_format_next_pair(const char** cursor, hm_format_field_t* out);

// Details of the first field; -1 when the format is malformed.
int find_fmt_details(const char* format, int32_t* size, int32_t* type_class, int32_t* count);
// 0 when compatible (equal size digits field by field, same number of fields), else -1.
int hm_format_compare(const char* a, const char* b);
int32_t hm_format_calculate_size_and_unit(const char* format, const void* value, int32_t max,
                                          int32_t* first_size);
int32_t hm_format_calculate_size(const char* format, const void* value);

// Conversions: each result is a new heap block (free() it), or null.
void* hm_format_type_to_type(const char* src_format, const char* dst_format, const void* value);
void* hm_format_str_to_type(const char* format, const char* text);
void* hm_format_str_to_type_alloc(const char* format, const char* text, void* (*allocator)(size_t),
                                  void* reserved);
void* hm_format_uint_to_type(const char* dst_format, int32_t src_size, uint64_t value);
void* hm_format_int_to_type(const char* dst_format, int32_t src_size, int64_t value);
void* hm_format_float_to_type(const char* dst_format, float value);
// The size digit and class of a numeric format's first field, as a number is written into it.
struct hm_number_layout_t {
    int32_t size;
    int32_t type_class;
};
// The bits a float becomes in an integer field of that layout: rounded half away from zero and
// saturated to the field's range.
uint64_t hm_format_float_to_int_bits(const hm_number_layout_t& layout, float value);
// The integer whole (is_float false) or the float value written into the first element of a field
// of that layout as hm_format_number_into writes it: the bytes written, or 0 for a class or size
// that holds no number or too small a capacity. Inline for the callers that read a format's
// layout once and store numbers into it often (the scripts' variables).
inline int32_t hm_format_number_into_layout(const hm_number_layout_t& layout, bool is_float,
                                            int64_t whole, float value, void* out,
                                            uint32_t capacity) {
    const int32_t cls = layout.type_class;
    const int32_t size = layout.size;
    if (cls == HM_FMT_FLOAT) {
        if (size != 4 || capacity < 4)
            return 0;
        hm_value_store(out, is_float ? value : static_cast<float>(whole));
        return 4;
    }
    if ((cls != HM_FMT_UNSIGNED && cls != HM_FMT_SIGNED) ||
        !(size == 1 || size == 2 || size == 4 || size == 8) ||
        static_cast<uint32_t>(size) > capacity)
        return 0;
    const uint64_t bits =
        is_float ? hm_format_float_to_int_bits(layout, value) : static_cast<uint64_t>(whole);
    memcpy(out, &bits, static_cast<size_t>(size));
    return size;
}
// The integer whole (is_float false) or the float value as hm_format_int_to_type and
// hm_format_float_to_type make it for a numeric format, written into out: the bytes written, or
// 0 for a text or unusable format or too small a capacity.
int32_t hm_format_number_into(const char* dst_format, bool is_float, int64_t whole, float value,
                              void* out, uint32_t capacity);

int hm_format_make_int(const char* format, const void* value, int32_t* out);
int hm_format_make_float(const char* format, const void* value, float* out);

// Saturating float to integer conversions (NaN gives 0), used wherever a float becomes an int.
uint64_t hm_float_to_u64_sat(double v, uint64_t max);
int64_t hm_float_to_i64_sat(double v, int64_t min, int64_t max);
