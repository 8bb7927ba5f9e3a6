// Feeds arbitrary text to the reader of the event configuration ("cfg:/eventcfg.xml") with the
// gateway of this process behind it. Besides memory errors it checks that an accepted
// configuration keeps to its tables: at most 50 events, every index below 50, every trigger
// input list within the gateway's 464 bytes.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz_unit.h"
#include "logging/events/eventchannels.h"
#include "platform/kernel/drive_map.h"
#include "tests/bus/meas_bus_start.h"

int eventCfgFuzz(const uint8_t* data, size_t size) {
    fuzzUnit();
    measbus::startBusOnce();
    {
        std::ofstream f(driveFolder("cfg:") + "/eventcfg.xml", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        eventchannels ec("cfg:/eventcfg.xml");
        if (ec.count() > EVCH_MAX_EVENTS) {
            abort();
        }
        for (const eventEntry* e = ec.entries(); e != nullptr; e = e->next) {
            if (e->idx >= EVCH_MAX_EVENTS || e->holdCycles > 24) {
                abort();
            }
        }
        for (const CEvDataList* l = ec.manager()->lists(); l != nullptr; l = l->next) {
            if (l->addresses != nullptr && l->length > CEvDataList::kCapacity) {
                abort();
            }
        }
        ec.cyclic();
    } catch (const XmlError&) {
    }
    fuzzDrainLog();
    return 0;
}

#ifndef DL_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return eventCfgFuzz(data, size);
}
#endif
