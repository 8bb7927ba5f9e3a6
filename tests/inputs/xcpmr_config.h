// The XCP master's configuration as its tests start from it: no instance (all off, on CAN, no
// start condition, no start delay, Intel order), no DAQ row, no channel; and a channel set in
// one call.
#pragma once

#include <cstdint>

#include "frame/cal_layout.h"
#include "inputs/xcpmr.h"

namespace xcptest {

inline void xcpmrConfigClear() {
    for (uint32_t i = 0; i < XCPMR_INSTANCES; ++i) {
        cal_CfgMat_XcpMr_ACTIVE()[i] = 0xFF;
        cal_CfgMat_XcpMr_TransportLayer()[i] = 1;
        cal_CfgMat_XcpMr_STARTDELAY()[i] = 0;
        cal_CfgMat_XcpMr_Cond_Adr()[i] = 0xFFFFFFFF;
        cal_CfgMat_XcpMr_BIGENDIAN()[i] = 0;
    }
    for (uint32_t r = 0; r < XCPMR_DAQ_ROWS; ++r) {
        cal_CfgMat_XcpMr_DAQ_MRID()[r] = 0xFF;
    }
    for (uint32_t c = 0; c < XCPMR_CHANNELS; ++c) {
        cal_CfgMat_XcpMr_CHAN_SIZE()[c] = 0;
        cal_CfgMat_XcpMr_CHAN_DAQ()[c] = 0xFF;
        cal_CfgMat_XcpMr_CHAN_TIMEOUT()[c] = 0xFFFFFFFF;
    }
}

inline void xcpmrChannel(uint32_t c, uint32_t adr, uint8_t size, uint8_t daq) {
    cal_CfgMat_XcpMr_CHAN_ADR()[c] = adr;
    cal_CfgMat_XcpMr_CHAN_SIZE()[c] = size;
    cal_CfgMat_XcpMr_CHAN_DAQ()[c] = daq;
}

}  // namespace xcptest
