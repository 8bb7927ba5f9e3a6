// GPS line trigger: primitives and the lap function's wrapper.
#include "compute/gps_trigger.h"

#include <cmath>
#include <limits>

#include "frame/error_mgr.h"

namespace {

// Seconds per call. The interpolator's interval and the dead reckoning in gpsTriggerCalc both use
// it, so it has to match the 10-ms call raster.
constexpr float kStep = 0.01f;
constexpr float kMonLimit = 20.0f;
// Hysteresis for re-arming: with a range of 10 m the trigger arms again beyond 13 m, so position
// jitter at the edge of the range does not re-arm it.
constexpr float kRearm = 1.3f;
// Compares unequal to everything, so the first value taken after initGpsTrigger counts as a
// change.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float fsin(float deg) {
    return static_cast<float>(std::sin(static_cast<double>(gps_deg2rad(deg))));
}
float fcos(float deg) {
    return static_cast<float>(std::cos(static_cast<double>(gps_deg2rad(deg))));
}

// The monitor's state machine; moved(mon, longitude, latitude) gives the displacement from the
// reference that counts, faultHook runs on entering the fault state.
template <typename Moved, typename OnFault>
uint8_t monitorStep(gps_mon_s* mon, float longitude, float latitude, float value, Moved moved,
                    OnFault onFault) {
    if (mon == nullptr) {
        return 0;
    }
    // A coordinate of exactly 0 counts as no position.
    const bool havePos = longitude != 0.0f && latitude != 0.0f;
    switch (mon->state) {
        case 0:
            if (havePos) {
                // The first position only becomes the reference; state 1 needs a later position
                // that differs from it.
                if (mon->refLong == 0.0f && mon->refLat == 0.0f) {
                    mon->refLong = longitude;
                    mon->refLat = latitude;
                }
                if (longitude != mon->refLong || latitude != mon->refLat) {
                    mon->refLong = longitude;
                    mon->refLat = latitude;
                    mon->state = 1;
                }
            }
            break;
        case 1:
        case 4:
            // One non-zero value proves the signal alive. State 2 has no case below, so the
            // monitor then stays there until gps_mon_init.
            if (value != 0.0f) {
                mon->state = 2;
            } else if (moved(mon, longitude, latitude) > kMonLimit) {
                mon->state = 3;
                onFault(mon);
            }
            break;
        // The next position gives a new reference. State 4 still returns 0: a non-zero value leads
        // on to state 2, more than 20 m at zero back to state 3.
        case 3:
            if (havePos) {
                mon->refLong = longitude;
                mon->refLat = latitude;
                mon->state = 4;
            }
            break;
        default:
            break;
    }
    return (mon->state == 3 || mon->state == 4) ? 0 : 1;
}

}  // namespace

float gps_deg2rad(float deg) {
    return deg * GPS_DEG2RAD;
}

float gps_rad2deg(float rad) {
    return rad * GPS_RAD2DEG;
}

// R times the sine of an angle difference gives metres, and the cosine of latA narrows the east
// part. A latitude difference of 0.001 degrees is about 111.3 m, so the result is about 12392 m².
// Left squared, it serves comparisons without a root.
float gps_distCalc_sqr(float latA, float longA, float latB, float longB) {
    const float R = static_cast<float>(GPS_EARTH_R);
    const float n = R * fsin(latA - latB);
    const float e = R * fsin(longA - longB) * fcos(latA);
    return n * n + e * e;
}

void gps_mon_init(gps_mon_s* mon) {
    if (mon == nullptr) {
        return;
    }
    mon->state = 0;
    mon->refLong = 0.0f;
    mon->refLat = 0.0f;
}

// A heading of 0 is also correct when driving due north, so only east-west movement can disprove
// it. Through the truncation 20.9 m counts as 20 and does not yet exceed the limit.
uint8_t gps_dir_monitor(gps_mon_s* mon, float longitude, float latitude, float heading) {
    return monitorStep(
        mon, longitude, latitude, heading,
        [](const gps_mon_s* m, float lon, float) {
            // East-west displacement only, in whole metres.
            const float e =
                static_cast<float>(GPS_EARTH_R) * fsin(lon - m->refLong) * fcos(m->refLat);
            return std::fabs(std::trunc(e));
        },
        [](gps_mon_s*) {});
}

uint8_t gps_speed_monitor(gps_mon_s* mon, float longitude, float latitude, float speed) {
    return monitorStep(
        mon, longitude, latitude, speed,
        [](const gps_mon_s* m, float lon, float lat) {
            return std::sqrt(gps_distCalc_sqr(m->refLat, m->refLong, lat, lon));
        },
        [](gps_mon_s* m) { m->refLong = 0.0f; });
}

void gpsTriggerReset(gps_trigger_s* trig) {
    if (trig == nullptr) {
        return;
    }
    trig->state = 0;
    trig->rate = 0.0f;
}

void gpsTriggerInit(gps_trigger_s* trig, float longitude, float latitude, float range) {
    if (trig == nullptr) {
        return;
    }
    gpsTriggerReset(trig);
    trig->trigLong = longitude;
    trig->trigLat = latitude;
    trig->range = range;
    trig->prevDistance = 0.0f;
}

void gpsInterPolInit(gps_ipol_s* ipol, float interval) {
    if (ipol == nullptr) {
        return;
    }
    ipol->interval = interval;
    ipol->stepCnt = -1;
}

void gpsInterPol(gps_ipol_s* ipol, float speedFactor, float* latOut, float* longOut) {
    if (ipol == nullptr) {
        return;
    }
    // Velocity and steps are renewed only by a fix with valid motion; between fixes the last ones
    // go on.
    if (ipol->newFix != 0 && ipol->motionValid != 0) {
        ipol->sinHead = fsin(ipol->heading);
        ipol->cosHead = fcos(ipol->heading);
        ipol->velEast = ipol->speed * GPS_KMH2MS * ipol->sinHead * speedFactor;
        ipol->velNorth = ipol->speed * GPS_KMH2MS * ipol->cosHead * speedFactor;
        ipol->speedMag = std::sqrt(ipol->velEast * ipol->velEast + ipol->velNorth * ipol->velNorth);
        ipol->stepCnt = 0;
        const double cosLat = std::cos(static_cast<double>(gps_deg2rad(ipol->latitude)));
        // Degrees covered in one interval: 25 m/s east at the equator is about 0.000225 degrees
        // per second, a hundredth of that per 10-ms step. Away from the equator cosLat enlarges
        // the step, as a degree of longitude spans fewer metres there.
        ipol->longStep =
            gps_rad2deg(static_cast<float>(std::asin(ipol->velEast / (cosLat * GPS_EARTH_R)))) *
            ipol->interval;
        ipol->latStep =
            gps_rad2deg(static_cast<float>(std::asin(ipol->velNorth * (1.0 / GPS_EARTH_R)))) *
            ipol->interval;
    }
    if (latOut == nullptr || longOut == nullptr) {
        return;
    }
    if (ipol->motionValid == 0) {
        *latOut = ipol->latitude;
        *longOut = ipol->longitude;
    } else if (ipol->stepCnt == -1) {
        *latOut = 0.0f;
        *longOut = 0.0f;
    } else {
        const float n = static_cast<float>(ipol->stepCnt);
        *latOut = ipol->latitude + n * ipol->latStep;
        *longOut = ipol->longitude + n * ipol->longStep;
        // Counted after the output, so the call with the fix returns the fix itself and the next
        // call a point one step beyond it.
        ++ipol->stepCnt;
    }
}

uint8_t gpsTriggerCalc(gps_trigger_s* trig, gps_ipol_s* ipol) {
    if (trig == nullptr || ipol == nullptr) {
        return 0;
    }
    const bool motion = ipol->motionValid != 0;
    if (ipol->newFix != 0) {
        const float R = static_cast<float>(GPS_EARTH_R);
        const float N = R * fsin(trig->trigLat - ipol->latitude);
        const float E = R * fsin(trig->trigLong - ipol->longitude) * fcos(trig->trigLat);
        if (!motion) {
            trig->distance = std::sqrt(N * N + E * E);
        } else {
            float L;
            float uN;
            float uE;
            // Near standstill the division by speedMag would be unstable, so the heading gives the
            // direction instead.
            if (static_cast<double>(ipol->speedMag) > 0.1) {
                // With the point 30 m north and 40 m east and a velocity of 25 m/s due north, p is
                // 750, L is 30 m, rate is -750 / 50 = -15 m/s and lateral becomes 40 m. A negative
                // L means that the point lies behind.
                const float p = ipol->velNorth * N + ipol->velEast * E;
                L = p / ipol->speedMag;
                uN = ipol->velNorth / ipol->speedMag;
                uE = ipol->velEast / ipol->speedMag;
                const float len = std::sqrt(N * N + E * E);
                trig->rate = (p == 0.0f || len == 0.0f) ? 0.0f : -p / len;
            } else {
                trig->rate = 0.0f;
                L = ipol->cosHead * N + ipol->sinHead * E;
                uN = ipol->cosHead;
                uE = ipol->sinHead;
            }
            const float lN = N - L * uN;
            const float lE = E - L * uE;
            trig->lateral = std::sqrt(lN * lN + lE * lE);
            trig->longitudinal = std::fabs(L);
            trig->distance = std::sqrt(trig->lateral * trig->lateral + L * L);
            if (trig->state == 1) {
                // The fix shows the point abeam or already behind, so the trigger fires now
                // instead of waiting for the range to be left.
                if ((trig->distance < trig->range && trig->rate >= 0.0f) ||
                    (static_cast<double>(ipol->speedMag) > 0.1 && trig->rate == 0.0f)) {
                    trig->state = 2;
                    return 1;
                }
            }
        }
    } else if (motion) {
        // A rate of -25 m/s takes off 0.25 m per call; past the line the value turns negative.
        trig->longitudinal = trig->longitudinal + trig->rate * kStep;
        trig->distance =
            std::sqrt(trig->lateral * trig->lateral + trig->longitudinal * trig->longitudinal);
    }

    if (trig->distance < trig->range && trig->state == 0) {
        trig->state = 1;
    }
    // Without motion data the first increase of the distance fires. With a range of 10 m,
    // distances of 12, 8, 5, 5 and 6 m fire at the 6; the repeated 5 between fixes does nothing.
    if (!motion && trig->state == 1 && trig->prevDistance < trig->distance) {
        trig->state = 2;
        return 1;
    }
    // Leaving the wider circle in state 1 fires late rather than losing the passage; after a
    // firing it arms the trigger again.
    if (trig->distance > kRearm * trig->range) {
        if (trig->state == 1) {
            trig->state = 2;
            return 1;
        }
        trig->state = 0;
    }
    // The line is less than one step away, at a rate of 25 m/s the last 0.25 m. Passing it farther
    // to the side than the range does not fire here.
    if (motion &&
        std::fabs(static_cast<double>(trig->longitudinal)) <
            std::fabs(static_cast<double>(trig->rate)) * 0.01 &&
        trig->lateral < trig->range) {
        trig->state = 2;
        return 1;
    }
    trig->prevDistance = trig->distance;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The lap function's trigger.

namespace {

gps_trigger_s triggerState{};
gps_ipol_s gpsIPolState{};
gps_mon_s dirMonState{};
gps_mon_s speedMonState{};
float actLong = kNaN, actLat = kNaN, actSpeed = kNaN, actDir = kNaN;
uint32_t actLong_state = 0, actLat_state = 0, actSpeed_state = 0, actDir_state = 0;

// A faulted signal passes too, because the monitors have to go on judging it for it to recover.
bool sig_is_valid(uint32_t s) {
    return s == GPS_SIG_VALID || s == GPS_SIG_FAULT;
}

void sig_set_valid(uint32_t* s) {
    if (*s == GPS_SIG_NONE) {
        *s = GPS_SIG_VALID;
    }
}

// Takes a position value: true when it changed (a new fix).
bool takePosition(float v, float* last, uint32_t* state) {
    if (std::isnan(v)) {
        return false;
    }
    sig_set_valid(state);
    if (v != *last) {
        *last = v;
        return true;
    }
    return false;
}

void takeMotion(float v, float* last, uint32_t* state) {
    if (*state == GPS_SIG_UNCONFIGURED || std::isnan(v)) {
        return;
    }
    sig_set_valid(state);
    *last = v;
}

// The error is set only on the step into the fault, not again at each later fix; a plausible
// verdict ends the fault.
void judge(uint8_t plausible, uint32_t* state, uint32_t errType) {
    if (plausible != 0) {
        *state = GPS_SIG_VALID;
    } else if (*state != GPS_SIG_FAULT) {
        *state = GPS_SIG_FAULT;
        error_mgr_set(GPS_ERR_PATH, errType, 0);
    }
}

}  // namespace

void initGpsTrigger(float longitude, float latitude, float range, uint8_t speedConfigured,
                    uint8_t headingConfigured) {
    gpsTriggerInit(&triggerState, longitude, latitude, range);
    gpsInterPolInit(&gpsIPolState, kStep);
    actLong = actLat = actSpeed = actDir = kNaN;
    // An unconfigured signal never becomes valid, so motionValid stays 0 and the trigger works by
    // closest approach alone.
    actSpeed_state = speedConfigured != 0 ? GPS_SIG_NONE : GPS_SIG_UNCONFIGURED;
    actDir_state = headingConfigured != 0 ? GPS_SIG_NONE : GPS_SIG_UNCONFIGURED;
    actLat_state = GPS_SIG_NONE;
    actLong_state = GPS_SIG_NONE;
    gps_mon_init(&dirMonState);
    gps_mon_init(&speedMonState);
}

uint8_t getGpsTrigger(float longitude, float latitude, float speed, float heading) {
    bool newFix = takePosition(longitude, &actLong, &actLong_state);
    // The call stands left of the ||, so the latitude is taken even when the longitude has already
    // changed.
    newFix = takePosition(latitude, &actLat, &actLat_state) || newFix;
    takeMotion(speed, &actSpeed, &actSpeed_state);
    takeMotion(heading, &actDir, &actDir_state);
    if (newFix && sig_is_valid(actDir_state) && sig_is_valid(actSpeed_state)) {
        judge(gps_speed_monitor(&speedMonState, actLong, actLat, actSpeed), &actSpeed_state,
              GPS_ERR_TYPE_SPEED);
        judge(gps_dir_monitor(&dirMonState, actLong, actLat, actDir), &actDir_state,
              GPS_ERR_TYPE_DIR);
    }
    gpsIPolState.longitude = actLong;
    gpsIPolState.latitude = actLat;
    gpsIPolState.heading = actDir;
    gpsIPolState.speed = actSpeed;
    gpsIPolState.newFix = newFix ? 1 : 0;
    // Unlike sig_is_valid this excludes a fault, so one implausible signal is enough to fall back
    // to the closest approach.
    gpsIPolState.motionValid =
        (actDir_state == GPS_SIG_VALID && actSpeed_state == GPS_SIG_VALID) ? 1 : 0;
    if (gpsIPolState.motionValid != 0) {
        error_mgr_clear(GPS_ERR_PATH);
    }
    // Has to precede gpsTriggerCalc, which reads the velocity and the heading's sine and cosine
    // set here.
    gpsInterPol(&gpsIPolState, 1.0f, nullptr, nullptr);
    return gpsTriggerCalc(&triggerState, &gpsIPolState);
}

float getGpsActDist2trig() {
    return (actLat_state == GPS_SIG_VALID && actLong_state == GPS_SIG_VALID) ? triggerState.distance
                                                                             : 0.0f;
}

float getGpsActLongDist2trig() {
    return (actSpeed_state == GPS_SIG_VALID && actDir_state == GPS_SIG_VALID)
               ? std::fabs(triggerState.longitudinal)
               : 0.0f;
}

float getGpsActVertDist2trig() {
    return (actSpeed_state == GPS_SIG_VALID && actDir_state == GPS_SIG_VALID) ? triggerState.lateral
                                                                              : 0.0f;
}

// The pointers show the live state, while the four signal states are copies from the moment of the
// call.
GpsLapTriggerView gpsLapTriggerView() {
    return {&triggerState, &gpsIPolState,  actLong_state,
            actLat_state,  actSpeed_state, actDir_state};
}
