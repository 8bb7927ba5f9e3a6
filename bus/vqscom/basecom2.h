// Network transport of the measurement bus: presence, command and data channels to the peers of
// the vehicle network. Until the peer connections are built, only the own PID is known: it is
// always connected and has the own protocol version.
#pragma once

#include <cstdint>

// The protocol version of this process.
inline constexpr uint16_t BC2_OWN_VERSION = 0x0204;

// True when both the command and the data channel to the PID are up; always true for the own PID.
bool BC2_connected(uint16_t pid);
// 0: the PID supports the capability (0: 0x0202, 1: 0x0203, 2: 0x0204); 1: it does not (or the
// capability is unknown); 2: the PID is not connected.
uint8_t BC2_getRemoteCapabilty(uint16_t pid, uint8_t capability);
