/*
 * Runs the producing side of measurements: a pass over a raster's chain of lists writes one
 * time-stamped sample of each due list into that list's FIFO. A list is allocated, registered for
 * a handle, parked if its path is not ready, given its FIFO and activated into a chain; stopping
 * undoes this and frees it. Each chain has its own lock, held for a whole pass, while the table
 * lock covers the waiting lists. The 10 ms routine decides when offline data may flow, gives up
 * lists that waited too long and logs losses. meas_man_ini must run first, as it makes the locks.
 */
#include "bus/meas_man.h"
#include "bus/meas_man_test_seams.h"

#include "bus/meas_man_req_internal.h"

#include <atomic>
#include <cstring>
#include <new>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

meas_man_list_t* meas_man_measlist[MEAS_RASTERS];
magicNumber_table_t* mm_magics = nullptr;
uint32_t data_loss_cnt[MEAS_RASTERS];
uint32_t data_loss_cnt_sum = 0;
uint32_t measblock_stopped[MEAS_RASTERS];

namespace {

constexpr uint32_t SYNC_ERROR_PATH = 482;
constexpr uint32_t SYNC_ERROR_TYPE = 32;  // ERROR_MGR_ERR_TYPE_SYNC_ERROR
constexpr uint16_t CMD_TIMESTAMP_ERR = 0x506;
constexpr uint16_t CMD_TIMESTAMP_ERR2 = 0x518;
constexpr uint32_t PATH_WAIT_LIMIT_MS = 3000;
constexpr uint32_t RASTER_PERIOD_MS[MEAS_PERIODIC_RASTERS] = {1,  2,   5,   10,  20,
                                                              50, 100, 200, 500, 1000};

// One lock per raster chain, never deleted: like the table lock, a failed take (the lock could
// not be made) leaves the chain used unguarded rather than the raster stopped.
SEM_ID chain_lock[MEAS_RASTERS];
// Never deleted: a take fails only when meas_man_ini could not make it (or has not run), and the
// tables are then used unguarded rather than every request refused.
SEM_ID table_lock = nullptr;
// Indexed by the slot number of a list's handle in mm_magics; an entry counts only while that
// handle is valid.
meas_man_list_t* mm_lists[MAGIC_TABLE_SLOTS];
meas_man_list_t* waiting = nullptr;

std::atomic<bool> offline_enabled{false};
std::atomic<bool> offline_requested{false};
std::atomic<uint32_t> sync_error_delay{0};
bool sync_error_set = false;
// Passes in full sync still to go before offline data are enabled: ten bring it to 0 and the
// eleventh enables. A loss that outlasts off_sync_hold sets it back to 10.
uint32_t on_sync_delay = 10;
uint32_t off_sync_hold = 0;
uint32_t pass_count = 0;
uint32_t stopped_reported = 0;
uint32_t stopped_previous = 0;
std::atomic<bool> virtchan_ready{false};
std::atomic<bool> canio_ready{false};

uint32_t lossAdd(uint32_t raster) {
    return __atomic_add_fetch(&data_loss_cnt[raster], 1, __ATOMIC_RELAXED);
}

// One sample of a list: the walk relies on the list having been checked at creation.
inline void sample(meas_man_list_t* l, uint32_t raster, uint32_t ts) {
    // A null pointer means the FIFO gave no place for the sample: it is dropped and counted as
    // lost, and dynkomm_writedone is not called.
    uint8_t* s = dynkomm_write(l->fifo);
    if (s == nullptr) {
        if (raster < MEAS_RASTERS) {
            lossAdd(raster);
        }
        return;
    }
    bus_put32(s, ts);
    uint8_t* p = s + 4;
    const int32_t* w = l->words;
    const SeramMeasHandle* h = l->handles;
    uint32_t i = 0;
    const uint32_t n = l->nwords;
    // Words {-4, a, b, 0, 2, c, 0, 0} give two 4-byte items through handles h[1] and h[2], then 2
    // raw bytes from offset c: 14 bytes with the time stamp. Words and handles share the index, so
    // this walk leaves the handles at markers unused.
    while (i < n) {
        int32_t marker = w[i++];
        if (marker == 0) {
            break;
        }
        if (marker < 0) {
            auto size = static_cast<uint32_t>(-marker);
            for (; i < n && w[i] != 0; i++) {
                seramMeasCopy_bigEndian(p, size, &h[i]);
                p += size;
            }
        } else {
            auto size = static_cast<uint32_t>(marker);
            for (; i < n && w[i] != 0; i++) {
                memcpy(p, seramArea + static_cast<uint32_t>(w[i]), size);
                p += size;
            }
        }
        // Steps over the 0 that ends the group; read as a marker it would end the whole list.
        i++;
    }
    dynkomm_writedone(l->fifo);
}

void sendTimestampError(const meas_man_list_t* l, uint32_t raster) {
    uint8_t msg[COMINT_HDR_SIZE];
    comint_hdr_set(msg, l->second_gen ? CMD_TIMESTAMP_ERR2 : CMD_TIMESTAMP_ERR, 0, app_pid,
                   l->requester_pid, raster, l->server_handle);
    comint_put_cmd(msg, 1);
}

// Walks the links rather than the lists, so the head needs no special case. The caller must hold
// the raster's chain lock.
void unlinkFromChain(meas_man_list_t* list, bool* found) {
    *found = false;
    for (meas_man_list_t** link = &meas_man_measlist[list->raster]; *link != nullptr;
         link = &(*link)->next) {
        if (*link == list) {
            *link = list->next;
            list->next = nullptr;
            list->in_chain = 0;
            *found = true;
            return;
        }
    }
}

}  // namespace

SEM_ID meas_man_table_lock() {
    return table_lock;
}

// A bounds test precedes every read, so a list without its final 0 is refused instead of read past
// its end. *out is written only on success.
int meas_adr_list_check(const int32_t* words, uint32_t nwords, meas_adr_check_t* out) {
    uint32_t size = 4;
    uint32_t items = 0;
    uint32_t i = 0;
    for (;;) {
        if (i >= nwords) {
            return MEAS_CHECK_NO_END;
        }
        int32_t marker = words[i++];
        if (marker == 0) {
            break;
        }
        bool sized = marker == MEAS_GROUP_8 || marker == MEAS_GROUP_4 || marker == MEAS_GROUP_2 ||
                     marker == MEAS_GROUP_1;
        if (!sized && (marker < 1 || marker > MEAS_RAW_GROUP_MAX)) {
            return MEAS_CHECK_MARKER;
        }
        uint32_t itemSize = sized ? static_cast<uint32_t>(-marker) : static_cast<uint32_t>(marker);
        for (;;) {
            if (i >= nwords) {
                return MEAS_CHECK_NO_END;
            }
            int32_t item = words[i++];
            if (item == 0) {
                break;
            }
            if (!sized) {
                auto a = static_cast<uint32_t>(item);
                // A negative word becomes an offset of 2^31 or more here. The start is tested
                // first so that the subtraction cannot wrap, as the sum a + itemSize could.
                if (a >= SERAM_AREA_SIZE || itemSize > SERAM_AREA_SIZE - a) {
                    return MEAS_CHECK_RAW_ITEM;
                }
            }
            items++;
            size += itemSize;
            // Tested after each item, so size cannot overflow however long the list is: 365 items
            // of 4 bytes reach exactly 1464 and pass, one more is refused.
            if (size > MEAS_MAX_SAMPLE) {
                return MEAS_CHECK_TOO_BIG;
            }
        }
    }
    if (out != nullptr) {
        *out = meas_adr_check_t{size, items, i};
    }
    return MEAS_CHECK_OK;
}

int meas_list_request_check(const int32_t* words, uint32_t nwords, uint32_t raster, uint32_t slots,
                            uint32_t sample_size, meas_adr_check_t* out) {
    if (raster >= MEAS_RASTERS) {
        return MEAS_CHECK_RASTER;
    }
    if (!dynkomm_slots_valid(slots)) {
        return MEAS_CHECK_SLOTS;
    }
    meas_adr_check_t c{};
    int r = meas_adr_list_check(words, nwords, &c);
    if (r != MEAS_CHECK_OK) {
        return r;
    }
    if (sample_size > MEAS_MAX_SAMPLE) {
        return MEAS_CHECK_TOO_BIG;
    }
    if (sample_size < c.sample_size) {
        return MEAS_CHECK_SAMPLE_SIZE;
    }
    if (out != nullptr) {
        *out = c;
    }
    return MEAS_CHECK_OK;
}

void meas_man_ini() {
    for (uint32_t r = 0; r < MEAS_RASTERS; r++) {
        meas_man_measlist[r] = nullptr;
        data_loss_cnt[r] = 0;
        measblock_stopped[r] = 0;
        if (chain_lock[r] == nullptr) {
            chain_lock[r] = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        }
    }
    if (table_lock == nullptr) {
        table_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    data_loss_cnt_sum = 0;
    offline_enabled = false;
    offline_requested = false;
    sync_error_delay = 0;
    sync_error_set = false;
    on_sync_delay = 10;
    off_sync_hold = 0;
    if (mm_magics == nullptr) {
        mm_magics = magicNumber_createMem(MAGIC_TABLE_SLOTS, MAGIC_RELEASE_DELAY);
    }
    if (mm_magics == nullptr) {
        syslogx(LOG_ERR_P, "meas_man_ini(): failed to initialize magic number table");
    }
    meas_man_req_register();
}

void meas_man_copy(uint32_t raster, uint32_t timestamp) {
    if (raster >= MEAS_RASTERS || chain_lock[raster] == nullptr) {
        return;
    }
    // Held for the whole walk: meas_man_stop needs the same lock to unlink a list, so it cannot
    // free one that the pass is still using.
    SemLock chain(chain_lock[raster]);
    meas_man_list_t* l = meas_man_measlist[raster];
    if (l == nullptr) {
        return;
    }
    if (timestamp == 0 && (l->flags & MEAS_FLAG_KEEP_TS0) == 0) {
        timestamp = time_getTimestamp();
    }
    uint32_t stopped = 0;
    const bool offline = offline_enabled.load(std::memory_order_relaxed);
    for (; l != nullptr; l = l->next) {
        if (l->stopped) {
            stopped++;
        }
        // A countdown of 0 only loads the divisor. With divisor 3, a list starting at 0 is loaded
        // on tick 1, sampled on tick 4 and then on every third tick; with divisor 0 it stays at 0
        // and is not sampled.
        if (l->countdown == 0) {
            l->countdown = l->divisor;
            continue;
        }
        if (l->countdown > 1) {
            l->countdown--;
            continue;
        }
        if ((l->flags & MEAS_FLAG_OFFLINE) == 0) {
            sample(l, raster, timestamp);
            l->countdown = l->divisor;
            continue;
        }
        // The countdown is left at 1, so the first pass after offline data are enabled samples the
        // list at once.
        if (!offline || l->stopped) {
            continue;  // stays due
        }
        uint32_t now = time_getTimestamp();
        // Offline samples must not go back in time. A clock that stepped back marks the list as
        // stopped and sends one message; the test above then skips the list, so the message is not
        // repeated on each pass.
        if (l->last_ts <= now) {
            l->last_ts = now;
            sample(l, raster, timestamp);
            l->countdown = l->divisor;
        } else {
            l->stopped = 1;
            sendTimestampError(l, raster);
        }
    }
    __atomic_store_n(&measblock_stopped[raster], stopped, __ATOMIC_RELAXED);
}

void meas_man_copy_due(uint32_t timestamp) {
    // Time stamp 100 is 10 ms, which periods 1, 2, 5 and 10 divide evenly, so rasters 0 to 3 run.
    // At 1000 ms all ten do.
    uint32_t ms = timestamp / 10;
    for (uint32_t r = 0; r < MEAS_PERIODIC_RASTERS; r++) {
        if (ms % RASTER_PERIOD_MS[r] == 0) {
            meas_man_copy(r, timestamp);
        }
    }
}

void meas_man_10ms() {
    // Set to 100 by each offline request, which leaves about one second to synchronise before a
    // missing sync is reported as an error.
    if (sync_error_delay.load() > 0) {
        sync_error_delay--;
    }
    if (time_getSyncState() == TSYN_STATE_FULL_SYNC) {
        if (sync_error_set) {
            error_mgr_clear(SYNC_ERROR_PATH);
            syslogx(LOG_INFO_P, "meas_man_10ms: clr ERROR_MGR_ERR_TYPE_SYNC_ERROR");
            sync_error_set = false;
        }
        if (on_sync_delay >= 1) {
            if (on_sync_delay == 10) {
                syslogx(LOG_INFO_P, "meas_man_10ms: reached TIMESERVER_STATE_FULL_SYNC");
            }
            on_sync_delay--;
        } else {
            offline_enabled = true;
        }
        // Reloaded on each pass in sync, so enabled offline data stay enabled through a loss of up
        // to 500 passes, about 5 seconds.
        off_sync_hold = 500;
    } else if (off_sync_hold >= 1) {
        off_sync_hold--;
    } else {
        on_sync_delay = 10;
        offline_enabled = false;
        if (sync_error_delay.load() == 0 && !sync_error_set && offline_requested.load()) {
            error_mgr_set(SYNC_ERROR_PATH, SYNC_ERROR_TYPE, 1);
            syslogx(LOG_INFO_P, "meas_man_10ms: set ERROR_MGR_ERR_TYPE_SYNC_ERROR");
            sync_error_set = true;
        }
    }
    // Lists whose path request found no answer are given up.
    SemLock table(meas_man_table_lock());
    // link moves on only past a list that stays; after a removal it already leads to the next one.
    // The wait grows by 10 per pass, so a list is given up on its 300th pass, at 3000 ms.
    for (meas_man_list_t** link = &waiting; *link != nullptr;) {
        meas_man_list_t* l = *link;
        l->waited_ms += 10;
        if (l->waited_ms < PATH_WAIT_LIMIT_MS) {
            link = &l->next;
            continue;
        }
        *link = l->next;
        l->next = nullptr;
        syslogx(LOG_WARN_P, "meas_man_10ms(): path for list 0x%08X of pid 0x%02X timed out",
                l->server_handle, l->requester_pid);
        routing_completion_cancel(l->completion_ref);
        if (l->fifo_handle != 0) {
            dynkomm_fifo_free(l->fifo_handle);
        }
        meas_man_list_unregister(l);
        meas_man_list_free(l);
    }
    table.release();
    meas_man_req_10ms();
    SerNet_man_10ms();
    if (++pass_count % 100 == 0) {
        uint32_t sum = 0;
        uint32_t stopped = 0;
        for (uint32_t r = 0; r < MEAS_RASTERS; r++) {
            sum += __atomic_load_n(&data_loss_cnt[r], __ATOMIC_RELAXED);
            stopped += __atomic_load_n(&measblock_stopped[r], __ATOMIC_RELAXED);
        }
        if (sum != data_loss_cnt_sum) {
            syslogx(LOG_ERR_P, "meas_man_10ms(): data loss update: loss count :%d",
                    static_cast<int>(sum));
            data_loss_cnt_sum = sum;
        }
        // Logged only when two checks in a row agree and the value differs from the last one
        // logged: a rise from 0 to 2 is reported at the second check that finds 2, and a count
        // seen at a single check is not.
        if (stopped != stopped_reported && stopped == stopped_previous) {
            syslogx(LOG_ERR_P, "meas_man_10ms(): stopped measbocks found:%d",
                    static_cast<int>(stopped));
            stopped_reported = stopped;
        }
        stopped_previous = stopped;
    }
}

int meas_man_stop(meas_man_list_t* list, int keep_path) {
    if (list == nullptr) {
        return 1;
    }
    if (list->marker != MEAS_MARKER_ACTIVE || list->raster >= MEAS_RASTERS) {
        return 0;
    }
    bool found = false;
    {
        // The lock ends with this block, before the path is closed and the memory freed. Only the
        // caller that unlinked the list goes on to free it; one that did not find it returns 0.
        SemLock chain(chain_lock[list->raster]);
        unlinkFromChain(list, &found);
    }
    if (!found) {
        return 0;
    }
    list->marker = MEAS_MARKER_WAITING;
    // Out of the chain no pass samples into the FIFO any more: it may go.
    if (list->fifo != nullptr) {
        list->fifo->held_by_list.store(0, std::memory_order_release);
    }
    if (list->raster == MEAS_RASTER_MASTER && list->master_stop != nullptr) {
        list->master_stop(list);
    }
    if (!keep_path) {
        dynkomm_closepath(app_pid, list->fifo, list->requester_pid);
    }
    meas_man_list_unregister(list);
    meas_man_list_free(list);
    return 1;
}

uint32_t meas_man_get_data_loss_cnt() {
    return data_loss_cnt_sum;
}

bool meas_man_copy_offline_data_enabled() {
    return offline_enabled.load();
}

void meas_man_virtChan_registered() {
    virtchan_ready = true;
}

void meas_man_CanIO_initialized() {
    canio_ready = true;
}

bool meas_man_ready() {
    return virtchan_ready.load() && canio_ready.load();
}

meas_man_list_t* meas_man_list_alloc(uint32_t nwords) {
    // One block holds the struct, then nwords handles, then nwords words, so a single delete
    // releases everything. It has to be zeroed: meas_man_list_free passes every handle entry to
    // seramMeasFreeMeas, including those at markers.
    size_t bytes = sizeof(meas_man_list_t) + nwords * (sizeof(int32_t) + sizeof(SeramMeasHandle));
    void* mem = ::operator new(bytes, std::nothrow);
    if (mem == nullptr) {
        return nullptr;
    }
    memset(mem, 0, bytes);
    auto* l = new (mem) meas_man_list_t{};
    l->marker = MEAS_MARKER_WAITING;
    l->nwords = nwords;
    l->handles = reinterpret_cast<SeramMeasHandle*>(l + 1);
    l->words = reinterpret_cast<int32_t*>(l->handles + nwords);
    return l;
}

void meas_man_list_free(meas_man_list_t* list) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->nwords; i++) {
        seramMeasFreeMeas(&list->handles[i]);
    }
    list->marker = MEAS_MARKER_WAITING;
    list->~meas_man_list_t();
    ::operator delete(list);
}

bool meas_man_list_register(meas_man_list_t* list) {
    uint32_t h = magicNumber_getNewMagic(mm_magics);
    if (h == 0) {
        return false;
    }
    list->server_handle = h;
    mm_lists[h & 0xFFFF] = list;
    return true;
}

void meas_man_list_unregister(meas_man_list_t* list) {
    if (list->server_handle == 0) {
        return;
    }
    // The entry is cleared only through a handle that is still valid; otherwise the entry of a
    // list that got the slot later could be wiped.
    int32_t index = magicNumber_magic2index(mm_magics, list->server_handle);
    if (index >= 0) {
        mm_lists[index] = nullptr;
        magicNumber_deleteMagic(mm_magics, list->server_handle);
    }
    list->server_handle = 0;
}

meas_man_list_t* meas_man_find(uint32_t reference) {
    // The handle test comes first, so a late reference gives null even if its slot has a new
    // owner. The returned pointer does not keep the list alive.
    int32_t index = magicNumber_magic2index(mm_magics, reference);
    return index < 0 ? nullptr : mm_lists[index];
}

void meas_man_take_fifo(meas_man_list_t* list, dynkomm_fifo_t* fifo, uint32_t handle) {
    fifo->held_by_list.store(1, std::memory_order_release);
    list->fifo = fifo;
    list->fifo_handle = handle;
}

void meas_man_activate(meas_man_list_t* list) {
    list->marker = MEAS_MARKER_ACTIVE;
    SemLock chain(chain_lock[list->raster]);
    // A new list goes in front, so its MEAS_FLAG_KEEP_TS0 now decides how the pass treats time
    // stamp 0. The raster is used as an index without a test and must be below MEAS_RASTERS.
    list->next = meas_man_measlist[list->raster];
    list->in_chain = 1;
    meas_man_measlist[list->raster] = list;
}

void meas_man_set_speed(meas_man_list_t* list, uint16_t divisor, bool restart) {
    SemLock chain(chain_lock[list->raster]);
    list->divisor = divisor;
    // Without restart the running countdown finishes first: with 60 left and a new divisor of 10,
    // the next sample is still 60 ticks away and later ones follow every 10.
    if (restart) {
        list->countdown = divisor;
    }
}

void meas_man_wait_path(meas_man_list_t* list) {
    list->waited_ms = 0;
    list->next = waiting;
    waiting = list;
}

// True hands the list back to the caller, out of the waiting lists; false means it was not there,
// for instance because meas_man_10ms gave it up. It takes no lock, so the caller must hold the
// table lock.
bool meas_man_unwait_path(meas_man_list_t* list) {
    for (meas_man_list_t** link = &waiting; *link != nullptr; link = &(*link)->next) {
        if (*link == list) {
            *link = list->next;
            list->next = nullptr;
            return true;
        }
    }
    return false;
}

void meas_man_offline_requested() {
    if (!offline_requested.exchange(true)) {
        syslogx(LOG_INFO_P, "meas_man_openreply: offline data requested");
    }
    sync_error_delay = 100;
}

void meas_man_kill_pid(uint16_t pid) {
    for (uint32_t r = 0; r < MEAS_RASTERS; r++) {
        for (;;) {
            // The search starts again from the head after each hit, because meas_man_stop frees
            // the list and its next with it. The lock is released first, as meas_man_stop takes it
            // itself.
            SemLock chain(chain_lock[r]);
            meas_man_list_t* l = meas_man_measlist[r];
            while (l != nullptr && l->requester_pid != pid) {
                l = l->next;
            }
            chain.release();
            if (l == nullptr) {
                break;
            }
            // Both families close the path: a remote requester's receiving FIFO is released
            // by the 0x301 that closing sends.
            meas_man_list_unregister(l);
            meas_man_stop(l, 0);
        }
    }
}

bool meas_man_has_lists_of(uint16_t pid) {
    for (uint32_t r = 0; r < MEAS_RASTERS; r++) {
        SemLock chain(chain_lock[r]);
        for (meas_man_list_t* l = meas_man_measlist[r]; l != nullptr; l = l->next) {
            if (l->requester_pid == pid) {
                return true;
            }
        }
    }
    return false;
}

uint32_t meas_man_list_count() {
    uint32_t n = 0;
    for (uint32_t r = 0; r < MEAS_RASTERS; r++) {
        if (chain_lock[r] == nullptr) {
            continue;
        }
        SemLock chain(chain_lock[r]);
        for (meas_man_list_t* l = meas_man_measlist[r]; l != nullptr; l = l->next) {
            n++;
        }
    }
    return n;
}

uint32_t meas_man_waiting_count() {
    SemLock table(meas_man_table_lock());
    uint32_t n = 0;
    for (meas_man_list_t* l = waiting; l != nullptr; l = l->next) {
        n++;
    }
    table.release();
    return n;
}

void meas_man_resetForTest() {
    SemLock table(meas_man_table_lock());
    for (uint32_t r = 0; r < MEAS_RASTERS; r++) {
        while (meas_man_measlist[r] != nullptr) {
            meas_man_list_t* l = meas_man_measlist[r];
            meas_man_list_unregister(l);
            meas_man_stop(l, 0);
        }
    }
    while (waiting != nullptr) {
        meas_man_list_t* l = waiting;
        // The head moves on before the list is freed, as next goes with it. A waiting list is in
        // no raster chain, so meas_man_stop would refuse it.
        waiting = l->next;
        if (l->fifo_handle != 0) {
            dynkomm_fifo_free(l->fifo_handle);
        }
        meas_man_list_unregister(l);
        meas_man_list_free(l);
    }
    table.release();
    offline_enabled = false;
    offline_requested = false;
    sync_error_set = false;
    on_sync_delay = 10;
    off_sync_hold = 0;
    virtchan_ready = false;
    canio_ready = false;
}
