// The parsers of the network transport for what peers send: the presence datagram, the walk over
// the frames of a UDP data datagram and the multicast command check. The first byte picks the
// parser; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bus/vqscom/basecom2.h"

namespace {

struct walk_t {
    const uint8_t* begin;
    const uint8_t* end;
    size_t bytes;
};

void onFrame(void* ctx, const uint8_t* hdr, const uint8_t* payload) {
    auto* w = static_cast<walk_t*>(ctx);
    const size_t len = static_cast<size_t>(hdr[2] << 8 | hdr[3]);
    // Every frame lies wholly inside the datagram, its payload right behind its header.
    if (hdr < w->begin || payload != hdr + 8 || payload + len > w->end) {
        abort();
    }
    w->bytes += 8 + len;
}

void presence(const uint8_t* d, size_t n) {
    bc2_presence_t p{};
    const bool ok = bc2_presence_read(d, n, &p);
    if (ok != (n >= BC2_PRESENCE_MIN)) {
        abort();
    }
    if (!ok) {
        return;
    }
    if ((n < 57 && p.version != 0x0200) || (p.version < 0x0202 && p.port_offset != 0)) {
        abort();
    }
    // Written back and read again, a full datagram keeps every field.
    uint8_t w[BC2_PRESENCE_SIZE];
    bc2_presence_write(p, w);
    bc2_presence_t q{};
    if (!bc2_presence_read(w, sizeof w, &q) || q.pid != p.pid || q.sequence != p.sequence ||
        q.detected != p.detected || q.cmd_mask != p.cmd_mask || q.data_mask != p.data_mask ||
        q.address != p.address || q.timeout_ms != p.timeout_ms) {
        abort();
    }
    if (n >= BC2_PRESENCE_SIZE && memcmp(w + 10, d + 10, 2) != 0) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t* d = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 3) {
        case 0:
            presence(d, n);
            break;
        case 1: {
            walk_t w{d, d + n, 0};
            bc2_walk_frames(d, n, onFrame, &w);
            if (w.bytes > n) {
                abort();
            }
            break;
        }
        default: {
            const bool ok = bc2_mc_command_ok(d, n);
            if (ok != (n >= 20 && n == 20u + static_cast<size_t>(d[2] << 8 | d[3]))) {
                abort();
            }
            break;
        }
    }
    return 0;
}
