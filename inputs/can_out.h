// CAN output: measurement values, constants, rolling counters and checksums assembled into CAN
// frames and sent per raster (1 ms to 1 s) or on an edge of an event channel, with rows of
// multiplexed mailboxes, a start delay and an optional rate limit per interface. The
// configuration (2 interfaces, 128 mailboxes, 400 signals) is compiled once by CanOut_init into
// the runtime records; the values come from measurement lists at the gateway.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t CANOUT_MAILBOXES = 128;
inline constexpr uint32_t CANOUT_SIGNALS = 400;
inline constexpr uint32_t CANOUT_RASTERS = 20;
inline constexpr uint32_t CANOUT_PIDS = 64;
inline constexpr uint32_t CANOUT_FREE = 0xFFFF;  // mailbox of a free signal record
inline constexpr uint32_t CANOUT_LIST_ENTRIES = 100;  // a list with more opens the next one

// Value types of measurements (the consumers' type codes).
enum canout_dtype_e : uint32_t {
    CANOUT_SINT8 = 0,
    CANOUT_UINT8 = 1,
    CANOUT_SINT16 = 2,
    CANOUT_UINT16 = 3,
    CANOUT_SINT32 = 4,
    CANOUT_UINT32 = 5,
    CANOUT_FLOAT = 6,
    CANOUT_BOOL = 7,
};

// Signal kinds.
enum canout_kind_e : uint32_t {
    CANOUT_SIGNAL = 0,
    CANOUT_MUX = 1,
    CANOUT_MUX_SIGNAL = 2,
    CANOUT_COUNTER = 3,
    CANOUT_CHECKSUM = 4,
    CANOUT_CONSTANT = 5,
    CANOUT_MUX_CONSTANT = 6,
};

struct CanOutIntfConf_t {
    float rateLimt;  // frames per ms, 0 unlimited
    uint16_t startDelay;
};

struct CanOutMailBoxConf_t {
    uint32_t intf;  // 255 not configured
    uint32_t identifier;
    uint32_t dlc;
    uint32_t length;
    uint8_t fdf;
    uint8_t brs;
    int32_t raster;  // 0..9 periodic (11 lap); negative event-driven
    uint32_t edge;   // 0 rising, 1 falling, 2 both
    uint32_t evAddress;
    uint32_t evMask;
    uint32_t evType;
    int32_t evCoeff[6];
};

struct CanOutSignalConf_t {
    uint32_t kind;
    uint32_t mailbox;  // 0xFFFF free
    uint32_t address;
    uint32_t dtype;
    uint16_t sBit;
    uint32_t len;
    uint32_t bigEndian;
    uint32_t isSigned;
    uint32_t isFloat;
    uint32_t mask;
    float factor;
    float offset;
    uint32_t RCValue;
    uint32_t rightShift;
    uint32_t constant;
    uint32_t chksumType;
    uint64_t chksumMask;
    uint32_t counterStart;
    uint32_t counterEnd;
};

extern CanOutIntfConf_t CanOutIntfConf[2];
extern CanOutMailBoxConf_t CanOutMailBoxConf[CANOUT_MAILBOXES];
extern CanOutSignalConf_t CanOutSignalConf[CANOUT_SIGNALS];

void CanOut_initConfig();
void CanOut_CfgMat_configure();
// 0 built, 1 refused (logged; nothing is ever sent then).
uint8_t CanOut_init();

uint8_t CanOut_send_message(uint32_t raster);
// Whether any message is sent in this raster (CanOut_send_message has anything to send); 0 while
// the output is stopped. Callable from any task.
uint8_t CanOut_rasterHasMessages(uint32_t raster);
void CanOut_event_message();
void CanOut_stop();
uint8_t CanOut_shutdown_all();
uint8_t canOut_calcChksum(uint32_t type, uint64_t mask, uint32_t length, const uint8_t* frame);
void canOut_calcChksum_ini();
double CanOut_convert(uint32_t x, uint32_t type);
// An event coefficient truncated to an integer, saturated at the i32 limits (NaN gives 0).
int32_t CanOut_truncCoeff(double c);

// Gateway callbacks (the context is the measurement list).
uint16_t CanOut_man_meas_read(uint32_t error, void* sample, void* list);
uint16_t CanOut_man_meas_start(uint32_t error, void* data, void* list);
uint16_t CanOut_man_meas_stop(uint32_t error, void* data, void* list);
uint16_t CanOut_man_meas_tout(uint32_t error, void* data, void* list);

// Diagnostics and tests.
uint32_t CanOut_sentCount(uint32_t intf);
uint32_t CanOut_measErrors();
uint32_t CanOut_mailboxCount();
uint32_t CanOut_listCount();
