// What the drive writers report of data they could not write: an episode in which a drive
// refuses data (the writer holds the data and tries again), and frames lost for good because a
// writer was dropped with data it had not written. Each fault also goes to the error memory;
// the logging application's state prints show what is open.
#pragma once

#include <atomic>
#include <cstdint>

#include "logging/store/store_fault.h"

namespace measure::store {

struct DriveFault {
    std::atomic<int> err{0};         // errno of the refusal while it lasts, 0 when none
    std::atomic<uint32_t> since{0};  // measurement time at which the refusal began
    std::atomic<uint32_t> episodes{0};
    std::atomic<uint32_t> lostFrames{0};
    std::atomic<uint32_t> lostRecords{0};
};

// The fault state of one writer: measurement index 0 to 2, writer type 1 (internal) or 2 (USB).
DriveFault& driveFault(int measIdx, uint8_t writerType);

// A writer's drive refused data (err) / takes data again; lost frames and records of a writer.
// Each logs, enters or clears the error memory and updates the fault state.
void driveFaultBegin(int measIdx, uint8_t writerType, const char* drive, int err);
void driveFaultEnd(int measIdx, uint8_t writerType, const char* drive);
void driveFaultLost(int measIdx, uint8_t writerType, const char* drive, uint32_t frames,
                    uint32_t records);

// Back to no faults (tests).
void driveFaultReset();

}  // namespace measure::store
