/*
 * Carries samples from a provider to a consumer through FIFOs named by handles. For a remote path
 * the provider creates a sending FIFO and sends 0x300; the consumer builds a receiving FIFO and
 * answers with its handle, and only then does the sending FIFO enter a per-raster sender list.
 * Send passes walk these lists and give the slots to the installed frame sender. A shared pending
 * table holds the half-made ends of both sides until they are answered, taken, closed or too old.
 * SerNet_man_ini has to run first, because it makes the locks and registers the command handlers.
 */
#include "bus/sernet_man.h"

#include <atomic>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/gw_meas.h"
#include "bus/routing.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

// Head of a chain that runs through each FIFO's own next field, so a FIFO can be in one list at a
// time. Without a lock the list counts as absent, and adding, removing and sending leave it alone.
struct sender_list_t {
    dynkomm_fifo_t* first;
    SEM_ID lock;
};
sender_list_t sender_online[SERNET_RASTERS];
sender_list_t sender_offline[SERNET_RASTERS];

// The list is worked out anew from raster and flags on each call, so neither may change while a
// FIFO is listed, or stopping would search the wrong list. Raster 3 with the queue flag gives
// sender_offline[3]; raster 20 and above give null.
sender_list_t* listOf(const dynkomm_fifo_t* fifo) {
    if (fifo->raster >= SERNET_RASTERS) {
        return nullptr;
    }
    return (fifo->flags & DYNKOMM_FLAG_QUEUE) != 0 ? &sender_offline[fifo->raster]
                                                   : &sender_online[fifo->raster];
}

const char* modeName(const dynkomm_fifo_t* fifo) {
    return (fifo->flags & DYNKOMM_FLAG_QUEUE) != 0 ? "offline" : "online";
}

constexpr uint16_t CMD_PATH_OPEN = 0x300;
constexpr uint16_t CMD_PATH_CLOSE = 0x301;
constexpr uint32_t PENDING_MAX = 256;
// Shorter than the completion timeout of routing, so an answer after 3 s can still arrive, but it
// finds no pending entry and is dropped.
constexpr uint32_t PENDING_LIMIT_MS = 3000;
// Compared after rounding up to a multiple of 4: a size of 1461 becomes 1464 and passes, 1465
// becomes 1468 and is refused.
constexpr uint16_t MAX_SLOT_SIZE = 1464;

// Paths not yet complete: a provider's sending FIFO awaiting its answer (with the completion
// of the list it serves), or a consumer's receiving FIFO awaiting the list that takes it.
enum pending_kind_e : uint8_t { PENDING_FREE = 0, PENDING_PROVIDER = 1, PENDING_CONSUMER = 2 };
// Found again by kind and handle together. Completion and context are filled for a provider entry
// and are 0 for a consumer entry.
struct pending_t {
    uint32_t handle;
    uint32_t age_ms;
    uint32_t completion;
    uint32_t context;
    uint8_t kind;
};
// Static storage starts zeroed, which makes each entry PENDING_FREE without any setup.
pending_t pending[PENDING_MAX];
// Never deleted: a failed take (the lock could not be made) leaves the table used unguarded
// rather than the requests refused.
SEM_ID pending_lock = nullptr;
// Only the pointer is stored, so the sender object must stay valid as long as passes can run. The
// release store and acquire load make its contents visible to the sending task.
std::atomic<const sernet_frame_sender_t*> frame_sender{nullptr};
std::atomic<void (*)()> receive_quiesce{nullptr};

// Takes the first free entry with age 0. False means all 256 are in use; callers then undo the
// path, since it would otherwise never expire.
bool pendingAdd(uint32_t handle, uint8_t kind, uint32_t completion, uint32_t context) {
    bool added = false;
    SemLock guard(pending_lock);
    for (auto& p : pending) {
        if (p.kind == PENDING_FREE) {
            p = pending_t{handle, 0, completion, context, kind};
            added = true;
            break;
        }
    }
    return added;
}

// Finds and frees an entry in one step under the lock, so of an answer, a close and the timeout
// only one gets it. Handle 0 never matches, and out may be null when only the removal matters.
bool pendingTake(uint32_t handle, uint8_t kind, pending_t* out) {
    bool found = false;
    SemLock guard(pending_lock);
    for (auto& p : pending) {
        if (p.kind == kind && p.handle == handle && handle != 0) {
            if (out != nullptr) {
                *out = p;
            }
            p.kind = PENDING_FREE;
            found = true;
            break;
        }
    }
    return found;
}

// For a source whose peer handle is already known, so it is listed at once. Listing gives no
// result: a non-null return shows that the FIFO exists, not that a list took it.
dynkomm_fifo_t* createSource(uint32_t handle, uint16_t src_pid, uint32_t peer_handle,
                             uint16_t dst_pid, uint16_t raster, uint16_t slots, uint16_t slot_size,
                             uint16_t flags) {
    dynkomm_fifo_t* f =
        dynkomm_fifo_create(handle, src_pid, peer_handle, dst_pid, raster, slots, slot_size, flags);
    if (f != nullptr) {
        SerNet_man_start_sending(f);
    }
    return f;
}

// A sink has no separate peer: its own handle serves as peer handle too, and the destination is
// this process.
dynkomm_fifo_t* createSink(uint32_t handle, uint16_t src_pid, uint16_t raster, uint16_t slots,
                           uint16_t slot_size, uint16_t flags) {
    return dynkomm_fifo_create(handle, src_pid, handle, app_pid, raster, slots, slot_size, flags);
}

// Release goes through SerNet_man_release_fifo, not straight to dynkomm_fifo_release, so that the
// wait for the network receivers is part of it.
const dynkomm_path_ops_t path_ops = {createSource, createSink, SerNet_man_stop_sending,
                                     SerNet_man_release_fifo};

// The completion of a path request, through the own command queue.
bool sendCompletion(uint16_t own_pid, uint32_t completion, uint32_t context, uint32_t fifo_ref,
                    uint32_t consumer_ref, uint16_t answer_pid) {
    // Payload: context at 0, FIFO reference at 4, consumer reference at 8, answering PID at 12;
    // the last two bytes stay 0. SerNet_man_send_openreply uses the same layout, and the reply
    // handler reads it.
    uint8_t msg[COMINT_HDR_SIZE + 16] = {};
    comint_hdr_set(msg, CI_RETURN_FUNC, 16, own_pid, own_pid, fifo_ref, completion);
    uint8_t* p = msg + COMINT_HDR_SIZE;
    bus_put32(p, context);
    bus_put32(p + 4, fifo_ref);
    bus_put32(p + 8, consumer_ref);
    bus_put16(p + 12, answer_pid);
    return comint_put_cmd(msg, 1) == 1;
}

// A path that could not be made: its handle goes at once, the completion reports no FIFO.
uint32_t failedOpen(uint32_t handle, uint16_t own_pid, uint32_t completion, uint32_t context) {
    // No FIFO was bound to the handle, so only the handle itself is given back.
    if (handle != 0) {
        dynkomm_free_magic_direct(handle);
    }
    sendCompletion(own_pid, completion, context, 0, 0, own_pid);
    return 0;
}

}  // namespace

// Chooses between three cases: a FIFO within this process, an error when requester and owner are
// the same but not this process, and otherwise a remote path. A remote path returns its handle
// before the consumer has answered, so a nonzero result does not yet mean that the path is
// complete.
uint32_t dynkomm_openpath(uint16_t own_pid, uint16_t requester_pid, uint16_t sample_size,
                          uint16_t raster, uint16_t slots, uint16_t queue_flag, uint32_t completion,
                          uint32_t context) {
    // Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
    uint16_t slot_size = static_cast<uint16_t>((sample_size + 3u) & ~3u);
    uint16_t flags = queue_flag != 0 ? DYNKOMM_FLAG_QUEUE : 0;
    if (requester_pid == own_pid && own_pid == app_pid) {
        // The local FIFO is named by a FIFO handle: the reference handed out resolves only to
        // this live FIFO.
        uint32_t handle = dynkomm_get_magic();
        dynkomm_fifo_t* f = handle != 0
                                ? dynkomm_fifo_create_local(handle, raster, slots, slot_size, flags)
                                : nullptr;
        if (f == nullptr) {
            if (handle != 0) {
                dynkomm_free_magic_direct(handle);
            }
            sendCompletion(own_pid, completion, context, 0, 0, own_pid);
            return 0;
        }
        // One FIFO serves both ends, so both references are the same handle. If the completion
        // cannot be queued, nobody would learn of the FIFO, so it is freed at once.
        if (!sendCompletion(own_pid, completion, context, handle, handle, own_pid)) {
            dynkomm_fifo_free(handle);
            return 0;
        }
        return handle;
    }
    if (requester_pid == own_pid) {
        // This case sends no completion; the returned 0 is the only sign to the caller.
        dynkomm_error(DYNKOMM_ERR_LOCAL_PATH_PID, nullptr);
        return 0;
    }
    uint32_t kind = routing_get_next(requester_pid)->kind.load(std::memory_order_acquire);
    return dynkomm_open_serial_network_path(own_pid, requester_pid, slot_size, raster, slots,
                                            queue_flag, completion, context, kind);
}

namespace {

// Copies into a zeroed buffer of full message size, because the reply handler takes a writable
// message: shorter data leaves zeros behind it, longer data is cut.
void pathAnswer(void*, const uint8_t* data, uint32_t length) {
    uint8_t msg[COMINT_MSG_SIZE] = {};
    memcpy(msg, data, length < sizeof msg ? length : sizeof msg);
    dynkomm_open_serial_network_path_reply(msg);
}

}  // namespace

// Builds the sending half and asks the requester for the other. The FIFO starts with peer handle 0
// and stays out of the sender lists until the reply supplies the real one.
uint32_t dynkomm_open_serial_network_path(uint16_t own_pid, uint16_t requester_pid,
                                          uint16_t slot_size, uint16_t raster, uint16_t slots,
                                          uint16_t queue_flag, uint32_t completion,
                                          uint32_t context, uint32_t route_kind) {
    uint16_t flags = queue_flag != 0 ? DYNKOMM_FLAG_QUEUE : 0;
    // Sizes the sending FIFO only: more than one slot is used just for the two network routes. The
    // caller's slots value travels in the request and sizes the receiving FIFO.
    uint16_t send_slots = route_kind == ROUTING_ETHERNET || route_kind == ROUTING_LOCAL_SOCKET
                              ? dynkomm_offline_slots(raster)
                              : 1;
    uint32_t handle = dynkomm_fifo_reserve(requester_pid);
    dynkomm_fifo_t* f = handle != 0 ? dynkomm_fifo_create(handle, own_pid, 0, requester_pid, raster,
                                                          send_slots, slot_size, flags)
                                    : nullptr;
    if (f == nullptr) {
        return failedOpen(handle, own_pid, completion, context);
    }
    uint32_t answer = routing_completion_callback(pathAnswer, nullptr);
    uint8_t msg[COMINT_HDR_SIZE + 20] = {};
    comint_hdr_set(msg, CMD_PATH_OPEN, 20, own_pid, requester_pid, handle, answer);
    uint8_t* p = msg + COMINT_HDR_SIZE;
    bus_put16(p, own_pid);
    bus_put16(p + 2, requester_pid);
    bus_put16(p + 4, raster);
    bus_put16(p + 6, slot_size);
    bus_put32(p + 8, context);
    bus_put16(p + 12, slots);
    bus_put16(p + 14, flags);
    // The pending entry is made before the request goes out, so even an immediate answer finds it.
    // The undo below serves all three failures; taking an entry that was never added just returns
    // false.
    if (answer == 0 || !pendingAdd(handle, PENDING_PROVIDER, completion, context) ||
        comint_put_cmd(msg, 1) != 1) {
        routing_completion_cancel(answer);
        pendingTake(handle, PENDING_PROVIDER, nullptr);
        // The FIFO is not in a sender list yet, so it can be freed without stopping it first.
        if (!dynkomm_fifo_free(handle)) {
            syslogx(LOG_ERR_P,
                    "dynkomm_open_serial_network_path() freeing f %X after comint failed", handle);
        }
        sendCompletion(own_pid, completion, context, 0, 0, own_pid);
        return 0;
    }
    return handle;
}

// The consumer echoes our FIFO handle as the sender reference, which leads back to the pending
// entry and the FIFO.
void dynkomm_open_serial_network_path_reply(uint8_t* msg) {
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    pending_t p{};
    dynkomm_fifo_t* f = nullptr;
    // The PID at offset 12 ends at byte 14, hence the minimum length. Taking the entry first makes
    // a repeated or late answer end here without effect.
    if (h.length < 14 || !pendingTake(h.sender_ref, PENDING_PROVIDER, &p) ||
        dynkomm_get_fifo(h.sender_ref, &f) != 1) {
        return;
    }
    const uint8_t* pl = msg + COMINT_HDR_SIZE;
    uint32_t handle = bus_get32(pl + 4);
    uint32_t consumer_ref = bus_get32(pl + 8);
    uint16_t pid = bus_get16(pl + 12);
    // Handle 0 is the consumer's refusal: the sending FIFO goes, and the list is told with both
    // references 0.
    if (handle == 0) {
        if (!dynkomm_fifo_free(h.sender_ref)) {
            syslogx(LOG_ERR_P, "dynkomm_open_serial_network_path_reply() fifo f %X already freed?",
                    h.sender_ref);
        }
        sendCompletion(app_pid, p.completion, p.context, 0, 0, pid);
        return;
    }
    // Both fields must be set before the FIFO is listed, because a send pass copies them into the
    // header of each frame.
    f->peer_handle = handle;
    f->dst_pid = pid;
    sendCompletion(app_pid, p.completion, p.context, h.sender_ref, consumer_ref, pid);
    SerNet_man_start_sending(f);
}

void dynkomm_closepath(uint16_t own_pid, dynkomm_fifo_t* fifo, uint16_t requester_pid) {
    if (fifo == nullptr) {
        return;
    }
    if (requester_pid == own_pid) {
        // The marker is checked before the handle is used, so a FIFO no longer marked alive is
        // logged and not freed again.
        if (fifo->marker.load(std::memory_order_acquire) != DYNKOMM_MARKER_ALIVE ||
            !dynkomm_fifo_free(fifo->own_handle)) {
            syslogx(LOG_ERR_P, "dynkomm_closepath() fifo f %X already freed?",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(fifo)));
        }
        return;
    }
    dynkomm_close_SerNet_path(fifo, requester_pid);
}

// The handles and the destination are copied first, since the FIFO may be gone once it is freed
// and the close message still needs them. That message goes out even if the FIFO was not listed.
void dynkomm_close_SerNet_path(dynkomm_fifo_t* fifo, uint16_t requester_pid) {
    uint32_t own = fifo->own_handle;
    uint32_t peer = fifo->peer_handle;
    uint16_t dst = fifo->dst_pid;
    if (!SerNet_man_stop_sending(fifo)) {
        syslogx(LOG_ERR_P,
                "dynkomm_close_SerNet_path(): tried to stop not listed fifo 0x%08X, pid 0x%02X",
                own, requester_pid);
    } else {
        // Freed only after a successful stop: a send pass holds the list lock while it reads the
        // FIFO, so none can be using it now.
        dynkomm_fifo_free(own);
    }
    uint8_t msg[COMINT_HDR_SIZE + 8] = {};
    comint_hdr_set(msg, CMD_PATH_CLOSE, 8, app_pid, dst, 0, 0);
    bus_put32(msg + COMINT_HDR_SIZE, peer);
    bus_put16(msg + COMINT_HDR_SIZE + 4, dst);
    bus_put16(msg + COMINT_HDR_SIZE + 6, requester_pid);
    comint_put_cmd(msg, 1);
}

// ---- consumer side -----------------------------------------------------------------------------

dynkomm_fifo_t* SerNet_man_reserve(uint16_t slot_size, uint16_t slots, uint16_t flags,
                                   uint16_t raster, uint16_t source_pid,
                                   uint32_t provider_reference) {
    // Only allocates and fills in the FIFO; it has no table entry yet. Until dynkomm_fifo_set
    // succeeds it must be released by pointer, afterwards by handle.
    dynkomm_fifo_t* f = dynkomm_fifo_alloc(slots, slot_size, flags);
    if (f == nullptr) {
        return nullptr;
    }
    f->own_handle = provider_reference;
    f->peer_handle = 0;
    f->transport = DYNKOMM_TRANSPORT_LOCAL;
    f->src_pid = source_pid;
    f->dst_pid = app_pid;
    f->raster = raster;
    return f;
}

// Answers the provider with its own references: its FIFO handle as sender reference, its
// completion as peer reference. Handle 0 tells it that no receiving FIFO exists.
void SerNet_man_send_openreply(uint16_t provider_pid, uint32_t completion,
                               uint32_t provider_fifo_reference, uint32_t context, uint32_t handle,
                               uint16_t own_pid, dynkomm_fifo_t* fifo) {
    uint8_t msg[COMINT_HDR_SIZE + 16] = {};
    comint_hdr_set(msg, CI_RETURN_FUNC, 16, own_pid, provider_pid, provider_fifo_reference,
                   completion);
    uint8_t* p = msg + COMINT_HDR_SIZE;
    bus_put32(p, context);
    bus_put32(p + 4, handle);
    bus_put32(p + 8, handle);
    bus_put16(p + 12, own_pid);
    // The provider will never learn this handle, so the receiving FIFO is freed now instead of
    // waiting for its 3 s to pass.
    if (comint_put_cmd(msg, 1) != 1 && handle != 0) {
        pendingTake(handle, PENDING_CONSUMER, nullptr);
        dynkomm_fifo_free(handle);
        (void)fifo;
    }
}

// Builds the receiving half of a path or passes the request on to the PID it is meant for. Each
// failure on the way ends in a reply with handle 0, so the provider need not wait for a timeout.
void SerNet_man_openpath(uint8_t* msg) {
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    uint16_t src = bus_get16(p);
    uint16_t dst = bus_get16(p + 2);
    uint16_t raster = bus_get16(p + 4);
    uint16_t slot_size = static_cast<uint16_t>((bus_get16(p + 6) + 3u) & ~3u);
    uint32_t context = bus_get32(p + 8);
    uint16_t slots = bus_get16(p + 12);
    // Only the queue flag is accepted from the message; other bits are dropped.
    uint16_t flags = bus_get16(p + 14) & DYNKOMM_FLAG_QUEUE;
    if (dst != app_pid) {
        uint32_t kind = routing_get_next(dst)->kind.load(std::memory_order_acquire);
        // A local route is not enough here, as the destination is another PID and the message
        // would come back to this process.
        bool reachable = kind == ROUTING_ETHERNET || kind == ROUTING_LOCAL_SOCKET;
        bus_put16(msg + COMINT_OFS_DST, dst);
        bus_put16(msg + COMINT_OFS_SRC, app_pid);
        if (!reachable || comint_put_cmd(msg, 1) != 1) {
            // h was read before the header was rewritten, so the refusal still reaches the
            // original sender.
            SerNet_man_send_openreply(h.src_pid, h.peer_ref, h.sender_ref, context, 0, app_pid,
                                      nullptr);
        }
        return;
    }
    uint32_t handle = 0;
    dynkomm_fifo_t* f = nullptr;
    if (raster < SERNET_RASTERS && slot_size <= MAX_SLOT_SIZE && slot_size > 0) {
        f = SerNet_man_reserve(slot_size, slots, flags, raster, src, h.sender_ref);
    }
    if (f != nullptr) {
        handle = dynkomm_get_magic();
        // Until the FIFO is bound, handle and memory are given back separately; once bound,
        // dynkomm_fifo_free takes the handle alone.
        if (handle == 0 || !dynkomm_fifo_set(handle, f)) {
            if (handle != 0) {
                dynkomm_free_magic_direct(handle);
            }
            SerNet_man_release_fifo(f);
            handle = 0;
        } else if (!pendingAdd(handle, PENDING_CONSUMER, 0, 0)) {
            dynkomm_fifo_free(handle);
            handle = 0;
        }
    }
    SerNet_man_send_openreply(h.src_pid, h.peer_ref, h.sender_ref, context, handle, app_pid, f);
}

void SerNet_man_closepath(uint8_t* msg) {
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    uint32_t handle = bus_get32(p);
    uint16_t consumer = bus_get16(p + 6);
    if (consumer != app_pid) {
        bus_put16(msg + COMINT_OFS_DST, consumer);
        bus_put16(msg + COMINT_OFS_SRC, app_pid);
        bus_put16(msg + COMINT_HDR_SIZE + 4, app_pid);
        comint_put_cmd(msg, 1);
        return;
    }
    dynkomm_fifo_t* f = nullptr;
    // Only the PID that fills a FIFO may close it; a request from another one is logged and
    // changes nothing.
    if (dynkomm_get_fifo(handle, &f) == 1 && f->src_pid != h.src_pid) {
        syslogx(LOG_ERR_P, "SerNet_man_closepath(): fifo 0x%08X not from pid 0x%02X, ignored",
                handle, h.src_pid);
        return;
    }
    // The gateway lets go of the FIFO before it is released.
    gw_fifo_detach(handle);
    // The entry goes before the FIFO, so that the timeout does not free the same handle a second
    // time.
    pendingTake(handle, PENDING_CONSUMER, nullptr);
    dynkomm_fifo_free(handle);
}

// Ends the ageing; from here on the FIFO lives until its path is closed. A handle that has already
// expired is ignored.
void SerNet_man_path_activated(uint32_t handle) {
    pendingTake(handle, PENDING_CONSUMER, nullptr);
}

// Works in two steps: expired entries are collected and cleared under the lock, then their FIFOs
// are freed without it, because releasing may wait for the receivers. The caller's stack must hold
// the 1024 bytes of the handle array.
void SerNet_man_10ms() {
    if (pending_lock == nullptr) {
        return;
    }
    uint32_t expired[PENDING_MAX];
    uint32_t n = 0;
    SemLock guard(pending_lock);
    for (auto& p : pending) {
        if (p.kind == PENDING_FREE) {
            continue;
        }
        // Age counts calls, not clock time: an entry stands at 2990 after 299 calls and expires on
        // the 300th.
        p.age_ms += 10;
        if (p.age_ms >= PENDING_LIMIT_MS) {
            // A provider's sending FIFO goes with its list, which gives up at the same time.
            if (p.kind == PENDING_CONSUMER) {
                expired[n++] = p.handle;
            }
            p.kind = PENDING_FREE;
        }
    }
    guard.release();
    for (uint32_t i = 0; i < n; i++) {
        // As in SerNet_man_closepath, the gateway has to let go before the FIFO is freed.
        gw_fifo_detach(expired[i]);
        dynkomm_fifo_free(expired[i]);
    }
}

// Counts both kinds, so providers still waiting for an answer are included.
uint32_t SerNet_man_pending_count() {
    uint32_t n = 0;
    SemLock guard(pending_lock);
    for (auto& p : pending) {
        n += p.kind != PENDING_FREE ? 1 : 0;
    }
    return n;
}

// ---- send passes -------------------------------------------------------------------------------

void SerNet_man_set_receive_quiesce(void (*quiesce)()) {
    receive_quiesce.store(quiesce, std::memory_order_release);
}

void SerNet_man_set_frame_sender(const sernet_frame_sender_t* sender) {
    frame_sender.store(sender, std::memory_order_release);
}

namespace {

// Sends from one list with its lock held throughout, so starting or stopping a FIFO waits for the
// pass to end. Online mode uses up at most one slot per FIFO and pass, sent or not; offline mode
// goes on until the FIFO is empty or the transport refuses. With three slots waiting and room for
// two, offline sends two and keeps the third, while online sends one and leaves two.
void sendPass(sender_list_t* l, uint32_t raster, bool offline) {
    if (l->lock == nullptr) {
        return;
    }
    if (semTake(l->lock, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "SerNet_man_sender: semTake() has failed on raster-idx 0x%lx %s",
                static_cast<unsigned long>(raster), offline ? "offline" : "online");
        return;
    }
    // Loaded once, so the whole pass uses the same sender even if another is installed meanwhile.
    const sernet_frame_sender_t* sender = frame_sender.load(std::memory_order_acquire);
    for (dynkomm_fifo_t* f = l->first; f != nullptr; f = f->next) {
        const uint8_t* s;
        // Reading does not use the slot up; only dynkomm_readdone does, which is why a refused
        // slot can be offered again.
        while ((s = dynkomm_read(f)) != nullptr) {
            uint8_t hdr[DYNKOMM_HDR_SIZE];
            dynkomm_hdr_write(dynkomm_hdr_t{f->dst_pid, f->slot_size, f->peer_handle}, hdr);
            // With no sender installed, online slots are still used up below, while offline slots
            // stay in their FIFO.
            auto send = sender == nullptr ? nullptr
                        : offline         ? sender->send_offline
                                          : sender->send_online;
            // A queue-mode slot the transport did not take stays for the next tick.
            if (send == nullptr || send(hdr, s, f->slot_size) != 1) {
                if (offline) {
                    // Leaves this FIFO only; the next one in the list is still tried.
                    break;
                }
            }
            dynkomm_readdone(f);
            if (!offline) {
                break;
            }
        }
    }
    semGive(l->lock);
}

}  // namespace

void SerNet_man_sender_online(uint32_t raster) {
    if (raster < SERNET_RASTERS) {
        sendPass(&sender_online[raster], raster, false);
    }
}

void SerNet_man_sender_offline(uint32_t raster) {
    if (raster < SERNET_RASTERS) {
        sendPass(&sender_offline[raster], raster, true);
    }
}

// The argument of flush chooses the mode: 0 for online here, 1 for offline below.
void SerNet_man_flush_online() {
    const sernet_frame_sender_t* sender = frame_sender.load(std::memory_order_acquire);
    if (sender != nullptr && sender->flush != nullptr) {
        sender->flush(0);
    }
}

void SerNet_man_flush_offline() {
    const sernet_frame_sender_t* sender = frame_sender.load(std::memory_order_acquire);
    if (sender != nullptr && sender->flush != nullptr) {
        sender->flush(1);
    }
}

// Only logs the peer reference of the message, with flood limiting; nothing is released.
void dynkomm_tidy_up(uint8_t* msg) {
    SYSLOGX_FLOOD(LOG_WARN_P, "dynkomm_tidy_up(): mem leak:  fifo will remain 0x%08x",
                  bus_get32(msg + COMINT_OFS_PREF));
}

// Can be run again: existing locks are kept and the lists are emptied, without freeing the FIFOs
// in them. If a list lock cannot be made it returns early, before the path operations and handlers
// are registered.
void SerNet_man_ini() {
    for (uint32_t r = 0; r < SERNET_RASTERS; r++) {
        // Cleared without taking the lock, so no send pass may be running at this time.
        sender_online[r].first = nullptr;
        if (sender_online[r].lock == nullptr) {
            sender_online[r].lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        }
        if (sender_online[r].lock == nullptr) {
            syslogx(LOG_ERR_P, "SerNet_man_ini: SemMCreate() has failed on raster-idx 0x%lx online",
                    static_cast<unsigned long>(r));
            return;
        }
        sender_offline[r].first = nullptr;
        if (sender_offline[r].lock == nullptr) {
            sender_offline[r].lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        }
        if (sender_offline[r].lock == nullptr) {
            syslogx(LOG_ERR_P,
                    "SerNet_man_ini: SemMCreate() has failed on raster-idx 0x%lx offline",
                    static_cast<unsigned long>(r));
            return;
        }
    }
    if (pending_lock == nullptr) {
        pending_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    dynkomm_set_path_ops(&path_ops);
    ci_register_handler(0x1100, dynkomm_tidy_up);
    ci_register_handler(CMD_PATH_OPEN, SerNet_man_openpath);
    ci_register_handler(CMD_PATH_CLOSE, SerNet_man_closepath);
}

// Adds at the head, so the newest FIFO is served first. It must not be listed already: adding the
// head again would point its next at itself, and a walk would never end. If no list is available,
// the FIFO is simply not sent.
void SerNet_man_start_sending(dynkomm_fifo_t* fifo) {
    sender_list_t* l = listOf(fifo);
    if (l == nullptr || l->lock == nullptr) {
        return;
    }
    if (semTake(l->lock, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "SerNet_man_start_sending: semTake() has failed on raster-idx 0x%lx %s",
                static_cast<unsigned long>(fifo->raster), modeName(fifo));
        return;
    }
    fifo->next = l->first;
    l->first = fifo;
    semGive(l->lock);
}

// True only if the FIFO was found and unlinked; no send pass then reaches it, and the caller may
// free it. False also covers null, a raster out of range and a missing or failed lock.
bool SerNet_man_stop_sending(dynkomm_fifo_t* fifo) {
    if (fifo == nullptr) {
        return false;
    }
    sender_list_t* l = listOf(fifo);
    if (l == nullptr || l->lock == nullptr) {
        return false;
    }
    if (semTake(l->lock, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "SerNet_man_stop_sending: semTake() has failed on raster-idx 0x%lx %s",
                static_cast<unsigned long>(fifo->raster), modeName(fifo));
        return false;
    }
    bool found = false;
    // link points at the pointer that leads to the current FIFO, so the head needs no special
    // case: removing B from A, B, C writes C into A's next, and removing A writes B into first.
    for (dynkomm_fifo_t** link = &l->first; *link != nullptr; link = &(*link)->next) {
        if (*link == fifo) {
            *link = fifo->next;
            fifo->next = nullptr;
            found = true;
            break;
        }
    }
    semGive(l->lock);
    return found;
}

// Frees by pointer, after waiting for the network receivers if another PID fills the FIFO. FIFOs
// filled by this process skip the wait.
bool SerNet_man_release_fifo(dynkomm_fifo_t* fifo) {
    void (*quiesce)() = receive_quiesce.load(std::memory_order_acquire);
    // A FIFO that another PID fills is written by the network receivers.
    if (fifo != nullptr && quiesce != nullptr && fifo->src_pid != app_pid) {
        quiesce();
    }
    return dynkomm_fifo_release(fifo);
}

void SerNet_man_1s() {}

bool sernet_man_fifo_prepare_sink(uint32_t handle) {
    return dynkomm_fifo_prepare(handle);
}

// Takes the peer handle before the own handle, the reverse of createSource. Queue mode gets the
// offline slot count of the raster, online mode 4 slots.
dynkomm_fifo_t* sernet_man_fifo_create_source(uint32_t peer_handle, uint32_t own_handle,
                                              uint16_t src_pid, uint16_t dst_pid, uint16_t raster,
                                              uint16_t slot_size, uint16_t flags) {
    uint16_t slots = (flags & DYNKOMM_FLAG_QUEUE) != 0 ? dynkomm_offline_slots(raster) : 4;
    return createSource(own_handle, src_pid, peer_handle, dst_pid, raster, slots, slot_size, flags);
}

// Only takes the FIFO out of its sender list; its memory and handle remain.
bool sernet_man_fifo_delete_source(dynkomm_fifo_t* fifo) {
    return fifo != nullptr && SerNet_man_stop_sending(fifo);
}

bool sernet_man_fifo_delete_sink(dynkomm_fifo_t* fifo) {
    return SerNet_man_release_fifo(fifo);
}

// Locks one list after another, so the sum is not a snapshot of a single moment when FIFOs are
// being added or removed.
uint32_t SerNet_man_sending_count() {
    uint32_t n = 0;
    for (auto* lists : {sender_online, sender_offline}) {
        for (uint32_t r = 0; r < SERNET_RASTERS; r++) {
            if (lists[r].lock == nullptr) {
                continue;
            }
            SemLock guard(lists[r].lock);
            for (dynkomm_fifo_t* f = lists[r].first; f != nullptr; f = f->next) {
                n++;
            }
        }
    }
    return n;
}
