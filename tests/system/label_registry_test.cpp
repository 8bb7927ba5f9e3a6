// The registry of the started unit: the label table's rows under their names, with their
// scaling, and the version the unit's transport announces published for tools.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "bus/meascalinfo.h"
#include "bus/vqscom/basecom2.h"
#include "compute/model/meascalinfo_labels.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

TEST(LabelRegistry, TheStartedUnitHandsOutTheTableRows) {
    TempRoot tr("label_reg");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    InProcessUnit unit(tr.root);
    ASSERT_TRUE(unit.startedWithin());
    for (uint32_t i = 0; i < labelCount; ++i)
        EXPECT_EQ(meascalinfo_getInfo(labelNames[i]), &allmeascalinfo[i]) << labelNames[i];
    const meascalinfo_t* tdisp = meascalinfo_getInfo("tdisp");
    ASSERT_NE(tdisp, nullptr);
    EXPECT_EQ(tdisp->pAdr, 0x25000000u | CALVA_tdisp);
    EXPECT_EQ(tdisp->offset, 40.0f);
    EXPECT_EQ(meascalinfo_measAdr(tdisp) >> 24, static_cast<uint32_t>(app_pid & 0xFF));
    EXPECT_EQ(cal_vqscom_version(), BC2_OWN_VERSION);
}

}  // namespace
