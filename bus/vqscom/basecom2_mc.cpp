// The multicast commands of the network transport.
#include "bus/vqscom/basecom2_mc_internal.h"

#include <sys/socket.h>

#include "bus/bc_socket.h"
#include "bus/vqscom/basecom2_channel_internal.h"
#include "bus/vqscom/basecom2_internal.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace bc2 {

namespace {
// Receives the commands that peers send to all participants and makes the channel through which
// the own ones go out. One task opens a single socket for both directions, publishes its channel
// in mc_channel and then loops on receiving. A well-formed datagram is readdressed to the own PID
// and handed to comint_receive_cmd. The channel stays published from the end of the set-up until
// the stop, and comint_status reports just that.
constexpr size_t MC_RX_SIZE = 512;
}  // namespace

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
    // Published last: put_command loads this pointer and at once uses sock and peer, so both must
    // be set before.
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
        // comint_receive_cmd queues commands for the own PID and routes others on, so the group
        // destination is replaced first.
        bus_put16(buf + COMINT_OFS_DST, own_pid);
        comint_receive_cmd(buf, static_cast<size_t>(n));
    }
    // Withdrawn before the socket is closed, so later senders find no channel. The channel object
    // itself is not freed here.
    mc_channel.store(nullptr);
    ch->sock.store(-1);
    bcSocket_close(s);
}

}  // namespace bc2

using namespace bc2;

// The length must match exactly: a 600-byte datagram cut to the 512 bytes of the receive buffer
// still announces 600 less the header and is refused. The size is tested first because the length
// field lies inside the header.
bool bc2_mc_command_ok(const uint8_t* data, size_t size) {
    return data != nullptr && size >= COMINT_HDR_SIZE &&
           size == COMINT_HDR_SIZE + bus_get16(data + COMINT_OFS_LENGTH);
}

bool comint_status() {
    return mc_channel.load(std::memory_order_acquire) != nullptr;
}
