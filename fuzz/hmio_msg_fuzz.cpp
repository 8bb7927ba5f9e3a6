// libFuzzer target: one IO channel message as it arrives from another process, through the
// message decoder and, for data messages, the multi-data record reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hmi/hme_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the message is a reported overflow.
    std::vector<unsigned char> bytes(data, data + size);
    hme_io_buffer_t b{bytes.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(size)};
    const char *target, *name, *format;
    const void* payload;
    int32_t n = hme_io_unserialize(&b, &target, &name, &format, &payload);
    if (n < 0 || !name)
        return 0;
    volatile size_t touch = strlen(name) + strlen(target) + strlen(format);
    (void)touch;
    uint32_t offset = 0;
    hme_io_mdata_t rec;
    while (hme_io_mdata_next(payload, static_cast<uint32_t>(n), &offset, &rec) > 0) {
        volatile size_t k = strlen(rec.key) + strlen(rec.format);
        (void)k;
        hme_io_payload_fits(rec.format, rec.value, rec.value_size);
    }
    return 0;
}
