#include "bus/vqscom/basecom2.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bus/bc_socket.h"
#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/dynkomm_fifo.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int SOCK_BUF = 23360;
constexpr int TOS_LOW_DELAY = 0x10;
constexpr int BACKLOG = 10;
constexpr int PRESENCE_INTERVAL_MS = 200;
constexpr uint32_t PRESENCE_TIMEOUT_MS = 1000;
constexpr size_t CI_RX_PAYLOAD = COMINT_MAX_RECEIVED_PAYLOAD;  // 504
constexpr size_t MC_RX_SIZE = 512;
constexpr size_t PRESENCE_RX_SIZE = 1000;
constexpr uint16_t MISROUTED_MAX_PAYLOAD = 512;

uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(bus_get32(p)) << 32 | bus_get32(p + 4);
}
void put64(uint8_t* p, uint64_t v) {
    bus_put32(p, static_cast<uint32_t>(v >> 32));
    bus_put32(p + 4, static_cast<uint32_t>(v));
}
uint64_t bit(uint16_t pid) {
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
std::atomic<uint64_t> own_detected{0};
std::atomic<uint64_t> own_cmd{0};
std::atomic<uint64_t> own_data{0};
std::atomic<uint32_t> own_sequence{0};
uint32_t own_address = 0;  // network order
uint16_t own_offset = 0;
uint16_t own_pid = 0;

bc2_host_t hosts_list[BC2_PIDS + 1];
constexpr size_t MC_HOST = BC2_PIDS;

std::atomic<uint32_t> BaseCom_stop{0};
std::atomic<uint8_t> bc2_ready2connect{0};
std::atomic<int> dk_tx_sock{-1};
std::atomic<int> dk_rx_sock{-1};
std::atomic<uint16_t> presence_received{0};
std::atomic<uint16_t> mc_received{0};
std::atomic<uint16_t> mc_recv_errors{0};

// Sockets that a task blocks on, so that the stop can wake it (each closed by its owner).
std::atomic<int> listen_sock[2] = {-1, -1};
std::atomic<int> presence_rx_sock{-1};
std::atomic<int> presence_tx_sock{-1};

// Tasks of the transport, for the stop.
constexpr int MAX_TASKS = 6 + 2 * BC2_PIDS;
std::atomic<TASK_ID> tasks[MAX_TASKS];
std::atomic<int> task_count{0};

// Receivers that hold a receiving FIFO between its look-up and its commit: one word per DK
// channel (by PID) and one for the UDP receiver. A FIFO is freed only once none holds it.
constexpr size_t UDP_RECEIVER = BC2_PIDS;
std::atomic<uint32_t> rx_busy[BC2_PIDS + 1];

struct rx_guard_t {
    explicit rx_guard_t(size_t i) : slot(rx_busy[i]) { slot.store(1, std::memory_order_seq_cst); }
    ~rx_guard_t() { slot.store(0, std::memory_order_release); }
    std::atomic<uint32_t>& slot;
};

void rx_quiesce() {
    for (auto& b : rx_busy) {
        while (b.load(std::memory_order_seq_cst) != 0) {
            taskDelay(0);
        }
    }
}

SEM_ID channel_lock() {
    static SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return lock;
}

void remember_task(TASK_ID t) {
    int i = task_count.fetch_add(1);
    if (i < MAX_TASKS) {
        tasks[i].store(t);
    }
}

bool stopping() {
    return BaseCom_stop.load(std::memory_order_acquire) != 0;
}

const char* err_text() {
    return strerror(errno);
}

sockaddr_in make_addr(uint32_t net_address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = net_address;
    a.sin_port = htons(port);
    return a;
}

uint32_t group(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

int set_int(int fd, int level, int opt, int value) {
    return setsockopt(fd, level, opt, &value, sizeof value);
}

int set_linger0(int fd) {
    linger l{1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The last octet weighs most: both addresses read as little-endian numbers of their network
// order bytes.
uint32_t le_weight(uint32_t net_address) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&net_address);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// ---- framers -----------------------------------------------------------------------------------

void framer_ini(bc2_framer_t* f, uint32_t type) {
    if (f->mutex == nullptr) {
        f->mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (f->mutex == nullptr) {
            syslogx(LOG_ERR_152_P, "BC2_snd_framer_ini(): semMCreate failed - errno %s",
                    err_text());
            return;
        }
    }
    if (semTake(f->mutex, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_152_P, "BC2_snd_framer_ini(): semTake failed - errno %s", err_text());
        return;
    }
    f->error = 0;
    f->fill = 0;
    f->sent = 0;
    f->type = type;
    f->half = 0;
    if (semGive(f->mutex) != OK) {
        syslogx(LOG_ERR_152_P, "BC2_snd_framer_ini(): semGive failed - errno %s", err_text());
    }
}

enum class SendResult { All, Error, Partial };

// Sends the unsent part of the current block; the framer's mutex is held.
SendResult framer_send(bc2_framer_t* f, int sock, const sockaddr_in* udp_to, int* taken_bytes) {
    const uint8_t* from = f->data + f->half + f->sent;
    const size_t want = static_cast<size_t>(f->fill - f->sent);
    ssize_t n;
    if (udp_to != nullptr) {
        n = sendto(sock, from, want, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(udp_to),
                   sizeof *udp_to);
    } else {
        n = send(sock, from, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    *taken_bytes = static_cast<int>(n);
    if (n < 0) {
        return SendResult::Error;
    }
    if (static_cast<size_t>(n) < want) {
        f->sent = static_cast<uint16_t>(f->sent + n);
        return SendResult::Partial;
    }
    f->error = 0;
    f->fill = 0;
    f->sent = 0;
    f->half = f->half == 0 ? BC2_BLOCK_SIZE : 0;
    return SendResult::All;
}

void framer_append(bc2_framer_t* f, const uint8_t* header, const uint8_t* payload, uint16_t len) {
    uint8_t* w = f->data + f->half + f->fill;
    memcpy(w, header, DYNKOMM_HDR_SIZE);
    if (len > 0) {
        memcpy(w + DYNKOMM_HDR_SIZE, payload, len);
    }
    f->fill = static_cast<uint16_t>(f->fill + DYNKOMM_HDR_SIZE + len);
}

// ---- channels ----------------------------------------------------------------------------------

bool bc_ci_receive(bc2_channel_t* ch);
bool bc_dk_receive(bc2_channel_t* ch);

bc2_channel_t* create_channel(bc2_host_t* host, uint32_t type) {
    if (host == nullptr || type > 1) {
        return nullptr;
    }
    auto* ch = new (std::nothrow) bc2_channel_t;
    if (ch == nullptr) {
        return nullptr;
    }
    const uint16_t pid = static_cast<uint16_t>(host - hosts_list);
    ch->name = type == 0 ? "CI" : "DK";
    ch->own_mask = type == 0 ? &own_cmd : &own_data;
    ch->host = host;
    ch->pid = pid;
    ch->type = type;
    ch->receive = type == 0 ? bc_ci_receive : bc_dk_receive;
    const uint16_t listen = type == 0 ? BC2_PORT_CI_LISTEN : BC2_PORT_DK_LISTEN;
    ch->peer =
        make_addr(host->address.load(), static_cast<uint16_t>(listen + host->port_offset.load()));
    ch->send_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (type == 1) {
        ch->offline = new (std::nothrow) bc2_framer_t;
        ch->online = new (std::nothrow) bc2_framer_t;
        if (ch->offline == nullptr || ch->online == nullptr) {
            delete ch->offline;
            delete ch->online;
            delete ch;
            return nullptr;
        }
        framer_ini(ch->offline, 1);
        framer_ini(ch->online, 1);
    }
    return ch;
}

// At most one record per host and type, whoever asks first.
bc2_channel_t* get_channel(bc2_host_t* host, uint32_t type, bool create) {
    std::atomic<bc2_channel_t*>& slot = type == 0 ? host->ci : host->dk;
    bc2_channel_t* ch = slot.load(std::memory_order_acquire);
    if (ch != nullptr || !create) {
        return ch;
    }
    semTake(channel_lock(), WAIT_FOREVER);
    ch = slot.load();
    if (ch == nullptr) {
        syslogx(LOG_INFO_152_P, "BC2_connect_manager: call BC BC2_create_channel_config %s",
                type == 0 ? "CI" : "DK");
        ch = create_channel(host, type);
        slot.store(ch, std::memory_order_release);
    }
    semGive(channel_lock());
    return ch;
}

void BC2_disconnect(bc2_channel_t* ch) {
    if (ch == nullptr) {
        syslogx(LOG_ERR_152_P, "BC2_disconnect(): no channel");
        return;
    }
    // The receive task owns the socket: it is only woken here, and closes it itself.
    const int s = ch->sock.load();
    if (s >= 0 && !bcSocket_isShutdown()) {
        syslogx(LOG_INFO_152_P, "Basecom2: Disconnecting TCP %s socket", ch->name);
        if (bcSocket_shutdown(s) != 0) {
            syslogx(LOG_ERR_152_P, "BC2_disconnect(): close of TCP %s socket failed (%u)", ch->name,
                    static_cast<unsigned>(errno));
        }
    }
    if (ch->offline != nullptr) {
        framer_ini(ch->offline, 1);
    }
    if (ch->online != nullptr) {
        framer_ini(ch->online, 1);
    }
}

int BC2_connect_active(const sockaddr_in& peer, uint32_t type) {
    int s = bcSocket_get(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Create TCP socket failed");
        return -1;
    }
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Setting SO_REUSEPORT option failed");
    }
    const uint16_t port =
        static_cast<uint16_t>(own_offset + (type == 0 ? BC2_PORT_CI_CONNECT : BC2_PORT_DK_CONNECT));
    sockaddr_in local = make_addr(own_address, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_connect_active: connect active, binding TCP send socket on port: %x failed",
                port);
        bcSocket_close(s);
        return -1;
    }
    if (set_int(s, IPPROTO_IP, IP_TOS, TOS_LOW_DELAY) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Setting IP_TOS option failed");
    }
    if (set_int(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Setting TCP_NODELAY option failed");
    }
    if (set_int(s, SOL_SOCKET, SO_SNDBUF, SOCK_BUF) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Setting SO_SNDBUF option failed");
    }
    if (set_int(s, SOL_SOCKET, SO_RCVBUF, SOCK_BUF) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Setting SO_RCVBUF option failed");
    }
    if (set_linger0(s) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Setting SO_LINGER option failed");
    }
    syslogx(LOG_DEBUG_152_P, "BC2_connect_active: going to connect, fd %u",
            static_cast<unsigned>(s));
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Connecting TCP socket failed: %s", err_text());
        if (!bcSocket_isShutdown() && bcSocket_close(s) != 0) {
            syslogx(LOG_ERR_152_P, "BC2_connect_active: close TCP socket failed: %s", err_text());
        }
        return -1;
    }
    syslogx(LOG_DEBUG_152_P, "BC2_connect_active: connected, fd %u", static_cast<unsigned>(s));
    return s;
}

void BC2_eth_recv(bc2_channel_t* ch) {
    for (;;) {
        if (semTake(ch->wake, WAIT_FOREVER) != OK) {
            syslogx(LOG_ERR_152_P, "BC2_eth_recv(): Error aquiring semaphore");
            semGive(ch->wake);
        }
        if (stopping()) {
            break;
        }
        if (ch->type == 1) {
            taskCpuAffinitySet(taskIdSelf(), 1);
        }
        if (ch->sock.load() < 0) {
            const int s = BC2_connect_active(ch->peer, ch->type);
            if (s < 0) {
                syslogx(LOG_ERR_152_P, "BC2_eth_recv: %s - could not create socket!", ch->name);
                ch->state.store(0);
                continue;
            }
            ch->sock.store(s);
        }
        ch->state.store(3);
        ch->own_mask->fetch_or(bit(ch->pid));
        timespec now{};
        rtosClockGettime(CLOCK_MONOTONIC, &now);
        syslogx(LOG_INFO_152_P,
                "BC2_eth_recv(): %s channel to PID 0x%X established after: %d.%03ds", ch->name,
                ch->pid, static_cast<int>(now.tv_sec), static_cast<int>(now.tv_nsec / 1000000));
        while (!stopping() && ch->receive(ch)) {
        }
        BC2_disconnect(ch);
        // The owner closes the socket once it no longer reads it.
        const int s = ch->sock.exchange(-1);
        if (s >= 0) {
            bcSocket_close(s);
        }
        ch->own_mask->fetch_and(~bit(ch->pid));
        ch->state.store(2);
        if (stopping()) {
            break;
        }
    }
}

int BC2_recv_activate(bc2_channel_t* ch) {
    if (ch->task.load() == TASK_ID_NULL) {
        ch->wake = semCCreate(SEM_Q_FIFO, 1);
        if (ch->wake == nullptr) {
            syslogx(LOG_ERR_152_P, "BC2_recv_activate(): semCCreate failed - errno %s", err_text());
            return 0;
        }
        char name[32];
        snprintf(name, sizeof name, "r_%s_PID%02X", ch->name, ch->pid);
        TASK_ID t = taskSpawn(name, 77, VX_FP_TASK, 10000, [ch] { BC2_eth_recv(ch); });
        if (t == TASK_ID_NULL) {
            syslogx(LOG_ERR_P, "Basecom2: creation of %s receive task for PID 0x%X failed",
                    ch->name, ch->pid);
            return 0;
        }
        ch->task.store(t);
        remember_task(t);
        return 1;
    }
    semGive(ch->wake);
    return 1;
}

void BC2_connect_manager(bc2_host_t* host, uint32_t type) {
    if (type > 1) {
        return;
    }
    bc2_channel_t* ch = get_channel(host, type, true);
    if (ch == nullptr) {
        return;
    }
    if (type == 1 && ch->peer_data.sin_family == 0) {
        ch->peer_data =
            make_addr(host->address.load(),
                      static_cast<uint16_t>(host->port_offset.load() + BC2_PORT_DK_UDP_RX));
    }
    int16_t st = ch->state.load();
    if (st == 3 || st == 4) {
        return;
    }
    ch->state.store(4);
    const bool ours = (ch->own_mask->load() & bit(ch->pid)) != 0;
    const bool theirs =
        ((type == 0 ? host->peer_cmd.load() : host->peer_data.load()) & bit(own_pid)) != 0;
    if (ours && theirs) {
        ch->state.store(3);
    } else {
        if (ours) {
            syslogx(LOG_ERR_P, "BC2_connect_manager local_con_state chan_type %X, remotePID %X",
                    type, ch->pid);
            BC2_disconnect(ch);
        }
        // The peer address is refreshed: a peer may come back with a new port offset.
        ch->peer =
            make_addr(host->address.load(),
                      static_cast<uint16_t>((type == 0 ? BC2_PORT_CI_LISTEN : BC2_PORT_DK_LISTEN) +
                                            host->port_offset.load()));
        if (le_weight(own_address) > le_weight(host->address.load())) {
            BC2_recv_activate(ch);
        }
    }
    taskDelay(1);
}

// ---- receivers ---------------------------------------------------------------------------------

int bc2_recv_packet(int sock, uint8_t* buf, size_t n, int flags) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(sock, buf + got, n - got, flags);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 1) {
            return static_cast<int>(r);
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<int>(n);
}

// Reads and drops n bytes; false when the stream failed.
bool drain(int sock, size_t n) {
    uint8_t buf[512];
    while (n > 0) {
        const size_t k = n < sizeof buf ? n : sizeof buf;
        if (bc2_recv_packet(sock, buf, k, 0) != static_cast<int>(k)) {
            return false;
        }
        n -= k;
    }
    return true;
}

bool bc_ci_receive(bc2_channel_t* ch) {
    const int s = ch->sock.load();
    uint8_t msg[COMINT_HDR_SIZE + CI_RX_PAYLOAD];
    int r = bc2_recv_packet(s, msg, COMINT_HDR_SIZE, 0);
    if (r < 0) {
        if (!bcSocket_isShutdown()) {
            syslogx(LOG_ERR_152_P,
                    "Basecom2: CI channel - Error PID 0x%X receiving serial network header, '%s'",
                    ch->pid, err_text());
        }
        ch->recv_errors++;
        return false;
    }
    if (r == 0) {
        syslogx(LOG_ERR_152_P, "Basecom2: CI channel - socket closed");
        return false;
    }
    const uint16_t len = bus_get16(msg + COMINT_OFS_LENGTH);
    if (len > CI_RX_PAYLOAD) {
        syslogx(LOG_ERR_152_P, "bc_ci_receive recv. bytes : %d (%d)", static_cast<int>(len),
                static_cast<int>(CI_RX_PAYLOAD));
        ch->recv_errors++;
        return drain(s, len);
    }
    if (len > 0 && bc2_recv_packet(s, msg + COMINT_HDR_SIZE, len, 0) != len) {
        syslogx(LOG_ERR_152_P, "Basecom2:CI channel - Error receiving comint cmd");
        ch->recv_errors++;
        return false;
    }
    if (bus_get16(msg + COMINT_OFS_DST) == own_pid) {
        ch->received++;
    }
    // Own-PID commands are queued, others routed on; a peer claiming the own PID is refused.
    comint_receive_cmd(msg, COMINT_HDR_SIZE + len);
    return true;
}

// Whether the FIFO takes a frame of this length from this peer: the payload must fill the slot
// exactly (a shorter one would leave bytes of an older sample in it).
bool frame_fits(const dynkomm_fifo_t* f, uint16_t len) {
    return len == f->slot_size;
}

bool bc_dk_receive(bc2_channel_t* ch) {
    const int s = ch->sock.load();
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "Basecom2: DK channel - no socket");
        return false;
    }
    uint8_t hdr[DYNKOMM_HDR_SIZE];
    int r = bc2_recv_packet(s, hdr, sizeof hdr, 0);
    if (r < 0) {
        if (!bcSocket_isShutdown()) {
            syslogx(LOG_ERR_152_P,
                    "Basecom2: DK channel - Error PID 0x%X receiving serial network header, '%s'",
                    ch->pid, err_text());
        }
        ch->recv_errors++;
        return false;
    }
    if (r == 0) {
        syslogx(LOG_INFO_152_P, "Basecom2: DK channel - socket closed");
        return false;
    }
    dynkomm_hdr_t h{};
    dynkomm_hdr_read(hdr, &h);
    if (h.dst_pid == own_pid) {
        ch->misrouted = 0;
        if (h.length > BC2_MAX_FRAME_PAYLOAD) {
            // No block carries such a frame: the stream is out of step.
            ch->recv_errors++;
            return false;
        }
        // The payload is read off the stream first: a FIFO is held only for the copy.
        uint8_t payload[BC2_MAX_FRAME_PAYLOAD];
        if (h.length > 0 && bc2_recv_packet(s, payload, h.length, 0) != h.length) {
            syslogx(LOG_ERR_152_P, "Basecom2: DK channel - Error receiving dynkom data");
            return false;
        }
        rx_guard_t guard(ch->pid);
        dynkomm_fifo_t* f = nullptr;
        if (dynkomm_get_fifo(h.fifo, &f) != 1 || f == nullptr || f->src_pid != ch->pid) {
            return true;
        }
        if (!frame_fits(f, h.length)) {
            ch->recv_errors++;
            return true;
        }
        ch->received++;
        uint8_t* slot = dynkomm_write(f);
        if (slot != nullptr) {
            memcpy(slot, payload, h.length);
            dynkomm_writedone(f);
        }
        return true;
    }
    syslogx(LOG_ERR_152_P,
            "Basecom2: DK channel - received data for PID 0x%X - no routing available", h.dst_pid);
    ch->recv_errors++;
    if (ch->misrouted != 0 || h.length > MISROUTED_MAX_PAYLOAD) {
        ch->misrouted = 0;
        return false;
    }
    if (!drain(s, h.length)) {
        syslogx(LOG_ERR_152_P, "Basecom2: DK channel - Error receiving dynkom data (4)");
        return false;
    }
    ch->misrouted = 1;
    return true;
}

struct udp_walk_t {
    uint32_t from;  // sender address, network order
    dynkomm_fifo_t* found;
};

void udp_deliver(void* ctx, const uint8_t* hdr, const uint8_t* payload) {
    auto* w = static_cast<udp_walk_t*>(ctx);
    dynkomm_hdr_t h{};
    dynkomm_hdr_read(hdr, &h);
    if (h.dst_pid != own_pid) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "Basecom2: DK UDP channel - received data for PID 0x%X - no routing "
                      "available",
                      h.dst_pid);
        return;
    }
    dynkomm_fifo_t* f = nullptr;
    if (dynkomm_get_fifo(h.fifo, &f) != 1 || f == nullptr) {
        return;
    }
    // Only the FIFO's source, from the address its presence came from, fills it.
    if (f->src_pid >= BC2_PIDS || hosts_list[f->src_pid].address.load() != w->from) {
        return;
    }
    w->found = f;
    if (!frame_fits(f, h.length)) {
        bc2_channel_t* ch = hosts_list[f->src_pid].dk.load();
        if (ch != nullptr) {
            ch->recv_errors++;
        }
        return;
    }
    uint8_t* slot = dynkomm_write(f);
    if (slot == nullptr) {
        SYSLOGX_FLOOD(LOG_INFO_P,
                      "Basecom2: DK UDP channel - cannot write data to fifo data from pid 0x%02x, "
                      "type 0x%x, slots %d, raster %d",
                      f->src_pid, f->flags, f->slots, f->raster);
        return;
    }
    memcpy(slot, payload, h.length);
    dynkomm_writedone(f);
}

void BC2_dk_udp_listen() {
    int s = dk_rx_sock.load();
    if (s < 0) {
        s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) {
            syslogx(LOG_ERR_152_P, "Basecom2: Create UDP Rx Socket failed (DK)");
            return;
        }
        if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
            syslogx(LOG_ERR_152_P, "BC2_dk_udp_listen: Setting SO_REUSEPORT option failed");
        }
        sockaddr_in a =
            make_addr(own_address, static_cast<uint16_t>(own_offset + BC2_PORT_DK_UDP_RX));
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            syslogx(LOG_ERR_152_P, "Basecom2: Socket bind Rx failed (DK), %s", err_text());
            bcSocket_close(s);
            return;
        }
        dk_rx_sock.store(s);
    } else {
        syslogx(LOG_INFO_152_P, "Basecom2: Socket Rx already exists... (DK)");
    }
    taskCpuAffinitySet(taskIdSelf(), 1);
    uint8_t buf[BC2_BLOCK_SIZE];
    for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (stopping()) {
            break;
        }
        if (n < 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "Basecom2: DK UDP channel - Error receiving UDP packet");
            continue;
        }
        rx_guard_t guard(UDP_RECEIVER);
        // Only a FIFO of this datagram counts: one found earlier may be gone.
        udp_walk_t w{from.sin_addr.s_addr, nullptr};
        bc2_walk_frames(buf, static_cast<size_t>(n), udp_deliver, &w);
        if (w.found != nullptr && w.found->src_pid < BC2_PIDS) {
            bc2_channel_t* ch = hosts_list[w.found->src_pid].dk.load();
            if (ch != nullptr) {
                ch->datagrams++;
            }
        }
    }
    dk_rx_sock.store(-1);
    bcSocket_close(s);
}

// ---- presence -----------------------------------------------------------------------------------

void disconnect_host(bc2_host_t* h) {
    bc2_channel_t* ci = h->ci.load();
    bc2_channel_t* dk = h->dk.load();
    if (ci != nullptr) {
        BC2_disconnect(ci);
    }
    if (dk != nullptr) {
        BC2_disconnect(dk);
    }
}

void timeout_pass() {
    for (uint16_t pid = 0; pid < BC2_PIDS; pid++) {
        bc2_host_t& h = hosts_list[pid];
        if (h.online.load() == 0 || h.source.load() != 2) {
            continue;
        }
        if (h.remaining.fetch_sub(PRESENCE_INTERVAL_MS) - PRESENCE_INTERVAL_MS < 0) {
            syslogx(LOG_WARN_152_P, "UDP_send: Channel to PID 0x%X timed out, closing it...", pid);
            own_detected.fetch_and(~bit(pid));
            h.online.store(0);
            syslogx(LOG_WARN_152_P, "Host PID 0x%X is Offline", pid);
            syslogx(LOG_ERR_152_P, "UDP_send: BC2_disconnect");
            disconnect_host(&h);
        }
    }
}

void BC2_UDP_send() {
    int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "BC2_UDP_send(): Create UDP Tx Socket failed");
        return;
    }
    in_addr ifa{own_address};
    sockaddr_in a = make_addr(INADDR_ANY, static_cast<uint16_t>(own_offset + BC2_PORT_PRESENCE_TX));
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_UDP_send(): Setting Tx socket reuse address option failed, errno %s",
                err_text());
        bcSocket_close(s);
        return;
    }
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_UDP_send(): Socket Tx set socket option IP_MULTICAST_IF failed! (%s)",
                err_text());
        bcSocket_close(s);
        return;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_UDP_send(): Socket bind Tx on port %u failed, errno %s",
                static_cast<unsigned>(own_offset + BC2_PORT_PRESENCE_TX), err_text());
        bcSocket_close(s);
        return;
    }
    if (set_int(s, IPPROTO_IP, IP_MULTICAST_LOOP, 0) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_UDP_send: Setting Rx socket multicast loop option failed, errno %s",
                err_text());
        bcSocket_close(s);
        return;
    }
    presence_tx_sock.store(s);
    const sockaddr_in to = make_addr(group(BC2_GROUP_PRESENCE), BC2_PORT_PRESENCE);
    const int ticks = sysClkRateGet() * PRESENCE_INTERVAL_MS / 1000;
    while (!stopping()) {
        if (bc2_ready2connect.load() != 0) {
            bc2_presence_t p{};
            p.address = own_address;
            p.pid = own_pid;
            p.timeout_ms = PRESENCE_TIMEOUT_MS;
            p.detected = own_detected.load();
            p.cmd_mask = own_cmd.load() | bit(own_pid);
            p.data_mask = own_data.load() | bit(own_pid);
            p.interval = PRESENCE_INTERVAL_MS;
            p.sequence = own_sequence.fetch_add(1) + 1;
            p.version = BC2_OWN_VERSION;
            p.port_offset = own_offset;
            uint8_t wire[BC2_PRESENCE_SIZE];
            bc2_presence_write(p, wire);
            if (sendto(s, wire, sizeof wire, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) != static_cast<ssize_t>(sizeof wire)) {
                SYSLOGX_FLOOD(LOG_ERR_152_P, "BC2_UDP_send(): Sending multicast message failed");
            }
            timeout_pass();
        }
        taskDelay(ticks);
    }
    presence_tx_sock.store(-1);
    bcSocket_close(s);
}

int join_group(int s, const char* grp) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group(grp);
    m.imr_interface.s_addr = own_address;
    return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

void presence_received_from(const uint8_t* data, size_t n, const sockaddr_in& from) {
    presence_received++;
    bc2_presence_t p{};
    if (!bc2_presence_read(data, n, &p)) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "BC2_UDP_listen() short presence received (%d bytes)",
                      static_cast<int>(n));
        return;
    }
    if (p.pid >= BC2_PIDS) {
        syslogx(LOG_ERR_152_P, "BC2_UDP_listen() wrong pid received %d", p.pid);
        return;
    }
    if (p.pid == own_pid) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "BC2_UDP_listen() received our own pid, ignored");
        return;
    }
    bc2_host_t& h = hosts_list[p.pid];
    // A PID that is online belongs to the host that sends its presence until it times out. The
    // address inside the datagram is the sender's own claim: any host can copy it.
    if (h.online.load() != 0 && h.source.load() == 2 && h.sender.load() != from.sin_addr.s_addr) {
        SYSLOGX_FLOOD(LOG_WARN_P,
                      "BC2_UDP_listen() presence of online PID 0x%X from another address ignored",
                      p.pid);
        return;
    }
    h.sender.store(from.sin_addr.s_addr);
    h.address.store(p.address);
    h.source.store(2);
    h.version.store(p.version);
    h.port_offset.store(p.port_offset);
    h.online.store(1);
    const uint32_t t =
        p.timeout_ms > BC2_MAX_PEER_TIMEOUT_MS ? BC2_MAX_PEER_TIMEOUT_MS : p.timeout_ms;
    h.remaining.store(static_cast<int32_t>(t) + PRESENCE_INTERVAL_MS);
    const routing_entry_t* r = routing_get_next(p.pid);
    if (r->kind.load() != ROUTING_ETHERNET || r->parameter.load() == 0) {
        routing_set_table_entries(routing_route_t{ROUTING_ETHERNET, ntohl(p.address)}, p.pid,
                                  p.pid);
        syslogx(LOG_INFO_P, "BC2_UDP_listen add remote_pid %X", p.pid);
    }
    const uint32_t last = h.sequence.load();
    if (p.sequence < last && last != 0xFFFFFFFFu) {
        disconnect_host(&h);
        syslogx(LOG_INFO_152_P,
                "Basecom2: Reset detected on PID 0x%X, illegal msg sequence counter", p.pid);
    }
    memset(h.presence, 0, sizeof h.presence);
    memcpy(h.presence, data, n < BC2_PRESENCE_SIZE ? n : BC2_PRESENCE_SIZE);
    h.sequence.store(p.sequence);
    h.peer_cmd.store(p.cmd_mask);
    h.peer_data.store(p.data_mask);
    own_detected.fetch_or(bit(p.pid));
    if ((p.detected & bit(own_pid)) != 0) {
        BC2_connect_manager(&h, 0);
        BC2_connect_manager(&h, 1);
    }
}

void BC2_UDP_listen() {
    int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "BC2_UDP_listen(): Create UDP Rx Socket failed");
        return;
    }
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_UDP_listen: Setting Rx socket reuse address option failed, errno %s",
                err_text());
        bcSocket_close(s);
        return;
    }
    if (join_group(s, BC2_GROUP_PRESENCE) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_UDP_listen: Setting Rx socket multicast option failed, errno %s", err_text());
        bcSocket_close(s);
        return;
    }
    sockaddr_in a = make_addr(INADDR_ANY, BC2_PORT_PRESENCE);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_UDP_listen: Socket bind Rx failed");
        bcSocket_close(s);
        return;
    }
    presence_rx_sock.store(s);
    uint8_t buf[PRESENCE_RX_SIZE];
    for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (stopping()) {
            break;
        }
        if (n < 0) {
            SYSLOGX_FLOOD(LOG_ERR_152_P, "BC2_UDP_listen: recvfrom failed errno %s", err_text());
            continue;
        }
        presence_received_from(buf, static_cast<size_t>(n), from);
    }
    presence_rx_sock.store(-1);
    bcSocket_close(s);
}

// ---- listening daemons -------------------------------------------------------------------------

void BC2_connect_passive(uint32_t type) {
    const uint16_t base = type == 0 ? BC2_PORT_CI_CONNECT : BC2_PORT_DK_CONNECT;
    const uint16_t port =
        static_cast<uint16_t>(own_offset + (type == 0 ? BC2_PORT_CI_LISTEN : BC2_PORT_DK_LISTEN));
    int s = bcSocket_get(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_connect_passive: Create TCP connect listen socket port: %u failed", port);
        return;
    }
    if (set_int(s, IPPROTO_IP, IP_TOS, TOS_LOW_DELAY) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_passive: Setting IP_TOS option failed");
    }
    if (set_int(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_passive: Setting TCP_NODELAY option failed");
    }
    if (set_int(s, SOL_SOCKET, SO_SNDBUF, SOCK_BUF) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_passive: Setting SO_SNDBUF option failed");
    }
    if (set_int(s, SOL_SOCKET, SO_RCVBUF, SOCK_BUF) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_passive: Setting SO_RCVBUF option failed");
    }
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_passive: Setting SO_REUSEPORT option failed");
    }
    sockaddr_in a = make_addr(own_address, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_connect_passive: Binding TCP listen socket on port %u failed errno %s", port,
                err_text());
        bcSocket_close(s);
        return;
    }
    if (listen(s, BACKLOG) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_passive: listen on TCP port %u caused error", port);
        bcSocket_close(s);
        return;
    }
    listen_sock[type].store(s);
    bc2_ready2connect.store(1);
    for (;;) {
        pollfd pf{s, POLLIN, 0};
        int pr = poll(&pf, 1, -1);
        if (pr < 0 && errno == EINTR) {
            continue;
        }
        if (pr < 0) {
            syslogx(LOG_ERR_152_P, "BC2_connect_passive: select() failed, errno %s", err_text());
            break;
        }
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        int c = bcSocket_accept(s, reinterpret_cast<sockaddr*>(&from), &fl);
        if (stopping()) {
            if (c >= 0) {
                bcSocket_close(c);
            }
            break;
        }
        if (c < 0) {
            syslogx(LOG_ERR_152_P, "BC2_connect_passive: accept() failed, errno %s", err_text());
            // A socket shut down under the daemon polls readable for ever.
            if ((pf.revents & (POLLHUP | POLLERR)) != 0) {
                break;
            }
            continue;
        }
        const uint16_t sport = ntohs(from.sin_port);
        syslogx(LOG_INFO_152_P, "BC2_connect_passive, port %u, fd %u", sport,
                static_cast<unsigned>(c));
        if (set_linger0(c) != 0) {
            syslogx(LOG_ERR_152_P, "BC2_connect_passive: Setting SO_LINGER option failed(2)");
        }
        bc2_host_t* host = nullptr;
        for (uint16_t pid = 0; pid < BC2_PIDS; pid++) {
            bc2_host_t& h = hosts_list[pid];
            if (h.source.load() != 2 || h.address.load() != from.sin_addr.s_addr) {
                continue;
            }
            if (h.version.load() >= 0x0202 && h.port_offset.load() + base != sport) {
                continue;
            }
            host = &h;
            break;
        }
        bc2_channel_t* ch = host != nullptr ? get_channel(host, type, true) : nullptr;
        if (ch == nullptr || ch->sock.load() >= 0) {
            // Unknown peer, or the channel already has its connection.
            bcSocket_close(c);
            continue;
        }
        if (type == 1) {
            ch->peer_data =
                make_addr(from.sin_addr.s_addr,
                          static_cast<uint16_t>(host->port_offset.load() + BC2_PORT_DK_UDP_RX));
        }
        ch->sock.store(c);
        if (BC2_recv_activate(ch) != 1) {
            syslogx(LOG_ERR_P, "BC2_connect_passive(): creation of %s receive task failed",
                    ch->name);
            if (bcSocket_close(c) != 0) {
                syslogx(LOG_ERR_P, "BC2_connect_passive(): close of TCP %s socket failed",
                        ch->name);
            }
            ch->sock.store(-1);
        }
    }
    listen_sock[type].store(-1);
    bcSocket_close(s);
}

// ---- multicast commands ------------------------------------------------------------------------

std::atomic<bc2_channel_t*> mc_channel{nullptr};

void BC2_CI_MC_listen() {
    int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "BC2_CI_MC_listen(): Create MC CI listen Rx socket failed");
        return;
    }
    in_addr ifa{own_address};
    sockaddr_in a = make_addr(INADDR_ANY, BC2_PORT_CI_MC);
    bool ok = false;
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_CI_MC_listen(): Setting Rx socket reuse address option failed, errno %s",
                err_text());
    } else if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_CI_MC_listen(): Socket RxTx set socket option IP_MULTICAST_IF failed! (%s)",
                err_text());
    } else if (join_group(s, BC2_GROUP_CI) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_CI_MC_listen(): Setting RxTx socket multicast option on port %u failed, "
                "errno %s",
                static_cast<unsigned>(BC2_PORT_CI_MC), err_text());
    } else if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_CI_MC_listen(): Socket bind RxTx on port %u failed",
                static_cast<unsigned>(BC2_PORT_CI_MC));
    } else if (set_int(s, IPPROTO_IP, IP_MULTICAST_LOOP, 0) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_CI_MC_listen(): Socket Tx set socket option no loop failed!");
    } else {
        ok = true;
    }
    if (!ok) {
        bcSocket_close(s);
        return;
    }
    bc2_channel_t* ch = create_channel(&hosts_list[MC_HOST], 0);
    if (ch == nullptr) {
        syslogx(LOG_ERR_152_P, "BC2_CI_MC_listen: malloc for channel failed");
        bcSocket_close(s);
        return;
    }
    ch->peer = make_addr(group(BC2_GROUP_CI), BC2_PORT_CI_MC);
    ch->sock.store(s);
    hosts_list[MC_HOST].ci.store(ch);
    mc_channel.store(ch);
    uint8_t buf[MC_RX_SIZE];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (stopping()) {
            break;
        }
        if (n <= 0) {
            SYSLOGX_FLOOD(LOG_ERR_152_P,
                          "BC2_CI_MC_listen(): Error receiving serial network header");
            mc_recv_errors++;
            continue;
        }
        // One whole command per datagram.
        if (!bc2_mc_command_ok(buf, static_cast<size_t>(n))) {
            mc_recv_errors++;
            continue;
        }
        mc_received++;
        bus_put16(buf + COMINT_OFS_DST, own_pid);
        comint_receive_cmd(buf, static_cast<size_t>(n));
    }
    mc_channel.store(nullptr);
    ch->sock.store(-1);
    bcSocket_close(s);
}

// ---- start -------------------------------------------------------------------------------------

int sernet_online(const uint8_t* header, const uint8_t* slot, uint16_t) {
    bool taken = false;
    dyncom_send_eth_online(header, slot, &taken);
    return taken ? 1 : 0;
}
int sernet_offline(const uint8_t* header, const uint8_t* slot, uint16_t) {
    bool taken = false;
    dyncom_send_eth(header, slot, &taken);
    return taken ? 1 : 0;
}
void sernet_flush(int offline) {
    Dynkom_flush_eth(offline != 0 ? 1 : 0);
}
const sernet_frame_sender_t frame_sender{sernet_online, sernet_offline, sernet_flush};
const comint_transport_t transport{comint_put_eth, comint_put_locSock, comint_status};

struct start_task_t {
    const char* name;
    int priority;
    size_t stack;
    void (*body)();
    const char* spawn_failed;
    const char* not_running;
};

const start_task_t start_tasks[] = {
    {"r_BC2_CI_daemon", 74, 5000, [] { BC2_connect_passive(0); },
     "BC2_eth_ini(): taskSpawn failed 'BC2 CI daemon'",
     "BC2_eth_ini(): Failed to start task 'tBC2 CI daemon'"},
    {"r_BC2_DK_daemon", 79, 5000, [] { BC2_connect_passive(1); },
     "BC2_eth_ini(): Failed to start task 'BC2 DK daemon'",
     "BC2_eth_ini(): Failed to start task 'tBC2_DK_daemon'"},
    {"r_UDP_MC_listen", 75, 5000, BC2_UDP_listen,
     "BC2_eth_ini(): Failed to start task 'UDP MC listen'",
     "BC2_eth_ini(): Failed to start task 'tUDP MC listen'"},
    {"r_UDP_MC_send", 76, 5000, BC2_UDP_send, "BC2_eth_ini(): Failed to start task 'UDP MC send'",
     "BC2_eth_ini(): Failed to start task 'tUDP_MC_send'"},
    {"r_BC2_MC_CI_listen", 77, 5000, BC2_CI_MC_listen,
     "BC2_eth_ini(): Failed to start task 'BC2 CI MC listen'",
     "BC2_eth_ini(): Failed to start task 'tBC2_MC_CI_listen"},
    {"r_BC2_DK_UDP_listen", 78, 10000, BC2_dk_udp_listen,
     "BC2_eth_ini(): Failed to start task 'BC2 DK UDP listen'",
     "BC2_eth_ini(): Failed to start task 'tBC2_DK_UDP_listen"},
};

void BC2_eth_ini() {
    own_offset = AppMan_getBC2PortOffset();
    own_pid = app_pid;
    own_address = htonl(AppMan_getIPv4Addr());
    own_detected.store(0);
    own_cmd.store(bit(own_pid));
    own_data.store(bit(own_pid));
    own_sequence.store(0);
    for (auto& h : hosts_list) {
        memset(h.presence, 0, sizeof h.presence);
        h.peer_cmd.store(0);
        h.peer_data.store(0);
        h.sequence.store(0);
        h.remaining.store(0);
        h.online.store(0);
        h.version.store(0);
        h.port_offset.store(0);
        h.source.store(0);
        h.address.store(0);
        h.sender.store(0);
    }
    if (own_pid < BC2_PIDS) {
        hosts_list[own_pid].version.store(BC2_OWN_VERSION);
        hosts_list[own_pid].port_offset.store(own_offset);
    }
    int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        syslogx(LOG_INFO_152_P, "Basecom2: Create UDP Tx Socket failed (DK)");
        return;
    }
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_eth_ini: Setting Tx socket reuse address option failed, errno %s", err_text());
        bcSocket_close(s);
        return;
    }
    sockaddr_in a = make_addr(own_address, static_cast<uint16_t>(own_offset + BC2_PORT_DK_UDP_TX));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_INFO_152_P, "Basecom2: UDP Socket bind Tx failed (DK)");
        bcSocket_close(s);
        return;
    }
    dk_tx_sock.store(s);
    SerNet_man_set_receive_quiesce(rx_quiesce);
    SerNet_man_set_frame_sender(&frame_sender);
    comint_set_transport(&transport);
    for (const start_task_t& t : start_tasks) {
        TASK_ID id = taskSpawn(t.name, t.priority, VX_FP_TASK, t.stack, t.body);
        if (id == TASK_ID_NULL) {
            // The start goes on without the task: the start-up must still reach its end.
            syslogx(LOG_ERR_152_P, "%s", t.spawn_failed);
            continue;
        }
        remember_task(id);
        if (taskIdVerify(id) != OK) {
            syslogx(LOG_ERR_152_P, "%s", t.not_running);
        }
    }
    syslogx(LOG_INFO_P, "BC2_eth_ini(): Initialisation finished");
}

bc2_channel_t* data_channel(uint16_t pid) {
    return pid < BC2_PIDS ? hosts_list[pid].dk.load(std::memory_order_acquire) : nullptr;
}

}  // namespace

// ---- wire ---------------------------------------------------------------------------------------

void bc2_presence_write(const bc2_presence_t& p, uint8_t out[BC2_PRESENCE_SIZE]) {
    memset(out, 0, BC2_PRESENCE_SIZE);
    memcpy(out, &p.address, 4);
    bus_put16(out + 10, p.pid);
    bus_put32(out + 12, p.timeout_ms);
    put64(out + 24, p.detected);
    put64(out + 32, p.cmd_mask);
    put64(out + 40, p.data_mask);
    bus_put32(out + 48, p.interval);
    bus_put32(out + 52, p.sequence);
    bus_put16(out + 56, p.version);
    bus_put16(out + 58, p.port_offset);
}

bool bc2_presence_read(const uint8_t* data, size_t size, bc2_presence_t* out) {
    if (data == nullptr || size < BC2_PRESENCE_MIN) {
        return false;
    }
    uint8_t b[BC2_PRESENCE_SIZE] = {};
    memcpy(b, data, size < sizeof b ? size : sizeof b);
    bc2_presence_t p{};
    memcpy(&p.address, b, 4);
    p.pid = bus_get16(b + 10);
    p.timeout_ms = bus_get32(b + 12);
    p.detected = get64(b + 24);
    p.cmd_mask = get64(b + 32);
    p.data_mask = get64(b + 40);
    p.interval = bus_get32(b + 48);
    p.sequence = bus_get32(b + 52);
    p.version = size < 57 ? 0x0200 : bus_get16(b + 56);
    p.port_offset = p.version >= 0x0202 ? bus_get16(b + 58) : 0;
    *out = p;
    return true;
}

bool bc2_mc_command_ok(const uint8_t* data, size_t size) {
    return data != nullptr && size >= COMINT_HDR_SIZE &&
           size == COMINT_HDR_SIZE + bus_get16(data + COMINT_OFS_LENGTH);
}

size_t bc2_walk_frames(const uint8_t* data, size_t size,
                       void (*deliver)(void* ctx, const uint8_t* hdr, const uint8_t* payload),
                       void* ctx) {
    size_t pos = 0;
    size_t frames = 0;
    while (size - pos >= DYNKOMM_HDR_SIZE) {
        const uint16_t len = bus_get16(data + pos + 2);
        if (len > size - pos - DYNKOMM_HDR_SIZE) {
            break;
        }
        deliver(ctx, data + pos, data + pos + DYNKOMM_HDR_SIZE);
        pos += DYNKOMM_HDR_SIZE + len;
        frames++;
    }
    return frames;
}

// ---- queries ------------------------------------------------------------------------------------

uint64_t comint_get_connect_mask() {
    return own_cmd.load() | bit(app_pid);
}
uint64_t udp_get_detect_mask() {
    return own_detected.load();
}
uint64_t dk_get_connect_mask() {
    return own_data.load() | bit(app_pid);
}

bool BC2_connected(uint16_t pid) {
    if (pid == app_pid) {
        return true;
    }
    const uint64_t b = bit(pid);
    return b != 0 && (own_cmd.load() & b) != 0 && (own_data.load() & b) != 0;
}

uint8_t BC2_getRemoteCapabilty(uint16_t pid, uint8_t capability) {
    if (!BC2_connected(pid)) {
        return 2;
    }
    static constexpr uint16_t minimum[] = {0x0202, 0x0203, 0x0204};
    if (capability >= sizeof minimum / sizeof minimum[0]) {
        return 1;
    }
    const uint16_t version = pid == app_pid ? BC2_OWN_VERSION : hosts_list[pid].version.load();
    return version >= minimum[capability] ? 0 : 1;
}

bool comint_status() {
    return mc_channel.load(std::memory_order_acquire) != nullptr;
}

int BC2_debugoutPID(uint16_t pid, bc2_debug_pid_t* r) {
    if (r == nullptr) {
        return 0;
    }
    *r = bc2_debug_pid_t{};
    if (pid >= BC2_PIDS) {
        return 1;
    }
    bc2_host_t& h = hosts_list[pid];
    r->sequence = h.sequence.load();
    r->version = h.version.load();
    if (bc2_channel_t* c = h.ci.load()) {
        r->cmd_state = static_cast<uint8_t>(c->state.load());
        r->cmd_sent = c->sent.load();
        r->cmd_send_err = c->send_errors.load();
        r->cmd_received = c->received.load();
        r->cmd_recv_err = c->recv_errors.load();
    }
    if (bc2_channel_t* d = h.dk.load()) {
        r->data_state = static_cast<uint8_t>(d->state.load());
        r->data_online_sent = d->sent_mc_or_online.load();
        r->data_sent = d->sent.load();
        r->data_send_err = d->send_errors.load();
        r->data_datagrams = d->datagrams.load();
        r->data_received = d->received.load();
        r->data_recv_err = d->recv_errors.load();
    }
    return 1;
}

int BC2_debugoutGlob(bc2_debug_glob_t* r) {
    if (r == nullptr) {
        return 0;
    }
    r->sequence = own_sequence.load();
    r->presence_received = presence_received.load();
    r->mc_received = mc_received.load();
    r->mc_recv_err = mc_recv_errors.load();
    return 1;
}

// ---- senders ------------------------------------------------------------------------------------

namespace {

int put_command(const uint8_t* msg, bool loc_sock) {
    const uint16_t dst = bus_get16(msg + COMINT_OFS_DST);
    const uint16_t len = bus_get16(msg + COMINT_OFS_LENGTH);
    bc2_channel_t* ch;
    if (dst == COMINT_PID_ALL && !loc_sock) {
        ch = mc_channel.load(std::memory_order_acquire);
    } else if (dst >= BC2_PIDS) {
        return 0;
    } else {
        ch = hosts_list[dst].ci.load(std::memory_order_acquire);
    }
    if (ch == nullptr) {
        return 0;
    }
    const int s = ch->sock.load();
    if (s < 0) {
        if (loc_sock) {
            ch->send_errors++;
        }
        return 0;
    }
    // The send buffer holds a header and 492 bytes; a longer command is refused, not cut.
    if (len > COMINT_MAX_PAYLOAD) {
        ch->send_errors++;
        return 0;
    }
    const size_t n = COMINT_HDR_SIZE + len;
    if (dst == COMINT_PID_ALL) {
        if (sendto(s, msg, n, 0, reinterpret_cast<const sockaddr*>(&ch->peer), sizeof ch->peer) !=
            static_cast<ssize_t>(n)) {
            SYSLOGX_FLOOD(LOG_ERR_152_P,
                          "Basecom2: comint_put_eth() Error sending mulitcast comint cmd");
            ch->send_errors++;
            return 0;
        }
        ch->sent_mc_or_online++;
        return 1;
    }
    semTake(ch->send_lock, WAIT_FOREVER);
    const ssize_t r = send(s, msg, n, MSG_NOSIGNAL);
    semGive(ch->send_lock);
    if (r != static_cast<ssize_t>(n)) {
        if (loc_sock) {
            SYSLOGX_FLOOD(
                LOG_ERR_152_P,
                "Basecom2: comint_put_locSock() Error sending comint cmd 0x%X to PID 0x%X, %s",
                bus_get16(msg + COMINT_OFS_CMD), dst, err_text());
        } else {
            SYSLOGX_FLOOD(
                LOG_ERR_152_P,
                "Basecom2: comint_put_eth() Error sending comint cmd to PID 0x%X -> 0x%X, cmd 0x%X",
                bus_get16(msg + COMINT_OFS_SRC), dst, bus_get16(msg + COMINT_OFS_CMD));
        }
        ch->send_errors++;
        return 0;
    }
    ch->sent++;
    return 1;
}

// Appends a frame to a framer, sending the current block first when the frame does not fit.
// Returns 1 when a block went out completely; *taken whether the frame is in a block now.
int framer_put(bc2_channel_t* ch, bc2_framer_t* f, int sock, const sockaddr_in* udp_to,
               const uint8_t* header, const uint8_t* payload, bool online, bool* taken) {
    const uint16_t len = bus_get16(header + 2);
    const char* fn = online ? "dyncom_send_eth_online()" : "dyncom_send_eth()";
    if (len > BC2_MAX_FRAME_PAYLOAD) {
        // No block holds such a frame.
        ch->send_errors++;
        return 0;
    }
    if (semTake(f->mutex, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "%s:[0x%02x] semTake failed - errno %s", fn, ch->pid, err_text());
        return 0;
    }
    int result = 0;
    bool room = true;
    if (f->fill + DYNKOMM_HDR_SIZE + len > BC2_BLOCK_SIZE && f->fill > 0) {
        int bytes = 0;
        const int want = f->fill - f->sent;
        const uint16_t sent_before = f->sent;
        switch (framer_send(f, sock, udp_to, &bytes)) {
            case SendResult::All:
                (online ? ch->sent_mc_or_online : ch->sent)++;
                result = 1;
                break;
            case SendResult::Error:
                ch->send_errors++;
                if (f->error != 1) {
                    SYSLOGX_FLOOD(LOG_ERR_P, "%s:[0x%02x] socket send error - errno %s", fn,
                                  ch->pid, err_text());
                    f->error = 1;
                }
                room = false;
                break;
            case SendResult::Partial:
                if (f->error != 2) {
                    SYSLOGX_FLOOD(
                        LOG_ERR_P,
                        "%s:[0x%02x] send buffer overrun, req %d only %d error_snd_pos %d "
                        "bytes of dynkom data sent",
                        fn, ch->pid, want, bytes, static_cast<int>(sent_before));
                    f->error = 2;
                }
                ch->send_errors++;
                room = false;
                break;
        }
    }
    if (room) {
        framer_append(f, header, payload, len);
    }
    if (taken != nullptr) {
        *taken = room;
    }
    if (semGive(f->mutex) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "%s: semGive failed - errno %s", fn, err_text());
    }
    return result;
}

}  // namespace

int comint_put_eth(const uint8_t* msg) {
    return put_command(msg, false);
}

int comint_put_locSock(const uint8_t* msg) {
    return put_command(msg, true);
}

int dyncom_send_eth(const uint8_t* header, const uint8_t* payload, bool* taken) {
    if (taken != nullptr) {
        *taken = false;
    }
    bc2_channel_t* ch = data_channel(bus_get16(header));
    if (ch == nullptr || ch->offline == nullptr) {
        return 0;
    }
    const int s = ch->sock.load();
    if (s < 0) {
        return 0;
    }
    return framer_put(ch, ch->offline, s, nullptr, header, payload, false, taken);
}

int dyncom_send_eth_online(const uint8_t* header, const uint8_t* payload, bool* taken) {
    if (taken != nullptr) {
        *taken = false;
    }
    const uint16_t dst = bus_get16(header);
    if (dst >= BC2_PIDS) {
        return 0;
    }
    if (hosts_list[dst].version.load() < 0x0201) {
        return dyncom_send_eth(header, payload, taken);
    }
    bc2_channel_t* ch = data_channel(dst);
    if (ch == nullptr || ch->online == nullptr) {
        return 0;
    }
    const bool udp = routing_get_next(dst)->kind.load() == ROUTING_ETHERNET;
    const int s = udp ? dk_tx_sock.load() : ch->sock.load();
    // A UDP block is only sent while the data channel is up, as the peer's FIFO lives as long.
    if (s < 0 || ch->sock.load() < 0) {
        return 0;
    }
    return framer_put(ch, ch->online, s, udp ? &ch->peer_data : nullptr, header, payload, true,
                      taken);
}

void Dynkom_flush_eth(int mode) {
    for (uint16_t pid = 0; pid < BC2_PIDS; pid++) {
        if (pid == own_pid) {
            continue;
        }
        bc2_channel_t* ch = data_channel(pid);
        if (ch == nullptr) {
            continue;
        }
        bc2_framer_t* f = mode == 1 ? ch->offline : ch->online;
        const bool udp = mode == 0 && routing_get_next(pid)->kind.load() == ROUTING_ETHERNET;
        const int s = udp ? dk_tx_sock.load() : ch->sock.load();
        if (s < 0 || f == nullptr || ch->sock.load() < 0) {
            continue;
        }
        if (semTake(f->mutex, WAIT_FOREVER) != OK) {
            SYSLOGX_FLOOD(LOG_ERR_152_P,
                          "Dynkom_flush_eth(): pid: 0x%02x, semTake failed - errno %s", pid,
                          err_text());
            continue;
        }
        if (f->fill > 0) {
            int bytes = 0;
            const int want = f->fill - f->sent;
            const uint16_t sent_before = f->sent;
            switch (framer_send(f, s, udp ? &ch->peer_data : nullptr, &bytes)) {
                case SendResult::All:
                    (mode == 1 ? ch->sent : ch->sent_mc_or_online)++;
                    break;
                case SendResult::Error:
                    if (f->error != 1) {
                        syslogx(LOG_INFO_152_P,
                                "Dynkom_flush_eth(): pid: 0x%02x, send error during flush: %s", pid,
                                err_text());
                        f->error = 1;
                        ch->send_errors++;
                    }
                    break;
                case SendResult::Partial:
                    if (f->error != 2) {
                        syslogx(
                            LOG_INFO_152_P,
                            "Dynkom_flush_eth(): pid: 0x%02x, send buffer overrun, req %d only %d "
                            "error_snd_pos %d bytes of dynkom data sent",
                            pid, want, bytes, static_cast<int>(sent_before));
                        f->error = 2;
                    }
                    ch->send_errors++;
                    break;
            }
        }
        if (semGive(f->mutex) != OK) {
            SYSLOGX_FLOOD(LOG_ERR_152_P, "Dynkom_flush_eth_offline(): semGive failed - errno %s",
                          err_text());
        }
    }
}

// ---- start and stop -----------------------------------------------------------------------------

void BC2_init() {
    BaseCom_stop.store(0);
    BC2_eth_ini();
}

void BC2_stop() {
    BaseCom_stop.store(1, std::memory_order_release);
    SerNet_man_set_frame_sender(nullptr);
    comint_set_transport(nullptr);
    SerNet_man_set_receive_quiesce(nullptr);
    // Wake every task blocked on a socket; each closes its own.
    for (auto* sock : {&listen_sock[0], &listen_sock[1], &presence_rx_sock, &dk_rx_sock}) {
        const int s = sock->load();
        if (s >= 0) {
            bcSocket_shutdown(s);
        }
    }
    if (bc2_channel_t* mc = mc_channel.load()) {
        const int s = mc->sock.load();
        if (s >= 0) {
            bcSocket_shutdown(s);
        }
    }
    for (uint16_t pid = 0; pid < BC2_PIDS; pid++) {
        for (bc2_channel_t* ch : {hosts_list[pid].ci.load(), hosts_list[pid].dk.load()}) {
            if (ch == nullptr) {
                continue;
            }
            const int s = ch->sock.load();
            if (s >= 0) {
                bcSocket_shutdown(s);
            }
            if (ch->wake != nullptr) {
                semGive(ch->wake);
            }
        }
    }
    const int n = task_count.load() < MAX_TASKS ? task_count.load() : MAX_TASKS;
    for (int i = 0; i < n; i++) {
        TASK_ID t = tasks[i].load();
        if (t != TASK_ID_NULL && taskWait(t, sysClkRateGet()) != OK) {
            syslogx(LOG_ERR_P, "BC2_stop(): task '%s' did not end", taskName(t));
        }
    }
    const int s = dk_tx_sock.exchange(-1);
    if (s >= 0) {
        bcSocket_close(s);
    }
}
