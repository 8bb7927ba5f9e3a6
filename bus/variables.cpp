#include "bus/variables.h"

#include <cstring>

#include "bus/meascalinfo.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/seram_meas.h"
#include "frame/syslogx.h"
#include "frame/vqshash.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int32_t STATE_FREE = -1;
constexpr uint32_t HASH_BITS = 8;

struct SlotRecord {
    char name[VARIABLES_NAME_SIZE];
    float value;
    int32_t state;
};
static_assert(sizeof(SlotRecord) == VARIABLES_RECORD_SIZE);

struct SlotDesc {
    SlotRecord* record;
    uint32_t index;
    uint32_t registrations;
    bool used;  // looked up by name during this run (the display finds its known names so)
};

// A held slot that goes this many runs in a row without being registered or used is freed.
constexpr int32_t STATE_AGE_LIMIT = 5;

SlotRecord g_mirror[VARIABLES_MAX];
SlotDesc g_desc[VARIABLES_MAX];
VqshashEntry g_elements[VARIABLES_MAX];
VqshashTable* g_table = nullptr;
// Registration and writes come from several tasks (display, shell): one lock orders the slot
// search, the hash table and the NVRAM record of each change. The lock is never deleted: before
// variables_ini made it (or when it could not be made) the work goes on unguarded rather than
// being refused.
SEM_ID g_lock = nullptr;

float* cell(uint32_t index) {
    return &cal_variables_cells()[index];
}

void storeSlot(uint32_t index) {
    nvram_dbs_write(nvram_Variables_Elem.id, index, &g_mirror[index], VARIABLES_RECORD_SIZE);
}

SlotDesc* lookup(const char* name) {
    if (g_table == nullptr || name == nullptr) {
        return nullptr;
    }
    auto* d = reinterpret_cast<SlotDesc*>(vqshash_getElement(g_table, name));
    if (d != nullptr) {
        d->used = true;
    }
    return d;
}

// The table holds exactly the held slots with a name. The elements are the slots' own, so the
// table is emptied and filled again rather than made anew.
void fillTable() {
    memset(g_table->buckets, 0, sizeof(VqshashEntry*) << g_table->bits);
    for (uint32_t i = 0; i < VARIABLES_MAX; ++i) {
        const SlotRecord& r = g_mirror[i];
        if (r.state != STATE_FREE && r.name[0] != '\0') {
            vqshash_addPreAllocElement(g_table, &g_elements[i], r.name,
                                       reinterpret_cast<uintptr_t>(&g_desc[i]));
        }
    }
}

}  // namespace

void variables_ini() {
    if (g_lock == nullptr) {
        g_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    SemLock guard(g_lock);
    int repaired = 0;
    for (uint32_t i = 0; i < VARIABLES_MAX; ++i) {
        SlotRecord& r = g_mirror[i];
        if (nvram_dbs_read(static_cast<int32_t>(nvram_Variables_Elem.id), i, &r,
                           VARIABLES_RECORD_SIZE) != static_cast<int32_t>(VARIABLES_RECORD_SIZE)) {
            memset(&r, 0, sizeof r);
            r.state = STATE_FREE;
            storeSlot(i);
            ++repaired;
        }
        // A stored name is used as a key: it always ends inside its field.
        r.name[VARIABLES_NAME_SIZE - 1] = '\0';
        g_desc[i] = {&r, i, 0, false};
        *cell(i) = r.value;
    }
    if (repaired != 0) {
        syslogx(LOG_ERR_P, "variables_ini: repaired nv %d entries", repaired);
    }
    // A second start (a restart inside one process) keeps the table.
    if (g_table == nullptr) {
        g_table = vqshash_createTable(HASH_BITS);
        if (g_table == nullptr) {
            return;
        }
    }
    fillTable();
    for (uint32_t i = 0; i < VARIABLES_MAX; ++i) {
        const SlotRecord& r = g_mirror[i];
        if (r.state != STATE_FREE && r.name[0] != '\0') {
            variables_add2meascalinfo(r.name, cell(i));
        }
    }
}

void variables_registration_complete() {
    SemLock guard(g_lock);
    if (g_table == nullptr) {
        return;
    }
    bool freed = false;
    for (uint32_t i = 0; i < VARIABLES_MAX; ++i) {
        SlotRecord& r = g_mirror[i];
        if (r.state == STATE_FREE) {
            continue;
        }
        SlotDesc& d = g_desc[i];
        const int32_t age = d.registrations != 0 || d.used ? 0 : r.state + 1;
        d.registrations = 0;
        d.used = false;
        const int32_t next = age > STATE_AGE_LIMIT ? STATE_FREE : age;
        if (next == r.state) {
            continue;
        }
        r.state = next;
        freed = freed || next == STATE_FREE;
        storeSlot(i);
    }
    if (freed) {
        fillTable();
    }
}

uint8_t variables_register(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        syslogx(LOG_ERR_P, "variables_ini: could not create variable %s", "");
        return 0;
    }
    SemLock guard(g_lock);
    if (g_table == nullptr) {
        return 0;
    }
    SlotDesc* d = lookup(name);
    if (d != nullptr) {
        ++d->registrations;
    } else {
        // A name that does not fit its slot could never be found again: refused before it
        // takes a slot.
        if (strlen(name) >= VARIABLES_NAME_SIZE) {
            syslogx(LOG_ERR_P, "variables_ini: could not create variable %s", name);
            return 0;
        }
        uint32_t i = 0;
        while (i < VARIABLES_MAX && g_mirror[i].state != STATE_FREE &&
               g_mirror[i].name[0] != '\0') {
            ++i;
        }
        if (i == VARIABLES_MAX) {
            syslogx(LOG_ERR_P, "variables_register(): no more space for variables");
            return 0;
        }
        SlotRecord& r = g_mirror[i];
        memset(r.name, 0, sizeof r.name);
        memcpy(r.name, name, strlen(name));
        r.value = 0.0f;
        r.state = 0;
        *cell(i) = 0.0f;
        g_desc[i].registrations = 0;
        storeSlot(i);
        vqshash_addPreAllocElement(g_table, &g_elements[i], r.name,
                                   reinterpret_cast<uintptr_t>(&g_desc[i]));
        d = lookup(name);
        if (d == nullptr) {
            syslogx(LOG_ERR_P, "variables_ini: could not create variable %s", name);
            return 0;
        }
        ++d->registrations;
    }
    variables_add2meascalinfo(d->record->name, cell(d->index));
    return 1;
}

bool variables_getValue(const char* name, float* value) {
    if (value == nullptr) {
        return false;
    }
    SemLock guard(g_lock);
    const SlotDesc* d = lookup(name);
    if (d == nullptr) {
        return false;
    }
    *value = d->record->value;
    return true;
}

bool variables_write(const char* name, float value) {
    SemLock guard(g_lock);
    SlotDesc* d = lookup(name);
    if (d == nullptr) {
        return false;
    }
    *cell(d->index) = value;
    d->record->value = value;
    storeSlot(d->index);
    return true;
}

float* variables_getPointer(const char* name) {
    SemLock guard(g_lock);
    SlotDesc* d = lookup(name);
    return d != nullptr ? &d->record->value : nullptr;
}

void variables_add2meascalinfo(const char* name, float* valueCell) {
    const meas_adr_t adr = seramConvertAddr2SeramAddr(reinterpret_cast<uintptr_t>(valueCell));
    if (adr == 0) {
        return;
    }
    const meascalinfo_t info{adr, MEASCALINFO_FLOAT, 1, 0, 1.0f, 0.0f};
    meascalinfo_addInfo(name, &info);
}
