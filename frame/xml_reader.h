// The reader of the XML configuration files: a whole-file loader (XmlFile), a token scanner over
// the XML pull parser (XmlScan), a declarative attribute parser (XmlTagParser), name-to-number
// tables for enumerated values (XmlVTabParser) and text-to-number conversions (XmlHelper).
// Structural and conversion errors are thrown as XmlError with line and column.
#pragma once

#include <cstdint>

#include "frame/xml_error.h"
#include "platform/xml/xpp.h"

// Token kinds.
enum XmlTokType : int32_t {
    XMLTOK_START = 0,       // start tag without attributes, not empty          (+1)
    XMLTOK_START_ATTR = 1,  // start tag with attributes, or an empty element   (+2)
    XMLTOK_END_START = 2,   // end of a kind-1 start tag that has content        (-1)
    XMLTOK_END_EMPTY = 3,   // end of an empty element                           (-2)
    XMLTOK_END = 4,         // end tag                                           (-1)
    XMLTOK_ATTRIBUTE = 5,   // attribute (from getAttribute)
    XMLTOK_END_DOCUMENT = 6,
    XMLTOK_RESET = 7,  // no token
    XMLTOK_ERROR = 8,
};

struct XmlTok_t {
    int32_t type;
    const char* name;   // element or attribute name; valid until the scanner moves on
    const char* value;  // attribute value (kind 5)
};

struct XmlPos_t {
    int32_t line;
    int32_t column;
    int32_t depth;
    int32_t attrCount;
    uint32_t flags;  // bit 0 end of start tag pending, bit 1 step pending
};

class XmlScan {
  public:
    // text: zero-terminated, owned by the caller and kept alive while scanning.
    explicit XmlScan(const char* text);
    ~XmlScan();
    XmlScan(const XmlScan&) = delete;
    XmlScan& operator=(const XmlScan&) = delete;

    // The next token (text between tags is skipped); returns its kind. Throws on a parser error.
    int32_t getTok(XmlTok_t* tok);
    // Looks up tok->name among the current start tag's attributes: 0 (kind 5, value set) or -1
    // (kind 8).
    int32_t getAttribute(XmlTok_t* tok);
    // Nesting change of the token's kind.
    int32_t getNesting(const XmlTok_t* tok);
    // Skips the element whose start tag is current: 0 done, 1 end of document, -1 error or no
    // start tag current.
    int32_t scanOverTag(XmlTok_t* tok);
    bool isEof();
    void getPos(XmlPos_t* pos);
    void setPos(const XmlPos_t* pos);
    // One parser step; returns the parser's event.
    int next();
    void resetToken(XmlTok_t* tok);

    int32_t line() const { return line_; }
    int32_t column() const { return column_; }

  private:
    void refresh();

    XPP_ID parser_ = nullptr;
    int32_t line_ = 0;
    int32_t column_ = 0;
    int32_t depth_ = 0;
    int32_t attrCount_ = 0;
    uint8_t endOfStartTagPending_ = 0;
    uint8_t stepPending_ = 0;
    const char* text_;
};

class XmlFile {
  public:
    // Loads the whole file (a unit path) and creates the scanner over it.
    explicit XmlFile(const char* path);
    ~XmlFile();
    XmlFile(const XmlFile&) = delete;
    XmlFile& operator=(const XmlFile&) = delete;

    XmlScan* getScanner() { return scan_; }

  private:
    XmlScan* scan_ = nullptr;
    char* text_ = nullptr;
};

enum xmlType_t : int32_t {
    XML_TYPE_STRING = 0,
    XML_TYPE_HEX = 1,
    XML_TYPE_HEX64 = 2,
    XML_TYPE_INT = 3,
    XML_TYPE_UINT = 4,
    XML_TYPE_FLOAT = 5,
    XML_TYPE_VTAB = 6,
};

class XmlVTabParser {
  public:
    static constexpr int kNameLen = 255;
    struct Entry {
        char name[kNameLen + 1];
        int value;
    };

    explicit XmlVTabParser(int capacity);
    ~XmlVTabParser();
    XmlVTabParser(const XmlVTabParser&) = delete;
    XmlVTabParser& operator=(const XmlVTabParser&) = delete;

    void addPair(const char* name, int value);
    // 0 and the value of the first entry named exactly text; -1 when none is.
    int32_t parse(const char* text, int* value);

  private:
    int capacity_;
    int count_ = 0;
    Entry* entries_;
};

class XmlTagParser {
  public:
    static constexpr int kNameLen = 255;
    struct Entry {
        char name[kNameLen + 1];
        xmlType_t kind;
        void* target;
        int32_t size;
        uint8_t optional;
        XmlVTabParser* vtab;
    };

    explicit XmlTagParser(int capacity);
    ~XmlTagParser();
    XmlTagParser(const XmlTagParser&) = delete;
    XmlTagParser& operator=(const XmlTagParser&) = delete;

    void addAttribute(const char* name, void* target, int size, xmlType_t kind, bool optional);
    void addAttributeVTab(const char* name, XmlVTabParser* table, void* target, int size,
                          bool optional);
    // Right after getTok returned kind 1: converts and stores every declared attribute, then
    // returns 2 (the element has content) or 3 (it was empty).
    int32_t parse(XmlScan* scan);

  private:
    int capacity_;
    int count_ = 0;
    Entry* entries_;
};

// Conversions: 0 and the value stored on success, -1 with the target untouched on failure.
struct XmlHelper {
    static int getHex(const char* text, uint32_t* value, uint32_t min, uint32_t max);
    static int getHex64(const char* text, uint64_t* value, uint64_t min, uint64_t max);
    // Decimal digits only; a digit run beyond 32 bits is a format error.
    static int getUInt(const char* text, uint32_t* value, uint32_t min, uint32_t max);
    // Optional sign, then decimal digits; a digit run beyond 32 bits is a format error.
    static int getInt(const char* text, int32_t* value, int32_t min, int32_t max);
    static int getFloat(const char* text, float* value);
    static int getBool(const char* text, uint8_t* value);
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
};
