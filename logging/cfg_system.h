// The logging role of this unit in the vehicle network (whether it logs, whether it is the time
// master, which PIDs are the lap-trigger and fuel-consumption masters, the external control-unit
// family), the paths and drives of the three measurements, the drive tables and the file counts
// of the logging drives.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

struct cfg_system_t {
    uint8_t logging_active;
    uint8_t time_slave;
    uint8_t ext_laptrigger_master;  // the lap-trigger master is another PID than this unit's
    uint16_t ltm_pid;               // 0xFFFF none
    uint16_t fcm_pid;               // 0xFFFF none
    uint16_t ext_ecu_code;
    uint16_t reserved;
};
extern cfg_system_t cfg_system;

inline constexpr uint16_t CFG_PID_NONE = 0xFFFF;
inline constexpr uint32_t CFG_MEAS_PATH_LEN = 40;
inline constexpr int CFG_MEAS_NUM = 3;
inline constexpr int CFG_MEAS_DRIVES = 4;

struct cfg_meas_t {
    char cfg_drive[CFG_MEAS_PATH_LEN];
    char xml_path[CFG_MEAS_PATH_LEN];
    char dat_path[CFG_MEAS_PATH_LEN];
    char fnx_path[CFG_MEAS_PATH_LEN];
    char target_drive[CFG_MEAS_PATH_LEN];
    char copy_drive[CFG_MEAS_PATH_LEN];
    uint32_t target_kind;  // 0 files on the target drive, 1 no files
};
extern cfg_meas_t cfg_meas[CFG_MEAS_NUM];

struct cfg_meas_drv2Hw_t {
    char name[CFG_MEAS_PATH_LEN];
    uint32_t hw_idx;             // 0 internal drive, 1 USB
    uint32_t* cfg_max_file_cnt;  // configured maximum file count, null when none
    uint32_t* act_max_file_cnt;  // actual maximum file count, null when none
    uint8_t partition;           // flag handed to the availability service
};
extern cfg_meas_drv2Hw_t cfg_meas_drv2Hw[CFG_MEAS_DRIVES];

struct cfg_meas_devHwInfo_t {
    uint32_t debounce_ms;  // 0 internal, 3000 USB
    uint32_t dev_code;
    int64_t avail_since_sec;
    int64_t avail_since_nsec;
    uint8_t was_available;
    uint32_t drive_info;  // filled by the availability service
};
extern cfg_meas_devHwInfo_t cfg_meas_devHwInfo[2];

extern uint32_t meas_fileCnt_part1, meas_maxFileCnt_part1;
extern uint32_t meas_fileCnt_part2, meas_maxFileCnt_part2;
extern uint32_t meas_fileCnt_usb, meas_maxFileCnt_usb;

// The shared page's lap-trigger and fuel-consumption PIDs (0 none); null entries read as 0.
#define CFG_SYSTEM_PEERS_MEMBERS(X)        \
    X(uint8_t, applComm_getLaptrigPID, ()) \
    X(uint8_t, applComm_getFuelconsPID, ())

struct CfgSystemPeers {
    CFG_SYSTEM_PEERS_MEMBERS(PEER_MEMBER)
};
void cfg_system_setPeers(const CfgSystemPeers& peers);

void cfg_system_ini();
const char* get_external_name();
int cfg_meas_getDevIdxFromDrvName(const char* name);
int cfg_meas_getHwIdxFromDrvName(const char* name);
const char* cfg_meas_getTargetPartition(int index);
const char* cfg_meas_getCfgPartition(int index);
int cfg_meas_getZrfFileCounts(const char* drive, uint32_t* files, uint32_t* maximum);
void cfg_meas_formatInfos_1s();
void cfg_meas_formatInfos();
void cfg_meas_formatInfos_start(bool withTask);
