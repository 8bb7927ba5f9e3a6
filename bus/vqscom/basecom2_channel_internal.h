// Command and data channels of the network transport and their connection; folder-only.
#pragma once

#include <cstdint>

#include "bus/vqscom/basecom2_internal.h"

namespace bc2 {

// A channel record of the host and type (0 CI, 1 DK), or null when it cannot be made.
bc2_channel_t* create_channel(bc2_host_t* host, uint32_t type);
// Wakes the channel's receive task out of its connection and empties its framers.
void BC2_disconnect(bc2_channel_t* ch);
// Brings the channel of the type up to a peer whose presence names the own PID.
void BC2_connect_manager(bc2_host_t* host, uint32_t type);
// The listening daemon of the type: accepts the connections of known peers.
void BC2_connect_passive(uint32_t type);

}  // namespace bc2
