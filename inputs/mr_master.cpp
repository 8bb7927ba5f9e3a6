/*
 * Runs a master's instances, each as a task that steps through a protocol's states. Orders from
 * mr_request and frames from mr_post_frame arrive in one queue per instance, so the task handles
 * them one at a time. The mr_proto_t table supplies the sending, the evaluation of answers and the
 * special states, while InstTask keeps the answer deadline, the retries and the status. The
 * remaining functions fill and look up DAQs and take a master down, which relies on a task ending
 * when its queue is deleted.
 */
#include "inputs/mr_master_internal.h"

#include <cstring>

#include "frame/syslogx.h"

namespace {

// The queue deleted and the task that waits on it ended.
void mr_end_task(MSG_Q_ID q, TASK_ID task) {
    // The queue has to go first: its deletion is what makes the task's loop return, and a wait
    // before that would not end.
    if (q != nullptr) {
        msgQDelete(q);
    }
    if (task != nullptr) {
        taskWait(task, WAIT_FOREVER);
    }
}

// One instance task: the deadline of the answer awaited and what the task does on an answer,
// a missing answer and an order.
class InstTask {
  public:
    InstTask(mr_inst_t* in, const mr_proto_t& p) : in_(in), p_(p) {}

    void loop() {
        for (;;) {
            mr_msg_t m{};
            if (msgQReceive(in_->q, &m, p_.msgBytes, waitTicks()) < 0) {
                if (deadline_ != 0 && errnoGet() == S_objLib_OBJ_TIMEOUT) {
                    // Cleared before noAnswer, which may send the next command and set a new
                    // deadline.
                    deadline_ = 0;
                    noAnswer();
                    continue;
                }
                if (mr_queue_gone(errnoGet())) {
                    return;
                }
                syslogx(LOG_ERR_P, p_.receiveErrorText, errnoGet());
                deadline_ = 0;
                continue;
            }
            order(m);
        }
    }

  private:
    uint8_t& status() const { return p_.status()[in_->nr]; }

    int waitTicks() const {
        if (deadline_ == 0) {
            return WAIT_FOREVER;
        }
        const uint64_t now = tickGet();
        // Recomputed for each receive, so other messages do not extend the wait: with deadline 500
        // at tick 470, 30 ticks remain.
        return now >= deadline_ ? 0 : static_cast<int>(deadline_ - now);
    }

    void toIdle() const {
        // Only a stop in progress ends in IDLE; RUNNING and ERROR stay although the protocol has
        // reached its idle state.
        if (status() == MR_ST_STOPPING) {
            status() = MR_ST_IDLE;
        }
    }

    // Sends the commands of the states that follow until one awaits an answer or none is due.
    void run() {
        for (;;) {
            // 0 means go straight on to the next state, a positive result the ticks to wait for an
            // answer, a negative one that nothing is awaited. A result of 25 sets the deadline 35
            // ticks ahead.
            const int r = p_.send(in_);
            if (r == 0) {
                continue;
            }
            deadline_ = r > 0 ? tickGet() + static_cast<uint64_t>(r + 10) : 0;
            if (r < 0 && in_->state == p_.idleState) {
                toIdle();
            }
            return;
        }
    }

    void fail() {
        if (p_.failures != nullptr) {
            p_.failures->fetch_add(1, std::memory_order_relaxed);
        }
        // The first two failures since the last start retry; from the third on the status is ERROR
        // and the stop sequence is sent. Answers in between do not reset the count here, only
        // MR_MSG_START does.
        if (++in_->fails > 2) {
            status() = MR_ST_ERROR;
            in_->state = p_.stopState;
        } else if (p_.retryState != MR_SAME_STATE) {
            in_->state = p_.retryState;
        }
        run();
    }

    void noAnswer() {
        if (!in_->optional) {
            fail();
            return;
        }
        // Silence on an optional command is not a failure: the flag is cleared, the protocol moves
        // past the command, and the sequence continues unless that reached idle.
        in_->optional = 0;
        p_.skipOptional(in_);
        if (in_->state == p_.idleState) {
            toIdle();
        } else {
            run();
        }
    }

    void answer(const uint8_t* frame) {
        if (deadline_ == 0) {
            return;  // nothing was asked
        }
        const int r = p_.receive(in_, frame);
        // 0 sends the next command. -1 ends the wait only in the idle state; otherwise the old
        // deadline keeps running for a further frame. Any other result counts as a failure.
        if (r == 0) {
            run();
        } else if (r == -1) {
            if (in_->state == p_.idleState) {
                deadline_ = 0;
                toIdle();
            }
        } else {
            fail();
        }
    }

    // While running and idle, the state that serves a periodic order.
    void whenIdle(uint8_t state) {
        // A periodic order that arrives during setup or another exchange is dropped, not deferred,
        // so it cannot break into a command sequence.
        if (state != MR_NO_STATE && status() == MR_ST_RUNNING && in_->state == p_.idleState) {
            in_->state = state;
            run();
        }
    }

    void order(const mr_msg_t& m) {
        const uint8_t st = status();
        switch (m.type) {
            case MR_MSG_FRAME:
                answer(m.frame);
                return;
            case MR_MSG_START:
                // A repeated start does not disturb a setup or a running measurement. From any
                // other status, ERROR included, it begins again with a fresh failure count.
                if (st != MR_ST_RUNNING && st != MR_ST_SETUP) {
                    in_->state = p_.initState;
                    status() = MR_ST_SETUP;
                    in_->fails = 0;
                    run();
                }
                return;
            case MR_MSG_KEEPALIVE:
                whenIdle(p_.keepAliveState);
                return;
            case MR_MSG_STOP:
                if (st == MR_ST_RUNNING) {
                    in_->state = p_.stopState;
                    status() = MR_ST_STOPPING;
                    run();
                }
                return;
            case MR_MSG_SYNC:
                // A protocol without syncState treats the order like an unknown type: logged and
                // counted as a failure.
                if (p_.syncState != nullptr) {
                    whenIdle(p_.syncState(in_));
                    return;
                }
                break;
            default:
                break;
        }
        syslogx(LOG_ERR_P, "%s", p_.wrongTagText);
        fail();
    }

    mr_inst_t* in_;
    const mr_proto_t& p_;
    uint64_t deadline_ = 0;  // 0: no answer awaited
};

}  // namespace

void mr_inst_task(mr_inst_t* in, const mr_proto_t& p) {
    InstTask(in, p).loop();
}

void mr_request(const mr_inst_t* in, const mr_proto_t& p, uint32_t type) {
    const mr_msg_t m{type, {}};
    // Waits for room in the queue and so can block the caller, unlike mr_post_frame. Both must
    // send the msgBytes that the task receives with.
    if (msgQSend(in->q, &m, p.msgBytes, WAIT_FOREVER, MSG_PRI_NORMAL) != OK) {
        syslogx(LOG_ERR_P, p.sendErrorText, rtosErrText(errnoGet()));
    }
}

bool mr_post_frame(const mr_inst_t* in, const mr_proto_t& p, const uint8_t* frame, uint32_t len) {
    mr_msg_t m{MR_MSG_FRAME, {}};
    // Longer frames are cut to MR_MSG_BYTES; after shorter ones the rest stays zero.
    std::memcpy(m.frame, frame, len < MR_MSG_BYTES ? len : MR_MSG_BYTES);
    return msgQSend(in->q, &m, p.msgBytes, NO_WAIT, MSG_PRI_NORMAL) == OK;
}

bool mr_error_hold(mr_inst_t* in, uint8_t* status) {
    if (status[in->nr] != MR_ST_ERROR) {
        return false;
    }
    // Counts calls, not time: 99 calls in ERROR return true, the 100th sets RESET and returns
    // false.
    if (++in->errHold < 100) {
        return true;
    }
    in->errHold = 0;
    status[in->nr] = MR_ST_RESET;
    return false;
}

uint32_t mr_rows_owned(const mr_rows_t& rows, uint32_t nr) {
    uint32_t n = 0;
    for (uint32_t r = 0; r < rows.count; ++r) {
        n += rows.mrid[r] == nr ? 1 : 0;
    }
    return n;
}

void mr_daq_fill(mr_daq_t* d, mr_inst_t* in, const mr_rows_t& rows, uint32_t r) {
    // Supplies row and odt_num, which mr_daq_init needs, so it has to run before that.
    d->inst = in;
    d->row = static_cast<uint8_t>(r);
    d->daq_id = rows.id[r];
    d->odt_num = rows.odtNum[r];
    d->evt = rows.evt[r];
    d->presc = rows.presc[r];
    d->dto_id = rows.canid[r];
}

void mr_inst_free_daqs(mr_inst_t* in) {
    for (uint32_t d = 0; d < in->ndaq; ++d) {
        delete[] in->daqs[d].odts;
    }
    delete[] in->daqs;
    // Pointer and count are cleared together, so a second call finds nothing to free.
    in->daqs = nullptr;
    in->ndaq = 0;
}

mr_daq_t* mr_master_daq(const mr_master_t& m, uint32_t instance, uint32_t k) {
    if (instance >= m.instances || m.handle[instance] == nullptr || k >= m.handle[instance]->ndaq) {
        return nullptr;
    }
    return &m.handle[instance]->daqs[k];
}

mr_daq_t* mr_master_daq_of_row(const mr_master_t& m, const mr_rows_t& rows, uint32_t row,
                               const char* noInstance, const char* notFound) {
    // 0xFF stands for no owner and fails the next test as long as there are at most 255 instances.
    const uint8_t owner = row < rows.count ? rows.mrid[row] : 0xFF;
    if (owner >= m.instances || m.handle[owner] == nullptr) {
        syslogx(LOG_ERR_P, noInstance, owner);
        return nullptr;
    }
    const mr_inst_t* in = m.handle[owner];
    for (uint32_t d = 0; d < in->ndaq; ++d) {
        // Searched by row because an instance's DAQs are numbered on their own, apart from the
        // table rows.
        if (in->daqs[d].row == row) {
            return &in->daqs[d];
        }
    }
    syslogx(LOG_ERR_P, "%s", notFound);
    return nullptr;
}

void mr_master_reset(mr_master_t& m, mr_link_t* links) {
    if (m.client != nullptr) {
        gw_kill_all_lists(m.client);
        gw_disconnect(m.client);
        m.client = nullptr;
    }
    for (uint32_t i = 0; i < m.instances; ++i) {
        mr_inst_t*& in = m.handle[i];
        if (in == nullptr) {
            continue;
        }
        // Optional, and called while the instance's task still runs.
        if (m.proto->halt != nullptr) {
            m.proto->halt(in);
        }
        mr_end_task(in->q, in->task);
        // Only after mr_end_task has seen the task end, because that task works on the instance
        // until its last step.
        m.proto->release(in);
        in = nullptr;
    }
    mr_end_task(m.daqQ, m.daqTask);
    m.daqQ = nullptr;
    m.daqTask = nullptr;
    for (uint32_t l = 0; l < MR_LINKS; ++l) {
        // Leaves all MR_LINKS entries free for mr_measlist_create; links must have that many.
        links[l] = mr_link_t{};
    }
}
