// What the CCP and XCP master tests on the simulated CAN bus share: milliseconds of the unit in
// virtual time with a simulated slave answering on the bus.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/inputs/can_bus_fixture.h"

namespace mrtest {

// Milliseconds of the unit: the slave's answers and DAQ frames (extra ones in the first), the
// 1 ms raster, and the master's 10 ms supervision.
template <class Slave>
void runMs(Slave& slave, uint64_t& ms, void (*tenMs)(), uint32_t n,
           const std::vector<CanFrame>& extra) {
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<CanFrame> out;
        slave.pump(++ms, out);
        if (i == 0) {
            out.insert(out.end(), extra.begin(), extra.end());
        }
        for (auto& f : out) {
            kernelCanInject(f);
        }
        cantest::tick(1);
        if (cantest::nowMs() % 10 == 0) {
            tenMs();
            measbus::settle();
        }
    }
}

}  // namespace mrtest
