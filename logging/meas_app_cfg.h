// The logging configuration of a measurement: its blocks of channels with raster, provider,
// trigger condition and divisors, its condition blocks, global start conditions and telemetry
// parameters, read from "cfg:/m0N.xml" (with "cfg:/no_check.xml") or the packed "cfg:/m0N.dat".
#pragma once

#include <cstdint>

inline constexpr uint32_t MEASCFG_TEXT_LEN = 1024;
inline constexpr uint32_t MEASCFG_LIST_WORDS = 256;
inline constexpr uint32_t MEASCFG_ITEMS = 256;
inline constexpr uint32_t MEASCFG_MAX_BLOCKS = 255;
// Condition numbers of the two loggings share the 124 condition FIFOs, 62 each.
inline constexpr uint32_t MEASCFG_MAX_CONDITIONS = 62;
// A record must fit into one frame.
inline constexpr uint32_t MEASCFG_MAX_RECORD = 4096;
inline constexpr float MEASCFG_MAX_PRETRIGGER_S = 3600.0f;

class ChanData;

struct TeleInfo {
    uint32_t baudrate;
    uint32_t DataRate;
    uint32_t projectCode;
    uint32_t TeleIp;  // network byte order, 0 none
    uint16_t TelePort;
    uint8_t TelemetrieMode;  // 0 "VT22", 1 "GSM", 2 "ETHERNET"
    uint8_t pause;
    uint8_t SoftwareID;
    ChanData* lapdist;
    ChanData* GPSLat;
    ChanData* GPSLong;
    ChanData* StartCond;
    ChanData* reserved;
};

struct BlkInfo {
    uint32_t meas_list[MEASCFG_LIST_WORDS];  // groups {size marker, addresses, 0}, then 0
    uint8_t item_size[MEASCFG_ITEMS];
    uint32_t list_bytes;
    uint32_t rec_size;
    uint32_t num_items;
    char name[MEASCFG_TEXT_LEN];
    uint32_t raster;
    uint16_t pid;
    uint64_t cond_mask;
    uint16_t cond_active;
    uint16_t true_div;
    uint16_t false_div;
    uint16_t blk_id;
    uint16_t tele_blk;
    uint16_t pretrigger;
    uint16_t num_align4;
    uint16_t num_align2;
    uint16_t num_align1;
    uint16_t samples_per_rec;
};

struct MEASConfiguration {
    char ident[MEASCFG_TEXT_LEN];
    char project_file[MEASCFG_TEXT_LEN];
    char asap_name[MEASCFG_TEXT_LEN];
    char pst_name[MEASCFG_TEXT_LEN];
    char user_info[MEASCFG_TEXT_LEN];
    uint16_t protocol;
    TeleInfo* teleInfo;
    uint32_t TeleInfo_size;
    BlkInfo* blkInfo;
    BlkInfo* Conds_ptr;
    uint16_t num_blocks;
    uint16_t num_conditions;
    uint64_t glob_start_mask;
    float pretrigger_time;
};

// One copy sequence of the binary file as read: the addresses still carry their PID byte.
struct MeasCopySeq {
    uint16_t num;
    uint8_t item_size;
    const uint8_t* addresses;  // num big-endian words followed by the 0 word
};

// The configuration of measurement 0..2 from its XML or else its binary file; nullptr when
// there is none or it is refused. fileSize receives the size of the file read.
MEASConfiguration* meas_app_get_MEASConfiguration(int index, uint32_t* fileSize);
// XML reader (noCheck may be nullptr); nullptr when refused (logged).
MEASConfiguration* meas_app_xml_load(int index, const char* xml, const char* noCheck);
// Binary reader over a whole file of size bytes; takes ownership of the malloc'ed buffer (it is
// freed on failure and left to the caller on success).
MEASConfiguration* meas_app_load(int index, uint8_t* buffer, uint32_t size);
// Fills the list fields of one block from its copy sequences; 0, or -1 when the list does not
// fit into the block record or the record into a frame (logged).
int meas_app_convert_seq2MeasList(uint32_t blockNumber, const MeasCopySeq* seqs, uint32_t count,
                                  BlkInfo* blk);
// One big-endian constant of 2 or 4 bytes (any other size: 1 byte); the pointer behind it.
const uint8_t* parsePackedConst(const uint8_t* p, uint32_t size, uint32_t* out);
void meas_app_free_MEASConfiguration(MEASConfiguration* cfg);
// Releases the channel references of a telemetry record (none afterwards).
void meas_app_release_TeleChannels(TeleInfo* t);
// Condition block k ("CondBlk #number") on the address (PID in the top byte) and value size.
void meas_app_fillCondition(BlkInfo* c, uint32_t k, uint32_t number, uint32_t adr, uint8_t size);
// raster_idx_e of a binary raster code.
uint32_t meas_app_convraster(uint16_t code);
