// rvtsh: sends one shell command to a running unit and prints the reply and the command's result.
//
//   rvtsh [-r ROOT] [-a APP] [-t SECONDS] COMMAND [ARG...]
//
// ROOT is the unit root (default: env UNIT_ROOT or ./unit), APP the application number
// (default 0). The kernel of the unit passes the command to the application's shell; the text
// the command printed is written to standard output, followed by a line "result: N". Exit status
// 0 when the shell ran the command, 1 when it refused it (unknown command, too long, a result
// other than 0, or one of the texts with which the unit's commands refuse their arguments: a
// usage text, "variable ... not found", "Invalid ...", "error") or did not answer, 2 for a usage
// error.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tools/tool_usage.h"

namespace {

constexpr size_t kMsgMax = 4096;
// The queue depth cap of scripts/run.sh.
constexpr int kRunDepthMax = 128;

constexpr const char* kUsage = "usage: rvtsh [-r ROOT] [-a APP] [-t SECONDS] COMMAND [ARG...]\n";

int usage() {
    return tool_usage::show(kUsage, false);
}

bool parseUnsigned(const char* text, unsigned* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > 1000000) {
        return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// The unit's commands answer 0 also when they refuse their arguments and say so only in their
// text: a usage text, an unknown name, an invalid value or a failed write.
bool refusalText(const char* text, size_t len) {
    const std::string t(text, len);
    size_t from = 0;
    while (from < t.size()) {
        size_t end = t.find('\n', from);
        if (end == std::string::npos) {
            end = t.size();
        }
        std::string line = t.substr(from, end - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.rfind("usage", 0) == 0 || line.rfind("Invalid ", 0) == 0 || line == "error" ||
            (line.rfind("variable ", 0) == 0 && line.size() > 19 &&
             line.compare(line.size() - 10, 10, " not found") == 0)) {
            return true;
        }
        from = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    const char* env = std::getenv("UNIT_ROOT");
    std::string root = env != nullptr && *env != '\0' ? env : "./unit";
    unsigned app = 0;
    unsigned seconds = 15;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (i + 1 >= argc) {
            return usage();
        }
        if (std::strcmp(argv[i], "-r") == 0) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "-a") == 0) {
            if (!parseUnsigned(argv[++i], &app)) {
                return usage();
            }
        } else if (std::strcmp(argv[i], "-t") == 0) {
            if (!parseUnsigned(argv[++i], &seconds) || seconds == 0) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (i >= argc) {
        return usage();
    }
    char real[PATH_MAX];
    if (realpath(root.c_str(), real) == nullptr) {
        std::fprintf(stderr, "rvtsh: no unit at %s\n", root.c_str());
        return 1;
    }
    unitRootUseNames(real);

    uint8_t msg[kMsgMax];
    const uint32_t id = static_cast<uint32_t>(getpid());
    msg[0] = static_cast<uint8_t>(id >> 24);
    msg[1] = static_cast<uint8_t>(id >> 16);
    msg[2] = static_cast<uint8_t>(id >> 8);
    msg[3] = static_cast<uint8_t>(id);
    size_t n = 4;
    for (int a = i; a < argc; ++a) {
        const size_t len = std::strlen(argv[a]) + 1;
        if (n + len > sizeof msg) {
            std::fprintf(stderr, "rvtsh: the command line is longer than %zu bytes\n",
                         sizeof msg - 4);
            return 2;
        }
        std::memcpy(msg + n, argv[a], len);
        n += len;
    }

    char replyName[64];
    std::snprintf(replyName, sizeof replyName, "/KernelShellClient_%u", id);
    msgQUnlink(replyName);  // left by an earlier client of the same process id
    MSG_Q_ID reply =
        msgQOpen(replyName, 1, static_cast<int>(kMsgMax), MSG_Q_FIFO, OM_CREATE, nullptr);
    if (reply == nullptr) {
        const int err = errnoGet();
        std::fprintf(stderr, "rvtsh: cannot make the reply queue: %s\n", rtosErrText(err));
        if (err == EMFILE || err == ENOMEM) {
            // The host charges every queue of the user against one byte budget.
            std::fprintf(stderr,
                         "rvtsh: the running units use up the per-user message-queue byte limit "
                         "(ulimit -q); start them with UNIT_MQ_DEPTH_MAX=%d (scripts/run.sh "
                         "does) or raise the limit\n",
                         kRunDepthMax);
        }
        return 1;
    }
    char frontName[64];
    std::snprintf(frontName, sizeof frontName, "/KernelShell_%u", app);
    MSG_Q_ID front = msgQOpen(frontName, 4, static_cast<int>(kMsgMax), MSG_Q_FIFO, 0, nullptr);
    int status = 1;
    if (front == nullptr) {
        if (!tool_usage::noUnitRunning("rvtsh", real)) {
            std::fprintf(stderr, "rvtsh: no shell running for application %u at %s\n", app, real);
        }
    } else if (msgQSend(front, msg, static_cast<unsigned>(n), static_cast<int>(seconds) * 1000,
                        MSG_PRI_NORMAL) != OK) {
        std::fprintf(stderr, "rvtsh: the unit takes no request: %s\n", rtosErrText(errnoGet()));
    } else {
        static uint8_t in[kMsgMax + 1];
        const ssize_t got = msgQReceive(reply, in, kMsgMax, static_cast<int>(seconds) * 1000);
        if (got < 5) {
            std::fprintf(stderr, "rvtsh: no answer within %u s\n", seconds);
        } else {
            in[got] = '\0';
            const int32_t result = static_cast<int32_t>((static_cast<uint32_t>(in[0]) << 24) |
                                                        (in[1] << 16) | (in[2] << 8) | in[3]);
            const char* text = reinterpret_cast<const char*>(in + 4);
            const size_t len = strnlen(text, static_cast<size_t>(got - 4));
            std::fwrite(text, 1, len, stdout);
            std::printf("%sresult: %d\n", (len != 0 && text[len - 1] != '\n') ? "\n" : "",
                        static_cast<int>(result));
            // the byte after the text's terminator marks a command the shell refused
            const bool refused = static_cast<size_t>(got) >= len + 6 && in[len + 5] != 0;
            status = refused || result != 0 || refusalText(text, len) ? 1 : 0;
        }
    }
    if (front != nullptr) {
        msgQClose(front);
    }
    msgQClose(reply);
    msgQUnlink(replyName);
    return status;
}
