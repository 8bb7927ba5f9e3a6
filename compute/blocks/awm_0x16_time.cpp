// Time block (0x16): a stopwatch in hundredths of a second, counting down from a preset or up to
// it under start, stop and reset edges, every 10 ms. Each edge stores the timer's end time in
// calendar time, so that a running timer goes on across a power cycle.
#include <cstring>
#include <ctime>
#include <new>

#include "compute/awm_blocks.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

namespace {

// Each block keeps its timer in one element of nv_time, mirrored in NVRAM. ini takes the next
// element and loads it, and the first cyclicCall past the start-up gate lets restore turn it back
// into a count. A cycle handles stop, reset and start edges, counts one step and then drives the
// end pulse; updateStartTime saves the element on an edge. Elements are numbered in the order of
// the ini calls, so that order must stay the same between starts, and the reset function must run
// before the blocks are built again.
constexpr uint16_t TIME_LEN = 164;
constexpr uint8_t TIME_MAX = 10;

struct awm_time_nv_t {
    int32_t updSec;
    int32_t updNsec;
    int32_t endSec;
    int32_t endNsec;
    uint16_t value;
    uint8_t running;
    uint8_t direction;
};
// The struct is stored byte for byte, so its size and layout must match what earlier starts wrote.
static_assert(sizeof(awm_time_nv_t) == 20);

awm_time_nv_t nv_time[TIME_MAX] = {};
uint8_t inst_cnt = 0;

struct awm_time_input_t {
    awm_input_ref_t ref;
    awm_input_cell_t cell;
    float factor;
    float offset;
    uint8_t active;
    uint8_t prev;
    // 0 until the first valid sample, which only sets prev and can't be an edge.
    uint8_t hasPrev;
};

struct awm_time_inst_t {
    const uint8_t* record;
    awm_time_input_t in[3];  // start, stop, reset
    uint16_t preset;
    uint8_t direction;
    uint16_t value;
    uint8_t pulse;
    uint8_t pulseCount;
    uint8_t number;
    uint8_t running;
    uint8_t restorePending;
};

timespec calendarNow() {
    timespec ts{};
    rtosClockGettime(CLOCK_REALTIME, &ts);
    return ts;
}

void updateStartTime(awm_time_inst_t* t) {
    int32_t r;
    if (t->direction == 0) {
        r = t->value;
    } else {
        // Counting up, the end is where the value meets the preset. With no preset, or with it
        // reached, there is no such moment and the element is left as it was.
        if (t->preset == 0)
            return;
        r = static_cast<int32_t>(t->preset) - t->value;
        if (r <= 0)
            return;
    }
    awm_time_nv_t& n = nv_time[t->number];
    const timespec now = calendarNow();
    n.updSec = static_cast<int32_t>(now.tv_sec);
    n.updNsec = static_cast<int32_t>(now.tv_nsec);
    n.endSec = n.updSec + r / 100;
    // For 250 left this adds 2 s and 500000000 ns; from 700000000 ns that makes 1200000000, so one
    // second is carried. The sum stays below 2000000000, so it fits an int32_t and one carry is
    // enough.
    n.endNsec = n.updNsec + (r % 100) * 10000000;
    if (n.endNsec >= 1000000000) {
        n.endNsec -= 1000000000;
        ++n.endSec;
    }
    n.value = t->value;
    n.running = t->running;
    n.direction = t->direction;
    nvram_dbs_write(static_cast<int32_t>(nvram_AwmTime_Elem.id), t->number, &n, sizeof n);
}

void restore(awm_time_inst_t* t) {
    const awm_time_nv_t& n = nv_time[t->number];
    const timespec now = calendarNow();
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    const int64_t endNs = static_cast<int64_t>(n.endSec) * 1000000000LL + n.endNsec;
    const int64_t updNs = static_cast<int64_t>(n.updSec) * 1000000000LL + n.updNsec;
    if (n.running == 0) {
        if (n.direction == t->direction)
            t->value = n.value;
        t->running = 0;
    } else if (n.direction == t->direction && nowNs < endNs && nowNs >= updNs) {
        // Reached only if now lies between the store and the end. With the end passed, the clock
        // set back before the store or the direction changed, the timer stays stopped at 0.
        const int64_t left = endNs - nowNs;
        // 12.34 s left give 1200 + 34 = 1234; counting up to 6000, the value resumes at 4766.
        uint16_t v =
            static_cast<uint16_t>(left / 1000000000LL * 100 + left % 1000000000LL / 10000000);
        if (t->direction != 0)
            v = static_cast<uint16_t>(t->preset - v);
        t->value = v;
        t->running = 1;
    }
}

// True on an edge of the input that matches its active level; an invalid input changes nothing.
bool edge(awm_time_input_t& in) {
    if (in.cell.valid.load(std::memory_order_relaxed) != 1)
        return false;
    const double x =
        in.offset + static_cast<double>(in.cell.value.load(std::memory_order_relaxed)) * in.factor;
    const uint8_t level = awm_truth(x) ? 1 : 0;
    bool hit = false;
    if (in.hasPrev) {
        if (in.active == 1)
            hit = in.prev == 0 && level == 1;
        else if (in.active == 0)
            hit = in.prev == 1 && level == 0;
    }
    in.prev = level;
    in.hasPrev = 1;
    return hit;
}

void* awm_0x16_time_ini(const uint8_t* rec, uint16_t, uint32_t* raster) {
    *raster = 3;
    // The NVRAM item holds ten timers: a further time block gets no instance.
    if (inst_cnt >= TIME_MAX) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x16_time_ini: more than %d time blocks, channel not started",
                      static_cast<int>(TIME_MAX));
        return nullptr;
    }
    auto* t = new (std::nothrow) awm_time_inst_t{};
    if (t == nullptr)
        return nullptr;
    t->record = rec;
    // Seconds become hundredths, 12.5 giving 1250; 16 bits reach to 655.35 s.
    t->preset =
        static_cast<uint16_t>(awm_sat_u32(static_cast<double>(awm_rdf32(rec + 0x94)) * 100.0));
    t->direction = rec[0x98];
    t->restorePending = 1;
    for (int i = 0; i < 3; ++i) {
        awm_time_input_t& in = t->in[i];
        awm_read_input_ref(rec + 0x28 + 0x24 * i, &in.ref);
        in.active = rec[0x99 + i];
        awm_cell_subscribe(in.ref, in.cell, 3);
        if (in.ref.address != 0) {
            in.factor = in.ref.coef[1] / in.ref.coef[5];
            in.offset = in.ref.coef[2] / in.ref.coef[5];
        }
    }
    awm_time_nv_t& n = nv_time[inst_cnt];
    if (nvram_dbs_read(static_cast<int32_t>(nvram_AwmTime_Elem.id), inst_cnt, &n, sizeof n) !=
        static_cast<int32_t>(sizeof n)) {
        // A zeroed element means stopped at 0, which restore accepts as a start state.
        n = awm_time_nv_t{};
        nvram_dbs_write(static_cast<int32_t>(nvram_AwmTime_Elem.id), inst_cnt, &n, sizeof n);
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x16_time_ini: repaired nv object (%d)",
                      static_cast<int>(inst_cnt));
    }
    // Advanced only here, so a failed allocation uses up no element.
    t->number = inst_cnt++;
    return t;
}

uint16_t awm_0x16_time_getCfgLen() {
    return TIME_LEN;
}

uint8_t awm_0x16_time_cyclicCall(void* instance, uint32_t) {
    auto* t = static_cast<awm_time_inst_t*>(instance);
    if (t == nullptr || awm_power_good() != 1 || awm_appl_ms() <= 2000)
        return 1;
    if (t->restorePending) {
        t->restorePending = 0;
        restore(t);
    }
    // Stop, reset, start is the order of effect: with the three in one cycle the timer ends up
    // started.
    if (edge(t->in[1])) {
        t->running = 0;
        updateStartTime(t);
    }
    if (edge(t->in[2])) {
        // running is left alone, so a running timer goes on from the new value.
        t->value = t->direction == 0 ? t->preset : 0;
        updateStartTime(t);
    }
    if (edge(t->in[0])) {
        if (t->direction == 0) {
            // A stopped timer with time left resumes; starting a running or finished one begins
            // again at the preset.
            if (t->running || t->value == 0)
                t->value = t->preset;
        } else if (t->running || t->value >= t->preset) {
            t->value = 0;
        }
        t->running = 1;
        updateStartTime(t);
    }
    if (t->running) {
        if (t->direction == 0) {
            if (t->value > 0) {
                --t->value;
            } else {
                // Comes one cycle after the count reached 0, so a preset of 3 ends in the fourth
                // cycle. The pulse then lasts five cycles, this one included.
                t->pulseCount = 5;
                t->running = 0;
            }
        } else if (t->preset == 0 || t->value < t->preset) {
            // 60000 is 600 s: the count holds there while the timer stays running.
            if (t->value < 60000)
                ++t->value;
        } else {
            t->pulseCount = 5;
            t->running = 0;
        }
    }
    if (t->pulseCount == 0) {
        t->pulse = 0;
    } else {
        --t->pulseCount;
        t->pulse = 1;
    }
    return 1;
}

void* awm_0x16_time_setupmeas(uint32_t channel, uint16_t, void** value) {
    auto* t = awm_instance_of<awm_time_inst_t>(channel);
    awm_sub_setup(channel, value, "awm_0x16_time_setupmeas",
                  [t](uint32_t sub) -> std::optional<void*> {
                      if (sub > 1)
                          return std::nullopt;
                      // A known sub-channel without an instance yields a null address, an unknown
                      // one nullopt.
                      if (t == nullptr)
                          return nullptr;
                      return sub == 0 ? static_cast<void*>(&t->value) : &t->pulse;
                  });
    return nullptr;
}

uint8_t awm_0x16_time_shutdown(void* instance) {
    auto* t = static_cast<awm_time_inst_t*>(instance);
    if (t == nullptr)
        return 0;
    for (auto& in : t->in)
        awm_man_stop_gw_meas(&in.cell);
    delete t;
    return 1;
}

// A new start numbers the NVRAM elements of its time blocks from 0 again.
void awm_time_reset_instances() {
    inst_cnt = 0;
}

}  // namespace

const awm_entry_t entry_0x16_time = {
    .ini = awm_0x16_time_ini,
    .getCfgLen = awm_0x16_time_getCfgLen,
    .cyclicCall = awm_0x16_time_cyclicCall,
    .setupmeas = awm_0x16_time_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x16_time_shutdown,
    .reset = awm_time_reset_instances,
};
