// GPS start-up, receive task and supervision: the receive task "r_gpsTask" reads NMEA lines from
// the serial port and parses them; the supervision task "r_gpsTaskOut" detects a lost data stream
// and publishes the fix state, the dilutions and the satellite table every 100 ms.
#pragma once

#include <cstdint>

#include "inputs/gps_nmea.h"

inline constexpr uint64_t GPS_TIMEOUT_NS = 2500000000u;

void gps_init();
void gps_task();
void gps_task_output();
// One supervision cycle (time-out check and publication) under the GPS mutex.
void gps_output_cycle();
void gps_sort_sat_list();

// The receive side's stream: a descriptor of the port and its read buffer.
struct GpsStream;
GpsStream* gps_intf_open(uint32_t baud);
void gps_intf_close(GpsStream* s);

// The GPS state record (tests read it under the GPS mutex).
nmea_info* gps_info();
