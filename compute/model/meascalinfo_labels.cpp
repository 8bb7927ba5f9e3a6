/*
 * Expands one list of label rows four times: into compile-time checks, empty hash entries, name
 * strings and records. Each expansion keeps the order of the list, so index i stands for the same
 * label in all three arrays. meascalinfo_labels_createTable relies on this when it links name i,
 * entry i and record i in one step.
 */
#include "compute/model/meascalinfo_labels.h"

#include "frame/cal_layout.h"

namespace {

// Top byte of every label address; the lower 24 bits are the offset in the calibration area.
constexpr uint32_t LABEL_PID = MEASCALINFO_LABEL_PID;

// The area each page of the table lies in, for the check that a row names a field of its page.
constexpr bool inPage(uint32_t virt, uint32_t lo, uint32_t hi) {
    // Half-open, so neighbouring pages can share a bound: PAGE_HI_EPK equals PAGE_LO_REF, and a
    // field exactly at that address passes for REF and fails for EPK.
    return virt >= lo && virt < hi;
}
// The bounds are reached only through token pasting from the page column, so a page without rows
// leaves its pair unused. A new page name needs both a PAGE_LO_ and a PAGE_HI_ constant.
[[maybe_unused]] constexpr uint32_t PAGE_LO_EPK = SERAM_EPK_OFFSET;
[[maybe_unused]] constexpr uint32_t PAGE_HI_EPK = SERAM_EPK_OFFSET + SERAM_EPK_SIZE;
[[maybe_unused]] constexpr uint32_t PAGE_LO_REF = SERAM_EPK_OFFSET + SERAM_EPK_SIZE;
[[maybe_unused]] constexpr uint32_t PAGE_HI_REF = SERAM_WORK_START;
[[maybe_unused]] constexpr uint32_t PAGE_LO_SIG = SERAM_SIG_START;
[[maybe_unused]] constexpr uint32_t PAGE_HI_SIG = SERAM_SIG_START + SERAM_SIG_SIZE;
[[maybe_unused]] constexpr uint32_t PAGE_LO_ADAPT = SERAM_ADAPT_START;
[[maybe_unused]] constexpr uint32_t PAGE_HI_ADAPT = SERAM_ADAPT_START + SERAM_ADAPT_SIZE;
[[maybe_unused]] constexpr uint32_t PAGE_LO_ADAPTV = SERAM_ADAPTV_START;
[[maybe_unused]] constexpr uint32_t PAGE_HI_ADAPTV = SERAM_ADAPTV_START + SERAM_ADAPTV_SIZE;

#define LABEL(name, dtype, length, bitmask, sens, offset, page, field)   \
    static_assert(inPage(CALVA_##field, PAGE_LO_##page, PAGE_HI_##page), \
                  #name ": its field does not lie in its page");
#include "compute/model/meascalinfo_labels.def"
#undef LABEL

VqshashEntry preAllocHashTabEntries[] = {
#define LABEL(name, dtype, length, bitmask, sens, offset, page, field) {},
#include "compute/model/meascalinfo_labels.def"
#undef LABEL
};

}  // namespace

const char* const labelNames[] = {
#define LABEL(name, dtype, length, bitmask, sens, offset, page, field) #name,
#include "compute/model/meascalinfo_labels.def"
#undef LABEL
};

meascalinfo_t allmeascalinfo[] = {
#define LABEL(name, dtype, length, bitmask, sens, offset, page, field) \
    {(LABEL_PID << 24) | CALVA_##field, MEASCALINFO_##dtype, length, bitmask, sens, offset},
#include "compute/model/meascalinfo_labels.def"
#undef LABEL
};

const uint32_t labelCount = sizeof allmeascalinfo / sizeof allmeascalinfo[0];

// The table receives each record's address as an integer, so whoever looks a label up has to cast
// it back to a record pointer.
uint32_t meascalinfo_labels_createTable(VqshashTable* table) {
    for (uint32_t i = 0; i < labelCount; ++i)
        vqshash_addPreAllocElement(table, &preAllocHashTabEntries[i], labelNames[i],
                                   reinterpret_cast<uintptr_t>(&allmeascalinfo[i]));
    return labelCount;
}
