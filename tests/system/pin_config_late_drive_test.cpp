// The pin configuration of a running unit (the test process runs the unit's start-up itself, so
// that it can hold the configuration drive back): a "cfg:" drive that comes only after the
// start-up still has its changed pin_cfg.xml read, stored and the unit stopped for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "frame/nvram_dbs.h"
#include "inputs/pin_config.h"
#include "platform/kernel/kernel_board.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

bool logged(const std::string& root, const char* text) {
    return readLog(root).find(text) != std::string::npos;
}

TEST(PinConfigLateDrive, ChangedFileOnADriveThatComesLateIsStillRead) {
    TempRoot tr("pin_late");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    ASSERT_TRUE(unitRootPrepare(tr.root.c_str()));
    kernelDriveSetMounted("cfg:", false);
    InProcessUnit unit(tr.root);
    ASSERT_TRUE(waitUntil([&] { return logged(tr.root, "Startup rvt: took"); }, 60000))
        << readLog(tr.root);
    EXPECT_FALSE(logged(tr.root, "pinConfig_init_task()")) << "read before the drive was there";

    // The drive arrives with a file that moves speed input 2 onto pin 2.
    std::ofstream(tr.root + "/cfg/pin_cfg.xml")
        << "<?xml version=\"1.0\"?>\n<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"REV02\"/>\n"
           "</PinCfgs>\n</PinCfgs>\n";
    kernelDriveSetMounted("cfg:", true);
    EXPECT_TRUE(waitUntil([&] {
        return logged(tr.root, "pinConfig has changed - updating NV copy and restarting");
    })) << readLog(tr.root);
    pin_cfg_t stored{};
    ASSERT_EQ(nvram_dbs_read(20, 0, &stored, sizeof stored), 16);
    EXPECT_EQ(stored.revEnabled[1], 1);
    EXPECT_EQ(stored.anaEnabled[1], 0);
}

}  // namespace
