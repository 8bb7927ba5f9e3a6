// Runs a shell command of a test (an oracle such as python3 or openssl) and returns what it
// printed on standard output; empty when it could not be started.
#pragma once

#include <cstdio>
#include <string>

inline std::string runCommandOutput(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}
