// GPS trigger block (0x17): trigger events, distances and "passed" pulses for 50 fixed points of
// the record and 10 points learned from the GPS on a rising learn input (kept in NVRAM), and the
// dead-reckoned position, every 10 ms.
#include <atomic>
#include <cmath>
#include <new>

#include "compute/awm_blocks.h"
#include "compute/gps_trigger.h"
#include "compute/lapfunc.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"

namespace {

// cyclicCall converts the position, speed and heading inputs, lets learnPoints take over a new
// point, and feeds the interpolator, whose dead-reckoned position is what the points are measured
// against. Fixed and learned points then pass through the same point(), which updates distance,
// trigger and pulse in the gps_point_out_t that setupmeas exposes. Heading and speed reach the
// interpolator only if one of the two monitors finds them plausible. Through two atomics, set from
// outside, a leading part of one point group can also report its triggers to the lap function as
// segment lines.
constexpr uint16_t GPS_LEN = 1176;
constexpr uint32_t LEARNED = 10;
constexpr uint32_t FIXED = 50;
constexpr uint16_t DIST_FAR = 10000;  // 1000 m in 0.1 m

constexpr uint32_t OFS_LAT = 0x028;
constexpr uint32_t OFS_LONG = 0x04C;
constexpr uint32_t OFS_SPEED = 0x070;
constexpr uint32_t OFS_HEAD = 0x094;
constexpr uint32_t OFS_LEARN_ADR = 0x0B8;
constexpr uint32_t OFS_LEARN_COEF = 0x108;  // six columns of 10 f32
constexpr uint32_t OFS_LEARN_TYPE = 0x1F8;
constexpr uint32_t OFS_LEARN_RANGE = 0x20C;
// Each fixed-point table holds 50 f32, 200 or 0xC8 bytes, so the next one starts at 0x2FC.
constexpr uint32_t OFS_FIX_LAT = 0x234;
constexpr uint32_t OFS_FIX_LONG = 0x2FC;
constexpr uint32_t OFS_FIX_RANGE = 0x3C4;
constexpr uint32_t OFS_SPEEDFACTOR = 0x48C;

// An input in its linear form: factor b/f and offset c/f.
struct gps_input_t {
    awm_input_ref_t ref;
    awm_input_cell_t cell;
    float factor, offset;
};

struct gps_point_out_t {
    int8_t pulse;
    uint32_t passed;    // u8 value; 4 bytes readable
    uint32_t distance;  // u16 value, 0.1 m
};

struct awm_gps_inst_t {
    const uint8_t* record;
    gps_input_t lat, lon, speed, head;
    gps_input_t learn[LEARNED];
    uint8_t learnUsed[LEARNED];
    uint8_t learnPrev[LEARNED];
    // 0 until the learn input has given a valid sample, so an input already on at start doesn't
    // learn a point.
    uint8_t learnPrimed[LEARNED];
    uint8_t fixedEnabled[FIXED];
    gps_ipol_s ipol;
    gps_trigger_s fixedTrig[FIXED];
    gps_trigger_s learnTrig[LEARNED];
    gps_mon_s mon;
    float curLat, curLong, curHead, curSpeed;
    float drLat, drLong;
    float learnLat[LEARNED], learnLong[LEARNED];
    gps_point_out_t learnOut[LEARNED];
    gps_point_out_t fixedOut[FIXED];
};

// 1 selects the fixed points, 2 the learned ones; with other values no trigger is reported.
std::atomic<int32_t> segmentTrigMode{0};
// Only points with an index below this are reported.
std::atomic<int32_t> segmentTrigNum{0};

void linearForm(gps_input_t& in) {
    in.factor = in.ref.coef[1] / in.ref.coef[5];
    in.offset = in.ref.coef[2] / in.ref.coef[5];
}

void subscribe(gps_input_t& in) {
    in.cell.value.store(NAN);
    if (in.ref.address != 0) {
        awm_man_setup_gw_meas(&in.ref, &in.cell, 3);
        linearForm(in);
    }
}

bool valid(const gps_input_t& in) {
    return in.cell.valid.load(std::memory_order_relaxed) == 1;
}

float converted(const gps_input_t& in) {
    return in.cell.value.load(std::memory_order_relaxed) * in.factor + in.offset;
}

void* awm_0x17_gps_ini(const uint8_t* rec, uint16_t, uint32_t* raster) {
    auto* c = new (std::nothrow) awm_gps_inst_t{};
    if (c == nullptr)
        return nullptr;
    c->record = rec;
    for (uint32_t i = 0; i < LEARNED; ++i) {
        c->learnOut[i] = {0, 0, DIST_FAR};
        float pos[2] = {0.0f, 0.0f};
        // Read for unused points as well; a missing or short element is replaced by 0/0 and
        // written back.
        if (nvram_dbs_read(static_cast<int32_t>(nvram_GpsModule_Elem.id), i, pos, sizeof pos) !=
            static_cast<int32_t>(sizeof pos)) {
            pos[0] = pos[1] = 0.0f;
            nvram_dbs_write(nvram_GpsModule_Elem.id, i, pos, sizeof pos);
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x17_gps_ini: repaired nv object (%d)",
                          static_cast<int>(i));
        }
        c->learnLat[i] = pos[0];
        c->learnLong[i] = pos[1];
        gps_input_t& in = c->learn[i];
        in.ref.address = awm_rd32(rec + OFS_LEARN_ADR + 4 * i);
        // The coefficients lie by column: coefficient 5 of input 2 is at 0x108 + 200 + 8 = 0x1D8.
        for (int j = 0; j < 6; ++j)
            in.ref.coef[j] = awm_rdf32(rec + OFS_LEARN_COEF + 40 * j + 4 * i);
        in.ref.dtype = awm_rd16(rec + OFS_LEARN_TYPE + 2 * i);
        if (in.ref.address != 0) {
            c->learnUsed[i] = 1;
            awm_man_setup_gw_meas(&in.ref, &in.cell, 3);
            linearForm(in);
            // gpsTriggerInit takes the longitude first, whereas pos and point() put the latitude
            // first.
            gpsTriggerInit(&c->learnTrig[i], pos[1], pos[0],
                           awm_rdf32(rec + OFS_LEARN_RANGE + 4 * i));
        }
    }
    for (uint32_t j = 0; j < FIXED; ++j) {
        c->fixedOut[j] = {0, 0, DIST_FAR};
        const float la = awm_rdf32(rec + OFS_FIX_LAT + 4 * j);
        const float lo = awm_rdf32(rec + OFS_FIX_LONG + 4 * j);
        // 0/0 marks an unused entry; one coordinate may be 0 on a real point.
        c->fixedEnabled[j] = la != 0.0f || lo != 0.0f;
        gpsTriggerInit(&c->fixedTrig[j], lo, la, awm_rdf32(rec + OFS_FIX_RANGE + 4 * j));
    }
    awm_read_input_ref(rec + OFS_LAT, &c->lat.ref);
    awm_read_input_ref(rec + OFS_LONG, &c->lon.ref);
    awm_read_input_ref(rec + OFS_SPEED, &c->speed.ref);
    awm_read_input_ref(rec + OFS_HEAD, &c->head.ref);
    for (gps_input_t* in : {&c->lat, &c->lon, &c->speed, &c->head})
        subscribe(*in);
    gps_mon_init(&c->mon);
    // The step of 0.01 s must match the 10 ms cycle.
    gpsInterPolInit(&c->ipol, 0.01f);
    *raster = 3;
    return c;
}

uint16_t awm_0x17_gps_getCfgLen() {
    return GPS_LEN;
}

void learnPoints(awm_gps_inst_t* c) {
    for (uint32_t i = 0; i < LEARNED; ++i) {
        gps_input_t& in = c->learn[i];
        if (c->learnUsed[i] == 0 || !valid(in))
            continue;
        const uint8_t level = awm_sat_s32(converted(in)) != 0;
        // Both coordinates must be valid at the edge. If not, the edge is still used up, since
        // learnPrev is set below, and the old point stays until the input rises again.
        if (c->learnPrimed[i] != 0 && level == 1 && c->learnPrev[i] == 0 && valid(c->lat) &&
            valid(c->lon)) {
            const float pos[2] = {c->curLat, c->curLong};
            nvram_dbs_write(nvram_GpsModule_Elem.id, i, pos, sizeof pos);
            c->learnLat[i] = c->curLat;
            c->learnLong[i] = c->curLong;
            // The trigger is set up anew with the new position, which point() will use in this
            // same cycle.
            gpsTriggerInit(&c->learnTrig[i], c->curLong, c->curLat,
                           awm_rdf32(c->record + OFS_LEARN_RANGE + 4 * i));
        }
        c->learnPrev[i] = level;
        c->learnPrimed[i] = 1;
    }
}

// One point: its distance, its trigger and its pulse.
void point(awm_gps_inst_t* c, gps_trigger_s& trig, gps_point_out_t& out, float lat, float lon,
           bool segmentLine, uint16_t index) {
    // Compares squared metres, 1.0e6 being 1000 m squared, so no root is needed; this is the limit
    // that DIST_FAR shows. Out of range the trigger is reset and not evaluated.
    if (gps_distCalc_sqr(lat, lon, c->drLat, c->drLong) >= 1.0e6f) {
        out.distance = DIST_FAR;
        gpsTriggerReset(&trig);
    } else {
        if (gpsTriggerCalc(&trig, &c->ipol) != 0) {
            // Counted down below in the same call, so passed reads 1 for four cycles, about 40 ms.
            // A new hit starts the count again.
            out.pulse = 5;
            if (segmentLine)
                lapfunc_StoreGpsSegmentTrigger(index);
        }
        // Metres to tenths: 25.5 becomes 255.
        out.distance = static_cast<uint16_t>(awm_sat_u32(trig.distance * 10.0));
    }
    // Outside the branches, so a pulse under way also ends when the point goes out of range.
    if (out.pulse > 0)
        --out.pulse;
    out.passed = out.pulse > 0;
}

uint8_t awm_0x17_gps_cyclicCall(void* instance, uint32_t) {
    auto* c = static_cast<awm_gps_inst_t*>(instance);
    if (c == nullptr || c->record == nullptr)
        return 0;
    if (awm_appl_ms() <= 2000 || awm_power_good() != 1)
        return 1;
    bool newFix = false;
    for (auto [in, cur] : {std::pair{&c->lat, &c->curLat}, std::pair{&c->lon, &c->curLong}}) {
        if (valid(*in)) {
            const float v = converted(*in);
            // A fix is new only if a converted coordinate differs from the last one, so a receiver
            // that repeats its position gives none.
            if (v != *cur)
                newFix = true;
            *cur = v;
        }
    }
    if (valid(c->head))
        c->curHead = converted(c->head);
    if (valid(c->speed))
        c->curSpeed = converted(c->speed);
    const bool motionInputs = valid(c->head) && valid(c->speed);
    learnPoints(c);
    uint8_t plausible = gps_dir_monitor(&c->mon, c->curLong, c->curLat, c->curHead);
    // The speed monitor is asked only if the direction monitor refuses; one agreement is enough.
    if (plausible == 0)
        plausible = gps_speed_monitor(&c->mon, c->curLong, c->curLat, c->curSpeed);
    const bool motion = motionInputs && plausible != 0;
    if (newFix) {
        c->ipol.latitude = c->curLat;
        c->ipol.longitude = c->curLong;
        // Otherwise the heading and speed taken over last stay in ipol, and motionValid is 0.
        if (motion) {
            c->ipol.heading = c->curHead;
            c->ipol.speed = c->curSpeed;
        }
    }
    c->ipol.newFix = newFix;
    c->ipol.motionValid = motion;
    gpsInterPol(&c->ipol, awm_rdf32(c->record + OFS_SPEEDFACTOR), &c->drLat, &c->drLong);
    // Read once per cycle, so the points of one cycle see the same selection.
    const int32_t mode = segmentTrigMode.load(std::memory_order_relaxed);
    const int32_t num = segmentTrigNum.load(std::memory_order_relaxed);
    for (uint32_t j = 0; j < FIXED; ++j) {
        if (c->fixedEnabled[j] != 0)
            point(c, c->fixedTrig[j], c->fixedOut[j], awm_rdf32(c->record + OFS_FIX_LAT + 4 * j),
                  awm_rdf32(c->record + OFS_FIX_LONG + 4 * j),
                  mode == 1 && static_cast<int32_t>(j) < num, static_cast<uint16_t>(j));
    }
    for (uint32_t i = 0; i < LEARNED; ++i) {
        if (c->learnUsed[i] != 0)
            point(c, c->learnTrig[i], c->learnOut[i], c->learnLat[i], c->learnLong[i],
                  mode == 2 && static_cast<int32_t>(i) < num, static_cast<uint16_t>(i));
    }
    return 1;
}

void* awm_0x17_gps_setupmeas(uint32_t channel, uint16_t, void** value) {
    vc_data_t* e = awm_man_get_cfg(channel);
    if (e == nullptr || e->record == nullptr)
        return nullptr;
    *value = &error_toggle;
    // value already points at error_toggle, so a block without an instance still gives the reader
    // an address.
    auto* c = static_cast<awm_gps_inst_t*>(e->instance);
    if (c == nullptr)
        return nullptr;
    awm_sub_setup(
        channel, value, "awm_0x17_gps_setupmeas",
        [c](uint32_t sub) -> std::optional<void*> {
            const uint32_t i = sub & 0x0F;
            // Low nibbles 10 to 15 of the learned-point ranges name no point: refused like any
            // other.
            if (sub == 0)
                return &c->drLat;
            if (sub == 1)
                return &c->drLong;
            // The high nibble picks the quantity, the low one the point: 0x23 is the longitude of
            // the learned point with index 3.
            if (sub >= 0x10 && sub <= 0x4F && i < LEARNED) {
                switch (sub >> 4) {
                    case 1:
                        return &c->learnLat[i];
                    case 2:
                        return &c->learnLong[i];
                    case 3:
                        return &c->learnOut[i].passed;
                    default:
                        return &c->learnOut[i].distance;
                }
            }
            // 0x50 to 0x81 are the pulses of the fixed points, 0x82 to 0xB3 their distances.
            if (sub >= 0x50 && sub < 0x50 + FIXED)
                return &c->fixedOut[sub - 0x50].passed;
            if (sub >= 0x82 && sub < 0x82 + FIXED)
                return &c->fixedOut[sub - 0x82].distance;
            return std::nullopt;
        },
        awm_sub_detail::sub);
    return nullptr;
}

uint8_t awm_0x17_gps_shutdown(void* instance) {
    auto* c = static_cast<awm_gps_inst_t*>(instance);
    if (c == nullptr)
        return 0;
    for (gps_input_t* in : {&c->lat, &c->lon, &c->speed, &c->head}) {
        if (in->ref.address != 0)
            awm_man_stop_gw_meas(&in->cell);
    }
    // learnUsed was set only where an address led to a subscription, so it serves as the address
    // check here.
    for (uint32_t i = 0; i < LEARNED; ++i) {
        if (c->learnUsed[i] != 0)
            awm_man_stop_gw_meas(&c->learn[i].cell);
    }
    delete c;
    return 1;
}

}  // namespace

void awm_0x17_gpsSetSegmentTriggerMode(int32_t mode, int32_t count) {
    // Used from the next cycle that reads the pair; a count above the group's size simply covers
    // the whole group.
    segmentTrigMode.store(mode);
    segmentTrigNum.store(count);
}

const awm_entry_t entry_0x17_gps = {
    .ini = awm_0x17_gps_ini,
    .getCfgLen = awm_0x17_gps_getCfgLen,
    .cyclicCall = awm_0x17_gps_cyclicCall,
    .setupmeas = awm_0x17_gps_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x17_gps_shutdown,
};
