// Small services used all over the process: whole-file loading, file size and existence, path
// splitting for the unit's drive-prefixed paths ("cfg:", "meas:", "c:/display/..."), directory
// sync and file deletion, drive availability, tar unpacking and USB requests through the kernel
// part, extra subnets and the default gateway, bounded strings, rounding and the diagnostic bit
// latches.
//
// Every file path is a unit path; it is resolved inside its drive (a path that names no drive or
// leaves its drive is treated as a file that cannot be opened).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Files ----------------------------------------------------------------------------------

// 1 when the file can be opened for reading.
uint8_t fexist(const char* path);
// Size in bytes, 0 on any failure (logged).
uint32_t fsize(const char* path);
// The whole file in a new heap buffer (free() it) of size + 1 bytes with a NUL after the data;
// nullptr on failure. *length (optional) is the size found, 0 otherwise.
char* fload(const char* path, uint32_t* length = nullptr);
// Deletes the file; nothing is reported.
void removeFile(const char* path);
// Deletes every file of the directory whose extension (after the last ".") starts with the
// first characters, at most 3, of ext.
void removeFileExt(const char* directory, const char* ext);
// Syncs the directory part of the path to its medium; 0 on success, -1 otherwise (logged).
int flushDir(const char* path);
int measFlushDir(const char* path);
// Syncs through the path itself; does nothing when it cannot be opened.
void flushDirViaFile(const char* path);

// ---- Paths ----------------------------------------------------------------------------------

// The last "/" or "\\" of the text, nullptr when there is none.
const char* pathSlashRindex(const char* text);
// Splits at the last separator; each output holds at most n characters and a NUL (buffers of
// n + 1). Without a separator: an existing directory goes to dir, anything else to file.
void pathSplitn(const char* path, char* dir, char* file, uint32_t n);
// As pathSplitn; without a slash the last ":" within the first n characters ends the drive part,
// which keeps its ":"; without either the whole path is the file (logged).
void measPathSplitn(const char* path, char* drive, char* file, uint32_t n);
// 0 when the kernel reports the drive ("cfg:") mounted, else -1.
int driveAvailable(const char* drive);

// ---- Strings and numbers --------------------------------------------------------------------

// The last occurrence of c in a text that ends within its first n characters; nullptr when c
// does not occur or the text does not end within n characters.
const char* strnrchr(const char* text, int c, int n);
// Copies the last n - 1 characters of text (all of it when shorter) and a NUL; n = 0 copies
// nothing.
void strncpy_tail(char* out, const char* text, uint32_t n);

// The C library already owns the names strnlen and round; the unit's versions live here.
namespace dl {
// The length of text, at most n.
uint32_t strnlen(const char* text, uint32_t n);
// Half away from zero through a 32-bit conversion: x + 0.5 as u32 for x >= 0, x - 0.5 as i32
// otherwise, saturating at the integer limits (NaN gives 0).
double round(double x);
}  // namespace dl

// ---- Kernel services ------------------------------------------------------------------------

// Unpacks a tar archive into a directory (both unit paths). 0 when unpacked; any other value is
// a failure (the kernel's reason code, or 0xFFFFFFFF when the call failed without one).
uint32_t untar(const char* archive, const char* targetDirectory);
// USB power or reset request (kind 0 to 2); the call's result.
int usbMon_resetRequest(uint32_t kind, uint8_t value);
// Adds an interface address in another /24 network (host byte order); the call's result, -1
// when refused.
int add_subnet(uint32_t ipv4Address);
// Sets the default gateway once; the call's result, -1 on a later call.
int setDefaultGateway(uint32_t ipv4Address);

inline constexpr int FILEUTIL_MAX_SUBNETS = 10;

// ---- Diagnostic latches ---------------------------------------------------------------------

struct DiagBuff {
    uint32_t current;  // last written state of each bit
    uint32_t latched;  // bits reported set since they were last read
    uint32_t tested;   // bits written since they were last read
};

struct DiagBuff16 {
    uint16_t current;
    uint16_t latched;
    uint16_t tested;
};

void DiagBuff_Initialize(DiagBuff* d);
void DiagBuff_Write(DiagBuff* d, uint32_t bits, uint32_t mask);
void DiagBuff_OverWrite(DiagBuff* d, uint32_t bits, uint32_t mask);
void DiagBuff_Read(DiagBuff* d, uint32_t mask, uint32_t* errors, uint32_t* tested);
uint32_t DiagBuff_GetErrorRaw(const DiagBuff* d, uint32_t mask, uint32_t* out);

void DiagBuff16_Initialize(DiagBuff16* d);
void DiagBuff16_Write(DiagBuff16* d, uint16_t bits, uint16_t mask);
void DiagBuff16_OverWrite(DiagBuff16* d, uint16_t bits, uint16_t mask);
void DiagBuff16_Read(DiagBuff16* d, uint16_t mask, uint16_t* errors, uint16_t* tested);
uint16_t DiagBuff16_GetErrorRaw(const DiagBuff16* d, uint16_t mask, uint16_t* out);
