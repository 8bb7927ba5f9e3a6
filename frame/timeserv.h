// Time service: one device of the vehicle network is the time master; at every sync pulse it
// broadcasts its calendar time, quality and identity (command 0x600) and exports the time by
// multicast. Followers set their clocks from the broadcasts, debounce a change of master and
// suggest a better time back (0x603); a tool sets the time of all devices (0x602). The 1 ms
// raster keeps the measurement time in step with the time-sync core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "frame/peer_table.h"
#include "frame/time_base.h"

inline constexpr uint16_t TIMESERV_CMD_DISTRIBUTE = 0x600;
inline constexpr uint16_t TIMESERV_CMD_NEW_TIME = 0x602;
inline constexpr uint16_t TIMESERV_CMD_SUGGEST = 0x603;
// Least payload each handler reads.
inline constexpr uint16_t TIMESERV_MIN_DISTRIBUTE = 16;  // gap stamp and the date to the second
inline constexpr uint16_t TIMESERV_MIN_NEW_TIME = 14;    // the date
inline constexpr uint16_t TIMESERV_MIN_SUGGEST = 20;     // the date and the quality
inline constexpr const char* TIMESERV_EXPORT_GROUP = "239.239.239.15";
inline constexpr uint16_t TIMESERV_EXPORT_PORT = 9830;
inline constexpr size_t TIMESERV_EXPORT_SIZE = 20;

// What the time service reaches in later layers; app/ fills it. A null entry: not in the build.
#define TIMESERV_PEERS_MEMBERS(X)                                                     \
    X(int, put_cmd, (const uint8_t* msg, int mode)) /* the command interface */       \
    X(bool, comint_status, ())                      /* the command transport is up */ \
    X(void, softSchedSyncTo100ms, (uint32_t stamp)) /* realigns the input sampling ring */

struct TimeservPeers {
    TIMESERV_PEERS_MEMBERS(PEER_MEMBER)
};
void timeserv_setPeers(const TimeservPeers& peers);

uint8_t timeserv_init(uint8_t write, uint8_t master);
uint8_t timeserv_init_as_array(const uint8_t flags[2]);
void timeServMasterTask();
void timeserv_sendTime(const struct timespec* t);
void timeserv_exportTime();
// Command handlers (whole message, wire byte order).
void timeserv_distributeTime_cmd(uint8_t* msg);
void timeserv_newSystemTime_cmd(uint8_t* msg);
void timeserv_suggestOwnTime_cmd(uint8_t* msg);
void timeserv_newSystemTime(const DateTime_t* date);
uint8_t timeserv_setTime(const DateTime_t* date, uint32_t quality);
uint8_t timeserv_setOSTime(const struct timespec* t);
void timeserv_readSystemTime(DateTime_t* out);
uint8_t timeserv_getMasterIds(uint32_t* id, uint32_t* bootCount);
void timeserv_getDateFromTSCmd(const uint8_t* msg, DateTime_t* out);
int timeserv_getDiffTime(const DateTime_t* date, struct timespec* out);
void timeserv_handleSignal(const uint8_t* msg);
void timeserv_MeasTime_ini();
void timeserv_MeasTime_1ms();
uint32_t timeserv_getMeasTime();

// The export datagram for a time (date fields 0 when it does not convert).
void timeserv_exportBuild(const struct timespec* t, uint32_t nextGap,
                          uint8_t out[TIMESERV_EXPORT_SIZE]);

// State for diagnostics and tests.
uint32_t timeserv_quality();
uint8_t timeserv_isMaster();
uint16_t timeserv_masterPid();
