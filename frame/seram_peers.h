// What the calibration memory and its measurement handles need of modules that come later
// (computed channels, CCP and XCP masters, error memory, scrutineering shell command). Each
// module fills its members when it starts; a member left null means the module is not part of
// this build: nothing is stopped or handed on, master and computed-channel addresses measure the
// error value, and no shell command is registered.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

// The parameter lists are declarations, not expressions.
// clang-format off
#define SERAM_PEERS_MEMBERS(X)                                                                     \
    /* Computed channels. */                                                                       \
    X(void, awm_man_stop, ())                                                                      \
    X(void, awm_man_dwnl_adj_data, (const uint8_t* source, uint8_t* destination, uint16_t length)) \
    /* Context of a computed channel's measurement (0: no such channel); *source receives the      \
     * address of its value, *sourceSize the bytes readable there. */                              \
    X(uintptr_t, awm_man_AWM_setupMeasure,                                                         \
      (uint32_t address, uint16_t raster, uintptr_t* source, uint32_t* sourceSize))                \
    X(void, awm_man_AWM_shutdownMeasure, (uintptr_t context))                                      \
    X(uint16_t, awm_man_AWM_getLatency, (uintptr_t context))                                       \
    /* Masters: address of a 4-byte value cell, 0 when the channel does not exist. */              \
    X(uintptr_t, xcpmr_GetAddr, (uint32_t address))                                                \
    X(uintptr_t, ccpmr_GetAddr, (uint32_t address))                                                \
    /* Error memory. */                                                                            \
    X(void, error_mgr_set, (uint32_t path, uint32_t type, uint8_t lamp))                           \
    /* Registration of "scrutInfo_RTP%d"; 1 registered. */                                         \
    X(uint8_t, seram_registerShell, ())
// clang-format on

struct SeramPeers {
    SERAM_PEERS_MEMBERS(PEER_MEMBER)
};

// The members currently in use (a copy is kept).
void seram_setPeers(const SeramPeers& peers);
[[nodiscard]] const SeramPeers& seram_peers();
