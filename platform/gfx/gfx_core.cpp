// The simulated graphics core behind the level-1 layer.
#include "platform/gfx/gfx_core.h"

#include <atomic>
#include <mutex>

#include "platform/fpga/fpga.h"
#include "platform/kernel/kernel_irq.h"

namespace {

// Stands in for the core with a table of atomic registers and a table of callbacks that play the
// part of display lists. A caller gets a list address from gfxCoreAddList and writes it to the
// start register; writeReg then runs the callback on the writing thread, so the list has ended
// before the write returns. Completion is left as a flag in the status register and announced by
// an interrupt. g_lock guards the list slots only.
constexpr unsigned kRegisters = 64;
constexpr unsigned kListsMax = 32;

struct List {
    GfxCoreList run = nullptr;
    void* context = nullptr;
};

std::mutex g_lock;
List g_lists[kListsMax];
std::atomic<uint32_t> g_regs[kRegisters];
std::atomic<uint32_t> g_listsRun{0};

// The address of list slot i: a word-aligned value inside the core's own list space.
constexpr uint32_t kListSpace = 0x00100000u;
uint32_t listAddress(unsigned slot) {
    // Slot 0 lies at 0x00100010, so no slot has address 0, which means "table full" to callers and
    // is ignored by writeReg.
    return kListSpace + 16u * (slot + 1);
}

void finished(uint32_t status) {
    // The flag is set before the interrupt is raised, so that whoever reads the control register
    // on the interrupt finds it.
    g_regs[GFX_REG_STATUS].fetch_or(status);
    kernelRaiseInterrupt(GFX_CORE_IRQ);
}

void runList(uint32_t address) {
    // The slot is copied under the lock and run outside it, so a callback may add or remove lists
    // without deadlock.
    List l;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (address < kListSpace || (address - kListSpace) % 16 != 0) {
            return;
        }
        // The address kListSpace itself wraps to a huge slot number here and is turned away by the
        // range check below.
        const uint32_t slot = (address - kListSpace) / 16 - 1;
        if (slot >= kListsMax) {
            return;
        }
        l = g_lists[slot];
    }
    // An empty slot still counts as a run and still signals its end.
    if (l.run != nullptr) {
        l.run(l.context);
    }
    ++g_listsRun;
    finished(GFX_STATUS_DLIST_DONE);
}

uint32_t readReg(uintptr_t offset) {
    const unsigned n = static_cast<unsigned>(offset / 4);
    if (n == GFX_REG_IRQCTL) {
        // What the kernel part reads on the interrupt: the finished flags.
        return g_regs[GFX_REG_STATUS].load() &
               (GFX_STATUS_ENUM_DONE | GFX_STATUS_DLIST_DONE | 0x40u);
    }
    return n < kRegisters ? g_regs[n].load() : 0;
}

void writeReg(uintptr_t offset, uint32_t value) {
    const unsigned n = static_cast<unsigned>(offset / 4);
    if (n >= kRegisters) {
        return;
    }
    if (n == GFX_REG_IRQCTL) {
        // 0x4 clears the enumeration flag, 0x8 the display-list flag (and the test-only 0x40).
        uint32_t clear = 0;
        if ((value & 0x4u) != 0) {
            clear |= GFX_STATUS_ENUM_DONE | 0x40u;
        }
        if ((value & 0x8u) != 0) {
            clear |= GFX_STATUS_DLIST_DONE;
        }
        g_regs[GFX_REG_STATUS].fetch_and(~clear);
        g_regs[n] = value;
        return;
    }
    g_regs[n] = value;
    if (n == GFX_REG_DLISTSTART && value != 0) {
        runList(value);
    }
}

}  // namespace

void gfxCoreEnsure() {
    static std::once_flag once;
    std::call_once(once,
                   [] { fpgaRegisterBlock(GFX_CORE_BASE, kRegisters * 4, readReg, writeReg); });
}

uint32_t gfxCoreAddList(GfxCoreList run, void* context) {
    std::lock_guard<std::mutex> g(g_lock);
    for (unsigned i = 0; i < kListsMax; ++i) {
        if (g_lists[i].run == nullptr) {
            g_lists[i] = List{run, context};
            return listAddress(i);
        }
    }
    return 0;
}

void gfxCoreRemoveList(uint32_t address) {
    std::lock_guard<std::mutex> g(g_lock);
    for (unsigned i = 0; i < kListsMax; ++i) {
        if (listAddress(i) == address) {
            g_lists[i] = List{};
        }
    }
}

bool gfxCoreRaise(uint32_t status) {
    gfxCoreEnsure();
    g_regs[GFX_REG_STATUS].fetch_or(status);
    return kernelRaiseInterrupt(GFX_CORE_IRQ);
}

uint32_t gfxCoreListsRun() {
    return g_listsRun.load();
}
