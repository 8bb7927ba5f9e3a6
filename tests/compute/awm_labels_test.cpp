// The variable label table taken in by the registry: its rows with their types and scaling, and
// the layout variables it does not name yet behind them.
#include "compute/model/meascalinfo_labels.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

TEST(AwmLabels, RegistryTakesInTheTable) {
    testUnitRoot();
    app_pid = 44;
    SyslogCapture::reset();
    meascalinfo_setLabelTable(meascalinfo_labels_createTable);
    ASSERT_EQ(meascalinfo_init(), 1);
    // Two variables by name: the identification text with its 15 characters at 0x25000020, and a
    // boolean write flag of the data page kept in bit 0.
    const meascalinfo_t* epk = meascalinfo_getInfo("EPKID");
    ASSERT_NE(epk, nullptr);
    EXPECT_EQ(epk->pAdr, 0x25000020u);
    EXPECT_EQ(epk->dType, static_cast<uint32_t>(MEASCALINFO_UINT8));
    EXPECT_EQ(epk->dLength, 15u);
    EXPECT_EQ(meascalinfo_getInfo("epkid_rvt_info")->dLength, 32u);
    const meascalinfo_t* w = meascalinfo_getInfo("CARID_RVT_WRITE");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->pAdr, 0x25000000u | CALVA_CARID_RVT_WRITE);
    EXPECT_EQ(w->bitmask, 1u);
    EXPECT_EQ(w->sens, 1.0f);
    EXPECT_EQ(w->offset, 0.0f);
    EXPECT_EQ(meascalinfo_getInfo("CfgMat_VC_config")->dLength, 32767u);
    EXPECT_EQ(meascalinfo_getInfo("CfgMat_Board_Channel")->dType,
              static_cast<uint32_t>(MEASCALINFO_UINT16));
    EXPECT_EQ(meascalinfo_getInfo("adjust_data_nv_copy")->pAdr, 0x25060014u);
    // A layout variable the table does not name yet is still found, under the own PID.
    const meascalinfo_t* part = meascalinfo_getInfo("partnum");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->pAdr >> 24, 44u);
    // Names are unique and every row's address lies in the calibration area.
    std::set<std::string> names;
    for (uint32_t i = 0; i < labelCount; ++i) {
        EXPECT_TRUE(names.insert(labelNames[i]).second) << labelNames[i];
        EXPECT_LT(allmeascalinfo[i].pAdr & 0xFFFFFF, SERAM_AREA_SIZE);
        EXPECT_EQ(allmeascalinfo[i].pAdr >> 24, 0x25u);
    }
    const auto texts = SyslogCapture::texts();
    bool logged = false;
    for (const auto& t : texts)
        logged = logged || t.rfind("meascalinfo_init: Initialisation of ", 0) == 0;
    EXPECT_TRUE(logged);
}

}  // namespace
