/*
 * Creates, looks up, fills, drains and removes sample FIFOs that are named by handles. A handle's
 * low 16 bits pick an entry in dynkomm_entries, which goes from prepared to active when a FIFO is
 * built and back to reserved when it is taken down; entry_lock guards these changes. FIFOs that
 * reach another process are built, and where hooks exist also released, through the path_ops
 * table. The data calls take no lock: the writer pairs dynkomm_write with dynkomm_writedone, the
 * reader dynkomm_read with dynkomm_readdone, and the two sides meet in atomic indices or in the
 * newest word. dynkomm_ini must run before handles are requested.
 */
#include "bus/dynkomm_fifo.h"
#include "bus/dynkomm_fifo_test_seams.h"

#include <cstring>
#include <new>

#include "bus/routing.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

// Ring of the latest path errors; dynkomm_error_ctr counts them all and its low three bits pick
// the entry to overwrite.
dynkomm_err_entry_t dynkomm_err_mem[DYNKOMM_ERR_ENTRIES];
uint32_t dynkomm_error_ctr = 0;
magicNumber_table_t* dynkomm_magics = nullptr;

namespace {

// Bit 31 of the newest word: set by the writer with each new sample, cleared when the reader takes
// it. It lies between the slot number (bits 0 to 15) and the write count (bits 32 to 63).
constexpr uint64_t NEWEST_FRESH = 1ull << 31;
// One slot for the writer, one for the reader and one parked in the newest word.
constexpr uint16_t LATEST_MIN_PHYSICAL_SLOTS = 3;
constexpr uint16_t LATEST_LINK_SLOTS = 4;
constexpr std::align_val_t FIFO_ALIGN{64};

// A handle's state and its FIFO. The pointer is null while the entry is reserved or prepared.
struct entry_t {
    uint32_t state;
    dynkomm_fifo_t* fifo;
};
entry_t dynkomm_entries[MAGIC_TABLE_SLOTS];
// Orders the entries' state changes. It is never deleted: before dynkomm_ini made it (or when it
// could not be made) the entries are used unguarded rather than refused.
SEM_ID entry_lock = nullptr;
// Only the pointer is kept, so the table behind it must stay valid while it is set. While it is
// null, links to other processes cannot be made and releases fall back to dynkomm_fifo_release.
std::atomic<const dynkomm_path_ops_t*> path_ops{nullptr};

// Packs everything the two sides exchange into one word, so a single atomic exchange hands it
// over. Count 5, slot 2, fresh gives 0x0000000580000002.
uint64_t packNewest(uint32_t count, uint32_t slot, bool fresh) {
    return (static_cast<uint64_t>(count) << 32) | (fresh ? NEWEST_FRESH : 0) | (slot & 0xFFFF);
}
uint32_t newestSlot(uint64_t v) {
    return static_cast<uint32_t>(v & 0xFFFF);
}
uint32_t newestCount(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}

bool queueMode(const dynkomm_fifo_t* f) {
    return (f->flags & DYNKOMM_FLAG_QUEUE) != 0;
}
bool alive(const dynkomm_fifo_t* f) {
    return f->marker.load(std::memory_order_acquire) == DYNKOMM_MARKER_ALIVE;
}
uint8_t* slotAt(const dynkomm_fifo_t* f, uint32_t slot) {
    return f->slot_base + static_cast<size_t>(f->slot_size) * slot;
}

// The own process is tested first, so routing is asked about foreign pids alone. A route that is
// neither Ethernet nor local socket counts as local.
uint16_t transportOf(uint16_t dst_pid) {
    if (dst_pid == app_pid) {
        return DYNKOMM_TRANSPORT_LOCAL;
    }
    uint32_t kind = routing_get_next(dst_pid)->kind.load(std::memory_order_acquire);
    if (kind == ROUTING_ETHERNET) {
        return DYNKOMM_TRANSPORT_ETH;
    }
    return kind == ROUTING_LOCAL_SOCKET ? DYNKOMM_TRANSPORT_LOCSOCK : DYNKOMM_TRANSPORT_LOCAL;
}

// A FIFO built by the path manager may need more undone than the plain release does, so its hook
// takes precedence when there is one.
bool releaseByOwner(dynkomm_fifo_t* fifo) {
    const dynkomm_path_ops_t* ops = path_ops.load(std::memory_order_acquire);
    if (ops != nullptr && ops->release != nullptr) {
        return ops->release(fifo);
    }
    return dynkomm_fifo_release(fifo);
}

// A send pass may be walking the FIFO's sender list: the FIFO leaves it first.
bool descheduleAndRelease(dynkomm_fifo_t* fifo) {
    const dynkomm_path_ops_t* ops = path_ops.load(std::memory_order_acquire);
    if (ops != nullptr && ops->deschedule != nullptr) {
        // The result is not tested: false means that the FIFO was in no sender list, which is no
        // obstacle to releasing it.
        ops->deschedule(fifo);
    }
    return releaseByOwner(fifo);
}

}  // namespace

void dynkomm_set_path_ops(const dynkomm_path_ops_t* ops) {
    path_ops.store(ops, std::memory_order_release);
}

// A power of two shares no bit with its predecessor: 8 & 7 is 0, but 12 & 11 is 8. Zero needs the
// lower bound, since 0 & (0 - 1) is 0 as well. The ring depends on this: indices run freely
// through 2^32, and only a power of two keeps the masked slot order unbroken at the wrap.
bool dynkomm_slots_valid(uint32_t slots) {
    return slots >= 1 && slots <= DYNKOMM_MAX_SLOTS && (slots & (slots - 1)) == 0;
}

// Each value must be a power of two, or dynkomm_fifo_alloc refuses the FIFO.
uint16_t dynkomm_offline_slots(uint16_t raster) {
    switch (raster) {
        case 0:
        case 10:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
            return 512;
        case 1:
            return 256;
        case 2:
            return 128;
        case 3:
            return 64;
        case 4:
            return 32;
        case 5:
            return 16;
        case 6:
            return 8;
        case 7:
        case 8:
            return 4;
        default:
            return 2;
    }
}

// May be called again: whatever already exists is kept and just the missing part is created.
// Returns 0 unless both the handle table and the lock exist.
uint8_t dynkomm_ini() {
    if (entry_lock == nullptr) {
        entry_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    if (dynkomm_magics == nullptr) {
        dynkomm_magics = magicNumber_createMem(MAGIC_TABLE_SLOTS, MAGIC_RELEASE_DELAY);
    }
    if (dynkomm_magics == nullptr || entry_lock == nullptr) {
        syslogx(LOG_ERR_P, "dynkomm_ini(): failed to initialize magic number table");
        return 0;
    }
    return 1;
}

// 0 means that no handle was available, and callers test for it.
uint32_t dynkomm_get_magic() {
    if (dynkomm_magics == nullptr) {
        syslogx(LOG_ERR_P, "dynkomm_get_magic() no magic number table!!");
        return 0;
    }
    uint32_t handle = magicNumber_getNewMagic(dynkomm_magics);
    if (handle == 0) {
        syslogx(LOG_ERR_P, "dynkomm_get_magic() out of magics del %u used %u cnt %u",
                dynkomm_magics->awaiting_release, dynkomm_magics->in_use, dynkomm_magics->counter);
    }
    return handle;
}

int dynkomm_free_magic(uint32_t handle) {
    return magicNumber_deleteMagic(dynkomm_magics, handle);
}

int dynkomm_free_magic_direct(uint32_t handle) {
    return magicNumber_deleteMagic_noTimeout(dynkomm_magics, handle);
}

void dynkomm_1s() {
    magicNumber_garbageCollection(dynkomm_magics);
}

// An entry for the own pid starts as reserved and needs dynkomm_fifo_prepare before a FIFO can be
// created; one for another pid is prepared at once.
uint32_t dynkomm_fifo_reserve(uint16_t pid) {
    uint32_t handle = dynkomm_get_magic();
    if (handle == 0) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_reserve(): could not get magic nummer for fifo");
        return 0;
    }
    SemLock entries(entry_lock);
    entry_t& e = dynkomm_entries[handle & 0xFFFF];
    e.state = pid == app_pid ? DYNKOMM_ENTRY_RESERVED : DYNKOMM_ENTRY_PREPARED;
    e.fifo = nullptr;
    entries.release();
    return handle;
}

// Overwrites the entry without releasing a FIFO it may hold, so call it for a handle that has
// none.
bool dynkomm_fifo_prepare(uint32_t handle) {
    int32_t index = magicNumber_magic2index(dynkomm_magics, handle);
    if (index < 0) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_prepare(): invalid get magic nummer for fifo 0x%08x",
                handle);
        return false;
    }
    SemLock entries(entry_lock);
    dynkomm_entries[index] = entry_t{DYNKOMM_ENTRY_PREPARED, nullptr};
    entries.release();
    return true;
}

bool dynkomm_fifo_set(uint32_t handle, dynkomm_fifo_t* fifo) {
    int32_t index = magicNumber_magic2index(dynkomm_magics, handle);
    if (index < 0) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_set(): invalid get magic number for fifo 0x%08x", handle);
        return false;
    }
    SemLock entries(entry_lock);
    dynkomm_entries[index] = entry_t{DYNKOMM_ENTRY_ACTIVE, fifo};
    entries.release();
    return true;
}

// The lock covers the lookup, not the later use of the pointer: the caller must see to it that the
// FIFO is not freed while in use.
int dynkomm_get_fifo(uint32_t handle, dynkomm_fifo_t** fifo) {
    *fifo = nullptr;
    int32_t index = magicNumber_magic2index(dynkomm_magics, handle);
    if (index < 0) {
        return 0;
    }
    SemLock entries(entry_lock);
    const entry_t& e = dynkomm_entries[index];
    int result = 2;
    // dynkomm_fifo_set marks an entry active with whatever pointer it is given, so null is tested
    // too.
    if (e.state == DYNKOMM_ENTRY_ACTIVE && e.fifo != nullptr) {
        *fifo = e.fifo;
        result = 1;
    }
    entries.release();
    return result;
}

dynkomm_fifo_t* dynkomm_fifo_alloc(uint16_t slots, uint16_t slot_size, uint16_t flags) {
    if (!dynkomm_slots_valid(slots)) {
        return nullptr;
    }
    // Latest-value mode hands writer and reader separate slots, so it needs three at least.
    uint16_t physical = slots;
    if ((flags & DYNKOMM_FLAG_QUEUE) == 0 && physical < LATEST_MIN_PHYSICAL_SLOTS) {
        physical = LATEST_MIN_PHYSICAL_SLOTS;
    }
    // The header size is a multiple of its 64-byte alignment, so slot 0 starts aligned to 64; the
    // slots after it are as aligned as slot_size makes them. In latest-value mode a request for 1
    // or 2 slots gets memory for 3, while the slots field keeps the requested number.
    size_t bytes = sizeof(dynkomm_fifo_t) + static_cast<size_t>(physical) * slot_size;
    void* mem = ::operator new(bytes, FIFO_ALIGN, std::nothrow);
    if (mem == nullptr) {
        return nullptr;
    }
    memset(mem, 0, bytes);
    auto* f = new (mem) dynkomm_fifo_t{};
    f->slots = slots;
    f->mask = static_cast<uint16_t>(slots - 1);
    f->slot_size = slot_size;
    f->flags = flags;
    f->slot_base = reinterpret_cast<uint8_t*>(f + 1);
    // Writer, newest word and reader start with slots 0, 2 and, parked between them, 1. Each
    // exchange swaps one slot for another, so the three numbers stay distinct.
    f->writer_slot = 0;
    f->reader_slot = 2;
    f->newest.store(packNewest(0, 1, false), std::memory_order_relaxed);
    // Stored last with release order, so whoever sees the marker alive also sees the finished
    // header.
    f->marker.store(DYNKOMM_MARKER_ALIVE, std::memory_order_release);
    return f;
}

bool dynkomm_fifo_release(dynkomm_fifo_t* fifo) {
    if (fifo == nullptr || !alive(fifo)) {
        return false;
    }
    // The marker changes before the memory goes. The block came from the aligned operator new and
    // has to be given back with the same alignment.
    fifo->marker.store(DYNKOMM_MARKER_DEAD, std::memory_order_release);
    fifo->~dynkomm_fifo_t();
    ::operator delete(fifo, FIFO_ALIGN);
    return true;
}

// Needs a valid handle whose entry is prepared, so a second create on an active handle is refused
// and the existing FIFO stays.
dynkomm_fifo_t* dynkomm_fifo_create(uint32_t handle, uint16_t src_pid, uint32_t peer_handle,
                                    uint16_t dst_pid, uint16_t raster, uint16_t slots,
                                    uint16_t slot_size, uint16_t flags) {
    int32_t index = magicNumber_magic2index(dynkomm_magics, handle);
    if (index < 0) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_init(): magic not valid");
        return nullptr;
    }
    if (!dynkomm_slots_valid(slots)) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_init(): slot count %u refused, 0x%08x", slots, handle);
        return nullptr;
    }
    // Held from the state test until the entry is active, so two callers cannot both build a FIFO
    // for one handle.
    SemLock entries(entry_lock);
    entry_t& e = dynkomm_entries[index];
    if (e.state != DYNKOMM_ENTRY_PREPARED) {
        // Copied while locked because the entry may change once the lock is released for logging.
        uint32_t state = e.state;
        auto ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.fifo));
        entries.release();
        syslogx(LOG_ERR_P, "dynkomm_fifo_init(): fifo state not expected %d, 0x%08x",
                static_cast<int>(state), ptr);
        return nullptr;
    }
    dynkomm_fifo_t* f = dynkomm_fifo_alloc(slots, slot_size, flags);
    if (f == nullptr) {
        entries.release();
        syslogx(LOG_ERR_P, "dynkomm_fifo_init(): no memory for fifo");
        return nullptr;
    }
    f->own_handle = handle;
    f->peer_handle = peer_handle;
    f->transport = transportOf(dst_pid);
    f->src_pid = src_pid;
    f->dst_pid = dst_pid;
    f->raster = raster;
    // The entry turns active after the header is filled in, so dynkomm_get_fifo cannot hand out a
    // half-built FIFO.
    e = entry_t{DYNKOMM_ENTRY_ACTIVE, f};
    entries.release();
    return f;
}

// Both ends are in this process and share one handle, which is therefore also the peer handle. If
// creation fails, the handle is freed here and the caller must not use it again.
dynkomm_fifo_t* dynkomm_fifo_create_local(uint32_t handle, uint16_t raster, uint16_t slots,
                                          uint16_t slot_size, uint16_t flags) {
    if (!dynkomm_fifo_prepare(handle)) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_create_local(): illegal magic creating local fifo 0x%08x",
                handle);
        return nullptr;
    }
    dynkomm_fifo_t* f =
        dynkomm_fifo_create(handle, app_pid, handle, app_pid, raster, slots, slot_size, flags);
    if (f == nullptr) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_create_local(): not able to create local fifo 0x%08x",
                handle);
        dynkomm_free_magic(handle);
    }
    return f;
}

// Builds the source end. With the requester in the same process, one FIFO under the requester's
// handle serves both ends; otherwise the source gets its own handle and stores the requester's as
// peer.
dynkomm_fifo_t* dynkomm_fifo_link(uint32_t peer_handle, uint16_t own_pid, uint16_t requester_pid,
                                  uint16_t raster, uint16_t slots, uint16_t slot_size,
                                  uint16_t flags) {
    if (own_pid == requester_pid) {
        return dynkomm_fifo_create_local(peer_handle, raster, slots, slot_size, flags);
    }
    uint32_t handle = dynkomm_fifo_reserve(requester_pid);
    if (handle == 0) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_link(): no free magic on source for 0x%08X pid 0x%02X",
                peer_handle, own_pid);
        return nullptr;
    }
    // The caller's slot count applies to local FIFOs; a sending FIFO is sized here, for example
    // 128 slots for raster 2 in queue mode and 4 in latest-value mode.
    uint16_t send_slots =
        (flags & DYNKOMM_FLAG_QUEUE) != 0 ? dynkomm_offline_slots(raster) : LATEST_LINK_SLOTS;
    const dynkomm_path_ops_t* ops = path_ops.load(std::memory_order_acquire);
    dynkomm_fifo_t* f = nullptr;
    if (ops != nullptr && ops->create_source != nullptr) {
        f = ops->create_source(handle, own_pid, peer_handle, requester_pid, raster, send_slots,
                               slot_size, flags);
    }
    if (f == nullptr) {
        dynkomm_free_magic(handle);
    }
    return f;
}

// The receiving counterpart of dynkomm_fifo_link. A source in this process has no separate sink to
// build, so the handle is returned unchanged; 0 reports failure.
uint32_t dynkomm_fifo_activate(uint32_t handle, uint16_t src_pid, uint16_t raster, uint16_t slots,
                               uint16_t slot_size, uint16_t flags) {
    if (src_pid == app_pid) {
        return handle;
    }
    const dynkomm_path_ops_t* ops = path_ops.load(std::memory_order_acquire);
    if (ops == nullptr || ops->create_sink == nullptr ||
        ops->create_sink(handle, src_pid, raster, slots, slot_size, flags) == nullptr) {
        syslogx(LOG_ERR_P,
                "dynkomm_fifo_activate(): fifo (0x%08X) pid 0x0x%02X could not been activated",
                handle, src_pid);
        return 0;
    }
    return handle;
}

// Returns the peer's handle when the FIFO served another process. 0 covers both a local FIFO,
// which has no second handle, and a handle without a FIFO.
uint32_t dynkomm_fifo_unlink(uint16_t requester_pid, uint16_t own_pid, uint32_t handle) {
    int32_t index = magicNumber_magic2index(dynkomm_magics, handle);
    dynkomm_fifo_t* f = nullptr;
    if (index >= 0) {
        SemLock entries(entry_lock);
        f = dynkomm_entries[index].fifo;
        // Pointer read and entry reset happen under one lock, so of two callers one gets the FIFO.
        // The handle is freed afterwards; the other way round, the index could be reissued and the
        // new owner's entry wiped.
        dynkomm_entries[index] = entry_t{DYNKOMM_ENTRY_RESERVED, nullptr};
        entries.release();
        dynkomm_free_magic(handle);
    }
    if (f == nullptr) {
        syslogx(LOG_ERR_P,
                "dynkomm_fifo_unlink(): fifo magic not found on source side for 0x%08X pid 0x%02X",
                handle, requester_pid);
        return 0;
    }
    if (requester_pid == own_pid) {
        dynkomm_fifo_release(f);
        return 0;
    }
    // Read now because the release below frees the header.
    uint32_t peer = f->peer_handle;
    const dynkomm_path_ops_t* ops = path_ops.load(std::memory_order_acquire);
    if (ops != nullptr && ops->deschedule != nullptr && !ops->deschedule(f)) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_unlink: fifo could not deschedule 0x%08X pid 0x%02X",
                handle, requester_pid);
    }
    if (!releaseByOwner(f)) {
        syslogx(LOG_ERR_P, "dynkomm_fifo_unlink: fifo could delete 0x%08X pid 0x%02X", handle,
                requester_pid);
    }
    return peer;
}

// A valid handle without a FIFO counts as success: the handle is freed and true is returned.
bool dynkomm_fifo_free(uint32_t handle) {
    int32_t index = magicNumber_magic2index(dynkomm_magics, handle);
    if (index < 0) {
        return false;
    }
    SemLock entries(entry_lock);
    dynkomm_fifo_t* f = dynkomm_entries[index].fifo;
    if (f != nullptr && f->held_by_list.load(std::memory_order_acquire) != 0) {
        entries.release();
        syslogx(LOG_ERR_P, "dynkomm_fifo_free(): fifo 0x%08X still filled by its list, kept",
                handle);
        return false;
    }
    dynkomm_entries[index] = entry_t{DYNKOMM_ENTRY_RESERVED, nullptr};
    entries.release();
    dynkomm_free_magic(handle);
    return f == nullptr || descheduleAndRelease(f);
}

// Returns the slot to fill, or null if the FIFO is dead or, in queue mode, full. Latest-value mode
// has no full state. Until dynkomm_writedone, repeated calls give the same slot.
uint8_t* dynkomm_write(dynkomm_fifo_t* f) {
    if (!alive(f)) {
        return nullptr;
    }
    if (!queueMode(f)) {
        return slotAt(f, f->writer_slot);
    }
    uint32_t w = f->write_index.load(std::memory_order_relaxed);
    // Unsigned subtraction gives the fill level across the wrap: with 4 slots, write index 2 and
    // read index 0xFFFFFFFE the result is 4, so the ring is full. The shared read_index is loaded
    // just when the cached value suggests this, which spares traffic between the two cache lines.
    if (w - f->writer_cached_read >= f->slots) {
        f->writer_cached_read = f->read_index.load(std::memory_order_acquire);
        if (w - f->writer_cached_read >= f->slots) {
            return nullptr;
        }
    }
    return slotAt(f, w & f->mask);
}

// Call it once after a dynkomm_write that returned a slot.
void dynkomm_writedone(dynkomm_fifo_t* f) {
    uint32_t w = f->write_index.load(std::memory_order_relaxed) + 1;
    if (!queueMode(f)) {
        // Release order makes the sample visible before its slot number; acquire order makes sure
        // the reader has finished with the slot received in return. From the start, write 1 parks
        // slot 0 and gets slot 1; write 2 without a read parks slot 1 and gets slot 0 back, so
        // sample 1 is dropped.
        uint64_t old =
            f->newest.exchange(packNewest(w, f->writer_slot, true), std::memory_order_acq_rel);
        f->writer_slot = newestSlot(old);
    }
    // In queue mode this store publishes the sample, so the slot must be complete by now.
    f->write_index.store(w, std::memory_order_release);
}

// Returns the oldest sample in queue mode or the newest in latest-value mode, null if there is
// none. The slot stays the reader's until dynkomm_readdone; calling again before that returns the
// same one.
const uint8_t* dynkomm_read(dynkomm_fifo_t* f) {
    if (!alive(f)) {
        return nullptr;
    }
    if (!queueMode(f)) {
        uint32_t r = f->read_index.load(std::memory_order_relaxed);
        if (f->reader_taken == r) {  // nothing taken since the last readdone
            // Without this test the exchange would bring back a slot that was already read. If the
            // writer publishes between test and exchange, the reader simply gets the later sample.
            if ((f->newest.load(std::memory_order_acquire) & NEWEST_FRESH) == 0) {
                return nullptr;
            }
            uint64_t old =
                f->newest.exchange(packNewest(0, f->reader_slot, false), std::memory_order_acq_rel);
            f->reader_slot = newestSlot(old);
            f->reader_taken = newestCount(old);
            // The taken count must differ from read_index, as equality means that no sample is
            // held.
            if (f->reader_taken == r) {  // a full 2^32 writes later; never read as empty
                f->reader_taken = r + 1;
            }
        }
        return slotAt(f, f->reader_slot);
    }
    uint32_t r = f->read_index.load(std::memory_order_relaxed);
    // Equal indices mean empty. As on the writer's side, the shared index is loaded only when the
    // cached copy shows nothing left.
    if (r == f->reader_cached_write) {
        f->reader_cached_write = f->write_index.load(std::memory_order_acquire);
        if (r == f->reader_cached_write) {
            return nullptr;
        }
    }
    return slotAt(f, r & f->mask);
}

// In queue mode, call it once after each successful dynkomm_read: an extra call would push
// read_index past write_index. In latest-value mode an extra call stores the same count again.
void dynkomm_readdone(dynkomm_fifo_t* f) {
    if (!queueMode(f)) {
        f->read_index.store(f->reader_taken, std::memory_order_release);
        return;
    }
    f->read_index.store(f->read_index.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
}

// Leaves the FIFO empty at the given index, so that a start such as 0xFFFFFFFE reaches the wrap
// after two samples. All cached copies are moved along, and neither side may be using the FIFO
// meanwhile.
void dynkomm_fifo_setIndicesForTest(dynkomm_fifo_t* f, uint32_t index) {
    f->write_index.store(index, std::memory_order_relaxed);
    f->read_index.store(index, std::memory_order_relaxed);
    f->writer_cached_read = index;
    f->reader_cached_write = index;
    f->reader_taken = index;
    f->newest.store(packNewest(index, newestSlot(f->newest.load()), false),
                    std::memory_order_release);
}

void dynkomm_error_ini() {
    dynkomm_error_ctr = 0;
}

// Copies the header fields, so the record remains readable after the FIFO is released. A null FIFO
// records the code with zeroed fields.
void dynkomm_error(uint32_t code, const dynkomm_fifo_t* f) {
    // With 8 entries the ninth error (counter 8) overwrites entry 0.
    dynkomm_err_entry_t& e = dynkomm_err_mem[dynkomm_error_ctr & (DYNKOMM_ERR_ENTRIES - 1)];
    e.code = code & 0xFFFF;
    e.record = dynkomm_err_record_t{};
    if (f != nullptr) {
        e.record = dynkomm_err_record_t{f->own_handle,
                                        f->peer_handle,
                                        f->read_index.load(std::memory_order_relaxed),
                                        f->write_index.load(std::memory_order_relaxed),
                                        f->transport,
                                        f->marker.load(std::memory_order_relaxed),
                                        f->src_pid,
                                        f->dst_pid,
                                        f->slots,
                                        f->mask,
                                        f->slot_size,
                                        f->raster,
                                        f->flags};
    }
    dynkomm_error_ctr++;
}
