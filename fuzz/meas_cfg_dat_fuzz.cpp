// Feeds arbitrary bytes to the binary reader of the logging configuration. Inputs whose first
// byte is odd get a header CRC that matches (as the configuration tool writes it), so that the
// body behind the header is reached; even ones are read as they are. Besides memory errors it
// checks that an accepted configuration fits its records.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/checksum.h"
#include "logging/meas_app_cfg.h"

int measCfgDatFuzz(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    auto* buf = static_cast<uint8_t*>(malloc(size + 1));
    if (buf == nullptr) {
        return 0;
    }
    memcpy(buf, data, size);
    if (size >= 72 && (data[0] & 1) != 0) {
        const uint32_t n = buf[17] == 3 ? 52 : ((data[0] & 2) != 0 ? 52 : 46);
        const uint16_t crc =
            crc16_ccitt_lsb_accu(buf + 20, n, crc16_ccitt_lsb_accu(buf, 18, 0xFFFF));
        buf[18] = static_cast<uint8_t>(crc >> 8);
        buf[19] = static_cast<uint8_t>(crc);
    }
    MEASConfiguration* c = meas_app_load(0, buf, static_cast<uint32_t>(size));
    if (c != nullptr) {
        if (c->num_blocks > MEASCFG_MAX_BLOCKS || c->num_conditions > MEASCFG_MAX_CONDITIONS) {
            abort();
        }
        for (uint32_t i = 0; i < c->num_blocks; ++i) {
            const BlkInfo& b = c->blkInfo[i];
            if (b.list_bytes > 4 * MEASCFG_LIST_WORDS || b.num_items > MEASCFG_ITEMS ||
                b.rec_size > MEASCFG_MAX_RECORD) {
                abort();
            }
        }
        meas_app_free_MEASConfiguration(c);
        free(buf);
    }
    return 0;
}

#ifndef DL_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return measCfgDatFuzz(data, size);
}
#endif
