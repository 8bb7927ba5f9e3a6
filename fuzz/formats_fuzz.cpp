// Typed value formats and argument maps on arbitrary formats, texts and values. The input is
// cut at NUL bytes into a source format, a destination format, a text and the bytes of a value;
// every conversion result is checked against the size the size rule gives for its format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_argmap.h"
#include "hmi/hm_format.h"
#include "tests/hmi/hm_test_app.h"

namespace {

// A value of a format, checked to fit its block: conversions allocate just what the first
// field needs, and a string result is terminated inside it.
void check(void* block, const char* format) {
    if (block == nullptr) {
        return;
    }
    int32_t size = 0, cls = 0, count = 0;
    if (find_fmt_details(format, &size, &cls, &count) != 0) {
        abort();  // a result for a format that has no first field
    }
    if (cls == HM_FMT_STRING) {
        volatile size_t n = strlen(static_cast<const char*>(block));  // inside the block
        (void)n;
    } else {
        if (count < 1 || size < 1) {
            abort();  // a value of a field that holds none
        }
        volatile uint8_t last = static_cast<const uint8_t*>(block)[size - 1];
        (void)last;
    }
    free(block);
}

const hm_arg_desc_t kTable[] = {
    {0, "a", "4s1"}, {1, "b", "1s0"}, {2, "c", "4f1"},       {3, "d", "8u1"},
    {4, "e", "2s0"}, {5, "f", "1u1"}, {0, nullptr, nullptr},
};

void sink(uint32_t, void* value, void*) {
    volatile uint8_t first = *static_cast<const uint8_t*>(value);
    (void)first;
}

hm_application_t* app() {
    static hm_application_t* a = [] {
        hmt_reset();
        return hmt_create();
    }();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 3) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    parts.push_back(cur);
    parts.resize(4);
    const char* src = parts[0].c_str();
    const char* dst = parts[1].c_str();
    const char* text = parts[2].c_str();
    // The value is a heap block of exactly the bytes given, so that ASan sees any read past it.
    const std::string& raw = parts[3];
    void* value = malloc(raw.empty() ? 1 : raw.size());
    memcpy(value, raw.data(), raw.size());

    int32_t first = 0;
    const int32_t n = hm_format_calculate_size_and_unit(src, nullptr, -1, &first);
    if (n < -1) {
        abort();  // sizes are never negative; -1 refuses the format
    }
    (void)hm_format_compare(src, dst);
    // Sized against the value's own bytes: the string rule never counts past max.
    const int32_t sized =
        hm_format_calculate_size_and_unit(src, value, static_cast<int32_t>(raw.size()), nullptr);
    if (sized > static_cast<int32_t>(raw.size())) {
        abort();
    }
    // A value is converted only when the block holds what the size rule gives for it: the
    // conversion must not read more (a numeric field of count 0 holds nothing).
    int32_t fsize = 0, cls = 0, count = 0;
    const bool known = find_fmt_details(src, &fsize, &cls, &count) == 0;
    const bool string_src =
        known && cls == HM_FMT_STRING && memchr(raw.data(), 0, raw.size()) != nullptr;
    const bool numeric_src =
        known && cls != HM_FMT_STRING && sized >= 0 &&
        hm_format_calculate_size(src, nullptr) <= static_cast<int32_t>(raw.size());
    if (string_src || numeric_src) {
        check(hm_format_type_to_type(src, dst, value), dst);
    }
    check(hm_format_str_to_type(dst, text), dst);
    uint64_t word = 0;
    memcpy(&word, raw.data(), raw.size() < 8 ? raw.size() : 8);
    check(hm_format_uint_to_type(dst, 8, word), dst);
    check(hm_format_int_to_type(dst, 4, static_cast<int64_t>(word)), dst);
    float f;
    memcpy(&f, &word, sizeof f);
    check(hm_format_float_to_type(dst, f), dst);
    int32_t i32 = 0;
    float f32 = 0;
    if (string_src || numeric_src) {
        hm_format_make_int(src, value, &i32);
        hm_format_make_float(src, value, &f32);
    }
    free(value);

    // The text as an option text and as an argument map of name=value pairs.
    hm_parse_context_t ctx{app(), nullptr};
    hm_arg_parse(&ctx, text, kTable, sink, nullptr);
    hm_arg_map* map = hm_arg_map_create(4);
    const std::string pairs = parts[1] + "," + parts[2];
    size_t at = 0;
    while (at <= pairs.size()) {
        size_t end = pairs.find(',', at);
        if (end == std::string::npos) {
            end = pairs.size();
        }
        const std::string pair = pairs.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            free(hm_arg_map_set(map, pair.substr(0, eq).c_str(), strdup(pair.c_str() + eq + 1)));
        }
        at = end + 1;
    }
    const uint32_t flags = size > 0 ? data[0] & 15u : 15u;
    hm_argmap_parse(&ctx, map, flags, kTable, sink, nullptr);
    free(hm_argmap_concat(map, "=", ","));
    hm_arg_map_destroy(map, hm_arg_map_cb_free, nullptr);
    return 0;
}
