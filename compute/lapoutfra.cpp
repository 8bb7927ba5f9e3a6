/*
 * Keeps the lap, outing, fragment and absolute lap counters, stores them in NVRAM, shows them in
 * the calibration channels and builds the measurement file names from them. The setters change
 * g_state under LapOutFraSem, release it and then call lapOutFra_update, which locks again to copy
 * the state and writes it out. LapOutFra_init has to run first, since without the semaphore the
 * setters only log and return. Apart from this, lap commands are sent as comint messages, and
 * their handlers call the peers' operations and count requests that lapfunc_ctrl_Get collects.
 */
#include "compute/lapoutfra.h"
#include "compute/lapoutfra_test_seams.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "compute/laptrigger.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/file_util.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/vqs_shell.h"
#include "platform/rtos/rtos.h"

// Requests per channel and, below, those already collected; a request is pending while ack is less
// than req.
int32_t lapfunc_ctrl_req_cnt[7] = {};
int32_t lapfunc_ctrl_ack_cnt[7] = {};

namespace {

constexpr int INVALID_SEM_ERRNO = 0x3D0001;
constexpr uint32_t NAME_BUF = 64;
// Bounds the file search in LapOutFra_initLapOutCnt to three runs through the fragment numbers.
constexpr int WRAP_BUDGET = 3;

LapOutFraState g_state{};
// Goes into the file names and runs beside g_state.absLap; whoever changes one has to bring the
// other along, or names and channels disagree.
uint16_t LapOutFraAbsLapCnt = 0;
std::atomic<SEM_ID> LapOutFraSem{nullptr};
// Serialises the NVRAM writes of the persist step, so that an older image never lands last.
SEM_ID persistSem = nullptr;
LapOutFraPeers g_peers{};
LapRole g_role{1, 0, 0xFFFF, 0xFFFF, nullptr};

// The NVRAM image of item 0: fragment, outing, lap (little-endian u16 each).
struct Image {
    uint16_t fragment;
    uint16_t outing;
    uint16_t lap;
};

// Without a semaphore errno would not tell the cause, so a fixed code lets callers recognise a
// call before LapOutFra_init.
int lockErrno() {
    return LapOutFraSem.load() == nullptr ? INVALID_SEM_ERRNO : errnoGet();
}

// Lap, outing and fragment go out as their low byte, so lap 300 appears as 44; the absolute lap is
// passed on whole.
void writeChannels() {
    cal_lapctr() = g_state.lap & 0xFF;
    cal_outctr() = g_state.outing & 0xFF;
    cal_fractr() = g_state.fragment & 0xFF;
    cal_abslap() = g_state.absLap;
}

void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void writeAbsLap(uint16_t v) {
    uint8_t b[2];
    putLe16(b, v);
    nvram_dbs_write(nvram_LapOutFra_AbsLapCnt.id, 0, b, sizeof b);
}

// Callers hold the lock (except at start, before it exists).
uint16_t lapOutFra_incAbsLapCounter() {
    // Wraps from 65535 to 0. The new value goes to NVRAM at once, without waiting for
    // lapOutFra_update.
    ++LapOutFraAbsLapCnt;
    g_state.absLap = LapOutFraAbsLapCnt;
    writeAbsLap(LapOutFraAbsLapCnt);
    return LapOutFraAbsLapCnt;
}

// Takes the state lock itself, so the setters release it before they call. The image is copied
// under that lock and written after its release, which keeps readers of the state from waiting for
// NVRAM.
void lapOutFra_update() {
    SemTry g(LapOutFraSem.load(), WAIT_FOREVER);
    if (!g) {
        syslogx(LOG_ERR_P, "lapOutFra_update() semTake failed errno 0x%X", lockErrno());
        return;
    }
    // Keeps the writes of two updates in the order of their states. Without it (none yet) the
    // state is written all the same: NVRAM guards its own mirrors.
    SemLock persist(persistSem);
    uint8_t img[6];
    putLe16(img, g_state.fragment);
    putLe16(img + 2, g_state.outing);
    putLe16(img + 4, g_state.lap);
    LapOutFraAbsLapCnt = g_state.absLap;
    const uint16_t abs = LapOutFraAbsLapCnt;
    g.release();
    nvram_dbs_write(nvram_LapOutFra_Elem.id, 0, img, sizeof img);
    writeAbsLap(abs);
}

void printState() {
    LapOutFraState s{};
    LapOutFra_getState(&s);
    rtp_printf("Valid: \t\t\t%d\n", s.valid);
    rtp_printf("Lap counter: \t\t%d\n", s.lap);
    rtp_printf("Outing counter: \t%d\n", s.outing);
    rtp_printf("Fragment counter: \t%d\n", s.fragment);
    rtp_printf("Timestamp: \t\t%d\n", static_cast<int>(s.timestamp));
    rtp_printf("Absolute lap counter: \t%d (0x%X)\n", s.absLap, s.absLap);
}

bool parseU16(const char* text, uint16_t* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint32_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        // Checked after each digit, v never exceeds 65535 * 10 + 9 = 655359, so even a long input
        // cannot overflow 32 bits. "65535" passes, "65536" does not.
        if (v > 0xFFFF) {
            return false;
        }
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

int cmdSet(int argc, char** argv) {
    uint16_t lap = 0, outing = 0;
    if (argc != 3 || !parseU16(argv[1], &lap) || !parseU16(argv[2], &outing)) {
        rtp_printf("usage: lof_set lapcnt outcnt\n");
        return 0;
    }
    // Takes the start-up path, so the command also looks for an unused file name and marks the
    // counters valid.
    LapOutFra_initLapOutCnt(lap, outing);
    printState();
    return 0;
}

int cmdLapTrig(int, char**) {
    LapOutFraState s{};
    LapOutFra_getState(&s);
    LapOutFra_setLapOutCnt(static_cast<uint16_t>(s.lap + 1), s.outing, time_getTimestamp());
    printState();
    return 0;
}

int cmdOutTrig(int, char**) {
    LapOutFraState s{};
    LapOutFra_getState(&s);
    LapOutFra_setLapOutCnt(s.lap, static_cast<uint16_t>(s.outing + 1), time_getTimestamp());
    printState();
    return 0;
}

int cmdFraTrig(int, char**) {
    LapOutFra_setFragmentTrig(time_getTimestamp());
    printState();
    return 0;
}

int cmdGet(int, char**) {
    printState();
    return 0;
}

void sendLapCommand(uint16_t code) {
    // The message is the bare header, as these commands carry no data.
    uint8_t msg[COMINT_HDR_SIZE] = {};
    comint_hdr_t h{};
    h.length = 0;
    h.src_pid = app_pid;
    h.dst_pid = COMINT_PID_ALL;
    h.cmd = code;
    comint_hdr_write(h, msg);
    comint_put_cmd(msg, 1);
}

struct LapCommand {
    uint16_t code;
    const char* text;
};

// The index is the channel number, shared with lapCommandHandler, lapfunc_op and the request
// counters, so the order has to stay: channel 2 is 0x1207 in all of them.
constexpr LapCommand kLapCommands[7] = {
    {0x1205, "laptrigger_reset_lap_cmd(): laptrigger: received lap reset request"},
    {0x1206, "laptrigger_reset_out_cmd(): laptrigger: received outing reset request"},
    {0x1207, "laptrigger_reset_lapdist_cmd(): laptrigger: received lapdist reset request"},
    {0x1208,
     "laptrigger_reset_best_laptime_cmd(): laptrigger: received best laptime reset request"},
    {0x1209, "laptrigger_incr_outing_cmd(): laptrigger: received outing increment request"},
    {0x120A, "laptrigger_incr_lap_cmd(): laptrigger: received lap increment request"},
    {0x120B, "laptrigger_reset_segments_cmd(): laptrigger: received reset segments request"},
};

template <int Channel>
void lapCommandHandler(uint8_t*) {
    if (g_peers.awm_0x08_lapfunc_configured != nullptr && g_peers.awm_0x08_lapfunc_configured()) {
        syslogx(LOG_DEBUG_P, "%s", kLapCommands[Channel].text);
        if (g_peers.lapfunc_op[Channel] != nullptr) {
            g_peers.lapfunc_op[Channel]();
        }
    }
    // Counted even when the lap function is not configured or has no operation for the channel, so
    // lapfunc_ctrl_Get reports the command in that case too.
    lapfunc_ctrl_Set(Channel);
}

}  // namespace

void LapOutFra_setRole(const LapRole& role) {
    g_role = role;
}

const LapRole& LapOutFra_role() {
    return g_role;
}

void LapOutFra_setPeers(const LapOutFraPeers& peers) {
    g_peers = peers;
}

const LapOutFraPeers& LapOutFra_peers() {
    return g_peers;
}

int LapOutFra_init() {
    uint8_t img[8] = {};
    const int32_t n = nvram_dbs_read(static_cast<int32_t>(nvram_LapOutFra_Elem.id), 0, img, 6);
    // These values stay in use when the stored image cannot be read in full.
    Image image{1, 1, 1};
    if (n != 6) {
        syslogx(LOG_ERR_P, "intLapOutFra_init() calling nvram_dbs_read failed ");
    } else {
        image = {getLe16(img), getLe16(img + 2), getLe16(img + 4)};
    }
    uint8_t abs[2] = {};
    if (nvram_dbs_read(static_cast<int32_t>(nvram_LapOutFra_AbsLapCnt.id), 0, abs, 2) == 2) {
        LapOutFraAbsLapCnt = getLe16(abs);
        // Each start takes a new absolute lap, so its file names differ from those of the run
        // before: a stored 41 becomes 42.
        lapOutFra_incAbsLapCounter();
    } else {
        LapOutFraAbsLapCnt = 0;
        writeAbsLap(0);
        syslogx(LOG_ERR_P, "intLapOutFra_init() calling nvram_dbs_read LapOutFraAbsLapCnt failed ");
    }
    g_state.lap = image.lap;
    g_state.outing = image.outing;
    g_state.fragment = image.fragment;
    g_state.absLap = LapOutFraAbsLapCnt;
    g_state.timestamp = 0;
    // The restored counters do not count as valid until LapOutFra_initLapOutCnt has run.
    g_state.valid = 0;
    if (persistSem == nullptr) {
        persistSem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    // A repeated init keeps the semaphore that exists instead of creating a second one.
    SEM_ID s = LapOutFraSem.load();
    if (s == nullptr) {
        s = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    if (s == nullptr) {
        syslogx(LOG_ERR_P, "LapOutFra_init() semaphore create failed");
        syslogx(LOG_ERR_P, "LapOutFra_init() failed %u", 1u);
        return 1;
    }
    // Stored last, so on a first start no setter can get the lock before the state is restored.
    LapOutFraSem.store(s);
    return 0;
}

void LapOutFra_deinit() {
    // The handle is cleared before the deletion, so calls that come later find no semaphore.
    // persistSem is kept for the next init.
    SEM_ID s = LapOutFraSem.exchange(nullptr);
    if (s != nullptr) {
        semDelete(s);
    }
    g_state = {};
    LapOutFraAbsLapCnt = 0;
}

void LapOutFra_getState(LapOutFraState* out) {
    if (out == nullptr) {
        return;
    }
    SemTry g(LapOutFraSem.load(), WAIT_FOREVER);
    if (!g) {
        syslogx(LOG_ERR_P, "LapOutFra_getState() semTake errors errno %X", lockErrno());
        // Only valid is written on failure; the other fields keep what the caller had in them,
        // which is why printState starts from zeros.
        out->valid = 0;
        return;
    }
    *out = g_state;
    g.release();
}

uint8_t LapOutFra_isValid() {
    return g_state.valid;
}

uint32_t LapOutFra_getTimeStamp() {
    return g_state.timestamp;
}

void LapOutFra_setLapOutCnt(uint16_t lap, uint16_t outing, uint32_t timestamp) {
    SemTry g(LapOutFraSem.load(), WAIT_FOREVER);
    if (!g) {
        const int e = lockErrno();
        if (e == INVALID_SEM_ERRNO) {
            syslogx(LOG_WARN_P,
                    "LapOutFra_setLapOutCnt() semTake error: semID invalid (comint before init?)");
        } else {
            syslogx(LOG_ERR_P, "LapOutFra_setLapOutCnt() semTake errors errno 0x%X", e);
        }
        return;
    }
    // Every call counts as a new absolute lap, even with unchanged lap and outing.
    lapOutFra_incAbsLapCounter();
    // The comparison needs the old outing, so it has to come before the assignment below.
    if (outing != g_state.outing && g_peers.sb_lapstack_reset_history != nullptr) {
        g_peers.sb_lapstack_reset_history();
    }
    g_state.lap = lap;
    g_state.outing = outing;
    g_state.fragment = 1;
    g_state.timestamp = timestamp;
    writeChannels();
    g.release();
    // Runs after the release because it takes the same lock; the peer call below is outside the
    // lock as well.
    lapOutFra_update();
    if (g_peers.meas_app_clearsegmentation != nullptr) {
        g_peers.meas_app_clearsegmentation();
    }
}

void LapOutFra_initLapOutCnt(uint16_t lap, uint16_t outing) {
    SemTry g(LapOutFraSem.load(), WAIT_FOREVER);
    if (!g) {
        syslogx(LOG_ERR_P, "LapOutFra_initLapOutCnt() semTake errors errno 0x%X", lockErrno());
        return;
    }
    // With unchanged counters the absolute lap stays and the fragment goes on from its restored
    // value; a change starts a new absolute lap at fragment 1.
    if (lap != g_state.lap || outing != g_state.outing) {
        if (g_peers.sb_lapstack_reset_history != nullptr) {
            g_peers.sb_lapstack_reset_history();
        }
        lapOutFra_incAbsLapCounter();
        g_state.fragment = 1;
    }
    g_state.lap = lap;
    g_state.outing = outing;
    char name[NAME_BUF] = {};
    // The probe looks on the drive that the files of the first logging go to.
    int budget = WRAP_BUDGET;
    // Tries names until one is not on the probe drive, so that a new logging does not meet an
    // existing file. Without a probe drive the first name is taken.
    while (budget > 0) {
        const int r = LapOutFra_genFilename(
            name, sizeof name, 0, static_cast<uint8_t>(g_state.outing),
            static_cast<uint8_t>(g_state.lap), static_cast<uint8_t>(g_state.fragment));
        if (r < 0) {
            syslogx(LOG_ERR_152_P, "LapOutFra_initLapOutCnt(): Error LapOutFra_genFilename()");
        }
        char path[NAME_BUF + 48];
        bool exists = false;
        if (g_role.probe_drive != nullptr && r >= 0) {
            snprintf(path, sizeof path, "%s/%s", g_role.probe_drive, name);
            exists = fexist(path) == 1;
        }
        if (!exists) {
            break;
        }
        // If the file of fragment 5 exists, 6 is tried next. After 255 the absolute lap goes up
        // and the fragments start again at 1, which uses up one unit of the budget.
        if ((g_state.fragment & 0xFF) < 255) {
            ++g_state.fragment;
        } else {
            lapOutFra_incAbsLapCounter();
            g_state.fragment = 1;
            --budget;
        }
    }
    // The one place that sets valid; it ends the wait in LapOutFra_queryLapOutCntTask without an
    // error.
    g_state.valid = 1;
    syslogx(LOG_DEBUG_P, "LapOutFra_initLapOutCnt(): Starting with file: %s", name);
    writeChannels();
    g.release();
    lapOutFra_update();
}

void LapOutFra_chngLapOutCnt(uint16_t lap, uint16_t outing) {
    SemTry g(LapOutFraSem.load(), WAIT_FOREVER);
    if (!g) {
        syslogx(LOG_ERR_P, "LapOutFra_chngLapOutCnt() semTake errors errno 0x%X", lockErrno());
        return;
    }
    if (lap == g_state.lap && outing == g_state.outing) {
        g.release();
        return;
    }
    // Lap and outing are not stored here: only the absolute lap advances, and the new values go to
    // the peer once the lock is released.
    lapOutFra_incAbsLapCounter();
    g.release();
    if (g_peers.meas_app_laptrigger_update != nullptr) {
        g_peers.meas_app_laptrigger_update(lap, outing);
    }
}

void LapOutFra_setFragmentTrig(uint32_t timestamp) {
    SemTry g(LapOutFraSem.load(), WAIT_FOREVER);
    if (!g) {
        syslogx(LOG_ERR_P, "LapOutFra_setFragmentTrig() semTake failed errno 0x%X", lockErrno());
        return;
    }
    // The fragment has two hex digits in the file name, so 255 is followed by 1 with the next
    // absolute lap, while lap and outing stay.
    if (g_state.fragment < 255) {
        ++g_state.fragment;
    } else {
        lapOutFra_incAbsLapCounter();
        cal_abslap() = g_state.absLap;
        g_state.fragment = 1;
    }
    cal_fractr() = g_state.fragment & 0xFF;
    g_state.timestamp = timestamp;
    g.release();
    lapOutFra_update();
}

int LapOutFra_genFilenameAbsLap(char* buffer, uint32_t size, uint8_t measIndex, uint8_t outing,
                                uint8_t lap, uint8_t fragment, uint16_t absLap) {
    if (buffer == nullptr || size == 0 || measIndex >= 3) {
        syslogx(LOG_ERR_P, "LapOutFra_genFilename() illegal argument: buffer %d, size %d, idx %d",
                buffer != nullptr, static_cast<int>(size), measIndex);
        return -1;
    }
    // Index 1 has no file name: the buffer becomes empty and the result is -1, without a log
    // entry.
    if (measIndex == 1) {
        buffer[0] = '\0';
        return -1;
    }
    const char letter = measIndex == 0 ? 'A' : 'B';
    // Gives an 8.3 name with the absolute lap split over the dot. Index 0, outing 2, lap 10,
    // absolute lap 0x1234 and fragment 3 give "A020a123.403", which needs 13 bytes with the
    // terminator.
    const int n =
        snprintf(buffer, size, "%c%02x%02x%03x.%1x%02x", letter, outing, lap,
                 static_cast<unsigned>(absLap >> 4), static_cast<unsigned>(absLap & 0xF), fragment);
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        syslogx(LOG_ERR_P,
                "LapOutFra_genFilename() insufficient space in filename output buffer - filename "
                "corrupt");
        // The length of the cut text in the buffer, not the length that was needed.
        return static_cast<int>(size - 1);
    }
    return n;
}

int LapOutFra_genFilename(char* buffer, uint32_t size, uint8_t measIndex, uint8_t outing,
                          uint8_t lap, uint8_t fragment) {
    return LapOutFra_genFilenameAbsLap(buffer, size, measIndex, outing, lap, fragment,
                                       LapOutFraAbsLapCnt);
}

void LapOutFra_checkExtLaptrgInit() {
    // Asks only when another unit leads the lap count, logging is active and no counters have
    // arrived yet.
    if (g_role.ext_laptrigger_master == 1 && g_role.logging_active == 1 && !LapOutFra_isValid()) {
        laptrigger_get_info_req(g_role.ltm_pid);
    }
}

void LapOutFra_queryLapOutCntTask() {
    LapOutFra_checkExtLaptrgInit();
    // Gives the answer 30 seconds, as sysClkRateGet returns the ticks per second.
    taskDelay(30 * sysClkRateGet());
    if (!LapOutFra_isValid()) {
        error_mgr_set(LAPOUTFRA_ERR_PATH_SYSTEM, LAPOUTFRA_ERR_TYPE_LTM, 0);
        syslogx(LOG_ERR_P, "LapOutFra_queryLapOutCntTask() no laptrigger master found via comint");
    }
}

int LapOutFra_cmds_init() {
    struct {
        const char* name;
        VqsShellFunc fn;
    } const cmds[] = {{"lof_set", cmdSet},
                      {"lof_laptrig", cmdLapTrig},
                      {"lof_outtrig", cmdOutTrig},
                      {"lof_fratrig", cmdFraTrig},
                      {"lof_get", cmdGet}};
    for (const auto& c : cmds) {
        // Stops at the first failure; commands added before it stay registered.
        if (vqs_shellAddCommand(c.name, c.fn) != 1) {
            return -1;
        }
    }
    return 0;
}

void laptrigger_resetlap() {
    sendLapCommand(0x1205);
}
void laptrigger_resetout() {
    sendLapCommand(0x1206);
}
void laptrigger_resetlapdist() {
    sendLapCommand(0x1207);
}
void laptrigger_reset_best_laptime() {
    sendLapCommand(0x1208);
}
void laptrigger_incr_outing() {
    sendLapCommand(0x1209);
}
void laptrigger_incr_lap() {
    sendLapCommand(0x120A);
}
void laptrigger_reset_segments() {
    sendLapCommand(0x120B);
}

void lapfunc_ctrl_Set(int32_t channel) {
    if (channel >= 0 && channel < 7) {
        ++lapfunc_ctrl_req_cnt[channel];
    }
}

void lapfunc_ctrl_Get(int32_t channel, uint8_t* pending) {
    if (channel < 0 || channel >= 7 || pending == nullptr) {
        return;
    }
    *pending = lapfunc_ctrl_ack_cnt[channel] < lapfunc_ctrl_req_cnt[channel];
    // Collects one request per call, so three commands in a row give three pending results.
    if (*pending) {
        ++lapfunc_ctrl_ack_cnt[channel];
    }
}

void lapfunc_ctrl_Send(int32_t channel) {
    switch (channel) {
        case 0:
            laptrigger_resetlap();
            break;
        case 1:
            laptrigger_resetout();
            break;
        case 2:
            laptrigger_resetlapdist();
            break;
        case 3:
            laptrigger_reset_best_laptime();
            break;
        case 6:
            laptrigger_reset_segments();
            break;
        // Channels 4 and 5, the two increments, end up here as well: they are logged and nothing
        // is sent.
        default:
            syslogx(LOG_ERR_P, "lapfunc_ctrl_Send(): unknown channel (%d)", channel);
            break;
    }
}

void LapOutFra_registerCommands() {
    // The template argument has to be the code's index in kLapCommands, otherwise a command would
    // run and count another channel's operation.
    ci_register_handler(0x1205, lapCommandHandler<0>);
    ci_register_handler(0x1206, lapCommandHandler<1>);
    ci_register_handler(0x1207, lapCommandHandler<2>);
    ci_register_handler(0x1208, lapCommandHandler<3>);
    ci_register_handler(0x1209, lapCommandHandler<4>);
    ci_register_handler(0x120A, lapCommandHandler<5>);
    ci_register_handler(0x120B, lapCommandHandler<6>);
}
