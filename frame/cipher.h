// Cipher primitives for the encrypted configuration archive: AES-128 (ECB and counter mode),
// streaming SHA-1, HMAC-SHA1 and PBKDF2 with HMAC-SHA1.
//
// AES-128 and SHA-1 are libcrypto's (its EVP ciphers and digest; the round keys of a context and
// the SHA-1 block step from its key schedule and compression function). SHA1Transform is the one
// SHA-1 block step of the process; other SHA-1 front ends build on it. Safe to call from several
// threads at once on contexts of their own.
#pragma once

#include <cstdint>

inline constexpr int AES_BLOCKLEN = 16;
inline constexpr int AES_KEYLEN = 16;
inline constexpr int AES_keyExpSize = 176;

struct AES_ctx {
    uint8_t RoundKey[AES_keyExpSize];  // 11 round keys of 16 bytes
    uint8_t Iv[AES_BLOCKLEN];          // counter block
};

void AES_init_ctx(AES_ctx* ctx, const uint8_t key[AES_KEYLEN]);
void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t key[AES_KEYLEN], const uint8_t iv[AES_BLOCKLEN]);
void AES_ctx_set_iv(AES_ctx* ctx, const uint8_t iv[AES_BLOCKLEN]);
// One block in place.
void AES_ECB_encrypt(const AES_ctx* ctx, uint8_t block[AES_BLOCKLEN]);
void AES_ECB_decrypt(const AES_ctx* ctx, uint8_t block[AES_BLOCKLEN]);
// Encrypts or decrypts in place. Every call starts a fresh key-stream block: the counter block
// is encrypted for the first byte and after every 16 bytes, then incremented as a 128-bit
// big-endian number. Key-stream bytes left in the last block of a call are discarded.
void AES_CTR_xcrypt_buffer(AES_ctx* ctx, uint8_t* buf, uint32_t length);

inline constexpr int SHA1_DIGEST_SIZE = 20;
inline constexpr int SHA1_BLOCK_SIZE = 64;

struct SHA1_CTX {
    uint32_t state[5];
    uint32_t count[2];  // message length in bits, low word first
    uint8_t buffer[SHA1_BLOCK_SIZE];
};

void SHA1Transform(uint32_t state[5], const uint8_t block[SHA1_BLOCK_SIZE]);
void SHA1Init(SHA1_CTX* ctx);
void SHA1Update(SHA1_CTX* ctx, const uint8_t* data, uint32_t length);
// Writes the digest (big-endian bytes of the five state words) and clears the context.
void SHA1Final(uint8_t digest[SHA1_DIGEST_SIZE], SHA1_CTX* ctx);
void SHA1(uint8_t digest[SHA1_DIGEST_SIZE], const uint8_t* data, uint32_t length);

// HMAC-SHA1 (RFC 2104); a key longer than the 64-byte block is hashed first.
void hmac_sha1(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t dataLength,
               uint8_t mac[SHA1_DIGEST_SIZE]);

// PBKDF2 with HMAC-SHA1 (RFC 8018). The key is the password up to its terminating zero; the salt
// has at most 16 bytes. Returns 0 on success, -1 (output untouched) for a null argument, a salt
// longer than 16 bytes, iterations <= 0 or outputLength < 0.
int pbkdf2(const char* password, const uint8_t* salt, uint32_t saltLength, int32_t iterations,
           uint8_t* output, int32_t outputLength);
