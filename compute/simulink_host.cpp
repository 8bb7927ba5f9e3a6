// Model-code host.
#include "compute/simulink_host.h"
#include "compute/simulink_host_test_seams.h"

#include <cstdio>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/seram_meas.h"
#include "frame/syslogx.h"

namespace {

// Filled once at start-up on the main task before the rasters run; read-only afterwards.
void* simulinkFuncs[SIMULINK_PARTITIONS][SIMULINK_SLOTS] = {};
// Null until simulink_setDigitalIn is called; rev_in_rvt_100ms does nothing while it is.
uint8_t (*g_digitalIn)(uint32_t) = nullptr;

using StepFn = void (*)();
using InitFn = void (*)(int32_t);

// The partitions are part of the program: the kernel's symbol lookup finds them (0 when a
// partition is absent or the lookup fails, which it logs).
SimulinkHook lookupHook(const char* name) {
    return reinterpret_cast<SimulinkHook>(AppMan_getSymbolTableValue(name));
}

}  // namespace

// Takes the zero-based partition index and does not check it, so the caller must keep it below
// SIMULINK_PARTITIONS. A missing initialize function is only logged and the result is still 1;
// only a failed table registration gives 0, and then the event initialisation is skipped.
uint8_t codegen_wrapperInit(SimulinkHook hook, uint32_t partition) {
    for (uint32_t slot = 0; slot < SIMULINK_SLOTS; ++slot) {
        simulinkFuncs[partition][slot] = hook(slot);
    }
    if (void* init = hook(SIMULINK_SLOT_INIT); init == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "codegen_wrapperInit(): No model initialize!");
    } else {
        reinterpret_cast<InitFn>(init)(1);
    }
    // A partition without a conversion table is fine. When there is one, any answer other than 1
    // counts as failure.
    if (void* table = hook(SIMULINK_SLOT_CONVTABLE);
        table != nullptr &&
        convRegisterVirtualMeasTable(partition, static_cast<const ConvTableDesc*>(table)) != 1) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "convRegisterVirtualMeasTable(): Registering virtual conversion table "
                      "failed for partition %d",
                      static_cast<int>(partition));
        return 0;
    }
    // Runs here, once per partition, because the start-up loop in simulink_initialize covers only
    // slots 9 to 0.
    if (void* eventInit = hook(SIMULINK_SLOT_EVENTINIT); eventInit != nullptr) {
        reinterpret_cast<StepFn>(eventInit)();
    }
    return 1;
}

uint8_t simulink_initialize() {
    // Hook names count from 1 and table rows from 0, so P1 fills row 0. The message below logs the
    // number from the name, while codegen_wrapperInit logs the row.
    for (uint32_t n = 1; n <= SIMULINK_PARTITIONS; ++n) {
        char name[40];
        std::snprintf(name, sizeof name, "codegen_hookPartition_P%u", n);
        const SimulinkHook hook = lookupHook(name);
        // An absent partition is no error: its row stays null, and start-up succeeds even when
        // none is found.
        if (hook == nullptr) {
            continue;
        }
        if (codegen_wrapperInit(hook, n - 1) == 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "codegen_wrapperInit(): Init failed for Partition %d",
                          static_cast<int>(n));
            return 0;
        }
    }
    // Runs only after every partition found has been initialised. All partitions run slot 9 before
    // any runs slot 8, and so on down to 0. The counter is signed because an unsigned one would
    // never fall below 0 and end the loop.
    for (int slot = 9; slot >= 0; --slot) {
        for (uint32_t p = 0; p < SIMULINK_PARTITIONS; ++p) {
            callSimulinkFunc(static_cast<uint32_t>(slot), p);
        }
    }
    return 1;
}

uint8_t simulink_slotHasFunc(uint32_t slot) {
    if (slot >= SIMULINK_SLOTS) {
        return 0;
    }
    // One partition with an entry is enough.
    for (const auto& row : simulinkFuncs) {
        if (row[slot] != nullptr) {
            return 1;
        }
    }
    return 0;
}

void callSimulinkFunc(uint32_t slot, uint32_t partition) {
    // Callers pass slots 0..27 and indices 0..2; anything else is ignored rather than read
    // past the table.
    partition &= 0xFFu;
    // The mask has already been applied: 258 has become 2 and passes, 259 has become 3 and is
    // ignored.
    if (slot >= SIMULINK_SLOTS || partition >= SIMULINK_PARTITIONS) {
        return;
    }
    if (void* f = simulinkFuncs[partition][slot]; f != nullptr) {
        reinterpret_cast<StepFn>(f)();
    }
}

void simulink_setDigitalIn(uint8_t (*digitalIn)(uint32_t channel)) {
    g_digitalIn = digitalIn;
}

// Without a reader the four variables keep their last values.
void rev_in_rvt_100ms() {
    if (g_digitalIn == nullptr) {
        return;
    }
    cal_B_rev1() = g_digitalIn(4);
    cal_B_rev2() = g_digitalIn(5);
    cal_B_rev3() = g_digitalIn(6);
    cal_B_rev4() = g_digitalIn(7);
}

// Clears only the slot table; the digital input reader and registered conversion tables stay.
void simulink_reset() {
    for (auto& row : simulinkFuncs) {
        for (void*& e : row) {
            e = nullptr;
        }
    }
}
