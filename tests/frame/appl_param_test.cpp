// Application parameters and the frame's kernel services against the simulated kernel.
#include "frame/appl_param.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/rtc.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_board.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/unit_root.h"
#include "tests/frame/syslog_capture.h"

namespace {

// Runs the parameter, symbol, EPK, setting, watchdog and clock calls against the simulated kernel
// and checks their return values together with the syslog text they leave. Suite setup starts the
// log capture and prepares a unit root in a temporary directory that the whole suite shares and
// teardown deletes. The kernel and the capture keep their state outside the fixture, so it is
// reset before each test. Failure checks arm one failure with kernelFailNext, make the call and
// then compare the captured lines.
class KernelServicesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SyslogCapture::startService();
        // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
        // The returned pointer refers to this local array, and dir_ keeps its own copy.
        char tmpl[] = "/tmp/frame_appl_param_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        // Assigning a null pointer to a std::string is undefined, so a failed mkdtemp must leave
        // the setup here.
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        ASSERT_TRUE(unitRootPrepare((dir_ + "/unit").c_str()));
    }
    static void TearDownTestSuite() {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void SetUp() override {
        kernelFailClear();
        kernelBoardRecordsClear();
        RtpManUsr_setIndex(0);
        SyslogCapture::reset();
    }
    // Undoes what a test may leave behind, such as an armed failure that no call used up, a
    // watchdog in Shutdown, or index 7 from ParameterReadFailures.
    void TearDown() override {
        kernelFailClear();
        kernelWdogReset();
        RtpManUsr_setIndex(0);
    }
    // Static because the suite hooks are static and gtest builds a new fixture object for each
    // test.
    static std::string dir_;
};
std::string KernelServicesTest::dir_;

TEST_F(KernelServicesTest, ParameterRecordOfTheDefaultConfiguration) {
    ASSERT_EQ(AppMan_init(), 1);
    EXPECT_TRUE(SyslogCapture::drain().empty());
    // The record is the kernel's, byte for byte.
    uint8_t raw[APPPARAM_SIZE];
    ASSERT_TRUE(kernelAppParamLoad(0, raw));
    AppParam expected;
    // Copied instead of cast, since a byte array need not be aligned for AppParam.
    memcpy(&expected, raw, sizeof expected);
    EXPECT_EQ(AppMan_getPID(), expected.pid);
    EXPECT_EQ(AppMan_getIPv4Addr(), expected.ipv4Addr);
    EXPECT_EQ(AppMan_getIPv4Mask(), expected.ipv4Mask);
    EXPECT_EQ(AppMan_getXCPPort(), expected.xcpPort);
    EXPECT_EQ(AppMan_getBC2PortOffset(), expected.bc2PortOffset);
    EXPECT_EQ(AppMan_getCCPEnable(), expected.ccpEnable);
    EXPECT_EQ(AppMan_getCoreAffinity(), expected.coreAffinity);
    EXPECT_EQ(AppMan_getBaseBootCounter(), expected.baseBootCounter);
    EXPECT_STREQ(AppMan_getHomeDir(), expected.homeDir);
    EXPECT_STREQ(AppMan_getNvRAMDir(), expected.nvramDir);
    EXPECT_EQ(memcmp(AppMan_getAllPids(), expected.allPids, 2), 0);
    // config/default/appparam_0.cfg
    EXPECT_EQ(app_pid, 1);
    // The comparisons above would still pass if both sides held the same wrong record, so literal
    // values pin its content too.
    EXPECT_EQ(ApplMan_PID, 1);
    EXPECT_STREQ(device_ip_addr, "192.168.1.10");
    EXPECT_EQ(AppMan_getXCPPort(), 5555);
    EXPECT_STREQ(AppMan_getHomeDir(), "c:/");

    AppMan_DisplayParameters();
    const std::vector<std::string> lines = {
        "# AppMan_DisplayParameters: BEGIN: This is the RTP APP 0!",
        " -> PID  = 1",
        " -> baseBootcounter  = 0",
        " -> CoreAffinity = 1",
        " -> IPv4Addr = 192.168.1.10",
        " -> IPv4Mask = 255.255.255.0",
        " -> XCPPort = 5555",
        " -> BC2PortOffset = 0",
        " -> CCPEnable = 0",
        " -> HomeDir = c:/",
        "# END"};
    // Comparing whole vectors fixes the number and order of the lines as well as their text.
    EXPECT_EQ(SyslogCapture::texts(), lines);
}

// AppMan_init returns 0 at three different stages, and the last log line tells which one. The
// number in the text is the index set before the call, so the last row reports 7.
TEST_F(KernelServicesTest, ParameterReadFailures) {
    const struct {
        const char* name;
        uint32_t app;
        unsigned failCall;  // 0: none
        const char* logged;
    } cases[] = {
        {"compatibility", 0, KSYS_APPMAN_CHECK, "AppMan_init 0: compatibility check failed"},
        {"system call", 0, KSYS_APPMAN, "AppMan_init 0: ReadParam: SysCall failed"},
        {"no record", 7, 0, "AppMan_init 7: ReadParam: load failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops anything the previous row armed, so each row meets its own failure alone.
        kernelFailClear();
        RtpManUsr_setIndex(c.app);
        // The "no record" row arms nothing: index 7 itself makes the load fail.
        if (c.failCall != 0) {
            kernelFailNext(c.failCall);
        }
        EXPECT_EQ(AppMan_init(), 0);
        auto recs = SyslogCapture::drain();
        // back() on an empty vector is undefined, hence the fatal check first.
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs.back().text, c.logged);
        EXPECT_EQ(recs.back().priority, LOG_ERR_P);
    }
}

// Argument words and the result word are pointer-sized: a symbol value above 4 GiB survives.
TEST_F(KernelServicesTest, SymbolLookupKeepsFullAddresses) {
    // The check bites when this object is loaded above 4 GiB, as is usual for 64-bit
    // position-independent programs: a value cut to 32 bits would then differ from the address.
    static int target = 0;
    const uintptr_t address = reinterpret_cast<uintptr_t>(&target);
    kernelRegisterSymbol("frame_test_symbol", address);
    EXPECT_EQ(AppMan_getSymbolTableValue("frame_test_symbol"), address);
    EXPECT_EQ(AppMan_getSymbolTableValue("no_such_symbol_anywhere"), 0u);
    EXPECT_TRUE(SyslogCapture::drain().empty());
    kernelFailNext(KSYS_APPMAN);
    // An unknown name and a failed system call both give 0. The log line is what separates them.
    EXPECT_EQ(AppMan_getSymbolTableValue("frame_test_symbol"), 0u);
    EXPECT_EQ(SyslogCapture::texts(),
              std::vector<std::string>{"AppMan_getSymbolTableValue(0): SysCall failed"});
}

TEST_F(KernelServicesTest, EpkAndSettingsReachTheKernel) {
    const char epk[] = "EPK_FRAME_TEST_0123456789ABCDEF_";
    EXPECT_EQ(RtpMan_ForwardEPK(epk), 1);
    // The text is exactly 32 characters long: 15 up to the third underscore, 16 hex digits and a
    // final underscore. The terminating zero is not part of the comparison.
    EXPECT_EQ(kernelEpk(), std::string(epk, 32));
    kernelFailNext(KSYS_EPK_FORWARD);
    EXPECT_EQ(RtpMan_ForwardEPK(epk), 0);

    EXPECT_EQ(RtpMan_InformSetting2Kernel(5, 7), 1);
    ASSERT_FALSE(kernelSettings().empty());
    EXPECT_EQ(kernelSettings().back(), std::make_pair(5u, 7u));
    kernelFailNext(KSYS_SETTING);
    EXPECT_EQ(RtpMan_InformSetting2Kernel(9, 1), 0);
    // The two successful calls add no line, and the second message carries the setting number 9,
    // not its value.
    EXPECT_EQ(SyslogCapture::texts(),
              (std::vector<std::string>{
                  "RtpMan_ForwardEPK: Forwarding EPK failed",
                  "RtpMan_InformSetting2Kernel: inform setting(9) to kernel failed"}));
}

// Success is 1 for wdogapp_Init but 0 for the feed and shutdown calls. Supervision begins with the
// first feed, not with init.
TEST_F(KernelServicesTest, WatchdogClient) {
    uint32_t pattern = 0x55AA;
    EXPECT_EQ(wdogapp_Init(), 1);
    EXPECT_EQ(kernelWdogState(), KernelWdogState::Idle);
    EXPECT_EQ(wdogapp_Feed(&pattern), 0);
    EXPECT_EQ(kernelWdogState(), KernelWdogState::Supervising);
    EXPECT_EQ(wdogapp_EnterShutDown(&pattern), 0);
    EXPECT_EQ(kernelWdogState(), KernelWdogState::Shutdown);
}

TEST_F(KernelServicesTest, RealTimeClock) {
    EXPECT_EQ(rtc_init(), 1);
    kernelFailNext(KSYS_RTC_CHECK);
    EXPECT_EQ(rtc_init(), 0);
    EXPECT_EQ(SyslogCapture::texts(),
              std::vector<std::string>{"rtc_init 0: compatibility check failed"});

    DateTime_t d{2030, 5, 6, 7, 8, 9, 500};
    EXPECT_EQ(rtc_writeAndSetSystemTime(&d), 1);
    struct timespec now {};
    ASSERT_EQ(rtosClockGettime(CLOCK_REALTIME, &now), 0);
    // 22040 days after 1970-01-01 give 1904256000 seconds, and 07:08:09 adds 25689. The tolerance
    // covers the time between setting and reading the clock.
    EXPECT_NEAR(static_cast<double>(now.tv_sec), 1904281689.0, 5.0);  // 2030-05-06 07:08:09
    // Day 30 is plausible on its own, but February 2030 has 28 days, so the date as a whole must
    // be checked.
    DateTime_t bad{2030, 2, 30, 0, 0, 0, 0};
    EXPECT_EQ(rtc_writeAndSetSystemTime(&bad), 0);  // the kernel's outcome byte
    kernelFailNext(KSYS_RTC);
    EXPECT_EQ(rtc_writeAndSetSystemTime(&d), 0);
    rtc_shutdown();
}

}  // namespace
