// PWM: the call shapes reach the kernel's drivers, the output stage shows the backlight setting.
#include <gtest/gtest.h>

#include "inputs/pwm.h"
#include "platform/fpga/fpga_board.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "tests/frame/syslog_capture.h"

namespace {

class Pwm : public ::testing::Test {
  protected:
    // The call log and the syslog are emptied after the board reset, because the tests check exact
    // numbers of calls and messages.
    void SetUp() override {
        SyslogCapture::startService();
        boardReset();
        kernelFailClear();
        kernelCallLogClear();
        SyslogCapture::reset();
    }
    void TearDown() override { kernelFailClear(); }
};

TEST_F(Pwm, BacklightSettingReachesTheOutputStage) {
    EXPECT_EQ(pwmout_init(), 1u);
    EXPECT_EQ(PwmOut_Set(0, 80.0f, 200.0f), 0);
    const auto log = kernelCallLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].number, KSYS_PWMOUT_CHECK);
    // The call carries the interface in word 1, the function within it in word 2, the result
    // address in word 3 and the number of parameters in word 4: three here, for channel, duty and
    // frequency.
    const KernelCall& set = log[1];
    EXPECT_EQ(set.number, KSYS_PWMOUT_SET);
    EXPECT_EQ(set.args[1], KIF_PWMOUT);
    EXPECT_EQ(set.args[2], 0u);
    EXPECT_EQ(set.args[3], 0u);
    EXPECT_EQ(set.args[4], 3u);
    const BoardPwmOut out = boardPwmOut();
    EXPECT_EQ(out.channel, 0u);
    EXPECT_EQ(out.duty, 80.0f);
    EXPECT_EQ(out.frequency, 200.0f);
    // One call at the output stage shows that the init only checked compatibility and did not set
    // an output itself.
    EXPECT_EQ(out.calls, 1u);
}

TEST_F(Pwm, FailedCompatibilityChecksAreReportedAsZero) {
    // Each failure is tied to its own call number and is used up by one call, so the two inits
    // fail independently and the pwmin_init() at the end succeeds again.
    kernelFailNext(KSYS_PWMOUT_CHECK);
    kernelFailNext(KSYS_PWMIN_CHECK);
    EXPECT_EQ(pwmout_init(), 0u);
    EXPECT_EQ(pwmin_init(), 0u);
    const auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "pwmout_init 0: compatibility check failed");
    EXPECT_EQ(texts[1], "pwmin_init 0: compatibility check failed");
    EXPECT_EQ(pwmin_init(), 1u);
}

TEST_F(Pwm, InputCallsAndTheMissingLowSideDiagnosis) {
    EXPECT_EQ(PwmIn_setActiveEdge(1, 1), 0u);
    EXPECT_EQ(PwmIn_setFrequencyRange(1, 3), 0u);
    EXPECT_EQ(PwmIn_getData(1, 2, 3), 0u);
    EXPECT_EQ(PwmIn_getLevel(1), 0u);
    EXPECT_EQ(PwmIn_ChannelError(1, 5), 0);
    struct Shape {
        unsigned number;
        uintptr_t sub, count;
    };
    // One row per call above, in the same order. The count follows the parameters of the wrapper:
    // PwmIn_getData() passes 3, PwmIn_getLevel() only 1.
    const Shape want[] = {{KSYS_PWMIN_SET, 0, 2},
                          {KSYS_PWMIN_SET, 1, 2},
                          {KSYS_PWMIN_GET, 0, 3},
                          {KSYS_PWMIN_GET, 2, 1},
                          {KSYS_PWMIN_GET, 1, 2}};
    const auto log = kernelCallLog();
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(log[i].number, want[i].number) << i;
        EXPECT_EQ(log[i].args[1], KIF_PWMIN) << i;
        EXPECT_EQ(log[i].args[2], want[i].sub) << i;
        EXPECT_EQ(log[i].args[4], want[i].count) << i;
    }
    EXPECT_EQ(log[4].args[3], 0u);  // the channel error has no result word
    // Starting at 9 shows that all four results are overwritten. The bytes are added as int, so
    // the sum cannot wrap and is 0 only if each of them is 0.
    uint8_t a = 9, b = 9, c = 9, d = 9;
    EXPECT_EQ(pwmdiag_LS_getDiag(3, &a, &b, &c, &d), 0);
    EXPECT_EQ(a + b + c + d, 0);
    EXPECT_EQ(SyslogCapture::texts().back(), "PWM_OUT channel no 3 doesn't exist on this target!");
}

}  // namespace
