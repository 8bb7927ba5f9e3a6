// Shared application page: another process of the unit publishes the USB, FTP, load and CAN node
// state in the page "/shm/ApplComm", guarded by the named semaphore "/ApplComSem". Every 10 ms
// this process copies the first 160 bytes in, writes its blink request back, publishes the
// values on the signal page and turns the page's error flags into error-memory entries.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

inline constexpr const char* APPLCOMM_SHM_NAME = "/shm/ApplComm";
inline constexpr const char* APPLCOMM_SEM_NAME = "/ApplComSem";
inline constexpr uint32_t APPLCOMM_MAP_SIZE = 4096;
inline constexpr uint32_t APPLCOMM_PEER_BYTES = 160;  // written by the other process
inline constexpr uint32_t APPLCOMM_BLINK_OFFSET = 160;
inline constexpr uint32_t APPLCOMM_BLINK_SHUTDOWN = 13;
inline constexpr uint32_t APPLCOMM_START_DELAY = 500;  // 10 ms calls before CAN states count

// What the shared page needs of other modules. Null: that consumer is not in the build.
#define APPL_COMM_PEERS_MEMBERS(X)                                          \
    X(uint8_t, error_mgr_set, (uint32_t path, uint32_t type, uint8_t lamp)) \
    X(uint8_t, error_mgr_clear, (uint32_t path))                            \
    X(void, RtpManUsrCan_ReportNodeStatus, (uint32_t intf, uint8_t state))

struct ApplCommPeers {
    APPL_COMM_PEERS_MEMBERS(PEER_MEMBER)
};
// The default table reports to the error memory and to no CAN access layer.
void applComm_setPeers(const ApplCommPeers& peers);

uint8_t applComm_ini();
void applComm_copySharedMem();
void applComm_copyMeasVars();
void applComm_processErrFlags();
void applComm_10ms();
void applComm_setBlink(uint8_t application, uint32_t code);
// Closes what applComm_ini opened and resets the local state (tests, shutdown of a test unit).
void applComm_close();

uint32_t applComm_getUsb_mediastate();
uint16_t applComm_getUsb_errcnt();
uint8_t applComm_getLaptrigPID();
uint8_t applComm_getFuelconsPID();
uint32_t applComm_getCardSize();
// The blink request as it goes to the page.
uint32_t applComm_getBlink();
