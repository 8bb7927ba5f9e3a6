// Receivers of the network transport (CI and DK streams, DK datagrams); folder-only.
#pragma once

#include "bus/vqscom/basecom2_internal.h"

namespace bc2 {

// One command off the CI stream; false when the stream failed or closed.
bool bc_ci_receive(bc2_channel_t* ch);
// One data frame off the DK stream; false when the stream failed, closed or is out of step.
bool bc_dk_receive(bc2_channel_t* ch);
// The task that receives data datagrams.
void BC2_dk_udp_listen();

}  // namespace bc2
