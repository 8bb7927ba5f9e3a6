// State of the measurement gateway shared by its two modules (client lists and delivery,
// supervision). Not for other modules.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus/gw_meas.h"
#include "bus/magic_number.h"
#include "platform/rtos/rtos.h"

struct gw_mhandle_t {
    gw_mlist_t* list;
    void* context;
    uint32_t handle;
    gw_client_t* client;
    gw_mhandle_t* client_next;
    gw_mhandle_t* list_next;
};

inline constexpr uint16_t GW_REQ_STOP = 2;
inline constexpr uint16_t GW_REQ_CREATE = 3;
inline constexpr uint16_t GW_REQ_SPEED = 4;
inline constexpr uint16_t GW_REQUEST_MS = 1500;

struct gw_request_t {
    gw_request_t* next;
    gw_request_t* prev;
    gw_mlist_t* list;
    uint32_t handle;
    uint16_t error;
    uint16_t time_left;
    uint16_t kind;
    uint8_t answered;
};

inline constexpr uint16_t GW_PID_NOMEAS = 0;
inline constexpr uint16_t GW_PID_MEAS = 1;
inline constexpr uint16_t GW_PID_OFFLINE = 2;
inline constexpr uint16_t GW_PID_STARTUP = 3;
inline constexpr uint16_t GW_PID_KILLMEAS = 4;

struct gw_pid_t {
    uint16_t answer_period;
    uint16_t answer_countdown;
    uint16_t query_period;
    uint16_t query_countdown;
    std::atomic<uint16_t> last_answer;
    std::atomic<uint16_t> state;  // read by gw_pid_offline on any task
    uint16_t prev_state;
    std::atomic<uint16_t> created;
    std::atomic<uint16_t> requested;
    gw_mlist_t* lists;
    uint32_t query_ref;  // completion of the pending 0x505
    uint32_t stat_count;
    uint32_t stat_state[GW_LIST_STATES];
    std::atomic<uint16_t> samples_online;
    std::atomic<uint16_t> samples_offline;
    std::atomic<uint16_t> nodata_events;
};

extern gw_pid_t gw_pids[GW_PIDS];
extern gw_mlist_t* raster_measlists[GW_RASTERS];
extern gw_request_t* gw_requests;
extern magicNumber_table_t* gw_magics;
extern SEM_ID gw_mhandle_sem;
extern SEM_ID gw_request_sem;
extern std::atomic<bool> gateway_stop;

// Calls slot of every consumer of the list (in a callback context); the OR of their results.
uint16_t gw_call_consumers(gw_mlist_t* list, int slot, uint32_t error, void* data);
int gw_start_list_internal(gw_mlist_t* list);
void gw_kill_list_internal(gw_mlist_t* list);
int gw_list_speed_internal(gw_mlist_t* list, uint16_t divisor);
void gw_kill_pid(uint16_t pid);
int gw_ci_put_cmd(uint8_t* msg, int mode, uint16_t kind, gw_mlist_t* list);
// Sends the break of a list (0x502, or 0x512 as a request); true if sent.
bool gw_send_break(gw_mlist_t* list);
void gw_meas_unqueue_request(gw_request_t* request);
void* gw_find_pointer(uint32_t handle);
uint32_t gw_get_magic(void* object);
void gw_free_magic(uint32_t handle);
void gw_free_magic_direct(uint32_t handle);
void gw_pid_reset(uint16_t pid);
