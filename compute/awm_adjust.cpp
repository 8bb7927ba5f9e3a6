// Offset adjustment of computed channels (records in the volatile adaptation page, kept in
// NVRAM item 7), the error toggle, and the hardware-input set-up.
#include <cmath>
#include <cstring>

#include "compute/awm_man.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

// One adjustment state machine per channel, advanced by awm_man_adjust: 0 waits for a command, 1
// checks that the command stays steady, 2 gathers ten samples and applies them, 3 waits until the
// command is back at 0. awm_man_trigger_adjust enters directly at 2.
adjust_state_t adjust_states[AWM_CHANNELS] = {};
// Type stored with each NVRAM entry, indexed by adjustment record and not by channel. It is kept
// here because a download brings only record bytes, while awm_man_dwnl_adj_data must write the
// type as well.
uint32_t adjust_mem_awmtype[AWM_ADJ_RECORDS] = {};

namespace {

uint32_t error_timer = 0;
// These time marks are shared by all channels; only state, command, count and samples are kept per
// channel.
struct timespec adjust_time_buffer {};
struct timespec cal_start {};
struct timespec cal_end {};
struct timespec cal_time {};

// 4 bytes of type followed by the 28-byte record (offset and six setpoints).
constexpr uint32_t NV_ENTRY_SIZE = 32;

// Gives the live page itself, so a change through this pointer acts at once but reaches NVRAM only
// through writeEntry.
awm_adj_data_t* area() {
    return reinterpret_cast<awm_adj_data_t*>(cal_adjust_data_nv_copy());
}

struct timespec now() {
    struct timespec t {};
    clock_appltime(&t);
    return t;
}

struct timespec since(const struct timespec& mark) {
    struct timespec n = now();
    struct timespec d {};
    clock_difftime(&n, &mark, &d);
    return d;
}

// Passes on the result of nvram_dbs_write; a caller takes anything but NV_ENTRY_SIZE, or anything
// below it, as a failed write.
int32_t writeEntry(uint32_t index, uint32_t type, const awm_adj_data_t& rec) {
    uint8_t buf[NV_ENTRY_SIZE];
    std::memcpy(buf, &type, 4);
    std::memcpy(buf + 4, &rec, sizeof rec);
    return nvram_dbs_write(nvram_awmadj.id, index, buf, NV_ENTRY_SIZE);
}

AwmBoardPeers board{};
bool hwtFirstCall = true;

}  // namespace

// Also drops adjustments in progress: each channel falls back to state 0, and one whose command is
// still non-zero starts a new cycle at the next awm_man_adjust that is not stopped.
void awm_man_reset_toggle() {
    error_timer = 0;
    error_toggle.store(0);
    for (auto& s : adjust_states)
        s = adjust_state_t{};
}

// The pointer leads into the live page; an index past the last record gives null, which callers
// must check.
awm_adj_data_t* awm_man_get_adj_data(uint16_t index) {
    return index < AWM_ADJ_RECORDS ? &area()[index] : nullptr;
}

void awm_man_init_adj_data(awm_adj_data_t* record) {
    if (record == nullptr)
        return;
    // Defaults are offset 0 and setpoints 0, 1000, 2000 up to 5000. Together they overwrite the
    // whole record, so nothing of a rejected entry remains.
    record->offset = 0.0f;
    for (int i = 0; i < 6; ++i)
        record->setpoint[i] = 1000.0f * static_cast<float>(i);
}

// Tests only that the values are finite, not that they are plausible; null counts as invalid.
uint8_t awm_man_check_adj_data(const awm_adj_data_t* record) {
    if (record == nullptr || !std::isfinite(record->offset))
        return 0;
    for (float s : record->setpoint) {
        if (!std::isfinite(s))
            return 0;
    }
    return 1;
}

// Rebuilds the page from NVRAM. An entry with the wrong length, a foreign type or a non-finite
// value is replaced by defaults and written back, so that the next load finds a valid one.
void awm_man_load_adj_data() {
    // Records that no channel refers to stay zero.
    std::memset(area(), 0, sizeof(awm_adj_data_t) * AWM_ADJ_RECORDS);
    for (uint16_t vc = 0; vc < AWM_CHANNELS; ++vc) {
        const uint8_t* rec = vc_data_tab[vc].record;
        const uint16_t i = awm_man_get_adj_idx(vc);
        // An index of 255 or above is taken as "no adjustment record".
        if (rec == nullptr || i >= 255)
            continue;
        const uint32_t type = awm_rec_type(rec);
        uint8_t buf[NV_ENTRY_SIZE] = {};
        awm_adj_data_t r{};
        const int32_t n =
            nvram_dbs_read(static_cast<int32_t>(nvram_awmadj.id), i, buf, NV_ENTRY_SIZE);
        bool fresh = false;
        if (n != static_cast<int32_t>(NV_ENTRY_SIZE)) {
            fresh = true;
        } else {
            uint32_t stored;
            std::memcpy(&stored, buf, 4);
            std::memcpy(&r, buf + 4, sizeof r);
            // An offset belongs to the type it was determined for, so after a channel has changed
            // its type the old values must not be applied.
            if (stored != type) {
                SYSLOGX_FLOOD(
                    LOG_ERR_P,
                    "awm_man_ini(): adjustment data for wrong awm, type (VC=0x%02X), initializing",
                    vc);
                fresh = true;
            } else if (awm_man_check_adj_data(&r) != 1) {
                fresh = true;
            }
        }
        if (fresh) {
            awm_man_init_adj_data(&r);
            writeEntry(i, type, r);
        }
        // The page gets the record even if writing the defaults back has failed.
        area()[i] = r;
        adjust_mem_awmtype[i] = type;
    }
}

void awm_man_adjust() {
    // The counter grows by 10 per call, so the toggle first flips in call 101 after a reset and
    // then every 100 calls.
    if (error_timer == 1000) {
        error_toggle.store(error_toggle.load() == 0 ? AWM_ERROR_TOGGLE_ON : 0);
        error_timer = 0;
    }
    error_timer += 10;
    // Placed after the toggle, which therefore keeps running while the channel states stand still.
    if (AWM_sched_STOP.load() != 0)
        return;
    for (uint16_t vc = 0; vc < AWM_CHANNELS; ++vc) {
        vc_data_t* e = &vc_data_tab[vc];
        if (e->record == nullptr)
            continue;
        const uint16_t cmd = awm_rec_adjcmd(e->record);
        const uint16_t type = awm_rec_type(e->record);
        // A type outside the table gives null here, so the states below must test d before using
        // it.
        const awm_entry_t* d = type < AWM_TAB_SIZE ? AWM_Tab[type] : nullptr;
        adjust_state_t& s = adjust_states[vc];
        switch (s.state) {
            case 0:
                if (cmd != 0) {
                    s.command = cmd;
                    s.state = 1;
                    cal_start = cal_end = timespec{};
                    adjust_time_buffer = cal_start = now();
                }
                break;
            case 1: {
                // A command that changes or vanishes during the wait cancels the cycle without an
                // adjustment; state 3 then waits for 0 before a new one can start.
                if (cmd != s.command) {
                    s.command = 0;
                    s.count = 0;
                    s.state = 3;
                    adjust_time_buffer = now();
                    break;
                }
                const struct timespec el = since(adjust_time_buffer);
                // Exactly 49 ms still waits; the command has to be steady for longer than that.
                if (el.tv_sec == 0 && el.tv_nsec <= 49000000)
                    break;
                // This type needs no samples: its adjustment is called with average 0 and command
                // 0, its result is ignored and no entry is written here.
                if (type == 0x13) {
                    if (d != nullptr && d->adjustment != nullptr)
                        d->adjustment(e, vc, 0.0f, 0);
                    s.count = 0;
                    s.state = 3;
                    adjust_time_buffer = now();
                } else {
                    s.state = 2;
                }
                break;
            }
            case 2: {
                // One sample per call. The count also rises without a get_raw, so the state ends
                // after ten calls in any case.
                if (d != nullptr && d->get_raw != nullptr && s.count < 10)
                    s.sample[s.count] = d->get_raw(vc);
                s.count++;
                if (s.count < 10)
                    break;
                float sum = 0.0f;
                for (float v : s.sample)
                    sum += v;
                // The fixed factor matches the limit of ten samples above; both must change
                // together.
                const float average = sum * 0.1f;
                const uint16_t i = awm_man_get_adj_idx(vc);
                awm_adj_data_t* rec = awm_man_get_adj_data(i);
                if (type >= AWM_TAB_SIZE) {
                    SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_adjust: invalid AWM_Tab[] index!");
                } else if (d != nullptr && d->adjustment != nullptr) {
                    const uint8_t result = d->adjustment(e, vc, average, s.command);
                    const struct timespec el = since(cal_start);
                    SYSLOGX_FLOOD(LOG_INFO_P,
                                  "awm_man_adjust: calibration for ch #%d finished after:  "
                                  "%d,%03d s",
                                  vc, static_cast<int>(el.tv_sec),
                                  static_cast<int>(el.tv_nsec / 1000000));
                    // Only result 1 leads to a write. The record is read from the page after the
                    // adjustment has run, so changes made there are stored.
                    if (result == 1) {
                        if (rec == nullptr) {
                            SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_adjust: adj_data NULL");
                        } else {
                            adjust_mem_awmtype[i] = type;
                            awm_adj_data_t copy = *rec;
                            // awm_man_load_adj_data would reject an entry with a non-finite offset
                            // and reset its setpoints too. Only the stored copy is corrected, not
                            // the page.
                            if (!std::isfinite(copy.offset))
                                copy.offset = 0.0f;
                            // The cast keeps the comparison signed; unsigned, a negative error
                            // code would look like a large byte count and pass as success.
                            if (writeEntry(i, type, copy) < static_cast<int32_t>(NV_ENTRY_SIZE))
                                SYSLOGX_FLOOD(LOG_ERR_P,
                                              "awm_man_adjust: error writing adjustment data");
                        }
                    }
                }
                s.count = 0;
                s.state = 3;
                adjust_time_buffer = now();
                break;
            }
            case 3: {
                const struct timespec el = since(adjust_time_buffer);
                // A command that is held on gives just one adjustment, because the channel is
                // released only once the command reads 0.
                if ((el.tv_sec > 0 || el.tv_nsec > 0) && cmd == 0) {
                    cal_end = now();
                    clock_difftime(&cal_end, &cal_start, &cal_time);
                    SYSLOGX_FLOOD(LOG_INFO_P,
                                  "awm_man_adjust: calibration cycle for ch #%d ended after:  "
                                  "%d,%03d s",
                                  vc, static_cast<int>(cal_time.tv_sec),
                                  static_cast<int>(cal_time.tv_nsec / 1000000));
                    s.count = 0;
                    s.state = 0;
                }
                break;
            }
            default:
                s.state = 0;
                break;
        }
    }
}

// Starts an adjustment with command 1 and without the steady-command wait. It only sets the state;
// awm_man_adjust does the sampling in its next calls. A channel already in a cycle is left alone.
void awm_man_trigger_adjust(uint16_t vc) {
    if (vc >= AWM_CHANNELS || vc_data_tab[vc].record == nullptr)
        return;
    adjust_state_t& s = adjust_states[vc];
    if (s.state != 0)
        return;
    s.command = 1;
    s.count = 0;
    s.state = 2;
    cal_start = now();
}

// Saves the records touched by a download to NVRAM. The data is taken from the page, not from the
// first argument, so the new bytes must already be there.
void awm_man_dwnl_adj_data(const uint8_t*, uint8_t* address, uint16_t length) {
    const uint8_t* start = cal_adjust_data_nv_copy();
    const int64_t areaSize = static_cast<int64_t>(sizeof(awm_adj_data_t)) * AWM_ADJ_RECORDS;
    const int64_t d = static_cast<int64_t>(address - start);
    // The record area runs to the end of the volatile adaptation page; bytes behind it are no
    // record of ours.
    int64_t end = d + length;
    // Clipping keeps a download that runs past the records from addressing entries that do not
    // exist.
    if (end > areaSize)
        end = areaSize;
    if (end <= 0)
        return;
    // Rounds down to the first record touched, and the end is rounded up. Offset 30 with length 30
    // ends at 60: from is 1, to is 87 / 28 = 3, so records 1 and 2 are written.
    const int64_t from = d < 0 ? 0 : d / 28;
    int64_t to = (end + 27) / 28;
    if (to > static_cast<int64_t>(AWM_ADJ_RECORDS))
        to = AWM_ADJ_RECORDS;
    for (int64_t i = from; i < to; ++i) {
        const uint32_t idx = static_cast<uint32_t>(i);
        if (writeEntry(idx, adjust_mem_awmtype[idx], area()[idx]) !=
            static_cast<int32_t>(NV_ENTRY_SIZE))
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_dwnl_adj_data(): could not write data to nvram (%d)",
                          static_cast<int>(idx));
    }
}

// ---- hardware inputs ---------------------------------------------------------------------------

void awm_man_setBoardPeers(const AwmBoardPeers& peers) {
    // The table is copied, so the caller's object need not outlive the call.
    board = peers;
}

const AwmBoardPeers& awm_man_boardPeers() {
    return board;
}

// Without the peer, power counts as good.
uint8_t awm_power_good() {
    return board.power_getPwrGood != nullptr ? board.power_getPwrGood() : 1;
}

namespace {

// The high byte of the id selects the kind of input, the low byte the channel counted from 1:
// 0x0103 is kind 1, index 2. An unknown kind or a missing peer reads as 0.0.
float readKind(uint16_t id, bool filtered) {
    const uint16_t kind = id >> 8;
    const uint16_t idx = static_cast<uint16_t>((id & 0xFF) - 1);
    float (*fn)(uint16_t) = nullptr;
    switch (kind) {
        case 0x01:
            fn = filtered ? board.adc_get_adcchannel_sync : board.adc_get_adc_unfil_sync;
            break;
        case 0x02:
        case 0x07:
            // Both kinds share one read function, with or without filtering.
            fn = board.adc_get_frqchannel_sync;
            break;
        case 0x03:
            return board.digital_ioIn != nullptr && board.digital_ioIn(idx) != 0 ? 1.0f : 0.0f;
        case 0x05:
            // This kind and 0x06 have no filtered reading, so a filtered request gives 0.0.
            fn = filtered ? nullptr : board.adc_get_diff_unfil_sync;
            break;
        case 0x06:
            fn = filtered ? nullptr : board.adc_get_lvdt_unfil_sync;
            break;
        case 0x08:
        case 0x09:
            fn = filtered ? board.adc_get_QSchannel : board.adc_get_QS_unfil;
            break;
        case 0x0A:
            fn = filtered ? board.adc_get_hslchannel_sync : board.adc_get_hsl_unfil_sync;
            break;
        default:
            break;
    }
    return fn != nullptr ? fn(idx) : 0.0f;
}

float bitsToFloat(uint32_t bits) {
    float f;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

float awm_get_channel(uint16_t id) {
    return readKind(id, false);
}

float awm_get_filt_channel(uint16_t id) {
    return readKind(id, true);
}

float awm_man_adc_get_raw(uint16_t vc) {
    const uint16_t id = awm_man_get_adc_chan(vc);
    // Id 0 means that no input is assigned to the channel.
    return id == 0 ? 0.0f : awm_get_channel(id);
}

float awm_man_rev_get_raw(uint16_t vc) {
    return awm_man_adc_get_raw(vc);
}

uint8_t awm_man_typechan_used(uint16_t id) {
    for (uint32_t i = 0; i < AWM_CHANNELS; ++i) {
        if (cal_CfgMat_Board_Channel()[i] == id)
            return 1;
    }
    return 0;
}

// Sets up five analog and four rotational speed inputs from the calibration. Range monitoring is
// off while pull-ups and limits change and comes back on only after the wait at the end.
void awm_man_hwt_ini() {
    if (board.adc_rangemon_disable != nullptr)
        board.adc_rangemon_disable();
    uint32_t g = 1;
    uint32_t e = 0;
    for (uint16_t n = 1; n <= 5; ++n) {
        const uint16_t p = n - 1;
        const uint16_t id = static_cast<uint16_t>(0x0100 + n);
        const bool enabled =
            board.pinConfig_getAnaEnabled != nullptr && board.pinConfig_getAnaEnabled(p) != 0;
        // A disabled pin is an error only if some channel is configured to use it. A missing peer
        // counts as disabled.
        if (!enabled) {
            if (awm_man_typechan_used(id))
                error_mgr_set(n, 15, 0);
            continue;
        }
        // Only the first run clears old errors; a repeated set-up leaves them standing.
        if (hwtFirstCall)
            error_mgr_clear(n);
        const uint32_t pullup = cal_CfgMat_HWTindex()[p] & 1u;
        if (board.adc_pullup_set != nullptr)
            board.adc_pullup_set(g, e, pullup);
        // The pull-up is set for every enabled input, but monitoring and diagnostics only for
        // those a channel uses.
        if (awm_man_typechan_used(id)) {
            if (board.adc_rangemon_ini != nullptr)
                board.adc_rangemon_ini(p, 0x100, p, bitsToFloat(cal_CfgMat_HWTRangeMonUpper()[p]),
                                       bitsToFloat(cal_CfgMat_HWTRangeMonLower()[p]));
            // Packs g from bit 15, e from bit 23 and the pull-up in bit 31: g 1, e 2 and pull-up 1
            // give 0x81008000.
            const uint32_t word = ((g & 0xFF) << 15) | ((e & 0xFF) << 23) | (pullup << 31);
            if (board.adc_diagnostic_ini != nullptr)
                board.adc_diagnostic_ini(p, 0x100, p, word);
        }
        if (++e == 16) {
            e = 0;
            ++g;
        }
    }
    for (uint16_t i = 0; i < 4; ++i) {
        const uint16_t path = static_cast<uint16_t>(193 + i);
        const bool enabled =
            board.pinConfig_getRevEnabled != nullptr && board.pinConfig_getRevEnabled(i) != 0;
        if (!enabled) {
            // The same input can be configured under kind 0x02 or 0x07, so both ids are checked.
            if (awm_man_typechan_used(static_cast<uint16_t>(0x0200 + i + 1)) ||
                awm_man_typechan_used(static_cast<uint16_t>(0x0700 + i + 1)))
                error_mgr_set(path, 15, 0);
            continue;
        }
        if (hwtFirstCall)
            error_mgr_clear(path);
        if (board.RotationalSpeed_InitChan != nullptr)
            board.RotationalSpeed_InitChan(i, 2.0f, 0.5f, 0.01f, 16, 8, 0);
        // The speed inputs use entries 5 to 8, behind the five analog ones.
        const uint16_t opt = cal_CfgMat_HWTindex()[5 + i];
        // Bit 0 wins over bit 1: an option of 3 gives type 2, 2 gives 1 and 0 gives 0.
        const uint32_t type = (opt & 1u) ? 2u : (opt & 2u) ? 1u : 0u;
        if (board.RotationalSpeed_SetChanType != nullptr)
            board.RotationalSpeed_SetChanType(i, type);
    }
    // One twentieth of a second in ticks, at least 1: a rate of 1000 gives 50, and the wait below
    // gets 100. A rate under 20 would otherwise make the wait 0.
    int t = sysClkRateGet() / 20;
    if (t < 1)
        t = 1;
    if (board.adc_diagnostic_wait4PullUp != nullptr)
        board.adc_diagnostic_wait4PullUp(2 * t);
    if (board.adc_rangemon_enable != nullptr)
        board.adc_rangemon_enable();
    hwtFirstCall = false;
}
