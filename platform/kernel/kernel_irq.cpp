// Interrupt-to-queue connection (service 2695).
#include "platform/kernel/kernel_irq.h"

#include <cstring>
#include <mutex>

#include "platform/fpga/fpga.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

// Routes simulated interrupts into message queues through a table indexed by interrupt number. A
// connect call stores a queue name and four words in an entry; raising that number later opens the
// queue by name, builds a 4-byte message and sends it without waiting. One mutex guards the table,
// and the queue must exist by the time the interrupt is raised.
constexpr size_t kQueueNameMax = 63;

struct Connection {
    std::string queue;
    uintptr_t words[4] = {};
    MSG_Q_ID q = nullptr;  // opened on the first interrupt
};

std::mutex g_lock;
Connection g_irq[KERNEL_IRQ_MAX];

intptr_t serviceConnect(const uintptr_t args[8]) {
    const char* name = reinterpret_cast<const char*>(args[1]);
    const uintptr_t irq = args[2];
    if (name == nullptr || irq >= KERNEL_IRQ_MAX) {
        return -1;
    }
    size_t len = 0;
    // Reads at most 64 bytes: a 63-character name passes, while 64 characters without a NUL end
    // the scan at 64 and are refused.
    while (len <= kQueueNameMax && name[len] != '\0') {
        ++len;
    }
    if (len == 0 || len > kQueueNameMax) {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    Connection& c = g_irq[irq];
    // The cached handle belongs to the previous connection; dropping it makes the next interrupt
    // open the queue named now.
    if (c.q != nullptr) {
        msgQClose(c.q);
        c.q = nullptr;
    }
    c.queue.assign(name, len);
    for (int i = 0; i < 4; ++i) {
        c.words[i] = args[3 + i];
    }
    return 0;
}

}  // namespace

bool kernelRaiseInterrupt(unsigned irq) {
    if (irq >= KERNEL_IRQ_MAX) {
        return false;
    }
    std::lock_guard<std::mutex> g(g_lock);
    Connection& c = g_irq[irq];
    if (c.queue.empty()) {
        return false;
    }
    if (c.q == nullptr) {
        // Mode 0 opens without creating. A failed open leaves the handle null, so the next
        // interrupt tries again.
        c.q = msgQOpen(c.queue.c_str(), 0, 0, MSG_Q_FIFO, 0, nullptr);
        if (c.q == nullptr) {
            return false;
        }
    }
    uint32_t msg = irq;
    if (c.words[1] != 0) {
        msg = fpgaRead32(c.words[1]);
        if (c.words[3] != 0) {
            fpgaWrite32(c.words[1], static_cast<uint32_t>(c.words[3]));
        }
    }
    return msgQSend(c.q, &msg, sizeof(msg), NO_WAIT, MSG_PRI_NORMAL) == OK;
}

std::string kernelInterruptQueue(unsigned irq) {
    if (irq >= KERNEL_IRQ_MAX) {
        return {};
    }
    std::lock_guard<std::mutex> g(g_lock);
    return g_irq[irq].queue;
}

void kernelInterruptReset() {
    std::lock_guard<std::mutex> g(g_lock);
    for (Connection& c : g_irq) {
        if (c.q != nullptr) {
            msgQClose(c.q);
        }
        c = Connection{};
    }
}

void kernelServiceInterrupt() {
    kernelRegisterService(KSYS_INTR_CONNECT, serviceConnect);
}
