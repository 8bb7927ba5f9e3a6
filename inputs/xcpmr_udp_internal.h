// The XCP master's UDP transport: per instance one socket connected to its slave, packets framed
// with the XCP-on-Ethernet header (LEN and CTR, Intel order), several packets to a datagram.
#pragma once

#include <cstdint>

struct xcpmr_udp_t;

// A socket connected to the slave at address:port (host order) in *udp: 0, or -1 (logged). *udp
// is set once the transport could be allocated, also when its socket then fails, and goes with
// xcpmrUdp_close.
int xcpmrUdp_init(xcpmr_udp_t** udp, uint32_t address, uint16_t port);
// One packet of at most MR_MSG_BYTES (longer ones are cut) in a datagram of its own; 0, or -1
// when the send fails (logged).
int xcpmrUdp_send(xcpmr_udp_t* u, const uint8_t* p, uint32_t n);
// The next packet of the current datagram, or of the next one; 0 or -1 (*len 0). The packet
// stays valid until the next call.
int xcpmrUdp_receive(xcpmr_udp_t* u, uint8_t** packet, uint32_t* len);
// Tells the receiving task to stop and shuts the socket down, so that it leaves its wait.
void xcpmrUdp_halt(xcpmr_udp_t* u);
bool xcpmrUdp_halted(const xcpmr_udp_t* u);
// The socket closed and the transport freed (null: nothing).
void xcpmrUdp_close(xcpmr_udp_t* u);
// The local port of the socket (0: none, or not yet sent from).
uint16_t xcpmrUdp_localPort(const xcpmr_udp_t* u);
