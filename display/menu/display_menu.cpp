/*
 * Builds the driver menu from the configuration XML and, in each cycle, turns clicks and key
 * presses into page changes, actions and value updates sent through the bridge. A click travels
 * from DisplayMenu::cyclicCall to the page's select and on to the entry's action; the page number
 * that comes back is checked before it is shown. The menu owns its pages and the pages own their
 * entries, while channel inputs pass to the data manager and are only pointed to here. calcKey has
 * to run in every cycle, also with the menu closed, because it compares each key with its previous
 * sample.
 */
#include "display/menu/display_menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bus/meascalinfo.h"
#include "compute/lapoutfra.h"
#include "display/display_cfgxml_internal.h"
#include "display/display_ctrl.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/menu/display_menu_abs_internal.h"
#include "display/menu/display_menu_editnum.h"
#include "display/menu/value_accessor.h"
#include "frame/syslogx.h"
#include "frame/xml_error.h"
#include "frame/xml_reader.h"

namespace {

// The shared header parser writes to these fixed addresses. parseHeader resets them before each
// entry and copies them out afterwards, so only one header can be parsed at a time.
struct ElementHeader {
    int32_t idx = 0;
    int32_t type = 0;
    int32_t displayType = 0;
    int32_t decimals = 0;
    char vtab[256] = {};
} g_eh;

// The position in these lists is the code: type words count from 1, so "nav" gives 1, and display
// words from 0, so "none" gives 0. The order must therefore match the constants that type and
// displayType are compared with.
const char* const kTypeWords[] = {"nav", "label", "eventname", "special_function"};
const char* const kDisplayWords[] = {"none",          "value",         "ascii",
                                     "time_hh_mm_ss", "time_mm_ss_ms", "time_u_sss_ms",
                                     "time_s_sss_ms", "verbal"};

// The special functions: code = index + 1. Codes 9 to 20 edit a setting of the adaptation page.
struct SpecialFunction {
    const char* word;
    const char* variable;  // null: no setting
    float min, max;
    int32_t decimals;
};
// The order is fixed by the codes. Rows 2 to 8 run parallel to kLapCommands, and every row from
// the ninth on must name a variable, because setSpecialFunction looks it up without a test. Range
// and decimals go to the number editor.
constexpr SpecialFunction kSpecial[] = {
    {"pageset", nullptr, 0, 0, 0},
    {"reset_lapdist", nullptr, 0, 0, 0},
    {"reset_outing", nullptr, 0, 0, 0},
    {"reset_lap", nullptr, 0, 0, 0},
    {"reset_best_laptime", nullptr, 0, 0, 0},
    {"incr_outing", nullptr, 0, 0, 0},
    {"incr_lap", nullptr, 0, 0, 0},
    {"reset_segments", nullptr, 0, 0, 0},
    {"trackdet_add_track", "b_menu_addtrack", 0, 1, 0},
    {"trackdet_add_lat", "menu_trackdet_add_lat", -90, 90, 5},
    {"trackdet_add_long", "menu_trackdet_add_long", -180, 180, 5},
    {"trackdet_add_laplen", "menu_trackdet_add_laplen", 0, 30000, 0},
    {"overwrite_det_range", "b_menu_set_laptrig_det_range", 0, 1, 0},
    {"alt_det_range", "menu_laptrig_det_range", 1, 1000, 0},
    {"pit_entry_lat", "menu_pit_entry_lat", -90, 90, 5},
    {"pit_entry_long", "menu_pit_entry_long", -180, 180, 5},
    {"pit_exit_lat", "menu_pit_exit_lat", -90, 90, 5},
    {"pit_exit_long", "menu_pit_exit_long", -180, 180, 5},
    {"pit_length", "menu_pit_length", 0, 5000, 0},
    {"pit_time", "menu_pit_time", 0, 999, 0},
};
constexpr int32_t kSpecialCount = static_cast<int32_t>(sizeof kSpecial / sizeof kSpecial[0]);

// The lap-counter commands of codes 2 to 8 with their log lines.
struct LapCommand {
    const char* text;
    void (*run)();
};
// The index is the code minus 2: "reset_lap" has code 4 and runs entry 2. A new command needs a
// row at the matching place in kSpecial.
const LapCommand kLapCommands[] = {
    {"UIM: User triggered a lap distance reset.", laptrigger_resetlapdist},
    {"UIM: User triggered an outing counter reset.", laptrigger_resetout},
    {"UIM: User triggered a lap counter reset.", laptrigger_resetlap},
    {"UIM: User triggered a best laptime reset.", laptrigger_reset_best_laptime},
    {"UIM: User triggered an outing counter increment.", laptrigger_incr_outing},
    {"UIM: User triggered a lap counter increment.", laptrigger_incr_lap},
    {"UIM: User triggered a segment times reset.", laptrigger_reset_segments},
};

bool is(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && strcmp(tok.name, name) == 0;
}

// A missing type is refused just like a wrong one.
void needType(const char* varName, const char* type, const char* want) {
    if (type == nullptr || strcmp(type, want) != 0) {
        char msg[96];
        snprintf(msg, sizeof msg, "var attribute \"%s\" needs type %s", varName, want);
        throw XmlError(msg);
    }
}

// Pressed and valid are separate answers: the value is read even without valid data, so a caller
// has to look at valid before it trusts a press. A key that is not configured is neither.
bool readPressed(DisplayData* in, bool& valid) {
    valid = in != nullptr && in->getMeasUpdateState() != 0;
    if (in == nullptr) {
        return false;
    }
    int32_t v = 0;
    in->getQuantData(v);
    return v != 0;
}

}  // namespace

// ---- DisplayMenuElement -----------------------------------------------------------------------

XmlTagParser* DisplayMenuElement::parseMenuElementHeader = nullptr;
XmlVTabParser* DisplayMenuElement::parseMenuElementTypeVTab = nullptr;
XmlVTabParser* DisplayMenuElement::parseMenuElementDisplayTypeVTab = nullptr;
int DisplayMenuElement::menuElementParserInstance_cnt = 0;

DisplayMenuElement::DisplayMenuElement(DisplayMenu& owner, DisplayEIO* bridge)
    : DisplayElement(bridge), menu(owner) {
    // The first entry creates the parsers for all entries. The word tables come first, since the
    // header parser is given pointers to them.
    if (menuElementParserInstance_cnt++ == 0) {
        parseMenuElementTypeVTab = new XmlVTabParser(4);
        for (int i = 0; i < 4; ++i) {
            parseMenuElementTypeVTab->addPair(kTypeWords[i], i + 1);
        }
        parseMenuElementDisplayTypeVTab = new XmlVTabParser(8);
        for (int i = 0; i < 8; ++i) {
            parseMenuElementDisplayTypeVTab->addPair(kDisplayWords[i], i);
        }
        parseMenuElementHeader = new XmlTagParser(5);
        parseMenuElementHeader->addAttribute("idx", &g_eh.idx, 4, XML_TYPE_INT, false);
        parseMenuElementHeader->addAttributeVTab("type", parseMenuElementTypeVTab, &g_eh.type, 4,
                                                 false);
        parseMenuElementHeader->addAttributeVTab("displayType", parseMenuElementDisplayTypeVTab,
                                                 &g_eh.displayType, 4, true);
        parseMenuElementHeader->addAttribute("decimals", &g_eh.decimals, 4, XML_TYPE_INT, true);
        parseMenuElementHeader->addAttribute("vtab", g_eh.vtab, 255, XML_TYPE_STRING, true);
    }
}

DisplayMenuElement::~DisplayMenuElement() {
    // The editor belongs to the entry. The parsers go with the last entry, and the null pointers
    // let a later menu create them anew.
    delete child;
    if (--menuElementParserInstance_cnt == 0) {
        delete parseMenuElementHeader;
        delete parseMenuElementTypeVTab;
        delete parseMenuElementDisplayTypeVTab;
        parseMenuElementHeader = nullptr;
        parseMenuElementTypeVTab = nullptr;
        parseMenuElementDisplayTypeVTab = nullptr;
    }
}

void DisplayMenuElement::parseHeader(XmlScan* scan) {
    // Without this reset an entry that leaves out displayType, decimals or vtab would take over
    // the values of the entry before it.
    g_eh = ElementHeader{};
    // Only a tag with a body is accepted, because parseBody continues right behind it.
    if (parseMenuElementHeader->parse(scan) != XMLTOK_END_START) {
        throw XmlError("expected '>'", scan->line(), scan->column());
    }
    position = g_eh.idx;
    type = g_eh.type;
    displayType = static_cast<menuElemDisplayType_e>(g_eh.displayType);
    decimals = g_eh.decimals;
    snprintf(vtabText, sizeof vtabText, "%s", g_eh.vtab);
}

bool DisplayMenuElement::filterSetVar(XmlScan* scan, const char* varName, const char* varType,
                                      const char* value) {
    const char* v = value != nullptr ? value : "";
    if (strcmp(varName, "text") == 0) {
        needType(varName, varType, "STRING");
        snprintf(label, sizeof label, "%s", v);
    } else if (strcmp(varName, "eventname") == 0) {
        needType(varName, varType, "STRING");
        snprintf(eventName, sizeof eventName, "%s", v);
    } else if (strcmp(varName, "jumpto") == 0) {
        needType(varName, varType, "UINT16");
        uint32_t n = 0;
        // The upper limit is 32767, although the declared type is UINT16. Whether the page exists
        // is not checked here, as it may come later in the document; cyclicCall checks it when the
        // entry is clicked.
        if (XmlHelper::getUInt(v, &n, 0, 32767) != 0) {
            throw XmlError("var attribute \"jumpto\" value could not be interpreted as UINT16",
                           scan->line(), scan->column());
        }
        jumpto = static_cast<int32_t>(n);
    } else if (strcmp(varName, "measIdx") == 0) {
        needType(varName, varType, "UINT16");
        uint32_t n = 0;
        if (XmlHelper::getUInt(v, &n, 0, 65535) != 0) {
            throw XmlError("var attribute \"measIdx\" value could be interpreted as UINT16",
                           scan->line(), scan->column());
        }
        measIdx = static_cast<int32_t>(n);
    } else if (strcmp(varName, "special_function") == 0) {
        needType(varName, varType, "STRING");
        // The label is used in a log line there, so that line carries whatever text has been read
        // up to this point.
        setSpecialFunction(v);
    }
    // Every setting belongs to the entry; the engine sees none of them.
    return false;
}

void DisplayMenuElement::setSpecialFunction(const char* word) {
    // An unknown word leaves 0, which raises no error; action then does nothing for the entry.
    specialFunction = 0;
    for (int32_t i = 0; i < kSpecialCount; ++i) {
        if (strcmp(word, kSpecial[i].word) == 0) {
            specialFunction = i + 1;
        }
    }
    if (specialFunction < 9) {
        return;
    }
    const SpecialFunction& f = kSpecial[specialFunction - 1];
    const meascalinfo_t* info = meascalinfo_getInfo(f.variable);
    if (info == nullptr) {
        // Without the variable there is nothing to show or to edit.
        syslogx(LOG_ERR_P, "UIM: no variable '%s' for the menu entry '%.64s'", f.variable, label);
        // The code stays set, but without an editor action passes over the entry, so it is
        // displayed as a plain line.
        return;
    }
    char title[64];
    snprintf(title, sizeof title, "Edit: %s", f.variable);
    delete child;
    // The pointer is cleared before the new editor is built; if that throws, the destructor does
    // not delete the old one a second time.
    child = nullptr;
    child =
        new DisplayMenuEditNum(menu, title, new RamValueAccessor(meascalinfo_measAdr(info), info),
                               f.min, f.max, f.decimals, eio);
    // The entry displays the same variable that its editor changes, with the same number of
    // decimals.
    addMeasurementMeasByName(f.variable, MENU_DISP_VALUE, f.decimals);
    // A range of 0 to 1 without decimals, as for "trackdet_add_track", is a switch and gets a
    // value table; "pit_time" with 0 to 999 is shown as a number.
    ownVtab = f.min == 0 && f.max == 1 && f.decimals == 0 ? "/B_TRUE" : "";
}

void DisplayMenuElement::unknownTag(XmlScan* scan, XmlTok_t* tok) {
    displayXml_skipElement(scan, tok);
}

// Returns the page to go to; the current page means stay. The answer can also be one of the
// special page codes, which cyclicCall resolves.
int32_t DisplayMenuElement::action(int32_t currentPage) {
    switch (type) {
        case MENU_ELEM_NAV:
            return jumpto;
        case MENU_ELEM_EVENT:
            // A result other than 0 means that the event was accepted. Either way the menu stays
            // where it is.
            if (displayMenuTrigger(measIdx) != 0) {
                syslogx(LOG_INFO_P, "UIM: Triggered event: %s", eventName);
            } else {
                syslogx(LOG_ERR_P, "UIM: Triggered event failed: %s - invalid index: %u", eventName,
                        static_cast<unsigned>(measIdx));
            }
            return currentPage;
        case MENU_ELEM_SPECIAL:
            if (specialFunction == 1) {
                return MENU_PAGE_PAGESET;
            }
            // Codes 2 to 8 map to entries 0 to 6 of the command table. The log line is written
            // before the command runs.
            if (specialFunction >= 2 && specialFunction <= 8) {
                const LapCommand& c = kLapCommands[specialFunction - 2];
                syslogx(LOG_INFO_P, "%s", c.text);
                c.run();
            } else if (specialFunction >= 9 && child != nullptr) {
                child->activate();
            }
            return currentPage;
        default:
            return currentPage;
    }
}

// The answer is 2 for entries that lead to another page, as for "Back" and "Close", 1 for those
// that act in place and 0 for plain text.
int32_t DisplayMenuElement::clicktype() const {
    switch (type) {
        case MENU_ELEM_NAV:
            return 2;
        case MENU_ELEM_EVENT:
            return 1;
        case MENU_ELEM_SPECIAL:
            return specialFunction == 1 ? 2 : 1;
        default:
            return 0;
    }
}

bool DisplayMenuElement::update(double* out) {
    if (valueInput == nullptr || out == nullptr) {
        return false;
    }
    const bool valid = valueInput->getMeasUpdateState() != 0;
    double v = 0.0;
    valueInput->getQuantData(v);
    const auto f = static_cast<float>(v);
    // A value is reported when it differs from the last one or when the data has just become valid
    // again. The sequence 5, 5, invalid, 5 thus reports the first and the last. The comparison is
    // made in float, the precision in which the bridge receives the value.
    const bool changed = valid && (lastValid == 0.0f || f != lastValue);
    if (changed) {
        *out = v;
    }
    // Stored also for invalid data; the next valid sample is then reported whatever its value.
    lastValid = valid ? 1.0f : 0.0f;
    lastValue = f;
    return changed;
}

void DisplayMenuElement::setChildElement(DisplayMenuEditNum* editor) {
    // The entry takes ownership. Setting the same editor again must not delete it.
    if (editor != child) {
        delete child;
    }
    child = editor;
}

void DisplayMenuElement::addMeasurementMeasByName(const char* varName,
                                                  menuElemDisplayType_e dispType, int32_t dec) {
    const meascalinfo_t* info = meascalinfo_getInfo(varName);
    // An unknown variable leaves the entry as it was.
    if (info == nullptr) {
        return;
    }
    auto* d = new DisplayData(meascalinfo_measAdr(info), info->bitmask,
                              DisplayData::convDataTypeMeasCalInfo(info->dType), 1.0f, 0.0f);
    // This is allowed only while the entry still owns its input, that is before the page files it
    // with the manager.
    delete valueInput;
    valueInput = d;
    displayType = dispType;
    decimals = dec;
}

const char* DisplayMenuElement::valueVtab() const {
    // A table that comes with the channel goes before the one chosen by the entry itself.
    if (valueInput != nullptr && valueInput->vtab()[0] != '\0') {
        return valueInput->vtab();
    }
    return ownVtab;
}

// ---- DisplayMenuPage --------------------------------------------------------------------------

DisplayMenuPage::DisplayMenuPage(XmlScan* scan, DisplayMenu& menu, DisplayEIO* bridge,
                                 DisplayDataManager* manager, uint16_t raster, int32_t index,
                                 int32_t count, int32_t parentIdx)
    : num(count < 0 ? 0 : count), eio(bridge), idx(index), parent(parentIdx) {
    // All slots start null. Positions the XML leaves out stay null, so users of the array have to
    // test for that.
    entries = new DisplayMenuElement*[num]();
    try {
        XmlTok_t tok{};
        while (displayXml_nextChild(scan, &tok)) {
            if (tok.type == XMLTOK_START_ATTR && is(tok, "MenuElement")) {
                auto e = std::make_unique<DisplayMenuElement>(menu, eio);
                e->parseHeader(scan);
                e->parseBody(scan, "MenuElement", e.get());
                // Until the position has been checked the unique_ptr owns the entry, so each throw
                // below frees it.
                const int32_t at = e->position;
                if (at < 0 || at >= num) {
                    throw XmlError("menu element index too big", scan->line(), scan->column());
                }
                if (entries[at] != nullptr) {
                    throw XmlError("double definition of menu element index:", scan->line(),
                                   scan->column());
                }
                DisplayMenuElement* el = e.release();
                entries[at] = el;
                const auto click = static_cast<int8_t>(el->clicktype());
                // An entry without a channel is inserted as text only, one with a channel also
                // carries its display format.
                if (el->valueInput == nullptr) {
                    eio->menuInsert(at, click, el->label);
                } else {
                    // From here the manager owns the input and the entry must no longer delete it.
                    el->inputsFiled = true;
                    manager->addData(el->valueInput, raster);
                    eio->menuInsertValue(at, click, static_cast<int8_t>(el->displayType),
                                         static_cast<int8_t>(el->decimals), el->label);
                    if (el->valueVtab()[0] != '\0') {
                        eio->menuVtab(at, el->valueVtab());
                    }
                }
                // Tracks the highest index over all entries of the page; an index of 7 leads to a
                // request for 8 slots at the end.
                maxEvent = el->measIdx > maxEvent ? el->measIdx : maxEvent;
            } else if (tok.type == XMLTOK_START_ATTR && is(tok, "MenuABS")) {
                auto a = std::make_unique<DisplayMenuAbs>(menu, eio);
                a->parseHeader(scan);
                const int32_t at = a->position;
                if (at < 0 || at >= num) {
                    throw XmlError("menu element (AbsMenu) index too big", scan->line(),
                                   scan->column());
                }
                if (entries[at] != nullptr) {
                    throw XmlError("double definition of menu element index(AbsMenu):",
                                   scan->line(), scan->column());
                }
                // entries owns the object and abs is just a second pointer to it, which is why
                // release deletes it once and then clears abs.
                abs = a.release();
                entries[at] = abs;
                eio->menuInsert(at, static_cast<int8_t>(abs->clicktype()), abs->label);
            } else if (tok.type == XMLTOK_START_ATTR && is(tok, "LinkInput")) {
                DisplayData* d = displayXml_readChannel(scan);
                // A link without a usable channel is dropped. On page 0 a link has no effect,
                // because calcKey looks at links from page 1 on.
                if (d != nullptr) {
                    manager->addData(d, raster);
                    menu.setKeyHyperlink(idx, d);
                }
            } else {
                displayXml_skipElement(scan, &tok);
            }
        }
    } catch (...) {
        // The destructor does not run after a throw in the constructor, so the entries made so far
        // are freed here.
        release();
        throw;
    }
    // The closing line sits directly behind the configured entries, at position num, where select
    // expects it. Page 0 is the root, so leaving it closes the menu.
    eio->menuInsert(num, 2, idx == 0 ? "Close" : "Back");
    menu.raiseEventSlots(maxEvent + 1);
}

DisplayMenuPage::DisplayMenuPage(DisplayEIO* bridge, int32_t index, int32_t parentIdx)
    : eio(bridge), idx(index), parent(parentIdx) {
    // A page from an empty tag consists of the closing line alone, at position 0.
    eio->menuInsert(0, 2, idx == 0 ? "Close" : "Back");
}

DisplayMenuPage::~DisplayMenuPage() {
    release();
}

void DisplayMenuPage::release() {
    if (entries != nullptr) {
        for (int32_t i = 0; i < num; ++i) {
            delete entries[i];
        }
        delete[] entries;
        entries = nullptr;
    }
    abs = nullptr;
}

int32_t DisplayMenuPage::select(int32_t pos) {
    // With three entries, positions 0 to 2 are entries and 3 is the closing line. Leaving this way
    // resets the focus, so the page starts at the top when it is next shown.
    if (pos == num) {
        lastSel = 0;
        return idx == 0 ? MENU_PAGE_CLOSE : parent;
    }
    if (pos > num) {
        // A position behind the closing line leads to page 0, whereas a negative one or a gap,
        // handled next, stays on the page.
        return 0;
    }
    if (pos < 0 || entries[pos] == nullptr) {
        return idx;
    }
    const int32_t next = entries[pos]->action(idx);
    // Remembered so that coming back from a subpage puts the focus on the entry that led there.
    lastSel = pos;
    return next;
}

bool DisplayMenuPage::update(int32_t pos, double* out) {
    DisplayMenuElement* e = entry(pos);
    // A position without an entry reports no change.
    return e != nullptr && e->update(out);
}

// ---- DisplayMenu ------------------------------------------------------------------------------

DisplayMenu::DisplayMenu(XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager,
                         int32_t count, uint16_t raster)
    : eio(bridge), num(count < 0 ? 0 : count) {
    try {
        pages = new DisplayMenuPage*[num]();
        pageParser = new XmlTagParser(4);
        pageParser->addAttribute("idx", &tIdx, 4, XML_TYPE_INT, false);
        pageParser->addAttribute("num", &tNum, 4, XML_TYPE_INT, false);
        pageParser->addAttribute("parent", &tParent, 4, XML_TYPE_INT, false);
        pageParser->addAttribute("title", tTitle, 255, XML_TYPE_STRING, false);
        // Parsing has to come first: it finds the MenuABS entry whose pages are created below, and
        // the total then includes them.
        parse(scan, manager, raster);
        totalPages = num;
        if (abs != nullptr) {
            totalPages = abs->createMenu(num, manager, raster, abs->label);
        }
    } catch (...) {
        // A throw skips the destructor, so whatever has been allocated up to then is freed here.
        release();
        throw;
    }
}

DisplayMenu::~DisplayMenu() {
    release();
}

void DisplayMenu::release() {
    if (pages != nullptr) {
        for (int32_t i = 0; i < num; ++i) {
            delete pages[i];
        }
        delete[] pages;
        pages = nullptr;
    }
    // The object was deleted together with its page. The key inputs are not deleted either, since
    // the data manager owns them.
    abs = nullptr;
    delete pageParser;
    pageParser = nullptr;
    delete[] pageSetNames;
    pageSetNames = nullptr;
    delete[] linkIn;
    linkIn = nullptr;
    delete[] linkPressed;
    linkPressed = nullptr;
    catcher = nullptr;
    catcherActive = false;
}

void DisplayMenu::readKey(XmlScan* scan, XmlTok_t* tok, DisplayDataManager* manager,
                          uint16_t raster) {
    const bool isOpen = is(*tok, "StartInput");
    const bool isClose = is(*tok, "EndInput");
    const bool isSelect = is(*tok, "SelectInput");
    // The slot is a reference, so the assignments below set the member itself. The last branch
    // takes every other name as the down key, which relies on parse calling this for the five key
    // tags alone.
    DisplayData*& slot = isOpen                ? openIn
                         : isClose             ? closeIn
                         : isSelect            ? selectIn
                         : is(*tok, "UpInput") ? upIn
                                               : downIn;
    DisplayData* d = displayXml_readChannel(scan);
    if (d == nullptr) {
        return;
    }
    if (slot != nullptr) {
        // The first definition of a key holds (the manager owns it already).
        syslogx(LOG_WARN_P, "display_task: UIM key %s defined twice, the second is ignored.",
                tok->name != nullptr ? tok->name : "");
        // Not yet filed with the manager, so it has to be freed here.
        delete d;
        return;
    }
    // A key on the channel of the open key shares the open key's input.
    if (isOpen) {
        // Sharing is detected by the address the channel reads from, not by name. This branch
        // serves documents that define the open key after close or select.
        const bool withClose = closeIn != nullptr && closeIn->adr() == d->adr();
        const bool withSelect = selectIn != nullptr && selectIn->adr() == d->adr();
        if (withClose || withSelect) {
            delete d;
            // If both keys match, the input of close is taken and both flags are set; calcKey then
            // uses the open key's state for all three.
            openIn = withClose ? closeIn : selectIn;
            closeShared = closeShared || withClose;
            selectShared = selectShared || withSelect;
            return;
        }
    } else if ((isClose || isSelect) && openIn != nullptr && openIn->adr() == d->adr()) {
        delete d;
        // The duplicate is dropped and the slot points to the open key's input, so the manager
        // does not get two owners' worth of the same channel.
        slot = openIn;
        (isClose ? closeShared : selectShared) = true;
        return;
    }
    slot = d;
    manager->addData(d, raster);
}

void DisplayMenu::parse(XmlScan* scan, DisplayDataManager* manager, uint16_t raster) {
    XmlTok_t tok{};
    bool bodyPage = false;
    while (displayXml_nextChild(scan, &tok)) {
        if (tok.type == XMLTOK_START_ATTR &&
            (is(tok, "StartInput") || is(tok, "EndInput") || is(tok, "UpInput") ||
             is(tok, "DownInput") || is(tok, "SelectInput"))) {
            readKey(scan, &tok, manager, raster);
        } else if (is(tok, "MenuPage")) {
            // A MenuPage tag without attributes cannot name its index, so it is refused instead of
            // skipped.
            if (tok.type != XMLTOK_START_ATTR) {
                throw XmlError("mandatory attribute not found", "idx", scan->line(),
                               scan->column());
            }
            // The parser writes to members that still hold the previous page's values. The -1
            // makes sure that an index that was not set fails the range check below.
            tIdx = -1;
            tNum = -1;
            tParent = 0;
            tTitle[0] = '\0';
            const int32_t r = pageParser->parse(scan);
            if (r != XMLTOK_END_START && r != XMLTOK_END_EMPTY) {
                throw XmlError("expected '>'", scan->line(), scan->column());
            }
            if (tIdx < 0 || tIdx >= num) {
                throw XmlError("MenuPage index too high ", scan->line(), scan->column());
            }
            if (pages[tIdx] != nullptr) {
                throw XmlError("MenuPage double index", scan->line(), scan->column());
            }
            // The page must exist in the display before the constructor below inserts its lines.
            eio->menuCreate(tIdx, tTitle);
            const int32_t at = tIdx;
            if (r == XMLTOK_END_START) {
                bodyPage = true;
                pages[at] =
                    new DisplayMenuPage(scan, *this, eio, manager, raster, at, tNum, tParent);
                if (pages[at]->absMenu() != nullptr) {
                    // The menu keeps one such object; if several pages have one, the page parsed
                    // last supplies it.
                    abs = pages[at]->absMenu();
                }
            } else {
                pages[at] = new DisplayMenuPage(eio, at, tParent);
            }
        } else {
            displayXml_skipElement(scan, &tok);
        }
    }
    // Open and select stand in for each other: if just one is configured, it opens the closed menu
    // and selects in the open one.
    if (openIn == nullptr && selectIn != nullptr) {
        openIn = selectIn;
        selectShared = true;
    } else if (selectIn == nullptr && openIn != nullptr) {
        selectIn = openIn;
        selectShared = true;
    }
    const bool anyKey = openIn || closeIn || upIn || downIn || selectIn;
    // With fewer than two page slots and no page with a body there is nothing to navigate, so the
    // keys are switched off.
    if (num < 2 && !bodyPage) {
        if (anyKey) {
            syslogx(LOG_WARN_P, "display_task: no UIM pages configured, disabling menu keys.");
            openIn = closeIn = upIn = downIn = selectIn = nullptr;
            closeShared = selectShared = false;
        }
    } else if (openIn == nullptr) {
        syslogx(LOG_WARN_P,
                "display_task: UIM pages configured, but necessary keys are missing. Minimum "
                "requirement: open, select and (up or down).");
    } else if (closeShared && selectShared) {
        syslogx(LOG_WARN_P,
                "display_task: UIM pages configured, keys Start/End/Select share the same input, "
                "which is not allowed. 'End' will be disabled.");
        closeIn = nullptr;
        closeShared = false;
    }
    checkParents();
}

// A "Back" that leads nowhere or round in a circle would trap the driver in the menu when no
// close key is configured: every page's chain of parents must end at page 0.
void DisplayMenu::checkParents() {
    for (int32_t p = 1; p < num; ++p) {
        if (pages[p] == nullptr) {
            continue;
        }
        int32_t at = p;
        int32_t steps = 0;
        // A valid chain needs fewer than num steps, so running past that limit means a circle.
        // With three pages and parents 1 to 2 and 2 to 1, the walk ends away from page 0 and page
        // 1 gets parent 0.
        while (at != 0 && configured(at) && steps <= num) {
            at = pages[at]->parentIndex();
            ++steps;
        }
        if (at != 0) {
            syslogx(LOG_WARN_P,
                    "display_task: UIM page %d: parent %d does not lead back to page 0, 'Back' "
                    "returns to page 0.",
                    p, pages[p]->parentIndex());
            // The repair takes effect at once: in the same example page 2 then reaches page 0
            // through page 1 and keeps its parent.
            pages[p]->setParent(0);
        }
    }
}

DisplayData* DisplayMenu::keyInput(menuKeyType_e key) const {
    // Keys that share a channel return the same pointer here, so a caller must not treat the
    // results as distinct inputs.
    switch (key) {
        case MENU_KEY_OPEN:
            return openIn;
        case MENU_KEY_CLOSE:
            return closeIn;
        case MENU_KEY_UP:
            return upIn;
        case MENU_KEY_DOWN:
            return downIn;
        case MENU_KEY_SELECT:
            return selectIn;
        default:
            return nullptr;
    }
}

bool DisplayMenu::setKeyHyperlink(int32_t pageIdx, DisplayData* data) {
    if (pageIdx < 0 || pageIdx >= num) {
        syslogx(LOG_ERR_P, "DisplayMenu::setKeyHyperlink: call failed. pageIdx %d", pageIdx);
        return false;
    }
    // The arrays are created with the first link. If either allocation fails, linkIn stays null,
    // which makes calcKey skip links altogether and leaves the rest of the menu working.
    if (linkIn == nullptr) {
        linkIn = new (std::nothrow) DisplayData*[num]();
        if (linkIn == nullptr) {
            syslogx(LOG_ERR_P, "DisplayMenu::setKeyHyperlink: alloc failed 1.");
            return false;
        }
        linkPressed = new (std::nothrow) uint8_t[num];
        if (linkPressed == nullptr) {
            syslogx(LOG_ERR_P, "DisplayMenu::setKeyHyperlink: alloc failed 2.");
            delete[] linkIn;
            linkIn = nullptr;
            return false;
        }
        // A link held at start-up does not fire.
        memset(linkPressed, 1, static_cast<size_t>(num));
    }
    linkIn[pageIdx] = data;
    return true;
}

void DisplayMenu::setKeyCatcher(DisplayMenuKeyCatcher* c) {
    catcher = c;
    // Null switches the catcher off.
    catcherActive = c != nullptr;
}

void DisplayMenu::resetKeyCatcher() {
    catcher = nullptr;
    catcherActive = false;
}

bool DisplayMenu::isAbsPage(int32_t page) const {
    return abs != nullptr && abs->probe(page);
}

menuKeyType_e DisplayMenu::calcKey() {
    bool ov = false, cv = false, uv = false, dv = false, sv = false;
    const bool op = readPressed(openIn, ov);
    bool cp = readPressed(closeIn, cv);
    const bool up = readPressed(upIn, uv);
    const bool dp = readPressed(downIn, dv);
    bool sp = readPressed(selectIn, sv);
    // Shared keys take over the sample of the open key, so their states cannot differ within a
    // cycle.
    if (closeShared) {
        cp = op;
        cv = ov;
    }
    if (selectShared) {
        sp = op;
        sv = ov;
    }
    hyperlinkPage = -1;
    if (linkIn != nullptr) {
        // All links are sampled even after one has been found, so that their history stays
        // current. If two are pressed in the same cycle, the lower page wins and the other press
        // is lost.
        for (int32_t p = 1; p < num; ++p) {
            bool valid = false;
            const bool pressed = readPressed(linkIn[p], valid);
            // Without valid data the last known state is kept, so a short gap does not turn a held
            // link into a new press.
            if (!valid) {
                continue;
            }
            if (hyperlinkPage < 0 && pressed && linkPressed[p] == 0) {
                hyperlinkPage = p;
            }
            linkPressed[p] = pressed ? 1 : 0;
        }
    }
    auto edge = [](bool valid, bool pressed, const KeyPrev& prev) {
        // A press counts if the previous sample was valid and released. A key that is already held
        // when its data becomes valid does not fire until it has been let go.
        return valid && prev.valid != 0 && pressed && prev.pressed == 0;
    };
    menuKeyType_e key = MENU_KEY_NONE;
    // The order of the tests is the priority when several keys are pressed. A close key of its own
    // acts for as long as it is held; one shared with open needs a fresh press.
    if (closeIn != nullptr && cv && prevClose.valid != 0 && cp &&
        (!closeShared || prevClose.pressed == 0)) {
        key = MENU_KEY_CLOSE;
    } else if (openIn != nullptr && !menuOpen && edge(ov, op, prevOpen)) {
        key = MENU_KEY_OPEN;
    } else if (hyperlinkPage >= 0) {
        key = MENU_KEY_HYPERLINK;
    } else if (selectIn != nullptr && edge(sv, sp, prevSelect)) {
        key = MENU_KEY_SELECT;
    } else if (upIn != nullptr && edge(uv, up, prevUp)) {
        key = MENU_KEY_UP;
    } else if (downIn != nullptr && edge(dv, dp, prevDown)) {
        key = MENU_KEY_DOWN;
    }
    // A shared key that opened the menu closes it only after it was released while open.
    prevOpen = {static_cast<uint8_t>(op || menuOpen), static_cast<uint8_t>(ov)};
    prevClose = {static_cast<uint8_t>(cp || !menuOpen), static_cast<uint8_t>(cv)};
    prevUp = {static_cast<uint8_t>(up), static_cast<uint8_t>(uv)};
    prevDown = {static_cast<uint8_t>(dp), static_cast<uint8_t>(dv)};
    prevSelect = {static_cast<uint8_t>(sp), static_cast<uint8_t>(sv)};
    return key;
}

void DisplayMenu::showPage(int32_t page) {
    // A configured page gets back its last focus; other pages start at the first line.
    eio->menuShow(page, configured(page) ? pages[page]->lastSelected() : 0);
}

// The names come as one block with a fixed distance of stride bytes. They are copied, so the block
// is not needed after the call.
void DisplayMenu::createSpecialPage_SWPageSet(const char* names, int32_t count, int32_t stride) {
    delete[] pageSetNames;
    pageSetNames = nullptr;
    // The count stays 0 until the new names are in place; cyclicCall uses it as the limit for
    // pageSetNames.
    pageSetCount = 0;
    if (count < 0 || names == nullptr) {
        count = 0;
    }
    if (count > 0) {
        pageSetNames = new char[count][255];
    }
    eio->menuCreate(MENU_PAGE_PAGESET, "Pagesets");
    for (int32_t i = 0; i < count; ++i) {
        snprintf(pageSetNames[i], sizeof pageSetNames[i], "%.254s",
                 names + static_cast<ptrdiff_t>(i) * stride);
        eio->menuInsert(i, 1, pageSetNames[i]);
    }
    pageSetCount = count;
    // "Back" follows the last name, and cyclicCall recognises it by a position equal to the count.
    eio->menuInsert(count, 2, "Back");
}

void DisplayMenu::cyclicCall() {
    // A click is handled first, against the page it was made on; keys follow and value updates
    // come last. A click that closes the menu is only noted here and carried out together with the
    // close key below.
    bool closeReq = false;
    int32_t pos = 0;
    if (!menuOpen) {
        // A selection reported for a menu that is closed meanwhile must not act on the next
        // page shown.
        eio->menuGetClick(&pos);
    } else if (eio->menuGetClick(&pos) != 0) {
        if (current == MENU_PAGE_PAGESET) {
            if (pos == pageSetCount) {
                current = returnPage;
                showPage(current);
            } else if (pos >= 0 && pos < pageSetCount) {
                syslogx(LOG_INFO_P, "UIM: User requested reboot with pageset variant: %s",
                        pageSetNames[pos]);
                // The chosen name has to be stored before the shutdown is requested, as the
                // restart is meant to use it.
                pageSetName_putName(pageSetNames[pos], 16);
                displayMenuShutdownReq();
            } else {
                // Also a click on no line at all (position -1).
                syslogx(LOG_ERR_P,
                        "DisplayMenu::cyclicCall(), selecting none existing pageset, ignored");
            }
        } else if (isAbsPage(current)) {
            // A focus left at -1 means that nothing new has to be shown, so the current page
            // stays.
            int32_t focus = -1;
            const int32_t next = abs->select(current, pos, focus);
            if (next == MENU_PAGE_CLOSE) {
                closeReq = true;
                current = 0;
            } else if (next == MENU_PAGE_ABS_LEAVE) {
                // Leaving these pages leads back to where the driver entered them, with the focus
                // on that entry.
                current = returnPage;
                showPage(current);
            } else if (!isAbsPage(next)) {
                syslogx(LOG_ERR_P, "DisplayMenu::cyclicCall(): Navigation to illegal page %d",
                        next);
                current = 0;
                eio->menuShow(0, 0);
            } else if (focus != -1) {
                current = next;
                eio->menuShow(next, focus);
            }
        } else if (configured(current)) {
            int32_t next = pages[current]->select(pos);
            if (next == MENU_PAGE_CLOSE) {
                closeReq = true;
                current = 0;
            } else {
                if (next == MENU_PAGE_PAGESET || next == MENU_PAGE_ABS) {
                    // The page set list and the ABS pages have no configured parent, so their way
                    // back is recorded on entry.
                    returnPage = current;
                }
                if (next == MENU_PAGE_ABS) {
                    if (abs != nullptr) {
                        // The general code is replaced by a real page number before the check
                        // below, which knows nothing of it.
                        next = abs->firstPage();
                    } else {
                        syslogx(LOG_ERR_P,
                                "DisplayMenu::cyclicCall(): Navigation to ABS not possible, not "
                                "configured");
                        next = 0;
                    }
                }
                // A jump beyond the configured pages would leave the driver on a page that
                // does not exist.
                if (next != MENU_PAGE_PAGESET && !isAbsPage(next) && !configured(next)) {
                    syslogx(LOG_ERR_P, "DisplayMenu::cyclicCall(): Navigation to illegal page %d",
                            next);
                    next = 0;
                }
                // An action that stays on the page does not show it again, which leaves the focus
                // alone.
                if (next != current) {
                    showPage(next);
                    current = next;
                }
            }
        }
    }
    // Called before any of the early returns, since a skipped cycle would leave an old sample in
    // the history and distort the next edge.
    menuKeyType_e key = calcKey();
    // The catcher is asked in each cycle, even without a key. False means it has used the key, and
    // that includes the close key; a click that closes the menu is not affected.
    if (catcherActive && catcher != nullptr && !catcher->keyPressed(key)) {
        key = MENU_KEY_NONE;
    }
    if (closeReq || key == MENU_KEY_CLOSE) {
        if (menuOpen) {
            eio->menuHide(current);
            menuOpen = false;
            // Otherwise the catcher would go on taking keys when the menu is next opened.
            resetKeyCatcher();
        }
        return;
    }
    if (key == MENU_KEY_OPEN && !menuOpen) {
        // Opening starts at the top of page 0, whatever page was left last.
        menuOpen = true;
        current = 0;
        eio->menuShow(0, 0);
        return;
    }
    // A link also works while the menu is open and then changes the page directly. Links are
    // registered while their page is being parsed, so the target exists.
    if (key == MENU_KEY_HYPERLINK) {
        menuOpen = true;
        current = hyperlinkPage;
        eio->menuShow(current, 0);
        return;
    }
    if (!menuOpen) {
        return;
    }
    // The page set list has no values to refresh, but the keys below still apply to it.
    if (current != MENU_PAGE_PAGESET) {
        if (isAbsPage(current)) {
            abs->updatePage(current);
        } else if (configured(current)) {
            DisplayMenuPage* p = pages[current];
            for (int32_t i = 0; i < p->entryCount(); ++i) {
                double v = 0.0;
                // Only changed values are sent, which keeps the traffic to the display low.
                if (p->update(i, &v)) {
                    eio->menuUpdateValue(current, i, static_cast<float>(v));
                }
            }
        } else {
            return;
        }
    }
    // The menu keeps no cursor of its own: it sends -1 for up, 1 for down and 0 for select, and
    // learns of a selection through menuGetClick.
    if (key == MENU_KEY_UP) {
        eio->menuKey(-1);
    } else if (key == MENU_KEY_DOWN) {
        eio->menuKey(1);
    } else if (key == MENU_KEY_SELECT) {
        eio->menuKey(0);
    }
}
