// Measurement handles and virtual measurement conversion. The copy functions run for every item
// of every measurement list at every raster tick: they take no lock, allocate and log nothing.
#include "frame/seram_meas.h"
#include "frame/seram_meas_test_seams.h"

#include <cmath>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/seram.h"
#include "frame/seram_peers.h"
#include "frame/syslogx.h"

// Resolves a measurement address once into a handle in seramMeasSetupMeas, so that seramMeasCopy
// can read through it at every tick without searching. Addresses below 0x800000 lead to seramArea,
// a master cell or a computed channel; those above lead to the virtual tables. Virtual handles
// keep only their address: each copy looks it up again in convAddrMap and converts with convList,
// both filled by convRegisterVirtualMeasTable. A table must therefore be registered before its
// addresses are set up, because a handle that failed to resolve stays on seramErrorToggle. A
// computed handle must go through seramMeasFreeMeas before it is cleared or reused.
ConvRule convList[CONV_LIST_SIZE];
uint32_t u32_data_conversion_tab_size = 0;

namespace {

// Slot t serves the addresses from 0x800000 + t * 0x100000. The pointers are borrowed from the
// registrant, whose entries must stay in place as long as copies may run.
const ConvEntry* convAddrMap[CONV_TABLES];
uint32_t convMap_maxAddr[CONV_TABLES];

constexpr uint32_t kErrPath = 481;  // RECORD
constexpr uint32_t kErrType = 34;   // "Invalid external request"

void recordError() {
    if (seram_peers().error_mgr_set != nullptr)
        seram_peers().error_mgr_set(kErrPath, kErrType, 1);
}

// The error value is presented as ordinary memory, so the copy path needs no special case for it.
// A copy longer than seramErrorToggle falls into copyError, which zero-fills the rest.
void setError(SeramMeasHandle* h) {
    h->source = reinterpret_cast<uintptr_t>(&seramErrorToggle);
    h->kind = SERAM_MEAS_MEMORY;
    h->channel = 0;
    h->avail = sizeof seramErrorToggle;
}

// Copies min(length, avail) bytes and zero-fills the rest.
inline void copyBounded(uint8_t* dst, uint32_t length, const void* src, uint32_t avail) {
    uint32_t n = length < avail ? length : avail;
    std::memcpy(dst, src, n);
    if (n < length)
        std::memset(dst + n, 0, length - n);
}

inline void copyError(void* dst, uint32_t length) {
    copyBounded(static_cast<uint8_t*>(dst), length, &seramErrorToggle, sizeof seramErrorToggle);
}

struct Limits {
    float lo, hi;
};
// Indexed by ConvType, so the order must follow that enum. The 32-bit upper bounds lie one above
// the integer maximum because a float cannot hold 4294967295 or 2147483647; roundSaturate takes
// off the last step.
constexpr Limits kLimits[9] = {
    {0.f, 1.f},
    {0.f, 255.f},
    {-128.f, 127.f},
    {0.f, 65535.f},
    {-32768.f, 32767.f},
    {0.f, 4294967296.f},
    {-2147483648.f, 2147483648.f},
    {-3.4028235e38f, 3.4028235e38f},
    {-3.4028235e38f, 3.4028235e38f},
};

// memcpy lets the source variable have any alignment. Everything passes through float, so 32-bit
// integers beyond 2^24 lose low bits: 16777217 is read as 16777216.
float readSource(uintptr_t src, uint8_t type) {
    const void* p = reinterpret_cast<const void*>(src);
    switch (type) {
        case CONV_BOOL:
        case CONV_U8: {
            uint8_t v;
            std::memcpy(&v, p, 1);
            return v;
        }
        case CONV_S8: {
            int8_t v;
            std::memcpy(&v, p, 1);
            return v;
        }
        case CONV_U16: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case CONV_S16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case CONV_U32: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v);
        }
        case CONV_S32: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v);
        }
        case CONV_F32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        default: {
            double v;
            std::memcpy(&v, p, 8);
            if (std::isnan(v))
                return NAN;
            // Converting a double beyond the float range is undefined in C++, so such values are
            // turned into infinity by hand.
            if (v > 3.4028234663852886e38)
                return INFINITY;
            if (v < -3.4028234663852886e38)
                return -INFINITY;
            return static_cast<float>(v);
        }
    }
}

// Rules are equal when factor and offset compare equal; a rule holding a NaN equals only its own
// bit pattern, so that every entry finds again the rule it was given.
inline bool sameRule(const ConvRule& a, const ConvRule& b) {
    // The memcmp is needed because NaN differs even from itself; without it the second pass of the
    // registration would not find such a rule and would leave the registrant's index in the entry.
    return (a.factor == b.factor && a.offset == b.offset) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Round half away from zero and convert with saturation; NaN gives 0.
inline int64_t roundSaturate(float y, int64_t lo, int64_t hi) {
    // NaN gets through the range clamp in convMeasCopy, since both comparisons are false, and must
    // be caught before the cast, which is undefined for it.
    if (std::isnan(y))
        return 0;
    // Adding 0.5 in double keeps the sum exact: in float, 0.49999997 + 0.5 would already round up
    // to 1. So 2.5 gives 3, -2.5 gives -3 and 0.49999997 gives 0.
    double r = y >= 0 ? std::trunc(static_cast<double>(y) + 0.5)
                      : std::trunc(static_cast<double>(y) - 0.5);
    if (r <= static_cast<double>(lo))
        return lo;
    if (r >= static_cast<double>(hi))
        return hi;
    return static_cast<int64_t>(r);
}

// Writes `v` into `buf` as the integer of `width` bytes (1, 2 or 4), cut to that width.
template <typename T8, typename T16, typename T32>
void storeWidth(uint8_t* buf, T32 v, uint32_t width) {
    // The caller has clamped the value to the target's range, so the narrowing casts lose nothing.
    // The value lands at the start of buf in the processor's byte order.
    if (width == 1) {
        const T8 b = static_cast<T8>(v);
        std::memcpy(buf, &b, 1);
    } else if (width == 2) {
        const T16 h = static_cast<T16>(v);
        std::memcpy(buf, &h, 2);
    } else {
        std::memcpy(buf, &v, 4);
    }
}

}  // namespace

void convResetTables() {
    for (uint32_t t = 0; t < CONV_TABLES; ++t) {
        convAddrMap[t] = nullptr;
        convMap_maxAddr[t] = 0;
    }
    // The old rules stay in convList but no longer count, and later registrations overwrite them.
    u32_data_conversion_tab_size = 0;
}

// Works in two passes: the first checks all entries and gathers new rules in a local array, the
// second changes convList and the entries. Any return of 0 therefore leaves both the shared tables
// and the registrant's data untouched.
uint8_t convRegisterVirtualMeasTable(uint32_t tableIndex, const ConvTableDesc* desc) {
    if (tableIndex >= CONV_TABLES) {
        SYSLOGX_FLOOD(LOG_ERR_P, "convRegisterVirtualMeasTable(): Virtual page index too high");
        return 0;
    }
    if (convAddrMap[tableIndex] != nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "convRegisterVirtualMeasTable(): Virtual page already in use");
        return 0;
    }
    // With 511 or more rules in use a table is refused even if it would bring no new rule. From a
    // lower start the loop below may still fill all 512 places.
    if (u32_data_conversion_tab_size >= CONV_LIST_SIZE - 1) {
        SYSLOGX_FLOOD(LOG_ERR_P, "convRegisterVirtualMeasTable(): Virtual page entries exceeded");
        return 0;
    }
    // An empty table needs neither entries nor rules. The upper limit matches the 20-bit entry
    // index of a virtual address.
    if (desc == nullptr || desc->count == nullptr ||
        (*desc->count > 0 && (desc->entries == nullptr || desc->rules == nullptr)) ||
        *desc->count > 0x100000u) {
        SYSLOGX_FLOOD(LOG_ERR_P, "convRegisterVirtualMeasTable(): invalid table descriptor");
        return 0;
    }
    const uint32_t count = *desc->count;
    // First find out whether every rule fits (and every type is known): the table is taken
    // whole or not at all.
    ConvRule pending[CONV_LIST_SIZE];
    uint32_t used = u32_data_conversion_tab_size;
    for (uint32_t i = 0; i < count; ++i) {
        const ConvEntry& e = desc->entries[i];
        if (e.sourceType > CONV_F64 || e.targetType > CONV_F64 || e.source == 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "convRegisterVirtualMeasTable(): invalid table descriptor");
            return 0;
        }
        const ConvRule& r = desc->rules[e.ruleIndex];
        bool found = false;
        for (uint32_t k = 0; k < used && !found; ++k) {
            // pending uses the same numbering as convList, so an index found here is already
            // final. With 10 rules in use and a table using new rules A, A, B: A goes to
            // pending[10], the second A is found there, B goes to pending[11], and used ends at
            // 12.
            const ConvRule& c = k < u32_data_conversion_tab_size ? convList[k] : pending[k];
            found = sameRule(c, r);
        }
        if (!found) {
            if (used >= CONV_LIST_SIZE) {
                SYSLOGX_FLOOD(LOG_ERR_P,
                              "convRegisterVirtualMeasTable(): Virtual page entries exceeded");
                return 0;
            }
            pending[used++] = r;
        }
    }
    for (uint32_t k = u32_data_conversion_tab_size; k < used; ++k)
        convList[k] = pending[k];
    u32_data_conversion_tab_size = used;
    for (uint32_t i = 0; i < count; ++i) {
        ConvEntry& e = desc->entries[i];
        // The rule is read before its index is overwritten, and the first pass guarantees a match.
        // Afterwards the entry no longer depends on desc->rules, but its array cannot be
        // registered a second time, as the registrant's indices are gone.
        const ConvRule r = desc->rules[e.ruleIndex];
        for (uint32_t k = 0; k < used; ++k) {
            if (sameRule(convList[k], r)) {
                e.ruleIndex = static_cast<uint16_t>(k);
                break;
            }
        }
    }
    // The entries become reachable only now, when their indices already point into convList.
    convAddrMap[tableIndex] = desc->entries;
    convMap_maxAddr[tableIndex] = count;
    syslogx(LOG_INFO_P,
            "convRegisterVirtualMeasTable(): Successfully done. New table size: %d of %d",
            static_cast<int>(u32_data_conversion_tab_size), static_cast<int>(CONV_LIST_SIZE));
    return 1;
}

// Bits 20 to 22 select the table and bits 0 to 19 the entry: 0x900005 is entry 5 of table 1. Bit
// 23 is not looked at; seramMeasSetupMeas passes only addresses that have it set.
uint8_t convCheckAdr(uint32_t address24) {
    uint32_t t = (address24 >> 20) & 7u;
    uint32_t e = address24 & 0xFFFFFu;
    if (convAddrMap[t] == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "conversion_checkadr(): Virtual page %d does not exist, measuring 0x%06X",
                      static_cast<int>(t), address24);
        return 0;
    }
    if (e >= convMap_maxAddr[t]) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "conversion_checkadr(): Virtual address does not exist, measuring 0x%06X",
                      address24);
        return 0;
    }
    return 1;
}

void convMeasCopy(uint32_t address24, void* destination, uint32_t length) {
    uint32_t t = (address24 >> 20) & 7u;
    uint32_t idx = address24 & 0xFFFFFu;
    const ConvEntry* table = convAddrMap[t];
    // The same tests as in convCheckAdr, but silent, because this runs on the copy path.
    if (table == nullptr || idx >= convMap_maxAddr[t]) {
        copyError(destination, length);
        return;
    }
    const ConvEntry& e = table[idx];
    float x = readSource(e.source, e.sourceType);
    const ConvRule& r = convList[e.ruleIndex];
    // With factor 0.5 and offset -40 a raw 255 gives 87.5, stored as 88 in an integer target. With
    // factor 2 and offset 0 a raw 200 gives 400, which the clamp cuts to 127 for CONV_S8. NaN
    // passes the clamp and ends as 0 in integer targets but stays NaN in float ones.
    float y = r.offset + r.factor * x;
    const Limits& lim = kLimits[e.targetType];
    if (y < lim.lo) {
        y = lim.lo;
    } else if (y > lim.hi) {
        y = lim.hi;
    }
    uint8_t buf[8] = {};
    uint32_t width = 8;
    switch (e.targetType) {
        case CONV_BOOL: {
            // After the clamp y lies between 0 and 1, so the switching point is 0.5: 0.4 gives 0
            // and 0.5 gives 1.
            buf[0] = roundSaturate(y, INT32_MIN, INT32_MAX) != 0 ? 1 : 0;
            width = 1;
            break;
        }
        case CONV_U8:
        case CONV_U16:
        case CONV_U32:
            width = e.targetType == CONV_U8 ? 1 : e.targetType == CONV_U16 ? 2 : 4;
            storeWidth<uint8_t, uint16_t>(
                buf, static_cast<uint32_t>(roundSaturate(y, 0, UINT32_MAX)), width);
            break;
        case CONV_S8:
        case CONV_S16:
        case CONV_S32:
            width = e.targetType == CONV_S8 ? 1 : e.targetType == CONV_S16 ? 2 : 4;
            storeWidth<int8_t, int16_t>(
                buf, static_cast<int32_t>(roundSaturate(y, INT32_MIN, INT32_MAX)), width);
            break;
        case CONV_F32:
            std::memcpy(buf, &y, 4);
            width = 4;
            break;
        default: {
            // The result is only widened here; it keeps float precision.
            double d = y;
            std::memcpy(buf, &d, 8);
            break;
        }
    }
    (void)width;
    // A longer destination gets zeros after the value, with no sign extension: -1 as CONV_S8
    // copied with length 4 gives FF 00 00 00. A shorter one gets the first bytes.
    copyBounded(static_cast<uint8_t*>(destination), length, buf, sizeof buf);
}

// Overwrites the handle without releasing what it held. The PID in the top byte is ignored; only
// the 24-bit address decides.
void seramMeasSetupMeas(meas_adr_t address, uint16_t raster, SeramMeasHandle* handle) {
    if (handle == nullptr)
        return;
    const uint32_t a = address & 0xFFFFFFu;
    const uint32_t s = (a >> 18) & 0x3Fu;
    const SeramPeers& p = seram_peers();
    handle->channel = 0;
    handle->kind = SERAM_MEAS_MEMORY;
    // 28 covers 0x700000 to 0x73FFFF, 29 the range up to 0x77FFFF, and 31 starts at 0x7C0000. All
    // lie below 0x800000, so these tests must come before the seramArea branch, which would
    // otherwise claim them.
    if (s == 28 || s == 29) {
        uintptr_t (*get)(uint32_t) = s == 28 ? p.xcpmr_GetAddr : p.ccpmr_GetAddr;
        uintptr_t src = get != nullptr ? get(a) : 0;
        if (src == 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "seramMeasSetupMeas(): Address: 0x%x outside seram range",
                          address);
            recordError();
            setError(handle);
            return;
        }
        handle->source = src;
        handle->avail = 4;
        return;
    }
    if (s == 31) {
        uintptr_t src = 0;
        uint32_t size = 0;
        uintptr_t ctx = p.awm_man_AWM_setupMeasure != nullptr
                            ? p.awm_man_AWM_setupMeasure(a, raster, &src, &size)
                            : 0;
        if (ctx != 0 && src != 0) {
            handle->source = src;
            handle->kind = SERAM_MEAS_COMPUTED;
            handle->channel = ctx;
            // If the channel reports no size this stays 0, and every copy of at least one byte
            // measures the error value.
            handle->avail = size;
            return;
        }
        // A context without a value address is given back at once: the handle will not carry it,
        // so seramMeasFreeMeas could not release it later.
        if (ctx != 0 && p.awm_man_AWM_shutdownMeasure != nullptr)
            p.awm_man_AWM_shutdownMeasure(ctx);
        SYSLOGX_FLOOD(LOG_ERR_P, "seramMeasSetupMeas(): Address: 0x%x outside seram range",
                      address);
        recordError();
        setError(handle);
        return;
    }
    if (a < 0x800000u) {
        if (a < SERAM_AREA_SIZE) {
            handle->source = reinterpret_cast<uintptr_t>(seramArea + a);
            // The bytes left up to the end of the area: a 4-byte copy starting 2 bytes before the
            // end measures the error value instead of reading past it.
            handle->avail = SERAM_AREA_SIZE - a;
            return;
        }
        SYSLOGX_FLOOD(
            LOG_ERR_P, "seramMeasSetupMeas(): Address: 0x%x outside seram range %X...%X", address,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(seramArea)),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(seramArea + SERAM_AREA_SIZE)));
        recordError();
        setError(handle);
        return;
    }
    if (convCheckAdr(a) != 0) {
        // Here source is not a pointer, so code using a handle must look at kind before
        // dereferencing it.
        handle->source = a;
        handle->kind = SERAM_MEAS_VIRTUAL;
        handle->avail = 8;
        return;
    }
    SYSLOGX_FLOOD(LOG_ERR_P, "seramMeasSetupMeas(): Address: 0x%x outside seram range", address);
    recordError();
    setError(handle);
}

// The handle must not be null; unlike the other handle functions this one does not test for it.
void seramMeasCopy(void* destination, uint32_t length, const SeramMeasHandle* handle) {
    if (handle->kind == SERAM_MEAS_VIRTUAL) {
        convMeasCopy(static_cast<uint32_t>(handle->source), destination, length);
        return;
    }
    // A value that is too short is replaced as a whole, never copied in part. The test on source
    // catches a cleared handle.
    if (length > handle->avail || handle->source == 0) {
        copyError(destination, length);
        return;
    }
    std::memcpy(destination, reinterpret_cast<const void*>(handle->source), length);
}

void seramMeasCopy_bigEndian(void* destination, uint32_t length, const SeramMeasHandle* handle) {
    seramMeasCopy(destination, length, handle);
    auto* d = static_cast<uint8_t*>(destination);
    // The swap works on the destination, so zero fill and error value are reversed too: 05 00
    // becomes 00 05. Other lengths keep their byte order.
    if (length == 2 || length == 4 || length == 8) {
        for (uint32_t i = 0; i < length / 2; ++i) {
            uint8_t t = d[i];
            d[i] = d[length - 1 - i];
            d[length - 1 - i] = t;
        }
    }
}

// Drops the channel context without shutting it down, so a computed handle has to be freed first.
void seramMeasClearHandle(SeramMeasHandle* handle) {
    if (handle == nullptr)
        return;
    *handle = SeramMeasHandle{};
}

// Leaves the handle as it is. A second call would shut the same context down again, so clear the
// handle afterwards.
void seramMeasFreeMeas(SeramMeasHandle* handle) {
    if (handle == nullptr)
        return;
    if (handle->kind == SERAM_MEAS_COMPUTED &&
        seram_peers().awm_man_AWM_shutdownMeasure != nullptr) {
        seram_peers().awm_man_AWM_shutdownMeasure(handle->channel);
    }
}

uint32_t seramMeasGetLatency(const SeramMeasHandle* handle) {
    if (handle == nullptr || handle->kind != SERAM_MEAS_COMPUTED ||
        seram_peers().awm_man_AWM_getLatency == nullptr) {
        return 0;
    }
    return seram_peers().awm_man_AWM_getLatency(handle->channel);
}

// A nonzero result does not prove that the address resolved: it may be the address of
// seramErrorToggle, or a 24-bit virtual address.
uintptr_t seramMeasGetAddr(const SeramMeasHandle* handle) {
    return handle == nullptr ? 0 : handle->source;
}

meas_adr_t seramConvertAddr2SeramAddr(uintptr_t processAddress) {
    uintptr_t start = reinterpret_cast<uintptr_t>(seramArea);
    // The lower bound is tested first so that the subtraction cannot wrap. With app_pid 40, offset
    // 0x10 becomes 0x28000010.
    if (processAddress < start || processAddress - start >= SERAM_AREA_SIZE)
        return 0;
    return static_cast<meas_adr_t>(app_pid & 0xFFu) << 24 |
           (static_cast<uint32_t>(processAddress - start) & 0xFFFFFFu);
}
