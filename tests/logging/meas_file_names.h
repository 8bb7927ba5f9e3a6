// The name a measurement file should carry, from its header as tools/measdump.py prints it:
// the check that names and header counters agree on every drive.
#pragma once

#include <cstdio>
#include <string>

// The file name the counters of the header in a measdump dump give; a text beginning with
// "no header" when the dump has none.
inline std::string measNameOfHeader(const std::string& dump) {
    unsigned lap = 0, outing = 0, fragment = 0, blocks = 0, index = 0, absLap = 0;
    const size_t at = dump.find(" lap ");
    if (at == std::string::npos ||
        sscanf(dump.c_str() + at, " lap %u outing %u fragment %u blocks %u index %u abslap %u",
               &lap, &outing, &fragment, &blocks, &index, &absLap) != 6) {
        return "no header: " + dump.substr(0, 200);
    }
    char name[32];
    snprintf(name, sizeof name, "%c%02X%02X%03X.%1X%02X", index == 0 ? 'A' : 'B', outing, lap,
             absLap >> 4, absLap & 0xF, fragment);
    return name;
}
