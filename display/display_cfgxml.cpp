// Reading display.xml into the Display model: the elements' shared attribute tables, the
// reading helpers the derived elements (alarms, menu entries) use too, the elements' headers and
// bodies, and the display's construction from the document and its tidy-up.
#include "display/display_cfgxml_internal.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "display/display.h"
#include "display/display_ctrl.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/menu/display_alarms.h"
#include "display/menu/display_menu.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "frame/xml_error.h"

namespace {

constexpr uint16_t RATE_20MS = 4;

// The document being read; it lives as long as the display built from it.
XmlFile* xmlDisplay = nullptr;

// ---- Shared attribute tables of the elements -------------------------------------------------

int g_elementCount = 0;
// Both tables are shared by the living elements: g_elementCount counts these, the first one builds
// the tables and the last one frees them.
XmlTagParser* g_controlParser = nullptr;
XmlTagParser* g_varParser = nullptr;
// Landing place for the attributes of the Control or Var tag just parsed. The parsers keep the
// addresses of these fields, so it must outlive them, and the next tag overwrites it: copy out
// what has to last.
struct ElemTemp {
    int32_t idx = 0;
    char name[256] = {};
    char templ[256] = {};
    int32_t x = 0, y = 0, w = 0, h = 0;
    char varName[256] = {};
    char varType[256] = {};
    char varValue[2048] = {};
} g_et;

// Called once by each element constructor. Only the step from 0 to 1 allocates, so a second
// element alive at the same time uses the same two parsers.
void acquireElementParsers() {
    if (g_elementCount++ != 0) {
        return;
    }
    g_controlParser = new XmlTagParser(7);
    g_controlParser->addAttribute("idx", &g_et.idx, 4, XML_TYPE_INT, false);
    g_controlParser->addAttribute("name", g_et.name, 255, XML_TYPE_STRING, false);
    g_controlParser->addAttribute("template", g_et.templ, 255, XML_TYPE_STRING, false);
    g_controlParser->addAttribute("x", &g_et.x, 4, XML_TYPE_INT, false);
    g_controlParser->addAttribute("y", &g_et.y, 4, XML_TYPE_INT, false);
    g_controlParser->addAttribute("w", &g_et.w, 4, XML_TYPE_INT, false);
    g_controlParser->addAttribute("h", &g_et.h, 4, XML_TYPE_INT, false);
    g_varParser = new XmlTagParser(3);
    g_varParser->addAttribute("name", g_et.varName, 255, XML_TYPE_STRING, false);
    g_varParser->addAttribute("type", g_et.varType, 255, XML_TYPE_STRING, false);
    g_varParser->addAttribute("value", g_et.varValue, 2048, XML_TYPE_STRING, false);
}

// Counterpart of acquireElementParsers(), one call for each element destroyed. Resetting the
// pointers lets a later first element build new tables.
void releaseElementParsers() {
    if (--g_elementCount == 0) {
        delete g_controlParser;
        delete g_varParser;
        g_controlParser = nullptr;
        g_varParser = nullptr;
    }
}

// Skips what is left of an element whose start tag was read to its end.
void skipBody(XmlScan* scan) {
    XmlTok_t tok{};
    // Starts at 1 for the element whose start tag is already behind the scanner. With the tokens
    // START, START_ATTR, END_EMPTY, END, END the depth runs 2, 3, 2, 1, 0, and the loop stops just
    // behind the element's own end tag.
    int depth = 1;
    while (depth > 0) {
        const int32_t k = scan->getTok(&tok);
        // Without this test a document cut off inside the element would keep the loop waiting for
        // an end tag that never comes.
        if (k == XMLTOK_END_DOCUMENT || scan->isEof()) {
            throw XmlError("unexpected end of document", scan->line(), scan->column());
        }
        if (k == XMLTOK_START) {
            ++depth;
        } else if (k == XMLTOK_START_ATTR) {
            ++depth;
        } else if (k == XMLTOK_END_EMPTY || k == XMLTOK_END) {
            --depth;
        }
    }
}

// Skips an element whose start tag is the current token (kind 0 or 1).
void skipElement(XmlScan* scan, XmlTok_t* tok) {
    if (scan->scanOverTag(tok) < 0) {
        throw XmlError("unexpected tag close", scan->line(), scan->column());
    }
}

// The next child of the element being read: true with a start tag in tok, false at its end tag.
bool nextChild(XmlScan* scan, XmlTok_t* tok) {
    // Passes over tokens that are neither a start nor an end tag, such as text. The caller must
    // read or skip a returned child up to its end before calling again; otherwise the child's end
    // tag would be taken for that of the parent.
    for (;;) {
        const int32_t k = scan->getTok(tok);
        if (k == XMLTOK_START || k == XMLTOK_START_ATTR) {
            return true;
        }
        if (k == XMLTOK_END) {
            return false;
        }
        if (k == XMLTOK_END_DOCUMENT || scan->isEof()) {
            throw XmlError("unexpected end of document", scan->line(), scan->column());
        }
    }
}

// Tokens can come without a name; those match nothing.
bool is(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && strcmp(tok.name, name) == 0;
}

// A channel tag: the channel, or null for one of address 0 (dropped).
DisplayData* readChannel(XmlScan* scan) {
    // The constructor reads the start tag from the scanner, and hasBody() tells whether content up
    // to an end tag is still to be skipped. A non-null result belongs to the caller.
    auto* d = new DisplayData(scan);
    if (d->hasBody()) {
        try {
            skipBody(scan);
        } catch (...) {
            // Nobody else knows the channel yet, so it is freed here before the error travels on.
            delete d;
            throw;
        }
    }
    if (d->adr() == 0) {
        delete d;
        return nullptr;
    }
    return d;
}

}  // namespace

bool displayXml_nextChild(XmlScan* scan, XmlTok_t* tok) {
    return nextChild(scan, tok);
}

void displayXml_skipElement(XmlScan* scan, XmlTok_t* tok) {
    skipElement(scan, tok);
}

DisplayData* displayXml_readChannel(XmlScan* scan) {
    return readChannel(scan);
}

// ---- DisplayCallBack, DisplayElement --------------------------------------------------------

bool DisplayCallBack::filterSetVar(XmlScan*, const char*, const char*, const char*) {
    // By default every Var goes on to the bridge; an override that returns false keeps that
    // variable from being set.
    return true;
}

void DisplayCallBack::unknownTag(XmlScan*, XmlTok_t*) {}

DisplayElement::DisplayElement(DisplayEIO* bridge) : eio(bridge) {
    acquireElementParsers();
}

DisplayElement::~DisplayElement() {
    // Once the inputs are filed, the channel manager owns and frees them, and deleting them here
    // too would free them twice. An element given up while still being read, for instance after a
    // syntax error, frees its own.
    if (!inputsFiled) {
        delete valueInput;
        delete popupInput;
        delete colourInput;
    }
    releaseElementParsers();
}

// Reads the Control tag into g_et, copies the values to the element and announces it to the
// bridge. The tag must end with '>', so a Control written as an empty element is an error.
void DisplayElement::parseHeader(XmlScan* scan) {
    g_et.name[0] = '\0';
    g_et.templ[0] = '\0';
    if (g_controlParser->parse(scan) != XMLTOK_END_START) {
        throw XmlError("expected '>'", scan->line(), scan->column());
    }
    snprintf(name, sizeof name, "%s", g_et.name);
    zIndex = g_et.idx;
    x = g_et.x;
    y = g_et.y;
    w = g_et.w;
    h = g_et.h;
    // Has to come before the body is read: the setVar() calls made there carry no element name, so
    // the bridge can only relate them to the element announced last.
    eio->newElement(g_et.templ, name, x, y, w, h);
}

void DisplayElement::unknownTag(XmlScan* scan, XmlTok_t* tok) {
    skipElement(scan, tok);
}

// Reads the children up to the element's end tag. Variables go straight to the bridge, while
// channels are kept in the element until parsePage() files them. With a null callback no Var is
// filtered and unknown children are skipped.
void DisplayElement::parseBody(XmlScan* scan, const char* /*tagName*/, DisplayCallBack* callback) {
    XmlTok_t tok{};
    while (nextChild(scan, &tok)) {
        if (tok.type == XMLTOK_START_ATTR && is(tok, "Var")) {
            g_et.varValue[0] = '\0';
            if (g_varParser->parse(scan) != XMLTOK_END_EMPTY) {
                throw XmlError("expected '/>'", scan->line(), scan->column());
            }
            if (callback == nullptr ||
                callback->filterSetVar(scan, g_et.varName, g_et.varType, g_et.varValue)) {
                eio->setVar(g_et.varName, g_et.varType, g_et.varValue);
            }
        } else if (tok.type == XMLTOK_START_ATTR && is(tok, "ChInput")) {
            DisplayData* d = readChannel(scan);
            // A repeated ChInput replaces the earlier one, which is still owned here and must be
            // freed. If the later one has address 0, the slot ends up null.
            delete valueInput;
            valueInput = d;
            // The channel's own name and verb table reach the template as the plain variables
            // "channel" and "vtab"; empty ones are not sent.
            if (d != nullptr && d->name()[0] != '\0') {
                eio->setVar("channel", "STRING", d->name());
            }
            if (d != nullptr && d->vtab()[0] != '\0') {
                eio->setVar("vtab", "STRING", d->vtab());
            }
        } else if (tok.type == XMLTOK_START_ATTR && is(tok, "PopUpInput")) {
            DisplayData* d = readChannel(scan);
            delete popupInput;
            popupInput = d;
        } else if (tok.type == XMLTOK_START_ATTR && is(tok, "ColorInput")) {
            DisplayData* d = readChannel(scan);
            delete colourInput;
            colourInput = d;
        } else if (tok.type == XMLTOK_START_ATTR && callback != nullptr) {
            // The callback takes over the scanner here and has to read the child to its end,
            // because the loop goes straight on with the next one.
            callback->unknownTag(scan, &tok);
        } else {
            skipElement(scan, &tok);
        }
    }
}

// ---- Display --------------------------------------------------------------------------------

Display::Display(const char* dir, DisplayEIO* bridge) : eio(bridge) {
    char path[64];
    const int n = snprintf(path, sizeof path, "%s%s", dir != nullptr ? dir : "", "display.xml");
    // The whole path may have at most 24 characters. "display.xml" takes 11, which leaves 13 for
    // dir: 13 give 24 and pass, 14 give 25 and are refused. Nothing is put between the two, so dir
    // must bring its own separator.
    if (n < 0 || n >= 25) {
        syslogx(LOG_ERR_P, "display_ini(): Failed to generate xml path (%.48s)", path);
        tidyUp();
        throw XmlError("display_ini failed");
    }
    char stored[16] = {};
    pageSetName_getName(stored, 16);
    memcpy(startName, stored, 16);
    // A stored name may fill all 16 bytes without a terminator; the 17th byte closes it for the
    // strcmp() in parseDisplay().
    startName[16] = '\0';
    try {
        // Tag parsers: Display, perc, VerbTab, Tab, PageSet, Menu, Page, Alarms.
        parsers[0] = new XmlTagParser(3);
        // The parsers write directly into members, and several share one: value serves perc, Tab,
        // Menu, Page and Alarms, name serves VerbTab, Tab and PageSet. Use or copy such a value
        // before the next of these tags is parsed.
        parsers[0]->addAttribute("x_res", &xRes, 4, XML_TYPE_INT, false);
        parsers[0]->addAttribute("y_res", &yRes, 4, XML_TYPE_INT, false);
        parsers[0]->addAttribute("version", &version, 4, XML_TYPE_INT, false);
        parsers[1] = new XmlTagParser(1);
        parsers[1]->addAttribute("value", &value, 4, XML_TYPE_INT, false);
        parsers[2] = new XmlTagParser(2);
        parsers[2]->addAttribute("name", name, 255, XML_TYPE_STRING, false);
        parsers[2]->addAttribute("default", dflt, 255, XML_TYPE_STRING, true);
        parsers[3] = new XmlTagParser(2);
        parsers[3]->addAttribute("num", &value, 4, XML_TYPE_INT, false);
        parsers[3]->addAttribute("str", name, 255, XML_TYPE_STRING, false);
        parsers[4] = new XmlTagParser(1);
        parsers[4]->addAttribute("name", name, 255, XML_TYPE_STRING, false);
        parsers[5] = new XmlTagParser(1);
        parsers[5]->addAttribute("num", &value, 4, XML_TYPE_INT, false);
        parsers[6] = new XmlTagParser(2);
        parsers[6]->addAttribute("idx", &value, 4, XML_TYPE_INT, false);
        parsers[6]->addAttribute("bg_color", &colour, 4, XML_TYPE_HEX, false);
        parsers[7] = new XmlTagParser(1);
        parsers[7]->addAttribute("num", &value, 4, XML_TYPE_INT, false);
        // Must exist before parsing starts, since channels are handed to it as soon as they are
        // read.
        dataManager = new DisplayDataManager;
        xmlDisplay = new XmlFile(path);
        scanner = xmlDisplay->getScanner();
        XmlTok_t tok{};
        for (;;) {
            const int32_t k = scanner->getTok(&tok);
            if (k == XMLTOK_END_DOCUMENT || scanner->isEof()) {
                break;
            }
            if (k == XMLTOK_START_ATTR && is(tok, "Display")) {
                eio->newDisplay(dir);
                if (parsers[0]->parse(scanner) != XMLTOK_END_START) {
                    throw XmlError("expected '>'", scanner->line(), scanner->column());
                }
                parseDisplay();
            } else if (k == XMLTOK_START || k == XMLTOK_START_ATTR) {
                skipElement(scanner, &tok);
            } else if (k == XMLTOK_END) {
                throw XmlError("unexpected tag close", scanner->line(), scanner->column());
            }
        }
        // Catches a document without any Display element; parseDisplay() makes the same test for
        // one without page sets.
        if (pageSetCount == 0) {
            throw XmlError("no valid pageSet found");
        }
        // Display control starts only now because it needs the highest page number, which is known
        // after the page set is read. The number is held within 1 to 255 to fit the parameter: 0
        // becomes 1 and 300 becomes 255.
        const uint8_t page = displayCtrl_start(
            static_cast<uint8_t>(maxPage < 1 ? 1 : (maxPage > 255 ? 255 : maxPage)));
        actPage.store(page);
        eio->setPage(page);
        eio->sendConfigFinished();
        syslogx(LOG_INFO_P, "display_ini(): scanned display.xml until line:%d, column: %d",
                scanner->line(), scanner->column());
        // The measurement lists are built from the channels filed while reading, so this has to
        // follow the parsing. A stop requested meanwhile leaves the measurement unstarted.
        dataManager->createMeaslists();
        if (stopFlag.load() == 0) {
            dataManager->startMeasurement();
        }
    } catch (const std::exception& e) {
        syslogx(LOG_ERR_P, "display_ini(): %s", e.what());
        tidyUp();
        throw XmlError("display_ini failed");
    }
}

Display::~Display() {
    // Display control reads the page and brightness channels, so it is stopped before tidyUp()
    // frees them.
    displayCtrl_stop();
    tidyUp();
}

// Frees in order of dependence: the alarms and the menu were given the bridge and the channel
// manager, so they go while both still exist. Pointers are reset, so a second run finds nothing to
// free.
void Display::tidyUp() {
    for (XmlTagParser*& p : parsers) {
        delete p;
        p = nullptr;
    }
    delete alarms;
    alarms = nullptr;
    delete menu;
    menu = nullptr;
    delete xmlDisplay;
    xmlDisplay = nullptr;
    scanner = nullptr;
    // The channel manager frees every channel it was given and disconnects from the gateway.
    delete dataManager;
    dataManager = nullptr;
    delete eio;
    eio = nullptr;
    // The elements can go after the manager because those in this list have inputsFiled set and
    // their destructor leaves the channels alone.
    while (firstElement != nullptr) {
        DisplayElement* next = firstElement->next;
        delete firstElement;
        firstElement = next;
    }
    lastElement = nullptr;
    // These three were filed with the manager and are already freed; only the pointers are
    // cleared.
    pageInput = brightnessInput = resetInput = nullptr;
}

// Reads the children of Display in document order. Only one page set is passed to the bridge: the
// first whose name equals the stored start name, or else the first in the document, which is read
// afterwards by jumping back.
void Display::parseDisplay() {
    XmlTok_t tok{};
    while (nextChild(scanner, &tok)) {
        const bool attrs = tok.type == XMLTOK_START_ATTR;
        if (attrs &&
            (is(tok, "ResetInput") || is(tok, "PageInput") || is(tok, "BrightnessInput"))) {
            DisplayData*& slot = is(tok, "ResetInput")  ? resetInput
                                 : is(tok, "PageInput") ? pageInput
                                                        : brightnessInput;
            DisplayData* d = new DisplayData(scanner);
            slot = d;
            if (&slot != &resetInput) {
                d->setChangeHook(displayCtrl_wake);  // display control reads these two
            }
            // Filed before the body is skipped, so the manager already owns the channel if
            // skipBody() throws.
            dataManager->addData(d, RATE_20MS);
            if (d->hasBody()) {
                skipBody(scanner);
            }
        } else if (!attrs && is(tok, "VerbTabs")) {
            parseVerbTabs();
        } else if (!attrs && is(tok, "Brightness")) {
            parseBrightness();
        } else if (attrs && is(tok, "Menu")) {
            if (parsers[5]->parse(scanner) == XMLTOK_END_START) {
                delete menu;
                // Reset before the new menu is built: if its constructor throws, tidyUp() must not
                // delete the old one again.
                menu = nullptr;
                menu = new DisplayMenu(scanner, eio, dataManager, value, RATE_20MS);
            }
        } else if (attrs && is(tok, "PageSet")) {
            name[0] = '\0';
            if (parsers[4]->parse(scanner) != XMLTOK_END_START) {
                throw XmlError("expected '>'", scanner->line(), scanner->column());
            }
            if (pageSetCount >= 4) {
                syslogx(LOG_ERR_P, "Display::Display(): too many pagesets (%.64s ignored)", name);
                skipBody(scanner);
                continue;
            }
            // Remembers the place just behind the start tag, from where parsePageSet() can later
            // read the content without parsing the tag again.
            scanner->getPos(&pageSetPos[pageSetCount]);
            snprintf(pageSetNames[pageSetCount], sizeof pageSetNames[0], "%s", name);
            const int32_t index = pageSetCount++;
            if (activeSet < 0 && strcmp(pageSetNames[index], startName) == 0) {
                activeSet = index;
                parsePageSet(pageSetNames[index]);
            } else {
                skipBody(scanner);
            }
        } else {
            skipElement(scanner, &tok);
        }
    }
    if (pageSetCount == 0) {
        throw XmlError("no valid pageSet found");
    }
    // Done after the loop because the menu may stand before the page sets in the document. The
    // names go over as one block, with the size of a name field as the step from one to the next.
    if (menu != nullptr) {
        menu->createSpecialPage_SWPageSet(pageSetNames[0], pageSetCount, sizeof pageSetNames[0]);
    }
    if (activeSet < 0) {
        syslogx(LOG_WARN_P, "No matching pageset found for '%s', using '%s' as fallback.",
                startName, pageSetNames[0]);
        pageSetName_putName(pageSetNames[0], 16);
        // The scanner now stands behind the end tag of Display. That place is saved and restored
        // around the jump back, so the constructor's loop goes on after Display and does not read
        // the page sets again.
        XmlPos_t here{};
        scanner->getPos(&here);
        scanner->setPos(&pageSetPos[0]);
        activeSet = 0;
        parsePageSet(pageSetNames[0]);
        scanner->setPos(&here);
    }
}

void Display::parseVerbTabs() {
    XmlTok_t tok{};
    while (nextChild(scanner, &tok)) {
        if (tok.type != XMLTOK_START_ATTR || !is(tok, "VerbTab")) {
            skipElement(scanner, &tok);
            continue;
        }
        // Emptied so that no text of the previous VerbTab is left if an attribute is missing, as
        // the optional default may be.
        name[0] = '\0';
        dflt[0] = '\0';
        if (parsers[2]->parse(scanner) != XMLTOK_END_START) {
            throw XmlError("expected '>'", scanner->line(), scanner->column());
        }
        eio->newVerbTab(name, dflt);
        while (nextChild(scanner, &tok)) {
            if (tok.type != XMLTOK_START_ATTR || !is(tok, "Tab")) {
                skipElement(scanner, &tok);
                continue;
            }
            name[0] = '\0';
            if (parsers[3]->parse(scanner) != XMLTOK_END_EMPTY) {
                throw XmlError("expected '/>'", scanner->line(), scanner->column());
            }
            // The entry carries no table name, so it belongs to the table announced last by
            // newVerbTab().
            eio->newVerbTabEntry(value, name);
        }
    }
}

void Display::parseBrightness() {
    // -1 marks an unused slot, so a used first slot means that a Brightness element was read
    // before.
    if (brightness[0] != -1) {
        throw XmlError("brightness found second time", scanner->line(), scanner->column());
    }
    XmlTok_t tok{};
    int filled = 0;
    while (nextChild(scanner, &tok)) {
        if (tok.type != XMLTOK_START_ATTR || !is(tok, "perc")) {
            skipElement(scanner, &tok);
            continue;
        }
        if (parsers[1]->parse(scanner) != XMLTOK_END_EMPTY) {
            throw XmlError("expected '/>'", scanner->line(), scanner->column());
        }
        // A value equal to the mark for unused is passed over and takes no slot: 10, -1, 40 fill
        // the first two slots with 10 and 40. Six slots exist; a seventh usable value is an error.
        if (value == -1) {
            continue;
        }
        if (filled >= 6) {
            throw XmlError("too many brightness tags found", scanner->line(), scanner->column());
        }
        brightness[filled++] = value;
    }
}

// Reads the pages and alarms of the set from the scanner's place to its end tag. Each setPage()
// goes out before the page's controls, since newElement() names no page; page 0 takes the controls
// of AllPages.
void Display::parsePageSet(const char* setName) {
    XmlTok_t tok{};
    while (nextChild(scanner, &tok)) {
        if (tok.type == XMLTOK_START && is(tok, "AllPages")) {
            eio->setPage(0);
            parsePage(0, "AllPages");
        } else if (tok.type == XMLTOK_START_ATTR && is(tok, "Page")) {
            const int32_t r = parsers[6]->parse(scanner);
            if (r != XMLTOK_END_START && r != XMLTOK_END_EMPTY) {
                throw XmlError("expected '>' or '/>'", scanner->line(), scanner->column());
            }
            const int32_t idx = value;
            eio->setPage(idx);
            // Keeps the highest index, not the number of pages: pages 1, 5 and 3 give 5. An empty
            // Page counts too and still sends its background colour.
            maxPage = idx > maxPage ? idx : maxPage;
            eio->pageBGCol(colour);
            if (r == XMLTOK_END_START) {
                parsePage(idx, "Page");
            }
        } else if (tok.type == XMLTOK_START_ATTR && is(tok, "Alarms")) {
            const int32_t r = parsers[7]->parse(scanner);
            // An Alarms element with content needs a num of at least 1. One closed with '/>' is
            // accepted with any number and creates nothing.
            if (r == XMLTOK_END_START && value < 1) {
                throw XmlError("expected '/>'", scanner->line(), scanner->column());
            }
            if (r == XMLTOK_END_START) {
                delete alarms;
                alarms = nullptr;
                alarms = new DisplayAlarms(scanner, eio, dataManager, value, RATE_20MS);
            }
        } else {
            skipElement(scanner, &tok);
        }
    }
    // Zero-padded to the full 16 bytes so that nothing of a longer earlier name remains. A name of
    // 16 or more characters fills the field without a terminator.
    char active[16] = {};
    memcpy(active, setName, strnlen(setName, sizeof active));
    memcpy(cal_disp_pageset_active(), active, 16);
    syslogx(LOG_INFO_P, "display_ini(): active pageSet: %.64s, with %d elements", setName,
            elementCount);
}

void Display::parsePage(int32_t page, const char* /*tagName*/) {
    XmlTok_t tok{};
    // Each page starts its own z order, and the lowest possible value lets any first index pass.
    int32_t prevZ = INT32_MIN;
    while (nextChild(scanner, &tok)) {
        if (tok.type != XMLTOK_START_ATTR || !is(tok, "Control")) {
            skipElement(scanner, &tok);
            continue;
        }
        // Held by the smart pointer until it is in the list, so an exception from the header, the
        // body or the z order check frees the element and its channels.
        auto e = std::make_unique<DisplayElement>(eio);
        e->parseHeader(scanner);
        e->parseBody(scanner, "Control", nullptr);
        // Controls must be listed with rising or equal indexes: 1, 1, 3 is accepted, 3 followed by
        // 2 rejects the document.
        if (e->zIndex < prevZ) {
            throw XmlError("violated zindex order", scanner->line(), scanner->column());
        }
        prevZ = e->zIndex;
        e->page = page;
        // Set before the first addData(): from then on the manager owns the channels and the
        // element's destructor must not touch them.
        e->inputsFiled = true;
        dataManager->addData(e->valueInput, RATE_20MS);
        dataManager->addData(e->popupInput, RATE_20MS);
        dataManager->addData(e->colourInput, RATE_20MS);
        DisplayElement* el = e.release();
        // Appended at the end, so the list keeps the document order.
        if (lastElement != nullptr) {
            lastElement->next = el;
        } else {
            firstElement = el;
        }
        lastElement = el;
        ++elementCount;
    }
}
