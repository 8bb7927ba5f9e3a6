/*
 * Holds one route per PID and a table of completions, the places where requesters wait for an
 * answer. Routes change by direct call or by command, and the two commands that set entries answer
 * their sender with true or false. A requester reserves a completion and gets a reference; the
 * return handlers take that reference from the PREF field of the incoming message, remove the
 * completion and then set its flag or run its callback. Routes are atomics used without a lock,
 * while completions are guarded by a mutex that is released before a callback runs.
 */
#include "bus/routing.h"

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

routing_entry_t local_routing_tab[ROUTING_PIDS];

namespace {

// Stands in for PIDs beyond the table, so routing_get_next never returns null.
routing_entry_t unreachable_entry;  // never written

// Must stay 0: the zero-initialised table then starts with all places free, and an empty
// completion_t means that nothing was found.
constexpr uint8_t COMPLETION_FREE = 0;
constexpr uint8_t COMPLETION_FLAG = 1;
constexpr uint8_t COMPLETION_CALLBACK = 2;

// Depending on kind, either flag or fn with context is used; the others are null.
struct completion_t {
    uint32_t reference;
    uint8_t kind;
    uint16_t* flag;
    routing_completion_fn fn;
    void* context;
    uint64_t registered;  // tick
};

// The place number is the low byte of a reference, so there can be at most 256 places.
completion_t completions[ROUTING_COMPLETIONS];
// Never 0 when a reference is built, so 0 can mean that there is none.
uint32_t completion_seq = 1;

// Created at first use, so it exists whatever the order of static initialisation.
SEM_ID completionLock() {
    static SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return lock;
}

uint64_t timeoutTicks() {
    // Multiplied in 64 bits before dividing, so nothing is lost: 1500 ms at 60 ticks per second
    // would give 90 ticks.
    return static_cast<uint64_t>(ROUTING_COMPLETION_TIMEOUT_MS) * sysClkRateGet() / 1000;
}

// A completion whose age equals the timeout is still alive; it expires one tick later.
bool expired(const completion_t& c, uint64_t now) {
    return c.kind != COMPLETION_FREE && now - c.registered > timeoutTicks();
}

// Takes the first place that is free or expired, so unanswered requests don't block the table for
// good. Returns 0 if no place is left or the lock can't be taken.
uint32_t addCompletion(uint8_t kind, uint16_t* flag, routing_completion_fn fn, void* context) {
    if (semTake(completionLock(), WAIT_FOREVER) != OK) {
        return 0;
    }
    uint64_t now = tickGet();
    uint32_t reference = 0;
    for (uint32_t i = 0; i < ROUTING_COMPLETIONS; i++) {
        completion_t& c = completions[i];
        if (c.kind == COMPLETION_FREE || expired(c, now)) {
            // The sequence has 24 bits and goes from 0xFFFFFF back to 1. Sequence 0x12 in place 3
            // gives the reference 0x1203.
            if (++completion_seq > 0x00FFFFFF) {
                completion_seq = 1;
            }
            reference = (completion_seq << 8) | i;
            c = completion_t{reference, kind, flag, fn, context, now};
            break;
        }
    }
    semGive(completionLock());
    if (reference == 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "routing_completion: no free completion reference");
    }
    return reference;
}

// Removes and returns the live completion of this reference; kind FREE if there is none.
completion_t takeCompletion(uint32_t reference, uint8_t kind_wanted) {
    completion_t found{};
    if (reference == 0 || semTake(completionLock(), WAIT_FOREVER) != OK) {
        return found;
    }
    completion_t& c = completions[reference & 0xFF];
    // The whole reference is compared, not just the place, so a late answer to an earlier user of
    // the place finds nothing. An expired completion is freed and reported as not found.
    // kind_wanted FREE accepts either kind; a completion of another kind than the wanted one stays
    // pending.
    if (c.reference == reference && c.kind != COMPLETION_FREE) {
        if (expired(c, tickGet())) {
            c.kind = COMPLETION_FREE;
        } else if (kind_wanted == COMPLETION_FREE || c.kind == kind_wanted) {
            // Copied and freed under the lock, so an answer that arrives twice completes only
            // once.
            found = c;
            c.kind = COMPLETION_FREE;
        }
    }
    semGive(completionLock());
    return found;
}

// Sends a bare header back to the request's source, with the request's SREF, by which the sender
// can find its completion.
void reply(const uint8_t* request, uint16_t code) {
    uint8_t msg[COMINT_HDR_SIZE];
    comint_hdr_set(msg, code, 0, app_pid, bus_get16(request + COMINT_OFS_SRC), 0,
                   bus_get32(request + COMINT_OFS_SREF));
    comint_put_cmd(msg, 1);
}

// Serves both the true and the false answer. A callback ignores value and gets the whole message,
// header included, so it can tell the two apart by the command code.
void completeFlag(const uint8_t* msg, uint16_t value) {
    uint32_t reference = bus_get32(msg + COMINT_OFS_PREF);
    completion_t c = takeCompletion(reference, COMPLETION_FREE);
    if (c.kind == COMPLETION_FLAG) {
        *c.flag = value;
    } else if (c.kind == COMPLETION_CALLBACK) {
        c.fn(c.context, msg, COMINT_HDR_SIZE + bus_get16(msg + COMINT_OFS_LENGTH));
    }
}

}  // namespace

// Drops all routes and then makes the own PID local. Returns false if that PID lies outside the
// table.
bool routing_ini() {
    for (auto& e : local_routing_tab) {
        e.parameter.store(0, std::memory_order_relaxed);
        e.kind.store(ROUTING_UNREACHABLE, std::memory_order_release);
    }
    return routing_set_table_destination_local(app_pid);
}

const routing_entry_t* routing_get_next(uint16_t pid) {
    return pid < ROUTING_PIDS ? &local_routing_tab[pid] : &unreachable_entry;
}

// Both ends are inclusive, so equal PIDs set one entry. A range that is not plausible is refused
// before anything is written.
int routing_set_table_entries(const routing_route_t& entry, uint16_t first_pid, uint16_t last_pid) {
    if (first_pid >= ROUTING_PIDS || last_pid >= ROUTING_PIDS || first_pid > last_pid) {
        syslogx(LOG_ERR_P, "BaseCom2|routing_set_table_entries(): PID not plausible");
        return 0;
    }
    // The 32-bit counter can go past any 16-bit last_pid, so the loop ends.
    for (uint32_t pid = first_pid; pid <= last_pid; pid++) {
        local_routing_tab[pid].kind.store(entry.kind, std::memory_order_release);
        local_routing_tab[pid].parameter.store(entry.parameter, std::memory_order_release);
    }
    return 1;
}

bool routing_set_table_destination_local(uint16_t pid) {
    if (pid >= ROUTING_PIDS) {
        return false;
    }
    local_routing_tab[pid].kind.store(ROUTING_LOCAL, std::memory_order_release);
    local_routing_tab[pid].parameter.store(0, std::memory_order_release);
    return true;
}

namespace {

// Any participant may change the routes: a change from another PID is logged with its source.
void logForeignChange(const uint8_t* msg) {
    const uint16_t src = bus_get16(msg + COMINT_OFS_SRC);
    if (src != app_pid) {
        syslogx(LOG_INFO_P, "routing: table change 0x%X from PID 0x%02X",
                bus_get16(msg + COMINT_OFS_CMD), src);
    }
}

}  // namespace

// Data: first and last PID with 16 bits each, then kind and parameter with 32 bits each, 12 bytes
// in all.
void routing_set_table_entries_cmd(uint8_t* msg) {
    logForeignChange(msg);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    uint16_t first = bus_get16(p);
    uint16_t last = bus_get16(p + 2);
    routing_route_t route{bus_get32(p + 4), bus_get32(p + 8)};
    syslogx(LOG_DEBUG_P, "routing_set_table_entries_cmd entering start_pid %X, end_pid %X", first,
            last);
    int applied = routing_set_table_entries(route, first, last);
    reply(msg, applied == 1 ? CI_RETURN_TRUE : CI_RETURN_FALSE);
}

// Each record has 12 bytes: PID, kind and parameter. A length of 40 gives 3 records and leaves 4
// bytes unread. Records applied before a refused one remain in force although the answer is false;
// an empty list is answered with true.
void routing_set_table_entries_by_list_cmd(uint8_t* msg) {
    logForeignChange(msg);
    uint16_t length = bus_get16(msg + COMINT_OFS_LENGTH);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    bool all = true;
    // Every record is logged; after a refused one the rest are not applied.
    for (uint32_t n = length / 12; n > 0; n--, p += 12) {
        uint16_t pid = static_cast<uint16_t>(bus_get32(p));
        syslogx(LOG_DEBUG_P, "routing_set_table_entries_by_list_cmd entering pid %X", pid);
        if (all) {
            routing_route_t route{bus_get32(p + 4), bus_get32(p + 8)};
            all = routing_set_table_entries(route, pid, pid) == 1;
        }
    }
    reply(msg, all ? CI_RETURN_TRUE : CI_RETURN_FALSE);
}

// Sends no answer. Routes set earlier are lost and have to be set again.
void routing_initialize_routing_table_cmd(uint8_t* msg) {
    logForeignChange(msg);
    routing_ini();
}

void routing_return_cmd(uint8_t* msg) {
    completeFlag(msg, 1);
}

// Writes 0 into the flag, so a requester that must tell a refusal from a missing answer has to
// preset its flag to something other than 0 and 1.
void routing_return_false_cmd(uint8_t* msg) {
    completeFlag(msg, 0);
}

// Turns the message round in place, with data and length unchanged. All four fields are read
// before the first is written, because they are swapped in pairs.
void routing_bounce_cmd(uint8_t* msg) {
    uint16_t src = bus_get16(msg + COMINT_OFS_SRC);
    uint16_t dst = bus_get16(msg + COMINT_OFS_DST);
    uint32_t sref = bus_get32(msg + COMINT_OFS_SREF);
    uint32_t pref = bus_get32(msg + COMINT_OFS_PREF);
    bus_put16(msg + COMINT_OFS_SRC, dst);
    bus_put16(msg + COMINT_OFS_DST, src);
    bus_put32(msg + COMINT_OFS_SREF, pref);
    bus_put32(msg + COMINT_OFS_PREF, sref);
    bus_put16(msg + COMINT_OFS_CMD, CI_BOUNCE_RETURN);
    if (comint_queue_cmd(msg) != 1) {
        comint_error(COMINT_ERR_SEND, msg);
    }
}

// The callback gets only the data behind the header, unlike in routing_return_func, where it gets
// the whole message. A flag completion with this reference is left pending.
void routing_bounce_return_cmd(uint8_t* msg) {
    completion_t c = takeCompletion(bus_get32(msg + COMINT_OFS_PREF), COMPLETION_CALLBACK);
    if (c.kind == COMPLETION_CALLBACK) {
        c.fn(c.context, msg + COMINT_HDR_SIZE, bus_get16(msg + COMINT_OFS_LENGTH));
    }
}

void routing_return_func(uint8_t* msg) {
    completion_t c = takeCompletion(bus_get32(msg + COMINT_OFS_PREF), COMPLETION_CALLBACK);
    if (c.kind == COMPLETION_CALLBACK) {
        c.fn(c.context, msg, COMINT_HDR_SIZE + bus_get16(msg + COMINT_OFS_LENGTH));
    }
}

// The flag must stay valid while the completion is pending, since the answer is written straight
// through this pointer.
uint32_t routing_completion_flag(uint16_t* flag) {
    return flag == nullptr ? 0 : addCompletion(COMPLETION_FLAG, flag, nullptr, nullptr);
}

uint32_t routing_completion_callback(routing_completion_fn fn, void* context) {
    return fn == nullptr ? 0 : addCompletion(COMPLETION_CALLBACK, nullptr, fn, context);
}

// For a requester that stops waiting. A reference that is 0, already answered or replaced changes
// nothing.
void routing_completion_cancel(uint32_t reference) {
    takeCompletion(reference, COMPLETION_FREE);
}

// Also frees expired places while counting. 0 can mean as well that the lock was not obtained.
uint32_t routing_completion_pending() {
    if (semTake(completionLock(), WAIT_FOREVER) != OK) {
        return 0;
    }
    uint64_t now = tickGet();
    uint32_t pending = 0;
    for (auto& c : completions) {
        if (expired(c, now)) {
            c.kind = COMPLETION_FREE;
        }
        pending += c.kind != COMPLETION_FREE ? 1 : 0;
    }
    semGive(completionLock());
    return pending;
}
