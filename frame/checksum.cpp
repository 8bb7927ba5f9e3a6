/*
 * Computes 16-bit and 32-bit CRCs over byte ranges, eight bytes per step, with look-up tables
 * built at compile time. One table builder serves each shift direction; the LSB-first CRCs share a
 * templated loop, while the MSB-first CRC has a loop of its own. The running register belongs to
 * the caller, who passes it in and gets it back, so a range may be split at any byte without
 * changing the result.
 */
#include "frame/checksum.h"

#include <array>

namespace {

// Eight tables per CRC: table k gives the effect of a byte followed by k zero bytes, so eight
// bytes are folded in with eight independent look-ups (the same result as one table byte by
// byte, several times faster on large ranges).
template <typename T>
using Tables = std::array<std::array<T, 256>, 8>;

constexpr Tables<uint16_t> makeMsbTables16(uint16_t poly) {
    Tables<uint16_t> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x8000u) ? static_cast<uint16_t>((c << 1) ^ poly)
                              : static_cast<uint16_t>(c << 1);
        }
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t prev = t[k - 1][i];
            // Feeds one more zero byte through the register: the high byte of prev selects the
            // entry of table 0 while the low byte moves up. Table 0 must be complete before this
            // loop starts.
            t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

template <typename T>
constexpr Tables<T> makeLsbTables(T reflectedPoly) {
    Tables<T> t{};
    for (unsigned i = 0; i < 256; ++i) {
        T c = static_cast<T>(i);
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? static_cast<T>((c >> 1) ^ reflectedPoly) : static_cast<T>(c >> 1);
        }
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            T prev = t[k - 1][i];
            t[k][i] = static_cast<T>((prev >> 8) ^ t[0][prev & 0xFFu]);
        }
    }
    return t;
}

constexpr auto kCcittMsb = makeMsbTables16(0x1021);
constexpr auto kCcittLsb = makeLsbTables<uint16_t>(0x8408);  // 0x1021 reflected
constexpr auto kIbmLsb = makeLsbTables<uint16_t>(0xA001);    // 0x8005 reflected
constexpr auto kCrc32Lsb = makeLsbTables<uint32_t>(0xEDB88320u);

// Entry 1 shows the shift direction: 0x0100 moves up to 0x8000 in seven steps, and the eighth
// pushes the bit out and leaves the polynomial, 0x1021.
static_assert(kCcittMsb[0][1] == 0x1021);
static_assert(kCcittLsb[0][1] == 0x1189);
static_assert(kIbmLsb[0][1] == 0xC0C1);
static_assert(kCrc32Lsb[0][1] == 0x77073096u);

// Reflected (LSB-first) register update: crc = T[(crc ^ b) & 0xFF] ^ (crc >> 8) per byte.
template <typename T>
T lsbUpdate(const Tables<T>& t, const uint8_t* p, uint32_t length, T crc) {
    // Both widths run in a 32-bit variable. With a 16-bit T the upper half stays zero at the end
    // of each step, because the table entries have 16 bits.
    uint32_t c = crc;
    for (; length >= 8; length -= 8, p += 8) {
        uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                           uint32_t(p[3]) << 24);
        if constexpr (sizeof(T) == 2) {
            // A 16-bit register overlaps only p[0] and p[1], so p[2] and p[3] index their tables
            // directly; a 32-bit register is mixed into the first four bytes.
            c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        } else {
            c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^
                t[4][lo >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        }
    }
    for (; length > 0; --length, ++p)
        c = t[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
    return static_cast<T>(c);
}

}  // namespace

// MSB-first register update: crc = T[((crc >> 8) ^ b) & 0xFF] ^ (crc << 8) per byte.
uint16_t crc16_ccitt_accu(const uint8_t* data, uint32_t length, uint16_t crc) {
    const auto& t = kCcittMsb;
    const uint8_t* p = data;
    for (; length >= 8; length -= 8, p += 8) {
        // The high register byte meets the first data byte. Seven bytes follow p[0] in the group,
        // hence table 7; none follows p[7], hence table 0.
        crc =
            static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^
                                  t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; length > 0; --length, ++p) {
        crc = static_cast<uint16_t>(t[0][((crc >> 8) ^ *p) & 0xFFu] ^ (crc << 8));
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

// An empty range returns the start value 0.
uint32_t crc32_bsd(const uint8_t* data, uint32_t length) {
    uint32_t crc;
    crc32_start(&crc);
    crc32_update(data, length, &crc);
    return crc;
}
