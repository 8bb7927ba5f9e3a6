// XCP master: reads up to eight control units over XCP on CAN or UDP. The twin of the CCP master:
// the configured channels (up to 1000, measurement address class 28) are packed into dynamic DAQ
// lists that each instance allocates, fills and starts on its slave; DAQ packets update the value
// slots and the DAQ-synchronous measurement lists.
#pragma once

#include <cstdint>

#include "bus/gw_meas.h"
#include "inputs/mr_frame.h"

inline constexpr uint32_t XCPMR_INSTANCES = 8;
inline constexpr uint32_t XCPMR_DAQ_ROWS = 32;
inline constexpr uint32_t XCPMR_CHANNELS = 1000;
inline constexpr uint32_t XCPMR_CLASS = 28;
inline constexpr uint8_t XCPMR_ST_SETUP_FAILED = 7;

extern uint32_t xcpmr_measdata[XCPMR_CHANNELS];
extern uint32_t xcpmr_timeout[XCPMR_CHANNELS];
extern const gw_callback_list_t xcpmr_callbacks;

int xcpmr_ini();
void xcpmr_10ms();
uintptr_t xcpmr_GetAddr(uint32_t address);
int xcpmr_checkMeasList(const int32_t* items, uint32_t bytes, mr_daq_t** daq, bool swap);
mr_unlink_fn xcpmr_measlist_create(meas_man_list_t* list, mr_daq_t* daq);
void xcpmr_measlist_destroy(meas_man_list_t* list);
// The measurement manager's peer for the lists on this master's channels.
[[nodiscard]] MeasManMasterPeer xcpmr_measPeer();
void xcpmr_RxHandler(uintptr_t user, uint32_t identifier, uint8_t format, uint32_t dlc,
                     const uint8_t* data);
void xcpmr_DaqHandler(uintptr_t user, uint32_t identifier, uint8_t format, uint32_t dlc,
                      const uint8_t* data);

struct xcpmr_counts_t {
    uint32_t rxDropped;   // answers lost to a full instance queue
    uint32_t daqDropped;  // DAQ packets lost to a full DAQ queue
    uint32_t daqIgnored;  // PIDs no list was given, lists not started, packets too short
    uint32_t failures;    // missing answers and error packets
};
xcpmr_counts_t xcpmr_counts();
mr_daq_t* xcpmr_daq(uint32_t instance, uint32_t k);
