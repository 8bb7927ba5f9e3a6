#include "bus/bc_socket.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "frame/syslogx.h"

namespace {

constexpr uint32_t LOG_SOCKET_P = 143;

std::atomic<uint8_t> shutdown_flag{0};
std::atomic<bcSocket*> instance{nullptr};
// The registry after the process shut it down (kept for tasks that still hold it).
std::atomic<bcSocket*> retired{nullptr};

// The process's registry; nullptr once the process has shut it down. It is shut down when the
// process exits, so that every socket still open is closed in one place.
bcSocket* registry() {
    static bool created = [] {
        instance.store(new bcSocket(), std::memory_order_release);
        std::atexit(bcSocket_processExit);
        std::at_quick_exit(bcSocket_processExit);
        return true;
    }();
    (void)created;
    return instance.load(std::memory_order_acquire);
}

void afterShutdown() {
    errno = EBADF;
}

// Shut down both ways, so that a task blocked on the socket returns, then close it.
int shutAndClose(int fd) {
    shutdown(fd, SHUT_RDWR);
    return close(fd);
}

}  // namespace

bcSocket::bcSocket(int limit)
    : fds_{}, count_(0), limit_(limit > MAX_SOCKETS ? MAX_SOCKETS : limit) {
    mutex_ = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (mutex_ == nullptr) {
        syslogx(LOG_ERR_152_P, "bcSocket(): semMCreate failed - errno %s", rtosErrText(errnoGet()));
    }
}

void bcSocket::closeAll() {
    // The shutdown closes every socket even without the mutex: nothing may stay open.
    SemTry guard(mutex_, WAIT_FOREVER);
    if (!guard) {
        syslogx(LOG_ERR_P, "bcSocket shutdown - could not get mutex (%s)", rtosErrText(errnoGet()));
    }
    if (count_ > 0) {
        syslogx(LOG_SOCKET_P, "bcSocket shutdown - closing %u pending sockets",
                static_cast<unsigned>(count_));
    }
    while (count_ > 0) {
        count_--;
        shutAndClose(fds_[count_]);
    }
}

bcSocket::~bcSocket() {
    closeAll();
    semDelete(mutex_);
}

int bcSocket::count() {
    // Without the mutex (it could not be made) the count is read as it stands: one word.
    SemLock guard(mutex_);
    return count_;
}

int bcSocket::get_socket(int domain, int type, int protocol) {
    SemTry guard(mutex_, WAIT_FOREVER);
    if (!guard) {
        syslogx(LOG_ERR_P, "bcSocket::get_socket(): could not get mutex - errno %s",
                rtosErrText(errnoGet()));
        return -1;
    }
    int fd = -1;
    if (count_ < limit_) {
        fd = socket(domain, type, protocol);
        if (fd >= 0) {
            fds_[count_++] = fd;
        }
    } else {
        syslogx(LOG_ERR_P, "bcSocket::get_socket(): maximum socket reached, no socket given");
    }
    return fd;
}

int bcSocket::accept_socket(int fd, sockaddr* address, socklen_t* length) {
    int s = accept(fd, address, length);
    if (s < 0) {
        return -1;
    }
    SemTry guard(mutex_, WAIT_FOREVER);
    if (!guard) {
        syslogx(LOG_ERR_P, "bcSocket::accept_socket(): could not get mutex - errno %s",
                rtosErrText(errnoGet()));
        close(s);
        return -1;
    }
    if (count_ >= limit_) {
        syslogx(LOG_ERR_P,
                "bcSocket::accept_socket(): maximum socket reached, no socket added to the array");
        guard.release();
        close(s);
        errno = EMFILE;
        return -1;
    }
    fds_[count_++] = s;
    return s;
}

bool bcSocket::registered(int fd) {
    for (int i = 0; i < count_; i++) {
        if (fds_[i] == fd) {
            return true;
        }
    }
    return false;
}

int bcSocket::close_socket(int fd) {
    SemTry guard(mutex_, WAIT_FOREVER);
    if (!guard) {
        syslogx(LOG_ERR_P, "bcSocket::close_socket(): could not get mutex - errno %s",
                rtosErrText(errnoGet()));
        return -1;
    }
    for (int i = 0; i < count_; i++) {
        if (fds_[i] == fd) {
            fds_[i] = fds_[--count_];
            guard.release();
            syslogx(LOG_SOCKET_P, "bcSocket::close_socket(%u)", static_cast<unsigned>(fd));
            return shutAndClose(fd);
        }
    }
    guard.release();
    syslogx(LOG_SOCKET_P, "bcSocket::close_socket(%u): invalid file descriptor",
            static_cast<unsigned>(fd));
    errno = EBADF;
    return -1;
}

int bcSocket::shutdown_socket(int fd) {
    SemTry guard(mutex_, WAIT_FOREVER);
    if (!guard) {
        return -1;
    }
    bool known = registered(fd);
    // Under the mutex: the descriptor cannot be closed and reused meanwhile.
    // An unconnected datagram socket reports ENOTCONN, but its blocked reader is woken all the
    // same.
    int result = -1;
    if (known) {
        result = shutdown(fd, SHUT_RDWR) == 0 || errno == ENOTCONN ? 0 : -1;
    }
    guard.release();
    if (!known) {
        errno = EBADF;
    }
    return result;
}

int bcSocket_get(int domain, int type, int protocol) {
    bcSocket* r = registry();
    if (r == nullptr) {
        afterShutdown();
        return -1;
    }
    return r->get_socket(domain, type, protocol);
}

int bcSocket_accept(int fd, sockaddr* address, socklen_t* length) {
    bcSocket* r = registry();
    if (r == nullptr) {
        afterShutdown();
        return -1;
    }
    return r->accept_socket(fd, address, length);
}

int bcSocket_close(int fd) {
    bcSocket* r = registry();
    if (r == nullptr) {
        afterShutdown();
        return -1;
    }
    return r->close_socket(fd);
}

int bcSocket_shutdown(int fd) {
    bcSocket* r = registry();
    if (r == nullptr) {
        afterShutdown();
        return -1;
    }
    return r->shutdown_socket(fd);
}

uint8_t bcSocket_isShutdown() {
    return shutdown_flag.load(std::memory_order_acquire);
}

void bcSocket_processExit() {
    registry();
    shutdown_flag.store(1, std::memory_order_release);
    // Tasks may still run while the process exits and hold the registry they fetched: its
    // sockets are closed, but the registry itself stays for them.
    if (bcSocket* r = instance.exchange(nullptr, std::memory_order_acq_rel)) {
        retired.store(r, std::memory_order_release);
        r->closeAll();
    }
}

int bcSocket_count() {
    bcSocket* r = registry();
    return r != nullptr ? r->count() : 0;
}
