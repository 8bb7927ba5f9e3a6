// Modem status link: received objects become the modem variables (every member checked before
// any changes), the outgoing object parses with Python's json module, and the memory monitor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bus/chan_data.h"
#include "bus/tele_app.h"
#include "bus/tele_json.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// The members stand in the order in which now() lists them, and the positional initialisers in the
// case tables depend on it. Equality compares raw bytes, which works because the eight members are
// all the same size and leave no padding; a narrower member would bring padding bytes into the
// comparison.
struct Vars {
    uint32_t plmn, cid;
    int band, cpu, ping, rsrp, ethIn, wanIn;
    bool operator==(const Vars& o) const { return memcmp(this, &o, sizeof o) == 0; }
};
Vars now() {
    return {cal_tele_modem_plmn(),    cal_tele_modem_cid(),  cal_tele_modem_band(),
            cal_tele_modem_cpuLoad(), cal_tele_modem_ping(), cal_tele_modem_rsrp(),
            cal_tele_modem_ethIn(),   cal_tele_modem_wanIn()};
}
// Resets just the eight variables that Vars holds; the wan_out variable, which the modem test
// reads at its end, is not among them.
void clearVars() {
    cal_tele_modem_plmn() = cal_tele_modem_cid() = 0;
    cal_tele_modem_band() = cal_tele_modem_cpuLoad() = cal_tele_modem_ping() = 0;
    cal_tele_modem_rsrp() = 0;
    cal_tele_modem_ethIn() = cal_tele_modem_wanIn() = 0;
}

TEST(TeleJson, ReceivedObjects) {
    testUnitRoot();
    struct Case {
        const char* json;
        int taken;
        Vars after;
    };
    // Expected values are the stored form, not the sent one: "262-01" becomes 262 * 1000 + 1 =
    // 262001, cid is read as hexadecimal (0x1A2B = 6699), ping 47 gives 9 and cpu_load 12.7 gives
    // 25. Out-of-range numbers end at the limit of the variable: band 300 at 255, ethernet_in
    // 70000 at 65535, wan_in -5 at 0.
    const Case cases[] = {
        {R"({"plmn":"262-01","band":3,"ping":47})", 1, {262001, 0, 3, 0, 9, 0, 0, 0}},
        {R"({ "band":3,"ping":47})", 1, {0, 0, 0, 0, 9, 0, 0, 0}},  // the blank loses a member
        {R"({"rsrp":-95,"cid":"1A2B","cpu_load":12.7})", 1, {0, 6699, 0, 25, 0, 5, 0, 0}},
        {R"({"rsrp":-240,"band":300,"ethernet_in":70000,"wan_in":-5})",
         1,
         {0, 0, 255, 0, 0, -128, 65535, 0}},
        {R"({"other":"x","band":9})", 1, {0, 0, 9, 0, 0, 0, 0, 0}},
        // Refused whole: nothing changes.
        {R"({"ping":40,"band":"abc"})", 0, {}},
        {R"({"ping":40,"band":true})", 0, {}},
        {R"({"ping":40,"ethernet_in":99999999999999999999999})", 0, {}},
        {R"({"ping":40,"cpu_load":1e999})", 0, {}},
        {R"({"ping":40,"cid":"-1"})", 0, {}},
        {R"({"ping":40,"band":7x})", 0, {}},
        {R"({"ping":40,"plmn":"26201"})", 0, {}},
        {R"({"ping":40,"band":7)", 0, {}},
        {R"({"ping":40,"band)", 0, {}},
    };
    // Clearing before each case makes the empty Vars of a refused object mean "still all zero".
    // Those objects carry a valid ping ahead of the bad member, so a receiver that stored members
    // while parsing would leave a ping behind and fail here.
    for (const Case& c : cases) {
        clearVars();
        EXPECT_EQ(tele_json_receive(c.json, strlen(c.json)), c.taken) << c.json;
        EXPECT_TRUE(now() == c.after) << c.json;
    }
    // A long datagram is read up to where it was cut.
    std::string big = R"({"band":4,"pad":")" + std::string(1500, 'x') + R"("})";
    clearVars();
    // The whole text is 1519 characters, and the length passed must end inside the run of x. The
    // object then has neither closing quote nor brace and is refused, so the complete band member
    // at its front must not be stored either.
    EXPECT_EQ(tele_json_receive(big.c_str(), TELE_JSON_RX_MAX - 1), 0);
    EXPECT_EQ(cal_tele_modem_band(), 0);
}

// Whether Python's json module takes the text as one object.
bool pythonTakes(const std::string& json) {
    const std::string file = testUnitRoot() + "/tele_in.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Python opens it. Going through a file also keeps the quotes of the JSON away from the shell.
    std::ofstream(file) << json;
    const std::string cmd = "/usr/bin/python3 -c \"import json,sys; "
                            "sys.exit(0 if isinstance(json.load(open(sys.argv[1])), dict) else 1)\" " +
                            file + " 2>/dev/null";
    // A parse error ends Python with a non-zero status, just as a top-level value that is not an
    // object does, so both count as not taken.
    return std::system(cmd.c_str()) == 0;
}

TEST(TeleJson, AnyValueOfAnIgnoredKeyIsSkipped) {
    testUnitRoot();
    struct Case {
        const char* json;
        bool valid;  // JSON as Python's json module reads it: the object is taken
    };
    const Case cases[] = {
        {R"({"band":4,"roaming":false})", true},
        {R"({"roaming":true,"band":4})", true},
        {R"({"sim":null,"band":4})", true},
        {R"({"cells":[1,2.5,"x",[true],{"a":null}],"band":4})", true},
        {R"({"info":{"name":"m\"odem","list":[ ],"o":{ }, "n" : -1.5e3},"band":4})", true},
        {R"({"text":"say \"hi\"","band":4})", true},
        {R"({"big":6.02e23,"band":4})", true},
        {R"({"empty":[],"none":{},"band":4})", true},
        {R"({"roaming":fals,"band":4})", false},
        {R"({"roaming":nul,"band":4})", false},
        {R"({"cells":[1,2,"band":4})", false},
        {R"({"info":{"a"},"band":4})", false},
        {R"({"info":{1:2},"band":4})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Checks the table itself against Python first, so that a wrong valid flag is not mistaken
        // for an error of the receiver.
        ASSERT_EQ(pythonTakes(c.json), c.valid);
        clearVars();
        EXPECT_EQ(tele_json_receive(c.json, strlen(c.json)), c.valid ? 1 : 0);
        // In nearly all valid cases band follows the ignored value, so a 4 here shows that the
        // skip ended exactly at the next member.
        EXPECT_EQ(cal_tele_modem_band(), c.valid ? 4 : 0);
    }
    // Deeper nesting than the parser follows is refused, not followed.
    std::string deep = R"({"x":)" + std::string(JSON_SKIP_DEPTH + 2, '[') +
                       std::string(JSON_SKIP_DEPTH + 2, ']') + R"(,"band":4})";
    clearVars();
    // The brackets are balanced, so the depth is the only reason to refuse this object.
    EXPECT_EQ(tele_json_receive(deep.c_str(), deep.size()), 0);
    // A known key still needs its number.
    const char* literal = R"({"band":true})";
    EXPECT_EQ(tele_json_receive(literal, strlen(literal)), 0);
}

TEST(TeleJson, OutgoingObjectParsesWithPythonsJson) {
    testUnitRoot();
    const char* xml =
        R"(<c type="FLOAT" adr="0" mask="0" b="1" c="0" f="1" pid="44" name="n" vtab=""/>)";
    // Both channels come from the same XML and share name and pid; the configuration tells them
    // apart by pointer alone.
    auto make = [&] {
        XmlScan scan(xml);
        XmlTok_t tok;
        scan.getTok(&tok);
        return new ChanData(&scan, &tok);
    };
    ChanData* lap = make();
    ChanData* lat = make();
    // Builds a sample as the bus delivers it: four time-stamp bytes, here zero, then the float
    // with its high byte first. For -7.0f the bits are 0xC0E00000, so bytes 4 to 7 are C0 E0 00
    // 00.
    auto deliver = [](ChanData* c, float v) {
        uint8_t s[8] = {};
        uint32_t bits;
        memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) {
            s[4 + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
        }
        readCyclic(0, s, c);
    };
    tele_config cfg{};
    cfg.mode = 2;
    cfg.lapdist_chan = lap;
    cfg.lat_chan = lat;
    tele_meas_config mc{0, &cfg};
    tele_meas_config* pmc = &mc;
    tele_app_start(&pmc);  // kind 0: only the configuration is taken over
    char out[512];
    tele_json_setIdentity(false, 0, 0, 0);
    EXPECT_EQ(tele_json_build(out, sizeof out), 2u) << "nothing delivered: an empty object";
    deliver(lap, 1234.4f);
    deliver(lat, 48.1234567f);
    tele_json_setIdentity(true, 0xDEADBEEFu, 0xA1B2, 7);
    const size_t n = tele_json_build(out, sizeof out);
    // The comparison is exact, including the blanks between the identity members. 0xDEADBEEF must
    // print unsigned as 3735928559, and 48.123455 is what the nearest float to 48.1234567 gives
    // with six decimals.
    EXPECT_STREQ(
        out,
        R"({"lapdist":1234,"gps_lat":48.123455,"fnx_ini_crc":3735928559, "prjcode":41394, "sw_id":7})");
    const std::string file = testUnitRoot() + "/tele_out.json";
    // Uses the returned length rather than the terminator, so a wrong length would reach Python as
    // damaged JSON.
    std::ofstream(file) << std::string(out, n);
    const std::string cmd =
        "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
        "sys.exit(0 if d=={'lapdist':1234,'gps_lat':48.123455,'fnx_ini_crc':3735928559,"
        "'prjcode':41394,'sw_id':7} else 1)\" " +
        file;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Values are taken only once per delivery.
    tele_json_setIdentity(false, 0, 0, 0);
    EXPECT_EQ(tele_json_build(out, sizeof out), 2u);
    deliver(lap, -7.0f);
    tele_json_build(out, sizeof out);
    // A negative lap distance is sent as 0, and gps_lat is absent because only lap was delivered
    // again.
    EXPECT_STREQ(out, R"({"lapdist":0})");
    // The configuration points at both channels, so they must outlive the last build.
    delete lap;
    delete lat;
}

TEST(TeleJson, MemoryMonitorLogsNewLowsEveryMinute) {
    testUnitRoot();
    SyslogCapture::reset();
    // With one call per second, 59 calls must stay silent and the sixtieth must log.
    for (int i = 0; i < 59; ++i) {
        mem_usage_1s();
    }
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "memory usage:"));
    mem_usage_1s();
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "memory usage:"));
}

}  // namespace

namespace {

// The unit's own address: a loopback address of this test program, so that no other unit of
// the host (which binds the modem's port on its own address) meets its datagrams.
std::string ownLoopbackAddress() {
    const unsigned p = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + (p >> 16) % 254) + "." + std::to_string((p >> 8) & 255) +
           "." + std::to_string(1 + (p & 255) % 254);
}

void setOwnAddress(const std::string& address) {
    const std::string path = testUnitRoot() + "/appparam_0.cfg";
    std::ifstream in(path);
    std::string text, line;
    while (std::getline(in, line))
        text += (line.rfind("ipv4_address", 0) == 0 ? "ipv4_address = " + address : line) + "\n";
    // The same path is truncated by the next statement, so reading must be finished by then.
    in.close();
    std::ofstream(path) << text;
    ASSERT_EQ(AppMan_init(), 1);
    // Also catches a file without an ipv4_address line, since the loop replaces such a line but
    // adds none. inet_addr returns network byte order, hence the ntohl.
    ASSERT_EQ(AppMan_getIPv4Addr(), ntohl(inet_addr(address.c_str())));
}

// A Python modem sends the status object by UDP to the receiving task's port on the unit's own
// address.
TEST(TeleJsonModem, PythonModemStatusReachesTheVariables) {
    testUnitRoot();
    const std::string own = ownLoopbackAddress();
    // Must come before tele_json_start(), because the receiving task binds to this address.
    setOwnAddress(own);
    tele_config cfg{};
    cfg.mode = 2;  // no target: the sending task ends at once
    tele_meas_config mc{0, &cfg};
    tele_meas_config* pmc = &mc;
    tele_app_start(&pmc);
    clearVars();
    ASSERT_EQ(tele_json_start(), 1);
    // Sends the same object 40 times, 50 ms apart, about two seconds in all: UDP repeats nothing
    // that is lost, and the receiving task may not have bound its port yet. The separators leave
    // out blanks, since a blank after the opening brace or a comma can cost a member.
    const std::string cmd =
        "/usr/bin/python3 -c \"import socket,time,json; s=socket.socket(socket.AF_INET, "
        "socket.SOCK_DGRAM); m=json.dumps({'plmn':'262-01','band':3,'ping':47,'rsrp':-95,"
        "'cid':'1A2B','cpu_load':12.7,'wan_out':1234}, separators=(',',':')).encode()\n"
        "for i in range(40):\n  s.sendto(m, ('" +
        own + "', 10002)); time.sleep(0.05)\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(cal_tele_modem_plmn(), 262001u);
    EXPECT_EQ(cal_tele_modem_band(), 3);
    EXPECT_EQ(cal_tele_modem_ping(), 9);
    EXPECT_EQ(cal_tele_modem_rsrp(), 5);
    EXPECT_EQ(cal_tele_modem_cid(), 6699u);
    EXPECT_EQ(cal_tele_modem_cpuLoad(), 25);
    EXPECT_EQ(cal_tele_modem_wanOut(), 1234);
}

}  // namespace
