// The channel list reader over arbitrary text: both passes, the groups, the attribute parser
// and the registration into the registry. Registered channels stay, as in a running unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/meascalinfo.h"
#include "bus/meascalinfo_virtchan.h"
#include "frame/xml_error.h"
#include "fuzz/fuzz_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        fuzzUnit();
        return meascalinfo_init() == 1;
    }();
    if (!started) {
        abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        meascalinfo_readChannelList(text.c_str(), 44);
    } catch (const XmlError&) {
        // A malformed list is refused with its message.
    }
    fuzzDrainLog();
    return 0;
}
