// Framers of the network transport (data frames gathered into blocks); not for other modules.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "bus/vqscom/basecom2_internal.h"

namespace bc2 {

// Empties the framer (made on first use) and sets its type.
void framer_ini(bc2_framer_t* f, uint32_t type);

enum class SendResult { All, Error, Partial };

// Sends the unsent part of the current block; the framer's mutex is held.
SendResult framer_send(bc2_framer_t* f, int sock, const sockaddr_in* udp_to, int* taken_bytes);

// Appends a frame to a framer, sending the current block first when the frame does not fit.
// Returns 1 when a block went out completely; *taken whether the frame is in a block now.
int framer_put(bc2_channel_t* ch, bc2_framer_t* f, int sock, const sockaddr_in* udp_to,
               const uint8_t* header, const uint8_t* payload, bool online, bool* taken);

}  // namespace bc2
