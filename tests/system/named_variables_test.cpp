// Named variables over the runs of a unit: the orderly shutdown ages the slots, so a name that
// a run neither registers nor uses grows one run older in NVRAM (the first run is the test
// process itself, which registers the name; the second is the real process, which does not).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "bus/variables.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

struct Slot {
    char name[VARIABLES_NAME_SIZE];
    float value;
    int32_t state;
};
static_assert(sizeof(Slot) == VARIABLES_RECORD_SIZE);

Slot storedSlot(uint32_t index) {
    nvram_dbs_deinit();
    Slot s{};
    if (nvram_dbs_init() != 1 ||
        nvram_dbs_read(static_cast<int32_t>(nvram_Variables_Elem.id), index, &s, sizeof s) !=
            static_cast<int32_t>(sizeof s))
        s.state = -99;
    return s;
}

TEST(NamedVariables, AShutdownAgesTheNamesTheRunDidNotUse) {
    TempRoot tr("named_vars");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    {
        InProcessUnit unit(tr.root);
        ASSERT_TRUE(waitUntil(
            [&] { return readLog(tr.root).find("Startup rvt: took") != std::string::npos; },
            60000));
        ASSERT_EQ(variables_register("menu_pit_speed"), 1);
        ASSERT_TRUE(variables_write("menu_pit_speed", 60.0f));
    }
    Slot s = storedSlot(0);
    EXPECT_STREQ(s.name, "menu_pit_speed");
    EXPECT_EQ(s.state, 0) << "registered in the run";

    const size_t from = readLog(tr.root).size();
    Child c = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + tr.root});
    ASSERT_GT(c.pid, 0);
    int st = 0;
    ASSERT_FALSE(waitStartup(c.pid, tr.root, from, 60000, 20, &st));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(waitFor(c.pid, 30000), 0);
    removeUnitObjects(tr.root);
    s = storedSlot(0);
    EXPECT_STREQ(s.name, "menu_pit_speed");
    EXPECT_EQ(s.value, 60.0f);
    EXPECT_EQ(s.state, 1) << "one run without use";
}

}  // namespace
