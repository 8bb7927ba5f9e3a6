// The meta block types of a "MeasData v6.0" measurement file: the logging application names
// with them the meta blocks it hands to the file store.
#pragma once

#include <cstdint>

enum MeasFileMeta : uint8_t {
    MEASFILE_META_SBFRAME = 0,  // a single-record frame, written without meta header
    MEASFILE_META_CONFIG = 1,
    MEASFILE_META_STATUS = 2,
    MEASFILE_META_CARID = 3,
    MEASFILE_META_START_TS = 4,
    MEASFILE_META_END_TS = 5,
    MEASFILE_META_EVENT = 6,
    MEASFILE_META_TIMEMASTER = 7,
    MEASFILE_META_TYPES = 8,
};
