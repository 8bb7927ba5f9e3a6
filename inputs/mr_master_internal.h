// The master skeleton the CCP and XCP masters share: an instance's common record and status
// codes, the instance task, the DAQ records of the configuration rows, and the teardown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bus/gw_meas.h"
#include "inputs/mr_frame.h"
#include "platform/rtos/rtos.h"

// The gateway callbacks of the start-condition lists.
inline constexpr gw_callback_list_t MR_GW_CALLBACKS = {{{nullptr, 0},
                                                        {mr_meas_read, 0},
                                                        {mr_meas_ok, 0},
                                                        {mr_meas_ok, 0},
                                                        {nullptr, 0},
                                                        {nullptr, 0}}};

// What reaches an instance task: a frame or packet of the slave, or an order of the 10 ms raster.
enum mr_msg_e : uint32_t {
    MR_MSG_FRAME = 0,
    MR_MSG_START = 1,
    MR_MSG_KEEPALIVE = 2,
    MR_MSG_STOP = 3,
    MR_MSG_SYNC = 4,
};
inline constexpr uint32_t MR_MSG_BYTES = 256;
struct mr_msg_t {
    uint32_t type;
    uint8_t frame[MR_MSG_BYTES];
};
// The message size of an instance queue whose frames hold up to cap bytes.
inline constexpr size_t mr_msg_size(uint32_t cap) {
    return offsetof(mr_msg_t, frame) + cap;
}

// What every instance of a master has; each protocol's instance begins with it.
struct mr_inst_t {
    MSG_Q_ID q;
    TASK_ID task;
    mr_daq_t* daqs;
    uint32_t errHold;
    uint32_t keepAlive;
    std::atomic<uint8_t> state;  // also read by the 10 ms raster
    std::atomic<uint16_t> silence;
    uint8_t nr;
    uint8_t fails;
    uint8_t cur;
    uint8_t optional;  // the command sent may go unanswered
    uint8_t be;
    uint8_t ndaq;
};

inline constexpr uint8_t MR_SAME_STATE = 0xFF;
inline constexpr uint8_t MR_NO_STATE = 0xFE;

// The protocol side of a master, which the skeleton drives.
struct mr_proto_t {
    uint8_t* (*status)();
    // The command of the current state: ticks to await its answer, 0 to go on at once with the
    // state it set, negative when nothing is sent.
    int (*send)(mr_inst_t* in);
    // An answer: 0 the next command is due, -1 none is, -2 the answer fails the instance.
    int (*receive)(mr_inst_t* in, const uint8_t* frame);
    // Moves on from an optional command that got no answer.
    void (*skipOptional)(mr_inst_t* in);
    // The state a synchronisation request starts (MR_NO_STATE: not now); null: no such request.
    uint8_t (*syncState)(const mr_inst_t* in);
    // Teardown: before the instance task ends (null: nothing to do), and after it ended: the
    // instance with its DAQ records (mr_inst_free_daqs) and everything else it holds.
    void (*halt)(mr_inst_t* in);
    void (*release)(mr_inst_t* in);
    uint8_t initState;
    uint8_t idleState;
    uint8_t stopState;
    uint8_t keepAliveState;
    uint8_t retryState;  // after a failure below the limit; MR_SAME_STATE: the same command
    std::atomic<uint32_t>* failures;  // counts every failure; null: not counted
    uint32_t msgBytes;                // of an instance queue message
    const char* receiveErrorText;     // "%#x": the error code
    const char* wrongTagText;
    const char* sendErrorText;  // "%s": the error text
};

// The measurement manager's way to a master's DAQ-synchronous lists.
template <auto check, auto create>
MeasManMasterPeer mr_meas_peer() {
    MeasManMasterPeer p;
    p.checkMeasList = [](const int32_t* items, uint32_t bytes, void** daq, bool swap) {
        return check(items, bytes, reinterpret_cast<mr_daq_t**>(daq), swap);
    };
    p.measlist_create = [](meas_man_list_t* list, void* daq) {
        return create(list, static_cast<mr_daq_t*>(daq));
    };
    return p;
}

// The instance task; returns when its queue is deleted.
void mr_inst_task(mr_inst_t* in, const mr_proto_t& p);
// An order of the 10 ms raster to the instance task (waits for room; a failure is logged).
void mr_request(const mr_inst_t* in, const mr_proto_t& p, uint32_t type);
// A frame of the slave to the instance task without waiting (the CAN poll of the 1 ms raster
// must never block); false when the queue is full.
bool mr_post_frame(const mr_inst_t* in, const mr_proto_t& p, const uint8_t* frame, uint32_t len);
// The 10 ms raster's hold of an instance in error: true while it waits (1 s), then the status
// is reset and false is returned.
bool mr_error_hold(mr_inst_t* in, uint8_t* status);

// The DAQ rows of a master's configuration.
struct mr_rows_t {
    uint32_t count;
    const uint8_t* mrid;  // the instance owning the row
    const uint8_t* id;
    const uint8_t* odtNum;
    const uint8_t* evt;
    const uint16_t* presc;
    const uint32_t* canid;
};
// The number of rows instance nr owns.
uint32_t mr_rows_owned(const mr_rows_t& rows, uint32_t nr);
// The DAQ record of row r for instance in.
void mr_daq_fill(mr_daq_t* d, mr_inst_t* in, const mr_rows_t& rows, uint32_t r);

// What a master keeps beside its instances.
struct mr_master_t {
    const mr_proto_t* proto;
    mr_inst_t** handle;  // instances of the configuration, null when off
    uint32_t instances;
    MSG_Q_ID daqQ;
    TASK_ID daqTask;
    gw_client_t* client;
};
// The DAQ records of an instance and their ODTs freed.
void mr_inst_free_daqs(mr_inst_t* in);
// Instance i's k-th DAQ record, null when there is none.
mr_daq_t* mr_master_daq(const mr_master_t& m, uint32_t instance, uint32_t k);
// The DAQ record of the row of a channel, for a measurement list; null when there is none
// (logged with notFound, or noInstance with the owner's number).
mr_daq_t* mr_master_daq_of_row(const mr_master_t& m, const mr_rows_t& rows, uint32_t row,
                               const char* noInstance, const char* notFound);
// Every instance and the DAQ task ended, the gateway client and the links forgotten.
void mr_master_reset(mr_master_t& m, mr_link_t* links);
