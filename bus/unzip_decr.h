// The encrypted channel archive: the first member of a ZIP file, AES-128 encrypted in the
// WinZip AES format and deflate-compressed, with a password derived from the archive key
// material and the dataset's EPK.
#pragma once

#include <cstddef>
#include <cstdint>

// A decompressed member larger than this is refused: the header's size is outside input.
inline constexpr uint32_t UNZIP_MAX_UNCOMPRESSED = 16u * 1024u * 1024u;
inline constexpr uint32_t UNZIP_PWD_LENGTH = 16;

// What the password is made from. It must be the configuration tool's: the built-in default
// is loaded from the host file that UNIT_CHANNELS_KEY_FILE names (first line: the 16 key
// characters; an optional second line: iterations, addend, mask), never from the repository.
struct UnzipKeyMaterial {
    char key[17];
    int32_t iterations;
    uint32_t addend;
    uint32_t mask;
};
// Replaces the key material (tests; a unit whose host file was read). Null: none, every
// archive is refused.
void unzip_setKeyMaterial(const UnzipKeyMaterial* material);
// Reads the host file named by UNIT_CHANNELS_KEY_FILE; false when there is none, it is bad or
// group or others may read or write it (logged).
[[nodiscard]] bool unzip_loadKeyMaterial();

// The archive password of the current key material and the dataset's EPK: length printable
// characters and a terminator (out holds length + 1). -1 without key material.
int get_unzip_pwd(char* out, uint32_t length);
// The same for an explicit EPK (the fuzz target, the fixture's cross-check).
int get_unzip_pwd_epk(const char* epk, char* out, uint32_t length);

// Reads and decodes the archive at the unit path; 0 with a heap text (free() it) ending with a
// zero byte and its length, or -1 after its message.
int unzip_decr(const char* path, char** text, uint32_t* length);
// The same over an archive already in memory; name is used for the log only.
int unzip_decr_buffer(const uint8_t* data, size_t size, const char* name, const char* password,
                      char** text, uint32_t* length);
