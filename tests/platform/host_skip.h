// Skipping a test for a facility the host truly lacks (root, network namespaces, a private mount).
// Every other missing precondition is a failure. scripts/test.sh lists these skips with their
// reasons after the run.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#define SKIP_HOST_LACKS(why) GTEST_SKIP() << "[ HOST LACKS ] " << why

// Whether this process holds the capability (its number, as in linux/capability.h) in its
// effective set: a test program started by root keeps root's capabilities under a user id of its
// own, so the user id alone does not tell.
inline bool hostHasCapability(unsigned cap) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
            return ((bits >> cap) & 1u) != 0;
        }
    }
    return false;
}

// CAP_SYS_ADMIN: network namespaces and mounts.
inline constexpr unsigned kCapSysAdmin = 21;
