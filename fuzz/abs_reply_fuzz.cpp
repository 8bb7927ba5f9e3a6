// The ABS unit's answers to the diagnostic client. A simulated unit makes the real handshake
// (so the client's key is the unit's), then answers every request with the next frame of the
// input: the first byte picks the menu's request (read-out, delete, wheel checks, bleeding),
// then 9-byte records follow: a kind byte (bit 7: the 8 bytes go out as they stand, else an
// encrypted reply of type kind & 3) and 8 frame bytes, of which an encrypted reply uses the
// last 7. The client runs until its request is done or has timed out; the read-out it kept is
// then read back through every accessor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_can.h"
#include "inputs/abs_diag.h"
#include "inputs/abs_diag_test_seams.h"
#include "platform/kernel/kernel.h"
#include "tests/inputs/abs_unit_sim.h"

namespace {

constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kConnect = "DIAGQ9x";
constexpr int kCycles = 1200;  // past the longest time-out of a request

void startOnce() {
    static const bool started = [] {
        fuzzCanStart();
        setenv("UNIT_ABS_KEY", kKey, 1);
        setenv("UNIT_ABS_CONNECT", kConnect, 1);
        return true;
    }();
    (void)started;
}

void readBack() {
    absq9_diag_prepareErrMemMeasurements();
    absq9_errmem_head_t head{};
    absq9_diag_getErrMemHead(&head);
    for (uint32_t i = 0; i < 8; ++i) {
        absq9_errmem_quant_t q{};
        absq9_diag_getErrMemQuantized(i, &q);
        uint8_t rec[24];
        absq9_diag_errmem_prepare_dbc(i, rec);
    }
    uint32_t count = 0;
    uint8_t b[6];
    for (uint32_t sel = 0; sel < 40; ++sel) {
        absq9_diag_errmem_out(sel, &count, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
        if (sel > count + 1) {
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    startOnce();
    fuzzCanLayer();
    abssim::start(kKey, kConnect);
    abssim::g_unit.mode = abssim::SCRIPTED;
    for (size_t off = 1; off + 9 <= size; off += 9) {
        abssim::Scripted a{};
        a.plain = (data[off] & 0x80) != 0;
        a.type = data[off] & 0x03;
        std::memcpy(a.data, data + off + 1, 8);
        abssim::g_unit.script.push_back(a);
    }
    absdiag_resetForTest();
    absdiag_intf_init(0);
    if (absdiag_intf_req(static_cast<uint8_t>(data[0] % 9)) == 0) {
        for (int n = 0; n < kCycles && absdiag_intf_status() == 1; ++n) {
            abssim::cycle();
        }
    }
    readBack();
    kernelCanSetTxObserver(nullptr, nullptr);
    fuzzDrainLog();
    return 0;
}
