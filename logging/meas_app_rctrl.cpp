// Remote control of logging: the listener on the command queue, the remote functions that raise
// the requests of the main cycle, and the task that supervises a tool's host.
#include "logging/meas_app_rctrl.h"

#include <cerrno>
#include <cstring>

#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "logging/cfg_system.h"
#include "logging/meas_app.h"
#include "logging/meas_led_internal.h"
#include "platform/rtos/rtos.h"

// Host under supervision, 0 for none. The supervising task keeps looping while this is non-zero,
// so clearing it from another task ends the supervision.
uint32_t remotectrl_lost_ip = 0;
// Recovery tries since the last successful start or init; as a byte it wraps to 0 after 255.
uint8_t remotectrl_retry_ctr = 0;
// Set once the supervising task has restarted logging for a lost host. Further remote starts are
// refused until a new remote stop clears it.
uint8_t remotectrl_remotestart_lock = 0;
// Refuses remote inits. It is set by a destroy without a host and by the supervisor's own init,
// and cleared by a destroy with a host or by a stop.
uint8_t remotectrl_remoteinit_lock = 0;
uint8_t meas_app_remotestop_active = 0;
TASK_ID remotectrl_lost_task_id = nullptr;

namespace {

// Stop and destroy open a supervision, start and init end it. Each is a separate bit, because
// several can be pending in one event word.
constexpr uint32_t EV_STOP = 1;
constexpr uint32_t EV_DESTROY = 2;
constexpr uint32_t EV_START = 4;
constexpr uint32_t EV_INIT = 8;
constexpr int ATTEMPTS = 100;

// Returns 0 when the host answered, otherwise an errno value. While none is set, each check counts
// as a time-out.
MeasRctrlPinger pinger = nullptr;
uint8_t (*xcpPresent)() = nullptr;
TASK_ID listenerTask = nullptr;

bool active() {
    return cfg_system.logging_active == 1;
}

// Also false while the supervising task has not been spawned, so callers treat a missing task like
// a failed send.
bool sendEvent(uint32_t ev) {
    return remotectrl_lost_task_id != nullptr && eventSend(remotectrl_lost_task_id, ev) == OK;
}

// Each argument selects whether that request counts. Callers pass false for a request they
// tolerate or are about to override.
bool pending(bool start, bool stop, bool reinit, bool hstinit, bool destroy, bool blkstop) {
    return (start && meas_app_startreq) || (stop && meas_app_stopreq) ||
           (reinit && meas_app_reinitreq) || (hstinit && meas_app_hstinitreq) ||
           (destroy && meas_app_destroyreq) || (blkstop && meas_app_blkstopreq);
}

}  // namespace

void meas_app_rctrl_setPinger(MeasRctrlPinger p) {
    pinger = p;
}
void meas_app_rctrl_setXcpPresent(uint8_t (*fn)()) {
    xcpPresent = fn;
}

uint8_t meas_app_get_remotectrl_remotestart_lock() {
    return remotectrl_remotestart_lock;
}
uint8_t meas_app_get_remotestop_active() {
    return meas_app_remotestop_active;
}

// Returns 0 when refused because a stop or destroy is still under way, and the caller may try
// again. Pending start and init requests do not refuse it; they are dropped below. With logging
// inactive it returns 1 without requesting anything.
uint8_t meas_app_remotedestroy(uint32_t host) {
    if (pending(false, true, false, false, true, true)) {
        return 0;
    }
    if (active()) {
        meas_app_reinitreq = 0;
        meas_app_hstinitreq = 0;
        meas_app_startreq = 0;
        meas_app_stopreq = 1;
        meas_app_destroyreq = 1;
        // With no host there is nobody to ping, so no event is sent and the lock keeps remote
        // inits out.
        if (host == 0) {
            remotectrl_remoteinit_lock = 1;
        } else {
            remotectrl_remoteinit_lock = 0;
            // The host must be stored before the event goes out: the woken task tests it at once
            // and would skip the supervision if it were still 0.
            remotectrl_lost_ip = host;
            if (!sendEvent(EV_DESTROY)) {
                syslogx(LOG_ERR_P, "meas_app_remotedestroy: Event Send failed");
                return 1;
            }
        }
    }
    if (host != 0) {
        syslogx(LOG_DEBUG_P, "meas_app_remotedestroy %03X, ip %u.%u.%u.%u", meas_app_get_flags(),
                host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
    }
    return 1;
}

bool meas_app_remotedestroy_busy() {
    return meas_app_destroyreq != 0;
}

// Unlike a destroy, a stop is also refused while an init is pending. Both locks are released, so
// the start that later ends this stop can pass. A host of 0 still sends the event, but no pinging
// follows.
uint8_t meas_app_remotestop(uint32_t host) {
    if (meas_app_startreq_condition() || pending(false, true, true, true, true, true)) {
        return 0;
    }
    if (active()) {
        meas_app_stopreq = 1;
        meas_app_startreq = 0;
        remotectrl_remotestart_lock = 0;
        remotectrl_remoteinit_lock = 0;
        remotectrl_lost_ip = host;
        if (!sendEvent(EV_STOP)) {
            // The stop request is already raised at this point, so a failed send costs the
            // supervision but not the stop, and the result stays 1.
            syslogx(LOG_ERR_P, "meas_app_remotestop: Event Send failed");
        }
    }
    return 1;
}

bool meas_app_remotestop_busy() {
    return meas_app_stopreq != 0 || meas_app_blkstopreq != 0 ||
           !meas_app_PreTrigIsInternalDataFlushed();
}

// Ends a remote stop. Any pending request or the restart lock refuses it with 0. If logging
// already runs, no start is requested, yet the event is still sent so that the supervision ends.
uint8_t meas_app_remotestart() {
    if (pending(true, true, true, true, true, true) || remotectrl_remotestart_lock != 0) {
        syslogx(LOG_DEBUG_P, "meas_app_remotestart: failed %03X", meas_app_get_flags());
        return 0;
    }
    if (active()) {
        if (meas_app_running == 0) {
            meas_app_startreq = 1;
            syslogx(LOG_DEBUG_P, "meas_app_remotestart: %03X", meas_app_get_flags());
        } else {
            syslogx(LOG_DEBUG_P, "meas_app_remotestart: already running %03X, clear events ",
                    meas_app_get_flags());
        }
        if (!sendEvent(EV_START)) {
            syslogx(LOG_ERR_P, "meas_app_remotestart: Event Send failed");
            return 1;
        }
        remotectrl_retry_ctr = 0;
        meas_app_remotestop_active = 0;
        remotectrl_lost_ip = 0;
    }
    return 1;
}

// Counterpart of the destroy. A pending start does not block it, whereas a remote start is blocked
// by a pending init.
uint8_t meas_app_remoteinit() {
    if (pending(false, true, true, true, true, true) || remotectrl_remoteinit_lock != 0) {
        syslogx(LOG_DEBUG_P, "meas_app_remoteinit: failed %03X", meas_app_get_flags());
        return 0;
    }
    if (!active()) {
        return 1;
    }
    meas_app_reinitreq = 1;
    if (sendEvent(EV_INIT)) {
        remotectrl_retry_ctr = 0;
        remotectrl_lost_ip = 0;
    } else {
        // The init request stands even so. The host is kept, so a supervision in progress goes on.
        syslogx(LOG_ERR_P, "meas_app_remoteinit: Event Send failed");
    }
    return 1;
}

// The host is ignored: a transfer is not supervised. Having nothing to transfer also gives 1, so
// the tool gets an OK reply rather than an error after 100 attempts.
uint8_t meas_app_remoteTransfer(uint32_t) {
    if (meas_app_startreq_condition() || pending(false, true, true, true, true, true)) {
        return 0;
    }
    if (!active()) {
        syslogx(LOG_INFO_P, "meas_app_remotedatatransfer: nothing to do bc logging inactive.");
    } else if (meas_app_running == 0) {
        syslogx(LOG_INFO_P, "meas_app_remotedatatransfer: nothing to do bc meas app not running.");
    } else {
        meas_app_remoteread = 1;
    }
    return 1;
}

// Does not test meas_app_remoteread, which command 0xEF resets when the tool disconnects.
bool meas_app_remoteTransferBusy() {
    return meas_app_stopreq != 0 || meas_app_blkstopreq != 0;
}

// Neither checks for pending requests nor tells the supervising task.
void meas_app_remotefaststop() {
    if (active()) {
        meas_app_faststopreq = 1;
    }
}

// ---- listener -----------------------------------------------------------------------------

namespace {

// Up to 100 attempts one tick apart; the number of failed attempts (ATTEMPTS: all failed).
template <typename F>
int attempt(F fn) {
    // A result of 0 from fn means refused. Success on the fourth call gives 3; 100 refusals give
    // 100 after about 100 ticks of waiting, which leave other tasks time to work off the pending
    // requests.
    int failed = 0;
    while (failed < ATTEMPTS && fn() == 0) {
        ++failed;
        taskDelay(1);
    }
    return failed;
}

// There is no time limit: the listener takes no further command until the condition clears.
template <typename B>
void waitWhile(B busy) {
    while (busy()) {
        taskDelay(1);
    }
}

}  // namespace

// Carries out one command in the caller's task and returns the reply code, or -1 when the command
// gets no reply. Commands with a reply block until the requested action is finished.
int remotectrl_serveCommand(const uint8_t* msg) {
    const uint8_t cmd = msg[0];
    // Most significant byte first: 1, 2, 3, 4 give 0x01020304. The casts keep a first byte of 0x80
    // or more from being shifted into the sign bit of an int.
    const uint32_t host = (static_cast<uint32_t>(msg[1]) << 24) |
                          (static_cast<uint32_t>(msg[2]) << 16) |
                          (static_cast<uint32_t>(msg[3]) << 8) | msg[4];
    switch (cmd) {
        case 0xD1:
            meas_led_set(0x3000000);
            error_mgr_clear_all();
            syslogx(LOG_INFO_P, "remotectrl_listenQueue() Flash request");
            // A flash request needs logging destroyed as well, so it shares the steps and the
            // reply of 0xE0.
            [[fallthrough]];
        case 0xE0: {
            syslogx(LOG_INFO_P, "remotectrl_listenQueue() Fenrox connected");
            int failed = 0;
            while (failed < ATTEMPTS && meas_app_remotedestroy(host) == 0) {
                syslogx(LOG_DEBUG_P, "remotectrl_listenQueue() meas_app_remotedestroy failed #%d",
                        failed);
                ++failed;
                taskDelay(1);
            }
            if (failed == ATTEMPTS) {
                return MEAS_REPLY_ERROR;
            }
            // The accepted call has merely raised the request; OK must wait until the destroy
            // request has been taken back.
            waitWhile(meas_app_remotedestroy_busy);
            return MEAS_REPLY_OK;
        }
        case 0xD2:
            meas_led_clr(0x2000000);
            return -1;
        case 0xD3:
            meas_led_set(0x4000000);
            return -1;
        case 0xE1: {
            syslogx(LOG_INFO_P, "remotectrl_listenQueue() Lorvanta connected");
            const int failed = attempt([host] { return meas_app_remotestop(host); });
            if (failed > 0) {
                syslogx(LOG_DEBUG_P, "remotectrl_listenQueue() meas_app_remotestop failed #%d",
                        failed);
            }
            if (failed == ATTEMPTS) {
                return MEAS_REPLY_ERROR;
            }
            waitWhile(meas_app_remotestop_busy);
            return MEAS_REPLY_OK;
        }
        case 0xE2: {
            syslogx(LOG_INFO_P, "remotectrl_listenQueue() DataTransferMeas connected");
            const int failed = attempt([host] { return meas_app_remoteTransfer(host); });
            if (failed > 0) {
                syslogx(LOG_DEBUG_P,
                        "remotectrl_listenQueue() meas_app_remoteTransferBegin failed #%d", failed);
            }
            if (failed == ATTEMPTS) {
                return MEAS_REPLY_ERROR;
            }
            waitWhile(meas_app_remoteTransferBusy);
            return MEAS_REPLY_OK;
        }
        case 0xED:
            syslogx(LOG_INFO_P, "remotectrl_listenQueue() Fenrox disconnected");
            // The tool that destroyed logging is gone: logging comes back, also after a destroy
            // without a host to supervise (whose lock would otherwise keep it away for good).
            if (!meas_app_created()) {
                remotectrl_remoteinit_lock = 0;
            }
            meas_app_remoteinit();
            return -1;
        case 0xEE:
            syslogx(LOG_INFO_P, "remotectrl_listenQueue() Lorvanta disconnected");
            // The result is ignored: if the supervisor already restarted logging for this host,
            // the lock refuses the call and nothing more is needed.
            meas_app_remotestart();
            return -1;
        case 0xEF:
            syslogx(LOG_INFO_P, "remotectrl_listenQueue() DataTransferMeas disconnected");
            meas_app_remoteread = 0;
            return -1;
        default:
            syslogx(LOG_ERR_P, "remotectrl_listenQueue() received unknown command 0x%02X", cmd);
            return -1;
    }
}

namespace {

void remotectrl_listenQueue() {
    const int opts = MSG_Q_FIFO;
    // Each queue holds one message. OM_CREATE lets either side start first, as the queue is
    // created if it does not exist yet.
    MSG_Q_ID rx = msgQOpen(MEAS_RCTRL_RX, 1, MEAS_RCTRL_MSG_LEN, opts, OM_CREATE, nullptr);
    if (rx == nullptr) {
        syslogx(LOG_ERR_152_P, "remotectrl_listenQueue() queue(RX) open failed: %s",
                rtosErrText(errnoGet()));
        return;
    }
    MSG_Q_ID tx = msgQOpen(MEAS_RCTRL_TX, 1, MEAS_RCTRL_MSG_LEN, opts, OM_CREATE, nullptr);
    if (tx == nullptr) {
        syslogx(LOG_ERR_152_P, "remotectrl_listenQueue() queue(TX) open failed: %s",
                rtosErrText(errnoGet()));
        return;
    }
    for (;;) {
        // Declared inside the loop so that it is zeroed for each message; otherwise a short one
        // would inherit address bytes from its predecessor.
        uint8_t msg[MEAS_RCTRL_MSG_LEN] = {};
        const ssize_t n = msgQReceive(rx, msg, sizeof msg, WAIT_FOREVER);
        if (n == ERROR) {
            syslogx(LOG_ERR_P, "remotectrl_listenQueue() error receiving command line: %s",
                    rtosErrText(errnoGet()));
            continue;
        }
        // A short message leaves the missing address bytes 0.
        const int reply = remotectrl_serveCommand(msg);
        if (reply < 0) {
            continue;
        }
        const uint8_t out[MEAS_RCTRL_MSG_LEN] = {static_cast<uint8_t>(reply), 0, 0, 0, 0};
        // If the previous reply has not been read, the one-message queue is full and the listener
        // waits here.
        if (msgQSend(tx, out, sizeof out, WAIT_FOREVER, MSG_PRI_NORMAL) != OK) {
            if (reply == MEAS_REPLY_ERROR) {
                syslogx(LOG_INFO_P,
                        "remotectrl_listenQueue(): sending reply MEAS_REPLY_ERROR error (%s)",
                        rtosErrText(errnoGet()));
            } else {
                syslogx(LOG_INFO_P, "remotectrl_listenQueue(): sending reply error (%s)",
                        rtosErrText(errnoGet()));
            }
        }
    }
}

// Sleeps until a stop or destroy arrives, then checks the host about twice a second. When the host
// stays away, it undoes the stop with a start or the destroy with an init, through the same
// functions the listener uses.
void remotectrl_lost_task() {
    syslogx(LOG_DEBUG_P, "remotectrl_lost_task: init:");
    for (;;) {
        uint32_t ev = 0;
        if (eventReceive(EV_STOP | EV_DESTROY, EVENTS_WAIT_ANY, WAIT_FOREVER, &ev) != OK) {
            syslogx(LOG_ERR_P, "remotectrl_lost_task(): receiving event failed");
            continue;
        }
        // A start or init still pending here was sent before this stop or destroy, for an
        // earlier one that had no host to supervise: it must not end this supervision at once.
        // One sent after it also clears the host, which ends the supervision all the same.
        uint32_t stale = 0;
        eventReceive(EV_START | EV_INIT, EVENTS_WAIT_ANY, NO_WAIT, &stale);
        const int pingTimeoutMs = 1000;
        if ((ev & EV_STOP) != 0) {
            meas_app_remotestop_active = 1;
        }
        // Remembers what has to be undone. Both bits can be set when a stop and a destroy were
        // pending together.
        uint32_t held = ev & (EV_STOP | EV_DESTROY);
        int failures = 0;
        while (remotectrl_lost_ip != 0) {
            int err = 0;
            // A present XCP connection counts as a sign of life and replaces the ping.
            const bool xcp = xcpPresent != nullptr && xcpPresent() != 0;
            if (!xcp) {
                err = pinger != nullptr ? pinger(remotectrl_lost_ip, pingTimeoutMs) : ETIMEDOUT;
            }
            if (xcp || err == 0) {
                // The first four failed checks are merely counted and the fifth starts the
                // recovery. If each ping uses its full 1000 ms, that is about 7 s: five pings and
                // four half-second pauses.
                taskDelay(sysClkRateGet() / 2);
            } else if (failures < 4) {
                ++failures;
                if (err != ETIMEDOUT) {
                    syslogx(LOG_ERR_P, "remote lost, ping returns errno %s(%d)", strerror(err),
                            err);
                }
                taskDelay(sysClkRateGet() / 2);
            } else {
                // A held stop takes precedence over a held destroy. A result of 0 means refused:
                // the lock stays clear and the host stays set, so the next pass can try again.
                if ((held & EV_STOP) != 0) {
                    syslogx(LOG_DEBUG_P, "remote lost, do a remotestart");
                    if (meas_app_remotestart() != 0) {
                        // Set after the call, since the lock would make remotestart refuse this
                        // very restart.
                        remotectrl_remotestart_lock = 1;
                    }
                } else if ((held & EV_DESTROY) != 0) {
                    syslogx(LOG_DEBUG_P, "remote lost, do a remoteinit");
                    if (meas_app_remoteinit() != 0) {
                        remotectrl_remoteinit_lock = 1;
                    }
                }
                remotectrl_retry_ctr++;
                // A refused restart is tried again, not in a tight loop.
                taskDelay(sysClkRateGet() / 2);
            }
            uint32_t clr = 0;
            // Polls without waiting, and finding no event is the normal case, not an error. It
            // also collects the event this task sent to itself through the recovery above.
            if (eventReceive(EV_START | EV_INIT, EVENTS_WAIT_ANY, NO_WAIT, &clr) != OK &&
                errnoGet() != S_objLib_OBJ_UNAVAILABLE) {
                syslogx(LOG_ERR_P, "remotectrl_lost_task(): receiving clear events failed");
            }
            // A start releases the stop and an init the destroy: with both held (3), a start
            // leaves 2.
            if ((clr & EV_START) != 0) {
                held &= ~EV_STOP;
            }
            if ((clr & EV_INIT) != 0) {
                held &= ~EV_DESTROY;
            }
            if (held == 0) {
                // The sender clears the host after sending its event, so this task may get here
                // first; clearing it here too avoids another ping.
                remotectrl_lost_ip = 0;
                uint32_t rest = 0;
                eventReceive(EV_STOP | EV_DESTROY | EV_START | EV_INIT, EVENTS_WAIT_ANY, NO_WAIT,
                             &rest);
            }
        }
    }
}

}  // namespace

// Each call resets the host and the locks, which also ends a running supervision, but the tasks
// are spawned once.
void meas_app_remote_ini() {
    remotectrl_lost_ip = 0;
    remotectrl_remotestart_lock = 0;
    remotectrl_remoteinit_lock = 0;
    if (remotectrl_lost_task_id != nullptr) {
        return;  // the tasks live as long as the process
    }
    // Spawned before the listener, because the commands served there send events to this task. If
    // it cannot be created, the listener is not started either.
    remotectrl_lost_task_id = taskSpawn("r_rCtrlLost", 131, 0x1000000, 8192, remotectrl_lost_task);
    if (remotectrl_lost_task_id == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_ini: taskSpawn error %s", "r_rCtrlLost");
        return;
    }
    listenerTask = taskSpawn("r_rCtrlLisQ", 131, 0x1000000, 8192, remotectrl_listenQueue);
    if (listenerTask == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_ini: taskSpawn error %s", "r_rCtrlLisQ");
    }
}
