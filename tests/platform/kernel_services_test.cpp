// The simulated kernel part: system-call entry, board services, unit root and drive map, base
// tick, log drain and watchdog.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fpga/fpga.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_archive.h"
#include "platform/kernel/kernel_board.h"
#include "platform/kernel/kernel_drain.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/kernel_irq.h"
#include "platform/kernel/kernel_shell.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

namespace {

// One unit root per test process (the rtos name prefix is set once), in virtual time.
class UnitEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // A death-test child runs this again: it uses the root of its parent.
        const char* inherited = std::getenv("KERNEL_TEST_DIR");
        if (inherited != nullptr) {
            dir_ = inherited;
            child_ = true;
        } else {
            char tmpl[] = "/tmp/kernel_test_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir_ = tmpl;
            setenv("KERNEL_TEST_DIR", dir_.c_str(), 1);
        }
        rtosUseVirtualTime(true);
        ASSERT_TRUE(unitRootPrepare((dir_ + "/unit").c_str()));
    }
    void TearDown() override {
        if (child_) {
            return;
        }
        for (const char* q : {"/syslogq", "/MQ_TsMr"}) {
            msgQUnlink(q);
        }
        for (const char* s : {"/BASETICK0", "/SemPostDrive0"}) {
            semUnlink(s);
        }
        unitRootCleanup(dir_ + "/unit");  // also what the death-test children made
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool child_ = false;
    std::string dir_;
};
UnitEnv* g_env = static_cast<UnitEnv*>(::testing::AddGlobalTestEnvironment(new UnitEnv));

std::string root() {
    return unitRoot();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A call with the family convention: (app, ifid, function, &result, n, words).
intptr_t familyCall(unsigned number, uint32_t ifid, unsigned function, uintptr_t* result,
                    std::vector<uintptr_t> words) {
    return rtpSyscall(number, 0, ifid, function, reinterpret_cast<uintptr_t>(result), words.size(),
                      reinterpret_cast<uintptr_t>(words.data()));
}

// ---------------------------------------------------------------------------------------------
// System-call entry
// ---------------------------------------------------------------------------------------------

TEST(KernelSyscall, InterfaceIdentifierPerFamily) {
    struct Case {
        unsigned number;
        uint32_t ifid;
        intptr_t expected;
    } cases[] = {
        {KSYS_APPMAN_CHECK, KIF_APPMAN, 0}, {KSYS_APPMAN_CHECK, KIF_RTC, -1},
        {KSYS_APPMAN_CHECK, 0, -1},         {KSYS_RTC_CHECK, KIF_RTC, 0},
        {KSYS_RTC_CHECK, KIF_APPMAN, -1},   {9999, KIF_APPMAN, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtpSyscall(c.number, 0, c.ifid), c.expected) << c.number << " " << c.ifid;
    }
    uintptr_t result = 77;
    uint8_t rec[APPPARAM_SIZE];
    EXPECT_EQ(familyCall(KSYS_APPMAN, KIF_RTC, KAPPMAN_READ_PARAM, &result,
                         {reinterpret_cast<uintptr_t>(rec)}),
              -1);
    EXPECT_EQ(result, 77u);  // the service did nothing
    EXPECT_EQ(familyCall(KSYS_ARCHIVE, KIF_APPMAN, 1, &result, {0, 0}), -1);
    EXPECT_EQ(familyCall(KSYS_APPMAN, KIF_APPMAN, 99, &result, {}), -1);  // unknown function
}

TEST(KernelSyscall, FailureInjectionAndCallLog) {
    kernelCallLogClear();
    kernelFailNext(KSYS_APPMAN_CHECK, 2);
    EXPECT_EQ(rtpSyscall(KSYS_APPMAN_CHECK, 0, KIF_APPMAN), -1);
    EXPECT_EQ(rtpSyscall(KSYS_APPMAN_CHECK, 0, KIF_APPMAN), -1);
    EXPECT_EQ(rtpSyscall(KSYS_APPMAN_CHECK, 0, KIF_APPMAN), 0);
    kernelFailAlways(KSYS_RTC_CHECK, true);
    EXPECT_EQ(rtpSyscall(KSYS_RTC_CHECK, 0, KIF_RTC), -1);
    EXPECT_EQ(rtpSyscall(KSYS_RTC_CHECK, 0, KIF_RTC), -1);
    kernelFailAlways(KSYS_RTC_CHECK, false);
    EXPECT_EQ(rtpSyscall(KSYS_RTC_CHECK, 1, KIF_RTC, 3, 4, 5, 6, 7, 8), 0);

    std::vector<KernelCall> log = kernelCallLog();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_TRUE(log[0].injected);
    EXPECT_TRUE(log[1].injected);
    EXPECT_FALSE(log[2].injected);
    EXPECT_EQ(log[2].result, 0);
    EXPECT_EQ(log[5].number, KSYS_RTC_CHECK);
    const uintptr_t want[8] = {1, KIF_RTC, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(log[5].args[i], want[i]);
    }
    kernelCallLogClear();
    EXPECT_TRUE(kernelCallLog().empty());
}

intptr_t fakeService(const uintptr_t args[8]) {
    return static_cast<intptr_t>(args[0] + args[7]);
}

TEST(KernelSyscall, RegisteredServiceIsKeptAndDispatched) {
    kernelRegisterService(7001, fakeService);
    kernelRegisterBuiltinServices();  // must not replace it
    EXPECT_EQ(rtpSyscall(7001, 40, 0, 0, 0, 0, 0, 0, 2), 42);
}

// ---------------------------------------------------------------------------------------------
// Application manager
// ---------------------------------------------------------------------------------------------

struct ParamRecord {
    uint8_t b[APPPARAM_SIZE];
    template <typename T>
    T at(size_t off) const {
        T v;
        std::memcpy(&v, b + off, sizeof(v));
        return v;
    }
};

intptr_t readParams(unsigned app, ParamRecord* rec, uintptr_t* result) {
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(rec->b)};
    return rtpSyscall(KSYS_APPMAN, app, KIF_APPMAN, KAPPMAN_READ_PARAM,
                      reinterpret_cast<uintptr_t>(result), 1, reinterpret_cast<uintptr_t>(words));
}

TEST(KernelAppParam, DefaultFileParsedIntoRecord) {
    const std::string path = root() + "/appparam_0.cfg";
    fs::remove(path);  // written again from the default configuration
    ParamRecord rec{};
    std::memset(rec.b, 0xEE, sizeof(rec.b));
    uintptr_t result = 0;
    ASSERT_EQ(readParams(0, &rec, &result), 0);
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(rec.at<uint8_t>(0), 1);
    EXPECT_EQ(rec.at<uint8_t>(1), 1);
    EXPECT_EQ(rec.at<uint16_t>(2), 0);
    EXPECT_EQ(rec.at<uint32_t>(4), 0u);
    EXPECT_EQ(rec.at<uint32_t>(8), 0xC0A8010Au);  // 192.168.1.10
    EXPECT_EQ(rec.at<uint32_t>(12), 0xFFFFFF00u);
    EXPECT_EQ(rec.at<uint16_t>(16), 5555);
    EXPECT_EQ(rec.at<uint16_t>(18), 0);
    EXPECT_EQ(rec.at<uint8_t>(20), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(rec.b + 21), "c:/");
    EXPECT_STREQ(reinterpret_cast<const char*>(rec.b + 149), "c:/nvram");
    EXPECT_EQ(rec.b[148], 0);  // the home field is padded with NULs
    EXPECT_EQ(rec.b[278], 1);
    EXPECT_EQ(rec.b[279], 2);
}

TEST(KernelAppParam, MalformedFileIsNotLoaded) {
    const std::string path = root() + "/appparam_5.cfg";
    const std::string good =
        "pid = 3\nipv4_address = 10.0.0.1\nxcp_port = 05555\nport_offset = 0x10\n";
    const char* bad[] = {
        "pid = 3\nipv4_address = 10.0.0.256\n",
        "pid = 3\nipv4_address = 10.0.0\n",
        "pid = 64\n",
        "pid = 3\ncolour = red\n",
        "pid = 3\nxcp_port = 70000\n",
        "pid = 3\nxcp_port = -1\n",
        "pid = 3\nxcp_port = 12ab\n",
        "pid = 3\njust text\n",
        "ipv4_address = 10.0.0.1\n",  // no pid
        nullptr,                      // home directory too long, set below
    };
    ParamRecord rec{};
    uintptr_t result = 9;
    writeFile(path, good);
    ASSERT_EQ(readParams(5, &rec, &result), 0);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(rec.at<uint8_t>(0), 3);
    EXPECT_EQ(rec.at<uint16_t>(16), 5555);  // decimal despite the leading zero
    EXPECT_EQ(rec.at<uint16_t>(18), 16);
    for (const char* text : bad) {
        writeFile(path, text != nullptr ? text : "pid = 3\nhome_dir = " + std::string(128, 'h'));
        result = 9;
        EXPECT_EQ(readParams(5, &rec, &result), 0);
        EXPECT_EQ(result, 0u) << (text != nullptr ? text : "long home");
    }
    // A key given twice is refused with its file and line, whichever value comes last.
    const struct {
        const char* text;
        const char* where;
    } repeated[] = {
        {"pid = 3\nxcp_port = 5555\npid = 7\n", ":3: repeated key 'pid'"},
        {"pid = 3\npid = 3\n", ":2: repeated key 'pid'"},
        {"pid = 3\nhome_dir = c:/\n# later\nhome_dir = c:/x\n", ":4: repeated key 'home_dir'"},
    };
    for (const auto& c : repeated) {
        writeFile(path, c.text);
        result = 9;
        testing::internal::CaptureStderr();
        EXPECT_EQ(readParams(5, &rec, &result), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0u) << c.text;
        EXPECT_NE(err.find("appparam: " + path + c.where), std::string::npos) << err;
    }
    // No file and no default for this application number.
    fs::remove(path);
    result = 9;
    EXPECT_EQ(readParams(5, &rec, &result), 0);
    EXPECT_EQ(result, 0u);
}

TEST(KernelAppman, SymbolLookup) {
    kernelRegisterSymbol("codegen_hookPartition_P0", 0x1234);
    uintptr_t result = 1;
    const char* name = "codegen_hookPartition_P0";
    ASSERT_EQ(familyCall(KSYS_APPMAN, KIF_APPMAN, KAPPMAN_SYMBOL, &result,
                         {reinterpret_cast<uintptr_t>(name)}),
              0);
    EXPECT_EQ(result, 0x1234u);
    const char* absent = "codegen_hookPartition_P9";
    ASSERT_EQ(familyCall(KSYS_APPMAN, KIF_APPMAN, KAPPMAN_SYMBOL, &result,
                         {reinterpret_cast<uintptr_t>(absent)}),
              0);
    EXPECT_EQ(result, 0u);
}

// ---------------------------------------------------------------------------------------------
// Recorded services, drive state, shell registration
// ---------------------------------------------------------------------------------------------

TEST(KernelBoard, RecordedServices) {
    kernelBoardRecordsClear();
    char epk[40];
    std::memset(epk, 'E', sizeof(epk));  // not terminated within 32 characters
    EXPECT_EQ(rtpSyscall(KSYS_EPK_FORWARD, 0, reinterpret_cast<uintptr_t>(epk)), 0);
    EXPECT_EQ(kernelEpk(), std::string(32, 'E'));
    EXPECT_EQ(rtpSyscall(KSYS_EPK_FORWARD, 0, 0), -1);
    EXPECT_EQ(rtpSyscall(KSYS_SETTING, 0, 4, 99), 0);
    const char* inet = "gem0 inet add 10.1.2.10 netmask 255.255.255.0";
    const char* gw = "add default 10.1.2.1";
    EXPECT_EQ(rtpSyscall(KSYS_NET_ADDRESS, 0, reinterpret_cast<uintptr_t>(inet)), 0);
    EXPECT_EQ(rtpSyscall(KSYS_NET_GATEWAY, 0, reinterpret_cast<uintptr_t>(gw)), 0);
    EXPECT_EQ(rtpSyscall(KSYS_USB_RESET, 0, 2, 1), 0);
    EXPECT_EQ(kernelSettings(), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 99}}));
    EXPECT_EQ(kernelNetCommands(), (std::vector<std::string>{inet, gw}));
    EXPECT_EQ(kernelUsbRequests(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}}));
}

intptr_t driveState(const char* name) {
    return rtpSyscall(KSYS_DRIVE_STATE, 0, reinterpret_cast<uintptr_t>(name), 1);
}

TEST(KernelBoard, DriveState) {
    EXPECT_EQ(driveState("cfg:"), 1);
    EXPECT_EQ(driveState("meas:"), 1);
    EXPECT_EQ(driveState("nodrive:"), 0);
    kernelDriveSetMounted("meas:", false);
    EXPECT_EQ(driveState("meas:"), 0);
    kernelDriveSetMounted("meas:", true);
    EXPECT_EQ(driveState("meas:"), 1);
    fs::remove_all(root() + "/usb_meas");  // the stick is pulled
    EXPECT_EQ(driveState("usb_meas:"), 0);
    fs::create_directory(root() + "/usb_meas");
    EXPECT_EQ(driveState("usb_meas:"), 1);
}

intptr_t shellFunc() {
    return 0;
}
intptr_t shellFunc2() {
    return 1;
}

TEST(KernelShell, RegistrationTableByToken) {
    kernelShellReset();
    const auto f1 = reinterpret_cast<uintptr_t>(&shellFunc);
    const auto f2 = reinterpret_cast<uintptr_t>(&shellFunc2);
    const char* meas = "meas";
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_ADD, 0, reinterpret_cast<uintptr_t>(meas), f1), 1);
    const uint32_t token = kernelShellToken(0, "meas");
    EXPECT_NE(token, 0u);
    EXPECT_EQ(kernelShellFunction(token), f1);
    EXPECT_EQ(kernelShellToken(1, "meas"), 0u);  // per application
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_ADD, 0, reinterpret_cast<uintptr_t>(meas), f2), 1);
    EXPECT_EQ(kernelShellToken(0, "meas"), token);
    EXPECT_EQ(kernelShellFunction(token), f2);
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_ADD, 0, 0, f1), 0);
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_ADD, 0, reinterpret_cast<uintptr_t>(meas), 0), 0);
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_REMOVE, 0, reinterpret_cast<uintptr_t>(meas)), 1);
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_REMOVE, 0, reinterpret_cast<uintptr_t>(meas)), 0);
    EXPECT_EQ(kernelShellFunction(token), 0u);
}

// ---------------------------------------------------------------------------------------------
// Real-time clock
// ---------------------------------------------------------------------------------------------

intptr_t rtcWrite(const uint16_t date[7], uintptr_t* result) {
    return familyCall(KSYS_RTC, KIF_RTC, 0, result, {reinterpret_cast<uintptr_t>(date)});
}

int64_t calendarMs() {
    timespec ts;
    rtosClockGettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(KernelRtc, SetsTheVirtualCalendarClockOnly) {
    const time_t hostBefore = time(nullptr);
    const uint16_t date[7] = {2024, 2, 29, 12, 30, 15, 250};
    uintptr_t result = 0;
    ASSERT_EQ(rtcWrite(date, &result), 0);
    EXPECT_EQ(result & 0xFF, 1u);
    const int64_t want = int64_t{1709209815} * 1000 + 250;
    EXPECT_NEAR(static_cast<double>(calendarMs()), static_cast<double>(want), 5000.0);
    EXPECT_LT(std::abs(time(nullptr) - hostBefore), 60);  // the host clock is untouched

    const uint16_t bad[][7] = {
        {2024, 0, 10, 0, 0, 0, 0}, {2024, 13, 10, 0, 0, 0, 0}, {2024, 5, 0, 0, 0, 0, 0},
        {2023, 2, 29, 0, 0, 0, 0}, {1969, 12, 31, 0, 0, 0, 0}, {2100, 1, 1, 0, 0, 0, 0},
        {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0},  {2024, 1, 1, 0, 0, 0, 1000},
    };
    for (const auto& d : bad) {
        result = 7;
        ASSERT_EQ(rtcWrite(d, &result), 0);
        EXPECT_EQ(result & 0xFF, 0u) << d[0] << "-" << d[1] << "-" << d[2];
    }
    EXPECT_NEAR(static_cast<double>(calendarMs()), static_cast<double>(want), 5000.0);
    const uint16_t end[7] = {2099, 12, 31, 23, 59, 59, 999};
    ASSERT_EQ(rtcWrite(end, &result), 0);
    EXPECT_EQ(result & 0xFF, 1u);
    EXPECT_NEAR(static_cast<double>(calendarMs()), 4102444799999.0, 5000.0);
}

// ---------------------------------------------------------------------------------------------
// Interrupt to queue
// ---------------------------------------------------------------------------------------------

TEST(KernelInterrupt, SyncPulseBecomesQueueMessage) {
    kernelInterruptReset();
    fpgaKnobsReset();
    EXPECT_FALSE(kernelRaiseInterrupt(63));  // nothing connected
    MSG_Q_ID q = msgQOpen("/MQ_TsMr", 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
    ASSERT_NE(q, nullptr);
    const char* name = "/MQ_TsMr";
    const uintptr_t src = FPGA_TSYN_BASE + TSYN_REG_IRQ_SOURCE;
    EXPECT_EQ(rtpSyscall(KSYS_INTR_CONNECT, 0, reinterpret_cast<uintptr_t>(name), 63, 0, src, 0, 2),
              0);
    EXPECT_EQ(kernelInterruptQueue(63), "/MQ_TsMr");
    EXPECT_EQ(rtpSyscall(KSYS_INTR_CONNECT, 0, reinterpret_cast<uintptr_t>(name), 500), -1);
    EXPECT_EQ(rtpSyscall(KSYS_INTR_CONNECT, 0, 0, 62), -1);

    EXPECT_FALSE(fpgaKnobTsynSyncPulse());  // interrupt not enabled
    EXPECT_EQ(msgQNumMsgs(q), 0);
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_IRQ_ENABLE, 2);
    EXPECT_TRUE(fpgaKnobTsynSyncPulse());
    EXPECT_TRUE(fpgaKnobTsynSyncPulse());
    uint32_t msg = 0;
    ASSERT_EQ(msgQReceive(q, &msg, sizeof(msg), NO_WAIT), 4);
    EXPECT_EQ(msg, 2u);  // the interrupt source as the kernel read it
    ASSERT_EQ(msgQReceive(q, &msg, sizeof(msg), NO_WAIT), 4);
    EXPECT_EQ(fpgaRead32(src), 0u);  // acknowledged by the kernel
    msgQClose(q);
    msgQUnlink("/MQ_TsMr");
    kernelInterruptReset();
}

// ---------------------------------------------------------------------------------------------
// Drive map
// ---------------------------------------------------------------------------------------------

TEST(KernelDriveMap, ResolvesAndRefusesEscapes) {
    const std::string r = root();
    fs::create_directories(r + "/c/display");
    char outside[] = "/tmp/kernel_outside_XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    fs::remove(r + "/c/out");
    fs::remove(r + "/c/dangling");
    fs::remove(r + "/c/in");
    fs::create_directory_symlink(outside, r + "/c/out");
    fs::create_symlink(std::string(outside) + "/nothing", r + "/c/dangling");
    fs::create_directory_symlink(r + "/c/display", r + "/c/in");
    struct Case {
        const char* unit;
        std::string host;  // empty: refused
    } cases[] = {
        {"cfg:/CAN.xml", r + "/cfg/CAN.xml"},
        {"cfg:rtracks.xml", r + "/cfg/rtracks.xml"},
        {"c:/display/x", r + "/c/display/x"},
        {"C:/display/x", r + "/c/display/x"},
        {"meas:", r + "/meas"},
        {"meas2:a\\b", r + "/meas2/a/b"},
        {"usb_meas:/f.dat", r + "/usb_meas/f.dat"},
        {"/romfs", r + "/romfs"},
        {"/romfs/boot/a.bin", r + "/romfs/boot/a.bin"},
        {"cfg:a/../b.xml", r + "/cfg/b.xml"},
        {"cfg:./a//b", r + "/cfg/a/b"},
        {"c:/in/x", r + "/c/in/x"},  // a link that stays inside the drive
        {"cfg:../c/x", ""},
        {"c:/../../etc/passwd", ""},
        {"cfg:a/../../x", ""},
        {"c:/out/f", ""},
        {"c:/dangling", ""},
        {"/romfsx/a", ""},
        {"x:/a", ""},
        {"/tyCo/0", ""},
        {"relative/path", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buf[512];
        bool ok = driveResolve(c.unit, buf, sizeof(buf));
        EXPECT_EQ(ok, !c.host.empty()) << c.unit;
        if (ok && !c.host.empty()) {
            EXPECT_EQ(std::string(buf), c.host) << c.unit;
        }
    }
    char small[8];
    EXPECT_FALSE(driveResolve("cfg:/CAN.xml", small, sizeof(small)));
    EXPECT_FALSE(driveResolve(nullptr, small, sizeof(small)));
    std::error_code ec;
    fs::remove_all(outside, ec);
}

// ---------------------------------------------------------------------------------------------
// Tar unpacking
// ---------------------------------------------------------------------------------------------

struct TarMember {
    std::string name;
    char type;
    std::string data;
    std::string link;
};

void octal(char* field, size_t len, uint64_t v) {
    std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1),
                  static_cast<unsigned long long>(v));
}

std::string tarHeader(const std::string& name, char type, size_t size, const std::string& link) {
    char h[512] = {};
    std::strncpy(h, name.c_str(), 100);
    octal(h + 100, 8, 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, 0);
    h[156] = type;
    std::strncpy(h + 157, link.c_str(), 100);
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) {
        sum += c;
    }
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, sizeof(h));
}

std::string padded(const std::string& data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string makeTar(const std::vector<TarMember>& members) {
    std::string out;
    for (const TarMember& m : members) {
        if (m.name.size() > 99) {
            out += tarHeader("././@LongLink", 'L', m.name.size() + 1, "");
            out += padded(m.name + '\0');
        }
        out += tarHeader(m.name.substr(0, 99), m.type, m.data.size(), m.link);
        out += padded(m.data);
    }
    return out + std::string(1024, '\0');
}

intptr_t untar(const char* archive, const char* target, uintptr_t* result) {
    return familyCall(KSYS_ARCHIVE, KIF_ARCHIVE, 1, result,
                      {reinterpret_cast<uintptr_t>(archive), reinterpret_cast<uintptr_t>(target)});
}

TEST(KernelArchive, GoodArchiveUnpacksIntoTarget) {
    fs::remove_all(root() + "/c/display");
    const std::string longName = std::string(120, 'n') + ".txt";
    writeFile(root() + "/cfg/display.tar", makeTar({{"sub/", '5', "", ""},
                                                    {"a.txt", '0', "alpha", ""},
                                                    {"./sub/b.txt", '0', std::string(700, 'b'), ""},
                                                    {longName, '0', "long", ""}}));
    uintptr_t result = 99;
    ASSERT_EQ(untar("cfg:/display.tar", "c:/display/", &result), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(readFile(root() + "/c/display/a.txt"), "alpha");
    EXPECT_EQ(readFile(root() + "/c/display/sub/b.txt"), std::string(700, 'b'));
    EXPECT_EQ(readFile(root() + "/c/display/" + longName), "long");
    // Unpacking again replaces the files.
    writeFile(root() + "/cfg/display.tar", makeTar({{"a.txt", '0', "beta", ""}}));
    ASSERT_EQ(untar("cfg:display.tar", "c:/display", &result), 0);
    EXPECT_EQ(readFile(root() + "/c/display/a.txt"), "beta");
}

TEST(KernelArchive, GnuTarArchiveUnpacks) {
    char src[] = "/tmp/kernel_tarsrc_XXXXXX";
    ASSERT_NE(mkdtemp(src), nullptr);
    writeFile(std::string(src) + "/pages/main.xml", "<page/>");
    writeFile(std::string(src) + "/logo.png", std::string(3000, 'x'));
    const std::string cmd = "tar -C " + std::string(src) + " -cf " + root() +
                            "/cfg/gnu.tar --format=gnu .";  // the first member is "./"
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    uintptr_t result = 99;
    ASSERT_EQ(untar("cfg:gnu.tar", "c:/gnu", &result), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(readFile(root() + "/c/gnu/pages/main.xml"), "<page/>");
    EXPECT_EQ(readFile(root() + "/c/gnu/logo.png").size(), 3000u);
    // An old GNU header keeps the access time where ustar has the name prefix.
    std::string gnu = tarHeader("t.txt", '0', 2, "");
    std::memcpy(&gnu[257], "ustar  ", 8);
    std::memcpy(&gnu[345], "14712345670", 12);
    std::memset(&gnu[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : gnu) {
        sum += c;
    }
    std::snprintf(&gnu[148], 8, "%06o", sum);
    writeFile(root() + "/cfg/oldgnu.tar", gnu + padded("ok") + std::string(1024, '\0'));
    ASSERT_EQ(untar("cfg:oldgnu.tar", "c:/gnu", &result), 0);
    EXPECT_EQ(readFile(root() + "/c/gnu/t.txt"), "ok");
    std::error_code ec;
    fs::remove_all(src, ec);
}

TEST(KernelArchive, MembersLeavingTheTargetFailTheWholeUnpack) {
    struct Case {
        const char* what;
        TarMember bad;
        unsigned code;
    } cases[] = {
        {"parent", {"../x", '0', "evil", ""}, KTAR_REFUSED},
        {"inner parent", {"a/../../x", '0', "evil", ""}, KTAR_REFUSED},
        {"absolute", {"/abs", '0', "evil", ""}, KTAR_REFUSED},
        {"symlink", {"link", '2', "", "/etc/passwd"}, KTAR_REFUSED},
        {"hard link", {"hard", '1', "", "first.txt"}, KTAR_REFUSED},
        {"device", {"dev", '3', "", ""}, KTAR_REFUSED},
        {"pax length wraps", {"pax", 'x', "6 a=b\n18446744073709551610 x\n", ""}, KTAR_REFUSED},
    };
    for (const Case& c : cases) {
        fs::remove_all(root() + "/c/refused");
        writeFile(root() + "/cfg/bad.tar", makeTar({{"first.txt", '0', "ok", ""}, c.bad}));
        uintptr_t result = 0;
        EXPECT_EQ(untar("cfg:bad.tar", "c:/refused", &result), -1) << c.what;
        EXPECT_EQ(result, c.code) << c.what;
        EXPECT_FALSE(fs::exists(root() + "/c/refused/first.txt")) << c.what;
        EXPECT_FALSE(fs::exists(root() + "/c/x")) << c.what;
        EXPECT_FALSE(fs::exists(root() + "/x")) << c.what;
    }
    // A pax path holding a NUL is malformed: as a host path it would name something else
    // ("a" for "a\0b", the parent folder for "..\0/evil").
    for (const std::string& path : {std::string("a\0b", 3), std::string("..\0/evil", 8)}) {
        fs::remove_all(root() + "/c/refused");
        std::string body = " path=" + path + "\n";
        std::string record = std::to_string(body.size() + 2) + body;  // two length digits
        writeFile(root() + "/cfg/bad.tar", makeTar({{"first.txt", '0', "ok", ""},
                                                    {"PaxHeader", 'x', record, ""},
                                                    {"plain", '0', "evil", ""}}));
        uintptr_t result = 0;
        EXPECT_EQ(untar("cfg:bad.tar", "c:/refused", &result), -1) << record;
        EXPECT_EQ(result, unsigned{KTAR_REFUSED}) << record;
        EXPECT_FALSE(fs::exists(root() + "/c/refused")) << record;
        EXPECT_FALSE(fs::exists(root() + "/c/evil")) << record;
    }
    uintptr_t result = 0;
    EXPECT_EQ(untar("cfg:../bad.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_BAD_PATH});
    EXPECT_EQ(untar("cfg:bad.tar", "c:/../..", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_BAD_PATH});
    EXPECT_EQ(untar("cfg:missing.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_OPEN});
    std::string broken = makeTar({{"a.txt", '0', "alpha", ""}});
    broken[0] ^= 1;  // checksum no longer matches
    writeFile(root() + "/cfg/broken.tar", broken);
    EXPECT_EQ(untar("cfg:broken.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    const std::string cut = makeTar({{"big.bin", '0', std::string(5000, 'z'), ""}}).substr(0, 2048);
    writeFile(root() + "/cfg/cut.tar", cut);  // the data stops in the middle of the member
    EXPECT_EQ(untar("cfg:cut.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    EXPECT_FALSE(fs::exists(root() + "/c/refused/big.bin"));
    // A long-name header that claims 4 GB it does not have is refused without reading it.
    writeFile(root() + "/cfg/forged.tar",
              tarHeader("././@LongLink", 'L', 0xFFFFFFFFu, "") + std::string(1024, '\0'));
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(untar("cfg:forged.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024);  // KB: no buffer for the claim
    // A global header whose data is cut off is a broken archive, not its end.
    const std::string cutGlobal =
        makeTar({{"a.txt", '0', "alpha", ""}}).substr(0, 1024) + tarHeader("g", 'g', 600, "");
    writeFile(root() + "/cfg/cutglobal.tar", cutGlobal);
    EXPECT_EQ(untar("cfg:cutglobal.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    EXPECT_FALSE(fs::exists(root() + "/c/refused/a.txt"));
}

TEST(KernelArchive, ExistingLinkInTargetIsNotFollowed) {
    char outside[] = "/tmp/kernel_outside_XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    fs::remove_all(root() + "/c/linked");
    fs::create_directories(root() + "/c/linked");
    fs::create_directory_symlink(outside, root() + "/c/linked/dir");
    fs::create_symlink(std::string(outside) + "/file", root() + "/c/linked/file");
    writeFile(root() + "/cfg/l.tar", makeTar({{"dir/x", '0', "evil", ""}}));
    uintptr_t result = 0;
    EXPECT_EQ(untar("cfg:l.tar", "c:/linked", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_WRITE});
    writeFile(root() + "/cfg/l.tar", makeTar({{"file", '0', "replaced", ""}}));
    EXPECT_EQ(untar("cfg:l.tar", "c:/linked", &result), 0);  // the link itself is replaced
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFile(root() + "/c/linked/file"), "replaced");
    std::error_code ec;
    fs::remove_all(outside, ec);
}

// ---------------------------------------------------------------------------------------------
// Board: base tick, log drain, Ctrl-C
// ---------------------------------------------------------------------------------------------

std::string record(uint32_t prio, const std::string& task, const std::string& dev,
                   const std::string& text) {
    std::string r(64, '\0');
    std::memcpy(r.data(), &prio, 4);
    std::memcpy(r.data() + 8, task.data(), std::min<size_t>(task.size(), 40));
    std::memcpy(r.data() + 48, dev.data(), std::min<size_t>(dev.size(), 16));
    return r + text + '\0';
}

TEST(KernelDrain, RecordFormat) {
    std::string r = record(147, "r_shell", "KLV11_RVT", "hello");
    EXPECT_EQ(kernelDrainFormat(r.data(), r.size()), "147 r_shell KLV11_RVT: hello");
    r = record(150, std::string(40, 't'), std::string(16, 'd'), std::string(199, 'x'));
    EXPECT_EQ(
        kernelDrainFormat(r.data(), r.size()),
        "150 " + std::string(40, 't') + " " + std::string(16, 'd') + ": " + std::string(199, 'x'));
    EXPECT_EQ(kernelDrainFormat(r.data(), 64), "");
}

bool pollTake(SEM_ID sem, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (semTake(sem, NO_WAIT) == OK) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

TEST(KernelBoard, TickDrainAndInterruptSignal) {
    unsetenv("UNIT_LOG_DRAIN");
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    semTake(tick, NO_WAIT);
    const uint64_t before = kernelTickCount();
    vtAdvance(5);
    EXPECT_EQ(kernelTickCount() - before, 5u);  // one per virtual tick
    EXPECT_EQ(semTake(tick, NO_WAIT), OK);

    // Ctrl-C gives the shutdown semaphore.
    SEM_ID post = semOpen("/SemPostDrive0", SEM_TYPE_BINARY, SEM_EMPTY, 0, OM_CREATE);
    ASSERT_NE(post, nullptr);
    kill(getpid(), SIGINT);
    EXPECT_TRUE(pollTake(post, 500));

    // Records queued before the halt all reach the log file. The host's budget may have made
    // the queue shallower than the records: a full queue is given to the drain for a moment.
    MSG_Q_ID q = msgQOpen("/syslogq", 1024, 264, MSG_Q_FIFO, OM_CREATE, nullptr);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 50; ++i) {
        std::string r = record(150, "tRtpMain", "KLV11_RVT", "line " + std::to_string(i));
        STATUS sent = ERROR;
        for (int tries = 0; tries < 6000 && sent != OK; ++tries) {
            sent = msgQSend(q, r.data(), r.size(), NO_WAIT, MSG_PRI_NORMAL);
            if (sent != OK) {
                usleep(5000);
            }
        }
        ASSERT_EQ(sent, OK) << i;
    }
    kernelHalt();
    const std::string log = readFile(root() + "/log/rvt_0.log");
    EXPECT_NE(log.find("150 tRtpMain KLV11_RVT: line 0\n"), std::string::npos);
    EXPECT_NE(log.find("150 tRtpMain KLV11_RVT: line 49\n"), std::string::npos);
    EXPECT_NE(log.find("signal 2: giving /SemPostDrive0"), std::string::npos);
    msgQClose(q);
    semClose(post);
    semClose(tick);
}

// ---------------------------------------------------------------------------------------------
// Watchdog (each case runs in a child process: an expired watchdog ends the process)
// ---------------------------------------------------------------------------------------------

void wdog(unsigned function) {
    uint32_t pattern = 0x55AA;
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(&pattern)};
    ASSERT_EQ(
        rtpSyscall(KSYS_APPMAN, 0, KIF_APPMAN, function, 0, 1, reinterpret_cast<uintptr_t>(words)),
        0);
}

class KernelWatchdogDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KernelWatchdogDeathTest, FeedsThatStopResetTheUnit) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            vtAdvance(2000);  // no supervision before the first feed
            for (int i = 0; i < 10; ++i) {
                wdog(KAPPMAN_WDOG_FEED);
                vtAdvance(KERNEL_WDOG_TIMEOUT_MS - 10);
            }
            fprintf(stderr, "fed in time\n");
            vtAdvance(KERNEL_WDOG_TIMEOUT_MS + 10);
            fprintf(stderr, "still running\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(KERNEL_WDOG_EXIT_STATUS),
        "fed in time\n(.|\n)*watchdog expired: unit reset");
}

TEST_F(KernelWatchdogDeathTest, StarveResetsTheUnit) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            wdog(KAPPMAN_WDOG_FEED);
            wdog(KAPPMAN_WDOG_STARVE);
            vtAdvance(2);
            _exit(0);
        },
        ::testing::ExitedWithCode(KERNEL_WDOG_EXIT_STATUS), "watchdog expired: unit reset");
}

TEST_F(KernelWatchdogDeathTest, ShutdownEndsSupervision) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            wdog(KAPPMAN_WDOG_FEED);
            wdog(KAPPMAN_WDOG_SHUTDOWN);
            vtAdvance(5 * KERNEL_WDOG_TIMEOUT_MS);
            wdog(KAPPMAN_WDOG_FEED);  // a late feed does not restart supervision
            vtAdvance(5 * KERNEL_WDOG_TIMEOUT_MS);
            fprintf(stderr, "survived\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "survived");
}

TEST_F(KernelWatchdogDeathTest, ThirdSignalEndsAHangingShutdown) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            SEM_ID post = semOpen("/SemPostDrive0", SEM_TYPE_BINARY, SEM_EMPTY, 0, OM_CREATE);
            for (int i = 0; i < 2; ++i) {
                kill(getpid(), SIGTERM);
                if (!pollTake(post, 500)) {  // one at a time: equal signals do not queue
                    _exit(1);
                }
            }
            fprintf(stderr, "two signals given\n");
            kill(getpid(), SIGINT);
            for (int i = 0; i < 500; ++i) {
                usleep(10000);
            }
            _exit(2);
        },
        ::testing::ExitedWithCode(128 + SIGINT),
        "two signals given\n(.|\n)*shutdown did not end, process ends now");
}

// ---------------------------------------------------------------------------------------------
// Live time: the base tick thread and the watchdog on the host's clock
// ---------------------------------------------------------------------------------------------

std::atomic<uint64_t> g_hookTicks{0};
void countHook(uint64_t) {
    g_hookTicks.fetch_add(1);
}

TEST(KernelLive, BaseTickThreadGivesTickAndRunsHooks) {
    rtosUseVirtualTime(false);
    rtosTickHookAdd(countHook);
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    semTake(tick, NO_WAIT);  // a give left over from an earlier process of this unit
    const uint64_t before = kernelTickCount();
    const uint64_t hooksBefore = g_hookTicks.load();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(semTake(tick, 5000), OK);
    }
    EXPECT_GE(kernelTickCount() - before, 19u);
    EXPECT_GE(g_hookTicks.load() - hooksBefore, 18u);
    kernelHalt();
    rtosTickHookRemove(countHook);
    const uint64_t stopped = kernelTickCount();
    taskDelay(20);
    EXPECT_EQ(kernelTickCount(), stopped);
    semClose(tick);
    rtosUseVirtualTime(true);
}

// The live ticks of one test: who gave each and when, against its scheduled time.
struct LiveTick {
    pthread_t giver;
    int64_t scheduled;
    int64_t given;
};
constexpr size_t kLiveTicksMax = 4000;
LiveTick g_liveTicks[kLiveTicksMax];
std::atomic<size_t> g_liveTickN{0};

int64_t monoNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void recordHook(uint64_t) {
    const size_t n = g_liveTickN.load();
    if (n < kLiveTicksMax) {
        g_liveTicks[n] = {pthread_self(), kernelTickScheduledNs(), monoNs()};
        g_liveTickN.store(n + 1);
    }
}

// A task waiting on "/BASETICK0" gives the ticks itself on its own thread, never before their
// scheduled time, and the schedule goes on in steps of 1 ms.
TEST(KernelLive, WaitingTaskGivesTheTicksOnItsOwnThread) {
    rtosUseVirtualTime(false);
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    g_liveTickN = 0;
    std::atomic<pthread_t> waiter{};
    std::atomic<int> taken{0};
    TASK_ID t = taskSpawn("tTickWaiter", 21, 0, 0, [&] {
        waiter = pthread_self();
        semTake(tick, NO_WAIT);  // a give left over from before
        for (int i = 0; i < 200; ++i) {
            if (semTake(tick, 5000) == OK) {
                taken++;
            }
        }
    });
    ASSERT_NE(t, nullptr);
    rtosTickHookAdd(recordHook);
    ASSERT_EQ(taskWait(t, 20000), OK);
    rtosTickHookRemove(recordHook);
    kernelHalt();
    EXPECT_EQ(taken.load(), 200);
    const size_t n = std::min(g_liveTickN.load(), kLiveTicksMax);
    ASSERT_GE(n, 150u);
    size_t own = 0;
    for (size_t i = 0; i < n; ++i) {
        own += pthread_equal(g_liveTicks[i].giver, waiter.load()) ? 1 : 0;
        EXPECT_GE(g_liveTicks[i].given, g_liveTicks[i].scheduled) << i;
        if (i > 0) {
            const int64_t step = g_liveTicks[i].scheduled - g_liveTicks[i - 1].scheduled;
            EXPECT_TRUE(step == 1000000 || (step > 0 && step % 1000000 == 0) || step > 100000000)
                << i << " step " << step;
        }
    }
    // The supervisor gives only what the waiter leaves for more than 20 ms (a stalled host).
    EXPECT_GE(own * 10, n * 9) << own << " of " << n;
    semClose(tick);
    rtosUseVirtualTime(true);
}

// Without a waiter the supervisor gives the ticks; each give after the first finds the binary
// semaphore still full, so those ticks merge and one take empties it.
TEST(KernelLive, WithoutAWaiterTheSupervisorGivesAndTheTicksMerge) {
    rtosUseVirtualTime(false);
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    semTake(tick, NO_WAIT);
    const uint64_t given = kernelTickCount();
    const uint64_t merged = kernelTickMergedCount();
    taskDelay(100);
    const uint64_t g = kernelTickCount() - given;
    const uint64_t m = kernelTickMergedCount() - merged;
    EXPECT_GE(g, 50u);
    EXPECT_GE(m + 2, g);
    EXPECT_EQ(semTake(tick, NO_WAIT), OK);
    kernelHalt();
    EXPECT_EQ(semTake(tick, NO_WAIT), ERROR);
    semClose(tick);
    rtosUseVirtualTime(true);
}

void liveFeed() {
    uint32_t pattern = 1;
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(&pattern)};
    rtpSyscall(KSYS_APPMAN, 0, KIF_APPMAN, KAPPMAN_WDOG_FEED, 0, 1,
               reinterpret_cast<uintptr_t>(words));
}

TEST_F(KernelWatchdogDeathTest, LiveFeedsThatStopResetTheUnit) {
    EXPECT_EXIT(
        {
            rtosUseVirtualTime(false);
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            for (int i = 0; i < 5; ++i) {
                liveFeed();
                taskDelay(50);
            }
            fprintf(stderr, "feeding stopped\n");
            taskDelay(60000);  // the watchdog ends the process long before this
            _exit(0);
        },
        ::testing::ExitedWithCode(KERNEL_WDOG_EXIT_STATUS),
        "feeding stopped\n(.|\n)*watchdog expired: unit reset");
}

}  // namespace

// The scheduling policy and priority of this process's thread with that host name, or -1.
int threadSched(const std::string& comm, int* prio) {
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        if (name == comm) {
            const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
            sched_param sp{};
            sched_getparam(tid, &sp);
            *prio = sp.sched_priority;
            return sched_getscheduler(tid);
        }
    }
    return -1;
}

// Whether this host lets the process use real-time scheduling at the given priority.
bool hostPermitsRealTime(int prio) {
    bool ok = false;
    std::thread probe([&] {
        sched_param sp{};
        sp.sched_priority = prio;
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    });
    probe.join();
    return ok;
}

class KernelRtPrioDeathTest : public ::testing::Test {
  protected:
    // The setting is read once per process: the child is a fresh run of this program.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("UNIT_RT_PRIO", "1", 1);
    }
    void TearDown() override { unsetenv("UNIT_RT_PRIO"); }
};

TEST_F(KernelRtPrioDeathTest, BaseTickThreadRunsAtTheHighestPriorityWherePermitted) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            int prio = -1;
            int policy = -1;
            for (int i = 0; i < 500 && policy != SCHED_FIFO; ++i) {
                usleep(2000);  // the thread sets its own priority when it starts
                policy = threadSched("kernelTick", &prio);
            }
            const bool permitted = hostPermitsRealTime(sched_get_priority_max(SCHED_FIFO));
            fprintf(stderr, "permitted %d policy %d prio %d\n", permitted, policy, prio);
            const bool ok =
                permitted ? (policy == SCHED_FIFO && prio == 99) : (policy == SCHED_OTHER);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "permitted");
}
