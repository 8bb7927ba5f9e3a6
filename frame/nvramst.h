// Station data (identity and history of the unit, kept by the kernel part) and the 1-Wire ROM id.
#pragma once

#include <cstdint>

// 3712 compatibility check; 0 (logged) when the kernel refuses, else 1.
uint8_t nvramst_init();
void nvramst_shutdown();
uint8_t nvramst_iniOk();
int32_t nvramst_enableWrites();
int32_t nvramst_disableWrites();

// Getters copy the item to dst, setters store it from src; each returns the call's result
// (0 on success). Sizes: MAC 6, lifetime 4 (u32), temperatures 4 (float), part and serial
// number 16 (text without guaranteed terminator), revision id 4, revision dates 16, crash 4.
int32_t nvramst_get_mac(void* dst);
int32_t nvramst_set_mac(const void* src);
int32_t nvramst_get_lifeTime(void* dst);
int32_t nvramst_set_lifeTime(const void* src);
int32_t nvramst_get_maxTECU(void* dst);
int32_t nvramst_set_maxTECU(const void* src);
int32_t nvramst_get_partNumber(void* dst);
int32_t nvramst_set_partNumber(const void* src);
int32_t nvramst_get_serialNumber(void* dst);
int32_t nvramst_set_serialNumber(const void* src);
int32_t nvramst_get_revisionID(void* dst);
int32_t nvramst_set_revisionID(const void* src);
int32_t nvramst_get_revDates(void* dst);
int32_t nvramst_set_revDates(const void* src);
int32_t nvramst_get_crashCounter(void* dst);
int32_t nvramst_set_crashCounter(const void* src);
int32_t nvramst_get_maxTDisp(void* dst);
int32_t nvramst_set_maxTDisp(const void* src);
uint8_t nvramst_get_brickCounter(uint32_t argument);
int32_t nvramst_set_brickCounter(uint32_t argument, uint8_t value);

uint8_t onewire_init();
// 8-byte ROM id; all zero (logged) when the kernel read fails.
void ow_readRomID(uint8_t romId[8]);

// The numeric serial number of a serial-number text: "#" and four decimal digits give their
// value (0 to 9999), anything else 0xFFFF. Reads at most 16 bytes.
uint16_t nvramst_serialFromText(const char* text);

// Start: when nvramst_init succeeds, reads the part and serial number into the signal-page
// variables partnum and serialnum_ascii, logs them and sets serialnum. Left alone otherwise.
void nvramst_identity_ini();
// After the error memory has started: a station image refused at start (nvramst_identity_ini
// found the ini-ok answer 0 and logged it) becomes the entry "SYSTEM" / "Not plausible".
void nvramst_errorReport();
