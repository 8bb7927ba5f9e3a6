// The CAN configuration bring-up and the reader of "cfg:/CAN.xml": the choice of source, the
// drive wait, the missing file, and the errors of the file as one table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bus/meas_man_test_seams.h"
#include "inputs/can_in_test_seams.h"
#include "inputs/can_out.h"
#include "inputs/can_out_test_seams.h"
#include "inputs/can_rvt.h"
#include "tests/inputs/can_bus_fixture.h"

using namespace cantest;

namespace {

std::string wrap(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<Can>\n" + body + "</Can>\n";
}

// The smallest useful input configuration: one mailbox and one signed 16-bit signal with the
// substitute value 7. The canId is hexadecimal without a prefix, so "100" is 0x100.
const char* kIn =
    "<CanIn>\n"
    "  <CanMb idx=\"0\" intf=\"0\" canId=\"100\" fdf=\"false\"/>\n"
    "  <CanSignal chIdx=\"0\" msgIdx=\"0\" sBit=\"0\" len=\"16\" bigEndian=\"false\" "
    "outType=\"SINT16\" timeout=\"100\" timeoutValue=\"7\" RCType=\"SIG\"/>\n"
    "</CanIn>\n";

// Fixture for the bring-up. A test picks the source through the CanVersion calibration, optionally
// writes the file, and calls bringUp(); the parser tests call XmlCanIOParse() directly and look at
// the global configuration tables.
class CanRvt : public ::testing::Test {
  protected:
    void SetUp() override {
        startCanBus();
        CanOut_resetForTest();
        CanIn_resetForTest();
        CanIn_initConfig();
        CanOut_initConfig();
        cfg = testUnitRoot() + "/cfg/CAN.xml";
        // A file left by an earlier run would hide the missing-file case.
        std::filesystem::remove(cfg);
        cal_CfgMat_CanVersion() = 0;
    }
    void TearDown() override {
        // Injected kernel failures are global and would otherwise reach the next test.
        kernelFailClear();
        std::filesystem::remove(cfg);
        cal_CfgMat_CanVersion() = 0;
        CanOut_resetForTest();
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the bring-up can open it.
    void writeCfg(const std::string& text) { std::ofstream(cfg) << text; }
    // Runs the bring-up and lets the file task run to its end in virtual time.
    void bringUp(int ms = 100) {
        // Without this reset a ready state from an earlier bring-up would end the loop below at
        // once.
        meas_man_resetForTest();
        meas_man_virtChan_registered();
        resetLog();
        can_rvt_ini();
        // Stops as soon as readiness is signalled, so ms is only an upper limit. The loop can also
        // run out, which is why callers check meas_man_ready() themselves.
        for (int i = 0; i < ms && !meas_man_ready(); ++i) {
            tick();
        }
    }
    std::string cfg;
};

}  // namespace

TEST_F(CanRvt, FileErrorsAreLoggedWithTheirPlace) {
    // A null message means that only the result counts. In the messages of the form
    // can_rvt_XmlCanIOParse(n) the number is one more than the idx: 128 is reported as 129. The
    // identifier limits are 7FF without bit 31 and 9FFFFFFF with it; A0000000 has bit 29 set as
    // well and is refused.
    struct Case {
        const char* name;
        std::string text;
        const char* message;
        int result;
    } cases[] = {
        {"wrong value in line 4",
         wrap("<CanIn>\n  <CanMb idx=\"0\" intf=\"0\" canId=\"100\" fdf=\"yes\"/>\n</CanIn>\n"),
         "XmlCanIOParse(): xml config parse error: attribute has wrong value (yes) in line 4", -1},
        {"index twice",
         wrap("<CanIn>\n<CanMb idx=\"3\" intf=\"0\" canId=\"1\" fdf=\"false\"/>\n"
              "<CanMb idx=\"3\" intf=\"0\" canId=\"2\" fdf=\"false\"/>\n</CanIn>\n"),
         "xml config parse error: index found twice (idx) in line 5", -1},
        {"mailbox out of range",
         wrap("<CanIn><CanMb idx=\"128\" intf=\"0\" canId=\"1\" fdf=\"false\"/></CanIn>"),
         "xml config parse error: index out of range (idx) in line 3", -1},
        {"signal out of range",
         wrap("<CanIn><CanSignal chIdx=\"1000\" msgIdx=\"0\" sBit=\"0\" len=\"8\" "
              "bigEndian=\"false\" outType=\"UINT8\" RCType=\"SIG\"/></CanIn>"),
         "xml config parse error: index out of range (chIdx)", -1},
        {"missing attribute", wrap("<CanIn><CanMb idx=\"1\" intf=\"0\" fdf=\"false\"/></CanIn>"),
         "xml config parse error: mandatory attribute not found (canId)", -1},
        {"CanIn twice", wrap("<CanIn></CanIn><CanIn></CanIn>"),
         "xml config parse error: XmlCanIOParse(): <CanIn> found twice", -1},
        {"CanOut twice", wrap("<CanOut></CanOut><CanOut></CanOut>"),
         "xml config parse error: XmlCanIOParse(): <CanOut> found twice", -1},
        {"root with attribute", "<Can version=\"1\"><CanIn></CanIn></Can>",
         "xml config parse error: XmlCanIOParse(): unexpected EOF", -1},
        {"cut off", "<Can><CanIn>", "xml config parse error", -1},
        {"interface out of range",
         wrap("<CanOut><Intf idx=\"2\" rateLimt=\"0\" startDelay=\"0\"/></CanOut>"),
         "can_rvt_XmlCanIOParse(3): parseCanOut: index out of range (idx)", -1},
        {"out mailbox out of range",
         wrap("<CanOut><CanMb idx=\"128\" intf=\"0\" canDlc=\"8\" canId=\"1\" event=\"R10ms\" "
              "fdf=\"false\" brs=\"false\"/></CanOut>"),
         "can_rvt_XmlCanIOParse(129): parseCanOut: index out of range (idx)", -1},
        {"out signal out of range",
         wrap("<CanOut><CanCounter chIdx=\"400\" msgIdx=\"0\" sBit=\"0\" len=\"4\" "
              "bigEndian=\"false\" start=\"0\" end=\"3\"/></CanOut>"),
         "xml config parse error: index out of range (chIdx)", -1},
        {"unknown raster",
         wrap("<CanOut><CanMb idx=\"1\" intf=\"0\" canDlc=\"8\" canId=\"1\" event=\"R3ms\" "
              "fdf=\"false\" brs=\"false\"/></CanOut>"),
         "attribute has wrong value (R3ms)", -1},
        // A 29-bit identifier written without bit 31 would be cut to 11 bits (0x110).
        {"29-bit identifier without its flag",
         wrap("<CanIn>\n<CanMb idx=\"0\" intf=\"0\" canId=\"18DAF110\" fdf=\"false\"/>\n</CanIn>"),
         "xml config parse error: identifier out of range (canId) in line 4", -1},
        {"11-bit identifier above 7FF",
         wrap("<CanIn><CanMb idx=\"0\" intf=\"0\" canId=\"800\" fdf=\"false\"/></CanIn>"),
         "xml config parse error: identifier out of range (canId)", -1},
        {"flagged identifier above 29 bits",
         wrap("<CanIn><CanMb idx=\"0\" intf=\"0\" canId=\"A0000000\" fdf=\"false\"/></CanIn>"),
         "xml config parse error: identifier out of range (canId)", -1},
        {"out mailbox with a 29-bit identifier without its flag",
         wrap("<CanOut><CanMb idx=\"4\" intf=\"0\" canDlc=\"8\" canId=\"18FEF100\" event=\"R10ms\" "
              "fdf=\"false\" brs=\"false\"/></CanOut>"),
         "can_rvt_XmlCanIOParse(5): parseCanOut: identifier out of range (canId)", -1},
        {"identifiers at their limits",
         wrap("<CanIn><CanMb idx=\"0\" intf=\"0\" canId=\"7FF\" fdf=\"false\"/>"
              "<CanMb idx=\"1\" intf=\"0\" canId=\"9FFFFFFF\" fdf=\"false\"/></CanIn>"),
         nullptr, 0},
        {"duplicate out mailbox overwrites",
         wrap("<CanOut><CanMb idx=\"1\" intf=\"0\" canDlc=\"8\" canId=\"1\" event=\"R10ms\" "
              "fdf=\"false\" brs=\"false\"/><CanMb idx=\"1\" intf=\"1\" canDlc=\"8\" canId=\"2\" "
              "event=\"R10ms\" fdf=\"false\" brs=\"false\"/></CanOut>"),
         nullptr, 0},
    };
    for (const Case& c : cases) {
        // The parser fills global tables, so each case starts from empty ones; an index used by
        // the previous text must not look like a duplicate.
        CanIn_initConfig();
        CanOut_initConfig();
        resetLog();
        EXPECT_EQ(XmlCanIOParse(c.text.c_str()), c.result) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message)) << c.name;
        }
    }
    // Reads what the last case left behind, so that case has to stay last. A repeated output
    // mailbox replaces the first one, identifier 2 over 1, whereas a repeated input mailbox is an
    // error.
    EXPECT_EQ(CanOutMailBoxConf[1].identifier, 2u);
}

TEST_F(CanRvt, SignalOfAProviderBeyondTheNetworkIsLeftOutWithItsLine) {
    const std::string text = wrap(
        "<CanOut>\n"
        "<CanMb idx=\"0\" intf=\"0\" canDlc=\"8\" canId=\"10\" event=\"R10ms\" "
        "fdf=\"false\" brs=\"false\"/>\n"
        "<CanSignal chIdx=\"0\" msgIdx=\"0\" sBit=\"0\" len=\"8\" bigEndian=\"false\" "
        "RCType=\"SIG\" adrType=\"meas_by_address\" pid=\"64\" adr=\"41400\" "
        "data_type=\"UINT8\" signed=\"false\" float=\"false\"/>\n"
        "<CanSignal chIdx=\"1\" msgIdx=\"0\" sBit=\"8\" len=\"8\" bigEndian=\"false\" "
        "RCType=\"SIG\" adrType=\"meas_by_address\" pid=\"0\" adr=\"41400\" "
        "data_type=\"UINT8\" signed=\"false\" float=\"false\"/>\n"
        "</CanOut>\n");
    resetLog();
    EXPECT_EQ(XmlCanIOParse(text.c_str()), 0);
    EXPECT_TRUE(logged("can_rvt_XmlCanIOParse(): CanSignal 0 in line 5 left out, provider PID 64 "
                       "out of range"));
    // The refused signal leaves its record free, and the next one keeps its own index instead of
    // moving up.
    EXPECT_EQ(CanOutSignalConf[0].mailbox, CANOUT_FREE);
    EXPECT_EQ(CanOutSignalConf[1].mailbox, 0u);
    // PID 0 leaves the top byte of the address at zero, so the plain adr value remains.
    EXPECT_EQ(CanOutSignalConf[1].address, 0x41400u);
}

TEST_F(CanRvt, WhatWasReadBeforeAnErrorStays) {
    // Interface 7 is out of range and ends the parse with -1. The parser writes into the tables as
    // it reads and does not roll back, so the input part and interface 1 before it must still be
    // there.
    const std::string text = wrap(std::string(kIn) +
                                  "<CanOut><Intf idx=\"1\" rateLimt=\"0.5\" startDelay=\"10\"/>"
                                  "<Intf idx=\"7\" rateLimt=\"0\" startDelay=\"0\"/></CanOut>");
    EXPECT_EQ(XmlCanIOParse(text.c_str()), -1);
    EXPECT_EQ(CanInMailBoxConf[0].identifier, 0x100u);
    EXPECT_EQ(CanInSignalConf[0].len, 16u);
    EXPECT_EQ(CanInSignalConf[0].kind, 0u);
    EXPECT_EQ(CanInSignalConf[0].timeout, 100u);
    EXPECT_FLOAT_EQ(CanOutIntfConf[1].rateLimt, 0.5f);
    EXPECT_EQ(CanOutIntfConf[1].startDelay, 10);
}

TEST_F(CanRvt, CalibrationSourceBelowVersionFive) {
    cal_CfgMat_CanVersion() = 4;
    writeCfg(wrap(kIn));
    // One tick is enough, because no file task is started for this source.
    bringUp(1);
    EXPECT_TRUE(meas_man_ready());
    EXPECT_FALSE(logged("can_rvt_ini(): starting task for XML"));
    // 255 marks an unused mailbox. The file on disk would have set 0, so this also shows that it
    // was not read.
    EXPECT_EQ(CanInMailBoxConf[0].intf, 255u);  // the default dataset configures nothing
}

TEST_F(CanRvt, FileSourceFromVersionFive) {
    cal_CfgMat_CanVersion() = 5;
    writeCfg(wrap(kIn));
    bringUp();
    EXPECT_TRUE(meas_man_ready());
    EXPECT_TRUE(logged("can_rvt_ini(): starting task for XML"));
    EXPECT_TRUE(logged("CanIn_Init: CanIn successfully started (1 messages)"));
    // No frame has arrived yet, so the cell holds timeoutValue in its low 16 bits.
    EXPECT_EQ(CanIn_cell(0) & 0xFFFF, 7u);  // the substitute from start
    deliver(frame(0, 0x100, {0xD4, 0xFE}));
    // D4 FE is 0xFED4 in little-endian order, which is -300 as SINT16, and the cell holds it
    // sign-extended to 32 bits.
    EXPECT_EQ(CanIn_cell(0), 0xFFFFFED4u);
}

// Readiness must come without a configuration too, or everything that waits for it would hang on a
// missing file.
TEST_F(CanRvt, MissingFileStillSignalsReadiness) {
    cal_CfgMat_CanVersion() = 5;
    bringUp();
    EXPECT_TRUE(meas_man_ready());
    EXPECT_TRUE(logged("CanRvt_init(): cfg:/CAN.xml not found, no CAN In/Out"));
    EXPECT_TRUE(logged("can configuration file 'cfg:/CAN.xml' not found"));
}

TEST_F(CanRvt, DriveOnTheTwentiethCheckIsUsed) {
    cal_CfgMat_CanVersion() = 5;
    writeCfg(wrap(kIn));
    // The first 19 checks fail and the 20th succeeds, the last one before the task gives up.
    kernelFailNext(2694, 19);
    // The waits between the checks take more than nine seconds of virtual time, so the default
    // limit of 100 ms would end the loop too early.
    bringUp(12000);
    EXPECT_TRUE(meas_man_ready());
    EXPECT_FALSE(logged("no drive found"));
    EXPECT_TRUE(logged("CanIn_Init: CanIn successfully started (1 messages)"));
}

TEST_F(CanRvt, NoDriveGivesUpAfterTwentyChecks) {
    cal_CfgMat_CanVersion() = 5;
    writeCfg(wrap(kIn));
    kernelFailAlways(2694, true);
    const uint32_t start = nowMs();
    bringUp(12000);
    EXPECT_TRUE(meas_man_ready());
    EXPECT_TRUE(logged("CanRvt_init(): no drive found, no CAN In/Out"));
    const uint32_t took = nowMs() - start;
    // Twenty checks have 19 waits between them, and 19 times 500 ms is 9500 ms. A wait after the
    // last check would bring it to 10000 ms and break the upper bound, which leaves 100 ms for the
    // rest of the bring-up.
    EXPECT_GE(took, 9500u);
    EXPECT_LE(took, 9600u);
}
