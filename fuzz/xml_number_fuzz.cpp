// The number parsers of XmlHelper against reference conversions of the C library.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/xml_reader.h"

namespace {

// An empty string passes, since both lengths are 0, so the integer checks below expect the parsers
// to accept it and give 0.
bool allOf(const char* s, const char* set) {
    return std::strspn(s, set) == std::strlen(s);
}

void checkUInt(const char* s) {
    // The 7 is a marker: a refused text must leave the caller's variable as it was.
    uint32_t v = 7;
    int r = XmlHelper::getUInt(s, &v, 0, UINT32_MAX);
    bool ok = allOf(s, "0123456789");
    unsigned long long ref = 0;
    if (ok && *s) {
        errno = 0;
        ref = std::strtoull(s, nullptr, 10);
        // strtoull works in 64 bits, so "4294967296" converts without an error and only the
        // comparison with UINT32_MAX makes it a text the parser must refuse.
        ok = errno == 0 && ref <= UINT32_MAX;
    }
    if ((r == 0) != ok || (ok && v != ref) || (!ok && v != 7))
        abort();
    // A range check never passes a value outside the range.
    uint32_t w = 7;
    if (XmlHelper::getUInt(s, &w, 10, 1000) == 0 && (w < 10 || w > 1000))
        abort();
}

void checkInt(const char* s) {
    int32_t v = 7;
    int r = XmlHelper::getInt(s, &v, INT32_MIN, INT32_MAX);
    // One sign is stripped. "--5" then fails the digit test, while a lone "-" leaves no digits and
    // must parse as 0.
    const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
    bool ok = allOf(digits, "0123456789");
    long long ref = 0;
    if (ok && *digits) {
        errno = 0;
        ref = std::strtoll(s, nullptr, 10);
        ok = errno == 0 && ref >= INT32_MIN && ref <= INT32_MAX;
    }
    if ((r == 0) != ok || (ok && v != ref))
        abort();
}

void checkHex(const char* s) {
    uint32_t v = 7;
    int r = XmlHelper::getHex(s, &v, 0, UINT32_MAX);
    // The limit counts characters, not the value: "000000001" has nine and must be refused
    // although it is 1.
    bool ok = allOf(s, "0123456789abcdefABCDEF") && std::strlen(s) <= 8;
    uint32_t ref = ok && *s ? uint32_t(std::strtoul(s, nullptr, 16)) : 0;
    if ((r == 0) != ok || (ok && v != ref))
        abort();
    uint64_t v64 = 7;
    int r64 = XmlHelper::getHex64(s, &v64, 0, UINT64_MAX);
    bool ok64 = allOf(s, "0123456789abcdefABCDEF") && std::strlen(s) <= 16;
    uint64_t ref64 = ok64 && *s ? std::strtoull(s, nullptr, 16) : 0;
    if ((r64 == 0) != ok64 || (ok64 && v64 != ref64))
        abort();
}

void checkFloat(const char* s) {
    float v = 7.0f;
    int r = XmlHelper::getFloat(s, &v);
    if (r == 0 && !std::isfinite(v))
        abort();
    if (r != 0 && v != 7.0f)
        abort();
    // Whatever the reference accepts as a plain decimal number, the parser accepts too and
    // lands near it.
    if (allOf(s, "0123456789.") && std::strchr(s, '.') == std::strrchr(s, '.') &&
        std::strlen(s) < 12 && std::strlen(s) > 0 && std::strcmp(s, ".") != 0) {
        // Below 12 characters the value stays under 1e11, well inside the range of a float. For
        // 0.5 the allowed distance is 0.0015; the absolute part also covers a reference of 0.
        double ref = std::strtod(s, nullptr);
        if (r != 0 || std::fabs(v - ref) > 1e-3 * std::fabs(ref) + 1e-3)
            abort();
    }
    uint8_t b = 9;
    int rb = XmlHelper::getBool(s, &b);
    if (rb == 0 && !(b == 0 || b == 1))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();  // up to the first NUL
    checkUInt(s);
    checkInt(s);
    checkHex(s);
    checkFloat(s);
    return 0;
}
