// Lap timing: the lap-function block's variables shared with the lap logic partition, the input
// functions the partition calls, and the requests of the lap commands. The block writes the
// parameters and owns their persistence; the partition writes the results. Each side runs on its
// own task (soft scheduler; 1, 10 and 100 ms raster tasks; command task), so every shared value
// is an atomic of its own with one writing side.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t LAP_SEGMENTS = 100;

// ---- parameters (block) ----
extern std::atomic<float> TRACK_LEN, CND_SPEED_MIN, CND_DIST_MIN, CND_DIST_MAX;
extern std::atomic<float> MAIN_TRIG_TIME_MIN, IM_TRIG_TIME_MIN, MAIN_RETRIG_LOCK, IM_RETRIG_LOCK;
extern std::atomic<uint8_t> TRIG_CFG;
extern std::atomic<float> LAPSEG[LAP_SEGMENTS], LAPSEGPRED[LAP_SEGMENTS];
extern std::atomic<float> LAPTIMEPRED, LAPTIBEST_PL, LAPTIBEST_SET;
extern std::atomic<uint8_t> SIG_ACT_LVL, SEGTIME_MODE, CNTDOWNTIME_MODE;
extern std::atomic<float> CNTDOWNTIME_SET, CNTDOWNTIME_INIT;
extern std::atomic<uint8_t> MACRO_LAP_SET, MACRO_OUT_SET, MACRO_LAPDIST_SET, MACRO_LAPTRG_SET,
    MACRO_LAPTIBEST_SET, MACRO_SEGTIME_SET;
extern std::atomic<float> LAP_CTR_SET, OUT_CTR_SET, LAP_CTR_INIT, OUT_CTR_INIT, DISTLAP_INIT;

// ---- results (partition) ----
extern std::atomic<float> laptime, laptimeold, laptime_sb, lapcurr, lapcurr_sb, lapctr_lapfunc,
    outing, lapdiff, lapdiffb, lapdiffpred;
extern std::atomic<float> lapseg_curr[LAP_SEGMENTS], lapseg_best[LAP_SEGMENTS],
    lapseg_last[LAP_SEGMENTS];
extern std::atomic<float> lapseg_dbest, lapseg_dlast, lapseg_dpred, laptimeseg, lapcurrpred,
    lapcurrpred_intrpl, lapintrpl_dbest, lapintrpl_dlast, lapintrpl_dpred, distlap, ddistlap, dist,
    cntdowntime;
extern std::atomic<uint8_t> lapsegctr;
extern std::atomic<uint32_t> laptimestamp;
extern std::atomic<uint8_t> b_bestlap, b_lapin, b_lapseg, b_laptimevalid, b_gpslaptrg, b_laptrg,
    b_laptrgb, b_laptrgi, b_laptrgim, b_laptrgm, b_lapval_changed, b_llapmn, b_speedlapmn, b_lapset,
    e_lap;
// The best lap time: a static cell of 100000 s until the block is set up, then the best-lap
// field of its NVRAM image.
extern std::atomic<std::atomic<float>*> laptimebest;

// ---- for the lap logic partition ----
uint8_t awm_0x08_lapfunc_getTrigger();
uint8_t awm_0x08_lapfunc_getGpsTrigger();
float awm_0x08_lapfunc_getSpeed();
// Index + 1 of the segment line crossed last, 0 for none; reading clears it.
uint16_t awm_0x08_lapfunc_getGpsSegmentTrigger();
uint8_t awm_0x08_lapfunc_getOutIncrReq();
void awm_0x08_lapfunc_ini_lof();

// ---- requests of the lap commands and the GPS block ----
void lapfunc_resetLap();
void lapfunc_resetOut();
void lapfunc_resetLapDist();
void lapfunc_resetBestLapTime();
void lapfunc_resetSegments();
void lapfunc_incrLap();
void lapfunc_incrOuting();
void lapfuncUpdate_LapOut(uint16_t lap, uint16_t outing);
uint8_t awm_0x08_lapfunc_configured();
void awm_0x08_lapfunc_checkOutCtr();
// The car crossed GPS segment line index.
void lapfunc_StoreGpsSegmentTrigger(uint16_t index);
// Which points of the GPS block are segment lines: mode 1 its fixed points, 2 its learned
// points, other values none; count of them from index 0.
void awm_0x17_gpsSetSegmentTriggerMode(int32_t mode, int32_t count);

extern "C" {
uint8_t lapfuncGet_Lap(float* out);
uint8_t lapfuncGet_Outing(float* out);
uint8_t lapfuncGet_LapDist(float* out);
uint8_t lapfuncGet_LapTime(float* out);
uint8_t lapfuncGet_LapTimeOld(float* out);
}

// Forgets the block state and the once-per-run messages (a restart, in tests).
void lapfunc_reset();
