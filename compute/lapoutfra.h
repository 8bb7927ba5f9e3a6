// The unit-wide lap, outing, absolute-lap and fragment counters that name the measurement
// files: kept in NVRAM across power cycles, published as measurable channels, moved by lap
// events of the lap-trigger master, fragment starts of the logging and the shell; and the remote
// lap commands of the display menu.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

struct LapOutFraState {
    uint16_t lap;
    uint16_t outing;
    uint16_t absLap;
    uint16_t fragment;
    uint32_t timestamp;
    uint8_t valid;
};

// What the counters learn of the logging role of the unit, and the drive whose files the
// existence probe looks for; set by the composition root after the role is known.
struct LapRole {
    uint8_t logging_active;
    uint8_t ext_laptrigger_master;
    uint16_t ltm_pid;         // 0xFFFF none
    uint16_t fcm_pid;         // 0xFFFF none
    const char* probe_drive;  // "meas:"; nullptr: no probe
};
void LapOutFra_setRole(const LapRole& role);
const LapRole& LapOutFra_role();

// Later modules reached from the counters (null entries: not in this build).
#define LAPOUTFRA_PEERS_MEMBERS(X, XN)                                   \
    X(void, sb_lapstack_reset_history, ())                               \
    X(void, meas_app_clearsegmentation, ())                              \
    X(void, meas_app_laptrigger_update, (uint16_t lap, uint16_t outing)) \
    X(uint8_t, awm_0x08_lapfunc_configured, ())                          \
    /* Lap-function operations of the lap commands, by channel 0..6. */  \
    XN(void, lapfunc_op, (), 7)

struct LapOutFraPeers {
    LAPOUTFRA_PEERS_MEMBERS(PEER_MEMBER, PEER_MEMBER_N)
    // One lap-function operation.
    using Op = void (*)();
};
void LapOutFra_setPeers(const LapOutFraPeers& peers);

int LapOutFra_init();
void LapOutFra_getState(LapOutFraState* out);
uint8_t LapOutFra_isValid();
uint32_t LapOutFra_getTimeStamp();
void LapOutFra_setLapOutCnt(uint16_t lap, uint16_t outing, uint32_t timestamp);
void LapOutFra_initLapOutCnt(uint16_t lap, uint16_t outing);
void LapOutFra_chngLapOutCnt(uint16_t lap, uint16_t outing);
void LapOutFra_setFragmentTrig(uint32_t timestamp);
int LapOutFra_genFilename(char* buffer, uint32_t size, uint8_t measIndex, uint8_t outing,
                          uint8_t lap, uint8_t fragment);
int LapOutFra_genFilenameAbsLap(char* buffer, uint32_t size, uint8_t measIndex, uint8_t outing,
                                uint8_t lap, uint8_t fragment, uint16_t absLap);
void LapOutFra_checkExtLaptrgInit();
void LapOutFra_queryLapOutCntTask();
int LapOutFra_cmds_init();
// Forgets the counter record and its lock (tests of a restart inside one process).
void LapOutFra_deinit();

void laptrigger_resetlap();
void laptrigger_resetout();
void laptrigger_resetlapdist();
void laptrigger_reset_best_laptime();
void laptrigger_incr_outing();
void laptrigger_incr_lap();
void laptrigger_reset_segments();
void lapfunc_ctrl_Set(int32_t channel);
void lapfunc_ctrl_Get(int32_t channel, uint8_t* pending);
void lapfunc_ctrl_Send(int32_t channel);
extern int32_t lapfunc_ctrl_req_cnt[7];
extern int32_t lapfunc_ctrl_ack_cnt[7];
// Registers the handlers of the lap commands 0x1205..0x120B with the command interface.
void LapOutFra_registerCommands();

inline constexpr uint32_t LAPOUTFRA_ERR_PATH_SYSTEM = 498;
inline constexpr uint32_t LAPOUTFRA_ERR_TYPE_LTM = 20;
