#include "hmi/hm_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

namespace {

struct Freed {
    void operator()(void* p) const { free(p); }
};
using Block = std::unique_ptr<void, Freed>;

template <typename T>
T as(const Block& b) {
    return hm_value_load<T>(b.get());
}

TEST(HmFormat, DetailsOfTheFirstField) {
    int32_t size = 0, cls = 0, count = 0;
    EXPECT_EQ(0, find_fmt_details("4u1 button 2s1 x", &size, &cls, &count));
    EXPECT_EQ(4, size);
    EXPECT_EQ(HM_FMT_UNSIGNED, cls);
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, find_fmt_details("1s0", &size, &cls, &count));
    EXPECT_EQ(HM_FMT_STRING, cls);
    EXPECT_EQ(0, find_fmt_details("2x1", &size, &cls, &count));
    EXPECT_EQ(HM_FMT_INVALID, cls);
    EXPECT_EQ(-1, find_fmt_details("name", &size, &cls, &count));
    EXPECT_EQ(-1, find_fmt_details("4", &size, &cls, &count));
    EXPECT_EQ(-1, find_fmt_details("4s", &size, &cls, &count));
}

TEST(HmFormat, CompareLooksAtSizeDigitsAndFieldCount) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"4s1", "4u1", 0},
        {"4s1", "4f1", 0},
        {"1s0", "4s1", -1},
        {"4s1", "2s1", -1},
        {"4u1", "4u1 row 4u1 col 1s0 table", -1},
        {"4u1 a 2s1 b", "4s1 x 2u1 y", 0},
        {nullptr, "", 0},
        {nullptr, "4u1", -1},
        // A second count digit reads as the size digit of a further field.
        {"4s10", "4s1", -1},
        {"4s10", "4u10", 0},
        {"2s12 a", "2s1 b 2s1 c", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, hm_format_compare(c.a, c.b)) << (c.a ? c.a : "null") << " vs " << c.b;
    }
}

TEST(HmFormat, Sizes) {
    EXPECT_EQ(8, hm_format_calculate_size("4u1 row 4u1 col", nullptr));
    EXPECT_EQ(4, hm_format_calculate_size("1s0", "abc"));
    EXPECT_EQ(2, hm_format_calculate_size_and_unit("1s0", "abc", 2, nullptr));
    EXPECT_EQ(20, hm_format_calculate_size("2s10", nullptr));
    EXPECT_EQ(0, hm_format_calculate_size("4u0", nullptr));
    int32_t first = 0;
    EXPECT_EQ(20, hm_format_calculate_size_and_unit(
                      "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state",
                      nullptr, -1, &first));
    EXPECT_EQ(4, first);
    // A string field after a number is sized from its own place in the record.
    unsigned char rec[8] = {1, 0, 0, 0, 'h', 'i', 0, 'x'};
    EXPECT_EQ(7, hm_format_calculate_size("4u1 id 1s0 name", rec));
    EXPECT_EQ(6, hm_format_calculate_size_and_unit("4u1 id 1s0 name", rec, 6, nullptr));
}

// Every function reads a format through the one parser: a format with blanks after its last
// field (or after its last name) is refused by all of them alike. Before, the sizes and the
// conversions disagreed on such a format and a value was read past its block.
TEST(HmFormat, WhateverFollowsTheLastFieldIsRefusedByEveryFunction) {
    const char* refused[] = {"4f1\t", "4f1 ", "4u1 x ", "4u1 x\t", "4s1 a 4f1\t", "4f", "x"};
    float v = 1.5f;
    int32_t size = 0, cls = 0, count = 0, i = 0;
    for (const char* f : refused) {
        EXPECT_EQ(-1, find_fmt_details(f, &size, &cls, &count)) << f;
        EXPECT_EQ(-1, hm_format_calculate_size(f, nullptr)) << f;
        EXPECT_EQ(-1, hm_format_calculate_size_and_unit(f, &v, 3, nullptr)) << f;
        EXPECT_EQ(nullptr, hm_format_type_to_type(f, "4s1", &v)) << f;
        EXPECT_EQ(nullptr, hm_format_type_to_type("4f1", f, &v)) << f;
        EXPECT_EQ(nullptr, hm_format_str_to_type(f, "1")) << f;
        EXPECT_EQ(-1, hm_format_make_int(f, &v, &i)) << f;
        float out = 0;
        EXPECT_EQ(-1, hm_format_make_float(f, &v, &out)) << f;
        EXPECT_EQ(-1, hm_format_compare(f, "4f1")) << f;
    }
    const struct {
        const char* format;
        int32_t size;
        int fields;
    } accepted[] = {{"4f1", 4, 1},
                    {"4f1 x", 4, 1},
                    {"4u1 a 2u1 b", 6, 2},
                    {"4u1, 4u1", 8, 2},
                    {"4u1 two words 2u1 k", 6, 2}};
    for (const auto& c : accepted) {
        EXPECT_EQ(c.size, hm_format_calculate_size(c.format, nullptr)) << c.format;
        const char* p = c.format;
        hm_format_field_t field;
        int n = 0;
        while (hm_format_next_field(&p, &field) == 1)
            ++n;
        EXPECT_EQ(c.fields, n) << c.format;
    }
    const char* p = "4u1 two words 2u1 k";
    hm_format_field_t field;
    ASSERT_EQ(1, hm_format_next_field(&p, &field));
    EXPECT_EQ("two words", std::string(field.name, field.name_length));
}

// The script binding reads an event format in blank-separated pairs, so that a control name such
// as "w0" (the display's "ctrl_value" carries one per value) stays whole.
TEST(HmFormat, PairsKeepNamesWithDigits) {
    const struct {
        const char* format;
        const char* fields;  // "size type count name;" per pair read, "!" for a refusal
    } cases[] = {
        {"4f1 w0 4f1 w12", "4f1 w0;4f1 w12;"},
        {"\t4u1 code1\t2s10 x2y ", "4u1 code1;2s10 x2y;"},
        {"1s0 text", "1s0 text;"},
        {"4f1", "4f1 ;"},
        {"4u1 a 2u1", "4u1 a;2u1 ;"},
        {"4u1 a b 2u1 c", "4u1 a;!"},  // "b" stands where a field belongs
        {"4u1, 2u1 c", "!"},
        {"4s99999999 big", "!"},
        {"", ""},
        {"  ", ""},
    };
    for (const auto& c : cases) {
        std::string seen;
        const char* p = c.format;
        hm_format_field_t f;
        int r;
        while ((r = hm_format_next_pair(&p, &f)) == 1) {
            seen += std::to_string(f.size) + f.type + std::to_string(f.count) + " " +
                    std::string(f.name, f.name_length) + ";";
        }
        if (r < 0)
            seen += "!";
        EXPECT_EQ(c.fields, seen) << c.format;
    }
}

TEST(HmFormat, CountsBeyondTheBoundAreRefused) {
    // Counts far beyond any record once wrapped the 32-bit size (to -4 and 0).
    const char* formats[] = {"4s9999999999", "4s1073741824", "1u99999999999999999999",
                             "4u1 a 8s65536 b"};
    for (const char* f : formats) {
        EXPECT_EQ(-1, hm_format_calculate_size(f, nullptr)) << f;
        EXPECT_EQ(-1, hm_format_calculate_size_and_unit(f, nullptr, 100, nullptr)) << f;
    }
    int32_t size = 0, cls = 0, count = 0;
    EXPECT_EQ(-1, find_fmt_details("4s9999999999", &size, &cls, &count));
    EXPECT_EQ(nullptr, hm_format_str_to_type("4s9999999999", "1"));
    int32_t v = 5;
    EXPECT_EQ(nullptr, hm_format_type_to_type("4s9999999999", "4s1", &v));
    EXPECT_EQ(nullptr, hm_format_type_to_type("4s1", "4s4294967297", &v));
    // The bound itself is a valid count.
    EXPECT_EQ(8 * 65535, hm_format_calculate_size("8u65535", nullptr));
    // Many fields at the bound still size within the 32-bit result or are refused.
    std::string wide;
    for (int i = 0; i < 5000; ++i)
        wide += "8u65535 ";
    EXPECT_EQ(-1, hm_format_calculate_size(wide.c_str(), nullptr));
}

TEST(HmFormat, ConversionsStayInsideTheValueSize) {
    // A numeric field with count 0 occupies no bytes, so there is no value to convert; the
    // conversion reads none (a 1-byte block under ASan shows a read of 8).
    Block one(malloc(1));
    *static_cast<char*>(one.get()) = 0;
    EXPECT_EQ(nullptr, hm_format_type_to_type("8s0", "1s0", one.get()));
    EXPECT_EQ(nullptr, hm_format_type_to_type("4f0", "4s1", one.get()));
    EXPECT_EQ(nullptr, hm_format_type_to_type("2u0", "2u1", one.get()));
    // Nor is a value written for a destination that holds none.
    EXPECT_EQ(nullptr, hm_format_uint_to_type("8u0", 1, 7));
    EXPECT_EQ(nullptr, hm_format_int_to_type("4s0", 1, -7));
    EXPECT_EQ(nullptr, hm_format_float_to_type("4f0", 1.5f));
    // The text field is still converted by its text.
    EXPECT_EQ(12, as<int32_t>(Block(hm_format_type_to_type("1s0", "4s1", "12"))));
}

TEST(HmFormat, NumericConversionTable) {
    struct Case {
        const char* src;
        uint64_t bits;  // source value, little-endian low bytes
        const char* dst;
        long double expected;
    } cases[] = {
        {"1s1", 0xFF, "4u1", 4294967295.0L},  // -1
        {"1s1", 0xFF, "8s1", -1},
        {"2u1", 0xFFFF, "4s1", 65535},
        {"4s1", 0xFFFFFF85, "1s1", -123},
        {"4u1", 300, "1u1", 44},
        {"4u1", 7, "4f1", 7},
    };
    for (const auto& c : cases) {
        Block out(hm_format_type_to_type(c.src, c.dst, &c.bits));
        ASSERT_NE(nullptr, out) << c.src << " -> " << c.dst;
        long double got;
        if (std::string(c.dst) == "4u1") {
            got = as<uint32_t>(out);
        } else if (std::string(c.dst) == "8s1") {
            got = static_cast<long double>(as<int64_t>(out));
        } else if (std::string(c.dst) == "4s1") {
            got = as<int32_t>(out);
        } else if (std::string(c.dst) == "1s1") {
            got = as<int8_t>(out);
        } else if (std::string(c.dst) == "1u1") {
            got = as<uint8_t>(out);
        } else {
            got = as<float>(out);
        }
        EXPECT_EQ(c.expected, got) << c.src << " -> " << c.dst;
    }
    int8_t minus_one = -1;
    Block text(hm_format_type_to_type("1s1", "1s0", &minus_one));
    EXPECT_STREQ("-1", static_cast<char*>(text.get()));
    uint64_t big = 18446744073709551615ull;
    Block utext(hm_format_type_to_type("8u1", "1s0", &big));
    EXPECT_STREQ("18446744073709551615", static_cast<char*>(utext.get()));
}

TEST(HmFormat, FloatToIntegerRoundsAndSaturates) {
    struct Case {
        float v;
        const char* dst;
        int64_t expected;
    } cases[] = {
        {2.5f, "4s1", 3},
        {-2.5f, "4s1", -3},
        {2.0f, "4s1", 2},
        {300.0f, "1u1", 44},  // saturated to 32 bits, then cut to 8
        {-7.0f, "4u1", 0},
        {1e20f, "4u1", 4294967295ll},
        {1e20f, "4s1", 2147483647ll},
        {-1e20f, "4s1", -2147483647ll - 1},
        {1e30f, "8s1", std::numeric_limits<int64_t>::max()},
        {std::numeric_limits<float>::infinity(), "4s1", 2147483647ll},
        {-std::numeric_limits<float>::infinity(), "2s1", 0},  // INT32_MIN cut to 16 bits
        {std::numeric_limits<float>::quiet_NaN(), "4s1", 0},
        {std::numeric_limits<float>::quiet_NaN(), "4u1", 0},
    };
    for (const auto& c : cases) {
        Block out(hm_format_float_to_type(c.dst, c.v));
        ASSERT_NE(nullptr, out);
        int64_t got;
        std::string d = c.dst;
        if (d == "4s1") {
            got = as<int32_t>(out);
        } else if (d == "1u1") {
            got = as<uint8_t>(out);
        } else if (d == "4u1") {
            got = as<uint32_t>(out);
        } else if (d == "2s1") {
            got = as<int16_t>(out);
        } else {
            got = as<int64_t>(out);
        }
        EXPECT_EQ(c.expected, got) << c.v << " -> " << c.dst;
    }
    Block text(hm_format_float_to_type("1s0", 1.5f));
    EXPECT_STREQ("1.500000", static_cast<char*>(text.get()));
    Block same(hm_format_float_to_type("4f1", 1.5f));
    EXPECT_EQ(1.5f, as<float>(same));
    EXPECT_EQ(nullptr, hm_format_float_to_type("8f1", 1.0f));
    EXPECT_EQ(nullptr, hm_format_float_to_type("3s1", 1.0f));
}

TEST(HmFormat, TextConversionTable) {
    EXPECT_EQ(16.0f, as<float>(Block(hm_format_str_to_type("4f1", "0x10"))));
    EXPECT_EQ(1000.0f, as<float>(Block(hm_format_str_to_type("4f1", "1e3"))));
    EXPECT_EQ(0, as<int32_t>(Block(hm_format_str_to_type("4s1", "abc"))));
    EXPECT_EQ(8, as<int32_t>(Block(hm_format_str_to_type("4s1", "010"))));
    EXPECT_EQ(0x34, as<uint8_t>(Block(hm_format_str_to_type("1u1", "0x1234"))));
    EXPECT_EQ(4294967295u, as<uint32_t>(Block(hm_format_str_to_type("4u1", "-1"))));
    EXPECT_STREQ("hello", static_cast<char*>(Block(hm_format_str_to_type("1s0", "hello")).get()));
    // A text source needs a single destination value.
    EXPECT_EQ(nullptr, hm_format_str_to_type("4s2", "1"));
    EXPECT_EQ(nullptr, hm_format_str_to_type("9q1", "1"));
}

TEST(HmFormat, SixtyFourBitTextConversions) {
    // 8-byte destinations are parsed with the full 64 bits; smaller ones keep the unit's
    // 32-bit parser (which saturates) before they are cut to their size.
    EXPECT_EQ(5000000000ull, as<uint64_t>(Block(hm_format_str_to_type("8u1", "5000000000"))));
    EXPECT_EQ(18446744073709551615ull,
              as<uint64_t>(Block(hm_format_str_to_type("8u1", "0xFFFFFFFFFFFFFFFF"))));
    EXPECT_EQ(-5000000000ll, as<int64_t>(Block(hm_format_str_to_type("8s1", "-5000000000"))));
    EXPECT_EQ(3000000000ll, as<int64_t>(Block(hm_format_str_to_type("8s1", "3000000000"))));
    EXPECT_EQ(4294967295u, as<uint32_t>(Block(hm_format_str_to_type("4u1", "5000000000"))));
    // Below the range saturates too, as the 32-bit parser does for any magnitude beyond it.
    EXPECT_EQ(4294967295u, as<uint32_t>(Block(hm_format_str_to_type("4u1", "-5000000000"))));
    EXPECT_EQ(4294967295u, as<uint32_t>(Block(hm_format_str_to_type("4u1", "-4294967296"))));
    EXPECT_EQ(1u, as<uint32_t>(Block(hm_format_str_to_type("4u1", "-4294967295"))));
    EXPECT_EQ(0xFFu, as<uint8_t>(Block(hm_format_str_to_type("1u1", "-5000000000"))));
    EXPECT_EQ(2147483647, as<int32_t>(Block(hm_format_str_to_type("4s1", "5000000000"))));
    EXPECT_EQ(-2147483647 - 1, as<int32_t>(Block(hm_format_str_to_type("4s1", "-5000000000"))));
    int64_t v = -5000000000ll;
    Block text(hm_format_type_to_type("8s1", "1s0", &v));
    EXPECT_STREQ("-5000000000", static_cast<char*>(text.get()));
    Block back(hm_format_type_to_type("1s0", "8s1", text.get()));
    EXPECT_EQ(v, as<int64_t>(back));
}

TEST(HmFormat, MakeIntAndMakeFloat) {
    int32_t i = 0;
    float f = 0;
    EXPECT_EQ(-1, hm_format_make_int("1s0", "x", &i));
    EXPECT_EQ(0, hm_format_make_int("1s0", "0x20", &i));
    EXPECT_EQ(32, i);
    float fv = 3.7f;
    EXPECT_EQ(0, hm_format_make_int("4f1", &fv, &i));
    EXPECT_EQ(3, i);
    fv = -3.7f;
    EXPECT_EQ(0, hm_format_make_int("4f1", &fv, &i));
    EXPECT_EQ(0, i);
    int64_t wide = 0x1234567890ll;
    EXPECT_EQ(0, hm_format_make_int("8s1", &wide, &i));
    EXPECT_EQ(0x34567890, i);
    int16_t s16 = -5;
    EXPECT_EQ(0, hm_format_make_int("2s1", &s16, nullptr));
    EXPECT_EQ(0, hm_format_make_float("2s1", &s16, &f));
    EXPECT_EQ(-5.0f, f);
    EXPECT_EQ(0, hm_format_make_float("1s0", "0x10", &f));
    EXPECT_EQ(16.0f, f);
    EXPECT_EQ(-1, hm_format_make_float("1s0", "zz", &f));
    EXPECT_EQ(-1, hm_format_make_float("4f2", &fv, &f));
    EXPECT_EQ(-1, hm_format_make_int("2f1", &s16, &i));
    // Only the first three characters decide: "4s12" reads one 32-bit number.
    const int32_t twelve[12] = {-42};
    EXPECT_EQ(0, hm_format_make_int("4s12", twelve, &i));
    EXPECT_EQ(-42, i);
    EXPECT_EQ(0, hm_format_make_float("4s12", twelve, &f));
    EXPECT_EQ(-42.0f, f);
    // "1s01" is one signed byte, not text: its 1-byte value is read as that byte, never parsed
    // as a string.
    Block one(malloc(1));
    *static_cast<char*>(one.get()) = '7';
    EXPECT_EQ(0, hm_format_make_int("1s01", one.get(), &i));
    EXPECT_EQ('7', i);
    EXPECT_EQ(0, hm_format_make_float("1s01", one.get(), &f));
    EXPECT_EQ('7', f);
}

}  // namespace
