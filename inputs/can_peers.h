// What CAN input, output and their configuration need of modules that are not in this folder's
// layers or not in every build. app/ fills the table at start-up; a null entry means the module
// is not in the build.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

class XmlScan;

// The event channel of a CAN output mailbox, read from the channel binding element that a
// "cfg:/CAN.xml" CanMb holds.
struct CanEventChannel {
    uint32_t address;  // measurement address
    uint32_t mask;
    uint32_t dtype;   // chan_dtype_e
    double coeff[6];  // a to f
};

// The parameter lists are declarations, not expressions.
// clang-format off
#define CAN_PEERS_MEMBERS(X)                                                                      \
    /* Number of CAN interfaces the pin configuration enables (2 when the multi-function serial   \
     * pins carry the second CAN interface, 1 otherwise). Null: both interfaces. */               \
    X(uint32_t, pinConfig_getCANmaxIntf, ())                                                      \
    /* Reads the channel binding element that is the scanner's current start tag (kind "start tag \
     * with attributes" just returned) up to and including its end; throws its message text on an \
     * error. Null: event channels cannot be read, the child is skipped. */                       \
    X(void, chanData_read, (XmlScan* scan, CanEventChannel* out))
// clang-format on

struct CanPeers {
    CAN_PEERS_MEMBERS(PEER_MEMBER)
};

// Reads the channel binding element that is the scanner's current start tag as an event
// channel: what the start-up gives as chanData_read.
void can_readChanData(XmlScan* scan, CanEventChannel* out);

void can_setPeers(const CanPeers& peers);
[[nodiscard]] const CanPeers& can_peers();
// The enabled interface count (2 without a pin configuration).
uint32_t can_maxIntf();
