// The file store: collects each data block's records into frames and decides into which
// measurement file they go. It keeps the queue of open files of both loggings (measurement
// indexes 0 and 2) in opening order, opens a new file when the lap, outing or fragment changes,
// closes a file once every block has left it and its status block is collected (only the oldest
// live file of an index may close, so files close in the order they were opened), writes the
// single-record frames of the lap and status-block rasters, finishes aged frames and times out
// forgotten files once a second, and cleans a drive whose directory flag asks for it.
//
// The logging application owns slots and blocks; it embeds the file store's view of them
// (`MeasAppStore_Slot`, `MeasAppStore_Block`) and fills their fields. Calls further up (status
// block, event logger, the block lists of the application) go through `MeasAppStorePeers`.
#pragma once

#include <cstdint>

#include "compute/lapoutfra.h"
#include "frame/peer_table.h"
#include "logging/store/meas_app_pretrig.h"

struct MeasFrame;
struct MeasAppStore_Block;
struct MeasAppStore_FileInfo_s;

inline constexpr uint32_t MEASAPPSTORE_NAME_LEN = 40;
inline constexpr uint32_t MEASAPPSTORE_SB_TEXT_LEN = 80;
inline constexpr uint32_t MEASAPPSTORE_END_NONE = 0xFFFFFFFFu;
// Time stamp ticks (100 us) from the end of a file until the flush check closes it anyway.
inline constexpr uint32_t MEASAPPSTORE_CLOSE_DELAY = 30000;
// Age (ticks) at which the flush check finishes a block's frame.
inline constexpr uint32_t MEASAPPSTORE_FRAME_AGE_MAX = 10000;

// Status-block types (argument of the close operations).
inline constexpr uint32_t SB_LAPTRIG = 0;
inline constexpr uint32_t SB_PERIOD = 1;

// Close types of a file info.
inline constexpr uint32_t MEASAPPSTORE_OPEN = 0;
inline constexpr uint32_t MEASAPPSTORE_END_FRAGMENT = 1;
inline constexpr uint32_t MEASAPPSTORE_END_LAP = 2;
inline constexpr uint32_t MEASAPPSTORE_SB_REQUESTED = 3;

// Raster lists of the logging application the file store walks.
inline constexpr int MEASAPPSTORE_LIST_COUNT = 20;
inline constexpr int MEASAPPSTORE_LIST_LAP = 11;
inline constexpr int MEASAPPSTORE_LIST_SBLAP = 12;

// One block descriptor of a file's opening part.
struct MeasAppStore_Descr {
    uint8_t blkId;
    uint32_t recSize;
};

// The file store's view of a measurement slot, filled by the logging application when it
// creates the measurement.
struct MeasAppStore_Slot {
    uint8_t index;               // measurement index, 0 or 2
    MeasPreTrigHandle pipeline;  // MEAS_PRETRIG_NONE: no pipeline
    uint32_t eventLogger;        // handle for eventLoggerFlushUntil, 0 none
    uint8_t forcedFragmentReq;   // 1: the next close ends the file as a fragment (cleared)
    uint8_t stopping;            // stopping bit of the slot (mode.kill)
    uint8_t fileWritten;         // set once a drive writer has written a file's opening part
    uint32_t firstTs;            // first time stamp of the measurement
    // Sources of a file's opening part.
    const char* fnx;  // configuration text (meta block 1), fnxLength bytes
    uint32_t fnxLength;
    uint16_t numBlocks;               // data blocks of the configuration (header byte 32)
    const MeasAppStore_Descr* descr;  // one per block with a block id, in table order
    uint16_t descrCount;
    const char* projectFile;  // status-block file record texts (nullptr: empty)
    const char* userInfo;
};

// Status-block file record handed to the status block module.
struct MeasAppStore_SbFileRecord {
    int32_t vfIdx;
    void* stream;  // always none in this system
    MeasPreTrigHandle pipeline;
    uint8_t created[6];  // the file's creation time, BCD
    uint8_t now[6];      // current time, BCD
    char fileName[MEASAPPSTORE_SB_TEXT_LEN];
    char projectFile[MEASAPPSTORE_SB_TEXT_LEN];
    char syslogName[MEASAPPSTORE_SB_TEXT_LEN];
    char userInfo[MEASAPPSTORE_SB_TEXT_LEN];
};

// One per measurement file; allocated zeroed by the file store and, from its opening on, owned
// and freed by the virtual file of the pipeline.
struct MeasAppStore_FileInfo_s {
    MeasAppStore_FileInfo_s* qPrev;  // link in the file queue
    MeasAppStore_FileInfo_s* qNext;
    MeasAppStore_Block* blocksHead;  // blocks currently writing into this file
    MeasAppStore_Block* blocksTail;
    MeasAppStore_Slot* slot;
    uint8_t creation[6];
    char name[MEASAPPSTORE_NAME_LEN];
    uint8_t index;
    uint16_t outing;
    uint16_t lap;
    uint16_t absLap;
    uint16_t fragment;
    uint32_t closeType;
    uint32_t startTs;
    uint32_t endTs;  // read by other tasks: accessed atomically
    uint32_t deadline;
    uint8_t closeable;
    int32_t vfIdx;  // read by other tasks: accessed atomically
    uint32_t size;
    uint8_t inQueue;
};

// Block store data plus what the file store reads of a logging block; part of each block of the
// logging application.
struct MeasAppStore_Block {
    // Store data.
    MeasAppStore_Block* fPrev;  // link in the file's block list
    MeasAppStore_Block* fNext;
    MeasAppStore_FileInfo_s* file;
    uint32_t fileStartTs;
    MeasFrame* frame;
    // Filled by the block's owner.
    MeasAppStore_Slot* slot;
    uint8_t isData;   // a DATA block (none of TELE, COND, FIFOCOND, sb)
    uint8_t blkId;    // frame and descriptor id
    uint16_t blkNum;  // block number in logs
    uint32_t recSize;
    uint32_t lastTs;  // time stamp of the block's last fetched sample
    uint16_t pid;
    uint16_t numItems;
    // Single-record buffer of lap and status-block raster blocks (nullptr: none): byte 0 block
    // id, byte 1 record present, bytes 2-3 packed length, then the record.
    uint8_t* srBuffer;
    uint8_t sbFlags;  // bit 0: the buffer holds lap data
};

// Calls into the logging application, the status block and the event logger; null entries are
// skipped (sb_create missing: a file closes without status block).
#define MEAS_APP_STORE_PEERS_MEMBERS(X)                                                         \
    /* Request flag word of the logging application (AND 0x7F nonzero: serving a request). */   \
    X(uint32_t, meas_app_get_flags, ())                                                         \
    /* Calls fn for every block of raster list `list` (0..19). */                               \
    X(void, forEachListBlock, (int list, void (*fn)(MeasAppStore_Block*, void*), void* ctx))    \
    X(int, sb_create, (const MeasAppStore_SbFileRecord* record, uint32_t type, uint32_t index)) \
    X(int, sb_create_write,                                                                     \
      (const MeasAppStore_SbFileRecord* record, uint32_t type, uint32_t index))                 \
    X(void, fde_system_sd_data_changed, (const char* drive))                                    \
    X(void, eventLoggerFlushUntil, (uint32_t logger, uint32_t ts))                              \
    /* The slot of measurement index 0..2, nullptr when it holds no measurement. */             \
    X(MeasAppStore_Slot*, slotOf, (int index))

struct MeasAppStorePeers {
    MEAS_APP_STORE_PEERS_MEMBERS(PEER_MEMBER)
};
void MeasAppStore_setPeers(const MeasAppStorePeers& peers);

// Directory-attribute bit that asks for the clean-up of old files, and the file attribute that
// keeps a file through it.
inline constexpr uint32_t MEASAPPSTORE_DIR_DFLAG = 1;
inline constexpr uint8_t MEASAPPSTORE_ATTR_KEEP = 0x20;

// Statistics read by the recording-rate calculation.
extern uint32_t meas_data_size_m01_uncompressed;
extern uint32_t meas_data_size_m01_compressed;
extern uint32_t meas_data_size_m03_uncompressed;
extern uint32_t meas_data_size_m03_compressed;

int MeasAppStore_init();
int MeasAppStore_initData(MeasAppStore_Block* block, uint32_t maxRecords, uint32_t maxBytes,
                          uint32_t recSize, uint32_t factor, uint16_t q4, uint16_t q2, uint16_t q1);
int MeasAppStore_deinitData(MeasAppStore_Block* block);
void meas_app_store_block(MeasAppStore_Block* block, const uint8_t* record);
void meas_app_store_block_close_check_only(MeasAppStore_Block* block);
void meas_app_store_frame(MeasAppStore_Block* block);
int meas_app_open_file(MeasAppStore_Block* block, uint32_t ts, const LapOutFraState* state);
void meas_app_close_file(MeasAppStore_Block* block, uint32_t type);
void meas_app_req_sb_and_unlink_file(MeasAppStore_FileInfo_s* file, uint32_t type);
void meas_app_store_statusblock_close(MeasAppStore_FileInfo_s* file, uint32_t type);
int meas_app_store_statusblock(MeasAppStore_FileInfo_s* file, uint32_t type);
int meas_app_get_lof_file(MeasAppStore_Block* block, MeasAppStore_FileInfo_s** file,
                          const LapOutFraState* state);
uint32_t meas_app_store_frame_lr_dyn(uint32_t vfIdx, uint32_t index, uint32_t lapTs);
uint32_t meas_app_store_frame_sb_dyn(uint32_t vfIdx, uint32_t index, uint32_t lapTs);
void meas_app_file_queue_delete(MeasAppStore_FileInfo_s* file);
void meas_app_set_next_closeable_file(uint32_t index);
void MeasAppStore_checkForFlush();
void MeasAppStore_checkForFlushIdx(uint32_t mask);
void MeasAppStore_closeAllFilesFast();
void meas_app_fsflush(int index);
void meas_app_fsflush_drive(const char* drive);
int MeasAppStore_driveCheckDirectoryFlags(const char* drive);
int MeasAppStore_cleanup_old_measfiles(const char* drive, int fd);
// Closes what an earlier run of the process left open on a drive (killed while writing): every
// measurement file that is still writable gets the read-only mark the writers give a closed
// file. Only before any writer of this run exists; the number of files closed, -1 when the
// drive cannot be opened.
int MeasAppStore_closeLeftFiles(const char* drive);
uint32_t MeasAppStore_getFCloseType(const MeasAppStore_Block* block);
uint32_t MeasAppStore_getFilesize(const MeasAppStore_Block* block);
uint32_t meas_app_getLoggerId();

// Frees a file info (the virtual file that owns it, or the file store before the opening).
void MeasAppStore_freeFileInfo(MeasAppStore_FileInfo_s* file);
// Files of the queue, oldest first (shell and tests): fn for each, under the queue lock.
void MeasAppStore_forEachFile(void (*fn)(const MeasAppStore_FileInfo_s*, void*), void* ctx);
