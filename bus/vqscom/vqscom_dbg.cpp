/*
 * Times command round trips to one calibrated PID and copies network counters to the signal page.
 * Each sending pass of vqscom_dbg_10ms puts at most one ping into the next slot of a ring, and
 * pingCallBack marks that slot answered when the payload returns. A later pass takes the round
 * trip into the published maximum and frees the slot, so the two functions meet only in the slots'
 * atomics and the error channel. The loop number, raised once per turn of the ring, separates a
 * slot's present ping from an older one. vqscom_dbg works independently of the pings and refreshes
 * the counter channels.
 */
#include "bus/vqscom/vqscom_dbg.h"
#include "bus/vqscom/vqscom_dbg_test_seams.h"

#include <atomic>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "bus/routing.h"
#include "bus/vqscom/basecom2.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/time_base.h"

namespace {

enum : uint32_t { SLOT_FREE = 0, SLOT_SENT = 1, SLOT_ANSWERED = 2 };

// A slot turns from free to sent with its ping, to answered in pingCallBack, and back to free in
// the next measuring pass. Without an answer it stays sent, even when the ring comes round to it
// again.
struct ping_slot_t {
    std::atomic<uint32_t> state{SLOT_FREE};
    std::atomic<uint32_t> sent{0};
    std::atomic<uint16_t> loop{0};
    std::atomic<uint16_t> round_trip{0};
    // The completion this slot's last ping holds; released when the slot sends again, so that a
    // silent peer holds at most one completion per slot.
    std::atomic<uint32_t> reference{0};
};

ping_slot_t slots[VQSCOM_PING_SLOTS];
bool slots_ready = false;
uint32_t slot_index = 0;
std::atomic<uint16_t> loop_number{0};
uint32_t pass = 0;

void pingDone(void*, const uint8_t* data, uint32_t length) {
    pingCallBack(data, length);
}

// The channels of one watched PID: PIDs beyond the table (and 0) show zeros.
struct pid_channels_t {
    // References and pointers, so a pid_channels_t returned by value still writes to the signal
    // page itself.
    uint32_t& seq;
    uint8_t& cmd_state;
    uint8_t& data_state;
    // Filled by position: entry i receives bc[i] or g[i] in watch, so the macro's order and the
    // order there must change together.
    uint16_t* bc[11];
    uint16_t* gw[19];
};

// The two watched PIDs have the same channels, named by their number.
#define VQSCOM_DBG_PID_CHANNELS(n)                                                                 \
    pid_channels_t {                                                                               \
        cal_vqscom_dbg_bcRemSeqCnt_##n(), cal_vqscom_dbg_cmdState_##n(),                           \
            cal_vqscom_dbg_dataState_##n(),                                                        \
            {&cal_vqscom_cmdTxCnt_##n(),         &cal_vqscom_cmdTxErr_##n(),                       \
             &cal_vqscom_cmdRxCnt_##n(),         &cal_vqscom_cmdRxErr_##n(),                       \
             &cal_vqscom_dataTxCntOnline_##n(),  &cal_vqscom_dataTxCntOffline_##n(),               \
             &cal_vqscom_dataTxerr_##n(),        &cal_vqscom_dataRxCntOnline_##n(),                \
             &cal_vqscom_dataRxCntOffline_##n(), &cal_vqscom_dataRxErr_##n(),                      \
             &cal_vqscom_remote_ver_##n()},                                                        \
        {                                                                                          \
            &cal_vqscom_gw_pid_state_##n(), &cal_vqscom_gw_pid_state_req_##n(),                    \
                &cal_vqscom_gw_pid_state_run_##n(), &cal_vqscom_gw_mlistCnt_##n(),                 \
                &cal_vqscom_gw_dataCntOnline_##n(), &cal_vqscom_gw_dataCntOffline_##n(),           \
                &cal_vqscom_gw_noDataCnt_##n(), &cal_vqscom_gw_mlistCnt_cfg_##n(),                 \
                &cal_vqscom_gw_mlistCnt_init_##n(), &cal_vqscom_gw_mlistCnt_entry_##n(),           \
                &cal_vqscom_gw_mlistCnt_cbstart_err_##n(), &cal_vqscom_gw_mlistCnt_setup_##n(),    \
                &cal_vqscom_gw_mlistCnt_meas_##n(), &cal_vqscom_gw_mlistCnt_meas_PID_NOMEAS_##n(), \
                &cal_vqscom_gw_mlistCnt_destroy_##n(),                                             \
                &cal_vqscom_gw_mlistCnt_instant_destroy_##n(),                                     \
                &cal_vqscom_gw_mlistCnt_offline_entry_##n(),                                       \
                &cal_vqscom_gw_mlistCnt_offline_cbdata_err_##n(),                                  \
                &cal_vqscom_gw_mlistCnt_mlist_err_##n()                                            \
        }                                                                                          \
    }

pid_channels_t channels(int which) {
    if (which == 1) {
        return VQSCOM_DBG_PID_CHANNELS(1);
    }
    return VQSCOM_DBG_PID_CHANNELS(2);
}

#undef VQSCOM_DBG_PID_CHANNELS

void watch(int which, uint8_t pid) {
    pid_channels_t c = channels(which);
    bc2_debug_pid_t d{};
    // Starting from zeros and writing every channel below means that switching to PID 0 or an
    // invalid PID leaves no counters of the former PID standing.
    uint16_t g[19] = {};
    // A PID beyond the network's 64 shows zeros like 0 does.
    if (pid != 0 && pid < BC2_PIDS) {
        BC2_debugoutPID(pid, &d);
        gw_debugoutPID(pid, g);
    }
    c.seq = d.sequence;
    c.cmd_state = d.cmd_state;
    c.data_state = d.data_state;
    // Names differ between the two sides, so the position decides: data_sent, for example, lands
    // in dataTxCntOffline and data_datagrams in dataRxCntOnline.
    const uint16_t bc[11] = {d.cmd_sent,         d.cmd_send_err,  d.cmd_received,  d.cmd_recv_err,
                             d.data_online_sent, d.data_sent,     d.data_send_err, d.data_datagrams,
                             d.data_received,    d.data_recv_err, d.version};
    for (int i = 0; i < 11; i++) {
        *c.bc[i] = bc[i];
    }
    for (int i = 0; i < 19; i++) {
        *c.gw[i] = g[i];
    }
}

}  // namespace

void vqscom_dbg_10ms() {
    const uint8_t pid = calact_VQSCOM_DBG_PING_PID();
    if (pid == 0) {
        return;
    }
    if (!slots_ready) {
        for (auto& s : slots) {
            s.state.store(SLOT_FREE);
        }
        slots_ready = true;
    }
    const uint8_t freq = calact_VQSCOM_DBG_PING_FREQ();
    if (freq == 1) {
        // The counter is tested before it is raised, so passes 0, 10, 20 and so on go through,
        // which is one ping per 100 ms in the 10 ms raster. Frequency 2 pings on every pass, and
        // other values stop both the pings and the maximum.
        if (pass++ % 10 != 0) {
            return;
        }
    } else if (freq != 2) {
        return;
    }
    const uint32_t now = time_getTimestamp();
    uint32_t largest = 0;
    for (auto& s : slots) {
        const uint32_t st = s.state.load();
        if (st == SLOT_SENT) {
            // A ping still on its way counts with its present age, so a silent peer drives the
            // maximum up instead of freezing it. The unsigned difference stays right when the
            // timestamp wraps.
            const uint32_t age = now - s.sent.load();
            largest = age > largest ? age : largest;
        } else if (st == SLOT_ANSWERED) {
            // An answered slot counts in one maximum only, as it is freed here.
            largest = s.round_trip.load() > largest ? s.round_trip.load() : largest;
            s.state.store(SLOT_FREE);
        }
    }
    cal_vqscom_dbg_ping_max() = static_cast<uint16_t>(largest > 0xFFFF ? 0xFFFF : largest);
    ping_slot_t& s = slots[slot_index];
    // The scan has just freed the answered slots, so a slot still in use normally holds a ping
    // from a full turn ago, 100 sending passes earlier, that got no answer.
    if (s.state.load() != SLOT_FREE) {
        cal_vqscom_dbg_ping_error()++;
    }
    s.sent.store(now);
    if (BC2_connected(pid)) {
        // exchange takes the old reference out of the slot, so the same completion is not
        // cancelled a second time from here.
        routing_completion_cancel(s.reference.exchange(0));
        s.loop.store(loop_number.load());
        // Loop and state must stand before the message leaves: an answer compares the loop, and a
        // state stored after sending could overwrite SLOT_ANSWERED.
        s.state.store(SLOT_SENT);
        const uint32_t ref = routing_completion_callback(pingDone, nullptr);
        s.reference.store(ref);
        uint8_t msg[COMINT_HDR_SIZE + 8];
        comint_hdr_set(msg, CI_BOUNCE, 8, app_pid, pid, ref, 0);
        bus_put32(msg + COMINT_HDR_SIZE, now);
        bus_put16(msg + COMINT_HDR_SIZE + 4, static_cast<uint16_t>(slot_index));
        bus_put16(msg + COMINT_HDR_SIZE + 6, loop_number.load());
        if (comint_put_cmd(msg, 0) != 1) {
            routing_completion_cancel(s.reference.exchange(0));
        }
    }
    // With 100 slots, index 99 is followed by 0 and a new loop number. The index moves on even
    // when the peer is not connected.
    if (++slot_index >= VQSCOM_PING_SLOTS) {
        slot_index = 0;
        loop_number++;
    }
}

void pingCallBack(const uint8_t* payload, uint32_t length) {
    if (payload == nullptr || length < 8) {
        cal_vqscom_dbg_ping_error()++;
        return;
    }
    const uint32_t sent = bus_get32(payload);
    const uint16_t index = bus_get16(payload + 4);
    const uint16_t loop = bus_get16(payload + 6);
    if (index >= VQSCOM_PING_SLOTS) {
        cal_vqscom_dbg_ping_error()++;
        return;
    }
    // Late answers are included, as the loop is compared only afterwards.
    cal_vqscom_dbg_ping_cnt()++;
    ping_slot_t& s = slots[index];
    if (s.loop.load() != loop) {
        // Late: the slot serves a newer ping now, whose round trip this is not.
        cal_vqscom_dbg_ping_over()++;
        return;
    }
    const uint32_t now = time_getTimestamp();
    // The signed view of the difference tells a send time in the future from a wrapped clock: sent
    // 0xFFFFFFF0 and now 0x10 give 32, while sent 20 and now 10 give -10 and count as an error.
    if (static_cast<int32_t>(now - sent) < 0) {
        cal_vqscom_dbg_ping_error()++;
        s.state.store(SLOT_FREE);
        return;
    }
    const uint32_t rt = now - sent;
    // Stored before the state, because the measuring pass reads round_trip as soon as it sees
    // SLOT_ANSWERED.
    s.round_trip.store(static_cast<uint16_t>(rt > 0xFFFF ? 0xFFFF : rt));
    s.state.store(SLOT_ANSWERED);
}

void vqscom_dbg() {
    cal_vqscom_dataloss_offline() = meas_man_get_data_loss_cnt();
    bc2_debug_glob_t g{};
    BC2_debugoutGlob(&g);
    cal_vqscom_dbg_bcSeqCnt() = g.sequence;
    cal_vqscom_dbg_bcRxCnt() = g.presence_received;
    cal_vqscom_dbg_mcRxCnt() = g.mc_received;
    cal_vqscom_dbg_mcRxErr() = g.mc_recv_err;
    watch(1, calact_VQSCOM_DBG_PID_1());
    watch(2, calact_VQSCOM_DBG_PID_2());
}

void vqscom_dbg_resetForTest() {
    slots_ready = false;
    slot_index = 0;
    loop_number.store(0);
    pass = 0;
    for (auto& s : slots) {
        s.state.store(SLOT_FREE);
        s.loop.store(0);
        routing_completion_cancel(s.reference.exchange(0));
    }
}
