/*
 * Packs the newest channel samples into frames with a header, a time stamp and a CRC and sends
 * them at a pace worked out frame by frame. tele_app_start copies the configuration, opens the
 * transport, checks that the blocks fit and installs kernoTele_func in g_func; tele_task calls it
 * through tele_func and waits as long as it returns. tele_app_stop clears the pointer and leaves
 * the task idling. The slow block's turn and the rate sums live in globals between frames, so they
 * are reset before the function is installed.
 */
#include "bus/tele_app.h"
#include "bus/tele_app_test_seams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "bus/bc_socket.h"
#include "bus/chan_data.h"
#include "bus/gw_meas.h"
#include "bus/tele_json.h"
#include "frame/cal_layout.h"
#include "frame/checksum.h"
#include "frame/error_mgr.h"
#include "frame/file_util.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/kernel/kernel_serial.h"
#include "platform/rtos/rtos.h"

tele_block_t tele[TELE_BLOCKS];

namespace {

constexpr int TASK_PRIORITY = 105;
constexpr size_t TASK_STACK = 65536;
constexpr int TASK_OPTIONS = 0x01000000;
constexpr uint32_t PATH_TELEMETRY = 483;
constexpr uint32_t TYPE_NOT_CONFIGURED = 15;
constexpr uint32_t HEADER_BYTES = 10;
constexpr uint32_t MIN_BAUD = 11;  // below, a byte takes more than a second: no pacing exists
constexpr uint8_t ST_OTHER_MODE = 1, ST_SERIAL_HELD = 2, ST_SERIAL = 3, ST_UDP_NO_SOCKET = 4,
                  ST_UDP = 5, ST_OFF = 6;

TelePeers g_peers;
tele_config g_cfg{};
std::atomic<int (*)()> g_func{nullptr};
// The socket and the serial device are kept from one start to the next: a new start reuses
// them rather than opening another.
int g_udp = -1;
int g_serial = -1;
sockaddr_in g_dest{};
int g_nextSlow = 1;
int g_updateRate = 1000;
uint32_t g_byteSum = 0;
bool g_havePrev = false, g_havePrevSlow1 = false;
uint32_t g_prevStamp = 0, g_prevSlow1Stamp = 0;
// appendBlock relies on the size check in tele_app_start, so the table must not grow while
// telemetry runs.
uint8_t g_frame[HEADER_BYTES + TELE_MAX_FRAME + TELE_MAX_SLOW_BLOCK + 2];
uint32_t g_frameLen = 0;

// Value bytes a block takes in a frame, whether or not its lists exist yet. The 4-byte time stamp
// of each sample is not sent: sample sizes 8, 6 and 4 count as 4 + 2 + 0 = 6.
uint32_t blockBytes(int b) {
    uint32_t n = 0;
    for (uint16_t i = 0; tele[b].first != nullptr && i < tele[b].count; ++i) {
        const uint16_t s = tele[b].first[i].sample_size;
        n += s > 4 ? s - 4u : 0u;
    }
    return n;
}

// Value bytes of a block's entries, zeros for a channel that has nothing to give.
uint32_t appendBlock(int b, uint8_t* out) {
    const tele_block_t& blk = tele[b];
    // Until the first entry's list exists the block adds no bytes at all, so a frame can be
    // shorter than blockBytes foresees.
    if (blk.first == nullptr || blk.first[0].list_ref == 0) {
        return 0;
    }
    uint32_t n = 0;
    for (uint16_t i = 0; i < blk.count; ++i) {
        const tele_entry_t& e = blk.first[i];
        const uint32_t size = e.sample_size > 4 ? e.sample_size - 4u : 0u;
        // Zeros keep the following channels at their fixed offsets when this one has no sample, is
        // not started or its provider is offline.
        if (e.newest == nullptr || e.started == 0 || gw_pid_offline(e.pid)) {
            memset(out + n, 0, size);
        } else {
            memcpy(out + n, e.newest + 4, size);
        }
        n += size;
    }
    return n;
}

void clearStatus() {
    cal_telemetry_state() = 0;
    cal_tele_fastblock_dt() = 0;
    cal_tele_slowblock_dt() = 0;
    cal_tele_data_rate() = 0;
    cal_tele_data_rate_kBit() = 0;
}

// Milliseconds between UDP frames so that the mean frame fits the link: the bits of one round of
// slow blocks, over kbit/s and the number of frames. With 88 fast bytes f is 100; two slow blocks
// of 50 bytes at 100 kbit/s give (2 * 100 + 100) * 8 / (100 * 2) = 12 ms. The result is at least
// 10, and 1000 without a data rate.
int updateRate() {
    const uint32_t f = 12 + blockBytes(0);
    uint32_t s = 0, n = 0;
    for (int b = 1; b < TELE_BLOCKS; ++b) {
        if (tele[b].first != nullptr) {
            s += blockBytes(b);
            ++n;
        }
    }
    n = n == 0 ? 1 : n;
    if (g_cfg.datarate == 0) {
        return 1000;
    }
    const uint64_t p =
        (static_cast<uint64_t>(n) * f + s) * 8 / (static_cast<uint64_t>(g_cfg.datarate) * n);
    return p < 10 ? 10 : static_cast<int>(p);
}

}  // namespace

void tele_setPeers(const TelePeers& peers) {
    g_peers = peers;
}

const TelePeers& tele_peers() {
    return g_peers;
}

void tele_app_ini() {
    g_udp = -1;
    g_serial = -1;
    if (taskSpawn("r_tele", TASK_PRIORITY, TASK_OPTIONS, TASK_STACK, tele_task) == nullptr) {
        syslogx(LOG_ERR_P, "tele_app_ini(): could not start tele_task");
    }
}

// Returns 1 once the configuration is accepted, even if the serial device did not open, and 0 if
// it is missing, refused, of kind 0 or has no UDP socket.
uint8_t tele_app_start(tele_meas_config** cfg) {
    cal_telemetry_state() = 0;
    if (cfg == nullptr || *cfg == nullptr || (*cfg)->config == nullptr) {
        return 0;
    }
    const tele_meas_config& mc = **cfg;
    g_cfg = *mc.config;
    mc.config->configured = 1;
    g_cfg.configured = 1;
    if (g_cfg.mode == 2) {
        if (g_udp < 0) {
            g_udp = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
        }
        if (g_udp < 0) {
            syslogx(LOG_ERR_152_P, "tele_app_ini(): Create UDP Tx Socket failed");
            return 0;
        }
        // The address is held in network order and the port in host order, so the first is turned
        // round here and stored as it is below, while the port goes through htons.
        add_subnet(ntohl(g_cfg.target_addr));
        g_dest = sockaddr_in{};
        g_dest.sin_family = AF_INET;
        g_dest.sin_addr.s_addr = g_cfg.target_addr;
        g_dest.sin_port = htons(g_cfg.target_port);
    } else if (g_peers.pinConfig_getRS232TeleEnabled != nullptr &&
               g_peers.pinConfig_getRS232TeleEnabled() == 0) {
        error_mgr_set(PATH_TELEMETRY, TYPE_NOT_CONFIGURED, 0);
        syslogx(LOG_INFO_P, "tele_app_ini(): RS232 not configured");
    } else if (g_serial < 0) {
        g_serial = serialOpen(SERIAL_PORT0, O_WRONLY);
    }
    if (mc.kind == 0) {
        return 0;
    }
    if (mc.kind != 1) {
        syslogx(LOG_ERR_152_P, "Found no configuration for KERNO telemetry!");
        return 0;
    }
    // The frame's length fields are single bytes: a configuration that cannot fit is refused
    // before any frame is built.
    const uint32_t fast = blockBytes(0);
    uint32_t slowMax = 0;
    for (int b = 1; b < TELE_BLOCKS; ++b) {
        const uint32_t s = blockBytes(b);
        if (s > TELE_MAX_SLOW_BLOCK) {
            slowMax = TELE_MAX_SLOW_BLOCK + 1;
            break;
        }
        slowMax = s > slowMax ? s : slowMax;
    }
    // L counts header, fast and slow bytes but not the CRC. With 100 fast bytes the largest slow
    // block may have 145: 10 + 100 + 145 = 255.
    if (4 + fast > TELE_MAX_FRAME || slowMax > TELE_MAX_SLOW_BLOCK ||
        HEADER_BYTES + fast + slowMax > TELE_MAX_FRAME) {
        syslogx(LOG_ERR_P,
                "tele_app_start(): configuration of %u fast and %u slow bytes does not fit a frame",
                static_cast<unsigned>(fast), static_cast<unsigned>(slowMax));
        return 0;
    }
    // kernoTele_func divides by baudrate / 11 in integers, which is 0 for 10 baud and below.
    if (g_cfg.mode != 2 && g_cfg.baudrate < MIN_BAUD) {
        syslogx(LOG_ERR_P, "tele_app_start(): baud rate %u refused",
                static_cast<unsigned>(g_cfg.baudrate));
        return 0;
    }
    // Without a serial device no frame function is installed; the modem link and the enable
    // channel are still set up.
    if (g_cfg.mode != 2 && g_serial < 0) {
        syslogx(LOG_ERR_152_P, "Can not open tele_io_stream.");
    } else {
        if (g_cfg.mode != 2) {
            if (serialIoctl(g_serial, SIO_SET_OPTIONS, SIO_OPT_LINE) != 0) {
                syslogx(LOG_ERR_152_P, "tele_app_ini() could not set OPT_RAW: errno %s",
                        strerror(errno));
            }
            if (serialIoctl(g_serial, SIO_BAUD_SET, g_cfg.baudrate) != 0) {
                syslogx(LOG_ERR_152_P, "tele_app_ini() could not set baudrate: errno %s, %d",
                        strerror(errno), static_cast<int>(g_cfg.baudrate));
            }
        }
        g_nextSlow = 1;
        g_havePrev = g_havePrevSlow1 = false;
        g_byteSum = 0;
        g_updateRate = updateRate();
        // Stored last: from here on tele_task may call the function at any moment and has to find
        // the turn, the sums and the delay set.
        g_func.store(kernoTele_func);
        syslogx(LOG_INFO_152_P, "Found a valid configuration for KERNO telemetry.");
    }
    tele_json_start();
    if (g_cfg.enable_chan != nullptr) {
        chan_meas_setup(g_cfg.enable_chan, 3, 3);
    }
    return 1;
}

void tele_app_stop() {
    g_func.store(nullptr);
    clearStatus();
    cal_telemetry_active() = 0;
}

int tele_func() {
    // Loaded once into a local, so that a stop between the test and the call cannot turn it into a
    // call through null.
    int (*f)() = g_func.load();
    return f != nullptr ? f() : 1000;
}

int kernoTele_func() {
    // Telemetry is on when its enable channel says so (always, without one).
    if (g_cfg.enable_chan == nullptr) {
        cal_telemetry_active() = 1;
    } else {
        double v = 0;
        // Without a value the last decision stands. Rounding is half away from zero: 0.4 gives 0
        // and off, 0.5 gives 1 and on, -0.5 gives -1 and on.
        if (chan_meas_getValue(g_cfg.enable_chan, &v, nullptr) != 0) {
            const double r = v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
            cal_telemetry_active() = r != 0 ? 1 : 0;
        }
    }
    if (cal_telemetry_active() == 0) {
        cal_telemetry_state() = ST_OFF;
        cal_tele_fastblock_dt() = 0;
        cal_tele_slowblock_dt() = 0;
        cal_tele_data_rate() = 0;
        cal_tele_data_rate_kBit() = 0;
        return 10;
    }
    // The state follows the transport mode.
    if (g_cfg.mode == 1) {
        if (g_peers.digital_ioIn != nullptr && g_peers.digital_ioIn(3) != 0) {
            cal_telemetry_state() = ST_SERIAL_HELD;
            return 1000;
        }
        cal_telemetry_state() = ST_SERIAL;
    } else if (g_cfg.mode == 2) {
        cal_telemetry_state() = g_udp >= 0 ? ST_UDP : ST_UDP_NO_SOCKET;
    } else {
        cal_telemetry_state() = ST_OTHER_MODE;
    }
    // The fast block, behind the header.
    const uint32_t stamp = time_getTimestamp();
    uint8_t* f = g_frame;
    const uint32_t fast = appendBlock(0, f + HEADER_BYTES);
    // One slow block per frame, taken in turn.
    int carried = 0;
    for (int b = g_nextSlow; b < TELE_BLOCKS; ++b) {
        if (tele[b].first != nullptr) {
            carried = b;
            break;
        }
    }
    // Past the last block in use the turn goes back to 1. With blocks 1 to 3 filled, the frames
    // carry 1, 2, 3 and then 1 again, because the search from 4 finds nothing.
    if (carried == 0) {
        g_nextSlow = 1;
        carried = tele[1].first != nullptr ? 1 : 0;
    }
    uint32_t slow = 0;
    uint8_t slowNumber = 0;
    if (carried != 0) {
        slow = appendBlock(carried, f + HEADER_BYTES + fast);
        // The block number goes out counted from 0, so block 1 and a frame without a slow block
        // both give 0. The lengths tell them apart: L - f[4] - 6 is the slow length, as 60 - 24 -
        // 6 = 30 for 20 fast and 30 slow bytes.
        const uint8_t n = tele[carried].first[0].slow_block;
        slowNumber = n > 0 ? static_cast<uint8_t>(n - 1) : 0;
        g_nextSlow = g_nextSlow >= 7 ? 1 : g_nextSlow + 1;
    }
    // Header, timestamp and CRC.
    const uint32_t L = HEADER_BYTES + fast + slow;
    // The header word goes out low byte first, the time stamp and the CRC high byte first.
    f[0] = static_cast<uint8_t>(g_cfg.header_word);
    f[1] = static_cast<uint8_t>(g_cfg.header_word >> 8);
    f[2] = g_cfg.header_byte;
    f[3] = static_cast<uint8_t>(L);
    f[4] = static_cast<uint8_t>(4 + fast);
    f[5] = slowNumber;
    f[6] = static_cast<uint8_t>(stamp >> 24);
    f[7] = static_cast<uint8_t>(stamp >> 16);
    f[8] = static_cast<uint8_t>(stamp >> 8);
    f[9] = static_cast<uint8_t>(stamp);
    const uint16_t crc = crc16_ccitt_lsb_accu(f, L, 0xFFFF);
    f[L] = static_cast<uint8_t>(crc >> 8);
    f[L + 1] = static_cast<uint8_t>(crc);
    const uint32_t total = L + 2;
    g_frameLen = total;
    // Send the frame.
    if (g_cfg.mode == 2) {
        if (g_udp >= 0) {
            const ssize_t n = sendto(g_udp, f, total, 0, reinterpret_cast<const sockaddr*>(&g_dest),
                                     sizeof g_dest);
            if (n != static_cast<ssize_t>(total)) {
                SYSLOGX_FLOOD(LOG_ERR_P, "VT22: could not send data on udp port Bytes %d",
                              static_cast<int>(n));
            }
        }
    } else if (g_serial >= 0) {
        const ssize_t n = write(g_serial, f, total);
        if (n != static_cast<ssize_t>(total)) {
            SYSLOGX_FLOOD(LOG_ERR_P, "VT22: could not send data on serial port, Bytes %d",
                          static_cast<int>(n));
        }
    }
    // Block intervals and data rate, measured over a round of slow blocks.
    g_byteSum += total;
    if (g_havePrev) {
        cal_tele_fastblock_dt() = static_cast<uint16_t>((stamp - g_prevStamp) / 10);
    }
    g_havePrev = true;
    g_prevStamp = stamp;
    // Slow block 1 marks a round: the sum holds the frames after the previous such frame up to
    // this one, the same span as dt. With dt 100, a sum of 1000 bytes gives 10000 and, for the
    // kBit value, 8000; if dt is in milliseconds, that is bytes per second and hundredths of a
    // kbit/s.
    if (carried == 1) {
        if (g_havePrevSlow1) {
            const uint32_t dt = (stamp - g_prevSlow1Stamp) / 10;
            cal_tele_slowblock_dt() = static_cast<uint16_t>(dt);
            if (dt != 0) {
                cal_tele_data_rate() = static_cast<uint16_t>(g_byteSum * 1000u / dt);
                cal_tele_data_rate_kBit() = static_cast<uint16_t>(g_byteSum * 800u / dt);
            }
        }
        g_havePrevSlow1 = true;
        g_prevSlow1Stamp = stamp;
        g_byteSum = 0;
    }
    // Next call: a serial line waits for the frame to be sent.
    if (g_cfg.mode == 0 || g_cfg.mode == 1) {
        // A byte is taken as 11 bits on the line; three more byte times, the gap and 2 ms are
        // added. 100 bytes at 9600 baud with a gap of 5 give 103000 / 872 = 118, plus 7, so 125
        // ms. Shorter results are raised to 40.
        const int d =
            static_cast<int>((total * 1000u + 3000u) / (g_cfg.baudrate / 11u)) + g_cfg.gap + 2;
        return d > 40 ? d : 40;
    }
    if (g_cfg.mode == 2) {
        return g_updateRate;
    }
    return 1000;
}

void tele_task() {
    SEM_ID sem = semCCreate(SEM_Q_FIFO, 0);
    if (sem == nullptr) {
        syslogx(LOG_ERR_P, "tele_task(): creating semaphore failed");
        return;
    }
    for (;;) {
        raster_taskDelay(sem, tele_func());
    }
}

uint32_t tele_lastFrame(uint8_t* out, uint32_t size) {
    // Copies what fits but returns the whole length, so a result above size tells the caller that
    // the copy is cut.
    const uint32_t n = g_frameLen < size ? g_frameLen : size;
    memcpy(out, g_frame, n);
    return g_frameLen;
}

const tele_config* tele_getConfig() {
    return &g_cfg;
}
