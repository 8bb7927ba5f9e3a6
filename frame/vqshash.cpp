/*
 * Maps text keys to pointer-sized words through 2^bits chains of entries. Both ways of adding end
 * in vqshash_addPreAllocElement, which appends at the chain's tail, and vqshash_getElement walks
 * the same chain from its head. A duplicate key is therefore accepted but stays hidden behind the
 * first one.
 */
#include "frame/vqshash.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

uint32_t fnv1b_hash(const char* text) {
    uint32_t h = 0x811C9DC5u;
    // Reading the bytes as unsigned keeps characters above 0x7F from being sign-extended into the
    // upper hash bits.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= *p;
        h *= 0x01000193u;
    }
    return h;
}

uint32_t generate_hash(const VqshashTable* table, const char* text) {
    uint32_t h = fnv1b_hash(text);
    uint32_t mask = (uint32_t{1} << table->bits) - 1u;
    // Folds higher hash bits into the index. With bits 8 and h 0x12345678, the low bytes 0x78 and
    // 0x56 give bucket 0x2E.
    return (h ^ (h >> table->bits)) & mask;
}

VqshashTable* vqshash_createTable(uint32_t bits) {
    // Shifting a 32-bit one by 32 in generate_hash would be undefined. Zero bits is valid and
    // gives a single bucket.
    if (bits >= 32) {
        syslogx(LOG_ERR_P, "vqshash_createTable: Size not supported");
        return nullptr;
    }
    auto* table = static_cast<VqshashTable*>(std::calloc(1, sizeof(VqshashTable)));
    if (table == nullptr) {
        syslogx(LOG_ERR_P, "vqshash_createTable: Error Allocating pTableInfo");
        return nullptr;
    }
    table->bits = bits;
    table->buckets =
        static_cast<VqshashEntry**>(std::calloc(size_t{1} << bits, sizeof(VqshashEntry*)));
    if (table->buckets == nullptr) {
        syslogx(LOG_ERR_P, "vqshash_createTable: Error Allocating pTable");
        std::free(table);
        return nullptr;
    }
    return table;
}

uint8_t vqshash_addPreAllocElement(VqshashTable* table, VqshashEntry* entry, const char* key,
                                   uintptr_t value) {
    entry->key = key;
    entry->value = value;
    entry->next = nullptr;
    // link points at the pointer to be set, so an empty bucket and the end of a chain need no
    // separate cases.
    VqshashEntry** link = &table->buckets[generate_hash(table, key)];
    while (*link != nullptr)
        link = &(*link)->next;
    *link = entry;
    return 1;
}

uint8_t vqshash_addElement(VqshashTable* table, const char* key, uintptr_t value) {
    char* name = strdup(key);
    if (name == nullptr) {
        syslogx(LOG_ERR_P, "vqshash_addElement: Error allocating enough space for entry name!");
        return 0;
    }
    auto* entry = static_cast<VqshashEntry*>(std::malloc(sizeof(VqshashEntry)));
    if (entry == nullptr) {
        // The key copy has no owner yet, so it is released here.
        std::free(name);
        syslogx(LOG_ERR_P,
                "vqshash_addElement: Error allocating enough space for Hash Table entry!");
        return 0;
    }
    return vqshash_addPreAllocElement(table, entry, name, value);
}

uintptr_t vqshash_getElement(const VqshashTable* table, const char* key) {
    // 0 also stands for an absent key and for a stored 0; only null arguments are logged.
    if (table == nullptr || key == nullptr) {
        syslogx(LOG_ERR_P, "vqshash_getElement: Nullpointer Argument");
        return 0;
    }
    for (const VqshashEntry* e = table->buckets[generate_hash(table, key)]; e; e = e->next) {
        if (std::strcmp(e->key, key) == 0)
            return e->value;
    }
    return 0;
}

void vqshash_printStat(const VqshashTable* table) {
    if (table == nullptr) {
        rtp_printf("Nullpointer Argument\n");
        return;
    }
    constexpr int kRows = 32;
    uint32_t counts[kRows] = {};
    const size_t buckets = size_t{1} << table->bits;
    for (size_t b = 0; b < buckets; ++b) {
        int n = 0;
        // Counting stops at 31, so the last row, printed with a question mark, collects all chains
        // of 31 or more entries.
        for (const VqshashEntry* e = table->buckets[b]; e && n < kRows - 1; e = e->next)
            ++n;
        ++counts[n];
    }
    rtp_printf("\n\nHash Table Size:\n2^%d (0x%x)\n", static_cast<int>(table->bits),
               static_cast<unsigned>(buckets));
    rtp_printf("\nElement distribution:\n");
    rtp_printf("\tXXX times YYY indirections, which means ZZZZ saved objects\n");
    for (int n = 0; n < kRows; ++n) {
        rtp_printf("\t%-10d%-10d%-10d", static_cast<int>(counts[n]), n,
                   static_cast<int>(counts[n]) * n);
        rtp_printf("%s", n == 0 ? " -> empty hash table entry!\n" : n == kRows - 1 ? "?\n" : "\n");
    }
}
