// XCP slave: dynamic DAQ lists, their commands and the event sampling.
#include <cstring>

#include "bus/xcp_daq_internal.h"
#include "bus/xcp_eth.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

namespace {

constexpr uint8_t SS_DAQ_RUNNING = 0x40;
// Largest DTO in bytes, header included. It leaves 248 data bytes in ODT 0, whose header has 7
// bytes with the timestamp, and 252 in the others with 3.
constexpr uint32_t DTO_MAX = 255;

struct XcpEvent {
    uint8_t properties, maxDaqList, cycle, unit, priority;
};
// Indexed by event number; getDaqEventInfoCmd hands these values to the master unchanged.
constexpr XcpEvent XCP_EVENT[XCP_MAX_EVENT] = {
    {0x04, 1, 1, 8, 12},
    {0x04, 1, 1, 7, 13},
    {0x04, 1, 1, 6, 14},
    {0x04, 1, 0, 0, 15},
};
// Events that a raster samples (event 3 is never sampled).
constexpr uint32_t SAMPLED_EVENTS = 3;

// The measurement handles are given back one by one before the entries that hold them go. Swapping
// with an empty vector also returns the memory, which clear() would keep.
void releaseOdts(XcpDaqList& l) {
    for (XcpOdt& o : l.odts) {
        for (XcpOdtEntry& e : o.entries)
            seramMeasFreeMeas(&e.handle);
    }
    std::vector<XcpOdt>().swap(l.odts);
}

// Everything below runs under the connection's DAQ mutex.

// DAQ_RUNNING tells the master whether any list is running: it follows the lists' states after
// every change, so it is set by START_STOP_SYNCH 1 as by a list started on its own and is
// cleared when the last running list stops, however it stops.
void updateDaqRunning(XcpConnection& c) {
    bool running = false;
    // Only state 1 counts: a list that is merely selected (2) does not set the bit.
    for (uint32_t i = 0; i < c.daqCount; ++i)
        running = running || c.lists[i].state == 1;
    if (running)
        c.sessionStatus |= SS_DAQ_RUNNING;
    else
        c.sessionStatus &= static_cast<uint8_t>(~SS_DAQ_RUNNING);
}

void freeDaqLocked(XcpConnection& c) {
    // Goes over all lists and not just daqCount of them, so the result is the same whether or not
    // lists were allocated before.
    for (uint32_t i = 0; i < XCP_MAX_DAQ; ++i) {
        c.lists[i].state = 0;
        releaseOdts(c.lists[i]);
        c.lists[i] = XcpDaqList{};
    }
    for (int& e : c.eventList)
        e = -1;
    c.daqCount = 0;
    // Back to the only state in which allocDaqCmd accepts a new allocation.
    c.daqAllocState = 0;
    // 0xFFFF lies beyond any list count, so WRITE_DAQ is refused until SET_DAQ_PTR has set a new
    // pointer.
    c.ptrList = 0xFFFF;
    updateDaqRunning(c);
}

// Mode 0 stops every list, 1 starts the selected ones and 2 stops the selected ones. From the
// states 1, 2, 2, 0, mode 1 gives 1, 1, 1, 0 and mode 2 gives 1, 0, 0, 0. The caller holds the
// mutex and carries out the flush after giving it.
uint8_t startStopSynchLocked(XcpConnection& c, uint8_t mode, bool* flush) {
    bool any = false;
    for (uint32_t i = 0; i < c.daqCount; ++i) {
        XcpDaqList& l = c.lists[i];
        if (mode == 0) {
            l.state = 0;
        } else if (l.state == 2) {
            l.state = mode == 1 ? 1 : 0;
            // A counter of 0 makes the first event after the start a sampling one.
            l.prescalerCounter = 0;
            any = true;
        }
    }
    if (mode == 0 || (mode == 2 && any))
        *flush = true;
    updateDaqRunning(c);
    return XCP_PID_RES;
}

// Fills the entry under the DAQ pointer and moves the pointer on. All checks come before the first
// change, so a refused write leaves the entry, the ODT's byte count and the pointer as they were.
uint8_t writeDaqLocked(XcpConnection& c, const uint8_t* p) {
    const uint8_t bitOffset = p[1];
    const uint8_t size = p[2];
    const uint8_t extension = p[3];
    const uint32_t address = xcp_get32(p + 4);
    if (xcpValidateMTA_Address(extension, address) != XCP_PID_RES)
        return ERR_OUT_OF_RANGE;
    if (bitOffset != 0xFF)
        return ERR_OUT_OF_RANGE;
    // The pointer must designate an allocated entry (it advances past the last one).
    if (c.ptrList >= c.daqCount || c.ptrOdt >= c.lists[c.ptrList].odts.size())
        return ERR_OUT_OF_RANGE;
    XcpOdt& odt = c.lists[c.ptrList].odts[c.ptrOdt];
    if (c.ptrEntry >= odt.entries.size())
        return ERR_OUT_OF_RANGE;
    // Any measurement address makes an entry: computed channels, the masters' values and the
    // virtual measurements as well as the calibration area. The handle knows how many bytes
    // its object holds and gives the error value for a longer read or an address that does not
    // resolve.
    if (size > XCP_MAX_ENTRY_SIZE)
        return ERR_OUT_OF_RANGE;
    XcpOdtEntry& e = odt.entries[c.ptrEntry];
    const uint32_t header = odt.number == 0 ? 7 : 3;
    // In ODT 0 with 100 bytes used, rewriting a 4-byte entry as 8 bytes gives 96 + 8 + 7 = 111,
    // which fits, and used becomes 104. An entry not yet written has size 0 and subtracts nothing.
    const uint32_t usedWithout = odt.used - e.size;  // an entry written again replaces its size
    if (usedWithout + size + header > DTO_MAX)
        return ERR_MEMORY_OVERFLOW;
    odt.used = static_cast<uint16_t>(usedWithout + size);
    // The handle of an earlier write must be given back before the setup fills it anew.
    seramMeasFreeMeas(&e.handle);
    seramMeasSetupMeas(address, 3, &e.handle);
    e.number = c.ptrEntry;
    e.address = address;
    e.bitOffset = bitOffset;
    e.extension = extension;
    e.size = size;
    // The pointer advances within its ODT only. After the last entry the next write gets
    // ERR_OUT_OF_RANGE until SET_DAQ_PTR names another ODT.
    c.ptrEntry++;
    return XCP_PID_RES;
}

// The commands that look at or change the lists: under the connection's DAQ mutex. flush: the
// transport is to send out the DTOs it holds once the mutex is given.
using LockedBody = uint8_t (*)(XcpConnection& c, const uint8_t* p, uint8_t* r, uint32_t* rl,
                               bool* flush);

uint8_t freeDaqCmd(XcpConnection& c, const uint8_t*, uint8_t*, uint32_t*, bool*) {
    freeDaqLocked(c);
    return XCP_PID_RES;
}

// First step of the order ALLOC_DAQ, ALLOC_ODT, ALLOC_ODT_ENTRY, which daqAllocState tracks as 1,
// 2 and 3. A second ALLOC_DAQ needs a FREE_DAQ in between.
uint8_t allocDaqCmd(XcpConnection& c, const uint8_t* p, uint8_t*, uint32_t*, bool*) {
    if (c.daqAllocState != 0)
        return ERR_SEQUENCE;
    if (xcp_get16(p + 2) > XCP_MAX_DAQ)
        return ERR_OUT_OF_RANGE;
    for (uint32_t i = 0; i < XCP_MAX_DAQ; ++i) {
        // Overwriting the lists without releaseOdts relies on state 0, which freeDaqLocked sets
        // only after giving back all handles.
        c.lists[i] = XcpDaqList{};
        c.lists[i].number = static_cast<uint16_t>(i);
        cal_xcp_daq_lost()[i] = 0;
        c.lostSinceReport[i].store(0);
    }
    // The master gets all four lists even when it asked for fewer; the requested count is only
    // checked against the maximum.
    c.daqCount = XCP_MAX_DAQ;
    c.daqAllocState = 1;
    return XCP_PID_RES;
}

uint8_t allocOdtCmd(XcpConnection& c, const uint8_t* p, uint8_t*, uint32_t*, bool*) {
    if (c.daqAllocState < 1)
        return ERR_SEQUENCE;
    const uint16_t list = xcp_get16(p + 2);
    if (list >= c.daqCount)
        return ERR_OUT_OF_RANGE;
    XcpDaqList& l = c.lists[list];
    // A list allocated again gives back what it held.
    l.state = 0;
    releaseOdts(l);
    l.odts.resize(p[4]);
    // The number becomes the first byte of the ODT's DTOs, and number 0 marks the one that carries
    // the timestamp.
    for (uint32_t i = 0; i < l.odts.size(); ++i)
        l.odts[i].number = static_cast<uint8_t>(i);
    // Falls back from 3 to 2 when ODTs are allocated after entries; both states still admit
    // ALLOC_ODT and ALLOC_ODT_ENTRY.
    c.daqAllocState = 2;
    return XCP_PID_RES;
}

uint8_t allocOdtEntryCmd(XcpConnection& c, const uint8_t* p, uint8_t*, uint32_t*, bool*) {
    if (c.daqAllocState < 2)
        return ERR_SEQUENCE;
    const uint16_t list = xcp_get16(p + 2);
    if (list >= c.daqCount || p[4] >= c.lists[list].odts.size())
        return ERR_OUT_OF_RANGE;
    XcpOdt& o = c.lists[list].odts[p[4]];
    // The list must not run while its entries are replaced, so the master has to start it again.
    c.lists[list].state = 0;
    for (XcpOdtEntry& e : o.entries)
        seramMeasFreeMeas(&e.handle);
    std::vector<XcpOdtEntry>(p[5]).swap(o.entries);
    // Must go with the new entries: used is the sum of their sizes, and all of them start at size
    // 0.
    o.used = 0;
    c.daqAllocState = 3;
    return XCP_PID_RES;
}

uint8_t setDaqPtrCmd(XcpConnection& c, const uint8_t* p, uint8_t*, uint32_t*, bool*) {
    const uint16_t list = xcp_get16(p + 2);
    // The order of the tests matters, as each index is checked before the next test uses it.
    if (list >= c.daqCount || p[4] >= c.lists[list].odts.size() ||
        p[5] >= c.lists[list].odts[p[4]].entries.size())
        return ERR_OUT_OF_RANGE;
    c.ptrList = list;
    c.ptrOdt = p[4];
    c.ptrEntry = p[5];
    return XCP_PID_RES;
}

uint8_t writeDaqCmd(XcpConnection& c, const uint8_t* p, uint8_t*, uint32_t*, bool*) {
    return writeDaqLocked(c, p);
}

// Ties a list to an event and leaves it stopped. With lists 0 and 1 on events 0 and 1, moving list
// 0 to event 1 frees event 0 and leaves list 1 without an event, so it is not sampled even when
// started.
uint8_t setDaqListModeCmd(XcpConnection& c, const uint8_t* p, uint8_t*, uint32_t*, bool*) {
    const uint16_t list = xcp_get16(p + 2);
    const uint16_t event = xcp_get16(p + 4);
    if (event >= XCP_MAX_EVENT || list >= c.daqCount)
        return ERR_OUT_OF_RANGE;
    // One list per event, one event per list.
    for (int& e : c.eventList) {
        if (e == list)
            e = -1;
    }
    c.eventList[event] = list;
    XcpDaqList& l = c.lists[list];
    l.number = list;
    l.mode = p[1];
    // Taken as sent; sampleLocked treats 0 like 1, a sample on every event.
    l.prescaler = p[6];
    l.priority = p[7];
    l.state = 0;
    return XCP_PID_RES;
}

uint8_t startStopDaqListCmd(XcpConnection& c, const uint8_t* p, uint8_t* r, uint32_t* rl, bool*) {
    if (p[1] > 2)
        return ERR_MODE_NOT_VALID;
    const uint16_t list = xcp_get16(p + 2);
    if (list >= c.daqCount)
        return ERR_OUT_OF_RANGE;
    // The command's modes have the numbers of the list states: 0 stop, 1 start, 2 select. A
    // selected list waits for startStopSynchLocked to start or stop it. The DAQ_RUNNING bit
    // follows in underDaqMutex.
    c.lists[list].state = p[1];
    c.lists[list].prescalerCounter = 0;
    r[1] = 0;  // FIRST_PID
    *rl = 2;
    return XCP_PID_RES;
}

uint8_t startStopSynchCmd(XcpConnection& c, const uint8_t* p, uint8_t*, uint32_t*, bool* flush) {
    if (p[1] > 2)
        return ERR_OUT_OF_RANGE;
    return startStopSynchLocked(c, p[1], flush);
}

// The wait has no time limit, so a failure means an error of the semaphore itself and the caller
// must not touch the lists.
bool take(XcpConnection& c, const char* op) {
    if (semTake(c.daqMutex, WAIT_FOREVER) == OK)
        return true;
    SYSLOGX_FLOOD(LOG_ERR_P, "%s: could not take daq semaphore (%s)", op, rtosErrText(errnoGet()));
    return false;
}

bool give(XcpConnection& c, const char* op) {
    if (semGive(c.daqMutex) == OK)
        return true;
    SYSLOGX_FLOOD(LOG_ERR_P, "%s: could not give daq semaphore (%s)", op, rtosErrText(errnoGet()));
    return false;
}

// Builds and queues one DTO per ODT of the list tied to this event, provided the list runs and its
// prescaler is due. The caller holds the DAQ mutex, so the lists cannot change meanwhile.
void sampleLocked(XcpConnection& c, uint32_t event) {
    const int li = c.eventList[event];
    if (li < 0 || static_cast<uint32_t>(li) >= c.daqCount)
        return;
    XcpDaqList& l = c.lists[li];
    if (l.state != 1)
        return;
    // The value before the step decides: with prescaler 3 the counter reads 0, 1, 2, 0, so the
    // first and the fourth event are sampled.
    const uint8_t due = l.prescalerCounter;
    const uint8_t period = l.prescaler > 1 ? l.prescaler : 1;
    l.prescalerCounter = static_cast<uint8_t>((l.prescalerCounter + 1) % period);
    if (due != 0)
        return;
    // Read once for the whole list, so that all its DTOs belong to the one time sent in ODT 0.
    const uint32_t ts = time_getTimestamp();
    for (const XcpOdt& o : l.odts) {
        // An ODT without entries ends the list: later ODTs are not sent even if they have entries.
        if (o.entries.empty())
            break;
        uint8_t dto[XCP_PACKET_MAX] = {};
        dto[0] = o.number;
        xcp_put16(dto + 1, l.number);
        uint32_t n = 3;
        if (o.number == 0) {
            xcp_put32(dto + 3, ts);
            n = 7;
        }
        for (const XcpOdtEntry& e : o.entries) {
            // writeDaqLocked already keeps the sum within the limit; this test guards the buffer a
            // second time.
            if (n + e.size > DTO_MAX)
                break;
            seramMeasCopy(dto + n, e.size, &e.handle);
            n += e.size;
        }
        if (xcpQueueDto(c.number, dto, n) == 0) {
            // The lost DTO never got a counter value, so the master sees no gap: the loss is
            // counted per list where it can read it, and reported once a second.
            SYSLOGX_FLOOD(LOG_ERR_P, "xcpSendCpDAQ(): msgQSend Error (%s)",
                          rtosErrText(errnoGet()));
            cal_xcp_daq_lost()[li]++;
            c.lostSinceReport[li].fetch_add(1);
        }
    }
}

// The counts come from the constants that allocDaqCmd and setDaqListModeCmd check against, so what
// the master is told matches what it may ask for. Nothing here depends on the lists, hence no
// mutex.
uint8_t getDaqProcessorInfoCmd(XcpConnection&, const uint8_t*, uint32_t, uint8_t* r, uint32_t* rl) {
    r[1] = 0x13;
    xcp_put16(r + 2, XCP_MAX_DAQ);
    xcp_put16(r + 4, XCP_MAX_EVENT);
    r[6] = 0;
    r[7] = 0x80;
    *rl = 8;
    return XCP_PID_RES;
}

uint8_t getDaqResolutionInfoCmd(XcpConnection&, const uint8_t*, uint32_t, uint8_t* r,
                                uint32_t* rl) {
    r[1] = 1;
    // The limit writeDaqLocked applies to a single entry. It fills an ODT with a 3-byte header
    // completely (252 + 3 = 255), while ODT 0 takes at most 248.
    r[2] = XCP_MAX_ENTRY_SIZE;
    r[3] = 1;
    r[4] = XCP_MAX_ENTRY_SIZE;
    r[5] = 0x5C;
    xcp_put16(r + 6, 1);
    *rl = 8;
    return XCP_PID_RES;
}

uint8_t getDaqListInfoCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    // Compared with the fixed maximum and not with daqCount, so the master can ask before it has
    // allocated anything.
    if (xcp_get16(p + 2) >= XCP_MAX_DAQ)
        return ERR_OUT_OF_RANGE;
    r[1] = 0x06;
    r[2] = 1;
    r[3] = 255;
    *rl = 6;
    return XCP_PID_RES;
}

uint8_t getDaqEventInfoCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    const uint16_t ev = xcp_get16(p + 2);
    if (ev >= XCP_MAX_EVENT)
        return ERR_OUT_OF_RANGE;
    const XcpEvent& e = XCP_EVENT[ev];
    r[1] = e.properties;
    r[2] = e.maxDaqList;
    r[3] = 0;
    r[4] = e.cycle;
    r[5] = e.unit;
    r[6] = e.priority;
    *rl = 7;
    return XCP_PID_RES;
}

uint8_t getDaqClockCmd(XcpConnection&, const uint8_t*, uint32_t, uint8_t* r, uint32_t* rl) {
    // The same clock as the DTO timestamps, so the master can relate the two.
    xcp_put32(r + 4, time_getTimestamp());
    *rl = 8;
    return XCP_PID_RES;
}

// A locked command: bounds, allocation and pointer are all tested and changed under the mutex, so
// that a disconnect of another task never frees what a command is looking at. op names the
// operation in the log.
template <LockedBody body, const char* op>
uint8_t underDaqMutex(XcpConnection& c, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    if (!take(c, op))
        return ERR_GENERIC;
    bool flush = false;
    const uint8_t code = body(c, p, r, rl, &flush);
    // Done after every body, so a command that changes a list's state need not maintain the bit
    // itself.
    updateDaqRunning(c);
    // A failed give outranks the body's result: the master sees ERR_GENERIC even if the command
    // took effect.
    if (!give(c, op))
        return ERR_GENERIC;
    // Flushing after the mutex is given keeps xcpSendDAQ, which waits for it without limit, from
    // being held up by the transport.
    if (flush && c.eth != nullptr)
        xcpEthDtoFlush(c.number);
    return code;
}

// Named arrays, because a string literal cannot be a template argument while the address of a
// static array can.
constexpr char kFreeDaq[] = "xcpFreeDAQ";
constexpr char kAllocDaq[] = "xcpAllocDAQ";
constexpr char kAllocOdt[] = "xcpAllocODT";
constexpr char kAllocOdtEntry[] = "xcpAllocODTEntry";
constexpr char kSetDaqPtr[] = "xcpSetDAQPtr";
constexpr char kWriteDaq[] = "xcpWriteDAQ";
constexpr char kSetDaqListMode[] = "xcpSetDAQListMode";
constexpr char kStartStopDaqList[] = "xcpStartStopDAQList";
constexpr char kStartStopSynch[] = "xcpStartStopSynch";

// The handlers index p without testing the length, so the second column must cover the highest
// byte each one reads: ALLOC_ODT_ENTRY reads p[5] and needs 6, WRITE_DAQ reads p[7] and needs 8.
constexpr XcpCommand kDaqCommands[] = {
    {CC_GET_DAQ_PROCESSOR_INFO, 1, getDaqProcessorInfoCmd},
    {CC_GET_DAQ_RESOLUTION_INFO, 1, getDaqResolutionInfoCmd},
    {CC_GET_DAQ_LIST_INFO, 4, getDaqListInfoCmd},
    {CC_GET_DAQ_EVENT_INFO, 4, getDaqEventInfoCmd},
    {CC_GET_DAQ_CLOCK, 1, getDaqClockCmd},
    {CC_FREE_DAQ, 1, underDaqMutex<freeDaqCmd, kFreeDaq>},
    {CC_ALLOC_DAQ, 4, underDaqMutex<allocDaqCmd, kAllocDaq>},
    {CC_ALLOC_ODT, 5, underDaqMutex<allocOdtCmd, kAllocOdt>},
    {CC_ALLOC_ODT_ENTRY, 6, underDaqMutex<allocOdtEntryCmd, kAllocOdtEntry>},
    {CC_SET_DAQ_PTR, 6, underDaqMutex<setDaqPtrCmd, kSetDaqPtr>},
    {CC_WRITE_DAQ, 8, underDaqMutex<writeDaqCmd, kWriteDaq>},
    {CC_SET_DAQ_LIST_MODE, 8, underDaqMutex<setDaqListModeCmd, kSetDaqListMode>},
    {CC_START_STOP_DAQ_LIST, 4, underDaqMutex<startStopDaqListCmd, kStartStopDaqList>},
    {CC_START_STOP_SYNCH, 2, underDaqMutex<startStopSynchCmd, kStartStopSynch>},
};

}  // namespace

std::span<const XcpCommand> xcpDaqCommands() {
    return kDaqCommands;
}

// Needs the connection's mutex to exist already; if it cannot be taken, the lists stay as they
// are.
void xcpDaqInitConnection(XcpConnection& c) {
    if (semTake(c.daqMutex, WAIT_FOREVER) != OK)
        return;
    freeDaqLocked(c);
    semGive(c.daqMutex);
}

void xcpDaqReportLosses(XcpConnection& c) {
    if (++c.reportTicks < 10)
        return;
    c.reportTicks = 0;
    for (uint32_t i = 0; i < XCP_MAX_DAQ; ++i) {
        // Reading and clearing in one step loses no count: a DTO lost meanwhile appears in the
        // next report. The mutex is therefore not needed here.
        const uint32_t lost = c.lostSinceReport[i].exchange(0);
        if (lost != 0)
            syslogx(LOG_ERR_P,
                    "xcpSendCpDAQ(): DAQ overload: list %u lost %u DTOs in the last second",
                    static_cast<unsigned>(i), static_cast<unsigned>(lost));
    }
}

// FREE_DAQ for callers that have only a connection number. It takes the mutex itself, so it must
// not be called from code running under it.
uint8_t xcpFreeDAQ(uint32_t connection) {
    if (connection >= XCP_MAX_CONNECTIONS)
        return ERR_GENERIC;
    XcpConnection& c = xcpHandle[connection];
    if (!take(c, kFreeDaq))
        return ERR_GENERIC;
    freeDaqLocked(c);
    return give(c, kFreeDaq) ? XCP_PID_RES : ERR_GENERIC;
}

// Same effect as the START_STOP_SYNCH command, including the flush after the mutex is given.
uint8_t xcpStartStopSynch(uint32_t connection, uint8_t mode) {
    if (connection >= XCP_MAX_CONNECTIONS)
        return ERR_GENERIC;
    XcpConnection& c = xcpHandle[connection];
    if (!take(c, kStartStopSynch))
        return ERR_GENERIC;
    bool flush = false;
    startStopSynchLocked(c, mode, &flush);
    if (!give(c, kStartStopSynch))
        return ERR_GENERIC;
    if (flush && c.eth != nullptr)
        xcpEthDtoFlush(c.number);
    return XCP_PID_RES;
}

void xcpSendDAQ(uint32_t event) {
    if (event >= SAMPLED_EVENTS)
        return;
    for (uint32_t i = 0; i < XCP_MAX_CONNECTIONS; ++i) {
        XcpConnection& c = xcpHandle[i];
        // A connection without a mutex or transmit queue is passed over.
        if (c.daqMutex == nullptr || c.txq == nullptr)
            continue;
        // The raster waits here as long as a command holds the mutex, so the locked bodies have to
        // stay short. If the take fails, only this connection misses the event.
        if (semTake(c.daqMutex, WAIT_FOREVER) != OK) {
            SYSLOGX_FLOOD(LOG_ERR_P, "xcpSendCpDAQ: could not take daq semaphore (%s)",
                          rtosErrText(errnoGet()));
            continue;
        }
        sampleLocked(c, event);
        if (semGive(c.daqMutex) != OK)
            SYSLOGX_FLOOD(LOG_ERR_P, "xcpSendCpDAQ: could not give daq semaphore (%s)",
                          rtosErrText(errnoGet()));
    }
}
