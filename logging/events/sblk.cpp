#include "logging/events/sblk.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "logging/cfg_system.h"
#include "logging/events/sb_lapstack.h"

namespace {

constexpr uint16_t CI_VERSION_REQ = 0x0F00;
constexpr uint16_t CI_VERSION_REPLY = 0x0F01;
constexpr uint16_t CI_LAPSTACK_INFO = 0x0F04;
constexpr uint32_t kHeaderAt = 20;
constexpr uint32_t kHeaderSize = 96;

// Shared state of both loggings: the lap just ended, the controllers and their texts, the
// masks of identification texts and lap-stack information.
struct SbStatic {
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
std::recursive_mutex sbLock;
std::atomic<uint32_t> staticStatus{0};

// The task and its mode: fast (5 ms wake-ups) while a lap event is being processed.
std::atomic<TASK_ID> sblkTask{nullptr};
SEM_ID sblkWake = nullptr;
std::atomic<uint32_t> sblkFast{0};
uint32_t sblkPrescCount = 0;
std::atomic<uint32_t> sbSwOff{0};
SblkPeers sblkPeers;
constexpr uint32_t kDataTimeout = 5000;  // 0.5 s in 100 us ticks

// One check of the task: the fuel master's answer is awaited at most 0.5 s after the lap event;
// once nothing is awaited the task returns to slow mode.
void sblkCheck() {
    uint32_t since = 0;
    {
        std::lock_guard<std::recursive_mutex> g(sbLock);
        since = time_getTimestamp() - sbs.lapTimestampLocal;
    }
    if ((staticStatus.load() & SB_STATIC_LAPSTACK_AWAITED) != 0 && since >= kDataTimeout) {
        sb_lapstack_info_timeout();
    }
    if ((staticStatus.load() & SB_STATIC_LAPSTACK_AWAITED) == 0 && sblkFast.load() != 0 &&
        sbSwOff.load() == 0) {
        sblkFast = 0;
        sblkPrescCount = 5;
    }
}

void sblkTaskBody(SEM_ID started) {
    syslogx(LOG_DEBUG_P, "sblk_task: init:");
    sblkWake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (sblkWake == nullptr) {
        syslogx(LOG_ERR_P, "sblk_task: sblk semaphore creation failed!!!");
    }
    semGive(started);
    if (sblkWake == nullptr) {
        return;
    }
    for (;;) {
        semTake(sblkWake, WAIT_FOREVER);
        sblkCheck();
        if (sblkFast.load() == 0 && sblkPrescCount > 5) {
            if (sbSwOff.load() == 0 && sblkPeers.laptrigger_meas_req != nullptr) {
                sblkPeers.laptrigger_meas_req();
            }
            sblkPrescCount = 0;
        }
        if (sblkFast.load() == 1) {
            sblkPrescCount = 0;
        }
        sblkPrescCount++;
    }
}

bool pidBit(uint16_t pid, uint64_t* bit) {
    if (pid < 1 || pid > 64) {
        return false;
    }
    *bit = uint64_t{1} << (pid - 1);
    return true;
}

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
        const uint32_t n = pos + size > SB_BLOCK_USABLE ? SB_BLOCK_USABLE - pos : size;
        memcpy(out + pos, data, n);
        pos += n;
        return at;
    }
    uint32_t addString(const char* s) { return add(s, static_cast<uint32_t>(strlen(s) + 1)); }
};

}  // namespace

const char* sb_get_meas_name(int index) {
    return index == 0 ? "'A'" : (index == 2 ? "'B'" : "");
}

uint32_t sb_get_project_code() {
    const uint16_t p = cal_PCODE();
    return (static_cast<uint32_t>(static_cast<uint16_t>(~p)) << 16) | p;
}

uint32_t sb_build_block(const SbFileRecord& r, uint8_t* out) {
    memset(out, 0xFF, SB_BLOCK_SIZE);
    memcpy(out, "StateData V", 12);
    bus_put16(out + 16, 2);
    bus_put16(out + 18, 0);
    uint8_t* hdr = out + kHeaderAt;
    memset(hdr, 0, kHeaderSize);
    bus_put16(hdr + 2, cfg_system.ext_ecu_code != 0 ? cfg_system.ext_ecu_code : 0x0FDE);
    bus_put16(hdr + 12, cal_PCODE());
    bus_put16(hdr + 14, static_cast<uint16_t>(~cal_PCODE()));

    uint8_t page[SB_PAGE1_SIZE] = {};
    memcpy(page, r.created, 6);
    memcpy(page + 6, r.current, 6);
    {
        std::lock_guard<std::recursive_mutex> g(sbLock);
        for (int i = 0; i < SB_CONTROLLERS; ++i) {
            if (sbs.pid[i] != 0xFFFF) {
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
    const uint32_t page1 = b.add(page, sizeof page);
    b.addString("PAGE_03");
    b.addString("LAP_STK");
    const uint32_t lapAt = b.pos - kHeaderAt;
    b.pos += sb_lapstack_get(out + b.pos, SB_BLOCK_USABLE - b.pos);
    b.addString("LAP_END");
    bus_put16(hdr, static_cast<uint16_t>(b.pos - kHeaderAt));
    bus_put16(hdr + 48, static_cast<uint16_t>(lapAt));
    bus_put16(hdr + 66, static_cast<uint16_t>(page1));
    bus_put16(hdr + 66 + 2 * 2, static_cast<uint16_t>(lapAt));
    staticStatus |= SB_STATIC_WRITTEN;
    return b.pos;
}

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

void ci_get_version_info_req(uint8_t* msg) {
    const uint16_t src = bus_get16(msg + COMINT_OFS_SRC);
    uint8_t reply[COMINT_HDR_SIZE + 32] = {};
    comint_hdr_set(reply, CI_VERSION_REPLY, 32, app_pid, src, 0, 0);
    sb_version_text(app_pid, reinterpret_cast<char*>(reply + COMINT_HDR_SIZE));
    comint_put_cmd(reply, 0);
}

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
    if (slot < 0 && sbs.pid[SB_CONTROLLERS - 1] == 0xFFFF) {
        // Insert in ascending order: larger PIDs move up one slot with their texts.
        slot = 0;
        while (slot < SB_CONTROLLERS && sbs.pid[slot] != 0xFFFF && sbs.pid[slot] < p) {
            ++slot;
        }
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

uint64_t sb_lapstack_controllers() {
    uint64_t bit = 0;
    if (cfg_system.fcm_pid == 0xFFFF || cfg_system.fcm_pid == app_pid ||
        !pidBit(cfg_system.fcm_pid, &bit)) {
        return 0;
    }
    return bit;
}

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
    if (length == 16) {
        const uint32_t bits = bus_get32(payload + 4);
        memcpy(&sbs.fuel, &bits, 4);
        sbs.fuelExtra[0] = payload[8];
        sbs.fuelExtra[1] = payload[9];
    } else {
        sbs.fuel = static_cast<float>(bus_get16(payload)) / 64.0f;
    }
    sbs.lapstackReceived |= bit;
    if ((sbs.lapstackReceived & all) == all && !sbs.lapAdded) {
        sbs.lapAdded = true;
        if (sbSwOff.load() == 0) {
            sb_lapstack_add_entry(sbs.lap, sbs.lapTime, sbs.fuel);
        }
        staticStatus &= ~SB_STATIC_LAPSTACK_AWAITED;
    }
}

void sb_lapstack_info_timeout() {
    std::lock_guard<std::recursive_mutex> g(sbLock);
    if ((staticStatus.load() & SB_STATIC_LAPSTACK_AWAITED) == 0 || sbs.lapAdded) {
        return;
    }
    staticStatus &= ~SB_STATIC_LAPSTACK_AWAITED;
    sbs.lapAdded = true;
    sb_lapstack_add_entry(sbs.lap, sbs.lapTime, 0.0f);
}

int sblk_task_laptrigger(uint32_t lap, uint32_t outing, uint32_t timestamp, uint32_t lapTime) {
    std::lock_guard<std::recursive_mutex> g(sbLock);
    sbs.outing = outing;
    sbs.lap = lap;
    sbs.lapTime = lapTime;
    sbs.lapTimestamp = timestamp;
    sbs.lapstackAwaited = 0;
    sbs.lapstackReceived = 0;
    sbs.lapTimestampLocal = time_getTimestamp();
    if (sb_lapstack_controllers() != 0) {
        sbs.lapAdded = false;
        staticStatus |= SB_STATIC_LAPSTACK_AWAITED;
    }
    sblkFast = 1;
    if (sblkWake != nullptr) {
        semGive(sblkWake);
    }
    return 1;
}

uint32_t sb_static_status_get() {
    return staticStatus.load();
}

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

int sblk_task_init(const char* name, int priority, int stackSize, int) {
    if (sblkTask.load() != nullptr) {
        return 0;
    }
    SEM_ID started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (started == nullptr) {
        return 0;
    }
    TASK_ID t = taskSpawn(name, priority, 0, static_cast<size_t>(stackSize),
                          [started] { sblkTaskBody(started); });
    if (t == nullptr) {
        semDelete(started);
        return 0;
    }
    sblkTask = t;
    semTake(started, WAIT_FOREVER);
    semDelete(started);
    return 1;
}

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

void sblk_power_down() {
    sblkFast = 1;
    sbSwOff = 1;
    sb_lapstack_power_down();
}

void sblk_setPeers(const SblkPeers& peers) {
    sblkPeers = peers;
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
}
