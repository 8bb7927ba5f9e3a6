// NMEA 0183 framing, checksum and sentence parsers. A line is at most GPS_LINE_MAX characters, so
// the body copy and the field list live in fixed buffers; every number is read with a bounded digit
// count, so no field can overflow a value.
#include "inputs/gps_nmea.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "frame/cal_layout.h"
#include "frame/syslogx.h"

namespace {

// One received line is turned into GPS state and published values. gps_parse finds the sentence
// between "$" and "*", copies its body, verifies the checksum and hands the copy to the parser of
// its type, which cuts it at the commas and checks its numbers before it stores anything. The
// nmea_info record lives on between sentences: many empty fields keep earlier values, and the
// satellites named by GSA mark the table that GSV fills. RMC, GGA and VTG publish their values at
// once. Nothing here locks the record, so the caller must hold its mutex, as gps_task does.
struct StrMap {
    uint32_t type;
    char code[8];
};
// The order is the search order of gps_parse: it starts at entry 1 and the first code found in the
// body decides the type.
constexpr StrMap nmeaPACKStrMap[8] = {
    {GPNON, ""},    {GPTXT, "TXT"}, {GPRMC, "RMC"}, {GPVTG, "VTG"},
    {GPGGA, "GGA"}, {GPGSA, "GSA"}, {GPGSV, "GSV"}, {GPGLL, "GLL"},
};

// A body has fewer commas than this, so a field array of this size holds the fields of any line
// gps_parse accepts.
constexpr int kFieldsMax = GPS_LINE_MAX + 2;
// The largest value, 999999999, also fits the int32_t into which scanU stores its result.
constexpr int kDigitsMax = 9;  // fits a u32 without overflow

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHex(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A field that carries a value: an empty last field (a delimiter at the very end) is as absent
// as an empty inner one, so that it keeps the previous value instead of reading as 0.
bool present(const char* f) {
    return f != nullptr && *f != '\0';
}

// A decimal number as NMEA fields carry it: an optional sign, digits, an optional point and
// digits, at least one digit in all.
bool isNumber(const char* t) {
    if (*t == '-' || *t == '+') {
        ++t;
    }
    int digits = 0;
    for (; isDigit(*t); ++t) {
        ++digits;
    }
    if (*t == '.') {
        for (++t; isDigit(*t); ++t) {
            ++digits;
        }
    }
    // "-12.5", ".5" and "5." pass; "-", "." and "1e3" do not, so fields checked here carry no
    // exponent.
    return digits > 0 && *t == '\0';
}

// The length is not limited here: a number of ten digits passes, and it is scanU that then refuses
// it.
bool isUnsigned(const char* t) {
    if (!isDigit(*t)) {
        return false;
    }
    while (isDigit(*t)) {
        ++t;
    }
    return *t == '\0';
}

// A field that is there but holds no number makes the whole sentence invalid: read as 0 it
// would be published as a value (a latitude 0 with a fix). Checked before anything is stored.
bool numbersValid(char** f, std::initializer_list<int> decimals, std::initializer_list<int> counts,
                  const char* tag) {
    // Both lists hold field indexes, where 0 is the field after the sentence name. The caller must
    // have checked the field count first, since the indexes are used unchecked.
    for (const bool decimal : {true, false}) {
        for (const int i : decimal ? decimals : counts) {
            if (present(f[i]) && !(decimal ? isNumber(f[i]) : isUnsigned(f[i]))) {
                syslogx(LOG_ERR_P, "%s: invalid number token :%s ", tag, f[i]);
                return false;
            }
        }
    }
    return true;
}

bool prnInUse(const nmea_info* info, int32_t prn) {
    // 0 marks an empty slot in inuse_prn, so an unknown satellite number must not match it.
    if (prn <= 0) {
        return false;
    }
    for (const int32_t p : info->inuse_prn) {
        if (p == prn) {
            return true;
        }
    }
    return false;
}

// "%u" with at most kDigitsMax digits: 1 and the value; 0 when no digit starts the text; -1 for an
// empty text; a longer digit string does not scan (0) instead of overflowing.
int scanU(const char* s, int32_t* out) {
    // out is written only when the result is 1, so callers keep their earlier value on failure.
    // Text after the digits is ignored: "12.5" gives 12.
    if (s == nullptr || *s == '\0') {
        return -1;
    }
    if (!isDigit(*s)) {
        return 0;
    }
    uint32_t v = 0;
    int n = 0;
    for (; isDigit(s[n]); ++n) {
        if (n == kDigitsMax) {
            return 0;
        }
        v = v * 10 + static_cast<uint32_t>(s[n] - '0');
    }
    *out = static_cast<int32_t>(v);
    return 1;
}

// "%02u": up to two digits; advances s. False when no digit.
bool scan2(const char*& s, int32_t* out) {
    if (!isDigit(*s)) {
        return false;
    }
    int32_t v = *s++ - '0';
    if (isDigit(*s)) {
        v = v * 10 + (*s++ - '0');
    }
    *out = v;
    return true;
}

// "%02u%02u%02u" into three values; the number of values read.
int scan222(const char* s, int32_t* a, int32_t* b, int32_t* c) {
    // The values are collected here first, so that a, b and c change only when all three were
    // read: "1234" returns 2 and leaves them alone.
    int32_t v[3];
    int n = 0;
    while (n < 3 && scan2(s, &v[n])) {
        ++n;
    }
    if (n == 3) {
        *a = v[0];
        *b = v[1];
        *c = v[2];
    }
    return n;
}

// Hex checksum "%02X": 1 and the value, else 0 (-1 for an empty text).
int scanHex2(const char* s, unsigned* out) {
    if (*s == '\0') {
        return -1;
    }
    unsigned v = 0;
    int n = 0;
    // One digit is enough and anything after the second is ignored: "4A" gives 4 * 16 + 10 = 74.
    for (; n < 2; ++n) {
        const char c = s[n];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        v = v * 16 + d;
    }
    if (n == 0) {
        return 0;
    }
    *out = v;
    return 1;
}

// The UTC time field of RMC and GGA.
void parseUtc(const char* f, nmea_info* info, const char* tag) {
    const size_t len = std::strlen(f);
    // Accepted are hhmmss alone or with a point and one to three decimals, thus lengths 6 and 8 to
    // 10. Whatever is refused in this method leaves the earlier time in place.
    if (len != 6 && (len < 8 || len > 10)) {
        syslogx(LOG_ERR_P, "%s: UTC parse error :%s ", tag, f);
        return;
    }
    int32_t h = 0, m = 0, s = 0, frac = 0;
    int n = scan222(f, &h, &m, &s);
    if (len > 6 && n == 3) {
        // The count 4 stands for a fraction that was read as well; the next check demands it for
        // every text longer than six characters.
        n = f[6] == '.' && scanU(f + 7, &frac) == 1 ? 4 : n;
    }
    if (n != (len == 6 ? 3 : 4)) {
        syslogx(LOG_ERR_P, "%s error sscanf %d", tag, n);
        return;
    }
    // Second 60 is the leap second UTC inserts; anything past a clock's range is no time.
    if (h > 23 || m > 59 || s > 60) {
        syslogx(LOG_ERR_P, "%s: UTC parse error :%s ", tag, f);
        return;
    }
    info->hour = h;
    info->min = m;
    info->sec = s;
    if (len > 6) {
        // The factor brings the decimals to thousandths and 0.1 makes hundredths of them: ".5"
        // gives 5 * 100 * 0.1 = 50, ".25" gives 25, and ".123" gives 12 after truncation.
        const double F = len == 8 ? 100.0 : (len == 9 ? 10.0 : 1.0);
        info->hsec = static_cast<int32_t>(frac * F * 0.1);
    }
}

uint16_t splitBody(char* body, char** fields) {
    return gps_strtok(body, fields, kFieldsMax, ',');
}

// Uses the monotonic clock because gps_output_cycle compares this stamp with rtosMonoNs to detect
// a lost stream.
void stamp(nmea_info* info) {
    const uint64_t ns = rtosMonoNs();
    info->last_sec = static_cast<int32_t>(ns / 1000000000u);
    info->last_nsec = static_cast<int32_t>(ns % 1000000000u);
}

}  // namespace

bool gps_ends_sentence(const char* text, int n) {
    // The shortest match is "$" followed by "*" and two hex digits. Only the first n characters
    // are looked at, so the text need not be terminated, as in readLine.
    if (n < 4 || text[n - 3] != '*' || !isHex(text[n - 2]) || !isHex(text[n - 1])) {
        return false;
    }
    return std::memchr(text, '$', static_cast<size_t>(n - 3)) != nullptr;
}

// Cuts the text in place and returns the number of delimiters. What stands before the first one,
// the sentence name, is no field: "GPVTG,1,,T" returns 3 with "1", nullptr and "T".
uint16_t gps_strtok(char* text, char** fields, uint16_t max, char delimiter) {
    uint16_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == delimiter) {
            ++n;
        }
    }
    // Counting comes before cutting, so a text with too many fields is returned unchanged and
    // nothing is written past the array.
    if (n > max) {
        return 0;
    }
    uint16_t k = 0;
    for (char* p = text; *p; ++p) {
        if (*p == delimiter) {
            *p = '\0';
            // An inner empty field becomes nullptr, but an empty last one points to the
            // terminator; present() treats both as absent. The next delimiter is still in place
            // here because the loop cuts from left to right.
            fields[k++] = p[1] == delimiter ? nullptr : p + 1;
        }
    }
    return n;
}

// Null and any text with a character other than a digit give 0, which a caller cannot tell from a
// real 0.
uint32_t gps_strtol(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    uint32_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (!isDigit(*p)) {
            return 0;
        }
        v = v * 10 + static_cast<uint32_t>(*p - '0');  // unsigned: wraps, never undefined
    }
    return v;
}

// Writes into the text: it is cut at "e" and at the point. "-12.5e1" becomes 12 and 0.5 with
// factor 10, thus -125.
double gps_strtod(char* text, const char* name) {
    if (text == nullptr) {
        return 0.0;
    }
    bool neg = false;
    if (*text == '-') {
        neg = true;
        ++text;
    } else if (*text == '+') {
        ++text;
    }
    // The exponent is cut off first, so that the search for the point sees the mantissa only.
    char* e = std::strchr(text, 'e');
    if (e != nullptr) {
        *e++ = '\0';
    }
    char* dot = std::strchr(text, '.');
    if (dot != nullptr) {
        *dot++ = '\0';
    }
    // The integer part: any number of digits, accumulated in double precision.
    double ip = 0.0;
    if (!isDigit(*text)) {
        syslogx(LOG_ERR_P, "gps_strtod error sscanf (1) %s: %s", name, text);
    } else {
        for (const char* p = text; isDigit(*p); ++p) {
            ip = ip * 10.0 + (*p - '0');
        }
    }
    double factor = 1.0;
    if (e != nullptr) {
        bool eneg = false;
        if (*e == '-' || *e == '+') {
            eneg = *e == '-';
            ++e;
        }
        int32_t ex = 0;
        if (scanU(e, &ex) != 1) {
            syslogx(LOG_ERR_P, "gps_strtod error sscanf (2) %s: %s", name, e);
            ex = 0;
        }
        factor = std::pow(eneg ? 0.1 : 10.0, ex);
    }
    double fraction = 0.0;
    if (dot != nullptr) {
        // Digits beyond the ninth are below the resolution of any field and are dropped.
        int digits = 0;
        uint32_t fv = 0;
        if (!isDigit(*dot)) {
            if (*dot != '\0') {
                syslogx(LOG_ERR_P, "gps_strtod error sscanf (3) %s: %s", name, dot);
            }
        } else {
            for (const char* p = dot; isDigit(*p) && digits < kDigitsMax; ++p, ++digits) {
                fv = fv * 10 + static_cast<uint32_t>(*p - '0');
            }
        }
        // The digit count carries the scale, so leading zeros keep their weight: "05" is 5 * 0.01
        // = 0.05.
        fraction = fv * std::pow(0.1, digits);
    }
    const double r = factor * (ip + fraction);
    return neg ? -r : r;
}

float gps_strtof(char* text, const char* name) {
    return static_cast<float>(gps_strtod(text, name));
}

// Converts degrees and minutes written as ddmm.mmmm to decimal degrees: 4807.038 becomes 48.07038,
// and 48 + 0.07038 * 100 / 60 is about 48.1173.
double gps_degrees(double v) {
    const double x = v * 0.01;
    // Rounding towards zero keeps the minutes on the same side as the degrees, so a southern or
    // western value converts as the mirror image of its positive one.
    const double w = x >= 0 ? std::floor(x) : std::ceil(x);
    return w + (x - w) * 1.6666666666666667;
}

// Clears the whole record including the mutex handle, so it must run before the mutex is created,
// as in gps_init.
void gps_nmea_data_reset(nmea_info* info) {
    std::memset(info, 0, sizeof *info);
    // The year counts from 1900 and the month from 0, so the cleared record stands for the first
    // of January 2000.
    info->year = 100;
    info->day = 1;
    info->fix = 1;
    info->PDOP = info->HDOP = info->VDOP = 100.0;
    info->domains = 1;
    info->domain[0] = nmea_domain_t{0, 0, GPS_SAT_MAX};
    // -1 keeps the time-out check of gps_output_cycle disarmed until the first stamp.
    info->last_sec = -1;
}

// Latitude, N/S, longitude, E/W from four consecutive fields; empty fields keep the values.
static void parsePosition(char** f, nmea_info* info, const char* tag, const char* latName,
                          const char* lonName) {
    // The record keeps the ddmm.mmmm form of the sentence; gps_degrees is applied only on
    // publication.
    if (f[0]) {
        info->lat = gps_strtod(f[0], latName);
    }
    // The sign comes from the letter, so the number must be stored before it: "4807.038" with "S"
    // ends as -4807.038.
    if (f[1]) {
        if (f[1][0] == 'S') {
            info->lat = -info->lat;
        } else if (f[1][0] != 'N') {
            syslogx(LOG_ERR_P, "%s: invalid hemisphere token NS :%s ", tag, f[1]);
        }
    }
    if (f[2]) {
        info->lon = gps_strtod(f[2], lonName);
    }
    if (f[3]) {
        if (f[3][0] == 'W') {
            info->lon = -info->lon;
        } else if (f[3][0] != 'E') {
            syslogx(LOG_ERR_P, "%s: invalid hemisphere token EW :%s ", tag, f[3]);
        }
    }
}

// Fields used: 0 time, 1 status, 2 to 5 position, 6 speed, 7 direction, 8 date. Too few fields or
// a bad number return GPS_PARSE_ERROR before the record is touched.
uint16_t gps_RMC(char* body, nmea_info* info) {
    char* f[kFieldsMax];
    const uint16_t n = splitBody(body, f);
    if (n < 11) {
        syslogx(LOG_ERR_P, "gps_GPRMC: error element count :%u ", static_cast<unsigned>(n));
        return GPS_PARSE_ERROR;
    }
    if (!numbersValid(f, {2, 4, 6, 7}, {}, "gps_GPRMC")) {
        return GPS_PARSE_ERROR;
    }
    if (f[0]) {
        parseUtc(f[0], info, "gps_GPRMC");
    }
    if (f[1]) {
        // "A" without a position is no fix: the receiver has nothing to publish.
        if (f[1][0] == 'A' && (f[2] == nullptr || f[4] == nullptr)) {
            info->sig = 0;
            info->fix = 1;
        } else if (f[1][0] == 'A') {
            // RMC only lifts "no fix" to the lowest valid value. A better sig from GGA or fix from
            // GSA stays: a fix of 3 is not lowered to 2.
            if (info->sig == 0) {
                info->sig = 1;
            }
            if (info->fix == 1) {
                info->fix = 2;
            }
        } else if (f[1][0] == 'V') {
            info->sig = 0;
            info->fix = 1;
        } else {
            syslogx(LOG_ERR_P, "gps_GPRMC: invalid status token AV :%s ", f[1]);
        }
    }
    parsePosition(f + 2, info, "gps_GPRMC", "RMC lat", "RMC long");
    if (f[6]) {
        // Knots to km/h, the unit VTG delivers directly: 10 knots are stored as 18.52.
        info->speed = gps_strtod(f[6], "RMC speed") * 1.852;
    }
    if (f[7]) {
        info->direction = gps_strtod(f[7], "RMC dir");
    }
    if (f[8]) {
        int32_t d = 0, m = 0, y = 0;
        // The order is day, month, two-digit year. The year is taken as 20yy: 24 is stored as 124
        // and published as 2024.
        const int k = scan222(f[8], &d, &m, &y);
        if (k != 3) {
            syslogx(LOG_ERR_P, "gps_GPRMC error sscanf %d", k);
        } else if (d < 1 || d > 31 || m < 1 || m > 12) {
            syslogx(LOG_ERR_P, "gps_GPRMC: date parse error :%s ", f[8]);
        } else {
            // Only a complete date is taken: a malformed one must not move the date again.
            info->day = d;
            info->mon = m - 1;
            info->year = y + 100;
        }
    }
    // Published with status "V" too. Whether there is a fix is told by sig and fix, which
    // gps_output_cycle publishes.
    gps_outputRMC(info);
    return 0;
}

// Fields used: 0 time, 1 to 4 position, 5 sig, 6 satellites in use, 7 HDOP, 8 altitude and 9 its
// unit.
uint16_t gps_GGA(char* body, nmea_info* info) {
    char* f[kFieldsMax];
    const uint16_t n = splitBody(body, f);
    if (n < 14) {
        syslogx(LOG_ERR_P, "gps_GPGGA: error element count :%u ", static_cast<unsigned>(n));
        return GPS_PARSE_ERROR;
    }
    if (!numbersValid(f, {1, 3, 7, 8}, {5, 6}, "gps_GPGGA")) {
        return GPS_PARSE_ERROR;
    }
    if (f[0]) {
        parseUtc(f[0], info, "gps_GPGGA");
    }
    parsePosition(f + 1, info, "gps_GPGGA", "GGA lat", "GGA long");
    for (int i = 5; i <= 6; ++i) {
        if (f[i]) {
            // numbersValid has let only digits through, so this fails just for more than nine
            // digits, and the earlier value then stays.
            const int k = scanU(f[i], i == 5 ? &info->sig : &info->satinuse);
            if (k != 1) {
                syslogx(LOG_ERR_P, "gps_GPGGA error sscanf %d", k);
            }
        }
    }
    if (f[7]) {
        info->HDOP = gps_strtod(f[7], "GGA hdop");
    }
    if (f[8]) {
        info->elv = gps_strtod(f[8], "GGA alt");
    }
    if (f[9] && f[9][0] != 'M') {
        syslogx(LOG_ERR_P, "gps_GPGGA: invalid unit for elevation token :%s ", f[9]);
    }
    // A fix quality without a satellite in use or without a position is no fix.
    if (info->sig != 0 && ((f[6] && info->satinuse == 0) || f[1] == nullptr || f[3] == nullptr)) {
        info->sig = 0;
    }
    gps_outputGGA(info);
    return 0;
}

uint16_t gps_VTG(char* body, nmea_info* info) {
    char* f[kFieldsMax];
    const uint16_t n = splitBody(body, f);
    if (n < 8) {
        syslogx(LOG_ERR_P, "gps_GPVTG: error element count :%u ", static_cast<unsigned>(n));
        return GPS_PARSE_ERROR;
    }
    if (!numbersValid(f, {0, 2, 6}, {}, "gps_GPVTG")) {
        return GPS_PARSE_ERROR;
    }
    static constexpr char units[4] = {'T', 'M', 'N', 'K'};
    for (int u = 0; u < 4; ++u) {
        // The unit letters sit in the odd fields 1, 3, 5 and 7. A wrong one is logged, but the
        // sentence is still used.
        const char* t = f[2 * u + 1];
        if (t != nullptr && t[0] != units[u]) {
            syslogx(LOG_ERR_P, "gps_GPVTG: invalid token :%s ", t);
        }
    }
    if (f[0]) {
        info->direction = gps_strtod(f[0], "VTG dir");
    }
    if (f[2]) {
        info->declination = gps_strtod(f[2], "VTG decl");
    }
    // Field 6 is already in km/h and needs no factor; the knots in field 4 are not used.
    if (f[6]) {
        info->speed = gps_strtod(f[6], "VTG speed");
    }
    gps_outputVTG(info);
    return 0;
}

// Fields used: 1 fix, 2 to 13 satellite numbers, 14 to 16 the dilutions. Fields beyond these are
// tolerated.
uint16_t gps_GSA(char* body, nmea_info* info) {
    char* f[kFieldsMax];
    const uint16_t n = splitBody(body, f);
    if (n < 17) {
        syslogx(LOG_ERR_P, "gps_GPGSA: error element count :%u ", static_cast<unsigned>(n));
        return GPS_PARSE_ERROR;
    }
    if (!numbersValid(f, {14, 15, 16}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, "gps_GPGSA")) {
        return GPS_PARSE_ERROR;
    }
    if (f[1]) {
        const int k = scanU(f[1], &info->fix);
        if (k != 1) {
            syslogx(LOG_ERR_P, "gps_GPGSA error sscanf %d", k);
        }
    }
    // The marks are rebuilt from each sentence, so the latest GSA alone decides which satellites
    // count as in use.
    for (nmea_sat_t& s : info->sat) {
        s.in_use = 0;
    }
    for (int i = 2; i < 14; ++i) {
        info->inuse_prn[i - 2] = 0;
        if (f[i] == nullptr) {
            continue;
        }
        int32_t prn = 0;
        const int k = scanU(f[i], &prn);
        if (k != 1) {
            syslogx(LOG_ERR_P, "gps_GPGSA error sscanf %d", k);
            prn = 0;
        }
        // Kept beside the marks so that gps_GSV can also mark satellites that enter the table
        // after this sentence.
        info->inuse_prn[i - 2] = prn;
        for (nmea_sat_t& s : info->sat) {
            // 0 is excluded because cleared table entries have id 0 and would be marked as in use.
            if (prn != 0 && s.id == prn) {
                s.in_use = 1;
                break;
            }
        }
    }
    if (present(f[14])) {
        info->PDOP = gps_strtod(f[14], "GSA pdop");
    }
    if (present(f[15])) {
        info->HDOP = gps_strtod(f[15], "GSA hdop");
    }
    // The test must be present() and not just for nullptr: field 16 can be the last one, and when
    // empty it would be read as 0 instead of keeping the earlier VDOP.
    if (present(f[16])) {
        info->VDOP = gps_strtod(f[16], "GSA vdop");
    }
    return 0;
}

// Fields 0 to 2 are the number of sentences, this sentence's number and the satellites in view;
// then come blocks of four. All refusals happen before the record is changed.
uint16_t gps_GSV(char* body, nmea_info* info) {
    char* f[kFieldsMax];
    const uint16_t n = splitBody(body, f);
    if (n < 3) {
        syslogx(LOG_ERR_P, "gps_GPGSV: error element count :%u ", static_cast<unsigned>(n));
        return GPS_PARSE_ERROR;
    }
    int32_t total = 0, number = 0;
    if (f[0]) {
        const int k = scanU(f[0], &total);
        if (k != 1) {
            syslogx(LOG_ERR_P, "gps_GPGSV 1 error sscanf %d", k);
        }
    }
    // Without a sentence number the blocks have no place in the table: refused.
    if (f[1] == nullptr) {
        syslogx(LOG_ERR_P, "gps_GPGSV: invalid sentence # token :%s ", "");
        return GPS_PARSE_ERROR;
    }
    {
        const int k = scanU(f[1], &number);
        if (k != 1) {
            syslogx(LOG_ERR_P, "gps_GPGSV 2 error sscanf %d", k);
        }
        // Unreadable numbers have stayed 0 and are refused here as well: 0 fails as a sentence
        // number, and a total of 0 is below any number.
        if (number < 1 || number > 8 || number > total) {
            syslogx(LOG_ERR_P, "gps_GPGSV: invalid sentence # token :%s ", f[1]);
            return GPS_PARSE_ERROR;
        }
    }
    // The field after the satellite blocks is the signal id of NMEA 4.10 and later (one hex
    // digit: which signal of the constellation the strengths are of), not a part of the table;
    // it may be empty.
    int blocks = 0;
    const char* signal = nullptr;
    if (n == 4) {
        signal = f[3];
    } else if (n > 4) {
        // Only the last sentence may have fewer than four blocks. There, 11 fields are two blocks,
        // 12 are two blocks and a signal id, and 13 fit neither and are refused.
        blocks = number == total ? (n - 3) / 4 : 4;
        if (4 * blocks + 4 == n) {
            signal = f[n - 1];
        } else if (4 * blocks + 3 != n) {
            syslogx(LOG_ERR_P, "gps_GPGSV: error element count :%u ", static_cast<unsigned>(n));
            return GPS_PARSE_ERROR;
        }
    }
    // Checks the three leading fields and every block together, so that a bad number cannot leave
    // the table half updated.
    for (int i = 0; i < 3 + 4 * blocks; ++i) {
        if (present(f[i]) && !isUnsigned(f[i])) {
            syslogx(LOG_ERR_P, "gps_GPGSV: invalid number token :%s ", f[i]);
            return GPS_PARSE_ERROR;
        }
    }
    if (present(signal) && (!isHex(signal[0]) || signal[1] != '\0')) {
        syslogx(LOG_ERR_P, "gps_GPGSV: invalid signal id token :%s ", signal);
    }
    nmea_domain_t& dom = info->domain[0];
    if (f[2]) {
        int32_t inview = 0;
        const int k = scanU(f[2], &inview);
        if (k != 1) {
            syslogx(LOG_ERR_P, "gps_GPGSV error sscanf inview %d", k);
        } else {
            dom.inview = inview;
        }
        if (n < 5 && k == 1 && inview != 0) {
            syslogx(LOG_ERR_P, "gps_GPGSV unexpected sat count %d", static_cast<int>(inview));
        }
    }
    static const char* const what[4] = {"PRN", "elv", "azimuth", "sig"};
    for (int b = 0; b < blocks; ++b) {
        // Four entries per sentence: block 1 of sentence 2 goes to entry (2 - 1) * 4 + 1 = 5.
        // Entries beyond the table are dropped.
        const int32_t i = (number - 1) * 4 + b;
        if (i >= dom.count) {
            break;
        }
        nmea_sat_t& s = info->sat[dom.first + i];
        int32_t* dst[4] = {&s.id, &s.elv, &s.azimuth, &s.sig};
        for (int v = 0; v < 4; ++v) {
            // An empty value is unknown for this satellite: nothing of the entry's earlier
            // satellite stays.
            *dst[v] = 0;
            const char* t = f[3 + 4 * b + v];
            if (t == nullptr) {
                continue;
            }
            const int k = scanU(t, dst[v]);
            // An empty signal strength is no error: as the last field it arrives as an empty text,
            // for which scanU returns -1, and the value stays 0.
            if (k != 1 && k != 0 && !(v == 3 && k == -1)) {
                syslogx(LOG_ERR_P, "gps_GPGSV error sscanf %s %d", what[v], k);
            }
        }
        // Uses the satellite list of the latest GSA, since the entry may have changed its
        // satellite.
        s.in_use = prnInUse(info, s.id) ? 1 : 0;
    }
    // Clears what lies behind the satellites in view, so that those that have left do not linger:
    // with 7 in view, entries 7 and up are emptied.
    for (int32_t j = dom.inview; j < dom.count; ++j) {
        info->sat[dom.first + j] = nmea_sat_t{};
    }
    return 0;
}

void gps_outputRMC(const nmea_info* info) {
    cal_gps_lat() = static_cast<float>(gps_degrees(info->lat));
    cal_gps_long() = static_cast<float>(gps_degrees(info->lon));
    cal_gps_speed() = static_cast<float>(info->speed);
    cal_gps_direction() = static_cast<float>(info->direction);
    // Undoes the offsets of the record: 124 becomes 2024, and month 5 becomes 6.
    cal_gps_year() = static_cast<uint16_t>(info->year + 1900);
    cal_gps_mon() = static_cast<uint16_t>(info->mon + 1);
    cal_gps_day() = static_cast<uint16_t>(info->day);
    cal_gps_hour() = static_cast<uint16_t>(info->hour);
    cal_gps_min() = static_cast<uint16_t>(info->min);
    cal_gps_sec() = static_cast<uint16_t>(info->sec);
    cal_gps_hsec() = static_cast<uint16_t>(info->hsec);
}

// Position and time are published by RMC too, so the later sentence wins. The date is left to RMC.
void gps_outputGGA(const nmea_info* info) {
    cal_gps_lat() = static_cast<float>(gps_degrees(info->lat));
    cal_gps_long() = static_cast<float>(gps_degrees(info->lon));
    cal_gps_alt() = static_cast<float>(info->elv);
    cal_gps_hour() = static_cast<uint16_t>(info->hour);
    cal_gps_min() = static_cast<uint16_t>(info->min);
    cal_gps_sec() = static_cast<uint16_t>(info->sec);
    cal_gps_hsec() = static_cast<uint16_t>(info->hsec);
}

void gps_outputVTG(const nmea_info* info) {
    cal_gps_speed() = static_cast<float>(info->speed);
    cal_gps_direction() = static_cast<float>(info->direction);
    cal_gps_declination() = static_cast<float>(info->declination);
}

// length counts the terminator, as gps_task passes it, and the sentence must be terminated because
// the searches run to its end. Apart from parameter errors and a missing "$", refusals add to the
// error counter.
void gps_parse(char* sentence, uint16_t length, nmea_info* info) {
    // The reader never hands over more than one sentence's length; anything longer is refused
    // here too, so the fixed buffers below always hold the body.
    if (sentence == nullptr || length < 6 || length > GPS_LINE_MAX + 2 || info == nullptr) {
        syslogx(LOG_ERR_P, "gps_parse: parameter error ");
        return;
    }
    // The last character of the sentence: length includes the terminator, so the index is length -
    // 2.
    const char* end = sentence + length - 2;
    const char* first = std::strchr(sentence, '$');
    if (first == nullptr) {
        syslogx(LOG_INFO_P, "gps_parse: sentence misses character '$', ignored, '%s'", sentence);
        return;
    }
    if (std::strchr(sentence, '*') == nullptr) {
        syslogx(LOG_ERR_P, "gps_parse: sentence misses character '*', '%s'", sentence);
        ++cal_gps_err_cnt();
        return;
    }
    const char* last = std::strrchr(sentence, '$');
    // With two "$" the later sentence is taken, as the first was cut short. A "$" that is the very
    // last character starts nothing and is passed over.
    const char* start = (last == first || last >= end) ? first : last;
    const char* body = start + 1;
    const char* star = std::strchr(body, '*');
    const char* lastStar = std::strrchr(body, '*');
    if (star != lastStar && lastStar < end) {
        syslogx(LOG_ERR_P, "gps_parse: found multiple '*' @ %s ", body);
        ++cal_gps_err_cnt();
        return;
    }
    // star is null when the only "*" stands before the chosen "$".
    if (star == nullptr || star - body > length) {
        syslogx(LOG_ERR_P, "gps_parse: no checksum found(1) '%s'", body);
        ++cal_gps_err_cnt();
        return;
    }
    char copy[GPS_LINE_MAX + 2];
    const size_t bodyLen = static_cast<size_t>(star - body);
    // The parsers cut their text in place, so they get a copy that ends before the "*".
    std::memcpy(copy, body, bodyLen);
    copy[bodyLen] = '\0';
    uint32_t type = GPNON;
    for (int i = 1; i < 8; ++i) {
        // The code may stand behind any talker prefix, so "GPRMC" and "GNRMC" are both RMC.
        if (std::strstr(copy, nmeaPACKStrMap[i].code) != nullptr) {
            type = nmeaPACKStrMap[i].type;
            break;
        }
    }
    if (type >= GPGGA && type <= GPVTG) {
        const char* sum = lastStar + 1;
        if (sum >= body + length) {
            syslogx(LOG_ERR_P, "gps_parse: no checksum found(2) '%s'", body);
            ++cal_gps_err_cnt();
            return;
        }
        unsigned received = 0;
        const int k = scanHex2(sum, &received);
        if (k != 1) {
            // A checksum that cannot be read is no checksum: the sentence is refused.
            syslogx(LOG_ERR_P, "gps_parse chksum error sscanf %d", k);
            ++cal_gps_err_cnt();
            return;
        }
        unsigned computed = 0;
        // The checksum is the XOR of all characters between "$" and "*", both excluded: "AB" gives
        // 0x41 ^ 0x42 = 0x03.
        for (size_t i = 0; i < bodyLen; ++i) {
            computed ^= static_cast<unsigned char>(copy[i]);
        }
        if (computed != received) {
            syslogx(LOG_ERR_P, "gps_parse: checksum error 0x%X <> 0x%X, '%s'", computed, received,
                    body);
            ++cal_gps_err_cnt();
            return;
        }
    }
    uint16_t r = 0;
    switch (type) {
        case GPGGA:
            r = gps_GGA(copy, info);
            break;
        case GPGSA:
            r = gps_GSA(copy, info);
            break;
        case GPGSV:
            r = gps_GSV(copy, info);
            break;
        case GPRMC:
            r = gps_RMC(copy, info);
            break;
        case GPVTG:
            r = gps_VTG(copy, info);
            break;
        default:
            return;  // recognised but not parsed, or unknown: nothing counts
    }
    // Done even when the parser refused the content, as the stream is alive. GSA and GSV alone do
    // not hold off the time-out.
    if (type == GPGGA || type == GPRMC || type == GPVTG) {
        stamp(info);
    }
    if (r == 0) {
        ++cal_gps_msg_cnt();
        // One bit per sentence type, type 3 setting bit 2. The bits add up until a time-out clears
        // them.
        info->smask |= 1u << (type - 1);
    } else {
        ++cal_gps_err_cnt();
    }
}
