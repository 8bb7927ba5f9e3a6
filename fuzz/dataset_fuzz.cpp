// Dataset load: the calibration dataset of the unit root is the built-in one with a patch from
// the input, and the calibration memory loads it at start; the patch is also loaded as a dataset
// file and checked as a dataset image. Input: byte 0 flags (bit 0: the dataset's CRC word is made
// right, bit 1: the dataset file ends after the patch, bit 2: the dataset file's header and data
// CRCs are made right), bytes 1-3 the patch offset (big-endian, modulo the dataset size), then
// the patch. After a load, ranges taken from the patch are read and summed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/checksum.h"
#include "frame/seram.h"
#include "fuzz/fuzz_unit.h"

namespace {

uint32_t rd32le(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void wr32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint32_t jam(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    crc32_update(data, length, &crc);
    return crc;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& d) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dataset = fuzzUnit() + "/dataset.bin";
    static const std::string file = fuzzUnit() + "/fuzz_dataset.dat";
    static const std::vector<uint8_t> builtin = [] {
        std::vector<uint8_t> d(SERAM_DATASET_SIZE);
        calLayoutDefaultDataset(d.data());
        return d;
    }();
    if (size < 4) {
        return 0;
    }
    const uint8_t flags = data[0];
    const uint32_t offset =
        ((data[1] << 16) | (data[2] << 8) | static_cast<uint32_t>(data[3])) % SERAM_DATASET_SIZE;
    const uint8_t* patch = data + 4;
    const size_t length = std::min<size_t>(size - 4, SERAM_DATASET_SIZE - offset);

    std::vector<uint8_t> d = builtin;
    std::memcpy(d.data() + offset, patch, length);
    if (flags & 1) {
        const uint16_t crc = crc16_ibm_accu(d.data(), SERAM_PAYLOAD_SIZE, 0);
        d[SERAM_PAYLOAD_SIZE] = static_cast<uint8_t>(crc);
        d[SERAM_PAYLOAD_SIZE + 1] = static_cast<uint8_t>(crc >> 8);
    }
    if (flags & 2) {
        d.resize(offset + length);
    }
    writeFile(dataset, d);
    std::memset(seramArea, 0, SERAM_AREA_SIZE);
    calLayoutFillDefaults(seramArea);
    seramActiveOffset.store(0);
    if (seramInitialize() == 1) {
        if (std::memcmp(seramArea, d.data(), SERAM_DATASET_SIZE) != 0) {
            abort();  // started with something else than the dataset it accepted
        }
    }
    seram_CheckDataValidity(d.data(), static_cast<uint32_t>(d.size()), SERAM_PAYLOAD_SIZE);
    if (length >= 8) {
        const uint32_t virt = rd32le(patch);
        const uint32_t n = rd32le(patch + 4) % 0x30000u;
        if (seramVirtualAddrRangeIsReadAccessAllowed(virt, n)) {
            std::vector<uint8_t> out(n + 1, 0x5A);
            seramReadMemory(out.data(), virt, n);
            if (out[n] != 0x5A) {
                abort();
            }
            seramBuildChksum(virt, n);
            seramChksumM16byAdd8(virt, n);
        }
    }

    // The patch as a dataset file.
    std::vector<uint8_t> f(patch, patch + (size - 4));
    if ((flags & 4) && f.size() >= 256) {
        const uint32_t start = rd32le(f.data() + 16), n = rd32le(f.data() + 20);
        if (start <= f.size() && n <= f.size() - start) {
            wr32le(f.data() + 28, jam(f.data() + start, n));
        }
        wr32le(f.data(), jam(f.data() + 4, 252));
    }
    writeFile(file, f);
    const uint32_t want = f.size() >= 24 ? rd32le(f.data() + 20) : 64;
    std::vector<uint8_t> page(want <= SERAM_PAGE_SIZE ? want + 1 : 65, 0x5A);
    uint8_t refresh = 0;
    seram_LoadFromFile(file.c_str(), page.data(), static_cast<uint32_t>(page.size() - 1), &refresh);
    if (page.back() != 0x5A) {
        abort();
    }
    fuzzDrainLog();
    return 0;
}
