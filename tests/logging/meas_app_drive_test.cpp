// Device logging role and logging drives: the role table, drive names, the USB settling time on
// virtual time with the board's mount knob, readiness, the boot preparation's format request to a
// separate process on its queues, file counts, FNX texts, and the copy of a closed file to USB
// with a removal during the copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compute/lapoutfra.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "logging/cfg_system.h"
#include "logging/meas_app_drive.h"
#include "logging/meas_led_internal.h"
#include "platform/kernel/drive_fs.h"
#include "platform/kernel/kernel_board.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/command_output.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

uint32_t g_led = 0;

class LoggingDrives : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        app_pid = 3;
        MeasLedPeers p{};
        p.meas_led_set_status = [](uint32_t b) { g_led |= b; };
        p.meas_led_clr_status = [](uint32_t b) { g_led &= ~b; };
        meas_led_setPeers(p);
    }
    void SetUp() override {
        SyslogCapture::texts();
        kernelDriveSetMounted("usb_meas:", true);
    }
};

TEST_F(LoggingDrives, RoleTable) {
    struct Case {
        uint16_t ecu;
        uint32_t devCfg;
        uint8_t ltmOverride;
        const char* name;
        uint8_t logging, timeSlave, ext;
        uint16_t ltm, fcm, code;
        const char* log;
    } cases[] = {
        {0x0501, 0, 0, "ZE3", 1, 0, 1, 10, 10, 5,
         "ECU_TYPE: 0x0501, DEVICE_CONFIG: 0x00000000, fcm_pid: 0x0A, extName: ZE3"},
        {0x0501, 0xFFFFFFFF, 0, "ZE3", 1, 0, 1, 10, 10, 5, nullptr},
        {0x0501, 1, 0, "ZE3", 1, 1, 0, 0xFFFF, 10, 5,
         "cfg_system_ini() no laptrigger master defined in config"},
        {0x0000, 0, 0, "None", 1, 1, 0, 0xFFFF, 0xFFFF, 0, nullptr},
        {0x0604, 0, 0, "ZE4", 1, 0, 0, 0xFFFF, 0xFFFF, 0x0406, nullptr},
        {0x1234, 0, 0, "UNKNOWN", 1, 0, 0, 0xFFFF, 0xFFFF, 0x3412, nullptr},
        {0xFFFF, 0, 0, "UNKNOWN", 1, 0, 0, 0xFFFF, 0xFFFF, 0, nullptr},
        {0x0000, 0x00090702, 0, "None", 0, 0, 1, 7, 9, 0,
         "ECU_TYPE: 0x0000, DEVICE_CONFIG: 0x00090702 ltm_pid: 0x07, timemaster, logging "
         "INACTIVE, fcm_pid: 0x09, extName: None"},
        {0x0000, 0x00000301, 0, "None", 1, 1, 0, 3, 0xFFFF, 0, nullptr},
        {0x0501, 0, 3, "ZE3", 1, 0, 0, 3, 10, 5, "PID override: ltm_pid: 0x03, fcm_pid: 0x00"},
        {0x0501, 0, 200, "ZE3", 1, 0, 1, 10, 10, 5, nullptr},  // no PID: no override
    };
    static uint8_t override = 0;
    CfgSystemPeers peers{};
    peers.applComm_getLaptrigPID = [] { return override; };
    cfg_system_setPeers(peers);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::to_string(c.devCfg));
        cal_ECU_TYPE() = c.ecu;
        cal_DEVICE_CONFIG() = c.devCfg;
        cal_OUTINGCTR_MODE() = 0;
        override = c.ltmOverride;
        cfg_system_ini();
        EXPECT_STREQ(get_external_name(), c.name);
        EXPECT_EQ(cfg_system.logging_active, c.logging);
        EXPECT_EQ(cfg_system.time_slave, c.timeSlave);
        EXPECT_EQ(cfg_system.ext_laptrigger_master, c.ext);
        EXPECT_EQ(cfg_system.ltm_pid, c.ltm);
        EXPECT_EQ(cfg_system.fcm_pid, c.fcm);
        EXPECT_EQ(cfg_system.ext_ecu_code, c.code);
        const auto t = SyslogCapture::texts();
        if (c.log != nullptr) {
            EXPECT_TRUE(logHas(t, c.log)) << ::testing::PrintToString(t);
        }
    }
    // In test-bench mode a missing lap-trigger master is no error.
    cal_ECU_TYPE() = 0x0501;
    cal_DEVICE_CONFIG() = 1;
    cal_OUTINGCTR_MODE() = 1;
    override = 0;
    cfg_system_ini();
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "no laptrigger master"));
    cal_ECU_TYPE() = 0;
    cal_DEVICE_CONFIG() = 0;
    cal_OUTINGCTR_MODE() = 0;
    cfg_system_setPeers(CfgSystemPeers{});

    EXPECT_EQ(cfg_meas_getDevIdxFromDrvName("meas2:"), 2);
    EXPECT_EQ(cfg_meas_getDevIdxFromDrvName("meas"), -1);
    EXPECT_EQ(cfg_meas_getHwIdxFromDrvName("usb_meas:"), 1);
    EXPECT_EQ(cfg_meas_getHwIdxFromDrvName("c:"), -1);
    EXPECT_EQ(cfg_meas_getDevIdxFromDrvName(nullptr), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "cfg_meas_getDevIdxFromDrvName() drv NULL"));
    EXPECT_STREQ(cfg_meas_getTargetPartition(2), "meas2:");
    EXPECT_STREQ(cfg_meas_getCfgPartition(1), "cfg:");
    EXPECT_EQ(meas_app_driveAvDebounce("nodrive:"), -1);
}

TEST_F(LoggingDrives, UsbSettlesOverThreeSecondsOfVirtualTime) {
    rtosUseVirtualTime(true);
    kernelDriveSetMounted("usb_meas:", false);
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), -1);
    EXPECT_EQ(meas_app_driveAvDebounce("meas:"), 0);  // the internal drive at once
    kernelDriveSetMounted("usb_meas:", true);
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), 3000);
    vtAdvance(1000);
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), 2000);
    vtAdvance(1999);
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), 1);
    vtAdvance(1);
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), 0);
    // Pulled and put back: the wait starts over.
    kernelDriveSetMounted("usb_meas:", false);
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), -1);
    kernelDriveSetMounted("usb_meas:", true);
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), 3000);
    rtosUseVirtualTime(false);

    // Readiness: the telemetry measurement always; the others need their drives.
    EXPECT_EQ(meas_app_DiskReady(1), 0);
    EXPECT_EQ(meas_app_DiskReady(0), 0);
    EXPECT_EQ(meas_app_DiskReady(3), -1);
    EXPECT_EQ(meas_app_DisksReady(), 0);
    EXPECT_NE(g_led & MEAS_LED_DRIVES_READY, 0u);
    kernelDriveSetMounted("meas2:", false);
    EXPECT_EQ(meas_app_DiskReady(2), -1);
    EXPECT_EQ(meas_app_DisksReady(), -1);
    EXPECT_EQ(g_led & MEAS_LED_DRIVES_READY, 0u);
    // A boot preparation that times out leaves the bit clear.
    EXPECT_EQ(meas_app_BootPrepareDisks(1, 20), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "meas_app_BootPrepareDisks() timeout checking mask '0x04' "));
    kernelDriveSetMounted("meas2:", true);
}

TEST_F(LoggingDrives, BootPreparationAsksTheFormattingProcess) {
    // The drive's table holds 1020 entries, the calibration wants 1000: a format with directory
    // size code (1000 + 340) / 340 = 3 goes to the other process.
    zrfSetDirSize("meas:", 1020);
    cal_MEAS_MAXFILECNT_PART1() = 1000;
    cal_MEAS_MAXFILECNT_PART2() = 0xFFFFFFFF;
    cfg_system_ini();
    const std::string cmd = "python3 " DL_SOURCE_DIR "/tests/logging/format_service.py " +
                            rtosHostName(MEAS_FORMAT_QUEUE) + " " +
                            rtosHostName(MEAS_FORMAT_ACK_QUEUE) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    ASSERT_STREQ(line, "ready\n");
    EXPECT_EQ(meas_app_BootPrepareDisks(1, 2 * sysClkRateGet()), 0);
    std::string rest;
    while (fgets(line, sizeof line, p) != nullptr) {
        rest += line;
    }
    pclose(p);
    // Directory size code, then the drive name zero-padded to 16 characters.
    EXPECT_EQ(rest,
              "request 03"
              "6d6561733a" +
                  std::string(22, '0') + "\n");
    const auto t = SyslogCapture::texts();
    EXPECT_TRUE(logHas(t,
                       "meas_app_BootPrepareDisks_checkDir(meas:) should be reformated NOW: "
                       "directory size 1020 -> 1000 "))
        << ::testing::PrintToString(t);
    EXPECT_EQ(meas_maxFileCnt_part1, 1020u);
    EXPECT_NE(g_led & MEAS_LED_DRIVES_READY, 0u);
    // Without the service the request is logged as failed and the preparation goes on.
    EXPECT_EQ(meas_app_BootPrepareDisks_format(1), -1);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "meas_app_BootPrepareDisks_format() msgQTx open failed: "));
    // Agreeing sizes ask for nothing.
    zrfSetDirSize("meas:", 1000);
    EXPECT_EQ(meas_app_BootPrepareDisks_checkDir(1), 0);
    zrfSetDirSize("meas:", 0);
    cal_MEAS_MAXFILECNT_PART1() = 0xFFFFFFFF;
    cfg_system_ini();

    // File counts: a failed request gives 0 files and an unknown maximum.
    uint32_t files = 7, maximum = 7;
    zrfFailIoctl(true);
    EXPECT_EQ(cfg_meas_getZrfFileCounts("meas:", &files, &maximum), -1);
    zrfFailIoctl(false);
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(maximum, 0xFFFFFFFFu);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "cfg_meas_getZrfFileCounts(meas:) ioctl failed"));
    std::ofstream(testUnitRoot() + "/meas2/x.dat") << "x";
    EXPECT_EQ(cfg_meas_getZrfFileCounts("meas2:", &files, &maximum), 0);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(maximum, ZRF_DIRSIZE_DEFAULT);
    cfg_meas_formatInfos();
    EXPECT_EQ(meas_fileCnt_part2, 1u);
}

TEST_F(LoggingDrives, FnxTexts) {
    std::ofstream(testUnitRoot() + "/cfg/m03.fnx", std::ios::binary) << std::string("fnx\0text", 8);
    uint32_t n = 0;
    char* t = meas_app_get_FNXConfiguration(2, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(t, n), std::string("fnx\0text", 8));
    free(t);
    EXPECT_EQ(meas_app_get_FNXConfiguration(0, &n), nullptr);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "meas_app_get_FNXConfiguration file 'cfg:/m01.fnx' not found"));
    EXPECT_EQ(meas_app_get_FNXConfiguration(1, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// The stick inserted and settled (virtual time on).
void insertStick() {
    kernelDriveSetMounted("usb_meas:", false);
    meas_app_driveAvDebounce("usb_meas:");
    kernelDriveSetMounted("usb_meas:", true);
    meas_app_driveAvDebounce("usb_meas:");
    vtAdvance(3000);
    ASSERT_EQ(meas_app_driveAvDebounce("usb_meas:"), 0);
}

// The copy task for file A0102123.4<fragment> run to its end (virtual time on).
void copyToStick(uint16_t fragment) {
    ASSERT_NE(
        taskSpawn("r_FileCpyTaskA", 160, 0, 65536,
                  [fragment] { meas_app_copyFileTask(1, 2, 0x1234, fragment, 0, "usb_meas:", 0); }),
        nullptr);
    vtAdvance(5001);
    ASSERT_TRUE(vtWaitIdle(5000));
}

TEST_F(LoggingDrives, CopyToUsbAndRemovalDuringTheCopy) {
    const std::string meas = testUnitRoot() + "/meas/";
    const std::string usb = testUnitRoot() + "/usb_meas/";
    std::mt19937 rng(3);
    std::string data(300000, '\0');
    for (char& c : data) {
        c = static_cast<char>(rng());
    }
    std::ofstream(meas + "A0102123.403", std::ios::binary) << data;
    std::ofstream(meas + "A0102123.404", std::ios::binary) << data;
    rtosUseVirtualTime(true);
    insertStick();
    char* dest = strdup("usb_meas:");
    ASSERT_NE(taskSpawn("r_FileCpyTaskA", 160, 0, 65536,
                        [dest] { meas_app_copyFileTask(1, 2, 0x1234, 3, 0, dest, 1); }),
              nullptr);
    vtAdvance(5001);
    ASSERT_TRUE(vtWaitIdle(5000));
    EXPECT_EQ(runCommandOutput("cmp " + meas + "A0102123.403 " + usb + "A0102123.403 && echo same"),
              "same\n");
    struct stat st {};
    ASSERT_EQ(stat((usb + "A0102123.403").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);  // read-only
    struct stat src {};
    stat((meas + "A0102123.403").c_str(), &src);
    EXPECT_EQ(st.st_mtim.tv_sec, src.st_mtim.tv_sec);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "meas_app_copyLastFile() copy success from 'meas:/A0102123.403' "
                       "to 'usb_meas:/A0102123.403'"));

    // A second copy of the same file replaces the read-only one.
    copyToStick(3);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "meas_app_copyLastFile() copy success from 'meas:/A0102123.403' "
                       "to 'usb_meas:/A0102123.403'"));

    ASSERT_NE(taskSpawn("r_FileCpyTaskA", 160, 0, 65536,
                        [] { meas_app_copyFileTask(1, 2, 0x1234, 4, 0, "usb_meas:", 0); }),
              nullptr);
    vtAdvance(5000);  // the copy has opened its destination and waits one tick
    ASSERT_TRUE(vtWaitIdle(5000));
    kernelDriveSetMounted("usb_meas:", false);
    vtAdvance(2);
    ASSERT_TRUE(vtWaitIdle(5000));
    rtosUseVirtualTime(false);
    const auto t = SyslogCapture::texts();
    EXPECT_TRUE(logHas(t,
                       "meas_app_copyLastFile() err fwrite 'usb_meas:/A0102123.404', USB "
                       "removed"))
        << ::testing::PrintToString(t);
    std::ifstream partial(usb + "A0102123.404", std::ios::binary | std::ios::ate);
    EXPECT_TRUE(partial.good());
    EXPECT_LT(static_cast<size_t>(partial.tellg()), data.size());
    // The cut copy cannot be marked while the stick is out; it is marked read-only, as every
    // closed file, once the stick is back.
    const auto writable = [&](const char* name) {
        struct stat w {};
        return stat((usb + name).c_str(), &w) == 0 && (w.st_mode & 0200) != 0;
    };
    EXPECT_TRUE(writable("A0102123.404"));
    EXPECT_EQ(meas_app_closeCutFiles("usb_meas:"), 0);  // still out
    // A cut file that was changed while the stick was out is not the unit's any more.
    {
        std::ofstream(usb + "A0102123.4FF") << "cut";
        FILE* other = fopen((usb + "A0102123.4FF").c_str(), "rb");
        ASSERT_NE(other, nullptr);
        meas_app_noteCutFile("usb_meas:/A0102123.4FF", fileno(other));
        fclose(other);
        std::ofstream(usb + "A0102123.4FF") << "another file";
    }
    rtosUseVirtualTime(true);
    insertStick();
    EXPECT_EQ(meas_app_closeCutFiles("usb_meas:"), 1);
    EXPECT_FALSE(writable("A0102123.404"));
    EXPECT_TRUE(writable("A0102123.4FF"));
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "meas_app_closeCutFiles() 'usb_meas:/A0102123.4FF' "
                       "changed meanwhile, left as it is"));
    EXPECT_EQ(meas_app_closeCutFiles("usb_meas:"), 0);
    // The next copy of that file replaces the cut copy whole.
    copyToStick(4);
    EXPECT_EQ(runCommandOutput("cmp " + meas + "A0102123.404 " + usb + "A0102123.404 && echo same"),
              "same\n");
    EXPECT_FALSE(writable("A0102123.404"));
    // A source that does not exist ends the copy with its text.
    copyToStick(9);
    rtosUseVirtualTime(false);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "meas_app_copyLastFile() failed, does not exist "
                       "meas:/A0102123.409"));
}

// A file of the same name on the stick that is not the unit's copy of the source (another
// header, or not a measurement file) is never replaced: the copy is refused and it stays as
// it was.
TEST_F(LoggingDrives, CopyNeverReplacesAnotherFileOfTheSameName) {
    const std::string meas = testUnitRoot() + "/meas/";
    const std::string usb = testUnitRoot() + "/usb_meas/";
    std::string header(42, '\0');
    header[1] = 42;
    header.replace(2, 13, "MeasData v6.0");
    header[19] = 6;
    const std::string source = header + std::string(5000, 'd');
    std::string other = header;
    other[39] = 0x17;  // another creation second: another file with these counters
    other += std::string(200, 'o');
    struct Case {
        const char* name;
        std::string onStick;
    };
    const Case cases[] = {
        {"A0102123.405", other},
        {"A0102123.406", "notes of the driver\n"},
        {"A0102123.407", header.substr(0, 20) + "x"},  // shorter than a header, not its start
    };
    rtosUseVirtualTime(true);
    insertStick();
    for (const Case& c : cases) {
        std::ofstream(meas + c.name, std::ios::binary) << source;
        std::ofstream(usb + c.name, std::ios::binary) << c.onStick;
        copyToStick(static_cast<uint16_t>(c.name[11] - '0'));
        std::ifstream in(usb + c.name, std::ios::binary);
        const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(now, c.onStick) << c.name;
        EXPECT_TRUE(
            logHas(SyslogCapture::texts(), std::string("meas_app_copyLastFile() 'usb_meas:/") +
                                               c.name + "' holds another file, not replaced"))
            << c.name;
    }
    // The start of its own header, cut early, is the unit's copy: replaced.
    std::ofstream(usb + "A0102123.408", std::ios::binary) << header.substr(0, 20);
    std::ofstream(meas + "A0102123.408", std::ios::binary) << source;
    copyToStick(8);
    rtosUseVirtualTime(false);
    EXPECT_EQ(runCommandOutput("cmp " + meas + "A0102123.408 " + usb + "A0102123.408 && echo same"),
              "same\n");
}

}  // namespace
