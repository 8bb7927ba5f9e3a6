// Pieces of a "MeasData v6.0" measurement file: the 42-byte header with its CRC, the block
// descriptors, the meta block header and the fixed meta payloads. All multi-byte fields are
// big-endian.
#pragma once

#include <cstdint>

#include "logging/store/meas_file.h"

inline constexpr uint32_t MEASFILE_HEADER_LEN = 42;
inline constexpr uint32_t MEASFILE_DESCR_LEN = 9;
inline constexpr uint32_t MEASFILE_META_HDR_LEN = 6;
inline constexpr uint16_t MEASFILE_VERSION = 6;
inline constexpr uint8_t MEASFILE_META_MARK = 0xFF;
inline constexpr uint32_t MEASFILE_CARID_PAYLOAD_LEN = 36;
inline constexpr uint32_t MEASFILE_CARID_TEXT_LEN = 31;
inline constexpr uint32_t MEASFILE_TIMEMASTER_PAYLOAD_LEN = 12;

// Whether the first n bytes of a file are those of a measurement file: its magic, or as much of
// it as a file cut within its header holds (nothing at all included).
bool meas_file_isMeasFile(const uint8_t* head, uint32_t n);

struct MeasFileHeaderInfo {
    uint16_t pcode;
    uint16_t lap;
    uint16_t outing;
    uint16_t fragment;
    uint8_t numBlocks;  // low 8 bits of the configuration's data block count
    uint8_t measIndex;  // 0 first logging, 2 second logging
    uint16_t absLap;
};

// Six BCD bytes (year modulo 100, month, day, hour, minute, second) of the calendar clock; the
// bytes are left unchanged when the clock cannot be converted.
void get_bcd_time(uint8_t out[6]);
// The same for a given calendar time; false (bytes unchanged) when it cannot be converted.
bool meas_file_bcdTime(int64_t seconds, uint8_t out[6]);

// Builds the header; bcd (six bytes) is the creation time, nullptr leaves it zero.
void meas_file_header(uint8_t out[MEASFILE_HEADER_LEN], const MeasFileHeaderInfo& info,
                      const uint8_t* bcd);
// One block descriptor.
void meas_file_blockDescr(uint8_t out[MEASFILE_DESCR_LEN], uint8_t blockId, uint32_t recSize);
// The 6-byte header of a meta block of types 1 to 7; false (nothing written) for type 0 and
// types of 8 and more.
bool meas_file_metaHeader(uint8_t out[MEASFILE_META_HDR_LEN], uint8_t type, uint32_t length);
// Payload of meta type 3: u16 1, u16 1, the car identification (at most 31 characters,
// zero-filled) and a zero byte.
void meas_file_carIdPayload(uint8_t out[MEASFILE_CARID_PAYLOAD_LEN], const char* carId);
// Payload of meta type 7.
void meas_file_timeMasterPayload(uint8_t out[MEASFILE_TIMEMASTER_PAYLOAD_LEN], uint32_t masterId,
                                 uint32_t masterBoot, uint32_t loggerId);
// Size of the opening part of a file: header, descriptors and meta blocks 1, 4, 3 (and 7).
uint32_t meas_file_headerSize(uint32_t descriptors, uint32_t configLength, bool timeMaster);
