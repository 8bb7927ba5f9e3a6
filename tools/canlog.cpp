// The CAN frame player and recorder of the simulated bus.
//
//   canlog replay FILE [--bus udp:PORT] [--speed F]
//       sends the frames of a candump log onto the bus with the log's timing (F times faster);
//       lines that are no frames are skipped, named and counted at the end.
//   canlog record FILE [--bus udp:PORT] [--count N] [--ms N]
//       writes every frame of the bus to a candump log until N frames, N milliseconds or
//       SIGINT/SIGTERM; "-" writes to standard output.
// The bus defaults to the host setting UNIT_CAN_BUS.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/kernel/can_bus.h"
#include "platform/kernel/candump.h"
#include "tools/tool_usage.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop.store(true);
}

constexpr const char* kUsage =
    "usage: canlog replay FILE [--bus udp:PORT] [--speed F]\n"
    "       canlog record FILE [--bus udp:PORT] [--count N] [--ms N]\n";

int usage() {
    return tool_usage::show(kUsage, false);
}

int badArgument(const char* option, const char* value) {
    std::fprintf(
        stderr, "canlog: %s takes %s, not '%s'\n", option,
        std::strcmp(option, "--speed") == 0 ? "a number above 0" : "a whole number of 0 or more",
        value);
    return usage();
}

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUntil(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0 && !g_stop.load()) {
    }
}

// The wait from the first frame to one at offset seconds of log time, at the given speed, in
// nanoseconds: at most a century, so that no time stamp or speed overflows the clock.
uint64_t replayDelayNs(double offsetSec, double speed) {
    constexpr double kMaxNs = 100.0 * 365 * 24 * 3600 * 1e9;
    const double ns = offsetSec > 0.0 ? offsetSec * 1e9 / speed : 0.0;
    return ns < kMaxNs ? static_cast<uint64_t>(ns) : static_cast<uint64_t>(kMaxNs);
}

// Every line that is a frame is replayed; comments, blank lines and lines that are no frame
// are skipped, each of the last named, and all of them counted at the end.
int replay(const std::string& file, CanBusUdp& bus, double speed) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "canlog: cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<CanLogRecord> frames;
    std::string line;
    int number = 0;
    int comments = 0;
    int bad = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] != '(') {
            ++comments;  // a line that does not open with a time stamp is a comment
            continue;
        }
        CanLogRecord rec;
        std::string why;
        if (!candumpParse(line, &rec, &why)) {
            std::fprintf(stderr, "canlog: %s line %d skipped: %s\n", file.c_str(), number,
                         why.c_str());
            ++bad;
            continue;
        }
        frames.push_back(rec);
    }
    const uint64_t start = nowNs();
    size_t sent = 0;
    for (const CanLogRecord& rec : frames) {
        if (g_stop.load()) {
            break;
        }
        const double offset = (static_cast<double>(rec.sec) - static_cast<double>(frames[0].sec)) +
                              (static_cast<double>(rec.usec) - frames[0].usec) * 1e-6;
        sleepUntil(start + replayDelayNs(offset, speed));
        if (g_stop.load()) {
            break;
        }
        if (!bus.sendRecord(rec)) {
            std::fprintf(stderr, "canlog: send failed\n");
            return 1;
        }
        ++sent;
    }
    std::fprintf(stderr,
                 "canlog: %zu frames sent, %d lines skipped (%d comments or blank, %d no frames)\n",
                 sent, comments + bad, comments, bad);
    if (frames.empty()) {
        std::fprintf(stderr, "canlog: no frame in %s\n", file.c_str());
        return 1;
    }
    return 0;
}

int record(const std::string& file, CanBusUdp& bus, long count, long ms) {
    FILE* out = file == "-" ? stdout : std::fopen(file.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "canlog: cannot write %s\n", file.c_str());
        return 1;
    }
    const uint64_t end = ms > 0 ? nowNs() + static_cast<uint64_t>(ms) * 1000000ull : 0;
    long n = 0;
    while (!g_stop.load() && (count <= 0 || n < count)) {
        int wait = 100;
        if (end != 0) {
            const uint64_t now = nowNs();
            if (now >= end) {
                break;
            }
            wait = static_cast<int>(std::min<uint64_t>(100, (end - now) / 1000000ull + 1));
        }
        CanLogRecord rec;
        std::string bad;
        const int r = bus.receive(&rec, wait, &bad);
        if (r == 1) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            rec.sec = static_cast<uint64_t>(ts.tv_sec);
            rec.usec = static_cast<uint32_t>(ts.tv_nsec / 1000);
            std::fprintf(out, "%s\n", candumpFormat(rec).c_str());
            std::fflush(out);
            ++n;
        } else if (r == -2) {
            std::fprintf(stderr, "canlog: not a frame: %s\n", bad.c_str());
        } else if (r == -1) {
            break;
        }
    }
    if (out != stdout) {
        std::fclose(out);
    }
    if (bus.lost() != 0) {
        std::fprintf(stderr, "canlog: %llu frames of the bus lost before they were read\n",
                     static_cast<unsigned long long>(bus.lost()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    const std::string file = argv[2];
    const char* env = std::getenv("UNIT_CAN_BUS");
    std::string setting = env != nullptr ? env : "";
    double speed = 1.0;
    long count = 0;
    long ms = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--bus") {
            setting = argv[i + 1];
        } else if (opt == "--speed") {
            if (!tool_usage::parsePositive(argv[i + 1], &speed)) {
                return badArgument("--speed", argv[i + 1]);
            }
        } else if (opt == "--count") {
            if (!tool_usage::parseLong(argv[i + 1], 0, 1000000000L, &count)) {
                return badArgument("--count", argv[i + 1]);
            }
        } else if (opt == "--ms") {
            if (!tool_usage::parseLong(argv[i + 1], 0, 1000000000L, &ms)) {
                return badArgument("--ms", argv[i + 1]);
            }
        } else {
            return usage();
        }
    }
    if ((argc - 3) % 2 != 0 || (mode != "replay" && mode != "record")) {
        return usage();
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    CanBusUdp bus;
    std::string error;
    if (!bus.open(setting, &error)) {
        std::fprintf(stderr, "canlog: %s\n", error.c_str());
        return 1;
    }
    if (mode == "replay") {
        return replay(file, bus, speed);
    }
    if (mode == "record") {
        return record(file, bus, count, ms);
    }
    return usage();
}
