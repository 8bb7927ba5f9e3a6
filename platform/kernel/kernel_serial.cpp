#include "platform/kernel/kernel_serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/kernel/unit_root.h"

namespace {

std::mutex g_lock;
int g_master = -1;  // kept open for the life of the process, so that the partner side stays
std::string g_partner;

// The pseudo-terminal, made once.
bool makePty() {
    if (g_master >= 0) {
        return true;
    }
    const int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) {
        return false;
    }
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        close(m);
        return false;
    }
    char path[128];
    if (ptsname_r(m, path, sizeof path) != 0) {
        close(m);
        return false;
    }
    g_master = m;
    g_partner = path;
    // The line starts raw: bytes pass as they are in both directions.
    termios t{};
    if (tcgetattr(m, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
    }
    std::ofstream(unitRoot() + "/tyCo0") << g_partner << "\n";
    std::fprintf(stderr, "serial: %s is the pseudo-terminal %s\n", KERNEL_SERIAL_NAME,
                 g_partner.c_str());
    return true;
}

speed_t speedOf(unsigned baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

}  // namespace

std::string kernelSerialPartnerPath() {
    std::lock_guard<std::mutex> g(g_lock);
    if (getenv("UNIT_SERIAL_DEVICE") != nullptr) {
        return getenv("UNIT_SERIAL_DEVICE");
    }
    return makePty() ? g_partner : std::string();
}

int kernelSerialOpen(const char* name, int flags) {
    if (name == nullptr || strcmp(name, KERNEL_SERIAL_NAME) != 0) {
        errno = ENOENT;
        return -1;
    }
    const int access = flags & O_ACCMODE;
    if (const char* dev = getenv("UNIT_SERIAL_DEVICE"); dev != nullptr && *dev != '\0') {
        return open(dev, access | O_NOCTTY | O_CLOEXEC);
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (!makePty()) {
        return -1;
    }
    // Each open is a descriptor of its own on the unit's side of the line (read-write, as the
    // pseudo-terminal's side is).
    return fcntl(g_master, F_DUPFD_CLOEXEC, 0);
}

int kernelSerialSetRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return -1;
    }
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t);
}

int kernelSerialSetBaud(int fd, unsigned baud) {
    const speed_t s = speedOf(baud);
    if (s == B0) {
        errno = EINVAL;
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return -1;
    }
    if (cfsetispeed(&t, s) != 0 || cfsetospeed(&t, s) != 0) {
        return -1;
    }
    return tcsetattr(fd, TCSANOW, &t);
}
