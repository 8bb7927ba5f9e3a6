// PWM outputs and inputs, driven by the kernel's PWM drivers through system calls. The display
// control sets the backlight (channel 0) with PwmOut_Set.
#pragma once

#include <cstdint>

uint32_t pwmout_init();
int32_t PwmOut_Set(uint32_t channel, float duty, float frequency);
void pwmout_shutdown();
void pwmdiag_ini();
void pwmdiag_100ms();
uint8_t pwmdiag_LS_getDiag(uint16_t channel, uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d);

uint32_t pwmin_init();
void pwmin_shutdown();
uint32_t PwmIn_setActiveEdge(uint16_t channel, uint8_t edge);
uint32_t PwmIn_setFrequencyRange(uint16_t channel, uint32_t range);
uint32_t PwmIn_getData(uint32_t channel, uint32_t a, uint32_t b);
uint32_t PwmIn_getLevel(uint16_t channel);
int32_t PwmIn_ChannelError(uint32_t channel, uint32_t value);
