/*
 * Works out the device's role at startup and keeps the file counts of the measurement drives
 * current. cfg_system_ini starts from defaults per ECU type, refines them with the calibrated
 * device configuration and lets PIDs from the peers win over both; the peers must therefore be set
 * before it runs. The file counts are refreshed either directly in the caller's task, without USB,
 * or by a background task that is woken through a semaphore and includes USB. Both ways share one
 * mutex, and small lookups translate drive names and indexes into table entries.
 */
#include "logging/cfg_system.h"
#include "logging/cfg_system_test_seams.h"

#include <cstring>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "logging/meas_app_drive.h"
#include "platform/kernel/drive_fs.h"
#include "platform/rtos/rtos.h"

cfg_system_t cfg_system{};

// Written by refresh. A maximum is used plus free entries, or 0xFFFFFFFF after a drive could not
// be read.
uint32_t meas_fileCnt_part1 = 0, meas_maxFileCnt_part1 = 0;
uint32_t meas_fileCnt_part2 = 0, meas_maxFileCnt_part2 = 0;
uint32_t meas_fileCnt_usb = 0, meas_maxFileCnt_usb = 0;

cfg_meas_t cfg_meas[CFG_MEAS_NUM] = {
    {"cfg:", "cfg:/m01.xml", "cfg:/m01.dat", "cfg:/m01.fnx", "meas:", "usb_meas:", 0},
    {"cfg:", "cfg:/m02.xml", "cfg:/m02.dat", "cfg:/none", "/tyCo/0", "none", 1},
    {"cfg:", "cfg:/m03.xml", "cfg:/m03.dat", "cfg:/m03.fnx", "meas2:", "none", 0},
};

namespace {

uint32_t cfgMaxPart1 = 0;
uint32_t cfgMaxPart2 = 0;

}  // namespace

// The rows point at the limits and maxima instead of copying them, so a reader of the table sees
// what cfg_system_ini and refresh stored last.
cfg_meas_drv2Hw_t cfg_meas_drv2Hw[CFG_MEAS_DRIVES] = {
    {"cfg:", 0, nullptr, nullptr, 1},
    {"meas:", 0, &cfgMaxPart1, &meas_maxFileCnt_part1, 1},
    {"meas2:", 0, &cfgMaxPart2, &meas_maxFileCnt_part2, 1},
    {"usb_meas:", 1, nullptr, nullptr, 0},
};

cfg_meas_devHwInfo_t cfg_meas_devHwInfo[2] = {
    {0, 0x20, 0, 0, 0, 0},
    {3000, 3, 0, 0, 0, 0},
};

namespace {

// Seven characters and the terminator: "UNKNOWN", the longest family name, just fits.
char external_name[8] = {};
CfgSystemPeers g_peers{};

// The defaults of an ECU type, which the device configuration and the peers' PIDs may replace.
struct Family {
    const char* name;
    uint8_t timeSlave;
    uint8_t extLtm;
    uint16_t ltm;
    uint16_t fcm;
    uint16_t code;
};

Family family(uint16_t ecuType) {
    switch (ecuType) {
        case 0x0000:
            return {"None", 1, 0, CFG_PID_NONE, CFG_PID_NONE, 0};
        case 0x0500:
        case 0x0501:
        case 0x0502:
        case 0x0505:
            return {"ZE3", 0, 1, 10, 10, 5};
        case 0x0604:
            return {"ZE4", 0, 0, CFG_PID_NONE, CFG_PID_NONE, 0x0406};
        case 0x0704:
            return {"ZE5", 0, 0, CFG_PID_NONE, CFG_PID_NONE, 0x0407};
        case 0xFF01:
            return {"YLT", 0, 0, CFG_PID_NONE, CFG_PID_NONE, 0x01FF};
        case 0xFF02:
            return {"YLM", 0, 0, CFG_PID_NONE, CFG_PID_NONE, 0x02FF};
        default:
            // An unlisted type gets its own number with the bytes swapped as its code, so 0x1234
            // gives 0x3412; 0xFFFF gives 0.
            return {"UNKNOWN",
                    0,
                    0,
                    CFG_PID_NONE,
                    CFG_PID_NONE,
                    static_cast<uint16_t>(
                        ecuType == 0xFFFF ? 0 : ((ecuType & 0xFF) << 8) | (ecuType >> 8))};
    }
}

// PIDs are 0..63; anything else from the shared page is no PID at all.
uint8_t pidOrZero(uint8_t (*get)()) {
    // Zero doubles as "no override" for cfg_system_ini: a missing getter, a 0 and a 64 all leave
    // the configured PID in force.
    const uint8_t p = get != nullptr ? get() : 0;
    return p < 64 ? p : 0;
}

constexpr uint32_t ERR_PATH_SYSTEM = 498;
constexpr uint32_t ERR_TYPE_LAPTRIGGER_MASTER = 20;

SEM_ID formatInfoBusy = nullptr;
SEM_ID startFormatInfo = nullptr;
TASK_ID formatInfoTask = nullptr;
int giveFailures = 0;

void readCounts(const char* drive, uint32_t* files, uint32_t* maximum) {
    // A drive that does not pass this check keeps its previous counts.
    if (meas_app_driveAvDebounce(drive) == 0) {
        cfg_meas_getZrfFileCounts(drive, files, maximum);
    }
}

void refresh(bool withUsb) {
    // Keeps the background task and direct callers from updating the counts at the same time.
    if (semTake(formatInfoBusy, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "cfg_meas_formatInfos_int(): error taking mutex.");
        return;
    }
    readCounts("meas:", &meas_fileCnt_part1, &meas_maxFileCnt_part1);
    readCounts("meas2:", &meas_fileCnt_part2, &meas_maxFileCnt_part2);
    if (withUsb) {
        readCounts("usb_meas:", &meas_fileCnt_usb, &meas_maxFileCnt_usb);
    }
    if (semGive(formatInfoBusy) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "cfg_meas_formatInfos_int(): Task return of mutex failed.");
    }
}

void formatInfoTaskBody() {
    for (;;) {
        if (semTake(startFormatInfo, WAIT_FOREVER) != OK) {
            SYSLOGX_FLOOD(LOG_ERR_P, "cfg_meas_formatInfos_task(): error taking binary semaphore");
            // Keeps a lasting semaphore error from turning the loop into a busy spin.
            taskDelay(1000);
            continue;
        }
        refresh(true);
    }
}

}  // namespace

void cfg_system_setPeers(const CfgSystemPeers& peers) {
    g_peers = peers;
}

const CfgSystemPeers& cfg_system_peers() {
    return g_peers;
}

void cfg_system_ini() {
    cfg_system.logging_active = 1;
    external_name[sizeof external_name - 1] = '\0';
    const uint16_t ecuType = cal_ECU_TYPE();
    const uint32_t devCfg = cal_DEVICE_CONFIG();
    const Family f = family(ecuType);
    snprintf(external_name, sizeof external_name, "%s", f.name);
    cfg_system.time_slave = f.timeSlave;
    cfg_system.ext_laptrigger_master = f.extLtm;
    cfg_system.ltm_pid = f.ltm;
    cfg_system.fcm_pid = f.fcm;
    cfg_system.ext_ecu_code = f.code;
    cfg_system.reserved = 0;
    const uint8_t ltmOverride = pidOrZero(g_peers.applComm_getLaptrigPID);
    const uint8_t fcmOverride = pidOrZero(g_peers.applComm_getFuelconsPID);
    if (ltmOverride != 0) {
        cfg_system.ltm_pid = ltmOverride;
        // The lap trigger master is external whenever its PID is not this device's own.
        cfg_system.ext_laptrigger_master = ltmOverride != app_pid;
    }
    if (fcmOverride != 0) {
        cfg_system.fcm_pid = fcmOverride;
    }
    // Both values count as "no configuration": the family defaults and overrides stand, and
    // logging stays active as set at the top.
    if (devCfg == 0 || devCfg == 0xFFFFFFFF) {
        syslogx(LOG_DEBUG_P,
                "ECU_TYPE: 0x%.4x, DEVICE_CONFIG: 0x%.8x, fcm_pid: 0x%02X, extName: %s", ecuType,
                devCfg, cfg_system.fcm_pid, external_name);
    } else {
        // The configuration is split by bytes: 0x000A0B03 gives flags 3 (logging active, time
        // master), lap trigger PID 0x0B and fcm PID 0x0A.
        const uint8_t flags = devCfg & 0xFF;
        const uint8_t ltmByte = (devCfg >> 8) & 0xFF;
        const uint8_t fcmByte = (devCfg >> 16) & 0xFF;
        syslogx(LOG_DEBUG_P,
                "ECU_TYPE: 0x%.4X, DEVICE_CONFIG: 0x%.8X ltm_pid: 0x%02X, time%s, logging %s, "
                "fcm_pid: 0x%02X, extName: %s",
                ecuType, devCfg, ltmByte, (flags & 2) ? "master" : "slave",
                (flags & 1) ? "active" : "INACTIVE", fcmByte, external_name);
        if (ltmOverride == 0) {
            // A zero here removes even the family's default lap trigger PID, whereas a zero fcm
            // byte further down keeps the family's. The error is raised only if logging is active
            // and the outing counter mode is 0.
            if (ltmByte == 0) {
                cfg_system.ltm_pid = CFG_PID_NONE;
                cfg_system.ext_laptrigger_master = 0;
                if ((flags & 1) && cal_OUTINGCTR_MODE() == 0) {
                    error_mgr_set(ERR_PATH_SYSTEM, ERR_TYPE_LAPTRIGGER_MASTER, 0);
                    syslogx(LOG_ERR_P, "cfg_system_ini() no laptrigger master defined in config");
                }
            } else {
                cfg_system.ltm_pid = ltmByte;
                cfg_system.ext_laptrigger_master = ltmByte != app_pid;
            }
        }
        if (fcmOverride == 0 && fcmByte != 0) {
            cfg_system.fcm_pid = fcmByte;
        }
        // Bit 1 set means time master, so the flag is inverted; it replaces the family's value.
        cfg_system.time_slave = (flags & 2) == 0;
        cfg_system.logging_active = flags & 1;
    }
    if (ltmOverride != 0 || fcmOverride != 0) {
        syslogx(LOG_DEBUG_P, "PID override: ltm_pid: 0x%02X, fcm_pid: 0x%02X", ltmOverride,
                fcmOverride);
    }
    // Loaded with or without a device configuration; until then the limits seen through
    // cfg_meas_drv2Hw are 0.
    cfgMaxPart1 = cal_MEAS_MAXFILECNT_PART1();
    cfgMaxPart2 = cal_MEAS_MAXFILECNT_PART2();
}

const char* get_external_name() {
    return external_name;
}

int cfg_meas_getDevIdxFromDrvName(const char* name) {
    if (name == nullptr) {
        syslogx(LOG_ERR_P, "cfg_meas_getDevIdxFromDrvName() drv NULL");
        return -1;
    }
    for (int i = 0; i < CFG_MEAS_DRIVES; ++i) {
        // Compares the full name including the colon, so "meas:" does not match "meas2:", nor does
        // "meas" match "meas:". The result is the row in cfg_meas_drv2Hw.
        if (strncmp(cfg_meas_drv2Hw[i].name, name, CFG_MEAS_PATH_LEN) == 0) {
            return i;
        }
    }
    return -1;
}

int cfg_meas_getHwIdxFromDrvName(const char* name) {
    if (name == nullptr) {
        syslogx(LOG_ERR_P, "cfg_meas_getHwIdxFromDrvName() drv NULL");
        return -1;
    }
    const int i = cfg_meas_getDevIdxFromDrvName(name);
    // The limit of 2 is the size of cfg_meas_devHwInfo, so a result of 0 or 1 can index that
    // table. "usb_meas:" is row 3 and yields 1.
    if (i < 0 || cfg_meas_drv2Hw[i].hw_idx >= 2) {
        return -1;
    }
    return static_cast<int>(cfg_meas_drv2Hw[i].hw_idx);
}

const char* cfg_meas_getTargetPartition(int index) {
    return index >= 0 && index < CFG_MEAS_NUM ? cfg_meas[index].target_drive : nullptr;
}

const char* cfg_meas_getCfgPartition(int index) {
    return index >= 0 && index < CFG_MEAS_NUM ? cfg_meas[index].cfg_drive : nullptr;
}

// Asks the drive for its file table. A null drive name returns before the outputs are touched; a
// failed open or ioctl sets them to 0 files and a maximum of 0xFFFFFFFF, so a failure is visible
// in the counts as well as in the result.
int cfg_meas_getZrfFileCounts(const char* drive, uint32_t* files, uint32_t* maximum) {
    if (drive == nullptr) {
        syslogx(LOG_ERR_P, "cfg_meas_getZrfFileCounts() missing drive name");
        return -1;
    }
    const int h = zrfOpenDrive(drive);
    if (h < 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "cfg_meas_getZrfFileCounts(%s) could not read drive", drive);
        *files = 0;
        *maximum = 0xFFFFFFFF;
        return -1;
    }
    uint8_t answer[ZRF_FILETABLE_ANSWER_LEN];
    const int r = zrfIoctl(h, ZRF_IOCTL_FILETABLE, answer, sizeof answer);
    // Closed before the result is checked, so the failure path does not leak the handle.
    zrfClose(h);
    if (r != 0) {
        syslogx(LOG_ERR_P, "cfg_meas_getZrfFileCounts(%s) ioctl failed", drive);
        *files = 0;
        *maximum = 0xFFFFFFFF;
        return r;
    }
    uint32_t n = 0, freeEntries = 0;
    // Copied bytewise because the answer is a plain byte buffer with no guaranteed alignment. With
    // 120 files and 880 free entries the maximum becomes 1000.
    memcpy(&n, answer + 20, 4);
    memcpy(&freeEntries, answer + 24, 4);
    *files = n;
    *maximum = n + freeEntries;
    return 0;
}

// Creates what is still missing on each call, so a creation that failed is tried again next time.
// Both semaphores must exist before the task is spawned, since its body takes them at once.
void cfg_meas_formatInfos_start(bool withTask) {
    if (formatInfoBusy == nullptr) {
        formatInfoBusy = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (formatInfoBusy == nullptr) {
            SYSLOGX_FLOOD(LOG_ERR_P, "cfg_meas_formatInfos_int(1): semaphore creation failed.");
            return;
        }
    }
    if (startFormatInfo == nullptr) {
        startFormatInfo = semBCreate(SEM_Q_FIFO, 0);
        if (startFormatInfo == nullptr) {
            SYSLOGX_FLOOD(LOG_ERR_P, "cfg_meas_formatInfos_int(2): semaphore creation failed.");
            return;
        }
    }
    if (!withTask) {
        // Runs in the caller's task and waits for the mutex without a time limit, so it can block
        // while the background task is reading the drives.
        refresh(false);
        return;
    }
    if (formatInfoTask == nullptr) {
        formatInfoTask =
            taskSpawn("r_CfgMeasFrmtInfo", 162, VX_FP_TASK, 50000, [] { formatInfoTaskBody(); });
        if (formatInfoTask == nullptr) {
            syslogx(LOG_ERR_P, "cfg_meas_formatInfos_int(): start of query task failed!");
            return;
        }
    }
    // A binary semaphore holds at most one pending request, so several gives during a running
    // refresh lead to a single further one.
    if (semGive(startFormatInfo) != OK) {
        if (++giveFailures >= 10) {
            SYSLOGX_FLOOD(
                LOG_ERR_P,
                "cfg_meas_formatInfos_int(): unable to complete. Task busy for >= 10 sec.");
        }
    } else {
        giveFailures = 0;
    }
}

void cfg_meas_formatInfos_1s() {
    cfg_meas_formatInfos_start(true);
}

void cfg_meas_formatInfos() {
    cfg_meas_formatInfos_start(false);
}
