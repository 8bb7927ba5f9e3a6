// Model-code host: partitions found through the kernel's symbol lookup (this program exports two
// hooks; partition 3 is absent), the wiring order, the initial round slowest raster first, a
// rejected conversion table, and the digital model inputs.
#include "compute/simulink_host.h"
#include "compute/simulink_host_test_seams.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/seram_meas.h"
#include "frame/seram_meas_test_seams.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

std::vector<std::string> g_calls;
bool g_rejectP2 = false;

template <int P, int S>
void step() {
    g_calls.push_back("P" + std::to_string(P) + ":" + std::to_string(S));
}
template <int P>
void init(int32_t arg) {
    g_calls.push_back("P" + std::to_string(P) + ":init" + std::to_string(arg));
}
template <int P>
void eventInit() {
    g_calls.push_back("P" + std::to_string(P) + ":event");
}

template <int P>
void* stepOf(uint32_t slot) {
    using F = void (*)();
    static const F steps[] = {step<P, 0>, step<P, 1>, step<P, 2>, step<P, 3>, step<P, 4>,
                              step<P, 5>, step<P, 6>, step<P, 7>, step<P, 8>, step<P, 9>};
    return slot < 10 ? reinterpret_cast<void*>(steps[slot]) : nullptr;
}

float g_var = 0;
ConvEntry g_entries[1] = {{reinterpret_cast<uintptr_t>(&g_var), 0, 0, 0}};
const uint32_t g_count = 1;
const ConvRule g_rules[1] = {{0.5f, 1.0f}};
ConvTableDesc g_table{g_entries, &g_count, g_rules};
ConvTableDesc g_badTable{nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* codegen_hookPartition_P1(uint32_t slot) {
    switch (slot) {
        case SIMULINK_SLOT_INIT:
            return reinterpret_cast<void*>(init<1>);
        case SIMULINK_SLOT_EVENTINIT:
            return reinterpret_cast<void*>(eventInit<1>);
        case SIMULINK_SLOT_CONVTABLE:
            return &g_table;
        case SIMULINK_SLOT_LAPRASTER:
            return reinterpret_cast<void*>(step<1, 16>);
        default:
            return stepOf<1>(slot);
    }
}

// Partition 2 has no initialise entry; its conversion table is rejected on demand.
extern "C" __attribute__((visibility("default"))) void* codegen_hookPartition_P2(uint32_t slot) {
    switch (slot) {
        case SIMULINK_SLOT_EVENTINIT:
            return reinterpret_cast<void*>(eventInit<2>);
        case SIMULINK_SLOT_CONVTABLE:
            return g_rejectP2 ? &g_badTable : nullptr;
        default:
            return slot == 0 || slot == 9 ? stepOf<2>(slot) : nullptr;
    }
}

namespace {

class SimulinkHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        simulink_reset();
        convResetTables();
        g_calls.clear();
        SyslogCapture::drain();
    }
};

TEST_F(SimulinkHostTest, WiresFoundPartitionsAndRunsTheInitialRound) {
    g_rejectP2 = false;
    ASSERT_EQ(simulink_initialize(), 1);
    const std::vector<std::string> want = {
        "P1:init1", "P1:event", "P2:event",  // wiring, partition by partition
        "P1:9",     "P2:9",     "P1:8",     "P1:7", "P1:6", "P1:5",
        "P1:4",     "P1:3",     "P1:2",     "P1:1", "P1:0", "P2:0"};
    EXPECT_EQ(g_calls, want);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "codegen_wrapperInit(): No model initialize!"));
    // The table's rule index now names the program-wide rule.
    EXPECT_FLOAT_EQ(convList[g_entries[0].ruleIndex].factor, 0.5f);

    g_calls.clear();
    callSimulinkFunc(SIMULINK_SLOT_LAPRASTER, 0);
    callSimulinkFunc(0, 0x101);  // low byte: partition index 1
    callSimulinkFunc(0, 2);      // partition 3 is not there
    callSimulinkFunc(3, 1);      // empty slot
    callSimulinkFunc(40, 0);     // outside the table
    EXPECT_EQ(g_calls, (std::vector<std::string>{"P1:16", "P2:0"}));
}

TEST_F(SimulinkHostTest, RejectedConversionTableEndsTheStart) {
    g_rejectP2 = true;
    EXPECT_EQ(simulink_initialize(), 0);
    g_rejectP2 = false;
    // Partition 1 wired, partition 2's event init not run, no initial round.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"P1:init1", "P1:event"}));
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log,
                       "convRegisterVirtualMeasTable(): Registering virtual conversion "
                       "table failed for partition 1"));
    EXPECT_TRUE(logHas(log, "codegen_wrapperInit(): Init failed for Partition 2"));
}

// The partitions are looked up through the kernel's symbol service: a refused lookup is logged
// and the partition counts as absent, and the start goes on without it.
TEST_F(SimulinkHostTest, RefusedSymbolLookupIsLoggedAndLeavesThePartitionOut) {
    g_rejectP2 = false;
    RtpManUsr_setIndex(0);
    kernelFailAlways(KSYS_APPMAN, true);
    const uint8_t result = simulink_initialize();
    kernelFailAlways(KSYS_APPMAN, false);
    EXPECT_EQ(result, 1);
    // No partition wired: the initial round calls nothing.
    EXPECT_TRUE(g_calls.empty());
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log, "AppMan_getSymbolTableValue(0): SysCall failed"));
}

TEST_F(SimulinkHostTest, DigitalModelInputs) {
    simulink_setDigitalIn([](uint32_t ch) -> uint8_t { return ch == 5 || ch == 7 ? 1 : 0; });
    rev_in_rvt_100ms();
    EXPECT_EQ(cal_B_rev1(), 0);
    EXPECT_EQ(cal_B_rev2(), 1);
    EXPECT_EQ(cal_B_rev3(), 0);
    EXPECT_EQ(cal_B_rev4(), 1);
    simulink_setDigitalIn(nullptr);
}

}  // namespace
