// Logging configuration readers: hand-written XML fixtures and ".dat" fixtures made by
// tools/mkmeascfg.py from readable descriptions are read and every block record is dumped and
// compared; malformed files of both forms are refused with their exact texts.
#include "logging/meas_app_cfg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus/chan_data.h"
#include "frame/file_util.h"
#include "logging/cfg_system.h"
#include "platform/kernel/unit_root.h"
#include "tests/frame/syslog_capture.h"

namespace {

// DL_SOURCE_DIR has to be a string literal, because it is joined to the next literal at compile
// time. The closing slash lets callers append a bare file name.
const std::string kFixtures = DL_SOURCE_DIR "/tests/logging/cfg_fixtures/";

// Copies the stream buffer in one go and in binary mode, so zero bytes and line ends survive;
// makeDat relies on that for the ".dat" bytes. A file that cannot be opened gives an empty string
// and no error here, so the failure shows up later, in the generator or the reader.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The folder of the generated files, removed when the program ends.
struct TempDir {
    std::string path;
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // local array and not a pointer to a literal. On failure path stays empty, which users of the
    // struct check before they build file names.
    TempDir() {
        char tmpl[] = "/tmp/meascfg_XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d != nullptr ? d : "";
    }
    // An empty path means no folder was made, so nothing is removed. The error_code overload keeps
    // a failed removal from throwing out of the destructor.
    ~TempDir() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

// Runs the generator over a description; the bytes of the made file.
std::vector<uint8_t> makeDat(const std::string& json) {
    // One folder serves all calls of the program; it is created on the first call and removed with
    // the other statics at exit.
    static const TempDir temp;
    const std::string& dir = temp.path;
    // EXPECT and not ASSERT, since the fatal GoogleTest macros need a function returning void.
    // After a failure the function therefore runs on and may return an empty vector.
    EXPECT_FALSE(dir.empty()) << "no temporary folder";
    static int n = 0;
    const std::string in = dir + "/d" + std::to_string(n) + ".json";
    // The counter moves on only here, after the input name was built, so both names of a call
    // share a number: d0.json with d0.dat, then d1.json with d1.dat.
    const std::string out = dir + "/d" + std::to_string(n++) + ".dat";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the generator is started to read it.
    std::ofstream(in) << json;
    const std::string cmd = "python3 " DL_SOURCE_DIR "/tools/mkmeascfg.py " + in + " " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = readText(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Hands the loader a heap copy of the bytes. After a successful load the copy is freed before the
// caller looks at the configuration, so nothing in the result may point into it. After a null
// result this function leaves the buffer alone, so a change to who frees the input in
// meas_app_load must be matched here.
MEASConfiguration* loadDat(const std::vector<uint8_t>& bytes) {
    // The extra byte keeps the request above zero for an empty file, where malloc may return null;
    // it is not counted in the size passed to the loader.
    auto* buf = static_cast<uint8_t*>(malloc(bytes.size() + 1));
    memcpy(buf, bytes.data(), bytes.size());
    MEASConfiguration* cfg = meas_app_load(0, buf, static_cast<uint32_t>(bytes.size()));
    if (cfg != nullptr) {
        free(buf);
    }
    return cfg;
}

// Writes a record as one line of text in a fixed order. The expected strings of the tests are
// compared with it character by character, so a new field or a changed blank means editing each of
// them.
std::string dumpBlock(const BlkInfo& b) {
    std::ostringstream o;
    o << "'" << b.name << "' id " << b.blk_id << " raster " << b.raster << " pid " << b.pid
      << " mask 0x" << std::hex << b.cond_mask << std::dec << " active " << b.cond_active << " div "
      << b.true_div << "/" << b.false_div << " tele " << b.tele_blk << " pre " << b.pretrigger
      << " list";
    // Groups of {marker, addresses, 0}, then the final 0: markers in decimal, addresses in hex.
    bool marker = true;
    // Traced for the words -4, 40010, 40014, 0, -2, 40020, 0, 0: the first is a marker, the next
    // two are addresses, the zero makes the following word a marker again, so -2 is printed in
    // decimal. The last zero arrives where a marker could stand and ends the list. That is 8
    // words, or 32 bytes.
    for (uint32_t i = 0; i < b.list_bytes / 4; ++i) {
        const uint32_t w = b.meas_list[i];
        if (marker || w == 0) {
            // The cast shows 0xFFFFFFFC as -4. A positive marker such as the 12 of block 'Raw'
            // looks the same with or without it.
            o << " " << static_cast<int32_t>(w);
            marker = w == 0;
        } else {
            // std::hex stays in force on the stream until it is changed, so without std::dec the
            // counts that follow would come out in hex as well.
            o << " " << std::hex << w << std::dec;
        }
    }
    o << " bytes " << b.list_bytes << " items " << b.num_items << " sizes";
    for (uint32_t i = 0; i < b.num_items; ++i) {
        // Without the conversion an element of a character type would be written as a character
        // and not as its number.
        o << " " << int(b.item_size[i]);
    }
    // In the expected dumps rec is 4 plus spr times the sum of the sizes: 'Engine' has 4+4+2 = 10
    // and one sample, so 14; 'Fast' has 4+2 = 6 and 200 samples, so 4+1200 = 1204.
    o << " rec " << b.rec_size << " spr " << b.samples_per_rec << " align " << b.num_align4 << "/"
      << b.num_align2 << "/" << b.num_align1;
    return o.str();
}

// Turns a whole configuration into text: a header line, the telemetry lines if there are any, then
// a "B" line per block and a "C" line per condition. It dereferences its argument at once, so the
// tests assert a non-null pointer first.
std::string dump(const MEASConfiguration* c) {
    std::ostringstream o;
    o << "ident '" << c->ident << "' project '" << c->project_file << "' asap '" << c->asap_name
      << "' pst '" << c->pst_name << "' user '" << c->user_info << "' protocol " << c->protocol
      << " blocks " << c->num_blocks << " conditions " << c->num_conditions << " start 0x"
      << std::hex << c->glob_start_mask << std::dec << " pretrigger " << c->pretrigger_time << "\n";
    // Telemetry is optional: the two dumps of version 2 files go straight from the header to the
    // blocks.
    if (c->teleInfo != nullptr) {
        const TeleInfo& t = *c->teleInfo;
        o << "tele baud " << t.baudrate << " rate " << t.DataRate << " code 0x" << std::hex
          << t.projectCode << std::dec << " ip 0x" << std::hex << t.TeleIp << std::dec << " port "
          << t.TelePort << " mode " << int(t.TelemetrieMode) << " pause " << int(t.pause) << " sw "
          << int(t.SoftwareID) << " size " << c->TeleInfo_size << "\n";
        // The member reserved is dumped under the tag "fifth". No expected text contains that tag,
        // so a reader that filled this pointer would fail the comparison.
        const std::pair<const char*, const ChanData*> chans[] = {{"lapdist", t.lapdist},
                                                                 {"GPSLat", t.GPSLat},
                                                                 {"GPSLong", t.GPSLong},
                                                                 {"StartCond", t.StartCond},
                                                                 {"fifth", t.reserved}};
        for (const auto& [tag, ch] : chans) {
            if (ch != nullptr) {
                o << "chan " << tag << " '" << ch->name() << "' adr 0x" << std::hex << ch->address()
                  << std::dec << " type " << ch->valueType() << " vtab '" << ch->vtab() << "'\n";
            }
        }
    }
    for (uint32_t i = 0; i < c->num_blocks; ++i) {
        o << "B " << dumpBlock(c->blkInfo[i]) << "\n";
    }
    // Conditions are held in the same record type as blocks, so dumpBlock serves both; just the
    // leading letter tells them apart.
    for (uint32_t i = 0; i < c->num_conditions; ++i) {
        o << "C " << dumpBlock(c->Conds_ptr[i]) << "\n";
    }
    return o.str();
}

// The capture service is started once for the suite, while the messages are drained before each
// test, so that a text logged by an earlier test cannot satisfy or spoil a check of the next one.
class MeasAppCfg : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SyslogCapture::startService(); }
    void SetUp() override { SyslogCapture::drain(); }
};

TEST_F(MeasAppCfg, XmlFixtureWithNoCheck) {
    const std::string xml = readText(kFixtures + "m01.xml");
    const std::string nc = readText(kFixtures + "no_check.xml");
    MEASConfiguration* c = meas_app_xml_load(0, xml.c_str(), nc.c_str());
    // GoogleTest evaluates the streamed part only when the check fails, so fetching the texts here
    // costs a passing test nothing.
    ASSERT_NE(c, nullptr) << ::testing::PrintToString(SyslogCapture::texts());
    // Conditions read from XML are named from #1 on, while those of the ".dat" fixtures start at
    // #0; in both forms the first one has mask 0x1 and the second 0x2.
    EXPECT_EQ(
        dump(c),
        "ident 'Race setup 7' project 'C:\\projects\\car7.pvp' asap 'engine.a2l' pst "
        "'car7.pst' user 'first logging' protocol 0 blocks 3 conditions 2 start 0x8 "
        "pretrigger 2.5\n"
        "tele baud 115200 rate 50 code 0x1a2b ip 0x1401a8c0 port 10001 mode 2 pause 2 sw 7 "
        "size " +
            std::to_string(sizeof(TeleInfo)) +
            "\n"
            "chan lapdist 'lapdist' adr 0x3001234 type 6 vtab ''\n"
            "chan GPSLat 'gps_lat' adr 0x7002000 type 4 vtab ''\n"
            "chan GPSLong 'gps_long' adr 0x7002004 type 4 vtab ''\n"
            "chan StartCond 'tele_on' adr 0x3060001 type 1 vtab 'onoff'\n"
            "B 'Engine' id 1 raster 3 pid 3 mask 0x2 active 1 div 1/10 tele 65535 pre 0 list -4 "
            "40010 40014 0 -2 40020 0 0 bytes 32 items 3 sizes 4 4 2 rec 14 spr 1 align 2/1/0\n"
            "B 'Fast' id 2 raster 14 pid 5 mask 0x0 active 1 div 1/1 tele 3 pre 0 list -4 1000 "
            "0 -2 1004 0 0 bytes 28 items 2 sizes 4 2 rec 1204 spr 200 align 1/1/0\n"
            "B 'Raw' id 3 raster 11 pid 3 mask 0x0 active 1 div 2/4 tele 65535 pre 0 list 12 "
            "50000 0 0 bytes 16 items 1 sizes 12 rec 16 spr 1 align 1/0/0\n"
            "C 'CondBlk #1' id 0 raster 0 pid 3 mask 0x1 active 0 div 1/1 tele 65535 pre 20 "
            "list -1 60001 0 bytes 12 items 1 sizes 1 rec 5 spr 1 align 0/0/0\n"
            "C 'CondBlk #2' id 0 raster 0 pid 10 mask 0x2 active 0 div 1/1 tele 65535 pre 0 "
            "list -4 60004 0 bytes 12 items 1 sizes 4 rec 8 spr 1 align 0/0/0\n");
    meas_app_free_MEASConfiguration(c);
    // Without no_check.xml the project file stays empty; an empty TeleInfo has no address.
    c = meas_app_xml_load(
        2,
        "<AcqInfo ident=\"x\" num_blocks=\"0\" num_conditions=\"0\" version=\"1\" protocol=\"3\">"
        "<TeleInfo baudrate=\"9600\" pause=\"0\" projectCode=\"0\" SoftwareID=\"0\" "
        "TelePort=\"99\"/></AcqInfo>",
        nullptr);
    ASSERT_NE(c, nullptr);
    // The input gives a TelePort of 99 but no TeleIp, and the expected port is 0. An attribute
    // that is absent, such as the data rate, is expected as 0 too.
    EXPECT_EQ(dump(c),
              "ident 'x' project '' asap '' pst '' user '' protocol 3 blocks 0 conditions 0 start "
              "0x0 pretrigger 0\ntele baud 9600 rate 0 code 0x0 ip 0x0 port 0 mode 0 pause 0 sw 0 "
              "size " +
                  std::to_string(sizeof(TeleInfo)) + "\n");
    meas_app_free_MEASConfiguration(c);
}

TEST_F(MeasAppCfg, GeneratedDatFixtures) {
    struct Case {
        const char* file;
        // The number expected in the log line, which can be negative: v2x.json has to be reported
        // as version -1. Its dump differs from that of v2.json in the start mask, where bit 32 is
        // set, and in tele, which is 0 instead of 65535.
        int version;
        // The telemetry size of v3.json is written as a plain 64, whereas the XML test uses
        // sizeof(TeleInfo). A change of that struct therefore moves the XML expectation by itself,
        // but not this one.
        const char* dump;
    } cases[] = {
        {"v3.json", 3,
         "ident '' project 'car7.pvp' asap 'engine.a2l' pst 'car7.pst' user 'binary v3' protocol "
         "2 blocks 3 conditions 3 start 0x10000000000 pretrigger 0\n"
         "tele baud 57600 rate 0 code 0x12345678 ip 0x0 port 0 mode 0 pause 3 sw 9 size 64\n"
         "B 'Chassis' id 1 raster 3 pid 3 mask 0x10000000000 active 1 div 1/5 tele 0 pre 0 list "
         "-4 10 14 0 -2 20 0 0 bytes 32 items 3 sizes 4 4 2 rec 14 spr 1 align 0/0/0\n"
         "B 'Sync' id 2 raster 10 pid 3 mask 0x0 active 0 div 1/1 tele 0 pre 0 list -1 10000 0 0 "
         "bytes 16 items 1 sizes 1 rec 5 spr 1 align 0/0/0\n"
         "B 'Micro' id 3 raster 14 pid 5 mask 0x0 active 0 div 1/1 tele 0 pre 0 list -4 1000 0 0 "
         "bytes 16 items 1 sizes 4 rec 8 spr 1 align 0/0/0\n"
         "C 'CondBlk #0' id 0 raster 0 pid 3 mask 0x1 active 0 div 1/1 tele 65535 pre 0 list -1 "
         "60001 0 bytes 12 items 1 sizes 1 rec 5 spr 1 align 0/0/0\n"
         "C 'CondBlk #1' id 0 raster 0 pid 3 mask 0x2 active 0 div 1/1 tele 65535 pre 0 list -2 "
         "60004 0 bytes 12 items 1 sizes 2 rec 6 spr 1 align 0/0/0\n"
         "C 'CondBlk #2' id 0 raster 0 pid 3 mask 0x4 active 0 div 1/1 tele 65535 pre 0 list -4 "
         "60008 0 bytes 12 items 1 sizes 4 rec 8 spr 1 align 0/0/0\n"},
        {"v2.json", 2,
         "ident '' project 'car2.pvp' asap '' pst '' user '' protocol 0 blocks 1 conditions 1 "
         "start 0x5 pretrigger 0\n"
         "B 'Slow' id 1 raster 9 pid 10 mask 0x2 active 1 div 1/2 tele 65535 pre 0 list -1 1 2 0 "
         "-4 4 0 0 bytes 32 items 3 sizes 1 1 4 rec 10 spr 1 align 0/0/0\n"
         "C 'CondBlk #0' id 0 raster 0 pid 10 mask 0x1 active 0 div 1/1 tele 65535 pre 0 list -1 "
         "10 0 bytes 12 items 1 sizes 1 rec 5 spr 1 align 0/0/0\n"},
        {"v2x.json", -1,
         "ident '' project 'car2.pvp' asap '' pst '' user '' protocol 0 blocks 1 conditions 1 "
         "start 0x100000000 pretrigger 0\n"
         "B 'Slow' id 1 raster 9 pid 10 mask 0x2 active 1 div 1/2 tele 0 pre 0 list -1 1 2 0 -4 "
         "4 0 0 bytes 32 items 3 sizes 1 1 4 rec 10 spr 1 align 0/0/0\n"
         "C 'CondBlk #0' id 0 raster 0 pid 10 mask 0x1 active 0 div 1/1 tele 65535 pre 0 list -1 "
         "10 0 bytes 12 items 1 sizes 1 rec 5 spr 1 align 0/0/0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MEASConfiguration* cfg = loadDat(makeDat(readText(kFixtures + c.file)));
        // Fatal on purpose: dump would dereference the null pointer. The remaining cases are
        // skipped then.
        ASSERT_NE(cfg, nullptr) << ::testing::PrintToString(SyslogCapture::texts());
        EXPECT_EQ(dump(cfg), c.dump);
        // Fetched once and kept, because reading the texts uses them up; the check and its failure
        // output must see the same list.
        const auto t = SyslogCapture::texts();
        EXPECT_TRUE(logHasLine(
            t, "Measurement configuration is valid, version " + std::to_string(c.version)))
            << ::testing::PrintToString(t);
        meas_app_free_MEASConfiguration(cfg);
    }
}

TEST_F(MeasAppCfg, MalformedXmlIsRefusedWithItsText) {
    const std::string head =
        "<AcqInfo ident=\"t\" num_blocks=\"1\" num_conditions=\"1\" version=\"1\" "
        "protocol=\"0\">\n";
    const std::string seq =
        "<CopySeq align=\"4\" size=\"4\" num=\"1\" idx=\"0\"><adr adr=\"03000010\" idx=\"0\"/>"
        "</CopySeq>";
    auto block = [&](const std::string& attrs, const std::string& body) {
        return "<Block name=\"b\" " + attrs + " true_div=\"1\" false_div=\"1\" Raster=\"R10ms\">" +
               body + "</Block>\n";
    };
    const std::string goodBlock = block("idx=\"0\" num_seqs=\"1\"", seq);
    // Each sequence announces 100 addresses, well below the 201 that are refused for a single one.
    // Only their sum of 300 goes too far, so this reaches the check on the whole list. No adr
    // elements are needed, as the announced num is enough.
    std::string manyAddresses =
        "<CopySeq align=\"4\" size=\"4\" num=\"100\" idx=\"0\"></CopySeq>"
        "<CopySeq align=\"4\" size=\"4\" num=\"100\" idx=\"1\"></CopySeq>"
        "<CopySeq align=\"4\" size=\"4\" num=\"100\" idx=\"2\"></CopySeq>";
    struct Case {
        // The limits are tried from just outside where that is possible: idx 1 with one block, 21
        // sequences, 201 addresses, 256 blocks. The index -1 must give the same "too high" text as
        // an index that is too large.
        std::string xml;
        std::string text;  // the reader's message; "" for the count refusal
        const char* noCheck = nullptr;
    };
    // Identical consecutive log texts are folded: the case that logs only the second message
    // comes first.
    const std::vector<Case> cases = {
        {"<AcqInfo ident=\"t\" num_blocks=\"256\" num_conditions=\"0\" version=\"1\" "
         "protocol=\"0\"></AcqInfo>",
         ""},
        {head + block("idx=\"1\" num_seqs=\"1\"", seq) + "</AcqInfo>",
         "block index too high in line 2 column "},
        {head + block("idx=\"-1\" num_seqs=\"1\"", seq) + "</AcqInfo>",
         "block index too high in line 2 column "},
        {head + goodBlock +
             "<Condition adr=\"03000001\" idx=\"1\" size=\"1\" pretrigger=\"0\"/>"
             "</AcqInfo>",
         "block index too high in line 3 column "},
        {head + block("idx=\"0\" num_seqs=\"21\"", "") + "</AcqInfo>",
         "too many copy sequences in line 2 column "},
        {head +
             block("idx=\"0\" num_seqs=\"1\"",
                   "<CopySeq align=\"4\" size=\"4\" num=\"201\" idx=\"0\"></CopySeq>") +
             "</AcqInfo>",
         "too many addresses in line 2 column "},
        {head +
             block("idx=\"0\" num_seqs=\"1\"",
                   "<CopySeq align=\"4\" size=\"4\" num=\"1\" idx=\"1\"></CopySeq>") +
             "</AcqInfo>",
         "CopySeq index too high in line 2 column "},
        {head +
             block("idx=\"0\" num_seqs=\"1\"",
                   "<CopySeq align=\"4\" size=\"4\" num=\"1\" idx=\"0\"><adr adr=\"1\" "
                   "idx=\"1\"/></CopySeq>") +
             "</AcqInfo>",
         "address index too high in line 2 column "},
        {head + block("idx=\"0\" num_seqs=\"3\"", manyAddresses) + "</AcqInfo>",
         "too many list entries in line 2 column "},
        {head + "<Block name=\"b\" idx=\"0\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" "
                "Raster=\"R5us\"><CopySeq align=\"4\" size=\"4\" num=\"10\" idx=\"0\">"
                "</CopySeq></Block></AcqInfo>",
         "record too large in line 2 column "},
        {head + "<AsapName name=\"a\"></AsapName>" + goodBlock + "</AcqInfo>",
         "/> expected in line 2 column "},
        {"<AcqInfo ident=\"t\" num_blocks=\"1\" num_conditions=\"1\" version=\"1\" "
         "protocol=\"0\"/>",
         "> expected in line 1 column "},
        {head + "<GlobStartCond idx=\"64\"/>" + goodBlock + "</AcqInfo>",
         "condition index too high in line 2 column "},
        {head + block("idx=\"0\" num_seqs=\"1\" cond_id=\"70\"", seq) + "</AcqInfo>",
         "condition index too high in line 2 column "},
        {"<AcqInfo ident=\"t\" num_blocks=\"1\" num_conditions=\"63\" version=\"1\" "
         "protocol=\"0\">" +
             goodBlock + "</AcqInfo>",
         "too many conditions in line 1 column "},
        {head + "<TeleInfo baudrate=\"1\" pause=\"0\" projectCode=\"0\" SoftwareID=\"0\">"
                "<lapdist type=\"UINT8\" adr=\"10\" pid=\"3\" name=\"x\" vtab=\"\"/>",
         "XmlScan Error: (no element found) in line 2 column "},
        {head +
             "<TeleInfo baudrate=\"1\" pause=\"0\" projectCode=\"0\" SoftwareID=\"0\" "
             "TeleIp=\"300.1.1.1\"/>" +
             goodBlock + "</AcqInfo>",
         "TeleIp is no IPv4 address in line 2 column "},
        {head + "<PreTriggerTime time=\"-1\"/>" + goodBlock + "</AcqInfo>",
         "pretrigger time out of range in line 2 column "},
        {"<Root>" + head + goodBlock +
             "</AcqInfo><AcqInfo ident=\"t\" num_blocks=\"1\" num_conditions=\"1\" "
             "version=\"1\" protocol=\"0\"></AcqInfo></Root>",
         "AcqInfo repeated in line 3 column "},
        {head + "</AcqInfo>", "block #0 not defined"},
        {head +
             "<Block name=\"b\" idx=\"0\" num_seqs=\"1\" true_div=\"1\" false_div=\"-3\" "
             "Raster=\"R10ms\">" +
             seq + "</Block></AcqInfo>",
         "attribute has wrong number (false_div) in line 2 column "},
        {head +
             "<Block name=\"b\" idx=\"0\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" "
             "Raster=\"R3ms\">" +
             seq + "</Block></AcqInfo>",
         "attribute has wrong value (R3ms) in line 2 column "},
        {head + goodBlock + "</AcqInfo>", "no_check.xml XmlScan Error: (mismatched tag) in line 1",
         "<UncheckedContent><PitvaneProjectFileName name=\"p\"/></Wrong>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        MEASConfiguration* cfg = meas_app_xml_load(0, c.xml.c_str(), c.noCheck);
        EXPECT_EQ(cfg, nullptr);
        // In a passing case the pointer is null, so the free function has to accept null. If a bad
        // file was accepted after all, this releases the result.
        meas_app_free_MEASConfiguration(cfg);
        const auto t = SyslogCapture::texts();
        // Fatal, since back() on an empty vector is undefined.
        ASSERT_FALSE(t.empty());
        // The closing message is the same for each case. Index 0 of the call appears in it as M01,
        // and as 1 in the detailed message before it.
        EXPECT_EQ(t.back(),
                  "meas_app_xml_load(): parsing logging configuration failed, no measurement for "
                  "M01");
        // A count refusal logs the closing message alone, so exactly one text may be there.
        if (c.text.empty()) {
            EXPECT_EQ(t.size(), 1u) << ::testing::PrintToString(t);
        } else {
            // Guards the index below: the size is unsigned, so with a single text size() - 2 would
            // wrap to a huge number.
            ASSERT_GE(t.size(), 2u);
            // The detailed message must come directly before the closing one. A substring is
            // searched because the expected text stops before the column number.
            EXPECT_NE(t[t.size() - 2].find("measAppXmlLoad(1): " + c.text), std::string::npos)
                << t[t.size() - 2];
        }
    }
    // The fixture is accepted as a whole (the table's cases differ from it by one fault each).
    MEASConfiguration* ok =
        meas_app_xml_load(0, (head + goodBlock + "</AcqInfo>").c_str(), nullptr);
    // head announces one condition, yet none is defined here and the file is still accepted. A
    // block that is announced but missing is refused with "block #0 not defined".
    EXPECT_NE(ok, nullptr);
    meas_app_free_MEASConfiguration(ok);
}

TEST_F(MeasAppCfg, MalformedDatIsRefusedWithItsText) {
    const std::string base = readText(kFixtures + "v3.json");
    // Cuts the description at its last closing brace and adds one more member, so {...} becomes
    // {..., "crc": 4660}. Anything after that brace, such as a final line break, is dropped.
    auto with = [&](const std::string& extra) {
        return base.substr(0, base.rfind('}')) + ", " + extra + "}";
    };
    struct Case {
        std::string json;
        // Compared as the beginning of a message, so a text may stop before a value that varies.
        // Offsets are set in decimal and reported in hex: 100000 is 0x186A0. The telemetry offset
        // 4294967290 is 0xFFFFFFFA, where adding a size of 64 in 32 bits would wrap to 58 and seem
        // to lie inside the file.
        std::string text;
    };
    const std::vector<Case> cases = {
        {with("\"crc\": 4660"), "Measurement configuration invalid! Checksum is: "},
        {with("\"patch\": [[17, \"01\"]]"), "Measurement configuration has invalid version, 1"},
        {with("\"patch\": [[17, \"04\"]]"), "Measurement configuration has invalid version, 4"},
        {with("\"truncate\": 60"), "Measurement configuration truncated, 60 bytes"},
        {with("\"set_header\": {\"44\": 100000}"),
         "meas_app_load: block table at 0x186A0 outside the file"},
        {with("\"set_header\": {\"48\": 100000}"), "meas_app_load: condition 0 at 0x186A0 outside"},
        {with("\"set_header\": {\"40\": 4294967290}"),
         "meas_app_load: telemetry section at 0xFFFFFFFA outside the file"},
        {with("\"num_blocks\": 9"), "meas_app_load: block table at 0x"},
        {with("\"num_blocks\": 300"), "meas_app_load: 300 blocks, at most 255"},
        {with("\"num_conditions\": 63"), "meas_app_load: 63 conditions, at most 62"},
        {with("\"patch\": [[182, \"0000FFFF\"]]"),
         "meas_app_load: copy sequence 0 of block #1 at 0xFFFF outside the file"},
    };
    for (const Case& c : cases) {
        // The text from the last comma on is enough to tell the cases apart, for example , "crc":
        // 4660} instead of the whole description.
        SCOPED_TRACE(c.json.substr(c.json.rfind(',')));
        MEASConfiguration* cfg = loadDat(makeDat(c.json));
        EXPECT_EQ(cfg, nullptr);
        meas_app_free_MEASConfiguration(cfg);
        const auto t = SyslogCapture::texts();
        bool found = false;
        for (const std::string& s : t) {
            // With a start position of 0, rfind can match at the first character only, so this is
            // a test for a prefix. The whole log is scanned, as the position of the message does
            // not matter here.
            found = found || s.rfind(c.text, 0) == 0;
        }
        EXPECT_TRUE(found) << ::testing::PrintToString(t);
    }
    // A copy sequence longer than the list and one without its closing word.
    std::string big =
        "{\"version\": 3, \"blocks\": [{\"blk_id\": 1, \"seqs\": [{\"A\": 4, \"B\": 1, "
        "\"adrs\": [";
    // 50331648 is 0x03000000, so the addresses share the top byte 3 and nothing but their number
    // is wrong: 300 do not fit into a list of 256 words. The last one gets no comma, to keep the
    // JSON valid.
    for (int i = 0; i < 300; ++i) {
        big += std::to_string(50331648 + i) + (i < 299 ? "," : "");
    }
    big += "]}]}]}";
    EXPECT_EQ(loadDat(makeDat(big)), nullptr);
    EXPECT_TRUE(
        logHasLine(SyslogCapture::texts(),
                   "meas_app_convert_seq2MeasList(): list of measblock #1 exceeds 256 words or "
                   "256 items"));
    // The addresses are 0x03000010 and 0x05000010, so their top bytes, the pids, disagree, and
    // "end" puts a 7 where the closing zero belongs. Both are reported, but the configuration is
    // still loaded.
    MEASConfiguration* cfg = loadDat(makeDat(
        "{\"version\": 3, \"blocks\": [{\"blk_id\": 1, \"seqs\": [{\"A\": 4, \"B\": 1, \"adrs\": "
        "[50331664, 83886096], \"end\": 7}]}]}"));
    ASSERT_NE(cfg, nullptr);
    // Both messages are looked up in this one list; a second fetch would no longer contain them.
    const auto t = SyslogCapture::texts();
    EXPECT_TRUE(
        logHasLine(t, "meas_app_convert_seq2MeasList(): unexpected pid id (0x05) measblock #1"));
    EXPECT_TRUE(
        logHasLine(t,
                   "meas_app_convert_seq2MeasList(): no expected NULL at end of copy sequence "
                   "in measblock #1"));
    // The block ends up with the pid of the second address, not with the 3 of the first.
    EXPECT_EQ(cfg->blkInfo[0].pid, 5);
    meas_app_free_MEASConfiguration(cfg);
    EXPECT_EQ(meas_app_load(0, nullptr, 0), nullptr);
    EXPECT_TRUE(logHasLine(SyslogCapture::texts(), "Loading measurement configuration failed"));
}

// Runs the lookup by index against real files: index 0 stands for m01, index 1 for m02. The steps
// build on each other, since files written early stay in the folder for the later ones.
TEST_F(MeasAppCfg, FilesOfTheUnitRoot) {
    const TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    const std::string root = temp.path;
    // The last argument replaces a UNIT_ROOT that the environment already has.
    setenv("UNIT_ROOT", root.c_str(), 1);
    // Has to create the cfg folder as well: the streams below do not make missing directories, and
    // their writes are not checked.
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    const std::string cfgDir = root + "/cfg/";
    // Only the binary file: it is read.
    const std::vector<uint8_t> dat = makeDat(readText(kFixtures + "v2.json"));
    std::ofstream(cfgDir + "m01.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(dat.data()), static_cast<std::streamsize>(dat.size()));
    uint32_t size = 0;
    MEASConfiguration* c = meas_app_get_MEASConfiguration(0, &size);
    ASSERT_NE(c, nullptr);
    // The size reported is that of the file on disk, not of the structure built from it.
    EXPECT_EQ(size, dat.size());
    EXPECT_STREQ(c->blkInfo[0].name, "Slow");
    meas_app_free_MEASConfiguration(c);
    // Both: only the XML.
    std::ofstream(cfgDir + "m01.xml") << readText(kFixtures + "m01.xml");
    std::ofstream(cfgDir + "no_check.xml") << readText(kFixtures + "no_check.xml");
    c = meas_app_get_MEASConfiguration(0, &size);
    ASSERT_NE(c, nullptr);
    // The name of the first block shows which file was read: "Engine" is in the XML and "Slow" in
    // the binary file, which is still there.
    EXPECT_STREQ(c->blkInfo[0].name, "Engine");
    EXPECT_STREQ(c->project_file, "C:\\projects\\car7.pvp");
    meas_app_free_MEASConfiguration(c);
    // A syntax error in no_check.xml drops the whole configuration.
    std::ofstream(cfgDir + "no_check.xml") << "<UncheckedContent>";
    // m01.dat is still present and valid, so a null result also shows that a broken XML does not
    // lead back to the binary file.
    EXPECT_EQ(meas_app_get_MEASConfiguration(0, &size), nullptr);
    // Throws away the messages of the refused load, so that the next check starts with an empty
    // log.
    SyslogCapture::texts();
    EXPECT_EQ(meas_app_get_MEASConfiguration(1, &size), nullptr);
    EXPECT_TRUE(logHasLine(SyslogCapture::texts(),
                           "meas_app_get_MEASConfiguration file 'cfg:/m02.xml' not found"));
    // Index 2 also gives null, but unlike index 1 it must not log a message naming this function.
    // The loop after it can check that because the previous fetch has already taken the text about
    // m02.xml.
    EXPECT_EQ(meas_app_get_MEASConfiguration(2, &size), nullptr);
    for (const std::string& t : SyslogCapture::texts()) {
        EXPECT_EQ(t.find("meas_app_get_MEASConfiguration"), std::string::npos) << t;
    }
    EXPECT_EQ(meas_app_get_MEASConfiguration(3, &size), nullptr);
    // Removes the folder before temp goes out of scope; its destructor then finds nothing left,
    // which remove_all does not treat as an error.
    std::system(("rm -rf " + root).c_str());
}

}  // namespace
