// The simulated CAN bus on loopback multicast.
#include "platform/kernel/can_bus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/rtos/rtos.h"

namespace {

// Carries CAN frames between processes as text lines in UDP datagrams. open() prepares two
// sockets: rx_ joined to the multicast group, and tx_ bound to a port of its own by which
// receive() recognises this node's datagrams. Outgoing frames pass from send() through
// sendRecord(), which appends the running count, to sendLine(). receive() takes the count off
// again, gives it to countSequence() to tally losses and hands the remaining text to
// candumpParse(). While the sockets are closed, sending returns false and receiving returns -1.
constexpr const char* kGroup = "239.255.23.1";

// Two buses at 1 Mbit/s of the shortest frames (47 bits), for 100 ms without a read, each
// datagram taking about 1.5 kB of buffer on the host.
constexpr int kFramesPerSecond = 2 * 1000000 / 47;
constexpr int kStallMs = 100;
constexpr int kDatagramCost = 1536;

// The buffer of one direction: forced where the process may (root), else as far as the host's
// maximum allows. The granted size.
int sizeBuffer(int fd, int optForce, int opt, int want) {
    // The size read back below is the doubled one, so asking for half makes the granted size
    // comparable with want.
    const int half = want / 2;  // the kernel doubles what it is given
    if (setsockopt(fd, SOL_SOCKET, optForce, &half, sizeof half) != 0) {
        setsockopt(fd, SOL_SOCKET, opt, &half, sizeof half);
    }
    int got = 0;
    socklen_t gl = sizeof got;
    getsockopt(fd, SOL_SOCKET, opt, &got, &gl);
    return got;
}

// Splits a trailing " #N" count off the datagram's text: true and the count when it has one.
bool takeCount(std::string* line, uint32_t* seq) {
    // Searching from the end with the blank included leaves the '#' inside the frame text alone.
    // The longest tail accepted is 12 characters: blank, '#' and ten digits, enough for
    // 4294967295, and ten digits cannot overflow the 64-bit sum. The line is changed only when the
    // whole tail is valid.
    const size_t hash = line->rfind(" #");
    if (hash == std::string::npos || hash + 2 >= line->size() || line->size() - hash > 12) {
        return false;
    }
    uint64_t v = 0;
    for (size_t i = hash + 2; i < line->size(); ++i) {
        const char c = (*line)[i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) {
        return false;
    }
    *seq = static_cast<uint32_t>(v);
    line->resize(hash);
    return true;
}

}  // namespace

int canBusReceiveBufferWanted() {
    // 42553 frames a second give 42 a millisecond by integer division, so 42 * 100 * 1536 =
    // 6451200 bytes.
    return kFramesPerSecond / 1000 * kStallMs * kDatagramCost;
}

unsigned short canBusPort(const std::string& setting) {
    std::string s = setting;
    if (s.rfind("udp:", 0) == 0) {
        s = s.substr(4);
    }
    // Five digits are enough for 65535; longer text is refused before any arithmetic. Port 0
    // doubles as the failure value, so "udp:0" and "udp:70000" both end as 0.
    if (s.empty() || s.size() > 5) {
        return 0;
    }
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return 0;
        }
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    return v > 0 && v < 65536 ? static_cast<unsigned short>(v) : 0;
}

CanBusUdp::~CanBusUdp() {
    close();
}

// Resetting each descriptor to -1 makes a second call harmless; open() relies on this on its
// failure paths, and the destructor calls it too.
void CanBusUdp::close() {
    if (rx_ >= 0) {
        ::close(rx_);
        rx_ = -1;
    }
    if (tx_ >= 0) {
        ::close(tx_);
        tx_ = -1;
    }
}

bool CanBusUdp::open(const std::string& setting, std::string* error) {
    close();
    port_ = canBusPort(setting);
    if (port_ == 0) {
        *error = "no bus port in '" + setting + "'";
        return false;
    }
    in_addr group{};
    in_addr lo{};
    inet_pton(AF_INET, kGroup, &group);
    lo.s_addr = htonl(INADDR_LOOPBACK);
    rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rx_ < 0 || tx_ < 0) {
        *error = std::string("socket: ") + strerror(errno);
        close();
        return false;
    }
    rcvbuf_ = sizeBuffer(rx_, SO_RCVBUFFORCE, SO_RCVBUF, canBusReceiveBufferWanted());
    sizeBuffer(tx_, SO_SNDBUFFORCE, SO_SNDBUF, canBusReceiveBufferWanted());
    // A new session numbers its own datagrams from 1 again and forgets what it expected of other
    // senders.
    next_.clear();
    sent_ = 0;
    int one = 1;
    // Both options must be set before bind(), since several nodes on one machine bind the same
    // group and port.
    setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(rx_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr = group;
    ip_mreq m{};
    m.imr_multiaddr = group;
    m.imr_interface = lo;
    // Binding to the group address rather than to any address keeps out unicast datagrams sent to
    // the same port. The membership is taken on the loopback interface, where the senders
    // transmit.
    if (bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        *error = std::string("join: ") + strerror(errno);
        close();
        return false;
    }
    unsigned char ttl = 0;
    unsigned char loop = 1;
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr = lo;
    socklen_t tl = sizeof t;
    // Multicast loop must be on for members on this machine to get the datagrams. The port in t is
    // still 0, so bind() lets the kernel choose a free one and getsockname() reads back which it
    // was.
    if (setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0 ||
        setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        bind(tx_, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0 ||
        getsockname(tx_, reinterpret_cast<sockaddr*>(&t), &tl) != 0) {
        *error = std::string("sender: ") + strerror(errno);
        close();
        return false;
    }
    txPort_ = ntohs(t.sin_port);
    return true;
}

bool CanBusUdp::sendLine(const std::string& line) {
    if (tx_ < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    inet_pton(AF_INET, kGroup, &a.sin_addr);
    return sendto(tx_, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(line.size());
}

bool CanBusUdp::sendRecord(const CanLogRecord& rec) {
    // The count advances before the send, so the first datagram carries #1, and one that fails to
    // go out leaves a gap in the numbering.
    return sendLine(candumpFormat(rec) + " #" + std::to_string(++sent_));
}

bool CanBusUdp::send(const CanFrame& f) {
    CanLogRecord rec;
    timespec ts{};
    rtosClockGettime(CLOCK_REALTIME, &ts);
    rec.sec = static_cast<uint64_t>(ts.tv_sec);
    rec.usec = static_cast<uint32_t>(ts.tv_nsec / 1000);
    rec.ifname = "can" + std::to_string(f.intf);
    rec.frame = f;
    return sendRecord(rec);
}

void CanBusUdp::countSequence(uint64_t sender, uint32_t seq) {
    // With 5 expected and 8 arriving, 5, 6 and 7 are added as lost and 9 is expected next. The
    // first count heard from a sender only sets the starting point, so joining a busy bus late
    // adds no loss.
    auto it = next_.find(sender);
    // A count at or below the expected one is a sender that started again: counted afresh.
    if (it != next_.end() && seq > it->second) {
        lost_.fetch_add(seq - it->second);
    }
    next_[sender] = seq + 1;
}

int CanBusUdp::receive(CanLogRecord* rec, int timeoutMs, std::string* bad) {
    if (rx_ < 0) {
        return -1;
    }
    for (;;) {
        pollfd p{rx_, POLLIN, 0};
        const int r = poll(&p, 1, timeoutMs);
        if (r == 0) {
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        char buf[512];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n =
            recvfrom(rx_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return -1;
        }
        // The group delivers this node's datagrams back to it as well; loopback address plus
        // txPort_ identifies them.
        if (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(from.sin_port) == txPort_) {
            continue;  // our own datagram
        }
        std::string line(buf, static_cast<size_t>(n));
        // Line ends go first, because takeCount() accepts only digits up to the end of the text.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        uint32_t seq = 0;
        if (takeCount(&line, &seq)) {
            // The key is the 32-bit address above the 16-bit port. Both stay in network byte
            // order, as the key only has to be distinct for each sender. Counting comes before
            // parsing, so a numbered datagram that is no frame line is not taken for a lost one.
            countSequence((static_cast<uint64_t>(from.sin_addr.s_addr) << 16) | from.sin_port, seq);
        }
        std::string why;
        if (!candumpParse(line, rec, &why)) {
            if (bad != nullptr) {
                *bad = line;
            }
            return -2;
        }
        return 1;
    }
}
