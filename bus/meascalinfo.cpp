/*
 * Maps variable names to records with address, type, element count and scaling, through one hash
 * table for the process. meascalinfo_init creates the table, lets the label loader link its rows,
 * fills in the calibration layout's objects whose names are still free, and checks that EPKID can
 * be found. Later additions go into the same table, either as private copies or in storage that
 * the caller keeps. The label loader has to be set before the first successful fill, because
 * meascalinfo_init fills the table once.
 */
#include "bus/meascalinfo.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint32_t MEASCALINFO_HASH_BITS = 12;
// Null until meascalinfo_init has created it; until then lookups give nullptr and nothing can be
// added.
VqshashTable* meascalinfo_table = nullptr;

// The layout's records and elements: made once, never freed.
meascalinfo_t* layout_records = nullptr;
// The table refers to these records by address, so neither array may be moved or reallocated once
// its entries are linked.
VqshashEntry* layout_elements = nullptr;
// The alias needs its own storage: if every layout object is registered, layout_records has no
// place left for one more.
meascalinfo_t epk_record{};
VqshashEntry epk_element{};

// Returns false and leaves *out alone for a type the registry can't express; the caller then
// leaves the object out. Text counts as unsigned bytes.
bool dtypeOf(CalType t, uint32_t* out) {
    switch (t) {
        case CAL_TYPE_u8:
        case CAL_TYPE_text:
            *out = MEASCALINFO_UINT8;
            return true;
        case CAL_TYPE_s8:
            *out = MEASCALINFO_SINT8;
            return true;
        case CAL_TYPE_u16:
            *out = MEASCALINFO_UINT16;
            return true;
        case CAL_TYPE_s16:
            *out = MEASCALINFO_SINT16;
            return true;
        case CAL_TYPE_u32:
            *out = MEASCALINFO_UINT32;
            return true;
        case CAL_TYPE_s32:
            *out = MEASCALINFO_SINT32;
            return true;
        case CAL_TYPE_f32:
            *out = MEASCALINFO_FLOAT;
            return true;
        case CAL_TYPE_f64:
            return false;  // no registry type holds 8 bytes
    }
    return false;
}

}  // namespace

// Bytes per element. An unknown type code gives 0, so test the result before dividing by it or
// using it as a length.
uint32_t getSizeofType(uint32_t dType) {
    switch (dType) {
        case MEASCALINFO_UINT8:
        case MEASCALINFO_SINT8:
            return 1;
        case MEASCALINFO_UINT16:
        case MEASCALINFO_SINT16:
            return 2;
        case MEASCALINFO_UINT32:
        case MEASCALINFO_SINT32:
        case MEASCALINFO_FLOAT:
            return 4;
        default:
            return 0;
    }
}

static uint32_t (*labelTable)(VqshashTable* table) = nullptr;

// Only stores the pointer. A call after meascalinfo_init has filled the table adds no labels to
// it.
void meascalinfo_setLabelTable(uint32_t (*createTable)(VqshashTable* table)) {
    labelTable = createTable;
}

// The generated label table first; then every object and variable of the calibration layout
// under its layout name that the label table does not name (yet). The dataset's identification
// object is also known as "EPKID", the name under which tools look it up.
uint32_t meascalinfo_createTable(VqshashTable* table) {
    if (layout_records == nullptr) {
        layout_records = new (std::nothrow) meascalinfo_t[calLayoutCount]{};
        layout_elements = new (std::nothrow) VqshashEntry[calLayoutCount]{};
        if (layout_records == nullptr || layout_elements == nullptr) {
            return 0;
        }
    }
    // The owner PID takes the top byte: PID 0x31 and layout address 0x1234 give 0x31001234.
    const uint32_t own = static_cast<uint32_t>(app_pid & 0xFF) << 24;
    // The labels must come first: the loop below skips names already taken, so a label's own
    // scaling and mask win over the plain layout entry.
    const uint32_t labels = labelTable != nullptr ? labelTable(table) : 0;
    uint32_t n = 0;
    for (size_t i = 0; i < calLayoutCount; i++) {
        const CalLayoutEntry& e = calLayoutTable[i];
        meascalinfo_t& r = layout_records[n];
        // A skipped object doesn't advance n, so the next one reuses the same record and
        // overwrites the dType already written. The records in use therefore stay contiguous from
        // 0.
        if (!dtypeOf(e.type, &r.dType) || vqshash_getElement(table, e.name) != 0) {
            continue;
        }
        r.pAdr = own | e.virt;
        r.dLength = e.count;
        // No mask, factor 1 and offset 0: the raw value is the physical value.
        r.bitmask = 0;
        r.sens = 1.0f;
        r.offset = 0.0f;
        vqshash_addPreAllocElement(table, &layout_elements[n], e.name,
                                   reinterpret_cast<uintptr_t>(&r));
        n++;
    }
    // The alias points to the same address as EPKID_FOR_APP. It is not made if a label or a layout
    // object already bears the name EPKID.
    if (const CalLayoutEntry* epk = calLayoutFind("EPKID_FOR_APP");
        epk != nullptr && vqshash_getElement(table, "EPKID") == 0) {
        epk_record = meascalinfo_t{own | epk->virt, MEASCALINFO_UINT8, epk->count, 0, 1.0f, 0.0f};
        vqshash_addPreAllocElement(table, &epk_element, "EPKID",
                                   reinterpret_cast<uintptr_t>(&epk_record));
        n++;
    }
    return labels + n;
}

// Can be called again: an existing table is kept and not filled a second time, so the message then
// repeats the first count.
uint8_t meascalinfo_init() {
    if (meascalinfo_table == nullptr) {
        meascalinfo_table = vqshash_createTable(MEASCALINFO_HASH_BITS);
    }
    if (meascalinfo_table == nullptr) {
        syslogx(LOG_ERR_P, "meascalinfo_init: Initialisation Failed");
        return 0;
    }
    uint32_t start = time_get_time_ms();
    // The layout's elements can be linked into the table only once.
    static uint32_t n = meascalinfo_createTable(meascalinfo_table);
    // Without EPKID_FOR_APP in the layout this passes only if a label or a layout object is itself
    // called EPKID.
    if (meascalinfo_getInfo("EPKID") == nullptr) {
        syslogx(
            LOG_ERR_P,
            "meascalinfo_init: Consitency check of info table failed. Missing mandatory EPKID.");
        return 0;
    }
    syslogx(LOG_INFO_P, "meascalinfo_init: Initialisation of %d values done in %dms.",
            static_cast<int>(n), static_cast<int>(time_get_time_ms() - start));
    return 1;
}

// Returns the registered record itself, not a copy. The table stores record addresses as integers,
// so the 0 of a failed lookup becomes nullptr.
const meascalinfo_t* meascalinfo_getInfo(const char* name) {
    if (meascalinfo_table == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const meascalinfo_t*>(vqshash_getElement(meascalinfo_table, name));
}

// On PID 0x31 the label address 0x25001234 becomes 0x31001234, while 0x40001234 is returned
// unchanged.
uint32_t meascalinfo_measAdr(const meascalinfo_t* info) {
    if ((info->pAdr >> 24) != MEASCALINFO_LABEL_PID) {
        return info->pAdr;
    }
    return (static_cast<uint32_t>(app_pid & 0xFF) << 24) | (info->pAdr & 0xFFFFFFu);
}

// Record, name and element are allocated separately, so the caller may reuse its own buffers
// afterwards. Once linked, they are not freed here again.
const meascalinfo_t* meascalinfo_addInfo(const char* name, const meascalinfo_t* info) {
    if (meascalinfo_table == nullptr || name == nullptr || info == nullptr) {
        syslogx(LOG_ERR_P, "meascalinfo_addInfo: Failed to add Element");
        return nullptr;
    }
    auto* record = new (std::nothrow) meascalinfo_t(*info);
    if (record == nullptr) {
        syslogx(LOG_ERR_P, "meascalinfo_addInfo: Failed to add Element, no memory");
        return nullptr;
    }
    size_t len = strlen(name) + 1;
    auto* key = new (std::nothrow) char[len];
    auto* element = new (std::nothrow) VqshashEntry{};
    if (key == nullptr || element == nullptr) {
        syslogx(LOG_ERR_P, "meascalinfo_addInfo: Failed to add Element, no memory(2)");
        delete[] key;
        delete element;
        delete record;
        return nullptr;
    }
    memcpy(key, name, len);
    // Only a result of 1 passes the three blocks to the table; after any other result they still
    // belong to this function and are released.
    if (vqshash_addPreAllocElement(meascalinfo_table, element, key,
                                   reinterpret_cast<uintptr_t>(record)) != 1) {
        syslogx(LOG_ERR_P, "meascalinfo_addInfo: Failed to add Element");
        delete element;
        delete[] key;
        delete record;
        return nullptr;
    }
    return record;
}

// The caller must keep element, name and record alive as long as the table. The return value is
// record even when there is no table, so it doesn't show whether the name was entered.
meascalinfo_t* meascalinfo_addInfoPreAlloc(VqshashEntry* element, const char* name,
                                           meascalinfo_t* record) {
    if (meascalinfo_table != nullptr) {
        vqshash_addPreAllocElement(meascalinfo_table, element, name,
                                   reinterpret_cast<uintptr_t>(record));
    }
    return record;
}

// Shows the stored address without the translation of meascalinfo_measAdr, so label rows appear
// with top byte 0x25.
void meascalinfo_printInfo(const char* name) {
    const meascalinfo_t* r = meascalinfo_getInfo(name);
    if (r == nullptr) {
        rtp_printf("Error: Element not found\n");
        return;
    }
    rtp_printf("pAdr=0x%x\n", r->pAdr);
    rtp_printf("dType=0x%x\n", r->dType);
    rtp_printf("dLength=0x%x\n", r->dLength);
    rtp_printf("bitmask=0x%x\n", r->bitmask);
    rtp_printf("sens=%f\n", static_cast<double>(r->sens));
    rtp_printf("offset=%f\n", static_cast<double>(r->offset));
}

void meascalinfo_printStat() {
    if (meascalinfo_table != nullptr) {
        vqshash_printStat(meascalinfo_table);
    }
}
