// Scrutineering data ID: a SHA-1 digest over the calibration dataset of the active page, leaving
// out the parameters that may change without changing the car's behaviour (free texts and the
// parameters the model code marks). The shell command "scrutInfo_RTP<n>" writes it into
// "c:/qorm/upload/scrutineering.xml" and prints it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- SHA-1 in the interface shape of RFC 3174 (block step shared with frame/cipher.h) ------
enum : int {
    shaSuccess = 0,
    shaNull = 1,          // null pointer argument
    shaInputTooLong = 2,  // more than 2^64 - 1 bits
    shaStateError = 3,    // input after the result was taken
};
inline constexpr int SHA1HashSize = 20;

struct SHA1Context {
    uint32_t Intermediate_Hash[SHA1HashSize / 4];
    uint32_t Length_Low;  // message length in bits
    uint32_t Length_High;
    int_least16_t Message_Block_Index;
    uint8_t Message_Block[64];
    int Computed;
    int Corrupted;
};

int SHA1Reset(SHA1Context* context);
int SHA1Input(SHA1Context* context, const uint8_t* message, unsigned length);
int SHA1Result(SHA1Context* context, uint8_t digest[SHA1HashSize]);
void SHA1PadMessage(SHA1Context* context);
void SHA1ProcessMessageBlock(SHA1Context* context);

// ---- Exclude and include lists ------------------------------------------------------------
struct ParameterInfo {
    uint32_t offset;  // from the start of the page
    uint32_t length;
};
inline constexpr uint32_t SCRUT_EXCLUDE_MAX = 8192;
// One include range before each exclusion and one after the last.
inline constexpr uint32_t SCRUT_INCLUDE_MAX = SCRUT_EXCLUDE_MAX + 1;

extern ParameterInfo excludeList[SCRUT_EXCLUDE_MAX];
extern uint32_t excludeIndexWrite;
extern ParameterInfo includeList[SCRUT_INCLUDE_MAX];
extern uint32_t includeIndexWrite;

// Excludes `length` bytes at a process address inside the reference page; the port index only
// names the model's parameter port in messages.
void seramTamperProofAddEntry(uint32_t length, uintptr_t address, uint32_t portIndex);
void seramTamperProofSetDefaultExclude();
void seramTamperProofSortList();
// Sets count ranges of a list to {0, 0} and the include count to 0.
void seramTamperProofInitializeParameterInfoArray(ParameterInfo* list, uint32_t count);
void seramTamperProofGenerateIncludeList();
// 0 done, 1 on a SHA-1 error (logged). Builds the default exclusions and the include list at
// the first request (and again after a later exclusion).
uint8_t seramTamperProofGetDataID(uint8_t digest[SHA1HashSize]);
// The text form: five groups of eight hex digits, each four digest bytes read little-endian.
void scrut_dataIdText(const uint8_t digest[SHA1HashSize], char out[45]);

// Registers "scrutInfo_RTP<n>" with the shell; 1 registered.
uint8_t seram_registerShell();
// The shell command: 0 when the file was written, -1 when the buffer or the file was not had.
int cmdFuncGetScrutInfo(int argc, char** argv);
