// Measurement server: the producing end of every measurement. For each measurement list that a
// consumer of this or another process asked for, a server list holds the addresses to sample,
// one measurement handle per address, the raster, a speed divisor and the FIFO into which one
// time-stamped sample goes on every due tick of the raster.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/dynkomm_fifo.h"
#include "bus/magic_number.h"
#include "frame/seram_meas.h"
#include "platform/rtos/rtos.h"

inline constexpr uint32_t MEAS_RASTERS = 20;  // raster indices with a chain: 0 to 19
inline constexpr uint32_t MEAS_PERIODIC_RASTERS = 10;
inline constexpr uint32_t MEAS_RASTER_MASTER = 13;
inline constexpr uint32_t MEAS_MARKER_WAITING = 0xDEAD0EA5;  // waiting for its path, or stopped
inline constexpr uint32_t MEAS_MARKER_ACTIVE = 0x0EA5E518;

// List flags.
inline constexpr uint16_t MEAS_FLAG_QUEUE = 0x0001;    // queue-mode FIFO
inline constexpr uint16_t MEAS_FLAG_OFFLINE = 0x0002;  // offline data
inline constexpr uint16_t MEAS_FLAG_KEEP_TS0 = 0x0004;
inline constexpr uint16_t MEAS_FLAG_MASTER = 0x0100;  // may be handed to the CCP or XCP master

// Limits of a list.
inline constexpr uint32_t MEAS_MAX_SAMPLE = 1464;    // the largest data-frame payload
inline constexpr uint32_t MEAS_MAX_CMD_LIST = 480;   // address-list bytes in one command
inline constexpr uint32_t MEAS_MAX_NAME_ITEMS = 23;  // item records that fit one reply 0x511

// Size-group markers of an address list; n in 1..511 starts a raw group of n-byte items.
inline constexpr int32_t MEAS_GROUP_8 = -8;
inline constexpr int32_t MEAS_GROUP_4 = -4;
inline constexpr int32_t MEAS_GROUP_2 = -2;
inline constexpr int32_t MEAS_GROUP_1 = -1;
inline constexpr int32_t MEAS_RAW_GROUP_MAX = 511;
inline constexpr uint32_t MEAS_HANDLE_MIN_ADDR = 512;

// Why an address list or a list request is refused.
enum meas_check_e : int {
    MEAS_CHECK_OK = 0,
    MEAS_CHECK_NO_END = -1,       // a group or the list is not terminated within its length
    MEAS_CHECK_MARKER = -2,       // a word where a marker is expected is no marker
    MEAS_CHECK_RAW_ITEM = -3,     // a raw item is not n bytes inside the calibration area
    MEAS_CHECK_RASTER = -4,       // raster index 20 or above
    MEAS_CHECK_SLOTS = -5,        // slot count not a power of two from 1 to 32768
    MEAS_CHECK_SAMPLE_SIZE = -6,  // the request states fewer bytes than the list needs
    MEAS_CHECK_TOO_BIG = -7,      // sample above 1464 bytes
};

// What the check of an address list found.
struct meas_adr_check_t {
    uint32_t sample_size;  // 4 (time stamp) + the sum of the item sizes
    uint32_t items;        // words that are neither markers nor terminators
    uint32_t used_words;   // words up to and including the final 0
};

// One check for every address list that enters the bus (commands 0x500 and 0x510, the
// gateway's set-up): markers and terminators within nwords, raw items inside the calibration
// area, the sample size computed from the list.
int meas_adr_list_check(const int32_t* words, uint32_t nwords, meas_adr_check_t* out);
// The same, and the parameters of the request: raster below 20, a valid slot count, a stated
// sample size that is not below the computed one, at most 1464 bytes.
int meas_list_request_check(const int32_t* words, uint32_t nwords, uint32_t raster, uint32_t slots,
                            uint32_t sample_size, meas_adr_check_t* out);

struct meas_man_list_t {
    uint32_t marker;
    dynkomm_fifo_t* fifo;
    uint32_t requester_ref;  // sender's reference of the create request (0x500); 0 for 0x510
    uint32_t peer_fifo_ref;  // consumer's FIFO reference
    meas_man_list_t* next;   // next list of the chain (or of the waiting lists)
    uint32_t last_ts;
    uint32_t raster;
    uint16_t divisor;
    uint16_t countdown;
    uint32_t server_handle;  // handle in mm_magics: the list reference handed out (both families)
    void (*master_stop)(meas_man_list_t* list);
    uint16_t requester_pid;
    uint16_t dst_pid;
    uint16_t flags;
    uint16_t adr_size;  // bytes of the address list
    uint16_t items;
    uint8_t stopped;
    uint8_t second_gen;
    uint8_t in_chain;
    uint32_t fifo_handle;     // FIFO-table handle of the list's own FIFO (both families)
    uint32_t completion_ref;  // the path request's completion while the list waits
    uint32_t waited_ms;
    uint32_t sample_size;
    uint32_t nwords;
    int32_t* words;            // the address list in host order
    SeramMeasHandle* handles;  // one per word
};

// Server state.
extern meas_man_list_t* meas_man_measlist[MEAS_RASTERS];
extern magicNumber_table_t* mm_magics;
extern uint32_t data_loss_cnt[MEAS_RASTERS];
extern uint32_t data_loss_cnt_sum;
extern uint32_t measblock_stopped[MEAS_RASTERS];

void meas_man_ini();
// One sampling pass over the lists of a raster. A time stamp of 0 means "now" unless the first
// list of the raster keeps time stamp 0.
void meas_man_copy(uint32_t raster, uint32_t timestamp);
// The passes of every periodic raster (0 to 9) due at this measurement time (100 us units): a
// raster of period p is due when the time in ms is a multiple of p. Called once per 1 ms cycle.
void meas_man_copy_due(uint32_t timestamp);
void meas_man_10ms();
// 1 if stopped (or null), 0 if not an active list of a chain.
int meas_man_stop(meas_man_list_t* list, int keep_path);
uint32_t meas_man_get_data_loss_cnt();
bool meas_man_copy_offline_data_enabled();
void meas_man_virtChan_registered();
void meas_man_CanIO_initialized();
// Both readiness flags set: state queries are answered.
bool meas_man_ready();

// Server lists, for the list requests.
meas_man_list_t* meas_man_list_alloc(uint32_t nwords);
// Releases every handle and the memory; the list must be out of every chain.
void meas_man_list_free(meas_man_list_t* list);
// Gives the list its server handle (and the slot names it); false without a handle.
bool meas_man_list_register(meas_man_list_t* list);
// Deletes the handle (delayed) and clears its slot.
void meas_man_list_unregister(meas_man_list_t* list);
// The list a reference names, or null.
meas_man_list_t* meas_man_find(uint32_t reference);
// The list takes its FIFO (named by handle in this process's FIFO table) and holds it until it
// is stopped: nothing releases the FIFO while the list samples into it.
void meas_man_take_fifo(meas_man_list_t* list, dynkomm_fifo_t* fifo, uint32_t handle);
// Marks the list active and puts it in front of its raster's chain.
void meas_man_activate(meas_man_list_t* list);
// New divisor of an active list; restart: the countdown starts again from it.
void meas_man_set_speed(meas_man_list_t* list, uint16_t divisor, bool restart);
// Lists that wait for their path; they are freed when no completion comes within 3 s.
void meas_man_wait_path(meas_man_list_t* list);
bool meas_man_unwait_path(meas_man_list_t* list);
// Notes that offline data are requested (the first time logged).
void meas_man_offline_requested();
// The lock of the server's tables, taken by every list request (through SemLock).
SEM_ID meas_man_table_lock();
// Stops every list whose requester is pid with its path closed; handles deleted first.
void meas_man_kill_pid(uint16_t pid);
// Any list of any raster whose requester is pid.
bool meas_man_has_lists_of(uint16_t pid);
// Counts for tests and diagnostics: lists in chains, lists waiting for their path.
uint32_t meas_man_list_count();
uint32_t meas_man_waiting_count();

// A master (CCP, XCP) that takes lists of its channels and fills them once per DAQ cycle; null
// members: the master is not in this build.
struct MeasManMasterPeer {
    // 1 with *daq when every item is a channel of one of the master's DAQ lists.
    int (*checkMeasList)(const int32_t* items, uint32_t bytes, void** daq, bool swap) = nullptr;
    // The list's unlink function, or null when it could not be linked to the DAQ list.
    void (*(*measlist_create)(meas_man_list_t* list, void* daq))(meas_man_list_t*) = nullptr;
};
void meas_man_setMasterPeers(const MeasManMasterPeer& ccp, const MeasManMasterPeer& xcp);
