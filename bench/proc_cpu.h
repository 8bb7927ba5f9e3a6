// CPU time of another process as an outsider sees it, from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/platform/thread_wakeups.h"

// CPU time (user + system) of a process in seconds; negative when it cannot be read (the process
// is gone).
inline double procCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) {
        return -1;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stod(field);
        } else if (i == 15) {
            stime = std::stod(field);
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time and wake-ups of one thread of a process, from /proc/<pid>/task/<tid>.
struct ThreadCpu {
    std::string name;
    uint64_t cpuNs = 0;    // time on a core (schedstat)
    uint64_t wakes = 0;    // voluntary context switches: each is one sleep and one wake
    uint64_t preempt = 0;  // involuntary context switches
};

// Every thread of a process with its CPU time in ns (schedstat, exact where the stat file counts
// in clock ticks); empty when the process is gone.
inline std::vector<ThreadCpu> procThreads(pid_t pid) {
    std::vector<ThreadCpu> out;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
        ThreadCpu c;
        std::getline(std::ifstream(t.path() / "comm"), c.name);
        std::ifstream(t.path() / "schedstat") >> c.cpuNs;
        const ContextSwitches cs = readContextSwitches(t.path() / "status");
        c.wakes = cs.voluntary;
        c.preempt = cs.involuntary;
        out.push_back(c);
    }
    return out;
}

inline uint64_t procCpuNs(const std::vector<ThreadCpu>& threads) {
    uint64_t sum = 0;
    for (const ThreadCpu& t : threads) {
        sum += t.cpuNs;
    }
    return sum;
}
