/*
 * Carries packets between one master instance and its slave over a connected UDP socket. Sending
 * puts a length and counter header before each packet and gives it a datagram of its own;
 * receiving reads a whole datagram into a buffer and hands out its packets one per call. Shutdown
 * takes two steps: the halt wakes the receive task, and the close frees the buffer that task reads
 * from, so it must come after the task has finished.
 */
#include "inputs/xcpmr_udp_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "bus/bc_socket.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "inputs/mr_frame.h"
#include "inputs/mr_master_internal.h"

namespace {

// The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
constexpr uint32_t DATAGRAM_MAX = 65507;
// Logged with the network facility.
constexpr uint32_t LOG_ERR_NET_P = 139;

}  // namespace

// The UDP transport of one instance. The receive fields belong to the receive task, the send
// counter to the instance task.
struct xcpmr_udp_t {
    // Stays -1 until the connect has succeeded, so halt and close can tell whether there is a
    // socket to act on.
    int sock = -1;
    uint32_t addr = 0;  // host order
    uint16_t port = 0;
    uint16_t ctr = 0;    // of the next packet sent
    uint16_t rxCtr = 0;  // of the last packet received
    // The unread part of buf runs from off up to have; once they meet, the next receive fetches a
    // new datagram.
    uint32_t off = 0;
    uint32_t have = 0;
    std::atomic<bool> stop{false};  // set by the halt, read by the receive task
    uint8_t buf[DATAGRAM_MAX];
};

int xcpmrUdp_init(xcpmr_udp_t** udp, uint32_t address, uint16_t port) {
    *udp = new (std::nothrow) xcpmr_udp_t{};
    xcpmr_udp_t* u = *udp;
    if (u == nullptr) {
        syslogx(LOG_ERR_P, "xcpmr_UdpInit(): calloc() failed");
        return -1;
    }
    add_subnet(address);
    const int fd = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        syslogx(LOG_ERR_NET_P, "xcpmr_UdpInit(): Failed to create datagram socket");
        return -1;
    }
    // Connected to the slave: the system then delivers datagrams from that address and port
    // only, so no other sender can answer commands or feed DAQ data.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_ERR_NET_P, "xcpmr_UdpInit(): Failed to create datagram socket");
        bcSocket_close(fd);
        return -1;
    }
    u->sock = fd;
    u->addr = address;
    u->port = port;
    return 0;
}

int xcpmrUdp_send(xcpmr_udp_t* u, const uint8_t* p, uint32_t n) {
    uint8_t d[4 + MR_MSG_BYTES];
    if (n > MR_MSG_BYTES) {
        n = MR_MSG_BYTES;
    }
    mr_put16(d, static_cast<uint16_t>(n), false);
    mr_put16(d + 2, u->ctr, false);
    std::memcpy(d + 4, p, n);
    // Header and payload leave in a single call because each send on a datagram socket makes one
    // datagram.
    const ssize_t r = send(u->sock, d, n + 4, MSG_NOSIGNAL);
    if (r != static_cast<ssize_t>(n + 4)) {
        SYSLOGX_FLOOD(LOG_ERR_NET_P,
                      "xcpmr_UdpSendPacket(): send() failed with frameLen %ld and error %s",
                      static_cast<long>(n + 4), std::strerror(errno));
        return -1;
    }
    // Counts only packets that went out, so after a failed send the next packet carries the same
    // number.
    ++u->ctr;
    return 0;
}

int xcpmrUdp_receive(xcpmr_udp_t* u, uint8_t** packet, uint32_t* len) {
    *len = 0;
    if (u->off >= u->have) {
        const ssize_t r = recv(u->sock, u->buf, sizeof u->buf, 0);
        u->off = u->have = 0;
        if (r < 0) {
            if (!u->stop.load() && bcSocket_isShutdown() == 0) {
                SYSLOGX_FLOOD(LOG_ERR_NET_P,
                              "xcpmr_UdpReceivePacket(): recv() failed with error %s",
                              std::strerror(errno));
            }
            return -1;
        }
        u->have = static_cast<uint32_t>(r);
    }
    const uint32_t left = u->have - u->off;
    const uint8_t* h = u->buf + u->off;
    const uint32_t n = left >= 4 ? static_cast<uint32_t>(h[0] | (h[1] << 8)) : 0;
    // The first test also guards the second: with fewer than 4 bytes left, left - 4 would wrap
    // around. For example, 12 bytes holding two packets with LEN 2 are used up as 6 and 6, while a
    // LEN of 3 in the second would exceed the 2 bytes remaining.
    if (left < 4 || n > left - 4) {
        // Without a valid length the start of the next packet is unknown, so the rest of the
        // datagram is dropped.
        u->off = u->have;
        if (!u->stop.load() && bcSocket_isShutdown() == 0) {
            SYSLOGX_FLOOD(LOG_ERR_NET_P, "xcpmr_UdpReceivePacket(): runt header");
        }
        return -1;
    }
    u->rxCtr = static_cast<uint16_t>(h[2] | (h[3] << 8));
    *packet = u->buf + u->off + 4;
    *len = n;
    u->off += 4 + n;
    return 0;
}

void xcpmrUdp_halt(xcpmr_udp_t* u) {
    // Set before the shutdown, so that the receive task finds it when its recv ends and logs no
    // error.
    u->stop = true;
    if (u->sock >= 0) {
        bcSocket_shutdown(u->sock);
    }
}

bool xcpmrUdp_halted(const xcpmr_udp_t* u) {
    return u->stop.load();
}

void xcpmrUdp_close(xcpmr_udp_t* u) {
    if (u == nullptr) {
        return;
    }
    if (u->sock >= 0) {
        bcSocket_close(u->sock);
    }
    delete u;
}

uint16_t xcpmrUdp_localPort(const xcpmr_udp_t* u) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(u->sock, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}
