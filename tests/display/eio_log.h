// Reads the bridge's event log "c:/eio.log": one record per event sent towards the engine.
#pragma once

#include <string>
#include <vector>

struct EioRec {
    std::string name, format, data;
};

std::vector<EioRec> eioEventLog();
