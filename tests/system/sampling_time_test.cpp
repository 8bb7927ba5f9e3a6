// The input sampling ring of a started unit: its slots carry the time service's measurement
// time, the time the soft scheduler aligns the rasters to, not the time-sync core's live count.
#include <gtest/gtest.h>

#include <string>

#include "frame/timeserv.h"
#include "inputs/adc.h"
#include "inputs/adc_test_seams.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

TEST(SamplingTime, RingSlotsCarryTheMeasurementTime) {
    TempRoot tr("sampling_time");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    InProcessUnit unit(tr.root);
    ASSERT_TRUE(unit.startedWithin()) << readLog(tr.root);
    EXPECT_EQ(adc_measTimeSourceForTest(), &timeserv_getMeasTime);
    // The newest slot was stamped with a measurement time the service has handed out.
    ASSERT_TRUE(waitUntil([] { return timeserv_getMeasTime() != 0; }, 10000));
    const uint32_t stamp =
        adc_data.timestamp[(adc_data.write_idx + ADC_RING_SLOTS - 1) % ADC_RING_SLOTS];
    EXPECT_LE(stamp, timeserv_getMeasTime());
}

}  // namespace
