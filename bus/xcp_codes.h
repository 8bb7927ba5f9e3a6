// XCP packet identifiers, command codes and error codes: the one list the slave (its dispatcher,
// its DAQ part, the names in its log) and the masters of inputs/ share.
#pragma once

#include <cstdint>

// Every standard command code from 0xC8 up, with the name the log gives it (CC_<name>).
#define XCP_COMMAND_CODES(X)         \
    X(PROGRAM_VERIFY, 0xC8)          \
    X(PROGRAM_FORMAT, 0xC9)          \
    X(PROGRAM_NEXT, 0xCA)            \
    X(PROGRAM_MAX, 0xCB)             \
    X(PROGRAM_RESET, 0xCC)           \
    X(GET_PGM_PROCESSOR_INFO, 0xCD)  \
    X(GET_SECTOR_INFO, 0xCE)         \
    X(PROGRAM_PREPARE, 0xCF)         \
    X(PROGRAM, 0xD0)                 \
    X(PROGRAM_CLEAR, 0xD1)           \
    X(PROGRAM_START, 0xD2)           \
    X(ALLOC_ODT_ENTRY, 0xD3)         \
    X(ALLOC_ODT, 0xD4)               \
    X(ALLOC_DAQ, 0xD5)               \
    X(FREE_DAQ, 0xD6)                \
    X(GET_DAQ_EVENT_INFO, 0xD7)      \
    X(GET_DAQ_LIST_INFO, 0xD8)       \
    X(GET_DAQ_RESOLUTION_INFO, 0xD9) \
    X(GET_DAQ_PROCESSOR_INFO, 0xDA)  \
    X(READ_DAQ, 0xDB)                \
    X(GET_DAQ_CLOCK, 0xDC)           \
    X(START_STOP_SYNCH, 0xDD)        \
    X(START_STOP_DAQ_LIST, 0xDE)     \
    X(GET_DAQ_LIST_MODE, 0xDF)       \
    X(SET_DAQ_LIST_MODE, 0xE0)       \
    X(WRITE_DAQ, 0xE1)               \
    X(SET_DAQ_PTR, 0xE2)             \
    X(CLEAR_DAQ_LIST, 0xE3)          \
    X(COPY_CAL_PAGE, 0xE4)           \
    X(GET_SEGMENT_MODE, 0xE5)        \
    X(SET_SEGMENT_MODE, 0xE6)        \
    X(GET_PAGE_INFO, 0xE7)           \
    X(GET_SEGMENT_INFO, 0xE8)        \
    X(GET_PAG_PROCESSOR_INFO, 0xE9)  \
    X(GET_CAL_PAGE, 0xEA)            \
    X(SET_CAL_PAGE, 0xEB)            \
    X(MODIFY_BITS, 0xEC)             \
    X(SHORT_DOWNLOAD, 0xED)          \
    X(DOWNLOAD_MAX, 0xEE)            \
    X(DOWNLOAD_NEXT, 0xEF)           \
    X(DOWNLOAD, 0xF0)                \
    X(USER_CMD, 0xF1)                \
    X(TRANSPORT_LAYER_CMD, 0xF2)     \
    X(BUILD_CHECKSUM, 0xF3)          \
    X(SHORT_UPLOAD, 0xF4)            \
    X(UPLOAD, 0xF5)                  \
    X(SET_MTA, 0xF6)                 \
    X(UNLOCK, 0xF7)                  \
    X(GET_SEED, 0xF8)                \
    X(SET_REQUEST, 0xF9)             \
    X(GET_ID, 0xFA)                  \
    X(GET_COMM_MODE_INFO, 0xFB)      \
    X(SYNCH, 0xFC)                   \
    X(GET_STATUS, 0xFD)              \
    X(DISCONNECT, 0xFE)              \
    X(CONNECT, 0xFF)

inline constexpr uint8_t XCP_FIRST_COMMAND_CODE = 0xC8;

enum : uint8_t {
#define XCP_COMMAND_ENUM(name, code) CC_##name = code,
    XCP_COMMAND_CODES(XCP_COMMAND_ENUM)
#undef XCP_COMMAND_ENUM
};

// Error codes with the name the log gives them (ERR_<name>).
#define XCP_ERROR_CODES(X)     \
    X(CMD_SYNCH, 0x00)         \
    X(CMD_BUSY, 0x10)          \
    X(DAQ_ACTIVE, 0x11)        \
    X(PGM_ACTIVE, 0x12)        \
    X(CMD_UNKNOWN, 0x20)       \
    X(CMD_SYNTAX, 0x21)        \
    X(OUT_OF_RANGE, 0x22)      \
    X(WRITE_PROTECTED, 0x23)   \
    X(ACCESS_DENIED, 0x24)     \
    X(ACCESS_LOCKED, 0x25)     \
    X(PAGE_NOT_VALID, 0x26)    \
    X(MODE_NOT_VALID, 0x27)    \
    X(SEGMENT_NOT_VALID, 0x28) \
    X(SEQUENCE, 0x29)          \
    X(DAQ_CONFIG, 0x2A)        \
    X(MEMORY_OVERFLOW, 0x30)   \
    X(GENERIC, 0x31)           \
    X(VERIFY, 0x32)

// Packet identifiers of what a slave sends (a PID below XCP_PID_SERV is a DTO's ODT number) and
// the error codes: one type, as a result is either.
enum : uint8_t {
    XCP_PID_RES = 0xFF,
    XCP_PID_ERR = 0xFE,
    XCP_PID_EV = 0xFD,
    XCP_PID_SERV = 0xFC,
#define XCP_ERROR_ENUM(name, code) ERR_##name = code,
    XCP_ERROR_CODES(XCP_ERROR_ENUM)
#undef XCP_ERROR_ENUM
};
