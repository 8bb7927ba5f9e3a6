/*
 * Fills the logger's measurable channels at three rates and runs a serial echo task. The 100 ms
 * call restores two texts from NVRAM on its first run, then stores them again when their write
 * flags rise, copies the simulation channels, splits the system time and counts operating time.
 * The 1 ms and 10 ms calls share a latch: the fast one samples the pin, the slow one publishes the
 * latch, and the fast one checks the published value before changing it. The echo task shares
 * nothing with them; its own stop flag ends it.
 */
#include "frame/rvt_data.h"
#include "frame/rvt_data_test_seams.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/kernel/kernel_serial.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint32_t LOG_RVT_DATA_P = LOG_SEV_WARN;
// A larger number is less urgent, so the echo task ranks below the system rasters, whose
// priorities end at 132.
constexpr int LOOPBACK_PRIORITY = 200;
constexpr size_t LOOPBACK_STACK = 8192;
std::atomic<bool> g_loopbackStop{false};

RvtDataPeers g_peers;
std::atomic<uint8_t> B_laptrig_1ms{0};
uint8_t g_prevAnnotationWrite = 0;
uint8_t g_prevCaridWrite = 0;
uint32_t g_tenth = 0;
bool g_first = true;

// A calibration text may fill its whole field: the stored and published copy keeps every
// character; a reader that needs a terminator bounds the text by the field's size.
template <size_t N>
void boundedCopy(char (&out)[N], const char* in) {
    memcpy(out, in, N);
}

// Takes one snapshot of the calibration text first, so that NVRAM and the published channel get
// the same bytes even if the calibration changes in between.
template <size_t N>
void storeText(const NvramElem& item, const char* calText, char (&published)[N]) {
    char text[N];
    boundedCopy(text, calText);
    nvram_dbs_write(item.id, 0, text, N);
    memcpy(published, text, N);
}

template <size_t N>
void restoreText(const NvramElem& item, const char* calText, char (&published)[N],
                 const char* message) {
    char text[N] = {};
    // Only a read of exactly N bytes counts as valid. A short or failed read falls back to the
    // calibration text and stores it, so the next start finds an entry.
    if (nvram_dbs_read(static_cast<int32_t>(item.id), 0, text, N) != static_cast<int32_t>(N)) {
        syslogx(LOG_RVT_DATA_P, "%s", message);
        storeText(item, calText, published);
        return;
    }
    memcpy(published, text, N);
}

}  // namespace

void rvt_data_setPeers(const RvtDataPeers& peers) {
    g_peers = peers;
}

const RvtDataPeers& rvt_data_peers() {
    return g_peers;
}

void rvt_data_reset() {
    B_laptrig_1ms.store(0);
    g_prevAnnotationWrite = 0;
    g_prevCaridWrite = 0;
    g_tenth = 0;
    g_first = true;
}

void rvt_data_init() {
    restoreText(nvram_Annotation_Elem, calact_ECU_ANNOTATION(), cal_ecu_annotation_info(),
                "rvt_data_init(): no valid ECU_ANNOTATION in nvram, initializing");
    restoreText(nvram_CARID_RVT_Elem, calact_CARID_RVT(), cal_carid_rvt_info(),
                "rvt_data_init(): no valid CARID_RVT in nvram, initializing");
    const uint8_t* ip = cal_DEFAULT_GATEWAY_DEVICE_IP();
    // The first byte becomes the highest: 1, 2, 3, 4 give 0x01020304. A zero address leaves the
    // gateway as it is.
    const uint32_t addr = static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16 |
                          static_cast<uint32_t>(ip[2]) << 8 | ip[3];
    if (addr != 0) {
        setDefaultGateway(addr);
    }
}

void rvt_data_100ms() {
    if (g_first) {
        g_first = false;
        rvt_data_init();
    }
    const uint8_t annotationWrite = calact_ECU_ANNOTATION_WRITE();
    // Only a step from 0 to 1 stores, so a flag left at 1 writes NVRAM once. The previous value
    // starts at 0: a flag already 1 on the first call replaces the text just restored.
    if (g_prevAnnotationWrite == 0 && annotationWrite == 1) {
        storeText(nvram_Annotation_Elem, calact_ECU_ANNOTATION(), cal_ecu_annotation_info());
    }
    const uint8_t caridWrite = calact_CARID_RVT_WRITE();
    if (g_prevCaridWrite == 0 && caridWrite == 1) {
        storeText(nvram_CARID_RVT_Elem, calact_CARID_RVT(), cal_carid_rvt_info());
    }
    g_prevAnnotationWrite = annotationWrite;
    g_prevCaridWrite = caridWrite;

    cal_simu8_1() = calact_SIMU8_1();
    cal_simu8_2() = calact_SIMU8_2();
    cal_simu8_3() = calact_SIMU8_3();
    cal_simu8_4() = calact_SIMU8_4();
    cal_simu8_5() = calact_SIMU8_5();
    cal_simu16_1() = calact_SIMU16_1();
    cal_simu16_2() = calact_SIMU16_2();
    cal_simu16_3() = calact_SIMU16_3();
    cal_simu16_4() = calact_SIMU16_4();
    cal_simu16_5() = calact_SIMU16_5();

    struct timespec now {};
    DateTime_t d{};
    if (rtosClockGettime(CLOCK_REALTIME, &now) == 0 && conv_time_to_date(&now, &d) != 0) {
        // The sum wraps in eight bits to the years since 2000: 2024 & 0xFF is 232, plus 48 is 280,
        // stored as 24.
        cal_time_year() = static_cast<uint8_t>((d.YEAR & 0xFF) + 48);
        cal_time_mon() = static_cast<uint8_t>(d.MONTH);
        cal_time_day() = static_cast<uint8_t>(d.DAY);
        cal_time_hour() = static_cast<uint8_t>(d.HOUR);
        cal_time_min() = static_cast<uint8_t>(d.MINUTE);
        cal_time_sec() = static_cast<uint8_t>(d.SECOND);
        cal_time_msec() = d.MILLISECOND;
        // Seconds since midnight, not packed digits: 01:02:03 gives 3723.
        cal_time_hhmmss() = static_cast<uint32_t>(d.HOUR) * 3600u + d.MINUTE * 60u + d.SECOND;
    }
    // Every tenth call adds one, about once a second; the count stops at its maximum instead of
    // wrapping.
    if (++g_tenth >= 10) {
        g_tenth = 0;
        if (cal_time_on() < RVT_DATA_TIME_ON_MAX) {
            ++cal_time_on();
        }
    }
}

// Holds a pin change until rvt_data_10ms has published it. If the pin is high for one call only,
// the latch stays 1 while the published value is still 0; once 1 is published, the next call with
// a low pin clears it. A short low pulse is held the same way.
void rvt_data_1ms() {
    const uint8_t pin = g_peers.digital_ioIn != nullptr ? g_peers.digital_ioIn(0) : 0;
    const uint8_t published = __atomic_load_n(&cal_B_Laptriggerpin(), __ATOMIC_RELAXED);
    if (pin != 0 && published == 0) {
        B_laptrig_1ms.store(1);
    } else if (pin == 0 && published == 1) {
        B_laptrig_1ms.store(0);
    }
}

void rvt_data_10ms() {
    __atomic_store_n(&cal_B_Laptriggerpin(), B_laptrig_1ms.load(), __ATOMIC_RELAXED);
}

void rvt_ftest_100ms() {}

void rs232_loopback() {
    // Cleared before the spawn, so that an earlier stop does not end the new task at once.
    g_loopbackStop.store(false);
    if (taskSpawn("r_rs232_loopback_0", LOOPBACK_PRIORITY, 0, LOOPBACK_STACK,
                  [] { rs232_loopback_task(0); }) == nullptr) {
        syslogx(LOG_ERR_P, "ftest_rs232_loopback(): task create rs232_loopback_1_task failed");
    }
}

void rs232_loopback_stop() {
    g_loopbackStop.store(true);
}

void rs232_loopback_task(uint32_t port) {
    char name[32];
    snprintf(name, sizeof name, "%s%d", "/tyCo/", static_cast<int>(port));
    const int fd = serialOpen(name, O_RDWR);
    if (fd < 0) {
        syslogx(LOG_ERR_152_P, "Failed to open '%s' for ftest.", name);
        return;
    }
    syslogx(LOG_INFO_152_P, "Opened '%s' for ftest.", name);
    serialIoctl(fd, SIO_BAUD_SET, 9600);
    while (!g_loopbackStop.load()) {
        // The wait is bounded so that a test can end the loop.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n != 1) {
            taskDelay(10);  // no partner on the line yet
            continue;
        }
        // Zero bytes are dropped without an echo.
        if (c == 0) {
            taskDelay(1);
            continue;
        }
        syslogx(LOG_DEBUG_152_P, "ftest '%s' got char: %c", name, c);
        if (write(fd, &c, 1) != 1) {
            continue;
        }
        // Waits until the echo has left the port before the next byte is read.
        tcdrain(fd);
    }
    close(fd);
}
