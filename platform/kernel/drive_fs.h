// The logger file system of the internal drives as the host models it: a file table of a fixed
// number of entries (its directory size) per drive, set when the drive is formatted.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZRF_DIRSIZE_DEFAULT = 4096;
inline constexpr uint32_t ZRF_FILETABLE_ANSWER_LEN = 32;
inline constexpr int ZRF_IOCTL_FILETABLE = 46;

// Opens a drive ("meas:") for device requests: a handle >= 0, or -1 when the drive's folder
// cannot be opened.
int zrfOpenDrive(const char* driveName);
void zrfClose(int handle);
// Device request 46: files of the drive at byte 20 and free table entries at byte 24 of the
// answer (big-endian words are not used here: the processor's own order). 0 or -1.
int zrfIoctl(int handle, int request, uint8_t* answer, uint32_t size);
// Directory size of a drive (knob of tests and of the formatting service); 0 restores the default.
void zrfSetDirSize(const char* driveName, uint32_t entries);
// The next file-table requests fail (tests).
void zrfFailIoctl(bool on);
