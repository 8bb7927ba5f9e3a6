/*
 * Carries commands between tasks, processes and devices, and runs the handlers of those meant for
 * this process. A message is either routed out at once or put in the local queue. One command task
 * empties that queue: it serves messages for the own PID through the command table and forwards
 * the others, holding them while the transport is down. Messages that cannot be sent or served are
 * recorded in a small error ring. Handlers and transport are plugged in at run time through
 * atomics, while the held messages belong to the command task alone and so need no lock.
 */
#include "bus/comint.h"

#include <atomic>
#include <cstring>

#include "bus/routing.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

comint_err_entry_t comint_err_mem[COMINT_ERR_ENTRIES];
uint32_t comint_error_ctr = 0;

namespace {

constexpr int COMINT_TASK_PRIORITY = 73;
constexpr size_t COMINT_TASK_STACK = 50000;
constexpr int COMINT_HIGH_WATER_LOG = 100;
// Routed messages that wait on the command task while the network transport is not up.
constexpr int COMINT_HELD_MAX = 64;

MSG_Q_ID comint_queue = nullptr;
std::atomic<const comint_transport_t*> comint_transport{nullptr};
// Set by the first failed send and cleared by the next one that works, so a full queue gives one
// warning and one all-clear instead of a line for every lost message.
std::atomic<bool> queue_failure_pending{false};

// Made on first use, so an error can be recorded before comint_ini() has run.
SEM_ID errorLock() {
    static SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return lock;
}

// min_payload is a plain field: registration writes it before it publishes the handler, and
// serving reads it after loading the handler. That order makes the value visible to the command
// task.
struct ci_cmd_t {
    uint16_t code;
    uint16_t min_payload;
    std::atomic<ci_handler_t> handler;
};

// Every command code of the system with the least payload its handler reads. The routing
// handlers are built in; the others are registered by their modules at start-up, and until then
// their codes answer as unknown.
ci_cmd_t ci_commands[] = {
    {CI_ROUTING_SET, 12, routing_set_table_entries_cmd},
    {CI_ROUTING_SET_LIST, 0, routing_set_table_entries_by_list_cmd},
    {CI_ROUTING_INIT, 0, routing_initialize_routing_table_cmd},
    {CI_RETURN_TRUE, 0, routing_return_cmd},
    {CI_RETURN_FALSE, 0, routing_return_false_cmd},
    {CI_BOUNCE, 0, routing_bounce_cmd},
    {CI_BOUNCE_RETURN, 0, routing_bounce_return_cmd},
    {CI_RETURN_FUNC, 0, routing_return_func},
    {0x300, 20, nullptr},   // SerNet_man_openpath (data paths)
    {0x301, 8, nullptr},    // SerNet_man_closepath (data paths)
    {0x500, 12, nullptr},   // meas_man_create (measurement server)
    {0x501, 4, nullptr},    // gw_meascreate_reply (gateway)
    {0x502, 0, nullptr},    // meas_man_break
    {0x503, 2, nullptr},    // meas_man_speed
    {0x504, 0, nullptr},    // meas_man_kill_my_measurements
    {0x505, 0, nullptr},    // meas_man_get_measurement_state
    {0x506, 0, nullptr},    // gw_meas_timestamp_err (gateway)
    {0x510, 12, nullptr},   // meas_man_create2_cmd
    {0x511, 12, nullptr},   // meas_man_meas2_create_reply
    {0x512, 0, nullptr},    // meas_man_break2
    {0x513, 4, nullptr},    // meas_man_break2_reply
    {0x514, 2, nullptr},    // meas_man_speed2
    {0x515, 4, nullptr},    // meas_man_speed2_reply
    {0x516, 0, nullptr},    // meas_man_get_measurement_state2
    {0x517, 4, nullptr},    // meas_man_get_measurement_state2_reply
    {0x518, 0, nullptr},    // gw_meas2_timestamp_err (gateway)
    {0x600, 16, nullptr},   // timeserv_distributeTime_cmd (time service)
    {0x602, 20, nullptr},   // timeserv_newSystemTime_cmd
    {0x603, 20, nullptr},   // timeserv_suggestOwnTime_cmd
    {0xF00, 0, nullptr},    // ci_get_version_info_req (logging)
    {0xF01, 32, nullptr},   // ci_get_version_info_reply
    {0xF04, 0, nullptr},    // ci_get_lapstack_info
    {0x1100, 0, nullptr},   // dynkomm_tidy_up (data paths)
    {0x1200, 16, nullptr},  // laptrigger_signal_cmd (lap timing)
    {0x1201, 4, nullptr},   // laptrigger_get_info_cmd
    {0x1202, 16, nullptr},  // laptrigger_get_info_reply_cmd
    {0x1203, 0, nullptr},   // laptrigger_meas
    {0x1204, 0, nullptr},   // laptrigger_check_outctr_cmd
    {0x1205, 0, nullptr},   // laptrigger_reset_lap_cmd
    {0x1206, 0, nullptr},   // laptrigger_reset_out_cmd
    {0x1207, 0, nullptr},   // laptrigger_reset_lapdist_cmd
    {0x1208, 0, nullptr},   // laptrigger_reset_best_laptime_cmd
    {0x1209, 0, nullptr},   // laptrigger_incr_outing_cmd
    {0x120A, 0, nullptr},   // laptrigger_incr_lap_cmd
    {0x120B, 0, nullptr},   // laptrigger_reset_segments_cmd
    {0x1500, 12, nullptr},  // eventlogging_cmd (logging)
    {0x1600, 16, nullptr},  // display_pageset_cmd (display)
};

ci_cmd_t* findCommand(uint16_t code) {
    for (auto& c : ci_commands) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

// The pointer is loaded once into a local, here and in the two send helpers, so the null checks
// and the call use the same transport even if another is set meanwhile.
bool transportUp() {
    const comint_transport_t* t = comint_transport.load(std::memory_order_acquire);
    return t != nullptr && t->status != nullptr && t->status();
}

int putEth(const uint8_t* msg) {
    const comint_transport_t* t = comint_transport.load(std::memory_order_acquire);
    return t != nullptr && t->put_eth != nullptr ? t->put_eth(msg) : 0;
}

int putLocSock(const uint8_t* msg) {
    const comint_transport_t* t = comint_transport.load(std::memory_order_acquire);
    return t != nullptr && t->put_locSock != nullptr ? t->put_locSock(msg) : 0;
}

size_t messageSize(const uint8_t* msg) {
    return COMINT_HDR_SIZE + bus_get16(msg + COMINT_OFS_LENGTH);
}

// Routed messages held until the transport is up, in arrival order.
struct held_t {
    uint8_t msg[COMINT_MSG_SIZE];
};
// Used as a ring: the oldest message is at held_head, the next free slot at (held_head +
// held_count) % 64. With head 62 and 3 held, slots 62, 63 and 0 are taken and the next message
// goes to slot 1.
held_t comint_held[COMINT_HELD_MAX];
int held_head = 0;
int held_count = 0;

// comint_put_cmd() has already recorded the cause of a failure; the second entry marks the message
// as a forwarded one. It is not tried again.
void forward(const uint8_t* msg) {
    if (comint_put_cmd(msg, 0) != 1) {
        comint_error(COMINT_ERR_FORWARD, msg);
    }
}

// The transport is checked before each message, so the rest stay in order if it goes down midway.
// A message leaves the ring even when its forward fails; otherwise one without a route would block
// all behind it.
void flushHeld() {
    while (held_count > 0 && transportUp()) {
        forward(comint_held[held_head].msg);
        held_head = (held_head + 1) % COMINT_HELD_MAX;
        held_count--;
    }
}

void holdOrForward(const uint8_t* msg, size_t size) {
    flushHeld();
    // While older messages are held, a new one must line up behind them even if the transport has
    // just come up, or it would overtake them.
    if (held_count == 0 && transportUp()) {
        forward(msg);
        return;
    }
    if (held_count == COMINT_HELD_MAX) {
        comint_error(COMINT_ERR_FORWARD, msg);
        return;
    }
    held_t& h = comint_held[(held_head + held_count) % COMINT_HELD_MAX];
    // The size fits the slot because the message comes from the command task's receive buffer,
    // which is also COMINT_MSG_SIZE long.
    memcpy(h.msg, msg, size);
    held_count++;
}

}  // namespace

void comint_hdr_set(uint8_t* msg, uint16_t cmd, uint16_t length, uint16_t src_pid, uint16_t dst_pid,
                    uint32_t sender_ref, uint32_t peer_ref) {
    comint_hdr_t hdr{0, length, src_pid, dst_pid, sender_ref, peer_ref, cmd, 0};
    comint_hdr_write(hdr, msg);
}

// Only the pointer is kept, so the structure must stay valid while it is set. The release store
// pairs with the acquire loads of the senders, which therefore see its function pointers filled
// in.
void comint_set_transport(const comint_transport_t* transport) {
    comint_transport.store(transport, std::memory_order_release);
}

bool ci_register_handler(uint16_t code, ci_handler_t handler, uint16_t min_payload) {
    ci_cmd_t* c = findCommand(code);
    if (c == nullptr) {
        syslogx(LOG_ERR_P, "ci_register_handler(): unknown command code 0x%X", code);
        return false;
    }
    // The table value can only be raised: where it is 12, registering with 8 leaves 12 and
    // registering with 16 gives 16.
    if (min_payload > c->min_payload) {
        c->min_payload = min_payload;
    }
    c->handler.store(handler, std::memory_order_release);
    return true;
}

// The error lock is never deleted: a take fails only when the lock could not be made, and the
// error memory is then written unguarded rather than the error lost.
void comint_error_ini() {
    SemLock guard(errorLock());
    comint_error_ctr = 0;
    memset(comint_err_mem, 0, sizeof(comint_err_mem));
}

// The counter runs on and its low four bits pick the slot, so the latest 16 errors are kept: the
// 17th finds the counter at 16, and 16 & 15 = 0 replaces the oldest. msg must have 18 readable
// bytes.
void comint_error(uint32_t code, const uint8_t* msg) {
    SemLock guard(errorLock());
    comint_err_entry_t& e = comint_err_mem[comint_error_ctr & (COMINT_ERR_ENTRIES - 1)];
    e.code = code;
    memcpy(e.hdr, msg, sizeof(e.hdr));
    comint_error_ctr++;
}

void comint_ini() {
    comint_queue = msgQCreate(COMINT_QUEUE_DEPTH, COMINT_MSG_SIZE, MSG_Q_PRIORITY);
    if (comint_queue == nullptr) {
        syslogx(LOG_CRIT_P, "comint_ini(): Failed to create message queue");
        return;
    }
    if (taskSpawn("r_Comint", COMINT_TASK_PRIORITY, VX_FP_TASK, COMINT_TASK_STACK, Comint_Task) ==
        TASK_ID_NULL) {
        syslogx(LOG_CRIT_P, "comint_ini(): Failed to start Comint_Task");
    }
}

// A refusal is not entered in the error ring here; that is left to the caller.
int comint_queue_cmd(const uint8_t* msg) {
    uint16_t length = bus_get16(msg + COMINT_OFS_LENGTH);
    if (length > COMINT_MAX_PAYLOAD || comint_queue == nullptr) {
        return 0;
    }
    // Waiting is ruled out because handlers run on the task that empties this queue: one that
    // queued a command while it was full would wait for itself.
    STATUS status = msgQSend(comint_queue, msg, static_cast<unsigned>(COMINT_HDR_SIZE + length),
                             NO_WAIT, MSG_PRI_NORMAL);
    uint16_t cmd = bus_get16(msg + COMINT_OFS_CMD);
    uint16_t src = bus_get16(msg + COMINT_OFS_SRC);
    uint16_t dst = bus_get16(msg + COMINT_OFS_DST);
    if (status != OK) {
        if (!queue_failure_pending.exchange(true)) {
            SYSLOGX_FLOOD(
                LOG_WARN_P,
                "Sending CI msg 0x%X to comint task failed, %X->%X, Q status %X, Q Err %X", cmd,
                src, dst, static_cast<unsigned>(status), 0u);
        }
        return 0;
    }
    if (queue_failure_pending.exchange(false)) {
        SYSLOGX_FLOOD(LOG_INFO_P, "Sending CI msg 0x%X to comint task back alive, %X->%X", cmd, src,
                      dst);
    }
    return 1;
}

int comint_put_cmd(const uint8_t* msg, int mode) {
    uint16_t dst = bus_get16(msg + COMINT_OFS_DST);
    int result = 0;
    uint32_t error = COMINT_ERR_SEND;
    // Mode 1 also queues messages for other PIDs; the command task later sends them with mode 0
    // and can hold them until the transport is up, whereas a direct mode 0 send fails at once.
    if (mode == 1 || dst == app_pid) {
        result = comint_queue_cmd(msg);
    } else if (dst == COMINT_PID_ALL) {
        if (putEth(msg) == 1) {
            // The caller keeps its message: the local copy carries the own PID.
            uint8_t local[COMINT_MSG_SIZE];
            size_t size = messageSize(msg);
            // A length field above 492 would overrun the local buffer; such a message gets no
            // local copy and counts as a failed send.
            if (size <= sizeof(local)) {
                memcpy(local, msg, size);
                // With the broadcast PID left in place, the command task would take the copy for a
                // message to forward instead of serving it.
                bus_put16(local + COMINT_OFS_DST, app_pid);
                result = comint_queue_cmd(local);
            }
        }
    } else {
        uint32_t kind = routing_get_next(dst)->kind.load(std::memory_order_acquire);
        if (kind == ROUTING_ETHERNET) {
            result = putEth(msg);
        } else if (kind == ROUTING_LOCAL_SOCKET) {
            result = putLocSock(msg);
        } else {
            error = COMINT_ERR_NO_ROUTE;
        }
    }
    if (result != 1) {
        comint_error(error, msg);
        return 0;
    }
    return 1;
}

int comint_receive_cmd(const uint8_t* msg, size_t size) {
    // No error entry is made, because comint_error() copies 18 header bytes that may not be there.
    if (size < COMINT_HDR_SIZE) {
        return 0;
    }
    uint16_t length = bus_get16(msg + COMINT_OFS_LENGTH);
    if (length > COMINT_MAX_RECEIVED_PAYLOAD || size < COMINT_HDR_SIZE + length) {
        comint_error(COMINT_ERR_SHORT, msg);
        return 0;
    }
    if (bus_get16(msg + COMINT_OFS_SRC) == app_pid) {
        comint_error(COMINT_ERR_OWN_SOURCE, msg);
        return 0;
    }
    if (bus_get16(msg + COMINT_OFS_DST) == app_pid) {
        // Too long for the local queue (493 to 504 bytes) or the queue is full: lost, recorded.
        if (comint_queue_cmd(msg) != 1) {
            comint_error(COMINT_ERR_SEND, msg);
            return 0;
        }
        return 1;
    }
    return comint_put_cmd(msg, 0);
}

void ci_serve_command(uint8_t* msg, size_t size) {
    uint16_t code = bus_get16(msg + COMINT_OFS_CMD);
    ci_cmd_t* c = findCommand(code);
    ci_handler_t handler = c != nullptr ? c->handler.load(std::memory_order_acquire) : nullptr;
    if (handler == nullptr) {
        comint_error(COMINT_ERR_UNKNOWN, msg);
        return;
    }
    uint16_t length = bus_get16(msg + COMINT_OFS_LENGTH);
    // The first test shows that the announced payload really arrived, the second that it is enough
    // for the handler, which is not told the size. Code 0x300 needs 20 bytes, so a payload of 12
    // is recorded as too short.
    if (size < COMINT_HDR_SIZE + length || length < c->min_payload) {
        comint_error(COMINT_ERR_SHORT, msg);
        return;
    }
    handler(msg);
}

void Comint_Task() {
    static uint8_t msg[COMINT_MSG_SIZE];
    int high_water = 0;
    int poll_ticks = sysClkRateGet() / 10;
    for (;;) {
        flushHeld();
        // With nothing held the task sleeps until a message comes. Otherwise it wakes every tenth
        // of a second to try the held ones, since a transport coming up does not wake it.
        ssize_t n =
            msgQReceive(comint_queue, msg, sizeof(msg), held_count > 0 ? poll_ticks : WAIT_FOREVER);
        if (n < 0) {
            if (errnoGet() != S_objLib_OBJ_TIMEOUT) {
                syslogx(LOG_ERR_P, "Comint_Task: msgQReceive() result: %s",
                        rtosErrText(errnoGet()));
            }
            continue;
        }
        if (static_cast<size_t>(n) < COMINT_HDR_SIZE) {
            continue;
        }
        // Counted after the receive, so the message in hand is not included. Only a new maximum
        // above 100 is logged, which keeps a steady backlog from filling the log.
        int queued = msgQNumMsgs(comint_queue);
        if (queued > high_water) {
            high_water = queued;
            if (queued > COMINT_HIGH_WATER_LOG) {
                syslogx(LOG_DEBUG_P, "Comint_Task: msgQ_comint() filled upto: %d of %d", queued,
                        COMINT_QUEUE_DEPTH);
            }
        }
        if (bus_get16(msg + COMINT_OFS_DST) == app_pid) {
            ci_serve_command(msg, static_cast<size_t>(n));
        } else {
            holdOrForward(msg, static_cast<size_t>(n));
        }
    }
}
