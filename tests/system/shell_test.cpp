// The real process with its shell, reached through the command-line client tools/rvtsh: the
// error memory's dump, faults set through the test hook surviving a restart as passive, an error
// memory stored under another dataset identification being erased, and the scrutineering file.
//
// These need the start-up steps of the error memory and the command shell; while the running
// process shows no shell, the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

std::string rvtsh() {
    return tool("rvtsh");
}

// Whether the unit serves the shell and the error memory.
bool hasShell(StartedUnit& unit, std::string* out) {
    int st = 0;
    *out = unit.shell("err_mgr_rvt", &st);
    return st == 0 && out->find("Source PID:0x") != std::string::npos;
}

// The environment of a run with the test hooks.
const std::vector<std::string> kTestHooks{"UNIT_TEST_HOOKS=1"};

// The process must serve its shell: the client may find the host's queue budget briefly used up
// by other units of a parallel test run, so a failed first answer is retried for a few seconds.
#define REQUIRE_SHELL(unit)                                                          \
    do {                                                                             \
        ASSERT_EQ(::access(rvtsh().c_str(), X_OK), 0) << "tools/rvtsh is not built"; \
        ASSERT_TRUE((unit).running()) << "the process did not start";                \
        std::string last;                                                            \
        bool answered = false;                                                       \
        for (int i = 0; i < 50 && !answered; ++i) {                                  \
            answered = hasShell((unit), &last);                                      \
            if (!answered)                                                           \
                std::this_thread::sleep_for(std::chrono::milliseconds(100));         \
        }                                                                            \
        ASSERT_TRUE(answered) << "no shell answer: " << last;                        \
    } while (0)

uint16_t crc16Ccitt(const uint8_t* d, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(d[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// NVRAM item 257 (64 bytes, one index) follows the 20 entries of item 256 at 0x7EC00; each
// index has two mirrors {CRC-16, counter, data padded to 4}.
constexpr off_t kItem256 = 0x7EC00;
constexpr off_t kItem257 = kItem256 + 20 * 2 * 24;

void writeStoredId(const std::string& root, const std::string& id) {
    uint8_t m[68] = {};
    std::memcpy(m + 4, id.data(), id.size());
    const uint16_t crc = crc16Ccitt(m + 4, 64);
    m[0] = static_cast<uint8_t>(crc);
    m[1] = static_cast<uint8_t>(crc >> 8);
    m[2] = 0x10;  // counter
    int fd = ::open((root + "/nvram.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, m, sizeof m, kItem257), 68);
    uint8_t bad[68] = {};
    bad[0] = static_cast<uint8_t>(~m[0]);
    ASSERT_EQ(::pwrite(fd, bad, sizeof bad, kItem257 + 68), 68);  // mirror B invalid
    ::close(fd);
}

TEST(ShellSystem, ErrorMemoryDumpRestartAndOtherIdentification) {
    const TempRoot temp("dl_shellsys");
    const std::string& root = temp.root;
    {
        StartedUnit u(root, kTestHooks);
        REQUIRE_SHELL(u);
        const std::string first = u.shell("err_mgr_rvt");
        EXPECT_NE(first.find("no errors read"), std::string::npos) << first;
        int st = -1;
        EXPECT_NE(u.shell("err_mgr_test_set 481 34 1", &st).find("result: 0"), std::string::npos);
        EXPECT_EQ(st, 0);
        u.shell("err_mgr_test_set 1 7 0");
        const std::string dump = u.shell("err_mgr_rvt");
        EXPECT_NE(dump.find("   0x2000  0x0132"), std::string::npos) << dump;
        EXPECT_NE(dump.find("TRUE "), std::string::npos) << dump;
        EXPECT_NE(dump.find("2 error(s) read"), std::string::npos) << dump;
        EXPECT_NE(dump.find("result: 0"), std::string::npos);
        const std::string unknown = u.shell("no_such_command", &st);
        EXPECT_NE(unknown.find("no_such_command: command not found"), std::string::npos);
        EXPECT_NE(unknown.find("result: -1"), std::string::npos);
        EXPECT_EQ(u.stop(), 0);
    }
    {
        StartedUnit u(root, kTestHooks);
        ASSERT_TRUE(u.running());
        const std::string dump = u.shell("err_mgr_rvt");
        EXPECT_NE(dump.find("   0x2000  0x0132"), std::string::npos) << dump;
        EXPECT_NE(dump.find("   0x0001  0x0007"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("TRUE "), std::string::npos) << dump;  // restored passive
        EXPECT_EQ(u.stop(), 0);
    }
    // The entries as stored: the newer mirror of entry 0 of item 256 holds path code 0x2000
    // (mirror A was written at the first start, so the store went to mirror B).
    {
        std::ifstream f(root + "/nvram.bin", std::ios::binary);
        uint8_t a[8] = {}, b[8] = {};
        f.seekg(kItem256);
        f.read(reinterpret_cast<char*>(a), 8);
        f.seekg(kItem256 + 24);
        f.read(reinterpret_cast<char*>(b), 8);
        const bool bNewer =
            static_cast<uint16_t>((b[2] | (b[3] << 8)) - (a[2] | (a[3] << 8))) < 0x8000;
        const uint8_t* m = bNewer ? b : a;
        EXPECT_EQ(m[4] | (m[5] << 8), 0x2000);
    }
    writeStoredId(root, "OTHER_DATASET_0001");
    {
        StartedUnit u(root, kTestHooks);
        ASSERT_TRUE(u.running());
        const std::string dump = u.shell("err_mgr_rvt");
        EXPECT_NE(dump.find("no errors read"), std::string::npos) << dump;
        EXPECT_NE(u.log().find("error_mgr_init: nv error memory id is different. pst: ["),
                  std::string::npos);
        EXPECT_NE(u.log().find("nv: [OTHER_DATASET_0001], reset entries and set id."),
                  std::string::npos);
        EXPECT_EQ(u.stop(), 0);
    }
}

TEST(ShellSystem, ScrutineeringFileHoldsTheDataIdOfTheDataset) {
    const TempRoot temp("dl_shellsys");
    const std::string& root = temp.root;
    StartedUnit u(root, kTestHooks);
    REQUIRE_SHELL(u);
    int st = -1;
    const std::string out = u.shell("scrutInfo_RTP0", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Scrutineering information written successfully"), std::string::npos) << out;
    EXPECT_NE(out.find("result: 0"), std::string::npos);
    const std::string file = root + "/c/qorm/upload/scrutineering.xml";
    run("xmllint --noout '" + file + "'", &st);
    EXPECT_EQ(st, 0);
    // The digest over the dataset outside its free texts (identification and the four comments:
    // 0x44 to 0x264), groups read little-endian.
    const std::string py =
        "python3 -c 'import sys,hashlib,struct\n"
        "d=open(sys.argv[1],\"rb\").read()[:0x1E19C]\n"
        "h=hashlib.sha1(d[:0x44]+d[0x264:])\n"
        "print(\"-\".join(\"%08X\"%x for x in struct.unpack(\"<5I\",h.digest())))' '" +
        root + "/dataset.bin'";
    std::string want = run(py, &st);
    ASSERT_EQ(st, 0) << want;
    while (!want.empty() && want.back() == '\n')
        want.pop_back();
    const std::string text = readFile(file);
    EXPECT_NE(text.find("      <DataID>" + want + "</DataID>\n"), std::string::npos)
        << text << " vs " << want;
    EXPECT_NE(out.find("DataID: " + want), std::string::npos);
    EXPECT_EQ(u.stop(), 0);
}

// The lap counters through the shell client: "lof_set 7 2" and "lof_get"; the counters survive a
// restart of the process, which opens a new absolute lap.
TEST(ShellSystem, LapCountersThroughTheShellClientSurviveARestart) {
    const TempRoot temp("dl_lofsys");
    const std::string& root = temp.root;
    std::string first;
    {
        StartedUnit u(root, kTestHooks);
        REQUIRE_SHELL(u);
        first = u.shell("lof_set 7 2");
        EXPECT_NE(first.find("Valid: \t\t\t1\nLap counter: \t\t7\nOuting counter: \t2\n"
                             "Fragment counter: \t1\n"),
                  std::string::npos)
            << first;
        EXPECT_NE(u.shell("lof_set 7").find("usage: lof_set lapcnt outcnt"), std::string::npos);
        EXPECT_EQ(u.shell("lof_get").find(first.substr(0, first.find("result"))), 0u);
        EXPECT_EQ(u.stop(), 0);
        EXPECT_NE(u.log().find("LapOutFra_initLapOutCnt(): Starting with file: A01"),
                  std::string::npos);
    }
    StartedUnit again(root, kTestHooks);
    REQUIRE_SHELL(again);
    const std::string after = again.shell("lof_get");
    EXPECT_NE(after.find("Lap counter: \t\t7\nOuting counter: \t2\n"), std::string::npos) << after;
    const auto absOf = [](const std::string& t) {
        const size_t p = t.find("Absolute lap counter: \t");
        return p == std::string::npos ? -1 : std::atoi(t.c_str() + p + 23);
    };
    EXPECT_EQ(absOf(after), absOf(first) + 1);
}

std::string board() {
    return std::string(DL_BINARY_DIR) + "/tools/board";
}

// The tools answer what they cannot do with a message and a non-zero status: a command the shell
// does not know, an input value the board cannot take, a root without a running unit.
TEST(ShellSystem, ToolsRefuseWithAMessageAndAStatus) {
    const TempRoot temp("dl_tools");
    const std::string& root = temp.root;
    struct Case {
        std::string command;
        int status;
        std::string says;
    };
    auto check = [](const Case& c) {
        SCOPED_TRACE(c.command);
        int st = -1;
        const std::string out = run(c.command, &st);
        EXPECT_EQ(st, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    };
    const std::string b = "'" + board() + "' -r '" + root + "' ";
    check({b + "get", 1, "no unit at"});
    {
        StartedUnit u(root, kTestHooks);
        REQUIRE_SHELL(u);
        const Case cases[] = {
            {"UNIT_ROOT='" + root + "' '" + rvtsh() + "' help", 1, "help: command not found"},
            {"UNIT_ROOT='" + root + "' '" + rvtsh() + "' '?'", 1, "?: command not found"},
            {"UNIT_ROOT='" + root + "' '" + rvtsh() + "' err_mgr_rvt", 0, "result: "},
            {b + "set ana01 1e9", 2, "ana01 takes values from -0.2 to 5.05, not 1e9"},
            {b + "set pin89 0.5", 2, "pin89 takes whole numbers from 0 to 1, not 0.5"},
            {b + "set ana01.fault 4", 2, "ana01.fault takes whole numbers from 0 to 3"},
            {b + "set ana02 2.5 ana03 nan", 2, "'nan' is no number"},
            {b + "set nosuch 1", 2, "unknown input 'nosuch'"},
            {b + "set ana01 2.5", 0, ""},
            // the refused line before set nothing of ana02
            {b + "get ana02", 0, "0\n"},
            {b + "get ana01", 0, "2.5\n"},
        };
        for (const Case& c : cases) {
            check(c);
        }
    }
    check({b + "get", 1, "no unit is running at"});
    check({b + "set ana01 1", 1, "no unit is running at"});
}

}  // namespace
