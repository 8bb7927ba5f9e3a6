// XCP on UDP: per connection a receive task owning the socket and a send task draining the
// connection's transmit queue; data packets are packed into datagrams of at most 255 bytes.
#pragma once

#include <cstdint>

// Binds the socket (bind address and port in host order) and starts both tasks; 0 success, 1
// failure (logged). The socket is bound before the call returns.
uint8_t xcpEthInit(uint32_t connection, uint32_t bindAddress, uint16_t port);
int xcpEthDtoFlush(uint32_t connection);
int xcpEthReset(uint32_t connection);
void xcpEth_100ms(uint32_t connection);
// The order of the transmit path. Every message is counted while it waits for the send task
// (+1 before it is queued, -1 when the queue refused it). A response or event packet (type 0)
// that finds nothing counted nor staged ahead of it is sent at once by the calling task, with
// the next response counter, and true is returned (a failed send is logged); false: queue it.
void xcpEthQueueing(uint32_t connection, int delta);
bool xcpEthSendNow(uint32_t connection, const uint8_t* msg);
// Wakes the receive task to handle the master-present expiry (safe from any context).
void xcpEthNotifyTimeout(uint32_t connection);
// The socket registry (10 sockets).
int xcpSocket_get(int domain, int type, int protocol);
int xcpSocket_close(int fd);
uint8_t xcpSocket_isShutdown();
// The end of the registry: marks the shutdown, closes every socket still registered (last
// first) and ends the receive tasks. Runs once, at the end of the process or of the unit.
void xcpSocket_shutdown();
