// The peer table of the CAN modules.
#include "inputs/can_peers.h"

#include "bus/chan_data.h"

namespace {
// Keeps one process-wide copy of the peer table; can_setPeers should fill it before the other
// functions are used, because until then its entries are null and can_maxIntf answers 2.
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

void can_readChanData(XmlScan* scan, CanEventChannel* out) {
    XmlTok_t tok{};
    const ChanData chan(scan, &tok);
    out->address = chan.address();
    out->mask = chan.mask();
    out->dtype = chan.valueType();
    for (int i = 0; i < 6; ++i) {
        out->coeff[i] = chan.coeff(i);
    }
}
