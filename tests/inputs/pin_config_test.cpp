// Pin configuration: the file parser with its error texts, the NVRAM copy at start, the check of
// the file against it, and the queries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "frame/nvram_dbs.h"
#include "frame/xml_error.h"
#include "inputs/digital_io.h"
#include "inputs/digital_io_test_seams.h"
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"
#include "platform/fpga/fpga_board.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// The temporary stream closes at the end of the statement, so a parse right after the call sees
// the whole text; opening it truncates whatever an earlier case left.
void writeFile(const std::string& text) {
    std::ofstream(testUnitRoot() + "/cfg/pin_cfg.xml") << text;
}

std::string doc(const std::string& pins) {
    return "<?xml version=\"1.0\"?>\n<PinCfgs>\n<PinCfgs>\n" + pins + "</PinCfgs>\n</PinCfgs>\n";
}

std::string pin(const std::string& name) {
    return "<PinCfg Name=\"" + name + "\" Additional=\"x\"/>\n";
}

// The record the file gives, or the message it throws.
std::string parse(pin_cfg_t* out) {
    try {
        PinConfig p;
        p.get(*out);
        return "";
    } catch (const XmlError& e) {
        return e.what();
    }
}

// Gives the record as raw memory, one element per byte, so that a case can state all 16 bytes and
// no field escapes the comparison.
std::vector<uint8_t> bytes(const pin_cfg_t& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

// Counts the requests to stop the process, which the fixture directs here instead of really
// stopping it. Being global it outlives a test, so SetUp zeroes it.
int g_postruns = 0;
void countPostrun() {
    ++g_postruns;
}

class PinCfg : public ::testing::Test {
  protected:
    void SetUp() override {
        // Virtual time comes first, because start() waits for the file task with vtWaitIdle().
        rtosUseVirtualTime(true);
        testUnitRoot();
        // The store is shut before its file is cut to zero length, so the init below finds an
        // empty NVRAM instead of the records of the test before.
        nvram_dbs_deinit();
        ::truncate((testUnitRoot() + "/nvram.bin").c_str(), 0);
        ASSERT_EQ(nvram_dbs_init(), 1);
        ::unlink((testUnitRoot() + "/cfg/pin_cfg.xml").c_str());
        kernelFailClear();
        pinConfig_resetForTest();
        gpio_resetForTest();
        boardReset();
        ASSERT_EQ(gpio_ini(), 1u);
        PinConfigPeers peers;
        peers.startPostrun = countPostrun;
        // The peers are set after pinConfig_resetForTest(), the same order the restart test
        // repeats after its own reset.
        pinConfig_setPeers(peers);
        g_postruns = 0;
        SyslogCapture::reset();
    }
    void TearDown() override {
        kernelFailClear();
        nvram_dbs_deinit();
    }
    // A start of the process: the NVRAM copy, the file task to its end.
    void start() {
        // The file is read by a task that this call starts. Only once the system is idle are its
        // log entries, the NVRAM write and the stop request there to be checked.
        pinConfig_init();
        ASSERT_TRUE(vtWaitIdle(20000));
    }
};

TEST_F(PinCfg, FileErrorsThrowTheReadersMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {doc(pin("ANA06")), "Invalid input pin ANA06"},
        {doc(pin("REV05")), "Invalid input pin REV05"},
        {doc(pin("CAN2")), "Invalid input pin CAN2"},
        {doc(pin("RS232 GPS")), "Invalid input pin RS232 GPS"},
        {doc(pin("RS232 GPS in ")), "Invalid input pin RS232 GPS in "},
        {doc(pin("XYZ")), "Invalid input pin XYZ"},
        {doc(pin("")), "Invalid input pin "},
        {"<PinCfgs>\n" + pin("ANA01") + "</PinCfgs>\n", "unexpected input in line 2 column 1"},
        {doc("<PinCfg Name=\"ANA01\"></PinCfg>\n"), "expected '/>' in line 4 column 1"},
        {doc("<Pin Name=\"ANA01\"/>\n"), "unexpected tag (Pin) in line 4 column 1"},
        {doc("<PinCfg>\n</PinCfg>\n"), "unexpected input in line 4 column 1"},
        {"<Other/>\n", "unexpected input in line 1 column 1"},
        {"", "File not found, len invalid : cfg:/pin_cfg.xml"},
    };
    for (const Case& c : cases) {
        writeFile(c.text);
        pin_cfg_t r{};
        EXPECT_EQ(parse(&r), c.message) << c.text;
    }
    ::unlink((testUnitRoot() + "/cfg/pin_cfg.xml").c_str());
    // A missing file and an empty one are told apart: only the empty one, in the table above, is
    // reported with "len invalid".
    pin_cfg_t r{};
    EXPECT_EQ(parse(&r), "File not found : cfg:/pin_cfg.xml");
}

TEST_F(PinCfg, NamesApplyInFileOrderOnTheDefaults) {
    struct Case {
        std::string pins;
        std::vector<uint8_t> record;
    };
    // Bytes 0 to 4 stand for ANA01 to ANA05, bytes 5 to 8 for REV01 to REV04, byte 9 for the lap
    // trigger and byte 12 for the serial mode. Names on the same pin exclude each other and the
    // later one wins: REV02 clears byte 1 and sets byte 6, and a following ANA02 turns both back.
    // ANA05 and Laptrigger Pin do the same with bytes 4 and 9. Byte 12 goes to 1 for GPS, 2 for
    // telemetry and back to 0 for CAN02.
    const Case cases[] = {
        {"", {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {pin("REV02"), {1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {pin("REV02") + pin("ANA02"), {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {pin("ANA05") + pin("Laptrigger Pin"), {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {pin("Laptrigger Pin") + pin("ANA05"), {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {pin("ANA01x"), {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {pin("REV04junk"), {1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
        {pin("RS232 GPS in"), {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
        {pin("RS232 Telemetry out"), {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0}},
        {pin("RS232 Telemetry out") + pin("CAN02"),
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        writeFile(doc(c.pins));
        pin_cfg_t r{};
        ASSERT_EQ(parse(&r), "") << c.pins;
        EXPECT_EQ(bytes(r), c.record) << c.pins;
    }
    // An inner list with attributes is not read; what follows it is not a list of ours.
    writeFile("<PinCfgs>\n<PinCfgs a=\"1\">\n</PinCfgs>\n</PinCfgs>\n");
    pin_cfg_t r{};
    EXPECT_EQ(parse(&r), "");
}

TEST_F(PinCfg, EmptyNvramGetsTheDefaultsAndNoFileChangesNothing) {
    start();
    const std::vector<std::string> texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "pin_cfg: initialized nv object"));
    EXPECT_TRUE(logHas(texts, "pinConfig_init_task(): File not found : cfg:/pin_cfg.xml"));
    pin_cfg_t stored{};
    // The read returns the number of bytes, so 16 shows that a whole record was stored under
    // number 20, not just that the defaults are in use.
    ASSERT_EQ(nvram_dbs_read(20, 0, &stored, sizeof stored), 16);
    pin_cfg_t defaults{};
    PinConfig::initDefault(defaults);
    EXPECT_EQ(bytes(stored), bytes(defaults));
    // In the default serial mode the shared path belongs to the second CAN, hence two interfaces;
    // with GPS on it the count drops to 1 in the next test.
    EXPECT_EQ(pinConfig_getCANmaxIntf(), 2);
    EXPECT_EQ(pinConfig_getCAN2Enabled(), 1);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(pinConfig_getAnaEnabled(k), 1) << k;
        EXPECT_EQ(pinConfig_getRevEnabled(k), 0) << k;
    }
    // Queries count from 0, so index 4 is ANA05, off because the lap trigger holds its pin by
    // default. Index 5, and index 4 of the REV inputs, lie past the last input and read as 0.
    EXPECT_EQ(pinConfig_getAnaEnabled(4), 0);
    EXPECT_EQ(pinConfig_getAnaEnabled(5), 0);
    EXPECT_EQ(pinConfig_getRevEnabled(4), 0);
    EXPECT_EQ(pinConfig_getLaptrigEnabled(), 1);
    EXPECT_EQ(g_postruns, 0);
    // Serial path: CAN 2 (output 24 off, then output 23 on).
    EXPECT_EQ(boardPinOutLevel(59), 1u);
    EXPECT_EQ(boardPinOutLevel(60), 0u);
}

// Three starts in a row: the first stores the defaults, the second finds the file different,
// stores it and asks for the stop, the third runs with the stored record.
TEST_F(PinCfg, ChangedFileIsStoredAndStopsTheProcessThenAppliesAtTheNextStart) {
    start();
    writeFile(doc(pin("REV02") + pin("RS232 GPS in")));
    SyslogCapture::reset();
    // Closing and reopening the NVRAM imitates a new process, so the next start has to take its
    // record from the store.
    nvram_dbs_deinit();
    ASSERT_EQ(nvram_dbs_init(), 1);
    // The log is cleared once for both following starts. The loop below shows that the second
    // makes no routing call, so those collected at the end belong to the third.
    kernelCallLogClear();
    start();
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "pinConfig has changed - updating NV copy and restarting"));
    EXPECT_EQ(g_postruns, 1);
    // Not applied in this run: the serial path is still CAN 2.
    EXPECT_EQ(boardPinOutLevel(59), 1u);
    for (const KernelCall& c : kernelCallLog()) {
        EXPECT_NE(c.number, KSYS_PIN_ROUTING);
    }

    // The next start applies it and finds the file equal.
    pinConfig_resetForTest();
    PinConfigPeers peers;
    peers.startPostrun = countPostrun;
    pinConfig_setPeers(peers);
    nvram_dbs_deinit();
    ASSERT_EQ(nvram_dbs_init(), 1);
    SyslogCapture::reset();
    start();
    // The counter was not zeroed in between, so a value still at 1 means that the third start
    // asked for no further stop.
    EXPECT_EQ(g_postruns, 1);
    EXPECT_EQ(pinConfig_getRevEnabled(1), 1);
    EXPECT_EQ(pinConfig_getAnaEnabled(1), 0);
    EXPECT_EQ(pinConfig_getRS232GPSEnabled(), 1);
    EXPECT_EQ(pinConfig_getRS232Enabled(), 1);
    EXPECT_EQ(pinConfig_getCANmaxIntf(), 1);
    EXPECT_EQ(boardPinOutLevel(59), 0u);
    EXPECT_EQ(boardPinOutLevel(60), 1u);
    // Takes argument words 1 and 2 of the routing calls in call order: GPS mode routes 18 and then
    // 19, both with the same setting.
    std::vector<std::pair<uintptr_t, uintptr_t>> routing;
    for (const KernelCall& c : kernelCallLog()) {
        if (c.number == KSYS_PIN_ROUTING) {
            routing.emplace_back(c.args[1], c.args[2]);
        }
    }
    EXPECT_EQ(routing, (std::vector<std::pair<uintptr_t, uintptr_t>>{{18, 0x16E0}, {19, 0x16E0}}));
    // Neither the change message nor a file error may appear, as both contain this text; a
    // repeated change message would mean a restart at every start.
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "pinConfig"));
}

TEST_F(PinCfg, FailedNvramWriteDoesNotRestart) {
    start();
    writeFile(doc(pin("RS232 Telemetry out")));
    // Set only after the first start, so the defaults are already stored and it is the changed
    // record whose write fails. The failure lasts until TearDown clears it.
    kernelFailAlways(2692, true);  // the kernel's NVRAM write
    SyslogCapture::reset();
    start();
    const std::vector<std::string> texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "pinConfig has changed - updating NV copy and restarting"));
    EXPECT_TRUE(logHas(texts, "pinConfig_init_task(): NV copy not updated, no restart"));
    // A stop without a stored record would leave the same difference for the next start, and the
    // process would restart without end.
    EXPECT_EQ(g_postruns, 0);
    EXPECT_EQ(pinConfig_getRS232TeleEnabled(), 0);  // the running assignment stays
}

TEST_F(PinCfg, RoutingFailureIsLogged) {
    pin_cfg_t r{};
    PinConfig::initDefault(r);
    r.serialMode = PIN_CFG_SERIAL_TELE;
    // apply() is called directly on a record, without NVRAM or file, so the armed failure meets
    // the routing of the telemetry pins.
    kernelFailNext(KSYS_PIN_ROUTING, 1);
    PinConfig(r).apply();
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "PinConfig::setRS232Tele(): failed to configure pins."));
}

TEST_F(PinCfg, GpsDeviceIsABoundedCopy) {
    char buf[8];
    // The fill shows where the copy ends. With length 4 just "/tyC" is written, without a
    // terminator, so the result is compared over all 8 bytes. With length 8 the seven characters
    // and their terminator fit exactly.
    std::memset(buf, 'x', sizeof buf);
    pinConfig_getGpsDevice(buf, 4);
    EXPECT_EQ(std::string(buf, 8), "/tyCxxxx");
    pinConfig_getGpsDevice(buf, sizeof buf);
    EXPECT_STREQ(buf, "/tyCo/0");
    // A null destination has to be tolerated; the call passes by returning.
    pinConfig_getGpsDevice(nullptr, 8);
}

}  // namespace
