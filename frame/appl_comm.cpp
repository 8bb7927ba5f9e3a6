/*
 * Exchanges data with another process through a shared memory page. applComm_ini opens the
 * semaphores and maps the page; applComm_10ms then takes a local copy, publishes its fields as
 * calibration variables and turns changed fault flags into error-memory entries. The blink code
 * travels the other way: applComm_setBlink stores it and the next copy writes it to the page.
 * Where both semaphores are needed, the local one is taken before the shared one. The getters read
 * the local state without taking either, and applComm_close returns everything to its start
 * values.
 */
#include "frame/appl_comm.h"
#include "frame/appl_comm_test_seams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

// Error-memory paths and types of the page's flags.
constexpr uint32_t PATH_USB = 488;
constexpr uint32_t PATH_SYSTEM = 498;
constexpr uint32_t PATH_FTP = 485;
constexpr uint32_t PATH_CAN[2] = {423, 424};
// Serves two paths: the media flag on PATH_USB and the system flag on PATH_SYSTEM.
constexpr uint32_t TYPE_MEDIA = 37;
constexpr uint32_t TYPE_HW_INCOMPATIBLE = 35;
constexpr uint32_t TYPE_MAXIMUM = 3;
// The CAN state is added to this base, so state 1 gives type 25 and state 4 gives type 28. State 0
// clears the entry instead, so type 24 itself is not set.
constexpr uint32_t TYPE_CAN_BASE = 24;
constexpr uint8_t CAN_STATE_MAX = 4;  // 0 ok .. 4 receive overrun

// Offsets of the page fields.
constexpr uint32_t OFF_SERIAL = 44;
constexpr uint32_t SERIAL_LEN = 20;
// applComm_copyMeasVars copies SERIAL_LEN bytes straight into the calibration variable; a smaller
// variable would be overrun.
static_assert(CALSIZE_usb_serial == SERIAL_LEN);
constexpr uint32_t OFF_SYSERR = 70;
constexpr uint32_t OFF_MEDIAERR = 71;
constexpr uint32_t OFF_HWINCOMP = 72;
// Interface 1 follows at offset 74, directly before the FTP flag, so a third interface would not
// fit here.
constexpr uint32_t OFF_CAN0 = 73;
constexpr uint32_t OFF_FTPERR = 75;

uint8_t defaultSet(uint32_t path, uint32_t type, uint8_t lamp) {
    return error_mgr_set(path, type, lamp);
}
uint8_t defaultClear(uint32_t path) {
    return error_mgr_clear(path);
}

ApplCommPeers g_peers = [] {
    ApplCommPeers p;
    p.error_mgr_set = defaultSet;
    p.error_mgr_clear = defaultClear;
    return p;
}();

// The local copy of the page's first 160 bytes and the blink request, guarded by g_access.
uint8_t applCommData[APPLCOMM_PEER_BYTES + 4];
uint32_t g_blink = 0;
SEM_ID g_access = nullptr;
SEM_ID g_shmSem = nullptr;
uint8_t* g_page = nullptr;

// Previous values: system, media, hardware, FTP flags; CAN states of interfaces 0 and 1.
uint8_t g_prevSys = 0, g_prevMedia = 0, g_prevHw = 0, g_prevFtp = 0;
// Starting from 0 means that a fault already present at the first pass counts as a change, while a
// flag that is 0 from the start causes no clear call.
uint8_t g_prevCan[2] = {0, 0};
uint32_t g_startDelay = APPLCOMM_START_DELAY;

// memcpy makes the read independent of alignment and aliasing rules. The offset is not checked:
// offset plus the size of T must stay within applCommData.
template <typename T>
T field(uint32_t offset) {
    T v;
    memcpy(&v, applCommData + offset, sizeof v);
    return v;
}

// The byte count comes from the destination array, so enlarging a calibration array makes it read
// on into the next page field.
template <typename T, size_t N>
void fieldArray(uint32_t offset, T (&out)[N]) {
    memcpy(out, applCommData + offset, sizeof out);
}

// The USB flags share one error path: the entry follows whichever flag is still set, so that
// clearing one fault never clears the other.
void usbFlagChanged(uint8_t value, uint32_t type, uint8_t other, uint32_t otherType) {
    if (value != 0) {
        if (g_peers.error_mgr_set) {
            g_peers.error_mgr_set(PATH_USB, type, 0);
        }
    } else if (other != 0) {
        // With both flags set and media going to 0, the entry is set again with the hardware type;
        // only when hardware drops to 0 as well is the path cleared.
        if (g_peers.error_mgr_set) {
            g_peers.error_mgr_set(PATH_USB, otherType, 0);
        }
    } else if (g_peers.error_mgr_clear) {
        g_peers.error_mgr_clear(PATH_USB);
    }
}

void flagChanged(uint32_t path, uint32_t type, uint8_t value) {
    if (value != 0) {
        if (g_peers.error_mgr_set) {
            g_peers.error_mgr_set(path, type, 0);
        }
    } else if (g_peers.error_mgr_clear) {
        g_peers.error_mgr_clear(path);
    }
}

}  // namespace

// A null function just skips its call. The previous values are still updated then, so a function
// supplied later does not hear of a flag that is already up until it changes again.
void applComm_setPeers(const ApplCommPeers& peers) {
    g_peers = peers;
}

const ApplCommPeers& applComm_peers() {
    return g_peers;
}

uint8_t applComm_ini() {
    g_shmSem = semOpen(APPLCOMM_SEM_NAME, SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, 0);
    if (g_shmSem == nullptr) {
        syslogx(LOG_ERR_152_P, "applComm_ini(): semOpen failed : %s", rtosErrText(errnoGet()));
        return 0;
    }
    // A task holding this mutex inherits the priority of a waiting one, so a low-priority caller
    // of applComm_setBlink cannot hold up the cyclic copy for long.
    g_access = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (g_access == nullptr) {
        syslogx(LOG_ERR_152_P, "applComm_ini(): semMCreate failed : %s", rtosErrText(errnoGet()));
        return 0;
    }
    const int fd = shmOpenUnit(APPLCOMM_SHM_NAME, O_RDWR, 0);
    if (fd < 0) {
        syslogx(LOG_ERR_P, "applComm: could not open shared memory (%s)", strerror(errno));
        return 0;
    }
    void* map = mmap(nullptr, APPLCOMM_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close, which may overwrite errno. The mapping itself stays valid once the
    // descriptor is closed.
    const int mapErr = errno;
    close(fd);
    if (map == MAP_FAILED) {
        syslogx(LOG_ERR_P, "applComm: could not map shared memory (%s)", strerror(mapErr));
        return 0;
    }
    g_page = static_cast<uint8_t*>(map);
    // A first copy gives the getters page values before the first cycle, and passes on a blink
    // code that was stored before the page existed.
    applComm_copySharedMem();
    return 1;
}

// Each resource has its own null test, so this also works after a start that failed halfway and
// when called twice.
void applComm_close() {
    if (g_page != nullptr) {
        munmap(g_page, APPLCOMM_MAP_SIZE);
        g_page = nullptr;
    }
    if (g_shmSem != nullptr) {
        semClose(g_shmSem);
        g_shmSem = nullptr;
    }
    if (g_access != nullptr) {
        semDelete(g_access);
        g_access = nullptr;
    }
    memset(applCommData, 0, sizeof applCommData);
    // Also lifts the hold of a shutdown code, so new codes are accepted again.
    g_blink = 0;
    g_prevSys = g_prevMedia = g_prevHw = g_prevFtp = 0;
    g_prevCan[0] = g_prevCan[1] = 0;
    g_startDelay = APPLCOMM_START_DELAY;
}

void applComm_copySharedMem() {
    if (g_shmSem == nullptr || g_access == nullptr || g_page == nullptr) {
        return;
    }
    if (semTake(g_access, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "applComm_10ms: could not take access semaphore (%s)",
                      rtosErrText(errnoGet()));
        return;
    }
    // On failure the local copy keeps its last values and the blink code waits for the next pass;
    // g_access is given back below in either case.
    if (semTake(g_shmSem, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "applComm_10ms: could not take shared memory semaphore (%s)",
                      rtosErrText(errnoGet()));
    } else {
        memcpy(applCommData, g_page, APPLCOMM_PEER_BYTES);
        memcpy(applCommData + APPLCOMM_BLINK_OFFSET, &g_blink, sizeof g_blink);
        memcpy(g_page + APPLCOMM_BLINK_OFFSET, &g_blink, sizeof g_blink);
        if (semGive(g_shmSem) != OK) {
            SYSLOGX_FLOOD(LOG_ERR_P, "applComm_10ms: could not give shared memory semaphore (%s)",
                          rtosErrText(errnoGet()));
        }
    }
    if (semGive(g_access) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "applComm_10ms: could not give access semaphore (%s)",
                      rtosErrText(errnoGet()));
    }
}

void applComm_copyMeasVars() {
    cal_usb_portsc1() = field<uint32_t>(0);
    cal_usb_intr_status() = field<uint32_t>(4);
    cal_usb_reset_endp_err() = field<uint16_t>(8);
    cal_usb_errint_cnt() = field<uint16_t>(10);
    cal_usb_scsi_err() = field<uint16_t>(12);
    cal_usb_urb_err() = field<uint16_t>(14);
    cal_usb_stall_cnt() = field<uint16_t>(16);
    cal_usb_mount_err() = field<uint16_t>(18);
    cal_usb_mount_ok() = field<uint16_t>(20);
    cal_usb_msc_err() = field<uint16_t>(22);
    cal_usb_bbb_err() = field<uint16_t>(24);
    cal_usb_xbd_err() = field<uint16_t>(26);
    cal_usb_ehcd_err() = field<uint16_t>(28);
    cal_usb_einit_err() = field<uint16_t>(30);
    cal_usb_trans_err() = field<uint16_t>(32);
    cal_usb_util_err() = field<uint16_t>(34);
    cal_usb_reset_cnt() = field<uint16_t>(36);
    cal_usb_reset_mask() = field<uint16_t>(38);
    cal_usb_phy_linestate() = field<uint8_t>(40);
    // The other process may fill all 20 bytes: every one is published (readers bound the text
    // by its field).
    memcpy(cal_usb_serial(), applCommData + OFF_SERIAL, SERIAL_LEN);
    // The page field has 32 bits and only the low 8 are published: 257 would appear as 1.
    // applComm_getUsb_mediastate returns the full value.
    cal_usb_mediastate() = static_cast<uint8_t>(field<uint32_t>(64));
    cal_usb_errcnt() = field<uint16_t>(68);
    fieldArray(76, cal_cpu_load());
    fieldArray(84, cal_cpu_load_10ms());
    fieldArray(92, cal_cpu_load_100ms());
    cal_prf_timestamp() = field<uint32_t>(100);
    cal_prf_baserate() = field<uint32_t>(104);
    fieldArray(108, cal_prf_mon_meas_tid());
    fieldArray(124, cal_cpu_task_load());
    cal_ftp_UserLoggedIn() = field<uint32_t>(140);
    cal_card_part1_size() = field<uint32_t>(148);
    cal_card_part2_size() = field<uint32_t>(152);
}

void applComm_processErrFlags() {
    const uint8_t media = field<uint8_t>(OFF_MEDIAERR);
    const uint8_t hw = field<uint8_t>(OFF_HWINCOMP);
    const uint8_t sys = field<uint8_t>(OFF_SYSERR);
    const uint8_t ftp = field<uint8_t>(OFF_FTPERR);
    if (media != g_prevMedia) {
        usbFlagChanged(media, TYPE_MEDIA, hw, TYPE_HW_INCOMPATIBLE);
        g_prevMedia = media;
    }
    // If both USB flags rise in one pass, the media type is set first and the hardware type after
    // it on the same path.
    if (hw != g_prevHw) {
        usbFlagChanged(hw, TYPE_HW_INCOMPATIBLE, media, TYPE_MEDIA);
        g_prevHw = hw;
    }
    if (sys != g_prevSys) {
        flagChanged(PATH_SYSTEM, TYPE_MEDIA, sys);
        g_prevSys = sys;
    }
    if (ftp != g_prevFtp) {
        flagChanged(PATH_FTP, TYPE_MAXIMUM, ftp);
        g_prevFtp = ftp;
    }
    // Counts passes, not time, and holds back just the CAN part; the flags above are handled from
    // the first pass on.
    if (g_startDelay > 0) {
        --g_startDelay;
        return;
    }
    for (uint32_t intf = 0; intf < 2; ++intf) {
        const uint8_t state = field<uint8_t>(OFF_CAN0 + intf);
        // A state outside the defined codes names no error type: it is ignored.
        if (state > CAN_STATE_MAX) {
            // The previous state is kept, so a sequence 2, 7, 2 sets no second entry.
            SYSLOGX_FLOOD(LOG_ERR_P, "applComm: undefined CAN node state %u of interface %u",
                          static_cast<unsigned>(state), static_cast<unsigned>(intf));
            continue;
        }
        // A change from state 1 to 3 sets type 27 on the same path without a clear in between.
        if (state != g_prevCan[intf]) {
            flagChanged(PATH_CAN[intf], TYPE_CAN_BASE + state, state);
        }
        // Reported on each pass, changed or not, unlike the error entry.
        if (g_peers.RtpManUsrCan_ReportNodeStatus) {
            g_peers.RtpManUsrCan_ReportNodeStatus(intf, state);
        }
        g_prevCan[intf] = state;
    }
}

// The copy comes first so that publishing and flag handling work on the same snapshot. If it
// fails, the old values are published again and no flag changes.
void applComm_10ms() {
    applComm_copySharedMem();
    applComm_copyMeasVars();
    applComm_processErrFlags();
}

void applComm_setBlink(uint8_t application, uint32_t code) {
    if (application != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "applComm_setBlink() wrong appID %d",
                      static_cast<int>(application));
        return;
    }
    if (g_access == nullptr) {
        // Without the page there is no one to show the code; it is kept for a later page.
        if (g_blink != APPLCOMM_BLINK_SHUTDOWN) {
            g_blink = code;
        }
        return;
    }
    if (semTake(g_access, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "applComm_setBlink: could not take access semaphore (%s)",
                      rtosErrText(errnoGet()));
        return;
    }
    // Once the shutdown code is stored, later codes are dropped. Test and write happen under
    // g_access, so a copy cannot run between them.
    if (g_blink != APPLCOMM_BLINK_SHUTDOWN) {
        g_blink = code;
    }
    if (semGive(g_access) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "applComm_setBlink: could not give access semaphore (%s)",
                      rtosErrText(errnoGet()));
    }
}

// Gives the stored request, which may not have reached the page yet.
uint32_t applComm_getBlink() {
    return g_blink;
}
uint32_t applComm_getUsb_mediastate() {
    return field<uint32_t>(64);
}
uint16_t applComm_getUsb_errcnt() {
    return field<uint16_t>(68);
}
uint8_t applComm_getLaptrigPID() {
    return field<uint8_t>(156);
}
uint8_t applComm_getFuelconsPID() {
    return field<uint8_t>(157);
}
uint32_t applComm_getCardSize() {
    return field<uint32_t>(144);
}
