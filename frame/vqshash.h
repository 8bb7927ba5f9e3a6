// String-keyed hash table with chaining for lookups by name (variable registry, named
// variables). No removal, no resizing, no lock: filled at start-up, read afterwards.
// Values are pointer-sized words (in practice the address of the caller's record).
#pragma once

#include <cstdint>

struct VqshashEntry {
    const char* key;
    uintptr_t value;
    VqshashEntry* next;
};

struct VqshashTable {
    uint32_t bits;           // 2^bits buckets, bits < 32
    VqshashEntry** buckets;  // head of each chain, nullptr when empty
};

// FNV-1a 32-bit hash of the key's bytes.
uint32_t fnv1b_hash(const char* text);
// Bucket index: (h ^ (h >> bits)) & (2^bits - 1).
uint32_t generate_hash(const VqshashTable* table, const char* text);

// nullptr on failure (logged).
VqshashTable* vqshash_createTable(uint32_t bits);
// Appends caller-owned entry storage; the key text is not copied and must outlive the table.
uint8_t vqshash_addPreAllocElement(VqshashTable* table, VqshashEntry* entry, const char* key,
                                   uintptr_t value);
// Copies the key; 1 on success, 0 on an allocation failure (logged).
uint8_t vqshash_addElement(VqshashTable* table, const char* key, uintptr_t value);
// Value of the first-added entry with an equal key, 0 when absent.
uintptr_t vqshash_getElement(const VqshashTable* table, const char* key);
// Bucket-length statistics to standard output.
void vqshash_printStat(const VqshashTable* table);
