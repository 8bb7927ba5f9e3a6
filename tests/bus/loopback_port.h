// A UDP port on loopback of the kernel's choosing, given back at once for a socket under test to
// bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// 0 when no port could be had.
inline uint16_t freeLoopbackUdpPort() {
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    const bool ok = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &l) == 0;
    if (probe >= 0) {
        close(probe);
    }
    return ok ? ntohs(a.sin_port) : 0;
}
