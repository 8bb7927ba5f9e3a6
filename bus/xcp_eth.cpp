// XCP on UDP (see xcp_eth.h).
#include "bus/xcp_eth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bus/xcp_daq_internal.h"
#include "bus/xcp_slave.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

struct XcpEthContext {
    int sock = -1;
    int wake[2] = {-1, -1};  // the master-present expiry wakes the receive task here
    sockaddr_in local{};
    sockaddr_in master{};
    uint16_t ctoCtr = 0;
    uint16_t dtoCtr = 0;
    uint16_t lastRxCtr = 0;
    std::atomic<uint8_t> flush{0};
    uint32_t dtoFill = 0;
    uint8_t dtoBuf[64 * 1024];
    // Messages handed to the transmit queue that the send task has not finished yet.
    std::atomic<int> queued{0};
    // Held by whoever writes to the socket or changes the counters: the send task while it
    // handles a message or sends what it staged, a task that sends a response at once.
    std::mutex sendLock;
};

namespace {

constexpr uint32_t DATAGRAM_MAX = 255;
constexpr uint32_t RX_MAX = 4 + 255;
constexpr int XCP_TASK_PRIORITY = 125;
constexpr size_t XCP_TASK_STACK = 200000;
constexpr int MAX_SOCKETS = 10;

int sockets[MAX_SOCKETS];
int socketCount = 0;
SEM_ID socketMutex = nullptr;
std::atomic<uint8_t> xcpShutdown{0};

// After the shutdown the mutex is gone: nothing is registered or closed any more.
bool lockSockets() {
    if (xcpShutdown.load() != 0)
        return false;
    if (socketMutex == nullptr) {
        socketMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (socketMutex == nullptr)
            SYSLOGX_FLOOD(LOG_ERR_P, "xcpSocket(): semMCreate failed - errno %s",
                          rtosErrText(errnoGet()));
    }
    return socketMutex != nullptr && semTake(socketMutex, WAIT_FOREVER) == OK;
}

// The registry closes what it still holds when the process ends (the process ends through its
// quick-exit handlers; see app/main.cpp). Its mutex is made at first use.
struct XcpSocketRegistry {
    XcpSocketRegistry() { std::at_quick_exit(xcpSocket_shutdown); }
} xcpSock;

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Datagrams wait here until the transmit queue is empty (or this is full) and then leave in one
// system call, in the order queued: a raster's data packets cost one call, not one each.
constexpr uint32_t OUT_MAX = 32;
struct OutDatagram {
    uint32_t length;
    uint32_t kind;  // 0 response or event, 1 data
    uint8_t data[4 + 255];
};
OutDatagram outStage[OUT_MAX];
uint32_t outCount = 0;

void flushOut(XcpEthContext& x) {
    if (outCount == 0)
        return;
    mmsghdr msgs[OUT_MAX] = {};
    iovec iov[OUT_MAX] = {};
    for (uint32_t i = 0; i < outCount; ++i) {
        iov[i] = {outStage[i].data, outStage[i].length};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &x.master;
        msgs[i].msg_hdr.msg_namelen = sizeof x.master;
    }
    uint32_t sent = 0;
    if (xcpSocket_isShutdown() != 0) {
        outCount = 0;
        return;
    }
    while (x.master.sin_port != 0 && sent < outCount) {
        const int n = sendmmsg(x.sock, msgs + sent, outCount - sent, 0);
        if (n <= 0)
            break;
        sent += static_cast<uint32_t>(n);
    }
    for (uint32_t i = sent; i < outCount; ++i) {
        if (outStage[i].kind == 0)
            SYSLOGX_FLOOD(LOG_ERR_P - 8,
                          "xcpEthTxFrameCTO(): sendto() failed with count %ld and error %s",
                          static_cast<long>(outStage[i].length), strerror(errno));
        else
            SYSLOGX_FLOOD(LOG_ERR_P - 8,
                          "xcpEthTxFrameDTO(): sendto() failed with count %ld and error %s",
                          static_cast<long>(outStage[i].length), strerror(errno));
    }
    outCount = 0;
}

bool sendDatagram(XcpEthContext& x, const uint8_t* data, uint32_t n, uint32_t kind = 1) {
    if (x.master.sin_port == 0 || n > sizeof outStage[0].data)
        return false;
    if (outCount == OUT_MAX)
        flushOut(x);
    outStage[outCount].length = n;
    outStage[outCount].kind = kind;
    std::memcpy(outStage[outCount].data, data, n);
    outCount++;
    return true;
}

void sendDtoBuffer(XcpEthContext& x) {
    if (x.dtoFill == 0)
        return;
    if (sendDatagram(x, x.dtoBuf, x.dtoFill))
        x.flush.store(0);
    else
        SYSLOGX_FLOOD(LOG_ERR_P - 8,
                      "xcpEthTxFrameDTO(): sendto() failed with count %ld and error %s",
                      static_cast<long>(x.dtoFill), strerror(errno));
    x.dtoFill = 0;
}

// One message taken from the transmit queue.
void txMessage(XcpEthContext& x, uint8_t* m) {
    uint32_t type = 0, len = 0;
    std::memcpy(&type, m, 4);
    std::memcpy(&len, m + 4, 4);
    if (len > XCP_PACKET_MAX - 1)
        return;
    switch (type) {
        case XCP_TX_CTO:
            xcp_put16(m + 8, len);
            xcp_put16(m + 10, x.ctoCtr++);
            if (!sendDatagram(x, m + 8, len + 4, 0))
                SYSLOGX_FLOOD(LOG_ERR_P - 8,
                              "xcpEthTxFrameCTO(): sendto() failed with count %ld and error %s",
                              static_cast<long>(len + 4), strerror(errno));
            break;
        case XCP_TX_DTO:
            if (x.dtoFill > 0 && (x.dtoFill + len + 4 > DATAGRAM_MAX || x.flush.load() != 0)) {
                const bool ok = sendDatagram(x, x.dtoBuf, x.dtoFill);
                if (ok) {
                    x.flush.store(0);
                    x.dtoFill = 0;
                } else {
                    SYSLOGX_FLOOD(LOG_ERR_P - 8,
                                  "xcpEthTxFrameDTO(): sendto() failed with count %ld and error %s",
                                  static_cast<long>(x.dtoFill), strerror(errno));
                    x.dtoFill = 0;
                    return;
                }
            }
            xcp_put16(x.dtoBuf + x.dtoFill, len);
            xcp_put16(x.dtoBuf + x.dtoFill + 2, x.dtoCtr++);
            std::memcpy(x.dtoBuf + x.dtoFill + 4, m + 12, len);
            x.dtoFill += len + 4;
            break;
        case XCP_TX_FLUSH:
            sendDtoBuffer(x);
            break;
        case XCP_TX_RESET:
            x.ctoCtr = 1;
            x.dtoCtr = 1;
            x.flush.store(0);
            x.dtoFill = 0;
            break;
        default:
            break;
    }
}

void xcpEthTxTask(uint32_t connection) {
    XcpEthContext& x = *xcpEthContextOf(connection);
    MSG_Q_ID q = xcpTxQueue(connection);
    uint8_t m[XCP_TX_MSG_SIZE];
    for (;;) {
        ssize_t got = msgQReceive(q, m, sizeof m, NO_WAIT);
        if (got <= 0) {
            {
                const std::lock_guard<std::mutex> g(x.sendLock);
                flushOut(x);
            }
            got = msgQReceive(q, m, sizeof m, WAIT_FOREVER);
        }
        if (got < 12) {
            SYSLOGX_FLOOD(LOG_ERR_P, "xcpEthDTOTask(): _msgq_receive() result: %s",
                          rtosErrText(errnoGet()));
            if (xcpSocket_isShutdown() != 0)
                return;
            continue;
        }
        const std::lock_guard<std::mutex> g(x.sendLock);
        txMessage(x, m);
        // Never below 0, also for a message queued before the transport existed.
        int n = x.queued.load();
        while (n > 0 && !x.queued.compare_exchange_weak(n, n - 1)) {
        }
    }
}

void receiveOne(uint32_t connection, XcpEthContext& x) {
    uint8_t msg[8 + RX_MAX] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(x.sock, msg + 4, RX_MAX, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
        SYSLOGX_FLOOD(LOG_ERR_P - 8, "xcpEthTask(): Error receiving from XCP socket");
        return;
    }
    const uint32_t len = n >= 4 ? static_cast<uint32_t>(msg[4] | (msg[5] << 8)) : 0;
    // The header's length must name bytes that arrived.
    if (n < 5 || len == 0 || len > static_cast<uint32_t>(n) - 4)
        return;
    // While a master is connected only its datagrams are served. Once it has had no command
    // served for the master-present time-out, another address may start a session of its own,
    // and only with a CONNECT: the old session and its DAQ lists end first.
    if (xcpConnectionGetState(connection) == 2 && !sameAddress(from, x.master)) {
        const bool connect = len >= 2 && msg[8] == 0xFF && msg[9] == 0x00;
        if (!connect || xcpMasterPinned(connection) != 0 || xcpSessionTakeOver(connection) == 0)
            return;
    }
    const uint32_t before = xcpConnectionGetState(connection);
    {
        // Whoever sends next sends there.
        const std::lock_guard<std::mutex> g(x.sendLock);
        x.master = from;
    }
    x.lastRxCtr = static_cast<uint16_t>(msg[6] | (msg[7] << 8));
    std::memcpy(msg, &len, 4);
    xcpCommandProcessor(connection, msg);
    if (before != 2 && xcpConnectionGetState(connection) == 2) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        syslogx(LOG_INFO_P, "XCP: master %s:%u connected", text,
                static_cast<unsigned>(ntohs(from.sin_port)));
    }
}

void xcpEthTask(uint32_t connection) {
    XcpEthContext& x = *xcpEthContextOf(connection);
    for (;;) {
        pollfd fds[2] = {{x.sock, POLLIN, 0}, {x.wake[0], POLLIN, 0}};
        const int r = poll(fds, 2, -1);
        if (r < 0) {
            if (xcpSocket_isShutdown() != 0)
                return;
            if (errno != EINTR) {
                SYSLOGX_FLOOD(LOG_ERR_P - 8, "xcpEthTask(): Error on select() [%u]",
                              static_cast<unsigned>(errno));
                taskDelay(1);
            }
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint8_t b[16];
            bool fired = false;
            while (read(x.wake[0], b, sizeof b) > 0)
                fired = true;
            if (xcpSocket_isShutdown() != 0)
                return;
            if (fired)
                xcpMasterPresentTimeout(connection);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            int pending = 0;
            do {
                receiveOne(connection, x);
                if (ioctl(x.sock, FIONREAD, &pending) != 0) {
                    SYSLOGX_FLOOD(LOG_ERR_P - 8, "xcpEthTask(): Error calling ioctl (%s,%d)",
                                  strerror(errno), x.sock);
                    pending = 0;
                }
            } while (pending > 0);
        }
    }
}

}  // namespace

uint8_t xcpEthInit(uint32_t connection, uint32_t bindAddress, uint16_t port) {
    auto* x = new (std::nothrow) XcpEthContext();
    if (x == nullptr) {
        syslogx(LOG_ERR_P, "xcpEthInit(): _mem_alloc_zero() failed");
        return 1;
    }
    x->local.sin_family = AF_INET;
    x->local.sin_port = htons(port);
    x->local.sin_addr.s_addr = htonl(bindAddress);
    // The socket is bound here, so that a slave that cannot be reached is reported at start.
    x->sock = xcpSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (x->sock < 0) {
        syslogx(LOG_ERR_P - 8, "xcpEthTask(): Failed to create datagram socket");
        delete x;
        return 1;
    }
    if (bind(x->sock, reinterpret_cast<const sockaddr*>(&x->local), sizeof x->local) != 0) {
        syslogx(LOG_ERR_P - 8, "xcpEthTask(): Failed to bind datagram (%s)", strerror(errno));
        xcpSocket_close(x->sock);
        delete x;
        return 1;
    }
    if (pipe2(x->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        syslogx(LOG_ERR_P, "xcpEthInit(): _mem_alloc_zero() failed");
        xcpSocket_close(x->sock);
        delete x;
        return 1;
    }
    std::memset(&x->master, 0, sizeof x->master);
    xcpSetEthContext(connection, x);
    char name[32];
    snprintf(name, sizeof name, "r_xcpEthDTO%u", static_cast<unsigned>(connection));
    TASK_ID tx = taskSpawn(name, XCP_TASK_PRIORITY, VX_FP_TASK, XCP_TASK_STACK,
                           [connection] { xcpEthTxTask(connection); });
    if (tx == TASK_ID_NULL) {
        syslogx(LOG_ERR_P, "xcpEthInit(): Failed to create xcpEthDTOTask");
        return 1;
    }
    taskCpuAffinitySet(tx, 1u << 1);
    syslogx(LOG_INFO_P, "xcpEthInit(): Set Task %s to Core#%d", name, 1);
    snprintf(name, sizeof name, "r_xcpEth%u", static_cast<unsigned>(connection));
    TASK_ID rx = taskSpawn(name, XCP_TASK_PRIORITY, VX_FP_TASK, XCP_TASK_STACK,
                           [connection] { xcpEthTask(connection); });
    if (rx == TASK_ID_NULL) {
        syslogx(LOG_ERR_P, "xcpEthInit(): Failed to start xcpEthTask");
        return 1;
    }
    taskCpuAffinitySet(rx, 1u << 1);
    syslogx(LOG_INFO_P, "xcpEthInit(): Set Task %s to Core#%d", name, 1);
    return 0;
}

int xcpEthDtoFlush(uint32_t connection) {
    if (xcpQueueType(connection, XCP_TX_FLUSH) == 0)
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpEthDtoFlush(): msgQSend() error: %s", rtosErrText(errnoGet()));
    return 0;
}

int xcpEthReset(uint32_t connection) {
    if (xcpQueueType(connection, XCP_TX_RESET) == 0)
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpEthReset(): msgQSend() error: %s", rtosErrText(errnoGet()));
    return 0;
}

void xcpEthQueueing(uint32_t connection, int delta) {
    XcpEthContext* x = xcpEthContextOf(connection);
    if (x != nullptr)
        x->queued.fetch_add(delta);
}

bool xcpEthSendNow(uint32_t connection, const uint8_t* msg) {
    XcpEthContext* x = xcpEthContextOf(connection);
    uint32_t type = 0, len = 0;
    std::memcpy(&type, msg, 4);
    std::memcpy(&len, msg + 4, 4);
    if (x == nullptr || type != XCP_TX_CTO || len > XCP_PACKET_MAX - 1)
        return false;
    const std::lock_guard<std::mutex> g(x->sendLock);
    if (xcpSocket_isShutdown() != 0)
        return true;  // the socket is closed: the packet is dropped
    if (x->queued.load() > 0 || outCount > 0)
        return false;  // it leaves behind what is queued or staged
    uint8_t head[4];
    xcp_put16(head, len);
    xcp_put16(head + 2, x->ctoCtr++);
    iovec iov[2] = {{head, 4}, {const_cast<uint8_t*>(msg + 12), len}};
    msghdr h{};
    h.msg_name = &x->master;
    h.msg_namelen = sizeof x->master;
    h.msg_iov = iov;
    h.msg_iovlen = 2;
    if (x->master.sin_port == 0 || sendmsg(x->sock, &h, 0) != static_cast<ssize_t>(len + 4))
        SYSLOGX_FLOOD(LOG_ERR_P - 8,
                      "xcpEthTxFrameCTO(): sendto() failed with count %ld and error %s",
                      static_cast<long>(len + 4), strerror(errno));
    return true;
}

void xcpEth_100ms(uint32_t connection) {
    XcpEthContext* x = xcpEthContextOf(connection);
    if (x != nullptr)
        x->flush.store(1);
}

void xcpEthNotifyTimeout(uint32_t connection) {
    XcpEthContext* x = xcpEthContextOf(connection);
    if (x != nullptr) {
        const uint8_t b = 1;
        (void)!write(x->wake[1], &b, 1);
    }
}

int xcpSocket_get(int domain, int type, int protocol) {
    if (!lockSockets()) {
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpSocket::get_socket(): could not get mutex - errno %s",
                      strerror(errno));
        return -1;
    }
    int fd = -1;
    if (socketCount >= MAX_SOCKETS) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "xcpSocket::get_socket(): maximum socket reached, no socket given");
    } else {
        fd = socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
            sockets[socketCount++] = fd;
    }
    semGive(socketMutex);
    return fd;
}

int xcpSocket_close(int fd) {
    if (!lockSockets())
        return -1;
    int found = -1;
    for (int i = 0; i < socketCount; ++i) {
        if (sockets[i] == fd)
            found = i;
    }
    if (found >= 0)
        sockets[found] = sockets[--socketCount];
    semGive(socketMutex);
    if (found < 0) {
        SYSLOGX_FLOOD(LOG_DEBUG_P - 8, "xcpSocket::close_socket(%u): invalid file descriptor",
                      static_cast<unsigned>(fd));
        errno = EBADF;
        return -1;
    }
    SYSLOGX_FLOOD(LOG_DEBUG_P - 8, "xcpSocket::close_socket(%u)", static_cast<unsigned>(fd));
    return close(fd);
}

uint8_t xcpSocket_isShutdown() {
    return xcpShutdown.load();
}

void xcpSocket_shutdown() {
    if (xcpShutdown.exchange(1) != 0)
        return;
    const bool locked = socketMutex != nullptr && semTake(socketMutex, WAIT_FOREVER) == OK;
    if (!locked)
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpSocket shutdown - could not get mutex (%s)",
                      rtosErrText(errnoGet()));
    if (socketCount > 0) {
        SYSLOGX_FLOOD(LOG_DEBUG_P - 8, "xcpSocket shutdown - closing %u pending sockets",
                      static_cast<unsigned>(socketCount));
        // A send under way ends first; the send paths drop what comes after the shutdown.
        std::unique_lock<std::mutex> sending[XCP_MAX_CONNECTIONS];
        for (uint32_t i = 0; i < XCP_MAX_CONNECTIONS; ++i) {
            if (XcpEthContext* x = xcpEthContextOf(i))
                sending[i] = std::unique_lock<std::mutex>(x->sendLock);
        }
        while (socketCount > 0)
            close(sockets[--socketCount]);
    }
    // The receive tasks wait on sockets that are gone now: they end.
    for (uint32_t i = 0; i < XCP_MAX_CONNECTIONS; ++i)
        xcpEthNotifyTimeout(i);
    if (locked)
        semGive(socketMutex);
    if (socketMutex != nullptr)
        semDelete(socketMutex);
    socketMutex = nullptr;
}
