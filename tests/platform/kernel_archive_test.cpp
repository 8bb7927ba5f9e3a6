// The simulated kernel part: unpacking of tar archives into the unit's drives.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kernel/kernel_archive.h"
#include "platform/kernel/kernel_ifid.h"
#include "tests/platform/kernel_unit_env.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Tar unpacking
// ---------------------------------------------------------------------------------------------

struct TarMember {
    // A name of up to 99 characters goes straight into the header; makeTar puts a longer one into
    // a member of its own in front.
    std::string name;
    // The tar type flag as a character: '0' file, '1' hard link, '2' symbolic link, '3' character
    // device, '5' directory, 'x' pax header for the next member.
    char type;
    // The header's size field is taken from this length, so a member built by makeTar always
    // states its true size.
    std::string data;
    std::string link;
};

// Fills a numeric header field with len - 1 zero-padded octal digits and a closing NUL: 0644 in 8
// bytes becomes "0000644". The 12-byte size field thus holds 11 digits, just enough for 0xFFFFFFFF
// (37777777777).
void octal(char* field, size_t len, uint64_t v) {
    std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1),
                  static_cast<unsigned long long>(v));
}

// Builds one 512-byte ustar header. The size is a parameter of its own, not tied to any data, so a
// test can also claim bytes that do not follow.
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
    // The literal is split because "\000" would be read as one octal escape; the 8 bytes are
    // "ustar", a NUL and the version "00".
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is defined over the header with its own field full of spaces, so this must come
    // after all other fields are set and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes are added as unsigned; with a signed char, those above 127 would lower the sum.
    for (unsigned char c : h) {
        sum += c;
    }
    // Writes six digits and a NUL, leaving the eighth byte the space set above. The largest
    // possible sum, 512 * 255 = 130560, still fits in six octal digits.
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, sizeof(h));
}

// Fills data up to a whole number of 512-byte blocks: 700 bytes gain 324 to make 1024. The outer
// modulo keeps empty data and exact multiples from gaining a block.
std::string padded(const std::string& data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string makeTar(const std::vector<TarMember>& members) {
    std::string out;
    for (const TarMember& m : members) {
        if (m.name.size() > 99) {
            // GNU long name: an 'L' member carries the full name with its NUL as data, hence the +
            // 1, and applies to the header after it, which holds just the first 99 characters.
            out += tarHeader("././@LongLink", 'L', m.name.size() + 1, "");
            out += padded(m.name + '\0');
        }
        out += tarHeader(m.name.substr(0, 99), m.type, m.data.size(), m.link);
        out += padded(m.data);
    }
    // Two zero blocks mark the end of a tar archive.
    return out + std::string(1024, '\0');
}

// Makes the archive call with the archive path first and the target folder second. The tests
// expect 0 or -1 as return value, with the KTAR_ reason for a failure in *result.
intptr_t untar(const char* archive, const char* target, uintptr_t* result) {
    return familyCall(KSYS_ARCHIVE, KIF_ARCHIVE, 1, result,
                      {reinterpret_cast<uintptr_t>(archive), reinterpret_cast<uintptr_t>(target)});
}

TEST(KernelArchive, GoodArchiveUnpacksIntoTarget) {
    fs::remove_all(root() + "/c/display");
    // 124 characters, too long for the 100-byte name field, so this member takes the long-name
    // route.
    const std::string longName = std::string(120, 'n') + ".txt";
    writeFile(root() + "/cfg/display.tar", makeTar({{"sub/", '5', "", ""},
                                                    {"a.txt", '0', "alpha", ""},
                                                    {"./sub/b.txt", '0', std::string(700, 'b'), ""},
                                                    {longName, '0', "long", ""}}));
    // Starts at a value other than 0, so that the check below proves the call wrote its result.
    uintptr_t result = 99;
    ASSERT_EQ(untar("cfg:/display.tar", "c:/display/", &result), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(readFile(root() + "/c/display/a.txt"), "alpha");
    EXPECT_EQ(readFile(root() + "/c/display/sub/b.txt"), std::string(700, 'b'));
    EXPECT_EQ(readFile(root() + "/c/display/" + longName), "long");
    // Unpacking again replaces the files.
    writeFile(root() + "/cfg/display.tar", makeTar({{"a.txt", '0', "beta", ""}}));
    // The same places as before, now without the slash after "cfg:" and without the one closing
    // the target.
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
    // The old GNU magic fills magic and version together: "ustar", two spaces and a NUL.
    std::memcpy(&gnu[257], "ustar  ", 8);
    // Offset 345 is where ustar keeps the prefix. A reader taking these digits for one would
    // unpack to 14712345670/t.txt, and the read of t.txt below would fail.
    std::memcpy(&gnu[345], "14712345670", 12);
    // The header changed after tarHeader summed it, so the checksum has to be made anew.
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
    // Each bad member follows a good first.txt, which must not appear either. In the pax case the
    // first record is 6 bytes long and the second claims 2^64 - 6, so a 64-bit position would wrap
    // from 6 back to 0.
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
        // Where "../x" and "a/../../x" would land, seen from c:/refused.
        EXPECT_FALSE(fs::exists(root() + "/c/x")) << c.what;
        EXPECT_FALSE(fs::exists(root() + "/x")) << c.what;
    }
    // A pax path holding a NUL is malformed: as a host path it would name something else
    // ("a" for "a\0b", the parent folder for "..\0/evil").
    for (const std::string& path : {std::string("a\0b", 3), std::string("..\0/evil", 8)}) {
        fs::remove_all(root() + "/c/refused");
        std::string body = " path=" + path + "\n";
        // A pax record's length counts its own digits: for "a\0b" the body is 10 bytes and the
        // record says 12. Two digits are right for bodies of 8 to 97 bytes.
        std::string record = std::to_string(body.size() + 2) + body;  // two length digits
        writeFile(root() + "/cfg/bad.tar", makeTar({{"first.txt", '0', "ok", ""},
                                                    {"PaxHeader", 'x', record, ""},
                                                    {"plain", '0', "evil", ""}}));
        uintptr_t result = 0;
        EXPECT_EQ(untar("cfg:bad.tar", "c:/refused", &result), -1) << record;
        EXPECT_EQ(result, unsigned{KTAR_REFUSED}) << record;
        // Stricter than the loop above: not even the target folder may have been made.
        EXPECT_FALSE(fs::exists(root() + "/c/refused")) << record;
        EXPECT_FALSE(fs::exists(root() + "/c/evil")) << record;
    }
    uintptr_t result = 0;
    EXPECT_EQ(untar("cfg:../bad.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_BAD_PATH});
    // bad.tar still holds the malformed pax record of the last round, yet the expected code is the
    // one for the path, not KTAR_REFUSED.
    EXPECT_EQ(untar("cfg:bad.tar", "c:/../..", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_BAD_PATH});
    EXPECT_EQ(untar("cfg:missing.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_OPEN});
    std::string broken = makeTar({{"a.txt", '0', "alpha", ""}});
    // Turns the 'a' of the name into a character one lower, so the sum is 1 less than the stored
    // one.
    broken[0] ^= 1;  // checksum no longer matches
    writeFile(root() + "/cfg/broken.tar", broken);
    EXPECT_EQ(untar("cfg:broken.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    // Keeps the header and 1536 of the 5000 data bytes.
    const std::string cut = makeTar({{"big.bin", '0', std::string(5000, 'z'), ""}}).substr(0, 2048);
    writeFile(root() + "/cfg/cut.tar", cut);  // the data stops in the middle of the member
    EXPECT_EQ(untar("cfg:cut.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    EXPECT_FALSE(fs::exists(root() + "/c/refused/big.bin"));
    // A long-name header that claims 4 GB it does not have is refused without reading it.
    writeFile(root() + "/cfg/forged.tar",
              tarHeader("././@LongLink", 'L', 0xFFFFFFFFu, "") + std::string(1024, '\0'));
    // ru_maxrss is a peak that does not fall again, so a large buffer would show even if it was
    // filled and freed before the call returned.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(untar("cfg:forged.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024);  // KB: no buffer for the claim
    // An archive cut at a block boundary after a whole member, before its end blocks: the
    // members after the cut are missing, so nothing of it is unpacked.
    const std::string two = makeTar({{"a.txt", '0', "alpha", ""}, {"b.txt", '0', "beta", ""}});
    // 1024 bytes are the header and the one data block of a.txt; b.txt and the end blocks are
    // gone.
    writeFile(root() + "/cfg/cutblock.tar", two.substr(0, 1024));
    EXPECT_EQ(untar("cfg:cutblock.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    EXPECT_FALSE(fs::exists(root() + "/c/refused/a.txt"));
    // A global header whose data is cut off is a broken archive, not its end.
    const std::string cutGlobal =
        makeTar({{"a.txt", '0', "alpha", ""}}).substr(0, 1024) + tarHeader("g", 'g', 600, "");
    // A whole a.txt, then a header claiming 600 bytes with nothing behind it.
    writeFile(root() + "/cfg/cutglobal.tar", cutGlobal);
    EXPECT_EQ(untar("cfg:cutglobal.tar", "c:/refused", &result), -1);
    EXPECT_EQ(result, unsigned{KTAR_FORMAT});
    EXPECT_FALSE(fs::exists(root() + "/c/refused/a.txt"));
}

TEST(KernelArchive, ExistingLinkInTargetIsNotFollowed) {
    char outside[] = "/tmp/kernel_outside_XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    // Links left by an earlier run would make the creation below throw; remove_all deletes links
    // without following them.
    fs::remove_all(root() + "/c/linked");
    fs::create_directories(root() + "/c/linked");
    fs::create_directory_symlink(outside, root() + "/c/linked/dir");
    fs::create_symlink(std::string(outside) + "/file", root() + "/c/linked/file");
    writeFile(root() + "/cfg/l.tar", makeTar({{"dir/x", '0', "evil", ""}}));
    uintptr_t result = 0;
    EXPECT_EQ(untar("cfg:l.tar", "c:/linked", &result), -1);
    // The member name itself is harmless, so the failure is one of writing, not KTAR_REFUSED.
    EXPECT_EQ(result, unsigned{KTAR_WRITE});
    writeFile(root() + "/cfg/l.tar", makeTar({{"file", '0', "replaced", ""}}));
    EXPECT_EQ(untar("cfg:l.tar", "c:/linked", &result), 0);  // the link itself is replaced
    // Covers both unpacks: neither the linked folder nor the linked file let anything through.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFile(root() + "/c/linked/file"), "replaced");
    std::error_code ec;
    fs::remove_all(outside, ec);
}

}  // namespace
