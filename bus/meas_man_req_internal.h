// Measurement list requests: the address family (commands 0x500 to 0x506) and the name family
// (0x510 to 0x518), served by every process for the consumers of this process, of the unit's
// other processes and of peer devices, and the requesting side of the name family.
#pragma once

#include <cstdint>

// Registers the command handlers (from meas_man_ini).
void meas_man_req_register();
// Ages the receiving FIFOs reserved for name requests that were never answered (10 ms).
void meas_man_req_10ms();

// Address family, server side.
void meas_man_create(uint8_t* msg);                 // 0x500
void meas_man_openreply(uint8_t* msg);              // completion 0x107 of the path request
void meas_man_break(uint8_t* msg);                  // 0x502
void meas_man_speed(uint8_t* msg);                  // 0x503
void meas_man_kill_my_measurements(uint8_t* msg);   // 0x504
void meas_man_get_measurement_state(uint8_t* msg);  // 0x505

// Name family, server side.
void meas_man_create2_cmd(uint8_t* msg);             // 0x510
void meas_man_break2(uint8_t* msg);                  // 0x512
void meas_man_speed2(uint8_t* msg);                  // 0x514
void meas_man_get_measurement_state2(uint8_t* msg);  // 0x516

// Name family, requesting side. 1 if 0x510 was sent.
int meas_man_create2(uint32_t reference, const char* names, uint16_t provider_pid, uint16_t raster,
                     uint16_t divisor, uint16_t names_length, uint16_t name_count, uint16_t slots,
                     uint16_t flags);
void meas_man_meas2_create_reply(uint8_t* msg);            // 0x511
void meas_man_break2_reply(uint8_t* msg);                  // 0x513
void meas_man_speed2_reply(uint8_t* msg);                  // 0x515
void meas_man_get_measurement_state2_reply(uint8_t* msg);  // 0x517

// The IEEE single in big-endian byte order (as it stands in memory).
uint32_t htonl_float(float value);
// Receiving FIFO handles reserved for name requests and not yet answered.
uint32_t meas_man_req_reserved_count();
