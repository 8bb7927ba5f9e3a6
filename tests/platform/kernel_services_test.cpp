// The simulated kernel part: system-call entry, application manager, board services, real-time
// clock, interrupt to queue and drive map.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fpga/fpga.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_board.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/kernel_irq.h"
#include "platform/kernel/kernel_shell.h"
#include "platform/rtos/rtos.h"
#include "tests/platform/kernel_unit_env.h"

namespace {

// ---------------------------------------------------------------------------------------------
// System-call entry
// ---------------------------------------------------------------------------------------------

TEST(KernelSyscall, InterfaceIdentifierPerFamily) {
    // A service answers 0 only for the interface identifier of its own family; another family's
    // identifier, identifier 0 and an unknown service number such as 9999 all give -1.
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
    // 77 is a marker that a working call would overwrite, so finding it again proves that the
    // refused call stored no result.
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
    // Two failures are armed, so the first two calls fail and the third gets the real answer. The
    // permanent failure further down lasts until it is switched off again.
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
    // Three calls to each of two services. Calls failed by injection are logged as well, with
    // their flag set.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_TRUE(log[0].injected);
    EXPECT_TRUE(log[1].injected);
    EXPECT_FALSE(log[2].injected);
    EXPECT_EQ(log[2].result, 0);
    EXPECT_EQ(log[5].number, KSYS_RTC_CHECK);
    // The log keeps all eight arguments, and the application number is the first of them.
    const uintptr_t want[8] = {1, KIF_RTC, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(log[5].args[i], want[i]);
    }
    kernelCallLogClear();
    EXPECT_TRUE(kernelCallLog().empty());
}

// Adds the first and the last argument, so the expected 40 + 2 = 42 comes out only if both ends of
// the argument block reach the service.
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
    // Copies the bytes out instead of casting the address, because a field may lie at an offset
    // its type is not aligned for. The value is read in the host's byte order, and the caller must
    // keep offset plus size within the record.
    template <typename T>
    T at(size_t off) const {
        T v;
        std::memcpy(&v, b + off, sizeof(v));
        return v;
    }
};

// The return value tells whether the call was carried out; whether a parameter file was loaded is
// told by result, 1 for loaded and 0 for not. Tests must check both.
intptr_t readParams(unsigned app, ParamRecord* rec, uintptr_t* result) {
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(rec->b)};
    return rtpSyscall(KSYS_APPMAN, app, KIF_APPMAN, KAPPMAN_READ_PARAM,
                      reinterpret_cast<uintptr_t>(result), 1, reinterpret_cast<uintptr_t>(words));
}

TEST(KernelAppParam, DefaultFileParsedIntoRecord) {
    const std::string path = root() + "/appparam_0.cfg";
    fs::remove(path);  // written again from the default configuration
    ParamRecord rec{};
    // Fills the record with a nonzero pattern, so that the zeros and padding found afterwards must
    // have been written by the service.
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
    // The home field runs from offset 21 to 148, which is 128 bytes with the terminator.
    EXPECT_STREQ(reinterpret_cast<const char*>(rec.b + 21), "c:/");
    EXPECT_STREQ(reinterpret_cast<const char*>(rec.b + 149), "c:/nvram");
    EXPECT_EQ(rec.b[148], 0);  // the home field is padded with NULs
    EXPECT_EQ(rec.b[278], 1);
    EXPECT_EQ(rec.b[279], 2);
}

TEST(KernelAppParam, MalformedFileIsNotLoaded) {
    const std::string path = root() + "/appparam_5.cfg";
    // The values show how numbers are read: 05555 is decimal 5555 and not octal, while 0x10 is
    // taken as hexadecimal, 16.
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
        "ipv4_address = 10.0.0.1\n",     // no pid
        "pid = 3\ncore_affinity = 1\n",  // cut short: no address, it would listen everywhere
        nullptr,                         // home directory too long, set below
    };
    ParamRecord rec{};
    uintptr_t result = 9;
    // Application 5 is first loaded from a good file, so the zeros that follow come from the file
    // contents and not from the application number.
    writeFile(path, good);
    ASSERT_EQ(readParams(5, &rec, &result), 0);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(rec.at<uint8_t>(0), 3);
    EXPECT_EQ(rec.at<uint16_t>(16), 5555);  // decimal despite the leading zero
    EXPECT_EQ(rec.at<uint16_t>(18), 16);
    for (const char* text : bad) {
        writeFile(path, text != nullptr ? text
                                        : "pid = 3\nipv4_address = 10.0.0.1\nhome_dir = " +
                                              std::string(128, 'h'));
        // 9 is neither of the two answers, so the service has to store its 0 for the check to
        // pass.
        result = 9;
        // A refused file is not a failed call: the call still returns 0 and the refusal shows in
        // result.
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
        // Capture starts just before the call and ends right after it, so the text holds the
        // messages of this one read.
        testing::internal::CaptureStderr();
        EXPECT_EQ(readParams(5, &rec, &result), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0u) << c.text;
        EXPECT_NE(err.find("appparam: " + path + c.where), std::string::npos) << err;
    }
    // A key the file lacks is said with the value taken; the address is required.
    writeFile(path, good);
    testing::internal::CaptureStderr();
    EXPECT_EQ(readParams(5, &rec, &result), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1u);
    EXPECT_NE(err.find("appparam: " + path + ": no ccp_enable, taking 0"), std::string::npos)
        << err;
    EXPECT_NE(err.find("appparam: " + path + ": no home_dir, taking an empty path"),
              std::string::npos)
        << err;
    writeFile(path, "pid = 3\ncore_affinity = 1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(readParams(5, &rec, &result), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0u);
    EXPECT_NE(err.find("appparam: " + path + ": no ipv4_address"), std::string::npos) << err;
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
    // An unknown symbol is no error of the call: it returns 0 and the address comes back as 0,
    // which a caller has to test for.
    ASSERT_EQ(familyCall(KSYS_APPMAN, KIF_APPMAN, KAPPMAN_SYMBOL, &result,
                         {reinterpret_cast<uintptr_t>(absent)}),
              0);
    EXPECT_EQ(result, 0u);
}

// ---------------------------------------------------------------------------------------------
// Recorded services, drive state, shell registration
// ---------------------------------------------------------------------------------------------

TEST(KernelBoard, RecordedServices) {
    // The records belong to the process, so they are cleared before the exact lists below are
    // compared.
    kernelBoardRecordsClear();
    char epk[40];
    std::memset(epk, 'E', sizeof(epk));  // not terminated within 32 characters
    EXPECT_EQ(rtpSyscall(KSYS_EPK_FORWARD, 0, reinterpret_cast<uintptr_t>(epk)), 0);
    // At most 32 characters are taken, which bounds the read when the text has no terminator: 40
    // bytes of 'E' leave a string of 32.
    EXPECT_EQ(kernelEpk(), std::string(32, 'E'));
    EXPECT_EQ(rtpSyscall(KSYS_EPK_FORWARD, 0, 0), -1);
    EXPECT_EQ(rtpSyscall(KSYS_SETTING, 0, 4, 99), 0);
    const char* inet = "gem0 inet add 10.1.2.10 netmask 255.255.255.0";
    const char* gw = "add default 10.1.2.1";
    EXPECT_EQ(rtpSyscall(KSYS_NET_ADDRESS, 0, reinterpret_cast<uintptr_t>(inet)), 0);
    EXPECT_EQ(rtpSyscall(KSYS_NET_GATEWAY, 0, reinterpret_cast<uintptr_t>(gw)), 0);
    EXPECT_EQ(rtpSyscall(KSYS_USB_RESET, 0, 2, 1), 0);
    EXPECT_EQ(kernelSettings(), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 99}}));
    // Address and gateway commands go into one list, in the order of the calls.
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
    // A drive can be gone in two ways: it is marked as not mounted, as here, or its host directory
    // does not exist, as with the stick below. Either one gives state 0.
    kernelDriveSetMounted("meas:", false);
    EXPECT_EQ(driveState("meas:"), 0);
    kernelDriveSetMounted("meas:", true);
    EXPECT_EQ(driveState("meas:"), 1);
    fs::remove_all(root() + "/usb_meas");  // the stick is pulled
    EXPECT_EQ(driveState("usb_meas:"), 0);
    // Putting the directory back brings the drive back without any other call, and leaves the unit
    // root whole for other tests.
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
    // The token stands for application and name together, so the same name under application 1 has
    // none.
    const uint32_t token = kernelShellToken(0, "meas");
    EXPECT_NE(token, 0u);
    EXPECT_EQ(kernelShellFunction(token), f1);
    EXPECT_EQ(kernelShellToken(1, "meas"), 0u);  // per application
    // Adding the same name again keeps the token and swaps the function behind it, so a token
    // handed out earlier now leads to f2.
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_ADD, 0, reinterpret_cast<uintptr_t>(meas), f2), 1);
    EXPECT_EQ(kernelShellToken(0, "meas"), token);
    EXPECT_EQ(kernelShellFunction(token), f2);
    // A null name and a null function are both refused, with 0 where a successful add gives 1.
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_ADD, 0, 0, f1), 0);
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_ADD, 0, reinterpret_cast<uintptr_t>(meas), 0), 0);
    EXPECT_EQ(rtpSyscall(KSYS_SHELL_REMOVE, 0, reinterpret_cast<uintptr_t>(meas)), 1);
    // The second removal finds nothing and returns 0; the old token then leads to no function.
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
    // Widens the seconds before multiplying, since milliseconds since 1970 do not fit in 32 bits.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(KernelRtc, SetsTheVirtualCalendarClockOnly) {
    const time_t hostBefore = time(nullptr);
    const uint16_t date[7] = {2024, 2, 29, 12, 30, 15, 250};
    uintptr_t result = 0;
    ASSERT_EQ(rtcWrite(date, &result), 0);
    EXPECT_EQ(result & 0xFF, 1u);
    // 1709209815 is 2024-02-29 12:30:15 UTC in seconds since 1970; the date is a leap day, which
    // the service must accept.
    const int64_t want = int64_t{1709209815} * 1000 + 250;
    // The clock keeps running after it is set, so five seconds are allowed for the time between
    // the write and the read.
    EXPECT_NEAR(static_cast<double>(calendarMs()), static_cast<double>(want), 5000.0);
    EXPECT_LT(std::abs(time(nullptr) - hostBefore), 60);  // the host clock is untouched

    // Each entry breaks one rule: month 0 and 13, day 0, a leap day in 2023, a year before 1970 or
    // after 2099, a 31st of April, hour 24 and millisecond 1000.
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
    // The refused dates must leave the clock alone, so it still shows the first date plus the time
    // that has passed.
    EXPECT_NEAR(static_cast<double>(calendarMs()), static_cast<double>(want), 5000.0);
    const uint16_t end[7] = {2099, 12, 31, 23, 59, 59, 999};
    ASSERT_EQ(rtcWrite(end, &result), 0);
    EXPECT_EQ(result & 0xFF, 1u);
    // The last millisecond the service takes, just before the year 2100 begins at 4102444800000.
    EXPECT_NEAR(static_cast<double>(calendarMs()), 4102444799999.0, 5000.0);
}

// ---------------------------------------------------------------------------------------------
// Interrupt to queue
// ---------------------------------------------------------------------------------------------

TEST(KernelInterrupt, SyncPulseBecomesQueueMessage) {
    kernelInterruptReset();
    fpgaKnobsReset();
    EXPECT_FALSE(kernelRaiseInterrupt(63));  // nothing connected
    // The queue is created before the interrupt is connected, with four bytes per message, enough
    // for the 32-bit interrupt source.
    MSG_Q_ID q = msgQOpen("/MQ_TsMr", 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
    ASSERT_NE(q, nullptr);
    const char* name = "/MQ_TsMr";
    const uintptr_t src = FPGA_TSYN_BASE + TSYN_REG_IRQ_SOURCE;
    // Connects interrupt 63 to the queue by name and passes the address of the source register,
    // whose value becomes the message. The two calls after the check are refused, one for
    // interrupt number 500 and one for a null name.
    EXPECT_EQ(rtpSyscall(KSYS_INTR_CONNECT, 0, reinterpret_cast<uintptr_t>(name), 63, 0, src, 0, 2),
              0);
    EXPECT_EQ(kernelInterruptQueue(63), "/MQ_TsMr");
    EXPECT_EQ(rtpSyscall(KSYS_INTR_CONNECT, 0, reinterpret_cast<uintptr_t>(name), 500), -1);
    EXPECT_EQ(rtpSyscall(KSYS_INTR_CONNECT, 0, 0, 62), -1);

    EXPECT_FALSE(fpgaKnobTsynSyncPulse());  // interrupt not enabled
    EXPECT_EQ(msgQNumMsgs(q), 0);
    // Enables bit 1, the value that then appears in the source register and in the message.
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_IRQ_ENABLE, 2);
    EXPECT_TRUE(fpgaKnobTsynSyncPulse());
    // Two pulses before any read must leave two messages, not one merged one.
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
    // Links left by an earlier run would make the creation below throw. remove deletes the link
    // itself and not what it points to.
    fs::remove(r + "/c/out");
    fs::remove(r + "/c/dangling");
    fs::remove(r + "/c/in");
    fs::create_directory_symlink(outside, r + "/c/out");
    fs::create_symlink(std::string(outside) + "/nothing", r + "/c/dangling");
    fs::create_directory_symlink(r + "/c/display", r + "/c/in");
    // Resolution works on the cleaned path: "a/../b.xml" stays inside the drive and is taken,
    // while "a/../../x" climbs out and is refused. Links are followed before the decision, so
    // c:/out/f is refused for its target although its text looks harmless, and so is a link to a
    // target that does not exist. "/romfsx/a" shares only its first letters with "/romfs".
    // Backslashes count as separators, and the drive letter may be upper case.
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
    // A path that does not fit is refused rather than cut short, because a shortened path could
    // name another file.
    EXPECT_FALSE(driveResolve("cfg:/CAN.xml", small, sizeof(small)));
    EXPECT_FALSE(driveResolve(nullptr, small, sizeof(small)));
    std::error_code ec;
    // Passing an error code keeps a failed cleanup from throwing out of the test.
    fs::remove_all(outside, ec);
}

}  // namespace
