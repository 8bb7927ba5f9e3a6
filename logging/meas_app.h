// The logging application: the three measurement slots with their logging blocks, the request
// flags served by the 1 ms main cycle (create, start, stop, fast stop, destroy), the lists of
// started blocks, the gateway callbacks, the raster drains into the file store, the start and
// stop conditions, fragmentation and the diagnostic prints of the shell's "meas" command.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/peer_table.h"
#include "logging/meas_app_cfg.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"

struct gw_client_t;
struct meas_app_meas_t;
struct meas_app_block_t;
struct RtosSem;
struct tele_entry_t;

inline constexpr int MEAS_APP_SLOTS = 3;
inline constexpr uint32_t MEAS_APP_DRAIN_BUFFER = 4100;

// Kind bits of a block.
inline constexpr uint16_t MEAS_BLK_TELE = 0x01;
inline constexpr uint16_t MEAS_BLK_COND = 0x02;
inline constexpr uint16_t MEAS_BLK_FIFOCOND = 0x04;
inline constexpr uint16_t MEAS_BLK_DATA = 0x08;
inline constexpr uint16_t MEAS_BLK_SB = 0x10;

// State bits of a block.
inline constexpr uint16_t MEAS_ST_PAUSED = 0x01;
inline constexpr uint16_t MEAS_ST_STARTED = 0x02;
inline constexpr uint16_t MEAS_ST_LIST = 0x04;
inline constexpr uint16_t MEAS_ST_OFFLINE = 0x08;
inline constexpr uint16_t MEAS_ST_ERROR = 0x10;
inline constexpr uint16_t MEAS_ST_COUNTED = 0x20;
inline constexpr uint16_t MEAS_ST_SPEED_INIT = 0x40;
inline constexpr uint16_t MEAS_ST_ALL = 0x7F;

// sb flags.
inline constexpr uint8_t MEAS_SB_LAPTRIG = 0x01;
inline constexpr uint8_t MEAS_SB_FINAL_PENDING = 0x02;

// Run and slot flags.
inline constexpr uint32_t MEAS_RUN_STARTED = 0x01;
inline constexpr uint32_t MEAS_RUN_STOPPING = 0x02;
inline constexpr uint16_t MEAS_SLOT_CREATED = 0x01;
inline constexpr uint16_t MEAS_SLOT_STOPPED_BY_COND = 0x02;
inline constexpr uint16_t MEAS_SLOT_GLOBCOND = 0x04;

// Logger status bits the logging application owns.
inline constexpr uint32_t MEAS_LED_STOPPED_BY_COND = 0x10000;
inline constexpr uint32_t MEAS_LED_ALL_REPLIED = 0x40000;
inline constexpr uint32_t MEAS_LED_LISTS_STARTED = 0x400000;
inline constexpr uint32_t MEAS_LED_NO_EXT_ECU = 0x800000;

struct meas_app_block_t {
    meas_app_block_t* prev;
    meas_app_block_t* next;
    meas_app_meas_t* slot;
    uint32_t index;
    BlkInfo* cfg;
    uint32_t rec_factor;
    uint64_t own_cond_bit;
    uint16_t pid;
    uint16_t tele_group;
    uint16_t global_id;
    uint16_t data_fifo_id;
    uint8_t cond_fifo_id;
    uint8_t cond_number;
    uint8_t cond_used;
    uint16_t kind;
    uint8_t* cond_buffer;
    uint32_t cond_errors;
    int8_t cond_state;
    uint8_t* tele_buffer;
    int8_t tele_state;
    tele_entry_t* tele_entry;  // its entry of telemetry's channel table, or null
    uint16_t state;
    // The file store's data of the block, with what it reads of it (record size, ids, the last
    // time stamp taken from the data FIFO, the status-block buffer and sb flags).
    MeasAppStore_Block store;
    uint32_t list_handle;
};

struct meas_app_meas_t {
    MEASConfiguration* config;
    uint32_t config_size;
    char* fnx;
    uint32_t fnx_len;
    meas_app_block_t* blocks;
    meas_app_block_t* first_cond;
    uint32_t run_flags;
    uint16_t slot_flags;
    uint16_t data_blocks;
    uint16_t engine_blocks;
    uint16_t engine_cond_blocks;
    uint32_t samples;
    uint32_t start_cnt;
    uint32_t reply_cnt;
    uint32_t reply_errcnt;
    uint32_t cnt_data_started;
    uint32_t cnt_cond_stopped;
    uint32_t cnt_cond_started;
    uint32_t cnt_fifocond_stopped;
    uint32_t cnt_fifocond_started;
    uint32_t cnt_tele_stopped;
    uint32_t cnt_tele_started;
    uint32_t cnt_sblap_started;
    uint32_t cnt_lap_started;
    uint64_t decisive_cond_bit;
    uint64_t cond_values;
    gw_client_t* gw_client;
    void* stream;
    RtosSem* lock_data;
    RtosSem* lock_cond;
    // The file store's view of the slot: pipeline, event logger, forced-fragment request, file
    // written, stopping and first time stamp, the configuration text and block descriptors.
    MeasAppStore_Slot store;
    MeasAppStore_Descr* descr;
};

extern meas_app_meas_t meas[MEAS_APP_SLOTS];
extern meas_app_block_t* meas_app_measlist[20];
extern meas_app_block_t* meas_app_condlist[MEAS_APP_SLOTS];
extern meas_app_block_t* meas_app_blkcondlist[MEAS_APP_SLOTS];
// Status-block controllers (bit PID - 1) of the SB-Lap blocks of each slot.
extern uint64_t ALL_SBLK_CONTROLLERS[MEAS_APP_SLOTS];

// Request flags: raised by any task after checking for conflicts, cleared by the main cycle.
extern std::atomic<uint8_t> meas_app_stopreq, meas_app_reinitreq, meas_app_destroyreq,
    meas_app_startreq, meas_app_blkstopreq, meas_app_faststopreq, meas_app_hstinitreq,
    meas_app_running, meas_app_remoteread, powerdown, timestamp_valid;
extern uint8_t telemetry_block_initialized, meas_globcond_m01, meas_globcond_m03;
extern uint8_t LOGGING2_TARGET_PARTITION_ram;
extern uint8_t datatimeout;

// Published counters and buffer loads.
extern uint32_t meas_cnt_ecu, meas_cnt_fde;
extern uint8_t meas_cnt_m01request, meas_cnt_m01reply, meas_cnt_m02request, meas_cnt_m02reply,
    meas_cnt_m03request, meas_cnt_m03reply;
struct meas_app_bufvars_t {
    uint8_t pretrig_state;
    uint32_t pretrig_cnt, pretrig_cnt_max, pretrig_size, pretrig_size_max;
    uint32_t backend_cnt, backend_cnt_max, backend_size, backend_size_max;
};
// Element 0: "..._ecu" (slot 0), element 1: "..._fde" (slot 2).
extern meas_app_bufvars_t meas_app_bufvars[2];
// Recording rates of slot 0 and 2: compression x 10 and kbit/s.
extern uint8_t meas_rec_compression[2];
extern uint16_t meas_rec_rate[2];

// The status block and the event logger (null entries: not in this build).
// The parameter lists are declarations, not expressions.
// clang-format off
#define MEAS_APP_SB_PEERS_MEMBERS(X)                                                         \
    X(uint8_t*, sb_per_buffer_request, (uint32_t size))                                      \
    X(void, sb_per_buffer_release, (uint8_t* buffer))                                        \
    X(void, sb_store_block_dyn, (meas_app_block_t* block, const uint8_t* record))            \
    /* True while a status block of slot 0 or 2 is being collected: destroy waits for it. */ \
    X(bool, sb_in_progress, ())                                                              \
    X(uint32_t, eventLoggerInit, (int index, MeasPreTrigHandle pretrig))                     \
    X(void, eventLoggerDelete, (uint32_t logger))                                            \
    X(void, eventLoggerFlushUntil, (uint32_t logger, uint32_t ts))
// clang-format on

struct MeasAppSbPeers {
    MEAS_APP_SB_PEERS_MEMBERS(PEER_MEMBER)
};
void meas_app_setSbPeers(const MeasAppSbPeers& peers);
// What the file store needs of the application (its peer table), filled by meas_app_ini.
void meas_app_fillStorePeers(MeasAppStorePeers& peers);

// Life cycle.
void meas_app_ini();
void meas_app_main();
void meas_app_measinit();
int meas_app_meascreate(int index, MEASConfiguration* config, uint32_t size);
uint16_t meas_app_blockinit(meas_app_block_t* block);
void meas_app_measstart();
uint16_t meas_app_measstop(int keepTelemetry);
void meas_app_fastmeasstop();
int meas_app_measdestroy();
uint32_t meas_app_get_flags();
bool meas_app_startreq_condition();
void meas_app_laptrigger_update(uint16_t lap, uint16_t outing);
uint8_t meas_app_getMeasStopped(int index);
uint8_t meas_app_get_meas_state_sb();
// Whether any measurement slot holds a configuration (logging is created).
bool meas_app_created();
void meas_app_saveblock_lap();
uint32_t meas_app_get_sbblkcnt(int index);
uint32_t meas_app_get_lrblkcnt(int index);
char* convraster2ascii(uint32_t raster, char* buffer);
const char* meas_app_kindname(const meas_app_block_t* block);
void meas_app_print_measstate();
void meas_app_print_errorPIDS();
// The PID states of the gateway as the measurements of logging see them.
void meas_app_print_pidstate();

// Blocks.
uint16_t meas_app_blockstart(meas_app_block_t* block);
uint16_t meas_app_gw_cbStart(uint32_t error, void* data, void* block);
uint8_t meas_app_set_blockspeed(meas_app_block_t* block, uint16_t speed);
void meas_app_init_blockspeed();
// Set when every list of a slot has answered; the main cycle then sets the initial speeds.
extern std::atomic<uint8_t> meas_app_blockspeed_pending;
uint16_t meas_app_blockstop(meas_app_block_t* block);
// Completes a logging stop once no block is left on a raster list: kills the lists (slot 1's
// too unless keepTelemetry), advances the fragment counter when a file was written since the
// start, tells the pretrigger and clears the block-stop request.
void meas_app_stopcomplete(int keepTelemetry);
void* meas_app_add2pidlist(meas_app_block_t* block, uint16_t pid);
void meas_app_pidlist_delete(int keepTelemetry);
void* buffer_request(uint32_t size);
void buffer_release(void* buffer);
// Blocks still on a raster list (tests, prints).
bool meas_app_anyListBlocks(bool lapRastersToo);

// Run time.
extern const struct gw_callback_list_t meas_app_callbacks;
uint16_t meas_app_gw_cbData(uint32_t error, void* sample, void* block);
uint16_t meas_app_gw_cbTout(uint32_t error, void* pid, void* block);
int meas_app_fifoconditionrequest(meas_app_block_t* block, const uint8_t* startData);
int meas_app_fifodatarequest(meas_app_block_t* block, const uint8_t* startData);
void meas_app_saveblock(uint32_t raster);
void meas_app_check_measconditions();
void meas_app_checksegmentation();
void meas_app_clearsegmentation();
void meas_app_setForcedFrag(int index);
void meas_app_timeout_close(uint32_t raster);
void meas_app_calc_recording_rates();
void meas_app_check_datatimeout();
void meas_app_checkFragmentTrigOnUSBEvent();
void meas_app_resetUsbEvent();
void meas_app_store_block_sb(meas_app_block_t* block, const uint8_t* record);

// Remote control (meas_app_rctrl.cpp) as far as the life cycle needs it.
uint8_t meas_app_get_remotectrl_remotestart_lock();
uint8_t meas_app_get_remotestop_active();
void meas_app_remote_ini();
