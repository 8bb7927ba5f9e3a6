// Raster queues of the computed channels and the gateway inputs of blocks.
#include <cstring>
#include <new>

#include "bus/gw_meas.h"
#include "compute/awm_man.h"
#include "compute/awm_man_test_seams.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

// Each raster has a doubly linked queue: the head has no prev, the tail no next, and both ends are
// null when it is empty.
awm_sched_node_t* awm_cyclic_head[AWM_RASTER_QUEUES] = {};
awm_sched_node_t* awm_cyclic_tail[AWM_RASTER_QUEUES] = {};

namespace {

SEM_ID awm_sched_semaphore = nullptr;
// Goes up only for a non-zero handle from gw_setup_list and down only when awm_man_stop_gw_meas
// takes such a handle out of a cell.
std::atomic<uint32_t> gwLists{0};

// Indexed by raster number and compared with the tick k in awm_sched_cycle.
constexpr uint16_t RASTER_PERIOD_MS[AWM_RASTERS_RUN] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// Whether the queues may be used under `g`. Before the framework's start there is no semaphore
// and the queues are the starting task's alone.
bool guarded(const SemTry& g) {
    return g || awm_sched_semaphore == nullptr;
}

}  // namespace

// Must run before nodes are queued and while no other task uses the queues: the ends are reset
// without the semaphore and without freeing nodes. A repeated call keeps the semaphore it has.
uint8_t awm_sched_common_ini() {
    for (uint32_t r = 0; r < AWM_RASTER_QUEUES; ++r) {
        awm_cyclic_head[r] = nullptr;
        awm_cyclic_tail[r] = nullptr;
    }
    if (awm_sched_semaphore == nullptr)
        awm_sched_semaphore = semCCreate(SEM_Q_PRIORITY, 1);
    if (awm_sched_semaphore == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "awm_sched_common_ini(): semCCreate failed");
        return 0;
    }
    return 1;
}

namespace {

// A node for a raster that exists; nullptr otherwise or without memory.
awm_sched_node_t* makeNode(awm_op_fn op, void* argument, awm_meas_s* owner, uint16_t raster) {
    // This check lets queueAt and awm_sched_unqueue index the queue arrays by the node's raster
    // without checking again.
    if (raster >= AWM_RASTER_QUEUES)
        return nullptr;
    auto* n = new (std::nothrow) awm_sched_node_t{};
    if (n != nullptr)
        *n = awm_sched_node_t{op, argument, nullptr, nullptr, raster, owner};
    return n;
}

}  // namespace

namespace {

// Links a new node at the head or the tail of its raster's queue; nullptr (the node freed) when
// the queue is out of reach.
awm_sched_node_t* queueAt(awm_sched_node_t* n, bool atHead) {
    if (n == nullptr)
        return nullptr;
    SemTry g(awm_sched_semaphore, WAIT_FOREVER);
    if (!guarded(g)) {
        delete n;
        return nullptr;
    }
    // References to the array slots let one piece of code serve both ends, as assigning to end
    // moves the real head or tail.
    awm_sched_node_t*& end = (atHead ? awm_cyclic_head : awm_cyclic_tail)[n->raster];
    awm_sched_node_t*& other = (atHead ? awm_cyclic_tail : awm_cyclic_head)[n->raster];
    awm_sched_node_t* awm_sched_node_t::*outward =
        atHead ? &awm_sched_node_t::next : &awm_sched_node_t::prev;
    awm_sched_node_t* awm_sched_node_t::*inward =
        atHead ? &awm_sched_node_t::prev : &awm_sched_node_t::next;
    // The new node's inward link stays null from makeNode, which is what marks it as the outermost
    // node. In an empty queue it becomes the other end too.
    n->*outward = end;
    if (end != nullptr)
        end->*inward = n;
    else
        other = n;
    end = n;
    return n;
}

}  // namespace

// Nodes put at the head run before those already queued, so the last one added runs first. They
// carry no owner.
awm_sched_node_t* awm_sched_queue_head(awm_op_fn op, void* argument, uint16_t raster) {
    return queueAt(makeNode(op, argument, nullptr, raster), true);
}

awm_sched_node_t* awm_sched_queue_tail(awm_op_fn op, void* argument, awm_meas_s* owner,
                                       uint16_t raster) {
    return queueAt(makeNode(op, argument, owner, raster), false);
}

void awm_sched_unqueue(awm_sched_node_t* node) {
    if (node == nullptr)
        return;
    // Unlinked and freed also before the queue's semaphore is made (not guarded): a freed node
    // left in the queue would be worse than an unguarded unlink.
    SemLock g(awm_sched_semaphore);
    const uint16_t r = node->raster;
    // A missing neighbour means the node is an end, so the queue's own pointer moves instead.
    // Removing a sole node leaves both ends null.
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        awm_cyclic_head[r] = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        awm_cyclic_tail[r] = node->prev;
    // The node can no longer be reached from the queue here, so freeing it needs no semaphore.
    g.release();
    delete node;
}

// Runs the raster's nodes from head to tail and holds the semaphore for the whole walk, so
// awm_sched_unqueue cannot free a node under it. The next link is read after op returns, so an op
// must not remove its own node. A stop request takes effect at the next call, not within a walk.
void awm_sched_call(uint16_t raster, uint32_t timestamp) {
    if (AWM_sched_STOP.load(std::memory_order_relaxed) != 0 || raster >= AWM_RASTER_QUEUES)
        return;
    SemTry g(awm_sched_semaphore, WAIT_FOREVER);
    if (!guarded(g))
        return;  // the queue is out of reach: this cycle of the raster is skipped
    for (awm_sched_node_t* n = awm_cyclic_head[raster]; n != nullptr; n = n->next) {
        if (n->op != nullptr)
            n->op(n->argument, timestamp);
    }
}

// Runs each raster whose period divides k, fastest first: k = 20 runs rasters 0 to 4, and k = 0
// runs them all. meas_copy follows the nodes of its raster.
void awm_sched_cycle(uint32_t k, uint32_t timestamp, void (*meas_copy)(uint32_t, uint32_t)) {
    for (uint16_t i = 0; i < AWM_RASTERS_RUN; ++i) {
        if (k % RASTER_PERIOD_MS[i] != 0)
            continue;
        awm_sched_call(i, timestamp);
        if (meas_copy != nullptr)
            meas_copy(i, timestamp);
        // Raster 3 has period 10, so the adjustment comes at every tenth k, after that raster's
        // nodes and before the slower rasters.
        if (i == 3)
            awm_man_adjust();
    }
}

// Ten time stamp units make one k, so stamps 20 to 29 all give k = 2. Calling twice within such a
// span runs the same rasters twice.
void awm_sched_due(uint32_t timestamp) {
    awm_sched_cycle(timestamp / 10, timestamp, nullptr);
}

// Returns 0 on every path; success shows only as a non-zero handle in the cell. With address 0 no
// list is set up and the handle already in the cell is started.
uint32_t awm_man_setup_gw_meas(const awm_input_ref_t* ref, awm_input_cell_t* cell,
                               uint16_t raster) {
    if (gw_client_h == nullptr || ref == nullptr || cell == nullptr)
        return 0;
    if (ref->address != 0) {
        int32_t code;
        uint16_t sampleSize;
        // The code is the negated value width in bytes, and the sample size adds the four bytes
        // that awm_man_meas_read skips. An unknown type leaves the cell untouched.
        switch (ref->dtype) {
            case CHAN_SINT8:
            case CHAN_UINT8:
            case CHAN_BOOL:
                code = -1;
                sampleSize = 5;
                break;
            case CHAN_SINT16:
            case CHAN_UINT16:
                code = -2;
                sampleSize = 6;
                break;
            case CHAN_SINT32:
            case CHAN_UINT32:
            case CHAN_FLOAT:
                code = -4;
                sampleSize = 8;
                break;
            default:
                return 0;
        }
        // The top byte of the address selects the PID, with 0 standing for app_pid, and the low 24
        // bits go into the list: 0x05001234 gives PID 5 and 0x001234.
        uint16_t pid = static_cast<uint16_t>(ref->address >> 24);
        if (pid == 0)
            pid = app_pid;
        uint32_t list[4] = {static_cast<uint32_t>(code), ref->address & 0xFFFFFFu, 0, 0};
        // Rates 1 to 9 give 50 / p, so 2 gives 25; from 10 up, or without a positive rate, the
        // count is 5.
        const int p = raster2rate(raster);
        const uint32_t nodata = p > 0 && 5 * p < 50 ? static_cast<uint32_t>(50 / p) : 5u;
        // Type and validity are set before the cell is handed over, because awm_man_meas_read
        // decodes by the cell's type.
        cell->dtype.store(static_cast<uint8_t>(ref->dtype & 0xFF));
        cell->valid.store(0);
        const uint32_t h =
            gw_setup_list(gw_client_h, list, cell, 16, raster, pid, 0, 0, 1, 4, sampleSize, nodata);
        cell->handle.store(h);
        if (h != 0)
            gwLists.fetch_add(1);
    }
    gw_start_list(cell->handle.load());
    return 0;
}

void awm_man_stop_gw_meas(awm_input_cell_t* cell) {
    if (cell == nullptr)
        return;
    // The atomic exchange makes sure that of two concurrent stops only one kills the list and
    // lowers the count.
    const uint32_t h = cell->handle.exchange(0);
    if (h != 0) {
        gw_kill_list(h);
        gwLists.fetch_sub(1);
    }
}

uint16_t awm_man_gw_get_latency(const awm_input_cell_t* cell) {
    return cell != nullptr ? cell->latency.load() : 0;
}

uint32_t awm_man_gw_list_count() {
    return gwLists.load();
}

// Decodes the big-endian value behind the four leading bytes into raw, the bit pattern, and value,
// the number as float. On an error value becomes -1 and raw keeps its last content.
uint16_t awm_man_meas_read(uint32_t error, void* sample, void* user) {
    auto* cell = static_cast<awm_input_cell_t*>(user);
    if (cell == nullptr)
        return 1;
    if (error != 0 || sample == nullptr) {
        cell->value.store(-1.0f, std::memory_order_relaxed);
        cell->valid.store(0, std::memory_order_relaxed);
        return 1;
    }
    const uint8_t* v = static_cast<const uint8_t*>(sample) + 4;
    switch (cell->dtype.load(std::memory_order_relaxed)) {
        case CHAN_SINT8:
            cell->raw.store(v[0], std::memory_order_relaxed);
            cell->value.store(static_cast<int8_t>(v[0]), std::memory_order_relaxed);
            break;
        case CHAN_UINT8:
        case CHAN_BOOL:
            cell->raw.store(v[0], std::memory_order_relaxed);
            cell->value.store(v[0], std::memory_order_relaxed);
            break;
        case CHAN_SINT16:
        case CHAN_UINT16: {
            // The bytes FF FE give raw 65534, and a value of -2 when signed or 65534 when
            // unsigned.
            const uint16_t h = static_cast<uint16_t>((v[0] << 8) | v[1]);
            cell->raw.store(h, std::memory_order_relaxed);
            cell->value.store(cell->dtype.load() == CHAN_SINT16
                                  ? static_cast<float>(static_cast<int16_t>(h))
                                  : static_cast<float>(h),
                              std::memory_order_relaxed);
            break;
        }
        case CHAN_SINT32:
        case CHAN_UINT32:
        case CHAN_FLOAT: {
            const uint32_t w = (static_cast<uint32_t>(v[0]) << 24) |
                               (static_cast<uint32_t>(v[1]) << 16) |
                               (static_cast<uint32_t>(v[2]) << 8) | v[3];
            cell->raw.store(w, std::memory_order_relaxed);
            // A float is taken over bit by bit, so 0x3F800000 becomes 1.0. Integers beyond 24 bits
            // are rounded in value, while raw stays exact.
            const uint8_t t = cell->dtype.load();
            float f;
            if (t == CHAN_FLOAT)
                std::memcpy(&f, &w, sizeof f);
            else
                f = t == CHAN_SINT32 ? static_cast<float>(static_cast<int32_t>(w))
                                     : static_cast<float>(w);
            cell->value.store(f, std::memory_order_relaxed);
            break;
        }
        default:
            cell->valid.store(0, std::memory_order_relaxed);
            return 1;
    }
    // Relaxed stores set no order between raw, value and valid, so readers must not rely on the
    // three belonging to one sample.
    cell->valid.store(1, std::memory_order_relaxed);
    return 1;
}

// A missing latency is stored as 0, and a missing cell still counts as a successful start.
uint16_t awm_man_meas_start(uint32_t error, void* latency, void* user) {
    if (error != 0) {
        awm_man_measerr.fetch_add(1);
        return 0;
    }
    auto* cell = static_cast<awm_input_cell_t*>(user);
    if (cell != nullptr) {
        uint16_t l = 0;
        if (latency != nullptr)
            std::memcpy(&l, latency, sizeof l);
        cell->latency.store(l);
    }
    return 1;
}

uint16_t awm_man_meas_stop(uint32_t error, void*, void*) {
    if (error != 0) {
        awm_man_measerr.fetch_add(1);
        return 0;
    }
    return 1;
}

// Only logs: the cell is checked for null but not changed. The PID is read from the first two
// bytes of info.
uint16_t awm_man_meas_tout(uint32_t state, void* info, void* cell) {
    if (info == nullptr || cell == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_meas_tout: invalid arguments, errorstate %d  ",
                      static_cast<int>(state));
        return 1;
    }
    uint16_t pid;
    std::memcpy(&pid, info, sizeof pid);
    if (state == 6) {
        // During the first 4000 ms of awm_appl_ms a timeout is logged as a warning, later as an
        // error.
        SYSLOGX_FLOOD(awm_appl_ms() < 4000 ? LOG_WARN_P : LOG_ERR_P,
                      "awm_man_meas_tout: PID:0x%X timeout , errcnt %u", pid,
                      awm_man_measerr.load());
    } else if (state == 0) {
        SYSLOGX_FLOOD(LOG_DEBUG_P, "awm_man_meas_tout: PID:0x%X back online", pid);
    } else {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_meas_tout: PID:0x%X errorstate %d  ", pid,
                      static_cast<int>(state));
    }
    return 1;
}
