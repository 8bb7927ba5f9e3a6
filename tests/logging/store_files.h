// Test helpers of the storage tests: reading a file of a unit drive, waiting on the task clock.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"

// The bytes of a file given by its unit path ("meas:/A0010101.MD6"); empty when missing.
inline std::vector<uint8_t> storeReadFile(const char* unitPath) {
    std::ifstream f(driveResolve(unitPath), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Waits up to ticks for done().
template <class F>
bool storeWaitFor(F done, int ticks = 10000) {
    for (int i = 0; i < ticks && !done(); i++) {
        taskDelay(1);
    }
    return done();
}
