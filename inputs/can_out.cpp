// CAN output transmission: frame assembly, periodic and event sending, rate limit, counters,
// checksums and the gateway callbacks.
#include <cmath>
#include <cstring>
#include <ctime>

#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/can_out_internal.h"

namespace canout {

// Assembles CAN frames from measured values, counters and constants, and sends them periodically
// or on signal edges. The measurement callback CanOut_man_meas_read stores samples in lists;
// CanOut_send_message and CanOut_event_message build frames from them with processMessage and pass
// them to sendBuff. The built and sent numbers of a mailbox link the two steps, so a frame can be
// built now and sent later when the interface is rate-limited. Building and sending are off while
// stopped is set, and canOut_calcChksum_ini must have run before CRC checksums are computed.
canout_mb_t MBs[CANOUT_MAILBOXES];
canout_chcfg_t* chans = nullptr;
canout_row_t* rows = nullptr;
canout_rec_t recs[CANOUT_SIGNALS];
uint32_t recCount = 0;
canout_event_t events[CANOUT_MAILBOXES];
uint32_t eventCount = 0;
canout_mlist_t* mlists[CANOUT_PIDS];
canout_mb_t* rasterHead[CANOUT_RASTERS];
// One list per interface, across rasters, used when the interface is rate-limited.
canout_mb_t* prioHead[2];
float rateLimit[2];
// Frames the interface may still send, in fractions, topped up by rateLimit on each raster 0 call.
float credit[2];
uint16_t startDelay[2];
std::atomic<uint32_t> sentCount[2];
// Starts as true, so nothing walks the lists before they are complete.
std::atomic<bool> stopped{true};
std::atomic<uint32_t> measErrors{0};
gw_client_t* client = nullptr;
uint32_t mbCount = 0;

// Larger means more urgent: inverting lets the lower identifier win, and bit 31 puts 29-bit
// identifiers behind 11-bit ones. 0x100 gives 0xFFFFFEFF, 0x80000100 gives 0x3FFFFEFF.
uint32_t prio(uint32_t w) {
    return ~(w + ((w >> 31) << 30));
}

// Keeps the list sorted with the most urgent mailbox first. The member pointer selects which link
// field is used, so one mailbox can be in several lists at once.
void insertByPrio(canout_mb_t** head, canout_mb_t* mb, canout_mb_t* canout_mb_t::*link) {
    if (*head == nullptr || prio(mb->identifier) > prio((*head)->identifier)) {
        mb->*link = *head;
        *head = mb;
        return;
    }
    canout_mb_t* p = *head;
    while (p->*link != nullptr && prio((p->*link)->identifier) > prio(mb->identifier)) {
        p = p->*link;
    }
    mb->*link = p->*link;
    p->*link = mb;
}

}  // namespace canout

using namespace canout;

namespace {

uint8_t crcTable[2][256];

uint32_t applTimeMs() {
    timespec ts{};
    clock_appltime(&ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

// A double into the 32-bit word of its target type: clamped into the type's range (NaN gives
// 0), integers rounded half away from zero.
uint32_t toWord(double y, uint16_t dstType) {
    if (dstType == CANOUT_FLOAT) {
        const float f = static_cast<float>(y);
        uint32_t w = 0;
        std::memcpy(&w, &f, sizeof w);
        return w;
    }
    if (std::isnan(y)) {
        return 0;
    }
    // Adding half and then truncating rounds away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    // The range checks come before the casts because converting an out-of-range double to an
    // integer is undefined.
    y = y > 0 ? y + 0.5 : y - 0.5;
    if (dstType == CANOUT_SINT32) {
        if (y <= -2147483648.0) {
            return 0x80000000u;
        }
        if (y >= 2147483647.0) {
            return 0x7FFFFFFFu;
        }
        return static_cast<uint32_t>(static_cast<int32_t>(y));
    }
    if (y <= 0.0) {
        return 0;
    }
    if (y >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(y);
}

void insertChan(const canout_mb_t& mb, const canout_chcfg_t& c, uint8_t* frame) {
    uint64_t v = 0;
    // A source of -3 writes nothing, -2 inserts the message counter, -1 a constant, and 0 or more
    // is an index into recs.
    if (c.source == -3) {
        return;
    }
    if (c.source == -2) {
        v = mb.counter;
    } else if (c.source == -1) {
        v = c.constant;
    } else {
        const canout_rec_t& r = recs[c.source];
        // Without a valid sample the field is left out and stays 0, since processMessage clears
        // the frame first.
        if (r.list == nullptr || r.list->valid.load(std::memory_order_acquire) == 0) {
            return;
        }
        uint8_t b[4] = {};
        // Samples arrive most significant byte first and are right-aligned in four bytes, so
        // r.size must not exceed 4. A two-byte sample 12 34 (hex) gives x = 0x1234.
        std::memcpy(b + (4 - r.size), r.list->buffer + r.offset, r.size);
        const uint32_t x = (static_cast<uint32_t>(b[0]) << 24) |
                           (static_cast<uint32_t>(b[1]) << 16) |
                           (static_cast<uint32_t>(b[2]) << 8) | b[3];
        if (c.scaling == 0) {
            v = (x >> c.maskShift) & c.srcMask;
        } else {
            double y = CanOut_convert(x, c.srcType) * static_cast<double>(c.factor) +
                       static_cast<double>(c.offset);
            // The limits apply to the scaled value. NaN is passed on, and toWord turns it into 0
            // for integer targets.
            if (c.dstType != CANOUT_FLOAT && !std::isnan(y)) {
                y = y < c.minimum ? c.minimum : (y > c.maximum ? c.maximum : y);
            }
            v = toWord(y, c.dstType);
        }
    }
    // Both shifts are merged into one signed distance. Distances of 64 or more give 0 explicitly,
    // as such a shift is undefined in C++.
    const int shift = static_cast<int>(c.fieldShift) - static_cast<int>(c.rightShift);
    if (shift >= 0) {
        v = shift < 64 ? v << shift : 0;
    } else {
        v = -shift < 64 ? v >> -shift : 0;
    }
    int idx = c.msbIndex;
    if (c.bytes == 1) {
        // The N mask keeps the bits of neighbouring fields in the shared byte, while msbMask
        // limits the new value to its own bits.
        frame[idx] = static_cast<uint8_t>((frame[idx] & c.msbMaskN) | (v & c.msbMask));
        return;
    }
    // Bytes are written from the most significant down, with step moving through the frame. With
    // bytesM1 = 2 and v = 0x0ABCDE, the bytes are 0A, BC and DE. The first and last may be shared
    // and are masked; those between belong wholly to the field.
    const uint8_t top = static_cast<uint8_t>(v >> (8 * c.bytesM1));
    frame[idx] = static_cast<uint8_t>((frame[idx] & c.msbMaskN) | (top & c.msbMask));
    for (int k = c.bytesM1 - 1; k >= 1; --k) {
        idx += c.step;
        frame[idx] = static_cast<uint8_t>(v >> (8 * k));
    }
    idx += c.step;
    frame[idx] = static_cast<uint8_t>((frame[idx] & c.lsbMaskN) | (v & c.lsbMask));
}

void processMessage(canout_mb_t& mb) {
    // Builds into the buffer that was not published last, so the latest finished frame stays
    // intact meanwhile. The number is published at the end with release order, which makes the
    // whole frame visible to sendBuff.
    const uint32_t next = mb.built.load(std::memory_order_relaxed) + 1;
    uint8_t* frame = mb.buffer[next % 2];
    std::memset(frame, 0, 64);
    for (uint32_t i = mb.firstChan; i < mb.endChan; ++i) {
        insertChan(mb, chans[i], frame);
    }
    // Each build carries one row and moves on to the next, going back to the first after the last.
    if (mb.firstRow < mb.endRow) {
        const canout_row_t& r = rows[mb.curRow];
        for (uint32_t i = r.firstChan; i < r.endChan; ++i) {
            insertChan(mb, chans[i], frame);
        }
        mb.curRow = mb.curRow + 1 < mb.endRow ? mb.curRow + 1 : mb.firstRow;
    }
    // Advanced after the channels are inserted, so this frame carries the old value; counterEnd
    // itself is still sent before the return to counterStart.
    mb.counter = mb.counter < mb.counterEnd ? mb.counter + 1 : mb.counterStart;
    if (mb.chksum != 0) {
        // Computed last because it covers the finished bytes, including counter and row.
        frame[mb.chksumIndex] = canOut_calcChksum(mb.chksumType, mb.chksumMask, mb.length, frame);
    }
    mb.built.store(next, std::memory_order_release);
}

uint8_t sendBuff(canout_mb_t& mb) {
    // Sends the newest build once. With built at 5 and sent at 3, buffer 1 goes out and sent
    // becomes 5; build 4 is not sent. Returns 1 if a frame was handed over and 0 if nothing new
    // existed, which the rate limit uses to charge credit.
    const uint32_t built = mb.built.load(std::memory_order_acquire);
    if (mb.sent.load(std::memory_order_relaxed) == built) {
        return 0;
    }
    canTxMsg(mb.handle, mb.dlc, mb.buffer[built % 2]);
    sentCount[mb.intf].fetch_add(1, std::memory_order_relaxed);
    mb.sent.store(built, std::memory_order_relaxed);
    return 1;
}

}  // namespace

// Only the low bits that belong to the type count: 0xFF is -1 as CANOUT_SINT8 and 255 as
// CANOUT_UINT8. Float reinterprets the bits instead of converting the number; an unknown type
// gives 0.
double CanOut_convert(uint32_t x, uint32_t type) {
    switch (type) {
        case CANOUT_SINT8:
            return static_cast<int8_t>(x & 0xFF);
        case CANOUT_UINT8:
        case CANOUT_BOOL:
            return x & 0xFF;
        case CANOUT_SINT16:
            return static_cast<int16_t>(x & 0xFFFF);
        case CANOUT_UINT16:
            return x & 0xFFFF;
        case CANOUT_SINT32:
            return static_cast<int32_t>(x);
        case CANOUT_UINT32:
            return x;
        case CANOUT_FLOAT: {
            float f = 0;
            std::memcpy(&f, &x, sizeof f);
            return f;
        }
        default:
            return 0;
    }
}

// Fills one table per polynomial, shifting most significant bit first. Table 0 serves type 20,
// table 1 type 21.
void canOut_calcChksum_ini() {
    const uint8_t polys[2] = {0x1D, 0x2F};
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 256; ++i) {
            uint8_t c = static_cast<uint8_t>(i);
            for (int b = 0; b < 8; ++b) {
                c = (c & 0x80) != 0 ? static_cast<uint8_t>((c << 1) ^ polys[t])
                                    : static_cast<uint8_t>(c << 1);
            }
            crcTable[t][i] = c;
        }
    }
}

uint8_t canOut_calcChksum(uint32_t type, uint64_t mask, uint32_t length, const uint8_t* frame) {
    uint32_t x = 0;
    uint32_t sum = 0;
    uint8_t crc = 0xFF;
    const uint8_t* table = type == 20 ? crcTable[0] : crcTable[1];
    // The mask has 64 bits, one per frame byte, so a longer length would shift past its width.
    if (length > 64) {
        length = 64;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (((mask >> i) & 1u) == 0) {
            continue;
        }
        x ^= frame[i];
        sum += frame[i];
        crc = table[frame[i] ^ crc];
    }
    switch (type) {
        case 1:
            return static_cast<uint8_t>(x);
        case 2:
            return static_cast<uint8_t>(255 - x);
        case 10:
            return static_cast<uint8_t>(sum);
        case 11:
            return static_cast<uint8_t>(255 - (sum & 0xFF));
        case 12:
            // Carries are folded back into the low byte until none is left: 0x1FF becomes 0x100,
            // then 1.
            while (sum >= 256) {
                sum = (sum & 0xFF) + (sum >> 8);
            }
            return static_cast<uint8_t>(sum);
        case 20:
        case 21:
            return static_cast<uint8_t>(255 - crc);
        default:
            return 0;
    }
}

uint8_t CanOut_rasterHasMessages(uint32_t raster) {
    // Read as CanOut_send_message reads it: the lists are complete once the stop flag is clear.
    return !stopped.load(std::memory_order_acquire) && raster < CANOUT_RASTERS &&
           rasterHead[raster] != nullptr;
}

uint8_t CanOut_send_message(uint32_t raster) {
    if (stopped.load(std::memory_order_acquire) || raster >= CANOUT_RASTERS) {
        return 1;
    }
    const uint32_t t = applTimeMs();
    for (canout_mb_t* mb = rasterHead[raster]; mb != nullptr; mb = mb->rasterNext) {
        // Messages are built only after the interface's start delay. The whole raster is built
        // before any of it is sent.
        if (startDelay[mb->intf] < t) {
            processMessage(*mb);
        }
    }
    for (uint32_t i = 0; i < 2; ++i) {
        // Without a limit, the messages of this raster go out at once.
        if (rateLimit[i] == 0.0f) {
            for (canout_mb_t* mb = rasterHead[raster]; mb != nullptr; mb = mb->rasterNext) {
                if (mb->intf == i) {
                    sendBuff(*mb);
                }
            }
        } else if (raster == 0) {
            // With a limit, only raster 0 sends, for all mailboxes in the interface's priority
            // list. A rateLimit of 0.5 raises the credit to 0.5, 1.0, 1.5; the third call sends
            // one frame and leaves 0.5. The cap of 8 allows at most seven frames per call, since
            // sending needs more than 1. What is left over waits with its newest content.
            credit[i] = credit[i] + rateLimit[i] > 8.0f ? 8.0f : credit[i] + rateLimit[i];
            for (canout_mb_t* mb = prioHead[i]; mb != nullptr && credit[i] > 1.0f;
                 mb = mb->prioNext) {
                if (sendBuff(*mb) != 0) {
                    credit[i] -= 1.0f;
                }
            }
        }
    }
    return 1;
}

void CanOut_event_message() {
    if (stopped.load(std::memory_order_acquire)) {
        return;
    }
    const uint32_t t = applTimeMs();
    for (uint32_t k = 0; k < eventCount; ++k) {
        canout_event_t& e = events[k];
        const uint8_t byte = e.list != nullptr ? e.list->buffer[e.offset] : 0;
        const uint8_t state = ((static_cast<uint32_t>(byte) >> e.maskShift) & e.mask) != 0;
        if (startDelay[e.mb->intf] > t) {
            continue;
        }
        // An edge counts only if the previous sample was valid, so the first valid one just sets
        // the starting state. Bit 0 of edge enables rising and bit 1 falling edges; 3 enables
        // both.
        if (e.prevValid != 0) {
            const bool rise = state != 0 && e.prevState == 0 && (e.edge & 1) != 0;
            const bool fall = state == 0 && e.prevState != 0 && (e.edge & 2) != 0;
            if (rise || fall) {
                processMessage(*e.mb);
                // On a rate-limited interface the built frame waits for the next raster 0 call,
                // where it competes by priority.
                if (rateLimit[e.mb->intf] == 0.0f) {
                    sendBuff(*e.mb);
                }
            }
        }
        e.prevState = state;
        e.prevValid = e.list != nullptr ? e.list->valid.load(std::memory_order_acquire) : 0;
    }
}

// Only sets the flag; the gateway connection stays open until CanOut_shutdown_all.
void CanOut_stop() {
    stopped.store(true, std::memory_order_release);
    syslogx(LOG_INFO_P, "CanOut_stop called");
}

uint8_t CanOut_shutdown_all() {
    if (client != nullptr) {
        gw_disconnect(client);
        client = nullptr;
    }
    return 1;
}

uint16_t CanOut_man_meas_read(uint32_t error, void* sample, void* context) {
    auto* list = static_cast<canout_mlist_t*>(context);
    if (list == nullptr) {
        return 1;
    }
    if (error == 0 && sample != nullptr) {
        // Skips the first four bytes of the sample, so it must hold list->size + 4 bytes. The list
        // is marked valid after the copy, with release order, so that a reader seeing the mark
        // also sees the data.
        std::memcpy(list->buffer, static_cast<const uint8_t*>(sample) + 4, list->size);
        list->valid.store(1, std::memory_order_release);
    } else {
        // A failed reading invalidates the list, and fields fed from it are sent as 0 until a good
        // sample arrives.
        list->valid.store(0, std::memory_order_release);
    }
    return 1;
}

// Returns 1 on success; an error is counted in measErrors and answered with 0.
uint16_t CanOut_man_meas_start(uint32_t error, void*, void*) {
    if (error == 0) {
        return 1;
    }
    measErrors.fetch_add(1);
    return 0;
}

uint16_t CanOut_man_meas_stop(uint32_t error, void*, void*) {
    if (error == 0) {
        return 1;
    }
    measErrors.fetch_add(1);
    return 0;
}

// Logs the change of state and leaves the validity of the list to CanOut_man_meas_read. Error 0
// here reports a list that delivers again.
uint16_t CanOut_man_meas_tout(uint32_t error, void* data, void* context) {
    auto* list = static_cast<canout_mlist_t*>(context);
    if (list == nullptr) {
        syslogx(LOG_ERR_P,
                "CanOut_man_meas_tout: invalid arguments, errorstate %d ,data 0x%08X, cont. "
                "0x%08X ",
                static_cast<int>(error), static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)),
                0u);
        return 1;
    }
    const char* kind = list->eventList != 0 ? "EVENT" : "DATA";
    if (error == 6) {
        syslogx(LOG_ERR_P, "CanOut_man_meas_tout: PID:0x%X timeout, %s, %d", list->pid, kind,
                static_cast<int>(list->raster));
    } else if (error != 0) {
        syslogx(LOG_WARN_P, "CanOut_man_meas_tout: PID:0x%X errorstate %d, %s, %d", list->pid,
                static_cast<int>(error), kind, static_cast<int>(list->raster));
    } else {
        syslogx(LOG_WARN_P, "CanOut_man_meas_tout: PID:0x%X back online, %s, %d", list->pid, kind,
                static_cast<int>(list->raster));
    }
    return 1;
}

uint32_t CanOut_sentCount(uint32_t intf) {
    return intf < 2 ? sentCount[intf].load() : 0;
}

uint32_t CanOut_measErrors() {
    return measErrors.load();
}

uint32_t CanOut_mailboxCount() {
    return mbCount;
}
