// Measurement addresses (meas_adr_t: owner PID in bits 24-31, address in bits 0-23) and their
// read handles, and the virtual measurement tables that convert a source variable by a linear
// rule into a target type.
#pragma once

#include <cstdint>

using meas_adr_t = uint32_t;

enum SeramMeasKind : uint32_t {
    SERAM_MEAS_MEMORY = 1,
    SERAM_MEAS_VIRTUAL = 2,
    SERAM_MEAS_COMPUTED = 3,
};

struct SeramMeasHandle {
    uintptr_t source;  // address of the value (kinds 1, 3) or the 24-bit virtual address (2)
    uint32_t kind;
    uintptr_t channel;  // computed-channel context (kind 3), else 0
    uint32_t avail;     // bytes readable at source (kinds 1, 3); a longer copy measures the
                        // error value
};

// Fills the handle. Never fails outwards: an address that does not resolve gives a handle on
// the error value (logged, error memory entry RECORD / "Invalid external request").
void seramMeasSetupMeas(meas_adr_t address, uint16_t raster, SeramMeasHandle* handle);
// Copies length bytes of the value (zero-filled beyond what the value holds).
void seramMeasCopy(void* destination, uint32_t length, const SeramMeasHandle* handle);
// The same, then reverses the bytes when length is 2, 4 or 8.
void seramMeasCopy_bigEndian(void* destination, uint32_t length, const SeramMeasHandle* handle);
void seramMeasClearHandle(SeramMeasHandle* handle);
void seramMeasFreeMeas(SeramMeasHandle* handle);
uint32_t seramMeasGetLatency(const SeramMeasHandle* handle);
uintptr_t seramMeasGetAddr(const SeramMeasHandle* handle);
// Own PID in the top byte and the offset in the calibration area below; 0 outside the area.
meas_adr_t seramConvertAddr2SeramAddr(uintptr_t processAddress);

// Value types of the virtual measurement tables.
enum ConvType : uint8_t {
    CONV_BOOL = 0,
    CONV_U8 = 1,
    CONV_S8 = 2,
    CONV_U16 = 3,
    CONV_S16 = 4,
    CONV_U32 = 5,
    CONV_S32 = 6,
    CONV_F32 = 7,
    CONV_F64 = 8,
};

struct ConvRule {
    float factor;
    float offset;
};

struct ConvEntry {
    uintptr_t source;    // address of the source variable
    uint16_t ruleIndex;  // the registrant's rule index; becomes the index in convList
    uint8_t sourceType;
    uint8_t targetType;
};

struct ConvTableDesc {
    ConvEntry* entries;
    const uint32_t* count;
    const ConvRule* rules;
};

inline constexpr uint32_t CONV_LIST_SIZE = 512;
inline constexpr uint32_t CONV_TABLES = 8;
extern ConvRule convList[CONV_LIST_SIZE];
extern uint32_t u32_data_conversion_tab_size;

// Registers table tableIndex (0 to 7); the whole table or nothing. 1 registered.
uint8_t convRegisterVirtualMeasTable(uint32_t tableIndex, const ConvTableDesc* desc);
uint8_t convCheckAdr(uint32_t address24);
void convMeasCopy(uint32_t address24, void* destination, uint32_t length);
