// AES-128, SHA-1, HMAC-SHA1 and PBKDF2 against the published vectors, OpenSSL and hashlib.
#include "frame/cipher.h"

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

// Checks AES-128, SHA-1 and PBKDF2 against fixed vectors and against the openssl command or
// Python's hashlib. Keys, digests and script input are handled as lower-case hex text, which one
// pair of converters translates. Each cross-check creates a temporary directory, writes seeded
// random input, closes the file, runs the tool and compares the output in the order the cases were
// written. The AES tests also follow the counter that the context carries from one call to the
// next.
std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> v;
    // An odd last digit is dropped, and std::stoul throws if a pair does not start with a hex
    // digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    // Two digits and the terminating zero.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// mkdtemp fills in the name inside path, and the destructor deletes the directory even when a
// fatal check leaves the test early. Declare it before the streams that write there, so that they
// are closed first. A copy would delete the same directory a second time.
struct TempDir {
    char path[32] = "/tmp/cipher_test_XXXXXX";
    // gtest's fatal checks return from the function and cannot be used in a constructor, hence
    // EXPECT.
    TempDir() { EXPECT_NE(mkdtemp(path), nullptr); }
    ~TempDir() { runCommandOutput(std::string("rm -rf ") + path); }
    std::string file(const char* name) const { return std::string(path) + "/" + name; }
};

TEST(Aes, Fips197Examples) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},  // appendix B
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},  // appendix C.1
    };
    for (const Case& c : cases) {
        AES_ctx ctx;
        // The temporary key vector is gone after this statement, so the context must take over the
        // key during the call.
        AES_init_ctx(&ctx, unhex(c.key).data());
        auto block = unhex(c.plain);
        AES_ECB_encrypt(&ctx, block.data());
        EXPECT_EQ(hex(block.data(), 16), c.cipher);
        // Decrypts the block just encrypted, in place and with the same context, so one key
        // expansion has to serve both directions.
        AES_ECB_decrypt(&ctx, block.data());
        EXPECT_EQ(hex(block.data(), 16), c.plain);
    }
    // Last round key of the appendix A.1 expansion.
    AES_ctx ctx;
    AES_init_ctx(&ctx, unhex("2b7e151628aed2a6abf7158809cf4f3c").data());
    // AES-128 has eleven round keys of 16 bytes; the last one starts at 10 * 16 = 160.
    EXPECT_EQ(hex(ctx.RoundKey + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
}

TEST(Aes, CtrAgreesWithOpenssl) {
    ASSERT_EQ(access("/usr/bin/openssl", X_OK), 0)
        << "openssl missing (scripts/setup.sh installs it)";
    TempDir dir;
    std::mt19937 rng(3);
    struct Case {
        const char* iv;
        size_t length;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", 1000},
        {"0000000000000000fffffffffffffffd", 100},  // carry across the 64-bit halves
        {"ffffffffffffffffffffffffffffffff", 64},   // wraps to all zero
        {"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 15},
    };
    // For the IV ending in fffd, 100 bytes need seven counter values. The first three end in fffd,
    // fffe and ffff, and the fourth carries into the upper half. The lengths 1000, 100 and 15 end
    // in a partial block.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iv);
        std::vector<uint8_t> key(16), data(c.length);
        for (auto& b : key)
            b = uint8_t(rng());
        for (auto& b : data)
            b = uint8_t(rng());
        {
            std::ofstream f(dir.file("plain"), std::ios::binary);
            f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        }
        runCommandOutput("/usr/bin/openssl enc -aes-128-ctr -K " + hex(key.data(), 16) + " -iv " +
                         c.iv + " -in " + dir.file("plain") + " -out " + dir.file("enc"));
        std::ifstream f(dir.file("enc"), std::ios::binary);
        // If openssl wrote no file, this vector is empty and the size check below stops the test.
        // CTR mode adds no padding, so the sizes must be equal.
        std::vector<uint8_t> expect((std::istreambuf_iterator<char>(f)), {});
        ASSERT_EQ(expect.size(), data.size());

        AES_ctx ctx;
        AES_init_ctx_iv(&ctx, key.data(), unhex(c.iv).data());
        std::vector<uint8_t> mine = data;
        AES_CTR_xcrypt_buffer(&ctx, mine.data(), uint32_t(mine.size()));
        EXPECT_EQ(mine, expect);
        // Same key and start counter decrypt it again.
        AES_ctx_set_iv(&ctx, unhex(c.iv).data());
        // CTR decrypts by applying the same key stream again. Encrypting has moved the counter on,
        // so without setting the IV back this call would use a later part of the stream.
        AES_CTR_xcrypt_buffer(&ctx, mine.data(), uint32_t(mine.size()));
        EXPECT_EQ(mine, data);
    }
}

TEST(Aes, CtrCounterAndFreshKeyStreamPerCall) {
    const auto key = unhex("000102030405060708090a0b0c0d0e0f");
    AES_ctx ctx;
    std::vector<uint8_t> ff(16, 0xFF);
    AES_init_ctx_iv(&ctx, key.data(), ff.data());
    uint8_t buf[16] = {};
    AES_CTR_xcrypt_buffer(&ctx, buf, 16);
    // One block adds one to the counter, and sixteen bytes of 0xFF overflow to zero.
    EXPECT_EQ(std::vector<uint8_t>(ctx.Iv, ctx.Iv + 16), std::vector<uint8_t>(16, 0));
    // The carry runs from the last byte toward the first.
    auto iv = unhex("000000000000000000000000000001ff");
    AES_ctx_set_iv(&ctx, iv.data());
    // The counter goes from 0x1ff to 0x200: the last byte overflows to 00 and the one before it
    // rises from 01 to 02.
    AES_CTR_xcrypt_buffer(&ctx, buf, 3);  // part of a block still uses one counter value
    EXPECT_EQ(hex(ctx.Iv, 16), "00000000000000000000000000000200");

    // With zero input the output is the key stream itself, so comparing the buffers compares key
    // streams.
    uint8_t one[16] = {}, split[16] = {};
    AES_ctx_set_iv(&ctx, iv.data());
    AES_CTR_xcrypt_buffer(&ctx, one, 16);
    AES_ctx_set_iv(&ctx, iv.data());
    AES_CTR_xcrypt_buffer(&ctx, split, 10);
    // The six key stream bytes left over from the first call are discarded, and this call begins
    // with counter 0x200. Data split over several calls matches a single run only if each piece
    // but the last is a multiple of 16 bytes.
    AES_CTR_xcrypt_buffer(&ctx, split + 10, 6);
    EXPECT_EQ(std::memcmp(one, split, 10), 0);
    EXPECT_NE(std::memcmp(one + 10, split + 10, 6), 0);
    // The second call started the next counter value's key stream.
    uint8_t next[16] = {};
    auto iv2 = unhex("00000000000000000000000000000200");
    AES_ctx_set_iv(&ctx, iv2.data());
    AES_CTR_xcrypt_buffer(&ctx, next, 6);
    EXPECT_EQ(std::memcmp(next, split + 10, 6), 0);
}

std::string sha1hex(const std::string& s) {
    uint8_t d[20];
    SHA1(d, reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()));
    return hex(d, 20);
}

TEST(Sha1, Fips180Examples) {
    EXPECT_EQ(sha1hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // One million "a", fed in uneven pieces through the streaming form.
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    std::string a(1000000, 'a');
    size_t pos = 0;
    // The piece sizes run 1, 8, 57, 400, 801 and so on. They stay between 1 and 1000, so the loop
    // always advances, and they keep shifting the position within the 64-byte block.
    for (size_t step = 1; pos < a.size(); step = step * 7 % 1000 + 1) {
        // Cuts the last piece so that the total is exactly one million bytes.
        size_t n = std::min(step, a.size() - pos);
        SHA1Update(&ctx, reinterpret_cast<const uint8_t*>(a.data() + pos), uint32_t(n));
        pos += n;
    }
    uint8_t d[20];
    SHA1Final(d, &ctx);
    EXPECT_EQ(hex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // The context is cleared after the result is taken.
    SHA1_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    // Compares the raw bytes, padding included, which is why zero was filled with memset.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// The password is passed on through c_str() and must not contain a zero byte. The salt travels
// with its length and may hold any bytes.
struct Pbkdf2Case {
    std::string password;
    std::vector<uint8_t> salt;
    int iterations;
    int length;
};

// pbkdf2 returns 0 on success. The check is not fatal because a function that returns a value
// cannot use gtest's fatal ones; after a refusal the hex of the output buffer is still returned.
std::string pbkdf2hex(const Pbkdf2Case& c) {
    std::vector<uint8_t> out(size_t(c.length));
    EXPECT_EQ(pbkdf2(c.password.c_str(), c.salt.data(), uint32_t(c.salt.size()), c.iterations,
                     out.data(), c.length),
              0);
    return hex(out.data(), out.size());
}

std::vector<uint8_t> bytesOf(const char* s) {
    return {s, s + std::strlen(s)};
}

TEST(Pbkdf2, Rfc6070VectorsWithShortSalts) {
    // Twenty bytes are exactly one SHA-1 digest, so these vectors need a single output block.
    // Longer outputs are left to the hashlib comparison.
    EXPECT_EQ(pbkdf2hex({"password", bytesOf("salt"), 1, 20}),
              "0c60c80f961f0e71f3a9b524af6012062fe037a6");
    EXPECT_EQ(pbkdf2hex({"password", bytesOf("salt"), 2, 20}),
              "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    EXPECT_EQ(pbkdf2hex({"password", bytesOf("salt"), 4096, 20}),
              "4b007901b765489abead49d926f721d065a429c1");
}

TEST(Pbkdf2, RefusedArguments) {
    std::vector<uint8_t> salt17(17);
    for (size_t i = 0; i < salt17.size(); ++i)
        salt17[i] = uint8_t(i * 13 + 1);
    std::vector<uint8_t> salt16(salt17.begin(), salt17.begin() + 16);

    uint8_t out[8];
    // The fill value shows whether a refused call has written to the output.
    std::memset(out, 0xAA, sizeof out);
    // A salt longer than the 16 bytes taken is refused, never cut to a key of another salt.
    EXPECT_EQ(pbkdf2("pw", salt17.data(), 17, 1, out, 8), -1);
    // Sixteen bytes is the longest salt taken, so here the iteration count is the reason for the
    // refusal.
    EXPECT_EQ(pbkdf2("pw", salt16.data(), 16, 0, out, 8), -1);
    EXPECT_EQ(pbkdf2("pw", salt16.data(), 16, -5, out, 8), -1);
    EXPECT_EQ(pbkdf2(nullptr, salt16.data(), 16, 1, out, 8), -1);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xAA);
}

// Random passwords (also longer than the 64-byte block), salts of at most 16 bytes, iteration
// counts and output lengths against hashlib.pbkdf2_hmac.
TEST(Pbkdf2, AgreesWithHashlib) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0)
        << "python3 missing (scripts/setup.sh installs it)";
    TempDir dir;
    std::mt19937 rng(11);
    std::vector<Pbkdf2Case> cases;
    std::ofstream in(dir.file("cases.txt"));
    for (int i = 0; i < 40; ++i) {
        Pbkdf2Case c;
        // HMAC hashes a key longer than the 64-byte block before using it, so lengths 63 to 66 lie
        // on both sides of that switch.
        size_t pl = i < 4 ? size_t(63 + i) : rng() % 120;  // 63, 64, 65, 66 and random
        // The characters run from '!' (33) to 'z' (122), so no zero byte can end the password
        // early.
        for (size_t k = 0; k < pl; ++k)
            c.password += char('!' + rng() % 90);
        // Gives 0 to 16 bytes. An empty salt or password is written as "-", because Python's
        // split() would lose an empty field and shift the ones after it.
        c.salt.resize(rng() % 17);
        for (auto& b : c.salt)
            b = uint8_t(rng());
        c.iterations = int(1 + rng() % 40);
        // Up to 70 bytes take as many as four 20-byte digests, with the last one cut when the
        // length is not a multiple of 20.
        c.length = int(1 + rng() % 70);
        in << (c.password.empty()
                   ? "-"
                   : hex(reinterpret_cast<const uint8_t*>(c.password.data()), c.password.size()))
           << " " << (c.salt.empty() ? "-" : hex(c.salt.data(), c.salt.size())) << " "
           << c.iterations << " " << c.length << "\n";
        cases.push_back(std::move(c));
    }
    // Flushes the cases to disk before the script reads them.
    in.close();
    std::ofstream(dir.file("oracle.py"))
        << "import hashlib, sys\n"
           "for l in open(sys.argv[1]):\n"
           "    p, s, c, n = l.split()\n"
           "    p = b'' if p == '-' else bytes.fromhex(p)\n"
           "    s = b'' if s == '-' else bytes.fromhex(s)\n"
           "    print(hashlib.pbkdf2_hmac('sha1', p, s, int(c), int(n)).hex())\n";
    std::istringstream out(runCommandOutput("/usr/bin/python3 " + dir.file("oracle.py") + " " +
                                            dir.file("cases.txt")));
    for (const Pbkdf2Case& c : cases) {
        std::string expect;
        // Results pair with cases by position alone, so a missing line ends the test.
        ASSERT_TRUE(std::getline(out, expect));
        EXPECT_EQ(pbkdf2hex(c), expect) << c.password.size() << " byte password";
    }
}

TEST(Sha1, AgreesWithHashlibAcrossBlockBoundaries) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0)
        << "python3 missing (scripts/setup.sh installs it)";
    TempDir dir;
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> bufs;
    std::ofstream in(dir.file("bufs.txt"));
    // SHA-1 padding takes at least 9 bytes, one marker byte and an 8-byte length. A 55-byte
    // message therefore still fits one block, while 56 bytes need a second; 119 and 120 are the
    // same border one block later.
    for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097}) {
        std::vector<uint8_t> b(n);
        for (auto& x : b)
            x = uint8_t(rng());
        in << (n ? hex(b.data(), n) : "-") << "\n";
        bufs.push_back(std::move(b));
    }
    in.close();
    // The unnamed stream is destroyed at the end of the statement, which closes the script file.
    std::ofstream(dir.file("oracle.py"))
        << "import hashlib, sys\n"
           "for l in open(sys.argv[1]):\n"
           "    l = l.strip(); b = b'' if l == '-' else bytes.fromhex(l)\n"
           "    print(hashlib.sha1(b).hexdigest())\n";
    std::istringstream out(
        runCommandOutput("/usr/bin/python3 " + dir.file("oracle.py") + " " + dir.file("bufs.txt")));
    for (const auto& b : bufs) {
        std::string expect;
        ASSERT_TRUE(std::getline(out, expect));
        uint8_t d[20];
        // For the empty buffer data() may be null, so a length of 0 has to work with such a
        // pointer.
        SHA1(d, b.data(), uint32_t(b.size()));
        EXPECT_EQ(hex(d, 20), expect) << b.size();
    }
}

}  // namespace
