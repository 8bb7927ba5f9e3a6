// The peer table of the CAN modules.
#include "inputs/can_peers.h"

namespace {
CanPeers g_peers{};
}

void can_setPeers(const CanPeers& peers) {
    g_peers = peers;
}

const CanPeers& can_peers() {
    return g_peers;
}

uint32_t can_maxIntf() {
    return g_peers.pinConfig_getCANmaxIntf != nullptr ? g_peers.pinConfig_getCANmaxIntf() : 2;
}
