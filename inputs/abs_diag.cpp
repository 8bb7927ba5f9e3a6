// ABS unit interface and its diagnostic client.
#include "inputs/abs_diag.h"
#include "inputs/abs_diag_test_seams.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "inputs/can_access.h"
#include "inputs/tinycan_internal.h"
#include "platform/rtos/rtos.h"

namespace {

// Decodes the ABS status frames into signal-page variables and runs one diagnostic request at a
// time against the unit. A menu code posted through absdiag_intf_req is turned into a command by
// absdiag_intf_10ms and placed in g_req by absq9_diag_call. absq9_diag_10ms then works it off as a
// state machine: it connects if needed, sends, and evaluates the reply that absCanRx left in g_rx.
// g_reqSem guards the request and g_rxSem the received frame. The set-up has to succeed first,
// because the client tick does nothing until g_setup is true. A finished error-memory read-out
// stays in g_em for the getters at the end.
constexpr uint8_t kNoRequest = 8;
// These count calls of absq9_diag_10ms. The call that sends loads the timer and the following ones
// decrement it, so 19 runs out in the 19th call after the send. With a send delay of 9, the nine
// calls after a send return early and the tenth looks at replies again.
constexpr int kWaitShort = 19, kWaitWheel = 699, kWaitBleed = 1199, kSendDelay = 9;
// g_retry is raised before it is compared, so the first and second connection failures start a new
// attempt and the third gives up.
constexpr int kRetries = 3;
constexpr uint32_t kEntries = 6, kEntrySize = 24;

// CMD_NONE is negative so that it cannot equal a command held in the uint8_t g_req.cmd.
enum Cmd : int {
    CMD_NONE = -1,
    CMD_DIAG = 0,
    CMD_DELETE = 1,
    CMD_READ = 2,
    CMD_WHEEL = 3,
    CMD_BLEED = 4
};

// Menu side.
bool g_intfStarted = false;
// 1 while a request is pending, 0 when done, -1 when failed. absdiag_intf_req writes it last, so a
// tick that sees 1 also finds the new code and the cleared acknowledgement.
std::atomic<int> g_reqState{0};
// g_ack holds the code already handed to the client. While it differs from kNoRequest the pending
// request is not triggered a second time.
std::atomic<uint8_t> g_code{kNoRequest}, g_ack{kNoRequest};
bool g_prevTrigger = false;

// Client side.
struct Request {
    // isNew is set when a command is posted and active when the client tick picks it up. Neither
    // is cleared before the request finishes, so the command outlasts connecting and reconnecting,
    // and further requests are turned away meanwhile.
    uint8_t cmd, sub, isNew, active;
};
Request g_req{};
SEM_ID g_reqSem = nullptr, g_rxSem = nullptr;
// A mailbox for one frame: absCanRx fills it when isNew is 0, and the client tick empties it.
struct RxSlot {
    uint8_t isNew;
    uint8_t data[8];
};
RxSlot g_rx{};
int g_tx = -1;
ttc_context_t* g_ctx = nullptr;

// The connection's texts, taken out of the process environment (see absdiag_takeSecrets).
std::string g_key;
std::string g_connect;

// Moves one host setting into value: the environment's copy is overwritten and removed, so that
// nothing else in the process (nor its initial environment block) still holds it.
void takeSetting(const char* name, std::string* value) {
    char* text = std::getenv(name);
    if (text == nullptr) {
        return;
    }
    value->assign(text);
    explicit_bzero(text, std::strlen(text));
    unsetenv(name);
}
bool g_setupCalled = false, g_setup = false;
// 0 not connected, 1 connecting, 2 connected and idle, 3 waiting for the answer to a diagnostic,
// wheel or bleeding command, 4 next read-out frame to be asked for, 5 waiting for a read-out
// frame, 6 waiting for the answer to a delete.
int g_state = 0;
int g_timeout = 0, g_sendDelay = 0, g_retry = 0;
// 0 before the first result, 1 success, 3 refused by the unit, 4 timeout, 5 connection or protocol
// error. 2 is never stored here: absq9_diag_call reports it while a request is open.
uint8_t g_lastResult = 0;

// One read-out of the error memory. noData stays true until the last byte has arrived, which keeps
// the getters off a half-filled record. start marks that the header reply is due, and valid that
// the signal-page variables already show this read-out. readPos is 0 while the version reply is
// due; after that readPos - 1 is the index of the next entry byte.
struct ErrMem {
    uint8_t count;
    uint16_t pcc;
    uint32_t bb;
    uint8_t version[6];
    uint8_t entries[kEntries * kEntrySize];
    bool noData, start, valid;
    uint32_t readPos;
};
ErrMem g_em{};

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The top byte is widened to unsigned before the shift, since shifting it by 24 as an int could
// reach the sign bit. The bytes 12 34 56 78 (hex) give 0x12345678.
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
// The status frames carry their words low byte first, unlike the read-out replies, which be16 and
// be32 decode.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// A failed take of a request or receive lock is logged and the caller goes on, as it always did
// (both live from the set-up on and are never deleted, so a take does not fail in service); the
// guard gives back only what it took.
void checked(const SemTry& g, const char* who) {
    if (!g) {
        SYSLOGX_FLOOD(LOG_ERR_P, "%s: could not take semaphore :%s", who, rtosErrText(errnoGet()));
    }
}

// Receive callback for the three status identifiers. The fields sit at fixed offsets up to byte 7,
// so d must point to eight readable bytes.
void statusRx(uintptr_t, uint32_t identifier, uint8_t, uint32_t, const uint8_t* d) {
    switch (identifier) {
        case 0x343:
            cal_abs_speed_fl() = le16(d);
            cal_abs_speed_fr() = le16(d + 2);
            cal_abs_speed_rl() = le16(d + 4);
            cal_abs_speed_rr() = le16(d + 6);
            break;
        case 0x5C0:
            cal_abs_switch_position() = d[0];
            cal_abs_brakePressure_f() = le16(d + 1);
            // Byte 3 packs three flags in bits 0, 4 and 7: 0x81 gives bls 1, malfunction 0 and
            // lamp 1.
            cal_abs_bls() = d[3] & 0x01;
            cal_abs_malfunction() = (d[3] >> 4) & 0x01;
            cal_abs_lamp() = (d[3] >> 7) & 0x01;
            cal_abs_brakePressure_r() = le16(d + 6);
            break;
        case 0x541:
            cal_abs_axs() = le16(d);
            cal_abs_ays() = le16(d + 2);
            break;
        default:
            break;
    }
}

void resetConnection() {
    ttcInitContext(g_ctx);
}

// A command frame: type, payload bytes 1 and 2, the rest 0; sealed by the transport.
void command(uint8_t type, uint8_t b1, uint8_t b2, uint8_t out[8]) {
    std::memset(out, 0, 8);
    out[1] = b1;
    out[2] = b2;
    ttcSendCmd(type, g_ctx, out);
}

// Publishes the read-out by clearing noData, and goes back to the idle state with the connection
// kept. Setting finished lets the tick release the request in the same call.
void endReadOut(bool* finished) {
    g_em.noData = false;
    g_lastResult = 1;
    g_state = 2;
    *finished = true;
}

// One reply of the error-memory read-out (state 5).
void readOutReply(const uint8_t* f, bool* finished) {
    // Assume that another frame has to be fetched; endReadOut overrides this with 2 once the
    // read-out is complete.
    g_state = 4;
    // The first reply is the header: the entry count in byte 1, pcc in bytes 2 and 3, bb in bytes
    // 4 to 7. The version follows in the next reply, which is why readPos goes back to 0.
    if (g_em.start) {
        g_em.start = false;
        g_em.readPos = 0;
        g_em.count = f[1];
        g_em.pcc = be16(f + 2);
        g_em.bb = be32(f + 4);
        return;
    }
    // The length follows the count the unit reported, not the six entries kept, so the exchange
    // runs to its real end. Nine entries make 216 bytes, of which the first 144 are stored.
    const uint32_t total = static_cast<uint32_t>(g_em.count) * kEntrySize;
    uint32_t first = 1;
    if (g_em.readPos == 0) {
        std::memcpy(g_em.version, f + 1, 6);
        if (g_em.count == 0) {
            endReadOut(finished);
            return;
        }
        // The version reply uses bytes 1 to 6, so byte 7 is already the first entry byte. With one
        // entry (24 bytes) this reply brings 1 byte, the next three bring 7 each, and a fourth
        // brings the last 2; its remaining bytes are ignored.
        first = 7;
        g_em.readPos = 1;
    }
    // Only the first 6 entries are kept; the rest is received and dropped.
    for (uint32_t i = first; i < 8 && g_em.readPos - 1 < total; ++i) {
        const uint32_t at = g_em.readPos - 1;
        if (at < sizeof g_em.entries) {
            g_em.entries[at] = f[i];
        }
        ++g_em.readPos;
    }
    if (g_em.readPos - 1 >= total) {
        endReadOut(finished);
    }
}

}  // namespace

void absdiag_takeSecrets() {
    takeSetting("UNIT_ABS_KEY", &g_key);
    takeSetting("UNIT_ABS_CONNECT", &g_connect);
}

// Clears the flags, states and buffers and releases the connection context. The key and connect
// texts are kept, so a later set-up still has them although the environment entries are gone.
void absdiag_resetForTest() {
    g_intfStarted = false;
    g_reqState = 0;
    g_code = kNoRequest;
    g_ack = kNoRequest;
    g_prevTrigger = false;
    g_setupCalled = g_setup = false;
    g_state = g_timeout = g_sendDelay = g_retry = 0;
    g_lastResult = 0;
    g_req = Request{};
    g_rx = RxSlot{};
    ttcDeleteContext(g_ctx);
    g_ctx = nullptr;
    g_em = ErrMem{};
}

int absq9_diag_state() {
    return g_state;
}

// interface counts from 1 here and is passed on as interface - 1. g_setupCalled is set before
// anything can fail, so a set-up that stopped halfway is not repeated: a further call logs and
// returns.
void absq9_diag_setup(uint8_t interface, uint32_t txId, uint8_t txFormat, uint32_t rxId,
                      uint8_t rxFormat) {
    if (g_setupCalled) {
        syslogx(LOG_ERR_P, "absq9_diag_setup, called twice");
        return;
    }
    g_setupCalled = true;
    g_state = 0;
    g_req = Request{};
    g_em = ErrMem{};
    g_em.noData = true;
    g_lastResult = 0;
    g_retry = 0;
    g_reqSem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (g_reqSem == nullptr) {
        syslogx(LOG_ERR_152_P, "absq9_diag_setup(): reqRxSem semMCreate failed : %s",
                rtosErrText(errnoGet()));
        return;
    }
    // This lock has to exist before the receive callback is registered below, because absCanRx
    // drops frames while it is null.
    g_rxSem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (g_rxSem == nullptr) {
        syslogx(LOG_ERR_152_P, "absq9_diag_setup(): canRxSem semMCreate failed : %s",
                rtosErrText(errnoGet()));
        return;
    }
    // Zero would wrap to a huge unsigned number in interface - 1u. It also catches
    // absdiag_intf_init(255), where 255 + 1 is cut to 0 by the cast to uint8_t.
    if (interface == 0) {
        syslogx(LOG_ERR_152_P, "absq9_diag_setup(): can-interface 0 not allowed");
        return;
    }
    g_tx = canRegisterTxFunc(interface - 1u, txFormat, txId, 0, 0);
    if (g_tx < 0) {
        syslogx(LOG_ERR_P, "absq9_diag_setup, could not register tx");
        return;
    }
    if (canRegisterRxFunc(interface - 1u, rxFormat, rxId, absCanRx, 0) != 0) {
        syslogx(LOG_ERR_P, "absq9_diag_setup, could not register rx");
        return;
    }
    absdiag_takeSecrets();
    g_ctx = ttcCreateContext(g_connect.c_str(), g_key.c_str(), 1);
    if (g_ctx == nullptr) {
        return;
    }
    ttcInitContext(g_ctx);
    // Set last, so that the client tick and absq9_diag_call touch the locks and the context only
    // after everything above has succeeded.
    g_setup = true;
}

void absdiag_intf_init(uint8_t interface) {
    // The status frames are registered once: a second start would decode every frame twice.
    if (g_intfStarted) {
        return;
    }
    // The client set-up counts interfaces from 1, while the registrations below use the plain
    // number; hence the + 1.
    absq9_diag_setup(static_cast<uint8_t>(interface + 1), 0x701, 0, 0x702, 0);
    // Set whether or not the client set-up succeeded. The status frames are still decoded without
    // a client, and absdiag_intf_status answers a pending request with -1.
    g_intfStarted = true;
    if (canRegisterRxFunc(interface, 0, 0x343, statusRx, 0) != 0) {
        syslogx(LOG_ERR_P, "absdiag_intf_init, could not register wheel speed message");
    }
    if (canRegisterRxFunc(interface, 0, 0x5C0, statusRx, 0) != 0) {
        syslogx(LOG_ERR_P, "absdiag_intf_init, could not register pressure sensor and BLS message");
    }
    if (canRegisterRxFunc(interface, 0, 0x541, statusRx, 0) != 0) {
        syslogx(LOG_ERR_P, "absdiag_intf_init, could not register acceleration sensor message");
    }
}

int absdiag_intf_req(uint8_t code) {
    if (g_reqState == 1) {
        return 1;
    }
    // The acknowledgement and the code must be in place before g_reqState becomes 1, since that
    // value is what lets absdiag_intf_10ms act on them.
    g_ack = kNoRequest;
    g_code = code;
    g_reqState = 1;
    return 0;
}

int absdiag_intf_status() {
    // A client that could not be set up never serves a request: the menu is told so.
    if (g_reqState == 1 && g_intfStarted && !g_setup) {
        return -1;
    }
    return g_reqState;
}

// Hands a pending request to the client once and then follows its status until the request ends.
// The trigger lasts a single call.
void absdiag_intf_10ms() {
    if (!g_intfStarted) {
        return;
    }
    bool trigger = false;
    uint8_t cmd = 0, sub = 0;
    if (g_reqState == 1 && !g_prevTrigger && g_ack == kNoRequest && g_code != kNoRequest) {
        trigger = true;
        g_ack = g_code.load();
        const uint8_t c = g_code;
        // Code 0 reads and 1 deletes the error memory, 2 to 5 select wheels 0 to 3, and 6 and 7
        // select bleeding 0 and 1. Code 4, for example, becomes CMD_WHEEL with sub 2. Other codes
        // become CMD_DIAG.
        if (c == 0) {
            cmd = CMD_READ;
        } else if (c == 1) {
            cmd = CMD_DELETE;
        } else if (c >= 2 && c <= 5) {
            cmd = CMD_WHEEL;
            sub = static_cast<uint8_t>(c - 2);
        } else if (c == 6 || c == 7) {
            cmd = CMD_BLEED;
            sub = static_cast<uint8_t>(c - 6);
        } else {
            cmd = CMD_DIAG;
        }
    }
    g_prevTrigger = trigger;
    // Called without a trigger too, because this is also how the status is polled. The call that
    // hands over a request already reports 2, so the result of the previous request does not end
    // the new one.
    absq9_diag_call(trigger ? 1 : 0, cmd, sub, &cal_absintf_status());
    const uint8_t st = cal_absintf_status();
    if (g_reqState == 1) {
        if (st == 1) {
            g_reqState = 0;
        } else if (st >= 3 && st <= 5) {
            g_reqState = -1;
        } else if (!g_setup) {
            g_reqState = -1;
        }
    }
}

// Posts a command when trigger is 1 and reports the status either way. A trigger during an open
// request is ignored, and the caller sees 2 for the request that is still running.
void absq9_diag_call(uint8_t trigger, uint8_t command, uint8_t subCode, uint8_t* status) {
    if (status == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "absq9_diag_call: call with NULL pointer");
        return;
    }
    // Before a complete set-up the lock may not exist, so the last result is returned without
    // taking it.
    if (!g_setup) {
        *status = g_lastResult;
        return;
    }
    SemTry req(g_reqSem, WAIT_FOREVER);
    checked(req, "absq9_diag_call");
    if (trigger == 1 && !g_req.isNew && !g_req.active) {
        g_req.cmd = command;
        g_req.sub = subCode;
        g_req.isNew = 1;
    }
    *status = (g_req.isNew || g_req.active) ? 2 : g_lastResult;
    req.release();
}

void absCanRx(uintptr_t, uint32_t, uint8_t, uint32_t dlc, const uint8_t* data) {
    if (g_rxSem == nullptr) {
        return;
    }
    SemTry rx(g_rxSem, WAIT_FOREVER);
    checked(rx, "absCanRx");
    // The older frame wins: a frame that arrives before the client tick has emptied the slot is
    // dropped and logged, so a reply is not overwritten before it is evaluated.
    if (g_rx.isNew) {
        SYSLOGX_FLOOD(LOG_ERR_P, "absCanRx: former message not handled, ignore (%d)",
                      static_cast<int>(dlc));
    } else {
        std::memcpy(g_rx.data, data, 8);
        g_rx.isNew = 1;
    }
    rx.release();
}

// One step of the client: run the timers, fetch a reply, evaluate it, update the request, then
// send at most one frame.
void absq9_diag_10ms() {
    if (!g_setup) {
        return;
    }
    // Counted before the send delay returns, so the reply timeout keeps running during the delay.
    if (g_timeout > 0) {
        --g_timeout;
    }
    if (g_sendDelay > 0) {
        --g_sendDelay;
        return;
    }
    uint8_t f[8];
    // The lock is held just for the copy; decoding works on the local f. The copy is made even
    // without a new frame, and got decides whether it is used.
    SemTry rx(g_rxSem, WAIT_FOREVER);
    checked(rx, "absq9_diag_10ms");
    const bool got = g_rx.isNew != 0;
    std::memcpy(f, g_rx.data, 8);
    g_rx.isNew = 0;
    rx.release();

    bool finished = false, send = false;
    uint8_t out[8] = {};
    if (got) {
        const int r = ttcRecReply(g_ctx, f);
        // While connecting, -1 is handled like -2 and leads to another attempt. In the other
        // states -1 ends the request in the next branch.
        if (r == -2 || (r == -1 && g_state == 1)) {
            ++g_retry;
            resetConnection();
            if (g_retry < kRetries) {
                // The request is not marked finished here, so its command is still in g_req and
                // goes out once the new connection stands.
                ttcConnect(g_ctx, out);
                send = true;
                g_state = 1;
                g_timeout = kWaitShort;
            } else {
                g_state = 0;
                g_lastResult = 5;
                g_retry = 0;
                SYSLOGX_FLOOD(LOG_ERR_P,
                              "absq9_diag_10ms: TinyCan connect error, reset connection");
                finished = true;
            }
        } else if (r == -1 || r == 4) {
            g_state = 0;
            resetConnection();
            g_lastResult = 5;
            finished = true;
            syslogx(LOG_ERR_P, "absq9_diag_10ms: TinyCan protocol error, reset connection");
        } else {
            switch (g_state) {
                case 1:
                    // When the connection is complete send stays false, so the waiting command is
                    // sent further down in this same call.
                    if (ttcConnect(g_ctx, out) == 1) {
                        g_state = 2;
                    } else {
                        send = true;
                        g_timeout = kWaitShort;
                    }
                    break;
                case 3:
                case 6:
                    finished = true;
                    // A refusal is stored as 3 but leaves the connection up: both outcomes return
                    // to state 2. g_state must be changed after the log test below, which tells
                    // state 3 from 6.
                    if (r == 2) {
                        g_lastResult = 1;
                    } else {
                        g_lastResult = 3;
                        if (g_state == 3) {
                            syslogx(LOG_ERR_P, "absq9_diag_10ms: ABS refuses Diag-Mode");
                        }
                    }
                    g_state = 2;
                    break;
                case 5:
                    readOutReply(f, &finished);
                    break;
                default:
                    // States 0 and 2 expect no reply, so a frame arriving there means the two
                    // sides disagree and the connection is started afresh.
                    g_state = 0;
                    g_lastResult = 5;
                    resetConnection();
                    finished = true;
                    SYSLOGX_FLOOD(LOG_ERR_P,
                                  "absq9_diag_10ms: TinyCan unexpected message, reset connection");
                    break;
            }
        }
    } else if ((g_state == 1 || g_state >= 3) && g_timeout == 0) {
        // Reached only without a new frame, so a reply fetched in the very call in which the timer
        // runs out still counts.
        g_state = 0;
        g_lastResult = 4;
        resetConnection();
        finished = true;
        SYSLOGX_FLOOD(LOG_ERR_P, "absq9_diag_10ms: TinyCan timeout, reset connection");
    }

    int cmd = CMD_NONE;
    uint8_t sub = 0;
    SemTry req(g_reqSem, WAIT_FOREVER);
    checked(req, "absq9_diag_10ms");
    // Cleared before the command is read, or the request that has just finished would be sent
    // again below.
    if (finished) {
        g_req.isNew = 0;
        g_req.active = 0;
    }
    // isNew stays set, so cmd is delivered again in later calls until the request finishes. That
    // lets a command wait through states 0 and 1.
    if (g_req.isNew) {
        g_req.active = 1;
        cmd = g_req.cmd;
        sub = g_req.sub;
    }
    req.release();

    // If send is already set, out holds a connect frame that must not be overwritten.
    if (!send) {
        if (g_state == 0 && cmd != CMD_NONE) {
            if (ttcConnect(g_ctx, out) == 0) {
                send = true;
                g_state = 1;
                g_timeout = kWaitShort;
            } else {
                g_state = 2;
            }
        } else if (g_state == 2) {
            g_retry = 0;
            switch (cmd) {
                case CMD_READ:
                    command(2, 0x11, 0, out);
                    // Starting a read withdraws the previous read-out from the getters; a read
                    // that fails midway leaves them without data.
                    g_em.valid = false;
                    g_em.noData = true;
                    g_em.start = true;
                    g_timeout = kWaitShort;
                    g_state = 5;
                    send = true;
                    break;
                case CMD_DIAG:
                    std::memcpy(out, g_ctx->connectFrame, 8);
                    ttcSendCmd(1, g_ctx, out);
                    g_timeout = kWaitShort;
                    g_state = 3;
                    send = true;
                    break;
                case CMD_DELETE:
                    command(2, 0x10, 0, out);
                    g_timeout = kWaitShort;
                    g_state = 6;
                    send = true;
                    break;
                case CMD_WHEEL:
                    command(2, 0x30, sub, out);
                    // Wheel and bleeding commands get far longer waits than the others, 699 and
                    // 1199 calls instead of 19, and share state 3 with CMD_DIAG.
                    g_timeout = kWaitWheel;
                    g_state = 3;
                    send = true;
                    break;
                case CMD_BLEED:
                    command(2, 0x31, sub, out);
                    g_timeout = kWaitBleed;
                    g_state = 3;
                    send = true;
                    break;
                default:
                    break;
            }
        } else if (g_state == 4) {
            // A read-out starts with type 2 and is continued with type 3, one request frame for
            // each reply, with the timeout loaded anew each time.
            command(3, 0x11, 0, out);
            g_timeout = kWaitShort;
            g_state = 5;
            send = true;
        }
    }
    if (send) {
        // The paths that set send also enter a waiting state and load g_timeout, so a frame that
        // gets no answer ends in the timeout branch.
        canTxMsg(g_tx, 8, out);
        g_sendDelay = kSendDelay;
    }
}

// Copies the read-out into the signal-page variables, once per read-out: valid skips the work
// until a new read clears it. Returns 0 while there is no complete read-out.
int absq9_diag_prepareErrMemMeasurements() {
    if (g_em.noData) {
        return 0;
    }
    if (g_em.valid) {
        return 1;
    }
    const uint32_t n = g_em.count < kEntries ? g_em.count : kEntries;
    cal_abs_errMem_cnt() = static_cast<uint8_t>(n);
    cal_abs_errMem_PCC() = g_em.pcc;
    cal_abs_errMem_BBnum() = g_em.bb;
    char* ver = cal_abs_errMem_SW_Ver();
    std::memset(ver, 0, CALSIZE_abs_errMem_SW_Ver);
    snprintf(ver, CALSIZE_abs_errMem_SW_Ver, "%02d.%02d.%02d.%02d.%02d.%02d", g_em.version[0],
             g_em.version[1], g_em.version[2], g_em.version[3], g_em.version[4], g_em.version[5]);
    for (uint32_t i = 0; i < kEntries; ++i) {
        // Positions beyond the stored entries are written from a zeroed record, so nothing from an
        // earlier, longer read-out remains visible.
        uint8_t e[kEntrySize] = {};
        if (i < n) {
            std::memcpy(e, g_em.entries + i * kEntrySize, kEntrySize);
        }
        cal_abs_errMem_ID()[i] = be16(e);
        cal_abs_errMem_Type()[i] = e[2];
        cal_abs_errMem_Occurrences()[i] = e[3];
        cal_abs_errMem_PccRecentOccurr()[i] = be16(e + 4);
        cal_abs_errMem_PccFirstOccurr()[i] = be16(e + 6);
        cal_abs_errMem_dbg0()[i] = be32(e + 8);
        cal_abs_errMem_dbg1()[i] = be32(e + 12);
        cal_abs_errMem_op_hours()[i] = be16(e + 16);
        cal_abs_errMem_poweron_time()[i] = be16(e + 18);
        cal_abs_errMem_status()[i] = e[20];
        cal_abs_errMem_speed()[i] = e[21];
        cal_abs_errMem_UBVR()[i] = e[22];
        cal_abs_errMem_UBECU()[i] = e[23];
    }
    g_em.valid = true;
    return 1;
}

int absq9_diag_getErrMemQuantized(uint32_t index, absq9_errmem_quant_t* r) {
    // The index is checked against the six positions, not the number of entries: an unused
    // position returns 1 with zero values. The last condition fills the variables read below.
    if (r == nullptr || index >= kEntries || absq9_diag_prepareErrMemMeasurements() == 0) {
        return 0;
    }
    r->id = cal_abs_errMem_ID()[index];
    r->type = cal_abs_errMem_Type()[index];
    r->occurrences = cal_abs_errMem_Occurrences()[index];
    r->pccRecent = cal_abs_errMem_PccRecentOccurr()[index];
    r->pccFirst = cal_abs_errMem_PccFirstOccurr()[index];
    r->dbg0 = cal_abs_errMem_dbg0()[index];
    r->dbg1 = cal_abs_errMem_dbg1()[index];
    r->status = cal_abs_errMem_status()[index];
    r->powerOnHours = static_cast<float>(cal_abs_errMem_poweron_time()[index]) * (1.0f / 3000.0f);
    const uint32_t raw = cal_abs_errMem_op_hours()[index];
    // The raw value counts minutes up to 1024 and steps of ten minutes above that. 1024 gives 1024
    // minutes, 1025 gives 10250 - 9216 = 1034, and 2000 gives 10784 minutes, about 179.7 hours.
    const float minutes = static_cast<float>(raw <= 1024 ? raw : raw * 10 - 9216);
    r->operatingHours = minutes / 60.0f;
    r->speed = static_cast<float>(cal_abs_errMem_speed()[index]) * 0.25f;
    r->ubecu = static_cast<float>(cal_abs_errMem_UBECU()[index]) * 0.0814f;
    r->ubvr = static_cast<float>(cal_abs_errMem_UBVR()[index]) * 0.0814f;
    return 1;
}

int absq9_diag_getErrMemHead(absq9_errmem_head_t* r) {
    if (r == nullptr || g_em.noData) {
        return 0;
    }
    // This is the number the unit reported; it can be larger than the six ids handed out below.
    r->count = g_em.count;
    r->bbNumber = g_em.bb;
    std::memcpy(r->version, g_em.version, 6);
    r->pcc = g_em.pcc;
    for (uint32_t i = 0; i < kEntries; ++i) {
        r->ids[i] = static_cast<uint16_t>((g_em.entries[i * kEntrySize] << 8) |
                                          g_em.entries[i * kEntrySize + 1]);
    }
    return 1;
}

// Converts one stored big-endian entry to little-endian. The order changes as well: power-on time
// moves ahead of debug word 1, and the two supply bytes swap places.
int absq9_diag_errmem_prepare_dbc(uint32_t index, uint8_t out[24]) {
    const uint32_t n = g_em.count < kEntries ? g_em.count : kEntries;
    if (g_em.noData || index >= n) {
        return 0;
    }
    const uint8_t* e = g_em.entries + index * kEntrySize;
    uint8_t* o = out;
    // Appends the low bytes of v, lowest first, and moves o on: put(0x1234, 2) writes 0x34, then
    // 0x12.
    auto put = [&o](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            *o++ = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    put(be16(e), 2);       // ID
    put(e[2], 1);          // type
    put(e[3], 1);          // occurrences
    put(be16(e + 4), 2);   // PCC of the most recent occurrence
    put(be16(e + 6), 2);   // PCC of the first occurrence
    put(be32(e + 8), 4);   // debug word 0
    put(be16(e + 18), 2);  // power-on time
    put(be32(e + 12), 4);  // debug word 1
    put(be16(e + 16), 2);  // operating time
    put(e[20], 1);         // status
    put(e[21], 1);         // speed
    put(e[23], 1);         // unit supply
    put(e[22], 1);         // valve-relay supply
    return 1;
}

void absq9_diag_errmem_out(uint32_t selector, uint32_t* count, uint8_t* b0, uint8_t* b1,
                           uint8_t* b2, uint8_t* b3, uint8_t* b4, uint8_t* b5) {
    uint8_t* b[6] = {b0, b1, b2, b3, b4, b5};
    if (count == nullptr || b0 == nullptr || b1 == nullptr || b2 == nullptr || b3 == nullptr ||
        b4 == nullptr || b5 == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "absq9_diag_errmem_out: call with NULL pointer");
        return;
    }
    // Only the stored entries have records to hand out.
    const uint32_t n = g_em.count < kEntries ? g_em.count : kEntries;
    *count = g_em.noData ? 0 : n * 4 + 2;
    // Stays zero for selector 0 and for selectors beyond count, so those return six zero bytes.
    uint8_t piece[6] = {};
    if (selector == 1 && !g_em.noData) {
        piece[0] = g_em.count;
        piece[1] = static_cast<uint8_t>(g_em.pcc);
        piece[2] = static_cast<uint8_t>(g_em.pcc >> 8);
        // bb is sent with its lower 24 bits, since three bytes are left in this piece.
        piece[3] = static_cast<uint8_t>(g_em.bb);
        piece[4] = static_cast<uint8_t>(g_em.bb >> 8);
        piece[5] = static_cast<uint8_t>(g_em.bb >> 16);
    } else if (selector == 2 && !g_em.noData) {
        std::memcpy(piece, g_em.version, 6);
    } else if (selector >= 3 && selector <= *count) {
        uint8_t rec[24];
        // Selectors from 3 on split each record into four pieces. Selector 8 gives (8 - 3) / 4 =
        // entry 1 and 5 % 4 = piece 1, which is bytes 6 to 11 of that record.
        if (absq9_diag_errmem_prepare_dbc((selector - 3) / 4, rec) == 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "absq9_diag_errmem_out: failed to prepare DBC");
            return;
        }
        std::memcpy(piece, rec + ((selector - 3) % 4) * 6, 6);
    }
    for (int i = 0; i < 6; ++i) {
        *b[i] = piece[i];
    }
}
