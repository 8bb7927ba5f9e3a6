// CCP master: reads up to two engine control units over CAN. Channels configured in the
// calibration memory are packed into the ODTs of their DAQ lists; while its start condition
// holds an instance connects, sets the lists up and starts them, and the ECU's DAQ frames update
// 200 value slots (measurement address class 29). Lists of one DAQ list's channels are sampled
// each time that DAQ list has been received completely.
#pragma once

#include <cstdint>

#include "bus/gw_meas.h"
#include "inputs/mr_frame.h"

inline constexpr uint32_t CCPMR_INSTANCES = 2;
inline constexpr uint32_t CCPMR_DAQ_ROWS = 20;
inline constexpr uint32_t CCPMR_CHANNELS = 200;
inline constexpr uint32_t CCPMR_CLASS = 29;

enum ccpmr_status_e : uint8_t {
    CCPMR_ST_RESET = MR_ST_RESET,
    CCPMR_ST_STOPPING = MR_ST_STOPPING,
    CCPMR_ST_IDLE = MR_ST_IDLE,
    CCPMR_ST_SETUP = MR_ST_SETUP,
    CCPMR_ST_RUNNING = MR_ST_RUNNING,
    CCPMR_ST_ERROR = MR_ST_ERROR,
};

extern uint32_t ccpmr_measdata[CCPMR_CHANNELS];
extern uint32_t ccpmr_timeout[CCPMR_CHANNELS];
extern const gw_callback_list_t ccpmr_callbacks;

int ccpmr_ini();
void ccpmr_10ms();
uintptr_t ccpmr_GetAddr(uint32_t address);
int ccpmr_checkMeasList(const int32_t* items, uint32_t bytes, mr_daq_t** daq, bool swap);
mr_unlink_fn ccpmr_measlist_create(meas_man_list_t* list, mr_daq_t* daq);
void ccpmr_measlist_destroy(meas_man_list_t* list);
// The measurement manager's peer for the lists on this master's channels.
[[nodiscard]] MeasManMasterPeer ccpmr_measPeer();
void ccpmr_RxHandler(uintptr_t user, uint32_t identifier, uint8_t format, uint32_t dlc,
                     const uint8_t* data);
void ccpmr_DaqHandler(uintptr_t user, uint32_t identifier, uint8_t format, uint32_t dlc,
                      const uint8_t* data);

// Diagnostics: what the CAN context could not queue, and DAQ frames that were not taken.
struct ccpmr_counts_t {
    uint32_t rxDropped;   // answers lost to a full instance queue
    uint32_t daqDropped;  // DAQ frames lost to a full DAQ queue
    uint32_t daqIgnored;  // DAQ frames outside a started list's PIDs, or too short
    uint32_t negative;    // negative or out-of-sequence answers
};
ccpmr_counts_t ccpmr_counts();
// The DAQ record of instance i's k-th DAQ list (tests and the measurement server).
mr_daq_t* ccpmr_daq(uint32_t instance, uint32_t k);
