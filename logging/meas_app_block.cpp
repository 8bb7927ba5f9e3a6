// Logging blocks: initialisation, the measurement list of a block at the gateway, the start
// confirmation that requests its FIFO and enters it into its list, the initial list speed, the
// stop of one block with the completion test of a logging stop, and the PID list.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/gw_meas.h"
#include "bus/tele_app.h"
#include "compute/lapoutfra.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "logging/meas_app.h"
#include "logging/meas_app_raster_internal.h"
#include "logging/meas_app_tele_internal.h"
#include "logging/meas_fifo.h"
#include "logging/meas_led_internal.h"
#include "logging/store/store_fault.h"
#include "platform/rtos/rtos.h"

// Takes a logging block from its configuration to a running measurement list at the gateway and
// back again. The path runs from meas_app_blockinit over meas_app_blockstart and the start reply
// in meas_app_gw_cbStart to the initial speed, and ends in meas_app_blockstop. Condition blocks
// enter their list when started; FIFO-condition and data blocks enter theirs on the first good
// reply, after their FIFO was requested. The slots share the raster lists, and a logging stop
// completes once these are empty. State bits in the block keep the slot's reply counters
// consistent when replies repeat or change.
meas_app_block_t* meas_app_measlist[20];
meas_app_block_t* meas_app_condlist[MEAS_APP_SLOTS];
meas_app_block_t* meas_app_blkcondlist[MEAS_APP_SLOTS];

// Running number for data FIFOs: the start reply takes the next one for a block, and
// meas_app_stopcomplete sets it back to 0.
extern uint16_t int_measfifoid;
std::atomic<uint8_t> meas_app_blockspeed_pending{0};
const MeasAppSbPeers& meas_app_sbPeers();

namespace {

// Node tying a block to a PID for the error print. The node is owned by the list, but the block is
// only referenced, so it must outlive any walk that reads it.
struct meas_app_pid_entry_t {
    meas_app_pid_entry_t* prev;
    meas_app_pid_entry_t* next;
    meas_app_block_t* block;
    uint16_t pid;
};
meas_app_pid_entry_t* ext_pidlist = nullptr;

// The block must not be on a list already: its links are overwritten, which would cut the old
// neighbours off.
void pushHead(meas_app_block_t*& head, meas_app_block_t* b) {
    b->prev = nullptr;
    b->next = head;
    if (head != nullptr) {
        head->prev = b;
    }
    head = b;
}

void unlink(meas_app_block_t*& head, meas_app_block_t* b) {
    // A block without a predecessor that is not the head either is on no list, so unlinking it
    // does nothing. This relies on both links being null while a block is unlisted, which
    // meas_app_blockinit and the end of this function ensure.
    bool onList = head == b || b->prev != nullptr;
    if (!onList) {
        return;
    }
    if (b->prev != nullptr) {
        b->prev->next = b->next;
    } else {
        head = b->next;
    }
    if (b->next != nullptr) {
        b->next->prev = b->prev;
    }
    b->prev = b->next = nullptr;
}

// Bytes of a block's address list up to and including its final 0 word. A condition block's
// configuration counts only 12 bytes of its {-size, address, 0, 0}: the gateway checks the list
// whole, so the final word is passed with it.
uint16_t listLength(const BlkInfo* c) {
    // Each group is a nonzero marker, its words and a 0; a 0 in marker position ends the list. For
    // {-size, address, 0, 0} the index goes 1, 2, 3 and stops on the second 0, so 4 words or 16
    // bytes are returned although list_bytes is 12.
    uint32_t i = 0;
    while (i < MEASCFG_LIST_WORDS && c->meas_list[i] != 0) {
        ++i;  // marker
        while (i < MEASCFG_LIST_WORDS && c->meas_list[i] != 0) {
            ++i;
        }
        ++i;  // the group's 0 word
    }
    // The index can end past the array when the last group fills it, so the word count is capped
    // there. A larger configured byte count wins over the counted one.
    const uint32_t words = i < MEASCFG_LIST_WORDS ? i + 1 : MEASCFG_LIST_WORDS;
    return static_cast<uint16_t>(4 * words > c->list_bytes ? 4 * words : c->list_bytes);
}

// Index into the raster lists. Listing and unlinking both go through it, so a block is taken from
// the list it was put on as long as its configured raster does not change in between.
uint32_t blockRaster(const meas_app_block_t* b) {
    return b->cfg != nullptr && b->cfg->raster < 20 ? b->cfg->raster : uint32_t{MEAS_RASTER_NONE};
}

}  // namespace

// The memory comes back zeroed. Size 0 gives null without a log entry and an allocation failure
// gives null with one, so callers have to expect null.
void* buffer_request(uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    void* p = calloc(1, size);
    if (p == nullptr) {
        syslogx(LOG_ERR_152_P, "buffer_request malloc failed");
    }
    return p;
}

void buffer_release(void* buffer) {
    free(buffer);
}

// Sets the block up before its first start and returns 0xFFFF, or 0 for a PID outside 1 to 63. The
// caller must have set the slot, the configuration and the condition kind bits before, because the
// counters and the data kind are derived from them.
uint16_t meas_app_blockinit(meas_app_block_t* b) {
    const uint16_t pid = b->cfg->pid;
    // The rejection comes before anything is counted, so an ignored block does not show up in the
    // slot's engine counters.
    if (pid == 0 || pid >= 64) {
        syslogx(LOG_ERR_P, "meas_app_blockinit(): found illegal pid: %d, block ignored", pid);
        b->pid = 0;
        return 0;
    }
    b->pid = pid;
    meas_app_meas_t* m = b->slot;
    if (pid < 20) {
        m->engine_blocks++;
        if ((b->kind & (MEAS_BLK_COND | MEAS_BLK_FIFOCOND)) != 0) {
            m->engine_cond_blocks++;
        }
    }
    if (m->config->protocol != 0) {
        b->kind |= MEAS_BLK_TELE;
    }
    // MEAS_BLK_SB is not in this mask, so a status block also becomes a data block unless another
    // kind applies. That is how meas_app_blockstop comes to release its data FIFO.
    if ((b->kind & (MEAS_BLK_TELE | MEAS_BLK_COND | MEAS_BLK_FIFOCOND)) == 0) {
        b->kind |= MEAS_BLK_DATA;
    }
    // Without an explicit group (0xFFFF) the hundreds of the block id decide: blk_id 250 gives 250
    // / 100 + 1 = 3. An explicit tele_blk of 4 gives 5.
    b->tele_group = static_cast<uint16_t>(
        (b->cfg->tele_blk == 0xFFFF ? b->cfg->blk_id / 100 : b->cfg->tele_blk) + 1);
    // One-based number of the lowest set bit in the condition mask, 0 when none is set: for a mask
    // of 0x28 the lowest bit is 3, so cond_used becomes 4.
    b->cond_used = 0;
    for (int k = 0; k < 64; ++k) {
        if ((b->cfg->cond_mask >> k) & 1u) {
            b->cond_used = static_cast<uint8_t>(k + 1);
            break;
        }
    }
    b->prev = b->next = nullptr;
    b->state &= static_cast<uint16_t>(~MEAS_ST_ALL);
    b->rec_factor = meas_app_samples_per_rec(b->cfg->raster);
    MeasAppStore_Block& st = b->store;
    st.slot = &m->store;
    st.isData = (b->kind & MEAS_BLK_DATA) != 0 ? 1 : 0;
    st.blkId = static_cast<uint8_t>(b->cfg->blk_id);
    st.blkNum = b->global_id;
    st.recSize = b->cfg->rec_size;
    st.pid = pid;
    st.numItems = static_cast<uint16_t>(b->cfg->num_items);
    MeasAppStore_initData(&st, 64, 4096, b->cfg->rec_size, b->rec_factor, b->cfg->num_align4,
                          b->cfg->num_align2, b->cfg->num_align1);
    return 0xFFFF;
}

// Asks the gateway for the block's measurement list. Returns 0 when there is nothing to measure.
// 0xFFFF only says that the request was made: whether a list exists is told by MEAS_ST_LIST.
uint16_t meas_app_blockstart(meas_app_block_t* b) {
    // An empty list or a single word holds no address to measure, so no list is set up and no
    // reply is expected.
    if (b->cfg->list_bytes == 0 || b->cfg->list_bytes == 4) {
        return 0;
    }
    b->state &= static_cast<uint16_t>(~MEAS_ST_ALL);
    const uint32_t raster = b->cfg->raster;
    if (raster == MEAS_RASTER_NONE) {
        return 0;
    }
    meas_app_meas_t* m = b->slot;
    uint16_t fifoType = 3;
    uint16_t slots = meas_app_getslotnum(raster);
    // Decides whether the list runs from its setup or stays paused until meas_app_init_blockspeed
    // sets its speed. Condition, telemetry, FIFO-condition and SB-Lap blocks run at once; the
    // others wait.
    bool runNow = false;
    if ((b->kind & (MEAS_BLK_COND | MEAS_BLK_TELE)) != 0) {
        fifoType = 0;
        slots = 4;
        runNow = true;
        if ((b->kind & MEAS_BLK_COND) != 0) {
            // A buffer left from an earlier start is released first, so that starting again does
            // not leak it.
            buffer_release(b->cond_buffer);
            b->cond_buffer = static_cast<uint8_t*>(buffer_request(b->cfg->rec_size));
            // -128 means no reply yet. A good first reply sets the state to 0, an error reply to
            // -1.
            b->cond_state = -128;
            b->cond_errors = 0;
            if (semTake(m->lock_cond, WAIT_FOREVER) != OK) {
                SYSLOGX_FLOOD(LOG_ERR_P,
                              "meas_app_blockstart() semTake failed errno %X, idx %u Blk #%u",
                              errnoGet(), b->index, b->global_id);
                pushHead(meas_app_condlist[b->index], b);
            } else {
                pushHead(meas_app_condlist[b->index], b);
                semGive(m->lock_cond);
            }
        }
    } else {
        if ((b->kind & MEAS_BLK_FIFOCOND) != 0) {
            runNow = true;
        }
        if ((b->kind & MEAS_BLK_SB) != 0) {
            b->store.sbFlags = 0;
            if (raster == MEAS_RASTER_SBLAP) {
                runNow = true;
                fifoType = 3 | 4;
                // The list already runs, so the bit is set here to make meas_app_init_blockspeed
                // pass over this block.
                b->state |= MEAS_ST_SPEED_INIT;
            }
        }
    }
    if (!runNow) {
        b->state |= MEAS_ST_PAUSED;
    }
    b->list_handle =
        gw_setup_list(m->gw_client, b->cfg->meas_list, b, listLength(b->cfg),
                      static_cast<uint16_t>(raster), b->pid, 1, fifoType, runNow ? 1 : 0, slots,
                      static_cast<uint16_t>(b->cfg->rec_size), meas_app_getdatatimeout(raster));
    // Only lists that were really set up are counted. Otherwise the sum of good and bad replies
    // could never reach start_cnt and the initial speeds would not be set.
    if (b->list_handle != 0) {
        b->state |= MEAS_ST_LIST;
        m->start_cnt++;
    }
    return 0xFFFF;
}

// Handles the first reply as well as later repeats and changes between good and failed. The state
// bits ensure that a block is counted once, either in reply_cnt or in reply_errcnt; buffers, FIFOs
// and list entries are set up only on the first good reply.
uint16_t meas_app_gw_cbStart(uint32_t error, void* data, void* context) {
    auto* b = static_cast<meas_app_block_t*>(context);
    if (b == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_gw_cbStart: zero pointer for container!");
        return 0;
    }
    meas_app_meas_t* m = b->slot;
    if (error == GW_NO_ERROR) {
        // The block failed before and now answers, so it leaves the error count before it is added
        // to the good replies.
        if ((b->state & (MEAS_ST_OFFLINE | MEAS_ST_ERROR)) != 0) {
            b->state &= static_cast<uint16_t>(~(MEAS_ST_OFFLINE | MEAS_ST_ERROR));
            if (m->reply_errcnt > 0) {
                m->reply_errcnt--;
            }
        }
        if ((b->state & MEAS_ST_COUNTED) == 0) {
            m->reply_cnt++;
            b->state |= MEAS_ST_COUNTED;
        }
        // A block that is already started must not run the setup again: a second pushHead would
        // damage the list, and its FIFO would be requested twice.
        if ((b->state & MEAS_ST_STARTED) != 0) {
            if (calact_MEAS_APP_DEBUG() == 1) {
                syslogx(LOG_INFO_152_P,
                        "meas_app_gw_cbStart ok repeated for m0%d, BLK #%d, PID 0x%X",
                        static_cast<int>(b->index) + 1, b->global_id, b->pid);
            }
        } else {
            b->state |= MEAS_ST_STARTED;
            if (calact_MEAS_APP_DEBUG() == 1) {
                syslogx(LOG_INFO_152_P, "meas_app_gw_cbStart ok for m0%d, BLK #%d, PID 0x%X",
                        static_cast<int>(b->index) + 1, b->global_id, b->pid);
            }
            // The order of the tests matters: a status block normally carries the data bit too, so
            // it has to be picked out before the final branch counts the remaining blocks as data.
            if ((b->kind & MEAS_BLK_COND) != 0) {
                m->cnt_cond_started++;
            } else if ((b->kind & MEAS_BLK_FIFOCOND) != 0) {
                m->cnt_fifocond_started++;
            } else if ((b->kind & MEAS_BLK_TELE) != 0) {
                m->cnt_tele_started++;
            } else if ((b->kind & MEAS_BLK_SB) != 0) {
                if (b->cfg->raster == MEAS_RASTER_SBLAP) {
                    m->cnt_sblap_started++;
                } else {
                    m->cnt_lap_started++;
                }
            } else {
                m->cnt_data_started++;
            }
            const auto* start = static_cast<const uint8_t*>(data);
            if ((b->kind & MEAS_BLK_TELE) != 0) {
                // The entry is detached before the old buffer is freed, in the same order as in
                // meas_app_blockstop.
                meas_app_tele_detach(b);
                buffer_release(b->tele_buffer);
                b->tele_buffer = static_cast<uint8_t*>(buffer_request(b->cfg->rec_size));
                b->tele_state = 0;
                if (b->tele_entry != nullptr) {
                    b->tele_entry->list_ref = 1;
                }
            } else if ((b->kind & MEAS_BLK_COND) != 0) {
                b->cond_errors = 0;
                b->cond_state = 0;
            } else {
                const bool locked = semTake(m->lock_data, WAIT_FOREVER) == OK;
                if (!locked) {
                    SYSLOGX_FLOOD(LOG_ERR_P,
                                  "meas_app_gw_cbStart() semTake failed errno %X, idx %u Blk #%u",
                                  errnoGet(), b->index, b->global_id);
                }
                if ((b->kind & MEAS_BLK_FIFOCOND) != 0) {
                    b->cond_fifo_id = b->cond_number;
                    // The FIFO is requested before the block is listed, so code that walks the
                    // list under the lock finds the FIFO already requested. The data branch below
                    // keeps the same order.
                    meas_app_fifoconditionrequest(b, start);
                    pushHead(meas_app_blkcondlist[b->index], b);
                } else {
                    // Unlike a FIFO condition, which uses its configured condition number, a data
                    // block takes the next running number. 0xFFFF is the mark for no FIFO in
                    // meas_app_blockstop.
                    b->data_fifo_id = int_measfifoid++;
                    meas_app_fifodatarequest(b, start);
                    if ((b->kind & MEAS_BLK_SB) != 0) {
                        const auto& sb = meas_app_sbPeers();
                        // The status-block functions are optional. Without them the buffer stays
                        // null, which meas_app_blockstop checks before releasing it.
                        b->store.srBuffer = sb.sb_per_buffer_request != nullptr
                                                ? sb.sb_per_buffer_request(b->cfg->rec_size)
                                                : nullptr;
                        b->store.sbFlags = 0;
                    }
                    pushHead(meas_app_measlist[blockRaster(b)], b);
                }
                if (locked) {
                    semGive(m->lock_data);
                }
            }
        }
    } else {
        // Errors of a PID already known to be offline are not logged, but they are still counted
        // below.
        if (!gw_pid_offline(b->pid)) {
            syslogx(LOG_ERR_152_P, "meas_app_gw_cbStart error %s for m0%d, BLK #%d, PID 0x%X",
                    gw_error_name(error), static_cast<int>(b->index) + 1, b->global_id, b->pid);
        }
        // A block that had answered well is taken out of the good replies. MEAS_ST_STARTED stays
        // set, so a later stop still releases its buffers and FIFO.
        if ((b->state & MEAS_ST_COUNTED) != 0) {
            b->state &= static_cast<uint16_t>(~MEAS_ST_COUNTED);
            if (m->reply_cnt > 0) {
                m->reply_cnt--;
            }
        }
        // Has to be tested before the error bits are set further down; a repeated error then
        // leaves the count unchanged.
        if ((b->state & (MEAS_ST_OFFLINE | MEAS_ST_ERROR)) == 0) {
            m->reply_errcnt++;
        }
        if ((b->kind & MEAS_BLK_COND) != 0) {
            b->cond_state = -1;
        }
        if ((b->kind & MEAS_BLK_TELE) != 0) {
            b->tele_state = -1;
        }
        if (error == GW_TIMEOUT || error == GW_OFFLINE || error == GW_OFFLINE2) {
            b->state |= MEAS_ST_OFFLINE;
        } else {
            b->state |= MEAS_ST_ERROR;
        }
    }
    // The gateway takes no speed change from inside its callback: the speeds are set by the
    // next main cycle.
    if (m->start_cnt > 0 && m->start_cnt == m->reply_cnt + m->reply_errcnt) {
        meas_app_blockspeed_pending = 1;
    }
    // Only good replies count here, over the slots that started lists. With start_cnt 3, reply_cnt
    // 2 and reply_errcnt 1 the speeds are requested above, yet the status bit is cleared until the
    // third block answers without error.
    bool missing = false;
    for (const auto& s : meas) {
        missing = missing || (s.start_cnt > 0 && s.reply_cnt < s.start_cnt);
    }
    if (missing) {
        meas_led_clr(MEAS_LED_ALL_REPLIED);
    } else {
        meas_led_set(MEAS_LED_ALL_REPLIED);
    }
    return 0;
}

// Speed 0 pauses the list, any other value lets it run. The paused bit follows the request even if
// the gateway refuses it; the return value is 1 only when the gateway accepted.
uint8_t meas_app_set_blockspeed(meas_app_block_t* b, uint16_t speed) {
    if (speed == 0) {
        b->state |= MEAS_ST_PAUSED;
    } else {
        b->state &= static_cast<uint16_t>(~MEAS_ST_PAUSED);
    }
    return gw_list_speed(b->slot->gw_client, b->list_handle, speed) == 1 ? 1 : 0;
}

void meas_app_init_blockspeed() {
    for (int r = 19; r >= 0; --r) {
        int n = 0;
        for (meas_app_block_t* b = meas_app_measlist[r]; b != nullptr; b = b->next) {
            // Guards against a damaged list whose links form a loop: the walk of a raster is given
            // up at its 255th block.
            if (++n >= 255) {
                syslogx(LOG_ERR_P, "meas_app_init_blockspeed(): detected endless loop!!, raster %d",
                        r);
                break;
            }
            // The reply callback can request this pass again after a later reply. Blocks that have
            // had their initial speed are skipped, so a speed set since then is not overwritten.
            if ((b->state & MEAS_ST_SPEED_INIT) != 0) {
                continue;
            }
            const meas_app_meas_t* m = b->slot;
            // A block runs at once if no global start condition is configured, if a pretrigger
            // needs data from before the start, or if the condition is already met. With a nonzero
            // mask, pretrigger_time 0 and MEAS_SLOT_GLOBCOND clear it stays at speed 0.
            const bool run = m->config->glob_start_mask == 0 || m->config->pretrigger_time > 0 ||
                             (m->slot_flags & MEAS_SLOT_GLOBCOND) != 0;
            if (meas_app_set_blockspeed(b, run ? 1 : 0) == 0) {
                syslogx(LOG_WARN_152_P, "m0%d, BLK#%d failed to init block speed.",
                        static_cast<int>(b->index) + 1, b->global_id);
            }
            b->state |= MEAS_ST_SPEED_INIT;
        }
    }
}

// Looks at the raster lists only, so condition and telemetry blocks never hold up a stop. Rasters
// 11 to 13 count only when lapRastersToo is set.
bool meas_app_anyListBlocks(bool lapRastersToo) {
    for (int r = 0; r < 20; ++r) {
        if ((lapRastersToo || r < 11 || r > 13) && meas_app_measlist[r] != nullptr) {
            return true;
        }
    }
    return false;
}

// Undoes the start of one block and, if it was the last one listed during a logging stop,
// completes that stop. The return value is 0xFFFF on every path and carries no result.
uint16_t meas_app_blockstop(meas_app_block_t* b) {
    meas_app_meas_t* m = b->slot;
    // Kill the block's measurement list.
    const bool hadList = (b->state & MEAS_ST_LIST) != 0;
    // Clearing the handle keeps a second stop of the same block from killing the list again.
    if (b->list_handle != 0) {
        gw_kill_list(b->list_handle);
        b->list_handle = 0;
        b->state &= static_cast<uint16_t>(~MEAS_ST_LIST);
    }
    char rn[16];
    // A block that never started has nothing to stop (condition blocks excepted).
    if ((b->state & MEAS_ST_STARTED) == 0 && (b->kind & MEAS_BLK_COND) == 0) {
        syslogx(LOG_ERR_152_P,
                "<meas_app_blockstop> blockstop RETURNED!: m0%d PID: 0x%X, Type: %s, BLK #%d, "
                "Ch #%d, Raster: %s, blk_setup %d",
                static_cast<int>(b->index) + 1, b->pid, meas_app_kindname(b), b->global_id,
                static_cast<int>(b->cfg->num_items), convraster2ascii(b->cfg->raster, rn),
                hadList ? 1 : 0);
        return 0xFFFF;
    }
    // Release the buffers and FIFOs of the block's kind.
    b->state &= static_cast<uint16_t>(~MEAS_ST_ALL);
    // Covers status blocks as well where meas_app_blockinit gave them the data bit. The id is set
    // to the no-FIFO mark so that the FIFO is not released twice.
    if ((b->kind & MEAS_BLK_DATA) != 0 && b->data_fifo_id != 0xFFFF) {
        fifo_data_release(b->data_fifo_id);
        b->data_fifo_id = 0xFFFF;
    }
    if ((b->kind & MEAS_BLK_FIFOCOND) != 0 && b->cond_fifo_id != 0xFF) {
        fifo_condition_release(b->cond_fifo_id);
        b->cond_fifo_id = 0xFF;
    }
    if ((b->kind & MEAS_BLK_SB) != 0) {
        const auto& sb = meas_app_sbPeers();
        if (b->store.srBuffer != nullptr && sb.sb_per_buffer_release != nullptr) {
            sb.sb_per_buffer_release(b->store.srBuffer);
        }
        b->store.srBuffer = nullptr;
        b->store.sbFlags &= static_cast<uint8_t>(~(MEAS_SB_LAPTRIG | MEAS_SB_FINAL_PENDING));
        // Uses the same raster test as the start reply, so the counter going down is the one that
        // went up. The check against 0 prevents the unsigned counter from wrapping.
        uint32_t& cnt =
            b->cfg->raster == MEAS_RASTER_SBLAP ? m->cnt_sblap_started : m->cnt_lap_started;
        if (cnt > 0) {
            cnt--;
        }
    }
    if ((b->kind & MEAS_BLK_COND) != 0) {
        b->cond_state = -128;
        buffer_release(b->cond_buffer);
        b->cond_buffer = nullptr;
    }
    if ((b->kind & MEAS_BLK_TELE) != 0) {
        b->tele_state = 0;
        meas_app_tele_detach(b);
        buffer_release(b->tele_buffer);
        b->tele_buffer = nullptr;
    }
    // Unlink the block from its list under the slot's lock.
    if ((b->kind & MEAS_BLK_TELE) == 0) {
        // The lock must match the list: lock_cond guards the condition list, lock_data the
        // FIFO-condition and raster lists. Telemetry blocks are left out because the start reply
        // enters them in none of these.
        const bool cond = (b->kind & MEAS_BLK_COND) != 0;
        RtosSem* lock = cond ? m->lock_cond : m->lock_data;
        const bool locked = semTake(lock, WAIT_FOREVER) == OK;
        if (!locked) {
            SYSLOGX_FLOOD(LOG_ERR_P, "meas_app_blockstop() semTake failed errno %X, idx %u Blk #%u",
                          errnoGet(), b->index, b->global_id);
        }
        if (cond) {
            unlink(meas_app_condlist[b->index], b);
        } else if ((b->kind & MEAS_BLK_FIFOCOND) != 0) {
            unlink(meas_app_blkcondlist[b->index], b);
        } else {
            unlink(meas_app_measlist[blockRaster(b)], b);
        }
        if (locked) {
            semGive(lock);
        }
    }
    if (calact_MEAS_APP_DEBUG() == 1) {
        syslogx(LOG_DEBUG_152_P,
                "<meas_app_blockstop> blockstop: m0%d PID: 0x%X, Type: %s, BLK #%d, Ch #%d, "
                "Raster: %s",
                static_cast<int>(b->index) + 1, b->pid, meas_app_kindname(b), b->global_id,
                static_cast<int>(b->cfg->num_items), convraster2ascii(b->cfg->raster, rn));
    }
    meas_app_close_file(&b->store, SB_PERIOD);
    // While other blocks are still listed, the measurement's stop is not complete yet.
    if (meas_app_anyListBlocks(false)) {
        return 0xFFFF;
    }
    // Only rasters 11 to 13 still hold blocks. Their pending final record is dropped where the
    // slot has not written a file, and completion is left to a later stop that finds these lists
    // empty too.
    if (meas_app_anyListBlocks(true)) {
        for (int r = 11; r <= 13; ++r) {
            for (meas_app_block_t* x = meas_app_measlist[r]; x != nullptr; x = x->next) {
                if (x->slot->store.fileWritten == 0) {
                    x->store.sbFlags &= static_cast<uint8_t>(~MEAS_SB_FINAL_PENDING);
                }
            }
        }
        return 0xFFFF;
    }
    // A stop that never got to pause any block is completed by the stop itself.
    if (meas_app_blkstopreq == 0 && (m->run_flags & MEAS_RUN_STOPPING) == 0) {
        // No logging stop is under way: the last listed block was stopped by itself, which must
        // not end the session for the slots.
        return 0xFFFF;
    }
    // The telemetry slot has no data-block lists and no files: it keeps running.
    meas_app_stopcomplete(1);
    return 0xFFFF;
}

// keepTelemetry spares only the gateway lists of slot 1. The file and stopping marks are reset in
// all slots regardless.
void meas_app_stopcomplete(int keepTelemetry) {
    for (int i = 0; i < MEAS_APP_SLOTS; ++i) {
        if ((keepTelemetry == 0 || i != 1) && meas[i].gw_client != nullptr) {
            gw_kill_all_lists(meas[i].gw_client);
        }
    }
    // A written file takes its fragment number with it: the next session must not open a file
    // of the same name.
    bool written = false;
    // The slots are gathered first so that the fragment number advances once per stop: files
    // written by slots 0 and 2 still lead to a single trigger.
    for (auto& s : meas) {
        if (s.store.fileWritten == 1) {
            s.store.fileWritten = 0;
            written = true;
        }
        s.run_flags &= ~MEAS_RUN_STOPPING;
        s.store.stopping = 0;
    }
    if (written) {
        LapOutFra_setFragmentTrig(0);
    }
    meas_app_PreTrigMeasStop(static_cast<uint32_t>(keepTelemetry));
    // Numbering starts again at 0, which requires that the data blocks have released their FIFOs;
    // otherwise a new block would get a number still in use.
    int_measfifoid = 0;
    meas_app_blkstopreq = 0;
    meas_led_clr(MEAS_LED_LISTS_STARTED);
}

// Returns the new entry, or null when memory runs out. The entry stays owned by the list and is
// freed by meas_app_pidlist_delete. Duplicates are not checked, so adding a block twice prints it
// twice.
void* meas_app_add2pidlist(meas_app_block_t* block, uint16_t pid) {
    auto* e = static_cast<meas_app_pid_entry_t*>(calloc(1, sizeof(meas_app_pid_entry_t)));
    if (e == nullptr) {
        return nullptr;
    }
    e->block = block;
    e->pid = pid;
    e->next = ext_pidlist;
    if (ext_pidlist != nullptr) {
        ext_pidlist->prev = e;
    }
    ext_pidlist = e;
    return e;
}

// Keeping telemetry means reading the kind of each entry's block, so the blocks must still exist
// at this point. With keepTelemetry 0 the blocks are not touched.
void meas_app_pidlist_delete(int keepTelemetry) {
    meas_app_pid_entry_t* e = ext_pidlist;
    while (e != nullptr) {
        // Fetched first because the entry may be freed before the loop moves on.
        meas_app_pid_entry_t* next = e->next;
        if (keepTelemetry != 0 && (e->block->kind & MEAS_BLK_TELE) != 0) {
            e = next;
            continue;
        }
        if (e->prev != nullptr) {
            e->prev->next = e->next;
        } else {
            ext_pidlist = e->next;
        }
        if (e->next != nullptr) {
            e->next->prev = e->prev;
        }
        free(e);
        e = next;
    }
}

void meas_app_print_pidstate() {
    // The display and the other consumers of this process measure on the same PIDs: what the
    // logging command reports is whether logging measures there.
    const gw_client_t* clients[MEAS_APP_SLOTS] = {};
    // Clients are packed to the front: with clients in slots 0 and 2 only, they land in elements 0
    // and 1 and n is 2.
    int n = 0;
    for (const auto& m : meas) {
        if (m.gw_client != nullptr) {
            clients[n++] = m.gw_client;
        }
    }
    gw_print_pidstate_of(clients, n);
}

void meas_app_print_errorPIDS() {
    bool printed = false;
    for (meas_app_pid_entry_t* e = ext_pidlist; e != nullptr; e = e->next) {
        const meas_app_block_t* b = e->block;
        // Skips blocks without a gateway list and those whose last reply was good. An error reply
        // clears MEAS_ST_COUNTED, so a block that failed after a good start is printed too.
        if ((b->state & MEAS_ST_LIST) == 0 || (b->state & MEAS_ST_COUNTED) != 0) {
            continue;
        }
        char rn[16];
        convraster2ascii(b->cfg->raster, rn);
        // The slot index goes into the upper half and the block number into the lower: slot index
        // 2 with block 37 prints as 0x20025.
        const unsigned id = (static_cast<unsigned>(b->index) << 16) | b->global_id;
        if ((b->state & MEAS_ST_OFFLINE) != 0) {
            rtp_printf("-->pid %i [0x%X] rate %s is offline!\n", e->pid, e->pid, rn);
        } else if ((b->state & MEAS_ST_ERROR) != 0) {
            rtp_printf("-->pid %i [0x%X] rate %s replied with error!  0x%x\n", e->pid, e->pid, rn,
                       id);
        } else {
            rtp_printf("-->pid %i [0x%X] rate %s not replied!  0x%x\n", e->pid, e->pid, rn, id);
        }
        printed = true;
    }
    // Data a drive refuses or lost are errors of the logging as well.
    if (measure::store::driveFaultPrint() > 0) {
        printed = true;
    }
    if (!printed) {
        rtp_printf("no error found ! \n");
    }
}
