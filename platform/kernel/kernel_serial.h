// The serial port "/tyCo/0": a pseudo-terminal that the simulated board makes, or the host device
// named by env UNIT_SERIAL0 (a real receiver). Any NMEA source writes into the pseudo-terminal's
// terminal side, whose path is logged and written to "tyCo0.path" of the unit root; the unit
// reads the other side. The board keeps both sides open, so writers may come and go.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* SERIAL_PORT0 = "/tyCo/0";
// Driver control codes.
inline constexpr int SIO_SET_OPTIONS = 3;  // value: option bits (OPT_LINE 0x40)
inline constexpr int SIO_BAUD_SET = 4;     // value: baud rate
inline constexpr int SIO_OPT_LINE = 0x40;

// Opens the port by its unit name (read-only or read-write flags of open(2)): a host descriptor,
// -1 with errno for another name or when the port cannot be made.
int serialOpen(const char* unitName, int flags);
// A driver control on a descriptor from serialOpen: 0, or -1 with errno. Line mode switches the
// terminal to raw input (the reader splits the lines itself); the baud rate goes to termios.
int serialIoctl(int fd, int code, intptr_t value);
// The path writers use to reach the unit's port (made on the first call; "" when it cannot be
// made).
std::string serialPortPath();
// Makes the board's port now (the kernel part calls it at boot) and records its path in the unit
// root (rootDir, "" for none). False when no pseudo-terminal can be made.
bool serialPrepare(const std::string& rootDir);
