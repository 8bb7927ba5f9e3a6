// Status block: the meta block of type 2 ("StateData V") at the end of every measurement file and
// periodically inside it, with the file's times and names, the identification texts of up to ten
// controllers, the device and annotation texts, the EPK and the lap stack; the identification
// (0x0F00/0x0F01) and lap-stack information (0x0F04) commands that fill it.
#pragma once

#include <cstdint>

#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"  // SB_LAPTRIG, SB_PERIOD

inline constexpr uint32_t SB_BLOCK_SIZE = 4212;
inline constexpr uint32_t SB_BLOCK_USABLE = 4211;
inline constexpr uint32_t SB_PAGE1_SIZE = 1056;
inline constexpr int SB_CONTROLLERS = 10;

// The status-block file record of the file store.
struct SbFileRecord {
    int vfIdx;
    MeasPreTrigHandle pipeline;
    uint8_t created[6];  // BCD
    uint8_t current[6];  // BCD
    char fileName[80];
    char projectFile[80];
    char syslogName[80];
    char userInfo[80];
};

// Builds the status block of a file into out (SB_BLOCK_SIZE bytes); returns its length.
uint32_t sb_build_block(const SbFileRecord& record, uint8_t* out);
// "'A'" for 0, "'B'" for 2, "" otherwise.
const char* sb_get_meas_name(int index);
// (~PCODE << 16) | PCODE.
uint32_t sb_get_project_code();

// Command handlers (whole message, wire byte order) and their registration.
void ci_get_version_info_req(uint8_t* msg);
void ci_get_version_info_reply(uint8_t* msg);
void ci_get_lapstack_info(uint8_t* msg);
void sblk_registerCommands();
// Sends the identification request to a controller; 1 when sent.
int ci_send_version_info_req(uint16_t pid);
// The own EPK text as a controller of PID pid gives it (position label for PIDs 40 to 47).
void sb_version_text(uint16_t pid, char out[32]);

// The task "r_sblk_task": 1 when it runs (a second call does nothing and returns 0).
int sblk_task_init(const char* name, int priority, int stackSize, int argument);
// 5 ms raster: wakes the task while it runs fast (a lap event is being processed).
void sblk_task_trigger_fast();
// 1000 ms raster: wakes the task while it runs slow.
void sblk_task_trigger_slow();
// Orderly shutdown: the task runs fast and no more laps are added from fuel answers.
void sblk_power_down();
// What the task needs of later modules (null: not in this build).
struct SblkPeers {
    void (*laptrigger_meas_req)() = nullptr;  // asks the lap-trigger master for its lap info
};
void sblk_setPeers(const SblkPeers& peers);
uint32_t sblk_task_fast_get();

// Lap event of the lap-trigger receiver; 1.
int sblk_task_laptrigger(uint32_t lap, uint32_t outing, uint32_t timestamp, uint32_t lapTime);
// 0.5 s after the lap event without the fuel master's answer: the lap is added with fuel 0.
void sb_lapstack_info_timeout();
// Bit PID - 1 of the fuel-consumption master when that is another unit with a PID of 1 to 64.
uint64_t sb_lapstack_controllers();
// sb_static_status bits.
inline constexpr uint32_t SB_STATIC_VERS_MISSING = 0x0001;
inline constexpr uint32_t SB_STATIC_LAPSTACK_AWAITED = 0x0002;
inline constexpr uint32_t SB_STATIC_WRITTEN = 0x1000;
uint32_t sb_static_status_get();

// The controller table (ascending PIDs, 0xFFFF free) and the masks of identification texts.
const uint16_t* sb_controller_table();
const char* sb_controller_text(int slot);
uint64_t sb_version_requested();
uint64_t sb_version_answered();
void sblk_resetForTest();
