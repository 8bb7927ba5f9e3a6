// Table-driven CRCs protecting stored records, configuration data and datagrams.
//
// Each function computes one published CRC model. None applies a final XOR or reflects its
// result, so the accumulating forms chain: the result over a first range passed as the start
// value of the second range equals one computation over both ranges.
#pragma once

#include <cstdint>

// CRC-16/IBM-3740 (polynomial 0x1021, MSB-first, start 0xFFFF).
uint16_t crc16_ccitt(const uint8_t* data, uint32_t length);
// The same register update continued from a given start value.
uint16_t crc16_ccitt_accu(const uint8_t* data, uint32_t length, uint16_t crc);
// Reflected polynomial 0x1021; from 0xFFFF this is CRC-16/MCRF4XX.
uint16_t crc16_ccitt_lsb_accu(const uint8_t* data, uint32_t length, uint16_t crc);
// Reflected polynomial 0x8005; from 0 this is CRC-16/ARC.
uint16_t crc16_ibm_accu(const uint8_t* data, uint32_t length, uint16_t crc);

// Reflected polynomial 0x04C11DB7 without final XOR; the accumulator starts at 0
// (from 0xFFFFFFFF the result is CRC-32/JAMCRC).
void crc32_start(uint32_t* crc);
void crc32_update(const uint8_t* data, uint32_t length, uint32_t* crc);
// crc32_update from 0.
uint32_t crc32_bsd(const uint8_t* data, uint32_t length);
