// libFuzzer target: a CAN configuration file and the frames that then arrive. The input is the
// text of "cfg:/CAN.xml" up to a line "--frames--", then candump log lines; the configuration is
// read and compiled as the file task does it (CAN input and output over the gateway of this
// process), and every frame is delivered, decoded, supervised and answered by CAN output on
// virtual time. Besides memory errors it checks that every frame CAN output sends is one the
// bus can carry: an identifier within its format, a length code of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "fuzz/fuzz_unit.h"
#include "inputs/can_access.h"
#include "inputs/can_in.h"
#include "inputs/can_in_test_seams.h"
#include "inputs/can_out.h"
#include "inputs/can_out_test_seams.h"
#include "inputs/can_peers.h"
#include "inputs/can_rvt.h"
#include "platform/kernel/candump.h"
#include "platform/kernel/kernel_can.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/bus/meas_bus_start.h"
#include "tests/inputs/can_start.h"

namespace {

void startOnce() {
    static const bool started = [] {
        fuzzUnit();
        measbus::startBusOnce();
        cantest::startCanOnce();
        return true;
    }();
    (void)started;
}

// A fresh CAN layer, kernel service and configuration tables for each input.
void resetCan() {
    cantest::resetCanLayer();
    CanPeers p{};
    p.chanData_read = can_readChanData;
    can_setPeers(p);
    CanOut_resetForTest();
    CanIn_resetForTest();
    CanIn_initConfig();
    CanOut_initConfig();
}

// One millisecond of the rasters that CAN input and output run in.
void millisecond(uint32_t ms) {
    vtAdvance(1);
    canPoll_1ms();
    for (int r = 0; r < 10; ++r) {
        static constexpr uint32_t kPeriod[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
        if (ms % kPeriod[r] == 0) {
            if (r == 3) {
                CanOut_event_message();
            }
            CanOut_send_message(static_cast<uint32_t>(r));
        }
    }
    CanIn_supervisor_1ms();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startOnce();
    resetCan();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find("\n--frames--\n");
    const std::string xml = input.substr(0, split);
    const std::string frames = split == std::string::npos ? "" : input.substr(split + 12);
    XmlCanIOParse(xml.c_str());
    CanIn_init();
    CanOut_init();
    std::istringstream lines(frames);
    std::string line;
    uint32_t ms = 0;
    while (std::getline(lines, line) && ms < 500) {
        CanLogRecord rec;
        if (candumpParse(line, &rec, nullptr)) {
            kernelCanInject(rec.frame);
        }
        millisecond(++ms);
    }
    for (int i = 0; i < 20; ++i) {
        millisecond(++ms);
    }
    for (const KernelCanTx& t : kernelCanTxLog()) {
        const CanFrame& f = t.frame;
        if (f.id > (f.ext ? 0x1FFFFFFFu : 0x7FFu) || f.dlc > (f.fd ? 15 : 8) || f.intf > 1) {
            __builtin_trap();
        }
    }
    fuzzDrainLog();
    return 0;
}
