// measctl: plays the unit's process that watches the PC tools and tells the logging application
// through its remote-control queues. Sends one command (5 bytes: command, IPv4 host) on
// "/MeasAppRCTRL_RX" of a running unit and, for the commands that are answered, prints the reply
// of "/MeasAppRCTRL_TX" ("ok" or "error").
//
//   measctl [-r UNIT_ROOT | -p NAME_PREFIX] [-t SECONDS] COMMAND [HOST]
//
// COMMAND is a name (flash, fenrox-on, lorvanta-on, transfer-on, fenrox-off, lorvanta-off,
// transfer-off, status-clear, status-set) or its number (0xE1); HOST an IPv4 address (default
// 0.0.0.0). A command the unit answers prints its reply, "ok" or "error"; for a command it does
// not answer, "ok" means that the unit has taken it from the queue. A number the unit does not
// know is refused at once (the unit would ignore it and no reply would come).
// Exit status 0 for "ok", 1 for "error" or no running unit, 2 for a usage or queue error, 3 when
// no reply came (or the command was not taken) within SECONDS (default 30).
#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "logging/meas_app_rctrl.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tools/tool_usage.h"

namespace {

struct Named {
    const char* name;
    uint8_t cmd;
    bool replied;
};
const Named kCommands[] = {
    {"flash", 0xD1, true},         {"fenrox-on", 0xE0, true},     {"lorvanta-on", 0xE1, true},
    {"transfer-on", 0xE2, true},   {"fenrox-off", 0xED, false},   {"lorvanta-off", 0xEE, false},
    {"transfer-off", 0xEF, false}, {"status-clear", 0xD2, false}, {"status-set", 0xD3, false},
};

void printUsage(FILE* to) {
    std::fprintf(to,
                 "usage: measctl [-r UNIT_ROOT | -p NAME_PREFIX] [-t SECONDS] COMMAND [HOST]\n"
                 "COMMAND:");
    for (const Named& n : kCommands) {
        std::fprintf(to, " %s (0x%02X)", n.name, n.cmd);
    }
    std::fprintf(to, "\n");
}

int usage() {
    printUsage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = getenv("UNIT_ROOT");
    std::string root = env != nullptr ? env : "unit";
    std::string prefix;
    long seconds = 30;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        if (std::strcmp(argv[i], "-r") == 0) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "-p") == 0) {
            prefix = argv[++i];
        } else if (std::strcmp(argv[i], "-t") == 0) {
            seconds = std::strtol(argv[++i], nullptr, 10);
            if (seconds <= 0) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (i >= argc || argc - i > 2) {
        return usage();
    }
    uint8_t cmd = 0;
    bool replied = false;
    bool known = false;
    for (const Named& n : kCommands) {
        if (std::strcmp(argv[i], n.name) == 0) {
            cmd = n.cmd;
            replied = n.replied;
            known = true;
        }
    }
    if (!known) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(argv[i], &end, 0);
        if (end == argv[i] || *end != '\0' || v > 0xFF) {
            std::fprintf(stderr, "measctl: unknown command %s\n", argv[i]);
            return usage();
        }
        cmd = static_cast<uint8_t>(v);
        // A number of the table behaves as its name; the unit ignores any other one.
        for (const Named& n : kCommands) {
            if (n.cmd == cmd) {
                replied = n.replied;
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "measctl: unknown command %s\n", argv[i]);
            return usage();
        }
    }
    in_addr host{};
    if (i + 1 < argc && inet_pton(AF_INET, argv[i + 1], &host) != 1) {
        return usage();
    }
    const uint32_t ip = ntohl(host.s_addr);
    char real[PATH_MAX] = {};
    if (prefix.empty()) {
        if (realpath(root.c_str(), real) == nullptr) {
            std::fprintf(stderr, "measctl: no unit is running at %s\n", root.c_str());
            return 1;
        }
        if (tool_usage::noUnitRunning("measctl", real)) {
            return 1;
        }
        unitRootUseNames(real);
    } else {
        rtosSetNamePrefix(prefix.c_str());
    }
    // The unit's listener makes the queues; a tool only joins them.
    MSG_Q_ID rx = msgQOpen(MEAS_RCTRL_RX, 1, MEAS_RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
    MSG_Q_ID tx = msgQOpen(MEAS_RCTRL_TX, 1, MEAS_RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
    if (rx == nullptr || tx == nullptr) {
        if (prefix.empty()) {
            std::fprintf(stderr,
                         "measctl: the unit at %s has no remote control (its logging "
                         "application is not running)\n",
                         root.c_str());
        } else {
            std::fprintf(stderr, "measctl: no unit with the name prefix %s is running\n",
                         prefix.c_str());
        }
        return 1;
    }
    // A reply left over from an earlier client is not ours.
    uint8_t stale[MEAS_RCTRL_MSG_LEN];
    while (msgQReceive(tx, stale, sizeof stale, NO_WAIT) > 0) {
    }
    const uint8_t msg[MEAS_RCTRL_MSG_LEN] = {
        cmd, static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
        static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
    if (msgQSend(rx, msg, sizeof msg, static_cast<int>(seconds * sysClkRateGet()),
                 MSG_PRI_NORMAL) != OK) {
        std::fprintf(stderr, "measctl: sending the command failed: %s\n", rtosErrText(errnoGet()));
        return 2;
    }
    if (!replied) {
        // The unit answers nothing here: done once its listener has taken the command.
        const int ticks = static_cast<int>(seconds * sysClkRateGet());
        for (int waited = 0;; ++waited) {
            const int queued = msgQNumMsgs(rx);
            if (queued < 0) {
                std::fprintf(stderr, "measctl: the command queue cannot be read: %s\n",
                             rtosErrText(errnoGet()));
                return 2;
            }
            if (queued == 0) {
                break;
            }
            if (waited >= ticks) {
                std::fprintf(stderr, "measctl: the unit did not take the command within %ld s\n",
                             seconds);
                return 3;
            }
            taskDelay(1);
        }
        std::printf("ok\n");
        return 0;
    }
    uint8_t reply[MEAS_RCTRL_MSG_LEN] = {};
    if (msgQReceive(tx, reply, sizeof reply, static_cast<int>(seconds * sysClkRateGet())) < 1) {
        std::fprintf(stderr, "measctl: no reply within %ld s\n", seconds);
        return 3;
    }
    std::printf("%s\n", reply[0] == MEAS_REPLY_OK ? "ok" : "error");
    return reply[0] == MEAS_REPLY_OK ? 0 : 1;
}
