// The channels of the network transport: records, connection, receive tasks, listening daemons.
#include "bus/vqscom/basecom2_channel_internal.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <new>

#include "bus/bc_socket.h"
#include "bus/vqscom/basecom2_framer_internal.h"
#include "bus/vqscom/basecom2_receive_internal.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace bc2 {

namespace {

// Builds and tears down the TCP streams to the peers, with one record per host and type (0 CI, 1
// DK). For a peer whose presence names the own PID, the connect manager decides who dials: the
// side with the heavier address connects from its receive task, while the other side's listening
// daemon accepts and hands the socket to a receive task there. After the hand-over that task owns
// the socket and closes it; others only shut it down to wake the task. The state field and the own
// connect masks, shared between these tasks, tell whether a channel is up, being set up or lost.
constexpr int SOCK_BUF = 23360;
constexpr int TOS_LOW_DELAY = 0x10;
constexpr int BACKLOG = 10;

// The options of every channel stream: low delay, no send delay, the buffers. A failure is
// logged and the stream goes on without.
void set_stream_options(int s, const char* fn) {
    if (set_int(s, IPPROTO_IP, IP_TOS, TOS_LOW_DELAY) != 0) {
        syslogx(LOG_ERR_152_P, "%s: Setting IP_TOS option failed", fn);
    }
    if (set_int(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
        syslogx(LOG_ERR_152_P, "%s: Setting TCP_NODELAY option failed", fn);
    }
    if (set_int(s, SOL_SOCKET, SO_SNDBUF, SOCK_BUF) != 0) {
        syslogx(LOG_ERR_152_P, "%s: Setting SO_SNDBUF option failed", fn);
    }
    // The buffers are set before connect() or listen(), because TCP settles its window scaling in
    // the handshake; sockets accepted on Linux inherit them from the listener.
    if (set_int(s, SOL_SOCKET, SO_RCVBUF, SOCK_BUF) != 0) {
        syslogx(LOG_ERR_152_P, "%s: Setting SO_RCVBUF option failed", fn);
    }
}

// Where the peer listens for a channel of the type.
sockaddr_in listen_addr(const bc2_host_t* host, uint32_t type) {
    const uint16_t listen = type == 0 ? BC2_PORT_CI_LISTEN : BC2_PORT_DK_LISTEN;
    return make_addr(host->address.load(),
                     static_cast<uint16_t>(listen + host->port_offset.load()));
}

// At most one record per host and type, whoever asks first.
bc2_channel_t* get_channel(bc2_host_t* host, uint32_t type, bool create) {
    std::atomic<bc2_channel_t*>& slot = type == 0 ? host->ci : host->dk;
    // First look without the lock. The acquire pairs with the release store below, so a record
    // seen here is completely filled in.
    bc2_channel_t* ch = slot.load(std::memory_order_acquire);
    if (ch != nullptr || !create) {
        return ch;
    }
    // The lock is never deleted: a take fails only when the lock could not be made, and then
    // the record is made unguarded, as there is no other way to get one.
    SemLock guard(channel_lock());
    // Second look under the lock: another task may have made the record since the first one.
    ch = slot.load();
    if (ch == nullptr) {
        syslogx(LOG_INFO_152_P, "BC2_connect_manager: call BC BC2_create_channel_config %s",
                type == 0 ? "CI" : "DK");
        ch = create_channel(host, type);
        // A failed creation stores null again, so the next call with create set tries anew.
        slot.store(ch, std::memory_order_release);
    }
    return ch;
}

// Dials the peer's listening port from the fixed own port of the type and blocks until the connect
// is decided. Returns a connected descriptor that the caller then owns, or -1.
int BC2_connect_active(const sockaddr_in& peer, uint32_t type) {
    int s = bcSocket_get(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Create TCP socket failed");
        return -1;
    }
    // Connections of one type to different peers share the same local address and port, so without
    // this option, set before the bind, a second bind would fail while the first connection is up.
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P, "BC2_connect_active: Setting SO_REUSEPORT option failed");
    }
    // The accepting side recognises the caller by this source port: with an own offset of 100, CI
    // leaves from 9962 and DK from 9963.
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
    set_stream_options(s, "BC2_connect_active");
    // With a linger time of 0 a close resets the connection and leaves no TIME_WAIT, which would
    // otherwise block a quick reconnect between the same two fixed ports.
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

// Body of the receive task, one per channel, which outlives single connections. Each round waits
// for a wake, takes over the accepted socket or dials, receives until the connection ends, cleans
// up and waits again.
void BC2_eth_recv(bc2_channel_t* ch) {
    for (;;) {
        // The wake semaphore lives as long as the channel: an error is logged and the task goes
        // on as if woken, so that the stop flag still ends it.
        if (semTake(ch->wake, WAIT_FOREVER) != OK) {
            syslogx(LOG_ERR_152_P, "BC2_eth_recv(): Error aquiring semaphore");
            semGive(ch->wake);
        }
        // Tested right after the wake, so that a stop does not start another connection.
        if (stopping()) {
            break;
        }
        if (ch->type == 1) {
            taskCpuAffinitySet(taskIdSelf(), 1);
        }
        // A socket already present was stored by the listening daemon; only without one does this
        // side dial.
        if (ch->sock.load() < 0) {
            const int s = BC2_connect_active(ch->peer, ch->type);
            if (s < 0) {
                syslogx(LOG_ERR_152_P, "BC2_eth_recv: %s - could not create socket!", ch->name);
                // State 0 lets the connect manager try again on a later call; until then the task
                // sleeps on its semaphore.
                ch->state.store(0);
                continue;
            }
            ch->sock.store(s);
        }
        ch->state.store(3);
        // The bit is set only once the socket is in place, and it is cleared again after the
        // socket was closed.
        ch->own_mask->fetch_or(bit(ch->pid));
        timespec now{};
        rtosClockGettime(CLOCK_MONOTONIC, &now);
        // The time is the reading of the monotonic clock, not the duration of the connect: 12 s
        // and 345678901 ns print as 12.345s.
        syslogx(LOG_INFO_152_P,
                "BC2_eth_recv(): %s channel to PID 0x%X established after: %d.%03ds", ch->name,
                ch->pid, static_cast<int>(now.tv_sec), static_cast<int>(now.tv_nsec / 1000000));
        while (!stopping() && ch->receive(ch)) {
        }
        // Runs also when the peer ended the connection, so that the framers are emptied before the
        // next one.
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

// Starts the receive task on the first call and wakes it on later ones. Returns 1 when the task
// was started or woken, 0 when it could not be made; the task field then stays null and the next
// call tries the creation again.
int BC2_recv_activate(bc2_channel_t* ch) {
    if (ch->task.load() == TASK_ID_NULL) {
        // The count starts at 1, so the new task passes its first take without a separate give.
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
    // The semaphore counts, so a wake given while the task is still busy with the old connection
    // is kept until it comes back to the take.
    semGive(ch->wake);
    return 1;
}

}  // namespace

bc2_channel_t* create_channel(bc2_host_t* host, uint32_t type) {
    if (host == nullptr || type > 1) {
        return nullptr;
    }
    auto* ch = new (std::nothrow) bc2_channel_t;
    if (ch == nullptr) {
        return nullptr;
    }
    // The PID is the index in the host table, so the host must be an element of hosts_list:
    // &hosts_list[5] gives 5.
    const uint16_t pid = static_cast<uint16_t>(host - hosts_list);
    ch->name = type == 0 ? "CI" : "DK";
    ch->own_mask = type == 0 ? &own_cmd : &own_data;
    ch->host = host;
    ch->pid = pid;
    ch->type = type;
    ch->receive = type == 0 ? bc_ci_receive : bc_dk_receive;
    ch->peer = listen_addr(host, type);
    ch->send_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    // Only data channels gather frames into blocks. If either framer is missing, both are
    // released, as deleting null does nothing.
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
    // Whatever is left in the blocks, perhaps the tail of a half-sent frame, belongs to the old
    // stream; sent on a new one it would put the receiver out of step.
    if (ch->offline != nullptr) {
        framer_ini(ch->offline, 1);
    }
    if (ch->online != nullptr) {
        framer_ini(ch->online, 1);
    }
}

void BC2_connect_manager(bc2_host_t* host, uint32_t type) {
    if (type > 1) {
        return;
    }
    bc2_channel_t* ch = get_channel(host, type, true);
    if (ch == nullptr) {
        return;
    }
    // Family 0 marks an address that was never filled in, so this UDP target is set here once; the
    // listening daemon sets it anew at each accept. A peer offset of 100 gives port 9952.
    if (type == 1 && ch->peer_data.sin_family == 0) {
        ch->peer_data =
            make_addr(host->address.load(),
                      static_cast<uint16_t>(host->port_offset.load() + BC2_PORT_DK_UDP_RX));
    }
    int16_t st = ch->state.load();
    // 3 is up and 4 is being set up, so repeated calls do not start a second attempt. The receive
    // task moves 4 on to 3, or to 0 after a failed connect; a lost connection leaves 2.
    if (st == 3 || st == 4) {
        return;
    }
    ch->state.store(4);
    const bool ours = (ch->own_mask->load() & bit(ch->pid)) != 0;
    const bool theirs =
        ((type == 0 ? host->peer_cmd.load() : host->peer_data.load()) & bit(own_pid)) != 0;
    // The channel counts as up only if both ends report it: the own mask holds the peer's bit and
    // the peer's presence holds the own one.
    if (ours && theirs) {
        ch->state.store(3);
    } else {
        if (ours) {
            syslogx(LOG_ERR_P, "BC2_connect_manager local_con_state chan_type %X, remotePID %X",
                    type, ch->pid);
            BC2_disconnect(ch);
        }
        // The peer address is refreshed: a peer may come back with a new port offset.
        ch->peer = listen_addr(host, type);
        if (le_weight(own_address) > le_weight(host->address.load())) {
            BC2_recv_activate(ch);
        }
    }
    taskDelay(1);
}

void BC2_connect_passive(uint32_t type) {
    // The source port a peer dials from, before its offset; the port below is the own one to
    // listen on.
    const uint16_t base = type == 0 ? BC2_PORT_CI_CONNECT : BC2_PORT_DK_CONNECT;
    const uint16_t port =
        static_cast<uint16_t>(own_offset + (type == 0 ? BC2_PORT_CI_LISTEN : BC2_PORT_DK_LISTEN));
    int s = bcSocket_get(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_connect_passive: Create TCP connect listen socket port: %u failed", port);
        return;
    }
    set_stream_options(s, "BC2_connect_passive");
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
    // Published so that the stop can wake the poll, which has no time-out.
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
        // Tested before the result of the accept, because a listener shut down by the stop makes
        // it fail without a real error.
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
        // The first matching host wins. Participants sharing one address are told apart by their
        // offset: a CI connection from port 9962 belongs to the one with offset 100.
        for (uint16_t pid = 0; pid < BC2_PIDS; pid++) {
            bc2_host_t& h = hosts_list[pid];
            if (h.source.load() != 2 || h.address.load() != from.sin_addr.s_addr) {
                continue;
            }
            // Below version 0x0202 the presence carries no usable offset, so the address alone
            // decides.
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
        // Stored before the wake, otherwise the receive task would find no socket and dial by
        // itself.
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
    // Withdrawn before the close, so that the stop does not touch a descriptor number that may
    // already be reused.
    listen_sock[type].store(-1);
    bcSocket_close(s);
}

}  // namespace bc2
