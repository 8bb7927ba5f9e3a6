// Telemetry: the newest values of a configured set of channels as a stream of short frames to
// the telemetry unit, by UDP or over the serial port "/tyCo/0". The channels form one fast block,
// sent in every frame, and up to seven slow blocks, of which each frame carries one in turn.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

class ChanData;

struct tele_config {
    uint32_t baudrate;
    uint32_t datarate;  // kbit/s of the network link; 0 for none
    uint32_t header_word;
    uint32_t target_addr;  // IPv4, network byte order
    uint16_t target_port;  // host order
    uint8_t mode;          // 1 serial port, 2 UDP
    uint8_t gap;           // ms between serial frames
    uint8_t header_byte;
    ChanData* lapdist_chan;
    ChanData* lat_chan;
    ChanData* lon_chan;
    ChanData* enable_chan;  // null: always on
    uint32_t configured;
};

// One measurement list of the logging application whose values telemetry sends.
struct tele_entry_t {
    uint16_t sample_size;   // bytes, with the 4-byte time stamp
    uint16_t pid;           // provider
    uint8_t slow_block;     // 1 to 7 for the entries of a slow block
    uint32_t list_ref;      // not 0 once the list exists
    const uint8_t* newest;  // newest sample, null before the first
    uint8_t started;
};
struct tele_block_t {
    const tele_entry_t* first;  // null: the block is absent
    uint16_t count;
};
inline constexpr int TELE_BLOCKS = 8;
// The channel table, filled by the logging application; block 0 is the fast block.
extern tele_block_t tele[TELE_BLOCKS];

// The telemetry part of the logging application's measurement configuration.
struct tele_meas_config {
    int16_t kind;  // 0 none, 1 frame telemetry
    tele_config* config;
};

inline constexpr uint32_t TELE_MAX_FRAME = 255;  // L and the fast block length are bytes
inline constexpr uint32_t TELE_MAX_SLOW_BLOCK = 400;

// What telemetry needs of the board inputs. Null: the serial port is assigned to telemetry,
// digital input 3 is clear.
#define TELE_PEERS_MEMBERS(X)                     \
    X(uint8_t, pinConfig_getRS232TeleEnabled, ()) \
    X(uint8_t, digital_ioIn, (uint32_t channel))

struct TelePeers {
    TELE_PEERS_MEMBERS(PEER_MEMBER)
};
void tele_setPeers(const TelePeers& peers);

void tele_app_ini();
uint8_t tele_app_start(tele_meas_config** cfg);
void tele_app_stop();
int tele_func();
int kernoTele_func();
void tele_task();
// The configuration of the last start (the modem link reads its channels and target).
const tele_config* tele_getConfig();
