// Addresses of the signal and adaptation pages that tools, CAN and logging configurations name:
// every place tools and peers rely on, against the one layout and the
// measurement path a tool's address takes.
#include "frame/cal_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/seram.h"
#include "frame/seram_meas.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

struct Place {
    const char* name;
    uint32_t virt;  // virtual address of the entry
    uint32_t size;  // bytes
};

TEST(CalLayout, FixedPlacesOfThePages) {
    const Place places[] = {
        {"EPKID_FOR_APP", 0x00020, 33},          // identification text
        {"ENGID", 0x00044, 16},                  // first object of the data page
        {"RtpIndex", 0x40000, 4},                // first word of the signal page
        {"memory_canin", 0x401C0, 4000},         // CAN input cell i at 0x401C0 + 4 * i
        {"usb_serial", 0x60000, 20},             // volatile adaptation page, first 20 bytes
        {"adjust_data_nv_copy", 0x60014, 7168},  // 256 adjustment records of 28 bytes
    };
    for (const Place& p : places) {
        const CalLayoutEntry* e = calLayoutFind(p.name);
        ASSERT_NE(e, nullptr) << p.name;
        EXPECT_EQ(e->virt, p.virt) << p.name;
        EXPECT_EQ(e->size, p.size) << p.name;
    }
    EXPECT_EQ(CALVA_memory_canin, 0x401C0u);
    EXPECT_EQ(sizeof cal_memory_canin() / sizeof cal_memory_canin()[0], 1000u);

    // Page bounds: every entry lies inside its page.
    struct Bounds {
        CalPage page;
        uint32_t start, end;
    };
    const Bounds bounds[] = {
        {CAL_PAGE_SIG, 0x40000, 0x419B4},
        {CAL_PAGE_ADAPT, 0x50000, 0x5002C},
        {CAL_PAGE_ADAPTV, 0x60000, 0x61C18},
    };
    for (const Bounds& b : bounds) {
        for (size_t i = 0; i < calLayoutCount; ++i) {
            const CalLayoutEntry& e = calLayoutTable[i];
            if (e.page != b.page)
                continue;
            EXPECT_GE(e.virt, b.start) << e.name;
            EXPECT_LE(e.virt + e.size, b.end) << e.name;
        }
    }
    EXPECT_EQ(SERAM_SIG_START + SERAM_SIG_SIZE, 0x419B4u);
    EXPECT_EQ(SERAM_ADAPT_START + SERAM_ADAPT_SIZE, 0x5002Cu);
    EXPECT_EQ(SERAM_ADAPTV_START + SERAM_ADAPTV_SIZE, 0x61C18u);

    // Nothing else shares a byte with the CAN input cells.
    for (size_t i = 0; i < calLayoutCount; ++i) {
        const CalLayoutEntry& e = calLayoutTable[i];
        if (std::string(e.name) == "memory_canin")
            continue;
        const bool overlaps = e.virt < 0x401C0 + 4000 && e.virt + e.size > 0x401C0;
        EXPECT_FALSE(overlaps) << e.name << " at 0x" << std::hex << e.virt;
    }
}

TEST(CalLayout, CanInputCellIsMeasuredAtItsAddress) {
    // A tool, a CAN output signal or a logging list that names cell i by its address reads that
    // cell, not a neighbour's bytes.
    testUnitRoot();
    for (uint32_t i : {0u, 1u, 499u, 999u}) {
        cal_memory_canin()[i] = 0xC0DE0000u + i;
        SeramMeasHandle h{};
        seramMeasSetupMeas((0x2Cu << 24) | (0x401C0u + 4 * i), 1, &h);
        uint32_t v = 0;
        seramMeasCopy(reinterpret_cast<uint8_t*>(&v), 4, &h);
        EXPECT_EQ(v, 0xC0DE0000u + i) << "cell " << i;
    }
}

}  // namespace
