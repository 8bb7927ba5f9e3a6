// Logging blocks at run time: the gateway's data and no-data callbacks, the FIFO requests of a
// confirmed block, the raster drains into the file store, the start and stop conditions, the
// fragmentation by size, time and USB insertion, and the once-a-second indicators.
#include <cstring>
#include <ctime>

#include "bus/gw_meas.h"
#include "bus/tele_app.h"
#include "compute/lapoutfra.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "logging/cfg_system.h"
#include "logging/meas_app.h"
#include "logging/meas_app_drive.h"
#include "logging/meas_app_raster_internal.h"
#include "logging/meas_app_tele_internal.h"
#include "logging/meas_fifo.h"
#include "logging/meas_led_internal.h"
#include "platform/rtos/rtos.h"

// Raised by meas_app_gw_cbData on a gateway error and taken back by meas_app_check_datatimeout, so
// one error shows for one check and must recur to keep showing.
uint8_t datatimeout = 0;
// Raw to packed size in tenths, index 0 for m01 and 1 for m03; 0 when no packed bytes were
// counted.
uint8_t meas_rec_compression[2];
uint16_t meas_rec_rate[2];

const MeasAppSbPeers& meas_app_sbPeers();

// Filled by index so that the order of the GW_CB_ constants does not matter; entries not named
// here stay zero from the value initialisation.
const gw_callback_list_t meas_app_callbacks = [] {
    gw_callback_list_t t{};
    t.entry[GW_CB_DATA] = {meas_app_gw_cbData, 0};
    t.entry[GW_CB_START] = {meas_app_gw_cbStart, 100};
    t.entry[GW_CB_NODATA] = {meas_app_gw_cbTout, 0};
    return t;
}();

namespace {

uint16_t getBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The bytes are widened before shifting: a first byte of 0x80 or more shifted by 24 as a plain int
// would run into the sign bit.
uint32_t getBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

char* rasterName(const meas_app_block_t* b, char* buf) {
    return convraster2ascii(b->cfg->raster, buf);
}

}  // namespace

// The context is the block itself. Every path returns 1, so the outcome shows only in the block's
// state, its target buffer or FIFO, and the log.
uint16_t meas_app_gw_cbData(uint32_t error, void* sample, void* context) {
    auto* b = static_cast<meas_app_block_t*>(context);
    if (b == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_gw_cbData: zero pointer for container!");
        return 1;
    }
    // A gateway error marks the block's data as missing.
    if (error != GW_NO_ERROR) {
        // Condition and telemetry blocks carry their own error state. Other kinds, FIFO conditions
        // included, only raise the common timeout flag, and only while started and not paused,
        // because a paused block is not expected to deliver.
        if ((b->kind & MEAS_BLK_COND) != 0) {
            b->cond_state = -1;
        } else if ((b->kind & MEAS_BLK_TELE) != 0) {
            b->tele_state = -1;
        } else if ((b->state & MEAS_ST_STARTED) != 0 && (b->state & MEAS_ST_PAUSED) == 0) {
            datatimeout = 1;
        }
        return 1;
    }
    if (sample == nullptr) {
        syslogx(LOG_ERR_152_P,
                "meas_app_gw_cbData: zero pointer for databuffer! %d for m0%d, BLK #%d, PID 0x%X",
                static_cast<int>(error), static_cast<int>(b->index) + 1, b->global_id, b->pid);
        return 1;
    }
    const auto* s = static_cast<const uint8_t*>(sample);
    char rn[16];
    // Samples go only to blocks that are started and counted, each to its kind's target.
    if ((b->state & (MEAS_ST_STARTED | MEAS_ST_COUNTED)) == (MEAS_ST_STARTED | MEAS_ST_COUNTED)) {
        if ((b->kind & MEAS_BLK_DATA) != 0) {
            // During a fast stop or power-down new records are dropped here, before the FIFO, so
            // that the drain gets no further work.
            if (meas_app_faststopreq == 0 && powerdown == 0) {
                fifo_data_put(b->data_fifo_id, s);
            }
        } else if ((b->kind & MEAS_BLK_FIFOCOND) != 0) {
            fifo_condition_put(b->cond_fifo_id, s);
        } else if ((b->kind & MEAS_BLK_COND) != 0) {
            if (b->cond_buffer != nullptr) {
                // Only the newest sample is kept, each one overwriting the last. The buffer must
                // hold rec_size bytes; meas_app_check_measconditions reads it as a 4-byte
                // big-endian time stamp followed by the value.
                memcpy(b->cond_buffer, s, b->cfg->rec_size);
                b->cond_state = 1;
                // One good sample restarts the error count, so the limit of 200 in
                // meas_app_check_measconditions applies to checks without a good sample in
                // between.
                b->cond_errors = 0;
            }
        } else if ((b->kind & MEAS_BLK_TELE) != 0) {
            if (b->tele_buffer != nullptr) {
                memcpy(b->tele_buffer, s, b->cfg->rec_size);
                b->tele_state = 1;
                if (b->tele_entry != nullptr) {
                    // The entry is published only after the copy, so telemetry is not pointed at a
                    // buffer that has never been filled. meas_app_tele_detach takes both fields
                    // back before the buffer goes.
                    b->tele_entry->newest = b->tele_buffer;
                    b->tele_entry->started = 1;
                }
            }
        } else {
            syslogx(LOG_ERR_152_P,
                    "<meas_app_gw_cbData> unhandled data type: m0%d PID: 0x%X, Type: %s, BLK #%d, "
                    "Ch #%d, Raster: %s",
                    static_cast<int>(b->index) + 1, b->pid, meas_app_kindname(b), b->global_id,
                    static_cast<int>(b->cfg->num_items), rasterName(b, rn));
        }
        return 1;
    }
    // A sample for a block that is not running.
    syslogx(LOG_ERR_152_P, "meas_app_gw_cbData(): oh mist, illegal databuffer 0x%x",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(sample)));
    syslogx(LOG_ERR_152_P,
            "<meas_app_gw_cbData> unhandled data type: m0%d PID: 0x%X, Type: %s, BLK #%d, Ch #%d, "
            "Raster: %s",
            static_cast<int>(b->index) + 1, b->pid, meas_app_kindname(b), b->global_id,
            static_cast<int>(b->cfg->num_items), rasterName(b, rn));
    return 1;
}

// Only reports the loss and return of condition blocks; it changes no block state. The error
// marking itself is done in meas_app_gw_cbData. GW_NO_ERROR here means that the data came back.
uint16_t meas_app_gw_cbTout(uint32_t error, void* pidp, void* context) {
    auto* b = static_cast<meas_app_block_t*>(context);
    if (pidp == nullptr || b == nullptr) {
        syslogx(LOG_ERR_P, "meas_app_gw_cbTout: invalid arguments, errorstate %d  ",
                static_cast<int>(error));
        return 0;
    }
    if ((b->kind & (MEAS_BLK_COND | MEAS_BLK_FIFOCOND)) == 0) {
        return 0;
    }
    const unsigned pid = *static_cast<const uint16_t*>(pidp);
    const int k = b->kind;
    // Splits the kind into single digits for the log: a kind of 0x14 prints as sb1 meas0 fifocond1
    // cond0 tele0.
    const int sb = (k & 0x10) != 0, me = (k & 0x08) != 0, fc = (k & 0x04) != 0,
              co = (k & 0x02) != 0, te = (k & 0x01) != 0;
    if (error == GW_NO_DATA) {
        syslogx(LOG_ERR_P,
                "meas_app_gw_cbTout: PID:0x%X timeout, type(sb%d meas%d fifocond%d cond%d tele%d) ",
                pid, sb, me, fc, co, te);
    } else if (error != GW_NO_ERROR) {
        syslogx(LOG_ERR_P,
                "meas_app_gw_cbTout: PID:0x%X errorstate %d, type(sb%d meas%d fifocond%d cond%d "
                "tele%d) ",
                pid, static_cast<int>(error), sb, me, fc, co, te);
    } else {
        syslogx(LOG_WARN_P,
                "meas_app_gw_cbTout: PID:0x%X back online, type(sb%d meas%d fifocond%d cond%d "
                "tele%d) ",
                pid, sb, me, fc, co, te);
    }
    return 0;
}

// The gateway hands the provider's latencies as one big-endian word per item.
int meas_app_fifoconditionrequest(meas_app_block_t* b, const uint8_t* start) {
    // A condition has a single value, so only item 0 and the first latency word are used. Without
    // latencies the offset is 0.
    meas_fifo_cond_req_t r{};
    r.fifo_id = b->cond_fifo_id;
    r.size = b->cfg->item_size[0];
    r.time_offset = start != nullptr ? getBe16(start) : 0;
    r.raster = static_cast<uint16_t>(b->cfg->raster);
    r.pid = b->pid;
    r.blk_num = b->global_id;
    r.latency = b->cfg->pretrigger;
    return fifo_condition_request(&r);
}

int meas_app_fifodatarequest(meas_app_block_t* b, const uint8_t* start) {
    static meas_fifo_data_req_t r;  // large; built on the gateway's task, one at a time
    // The static request still holds the block before; without this reset, a block with fewer
    // items would inherit old sizes and latencies behind its own.
    r = meas_fifo_data_req_t{};
    r.fifo_id = b->data_fifo_id;
    r.num_items = static_cast<uint16_t>(b->cfg->num_items);
    for (uint32_t i = 0; i < b->cfg->num_items && i < MEAS_FIFO_MAX_ITEMS; ++i) {
        r.item_size[i] = b->cfg->item_size[i];
        // Two bytes per item: the latency of item 3 comes from bytes 6 and 7. The loop bound keeps
        // the writes inside the request's arrays.
        r.latency[i] = start != nullptr ? getBe16(start + 2 * i) : 0;
    }
    r.raster = static_cast<uint16_t>(b->cfg->raster);
    r.false_div = b->cfg->false_div;
    r.true_div = b->cfg->true_div;
    r.cond_used = b->cond_used;
    r.pid = b->pid;
    r.blk_num = b->global_id;
    return fifo_data_request(&r);
}

void meas_app_store_block_sb(meas_app_block_t* block, const uint8_t* record) {
    const auto& sb = meas_app_sbPeers();
    // The peer function is optional; without one the record has left the FIFO and is not stored.
    if (sb.sb_store_block_dyn != nullptr) {
        sb.sb_store_block_dyn(block, record);
    }
}

// Drains one raster completely: each block's FIFO is emptied record by record into its store, and
// a block whose slot is stopping is stopped only after its FIFO has run out.
void meas_app_saveblock(uint32_t raster) {
    // A fast stop comes before the checks below, so it is carried out even with an invalid lap
    // state or on power-down.
    if (meas_app_faststopreq == 1) {
        meas_app_fastmeasstop();
        return;
    }
    // Nothing is stored without a valid lap state, on power-down or for an unknown raster.
    if (LapOutFra_isValid() == 0 || powerdown == 1 || raster >= 20) {
        return;
    }
    uint8_t buffer[MEAS_APP_DRAIN_BUFFER];
    // Records of the lap rasters are fetched without a time stamp. Their ts stays 0, so they never
    // set the slot's firstTs.
    const bool lapRaster = raster == MEAS_RASTER_LAP || raster == MEAS_RASTER_SBLAP;
    // Drain the FIFO of every block of this raster into its store.
    meas_app_block_t* b = meas_app_measlist[raster];
    while (b != nullptr) {
        // The successor is fetched first, so that the walk does not depend on the block's link
        // after meas_app_blockstop.
        meas_app_block_t* next = b->next;
        // 0xFFFF marks a block without a data FIFO.
        if (b->data_fifo_id == 0xFFFF) {
            b = next;
            continue;
        }
        meas_app_meas_t* m = b->slot;
        int got = 0;
        bool fast = false;
        for (;;) {
            uint32_t ts = 0;
            // The last result outlives the loop on purpose: the code after it must tell a FIFO
            // with records not yet due from one that has nothing left.
            got = fifo_data_get(b->data_fifo_id, buffer, sizeof buffer, lapRaster ? 0 : 1,
                                lapRaster ? nullptr : &ts);
            if (got < 1) {
                break;
            }
            b->store.lastTs = ts;
            // A firstTs of 0 means that nothing has been stored yet. The first record with a time
            // stamp from any block of the slot sets it, and meas_app_checkFragmentTrigOnUSBEvent
            // uses it to see whether there is anything to cut.
            if (ts != 0 && m->store.firstTs == 0) {
                m->store.firstTs = ts;
                syslogx(LOG_INFO_P,
                        "meas_app_saveblock(): starting measurement m0%d with timestamp: %d",
                        static_cast<int>(b->index) + 1, static_cast<int>(ts));
            }
            if ((b->kind & MEAS_BLK_SB) != 0) {
                meas_app_store_block_sb(b, buffer);
            } else {
                meas_app_store_block(&b->store, buffer);
            }
            m->samples++;
            // The request is looked at again after each record, so a long backlog cannot delay a
            // fast stop. The remaining blocks are left alone, and the stop itself runs from the
            // top of a later call.
            if (meas_app_faststopreq == 1) {
                fast = true;
                break;
            }
        }
        if (fast) {
            return;
        }
        // Records still held back keep a stopping block alive until they are stored.
        if (got == MF_ERR_NOT_DUE) {
            // A conditional block may get no record for a long time, so its file is checked for
            // closing without one.
            if (b->cond_used != 0) {
                meas_app_store_block_close_check_only(&b->store);
            }
        } else if ((m->run_flags & MEAS_RUN_STOPPING) != 0 &&
                   !((b->kind & MEAS_BLK_SB) != 0 &&
                     (b->store.sbFlags & MEAS_SB_FINAL_PENDING) != 0)) {
            meas_app_blockstop(b);
        }
        b = next;
    }
}

// ---- conditions ---------------------------------------------------------------------------

namespace {

// The switch position at the last check, so that the counters are reset once per 0 to 1 change and
// not as long as the switch is on.
uint8_t testbenchSwitch = 0;

// Starts or stops the gateway delivery of a slot's blocks. Condition blocks are passed over: if
// they were stopped too, the condition that should restart the slot could no longer be seen.
void setSpeedOfSlot(int i, bool run) {
    meas_app_meas_t& m = meas[i];
    // The data blocks and the condition blocks share one array, so its length is the sum of both
    // counts.
    const uint32_t total = static_cast<uint32_t>(m.config->num_blocks) + m.config->num_conditions;
    for (uint32_t k = 0; k < total; ++k) {
        meas_app_block_t& b = m.blocks[k];
        if ((b.kind & (MEAS_BLK_COND | MEAS_BLK_FIFOCOND)) != 0 ||
            ((b.kind & MEAS_BLK_SB) != 0 && b.cfg->raster == MEAS_RASTER_SBLAP) ||
            b.list_handle == 0) {
            continue;
        }
        const uint8_t ok = meas_app_set_blockspeed(&b, run ? 1 : 0);
        if (run) {
            if (ok) {
                syslogx(LOG_DEBUG_152_P, "m0%d, BLK #%d started", i + 1, b.global_id);
            } else {
                syslogx(LOG_WARN_152_P, "m0%d, BLK#%d start returned error.", i + 1, b.global_id);
            }
        } else if (ok) {
            syslogx(LOG_DEBUG_152_P, "m0%d, BLK #%d stopped", i + 1, b.global_id);
        } else {
            syslogx(LOG_WARN_152_P, "m0%d, BLK#%d stop returned error.", i + 1, b.global_id);
        }
    }
}

}  // namespace

// Works in three steps per slot under lock_cond: samples become bits in cond_values, the decisive
// bit becomes the slot's global condition, and a change of that condition starts or stops the slot
// or drives its pretrigger pipeline.
void meas_app_check_measconditions() {
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        meas_app_meas_t& m = meas[i];
        if ((m.slot_flags & MEAS_SLOT_CREATED) == 0 || m.config == nullptr ||
            m.config->glob_start_mask == 0 || meas_app_condlist[i] == nullptr) {
            continue;
        }
        if (semTake(m.lock_cond, WAIT_FOREVER) != OK) {
            SYSLOGX_FLOOD(LOG_ERR_P, "meas_app_check_measconditions() semTake failed errno %X",
                          errnoGet());
            continue;
        }
        // Update each condition bit from its block's newest sample.
        const uint32_t now = time_getTimestamp();
        for (meas_app_block_t* b = meas_app_condlist[i]; b != nullptr; b = b->next) {
            // -1 means no verdict and leaves the bit as it was, for example before the first
            // sample or with an implausible time stamp.
            int value = -1;
            if (b->cond_state == -1 && powerdown == 0) {
                // Missing data keeps the last verdict for 200 checks. From the 201st on the bit is
                // forced to 1, once the application clock has reached 2 seconds, so a dead
                // condition source does not hold recording back for good.
                if (b->cond_errors < 200) {
                    b->cond_errors++;
                } else {
                    struct timespec t {};
                    clock_appltime(&t);
                    if (t.tv_sec >= 2) {
                        value = 1;
                    }
                }
            } else if (b->cond_state == 1 && b->cond_buffer != nullptr) {
                const uint32_t ts = getBe32(b->cond_buffer);
                // The signed difference stays right when the counter wraps. With now at 5000 a
                // stamp of 6000 is still accepted and 6001 is refused; stamps from the past pass.
                if (static_cast<int32_t>(ts - now) > 1000) {
                    syslogx(LOG_DEBUG_152_P,
                            "meas_app_check_measconditions: Illegal condition timestamp! m0%d, "
                            "BLK #%d, PID 0x%X, %u >> %u",
                            i + 1, b->global_id, b->pid, ts, now);
                } else {
                    const uint8_t* v = b->cond_buffer + 4;
                    // Any non-zero byte makes the condition true, so byte order does not matter.
                    // Other item sizes give no verdict.
                    switch (b->cfg->item_size[0]) {
                        case 1:
                            value = v[0] != 0;
                            break;
                        case 2:
                            value = (v[0] | v[1]) != 0;
                            break;
                        case 4:
                            value = (v[0] | v[1] | v[2] | v[3]) != 0;
                            break;
                        default:
                            break;
                    }
                }
            }
            if (value == 1) {
                m.cond_values |= b->own_cond_bit;
            } else if (value == 0) {
                m.cond_values &= ~b->own_cond_bit;
            }
        }
        // The slot's global condition.
        const bool glob = (m.cond_values & m.decisive_cond_bit) != 0;
        if (glob) {
            m.slot_flags |= MEAS_SLOT_GLOBCOND;
        } else {
            m.slot_flags &= static_cast<uint16_t>(~MEAS_SLOT_GLOBCOND);
        }
        if (m.config->pretrigger_time <= 0 || i == 1) {
            // Without pretrigger the condition stops and restarts the slot directly.
            if (i == 0) {
                meas_globcond_m01 = glob ? 1 : 0;
            } else if (i == 2) {
                meas_globcond_m03 = glob ? 1 : 0;
            }
            // Equality means a mismatch: true while stopped calls for a start, false while running
            // for a stop. In both cases the old stopped flag is also the wanted run direction, and
            // the flag is then flipped. Otherwise the slot already fits its condition.
            const bool stopped = (m.slot_flags & MEAS_SLOT_STOPPED_BY_COND) != 0;
            if (glob == stopped) {
                setSpeedOfSlot(i, stopped);
                m.slot_flags ^= MEAS_SLOT_STOPPED_BY_COND;
            }
        } else {
            // With pretrigger an edge of the condition triggers or arms the pipeline.
            uint8_t& stored = i == 0 ? meas_globcond_m01 : meas_globcond_m03;
            if (stored == 0 && glob) {
                meas_app_PreTrigTrigger(m.store.pipeline);
                m.slot_flags &= static_cast<uint16_t>(~MEAS_SLOT_STOPPED_BY_COND);
            } else if (stored == 1 && !glob) {
                meas_app_PreTrigArm(m.store.pipeline);
                m.slot_flags |= MEAS_SLOT_STOPPED_BY_COND;
            }
            stored = glob ? 1 : 0;
        }
        semGive(m.lock_cond);
    }
    // The indicator bit is cleared to report a stop and set otherwise, the same sense as
    // MEAS_LED_NO_DATA_ERROR.
    if (meas_app_getMeasStopped(0) || meas_app_getMeasStopped(2)) {
        meas_led_clr(MEAS_LED_STOPPED_BY_COND);
    } else {
        meas_led_set(MEAS_LED_STOPPED_BY_COND);
    }
    if (cal_OUTINGCTR_MODE() == 1) {
        const uint8_t sw = cal_OUTINGCTR_MODE_TESTBENCH_RESET();
        if (testbenchSwitch == 0 && sw == 1) {
            LapOutFraState s{};
            LapOutFra_getState(&s);
            syslogx(LOG_INFO_152_P, "Testbenchmode, resetting counters from Lap/Out %d/%d to 1/1",
                    s.lap, s.outing);
            LapOutFra_setLapOutCnt(1, 1, time_getTimestamp());
        }
        testbenchSwitch = sw;
    }
}

// ---- fragmentation ------------------------------------------------------------------------

void meas_app_clearsegmentation() {
    meas_app_PreTrigTriggerFragment(meas[0].store.pipeline);
    meas_app_PreTrigTriggerFragment(meas[2].store.pipeline);
}

void meas_app_setForcedFrag(int index) {
    if (index >= 0 && index < MEAS_APP_SLOTS) {
        meas[index].store.forcedFragmentReq = 1;
    }
}

// Asks m01 first and m03 only when m01 is not due, but always cuts both, so that their fragments
// stay in step. A result of 1 stands for size, any other non-zero one for time.
void meas_app_checksegmentation() {
    int due = meas_app_PreTrigCheckFragment(meas[0].store.pipeline);
    if (due == 0) {
        due = meas_app_PreTrigCheckFragment(meas[2].store.pipeline);
    }
    if (due == 0) {
        return;
    }
    meas[0].store.forcedFragmentReq = 1;
    meas[2].store.forcedFragmentReq = 1;
    meas_app_clearsegmentation();
    LapOutFra_setFragmentTrig(time_getTimestamp());
    // Used for the message only: a setting of 2 is logged as 2048 kbytes.
    const uint32_t kbytes = static_cast<uint32_t>(cal_FILEFRAGMENTATION_SIZE()) * 1024;
    const uint32_t seconds = cal_FILEFRAGMENTATION_TIME();
    if (due == 1) {
        syslogx(LOG_INFO_152_P, "meas_app: Fragmentation because of size (%d kbytes)",
                static_cast<int>(kbytes));
    } else {
        syslogx(LOG_INFO_152_P, "meas_app: Fragmentation because of time (%d s)",
                static_cast<int>(seconds));
    }
}

namespace {
bool usbAvailable = false;
// Stays true until an insertion has been handled; while it is true, no copy is requested.
bool usbFirstEvent = true;
}  // namespace

void meas_app_checkFragmentTrigOnUSBEvent() {
    static const char* const USB = "usb_meas:";
    // Whether the stick is there now, debounced.
    bool avail = usbAvailable;
    const int hw = cfg_meas_getHwIdxFromDrvName(USB);
    if (hw < 0) {
        syslogx(LOG_ERR_P, "LapOutFra_checkFragmentTrigOnUSBEvent() could not map drive %s", USB);
    } else {
        avail = meas_app_driveAvDebounce(USB) == 0;
    }
    // On insertion: close the cut files and copy the last fragment to the stick.
    if (!usbAvailable && avail) {
        meas_app_closeCutFiles(USB);
        MeasAppStore_driveCheckDirectoryFlags(USB);
        if (meas_app_running == 1 && (meas[0].store.firstTs != 0 || meas[2].store.firstTs != 0)) {
            LapOutFraState s{};
            // Read before the fragment trigger below, so that the copy names the fragment being
            // cut and not the one that follows.
            LapOutFra_getState(&s);
            meas[0].store.forcedFragmentReq = 1;
            meas[2].store.forcedFragmentReq = 1;
            meas_app_clearsegmentation();
            LapOutFra_setFragmentTrig(time_getTimestamp());
            if (s.valid == 0) {
                syslogx(
                    LOG_ERR_P,
                    "LapOutFra_checkFragmentTrigOnUSBEvent() lapoutfra invalid, skip file copy");
            } else if (!usbFirstEvent && hw >= 0 &&
                       (cfg_meas_devHwInfo[hw].drive_info & 0x10000u) == 0) {
                // The copy runs later, from the pipeline: the drive name lives as long.
                static char drive[] = "usb_meas:";
                measure::store::CopyFile_t c{s.outing, s.lap, s.absLap, s.fragment, drive, 0};
                meas_app_PreTrigCopyFile(meas[0].store.pipeline, &c);
                if (LOGGING2_TARGET_PARTITION_ram == 0) {
                    meas_app_PreTrigCopyFile(meas[2].store.pipeline, &c);
                }
            }
        }
        // Any insertion seen counts, also one while logging is stopped: the next one copies.
        usbFirstEvent = false;
    }
    // Updated last, because the insertion is recognised by comparing the old state with the new
    // one.
    usbAvailable = avail;
}

// At process start only: a restart of logging keeps what was seen of the stick, so that the
// file cut by pulling the stick is copied when it comes back.
void meas_app_resetUsbEvent() {
    usbFirstEvent = true;
}

// Closes files that still belong to the time before the last lap, outing or fragment change when
// no record has done so. It holds back while any start, stop or re-initialisation request is
// pending.
void meas_app_timeout_close(uint32_t raster) {
    if (meas_app_startreq || meas_app_stopreq || meas_app_reinitreq || meas_app_hstinitreq ||
        meas_app_destroyreq || meas_app_blkstopreq || raster >= 20) {
        return;
    }
    const uint32_t changed = LapOutFra_getTimeStamp();
    const uint32_t now = time_getTimestamp();
    for (meas_app_block_t* b = meas_app_measlist[raster]; b != nullptr; b = b->next) {
        const uint32_t start =
            b->store.file != nullptr ? b->store.file->startTs : MEASAPPSTORE_END_NONE;
        // With a change at 50000, a file begun at 20000 is closed from 60001 on, while one begun
        // exactly at 50000 already belongs to the new section and stays open.
        if (start != 0xFFFFFFFFu && start != changed && now - changed > 10000) {
            syslogx(LOG_DEBUG_152_P, "meas_app_timeout_close pMblk #%d time %u", b->global_id, now);
            meas_app_close_file(&b->store, SB_LAPTRIG);
        }
    }
}

void meas_app_calc_recording_rates() {
    uint32_t* const counters[2][2] = {
        {&meas_data_size_m01_uncompressed, &meas_data_size_m01_compressed},
        {&meas_data_size_m03_uncompressed, &meas_data_size_m03_compressed}};
    for (int k = 0; k < 2; ++k) {
        // Both counters are read and then zeroed, so each call covers the bytes since the call
        // before.
        const uint32_t raw = *counters[k][0];
        const uint32_t packed = *counters[k][1];
        *counters[k][0] = 0;
        *counters[k][1] = 0;
        if (packed == 0) {
            meas_rec_compression[k] = 0;
        } else {
            // 3000 raw bytes packed into 1200 give 25, that is 2.5 to 1. The product needs 64 bits
            // because ten times a large count overflows 32, and the cap keeps the result within
            // one byte.
            const uint64_t c = static_cast<uint64_t>(raw) * 10 / packed;
            meas_rec_compression[k] = static_cast<uint8_t>(c > 255 ? 255 : c);
        }
        // The factor is 20/1024, so 51200 raw bytes give 1000.
        meas_rec_rate[k] = static_cast<uint16_t>(static_cast<double>(raw) * 0.01953125);
    }
    cal_meas_rate_m01() = meas_rec_rate[0];
    cal_meas_rate_m03() = meas_rec_rate[1];
    cal_meas_compression_m01() = meas_rec_compression[0];
    cal_meas_compression_m03() = meas_rec_compression[1];
}

void meas_app_check_datatimeout() {
    if (datatimeout == 1) {
        meas_led_clr(MEAS_LED_NO_DATA_ERROR);
        datatimeout = 0;
    } else {
        meas_led_set(MEAS_LED_NO_DATA_ERROR);
    }
}
