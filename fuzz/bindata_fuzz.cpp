// libFuzzer target: a packed display configuration image through the load checks, then every
// chunk and every text offset of what was accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "display/bindata_hdl.h"

int bindataFuzzOne(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    // An exact-size heap copy that the container takes over.
    auto* img = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (img == nullptr) {
        return 0;
    }
    std::memcpy(img, data, size);
    if (bindata_hdl_loadImage(img, static_cast<uint32_t>(size)) == 0) {
        return 0;
    }
    volatile uint32_t sum = 0;
    for (int32_t i = 0; i < bindata_hdl_entryCnt(); ++i) {
        const uint8_t* p = nullptr;
        const uint32_t len = bindata_hdl_getChunk(i, &p);
        for (uint32_t k = 0; k < len; ++k) {
            sum = sum + p[k];
        }
    }
    for (int32_t off = 0; off < bindata_hdl_resourceLen(); ++off) {
        char* t = bindata_hdl_getResource(off);
        if (t != nullptr) {
            sum = sum + static_cast<uint32_t>(std::strlen(t));
        }
        std::free(t);
    }
    bindata_hdl_unload();
    return 1;
}

#ifndef DL_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bindataFuzzOne(data, size);
    return 0;
}
#endif
