// libFuzzer target: bytes as lines of a candump log, through the reader that tools/canlog and
// the simulated bus use. Besides memory errors it checks that a line taken as a frame is written
// back as a line that reads as the same frame, and that the frame is one a bus can carry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/kernel/candump.h"

namespace {

bool sameFrame(const CanLogRecord& a, const CanLogRecord& b) {
    const CanFrame& x = a.frame;
    const CanFrame& y = b.frame;
    return a.sec == b.sec && a.usec == b.usec && a.ifname == b.ifname && x.intf == y.intf &&
           x.ext == y.ext && x.id == y.id && x.fd == y.fd && x.brs == y.brs && x.esi == y.esi &&
           x.rtr == y.rtr && x.err == y.err && x.dlc == y.dlc && x.len == y.len &&
           std::memcmp(x.data, y.data, x.len) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        CanLogRecord rec;
        std::string why;
        if (!candumpParse(line, &rec, &why)) {
            if (why.empty()) {
                __builtin_trap();  // a refusal always names its reason
            }
            continue;
        }
        const CanFrame& f = rec.frame;
        if (f.id > (f.ext ? 0x1FFFFFFFu : 0x7FFu) || f.dlc > 15 || (!f.fd && f.len > 8) ||
            (f.rtr ? f.len != 0 : f.len > canDlcToLen(f.dlc)) || (f.rtr && f.err)) {
            __builtin_trap();
        }
        CanLogRecord back;
        if (!candumpParse(candumpFormat(rec), &back, &why) || !sameFrame(rec, back)) {
            __builtin_trap();
        }
    }
    return 0;
}
