/*
 * Collects records in a buffer, then reorders and run-length codes them so that the buffer can be
 * handed out as one data frame. A frame is made by MeasFrame_alloc(), filled by MeasFrame_put(),
 * packed by MeasFrame_recode_for_V5_V6() and handed out by MeasFrame_get(), which begins the next
 * round with a fresh buffer. Frames with sub-samples also need
 * MeasFrame_HSL_calc_IndexTranslation() before their first recode. These calls share wp, count,
 * rawBytes and packedLen, so their order matters.
 */
#include "logging/store/meas_frame.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "bus/bus_wire.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

namespace {

// Begins an empty frame behind the 4-byte header, which MeasFrame_get() fills last. Without a
// buffer wp becomes null, and that makes MeasFrame_put() refuse. The time stamps are left alone
// because the first put sets them.
void restart(MeasFrame* f) {
    f->wp = f->data != nullptr ? f->data + MEASFRAME_HDR_LEN : nullptr;
    f->end = f->data != nullptr ? f->data + MEASFRAME_HDR_LEN + f->capacity : nullptr;
    f->rawBytes = 0;
    f->packedLen = 0;
    f->count = 0;
}

uint32_t recordSize(const MeasFrame* f) {
    return f->maxRecords != 0 ? f->capacity / f->maxRecords : 0;
}

}  // namespace

uint8_t* MeasFrameData_alloc(uint32_t capacity) {
    return static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity) + MEASFRAME_SLACK));
}

MeasFrame* MeasFrame_alloc(uint32_t maxRecords, uint32_t maxBytes, uint32_t recSize,
                           uint32_t factor) {
    uint32_t records = maxRecords;
    // The frame header has one byte for records times sub-samples, so the product is capped: 64
    // records with factor 10 would make 640, hence records becomes 200 / 10 = 20.
    if (factor > 1 && static_cast<uint64_t>(factor) * records > MEASFRAME_MAX_SUBSAMPLES) {
        records = MEASFRAME_MAX_SUBSAMPLES / factor;
    }
    uint64_t capacity = static_cast<uint64_t>(records) * recSize;
    // Only whole records count: 64 records of 100 bytes exceed a maxBytes of 4096, so 40 remain
    // and capacity is 4000.
    if (capacity > maxBytes) {
        records = recSize != 0 ? maxBytes / recSize : 0;
        capacity = static_cast<uint64_t>(records) * recSize;
    }
    auto* f = static_cast<MeasFrame*>(calloc(1, sizeof(MeasFrame)));
    uint8_t* data = f != nullptr ? MeasFrameData_alloc(static_cast<uint32_t>(capacity)) : nullptr;
    if (f == nullptr || data == nullptr) {
        syslogx(LOG_ERR_152_P, "MeasFrame_alloc():Error: MeasFrame memory allocation!");
        free(data);
        free(f);
        return nullptr;
    }
    f->data = data;
    f->capacity = static_cast<uint32_t>(capacity);
    f->maxRecords = records;
    f->factor = factor;
    f->translation = nullptr;
    restart(f);
    return f;
}

int MeasFrame_free(MeasFrame* f) {
    if (f == nullptr) {
        return 0;
    }
    if (f->count != 0) {
        return 3;
    }
    free(f->translation);
    free(f->data);
    free(f);
    return 0;
}

// Stores the record with its leading time stamp replaced by the distance to the previous one. As
// lastTs starts at 0, the first record keeps its full stamp: 1000, 1010, 1025 are stored as 1000,
// 10, 15. After a recode wp marks the end of the packed bytes, so no put may come before
// MeasFrame_get().
int MeasFrame_put(MeasFrame* f, const uint8_t* record, uint32_t recSize) {
    if (f == nullptr || record == nullptr || f->wp == nullptr || recSize < 4 ||
        recSize > static_cast<uint32_t>(f->end - f->wp)) {
        return MEASFRAME_PUT_REFUSED;
    }
    const uint32_t t = bus_get32(record);
    if (f->count == 0) {
        f->ageStamp = time_getTimestamp();
        f->firstTs = t;
        f->lastTs = 0;
    }
    memcpy(f->wp, record, recSize);
    bus_put32(f->wp, t - f->lastTs);
    f->lastTs = t;
    ++f->count;
    f->rawBytes = static_cast<uint16_t>(f->rawBytes + recSize);
    f->wp += recSize;
    return f->count == static_cast<uint8_t>(f->maxRecords) ? MEASFRAME_PUT_FULL
                                                           : MEASFRAME_PUT_STORED;
}

uint32_t MeasFrame_getAgeTS(const MeasFrame* f) {
    if (f == nullptr || f->count == 0) {
        return 0;
    }
    // Unsigned subtraction gives the right age even when the 32-bit time has wrapped since the
    // first put.
    return time_getTimestamp() - f->ageStamp;
}

namespace {

// Bytes equal to src[i] from i on (at least 1), compared a word at a time.
uint32_t sameFrom(const uint8_t* src, uint32_t i, uint32_t n) {
    const uint8_t b = src[i];
    uint32_t j = i + 1;
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t pattern = 0x0101010101010101ULL * b;
        while (j + 8 <= n) {
            uint64_t w;
            memcpy(&w, src + j, 8);
            // Equal bytes become zero here, so the lowest set bit lies in the first byte that
            // differs; its index divided by 8 is the number of further equal bytes.
            const uint64_t diff = w ^ pattern;
            if (diff != 0) {
                return j - i + static_cast<uint32_t>(std::countr_zero(diff)) / 8;
            }
            j += 8;
        }
    }
    while (j < n && src[j] == b) {
        ++j;
    }
    return j - i;
}

// Swaps the bits of mask << shift in a with the bits of mask in b: one step of the word-wise
// byte transposition.
inline void swapBlocks(uint64_t& a, uint64_t& b, uint64_t mask, int shift) {
    const uint64_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// Transposes the 8 x 8 byte matrix whose rows are the little-endian words x0..x7.
inline void transpose8x8(uint64_t& x0, uint64_t& x1, uint64_t& x2, uint64_t& x3, uint64_t& x4,
                         uint64_t& x5, uint64_t& x6, uint64_t& x7) {
    constexpr uint64_t k4 = 0x00000000FFFFFFFFULL, k2 = 0x0000FFFF0000FFFFULL,
                       k1 = 0x00FF00FF00FF00FFULL;
    // Blocks of four, then two, then one byte are exchanged across the diagonal. After the first
    // four steps x0 holds bytes 0 to 3 of rows 0 and 4, and at the end byte 0 of rows 0 to 7.
    swapBlocks(x0, x4, k4, 32);
    swapBlocks(x1, x5, k4, 32);
    swapBlocks(x2, x6, k4, 32);
    swapBlocks(x3, x7, k4, 32);
    swapBlocks(x0, x2, k2, 16);
    swapBlocks(x1, x3, k2, 16);
    swapBlocks(x4, x6, k2, 16);
    swapBlocks(x5, x7, k2, 16);
    swapBlocks(x0, x1, k1, 8);
    swapBlocks(x2, x3, k1, 8);
    swapBlocks(x4, x5, k1, 8);
    swapBlocks(x6, x7, k1, 8);
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline void store64(uint8_t* p, uint64_t v) {
    memcpy(p, &v, 8);
}

// work[b * n + r] = rec[r * recSize + b]: byte b of every record becomes column b. Tiles of
// eight records by eight bytes are turned a word at a time; the edges go byte by byte.
void transposeRecords(const uint8_t* rec, uint32_t n, uint32_t recSize, uint8_t* work) {
    uint32_t r0 = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // With 10 records of 12 bytes, the tile covers records 0 to 7 and bytes 0 to 7, the inner
        // edge loop bytes 8 to 11 of those records, and the last loop records 8 and 9. On a
        // big-endian machine r0 stays 0 and the last loop does everything.
        for (; r0 + 8 <= n; r0 += 8) {
            uint32_t b0 = 0;
            for (; b0 + 8 <= recSize; b0 += 8) {
                const uint8_t* p = rec + r0 * recSize + b0;
                uint64_t x0 = load64(p), x1 = load64(p + recSize), x2 = load64(p + 2 * recSize),
                         x3 = load64(p + 3 * recSize), x4 = load64(p + 4 * recSize),
                         x5 = load64(p + 5 * recSize), x6 = load64(p + 6 * recSize),
                         x7 = load64(p + 7 * recSize);
                transpose8x8(x0, x1, x2, x3, x4, x5, x6, x7);
                uint8_t* q = work + b0 * n + r0;
                store64(q, x0);
                store64(q + n, x1);
                store64(q + 2 * n, x2);
                store64(q + 3 * n, x3);
                store64(q + 4 * n, x4);
                store64(q + 5 * n, x5);
                store64(q + 6 * n, x6);
                store64(q + 7 * n, x7);
            }
            for (uint32_t b = b0; b < recSize; ++b) {
                for (uint32_t r = r0; r < r0 + 8; ++r) {
                    work[b * n + r] = rec[r * recSize + b];
                }
            }
        }
    }
    for (uint32_t b = 0; b < recSize; ++b) {
        for (uint32_t r = r0; r < n; ++r) {
            work[b * n + r] = rec[r * recSize + b];
        }
    }
}

// The first position from i (below limit) where three equal bytes begin, or limit.
uint32_t nextTriple(const uint8_t* src, uint32_t i, uint32_t limit, uint32_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        // The third load reads up to src[i + 9], hence the 10. A step of 8 may carry i past limit;
        // the byte loop then does nothing and limit is returned.
        while (i + 10 <= n && i < limit) {
            uint64_t w0, w1, w2;
            memcpy(&w0, src + i, 8);
            memcpy(&w1, src + i + 1, 8);
            memcpy(&w2, src + i + 2, 8);
            // A zero byte of x marks a position whose next two bytes equal it; the lowest
            // flagged byte of the borrow test is always a true zero.
            const uint64_t x = (w0 ^ w1) | (w0 ^ w2);
            const uint64_t zero = (x - kOnes) & ~x & kHigh;
            if (zero != 0) {
                return std::min(limit, i + static_cast<uint32_t>(std::countr_zero(zero)) / 8);
            }
            i += 8;
        }
    }
    for (; i < limit; ++i) {
        if (i + 2 < n && src[i] == src[i + 1] && src[i] == src[i + 2]) {
            return i;
        }
    }
    return limit;
}

}  // namespace

// dst must not overlap src, since literals can make the output longer than the input consumed so
// far. Code bytes 0 to 127 announce a literal of code + 1 bytes; 128 to 255, read as a signed c,
// repeat the next byte 2 - c times.
uint16_t MeasFrame_packBits(const uint8_t* src, uint8_t* dst, uint16_t length) {
    if (length == 0 || length > MEASFRAME_PACK_MAX) {
        return 0;
    }
    // A run of equal bytes is cut into pieces of at most 130 counted from its end, so a byte d
    // places before the run's end starts a piece of d % 130 + 1 bytes. Pieces of three or more
    // are coded as repeats; everything else goes into literals of at most 128 bytes, which end
    // where a repeat piece begins.
    const uint32_t n = length;
    uint32_t out = 0;
    uint32_t i = 0;
    while (i < n) {
        uint32_t rest = sameFrom(src, i, n);  // bytes of the run from i on
        // A run of 300 gives pieces of 40, 130 and 130, coded 0xDA, 0x80 and 0x80. A run of 131
        // begins with a piece of 1, which goes to the literal below.
        uint32_t piece = (rest - 1) % 130 + 1;
        if (piece >= 3) {
            const uint8_t b = src[i];
            for (;;) {
                dst[out++] = static_cast<uint8_t>(2 - static_cast<int>(piece));
                dst[out++] = b;
                i += piece;
                rest -= piece;
                if (rest == 0) {
                    break;
                }
                piece = 130;
            }
            continue;
        }
        // A literal from i takes every byte that starts no three equal bytes, then the bytes
        // of a run before its first repeat piece.
        const uint32_t start = i;
        const uint32_t limit = std::min(n, start + 128);
        i = nextTriple(src, i, limit, n);
        if (i < limit) {
            rest = sameFrom(src, i, n);
            // A leading piece of one or two bytes joins this literal. If the triple begins at
            // start itself, lead is at least 1, because longer pieces were handled above; so the
            // literal is never empty and the loop advances.
            const uint32_t lead = (rest - 1) % 130 < 2 ? (rest - 1) % 130 + 1 : 0;
            i += std::min(lead, limit - i);
        }
        const uint32_t c = i - start;
        dst[out++] = static_cast<uint8_t>(c - 1);
        memcpy(dst + out, src + start, c);
        out += c;
    }
    return static_cast<uint16_t>(out);
}

// Fills t[k * s + j] with the record offset of byte j of sub-sample k. Behind the time stamp the
// record holds, for each 4-byte value, its fac samples in a row, then the 2-byte and 1-byte values
// likewise. With q4 = 1, q2 = 1, q1 = 0 and factor 2, s is 6 and the record must have 16 bytes;
// the table is 4 5 6 7 12 13 for sample 0 and 8 9 10 11 14 15 for sample 1.
int MeasFrame_HSL_calc_IndexTranslation(MeasFrame* f, uint16_t q4, uint16_t q2, uint16_t q1) {
    if (f == nullptr || f->factor < 2) {
        return 1;
    }
    const uint32_t s = 4u * q4 + 2u * q2 + q1;
    const uint32_t fac = f->factor;
    // The table must describe exactly the record: a table that points past it would make the
    // transposition read outside the frame.
    if (s == 0 || 4 + fac * s != recordSize(f)) {
        return 1;
    }
    auto* t = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * fac * s));
    if (t == nullptr) {
        return 1;
    }
    uint32_t off = 4;
    for (uint32_t i = 0; i < q4; ++i) {
        for (uint32_t k = 0; k < fac; ++k, off += 4) {
            for (uint32_t b = 0; b < 4; ++b) {
                t[k * s + 4 * i + b] = static_cast<uint16_t>(off + b);
            }
        }
    }
    for (uint32_t m = 0; m < q2; ++m) {
        for (uint32_t k = 0; k < fac; ++k, off += 2) {
            for (uint32_t b = 0; b < 2; ++b) {
                t[k * s + 4 * q4 + 2 * m + b] = static_cast<uint16_t>(off + b);
            }
        }
    }
    for (uint32_t p = 0; p < q1; ++p) {
        for (uint32_t k = 0; k < fac; ++k, ++off) {
            t[k * s + 4 * q4 + 2 * q2 + p] = static_cast<uint16_t>(off);
        }
    }
    // The old table goes only now, so a refused or failed call leaves it in use.
    free(f->translation);
    f->translation = t;
    return 0;
}

// Call this once per frame, after the last put and with the record size used there: a second call
// would take the packed bytes for records.
int MeasFrame_recode_for_V5_V6(MeasFrame* f, uint32_t recSize, uint32_t* firstTs,
                               uint32_t* lastTs) {
    if (f == nullptr) {
        return 1;
    }
    if (firstTs != nullptr) {
        *firstTs = f->firstTs;
    }
    if (lastTs != nullptr) {
        *lastTs = f->lastTs;
    }
    const uint32_t n = f->count;
    if (n == 0 || f->data == nullptr || recSize == 0 ||
        static_cast<uint64_t>(n) * recSize > f->rawBytes) {
        return 0;
    }
    // The reordered copy is the packer's source, so that the packed bytes can overwrite the
    // records in the frame.
    uint8_t work[MEASFRAME_PACK_MAX];
    const uint32_t len = n * recSize;
    if (len > sizeof work) {
        return 0;
    }
    const uint8_t* rec = f->data + MEASFRAME_HDR_LEN;
    const uint32_t fac = f->factor;
    if (fac > 1 && f->translation != nullptr && (recSize - 4) % fac == 0) {
        const uint32_t s = (recSize - 4) / fac;
        for (uint32_t b = 0; b < 4; ++b) {
            for (uint32_t r = 0; r < n; ++r) {
                work[b * n + r] = rec[r * recSize + b];
            }
        }
        // Column j has fac * n bytes, those of record 0 first. With n = 2 and fac = 2, column 0
        // fills work[8] to work[11] with samples 0 and 1 of record 0, then samples 0 and 1 of
        // record 1.
        for (uint32_t j = 0; j < s; ++j) {
            for (uint32_t r = 0; r < n; ++r) {
                for (uint32_t k = 0; k < fac; ++k) {
                    work[4 * n + j * (fac * n) + r * fac + k] =
                        rec[r * recSize + f->translation[k * s + j]];
                }
            }
        }
    } else {
        transposeRecords(rec, n, recSize, work);
    }
    f->packedLen =
        MeasFrame_packBits(work, f->data + MEASFRAME_HDR_LEN, static_cast<uint16_t>(len));
    f->wp = f->data + MEASFRAME_HDR_LEN + f->packedLen;
    return 0;
}

int MeasFrame_get(MeasFrame* f, uint8_t blockId, uint8_t** out, uint32_t* frameLen,
                  uint32_t* rawBytes, uint32_t* packedBytes) {
    if (f == nullptr) {
        return 1;
    }
    if (f->count == 0 || f->data == nullptr) {
        *out = nullptr;
        *frameLen = 0;
        if (rawBytes != nullptr) {
            *rawBytes = 0;
        }
        if (packedBytes != nullptr) {
            *packedBytes = 0;
        }
        return 0;
    }
    uint8_t* d = f->data;
    d[0] = blockId;
    // Sub-sample blocks count samples, not records: 20 records with factor 10 give 200, which the
    // cap in MeasFrame_alloc() keeps within the byte.
    d[1] = static_cast<uint8_t>(f->factor > 1 ? f->factor * f->count : f->count);
    d[2] = static_cast<uint8_t>(f->packedLen >> 8);
    d[3] = static_cast<uint8_t>(f->packedLen);
    *out = d;
    *frameLen = static_cast<uint32_t>(f->wp - d);
    if (rawBytes != nullptr) {
        *rawBytes = f->rawBytes;
    }
    if (packedBytes != nullptr) {
        *packedBytes = f->packedLen;
    }
    // The old buffer now belongs to the caller. The outputs are set before restart() clears the
    // counters. If no new buffer can be had, wp turns null and further puts are refused.
    f->data = MeasFrameData_alloc(f->capacity);
    restart(f);
    return 0;
}
