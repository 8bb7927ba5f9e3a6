/*
 * Keeps one fault record per measurement index and writer kind (USB or not) and turns a drive's
 * refusals and losses into log lines and error memory entries. A refusal is an episode:
 * driveFaultBegin opens it by setting err, and driveFaultEnd closes it by zeroing err. Losses are
 * running totals that outlast the episode. The fields are atomics, so the print reads them without
 * a lock.
 */
#include "logging/store/store_fault_internal.h"

#include <cstring>

#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_writer_internal.h"
#include "platform/rtos/rtos.h"

namespace measure::store {

namespace {

constexpr int MEAS_IDX_COUNT = 3;
// Error memory paths "REC_PART_01", "REC_PART_02" and "USB" and the types "Media error" (the
// drive refuses data) and "Media handling error" (data were lost).
constexpr uint32_t PATH_REC_PART_01 = 486;
constexpr uint32_t PATH_REC_PART_02 = 487;
constexpr uint32_t PATH_USB = 488;
constexpr uint32_t TYPE_MEDIA_ERROR = 36;
constexpr uint32_t TYPE_MEDIA_HANDLING = 37;

DriveFault faults[MEAS_IDX_COUNT][2];

// USB has one path whatever the index; otherwise index 2 has its own and 0 and 1 share one: (1,
// internal) gives 486, (2, internal) 487, (2, USB) 488.
uint32_t errorPath(int measIdx, uint8_t writerType) {
    if (writerType == WRITER_TYPE_USB) {
        return PATH_USB;
    }
    return measIdx == 2 ? PATH_REC_PART_02 : PATH_REC_PART_01;
}

}  // namespace

DriveFault& driveFault(int measIdx, uint8_t writerType) {
    // An index outside 0 to 2 falls back to record 0, which keeps the array access in bounds.
    const int m = measIdx >= 0 && measIdx < MEAS_IDX_COUNT ? measIdx : 0;
    return faults[m][writerType == WRITER_TYPE_USB ? 1 : 0];
}

void driveFaultBegin(int measIdx, uint8_t writerType, const char* drive, int err) {
    DriveFault& f = driveFault(measIdx, writerType);
    // Further refusals in an open episode stop here, so since keeps the time of the first one and
    // the log gets a single line.
    if (f.err.load() != 0) {
        return;
    }
    // Stored before err, because a nonzero err is what makes driveFaultPrint read since.
    f.since = storeTimestamp();
    f.episodes++;
    f.err = err;
    syslogx(LOG_ERR_152_P,
            "ZRFWriter::write() - drive %s refuses data (%s), m0%d: holding the data, trying "
            "again",
            drive, strerror(err), measIdx + 1);
    error_mgr_set(errorPath(measIdx, writerType), TYPE_MEDIA_ERROR, 0);
}

void driveFaultEnd(int measIdx, uint8_t writerType, const char* drive) {
    DriveFault& f = driveFault(measIdx, writerType);
    if (f.err.load() == 0) {
        return;
    }
    f.err = 0;
    // Timestamps count tenths of a millisecond: a difference of 25000 prints as 2500 ms.
    syslogx(LOG_WARN_152_P,
            "ZRFWriter::taskMain() - drive %s takes data again after %u ms, m0%d: held data "
            "written",
            drive, (storeTimestamp() - f.since.load()) / 10, measIdx + 1);
    error_mgr_clear(errorPath(measIdx, writerType));
}

void driveFaultLost(int measIdx, uint8_t writerType, const char* drive, uint32_t frames,
                    uint32_t records) {
    DriveFault& f = driveFault(measIdx, writerType);
    // Adds to the totals without touching err, so a loss neither opens nor ends a refusal.
    f.lostFrames += frames;
    f.lostRecords += records;
    syslogx(LOG_ERR_152_P,
            "Backend::taskMain(): m0%d lost %u records (%u frames) of drive %s, %u lost in all",
            measIdx + 1, records, frames, drive, f.lostRecords.load());
    error_mgr_set(errorPath(measIdx, writerType), TYPE_MEDIA_HANDLING, 0);
}

int driveFaultPrint() {
    int lines = 0;
    for (int m = 0; m < MEAS_IDX_COUNT; ++m) {
        for (int t = 0; t < 2; ++t) {
            const DriveFault& f = faults[m][t];
            const char* which = t == 0 ? "drive" : "USB drive";
            // One record can print two lines, as a refusal may be open while earlier losses still
            // stand.
            if (f.err.load() != 0) {
                rtp_printf("-->m0%d %s refuses data: %s, for %u ms, data held\n", m + 1, which,
                           strerror(f.err.load()), (storeTimestamp() - f.since.load()) / 10);
                lines++;
            }
            if (f.lostFrames.load() != 0) {
                rtp_printf("-->m0%d %s lost %u records (%u frames)\n", m + 1, which,
                           f.lostRecords.load(), f.lostFrames.load());
                lines++;
            }
        }
    }
    return lines;
}

void driveFaultReset() {
    for (auto& row : faults) {
        for (auto& f : row) {
            // Resets the records only; entries in the error memory stay.
            f.err = 0;
            f.since = 0;
            f.episodes = 0;
            f.lostFrames = 0;
            f.lostRecords = 0;
        }
    }
}

}  // namespace measure::store
