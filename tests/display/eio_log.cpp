/*
 * Walks the log from front to back: bytes up to a record's first semicolon are skipped, then come
 * name, format, a four-byte size and the raw data.
 */
#include "tests/display/eio_log.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/kernel/drive_map.h"

std::vector<EioRec> eioEventLog() {
    std::ifstream f(driveResolve("c:/eio.log"), std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), {});
    std::vector<EioRec> out;
    size_t p = 0;
    while (p < all.size()) {
        const size_t a = all.find(';', p);
        const size_t b = a == std::string::npos ? a : all.find(';', a + 1);
        const size_t c = b == std::string::npos ? b : all.find(';', b + 1);
        // Stops at a tail too short to hold its size field.
        if (c == std::string::npos || c + 5 > all.size()) {
            break;
        }
        uint32_t size = 0;
        memcpy(&size, all.data() + c + 1, 4);
        out.push_back({all.substr(a + 1, b - a - 1), all.substr(b + 1, c - b - 1),
                       all.substr(c + 5, size), size});
        // Data may contain semicolons, so the declared size finds the next record.
        p = c + 5 + size + 2;
    }
    return out;
}
