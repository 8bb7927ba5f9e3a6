// The receivers of the network transport: CI and DK streams, DK datagrams.
#include "bus/vqscom/basecom2_receive_internal.h"

#include <sys/socket.h>

#include <cstring>

#include "bus/bc_socket.h"
#include "bus/dynkomm_fifo.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace bc2 {

namespace {

constexpr size_t CI_RX_PAYLOAD = COMINT_MAX_RECEIVED_PAYLOAD;  // 504
constexpr uint16_t MISROUTED_MAX_PAYLOAD = 512;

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

// Reads a frame header off the channel's stream; false when the stream failed or was closed
// (the level says how a close is logged: news on a data channel, an error on a command channel).
bool recv_header(bc2_channel_t* ch, int s, uint8_t* hdr, size_t n, uint32_t closed_level) {
    const int r = bc2_recv_packet(s, hdr, n, 0);
    if (r < 0) {
        if (!bcSocket_isShutdown()) {
            syslogx(LOG_ERR_152_P,
                    "Basecom2: %s channel - Error PID 0x%X receiving serial network header, '%s'",
                    ch->name, ch->pid, err_text());
        }
        ch->recv_errors++;
        return false;
    }
    if (r == 0) {
        syslogx(closed_level, "Basecom2: %s channel - socket closed", ch->name);
        return false;
    }
    return true;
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

// Whether the FIFO takes a frame of this length from this peer: the payload must fill the slot
// exactly (a shorter one would leave bytes of an older sample in it).
bool frame_fits(const dynkomm_fifo_t* f, uint16_t len) {
    return len == f->slot_size;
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

}  // namespace

bool bc_ci_receive(bc2_channel_t* ch) {
    const int s = ch->sock.load();
    uint8_t msg[COMINT_HDR_SIZE + CI_RX_PAYLOAD];
    if (!recv_header(ch, s, msg, COMINT_HDR_SIZE, LOG_ERR_152_P)) {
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

bool bc_dk_receive(bc2_channel_t* ch) {
    const int s = ch->sock.load();
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "Basecom2: DK channel - no socket");
        return false;
    }
    uint8_t hdr[DYNKOMM_HDR_SIZE];
    if (!recv_header(ch, s, hdr, sizeof hdr, LOG_INFO_152_P)) {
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
        const ssize_t n = recv_datagram(s, buf, sizeof buf, &from);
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

}  // namespace bc2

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
