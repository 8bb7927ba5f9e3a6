// GPS receive task, line reader and supervision.
#include "inputs/gps.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "inputs/pin_config.h"
#include "platform/kernel/kernel_serial.h"
#include "platform/rtos/rtos.h"

struct GpsStream {
    int fd = -1;
    char buf[256];
    size_t len = 0, pos = 0;
    bool ended = false;
};

namespace {

constexpr int kPollTicks = 10;  // an idle port is looked at every 10 ms
constexpr size_t kLineBuf = GPS_LINE_MAX + 2;

nmea_info g_info;
GpsStream g_stream;
char g_port[16] = "/tyCo/0";

// The next character: 1 and c, 0 at end of stream or on a read error (the stream is ended).
int nextChar(GpsStream* s, char* c) {
    while (s->pos >= s->len) {
        pollfd p{s->fd, POLLIN, 0};
        const int r = poll(&p, 1, 0);
        if (r == 0) {
            taskDelay(kPollTicks);  // a layer wait: the task stays deletable and time may pass
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        const ssize_t n = r > 0 ? read(s->fd, s->buf, sizeof s->buf) : -1;
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            s->ended = true;
            return 0;
        }
        s->len = static_cast<size_t>(n);
        s->pos = 0;
    }
    *c = s->buf[s->pos++];
    return 1;
}

// One line of at most GPS_LINE_MAX characters into line; its length, or -1 when dropped. A "$"
// after a complete checksummed sentence ends the line there and starts the next one, so two
// sentences whose line end was lost are both read.
int readLine(GpsStream* s, char* line) {
    int n = 0;
    while (n < GPS_LINE_MAX) {
        char c;
        if (nextChar(s, &c) == 0) {
            break;
        }
        if (c == '$') {
            const int m = n > 0 && line[n - 1] == '\r' ? n - 1 : n;
            if (gps_ends_sentence(line, m)) {
                --s->pos;  // the "$" stays in the buffer for the next line
                n = m;
                break;
            }
        }
        if (c == '\n') {
            if (n > 0 && line[n - 1] == '\r') {
                --n;
            }
            break;
        }
        if (c == '\0') {
            line[n] = '\0';
            syslogx(LOG_ERR_152_P, "gps_task() received NULL Byte, dumping sentence '%s'", line);
            return -1;
        }
        line[n++] = c;
    }
    line[n] = '\0';
    return n;
}

}  // namespace

nmea_info* gps_info() {
    return &g_info;
}

GpsStream* gps_intf_open(uint32_t baud) {
    const int fd = serialOpen(g_port, O_RDONLY);
    if (fd < 0) {
        syslogx(LOG_ERR_152_P, "gps_intf_open() Can not open gps stream.");
        return nullptr;
    }
    if (serialIoctl(fd, SIO_SET_OPTIONS, SIO_OPT_LINE) != 0) {
        syslogx(LOG_ERR_152_P, "gps_intf_open() could not set OPT_LINE: errno %s", strerror(errno));
        close(fd);
        return nullptr;
    }
    if (serialIoctl(fd, SIO_BAUD_SET, baud) != 0) {
        syslogx(LOG_ERR_152_P, "gps_intf_open() could not set baudrate: errno %s, %d",
                strerror(errno), static_cast<int>(baud));
        close(fd);
        return nullptr;
    }
    g_stream = GpsStream{};
    g_stream.fd = fd;
    syslogx(LOG_INFO_152_P, "gps_intf_open() fOpened '%s' for gps at %dbaud", g_port,
            static_cast<int>(baud));
    return &g_stream;
}

void gps_intf_close(GpsStream* s) {
    if (s != nullptr && s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

void gps_task() {
    const uint32_t baud = calact_GPS_BAUDRATE();
    if (baud == 0) {
        syslogx(LOG_ERR_152_P, "gps_task() init gps serial baudrate impossible: baudrate zero");
    }
    for (;;) {
        GpsStream* s = gps_intf_open(baud);
        if (s == nullptr) {
            return;
        }
        char line[kLineBuf];
        while (!s->ended) {
            const int n = readLine(s, line);
            if (n <= 0) {
                continue;
            }
            // The mutex exists while this task runs and is never deleted: the take holds.
            const SemLock g(g_info.mutex);
            gps_parse(line, static_cast<uint16_t>(n + 1), &g_info);
        }
        gps_intf_close(s);
    }
}

void gps_sort_sat_list() {}

void gps_output_cycle() {
    // Without the mutex (no GPS configured) no GPS task runs, so the cycle goes on alone; an
    // existing mutex is never deleted, so its take holds.
    const SemLock g(g_info.mutex);
    nmea_info& i = g_info;
    // Armed by a GGA, RMC or VTG sentence; {0, 0} after a time-out and -1 after the reset
    // disarm it (a sentence stamped at a whole second is supervised as well).
    if (i.last_sec >= 0 && (i.last_sec != 0 || i.last_nsec != 0)) {
        const uint64_t last =
            static_cast<uint64_t>(i.last_sec) * 1000000000u + static_cast<uint64_t>(i.last_nsec);
        const uint64_t now = rtosMonoNs();
        if (now > last && now - last > GPS_TIMEOUT_NS) {
            i.smask = 0;
            i.sig = 0;
            i.fix = 1;
            i.PDOP = i.HDOP = i.VDOP = 100.0;
            i.satinuse = 0;
            for (nmea_sat_t& s : i.sat) {
                s.in_use = 0;
            }
            i.last_sec = 0;
            i.last_nsec = 0;
            syslogx(LOG_DEBUG_P, "gps_task_output() gps data on serial timeouted");
        }
    }
    cal_gps_smask() = i.smask;
    cal_gps_sig() = i.sig;
    cal_gps_fix() = i.fix;
    cal_gps_PDOP() = static_cast<float>(i.PDOP);
    cal_gps_HDOP() = static_cast<float>(i.HDOP);
    cal_gps_VDOP() = static_cast<float>(i.VDOP);
    gps_sort_sat_list();
    for (int k = 0; k < GPS_SAT_MAX; ++k) {
        cal_gps_info_satid()[k] = i.sat[k].id;
        cal_gps_info_satinuse()[k] = i.sat[k].in_use;
        cal_gps_info_satelevation()[k] = i.sat[k].elv;
        cal_gps_info_satazimuth()[k] = i.sat[k].azimuth;
        cal_gps_info_satsigstrength()[k] = i.sat[k].sig;
    }
}

void gps_task_output() {
    for (;;) {
        gps_output_cycle();
        taskDelay(sysClkRateGet() / 10);
    }
}

void gps_init() {
    gps_nmea_data_reset(&g_info);
    g_info.smask = 0;
    if (!pinConfig_getRS232GPSEnabled()) {
        syslogx(LOG_INFO_P, "GPS not configured, no GPS");
        return;
    }
    pinConfig_getGpsDevice(g_port, sizeof g_port - 1);
    g_port[sizeof g_port - 1] = '\0';
    g_info.mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (g_info.mutex == nullptr) {
        syslogx(LOG_ERR_P, "gps_init(): gps semaphore not created");
        return;
    }
    if (taskSpawn("r_gpsTask", 126, VX_FP_TASK, 20000, gps_task) == nullptr) {
        syslogx(LOG_ERR_P, "gpsi_init(): task create gps_task failed");
    }
    if (taskSpawn("r_gpsTaskOut", 126, VX_FP_TASK, 2000, gps_task_output) == nullptr) {
        syslogx(LOG_ERR_P, "gpsi_init(): task create gps_task_output failed");
    }
}
