// The send interface of the network transport: commands to a peer or to all, data frames.
#include <sys/socket.h>

#include "bus/routing.h"
#include "bus/vqscom/basecom2.h"
#include "bus/vqscom/basecom2_framer_internal.h"
#include "bus/vqscom/basecom2_internal.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

using namespace bc2;

namespace {

// Sends commands at once and data frames through per-channel framers that collect them into
// blocks. Commands go to the peer's command channel, or to the multicast channel when meant for
// all. Data frames go to the offline or the online framer of the peer's data channel, and
// Dynkom_flush_eth pushes out what these still hold. Nothing here opens a connection: a missing
// channel or a negative socket makes a send return 0, so the presence and multicast tasks must
// have done their part first.
int put_command(const uint8_t* msg, bool loc_sock) {
    const uint16_t dst = bus_get16(msg + COMINT_OFS_DST);
    const uint16_t len = bus_get16(msg + COMINT_OFS_LENGTH);
    bc2_channel_t* ch;
    // From comint_put_locSock a command to all does not reach the group; it goes on to the range
    // check like any other PID.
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
        // A channel without a socket counts as an error only for comint_put_locSock; for
        // comint_put_eth it just means not sent.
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
    // The peer address is the group set by BC2_CI_MC_listen. A datagram leaves as a unit, so the
    // lock that keeps commands apart on a stream is not needed here.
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
    ssize_t r;
    {
        // The send lock lives as long as the channel; without it (it could not be made) the
        // command still goes out, only not kept apart from a concurrent one.
        SemLock one_at_a_time(ch->send_lock);
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE could end the process.
        r = send(s, msg, n, MSG_NOSIGNAL);
    }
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

}  // namespace

int comint_put_eth(const uint8_t* msg) {
    return put_command(msg, false);
}

// Differs from comint_put_eth in never using the multicast channel, in counting a missing socket
// as an error and in the text it logs.
int comint_put_locSock(const uint8_t* msg) {
    return put_command(msg, true);
}

int dyncom_send_eth(const uint8_t* header, const uint8_t* payload, bool* taken) {
    // Cleared first, so that each early return reports the frame as not taken. The pointer may be
    // null.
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
    // Offline frames always use the stream of the data channel, hence no datagram address.
    return framer_put(ch, ch->offline, s, nullptr, header, payload, false, taken);
}

int dyncom_send_eth_online(const uint8_t* header, const uint8_t* payload, bool* taken) {
    if (taken != nullptr) {
        *taken = false;
    }
    const uint16_t dst = bus_get16(header);
    // The PID indexes hosts_list just below, so it must be checked first.
    if (dst >= BC2_PIDS) {
        return 0;
    }
    // Peers before 0x0201 get online data through the offline framer. This includes a peer whose
    // presence was too short to carry a version, as that is read as 0x0200.
    if (hosts_list[dst].version.load() < 0x0201) {
        return dyncom_send_eth(header, payload, taken);
    }
    bc2_channel_t* ch = data_channel(dst);
    if (ch == nullptr || ch->online == nullptr) {
        return 0;
    }
    // With a direct Ethernet route the block goes as a datagram through the shared dk_tx_sock to
    // the peer's data address; otherwise it takes the channel's own stream.
    const bool udp = routing_get_next(dst)->kind.load() == ROUTING_ETHERNET;
    const int s = udp ? dk_tx_sock.load() : ch->sock.load();
    // A UDP block is only sent while the data channel is up, as the peer's FIFO lives as long.
    if (s < 0 || ch->sock.load() < 0) {
        return 0;
    }
    return framer_put(ch, ch->online, s, udp ? &ch->peer_data : nullptr, header, payload, true,
                      taken);
}

// Mode 1 flushes the offline framers, any other mode the online ones. A peer that cannot be
// flushed is skipped, so it does not hold up the rest.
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
        // For mode 0 this must choose the same way as dyncom_send_eth_online, or a block would
        // leave by another path than the one it was collected for.
        const bool udp = mode == 0 && routing_get_next(pid)->kind.load() == ROUTING_ETHERNET;
        const int s = udp ? dk_tx_sock.load() : ch->sock.load();
        if (s < 0 || f == nullptr || ch->sock.load() < 0) {
            continue;
        }
        // fill, sent and error are used under this mutex, so the block cannot change between the
        // test and the sending by anyone who also takes it.
        if (semTake(f->mutex, WAIT_FOREVER) != OK) {
            SYSLOGX_FLOOD(LOG_ERR_152_P,
                          "Dynkom_flush_eth(): pid: 0x%02x, semTake failed - errno %s", pid,
                          err_text());
            continue;
        }
        if (f->fill > 0) {
            int bytes = 0;
            // An earlier flush may have sent part of the block: with fill 1000 and sent 400, 600
            // bytes are left. Both values are taken before framer_send, which may move sent, and
            // serve only the log.
            const int want = f->fill - f->sent;
            const uint16_t sent_before = f->sent;
            switch (framer_send(f, s, udp ? &ch->peer_data : nullptr, &bytes)) {
                case SendResult::All:
                    (mode == 1 ? ch->sent : ch->sent_mc_or_online)++;
                    break;
                case SendResult::Error:
                    // error remembers the kind last reported, 1 for a failure and 2 for a partial
                    // send, so a lasting fault is logged once. Repeated failures are also counted
                    // once, whereas each partial send is counted.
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
