// What the CCP and XCP masters share: value slots with defaults and time-outs, the packing of
// channels into the ODTs of a DAQ list, start-condition comparison, and the measurement lists
// that are sampled once per completed DAQ cycle instead of by a raster.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "platform/rtos/rtos.h"

// Status of a master instance in the signal page.
enum mr_status_e : uint8_t {
    MR_ST_RESET = 0,
    MR_ST_STOPPING = 2,
    MR_ST_IDLE = 3,
    MR_ST_SETUP = 4,
    MR_ST_RUNNING = 5,
    MR_ST_ERROR = 6,
};

inline constexpr uint32_t MR_LISTS_PER_DAQ = 16;
inline constexpr uint32_t MR_LINKS = 128;
inline constexpr uint32_t MR_ODT_MAX_ELEMENTS = 255;
inline constexpr uint32_t MR_NO_TIMEOUT = 0xFFFFFFFFu;

struct mr_odt_t {
    uint8_t* ptr[MR_ODT_MAX_ELEMENTS];   // one per data byte after the PID, into a value slot
    uint16_t chan[MR_ODT_MAX_ELEMENTS];  // one per element
    uint8_t used;                        // bytes used
    uint8_t elems;
};

struct mr_daq_t {
    meas_man_list_t* lists[MR_LISTS_PER_DAQ];
    uint32_t dto_id;
    uint32_t ts;     // time stamp of the DAQ cycle last sampled (100 us)
    uint32_t rx_ts;  // time stamp of the cycle being received (CAN context)
    void* inst;
    mr_odt_t* odts;
    uint16_t presc;
    uint8_t set_elem;
    uint8_t set_odt;
    uint8_t daq_id;
    uint8_t row;
    uint8_t evt;
    uint8_t odt_avail;
    uint8_t odt_used;
    uint8_t odt_num;  // configured ODTs
    uint8_t first_pid;
    uint8_t started;
};

// The channel table of one master: its slots, counters and configuration.
struct mr_chans_t {
    uint32_t count;
    uint32_t* slots;
    uint32_t* timeout;  // ms since the last value; MR_NO_TIMEOUT: not supervised
    const uint8_t* size;
    const uint8_t* daq;
    const uint32_t* deflt;
    const uint32_t* tmo;
};

struct mr_link_t {
    mr_daq_t* daq;
    meas_man_list_t* list;
};

void mr_data_ini(const mr_chans_t& c);
void mr_data_10ms(const mr_chans_t& c);
// Address of the value slot of the low 12 bits, 0 when there is no such channel.
uintptr_t mr_GetAddr(const mr_chans_t& c, uint32_t address);
// ODT array and placement (4-, then 2-, then 1-byte channels); 0 or -1 (logged with failText).
int mr_daq_init(mr_daq_t* daq, const mr_chans_t& c, uint32_t odtBytes, bool bigEndian,
                const char* failText);
// The channels of the ODT have a value again.
void mr_reset_timeout(const mr_chans_t& c, const mr_odt_t& odt);
// Copies bytes 0.. of data into the slots of the ODT; false when fewer than its bytes arrived.
bool mr_odt_copy(const mr_chans_t& c, const mr_odt_t& odt, const uint8_t* data, uint32_t len);
// One sample into every linked list that is due by its speed divisor.
void mr_daq_sample(mr_daq_t* daq);
// Comparison of a start condition; true for an unknown operator or width.
bool mr_cond(uint32_t value, uint32_t ref, uint8_t op, int8_t size);
// Measurement lists on master channels (class: 29 CCP, 28 XCP).
struct mr_listctx_t {
    uint32_t cls;
    const char* mixture;
    mr_daq_t* (*daqOf)(uint32_t channel);  // null when not found (logged by it)
    mr_link_t* links;
    const char* noDaq;
    const char* noFree;
    const char* noFreeInDaq;
    const char* notFound;
    const char* notFoundInDaq;
};
int mr_checkMeasList(const mr_listctx_t& x, const int32_t* items, uint32_t bytes, mr_daq_t** daq,
                     bool swap);
bool mr_measlist_create(const mr_listctx_t& x, meas_man_list_t* list, mr_daq_t* daq);
// What a master's measlist_create returns: the function that unlinks the list again.
using mr_unlink_fn = void (*)(meas_man_list_t* list);
void mr_measlist_destroy(const mr_listctx_t& x, meas_man_list_t* list);

// A start condition: the value its gateway list delivers every 10 ms.
struct mr_cond_t {
    uint32_t handle;
    std::atomic<uint32_t> value;
    std::atomic<uint8_t> valid;
    uint8_t configured;
    uint8_t size;
};
// Gateway callbacks of a condition list: the value after the time stamp; success when no error.
uint16_t mr_meas_read(uint32_t error, void* sample, void* context);
uint16_t mr_meas_ok(uint32_t error, void* data, void* context);
// The one-item list of a condition (10 ms raster), started; sizeText and setupText are logged
// for a size other than 1, 2 or 4 and for a refused list.
void mr_setup_gw_meas(gw_client_t* client, uint32_t address, int8_t size, mr_cond_t* c,
                      const char* sizeText, const char* setupText);
// Values in the slave's byte order.
void mr_put16(uint8_t* p, uint16_t v, bool bigEndian);
void mr_put32(uint8_t* p, uint32_t v, bool bigEndian);
// Milliseconds since application start.
uint32_t mr_applMs();
// A task that has signalled its start when this returns; -1 when it could not be made.
int mr_spawn(const char* name, int priority, size_t stack, std::function<void()> body,
             TASK_ID* out);

// One ODT of a DAQ packet on its way from the receiving context to the DAQ task: this header,
// then the data bytes after the identification field (7 on CAN, up to 256 on UDP).
struct mr_daq_hdr_t {
    mr_daq_t* daq;
    uint32_t ts;
    uint16_t len;
    uint8_t odt;
};
inline constexpr uint32_t MR_CAN_DAQ_BYTES = 7;
inline constexpr uint32_t MR_UDP_DAQ_BYTES = 256;
// The message size of a DAQ queue whose messages hold up to cap data bytes.
inline constexpr size_t mr_daq_msg_size(uint32_t cap) {
    return sizeof(mr_daq_hdr_t) + cap;
}
// Queues a CAN ODT without waiting (the CAN poll of the 1 ms raster must never block); the DAQ
// cycle's time stamp is taken at its first ODT. False when the queue is full or missing.
bool mr_daq_post(MSG_Q_ID q, mr_daq_t* daq, uint32_t odt, const uint8_t* data, uint32_t len);
// Queues an ODT of at most cap bytes (longer data is cut) with the given cycle time stamp,
// waiting up to wait ticks; false when it could not be queued.
bool mr_daq_send(MSG_Q_ID q, uint32_t cap, mr_daq_t* daq, uint32_t odt, uint32_t ts,
                 const uint8_t* data, uint32_t len, int wait);
// Whether a failed receive means that the task's queue is gone: deleted while the task waited
// on it, or before its next receive (a task busy at the delete finds no queue any more).
inline bool mr_queue_gone(int err) {
    return err == S_objLib_OBJ_DELETED || err == S_objLib_OBJ_ID_ERROR;
}
// The DAQ task: slots and time-outs per ODT, one sample per linked list after the DAQ's last ODT.
// Returns when its queue (messages of mr_daq_msg_size(cap)) is deleted.
void mr_daq_task(MSG_Q_ID q, mr_chans_t c, const char* receiveErrorText,
                 uint32_t cap = MR_CAN_DAQ_BYTES);
