// libFuzzer target: bytes as they arrive on the GPS serial line, split into lines as the receive
// task splits them, through the framing, the checksum and the sentence parsers, on one record so
// that later sentences meet the state earlier ones left; plus the number parser on the raw text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "inputs/gps_nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static nmea_info info;
    gps_nmea_data_reset(&info);
    size_t at = 0;
    while (at < size) {
        size_t n = 0;
        while (at + n < size && n < GPS_LINE_MAX && data[at + n] != '\n' && data[at + n] != 0) {
            if (data[at + n] == '$' && n > 0 &&
                gps_ends_sentence(reinterpret_cast<const char*>(data + at), static_cast<int>(n))) {
                break;
            }
            ++n;
        }
        // An exact-size copy, so that any read past the line is a reported overflow.
        std::vector<char> line(data + at, data + at + n);
        line.push_back('\0');
        if (n > 0) {
            gps_parse(line.data(), static_cast<uint16_t>(n + 1), &info);
        }
        at += n + (at + n < size && (data[at + n] == '\n' || data[at + n] == 0) ? 1 : 0);
    }
    std::vector<char> text(data, data + (size < 64 ? size : 64));
    text.push_back('\0');
    volatile double d = gps_strtod(text.data(), "fuzz");
    (void)d;
    if (info.domains < 1 || info.domains > GPS_DOMAIN_MAX) {
        __builtin_trap();
    }
    return 0;
}
