// The presence of the network transport: sending, hearing, time-out, and its datagram.
#include "bus/vqscom/basecom2_presence_internal.h"

#include <sys/socket.h>

#include <cstring>

#include "bus/bc_socket.h"
#include "bus/routing.h"
#include "bus/vqscom/basecom2_channel_internal.h"
#include "bus/vqscom/basecom2_internal.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace bc2 {

namespace {

// Keeps track of which peers are alive and starts or drops their channels accordingly.
// BC2_UDP_send multicasts the own presence every interval and then counts down the time left to
// each peer; BC2_UDP_listen refills that time whenever a valid presence arrives. The two tasks
// meet in hosts_list and in own_detected, the mask of peers heard, which goes out with the next
// presence. Channels are started only once a peer's mask shows that it has heard this host too.
// The last functions convert between bc2_presence_t and the bytes of the datagram.
constexpr int PRESENCE_INTERVAL_MS = 200;
constexpr uint32_t PRESENCE_TIMEOUT_MS = 1000;
constexpr size_t PRESENCE_RX_SIZE = 1000;

// Either channel may still be null, as a host can be online before its channels are made.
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

// Runs once per interval in the sending task and only touches hosts learned from a presence
// (source 2); hosts with another source never time out here.
void timeout_pass() {
    for (uint16_t pid = 0; pid < BC2_PIDS; pid++) {
        bc2_host_t& h = hosts_list[pid];
        if (h.online.load() == 0 || h.source.load() != 2) {
            continue;
        }
        // fetch_sub returns the old value, so the interval is subtracted again to test the new
        // one. A peer announcing 1000 ms starts at 1200, reaches 0 on the sixth silent pass and
        // goes offline on the seventh, at -200.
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

void presence_received_from(const uint8_t* data, size_t n, const sockaddr_in& from) {
    presence_received++;
    bc2_presence_t p{};
    if (!bc2_presence_read(data, n, &p)) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "BC2_UDP_listen() short presence received (%d bytes)",
                      static_cast<int>(n));
        return;
    }
    // Must come before the PID is used as an index into hosts_list and as a bit number.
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
    // sender is where the datagram really came from and guards the PID above; address is what the
    // peer states, and the receiver of data datagrams compares against that one.
    h.sender.store(from.sin_addr.s_addr);
    h.address.store(p.address);
    h.source.store(2);
    h.version.store(p.version);
    h.port_offset.store(p.port_offset);
    h.online.store(1);
    // The cap keeps a peer from staying online for an arbitrary time and the value within the
    // signed counter. One interval is added on top, so even an announced time-out of 0 survives
    // the first pass (200 to 0) and ends on the second.
    const uint32_t t =
        p.timeout_ms > BC2_MAX_PEER_TIMEOUT_MS ? BC2_MAX_PEER_TIMEOUT_MS : p.timeout_ms;
    h.remaining.store(static_cast<int32_t>(t) + PRESENCE_INTERVAL_MS);
    const routing_entry_t* r = routing_get_next(p.pid);
    // An Ethernet route that already has a parameter is left as it is. The presence carries the
    // address in network order while the table takes host order, hence the ntohl.
    if (r->kind.load() != ROUTING_ETHERNET || r->parameter.load() == 0) {
        routing_set_table_entries(routing_route_t{ROUTING_ETHERNET, ntohl(p.address)}, p.pid,
                                  p.pid);
        syslogx(LOG_INFO_P, "BC2_UDP_listen add remote_pid %X", p.pid);
    }
    const uint32_t last = h.sequence.load();
    // A counter that goes backwards means the peer has restarted, so its old connections are
    // dropped: 3 after 500 is a reset. After 0xFFFFFFFF a lower number is the normal wrap to 0.
    // Gaps and repeats are accepted.
    if (p.sequence < last && last != 0xFFFFFFFFu) {
        disconnect_host(&h);
        syslogx(LOG_INFO_152_P,
                "Basecom2: Reset detected on PID 0x%X, illegal msg sequence counter", p.pid);
    }
    // Cleared first because a shorter datagram would otherwise leave the tail of the previous one
    // behind.
    memset(h.presence, 0, sizeof h.presence);
    memcpy(h.presence, data, n < BC2_PRESENCE_SIZE ? n : BC2_PRESENCE_SIZE);
    h.sequence.store(p.sequence);
    h.peer_cmd.store(p.cmd_mask);
    h.peer_data.store(p.data_mask);
    own_detected.fetch_or(bit(p.pid));
    // Setting our bit for the peer tells it, with our next presence, that we hear it. Connecting
    // waits until its mask holds our bit, so both directions are known to work.
    if ((p.detected & bit(own_pid)) != 0) {
        BC2_connect_manager(&h, 0);
        BC2_connect_manager(&h, 1);
    }
}

}  // namespace

// A failed set-up step ends the task, and with it both the own presence and the time-out of peers,
// since timeout_pass is called from here only.
void BC2_UDP_send() {
    int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "BC2_UDP_send(): Create UDP Tx Socket failed");
        return;
    }
    in_addr ifa{own_address};
    // Only the source port moves with own_offset; the destination port below is the same for every
    // participant.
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
    // Without this the own presence could come back to the listener on this host, which would only
    // log and ignore it.
    if (set_int(s, IPPROTO_IP, IP_MULTICAST_LOOP, 0) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_UDP_send: Setting Rx socket multicast loop option failed, errno %s",
                err_text());
        bcSocket_close(s);
        return;
    }
    presence_tx_sock.store(s);
    const sockaddr_in to = make_addr(group(BC2_GROUP_PRESENCE), BC2_PORT_PRESENCE);
    // Converts the interval to ticks: 60 ticks per second give 12, 1000 give 200. The
    // multiplication comes first so that the division does not lose the fraction early.
    const int ticks = sysClkRateGet() * PRESENCE_INTERVAL_MS / 1000;
    while (!stopping()) {
        // Until this flag is set nothing is announced, and no peer times out either.
        if (bc2_ready2connect.load() != 0) {
            bc2_presence_t p{};
            p.address = own_address;
            p.pid = own_pid;
            p.timeout_ms = PRESENCE_TIMEOUT_MS;
            p.detected = own_detected.load();
            p.cmd_mask = own_cmd.load() | bit(own_pid);
            p.data_mask = own_data.load() | bit(own_pid);
            p.interval = PRESENCE_INTERVAL_MS;
            // fetch_add returns the old value, so 1 is added to send the new one. The number is
            // used up even if the sending fails, which peers take as a mere gap.
            p.sequence = own_sequence.fetch_add(1) + 1;
            p.version = BC2_OWN_VERSION;
            p.port_offset = own_offset;
            uint8_t wire[BC2_PRESENCE_SIZE];
            bc2_presence_write(p, wire);
            if (sendto(s, wire, sizeof wire, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) != static_cast<ssize_t>(sizeof wire)) {
                SYSLOGX_FLOOD(LOG_ERR_152_P, "BC2_UDP_send(): Sending multicast message failed");
            }
            // Runs after the sending, so a peer dropped here disappears from the detected mask
            // with the next presence.
            timeout_pass();
        }
        taskDelay(ticks);
    }
    presence_tx_sock.store(-1);
    bcSocket_close(s);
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
        const ssize_t n = recv_datagram(s, buf, sizeof buf, &from);
        // Tested before the result, so that a receive ended by the stop is not logged as an error.
        if (stopping()) {
            break;
        }
        // Only a negative result is an error; an empty datagram is legal in UDP and is passed on
        // to be counted and checked.
        if (n < 0) {
            SYSLOGX_FLOOD(LOG_ERR_152_P, "BC2_UDP_listen: recvfrom failed errno %s", err_text());
            continue;
        }
        presence_received_from(buf, static_cast<size_t>(n), from);
    }
    presence_rx_sock.store(-1);
    bcSocket_close(s);
}

}  // namespace bc2

using namespace bc2;

namespace {

// The high word comes first: bytes 0 to 3 hold bits 63 to 32, bytes 4 to 7 the rest. put64 must
// keep the same order.
uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(bus_get32(p)) << 32 | bus_get32(p + 4);
}
void put64(uint8_t* p, uint64_t v) {
    bus_put32(p, static_cast<uint32_t>(v >> 32));
    bus_put32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

// The offsets are the wire format and must match bc2_presence_read. Bytes no field covers, such as
// 4 to 9 and 16 to 23, go out as zero. The address is copied unconverted because it is already in
// network order.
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

// Accepts any size from BC2_PRESENCE_MIN up: missing bytes read as zero and surplus ones are
// ignored. On false, out is left untouched.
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
    // The version starts at byte 56, so a datagram of 56 bytes or less has none and counts as
    // 0x0200. The port offset is used only from 0x0202 on; for older peers it is 0.
    p.version = size < 57 ? 0x0200 : bus_get16(b + 56);
    p.port_offset = p.version >= 0x0202 ? bus_get16(b + 58) : 0;
    *out = p;
    return true;
}
