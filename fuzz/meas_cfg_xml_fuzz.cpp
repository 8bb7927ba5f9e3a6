// Feeds arbitrary text to the XML reader of the logging configuration: the bytes before the
// first NUL are the configuration, the bytes after it (when there is a NUL) the no_check.xml
// text. Besides memory errors it checks that an accepted configuration fits its records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/meas_app_cfg.h"

int measCfgXmlFuzz(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    const std::string xml = all.substr(0, nul);
    const std::string noCheck = nul == std::string::npos ? std::string() : all.substr(nul + 1);
    MEASConfiguration* c =
        meas_app_xml_load(0, xml.c_str(), nul == std::string::npos ? nullptr : noCheck.c_str());
    if (c != nullptr) {
        if (c->num_blocks > MEASCFG_MAX_BLOCKS || c->num_conditions > MEASCFG_MAX_CONDITIONS) {
            abort();
        }
        for (uint32_t i = 0; i < c->num_blocks; ++i) {
            const BlkInfo& b = c->blkInfo[i];
            if (b.list_bytes > 4 * MEASCFG_LIST_WORDS || b.num_items > MEASCFG_ITEMS ||
                b.rec_size > MEASCFG_MAX_RECORD || b.blk_id != i + 1) {
                abort();
            }
        }
        meas_app_free_MEASConfiguration(c);
    }
    return 0;
}

#ifndef DL_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return measCfgXmlFuzz(data, size);
}
#endif
