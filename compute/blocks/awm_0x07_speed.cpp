// System speed (0x07): the vehicle speed and the driven distance from four wheel speeds (or one
// speed input) received through the gateway, every 10 ms.
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "frame/syslogx.h"

namespace {

// The last field read is the 16-bit one at 0xE6, which ends at 232; the length is four bytes more.
constexpr uint16_t SPEED_LEN = 236;

// The cell is filled by the gateway; speed is the converted value the cyclic call last took from
// it.
struct awm_speed_wheel_t {
    awm_input_cell_t cell;
    float speed;
};

// Lives from ini to shutdown. The running measurements read its fields directly, and the gateway
// writes to the cells inside it.
struct awm_speed_inst_t {
    const uint8_t* record;
    awm_speed_wheel_t wheel[4];
    // Bits 0 to 3 mark excluded wheels, bit 4 the axle of wheels 0 and 1, bit 5 the axle of wheels
    // 2 and 3. A run with four wheel inputs builds it anew.
    uint32_t excluded;
    // 16-bit copies of distance and speed, kept up to date beside the floats so that a channel of
    // either type can point straight at its field.
    int16_t distance16;
    int16_t speed16;
    float distance;
    float speed;
    awm_input_ref_t ref[4];
};

bool valid(const awm_speed_inst_t* s, int i) {
    return s->wheel[i].cell.valid.load(std::memory_order_relaxed) == 1;
}

// A wheel's speed in m/s through its input conversion.
float wheelSpeed(const awm_speed_inst_t* s, int i) {
    return static_cast<float>(
        awm_rational(s->ref[i].coef, s->wheel[i].cell.value.load(std::memory_order_relaxed)));
}

// From m/s to tenths of km/h, 3.6 * 10 = 36: a speed of 10 m/s is stored as 360.
int16_t speedUnits(float v) {
    return static_cast<int16_t>(static_cast<uint16_t>(awm_sat_u32(static_cast<double>(v) * 36.0)));
}

// The only place that writes the speed, so the float and its 16-bit copy cannot drift apart.
void setSpeed(awm_speed_inst_t* s, float v) {
    s->speed = v;
    s->speed16 = speedUnits(v);
}

void* awm_0x07_systemspeed_ini(const uint8_t* rec, uint16_t, uint32_t* raster) {
    *raster = 3;
    auto* s = new (std::nothrow) awm_speed_inst_t{};
    if (s == nullptr)
        return nullptr;
    s->record = rec;
    for (int i = 0; i < 4; ++i) {
        // The four input descriptions are 0x24 bytes apart, at 0x28, 0x4C, 0x70 and 0x94. An
        // address of zero means that the wheel is not connected.
        awm_read_input_ref(rec + 0x28 + 0x24 * i, &s->ref[i]);
        if (s->ref[i].address != 0)
            awm_man_setup_gw_meas(&s->ref[i], &s->wheel[i].cell, 3);
    }
    return s;
}

uint16_t awm_0x07_systemspeed_getCfgLen() {
    return SPEED_LEN;
}

uint8_t axleExcludedBit(uint32_t f, int bit) {
    return (f >> bit) & 1u;
}

// Speed of one axle from wheels a and b (−1.0 when the axle is unusable).
float axle(const awm_speed_inst_t* s, int a, int b, int axleBit, float threshold) {
    const uint32_t f = s->excluded;
    if (axleExcludedBit(f, axleBit))
        return -1.0f;
    const float wa = s->wheel[a].speed, wb = s->wheel[b].speed;
    // The wheel numbers double as bit numbers. With one wheel excluded the axle runs on the other;
    // both excluded was caught by the axle bit above.
    if (axleExcludedBit(f, a))
        return wb;
    if (axleExcludedBit(f, b))
        return wa;
    const float hi = wa > wb ? wa : wb;
    const float lo = wa > wb ? wb : wa;
    // The threshold is a percentage of the faster wheel. With 5 %, wheels at 20 and 18.5 differ by
    // more than 1 and give 20, while 20 and 19.5 give the mean, 19.75.
    return hi - lo >= threshold * (hi * 0.01f) ? hi : (wa + wb) * 0.5f;
}

}  // namespace

void swap_vars(float* a, float* b) {
    const float t = *a;
    *a = *b;
    *b = t;
}

uint8_t awm_0x07_speed_2wd(void* instance) {
    auto* s = static_cast<awm_speed_inst_t*>(instance);
    // With both axles excluded the speed is set to zero, so the distance stands still in this run.
    if ((s->excluded & 0x30u) == 0x30u) {
        setSpeed(s, 0.0f);
        return 0;
    }
    const float threshold = awm_rdf32(s->record + 0xE0);
    const float vA = axle(s, 0, 1, 4, threshold);
    const float vB = axle(s, 2, 3, 5, threshold);
    float v;
    // An excluded axle hands over to the other one. With both usable, the drive selection decides:
    // 1 takes wheels 0 and 1, otherwise wheels 2 and 3.
    if (s->excluded & 0x10u)
        v = vB;
    else if (s->excluded & 0x20u)
        v = vA;
    else
        v = awm_rd16(s->record + 0xE6) == 1 ? vA : vB;
    setSpeed(s, v);
    return 1;
}

uint8_t awm_0x07_speed_4wd(void* instance) {
    auto* s = static_cast<awm_speed_inst_t*>(instance);
    if ((s->excluded & 0x30u) == 0x30u) {
        setSpeed(s, 0.0f);
        return 0;
    }
    // Works on a copy, so that the sort leaves the wheels in place. Excluded wheels become zero
    // and sort to the front.
    float a[4];
    for (int i = 0; i < 4; ++i)
        a[i] = (s->excluded >> i) & 1u ? 0.0f : s->wheel[i].speed;
    // Comparing the pairs in this order sorts the speeds upwards: the first three bring the
    // smallest to index 0, the next two settle index 1, the last one the rest.
    static constexpr int PAIRS[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (const auto& p : PAIRS) {
        if (a[p[0]] > a[p[1]])
            swap_vars(&a[p[0]], &a[p[1]]);
    }
    // Takes the second fastest wheel, so one spinning wheel does not set the speed: 10, 11, 12 and
    // an excluded wheel give 11. If only one wheel is above zero, that one is used.
    setSpeed(s, a[2] == 0.0f ? a[3] : a[2]);
    return 1;
}

uint8_t awm_0x07_distance(void* instance) {
    auto* s = static_cast<awm_speed_inst_t*>(instance);
    // Adds the way of one 10 ms step, so it must run once per cycle: 20 m/s adds 0.2 m.
    s->distance = s->distance + s->speed * 0.01f;
    s->distance16 = static_cast<int16_t>(awm_sat_s32(s->distance));
    return 1;
}

namespace {

uint8_t awm_0x07_systemspeed_cyclicCall(void* instance, uint32_t) {
    auto* s = static_cast<awm_speed_inst_t*>(instance);
    if (s == nullptr)
        return 0;
    const uint8_t* rec = s->record;
    // One speed input instead of four wheels: only wheel 0 is read, with no limit or axle check.
    if (awm_rd16(rec + 0xE4) == 1) {
        // Without a valid input the speed keeps its last value and the distance is not advanced.
        // The four-wheel path does the same until the wheels it needs are valid.
        if (!valid(s, 0))
            return 1;
        const float v = wheelSpeed(s, 0);
        // A speed without a value (a conversion dividing by zero) would spoil the distance for
        // good: such a run changes nothing.
        if (!std::isfinite(v))
            return 1;
        s->wheel[0].speed = v;
        setSpeed(s, v);
        return awm_0x07_distance(s);
    }
    const uint16_t drive = awm_rd16(rec + 0xE6);
    bool ready;
    switch (drive) {
        case 0:
            ready = valid(s, 2) && valid(s, 3);
            break;
        case 1:
            ready = valid(s, 0) && valid(s, 1);
            break;
        case 2:
            ready = valid(s, 0) && valid(s, 1) && valid(s, 2) && valid(s, 3);
            break;
        default:
            SYSLOGX_FLOOD(LOG_ERR_P, "Systemspeed AWM called with invalid drive selection (%u)",
                          drive);
            return 1;
    }
    if (!ready)
        return 1;
    const float limit = awm_rdf32(rec + 0xDC);
    s->excluded = 0;
    for (int i = 0; i < 4; ++i) {
        s->wheel[i].speed = wheelSpeed(s, i);
        // A wheel without a usable value counts as implausible.
        if (!(s->wheel[i].speed <= limit))
            s->excluded |= 1u << i;
    }
    // The axle bits are derived from the wheel bits, so this has to follow the loop and come
    // before the speed functions, which test them.
    if ((s->excluded & 0x3u) == 0x3u)
        s->excluded |= 0x10u;
    if ((s->excluded & 0xCu) == 0xCu)
        s->excluded |= 0x20u;
    if (drive == 2)
        awm_0x07_speed_4wd(s);
    else
        awm_0x07_speed_2wd(s);
    return awm_0x07_distance(s);
}

void* awm_0x07_systemspeed_setupmeas(uint32_t channel, uint16_t, void** value) {
    *value = &error_toggle;
    awm_sub_setup(channel, value, "awm_0x07_systemspeed_setupmeas",
                  [channel](uint32_t sub) -> std::optional<void*> {
                      if (sub > 1)
                          return std::nullopt;
                      auto* s = awm_instance_of<awm_speed_inst_t>(channel);
                      if (s == nullptr)
                          return nullptr;
                      const uint16_t dt = awm_rec_dtype(s->record);
                      // The pointers lead straight to the instance fields that the cyclic call
                      // updates, so a measurement needs no computing step. Output types other than
                      // these two get no pointer.
                      if (dt == CHAN_SINT16)
                          return sub == 0 ? static_cast<void*>(&s->speed16) : &s->distance16;
                      if (dt == CHAN_FLOAT)
                          return sub == 0 ? static_cast<void*>(&s->speed) : &s->distance;
                      return nullptr;
                  });
    // No context is created for a measurement, which is why shutdownMeasure has nothing to
    // release.
    return nullptr;
}

uint8_t awm_0x07_systemspeed_shutdownMeasure(void*) {
    return 0;
}

uint8_t awm_0x07_systemspeed_shutdown(void* instance) {
    auto* s = static_cast<awm_speed_inst_t*>(instance);
    if (s != nullptr) {
        // The gateway has to let go of the cells before the instance that contains them is
        // deleted.
        for (auto& w : s->wheel)
            awm_man_stop_gw_meas(&w.cell);
        delete s;
    }
    return 1;
}

}  // namespace

// Here the work is done in cyclicCall, unlike the sensor blocks, so meas and getLatency are the
// shared functions that do nothing.
const awm_entry_t entry_0x07_systemspeed = {
    .ini = awm_0x07_systemspeed_ini,
    .getCfgLen = awm_0x07_systemspeed_getCfgLen,
    .cyclicCall = awm_0x07_systemspeed_cyclicCall,
    .setupmeas = awm_0x07_systemspeed_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_0x07_systemspeed_shutdownMeasure,
    .shutdown = awm_0x07_systemspeed_shutdown,
};
