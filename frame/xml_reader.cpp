/*
 * Turns XML text into typed configuration values in layers. XmlFile owns the loaded text and the
 * XmlScan over it; XmlScan turns parser events into tokens, using two pending flags to remember
 * what the next getTok must do first. After a start tag with attributes, XmlTagParser fetches the
 * declared attributes from the scanner, converts them through XmlHelper or an XmlVTabParser,
 * stores them and consumes the token that ends the start tag. XmlHelper conversions report -1,
 * which XmlTagParser turns into an XmlError with the position.
 */
#include "frame/xml_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "frame/file_util.h"
#include "platform/kernel/drive_map.h"

namespace {

constexpr uint32_t kFlagEndOfStartTag = 1u;
constexpr uint32_t kFlagStep = 2u;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The digit limit counts leading zeros too: with maxDigits 8, "000000001" is refused although its
// value is 1. The limit also keeps the shift from pushing digits out of T. The target is written
// only after the range check.
template <typename T>
int parseHex(const char* text, T* value, T min, T max, int maxDigits) {
    if (text == nullptr || value == nullptr)
        return -1;
    T v = 0;
    int n = 0;
    for (; text[n] != '\0'; ++n) {
        int d = hexDigit(text[n]);
        if (d < 0 || n >= maxDigits)
            return -1;
        // Each digit moves the earlier ones up by four bits: "1F" gives 1, then 0x1F, which is 31.
        v = static_cast<T>((v << 4) | static_cast<T>(d));
    }
    if (v < min || v > max)
        return -1;
    *value = v;
    return 0;
}

// Decimal digits up to the end of the text into *out; false on another character or when the
// run exceeds limit.
bool parseDigits(const char* p, uint64_t limit, uint64_t* out) {
    // Checking the limit after each digit keeps v small enough that the next step cannot overflow
    // 64 bits, since callers pass limits below 2^32. With limit 4294967295, "4294967296" fails on
    // its last digit. An empty text yields 0.
    uint64_t v = 0;
    for (; *p != '\0'; ++p) {
        if (!XmlHelper::isDigit(*p))
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > limit)
            return false;
    }
    *out = v;
    return true;
}

// The out buffer needs cap + 1 bytes, because a name of cap or more characters is cut to cap and
// then terminated. A null name becomes an empty one.
void copyName(char* out, const char* name, size_t cap) {
    size_t n = name ? strnlen(name, cap) : 0;
    if (n)
        std::memcpy(out, name, n);
    out[n] = '\0';
}

// Largest value that fits an unsigned target of this many bytes. For any other size the maximum is
// 0, so only the number 0 passes the caller's range check.
uint32_t unsignedMax(int size) {
    switch (size) {
        case 1:
            return 0xFFu;
        case 2:
            return 0xFFFFu;
        case 4:
            return 0xFFFFFFFFu;
        default:
            return 0;
    }
}

// Signed counterpart of unsignedMax; an unsupported size gives the range 0 to 0.
void signedRange(int size, int32_t* min, int32_t* max) {
    switch (size) {
        case 1:
            *min = -128;
            *max = 127;
            break;
        case 2:
            *min = -32768;
            *max = 32767;
            break;
        case 4:
            *min = INT32_MIN;
            *max = INT32_MAX;
            break;
        default:
            *min = 0;
            *max = 0;
            break;
    }
}

// Copies the low-order bytes of a converted value; never more than the value holds.
template <typename T>
void storeValue(void* target, int size, T v) {
    // A negative size copies nothing. The first bytes in memory are the low-order ones on a
    // little-endian machine, which is what makes a 1- or 2-byte target receive the right number.
    size_t n = size < 0 ? 0 : static_cast<size_t>(size);
    if (n > sizeof v)
        n = sizeof v;
    std::memcpy(target, &v, n);
}

// Stores an attribute's parsed number in its target; throws `message` with `shown` at the
// scanner's position when the parser refused the text (`rc` not 0).
template <typename T>
void storeParsed(const XmlScan* scan, int rc, const T& x, const char* message, const char* shown,
                 void* target, int size) {
    if (rc != 0)
        throw XmlError(message, shown, scan->line(), scan->column());
    storeValue(target, size, x);
}

}  // namespace

// ---- XmlScan --------------------------------------------------------------------------------

XmlScan::XmlScan(const char* text) : text_(text) {
    parser_ = xppCreate();
    if (parser_ == nullptr)
        throw XmlError("Failed to initialize new XPP instance");
    if (xppSetStringInput(parser_, text_) != 0) {
        // The destructor does not run when a constructor throws, so the parser must be released
        // here.
        xppDestroy(parser_);
        parser_ = nullptr;
        throw XmlError("Failed to start the XPP parser", 1, 1);
    }
    // Loads the first event, so that getTok can examine the current event without stepping first.
    next();
}

XmlScan::~XmlScan() {
    xppDestroy(parser_);
}

// Caches the position, depth and attribute count of the current event. At the end of the document
// or on an error there is no tag to ask, so the count is 0.
void XmlScan::refresh() {
    line_ = xppGetLineNumber(parser_);
    column_ = xppGetColumnNumber(parser_);
    depth_ = xppGetDepth(parser_);
    int ev = xppGetEventType(parser_);
    attrCount_ = (ev == XPP_END_DOCUMENT || ev == XPP_ERROR) ? 0 : xppGetAttributeCount(parser_);
}

int XmlScan::next() {
    int ev = xppNext(parser_);
    refresh();
    return ev;
}

void XmlScan::resetToken(XmlTok_t* tok) {
    tok->type = XMLTOK_RESET;
    tok->name = "";
    tok->value = "";
}

// Works as a small state machine. A start tag with attributes, or an empty element, is delivered
// in two tokens while the parser stays on the same event. The step to the next event is put off
// until the following call, so that the names and attributes of the delivered token can still be
// read. For <a x="1">, the first call returns XMLTOK_START_ATTR and the second XMLTOK_END_START;
// only the third steps on.
int32_t XmlScan::getTok(XmlTok_t* tok) {
    for (;;) {
        resetToken(tok);
        // Second half of such a start tag. This must come before the pending step, since the
        // parser still has to be on the tag to tell whether the element is empty.
        if (endOfStartTagPending_) {
            endOfStartTagPending_ = 0;
            tok->type = xppIsEmptyElementTag(parser_) ? XMLTOK_END_EMPTY : XMLTOK_END_START;
            tok->name = xppGetName(parser_);
            stepPending_ = 1;
            return tok->type;
        }
        if (stepPending_) {
            stepPending_ = 0;
            next();
        }
        switch (xppGetEventType(parser_)) {
            case XPP_TEXT:
                // Text yields no token: the loop marks it as used up and steps past it on the next
                // round.
                stepPending_ = 1;
                continue;
            case XPP_END_TAG:
                tok->type = XMLTOK_END;
                tok->name = xppGetName(parser_);
                stepPending_ = 1;
                return tok->type;
            // No step is requested here, so further calls keep returning the end of the document.
            case XPP_END_DOCUMENT:
                tok->type = XMLTOK_END_DOCUMENT;
                return tok->type;
            case XPP_ERROR:
                tok->type = XMLTOK_ERROR;
                throw XmlError("XmlScan Error:", xppGetErrorString(parser_), line_, column_);
            case XPP_START_TAG:
                tok->name = xppGetName(parser_);
                // An empty element takes this branch even without attributes, so its end is
                // reported as XMLTOK_END_EMPTY.
                if (attrCount_ > 0 || xppIsEmptyElementTag(parser_)) {
                    tok->type = XMLTOK_START_ATTR;
                    endOfStartTagPending_ = 1;
                } else {
                    tok->type = XMLTOK_START;
                    stepPending_ = 1;
                }
                return tok->type;
            default:
                return tok->type;
        }
    }
}

// The wanted name comes in through tok->name. The parser must still be on the start tag, which
// holds between XMLTOK_START_ATTR and the next getTok; on any other event the attribute counts as
// absent.
int32_t XmlScan::getAttribute(XmlTok_t* tok) {
    if (tok == nullptr || tok->name == nullptr) {
        throw XmlError("XmlScan getAttribute received a NULL pointer");
    }
    if (xppGetEventType(parser_) == XPP_START_TAG) {
        // The count may come from a saved position (setPos) that shares its line and column
        // with another event (elements expanded from one entity reference): names beyond the
        // current tag's own attributes are absent, never read.
        for (int i = 0; i < attrCount_; ++i) {
            const char* name = xppGetAttributeName(parser_, i);
            if (name != nullptr && std::strcmp(name, tok->name) == 0) {
                tok->type = XMLTOK_ATTRIBUTE;
                tok->value = xppGetAttributeValue(parser_, i);
                return 0;
            }
        }
    }
    tok->type = XMLTOK_ERROR;
    return -1;
}

// The weights let a caller track nesting by adding them up. A tag with attributes and content
// gives 2 - 1 - 1 = 0, an empty element 2 - 2 = 0, and a plain one 1 - 1 = 0.
int32_t XmlScan::getNesting(const XmlTok_t* tok) {
    switch (tok->type) {
        case XMLTOK_START:
            return 1;
        case XMLTOK_START_ATTR:
            return 2;
        case XMLTOK_END_START:
            return -1;
        case XMLTOK_END_EMPTY:
            return -2;
        case XMLTOK_END:
            return -1;
        case XMLTOK_ATTRIBUTE:
        case XMLTOK_END_DOCUMENT:
        case XMLTOK_RESET:
        case XMLTOK_ERROR:
            return 0;
        default:
            throw XmlError("unhandled token type in getNesting()");
    }
}

int32_t XmlScan::scanOverTag(XmlTok_t*) {
    if (isEof())
        return 1;
    if (xppGetEventType(parser_) != XPP_START_TAG)
        return -1;
    // An empty element has nothing to skip. The flag stays set, so the next getTok still delivers
    // its XMLTOK_END_EMPTY.
    if (endOfStartTagPending_ && xppIsEmptyElementTag(parser_))
        return 0;
    // The depth of the start tag is the mark that tells its own end tag from those of nested
    // elements. Clearing the flags drops the rest of the start tag, so for an element with content
    // the caller sees no XMLTOK_END_START.
    const int depth = depth_;
    endOfStartTagPending_ = 0;
    stepPending_ = 0;
    for (;;) {
        int ev = next();
        switch (ev) {
            case XPP_ERROR:
                return -1;
            case XPP_END_DOCUMENT:
                return 1;
            case XPP_END_TAG:
                // The end tag counts as consumed: the next getTok steps past it and does not
                // return XMLTOK_END for the skipped element.
                stepPending_ = 1;
                if (depth_ <= depth)
                    return 0;
                break;
            case XPP_START_TAG:
                if (depth_ <= depth)
                    return 0;
                break;
            default:
                break;
        }
    }
}

bool XmlScan::isEof() {
    int ev = xppGetEventType(parser_);
    return ev == XPP_END_DOCUMENT || ev == XPP_ERROR;
}

// Saves the two pending flags along with the position, because one parser event can correspond to
// two different points in the token sequence.
void XmlScan::getPos(XmlPos_t* pos) {
    pos->line = line_;
    pos->column = column_;
    pos->depth = depth_;
    pos->attrCount = attrCount_;
    pos->flags =
        (endOfStartTagPending_ ? kFlagEndOfStartTag : 0u) | (stepPending_ ? kFlagStep : 0u);
}

void XmlScan::setPos(const XmlPos_t* pos) {
    if (pos == nullptr)
        throw XmlError("setPos failed - NULL ptr received");
    // At an unchanged position the seek is left out and only the saved state below is put back.
    if (pos->line != line_ || pos->column != column_) {
        // The parser keeps every event of the text, so this is a look-up, not a new parse.
        int ev = xppSeekPosition(parser_, pos->line, pos->column);
        if (ev == -2 || ev == XPP_END_DOCUMENT || ev == XPP_ERROR) {
            throw XmlError("setPos failed - reached EOF or XML error", line_, column_);
        }
        refresh();
    }
    // The saved depth and count replace what refresh has just read, and the flags decide which
    // half of a start tag getTok delivers next.
    depth_ = pos->depth;
    attrCount_ = pos->attrCount;
    endOfStartTagPending_ = (pos->flags & kFlagEndOfStartTag) ? 1 : 0;
    stepPending_ = (pos->flags & kFlagStep) ? 1 : 0;
}

// ---- XmlFile --------------------------------------------------------------------------------

XmlFile::XmlFile(const char* path) {
    if (!fexist(path))
        throw XmlError("File not found : ", path);
    uint32_t size = fsize(path);
    if (size < 1)
        throw XmlError("File not found, len invalid : ", path);
    // The extra zeroed byte guarantees a terminator even when the file fills the whole buffer.
    text_ = static_cast<char*>(std::calloc(size_t{size} + 1, 1));
    if (text_ == nullptr)
        throw XmlError("Out of memory error");
    std::string host = driveResolve(path);
    FILE* f = host.empty() ? nullptr : std::fopen(host.c_str(), "r");
    if (f == nullptr) {
        // As the destructor will not run after a throw here, each failure from this point on frees
        // the text itself.
        std::free(text_);
        throw XmlError("File open error");
    }
    // Up to the size found, stopping at the end of the file; the calloc'ed tail ends the text.
    size_t got = std::fread(text_, 1, size, f);
    std::fclose(f);
    text_[got] = '\0';
    try {
        // The scanner keeps a pointer to the text and makes no copy of its own, so text_ has to
        // outlive it.
        scan_ = new XmlScan(text_);
    } catch (...) {
        std::free(text_);
        throw;
    }
}

XmlFile::~XmlFile() {
    // The scanner goes first because it still refers to the text.
    delete scan_;
    std::free(text_);
}

// ---- XmlVTabParser --------------------------------------------------------------------------

XmlVTabParser::XmlVTabParser(int capacity)
    : capacity_(capacity < 0 ? 0 : capacity), entries_(new Entry[capacity_ ? capacity_ : 1]) {}

XmlVTabParser::~XmlVTabParser() {
    delete[] entries_;
}

// Pairs are searched in the order they were added, so the first of two equal names wins. Names
// longer than kNameLen are cut and then no longer match the full text.
void XmlVTabParser::addPair(const char* name, int value) {
    if (count_ >= capacity_)
        throw XmlError("addPair #vtags exceeded!");
    copyName(entries_[count_].name, name, kNameLen);
    entries_[count_].value = value;
    ++count_;
}

int32_t XmlVTabParser::parse(const char* text, int* value) {
    // The table must hold exactly as many pairs as its capacity: addPair throws on one too many,
    // and this check throws on one too few.
    if (count_ < capacity_)
        throw XmlError("parse: less vtags used!");
    if (text == nullptr)
        return -1;
    for (int i = 0; i < count_; ++i) {
        if (std::strcmp(entries_[i].name, text) == 0) {
            *value = entries_[i].value;
            return 0;
        }
    }
    return -1;
}

// ---- XmlTagParser ---------------------------------------------------------------------------

XmlTagParser::XmlTagParser(int capacity)
    : capacity_(capacity < 0 ? 0 : capacity), entries_(new Entry[capacity_ ? capacity_ : 1]) {}

XmlTagParser::~XmlTagParser() {
    delete[] entries_;
}

// Only records where the value shall go. The target must stay valid until parse has run, and size
// is its length in bytes, which also sets the accepted range for 32-bit hex, signed and unsigned
// numbers.
void XmlTagParser::addAttribute(const char* name, void* target, int size, xmlType_t kind,
                                bool optional) {
    if (count_ >= capacity_)
        throw XmlError("addAttribute #tags exceeded!");
    Entry& e = entries_[count_++];
    copyName(e.name, name, kNameLen);
    e.kind = kind;
    e.target = target;
    e.size = size;
    e.optional = optional ? 1 : 0;
    e.vtab = nullptr;
}

void XmlTagParser::addAttributeVTab(const char* name, XmlVTabParser* table, void* target, int size,
                                    bool optional) {
    if (count_ >= capacity_)
        throw XmlError("addAttributeVTab #tags exceeded!");
    addAttribute(name, target, size, XML_TYPE_VTAB, optional);
    // addAttribute has already raised count_, so the new entry is the last one.
    entries_[count_ - 1].vtab = table;
}

// Walks the declared attributes, not those in the file, so undeclared ones are ignored. Values are
// stored one by one: when a later attribute throws, the earlier targets have already changed.
int32_t XmlTagParser::parse(XmlScan* scan) {
    if (count_ < capacity_)
        throw XmlError("parse: less tags used!");
    XmlTok_t tok;
    for (int i = 0; i < count_; ++i) {
        const Entry& e = entries_[i];
        scan->resetToken(&tok);
        tok.name = e.name;
        if (scan->getAttribute(&tok) != 0) {
            if (!e.optional) {
                throw XmlError("mandatory attribute not found", e.name, scan->line(),
                               scan->column());
            }
            // A missing optional attribute leaves its target untouched, so the caller's preset
            // value acts as the default.
            continue;
        }
        const char* v = tok.value;
        switch (e.kind) {
            case XML_TYPE_STRING:
                if (e.size > 0)
                    std::strncpy(static_cast<char*>(e.target), v, static_cast<size_t>(e.size));
                break;
            case XML_TYPE_HEX: {
                uint32_t x = 0;
                // The target size bounds the number: for a 1-byte target "1FF" is 511, above 255,
                // and throws.
                storeParsed(scan, XmlHelper::getHex(v, &x, 0, unsignedMax(e.size)), x,
                            "attribute is no hex number", e.name, e.target, e.size);
                break;
            }
            case XML_TYPE_HEX64: {
                uint64_t x = 0;
                storeParsed(scan, XmlHelper::getHex64(v, &x, 0, UINT64_MAX), x,
                            "attribute is no hex64 number", e.name, e.target, e.size);
                break;
            }
            case XML_TYPE_INT: {
                int32_t lo, hi, x = 0;
                signedRange(e.size, &lo, &hi);
                storeParsed(scan, XmlHelper::getInt(v, &x, lo, hi), x, "attribute has wrong number",
                            e.name, e.target, e.size);
                break;
            }
            case XML_TYPE_UINT: {
                uint32_t x = 0;
                storeParsed(scan, XmlHelper::getUInt(v, &x, 0, unsignedMax(e.size)), x,
                            "attribute has wrong number", e.name, e.target, e.size);
                break;
            }
            case XML_TYPE_FLOAT: {
                float x = 0;
                storeParsed(scan, XmlHelper::getFloat(v, &x), x, "attribute has wrong number",
                            e.name, e.target, e.size);
                break;
            }
            case XML_TYPE_VTAB: {
                int x = 0;
                // A table's refusal shows the value, not the attribute's name.
                storeParsed(scan, e.vtab == nullptr ? -1 : e.vtab->parse(v, &x), x,
                            "attribute has wrong value", v, e.target, e.size);
                break;
            }
        }
    }
    // The scanner has stayed on the start tag so far; this call fetches its second half. Any other
    // kind means parse was not called right after XMLTOK_START_ATTR.
    int32_t kind = scan->getTok(&tok);
    if (kind != XMLTOK_END_START && kind != XMLTOK_END_EMPTY) {
        throw XmlError("unexpected token after parsing attributes", scan->line(), scan->column());
    }
    return kind;
}

// ---- XmlHelper ------------------------------------------------------------------------------

int XmlHelper::getHex(const char* text, uint32_t* value, uint32_t min, uint32_t max) {
    return parseHex<uint32_t>(text, value, min, max, 8);
}

int XmlHelper::getHex64(const char* text, uint64_t* value, uint64_t min, uint64_t max) {
    return parseHex<uint64_t>(text, value, min, max, 16);
}

int XmlHelper::getUInt(const char* text, uint32_t* value, uint32_t min, uint32_t max) {
    if (text == nullptr || value == nullptr)
        return -1;
    uint64_t v;
    if (!parseDigits(text, UINT32_MAX, &v))
        return -1;
    if (v < min || v > max)
        return -1;
    *value = static_cast<uint32_t>(v);
    return 0;
}

int XmlHelper::getInt(const char* text, int32_t* value, int32_t min, int32_t max) {
    if (text == nullptr || value == nullptr)
        return -1;
    bool negative = false;
    const char* p = text;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint64_t v;
    // The negative limit is one larger, so "-2147483648" is accepted while "2147483648" is not.
    // The sign is applied in 64 bits, where 2^31 can be negated without overflow.
    if (!parseDigits(p, negative ? uint64_t{1} << 31 : INT32_MAX, &v))
        return -1;
    int64_t s = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (s < min || s > max)
        return -1;
    *value = static_cast<int32_t>(s);
    return 0;
}

// Reads sign, digits, fraction and exponent in turn. "1.5e2" gives 1, then 1 + 5 * 0.1 = 1.5, then
// 1.5 * 100 = 150. The decimal separator is a point whatever the locale.
int XmlHelper::getFloat(const char* text, float* value) {
    if (text == nullptr || value == nullptr)
        return -1;
    const char* p = text;
    float sign = 1.0f;
    if (*p == '+' || *p == '-') {
        sign = *p == '-' ? -1.0f : 1.0f;
        ++p;
    }
    float v = 0.0f;
    for (; isDigit(*p); ++p)
        v = v * 10.0f + static_cast<float>(*p - '0');
    if (*p == '.') {
        ++p;
        float f = 1.0f;
        for (; isDigit(*p); ++p) {
            f *= 0.1f;
            v += static_cast<float>(*p - '0') * f;
        }
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        int expSign = 1;
        if (*p == '+' || *p == '-') {
            expSign = *p == '-' ? -1 : 1;
            ++p;
        }
        // Once e reaches 100000 further digits are read but not added, so it cannot overflow an
        // int. A zero mantissa skips the scaling below, as zero times an infinite power would be
        // no number; "0e999" thus stays 0.
        int e = 0;
        for (; isDigit(*p); ++p) {
            if (e < 100000)
                e = e * 10 + (*p - '0');
        }
        // The power is taken in double and the product rounded once: a float power overflows
        // at 1e39 and would refuse in-range texts such as "0.1e39".
        if (v != 0.0f)
            v = static_cast<float>(static_cast<double>(v) * std::pow(10.0, expSign * e));
    }
    // Anything left over, such as a unit or a trailing blank, makes the text invalid.
    if (*p != '\0')
        return -1;
    v *= sign;
    // A value beyond the float range is no number of the configuration.
    if (!std::isfinite(v))
        return -1;
    *value = v;
    return 0;
}

// The match is exact and case-sensitive: "true" and "1" are refused.
int XmlHelper::getBool(const char* text, uint8_t* value) {
    if (text == nullptr || value == nullptr)
        return -1;
    if (std::strcmp(text, "False") == 0) {
        *value = 0;
    } else if (std::strcmp(text, "True") == 0) {
        *value = 1;
    } else {
        return -1;
    }
    return 0;
}
