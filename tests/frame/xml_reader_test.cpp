// The XML reader: token kinds, positions, attribute conversion, number parsers, and a corpus of
// good and malformed files whose well-formed verdict is checked against xmllint.
#include "frame/xml_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kernel/unit_root.h"

namespace fs = std::filesystem;

namespace {

// Checks the XML reader from the bottom up: first tokens, nesting and positions of texts held in
// memory, then the conversion of attribute values, and last whole files. UnitEnv copies the
// fixtures into a temporary unit root before the first test, because XmlFile is given unit paths
// such as "cfg:/xml/good.xml". xmllint reads the originals in this folder instead. The corpus test
// joins the parts: getTok finds a tag, XmlTagParser fills a record from it, and scanOverTag skips
// its content. Errors mostly arrive as XmlError, whose text is compared together with line and
// column.
const std::string kFixtures = std::string(DL_SOURCE_DIR) + "/tests/frame/xml_fixtures";

// A unit root of its own with the fixtures under "cfg:/xml/".
class UnitEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/xml_reader_test_XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_TRUE(unitRootPrepare(root_.c_str()));
        // copy_file doesn't create folders, so the target folder must exist first.
        fs::create_directories(root_ + "/cfg/xml");
        for (const auto& e : fs::directory_iterator(kFixtures)) {
            fs::copy_file(e.path(), root_ + "/cfg/xml/" + e.path().filename().string());
        }
    }
    void TearDown() override { fs::remove_all(root_); }

  private:
    std::string root_;
};
// Registered while globals are initialised, before main runs the tests. GoogleTest takes ownership
// of the object, so it is not deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UnitEnv);

// Scans to the end and lists the token types, without the closing XMLTOK_END_DOCUMENT. The nesting
// values are added up on the way; malformed text leaves through an XmlError.
std::vector<int> kinds(const char* text, int* nesting = nullptr) {
    XmlScan scan(text);
    XmlTok_t tok;
    std::vector<int> out;
    int sum = 0;
    while (scan.getTok(&tok) != XMLTOK_END_DOCUMENT) {
        out.push_back(tok.type);
        sum += scan.getNesting(&tok);
    }
    if (nesting)
        *nesting = sum;
    return out;
}

TEST(XmlScan, TokenKindsAndNesting) {
    // 0 is a start tag without attributes, 1 a start tag with attributes or of an empty element, 2
    // the end of such a start tag, 3 the end of an empty element, 4 an end tag. So "<a
    // b='1'>x</a>" gives 1, 2, 4. Text, comments and the XML declaration give no token.
    struct Case {
        const char* text;
        std::vector<int> kinds;
    } cases[] = {
        {"<a/>", {1, 3}},
        {"<a b=\"1\">x</a>", {1, 2, 4}},
        {"<a>text</a>", {0, 4}},
        {"<r><a/><b c='1'/><d><e></e></d></r>", {0, 1, 3, 1, 3, 0, 0, 4, 4, 4}},
        {"<?xml version='1.0'?><!-- c --><r>\n  <a x='1'>\n <b/> </a>\n</r>\n",
         {0, 1, 2, 1, 3, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int sum = -99;
        EXPECT_EQ(kinds(c.text, &sum), c.kinds);
        // Each element that opens also closes, so the values cancel out. The -99 above shows that
        // the sum was really written.
        EXPECT_EQ(sum, 0);
    }
    XmlScan scan("<a/>");
    // 99 is no token type, so getNesting has nothing to return and throws. After a reset the name
    // is an empty text, not null.
    XmlTok_t tok{99, nullptr, nullptr};
    EXPECT_THROW(scan.getNesting(&tok), XmlError);
    scan.resetToken(&tok);
    EXPECT_EQ(tok.type, XMLTOK_RESET);
    EXPECT_STREQ(tok.name, "");
}

TEST(XmlScan, AttributesAndErrors) {
    XmlScan scan("<a one=\"1\" two=\"zwei\"/>");
    XmlTok_t tok;
    ASSERT_EQ(scan.getTok(&tok), XMLTOK_START_ATTR);
    EXPECT_STREQ(tok.name, "a");
    // The name to look for goes in through the token, and the value comes back in the same token,
    // whose type is overwritten too.
    tok.name = "two";
    EXPECT_EQ(scan.getAttribute(&tok), 0);
    EXPECT_EQ(tok.type, XMLTOK_ATTRIBUTE);
    EXPECT_STREQ(tok.value, "zwei");
    tok.name = "Two";  // case-sensitive
    // An attribute that isn't there is an ordinary result, -1 with an error type, whereas a null
    // name throws.
    EXPECT_EQ(scan.getAttribute(&tok), -1);
    EXPECT_EQ(tok.type, XMLTOK_ERROR);
    tok.name = nullptr;
    try {
        scan.getAttribute(&tok);
        FAIL();
    } catch (const XmlError& e) {
        EXPECT_STREQ(e.what(), "XmlScan getAttribute received a NULL pointer");
    }
    // The look-ups, failed ones included, haven't moved the scanner: the end of the same tag comes
    // next.
    EXPECT_EQ(scan.getTok(&tok), XMLTOK_END_EMPTY);
    EXPECT_EQ(scan.getTok(&tok), XMLTOK_END_DOCUMENT);
    EXPECT_TRUE(scan.isEof());

    XmlScan bad("<a>\n  <b></c>\n</a>");
    EXPECT_EQ(bad.getTok(&tok), XMLTOK_START);
    EXPECT_EQ(bad.getTok(&tok), XMLTOK_START);
    try {
        bad.getTok(&tok);
        FAIL();
    } catch (const XmlError& e) {
        // Columns count from 1, and the error points at the name in the end tag: in "  <b></c>"
        // the "c" is the eighth character.
        EXPECT_STREQ(e.what(), "XmlScan Error: (mismatched tag) in line 2 column 8");
        EXPECT_EQ(tok.type, XMLTOK_ERROR);
    }
    // An error ends the scan for good, so a loop that waits for the end can't hang on a broken
    // text.
    EXPECT_TRUE(bad.isEof());
}

TEST(XmlScan, ScanOverTag) {
    XmlScan scan("<r><skip a='1'><x><y/></x>t</skip><e/><n></n><last/></r>");
    XmlTok_t tok;
    EXPECT_EQ(scan.scanOverTag(&tok), 0);  // on <r>: skips the whole root
    EXPECT_EQ(scan.getTok(&tok), XMLTOK_END_DOCUMENT);

    XmlScan s2("<r><skip a='1'><x><y/></x>t</skip><e/><n></n><last/></r>");
    ASSERT_EQ(s2.getTok(&tok), XMLTOK_START);
    ASSERT_EQ(s2.getTok(&tok), XMLTOK_START_ATTR);
    // Everything inside is passed over, the nested <x> and <y/> and the text as well, up to and
    // including </skip>.
    EXPECT_EQ(s2.scanOverTag(&tok), 0);
    ASSERT_EQ(s2.getTok(&tok), XMLTOK_START_ATTR);
    EXPECT_STREQ(tok.name, "e");
    EXPECT_EQ(s2.scanOverTag(&tok), 0);  // empty element with its end pending
    // For an empty element the skip doesn't use up the end token, so the caller still receives it.
    EXPECT_EQ(s2.getTok(&tok), XMLTOK_END_EMPTY);
    ASSERT_EQ(s2.getTok(&tok), XMLTOK_START);
    EXPECT_STREQ(tok.name, "n");
    // Here, with a separate end tag, the skip does use up the end, and the next token is already
    // <last/>.
    EXPECT_EQ(s2.scanOverTag(&tok), 0);
    ASSERT_EQ(s2.getTok(&tok), XMLTOK_START_ATTR);
    EXPECT_STREQ(tok.name, "last");
    EXPECT_EQ(s2.getTok(&tok), XMLTOK_END_EMPTY);
    EXPECT_EQ(s2.getTok(&tok), XMLTOK_END);
    EXPECT_EQ(s2.scanOverTag(&tok), -1);  // on an end tag
    EXPECT_EQ(s2.getTok(&tok), XMLTOK_END_DOCUMENT);
    // At the end of the document the result is 1, which keeps it apart from the -1 for a tag that
    // can't be skipped.
    EXPECT_EQ(s2.scanOverTag(&tok), 1);

    XmlScan s3("<r><open>");
    ASSERT_EQ(s3.getTok(&tok), XMLTOK_START);
    // The element is never closed; the skip reports this as -1 and lets no exception out.
    EXPECT_EQ(s3.scanOverTag(&tok), -1);
}

TEST(XmlScan, SetPosBackAndForward) {
    const char* text = "<r>\n <a x='1'>\n  <b y='2'/>\n </a>\n <c/>\n</r>\n";
    XmlScan scan(text);
    XmlTok_t tok;
    ASSERT_EQ(scan.getTok(&tok), XMLTOK_START);
    ASSERT_EQ(scan.getTok(&tok), XMLTOK_START_ATTR);
    ASSERT_STREQ(tok.name, "a");
    XmlPos_t atA;
    scan.getPos(&atA);
    // The position is that of the "<", counted from 1: one blank stands before <a> on the second
    // line.
    EXPECT_EQ(atA.line, 2);
    EXPECT_EQ(atA.column, 2);
    std::vector<std::string> first;
    // Type and name of all tokens after <a>, as the pattern for the replays below.
    while (scan.getTok(&tok) != XMLTOK_END_DOCUMENT)
        first.push_back(std::to_string(tok.type) + tok.name);
    XmlPos_t atEnd;
    scan.getPos(&atEnd);
    // Several rounds, because replaying must not use up what the scanner has recorded.
    for (int round = 0; round < 3; ++round) {
        scan.setPos(&atA);  // back: replayed, not parsed again
        tok.name = "x";
        // Going back restores the tag with its attributes, so they can be looked up without
        // another getTok.
        EXPECT_EQ(scan.getAttribute(&tok), 0);
        EXPECT_STREQ(tok.value, "1");
        std::vector<std::string> again;
        while (scan.getTok(&tok) != XMLTOK_END_DOCUMENT)
            again.push_back(std::to_string(tok.type) + tok.name);
        EXPECT_EQ(again, first);
    }
    // Forward from the start to a saved position.
    XmlScan other(text);
    // A position taken from one scanner also works in another on the same text. setPos stops on
    // the tag itself, so the next token is the end of the start tag of <a>.
    other.setPos(&atA);
    EXPECT_EQ(other.getTok(&tok), XMLTOK_END_START);
    EXPECT_STREQ(tok.name, "a");
    try {
        other.setPos(&atEnd);
        FAIL();
    } catch (const XmlError& e) {
        // Searched with strstr because the line and column follow this part of the text. strstr
        // gives null when nothing is found, and only that fails the check.
        EXPECT_STRNE(std::strstr(e.what(), "setPos failed - reached EOF or XML error in line"),
                     nullptr);
    }
    XmlPos_t nowhere = atA;
    // No token starts in column 77, so the search finds no match and throws.
    nowhere.column = 77;
    EXPECT_THROW(other.setPos(&nowhere), XmlError);
    try {
        other.setPos(nullptr);
        FAIL();
    } catch (const XmlError& e) {
        EXPECT_STREQ(e.what(), "setPos failed - NULL ptr received");
    }

    // Elements expanded from one entity reference all start at the reference: going back to
    // the second one lands on the first, and its attribute look-up must not read beyond the
    // attributes that tag has.
    XmlScan ent("<!DOCTYPE r [<!ENTITY e \"<b/><c x='1'/>\">]><r>&e;<d/></r>");
    XmlPos_t atC{};
    // Runs to the end so that the whole text is recorded, and keeps the position of <c> on the
    // way.
    while (ent.getTok(&tok) != XMLTOK_END_DOCUMENT) {
        if (tok.type == XMLTOK_START_ATTR && std::strcmp(tok.name, "c") == 0)
            ent.getPos(&atC);
    }
    ent.setPos(&atC);
    tok.name = "x";
    // The scanner now stands on <b/>, which has no attributes, so "x" isn't found although <c> has
    // it.
    EXPECT_EQ(ent.getAttribute(&tok), -1);
}

TEST(XmlHelper, NumberParsers) {
    struct U {
        const char* text;
        uint32_t min, max;
        int ret;
        uint32_t value;
    } uints[] = {
        {"", 0, 10, 0, 0},
        {"12a", 0, 100, -1, 7},
        {"4294967295", 0, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {"4294967296", 0, 0xFFFFFFFF, -1, 7},
        {"99999999999999999999", 0, 0xFFFFFFFF, -1, 7},
        {"256", 0, 255, -1, 7},
        {"+1", 0, 9, -1, 7},
        {"007", 0, 9, 0, 7},
        {"", 1, 9, -1, 7},
    };
    for (const U& c : uints) {
        // 7 marks the target as untouched: wherever -1 is expected, the parser must not have
        // written to it.
        uint32_t v = 7;
        // An empty text counts as 0 and then has to pass the range, so it is accepted from 0 on
        // but refused with a minimum of 1. 4294967296 would wrap to 0 in 32 bits and slip through
        // the range, so the overflow itself has to be noticed.
        EXPECT_EQ(XmlHelper::getUInt(c.text, &v, c.min, c.max), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    struct I {
        const char* text;
        int32_t min, max;
        int ret;
        int32_t value;
    } ints[] = {
        {"-2147483648", INT32_MIN, INT32_MAX, 0, INT32_MIN},
        {"2147483647", INT32_MIN, INT32_MAX, 0, INT32_MAX},
        {"2147483648", INT32_MIN, INT32_MAX, -1, 7},
        {"-2147483649", INT32_MIN, INT32_MAX, -1, 7},
        {"4294967296", INT32_MIN, INT32_MAX, -1, 7},
        {"-", -5, 5, 0, 0},
        {"+", -5, 5, 0, 0},
        {"", -5, 5, 0, 0},
        {"+12", -128, 127, 0, 12},
        {"-129", -128, 127, -1, 7},
        {"1-", -9, 9, -1, 7},
        {"--1", -9, 9, -1, 7},
    };
    for (const I& c : ints) {
        int32_t v = 7;
        // A sign on its own counts as 0, like an empty text. The limits are tried exactly and one
        // beyond: -2147483648 passes, -2147483649 doesn't.
        EXPECT_EQ(XmlHelper::getInt(c.text, &v, c.min, c.max), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    struct H {
        const char* text;
        int ret;
        uint32_t value;
    } hexes[] = {{"FFFFFFFF", 0, 0xFFFFFFFF}, {"fffffffff", -1, 7}, {"0x1A", -1, 7},
                 {"aB09", 0, 0xAB09},         {"", 0, 0},           {"g", -1, 7}};
    for (const H& c : hexes) {
        uint32_t v = 7;
        // The range is fully open here, so only the digits decide: nine of them need 36 bits and
        // are refused, and so is a "0x" prefix.
        EXPECT_EQ(XmlHelper::getHex(c.text, &v, 0, 0xFFFFFFFF), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint64_t v64 = 7;
    EXPECT_EQ(XmlHelper::getHex64("FFFFFFFFFFFFFFFF", &v64, 0, UINT64_MAX), 0);
    EXPECT_EQ(v64, UINT64_MAX);
    // A 1 and sixteen zeros is 2^64, one more than fits; the lower 64 bits alone would be a valid
    // 0.
    EXPECT_EQ(XmlHelper::getHex64("10000000000000000", &v64, 0, UINT64_MAX), -1);

    struct F {
        const char* text;
        int ret;
        float value;
    } floats[] = {{"-1.5e2", 0, -150.0f}, {"1,5", -1, 7.0f},        {"", 0, 0.0f},
                  {".", 0, 0.0f},         {"+", 0, 0.0f},           {"-", 0, 0.0f},
                  {"2.5E-1", 0, 0.25f},   {"1e", 0, 1.0f},          {"1e39", -1, 7.0f},
                  {"1.2.3", -1, 7.0f},    {"0e999999999", 0, 0.0f}, {"0.1e39", 0, 1e38f}};
    for (const F& c : floats) {
        float v = 7.0f;
        // What counts is the value, not the exponent: "1e39" is beyond a float, while "0.1e39" is
        // 1e38 and fits, and a zero stays zero with any exponent. An exponent without digits is
        // ignored, so "1e" is 1.
        EXPECT_EQ(XmlHelper::getFloat(c.text, &v), c.ret) << c.text;
        EXPECT_FLOAT_EQ(v, c.value) << c.text;
    }
    uint8_t b = 7;
    EXPECT_EQ(XmlHelper::getBool("True", &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(XmlHelper::getBool("False", &b), 0);
    EXPECT_EQ(b, 0);
    // Only the exact spellings "True" and "False" are tried as good; lower case is refused.
    EXPECT_EQ(XmlHelper::getBool("true", &b), -1);
    EXPECT_TRUE(XmlHelper::isDigit('0'));
    EXPECT_FALSE(XmlHelper::isDigit('a'));
}

TEST(XmlTagParser, SizesTextCutAndDeclarationErrors) {
    XmlScan scan("<a h='0' h1='1' s='0123456789012345678901234567890123456789' i='-1'/>");
    XmlTok_t tok;
    ASSERT_EQ(scan.getTok(&tok), XMLTOK_START_ATTR);
    XmlPos_t start;
    scan.getPos(&start);
    // A fill pattern in the target shows afterwards which bytes were written; the text buffer
    // below is filled for the same reason.
    uint32_t h = 0xEEEEEEEE;
    char s[32];
    std::memset(s, 'X', sizeof s);
    int8_t i8 = 0;
    XmlTagParser p(3);
    p.addAttribute("h", &h, 3, XML_TYPE_HEX, false);  // size 3: only 0 passes
    // The value has 40 characters and the size is 31, so the value is cut and the last byte of the
    // buffer must keep its "X".
    p.addAttribute("s", s, 31, XML_TYPE_STRING, false);
    p.addAttribute("i", &i8, 1, XML_TYPE_INT, false);
    // The parser was made for three attributes, so a fourth one throws. The three already added
    // stay usable.
    EXPECT_THROW(p.addAttribute("x", &h, 4, XML_TYPE_HEX, true), XmlError);
    // "h1" is in the tag but was not declared, and the parser passes over it. The return value is
    // the token that closes the start tag.
    EXPECT_EQ(p.parse(&scan), XMLTOK_END_EMPTY);
    EXPECT_EQ(h, 0xEE000000u);  // three low-order bytes written
    EXPECT_EQ(std::memcmp(s, "0123456789012345678901234567890", 31), 0);
    EXPECT_EQ(s[31], 'X');  // no terminator when the value fills the size
    EXPECT_EQ(i8, -1);

    // Back on the same tag, so another parser can read its attributes afresh.
    scan.setPos(&start);
    XmlTagParser q(1);
    // "1" is a proper hex digit, but size 3 lets only 0 through, and the refusal is reported as
    // "no hex number".
    q.addAttribute("h1", &h, 3, XML_TYPE_HEX, false);
    try {
        q.parse(&scan);
        FAIL();
    } catch (const XmlError& e) {
        EXPECT_STREQ(e.what(), "attribute is no hex number (h1) in line 1 column 1");
    }

    scan.setPos(&start);
    // Room for two but only one is added: the number given must be met exactly, and parse checks
    // this.
    XmlTagParser two(2);
    two.addAttribute("h", &h, 4, XML_TYPE_HEX, false);
    try {
        two.parse(&scan);
        FAIL();
    } catch (const XmlError& e) {
        EXPECT_STREQ(e.what(), "parse: less tags used!");
    }
    XmlVTabParser vt(2);
    vt.addPair("one", 1);
    int v = 0;
    // The same rule holds for the value table: it can't be used until it is full, nor take more
    // pairs after that.
    EXPECT_THROW(vt.parse("one", &v), XmlError);
    vt.addPair("two", 2);
    EXPECT_THROW(vt.addPair("three", 3), XmlError);
    EXPECT_EQ(vt.parse("two", &v), 0);
    EXPECT_EQ(v, 2);
    // A word that isn't in the table gives -1 without an exception, and the comparison is
    // case-sensitive.
    EXPECT_EQ(vt.parse("Two", &v), -1);

    XmlScan noAttr("<a><b/></a>");
    ASSERT_EQ(noAttr.getTok(&tok), XMLTOK_START);
    XmlTagParser none(0);
    try {
        none.parse(&noAttr);
        FAIL();
    } catch (const XmlError& e) {
        // A start tag without attributes has no end token of its own, so the parser meets <b/>
        // instead. The position is that of <b/>, right after the three characters of "<a>".
        EXPECT_STREQ(e.what(), "unexpected token after parsing attributes in line 1 column 4");
    }
}

// ---- Corpus ---------------------------------------------------------------------------------

struct Channel {
    char name[16];
    uint16_t id;
    uint32_t count;
    int32_t offset;
    float gain;
    int32_t type;
    char unit[8];
};

// Reads every <channel> of a file into one line per record, or the error text.
std::string readChannels(const std::string& unitPath) {
    // Collected record by record, but an error replaces the whole text, so records read before it
    // don't show up in the result.
    std::string out;
    try {
        // Opened inside the try block, so a missing or empty file also ends as a text to compare.
        // The scanner comes from this object and is used only while it lives.
        XmlFile file(unitPath.c_str());
        XmlScan* scan = file.getScanner();
        // Made for three pairs, and exactly three must follow before the table can be used.
        XmlVTabParser types(3);
        types.addPair("analog", 1);
        types.addPair("can", 2);
        types.addPair("digital", 3);
        XmlTok_t tok;
        while (scan->getTok(&tok) != XMLTOK_END_DOCUMENT) {
            // The type is checked as well as the name because end tokens carry the element's name
            // too.
            if ((tok.type != XMLTOK_START && tok.type != XMLTOK_START_ATTR) ||
                std::strcmp(tok.name, "channel") != 0) {
                continue;
            }
            Channel c;
            // Cleared for two reasons: an optional attribute that is absent stays empty, and a
            // text that fills its size gets no terminator from the parser.
            std::memset(&c, 0, sizeof c);
            // Must equal the number of attributes added below, optional one included.
            XmlTagParser p(7);
            // One byte less than the field, which leaves the zero at the end in place: a long name
            // is cut to 15 characters, as in "a_very_long_cha".
            p.addAttribute("name", c.name, sizeof c.name - 1, XML_TYPE_STRING, false);
            // Read as hex but printed as decimal further down, so 1A shows up as id=26. Two bytes
            // allow values up to FFFF.
            p.addAttribute("id", &c.id, 2, XML_TYPE_HEX, false);
            p.addAttribute("count", &c.count, 4, XML_TYPE_UINT, false);
            p.addAttribute("offset", &c.offset, 4, XML_TYPE_INT, false);
            p.addAttribute("gain", &c.gain, 4, XML_TYPE_FLOAT, false);
            p.addAttributeVTab("type", &types, &c.type, 4, false);
            p.addAttribute("unit", c.unit, sizeof c.unit - 1, XML_TYPE_STRING, true);
            // This token means that the element has content, which is skipped to its end tag.
            // After an empty element there is nothing to skip.
            if (p.parse(scan) == XMLTOK_END_START)
                scan->scanOverTag(&tok);
            char line[160];
            std::snprintf(line, sizeof line, "%s id=%u count=%u offset=%d gain=%g type=%d unit=%s;",
                          c.name, c.id, c.count, c.offset, double(c.gain), c.type, c.unit);
            out += line;
        }
    } catch (const XmlError& e) {
        out = e.what();
    }
    return out;
}

// Each file has two separate verdicts: whether it is well-formed XML, and what the reader makes of
// it. bad_number.xml, for one, is well-formed but refused because of the value of an attribute.
TEST(XmlReader, FixtureCorpus) {
    struct Case {
        const char* file;
        bool wellFormed;
        const char* expect;
    } cases[] = {
        {"good.xml", true,
         "speed id=26 count=10 offset=-5 gain=0.5 type=1 unit=;"
         "rpm id=255 count=4294967295 offset=-2147483648 gain=-150 type=2 unit=1/min;"
         "gear id=0 count=0 offset=2147483647 gain=3 type=3 unit=;"},
        {"long_text.xml", true, "a_very_long_cha id=26 count=1 offset=1 gain=1 type=2 unit=;"},
        {"truncated.xml", false, "XmlScan Error: (unclosed token) in line 5 column 3"},
        {"unclosed_tag.xml", false, "XmlScan Error: (mismatched tag) in line 3 column 3"},
        {"bad_entity.xml", false, "XmlScan Error: (undefined entity) in line 2 column 3"},
        {"mismatched_end.xml", false, "XmlScan Error: (mismatched tag) in line 3 column 5"},
        {"duplicate_attribute.xml", false,
         "XmlScan Error: (duplicate attribute) in line 2 column 81"},
        {"junk_after_root.xml", false,
         "XmlScan Error: (junk after document element) in line 4 column 1"},
        {"missing_attribute.xml", true, "mandatory attribute not found (id) in line 2 column 3"},
        {"bad_number.xml", true, "attribute has wrong number (gain) in line 2 column 3"},
        {"bad_hex.xml", true, "attribute is no hex number (id) in line 2 column 5"},
        {"overflow_uint.xml", true, "attribute has wrong number (count) in line 2 column 3"},
        {"overflow_int.xml", true, "attribute has wrong number (offset) in line 3 column 3"},
        {"unknown_enum.xml", true, "attribute has wrong value (pwm) in line 2 column 3"},
        {"empty.xml", false, "File not found, len invalid : cfg:/xml/empty.xml"},
        {"missing.xml", false, "File not found : cfg:/xml/missing.xml"},
    };
    // Without xmllint on the machine the reader's results are still checked, just not the second
    // opinion.
    const bool haveXmllint = access("/usr/bin/xmllint", X_OK) == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(readChannels(std::string("cfg:/xml/") + c.file), c.expect);
        // missing.xml exists nowhere, so there is nothing to hand to xmllint; the empty file is
        // handed over and has to be rejected.
        if (haveXmllint && std::strcmp(c.file, "missing.xml") != 0) {
            std::string cmd =
                "/usr/bin/xmllint --noout " + kFixtures + "/" + c.file + " 2>/dev/null";
            // xmllint exits with 0 only for a file it accepts, so the comparison covers both
            // directions.
            EXPECT_EQ(std::system(cmd.c_str()) == 0, c.wellFormed) << "xmllint verdict";
        }
    }
}

}  // namespace
