// The serial port "/tyCo/0" of the board: a pseudo-terminal whose partner side (the outside
// world: a telemetry unit, a GPS receiver, a production tester) is the pty's slave device, or a
// real device named by UNIT_SERIAL_DEVICE. The slave's path is written to "<unit root>/tyCo0"
// and logged on standard error when the pseudo-terminal is made.
#pragma once

#include <termios.h>

#include <string>

inline constexpr const char* KERNEL_SERIAL_NAME = "/tyCo/0";

// Opens a serial port by its unit name ("/tyCo/0"); a host descriptor (close() it), or -1 with
// errno set (ENOENT for another name). flags: O_RDONLY, O_WRONLY or O_RDWR; the descriptor is
// always blocking and never becomes the controlling terminal.
int kernelSerialOpen(const char* name, int flags);
// The partner side's host path (made on the first call); empty when it cannot be made.
std::string kernelSerialPartnerPath();
// The serial controls: raw mode (no line editing, no echo, no translation, 8 bits) and the baud
// rate (one of the termios rates). 0, or -1 with errno set.
int kernelSerialSetRaw(int fd);
int kernelSerialSetBaud(int fd, unsigned baud);
