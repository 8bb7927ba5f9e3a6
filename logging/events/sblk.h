// Status block: the meta block of type 2 ("StateData V") at the end of every measurement file and
// periodically inside it, with the file's times and names, the identification texts of up to ten
// controllers, the device and annotation texts, the EPK and the lap stack; the identification
// (0x0F00/0x0F01) and lap-stack information (0x0F04) commands that fill it.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"  // SB_LAPTRIG, SB_PERIOD

inline constexpr uint32_t SB_BLOCK_SIZE = 4212;
inline constexpr uint32_t SB_BLOCK_USABLE = 4211;
inline constexpr uint32_t SB_PAGE1_SIZE = 1056;
inline constexpr int SB_CONTROLLERS = 10;

// The status-block file record is the file store's (MeasAppStore_SbFileRecord).
struct meas_app_block_t;

// Builds the status block of a file into out (SB_BLOCK_SIZE bytes); returns its length.
uint32_t sb_build_block(const MeasAppStore_SbFileRecord& record, uint8_t* out);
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
#define SBLK_PEERS_MEMBERS(X) \
    X(void, laptrigger_meas_req, ()) /* asks the lap-trigger master for its lap info */

struct SblkPeers {
    SBLK_PEERS_MEMBERS(PEER_MEMBER)
};
void sblk_setPeers(const SblkPeers& peers);
uint32_t sblk_task_fast_get();

// Status blocks written into the files (logging 0: measurement index 0, logging 1: index 2).
// At file close: 0 written and closed (or closed without one after the time-out), 1 nothing in
// progress, 2 still collecting (the task finishes it), 3 refused (the caller closes the file).
int sb_create(const MeasAppStore_SbFileRecord* record, uint32_t type, uint32_t index);
// Periodic status block into an open file: the result of its check, or -1 when busy.
int sb_create_write(const MeasAppStore_SbFileRecord* record, uint32_t type, uint32_t index);
// The checks of a logging (run by the task and by the two calls above).
int sb_create_check(int logging);
int sb_create_check_write(int logging);
// A record of a block on the rasters Lap or SB-Lap (time stamp 0: periodic data).
void sb_store_block_dyn(meas_app_block_t* block, const uint8_t* record);
// Single-record buffer of a Lap or SB-Lap block: zeroed, size + 132 bytes; nullptr on failure.
uint8_t* sb_per_buffer_request(uint32_t size);
void sb_per_buffer_release(uint8_t* buffer);
// The drive's data were taken away: in test-bench mode the outing counter moves on.
void fde_system_sd_data_changed();
// True while a status block of either logging is being collected.
bool sb_in_progress();
// sb_dyn_status bits.
inline constexpr uint32_t SB_DYN_FRAMES_MISSING = 0x0001;
inline constexpr uint32_t SB_DYN_LAPTRIG = 0x4000;
inline constexpr uint32_t SB_DYN_PERIOD = 0x8000;
uint32_t sb_dyn_status_get(int logging);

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
