// What every tool does with its usage text and its numeric arguments: "TOOL --help" (or -h)
// prints the usage on standard output and ends with 0; a bad argument prints it on standard
// error and ends with 2.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel/unit_root.h"

namespace tool_usage {

// True when the first argument asks for the usage text.
inline bool helpAsked(int argc, char** argv) {
    return argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

// Prints the usage text: on standard output with 0 when asked for, else on standard error
// with 2.
inline int show(const char* text, bool asked) {
    std::fputs(text, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

// A whole decimal number in [min, max]; false (and *out unchanged) for anything else.
inline bool parseLong(const char* text, long min, long max, long* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// A finite number above 0; false for anything else.
inline bool parsePositive(const char* text, double* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end != '\0' || !(v > 0.0) || v > 1e9) {
        return false;
    }
    *out = v;
    return true;
}

// A tool that talks to a running unit says so, in the same words in every tool, when the root
// has none: true (after the message) when no unit process of the root runs.
inline bool noUnitRunning(const char* tool, const std::string& root) {
    if (unitRootHasRunningUnit(root)) {
        return false;
    }
    std::fprintf(stderr, "%s: no unit is running at %s\n", tool, root.c_str());
    return true;
}

}  // namespace tool_usage
