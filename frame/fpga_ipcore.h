// Identity and version check of the FPGA IP cores, shared by every core driver, and the FPGA
// identity core "ecfv".
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fpga/ecfv_regs.h"

// Version word of a core: bit 31 dirty, bits 28-30 major, 20-27 minor, 12-19 patch, 0-11 hash.
// An accepted version is given as 0xMmmpp (the version word shifted down by 12).
inline constexpr size_t FPGA_MODULE_NAMES_LEN = 576;
// [0]: the accepted versions of the cores that passed, [1]: the versions found in the hardware;
// each passing core appends " <id>:<major>.<minor>.<patch>".
extern char FPGA_MODULE_NAMES[2][FPGA_MODULE_NAMES_LEN];

// One comparison; writes "APAL compatibility check OK" or the failure text into msg.
// expectedVersionWord is the accepted version already shifted into the version-word layout.
uint8_t fpga_IPCoreCompatibilityCheckInt(uint32_t foundId, uint32_t expectedId,
                                         uint32_t foundVersion, uint32_t expectedVersionWord,
                                         char* msg, size_t msgSize);
// 1 at the first accepted version (list ended by 0) that matches on identification, major and
// minor; logs the collected failure texts and returns 0 when none does.
uint8_t fpga_IPCoreCompatibilityCheckMult(uint32_t foundId, uint32_t expectedId,
                                          uint32_t foundVersion, const uint32_t* acceptedVersions);
uint8_t fpga_IPCoreCompatibilityCheck(uint32_t foundId, uint32_t expectedId, uint32_t foundVersion,
                                      uint32_t acceptedVersion);
// 0: accepted-versions text, 1: found-versions text; anything else is logged (flood-guarded)
// and gives the accepted-versions text.
const char* fpga_getIPCoreVersionInfo(uint32_t selector);

// FPGA identity core.
inline constexpr uint32_t ECFV_ACCEPTED_VERSION = 0x10000;
uint8_t ecfv_init();
uint32_t ecfv_getID();
uint32_t ecfv_getVersion();
uint32_t ecfv_getIdentNumber();
