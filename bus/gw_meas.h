// Measurement gateway: the consuming end of every measurement. A consumer registers once with a
// table of callbacks and then defines measurement lists (addresses or names of a providing PID,
// a raster, a divisor, a buffer); consumers asking for the same single value share one list. The
// gateway requests the lists from their providers and, on every tick of a raster, hands each
// sample of that raster's running lists to every consumer of the list.
#pragma once

#include <cstdint>

#include "bus/dynkomm_fifo.h"

inline constexpr uint32_t GW_RASTERS = 20;
inline constexpr uint16_t GW_PIDS = 64;

enum gw_error_e : uint32_t {
    GW_NO_ERROR = 0,
    GW_DENIED = 1,
    GW_ADDRESS = 2,
    GW_TIMEOUT = 3,
    GW_STATE = 4,
    GW_NO_CONNECTION = 5,
    GW_NO_DATA = 6,
    GW_MEAS_FIFO = 7,
    GW_OFFLINE = 8,
    GW_SENDING = 9,
    GW_PID = 10,
    GW_OFFLINE2 = 11,
    GW_MEASLIST = 12,
};
const char* gw_error_name(uint32_t error);

// Callback slots.
inline constexpr int GW_CB_DATA = 1;
inline constexpr int GW_CB_STOP = 2;
inline constexpr int GW_CB_START = 3;
inline constexpr int GW_CB_SPEED = 4;
inline constexpr int GW_CB_NODATA = 5;

using gw_callback_fn = uint16_t (*)(uint32_t error, void* data, void* context);
struct gw_callback_entry_t {
    gw_callback_fn callback;
    uint32_t param;  // not read by the gateway
};
struct gw_callback_list_t {
    gw_callback_entry_t entry[6];
};

// List states.
enum gw_list_state_e : uint32_t {
    GW_ST_CFG = 0,
    GW_ST_P_INI = 1,
    GW_ST_P_ETRY = 2,
    GW_ST_P_ERR = 3,
    GW_ST_STP = 4,
    GW_ST_MEAS = 5,
    GW_ST_MEASPN = 6,
    GW_ST_DEST = 7,
    GW_ST_INS_DEST = 8,
    GW_ST_OFF_ETRY = 9,
    GW_ST_OFF_ERR = 10,
    GW_ST_STERR = 11,
    GW_LIST_STATES = 12,
};

struct gw_mhandle_t;
struct gw_mlist_t {
    uint16_t raster;
    uint16_t pid;
    uint16_t length;
    uint16_t divisor_requested;
    uint16_t speed_pending;
    uint16_t divisor_current;
    uint16_t slots;
    uint16_t flags;
    uint16_t sample_size;
    uint16_t name_count;
    uint32_t by_name;
    uint32_t nodata_timeout;
    uint8_t nodata_reported;
    uint32_t nodata_countdown;
    uint32_t nomeas_count;
    uint32_t negative_answers;
    uint32_t* addresses;  // the gateway's copy (names for the name family)
    dynkomm_fifo_t* fifo;
    uint32_t fifo_ref;  // FIFO-table handle of the receiving FIFO
    uint32_t server_ref;
    gw_mlist_t* pid_next;
    gw_mlist_t* raster_next;
    gw_mlist_t* raster_prev;
    uint8_t in_raster_chain;
    gw_mhandle_t* consumers;
    uint32_t state;
    uint32_t consumer_count;
    uint16_t killed;
    uint16_t kill_delay;
    uint16_t kill_countdown;
    uint16_t priv;
    uint16_t first_latency;
    uint8_t ts_fault;
};

struct gw_client_t {
    const gw_callback_list_t* callbacks;
    gw_mhandle_t* first;
};

void gw_meas_ini();
gw_client_t* gw_connect(const gw_callback_list_t* callbacks);
// addresses: a meas_adr_list_t in host order, length bytes; slots 0: by raster. Consumer handle
// or 0.
uint32_t gw_setup_list(gw_client_t* client, const uint32_t* addresses, void* context,
                       uint16_t length, uint16_t raster, uint16_t pid, uint16_t priv,
                       uint16_t flags, uint16_t divisor, uint16_t slots, uint16_t sample_size,
                       uint32_t nodata_timeout);
uint32_t gw_setup_list_measByName(gw_client_t* client, const char* device_name, const char* names,
                                  void* context, uint16_t names_length, uint16_t name_count,
                                  uint16_t raster, uint16_t priv, uint16_t flags, uint16_t divisor,
                                  uint16_t slots, uint32_t nodata_timeout);
int gw_start_list(uint32_t handle);
int gw_start_all(gw_client_t* client);
void gw_kill_list(uint32_t handle);
void gw_kill_all_lists(gw_client_t* client);
int gw_disconnect(gw_client_t* client);
int gw_list_speed(gw_client_t* client, uint32_t handle, uint16_t divisor);
// Delivery pass of a raster.
void gw_raster(uint32_t raster);
// Whether any measurement list is delivered in this raster (gw_raster has anything to look at);
// callable from any task without the gateway's lock.
uint8_t gw_rasterHasLists(uint32_t raster);
uint16_t gw_getslotnum(uint16_t raster);

// Command handlers and the name family's reply hooks.
void gw_meascreate_reply(uint8_t* msg);     // 0x501
void gw_meas_timestamp_err(uint8_t* msg);   // 0x506
void gw_meas2_timestamp_err(uint8_t* msg);  // 0x518
void gw_meascreate_reply_measByName(uint32_t reference, uint32_t server_handle,
                                    dynkomm_fifo_t* fifo, const uint8_t* records);
void gw_service_reply_meas2(uint32_t reference, uint32_t result);
void gw_meas_state_reply(uint16_t pid, uint16_t result);
// The receiving FIFO of this handle is about to be released: every list lets go of it.
void gw_fifo_detach(uint32_t fifo_handle);

// Supervision: request time-outs and PID states (10 ms), handle collection (1 s).
void gw_request_timeout();
void gw_meas_monitoring();
void gw_meas_1s();
bool gw_pid_offline(uint32_t pid);
void gw_print_pidstate();
// The same for the measurements of the given clients only: a PID whose measurement runs for
// other consumers of the process alone counts as "no measure" (clients null: every consumer).
void gw_print_pidstate_of(const gw_client_t* const* clients, int count);
bool gw_debugoutPID(uint16_t pid, uint16_t* out);
void gw_stop();
uint16_t pidByDevicename(const char* name);

// The state of a consumer's list (tests, diagnostics); -1 for an unknown handle.
int gw_list_state(uint32_t handle);
const gw_mlist_t* gw_list_of(uint32_t handle);
// Gateway lists and pending requests (counts).
uint32_t gw_list_count();
uint32_t gw_request_count();
// PID state (0 NOMEAS, 1 MEAS, 2 OFFLINE, 4 KILLMEAS).
uint16_t gw_pid_state(uint16_t pid);
