// Feeds arbitrary text to the track database reader: no memory error, no huge allocation, and
// every track of a successful parse readable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "compute/gps_trackdet.h"
#include "fuzz/fuzz_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzUnit();
    std::string text(reinterpret_cast<const char*>(data), size);
    tracks_s* tracks = nullptr;
    const int32_t n = xml_load_tracks(text.c_str(), &tracks);
    if (n < 0 || (n > 0 && tracks == nullptr)) {
        std::abort();
    }
    // Every track is readable.
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        sum += tracks[i].latitude + tracks[i].longitude + tracks[i].tracklen;
    }
    (void)sum;
    delete[] tracks;
    fuzzDrainLog();
    return 0;
}
