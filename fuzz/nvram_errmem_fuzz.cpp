// NVRAM image restore with the error memory: the input becomes the NVRAM image of a restart,
// the double store loads it and the error memory restores its entries from it, then the error
// memory is read, dumped, set and run through its rasters. Byte 0, bit 0: give every mirror in
// the image its right CRC, so that the content behind the CRC check is reached. The rest is laid
// at the no-clone area (the error memory's items; 4096 bytes) and then at the clone area.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/checksum.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "fuzz/fuzz_unit.h"

namespace {

struct Mirror {
    uint32_t offset;  // in the NVRAM
    uint32_t size;    // data bytes after the 4-byte header
};

// Every mirror of every item, from the layout of an init on an empty image.
const std::vector<Mirror>& mirrors() {
    static const std::vector<Mirror> all = [] {
        std::vector<Mirror> out;
        nvram_dbs_deinit();
        nvram_dbs_init();
        for (const NvramElem* const* table : {nvramCloneTable, nvramNoCloneTable}) {
            for (const NvramElem* const* e = table; *e != nullptr; ++e) {
                const uint32_t base = nvram_dbs_offset((*e)->id);
                const uint32_t stride = nvram_dbs_stride((*e)->size);
                for (uint32_t m = 0; m < 2 * (*e)->count; ++m) {
                    out.push_back({base + m * stride, (*e)->size});
                }
            }
        }
        nvram_dbs_deinit();
        return out;
    }();
    return all;
}

uint8_t supplyGood() {
    return 1;
}
void event(const uint8_t*, const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = fuzzUnit() + "/nvram.bin";
    static const bool peers = [] {
        ErrorMgrPeers p;
        p.eventlogging_send = event;
        p.power_getPwrGood = supplyGood;
        error_mgr_setPeers(p);
        return true;
    }();
    (void)peers;
    const std::vector<Mirror>& all = mirrors();
    if (size < 1) {
        return 0;
    }
    const bool fixCrc = data[0] & 1;
    ++data;
    --size;
    std::vector<uint8_t> nv(NVRAM_NOCLONE_BASE + NVRAM_NOCLONE_MAX, 0);
    const size_t noClone = std::min<size_t>(size, NVRAM_NOCLONE_MAX);
    std::memcpy(nv.data() + NVRAM_NOCLONE_BASE, data, noClone);
    std::memcpy(nv.data() + NVRAM_CLONE_BASE, data + noClone,
                std::min<size_t>(size - noClone, NVRAM_CLONE_MAX));
    if (fixCrc) {
        for (const Mirror& m : all) {
            if (m.offset + 4 + m.size <= nv.size()) {
                const uint16_t crc = crc16_ccitt(nv.data() + m.offset + 4, m.size);
                nv[m.offset] = static_cast<uint8_t>(crc);
                nv[m.offset + 1] = static_cast<uint8_t>(crc >> 8);
            }
        }
    }
    nvram_dbs_deinit();
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, nv.data(), nv.size()) != static_cast<ssize_t>(nv.size())) {
        abort();
    }
    ::close(fd);
    if (nvram_dbs_init() != 1) {
        fuzzDrainLog();
        return 0;
    }
    // Every index of every item reads within its size.
    for (const NvramElem* const* table : {nvramCloneTable, nvramNoCloneTable}) {
        for (const NvramElem* const* e = table; *e != nullptr; ++e) {
            std::vector<uint8_t> b((*e)->size + 1, 0xA5);
            for (uint32_t i = 0; i < (*e)->count; ++i) {
                const int32_t n =
                    nvram_dbs_read(static_cast<int32_t>((*e)->id), i, b.data(), (*e)->size);
                if (n > static_cast<int32_t>((*e)->size) || b[(*e)->size] != 0xA5) {
                    abort();
                }
            }
        }
    }
    if (error_mgr_init() == 1) {
        uint8_t records[ERROR_MGR_MAX_ENTRIES * ERROR_MGR_RECORD_SIZE + 1];
        records[sizeof records - 1] = 0x5A;
        const uint8_t n = error_mgr_get_data(records, sizeof records - 1);
        if (n > ERROR_MGR_MAX_ENTRIES || records[sizeof records - 1] != 0x5A ||
            error_mgr_numEntries() > ERROR_MGR_MAX_ENTRIES) {
            abort();
        }
        uint32_t state = 0;
        error_mgr_get_state(&state);
        uint8_t version[64];
        error_mgr_get_version(version);
        error_mgr_get_mil_state();
        for (uint32_t i = 0; i < ERROR_MGR_MAX_ENTRIES; ++i) {
            uint32_t type = 0;
            error_mgr_get_path(ErrorMgr_DataBlock[i].path, &type);
            error_mgr_get_path_text(ErrorMgr_DataBlock[i].path);
        }
        char name[] = "err_mgr_rvt";
        char* argv[] = {name, nullptr};
        error_mgr_shellDump(1, argv);
        // A new fault and a clear against the restored entries, then the rasters.
        const uint32_t path = size >= 2 ? (data[0] | (data[1] << 8)) % 520u : 3;
        const uint32_t type = size >= 3 ? data[2] % 60u : 1;
        error_mgr_set(path, type, 1);
        error_mgr_100ms();
        error_mgr_clear(path);
        error_mgr_100ms();
        error_mgr_1000ms();
        error_mgr_get_data(records, sizeof records - 1);
        if (records[sizeof records - 1] != 0x5A) {
            abort();
        }
    }
    fuzzDrainLog();
    return 0;
}
