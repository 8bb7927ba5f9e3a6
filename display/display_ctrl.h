// Display control: page and brightness channels turned into page switches and backlight
// settings, page, brightness, backlight, page-set name and the menu's track-detection settings
// kept in NVRAM, LED colour scaling, and the command by which another device chooses the page
// set. Runs in "r_DispCtrl", two 100 ms hooks and calls from the display, shell and commands.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

// What display control calls above the display (filled by the start-up).
#define DISPLAY_PEERS_MEMBERS(X) X(void, startPostrun, ())

struct DisplayPeers {
    DISPLAY_PEERS_MEMBERS(PEER_MEMBER)
};
void display_setPeers(const DisplayPeers& peers);
[[nodiscard]] const DisplayPeers& display_peers();

void displayCtrl_ini();
uint8_t displayCtrl_start(uint8_t maxPage);
void displayCtrl_stop();
void displayBrightness(int32_t index);
int32_t limit1toMax(int32_t value, int32_t max);
float display_brightness_led_red(float component, float percent);
float display_brightness_led_green(float component, float percent);
float display_brightness_led_blue(float component, float percent);
uint8_t display_brightness_colSat(float percent);
float display_brightness_bg(float duty);
void pageSetName_ini();
void pageSetName_getName(char* buffer, int n);
void pageSetName_putName(const char* name, int n);
void pageSetName_100ms();
void menuTrackdetVars_ini();
void menuTrackdetVars_100ms();
// A command message (20-byte header, a 16-byte page-set name as payload).
void display_pageset_cmd(uint8_t* message);
void display_pageset_tlc(uint16_t pid, const char* name);

// One pass of "r_DispCtrl" for one clock tick (tests call it directly). The task sleeps through
// the ticks on which a pass would change nothing and is woken by displayCtrl_wake.
void displayCtrl_pass();
// Something a pass reads changed: the display came or went, or a sample of its page or
// brightness channel changed.
void displayCtrl_wake();
uint8_t displayCtrl_getState();
// Ends "r_DispCtrl" (process shutdown, tests).
void displayCtrl_shutdown();
