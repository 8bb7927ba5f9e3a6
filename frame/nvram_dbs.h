// NVRAM double store: every small persistent value of the process is an item with a fixed number,
// size and index count; each index is kept twice (two mirrors, each with a CRC-16 and a sequence
// counter) in the kernel's NVRAM, so that a write cut short by a power loss never loses the
// last good value. Reads come from a RAM image; writes go through to the kernel at once.
#pragma once

#include <cstdint>

struct NvramElem {
    uint32_t id;     // item number (0 to 23, 256 to 262)
    uint32_t size;   // data bytes of one index
    uint32_t count;  // number of indices
};

// The items of the system (clone area: 0 to 23; no-clone area: 256 to 262).
extern const NvramElem nvram_LapOutFra_Elem;
extern const NvramElem nvram_lapStackCnt;
extern const NvramElem nvram_lapStack;
extern const NvramElem nvram_lapfunc;
extern const NvramElem nvram_lapdist;
extern const NvramElem nvram_lapsegments;
extern const NvramElem nvram_fuelcons;
extern const NvramElem nvram_awmadj;
extern const NvramElem nvram_DispPage_Elem;
extern const NvramElem nvram_DispBright_Elem;
extern const NvramElem nvram_Annotation_Elem;
extern const NvramElem nvram_CARID_RVT_Elem;
extern const NvramElem nvram_RallyeSequence_Elem;
extern const NvramElem nvram_RallyeSwitch_Elem;
extern const NvramElem nvram_toggle_Elem;
extern const NvramElem nvram_DispBright_Duty_Elem;
extern const NvramElem nvram_DispBright_Freq_Elem;
extern const NvramElem nvram_DispPageSet_Elem;
extern const NvramElem nvram_GpsTrackDet_Elem;
extern const NvramElem nvram_GpsModule_Elem;
extern const NvramElem nvram_pin_cfg;
extern const NvramElem nvram_Variables_Elem;
extern const NvramElem nvram_MenuTrackdetVars_Elem;
extern const NvramElem nvram_laplength;
extern const NvramElem nvram_error_mgr;
extern const NvramElem nvram_error_mgr_id;
extern const NvramElem nvram_BootCnt_Elem;
extern const NvramElem nvram_hst_stream_ids;
extern const NvramElem nvram_FTest_Elem;
extern const NvramElem nvram_LapOutFra_AbsLapCnt;
extern const NvramElem nvram_AwmTime_Elem;

// Null-terminated item tables in item order (position = item number, no-clone: number - 256).
extern const NvramElem* const nvramCloneTable[];
extern const NvramElem* const nvramNoCloneTable[];

inline constexpr uint32_t NVRAM_CLONE_BASE = 0x10000;
inline constexpr uint32_t NVRAM_CLONE_MAX = 32768;
inline constexpr uint32_t NVRAM_NOCLONE_BASE = 0x7EC00;
inline constexpr uint32_t NVRAM_NOCLONE_MAX = 4096;

// Sets up and loads every item; 1 on success, 0 on failure. Once, before any read or write.
int32_t nvram_dbs_init();
// The same with other item tables (null-terminated); the start uses the system's tables.
int32_t nvram_dbs_initTables(const NvramElem* const* cloneTable,
                             const NvramElem* const* noCloneTable);
// Forgets the RAM image and returns to the not-initialised state, as a restart of the process
// would (tests of restarts inside one process).
void nvram_dbs_deinit();

// Copies min(length, size) bytes of the newer valid mirror into buffer and returns the count;
// 0 when buffer is null and a valid mirror exists; -1 when no mirror is valid or the request is
// refused (unknown item, index out of range, store not initialised).
int32_t nvram_dbs_read(int32_t item, uint32_t index, void* buffer, uint32_t length);
// Writes a whole item index (length must be the item's size; a longer length is cut to it).
// Returns the byte count; 0 when data is null or the kernel write failed; -1 when refused
// (unknown item, index out of range, shorter than the item, not initialised).
int32_t nvram_dbs_write(uint32_t item, uint32_t index, const void* data, uint32_t length);
// The same through the kernel's low-priority write (error memory).
int32_t nvram_dbs_write_lowprio(uint32_t item, uint32_t index, const void* data, uint32_t length);

// NVRAM byte offset of an item's first mirror (after init), 0 for an unknown item.
uint32_t nvram_dbs_offset(uint32_t item);
// Mirror stride of an item: size rounded up to 4, plus the 4-byte header.
inline constexpr uint32_t nvram_dbs_stride(uint32_t size) {
    return ((size + 3u) & ~3u) + 4u;
}
