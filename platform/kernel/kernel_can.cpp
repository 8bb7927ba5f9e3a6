// The kernel's CAN service and the controllers on the simulated bus.
#include "platform/kernel/kernel_can.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/can_bus.h"
#include "platform/kernel/can_socketcan.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

// The transmit log keeps the newest 65536 frames; serviceSend drops the oldest one beyond that.
constexpr size_t kTxLogMax = 1u << 16;
constexpr uint32_t kBitrateMax = 1000000;

struct AppCan {
    MSG_Q_ID q = nullptr;
    bool active = false;
    // An entry means something only where used[] is set. It remembers the key under which the
    // request sits in g_match, so that a second registration can find and remove the old entry.
    uint32_t keyOf[KERNEL_CAN_REQUESTS];  // registration key per request number
    bool used[KERNEL_CAN_REQUESTS] = {};
    unsigned count = 0;
};

// Packs interface, format and identifier into one word, so that a standard and an extended frame
// with the same number never match each other. Interface 1 with identifier 0x123 gives 0x40000123
// as standard and 0x60000123 as extended. Callers check that the interface is below
// KERNEL_CAN_INTF first; a larger one could lose bits in the shift.
uint32_t key(uint32_t intf, bool ext, uint32_t id) {
    return (intf << 30) | (ext ? 1u << 29 : 0u) | (id & 0x1FFFFFFFu);
}

// Guards the applications, the match table, the transmit log, the counters, the bit rates and the
// observer pair. It is not recursive, and it is never held together with g_busLock here.
std::mutex g_lock;
std::map<unsigned, std::unique_ptr<AppCan>> g_apps;
// key -> application, request number; equal keys in registration order
std::multimap<uint32_t, std::pair<unsigned, uint32_t>> g_match;
std::deque<KernelCanTx> g_tx;
KernelCanStats g_stats{};
uint32_t g_bitrate[KERNEL_CAN_INTF] = {};
void (*g_txObserver)(const CanFrame&, void*) = nullptr;
void* g_txObserverCtx = nullptr;

// Guards the two bus pointers, of which at most one is set. Sending holds it for the whole call,
// so kernelCanStop cannot delete a bus that is still in use.
std::mutex g_busLock;
CanBusUdp* g_bus = nullptr;
CanBusSocketCan* g_sock = nullptr;  // the bridge to host CAN interfaces instead of the UDP bus
std::thread g_busThread;
std::atomic<bool> g_busStop{false};

AppCan* appOf(unsigned app) {
    auto it = g_apps.find(app);
    return it == g_apps.end() ? nullptr : it->second.get();
}

// Several requests may share a key, so the pair is compared too. A request has at most one entry,
// which allows returning right after the erase, before the invalidated iterator is used again. The
// caller holds g_lock.
void unmatch(unsigned app, uint32_t req, uint32_t k) {
    auto range = g_match.equal_range(k);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == app && it->second.second == req) {
            g_match.erase(it);
            return;
        }
    }
}

// Succeeds only after kernelCanStart has created the application's entry. Registering a used
// request number moves it to the new identifier instead of adding a second match.
intptr_t serviceRegister(const uintptr_t a[8]) {
    const unsigned app = static_cast<unsigned>(a[0]);
    const uintptr_t intf = a[1];
    const bool ext = (a[2] & 0xFF) != 0;
    const uintptr_t id = a[3];
    const uintptr_t req = a[4];
    // The arguments are compared at full pointer width, before any narrowing, so a huge value
    // cannot wrap into the valid range. The identifier limit is 29 bits for extended and 11 bits
    // for standard frames.
    if (intf >= KERNEL_CAN_INTF || req >= KERNEL_CAN_REQUESTS ||
        id > (ext ? 0x1FFFFFFFu : 0x7FFu)) {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    AppCan* c = appOf(app);
    if (c == nullptr) {
        return -1;
    }
    const uint32_t k = key(static_cast<uint32_t>(intf), ext, static_cast<uint32_t>(id));
    // The old key must be removed before keyOf is overwritten, or its entry could no longer be
    // found. The count stays the same for a replacement.
    if (c->used[req]) {
        unmatch(app, static_cast<uint32_t>(req), c->keyOf[req]);
    } else {
        c->count++;
    }
    c->used[req] = true;
    c->keyOf[req] = k;
    g_match.emplace(k, std::make_pair(app, static_cast<uint32_t>(req)));
    return 0;
}

// A result of 0 means the frame was accepted and logged; it does not depend on a bus being joined
// or on what the bus does with the frame.
intptr_t serviceSend(const uintptr_t a[8]) {
    CanFrame f;
    const uintptr_t intf = a[0];
    f.ext = (a[1] & 0xFF) != 0;
    const uintptr_t id = a[2];
    const uintptr_t dlc = a[3];
    const uint8_t* data = reinterpret_cast<const uint8_t*>(a[4]);
    f.fd = (a[5] & 0xFF) != 0;
    f.brs = f.fd && (a[6] & 0xFF) != 0;
    // A classic frame allows length codes up to 8, FD up to 15. A null data pointer is accepted
    // only with length code 0.
    bool ok = intf < KERNEL_CAN_INTF && id <= (f.ext ? 0x1FFFFFFFu : 0x7FFu) &&
              dlc <= (f.fd ? 15u : 8u) && (data != nullptr || dlc == 0);
    {
        std::lock_guard<std::mutex> g(g_lock);
        bool active = false;
        // The call carries no application number, so one active application is enough to permit
        // sending for the whole process.
        for (auto& [n, c] : g_apps) {
            active = active || c->active;
        }
        if (!ok || !active) {
            g_stats.txRefused++;
            return -1;
        }
        f.intf = static_cast<uint8_t>(intf);
        f.id = static_cast<uint32_t>(id);
        f.dlc = static_cast<uint8_t>(dlc);
        // The length code is not the byte count for FD frames: code 9 stands for 12 bytes and 15
        // for 64. The caller's buffer must hold the converted length.
        f.len = canDlcToLen(f.dlc);
        if (f.len != 0) {
            std::memcpy(f.data, data, f.len);
        }
        g_tx.push_back(KernelCanTx{rtosMonoNs(), f});
        if (g_tx.size() > kTxLogMax) {
            g_tx.pop_front();
        }
        g_stats.txFrames++;
        // The observer runs with g_lock held, so it must not call functions of this service that
        // take the lock, such as kernelCanStats or kernelCanTxLog; that would deadlock.
        if (g_txObserver != nullptr) {
            g_txObserver(f, g_txObserverCtx);
        }
    }
    std::lock_guard<std::mutex> b(g_busLock);
    if (g_bus != nullptr) {
        g_bus->send(f);
    } else if (g_sock != nullptr) {
        g_sock->send(f);
    }
    return 0;
}

// The record: ten pointer-sized words: 0 bit rate, 1 sample point (f32 bits), 2 jump width (low
// byte), 3 and 4 the addresses where the accepted sample point (f32) and jump width (u8) are
// written back; 5 to 9 zero.
intptr_t serviceBitTiming(const uintptr_t a[8]) {
    const uintptr_t intf = a[1];
    const uintptr_t* rec = reinterpret_cast<const uintptr_t*>(a[2]);
    if (intf >= KERNEL_CAN_INTF || rec == nullptr) {
        return -1;
    }
    const uintptr_t bitrate = rec[0];
    // The sample point travels as the raw bits of a float in the low 32 bits of the word:
    // 0x3F000000 is 0.5. Copying the bytes reinterprets them without a numeric conversion.
    const uint32_t spBits = static_cast<uint32_t>(rec[1]);
    float sp = 0;
    std::memcpy(&sp, &spBits, sizeof sp);
    const uint8_t sjw = static_cast<uint8_t>(rec[2] & 0xFF);
    // The range test is written as a negation so that NaN, for which both comparisons are false,
    // is refused as well.
    if (bitrate == 0 || bitrate > kBitrateMax || !(sp > 0.0f && sp < 1.0f) || sjw == 0) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_bitrate[intf] = static_cast<uint32_t>(bitrate);
    }
    // Either address may be zero when the caller does not want the value back. Only the bit rate
    // is kept; the sample point and jump width are returned unchanged.
    if (rec[3] != 0) {
        std::memcpy(reinterpret_cast<void*>(rec[3]), &sp, sizeof sp);
    }
    if (rec[4] != 0) {
        *reinterpret_cast<uint8_t*>(rec[4]) = sjw;
    }
    return 0;
}

intptr_t serviceActivate(const uintptr_t a[8]) {
    std::lock_guard<std::mutex> g(g_lock);
    AppCan* c = appOf(static_cast<unsigned>(a[0]));
    if (c == nullptr) {
        return -1;
    }
    c->active = true;
    return 0;
}

// Builds the message once: request number at byte 0, length code at 4, data from 8. The zeroed
// buffer supplies the padding, and only the request number changes between matches. Runs on the
// bus thread or on the caller of kernelCanInject.
void deliver(const CanFrame& f) {
    uint8_t msg[KERNEL_CAN_MSG_SIZE] = {};
    const uint32_t dlc = f.dlc;
    std::memcpy(msg + 4, &dlc, 4);
    const uint8_t len = f.len > 64 ? 64 : f.len;
    std::memcpy(msg + 8, f.data, len);
    std::lock_guard<std::mutex> g(g_lock);
    // Counted before any filtering, so rxFrames includes frames nobody registered for. One frame
    // with three matches and room for two messages adds 1 to rxFrames, 2 to rxQueued and 1 to
    // rxOverflow.
    g_stats.rxFrames++;
    // Remote and error frames carry no data for a receive request: the request gets data
    // frames of its identifier only, classic or FD alike.
    if (f.intf >= KERNEL_CAN_INTF || f.rtr || f.err) {
        return;
    }
    auto range = g_match.equal_range(key(f.intf, f.ext != 0, f.id));
    for (auto it = range.first; it != range.second; ++it) {
        AppCan* c = appOf(it->second.first);
        if (c == nullptr || !c->active || c->q == nullptr) {
            continue;
        }
        const uint32_t req = it->second.second;
        std::memcpy(msg, &req, 4);
        // NO_WAIT matters because g_lock is held: waiting for a slow reader here would stall every
        // send and registration.
        if (msgQSend(c->q, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL) == OK) {
            g_stats.rxQueued++;
        } else {
            g_stats.rxOverflow++;
        }
    }
}

// Counts and logs what the bus lost since the last look, at most once a second.
void noteLost(CanBusUdp* bus, uint64_t* logged, uint64_t* lastLogNs) {
    const uint64_t lost = bus->lost();
    if (lost == *logged) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_stats.busLost = lost;
    }
    const uint64_t now = rtosMonoNs();
    // The logged total advances only when a line is printed, so losses within the quiet second add
    // up. With 5 lost and printed, then 3 more shortly after, busLost becomes 8 at once and a
    // later pass prints 3 lost, 8 in all.
    if (*lastLogNs == 0 || now - *lastLogNs >= 1000000000ull) {
        kernelConsole("kernel CAN: %llu frames lost on the bus (%llu in all)",
                      static_cast<unsigned long long>(lost - *logged),
                      static_cast<unsigned long long>(lost));
        *logged = lost;
        *lastLogNs = now;
    }
}

void busThread(CanBusUdp* bus) {
    if (bus->receiveBufferBytes() < canBusReceiveBufferWanted()) {
        kernelConsole(
            "kernel CAN: bus receive buffer %d bytes of %d (host limit net.core.rmem_max)",
            bus->receiveBufferBytes(), canBusReceiveBufferWanted());
    }
    uint64_t logged = 0;
    uint64_t lastLogNs = 0;
    while (!g_busStop.load()) {
        CanLogRecord rec;
        const int r = bus->receive(&rec, 50);
        // Runs on every pass, also when no frame came, so losses held back by the one-second limit
        // are still printed after traffic stops.
        noteLost(bus, &logged, &lastLogNs);
        if (r == 1) {
            deliver(rec.frame);
        } else if (r == -2) {
            std::lock_guard<std::mutex> g(g_lock);
            g_stats.rxRefused++;
        } else if (r == -1) {
            // Ends the thread but leaves g_bus set; the object is freed by kernelCanStop after the
            // join.
            return;
        }
    }
}

void sockThread(CanBusSocketCan* sock) {
    while (!g_busStop.load()) {
        CanFrame f;
        const int r = sock->receive(&f, 50);
        if (r == 1) {
            deliver(f);
        } else if (r == -1) {
            return;
        }
    }
}

}  // namespace

void kernelCanStart(unsigned app) {
    kernelRegisterBuiltinServices();
    {
        std::lock_guard<std::mutex> g(g_lock);
        AppCan* c = appOf(app);
        if (c == nullptr) {
            g_apps[app] = std::make_unique<AppCan>();
            c = g_apps[app].get();
        }
        // After kernelCanStop the entry survives without a queue, so a restart opens a new one and
        // keeps the registrations and activation.
        if (c->q == nullptr) {
            const std::string name = "/msgQ_RX_Can_" + std::to_string(app);
            c->q = msgQOpen(name.c_str(), KERNEL_CAN_QUEUE_DEPTH, KERNEL_CAN_MSG_SIZE, MSG_Q_FIFO,
                            OM_CREATE, nullptr);
            if (c->q == nullptr) {
                kernelConsole("kernel CAN: could not create %s", name.c_str());
            }
        }
    }
    std::lock_guard<std::mutex> b(g_busLock);
    const char* setting = std::getenv("UNIT_CAN_BUS");
    // One bus serves all applications, so a start for a second application only adds its queue.
    // After a failed open both pointers are still null, and the next start tries again.
    if (g_bus != nullptr || g_sock != nullptr || setting == nullptr || setting[0] == '\0') {
        return;
    }
    std::string error;
    if (std::strncmp(setting, "socketcan:", 10) == 0) {
        auto* sock = new CanBusSocketCan;
        if (!sock->open(setting, &error)) {
            kernelConsole("kernel CAN: %s not bridged: %s", setting, error.c_str());
            delete sock;
            return;
        }
        g_sock = sock;
        // Must precede the thread's creation: a previous kernelCanStop leaves the flag true, and
        // the new thread would exit at once.
        g_busStop.store(false);
        g_busThread = std::thread(sockThread, sock);
        return;
    }
    auto* bus = new CanBusUdp;
    if (!bus->open(setting, &error)) {
        kernelConsole("kernel CAN: bus %s not joined: %s", setting, error.c_str());
        delete bus;
        return;
    }
    g_bus = bus;
    g_busStop.store(false);
    g_busThread = std::thread(busThread, bus);
}

// The order matters. Clearing the pointers first makes later sends skip the bus, joining ends the
// thread's use of its raw pointer, and only then are the objects deleted. The queues close last,
// under g_lock, so that an injected frame finds either an open queue or null.
void kernelCanStop() {
    CanBusUdp* bus = nullptr;
    CanBusSocketCan* sock = nullptr;
    {
        std::lock_guard<std::mutex> b(g_busLock);
        bus = g_bus;
        sock = g_sock;
        g_bus = nullptr;
        g_sock = nullptr;
    }
    g_busStop.store(true);
    if (g_busThread.joinable()) {
        g_busThread.join();
    }
    delete bus;
    delete sock;
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& [n, c] : g_apps) {
        if (c->q != nullptr) {
            msgQClose(c->q);
            c->q = nullptr;
        }
    }
}

void kernelCanInject(const CanFrame& f) {
    deliver(f);
}

std::vector<KernelCanTx> kernelCanTxLog() {
    std::lock_guard<std::mutex> g(g_lock);
    return std::vector<KernelCanTx>(g_tx.begin(), g_tx.end());
}

void kernelCanTxLogClear() {
    std::lock_guard<std::mutex> g(g_lock);
    g_tx.clear();
}

KernelCanStats kernelCanStats() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_stats;
}

uint32_t kernelCanBitrate(unsigned intf) {
    std::lock_guard<std::mutex> g(g_lock);
    return intf < KERNEL_CAN_INTF ? g_bitrate[intf] : 0;
}

bool kernelCanActive(unsigned app) {
    std::lock_guard<std::mutex> g(g_lock);
    AppCan* c = appOf(app);
    return c != nullptr && c->active;
}

unsigned kernelCanRegistrations(unsigned app) {
    std::lock_guard<std::mutex> g(g_lock);
    AppCan* c = appOf(app);
    return c == nullptr ? 0 : c->count;
}

// Queues with their waiting messages, the joined bus and the observer stay. The used flags must be
// cleared along with g_match, or a new registration would pass for a replacement and not be
// counted.
void kernelCanReset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_match.clear();
    for (auto& [n, c] : g_apps) {
        c->active = false;
        c->count = 0;
        std::memset(c->used, 0, sizeof c->used);
    }
    g_tx.clear();
    g_stats = KernelCanStats{};
    std::memset(g_bitrate, 0, sizeof g_bitrate);
}

// Function and context change together under the lock that serviceSend holds during the call. Once
// this returns, the previous observer is no longer running and its context can be released,
// provided nothing else uses it.
void kernelCanSetTxObserver(void (*observer)(const CanFrame& f, void* ctx), void* ctx) {
    std::lock_guard<std::mutex> g(g_lock);
    g_txObserver = observer;
    g_txObserverCtx = ctx;
}

void kernelServiceCan() {
    kernelRegisterService(KSYS_CAN_REGISTER_RX, serviceRegister);
    kernelRegisterService(KSYS_CAN_SEND, serviceSend);
    kernelRegisterService(KSYS_CAN_BITTIMING, serviceBitTiming);
    kernelRegisterService(KSYS_CAN_ACTIVATE, serviceActivate);
}
