// SocketCAN bridge of the unit's CAN interfaces.
#include "platform/kernel/can_socketcan.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Passes frames between CanFrame and raw CAN sockets of the host, one socket for each interface
// named in the setting. open() fills fd_ in the order of the names, and that index is the intf
// number which send() uses to pick a socket and receive() writes into the frame. An entry of -1
// means the interface is not bridged; the second may stay so, the first may not. close() runs at
// the start of open(), on its failures and on destruction.
CanBusSocketCan::~CanBusSocketCan() {
    close();
}

void CanBusSocketCan::close() {
    for (int& fd : fd_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

bool CanBusSocketCan::open(const std::string& setting, std::string* error) {
    close();
    const std::string prefix = "socketcan:";
    if (setting.rfind(prefix, 0) != 0) {
        *error = "not a socketcan setting: '" + setting + "'";
        return false;
    }
    std::string names = setting.substr(prefix.size());
    // Each pass cuts one name off the front: "vcan0,vcan1" gives vcan0 to fd_[0] and leaves
    // "vcan1" for fd_[1]. With no name at all the loop does not run, which the check of fd_[0]
    // after it reports.
    for (int i = 0; i < 2 && !names.empty(); ++i) {
        const size_t comma = names.find(',');
        const std::string name = names.substr(0, comma);
        names = comma == std::string::npos ? "" : names.substr(comma + 1);
        const unsigned index = if_nametoindex(name.c_str());
        if (name.empty() || name.size() >= IFNAMSIZ || index == 0) {
            *error = "no host interface '" + name + "'";
            close();
            return false;
        }
        fd_[i] = socket(AF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        if (fd_[i] < 0) {
            *error = std::string("CAN socket: ") + strerror(errno);
            close();
            return false;
        }
        int on = 1;
        // Without this option a raw CAN socket handles classic frames only.
        setsockopt(fd_[i], SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
        sockaddr_can a{};
        a.can_family = AF_CAN;
        // The index ties the socket to one interface; index 0 would mean all of them, and it has
        // been refused above.
        a.can_ifindex = static_cast<int>(index);
        if (bind(fd_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            *error = "bind " + name + ": " + strerror(errno);
            close();
            return false;
        }
    }
    if (fd_[0] < 0) {
        *error = "no host interface named in '" + setting + "'";
        return false;
    }
    return true;
}

bool CanBusSocketCan::send(const CanFrame& f) {
    if (f.intf >= 2 || fd_[f.intf] < 0) {
        return false;
    }
    canfd_frame c{};
    // The identifier is masked to 29 or 11 bits so that stray high bits cannot be read as flags.
    c.can_id = f.ext ? (f.id & CAN_EFF_MASK) | CAN_EFF_FLAG : f.id & CAN_SFF_MASK;
    c.len = f.len;
    std::memcpy(c.data, f.data, f.len > 64 ? 64 : f.len);
    if (f.fd) {
        c.flags = static_cast<uint8_t>((f.brs ? CANFD_BRS : 0) | (f.esi ? CANFD_ESI : 0));
        // The number of bytes written tells the kernel which kind of frame it is. The classic
        // frame has the same layout up to its eight data bytes, so one structure serves both
        // writes.
        return write(fd_[f.intf], &c, CANFD_MTU) == static_cast<ssize_t>(CANFD_MTU);
    }
    if (f.rtr) {
        c.can_id |= CAN_RTR_FLAG;
    }
    return write(fd_[f.intf], &c, CAN_MTU) == static_cast<ssize_t>(CAN_MTU);
}

int CanBusSocketCan::receive(CanFrame* f, int timeoutMs) {
    pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
    // The second socket is polled only when it exists. An interrupted wait is reported like a
    // time-out.
    const int r = poll(p, fd_[1] >= 0 ? 2 : 1, timeoutMs);
    if (r <= 0) {
        return r == 0 || errno == EINTR ? 0 : -1;
    }
    // One call delivers at most one frame, looking at interface 0 first; a frame waiting on the
    // other socket stays there for a later call.
    for (int i = 0; i < 2; ++i) {
        if (fd_[i] < 0 || (p[i].revents & POLLIN) == 0) {
            continue;
        }
        canfd_frame c{};
        const ssize_t n = read(fd_[i], &c, sizeof c);
        if (n != static_cast<ssize_t>(CAN_MTU) && n != static_cast<ssize_t>(CANFD_MTU)) {
            return n < 0 && errno != EINTR ? -1 : 0;
        }
        // Error frames are not handed on; the caller sees 0, as for a time-out.
        if ((c.can_id & CAN_ERR_FLAG) != 0) {
            return 0;
        }
        *f = CanFrame{};
        f->intf = static_cast<uint8_t>(i);
        f->ext = (c.can_id & CAN_EFF_FLAG) != 0;
        f->id = c.can_id & (f->ext ? CAN_EFF_MASK : CAN_SFF_MASK);
        f->fd = n == static_cast<ssize_t>(CANFD_MTU);
        f->brs = f->fd && (c.flags & CANFD_BRS) != 0;
        f->esi = f->fd && (c.flags & CANFD_ESI) != 0;
        f->rtr = !f->fd && (c.can_id & CAN_RTR_FLAG) != 0;
        // The length is limited before the copy, so f->data never receives more than 64 bytes.
        f->len = c.len > 64 ? 64 : c.len;
        f->dlc = canLenToDlc(f->len);
        std::memcpy(f->data, c.data, f->len);
        return 1;
    }
    return 0;
}
