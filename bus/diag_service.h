// Device diagnostic services: small read, action and write services numbered from 0x8000 that a
// tool calls through the XCP slave's user command. Reply data is left in an upload buffer and
// data the tool must send is taken into a download buffer; the slave reaches both through its
// memory pointer at the pseudo-addresses below, which lie outside the calibration area.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"
#include "frame/time_base.h"

inline constexpr uint32_t DIAG_UPLOAD_SIZE = 1024;
inline constexpr uint32_t DIAG_DOWNLOAD_SIZE = 256;
// 24-bit pseudo-addresses of the two buffers as the XCP slave's memory pointer holds them.
inline constexpr uint32_t DIAG_UPLOAD_ADDR = 0x00F00000;
inline constexpr uint32_t DIAG_DOWNLOAD_ADDR = 0x00F00800;

// What the services need of modules that come later (time service, logger). A null member
// means the module is not in this build: the calendar time is set through the real-time clock
// service, the car id is built from the product name and the serial number, file limits read 0.
#define DIAG_SERVICE_PEERS_MEMBERS(X)                                                          \
    X(uint8_t, timeserv_newSystemTime, (const DateTime_t* date))                               \
    /* Copies the logger's car id text (terminated inside size bytes); "" when none is set. */ \
    X(void, carid_text, (char* out, int size))                                                 \
    X(uint32_t, meas_maxFileCnt_part1, ())                                                     \
    X(uint32_t, meas_maxFileCnt_part2, ())                                                     \
    X(uint32_t, meas_maxFileCnt_usb, ())

struct DiagServicePeers {
    DIAG_SERVICE_PEERS_MEMBERS(PEER_MEMBER)
};
void diagService_setPeers(const DiagServicePeers& peers);

// 0 served, 1 failed. *upload and *download are pseudo-addresses (0: none).
uint8_t diagService(uint16_t service, const uint8_t* arguments, uint32_t argumentLength,
                    uint32_t* upload, uint8_t* uploadLength, uint8_t* reserved, uint32_t* download);
// True when [address, address + length) lies inside the buffer, its end strictly before the
// buffer's end; never wraps.
uint8_t diagService_addrInUplBuf(uint32_t address, uint32_t length);
uint8_t diagService_addrInDwnBuf(uint32_t address, uint32_t length);
// Copies out of the upload buffer / into the download buffer; the range must pass the test above.
void diagService_readUpl(uint32_t address, uint8_t* out, uint32_t length);
void diagService_writeDwn(uint32_t address, const uint8_t* data, uint32_t length);
// 1 when the pending write was carried out.
uint8_t diagService_write(const uint8_t* data);
void diagService_GetProductName(char* out, int size);
void diagService_GetCarId(char* out, int size);
// Entry points that record values nothing reads.
void diagService_getMilStateAddr(uint32_t address);
void diagService_getErrMonAddr(uint32_t count, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint8_t diagService_clrErrMon();
