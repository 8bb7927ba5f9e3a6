// The CCP and XCP masters' configuration as their tests start from it: no instance (all off,
// no start condition, no start delay, Intel order; XCP on CAN), no DAQ row owned, no channel;
// and a channel set in one call.
#pragma once

#include <cstdint>

#include "frame/cal_layout.h"
#include "inputs/ccpmr.h"
#include "inputs/xcpmr.h"

namespace mrtest {

// The DAQ rows and channels of one master's configuration.
struct Tables {
    uint32_t rows;
    uint32_t channels;
    uint8_t* rowOwner;
    uint32_t* adr;
    uint8_t* size;
    uint8_t* daq;
    uint32_t* timeout;
};

inline Tables ccpTables() {
    return Tables{CCPMR_DAQ_ROWS,
                  CCPMR_CHANNELS,
                  cal_CfgMat_CcpMr_DAQ_MRID(),
                  cal_CfgMat_CcpMr_CHAN_ADR(),
                  cal_CfgMat_CcpMr_CHAN_SIZE(),
                  cal_CfgMat_CcpMr_CHAN_DAQ(),
                  cal_CfgMat_CcpMr_CHAN_TIMEOUT()};
}

inline Tables xcpTables() {
    return Tables{XCPMR_DAQ_ROWS,
                  XCPMR_CHANNELS,
                  cal_CfgMat_XcpMr_DAQ_MRID(),
                  cal_CfgMat_XcpMr_CHAN_ADR(),
                  cal_CfgMat_XcpMr_CHAN_SIZE(),
                  cal_CfgMat_XcpMr_CHAN_DAQ(),
                  cal_CfgMat_XcpMr_CHAN_TIMEOUT()};
}

// No row owned by an instance, no channel configured (and none supervised).
inline void clearRowsAndChannels(const Tables& t) {
    for (uint32_t r = 0; r < t.rows; ++r) {
        t.rowOwner[r] = 0xFF;
    }
    for (uint32_t c = 0; c < t.channels; ++c) {
        t.size[c] = 0;
        t.daq[c] = 0xFF;
        t.timeout[c] = 0xFFFFFFFF;
    }
}

inline void channel(const Tables& t, uint32_t c, uint32_t adr, uint8_t size, uint8_t daq) {
    t.adr[c] = adr;
    t.size[c] = size;
    t.daq[c] = daq;
}

}  // namespace mrtest

namespace ccptest {

inline void ccpmrConfigClear() {
    for (uint32_t i = 0; i < CCPMR_INSTANCES; ++i) {
        cal_CfgMat_CcpMr_CANINT()[i] = 0xFF;
        cal_CfgMat_CcpMr_ACTIVE()[i] = 0;
        cal_CfgMat_CcpMr_STARTDELAY()[i] = 0;
        cal_CfgMat_CcpMr_Cond1_Adr()[i] = 0xFFFFFFFF;
        cal_CfgMat_CcpMr_Cond2_Adr()[i] = 0xFFFFFFFF;
        cal_CfgMat_CcpMr_BIGENDIAN()[i] = 0;
    }
    mrtest::clearRowsAndChannels(mrtest::ccpTables());
    for (uint32_t c = 0; c < CCPMR_CHANNELS; ++c) {
        cal_CfgMat_CcpMr_CHAN_DEFAULT()[c] = 0;
    }
}

}  // namespace ccptest

namespace xcptest {

inline void xcpmrConfigClear() {
    for (uint32_t i = 0; i < XCPMR_INSTANCES; ++i) {
        cal_CfgMat_XcpMr_ACTIVE()[i] = 0xFF;
        cal_CfgMat_XcpMr_TransportLayer()[i] = 1;
        cal_CfgMat_XcpMr_STARTDELAY()[i] = 0;
        cal_CfgMat_XcpMr_Cond_Adr()[i] = 0xFFFFFFFF;
        cal_CfgMat_XcpMr_BIGENDIAN()[i] = 0;
    }
    mrtest::clearRowsAndChannels(mrtest::xcpTables());
}

inline void xcpmrChannel(uint32_t c, uint32_t adr, uint8_t size, uint8_t daq) {
    mrtest::channel(mrtest::xcpTables(), c, adr, size, daq);
}

}  // namespace xcptest
