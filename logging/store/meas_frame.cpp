#include "logging/store/meas_frame.h"

#include <cstdlib>
#include <cstring>

#include "bus/bus_wire.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

namespace {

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
    if (factor > 1 && static_cast<uint64_t>(factor) * records > MEASFRAME_MAX_SUBSAMPLES) {
        records = MEASFRAME_MAX_SUBSAMPLES / factor;
    }
    uint64_t capacity = static_cast<uint64_t>(records) * recSize;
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
    return time_getTimestamp() - f->ageStamp;
}

uint16_t MeasFrame_packBits(const uint8_t* src, uint8_t* dst, uint16_t length) {
    if (length == 0 || length > MEASFRAME_PACK_MAX) {
        return 0;
    }
    // run[i]: length of the run of equal bytes from i, cut into pieces of at most 130 counted
    // from the run's end.
    uint8_t run[MEASFRAME_PACK_MAX];
    const uint32_t n = length;
    run[n - 1] = 1;
    for (uint32_t i = n - 1; i-- > 0;) {
        run[i] =
            (src[i] == src[i + 1] && run[i + 1] < 130) ? static_cast<uint8_t>(run[i + 1] + 1) : 1;
    }
    uint32_t out = 0;
    uint32_t i = 0;
    while (i < n) {
        if (run[i] >= 3) {
            dst[out++] = static_cast<uint8_t>(2 - static_cast<int>(run[i]));
            dst[out++] = src[i];
            i += run[i];
        } else {
            uint32_t c = 0;
            while (i + c < n && run[i + c] < 3 && c < 128) {
                ++c;
            }
            dst[out++] = static_cast<uint8_t>(c - 1);
            memcpy(dst + out, src + i, c);
            out += c;
            i += c;
        }
    }
    return static_cast<uint16_t>(out);
}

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
    free(f->translation);
    f->translation = t;
    return 0;
}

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
        for (uint32_t j = 0; j < s; ++j) {
            for (uint32_t r = 0; r < n; ++r) {
                for (uint32_t k = 0; k < fac; ++k) {
                    work[4 * n + j * (fac * n) + r * fac + k] =
                        rec[r * recSize + f->translation[k * s + j]];
                }
            }
        }
    } else {
        for (uint32_t b = 0; b < recSize; ++b) {
            for (uint32_t r = 0; r < n; ++r) {
                work[b * n + r] = rec[r * recSize + b];
            }
        }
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
    f->data = MeasFrameData_alloc(f->capacity);
    restart(f);
    return 0;
}
