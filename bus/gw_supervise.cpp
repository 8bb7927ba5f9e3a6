// Supervision of the measurement gateway: request time-outs, the state of every providing PID
// and the moves of its lists, the gateway's shutdown and its diagnostic outputs.
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/gw_internal.h"
#include "bus/gw_meas.h"
#include "bus/routing.h"
#include "bus/vqscom/basecom2.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

// Both commands ask a provider whether it is measuring; sendStateQuery picks one by the provider's
// capability, and only CMD_STATE carries a completion reference.
constexpr uint16_t CMD_STATE = 0x505;
constexpr uint16_t CMD_STATE2 = 0x516;
// Milliseconds taken off each countdown per call, so gw_request_timeout and gw_meas_monitoring
// have to run every 10 ms for the time-outs to hold.
constexpr uint16_t PASS_MS = 10;
// Counts handled passes in GW_ST_MEASPN, not milliseconds. Passes that wait for a state answer are
// not counted, so the real time is at least 165 passes of 10 ms.
constexpr uint32_t NOMEAS_LIMIT = 164;
// Upper bound of start requests per PID and pass; lists left over keep their state and get their
// turn on a later pass.
constexpr uint32_t REQUESTS_PER_PASS = 20;
constexpr int STOP_TAKE_TICKS = 100;  // a tenth of a second at 1000 ticks per second

const char* pidStateName(uint16_t s) {
    switch (s) {
        case GW_PID_NOMEAS:
            return "NOMEAS";
        case GW_PID_MEAS:
            return "MEAS";
        case GW_PID_OFFLINE:
            return "OFFLINE";
        case GW_PID_STARTUP:
            return "STARTUP";
        case GW_PID_KILLMEAS:
            return "KILLMEAS";
        default:
            return "UNDEF";
    }
}

// Saturates at zero instead of wrapping the unsigned value: 25 gives 15, then 5, then 0, and an
// exact 10 gives 0 at once.
uint16_t countDown(uint16_t v) {
    return v > PASS_MS ? static_cast<uint16_t>(v - PASS_MS) : 0;
}

// Completion of a CMD_STATE query. The context is the PID itself cast to a pointer, so there is
// nothing to free. The stored 1 or 0 is later copied into the PID's state as MEAS or NOMEAS and
// replaces the 2 that marks a query still without an answer.
void stateAnswer(void* context, const uint8_t* msg, uint32_t) {
    auto pid = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(context));
    if (pid < GW_PIDS) {
        gw_pids[pid].last_answer = bus_get16(msg + COMINT_OFS_CMD) == CI_RETURN_TRUE ? 1 : 0;
    }
}

// Sends a header-only query. If no completion reference can be had, or sending fails, nothing is
// reported to the caller: last_answer stays at the 2 set before the call, and the PID goes offline
// once its answer countdown has run out.
void sendStateQuery(uint16_t pid) {
    gw_pid_t& p = gw_pids[pid];
    uint8_t msg[COMINT_HDR_SIZE];
    if (BC2_getRemoteCapabilty(pid, 1) == 0) {
        comint_hdr_set(msg, CMD_STATE2, 0, app_pid, pid, 0, app_pid);
        comint_put_cmd(msg, 1);
        return;
    }
    // The query that went unanswered is forgotten, so that its completion does not pile up.
    if (p.query_ref != 0) {
        routing_completion_cancel(p.query_ref);
    }
    p.query_ref = routing_completion_callback(stateAnswer, reinterpret_cast<void*>(uintptr_t{pid}));
    if (p.query_ref == 0) {
        return;
    }
    comint_hdr_set(msg, CMD_STATE, 0, app_pid, pid, p.query_ref, app_pid);
    if (comint_put_cmd(msg, 1) != 1) {
        // No answer can come for a message that was not sent, so the completion is withdrawn and
        // the reference cleared, which keeps the next query from cancelling it a second time.
        routing_completion_cancel(p.query_ref);
        p.query_ref = 0;
    }
}

// A list in GW_ST_STERR is given up after three negative answers. It becomes requestable again
// when pidOffline, or a detected reset in pidNomeas, clears the count; in other states the count
// does not matter.
bool requestable(const gw_mlist_t* l) {
    return !(l->state == GW_ST_STERR && l->negative_answers >= 3);
}

// Logs the distribution of list states only when it differs from the last one logged, because this
// runs on nearly every 10 ms pass. The stored copy also feeds gw_debugoutPID.
void statistics(uint16_t pid) {
    gw_pid_t& p = gw_pids[pid];
    if (p.lists == nullptr) {
        return;
    }
    uint32_t counts[GW_LIST_STATES] = {};
    uint32_t n = 0;
    for (gw_mlist_t* l = p.lists; l != nullptr; l = l->pid_next) {
        n++;
        if (l->state < GW_LIST_STATES) {
            counts[l->state]++;
        }
    }
    if (n == p.stat_count && memcmp(counts, p.stat_state, sizeof counts) == 0) {
        return;
    }
    p.stat_count = n;
    memcpy(p.stat_state, counts, sizeof counts);
    syslogx(LOG_INFO_152_P,
            "MeasGate: PID 0x%02X is %s, ReqM:%3u, RunM:%3u; mlist cnt:%3u, Cfg:%3u, P_Ini:%3u, "
            "P_Etry:%3u, P_Err:%3u, Stp:%3u, Meas:%3u, MeasPN:%3u, Dest:%3u",
            pid, pidStateName(p.state), p.requested.load(), p.created.load(), n, counts[0],
            counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7]);
    syslogx(LOG_INFO_152_P,
            "   MeasGate(cont): PID 0x%02X: Ins_Dest:%3u, Off_Etry:%3u, Off_Err:%3u, StErr: %3u",
            pid, counts[8], counts[9], counts[10], counts[11]);
}

// Carries out removals and time stamp restarts. Removal takes two steps: a break is sent to the
// provider, then the list stays for kill_delay before it is freed. Runs before the state answer is
// looked at, so these delays go on while a query is pending. The caller holds gw_mhandle_sem.
void superviseLists(uint16_t pid) {
    gw_pid_t& p = gw_pids[pid];
    // Walks by the address of the link rather than by the list, so that removing a list needs no
    // predecessor and the loop can go on from the same link.
    for (gw_mlist_t** link = &p.lists; *link != nullptr;) {
        gw_mlist_t* l = *link;
        if (l->killed) {
            if (l->state == GW_ST_DEST || l->state == GW_ST_INS_DEST) {
                l->kill_countdown = countDown(l->kill_countdown);
                // With a kill_delay of 45 the passes leave 35, 25, 15 and 5, and the list goes on
                // the fourth; a remainder below one pass is not waited for.
                if (l->kill_countdown < PASS_MS) {
                    gw_kill_list_internal(l);  // unlinks it: *link names the next list
                    continue;
                }
            } else if (gw_send_break(l)) {
                // Reached only when the break was sent; otherwise the state is unchanged and the
                // next pass tries again. The state must be read before it is overwritten, since it
                // decides which of the two removal states follows.
                l->state =
                    l->state == GW_ST_CFG || l->state == GW_ST_P_INI ? GW_ST_INS_DEST : GW_ST_DEST;
                l->kill_countdown = l->kill_delay;
            }
        } else if ((l->state == GW_ST_MEAS || l->state == GW_ST_MEASPN) && l->ts_fault) {
            if (gw_send_break(l)) {
                syslogx(LOG_INFO_P,
                        "gw_meas_monitoring(): restart block because of timestamp error PID "
                        "0x%02X",
                        pid);
                l->server_ref = 0;
                l->ts_fault = 0;
                // From GW_ST_P_ETRY the list is requested afresh by pidNomeas or pidMeas. The flag
                // is cleared only after a successful break, so a failed one is repeated on the
                // next pass.
                l->state = GW_ST_P_ETRY;
            }
        }
        link = &l->pid_next;
    }
}

// Handles a provider that reports no running measurement. Running lists are first put on probation
// in GW_ST_MEASPN, because one such report may be passing; pidMeas takes them back to GW_ST_MEAS.
// Lists waiting for a start are requested as far as the budget allows.
void pidNomeas(uint16_t pid, uint32_t* budget) {
    gw_pid_t& p = gw_pids[pid];
    if (p.prev_state == GW_PID_KILLMEAS) {
        syslogx(LOG_INFO_152_P, "MeasGate: PID 0x%X finished kill all meas, setting up new meas",
                pid);
    } else if (p.prev_state != GW_PID_NOMEAS && p.prev_state != GW_PID_MEAS) {
        syslogx(LOG_INFO_152_P, "MeasGate: PID 0x%X is detected online(PID_NOMEAS)", pid);
    }
    bool lost = false;
    for (gw_mlist_t* l = p.lists; l != nullptr; l = l->pid_next) {
        switch (l->state) {
            case GW_ST_CFG:
            case GW_ST_STP:
            case GW_ST_DEST:
            case GW_ST_INS_DEST:
                break;
            case GW_ST_MEAS:
                l->state = GW_ST_MEASPN;
                l->nomeas_count = 0;
                break;
            case GW_ST_MEASPN:
                // The pass that enters GW_ST_MEASPN sets the count to 0, and the following ones
                // raise it to 1, 2 and so on; the 165th is the first above 164 and declares the
                // measurement lost.
                if (++l->nomeas_count > NOMEAS_LIMIT) {
                    lost = true;
                    l->state = GW_ST_P_ETRY;
                    l->negative_answers = 0;
                    // With the budget used up the list simply stays in GW_ST_P_ETRY, and the
                    // default branch requests it on a later pass.
                    if (*budget > 0) {
                        (*budget)--;
                        gw_start_list_internal(l);
                    }
                }
                break;
            // Includes the GW_ST_OFF_ states: a provider that came back without a measurement
            // needs a new request, whereas pidMeas resumes such lists without one.
            default:
                if (requestable(l) && !l->killed && *budget > 0) {
                    (*budget)--;
                    gw_start_list_internal(l);
                }
                break;
        }
    }
    if (lost) {
        syslogx(LOG_INFO_152_P, "MeasGate: PID 0x%X reset detected, restart measurement.", pid);
        // After a reset the provider's earlier refusals no longer count, so lists given up in
        // GW_ST_STERR are requested again from the next pass on.
        for (gw_mlist_t* l = p.lists; l != nullptr; l = l->pid_next) {
            l->negative_answers = 0;
        }
    }
}

// Handles a provider that reports a running measurement. If this gateway has neither created nor
// requested one, the measurement is a leftover and is killed; otherwise each list is brought in
// line with the report.
void pidMeas(uint16_t pid, uint32_t* budget) {
    gw_pid_t& p = gw_pids[pid];
    if (p.prev_state != GW_PID_NOMEAS && p.prev_state != GW_PID_MEAS &&
        p.prev_state != GW_PID_KILLMEAS) {
        syslogx(LOG_INFO_152_P, "MeasGate: PID 0x%X is detected online(PID_MEAS)", pid);
    }
    if (p.created.load() == 0 && p.requested.load() == 0) {
        gw_kill_pid(pid);
        p.state = GW_PID_KILLMEAS;
        // Makes the next query due on the following pass instead of after a full query period, so
        // the effect of the kill is seen soon.
        p.query_countdown = PASS_MS;
        syslogx(LOG_INFO_152_P,
                "MeasGate: PID 0x%X reports a measurement but none is registerd here. Kill all "
                "meas on client.",
                pid);
        return;
    }
    if (p.prev_state != GW_PID_MEAS) {
        syslogx(LOG_INFO_152_P, "MeasGate: Measurement for PID 0x%X is set up and running", pid);
    }
    for (gw_mlist_t* l = p.lists; l != nullptr; l = l->pid_next) {
        switch (l->state) {
            case GW_ST_CFG:
            case GW_ST_STP:
            case GW_ST_DEST:
            case GW_ST_INS_DEST:
                break;
            case GW_ST_P_INI:
            case GW_ST_P_ETRY:
            case GW_ST_P_ERR:
            case GW_ST_STERR:
                if (requestable(l) && !l->killed && *budget > 0) {
                    (*budget)--;
                    if (gw_start_list_internal(l) == 1) {
                        // A flag left from the previous run would make superviseLists break the
                        // new measurement as soon as the list runs.
                        l->ts_fault = 0;
                    }
                }
                break;
            case GW_ST_MEASPN:
                l->state = GW_ST_MEAS;
                // A list back from probation gets the same divisor check as one that ran
                // throughout.
                [[fallthrough]];
            case GW_ST_MEAS:
                // Repeated on each handled pass until the current divisor equals the requested
                // one, so a lost speed request is made up for. Lists with priv 0 are left out.
                if (l->priv != 0 && l->divisor_requested != l->divisor_current) {
                    syslogx(LOG_INFO_152_P, "MeasGate: GW_SERVICE_MEAS_SPEED repeated");
                    gw_list_speed_internal(l, l->divisor_requested);
                }
                break;
            // The provider went on measuring while it was unreachable, so no new request is
            // needed: consumers get a start without error, which ends the GW_OFFLINE2 reported by
            // pidOffline.
            case GW_ST_OFF_ETRY:
            case GW_ST_OFF_ERR:
                gw_call_consumers(l, GW_CB_START, GW_NO_ERROR, nullptr);
                l->state = GW_ST_MEAS;
                if (l->priv != 0) {
                    gw_list_speed_internal(l, l->divisor_requested);
                }
                break;
            default:
                syslogx(LOG_ERR_152_P,
                        "measlist state undefined: state %X, PID %X, FIFO %u, raster %u, type %u",
                        l->state, pid, l->slots, l->raster, l->flags);
                break;
        }
    }
}

// Runs on every handled pass while the PID is offline, yet consumers hear GW_OFFLINE2 once per
// outage, since the new state matches neither branch again. Whether a list had been running is
// kept in the state: GW_ST_OFF_ETRY if so, GW_ST_P_ERR if it was still waiting.
void pidOffline(uint16_t pid) {
    gw_pid_t& p = gw_pids[pid];
    if (p.prev_state != GW_PID_OFFLINE) {
        syslogx(LOG_INFO_152_P, "MeasGate: PID 0x%X is detected offline", pid);
    }
    for (gw_mlist_t* l = p.lists; l != nullptr; l = l->pid_next) {
        l->negative_answers = 0;
        if (l->state == GW_ST_P_ETRY) {
            gw_call_consumers(l, GW_CB_START, GW_OFFLINE2, nullptr);
            l->state = GW_ST_P_ERR;
        } else if (l->state == GW_ST_MEAS || l->state == GW_ST_MEASPN) {
            gw_call_consumers(l, GW_CB_START, GW_OFFLINE2, nullptr);
            l->state = GW_ST_OFF_ETRY;
        }
    }
}

}  // namespace

// Unlinks, releases the handle and deletes, so the caller must read r->next beforehand and hold
// gw_request_sem. The head is moved only if it is this request; one without a predecessor that is
// not the head leaves gw_requests alone.
void gw_meas_unqueue_request(gw_request_t* r) {
    if (r->prev != nullptr) {
        r->prev->next = r->next;
    } else if (gw_requests == r) {
        gw_requests = r->next;
    }
    if (r->next != nullptr) {
        r->next->prev = r->prev;
    }
    gw_free_magic(r->handle);
    delete r;
}

// Works in two phases: under the request mutex, answered requests are dropped and expired ones
// moved to a private chain; then, under the list mutex, the consumers of the expired ones are
// called. Calling them in the first phase would take the two mutexes in the wrong order.
void gw_request_timeout() {
    if (gateway_stop.load() || gw_request_sem == nullptr) {
        return;
    }
    if (semTake(gw_request_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_request_timeout(): Error acquiring semaphore %s",
                rtosErrText(errnoGet()));
        return;
    }
    // Timed-out requests are collected here and their consumers called under the list mutex,
    // which is always taken before the request mutex.
    gw_request_t* expired = nullptr;
    for (gw_request_t* r = gw_requests; r != nullptr;) {
        // Fetched first, because the request may be deleted or its next pointer reused for the
        // expired chain below.
        gw_request_t* next = r->next;
        if (r->answered) {
            gw_meas_unqueue_request(r);
        } else if (r->time_left > PASS_MS) {
            // A time of 25 becomes 15, then 5, and the third pass expires it; 10 or less expires
            // at once.
            r->time_left = static_cast<uint16_t>(r->time_left - PASS_MS);
        } else if (r->list == nullptr) {
            syslogx(LOG_INFO_152_P, "gw_request_timeout: Mlist is NULL request serv 0x%X ",
                    r->kind);
        } else {
            if (r->prev != nullptr) {
                r->prev->next = r->next;
            } else {
                gw_requests = r->next;
            }
            if (r->next != nullptr) {
                r->next->prev = r->prev;
            }
            r->prev = nullptr;
            r->next = expired;
            expired = r;
        }
        r = next;
    }
    semGive(gw_request_sem);
    if (expired == nullptr) {
        return;
    }
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_request_timeout(): Error acquiring semaphore2 %s",
                rtosErrText(errnoGet()));
        return;
    }
    while (expired != nullptr) {
        gw_request_t* r = expired;
        expired = r->next;
        // A list removed meanwhile has cleared the request's list.
        gw_mlist_t* l;
        {
            SemLock requests(gw_request_sem);
            // Neither mutex was held for a moment, so an answer may have arrived since the request
            // was collected; it is then only freed. The list stays valid after this block because
            // gw_mhandle_sem is still held.
            l = r->answered ? nullptr : r->list;
        }
        if (l != nullptr) {
            if (r->kind == GW_REQ_CREATE) {
                syslogx(LOG_INFO_152_P,
                        "MeasGate: Request for measurement on PID 0x%X timed out, retry...",
                        l->pid);
                // The retry itself is left to gw_meas_monitoring, which requests lists in this
                // state when it next handles the PID.
                l->state = GW_ST_P_ETRY;
            }
            // A stop that timed out is reported only for lists defined by name. The request kind
            // doubles as the callback slot, so the two numberings must agree. An error already
            // stored in the request takes precedence over GW_TIMEOUT.
            if (!(r->kind == GW_REQ_STOP && !l->by_name)) {
                gw_call_consumers(
                    l, r->kind, r->error != 0 ? uint32_t{r->error} : uint32_t{GW_TIMEOUT}, nullptr);
            }
        }
        gw_free_magic(r->handle);
        delete r;
    }
    semGive(gw_mhandle_sem);
}

// For each PID, advances the lists, takes over the latest state answer, sends the next query when
// due and then acts on the state. The list mutex is taken anew for each PID, so other tasks can
// get in between two of them.
void gw_meas_monitoring() {
    if (gateway_stop.load() || gw_mhandle_sem == nullptr) {
        return;
    }
    for (uint16_t pid = 0; pid < GW_PIDS; pid++) {
        gw_pid_t& p = gw_pids[pid];
        // Only a PID already marked offline is skipped. One that has just lost its connection
        // still passes through until its answer runs out, so that pidOffline can inform the
        // consumers.
        if (!BC2_connected(pid) && p.state == GW_PID_OFFLINE) {
            p.prev_state = p.state;
            continue;
        }
        if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
            syslogx(LOG_ERR_P, "gw_meas_monitoring(): Error acquiring semaphore %s",
                    rtosErrText(errnoGet()));
            return;
        }
        uint32_t budget = REQUESTS_PER_PASS;
        superviseLists(pid);
        p.answer_countdown = countDown(p.answer_countdown);
        p.query_countdown = countDown(p.query_countdown);
        uint16_t answer = p.last_answer.load();
        // 2 means the query is still open. Until an answer comes or the countdown ends, nothing is
        // requested and no state changes; when the countdown ends, the 2 is taken over as
        // GW_PID_OFFLINE.
        if (answer != 2 || p.answer_countdown == 0) {
            // A provider still measuring after a kill must not fall back to MEAS. Only an answer
            // of 0, or a time-out, ends GW_PID_KILLMEAS.
            if (!(answer == 1 && p.state == GW_PID_KILLMEAS)) {
                p.state = answer;
            }
            if (p.query_countdown == 0) {
                p.answer_countdown = p.answer_period;
                p.query_countdown = p.query_period;
                // Must be set before the query goes out, or a quick answer would be overwritten
                // and the PID would seem silent.
                p.last_answer = 2;
                sendStateQuery(pid);
            }
            switch (p.state) {
                case GW_PID_NOMEAS:
                    pidNomeas(pid, &budget);
                    break;
                case GW_PID_MEAS:
                    pidMeas(pid, &budget);
                    break;
                case GW_PID_OFFLINE:
                    pidOffline(pid);
                    break;
                case GW_PID_KILLMEAS:
                    // Repeats the kill on the last pass before the next query: with 20 left, this
                    // pass counts down to 10 and sends it, and the following one reaches 0 and
                    // asks again.
                    if (p.created.load() == 0 && p.requested.load() == 0 &&
                        p.query_countdown < 11) {
                        gw_kill_pid(pid);
                        syslogx(LOG_INFO_152_P,
                                "MeasGate: repeat: PID 0x%X reports a measurement but none is "
                                "registerd here. Kill all meas on client.",
                                pid);
                    }
                    break;
                default:
                    break;
            }
        }
        statistics(pid);
        if (semGive(gw_mhandle_sem) != OK) {
            syslogx(LOG_ERR_P, "gw_meas_monitoring: failed to give semaphore.");
            return;
        }
        // Lets the handlers tell a transition from a lasting state, so their online and offline
        // messages appear once.
        p.prev_state = p.state;
    }
}

// The gateway's handle table is collected with every other table of the bus once a second.
void gw_meas_1s() {}

// Only the low byte counts: 0x12C is looked up as 0x2C, which is 44. A result of 64 or more lies
// outside the table and is reported as offline.
bool gw_pid_offline(uint32_t pid) {
    uint32_t p = pid & 0xFF;
    return p >= GW_PIDS || gw_pids[p].state == GW_PID_OFFLINE;
}

namespace {

// True when one of the clients has a list of the PID that the provider measures.
bool clientsMeasure(uint16_t pid, const gw_client_t* const* clients, int count) {
    for (int k = 0; k < count; ++k) {
        for (const gw_mhandle_t* h = clients[k] != nullptr ? clients[k]->first : nullptr;
             h != nullptr; h = h->client_next) {
            const gw_mlist_t* l = h->list;
            // A killed list can remain in a measuring state until its break has been sent, so the
            // flag is checked as well.
            if (l != nullptr && l->pid == pid && l->killed == 0 &&
                (l->state == GW_ST_MEAS || l->state == GW_ST_MEASPN)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void gw_print_pidstate() {
    gw_print_pidstate_of(nullptr, 0);
}

void gw_print_pidstate_of(const gw_client_t* const* clients, int count) {
    // Diagnostic output is printed even if the mutex cannot be had, for instance before it exists;
    // it is given back only if it was taken.
    const bool locked = gw_mhandle_sem != nullptr && semTake(gw_mhandle_sem, WAIT_FOREVER) == OK;
    for (uint16_t pid = 0; pid < GW_PIDS; pid++) {
        if (gw_pids[pid].state == GW_PID_OFFLINE) {
            continue;
        }
        const bool running = gw_pids[pid].state == GW_PID_MEAS &&
                             (clients == nullptr || clientsMeasure(pid, clients, count));
        rtp_printf("PID: %i [0x%X] online", pid, pid);
        rtp_printf(running ? " -- measure is running\n" : " -- no measure\n");
    }
    if (locked) {
        semGive(gw_mhandle_sem);
    }
}

// The caller provides room for 19 words: seven values and then one count for each of the 12 list
// states. False is returned only for a null buffer; a PID outside the table gives zeros and true.
// The list counts are cut to 16 bits.
bool gw_debugoutPID(uint16_t pid, uint16_t* out) {
    if (out == nullptr) {
        return false;
    }
    if (pid >= GW_PIDS) {
        memset(out, 0, 19 * sizeof(uint16_t));
        return true;
    }
    const gw_pid_t& p = gw_pids[pid];
    out[0] = p.state;
    out[1] = p.requested.load();
    out[2] = p.created.load();
    out[3] = static_cast<uint16_t>(p.stat_count);
    out[4] = p.samples_online.load();
    out[5] = p.samples_offline.load();
    out[6] = p.nodata_events.load();
    for (uint32_t s = 0; s < GW_LIST_STATES; s++) {
        out[7 + s] = static_cast<uint16_t>(p.stat_state[s]);
    }
    return true;
}

void gw_stop() {
    // Set before waiting for the mutex, so that new supervision passes return at once even if the
    // bounded wait below fails.
    gateway_stop = true;
    if (gw_mhandle_sem == nullptr || semTake(gw_mhandle_sem, STOP_TAKE_TICKS) != OK) {
        syslogx(LOG_WARN_P, "gw_stop: Failed to take semaphore %s", rtosErrText(errnoGet()));
        return;
    }
    for (uint16_t pid = 0; pid < GW_PIDS; pid++) {
        gw_pid_t& p = gw_pids[pid];
        // Only providers that last reported a measurement and have no query open are told to kill
        // it.
        if (p.state == GW_PID_MEAS && p.last_answer.load() != 2) {
            gw_kill_pid(pid);
            p.state = GW_PID_KILLMEAS;
        }
    }
    if (semGive(gw_mhandle_sem) != OK) {
        syslogx(LOG_ERR_P, "gw_stop: Failed to give semaphore.");
    }
}

uint16_t pidByDevicename(const char* name) {
    struct suffix_t {
        const char* text;
        uint16_t pid;
    };
    static constexpr suffix_t suffixes[] = {{"_FL", 40}, {"_FR", 41}, {"_RL", 42}, {"_RR", 43},
                                            {"_F", 44},  {"_R", 45},  {"_C", 46},  {"_GB", 47}};
    if (name != nullptr) {
        // The last underscore decides and the rest must match exactly: "X_FL" gives 40 and "X_F"
        // gives 44, while "X_FL_2" leaves "_2" and is unknown.
        const char* us = strrchr(name, '_');
        if (us != nullptr) {
            for (const auto& s : suffixes) {
                if (strcmp(us, s.text) == 0) {
                    return s.pid;
                }
            }
        }
    }
    syslogx(LOG_ERR_P, "pidByDevicename(): device %s unknown!, pid 0 set",
            name != nullptr ? name : "(null)");
    // 0 is also an index within the PID table, so a caller cannot tell an unknown name from PID 0
    // by the result; only the log shows it.
    return 0;
}
