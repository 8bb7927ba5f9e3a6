// Computed channels: the chain of configuration records in CfgMat_VC_config, the block
// descriptor table, the per-channel table, the measurement instances handed to the calibration
// memory, the raster queues run by the soft scheduler, the gateway inputs of blocks, the offset
// adjustment with its NVRAM records and the hardware-input set-up.
//
// A computed channel is measured through the address PID(8) | 0x1F(6) | VC index(10) | sub(8).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "bus/chan_data.h"
#include "frame/peer_table.h"

// ---- record layout ---------------------------------------------------------------------------
inline constexpr uint16_t AWM_TAG_HEAD = 0x4453;  // "SD"
inline constexpr uint16_t AWM_TAG_FOOT = 0x4542;  // "BE"
inline constexpr uint32_t AWM_HEAD_LEN = 40;
inline constexpr uint32_t AWM_MIN_RECORD_LEN = AWM_HEAD_LEN + 2;
inline constexpr uint32_t AWM_INPUT_REF_LEN = 36;
inline constexpr uint32_t AWM_CHANNELS = 256;
inline constexpr uint32_t AWM_TAB_SIZE = 258;
inline constexpr uint16_t AWM_TYPE_FIR = 0x100;
inline constexpr uint32_t AWM_RASTER_QUEUES = 20;
inline constexpr uint32_t AWM_RASTERS_RUN = 10;
inline constexpr uint32_t AWM_KIND = 0x1F;
inline constexpr uint32_t AWM_ERROR_TOGGLE_ON = 0x7F7F7F7F;

// Offsets of the common head.
inline constexpr uint32_t AWM_OFS_TAG = 0x00;
inline constexpr uint32_t AWM_OFS_LEN = 0x02;
inline constexpr uint32_t AWM_OFS_TYPE = 0x04;
inline constexpr uint32_t AWM_OFS_ADJCMD = 0x06;
inline constexpr uint32_t AWM_OFS_DTYPE = 0x08;
inline constexpr uint32_t AWM_OFS_GROUP = 0x0A;
inline constexpr uint32_t AWM_OFS_ADJTARGET = 0x0C;
inline constexpr uint32_t AWM_OFS_OUTCOEF = 0x10;
inline constexpr uint32_t AWM_OFS_BODY = 0x28;

// Value types of inputs and outputs: chan_dtype_e of the channel binding.

// Little-endian packed fields of a record (any byte position).
inline uint16_t awm_rd16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t awm_rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
float awm_rdf32(const uint8_t* p);

// Where an input comes from, as read from a record.
struct awm_input_ref_t {
    uint32_t address;  // meas_adr_t; 0 = no input; PID 0 = own process
    float coef[6];     // a..f
    uint16_t dtype;    // chan_dtype_e
};
void awm_read_input_ref(const uint8_t* p, awm_input_ref_t* out);

// Head fields.
inline uint16_t awm_rec_len(const uint8_t* rec) {
    return awm_rd16(rec + AWM_OFS_LEN);
}
inline uint16_t awm_rec_type(const uint8_t* rec) {
    return awm_rd16(rec + AWM_OFS_TYPE);
}
inline uint16_t awm_rec_dtype(const uint8_t* rec) {
    return awm_rd16(rec + AWM_OFS_DTYPE);
}
void awm_rec_outcoef(const uint8_t* rec, float coef[6]);
// Read at the active page: the calibration tool writes them online.
uint16_t awm_rec_adjcmd(const uint8_t* rec);
float awm_rec_adjtarget(const uint8_t* rec);

// ---- descriptors, tables, instances ------------------------------------------------------------
struct vc_data_t;
struct awm_sched_node_t;

using awm_op_fn = uint8_t (*)(void* argument, uint32_t timestamp);

// The operations of a block type; a null member is an operation the type has not. A record may
// name the type when it has `getCfgLen`, and its channels start when it has `ini`.
struct awm_entry_t {
    void* (*ini)(const uint8_t* record, uint16_t vc, uint32_t* raster) = nullptr;
    uint16_t (*getCfgLen)() = nullptr;
    awm_op_fn cyclicCall = nullptr;
    void* (*setupmeas)(uint32_t channel, uint16_t raster, void** value) = nullptr;
    awm_op_fn meas = nullptr;
    uint16_t (*getLatency)(void* context) = nullptr;
    uint8_t (*shutdownMeasure)(void* context) = nullptr;
    void* reserved = nullptr;
    uint8_t (*adjustment)(vc_data_t* entry, uint16_t vc, float raw, uint16_t command) = nullptr;
    uint8_t (*shutdown)(void* instance) = nullptr;
    float (*get_raw)(uint16_t vc) = nullptr;
    // Forgets what the type keeps across its channels (counters, flags of a first start): the
    // manager calls it before a start and after the end of all channels.
    void (*reset)() = nullptr;
};

struct vc_data_t {
    void* instance;
    awm_sched_node_t* node;
    const uint8_t* record;  // null: no channel
};

struct awm_meas_s {
    awm_sched_node_t* node;
    void* context;
    void* value;
    uint16_t type;
};

// Gateway input of a block (user data of its gateway list). The gateway's tasks write it while
// the soft scheduler reads it: each field is one atomic store.
struct awm_input_cell_t {
    std::atomic<uint32_t> handle{0};
    std::atomic<uint32_t> raw{0};
    std::atomic<float> value{0.0f};
    std::atomic<uint16_t> latency{0};
    std::atomic<uint8_t> dtype{0};
    std::atomic<uint8_t> valid{0};
};

struct awm_quant_t {
    float factor;
    float offset;
    uint32_t apply;
};

extern const awm_entry_t* AWM_Tab[AWM_TAB_SIZE];
extern vc_data_t vc_data_tab[AWM_CHANNELS];
extern std::atomic<uint32_t> error_toggle;
extern std::atomic<uint8_t> AWM_sched_STOP;
extern std::atomic<uint32_t> awm_man_measerr;

// ---- manager -----------------------------------------------------------------------------------
uint8_t awm_man_ini();
// The validation pass of the start over a chain of size bytes: 1 when it may start, else 0
// after the message of the first fault.
uint8_t awm_man_validate_chain(const uint8_t* chain, uint32_t size);
void awm_man_stop();
// Ends every block and measurement, empties the queues and leaves the gateway, as a restart of
// the process would (tests run several starts in one process).
void awm_man_deinit();
awm_meas_s* awm_man_AWM_setupMeasure(uint32_t channel, uint16_t raster, void** value);
awm_meas_s* awm_man_AWM_start(uint32_t channel, uint16_t raster, uint16_t type, void** value);
uint16_t awm_man_AWM_getLatency(awm_meas_s* instance);
uint8_t awm_man_AWM_shutdownMeasure(awm_meas_s* instance);

// Sets the computed-channel members of the calibration memory's peer table: its measurement
// handles of computed-channel addresses, the stop before a page download and the persistence of
// downloaded adjustment records.
struct SeramPeers;
void awm_man_fillSeramPeers(SeramPeers& peers);

vc_data_t* awm_man_get_cfg(uint32_t channel);
vc_data_t* awm_man_get_cfg_by_chan(uint16_t vc);
uint16_t awm_man_get_adc_chan(uint16_t vc);
uint16_t awm_man_get_adj_idx(uint16_t vc);
struct awm_adj_data_t;
awm_adj_data_t* awm_man_get_adj_data(uint16_t index);

double awm_man_conv2double(uint32_t raw, uint16_t dtype);
void awm_man_init_data(void* slot, uint8_t dtype);
void awm_man_quant2fact_offs(const float coef[6], awm_quant_t* out);

// Shared conversions of the blocks.
// (a x^2 + b x + c) / (d x^2 + e x + f) in double precision.
double awm_rational(const float coef[6], double x);
// Round half away from zero.
double awm_round(double x);
// Rounded, to a 32-bit integer with saturation.
int32_t awm_sat_s32(double x);
uint32_t awm_sat_u32(double x);
// Truth value: rounds half away from zero to a non-zero integer.
inline bool awm_truth(double x) {
    return awm_sat_s32(x) != 0;
}
// Stores y in the output data type: types 0..5 through the full output conversion, rounded and
// cut to their width; 6 as f32; 7 its truth value.
void awm_store_output(void* slot, uint16_t dtype, const float outcoef[6], double y);
// Rounds q half away from zero and stores it with saturation in the width of an integer type 0..5.
void awm_store_int(void* slot, uint16_t dtype, double q);
// Physical value of a subscribed input (raw value in its type, then the linear form).
double awm_cell_phys(const awm_input_cell_t& cell, const awm_quant_t& q);

// ---- raster queues -----------------------------------------------------------------------------
struct awm_sched_node_t {
    awm_op_fn op;
    void* argument;
    awm_sched_node_t* prev;
    awm_sched_node_t* next;
    uint16_t raster;
    awm_meas_s* owner;
};
extern awm_sched_node_t* awm_cyclic_head[AWM_RASTER_QUEUES];
extern awm_sched_node_t* awm_cyclic_tail[AWM_RASTER_QUEUES];

uint8_t awm_sched_common_ini();
awm_sched_node_t* awm_sched_queue_head(awm_op_fn op, void* argument, uint16_t raster);
awm_sched_node_t* awm_sched_queue_tail(awm_op_fn op, void* argument, awm_meas_s* owner,
                                       uint16_t raster);
void awm_sched_unqueue(awm_sched_node_t* node);
// Runs the queue of one raster; the soft scheduler calls it once per due raster.
void awm_sched_call(uint16_t raster, uint32_t timestamp);
// One 1 ms cycle of the soft scheduler's computed-channel part: the due rasters 0..9 in
// ascending order (the raster of period p when p divides the cycle count k), and the adjustment
// right after raster 3. meas_copy (null: none) runs after each raster.
void awm_sched_cycle(uint32_t k, uint32_t timestamp, void (*meas_copy)(uint32_t, uint32_t));
// The same with the cycle count taken from the time stamp in ms; the 1 ms application raster
// drives it until the soft scheduler does.
void awm_sched_due(uint32_t timestamp);

// ---- gateway inputs ----------------------------------------------------------------------------
struct gw_client_t;
extern gw_client_t* gw_client_h;
uint32_t awm_man_setup_gw_meas(const awm_input_ref_t* ref, awm_input_cell_t* cell, uint16_t raster);
void awm_man_stop_gw_meas(awm_input_cell_t* cell);
uint16_t awm_man_gw_get_latency(const awm_input_cell_t* cell);
uint16_t awm_man_meas_read(uint32_t error, void* sample, void* cell);
uint16_t awm_man_meas_start(uint32_t error, void* latency, void* cell);
uint16_t awm_man_meas_stop(uint32_t error, void* data, void* cell);
uint16_t awm_man_meas_tout(uint32_t state, void* info, void* cell);

// ---- offset adjustment -------------------------------------------------------------------------
struct awm_adj_data_t {
    float offset;
    float setpoint[6];
};
static_assert(sizeof(awm_adj_data_t) == 28);
inline constexpr uint32_t AWM_ADJ_RECORDS = 256;
inline constexpr uint32_t AWM_ADJ_AREA_OFFSET = 20;  // in the volatile adaptation page

struct adjust_state_t {
    uint16_t state;  // 0 idle, 1 settling, 2 sampling, 3 done
    uint16_t count;
    uint16_t command;
    float sample[10];
};
extern adjust_state_t adjust_states[AWM_CHANNELS];
extern uint32_t adjust_mem_awmtype[AWM_ADJ_RECORDS];

void awm_man_adjust();
// Clears the error toggle and its timer (start of the manager).
void awm_man_reset_toggle();
void awm_man_trigger_adjust(uint16_t vc);
void awm_man_dwnl_adj_data(const uint8_t* source, uint8_t* address, uint16_t length);
void awm_man_init_adj_data(awm_adj_data_t* record);
uint8_t awm_man_check_adj_data(const awm_adj_data_t* record);
void awm_man_load_adj_data();

// ---- hardware inputs ---------------------------------------------------------------------------
// What the computed channels use of the board inputs. The start-up wiring in app/ fills it with
// the board-input functions of inputs/ (app/startup.cpp, awmBoardPeers); a null member reads
// 0.0 / reports "not enabled" / does nothing.
#define AWM_BOARD_PEERS_MEMBERS(X)                                                                 \
    X(float, adc_get_adcchannel_sync, (uint16_t index))                                            \
    X(float, adc_get_adc_unfil_sync, (uint16_t index))                                             \
    X(float, adc_get_frqchannel_sync, (uint16_t index))                                            \
    X(float, adc_get_diff_unfil_sync, (uint16_t index))                                            \
    X(float, adc_get_lvdt_unfil_sync, (uint16_t index))                                            \
    X(float, adc_get_QS_unfil, (uint16_t index))                                                   \
    X(float, adc_get_QSchannel, (uint16_t index))                                                  \
    X(float, adc_get_hsl_unfil_sync, (uint16_t index))                                             \
    X(float, adc_get_hslchannel_sync, (uint16_t index))                                            \
    X(uint8_t, digital_ioIn, (uint16_t index))                                                     \
    X(uint8_t, pinConfig_getAnaEnabled, (uint16_t index))                                          \
    X(uint8_t, pinConfig_getRevEnabled, (uint16_t index))                                          \
    X(void, adc_pullup_set, (uint32_t group, uint32_t index, uint32_t on))                         \
    X(void, adc_rangemon_ini,                                                                      \
      (uint32_t position, uint32_t mode, uint32_t input, float upper, float lower))                \
    X(void, adc_rangemon_enable, ())                                                               \
    X(void, adc_rangemon_disable, ())                                                              \
    X(void, adc_diagnostic_ini, (uint32_t position, uint32_t mode, uint32_t input, uint32_t word)) \
    X(void, adc_diagnostic_wait4PullUp, (int ticks))                                               \
    X(void, RotationalSpeed_InitChan,                                                              \
      (uint32_t channel, float count, float time, float window, uint8_t a, uint8_t b,              \
       uint8_t flag))                                                                              \
    X(void, RotationalSpeed_SetChanType, (uint32_t channel, uint32_t type))                        \
    X(uint8_t, power_getPwrGood, ())

struct AwmBoardPeers {
    AWM_BOARD_PEERS_MEMBERS(PEER_MEMBER)
};
void awm_man_setBoardPeers(const AwmBoardPeers& peers);
[[nodiscard]] const AwmBoardPeers& awm_man_boardPeers();

float awm_get_channel(uint16_t id);
float awm_get_filt_channel(uint16_t id);
float awm_man_adc_get_raw(uint16_t vc);
float awm_man_rev_get_raw(uint16_t vc);
uint8_t awm_man_typechan_used(uint16_t id);
void awm_man_hwt_ini();
uint8_t awm_power_good();

// Application time in ms (whole seconds * 1000 + ns / 1e6).
uint32_t awm_appl_ms();
