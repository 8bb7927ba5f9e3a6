// Logger data channels: measurable variables that describe the logger itself (car id and
// annotation text kept in NVRAM, simulation channels from calibration, the calendar time split
// into channels, the operating time, the lap-trigger pin held until published) and the serial
// loop-back of production tests.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

inline constexpr uint16_t RVT_DATA_TIME_ON_MAX = 65530;

// What the data channels need of the board inputs. Null: the pin reads 0.
#define RVT_DATA_PEERS_MEMBERS(X) X(uint8_t, digital_ioIn, (uint32_t channel))

struct RvtDataPeers {
    RVT_DATA_PEERS_MEMBERS(PEER_MEMBER)
};
void rvt_data_setPeers(const RvtDataPeers& peers);

void rvt_data_init();
void rvt_data_1ms();
void rvt_data_10ms();
void rvt_data_100ms();
void rvt_ftest_100ms();

// Production test: echoes every byte received on "/tyCo/0".
void rs232_loopback();
void rs232_loopback_task(uint32_t port);
