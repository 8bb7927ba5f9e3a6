/*
 * Collects identification texts, fuel answers and single-record frames, and builds from them the
 * status block that goes into a measurement file. A lap event enters through sblk_task_laptrigger,
 * which switches the task to fast mode; each wake-up then runs sblkCheck, which ends an overdue
 * wait for fuel and advances both loggings. sb_create and sb_create_write open a block for a
 * logging, and the check functions finish it with the collected data or at the time-out. sbLock
 * guards the data shared by message handlers and task, while checkLock and sbEntered keep two
 * checks from working on a block at once. sblk_task_init has to run before the triggers can wake
 * anything.
 */
#include "logging/events/sblk.h"
#include "logging/events/sblk_test_seams.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/vqscom/basecom2.h"
#include "compute/lapoutfra.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "logging/cfg_system.h"
#include "logging/events/sb_lapstack.h"
#include "logging/meas_app.h"
#include "logging/meas_app_raster_internal.h"
#include "logging/store/meas_file.h"

namespace {

constexpr uint16_t CI_VERSION_REQ = 0x0F00;
constexpr uint16_t CI_VERSION_REPLY = 0x0F01;
constexpr uint16_t CI_LAPSTACK_INFO = 0x0F04;
// The offsets stored in the header count from this byte, not from the start of the block. The
// first page therefore starts at 20 + 96 = 116 in the block but has offset 96.
constexpr uint32_t kHeaderAt = 20;
constexpr uint32_t kHeaderSize = 96;

// Shared state of both loggings: the lap just ended, the controllers and their texts, the
// masks of identification texts and lap-stack information.
struct SbStatic {
    // 0xFFFF marks a free slot. Used slots are packed at the front in ascending PID order, which
    // the insertion in ci_get_version_info_reply relies on.
    SbStatic() {
        for (auto& p : pid) {
            p = 0xFFFF;
        }
    }
    uint32_t outing = 0;
    uint32_t lap = 0;
    uint32_t lapTime = 0;
    uint32_t lapTimestamp = 0;
    uint32_t lapTimestampLocal = 0;  // measurement time at which the lap event arrived
    uint64_t lapstackAwaited = 0;
    uint64_t lapstackReceived = 0;
    // The lap of the last event has its entry (from the answer or the time-out): a late answer
    // must not add it a second time.
    bool lapAdded = true;
    uint16_t pid[SB_CONTROLLERS];
    char text[SB_CONTROLLERS][32] = {};
    uint64_t versRequested = 0;
    uint64_t versAnswered = 0;
    float fuel = 0.0f;
    uint8_t fuelExtra[2] = {};
} sbs;
// Recursive because sblk_resetForTest holds it while calling sb_init, which takes it again.
std::recursive_mutex sbLock;
std::atomic<uint32_t> staticStatus{0};

// The task and its mode: fast (5 ms wake-ups) while a lap event is being processed.
std::atomic<TASK_ID> sblkTask{nullptr};
SEM_ID sblkWake = nullptr;
std::atomic<uint32_t> sblkFast{0};
// Counts slow wake-ups; above 5 the task requests new periodic data and starts again from 0.
// Setting it to 5 makes the request come at the next slow wake-up, since the running pass still
// raises it to 6.
uint32_t sblkPrescCount = 0;
std::atomic<uint32_t> sbSwOff{0};
SblkPeers sblkPeers;
constexpr uint32_t kDataTimeout = 5000;  // 0.5 s in 100 us ticks

// One status-block area per logging (0: measurement index 0, 1: index 2).
struct SbArea {
    uint8_t block[SB_BLOCK_SIZE];
    bool initialised = false;
    // Expected counts are set when a block begins; written counts add up over the checks. A lap
    // block is complete when both pairs are equal.
    uint32_t sbExpected = 0;
    uint32_t sbWritten = 0;
    uint32_t lrExpected = 0;
    uint32_t lrWritten = 0;
    // One bit per PID, bit PID - 1. An arriving record clears its bit in the req mask and sets it
    // in the rec mask.
    uint64_t reqLap = 0;
    uint64_t recLap = 0;
    uint64_t reqPer = 0;
    uint64_t recPer = 0;
    // A 0x8000 block that writes into an open file (sb_create_write) rather than closing it.
    bool periodicWrite = false;
    // A copy, so the caller's record need not outlive the call. Its vfIdx becomes -1 once the file
    // is closed.
    MeasAppStore_SbFileRecord record{};
};
SbArea sbArea[2];
// SB_DYN_LAPTRIG or SB_DYN_PERIOD set means a block is in progress; a new one begins only when
// both are clear.
std::atomic<uint32_t> sbDynStatus[2];
uint32_t gSB_Type[2];
// sb_create times its blocks with sbStartTime, sb_create_write with sbStartTimePer.
uint32_t sbStartTime[2];
uint32_t sbStartTimePer[2];
// Taken only by try_to_lock: a check that finds it held returns 2 at once and leaves the work to a
// later wake-up.
std::mutex checkLock;
std::atomic<bool> sbEntered{false};
// While the task runs fast the identification requests go out only at the first check.
bool versReqLock = false;

// Loggings are numbered 0 and 1 here, but the measurement side uses indices 0 and 2. Mixing them
// up would address the wrong area.
uint32_t indexOf(int logging) {
    return logging == 1 ? 2u : 0u;
}

int loggingOf(uint32_t index) {
    return index == 2 ? 1 : 0;
}

bool anyInProgress() {
    return ((sbDynStatus[0].load() | sbDynStatus[1].load()) & (SB_DYN_LAPTRIG | SB_DYN_PERIOD)) !=
           0;
}

// Fast mode is shared by both loggings, so it ends only when neither has a block in progress.
void backToSlowWhenIdle() {
    if (!anyInProgress()) {
        sblkFast = 0;
        sblkPrescCount = 5;
    }
}

// One check of the task: the fuel master's answer is awaited at most 0.5 s after the lap event;
// the status blocks in progress are collected; once nothing is awaited the task returns to slow
// mode.
void sblkCheck() {
    uint32_t since = 0;
    {
        std::lock_guard<std::recursive_mutex> g(sbLock);
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 gives 0x200 ticks.
        since = time_getTimestamp() - sbs.lapTimestampLocal;
    }
    if ((staticStatus.load() & SB_STATIC_LAPSTACK_AWAITED) != 0 && since >= kDataTimeout) {
        sb_lapstack_info_timeout();
    }
    for (int l = 0; l < 2; ++l) {
        sb_create_check(l);
    }
    // The file store closes the lap's file only when the first record behind the lap arrives:
    // the task stays fast for the time a status block may take.
    if ((staticStatus.load() & SB_STATIC_LAPSTACK_AWAITED) == 0 && sblkFast.load() != 0 &&
        sbSwOff.load() == 0 && since >= kDataTimeout) {
        backToSlowWhenIdle();
    }
}

void sb_init(int logging);

void sblkTaskBody(SEM_ID started) {
    sb_init(0);
    sb_init(1);
    syslogx(LOG_DEBUG_P, "sblk_task: init:");
    sblkWake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (sblkWake == nullptr) {
        syslogx(LOG_ERR_P, "sblk_task: sblk semaphore creation failed!!!");
    }
    // Given even when the wake semaphore could not be created, because sblk_task_init waits on it
    // without a time limit. Coming after sb_init, it also means both areas are set up when that
    // function returns.
    semGive(started);
    if (sblkWake == nullptr) {
        return;
    }
    for (;;) {
        // The wake semaphore is never deleted, so the wait fails on nothing; a check after a
        // spurious end is one extra look at the controllers, which is harmless.
        (void)semTake(sblkWake, WAIT_FOREVER);
        sblkCheck();
        // In steady slow mode this is true at every sixth wake-up: the request sets the counter to
        // 0, the end of the pass makes it 1, and five more passes bring it to 6.
        if (sblkFast.load() == 0 && sblkPrescCount > 5) {
            if (sbSwOff.load() == 0 && meas_app_get_meas_state_sb() != 0) {
                {
                    std::lock_guard<std::recursive_mutex> g(sbLock);
                    // The masks are refilled before the request goes out, so that the answers
                    // clear bits from a full set.
                    sbArea[0].reqPer = ALL_SBLK_CONTROLLERS[0];
                    sbArea[1].reqPer = ALL_SBLK_CONTROLLERS[2];
                }
                if (sblkPeers.laptrigger_meas_req != nullptr) {
                    sblkPeers.laptrigger_meas_req();
                }
            }
            sblkPrescCount = 0;
        }
        if (sblkFast.load() == 1) {
            sblkPrescCount = 0;
        }
        sblkPrescCount++;
    }
}

// Maps PID 1 to 64 onto bits 0 to 63, so PID 40 gives bit 39. Other PIDs, 0xFFFF included, return
// false and leave the output untouched; shifting by 64 or more would be undefined.
bool pidBit(uint16_t pid, uint64_t* bit) {
    if (pid < 1 || pid > 64) {
        return false;
    }
    *bit = uint64_t{1} << (pid - 1);
    return true;
}

// Copies at most size - 1 characters into a zeroed field, so the text is always terminated. A null
// text leaves the field all zero; size must be at least 1.
void putText(uint8_t* dst, size_t size, const char* text) {
    memset(dst, 0, size);
    if (text != nullptr) {
        memcpy(dst, text, strnlen(text, size - 1));
    }
}

// The appends of the block: each returns the offset of what it appended, counted from the page
// header, and is cut at the end of the usable bytes.
struct Builder {
    uint8_t* out;
    uint32_t pos;
    uint32_t add(const void* data, uint32_t size) {
        const uint32_t at = pos - kHeaderAt;
        // Shortens the append to the room left. At the limit n is 0 and pos stays put, so pos
        // never passes SB_BLOCK_USABLE.
        const uint32_t n = pos + size > SB_BLOCK_USABLE ? SB_BLOCK_USABLE - pos : size;
        memcpy(out + pos, data, n);
        pos += n;
        return at;
    }
    // The terminating zero is stored too: "PAGE_01" takes 8 bytes.
    uint32_t addString(const char* s) { return add(s, static_cast<uint32_t>(strlen(s) + 1)); }
};

}  // namespace

const char* sb_get_meas_name(int index) {
    return index == 0 ? "'A'" : (index == 2 ? "'B'" : "");
}

// The upper half is the complement of the lower half, so a reader can check the value: code 0x1234
// gives 0xEDCB1234.
uint32_t sb_get_project_code() {
    const uint16_t p = cal_PCODE();
    return (static_cast<uint32_t>(static_cast<uint16_t>(~p)) << 16) | p;
}

// Fills out, which must hold SB_BLOCK_SIZE bytes, and returns the number of bytes used from its
// start. Bytes behind that stay 0xFF. The header is zeroed first, and its length and offsets are
// filled in once the pages are in place.
uint32_t sb_build_block(const MeasAppStore_SbFileRecord& r, uint8_t* out) {
    memset(out, 0xFF, SB_BLOCK_SIZE);
    // Eleven characters and the terminating zero; bytes 12 to 15 keep the 0xFF fill.
    memcpy(out, "StateData V", 12);
    bus_put16(out + 16, 2);
    bus_put16(out + 18, 0);
    uint8_t* hdr = out + kHeaderAt;
    memset(hdr, 0, kHeaderSize);
    bus_put16(hdr + 2, cfg_system.ext_ecu_code != 0 ? cfg_system.ext_ecu_code : 0x0FDE);
    bus_put16(hdr + 12, cal_PCODE());
    bus_put16(hdr + 14, static_cast<uint16_t>(~cal_PCODE()));

    // The last field ends at 1024 + 32, so SB_PAGE1_SIZE must be at least 1056.
    uint8_t page[SB_PAGE1_SIZE] = {};
    memcpy(page, r.created, 6);
    memcpy(page + 6, r.now, 6);
    {
        // Held over the whole copy because a version reply may insert a controller and shift PIDs
        // and texts meanwhile.
        std::lock_guard<std::recursive_mutex> g(sbLock);
        for (int i = 0; i < SB_CONTROLLERS; ++i) {
            if (sbs.pid[i] != 0xFFFF) {
                // Slot i lies at 32 + 32 * i. The next field starts at 416, which leaves room for
                // (416 - 32) / 32 = 12 slots; a larger SB_CONTROLLERS would run into it.
                putText(page + 32 + 32 * i, 32, sbs.text[i]);
            }
        }
    }
    char kerno[32];
    snprintf(kerno, sizeof kerno, "KERNO %s", get_external_name());
    putText(page + 416, 32, kerno);
    putText(page + 448, 80, r.fileName);
    putText(page + 528, 80, r.projectFile);
    putText(page + 608, 80, r.syslogName);
    putText(page + 688, 80, r.userInfo);
    putText(page + 768, 256, cal_ecu_annotation_info());
    putText(page + 1024, 32, seramGetEPKPtr());

    Builder b{out, kHeaderAt + kHeaderSize};
    b.addString("PAGE_01");
    // The returned offset points at the page data behind its name: 96 for the header plus 8 for
    // "PAGE_01" gives 104.
    const uint32_t page1 = b.add(page, sizeof page);
    b.addString("PAGE_03");
    b.addString("LAP_STK");
    const uint32_t lapAt = b.pos - kHeaderAt;
    // The lap stack writes straight into the block, bounded by the room passed, so pos has to be
    // moved on by the returned count.
    b.pos += sb_lapstack_get(out + b.pos, SB_BLOCK_USABLE - b.pos);
    b.addString("LAP_END");
    // The length leaves out the 20 bytes before the header: a block of 2000 bytes in total stores
    // 1980 here.
    bus_put16(hdr, static_cast<uint16_t>(b.pos - kHeaderAt));
    bus_put16(hdr + 48, static_cast<uint16_t>(lapAt));
    bus_put16(hdr + 66, static_cast<uint16_t>(page1));
    // The offset table has two bytes per page from header byte 66: page 1 at 66, page 3 at 70. The
    // entry for page 2 stays 0.
    bus_put16(hdr + 66 + 2 * 2, static_cast<uint16_t>(lapAt));
    staticStatus |= SB_STATIC_WRITTEN;
    return b.pos;
}

// PIDs 40 to 47 pick a label by pid - 40, so PID 42 gives "RL " and the identification; other PIDs
// give the identification alone. The result is cut to 31 characters and padded with zeros to 32
// bytes.
void sb_version_text(uint16_t pid, char out[32]) {
    static const char* const labels[] = {"FL %s", "FR %s", "RL %s", "RR %s",
                                         "F %s",  "R %s",  "C %s",  "GB %s"};
    const char* epk = seramGetEPKPtr();
    char text[48];
    if (pid >= 40 && pid <= 47) {
        snprintf(text, sizeof text, labels[pid - 40], epk);
    } else {
        snprintf(text, sizeof text, "%s", epk);
    }
    memset(out, 0, 32);
    memcpy(out, text, strnlen(text, 31));
}

int ci_send_version_info_req(uint16_t pid) {
    uint8_t msg[COMINT_HDR_SIZE + 4] = {};
    comint_hdr_set(msg, CI_VERSION_REQ, 4, app_pid, pid, 0, 0);
    return comint_put_cmd(msg, 0);
}

// Answers the sender with this controller's own text in a fixed 32-byte payload, the smallest
// length that ci_get_version_info_reply accepts.
void ci_get_version_info_req(uint8_t* msg) {
    const uint16_t src = bus_get16(msg + COMINT_OFS_SRC);
    uint8_t reply[COMINT_HDR_SIZE + 32] = {};
    comint_hdr_set(reply, CI_VERSION_REPLY, 32, app_pid, src, 0, 0);
    sb_version_text(app_pid, reinterpret_cast<char*>(reply + COMINT_HDR_SIZE));
    comint_put_cmd(reply, 0);
}

// Stores the text of the answering controller and moves it from requested to answered. Replies
// with a PID outside 1 to 64 or less than 32 bytes of payload are logged and change nothing.
void ci_get_version_info_reply(uint8_t* msg) {
    const uint16_t p = bus_get16(msg + COMINT_OFS_SRC);
    uint64_t bit = 0;
    if (!pidBit(p, &bit) || bus_get16(msg + COMINT_OFS_LENGTH) < 32) {
        SYSLOGX_FLOOD(LOG_ERR_P, "ci_get_version_info_reply(): reply of PID 0x%X refused", p);
        return;
    }
    // The peer's text ends inside its 32 bytes.
    char text[32];
    memcpy(text, msg + COMINT_HDR_SIZE, 31);
    text[31] = '\0';
    std::lock_guard<std::recursive_mutex> g(sbLock);
    int slot = -1;
    for (int i = 0; i < SB_CONTROLLERS; ++i) {
        if (sbs.pid[i] == p) {
            slot = i;
            break;
        }
    }
    // With the slots packed, a free last slot means there is room for one more. When the table is
    // full the new controller gets no slot, but it still counts as answered and is not asked
    // again.
    if (slot < 0 && sbs.pid[SB_CONTROLLERS - 1] == 0xFFFF) {
        // Insert in ascending order: larger PIDs move up one slot with their texts.
        slot = 0;
        while (slot < SB_CONTROLLERS && sbs.pid[slot] != 0xFFFF && sbs.pid[slot] < p) {
            ++slot;
        }
        // Runs from the top down so that no entry is overwritten before it has moved. With PIDs 3
        // and 9 stored, a reply from 5 gets slot 1 and 9 moves to slot 2.
        for (int i = SB_CONTROLLERS - 1; i > slot; --i) {
            sbs.pid[i] = sbs.pid[i - 1];
            memcpy(sbs.text[i], sbs.text[i - 1], 32);
        }
        sbs.pid[slot] = p;
    }
    if (slot >= 0) {
        memset(sbs.text[slot], 0, 32);
        memcpy(sbs.text[slot], text, strlen(text));
    }
    sbs.versRequested &= ~bit;
    sbs.versAnswered |= bit;
    if (sbs.versRequested != 0) {
        staticStatus |= SB_STATIC_VERS_MISSING;
    } else {
        staticStatus &= ~SB_STATIC_VERS_MISSING;
    }
}

// The mask of controllers whose fuel answer is awaited: one bit for fcm_pid, or 0 when none is
// configured, when it is this controller itself or when the PID is out of range. With 0, a lap
// event waits for no answer.
uint64_t sb_lapstack_controllers() {
    uint64_t bit = 0;
    if (cfg_system.fcm_pid == 0xFFFF || cfg_system.fcm_pid == app_pid ||
        !pidBit(cfg_system.fcm_pid, &bit)) {
        return 0;
    }
    return bit;
}

// Takes the fuel value for the last lap and, with the first valid answer after the event, appends
// the lap to the stack. Answers from a controller other than the awaited one are dropped silently.
void ci_get_lapstack_info(uint8_t* msg) {
    const uint16_t p = bus_get16(msg + COMINT_OFS_SRC);
    const uint16_t length = bus_get16(msg + COMINT_OFS_LENGTH);
    const uint8_t* payload = msg + COMINT_HDR_SIZE;
    uint64_t bit = 0;
    const uint64_t all = sb_lapstack_controllers();
    if (!pidBit(p, &bit) || (all & bit) == 0) {
        return;
    }
    if (length != 16 && length < 2) {
        SYSLOGX_FLOOD(LOG_ERR_P, "ci_get_lapstack_info(): %u bytes from PID 0x%X refused", length,
                      p);
        return;
    }
    std::lock_guard<std::recursive_mutex> g(sbLock);
    // The length selects the format: 16 bytes carry a float at payload byte 4, while any other
    // length from 2 up starts with a 16-bit value in 1/64 units, so 160 means 2.5.
    if (length == 16) {
        const uint32_t bits = bus_get32(payload + 4);
        // Copying the bits keeps the float's pattern; assigning the integer would convert its
        // value instead.
        memcpy(&sbs.fuel, &bits, 4);
        sbs.fuelExtra[0] = payload[8];
        sbs.fuelExtra[1] = payload[9];
    } else {
        sbs.fuel = static_cast<float>(bus_get16(payload)) / 64.0f;
    }
    sbs.lapstackReceived |= bit;
    if ((sbs.lapstackReceived & all) == all && !sbs.lapAdded) {
        sbs.lapAdded = true;
        // After power down the lap is no longer added, but the wait is still ended so that nothing
        // keeps waiting for it.
        if (sbSwOff.load() == 0) {
            sb_lapstack_add_entry(sbs.lap, sbs.lapTime, sbs.fuel);
        }
        staticStatus &= ~SB_STATIC_LAPSTACK_AWAITED;
    }
}

void sb_lapstack_info_timeout() {
    std::lock_guard<std::recursive_mutex> g(sbLock);
    // Tested again under the lock, because the answer may have come in since the caller looked.
    // Without this the lap could be added twice.
    if ((staticStatus.load() & SB_STATIC_LAPSTACK_AWAITED) == 0 || sbs.lapAdded) {
        return;
    }
    staticStatus &= ~SB_STATIC_LAPSTACK_AWAITED;
    sbs.lapAdded = true;
    // The lap is kept without its answer, with fuel 0. With lapAdded set, a late answer updates
    // sbs.fuel but not the entry.
    sb_lapstack_add_entry(sbs.lap, sbs.lapTime, 0.0f);
}

// Records the lap event and wakes the task in fast mode. The lap data is stored under sbLock
// together with the cleared receive mask, so an answer cannot be paired with half-updated values.
// Always returns 1.
int sblk_task_laptrigger(uint32_t lap, uint32_t outing, uint32_t timestamp, uint32_t lapTime) {
    std::lock_guard<std::recursive_mutex> g(sbLock);
    sbs.outing = outing;
    sbs.lap = lap;
    sbs.lapTime = lapTime;
    sbs.lapTimestamp = timestamp;
    sbs.lapstackAwaited = 0;
    sbs.lapstackReceived = 0;
    // Starts the 0.5 s wait on the local clock; the timestamp parameter belongs to the event and
    // later selects the lap's frames.
    sbs.lapTimestampLocal = time_getTimestamp();
    if (sb_lapstack_controllers() != 0) {
        sbs.lapAdded = false;
        staticStatus |= SB_STATIC_LAPSTACK_AWAITED;
    }
    // Set before the semaphore is given, so that the woken task already sees fast mode. Before the
    // task exists there is no semaphore, and only the state is kept.
    sblkFast = 1;
    if (sblkWake != nullptr) {
        semGive(sblkWake);
    }
    return 1;
}

uint32_t sb_static_status_get() {
    return staticStatus.load();
}

// Points at the live table of SB_CONTROLLERS entries, not at a copy: a later reply can insert a
// PID and move the others up.
const uint16_t* sb_controller_table() {
    return sbs.pid;
}

const char* sb_controller_text(int slot) {
    return slot >= 0 && slot < SB_CONTROLLERS ? sbs.text[slot] : "";
}

uint64_t sb_version_requested() {
    return sbs.versRequested;
}

uint64_t sb_version_answered() {
    return sbs.versAnswered;
}

// Returns 1 once the task is started, and 0 when it was started before or when the semaphore or
// task cannot be created. The last parameter is ignored.
int sblk_task_init(const char* name, int priority, int stackSize, int) {
    if (sblkTask.load() != nullptr) {
        return 0;
    }
    SEM_ID started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (started == nullptr) {
        return 0;
    }
    // The handle is captured by value, so the task has its own copy and does not depend on this
    // function's local variable.
    TASK_ID t = taskSpawn(name, priority, 0, static_cast<size_t>(stackSize),
                          [started] { sblkTaskBody(started); });
    if (t == nullptr) {
        semDelete(started);
        return 0;
    }
    sblkTask = t;
    // Nothing else gives or deletes the start semaphore: the wait ends only when the task gave
    // it. Were it to fail, the semaphore is left to the task, which still gives it.
    if (semTake(started, WAIT_FOREVER) != OK) {
        return 1;
    }
    semDelete(started);
    return 1;
}

// This trigger and the slow one can be called at their own rates all the time: each gives the
// semaphore only in its own mode. Gives that come before the task has run merge into one wake-up,
// as the semaphore is binary.
void sblk_task_trigger_fast() {
    if (sblkFast.load() != 0 && sblkWake != nullptr) {
        semGive(sblkWake);
    }
}

void sblk_task_trigger_slow() {
    if (sblkFast.load() == 0 && sblkWake != nullptr) {
        semGive(sblkWake);
    }
}

// sbSwOff stops the slow data requests, keeps a late fuel answer from adding a lap and stops
// sblkCheck from ending fast mode by its own idle test.
void sblk_power_down() {
    sblkFast = 1;
    sbSwOff = 1;
    sb_lapstack_power_down();
}

void sblk_setPeers(const SblkPeers& peers) {
    sblkPeers = peers;
}

const SblkPeers& sblk_peers() {
    return sblkPeers;
}

uint32_t sblk_task_fast_get() {
    return sblkFast.load();
}

void sblk_registerCommands() {
    ci_register_handler(CI_VERSION_REQ, ci_get_version_info_req);
    ci_register_handler(CI_VERSION_REPLY, ci_get_version_info_reply, 32);
    ci_register_handler(CI_LAPSTACK_INFO, ci_get_lapstack_info);
}

void sblk_resetForTest() {
    std::lock_guard<std::recursive_mutex> g(sbLock);
    sbs = SbStatic{};
    staticStatus = 0;
    for (int l = 0; l < 2; ++l) {
        sbArea[l] = SbArea{};
        sbDynStatus[l] = 0;
        gSB_Type[l] = SB_LAPTRIG;
    }
    versReqLock = false;
    // Comes after the areas and sbs are replaced, since sb_init fills in the masks and marks the
    // own controller as answered.
    sb_init(0);
    sb_init(1);
}

// ---- status blocks in the files ------------------------------------------------------------

namespace {

// Identification texts: every connected controller not yet answered is asked (in fast mode only
// at the first check after the lap event).
void sb_check_vers_info() {
    std::lock_guard<std::recursive_mutex> g(sbLock);
    uint64_t own = 0;
    pidBit(app_pid, &own);
    // In the connect mask PID n has bit n, here it has bit n - 1: PID 5 moves from bit 5 to bit 4.
    // The own controller is added by hand.
    const uint64_t connected = (comint_get_connect_mask() >> 1) | own;
    // A controller that has disconnected loses both marks, so it is asked again when it comes
    // back.
    sbs.versRequested &= connected;
    sbs.versAnswered &= connected;
    const uint64_t missing = connected & ~sbs.versAnswered;
    if (missing == 0) {
        staticStatus &= ~SB_STATIC_VERS_MISSING;
        return;
    }
    if (sblkFast.load() != 0) {
        if (versReqLock) {
            return;
        }
        versReqLock = true;
    } else {
        // Slow mode opens the lock again, so the next fast phase may send one round of requests.
        // In slow mode each check asks again whoever has not answered.
        versReqLock = false;
    }
    for (uint16_t pid = 1; pid <= 64; ++pid) {
        const uint64_t bit = uint64_t{1} << (pid - 1);
        if ((missing & bit) == 0) {
            continue;
        }
        staticStatus |= SB_STATIC_VERS_MISSING;
        // Only a request that was sent is marked. A failed one stays in the missing set and is
        // tried again at the next check that may send.
        if (ci_send_version_info_req(pid) == 1) {
            sbs.versRequested |= bit;
        }
    }
}

// Prepares the area of one logging, but also empties the controller table and texts that both
// share. Calling it later therefore makes the other controllers be asked anew.
void sb_init(int logging) {
    SbArea& a = sbArea[logging];
    memset(a.block, 0xFF, sizeof a.block);
    memcpy(a.block, "StateData V", 12);
    bus_put16(a.block + 16, 2);
    bus_put16(a.block + 18, 0);
    {
        std::lock_guard<std::recursive_mutex> g(sbLock);
        for (auto& p : sbs.pid) {
            p = 0xFFFF;
        }
        memset(sbs.text, 0, sizeof sbs.text);
        sbs.versAnswered = 0;
        // The own controller counts as answered from the start, so no request goes out to itself.
        pidBit(app_pid, &sbs.versAnswered);
        a.recLap = a.recPer = 0;
        a.reqLap = a.reqPer = ALL_SBLK_CONTROLLERS[indexOf(logging)];
        a.initialised = true;
    }
    sb_check_vers_info();
}

// Writes the status block of a logging into its file (not closing it).
void sb_create_file_write(int logging) {
    SbArea& a = sbArea[logging];
    if (!a.initialised) {
        syslogx(LOG_ERR_P, "sb_create_file_write(%s): ### sb_init() delayed ???",
                sb_get_meas_name(static_cast<int>(indexOf(logging))));
        sb_init(logging);
    }
    if (gSB_Type[logging] == SB_LAPTRIG) {
        syslogx(LOG_DEBUG_P,
                "sb_add_var_data(%s) Lap SB, sb_ok: 0x%llX, sb_req: 0x%llX, Blks written SB "
                "%d/%d, LR %d/%d",
                sb_get_meas_name(static_cast<int>(indexOf(logging))),
                static_cast<unsigned long long>(a.recLap),
                static_cast<unsigned long long>(a.reqLap), static_cast<int>(a.sbWritten),
                static_cast<int>(a.sbExpected), static_cast<int>(a.lrWritten),
                static_cast<int>(a.lrExpected));
    }
    const uint32_t n = sb_build_block(a.record, a.block);
    // Without an open file or a pipeline the block is still built in the area but goes nowhere.
    if (a.record.vfIdx != -1 && a.record.pipeline != MEAS_PRETRIG_NONE) {
        meas_app_PreTrigPutMetaDataVfCopy(a.record.pipeline, a.record.vfIdx, a.block, n,
                                          MEASFILE_META_STATUS);
    }
}

void closeWithout(int logging) {
    SbArea& a = sbArea[logging];
    meas_app_PreTrigCloseFile(a.record.pipeline, a.record.vfIdx);
    // Marks the file as gone, so that a later write to this record is skipped by the test in
    // sb_create_file_write.
    a.record.vfIdx = -1;
}

// Writes the status block and closes the file.
void sb_create_file(int logging) {
    // Must come before the close, which sets the file index to -1.
    sb_create_file_write(logging);
    closeWithout(logging);
}

void resetMasks(int logging, bool lap) {
    std::lock_guard<std::recursive_mutex> g(sbLock);
    SbArea& a = sbArea[logging];
    a.reqLap = ALL_SBLK_CONTROLLERS[indexOf(logging)];
    if (lap) {
        a.recLap = 0;
    }
}

// The format has to take exactly these nine arguments in order: %s, two %X, two %llX and four %d.
// The compiler cannot check this, as the format arrives as a parameter.
void logStatusLine(int logging, const char* format) {
    const SbArea& a = sbArea[logging];
    const bool lap = gSB_Type[logging] == SB_LAPTRIG;
    syslogx(LOG_WARN_P, format, sb_get_meas_name(static_cast<int>(indexOf(logging))),
            staticStatus.load(), sbDynStatus[logging].load(),
            static_cast<unsigned long long>(lap ? a.recLap : a.recPer),
            static_cast<unsigned long long>(lap ? a.reqLap : a.reqPer),
            static_cast<int>(a.sbWritten), static_cast<int>(a.sbExpected),
            static_cast<int>(a.lrWritten), static_cast<int>(a.lrExpected));
}

// The periodic check of a logging; the caller holds the check lock.
int checkWriteLocked(int logging) {
    SbArea& a = sbArea[logging];
    const uint32_t index = indexOf(logging);
    sb_check_vers_info();
    if ((sbDynStatus[logging].load() & SB_DYN_PERIOD) == 0) {
        return 1;
    }
    const uint32_t elapsed = time_getTimestamp() - sbStartTimePer[logging];
    if (elapsed < kDataTimeout) {
        a.sbWritten += meas_app_store_frame_sb_dyn(static_cast<uint32_t>(a.record.vfIdx), index, 0);
        sbDynStatus[logging] &= ~SB_DYN_FRAMES_MISSING;
        staticStatus |= SB_STATIC_WRITTEN;
        sb_create_file_write(logging);
        {
            std::lock_guard<std::recursive_mutex> g(sbLock);
            a.reqPer = ALL_SBLK_CONTROLLERS[index];
        }
    } else {
        // After the time-out a block is still worth writing if its static part, the texts and the
        // lap stack, is complete. Otherwise the file gets none.
        if ((staticStatus.load() & (SB_STATIC_VERS_MISSING | SB_STATIC_LAPSTACK_AWAITED)) == 0) {
            syslogx(LOG_WARN_P,
                    "sb_create_check_write(): data timeout, static part of statusblock "
                    "generated(per)!, start %d, diff %d",
                    static_cast<int>(sbStartTimePer[logging]), static_cast<int>(elapsed));
            sb_create_file_write(logging);
        } else {
            syslogx(LOG_WARN_P, "sb_create_check_write(): timeout no statusblock generated(per)!");
            syslogx(LOG_WARN_P,
                    "sb_create_check_write(%s) sb_status: 0x%X, sb_ok: 0x%llX, sb_req: 0x%llX, "
                    "Blks written SB %d/%d, LR %d/%d",
                    sb_get_meas_name(static_cast<int>(index)), staticStatus.load(),
                    static_cast<unsigned long long>(a.recPer),
                    static_cast<unsigned long long>(a.reqPer), static_cast<int>(a.sbWritten),
                    static_cast<int>(a.sbExpected), static_cast<int>(a.lrWritten),
                    static_cast<int>(a.lrExpected));
        }
        sblkPrescCount = 5;
    }
    // Cleared together with the period bit; left set, it would send the next block of sb_create
    // down this path, which does not close the file.
    a.periodicWrite = false;
    sbDynStatus[logging] &= ~SB_DYN_PERIOD;
    sblkFast = 0;
    return 0;
}

// Takes a status block of a logging on: the entered flag keeps the checks away until the caller
// has set the rest and clears it.
void beginBlock(int logging, const MeasAppStore_SbFileRecord* record, uint32_t type, bool periodic,
                uint32_t& startTime) {
    SbArea& a = sbArea[logging];
    // Set first, so that a check starting from here on returns 2 instead of reading a half-filled
    // area. One flag serves both loggings, so both are held off for this short time.
    sbEntered = true;
    gSB_Type[logging] = type;
    startTime = time_getTimestamp();
    a.record = *record;
    a.periodicWrite = periodic;
    a.sbExpected = meas_app_get_sbblkcnt(static_cast<int>(indexOf(logging)));
    a.sbWritten = a.lrWritten = 0;
}

}  // namespace

// Advances the block of one logging. Returns 2 when another check is running or data is still
// missing, 1 when nothing is in progress, and 0 when the block is finished, which includes a
// time-out that closes the file without one.
int sb_create_check(int logging) {
    std::unique_lock<std::mutex> lock(checkLock, std::try_to_lock);
    if (!lock.owns_lock() || sbEntered.load()) {
        return 2;
    }
    SbArea& a = sbArea[logging];
    // A periodic block is finished by its own check, which leaves the file open.
    if (a.periodicWrite) {
        // Calls the locked variant because checkLock is already held here and is not recursive.
        return checkWriteLocked(logging);
    }
    const uint32_t index = indexOf(logging);
    const char* name = sb_get_meas_name(static_cast<int>(index));
    sb_check_vers_info();
    if ((sbDynStatus[logging].load() & (SB_DYN_LAPTRIG | SB_DYN_PERIOD)) == 0) {
        return 1;
    }
    const bool lap = gSB_Type[logging] == SB_LAPTRIG;
    const uint32_t elapsed = time_getTimestamp() - sbStartTime[logging];
    // If only now the fuel wait is ended, this pass still collects frames below. Should some be
    // missing, the next check finds the wait over and takes the time-out branch.
    if (elapsed >= kDataTimeout && (staticStatus.load() & SB_STATIC_LAPSTACK_AWAITED) != 0) {
        sb_lapstack_info_timeout();
    } else if (elapsed >= kDataTimeout) {
        if ((staticStatus.load() & (SB_STATIC_VERS_MISSING | SB_STATIC_LAPSTACK_AWAITED)) == 0) {
            syslogx(LOG_WARN_P,
                    lap ? "sb_create_check(%s): data timeout, static part of statusblock "
                          "generated(laptrig)!"
                        : "sb_create_check(%s): data timeout, static part of statusblock "
                          "generated(per)!",
                    name);
            sb_create_file(logging);
            resetMasks(logging, lap);
        } else {
            if (lap) {
                syslogx(LOG_WARN_P,
                        "sb_create_check(%s): %s timeout no statusblock generated(laptrig)!, "
                        "start %d diff %d",
                        name, a.record.fileName, static_cast<int>(sbStartTime[logging]),
                        static_cast<int>(elapsed));
            }
            // The file must be closed even without a status block, as nothing else here would
            // close it once the progress bits are cleared.
            closeWithout(logging);
            logStatusLine(logging,
                          "sb_static_status: %s,  0x%X, sb_dyn_status: 0x%X, sb_ok: 0x%llX, "
                          "sb_req: 0x%llX, Blks written SB %d/%d, LR %d/%d");
        }
        sbDynStatus[logging] &= ~(SB_DYN_LAPTRIG | SB_DYN_PERIOD);
        backToSlowWhenIdle();
        return 0;
    }
    // The single-record frames that have arrived.
    const uint32_t t = lap ? sbs.lapTimestamp : 0;
    // Each call adds the frames stored this time. With 5 expected, a check that stores 3 leaves
    // the block open, and a later one that stores 2 completes it.
    a.sbWritten += meas_app_store_frame_sb_dyn(static_cast<uint32_t>(a.record.vfIdx), index, t);
    a.lrWritten += meas_app_store_frame_lr_dyn(static_cast<uint32_t>(a.record.vfIdx), index, t);
    if (lap && (a.sbWritten != a.sbExpected || a.lrWritten != a.lrExpected)) {
        sbDynStatus[logging] |= SB_DYN_FRAMES_MISSING;
    } else {
        sbDynStatus[logging] &= ~SB_DYN_FRAMES_MISSING;
    }
    // Only a lap block waits for frames, texts and fuel. A periodic block that gets here is
    // written at once with what has arrived.
    if (lap &&
        ((sbDynStatus[logging].load() & SB_DYN_FRAMES_MISSING) != 0 ||
         (staticStatus.load() & (SB_STATIC_VERS_MISSING | SB_STATIC_LAPSTACK_AWAITED)) != 0)) {
        return 2;
    }
    staticStatus |= SB_STATIC_WRITTEN;
    sb_create_file(logging);
    resetMasks(logging, lap);
    sbDynStatus[logging] &= ~(lap ? SB_DYN_LAPTRIG : SB_DYN_PERIOD);
    syslogx(LOG_DEBUG_P, "sb_create_check(%s):%d - done, status %X, %X type: '%s'", name, 0,
            staticStatus.load(), sbDynStatus[logging].load(), lap ? "LAP" : "PER");
    backToSlowWhenIdle();
    return 0;
}

int sb_create_check_write(int logging) {
    std::unique_lock<std::mutex> lock(checkLock, std::try_to_lock);
    if (!lock.owns_lock() || sbEntered.load()) {
        return 2;
    }
    return checkWriteLocked(logging);
}

// Begins a block that closes its file when done, and makes the first check at once. Returns that
// check's result, or 3 when the logging still has a block in progress; the new record is then not
// taken.
int sb_create(const MeasAppStore_SbFileRecord* record, uint32_t type, uint32_t index) {
    const int l = loggingOf(index);
    SbArea& a = sbArea[l];
    const uint32_t dyn = sbDynStatus[l].load();
    if ((dyn & (SB_DYN_LAPTRIG | SB_DYN_PERIOD)) == 0) {
        beginBlock(l, record, type, false, sbStartTime[l]);
        if (type == SB_LAPTRIG) {
            syslogx(LOG_DEBUG_P, "sb_create(%s): LT-TS %u",
                    sb_get_meas_name(static_cast<int>(indexOf(l))), sbs.lapTimestamp);
            a.lrExpected = meas_app_get_lrblkcnt(static_cast<int>(indexOf(l)));
            sbDynStatus[l] |= SB_DYN_LAPTRIG;
        } else {
            syslogx(LOG_DEBUG_P, "sb_create(%s): Curr-TS %u",
                    sb_get_meas_name(static_cast<int>(indexOf(l))), time_getTimestamp());
            a.lrExpected = 0;
            sbDynStatus[l] |= SB_DYN_PERIOD;
        }
        // Has to be cleared before the check, which would otherwise return 2 without doing
        // anything.
        sbEntered = false;
        return sb_create_check(l);
    }
    if ((dyn & SB_DYN_LAPTRIG) != 0) {
        // Uses the call to move the running lap block on, but the new request is still refused.
        sb_create_check(l);
        return 3;
    }
    syslogx(LOG_WARN_P, "sb_create(): busy / not finished yet, no LAP SB for '%s', status %X",
            record->fileName, staticStatus.load());
    return 3;
}

// Begins a block that is written into a file which stays open. A repeated call while such a block
// runs only checks it again; -1 means that a block of sb_create occupies the logging.
int sb_create_write(const MeasAppStore_SbFileRecord* record, uint32_t type, uint32_t index) {
    const int l = loggingOf(index);
    SbArea& a = sbArea[l];
    const uint32_t dyn = sbDynStatus[l].load();
    if ((dyn & (SB_DYN_LAPTRIG | SB_DYN_PERIOD)) == 0) {
        sbDynStatus[l] |= SB_DYN_PERIOD;
        beginBlock(l, record, type, true, sbStartTimePer[l]);
        a.lrExpected = 0;
        sbEntered = false;
        return sb_create_check_write(l);
    }
    if ((dyn & SB_DYN_PERIOD) != 0 && a.periodicWrite) {
        return sb_create_check_write(l);
    }
    syslogx(LOG_WARN_P,
            "sb_create_write(): busy / not finished yet, no PER SB for '%s', status %X ret %d",
            record->fileName, staticStatus.load(), -1);
    return -1;
}

// Takes one single-record frame into its block buffer. The first four bytes tell the kind: a
// non-zero timestamp means lap data, 0 means periodic data. Periodic data may also start a
// periodic status block for the file now open.
void sb_store_block_dyn(meas_app_block_t* block, const uint8_t* record) {
    MeasAppStore_Block& s = block->store;
    if (s.srBuffer == nullptr || block->cfg == nullptr || record == nullptr) {
        return;
    }
    const int l = loggingOf(block->index);
    const char* name = sb_get_meas_name(static_cast<int>(block->index));
    const bool sbRaster = block->cfg->raster == MEAS_RASTER_SBLAP;
    const uint32_t ts = bus_get32(record);
    const bool lapData = ts != 0;
    uint64_t bit = 0;
    const bool hasBit = pidBit(block->pid, &bit);
    SbArea& a = sbArea[l];
    if (lapData && cal_OUTINGCTR_MODE() != 0) {
        syslogx(LOG_DEBUG_152_P,
                "sb_store_block_dyn(): Got laptriggered data in testbenchmode: %s PID: 0x%X, BLK "
                "#%d, Ch #%d",
                name, block->pid, s.blkNum, s.numItems);
        // In this mode lap data is not stored, but the controller still counts as having answered
        // the periodic request.
        if (sbRaster && hasBit) {
            std::lock_guard<std::recursive_mutex> g(sbLock);
            a.reqPer &= ~bit;
            a.recPer |= bit;
        }
        return;
    }
    if (sbRaster && hasBit) {
        std::lock_guard<std::recursive_mutex> g(sbLock);
        uint64_t& req = lapData ? a.reqLap : a.reqPer;
        uint64_t& rec = lapData ? a.recLap : a.recPer;
        req &= ~bit;
        rec |= bit;
    }
    const uint32_t now = time_getTimestamp();
    // Lap data stays locked in the buffer while the flag is set; a periodic record arriving in
    // that time is dropped, though its controller is already marked as received.
    if (!lapData && (s.sbFlags & MEAS_SB_LAPTRIG) != 0) {
        syslogx(LOG_DEBUG_152_P,
                "sb_store_block_dyn(): prevent overwrite of locked data: %s PID: 0x%X, BLK #%d, "
                "Ch #%d, TS %d",
                name, block->pid, s.blkNum, s.numItems, static_cast<int>(now));
        return;
    }
    uint8_t* buf = s.srBuffer;
    buf[0] = s.blkId;
    buf[1] = 1;
    // The record follows a 4-byte head, so the buffer needs rec_size + 4 bytes.
    memcpy(buf + 4, record, block->cfg->rec_size);
    if (lapData) {
        s.sbFlags |= MEAS_SB_LAPTRIG;
        return;
    }
    // Replaces the record's zero timestamp with the current time. It must follow the copy, which
    // would write the zero back.
    bus_put32(buf + 4, now);
    s.sbFlags &= static_cast<uint8_t>(~MEAS_SB_LAPTRIG);
    if (block->slot == nullptr || !meas_app_PreTrigMeasRunning(block->slot->store.pipeline) ||
        LapOutFra_isValid() == 0) {
        return;
    }
    LapOutFraState state{};
    LapOutFra_getState(&state);
    MeasAppStore_FileInfo_s* file = nullptr;
    meas_app_get_lof_file(&s, &file, &state);
    // Only a file that is still open can take the periodic block.
    if (file != nullptr && file->closeType == MEASAPPSTORE_OPEN) {
        meas_app_store_statusblock(file, SB_PERIOD);
    }
}

// Returns zeroed memory with 132 bytes more than asked for, or null on failure. The caller owns it
// and hands it back through sb_per_buffer_release.
uint8_t* sb_per_buffer_request(uint32_t size) {
    auto* b = static_cast<uint8_t*>(calloc(1, size + 132));
    if (b == nullptr) {
        syslogx(LOG_ERR_152_P, "sb_per_buffer_request malloc %u failed %u", size, size + 4);
    }
    return b;
}

void sb_per_buffer_release(uint8_t* buffer) {
    free(buffer);
}

// Acts only when the outing counter mode is 1: the lap stays as it is and the outing goes up by
// one. The cast to 16 bits takes 65535 on to 0.
void fde_system_sd_data_changed() {
    if (cal_OUTINGCTR_MODE() != 1) {
        return;
    }
    LapOutFraState state{};
    LapOutFra_getState(&state);
    LapOutFra_setLapOutCnt(state.lap, static_cast<uint16_t>(state.outing + 1), time_getTimestamp());
    syslogx(LOG_INFO_152_P, "Testbenchmode: CF-Data changed, incrementing outingctr to %d",
            state.outing + 1);
}

bool sb_in_progress() {
    return anyInProgress();
}

std::mutex& sblk_checkLockForTest() {
    return checkLock;
}

// Expects the logging number 0 or 1, not the measurement index; anything else gives 0, the same as
// nothing in progress.
uint32_t sb_dyn_status_get(int logging) {
    return logging == 0 || logging == 1 ? sbDynStatus[logging].load() : 0;
}
