// CAN output configuration: the tables, the calibration source and the compiler into the
// runtime records, measurement lists and transmit handles.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "bus/meas_man.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/can_out_internal.h"
#include "inputs/can_out_test_seams.h"
#include "inputs/can_peers.h"

// Holds the configuration tables and compiles them into the records that the CAN output runs on.
// CanOut_initConfig empties the tables and CanOut_CfgMat_configure fills them from calibration;
// they must be complete when CanOut_init reads them. CanOut_init walks the signals twice, first to
// check and count, then to fill mailboxes, rows and channels, and both walks must skip the same
// signals or the allocated arrays no longer fit. Measured addresses are then grouped into gateway
// lists per provider and raster, and each mailbox gets a transmit handle. The shared flag stopped
// stays set until all this has succeeded.
CanOutIntfConf_t CanOutIntfConf[2];
CanOutMailBoxConf_t CanOutMailBoxConf[CANOUT_MAILBOXES];
CanOutSignalConf_t CanOutSignalConf[CANOUT_SIGNALS];

using namespace canout;

namespace {

constexpr uint32_t FREE = CANOUT_FREE;
constexpr uint32_t ERR_PATH_CANOUT = 495;
constexpr uint32_t ERR_TYPE_NOT_CONFIGURED = 15;
constexpr uint32_t LOG_BARE = 3;  // the validation messages' priority

// Bytes one value occupies in a list buffer. Bool, the 8-bit types and any unknown type code count
// as one byte.
uint16_t type2size(uint32_t type) {
    if (type == CANOUT_SINT16 || type == CANOUT_UINT16) {
        return 2;
    }
    if (type == CANOUT_SINT32 || type == CANOUT_UINT32 || type == CANOUT_FLOAT) {
        return 4;
    }
    return 1;
}

// Splits a mask into its value part and the number of trailing zeros: 0xFF00 gives 0xFF with shift
// 8. The test for zero ends the loop for an empty mask, which comes back as 0 with shift 0.
uint32_t normaliseMask(uint32_t mask, uint8_t* shift) {
    *shift = 0;
    while (mask != 0 && (mask & 1u) == 0) {
        mask >>= 1;
        ++*shift;
    }
    return mask;
}

// The event's provider must be a PID of the network (0 stands for the own one).
bool validEvent(const CanOutMailBoxConf_t& mb) {
    return mb.evAddress != 0 && mb.evAddress != 0xFFFFFFFFu &&
           (mb.evAddress >> 24) < CANOUT_PIDS;
}

// A measured signal whose provider is no PID of the network: it is left out, the others are sent.
bool providerRefused(const CanOutSignalConf_t& s) {
    return (s.kind == CANOUT_SIGNAL || s.kind == CANOUT_MUX_SIGNAL) && s.address != 0 &&
           (s.address >> 24) >= CANOUT_PIDS;
}

// Derives everything about a field that can be worked out once: bytes touched, edge masks, shifts
// and the clamping range. It expects len of at least 1 and a field within 8 bytes, which the first
// pass of CanOut_init has checked. The caller still sets source and constant, and may override
// types or scaling afterwards.
void fillChan(canout_chcfg_t* c, bool isSigned, bool bigEndian, bool isFloat, uint32_t len,
              uint32_t sBit, uint32_t rightShift, uint32_t dtype, float factor, float offset,
              uint32_t mask) {
    c->srcType = c->dstType = static_cast<uint16_t>(dtype);
    c->srcMask = normaliseMask(mask, &c->maskShift);
    // Counts the frame bytes touched, not the bytes needed for len: 10 bits from bit 12 end at bit
    // 21, so bytes 1 and 2 are touched and the result is 2.
    c->bytes = static_cast<uint8_t>(((sBit + len - 1) / 8) - (sBit / 8) + 1);
    c->bytesM1 = static_cast<uint8_t>(c->bytes - 1);
    c->rightShift = static_cast<uint8_t>(rightShift);
    c->factor = factor;
    c->offset = offset;
    // Factor and offset both 0 mean that the raw value is sent. An offset alone already turns
    // scaling on, even with factor 0.
    c->scaling = factor != 0.0f || offset != 0.0f;
    // The field's range, at most that of the 32-bit word the value is sent from.
    const uint32_t bits = len > 32 ? 32 : len;
    // Only scaled channels get a destination type and limits of their own; otherwise the
    // destination type stays the source type. A signed 12-bit field gets -2048 to 2047, an
    // unsigned one 0 to 4095, and a float field is unbounded.
    if (c->scaling) {
        if (isFloat) {
            c->dstType = CANOUT_FLOAT;
            c->minimum = -std::numeric_limits<double>::infinity();
            c->maximum = std::numeric_limits<double>::infinity();
        } else if (isSigned) {
            c->dstType = CANOUT_SINT32;
            c->minimum = -std::ldexp(1.0, static_cast<int>(bits) - 1);
            c->maximum = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1.0;
        } else {
            c->dstType = CANOUT_UINT32;
            c->minimum = 0.0;
            c->maximum = std::ldexp(1.0, static_cast<int>(bits)) - 1.0;
        }
    }
    uint8_t lsb = 0;
    uint8_t msb = 0;
    if (!bigEndian) {
        // Little endian puts the most significant byte last, so the walk goes downwards. With sBit
        // 12 and len 10, msbIndex is 2, fieldShift 4, lsb 0xF0 and msb 0x3F: 4 bits in byte 1 and
        // 6 in byte 2.
        c->msbIndex = static_cast<uint8_t>((sBit + len - 1) / 8);
        c->step = -1;
        c->fieldShift = static_cast<uint8_t>(sBit % 8);
        lsb = static_cast<uint8_t>(0xFF << (sBit % 8));
        msb = static_cast<uint8_t>(0xFF >> (7 - ((sBit + len - 1) % 8)));
    } else {
        // Here sBit counts from the top bit of byte 0 and names the field's most significant bit.
        // With sBit 4 and len 10, msbIndex is 0, fieldShift 2, msb 0x0F and lsb 0xFC: 4 bits in
        // byte 0 and 6 in byte 1.
        c->msbIndex = static_cast<uint8_t>(sBit / 8);
        c->step = 1;
        c->fieldShift = static_cast<uint8_t>(7 - ((sBit + len - 1) % 8));
        lsb = static_cast<uint8_t>(0xFF << c->fieldShift);
        msb = static_cast<uint8_t>(0xFF >> (sBit % 8));
    }
    // When both ends fall in one byte, the two masks are merged into msb. Little endian with sBit
    // 2 and len 3 has 0xFC and 0x1F, which leaves 0x1C; lsb becomes 0 so that no second byte is
    // claimed.
    if (c->bytes == 1) {
        msb = static_cast<uint8_t>(msb & lsb);
        lsb = 0;
    }
    c->lsbMask = lsb;
    c->msbMask = msb;
    c->lsbMaskN = static_cast<uint8_t>(~lsb);
    c->msbMaskN = static_cast<uint8_t>(~msb);
}

// Returns the index of the record for this address, size and raster, adding one if there is none.
// Signals that share all three share a record even if their types differ, such as signed and
// unsigned 16 bit, because the type is kept in the channel.
int16_t addMeasurement(int32_t raster, uint32_t address, uint32_t dtype) {
    // Event-driven mailboxes have a negative raster; their values are measured in raster 3, the
    // one CanOut_init also uses for the events.
    const uint32_t r = raster < 0 ? 3u : static_cast<uint32_t>(raster);
    const uint16_t size = type2size(dtype);
    for (uint32_t i = 0; i < recCount; ++i) {
        if (recs[i].address == address && recs[i].size == size && recs[i].raster == r) {
            return static_cast<int16_t>(i);
        }
    }
    // The list and the offset are still open here: listFor supplies the first and setupList the
    // second once all records are known.
    recs[recCount] = canout_rec_t{address, nullptr, r, size, 0};
    return static_cast<int16_t>(recCount++);
}

// The top byte of an address names the provider: 0x05001234 belongs to PID 5, while 0x00001234 has
// none and is taken as the application's own.
uint16_t pidOf(uint32_t address) {
    const uint16_t pid = static_cast<uint16_t>(address >> 24);
    return pid == 0 ? app_pid : pid;
}

// Finds or opens the list for an address and counts the new entry in it. Null means either that
// the PID is outside the table or that memory ran out.
canout_mlist_t* listFor(uint32_t address, uint32_t raster, bool event) {
    const uint16_t pid = pidOf(address);
    if (pid >= CANOUT_PIDS) {
        return nullptr;
    }
    canout_mlist_t* l = mlists[pid];
    while (l != nullptr && l->raster != raster) {
        l = l->next;
    }
    // The comparison is "greater than", so a list still takes its 101st entry and the one after it
    // opens a new list. New lists go to the head of the chain, so the next search meets the newest
    // list of the raster before the full ones.
    if (l == nullptr || l->entries > CANOUT_LIST_ENTRIES) {
        l = new (std::nothrow) canout_mlist_t{};
        if (l == nullptr) {
            return nullptr;
        }
        l->raster = raster;
        l->pid = pid;
        l->eventList = event;
        l->next = mlists[pid];
        mlists[pid] = l;
    }
    l->entries++;
    return l;
}

// The address list of one measurement list, offsets assigned in its order; false on no memory.
bool setupList(canout_mlist_t* l) {
    // The list is a run of sections, each a negated value size, the addresses and a 0, with one
    // more 0 at the end. Two 4-byte values and one byte give -4, a, b, 0, -1, c, 0, 0.
    uint32_t words[4 * CANOUT_SIGNALS + 16];
    uint32_t n = 0;
    uint32_t offset = 0;
    // Going from the largest size to the smallest keeps each value aligned to its size without
    // padding. The offsets must follow the order of the addresses in words, so both are assigned
    // in the same step.
    for (uint16_t size : {uint16_t{4}, uint16_t{2}, uint16_t{1}}) {
        const uint32_t start = n;
        words[n++] = static_cast<uint32_t>(-static_cast<int32_t>(size));
        for (uint32_t i = 0; i < recCount; ++i) {
            if (recs[i].list == l && recs[i].size == size) {
                // Only the low 24 bits go into the list, as the provider is passed once for the
                // whole list through l->pid.
                words[n++] = recs[i].address & 0xFFFFFF;
                recs[i].offset = static_cast<uint16_t>(offset);
                offset += size;
            }
        }
        // An event takes a single byte whatever its configured type, so events are appended to the
        // 1-byte section after the ordinary values.
        if (size == 1) {
            for (uint32_t k = 0; k < eventCount; ++k) {
                if (events[k].list == l) {
                    words[n++] = events[k].address & 0xFFFFFF;
                    events[k].offset = static_cast<uint16_t>(offset);
                    offset += 1;
                }
            }
        }
        if (n == start + 1) {
            n = start;  // an empty section is left out
        } else {
            words[n++] = 0;
        }
    }
    words[n++] = 0;
    if (offset == 0) {
        return true;
    }
    // Rounds up to whole 32-bit words: two 4-byte values and one byte end at offset 9 and get a
    // 12-byte buffer.
    l->size = static_cast<uint16_t>((offset + 3) / 4 * 4);
    l->buffer = new (std::nothrow) uint8_t[l->size]{};
    if (l->buffer == nullptr) {
        return false;
    }
    const int period = raster2rate(l->raster);
    // Periods of 1 to 9 get a count that shrinks as the period grows, for example 50 for 1 and 10
    // for 5. Longer or unknown periods use 5, which also keeps a period of 0 out of the division.
    const uint32_t nodata = period > 0 && period < 10 ? static_cast<uint32_t>(50 / period) : 5u;
    l->handle = gw_setup_list(client, words, l, static_cast<uint16_t>(n * 4),
                              static_cast<uint16_t>(l->raster), l->pid, 0, 0, 1, 4,
                              static_cast<uint16_t>(l->size + 4), nodata);
    // A list that the gateway does not accept is only logged and the function still returns true,
    // so CanOut_init carries on with the other lists. Only a failed buffer allocation makes it
    // give up.
    if (l->handle == 0) {
        syslogx(LOG_ERR_P, "CanOut_man_setup_gw_meas(): Error gw_setup_list");
    } else {
        gw_start_list(l->handle);
    }
    return true;
}

const gw_callback_list_t canout_man_callbacks = {{{nullptr, 0},
                                                  {CanOut_man_meas_read, 100},
                                                  {CanOut_man_meas_stop, 100},
                                                  {CanOut_man_meas_start, 100},
                                                  {nullptr, 0},
                                                  {CanOut_man_meas_tout, 0}}};

}  // namespace

namespace canout {

// Leaves each chain head null, so it can be called again at once. It releases memory only and does
// not tell the gateway.
void freeLists() {
    for (auto& head : mlists) {
        while (head != nullptr) {
            canout_mlist_t* next = head->next;
            delete[] head->buffer;
            delete head;
            head = next;
        }
    }
}

}  // namespace canout

// Marks each entry as unused: interface 255, an identifier of all ones and the free mailbox
// number. Zeros would not do, since interface 0 and mailbox 0 are real.
void CanOut_initConfig() {
    for (auto& m : CanOutMailBoxConf) {
        m = CanOutMailBoxConf_t{};
        m.intf = 255;
        m.identifier = 0xFFFFFFFFu;
    }
    for (auto& s : CanOutSignalConf) {
        s = CanOutSignalConf_t{};
        s.mailbox = FREE;
    }
    CanOutIntfConf[0] = CanOutIntfConf[1] = CanOutIntfConf_t{0.0f, 0};
}

// Copies the calibration into the tables without checking it; the checks are left to CanOut_init.
// The mailbox fields fdf and brs are not written here and keep what they held.
void CanOut_CfgMat_configure() {
    for (uint32_t i = 0; i < 2; ++i) {
        CanOutIntfConf[i].rateLimt = cal_CanOut_rate_limit()[i];
        CanOutIntfConf[i].startDelay = cal_CanOut_startdelay()[i];
    }
    const float* quant[6] = {
        cal_CfgMat_CanOut_Mb_Event_quant_a(), cal_CfgMat_CanOut_Mb_Event_quant_b(),
        cal_CfgMat_CanOut_Mb_Event_quant_c(), cal_CfgMat_CanOut_Mb_Event_quant_d(),
        cal_CfgMat_CanOut_Mb_Event_quant_e(), cal_CfgMat_CanOut_Mb_Event_quant_f()};
    for (uint32_t i = 0; i < CANOUT_MAILBOXES; ++i) {
        CanOutMailBoxConf_t& m = CanOutMailBoxConf[i];
        m.intf = cal_CfgMat_CanOut_Mb_CanIntf()[i];
        m.identifier = cal_CfgMat_CanOut_Mb_CanID()[i];
        m.dlc = cal_CfgMat_CanOut_Mb_CanDlc()[i];
        m.length = canDLC2length(m.dlc);
        m.raster = cal_CfgMat_CanOut_Mb_Event()[i];
        m.edge = cal_CfgMat_CanOut_Mb_Event_edge()[i];
        m.evAddress = cal_CfgMat_CanOut_Mb_Event_address()[i];
        m.evMask = cal_CfgMat_CanOut_Mb_Event_mask()[i];
        m.evType = cal_CfgMat_CanOut_Mb_Event_data_type()[i];
        for (int k = 0; k < 6; ++k) {
            m.evCoeff[k] = CanOut_truncCoeff(quant[k][i]);
        }
    }
    for (uint32_t i = 0; i < CANOUT_SIGNALS; ++i) {
        CanOutSignalConf_t& s = CanOutSignalConf[i];
        const uint16_t fmt = cal_CfgMat_CanOut_Ch_data_format()[i];
        const uint16_t pos = cal_CfgMat_CanOut_Ch_data_pos()[i];
        s = CanOutSignalConf_t{};
        s.mailbox = cal_CfgMat_CanOut_Ch_MsgInd()[i];
        s.kind = cal_CfgMat_CanOut_Ch_RZ_type()[i];
        s.RCValue = cal_CfgMat_CanOut_Ch_RZ_value()[i];
        s.address = cal_CfgMat_CanOut_Ch_address()[i];
        s.dtype = cal_CfgMat_CanOut_Ch_data_type()[i];
        // The format word packs the length in bits 0 to 5 and three flags above it: 0x150 is 16
        // bits long, signed, not float and big endian. The position word is split likewise: 0x20C
        // is start bit 12 with right shift 8.
        s.len = fmt & 0x3F;
        s.isSigned = (fmt >> 6) & 1;
        s.isFloat = (fmt >> 7) & 1;
        s.bigEndian = (fmt >> 8) & 1;
        s.sBit = pos & 0x3F;
        s.rightShift = (pos >> 6) & 0x3F;
        s.mask = cal_CfgMat_CanOut_Ch_mask()[i];
        s.factor = cal_CfgMat_CanOut_Ch_fact()[i];
        s.offset = cal_CfgMat_CanOut_Ch_offs()[i];
        // Counter and checksum settings are stored per mailbox, so a free or wrong mailbox number
        // must not be used as an index. Such signals keep the zeros set above.
        if (s.mailbox < CANOUT_MAILBOXES) {
            s.counterStart = cal_CfgMat_CanOut_Mb_CounterStart()[s.mailbox];
            s.counterEnd = cal_CfgMat_CanOut_Mb_CounterEnd()[s.mailbox];
            s.chksumType = cal_CfgMat_CanOut_Mb_ChksumType()[s.mailbox];
            s.chksumMask = cal_CfgMat_CanOut_Mb_ChksumMask()[s.mailbox];
        }
        // No address means nothing to measure, so the signal becomes a constant of the same class,
        // fixed or multiplexed. The mask entry then supplies the constant's value.
        if (s.address == 0 && s.kind == CANOUT_SIGNAL) {
            s.kind = CANOUT_CONSTANT;
        } else if (s.address == 0 && s.kind == CANOUT_MUX_SIGNAL) {
            s.kind = CANOUT_MUX_CONSTANT;
        }
        if (s.kind == CANOUT_CONSTANT || s.kind == CANOUT_MUX_CONSTANT) {
            s.constant = s.mask;
        }
    }
}

// Can be called again to load a new configuration. Each return of 1 leaves stopped set, and the
// heads and counts cleared at the start keep the old mailboxes from being found.
uint8_t CanOut_init() {
    // Must come first, because the records that are in use while sending are cleared and freed
    // below.
    stopped.store(true);
    // Forget the previous configuration.
    sentCount[0] = sentCount[1] = 0;
    prioHead[0] = prioHead[1] = nullptr;
    for (auto& h : rasterHead) {
        h = nullptr;
    }
    recCount = 0;
    eventCount = 0;
    for (auto& e : events) {
        e.prevValid = 0;
    }
    for (auto& mb : MBs) {
        mb.identifier = 0xFFFFFFFFu;
        mb.sent.store(0);
        mb.built.store(0);
        mb.rasterNext = mb.prioNext = nullptr;
        mb.handle = -1;
    }
    mbCount = 0;
    canOut_calcChksum_ini();
    // First pass: count mailboxes, channels and rows and check the configuration.
    const uint32_t maxIntf = can_maxIntf();
    uint32_t skipped = 0;
    uint32_t channels = 0;
    uint32_t runs = 0;
    uint32_t rowCount = 0;
    uint32_t prevMb = FREE;
    enum { NONE, MUX, ROWS } state = NONE;
    uint32_t curRow = 0;
    for (uint32_t i = 0; i < CANOUT_SIGNALS; ++i) {
        const CanOutSignalConf_t& s = CanOutSignalConf[i];
        if (s.mailbox == FREE) {
            continue;
        }
        // The mailbox number and the field are checked before they are used: a number past
        // the table, a field of no bits, outside the 64-byte frame or over more than 8 bytes
        // would read or write beyond them.
        if (s.mailbox >= CANOUT_MAILBOXES) {
            syslogx(LOG_BARE, "CanOut_man: mailbox index out of range (%d)", static_cast<int>(i));
            return 1;
        }
        const CanOutMailBoxConf_t& mb = CanOutMailBoxConf[s.mailbox];
        // Signals on an interface that is not available are counted and passed over before their
        // layout is checked, so they cannot make the whole configuration fail. The default
        // interface number 255 is meant to end up here.
        if (mb.intf >= maxIntf) {
            ++skipped;
            continue;
        }
        if (providerRefused(s)) {
            syslogx(LOG_BARE, "CanOut_man: signal %d left out, provider PID %u out of range",
                    static_cast<int>(i), static_cast<unsigned>(s.address >> 24));
            continue;
        }
        if (s.len == 0 || s.len > 64 || s.sBit + s.len > 512 ||
            ((s.sBit + s.len - 1) / 8) - (s.sBit / 8) + 1 > 8 || s.rightShift > 63) {
            syslogx(LOG_BARE, "CanOut_man: signal layout outside the frame (%d)",
                    static_cast<int>(i));
            return 1;
        }
        ++channels;
        // A mailbox record stands for an unbroken run of signals with the same mailbox number. The
        // order A, B, A gives three runs, which is why runs, and not distinct numbers, are
        // compared with the table size later.
        if (s.mailbox != prevMb) {
            ++runs;
            state = NONE;
            curRow = 0;
        }
        prevMb = s.mailbox;
        if (mb.raster > 19) {
            syslogx(LOG_BARE, "CanOut_man: invalid time grid (%d)", static_cast<int>(i));
            return 1;
        }
        if (mb.raster < 0 && !validEvent(mb)) {
            // This is logged but not refused. The second pass still builds the mailbox, but gives
            // it no event and puts it in no raster queue.
            syslogx(LOG_BARE, "CanOut_man: invalid event data (%d)", static_cast<int>(i));
        }
        switch (s.kind) {
            case CANOUT_SIGNAL:
            case CANOUT_COUNTER:
            case CANOUT_CHECKSUM:
            case CANOUT_CONSTANT:
                // Fixed fields are laid out before the rows: one listed after the multiplexer
                // would land in no frame part that the build knows.
                if (state != NONE) {
                    syslogx(LOG_BARE, "CanOut_man: fixed signal after multiplexer (%d)",
                            static_cast<int>(i));
                    return 1;
                }
                break;
            case CANOUT_MUX:
                if (state != NONE) {
                    syslogx(LOG_BARE, "CanOut_man: found double multiplexer (%d)",
                            static_cast<int>(i));
                    return 1;
                }
                state = MUX;
                curRow = 0;
                break;
            case CANOUT_MUX_SIGNAL:
            case CANOUT_MUX_CONSTANT:
                // The first multiplexed signal opens the first row but adds no channel of its own
                // for the selector, because the multiplexer's entry has already been counted and
                // is not built as a channel itself.
                if (state == MUX) {
                    state = ROWS;
                    curRow = s.RCValue;
                    ++rowCount;
                    break;
                }
                if (state != ROWS) {
                    syslogx(LOG_BARE,
                            "CanOut_man: found multiplexed signal without multiplexer (%d)",
                            static_cast<int>(i));
                    return 1;
                }
                // Rows are recognised by a change of RCValue alone, so the values must ascend; a
                // value that came back later would otherwise open a second row for it.
                if (s.RCValue < curRow) {
                    syslogx(LOG_BARE, "CanOut_man: found unsorted multiplexer (%d)",
                            static_cast<int>(i));
                    return 1;
                }
                // Each further row needs one more channel for its selector value. A multiplexer,
                // two signals in row 1 and one in row 2 count as 4 + 1 = 5 channels, which matches
                // 3 built for row 1 and 2 for row 2.
                if (s.RCValue > curRow) {
                    ++rowCount;
                    ++channels;
                    curRow = s.RCValue;
                }
                break;
            default:
                syslogx(LOG_BARE, "CanOut_man: found illegal multiplexer type(%d)",
                        static_cast<int>(i));
                return 1;
        }
    }
    if (runs > CANOUT_MAILBOXES) {
        syslogx(LOG_BARE, "CanOut_man: too many mailboxes used, wrong config");
        return 1;
    }
    // Allocate the rows and channels counted.
    delete[] chans;
    delete[] rows;
    // The old arrays and lists are released only after the first pass has accepted the
    // configuration.
    freeLists();
    // The spare row is needed because rowEmpty looks at rows[rowCur] even when there are no rows,
    // or when a mailbox without rows follows the last one.
    rows = new (std::nothrow) canout_row_t[rowCount + 1]{};
    chans = new (std::nothrow) canout_chcfg_t[channels + 1]{};
    if (rows == nullptr || chans == nullptr) {
        syslogx(LOG_BARE, "CanOut_man: out of memory error");
        return 1;
    }
    // Second pass: fill the rows and channels.
    uint32_t chanCur = 0;
    uint32_t rowCur = 0;
    canout_mb_t* cur = nullptr;
    prevMb = FREE;
    bool inRows = false;
    curRow = 0;
    const CanOutSignalConf_t* mux = nullptr;
    // A row without channels has equal bounds, which the zeroed allocation gives from the start.
    // rowCur therefore moves on only after its row has been filled.
    auto rowEmpty = [&] { return rows[rowCur].endChan == rows[rowCur].firstChan; };
    for (uint32_t i = 0; i < CANOUT_SIGNALS; ++i) {
        const CanOutSignalConf_t& s = CanOutSignalConf[i];
        if (s.mailbox == FREE || CanOutMailBoxConf[s.mailbox].intf >= maxIntf ||
            providerRefused(s)) {
            continue;
        }
        const CanOutMailBoxConf_t& mc = CanOutMailBoxConf[s.mailbox];
        if (s.mailbox != prevMb) {
            prevMb = s.mailbox;
            cur = &MBs[mbCount++];
            cur->identifier = mc.identifier;
            cur->intf = static_cast<uint8_t>(mc.intf);
            cur->length = static_cast<uint8_t>(mc.length > 64 ? 64 : mc.length);
            cur->dlc = static_cast<uint8_t>(mc.dlc);
            cur->fdf = mc.fdf;
            cur->brs = mc.brs;
            cur->chksum = 0;
            cur->counter = 0;
            cur->counterStart = cur->counterEnd = 0;
            if (!rowEmpty()) {
                ++rowCur;
            }
            // Rows and channels are half-open ranges, so equal bounds mean none. The fixed
            // channels stay contiguous because the first pass refuses fixed signals after a
            // multiplexer.
            cur->curRow = cur->firstRow = cur->endRow = rowCur;
            cur->firstChan = cur->endChan = chanCur;
            inRows = false;
            mux = nullptr;
            if (mc.raster < 0) {
                if (validEvent(mc)) {
                    canout_event_t& e = events[eventCount++];
                    e.address = mc.evAddress;
                    e.mask = normaliseMask(mc.evMask, &e.maskShift);
                    // Turns 0, 1, 2 into 1, 2, 3, so that "both" (3) is the union of rising (1)
                    // and falling (2).
                    e.edge = static_cast<uint8_t>(mc.edge + 1);
                    e.prevState = 0;
                    e.prevValid = 0;
                    e.list = nullptr;
                    e.mb = cur;
                }
            } else {
                insertByPrio(&rasterHead[mc.raster], cur, &canout_mb_t::rasterNext);
            }
        }
        canout_chcfg_t* c = &chans[chanCur];
        switch (s.kind) {
            case CANOUT_SIGNAL:
            case CANOUT_CONSTANT:
                fillChan(c, s.isSigned, s.bigEndian, s.isFloat, s.len, s.sBit, s.rightShift,
                         s.dtype, s.factor, s.offset, s.mask);
                if (s.address == 0) {
                    // A source of 0 or more is an index into recs; the negative values stand for a
                    // constant (-1), the counter (-2) and the checksum (-3).
                    c->source = -1;
                    c->constant = s.constant;
                    // The constant is held as a raw 32-bit word, so it is read as unsigned
                    // whatever type was configured. With scaling on, the destination type chosen
                    // by fillChan must stay.
                    c->srcType = CANOUT_UINT32;
                    if (!c->scaling) {
                        c->dstType = CANOUT_UINT32;
                    }
                } else {
                    c->source = addMeasurement(mc.raster, s.address, s.dtype);
                }
                ++chanCur;
                cur->endChan = chanCur;
                break;
            case CANOUT_MUX:
                // Only remembered here, since its field is written once per row with that row's
                // value. The first pass guarantees that it is set before any multiplexed signal
                // uses it.
                mux = &s;
                break;
            case CANOUT_MUX_SIGNAL:
            case CANOUT_MUX_CONSTANT:
                // A new row starts with the mailbox's first multiplexed signal or when RCValue
                // rises. Its first channel is the multiplexer field carrying RCValue as a
                // constant, so sending a row also writes the selector.
                if (!inRows || s.RCValue > curRow) {
                    inRows = true;
                    cur->endRow++;
                    if (!rowEmpty()) {
                        ++rowCur;
                    }
                    rows[rowCur].firstChan = rows[rowCur].endChan = chanCur;
                    canout_chcfg_t* rc = &chans[chanCur++];
                    fillChan(rc, mux->isSigned, mux->bigEndian, mux->isFloat, mux->len, mux->sBit,
                             mux->rightShift, CANOUT_UINT32, 0.0f, 0.0f, mux->mask);
                    rc->source = -1;
                    rc->constant = s.RCValue;
                    rows[rowCur].endChan++;
                    curRow = s.RCValue;
                    // The selector has taken the slot c pointed to, so the signal itself must move
                    // to the next one.
                    c = &chans[chanCur];
                }
                fillChan(c, s.isSigned, s.bigEndian, s.isFloat, s.len, s.sBit, s.rightShift,
                         s.dtype, s.factor, s.offset, s.mask);
                if (s.address == 0 || s.kind == CANOUT_MUX_CONSTANT) {
                    c->source = -1;
                    c->constant = s.constant;
                    c->srcType = CANOUT_UINT32;
                } else {
                    c->source = addMeasurement(mc.raster, s.address, s.dtype);
                }
                ++chanCur;
                rows[rowCur].endChan++;
                break;
            case CANOUT_COUNTER:
                cur->counterStart = s.counterStart;
                cur->counterEnd = s.counterEnd;
                // The factor of 1 makes fillChan set the unsigned destination type and the field's
                // limits; scaling is then switched off so that the count goes out unchanged. The
                // checksum below does the same.
                fillChan(c, false, s.bigEndian, false, s.len, s.sBit, s.rightShift, CANOUT_UINT32,
                         1.0f, 0.0f, s.mask);
                c->scaling = 0;
                c->source = -2;
                ++chanCur;
                cur->endChan = chanCur;
                break;
            case CANOUT_CHECKSUM:
                fillChan(c, false, s.bigEndian, false, s.len, s.sBit, s.rightShift, CANOUT_UINT8,
                         1.0f, 0.0f, s.mask);
                c->scaling = 0;
                c->source = -3;
                cur->chksum = 1;
                cur->chksumType = static_cast<uint8_t>(s.chksumType);
                cur->chksumIndex = c->msbIndex;
                // The mask has one bit per frame byte, and the checksum's own byte is taken out of
                // it: a checksum in byte 7 with mask 0xFF leaves 0x7F.
                cur->chksumMask = s.chksumMask & ~(1ull << c->msbIndex);
                ++chanCur;
                cur->endChan = chanCur;
                break;
            default:
                break;
        }
    }
    client = gw_connect(&canout_man_callbacks);
    if (client == nullptr) {
        syslogx(LOG_ERR_P, "CanOut_man: could not get handle from measgateway");
    }
    // One measurement list per address and raster, events in their own lists.
    for (auto& h : mlists) {
        h = nullptr;
    }
    // Lists are assigned only now that all records exist, and set up only after that, because
    // setupList lays out a whole list in one go.
    for (uint32_t i = 0; i < recCount; ++i) {
        recs[i].list = listFor(recs[i].address, recs[i].raster, false);
        if (recs[i].list == nullptr) {
            syslogx(LOG_ERR_P, "CanOut_man: out of memory");
            return 1;
        }
    }
    for (uint32_t k = 0; k < eventCount; ++k) {
        events[k].list = listFor(events[k].address, 3, true);
        if (events[k].list == nullptr) {
            syslogx(LOG_ERR_P, "CanOut_man: out of memory");
            return 1;
        }
    }
    for (uint32_t pid = 0; pid < CANOUT_PIDS; ++pid) {
        for (canout_mlist_t* l = mlists[pid]; l != nullptr; l = l->next) {
            if (!setupList(l)) {
                syslogx(LOG_ERR_P, "CanOut_man: out of memory");
                return 1;
            }
        }
    }
    // Register a transmit function per mailbox.
    for (uint32_t k = 0; k < mbCount; ++k) {
        canout_mb_t& mb = MBs[k];
        // Bit 31 marks an extended identifier: 0x80012345 is registered as the 29-bit 0x12345,
        // whereas 0x123 is a standard one and is cut to 11 bits.
        const bool ext = (mb.identifier >> 31) != 0;
        mb.handle = canRegisterTxFunc(mb.intf, ext ? 255 : 0,
                                      ext ? mb.identifier & 0x1FFFFFFFu : mb.identifier & 0x7FFu,
                                      mb.fdf, mb.brs);
    }
    // A rate that is no number counts as no limit.
    for (uint32_t i = 0; i < 2; ++i) {
        const float r = CanOutIntfConf[i].rateLimt;
        // The limit is kept within 0 to 8 frames per ms. Negative rates become 0 and thus mean
        // unlimited, not blocked.
        rateLimit[i] = std::isnan(r) ? 0.0f : (r < 0.0f ? 0.0f : (r > 8.0f ? 8.0f : r));
        credit[i] = 0.0f;
        startDelay[i] = CanOutIntfConf[i].startDelay;
    }
    // Order each interface's mailboxes by priority.
    for (uint32_t k = 0; k < mbCount; ++k) {
        insertByPrio(&prioHead[MBs[k].intf], &MBs[k], &canout_mb_t::prioNext);
    }
    // Skipped signals raise an error entry but do not fail the call; the mailboxes that could be
    // built are still sent.
    if (skipped != 0) {
        error_mgr_set(ERR_PATH_CANOUT, ERR_TYPE_NOT_CONFIGURED, 0);
        syslogx(LOG_ERR_P,
                "CanOut_Init: CanOut configured %d signals on CANs that are not configured "
                "(Pins)!!(%d)",
                static_cast<int>(skipped), static_cast<int>(maxIntf));
    } else {
        error_mgr_clear(ERR_PATH_CANOUT);
        if (CanOutSignalConf[0].mailbox == FREE) {
            syslogx(LOG_INFO_P, "CanOut_Init: CanOut configured %d signals in 0 messages",
                    static_cast<int>(chanCur));
        } else {
            syslogx(LOG_INFO_P, "CanOut_Init: CanOut configured %d signals in %d messages",
                    static_cast<int>(chanCur), static_cast<int>(runs));
        }
    }
    // Must stay the last step: the release order makes all records written above visible to a task
    // that sees false through an acquire load.
    stopped.store(false, std::memory_order_release);
    return 0;
}

// Casting a double outside the integer range is undefined in C++, so the limits are tested first.
// NaN fails both comparisons and needs its own test. In between, the fraction is dropped towards
// zero: -2.7 gives -2.
int32_t CanOut_truncCoeff(double c) {
    if (std::isnan(c)) {
        return 0;
    }
    if (c >= 2147483647.0) {
        return INT32_MAX;
    }
    if (c <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(c);
}

uint32_t CanOut_listCount() {
    uint32_t n = 0;
    for (auto* h : mlists) {
        for (canout_mlist_t* l = h; l != nullptr; l = l->next) {
            ++n;
        }
    }
    return n;
}

// The index runs over the PIDs in ascending order and, within a PID, from the newest list to the
// oldest. An index past the last list gives 0.
uint32_t CanOut_listEntries(uint32_t index) {
    uint32_t n = 0;
    for (auto* h : mlists) {
        for (canout_mlist_t* l = h; l != nullptr; l = l->next) {
            if (n++ == index) {
                return l->entries;
            }
        }
    }
    return 0;
}

void CanOut_resetForTest() {
    stopped.store(true);
    CanOut_shutdown_all();
    freeLists();
    delete[] chans;
    delete[] rows;
    // The pointers must be cleared, as the next CanOut_init deletes whatever they hold and would
    // otherwise free the arrays twice.
    chans = nullptr;
    rows = nullptr;
    mbCount = 0;
    recCount = 0;
    eventCount = 0;
}
