// GPS: the NMEA framing, checksum and parsers as one table of good and malformed sentences,
// checked against an independent parse of the same sentences in Python (the fuzz corpus replays
// through fuzz_replay_nmea); the receive task on the serial port's pseudo-terminal and the
// supervision's data time-out on virtual time.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/cal_layout.h"
#include "inputs/gps.h"
#include "inputs/gps_nmea.h"
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"
#include "platform/kernel/kernel_serial.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"

namespace fs = std::filesystem;

namespace {

// The oracle: NMEA 0183 framing and checksum from the last "$" (hex checksum, two digits), then
// the fields of GGA, RMC and VTG with the standard's meaning: ddmm.mmmm to degrees, knots to
// km/h, the two-digit year in 20yy.
const char* kOracle = R"PY(
import sys
def deg(v, hemi):
    i = v.index('.')
    x = int(v[:i - 2] or '0') + float(v[i - 2:]) / 60.0
    return -x if hemi in ('S', 'W') else x
for idx, raw in enumerate(open(sys.argv[1], 'rb').read().split(b'\n')[:-1]):
    line = raw.decode('latin-1')
    out = {}
    ok = 0
    if '$' in line and '*' in line:
        s = line[line.rindex('$') + 1:]
        body, _, cs = s.partition('*')
        try:
            got = int(cs[:2], 16) if len(cs) >= 1 and all(c in '0123456789abcdefABCDEF' for c in cs[:2]) else None
        except ValueError:
            got = None
        x = 0
        for ch in body.encode('latin-1'):
            x ^= ch
        ok = 1 if got is not None and got == x else 0
        f = body.split(',')
        t = f[0][-3:] if ok else ''
        try:
            if t == 'GGA' and len(f) >= 15:
                out['lat'] = deg(f[2], f[3]); out['lon'] = deg(f[4], f[5]); out['alt'] = float(f[9])
                out['hour'] = int(f[1][0:2]); out['min'] = int(f[1][2:4]); out['sec'] = int(f[1][4:6])
            elif t == 'RMC' and len(f) >= 12:
                out['lat'] = deg(f[3], f[4]); out['lon'] = deg(f[5], f[6])
                out['speed'] = float(f[7]) * 1.852; out['dir'] = float(f[8])
                d = f[9]
                out['day'] = int(d[0:2]); out['mon'] = int(d[2:4]); out['year'] = 2000 + int(d[4:6])
                out['hour'] = int(f[1][0:2]); out['min'] = int(f[1][2:4]); out['sec'] = int(f[1][4:6])
                if '.' in f[1]:
                    out['hsec'] = int(round(float('0' + f[1][6:]) * 100))
            elif t == 'VTG' and len(f) >= 9:
                out['dir'] = float(f[1]); out['decl'] = float(f[3]); out['speed'] = float(f[7])
        except (ValueError, IndexError):
            out = {}
    print(idx, ok, ' '.join('%s=%r' % kv for kv in out.items()))
)PY";

struct Oracle {
    bool checksumOk = false;
    std::map<std::string, double> v;
};

std::vector<Oracle> runOracle(const std::vector<std::string>& lines) {
    const fs::path dir = fs::temp_directory_path() / ("gps_oracle_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        std::ofstream(dir / "oracle.py") << kOracle;
        std::ofstream in(dir / "in.txt", std::ios::binary);
        for (const std::string& l : lines) {
            in << l << '\n';
        }
    }
    const std::string cmd = "python3 " + (dir / "oracle.py").string() + " " +
                            (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<Oracle> out(lines.size());
    std::ifstream res(dir / "out.txt");
    std::string line;
    while (std::getline(res, line)) {
        std::istringstream is(line);
        size_t idx = 0;
        int ok = 0;
        is >> idx >> ok;
        if (idx >= out.size()) {
            continue;
        }
        out[idx].checksumOk = ok == 1;
        std::string kv;
        while (is >> kv) {
            const size_t eq = kv.find('=');
            out[idx].v[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
        }
    }
    fs::remove_all(dir);
    return out;
}

struct Case {
    const char* line;
    int msgs, errs;       // counter steps
    const char* message;  // a log text the sentence gives (nullptr: none looked for)
};

// One record through the whole table: later rows see what earlier ones left.
const Case kCases[] = {
    {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 1, 0, nullptr},
    {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48", 0, 1,
     "gps_parse: checksum error 0x47 <> 0x48"},
    {"$GPRMC,123519.25,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*46", 1, 0, nullptr},
    {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48", 1, 0, nullptr},
    {"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39", 1, 0, nullptr},
    {"$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74", 1, 0, nullptr},
    {"$GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00*74", 1, 0, nullptr},
    {"$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00*4D", 1, 0, nullptr},
    // Garbage and a cut sentence before the last "$": parsed from there.
    {"xx$GPRM,12$GPRMC,123519.25,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*46", 1, 0,
     nullptr},
    {"GPGGA,123519,4807.038,N no dollar", 0, 0, "misses character '$', ignored"},
    {"$GPGGA,123519,4807.038,N no star", 0, 1, "misses character '*'"},
    {"$GPGGA,1*2*3,4", 0, 1, "found multiple '*'"},
    {"$GPTXT,01,01,02,ANTSTATUS=OK*00", 0, 0, nullptr},  // wrong checksum, not checked
    {"$GPGLL,4916.45,N,12311.12,W,225444,A*00", 0, 0, nullptr},
    // A checksum that does not scan is refused, even where the sum is 0xFF.
    {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,\x80"
     "B*G0",
     0, 1, "gps_parse chksum error sscanf 0"},
    {"$GPRMC,123519,A,4807.038,N*57", 0, 1, "gps_GPRMC: error element count :4 "},
    // A malformed date is logged and leaves the date as it was.
    {"$GPRMC,123520,A,4807.038,S,01131.000,W,000.0,000.0,23x394,,*50", 1, 0,
     "gps_GPRMC error sscanf 1"},
    // GSV: the field after the blocks is a signal id; an empty sentence number has no
    // position: refused.
    {"$GPGSV,1,1,04,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45,3*65", 1, 0, nullptr},
    {"$GPGSV,1,,04,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*4B", 0, 1,
     "invalid sentence # token"},
    // Overlong digit strings are read without overflow; a short UTC field is refused.
    {"$GPGGA,1235,99999999999999999999.5,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4A", 1, 0,
     "gps_GPGGA: UTC parse error :1235 "},
    // Signal 1 (GPS L1 C/A): the satellites fill the one table from its first entry.
    {"$GPGSV,1,1,04,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45,1*67", 1, 0, nullptr},
};

// One line through gps_parse: the counter steps and the log text it must give; its log texts.
std::vector<std::string> parseRow(nmea_info* info, const std::string& line, int msgs, int errs,
                                  const char* message) {
    SyslogCapture::reset();
    const uint16_t m0 = cal_gps_msg_cnt(), e0 = cal_gps_err_cnt();
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    gps_parse(buf.data(), static_cast<uint16_t>(line.size() + 1), info);
    EXPECT_EQ(cal_gps_msg_cnt() - m0, msgs);
    EXPECT_EQ(cal_gps_err_cnt() - e0, errs);
    std::vector<std::string> texts = SyslogCapture::texts();
    if (message) {
        EXPECT_TRUE(logHas(texts, message));
    }
    return texts;
}

class Gps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SyslogCapture::startService();
        rtosUseVirtualTime(true);
    }
};

TEST_F(Gps, SentenceTableAgainstPython) {
    std::vector<std::string> lines;
    for (const Case& c : kCases) {
        lines.emplace_back(c.line);
    }
    const std::vector<Oracle> oracle = runOracle(lines);
    ASSERT_EQ(oracle.size(), lines.size());
    ASSERT_TRUE(oracle[0].checksumOk);
    ASSERT_EQ(oracle[0].v.count("lat"), 1u);
    EXPECT_FALSE(oracle[1].checksumOk);
    nmea_info info;
    gps_nmea_data_reset(&info);
    for (size_t i = 0; i < lines.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.line);
        const std::vector<std::string> texts = parseRow(&info, c.line, c.msgs, c.errs, c.message);
        const Oracle& o = oracle[i];
        // Where the oracle finds a valid checksum on a parsed type, so do we (and vice versa).
        const bool parsedType = std::strstr(c.line, "GGA") || std::strstr(c.line, "RMC") ||
                                std::strstr(c.line, "VTG") || std::strstr(c.line, "GSA") ||
                                std::strstr(c.line, "GSV");
        if (parsedType && std::strchr(c.line, '$') && std::strchr(c.line, '*') &&
            !std::strstr(c.line, "1*2*3")) {
            EXPECT_EQ(o.checksumOk,
                      !logHas(texts, "checksum error") && !logHas(texts, "chksum error"));
        }
        if (c.msgs == 1 && !o.v.empty()) {
            auto near = [&](const char* key, double ours, double tol) {
                auto it = o.v.find(key);
                if (it != o.v.end()) {
                    EXPECT_NEAR(ours, it->second, tol) << key;
                }
            };
            if (!logHas(texts, "UTC parse error")) {
                near("lat", cal_gps_lat(), 1e-4);
                near("lon", cal_gps_long(), 1e-4);
                near("hour", cal_gps_hour(), 0);
                near("min", cal_gps_min(), 0);
                near("sec", cal_gps_sec(), 0);
                near("hsec", cal_gps_hsec(), 0);
            }
            near("alt", cal_gps_alt(), 1e-3);
            near("speed", cal_gps_speed(), 1e-3);
            near("dir", cal_gps_direction(), 1e-3);
            near("decl", cal_gps_declination(), 1e-3);
            if (!logHas(texts, "gps_GPRMC error sscanf")) {
                near("day", cal_gps_day(), 0);
                near("mon", cal_gps_mon(), 0);
                near("year", cal_gps_year(), 0);
            }
        }
        // The record after the rows whose effect the table is about.
        if (i == 0) {
            EXPECT_EQ(info.sig, 1);
            EXPECT_EQ(info.satinuse, 8);
            EXPECT_DOUBLE_EQ(info.HDOP, 0.9);
            EXPECT_DOUBLE_EQ(info.elv, 545.4);
            EXPECT_DOUBLE_EQ(info.lat, 4807.038);
            EXPECT_DOUBLE_EQ(info.lon, 1131.0);
            EXPECT_NEAR(cal_gps_lat(), 48.1173, 1e-4);
            EXPECT_EQ(info.smask & 1u, 1u);
        }
        if (i == 2) {
            EXPECT_EQ(info.hsec, 25);
            EXPECT_NEAR(cal_gps_speed(), 18.52, 1e-4);
            EXPECT_EQ(cal_gps_year(), 2094);
            EXPECT_EQ(cal_gps_mon(), 3);
        }
        if (i == 4) {
            EXPECT_EQ(info.fix, 3);
            EXPECT_DOUBLE_EQ(info.PDOP, 2.5);
            EXPECT_DOUBLE_EQ(info.VDOP, 2.1);
        }
        if (i == 7) {
            for (int k = 0; k < 11; ++k) {
                EXPECT_NE(info.sat[k].id, 0) << k;
            }
            EXPECT_EQ(info.sat[10].id, 27);
            EXPECT_EQ(info.sat[10].azimuth, 244);
            EXPECT_EQ(info.sat[11].id, 0);
            EXPECT_EQ(info.domains, 1);
        }
        if (i == 16) {
            EXPECT_EQ(info.year, 194);  // unchanged by the malformed date
            EXPECT_EQ(info.mon, 2);
            EXPECT_EQ(cal_gps_year(), 2094);
            EXPECT_LT(cal_gps_lat(), 0.0f);
        }
        if (i == 20) {
            EXPECT_EQ(info.domains, 1);
            EXPECT_EQ(info.sat[0].id, 1);
            EXPECT_EQ(info.sat[3].id, 14);
            EXPECT_EQ(info.sat[4].id, 0);  // beyond the 4 in view: cleared
        }
    }
}

// Sentences of today's receivers, row by row on one record (later rows meet what earlier ones
// left): NMEA 4.10 signal ids after the GSV blocks, lines longer than 82 characters, fix
// qualities without a fix, dates and times at their edges, an empty last DOP. gpsd's
// gpsdecode reads the same lines: where it finds a fix, an altitude or a VDOP, so do we.
struct RxCase {
    const char* line;
    int msgs, errs;
    const char* message;  // a log text the line gives (nullptr: none looked for)
    int sig;              // fix quality in the record afterwards (-1: not looked at)
};

const RxCase kReceiverCases[] = {
    // GPS L1 C/A (signal 1) in three sentences, then the L5 group of the same receiver
    // (signal 8), BeiDou B2I (signal "B"), an empty signal id and an empty last field.
    {"$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00,1*69", 1, 0, nullptr, -1},
    {"$GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00,1*69", 1, 0, nullptr, -1},
    {"$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00,1*50", 1, 0, nullptr, -1},
    {"$GPGSV,1,1,04,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45,8*6E", 1, 0, nullptr, -1},
    {"$GBGSV,1,1,02,19,40,083,46,20,17,308,41,B*08", 1, 0, nullptr, -1},
    {"$GPGSV,1,1,04,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45,*56", 1, 0, nullptr, -1},
    {"$GLGSV,1,1,00,*49", 1, 0, nullptr, -1},
    {"$GPGSV,1,1,04,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45,XY*57", 1, 0,
     "gps_GPGSV: invalid signal id token :XY ", -1},
    // 87 and 97 characters: more digits than the standard's 82 allow, DGPS and RTK quality.
    {"$GNGGA,001043.00,4404.140362,N,12118.859611,W,2,12,0.98,1102.34,M,-21.343,M,1.0,0000*58", 1,
     0, nullptr, 2},
    {"$GNGGA,001044.000,4404.14036125,N,12118.85961340,W,4,31,0.51,1102.3451,M,-21.3431,M,1.0,0000,"
     "1*47",
     1, 0, nullptr, 4},
    // A fix quality with no satellite in use, or without a position: no fix.
    {"$GPGGA,120002.00,4404.14036,N,12118.85961,W,1,00,99.99,1102.3,M,-21.3,M,,*6F", 1, 0, nullptr,
     0},
    {"$GNGGA,001045.00,4404.140362,N,12118.859611,W,2,12,0.98,1102.34,M,-21.343,M,1.0,0000*5E", 1,
     0, nullptr, 2},
    {"$GPGGA,120003.00,,,,,1,05,1.2,,M,,M,,*61", 1, 0, nullptr, 0},
    {"$GNRMC,001043.00,A,4404.140362,N,12118.859611,W,0.146,,261226,,,D,V*0A", 1, 0, nullptr, 1},
    {"$GPRMC,120001.00,A,,,,,0.146,,261226,,,A*49", 1, 0, nullptr, 0},
    // Dates and times: "99" is 2099 (the unit's century), an all-zero date is none, 23:59:60
    // is the leap second, hour 24 is no time.
    {"$GPRMC,120000.00,A,4404.14036,N,12118.85961,W,0.146,,010199,,,A*6E", 1, 0, nullptr, 1},
    {"$GPRMC,120000.00,A,4404.14036,N,12118.85961,W,0.146,,000000,,,A*6E", 1, 0,
     "gps_GPRMC: date parse error :000000 ", 1},
    {"$GPRMC,235960.00,A,4404.14036,N,12118.85961,W,0.146,,311216,,,A*60", 1, 0, nullptr, 1},
    {"$GPRMC,246000.00,A,4404.14036,N,12118.85961,W,0.146,,311216,,,A*6B", 1, 0,
     "gps_GPRMC: UTC parse error :246000.00 ", 1},
    // An empty VDOP, the last field of a GSA before NMEA 4.10, keeps the value it had.
    {"$GPGSA,A,3,03,04,,,,,,,,,,,2.5,1.3,2.1*33", 1, 0, nullptr, -1},
    {"$GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,*1E", 1, 0, nullptr, -1},
    {"$GNGSA,A,3,03,04,,,,,,,,,,,1.83,1.09,1.47,1*06", 1, 0, nullptr, -1},
};
struct GpsdView {
    bool seen = false;
    int mode = 0;  // 1 no fix, 2 and 3 a fix
    double alt = std::nan(""), vdop = std::nan("");
};

// gpsd's view of each line: its NMEA driver's debug report ("GGA: ... altMSL=... mode=...",
// "RMC: ... mode=...", "xxGSA: ... vdop=...") after the line it has just read.
std::vector<GpsdView> runGpsdecode(const std::vector<std::string>& lines) {
    const fs::path dir = fs::temp_directory_path() / ("gps_gpsd_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        std::ofstream in(dir / "in.nmea", std::ios::binary);
        for (const std::string& l : lines) {
            in << l << "\r\n";
        }
    }
    const std::string cmd = "gpsdecode -D 7 -d < " + (dir / "in.nmea").string() + " > " +
                            (dir / "out.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "gpsdecode (gpsd-clients) is missing";
    std::vector<GpsdView> out(lines.size());
    std::ifstream res(dir / "out.txt");
    std::string t;
    size_t at = lines.size();
    auto number = [&](const char* key) {
        const size_t k = t.find(key);
        return k == std::string::npos ? std::nan("")
                                      : std::strtod(t.c_str() + k + strlen(key), nullptr);
    };
    while (std::getline(res, t)) {
        const size_t io = t.find("<= GPS: ");
        if (io != std::string::npos) {
            const std::string l = t.substr(io + 8);
            for (at = 0; at < lines.size() && lines[at] != l; ++at) {
            }
            continue;
        }
        if (at >= lines.size() || t.find("DATA: NMEA0183: ") == std::string::npos) {
            continue;
        }
        if (t.find(" GGA: ") != std::string::npos || t.find(" RMC: ") != std::string::npos ||
            t.find(" xxGSA: ") != std::string::npos) {
            out[at].seen = true;
            out[at].mode = static_cast<int>(number(" mode="));
            out[at].alt = number(" altMSL=");
            out[at].vdop = number(" vdop=");
        }
    }
    fs::remove_all(dir);
    return out;
}

TEST_F(Gps, SentencesOfTodaysReceivers) {
    std::vector<std::string> lines;
    for (const RxCase& c : kReceiverCases) {
        lines.emplace_back(c.line);
    }
    const std::vector<GpsdView> gpsd = runGpsdecode(lines);
    nmea_info info;
    gps_nmea_data_reset(&info);
    for (size_t i = 0; i < lines.size(); ++i) {
        const RxCase& c = kReceiverCases[i];
        SCOPED_TRACE(c.line);
        const float lat0 = cal_gps_lat();
        parseRow(&info, c.line, c.msgs, c.errs, c.message);
        if (c.sig >= 0) {
            EXPECT_EQ(info.sig, c.sig);
        }
        EXPECT_EQ(info.domains, 1);
        const GpsdView& g = gpsd[i];
        if (g.seen) {
            if (std::strstr(c.line, "GGA") || std::strstr(c.line, "RMC")) {
                EXPECT_EQ(info.sig != 0, g.mode >= 2) << "gpsd mode " << g.mode;
            }
            if (!std::isnan(g.alt)) {
                EXPECT_NEAR(cal_gps_alt(), g.alt, 0.006);
            }
            if (!std::isnan(g.vdop)) {
                EXPECT_NEAR(info.VDOP, g.vdop, 0.006);
            }
        }
        switch (i) {
            case 2:  // the L1 group fills entries 0 to 10 of the one table
                EXPECT_EQ(info.sat[0].id, 3);
                EXPECT_EQ(info.sat[10].id, 27);
                EXPECT_EQ(info.sat[10].sig, 0);
                EXPECT_EQ(info.sat[11].id, 0);
                break;
            case 3:  // the L5 group of four replaces it, nothing stale behind it
                EXPECT_EQ(info.sat[3].id, 14);
                EXPECT_EQ(info.sat[3].sig, 45);
                EXPECT_EQ(info.sat[4].id, 0);
                EXPECT_EQ(info.sat[10].sig, 0);
                break;
            case 4:
                EXPECT_EQ(info.sat[1].id, 20);
                EXPECT_EQ(info.sat[2].id, 0);
                break;
            case 6:
                EXPECT_EQ(info.sat[0].id, 0);
                break;
            case 8:
                EXPECT_EQ(info.satinuse, 12);
                EXPECT_FLOAT_EQ(cal_gps_alt(), 1102.34f);
                EXPECT_NEAR(cal_gps_lat(), 44.0 + 4.140362 / 60.0, 1e-5);
                break;
            case 9:
                EXPECT_EQ(info.satinuse, 31);
                EXPECT_FLOAT_EQ(cal_gps_alt(), 1102.3451f);
                break;
            case 12:  // no position: the published one stays, with the fix gone
            case 14:
                EXPECT_EQ(cal_gps_lat(), lat0);
                EXPECT_EQ(info.fix, i == 14 ? 1 : info.fix);
                break;
            case 15:
                EXPECT_EQ(cal_gps_year(), 2099);
                EXPECT_EQ(cal_gps_mon(), 1);
                EXPECT_EQ(cal_gps_day(), 1);
                break;
            case 16:  // the all-zero date leaves the last one
                EXPECT_EQ(cal_gps_year(), 2099);
                EXPECT_EQ(cal_gps_mon(), 1);
                EXPECT_EQ(cal_gps_day(), 1);
                break;
            case 17:
            case 18:  // hour 24 leaves the leap second before it
                EXPECT_EQ(cal_gps_hour(), 23);
                EXPECT_EQ(cal_gps_min(), 59);
                EXPECT_EQ(cal_gps_sec(), 60);
                EXPECT_EQ(cal_gps_year(), 2016);
                break;
            case 20:
                EXPECT_DOUBLE_EQ(info.PDOP, 99.99);
                EXPECT_DOUBLE_EQ(info.VDOP, 2.1);
                EXPECT_EQ(info.fix, 1);
                break;
            case 21:
                EXPECT_DOUBLE_EQ(info.VDOP, 1.47);
                break;
            default:
                break;
        }
    }
}

// "$body*HH" with the body's checksum.
std::string sentence(const std::string& body) {
    unsigned x = 0;
    for (const char c : body) {
        x ^= static_cast<unsigned char>(c);
    }
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", x);
    return "$" + body + "*" + cs;
}

// A field that is there but holds no number refuses the whole sentence: nothing of it is taken
// or published, and gpsd's decoder finds no fix in the position sentences either.
TEST_F(Gps, FieldThatIsNoNumberRefusesTheSentence) {
    struct Bad {
        std::string line;
        const char* token;
    };
    const Bad cases[] = {
        {sentence("GPGGA,123519,48x7.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         "gps_GPGGA: invalid number token :48x7.038 "},
        {sentence("GPGGA,123521,abc,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         "gps_GPGGA: invalid number token :abc "},
        {sentence("GPGGA,123522,4807.038,N,01131.000,E,1,0a,0.9,545.4,M,46.9,M,,"),
         "gps_GPGGA: invalid number token :0a "},
        {sentence("GPRMC,123519,A,4807.038,N,0113-1.000,E,010.0,084.4,230394,003.1,W"),
         "gps_GPRMC: invalid number token :0113-1.000 "},
        {sentence("GPRMC,123519,A,4807.038,N,01131.000,E,0x10.0,084.4,230394,003.1,W"),
         "gps_GPRMC: invalid number token :0x10.0 "},
        {sentence("GPVTG,05x4.7,T,034.4,M,005.5,N,010.2,K"), "gps_GPVTG: invalid number token"},
        {sentence("GPGSA,A,3,04,x5,,09,12,,,24,,,,,2.5,1.3,2.1"),
         "gps_GPGSA: invalid number token :x5 "},
        {sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2..1"),
         "gps_GPGSA: invalid number token :2..1 "},
        {sentence("GPGSV,1,1,02,07,1O,20,30,09,11,21,31"), "gps_GPGSV: invalid number token :1O "},
    };
    std::vector<std::string> lines;
    for (const Bad& c : cases) {
        lines.push_back(c.line);
    }
    const std::vector<GpsdView> gpsd = runGpsdecode(lines);
    nmea_info info;
    gps_nmea_data_reset(&info);
    cal_gps_lat() = 1.5f;
    cal_gps_speed() = 2.5f;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        parseRow(&info, cases[i].line, 0, 1, cases[i].token);
        if (std::strstr(cases[i].line.c_str(), "GGA") && gpsd[i].seen) {
            EXPECT_LT(gpsd[i].mode, 2) << "gpsd finds a fix";
        }
    }
    EXPECT_EQ(info.smask, 0u);
    EXPECT_EQ(info.sig, 0);
    EXPECT_EQ(info.satinuse, 0);
    EXPECT_EQ(info.lat, 0.0);
    EXPECT_EQ(info.sat[0].id, 0);
    EXPECT_EQ(info.fix, 1);
    EXPECT_EQ(cal_gps_lat(), 1.5f);
    EXPECT_EQ(cal_gps_speed(), 2.5f);
    // Signs, a leading or trailing point and empty fields are numbers or absent, not errors.
    parseRow(&info, sentence("GPGGA,123523,4807.038,N,-.5,E,1,08,.9,545.,M,46.9,M,,"), 1, 0,
             nullptr);
    EXPECT_EQ(info.sig, 1);
    EXPECT_DOUBLE_EQ(info.lon, -0.5);
    EXPECT_DOUBLE_EQ(info.HDOP, 0.9);
}

// Empty values of a GSV block are unknown for that satellite; the in-use flags of GSA follow the
// PRNs into the entries that later GSV sentences give them.
TEST_F(Gps, SatelliteTableFollowsThePrns) {
    nmea_info info;
    gps_nmea_data_reset(&info);
    auto row = [&](const std::string& body) { parseRow(&info, sentence(body), 1, 0, nullptr); };
    row("GPGSV,1,1,03,07,10,20,30,09,11,21,31,11,12,22,32");
    row("GPGSA,A,3,08,11,,,,,,,,,,,2.5,1.3,2.1");
    EXPECT_EQ(info.sat[2].in_use, 1);  // PRN 11 is in the table already
    row("GPGSV,1,1,03,08,,,,11,13,23,,07,14,24,34");
    struct Want {
        int32_t id, in_use, elv, azimuth, sig;
    };
    const Want want[3] = {{8, 1, 0, 0, 0}, {11, 1, 13, 23, 0}, {7, 0, 14, 24, 34}};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(info.sat[k].id, want[k].id);
        EXPECT_EQ(info.sat[k].in_use, want[k].in_use);
        EXPECT_EQ(info.sat[k].elv, want[k].elv);
        EXPECT_EQ(info.sat[k].azimuth, want[k].azimuth);
        EXPECT_EQ(info.sat[k].sig, want[k].sig);
    }
    // A GSA without PRNs: nothing is in use, also for satellites a later GSV lists.
    row("GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99");
    row("GPGSV,1,1,01,08,40,083,46");
    EXPECT_EQ(info.sat[0].in_use, 0);
}

TEST_F(Gps, UtcFieldAndNumbers) {
    struct Utc {
        const char* field;
        int hsec;
        bool parsed;
    };
    const Utc cases[] = {{"123519.5", 50, true}, {"123519.25", 25, true}, {"123519.250", 25, true},
                         {"123519", 77, true},   {"1235", 77, false},     {"12a519.55", 77, false}};
    for (const Utc& c : cases) {
        nmea_info info;
        gps_nmea_data_reset(&info);
        info.hsec = 77;
        info.hour = 1;
        std::string body = std::string("GPRMC,") + c.field + ",A,,,,,,,,,";
        EXPECT_EQ(gps_RMC(body.data(), &info), 0);
        EXPECT_EQ(info.hsec, c.hsec) << c.field;
        EXPECT_EQ(info.hour, c.parsed ? 12 : 1) << c.field;
    }
    char a[] = "-0012.5", b[] = "99999999999", c[] = "1.23456789012345", d[] = ".5";
    EXPECT_DOUBLE_EQ(gps_strtod(a, "t"), -12.5);
    EXPECT_DOUBLE_EQ(gps_strtod(b, "t"), 99999999999.0);
    EXPECT_NEAR(gps_strtod(c, "t"), 1.23456789, 1e-9);
    EXPECT_DOUBLE_EQ(gps_strtod(d, "t"), 0.5);
    EXPECT_EQ(gps_strtol("123"), 123u);
    EXPECT_EQ(gps_strtol("12a"), 0u);
    EXPECT_EQ(gps_strtol(nullptr), 0u);
}

TEST_F(Gps, TelemetryModeRunsNoGps) {
    pin_cfg_t r{};
    PinConfig::initDefault(r);
    r.serialMode = PIN_CFG_SERIAL_TELE;
    pinConfig_setRecordForTest(r);
    SyslogCapture::reset();
    gps_init();
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "GPS not configured, no GPS"));
    EXPECT_EQ(taskNameToId("r_gpsTask"), nullptr);
    EXPECT_EQ(cal_gps_PDOP(), 100.0f);
}

// A feed through the serial port's pseudo-terminal into the running tasks.
TEST_F(Gps, FeedThroughThePortAndDataTimeOut) {
    pin_cfg_t r{};
    PinConfig::initDefault(r);
    r.serialMode = PIN_CFG_SERIAL_GPS;
    pinConfig_setRecordForTest(r);
    ASSERT_TRUE(serialPrepare(""));
    const int w = open(serialPortPath().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(w, 0) << serialPortPath();
    SyslogCapture::reset();
    gps_init();
    ASSERT_NE(taskNameToId("r_gpsTask"), nullptr);
    vtAdvance(20);
    const uint16_t m0 = cal_gps_msg_cnt(), e0 = cal_gps_err_cnt();
    std::string feed =
        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
        "$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74\r\n"
        "$GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00*74\r\n"
        "$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00*4D\r\n"
        "$GPGSA,A,3,03,04,,,,,,,,,,,2.5,1.3,2.1*33\r\n"
        "$GPRMC,123519.25,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*46\r\n"
        "$GPTXT,01,01,02,ANTSTATUS=OK*3B\r\n"
        "garbage without framing\r\n";
    feed += "$GPGGA," + std::string(93, '1') + "\r\n";        // 100 characters, no "*"
    feed += std::string("$GPGGA,12\0,4807.038*00\r\n", 24);   // a NUL drops the line
    feed += "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*49\r\n";  // wrong checksum
    ASSERT_EQ(write(w, feed.data(), feed.size()), static_cast<ssize_t>(feed.size()));
    for (int i = 0; i < 10; ++i) {
        vtAdvance(20);
    }
    const std::vector<std::string> texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "gps_intf_open() fOpened '/tyCo/0' for gps at 9600baud"));
    EXPECT_TRUE(logHas(texts, "received NULL Byte, dumping sentence '$GPGGA,12'"));
    EXPECT_EQ(cal_gps_msg_cnt() - m0, 6);
    // The wrong checksum, and the long line without "*".
    EXPECT_EQ(cal_gps_err_cnt() - e0, 2);
    EXPECT_NEAR(cal_gps_lat(), 48.1173f, 1e-4);
    EXPECT_EQ(cal_gps_hour(), 12);
    EXPECT_EQ(cal_gps_sig(), 1);
    EXPECT_EQ(cal_gps_fix(), 3);
    EXPECT_EQ(cal_gps_info_satid()[0], 3);
    EXPECT_EQ(cal_gps_info_satinuse()[0], 1);
    EXPECT_EQ(cal_gps_info_satinuse()[1], 1);
    EXPECT_EQ(cal_gps_info_satazimuth()[10], 244);
    EXPECT_EQ(cal_gps_smask(), 0x1Fu & ~0x10u);  // GGA, GSA, GSV, RMC
    EXPECT_FLOAT_EQ(cal_gps_PDOP(), 2.5f);

    // The feed stops: after 2.5 s the fix state is reset once, the position stays.
    for (int i = 0; i < 23; ++i) {
        vtAdvance(100);
    }
    EXPECT_EQ(cal_gps_sig(), 1);
    for (int i = 0; i < 5; ++i) {
        vtAdvance(100);
    }
    EXPECT_EQ(cal_gps_sig(), 0);
    EXPECT_EQ(cal_gps_fix(), 1);
    EXPECT_EQ(cal_gps_PDOP(), 100.0f);
    EXPECT_EQ(cal_gps_HDOP(), 100.0f);
    EXPECT_EQ(cal_gps_VDOP(), 100.0f);
    EXPECT_EQ(cal_gps_info_satinuse()[0], 0);
    EXPECT_EQ(cal_gps_info_satid()[0], 3);
    EXPECT_NEAR(cal_gps_lat(), 48.1173f, 1e-4);
    EXPECT_EQ(cal_gps_smask(), 0u);
    // A new GGA arms the check again; the mask shows only what came since.
    const std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\n";
    ASSERT_EQ(write(w, gga.data(), gga.size()), static_cast<ssize_t>(gga.size()));
    for (int i = 0; i < 3; ++i) {
        vtAdvance(100);
    }
    EXPECT_EQ(cal_gps_smask(), 1u);
    EXPECT_EQ(cal_gps_sig(), 1);

    // An 87-character GGA is one line; two sentences whose line end was lost (the second after
    // a stray carriage return) are two; a line past the limit is cut there and its rest, without
    // "$", counts nothing.
    const uint16_t m1 = cal_gps_msg_cnt(), e1 = cal_gps_err_cnt();
    std::string more =
        "$GNGGA,001043.00,4404.140362,N,12118.859611,W,2,12,0.98,1102.34,M,-21.343,M,1.0,0000*58"
        "\r\n"
        "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48$GPGSA,A,3,03,04,,,,,,,,,,,2.5,1.3,2.1*33\r"
        "$GPVTG,054.7,T,034.4,M,005.5,N,011.2,K*49\r\n";
    more += "$GPTXT," + std::string(140, '2') + "*00\r\n";
    ASSERT_EQ(write(w, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    for (int i = 0; i < 3; ++i) {
        vtAdvance(100);
    }
    EXPECT_EQ(cal_gps_msg_cnt() - m1, 4);
    EXPECT_EQ(cal_gps_err_cnt() - e1, 1);  // the first 128 characters have no "*"
    EXPECT_FLOAT_EQ(cal_gps_alt(), 1102.34f);
    EXPECT_EQ(cal_gps_sig(), 2);
    EXPECT_FLOAT_EQ(cal_gps_speed(), 11.2f);
    EXPECT_FLOAT_EQ(cal_gps_VDOP(), 2.1f);
    close(w);
    taskDelete(taskNameToId("r_gpsTask"));
    taskDelete(taskNameToId("r_gpsTaskOut"));
}

}  // namespace
