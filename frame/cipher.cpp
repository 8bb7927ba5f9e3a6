#include "frame/cipher.h"

#include <array>
#include <cstring>

namespace {

// ---- AES-128 -------------------------------------------------------------------------------

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

constexpr uint8_t kRcon[11] = {0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

constexpr uint8_t xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ (((x >> 7) & 1) * 0x1b));
}

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> makeInvSbox() {
    std::array<uint8_t, 256> inv{};
    for (int i = 0; i < 256; ++i)
        inv[kSbox[i]] = static_cast<uint8_t>(i);
    return inv;
}
constexpr auto kInvSbox = makeInvSbox();

// Encryption round table: column (2s, s, s, 3s) as a big-endian word.
constexpr std::array<uint32_t, 256> makeTe0() {
    std::array<uint32_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = kSbox[i];
        t[i] = (uint32_t(xtime(s)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) |
               uint32_t(xtime(s) ^ s);
    }
    return t;
}
constexpr auto kTe0 = makeTe0();

inline uint32_t ror8(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

inline uint32_t load32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void keyExpansion(uint8_t roundKey[AES_keyExpSize], const uint8_t key[AES_KEYLEN]) {
    std::memcpy(roundKey, key, AES_KEYLEN);
    for (int i = 4; i < 44; ++i) {
        uint8_t t[4];
        std::memcpy(t, roundKey + (i - 1) * 4, 4);
        if (i % 4 == 0) {
            uint8_t u = t[0];
            t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ kRcon[i / 4]);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[u];
        }
        for (int j = 0; j < 4; ++j) {
            roundKey[i * 4 + j] = static_cast<uint8_t>(roundKey[(i - 4) * 4 + j] ^ t[j]);
        }
    }
}

void encryptBlock(const uint8_t* rk, const uint8_t in[16], uint8_t out[16]) {
    uint32_t s0 = load32be(in) ^ load32be(rk);
    uint32_t s1 = load32be(in + 4) ^ load32be(rk + 4);
    uint32_t s2 = load32be(in + 8) ^ load32be(rk + 8);
    uint32_t s3 = load32be(in + 12) ^ load32be(rk + 12);
    auto T = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return kTe0[a >> 24] ^ ror8(kTe0[(b >> 16) & 0xFF], 8) ^ ror8(kTe0[(c >> 8) & 0xFF], 16) ^
               ror8(kTe0[d & 0xFF], 24);
    };
    for (int r = 1; r < 10; ++r) {
        const uint8_t* k = rk + r * 16;
        uint32_t t0 = T(s0, s1, s2, s3) ^ load32be(k);
        uint32_t t1 = T(s1, s2, s3, s0) ^ load32be(k + 4);
        uint32_t t2 = T(s2, s3, s0, s1) ^ load32be(k + 8);
        uint32_t t3 = T(s3, s0, s1, s2) ^ load32be(k + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    auto F = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t(kSbox[a >> 24]) << 24) | (uint32_t(kSbox[(b >> 16) & 0xFF]) << 16) |
               (uint32_t(kSbox[(c >> 8) & 0xFF]) << 8) | uint32_t(kSbox[d & 0xFF]);
    };
    const uint8_t* k = rk + 160;
    store32be(out, F(s0, s1, s2, s3) ^ load32be(k));
    store32be(out + 4, F(s1, s2, s3, s0) ^ load32be(k + 4));
    store32be(out + 8, F(s2, s3, s0, s1) ^ load32be(k + 8));
    store32be(out + 12, F(s3, s0, s1, s2) ^ load32be(k + 12));
}

// The inverse cipher has no user on the hot path: kept byte-oriented and plain.
void decryptBlock(const uint8_t* rk, uint8_t s[16]) {
    auto addRoundKey = [&](int r) {
        for (int i = 0; i < 16; ++i)
            s[i] ^= rk[r * 16 + i];
    };
    auto invShiftSub = [&] {
        uint8_t t[16];
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r)
                t[((c + r) % 4) * 4 + r] = kInvSbox[s[c * 4 + r]];
        }
        std::memcpy(s, t, 16);
    };
    addRoundKey(10);
    for (int round = 9; round >= 0; --round) {
        invShiftSub();
        addRoundKey(round);
        if (round == 0)
            break;
        for (int c = 0; c < 4; ++c) {
            uint8_t* col = s + c * 4;
            uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
            col[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
            col[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
            col[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
            col[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
        }
    }
}

// ---- SHA-1 ---------------------------------------------------------------------------------

inline uint32_t rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void AES_init_ctx(AES_ctx* ctx, const uint8_t key[AES_KEYLEN]) {
    keyExpansion(ctx->RoundKey, key);
}

void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t key[AES_KEYLEN], const uint8_t iv[AES_BLOCKLEN]) {
    keyExpansion(ctx->RoundKey, key);
    std::memcpy(ctx->Iv, iv, AES_BLOCKLEN);
}

void AES_ctx_set_iv(AES_ctx* ctx, const uint8_t iv[AES_BLOCKLEN]) {
    std::memcpy(ctx->Iv, iv, AES_BLOCKLEN);
}

void AES_ECB_encrypt(const AES_ctx* ctx, uint8_t block[AES_BLOCKLEN]) {
    encryptBlock(ctx->RoundKey, block, block);
}

void AES_ECB_decrypt(const AES_ctx* ctx, uint8_t block[AES_BLOCKLEN]) {
    decryptBlock(ctx->RoundKey, block);
}

void AES_CTR_xcrypt_buffer(AES_ctx* ctx, uint8_t* buf, uint32_t length) {
    uint8_t stream[AES_BLOCKLEN];
    // 64-bit position: a length near 2^32 must not wrap the position and loop for ever.
    for (uint64_t pos = 0; pos < length; pos += AES_BLOCKLEN) {
        encryptBlock(ctx->RoundKey, ctx->Iv, stream);
        for (int i = AES_BLOCKLEN - 1; i >= 0; --i) {
            if (++ctx->Iv[i] != 0)
                break;
        }
        const uint32_t n = uint32_t(length - pos < AES_BLOCKLEN ? length - pos : AES_BLOCKLEN);
        for (uint32_t i = 0; i < n; ++i)
            buf[pos + i] ^= stream[i];
    }
}

void SHA1Transform(uint32_t state[5], const uint8_t block[SHA1_BLOCK_SIZE]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = load32be(block + 4 * i);
    for (int i = 16; i < 80; ++i)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1Init(SHA1_CTX* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void SHA1Update(SHA1_CTX* ctx, const uint8_t* data, uint32_t length) {
    uint32_t used = (ctx->count[0] >> 3) & 63;
    uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(length) << 3);
    ctx->count[0] = uint32_t(bits);
    ctx->count[1] = uint32_t(bits >> 32);
    uint32_t i = 0;
    if (uint64_t(used) + length >= SHA1_BLOCK_SIZE) {
        i = SHA1_BLOCK_SIZE - used;
        std::memcpy(ctx->buffer + used, data, i);
        SHA1Transform(ctx->state, ctx->buffer);
        for (; uint64_t(i) + SHA1_BLOCK_SIZE <= length; i += SHA1_BLOCK_SIZE) {
            SHA1Transform(ctx->state, data + i);
        }
        used = 0;
    }
    if (length > i)
        std::memcpy(ctx->buffer + used, data + i, length - i);
}

void SHA1Final(uint8_t digest[SHA1_DIGEST_SIZE], SHA1_CTX* ctx) {
    uint8_t lengthBytes[8];
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = uint8_t(ctx->count[1] >> (24 - 8 * i));
        lengthBytes[4 + i] = uint8_t(ctx->count[0] >> (24 - 8 * i));
    }
    const uint8_t pad80 = 0x80, zero = 0;
    SHA1Update(ctx, &pad80, 1);
    while ((ctx->count[0] & 504) != 448)
        SHA1Update(ctx, &zero, 1);
    SHA1Update(ctx, lengthBytes, 8);
    for (int i = 0; i < 5; ++i)
        store32be(digest + 4 * i, ctx->state[i]);
    std::memset(ctx, 0, sizeof *ctx);
}

void SHA1(uint8_t digest[SHA1_DIGEST_SIZE], const uint8_t* data, uint32_t length) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, data, length);
    SHA1Final(digest, &ctx);
}

void hmac_sha1(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t dataLength,
               uint8_t mac[SHA1_DIGEST_SIZE]) {
    uint8_t block[SHA1_BLOCK_SIZE] = {};
    if (keyLength > SHA1_BLOCK_SIZE) {
        SHA1(block, key, keyLength);
    } else if (keyLength > 0) {
        std::memcpy(block, key, keyLength);
    }
    uint8_t pad[SHA1_BLOCK_SIZE];
    SHA1_CTX ctx;
    for (int i = 0; i < SHA1_BLOCK_SIZE; ++i)
        pad[i] = block[i] ^ 0x36;
    SHA1Init(&ctx);
    SHA1Update(&ctx, pad, SHA1_BLOCK_SIZE);
    SHA1Update(&ctx, data, dataLength);
    uint8_t inner[SHA1_DIGEST_SIZE];
    SHA1Final(inner, &ctx);
    for (int i = 0; i < SHA1_BLOCK_SIZE; ++i)
        pad[i] = block[i] ^ 0x5c;
    SHA1Init(&ctx);
    SHA1Update(&ctx, pad, SHA1_BLOCK_SIZE);
    SHA1Update(&ctx, inner, SHA1_DIGEST_SIZE);
    SHA1Final(mac, &ctx);
}

int pbkdf2(const char* password, const uint8_t* salt, uint32_t saltLength, int32_t iterations,
           uint8_t* output, int32_t outputLength) {
    if (password == nullptr || output == nullptr || iterations <= 0 || outputLength < 0 ||
        (salt == nullptr && saltLength > 0)) {
        return -1;
    }
    constexpr uint32_t kMaxSalt = 16;
    if (saltLength > kMaxSalt)
        saltLength = kMaxSalt;
    const auto* key = reinterpret_cast<const uint8_t*>(password);
    const uint32_t keyLength = static_cast<uint32_t>(std::strlen(password));
    uint8_t msg[kMaxSalt + 4];
    if (saltLength > 0)
        std::memcpy(msg, salt, saltLength);
    for (uint32_t blockNo = 1; outputLength > 0; ++blockNo) {
        store32be(msg + saltLength, blockNo);
        uint8_t u[SHA1_DIGEST_SIZE], t[SHA1_DIGEST_SIZE];
        hmac_sha1(key, keyLength, msg, saltLength + 4, u);
        std::memcpy(t, u, sizeof t);
        for (int32_t c = 1; c < iterations; ++c) {
            hmac_sha1(key, keyLength, u, SHA1_DIGEST_SIZE, u);
            for (int i = 0; i < SHA1_DIGEST_SIZE; ++i)
                t[i] ^= u[i];
        }
        int32_t n = outputLength < SHA1_DIGEST_SIZE ? outputLength : SHA1_DIGEST_SIZE;
        std::memcpy(output, t, static_cast<size_t>(n));
        output += n;
        outputLength -= n;
    }
    return 0;
}
