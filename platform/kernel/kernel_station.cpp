// The station memory of the unit (identity and history: MAC address, lifetime, maximum
// temperatures, part and serial number, revision data, crash and brick counters) and the ROM id
// of the 1-Wire identity chip.
//
// Kept in "station.bin" in the unit root (a fixed little-endian record). When it is missing it
// is made from "station.cfg" (lines key=value: partnumber, serialnumber, mac, romid as hex
// digits; a bad line is reported with its number and left out), else all zero. A file that is
// not such a record (another size, texts that are no texts, a temperature that is no number,
// the fill after the MAC address not zero) is refused: it is reported, renamed aside to
// "station.bin.refused" (".1", ".2" ... when taken) and the record is made anew from
// station.cfg; the ini-ok answer is then 0 for the rest of the run.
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
#include <cerrno>
#include <cmath>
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

constexpr size_t kMacFillOffset = 6;  // the two bytes between the MAC address and the lifetime

struct Station {
    std::mutex lock;
    std::string path;
    bool loaded = false;
    bool refused = false;  // the stored image was refused and made anew in this run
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

// Hex digits (separators ':' '-' ' ' allowed) into exactly n bytes; false for another
// character or another count of digits.
bool parseHex(const std::string& v, uint8_t* out, size_t n) {
    uint8_t bytes[16] = {};
    size_t k = 0;
    int hi = -1;
    for (char c : v) {
        if (c == ':' || c == '-' || c == ' ') {
            continue;
        }
        int d = hexVal(c);
        if (d < 0 || (hi < 0 && k == n)) {
            return false;
        }
        if (hi < 0) {
            hi = d;
        } else {
            bytes[k++] = static_cast<uint8_t>(hi << 4 | d);
            hi = -1;
        }
    }
    if (k != n || hi >= 0) {
        return false;
    }
    std::memcpy(out, bytes, n);
    return true;
}

// Fills the record from station.cfg; a line it cannot take is reported with its number and
// left out.
void loadDefaults(Station& s, const std::string& cfgPath) {
    std::memset(s.rec, 0, sizeof s.rec);
    FILE* f = std::fopen(cfgPath.c_str(), "r");
    if (f == nullptr)
        return;
    char line[256];
    int lineNo = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        ++lineNo;
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.empty() || l[0] == '#')
            continue;
        const size_t eq = l.find('=');
        if (eq == std::string::npos) {
            kernelConsole("station: %s:%d: expected key=value, line ignored", cfgPath.c_str(),
                          lineNo);
            continue;
        }
        const std::string key = l.substr(0, eq), val = l.substr(eq + 1);
        bool ok = true;
        if (key == "partnumber" || key == "serialnumber") {
            const Item& item = kItems[key == "partnumber" ? 3 : 4];
            ok = val.size() < item.size;  // room for the terminating NUL
            if (ok)
                std::strncpy(reinterpret_cast<char*>(s.rec + item.offset), val.c_str(), item.size);
        } else if (key == "mac") {
            ok = parseHex(val, s.rec + kItems[0].offset, 6);
        } else if (key == "romid") {
            ok = parseHex(val, s.rec + kRomIdOffset, 8);
        } else {
            kernelConsole("station: %s:%d: unknown key '%s', line ignored", cfgPath.c_str(), lineNo,
                          key.c_str());
            continue;
        }
        if (!ok) {
            kernelConsole("station: %s:%d: bad value for '%s', line ignored", cfgPath.c_str(),
                          lineNo, key.c_str());
        }
    }
    std::fclose(f);
}

bool save(Station& s);

// A text item: printable characters up to the first NUL, only NULs after it (all 16 bytes may
// be characters).
bool isText(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] >= 0x20 && p[i] < 0x7F)
        ++i;
    while (i < n && p[i] == 0)
        ++i;
    return i == n;
}

bool isNumber(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return !std::isnan(v);
}

// Why an image read from the file is not a station record, or null when it is one.
const char* refusal(const uint8_t* image, size_t size) {
    if (size != kRecordSize)
        return "wrong size";
    if (image[kMacFillOffset] != 0 || image[kMacFillOffset + 1] != 0)
        return "fill after the MAC address not zero";
    for (unsigned code : {3u, 4u}) {
        if (!isText(image + kItems[code].offset, kItems[code].size))
            return code == 3 ? "part number is no text" : "serial number is no text";
    }
    for (unsigned code : {2u, 10u}) {
        if (!isNumber(image + kItems[code].offset))
            return "temperature is no number";
    }
    return nullptr;
}

// Renames the refused file to the first free "<path>.refused[.n]"; the name, or empty when none
// could be made.
std::string putAside(const std::string& path) {
    for (int n = 0; n < 100; ++n) {
        // Built with snprintf: GCC 12 at -O3 warns falsely on "." + std::to_string(n).
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, n == 0 ? ".refused" : ".refused.%d", n);
        const std::string aside = path + suffix;
        if (::access(aside.c_str(), F_OK) == 0)
            continue;
        return std::rename(path.c_str(), aside.c_str()) == 0 ? aside : std::string();
    }
    return std::string();
}

// Reads the whole file (at most one byte more than a record, enough to tell the size): 0, the
// errno of a file that is there but cannot be read, or ENOENT when there is none.
int readImage(const std::string& path, uint8_t* image, size_t* size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return errno != 0 ? errno : EIO;
    *size = std::fread(image, 1, kRecordSize + 1, f);
    const int err = std::ferror(f) != 0 ? EIO : 0;
    std::fclose(f);
    return err;
}

// Loads the record of the current unit root once (lock held). A root without station.bin gets
// one made from station.cfg, which is read only then; so does a root whose station.bin is
// refused, after the refused file has been put aside.
void ensureLoaded(Station& s) {
    std::string path = unitRoot() + "/station.bin";
    if (s.loaded && path == s.path)
        return;
    s.path = path;
    s.loaded = true;
    s.refused = false;
    s.writesEnabled = true;
    uint8_t image[kRecordSize + 1];
    size_t size = 0;
    const int err = readImage(path, image, &size);
    if (err != ENOENT) {
        const char* why = err != 0 ? std::strerror(err) : refusal(image, size);
        if (why == nullptr) {
            std::memcpy(s.rec, image, sizeof s.rec);
            return;
        }
        s.refused = true;
        const std::string aside = putAside(path);
        kernelConsole("station: '%s' refused (%s), kept as '%s'; made anew from station.cfg",
                      path.c_str(), why, aside.empty() ? "(not kept)" : aside.c_str());
    }
    loadDefaults(s, unitRoot() + "/station.cfg");
    save(s);
}

// Replaces station.bin as a whole; a failure is reported with its cause and leaves the old file.
bool save(Station& s) {
    std::string tmp = s.path + ".new";
    if (!kernelWriteFileWhole(tmp, s.path, s.rec, sizeof s.rec)) {
        kernelConsole("station: writing '%s' failed: %s", s.path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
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
            *reinterpret_cast<uint8_t*>(args[3]) = s.loaded && !s.refused ? 1 : 0;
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
