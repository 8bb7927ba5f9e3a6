// Frame buffers of the logging blocks: records are collected with time-stamp differences, then
// transposed into byte columns and run-length packed into one data frame of a measurement file.
//
// The routines take no lock: every frame belongs to one block, and its owner decides which task
// touches it.
#pragma once

#include <cstdint>

inline constexpr uint32_t MEASFRAME_HDR_LEN = 4;
// Room behind the records for the worst literal expansion of the packer.
inline constexpr uint32_t MEASFRAME_SLACK = 133;
// Longest input the packer accepts.
inline constexpr uint32_t MEASFRAME_PACK_MAX = 4112;
// Limits used by the file store.
inline constexpr uint32_t MEASFRAME_MAX_RECORDS = 64;
inline constexpr uint32_t MEASFRAME_MAX_BYTES = 4096;
// Highest record count of a frame whose block carries sub-samples.
inline constexpr uint32_t MEASFRAME_MAX_SUBSAMPLES = 200;

// MeasFrame_put results.
inline constexpr int MEASFRAME_PUT_STORED = 0;
inline constexpr int MEASFRAME_PUT_REFUSED = 1;
inline constexpr int MEASFRAME_PUT_FULL = 2;

struct MeasFrame {
    uint8_t* wp;            // next free byte in the data buffer
    uint8_t* end;           // data + 4 + capacity
    uint32_t maxRecords;    // records that fit into one frame
    uint16_t rawBytes;      // bytes of records put since the frame began
    uint16_t packedLen;     // packed payload after coding
    uint8_t count;          // records put since the frame began
    uint32_t ageStamp;      // measurement time of the first put
    uint32_t firstTs;       // time stamp of the first record
    uint32_t lastTs;        // time stamp of the latest record
    uint32_t factor;        // sub-samples per record, 1 for ordinary blocks
    uint16_t* translation;  // factor > 1: record offset of each (sub-sample, byte) pair
    uint32_t capacity;      // bytes of records per frame
    uint8_t* data;          // capacity + 133 bytes: frame header, then the records
};

// A data buffer of capacity + 133 bytes, or nullptr.
uint8_t* MeasFrameData_alloc(uint32_t capacity);
// Sizes and creates a frame; nullptr when memory is short (logged).
MeasFrame* MeasFrame_alloc(uint32_t maxRecords, uint32_t maxBytes, uint32_t recSize,
                           uint32_t factor);
// 0 (also for nullptr), or 3 while records are pending.
int MeasFrame_free(MeasFrame* f);
// Appends one record (big-endian time stamp first): MEASFRAME_PUT_*.
int MeasFrame_put(MeasFrame* f, const uint8_t* record, uint32_t recSize);
// Time since the first record of the frame was put; 0 for an empty frame.
uint32_t MeasFrame_getAgeTS(const MeasFrame* f);
// Transposes and packs the records in place; 0, or 1 for a missing frame.
int MeasFrame_recode_for_V5_V6(MeasFrame* f, uint32_t recSize, uint32_t* firstTs, uint32_t* lastTs);
// Finishes the frame and hands its buffer to the caller (who frees it with free()); an empty
// frame hands out nullptr and length 0. 0, or 1 for a missing frame.
int MeasFrame_get(MeasFrame* f, uint8_t blockId, uint8_t** out, uint32_t* frameLen,
                  uint32_t* rawBytes, uint32_t* packedBytes);
// Run-length codes length bytes of src into dst (room for length + length / 128 + 1 bytes);
// the packed length, 0 for an input longer than MEASFRAME_PACK_MAX.
uint16_t MeasFrame_packBits(const uint8_t* src, uint8_t* dst, uint16_t length);
// Builds the translation table of a sub-sample frame; 0, or 1 when it cannot be allocated.
int MeasFrame_HSL_calc_IndexTranslation(MeasFrame* f, uint16_t q4, uint16_t q2, uint16_t q1);
