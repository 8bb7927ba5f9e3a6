// Network transport of the measurement bus: presence, command and data channels to the peers of
// the vehicle network. Each participant announces itself by a presence datagram every 200 ms;
// with each peer that hears it the transport keeps a command channel "CI" and a data channel
// "DK" (TCP), data frames also go by UDP, and commands to all participants by multicast. The own
// PID is always connected and has the own protocol version.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The protocol version of this process.
inline constexpr uint16_t BC2_OWN_VERSION = 0x0204;

// Port plan (local ports are offset by the unit's port offset unless noted).
inline constexpr uint16_t BC2_PORT_PRESENCE = 9850;  // presence group port, no offset
inline constexpr uint16_t BC2_PORT_PRESENCE_TX = 9851;
inline constexpr uint16_t BC2_PORT_DK_UDP_RX = 9852;
inline constexpr uint16_t BC2_PORT_DK_UDP_TX = 9853;
inline constexpr uint16_t BC2_PORT_CI_LISTEN = 9860;
inline constexpr uint16_t BC2_PORT_DK_LISTEN = 9861;
inline constexpr uint16_t BC2_PORT_CI_CONNECT = 9862;
inline constexpr uint16_t BC2_PORT_DK_CONNECT = 9863;
inline constexpr uint16_t BC2_PORT_CI_MC = 9870;  // multicast commands, no offset
inline constexpr const char* BC2_GROUP_PRESENCE = "239.239.239.200";
inline constexpr const char* BC2_GROUP_CI = "239.239.239.201";

inline constexpr size_t BC2_PRESENCE_SIZE = 60;
// The shortest presence a peer sends (version 0x0200 has no version or port-offset field).
inline constexpr size_t BC2_PRESENCE_MIN = 56;
inline constexpr size_t BC2_BLOCK_SIZE = 1472;
inline constexpr size_t BC2_MAX_FRAME_PAYLOAD = BC2_BLOCK_SIZE - 8;  // 1464
inline constexpr uint16_t BC2_PIDS = 64;
// A peer's time-out beyond this is taken as this (ms), so the remaining time cannot overflow.
inline constexpr uint32_t BC2_MAX_PEER_TIMEOUT_MS = 60000;

// Presence datagram, decoded (wire: 60 bytes big-endian, see bc2_presence_read).
struct bc2_presence_t {
    uint32_t address;  // network byte order
    uint16_t pid;
    uint32_t timeout_ms;
    uint64_t detected;
    uint64_t cmd_mask;
    uint64_t data_mask;
    uint32_t interval;
    uint32_t sequence;
    uint16_t version;      // 0x0200 for a datagram shorter than 57 bytes
    uint16_t port_offset;  // 0 below version 0x0202
};
void bc2_presence_write(const bc2_presence_t& p, uint8_t out[BC2_PRESENCE_SIZE]);
// False for a datagram shorter than BC2_PRESENCE_MIN. Fields beyond a short datagram read as 0.
bool bc2_presence_read(const uint8_t* data, size_t size, bc2_presence_t* out);

// Start and stop.
void BC2_init();
// Sets the stop flag, wakes every task of the transport and waits until they ended; every
// socket of the transport is closed afterwards.
void BC2_stop();

uint64_t comint_get_connect_mask();
uint64_t udp_get_detect_mask();
uint64_t dk_get_connect_mask();
// True when both the command and the data channel to the PID are up; always true for the own PID.
bool BC2_connected(uint16_t pid);
// 0: the PID supports the capability (0: 0x0202, 1: 0x0203, 2: 0x0204); 1: it does not (or the
// capability is unknown); 2: the PID is not connected.
uint8_t BC2_getRemoteCapabilty(uint16_t pid, uint8_t capability);
// The multicast command listener has its socket: commands for all participants can leave.
bool comint_status();

struct bc2_debug_pid_t {
    uint32_t sequence;
    uint8_t cmd_state;
    uint8_t data_state;
    uint16_t cmd_sent, cmd_send_err, cmd_received, cmd_recv_err;
    uint16_t data_online_sent, data_sent, data_send_err, data_datagrams, data_received,
        data_recv_err;
    uint16_t version;
};
struct bc2_debug_glob_t {
    uint32_t sequence;
    uint16_t presence_received;
    uint16_t mc_received;
    uint16_t mc_recv_err;
};
int BC2_debugoutPID(uint16_t pid, bc2_debug_pid_t* record);
int BC2_debugoutGlob(bc2_debug_glob_t* record);

// Frame senders (wire-order headers). 1 sent / taken, 0 not.
int comint_put_eth(const uint8_t* msg);
int comint_put_locSock(const uint8_t* msg);
// 1 when a block went out completely in this call. *taken (may be null) tells whether the frame
// itself is in a block now.
int dyncom_send_eth(const uint8_t* header, const uint8_t* payload, bool* taken = nullptr);
int dyncom_send_eth_online(const uint8_t* header, const uint8_t* payload, bool* taken = nullptr);
void Dynkom_flush_eth(int mode);

// A multicast datagram is one whole command: header and exactly its payload length.
bool bc2_mc_command_ok(const uint8_t* data, size_t size);

// Parsing of a received UDP data datagram: calls deliver(header, payload) for every whole frame
// from the start; stops at the first frame that would run past the end. Returns the frame count.
size_t bc2_walk_frames(const uint8_t* data, size_t size,
                       void (*deliver)(void* ctx, const uint8_t* hdr, const uint8_t* payload),
                       void* ctx);
