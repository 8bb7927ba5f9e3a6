// What the CCP and XCP master tests on the simulated CAN bus share: the fixture that starts the
// master and runs milliseconds of the unit in virtual time with a simulated slave on the bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/inputs/can_bus_fixture.h"

namespace mrtest {

// A master against a slave of type Slave on the simulated CAN bus, in virtual time.
template <class Slave>
class MasterOnCan : public ::testing::Test {
  protected:
    MasterOnCan(int (*ini)(), void (*tenMs)(), uint8_t* (*status)())
        : ini_(ini), tenMs_(tenMs), status_(status) {}

    void start() {
        slave.attach();
        ASSERT_EQ(ini_(), 0);
        measbus::settle();
    }
    // Milliseconds of the unit: the slave's answers and DAQ frames (extra ones in the first),
    // the 1 ms raster, and the master's 10 ms supervision.
    void run(uint32_t n, const std::vector<CanFrame>& extra = {}) {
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
                tenMs_();
                measbus::settle();
            }
        }
    }
    // Runs until instance 0 has status s, for at most maxMs.
    void runUntilStatus(uint8_t s, uint32_t maxMs) {
        for (uint32_t i = 0; i < maxMs && status_()[0] != s; ++i) {
            run(1);
        }
        ASSERT_EQ(status_()[0], s);
    }

    Slave slave;
    uint64_t ms = 0;

  private:
    int (*ini_)();
    void (*tenMs_)();
    uint8_t* (*status_)();
};

}  // namespace mrtest
