// The validation of the computed channels' record chain over arbitrary calibration data: it
// must never read outside the object, and a chain it accepts must walk to its end tag within
// the object in whole records of known blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compute/awm_man.h"
#include "frame/cal_layout.h"

static int awmChainFuzzOne(const uint8_t* data, size_t size) {
    // The object of the dataset holds at most its size; the input fills it from the start, the
    // rest is left as the fuzzer gave it (a heap copy of exactly that size, so that any read
    // behind it is found).
    const size_t n = size < CALSIZE_CfgMat_VC_config ? size : CALSIZE_CfgMat_VC_config;
    std::vector<uint8_t> chain(data, data + n);
    const uint8_t ok = awm_man_validate_chain(chain.data(), static_cast<uint32_t>(n));
    if (ok == 1) {
        uint32_t p = 0;
        uint32_t records = 0;
        while (p + 2 <= n && awm_rd16(chain.data() + p) == AWM_TAG_HEAD) {
            const uint16_t len = awm_rec_len(chain.data() + p);
            const uint16_t type = awm_rec_type(chain.data() + p);
            if (len < AWM_MIN_RECORD_LEN || p + len > n || type >= AWM_TAB_SIZE ||
                AWM_Tab[type] == nullptr || AWM_Tab[type]->getCfgLen() != len)
                abort();
            p += len;
            if (++records > AWM_CHANNELS)
                abort();
        }
    }
    return 0;
}

#ifndef AWM_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return awmChainFuzzOne(data, size);
}
#endif
