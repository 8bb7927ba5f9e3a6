// GPS line trigger: decides from GPS fixes when the vehicle passes a trigger point (start/finish
// or a segment line). With trustworthy speed and heading the point is a line across the
// direction of travel and the crossing is predicted between fixes by dead reckoning in 10-ms
// steps; without them the trigger fires at the closest approach. Also the flat-earth distance
// used by track detection and the GPS trigger block. Every call is expected every 10 ms.
#pragma once

#include <cstdint>

struct gps_trigger_s {
    float rate;          // rate of change of the distance, m/s (negative while approaching)
    float distance;      // current distance to the point
    float prevDistance;  // distance at the end of the last call that did not fire
    float lateral;       // distance of the point from the line of travel
    float longitudinal;  // distance to the point along the direction of travel (absolute)
    float trigLong;
    float trigLat;
    float range;    // detection range, m
    int32_t state;  // 0 armed, 1 inside the range, 2 fired
};

struct gps_ipol_s {
    float longitude, latitude;
    float heading;  // degrees clockwise from north
    float speed;
    float velEast;
    float cosHead, sinHead;
    float velNorth;
    float speedMag;
    float latStep, longStep;
    float interval;
    int32_t stepCnt;  // intervals since the last fix; -1 before the first
    uint8_t newFix;
    uint8_t motionValid;
};

struct gps_mon_s {
    uint32_t state;  // 0 initial, 1 moving, 2 confirmed, 3 fault, 4 re-armed after a fault
    float refLong;
    float refLat;
};

inline constexpr double GPS_EARTH_R = 6378137.0;
inline constexpr float GPS_DEG2RAD = 0.017453292f;
inline constexpr float GPS_RAD2DEG = 57.29578f;
inline constexpr float GPS_KMH2MS = 0.2777778f;

// Error memory: path "GPS" and the two monitor fault types.
inline constexpr uint32_t GPS_ERR_PATH = 456;
inline constexpr uint32_t GPS_ERR_TYPE_SPEED = 23;
inline constexpr uint32_t GPS_ERR_TYPE_DIR = 24;

// Signal states of the lap-function trigger's inputs.
inline constexpr uint32_t GPS_SIG_NONE = 0;
inline constexpr uint32_t GPS_SIG_UNCONFIGURED = 1;
inline constexpr uint32_t GPS_SIG_VALID = 2;
inline constexpr uint32_t GPS_SIG_FAULT = 3;

float gps_deg2rad(float deg);
float gps_rad2deg(float rad);
float gps_distCalc_sqr(float latA, float longA, float latB, float longB);

void gps_mon_init(gps_mon_s* mon);
uint8_t gps_dir_monitor(gps_mon_s* mon, float longitude, float latitude, float heading);
uint8_t gps_speed_monitor(gps_mon_s* mon, float longitude, float latitude, float speed);

void gpsTriggerReset(gps_trigger_s* trig);
void gpsTriggerInit(gps_trigger_s* trig, float longitude, float latitude, float range);
void gpsInterPolInit(gps_ipol_s* ipol, float interval);
void gpsInterPol(gps_ipol_s* ipol, float speedFactor, float* latOut, float* longOut);
uint8_t gpsTriggerCalc(gps_trigger_s* trig, gps_ipol_s* ipol);

// The lap function's one trigger.
void initGpsTrigger(float longitude, float latitude, float range, uint8_t speedConfigured,
                    uint8_t headingConfigured);
// NaN marks a missing value; 1 when the trigger fired in this call.
uint8_t getGpsTrigger(float longitude, float latitude, float speed, float heading);
float getGpsActDist2trig();
float getGpsActLongDist2trig();
float getGpsActVertDist2trig();

// Read-only view of the lap-function trigger's states (diagnosis and tests).
struct GpsLapTriggerView {
    const gps_trigger_s* trigger;
    const gps_ipol_s* ipol;
    uint32_t longState, latState, speedState, dirState;
};
GpsLapTriggerView gpsLapTriggerView();
