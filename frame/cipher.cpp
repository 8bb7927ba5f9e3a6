#include "frame/cipher.h"

// The key schedule and the SHA-1 block step are part of this interface (the context shows the
// round keys and the state words), and EVP keeps both inside; they come from libcrypto's
// low-level functions, which run the same code as its EVP ciphers and digests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace {

// ---- AES-128 through EVP -------------------------------------------------------------------

const EVP_CIPHER* aesCtr() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    return c;
}

const EVP_CIPHER* aesEcb() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return c;
}

// One EVP context per thread and use, keyed with the key it was last given, so that a run of
// calls with one key schedules it once. The key of an AES-128 context is its first round key.
struct KeyedCipher {
    EVP_CIPHER_CTX* ctx = nullptr;
    uint8_t key[AES_KEYLEN] = {};
    bool keyed = false;
    KeyedCipher() = default;
    KeyedCipher(const KeyedCipher&) = delete;
    KeyedCipher& operator=(const KeyedCipher&) = delete;
    ~KeyedCipher() {
        EVP_CIPHER_CTX_free(ctx);
        OPENSSL_cleanse(key, sizeof key);
    }
    // The context for `key`, its counter block set to iv (if given); nullptr on failure.
    EVP_CIPHER_CTX* get(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, int enc) {
        if (!cipher || (!ctx && !(ctx = EVP_CIPHER_CTX_new()))) {
            return nullptr;
        }
        if (keyed && std::memcmp(this->key, key, AES_KEYLEN) == 0) {
            // Same key: only a new counter block (which also drops any key-stream bytes left).
            if (iv && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) != 1) {
                keyed = false;
                return nullptr;
            }
            return ctx;
        }
        keyed = false;
        if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
            return nullptr;
        }
        std::memcpy(this->key, key, AES_KEYLEN);
        keyed = true;
        return ctx;
    }
};

thread_local KeyedCipher t_ctr, t_ecbEnc, t_ecbDec;

// In place through an EVP context; false when it fails (the buffer is then wiped, so that a
// failure never passes plain text on as the result).
bool evpXcrypt(EVP_CIPHER_CTX* c, uint8_t* buf, uint32_t length) {
    bool ok = c != nullptr;
    constexpr uint32_t kChunk = 1u << 30;  // EVP counts in int
    for (uint64_t pos = 0; ok && pos < length; pos += kChunk) {
        const int n = int(std::min<uint64_t>(length - pos, kChunk));
        int out = 0;
        ok = EVP_CipherUpdate(c, buf + pos, &out, buf + pos, n) == 1 && out == n;
    }
    if (!ok) {
        OPENSSL_cleanse(buf, length);
    }
    return ok;
}

// Adds n to the counter block as a 128-bit big-endian number (wrapping to zero).
void counterAdd(uint8_t iv[AES_BLOCKLEN], uint64_t n) {
    for (int i = AES_BLOCKLEN - 1; i >= 0 && n != 0; --i) {
        const uint64_t v = uint64_t(iv[i]) + (n & 0xFF);
        iv[i] = uint8_t(v);
        n = (n >> 8) + (v >> 8);
    }
}

void expandKey(uint8_t roundKey[AES_keyExpSize], const uint8_t key[AES_KEYLEN]) {
    AES_KEY k;
    AES_set_encrypt_key(key, 128, &k);
    // libcrypto keeps the words in byte order (assembler) or as big-endian numbers (C code);
    // the first round key is the key itself and tells which.
    const bool byteOrder = std::memcmp(k.rd_key, key, AES_KEYLEN) == 0;
    for (int w = 0; w < AES_keyExpSize / 4; ++w) {
        const uint32_t v = k.rd_key[w];
        if (byteOrder) {
            std::memcpy(roundKey + 4 * w, &v, 4);
        } else {
            roundKey[4 * w] = uint8_t(v >> 24);
            roundKey[4 * w + 1] = uint8_t(v >> 16);
            roundKey[4 * w + 2] = uint8_t(v >> 8);
            roundKey[4 * w + 3] = uint8_t(v);
        }
    }
    OPENSSL_cleanse(&k, sizeof k);
}

// ---- SHA-1 block step ----------------------------------------------------------------------

// Runs whole 64-byte blocks through libcrypto's SHA-1 compression, starting from `state`.
void sha1Blocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
    SHA_CTX c;
    std::memset(&c, 0, sizeof c);
    c.h0 = state[0];
    c.h1 = state[1];
    c.h2 = state[2];
    c.h3 = state[3];
    c.h4 = state[4];
    SHA1_Update(&c, data, blocks * SHA1_BLOCK_SIZE);
    state[0] = c.h0;
    state[1] = c.h1;
    state[2] = c.h2;
    state[3] = c.h3;
    state[4] = c.h4;
    OPENSSL_cleanse(&c, sizeof c);
}

inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

void AES_init_ctx(AES_ctx* ctx, const uint8_t key[AES_KEYLEN]) {
    expandKey(ctx->RoundKey, key);
}

void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t key[AES_KEYLEN], const uint8_t iv[AES_BLOCKLEN]) {
    expandKey(ctx->RoundKey, key);
    std::memcpy(ctx->Iv, iv, AES_BLOCKLEN);
}

void AES_ctx_set_iv(AES_ctx* ctx, const uint8_t iv[AES_BLOCKLEN]) {
    std::memcpy(ctx->Iv, iv, AES_BLOCKLEN);
}

void AES_ECB_encrypt(const AES_ctx* ctx, uint8_t block[AES_BLOCKLEN]) {
    evpXcrypt(t_ecbEnc.get(aesEcb(), ctx->RoundKey, nullptr, 1), block, AES_BLOCKLEN);
}

void AES_ECB_decrypt(const AES_ctx* ctx, uint8_t block[AES_BLOCKLEN]) {
    evpXcrypt(t_ecbDec.get(aesEcb(), ctx->RoundKey, nullptr, 0), block, AES_BLOCKLEN);
}

void AES_CTR_xcrypt_buffer(AES_ctx* ctx, uint8_t* buf, uint32_t length) {
    if (length == 0) {
        return;
    }
    // EVP's counter mode is the same 128-bit big-endian counter; every call starts it afresh
    // from the context's counter block, so key-stream bytes left in a last block are dropped.
    evpXcrypt(t_ctr.get(aesCtr(), ctx->RoundKey, ctx->Iv, 1), buf, length);
    counterAdd(ctx->Iv, (uint64_t(length) + AES_BLOCKLEN - 1) / AES_BLOCKLEN);
}

void SHA1Transform(uint32_t state[5], const uint8_t block[SHA1_BLOCK_SIZE]) {
    sha1Blocks(state, block, 1);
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
        sha1Blocks(ctx->state, ctx->buffer, 1);
        const uint32_t whole = (length - i) / SHA1_BLOCK_SIZE;
        if (whole > 0) {
            sha1Blocks(ctx->state, data + i, whole);
            i += whole * SHA1_BLOCK_SIZE;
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
    // 0x80, zeros up to 56 bytes into the block, then the length.
    uint8_t pad[SHA1_BLOCK_SIZE + 8] = {0x80};
    const uint32_t used = (ctx->count[0] >> 3) & 63;
    const uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    SHA1Update(ctx, pad, padLength);
    SHA1Update(ctx, lengthBytes, 8);
    for (int i = 0; i < 5; ++i)
        store32be(digest + 4 * i, ctx->state[i]);
    OPENSSL_cleanse(ctx, sizeof *ctx);
}

void SHA1(uint8_t digest[SHA1_DIGEST_SIZE], const uint8_t* data, uint32_t length) {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (md && EVP_Digest(data, length, digest, nullptr, md, nullptr) == 1) {
        return;
    }
    // Only when libcrypto cannot give a digest context: the same SHA-1, streamed.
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
    // A longer salt is not cut: cutting it would derive a key other than the standard one.
    constexpr uint32_t kMaxSalt = 16;
    if (saltLength > kMaxSalt)
        return -1;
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
