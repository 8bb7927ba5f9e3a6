// State and helpers the modules of the network transport share; not for other modules.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/vqscom/basecom2.h"
#include "platform/rtos/rtos.h"

namespace bc2 {

inline uint64_t bit(uint16_t pid) {
    return pid < 64 ? uint64_t{1} << pid : 0;
}

struct bc2_framer_t {
    SEM_ID mutex = nullptr;
    uint32_t error = 0;
    uint16_t fill = 0;
    uint16_t sent = 0;
    uint32_t type = 0;
    uint32_t half = 0;
    uint8_t data[2 * BC2_BLOCK_SIZE] = {};
};

struct bc2_host_t;

struct bc2_channel_t {
    const char* name = nullptr;
    SEM_ID wake = nullptr;
    std::atomic<uint64_t>* own_mask = nullptr;
    bc2_host_t* host = nullptr;
    uint16_t pid = 0;
    std::atomic<int16_t> state{0};
    uint8_t misrouted = 0;
    std::atomic<int> sock{-1};
    std::atomic<TASK_ID> task{TASK_ID_NULL};
    bool (*receive)(bc2_channel_t*) = nullptr;
    uint32_t type = 0;
    sockaddr_in peer{};
    sockaddr_in peer_data{};
    bc2_framer_t* offline = nullptr;
    bc2_framer_t* online = nullptr;
    SEM_ID send_lock = nullptr;  // one command at a time on the stream
    std::atomic<uint16_t> sent_mc_or_online{0};
    std::atomic<uint16_t> sent{0};
    std::atomic<uint16_t> send_errors{0};
    std::atomic<uint16_t> datagrams{0};
    std::atomic<uint16_t> received{0};
    std::atomic<uint16_t> recv_errors{0};
};

struct bc2_host_t {
    uint8_t presence[BC2_PRESENCE_SIZE] = {};
    std::atomic<uint64_t> peer_cmd{0};
    std::atomic<uint64_t> peer_data{0};
    std::atomic<uint32_t> sequence{0};
    std::atomic<bc2_channel_t*> dk{nullptr};
    std::atomic<bc2_channel_t*> ci{nullptr};
    std::atomic<int32_t> remaining{0};
    std::atomic<int16_t> online{0};
    std::atomic<uint16_t> version{0};
    std::atomic<uint16_t> port_offset{0};
    std::atomic<uint16_t> source{0};
    std::atomic<uint32_t> address{0};  // network order, of the last presence
    std::atomic<uint32_t> sender{0};   // network order, UDP source of the last presence
};

// Own presence.
extern std::atomic<uint64_t> own_detected;
extern std::atomic<uint64_t> own_cmd;
extern std::atomic<uint64_t> own_data;
extern std::atomic<uint32_t> own_sequence;
extern uint32_t own_address;  // network order
extern uint16_t own_offset;
extern uint16_t own_pid;

extern bc2_host_t hosts_list[BC2_PIDS + 1];
inline constexpr size_t MC_HOST = BC2_PIDS;

extern std::atomic<uint32_t> BaseCom_stop;
extern std::atomic<uint8_t> bc2_ready2connect;
extern std::atomic<int> dk_tx_sock;
extern std::atomic<int> dk_rx_sock;
extern std::atomic<uint16_t> presence_received;
extern std::atomic<uint16_t> mc_received;
extern std::atomic<uint16_t> mc_recv_errors;

// Sockets that a task blocks on, so that the stop can wake it (each closed by its owner).
extern std::atomic<int> listen_sock[2];
extern std::atomic<int> presence_rx_sock;
extern std::atomic<int> presence_tx_sock;

// The multicast command channel while its listener runs.
extern std::atomic<bc2_channel_t*> mc_channel;

// Receivers that hold a receiving FIFO between its look-up and its commit: one word per DK
// channel (by PID) and one for the UDP receiver. A FIFO is freed only once none holds it.
inline constexpr size_t UDP_RECEIVER = BC2_PIDS;
extern std::atomic<uint32_t> rx_busy[BC2_PIDS + 1];

struct rx_guard_t {
    explicit rx_guard_t(size_t i) : slot(rx_busy[i]) { slot.store(1, std::memory_order_seq_cst); }
    ~rx_guard_t() { slot.store(0, std::memory_order_release); }
    std::atomic<uint32_t>& slot;
};

// Remembers a task of the transport for the stop.
void remember_task(TASK_ID t);
// The lock under which a channel record is made.
SEM_ID channel_lock();

inline bool stopping() {
    return BaseCom_stop.load(std::memory_order_acquire) != 0;
}

inline const char* err_text() {
    return strerror(errno);
}

inline sockaddr_in make_addr(uint32_t net_address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = net_address;
    a.sin_port = htons(port);
    return a;
}

inline uint32_t group(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

inline int set_int(int fd, int level, int opt, int value) {
    return setsockopt(fd, level, opt, &value, sizeof value);
}

inline int set_linger0(int fd) {
    linger l{1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The last octet weighs most: both addresses read as little-endian numbers of their network
// order bytes.
inline uint32_t le_weight(uint32_t net_address) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&net_address);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

inline int join_group(int s, const char* grp) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group(grp);
    m.imr_interface.s_addr = own_address;
    return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

// Receives one datagram and its sender; the result is recvfrom's.
inline ssize_t recv_datagram(int s, uint8_t* buf, size_t size, sockaddr_in* from) {
    socklen_t length = sizeof *from;
    return recvfrom(s, buf, size, 0, reinterpret_cast<sockaddr*>(from), &length);
}

// The data channel to a PID, null when there is none (yet).
inline bc2_channel_t* data_channel(uint16_t pid) {
    return pid < BC2_PIDS ? hosts_list[pid].dk.load(std::memory_order_acquire) : nullptr;
}

}  // namespace bc2
