// The drain of "/syslogq": each record (u32 priority, u32 time seconds, char task[40] at 8,
// char device[16] at 48, NUL-terminated text from 64, at most 264 bytes) becomes one line
// "<prio> <task> <device>: <text>" in <unit root>/log/rvt_<n>.log and on standard error.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t SYSLOG_RECORD_MAX = 264;

void kernelDrainStart(unsigned appNumber);
void kernelDrainFlush();  // writes every record still queued (no wait)
void kernelDrainStop();   // stops the drain task after a final flush
// Formats one record into a line (without newline); empty for a record shorter than 65 bytes.
std::string kernelDrainFormat(const void* record, size_t len);
// The current unit log file (host path) into out: 0, or -1 when no log file is open or it does not
// fit into size bytes.
int kernelDrainLogName(char* out, size_t size);
// Appends a line to the unit log file (when open) and standard error.
void kernelDrainWriteLine(const std::string& line);
