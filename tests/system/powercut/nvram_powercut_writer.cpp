// Helper of the NVRAM power-cut test. Boots the store on a unit root and either
//   write ROOT SEED [tear]  writes a fixed set of items, generation after generation, until it is
//                           killed ("tear": the simulated kernel stores only a prefix of a random
//                           later write and then cuts the power itself)
//   once ROOT               writes one generation and exits
//   check ROOT              reads every item and prints "gen g0 g1 ..." (exit 0), or the first
//                           fault it finds (exit 1): an item without a valid mirror, an item whose
//                           content is not one whole generation, or generations that no
//                           sequence of whole writes in order can leave behind (every run
//                           writes the items in order with a generation above all stored ones,
//                           so the generations never rise along the order).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "frame/nvram_dbs.h"
#include "platform/kernel/unit_root.h"

void kernelNvramTearWrite(unsigned skipWrites, size_t prefixBytes, bool powerOff);

namespace {

struct Item {
    uint32_t id, index, size;
    bool lowprio;
};
// Written in this order in every generation.
constexpr Item kItems[] = {
    {0, 0, 6, false},   {2, 5, 6, false},    {7, 100, 32, false}, {10, 0, 256, false},
    {21, 3, 40, false}, {256, 19, 20, true}, {258, 0, 4, false},  {262, 9, 20, false},
};
constexpr int kN = sizeof kItems / sizeof kItems[0];

void pattern(const Item& it, uint32_t g, uint8_t* out) {
    for (uint32_t i = 0; i < it.size; ++i)
        out[i] = static_cast<uint8_t>(g * 131u + i * 17u + it.id);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(g >> (8 * i));
}

// Generation of an item, -1 for no valid mirror, -2 for content that is not one generation.
int64_t readGen(const Item& it) {
    uint8_t buf[256], want[256];
    if (nvram_dbs_read(static_cast<int32_t>(it.id), it.index, buf, it.size) !=
        static_cast<int32_t>(it.size)) {
        return -1;
    }
    uint32_t g = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                 static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
    pattern(it, g, want);
    return std::memcmp(buf, want, it.size) == 0 ? g : -2;
}

bool writeGen(uint32_t g) {
    uint8_t buf[256];
    for (const Item& it : kItems) {
        pattern(it, g, buf);
        int32_t n = it.lowprio ? nvram_dbs_write_lowprio(it.id, it.index, buf, it.size)
                               : nvram_dbs_write(it.id, it.index, buf, it.size);
        if (n != static_cast<int32_t>(it.size))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: nvram_powercut_writer write|once|check ROOT [SEED [tear]]\n");
        return 2;
    }
    std::string mode = argv[1];
    if (!unitRootPrepare(argv[2]) || nvram_dbs_init() != 1) {
        std::printf("FAIL init\n");
        return 1;
    }
    if (mode == "check") {
        int64_t g[kN];
        std::string line = "gen";
        for (int i = 0; i < kN; ++i) {
            g[i] = readGen(kItems[i]);
            if (g[i] < 0) {
                std::printf("FAIL item %u index %u: %s\n", kItems[i].id, kItems[i].index,
                            g[i] == -1 ? "no valid mirror" : "mixed content");
                return 1;
            }
            line += ' ';
            line += std::to_string(g[i]);
        }
        for (int i = 1; i < kN; ++i) {
            if (g[i] > g[i - 1]) {
                std::printf("FAIL generations out of order: %s\n", line.c_str());
                return 1;
            }
        }
        std::printf("%s\n", line.c_str());
        return 0;
    }
    int64_t start = 0;
    for (const Item& it : kItems) {
        int64_t g = readGen(it);
        if (g > start)
            start = g;
    }
    if (mode == "once")
        return writeGen(static_cast<uint32_t>(start + 1)) ? 0 : 1;
    unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
    if (argc > 4 && std::strcmp(argv[4], "tear") == 0) {
        std::mt19937 rng(seed);
        unsigned skip = rng() % (3 * kN);
        size_t prefix = rng() % 261;  // up to a whole mirror of the largest item
        kernelNvramTearWrite(skip, prefix, true);
    }
    std::printf("R\n");
    std::fflush(stdout);
    for (uint32_t g = static_cast<uint32_t>(start + 1);; ++g) {
        if (!writeGen(g)) {
            std::printf("FAIL write\n");
            return 1;
        }
    }
}
