#include "frame/checksum.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> makeMsbTable16(uint16_t poly) {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x8000u) ? static_cast<uint16_t>((c << 1) ^ poly)
                              : static_cast<uint16_t>(c << 1);
        }
        t[i] = c;
    }
    return t;
}

template <typename T>
constexpr std::array<T, 256> makeLsbTable(T reflectedPoly) {
    std::array<T, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        T c = static_cast<T>(i);
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? static_cast<T>((c >> 1) ^ reflectedPoly) : static_cast<T>(c >> 1);
        }
        t[i] = c;
    }
    return t;
}

constexpr auto kCcittMsb = makeMsbTable16(0x1021);
constexpr auto kCcittLsb = makeLsbTable<uint16_t>(0x8408);  // 0x1021 reflected
constexpr auto kIbmLsb = makeLsbTable<uint16_t>(0xA001);    // 0x8005 reflected
constexpr auto kCrc32Lsb = makeLsbTable<uint32_t>(0xEDB88320u);

static_assert(kCcittLsb[1] == 0x1189);
static_assert(kIbmLsb[1] == 0xC0C1);
static_assert(kCrc32Lsb[1] == 0x77073096u);

template <typename T>
T lsbUpdate(const std::array<T, 256>& table, const uint8_t* data, uint32_t length, T crc) {
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<T>(table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8));
    }
    return crc;
}

}  // namespace

uint16_t crc16_ccitt_accu(const uint8_t* data, uint32_t length, uint16_t crc) {
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(kCcittMsb[((crc >> 8) ^ data[i]) & 0xFFu] ^ (crc << 8));
    }
    return crc;
}

uint16_t crc16_ccitt(const uint8_t* data, uint32_t length) {
    return crc16_ccitt_accu(data, length, 0xFFFF);
}

uint16_t crc16_ccitt_lsb_accu(const uint8_t* data, uint32_t length, uint16_t crc) {
    return lsbUpdate(kCcittLsb, data, length, crc);
}

uint16_t crc16_ibm_accu(const uint8_t* data, uint32_t length, uint16_t crc) {
    return lsbUpdate(kIbmLsb, data, length, crc);
}

void crc32_start(uint32_t* crc) {
    *crc = 0;
}

void crc32_update(const uint8_t* data, uint32_t length, uint32_t* crc) {
    *crc = lsbUpdate(kCrc32Lsb, data, length, *crc);
}

uint32_t crc32_bsd(const uint8_t* data, uint32_t length) {
    uint32_t crc;
    crc32_start(&crc);
    crc32_update(data, length, &crc);
    return crc;
}
