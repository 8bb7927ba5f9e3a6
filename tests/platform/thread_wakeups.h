// How often the host threads of this process with a given name went to sleep and were woken
// (their voluntary context switches, from /proc/self/task): tests use it to show that a task
// with nothing to do does not wake on every tick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

// The voluntary and involuntary context switches in a /proc status file of a thread.
struct ContextSwitches {
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
};

inline ContextSwitches readContextSwitches(const std::filesystem::path& statusFile) {
    ContextSwitches c;
    std::ifstream status(statusFile);
    for (std::string line; std::getline(status, line);) {
        std::istringstream f(line);
        std::string key;
        uint64_t v = 0;
        f >> key >> v;
        if (key == "voluntary_ctxt_switches:") {
            c.voluntary = v;
        } else if (key == "nonvoluntary_ctxt_switches:") {
            c.involuntary = v;
        }
    }
    return c;
}

inline uint64_t threadWakeups(const std::string& name) {
    uint64_t sum = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(t.path() / "comm"), comm);
        if (comm == name) {
            sum += readContextSwitches(t.path() / "status").voluntary;
        }
    }
    return sum;
}

// Whether a host thread of that name exists in this process.
inline bool threadExists(const std::string& name) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(t.path() / "comm"), comm);
        if (comm == name) {
            return true;
        }
    }
    return false;
}
