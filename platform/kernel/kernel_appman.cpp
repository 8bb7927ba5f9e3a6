// Application manager services 2752/2753: application parameters, watchdog and symbol lookup.
#include "platform/kernel/kernel_appman.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_drain.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Application parameters: <unit root>/appparam_<n>.cfg, lines "key = value", '#' comments.
// ---------------------------------------------------------------------------------------------

constexpr size_t kHomeOffset = 21, kHomeSize = 128;
// The fields of the record follow one another without a gap: the home path takes bytes 21 to 148,
// this one 149 to 277, and the two "all_pids" bytes come at 278 and 279. A change of one size
// moves everything after it.
constexpr size_t kNvramOffset = 149, kNvramSize = 129;

bool parseUnsigned(const std::string& text, unsigned long max, unsigned long* out) {
    if (text.empty()) {
        return false;
    }
    // Decimal, or hexadecimal with "0x"; a leading zero does not make it octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoul reports overflow only through errno and leaves it alone on success, so an old value
    // would look like an error.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
    // strtoul accepts a minus sign and wraps the number round, hence the test of the first
    // character. "010" gives 10 and "0x10" gives 16; "0x" alone is read as decimal and refused at
    // the x.
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parseIpv4(const std::string& text, uint32_t* out) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255) {
        return false;
    }
    *out = (a << 24) | (b << 16) | (c << 8) | d;
    return true;
}

// The carriage return is cut as well, so files with CR LF line ends read the same.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

template <typename T>
void put(uint8_t* rec, size_t off, T v) {
    std::memcpy(rec + off, &v, sizeof(v));  // the processor's byte order
}

bool ensureParamFile(unsigned app, const std::string& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        return true;
    }
    std::string def =
        std::string(unitDefaultConfigDir()) + "/appparam_" + std::to_string(app) + ".cfg";
    fs::copy_file(def, path, ec);
    // copy_file does not overwrite, so it also fails when another process made the file after the
    // first test; the file is there then and can be used.
    if (ec && !fs::exists(path)) {
        std::fprintf(stderr, "appparam: no '%s' and no default '%s'\n", path.c_str(), def.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Watchdog.
// ---------------------------------------------------------------------------------------------

std::atomic<int> g_wdogState{static_cast<int>(KernelWdogState::Idle)};
// Written before the state turns to Supervising, so that a check which sees that state does not
// find the time of no feed at all.
std::atomic<uint64_t> g_lastFeedNs{0};
// Once set, feeding does not clear it; only kernelWdogReset does.
std::atomic<bool> g_starved{false};

// _exit runs no exit handlers or destructors, so queued log records have to be flushed here,
// before the process is gone.
[[noreturn]] void unitReset() {
    kernelDrainFlush();  // what the process logged before the reset is kept
    kernelConsole("watchdog expired: unit reset");
    _exit(KERNEL_WDOG_EXIT_STATUS);
}

// ---------------------------------------------------------------------------------------------
// Symbols.
// ---------------------------------------------------------------------------------------------

std::mutex g_symLock;
// Callers hold g_symLock while they use the map. It is made on first use and not destroyed, so
// symbols can be registered from static initialisers and looked up during exit.
std::map<std::string, uintptr_t>& symbols() {
    static auto* m = new std::map<std::string, uintptr_t>;
    return *m;
}

intptr_t serviceCheck(const uintptr_t args[8]) {
    return kernelIfidOk(args, KIF_APPMAN) ? 0 : -1;
}

// The return value tells whether the request was understood, the result word how it went: a
// parameter file that cannot be loaded still returns 0, with a result of 0. A wrong interface
// identifier, an unknown function code or a missing argument word returns -1.
intptr_t serviceAppman(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_APPMAN)) {
        return -1;
    }
    const unsigned app = static_cast<unsigned>(args[0]);
    uintptr_t word = 0;
    switch (args[2]) {
        case KAPPMAN_READ_PARAM: {
            if (!kernelArgWord(args, 0, &word) || word == 0) {
                return -1;
            }
            // Loaded into a local record and copied only when complete, so a failed load leaves
            // the caller's memory as it was. That memory must have room for APPPARAM_SIZE bytes.
            uint8_t rec[APPPARAM_SIZE];
            bool loaded = kernelAppParamLoad(app, rec);
            if (loaded) {
                std::memcpy(reinterpret_cast<void*>(word), rec, sizeof(rec));
            }
            kernelSetResult(args, loaded ? 1 : 0);
            return 0;
        }
        case KAPPMAN_WDOG_FEED:
            // A feed after the shutdown request is ignored, so a task that is still running cannot
            // start supervision again while the unit goes down.
            if (g_wdogState.load() != static_cast<int>(KernelWdogState::Shutdown)) {
                g_lastFeedNs.store(rtosMonoNs());
                g_wdogState.store(static_cast<int>(KernelWdogState::Supervising));
            }
            return 0;
        // Takes effect from every state, Shutdown included: the next kernelWdogCheck resets the
        // unit however recent the last feed is.
        case KAPPMAN_WDOG_STARVE:
            g_starved.store(true);
            g_wdogState.store(static_cast<int>(KernelWdogState::Supervising));
            return 0;
        // Ends supervision, since kernelWdogCheck acts only in the Supervising state.
        case KAPPMAN_WDOG_SHUTDOWN:
            g_wdogState.store(static_cast<int>(KernelWdogState::Shutdown));
            return 0;
        case KAPPMAN_SYMBOL: {
            if (!kernelArgWord(args, 0, &word) || word == 0) {
                return -1;
            }
            const char* name = reinterpret_cast<const char*>(word);
            uintptr_t value = 0;
            // Kept apart from the value so that a name registered with 0 answers 0 and is not
            // looked up in the program. An unknown name gives 0 as well, and the service still
            // succeeds.
            bool registered = false;
            {
                std::lock_guard<std::mutex> g(g_symLock);
                auto it = symbols().find(name);
                if (it != symbols().end()) {
                    value = it->second;
                    registered = true;
                }
            }
            // The program's own symbol table on the host is its dynamic symbol table.
            if (!registered) {
                // Finds only names in the dynamic symbol tables; a function of the program itself
                // must be exported there or registered by kernelRegisterSymbol.
                value = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, name));
            }
            kernelSetResult(args, value);
            return 0;
        }
        default:
            return -1;
    }
}

}  // namespace

// Reads the file strictly: the first line that is malformed, repeated, unknown or out of range
// refuses all of it, with its line number on standard error. The fields are gathered in a local
// record, and out is written only at the end, so a refused file changes nothing for the caller.
bool kernelAppParamLoad(unsigned app, uint8_t out[APPPARAM_SIZE]) {
    const std::string path = unitRoot() + "/appparam_" + std::to_string(app) + ".cfg";
    if (!ensureParamFile(app, path)) {
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "appparam: cannot read '%s'\n", path.c_str());
        return false;
    }
    // Starting from zeros gives absent keys their default and leaves absent paths empty.
    uint8_t rec[APPPARAM_SIZE] = {};
    std::string line;
    int lineNo = 0;
    bool havePid = false;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ++lineNo;
        size_t hash = line.find('#');
        // A '#' starts a comment wherever it stands, so no value can contain one.
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "appparam: %s:%d: expected key = value\n", path.c_str(), lineNo);
            return false;
        }
        // The first '=' divides the line; later ones belong to the value.
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // A second line for a key would silently replace the first (an appended "pid = 7" would
        // move the unit to another PID): the file is refused as for an unknown key.
        if (!seen.insert(key).second) {
            std::fprintf(stderr, "appparam: %s:%d: repeated key '%s'\n", path.c_str(), lineNo,
                         key.c_str());
            return false;
        }
        unsigned long v = 0;
        uint32_t ip = 0;
        bool ok = true;
        if (key == "pid") {
            ok = parseUnsigned(value, 63, &v);
            // Here and below the field is stored before ok is looked at; after a bad value the
            // whole record is dropped, so what was stored does not matter.
            put<uint8_t>(rec, 0, static_cast<uint8_t>(v));
            havePid = ok;
        } else if (key == "core_affinity") {
            ok = parseUnsigned(value, 255, &v);
            put<uint8_t>(rec, 1, static_cast<uint8_t>(v));
        } else if (key == "base_boot_counter") {
            // The limit matters where unsigned long has 64 bits: a larger number would lose its
            // upper half in the cast.
            ok = parseUnsigned(value, 0xFFFFFFFFul, &v);
            put<uint32_t>(rec, 4, static_cast<uint32_t>(v));
        } else if (key == "ipv4_address") {
            ok = parseIpv4(value, &ip);
            put<uint32_t>(rec, 8, ip);
        } else if (key == "ipv4_mask") {
            ok = parseIpv4(value, &ip);
            put<uint32_t>(rec, 12, ip);
        } else if (key == "xcp_port") {
            ok = parseUnsigned(value, 65535, &v);
            put<uint16_t>(rec, 16, static_cast<uint16_t>(v));
        } else if (key == "port_offset") {
            ok = parseUnsigned(value, 65535, &v);
            put<uint16_t>(rec, 18, static_cast<uint16_t>(v));
        } else if (key == "ccp_enable") {
            ok = parseUnsigned(value, 255, &v);
            put<uint8_t>(rec, 20, static_cast<uint8_t>(v));
        } else if (key == "home_dir" || key == "nvram_dir") {
            const size_t off = key == "home_dir" ? kHomeOffset : kNvramOffset;
            const size_t size = key == "home_dir" ? kHomeSize : kNvramSize;
            // A home path may thus have up to 127 bytes and an NVRAM path up to 128.
            ok = value.size() < size;  // room for the NUL
            if (ok) {
                std::memset(rec + off, 0, size);
                std::memcpy(rec + off, value.data(), value.size());
            }
        } else if (key == "all_pids") {
            unsigned long p0 = 0, p1 = 0;
            size_t comma = value.find(',');
            // Exactly two numbers are needed: "3, 4" stores 3 at byte 278 and 4 at 279, while "3"
            // alone or "3,4,5" is refused.
            ok = comma != std::string::npos &&
                 parseUnsigned(trim(value.substr(0, comma)), 255, &p0) &&
                 parseUnsigned(trim(value.substr(comma + 1)), 255, &p1);
            rec[278] = static_cast<uint8_t>(p0);
            rec[279] = static_cast<uint8_t>(p1);
        } else {
            std::fprintf(stderr, "appparam: %s:%d: unknown key '%s'\n", path.c_str(), lineNo,
                         key.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "appparam: %s:%d: bad value for '%s'\n", path.c_str(), lineNo,
                         key.c_str());
            return false;
        }
    }
    // There is no default for the PID; an empty file ends here.
    if (!havePid) {
        std::fprintf(stderr, "appparam: %s: no pid\n", path.c_str());
        return false;
    }
    // A file cut short must not pass for a complete one: without its address the unit would
    // listen on every interface of the host, so that key is required; any other key the file
    // lacks takes 0 (or an empty path) and says so.
    if (seen.count("ipv4_address") == 0) {
        std::fprintf(stderr,
                     "appparam: %s: no ipv4_address (write 0.0.0.0 to listen on every "
                     "interface)\n",
                     path.c_str());
        return false;
    }
    // Names every key that may be absent. A key added to the chain above needs an entry here too,
    // or its absence goes unreported.
    for (const char* key : {"core_affinity", "base_boot_counter", "ipv4_mask", "xcp_port",
                            "port_offset", "ccp_enable", "home_dir", "nvram_dir", "all_pids"}) {
        if (seen.count(key) == 0) {
            const bool dir =
                std::strcmp(key, "home_dir") == 0 || std::strcmp(key, "nvram_dir") == 0;
            std::fprintf(stderr, "appparam: %s: no %s, taking %s\n", path.c_str(), key,
                         dir ? "an empty path" : "0");
        }
    }
    std::memcpy(out, rec, sizeof(rec));
    return true;
}

// A second registration of a name replaces its value. The name is copied into the map, so the
// caller's string need not live on.
void kernelRegisterSymbol(const char* name, uintptr_t value) {
    if (name == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(g_symLock);
    symbols()[name] = value;
}

KernelWdogState kernelWdogState() {
    return static_cast<KernelWdogState>(g_wdogState.load());
}

// nowNs must come from the same clock as rtosMonoNs, which stamps the feeds. Before the first feed
// the state is Idle, so a unit that has not begun feeding is not reset.
void kernelWdogCheck(uint64_t nowNs) {
    if (g_wdogState.load() != static_cast<int>(KernelWdogState::Supervising)) {
        return;
    }
    const uint64_t last = g_lastFeedNs.load();
    // A feed may arrive after the caller read the clock, so last can be later than nowNs: with 900
    // and 1000 the unsigned difference would wrap to a huge number and reset a healthy unit. The
    // reset needs more than the timeout, not just its exact length.
    if (g_starved.load() ||
        (nowNs > last && nowNs - last > uint64_t{KERNEL_WDOG_TIMEOUT_MS} * 1000000u)) {
        unitReset();
    }
}

void kernelWdogReset() {
    // Idle comes first: while the state still read Supervising, a check that found a last feed of
    // 0 would take the unit as long overdue.
    g_wdogState.store(static_cast<int>(KernelWdogState::Idle));
    g_starved.store(false);
    g_lastFeedNs.store(0);
}

void kernelServiceAppman() {
    kernelRegisterService(KSYS_APPMAN_CHECK, serviceCheck);
    kernelRegisterService(KSYS_APPMAN, serviceAppman);
}
