/*
 * Exchanges small JSON objects with the telemetry modem over UDP. tele_json_start spawns two tasks
 * once: the sender builds an object of lap distance, position and ini file identity about every
 * second, the receiver hands each datagram to tele_json_receive. There JsonParse delivers one key
 * and value at a time, check turns known members into Pending entries, and apply writes them to
 * the status cells after the whole object has passed, so a refused object changes nothing.
 * mem_usage_1s stands apart and keeps the memory figures.
 */
#include "bus/tele_json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bc_socket.h"
#include "bus/chan_data.h"
#include "bus/tele_app.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/checksum.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int TASK_PRIORITY = 105;
constexpr size_t TASK_STACK = 65536;
constexpr int TASK_OPTIONS = 0x01000000;
constexpr size_t FIELD_SIZE = 100;

bool g_haveIni = false;
uint32_t g_iniCrc = 0, g_headerWord = 0;
uint8_t g_headerByte = 0;
uint64_t g_minFree = 0;
bool g_haveMin = false;
uint32_t g_memCalls = 0;

// A whole text of decimal digits with an optional sign, within 64 bits.
bool parseInt(const char* t, int64_t* out) {
    if (*t == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on failure but does not clear it on success, so an old value has to go
    // first. A number beyond 64 bits, such as 9223372036854775808, then shows as an error.
    errno = 0;
    const long long v = strtoll(t, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}
bool parseFloat(const char* t, double* out) {
    if (*t == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = strtod(t, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}
// Signs are turned away first because strtoull accepts a minus and returns the negated value as a
// large unsigned one. 1A2B gives 6699; more than eight significant digits exceed 32 bits and are
// refused.
bool parseHex(const char* t, uint32_t* out) {
    if (*t == '\0' || *t == '-' || *t == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(t, &end, 16);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}
// Two decimal numbers with one character between them (country code, network code).
bool parsePlmn(const char* t, uint32_t* out) {
    unsigned a = 0, b = 0;
    int n = 0;
    char sep = 0;
    // %n stores how many characters were read, so t[n] shows whether more follow. 262-01 gives 262
    // * 1000 + 1 = 262001. Without a separator, 26201 would match as 262, the character 0 and 1;
    // the digit test refuses it.
    if (sscanf(t, "%3u%c%3u%n", &a, &sep, &b, &n) != 3 || t[n] != '\0' ||
        (sep >= '0' && sep <= '9')) {
        return false;
    }
    *out = a * 1000u + b;
    return true;
}

// What a known member does to its variable; filled when checked, applied when the whole object
// passed.
struct Pending {
    // value is already limited to the range of its cell, so the casts in apply lose nothing; cell
    // is set for U16 alone.
    enum Kind { None, Plmn, Cid, Band, Cpu, Ping, Rsrp, U16 } kind = None;
    uint16_t* cell = nullptr;
    int64_t value = 0;
};

uint16_t* u16Cell(const char* key) {
    if (strcmp(key, "ethernet_in") == 0)
        return &cal_tele_modem_ethIn();
    if (strcmp(key, "ethernet_out") == 0)
        return &cal_tele_modem_ethOut();
    if (strcmp(key, "serial_in") == 0)
        return &cal_tele_modem_serIn();
    if (strcmp(key, "serial_out") == 0)
        return &cal_tele_modem_serOut();
    if (strcmp(key, "wan_in") == 0)
        return &cal_tele_modem_wanIn();
    if (strcmp(key, "wan_out") == 0)
        return &cal_tele_modem_wanOut();
    return nullptr;
}

// 1 checked, 0 not a key of ours, -1 refused.
int check(const char* key, const char* value, Pending* p) {
    int64_t i = 0;
    double f = 0;
    uint32_t u = 0;
    if (strcmp(key, "plmn") == 0) {
        if (!parsePlmn(value, &u))
            return -1;
        *p = {Pending::Plmn, nullptr, u};
    } else if (strcmp(key, "cid") == 0) {
        if (!parseHex(value, &u))
            return -1;
        *p = {Pending::Cid, nullptr, u};
    } else if (strcmp(key, "band") == 0) {
        if (!parseInt(value, &i))
            return -1;
        *p = {Pending::Band, nullptr, limit_int(i, 0, 255)};
    } else if (strcmp(key, "cpu_load") == 0) {
        if (!parseFloat(value, &f))
            return -1;
        // The cell counts in halves, and the fraction left after doubling is cut: 37.3 gives 74.6
        // and is stored as 74; 127.5 and above give 255.
        const float twice = 2.0f * static_cast<float>(f);
        *p = {Pending::Cpu, nullptr,
              twice <= 0 ? 0 : (twice >= 255 ? 255 : static_cast<int64_t>(twice))};
    } else if (strcmp(key, "ping") == 0) {
        // Steps of 5, rounded to the nearest: 42 gives 44 / 5 = 8 and 43 gives 45 / 5 = 9. The
        // upper test keeps i + 2 from overflowing.
        if (!parseInt(value, &i) || i > INT64_MAX - 2)
            return -1;
        *p = {Pending::Ping, nullptr, limit_int((i + 2) / 5, 0, 255)};
    } else if (strcmp(key, "rsrp") == 0) {
        // Shifted by 100 and limited to a signed byte: -95 is stored as 5, -140 as -40. The upper
        // test keeps the addition from overflowing.
        if (!parseInt(value, &i) || i > INT64_MAX - 100)
            return -1;
        *p = {Pending::Rsrp, nullptr, limit_int(i + 100, -128, 127)};
    } else if (uint16_t* cell = u16Cell(key)) {
        // A negative count is limited to 0, never wrapped into a large unsigned value.
        if (!parseInt(value, &i))
            return -1;
        *p = {Pending::U16, cell, limit_int(i, 0, 65535)};
    } else {
        // An unknown key is passed over and does not refuse the object, unlike a known key whose
        // value does not parse.
        return 0;
    }
    return 1;
}

void apply(const Pending& p) {
    switch (p.kind) {
        case Pending::Plmn:
            cal_tele_modem_plmn() = static_cast<uint32_t>(p.value);
            break;
        case Pending::Cid:
            cal_tele_modem_cid() = static_cast<uint32_t>(p.value);
            break;
        case Pending::Band:
            cal_tele_modem_band() = static_cast<uint8_t>(p.value);
            break;
        case Pending::Cpu:
            cal_tele_modem_cpuLoad() = static_cast<uint8_t>(p.value);
            break;
        case Pending::Ping:
            cal_tele_modem_ping() = static_cast<uint8_t>(p.value);
            break;
        case Pending::Rsrp:
            cal_tele_modem_rsrp() = static_cast<int8_t>(p.value);
            break;
        case Pending::U16:
            *p.cell = static_cast<uint16_t>(p.value);
            break;
        case Pending::None:
            break;
    }
}

}  // namespace

// Keeps the pointer and makes no copy, so the text has to outlive the parsing.
void JsonParse::setBuff(const char* text, uint32_t length) {
    start_ = text;
    read_ = text;
    length_ = length;
    position_ = 0;
    putBack_ = 0;
    state_ = 0;
    ended_ = false;
    junk_ = false;
}

// Hands out the put-back character first, if there is one; 0 in putBack_ means none. There is room
// for one character, so a caller may not put back two without a read between them. At the end of
// the text c is left unchanged.
bool JsonParse::getNextChar(char* c) {
    if (putBack_ != 0) {
        *c = static_cast<char>(putBack_);
        putBack_ = 0;
        return true;
    }
    if (position_ >= length_) {
        return false;
    }
    *c = *read_++;
    ++position_;
    return true;
}

bool JsonParse::numberChar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
}

// Reads a quoted text or, without an opening quote, a run of number characters; the first foreign
// character is put back for whoever reads next. The result tells whether such an end was seen, so
// a bare 12 at the very end of the input counts as incomplete.
bool JsonParse::parseString(char* out, size_t size) {
    size_t n = 0;
    char c = 0;
    // What does not fit is dropped but still read, so the parser keeps its place in the text. One
    // byte is kept for the terminator, and a size of 0 or 1 stores no characters.
    auto store = [&](char ch) {
        if (n + 1 < size) {
            out[n++] = ch;
        }
    };
    if (size > 0) {
        out[0] = '\0';
    }
    if (!getNextChar(&c)) {
        return false;
    }
    bool complete = false;
    if (c == '"') {
        while (getNextChar(&c)) {
            if (c == '"') {
                complete = true;
                break;
            }
            store(c);
            // An escaped character (an escaped quote among them) stays in the text.
            if (c == '\\' && getNextChar(&c)) {
                store(c);
            }
        }
    } else {
        putBackChar(c);
        while (getNextChar(&c)) {
            if (!numberChar(c)) {
                putBackChar(c);
                complete = true;
                break;
            }
            store(c);
        }
    }
    if (size > 0) {
        out[n] = '\0';
    }
    return complete;
}

bool JsonParse::awaitText(const char* text) {
    char c = 0;
    for (; *text != '\0'; ++text) {
        if (!getNextChar(&c) || c != *text) {
            return false;
        }
    }
    return true;
}

bool JsonParse::skipBlanks(char* c) {
    while (getNextChar(c)) {
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') {
            return true;
        }
    }
    return false;
}

// Reads one whole JSON value that starts with c, keeping nothing of it; false if it is not one.
bool JsonParse::skipValue(char c, int depth) {
    // Bounds the recursion, and with it the stack, for nested input; a value exactly at the limit
    // is still read.
    if (depth > JSON_SKIP_DEPTH) {
        return false;
    }
    if (c == '"') {
        putBackChar(c);
        char ignored[1];
        return parseString(ignored, sizeof ignored);
    }
    if (c == 't') {
        return awaitText("rue");
    }
    if (c == 'f') {
        return awaitText("alse");
    }
    if (c == 'n') {
        return awaitText("ull");
    }
    if (numberChar(c)) {
        putBackChar(c);
        char ignored[1];
        return parseNumber(ignored, sizeof ignored);
    }
    if (c != '[' && c != '{') {
        return false;
    }
    const char close = c == '[' ? ']' : '}';
    if (!skipBlanks(&c)) {
        return false;
    }
    if (c == close) {
        return true;
    }
    // Each pass starts with c on the first character of an element. After a comma another element
    // has to follow: in [1,] the closing bracket reaches skipValue, which refuses it. In
    // [1,{"a":2}] at depth 0, the 1 and the object are read at depth 1, the key and the 2 at depth
    // 2.
    for (;;) {
        if (close == '}') {
            // A member: its key, a colon and its value.
            if (c != '"' || !skipValue(c, depth + 1) || !skipBlanks(&c) || c != ':' ||
                !skipBlanks(&c)) {
                return false;
            }
        }
        if (!skipValue(c, depth + 1) || !skipBlanks(&c)) {
            return false;
        }
        if (c == close) {
            return true;
        }
        if (c != ',' || !skipBlanks(&c)) {
            return false;
        }
    }
}

// A number text, with the exponent JSON allows after its digits.
bool JsonParse::parseNumber(char* out, size_t size) {
    if (!parseString(out, size)) {
        return false;
    }
    char c = 0;
    if (!getNextChar(&c)) {
        return false;
    }
    if (c != 'e' && c != 'E') {
        putBackChar(c);
        return true;
    }
    // For 1.5e-3 the first parseString stops at the e with 1.5 stored, the e is added here and the
    // second call puts -3 behind it. If the buffer is full, the rest is read and dropped.
    size_t n = strlen(out);
    if (n + 1 < size) {
        out[n++] = c;
        out[n] = '\0';
    }
    return parseString(out + n, size - n);
}

// Moves to the next state on the wanted character; any other is dropped and the state stays, so
// the loop in getNext comes back here. False means that the text has ended.
bool JsonParse::awaitChar(char wanted, uint32_t next) {
    char c = 0;
    if (!getNextChar(&c))
        return false;
    if (c == wanted)
        state_ = next;
    return true;
}

// Gives one member per call and keeps its state between calls: 0 before the opening brace, 1 key,
// 2 colon, 3 value, 4 after a value. False stands for the end of the object as well as for an
// error, so the caller has to ask ended() and junk() afterwards.
bool JsonParse::getNext(char* key, size_t keySize, char* value, size_t valueSize) {
    char c = 0;
    for (;;) {
        switch (state_) {
            case 0:
                if (!awaitChar('{', 1))
                    return false;
                break;
            case 1:
                if (!parseString(key, keySize))
                    return false;
                state_ = 2;
                break;
            case 2:
                if (!awaitChar(':', 3))
                    return false;
                break;
            case 3:
                if (!getNextChar(&c))
                    return false;
                if (c == 't' || c == 'f' || c == 'n' || c == '[' || c == '{') {
                    // Literals, arrays and objects carry nothing the unit reads: an empty value.
                    if (!skipValue(c, 0)) {
                        junk_ = true;
                        return false;
                    }
                    if (valueSize > 0) {
                        value[0] = '\0';
                    }
                } else {
                    putBackChar(c);
                    if (!(c == '"' ? parseString(value, valueSize) : parseNumber(value, valueSize)))
                        return false;
                }
                state_ = 4;
                return true;
            default:
                if (!getNextChar(&c))
                    return false;
                if (c == '}') {
                    ended_ = true;
                    return false;
                }
                if (c == ',') {
                    state_ = 1;
                } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    junk_ = true;
                }
                break;
        }
    }
}

int64_t limit_int(int64_t value, int64_t low, int64_t high) {
    return value < low ? low : (value > high ? high : value);
}
uint64_t limit_uint(uint64_t value, uint64_t low, uint64_t high) {
    return value < low ? low : (value > high ? high : value);
}

// Returns 1 if the object was accepted, even one without a known member, and 0 if nothing of it
// was applied.
int tele_json_receive(const char* text, size_t length) {
    JsonParse p;
    p.setBuff(text, static_cast<uint32_t>(length));
    char key[FIELD_SIZE], value[FIELD_SIZE];
    Pending pending[32];
    size_t n = 0;
    while (p.getNext(key, sizeof key, value, sizeof value)) {
        Pending one;
        const int r = check(key, value, &one);
        if (r < 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "tele_task_JSON_rx: member %s refused, value '%.32s'", key,
                          value);
            return 0;
        }
        // Known members beyond the 32nd are still checked but not kept.
        if (r > 0 && n < std::size(pending)) {
            pending[n++] = one;
        }
    }
    // The loop also ends when a datagram breaks off in the middle of the object; without this test
    // its first members would be applied.
    if (!p.ended() || p.junk()) {
        SYSLOGX_FLOOD(LOG_ERR_P, "tele_task_JSON_rx: malformed object of %d bytes refused",
                      static_cast<int>(length));
        return 0;
    }
    // Applied in the order received, so of a repeated key the last one stands.
    for (size_t i = 0; i < n; ++i) {
        apply(pending[i]);
    }
    return 1;
}

void tele_json_setIdentity(bool haveFnxIni, uint32_t crc, uint32_t headerWord, uint8_t headerByte) {
    g_haveIni = haveFnxIni;
    g_iniCrc = crc;
    g_headerWord = headerWord;
    g_headerByte = headerByte;
}

// Returns the length without the terminator. Channels without a value are left out, so an object
// with nothing to tell is {} with length 2, which the sender does not send.
size_t tele_json_build(char* out, size_t size) {
    const tele_config* cfg = tele_getConfig();
    size_t n = 0;
    bool first = true;
    auto add = [&](const char* text) {
        // snprintf returns the length the whole text would need, so n is held at size - 1 when the
        // text was cut; a further call then finds room for the terminator alone.
        const int w = snprintf(out + n, n < size ? size - n : 0, "%s%s", first ? "" : ",", text);
        if (w > 0) {
            n = n + static_cast<size_t>(w) < size ? n + static_cast<size_t>(w) : size - 1;
        }
        first = false;
    };
    char member[128];
    double v = 0;
    n = 0;
    if (size < 3) {
        return 0;
    }
    out[n++] = '{';
    out[n] = '\0';
    if (cfg->lapdist_chan != nullptr && chan_meas_getValue(cfg->lapdist_chan, &v, nullptr) != 0) {
        // Half is added and the fraction cut: 1234.6 becomes 1235. The limits come before the
        // cast, because casting a non-finite or too large value is undefined.
        const double d = v + 0.5;
        const unsigned long u = d <= 0 || !std::isfinite(d) ? 0ul
                                : d >= 4294967295.0         ? 4294967295ul
                                                            : static_cast<unsigned long>(d);
        snprintf(member, sizeof member, "\"lapdist\":%lu", u);
        add(member);
    }
    if (cfg->lat_chan != nullptr && chan_meas_getValue(cfg->lat_chan, &v, nullptr) != 0) {
        snprintf(member, sizeof member, "\"gps_lat\":%.6f",
                 static_cast<double>(static_cast<float>(v)));
        add(member);
    }
    if (cfg->lon_chan != nullptr && chan_meas_getValue(cfg->lon_chan, &v, nullptr) != 0) {
        snprintf(member, sizeof member, "\"gps_long\":%.6f",
                 static_cast<double>(static_cast<float>(v)));
        add(member);
    }
    if (g_haveIni) {
        snprintf(member, sizeof member, "\"fnx_ini_crc\":%u, \"prjcode\":%u, \"sw_id\":%u",
                 static_cast<unsigned>(g_iniCrc), static_cast<unsigned>(g_headerWord),
                 static_cast<unsigned>(g_headerByte));
        add(member);
    }
    // A text that was cut fills the buffer and gets no closing brace.
    if (n + 1 < size) {
        out[n++] = '}';
    }
    out[n] = '\0';
    return n;
}

void tele_task_JSON_tx() {
    const tele_config* cfg = tele_getConfig();
    chan_meas_setup(cfg->lapdist_chan, 3, 7);
    chan_meas_setup(cfg->lat_chan, 3, 7);
    chan_meas_setup(cfg->lon_chan, 3, 7);
    const int fd = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        syslogx(LOG_ERR_152_P, "tele_task_JSON(): Create UDP Tx Socket failed");
        return;
    }
    // The task ends here for good: tele_json_start spawns it once, so a later start with an
    // address does not bring it back.
    if (cfg->target_addr == 0) {
        syslogx(LOG_INFO_152_P, "tele_task_JSON(): no IpAddress configured, no AUTO-FNX-INI");
        return;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = cfg->target_addr;
    dest.sin_port = htons(TELE_JSON_TX_PORT);
    uint32_t len = 0;
    char* ini = fload("cfg:/fnx.ini", &len);
    if (ini == nullptr) {
        syslogx(LOG_DEBUG_P, "tele_task_JSON(): NO fnx.ini found!");
        tele_json_setIdentity(false, 0, cfg->header_word, cfg->header_byte);
    } else {
        const uint32_t crc = crc32_bsd(reinterpret_cast<const uint8_t*>(ini), len);
        free(ini);
        syslogx(LOG_DEBUG_P, "tele_task_JSON(): fnx.ini found, checksum : 0x%08x", crc);
        tele_json_setIdentity(true, crc, cfg->header_word, cfg->header_byte);
    }
    char out[512];
    for (;;) {
        const size_t n = tele_json_build(out, sizeof out);
        if (n > 2) {
            const ssize_t sent =
                sendto(fd, out, n, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
            if (sent != static_cast<ssize_t>(n)) {
                SYSLOGX_FLOOD(LOG_ERR_P, "tele_task_JSON: could not send data on udp port Bytes %d",
                              static_cast<int>(n));
            }
        }
        // sysClkRateGet gives the ticks in a second, so the task sleeps for about one second
        // between objects.
        taskDelay(sysClkRateGet());
    }
}

void tele_task_JSON_rx() {
    const int fd = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        syslogx(LOG_ERR_152_P, "tele_task_JSON_rx: Create UDP Rx Socket failed (tele rx JSON)");
        return;
    }
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        syslogx(LOG_ERR_152_P, "tele_task_JSON_rx: Setting SO_REUSEPORT option failed");
    }
    // The own address, not any: another unit of the same host binds the same port (the socket
    // shares it), and the modem's datagrams to this unit must not be handed to that one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(AppMan_getIPv4Addr());
    a.sin_port = htons(TELE_JSON_RX_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_ERR_152_P, "tele_task_JSON_rx: Socket bind Rx failed (tele rx JSON), %s",
                strerror(errno));
        bcSocket_close(fd);
        return;
    }
    char buf[TELE_JSON_RX_MAX];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // An empty datagram gives 0 and does not end the task; the loop is left at shutdown.
        if (n <= 0) {
            if (bcSocket_isShutdown()) {
                return;
            }
            continue;
        }
        // One byte is kept for the terminator, though the parser goes by the length. A datagram
        // that fills the buffer loses its last byte, and if the closing brace goes with it the
        // object is refused.
        const size_t keep =
            static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
        buf[keep] = '\0';
        tele_json_receive(buf, keep);
    }
}

int tele_json_start() {
    static bool started = false;
    if (started) {
        return 1;
    }
    // Set before the spawns and not cleared again, so later calls create no second pair of tasks,
    // whatever the spawns gave.
    started = true;
    int ok = 1;
    if (taskSpawn("r_teleTxJSON", TASK_PRIORITY, TASK_OPTIONS, TASK_STACK, tele_task_JSON_tx) ==
        nullptr) {
        syslogx(LOG_ERR_P, "tele_app_start(): could not start tele_task_JSON_tx");
        ok = 0;
    }
    if (taskSpawn("r_teleRxJSON", TASK_PRIORITY, TASK_OPTIONS, TASK_STACK, tele_task_JSON_rx) ==
        nullptr) {
        syslogx(LOG_ERR_P, "tele_app_start(): could not start tele_task_JSON_rx");
        ok = 0;
    }
    return ok;
}

void mem_usage_1s() {
    MEM_PART_STATS s{};
    // On failure the cells keep their last figures and the call is not counted.
    if (memInfoGet(&s) != OK) {
        return;
    }
    cal_mem_free_mb() = static_cast<float>(s.numBytesFree) * (1.0f / 1048576.0f);
    cal_mem_biggest_free_blk_mb() = static_cast<float>(s.maxBlockSizeFree) * (1.0f / 1048576.0f);
    // Each 60th call compares, and a line is logged if free memory is below the lowest logged so
    // far; the first comparison logs in any case. With 50, 48 and 49 MB free at calls 60, 120 and
    // 180, the first two are logged.
    if (++g_memCalls % 60 == 0 && (!g_haveMin || s.numBytesFree < g_minFree)) {
        syslogx(LOG_INFO_P, "memory usage: %6.2f MB free, biggest free block %6.2f MB",
                static_cast<double>(cal_mem_free_mb()),
                static_cast<double>(cal_mem_biggest_free_blk_mb()));
        g_minFree = s.numBytesFree;
        g_haveMin = true;
    }
}
