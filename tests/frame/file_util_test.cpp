// File, path and string utilities on a unit root of their own, the kernel services they call,
// and the diagnostic latches.
#include "frame/file_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_board.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/syslog_capture.h"
#include "tests/frame/unit_root_env.h"

namespace fs = std::filesystem;

namespace {

// Checks the file, path, string and diagnostic utilities and the kernel services behind them.
// Drive paths lead into a host directory, so cfg:/data.bin is gRoot/cfg/data.bin. Tests lay out
// files on the host side, call the utilities with drive paths, and compare results, files and log
// texts. The root, the log queue and the kernel records are shared, so a test creates the
// directories it needs and drains old log texts before the calls whose messages it checks.
std::string gRoot;
bool gLogOk = false;  // log texts are checked only when the log queue could be opened

// Registered by a static initialiser so that it is in place before the tests are run. It follows
// gRoot and gLogOk because it takes their addresses, and googletest owns and deletes the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new unit_root_env::UnitRootEnv("file_util_test", &gRoot, &gLogOk));

bool logged(const std::vector<std::string>& log, const std::string& text) {
    // Without a log queue each text counts as found. The function is therefore fit only for
    // checking that a text is there, not that it is absent.
    if (!gLogOk)
        return true;
    return logHasLine(log, text);
}

void writeFile(const std::string& hostPath, const std::string& content) {
    fs::create_directories(fs::path(hostPath).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a utility opens the file. Binary mode keeps the bytes as given.
    std::ofstream(hostPath, std::ios::binary) << content;
}

TEST(FileUtil, ExistSizeLoad) {
    // The length is passed because the text contains a NUL, at which a plain literal would end
    // after two characters.
    writeFile(gRoot + "/cfg/data.bin", std::string("ab\0cd", 5));
    writeFile(gRoot + "/cfg/empty.txt", "");
    unit_root_env::drainLogTexts();
    EXPECT_EQ(fexist("cfg:/data.bin"), 1);
    EXPECT_EQ(fexist("cfg:data.bin"), 1);
    EXPECT_EQ(fexist("cfg:/none.bin"), 0);
    EXPECT_EQ(fexist("cfg:/../../etc/passwd"), 0);  // leaves its drive
    EXPECT_EQ(fsize("cfg:/data.bin"), 5u);
    EXPECT_EQ(fsize(nullptr), 0u);
    EXPECT_EQ(fsize("cfg:/none.bin"), 0u);
    auto log = unit_root_env::drainLogTexts();
    EXPECT_TRUE(logged(log, "fsize() found 5 Bytes for file 'cfg:/data.bin'"));
    EXPECT_TRUE(logged(log, "fsize() file 'cfg:/none.bin' does not exist"));

    uint32_t len = 99;
    char* buf = fload("cfg:/data.bin", &len);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 5u);
    // Compares six bytes for a length of five. The sixth is the terminator that fload adds and
    // does not count in len.
    EXPECT_EQ(std::memcmp(buf, "ab\0cd\0", 6), 0);  // NUL after the data
    // The buffer belongs to the caller and comes from the malloc family.
    free(buf);
    // An empty file gives no buffer, just like one that cannot be read. len still holds 5 from the
    // call before, so the zero shows that it is written here too.
    EXPECT_EQ(fload("cfg:/empty.txt", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(logged(unit_root_env::drainLogTexts(),
                       "fload() fsize failed, cold not read file 'cfg:/empty.txt'"));

    removeFile("cfg:/data.bin");
    EXPECT_EQ(fexist("cfg:/data.bin"), 0);
}

TEST(FileUtil, RemoveFileExtStaysInItsDirectory) {
    // Two directories whose names share the first 10 characters.
    for (const char* d : {"c:/logdir_ab", "c:/logdir_abcdef"}) {
        // One name that matches exactly, one that only begins with the extension, one with another
        // extension and one without any.
        for (const char* f : {"a.dat", "b.data", "c.txt", "d"}) {
            writeFile(gRoot + "/c/" + std::string(d + 3) + "/" + f, "x");
        }
    }
    removeFileExt("c:/logdir_abcdef", "dat");
    auto has = [](const char* d, const char* f) {
        return fs::exists(gRoot + "/c/" + std::string(d + 3) + "/" + f);
    };
    EXPECT_FALSE(has("c:/logdir_abcdef", "a.dat"));
    EXPECT_FALSE(has("c:/logdir_abcdef", "b.data"));  // compared over 3 characters
    EXPECT_TRUE(has("c:/logdir_abcdef", "c.txt"));
    EXPECT_TRUE(has("c:/logdir_abcdef", "d"));
    // The directory with the shorter name begins like the one that was cleaned, so a comparison of
    // shortened paths would have emptied it as well.
    EXPECT_TRUE(has("c:/logdir_ab", "a.dat"));
    EXPECT_TRUE(has("c:/logdir_ab", "b.data"));
}

TEST(FileUtil, FlushDir) {
    fs::create_directories(gRoot + "/meas");
    writeFile(gRoot + "/c/x/f.txt", "1");
    unit_root_env::drainLogTexts();
    EXPECT_EQ(flushDir("c:/x/f.txt"), 0);
    EXPECT_EQ(measFlushDir("meas:file.dat"), 0);
    // A name without any separator has no directory to flush, and neither has a path whose
    // directory does not exist. Both return -1, but with different log texts.
    EXPECT_EQ(flushDir("plainname"), -1);
    EXPECT_EQ(flushDir("c:/nodir/f.txt"), -1);
    auto log = unit_root_env::drainLogTexts();
    EXPECT_TRUE(logged(log, "flush() failed 'plainname', '', 'plainname'"));
    EXPECT_TRUE(logged(log, "flush() open failed 'c:/nodir/f.txt', 'c:/nodir', 'f.txt'"));
    flushDirViaFile("c:/x/f.txt");
    flushDirViaFile("c:/none");
}

TEST(FileUtil, PathSplits) {
    // Needed for the c:adir row below: pathSplitn takes a name after the colon as a directory only
    // if it exists, as the c:nofile row shows.
    fs::create_directories(gRoot + "/c/adir");
    // The limit n applies to each part by itself, so abc/defghijkl with n = 4 gives abc and defg.
    // measPathSplitn looks for a separator only if the text ends within n; otherwise the first n
    // characters become the file name.
    struct Case {
        const char* path;
        uint32_t n;
        const char* dir;
        const char* file;
        bool meas;
    } cases[] = {
        {"meas:M0102003.101", 26, "meas:", "M0102003.101", true},
        {"meas:/sub/file.dat", 26, "meas:/sub", "file.dat", true},
        {"a/b/c", 26, "a/b", "c", true},
        {"/name", 26, "/", "name", true},
        {"a\\b/c\\d", 26, "a\\b/c", "d", true},
        {"usb_meas:x:y", 26, "usb_meas:x:", "y", true},
        {"nocolon", 26, "", "nocolon", true},
        {"meas:abcdefghijklmnopqrstuvwxyz", 10, "", "meas:abcde", true},  // no end within n
        {"abc/defghijkl", 4, "abc", "defg", true},
        {"a/b/c", 26, "a/b", "c", false},
        {"/name", 26, "/", "name", false},
        {"c:adir", 26, "c:adir", "", false},  // an existing directory
        {"c:nofile", 26, "", "c:nofile", false},
        {"longdirname/x", 4, "long", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char dir[64], file[64];
        // Filled with X so that a missing terminator shows up: the comparison would run on into
        // the filler.
        std::memset(dir, 'X', sizeof dir);
        std::memset(file, 'X', sizeof file);
        if (c.meas) {
            measPathSplitn(c.path, dir, file, c.n);
        } else {
            pathSplitn(c.path, dir, file, c.n);
        }
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(file, c.file);
    }
    unit_root_env::drainLogTexts();
    // One byte larger than the n of 7 used below, since a part can take n characters and its
    // terminator.
    char dir[8], file[8];
    measPathSplitn("plain", dir, file, 7);
    EXPECT_TRUE(logged(unit_root_env::drainLogTexts(),
                       "measPathSplitn() could not determine any seperator for drive/directory or "
                       "filename 'plain', cpy all to filename"));
    pathSplitn(nullptr, dir, file, 7);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(file, "");
    const char* t = "a/b\\c/d";
    // Both kinds of slash count and the last one wins, here the / at index 5 after the backslash
    // at index 3.
    EXPECT_EQ(pathSlashRindex(t), t + 5);
    EXPECT_EQ(pathSlashRindex("abc"), nullptr);
}

TEST(FileUtil, StringsAndRound) {
    struct Tail {
        const char* text;
        uint32_t n;
        const char* expect;
    } tails[] = {{"abcdef", 4, "def"}, {"abcdef", 10, "abcdef"}, {"abcdef", 1, ""}, {"", 5, ""}};
    // n includes the terminator: with 4, the last three characters of abcdef are kept, and with 1
    // only the terminator fits.
    for (const Tail& c : tails) {
        char out[16] = "unchanged";
        strncpy_tail(out, c.text, c.n);
        EXPECT_STREQ(out, c.expect) << c.text << " " << c.n;
    }
    char out[4] = "xyz";
    strncpy_tail(out, "abc", 0);
    // With n = 0 there is not even room for a terminator, so the target stays as it was.
    EXPECT_STREQ(out, "xyz");

    const char* s = "a:b:c";
    EXPECT_EQ(strnrchr(s, ':', 10), s + 3);
    EXPECT_EQ(strnrchr(s, ':', 5), nullptr);  // the text does not end within 5
    EXPECT_EQ(strnrchr(s, 'z', 10), nullptr);
    EXPECT_EQ(dl::strnlen("abcdef", 4), 4u);
    EXPECT_EQ(dl::strnlen("ab", 4), 2u);

    // Halves go away from zero. The limits are uneven: the largest unsigned 32-bit value at the
    // top, the smallest signed one at the bottom. Infinities end at these limits and NaN becomes
    // 0.
    struct R {
        double x, expect;
    } rounds[] = {
        {2.5, 3.0},
        {-2.5, -3.0},
        {-0.4, 0.0},
        {0.49, 0.0},
        {1e12, 4294967295.0},
        {4294967294.6, 4294967295.0},
        {-1e12, -2147483648.0},
        {-2147483648.4, -2147483648.0},
        {std::numeric_limits<double>::infinity(), 4294967295.0},
        {-std::numeric_limits<double>::infinity(), -2147483648.0},
        {std::nan(""), 0.0},
    };
    for (const R& c : rounds)
        EXPECT_EQ(dl::round(c.x), c.expect) << c.x;
}

TEST(FileUtil, DiagBuffSequences) {
    DiagBuff d;
    DiagBuff_Initialize(&d);
    uint32_t err = 9, tested = 9;
    // The arguments are the value and then the mask of bits it applies to. The second write clears
    // the current bit, but the latch keeps the error until it has been read.
    DiagBuff_Write(&d, 0x1, 0x1);
    DiagBuff_Write(&d, 0x0, 0x1);
    EXPECT_EQ(d.current, 0u);
    EXPECT_EQ(d.latched, 0x1u);
    DiagBuff_Read(&d, 0x1, &err, &tested);
    EXPECT_EQ(err, 0x1u);
    EXPECT_EQ(tested, 0x1u);
    // The first read has used up both the latch and the tested bit, and the error is no longer
    // current, so nothing is left to report.
    DiagBuff_Read(&d, 0x1, &err, &tested);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(tested, 0u);
    // A bit still set keeps reporting; overwrite drops the latch; the mask limits everything.
    DiagBuff_Write(&d, 0xF0, 0x30);
    EXPECT_EQ(d.current, 0x30u);
    DiagBuff_Read(&d, 0x10, &err, &tested);
    EXPECT_EQ(err, 0x10u);
    DiagBuff_Read(&d, 0x10, &err, &tested);
    EXPECT_EQ(err, 0x10u);
    EXPECT_EQ(tested, 0u);
    // Changes bit 0x20 only. Bit 0x10 stays current from the earlier write, which is why the raw
    // value below is 0x10.
    DiagBuff_OverWrite(&d, 0x00, 0x20);
    EXPECT_EQ(d.latched & 0x20u, 0u);
    uint32_t raw = 0;
    EXPECT_EQ(DiagBuff_GetErrorRaw(&d, 0xFF, &raw), 0x10u);
    EXPECT_EQ(raw, 0x10u);

    DiagBuff16 w;
    DiagBuff16_Initialize(&w);
    uint16_t e16 = 9, t16 = 9;
    DiagBuff16_Write(&w, 0x8001, 0x8001);
    DiagBuff16_Write(&w, 0x0000, 0x8000);
    DiagBuff16_Read(&w, 0xFFFF, &e16, &t16);
    EXPECT_EQ(e16, 0x8001);
    EXPECT_EQ(t16, 0x8001);
    DiagBuff16_OverWrite(&w, 0x0000, 0x0001);
    DiagBuff16_Read(&w, 0xFFFF, &e16, &t16);
    EXPECT_EQ(e16, 0);
    // Only the overwritten bit counts as tested, because the read before it has reset the tested
    // bits.
    EXPECT_EQ(t16, 0x0001);
    uint16_t r16 = 1;
    EXPECT_EQ(DiagBuff16_GetErrorRaw(&w, 0xFFFF, &r16), 0);
}

TEST(FileUtil, SubnetsGatewayUsbAndDrive) {
    // The number of network commands is checked below, so those recorded earlier must go first.
    kernelBoardRecordsClear();
    unit_root_env::drainLogTexts();
    // The own address is not set in this test: its /24 network is 0.0.0.0.
    kernelCallLogClear();
    EXPECT_EQ(add_subnet(0x00000007u), -1);
    EXPECT_TRUE(kernelCallLog().empty());
    // Link-configuring tasks offer the same ten networks at the same time: each network is
    // added once and the list never grows past its ten entries.
    constexpr int kTasks = 8;
    std::atomic<int> added{0};
    // Holds each thread until all eight have started, so that their offers really compete.
    std::latch go(kTasks);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&] {
            go.arrive_and_wait();
            for (uint32_t i = 1; i <= 10; ++i)
                added += add_subnet((10u << 24) | (i << 8) | 5u) == 0;
        });
    }
    for (std::thread& t : tasks)
        t.join();
    // Eighty offers for ten networks: exactly one offer for each network may succeed.
    EXPECT_EQ(added.load(), 10);
    EXPECT_EQ(add_subnet((10u << 24) | (3u << 8) | 9u), -1);  // already in the list
    EXPECT_EQ(add_subnet((10u << 24) | (11u << 8) | 5u), -1);
    EXPECT_TRUE(logged(unit_root_env::drainLogTexts(),
                       "add_subnet: too many subnets (ignored): 10.0.11.5"));
    auto cmds = kernelNetCommands();
    // Refused offers must not reach the network configuration, so there is one command for each
    // network in the list.
    ASSERT_EQ(cmds.size(), 10u);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "gem0 inet add 10.0.1.0 netmask 255.255.255.0"),
              cmds.end());

    EXPECT_EQ(setDefaultGateway(0xC0A80101u), 0);
    EXPECT_EQ(setDefaultGateway(0xC0A80102u), -1);
    EXPECT_TRUE(logged(unit_root_env::drainLogTexts(),
                       "setStandardGateway: tried to set standard gateway 2nd time: 192.168.1.2"));
    EXPECT_EQ(kernelNetCommands().back(), "add default 192.168.1.1");

    EXPECT_EQ(usbMon_resetRequest(2, 1), 0);
    ASSERT_FALSE(kernelUsbRequests().empty());
    EXPECT_EQ(kernelUsbRequests().back(), (std::pair<uint32_t, uint32_t>(2, 1)));

    fs::create_directories(gRoot + "/cfg");
    kernelDriveSetMounted("cfg:", true);
    EXPECT_EQ(driveAvailable("cfg:"), 0);
    kernelDriveSetMounted("cfg:", false);
    EXPECT_EQ(driveAvailable("cfg:"), -1);
    // Leaves the drive mounted for whatever uses cfg: after this test.
    kernelDriveSetMounted("cfg:", true);
}

// Archives built with Python's tarfile, which writes any member name as given.
void makeTar(const std::string& hostPath, const std::string& members) {
    // Members are written as kind:name and separated by commas: f is a file whose content names
    // itself, d a directory, and any other kind a symbolic link. Names can hold neither a comma
    // nor a single quote, because of the split and the shell quoting.
    std::string script = gRoot + "/mk_tar.py";
    std::ofstream(script)
        << "import tarfile, io, sys\n"
           "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
           "for member in sys.argv[2].split(','):\n"
           "    kind, name = member.split(':', 1)\n"
           "    i = tarfile.TarInfo(name)\n"
           "    if kind == 'f':\n"
           "        data = ('content of ' + name).encode(); i.size = len(data)\n"
           "        t.addfile(i, io.BytesIO(data))\n"
           "    elif kind == 'd':\n"
           "        i.type = tarfile.DIRTYPE; t.addfile(i)\n"
           "    else:\n"
           "        i.type = tarfile.SYMTYPE; i.linkname = '/etc/passwd'; t.addfile(i)\n"
           "t.close()\n";
    std::string cmd = "/usr/bin/python3 " + script + " " + hostPath + " '" + members + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(FileUtil, UntarIntoDisplayFolder) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0)
        << "python3 missing (scripts/setup.sh installs it)";
    fs::create_directories(gRoot + "/cfg");
    fs::create_directories(gRoot + "/c/display");
    // The directory comes before the file inside it, so the archive also covers unpacking into a
    // subfolder.
    makeTar(gRoot + "/cfg/display.tar", "f:display.xml,d:img,f:img/logo.png");
    EXPECT_EQ(untar("cfg:/display.tar", "c:/display/"), 0u);
    std::ifstream f(gRoot + "/c/display/img/logo.png");
    std::string content((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(content, "content of img/logo.png");
    EXPECT_TRUE(fs::exists(gRoot + "/c/display/display.xml"));

    struct Bad {
        const char* name;
        const char* members;
        const char* escaped;  // host path that must not appear
    } bad[] = {
        {"dotdot.tar", "f:ok.txt,f:../x", "/c/t/x"},
        {"abs.tar", "f:ok.txt,f:/abs", "/abs"},
        {"link.tar", "f:ok.txt,l:evil", "/c/t/display2/evil"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // Starts each case with an empty target, so a file left by the case before cannot be taken
        // for a result of this one.
        fs::remove_all(gRoot + "/c/t");
        fs::create_directories(gRoot + "/c/t/display2");
        makeTar(gRoot + "/cfg/" + b.name, b.members);
        uint32_t r = untar((std::string("cfg:/") + b.name).c_str(), "c:/t/display2/");
        EXPECT_NE(r, 0u);
        EXPECT_FALSE(fs::exists(gRoot + b.escaped));
        EXPECT_FALSE(fs::exists(gRoot + "/c/t/display2/ok.txt"));  // refused before writing
    }
    // A failed call never reads as "unpacked".
    EXPECT_NE(untar("cfg:/missing.tar", "c:/display/"), 0u);
    // The same archive was unpacked with result 0 above, so the non-zero result comes from the
    // failing kernel call alone.
    kernelFailNext(4353);
    EXPECT_NE(untar("cfg:/display.tar", "c:/display/"), 0u);
}

}  // namespace
