// Outside drain of a simulated unit's "/syslogq": prints each record as one line on standard
// output. Run it with UNIT_LOG_DRAIN=external for the unit, and the same UNIT_ROOT (or the root
// as the last argument) and application number (-a, default 0). Ends on Ctrl-C.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_drain.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tools/tool_usage.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: logdrain [-a APP] [unit root]   (default: env UNIT_ROOT or ./unit)\n";
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    unsigned app = 0;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-a") == 0) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(argv[i + 1], &end, 10);
        if (*argv[i + 1] == '\0' || *end != '\0' || v > UINT32_MAX) {
            argc = 0;  // usage
        }
        app = static_cast<unsigned>(v);
        i += 2;
    }
    if (argc == 0 || argc > i + 1 || (argc == i + 1 && argv[i][0] == '-')) {
        return tool_usage::show(kUsage, false);
    }
    // The drain joins a unit; it never makes one.
    if (!unitRootAttach(argc == i + 1 ? argv[i] : nullptr, "logdrain")) {
        return 1;
    }
    kernelAppNamesApart(app);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    MSG_Q_ID q = msgQOpen("/syslogq", 1024, static_cast<int>(SYSLOG_RECORD_MAX), MSG_Q_FIFO,
                          OM_CREATE, nullptr);
    if (q == nullptr) {
        std::fprintf(stderr, "logdrain: cannot open /syslogq: %s\n", rtosErrText(errnoGet()));
        return 1;
    }
    std::fprintf(stderr, "logdrain: draining /syslogq of %s\n", unitRoot().c_str());
    unsigned char rec[SYSLOG_RECORD_MAX];
    while (!g_stop.load()) {
        ssize_t n = msgQReceive(q, rec, sizeof(rec), 200);
        if (n == ERROR) {
            continue;  // time-out: look at the stop flag
        }
        std::string line = kernelDrainFormat(rec, static_cast<size_t>(n));
        if (!line.empty()) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    msgQClose(q);
    return 0;
}
