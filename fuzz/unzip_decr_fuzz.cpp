// The archive reader over arbitrary bytes. The first input byte chooses the form:
// - even: the rest is the archive file as it comes (headers, sizes, extra field, data);
// - odd: the rest is a header size pair (8 bytes: compressed size bias, uncompressed size) and
//   raw deflate data, which the target encrypts and authenticates with the fuzz password, so
//   that the inflate stage behind the authentication is reached with any data and sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus/unzip_decr.h"
#include "frame/cipher.h"
#include "fuzz/fuzz_unit.h"

namespace {

constexpr char kPassword[] = "fuzz-password-01";

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// An authentic archive around the given deflate data.
std::vector<uint8_t> seal(const uint8_t* deflate, size_t n, uint32_t bias, uint32_t uncompressed) {
    const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t keys[34];
    pbkdf2(kPassword, salt, 8, 1000, keys, sizeof keys);
    std::vector<uint8_t> enc(deflate, deflate + n);
    AES_ctx ctx;
    AES_init_ctx(&ctx, keys);
    uint8_t counter[16] = {};
    for (size_t pos = 0; pos < n; pos += 16) {
        for (int i = 0; i < 16 && ++counter[i] == 0; ++i) {
        }
        uint8_t s[16];
        memcpy(s, counter, 16);
        AES_ECB_encrypt(&ctx, s);
        for (size_t i = 0; i < 16 && pos + i < n; ++i) {
            enc[pos + i] ^= s[i];
        }
    }
    uint8_t mac[SHA1_DIGEST_SIZE];
    hmac_sha1(keys + 16, 16, enc.data(), static_cast<uint32_t>(enc.size()), mac);
    std::vector<uint8_t> b;
    put32(b, 0x04034B50u);
    put16(b, 20);
    put16(b, 1);
    put16(b, 99);
    put32(b, 0);
    put32(b, 0);
    // A small bias keeps most sizes right and lets some be wrong.
    put32(b, static_cast<uint32_t>(n + 20) + (bias & 0xFF) - 0x80 * ((bias >> 8) & 1));
    put32(b, uncompressed);
    put16(b, 1);
    put16(b, 11);
    b.push_back('x');
    put16(b, 0x9901);
    put16(b, 7);
    put16(b, 2);
    put16(b, 0x4541);
    b.push_back(1);
    put16(b, 8);
    b.insert(b.end(), salt, salt + 8);
    b.push_back(keys[32]);
    b.push_back(keys[33]);
    b.insert(b.end(), enc.begin(), enc.end());
    b.insert(b.end(), mac, mac + 10);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzUnit();
    if (size < 1) {
        return 0;
    }
    char* text = nullptr;
    uint32_t length = 0;
    int rc;
    if ((data[0] & 1) == 0) {
        rc = unzip_decr_buffer(data + 1, size - 1, "fuzz", kPassword, &text, &length);
    } else {
        if (size < 9) {
            return 0;
        }
        // Texts of at most 1 MiB keep the runs fast; larger sizes are refused by the reader.
        const uint32_t uncompressed = get32(data + 5) & 0x81FFFFFFu;
        const std::vector<uint8_t> archive =
            seal(data + 9, size - 9, get32(data + 1), uncompressed);
        rc = unzip_decr_buffer(archive.data(), archive.size(), "fuzz", kPassword, &text, &length);
    }
    if (rc == 0) {
        if (text == nullptr || text[length] != '\0') {
            abort();  // a decoded text always ends with a zero byte
        }
        free(text);
    }
    fuzzDrainLog();
    return 0;
}
