/*
 * Keeps the unit's calendar time and measurement time in step with one time master. On the master,
 * a task waits on a queue and answers each message by sending the calendar time as a command and
 * as a multicast datagram. On the other units the command handler feeds the next gap timestamp to
 * the time-sync core, learns who the master is, and sets the clock once the core reports full
 * sync. A quality number decides whose date wins, and a follower with the better one offers its
 * date to the master. Set the peers before timeserv_init, because commands are dropped without
 * them. The 1 ms function keeps the measurement time separately, from the core's timestamp.
 */
#include "frame/timeserv.h"
#include "frame/timeserv_test_seams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/boot_count.h"
#include "frame/checksum.h"
#include "frame/error_mgr.h"
#include "frame/nvramst.h"
#include "frame/raster.h"
#include "frame/rtc.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr size_t HDR = 20;  // command header
constexpr uint16_t PID_ALL = 0xFFFE;
// Quality sent with a date by timeserv_newSystemTime, and assumed for a received one whose payload
// has no room for the number.
constexpr uint32_t QUALITY_NEW_TIME = 5;
// A foreign message adds 2 and an own one takes 1 off. Foreign messages alone pass the limit at
// the 11th (22), and strictly alternating ones at the 20th (21). The reported value then stops the
// counting, so the error is raised once.
constexpr int MULTI_MASTER_LIMIT = 20;
constexpr int MULTI_MASTER_REPORTED = 1000;
// Messages in a row that a new sender needs before it is accepted as master.
constexpr int MASTER_CHANGE_COUNT = 10;
constexpr uint32_t ERR_PATH_SYNC = 482;
constexpr uint32_t ERR_TYPE_MULTI_MASTER = 33;

// Numbers in commands and in the exported datagram are big-endian; these four helpers work on
// single bytes, so the fields need no alignment.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t payloadLength(const uint8_t* msg) {
    return get16(msg + 2);
}
uint16_t sourcePid(const uint8_t* msg) {
    return get16(msg + 4);
}

// Hooks into the rest of the program. Each may be null, and the callers here test for that before
// calling.
TimeservPeers peers{};

// Quality of the calendar time now held. Higher values win, and it is sent along with each
// distributed date.
std::atomic<uint32_t> rtc_qualifier{0};
// Raised after the identity, boot count and PID are stored, so timeserv_getMasterIds does not hand
// out a half-filled first entry.
std::atomic<uint8_t> masterValid{0};
std::atomic<uint32_t> timeMasterId{0};
std::atomic<uint32_t> timeMasterBootCnt{0};
std::atomic<uint16_t> timeMasterPid{0};
// Messages counted for a change of master, and the PID they came from. A count of 0 means that no
// change is under way.
int32_t timeMasterChangeCnt = 0;
uint16_t timeMasterChangePid = 0;
int32_t multiMasterCnt = 0;
// 1 while the clock still has to be taken from the master. It returns to 1 whenever a distributed
// time arrives without full sync, which forces a new adoption afterwards.
uint8_t syncPending = 1;
std::atomic<uint8_t> isMaster{0};
std::atomic<TASK_ID> masterTask{TASK_ID_NULL};
MSG_Q_ID masterQueue = nullptr;

std::atomic<uint32_t> timeserv_MeasTime{0};
// 255 marks that no sample has been taken yet. Real values run from 0 to 7, so they cannot be
// mistaken for it.
uint8_t prevSyncX = 255;
std::atomic<uint8_t> measEnabled{0};

int exportSocket = -1;

void readCalendar(struct timespec* t) {
    rtosClockGettime(CLOCK_REALTIME, t);
}

// Writes a date at p: year, month, day, hour, minute, second, millisecond, 0 (16 bytes).
void putDate(uint8_t* p, const DateTime_t& d) {
    put16(p, d.YEAR);
    put16(p + 2, d.MONTH);
    put16(p + 4, d.DAY);
    put16(p + 6, d.HOUR);
    put16(p + 8, d.MINUTE);
    put16(p + 10, d.SECOND);
    put16(p + 12, d.MILLISECOND);
    put16(p + 14, 0);
}

// Reads the seven fields in the order putDate writes them. Without milliseconds the field is set
// to 0 and the bytes behind the seconds are not read, since a short payload may end there.
void getDate(const uint8_t* p, DateTime_t* d, bool withMs) {
    d->YEAR = get16(p);
    d->MONTH = get16(p + 2);
    d->DAY = get16(p + 4);
    d->HOUR = get16(p + 6);
    d->MINUTE = get16(p + 8);
    d->SECOND = get16(p + 10);
    d->MILLISECOND = withMs ? get16(p + 12) : 0;
}

// Fills the 20-byte header: payload length at 2, own PID at 4, destination at 6, command at 16.
// The rest is zeroed first, so no stack contents go out.
void header(uint8_t* msg, uint16_t cmd, uint16_t length) {
    memset(msg, 0, HDR);
    put16(msg + 2, length);
    put16(msg + 4, app_pid);
    put16(msg + 6, PID_ALL);
    put16(msg + 16, cmd);
}

// A missing status hook counts as transport down.
bool transportUp() {
    return peers.comint_status != nullptr && peers.comint_status();
}

// A command the interface refuses (no route, the network transport not up) is dropped: said
// here, since a date or a sync request that never arrives is otherwise silent.
void send(const uint8_t* msg) {
    if (peers.put_cmd != nullptr && peers.put_cmd(msg, 0) != 1) {
        SYSLOGX_FLOOD(LOG_WARN_P, "timeserv: command 0x%03X to PID 0x%02X not sent, dropped",
                      static_cast<unsigned>(get16(msg + 16)),
                      static_cast<unsigned>(get16(msg + 6)));
    }
}

// 0x602 / 0x603 payload: the date and a quality.
void sendDateCmd(uint16_t cmd, const DateTime_t& d, uint32_t quality) {
    // 16 bytes of date and 4 of quality. The length passed to the header has to match this buffer.
    uint8_t msg[HDR + 20];
    header(msg, cmd, 20);
    putDate(msg + HDR, d);
    put32(msg + HDR + 16, quality);
    send(msg);
}

// The format must take day, month, year, hour, minute, second, millisecond and quality, in this
// order and as integers.
void logDate(uint32_t prio, const char* fmt, const DateTime_t& d, uint32_t q) {
    syslogx(prio, fmt, d.DAY, d.MONTH, d.YEAR, d.HOUR, d.MINUTE, d.SECOND, d.MILLISECOND,
            static_cast<int>(q));
}

// More than half a second apart, either way. A follower whose clock runs ahead of the master is
// corrected as well as one that lags.
bool farApart(const DateTime_t& received) {
    // Work on a copy, because the conversion normalises its argument in place.
    DateTime_t d = received;
    struct timespec t {};
    if (conv_date_to_time(&d, &t) == 0) {
        // A date that cannot be converted counts as far apart; the setting functions called
        // afterwards do their own checking.
        return true;
    }
    struct timespec now {};
    readCalendar(&now);
    // Signed 64-bit difference in nanoseconds. Received 9.3 s against own 10.0 s gives -700000000,
    // which turns positive and exceeds the limit, while 10.4 s against 10.0 s does not.
    // clock_difftime would not serve here, as it returns 0 for the first case.
    int64_t diffNs =
        (static_cast<int64_t>(t.tv_sec) - now.tv_sec) * 1000000000LL + (t.tv_nsec - now.tv_nsec);
    if (diffNs < 0) {
        diffNs = -diffNs;
    }
    return diffNs > 500000000LL;
}

}  // namespace

// To be called before the master task starts and before commands are handled, since these use the
// hooks.
void timeserv_setPeers(const TimeservPeers& p) {
    peers = p;
}

const TimeservPeers& timeserv_peers() {
    return peers;
}

uint8_t timeserv_setOSTime(const struct timespec* t) {
    if (t == nullptr || t->tv_sec < 0 || t->tv_nsec < 0 || t->tv_nsec >= 1000000000L) {
        syslogx(LOG_ERR_P, "Failed to set system time (user): %s", strerror(EINVAL));
        return 0;
    }
    // The unit's calendar clock; the host's clock is never touched.
    rtosCalendarSet(*t);
    return 1;
}

uint8_t timeserv_setTime(const DateTime_t* date, uint32_t quality) {
    if (date == nullptr) {
        return 0;
    }
    // The caller's date stays as it is; the copy is normalised, and that copy is what gets
    // written.
    DateTime_t d = *date;
    struct timespec t {};
    if (conv_date_to_time(&d, &t) == 0) {
        syslogx(LOG_WARN_P, "timeserv_setTime: Illegal date values, RTC not set!");
        return 0;
    }
    // The calendar clock is set directly only if the call before it returned 0. One success is
    // enough, and the quality is changed only then, so a failed attempt leaves the old ranking in
    // force.
    if (rtc_writeAndSetSystemTime(&d) == 0 && timeserv_setOSTime(&t) == 0) {
        return 0;
    }
    rtc_qualifier.store(quality);
    return 1;
}

void timeserv_readSystemTime(DateTime_t* out) {
    // A clock value outside the convertible range gives an all-zero date, which a caller can tell
    // by month 0.
    struct timespec t {};
    readCalendar(&t);
    if (conv_time_to_date(&t, out) == 0) {
        *out = DateTime_t{};
    }
}

uint8_t timeserv_getMasterIds(uint32_t* id, uint32_t* bootCount) {
    // Returns 0 until a master is known. Either pointer may be null if the caller wants just one
    // of the values.
    if (masterValid.load() == 0) {
        return 0;
    }
    if (id != nullptr) {
        *id = timeMasterId.load();
    }
    if (bootCount != nullptr) {
        *bootCount = timeMasterBootCnt.load();
    }
    return 1;
}

void timeserv_getDateFromTSCmd(const uint8_t* msg, DateTime_t* out) {
    // The date follows the 4-byte gap timestamp. Its milliseconds begin at payload byte 16, so a
    // payload of 16 bytes or less has none and they become 0.
    getDate(msg + HDR + 4, out, payloadLength(msg) > 16);
}

// Time from now until the given date. A date in the past gives 0 and still returns 0 as success,
// because clock_difftime does not return negative values; -1 stands for null pointers and
// impossible dates.
int timeserv_getDiffTime(const DateTime_t* date, struct timespec* out) {
    if (date == nullptr || out == nullptr) {
        return -1;
    }
    DateTime_t d = *date;
    struct timespec t {};
    if (conv_date_to_time(&d, &t) == 0) {
        return -1;
    }
    struct timespec now {};
    readCalendar(&now);
    clock_difftime(&t, &now, out);
    return 0;
}

void timeserv_handleSignal(const uint8_t* msg) {
    time_putNextGapTimestamp(get32(msg + HDR));
}

void timeserv_sendTime(const struct timespec* t) {
    // Leave before building anything while the transport is down, which also avoids a drop warning
    // for each period.
    if (!transportUp()) {
        return;
    }
    uint8_t msg[HDR + 32];
    header(msg, TIMESERV_CMD_DISTRIBUTE, 32);
    uint8_t* p = msg + HDR;
    memset(p, 0, 32);
    // Payload of 32 bytes: gap timestamp at 0, date at 4, quality at 20, master identity at 24,
    // boot count at 28. The receiver uses the length to decide which of these are present, so new
    // fields belong at the end. If the time cannot be converted, date and quality stay 0 and the
    // rest is still sent.
    put32(p, time_getNextGapTimestamp());
    DateTime_t d{};
    if (conv_time_to_date(t, &d) != 0) {
        putDate(p + 4, d);
        put32(p + 20, rtc_qualifier.load());
    }
    put32(p + 24, timeMasterId.load());
    put32(p + 28, timeMasterBootCnt.load());
    send(msg);
}

void timeserv_exportBuild(const struct timespec* t, uint32_t nextGap,
                          uint8_t out[TIMESERV_EXPORT_SIZE]) {
    // Datagram layout: 1 at byte 0, gap timestamp at 4, then year to second as 16-bit values from
    // 8 to 19. Unused bytes are 0, and so is the date if the conversion fails. Milliseconds are
    // not exported.
    memset(out, 0, TIMESERV_EXPORT_SIZE);
    out[0] = 1;
    put32(out + 4, nextGap);
    DateTime_t d{};
    if (conv_time_to_date(t, &d) != 0) {
        put16(out + 8, d.YEAR);
        put16(out + 10, d.MONTH);
        put16(out + 12, d.DAY);
        put16(out + 14, d.HOUR);
        put16(out + 16, d.MINUTE);
        put16(out + 18, d.SECOND);
    }
}

void timeserv_exportTime() {
    // The socket is opened on first use and kept for the later calls.
    if (exportSocket < 0) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) {
            syslogx(LOG_ERR_P, "timeserv_exportTime, ERROR creating socket: %s", strerror(errno));
            return;
        }
        in_addr ifa{};
        inet_pton(AF_INET, device_ip_addr, &ifa);
        // Multicast leaves through the interface that has the device's own address, and not
        // through whichever one the routing table would choose.
        if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
            syslogx(LOG_ERR_P,
                    "timeserv_exportTime, set socket option IP_MULTICAST_IF failed! (%s)",
                    strerror(errno));
            close(s);
            return;
        }
        // Stored only after the option is set. After a failure the variable stays negative, so the
        // next call starts again with a new socket.
        exportSocket = s;
    }
    struct timespec now {};
    readCalendar(&now);
    uint8_t buf[TIMESERV_EXPORT_SIZE];
    timeserv_exportBuild(&now, time_getNextGapTimestamp(), buf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(TIMESERV_EXPORT_PORT);
    inet_pton(AF_INET, TIMESERV_EXPORT_GROUP, &to.sin_addr);
    if (sendto(exportSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "timeserv_exportTime, ERROR sendto: %s", strerror(errno));
    }
}

void timeserv_distributeTime_cmd(uint8_t* msg) {
    const uint16_t len = payloadLength(msg);
    if (len < TIMESERV_MIN_DISTRIBUTE) {
        return;
    }
    const uint8_t* p = msg + HDR;
    // The quality occupies payload bytes 20 to 23, so it takes at least 24 bytes. Without it the
    // value counts as 0, and the choice below rests on the time difference alone.
    const bool hasQuality = len > 23;
    const uint32_t q = hasQuality ? get32(p + 20) : 0;
    const uint16_t src = sourcePid(msg);
    // Done before the test for full sync, so the core gets its next gap timestamp even while it is
    // still synchronising.
    timeserv_handleSignal(msg);
    const bool master = isMaster.load() != 0;
    // Identity and boot count end at byte 31. A master skips this block, since its own identity
    // comes from timeserv_init.
    if (!master && len > 31) {
        const uint32_t id = get32(p + 24);
        const uint32_t boot = get32(p + 28);
        // The first master heard is accepted at once; later ones have to prove themselves by
        // repetition.
        if (masterValid.load() == 0) {
            timeMasterId.store(id);
            timeMasterBootCnt.store(boot);
            timeMasterPid.store(src);
            masterValid.store(1);
        } else if (id != timeMasterId.load() || boot != timeMasterBootCnt.load() ||
                   src != timeMasterPid.load() || timeMasterChangeCnt != 0) {
            // Any difference in identity, boot count or PID opens a change, so a restarted master
            // with a new boot count goes through it too. While a change is open, messages from the
            // known master also come here.
            if (timeMasterChangeCnt == 0) {
                timeMasterChangeCnt = 1;
                timeMasterChangePid = src;
                syslogx(LOG_WARN_P,
                        "timeserv_distributeTime_cmd: trying to change time master PID to 0x%02X",
                        src);
            } else if (src == timeMasterChangePid) {
                // This counts from the second message on, and the tenth in a row from one PID
                // completes the change. The identity and boot count are taken from that last
                // message.
                if (++timeMasterChangeCnt >= MASTER_CHANGE_COUNT) {
                    syslogx(LOG_INFO_P,
                            "timeserv_distributeTime_cmd: changing time master to PID 0x%02X",
                            timeMasterChangePid);
                    timeMasterId.store(id);
                    timeMasterBootCnt.store(boot);
                    timeMasterPid.store(src);
                    timeMasterChangeCnt = 0;
                }
            } else {
                // Another sender breaks the row and becomes the candidate with count 1. Two units
                // sending in turn therefore never reach the limit; if the known master goes on
                // alone, it is confirmed after ten messages and the count returns to 0.
                timeMasterChangeCnt = 1;
                timeMasterChangePid = src;
                syslogx(LOG_WARN_P,
                        "timeserv_distributeTime_cmd: trying to change time master PID to 0x%02X",
                        src);
            }
        }
        // The own date ranks higher than the master's, for example 5 against 1, so it is offered.
        // timeserv_suggestOwnTime_cmd acts on it only on the master, whose next distributed time
        // then carries the better quality.
        if (hasQuality && rtc_qualifier.load() > q) {
            struct timespec now {};
            readCalendar(&now);
            DateTime_t d{};
            if (conv_time_to_date(&now, &d) != 0) {
                sendDateCmd(TIMESERV_CMD_SUGGEST, d, rtc_qualifier.load());
            }
        }
    }
    // A master that receives its own messages sees the count fall again, so a few foreign messages
    // during a handover do not raise the error.
    if (master && multiMasterCnt < MULTI_MASTER_REPORTED) {
        if (src == app_pid) {
            if (multiMasterCnt > 0) {
                multiMasterCnt--;
            }
        } else {
            multiMasterCnt += 2;
            if (multiMasterCnt > MULTI_MASTER_LIMIT) {
                error_mgr_set(ERR_PATH_SYNC, ERR_TYPE_MULTI_MASTER, 1);
                syslogx(LOG_ERR_P, "timeserv_distributeTime_cmd: multiple time masters detected");
                syslogx(LOG_ERR_P, "timeserv_distributeTime_cmd: other time master PID 0x%02X",
                        src);
                multiMasterCnt = MULTI_MASTER_REPORTED;
            }
        }
    }
    // Without full sync the received date is not adopted. The pending flag makes the first message
    // after full sync go through the complete comparison again.
    if (time_getSyncState() != TSYN_STATE_FULL_SYNC) {
        syncPending = 1;
        return;
    }
    DateTime_t d{};
    timeserv_getDateFromTSCmd(msg, &d);
    const uint32_t own = rtc_qualifier.load();
    // Once synchronised, only a strictly better quality is of interest; repeated messages of equal
    // quality end here without touching the clock.
    if (syncPending == 0) {
        if (!hasQuality || q <= own) {
            return;
        }
        // A clock within half a second is not rewritten; the better quality is then adopted by
        // itself.
        if (farApart(d)) {
            if (rtc_writeAndSetSystemTime(&d) != 0) {
                logDate(
                    LOG_INFO_P,
                    "timeserv_distributeTime_cmd: update rtc on better qualifier: %.2d.%.2d.%.4d"
                    "  %.2d:%.2d:%.2d.%.3d, q:%d",
                    d, q);
            }
        }
        rtc_qualifier.store(q);
        syslogx(LOG_INFO_P, "timeserv_distributeTime_cmd: quality %d adopted from PID 0x%02X",
                static_cast<int>(q), src);
        return;
    }
    bool writeRtc;
    if (hasQuality) {
        // With own quality 1 and received 5 the date is written in any case. With 5 on both sides
        // it is written only when more than half a second apart, and with a lower received quality
        // not at all.
        writeRtc = q > own || (q == own && farApart(d));
    } else {
        writeRtc = farApart(d);
    }
    if (writeRtc && rtc_writeAndSetSystemTime(&d) != 0) {
        logDate(LOG_INFO_P,
                "Sync on timemaster systemtime: %.2d.%.2d.%.4d  %.2d:%.2d:%.2d.%.3d, q:%d", d, q);
        syslogx(LOG_INFO_P, "timeserv_distributeTime_cmd: time adopted from PID 0x%02X", src);
        syncPending = 0;
        rtc_qualifier.store(q);
        return;
    }
    // Reached when no write was wanted or when it returned 0. The calendar clock still follows the
    // master, so the units agree, but the own quality is kept because no better source was
    // recorded. If this fails as well, the pending flag stays set and the next message tries
    // again.
    struct timespec t {};
    DateTime_t c = d;
    if (conv_date_to_time(&c, &t) != 0 && timeserv_setOSTime(&t) != 0) {
        logDate(LOG_INFO_P,
                "Sync on timemaster systemtime w/o RTC update: %.2d.%.2d.%.4d  "
                "%.2d:%.2d:%.2d.%.3d, q:%d",
                d, q);
        syslogx(LOG_INFO_P, "timeserv_distributeTime_cmd: time adopted from PID 0x%02X", src);
        syncPending = 0;
    } else {
        logDate(
            LOG_ERR_P,
            "Failed to sync on timemaster systemtime: %.2d.%.2d.%.4d  %.2d:%.2d:%.2d.%.3d, q:%d", d,
            q);
    }
}

void timeserv_newSystemTime(const DateTime_t* date) {
    // Sends the date to the others without setting the local clock; that is left to the caller.
    if (date != nullptr) {
        sendDateCmd(TIMESERV_CMD_NEW_TIME, *date, QUALITY_NEW_TIME);
    }
}

void timeserv_newSystemTime_cmd(uint8_t* msg) {
    const uint16_t len = payloadLength(msg);
    if (len < TIMESERV_MIN_NEW_TIME) {
        return;
    }
    DateTime_t d{};
    getDate(msg + HDR, &d, true);
    // Peers send 20 bytes and rely on quality 5 for them; the quality is read from 24 on.
    const uint32_t q = len >= 24 ? get32(msg + HDR + 16) : QUALITY_NEW_TIME;
    if (timeserv_setTime(&d, q) != 0) {
        syslogx(LOG_INFO_P, "timeserv_newSystemTime_cmd: time set by PID 0x%02X, q:%d",
                sourcePid(msg), static_cast<int>(q));
    }
}

// Only a master takes suggestions, and only with a quality above its own. Once one is adopted,
// further suggestions of the same quality are ignored, so several followers cannot keep resetting
// the clock in turn.
void timeserv_suggestOwnTime_cmd(uint8_t* msg) {
    if (payloadLength(msg) < TIMESERV_MIN_SUGGEST || isMaster.load() == 0) {
        return;
    }
    const uint32_t q = get32(msg + HDR + 16);
    if (q <= rtc_qualifier.load()) {
        return;
    }
    DateTime_t d{};
    getDate(msg + HDR, &d, true);
    if (timeserv_setTime(&d, q) != 0) {
        syslogx(LOG_INFO_P, "timeserv_suggestOwnTime_cmd: time of PID 0x%02X adopted, q:%d",
                sourcePid(msg), static_cast<int>(q));
    }
}

// Connects the sync interrupt to the queue, then starts the core. time_initTimeModule goes before
// time_MrSetControl, because it returns early once the master bit is set and would then leave out
// the restart.
void timeServMasterTask() {
    time_initMrIsr();
    time_initTimeModule();
    time_MrSetControl(1);
    uint8_t m[4];
    while (isMaster.load() != 0) {
        // The message content is not used; its arrival sets the pace for sending. Since the wait
        // has no time limit, clearing isMaster ends the loop only after the next message, which is
        // still answered once.
        if (msgQReceive(masterQueue, m, sizeof m, WAIT_FOREVER) < 0) {
            syslogx(LOG_ERR_P, "timeserv_master_task, error receiving from queue, exiting: %s",
                    rtosErrText(errnoGet()));
            return;
        }
        struct timespec now {};
        readCalendar(&now);
        timeserv_sendTime(&now);
        timeserv_exportTime();
    }
}

// With master set, the unit becomes time master. With only write set, it gives the role up and
// frees the sync line. With neither, just the quality is worked out anew. Returns 0 if the queue
// or the task cannot be created.
uint8_t timeserv_init(uint8_t write, uint8_t master) {
    struct timespec now {};
    readCalendar(&now);
    DateTime_t d{};
    // A calendar later than the year 2000 is taken as set and gets quality 1; anything else gets
    // 0, so almost any source outranks it.
    rtc_qualifier.store(conv_time_to_date(&now, &d) != 0 && d.YEAR > 2000 ? 1 : 0);
    if (master != 0) {
        if (isMaster.load() != 0) {
            SYSLOGX_FLOOD(LOG_NOTICE_P, "timeserv_init(): init as timeMaster called again!");
        }
        if (write == 0) {
            syslogx(LOG_ERR_P, "timeserv_init(): timeMaster without write access !?!");
        }
        // Opened once and reused on later calls. The message size of 4 matches the buffer in the
        // master task, and the queue has to exist before that task starts to wait on it.
        if (masterQueue == nullptr) {
            masterQueue = msgQOpen("/MQ_TsMr", 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
        }
        if (masterQueue == nullptr) {
            syslogx(LOG_ERR_152_P, "timeServMasterTask(): msgQOpen failed : %s",
                    rtosErrText(errnoGet()));
            return 0;
        }
        uint8_t rom[8] = {};
        // The identity is a checksum over the 8-byte ROM number, so it stays the same across
        // restarts, while the boot count tells one run from the next.
        ow_readRomID(rom);
        timeMasterBootCnt.store(base_boot_count_get());
        timeMasterId.store(crc32_bsd(rom, sizeof rom));
        timeMasterPid.store(app_pid);
        masterValid.store(1);
        // Set before the task is spawned, because its loop tests this flag first and would
        // otherwise end at once. A failed spawn takes it back.
        isMaster.store(1);
        if (masterTask.load() == TASK_ID_NULL) {
            TASK_ID t = taskSpawn("r_TsMr", 27, VX_FP_TASK, 10000, timeServMasterTask);
            if (t == TASK_ID_NULL) {
                syslogx(LOG_ERR_P, "timeserv_init(): create %s failed", "r_TsMr");
                isMaster.store(0);
                return 0;
            }
            masterTask.store(t);
        }
        time_MrSetControl(1);
    } else if (write != 0) {
        // Clears master mode and the line driver together, so that another unit can drive the sync
        // line.
        time_MrSetControl(0);
        isMaster.store(0);
    }
    return 1;
}

// Element 0 is the write flag and element 1 the master flag.
uint8_t timeserv_init_as_array(const uint8_t flags[2]) {
    return timeserv_init(flags[0], flags[1]);
}

void timeserv_MeasTime_ini() {
    // Until this is called, the 1 ms function keeps the measurement time running but does not
    // align the rasters.
    measEnabled.store(1);
}

void timeserv_MeasTime_1ms() {
    // To be called every millisecond, since the step of 10 below stands for 1 ms in units of 100
    // us.
    const uint32_t x = time_getSyncXState();
    int s = static_cast<int>(time_getSyncState_reg() & 0x3u);
    const uint32_t t = time_getTimestamp_reg();
    if (measEnabled.load() != 0) {
        // True for the first enabled call, and each time full sync with the external flag (7) is
        // newly reached. Staying at 7 does not align again.
        if (prevSyncX == 255 || (x == 7 && prevSyncX != 7)) {
            const bool initial = prevSyncX == 255;
            if (peers.softSchedSyncTo100ms != nullptr) {
                peers.softSchedSyncTo100ms(t);
            }
            // The raster tasks are aligned to a time 1 ms later than the one given to the software
            // scheduler.
            rasterTaskSyncTo100ms(t + 10);
            syslogx(LOG_DEBUG_P,
                    initial ? "timeserv_MeasTime_1ms: Initial sync: %d, last: %d"
                            : "timeserv_MeasTime_1ms: External sync: %d, last: %d",
                    static_cast<int>(t), static_cast<int>(timeserv_MeasTime.load()));
            if (initial) {
                // The first call takes the core's timestamp whatever the sync state, so that the
                // measurement time starts from it and agrees with the raster alignment just made.
                s = TSYN_STATE_FULL_SYNC;
            }
        }
        prevSyncX = static_cast<uint8_t>(x);
    }
    if (s == TSYN_STATE_FULL_SYNC) {
        // In full sync the core's time is copied, which may step the value. In other states it
        // counts on by itself from the last value, so it keeps moving when the sync signal is
        // lost.
        timeserv_MeasTime.store(t);
    } else {
        timeserv_MeasTime.fetch_add(10);
    }
}

uint32_t timeserv_getMeasTime() {
    return timeserv_MeasTime.load();
}

uint32_t timeserv_quality() {
    return rtc_qualifier.load();
}
uint8_t timeserv_isMaster() {
    return isMaster.load();
}
uint16_t timeserv_masterPid() {
    return timeMasterPid.load();
}

void timeserv_resetForTest() {
    // Returns the time state to its start values. The peers, the queue, the task handle and the
    // export socket are left alone, so a later timeserv_init reuses them.
    rtc_qualifier.store(0);
    masterValid.store(0);
    timeMasterId.store(0);
    timeMasterBootCnt.store(0);
    timeMasterPid.store(0);
    timeMasterChangeCnt = 0;
    timeMasterChangePid = 0;
    multiMasterCnt = 0;
    syncPending = 1;
    isMaster.store(0);
    timeserv_MeasTime.store(0);
    prevSyncX = 255;
    measEnabled.store(0);
}
