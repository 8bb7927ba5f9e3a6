/*
 * Runs a CCP master on CAN as a command and answer state machine for each configured instance.
 * ccpmr_ini builds the instances, binds their CAN identifiers and creates queues and tasks;
 * ccpmr_10ms then weighs calibration and start conditions and posts start, stop and keep-alive
 * requests. The instance task drives statemachine_send and statemachine_receive, with answers
 * arriving through ccpmr_RxHandler and the instance queue. Frames of started lists go through
 * ccpmr_DaqHandler to one queue and task shared by the instances. The status byte in calibration
 * memory ties these contexts together: it decides what may be requested and which frames are
 * taken.
 */
#include "inputs/ccpmr.h"
#include "inputs/ccpmr_test_seams.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/mr_master_internal.h"
#include "platform/rtos/rtos.h"

uint32_t ccpmr_measdata[CCPMR_CHANNELS];
uint32_t ccpmr_timeout[CCPMR_CHANNELS];

namespace {

// States of one instance. Most of them send one command and wait for its answer; S_INIT, S_STOP
// and S_IDLE send nothing themselves. The shared task code learns the five states it has to know
// through proto.
enum : uint8_t {
    S_INIT,
    S_RECONNECT,
    S_STOP,
    S_IDLE,
    S_CONNECT,
    S_SSS0,
    S_GET_DAQ_SIZE,
    S_SET_DAQ_PTR,
    S_WRITE_DAQ,
    S_SSS2,
    S_START_STOP,
    S_DISCONNECT,
    S_GET_S_STATUS,
};

constexpr int ANSWER_TICKS = 25;

// Extends the shared instance record. The hooks cast mr_inst_t back to this type, so each entry of
// handle must have been allocated as an inst_t, as ccpmr_ini does.
struct inst_t : mr_inst_t {
    int txh;
    mr_cond_t c1, c2;
    uint16_t station;
    // Set by statemachine_send together with the frame and copied to state only when the answer
    // has come, or when skipOptional gives up waiting for it.
    uint8_t next;  // the state after the answer awaited
    // Goes out in byte 1 of each command and must come back in byte 2 of the answer. It advances
    // on receipt, not on sending, and wraps from 255 to 0 on both sides of the comparison.
    uint8_t ctr;
};

// Indexed by instance number; an instance without a CAN interface keeps a null entry, which the
// loops have to skip.
mr_inst_t* handle[CCPMR_INSTANCES];
mr_link_t meas_daq_mem[MR_LINKS];
constexpr const char* SIZE_TEXT =
    "CcpMr start condition: Error for address 0x%.8x, invalid data size: %d";
constexpr const char* SETUP_TEXT = "ccpmr_setup_gw_meas(): Error gw_setup_list";
// Atomic because the CAN handlers and the instance tasks count while ccpmr_counts reads from
// another context.
std::atomic<uint32_t> rxDropped{0}, daqDropped{0}, daqIgnored{0}, negative{0};

uint8_t* status() {
    return cal_ccpmr_status();
}

inst_t* instance(uint32_t i) {
    return static_cast<inst_t*>(handle[i]);
}

// Bundles the calibration columns of the DAQ table. The initialiser is positional, so the order
// must follow the members of mr_rows_t; two columns of the same type could be swapped without a
// compile error.
mr_rows_t rows() {
    return mr_rows_t{CCPMR_DAQ_ROWS,
                     cal_CfgMat_CcpMr_DAQ_MRID(),
                     cal_CfgMat_CcpMr_DAQ_ID(),
                     cal_CfgMat_CcpMr_DAQ_ODT_NUM(),
                     cal_CfgMat_CcpMr_DAQ_EVT_CHAN(),
                     cal_CfgMat_CcpMr_DAQ_EVT_PRESC(),
                     cal_CfgMat_CcpMr_DAQ_CANID()};
}

mr_chans_t chans() {
    return mr_chans_t{CCPMR_CHANNELS,
                      ccpmr_measdata,
                      ccpmr_timeout,
                      cal_CfgMat_CcpMr_CHAN_SIZE(),
                      cal_CfgMat_CcpMr_CHAN_DAQ(),
                      cal_CfgMat_CcpMr_CHAN_DEFAULT(),
                      cal_CfgMat_CcpMr_CHAN_TIMEOUT()};
}

// Bit 1 enables CONNECT and DISCONNECT, bit 2 the two session status commands around the set-up,
// bit 4 the keep-alive, and bit 8 the stop on silence, which works only together with bit 4. A
// mode of 7 thus does all but the silence check.
uint8_t mode(const inst_t* in) {
    return cal_CfgMat_CcpMr_MODE()[in->nr];
}

// Once started is 0, ccpmr_DaqHandler ignores frames of the list even if the ECU goes on sending
// them.
void clearStarted(inst_t* in) {
    for (uint32_t d = 0; d < in->ndaq; ++d) {
        in->daqs[d].started = 0;
    }
}

// Builds command, counter, parameters and then the tail into one frame. Only the tail is checked
// against the frame end, so rest may hold at most six bytes. WRITE_DAQ fills the frame exactly: 2
// header bytes, size and address extension, 4 address bytes.
int sendFrame(inst_t* in, uint8_t cmd, std::initializer_list<uint8_t> rest,
              const uint8_t* tail = nullptr, uint32_t tailLen = 0) {
    uint8_t f[8] = {cmd, in->ctr};
    uint32_t i = 2;
    for (uint8_t b : rest) {
        f[i++] = b;
    }
    for (uint32_t k = 0; k < tailLen && i < 8; ++k) {
        f[i++] = tail[k];
    }
    // The length is 8 even for short commands; bytes that were not filled stay zero from the
    // initialiser.
    canTxMsg(in->txh, 8, f);
    return ANSWER_TICKS;
}

// The state after the last WRITE_DAQ of the set-up, or after a skipped last DAQ.
uint8_t startPhase(inst_t* in) {
    // The set-up leaves cur on the last list, and the start phase has to walk through them from
    // the first again.
    in->cur = 0;
    return (mode(in) & 2) ? S_SSS2 : S_START_STOP;
}

// Carries out the current state. It returns ANSWER_TICKS after sending a frame, 0 after a mere
// change of state, which leaves the new state still to be carried out, and -1 when there is
// nothing to send.
int statemachine_send(inst_t* in) {
    // An instance that owns no DAQ row never sends a command, and the list access below relies on
    // at least one record.
    if (in->ndaq == 0) {
        return -1;
    }
    const uint8_t m = mode(in);
    mr_daq_t* d = &in->daqs[in->cur < in->ndaq ? in->cur : 0];
    switch (in->state) {
        case S_INIT:
            // Clears the write position of each list, so that a repeated set-up starts again at
            // ODT 0, element 0 and not where the last one stopped.
            for (uint32_t k = 0; k < in->ndaq; ++k) {
                in->daqs[k].set_elem = in->daqs[k].set_odt = 0;
                in->daqs[k].started = 0;
            }
            in->cur = 0;
            in->state = (m & 1) ? S_CONNECT : S_GET_DAQ_SIZE;
            return 0;
        case S_RECONNECT:
            if (m & 1) {
                uint8_t st[2];
                // The station address is written with the big-endian flag off whatever the byte
                // order of the ECU, unlike the CAN identifier, the addresses and the prescaler.
                mr_put16(st, in->station, false);
                // Lets the reconnect go on to S_INIT through skipOptional when the ECU does not
                // answer, for instance because no session was open.
                in->optional = 1;
                in->next = S_INIT;
                return sendFrame(in, 0x07, {0x01, 0, st[0], st[1], 0, 0});
            }
            in->state = S_INIT;
            return 0;
        case S_STOP:
            // With a session the stop has to go through DISCONNECT; without one it ends here and
            // no frame is sent.
            if (m & 1) {
                in->state = S_DISCONNECT;
                return 0;
            }
            clearStarted(in);
            // Only a stop in progress or an error turns into idle; any other status is left as it
            // is.
            if (status()[in->nr] == CCPMR_ST_STOPPING) {
                status()[in->nr] = CCPMR_ST_IDLE;
            } else if (status()[in->nr] == CCPMR_ST_ERROR) {
                status()[in->nr] = CCPMR_ST_IDLE;
            }
            in->state = S_IDLE;
            return -1;
        case S_IDLE:
            return -1;
        case S_CONNECT: {
            uint8_t st[2];
            mr_put16(st, in->station, false);
            in->next = (m & 2) ? S_SSS0 : S_GET_DAQ_SIZE;
            return sendFrame(in, 0x01, {st[0], st[1]});
        }
        case S_SSS0:
            in->next = S_GET_DAQ_SIZE;
            return sendFrame(in, 0x0C, {0x00});
        case S_GET_DAQ_SIZE: {
            uint8_t id[4];
            // The identifier on which the ECU is to send this list, in the byte order of the ECU.
            // The answer brings the size of the list and its first PID.
            mr_put32(id, d->dto_id, in->be != 0);
            in->next = S_SET_DAQ_PTR;
            return sendFrame(in, 0x14, {d->daq_id, 0}, id, 4);
        }
        case S_SET_DAQ_PTR:
            in->next = S_WRITE_DAQ;
            // Points the ECU at one element of one ODT. It is sent before each WRITE_DAQ, so the
            // set-up does not depend on the ECU advancing its pointer.
            return sendFrame(in, 0x15, {d->daq_id, d->set_odt, d->set_elem});
        case S_WRITE_DAQ: {
            // Reads the channel at the write position, which must happen before the position is
            // advanced below.
            const uint16_t ch = d->odts[d->set_odt].chan[d->set_elem];
            uint8_t a[4];
            mr_put32(a, cal_CfgMat_CcpMr_CHAN_ADR()[ch], in->be != 0);
            const int r = sendFrame(
                in, 0x16, {cal_CfgMat_CcpMr_CHAN_SIZE()[ch], cal_CfgMat_CcpMr_CHAN_ADEXTR()[ch]}, a,
                4);
            // Moves the write position on: next element, then next ODT, then next list, then the
            // start phase. With two ODTs of 2 and 1 elements the order is (0,0), (0,1), (1,0), and
            // after that the next list begins with GET_DAQ_SIZE.
            if (d->set_elem + 1u < d->odts[d->set_odt].elems) {
                d->set_elem++;
                in->next = S_SET_DAQ_PTR;
            } else if (d->set_odt + 1u < d->odt_used) {
                d->set_odt++;
                d->set_elem = 0;
                in->next = S_SET_DAQ_PTR;
            } else if (in->cur + 1u < in->ndaq) {
                in->cur++;
                in->next = S_GET_DAQ_SIZE;
            } else {
                in->next = startPhase(in);
            }
            return r;
        }
        case S_SSS2:
            in->next = S_START_STOP;
            return sendFrame(in, 0x0C, {0x02});
        case S_START_STOP: {
            // Lists that carry no channel, or that statemachine_receive marked with odt_avail 0,
            // are passed over. If the last list is one of them, no answer will follow, so the
            // status becomes running right here.
            if (d->odt_used == 0 || d->odt_avail == 0) {
                if (in->cur + 1u < in->ndaq) {
                    in->cur++;
                    return 0;
                }
                status()[in->nr] = CCPMR_ST_RUNNING;
                in->state = S_IDLE;
                return -1;
            }
            uint8_t p[2];
            mr_put16(p, d->presc, in->be != 0);
            // Set before the command goes out, because the first DAQ frames may arrive before its
            // answer has been processed.
            d->started = 1;
            if (in->cur + 1u < in->ndaq) {
                in->cur++;
                in->next = S_START_STOP;
            } else {
                in->next = S_IDLE;
                // Running is declared when the last START_STOP is sent, not when it is answered;
                // ccpmr_DaqHandler takes no frame before that, not even from lists started
                // earlier.
                status()[in->nr] = CCPMR_ST_RUNNING;
            }
            // The third parameter is the number of the last ODT, not a count: a list using 3 ODTs
            // sends 2. Lists with odt_used 0 were sorted out above, so the subtraction cannot
            // wrap.
            return sendFrame(
                in, 0x06,
                {0x01, d->daq_id, static_cast<uint8_t>(d->odt_used - 1), d->evt, p[0], p[1]});
        }
        case S_DISCONNECT: {
            uint8_t st[2];
            mr_put16(st, in->station, false);
            // Frames still arriving while the ECU processes the DISCONNECT are no longer taken.
            clearStarted(in);
            in->optional = 1;
            in->next = S_IDLE;
            return sendFrame(in, 0x07, {0x01, 0, st[0], st[1], 0, 0});
        }
        case S_GET_S_STATUS:
            in->next = S_IDLE;
            return sendFrame(in, 0x0D, {});
        default:
            return -1;
    }
}

// The DAQ after the current one, or the start phase after the last.
void skipDaq(inst_t* in) {
    if (in->cur + 1u < in->ndaq) {
        in->cur++;
        in->state = S_GET_DAQ_SIZE;
    } else {
        in->state = startPhase(in);
    }
}

// Returns 0 when the next command is due, -1 when the sequence is finished or the frame is no
// command answer, and -2 for a refused, mismatched or unexpected answer.
int statemachine_receive(inst_t* in, const uint8_t* f) {
    // Event frames with 0xFE pass ccpmr_RxHandler but end here, leaving state and counter
    // untouched.
    if (f[0] != 0xFF) {
        return -1;
    }
    in->optional = 0;
    // Byte 1 is the return code, 0 meaning accepted; byte 2 must repeat the counter of the
    // command.
    if (f[1] != 0 || f[2] != in->ctr) {
        // The counter moves on after a refusal too, so a late copy of the same answer cannot pass
        // for the answer to the next command.
        in->ctr++;
        negative.fetch_add(1, std::memory_order_relaxed);
        syslogx(LOG_ERR_P, "CCPMR: got negative response");
        return -2;
    }
    in->ctr++;
    switch (in->state) {
        case S_GET_DAQ_SIZE: {
            mr_daq_t* d = &in->daqs[in->cur];
            d->odt_avail = d->odt_num;
            // The smaller of configured and reported size counts. With 3 ODTs configured and 2
            // reported, odt_avail becomes 2; a larger report gives only the warning.
            if (f[3] != d->odt_num) {
                syslogx(LOG_WARN_P, "CCPMR: number of ODT differ");
                if (f[3] < d->odt_num) {
                    d->odt_avail = f[3];
                }
            }
            // The ECU chooses the PIDs; ccpmr_DaqHandler subtracts this one to find the ODT of a
            // frame.
            d->first_pid = f[4];
            // ODTs the ECU does not have would be set up and started all the same.
            if (d->odt_avail == 0 || d->odt_used == 0 || d->odt_used > d->odt_avail) {
                // A list needing more ODTs than it gets is marked with 0 rather than cut short,
                // and S_START_STOP skips it by that mark. Example: 3 used and 2 available gives 0,
                // so none of its channels is read.
                d->odt_avail = d->odt_used > d->odt_avail ? 0 : d->odt_avail;
                skipDaq(in);
            } else {
                in->state = in->next;
            }
            return 0;
        }
        // Answer to the keep-alive: that it came is enough, the session status in it is not
        // evaluated.
        case S_GET_S_STATUS:
        case S_IDLE:
            in->state = S_IDLE;
            return -1;
        // S_STOP and S_INIT send no command, so an answer with a matching counter here means that
        // task and ECU are out of step.
        case S_STOP:
            syslogx(LOG_ERR_P, "CCPMR: receive returncode without command");
            return -2;
        case S_INIT:
            syslogx(LOG_ERR_P, "CCPMR: state machine in the wood on receive");
            return -2;
        case S_DISCONNECT:
            in->state = in->next;
            // Ends the sequence after a stop, whereas the DISCONNECT of a reconnect takes the
            // default branch and goes on with S_INIT.
            return -1;
        default:  // the DISCONNECT of a reconnect is answered like every other command
            in->state = in->next;
            return 0;
    }
}

int sendHook(mr_inst_t* in) {
    return statemachine_send(static_cast<inst_t*>(in));
}

int receiveHook(mr_inst_t* in, const uint8_t* frame) {
    return statemachine_receive(static_cast<inst_t*>(in), frame);
}

// An unanswered optional command (the DISCONNECT of a reconnect or a stop) counts as answered.
void skipOptional(mr_inst_t* in) {
    in->state = static_cast<inst_t*>(in)->next;
}

// The record is deleted as inst_t, the type it was allocated with; its DAQ records have to go
// first, as their pointer is lost with it.
void release(mr_inst_t* in) {
    mr_inst_free_daqs(in);
    delete static_cast<inst_t*>(in);
}

std::atomic<uint32_t>* const NOT_COUNTED = nullptr;  // negative answers are counted on receipt

// Connects this protocol to the shared master code. The members are positional: hooks, then
// states, then message size and log texts, so a change of mr_proto_t must be repeated here.
const mr_proto_t proto{status,
                       sendHook,
                       receiveHook,
                       skipOptional,
                       nullptr,
                       nullptr,
                       release,
                       S_INIT,
                       S_IDLE,
                       S_STOP,
                       S_GET_S_STATUS,
                       S_RECONNECT,
                       NOT_COUNTED,
                       mr_msg_size(8),
                       "ccpmrTask: _msgq_receive() result: %#x",
                       "ccpmrTask: reception of wrong message tag",
                       "ccpmr_10ms(): _msgq_send() error: %s"};

mr_master_t master{&proto, handle, CCPMR_INSTANCES, nullptr, nullptr, nullptr};

void ccpmrDaqTask() {
    mr_daq_task(master.daqQ, chans(), "ccpmrDaqTask: _msgq_receive()");
}

mr_daq_t* daqOfChannel(uint32_t ch) {
    // The check comes first because the channel number indexes the calibration column below.
    if (ch >= CCPMR_CHANNELS) {
        syslogx(LOG_ERR_P, "ccpmr_meas: could not find daq, when creating measlist ");
        return nullptr;
    }
    return mr_master_daq_of_row(master, rows(), cal_CfgMat_CcpMr_CHAN_DAQ()[ch],
                                "ccpmr_meas: ccpmr not initialized (%d)",
                                "ccpmr_meas: could not find daq, when creating measlist ");
}

const mr_listctx_t listctx{
    CCPMR_CLASS,
    "CCPMR: mixture CCPMR and normal channel detected, no special timing treatment.",
    daqOfChannel,
    meas_daq_mem,
    "ccpmr_meas: no daq handle",
    "ccpmr_meas: could not link daq to measlist, no free element",
    "ccpmr_meas: could not link daq to measlist, no free element in daq",
    "ccpmr_meas: could not unlink measlist, measlist not found",
    "ccpmr_meas: could not unlink measlist from daq, measlist not found in daq"};

// Binds the CAN identifiers and builds the DAQ records of one instance. The status stays at reset
// throughout, and ccpmr_RxHandler discards frames in that status, which matters because the
// instance queue is created only afterwards.
int handler_ini(inst_t* in, uint32_t intf, uint32_t cro, uint32_t crm) {
    in->state = S_INIT;
    in->ctr = 0;
    in->be = cal_CfgMat_CcpMr_BIGENDIAN()[in->nr] != 0 ? 1 : 0;
    in->station = cal_CfgMat_CcpMr_STATIONADDRESS()[in->nr];
    status()[in->nr] = CCPMR_ST_RESET;
    in->silence = 0;
    in->txh = canRegisterTxFunc(intf, getCanFormat(cro), getCanId(cro), 0, 0);
    if (in->txh < 0) {
        syslogx(LOG_ERR_P, "CCPMR: cannot bind CCP CAN-ID(TX) ccp master");
        return -1;
    }
    auto rxError = [&](const char* text) {
        error_mgr_set(intf == 0 ? 423u : 424u, 29u, 0);  // CAN01/CAN02, "CANID(Rx) maximum reached"
        syslogx(LOG_ERR_P, "%s", text);
        return -1;
    };
    if (canRegisterRxFunc(intf, getCanFormat(crm), getCanId(crm), ccpmr_RxHandler,
                          reinterpret_cast<uintptr_t>(in)) != 0) {
        return rxError("CCPMR: cannot bind CCP CAN-ID(RX) ccp master");
    }
    const mr_rows_t dr = rows();
    const uint32_t n = mr_rows_owned(dr, in->nr);
    // Allocated in one piece for all lists, because the address of each record is handed to the
    // CAN layer as user value and must not change later. Without rows one unused record is
    // allocated and ndaq stays 0.
    in->daqs = new (std::nothrow) mr_daq_t[n > 0 ? n : 1]{};
    if (in->daqs == nullptr) {
        syslogx(LOG_ERR_P, "CCPMR: cannot alloc memory for daqs");
        return -1;
    }
    in->ndaq = static_cast<uint8_t>(n);
    const mr_chans_t c = chans();
    uint32_t k = 0;
    for (uint32_t r = 0; r < CCPMR_DAQ_ROWS; ++r) {
        // Must select the same rows that mr_rows_owned counted, otherwise k would run past the
        // array.
        if (cal_CfgMat_CcpMr_DAQ_MRID()[r] != in->nr) {
            continue;
        }
        mr_daq_t* d = &in->daqs[k++];
        mr_daq_fill(d, in, dr, r);
        if (canRegisterRxFunc(intf, getCanFormat(d->dto_id), getCanId(d->dto_id), ccpmr_DaqHandler,
                              reinterpret_cast<uintptr_t>(d)) != 0) {
            return rxError("CCPMR: cannot bind CCP CAN-ID(DAQ-RX)");
        }
        // An ODT carries 7 data bytes, as the first of the 8 bytes in a CAN frame is the PID;
        // ccpmr_DaqHandler passes on the same 7.
        if (mr_daq_init(d, c, 7, in->be != 0, "CCPMR: more channels in daq than possible") != 0) {
            if (d->odts == nullptr) {
                syslogx(LOG_ERR_P, "CCPMR: cannot alloc memory for odts");
            }
            return -1;
        }
    }
    return 0;
}

int taskCreateFor(inst_t* in) {
    char name[16];
    std::snprintf(name, sizeof name, "r_ccpmr%d", in->nr);
    // The queue must exist before the task, which is given the instance and works with it from its
    // first moment.
    in->q = msgQCreate(128, proto.msgBytes, MSG_Q_FIFO);
    if (in->q == nullptr) {
        syslogx(LOG_ERR_P, "ccpmrTaskCreate(): instance %d: failed to create msgPool", in->nr);
        return -1;
    }
    if (mr_spawn(
            name, 112, 20000, [in] { mr_inst_task(in, proto); }, &in->task) != 0) {
        syslogx(LOG_ERR_P, "ccpmrTaskCreate(): instance %d: create %s failed", in->nr, name);
        return -1;
    }
    return 0;
}

int daqTaskCreate() {
    master.daqQ = msgQCreate(128, mr_daq_msg_size(MR_CAN_DAQ_BYTES), MSG_Q_FIFO);
    if (master.daqQ == nullptr) {
        syslogx(LOG_ERR_P, "ccpmrDaqTask: _msgq_open()!");
    }
    if (mr_spawn("T_cmrDaq", 112, 20000, ccpmrDaqTask, &master.daqTask) != 0) {
        syslogx(LOG_ERR_P, "ccpmrDaqTaskCreate(): create failed");
        return -1;
    }
    return 0;
}

}  // namespace

const gw_callback_list_t ccpmr_callbacks = MR_GW_CALLBACKS;

int ccpmr_ini() {
    mr_data_ini(chans());
    for (uint32_t i = 0; i < CCPMR_INSTANCES; ++i) {
        status()[i] = CCPMR_ST_RESET;
        const uint8_t intf = cal_CfgMat_CcpMr_CANINT()[i];
        // 0xFF marks an unused instance. Its handle stays null, so the other functions pass over
        // it.
        if (intf == 0xFF) {
            continue;
        }
        // Created once, with the first instance in use, and shared by later ones; with both
        // instances unused no task is started.
        if (master.daqTask == nullptr && daqTaskCreate() != 0) {
            return -1;
        }
        auto* in = new (std::nothrow) inst_t{};
        if (in == nullptr) {
            syslogx(LOG_ERR_P, "CCPMR: cannot alloc memory for ccp master");
            return -1;
        }
        in->nr = static_cast<uint8_t>(i);
        handle[i] = in;
        if (handler_ini(in, intf, cal_CfgMat_CcpMr_CMD_CANID()[i],
                        cal_CfgMat_CcpMr_CMDRET_CANID()[i]) != 0 ||
            taskCreateFor(in) != 0) {
            return -1;
        }
        syslogx(LOG_INFO_P, "CCPMR: starting instance %d, %d DAQs.", in->nr, in->ndaq);
        // Only now, with queue and task in place, does ccpmr_RxHandler begin to take answers.
        status()[i] = CCPMR_ST_IDLE;
    }
    master.client = gw_connect(&ccpmr_callbacks);
    if (master.client == nullptr) {
        syslogx(LOG_ERR_P, "CCPMR: cannot connect to gateway.");
    }
    for (uint32_t i = 0; i < CCPMR_INSTANCES; ++i) {
        inst_t* in = instance(i);
        if (in == nullptr) {
            continue;
        }
        const uint32_t a1 = cal_CfgMat_CcpMr_Cond1_Adr()[i];
        // All ones means no condition. The second condition is looked at only if the first is
        // configured, so a second one alone has no effect.
        if (a1 != 0xFFFFFFFFu) {
            mr_setup_gw_meas(master.client, a1, cal_CfgMat_CcpMr_Cond1_size()[i], &in->c1,
                             SIZE_TEXT, SETUP_TEXT);
            in->c1.configured = 1;
            const uint32_t a2 = cal_CfgMat_CcpMr_Cond2_Adr()[i];
            if (a2 != 0xFFFFFFFFu) {
                mr_setup_gw_meas(master.client, a2, cal_CfgMat_CcpMr_Cond2_size()[i], &in->c2,
                                 SIZE_TEXT, SETUP_TEXT);
                in->c2.configured = 1;
            }
        }
    }
    return 0;
}

void ccpmr_10ms() {
    const uint32_t now = mr_applMs();
    for (uint32_t i = 0; i < CCPMR_INSTANCES; ++i) {
        inst_t* in = instance(i);
        if (in == nullptr) {
            continue;
        }
        // An instance held after an error gets no request in this pass, and its counters stand
        // still.
        if (mr_error_hold(in, status())) {
            continue;
        }
        const uint8_t st = status()[i];
        bool active = cal_CfgMat_CcpMr_ACTIVE()[i] != 0;
        // A start delay of 500 allows the start from 501 ms on; with a start condition configured
        // nothing starts before 1000 ms.
        if ((in->c1.configured && now < 1000) || now <= cal_CfgMat_CcpMr_STARTDELAY()[i]) {
            active = false;
        }
        const bool v1 = in->c1.configured && in->c1.valid.load();
        const bool v2 = in->c2.configured && in->c2.valid.load();
        const bool r1 =
            v1 && mr_cond(in->c1.value.load(), cal_CfgMat_CcpMr_Cond1_Val()[i],
                          cal_CfgMat_CcpMr_Cond1_Op()[i], static_cast<int8_t>(in->c1.size));
        const bool r2 =
            v2 && mr_cond(in->c2.value.load(), cal_CfgMat_CcpMr_Cond2_Val()[i],
                          cal_CfgMat_CcpMr_Cond2_Op()[i], static_cast<int8_t>(in->c2.size));
        // A condition takes part only once its value is valid. If neither is, ACTIVE alone decides
        // after the delays; if just one is, the combination operator is not used.
        if (v1 && v2) {
            switch (cal_CfgMat_CcpMr_CondComb_Op()[i]) {
                case 0:
                    active = active && r1 && r2;
                    break;
                case 1:
                    active = active && (r1 || r2);
                    break;
                case 2:
                    active = active && (r1 != r2);
                    break;
                // Operators other than and, or, exclusive or leave the decision to the first
                // condition.
                default:
                    active = active && r1;
            }
        } else if (v1) {
            active = active && r1;
        } else if (v2) {
            active = active && r2;
        }
        // While the set-up runs neither start nor stop is requested, so a condition that drops in
        // that time takes effect only when the status has become running.
        const bool start = active && (st == CCPMR_ST_IDLE || st == CCPMR_ST_RESET);
        const bool stop = !active && st == CCPMR_ST_RUNNING;
        bool keep = false;
        const uint8_t m = cal_CfgMat_CcpMr_MODE()[i];
        if (st == CCPMR_ST_RUNNING && in->state == S_IDLE && (m & 4)) {
            // 200 passes of 10 ms give one keep-alive about every 2 s, counted only while no other
            // command is under way.
            if (++in->keepAlive >= 200) {
                in->keepAlive = 0;
                keep = true;
            }
        } else {
            in->keepAlive = 0;
        }
        bool silent = false;
        if (st == CCPMR_ST_RUNNING && in->state == S_IDLE && (m & 4) && (m & 8)) {
            // ccpmr_DaqHandler sets this counter back from the CAN context, hence the atomic
            // increment. The 101st pass without a DAQ frame, about 1 s, requests a stop; as active
            // is still true, the instance starts again once it is idle.
            if (in->silence.fetch_add(1) + 1 > 100) {
                in->silence = 0;
                silent = true;
            }
        } else {
            in->silence = 0;
        }
        // At most one request per pass, and a stop outranks a keep-alive.
        if (start) {
            mr_request(in, proto, MR_MSG_START);
        } else if (stop || silent) {
            mr_request(in, proto, MR_MSG_STOP);
        } else if (keep) {
            mr_request(in, proto, MR_MSG_KEEPALIVE);
        }
    }
    mr_data_10ms(chans());
}

uintptr_t ccpmr_GetAddr(uint32_t address) {
    return mr_GetAddr(chans(), address);
}

int ccpmr_checkMeasList(const int32_t* items, uint32_t bytes, mr_daq_t** daq, bool swap) {
    return mr_checkMeasList(listctx, items, bytes, daq, swap);
}

mr_unlink_fn ccpmr_measlist_create(meas_man_list_t* list, mr_daq_t* daq) {
    // Success returns the function that undoes the link, null tells the caller that nothing was
    // linked.
    return mr_measlist_create(listctx, list, daq) ? ccpmr_measlist_destroy : nullptr;
}

void ccpmr_measlist_destroy(meas_man_list_t* list) {
    mr_measlist_destroy(listctx, list);
}

MeasManMasterPeer ccpmr_measPeer() {
    return mr_meas_peer<ccpmr_checkMeasList, ccpmr_measlist_create>();
}

void ccpmr_RxHandler(uintptr_t user, uint32_t, uint8_t, uint32_t, const uint8_t* data) {
    auto* in = reinterpret_cast<inst_t*>(user);
    if (in == nullptr || (data[0] != 0xFE && data[0] != 0xFF)) {
        return;
    }
    const uint8_t st = status()[in->nr];
    // Leaves out reset, when there may be no queue yet, and error, when answers have no command to
    // belong to.
    if (st != CCPMR_ST_STOPPING && st != CCPMR_ST_IDLE && st != CCPMR_ST_SETUP &&
        st != CCPMR_ST_RUNNING) {
        return;
    }
    // The CAN poll of the 1 ms raster never waits: a full queue loses the frame, counted.
    if (!mr_post_frame(in, proto, data, 8)) {
        rxDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void ccpmr_DaqHandler(uintptr_t user, uint32_t, uint8_t, uint32_t dlc, const uint8_t* data) {
    auto* d = reinterpret_cast<mr_daq_t*>(user);
    if (d == nullptr) {
        syslogx(LOG_ERR_P, "CCPMR: received ODT with NULL handle");
        return;
    }
    auto* in = static_cast<inst_t*>(static_cast<mr_inst_t*>(d->inst));
    const uint32_t pid = data[0];
    const uint32_t first = d->first_pid;  // wide: first PID + ODTs may pass 255
    // With first PID 10 and 3 used ODTs the PIDs 10 to 12 are taken and become ODT 0 to 2. A list
    // not yet started has no valid first PID, so started is checked before.
    if (status()[in->nr] != CCPMR_ST_RUNNING || d->started == 0 || pid < first ||
        pid >= first + d->odt_used) {
        daqIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The frame must cover the PID and the used bytes of its ODT: 5 used bytes need a length of 6
    // or more.
    if (canDLC2length(dlc) < 1u + d->odts[pid - first].used) {
        daqIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Reset before posting, so that a full queue on this side is not mistaken for a silent ECU.
    in->silence = 0;
    if (!mr_daq_post(master.daqQ, d, pid - first, data + 1, 7)) {
        daqDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

ccpmr_counts_t ccpmr_counts() {
    // The four values are read one after the other and need not belong to the same moment.
    return ccpmr_counts_t{rxDropped.load(), daqDropped.load(), daqIgnored.load(), negative.load()};
}

mr_daq_t* ccpmr_daq(uint32_t instance, uint32_t k) {
    return mr_master_daq(master, instance, k);
}

void ccpmr_resetForTest() {
    mr_master_reset(master, meas_daq_mem);
    // The counters are cleared after the master reset, so nothing its tasks still count while
    // ending survives.
    rxDropped = daqDropped = daqIgnored = negative = 0;
}
