// The runtime records of CAN output, shared by the transmission and the configuration compiler.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus/gw_meas.h"
#include "inputs/can_out.h"

struct canout_mlist_t {
    canout_mlist_t* next;
    uint32_t handle;  // gateway list handle
    uint8_t* buffer;
    uint16_t size;
    uint32_t raster;
    uint16_t pid;
    uint16_t entries;
    std::atomic<uint8_t> valid;
    uint8_t eventList;
};

struct canout_mb_t {
    uint32_t identifier;  // all ones: not in use
    uint32_t curRow, firstRow, endRow;
    uint32_t firstChan, endChan;
    uint8_t buffer[2][64];
    // Frame k is built in buffer k mod 2 and pending while the two differ; the builder
    // publishes a frame by the release store of built, the sender reads built once.
    std::atomic<uint32_t> sent;
    std::atomic<uint32_t> built;
    canout_mb_t* rasterNext;
    canout_mb_t* prioNext;
    int32_t handle;
    uint8_t intf, length, dlc, fdf, brs;
    uint8_t chksum, chksumType;
    uint64_t chksumMask;
    uint16_t chksumIndex;
    uint32_t counter, counterStart, counterEnd;
};

struct canout_chcfg_t {
    int16_t source;  // value record index; -1 constant, -2 counter, -3 checksum place-holder
    uint8_t scaling;
    uint8_t fieldShift;
    uint8_t rightShift;
    uint8_t bytes;
    uint8_t bytesM1;
    uint8_t msbIndex;
    int8_t step;
    uint8_t lsbMask, msbMask, lsbMaskN, msbMaskN;
    uint8_t maskShift;
    uint32_t srcMask;
    uint32_t constant;
    float factor, offset;
    double minimum, maximum;
    uint16_t srcType, dstType;
};

struct canout_row_t {
    uint32_t firstChan, endChan;
};

struct canout_rec_t {
    uint32_t address;
    canout_mlist_t* list;
    uint32_t raster;
    uint16_t size;
    uint16_t offset;
};

struct canout_event_t {
    uint32_t address;
    uint32_t mask;
    uint8_t maskShift;
    canout_mlist_t* list;
    uint16_t offset;
    uint8_t edge;  // bit 0 rising, bit 1 falling
    uint8_t prevState;
    uint8_t prevValid;
    canout_mb_t* mb;
};

namespace canout {

extern canout_mb_t MBs[CANOUT_MAILBOXES];
extern canout_chcfg_t* chans;
extern canout_row_t* rows;
extern canout_rec_t recs[CANOUT_SIGNALS];
extern uint32_t recCount;
extern canout_event_t events[CANOUT_MAILBOXES];
extern uint32_t eventCount;
extern canout_mlist_t* mlists[CANOUT_PIDS];
extern canout_mb_t* rasterHead[CANOUT_RASTERS];
extern canout_mb_t* prioHead[2];
extern float rateLimit[2];
extern float credit[2];
extern uint16_t startDelay[2];
extern std::atomic<uint32_t> sentCount[2];
extern std::atomic<bool> stopped;
extern std::atomic<uint32_t> measErrors;
extern gw_client_t* client;
extern uint32_t mbCount;

uint32_t prio(uint32_t identifier);
// Inserts into a list linked through the given member, in descending priority.
void insertByPrio(canout_mb_t** head, canout_mb_t* mb, canout_mb_t* canout_mb_t::*link);
void freeLists();

}  // namespace canout
