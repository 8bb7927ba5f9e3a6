// Lap-function block (0x08): the configurable front of lap timing. It places the record's
// parameters in the lap-timing variables, subscribes the trigger, speed, GPS and outing inputs,
// serves the partition's input functions, turns lap commands into one-cycle pulses, decides at
// start whether a new outing begins, persists best lap, count-down, lap distance, split times and
// track length, and publishes the results of the lap logic as 98 quantised sub-channels.
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include "compute/awm_blocks.h"
#include "compute/gps_trackdet.h"
#include "compute/gps_trigger.h"
#include "compute/lapfunc.h"
#include "compute/lapoutfra.h"
#include "compute/laptrigger.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

// Links a configuration record to the lap-timing logic through shared atomics: parameters and
// commands go out in the upper-case variables, results come back in the lower-case ones. Start-up
// has two stages, ini, which loads the record and the persisted values, and then ini_lof, which
// settles lap, outing and remaining count-down. From then on the cyclic call turns latched
// requests into command values, quantises the results into the instance and writes changed values
// to NVRAM. The input functions sample trigger, speed and GPS on demand through the published
// instance pointer, which shutdown withdraws before freeing the instance.
std::atomic<float> TRACK_LEN{0}, CND_SPEED_MIN{0}, CND_DIST_MIN{0}, CND_DIST_MAX{0};
std::atomic<float> MAIN_TRIG_TIME_MIN{0}, IM_TRIG_TIME_MIN{0}, MAIN_RETRIG_LOCK{0},
    IM_RETRIG_LOCK{0};
std::atomic<uint8_t> TRIG_CFG{0};
std::atomic<float> LAPSEG[LAP_SEGMENTS], LAPSEGPRED[LAP_SEGMENTS];
std::atomic<float> LAPTIMEPRED{0}, LAPTIBEST_PL{0}, LAPTIBEST_SET{0};
std::atomic<uint8_t> SIG_ACT_LVL{1}, SEGTIME_MODE{0}, CNTDOWNTIME_MODE{0};
std::atomic<float> CNTDOWNTIME_SET{0}, CNTDOWNTIME_INIT{0};
std::atomic<uint8_t> MACRO_LAP_SET{0}, MACRO_OUT_SET{0}, MACRO_LAPDIST_SET{0}, MACRO_LAPTRG_SET{0},
    MACRO_LAPTIBEST_SET{0}, MACRO_SEGTIME_SET{0};
std::atomic<float> LAP_CTR_SET{0}, OUT_CTR_SET{0}, LAP_CTR_INIT{0}, OUT_CTR_INIT{0},
    DISTLAP_INIT{0};

std::atomic<float> laptime{0}, laptimeold{0}, laptime_sb{0}, lapcurr{0}, lapcurr_sb{0},
    lapctr_lapfunc{0}, outing{0}, lapdiff{0}, lapdiffb{0}, lapdiffpred{0};
std::atomic<float> lapseg_curr[LAP_SEGMENTS], lapseg_best[LAP_SEGMENTS], lapseg_last[LAP_SEGMENTS];
std::atomic<float> lapseg_dbest{0}, lapseg_dlast{0}, lapseg_dpred{0}, laptimeseg{0}, lapcurrpred{0},
    lapcurrpred_intrpl{0}, lapintrpl_dbest{0}, lapintrpl_dlast{0}, lapintrpl_dpred{0}, distlap{0},
    ddistlap{0}, dist{0}, cntdowntime{0};
std::atomic<uint8_t> lapsegctr{0};
std::atomic<uint32_t> laptimestamp{0};
std::atomic<uint8_t> b_bestlap{0}, b_lapin{0}, b_lapseg{0}, b_laptimevalid{0}, b_gpslaptrg{0},
    b_laptrg{0}, b_laptrgb{0}, b_laptrgi{0}, b_laptrgim{0}, b_laptrgm{0}, b_lapval_changed{0},
    b_llapmn{0}, b_speedlapmn{0}, b_lapset{0}, e_lap{0};

namespace {

// Record length in bytes; the highest offset read here is the 16-bit field at 1188.
constexpr uint16_t LAPFUNC_LEN = 1196;
constexpr uint32_t SUBS = 98;
// Marker in the trigger reference's address that selects GPS triggering. Address 0 selects the ADC
// channel of the block, and other values name a gateway measurement.
constexpr uint32_t GPS_MODE_ADDRESS = 0xFFFFFFFF;

// Target of laptimebest while no instance runs, so the pointer can be dereferenced at any time.
std::atomic<float> bestFallback{100000.0f};

// NVRAM item 3: count-down start and end (real-time clock) and the best lap time.
struct lapfunc_nv_t {
    int32_t startSec, startNs, endSec, endNs;
    // Atomic because ini publishes its address through laptimebest; whatever is stored through
    // that pointer is picked up by persist().
    std::atomic<float> best;
};
lapfunc_nv_t nv{};
// Shadow copies of the NVRAM contents. persist() compares against them and updates them after a
// complete write, so a failed write is tried again in the next cycle.
uint8_t nv_old[20];
float distlap_old = 0.0f;
float nv_seg_old[LAP_SEGMENTS][2];
float laplength_old = 0.0f;
// Reference for detecting a count-down start: a value at or above it counts as newly set, a
// smaller one as running down.
float cntdowntime_old = 0.0f;
bool nvErrorEpisode = false;
bool notConfiguredLogged = false;

// Latched requests. They are taken with exchange(0), so several requests arriving before the next
// read merge into one.
std::atomic<uint8_t> lapReset_req{0}, outingReset_req{0}, lapOutUpdate_req{0}, lapDistReset_req{0},
    lapIncr_req{0}, lapBestLaptimeReset_req{0}, segmentsReset_req{0}, outIncrReq{0};
// Numbers belonging to lapOutUpdate_req; they must be stored before that flag is raised.
std::atomic<uint16_t> lapOutUpdate_req_lap{0}, lapOutUpdate_req_out{0};
std::atomic<uint8_t> laptriggerMode_gps{0};
// Start-up state: 0 is not initialised, 1 is ini done, 2 is ini_lof done and operational.
std::atomic<uint8_t> awm_0x08_init{0};
// Holds the segment index plus one, so that 0 can mean that no trigger is pending.
std::atomic<uint16_t> gpsSegmentTrigger{0};

struct awm_lapfunc_inst_t {
    // Not copied: the cyclic call and the input functions keep reading the record, so it must
    // outlive the instance.
    const uint8_t* record;
    awm_input_ref_t trigRef, speedRef, latRef, longRef, gpsSpeedRef, headRef, outRef;
    awm_input_cell_t trig, speed, lat, lon, gpsSpeed, head, out;
    uint16_t board;
    float trigValue;
    std::atomic<float> speedValue{0};
    // Last level from a valid trigger sample; 0xFF means there has been none yet.
    std::atomic<uint8_t> lastLevel{0xFF};
    // Slot 0 is unused. Setupmeas hands out addresses inside this array, so it must stay in place
    // while the instance lives.
    uint32_t sub[SUBS + 1];  // 4 bytes readable each; index = sub-channel
    // Quantised like the sub-channels but not published as such; they serve lapfuncGet_Lap and
    // lapfuncGet_Outing.
    uint32_t lapcurrQ, outingQ;
    // Written by the partition's 10 ms task, published by the soft scheduler.
    std::atomic<float> gpsLat{0}, gpsLong{0}, gpsSpeedV{0}, gpsHead{0};
    std::atomic<float> trackLen{0}, trackLat{0}, trackLong{0};
    std::atomic<int32_t> trackId{-1};
    // Also set by the outing check of the command task.
    std::atomic<uint16_t> outBlock{0};
    uint8_t outPrev, outSeen;
    float range;
};
// Set at the end of ini and cleared at the start of shutdown. Code outside the partition callbacks
// reaches the instance through it and must expect null.
std::atomic<awm_lapfunc_inst_t*> g_inst{nullptr};

// ---- quantisation ----
uint32_t qU(double v, double scale, double max) {
    // Scales, rounds and saturates. NaN and negative values give 0, and 700 with scale 100 and the
    // 16-bit limit gives 65535 instead of 70000.
    const double x = v * scale;
    if (std::isnan(x))
        return 0;
    const double r = awm_round(x);
    // Both limits are tested before the cast, because converting an out-of-range double to an
    // unsigned integer is undefined.
    return r <= 0.0 ? 0u : (r >= max ? static_cast<uint32_t>(max) : static_cast<uint32_t>(r));
}
uint32_t qU16(double v, double scale) {
    return qU(v, scale, 65535.0);
}
uint32_t qU32(double v, double scale) {
    return qU(v, scale, 4294967295.0);
}
uint32_t qI16(double v, double scale) {
    // Signed values travel as two's complement in the low 16 bits: a difference of -1.5 with scale
    // 100 is -150 and is stored as 65386. Clamping comes before the cast for the same reason as in
    // qU().
    double x = v * scale;
    if (std::isnan(x))
        return 0;
    x = x < -32768.0 ? -32768.0 : (x > 32767.0 ? 32767.0 : x);
    return static_cast<uint16_t>(static_cast<int16_t>(awm_round(x)));
}
uint32_t qU8(double v) {
    // NaN maps to 255 here, unlike in qU() where it gives 0. Fractions are cut off, so 7.9 gives
    // 7.
    if (std::isnan(v) || v > 255.0)
        return 255;
    return v <= 0.0 ? 0u : static_cast<uint32_t>(std::trunc(v));
}
uint32_t qDist(double v) {
    // Distance in tenths, limited to plus or minus 1000 units. NaN takes the lower limit, so an
    // unknown distance reads as -10000 and not as 0, which would mean being at the trigger.
    double x = v * 10.0;
    if (std::isnan(x))
        x = -10000.0;
    x = x < -10000.0 ? -10000.0 : (x > 10000.0 ? 10000.0 : x);
    return static_cast<uint16_t>(static_cast<int16_t>(awm_round(x)));
}
uint32_t fbits(float f) {
    // Copies the bit pattern, so the channel carries the float itself without any scaling loss.
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
float ld(const std::atomic<float>& a) {
    return a.load(std::memory_order_relaxed);
}

// Builds the 20-byte layout that ini reads back: four 32-bit integers at 0 to 12 and the best time
// at 16. Both sides must change together.
void nvImage(uint8_t out[20]) {
    std::memcpy(out, &nv.startSec, 4);
    std::memcpy(out + 4, &nv.startNs, 4);
    std::memcpy(out + 8, &nv.endSec, 4);
    std::memcpy(out + 12, &nv.endNs, 4);
    const float b = nv.best.load();
    std::memcpy(out + 16, &b, 4);
}

// Replaces the record's segment tables by an even grid of one percent steps. With a track length
// of 5000, entry 0 becomes 50 and entry 49 becomes 2500; a predicted lap time of 90 gives 45 for
// entry 49. TRACK_LEN must be up to date before the call.
void updateLapSegemts(const uint8_t* rec) {
    for (uint32_t i = 0; i < LAP_SEGMENTS; ++i) {
        LAPSEG[i].store(static_cast<float>(i + 1) * TRACK_LEN.load() * 0.01f);
        LAPSEGPRED[i].store(static_cast<float>(i + 1) * awm_rdf32(rec + 1088) * 0.01f);
    }
}

// The rational conversion in double precision from the raw value (GPS and outing inputs).
double convRaw(const awm_input_ref_t& ref, const awm_input_cell_t& cell) {
    return awm_rational(ref.coef, awm_man_conv2double(cell.raw.load(std::memory_order_relaxed),
                                                      cell.dtype.load(std::memory_order_relaxed)));
}

void clearSubscribe(const awm_input_ref_t& ref, awm_input_cell_t& cell, uint16_t raster) {
    // The cell is seeded before the subscription so that a first sample is not overwritten. NaN
    // marks an input without a sample, and an input with address 0 keeps it for good.
    cell.raw.store(0);
    cell.value.store(NAN);
    if (ref.address != 0)
        awm_man_setup_gw_meas(&ref, &cell, raster);
}

void* awm_0x08_lapfunc_ini(const uint8_t* rec, uint16_t vc, uint32_t* raster) {
    // The parameters and results are globals, so a second instance would overwrite the first
    // one's. Another ini is accepted after shutdown has set the state back to 0.
    if (awm_0x08_init.load() != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x08_lapfunc_ini called more than one time!");
        return nullptr;
    }
    outIncrReq.store(0);
    *raster = 3;
    auto* c = new (std::nothrow) awm_lapfunc_inst_t{};
    if (c == nullptr)
        return nullptr;
    c->record = rec;
    c->range = awm_rdf32(rec + 1140);
    // The detection range set in the display menu overrides the record's.
    if (cal_b_menu_set_laptrig_det_range() == 1) {
        c->range = cal_menu_laptrig_det_range();
        SYSLOGX_FLOOD(LOG_INFO_P,
                      "awm_0x08_lapfunc_ini: overwriting gps trigger detection range: %f.0m",
                      static_cast<double>(c->range));
    }
    awm_read_input_ref(rec + 40, &c->trigRef);
    awm_read_input_ref(rec + 76, &c->speedRef);
    awm_read_input_ref(rec + 112, &c->latRef);
    awm_read_input_ref(rec + 148, &c->longRef);
    awm_read_input_ref(rec + 184, &c->gpsSpeedRef);
    awm_read_input_ref(rec + 220, &c->headRef);
    awm_read_input_ref(rec + 1144, &c->outRef);
    c->trig.value.store(-1.0f);
    c->speed.value.store(-1.0f);
    laptriggerMode_gps.store(0);
    // The address of the trigger reference picks one of three sources: ADC channel, GPS or gateway
    // measurement. Shutdown repeats this distinction to stop exactly what was subscribed here.
    if (c->trigRef.address == 0) {
        c->board = awm_man_get_adc_chan(vc);
    } else if (c->trigRef.address == GPS_MODE_ADDRESS) {
        clearSubscribe(c->latRef, c->lat, 3);
        clearSubscribe(c->longRef, c->lon, 3);
        clearSubscribe(c->gpsSpeedRef, c->gpsSpeed, 3);
        clearSubscribe(c->headRef, c->head, 3);
        laptriggerMode_gps.store(1);
        // Longitude comes first, as in the later call with the detected track, so offset 1132
        // holds longitude and 1136 latitude.
        initGpsTrigger(awm_rdf32(rec + 1132), awm_rdf32(rec + 1136), c->range,
                       c->gpsSpeedRef.address != 0, c->headRef.address != 0);
        if (awm_rd16(rec + 1184) != 0)
            gps_trackdet_ini();
        awm_0x17_gpsSetSegmentTriggerMode(awm_rd16(rec + 1186), awm_rd16(rec + 1188));
    } else {
        awm_man_setup_gw_meas(&c->trigRef, &c->trig, 0);
    }
    // Without a speed input the track length and the distance conditions become 0, and ini_lof
    // then treats a start with valid counters as a new outing.
    if (c->speedRef.address != 0) {
        awm_man_setup_gw_meas(&c->speedRef, &c->speed, 3);
        TRACK_LEN.store(awm_rdf32(rec + 256));
        // The factor is 1/3.6, which turns km/h into m/s: 36 becomes 10.
        CND_SPEED_MIN.store(
            static_cast<float>(static_cast<double>(awm_rdf32(rec + 260)) * 0.2777777777777778));
        // The record holds percentages of the track length; 50 becomes 0.5.
        CND_DIST_MIN.store(awm_rdf32(rec + 264) * 0.01f);
        CND_DIST_MAX.store(awm_rdf32(rec + 268) * 0.01f);
    } else {
        TRACK_LEN.store(0.0f);
        CND_SPEED_MIN.store(0.0f);
        CND_DIST_MIN.store(0.0f);
        CND_DIST_MAX.store(0.0f);
    }
    float len = NAN;
    const bool lenRead = nvram_dbs_read(static_cast<int32_t>(nvram_laplength.id), 0, &len, 4) == 4;
    const float track = TRACK_LEN.load();
    // Compares the track length of the previous run with the current one, since distance, best lap
    // and segments belong to one track. The stored value is a bit copy of an earlier parameter, so
    // exact comparison works.
    if (lenRead && !std::isnan(len)) {
        if (len != track) {
            laplength_old = track;
            nvram_dbs_write(nvram_laplength.id, 0, &laplength_old, 4);
            SYSLOGX_FLOOD(LOG_INFO_P,
                          "awm_0x08_lapfunc_ini: track length has changed: resetting "
                          "dist, best lap and segments");
            // These only latch the resets. The old values are still loaded below, and the first
            // commands() call passes the resets on as pulses.
            lapDistReset_req.store(1);
            lapBestLaptimeReset_req.store(1);
            segmentsReset_req.store(1);
        } else {
            laplength_old = len;
        }
    } else {
        // With no usable stored length a change cannot be proved, so the current length is saved
        // and nothing is reset.
        laplength_old = track;
        nvram_dbs_write(nvram_laplength.id, 0, &laplength_old, 4);
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x08_lapfunc_ini: repaired laplength object");
    }
    clearSubscribe(c->outRef, c->out, 3);
    uint8_t img[20] = {};
    // Starting from NaN sends a short read and a stored NaN down the same repair path. The zeroed
    // times make the count-down look expired, and 100000 stands for no best lap, as in
    // bestFallback.
    float best = NAN;
    if (nvram_dbs_read(static_cast<int32_t>(nvram_lapfunc.id), 0, img, 20) == 20)
        std::memcpy(&best, img + 16, 4);
    if (std::isnan(best)) {
        std::memset(img, 0, sizeof img);
        best = 100000.0f;
        std::memcpy(img + 16, &best, 4);
        nvram_dbs_write(nvram_lapfunc.id, 0, img, 20);
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x08_lapfunc_ini: repaired nv object");
    }
    std::memcpy(&nv.startSec, img, 4);
    std::memcpy(&nv.startNs, img + 4, 4);
    std::memcpy(&nv.endSec, img + 8, 4);
    std::memcpy(&nv.endNs, img + 12, 4);
    nv.best.store(best);
    // The distance from before the restart is needed by ini_lof to decide whether a new outing
    // begins.
    float d = NAN;
    if (nvram_dbs_read(static_cast<int32_t>(nvram_lapdist.id), 0, &d, 4) != 4 || std::isnan(d))
        d = 0.0f;
    distlap.store(d);
    for (uint32_t i = 0; i < LAP_SEGMENTS; ++i) {
        float pair[2] = {NAN, NAN};
        // One bad half discards the pair, and both become 6000. The defaults also go into the
        // shadow copy, so they are not written until a segment changes.
        if (nvram_dbs_read(static_cast<int32_t>(nvram_lapsegments.id), i, pair, 8) != 8 ||
            std::isnan(pair[0]) || std::isnan(pair[1]))
            pair[0] = pair[1] = 6000.0f;
        lapseg_best[i].store(pair[0]);
        lapseg_last[i].store(pair[1]);
        nv_seg_old[i][0] = pair[0];
        nv_seg_old[i][1] = pair[1];
    }
    // Taken after loading, so the first persist() writes only what has changed since.
    nvImage(nv_old);
    distlap_old = d;
    laptimebest.store(&nv.best);
    MAIN_TRIG_TIME_MIN.store(awm_rdf32(rec + 272));
    MAIN_RETRIG_LOCK.store(awm_rdf32(rec + 280) * 0.001f);
    const float v = awm_rdf32(rec + 276);
    // The negated test also catches NaN, which then switches the second trigger off like 0 does.
    if (!(v > 0.0f)) {
        TRIG_CFG.store(0);
        IM_TRIG_TIME_MIN.store(0.0f);
        IM_RETRIG_LOCK.store(0.0f);
    } else {
        TRIG_CFG.store(1);
        const float m = MAIN_TRIG_TIME_MIN.load();
        // Stores the part beyond the main time: with a main value of 20, a record value of 50
        // gives 30 and one of 15 gives 0.
        IM_TRIG_TIME_MIN.store(v > m ? v - m : 0.0f);
        IM_RETRIG_LOCK.store(awm_rdf32(rec + 284) * 0.001f);
    }
    for (uint32_t i = 0; i < LAP_SEGMENTS; ++i) {
        LAPSEG[i].store(awm_rdf32(rec + 288 + 4 * i));
        LAPSEGPRED[i].store(awm_rdf32(rec + 688 + 4 * i));
    }
    // Has to follow the table load above, because the even grid overwrites those entries.
    if (awm_rd16(rec + 1182) != 0)
        updateLapSegemts(rec);
    LAPTIMEPRED.store(awm_rdf32(rec + 1088));
    LAPTIBEST_PL.store(awm_rdf32(rec + 1092));
    LAPTIBEST_SET.store(awm_rdf32(rec + 1096));
    SIG_ACT_LVL.store(rec[1108]);
    SEGTIME_MODE.store(rec[1114]);
    MACRO_LAP_SET.store(rec[1118]);
    MACRO_OUT_SET.store(rec[1120]);
    MACRO_LAPDIST_SET.store(rec[1122]);
    MACRO_LAPTRG_SET.store(rec[1124]);
    MACRO_LAPTIBEST_SET.store(rec[1126]);
    MACRO_SEGTIME_SET.store(rec[1128]);
    cal_sb_cntdown_time_rvt() = awm_rdf32(rec + 1104);
    cal_sb_llap_rvt() = awm_rdf32(rec + 256);
    // The pointer is published before the state becomes 1, because ini_lof uses it without a null
    // check once it sees that state.
    g_inst.store(c);
    awm_0x08_init.store(1);
    return c;
}

uint16_t awm_0x08_lapfunc_getCfgLen() {
    return LAPFUNC_LEN;
}

// Writes the lapfunc image, the distance and the segment pairs separately, each only when it
// differs from its shadow. A change in one segment therefore costs one 8-byte write.
void persist() {
    bool error = false;
    uint8_t img[20];
    nvImage(img);
    if (std::memcmp(img, nv_old, 20) != 0) {
        if (nvram_dbs_write(nvram_lapfunc.id, 0, img, 20) == 20)
            std::memcpy(nv_old, img, 20);
        else
            error = true;
    }
    const float d = ld(distlap);
    // Comparing bits instead of values lets an unchanged NaN count as equal; with a float
    // comparison it would be written in every cycle.
    if (std::memcmp(&d, &distlap_old, 4) != 0) {
        if (nvram_dbs_write(nvram_lapdist.id, 0, &d, 4) == 4)
            distlap_old = d;
        else
            error = true;
    }
    for (uint32_t i = 0; i < LAP_SEGMENTS; ++i) {
        const float pair[2] = {ld(lapseg_best[i]), ld(lapseg_last[i])};
        if (std::memcmp(pair, nv_seg_old[i], 8) == 0)
            continue;
        if (nvram_dbs_write(nvram_lapsegments.id, i, pair, 8) == 8)
            std::memcpy(nv_seg_old[i], pair, 8);
        else
            error = true;
    }
    // A lasting fault is logged once. An error-free pass ends the episode and allows the message
    // again.
    if (error && !nvErrorEpisode)
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x08_lapfunc_cyclicCall: error nv_write");
    nvErrorEpisode = error;
}

// Command values normally follow the active working copy of the record, found through
// seramActiveOffset. A request overrides its byte with 1 for a single call.
void commands(const uint8_t* rec) {
    const uint8_t* work = rec + seramActiveOffset.load(std::memory_order_relaxed);
    LAP_CTR_SET.store(awm_rd16(rec + 1110));
    OUT_CTR_SET.store(awm_rd16(rec + 1112));
    // Outing reset goes before lap reset, and that before a lap/outing update. The else branches
    // skip the later exchanges, so a lower-ranked request stays latched and is served in a
    // following call.
    if (outingReset_req.exchange(0) != 0) {
        MACRO_LAP_SET.store(work[1118]);
        MACRO_OUT_SET.store(1);
    } else if (lapReset_req.exchange(0) != 0) {
        MACRO_LAP_SET.store(1);
        MACRO_OUT_SET.store(work[1120]);
    } else if (lapOutUpdate_req.exchange(0) != 0) {
        MACRO_LAP_SET.store(1);
        MACRO_OUT_SET.store(1);
        // Replaces the record's default numbers stored at the top, which therefore have to be set
        // first.
        LAP_CTR_SET.store(lapOutUpdate_req_lap.load());
        OUT_CTR_SET.store(lapOutUpdate_req_out.load());
    } else {
        MACRO_LAP_SET.store(work[1118]);
        MACRO_OUT_SET.store(work[1120]);
    }
    // The exchange clears the request, so the next call falls back to the working copy's byte.
    // That return is what ends the pulse.
    const auto pulse = [work](std::atomic<uint8_t>& req, std::atomic<uint8_t>& macro,
                              uint32_t ofs) { macro.store(req.exchange(0) != 0 ? 1 : work[ofs]); };
    pulse(lapDistReset_req, MACRO_LAPDIST_SET, 1122);
    pulse(lapIncr_req, MACRO_LAPTRG_SET, 1124);
    pulse(lapBestLaptimeReset_req, MACRO_LAPTIBEST_SET, 1126);
    pulse(segmentsReset_req, MACRO_SEGTIME_SET, 1128);
}

// The index is the public sub-channel number, so the order and scales here form the interface.
// Scale 100 gives hundredths, and the helpers saturate instead of wrapping.
void quantise(awm_lapfunc_inst_t* c) {
    uint32_t* s = c->sub;
    s[1] = qU16(ld(ddistlap), 1);
    s[2] = qU16(ld(distlap), 1);
    s[3] = e_lap.load();
    s[4] = qU8(ld(lapctr_lapfunc));
    s[5] = cal_lapctr();
    s[6] = qU8(ld(lapcurr_sb));
    s[7] = qI16(ld(lapdiff), 100);
    s[8] = qI16(ld(lapdiffb), 100);
    // Only the first 16 segments have channels: best in 9 to 24, current in 25 to 40, last in 43
    // to 58. LAP_SEGMENTS must not fall below 16.
    for (uint32_t i = 0; i < 16; ++i) {
        s[9 + i] = qU16(ld(lapseg_best[i]), 100);
        s[25 + i] = qU16(ld(lapseg_curr[i]), 100);
        s[43 + i] = qU16(ld(lapseg_last[i]), 100);
    }
    s[41] = qI16(ld(lapseg_dbest), 100);
    s[42] = qI16(ld(lapseg_dlast), 100);
    s[59] = lapsegctr.load();
    s[60] = qU32(ld(laptime), 100);
    s[61] = qU32(ld(laptime_sb), 100);
    s[62] = qU32(ld(*laptimebest.load()), 100);
    s[63] = qU32(ld(laptimeold), 100);
    s[64] = qU16(ld(laptimeseg), 100);
    s[65] = cal_outctr();
    // Scale 36 turns m/s into tenths of km/h: 10 m/s gives 360, that is 36.0 km/h.
    s[66] = qU16(c->speedValue.load(), 36);
    s[67] = qU16(ld(cntdowntime), 10);
    // The position in this list fixes the channel: b_bestlap is 68 and b_speedlapmn is 79, so
    // entries must not be reordered.
    const std::atomic<uint8_t>* flags[] = {
        &b_bestlap, &b_laptrgm,  &b_lapseg, &b_laptimevalid,   &b_laptrg, &b_laptrgb,
        &b_laptrgi, &b_laptrgim, &b_lapin,  &b_lapval_changed, &b_llapmn, &b_speedlapmn};
    for (uint32_t i = 0; i < 12; ++i)
        s[68 + i] = flags[i]->load();
    s[80] = qI16(ld(lapseg_dpred), 100);
    s[81] = qI16(ld(lapdiffpred), 100);
    // In the other trigger modes these three channels keep the zeros from the instance's
    // initialisation.
    if (laptriggerMode_gps.load() != 0) {
        s[82] = qDist(getGpsActDist2trig());
        s[83] = qDist(getGpsActLongDist2trig());
        s[84] = qDist(getGpsActVertDist2trig());
    }
    s[85] = b_gpslaptrg.load();
    s[86] = qU32(ld(lapcurrpred), 100);
    s[87] = fbits(c->gpsLat.load());
    s[88] = fbits(c->gpsLong.load());
    s[89] = fbits(c->gpsSpeedV.load());
    s[90] = fbits(c->gpsHead.load());
    s[91] = fbits(c->trackLat.load());
    s[92] = fbits(c->trackLong.load());
    s[93] = fbits(c->trackLen.load());
    // The initial -1, for no detected track, appears as 0xFFFFFFFF.
    s[94] = static_cast<uint32_t>(c->trackId.load());
    s[95] = qI16(ld(lapintrpl_dbest), 100);
    s[96] = qI16(ld(lapintrpl_dlast), 100);
    s[97] = qI16(ld(lapintrpl_dpred), 100);
    s[98] = qU32(ld(lapcurrpred_intrpl), 100);
    c->lapcurrQ = qU8(ld(lapcurr));
    c->outingQ = qU8(ld(outing));
}

// Stamps start and end when the count-down is set or held, so that ini_lof can resume it after a
// restart. Setting 600 stamps an end 600 seconds ahead; the following 599.99 is below the
// reference and leaves the stamps alone.
void countdown() {
    const float cd = ld(cntdowntime);
    if (cd >= cntdowntime_old && cd > 0.0f) {
        cntdowntime_old = cd;
        struct timespec now {};
        rtosClockGettime(CLOCK_REALTIME, &now);
        nv.startSec = static_cast<int32_t>(now.tv_sec);
        nv.startNs = static_cast<int32_t>(now.tv_nsec);
        const double whole = std::floor(static_cast<double>(cd));
        int64_t sec = now.tv_sec + static_cast<int64_t>(whole);
        int64_t ns = now.tv_nsec + static_cast<int64_t>((cd - whole) * 1e9);
        // Carries the nanoseconds: 90.5 seconds added at 700000000 ns gives 1200000000 ns, which
        // becomes 200000000 ns and 91 whole seconds.
        if (ns >= 1000000000) {
            ns -= 1000000000;
            ++sec;
        }
        nv.endSec = static_cast<int32_t>(sec);
        nv.endNs = static_cast<int32_t>(ns);
    }
}

void outingInput(awm_lapfunc_inst_t* c) {
    // Nothing is evaluated before the first sample, and the block time does not run down either.
    if (std::isnan(c->out.value.load(std::memory_order_relaxed)))
        return;
    const uint8_t state = awm_round(convRaw(c->outRef, c->out)) != 0.0;
    // The first sample only sets the reference level; otherwise an input that is already high at
    // start would count as an edge.
    if (c->outSeen != 0 && state != c->outPrev) {
        // A record value of 1 selects the rising edge, any other value the falling one.
        const uint8_t rising = awm_rd16(c->record + 1180) == 1;
        if (state == rising) {
            if (c->outBlock.load() == 0) {
                outIncrReq.store(1);
                SYSLOGX_FLOOD(LOG_INFO_P,
                              "awm_0x08_lapfunc_cyclicCall(): outing increment "
                              "requested by trigger");
                // 400 calls correspond to the 4 s in the message. The decrement below already runs
                // in this same call.
                c->outBlock.store(400);
            } else {
                SYSLOGX_FLOOD(LOG_INFO_P,
                              "awm_0x08_lapfunc_cyclicCall(): outing increment "
                              "blocked within blocktime (4s)");
            }
        }
    }
    // The test keeps the unsigned counter from wrapping from 0 to 65535, which would block the
    // input for a long time.
    if (c->outBlock.load() != 0)
        c->outBlock.fetch_sub(1);
    c->outSeen = 1;
    c->outPrev = state;
}

// The order matters: the mirrors below copy what quantise() has just filled in, and countdown()
// runs before persist() so that new stamps are saved in the same cycle.
uint8_t awm_0x08_lapfunc_cyclicCall(void* instance, uint32_t) {
    auto* c = static_cast<awm_lapfunc_inst_t*>(instance);
    if (c == nullptr || c->record == nullptr)
        return 0;
    // Logged once until lapfunc_reset(). The cycle goes on regardless of the start-up state.
    if (awm_0x08_init.load() != 2 && !notConfiguredLogged) {
        notConfiguredLogged = true;
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x08_lapfunc_ini_lof not called!");
    }
    commands(c->record);
    quantise(c);
    countdown();
    persist();
    // Taken from the quantised channels so that both outputs show the same numbers; the casts lose
    // nothing because the values were already limited to these widths.
    cal_sb_lapcurr_rvt() = static_cast<uint8_t>(c->sub[6]);
    cal_sb_distlap_rvt() = static_cast<uint16_t>(c->sub[2]);
    cal_sb_laptime_rvt() = c->sub[61];
    cal_sb_bestlaptime_rvt() = c->sub[62];
    cal_sb_lastlaptime_rvt() = c->sub[63];
    outingInput(c);
    return 1;
}

// The value pointer starts at error_toggle, so a caller has a readable target even when the
// channel has no instance.
void* awm_0x08_lapfunc_setupmeas(uint32_t channel, uint16_t, void** value) {
    *value = &error_toggle;
    auto* c = awm_instance_of<awm_lapfunc_inst_t>(channel);
    if (c == nullptr)
        return nullptr;
    const bool known = awm_sub_setup(channel, value, "awm_0x08_lapfunc_setupmeas",
                                     [c](uint32_t s) -> std::optional<void*> {
                                         // Valid sub-channels are 1 to 98. The returned address
                                         // lies inside the instance and ends with it at shutdown.
                                         if (s == 0 || s > SUBS)
                                             return std::nullopt;
                                         return &c->sub[s];
                                     });
    return known ? c : nullptr;
}

uint8_t awm_0x08_lapfunc_shutdown(void* instance) {
    auto* c = static_cast<awm_lapfunc_inst_t*>(instance);
    if (c == nullptr)
        return 0;
    // Withdrawn first, so that input functions and getters called from now on take their
    // not-running path. The subscriptions are stopped before the delete because their cells are
    // part of the instance.
    g_inst.store(nullptr);
    const std::pair<awm_input_ref_t*, awm_input_cell_t*> inputs[] = {
        {&c->speedRef, &c->speed},       {&c->latRef, &c->lat},   {&c->longRef, &c->lon},
        {&c->gpsSpeedRef, &c->gpsSpeed}, {&c->headRef, &c->head}, {&c->outRef, &c->out}};
    if (c->trigRef.address != 0 && c->trigRef.address != GPS_MODE_ADDRESS)
        awm_man_stop_gw_meas(&c->trig);
    const bool gps = c->trigRef.address == GPS_MODE_ADDRESS;
    for (uint32_t i = 0; i < 6; ++i) {
        // Positions 1 to 4 of the list are the GPS inputs, which ini subscribes in GPS mode only;
        // speed and outing are independent of the mode. Reordering the list breaks this test.
        const bool gpsInput = i >= 1 && i <= 4;
        if (inputs[i].first->address != 0 && (gps || !gpsInput))
            awm_man_stop_gw_meas(inputs[i].second);
    }
    laptimebest.store(&bestFallback);
    awm_0x08_init.store(0);
    delete c;
    return 1;
}

// Loads the pointer once into the caller's variable, so the caller works with the same pointer
// that was checked.
bool stopped(awm_lapfunc_inst_t*& c) {
    c = g_inst.load();
    return c == nullptr || AWM_sched_STOP.load() != 0;
}

// The opposite of the configured active level: active level 1 gives 0, and active level 0 gives 1.
uint8_t inactive() {
    return SIG_ACT_LVL.load() == 0 ? 1 : 0;
}

uint8_t readOut(float* out, float v) {
    // Returns 0 and leaves the output untouched without an instance. A null output pointer is
    // accepted and turns the call into a plain availability check.
    if (g_inst.load() == nullptr)
        return 0;
    if (out != nullptr)
        *out = v;
    return 1;
}

}  // namespace

// Retargeted by ini and shutdown, so users should load the pointer again for each access instead
// of keeping it.
std::atomic<std::atomic<float>*> laptimebest{&bestFallback};

// Delivers the electrical level, not an event. In GPS mode it rests at the inactive level, because
// crossings are then reported by awm_0x08_lapfunc_getGpsTrigger().
uint8_t awm_0x08_lapfunc_getTrigger() {
    awm_lapfunc_inst_t* c;
    if (stopped(c) || laptriggerMode_gps.load() != 0)
        return inactive();
    if (c->trigRef.address == 0)
        return awm_power_good() == 1 ? (awm_get_channel(c->board) > 0.0f ? 1 : 0) : inactive();
    if (c->trig.valid.load() == 1) {
        c->trigValue = static_cast<float>(
            awm_rational(c->trigRef.coef, c->trig.value.load(std::memory_order_relaxed)));
        // The level is high strictly above the threshold; a value equal to it counts as low.
        const uint8_t level = c->trigValue > awm_rdf32(c->record + 1100) ? 1 : 0;
        c->lastLevel.store(level);
        return level;
    }
    // A signal dropout holds the last level so that it does not look like an edge. Before any
    // valid sample the inactive level is returned.
    const uint8_t last = c->lastLevel.load();
    return last == 0xFF ? inactive() : last;
}

float awm_0x08_lapfunc_getSpeed() {
    awm_lapfunc_inst_t* c;
    if (stopped(c) || c->speedRef.address == 0 || c->speed.valid.load() != 1)
        return 0.0f;
    const float v = static_cast<float>(
        awm_rational(c->speedRef.coef, c->speed.value.load(std::memory_order_relaxed)));
    // Kept for sub-channel 66. The early return does not store its 0, so the channel holds the
    // last converted speed.
    c->speedValue.store(v);
    return v;
}

uint8_t awm_0x08_lapfunc_getGpsTrigger() {
    awm_lapfunc_inst_t* c;
    if (stopped(c) || laptriggerMode_gps.load() == 0)
        return 0;
    // The value field only tells whether a sample has arrived; the number itself comes from the
    // raw field. Inputs without a sample are passed on as NaN.
    const auto in = [](const awm_input_ref_t& r, const awm_input_cell_t& cell) {
        return std::isnan(cell.value.load(std::memory_order_relaxed))
                   ? NAN
                   : static_cast<float>(convRaw(r, cell));
    };
    const float lat = in(c->latRef, c->lat), lon = in(c->longRef, c->lon);
    const float speed = in(c->gpsSpeedRef, c->gpsSpeed), head = in(c->headRef, c->head);
    c->gpsLat.store(lat);
    c->gpsLong.store(lon);
    c->gpsSpeedV.store(speed);
    c->gpsHead.store(head);
    float la = 0, lo = 0, len = 0;
    int32_t id = -1;
    // A result of 0 leaves the current track in place, other results bring new track data, and 2
    // additionally asks for a reset of the best lap.
    const int32_t r = gps_trackdet_get(lat, lon, ld(dist), &la, &lo, &len, &id);
    if (r != 0) {
        c->trackLat.store(la);
        c->trackLong.store(lo);
        c->trackLen.store(len);
        c->trackId.store(id);
        // Moves the trigger point from the record's position to that of the detected track,
        // keeping the detection range chosen in ini.
        initGpsTrigger(lo, la, c->range, c->gpsSpeedRef.address != 0, c->headRef.address != 0);
        cal_sb_llap_rvt() = len;
        // Must come before updateLapSegemts(), which derives the segment ends from it.
        TRACK_LEN.store(len);
        if (awm_rd16(c->record + 1182) != 0)
            updateLapSegemts(c->record);
        if (r == 2) {
            lapBestLaptimeReset_req.store(1);
            SYSLOGX_FLOOD(LOG_INFO_P, "Best laptime reset, bc detected track has changed.");
        }
    }
    return getGpsTrigger(lon, lat, speed, head);
}

uint16_t awm_0x08_lapfunc_getGpsSegmentTrigger() {
    // Reading also clears, so a trigger is delivered once. A second trigger stored before the read
    // replaces the first.
    return gpsSegmentTrigger.exchange(0, std::memory_order_acq_rel);
}

void lapfunc_StoreGpsSegmentTrigger(uint16_t index) {
    // Index 4 is stored as 5. The release store pairs with the acquire in the reading function.
    gpsSegmentTrigger.store(static_cast<uint16_t>(index + 1), std::memory_order_release);
}

uint8_t awm_0x08_lapfunc_getOutIncrReq() {
    return outIncrReq.exchange(0);
}

// Second start-up stage, run once after ini. It either continues the stored outing or opens a new
// one, and then hands lap, outing, distance and remaining count-down to the lap logic as starting
// values.
void awm_0x08_lapfunc_ini_lof() {
    const uint8_t state = awm_0x08_init.load();
    if (state == 0)
        return;
    if (state == 2) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x08_lapfunc_ini_lof called more than one time!");
        return;
    }
    if (state != 1) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x08_lapfunc_lof: unknown state %d", state);
        return;
    }
    awm_lapfunc_inst_t* c = g_inst.load();
    const uint8_t* rec = c->record;
    LapOutFraState st{};
    LapOutFra_getState(&st);
    uint16_t lap = st.lap, out = st.outing;
    bool fresh = false;
    if (st.valid != 0) {
        const float d = ld(distlap);
        SYSLOGX_FLOOD(LOG_INFO_P,
                      "awm_0x08_lapfunc_ini_lof: Out/Lap/AbsLap/Frag: %d/%d/%d/%d or hex "
                      "%X/%X/%X/%X - Dist: %dm",
                      out, lap, st.absLap, st.fragment, out, lap, st.absLap, st.fragment,
                      static_cast<int>(static_cast<uint16_t>(d)));
        // With a track length of 5000 and a 50 percent condition the threshold is 2500: a stored
        // distance of 2600 opens a new outing, while 1200 continues the old one with its counters.
        const float threshold = TRACK_LEN.load() * CND_DIST_MIN.load();
        if (c->speedRef.address == 0 || d >= threshold) {
            // A new outing raises the outing number, restarts the lap at the record's number and
            // clears the distance, so that the next start is judged by this outing's distance
            // alone.
            ++out;
            lap = awm_rd16(rec + 1110);
            if (c->speedRef.address == 0)
                SYSLOGX_FLOOD(LOG_INFO_P,
                              "awm_0x08_lapfunc_ini_lof: New outing %d bc invalid speed", out);
            else
                SYSLOGX_FLOOD(LOG_INFO_P, "awm_0x08_lapfunc_ini_lof: New outing %d bc dist > %dm",
                              out, static_cast<int>(static_cast<uint16_t>(threshold)));
            LapOutFra_initLapOutCnt(lap, out);
            distlap.store(0.0f);
            fresh = true;
        }
    } else {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_0x08_lapfunc_ini_lof: Lap and Outing invalid, reset to default");
        // Without valid stored counters nothing can be continued, so both numbers come from the
        // record.
        lap = awm_rd16(rec + 1110);
        out = awm_rd16(rec + 1112);
        LapOutFra_initLapOutCnt(lap, out);
        distlap.store(0.0f);
        fresh = true;
    }
    laptrigger_init(lap, out, 0.0f);
    // The update follows only when the numbers were newly assigned; a continued outing needs just
    // the initialisation.
    if (fresh)
        laptrigger_update(lap, out, 0.0f);
    LAP_CTR_INIT.store(lap);
    OUT_CTR_INIT.store(out);
    // Read after the decision, so it is 0 for a new outing and the restored distance for a
    // continued one.
    DISTLAP_INIT.store(ld(distlap));
    LAP_CTR_SET.store(awm_rd16(rec + 1110));
    OUT_CTR_SET.store(awm_rd16(rec + 1112));
    CNTDOWNTIME_MODE.store(rec[1116]);
    struct timespec now {};
    rtosClockGettime(CLOCK_REALTIME, &now);
    // Widened to 64 bits before multiplying, since seconds times 1000000000 does not fit into 32
    // bits.
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    const int64_t startNs = static_cast<int64_t>(nv.startSec) * 1000000000 + nv.startNs;
    const int64_t endNs = static_cast<int64_t>(nv.endSec) * 1000000000 + nv.endNs;
    // The count-down resumes only while the clock lies between start and end. With start 1000 s,
    // end 1600 s and now 1250 s, 350 s remain; after the end, or with the clock set back before
    // the start, the result is 0.
    const float remaining =
        startNs <= nowNs && nowNs < endNs ? static_cast<float>((endNs - nowNs) * 1e-9) : 0.0f;
    CNTDOWNTIME_INIT.store(remaining);
    // Sets the reference to the resumed value, so lower values while it runs down do not move the
    // stored end time.
    cntdowntime_old = remaining;
    CNTDOWNTIME_SET.store(awm_rdf32(rec + 1104));
    awm_0x08_init.store(2);
}

// The change happens in the next commands() call, not here; the same goes for the other lap,
// distance, best-time and segment requests below.
void lapfunc_resetLap() {
    lapReset_req.store(1);
}
void lapfunc_resetOut() {
    outingReset_req.store(1);
}
void lapfunc_resetLapDist() {
    lapDistReset_req.store(1);
}
void lapfunc_resetBestLapTime() {
    lapBestLaptimeReset_req.store(1);
}
void lapfunc_resetSegments() {
    segmentsReset_req.store(1);
}
void lapfunc_incrLap() {
    lapIncr_req.store(1);
}
void lapfunc_incrOuting() {
    SYSLOGX_FLOOD(LOG_INFO_P, "lapfunc_incrOuting(): outing increment requested from extern");
    // Unlike the other requests this one is fetched by awm_0x08_lapfunc_getOutIncrReq(), and it
    // does not look at the block time of the outing input.
    outIncrReq.store(1);
}
void lapfuncUpdate_LapOut(uint16_t lap, uint16_t out) {
    // The numbers are stored before the flag, so commands() finds them in place when it sees the
    // request.
    lapOutUpdate_req_lap.store(lap);
    lapOutUpdate_req_out.store(out);
    lapOutUpdate_req.store(1);
}
uint8_t awm_0x08_lapfunc_configured() {
    return awm_0x08_init.load() == 2;
}

// Repeats the distance decision of ini_lof while running, but requests an increment instead of
// setting the counters itself.
void awm_0x08_lapfunc_checkOutCtr() {
    const LapRole& role = LapOutFra_role();
    // Leaves the decision alone when an external lap-trigger master is configured and this process
    // is the one named by ltm_pid.
    if (role.ext_laptrigger_master != 0 && role.ltm_pid == app_pid)
        return;
    if (awm_0x08_init.load() != 2) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "awm_0x08_lapfunc_checkOutCtr(): lapfunc not operational");
        return;
    }
    awm_lapfunc_inst_t* c = g_inst.load();
    const float d = ld(distlap);
    const float threshold = TRACK_LEN.load() * CND_DIST_MIN.load();
    // A distance equal to the threshold already counts as a new outing, the same as in ini_lof.
    if (c->speedRef.address != 0 && d < threshold) {
        SYSLOGX_FLOOD(LOG_INFO_P,
                      "awm_0x08_lapfunc_checkOutCtr: no increment of outing %d bc dist %fm < %dm",
                      cal_outctr() + 1, static_cast<double>(d),
                      static_cast<int>(static_cast<uint16_t>(threshold)));
        return;
    }
    outIncrReq.store(1);
    // Keeps an edge on the outing input shortly afterwards from requesting a second increment for
    // the same outing.
    c->outBlock.store(400);
    if (c->speedRef.address == 0)
        SYSLOGX_FLOOD(LOG_INFO_P,
                      "awm_0x08_lapfunc_checkOutCtr: New outing bc invalid speed, outing %d",
                      cal_outctr() + 1);
    else
        SYSLOGX_FLOOD(LOG_INFO_P, "awm_0x08_lapfunc_checkOutCtr: New outing %d bc dist %fm > %dm",
                      cal_outctr() + 1, static_cast<double>(d),
                      static_cast<int>(static_cast<uint16_t>(threshold)));
}

// Like the getters below, it serves the quantised value of the last cycle, so callers see the same
// resolution and limits as the channels.
extern "C" uint8_t lapfuncGet_Lap(float* out) {
    awm_lapfunc_inst_t* c = g_inst.load();
    return readOut(out, c != nullptr ? static_cast<float>(c->lapcurrQ) : 0.0f);
}
extern "C" uint8_t lapfuncGet_Outing(float* out) {
    awm_lapfunc_inst_t* c = g_inst.load();
    return readOut(out, c != nullptr ? static_cast<float>(c->outingQ) : 0.0f);
}
extern "C" uint8_t lapfuncGet_LapDist(float* out) {
    awm_lapfunc_inst_t* c = g_inst.load();
    return readOut(out, c != nullptr ? static_cast<float>(c->sub[2]) : 0.0f);
}
extern "C" uint8_t lapfuncGet_LapTime(float* out) {
    awm_lapfunc_inst_t* c = g_inst.load();
    // Turns hundredths back into seconds: 8345 gives 83.45.
    return readOut(out, c != nullptr ? static_cast<float>(c->sub[60]) * 0.01f : 0.0f);
}
extern "C" uint8_t lapfuncGet_LapTimeOld(float* out) {
    awm_lapfunc_inst_t* c = g_inst.load();
    return readOut(out, c != nullptr ? static_cast<float>(c->sub[63]) * 0.01f : 0.0f);
}

// Re-arms the two log-once messages; measured and persisted values are untouched.
void lapfunc_reset() {
    notConfiguredLogged = false;
    nvErrorEpisode = false;
}

// Callbacks for the partition. awm_0x08_lapfunc_ini_lof() has no slot here and must be called
// separately after ini.
const awm_entry_t entry_0x08_lapfunc = {
    .ini = awm_0x08_lapfunc_ini,
    .getCfgLen = awm_0x08_lapfunc_getCfgLen,
    .cyclicCall = awm_0x08_lapfunc_cyclicCall,
    .setupmeas = awm_0x08_lapfunc_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x08_lapfunc_shutdown,
};
