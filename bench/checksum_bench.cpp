// Throughput of the CRCs beside zlib's crc32, and of AES-128-CTR and SHA-1 beside OpenSSL's,
// in one run over the same buffers. Compare bytes_per_second of each pair. Run it once more with
// OPENSSL_ia32cap="~0x200000000000000:~0x20000000" (no AES-NI, no SHA extensions) to compare
// the paths of processors without them; an empty OPENSSL_ia32cap masks every extension.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "frame/checksum.h"
#include "frame/cipher.h"

namespace {

// One buffer shared by all the throughput benchmarks, refilled only when the size changes. The
// generator is seeded with 1 on each refill, so a given size holds the same bytes whichever
// benchmark asks first. Callers get a reference to the shared storage and must not write through
// it; a call with another size replaces the contents.
const std::vector<uint8_t>& buffer(size_t n) {
    static std::vector<uint8_t> b;
    if (b.size() != n) {
        b.resize(n);
        std::mt19937 rng(1);
        for (auto& x : b)
            x = uint8_t(rng());
    }
    return b;
}

// Both factors are widened before multiplying: at 131072 bytes a pass, 32768 iterations already
// reach 2^32.
void setBytes(benchmark::State& st, size_t n) {
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void BM_crc32_update(benchmark::State& st) {
    const auto& b = buffer(size_t(st.range(0)));
    for (auto _ : st) {
        // Set anew in each pass, because the call updates it in place; otherwise every pass would
        // continue the previous one's CRC.
        uint32_t crc = 0xFFFFFFFF;
        crc32_update(b.data(), uint32_t(b.size()), &crc);
        benchmark::DoNotOptimize(crc);
    }
    setBytes(st, b.size());
}

void BM_zlib_crc32(benchmark::State& st) {
    const auto& b = buffer(size_t(st.range(0)));
    for (auto _ : st) {
        // zlib inverts the register itself on entry and exit, so its start value is 0 where the
        // call above is given all ones.
        uLong crc = crc32(0L, b.data(), uInt(b.size()));
        benchmark::DoNotOptimize(crc);
    }
    setBytes(st, b.size());
}

void BM_crc16_ccitt(benchmark::State& st) {
    const auto& b = buffer(size_t(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(crc16_ccitt(b.data(), uint32_t(b.size())));
    setBytes(st, b.size());
}

void BM_crc16_ccitt_lsb(benchmark::State& st) {
    const auto& b = buffer(size_t(st.range(0)));
    for (auto _ : st) {
        benchmark::DoNotOptimize(crc16_ccitt_lsb_accu(b.data(), uint32_t(b.size()), 0xFFFF));
    }
    setBytes(st, b.size());
}

void BM_crc16_ibm(benchmark::State& st) {
    const auto& b = buffer(size_t(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(crc16_ibm_accu(b.data(), uint32_t(b.size()), 0));
    setBytes(st, b.size());
}

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                         0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

void BM_aes128_ctr(benchmark::State& st) {
    // A copy, since the cipher works in place and would otherwise change the bytes the other
    // benchmarks read.
    std::vector<uint8_t> b = buffer(size_t(st.range(0)));
    AES_ctx ctx;
    // Key and counter are set up once, outside the timed loop; the context is not reset between
    // passes.
    AES_init_ctx_iv(&ctx, kKey, kIv);
    for (auto _ : st) {
        AES_CTR_xcrypt_buffer(&ctx, b.data(), uint32_t(b.size()));
        benchmark::ClobberMemory();
    }
    setBytes(st, b.size());
}

void BM_openssl_aes128_ctr(benchmark::State& st) {
    std::vector<uint8_t> b = buffer(size_t(st.range(0)));
    std::vector<uint8_t> out(b.size());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, kKey, kIv);
    for (auto _ : st) {
        int n = 0;
        // Writes to a separate output, so each pass reads the same input. CTR is a stream mode:
        // all 131072 bytes come out here, with no padding and no final call needed.
        EVP_EncryptUpdate(c, out.data(), &n, b.data(), int(b.size()));
        benchmark::DoNotOptimize(n);
    }
    EVP_CIPHER_CTX_free(c);
    setBytes(st, b.size());
}

void BM_sha1(benchmark::State& st) {
    const auto& b = buffer(size_t(st.range(0)));
    uint8_t d[20];
    for (auto _ : st) {
        // The digest comes first here, which selects the project's function over OpenSSL's SHA1,
        // whose order is data, length, digest.
        SHA1(d, b.data(), uint32_t(b.size()));
        benchmark::DoNotOptimize(d);
    }
    setBytes(st, b.size());
}

void BM_openssl_sha1(benchmark::State& st) {
    const auto& b = buffer(size_t(st.range(0)));
    uint8_t d[20];
    for (auto _ : st) {
        unsigned n = 0;
        // The one-shot call also sets up and releases its digest context, so that cost is part of
        // each pass.
        EVP_Digest(b.data(), b.size(), d, &n, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(d);
    }
    setBytes(st, b.size());
}

// Reports time per key derivation, not throughput: it processes no buffer and sets no byte count.
void BM_pbkdf2_1000(benchmark::State& st) {
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[34];
    for (auto _ : st) {
        pbkdf2("archive password", salt, 16, 1000, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}

// 0x20000 bytes: the largest range the XCP checksum covers.
constexpr int64_t kPage = 0x20000;

}  // namespace

// The argument arrives as range(0). Benchmarks run in registration order, so each implementation
// is followed directly by its library counterpart.
BENCHMARK(BM_crc32_update)->Arg(kPage);
BENCHMARK(BM_zlib_crc32)->Arg(kPage);
BENCHMARK(BM_crc16_ccitt)->Arg(kPage);
BENCHMARK(BM_crc16_ccitt_lsb)->Arg(kPage);
BENCHMARK(BM_crc16_ibm)->Arg(kPage);
BENCHMARK(BM_aes128_ctr)->Arg(kPage);
BENCHMARK(BM_openssl_aes128_ctr)->Arg(kPage);
BENCHMARK(BM_sha1)->Arg(kPage);
BENCHMARK(BM_openssl_sha1)->Arg(kPage);
// Takes no Arg because it never reads range(0).
BENCHMARK(BM_pbkdf2_1000);
BENCHMARK_MAIN();
