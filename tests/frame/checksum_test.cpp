// CRC models: check values, chaining, and a cross-check against python3-crcmod and zlib.
#include "frame/checksum.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include "tests/frame/command_output.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Passes the CRC routines through a table that gives them one signature, so check values, empty
// input and chaining are tested by common loops. A further test writes random buffers to a file,
// lets a generated Python script compute reference CRCs, and compares the results line by line in
// the same order. The random generators have fixed seeds, so a failing buffer comes back on the
// next run.
const uint8_t* bytes(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

// fn takes data, length and the running CRC and returns the new one; 16-bit results are widened to
// 32 bits. A fresh run passes start as the running value.
struct Model {
    const char* name;
    uint32_t (*fn)(const uint8_t*, uint32_t, uint32_t);
    uint32_t start;
    uint32_t check;  // over "123456789"
};

// Lambdas without captures convert to plain function pointers, which lets routines with different
// signatures share the fn field.
const Model kModels[] = {
    {"crc16_ccitt",
     [](const uint8_t* d, uint32_t n, uint32_t c) -> uint32_t {
         // crc16_ccitt takes no running value and begins at 0xFFFF itself. A chained run whose
         // intermediate CRC happens to be 0xFFFF may therefore take this branch as well and still
         // continue correctly.
         return c == 0xFFFF ? crc16_ccitt(d, n) : crc16_ccitt_accu(d, n, uint16_t(c));
     },
     0xFFFF, 0x29B1},
    {"crc16_ccitt_lsb_accu",
     [](const uint8_t* d, uint32_t n, uint32_t c) -> uint32_t {
         return crc16_ccitt_lsb_accu(d, n, uint16_t(c));
     },
     0xFFFF, 0x6F91},
    {"crc16_ibm_accu",
     [](const uint8_t* d, uint32_t n, uint32_t c) -> uint32_t {
         return crc16_ibm_accu(d, n, uint16_t(c));
     },
     0, 0xBB3D},
    {"crc32_update",
     [](const uint8_t* d, uint32_t n, uint32_t c) -> uint32_t {
         // The routine updates the CRC through the pointer; c is the lambda's own copy, so the
         // caller's value stays as it was.
         crc32_update(d, n, &c);
         return c;
     },
     0, 0x2DFD2D88},
};

TEST(Checksum, CheckValuesAndEmptyInput) {
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.fn(bytes("123456789"), 9, m.start), m.check);
        // Zero bytes must leave the running value alone. The cuts at 0 and 4096 in the chaining
        // test depend on this.
        EXPECT_EQ(m.fn(bytes(""), 0, m.start), m.start);
    }
    EXPECT_EQ(crc32_bsd(bytes("123456789"), 9), 0x2DFD2D88u);
    EXPECT_EQ(crc32_bsd(nullptr, 0), 0u);
    EXPECT_EQ(crc16_ccitt(nullptr, 0), 0xFFFF);
    // Preset to a nonzero value to show that crc32_start writes the 0 itself.
    uint32_t acc = 0x1234;
    crc32_start(&acc);
    EXPECT_EQ(acc, 0u);
    const uint8_t zeros[9] = {};
    // Starting from 0xFFFF makes leading zero bytes count; from 0 they would leave the CRC at 0.
    EXPECT_NE(crc16_ccitt(zeros, 9), 0);
    // From 0xFFFFFFFF the 32-bit update is CRC-32/JAMCRC.
    uint32_t jam = 0xFFFFFFFF;
    crc32_update(bytes("123456789"), 9, &jam);
    EXPECT_EQ(jam, 0x340BC6D9u);
}

TEST(Checksum, ChainingEqualsOneRun) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(4096);
    for (auto& b : buf)
        b = uint8_t(rng());
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.name);
        const uint32_t whole = m.fn(buf.data(), uint32_t(buf.size()), m.start);
        // The cuts cover an empty first part, an empty second part, a single byte at either end
        // and odd and even splits.
        for (uint32_t cut : {0u, 1u, 17u, 2048u, 4095u, 4096u}) {
            uint32_t first = m.fn(buf.data(), cut, m.start);
            EXPECT_EQ(m.fn(buf.data() + cut, uint32_t(buf.size()) - cut, first), whole) << cut;
        }
    }
    // Skipping a 2-byte field: 18 bytes, then continue 2 bytes later.
    uint16_t skip = crc16_ccitt_lsb_accu(buf.data(), 18, 0xFFFF);
    // Bytes 18 and 19 are left out, so the CRC covers 18 + 12 = 30 bytes, the same ones that
    // joined holds.
    skip = crc16_ccitt_lsb_accu(buf.data() + 20, 12, skip);
    std::vector<uint8_t> joined(buf.begin(), buf.begin() + 18);
    joined.insert(joined.end(), buf.begin() + 20, buf.begin() + 32);
    EXPECT_EQ(skip, crc16_ccitt_lsb_accu(joined.data(), uint32_t(joined.size()), 0xFFFF));
}

// Random buffers of many lengths against the published models in python3-crcmod and against
// binascii/zlib (crc32_bsd is the complement of zlib's crc32 started from 0xFFFFFFFF).
TEST(Checksum, AgreesWithCrcmodAndZlib) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0)
        << "python3 missing (scripts/setup.sh installs it)";
    char dir[] = "/tmp/crc_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string data = std::string(dir) + "/buffers.bin";
    std::mt19937 rng(42);
    std::vector<std::vector<uint8_t>> bufs;
    {
        // The surrounding block destroys the stream, which flushes the file before Python opens
        // it.
        std::ofstream f(data, std::ios::binary);
        for (int i = 0; i < 60; ++i) {
            // The first 40 buffers have lengths 0 to 39, the other 20 a random length below 5000.
            std::vector<uint8_t> b(i < 40 ? i : rng() % 5000);
            for (auto& x : b)
                x = uint8_t(rng());
            uint32_t n = uint32_t(b.size());
            // The length goes out in host byte order and the script reads it as little-endian, so
            // the test needs a little-endian host.
            f.write(reinterpret_cast<const char*>(&n), 4);
            f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
            bufs.push_back(std::move(b));
        }
    }
    const std::string script = std::string(dir) + "/oracle.py";
    {
        std::ofstream s(script);
        // The script asserts that zlib, binascii and crcmod agree among themselves. If they do
        // not, it stops early and the missing line fails the getline check below.
        s << "import crcmod.predefined as p, crcmod, binascii, zlib, struct, sys\n"
             "f = {n: p.mkPredefinedCrcFun(n) for n in ('crc-ccitt-false', 'crc-16-mcrf4xx',"
             " 'crc-16', 'jamcrc')}\n"
             "bsd = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=True, xorOut=0)\n"
             "d = open(sys.argv[1], 'rb').read(); i = 0\n"
             "while i < len(d):\n"
             "    n = struct.unpack('<I', d[i:i+4])[0]; b = d[i+4:i+4+n]; i += 4 + n\n"
             "    z = (~zlib.crc32(b, 0)) & 0xFFFFFFFF\n"  // zlib from 0xFFFFFFFF, no final XOR
             "    assert z == f['jamcrc'](b) and binascii.crc32(b) == zlib.crc32(b)\n"
             "    print('%04x %04x %04x %08x %08x' % (f['crc-ccitt-false'](b),"
             " f['crc-16-mcrf4xx'](b), f['crc-16'](b), bsd(b), z))\n";
    }
    std::istringstream out(runCommandOutput("/usr/bin/python3 " + script + " " + data));
    for (size_t i = 0; i < bufs.size(); ++i) {
        SCOPED_TRACE(i);
        unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
        std::string line;
        ASSERT_TRUE(std::getline(out, line));
        // The five columns come in the order of the script's print call, and the checks below
        // follow it.
        ASSERT_EQ(std::sscanf(line.c_str(), "%x %x %x %x %x", &a, &b, &c, &d, &e), 5) << line;
        const uint8_t* p = bufs[i].data();
        const uint32_t n = uint32_t(bufs[i].size());
        EXPECT_EQ(crc16_ccitt(p, n), a);
        EXPECT_EQ(crc16_ccitt_lsb_accu(p, n, 0xFFFF), b);
        EXPECT_EQ(crc16_ibm_accu(p, n, 0), c);
        EXPECT_EQ(crc32_bsd(p, n), d);
        uint32_t jam = 0xFFFFFFFF;
        crc32_update(p, n, &jam);
        EXPECT_EQ(jam, e);
    }
    // rmdir removes only empty directories, so both files have to go first.
    std::remove(data.c_str());
    std::remove(script.c_str());
    rmdir(dir);
}

}  // namespace
