/*
 * Buffers timestamped measurement records in rings and thins them out when they are read.
 * Condition FIFOs hold a history of truth values; for a record with a condition, fifo_data_get
 * looks up the state at the record's own time and uses it to choose between false_div and
 * true_div. A FIFO is allocated by a request, filled by puts and ended by a release, guarded by
 * the semaphore of its table entry. The current times come from outside through
 * fifo_cond_set_curr_ts and fifo_data_set_curr_ts and have to be kept up to date, as puts too far
 * ahead of them are refused.
 */
#include "logging/meas_fifo.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "bus/bus_wire.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "logging/meas_app_raster_internal.h"
#include "platform/rtos/rtos.h"

// Counts the puts refused for a full ring over all data FIFOs; meas_fifo_data_init_load_vars sets
// it back to 0.
uint16_t fifo_full_ctr = 0;
// Entry 0 belongs to measIndex 0 and entry 1 to measIndex 2, as meas_cnt_reference maps them.
uint32_t meas_cnt_int_arr[2] = {};
uint32_t meas_cnt_forked_arr[2] = {};
uint32_t write_bytes_intern[2] = {};
uint32_t write_bytes_usb[2] = {};

namespace {

// Marks a ring slot without a record, so this value cannot serve as a timestamp.
constexpr uint32_t TS_EMPTY = 0xFFFFFFFF;
// Timestamps count ticks of 0.1 ms. A put whose timestamp lies further ahead of the current time
// than this is refused.
constexpr uint32_t FUTURE_LIMIT = 1000;      // 100 ms
constexpr uint32_t COND_STALE_TICKS = 2000;  // 200 ms
constexpr uint32_t COND_SLOT_BYTES = 5;
constexpr uint32_t LOAD_RASTERS = 20;

// ts and state point into storage, which is the only inner block to free. wi is the next slot to
// write and ri the oldest one; count tells a full ring from an empty one when both are equal.
struct meas_fifo_cond_t {
    meas_fifo_cond_req_t req;
    uint8_t* storage;
    uint32_t depth;
    uint32_t* ts;
    uint8_t* state;
    uint32_t wi;
    uint32_t ri;
    uint32_t count;
    uint32_t window;  // latency window in ticks
    uint32_t offsetFlag;
    uint16_t offset;
};

// Each item has its own column of depth slots in storage, behind the column of timestamps, so the
// items of one record can be written at different times. intervalA and intervalB are the tick
// intervals of false_div and true_div; smallest is the shorter one that is not 0, or 0 if there is
// none.
struct meas_fifo_data_t {
    meas_fifo_data_req_t req;
    uint8_t errorFlag;
    uint32_t tsErrors;
    uint32_t fullCount;
    uint16_t stored[MEAS_FIFO_MAX_ITEMS];
    uint8_t* storage;
    uint32_t depth;
    uint32_t* ts;
    uint8_t* column[MEAS_FIFO_MAX_ITEMS];
    uint32_t lastTs;
    uint32_t wi;
    uint32_t count;
    uint32_t ri;
    uint32_t latencyMode;
    uint16_t maxLatency;
    uint16_t warmup;
    uint16_t smallerDiv;
    uint16_t largerDiv;
    uint16_t syncCountdown;
    uint32_t smallest;
    uint32_t intervalA;
    uint32_t intervalB;
    uint32_t recSize;
    uint32_t lastDelivered;
    uint8_t hasCond;
    uint8_t bIsSmallest;
    uint32_t raster;
};

// A table entry keeps its semaphore for the life of the process: a task that waits for it while
// the FIFO is released finds the entry empty afterwards instead of a deleted semaphore.
template <typename T>
struct Entry {
    std::atomic<T*> fifo{nullptr};
    std::atomic<SEM_ID> sem{nullptr};
};

Entry<meas_fifo_cond_t> cond_mem[MEAS_FIFO_COND_NUM];
Entry<meas_fifo_data_t> data_mem[MEAS_FIFO_DATA_NUM];
std::atomic<uint32_t> ui32_cond_mem_count{0};
std::atomic<uint32_t> ui32_data_mem_count{0};
// Holds back repeats of the missing-FIFO message until the FIFO has been seen again.
uint8_t fifo_condition_invalid_state[MEAS_FIFO_COND_NUM] = {};

std::atomic<uint32_t> curr_ts_data{0};
std::atomic<uint32_t> curr_ts_cond{0};
// While this is not 0, fifo_data_get no longer holds back records that are newer than the current
// time.
std::atomic<uint8_t> timerserv_resynced{0};
uint32_t datadelay_copy = 0;
std::atomic<uint32_t> invalidPutCount{0};

std::mutex g_loadLock;
// Written by the puts of every FIFO (maximum kept lock-free), read by the 100 ms publisher.
std::atomic<uint8_t> fifo_load_max_internal[LOAD_RASTERS] = {};
std::atomic<uint8_t> fifo_load_max_internal_updated[LOAD_RASTERS] = {};

uint32_t prevBytesIntern[2] = {};
uint32_t prevBytesUsb[2] = {};
uint32_t rateUpdateTs = 0;
bool rateStarted = false;

template <typename T>
SEM_ID entrySem(Entry<T>& e) {
    // Creates the semaphore at first use. The second load under createLock keeps two tasks from
    // each creating one. If creation fails, null is returned and the next call tries again.
    SEM_ID s = e.sem.load();
    if (s == nullptr) {
        static std::mutex createLock;
        std::lock_guard<std::mutex> g(createLock);
        s = e.sem.load();
        if (s == nullptr) {
            s = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
            e.sem.store(s);
        }
    }
    return s;
}

uint32_t valueTruth(const uint8_t* p, uint8_t size, uint8_t* state) {
    switch (size) {
        case 1:
            *state = p[0] != 0;
            return 0;
        case 2:
            *state = bus_get16(p) != 0;
            return 0;
        case 4:
            *state = bus_get32(p) != 0;
            return 0;
        default:
            *state = MF_COND_BAD_SIZE;
            return 0;
    }
}

uint32_t rasterPeriodTicks(uint32_t raster) {
    static constexpr uint32_t kTicks[10] = {10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
    if (raster < 10) {
        return kTicks[raster];
    }
    // Rasters below 1 ms get the period of a 1 ms record. Event rasters have no period and end up
    // at 0.
    if (raster >= MEAS_RASTER_5US && raster <= MEAS_RASTER_500US) {
        return 10;
    }
    return 0;
}

bool rasterValid(uint32_t raster) {
    return raster <= MEAS_RASTER_SBLAP ||
           (raster >= MEAS_RASTER_5US && raster <= MEAS_RASTER_500US);
}

const char* modeName(const meas_fifo_data_t* f) {
    return f->latencyMode ? "LATENCY" : "NO_LATENCY";
}

// Item copies of the three item sizes with constant lengths (the compiler turns them into single
// moves); other stored sizes (sub-sample records) go through memcpy.
inline void copyItem(uint8_t* dst, const uint8_t* src, uint32_t n) {
    switch (n) {
        case 4:
            memcpy(dst, src, 4);
            break;
        case 2:
            memcpy(dst, src, 2);
            break;
        case 1:
            *dst = *src;
            break;
        default:
            memcpy(dst, src, n);
            break;
    }
}

void fullEvent(meas_fifo_data_t* f) {
    ++f->fullCount;
    f->errorFlag = 1;
    ++fifo_full_ctr;
}

void tsError(meas_fifo_data_t* f, uint32_t t) {
    ++f->tsErrors;
    f->errorFlag = 1;
    SYSLOGX_FLOOD(LOG_WARN_152_P,
                  "TS-Err BLK #%d, Fifo #%d, Cnt: %d PID: 0x%X Curr: %d Last: %d Rast: %d Lat: %d",
                  f->req.blk_num, f->req.fifo_id, static_cast<int>(f->tsErrors), f->req.pid,
                  static_cast<int>(t), static_cast<int>(f->lastTs), static_cast<int>(f->smallest),
                  static_cast<int>(f->latencyMode));
}

void updateLoad(const meas_fifo_data_t* f) {
    // Whole percent: 25 of 200 slots give 12. The exchange is repeated only while this value is
    // above the stored maximum; a failed try reloads cur, so a higher value from another FIFO
    // stays.
    const uint32_t pct = f->depth != 0 ? f->count * 100 / f->depth : 0;
    if (f->raster < LOAD_RASTERS) {
        std::atomic<uint8_t>& m = fifo_load_max_internal[f->raster];
        uint8_t cur = m.load(std::memory_order_relaxed);
        while (pct > cur && !m.compare_exchange_weak(cur, static_cast<uint8_t>(pct),
                                                     std::memory_order_relaxed)) {
        }
        if (fifo_load_max_internal_updated[f->raster].load(std::memory_order_relaxed) == 0) {
            fifo_load_max_internal_updated[f->raster].store(1, std::memory_order_relaxed);
        }
    }
}

void freeCond(meas_fifo_cond_t* f) {
    if (f != nullptr) {
        free(f->storage);
        free(f);
    }
}

void freeData(meas_fifo_data_t* f) {
    if (f != nullptr) {
        free(f->storage);
        free(f);
    }
}

// cond_used counts from 1, with 0 for no condition. Shortly before a change the state with the
// shorter interval is used, so with false_div 10 and true_div 1 the record is treated as if the
// condition were true.
int check_conditions(meas_fifo_data_t* f, uint32_t t) {
    if (!f->hasCond) {
        return MF_ERR_NO_COND;
    }
    const int s = fifo_condition_check(static_cast<uint32_t>(f->req.cond_used - 1), t);
    if (s == MF_COND_NEAR_CHANGE) {
        return f->bIsSmallest ? MF_COND_TRUE : MF_COND_FALSE;
    }
    return s;
}

// 1 deliver, 0 drop.
int check_data(meas_fifo_data_t* f, uint32_t t, int state) {
    const uint16_t div = state == 0 ? f->req.false_div : f->req.true_div;
    const uint32_t sel = state == 0 ? f->intervalA : f->intervalB;
    int deliver = 0;
    // The sync raster has no period, so records are counted instead of comparing times. If just
    // one divider is 0, largerDiv is 0 too, the countdown never starts and the state with that
    // divider delivers nothing.
    if (f->raster == MEAS_RASTER_SYNC) {
        if (div == f->smallerDiv) {
            deliver = 1;
        } else if (f->syncCountdown == 1) {
            f->syncCountdown = 0;
            deliver = 1;
        } else if (f->syncCountdown > 1) {
            --f->syncCountdown;
        } else {
            f->syncCountdown = f->largerDiv;
        }
    } else if (sel == f->smallest) {
        // The chosen interval is the shortest one, so nothing is thinned out. For the lap rasters
        // both intervals are 0 and this branch delivers everything, which is why it has to stand
        // before the test for 0.
        deliver = 1;
    } else if (sel == 0) {
        deliver = 0;
    } else if (f->latencyMode) {
        // Takes the records at the start of each interval: with smallest 10 and sel 100, t 1203
        // leaves 3 and is delivered, t 1213 leaves 13 and is dropped.
        deliver = t % sel < f->smallest;
    } else {
        const uint32_t since = t - f->lastDelivered;
        const uint32_t r = t % sel;
        const uint32_t half = f->smallest / 2;
        // Keeps one grid point from being served twice. With smallest 10 and sel 100, a record at
        // 995 is delivered for the point 1000; the next at 1005 is just as near but only 10 ticks
        // later, so it is dropped.
        if (t <= f->lastDelivered + f->smallest) {
            deliver = 0;
        } else if (r <= half || r >= sel - half) {
            deliver = 1;
        } else if (since > sel && (r <= f->smallest || r >= sel - f->smallest)) {
            // Wider tolerance for late records: after a delivery at 1000, t 1108 is 8 past the
            // grid and more than 100 ticks later, so it is accepted. The last branch delivers
            // anywhere in the grid once the wait exceeds 110 ticks.
            deliver = 1;
        } else {
            deliver = since > sel + f->smallest;
        }
    }
    if (deliver) {
        f->lastDelivered = t;
    }
    return deliver;
}

}  // namespace

// ---- Condition FIFOs --------------------------------------------------------------------------

void fifo_condition_init() {
    memset(fifo_condition_invalid_state, 0, sizeof fifo_condition_invalid_state);
}

int fifo_condition_request(const meas_fifo_cond_req_t* req) {
    const uint32_t id = req->fifo_id;
    if (id >= MEAS_FIFO_COND_NUM) {
        syslogx(LOG_ERR_152_P, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_COND_NUM.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_COND_NUM;
    }
    Entry<meas_fifo_cond_t>& e = cond_mem[id];
    SemTry lock(entrySem(e), WAIT_FOREVER);
    if (!lock) {
        syslogx(LOG_ERR_152_P, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_MEM_ALLOC;
    }
    if (e.fifo.load() != nullptr) {
        syslogx(LOG_ERR_152_P, "fifo_cond_request BLK #%d for Fifo#%d: MF_ERR_FIFO_IN_USE.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_FIFO_IN_USE;
    }
    if (req->size != 1 && req->size != 2 && req->size != 4) {
        syslogx(LOG_ERR_152_P, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_TYPE.", req->blk_num,
                static_cast<int>(id));
        return MF_ERR_TYPE;
    }
    auto* f = static_cast<meas_fifo_cond_t*>(calloc(1, sizeof(meas_fifo_cond_t)));
    if (f == nullptr) {
        syslogx(LOG_ERR_152_P, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_MEM_ALLOC;
    }
    // Only raster code 2 is taken, whose period is 5 ms; the depth message below counts on 5 ms
    // per slot.
    if (req->raster != 2) {
        freeCond(f);
        syslogx(LOG_ERR_152_P, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_RASTER.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_RASTER;
    }
    f->req = *req;
    // Window in ticks: a latency of 30 gives 300, plus 200 for app_pid or 400 for another pid, so
    // 500 or 700.
    f->window = 10u * req->latency + (req->pid == app_pid ? 200u : 400u);
    f->offsetFlag = req->time_offset != 0;
    f->offset = req->time_offset;
    f->depth = MEAS_FIFO_COND_DEPTH;
    // One block for both columns. The timestamps come first because they need the alignment that
    // malloc gives; the single bytes of state can follow at any address.
    f->storage = static_cast<uint8_t*>(malloc(static_cast<size_t>(f->depth) * COND_SLOT_BYTES));
    if (f->storage == nullptr) {
        freeCond(f);
        syslogx(LOG_ERR_152_P, "fifo_cond_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_MEM_ALLOC;
    }
    f->ts = reinterpret_cast<uint32_t*>(f->storage);
    f->state = f->storage + sizeof(uint32_t) * f->depth;
    for (uint32_t i = 0; i < f->depth; ++i) {
        f->ts[i] = TS_EMPTY;
    }
    if (cal_MEAS_APP_DEBUG() == 1) {
        syslogx(LOG_INFO_152_P,
                "Condition BLK #%d, Fifo #%d, Raster %s, PID 0x%X, %d deep for %d ms", req->blk_num,
                static_cast<int>(id), meas_app_rastername(req->raster), req->pid,
                static_cast<int>(f->depth), static_cast<int>(f->depth * 5));
    }
    ++ui32_cond_mem_count;
    // Stored last, so that a look at the pointer without the semaphore does not find a FIFO that
    // is still being set up.
    e.fifo.store(f);
    return 0;
}

// A sample is a four-byte timestamp followed by the value. When the ring is full the oldest entry
// gives way, so unlike a data put this one is not refused for lack of space.
int fifo_condition_put(uint32_t id, const uint8_t* sample) {
    if (id >= MEAS_FIFO_COND_NUM) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "fifo_condition_put Fifo #%d: MF_ERR_COND_NUM.",
                      static_cast<int>(id));
        return MF_ERR_COND_NUM;
    }
    Entry<meas_fifo_cond_t>& e = cond_mem[id];
    SemTry lock(entrySem(e), WAIT_FOREVER);
    meas_fifo_cond_t* f = e.fifo.load();
    if (f == nullptr || !lock) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "fifo_condition_put Fifo #%d: MF_ERR_FIFO_INVALID.",
                      static_cast<int>(id));
        return MF_ERR_FIFO_INVALID;
    }
    uint32_t t = bus_get32(sample);
    if (t > curr_ts_cond.load() + FUTURE_LIMIT) {
        return MF_ERR_TS_INVALID;
    }
    if (f->count == f->depth) {
        f->ri = (f->ri + 1) % f->depth;
        --f->count;
    }
    if (f->offsetFlag) {
        // The shift goes back by 10 ticks per unit of time_offset. Samples from before that point
        // are ignored, as the subtraction would wrap round to a huge time.
        if (t < 10u * f->offset) {
            return 0;
        }
        t -= 10u * f->offset;
    }
    uint8_t st = 0;
    valueTruth(sample + 4, f->req.size, &st);
    if (f->count > 0 && f->window != 0) {
        const uint8_t prev = f->state[(f->wi + f->depth - 1) % f->depth];
        if ((st == MF_COND_TRUE && prev != MF_COND_TRUE) ||
            (st == MF_COND_FALSE && prev != MF_COND_FALSE)) {
            // A change also marks the samples before it, so that data records from that time get
            // the finer divider. With a window of 700, a change at 5000 marks stored samples from
            // 4300 on; the new sample itself keeps its plain state.
            const uint32_t from = t > f->window ? t - f->window : 0;
            // Upper limit of slots to visit, as if samples came every 10 ticks: 71 for a window of
            // 700. With wider spacing the walk reaches older slots, which the test against from
            // leaves alone.
            uint32_t n = f->window / 10 + 1;
            if (n > f->count) {
                n = f->count;
            }
            for (uint32_t k = 1; k <= n; ++k) {
                const uint32_t s = (f->wi + f->depth - k) % f->depth;
                if (f->ts[s] != TS_EMPTY && f->ts[s] >= from) {
                    f->state[s] = MF_COND_NEAR_CHANGE;
                }
            }
        }
    }
    f->ts[f->wi] = t;
    f->state[f->wi] = st;
    f->wi = (f->wi + 1) % f->depth;
    ++f->count;
    return 0;
}

// Returns the state of the last sample at or before t, or an error code. fifo_data_get takes
// MF_ERR_NOT_DUE as a reason to wait and other negative results as an unknown condition.
int fifo_condition_check(uint32_t id, uint32_t t) {
    if (id >= MEAS_FIFO_COND_NUM) {
        syslogx(LOG_ERR_152_P, "fifo_condition_check Fifo #%d: MF_ERR_COND_NUM.",
                static_cast<int>(id));
        return MF_ERR_COND_NUM;
    }
    if (t == TS_EMPTY) {
        syslogx(LOG_ERR_152_P, "fifo_condition_check Fifo #%d: MF_ERR_TS_INVALID.",
                static_cast<int>(id));
        return MF_ERR_TS_INVALID;
    }
    Entry<meas_fifo_cond_t>& e = cond_mem[id];
    if (e.fifo.load() == nullptr) {
        if (fifo_condition_invalid_state[id] == 0) {
            fifo_condition_invalid_state[id] = 1;
            syslogx(LOG_ERR_152_P, "fifo_condition_check Fifo #%d: MF_ERR_FIFO_INVALID.",
                    static_cast<int>(id));
        }
        return MF_ERR_FIFO_INVALID;
    }
    if (fifo_condition_invalid_state[id] != 0) {
        fifo_condition_invalid_state[id] = 0;
        syslogx(LOG_INFO_152_P,
                "fifo_condition_check Fifo #%d: reset MF_ERR_FIFO_INVALID. error healed ",
                static_cast<int>(id));
    }
    SemTry lock(entrySem(e), WAIT_FOREVER);
    meas_fifo_cond_t* f = e.fifo.load();
    if (f == nullptr || !lock) {
        return MF_ERR_FIFO_INVALID;
    }
    if (f->count == 0) {
        return MF_ERR_NO_COND;
    }
    const uint32_t newest = (f->wi + f->depth - 1) % f->depth;
    const uint32_t oldest = f->ri;
    const uint32_t tn = f->ts[newest];
    if (t < f->ts[oldest]) {
        return MF_ERR_TOO_OLD;
    }
    if (t > tn) {
        const uint32_t now = curr_ts_cond.load();
        if (tn < now) {
            // The history has not reached t yet. If its newest sample is less than 200 ms old, a
            // further one may still come and asking again makes sense; after that the condition
            // counts as stale.
            return now - tn < COND_STALE_TICKS ? MF_ERR_NOT_DUE : MF_ERR_COND_STALE;
        }
        return MF_ERR_TS_INVALID;
    }
    // First guess at one sample per 10 ticks. With samples every 50 ticks, the newest at 5000 and
    // t 4800, it goes back 20 slots to 4000 and the walk below moves forward to 4800. A guess
    // beyond the history starts in its middle.
    uint32_t back = (tn - t) / 10;
    if (back >= f->count) {
        back = f->count / 2;
    }
    uint32_t s = (newest + f->depth - back) % f->depth;
    // Bounded walks: a history with gaps never makes the lookup run round the ring.
    for (uint32_t n = 0; n < f->count && s != newest && f->ts[s] < t; ++n) {
        s = (s + 1) % f->depth;
    }
    // Steps back to the last sample not later than t: with samples at 4750 and 4800, t 4780 stops
    // the first walk at 4800 and this one at 4750.
    for (uint32_t n = 0; n < f->count && s != oldest && f->ts[s] > t; ++n) {
        s = (s + f->depth - 1) % f->depth;
    }
    return f->state[s];
}

int fifo_condition_release(uint32_t id) {
    if (id >= MEAS_FIFO_COND_NUM) {
        syslogx(LOG_ERR_152_P, "fifo_cond_release Fifo #%d: MF_ERR_COND_NUM.",
                static_cast<int>(id));
        return MF_ERR_COND_NUM;
    }
    Entry<meas_fifo_cond_t>& e = cond_mem[id];
    if (e.fifo.load() == nullptr) {
        return MF_ERR_RELEASE;
    }
    meas_fifo_cond_t* f = nullptr;
    {
        // Without the entry's semaphore the FIFO is still taken out: the exchange is atomic and
        // a release must not leave a FIFO behind.
        SemLock lock(entrySem(e));
        f = e.fifo.exchange(nullptr);
    }
    if (f == nullptr) {
        return MF_ERR_RELEASE;
    }
    // The exchange has taken the FIFO out of the table, and a task that waited for the semaphore
    // then loads a null pointer. So the memory can be freed outside the lock.
    freeCond(f);
    --ui32_cond_mem_count;
    return 0;
}

void fifo_condition_release_all() {
    for (uint32_t i = 0; i < MEAS_FIFO_COND_NUM; ++i) {
        fifo_condition_release(i);
    }
}

void fifo_cond_set_curr_ts(uint32_t ts) {
    curr_ts_cond.store(ts);
}

// ---- Data FIFOs -------------------------------------------------------------------------------

int fifo_data_request(const meas_fifo_data_req_t* req) {
    const uint32_t id = req->fifo_id;
    if (id >= MEAS_FIFO_DATA_NUM) {
        syslogx(LOG_ERR_152_P, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_FIFO_INVALID.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_FIFO_INVALID;
    }
    Entry<meas_fifo_data_t>& e = data_mem[id];
    SemTry lock(entrySem(e), WAIT_FOREVER);
    if (!lock) {
        return MF_ERR_MEM_ALLOC;
    }
    if (e.fifo.load() != nullptr) {
        syslogx(LOG_ERR_152_P, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_FIFO_IN_USE.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_FIFO_IN_USE;
    }
    if (req->num_items > MEAS_FIFO_MAX_ITEMS) {
        return MF_ERR_TYPE;
    }
    for (uint32_t i = 0; i < req->num_items; ++i) {
        const uint8_t s = req->item_size[i];
        if (s != 1 && s != 2 && s != 4) {
            return MF_ERR_TYPE;
        }
    }
    auto* f = static_cast<meas_fifo_data_t*>(calloc(1, sizeof(meas_fifo_data_t)));
    if (f == nullptr) {
        syslogx(LOG_WARN_152_P, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.",
                req->blk_num, static_cast<int>(id));
        return MF_ERR_MEM_ALLOC;
    }
    f->req = *req;
    f->lastTs = TS_EMPTY;
    uint32_t maxLat = 0;
    for (uint32_t i = 0; i < req->num_items; ++i) {
        if (req->latency[i] > maxLat) {
            maxLat = req->latency[i];
        }
    }
    // Latencies count slots. One item with a latency puts the whole FIFO into latency mode.
    f->maxLatency = static_cast<uint16_t>(maxLat);
    f->latencyMode = maxLat != 0;
    f->hasCond = req->cond_used != 0;
    f->raster = req->raster;
    const uint32_t period = rasterPeriodTicks(req->raster);
    // Event rasters have no fixed period, so a latency counted in slots would have no meaning for
    // them.
    const bool eventRaster = req->raster >= MEAS_RASTER_SYNC && req->raster <= MEAS_RASTER_SBLAP;
    if (!rasterValid(req->raster) || (eventRaster && f->latencyMode)) {
        freeData(f);
        syslogx(LOG_ERR_152_P, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_RASTER 0x%X.",
                req->blk_num, static_cast<int>(id), req->raster);
        return MF_ERR_RASTER;
    }
    // On R1ms, with its 10 ticks, false_div 10 and true_div 1 give 100 and 10, and smallest
    // becomes 10.
    f->intervalA = static_cast<uint32_t>(req->false_div) * period;
    f->intervalB = static_cast<uint32_t>(req->true_div) * period;
    const uint16_t a = req->false_div, b = req->true_div;
    // A divider of 0 is no rate and must not count as the smaller one; largerDiv then stays 0. The
    // intervals below follow the same rule.
    if (a == 0 || b == 0) {
        f->smallerDiv = a != 0 ? a : b;
        f->largerDiv = 0;
    } else {
        f->smallerDiv = a < b ? a : b;
        f->largerDiv = a < b ? b : a;
    }
    if (f->intervalA == 0 || f->intervalB == 0) {
        f->smallest = f->intervalA != 0 ? f->intervalA : f->intervalB;
    } else {
        f->smallest = f->intervalA < f->intervalB ? f->intervalA : f->intervalB;
    }
    f->bIsSmallest = f->intervalB == f->smallest;
    // Shared by all data FIFOs, so each request renews the hold-back time for the others too.
    datadelay_copy = static_cast<uint32_t>(cal_DATADELAY()) * 10u;
    // Without items there is no storage; depth stays 0 and fifo_data_put refuses every record.
    if (req->num_items > 0) {
        // Depth in 32 bits: a huge provider latency or lap-trigger delay cannot wrap it into a
        // tiny ring (the doubling below would never end in 16 bits).
        uint32_t depth = 4u * meas_app_getslotnum(req->raster);
        // More than twice the largest latency and at least 32 slots: a latency of 20 is raised to
        // 31 and gives 64.
        const uint32_t latDepth = (maxLat | 15u) * 2u + 2u;
        if (latDepth > depth) {
            depth = latDepth;
        }
        // Ticks that one slot stands for, taken as 1 ms for sync and 1 s for the lap rasters.
        const uint32_t u = req->raster == MEAS_RASTER_SYNC ? 10u
                           : eventRaster                   ? 10000u
                                                           : f->smallest;
        // The ring has to span twice DATADELAY, as fifo_data_get can hold records back for that
        // delay. A delay of 500 ms needs 10000 ticks: at 10 ticks per slot, 256 slots are doubled
        // twice to 1024.
        const uint64_t need = 2ull * cal_DATADELAY() * 10u;
        if (static_cast<uint64_t>(u) * depth < need && u != 0) {
            syslogx(LOG_WARN_152_P,
                    "BLK #%d, Fifo #%d was not deep enough for Laptrigger delay (2 x %d ms)",
                    req->blk_num, static_cast<int>(id), cal_DATADELAY());
            syslogx(LOG_WARN_152_P, "Old depth: %d for %d ms", static_cast<int>(depth),
                    static_cast<int>(u / 10 * depth));
            while (static_cast<uint64_t>(u) * depth < need && depth <= MEAS_FIFO_DATA_DEPTH_MAX) {
                depth *= 2;
            }
            syslogx(LOG_WARN_152_P, "New depth: %d for %d ms", static_cast<int>(depth),
                    static_cast<int>(u / 10 * depth));
        }
        if (depth > MEAS_FIFO_DATA_DEPTH_MAX) {
            freeData(f);
            syslogx(LOG_ERR_152_P,
                    "fifo_data_request BLK #%d for Fifo #%d: depth %u (latency %u, DATADELAY %u "
                    "ms) exceeds %u slots.",
                    req->blk_num, static_cast<int>(id), depth, maxLat, cal_DATADELAY(),
                    MEAS_FIFO_DATA_DEPTH_MAX);
            return MF_ERR_MEM_ALLOC;
        }
        f->depth = depth;
        if (cal_MEAS_APP_DEBUG() == 1) {
            syslogx(LOG_INFO_152_P,
                    "BLK #%d, Fifo #%d, Raster %s, PID 0x%X, Latency_max %d, %d deep for %d ms",
                    req->blk_num, static_cast<int>(id), meas_app_rastername(req->raster), req->pid,
                    static_cast<int>(maxLat), static_cast<int>(depth),
                    static_cast<int>(u / 10 * depth));
        }
        const uint16_t spr = meas_app_samples_per_rec(req->raster);
        uint64_t rec = 4;
        for (uint32_t i = 0; i < req->num_items; ++i) {
            f->stored[i] = static_cast<uint16_t>(req->item_size[i] * spr);
            rec += f->stored[i];
        }
        f->recSize = static_cast<uint32_t>(rec);
        // Timestamps first, then one column per item. 64 slots with items of 4 and 2 bytes and one
        // sample each need 640 bytes: timestamps from 0, columns from 256 and 512.
        f->storage = static_cast<uint8_t*>(malloc(static_cast<size_t>(depth) * rec));
        if (f->storage == nullptr) {
            freeData(f);
            syslogx(LOG_WARN_152_P, "fifo_data_request BLK #%d for Fifo #%d: MF_ERR_MEM_ALLOC.",
                    req->blk_num, static_cast<int>(id));
            return MF_ERR_MEM_ALLOC;
        }
        f->ts = reinterpret_cast<uint32_t*>(f->storage);
        for (uint32_t i = 0; i < depth; ++i) {
            f->ts[i] = TS_EMPTY;
        }
        uint8_t* col = f->storage + sizeof(uint32_t) * depth;
        for (uint32_t i = 0; i < req->num_items; ++i) {
            f->column[i] = col;
            col += static_cast<size_t>(depth) * f->stored[i];
        }
    }
    ++ui32_data_mem_count;
    e.fifo.store(f);
    return 0;
}

int fifo_data_put(uint32_t id, const uint8_t* sample) {
    meas_fifo_data_t* f = id < MEAS_FIFO_DATA_NUM ? data_mem[id].fifo.load() : nullptr;
    if (f == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "fifo_data_put Fifo #%d: MF_ERR_FIFO_INVALID.",
                      static_cast<int>(id));
        const uint32_t n = ++invalidPutCount;
        if (n % 1000 == 0) {
            syslogx(LOG_CRIT_152_P, "fifo_data_put, tried to access invalid fifo %u times.", n);
        }
        return MF_ERR_FIFO_INVALID;
    }
    SemTry lock(entrySem(data_mem[id]), WAIT_FOREVER);
    f = data_mem[id].fifo.load();
    if (f == nullptr || !lock || f->depth == 0) {
        return MF_ERR_FIFO_INVALID;
    }
    const uint32_t t = bus_get32(sample);
    if (t > curr_ts_data.load() + FUTURE_LIMIT) {
        ++f->tsErrors;
        f->errorFlag = 1;
        return MF_ERR_TS_INVALID;
    }
    const uint32_t depth = f->depth;
    if (!f->latencyMode) {
        // A repeated timestamp is dropped quietly. An earlier one counts as an error but its
        // record is still stored; 0 passes without an error.
        if (f->lastTs != TS_EMPTY && t != 0 && t <= f->lastTs) {
            if (t == f->lastTs) {
                return 0;
            }
            tsError(f, t);
        }
        if (f->count == depth) {
            fullEvent(f);
            updateLoad(f);
            return MF_ERR_FULL;
        }
        f->ts[f->wi] = t;
        const uint8_t* p = sample + 4;
        for (uint32_t i = 0; i < f->req.num_items; ++i) {
            copyItem(f->column[i] + static_cast<size_t>(f->wi) * f->stored[i], p, f->stored[i]);
            p += f->stored[i];
        }
        f->wi = (f->wi + 1) % depth;
        f->lastTs = t;
        ++f->count;
    } else {
        if (f->lastTs != TS_EMPTY) {
            // Slot wi still holds an unread record. Comparing count with depth would not do here,
            // because incomplete records take up slots without being counted.
            if (f->wi == f->ri && f->count != 0) {
                fullEvent(f);
                updateLoad(f);
                return MF_ERR_FULL;
            }
            if (t == f->lastTs) {
                return 0;
            }
            // Latencies in slots fit only if records come exactly smallest ticks apart. After a
            // gap the newest records can no longer be completed: they are marked empty and the
            // warm-up starts again. With nothing left to read, ri jumps to the new start;
            // otherwise fifo_data_get skips the empty slots.
            if (t != f->lastTs + f->smallest) {
                tsError(f, t);
                const uint32_t n = f->warmup < f->maxLatency ? f->warmup : f->maxLatency;
                for (uint32_t k = 1; k <= n; ++k) {
                    f->ts[(f->wi + depth - k) % depth] = TS_EMPTY;
                }
                f->warmup = 0;
                if (f->count == 0) {
                    f->ri = f->wi;
                }
            }
        }
        f->ts[f->wi] = t;
        const uint8_t* p = sample + 4;
        for (uint32_t i = 0; i < f->req.num_items; ++i) {
            // A delayed item belongs to an earlier record. With wi 10 and latencies 0 and 3, the
            // first item goes to slot 10 and the second to slot 7. Adding depth first keeps the
            // unsigned subtraction from wrapping.
            const uint32_t slot = (f->wi + depth - f->req.latency[i] % depth) % depth;
            copyItem(f->column[i] + static_cast<size_t>(slot) * f->stored[i], p, f->stored[i]);
            p += f->stored[i];
        }
        f->wi = (f->wi + 1) % depth;
        f->lastTs = t;
        // A record is complete only after maxLatency further puts. With 3, the first three puts
        // only raise warmup and the fourth makes the first record readable.
        if (f->warmup < f->maxLatency) {
            ++f->warmup;
        } else {
            ++f->count;
        }
    }
    updateLoad(f);
    return 0;
}

// Returns the record size in bytes or an error code. Records that the dividers drop are consumed
// on the way, so one call may empty several slots. A record that has to wait stays in the ring for
// a later call.
int fifo_data_get(uint32_t id, uint8_t* dest, uint32_t destSize, uint8_t holdBack,
                  uint32_t* tsOut) {
    if (dest == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "fifo_data_get Fifo #%d: MF_ERR_MEM_DEST.",
                      static_cast<int>(id));
        return MF_ERR_MEM_DEST;
    }
    meas_fifo_data_t* f = id < MEAS_FIFO_DATA_NUM ? data_mem[id].fifo.load() : nullptr;
    if (f == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "fifo_data_get Fifo #%d: MF_ERR_FIFO_INVALID.",
                      static_cast<int>(id));
        return MF_ERR_FIFO_INVALID;
    }
    SemTry lock(entrySem(data_mem[id]), WAIT_FOREVER);
    f = data_mem[id].fifo.load();
    if (f == nullptr || !lock) {
        return MF_ERR_FIFO_INVALID;
    }
    if (f->recSize > destSize) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "fifo_data_get Fifo #%d: MF_ERR_MEM_DEST.",
                      static_cast<int>(id));
        return MF_ERR_MEM_DEST;
    }
    const uint32_t depth = f->depth;
    const uint32_t now = curr_ts_data.load();
    int result = MF_ERR_NOTHING;
    while (f->count > 0 && result == MF_ERR_NOTHING) {
        uint32_t skipped = 0;
        // In latency mode the empty slots left by a gap were never counted, so count stays as it
        // is and skipped bounds the search. In the other mode each slot was counted and has to be
        // taken off.
        while (f->ts[f->ri] == TS_EMPTY) {
            f->ri = (f->ri + 1) % depth;
            if (!f->latencyMode) {
                if (--f->count == 0) {
                    return MF_ERR_TS_INVALID;
                }
            } else if (++skipped >= depth) {
                return MF_ERR_TS_INVALID;
            }
        }
        const uint32_t t = f->ts[f->ri];
        if (tsOut != nullptr) {
            *tsOut = t;
        }
        if (t > now && timerserv_resynced.load() == 0) {
            SYSLOGX_FLOOD(LOG_ERR_152_P,
                          "Localtime is older than datatime BLK #%d, Fifo #%d! Localtime: %d, "
                          "Daten: %d, Diff: %d.",
                          f->req.blk_num, f->req.fifo_id, static_cast<int>(now),
                          static_cast<int>(t), static_cast<int>(t - now));
            return MF_ERR_NOT_DUE;
        }
        // With DATADELAY 500 the copy is 5000, so a record from 20000 is held until the time
        // reaches 25001.
        if (holdBack && now - t <= datadelay_copy) {
            return MF_ERR_NOT_DUE;
        }
        int deliver = 1;
        if (f->hasCond) {
            const int s = check_conditions(f, t);
            if (s == MF_ERR_NOT_DUE) {
                // The condition has not reached time t yet; the record stays in its slot and the
                // next call tries it again.
                return MF_ERR_COND_UNKNOWN;
            }
            int state = s;
            if (s < 0) {
                // If the condition cannot be told, the state with the larger divider is used: with
                // false_div 10 and true_div 1 that is state 0, the sparser rate.
                state = f->largerDiv == f->req.false_div ? 0 : 1;
            }
            deliver = check_data(f, t, state);
        }
        if (deliver) {
            // Same layout as the sample given to fifo_data_put: the timestamp, then the items in
            // order without gaps.
            bus_put32(dest, t);
            uint8_t* p = dest + 4;
            for (uint32_t i = 0; i < f->req.num_items; ++i) {
                copyItem(p, f->column[i] + static_cast<size_t>(f->ri) * f->stored[i], f->stored[i]);
                p += f->stored[i];
            }
            result = static_cast<int>(f->recSize);
        }
        f->ts[f->ri] = TS_EMPTY;
        f->ri = (f->ri + 1) % depth;
        --f->count;
    }
    return result;
}

int fifo_data_release(uint32_t id) {
    if (id >= MEAS_FIFO_DATA_NUM || data_mem[id].fifo.load() == nullptr) {
        return MF_ERR_RELEASE;
    }
    meas_fifo_data_t* f = nullptr;
    {
        // Without the entry's semaphore the FIFO is still taken out: the exchange is atomic and
        // a release must not leave a FIFO behind.
        SemLock lock(entrySem(data_mem[id]));
        f = data_mem[id].fifo.exchange(nullptr);
    }
    if (f == nullptr) {
        return MF_ERR_RELEASE;
    }
    if (cal_MEAS_APP_DEBUG() == 1) {
        syslogx(LOG_INFO_152_P, "BLK #%d, Fifo #%d released, Raster %s, PID 0x%X", f->req.blk_num,
                f->req.fifo_id, meas_app_rastername(f->req.raster), f->req.pid);
    }
    freeData(f);
    --ui32_data_mem_count;
    return 0;
}

void fifo_data_release_all() {
    for (uint32_t i = 0; i < MEAS_FIFO_DATA_NUM; ++i) {
        fifo_data_release(i);
    }
    meas_fifo_data_init_load_vars();
}

uint32_t fifo_data_record_size(uint32_t id) {
    meas_fifo_data_t* f = id < MEAS_FIFO_DATA_NUM ? data_mem[id].fifo.load() : nullptr;
    return f != nullptr ? f->recSize : 0;
}

bool fifo_data_counters(uint32_t id, uint32_t* tsErrors, uint32_t* fullCount, uint32_t* depth) {
    if (id >= MEAS_FIFO_DATA_NUM) {
        return false;
    }
    SemTry lock(entrySem(data_mem[id]), WAIT_FOREVER);
    meas_fifo_data_t* f = data_mem[id].fifo.load();
    if (f == nullptr || !lock) {
        return false;
    }
    *tsErrors = f->tsErrors;
    *fullCount = f->fullCount;
    *depth = f->depth;
    return true;
}

void fifo_data_set_curr_ts(uint32_t ts) {
    curr_ts_data.store(ts);
}

void fifo_data_time_resync(uint8_t flag) {
    timerserv_resynced.store(flag);
}

// ---- Loads and counters -----------------------------------------------------------------------

namespace {

// The published load of each raster, the last one also for any raster beyond it.
using LoadCell = CalObj_fifo_load_max_R1ms& (*)();
// Indexed by raster code, so the order has to follow the codes 0 to 12.
constexpr LoadCell kPublishedLoad[] = {
    cal_fifo_load_max_R1ms,    cal_fifo_load_max_R2ms,   cal_fifo_load_max_R5ms,
    cal_fifo_load_max_R10ms,   cal_fifo_load_max_R20ms,  cal_fifo_load_max_R50ms,
    cal_fifo_load_max_R100ms,  cal_fifo_load_max_R200ms, cal_fifo_load_max_R500ms,
    cal_fifo_load_max_R1s,     cal_fifo_load_max_Rsync,  cal_fifo_load_max_Rlap,
    cal_fifo_load_max_Rlap_sb,
};

uint8_t& publishedLoad(uint32_t raster) {
    constexpr uint32_t last = std::size(kPublishedLoad) - 1;
    return kPublishedLoad[std::min(raster, last)]();
}

}  // namespace

void meas_fifo_data_init_load_vars() {
    std::lock_guard<std::mutex> g(g_loadLock);
    for (uint32_t r = 0; r <= MEAS_RASTER_SBLAP; ++r) {
        publishedLoad(r) = 0;
    }
    fifo_full_ctr = 0;
    for (uint32_t r = 0; r < LOAD_RASTERS; ++r) {
        fifo_load_max_internal[r].store(0);
        fifo_load_max_internal_updated[r].store(0);
    }
}

void meas_fifo_data_update_load_vars() {
    std::lock_guard<std::mutex> g(g_loadLock);
    for (uint32_t r = 0; r <= MEAS_RASTER_SBLAP; ++r) {
        // Taking the maximum also resets it, so each call publishes the peak since the call
        // before. A raster without puts in that time has no flag and is published as 0.
        if (fifo_load_max_internal_updated[r].exchange(0) != 0) {
            publishedLoad(r) = fifo_load_max_internal[r].exchange(0);
        } else {
            publishedLoad(r) = 0;
        }
    }
}

void meas_fifo_data_syslog() {
    bool any = false;
    uint32_t present = 0;
    const uint32_t total = ui32_data_mem_count.load();
    for (uint32_t i = 0; i < MEAS_FIFO_DATA_NUM && present < total; ++i) {
        if (data_mem[i].fifo.load() == nullptr) {
            continue;
        }
        ++present;
        SemTry lock(entrySem(data_mem[i]), WAIT_FOREVER);
        meas_fifo_data_t* f = data_mem[i].fifo.load();
        if (f == nullptr || !lock || !f->errorFlag) {
            continue;
        }
        syslogx(LOG_WARN_152_P,
                "New error BLK #%d, Fifo #%d, PID 0x%X, Raster %d, type '%s': FullCnt %d, TS "
                "ErrCnt %d, LastTS %u CurTs %u",
                f->req.blk_num, f->req.fifo_id, f->req.pid, static_cast<int>(f->smallest),
                modeName(f), static_cast<int>(f->fullCount), static_cast<int>(f->tsErrors),
                f->lastTs, curr_ts_data.load());
        // Cleared after the report, so a FIFO is listed again only after a new error. The LED
        // below likewise shows only errors that are new since the last run.
        f->errorFlag = 0;
        any = true;
    }
    if (any) {
        meas_led_clr(MEAS_LED_NO_DATA_ERROR);
    } else {
        meas_led_set(MEAS_LED_NO_DATA_ERROR);
    }
}

// Only measIndex 0 and 2 with writerType 0 and 4 have counters. In other cases both pointers stay
// null, which the caller has to expect.
void meas_cnt_reference(meas_cnt_ref_t* out, uint32_t measIndex, uint32_t writerType) {
    out->records = nullptr;
    out->bytes = nullptr;
    if (measIndex != 0 && measIndex != 2) {
        return;
    }
    const uint32_t e = measIndex / 2;
    if (writerType == 0) {
        out->records = &meas_cnt_int_arr[e];
        out->bytes = &write_bytes_intern[e];
    } else if (writerType == 4) {
        out->records = &meas_cnt_forked_arr[e];
        out->bytes = &write_bytes_usb[e];
    }
}

// Publishes the record totals at each call and turns the byte counters into rates per second. The
// first call only takes the starting values.
void meas_cnt_update() {
    cal_meas_cnt_int() = meas_cnt_int_arr[0] + meas_cnt_int_arr[1];
    cal_meas_cnt_forked() = meas_cnt_forked_arr[0] + meas_cnt_forked_arr[1];
    const uint32_t now = curr_ts_data.load();
    if (!rateStarted) {
        rateStarted = true;
        rateUpdateTs = now;
        memcpy(prevBytesIntern, write_bytes_intern, sizeof prevBytesIntern);
        memcpy(prevBytesUsb, write_bytes_usb, sizeof prevBytesUsb);
        return;
    }
    // The signed difference recognises a time that was set back: from 30000 to 20000 it gives
    // -10000.
    const int32_t elapsed = static_cast<int32_t>(now - rateUpdateTs);
    if (elapsed <= 0) {
        // Time ran backwards: start over.
        rateUpdateTs = now;
        memcpy(prevBytesIntern, write_bytes_intern, sizeof prevBytesIntern);
        memcpy(prevBytesUsb, write_bytes_usb, sizeof prevBytesUsb);
        for (int i = 0; i < 2; ++i) {
            cal_meas_write_rate_intern()[i] = 0.0f;
            cal_meas_write_rate_usb()[i] = 0.0f;
        }
        return;
    }
    // Rates are renewed after one second, 10000 ticks, at the earliest; until then the old rates
    // and the old base values stay.
    if (elapsed < 10000) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        // Scaled to the time that really passed: 50000 bytes in 12500 ticks are 40000 bytes per
        // second. The unsigned subtraction also holds when a counter has wrapped once.
        cal_meas_write_rate_intern()[i] =
            static_cast<float>(write_bytes_intern[i] - prevBytesIntern[i]) * 10000.0f /
            static_cast<float>(elapsed);
        cal_meas_write_rate_usb()[i] = static_cast<float>(write_bytes_usb[i] - prevBytesUsb[i]) *
                                       10000.0f / static_cast<float>(elapsed);
    }
    rateUpdateTs = now;
    memcpy(prevBytesIntern, write_bytes_intern, sizeof prevBytesIntern);
    memcpy(prevBytesUsb, write_bytes_usb, sizeof prevBytesUsb);
}
