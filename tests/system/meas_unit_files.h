// What the system tests and benchmarks that run a logging unit share: the unit's measurement
// time seen from outside (from its log) and the records of its measurement files, read back by
// tools/measdump.py.
#pragma once

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/frame/command_output.h"

namespace meas_unit {

inline constexpr int64_t kTicksPerSecond = 10000;  // measurement time stamps count 100 us

// The host's CLOCK_MONOTONIC in measurement ticks.
inline int64_t hostTicks() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * kTicksPerSecond + t.tv_nsec / 100000;
}

// The unit's measurement time against the host's clock. Every log line carries the unit's time
// in ms as its second field; a line is seen here later than it was written, so the largest
// (line time - time seen) over all lines is the closest estimate, and never ahead of the unit.
struct LogClock {
    size_t seen = 0;
    int64_t offset = INT64_MIN;  // unit time - host time, in ticks

    // Takes the lines of the log text that were added since the last look; each complete new
    // line is handed to onLine.
    template <typename F>
    void look(const std::string& log, F onLine) {
        const int64_t now = hostTicks();
        size_t end;
        while ((end = log.find('\n', seen)) != std::string::npos) {
            const std::string line = log.substr(seen, end - seen);
            seen = end + 1;
            unsigned prio = 0, ms = 0;
            if (std::sscanf(line.c_str(), "%u %u ", &prio, &ms) == 2) {
                offset = std::max(offset, static_cast<int64_t>(ms) * 10 - now);
            }
            onLine(line);
        }
    }
    bool known() const { return offset != INT64_MIN; }
    int64_t unitTicksAt(int64_t host) const { return host + offset; }
};

struct Record {
    int block;
    int64_t ts;
};

// Every record of the files of a drive folder (in name order, as measdump prints them); *report
// gets each file's measdump exit status and, for a cut file, where reading stopped.
inline std::vector<Record> readRecords(const std::string& measdump, const std::string& folder,
                                       std::string* report) {
    std::vector<Record> out;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& f : names) {
        const std::string text = runCommandOutput("python3 '" + measdump + "' '" + f +
                                                  "' --records 2>&1; echo \"status=$?\"");
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            int blk = 0;
            long long ts = 0;
            if (line.rfind("status=", 0) == 0) {
                *report += std::filesystem::path(f).filename().string() + " " + line + "; ";
            } else if (std::sscanf(line.c_str(), "%d %lld ", &blk, &ts) == 2) {
                out.push_back({blk, ts});
            } else {
                *report += line + "; ";
            }
        }
    }
    return out;
}

// The sorted time stamps of one block.
inline std::vector<int64_t> blockStamps(const std::vector<Record>& all, int block) {
    std::vector<int64_t> ts;
    for (const Record& r : all) {
        if (r.block == block) {
            ts.push_back(r.ts);
        }
    }
    std::sort(ts.begin(), ts.end());
    return ts;
}

}  // namespace meas_unit
