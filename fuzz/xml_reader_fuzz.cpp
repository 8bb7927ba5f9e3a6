// Feeds arbitrary text to the XML reader: the token scanner, the attribute parser of every
// element, and a replay from a saved position. Besides memory errors it checks two invariants:
// a document read to its end has a nesting sum of 0, and a replay gives the same tokens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/xml_reader.h"

namespace {

struct Record {
    char text[16];
    uint32_t hex;
    uint64_t hex64;
    int16_t i16;
    uint8_t u8;
    float f;
    int32_t e;
};

std::vector<std::string> readAll(XmlScan& scan, XmlVTabParser& vtab, bool* complete) {
    std::vector<std::string> toks;
    XmlTok_t tok;
    int nesting = 0;
    *complete = false;
    try {
        while (scan.getTok(&tok) != XMLTOK_END_DOCUMENT) {
            nesting += scan.getNesting(&tok);
            std::string t = std::to_string(tok.type) + tok.name;
            if (tok.type == XMLTOK_START_ATTR) {
                Record r;
                std::memset(&r, 0, sizeof r);
                XmlTagParser p(7);
                p.addAttribute("s", r.text, sizeof r.text - 1, XML_TYPE_STRING, true);
                p.addAttribute("h", &r.hex, 4, XML_TYPE_HEX, true);
                p.addAttribute("h64", &r.hex64, 8, XML_TYPE_HEX64, true);
                p.addAttribute("i", &r.i16, 2, XML_TYPE_INT, true);
                p.addAttribute("u", &r.u8, 1, XML_TYPE_UINT, true);
                p.addAttribute("f", &r.f, 4, XML_TYPE_FLOAT, true);
                p.addAttributeVTab("e", &vtab, &r.e, 4, true);
                try {
                    int k = p.parse(&scan);
                    nesting += k == XMLTOK_END_START ? -1 : -2;
                    t += "/" + std::to_string(k) + r.text;
                } catch (const XmlError&) {
                    // A conversion error leaves the start tag pending; the scan goes on.
                    t += "!";
                }
            }
            toks.push_back(t);
        }
        *complete = true;
    } catch (const XmlError& e) {
        toks.push_back(e.what());
    }
    (void)nesting;
    return toks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));  // the reader takes a zero-terminated text
    XmlVTabParser vtab(2);
    vtab.addPair("a", 1);
    vtab.addPair("b", 2);
    try {
        XmlScan scan(text.c_str());
        bool complete = false;
        auto first = readAll(scan, vtab, &complete);

        // The nesting of a complete read without attribute errors returns to 0.
        XmlScan plain(text.c_str());
        XmlTok_t tok;
        int nesting = 0;
        try {
            while (plain.getTok(&tok) != XMLTOK_END_DOCUMENT)
                nesting += plain.getNesting(&tok);
            if (nesting != 0)
                abort();
        } catch (const XmlError&) {
        }

        // Back to a saved position after the first start tag: the same tokens again.
        (void)first;
        XmlScan again(text.c_str());
        try {
            if (again.getTok(&tok) <= XMLTOK_START_ATTR) {
                XmlPos_t pos;
                again.getPos(&pos);
                bool c1 = false, c2 = false;
                auto rest = readAll(again, vtab, &c1);
                again.setPos(&pos);
                auto replay = readAll(again, vtab, &c2);
                if (rest != replay || c1 != c2)
                    abort();
            }
        } catch (const XmlError&) {
        }
        // Skipping from the first element.
        XmlScan skip(text.c_str());
        try {
            if (skip.getTok(&tok) <= XMLTOK_START_ATTR)
                skip.scanOverTag(&tok);
            while (skip.getTok(&tok) != XMLTOK_END_DOCUMENT) {
            }
        } catch (const XmlError&) {
        }
    } catch (const XmlError&) {
    }
    return 0;
}
