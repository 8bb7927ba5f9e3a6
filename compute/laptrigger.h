// Lap-trigger master and receiver: the master announces every lap, lap-counter correction and,
// on request, its lap status to every unit (itself included, through its own command queue);
// every unit moves its counters, lap raster, lap stack and status block along for the signals of
// the configured master. A unit that starts late asks the master for its counters.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

inline constexpr uint32_t LAPTRIG_EVENT = 0xFFFFFFFF;
inline constexpr uint32_t LAPTRIG_PERIODIC = 0xFFFFFFFE;
inline constexpr uint32_t LAPTRIG_UPDATE = 0xFFFFFFFD;
inline constexpr uint16_t LAPTRIG_PAYLOAD = 16;

// Later modules reached from the receiver (null entries: not in this build).
#define LAP_TRIGGER_PEERS_MEMBERS(X)                                                              \
    X(float, awm_0x0A_fuelcons_setLaptrigger, ())                                                 \
    X(void, sb_lapstack_add_entry, (uint16_t lap, uint32_t laptime, float fuel))                  \
    X(void, sblk_task_laptrigger, (uint16_t lap, uint16_t outing, uint32_t ts, uint32_t laptime)) \
    X(uint8_t, awm_0x08_lapfunc_configured, ())                                                   \
    X(void, awm_0x08_lapfunc_checkOutCtr, ())

struct LapTriggerPeers {
    LAP_TRIGGER_PEERS_MEMBERS(PEER_MEMBER)
};
void laptrigger_setPeers(const LapTriggerPeers& peers);

extern uint32_t laptime_master;
extern uint32_t laptimestamp_master;
extern uint16_t outctr_master;
extern uint16_t actlap_master;
extern uint8_t laptrg_master_vars_valid;
extern uint32_t laptimeold_slave;
extern uint16_t outctr_slave;
extern uint16_t actlap_slave;
extern uint32_t laptimestamp_slave;

void laptrigger_init(uint16_t lap, uint16_t outing, float laptimeSeconds);
void laptrigger_event(uint16_t lap, uint16_t outing, float laptimeSeconds);
void laptrigger_update(uint16_t lap, uint16_t outing, float laptimeSeconds);
void laptrigger_meas(uint8_t* msg);
void laptrigger_get_info_cmd(uint8_t* msg);
void laptrigger_signal_cmd(uint8_t* msg);
void laptrigger_get_info_req(uint32_t tag);
void laptrigger_get_info_reply_cmd(uint8_t* msg);
void laptrigger_meas_req();
uint32_t laptrigger_getLapTimeStamp();
void laptrigger_check_outctr_cmd(uint8_t* msg);
void laptrigger_check_outctr();
// Registers the handlers 0x1200..0x1204 with the command interface.
void laptrigger_registerCommands();
// Lap time in 1/100 s: rounded half away from zero, negative values give 0.
uint32_t laptrigger_hundredths(float seconds);
