// The station memory of the unit (identity and history: MAC address, lifetime, maximum
// temperatures, part and serial number, revision data, crash and brick counters) and the ROM id
// of the 1-Wire identity chip.
//
// Kept in "station.bin" in the unit root (a fixed little-endian record). When it is missing it
// is made from "station.cfg" (lines key=value: partnumber, serialnumber, mac, romid as hex
// digits), else all zero.
//
//   3712 (app, KIF_STATION)                                  compatibility check
//   3713 (app, KIF_STATION, sub, &result byte)               0 ini ok, 1 enable / 2 disable writes
//   3714 (app, KIF_STATION, code, &result, n, words)         get: words[0] the destination
//   3715 (app, KIF_STATION, code, 0, n, words)               set: words[0] the source
//        code 9 (brick counter): words[0] the counter number; get stores the byte at a3,
//        set takes the value in words[1]
//   2698 (destination of 8 bytes)                            1-Wire ROM id
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/unit_root.h"

namespace {

constexpr unsigned kSysCheck = 3712;
constexpr unsigned kSysCtl = 3713;
constexpr unsigned kSysGet = 3714;
constexpr unsigned kSysSet = 3715;
constexpr unsigned kSysRomId = 2698;

constexpr size_t kRecordSize = 100;
constexpr size_t kBrickOffset = 72;
constexpr unsigned kBrickCount = 16;
constexpr size_t kRomIdOffset = 92;

struct Item {
    size_t offset;
    size_t size;
};
// Item code -> place in the record (code 7 does not exist, 9 is handled apart).
constexpr Item kItems[11] = {
    {0, 6},    // 0 MAC address
    {8, 4},    // 1 lifetime (u32 seconds)
    {12, 4},   // 2 maximum ECU temperature (float)
    {16, 16},  // 3 part number
    {32, 16},  // 4 serial number
    {48, 4},   // 5 revision id
    {52, 16},  // 6 revision dates
    {0, 0},    // 7 none
    {68, 4},   // 8 crash counter
    {0, 0},    // 9 brick counters
    {88, 4},   // 10 maximum display temperature (float)
};

struct Station {
    std::mutex lock;
    std::string path;
    bool loaded = false;
    bool writesEnabled = true;
    uint8_t rec[kRecordSize] = {};
};

Station& st() {
    static Station s;
    return s;
}

int hexVal(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Hex digits (separators ':' '-' ' ' allowed) into at most n bytes.
void parseHex(const std::string& v, uint8_t* out, size_t n) {
    size_t k = 0;
    int hi = -1;
    for (char c : v) {
        int d = hexVal(c);
        if (d < 0)
            continue;
        if (hi < 0) {
            hi = d;
        } else if (k < n) {
            out[k++] = static_cast<uint8_t>(hi << 4 | d);
            hi = -1;
        }
    }
}

void loadDefaults(Station& s, const std::string& cfgPath) {
    std::memset(s.rec, 0, sizeof s.rec);
    FILE* f = std::fopen(cfgPath.c_str(), "r");
    if (f == nullptr)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        size_t eq = l.find('=');
        if (l.empty() || l[0] == '#' || eq == std::string::npos)
            continue;
        std::string key = l.substr(0, eq), val = l.substr(eq + 1);
        if (key == "partnumber") {
            std::strncpy(reinterpret_cast<char*>(s.rec + kItems[3].offset), val.c_str(), 16);
        } else if (key == "serialnumber") {
            std::strncpy(reinterpret_cast<char*>(s.rec + kItems[4].offset), val.c_str(), 16);
        } else if (key == "mac") {
            parseHex(val, s.rec + kItems[0].offset, 6);
        } else if (key == "romid") {
            parseHex(val, s.rec + kRomIdOffset, 8);
        }
    }
    std::fclose(f);
}

// Loads the record of the current unit root once (lock held).
void ensureLoaded(Station& s) {
    std::string path = unitRoot() + "/station.bin";
    if (s.loaded && path == s.path)
        return;
    s.path = path;
    s.loaded = true;
    s.writesEnabled = true;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        size_t n = std::fread(s.rec, 1, sizeof s.rec, f);
        std::fclose(f);
        if (n == sizeof s.rec)
            return;
    }
    loadDefaults(s, unitRoot() + "/station.cfg");
}

bool save(Station& s) {
    std::string tmp = s.path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(s.rec, 1, sizeof s.rec, f) == sizeof s.rec;
    ok = (std::fclose(f) == 0) && ok;
    return ok && std::rename(tmp.c_str(), s.path.c_str()) == 0;
}

intptr_t stationCheck(const uintptr_t args[8]) {
    return kernelIfidOk(args, KIF_STATION) ? 0 : -1;
}

intptr_t stationCtl(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_STATION))
        return -1;
    Station& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    ensureLoaded(s);
    switch (args[2]) {
        case 0:
            if (args[3] == 0)
                return -1;
            *reinterpret_cast<uint8_t*>(args[3]) = s.loaded ? 1 : 0;
            return 0;
        case 1:
            s.writesEnabled = true;
            return 0;
        case 2:
            s.writesEnabled = false;
            return 0;
        default:
            return -1;
    }
}

// Checks the interface, the item code and the first word of a get or set call, then runs op on
// the loaded record under the station lock.
template <class Op>
intptr_t withStationItem(const uintptr_t args[8], Op op) {
    if (!kernelIfidOk(args, KIF_STATION))
        return -1;
    uintptr_t code = args[2];
    uintptr_t w0 = 0;
    if (code >= 11 || !kernelArgWord(args, 0, &w0))
        return -1;
    Station& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    ensureLoaded(s);
    return op(s, code, w0);
}

intptr_t stationGet(const uintptr_t args[8]) {
    return withStationItem(args, [args](Station& s, uintptr_t code, uintptr_t w0) -> intptr_t {
        if (code == 9) {
            if (w0 >= kBrickCount || args[3] == 0)
                return -1;
            *reinterpret_cast<uint8_t*>(args[3]) = s.rec[kBrickOffset + w0];
            return 0;
        }
        const Item& it = kItems[code];
        if (it.size == 0 || w0 == 0)
            return -1;
        std::memcpy(reinterpret_cast<void*>(w0), s.rec + it.offset, it.size);
        return 0;
    });
}

intptr_t stationSet(const uintptr_t args[8]) {
    return withStationItem(args, [args](Station& s, uintptr_t code, uintptr_t w0) -> intptr_t {
        if (!s.writesEnabled)
            return -1;
        if (code == 9) {
            uintptr_t value = 0;
            if (w0 >= kBrickCount || !kernelArgWord(args, 1, &value))
                return -1;
            s.rec[kBrickOffset + w0] = static_cast<uint8_t>(value);
        } else {
            const Item& it = kItems[code];
            if (it.size == 0 || w0 == 0)
                return -1;
            std::memcpy(s.rec + it.offset, reinterpret_cast<const void*>(w0), it.size);
        }
        return save(s) ? 0 : -1;
    });
}

intptr_t romId(const uintptr_t args[8]) {
    if (args[0] == 0)
        return -1;
    Station& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    ensureLoaded(s);
    std::memcpy(reinterpret_cast<void*>(args[0]), s.rec + kRomIdOffset, 8);
    return 0;
}

}  // namespace

void kernelServiceStation() {
    kernelRegisterService(kSysCheck, stationCheck);
    kernelRegisterService(kSysCtl, stationCtl);
    kernelRegisterService(kSysGet, stationGet);
    kernelRegisterService(kSysSet, stationSet);
    kernelRegisterService(kSysRomId, romId);
}
