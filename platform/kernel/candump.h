// Frames as lines of the candump log format, the text form in which recordings of a CAN bus are
// kept and replayed: "(1700000000.123456) can0 123#11223344". An identifier of three hex digits is
// an 11-bit one, of eight digits a 29-bit one; "#R" is a remote frame, "##" opens an FD frame whose
// first digit holds its flags (1 bit-rate switch, 2 error state), "_X" after eight data bytes
// keeps a classic length code 9 to 15. An eight-digit identifier may carry the flags of the
// SocketCAN identifier word: bit 29 an error frame (the rest its error class), bit 30 a remote
// frame, bit 31 (the 29-bit flag itself) nothing more. Text after a blank that follows the frame
// (the " R"/" T" direction that python-can writes) is not part of it.
#pragma once

#include <cstdint>
#include <string>

struct CanFrame {
    uint8_t intf = 0;  // interface number (the digits at the end of the interface name)
    uint8_t ext = 0;   // 29-bit identifier
    uint32_t id = 0;   // identifier bits only
    uint8_t fd = 0;    // FD frame
    uint8_t brs = 0;   // FD bit-rate switch
    uint8_t esi = 0;   // FD error state indicator
    uint8_t rtr = 0;   // classic remote frame
    uint8_t err = 0;   // error frame: id holds the error class, data the error details
    uint8_t dlc = 0;   // length code 0..15
    uint8_t len = 0;   // data bytes, by the length code
    uint8_t data[64]{};
};

struct CanLogRecord {
    uint64_t sec = 0;
    uint32_t usec = 0;
    std::string ifname;  // "can0"
    CanFrame frame;
};

// Bytes of a length code by the CAN FD table (0..8, 12, 16, 20, 24, 32, 48, 64); 0 above 15.
uint8_t canDlcToLen(uint32_t dlc);
// The smallest length code that holds len bytes; 0xFF when len is above 64.
uint8_t canLenToDlc(uint32_t len);

// Parses one line (without its line end; blanks before it are skipped). False with a reason in
// *error for a line that is not a frame of the format: missing or malformed time stamp,
// interface or identifier, an identifier out of its range, a remote error frame, an odd or
// non-hex data run, more than 8 bytes in a classic or 64 in an FD frame, an FD length that no
// length code gives, text right after the frame.
bool candumpParse(const std::string& line, CanLogRecord* out, std::string* error);
// The line of a record, without its line end, as candump writes it.
std::string candumpFormat(const CanLogRecord& rec);
// The "ID#DATA" part alone.
std::string candumpFrameText(const CanFrame& f);
