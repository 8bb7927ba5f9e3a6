// Variable registry: every measurable variable that has a name, with its measurement address,
// value type, element count, bit mask and linear scaling (raw = sens * physical + offset).
#pragma once

#include <cstdint>

#include "frame/vqshash.h"

enum meascalinfo_dtype_e : uint32_t {
    MEASCALINFO_UINT8 = 0,
    MEASCALINFO_SINT8 = 1,
    MEASCALINFO_UINT16 = 2,
    MEASCALINFO_SINT16 = 3,
    MEASCALINFO_UINT32 = 4,
    MEASCALINFO_SINT32 = 5,
    MEASCALINFO_FLOAT = 6,
};

// Top byte of the addresses of the label table: the variable lies in the calibration area of this
// process, whatever its PID.
inline constexpr uint32_t MEASCALINFO_LABEL_PID = 0x25;

struct meascalinfo_t {
    uint32_t pAdr;  // meas_adr_t: owner PID in the top byte
    uint32_t dType;
    uint32_t dLength;  // elements; 1 for a single value
    uint32_t bitmask;  // 0: the whole value counts
    float sens;
    float offset;
};

// Creates the table and registers the variables of the calibration layout; "EPKID" must be
// among them. 1, or 0 after its message.
uint8_t meascalinfo_init();
// Adds the variables of the generated label table (the one set by meascalinfo_setLabelTable,
// from a later folder) and then every variable of the calibration layout that the label table
// does not name yet; returns their number.
uint32_t meascalinfo_createTable(VqshashTable* table);
// The label table's loader (links its rows, returns their number); null: none in this build.
void meascalinfo_setLabelTable(uint32_t (*createTable)(VqshashTable* table));
const meascalinfo_t* meascalinfo_getInfo(const char* name);
// The measurement address of a record for a consumer on this device: the label table's top byte
// stands for the own PID.
uint32_t meascalinfo_measAdr(const meascalinfo_t* info);
// Registers a private copy of info under a private copy of name; nullptr after a message.
const meascalinfo_t* meascalinfo_addInfo(const char* name, const meascalinfo_t* info);
// Registers record under name with the caller's element; nothing is copied. Returns record.
meascalinfo_t* meascalinfo_addInfoPreAlloc(VqshashEntry* element, const char* name,
                                           meascalinfo_t* record);
uint32_t getSizeofType(uint32_t dType);
void meascalinfo_printInfo(const char* name);
void meascalinfo_printStat();
