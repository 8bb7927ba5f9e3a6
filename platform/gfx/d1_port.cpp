// Level-1 layer of the graphics driver on the simulated unit: register window, interrupts from
// the kernel part's queue, system memory from the process heap, video memory from the d0 heap.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fpga/fpga.h"
#include "platform/gfx/dave2d.h"
#include "platform/gfx/gfx_core.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

// Connects the driver's level-1 calls to the simulated graphics core, whose registers are reached
// through fpgaWrite32 and fpgaRead32. Starting a display list makes the core raise an interrupt,
// which arrives as a status word in a message queue; the interrupt task acknowledges it, starts
// the next list of an indirect chain or reports completion through the handler and a flag that
// d1_queryirq collects. Handlers, flags and the memory count belong to the process, not to a
// device, and usrdev names the device whose chain the task follows. Open a device before starting
// any list.
constexpr const char* kIsrQueue = "/IsrQ_Dave2D";
constexpr uint32_t kIrqAck = 14;  // enable the display-list interrupt, clear both finished flags
constexpr uintptr_t kIrqCtlAddress = GFX_CORE_BASE + 4 * GFX_REG_IRQCTL;

std::atomic<D1LogSink> g_log{nullptr};

std::atomic<d1_device*> usrdev{nullptr};
MSG_Q_ID dave2d_isrQueue = nullptr;
TASK_ID g_isrTask = TASK_ID_NULL;
std::atomic<int> g_isrCpu{-1};  // the processor the interrupt task is bound to (-1: any)
// These three arrays share the index that slotOf gives: 0 enumeration, 1 break, 2 display list.
std::atomic<d1_irqhandler> g_irq_handler[3];
std::atomic<void*> g_irq_data[3];
std::atomic<uint32_t> g_irq_triggered[3];
std::atomic<uint32_t> g_memcount{8};
std::atomic<uint32_t> reset_time_us{0};

// fmt must hold exactly one %s for arg; text beyond 255 characters is cut.
void logLine(int priority, const char* fmt, const char* arg) {
    char line[256];
    std::snprintf(line, sizeof(line), fmt, arg);
    D1LogSink sink = g_log.load();
    if (sink != nullptr) {
        sink(priority, line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

int slotOf(int kind) {
    switch (kind) {
        case d1_irq_enum:
            return 0;
        case d1_irq_break:
            return 1;
        case d1_irq_dlist:
            return 2;
        default:
            return -1;
    }
}

void writeReg(unsigned n, uint32_t value) {
    fpgaWrite32(GFX_CORE_BASE + 4 * n, value);
}

// The core runs a display list in the task that starts it and raises its interrupt there. On the
// unit the interrupt task, above the drawing task in priority, takes the interrupt at once on the
// same processor; bound to the processor of the starting task it does here too, instead of waking
// on another processor and waking the drawing task back across processors.
void isrTaskFollowsCaller() {
    const int cpu = sched_getcpu();
    // The affinity mask has 32 bits, so higher processor numbers cannot be expressed and leave the
    // binding as it is.
    if (g_isrTask == TASK_ID_NULL || cpu < 0 || cpu >= 32 || g_isrCpu.load() == cpu) {
        return;
    }
    if (taskCpuAffinitySet(g_isrTask, 1u << cpu) == OK) {
        // Recorded only on success, so a failed binding is tried again at the next list start.
        g_isrCpu = cpu;
    }
}

uint32_t nowUs() {
    return static_cast<uint32_t>(rtosMonoNs() / 1000);
}

void d1_dave2d_isrTask() {
    if (dave2d_isrQueue == nullptr) {
        return;
    }
    for (;;) {
        uint32_t status = 0;
        if (msgQReceive(dave2d_isrQueue, &status, sizeof(status), WAIT_FOREVER) < 0) {
            logLine(147, "d1_dave2d_isrTask, error receiving from queue, exiting: %s",
                    rtosErrText(errnoGet()));
            return;
        }
        if ((status & (GFX_STATUS_ENUM_DONE | GFX_STATUS_DLIST_DONE)) == 0) {
            continue;
        }
        // Acknowledge before starting another list: this write clears the finished flags, and done
        // later it could wipe out the completion of the new list.
        writeReg(GFX_REG_IRQCTL, kIrqAck);
        d1_device* dev = usrdev.load();
        if ((status & GFX_STATUS_DLIST_DONE) == 0 || dev == nullptr) {
            continue;
        }
        // For a chain A, B, 0 the first completion starts B and the second finds the 0, so the
        // handler and the flag fire once, after the last list.
        if (dev->indirect != 0 && dev->next != nullptr && *dev->next != 0) {
            const uint32_t list = *dev->next;
            ++dev->next;
            writeReg(GFX_REG_DLISTSTART, list);
            continue;
        }
        d1_irqhandler h = g_irq_handler[2].load();
        if (h != nullptr) {
            h(d1_irq_dlist, nullptr, g_irq_data[2].load());
        }
        // Set after the handler has returned, so a caller that sees the flag in d1_queryirq knows
        // the handler is done.
        g_irq_triggered[2] = 1;
    }
}

bool initIrq(d1_device* dev) {
    // Runs at every open, also when the queue already exists: handlers registered earlier are
    // dropped and must be set again.
    for (int i = 0; i < 3; ++i) {
        g_irq_handler[i] = nullptr;
        g_irq_data[i] = nullptr;
        g_irq_triggered[i] = 0;
    }
    usrdev = dev;
    if (dave2d_isrQueue != nullptr) {
        return true;  // the interrupt path is built once for the process
    }
    dave2d_isrQueue = msgQOpen(kIsrQueue, 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
    if (dave2d_isrQueue == nullptr) {
        logLine(155, "d1_initirq_intern(): msgQOpen failed : %s", rtosErrText(errnoGet()));
        usrdev = nullptr;
        return false;
    }
    g_isrTask = taskSpawn("r_irqD2D", 30, VX_FP_TASK, 10000, d1_dave2d_isrTask);
    if (g_isrTask == TASK_ID_NULL) {
        logLine(147, "d1_initirq_intern(): create %s failed", kIsrQueue);
    }
    gfxCoreEnsure();
    // The queue is connected before the interrupt is enabled below, so that the first completion
    // already has somewhere to go.
    rtpSyscall(KSYS_INTR_CONNECT, 0, reinterpret_cast<uintptr_t>(kIsrQueue), GFX_CORE_IRQ,
               GFX_CORE_BASE, kIrqCtlAddress, 0x30, kIrqAck);
    writeReg(GFX_REG_IRQCTL, kIrqAck);
    return true;
}

}  // namespace

void d1SetLogSink(D1LogSink sink) {
    g_log = sink;
}

d1_device* d1_opendevice(long /*flags*/) {
    // Zeroed memory matters: indirect 0 selects direct list starts and a null next means no chain.
    d1_device* dev = static_cast<d1_device*>(std::calloc(1, sizeof(d1_device)));
    if (dev == nullptr) {
        return nullptr;
    }
    if (!initIrq(dev)) {
        std::free(dev);
        return nullptr;
    }
    return dev;
}

int d1_closedevice(d1_device* dev) {
    if (dev == nullptr) {
        return 0;
    }
    d1_device* expected = dev;
    // Clears usrdev only if it still names this device; one opened later stays registered. The
    // queue and the interrupt task live on for the next open.
    usrdev.compare_exchange_strong(expected, nullptr);
    std::free(dev);
    return 1;
}

int d1_devicesupported(d1_device*, int id) {
    return id == D1_DAVE2D || id == 2 || id == D1_DLISTINDIRECT ? 1 : 0;
}

long d1_deviceclkfreq(d1_device*, int) {
    return 100000000;
}

void d1_setregister(d1_device* dev, int id, int index, long value) {
    if (dev == nullptr) {
        return;
    }
    if (id == D1_DAVE2D) {
        if (index < 0 || index >= 64) {
            return;
        }
        if (index == static_cast<int>(GFX_REG_DLISTSTART) && dev->indirect != 0) {
            // value is the address of a zero-terminated list of display-list addresses
            const uint32_t* list = reinterpret_cast<const uint32_t*>(value);
            if (list == nullptr) {
                return;
            }
            // next must be in place before the register write, because the list may finish and the
            // interrupt task read next before that write returns.
            dev->next = list + 1;
            isrTaskFollowsCaller();
            writeReg(GFX_REG_DLISTSTART, list[0]);
            return;
        }
        if (index == static_cast<int>(GFX_REG_DLISTSTART)) {
            isrTaskFollowsCaller();
        }
        writeReg(static_cast<unsigned>(index), static_cast<uint32_t>(value));
    } else if (id == D1_DLISTINDIRECT) {
        dev->indirect = static_cast<uint32_t>(value);
    }
}

long d1_getregister(d1_device* dev, int id, int index) {
    if (dev == nullptr) {
        return 0;
    }
    if (id == D1_DAVE2D) {
        return index >= 0 && index < 64 ? fpgaRead32(GFX_CORE_BASE + 4u * index) : 0;
    }
    if (id == D1_DLISTINDIRECT) {
        return dev->indirect;
    }
    return 0;
}

int d1_setirqhandler(d1_device*, int kind, d1_irqhandler handler, void* data) {
    const int slot = slotOf(kind);
    if (slot < 0) {
        return slot;
    }
    // Data goes in before the handler, so an interrupt that picks up the new handler does not call
    // it with the previous data.
    g_irq_data[slot] = data;
    g_irq_handler[slot] = handler;
    return slot;
}

d1_irqhandler d1_getirqhandler(d1_device*, int kind) {
    const int slot = slotOf(kind);
    return slot < 0 ? nullptr : g_irq_handler[slot].load();
}

void* d1_getirqdata(d1_device*, int kind) {
    const int slot = slotOf(kind);
    return slot < 0 ? nullptr : g_irq_data[slot].load();
}

int d1_callirqhandler(d1_device*, int kind, void* argument) {
    const int slot = slotOf(kind);
    if (slot < 0) {
        return 0;
    }
    d1_irqhandler h = g_irq_handler[slot].load();
    if (h != nullptr) {
        h(kind, argument, g_irq_data[slot].load());
    }
    // 1 means the kind is known, even when no handler was set; 0 means an unknown kind.
    return 1;
}

int d1_queryirq(d1_device*, int mask, int timeout) {
    // Enumeration and bit 3 cannot be waited for; a mask with nothing else returns at once instead
    // of using up the timeout.
    if ((mask & ~(d1_irq_enum | 0x8)) == 0) {
        return 0;
    }
    // The exchange consumes the flag, so a completion is reported to one caller only. It is a flag
    // and not a count: two completions before a query give one report. Break wins when both are
    // pending.
    auto take = [mask]() -> int {
        if ((mask & d1_irq_break) != 0 && g_irq_triggered[1].exchange(0) != 0) {
            return d1_irq_break;
        }
        if ((mask & d1_irq_dlist) != 0 && g_irq_triggered[2].exchange(0) != 0) {
            return d1_irq_dlist;
        }
        return 0;
    };
    int kind = take();
    if (kind != 0 || timeout == 0) {
        return kind;
    }
    // The wait is bounded: a lost interrupt must not hang the caller.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Polls and yields the processor between tries; 0 after the timeout (in milliseconds) means
    // that nothing arrived.
    while ((kind = take()) == 0 && std::chrono::steady_clock::now() < end) {
        sched_yield();
    }
    return kind;
}

void* d1_allocmem(unsigned int size) {
    // Four bytes in front hold the size for d1_memsize, and the total is rounded up to a multiple
    // of 4: 10 bytes take 16. Widening to size_t first keeps a size near the 32-bit limit from
    // wrapping.
    const size_t total = (static_cast<size_t>(size) + 4 + 3) & ~size_t{3};
    uint32_t* block = static_cast<uint32_t*>(std::malloc(total));
    if (block == nullptr) {
        return nullptr;
    }
    block[0] = size;
    return block + 1;
}

void d1_freemem(void* ptr) {
    if (ptr != nullptr) {
        // Steps back over the size word to the address malloc gave, so only pointers from
        // d1_allocmem may come here.
        std::free(static_cast<uint32_t*>(ptr) - 1);
    }
}

unsigned int d1_memsize(void* ptr) {
    return ptr == nullptr ? 0 : static_cast<uint32_t*>(ptr)[-1];
}

void* d1_allocvidmem(d1_device*, int, unsigned int size) {
    void* block = d0_allocvidmem(size);
    if (block != nullptr) {  // only what was really handed out is counted
        // Counts the requested size plus 8, not the rounded length: 100 bytes add 108.
        g_memcount += size + 8;
    }
    return block;
}

void d1_freevidmem(d1_device*, int, void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    // The size has to be read before the block is freed, as the heap forgets it then.
    const size_t size = d0_vidmemsize(ptr);
    if (size == 0) {
        return;  // not a block of the heap
    }
    g_memcount -= static_cast<uint32_t>(size + 8);
    d0_freevidmem(ptr);
}

int d1_queryvidmem(d1_device*, int, int) {
    return static_cast<int>(g_memcount.load());
}
int d1_queryarchitecture(d1_device*) {
    return 1;
}
void* d1_maptovidmem(d1_device*, void* ptr) {
    // Video memory is ordinary host memory here, so both mappings return the pointer unchanged.
    return ptr;
}
void* d1_mapfromvidmem(d1_device*, void* ptr) {
    return ptr;
}

int d1_copytovidmem(d1_device*, void* dst, const void* src, unsigned int size, int) {
    std::memcpy(dst, src, size);
    return 1;
}

int d1_copyfromvidmem(d1_device*, void* dst, const void* src, unsigned int size) {
    std::memcpy(dst, src, size);
    return 1;
}

int d1_cacheblockflush(d1_device*, int, const void*, unsigned int) {
    return 1;
}
void d1_timerreset() {
    reset_time_us = nowUs();
}
unsigned long d1_timervalue() {
    // Subtracting in 32 bits survives a wrap of the clock: reset at 0xFFFFFFF0 and read at 0x10
    // gives 32 us. Intervals beyond about 71 minutes start again from 0.
    return static_cast<uint32_t>(nowUs() - reset_time_us.load());
}
unsigned long d1_timerres() {
    return 1;
}
unsigned long d1_timerlimit() {
    return 0xFFFFFFFFul;
}
long d1_getversion() {
    return 0x10004;
}
const char* d1_getversionstring() {
    return "V1.4";
}
