// libFuzzer target: a boot-logo / screen-dump image through the image check and the run-length
// decoder into a framebuffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "display/scrndrv.h"

int scrndrvRleFuzzOne(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the image is a reported overflow.
    std::vector<uint8_t> img(data, data + size);
    scrn_dump_t dump{};
    if (scrndrvInitDumpByMem(&dump, img.data(), img.data() + img.size()) == 0) {
        return 0;
    }
    static std::vector<uint32_t> fb(size_t{SCRN_PITCH} * SCRN_H);
    const uint32_t written = scrndrvDecode(&dump, fb.data(), SCRN_PITCH);
    return written <= SCRN_PIXELS ? 1 : -1;
}

#ifndef DL_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scrndrvRleFuzzOne(data, size);
    return 0;
}
#endif
