/*
 * Runs XCP masters over UDP or CAN that have their slaves send measurement data in cycles.
 * xcpmr_ini builds instances, queues and tasks from the calibration tables and has to come first;
 * xcpmr_10ms then posts start, stop, clock and keep-alive requests to an instance. The instance
 * task works through the set-up with statemachine_send and statemachine_receive, reached through
 * the hook table. Answers arrive by the instance queue, while data packets go round it: they are
 * matched to a DAQ, checked and handed to one DAQ task shared by the instances. The status bytes
 * gate both paths.
 */
#include "inputs/xcpmr.h"
#include "inputs/xcpmr_test_seams.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "bus/bc_socket.h"
#include "bus/xcp_codes.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/mr_master_internal.h"
#include "inputs/xcpmr_udp_internal.h"
#include "platform/rtos/rtos.h"

uint32_t xcpmr_measdata[XCPMR_CHANNELS];
uint32_t xcpmr_timeout[XCPMR_CHANNELS];

namespace {

// Order of a start: S_INIT, S_DISCONNECT, S_CONNECT, S_GET_STATUS, over UDP
// S_GET_DAQ_PROCESSOR_INFO, then the commands from S_FREE_DAQ down to S_START_STOP_SYNCH, with
// S_GET_DAQ_CLOCK before the last one when time stamps are on, and finally S_IDLE. A stopped
// instance rests in S_IDLE too; the status byte tells the two apart.
enum : uint8_t {
    S_INIT,
    S_STOP,
    S_IDLE,
    S_CONNECT,
    S_GET_STATUS,
    S_FREE_DAQ,
    S_ALLOC_DAQ,
    S_ALLOC_ODT,
    S_ALLOC_ODT_ENTRY,
    S_SET_DAQ_PTR,
    S_WRITE_DAQ,
    S_SET_DAQ_LIST_MODE,
    S_START_STOP_DAQ_LIST,
    S_START_STOP_SYNCH,
    S_DISCONNECT,
    S_KA_GET_STATUS,
    S_GET_DAQ_PROCESSOR_INFO,
    S_GET_DAQ_CLOCK,   // in the set-up
    S_CLOCK_PERIODIC,  // GET_DAQ_CLOCK while running
};

constexpr int ANSWER_TICKS = 100;
// PIDs 0 to 251 mark data packets; XCP keeps 252 to 255 for service, event, error and response
// packets.
constexpr uint32_t PIDS = 252;
constexpr uint32_t CAN_IDS = 33;
// Larger than a DAQ count, which is 8 bits wide, so a plain comparison with ndaq rejects it.
constexpr uint16_t NO_DAQ = 0xFFFF;
constexpr uint8_t TRANSPORT_UDP = 0;
constexpr uint32_t PACKET_BYTES = MR_MSG_BYTES;  // of an instance queue message

// Where the data of an absolute PID belongs: index into daqs and ODT within that DAQ.
struct pid_t_ {
    uint16_t daq;
    uint8_t odt;
};

// The shared master code sees the mr_inst_t part; the hooks below cast back, which holds because
// xcpmr_ini puts inst_t objects into handle[]. Several tasks use the object at once, hence the
// atomics.
struct inst_t : mr_inst_t {
    uint8_t after;  // the state after a DISCONNECT
    int txh;
    uint8_t intf;
    uint8_t transport;
    uint32_t rxIds[CAN_IDS];
    xcpmr_udp_t* udp;
    TASK_ID rxTask;
    uint32_t tsync;               // ticks since the last clock synchronisation
    std::atomic<int32_t> offset;  // slave clock to the unit's, 100 us (read by the receive task)
    double tick;                  // slave time-stamp tick in 100 us
    uint8_t tsOn;
    uint8_t tsSize;
    uint8_t daqProperties;
    uint16_t maxDaq;
    uint16_t maxEvent;
    uint8_t minDaq;
    // The two top bits name the form of the identification field in a data packet. It stays 0 on
    // CAN, where S_GET_DAQ_PROCESSOR_INFO is skipped, and 0 is the absolute PID.
    std::atomic<uint8_t> keyByte;
    // Inverse of num. With ODTs in DAQs 0 and 2 but not in 1, num[0] is 0, num[2] is 1, and
    // byNum[1] is 2.
    uint8_t byNum[XCPMR_DAQ_ROWS];  // the DAQ index of a list number the slave knows
    uint16_t* num;  // the list number the slave knows a DAQ by (DAQs with ODTs, consecutive)
    mr_cond_t cond;
    // Number of DAQs with ODTs, and so of lists asked for by S_ALLOC_DAQ. At 0 statemachine_send
    // sends nothing.
    uint8_t ndaqOdts;
    pid_t_ pid[PIDS];
    // DAQ whose START_STOP_DAQ_LIST is out, so that the answer fills the PID table for the right
    // list.
    uint8_t pending;
};

// Null for a row that is switched off with 0xFF; a failed set-up still leaves its instance here.
mr_inst_t* handle[XCPMR_INSTANCES];
mr_link_t meas_daq_mem[MR_LINKS];
std::atomic<uint32_t> rxDropped{0}, daqDropped{0}, daqIgnored{0}, failures{0};

uint8_t* status() {
    return cal_xcpmr_status();
}

inst_t* instance(uint32_t i) {
    return static_cast<inst_t*>(handle[i]);
}

mr_rows_t rows() {
    return mr_rows_t{XCPMR_DAQ_ROWS,
                     cal_CfgMat_XcpMr_DAQ_MRID(),
                     cal_CfgMat_XcpMr_DAQ_ID(),
                     cal_CfgMat_XcpMr_DAQ_ODT_NUM(),
                     cal_CfgMat_XcpMr_DAQ_EVT_CHAN(),
                     cal_CfgMat_XcpMr_DAQ_EVT_PRESC(),
                     cal_CfgMat_XcpMr_DAQ_CANID()};
}

mr_chans_t chans() {
    return mr_chans_t{XCPMR_CHANNELS,
                      xcpmr_measdata,
                      xcpmr_timeout,
                      cal_CfgMat_XcpMr_CHAN_SIZE(),
                      cal_CfgMat_XcpMr_CHAN_DAQ(),
                      cal_CfgMat_XcpMr_CHAN_DEFAULT(),
                      cal_CfgMat_XcpMr_CHAN_TIMEOUT()};
}

// The next DAQ with ODTs from k on, or ndaq.
uint8_t withOdts(const inst_t* in, uint32_t k) {
    while (k < in->ndaq && in->daqs[k].odt_used == 0) {
        ++k;
    }
    return static_cast<uint8_t>(k);
}

// A failed send is logged by the transport; the missing answer is then the time-out's.
int sendPacket(inst_t* in, const uint8_t* p, uint32_t n) {
    if (in->transport == TRANSPORT_UDP) {
        xcpmrUdp_send(in->udp, p, n);
    } else {
        canTxMsg(in->txh, n > 8 ? 8 : n, p);
    }
    return ANSWER_TICKS;
}

// Sends the command of the current state. The result is the number of ticks to wait for the
// answer, 0 when just the state has changed and the next call has to send, or -1 when there is
// nothing to send.
int statemachine_send(inst_t* in) {
    if (in->ndaqOdts == 0) {
        return -1;
    }
    const bool be = in->be != 0;
    // cur equals ndaq once the last pass over the lists has ended; index 0 then keeps the access
    // inside the array.
    mr_daq_t* d = &in->daqs[in->cur < in->ndaq ? in->cur : 0];
    const uint16_t num = in->num[in->cur < in->ndaq ? in->cur : 0];
    uint8_t p[8] = {};
    switch (in->state) {
        case S_INIT:
            // A start begins with a DISCONNECT, which ends a session the slave may still hold, and
            // goes on to CONNECT. The write positions are cleared first, as an interrupted set-up
            // may have left them in the middle of a list.
            for (uint32_t k = 0; k < in->ndaq; ++k) {
                in->daqs[k].set_elem = in->daqs[k].set_odt = 0;
                in->daqs[k].started = 0;
            }
            in->cur = 0;
            in->state = S_DISCONNECT;
            in->after = S_CONNECT;
            return 0;
        case S_STOP:
            in->state = S_DISCONNECT;
            in->after = S_IDLE;
            return 0;
        case S_IDLE:
            return -1;
        case S_CONNECT:
            p[0] = CC_CONNECT;
            p[1] = 0x00;
            return sendPacket(in, p, 2);
        case S_GET_STATUS:
        case S_KA_GET_STATUS:
            p[0] = CC_GET_STATUS;
            return sendPacket(in, p, 1);
        case S_GET_DAQ_PROCESSOR_INFO:
            p[0] = CC_GET_DAQ_PROCESSOR_INFO;
            return sendPacket(in, p, 1);
        case S_GET_DAQ_CLOCK:
        case S_CLOCK_PERIODIC:
            p[0] = CC_GET_DAQ_CLOCK;
            return sendPacket(in, p, 1);
        case S_FREE_DAQ:
            p[0] = CC_FREE_DAQ;
            return sendPacket(in, p, 1);
        case S_ALLOC_DAQ:
            p[0] = CC_ALLOC_DAQ;
            // Parameters of 16 and 32 bits follow the slave's byte order: 3 lists go out as 03 00,
            // or as 00 03 to a big-endian slave.
            mr_put16(p + 2, in->ndaqOdts, be);
            return sendPacket(in, p, 4);
        case S_ALLOC_ODT:
            p[0] = CC_ALLOC_ODT;
            mr_put16(p + 2, num, be);
            p[4] = d->odt_used;
            return sendPacket(in, p, 5);
        case S_ALLOC_ODT_ENTRY:
            p[0] = CC_ALLOC_ODT_ENTRY;
            mr_put16(p + 2, num, be);
            p[4] = d->set_odt;
            p[5] = d->odts[d->set_odt].elems;
            return sendPacket(in, p, 6);
        case S_SET_DAQ_PTR:
            p[0] = CC_SET_DAQ_PTR;
            mr_put16(p + 2, num, be);
            p[4] = d->set_odt;
            p[5] = d->set_elem;
            return sendPacket(in, p, 6);
        case S_WRITE_DAQ: {
            // The ODT holds channel numbers; size, extension and address come from the channel's
            // row. In XCP a bit offset of 0xFF means the whole element.
            const uint16_t ch = d->odts[d->set_odt].chan[d->set_elem];
            p[0] = CC_WRITE_DAQ;
            p[1] = 0xFF;
            p[2] = cal_CfgMat_XcpMr_CHAN_SIZE()[ch];
            p[3] = cal_CfgMat_XcpMr_CHAN_ADEXTR()[ch];
            mr_put32(p + 4, cal_CfgMat_XcpMr_CHAN_ADR()[ch], be);
            return sendPacket(in, p, 8);
        }
        case S_SET_DAQ_LIST_MODE:
            p[0] = CC_SET_DAQ_LIST_MODE;
            // Bit 4 asks the slave for time stamps, which udpDaq then expects in the first ODT.
            p[1] = in->tsOn ? 0x10 : 0x00;
            mr_put16(p + 2, num, be);
            mr_put16(p + 4, d->evt, be);
            p[6] = static_cast<uint8_t>(d->presc);
            p[7] = 0;
            // Set before the list can run, because the receive paths drop packets of a DAQ that is
            // not started.
            d->started = 1;
            return sendPacket(in, p, 8);
        case S_START_STOP_DAQ_LIST:
            p[0] = CC_START_STOP_DAQ_LIST;
            // Mode 2 selects the list without starting it; START_STOP_SYNCH with mode 1 then
            // starts the selected lists together.
            p[1] = 0x02;
            mr_put16(p + 2, num, be);
            in->pending = in->cur;
            return sendPacket(in, p, 4);
        case S_START_STOP_SYNCH:
            p[0] = CC_START_STOP_SYNCH;
            p[1] = 0x01;
            // Set before the command goes out: data may come ahead of the answer, and the receive
            // paths ignore it in another status.
            status()[in->nr] = MR_ST_RUNNING;
            return sendPacket(in, p, 2);
        case S_DISCONNECT:
            p[0] = CC_DISCONNECT;
            // From here on late data packets are ignored, even if the slave keeps sending.
            for (uint32_t k = 0; k < in->ndaq; ++k) {
                in->daqs[k].started = 0;
            }
            cal_xcpmr_timestamp()[in->nr] = 0;
            // A slave without a session may stay silent; skipOptional then moves on as if it had
            // answered.
            in->optional = 1;
            return sendPacket(in, p, 1);
        default:
            return -1;
    }
}

// The state that follows an answered (or optional) command.
void advance(inst_t* in) {
    mr_daq_t* d = &in->daqs[in->cur < in->ndaq ? in->cur : 0];
    switch (in->state) {
        case S_CONNECT:
            in->state = S_GET_STATUS;
            break;
        case S_GET_STATUS:
            in->state = in->transport == TRANSPORT_UDP ? S_GET_DAQ_PROCESSOR_INFO : S_FREE_DAQ;
            break;
        case S_GET_DAQ_PROCESSOR_INFO:
            in->state = S_FREE_DAQ;
            break;
        case S_GET_DAQ_CLOCK:
            in->state = S_START_STOP_SYNCH;
            break;
        case S_CLOCK_PERIODIC:
            in->state = S_IDLE;
            break;
        case S_FREE_DAQ:
            in->state = S_ALLOC_DAQ;
            break;
        case S_ALLOC_DAQ:
            in->cur = withOdts(in, 0);
            in->state = S_ALLOC_ODT;
            break;
        case S_ALLOC_ODT:
            // XCP wants the ODTs of the lists allocated before their entries, so this state passes
            // over the lists completely before S_ALLOC_ODT_ENTRY begins.
            in->cur = withOdts(in, in->cur + 1u);
            if (in->cur >= in->ndaq) {
                in->cur = withOdts(in, 0);
                in->daqs[in->cur].set_odt = 0;
                in->state = S_ALLOC_ODT_ENTRY;
            }
            break;
        case S_ALLOC_ODT_ENTRY:
            // With two lists of 2 and 1 ODTs the command goes out for ODT 0 and 1 of the first
            // list and ODT 0 of the second; then S_SET_DAQ_PTR starts again at the first list.
            if (++d->set_odt >= d->odt_used) {
                d->set_odt = 0;
                in->cur = withOdts(in, in->cur + 1u);
                if (in->cur >= in->ndaq) {
                    in->cur = withOdts(in, 0);
                    in->state = S_SET_DAQ_PTR;
                }
            }
            break;
        case S_SET_DAQ_PTR:
            in->state = S_WRITE_DAQ;
            break;
        case S_WRITE_DAQ:
            // One pointer command serves a whole ODT: with 3 elements S_SET_DAQ_PTR is sent once
            // and S_WRITE_DAQ three times.
            if (++d->set_elem < d->odts[d->set_odt].elems) {
                break;  // the slave's pointer moves on by itself
            }
            d->set_elem = 0;
            in->state = S_SET_DAQ_PTR;
            if (++d->set_odt < d->odt_used) {
                break;
            }
            d->set_odt = 0;
            in->cur = withOdts(in, in->cur + 1u);
            if (in->cur >= in->ndaq) {
                in->cur = withOdts(in, 0);
                in->state = S_SET_DAQ_LIST_MODE;
            }
            break;
        case S_SET_DAQ_LIST_MODE:
            in->cur = withOdts(in, in->cur + 1u);
            if (in->cur >= in->ndaq) {
                in->cur = withOdts(in, 0);
                in->state = S_START_STOP_DAQ_LIST;
            }
            break;
        case S_START_STOP_DAQ_LIST:
            in->cur = withOdts(in, in->cur + 1u);
            if (in->cur >= in->ndaq) {
                // The clock is read before the lists start, so that offset is in place for the
                // first stamped packet.
                in->state = in->tsOn ? S_GET_DAQ_CLOCK : S_START_STOP_SYNCH;
            }
            break;
        case S_START_STOP_SYNCH:
            in->state = S_IDLE;
            break;
        case S_DISCONNECT:
            in->state = in->after;
            break;
        case S_KA_GET_STATUS:
            in->state = S_IDLE;
            break;
        default:
            break;
    }
}

uint16_t get16(const uint8_t* p, bool be) {
    return static_cast<uint16_t>(be ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p, bool be) {
    return be ? static_cast<uint32_t>(get16(p, true)) << 16 | get16(p + 2, true)
              : static_cast<uint32_t>(get16(p + 2, false)) << 16 | get16(p, false);
}

// A slave time stamp in units of 100 us, on the unit's 32-bit time-stamp counter, so that it
// wraps as that counter does (a slave counting in 1 ms passes 2^32 units after about 5 days). The
// product is taken in double: in single precision a time stamp past about 28 minutes would lose
// its last units.
uint32_t slaveTime(const inst_t* in, uint32_t ts) {
    // With a tick of 10 units, 429496730 gives 4294967300, which becomes 4. The cast alone would
    // not do: converting a double beyond the range of uint32_t is undefined.
    return static_cast<uint32_t>(std::fmod(static_cast<double>(ts) * in->tick, 4294967296.0));
}

void clockSync(inst_t* in, const uint8_t* f) {
    const uint32_t slave = slaveTime(in, get32(f + 4, in->be != 0));
    // The unsigned difference is right across a wrap of the counter, and as a signed number it
    // tells which clock is ahead.
    const auto diff = static_cast<int32_t>(time_getTimestamp() - slave);
    cal_xcpmr_wander()[in->nr] = diff;
    // Within 4999 units, just under half a second, the clocks count as one and stamps are taken as
    // they are; a difference of 5000 is stored and added to the stamps that follow.
    if (diff < -4999 || diff > 4999) {
        in->offset = diff;
        cal_xcpmr_timestamp()[in->nr] = 2;
    } else {
        in->offset = 0;
        cal_xcpmr_timestamp()[in->nr] = 3;
    }
}

// 0 means that the next command can go out, -1 that the exchange is over or the packet is no
// answer, -2 that the command has failed.
int statemachine_receive(inst_t* in, const uint8_t* f) {
    if (f[0] == XCP_PID_ERR) {
        return -2;  // an error packet
    }
    if (f[0] != XCP_PID_RES) {
        return -1;
    }
    in->optional = 0;
    switch (in->state) {
        case S_IDLE:
            return -1;
        case S_STOP:
            syslogx(LOG_ERR_P, "XCPMR: receive returncode without command");
            return -2;
        case S_INIT:
            syslogx(LOG_ERR_P, "XCPMR: state machine in the wood on receive");
            return -2;
        case S_KA_GET_STATUS:
            advance(in);
            return -1;
        case S_GET_DAQ_PROCESSOR_INFO:
            in->daqProperties = f[1];
            in->maxDaq = get16(f + 2, in->be != 0);
            in->maxEvent = get16(f + 4, in->be != 0);
            in->minDaq = f[6];
            in->keyByte = f[7];
            advance(in);
            return 0;
        case S_GET_DAQ_CLOCK:
            clockSync(in, f);
            advance(in);
            return 0;
        case S_CLOCK_PERIODIC:
            clockSync(in, f);
            advance(in);
            return -1;
        case S_DISCONNECT:
            advance(in);
            // After the DISCONNECT of a stop there is nothing more to send; after that of a start
            // CONNECT follows.
            return in->state == S_IDLE ? -1 : 0;
        case S_START_STOP_DAQ_LIST: {
            // With absolute ODT numbers (always on CAN) the answer gives the list's first PID.
            const mr_daq_t& d = in->daqs[in->pending];
            // A first PID of 4 and 3 ODTs fill entries 4, 5 and 6. PIDs from 252 on are left out,
            // and with relative ODT numbers the loop does not run.
            for (uint32_t i = 0; in->keyByte.load() >> 6 == 0 && i < d.odt_used; ++i) {
                const uint32_t pid = static_cast<uint32_t>(f[1]) + i;
                if (pid < PIDS) {
                    in->pid[pid] = pid_t_{in->pending, static_cast<uint8_t>(i)};
                }
            }
            advance(in);
            return 0;
        }
        default:
            advance(in);
            return 0;
    }
}

int sendHook(mr_inst_t* in) {
    return statemachine_send(static_cast<inst_t*>(in));
}

int receiveHook(mr_inst_t* in, const uint8_t* frame) {
    return statemachine_receive(static_cast<inst_t*>(in), frame);
}

void skipOptional(mr_inst_t* in) {
    advance(static_cast<inst_t*>(in));
}

// Clock synchronisation only with time stamps.
uint8_t syncState(const mr_inst_t* in) {
    return static_cast<const inst_t*>(in)->tsOn ? static_cast<uint8_t>(S_CLOCK_PERIODIC)
                                                : MR_NO_STATE;
}

// The receive task is told to stop and its socket shut down, so that it leaves its wait.
void halt(mr_inst_t* b) {
    auto* in = static_cast<inst_t*>(b);
    if (in->udp != nullptr) {
        xcpmrUdp_halt(in->udp);
    }
}

void release(mr_inst_t* b) {
    auto* in = static_cast<inst_t*>(b);
    // The receive task uses the socket, the DAQs and the instance itself, so it must have ended
    // before they are freed. halt has to come first, since without it this wait could last for
    // good.
    if (in->rxTask != nullptr) {
        taskWait(in->rxTask, WAIT_FOREVER);
    }
    xcpmrUdp_close(in->udp);
    mr_inst_free_daqs(in);
    delete[] in->num;
    delete in;
}

// Filled by position. S_INIT, S_IDLE, S_STOP and S_KA_GET_STATUS follow each other and are of one
// type, so a swapped pair would still compile.
const mr_proto_t proto{status,
                       sendHook,
                       receiveHook,
                       skipOptional,
                       syncState,
                       halt,
                       release,
                       S_INIT,
                       S_IDLE,
                       S_STOP,
                       S_KA_GET_STATUS,
                       MR_SAME_STATE,
                       &failures,
                       mr_msg_size(PACKET_BYTES),
                       "xcpmrTask: _msgq_receive() result: %#x",
                       "xcpmrTask: receiption of wrong message tag",
                       "xcpmr_10ms(): _msgq_send() error: %s"};

// The DAQ queue, its task and the gateway client start out null and are filled by xcpmr_ini; they
// serve the instances together.
mr_master_t master{&proto, handle, XCPMR_INSTANCES, nullptr, nullptr, nullptr};

void xcpmrDaqTask() {
    mr_daq_task(master.daqQ, chans(), "xcpmrDaqTask: _msgq_receive()", MR_UDP_DAQ_BYTES);
}

mr_daq_t* daqOfChannel(uint32_t ch) {
    if (ch >= XCPMR_CHANNELS) {
        syslogx(LOG_ERR_P, "xcpmr_meas: could not find daq, when creating measlist ");
        return nullptr;
    }
    return mr_master_daq_of_row(master, rows(), cal_CfgMat_XcpMr_CHAN_DAQ()[ch],
                                "xcpmr_meas: could not find xcpmr_handle, when creating measlist ",
                                "xcpmr_meas: could not find daq, when creating measlist ");
}

const mr_listctx_t listctx{
    XCPMR_CLASS,
    "XCPMR: mixture XCPMR and normal channel detected, no special timing treatment.",
    daqOfChannel,
    meas_daq_mem,
    "xcpmr_meas: could not link daq to measlist, invaild daq_handle",
    "xcpmr_meas: could not link daq to measlist, no free element",
    "xcpmr_meas: could not link daq to measlist, no free element in daq",
    "xcpmr_meas: could not unlink measlist, measlist not found",
    "xcpmr_meas: could not unlink measlist from daq, measlist not found in daq"};

// 0 registered or already registered, 1 refused.
int canRegisterRx(inst_t* in, uint32_t raw, CanInRxCallback cb) {
    // Several DAQs may come on one identifier; it is bound once, with the callback of the first
    // request.
    for (uint32_t id : in->rxIds) {
        if (id == raw) {
            return 0;
        }
    }
    for (uint32_t& id : in->rxIds) {
        if (id == 0xFFFFFFFFu) {
            id = raw;
            // The instance pointer travels as the user value and comes back in the callback, so
            // the instance has to outlive the registration.
            const int r = canRegisterRxFunc(in->intf, getCanFormat(raw) ? 0xFF : 0, getCanId(raw),
                                            cb, reinterpret_cast<uintptr_t>(in));
            if (r == 1) {
                error_mgr_set(in->intf == 0 ? 423u : 424u, 29u, 0);  // "CANID(Rx) maximum reached"
            }
            return r;
        }
    }
    error_mgr_set(in->intf == 0 ? 423u : 424u, 29u, 0);
    return 1;
}

// Length of one XCP time-stamp unit code in 100 us (1 ns ... 1 s, then 1 ps, 10 ps, 100 ps).
constexpr double UNIT_100US[13] = {1e-5,  1e-4, 1e-3, 1e-2, 1e-1, 1.0, 10.0,
                                   100.0, 1e3,  1e4,  1e-8, 1e-7, 1e-6};

int timestampInit(inst_t* in) {
    const uint32_t i = in->nr;
    const uint8_t size = cal_CfgMat_XcpMr_TIMESTAMP_SIZE()[i];
    const uint8_t unit = cal_CfgMat_XcpMr_TIMESTAMP_RESOLUTION()[i];
    const uint32_t ticks = cal_CfgMat_XcpMr_TIMESTAMP_TICKS()[i];
    // These are the sizes udpDaq can decode; 0 means packets without a stamp. A 3 would be read
    // there as a single byte.
    if (size != 0 && size != 1 && size != 2 && size != 4) {
        syslogx(LOG_ERR_P, "xcpmr_handler_ini: instance %d: timestamp size invalid %d", i, size);
        return -1;
    }
    if (unit > 12) {
        syslogx(LOG_ERR_P, "xcpmr_handler_ini: instance %d: timestamp resolution invalid %d", i,
                unit);
        return -1;
    }
    if (ticks == 0) {
        syslogx(LOG_ERR_P, "xcpmr_handler_ini: instance %d: timestamp ticks may not be 0", i);
        return -1;
    }
    in->tsSize = size;
    // One tick of unit code 6, 1 ms, gives 10.0. The tests above keep the index inside the table
    // and rule out a tick of 0, which would turn the stamps into 0.
    in->tick = static_cast<double>(ticks) * UNIT_100US[unit];
    return 0;
}

// A DAQ packet from the slave, decoded by the identification field its DAQ_KEY_BYTE gives.
void udpDaq(inst_t* in, const uint8_t* p, uint32_t len) {
    // The PID table and list numbers are complete once the status is running, so earlier packets
    // are not looked up.
    if (status()[in->nr] != MR_ST_RUNNING) {
        daqIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Length of the identification field by type: PID alone, ODT and a DAQ byte, ODT and a DAQ
    // word, or ODT, a fill byte and a DAQ word. The bytes 02 AA 01 00 of type 3 mean ODT 2 of list
    // 1.
    static constexpr uint32_t HEADER[4] = {1, 2, 3, 4};
    const uint32_t type = in->keyByte.load() >> 6;
    uint32_t hdr = HEADER[type];
    uint32_t k = NO_DAQ;
    uint32_t odt = 0;
    if (len >= hdr) {
        if (type == 0 && p[0] < PIDS) {
            k = in->pid[p[0]].daq;
            odt = in->pid[p[0]].odt;
        } else if (type != 0) {
            // The DAQ word of the identification field is in Intel order.
            odt = p[0];
            const uint32_t num = type == 1   ? p[1]
                                 : type == 2 ? p[1] | (p[2] << 8)
                                             : p[2] | (p[3] << 8);
            // num comes from the slave and is checked before it indexes byNum.
            k = num < in->ndaqOdts ? in->byNum[num] : NO_DAQ;
        }
    }
    mr_daq_t* d = k < in->ndaq ? &in->daqs[k] : nullptr;
    if (d == nullptr || !d->started || odt >= d->odt_used) {
        daqIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The stamp stands in the first ODT; the later ODTs go out with the value kept in rx_ts.
    if (odt == 0) {
        if (in->tsSize > 0 && len >= hdr + in->tsSize) {
            const uint8_t* t = p + hdr;
            const bool be = in->be != 0;
            const uint32_t raw = in->tsSize == 4   ? get32(t, be)
                                 : in->tsSize == 2 ? get16(t, be)
                                                   : t[0];
            // The sum wraps modulo 2^32, so a negative offset works too: slave time 6000 and
            // offset -5000 give 1000.
            d->rx_ts = slaveTime(in, raw) + static_cast<uint32_t>(in->offset.load());
        } else {
            d->rx_ts = time_getTimestamp();
        }
        // Done for a packet too short for its stamp as well; the length test below then drops it.
        hdr += in->tsSize;
    }
    // A packet shorter than its ODT would leave stale bytes in the slots.
    if (len < hdr || len - hdr < d->odts[odt].used) {
        daqIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    in->silence = 0;
    // Waits when the queue is full, which holds up this instance's receive task. An error during a
    // halt is expected and not logged.
    if (!mr_daq_send(master.daqQ, MR_UDP_DAQ_BYTES, d, odt, d->rx_ts, p + hdr, len - hdr,
                     WAIT_FOREVER)) {
        if (!xcpmrUdp_halted(in->udp)) {
            syslogx(LOG_ERR_P, "xcpmrTplRxTask(): msgQSend(DTO) error: %s",
                    rtosErrText(errnoGet()));
        }
        daqDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void xcpmrTplRxTask(inst_t* in) {
    for (;;) {
        uint8_t* p = nullptr;
        uint32_t n = 0;
        const int r = xcpmrUdp_receive(in->udp, &p, &n);
        // Comes before the result is looked at, since shutting the socket down can end the wait
        // with an error that is not worth a log entry.
        if (xcpmrUdp_halted(in->udp) || bcSocket_isShutdown() != 0) {
            return;
        }
        if (r != 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "xcpmr_handler_ini; xcpmr_UdpReceivePacket ERROR");
            continue;
        }
        if (n == 0) {
            continue;
        }
        // Data packets go to the DAQ queue; the rest goes to the instance queue for the state
        // machine.
        if (p[0] < XCP_PID_SERV) {
            udpDaq(in, p, n);
            continue;
        }
        // An answer longer than a queue message keeps its first 256 bytes; no command of this
        // master has a longer one.
        mr_msg_t m{MR_MSG_FRAME, {}};
        // m is zero-filled, so a short answer leaves zeros, not old bytes, at the offsets the
        // state machine reads.
        std::memcpy(m.frame, p, n < PACKET_BYTES ? n : PACKET_BYTES);
        if (msgQSend(in->q, &m, proto.msgBytes, WAIT_FOREVER, MSG_PRI_NORMAL) != OK) {
            if (xcpmrUdp_halted(in->udp)) {
                return;
            }
            rxDropped.fetch_add(1, std::memory_order_relaxed);
            syslogx(LOG_ERR_P, "xcpmrTplRxTask(): msgQSend(CTO) error: %s",
                    rtosErrText(errnoGet()));
        }
    }
}

int canInit(inst_t* in) {
    in->intf = cal_CfgMat_XcpMr_CANINTF()[in->nr];
    // The fresh instance is zero-filled and 0 could be an identifier, so the slots are marked free
    // before the first registration.
    for (uint32_t& id : in->rxIds) {
        id = 0xFFFFFFFFu;
    }
    const uint32_t crm = cal_CfgMat_XcpMr_CMDRET_CANID()[in->nr];
    const uint32_t cro = cal_CfgMat_XcpMr_CMD_CANID()[in->nr];
    if (canRegisterRx(in, crm, xcpmr_RxHandler) != 0) {
        syslogx(LOG_ERR_P, "XCPMR: cannot bind XCP CAN-ID(RX) xcp master");
        return -1;
    }
    in->txh = canRegisterTxFunc(in->intf, getCanFormat(cro) ? 0xFF : 0, getCanId(cro), 0, 0);
    return in->txh < 0 ? -1 : 0;
}

int handler_ini(inst_t* in) {
    const uint32_t i = in->nr;
    in->state = S_INIT;
    in->be = cal_CfgMat_XcpMr_BIGENDIAN()[i] != 0 ? 1 : 0;
    in->silence = 0;
    for (auto& p : in->pid) {
        p = pid_t_{NO_DAQ, 0};
    }
    in->transport = cal_CfgMat_XcpMr_TransportLayer()[i] == TRANSPORT_UDP ? TRANSPORT_UDP : 1;
    const bool udp = in->transport == TRANSPORT_UDP;
    if (in->tsOn && timestampInit(in) != 0) {
        syslogx(LOG_ERR_P, "xcpmr_handler_ini: init timestamp support");
        return -1;
    }
    if (udp && xcpmrUdp_init(&in->udp, cal_CfgMat_XcpMr_UDP_ADDRESS()[i],
                             cal_CfgMat_XcpMr_UDP_PORT()[i]) != 0) {
        syslogx(LOG_ERR_P, "xcpmr_handler_ini: init transport layer UDP");
        return -1;
    }
    if (!udp && canInit(in) != 0) {
        syslogx(LOG_ERR_P, "xcpmr_handler_ini: init transport layer CAN");
        return -1;
    }
    const uint32_t crm = cal_CfgMat_XcpMr_CMDRET_CANID()[i];
    const mr_rows_t dr = rows();
    const uint32_t n = mr_rows_owned(dr, i);
    // At least one element even without rows, so that index 0 exists.
    in->daqs = new (std::nothrow) mr_daq_t[n > 0 ? n : 1]{};
    in->num = new (std::nothrow) uint16_t[n > 0 ? n : 1]{};
    if (in->daqs == nullptr || in->num == nullptr) {
        syslogx(LOG_ERR_P, "xcpmr_handler_ini: cannot alloc memory for daqs");
        return -1;
    }
    in->ndaq = static_cast<uint8_t>(n);
    const mr_chans_t c = chans();
    uint32_t k = 0;
    for (uint32_t r = 0; r < XCPMR_DAQ_ROWS; ++r) {
        if (cal_CfgMat_XcpMr_DAQ_MRID()[r] != i) {
            continue;
        }
        mr_daq_t* d = &in->daqs[k];
        mr_daq_fill(d, in, dr, r);
        if (mr_daq_init(d, c, udp ? 247 : 7, in->be != 0,
                        "XCPMR: daq_add_chan: more channels in daq than possible") != 0) {
            return -1;
        }
        if (d->odt_used > 0) {
            // Consecutive numbers for the lists the slave allocates, so that a row without
            // channels before others does not leave a list number ALLOC_DAQ never made.
            in->byNum[in->ndaqOdts] = static_cast<uint8_t>(k);
            in->num[k] = in->ndaqOdts++;
            // A DAQ that shares the answer identifier is already bound: xcpmr_RxHandler passes its
            // packets on. A failed binding is logged and the set-up goes on.
            if (!udp && d->dto_id != crm && canRegisterRx(in, d->dto_id, xcpmr_DaqHandler) != 0) {
                syslogx(LOG_ERR_P, "XCPMR: cannot bind XCP CAN-ID(DAQ) xcp master");
            }
        }
        // Counts rows without ODTs too, so that index k keeps matching the k-th row of this
        // instance.
        ++k;
    }
    return 0;
}

}  // namespace

const gw_callback_list_t xcpmr_callbacks = MR_GW_CALLBACKS;

int xcpmr_ini() {
    mr_data_ini(chans());
    for (uint32_t i = 0; i < XCPMR_INSTANCES; ++i) {
        status()[i] = 0;
        cal_xcpmr_timestamp()[i] = 0;
        // 0xFF leaves the row without an instance. With 0 the instance is built but not started,
        // so that ACTIVE can switch it on later.
        if (cal_CfgMat_XcpMr_ACTIVE()[i] == 0xFF) {
            continue;
        }
        auto* in = new (std::nothrow) inst_t{};
        if (in == nullptr) {
            syslogx(LOG_ERR_P, "XCPMR: cannot alloc memory for xcp master");
            return -1;
        }
        in->nr = static_cast<uint8_t>(i);
        in->tsync = 100;
        in->tsOn = cal_CfgMat_XcpMr_TransportLayer()[i] == TRANSPORT_UDP ? 1 : 0;
        handle[i] = in;
        if (handler_ini(in) != 0) {
            // A faulty configuration drops this instance and goes on to the next; failing to
            // create an instance's own queue or tasks ends the whole start with -1.
            status()[i] = XCPMR_ST_SETUP_FAILED;
            continue;
        }
        if (master.daqTask == nullptr) {
            master.daqQ = msgQCreate(128, mr_daq_msg_size(MR_UDP_DAQ_BYTES), MSG_Q_FIFO);
            if (master.daqQ == nullptr ||
                mr_spawn("T_xmrDaq", 112, 500000, xcpmrDaqTask, &master.daqTask) != 0) {
                syslogx(LOG_ERR_P, "xcpmrDaqTaskCreate(): create failed");
            }
        }
        char name[16];
        std::snprintf(name, sizeof name, "r_xcpmr%u", i);
        // Has to exist before the two tasks that read from it and write to it.
        in->q = msgQCreate(128, proto.msgBytes, MSG_Q_FIFO);
        if (in->q == nullptr ||
            mr_spawn(
                name, 125, 500000, [in] { mr_inst_task(in, proto); }, &in->task) != 0) {
            status()[i] = MR_ST_ERROR;
            return -1;
        }
        std::snprintf(name, sizeof name, "r_xcpmrt%u", i);
        if (in->transport == TRANSPORT_UDP &&
            mr_spawn(
                name, 125, 500000, [in] { xcpmrTplRxTask(in); }, &in->rxTask) != 0) {
            status()[i] = MR_ST_ERROR;
            return -1;
        }
        syslogx(LOG_INFO_P, "XCPMR: starting instance %d, %d DAQs.", in->nr, in->ndaq);
        // Comes last: xcpmr_10ms starts an instance from idle or reset, so not before its tasks
        // exist.
        status()[i] = MR_ST_IDLE;
    }
    master.client = gw_connect(&xcpmr_callbacks);
    if (master.client == nullptr) {
        syslogx(LOG_ERR_P, "XCPMR: cannot connect to gateway.");
    }
    for (uint32_t i = 0; i < XCPMR_INSTANCES; ++i) {
        inst_t* in = instance(i);
        const uint32_t a = cal_CfgMat_XcpMr_Cond_Adr()[i];
        if (in != nullptr && status()[i] != XCPMR_ST_SETUP_FAILED && a != 0xFFFFFFFFu) {
            mr_setup_gw_meas(
                master.client, a, cal_CfgMat_XcpMr_Cond_size()[i], &in->cond,
                "XcpMr start condition: Error for address 0x%.8x, invalid data size: %d",
                "xcpmr_setup_gw_meas(): Error gw_setup_list");
            in->cond.configured = 1;
        }
    }
    return 0;
}

// Decides by status and conditions and posts at most one request per instance; the instance task
// does the protocol work.
void xcpmr_10ms() {
    const uint32_t now = mr_applMs();
    for (uint32_t i = 0; i < XCPMR_INSTANCES; ++i) {
        inst_t* in = instance(i);
        if (in == nullptr || status()[i] == XCPMR_ST_SETUP_FAILED) {
            continue;
        }
        if (mr_error_hold(in, status())) {
            continue;
        }
        const uint8_t st = status()[i];
        bool active = cal_CfgMat_XcpMr_ACTIVE()[i] != 0;
        // With a start condition nothing starts in the first 1000 ms; apart from that the time has
        // to exceed STARTDELAY.
        if ((in->cond.configured && now < 1000) || now <= cal_CfgMat_XcpMr_STARTDELAY()[i]) {
            active = false;
        }
        // While valid is false the condition is passed over and ACTIVE alone decides.
        if (active && in->cond.configured && in->cond.valid.load()) {
            active = mr_cond(in->cond.value.load(), cal_CfgMat_XcpMr_Cond_Val()[i],
                             cal_CfgMat_XcpMr_Cond_Op()[i], static_cast<int8_t>(in->cond.size));
        }
        const bool start = active && (st == MR_ST_IDLE || st == MR_ST_RESET);
        const bool stop = !active && st == MR_ST_RUNNING;
        bool keep = false;
        bool sync = false;
        bool silent = false;
        // The counters run while no command is under way. A count of 200, 2 s at 10 ms a pass,
        // makes a keep-alive or a synchronisation due. The 501st pass without an accepted data
        // packet, after about 5 s, requests a stop.
        if (st == MR_ST_RUNNING && in->state == S_IDLE) {
            if (++in->keepAlive > 199) {
                keep = true;
            }
            if (in->tsOn && ++in->tsync > 199) {
                sync = true;
            }
            if (in->silence.fetch_add(1) + 1 > 500) {
                in->silence = 0;
                silent = true;
            }
        } else {
            in->keepAlive = 0;
            in->silence = 0;
            in->tsync = 100;  // the first synchronisation 1 s after running
        }
        // A stop outranks a start, and a due synchronisation outranks a keep-alive.
        if (stop || silent) {
            mr_request(in, proto, MR_MSG_STOP);
        } else if (start) {
            mr_request(in, proto, MR_MSG_START);
        } else if (sync) {
            in->tsync = 0;
            mr_request(in, proto, MR_MSG_SYNC);
        } else if (keep) {
            in->keepAlive = 0;
            mr_request(in, proto, MR_MSG_KEEPALIVE);
        }
    }
    mr_data_10ms(chans());
}

uintptr_t xcpmr_GetAddr(uint32_t address) {
    return mr_GetAddr(chans(), address);
}

int xcpmr_checkMeasList(const int32_t* items, uint32_t bytes, mr_daq_t** daq, bool swap) {
    return mr_checkMeasList(listctx, items, bytes, daq, swap);
}

// Success returns the function that undoes the link; null means that the list was not linked.
mr_unlink_fn xcpmr_measlist_create(meas_man_list_t* list, mr_daq_t* daq) {
    return mr_measlist_create(listctx, list, daq) ? xcpmr_measlist_destroy : nullptr;
}

void xcpmr_measlist_destroy(meas_man_list_t* list) {
    mr_measlist_destroy(listctx, list);
}

MeasManMasterPeer xcpmr_measPeer() {
    return mr_meas_peer<xcpmr_checkMeasList, xcpmr_measlist_create>();
}

void xcpmr_RxHandler(uintptr_t user, uint32_t id, uint8_t format, uint32_t dlc,
                     const uint8_t* data) {
    auto* in = reinterpret_cast<inst_t*>(user);
    if (in == nullptr) {
        return;
    }
    // Data packets may share the answer identifier; they are passed on, since the instance queue
    // is for the state machine.
    if (data[0] < XCP_PID_SERV) {
        xcpmr_DaqHandler(user, id, format, dlc, data);
        return;
    }
    // The CAN poll never waits: a full queue loses the packet, counted.
    if (!mr_post_frame(in, proto, data, 8)) {
        rxDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

// PIDs are absolute here, so the table filled from the START_STOP_DAQ_LIST answers gives DAQ and
// ODT.
void xcpmr_DaqHandler(uintptr_t user, uint32_t, uint8_t, uint32_t dlc, const uint8_t* data) {
    auto* in = reinterpret_cast<inst_t*>(user);
    if (in == nullptr) {
        return;
    }
    const uint32_t len = canDLC2length(dlc);
    const uint32_t pid = data[0];
    // The order matters: the PID is checked before it indexes the table, and the entry before it
    // indexes daqs. A length of 0 has to be refused here because len - 1 would wrap below.
    if (len == 0 || pid >= PIDS || in->pid[pid].daq == NO_DAQ ||
        status()[in->nr] != MR_ST_RUNNING) {
        daqIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    mr_daq_t* d = &in->daqs[in->pid[pid].daq];
    const uint8_t odt = in->pid[pid].odt;
    if (!d->started || odt >= d->odt_used || len - 1 < d->odts[odt].used) {
        daqIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Reset for accepted packets alone, so that a slave sending unusable ones still counts as
    // silent.
    in->silence = 0;
    if (!mr_daq_post(master.daqQ, d, odt, data + 1, len - 1)) {
        daqDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

xcpmr_counts_t xcpmr_counts() {
    // The four counters are read one after another, so they need not fit one moment.
    return xcpmr_counts_t{rxDropped.load(), daqDropped.load(), daqIgnored.load(), failures.load()};
}

mr_daq_t* xcpmr_daq(uint32_t instance, uint32_t k) {
    return mr_master_daq(master, instance, k);
}

uint16_t xcpmr_udpLocalPort(uint32_t i) {
    // 0 stands for no such instance and for one without a socket, as on CAN; the range test comes
    // first because it guards handle[i].
    if (i >= XCPMR_INSTANCES || handle[i] == nullptr || instance(i)->udp == nullptr) {
        return 0;
    }
    return xcpmrUdp_localPort(instance(i)->udp);
}

void xcpmr_resetForTest() {
    // The counters are cleared afterwards, so that what the tear-down still counts is cleared too.
    mr_master_reset(master, meas_daq_mem);
    rxDropped = daqDropped = daqIgnored = failures = 0;
}
