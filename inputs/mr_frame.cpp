/*
 * Moves received DAQ data into value slots and from there into measurement lists. A receiving
 * context queues each ODT with mr_daq_post or mr_daq_send; mr_daq_task copies it through the byte
 * pointers that mr_daq_init laid out, and after the last used ODT mr_daq_sample writes the due
 * lists. mr_data_ini has to fill the slots and counters before mr_data_10ms supervises them.
 * Linking, unlinking and sampling of lists share one lock. The rest serves start conditions, byte
 * order and task start.
 */
#include "inputs/mr_frame.h"

#include <cstring>
#include <mutex>
#include <new>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

void mr_data_ini(const mr_chans_t& c) {
    for (uint32_t i = 0; i < c.count; ++i) {
        const uint32_t d = c.deflt[i];
        // The default is cut to the channel's width: 0x1234 on a 1-byte channel starts as 0x34.
        uint32_t v = d;
        if (c.size[i] == 1) {
            v = d & 0xFFu;
        } else if (c.size[i] == 2) {
            v = d & 0xFFFFu;
        }
        c.slots[i] = v;
        // A separate marker keeps a configured time-out of 65535 ms supervised.
        c.timeout[i] = c.tmo[i] == MR_NO_TIMEOUT ? MR_NO_TIMEOUT : 0;
    }
}

void mr_data_10ms(const mr_chans_t& c) {
    for (uint32_t i = 0; i < c.count; ++i) {
        // The second test also skips channels that have already timed out, so the default is
        // written once per time-out. A time-out of 0 is met from the start and never triggers.
        if (c.timeout[i] == MR_NO_TIMEOUT || c.timeout[i] >= c.tmo[i]) {
            continue;
        }
        // The step presumes a call every 10 ms. With a time-out of 25 the counter goes 10, 20, 30
        // and the default appears on the third call, unless mr_reset_timeout sets it back to 0
        // before.
        c.timeout[i] += 10;
        if (c.timeout[i] >= c.tmo[i]) {
            c.slots[i] = c.deflt[i];
        }
    }
}

uintptr_t mr_GetAddr(const mr_chans_t& c, uint32_t address) {
    const uint32_t n = address & 0xFFFu;
    if (n >= c.count) {
        return 0;  // the calibration memory measures the error value
    }
    return reinterpret_cast<uintptr_t>(&c.slots[n]);
}

namespace {

// First fit: the channel goes into the lowest ODT with enough bytes and a free element. It is
// never split over two ODTs.
int addChan(mr_daq_t* daq, const mr_chans_t& c, uint32_t ch, uint32_t odtBytes, bool bigEndian,
            const char* failText) {
    const uint32_t size = c.size[ch];
    for (uint32_t o = 0; o < daq->odt_num; ++o) {
        mr_odt_t& odt = daq->odts[o];
        if (odt.used + size > odtBytes || odt.elems >= MR_ODT_MAX_ELEMENTS) {
            continue;
        }
        if (odt.elems == 0) {
            // First fit opens ODTs in ascending order without gaps, so this is both the number in
            // use and the index after the last one. mr_daq_task recognises the end of a cycle by
            // it.
            daq->odt_used = static_cast<uint8_t>(o + 1);
        }
        odt.chan[odt.elems++] = static_cast<uint16_t>(ch);
        auto* slot = reinterpret_cast<uint8_t*>(&c.slots[ch]);
        for (uint32_t k = 0; k < size; ++k) {
            // Byte order is settled here once, so that mr_odt_copy merely follows pointers. For a
            // big-endian 2-byte channel, data byte 0 goes to slot + 1 and byte 1 to slot + 0, the
            // order of a little-endian processor.
            odt.ptr[odt.used + k] = bigEndian ? slot + (size - 1 - k) : slot + k;
        }
        odt.used = static_cast<uint8_t>(odt.used + size);
        return 0;
    }
    syslogx(LOG_ERR_P, "%s", failText);
    return -1;
}

}  // namespace

int mr_daq_init(mr_daq_t* daq, const mr_chans_t& c, uint32_t odtBytes, bool bigEndian,
                const char* failText) {
    daq->started = 0;
    daq->odt_used = 0;
    // Zero-initialised because addChan relies on used and elems starting at 0. The array belongs
    // to the DAQ and stays allocated when placement fails below, to be freed with the DAQ.
    daq->odts = new (std::nothrow) mr_odt_t[daq->odt_num > 0 ? daq->odt_num : 1]{};
    if (daq->odts == nullptr) {
        return -1;
    }
    // Large channels first, so that small ones fill the remainders: an ODT of 7 bytes takes 4 + 2
    // + 1.
    for (uint32_t size : {4u, 2u, 1u}) {
        for (uint32_t ch = 0; ch < c.count; ++ch) {
            if (c.daq[ch] == daq->row && c.size[ch] == size &&
                addChan(daq, c, ch, odtBytes, bigEndian, failText) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

void mr_reset_timeout(const mr_chans_t& c, const mr_odt_t& odt) {
    for (uint32_t e = 0; e < odt.elems; ++e) {
        const uint16_t ch = odt.chan[e];
        // A 0 here would make mr_data_10ms start counting on an unsupervised channel.
        if (c.timeout[ch] != MR_NO_TIMEOUT) {
            c.timeout[ch] = 0;
        }
    }
}

bool mr_odt_copy(const mr_chans_t& c, const mr_odt_t& odt, const uint8_t* data, uint32_t len) {
    if (len < odt.used) {
        return false;  // a short packet would leave stale bytes in the slots
    }
    for (uint32_t k = 0; k < odt.used; ++k) {
        *odt.ptr[k] = data[k];
    }
    // Reached only after a complete copy, so short packets let the time-outs run on.
    mr_reset_timeout(c, odt);
    return true;
}

namespace {
// The DAQ tasks write into linked lists while the measurement server ends them: a list is
// unlinked only between two samples, so that it is never freed under a write.
std::mutex linkLock;
}  // namespace

void mr_daq_sample(mr_daq_t* daq) {
    std::lock_guard<std::mutex> g(linkLock);
    for (meas_man_list_t* l : daq->lists) {
        if (l == nullptr) {
            continue;
        }
        // The first call only arms the list. With divisor 3, call 1 loads 3, calls 2 and 3 count
        // down to 1, call 4 samples and reloads, and the next sample is at call 7. A divisor of 0
        // keeps the list unsampled.
        if (l->countdown == 0) {
            l->countdown = l->divisor;
            continue;
        }
        if (l->countdown > 1) {
            --l->countdown;
            continue;
        }
        // Reloaded before the buffer is requested, so a sample dropped for want of one does not
        // shift the rhythm.
        l->countdown = l->divisor;
        uint8_t* p = l->fifo != nullptr ? dynkomm_write(l->fifo) : nullptr;
        if (p == nullptr) {
            continue;
        }
        // Each sample opens with the time stamp, high byte first; the values follow from offset 4.
        p[0] = static_cast<uint8_t>(daq->ts >> 24);
        p[1] = static_cast<uint8_t>(daq->ts >> 16);
        p[2] = static_cast<uint8_t>(daq->ts >> 8);
        p[3] = static_cast<uint8_t>(daq->ts);
        uint32_t off = 4;
        int32_t group = 0;
        for (uint32_t i = 0; i < l->nwords; ++i) {
            const int32_t w = l->words[i];
            // A negative word sets the byte width of the channel words after it and 0 ends the
            // group. The words -2, A, B, -1, C put A at 4, B at 6 and C at 8, 9 bytes in all.
            if (w == -1 || w == -2 || w == -4 || w == -8) {
                group = w;
                continue;
            }
            if (w == 0) {
                group = 0;
                continue;
            }
            // Words outside a group or in a -8 group are passed over and take no room in the
            // sample.
            if (group == 0 || group == -8) {
                continue;
            }
            const uint32_t n = static_cast<uint32_t>(-group);
            // Checked before the copy so that nothing is written beyond the sample; the values
            // already copied are still handed over below.
            if (off + n > l->sample_size) {
                break;
            }
            // Handles are indexed by word position, group words included, hence i and not a count
            // of the values.
            seramMeasCopy_bigEndian(p + off, n, &l->handles[i]);
            off += n;
        }
        dynkomm_writedone(l->fifo);
    }
}

bool mr_cond(uint32_t value, uint32_t ref, uint8_t op, int8_t size) {
    // The sign of size is dropped and both operands are cut to the width, then compared unsigned:
    // with size 1, 0x1FF equals 0xFF.
    const int w = size < 0 ? -size : size;
    if (w == 1) {
        value &= 0xFFu;
        ref &= 0xFFu;
    } else if (w == 2) {
        value &= 0xFFFFu;
        ref &= 0xFFFFu;
    } else if (w != 4) {
        return true;
    }
    switch (op) {
        case 0:
            return value < ref;
        case 1:
            return value <= ref;
        case 2:
            return value > ref;
        case 3:
            return value >= ref;
        case 4:
            return value == ref;
        case 5:
            return value != ref;
        default:
            return true;
    }
}

// Accepts a list only when all its channel words have the master's class, the same bits 12 to 23
// and the same DAQ. A list without words of this class gives 0 and no log entry.
int mr_checkMeasList(const mr_listctx_t& x, const int32_t* items, uint32_t bytes, mr_daq_t** daq,
                     bool swap) {
    *daq = nullptr;
    bool master = false;
    bool other = false;
    uint32_t key = 0;
    mr_daq_t* found = nullptr;
    for (uint32_t i = 0; i < bytes / 4; ++i) {
        uint32_t w = static_cast<uint32_t>(items[i]);
        if (swap) {
            w = __builtin_bswap32(w);
        }
        const auto s = static_cast<int32_t>(w);
        // Group words must be sorted out before the class test, since -1 would read as class 63
        // and make the list look mixed.
        if (s == -1 || s == -2 || s == -4 || s == -8 || s == 0) {
            continue;
        }
        if (((w >> 18) & 0x3Fu) != x.cls) {
            other = true;
            continue;
        }
        if (!master) {
            master = true;
            // The key is the class with the six bits below it: 0x741003 has class 29, key 0x741
            // and channel 3.
            key = (w >> 12) & 0xFFFu;
            found = x.daqOf(w & 0xFFFu);
        } else if (((w >> 12) & 0xFFFu) != key || x.daqOf(w & 0xFFFu) != found) {
            other = true;
        }
    }
    if (master && other) {
        syslogx(LOG_WARN_P, "%s", x.mixture);
        return 0;
    }
    if (!master || found == nullptr) {
        return 0;
    }
    *daq = found;
    return 1;
}

bool mr_measlist_create(const mr_listctx_t& x, meas_man_list_t* list, mr_daq_t* daq) {
    if (daq == nullptr) {
        syslogx(LOG_ERR_P, "%s", x.noDaq);
        return false;
    }
    // The lock mr_daq_sample holds, so a list never appears in the middle of a sampling pass.
    std::lock_guard<std::mutex> g(linkLock);
    mr_link_t* link = nullptr;
    for (uint32_t i = 0; i < MR_LINKS; ++i) {
        if (x.links[i].daq == nullptr && x.links[i].list == nullptr) {
            link = &x.links[i];
            break;
        }
    }
    if (link == nullptr) {
        syslogx(LOG_ERR_P, "%s", x.noFree);
        return false;
    }
    // The link is filled in only together with a DAQ slot; when the DAQ is full, both tables stay
    // unchanged.
    for (auto& slot : daq->lists) {
        if (slot == nullptr) {
            slot = list;
            *link = mr_link_t{daq, list};
            return true;
        }
    }
    syslogx(LOG_ERR_P, "%s", x.noFreeInDaq);
    return false;
}

void mr_measlist_destroy(const mr_listctx_t& x, meas_man_list_t* list) {
    // Waits for a running sample to finish. Once the list is unlinked, mr_daq_sample no longer
    // reaches it.
    std::lock_guard<std::mutex> g(linkLock);
    for (uint32_t i = 0; i < MR_LINKS; ++i) {
        mr_link_t& link = x.links[i];
        if (link.list != list) {
            continue;
        }
        mr_daq_t* daq = link.daq;
        // Given back even if the search below does not find the list in its DAQ.
        link = mr_link_t{};
        for (auto& slot : daq->lists) {
            if (slot == list) {
                slot = nullptr;
                return;
            }
        }
        syslogx(LOG_ERR_P, "%s", x.notFoundInDaq);
        return;
    }
    syslogx(LOG_ERR_P, "%s", x.notFound);
}

uint16_t mr_meas_read(uint32_t error, void* sample, void* context) {
    auto* c = static_cast<mr_cond_t*>(context);
    const auto* s = static_cast<const uint8_t*>(sample);
    if (c == nullptr) {
        return 1;
    }
    if (error != 0 || s == nullptr || (c->size != 1 && c->size != 2 && c->size != 4)) {
        c->valid.store(0);
        return 1;
    }
    uint32_t v = 0;
    for (uint32_t k = 0; k < c->size; ++k) {
        // Skips the 4-byte time stamp and reads high byte first: 0x12, 0x34 becomes 0x1234.
        v = (v << 8) | s[4 + k];
    }
    // Value before valid, so a reader that sees valid set for the first time finds a delivered
    // value.
    c->value.store(v);
    c->valid.store(1);
    return 1;
}

uint16_t mr_meas_ok(uint32_t error, void*, void*) {
    return error == 0 ? 1 : 0;
}

void mr_setup_gw_meas(gw_client_t* client, uint32_t address, int8_t size, mr_cond_t* c,
                      const char* sizeText, const char* setupText) {
    const int s = size < 0 ? -size : size;
    if (s != 1 && s != 2 && s != 4) {
        c->handle = 0;
        syslogx(LOG_ERR_P, sizeText, address, size);
        return;
    }
    // Must be set before the list starts, because mr_meas_read rejects samples while the size is
    // not 1, 2 or 4.
    c->size = static_cast<uint8_t>(s);
    if (address == 0 || client == nullptr) {
        return;
    }
    // A list in the form mr_daq_sample also reads: width, channel, end of group. The top address
    // byte selects the process, 0 meaning this one: 0x05001234 gives pid 5 and word 0x001234.
    const uint32_t words[4] = {static_cast<uint32_t>(-s), address & 0xFFFFFFu, 0, 0};
    const uint16_t pid = (address >> 24) != 0 ? static_cast<uint16_t>(address >> 24) : app_pid;
    c->handle = gw_setup_list(client, words, c, sizeof words, 3, pid, 0, 0, 1, 4, 8, 5);
    if (c->handle == 0) {
        syslogx(LOG_ERR_P, "%s", setupText);
        return;
    }
    gw_start_list(c->handle);
}

void mr_put16(uint8_t* p, uint16_t v, bool be) {
    // 0x1234 is stored as 12 34 when be is set, otherwise as 34 12.
    p[be ? 1 : 0] = static_cast<uint8_t>(v);
    p[be ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}

void mr_put32(uint8_t* p, uint32_t v, bool be) {
    for (int k = 0; k < 4; ++k) {
        p[k] = static_cast<uint8_t>(be ? v >> (24 - 8 * k) : v >> (8 * k));
    }
}

uint32_t mr_applMs() {
    timespec ts{};
    clock_appltime(&ts);
    // Wraps at 2^32 ms, after about 49.7 days, so times should be compared by unsigned difference.
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

int mr_spawn(const char* name, int priority, size_t stack, std::function<void()> body,
             TASK_ID* out) {
    SEM_ID started = semBCreate(SEM_Q_FIFO, 0);
    if (started == nullptr) {
        return -1;
    }
    *out = taskSpawn(name, priority, VX_FP_TASK, stack, [started, body] {
        // Given before the body, which may run for the life of the task; otherwise mr_spawn would
        // not return until it ended.
        semGive(started);
        body();
    });
    if (*out == nullptr) {
        // Without a task no give can come, so the semaphore can go at once.
        semDelete(started);
        return -1;
    }
    // The semaphore is this function's own and is deleted only below, so the wait ends with
    // the task's give; a failed wait would mean the body's give is still to come, and the
    // semaphore must then outlive it.
    if (semTake(started, WAIT_FOREVER) != OK) {
        return 0;
    }
    semDelete(started);
    return 0;
}

bool mr_daq_send(MSG_Q_ID q, uint32_t cap, mr_daq_t* daq, uint32_t odt, uint32_t ts,
                 const uint8_t* data, uint32_t len, int wait) {
    // Zeroed because the full cap is sent however short the data is.
    uint8_t m[mr_daq_msg_size(MR_UDP_DAQ_BYTES)] = {};
    if (q == nullptr || cap > MR_UDP_DAQ_BYTES) {
        return false;
    }
    const mr_daq_hdr_t h{daq, ts, static_cast<uint16_t>(len > cap ? cap : len),
                         static_cast<uint8_t>(odt)};
    std::memcpy(m, &h, sizeof h);
    std::memcpy(m + sizeof h, data, h.len);
    // Messages have the fixed size for cap, so the receiving mr_daq_task must be given the same
    // cap.
    return msgQSend(q, m, mr_daq_msg_size(cap), wait, MSG_PRI_NORMAL) == OK;
}

bool mr_daq_post(MSG_Q_ID q, mr_daq_t* daq, uint32_t odt, const uint8_t* data, uint32_t len) {
    // ODT 0 opens a cycle; the later ODTs carry the stamp kept in rx_ts.
    if (odt == 0) {
        daq->rx_ts = time_getTimestamp();
    }
    return mr_daq_send(q, MR_CAN_DAQ_BYTES, daq, odt, daq->rx_ts, data, len, NO_WAIT);
}

void mr_daq_task(MSG_Q_ID q, mr_chans_t c, const char* receiveErrorText, uint32_t cap) {
    uint8_t m[mr_daq_msg_size(MR_UDP_DAQ_BYTES)];
    if (cap > MR_UDP_DAQ_BYTES) {
        return;
    }
    for (;;) {
        if (msgQReceive(q, m, mr_daq_msg_size(cap), WAIT_FOREVER) < 0) {
            if (mr_queue_gone(errnoGet())) {
                return;
            }
            syslogx(LOG_ERR_P, "%s", receiveErrorText);
            continue;
        }
        mr_daq_hdr_t h{};
        std::memcpy(&h, m, sizeof h);
        mr_daq_t* d = h.daq;
        // Keeps the index inside the ODTs in use; a DAQ without channels has odt_used 0 and drops
        // everything.
        if (h.odt >= d->odt_used) {
            continue;
        }
        mr_odt_copy(c, d->odts[h.odt], m + sizeof h, h.len);
        // With odt_used 3 the cycle ends at ODT 2. The stamp is set first because mr_daq_sample
        // writes it into each sample.
        if (h.odt + 1u == d->odt_used) {
            d->ts = h.ts;
            mr_daq_sample(d);
        }
    }
}
