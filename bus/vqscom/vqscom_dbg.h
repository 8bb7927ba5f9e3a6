// Network debug: the command round trip to one chosen PID (bounce 0x105) and the transport and
// gateway counters of two chosen PIDs, exposed as measurable channels of the signal page. The
// PIDs are calibration parameters that may change while the process runs.
#pragma once

#include <cstdint>

inline constexpr uint32_t VQSCOM_PING_SLOTS = 100;

// Ping pass (10 ms raster).
void vqscom_dbg_10ms();
// Completion of a ping: the returned 8-byte payload.
void pingCallBack(const uint8_t* payload, uint32_t length);
// Counter pass (100 ms raster).
void vqscom_dbg();
