// Big-endian records of the measurement bus, read and written field by field.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t bus_get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t bus_get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void bus_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void bus_put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Command header; the payload follows at offset COMINT_HDR_SIZE.
inline constexpr size_t COMINT_HDR_SIZE = 20;
struct comint_hdr_t {
    uint16_t reserved0;
    uint16_t length;  // payload bytes
    uint16_t src_pid;
    uint16_t dst_pid;  // COMINT_PID_ALL: every device and the own command task
    uint32_t sender_ref;
    uint32_t peer_ref;
    uint16_t cmd;
    uint16_t reserved1;
};
inline constexpr uint16_t COMINT_PID_ALL = 0xFFFE;

// Wire offsets of the fields that are patched in place.
inline constexpr size_t COMINT_OFS_LENGTH = 2;
inline constexpr size_t COMINT_OFS_SRC = 4;
inline constexpr size_t COMINT_OFS_DST = 6;
inline constexpr size_t COMINT_OFS_SREF = 8;
inline constexpr size_t COMINT_OFS_PREF = 12;
inline constexpr size_t COMINT_OFS_CMD = 16;

void comint_hdr_read(const uint8_t* wire, comint_hdr_t* hdr);
void comint_hdr_write(const comint_hdr_t& hdr, uint8_t* wire);

// Data-frame header; exactly one FIFO slot follows.
inline constexpr size_t DYNKOMM_HDR_SIZE = 8;
struct dynkomm_hdr_t {
    uint16_t dst_pid;
    uint16_t length;  // slot size of the sending FIFO
    uint32_t fifo;    // handle of the receiving FIFO
};

void dynkomm_hdr_read(const uint8_t* wire, dynkomm_hdr_t* hdr);
void dynkomm_hdr_write(const dynkomm_hdr_t& hdr, uint8_t* wire);
