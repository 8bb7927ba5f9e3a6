// The serial port as a pseudo-terminal of the simulated board.
#include "platform/kernel/kernel_serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"

namespace {

// Provides one serial port, backed by the host device named in UNIT_SERIAL0 or, without it, by a
// pseudo-terminal made on first need. The port's user gets duplicates of the master side, while
// outside programs connect to the slave side through its published path. The descriptors and the
// path are shared state under one mutex, which serialIoctl does not need because it works only on
// the descriptor it is given.
std::mutex g_lock;
int g_master = -1;
int g_slave = -1;  // held open so that the port lives while no writer is connected
std::string g_path;

// Called with g_lock held. The globals are set only once both sides are open, so a failed call
// leaves them unchanged and a later call can try again.
bool makePty() {
    if (g_master >= 0) {
        return true;
    }
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
        return false;
    }
    char name[128];
    // The slave must be granted and unlocked before it can be opened by name.
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return false;
    }
    const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        close(m);
        return false;
    }
    // Raw on the writers' side: bytes arrive as written (no echo, no line-end translation).
    termios t{};
    // Raw mode is best effort: if the attributes cannot be read, the port is still made.
    if (tcgetattr(s, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
    }
    g_master = m;
    g_slave = s;
    g_path = name;
    return true;
}

speed_t baudCode(intptr_t baud) {
    switch (baud) {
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
        default:
            // B0 marks an unsupported rate here; as a real termios speed it would mean hang up, so
            // callers must not apply it.
            return B0;
    }
}

}  // namespace

bool serialPrepare(const std::string& rootDir) {
    std::lock_guard<std::mutex> g(g_lock);
    if (const char* dev = std::getenv("UNIT_SERIAL0"); dev != nullptr && *dev != '\0') {
        g_path = dev;
        kernelConsole("serial %s: host device %s", SERIAL_PORT0, dev);
        return true;
    }
    if (!makePty()) {
        kernelConsole("serial %s: no pseudo-terminal: %s", SERIAL_PORT0, std::strerror(errno));
        return false;
    }
    kernelConsole("serial %s: pseudo-terminal %s", SERIAL_PORT0, g_path.c_str());
    if (!rootDir.empty()) {
        const std::string file = rootDir + "/tyCo0.path";
        // Publishes the slave's path for other programs; failing to write this file does not fail
        // the preparation.
        if (FILE* f = std::fopen(file.c_str(), "w")) {
            std::fprintf(f, "%s\n", g_path.c_str());
            std::fclose(f);
        }
    }
    return true;
}

int serialOpen(const char* unitName, int flags) {
    if (unitName == nullptr || std::strcmp(unitName, SERIAL_PORT0) != 0) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (const char* dev = std::getenv("UNIT_SERIAL0"); dev != nullptr && *dev != '\0') {
        return open(dev, flags | O_NOCTTY | O_CLOEXEC);
    }
    if (!makePty()) {
        return -1;
    }
    // The caller owns the duplicate and may close it without closing g_master. Duplicates share
    // one open file description, so status flags set on one affect the others.
    return fcntl(g_master, F_DUPFD_CLOEXEC, 0);
}

int serialIoctl(int fd, int code, intptr_t value) {
    termios t{};
    switch (code) {
        case SIO_SET_OPTIONS:
            if (isatty(fd) && tcgetattr(fd, &t) == 0) {
                cfmakeraw(&t);
                return tcsetattr(fd, TCSANOW, &t);
            }
            return 0;  // not a terminal (a pipe or file stands in): nothing to set
        case SIO_BAUD_SET: {
            const speed_t s = baudCode(value);
            // Checked before the terminal test, so an unsupported rate such as 12345 fails even on
            // a pipe, where 9600 returns 0.
            if (s == B0) {
                errno = EINVAL;
                return -1;
            }
            if (!isatty(fd)) {
                return 0;
            }
            if (tcgetattr(fd, &t) != 0 || cfsetispeed(&t, s) != 0 || cfsetospeed(&t, s) != 0) {
                return -1;
            }
            return tcsetattr(fd, TCSANOW, &t);
        }
        default:
            errno = EINVAL;
            return -1;
    }
}

std::string serialPortPath() {
    std::lock_guard<std::mutex> g(g_lock);
    // Asking for the path before any open makes the pseudo-terminal, so the returned name can be
    // connected to at once.
    if (g_path.empty() && !makePty()) {
        return "";
    }
    return g_path;
}
