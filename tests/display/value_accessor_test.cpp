// Value accessors of the menu editor: the registry's scaling (raw = sens x physical + offset)
// over every value type, saturation of the integer types, refused writes, and the named-variable
// accessor with its default.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "bus/meascalinfo.h"
#include "bus/variables.h"
#include "display/menu/value_accessor.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

class ValueAccessor : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        ASSERT_EQ(meascalinfo_init(), 1);
        ASSERT_EQ(nvram_dbs_init(), 1);
        variables_ini();
    }
};

// The cell under test: the first eight bytes of the adaptation page's pit-entry latitude.
uint8_t* cell() {
    return reinterpret_cast<uint8_t*>(&cal_menu_pit_entry_lat());
}

TEST_F(ValueAccessor, RegistryScalingSaturationAndRefusals) {
    const uint32_t own = 0x01000000u;  // an owner PID in the top byte is ignored
    const struct {
        uint32_t type;
        float sens, offset;
        double in;
        double raw;   // stored raw value
        double back;  // read back
    } cases[] = {
        {MEASCALINFO_UINT8, 2.0f, 10.0f, 5.0, 20, 5.0},
        {MEASCALINFO_UINT8, 1.0f, 0.0f, 30000.0, 255, 255.0},
        {MEASCALINFO_UINT8, 1.0f, 0.0f, -3.0, 0, 0.0},
        {MEASCALINFO_SINT8, 1.0f, 0.0f, -200.0, -128, -128.0},
        {MEASCALINFO_SINT8, 1.0f, 0.0f, -2.7, -2, -2.0},
        {MEASCALINFO_UINT16, 10.0f, 0.0f, 12.34, 123, 12.3},
        {MEASCALINFO_SINT16, 1.0f, 0.0f, 40000.0, 32767, 32767.0},
        {MEASCALINFO_UINT32, 1.0f, 0.0f, 4000.0, 4000, 4000.0},
        {MEASCALINFO_SINT32, 0.5f, -1.0f, -10.0, -6, -10.0},
        {MEASCALINFO_FLOAT, 1.0f, 0.0f, 47.12345, 47.12345f, 47.12345f},
        {7, 1.0f, 0.0f, 8.123456789, 8.123456789, 8.123456789},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.in));
        memset(cell(), 0, 8);
        const meascalinfo_t rec{own | CALVA_menu_pit_entry_lat, c.type, 1, 0, c.sens, c.offset};
        RamValueAccessor a(rec.pAdr, &rec);
        a.set(c.in);
        double raw = 0;
        switch (c.type) {
            case MEASCALINFO_UINT8:
                raw = *cell();
                break;
            case MEASCALINFO_SINT8:
                raw = static_cast<int8_t>(*cell());
                break;
            case MEASCALINFO_UINT16:
                raw = *reinterpret_cast<uint16_t*>(cell());
                break;
            case MEASCALINFO_SINT16:
                raw = *reinterpret_cast<int16_t*>(cell());
                break;
            case MEASCALINFO_UINT32:
                raw = *reinterpret_cast<uint32_t*>(cell());
                break;
            case MEASCALINFO_SINT32:
                raw = *reinterpret_cast<int32_t*>(cell());
                break;
            case MEASCALINFO_FLOAT:
                raw = *reinterpret_cast<float*>(cell());
                break;
            default:
                memcpy(&raw, cell(), 8);
                break;
        }
        EXPECT_DOUBLE_EQ(raw, c.raw);
        EXPECT_NEAR(a.get(), c.back, 1e-9);
    }

    // Writes that change nothing: a zero slope, NaN, no record, no address, the reference page,
    // an address beyond the area; reads of those give 0.
    const meascalinfo_t flat{CALVA_menu_pit_entry_lat, MEASCALINFO_UINT8, 1, 0, 0.0f, 3.0f};
    const meascalinfo_t u8{CALVA_menu_pit_entry_lat, MEASCALINFO_UINT8, 1, 0, 1.0f, 0.0f};
    const meascalinfo_t ref{CALVA_DISP_EIO_DEBUG, MEASCALINFO_UINT8, 1, 0, 1.0f, 0.0f};
    const meascalinfo_t far{0x00FFFFF0u, MEASCALINFO_UINT32, 1, 0, 1.0f, 0.0f};
    memset(cell(), 7, 8);
    const uint8_t refBefore = cal_DISP_EIO_DEBUG();
    RamValueAccessor(flat.pAdr, &flat).set(9);
    RamValueAccessor(u8.pAdr, &u8).set(std::nan(""));
    RamValueAccessor(u8.pAdr, nullptr).set(9);
    RamValueAccessor(0, &u8).set(9);
    RamValueAccessor(ref.pAdr, &ref).set(refBefore + 1);
    RamValueAccessor(far.pAdr, &far).set(9);
    EXPECT_EQ(*cell(), 7);
    EXPECT_EQ(cal_DISP_EIO_DEBUG(), refBefore);
    EXPECT_EQ(RamValueAccessor(flat.pAdr, &flat).get(), 0.0);
    EXPECT_EQ(RamValueAccessor(far.pAdr, &far).get(), 0.0);
    EXPECT_EQ(RamValueAccessor(u8.pAdr, nullptr).get(), 0.0);

    // The registry's own record of a menu setting.
    const meascalinfo_t* info = meascalinfo_getInfo("menu_pit_entry_lat");
    ASSERT_NE(info, nullptr);
    RamValueAccessor reg(info->pAdr, info);
    reg.set(47.5);
    EXPECT_FLOAT_EQ(cal_menu_pit_entry_lat(), 47.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(reg.get()), 47.5f);
}

TEST_F(ValueAccessor, NamedVariableWithDefault) {
    VariableAccessor a("menu_test_setting", 2.5f);
    EXPECT_DOUBLE_EQ(a.get(), 2.5);
    a.set(7.25);
    EXPECT_DOUBLE_EQ(a.get(), 7.25);
    // A second accessor of an existing variable keeps its value.
    VariableAccessor b("menu_test_setting", 1.0f);
    EXPECT_DOUBLE_EQ(b.get(), 7.25);
}

}  // namespace
