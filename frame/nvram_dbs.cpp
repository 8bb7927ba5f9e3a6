// NVRAM double store.
//
// Mirror record (little-endian, as the RAM image holds it): u16 CRC-16/IBM-3740 over the item's
// size data bytes, u16 sequence counter, then the data padded to a multiple of 4. Index i of an
// item has mirror A at 2*i*stride and mirror B at (2*i+1)*stride from the item's start.
//
// One store mutex serialises every write (choose the target mirror, fill it, send it to the
// kernel) and every read, so no reader ever copies a mirror that a writer is filling and no two
// writers of one index ever pick the same target.
#include "frame/nvram_dbs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "frame/checksum.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

// clang-format off
const NvramElem nvram_LapOutFra_Elem        = {0, 6, 2};
const NvramElem nvram_lapStackCnt           = {1, 4, 1};
const NvramElem nvram_lapStack              = {2, 6, 256};
const NvramElem nvram_lapfunc               = {3, 20, 1};
const NvramElem nvram_lapdist               = {4, 4, 1};
const NvramElem nvram_lapsegments           = {5, 8, 100};
const NvramElem nvram_fuelcons              = {6, 8, 1};
const NvramElem nvram_awmadj                = {7, 32, 256};
const NvramElem nvram_DispPage_Elem         = {8, 1, 1};
const NvramElem nvram_DispBright_Elem       = {9, 1, 1};
const NvramElem nvram_Annotation_Elem       = {10, 256, 1};
const NvramElem nvram_CARID_RVT_Elem        = {11, 32, 1};
const NvramElem nvram_RallyeSequence_Elem   = {12, 1, 1};
const NvramElem nvram_RallyeSwitch_Elem     = {13, 1, 1};
const NvramElem nvram_toggle_Elem           = {14, 1, 4};
const NvramElem nvram_DispBright_Duty_Elem  = {15, 4, 1};
const NvramElem nvram_DispBright_Freq_Elem  = {16, 4, 1};
const NvramElem nvram_DispPageSet_Elem      = {17, 16, 1};
const NvramElem nvram_GpsTrackDet_Elem      = {18, 4, 1};
const NvramElem nvram_GpsModule_Elem        = {19, 8, 10};
const NvramElem nvram_pin_cfg               = {20, 16, 1};
const NvramElem nvram_Variables_Elem        = {21, 40, 32};
const NvramElem nvram_MenuTrackdetVars_Elem = {22, 44, 1};
const NvramElem nvram_laplength             = {23, 4, 1};
// Items that are not cloned are numbered from 256. Their internal row is the number minus 232, so
// 256 gets row 24, directly behind the 24 clone rows, and 262 gets row 30.
const NvramElem nvram_error_mgr             = {256, 20, 20};
const NvramElem nvram_error_mgr_id          = {257, 64, 1};
const NvramElem nvram_BootCnt_Elem          = {258, 4, 1};
const NvramElem nvram_hst_stream_ids        = {259, 1, 2};
const NvramElem nvram_FTest_Elem            = {260, 4, 1};
const NvramElem nvram_LapOutFra_AbsLapCnt   = {261, 2, 1};
const NvramElem nvram_AwmTime_Elem          = {262, 20, 10};
// clang-format on

const NvramElem* const nvramCloneTable[] = {
    &nvram_LapOutFra_Elem,
    &nvram_lapStackCnt,
    &nvram_lapStack,
    &nvram_lapfunc,
    &nvram_lapdist,
    &nvram_lapsegments,
    &nvram_fuelcons,
    &nvram_awmadj,
    &nvram_DispPage_Elem,
    &nvram_DispBright_Elem,
    &nvram_Annotation_Elem,
    &nvram_CARID_RVT_Elem,
    &nvram_RallyeSequence_Elem,
    &nvram_RallyeSwitch_Elem,
    &nvram_toggle_Elem,
    &nvram_DispBright_Duty_Elem,
    &nvram_DispBright_Freq_Elem,
    &nvram_DispPageSet_Elem,
    &nvram_GpsTrackDet_Elem,
    &nvram_GpsModule_Elem,
    &nvram_pin_cfg,
    &nvram_Variables_Elem,
    &nvram_MenuTrackdetVars_Elem,
    &nvram_laplength,
    nullptr,
};
// An entry's position fixes its row and, through the sizes before it, its NVRAM address. Entry p
// must carry id 256 + p here and id p in the clone table. Inserting, reordering or resizing an
// entry moves the items behind it away from their stored data. The nullptr ends the list.
const NvramElem* const nvramNoCloneTable[] = {
    &nvram_error_mgr,  &nvram_error_mgr_id,        &nvram_BootCnt_Elem, &nvram_hst_stream_ids,
    &nvram_FTest_Elem, &nvram_LapOutFra_AbsLapCnt, &nvram_AwmTime_Elem, nullptr,
};

namespace {

constexpr unsigned kSysWrite = 2692;
constexpr unsigned kSysRead = 2693;
constexpr unsigned kSysWriteLow = 2701;
// These limits size the row array and bound the accepted item numbers. They equal the entries of
// the two tables, so a new entry needs its limit raised, or initialisation fails.
constexpr int kCloneRows = 24;
constexpr int kNoCloneRows = 7;
constexpr int kRows = kCloneRows + kNoCloneRows;

// One row per item. The row owns its image, which setupTable allocates and nvram_dbs_deinit frees.
struct NvramIntern {
    uint8_t* image = nullptr;  // the item's RAM image (both mirrors of every index)
    uint32_t nvOffset = 0;     // NVRAM byte address of the first mirror
    NvramElem elem{};
    bool present = false;
};

NvramIntern nvramInterns[kRows];
// Set with release order after the rows are filled and read with acquire order, so a caller that
// sees true also sees complete rows.
std::atomic<bool> nvramInitDone{false};
// Created by the first initialisation and kept through deinit, so a later initialisation uses the
// same mutex.
SEM_ID storeLock = nullptr;

// The two messages of the read's mirror choice share one once-flag; the other once-messages
// (read length, write index, write length) have one each.
std::atomic<bool> readOnce{false};
std::atomic<bool> readLenOnce{false};
std::atomic<bool> writeOnce{false};
std::atomic<bool> writeLenOnce{false};

// Internal index of an item number, -1 when the item does not exist.
int internalIndex(int64_t item) {
    // The 64-bit parameter holds both the signed numbers of the read and the unsigned ones of the
    // write. A large unsigned number thus cannot turn negative, and a negative one is rejected
    // here.
    if (item >= 0 && item < kCloneRows)
        return static_cast<int>(item);
    if (item >= 256 && item < 256 + kNoCloneRows)
        return static_cast<int>(item - 232);
    return -1;
}

// Works byte by byte, so the record has the same layout on any processor and needs no alignment:
// 0x1234 is stored as 34 12.
uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

struct Mirrors {
    uint8_t* a;
    uint8_t* b;
};

Mirrors nvram_get_mirror_ptrs(const NvramIntern& in, uint32_t index) {
    uint32_t stride = nvram_dbs_stride(in.elem.size);
    // With a stride of 12, index 3 has mirror A at 2 * 3 * 12 = 72 and mirror B at 84. The index
    // is not checked here; callers do that first.
    uint8_t* a = in.image + static_cast<size_t>(2) * index * stride;
    return {a, a + stride};
}

// The counter of a valid mirror, -1 for an invalid one.
int32_t mirrorAge(const uint8_t* m, uint32_t size) {
    // The CRC covers the data bytes, not the counter or the padding. The wider return type leaves
    // room for -1 beside all counters from 0 to 65535.
    if (rd16(m) != crc16_ccitt(m + 4, size))
        return -1;
    return rd16(m + 2);
}

struct Decision {
    int newer;  // 0 A, 1 B, -1 none valid
    uint16_t nextCounter;
};

Decision nvram_decide_index(int32_t ageA, int32_t ageB) {
    if (ageA >= 0 && ageB >= 0) {
        // The signed 16-bit difference survives the counter's wrap. For A = 0 and B = 65535 it is
        // 1, so A is newer and the next counter is 1; a plain comparison would choose B. This
        // holds while the counters are less than 32768 apart, and alternating writes keep them one
        // apart. Equal counters choose A.
        int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(ageA - ageB));
        int newer = diff >= 0 ? 0 : 1;
        int32_t age = newer == 0 ? ageA : ageB;
        return {newer, static_cast<uint16_t>(age + 1)};
    }
    // With one valid mirror its counter is continued, whatever the damaged mirror holds.
    if (ageA >= 0)
        return {0, static_cast<uint16_t>(ageA + 1)};
    if (ageB >= 0)
        return {1, static_cast<uint16_t>(ageB + 1)};
    // With no valid mirror the numbering restarts at 0.
    return {-1, 0};
}

// The newer valid mirror of an index, nullptr when none is valid.
uint8_t* nvram_get_mirror_ptr_read(const NvramIntern& in, int row, uint32_t index) {
    // Must come before the mirror addresses are formed, since a high index would point outside the
    // image.
    if (index >= in.elem.count) {
        if (!readOnce.exchange(true)) {
            syslogx(LOG_ERR_P, "nvram_get_mirror_ptr_read: RVT index too high");
        }
        return nullptr;
    }
    Mirrors m = nvram_get_mirror_ptrs(in, index);
    Decision d = nvram_decide_index(mirrorAge(m.a, in.elem.size), mirrorAge(m.b, in.elem.size));
    if (d.newer < 0) {
        if (!readOnce.exchange(true)) {
            syslogx(LOG_ERR_P,
                    "nvram_get_mirror_ptr_read: RVT mirror id %d index %d could not be determined, "
                    "CRC failed",
                    row, static_cast<int>(index));
        }
        return nullptr;
    }
    return d.newer == 0 ? m.a : m.b;
}

// The mirror to overwrite (the one not chosen as newer; A when none is valid) and its counter.
uint8_t* nvram_get_mirror_ptr_write(const NvramIntern& in, uint32_t index, uint16_t* counter) {
    Mirrors m = nvram_get_mirror_ptrs(in, index);
    // Sparing the newer mirror is the point of the double store: if a write is cut short, the
    // target's CRC does not fit and the next read falls back to the previous record. Mirror B is
    // chosen just when A is the newer one.
    Decision d = nvram_decide_index(mirrorAge(m.a, in.elem.size), mirrorAge(m.b, in.elem.size));
    *counter = d.nextCounter;
    return d.newer == 0 ? m.b : m.a;
}

// Returns the length written, -1 for a refused request, and 0 for null data or a failed kernel
// call. The checks need no lock, as they use fields that stay fixed between initialisation and
// deinit.
int32_t dbs_write_internal(uint32_t item, uint32_t index, const void* data, uint32_t length,
                           int priority) {
    int row = internalIndex(item);
    if (row < 0)
        return -1;
    if (!nvramInitDone.load(std::memory_order_acquire)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "nvram_dbs_write: request rejected init not done, id %d idx %d",
                      row, static_cast<int>(index));
        return -1;
    }
    NvramIntern& in = nvramInterns[row];
    if (!in.present)
        return -1;
    // A length above the item size is cut to that size and the write goes on; the message appears
    // once.
    if (length > in.elem.size) {
        if (!writeLenOnce.exchange(true)) {
            syslogx(LOG_ERR_P, "nvram_dbs_write: RVT try to write more bytes than allowed");
        }
        length = in.elem.size;
    }
    if (index >= in.elem.count) {
        if (!writeOnce.exchange(true)) {
            syslogx(LOG_ERR_P, "nvram_get_mirror_ptr_write: RVT index too high");
        }
        return -1;
    }
    // Null data is judged after the item and index, so it gives 0 for a valid place and -1 for a
    // wrong one.
    if (data == nullptr)
        return 0;
    // A shorter write would put the new head and the target mirror's stale tail under one CRC.
    if (length < in.elem.size) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "nvram_dbs_write: partial write refused, id %d idx %d length %u of %u", row,
                      static_cast<int>(index), length, in.elem.size);
        return -1;
    }
    // Held until the kernel call returns, because the kernel is given a pointer into the image,
    // which must not change meanwhile. The low-priority variant waits for the same mutex.
    SemTry g(storeLock, WAIT_FOREVER);
    if (!g)
        return -1;  // the mirrors are out of reach: nothing is written
    uint16_t counter = 0;
    // The target must be chosen before anything is copied, since the choice depends on the CRCs
    // and counters of both mirrors.
    uint8_t* target = nvram_get_mirror_ptr_write(in, index, &counter);
    std::memcpy(target + 4, data, length);
    wr16(target + 2, counter);
    // Computed from the image after the copy, over the item size, exactly as mirrorAge checks it.
    wr16(target, crc16_ccitt(target + 4, in.elem.size));
    // Image and NVRAM have the same layout, so the distance within the image is also the distance
    // in NVRAM: a target 84 bytes into an item stored at 100 goes to 184.
    uintptr_t nvAddr = in.nvOffset + static_cast<uintptr_t>(target - in.image);
    // Sends the 4 header bytes and the data without the padding, 10 bytes for an item of 6. If the
    // call fails, the image already holds the new record, and reads return it until the store is
    // initialised again.
    intptr_t rc = rtpSyscall(priority == 1 ? kSysWrite : kSysWriteLow,
                             reinterpret_cast<uintptr_t>(target), length + 4u, nvAddr);
    return rc == 0 ? static_cast<int32_t>(length) : 0;
}

bool setupTable(const NvramElem* const* table, int firstRow, int maxRows, uint32_t base,
                uint32_t limit, uint32_t expectedBase, bool clone, uint32_t* total) {
    *total = 0;
    for (int p = 0; table != nullptr && table[p] != nullptr; ++p) {
        const NvramElem& e = *table[p];
        // A wrong id is reported but does not stop the setup; the row follows the position in the
        // table.
        if (e.id != expectedBase + static_cast<uint32_t>(p)) {
            syslogx(LOG_ERR_P, "nvram_dbs_init: RVT wrong id %d, expected %d",
                    static_cast<int>(e.id), static_cast<int>(expectedBase) + p);
        }
        // Computed in 64 bits so that a large size or count cannot wrap before the limit check. A
        // stride of 12 with 2 indexes takes 12 * 2 * 2 = 48 bytes, and the next item starts 48
        // bytes further.
        uint64_t footprint = static_cast<uint64_t>(nvram_dbs_stride(e.size)) * e.count * 2u;
        // The row test also protects the row array from entries beyond its section. Rows set up
        // before the failure are released by the caller.
        if (p >= maxRows || *total + footprint > limit) {
            if (clone) {
                syslogx(LOG_CRIT_P,
                        "nvram_dbs_init RVT with element %d the assigned nvram size is exceeded!",
                        p);
            } else {
                syslogx(LOG_CRIT_P,
                        "nvram_dbs_init with element %d the assigned nvram size is exceeded!", p);
            }
            return false;
        }
        NvramIntern& in = nvramInterns[firstRow + p];
        in.nvOffset = base + *total;
        in.elem = e;
        in.image = static_cast<uint8_t*>(std::calloc(footprint, 1));
        if (in.image == nullptr) {
            syslogx(LOG_ERR_P, "nvram_dbs_init: RVT out of memory");
            return false;
        }
        in.present = true;
        *total += static_cast<uint32_t>(footprint);
        // Loads both mirrors of every index in one call. Whether a record is usable is decided
        // later by its CRC, when it is read or written.
        rtpSyscall(kSysRead, reinterpret_cast<uintptr_t>(in.image), footprint, in.nvOffset);
    }
    return true;
}

}  // namespace

int32_t nvram_dbs_initTables(const NvramElem* const* cloneTable,
                             const NvramElem* const* noCloneTable) {
    // Releases the images of an earlier initialisation, so a repeated call loads afresh from NVRAM
    // without leaking them.
    nvram_dbs_deinit();
    if (storeLock == nullptr) {
        storeLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (storeLock == nullptr)
            return 0;
    }
    uint32_t cloneTotal = 0, noCloneTotal = 0;
    // The second table starts at row 24, matching internalIndex. If either table fails, all rows
    // are released and the store stays closed, so it is not left half usable.
    if (!setupTable(cloneTable, 0, kCloneRows, NVRAM_CLONE_BASE, NVRAM_CLONE_MAX, 0, true,
                    &cloneTotal) ||
        !setupTable(noCloneTable, kCloneRows, kNoCloneRows, NVRAM_NOCLONE_BASE, NVRAM_NOCLONE_MAX,
                    256, false, &noCloneTotal)) {
        nvram_dbs_deinit();
        return 0;
    }
    nvramInitDone.store(true, std::memory_order_release);
    syslogx(LOG_DEBUG_P,
            "nvram_dbs_init: used space for RVT NV doublestore clone: %d (%d), no clone: %d (%d)",
            static_cast<int>(cloneTotal), static_cast<int>(NVRAM_CLONE_MAX),
            static_cast<int>(noCloneTotal), static_cast<int>(NVRAM_NOCLONE_MAX));
    return 1;
}

int32_t nvram_dbs_init() {
    return nvram_dbs_initTables(nvramCloneTable, nvramNoCloneTable);
}

void nvram_dbs_deinit() {
    // The flag is cleared first, so new requests are refused before the images go. The store mutex
    // is not taken here, so no read or write may still be running when this is called.
    nvramInitDone.store(false, std::memory_order_release);
    for (NvramIntern& in : nvramInterns) {
        // Rows without an image hold nullptr, which free ignores, so calling this twice is
        // harmless.
        std::free(in.image);
        in = NvramIntern{};
    }
}

int32_t nvram_dbs_read(int32_t item, uint32_t index, void* buffer, uint32_t length) {
    int row = internalIndex(item);
    if (row < 0)
        return -1;
    if (!nvramInitDone.load(std::memory_order_acquire)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "nvram_dbs_read: request rejected init not done, id %d idx %d",
                      row, static_cast<int>(index));
        return -1;
    }
    const NvramIntern& in = nvramInterns[row];
    if (!in.present)
        return -1;
    // A shorter length is allowed here, unlike in a write, and gives the first bytes of the
    // record.
    if (length > in.elem.size) {
        if (!readLenOnce.exchange(true)) {
            syslogx(LOG_ERR_P, "nvram_dbs_read: RVT requested more bytes than allowed");
        }
        length = in.elem.size;
    }
    SemTry g(storeLock, WAIT_FOREVER);
    if (!g)
        return -1;  // the mirrors are out of reach: nothing is read
    // The lock must cover both the choice and the copy; otherwise a writer could overwrite the
    // chosen mirror in between.
    const uint8_t* m = nvram_get_mirror_ptr_read(in, row, index);
    if (m == nullptr)
        return -1;
    // A null buffer asks whether a valid record exists: 0 if one does, -1 if not.
    if (buffer == nullptr)
        return 0;
    std::memcpy(buffer, m + 4, length);
    return static_cast<int32_t>(length);
}

int32_t nvram_dbs_write(uint32_t item, uint32_t index, const void* data, uint32_t length) {
    return dbs_write_internal(item, index, data, length, 1);
}

int32_t nvram_dbs_write_lowprio(uint32_t item, uint32_t index, const void* data, uint32_t length) {
    return dbs_write_internal(item, index, data, length, 0);
}

uint32_t nvram_dbs_offset(uint32_t item) {
    int row = internalIndex(item);
    // The address of the item's first mirror at index 0. An unknown item, or one that is not set
    // up, gives 0.
    return row < 0 || !nvramInterns[row].present ? 0 : nvramInterns[row].nvOffset;
}
