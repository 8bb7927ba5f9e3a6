// Command frames through the command interface with the handlers of the measurement bus (routing,
// measurement server, gateway, path manager, FIFOs), started as the start-up starts them, on
// virtual time, with three variables to measure ("a", "b[8]", "c"). The input is a sequence of
// frames, each a 20-byte header and the payload length its header gives (cut at the end of the
// input, the rest zero); each is queued for the command task as a received frame is and served
// before the next, so that sequences of commands are reached. State is kept from input to input, as
// in a running unit; a replay runs its files in name order.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/meascalinfo.h"
#include "fuzz/fuzz_unit.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/bus/meas_bus_start.h"

namespace {

constexpr int kMaxFrames = 16;

void settle() {
    if (!vtWaitIdle(20000)) {
        abort();  // the command task never came back to its queue
    }
}

void startBus() {
    static const bool started = [] {
        fuzzUnit();
        measbus::startBusOnce();
        // Variables of the own PID for measurement lists to name: a float, an array, a byte.
        const uint32_t own = static_cast<uint32_t>(measbus::OWN) << 24;
        const meascalinfo_t a{own | 0x41000, MEASCALINFO_FLOAT, 1, 0, 2.0f, 10.0f};
        const meascalinfo_t b{own | 0x41010, MEASCALINFO_UINT16, 8, 0, 1.0f, 0.0f};
        const meascalinfo_t c{own | 0x41030, MEASCALINFO_UINT8, 1, 0x0F, 1.0f, 0.0f};
        meascalinfo_addInfo("a", &a);
        meascalinfo_addInfo("b", &b);
        meascalinfo_addInfo("c", &c);
        return true;
    }();
    (void)started;
    settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startBus();
    size_t pos = 0;
    for (int frames = 0; frames < kMaxFrames && pos + COMINT_HDR_SIZE <= size; ++frames) {
        uint8_t msg[COMINT_MSG_SIZE] = {};
        const size_t room = size - pos - COMINT_HDR_SIZE;
        const size_t claimed = bus_get16(data + pos + COMINT_OFS_LENGTH);
        const size_t take = std::min({claimed, room, size_t{COMINT_MAX_PAYLOAD}});
        std::memcpy(msg, data + pos, COMINT_HDR_SIZE + take);
        pos += COMINT_HDR_SIZE + take;
        comint_queue_cmd(msg);  // refuses what claims more than a frame holds
        settle();
    }
    fuzzDrainLog();
    return 0;
}
