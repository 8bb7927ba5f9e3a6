// Logger data channels: the NVRAM texts on a first start and on write requests, the simulation
// and calendar channels, the operating time and the lap-trigger pulse stretcher.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/rvt_data.h"
#include "frame/rvt_data_test_seams.h"
#include "frame/time_base.h"
#include "platform/kernel/kernel_serial.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// Drives the logger data channels by calling their 1 ms, 10 ms and 100 ms functions directly, so
// time passes only by the number of calls. The fixture empties the NVRAM file before every test,
// which makes the first 100 ms call take the first-start path. The pin level in g_pin reaches the
// code through the readPin peer, and results are read from calibration fields, NVRAM and the log.
// The last test works differently: it runs the serial echo against a separate Python process on a
// pseudo terminal.
uint8_t g_pin = 0;
uint8_t readPin(uint32_t channel) {
    return channel == 0 ? g_pin : 0;
}

std::string nvText(const NvramElem& e, uint32_t size) {
    // The buffer is returned up to its first zero byte. A text that fills the whole field has
    // none, and then the string's own terminator ends it at size.
    std::string b(size, '\0');
    nvram_dbs_read(static_cast<int32_t>(e.id), 0, b.data(), size);
    return b.c_str();
}

class RvtData : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        // The store is closed before its file is emptied and opened again afterwards, so that no
        // content of the previous test is carried over. A missing file (ENOENT) is fine, since the
        // first test may run before one exists.
        nvram_dbs_deinit();
        ASSERT_EQ(::truncate((testUnitRoot() + "/nvram.bin").c_str(), 0) == 0 || errno == ENOENT,
                  true);
        ASSERT_EQ(nvram_dbs_init(), 1);
        rvt_data_reset();
        RvtDataPeers p;
        p.digital_ioIn = readPin;
        rvt_data_setPeers(p);
        g_pin = 0;
        cal_B_Laptriggerpin() = 0;
        cal_time_on() = 0;
        strcpy(cal_CARID_RVT(), "CAR-7");
        strcpy(cal_ECU_ANNOTATION(), "first note");
        cal_CARID_RVT_WRITE() = 0;
        cal_ECU_ANNOTATION_WRITE() = 0;
        SyslogCapture::reset();
    }
    void TearDown() override { nvram_dbs_deinit(); }
};

TEST_F(RvtData, FirstStartAndWriteRequests) {
    rvt_data_100ms();
    const auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "rvt_data_init(): no valid ECU_ANNOTATION in nvram, initializing"));
    EXPECT_TRUE(logHas(texts, "rvt_data_init(): no valid CARID_RVT in nvram, initializing"));
    EXPECT_EQ(nvText(nvram_CARID_RVT_Elem, 32), "CAR-7");
    EXPECT_EQ(nvText(nvram_Annotation_Elem, 256), "first note");
    EXPECT_STREQ(cal_carid_rvt_info(), "CAR-7");

    // A request held at 1 writes once; again only after 0 and 1.
    strcpy(cal_CARID_RVT(), "CAR-8");
    cal_CARID_RVT_WRITE() = 1;
    rvt_data_100ms();
    EXPECT_EQ(nvText(nvram_CARID_RVT_Elem, 32), "CAR-8");
    // The request is still 1 from the previous write, so this new text must not reach NVRAM. A 100
    // ms call has to see 0 before the next 1 counts.
    strcpy(cal_CARID_RVT(), "CAR-9");
    rvt_data_100ms();
    EXPECT_EQ(nvText(nvram_CARID_RVT_Elem, 32), "CAR-8");
    cal_CARID_RVT_WRITE() = 0;
    rvt_data_100ms();
    cal_CARID_RVT_WRITE() = 1;
    rvt_data_100ms();
    EXPECT_EQ(nvText(nvram_CARID_RVT_Elem, 32), "CAR-9");
    EXPECT_STREQ(cal_carid_rvt_info(), "CAR-9");

    // Texts that fill their fields are stored and published with every character.
    memset(cal_ECU_ANNOTATION(), 'A', 256);
    // This request has been 0 since SetUp, so setting it to 1 is enough. The car id request is
    // still 1 from above and first needs a call with 0.
    cal_ECU_ANNOTATION_WRITE() = 1;
    const std::string car32 = "CAR-0123456789-ABCDEFGHIJKLMNOPQ";
    ASSERT_EQ(car32.size(), 32u);
    memcpy(cal_CARID_RVT(), car32.data(), 32);
    cal_CARID_RVT_WRITE() = 0;
    rvt_data_100ms();
    cal_CARID_RVT_WRITE() = 1;
    rvt_data_100ms();
    EXPECT_EQ(nvText(nvram_Annotation_Elem, 256), std::string(256, 'A'));
    EXPECT_EQ(std::string(cal_ecu_annotation_info(), 256), std::string(256, 'A'));
    EXPECT_EQ(nvText(nvram_CARID_RVT_Elem, 32), car32);
    EXPECT_EQ(std::string(cal_carid_rvt_info(), 32), car32);
    // ... and restored whole after a restart.
    memset(cal_carid_rvt_info(), 0, 32);
    // The reset plays the restart. The published text was zeroed before it, so the match below can
    // only come from NVRAM.
    rvt_data_reset();
    rvt_data_100ms();
    EXPECT_EQ(std::string(cal_carid_rvt_info(), 32), car32);
    strcpy(cal_CARID_RVT(), "CAR-9");
    cal_CARID_RVT_WRITE() = 0;
    rvt_data_100ms();
    cal_CARID_RVT_WRITE() = 1;
    rvt_data_100ms();

    // A restart keeps the stored texts without a log.
    rvt_data_reset();
    // Clearing the log drops the first-start messages, so a "no valid" found below would come from
    // the restart.
    SyslogCapture::reset();
    rvt_data_100ms();
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "no valid"));
    EXPECT_STREQ(cal_carid_rvt_info(), "CAR-9");
}

TEST_F(RvtData, SimulationCalendarAndOperatingTime) {
    cal_SIMU8_3() = 33;
    cal_SIMU16_5() = 5005;
    // A leap day checks the calendar conversion. The year is published without the century, 2024
    // as 24, and the time as seconds of the day: 13 * 3600 + 45 * 60 + 7 = 49507.
    DateTime_t d{2024, 2, 29, 13, 45, 7, 250};
    struct timespec t {};
    ASSERT_NE(conv_date_to_time(&d, &t), 0);
    rtosCalendarSet(t);
    rvt_data_100ms();
    EXPECT_EQ(cal_simu8_3(), 33);
    EXPECT_EQ(cal_simu16_5(), 5005);
    EXPECT_EQ(cal_time_year(), 24);
    EXPECT_EQ(cal_time_mon(), 2);
    EXPECT_EQ(cal_time_day(), 29);
    EXPECT_EQ(cal_time_hour(), 13);
    EXPECT_EQ(cal_time_min(), 45);
    EXPECT_EQ(cal_time_hhmmss(), 13u * 3600 + 45 * 60 + 7);
    // With the call above this makes 20 calls of 100 ms, which is 2 seconds of operating time.
    for (int i = 0; i < 19; ++i) {
        rvt_data_100ms();
    }
    EXPECT_EQ(cal_time_on(), 2);
    // 30 calls are 3 seconds, so without the limit the counter would pass the maximum by two.
    cal_time_on() = RVT_DATA_TIME_ON_MAX - 1;
    for (int i = 0; i < 30; ++i) {
        rvt_data_100ms();
    }
    EXPECT_EQ(cal_time_on(), RVT_DATA_TIME_ON_MAX);
}

TEST_F(RvtData, ShortLapPulseIsHeldUntilPublished) {
    // Pin per ms; a 10 ms publication at the end of every tenth ms.
    const std::string pin =
        "0001100000"
        "0000000000"
        "0000000000";
    std::string published;
    for (size_t ms = 0; ms < pin.size(); ++ms) {
        g_pin = pin[ms] == '1';
        rvt_data_1ms();
        // The pin is high in ms 3 and 4 only and low again at the publication in ms 9. The 1 ms
        // call must remember the pulse and the publication must consume it, which gives 1 once and
        // then 0.
        if (ms % 10 == 9) {
            rvt_data_10ms();
            published += static_cast<char>('0' + cal_B_Laptriggerpin());
        }
    }
    EXPECT_EQ(published, "100");
}

}  // namespace

namespace {

// The production tester on the partner side of "/tyCo/0": a Python program that writes bytes
// and reads their echo.
TEST(SerialLoopback, EchoesThroughThePseudoTerminal) {
    testUnitRoot();
    SyslogCapture::reset();
    rs232_loopback();
    const std::string partner = serialPortPath();
    ASSERT_FALSE(partner.empty());
    const std::string script = std::string(DL_BINARY_DIR) + "/rvt_loopback_partner.py";
    // The script clears the terminal's local, input and output flags, so the terminal neither
    // echoes nor translates and the bytes read back come from the loopback. It waits for each echo
    // before sending the next byte, gives up after 10 seconds, and exits with 0 only if exactly
    // "hi!" came back.
    std::ofstream(script) << R"(import os, sys, termios, time, select
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
a = termios.tcgetattr(fd); a[3] = 0; a[0] = 0; a[1] = 0; termios.tcsetattr(fd, termios.TCSANOW, a)
got = b""
deadline = time.time() + 10
for ch in b"hi!":
    os.write(fd, bytes([ch]))
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.5)
        if r:
            got += os.read(fd, 16)
            break
sys.stdout.write(got.decode())
sys.exit(0 if got == b"hi!" else 1)
)";
    const std::string cmd = "/usr/bin/python3 " + script + " " + partner;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    rs232_loopback_stop();
    taskDelay(300);
    const auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "Opened '/tyCo/0' for ftest."));
    EXPECT_TRUE(logHas(texts, "ftest '/tyCo/0' got char: h"));
    EXPECT_TRUE(logHas(texts, "ftest '/tyCo/0' got char: !"));
}

}  // namespace
