// Logging life cycle: the slots, the request flags and the 1 ms main cycle that serves them, and
// the create, start, stop, fast-stop and destroy sequences.
#include "logging/meas_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/gw_meas.h"
#include "bus/tele_app.h"
#include "compute/lapoutfra.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "logging/cfg_system.h"
#include "logging/meas_app_drive.h"
#include "logging/meas_app_raster_internal.h"
#include "logging/meas_app_tele_internal.h"
#include "logging/meas_fifo.h"
#include "logging/meas_led_internal.h"
#include "logging/store/store_fault.h"
#include "platform/rtos/rtos.h"

// Takes the measurement slots through creation, start, stop and release, driven by request flags
// that meas_app_main serves on each pass. A re-initialisation request builds the slots from their
// configurations and leads to a start request, which waits until lap state and time are valid. A
// stop may end later than the call that begins it: meas_app_blkstopreq then stays pending, and a
// release waits for it. Lap-trigger updates and a timestamp that goes back run a stop and then a
// start through the same flags. Slots 0 and 2 own a pretrigger pipeline; slot 1 is telemetry,
// which such a restart leaves running.
meas_app_meas_t meas[MEAS_APP_SLOTS];
// One bit mask per slot, with bit PID - 1 set for each SB-Lap block whose PID is 1 to 64. Filled
// at creation, cleared by meas_app_measinit and when the slot is destroyed.
uint64_t ALL_SBLK_CONTROLLERS[MEAS_APP_SLOTS];

// Requests stay at 1 until they have been served, so a request whose conditions do not hold yet is
// simply tried again on the next pass. They are atomic because they can be raised outside the main
// cycle.
std::atomic<uint8_t> meas_app_stopreq{0}, meas_app_reinitreq{0}, meas_app_destroyreq{0},
    meas_app_startreq{0}, meas_app_blkstopreq{0}, meas_app_faststopreq{0}, meas_app_hstinitreq{0},
    meas_app_running{0}, meas_app_remoteread{0}, powerdown{0}, timestamp_valid{0};
// Set at the end of the first start and cleared only by meas_app_measdestroy. While it is set,
// meas_app_measstart leaves slot 1 alone, because a stop that keeps telemetry has not stopped its
// blocks.
uint8_t telemetry_block_initialized = 0;
uint8_t meas_globcond_m01 = 0;
uint8_t meas_globcond_m03 = 0;
// Copied from the calibration once in meas_app_ini, where the drive choice depends on it; a later
// calibration change has no effect on that choice until the next initialisation.
uint8_t LOGGING2_TARGET_PARTITION_ram = 0;

uint32_t meas_cnt_ecu = 0;
uint32_t meas_cnt_fde = 0;
uint8_t meas_cnt_m01request, meas_cnt_m01reply, meas_cnt_m02request, meas_cnt_m02reply,
    meas_cnt_m03request, meas_cnt_m03reply;
// Entry 0 belongs to slot 0 and entry 1 to slot 2; slot 1 has no pipeline and therefore no entry.
meas_app_bufvars_t meas_app_bufvars[2];

// Set by the block starts and the configuration; read by the start callback.
uint16_t int_measfifoid = 0;
// Counts on across the slots, so a block number in a log line names one block of the whole
// measurement rather than one per slot.
uint16_t int_globalblockid = 0;

namespace {

const char* const SLOT_LABEL[MEAS_APP_SLOTS] = {"MEASURE SG", "MEASURE TELE", "MEASURE FDE"};

// Step of a restart: 0 is idle, 3 means the stop is due, 4 means the stop was requested and the
// start is due. The steps advance only while no request flag is pending.
uint8_t meas_app_stopstart = 0;
// Kept apart from the step so that a time reset noticed during a running restart is not lost: it
// is taken up once the step is back at 0.
std::atomic<uint8_t> restartTrigger{0};
// Moves on only while the time is valid. A time that comes back lower after a loss of
// synchronisation is thus compared with the last value before the loss.
uint32_t lastTimestamp = 0;
// Latched from the last lap trigger, because a running measurement must be stopped before the new
// counters may apply to it.
std::atomic<uint16_t> lt_update_lap_cnt{0}, lt_update_out_cnt{0};

MeasAppSbPeers sbPeers;

// Overwrites the slot without freeing anything. Whatever the slot owns must be freed, deleted or
// copied out before this call, or its handle is lost.
void resetSlot(meas_app_meas_t& m) {
    m = meas_app_meas_t{};
}

void applyLapTriggerCounters() {
    LapOutFra_initLapOutCnt(lt_update_lap_cnt.load(), lt_update_out_cnt.load());
}

}  // namespace

const MeasAppSbPeers& meas_app_sbPeers() {
    return sbPeers;
}
// Must run before meas_app_fillStorePeers and before slots are created: both read the peers at
// that moment and do not pick up a later change.
void meas_app_setSbPeers(const MeasAppSbPeers& peers) {
    sbPeers = peers;
}

void meas_app_fillStorePeers(MeasAppStorePeers& p) {
    p.meas_app_get_flags = meas_app_get_flags;
    // The next pointer is read after fn returns, so fn must not unlink or free the block it is
    // given. A list number outside 0 to 19 visits nothing.
    p.forEachListBlock = [](int list, void (*fn)(MeasAppStore_Block*, void*), void* ctx) {
        if (list < 0 || list >= 20) {
            return;
        }
        for (meas_app_block_t* b = meas_app_measlist[list]; b != nullptr; b = b->next) {
            fn(&b->store, ctx);
        }
    };
    p.slotOf = [](int index) -> MeasAppStore_Slot* {
        // A slot without a configuration counts as absent, so the store gets null instead of an
        // empty slot.
        return index >= 0 && index < MEAS_APP_SLOTS && meas[index].config != nullptr
                   ? &meas[index].store
                   : nullptr;
    };
    p.eventLoggerFlushUntil = sbPeers.eventLoggerFlushUntil;
}

void meas_app_ini() {
    LOGGING2_TARGET_PARTITION_ram = cal_LOGGING2_TARGET_PARTITION();
    // With 0, measurement 3 writes to the drives of measurement 1. The copy comes before the drive
    // loop below, which then sees both measurements with the same names and handles each drive
    // once.
    if (LOGGING2_TARGET_PARTITION_ram == 0) {
        memcpy(cfg_meas[2].target_drive, cfg_meas[0].target_drive, CFG_MEAS_PATH_LEN);
        memcpy(cfg_meas[2].copy_drive, cfg_meas[0].copy_drive, CFG_MEAS_PATH_LEN);
    }
    if (MeasAppStore_init() != 0) {
        syslogx(LOG_ERR_P, "initec(): Error MeasAppStore_init()");
    }
    // Before any writer of this run exists: a file a killed run left open is closed now.
    const char* drives[2 * CFG_MEAS_NUM] = {};
    // Each configured measurement contributes at most two names, a target and a copy drive, which
    // is exactly the room in the array.
    int nDrives = 0;
    for (const auto& m : cfg_meas) {
        for (const char* d : {m.target_drive, m.copy_drive}) {
            // An empty name is treated as already seen, so an unconfigured drive is neither stored
            // nor searched for left files.
            bool seen = d[0] == '\0';
            for (int k = 0; k < nDrives; ++k) {
                seen = seen || strcmp(d, drives[k]) == 0;
            }
            if (!seen) {
                drives[nDrives++] = d;
                MeasAppStore_closeLeftFiles(d);
            }
        }
    }
    meas_app_resetUsbEvent();
    powerdown = 0;
    meas_app_stopstart = 0;
    restartTrigger = 0;
    meas_app_stopreq = 0;
    meas_app_destroyreq = 0;
    meas_app_startreq = 0;
    meas_app_blkstopreq = 0;
    meas_app_faststopreq = 0;
    meas_app_hstinitreq = 0;
    meas_app_running = 0;
    meas_app_remoteread = 0;
    // Active logging starts its first measurement through the normal request path. The main cycle
    // holds the request until the drives are ready, so nothing is loaded here.
    meas_app_reinitreq = cfg_system.logging_active == 1 ? 1 : 0;
    if (cfg_system.ext_ecu_code == 0) {
        meas_led_set(MEAS_LED_NO_EXT_ECU);
    }
    meas_fifo_data_init_load_vars();
    meas_app_remote_ini();
}

// Bits 0x001 to 0x040 are the seven requests, the higher ones are states. That split lets
// meas_app_main test with 0x7F whether any request is open: running alone gives 0x080 and counts
// as idle, running with a block stop gives 0x090 and does not. The flags are read one after
// another, so the result is not a snapshot of one instant.
uint32_t meas_app_get_flags() {
    uint32_t f = 0;
    f |= meas_app_stopreq ? 0x001 : 0;
    f |= meas_app_reinitreq ? 0x002 : 0;
    f |= meas_app_destroyreq ? 0x004 : 0;
    f |= meas_app_startreq ? 0x008 : 0;
    f |= meas_app_blkstopreq ? 0x010 : 0;
    f |= meas_app_faststopreq ? 0x020 : 0;
    f |= meas_app_hstinitreq ? 0x040 : 0;
    f |= meas_app_running ? 0x080 : 0;
    f |= meas_app_get_remotectrl_remotestart_lock() ? 0x100 : 0;
    f |= meas_app_get_remotestop_active() ? 0x200 : 0;
    f |= meas_app_remoteread ? 0x400 : 0;
    return f;
}

// Each main pass asks this again, so a start requested before the lap state or the time is valid
// waits instead of failing.
bool meas_app_startreq_condition() {
    return meas_app_startreq == 1 && LapOutFra_isValid() != 0 && timestamp_valid == 1;
}

// With logging active the new lap and outing call for new files, so a restart is armed. The
// counters apply at once only if nothing is running; otherwise they wait for the stop, so that the
// old files are still finished under the old counters.
void meas_app_laptrigger_update(uint16_t lap, uint16_t outing) {
    lt_update_lap_cnt = lap;
    lt_update_out_cnt = outing;
    if (cfg_system.logging_active == 1) {
        // Arms the stop step even in the middle of a restart. The counters were stored before it,
        // so the restart finds the new ones.
        meas_app_stopstart = 3;
        if (meas_app_running == 0) {
            LapOutFra_initLapOutCnt(lap, outing);
        }
    } else {
        LapOutFra_initLapOutCnt(lap, outing);
    }
}

namespace {

void publishBuffers(int slot, meas_app_bufvars_t& v) {
    const MeasPreTrigHandle h = meas[slot].store.pipeline;
    // Without a pipeline the values are zeroed, so the signal page does not go on showing the
    // levels of a deleted measurement.
    if (h == MEAS_PRETRIG_NONE) {
        v = meas_app_bufvars_t{};
        return;
    }
    uint32_t bytes = 0, peakBytes = 0;
    meas_app_PreTrigGetMeasVarsPT(h, &v.pretrig_state, &bytes, &peakBytes, &v.pretrig_cnt,
                                  &v.pretrig_cnt_max);
    // Per cent of 512 KiB in whole numbers: 256 KiB gives 256 * 200 / 1024 = 50, and 1 MiB gives
    // 200. Both divisions round down, so 5 KiB still shows 0 and 6 KiB shows 1. Dividing by 1024
    // first also keeps the product within 32 bits.
    v.pretrig_size = ((bytes / 1024) * 200) / 1024;
    v.pretrig_size_max = ((peakBytes / 1024) * 200) / 1024;
    meas_app_PreTrigGetMeasVarsBE(h, &bytes, &peakBytes, &v.backend_cnt, &v.backend_cnt_max);
    v.backend_size = ((bytes / 1024) * 200) / 1024;
    v.backend_size_max = ((peakBytes / 1024) * 200) / 1024;
}

// The counters and loads as measurable variables of the signal page.
void publishToSignalPage() {
    cal_meas_cnt_ecu() = meas_cnt_ecu;
    cal_meas_cnt_fde() = meas_cnt_fde;
    cal_meas_cnt_m01request() = meas_cnt_m01request;
    cal_meas_cnt_m01reply() = meas_cnt_m01reply;
    cal_meas_cnt_m02request() = meas_cnt_m02request;
    cal_meas_cnt_m02reply() = meas_cnt_m02reply;
    cal_meas_cnt_m03request() = meas_cnt_m03request;
    cal_meas_cnt_m03reply() = meas_cnt_m03reply;
    cal_meas_pretrig_buf_state_ecu() = meas_app_bufvars[0].pretrig_state;
    cal_meas_pretrig_buf_state_fde() = meas_app_bufvars[1].pretrig_state;
    cal_meas_pretrig_buf_cnt_ecu() = meas_app_bufvars[0].pretrig_cnt;
    cal_meas_pretrig_buf_cnt_fde() = meas_app_bufvars[1].pretrig_cnt;
    cal_meas_backend_buf_cnt_ecu() = meas_app_bufvars[0].backend_cnt;
    cal_meas_backend_buf_cnt_fde() = meas_app_bufvars[1].backend_cnt;
    cal_meas_pretrig_buf_cnt_ecu_max() = meas_app_bufvars[0].pretrig_cnt_max;
    cal_meas_pretrig_buf_cnt_fde_max() = meas_app_bufvars[1].pretrig_cnt_max;
    cal_meas_backend_buf_cnt_ecu_max() = meas_app_bufvars[0].backend_cnt_max;
    cal_meas_backend_buf_cnt_fde_max() = meas_app_bufvars[1].backend_cnt_max;
    // Sizes are per cent of 512 KiB: they fit 16 bits unless a buffer outgrows 160 MiB.
    const auto size16 = [](uint32_t v) { return static_cast<uint16_t>(v > 0xFFFFu ? 0xFFFFu : v); };
    cal_meas_pretrig_buf_size_ecu() = size16(meas_app_bufvars[0].pretrig_size);
    cal_meas_pretrig_buf_size_fde() = size16(meas_app_bufvars[1].pretrig_size);
    cal_meas_pretrig_buf_size_ecu_max() = size16(meas_app_bufvars[0].pretrig_size_max);
    cal_meas_pretrig_buf_size_fde_max() = size16(meas_app_bufvars[1].pretrig_size_max);
    cal_meas_backend_buf_size_ecu() = size16(meas_app_bufvars[0].backend_size);
    cal_meas_backend_buf_size_fde() = size16(meas_app_bufvars[1].backend_size);
    cal_meas_backend_buf_size_ecu_max() = size16(meas_app_bufvars[0].backend_size_max);
    cal_meas_backend_buf_size_fde_max() = size16(meas_app_bufvars[1].backend_size_max);
    // Requests, state and file counts, for tools that measure them by name.
    cal_meas_app_startreq() = meas_app_startreq;
    cal_meas_app_stopreq() = meas_app_stopreq;
    cal_meas_app_faststopreq() = meas_app_faststopreq;
    cal_meas_app_blkstopreq() = meas_app_blkstopreq;
    cal_meas_app_reinitreq() = meas_app_reinitreq;
    cal_meas_app_destroyreq() = meas_app_destroyreq;
    cal_meas_app_hstinitreq() = meas_app_hstinitreq;
    cal_meas_app_running() = meas_app_running;
    cal_meas_app_remoteread() = meas_app_remoteread;
    cal_meas_globcond_m01() = meas_globcond_m01;
    cal_meas_globcond_m03() = meas_globcond_m03;
    cal_meas_maxFileCnt_part1() = meas_maxFileCnt_part1;
    cal_meas_maxFileCnt_part2() = meas_maxFileCnt_part2;
    cal_meas_maxFileCnt_usb() = meas_maxFileCnt_usb;
    cal_meas_fileCnt_part1() = meas_fileCnt_part1;
    cal_meas_fileCnt_part2() = meas_fileCnt_part2;
    cal_meas_fileCnt_usb() = meas_fileCnt_usb;
    cal_fifo_full_ctr() = fifo_full_ctr;
    // The size is that of the signal page's array, so the counter array must be at least as long.
    memcpy(cal_meas_cnt_int_arr(), meas_cnt_int_arr, sizeof cal_meas_cnt_int_arr());
    memcpy(cal_meas_cnt_forked_arr(), meas_cnt_forked_arr, sizeof cal_meas_cnt_forked_arr());
}

}  // namespace

// The order of the steps matters: a stop is served before a destroy, a destroy before a
// re-initialisation, and that before a start. One pass can therefore take a request through
// several stages, for example from re-initialisation to a running measurement if the start
// conditions already hold.
void meas_app_main() {
    // This pass's timestamp for the FIFOs; a block speed change asked for meanwhile is applied.
    const uint32_t ts = time_getTimestamp();
    fifo_data_set_curr_ts(ts);
    fifo_cond_set_curr_ts(ts);
    // Reading and clearing are one step, so a change requested while the speeds are being set
    // stays pending for the next pass.
    if (meas_app_blockspeed_pending.exchange(0) != 0) {
        meas_app_init_blockspeed();
    }
    // A timestamp that went back restarts the measurement.
    if (timestamp_valid == 1) {
        // If the last value was 5000 and this one is 1200, a restart is triggered. The new value
        // is stored right after, so the same step back triggers once and not on every following
        // pass.
        if (ts < lastTimestamp) {
            restartTrigger = 1;
            fifo_data_time_resync(1);
            syslogx(LOG_INFO_152_P,
                    "meas_app_main(): timestamp reset detected: restarting measurement");
        }
        lastTimestamp = ts;
    }
    // Timestamps are valid while the time is synchronised.
    timestamp_valid = time_getSyncState() > 2 ? 1 : 0;
    // A restart: its stop, then its start, each once no request of the logging application is
    // pending.
    if (meas_app_stopstart == 0 && restartTrigger == 1) {
        meas_app_stopstart = 3;
        restartTrigger = 0;
    } else if ((meas_app_get_flags() & 0x7F) == 0) {
        if (meas_app_stopstart == 3) {
            // A measurement stopped by remote control must not be started again by a lap trigger
            // or a time reset. The restart ends here, and only the counters are taken over.
            if (meas_app_get_remotestop_active() == 0) {
                meas_app_stopreq = 1;
                // The stop request is served further down in this same pass. If blocks must still
                // drain, meas_app_blkstopreq keeps the flags busy, and the start step waits until
                // it has fallen.
                meas_app_stopstart = 4;
            } else {
                meas_app_stopstart = 0;
                applyLapTriggerCounters();
            }
        } else if (meas_app_stopstart == 4) {
            // The old measurement has ended by now, and the new one reads its lap and outing at
            // the start, so the counters are set between the two.
            applyLapTriggerCounters();
            fifo_data_time_resync(0);
            meas_app_startreq = 1;
            meas_app_stopstart = 0;
        }
    }
    // A stop request stops the measurement.
    if (meas_app_stopreq == 1) {
        syslogx(LOG_INFO_152_P, "Stopping measurement");
        // The argument 1 keeps telemetry running across the stop. The call may return while blocks
        // still drain, so "stopped" in the log means that the stop has been carried out as far as
        // it can go now.
        meas_app_measstop(1);
        syslogx(LOG_INFO_152_P, "Measurement stopped, meas_app_get_flags %03X",
                meas_app_get_flags());
        // Cleared only after the call, so that the request counts as pending for as long as it is
        // being served.
        meas_app_stopreq = 0;
        meas_app_running = 0;
    }
    // A destroy request deletes the measurement: the pipelines are deleted only once no status
    // block still writes into them.
    if (meas_app_destroyreq == 1 && meas_app_stopreq == 0 && meas_app_blkstopreq == 0 &&
        (sbPeers.sb_in_progress == nullptr || !sbPeers.sb_in_progress())) {
        // This second stop, with argument 0, includes telemetry, which the normal stop had spared;
        // its blocks must be stopped before the slot that holds them is released.
        // meas_app_measdestroy clears the request itself.
        meas_app_measstop(0);
        meas_app_measdestroy();
    }
    // A re-initialisation request reads the new measurement once the drives are ready.
    if (meas_app_reinitreq == 1 && meas_app_DisksReady() == 0) {
        syslogx(LOG_INFO_152_P, "Init new measurement");
        meas_app_measinit();
        syslogx(LOG_INFO_152_P, "New measurement initialized");
        meas_app_reinitreq = 0;
        meas_app_hstinitreq = 1;
    }
    // A new measurement starts.
    if (meas_app_hstinitreq == 1) {
        meas_app_hstinitreq = 0;
        meas_app_startreq = 1;
    }
    // A start whose conditions hold starts the measurement on every drive.
    if (meas_app_startreq_condition()) {
        // The directory checks and the clearing of the segmentation come before the blocks start,
        // so the first data meet a prepared drive and a fresh segment state.
        syslogx(LOG_INFO_152_P, "Start new measurement");
        for (int i = 0; i < CFG_MEAS_NUM; ++i) {
            if (cfg_meas[i].target_kind != 1) {
                MeasAppStore_driveCheckDirectoryFlags(cfg_meas[i].target_drive);
            }
        }
        meas_app_clearsegmentation();
        meas_app_measstart();
        syslogx(LOG_INFO_152_P, "New measurement started");
        meas_app_startreq = 0;
        meas_app_running = 1;
    }
    // The measurement counters.
    meas_cnt_ecu = meas[0].samples;
    meas_cnt_fde = meas[2].samples;
    meas_cnt_m01request = static_cast<uint8_t>(meas[0].start_cnt);
    meas_cnt_m01reply = static_cast<uint8_t>(meas[0].reply_cnt);
    meas_cnt_m02request = static_cast<uint8_t>(meas[1].start_cnt);
    meas_cnt_m02reply = static_cast<uint8_t>(meas[1].reply_cnt);
    meas_cnt_m03request = static_cast<uint8_t>(meas[2].start_cnt);
    meas_cnt_m03reply = static_cast<uint8_t>(meas[2].reply_cnt);
    meas_cnt_update();
    // The buffer fill levels and the signal page.
    publishBuffers(0, meas_app_bufvars[0]);
    publishBuffers(2, meas_app_bufvars[1]);
    publishToSignalPage();
    // The segmentation of the running files.
    meas_app_checksegmentation();
}

// ---- create -------------------------------------------------------------------------------

namespace {

// Releases everything a slot holds (its configuration too); it returns to the empty state.
void releaseSlot(meas_app_meas_t& m, MEASConfiguration* cfg) {
    if (m.blocks != nullptr && cfg != nullptr) {
        // The block count comes from the configuration, which is why the configuration is freed
        // only after this loop.
        const uint32_t n = static_cast<uint32_t>(cfg->num_blocks) + cfg->num_conditions;
        for (uint32_t k = 0; k < n; ++k) {
            if (m.blocks[k].store.frame != nullptr) {
                MeasAppStore_deinitData(&m.blocks[k].store);
            }
        }
    }
    free(m.blocks);
    if (cfg != nullptr) {
        meas_app_free_MEASConfiguration(cfg);
    }
    free(m.fnx);
    free(m.descr);
    // Clears the pointers just freed. The null configuration is also what marks the slot as free
    // for the next creation.
    resetSlot(m);
}

}  // namespace

// Expects slots that have been destroyed before. A slot that still has a configuration keeps it,
// and the newly read one is thrown away.
void meas_app_measinit() {
    int_measfifoid = 0;
    int_globalblockid = 0;
    for (auto& c : ALL_SBLK_CONTROLLERS) {
        c = 0;
    }
    for (auto& m : meas) {
        m.store.pipeline = MEAS_PRETRIG_NONE;
    }
    // Telemetry comes first and so gets the lowest global block numbers; slots 0 and 2 continue
    // from there.
    for (int index : {1, 0, 2}) {
        uint32_t size = 0;
        MEASConfiguration* cfg = meas_app_get_MEASConfiguration(index, &size);
        // A free slot takes the configuration over, also when its creation fails.
        if (meas[index].config != nullptr) {
            meas_app_free_MEASConfiguration(cfg);
        } else {
            meas_app_meascreate(index, cfg, size);
        }
    }
}

// Returns 1 when the slot was created and 0 otherwise. From the first allocation on, the
// configuration belongs to this function, which frees it on each failure.
int meas_app_meascreate(int index, MEASConfiguration* cfg, uint32_t size) {
    // This early return does not free the configuration. For an invalid index or an occupied slot
    // it stays with the caller, which is why meas_app_measinit checks the slot beforehand.
    if (cfg == nullptr || index < 0 || index >= MEAS_APP_SLOTS || meas[index].config != nullptr) {
        return 0;
    }
    meas_app_meas_t& m = meas[index];
    // One block entry per data block and per condition.
    const uint32_t total = static_cast<uint32_t>(cfg->num_blocks) + cfg->num_conditions;
    // Data blocks come first and conditions follow: with 5 blocks and 2 conditions there are 7
    // entries, the conditions at 5 and 6. At least one entry is requested, because calloc may
    // return null for a size of 0, which would look like a lack of memory.
    auto* blocks =
        static_cast<meas_app_block_t*>(calloc(total > 0 ? total : 1, sizeof(meas_app_block_t)));
    if (blocks == nullptr) {
        meas_app_free_MEASConfiguration(cfg);
        return 0;
    }
    // Must come before the assignments below, since it would wipe the new blocks and
    // configuration.
    resetSlot(m);
    m.blocks = blocks;
    m.config = cfg;
    m.config_size = size;
    // The slot is created; measurements 1 and 3 take their file name configuration.
    const uint8_t condOffset = index == 2 ? 62 : 0;
    m.slot_flags = MEAS_SLOT_CREATED;
    if (index == 0 || index == 2) {
        m.fnx = meas_app_get_FNXConfiguration(index, &m.fnx_len);
    }
    // The slot's locks: a slot whose locks cannot be made is released whole, so that no
    // half-built slot is started or destroyed later.
    m.lock_cond = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (m.lock_cond == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_meascreate():could not create lockCondSem (%s)",
                rtosErrText(errnoGet()));
        releaseSlot(m, cfg);
        return 0;
    }
    m.lock_data = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (m.lock_data == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_meascreate():could not create lockDataSem (%s)",
                rtosErrText(errnoGet()));
        // The first lock is deleted before the release, which clears its handle in the slot.
        semDelete(m.lock_cond);
        releaseSlot(m, cfg);
        return 0;
    }
    // The data blocks; status-block and lap blocks are metadata (their status-block controllers
    // are noted), the others count as data blocks.
    for (uint32_t k = 0; k < cfg->num_blocks; ++k) {
        meas_app_block_t& b = blocks[k];
        b.slot = &m;
        b.index = static_cast<uint32_t>(index);
        b.cfg = &cfg->blkInfo[k];
        b.data_fifo_id = 0xFFFF;
        b.cond_fifo_id = 0xFF;
        // Numbers are not given back: if this measurement is dropped further down, the next slot
        // goes on counting after them.
        b.global_id = int_globalblockid++;
        meas_app_blockinit(&b);
        if (b.cfg->raster == MEAS_RASTER_SBLAP || b.cfg->raster == MEAS_RASTER_LAP) {
            b.kind |= MEAS_BLK_SB;
            b.store.srBuffer = nullptr;
            b.store.sbFlags = 0;
            // The limits keep the shift within 64 bits: PID 1 sets bit 0 and PID 64 sets bit 63.
            // Blocks with other PIDs are still metadata but do not appear in the mask.
            if (b.cfg->raster == MEAS_RASTER_SBLAP && b.cfg->pid >= 1 && b.cfg->pid <= 64) {
                ALL_SBLK_CONTROLLERS[index] |= 1ull << (b.cfg->pid - 1);
            }
        } else {
            m.data_blocks++;
        }
        // Slot 2 shifts its condition numbers by 62 to keep them apart from those of slot 0, so
        // its 1 becomes 63. A 0 stands for no condition and must stay 0.
        if (b.cond_used != 0) {
            b.cond_used = static_cast<uint8_t>(b.cond_used + condOffset);
        }
    }
    // A measurement of metadata alone is ignored.
    if (m.data_blocks == 0) {
        syslogx(LOG_INFO_P,
                "meas_app_meascreate(): measurement contains only metadata(statusblock, lap), "
                "config ignored (M0%d)",
                index + 1);
        // Both locks go before the release wipes their handles. The slot ends up free again, as if
        // no configuration had been found.
        semDelete(m.lock_data);
        semDelete(m.lock_cond);
        releaseSlot(m, cfg);
        return 0;
    }
    // The condition blocks: FIFO conditions, or global start conditions.
    m.first_cond = cfg->num_conditions > 0 ? &blocks[cfg->num_blocks] : nullptr;
    for (uint32_t k = 0; k < cfg->num_conditions; ++k) {
        meas_app_block_t& b = blocks[cfg->num_blocks + k];
        BlkInfo* c = &cfg->Conds_ptr[k];
        const uint64_t bit = 1ull << k;
        // The mask decides the role of each condition: with three conditions and a mask of binary
        // 101, conditions 0 and 2 are global start conditions and condition 1 is a FIFO condition.
        if ((cfg->glob_start_mask & bit) == 0) {
            b.kind = MEAS_BLK_FIFOCOND;
            c->raster = 2;
            // Uses the same shift by 62 as the data blocks' references, so the first condition of
            // slot 2 has number 62.
            b.cond_number = static_cast<uint8_t>(k + condOffset);
        } else {
            b.kind = MEAS_BLK_COND;
            c->raster = 3;
        }
        b.cond_fifo_id = 0xFF;
        b.data_fifo_id = 0xFFFF;
        b.slot = &m;
        b.index = static_cast<uint32_t>(index);
        b.cfg = c;
        // The bit is the condition's place within its own slot and is not shifted, so it can be
        // compared with the slot's global start mask.
        b.own_cond_bit = bit;
        b.global_id = int_globalblockid++;
        b.cond_buffer = nullptr;
        meas_app_blockinit(&b);
    }
    // The decisive start condition is the highest bit of the global start mask; without global
    // start conditions there is no pretrigger time.
    m.decisive_cond_bit = 0;
    // Runs downwards and stops at the first hit: a mask of binary 0101 gives 4. With an empty mask
    // the value stays 0.
    for (int n = 62; n >= 0; --n) {
        if ((cfg->glob_start_mask >> n) & 1u) {
            m.decisive_cond_bit = 1ull << n;
            break;
        }
    }
    if (cfg->glob_start_mask == 0) {
        // Must happen before the pipeline is created below, because that call takes the pretrigger
        // time from the configuration.
        cfg->pretrigger_time = 0;
    }
    // What the file store reads of the slot: the opening part of its files.
    m.store.index = static_cast<uint8_t>(index);
    // The store shares this pointer and the one to the descriptors with the slot. The slot owns
    // both and frees them in releaseSlot.
    m.store.fnx = m.fnx;
    m.store.fnxLength = m.fnx_len;
    m.store.numBlocks = cfg->num_blocks;
    m.store.projectFile = cfg->project_file;
    m.store.userInfo = cfg->user_info;
    m.descr =
        static_cast<MeasAppStore_Descr*>(calloc(total > 0 ? total : 1, sizeof(MeasAppStore_Descr)));
    // Without memory for the descriptors the slot is still created; the store then sees a null
    // table with a count of 0.
    if (m.descr != nullptr) {
        for (uint32_t k = 0; k < total; ++k) {
            // Blocks with ID 0 get no descriptor, so the table can be shorter than the block list:
            // IDs 4, 0 and 7 give two entries. The order of the blocks is kept.
            if (blocks[k].cfg->blk_id != 0) {
                m.descr[m.store.descrCount++] = {static_cast<uint8_t>(blocks[k].cfg->blk_id),
                                                 blocks[k].cfg->rec_size};
            }
        }
    }
    m.store.descr = m.descr;
    // The pretrigger pipeline and event logger of measurements 1 and 3, the telemetry table of
    // measurement 2.
    if (index == 0 || index == 2) {
        // The pipeline is made first because the event logger is handed its handle.
        // meas_app_measdestroy takes them down in the reverse order.
        m.store.pipeline = meas_app_PreTrigInit(index, cfg->pretrigger_time);
        if (sbPeers.eventLoggerInit != nullptr) {
            m.store.eventLogger = sbPeers.eventLoggerInit(index, m.store.pipeline);
        }
    }
    // A failed telemetry table is only logged, and the slot stays created.
    if (index == 1 && meas_app_tele_fill(m) == 0) {
        syslogx(LOG_ERR_P, "meas_app_meascreate(): no memory for the telemetry table (M0%d)",
                index + 1);
    }
    // The slot's gateway client.
    m.gw_client = gw_connect(&meas_app_callbacks);
    return 1;
}

// ---- start --------------------------------------------------------------------------------

void meas_app_measstart() {
    LapOutFraState s{};
    LapOutFra_getState(&s);
    syslogx(LOG_INFO_152_P,
            "Measstart with Outing %d (0x%X), Lap %d (0x%X), AbsLap %d (0x%X), Frag %d (0x%X)",
            s.outing, s.outing, s.lap, s.lap, s.absLap, s.absLap, s.fragment, s.fragment);
    // Comes before the first block start, since it covers the conditions of all slots at once.
    fifo_condition_init();
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        meas_app_meas_t& m = meas[i];
        // A slot without a configuration has nothing to start. Telemetry is passed over on
        // restarts, because its blocks are still running and would otherwise be listed twice.
        if (m.config == nullptr || (i == 1 && telemetry_block_initialized != 0)) {
            continue;
        }
        // The slot's run state and counters start afresh; a slot without global start conditions
        // runs at once.
        m.run_flags &= ~MEAS_RUN_STOPPING;
        // Mirrors the run flag above for the file store, which sees only its own part of the slot.
        // Both are always set and cleared together here and in meas_app_measstop.
        m.store.stopping = 0;
        m.samples = 0;
        m.start_cnt = m.reply_cnt = m.reply_errcnt = 0;
        m.cnt_data_started = m.cnt_cond_stopped = m.cnt_cond_started = 0;
        m.cnt_fifocond_stopped = m.cnt_fifocond_started = 0;
        m.cnt_tele_stopped = m.cnt_tele_started = 0;
        m.cnt_sblap_started = m.cnt_lap_started = 0;
        m.store.firstTs = 0;
        m.store.fileWritten = 0;
        m.cond_values = 0;
        // With global start conditions the slot starts in the state "stopped by condition" and
        // waits for them. Without any, its global condition is set to 1 right away; slot 1 has no
        // such variable.
        if (m.config->glob_start_mask != 0) {
            m.slot_flags |= MEAS_SLOT_STOPPED_BY_COND;
        } else {
            m.slot_flags &= static_cast<uint16_t>(~MEAS_SLOT_STOPPED_BY_COND);
            if (i == 0) {
                meas_globcond_m01 = 1;
            } else if (i == 2) {
                meas_globcond_m03 = 1;
            }
        }
        // The blocks join the PID list and start; blocks left without a PID by the configuration
        // have no file-store data and are never started.
        const uint32_t total =
            static_cast<uint32_t>(m.config->num_blocks) + m.config->num_conditions;
        for (uint32_t k = 0; k < total; ++k) {
            meas_app_block_t& b = m.blocks[k];
            if (b.pid == 0) {
                continue;
            }
            if (calact_MEAS_APP_DEBUG() == 1) {
                char r[16];
                syslogx(LOG_DEBUG_152_P,
                        "<meas_app_measstart> blockstart: m0%d PID: 0x%X, Type: %s, BLK #%d, Ch "
                        "#%d, Raster: %s",
                        i + 1, b.pid, meas_app_kindname(&b), b.global_id,
                        static_cast<int>(b.cfg->num_items), convraster2ascii(b.cfg->raster, r));
            }
            meas_app_add2pidlist(&b, b.pid);
            meas_app_blockstart(&b);
        }
        // Telemetry starts its own blocks.
        if (i == 1) {
            meas_app_tele_start(m);
        }
        // The slot is started.
        m.run_flags |= MEAS_RUN_STARTED;
    }
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        if (meas[i].gw_client == nullptr || (i == 1 && telemetry_block_initialized != 0)) {
            // Skips telemetry on a restart for the same reason as above: its client was started
            // the first time.
            continue;
        }
        gw_start_all(meas[i].gw_client);
        meas_led_set(MEAS_LED_LISTS_STARTED);
    }
    // Set after both loops, because each of them still has to let telemetry through on the first
    // start.
    telemetry_block_initialized = 1;
}

// ---- stop ---------------------------------------------------------------------------------

namespace {

// False only for blocks of slot 1 while telemetry is to be kept.
bool affected(const meas_app_block_t* b, int keepTelemetry) {
    return !(keepTelemetry != 0 && b->index == 1);
}

// A status or lap block waiting for its final record would hold up the stop. If its slot never
// wrote a file, there is nowhere to put that record, so the wait is cancelled.
void clearFinalPendingOfUnwritten(int keepTelemetry) {
    for (int r = 11; r <= 13; ++r) {
        for (meas_app_block_t* b = meas_app_measlist[r]; b != nullptr; b = b->next) {
            if (affected(b, keepTelemetry) && b->slot->store.fileWritten == 0) {
                b->store.sbFlags &= static_cast<uint8_t>(~MEAS_SB_FINAL_PENDING);
            }
        }
    }
}

}  // namespace

// Works in two stages: what can stop now is stopped, and blocks still online are slowed to 0 and
// finish later. The return value is 0xFFFF on each path and says nothing about completion;
// meas_app_blkstopreq does, being raised while blocks remain listed.
uint16_t meas_app_measstop(int keepTelemetry) {
    // The PID list is emptied.
    meas_app_pidlist_delete(keepTelemetry);
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        if (keepTelemetry != 0 && i == 1) {
            continue;
        }
        meas_app_meas_t& m = meas[i];
        // The slot's counters are reset and its condition blocks stopped.
        m.start_cnt = m.reply_cnt = m.reply_errcnt = 0;
        // Takes the head of the list each time and relies on meas_app_blockstop to unlink it.
        // Without the check at the end, a block that stayed in the list would keep this loop
        // running for ever.
        while (meas_app_condlist[i] != nullptr) {
            meas_app_block_t* b = meas_app_condlist[i];
            meas_app_blockstop(b);
            m.cnt_cond_stopped++;
            if (meas_app_condlist[i] == b) {
                break;  // not unlinked: never stop the same block twice
            }
        }
    }
    // Every data block, from the last measurement list to the first: an offline block (or one in
    // error) stops now, an online one is slowed to 0; a status block and the slot wait for the
    // final write.
    for (int r = 19; r >= 0; --r) {
        meas_app_block_t* b = meas_app_measlist[r];
        while (b != nullptr) {
            // Read before the block is touched, since stopping it can take it out of the list.
            meas_app_block_t* next = b->next;
            if (affected(b, keepTelemetry)) {
                // An offline block or one in error will not confirm a change of speed, so waiting
                // for it would never end. Its status blocks still stay listed, because their last
                // record is written by this unit.
                if ((b->state & (MEAS_ST_OFFLINE | MEAS_ST_ERROR)) != 0) {
                    if ((b->kind & MEAS_BLK_SB) != 0) {
                        b->store.sbFlags |= MEAS_SB_FINAL_PENDING;
                        b->slot->run_flags |= MEAS_RUN_STOPPING;
                        b->slot->store.stopping = 1;
                    } else {
                        meas_app_blockstop(b);
                    }
                } else {
                    // A result of 0 means that the request failed. This is only logged, and the
                    // block is marked as stopping all the same.
                    if (meas_app_set_blockspeed(b, 0) == 0) {
                        syslogx(LOG_WARN_152_P,
                                "m0%d, BLK#%d failed to stop data blk, before killing. PID %X, "
                                "Raster %d",
                                static_cast<int>(b->index) + 1, b->global_id, b->pid,
                                b->cfg != nullptr ? static_cast<int>(b->cfg->raster) : -1);
                    }
                    if ((b->kind & MEAS_BLK_SB) != 0) {
                        b->store.sbFlags |= MEAS_SB_FINAL_PENDING;
                    }
                    b->slot->run_flags |= MEAS_RUN_STOPPING;
                    b->slot->store.stopping = 1;
                }
            }
            b = next;
        }
    }
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        if (keepTelemetry != 0 && i == 1) {
            continue;
        }
        // The FIFO condition blocks stop.
        while (meas_app_blkcondlist[i] != nullptr) {
            meas_app_block_t* b = meas_app_blkcondlist[i];
            meas_app_blockstop(b);
            meas[i].cnt_fifocond_stopped++;
            if (meas_app_blkcondlist[i] == b) {
                break;
            }
        }
    }
    // The global start conditions fall.
    meas_globcond_m01 = 0;
    meas_globcond_m03 = 0;
    // Telemetry stops with its blocks, unless it is kept.
    if (keepTelemetry == 0 && meas[1].config != nullptr) {
        tele_app_stop();
        meas_app_meas_t& m = meas[1];
        const uint32_t total =
            static_cast<uint32_t>(m.config->num_blocks) + m.config->num_conditions;
        for (uint32_t k = 0; k < total; ++k) {
            if ((m.blocks[k].kind & MEAS_BLK_TELE) != 0) {
                meas_app_blockstop(&m.blocks[k]);
                m.cnt_tele_stopped++;
            }
        }
        // Only telemetry loses its started flag at this point; the flags of the other slots are
        // not touched by this function.
        m.run_flags &= ~MEAS_RUN_STARTED;
    }
    // Blocks still listed finish the stop later through the block stop request; where only the
    // lap and status-block lists (11 to 13) hold blocks, those of a file never written have no
    // final record to write.
    bool others = false;
    for (int r = 0; r < 20; ++r) {
        if ((r < 11 || r > 13) && meas_app_measlist[r] != nullptr) {
            others = true;
        }
    }
    // The stop stays open while any list outside 11 to 13 holds a block. The final-record flags
    // are left alone in this case, since data may still arrive and be written.
    if (others) {
        meas_app_blkstopreq = 1;
        return 0xFFFF;
    }
    if (meas_app_measlist[11] != nullptr || meas_app_measlist[12] != nullptr ||
        meas_app_measlist[13] != nullptr) {
        // The waits are cancelled before the request is raised, so whoever serves the request
        // already finds the flags in their final state.
        clearFinalPendingOfUnwritten(keepTelemetry);
        meas_app_blkstopreq = 1;
        syslogx(LOG_SEV_ERR, "meas_app_measstop RETURN all_special_blk_stopped, blkstopreq!!");
        return 0xFFFF;
    }
    // Every block was offline, in error or never started: no drain completes this stop.
    meas_app_stopcomplete(keepTelemetry);
    return 0xFFFF;
}

// For a loss of power: the files are closed straight away, without stopping the blocks or waiting
// for them to drain. powerdown then stays at 1 until meas_app_ini runs again.
void meas_app_fastmeasstop() {
    MeasAppStore_closeAllFilesFast();
    bool written = false;
    for (auto& m : meas) {
        written = written || m.store.fileWritten == 1;
    }
    // The fragment trigger is set only if at least one slot has written a file; otherwise there is
    // no file that a following fragment could continue.
    if (written) {
        LapOutFra_setFragmentTrig(0);
    }
    powerdown = 1;
    meas_app_faststopreq = 0;
}

// ---- destroy ------------------------------------------------------------------------------

int meas_app_measdestroy() {
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        meas_app_meas_t& m = meas[i];
        if (m.config == nullptr) {
            continue;
        }
        // The takes only wait out a callback still holding a lock; the slot is torn down (and
        // both locks deleted) whether or not they succeed, so their results change nothing here.
        (void)semTake(m.lock_cond, WAIT_FOREVER);
        (void)semTake(m.lock_data, WAIT_FOREVER);
        // The client is disconnected before the blocks are freed, because its callbacks work on
        // them.
        if (m.gw_client != nullptr) {
            gw_disconnect(m.gw_client);
        }
        // The event logger writes into the pipeline: it goes before the pipeline does.
        if (m.store.eventLogger != 0 && sbPeers.eventLoggerDelete != nullptr) {
            sbPeers.eventLoggerDelete(m.store.eventLogger);
        }
        m.store.eventLogger = 0;
        // These three handles are copied out because releaseSlot wipes the slot. The pipeline is
        // deleted after the blocks' store data, and the locks last, so they are held through the
        // whole teardown.
        const MeasPreTrigHandle pretrig = m.store.pipeline;
        RtosSem* lockCond = m.lock_cond;
        RtosSem* lockData = m.lock_data;
        releaseSlot(m, m.config);
        meas_app_PreTrigDelete(pretrig);
        semDelete(lockCond);
        semDelete(lockData);
        ALL_SBLK_CONTROLLERS[i] = 0;
        if (i == 1) {
            meas_app_tele_clear();
        }
    }
    // Cleared even if no slot had a configuration, so a destroy request with nothing to destroy
    // does not stay pending.
    meas_app_destroyreq = 0;
    // Lets the next start include telemetry again, whose blocks have just been freed.
    telemetry_block_initialized = 0;
    return 1;
}

// ---- small queries ------------------------------------------------------------------------

uint8_t meas_app_getMeasStopped(int index) {
    if (index < 0 || index >= MEAS_APP_SLOTS) {
        return 0;
    }
    return (meas[index].slot_flags & MEAS_SLOT_STOPPED_BY_COND) != 0 ? 1 : 0;
}

// Looks at slot 0 alone, so a measurement present only in slot 1 or 2 gives 0.
uint8_t meas_app_get_meas_state_sb() {
    return (meas[0].slot_flags & MEAS_SLOT_CREATED) != 0 ? 1 : 0;
}

bool meas_app_created() {
    for (const auto& m : meas) {
        if (m.config != nullptr) {
            return true;
        }
    }
    return false;
}

void meas_app_saveblock_lap() {}

uint32_t meas_app_get_sbblkcnt(int index) {
    return index >= 0 && index < MEAS_APP_SLOTS ? meas[index].cnt_sblap_started : 0;
}

uint32_t meas_app_get_lrblkcnt(int index) {
    return index >= 0 && index < MEAS_APP_SLOTS ? meas[index].cnt_lap_started : 0;
}

// Writes into the caller's buffer and returns it. The longest result is "R:0x" with eight hex
// digits, 13 bytes with the terminator, so the callers' 16 bytes are enough. Raster 11 gives
// "Lap", 19 gives "Off", and 13, which has no name, gives "R:0xD".
char* convraster2ascii(uint32_t raster, char* buffer) {
    static const char* const names[] = {"1ms",   "2ms",   "5ms", "10ms", "20ms", "50ms",  "100ms",
                                        "200ms", "500ms", "1s",  "Sync", "Lap",  "SB-Lap"};
    if (raster <= 12) {
        strcpy(buffer, names[raster]);
    } else if (raster == 19) {
        strcpy(buffer, "Off");
    } else {
        sprintf(buffer, "R:0x%X", raster);
    }
    return buffer;
}

// The first matching bit wins, so a status block that is also marked as data is shown as DATA.
// TELE is what remains when none of the three bits is set.
const char* meas_app_kindname(const meas_app_block_t* b) {
    if ((b->kind & MEAS_BLK_COND) != 0) {
        return "COND";
    }
    if ((b->kind & MEAS_BLK_FIFOCOND) != 0) {
        return "FIFOCOND";
    }
    if ((b->kind & MEAS_BLK_DATA) != 0) {
        return "DATA";
    }
    return "TELE";
}

// ---- prints -------------------------------------------------------------------------------

void meas_app_print_measstate() {
    rtp_printf("meas_app_startreq          = %i \n", meas_app_startreq.load());
    rtp_printf("meas_app_stopreq           = %i \n", meas_app_stopreq.load());
    rtp_printf("meas_app_blkstopreq        = %i \n", meas_app_blkstopreq.load());
    rtp_printf("meas_app_reinitreq         = %i \n", meas_app_reinitreq.load());
    rtp_printf("meas_app_destroyreq        = %i \n", meas_app_destroyreq.load());
    rtp_printf("meas_app_running           = %i \n", meas_app_running.load());
    rtp_printf("meas_app_hstinitreq        = %i \n", meas_app_hstinitreq.load());
    rtp_printf("meas_app_lapstate_ok       = %i \n", LapOutFra_isValid());
    rtp_printf("remotectrl_remotestart_lock = %i \n\n", meas_app_get_remotectrl_remotestart_lock());
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        const meas_app_meas_t& m = meas[i];
        if (m.config == nullptr) {
            rtp_printf("%s not found \n\n", SLOT_LABEL[i]);
            continue;
        }
        uint32_t chassis = 0, chassisCond = 0;
        const uint32_t total =
            static_cast<uint32_t>(m.config->num_blocks) + m.config->num_conditions;
        for (uint32_t k = 0; k < total; ++k) {
            // Blocks with a PID of 20 or more are counted as chassis blocks here on each print,
            // while the engine figures come from counters kept in the slot.
            if (m.blocks[k].pid >= 20) {
                chassis++;
                if ((m.blocks[k].kind & (MEAS_BLK_COND | MEAS_BLK_FIFOCOND)) != 0) {
                    chassisCond++;
                }
            }
        }
        rtp_printf("%s loaded \n", SLOT_LABEL[i]);
        rtp_printf("configured blocks          = %u \n", static_cast<unsigned>(total));
        rtp_printf("started                    = %i \n",
                   (m.run_flags & MEAS_RUN_STARTED) != 0 ? 1 : 0);
        rtp_printf("start_cnt                  = %u \n", static_cast<unsigned>(m.start_cnt));
        rtp_printf("reply_cnt                  = %u \n", static_cast<unsigned>(m.reply_cnt));
        rtp_printf("reply_errcnt               = %u \n", static_cast<unsigned>(m.reply_errcnt));
        // Prints the inverse of the flag: YES means that the slot is not being held back by its
        // global start conditions.
        rtp_printf("condition valid            = %s \n",
                   (m.slot_flags & MEAS_SLOT_STOPPED_BY_COND) == 0 ? "YES" : "NO");
        rtp_printf("samples                    = %u \n", static_cast<unsigned>(m.samples));
        rtp_printf("ENGINE blks:%i w/ cond blks:%i, CHASSIS blks :%i w/ cond blks: %i\n\n",
                   m.engine_blocks, m.engine_cond_blocks, static_cast<int>(chassis),
                   static_cast<int>(chassisCond));
    }
    measure::store::driveFaultPrint();
    // While a stop is unfinished, the blocks still in the measurement lists are the ones it waits
    // for, so they are printed to show what holds it up.
    if (meas_app_blkstopreq == 1) {
        rtp_printf("Blockstoprequest not finished\n");
        for (int r = 19; r >= 0; --r) {
            for (meas_app_block_t* b = meas_app_measlist[r]; b != nullptr; b = b->next) {
                char rn[16];
                rtp_printf(
                    " Block not stopped! m0%d PID: 0x%X, Type: %s, BLK #%d, Ch #%d, "
                    "Raster: %s\n",
                    static_cast<int>(b->index) + 1, b->pid, meas_app_kindname(b), b->global_id,
                    static_cast<int>(b->cfg->num_items), convraster2ascii(b->cfg->raster, rn));
            }
        }
    }
}
