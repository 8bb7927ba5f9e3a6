// XCP command processor: any sequence of command packets, as a master sends them, through the
// slave's dispatcher on the calibration area of a unit, with the DAQ lists sampled in between.
// Input: records of one length byte and that many packet bytes (a length beyond the input takes
// what is left); a record of length 0 samples the event named by the next byte instead. The
// slave starts connected; a packet may disconnect and connect it again.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "bus/xcp_slave.h"
#include "bus/xcp_slave_test_seams.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "fuzz/fuzz_unit.h"

namespace {

constexpr uint8_t kPid = 1;

// A store request runs on the calibration memory's store task and ends with the shutdown
// request; an input waits for it, so that no task outlives the input's process.
std::atomic<int> storing{0};
std::atomic<int> postruns{0};

void process(const uint8_t* packet, uint32_t length) {
    // The receive task's form: length word, transport header, packet in a buffer of its size.
    uint8_t msg[8 + 259] = {};
    std::memcpy(msg, &length, 4);
    std::memcpy(msg + 8, packet, length);
    xcpCommandProcessor(0, msg);
}

void drain() {
    uint8_t m[XCP_TX_MSG_SIZE];
    while (msgQReceive(xcpTxQueue(0), m, sizeof m, NO_WAIT) > 0) {
        uint32_t len = 0;
        std::memcpy(&len, m + 4, 4);
        if (len > XCP_PACKET_MAX - 1)
            __builtin_trap();  // a response never exceeds a packet
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        fuzzUnit();
        std::memset(seramArea, 0, SERAM_AREA_SIZE);
        calLayoutFillDefaults(seramArea);
        XcpSlavePeers peers;
        peers.awm_man_stop = [] { storing++; };
        peers.startPostrun = [] { postruns++; };
        xcp_setPeers(peers);
        return xcpTestInit(kPid) == 0;
    }();
    if (!ready)
        return 0;
    xcpTestReset();
    const uint8_t connect[2] = {0xFF, 0x00};
    process(connect, 2);
    size_t i = 0;
    while (i < size) {
        uint32_t n = data[i++];
        if (n == 0) {
            if (i < size)
                xcpSendDAQ(data[i++] % 4);
        } else {
            n = static_cast<uint32_t>(std::min<size_t>(n, size - i));
            process(data + i, n);
            i += n;
        }
        drain();
    }
    for (int i = 0; i < 300 && postruns.load() < storing.load(); ++i)
        taskDelay(10);
    fuzzDrainLog();
    return 0;
}
