// Error memory: faults reported by path (where) and type (what) become active entries, turn
// passive when cleared, and are remembered with first time, occurrence count and active
// duration. At most 20 entries; kept in NVRAM items 256 (entries) and 257 (identification),
// published every 100 ms on the signal page, sent as events to the event logger and dumped by
// the shell command "err_mgr_rvt".
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/peer_table.h"

inline constexpr int ERROR_MGR_PATH_ROWS = 511;
inline constexpr int ERROR_MGR_TYPE_ROWS = 48;
inline constexpr int ERROR_MGR_MAX_ENTRIES = 20;
inline constexpr uint32_t ERROR_MGR_PATH_DIRECT = 510;  // from here on the arguments are codes
inline constexpr uint32_t ERROR_MGR_PATH_EVENTSOURCE = 496;
inline constexpr uint32_t ERROR_MGR_PATH_EVENTLOGGING = 497;
inline constexpr uint16_t ERROR_MGR_EMPTY = 0xFFFF;
inline constexpr uint32_t ERROR_MGR_ENTRY_SIZE = 20;   // bytes of one stored entry
inline constexpr uint32_t ERROR_MGR_RECORD_SIZE = 12;  // bytes of one get_data record
inline constexpr uint32_t ERROR_MGR_EVENT_SIZE = 14;
inline constexpr uint32_t ERROR_MGR_ID_SIZE = 64;

// Entry flags.
inline constexpr uint8_t ERROR_MGR_FLAG_ACTIVE = 0x01;
inline constexpr uint8_t ERROR_MGR_FLAG_LAMP = 0x02;
inline constexpr uint8_t ERROR_MGR_FLAG_LAMP_KEPT = 0x04;

struct ErrorMgrPathRow {
    uint32_t code;
    char name[28];
};
struct ErrorMgrTypeRow {
    uint32_t code;
    const char* name;
};
extern const ErrorMgrPathRow* const error_mgr_path_event;  // 511 rows
extern const ErrorMgrTypeRow error_mgr_type_event[ERROR_MGR_TYPE_ROWS];

// One entry as held in memory; stored as 20 little-endian bytes (error_mgr_encodeEntry).
struct ErrorMgrEntry {
    uint16_t path;       // path code, 0xFFFF: empty
    uint16_t type;       // type code
    uint32_t time;       // calendar seconds of the latest activation
    uint32_t stamp;      // measurement time stamp (100 us) of the latest activation
    uint16_t typeIndex;  // type index of the latest activation
    uint16_t duration;   // 100 ms steps while active, stops at 0xFFFF
    uint8_t count;       // occurrences, stops at 255
    uint8_t flags;       // ERROR_MGR_FLAG_*; bits 3 to 7 as left by the erase fill
    uint8_t fill[2];
};
extern ErrorMgrEntry ErrorMgr_DataBlock[ERROR_MGR_MAX_ENTRIES];

void error_mgr_encodeEntry(const ErrorMgrEntry& e, uint8_t out[ERROR_MGR_ENTRY_SIZE]);
void error_mgr_decodeEntry(const uint8_t in[ERROR_MGR_ENTRY_SIZE], ErrorMgrEntry* e);

// What the error memory needs of later modules (event logger, supply monitor). A member left
// null: no events are sent; the supply counts as good.
#define ERROR_MGR_PEERS_MEMBERS(X)                                                              \
    X(void, eventlogging_send,                                                                  \
      (const uint8_t record[ERROR_MGR_EVENT_SIZE], const char* pathName, const char* typeName)) \
    X(uint8_t, power_getPwrGood, ())

struct ErrorMgrPeers {
    ERROR_MGR_PEERS_MEMBERS(PEER_MEMBER)
};
void error_mgr_setPeers(const ErrorMgrPeers& peers);

// Start-up: mutex, restore from NVRAM, the two raster hooks, the shell command. 0 ends start.
uint8_t error_mgr_init();
// Always 1.
uint8_t error_mgr_set(uint32_t path, uint32_t type, uint8_t lamp);
// 0 done, 1 ignored (supply, mutex, or a path or type outside what can be stored).
uint8_t error_mgr_set_mdl(uint32_t path, uint32_t type, uint8_t flags);
// 0 done (also when there is nothing to clear), 1 mutex failure or a path that cannot be stored.
uint8_t error_mgr_clear(uint32_t path);
uint8_t error_mgr_clear_all();
void error_mgr_clear_all_gbc();
uint8_t error_mgr_get_state(uint32_t* state);
uint8_t error_mgr_get_data(uint8_t* buffer, uint32_t size);
uint8_t error_mgr_get_version(uint8_t* out);
uint8_t error_mgr_get_mil_state();
uint8_t error_mgr_get_path(uint32_t pathCode, uint32_t* typeCode);
const char* error_mgr_get_path_text(uint32_t path);
// Final store at shutdown; 0.
uint8_t error_mgr_shutdown();
// Cyclic functions ("ErrorMgr_StateMachine" 100 ms, "ErrorMgr_Storage" 1000 ms).
void error_mgr_100ms();
void error_mgr_1000ms();
// Shell command "err_mgr_rvt".
int error_mgr_shellDump(int argc, char** argv);

// Number of entries in use and change counters (diagnostics and tests).
uint32_t error_mgr_numEntries();
uint32_t error_mgr_changeCounter();
uint32_t error_mgr_storedCounter();
