// Speed inputs: the speed-capture core "RevC" with four channels that measure edge periods in
// 50 MHz ticks.
#pragma once

#include <cstdint>

#include "platform/fpga/revc_regs.h"

inline constexpr uint32_t REVC_ACCEPTED_VERSION = 0x1041Bu;
inline constexpr uint32_t REVC_CHANNELS = 4;

uint32_t RotationalSpeed_Init();
uint32_t RotationalSpeed_GetId(uint32_t core);
uint32_t RotationalSpeed_GetVersion(uint32_t core);
void RotationalSpeed_InitChan(uint8_t channel, float zmin, float tmax, float tmin,
                              uint8_t filter_th, uint8_t filter_hy, uint8_t edge);
void RotationalSpeed_SetChanType(uint8_t channel, uint8_t type);
// Hertz (edge periods per second); 0.0 when nothing was measured or for a channel of 4 and on.
float RotationalSpeed_GetSpeed(uint8_t channel);
void RotationalSpeed_SetZmin(uint8_t channel, uint8_t zmin);
uint32_t RotationalSpeed_GetZmin(uint8_t channel);
void RotationalSpeed_SetTmax(uint8_t channel, float seconds);
float RotationalSpeed_GetTmax(uint8_t channel);
float RotationalSpeed_GetTmin(uint8_t channel);
uint32_t RotationalSpeed_GetFilter_Th(uint8_t channel);
uint32_t RotationalSpeed_GetFilter_Hy(uint8_t channel);
uint32_t RotationalSpeed_GetFilter_Edge(uint8_t channel);
void RotationalSpeed_ChannelError(uint32_t value);
