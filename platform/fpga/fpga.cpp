// Register blocks reached by process address.
#include "platform/fpga/fpga.h"

#include <mutex>

// The built-in register models (fpga_knobs.cpp).
void fpgaBuiltinBlocks(void (*add)(uintptr_t, size_t, FpgaBlockRead, FpgaBlockWrite));

namespace {

// Routes each 32-bit register access to the block whose address range holds it. find copies the
// matching table entry out under the lock, then fpgaRead32 or fpgaWrite32 calls its accessor with
// the offset from the block's base.
constexpr size_t kBlocksMax = 64;

struct Block {
    uintptr_t base;
    size_t size;
    FpgaBlockRead read;
    FpgaBlockWrite write;
};

std::mutex g_lock;
Block g_blocks[kBlocksMax];
size_t g_count = 0;

void addBlock(uintptr_t base, size_t size, FpgaBlockRead read, FpgaBlockWrite write) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_count < kBlocksMax) {
        g_blocks[g_count++] = Block{base, size, read, write};
    }
}

// The built-in blocks are added on first use, so no start-up order matters.
void ensureBuiltins() {
    static std::once_flag once;
    std::call_once(once, [] { fpgaBuiltinBlocks(addBlock); });
}

bool find(uintptr_t address, Block* out) {
    ensureBuiltins();
    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = g_count; i-- > 0;) {  // newest first
        const Block& b = g_blocks[i];
        // Comparing the offset with the size avoids computing base + size, which could wrap at the
        // top of the address space.
        if (address >= b.base && address - b.base < b.size) {
            *out = b;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t fpgaRead32(uintptr_t processAddress) {
    Block b;
    if (!find(processAddress, &b) || b.read == nullptr) {
        return 0;
    }
    // The lock is already released here, so an accessor may itself access registers.
    return b.read(processAddress - b.base);
}

void fpgaWrite32(uintptr_t processAddress, uint32_t value) {
    Block b;
    if (!find(processAddress, &b) || b.write == nullptr) {
        return;
    }
    b.write(processAddress - b.base, value);
}

void fpgaRegisterBlock(uintptr_t base, size_t size, FpgaBlockRead read, FpgaBlockWrite write) {
    // The built-in blocks must go in first: the newest match wins, so a block added here can cover
    // them.
    ensureBuiltins();
    addBlock(base, size, read, write);
}
