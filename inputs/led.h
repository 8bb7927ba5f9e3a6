// LEDs: the LED array of the display housing (controller "SLED", three 12-bit intensities per
// LED) and the logger's status LED, whose blink code follows the logging application's status
// word and goes to the LED-driving process through the shared page.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"
#include "platform/fpga/sled_regs.h"

inline constexpr uint32_t SLED_ACCEPTED_VERSION = 0x20100u;
inline constexpr uint32_t MEAS_LED_STATUS_START = 0x00B80000u;

uint32_t ledArray_init();
void ledArray_set_single(uint32_t instance, uint8_t position, float a, float b, float c);
void ledArray_set(uint32_t instance, uint8_t position, float a, float b, float c);
uint8_t ledArray_lut(uint32_t instance, uint8_t position);
// Process address of the LED's first intensity register, 0 when there is none.
uintptr_t ledArray_getLedPos(uint32_t instance, uint8_t position);
void ledArray_setViaMode(uintptr_t intensityRegister, float value);

// Where the blink code goes: the shared page's blink request. Null: the shared page is not in
// the build and no code is passed on.
#define LED_PEERS_MEMBERS(X) X(void, applComm_setBlink, (uint32_t led, uint32_t code))

struct LedPeers {
    LED_PEERS_MEMBERS(PEER_MEMBER)
};
void led_setPeers(const LedPeers& peers);

void led_init();
// Atomic OR / AND-NOT of the mask: the logging application's tasks call them concurrently.
void meas_led_set_status(uint32_t mask);
void meas_led_clr_status(uint32_t mask);
uint32_t stateCtrl_getState();
uint8_t stateCtrl_getStateBit(const uint32_t* word, uint32_t mask);
void led_display();
void led_display_direct(uint8_t mode, uint8_t a, uint8_t b, uint8_t c);
