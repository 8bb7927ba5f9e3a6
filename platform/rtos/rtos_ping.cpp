// ICMP echo over the host's unprivileged ICMP datagram sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/rtos/rtos.h"

// Sends one ICMP echo request to hostIp, given in host byte order, and waits up to timeoutMs for
// its reply. The result is 0 on a match, otherwise an errno value. Each call opens its own socket
// and closes it before returning.
int rtosPingHost(uint32_t hostIp, int timeoutMs) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        return errno;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(hostIp);
    uint8_t pkt[16] = {};
    pkt[0] = ICMP_ECHO;
    static uint16_t seq = 0;
    ++seq;
    // High byte first: 0x0102 goes out as 1, 2, and the reply carries the same bytes back.
    pkt[6] = static_cast<uint8_t>(seq >> 8);
    pkt[7] = static_cast<uint8_t>(seq);
    memcpy(pkt + 8, "unitping", 8);
    // The kernel fills the identifier and the checksum of an ICMP datagram socket.
    if (sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        close(fd);
        return e;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed each round, so interrupted polls and unrelated packets don't extend the wait;
        // less than 1 ms truncates to 0 and times out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            close(fd);
            return ETIMEDOUT;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            close(fd);
            return r == 0 ? ETIMEDOUT : errno;
        }
        uint8_t in[64];
        const ssize_t n = recv(fd, in, sizeof in, 0);
        // A short packet or a late reply to an earlier sequence number is dropped and the wait
        // goes on.
        if (n >= 8 && in[0] == ICMP_ECHOREPLY && in[6] == pkt[6] && in[7] == pkt[7]) {
            close(fd);
            return 0;
        }
    }
}
