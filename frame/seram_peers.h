// What the calibration memory and its measurement handles need of modules that come later
// (computed channels, CCP and XCP masters, error memory, scrutineering shell command). Each
// module fills its members when it starts; a member left null means the module is not part of
// this build: nothing is stopped or handed on, master and computed-channel addresses measure the
// error value, and no shell command is registered.
#pragma once

#include <cstdint>

struct SeramPeers {
    // Computed channels.
    void (*awm_man_stop)() = nullptr;
    void (*awm_man_dwnl_adj_data)(const uint8_t* source, uint8_t* destination,
                                  uint16_t length) = nullptr;
    // Context of a computed channel's measurement (0: no such channel); *source receives the
    // address of its value, *sourceSize the bytes readable there.
    uintptr_t (*awm_man_AWM_setupMeasure)(uint32_t address, uint16_t raster, uintptr_t* source,
                                          uint32_t* sourceSize) = nullptr;
    void (*awm_man_AWM_shutdownMeasure)(uintptr_t context) = nullptr;
    uint16_t (*awm_man_AWM_getLatency)(uintptr_t context) = nullptr;
    // Masters: address of a 4-byte value cell, 0 when the channel does not exist.
    uintptr_t (*xcpmr_GetAddr)(uint32_t address) = nullptr;
    uintptr_t (*ccpmr_GetAddr)(uint32_t address) = nullptr;
    // Error memory.
    void (*error_mgr_set)(uint32_t path, uint32_t type, uint8_t lamp) = nullptr;
    // Registration of "scrutInfo_RTP%d"; 1 registered.
    uint8_t (*seram_registerShell)() = nullptr;
};

// The members currently in use (a copy is kept).
void seram_setPeers(const SeramPeers& peers);
[[nodiscard]] const SeramPeers& seram_peers();
