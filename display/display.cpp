#include "display/display.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "display/bindata_hdl.h"
#include "display/display_cmd.h"
#include "display/display_ctrl.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/display_test_seams.h"
#include "display/menu/display_alarms.h"
#include "display/menu/display_menu.h"
#include "display/scrndrv.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/file_util.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/xml_error.h"
#include "logging/meas_app_drive.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int MENU_ITEMS_MAX = 200;
constexpr uint16_t RATE_20MS = 4;

// ---- Module state ---------------------------------------------------------------------------

// disp is read by other tasks (display control, the shell) while the display task may delete
// it: every use from outside and every change holds dispLock.
std::mutex dispLock;
Display* disp = nullptr;
std::atomic<uint8_t> started{0};
std::atomic<uint8_t> shutdownReq{0};
std::atomic<uint8_t> stopReq{0};
std::atomic<uint8_t> isOptimizedBoot{0};
std::atomic<DisplayCallback> m_callBackPageSwitched{nullptr};
std::atomic<DisplayCallback> m_callBackResetAlarm{nullptr};
std::atomic<int32_t> B_menuItem_cnt{0};
struct MenuReq {
    int32_t idx;
    int32_t remaining;
};
std::mutex reqLock;
std::list<MenuReq> menuItem_reqList;
XmlFile* xmlDisplay = nullptr;

// ---- Shared attribute tables of the elements -------------------------------------------------

int g_elementCount = 0;
XmlTagParser* g_controlParser = nullptr;
XmlTagParser* g_varParser = nullptr;
struct ElemTemp {
    int32_t idx = 0;
    char name[256] = {};
    char templ[256] = {};
    int32_t x = 0, y = 0, w = 0, h = 0;
    char varName[256] = {};
    char varType[256] = {};
    char varValue[2048] = {};
} g_et;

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
    int depth = 1;
    while (depth > 0) {
        const int32_t k = scan->getTok(&tok);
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

bool is(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && strcmp(tok.name, name) == 0;
}

// A channel tag: the channel, or null for one of address 0 (dropped).
DisplayData* readChannel(XmlScan* scan) {
    auto* d = new DisplayData(scan);
    if (d->hasBody()) {
        try {
            skipBody(scan);
        } catch (...) {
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

int32_t roundHalfAway(double v) {
    return static_cast<int32_t>(dl::round(v));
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
    return true;
}

void DisplayCallBack::unknownTag(XmlScan*, XmlTok_t*) {}

DisplayElement::DisplayElement(DisplayEIO* bridge) : eio(bridge) {
    acquireElementParsers();
}

DisplayElement::~DisplayElement() {
    if (!inputsFiled) {
        delete valueInput;
        delete popupInput;
        delete colourInput;
    }
    releaseElementParsers();
}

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
    eio->newElement(g_et.templ, name, x, y, w, h);
}

void DisplayElement::unknownTag(XmlScan* scan, XmlTok_t* tok) {
    skipElement(scan, tok);
}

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
            delete valueInput;
            valueInput = d;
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
            callback->unknownTag(scan, &tok);
        } else {
            skipElement(scan, &tok);
        }
    }
}

void DisplayElement::updateInput(DisplayData* in, float& last, uint8_t& changed, int32_t& timeout,
                                 bool visible, int which) {
    if (in == nullptr) {
        return;
    }
    if (in->getMeasUpdateState() == 0) {
        if (timeout == -1) {
            return;
        }
        if (timeout < 31) {
            ++timeout;
        } else if (timeout == 31) {
            if (which == 0) {
                eio->dataTimeout(name);
            } else if (which == 1) {
                eio->popupTimeout(name);
            } else {
                eio->colorTimeout(name);
            }
            changed = 1;
            timeout = 40;
        }
        return;
    }
    double phys = 0;
    in->getQuantData(phys);
    const auto v = static_cast<float>(phys);
    if (timeout != -1) {
        timeout = 0;
    }
    if (v != last) {
        changed = 1;
    }
    last = v;
    if (visible && changed != 0) {
        if (which == 0) {
            eio->updateValue(name, v);
        } else if (which == 1) {
            eio->updatePopup(name, v);
        } else {
            eio->updateColor(name, v);
        }
        changed = 0;
    }
}

void DisplayElement::update(bool visible) {
    updateInput(valueInput, lastValue, valueChanged, valueTimeout, visible, 0);
    updateInput(popupInput, lastPopup, popupChanged, popupTimeout, visible, 1);
    updateInput(colourInput, lastColour, colourChanged, colourTimeout, visible, 2);
}

void DisplayElement::resetUpdate() {
    valueChanged = popupChanged = colourChanged = 1;
}

// ---- Display --------------------------------------------------------------------------------

Display::Display(const char* dir, DisplayEIO* bridge) : eio(bridge) {
    char path[64];
    const int n = snprintf(path, sizeof path, "%s%s", dir != nullptr ? dir : "", "display.xml");
    if (n < 0 || n >= 25) {
        syslogx(LOG_ERR_P, "display_ini(): Failed to generate xml path (%.48s)", path);
        tidyUp();
        throw XmlError("display_ini failed");
    }
    char stored[16] = {};
    pageSetName_getName(stored, 16);
    memcpy(startName, stored, 16);
    startName[16] = '\0';
    try {
        // Tag parsers: Display, perc, VerbTab, Tab, PageSet, Menu, Page, Alarms.
        parsers[0] = new XmlTagParser(3);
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
        if (pageSetCount == 0) {
            throw XmlError("no valid pageSet found");
        }
        const uint8_t page = displayCtrl_start(
            static_cast<uint8_t>(maxPage < 1 ? 1 : (maxPage > 255 ? 255 : maxPage)));
        actPage.store(page);
        eio->setPage(page);
        eio->sendConfigFinished();
        syslogx(LOG_INFO_P, "display_ini(): scanned display.xml until line:%d, column: %d",
                scanner->line(), scanner->column());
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
    displayCtrl_stop();
    tidyUp();
}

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
    while (firstElement != nullptr) {
        DisplayElement* next = firstElement->next;
        delete firstElement;
        firstElement = next;
    }
    lastElement = nullptr;
    pageInput = brightnessInput = resetInput = nullptr;
}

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
    if (menu != nullptr) {
        menu->createSpecialPage_SWPageSet(pageSetNames[0], pageSetCount, sizeof pageSetNames[0]);
    }
    if (activeSet < 0) {
        syslogx(LOG_WARN_P, "No matching pageset found for '%s', using '%s' as fallback.",
                startName, pageSetNames[0]);
        pageSetName_putName(pageSetNames[0], 16);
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
            eio->newVerbTabEntry(value, name);
        }
    }
}

void Display::parseBrightness() {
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
        if (value == -1) {
            continue;
        }
        if (filled >= 6) {
            throw XmlError("too many brightness tags found", scanner->line(), scanner->column());
        }
        brightness[filled++] = value;
    }
}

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
            maxPage = idx > maxPage ? idx : maxPage;
            eio->pageBGCol(colour);
            if (r == XMLTOK_END_START) {
                parsePage(idx, "Page");
            }
        } else if (tok.type == XMLTOK_START_ATTR && is(tok, "Alarms")) {
            const int32_t r = parsers[7]->parse(scanner);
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
    char active[16] = {};
    memcpy(active, setName, strnlen(setName, sizeof active));
    memcpy(cal_disp_pageset_active(), active, 16);
    syslogx(LOG_INFO_P, "display_ini(): active pageSet: %.64s, with %d elements", setName,
            elementCount);
}

void Display::parsePage(int32_t page, const char* /*tagName*/) {
    XmlTok_t tok{};
    int32_t prevZ = INT32_MIN;
    while (nextChild(scanner, &tok)) {
        if (tok.type != XMLTOK_START_ATTR || !is(tok, "Control")) {
            skipElement(scanner, &tok);
            continue;
        }
        auto e = std::make_unique<DisplayElement>(eio);
        e->parseHeader(scanner);
        e->parseBody(scanner, "Control", nullptr);
        if (e->zIndex < prevZ) {
            throw XmlError("violated zindex order", scanner->line(), scanner->column());
        }
        prevZ = e->zIndex;
        e->page = page;
        e->inputsFiled = true;
        dataManager->addData(e->valueInput, RATE_20MS);
        dataManager->addData(e->popupInput, RATE_20MS);
        dataManager->addData(e->colourInput, RATE_20MS);
        DisplayElement* el = e.release();
        if (lastElement != nullptr) {
            lastElement->next = el;
        } else {
            firstElement = el;
        }
        lastElement = el;
        ++elementCount;
    }
}

void Display::cyclicCall() {
    if (pageInput != nullptr) {
        pageInput->updateData();
    }
    if (brightnessInput != nullptr) {
        brightnessInput->updateData();
    }
    const int32_t want = actPage.load();
    const bool changed = shownPage != want;
    if (!changed) {
        for (DisplayElement* e = firstElement; e != nullptr; e = e->next) {
            e->update(e->page == 0 || e->page == shownPage);
        }
    } else {
        shownPage = want;
        eio->paintOff();
        for (DisplayElement* e = firstElement; e != nullptr; e = e->next) {
            if (e->page == 0 || e->page == shownPage) {
                e->update(true);
            }
        }
    }
    if (resetInput != nullptr) {
        const uint8_t valid = resetInput->getMeasUpdateState();
        int32_t v = 0;
        resetInput->getQuantData(v);
        const uint8_t active = v != 0 ? 1 : 0;
        if (resetValid != 0 && resetActive == 0 && active != 0) {
            if (alarms != nullptr) {
                alarms->resetAlarms();
            }
            if (DisplayCallback cb = m_callBackResetAlarm.load()) {
                cb();
            }
        }
        resetValid = valid;
        resetActive = active;
    }
    if (alarms != nullptr) {
        alarms->cyclicCall();
    }
    if (menu != nullptr) {
        menu->cyclicCall();
    }
    eio->flushAll();
    if (changed) {
        if (alarms != nullptr) {
            alarms->unresetAlarms();
        }
        eio->setPage(shownPage);
        if (DisplayCallback cb = m_callBackPageSwitched.load()) {
            cb();
        }
        eio->paintOn();
    }
}

void Display::setActPage(int32_t page) {
    const int32_t mx = maxPage < 1 ? 1 : maxPage;
    actPage.store(page < 1 ? 1 : (page > mx ? mx : page));
}

void Display::nextPage() {
    setActPage(actPage.load() + 1);
}

void Display::prevPage() {
    setActPage(actPage.load() - 1);
}

uint8_t Display::readChan(DisplayData* in, int32_t* v, int32_t* valid) {
    if (in == nullptr) {
        if (v != nullptr) {
            *v = 0;
        }
        if (valid != nullptr) {
            *valid = 0;
        }
        return 0;
    }
    if (v != nullptr) {
        double p = 0;
        in->getQuantData(p);
        *v = roundHalfAway(p);
    }
    if (valid != nullptr) {
        *valid = in->getMeasUpdateState();
    }
    return 1;
}

uint8_t Display::getPageChan(int32_t* v, int32_t* valid) {
    return readChan(pageInput, v, valid);
}

uint8_t Display::getBrightnessChan(int32_t* v, int32_t* valid) {
    return readChan(brightnessInput, v, valid);
}

int32_t Display::calcBrightness(int32_t index) const {
    return brightness[index < 0 ? 0 : (index > 5 ? 5 : index)];
}

uint8_t Display::started() const {
    return eio != nullptr ? eio->isConfigFinished() : 0;
}

void Display::stop() {
    stopFlag.store(1);
    if (eio != nullptr) {
        eio->stop();
    }
}

// ---- The display task -------------------------------------------------------------------------

namespace {

void removeTree(const char* unitPath) {
    const std::string host = driveResolve(unitPath);
    if (!host.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(host, ec);
    }
}

void showBootLogo() {
    scrndrvLoadObj();
}

// The display gives up: the cause goes to the log, the error memory (path "DISPLAY", "Defect")
// and the board's console (the application's own standard output is the shell's), so that
// whoever sees only the boot logo can learn why.
void giveUp(const char* cause) {
    syslogx(LOG_ERR_P, "%s", cause);
    error_mgr_set(DISPLAY_ERR_PATH, DISPLAY_ERR_DEFECT, 0);
    kernelConsole("Display: no dashboard (%s)", cause);
}

void giveUpOn(const std::exception& e) {
    char cause[256];
    std::snprintf(cause, sizeof cause, "display_task(): exception: %s", e.what());
    giveUp(cause);
}

void display_task() {
    SEM_ID sync = nullptr;
    SEM_ID delay = nullptr;
    DisplayEIO* bridge = nullptr;
    const int rate = sysClkRateGet();
    const int wait100 = (rate + 9) / 10;
    auto finish = [&] {
        // A bridge that no display took over is released here, which ends the engine.
        delete bridge;
        if (sync != nullptr) {
            semClose(sync);
        }
        if (delay != nullptr) {
            semDelete(delay);
        }
        started.store(0);
    };
    // 1
    if (taskCpuAffinitySet(taskIdSelf(), 1) != OK) {
        giveUp("display_task(): failed task CPU binding");
        finish();
        return;
    }
    display_monitoring_reset();
    // 2
    removeTree("c:/display");
    // 3
    while (meas_app_driveAvDebounce("cfg:") == -1) {
        if (stopReq.load() != 0) {
            stopReq.store(0);
            finish();
            return;
        }
        taskDelay(1);
    }
    // 4
    const char* dir = nullptr;
    try {
        if (fexist("cfg:/display.bin") != 0) {
            isOptimizedBoot.store(1);
            bridge = new DisplayEIO("/romfs/display/optim.hmapp");
            if (bindata_hdl_load("cfg:/display.bin") != 1) {
                giveUp("display_task(): display.bin is invalid, no display config!");
                finish();
                return;
            }
            dir = "cfg:/";
        } else if (fexist("cfg:/display.tar") == 0) {
            giveUp("display_task(): could not find display.bin, no display config!");
            finish();
            return;
        } else {
            isOptimizedBoot.store(0);
            if (untar("cfg:/display.tar", "c:") != 0) {
                giveUp("display_task(): could not untar display.tar, no display config!");
                finish();
                return;
            }
            if (fexist("c:/display/display.xml") == 0) {
                giveUp(
                    "display_task(): could not find display.xml in tar file, no display config!");
                finish();
                return;
            }
            if (fexist("c:/display/display.hmapp") == 0) {
                giveUp(
                    "display_task(): found incomplete display configuration - Pitvane issue? "
                    "Ensure yellow state!");
                removeFile("cfg:/crc.xml");
                removeFile("cfg:/display.tar");
                flushDir("cfg:/");
                finish();
                return;
            }
            bridge = new DisplayEIO("c:/display/display.hmapp");
            dir = "c:/display/";
        }
    } catch (const std::exception& e) {
        giveUpOn(e);
        bridge = nullptr;
        showBootLogo();
        finish();
        return;
    }
    // 5
    display_monitoring_ini();
    // 6
    sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    if (sync == nullptr) {
        giveUp("display_task(): sem init failed (sync)!");
        finish();
        return;
    }
    delay = semCCreate(SEM_Q_FIFO, 0);
    if (delay == nullptr) {
        giveUp("display_task(): sem init failed (delay)!");
        finish();
        return;
    }
    // 7: the display owns the bridge from here on, also when its construction fails.
    Display* d = nullptr;
    try {
        DisplayEIO* b = bridge;
        bridge = nullptr;
        d = new Display(dir, b);
    } catch (const std::exception& e) {
        giveUpOn(e);
        showBootLogo();
        finish();
        return;
    }
    {
        std::lock_guard<std::mutex> g(dispLock);
        disp = d;
        if (stopReq.load() != 0) {
            // A stop asked for while the display was being built.
            d->stop();
        }
    }
    displayCtrl_wake();
    // 8
    if (!d->hasPageInput()) {
        syslogx(LOG_INFO_P, "display_task(): no page channel configured, no page switching");
    }
    if (!d->hasBrightnessInput()) {
        syslogx(LOG_INFO_P,
                "display_task(): no brightness channel configured, no brightness switching");
    }
    // 9
    if (d->hasMenu()) {
        display_setMenuItemCount(d->menuRoot()->eventSlotCount());
    }
    // 10
    if (stopReq.load() == 0) {
        if (semTake(sync, rate) != OK) {
            syslogx(LOG_WARN_P,
                    "display_task(): boot screen delayed - synchronization might slow down boot.");
        }
        semTake(sync, 10 * rate);
    }
    // 11
    uint32_t t = time_get_time_ms();
    d->cyclicCall();
    display_monitoring_cyclicCall();
    // 12
    while (shutdownReq.load() == 0) {
        if (stopReq.load() != 0) {
            Display* gone = nullptr;
            {
                std::lock_guard<std::mutex> g(dispLock);
                gone = disp;
                disp = nullptr;
            }
            displayCtrl_wake();
            if (gone != nullptr) {
                displayCtrl_stop();
                delete gone;
            }
            showBootLogo();
            stopReq.store(0);
            finish();
            return;
        }
        const STATUS r = semTake(sync, wait100);
        uint32_t minimum = 0;
        if (r == OK) {
            minimum = 33;
        } else if (errnoGet() != S_objLib_OBJ_TIMEOUT) {
            minimum = 100;
        }
        const uint32_t passed = time_get_time_ms() - t;
        if (minimum != 0 && passed < minimum) {
            raster_taskDelay(delay, static_cast<int>(minimum - passed));
        }
        t = time_get_time_ms();
        d->cyclicCall();
        display_monitoring_cyclicCall();
    }
    taskDelay(1);
    if (display_peers().startPostrun != nullptr) {
        display_peers().startPostrun();
    }
    shutdownReq.store(0);
    finish();
}

}  // namespace

// ---- Entry points -----------------------------------------------------------------------------

uint8_t display_ini() {
    {
        std::lock_guard<std::mutex> g(reqLock);
        menuItem_reqList.clear();
    }
    pageSetName_ini();
    scrndrvInit();
    displayStart();
    return 1;
}

void displayStart() {
    if (started.exchange(1) != 0) {
        return;
    }
    if (taskSpawn("r_Disp", 127, VX_FP_TASK, 10000, display_task) == nullptr) {
        syslogx(LOG_ERR_P, "displayStart(): start of t_Disp task failed!");
        // No task exists: a later start may try again.
        started.store(0);
    }
}

void displayStop() {
    if (started.load() == 0) {
        return;
    }
    stopReq.store(1);
    std::lock_guard<std::mutex> g(dispLock);
    if (disp != nullptr) {
        disp->stop();
    }
}

int displayJoin() {
    TASK_ID tid = taskNameToId("r_Disp");
    if (tid == nullptr) {
        syslogx(LOG_WARN_P, "displayJoin: No display task found.");
        return 0;
    }
    if (taskWait(tid, 8 * sysClkRateGet()) != OK) {
        syslogx(LOG_ERR_P, "displayJoin: Timed out, waiting for r_Disp shutdown.");
        return -1;
    }
    return 0;
}

void display_10ms() {
    {
        std::lock_guard<std::mutex> g(reqLock);
        for (auto it = menuItem_reqList.begin(); it != menuItem_reqList.end();) {
            if (it->remaining-- == 0) {
                cal_Cfg_displayMenu_arr()[it->idx] = 0;
                it = menuItem_reqList.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard<std::mutex> g(dispLock);
    if (disp != nullptr && disp->hasMenu()) {
        cal_display_menu() = disp->menuRoot()->isOpen() ? 1 : 0;
    }
}

uint8_t displayMenuTrigger(int32_t idx) {
    if (idx < 0 || idx >= B_menuItem_cnt.load()) {
        return 0;
    }
    std::lock_guard<std::mutex> g(reqLock);
    for (MenuReq& r : menuItem_reqList) {
        if (r.idx == idx) {
            r.remaining = 10;
            return 1;
        }
    }
    try {
        menuItem_reqList.push_back(MenuReq{idx, 10});
    } catch (const std::bad_alloc&) {
        syslogx(LOG_ERR_P,
                "displayMenuTrigger(): menu click on idx %u failed. Could not allocate list node",
                static_cast<unsigned>(idx));
        return 0;
    }
    cal_Cfg_displayMenu_arr()[idx] = 1;
    return 1;
}

void display_setMenuItemCount(int32_t count) {
    if (count > MENU_ITEMS_MAX) {
        syslogx(LOG_ERR_P,
                "display_task(): Defined more 'menu triggered events' than possible (%u > %u max)",
                static_cast<unsigned>(count), static_cast<unsigned>(MENU_ITEMS_MAX));
        count = MENU_ITEMS_MAX;
    }
    B_menuItem_cnt.store(count < 0 ? 0 : count);
}

void displayMenuShutdownReq() {
    shutdownReq.store(1);
}

void displaySwitchPage(int32_t page) {
    std::lock_guard<std::mutex> g(dispLock);
    if (disp != nullptr) {
        disp->setActPage(page);
    }
}

void displayNextPage() {
    std::lock_guard<std::mutex> g(dispLock);
    if (disp != nullptr) {
        disp->nextPage();
    }
}

void displayPrevPage() {
    std::lock_guard<std::mutex> g(dispLock);
    if (disp != nullptr) {
        disp->prevPage();
    }
}

uint8_t displayGetPageChan(int32_t* page, int32_t* valid) {
    std::lock_guard<std::mutex> g(dispLock);
    return disp != nullptr ? disp->getPageChan(page, valid) : 0;
}

uint8_t displayGetBrightnessChan(int32_t* level, int32_t* valid) {
    std::lock_guard<std::mutex> g(dispLock);
    return disp != nullptr ? disp->getBrightnessChan(level, valid) : 0;
}

int32_t displayCalcBrightness(int32_t index) {
    std::lock_guard<std::mutex> g(dispLock);
    return disp != nullptr ? disp->calcBrightness(index) : 95;
}

uint8_t display_started() {
    std::lock_guard<std::mutex> g(dispLock);
    return disp != nullptr ? disp->started() : 0;
}

uint8_t displayIsOptimizedBootEnabled() {
    return isOptimizedBoot.load();
}

DisplayCallback displaySetCallbackPageSwitched(DisplayCallback cb) {
    return m_callBackPageSwitched.exchange(cb);
}

DisplayCallback displaySetCallbackResetAlarm(DisplayCallback cb) {
    return m_callBackResetAlarm.exchange(cb);
}

uint8_t display_taskStarted() {
    return started.load();
}

void display_testInstall(Display* d) {
    {
        std::lock_guard<std::mutex> g(dispLock);
        disp = d;
    }
    displayCtrl_wake();
}

uint8_t display_exists() {
    std::lock_guard<std::mutex> g(dispLock);
    return disp != nullptr ? 1 : 0;
}

void display_with(void (*f)(Display* d, void* ctx), void* ctx) {
    std::lock_guard<std::mutex> g(dispLock);
    f(disp, ctx);
}
