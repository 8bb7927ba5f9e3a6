// ABS unit interface: the unit's status frames (0x343 wheel speeds, 0x5C0 pressures and lamps,
// 0x541 accelerations) into signal-page variables, and the diagnostic client on 0x701/0x702 over
// the encrypted TinyCan connection: error-memory read-out and delete, wheel checks, bleeding.
//
// The connection's key text (16 characters) and connect text (7 characters) are agreed with the
// unit and come from the host settings UNIT_ABS_KEY and UNIT_ABS_CONNECT; they are never logged.
#pragma once

#include <cstdint>

// Takes UNIT_ABS_KEY and UNIT_ABS_CONNECT out of the process environment into the client's own
// store (a setting absent keeps the text taken before). The process calls it once at start-up,
// before any other thread runs; the client's set-up calls it again.
void absdiag_takeSecrets();

// Menu side.
void absdiag_intf_init(uint8_t interface);
int absdiag_intf_req(uint8_t code);  // 0 accepted, 1 a request is pending
int absdiag_intf_status();           // 1 pending, 0 done, -1 failed
void absdiag_intf_10ms();

struct absq9_errmem_quant_t {
    uint16_t id;
    uint8_t type;
    uint8_t occurrences;
    uint16_t pccRecent;
    uint16_t pccFirst;
    uint32_t dbg0;
    uint32_t dbg1;
    uint8_t status;
    float powerOnHours;
    float operatingHours;
    float speed;
    float ubecu;
    float ubvr;
};
struct absq9_errmem_head_t {
    uint32_t count;
    uint32_t bbNumber;
    uint8_t version[6];
    uint16_t pcc;
    uint16_t ids[6];
};

int absq9_diag_prepareErrMemMeasurements();
int absq9_diag_getErrMemQuantized(uint32_t index, absq9_errmem_quant_t* record);
int absq9_diag_getErrMemHead(absq9_errmem_head_t* record);
// The read-out in 6-byte pieces: count = entries x 4 + 2 (0 without a read-out); selector 1 the
// header, 2 the version, 3.. the entries' 24-byte little-endian records, four pieces each.
void absq9_diag_errmem_out(uint32_t selector, uint32_t* count, uint8_t* b0, uint8_t* b1,
                           uint8_t* b2, uint8_t* b3, uint8_t* b4, uint8_t* b5);
// The 24-byte little-endian record of stored entry index; 0 for an entry beyond the read-out.
int absq9_diag_errmem_prepare_dbc(uint32_t index, uint8_t out[24]);

// Client side.
void absq9_diag_setup(uint8_t interface, uint32_t txId, uint8_t txFormat, uint32_t rxId,
                      uint8_t rxFormat);
void absq9_diag_call(uint8_t trigger, uint8_t command, uint8_t subCode, uint8_t* status);
void absCanRx(uintptr_t user, uint32_t identifier, uint8_t format, uint32_t dlc,
              const uint8_t* data);
void absq9_diag_10ms();
