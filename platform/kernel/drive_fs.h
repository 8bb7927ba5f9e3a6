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
// Directory attribute word of a drive (answer: u32 in the processor's order; bit 0 the D-flag
// that asks the logger to clean the drive of old files); kept with the drive's folder.
inline constexpr int IO_IOCTL_ZRF_GET_DIR_ATTR = 0x5A01;
inline constexpr int IO_IOCTL_ZRF_SET_DIR_ATTR = 0x5A02;
// Directory scan of the drive's top folder, in name order: the answer is a ZrfFindData; 0 a file
// was found, 1 no (further) file, -1 failure.
inline constexpr int IO_IOCTL_FIND_FIRST_FILE = 0x5A03;
inline constexpr int IO_IOCTL_FIND_NEXT_FILE = 0x5A04;
// Deletes the file named by the answer (a NUL-terminated name in the drive's top folder).
inline constexpr int ZRF_IOCTL_UNLINK = 0x5A05;
struct ZrfFindData {
    char name[64];
    uint32_t next;  // position of the scan, kept by the drive
};
// The attribute byte of a file (bit 0 read-only, 0x20 keep): the read-only bit is the file's
// missing write permission, the others are kept with the file. 0 or -1.
int zrfGetFileAttrib(const char* hostPath, uint8_t* attrib);
int zrfSetFileAttrib(const char* hostPath, uint8_t attrib);
// True while the unit holds the file open (a writer or a copy has a descriptor of it): the file
// system's table of open files.
bool zrfFileHeldOpen(const char* hostPath);

// Directory size of a drive (knob of tests and of the formatting service); 0 restores the default.
void zrfSetDirSize(const char* driveName, uint32_t entries);
// The next file-table requests fail (tests).
void zrfFailIoctl(bool on);
