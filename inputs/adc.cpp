// Analog sampling core front end, sample ring and soft scheduler.
#include "inputs/adc.h"
#include "inputs/adc_test_seams.h"

#include <atomic>

#include "bus/meas_man.h"
#include "frame/cal_layout.h"
#include "frame/fpga_ipcore.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/awm_hooks.h"
#include "inputs/device_sens.h"
#include "inputs/digital_io.h"
#include "inputs/pin_config.h"
#include "inputs/rotspeed.h"
#include "platform/fpga/fpga.h"

// Samples the analog and speed channels into a ring of time-stamped slots and runs the periodic
// measurement work slot by slot. adc_fifo_1ms wakes the sampling task, whose adc_sample_pass fills
// a slot, advances write_idx and gives adc_sem. adc_sched_step takes that semaphore, advances
// read_idx and serves the rasters that are due. The sync getters read the scheduler's slot, the
// newest getters the last one filled. adc_fifo_ini must run before the first trigger, and nothing
// is sampled until adc_sched_begin has created adc_sem.
adc_data_t adc_data{};

namespace {

constexpr uintptr_t pt_adc_regs = FPGA_MADC_BASE;
constexpr uint32_t PULLUP_OUTPUT_FIRST = 14;
constexpr uint32_t MV_MAX = 5000;

// The raster of each index and its period in slots; the 10 ms raster also runs the adjustment.
constexpr uint32_t RASTER_PERIOD[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
constexpr uint32_t RASTER_10MS = 3;

int32_t s32_rawValue_last[ADC_CORE_CHANNELS];
int32_t s32_rawValue_unfil_last[ADC_CORE_CHANNELS];
// The bypass read has its own cache so that reading through a hold does not change the value the
// normal reads are holding.
int32_t s32_rawValueByp_unfil_last[ADC_CORE_CHANNELS];
std::atomic<uint8_t> adc_hold{0};

// A sync request. softSyncToTS is written before this flag, so a scheduler step that sees the flag
// also sees the matching time.
std::atomic<uint8_t> softSyncTo100ms{0};
// Zero until adc_fifo_ini runs, and then the number of analog channels sampled in each pass.
uint8_t number_adc_mult_channels = 0;
// Set by adc_filter_stop and not cleared again, so sampling ends for good.
std::atomic<uint8_t> adc_stop{0};
std::atomic<SEM_ID> adc_sem{nullptr};
// Running totals of slots written and processed, not ring positions. Their unsigned difference is
// the backlog and stays right when the counters wrap.
std::atomic<uint32_t> global_writep{0};
std::atomic<uint32_t> global_readp{0};
std::atomic<uint32_t> softSyncToTS{0};
uint32_t old_timestamp = 0;
TASK_ID softSched_taskID = nullptr;
SEM_ID rvtInputTriggerSem = nullptr;
// Set by the scheduler between a successful take and the start of that slot's work, so that a
// sync request counts the slot it has taken but not begun.
std::atomic<uint8_t> slotTakenNotBegun{0};
// Scheduler state (its task only).
uint32_t rasterCount = 0;
// The first slot is the one read_idx already points to, so the first step must not advance the
// index.
bool firstPass = true;

std::atomic<uint32_t (*)()> measTime{time_getTimestamp};

uint32_t reg(uintptr_t offset) {
    return fpgaRead32(pt_adc_regs + offset);
}

// The low 16 bits are a signed count: 0xFFFF becomes -1, not 65535.
int32_t count16(uint32_t word) {
    return static_cast<int16_t>(word & 0xFFFFu);
}

// Volts of core channel c from a register bank; while the supply is not good (or the hold is on,
// for the normal reads) the count cached by the last read.
float readVolts(uint16_t channel, uintptr_t bank, int32_t* cache, bool honourHold) {
    if (channel >= ADC_CORE_CHANNELS) {
        return 0.0f;
    }
    // The caches start at zero, so a channel reads 0 V until its first register read with the
    // supply good.
    if (power_getPwrGood() != 0 && (!honourHold || adc_hold.load(std::memory_order_relaxed) == 0)) {
        cache[channel] = count16(reg(bank + 4u * channel));
    }
    return static_cast<float>(cache[channel]) * ADC_VOLTS_PER_COUNT;
}

// Converts volts to millivolts limited to 0 to 5000: 2.5 V gives 2500, 5.2 V gives 5000 and -0.1 V
// gives 0.
float mvClamped(float volts) {
    float f = volts * 1000.0f;
    if (f > static_cast<float>(MV_MAX)) {
        f = static_cast<float>(MV_MAX);
    }
    if (f < 0.0f) {
        f = 0.0f;
    }
    return f;
}

// The ring of channel c through its map, or null for a marker or a channel beyond the map.
const float* anaRing(const float (*rings)[ADC_RING_SLOTS], uint16_t channel) {
    if (channel >= ADC_ANA_CHANNELS) {
        return nullptr;
    }
    const uint32_t ring = adc_data.adc_map[channel];
    return ring < ADC_ANA_CHANNELS ? rings[ring] : nullptr;
}

const float* frqRing(uint16_t channel) {
    if (channel >= ADC_FRQ_CHANNELS) {
        return nullptr;
    }
    const uint32_t ring = adc_data.frq_map[channel];
    return ring < ADC_FRQ_CHANNELS ? adc_data.frq[ring] : nullptr;
}

uint16_t syncSlot() {
    // The acquire load pairs with the release store in adc_sched_step.
    return __atomic_load_n(&adc_data.read_idx, __ATOMIC_ACQUIRE);
}

uint16_t newestSlot() {
    // write_idx names the slot to be filled next, so the newest complete one lies just before it;
    // at index 0 that is the last slot of the ring.
    const uint16_t w = __atomic_load_n(&adc_data.write_idx, __ATOMIC_ACQUIRE);
    return w == 0 ? ADC_RING_SLOTS - 1 : static_cast<uint16_t>(w - 1);
}

float slotValue(const float* ring, uint16_t slot) {
    return ring != nullptr ? ring[slot] : 0.0f;
}

}  // namespace

uint32_t adc_getID() {
    return reg(MADC_REG_ID);
}

int32_t adc_getVersion() {
    return static_cast<int32_t>(reg(MADC_REG_VERSION));
}

// Changes the enable bit and writes the other control bits back as read. Just the low byte of on
// counts, so 0x100 switches off.
void adc_enable(uint32_t on) {
    const uint32_t control = reg(MADC_REG_CONTROL);
    fpgaWrite32(pt_adc_regs + MADC_REG_CONTROL,
                (on & 0xFFu) != 0 ? control | MADC_CONTROL_ENABLE : control & ~MADC_CONTROL_ENABLE);
}

uint32_t adc_reInit() {
    adc_enable(0);
    adc_enable(1);
    return 1;
}

// The core is enabled only if its id and version pass the compatibility check; otherwise the
// control register is left alone and 0 is returned.
uint32_t adc_init() {
    const uint32_t version = static_cast<uint32_t>(adc_getVersion());
    const uint32_t id = adc_getID();
    if (fpga_IPCoreCompatibilityCheck(id, MADC_ID, version, MADC_ACCEPTED_VERSION) != 1) {
        syslogx(LOG_ERR_P, "adc_init: Wrong MADC module");
        return 0;
    }
    return adc_reInit();
}

float adc_getVoltageTS(uint16_t channel) {
    return readVolts(channel, MADC_REG_FIL, s32_rawValue_last, true);
}

float adc_getVoltageUnfilTS(uint16_t channel) {
    return readVolts(channel, MADC_REG_UNFIL, s32_rawValue_unfil_last, true);
}

// Ignores the hold set by adc_setHold, but still returns the cached count while the supply is not
// good.
float adc_getVoltageBypassUnfilTS(uint16_t channel) {
    return readVolts(channel, MADC_REG_UNFIL, s32_rawValueByp_unfil_last, false);
}

void adc_setHold(uint8_t hold) {
    adc_hold.store(hold);
}

uint32_t adc_pullup_init() {
    return 1;
}

uint32_t adc_pullup_reInit() {
    return 1;
}

// Pull-up outputs follow the inputs in order from 14, so input 2 switches output 16. An input
// beyond the analog channels is ignored.
void adc_pullup_set(uint8_t, uint8_t input, uint8_t on) {
    if (input < ADC_ANA_CHANNELS) {
        digital_ioOut(PULLUP_OUTPUT_FIRST + input, on != 0 ? 1 : 0);
    }
}

// ---- Sampling ----------------------------------------------------------------------------------

void adc_setMeasTimeSource(uint32_t (*getter)()) {
    // A null getter restores the default time source, so the pointer called in adc_sample_pass is
    // never null.
    measTime.store(getter != nullptr ? getter : time_getTimestamp);
}

uint32_t (*adc_measTimeSourceForTest())() {
    return measTime.load();
}

void adc_sample_pass() {
    // Updated before the check below, so the backlog is also shown while sampling is stopped or
    // has not begun.
    cal_ss_delay() = static_cast<uint16_t>(global_writep.load() - global_readp.load());
    SEM_ID sem = adc_sem.load();
    if (sem == nullptr || adc_stop.load() != 0) {
        return;
    }
    // The time is taken once, before the channels are read, and stands for the whole slot.
    const uint32_t t = measTime.load()();
    const uint16_t w = adc_data.write_idx;
    // The rings are filled for disabled inputs too; the channel map is what makes the getters
    // return 0 for them.
    for (uint32_t c = 0; c < number_adc_mult_channels; ++c) {
        adc_data.adc_fil[c][w] = mvClamped(adc_getVoltageTS(static_cast<uint16_t>(c)));
        adc_data.adc_unfil[c][w] = mvClamped(adc_getVoltageUnfilTS(static_cast<uint16_t>(c)));
    }
    for (uint32_t c = 0; c < ADC_FRQ_CHANNELS; ++c) {
        adc_data.frq[c][w] = RotationalSpeed_GetSpeed(static_cast<uint8_t>(c));
    }
    adc_data.timestamp[w] = t;
    const uint16_t next = static_cast<uint16_t>(w + 1) >= ADC_RING_SLOTS ? 0 : w + 1;
    // The order matters: values and timestamp first, then the index with release ordering, and the
    // semaphore last. If it were given earlier, the scheduler could work on a half-filled slot.
    __atomic_store_n(&adc_data.write_idx, next, __ATOMIC_RELEASE);
    global_writep.fetch_add(1);
    semGive(sem);
}

TASK_ID adc_fifo_ini() {
    for (uint32_t c = 0; c < ADC_ANA_CHANNELS; ++c) {
        adc_data.adc_map[c] = pinConfig_getAnaEnabled(c) ? c : ADC_NO_RING;
    }
    number_adc_mult_channels = ADC_ANA_CHANNELS;
    for (uint32_t c = 0; c < ADC_FRQ_CHANNELS; ++c) {
        adc_data.frq_map[c] = pinConfig_getRevEnabled(c) ? c : ADC_NO_RING;
    }
    // Created before the task is spawned, because the task waits on it straight away.
    rvtInputTriggerSem = semCCreate(SEM_Q_FIFO, 0);
    return taskSpawn("r_rvtInput", 29, VX_FP_TASK, 100000, adc_fifo_1ms_task);
}

// The semaphore counts, so triggers that arrive while a pass is running are not lost; the passes
// are made up afterwards, with the time and values of that later moment.
void adc_fifo_1ms() {
    if (rvtInputTriggerSem == nullptr || semGive(rvtInputTriggerSem) != OK) {
        syslogx(LOG_ERR_P, "adc_fifo_1ms(): could not give semaphore");
    }
}

void adc_fifo_1ms_task() {
    taskCpuAffinitySet(taskIdSelf(), 1);
    for (;;) {
        if (semTake(rvtInputTriggerSem, WAIT_FOREVER) != OK) {
            continue;
        }
        adc_sample_pass();
    }
}

void adc_filter_stop() {
    adc_stop.store(1);
}

// ---- Soft scheduler ----------------------------------------------------------------------------

uint8_t adc_sched_begin() {
    // Counts from 0 with one give per filled slot, so the number of pending gives equals the
    // number of slots waiting.
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    if (sem == nullptr) {
        syslogx(LOG_ERR_152_P, "adc_calc_meas(): semCCreate failed");
        return 0;
    }
    rasterCount = 0;
    firstPass = true;
    // Stored last, because this is what starts the sampling; the raster state must be reset by
    // then.
    adc_sem.store(sem);
    return 1;
}

// Processes one slot: take it, move the read index, apply a pending sync, run the due rasters.
void adc_sched_step(int timeoutTicks) {
    SEM_ID sem = adc_sem.load();
    if (semTake(sem, timeoutTicks) != OK) {
        // The read index stays: it only moves with a slot that was really given.
        syslogx(LOG_ERR_P, "adc_calc_meas: semTake 'adc_sem' failed. ID: %u. Errorcode: %d",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(sem)), errnoGet());
        return;
    }
    slotTakenNotBegun.store(1);
    if (!firstPass) {
        uint16_t r = static_cast<uint16_t>(adc_data.read_idx + 1);
        if (r >= ADC_RING_SLOTS) {
            r = 0;
        }
        __atomic_store_n(&adc_data.read_idx, r, __ATOMIC_RELEASE);
    }
    firstPass = false;
    slotTakenNotBegun.store(0);
    const uint16_t slot = adc_data.read_idx;
    const uint32_t ts = adc_data.timestamp[slot];
    bool synced = false;
    if (softSyncTo100ms.load() != 0) {
        const uint32_t to = softSyncToTS.load();
        // One slot stands for 10 time units. A sync to 12000 sets the count to 1200, so the
        // rasters with periods up to 200 are due in this step, while 500 and 1000 are not.
        rasterCount = to / 10;
        syslogx(LOG_DEBUG_P, "SoftSched: jumping to full sync... at %d sync to %d, cnt %d",
                static_cast<int>(ts), static_cast<int>(to), static_cast<int>(rasterCount));
        softSyncTo100ms.store(0);
        synced = true;
    }
    // Time going backwards is expected when a sync was just applied and logged at debug level;
    // otherwise it is logged as an error. The slot is processed in both cases.
    if (ts < old_timestamp) {
        const uint32_t rp = global_readp.load(), wp = global_writep.load();
        if (synced) {
            syslogx(LOG_DEBUG_P,
                    "adc_calc_meas() timestamp setback on sync; old: %d now: %d, read %d write %d "
                    "(diff %d vs. Qsz %d)",
                    static_cast<int>(old_timestamp), static_cast<int>(ts), static_cast<int>(rp),
                    static_cast<int>(wp), static_cast<int>(wp - rp),
                    static_cast<int>(ADC_RING_SLOTS));
        } else {
            syslogx(LOG_ERR_P,
                    "adc_calc_meas() timestamp setback / queue overflow!!! old: %d now: %d sync: "
                    "%d, read %d write %d (diff %d vs. Qsz %d)",
                    static_cast<int>(old_timestamp), static_cast<int>(ts),
                    static_cast<int>(softSyncToTS.load()), static_cast<int>(rp),
                    static_cast<int>(wp), static_cast<int>(wp - rp),
                    static_cast<int>(ADC_RING_SLOTS));
        }
    }
    old_timestamp = ts;
    const AwmHooks& hooks = awm_hooks();
    for (uint32_t r = 0; r < 10; ++r) {
        // At count 0 all ten rasters run; at count 20 those with periods 1, 2, 5, 10 and 20 do.
        // Within a raster the computed-channel hook comes before the measurement copy, and the
        // adjustment follows the copy of the 10 ms raster.
        if (rasterCount % RASTER_PERIOD[r] != 0) {
            continue;
        }
        if (hooks.awm_sched_call != nullptr) {
            hooks.awm_sched_call(r, ts);
        }
        meas_man_copy(r, ts);
        if (r == RASTER_10MS && hooks.awm_man_adjust != nullptr) {
            hooks.awm_man_adjust();
        }
    }
    // Counted after the work, so the slot in progress still belongs to the backlog shown by
    // cal_ss_delay.
    global_readp.fetch_add(1);
    ++rasterCount;
}

void adc_calc_meas() {
    if (adc_sched_begin() != 1) {
        return;
    }
    for (;;) {
        adc_sched_step(WAIT_FOREVER);
    }
}

TASK_ID start_softSched() {
    softSched_taskID = taskSpawn("r_tAWM_SS", 81, VX_FP_TASK, 100000, adc_calc_meas);
    if (softSched_taskID == nullptr) {
        syslogx(LOG_ERR_P, "start_softSched(): start of t_tAWM_SS task failed!");
    }
    return softSched_taskID;
}

// Lines the rasters up with timestamp, which applies to the slot after those already waiting. With
// timestamp 1000, two slots pending and one taken but not begun, the target is 970: the three
// waiting slots run as counts 97, 98 and 99, and the next one as 100.
void softSchedSyncTo100ms(uint32_t timestamp) {
    int pending = 0;
    SEM_ID sem = adc_sem.load();
    if (sem != nullptr) {
        int waiters = 0;
        semInfoGet(sem, &pending, &waiters);
    }
    if (slotTakenNotBegun.load() != 0) {
        ++pending;
    }
    softSyncToTS.store(timestamp - 10u * static_cast<uint32_t>(pending));
    softSyncTo100ms.store(1);
}

// Publishes the unfiltered inputs in volts, read straight from the registers; the ring holds
// clamped millivolts instead.
void ana_100ms() {
    CalObj_ana01* vars[ADC_ANA_CHANNELS] = {&cal_ana01(), &cal_ana02(), &cal_ana03(), &cal_ana04(),
                                            &cal_ana05()};
    for (uint32_t c = 0; c < ADC_ANA_CHANNELS; ++c) {
        *vars[c] = adc_getVoltageUnfilTS(static_cast<uint16_t>(c));
    }
}

uint32_t adc_globalWritep() {
    return global_writep.load();
}

uint32_t adc_globalReadp() {
    return global_readp.load();
}

// ---- Getters -----------------------------------------------------------------------------------

float adc_get_adcchannel_sync(uint16_t channel) {
    return slotValue(anaRing(adc_data.adc_fil, channel), syncSlot());
}

float adc_get_adcchannel_newest(uint16_t channel) {
    return slotValue(anaRing(adc_data.adc_fil, channel), newestSlot());
}

float adc_get_adc_unfil_sync(uint16_t channel) {
    return slotValue(anaRing(adc_data.adc_unfil, channel), syncSlot());
}

float adc_get_adc_unfil_newest(uint16_t channel) {
    return slotValue(anaRing(adc_data.adc_unfil, channel), newestSlot());
}

// Mean of the scheduler's slot and the nine before it, stepping back across the start of the ring.
// Slots not yet sampled count as 0.
float adc_get_adc_unfil_avg10(uint16_t channel) {
    const float* ring = anaRing(adc_data.adc_unfil, channel);
    if (ring == nullptr) {
        return 0.0f;
    }
    float sum = 0.0f;
    uint16_t slot = syncSlot();
    for (int i = 0; i < 10; ++i) {
        sum += ring[slot];
        slot = slot == 0 ? ADC_RING_SLOTS - 1 : static_cast<uint16_t>(slot - 1);
    }
    return sum * 0.1f;
}

float adc_get_frqchannel_sync(uint16_t channel) {
    return slotValue(frqRing(channel), syncSlot());
}

float adc_get_frqchannel_newest(uint16_t channel) {
    return slotValue(frqRing(channel), newestSlot());
}

// This getter and the differential, LVDT, QS and HSL getters after it ignore the channel and
// return 0, so the matching cases in adc_readBoardChannel read 0 as well.
float adc_get_diffchannel_sync(uint16_t) {
    return 0.0f;
}
float adc_get_diffchannel_newest(uint16_t) {
    return 0.0f;
}
float adc_get_diff_unfil_sync(uint16_t) {
    return 0.0f;
}
float adc_get_diff_unfil_newest(uint16_t) {
    return 0.0f;
}
float adc_get_diff_unfil_avg10(uint16_t) {
    return 0.0f;
}
float adc_get_lvdtchannel_sync(uint16_t) {
    return 0.0f;
}
float adc_get_lvdtchannel_newest(uint16_t) {
    return 0.0f;
}
float adc_get_lvdt_unfil_sync(uint16_t) {
    return 0.0f;
}
float adc_get_lvdt_unfil_newest(uint16_t) {
    return 0.0f;
}
float adc_get_lvdt_unfil_avg10(uint16_t) {
    return 0.0f;
}
float adc_get_QSchannel(uint16_t) {
    return 0.0f;
}
float adc_get_QS_unfil(uint16_t) {
    return 0.0f;
}
float adc_get_QS_unfil_avg10(uint16_t) {
    return 0.0f;
}
float adc_get_hslchannel_sync(uint16_t) {
    return 0.0f;
}
float adc_get_hslchannel_newest(uint16_t) {
    return 0.0f;
}
float adc_get_hsl_unfil_sync(uint16_t) {
    return 0.0f;
}
float adc_get_hsl_unfil_newest(uint16_t) {
    return 0.0f;
}
float adc_get_hsl_unfil_avg10(uint16_t) {
    return 0.0f;
}

void adc_get_highspeed_values() {}

float adc_readBoardChannel(BoardChannelId id, BoardChannelRead how) {
    // The low byte is a channel number counted from 1, with 0 meaning no channel; the high byte
    // selects the kind. Number 3 reads channel index 2.
    const uint8_t number = static_cast<uint8_t>(id & 0xFFu);
    if (number == 0) {
        return 0.0f;
    }
    const uint16_t c = static_cast<uint16_t>(number - 1);
    switch (static_cast<uint8_t>(id >> 8)) {
        case BOARD_CH_ANALOG:
            // A mode other than raw or filtered gives the ten-slot average.
            return how == BOARD_READ_RAW        ? adc_get_adc_unfil_sync(c)
                   : how == BOARD_READ_FILTERED ? adc_get_adcchannel_sync(c)
                                                : adc_get_adc_unfil_avg10(c);
        case BOARD_CH_SPEED:
        case BOARD_CH_SPEED2:
            // Speeds have a single ring per channel, so the read mode makes no difference here.
            return adc_get_frqchannel_sync(c);
        case BOARD_CH_DIGITAL:
            return digital_ioIn(c) != 0 ? 1.0f : 0.0f;
        case BOARD_CH_DIFF:
            return how == BOARD_READ_RAW ? adc_get_diff_unfil_sync(c) : 0.0f;
        case BOARD_CH_LVDT:
            return how == BOARD_READ_RAW ? adc_get_lvdt_unfil_sync(c) : 0.0f;
        case BOARD_CH_QS:
        case BOARD_CH_QS2:
            return how == BOARD_READ_RAW        ? adc_get_QS_unfil(c)
                   : how == BOARD_READ_FILTERED ? adc_get_QSchannel(c)
                                                : adc_get_QS_unfil_avg10(c);
        case BOARD_CH_HSL:
            return how == BOARD_READ_RAW        ? adc_get_hsl_unfil_sync(c)
                   : how == BOARD_READ_FILTERED ? adc_get_hslchannel_sync(c)
                                                : adc_get_hsl_unfil_avg10(c);
        default:
            return 0.0f;
    }
}

// ---- Computed-channel hooks --------------------------------------------------------------------

namespace {
AwmHooks g_awmHooks;
}

// Replaces the whole set, so a hook left null in the new one is no longer called. adc_sched_step
// fetches the set anew in each step and tests both pointers before use.
void awm_setHooks(const AwmHooks& hooks) {
    g_awmHooks = hooks;
}

const AwmHooks& awm_hooks() {
    return g_awmHooks;
}
