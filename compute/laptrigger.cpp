/*
 * Carries lap signals between the units in both directions. On the sending side laptrigger_event
 * and laptrigger_update store lap, outing, lap time and time stamp through setMaster, then
 * sendSignal packs them into one 16-byte payload. On the receiving side laptrigger_signal_cmd
 * sorts that payload by its first word into event, periodic status or update and moves the
 * counters, rasters and peers accordingly. The two sides keep separate globals, because a unit can
 * also receive its own signals. Role and peers should be set before signals arrive, since they
 * decide what a signal does.
 */
#include "compute/laptrigger.h"
#include "compute/laptrigger_test_seams.h"

#include <cmath>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "compute/lapoutfra.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

uint32_t laptime_master = 0;
uint32_t laptimestamp_master = 0;
uint16_t outctr_master = 0;
uint16_t actlap_master = 0;
// Becomes 1 with the first setMaster. Until then laptrigger_get_info_cmd stays silent, so a unit
// that asks does not take start-up zeros for real counters.
uint8_t laptrg_master_vars_valid = 0;
uint32_t laptimeold_slave = 0;
uint16_t outctr_slave = 0;
uint16_t actlap_slave = 0;
uint32_t laptimestamp_slave = 0;

namespace {

constexpr uint16_t CMD_SIGNAL = 0x1200;
constexpr uint16_t CMD_INFO_REQ = 0x1201;
constexpr uint16_t CMD_INFO_REPLY = 0x1202;
constexpr uint16_t CMD_STATUS_REQ = 0x1203;
constexpr uint16_t CMD_OUTING_CHECK = 0x1204;
constexpr uint32_t PERIODIC_MIN_TICKS = 59000;  // 5.9 s

// The 0 ends the list for the loop in sendSignal, so 0 cannot serve as a target.
const uint16_t laptrigger_targets[] = {COMINT_PID_ALL, 0};
uint32_t timestamp_periodstatblk = 0xFFFFFFFF;
// Tells "nothing sent yet" apart from a time stamp; without it the first request could fall into
// the quiet window by chance.
bool periodicSent = false;
LapTriggerPeers g_peers{};

// Header and payload share one buffer sized for LAPTRIG_PAYLOAD, so length must not exceed 16.
// With length 0 the payload may be null, as laptrigger_check_outctr passes it.
void send(uint16_t cmd, uint16_t dst, const uint8_t* payload, uint16_t length, uint32_t sref = 0,
          uint32_t pref = 0) {
    uint8_t msg[COMINT_HDR_SIZE + LAPTRIG_PAYLOAD] = {};
    comint_hdr_t h{};
    h.length = length;
    h.src_pid = app_pid;
    h.dst_pid = dst;
    h.sender_ref = sref;
    h.peer_ref = pref;
    h.cmd = cmd;
    comint_hdr_write(h, msg);
    if (length > 0) {
        memcpy(msg + COMINT_HDR_SIZE, payload, length);
    }
    comint_put_cmd(msg, 1);
}

// Byte layout of a signal: kind at 0, time stamp at 4, lap time in 1/100 s at 8, lap at 12, outing
// at 14. laptrigger_signal_cmd and the info reply use the same offsets, so a change has to be made
// in all three.
void signalPayload(uint8_t* p, uint32_t kind, uint32_t ts) {
    bus_put32(p, kind);
    bus_put32(p + 4, ts);
    bus_put32(p + 8, laptime_master);
    bus_put16(p + 12, actlap_master);
    bus_put16(p + 14, outctr_master);
}

void sendSignal(uint32_t kind, uint32_t ts) {
    uint8_t p[LAPTRIG_PAYLOAD];
    signalPayload(p, kind, ts);
    for (const uint16_t* t = laptrigger_targets; *t != 0; ++t) {
        send(CMD_SIGNAL, *t, p, sizeof p);
    }
}

void setMaster(uint16_t lap, uint16_t outing, float seconds, uint32_t ts) {
    laptime_master = laptrigger_hundredths(seconds);
    actlap_master = lap;
    outctr_master = outing;
    laptrg_master_vars_valid = 1;
    laptimestamp_master = ts;
}

// Only the configured lap-trigger master moves the counters of this unit.
bool fromMaster(const comint_hdr_t& h) {
    const uint16_t ltm = LapOutFra_role().ltm_pid;
    // 0xFFFF stands for no master; the first test keeps a sender with that very pid from matching.
    return ltm != 0xFFFF && h.src_pid == ltm;
}

}  // namespace

void laptrigger_setPeers(const LapTriggerPeers& peers) {
    g_peers = peers;
}

const LapTriggerPeers& laptrigger_peers() {
    return g_peers;
}

uint32_t laptrigger_hundredths(float seconds) {
    // Works in double: 83.456 s becomes 8345.6 and then 8346. The negated test below also turns
    // NaN into 0, and the upper bound saturates, because casting a larger value would be
    // undefined.
    const double v = std::round(static_cast<double>(seconds) * 100.0);
    if (!(v > 0.0)) {
        return 0;
    }
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

void laptrigger_init(uint16_t lap, uint16_t outing, float laptimeSeconds) {
    // Stores the start values without sending anything; from here on info requests are answered,
    // with time stamp 0 until the first event or update.
    setMaster(lap, outing, laptimeSeconds, 0);
}

void laptrigger_event(uint16_t lap, uint16_t outing, float laptimeSeconds) {
    setMaster(lap, outing, laptimeSeconds, time_getTimestamp());
    sendSignal(LAPTRIG_EVENT, laptimestamp_master);
}

void laptrigger_update(uint16_t lap, uint16_t outing, float laptimeSeconds) {
    setMaster(lap, outing, laptimeSeconds, time_getTimestamp());
    sendSignal(LAPTRIG_UPDATE, laptimestamp_master);
}

void laptrigger_meas(uint8_t*) {
    // The difference below is unsigned: with the last send at 0xFFFFFFF0 and now at 0x10 it is
    // 0x20, 32 ticks, so the request is still dropped.
    const uint32_t now = time_getTimestamp();
    // A window that survives the wrap of the time stamp.
    if (periodicSent && now - timestamp_periodstatblk < PERIODIC_MIN_TICKS) {
        return;
    }
    periodicSent = true;
    timestamp_periodstatblk = now;
    sendSignal(LAPTRIG_PERIODIC, 0);
}

void laptrigger_get_info_cmd(uint8_t* msg) {
    if (laptrg_master_vars_valid != 1) {
        return;
    }
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    uint8_t p[LAPTRIG_PAYLOAD];
    // The tag of the request goes back unchanged, because the asking unit compares it in
    // laptrigger_get_info_reply_cmd.
    memcpy(p, msg + COMINT_HDR_SIZE, 4);
    bus_put32(p + 4, laptimestamp_master);
    bus_put32(p + 8, laptime_master);
    bus_put16(p + 12, actlap_master);
    bus_put16(p + 14, outctr_master);
    // The two references are swapped, so the requester finds its own sender_ref as the peer_ref of
    // the reply.
    send(CMD_INFO_REPLY, h.src_pid, p, sizeof p, h.peer_ref, h.sender_ref);
}

void laptrigger_signal_cmd(uint8_t* msg) {
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    const uint32_t kind = bus_get32(p);
    const uint32_t ts = bus_get32(p + 4);
    const uint32_t laptime = bus_get32(p + 8);
    const uint16_t lap = bus_get16(p + 12);
    const uint16_t outing = bus_get16(p + 14);
    // Saved before the overwrite, because the lap time of an event belongs to the lap that just
    // ended: if the last signal said lap 4 and this event says 5, the time is filed under 4.
    const uint16_t prevLap = actlap_slave;
    const uint16_t prevOut = outctr_slave;
    actlap_slave = lap;
    outctr_slave = outing;
    laptimeold_slave = laptime;
    if (kind == LAPTRIG_EVENT) {
        laptimestamp_slave = ts;
    }
    const int secs = static_cast<int>(laptime / 100);
    const int hund = static_cast<int>(laptime % 100);
    // With a non-zero mode, counters, lap raster, lap stack and status block stay untouched by
    // events. An event is merely logged, an update is dropped, and the periodic status still
    // triggers its raster.
    if (cal_OUTINGCTR_MODE() != 0) {
        if (kind == LAPTRIG_EVENT) {
            syslogx(LOG_INFO_152_P,
                    "Testbenchmode! Ignoring received Laptrigger Event. Outing: %d, Lap: %d, "
                    "Laptime %d,%.2d",
                    outing, lap, secs, hund);
        } else if (kind == LAPTRIG_PERIODIC) {
            raster_triggerTask(RASTER_EVENT_SB_LAP_PER);
        }
        return;
    }
    switch (kind) {
        case LAPTRIG_EVENT: {
            if (!fromMaster(h)) {
                syslogx(
                    LOG_INFO_152_P,
                    "Ignoring received Laptrigger Event from non-LTM (%d). Outing: %d, Lap: %d, "
                    "Laptime %d,%.2d",
                    h.src_pid, outing, lap, secs, hund);
                return;
            }
            LapOutFra_setLapOutCnt(lap, outing, ts);
            const float fuel = g_peers.awm_0x0A_fuelcons_setLaptrigger != nullptr
                                   ? g_peers.awm_0x0A_fuelcons_setLaptrigger()
                                   : 0.0f;
            syslogx(LOG_INFO_152_P,
                    "Received Laptrigger Event. Outing %d, Lap %d, Laptime %d,%.2d, fuelcons %5.2f",
                    outing, lap, secs, hund, static_cast<double>(fuel));
            raster_triggerTask(RASTER_EVENT_LAP);
            // The lap stack entry is made when no fcm_pid is set or when it names this unit; with
            // another unit's pid it is left out.
            const uint16_t fcm = LapOutFra_role().fcm_pid;
            if ((fcm == 0xFFFF || fcm == app_pid) && g_peers.sb_lapstack_add_entry != nullptr) {
                g_peers.sb_lapstack_add_entry(prevLap, laptime, fuel);
            }
            if (g_peers.sblk_task_laptrigger != nullptr) {
                g_peers.sblk_task_laptrigger(prevLap, prevOut, ts, laptime);
            }
            break;
        }
        case LAPTRIG_PERIODIC:
            // Whoever sends it: the status only paces the status block, and a unit without a
            // lap-trigger master has no other source than itself.
            raster_triggerTask(RASTER_EVENT_SB_LAP_PER);
            break;
        case LAPTRIG_UPDATE:
            if (!fromMaster(h)) {
                syslogx(LOG_INFO_152_P,
                        "Ignoring received Laptrigger Update from non-LTM (%d). Outing: %d, Lap: "
                        "%d, Laptime %d,%.2d",
                        h.src_pid, outing, lap, secs, hund);
                return;
            }
            syslogx(LOG_INFO_152_P,
                    "Received Laptrigger Update. Outing %d, Lap %d, Laptime %d,%.2d", outing, lap,
                    secs, hund);
            LapOutFra_chngLapOutCnt(lap, outing);
            break;
        default:
            break;
    }
}

// The tag must be the pid of the configured master, since laptrigger_get_info_reply_cmd rejects a
// reply whose first word differs from it.
void laptrigger_get_info_req(uint32_t tag) {
    uint8_t p[LAPTRIG_PAYLOAD] = {};
    bus_put32(p, tag);
    send(CMD_INFO_REQ, LapOutFra_role().ltm_pid, p, sizeof p);
}

void laptrigger_get_info_reply_cmd(uint8_t* msg) {
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    // Only the configured master's answer to this unit's own request sets the counters.
    if (!fromMaster(h) || bus_get32(p) != LapOutFra_role().ltm_pid) {
        syslogx(LOG_INFO_152_P, "Ignoring received Laptrigger Info from non-LTM (%d).", h.src_pid);
        return;
    }
    // Counters that are already valid win, so a late reply cannot overwrite what a lap event has
    // set meanwhile.
    if (!LapOutFra_isValid()) {
        LapOutFra_initLapOutCnt(bus_get16(p + 12), bus_get16(p + 14));
    }
}

void laptrigger_meas_req() {
    const uint8_t p[LAPTRIG_PAYLOAD] = {};
    const LapRole& r = LapOutFra_role();
    // Without an external master the request goes to this unit's own pid and reaches
    // laptrigger_meas as a command.
    send(CMD_STATUS_REQ, r.ext_laptrigger_master ? r.ltm_pid : app_pid, p, sizeof p);
}

uint32_t laptrigger_getLapTimeStamp() {
    return laptimestamp_slave;
}

void laptrigger_check_outctr_cmd(uint8_t*) {
    if (g_peers.awm_0x08_lapfunc_configured != nullptr && g_peers.awm_0x08_lapfunc_configured() &&
        g_peers.awm_0x08_lapfunc_checkOutCtr != nullptr) {
        g_peers.awm_0x08_lapfunc_checkOutCtr();
    }
}

void laptrigger_check_outctr() {
    send(CMD_OUTING_CHECK, COMINT_PID_ALL, nullptr, 0);
}

void laptrigger_registerCommands() {
    // The lengths match what the handlers read: 16 bytes for signal and reply, 4 for the tag of a
    // request. The last two handlers ignore their message and name no length.
    ci_register_handler(CMD_SIGNAL, laptrigger_signal_cmd, LAPTRIG_PAYLOAD);
    ci_register_handler(CMD_INFO_REQ, laptrigger_get_info_cmd, 4);
    ci_register_handler(CMD_INFO_REPLY, laptrigger_get_info_reply_cmd, LAPTRIG_PAYLOAD);
    ci_register_handler(CMD_STATUS_REQ, laptrigger_meas);
    ci_register_handler(CMD_OUTING_CHECK, laptrigger_check_outctr_cmd);
}

// Clears both sides and the periodic window; the peers stay as set.
void laptrigger_reset() {
    laptime_master = laptimestamp_master = 0;
    outctr_master = actlap_master = 0;
    laptrg_master_vars_valid = 0;
    laptimeold_slave = laptimestamp_slave = 0;
    outctr_slave = actlap_slave = 0;
    timestamp_periodstatblk = 0xFFFFFFFF;
    periodicSent = false;
}
