// Model partition 1: the lap and fuel logic, written with the model block library. The 1 ms step
// debounces the lap-trigger signal and splits its pulses into lap and intermediate triggers; the
// 10 ms step accepts lap triggers, counts laps and outings, computes lap, split and delta times,
// the count-down and the distances and reports lap events to the lap-trigger master; the 100 ms
// step computes the fuel quantities. Inputs and outputs are the lap-timing variables of the
// lap-function block and the fuel globals of the fuel block.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "compute/fuelcons.h"
#include "compute/lapfunc.h"
#include "compute/laptrigger.h"
#include "compute/simulink_host.h"
#include "compute/util_simulink.h"
#include "frame/cal_layout.h"
#include "frame/seram_meas.h"

namespace {

constexpr uint32_t EXPIRED = UTIL_SIMULINK_EXPIRED;
constexpr uint32_t SEG_MAX = LAP_SEGMENTS;

float ld(const std::atomic<float>& a) {
    return a.load(std::memory_order_relaxed);
}

// Counter with set: on the first call the initial value, then set or increment.
struct Counter {
    float value;
    uint8_t started;
};
// The initial value is loaded first and the same call may already change it: starting at 1 with an
// increment returns 2. Set wins over increment.
float count(Counter& c, uint8_t increment, float step, uint8_t set, float setValue, float init) {
    if (c.started == 0) {
        c.value = init;
        c.started = 1;
    }
    if (set != 0)
        c.value = setValue;
    else if (increment != 0)
        c.value += step;
    return c.value;
}

// Resettable integrator with limits in single precision.
struct Integrator {
    float value;
    uint8_t started;
};
// NaN fails both comparisons and passes through unchanged.
float limit(float v, float lo, float hi) {
    return v > hi ? hi : (v < lo ? lo : v);
}
// Reset wins over enable, and both results are clamped to lo..hi, while the initial value is taken
// as it is. An input of 50 with gain 1 and dt 0.01 adds 0.5 per call.
float integrate(Integrator& s, uint8_t reset, uint8_t enable, float resetValue, float input,
                float gain, float dt, float lo, float hi, float init) {
    if (s.started == 0) {
        s.value = init;
        s.started = 1;
    }
    if (reset != 0)
        s.value = limit(resetValue, lo, hi);
    else if (enable != 0)
        s.value = limit(s.value + input * gain * dt, lo, hi);
    return s.value;
}

// A double-precision integrator of the library (width 1), reset to 0.
float integrateK(uint8_t& first, uint8_t reset, float input, float dt, double& state) {
    const uint8_t enable = 1;
    const float zero = 0.0f, gain = 1.0f, hi = std::numeric_limits<float>::infinity();
    float out = 0.0f;
    util_simulink_integratorK(&first, &reset, 1, &enable, 1, &zero, 1, &input, 1, &gain, 1, dt,
                              &zero, 1, &hi, 1, 0.0f, &out, &state);
    return out;
}

// What ends a segment: an intermediate trigger, a distance from LAPSEG or a GPS segment number.
// The kind is chosen once, in the first 10 ms step.
enum class SegKind : uint8_t { None, Intermediate, Distance, Gps };
// Phases of the live delta: AfterHold keeps showing the finished lap, AfterRunning covers the
// first segment, InNormal the segments between two known ends, InLast the rest up to the lap end.
enum class Interp : uint8_t { AfterHold, AfterRunning, InNormal, InLast };

// Block signals: computed in one step and read in the same or another step. The 1 ms step
// hands its levels and pulses to the 10 ms step, which runs on another task, and takes TRIG_CFG
// back: each is an atomic byte.
struct application_rvt_B_t {
    std::atomic<uint8_t> mainLevel, longLevel, longPulse, mainPulse;
    std::atomic<uint8_t> trigCfgCopy;  // TRIG_CFG as the 10 ms step stored it, for the 1 ms step
};

// These fields are plain, not atomic. That works because, after initialization, each group is used
// by one step alone; a value needed by another task has to go through application_rvt_B.
struct application_rvt_DWork_t {
    // 1 ms
    uint32_t tMain, tLong, tLongPulse, tMainPulse, tTrgm, tTrgi;
    uint8_t prevMain, prevLong, trigCfg1ms;
    uint8_t mainLevel, longLevel, longPulse, mainPulse;
    // Outputs of the delays: each delay keeps its output from step to step.
    uint8_t oTrgm, oTrgi, oHeld, oIm, oStretched, oLocked, oElap, oImLocked, oFuelReset;
    // 10 ms
    uint32_t tHold, tIm, tStretch, tLock, tElap, tImLock;
    uint8_t lapNotLocked, imNotLocked;
    uint8_t prevMainPulse, prevStretched, prevCd, prevMacroTrg, prevMacroLap, prevMacroOut;
    uint8_t prevDistMacro, prevResetLevel, prevChanged, prevSegtime, prevBestSet, prevLapGe255;
    uint8_t segtimeChanged, bestSetChanged, prevLapvalChanged;
    // lapTimer counts whole 10 ms steps, which a float holds exactly up to 2^24, so no rounding
    // error builds up as it would when adding 0.01. prevRunning is the lap time of the step
    // before, L the last finished lap.
    float lapTimer, prevRunning, L, prevL, prevBest, runBest;
    float heldLast, heldBest, heldPred;
    float prevDistlap;
    // segCounter is the running segment, starting at 1. segPulse is 1 in the step after an event
    // and 2 when idle, which limits segEvent to one step.
    uint8_t segCounter, segEvent, segPulse, prevK0;
    float segTime, segEnd, segStart, segLen, segInv;
    uint8_t lastSeg;
    SegKind segKind;
    uint8_t segState;  // distance: 0 armed, 1 watching, 2 crossed; GPS: 0 waiting, 1 seen
    Interp interp;
    uint16_t holdCounter;
    // Set by a lap event that was not forced by distance, cleared by a forced lap or a new outing;
    // while it is 0 a finished lap cannot become the best.
    uint8_t latch;
    float prevLapCounter;
    Counter cd, lap, out;
    Integrator distInt;
    uint8_t distFirst;
    double distState;
    uint8_t first1;
    // 100 ms
    uint32_t tFuelReset;
    float prevQ, prevFuelLap, heldFuelLap;
    uint8_t prevFuelTrg;
    Integrator consInt, totalInt;
    uint8_t fuelLapFirst;
    double fuelLapState;
};

struct application_rvt_PrevZCSigState_t {
    uint8_t lapEvent, counterUpdate, bestSet, segReset, segChange;
};

struct application_rvt_M_t {
    uint8_t subrate;
};

application_rvt_B_t application_rvt_B;
application_rvt_DWork_t application_rvt_DWork;
application_rvt_PrevZCSigState_t application_rvt_PrevZCSigState;
application_rvt_M_t application_rvt_M_;
application_rvt_M_t* const application_rvt_M = &application_rvt_M_;

// The conversion table: room for two address-map entries and one rule (1.0, 0.0). The entries
// name no variable (address 0), which the calibration memory refuses, so none is announced.
ConvEntry convMap[2] = {};
const uint32_t convMapCount = 0;
const ConvRule convList[1] = {{1.0f, 0.0f}};
ConvTableDesc ConvInitTab_P1{convMap, &convMapCount, convList};

// Has to run before the first step: it also arms the first-call flags through which the steps load
// their calibrated start values.
void application_rvt_initialize(int32_t) {
    for (std::atomic<uint8_t>* b :
         {&application_rvt_B.mainLevel, &application_rvt_B.longLevel, &application_rvt_B.longPulse,
          &application_rvt_B.mainPulse, &application_rvt_B.trigCfgCopy})
        b->store(0);
    std::memset(&application_rvt_M_, 0, sizeof application_rvt_M_);
    application_rvt_DWork = application_rvt_DWork_t{};
    auto& w = application_rvt_DWork;
    w.tHold = EXPIRED;
    w.tLongPulse = w.tMainPulse = w.tTrgm = w.tTrgi = EXPIRED;
    w.tIm = w.tStretch = w.tLock = w.tElap = w.tImLock = EXPIRED;
    // Starting at 1, these make a pulse or command that is already present at start-up count as
    // old, so it gives no rising edge.
    w.prevMainPulse = w.prevStretched = w.prevCd = w.prevMacroTrg = w.prevMacroLap =
        w.prevMacroOut = 1;
    // Both locks start open, otherwise the first trigger would be refused.
    w.lapNotLocked = w.imNotLocked = 1;
    w.segCounter = 1;
    w.prevK0 = 1;
    w.prevQ = 1.0f;
    w.first1 = 1;
    w.distFirst = w.fuelLapFirst = 1;
    application_rvt_PrevZCSigState = {1, 1, 1, 1, 1};
}

// Nothing to release; the function gives the terminate slot something to return.
void application_rvt_terminate() {}

void application_rvt_step0() {
    auto& b = application_rvt_B;
    auto& w = application_rvt_DWork;
    // Counts 0 to 9 and round again. At 1 the step below fetches the trigger configuration, so a
    // change arrives at most ten calls after the 10 ms step stored it.
    application_rvt_M->subrate =
        application_rvt_M->subrate >= 9 ? 0 : application_rvt_M->subrate + 1;
    // The parameters are in milliseconds, the delays take seconds.
    const float mainTime = MAIN_TRIG_TIME_MIN.load() * 0.001f;
    const float longTime = IM_TRIG_TIME_MIN.load() * 0.001f;
    const uint8_t raw = awm_0x08_lapfunc_getTrigger();
    // Bit 0 selects the polarity: set, the raw level counts as it is; clear, a raw 0 is the active
    // state.
    const uint8_t active = (SIG_ACT_LVL.load() & 1) != 0 ? raw : raw == 0;
    b_lapin.store(active);
    // The delays work on the step's own copies; the results are published at the end.
    uint8_t mainLevel = w.mainLevel, longLevel = w.longLevel, longPulse = w.longPulse,
            mainPulse = w.mainPulse;
    util_simulink_turnOn(active, 1, mainTime, &w.tMain, &mainLevel);
    // The second delay starts from the output of the first, so the times add up: with 5 ms and 20
    // ms, longLevel needs an input that is active for about 25 ms.
    util_simulink_turnOn(mainLevel, 1, longTime, &w.tLong, &longLevel);
    if (application_rvt_M->subrate == 1)
        w.trigCfg1ms = b.trigCfgCopy.load();
    uint8_t mainEvent;
    // With bit 0 set, pulse length decides: a long one is an intermediate trigger, a short one a
    // main trigger. Whether it is short is known when it ends, so the main event comes on the
    // falling edge. prevLong is tested because longLevel may drop in the same step.
    if ((w.trigCfg1ms & 1) != 0) {
        util_simulink_turnOff(longLevel, 1, 0.02f, &w.tLongPulse, &longPulse);
        mainEvent = w.prevMain == 1 && mainLevel == 0 && w.prevLong == 0;
    } else {
        // No long pulses in this mode, but the delay still runs, so that a pulse begun before the
        // switch can end.
        util_simulink_turnOff(0, 1, 0.02f, &w.tLongPulse, &longPulse);
        mainEvent = mainLevel;
    }
    // The 20 ms stretch covers two periods of the 10 ms step, which would miss a pulse of a single
    // millisecond.
    util_simulink_turnOff(mainEvent, 1, 0.02f, &w.tMainPulse, &mainPulse);
    util_simulink_turnOff(mainPulse, 1, 1.0f, &w.tTrgm, &w.oTrgm);
    util_simulink_turnOff(longPulse, 1, 1.0f, &w.tTrgi, &w.oTrgi);
    b_laptrgm.store(w.oTrgm);
    b_laptrgi.store(w.oTrgi);
    w.mainLevel = mainLevel;
    w.longLevel = longLevel;
    w.longPulse = longPulse;
    w.mainPulse = mainPulse;
    b.mainLevel.store(mainLevel);
    b.longLevel.store(longLevel);
    b.longPulse.store(longPulse);
    b.mainPulse.store(mainPulse);
    w.prevMain = mainLevel;
    w.prevLong = longLevel;
}

// The segment chart: counter, event and segment time of this step.
void segments(uint8_t segReset, uint8_t imEvent, float d) {
    auto& w = application_rvt_DWork;
    const uint8_t n = static_cast<uint8_t>(awm_0x08_lapfunc_getGpsSegmentTrigger());
    if (w.first1 != 0) {
        w.segCounter = 1;
        w.segEvent = 0;
        w.segPulse = 2;
        // Read in the first step alone: a later change of SEGTIME_MODE takes effect after the next
        // initialization.
        switch (SEGTIME_MODE.load()) {
            case 1:
                w.segKind = SegKind::Intermediate;
                w.segState = 0;
                break;
            case 2:
            case 3:
                w.segKind = SegKind::Distance;
                w.segState = 0;
                w.segEnd = ld(LAPSEG[0]);
                break;
            case 4:
                w.segKind = SegKind::Gps;
                w.segState = 0;
                break;
            default:
                w.segKind = SegKind::None;
                break;
        }
        return;
    }
    if (segReset != 0)
        w.segCounter = 1;
    const auto endOf = [&] {
        // Counter 1 reads LAPSEG[0]. The unsigned subtraction turns a counter of 0 into a huge
        // index, and like any index past the end it falls back to the last entry.
        return ld(LAPSEG[w.segCounter - 1u < SEG_MAX ? w.segCounter - 1u : SEG_MAX - 1]);
    };
    uint8_t event = 0;
    switch (w.segKind) {
        case SegKind::Distance:
            // Runs from armed to watching to crossed. The extra step after a crossing loads the
            // end of the next segment, because the counter moves on below, after this switch. A
            // segment end of 0 keeps the chart in the armed state.
            if (segReset != 0) {
                w.segState = 0;
                w.segEnd = endOf();
            } else if (w.segState == 0) {
                if (w.segCounter < SEG_MAX && w.segEnd > 0.0f)
                    w.segState = 1;
            } else if (w.segState == 1) {
                if (d >= w.segEnd) {
                    w.segState = 2;
                    event = 1;
                }
            } else {
                w.segState = 0;
                w.segEnd = endOf();
            }
            break;
        case SegKind::Gps:
            if (segReset != 0) {
                w.segState = 0;
            } else if (w.segState == 1) {
                // The number must return to 0 before another one is taken, so a number that stays
                // present counts once.
                if (n == 0)
                    w.segState = 0;
            } else if (n != 0) {
                w.segState = 1;
                // A number that differs from the expected one resynchronizes without an event:
                // with counter 2 and n 4 the counter becomes 5, and no time is stored for the
                // skipped segments.
                if (n == w.segCounter)
                    event = 1;
                else
                    w.segCounter = static_cast<uint8_t>(n < 255 ? n + 1 : 255);
            }
            break;
        case SegKind::Intermediate:
            if (segReset != 0)
                w.segState = 0;
            else if (w.segState == 0 && imEvent != 0) {
                w.segState = 1;
                event = 1;
            } else if (w.segState == 1 && imEvent == 0)
                w.segState = 0;
            break;
        case SegKind::None:
            break;
    }
    if (w.segPulse == 1) {
        w.segPulse = 2;
        w.segEvent = 0;
    } else if (event != 0) {
        w.segPulse = 1;
        w.segEvent = 1;
        if (w.segCounter < 255)
            ++w.segCounter;
        // laptime was stored just before this call, so segTime is the time since the start of the
        // lap, not the length of the segment.
        w.segTime = ld(laptime);
    } else {
        w.segEvent = 0;
    }
}

// One live delta against a reference X with lap total at fraction f of segment k.
float delta(int form, float T, const std::atomic<float>* X, float total, uint32_t k, float f) {
    // The references hold times since lap start. With ends at 30 and 70, T 52, k 1 and f 0.5, form
    // 2 gives 22 - 20 = 2 s behind. Form 3 puts the lap total in place of the next end. Forms 2
    // and 3 need k of at least 1, which interpolate ensures.
    const auto x = [X](uint32_t i) { return ld(X[i < SEG_MAX ? i : SEG_MAX - 1]); };
    if (form == 1)
        return T - x(0) * f;
    if (form == 2)
        return (T - x(k - 1)) - (x(k) - x(k - 1)) * f;
    return (T - x(k - 1)) - (total - x(k - 1)) * f;
}

void interpolate(uint32_t k, float f) {
    auto& w = application_rvt_DWork;
    int form = 0;  // 0 hold
    if (w.first1 != 0) {
        w.interp = Interp::AfterHold;
        w.holdCounter = 0;
    } else {
        switch (w.interp) {
            case Interp::AfterHold:
                // The counter advances once per 10 ms step, so the result of the finished lap
                // stays visible for 3 s.
                if (w.holdCounter >= 300) {
                    w.interp = k == 0 ? Interp::AfterRunning : Interp::InNormal;
                    form = k == 0 ? 1 : 2;
                }
                break;
            case Interp::AfterRunning:
                if (k == 0) {
                    form = 1;
                } else {
                    w.interp = Interp::InNormal;
                    form = 2;
                }
                break;
            case Interp::InNormal:
            case Interp::InLast:
                if (k == 0) {
                    w.interp = Interp::AfterHold;
                    w.holdCounter = 0;
                } else if (w.interp == Interp::InLast || w.lastSeg != 0) {
                    w.interp = Interp::InLast;
                    form = 3;
                } else {
                    form = 2;
                }
                break;
        }
    }
    if (form == 0) {
        lapintrpl_dlast.store(ld(lapdiff));
        lapintrpl_dbest.store(ld(lapdiffb));
        lapintrpl_dpred.store(ld(lapdiffpred));
    } else {
        const float T = ld(laptime);
        lapintrpl_dlast.store(delta(form, T, lapseg_last, w.L, k, f));
        lapintrpl_dbest.store(delta(form, T, lapseg_best, w.runBest, k, f));
        lapintrpl_dpred.store(delta(form, T, LAPSEGPRED, LAPTIMEPRED.load(), k, f));
    }
    lapcurrpred_intrpl.store(ld(lapintrpl_dpred) + LAPTIMEPRED.load());
}

// A command that fires when its value changed in this step (bit 0 set) but not in the previous.
uint8_t commandEdge(uint8_t v, uint8_t& prev, uint8_t& changedBefore, bool first) {
    const uint8_t changed = v != prev;
    // For the values 0, 1, 1, 0, 1 the second one fires, but the last does not, because the value
    // had also changed in the step before. The first step merely records the value.
    const uint8_t fire = !first && changed && (v & 1) != 0 && changedBefore == 0;
    changedBefore = changed;
    prev = v;
    return fire;
}

// Until the block at the end, the prev fields hold the values of the last step. Moving one of
// those writes up would shift or lose edges.
void application_rvt_step1() {
    auto& b = application_rvt_B;
    auto& w = application_rvt_DWork;
    const bool first = w.first1 != 0;
    // A main level that lasts 5 s is treated as stuck: it blocks main and intermediate triggers,
    // while GPS, macro and distance triggers still work.
    util_simulink_turnOn(b.mainLevel.load(), 10, 5.0f, &w.tHold, &w.oHeld);
    const uint8_t held = w.oHeld;
    const uint8_t notHeld = held == 0;
    const uint8_t imAccepted = b.longPulse.load() && notHeld && w.imNotLocked;
    util_simulink_turnOff(imAccepted, 10, 0.4f, &w.tIm, &w.oIm);
    const uint8_t imEvent = w.oIm;
    const uint8_t mainPulse = b.mainPulse.load();
    const uint8_t macroTrg = MACRO_LAPTRG_SET.load() & 1;
    const uint8_t gps = awm_0x08_lapfunc_getGpsTrigger();
    const float speed = awm_0x08_lapfunc_getSpeed();
    // Distance as of the last step, since distlap is integrated further down.
    const float d = w.prevDistlap;
    const float track = TRACK_LEN.load();
    const uint8_t speedOk = speed >= CND_SPEED_MIN.load();
    // The distance conditions are fractions of the track length: with a length of 5000 and a
    // minimum of 0.8, triggers count from 4000.
    const uint8_t distOk = d >= CND_DIST_MIN.load() * track;
    const float dmax = CND_DIST_MAX.load();
    // Forces a lap when the trigger was missed: with length 5000 and factor 1.1, beyond 5500. A
    // factor of 0 switches this off.
    const uint8_t lapSet = d > track * dmax && dmax != 0.0f;
    b_speedlapmn.store(speedOk);
    b_llapmn.store(distOk);
    b_lapset.store(lapSet);
    const uint8_t mainRising = mainPulse && !w.prevMainPulse;
    // Signal and GPS triggers need minimum speed and distance, a forced lap does not; all three
    // respect the retrigger lock. The macro trigger added below bypasses both the conditions and
    // the lock.
    const uint8_t lapAccepted =
        ((((notHeld && mainRising) || gps) && speedOk && distOk) || lapSet) && w.lapNotLocked;
    const uint8_t lapTrigger = (macroTrg && !w.prevMacroTrg) || lapAccepted;
    util_simulink_turnOff(lapTrigger, 10, 0.4f, &w.tStretch, &w.oStretched);
    const uint8_t stretched = w.oStretched;
    b_laptrg.store(stretched);
    // True for one step. Another trigger inside the 0.4 s stretch finds the level already high and
    // starts no second lap.
    const uint8_t lapEvent = stretched && !w.prevStretched;
    // Count-down.
    const uint8_t cdMode = CNTDOWNTIME_MODE.load();
    // The count-down restarts on nothing in mode 0, on an intermediate trigger in mode 1, and
    // otherwise on a lap event that was not forced by distance.
    const uint8_t c = cdMode == 0 ? 0 : (cdMode == 1 ? imEvent : (lapEvent && !lapSet));
    const float cd =
        count(w.cd, 1, -0.01f, c && !w.prevCd, CNTDOWNTIME_SET.load(), CNTDOWNTIME_INIT.load());
    // The counter itself runs on below zero; the output stops at 0.
    cntdowntime.store(cd > 0.0f ? cd : 0.0f);
    const uint8_t outIncr = awm_0x08_lapfunc_getOutIncrReq() & 1;
    const uint8_t distMacro = MACRO_LAPDIST_SET.load() != 0;
    const uint8_t segReset = lapEvent || outIncr || (distMacro && !w.prevDistMacro);
    // Half a step is added: 8345 steps read as 83.455 s. This must precede segments(), which takes
    // its segment time from here.
    laptime.store(w.lapTimer * 0.01f + 0.005f);
    segments(segReset, imEvent, d);
    // Segment geometry on a change of the completed-segment count.
    const uint32_t k0 = w.segCounter - 1u;
    if (!first && k0 != w.prevK0) {
        const auto seg = [](uint32_t i) { return ld(LAPSEG[i < SEG_MAX ? i : SEG_MAX - 1]); };
        if (k0 < SEG_MAX)
            w.segEnd = seg(k0);
        w.segStart = k0 >= 1 ? seg(k0 - 1) : 0.0f;
        // With ends 1000, 2500, 0 and a track of 4000, segment two starts at 1000 and is 1500
        // long. The third has no end of its own, so the track length closes it: 4000 - 2500 =
        // 1500.
        w.segLen = k0 >= 1 ? (w.segEnd != 0.0f ? w.segEnd : track) - w.segStart : w.segEnd;
        // A zero or negative length gives the factor 0, so f stays 0 instead of dividing by zero.
        const float inv = w.segLen != 0.0f ? 1.0f / w.segLen : 0.0f;
        w.segInv = inv > 0.0f ? inv : 0.0f;
        w.lastSeg = k0 >= SEG_MAX || w.segEnd <= 0.0f;
    }
    const float f = limit((d - w.segStart) * w.segInv, 0.0f, 1.0f);
    const uint32_t k = k0 < SEG_MAX ? k0 : SEG_MAX;
    if (lapEvent) {
        w.L = w.prevRunning;
        laptimeold.store(w.L);
        // prevL and prevBest still describe the time before this lap, so the difference to the
        // best is meaningful even when this lap becomes the new best.
        lapdiff.store(w.L - w.prevL);
        lapdiffb.store(w.L - w.prevBest);
        lapdiffpred.store(w.L - LAPTIMEPRED.load());
    }
    // The pointer is loaded once, so the comparison and the writes in this step address the same
    // variable.
    std::atomic<float>& best = *laptimebest.load();
    w.prevBest = ld(best);
    b_laptimevalid.store(w.latch);
    // The lap must beat the best, exceed the plausibility limit and have begun with a regular lap
    // event. latch is still the value of the last step here; its new value is stored at the end.
    const uint8_t bestLap = lapEvent && w.L < ld(best) && w.L > LAPTIBEST_PL.load() && w.latch;
    b_bestlap.store(bestLap);
    if (bestLap) {
        w.runBest = w.L;
        best.store(w.L);
    }
    // Stops at 511, well above the 300 that interpolate waits for, so it cannot wrap and start a
    // false hold.
    if (w.holdCounter < 511)
        ++w.holdCounter;
    interpolate(k, f);
    // Number of the segment finished last, kept in 1..SEG_MAX: counter 3 gives 2, stored at index
    // 1. The counter has already moved on when segEvent is set.
    const uint32_t j =
        w.segCounter <= 1 ? 1 : (w.segCounter - 1u > SEG_MAX ? SEG_MAX : w.segCounter - 1u);
    if (w.segCounter == 1) {
        lapseg_dlast.store(ld(lapdiff));
        lapseg_dpred.store(ld(lapdiffpred));
        lapseg_dbest.store(ld(lapdiffb));
    } else {
        lapseg_dlast.store(w.segTime - ld(lapseg_last[j - 1]));
        lapseg_dpred.store(w.segTime - ld(LAPSEGPRED[j - 1]));
        lapseg_dbest.store(w.segTime - ld(lapseg_best[j - 1]));
    }
    lapcurrpred.store(ld(lapseg_dpred) + LAPTIMEPRED.load());
    if (w.segEvent)
        lapseg_curr[j - 1].store(w.segTime);
    if (bestLap) {
        for (uint32_t i = 0; i < SEG_MAX; ++i)
            lapseg_best[i].store(ld(lapseg_curr[i]));
    }
    if (segReset && w.latch) {
        for (uint32_t i = 0; i < SEG_MAX; ++i)
            lapseg_last[i].store(ld(lapseg_curr[i]));
    }
    if (commandEdge(MACRO_SEGTIME_SET.load(), w.prevSegtime, w.segtimeChanged, first)) {
        // Large values instead of zeros, because the best-lap test looks for a smaller time: any
        // usual lap beats 100000.
        best.store(100000.0f);
        for (uint32_t i = 0; i < SEG_MAX; ++i) {
            lapseg_curr[i].store(6000.0f);
            lapseg_best[i].store(6000.0f);
            lapseg_last[i].store(6000.0f);
        }
    }
    // Placed after the reset above, so the given value stands when both commands come in the same
    // step.
    if (commandEdge(MACRO_LAPTIBEST_SET.load(), w.prevBestSet, w.bestSetChanged, first))
        best.store(LAPTIBEST_SET.load());
    b_lapseg.store(w.segEvent);
    lapsegctr.store(w.segCounter);
    laptimeseg.store(w.segTime);
    // Both come from the step before, so at a lap event they show the time and number of the lap
    // that just ended.
    laptime_sb.store(w.prevRunning);
    lapcurr_sb.store(w.prevLapCounter);
    // Lap and outing counters.
    const uint8_t overflow = lapEvent && w.prevLapGe255;
    const uint8_t macroLap = MACRO_LAP_SET.load() & 1;
    const uint8_t macroLapRising = macroLap && !w.prevMacroLap;
    const uint8_t lapSetCmd = overflow || macroLapRising || outIncr;
    const float lapNo =
        count(w.lap, lapEvent, 1.0f, lapSetCmd, LAP_CTR_SET.load(), LAP_CTR_INIT.load());
    lapcurr.store(lapNo);
    // Finished laps rather than the running one: lap 5 gives 4, anything below 2 gives 0.
    lapctr_lapfunc.store(lapNo < 2.0f ? 0.0f : lapNo - 1.0f);
    const uint8_t macroOut = MACRO_OUT_SET.load() & 1;
    const uint8_t outSet = macroOut && !w.prevMacroOut;
    const float outNo =
        count(w.out, overflow || outIncr, 1.0f, outSet, OUT_CTR_SET.load(), OUT_CTR_INIT.load());
    outing.store(outNo);
    // Reported one step after the change. An overflow is not included, since its lap event already
    // carries the new numbers.
    const uint8_t lapvalChanged = w.prevChanged;
    b_lapval_changed.store(lapvalChanged);
    w.prevChanged = outSet || macroLapRising || outIncr;
    // Distances.
    const float dd = (dmax - 1.0f) * track;
    ddistlap.store(dd);
    const uint8_t resetLevel = distMacro || stretched || outIncr;
    const uint8_t reset = resetLevel && !w.prevResetLevel;
    const float resetValue = lapEvent && lapSet ? dd : speed * 0.01f;
    distlap.store(integrate(w.distInt, reset, 1, resetValue, speed, 1.0f, 0.01f, 0.0f,
                            std::numeric_limits<float>::infinity(), DISTLAP_INIT.load()));
    dist.store(integrateK(w.distFirst, 0, speed, 0.01f, w.distState));
    // Lap-valid latch, reset winning.
    const uint8_t latchReset = lapSet || outIncr;
    const uint8_t latchSet = lapEvent && !latchReset;
    const uint8_t latch = latchReset ? 0 : (latchSet ? 1 : w.latch);
    b_gpslaptrg.store(gps);
    util_simulink_turnOff(lapAccepted, 10, MAIN_RETRIG_LOCK.load(), &w.tLock, &w.oLocked);
    const uint8_t locked = w.oLocked;
    b_laptrgb.store(locked);
    util_simulink_turnOff(held, 10, 0.1f, &w.tElap, &w.oElap);
    e_lap.store(w.oElap);
    util_simulink_turnOff(imAccepted, 10, IM_RETRIG_LOCK.load(), &w.tImLock, &w.oImLocked);
    const uint8_t imLocked = w.oImLocked;
    b_laptrgim.store(imEvent);
    // Negative values and NaN become 0, since converting them to an unsigned integer would be
    // undefined.
    const auto u16 = [](float v) {
        return static_cast<uint16_t>(v <= 0.0f || std::isnan(v) ? 0u : static_cast<uint32_t>(v));
    };
    // Called after counting, so the event carries the number of the lap that begins together with
    // the time of the one that ended.
    if (lapEvent)
        laptrigger_event(u16(lapNo), u16(outNo), w.L);
    if (lapvalChanged && !w.prevLapvalChanged)
        laptrigger_update(u16(lapNo), u16(outNo), 0.0f);
    // End of the step.
    b.trigCfgCopy = TRIG_CFG.load();
    // The locks act from the next step on, so the trigger that starts a lock is not refused by it.
    w.lapNotLocked = !locked;
    w.imNotLocked = !imLocked;
    w.prevMainPulse = mainPulse;
    w.prevStretched = stretched;
    w.prevCd = c;
    w.prevMacroTrg = macroTrg;
    w.prevMacroLap = macroLap;
    w.prevMacroOut = macroOut;
    w.prevDistMacro = distMacro;
    w.prevResetLevel = resetLevel;
    w.prevLapvalChanged = lapvalChanged;
    w.prevDistlap = ld(distlap);
    w.lapTimer = lapEvent ? 0.0f : w.lapTimer + 1.0f;
    w.prevK0 = static_cast<uint8_t>(w.segCounter - 1u);
    w.prevRunning = ld(laptime);
    w.prevL = w.L;
    w.latch = latch;
    w.prevLapCounter = lapNo;
    w.prevLapGe255 = lapNo >= 255.0f;
    w.first1 = 0;
}

void application_rvt_step2() {
    auto& w = application_rvt_DWork;
    const uint8_t resetIn = awm_0x0A_fuelcons_getReset();
    const uint8_t resetActive = (FC_SIG_ACT_LVL.load() & 1) != 0 ? resetIn : resetIn == 0;
    util_simulink_turnOn(resetActive, 100, 0.1f, &w.tFuelReset, &w.oFuelReset);
    // Resets on the macro bit or on an input held active for 0.1 s. The fuel total further down
    // has its own macro and ignores this reset.
    const uint8_t fuelReset = (MACRO_FUELCONS_SET.load() & 1) || w.oFuelReset;
    const float scope1 = awm_0x0A_fuelcons_getFuel();
    cal_fuelcons_scope1() = scope1;
    const float q = scope1 * ADAPTION_FACTOR.load() * CORRECTION_FACTOR.load() * 0.001f;
    float rate;
    // With bit 0 set the input already is a rate; otherwise it is a running amount, and the
    // difference over 100 ms is scaled to one second: from 2.50 to 2.53 gives 0.3. A zero on
    // either side yields 0, so a start from zero makes no jump.
    if ((FUEL_INPUT_MODE.load() & 1) != 0)
        rate = q;
    else
        rate = q == 0.0f || w.prevQ == 0.0f ? 0.0f : (q - w.prevQ) * 10.0f;
    cal_fuelcons_scope2() = rate;
    const float inf = std::numeric_limits<float>::infinity();
    const float cons =
        integrate(w.consInt, fuelReset, 1, 0.0f, rate, 1.0f, 0.1f, 0.0f, inf, FUELCONS_INIT.load());
    fuelcons.load()->store(cons);
    const float rem = TANK_CAPACITY.load() - cons;
    fuelrem.store(rem);
    // The limits apply to the laps-remaining estimate; fuelrem itself is stored unlimited.
    const float left = limit(rem, 0.0f, 1000.0f);
    const uint8_t trg = awm_0x0A_fuelcons_getLaptrigger();
    // On this edge the value of the last step is kept, because the same edge resets the lap
    // integrator below.
    const uint8_t lapEdge = trg && !w.prevFuelTrg;
    if (lapEdge)
        w.heldFuelLap = w.prevFuelLap;
    fuellapold.store(w.heldFuelLap);
    const float basis =
        (LAP_REMAINING_MODE.load() & 1) != 0 ? TARGET_LAP_CONS.load() : w.heldFuelLap;
    // Without a basis 100 laps are reported instead of dividing by zero. With 60 left and 2.5 per
    // lap the result is 24.
    laprem.store(basis == 0.0f ? 100.0f : left / basis);
    const float lapFuel =
        integrateK(w.fuelLapFirst, fuelReset || lapEdge, rate, 0.1f, w.fuelLapState);
    fuellap.store(lapFuel);
    fueltotal.load()->store(integrate(w.totalInt, MACRO_FUELTOTAL_SET.load() & 1, 1, 0.0f, rate,
                                      1.0f, 0.1f, 0.0f, inf, FUELTOTAL_INIT.load()));
    w.prevQ = q;
    w.prevFuelLap = lapFuel;
    w.prevFuelTrg = trg;
    // Multiplying by 13421773 and shifting right by 27 is close to dividing by 10: 59000 ticks of
    // 0.1 ms give 5900 ms. The product needs 64 bits.
    laptimestamp.store(static_cast<uint32_t>(
        (static_cast<uint64_t>(laptrigger_getLapTimeStamp()) * 0xCCCCCDull) >> 27));
}

}  // namespace

// Single entry point, with C linkage so it can be found by its plain name. Slots 0, 3 and 6 return
// the 1, 10 and 100 ms steps, and an unknown slot gives null. The results are untyped and differ
// in signature, and the table slot returns data, so the caller must cast each to its proper type.
extern "C" __attribute__((visibility("default"))) void* codegen_hookPartition_P1(uint32_t slot) {
    switch (slot) {
        case 0:
            return reinterpret_cast<void*>(application_rvt_step0);
        case 3:
            return reinterpret_cast<void*>(application_rvt_step1);
        case 6:
            return reinterpret_cast<void*>(application_rvt_step2);
        case SIMULINK_SLOT_EVENTINIT:
            return reinterpret_cast<void*>(awm_0x08_lapfunc_ini_lof);
        case SIMULINK_SLOT_CONVTABLE:
            return &ConvInitTab_P1;
        case SIMULINK_SLOT_INIT:
            return reinterpret_cast<void*>(application_rvt_initialize);
        case SIMULINK_SLOT_TERMINATE:
            return reinterpret_cast<void*>(application_rvt_terminate);
        default:
            return nullptr;
    }
}
