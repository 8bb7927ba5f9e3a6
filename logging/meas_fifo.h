// Measurement FIFOs of the logging blocks. Data FIFOs hold the samples of a block column by
// column, re-align items that arrive with different latencies, hold records back for the
// lap-trigger delay and decimate them by a condition-dependent rate; condition FIFOs keep a 5 ms
// history of a filter condition so that a record is matched with the state its condition had at
// the record's own time stamp. Also the writers' record and byte counters and the FIFO loads.
//
// Time stamps are measurement time stamps in 100 us ticks.
#pragma once

#include <cstdint>

#include "logging/meas_led_internal.h"

inline constexpr uint32_t MEAS_FIFO_COND_NUM = 124;
inline constexpr uint32_t MEAS_FIFO_DATA_NUM = 500;
inline constexpr uint32_t MEAS_FIFO_MAX_ITEMS = 512;
inline constexpr uint32_t MEAS_FIFO_COND_DEPTH = 6768;
// Deepest data FIFO: the slot indices are 16-bit words.
inline constexpr uint32_t MEAS_FIFO_DATA_DEPTH_MAX = 0xFFFF;

// Return codes of both families.
enum : int {
    MF_ERR_COND_NUM = -1,
    MF_ERR_FIFO_IN_USE = -2,
    MF_ERR_FIFO_INVALID = -3,
    MF_ERR_TYPE = -4,
    MF_ERR_MEM_ALLOC = -5,
    MF_ERR_RELEASE = -6,
    MF_ERR_FULL = -7,
    MF_ERR_MEM_DEST = -8,
    MF_ERR_RASTER = -9,
    MF_ERR_TS_INVALID = -10,
    MF_ERR_NOT_DUE = -11,
    MF_ERR_TOO_OLD = -12,
    MF_ERR_COND_UNKNOWN = -13,
    MF_ERR_NO_COND = -14,
    MF_ERR_COND_STALE = -15,
    MF_ERR_NOTHING = -16,
};

// Slot states of a condition FIFO.
enum : int {
    MF_COND_FALSE = 0,
    MF_COND_TRUE = 1,
    MF_COND_NEAR_CHANGE = 2,
    MF_COND_BAD_SIZE = 0xFF,
};

struct meas_fifo_cond_req_t {
    uint8_t fifo_id;
    uint8_t size;          // value size 1, 2 or 4
    uint16_t time_offset;  // provider latency in ms
    uint16_t raster;       // must be 2 (5 ms)
    uint16_t pid;          // provider
    uint16_t blk_num;
    uint16_t latency;  // latency parameter in ms
};

struct meas_fifo_data_req_t {
    uint16_t fifo_id;
    uint16_t num_items;
    uint8_t item_size[MEAS_FIFO_MAX_ITEMS];  // 1, 2 or 4
    uint16_t latency[MEAS_FIFO_MAX_ITEMS];   // per item, in samples
    uint16_t raster;                         // raster_idx_e
    uint16_t false_div;                      // A
    uint16_t true_div;                       // B
    uint8_t cond_used;                       // 0 none, else condition FIFO id + 1
    uint16_t pid;
    uint16_t blk_num;
};

void fifo_condition_init();
int fifo_condition_request(const meas_fifo_cond_req_t* req);
int fifo_condition_put(uint32_t id, const uint8_t* sample);
int fifo_condition_check(uint32_t id, uint32_t ts);
int fifo_condition_release(uint32_t id);
void fifo_condition_release_all();

int fifo_data_request(const meas_fifo_data_req_t* req);
// One sample: big-endian u32 time stamp, then the items in order, each in its stored size.
int fifo_data_put(uint32_t id, const uint8_t* sample);
// Delivers at most one record into dest (destSize bytes); the record size, or a code. A record
// larger than dest is refused with MF_ERR_MEM_DEST and stays.
int fifo_data_get(uint32_t id, uint8_t* dest, uint32_t destSize, uint8_t holdBack, uint32_t* tsOut);
int fifo_data_release(uint32_t id);
void fifo_data_release_all();
// Record size of a data FIFO, 0 when there is none.
uint32_t fifo_data_record_size(uint32_t id);
// Per-FIFO error counters (for reports and tests): false when there is no FIFO.
bool fifo_data_counters(uint32_t id, uint32_t* tsErrors, uint32_t* fullCount, uint32_t* depth);

void fifo_data_set_curr_ts(uint32_t ts);
void fifo_cond_set_curr_ts(uint32_t ts);
void fifo_data_time_resync(uint8_t flag);

void meas_fifo_data_init_load_vars();
void meas_fifo_data_update_load_vars();
void meas_fifo_data_syslog();
extern uint16_t fifo_full_ctr;

// Writer counters: element 0 for the first logging, 1 for the second.
extern uint32_t meas_cnt_int_arr[2];
extern uint32_t meas_cnt_forked_arr[2];
extern uint32_t write_bytes_intern[2];
extern uint32_t write_bytes_usb[2];
struct meas_cnt_ref_t {
    uint32_t* records;
    uint32_t* bytes;
};
// Writer type 0 internal, 4 USB; measurement index 0 or 2. Anything else gives two nulls.
void meas_cnt_reference(meas_cnt_ref_t* out, uint32_t measIndex, uint32_t writerType);
void meas_cnt_update();
