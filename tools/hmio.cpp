// hmio: talks to a running engine over its IO channel: sends an event with a typed payload, sets
// and reads engine data, and prints what comes back on a channel of its own.
//
//   hmio [-r ROOT] [-c CHANNEL] [-l LISTEN] [-n COUNT] [-t SECONDS] COMMAND [ARG...]
//
//   send EVENT [TARGET [FORMAT VALUE]]   an event, the value converted to FORMAT ("4s1", "1s0")
//   set KEY FORMAT VALUE                  "hmio.iodata_set"
//   mset KEY=FORMAT:VALUE...              "hmio.mdata_set" with one record per argument
//   get KEY...                            "hmio.iodata_get" per key; the replies come on LISTEN
//   verbosity N                           "hmio.verbosity"
//   raw -                                 every line of standard input (hex) as one message
//
// ROOT is the unit root (default: env UNIT_ROOT or ./unit), CHANNEL the engine's channel
// (default "hmin"). With -l (or for get) the channel LISTEN is opened for reading before
// anything is sent, and COUNT messages (default: one per get, else 1) are printed as
// "EVENT [TARGET] FORMAT VALUE" within SECONDS (default 5). Exit status 0 when everything was
// sent (and received), 1 otherwise, 2 for a usage error.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_format.h"
#include "hmi/hme_io.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tools/tool_usage.h"

namespace {

constexpr const char* kUsage =
    "usage: hmio [-r ROOT] [-c CHANNEL] [-l LISTEN] [-n COUNT] [-t SECONDS] "
    "send|set|mset|get|verbosity|raw ARG...\n";

int usage() {
    return tool_usage::show(kUsage, false);
}

// The commands and the fewest arguments each takes, checked before any channel is opened.
bool knownCommand(const std::string& cmd, int args) {
    static const struct {
        const char* name;
        int least;
    } kCommands[] = {{"send", 1}, {"set", 3},       {"mset", 1},
                     {"get", 1},  {"verbosity", 1}, {"raw", 1}};
    for (const auto& c : kCommands) {
        if (cmd == c.name) {
            return args >= c.least;
        }
    }
    return false;
}

// The value text in format as a heap block and its size; false when it does not convert.
bool typed(const char* format, const char* text, void** value, uint32_t* size) {
    *value = hm_format_str_to_type(format, text);
    if (!*value)
        return false;
    *size = static_cast<uint32_t>(hm_format_calculate_size(format, *value));
    return true;
}

std::string show(const char* format, const void* value, int32_t size) {
    if (!value || size <= 0)
        return "-";
    if (format && *format) {
        if (hme_io_payload_fits(format, value, static_cast<uint32_t>(size))) {
            void* text = hm_format_type_to_type(format, "1s0", value);
            if (text) {
                std::string s = static_cast<char*>(text);
                free(text);
                return s;
            }
        }
    }
    std::string hex;
    char b[4];
    for (int32_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(value)[i]);
        hex += b;
    }
    return hex;
}

bool send(hme_io_t* out, const char* target, const char* name, const char* format,
          const void* payload, uint32_t size) {
    hme_io_buffer_t* b = hme_io_serialize(nullptr, target, name, format, payload, size);
    bool ok = b && hme_io_send(out, b) == 0;
    if (!ok)
        std::fprintf(stderr, "hmio: can't send [%s]: %s\n", name, hme_io_get_error_message(out));
    hme_io_free_buffer(b);
    return ok;
}

bool send_raw(hme_io_t* out, const std::string& hex) {
    hme_io_buffer_t b{};
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1)
            return false;
        bytes.push_back(static_cast<unsigned char>(v));
    }
    b.data = bytes.data();
    b.capacity = b.used = static_cast<uint32_t>(bytes.size());
    if (hme_io_send(out, &b) != 0) {
        std::fprintf(stderr, "hmio: can't send a raw message: %s\n", hme_io_get_error_message(out));
        return false;
    }
    return true;
}

// Waits (in steps, so that a silent engine ends the wait) for one message on in and prints it.
bool receive_one(hme_io_t* in, const std::string& listen, int seconds, hme_io_buffer_t** buffer) {
    in->mode = HME_IO_READER | HME_IO_NONBLOCK;
    int n = -1;
    for (int waited = 0; (n = hme_io_receive(in, buffer)) < 0 && waited < seconds * 1000;
         waited += 10) {
        taskDelay(10);
    }
    if (n < 0) {
        std::fprintf(stderr, "hmio: no answer on %s\n", listen.c_str());
        return false;
    }
    const char *target, *name, *format;
    const void* payload;
    int32_t size = hme_io_unserialize(*buffer, &target, &name, &format, &payload);
    if (size < 0 || !name) {
        std::printf("malformed message (%u bytes)\n", (*buffer)->used);
        return true;
    }
    std::printf("%s%s%s %s %s\n", name, *target ? " " : "", target, *format ? format : "-",
                show(format, payload, size).c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    const char* env = std::getenv("UNIT_ROOT");
    std::string root = env && *env ? env : "./unit";
    std::string channel = "hmin", listen;
    int count = -1;
    int seconds = 5;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        if (i + 1 >= argc)
            return usage();
        const char* v = argv[++i];
        switch (argv[i - 1][1]) {
            case 'r':
                root = v;
                break;
            case 'c':
                channel = v;
                break;
            case 'l':
                listen = v;
                break;
            case 'n':
                count = std::atoi(v);
                break;
            case 't':
                seconds = std::atoi(v);
                break;
            default:
                return usage();
        }
    }
    if (i >= argc)
        return usage();
    const std::string cmd = argv[i++];
    if (!knownCommand(cmd, argc - i)) {
        return usage();
    }
    char real[PATH_MAX];
    if (!realpath(root.c_str(), real)) {
        std::fprintf(stderr, "hmio: no unit at %s\n", root.c_str());
        return 1;
    }
    unitRootUseNames(real);
    if (cmd == "get" && listen.empty())
        listen = "hmio" + std::to_string(getpid());
    if (cmd == "get" && listen.size() > 24) {
        std::fprintf(stderr, "hmio: the reply channel name is longer than 24 characters\n");
        return 2;
    }
    hme_io_t* in = listen.empty() ? nullptr : hme_io_open(listen.c_str(), HME_IO_READER);
    if (!listen.empty() && !in) {
        std::fprintf(stderr, "hmio: can't open channel %s\n", listen.c_str());
        return 1;
    }
    hme_io_t* out = hme_io_open(channel.c_str(), HME_IO_WRITER);
    if (!out) {
        // An engine runs in a unit or beside one (hme_demo, a test): name the likelier cause.
        if (!tool_usage::noUnitRunning("hmio", real)) {
            std::fprintf(stderr, "hmio: no engine channel %s\n", channel.c_str());
        }
        hme_io_close(in);
        return 1;
    }
    bool ok = true;
    hme_io_buffer_t* buffer = nullptr;
    int expected = count >= 0 ? count : (in ? 1 : 0);
    if (cmd == "send" && i < argc) {
        const char* name = argv[i];
        const char* target = i + 1 < argc ? argv[i + 1] : nullptr;
        void* value = nullptr;
        uint32_t size = 0;
        const char* format = i + 3 < argc ? argv[i + 2] : nullptr;
        if (format && !typed(format, argv[i + 3], &value, &size)) {
            std::fprintf(stderr, "hmio: %s is no %s value\n", argv[i + 3], format);
            ok = false;
        } else {
            ok = send(out, target && *target ? target : nullptr, name, format, value, size);
        }
        free(value);
    } else if (cmd == "set" && i + 2 < argc) {
        void* value = nullptr;
        uint32_t size = 0;
        ok = typed(argv[i + 1], argv[i + 2], &value, &size) &&
             send(out, argv[i], "hmio.iodata_set", argv[i + 1], value, size);
        free(value);
    } else if (cmd == "mset" && i < argc) {
        hme_io_buffer_t* b = nullptr;
        for (; i < argc && ok; ++i) {
            std::string a = argv[i];
            size_t eq = a.find('='), colon = a.find(':', eq == std::string::npos ? 0 : eq);
            if (eq == std::string::npos || colon == std::string::npos)
                return usage();
            std::string key = a.substr(0, eq), fmt = a.substr(eq + 1, colon - eq - 1);
            void* value = nullptr;
            uint32_t size = 0;
            ok = typed(fmt.c_str(), a.c_str() + colon + 1, &value, &size);
            hme_io_buffer_t* grown =
                ok ? hme_io_mdata_append(b, key.c_str(), fmt.c_str(), value, size) : nullptr;
            ok = grown != nullptr;
            b = grown ? grown : b;
            free(value);
        }
        ok = ok &&
             send(out, nullptr, "hmio.mdata_set", nullptr, b ? b->data : nullptr, b ? b->used : 0);
        hme_io_free_buffer(b);
    } else if (cmd == "get" && i < argc) {
        // One request at a time: each reply is read before the next is asked for, so that a
        // reply channel of any depth holds them.
        expected = 0;
        for (; i < argc && ok; ++i) {
            char reply[25] = {};
            std::snprintf(reply, sizeof reply, "%s", listen.c_str());
            ok = send(out, argv[i], "hmio.iodata_get", nullptr, reply, sizeof reply) &&
                 receive_one(in, listen, seconds, &buffer);
        }
    } else if (cmd == "verbosity" && i < argc) {
        int32_t v = std::atoi(argv[i]);
        ok = send(out, nullptr, "hmio.verbosity", nullptr, &v, sizeof v);
    } else if (cmd == "raw" && i < argc && std::strcmp(argv[i], "-") == 0) {
        char line[20000];
        while (ok && std::fgets(line, sizeof line, stdin)) {
            std::string hex = line;
            while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
                hex.pop_back();
            if (!hex.empty())
                ok = send_raw(out, hex);
        }
    } else {
        hme_io_close(out);
        hme_io_close(in);
        return usage();
    }
    for (int got = 0; ok && got < expected; ++got)
        ok = receive_one(in, listen, seconds, &buffer);
    std::fflush(stdout);
    hme_io_free_buffer(buffer);
    hme_io_close(out);
    hme_io_close(in);
    return ok ? 0 : 1;
}
