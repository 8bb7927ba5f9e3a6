// Multicast commands of the network transport (to all participants); folder-only.
#pragma once

namespace bc2 {

// The task that receives the commands to all participants; it makes the multicast channel that
// sends them.
void BC2_CI_MC_listen();

}  // namespace bc2
