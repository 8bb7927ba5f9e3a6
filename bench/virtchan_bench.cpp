// Virtual channel list: registering 10,000 channels from an archive (authentication,
// decryption, inflate and both passes of the list) beside inflating the same archive's data
// with zlib alone; and ChanData conversions per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/chan_data.h"
#include "bus/meascalinfo.h"
#include "bus/meascalinfo_virtchan.h"
#include "bus/unzip_decr.h"
#include "frame/cipher.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

constexpr char kPassword[] = "bench-password-1";

// Row i gets the address 0x41000 + 4 * i behind the prefix 2C, so row 1 reads adr="2C041004".
// Names are padded to five digits, which makes the last of 10,000 virtual_channel_09999, the name
// looked up after the registering benchmark.
std::string channelList(int n) {
    std::string x = "<ChannelList><RVTChannels>\n";
    char line[256];
    for (int i = 0; i < n; ++i) {
        snprintf(line, sizeof line,
                 "<Channel type=\"FLOAT\" adr=\"2C%06X\" mask=\"0\" b=\"2\" c=\"1\" f=\"1\" "
                 "name=\"virtual_channel_%05d\"/>\n",
                 0x41000 + 4 * i, i);
        x += line;
    }
    return x + "</RVTChannels></ChannelList>\n";
}

// Window bits of -15 give a raw deflate stream without zlib header or checksum, as a ZIP entry
// holds it; whoever inflates it must pass -15 too.
std::vector<uint8_t> deflateRaw(const std::string& text) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound covers the worst case, so a single deflate call with Z_FINISH completes the
    // stream and the buffer is then cut to total_out.
    std::vector<uint8_t> out(deflateBound(&zs, text.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Low byte first, as ZIP fields are stored: 0x9901 is appended as 01 99.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// Builds one ZIP local entry in the WinZip AES layout: header, name, extra field, salt, two
// password check bytes, ciphertext, shortened MAC. The 34 derived bytes split into the AES key
// (0-15), the HMAC key (16-31) and the check bytes (32-33).
std::vector<uint8_t> archive(const std::vector<uint8_t>& deflated, uint32_t textSize) {
    const uint8_t salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    uint8_t keys[34];
    pbkdf2(kPassword, salt, 8, 1000, keys, sizeof keys);
    std::vector<uint8_t> enc = deflated;
    AES_ctx ctx;
    AES_init_ctx(&ctx, keys);
    uint8_t counter[16] = {};
    for (size_t pos = 0; pos < enc.size(); pos += 16) {
        // The counter is little-endian and stepped before use, so the first block encrypts 1. A
        // carry moves on only when a byte wraps: after 255, byte 0 is 0 and byte 1 is 1.
        for (int i = 0; i < 16 && ++counter[i] == 0; ++i) {
        }
        uint8_t s[16];
        memcpy(s, counter, 16);
        AES_ECB_encrypt(&ctx, s);
        // The last block may be partial; only the key stream bytes needed are used, so the
        // ciphertext keeps the deflated length.
        for (size_t i = 0; i < 16 && pos + i < enc.size(); ++i) {
            enc[pos + i] ^= s[i];
        }
    }
    uint8_t mac[SHA1_DIGEST_SIZE];
    // The MAC covers the ciphertext, so it must follow the encryption loop. Only its first 10
    // bytes are stored.
    hmac_sha1(keys + 16, 16, enc.data(), static_cast<uint32_t>(enc.size()), mac);
    std::vector<uint8_t> b;
    put32(b, 0x04034B50u);
    put16(b, 20);
    put16(b, 1);
    put16(b, 99);
    put32(b, 0);
    put32(b, 0);
    // The compressed size includes 8 bytes of salt, 2 check bytes and 10 of MAC, hence 20.
    put32(b, static_cast<uint32_t>(enc.size() + 20));
    put32(b, textSize);
    put16(b, 1);
    // The extra field is 11 bytes: 4 for its id and length, then the 7 announced there, ending in
    // the real method, 8 for deflate.
    put16(b, 11);
    b.push_back('c');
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

// Members initialise in declaration order, and each one reads those above it, so text, deflated
// and zip must stay in this order.
struct Fixture {
    std::string text = channelList(10000);
    std::vector<uint8_t> deflated = deflateRaw(text);
    std::vector<uint8_t> zip = archive(deflated, static_cast<uint32_t>(text.size()));
    Fixture() {
        testUnitRoot();
        meascalinfo_init();
    }
};
// Built on the first call and shared afterwards; callers fetch it before their loop, which keeps
// the set-up out of the timing.
Fixture& fx() {
    static Fixture f;
    return f;
}

// Baseline: zlib alone inflates the archive's data.
void BM_ZlibInflateAlone(benchmark::State& st) {
    Fixture& f = fx();
    std::vector<uint8_t> out(f.text.size() + 1);
    for (auto _ : st) {
        z_stream zs{};
        inflateInit2(&zs, -15);
        zs.next_in = f.deflated.data();
        zs.avail_in = static_cast<uInt>(f.deflated.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ZlibInflateAlone)->Unit(benchmark::kMillisecond);

// The archive read (authentication, decryption, inflate) and both passes registering 10,000
// channels. Each iteration registers them again (the registry keeps the first for look-ups).
void BM_RegisterTenThousandFromTheArchive(benchmark::State& st) {
    Fixture& f = fx();
    for (auto _ : st) {
        char* text = nullptr;
        uint32_t length = 0;
        if (unzip_decr_buffer(f.zip.data(), f.zip.size(), "bench", kPassword, &text, &length) !=
            0) {
            st.SkipWithError("archive refused");
            break;
        }
        benchmark::DoNotOptimize(meascalinfo_readChannelList(text, 0x2C));
        free(text);
        SyslogCapture::drain();
    }
    // Looking up the last name turns a run that registered too little into an error instead of a
    // flattering time.
    if (meascalinfo_getInfo("virtual_channel_09999") == nullptr) {
        st.SkipWithError("not registered");
    }
}
BENCHMARK(BM_RegisterTenThousandFromTheArchive)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ChanDataConversion(benchmark::State& st) {
    const char* xml =
        R"(<c type="SINT16" adr="0" mask="0FF0" b="3" c="1" f="2" pid="44" name="n" vtab=""/>)";
    XmlScan scan(xml);
    XmlTok_t tok;
    scan.getTok(&tok);
    ChanData c(&scan, &tok);
    uint8_t sample[8] = {0, 0, 0, 0, 0x12, 0x34, 0, 0};
    double v = 0;
    for (auto _ : st) {
        // Changes the input on every pass, from 0x34 to 0x35 first, and wraps from 255 to 0.
        ++sample[5];
        readCyclic(0, sample, &c);
        chan_meas_getValue(&c, &v, nullptr);
        benchmark::DoNotOptimize(v);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_ChanDataConversion);

}  // namespace

BENCHMARK_MAIN();
