// Reads the bridge's event log "c:/eio.log": one record per event sent towards the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EioRec {
    std::string name, format, data;
    uint32_t size = 0;  // as the record declares it
};

std::vector<EioRec> eioEventLog();
