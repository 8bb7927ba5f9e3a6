// The driver's menu: a tree of numbered pages whose entries show labels and live values, lead to
// other pages, pulse event channels, run lap-counter commands, edit track-detection and pit
// settings, switch the page set and lead into the ABS diagnostic menu. The logic keeps the page
// tree and the key state; the HMI engine draws the pages and moves the focus, and reports back
// which entry was selected.
#pragma once

#include <atomic>
#include <cstdint>

#include "display/display.h"

class DisplayData;
class DisplayDataManager;
class DisplayEIO;
class DisplayMenu;
class DisplayMenuAbs;
class DisplayMenuEditNum;
class XmlScan;
class XmlTagParser;
class XmlVTabParser;
struct XmlTok_t;

enum menuKeyType_e : int32_t {
    MENU_KEY_NONE = 0,
    MENU_KEY_OPEN = 1,
    MENU_KEY_CLOSE = 2,
    MENU_KEY_UP = 3,
    MENU_KEY_DOWN = 4,
    MENU_KEY_SELECT = 5,
    MENU_KEY_HYPERLINK = 6,
};

enum menuElemDisplayType_e : int32_t {
    MENU_DISP_NONE = 0,
    MENU_DISP_VALUE = 1,
    MENU_DISP_ASCII = 2,
    MENU_DISP_TIME_HH_MM_SS = 3,
    MENU_DISP_TIME_MM_SS_MS = 4,
    MENU_DISP_TIME_U_SSS_MS = 5,
    MENU_DISP_TIME_S_SSS_MS = 6,
    MENU_DISP_VERBAL = 7,
};

// Entry types (the "type" attribute).
inline constexpr int32_t MENU_ELEM_NAV = 1;
inline constexpr int32_t MENU_ELEM_LABEL = 2;
inline constexpr int32_t MENU_ELEM_EVENT = 3;
inline constexpr int32_t MENU_ELEM_SPECIAL = 4;

// Page codes of navigation results besides page indexes.
inline constexpr int32_t MENU_PAGE_PAGESET = -1;
inline constexpr int32_t MENU_PAGE_CLOSE = -2;
inline constexpr int32_t MENU_PAGE_ABS = -3;
inline constexpr int32_t MENU_PAGE_ABS_LEAVE = -4;
inline constexpr int32_t MENU_JUMP_NONE = -5;

// Sees the keys before the menu does: true lets the menu handle the key as well.
class DisplayMenuKeyCatcher {
  public:
    virtual ~DisplayMenuKeyCatcher() = default;
    virtual bool keyPressed(menuKeyType_e key) = 0;
};

class DisplayMenuElement : public DisplayCallBack, public DisplayElement {
  public:
    DisplayMenuElement(DisplayMenu& menu, DisplayEIO* bridge);
    ~DisplayMenuElement() override;

    void parseHeader(XmlScan* scan);
    bool filterSetVar(XmlScan* scan, const char* name, const char* type,
                      const char* value) override;
    void unknownTag(XmlScan* scan, XmlTok_t* tok) override;

    // The page the menu goes to after the entry was selected on page currentPage.
    virtual int32_t action(int32_t currentPage);
    int32_t clicktype() const;
    // True when the value is valid and changed since the last call (written to out then).
    bool update(double* out);
    void setChildElement(DisplayMenuEditNum* editor);
    void addMeasurementMeasByName(const char* varName, menuElemDisplayType_e type, int32_t dec);
    // The verb table the value is shown through (empty: none).
    const char* valueVtab() const;

    char label[255] = {};
    char vtabText[256] = {};
    int32_t measIdx = -1;
    menuElemDisplayType_e displayType = MENU_DISP_NONE;
    int32_t decimals = 0;
    DisplayMenu& menu;
    int32_t jumpto = MENU_JUMP_NONE;
    int32_t type = 0;
    int32_t specialFunction = 0;
    char eventName[17] = {};
    DisplayMenuEditNum* child = nullptr;
    float lastValue = 0.0f;
    float lastValid = 0.0f;
    // The entry's position on its page (the "idx" attribute).
    int32_t position = -1;

  private:
    void setSpecialFunction(const char* word);

    const char* ownVtab = "";
    static XmlTagParser* parseMenuElementHeader;
    static XmlVTabParser* parseMenuElementTypeVTab;
    static XmlVTabParser* parseMenuElementDisplayTypeVTab;
    static int menuElementParserInstance_cnt;
};

class DisplayMenuPage {
  public:
    // Reads the body of a MenuPage tag whose start tag was read to its end.
    DisplayMenuPage(XmlScan* scan, DisplayMenu& menu, DisplayEIO* bridge,
                    DisplayDataManager* manager, uint16_t raster, int32_t idx, int32_t num,
                    int32_t parent);
    // A page without entries.
    DisplayMenuPage(DisplayEIO* bridge, int32_t idx, int32_t parent);
    ~DisplayMenuPage();
    DisplayMenuPage(const DisplayMenuPage&) = delete;
    DisplayMenuPage& operator=(const DisplayMenuPage&) = delete;

    int32_t select(int32_t pos);
    bool update(int32_t pos, double* out);

    int32_t entryCount() const { return num; }
    int32_t lastSelected() const { return lastSel; }
    DisplayMenuElement* entry(int32_t pos) const {
        return pos >= 0 && pos < num ? entries[pos] : nullptr;
    }
    DisplayMenuAbs* absMenu() const { return abs; }
    int32_t pageIndex() const { return idx; }
    int32_t parentIndex() const { return parent; }
    void setParent(int32_t p) { parent = p; }
    // The highest event index of the page's entries (-1 when none).
    int32_t maxEventIndex() const { return maxEvent; }

  private:
    void release();

    int32_t num = 0;
    int32_t lastSel = 0;
    DisplayMenuAbs* abs = nullptr;
    DisplayEIO* eio = nullptr;
    DisplayMenuElement** entries = nullptr;
    int32_t idx = 0;
    int32_t parent = 0;
    int32_t maxEvent = -1;
};

class DisplayMenu {
  public:
    // Reads the body of the Menu tag whose start tag was read to its end.
    DisplayMenu(XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager, int32_t num,
                uint16_t raster);
    ~DisplayMenu();
    DisplayMenu(const DisplayMenu&) = delete;
    DisplayMenu& operator=(const DisplayMenu&) = delete;

    void cyclicCall();
    menuKeyType_e calcKey();
    // The page-set page: count names stride bytes apart.
    void createSpecialPage_SWPageSet(const char* names, int32_t count, int32_t stride);
    bool setKeyHyperlink(int32_t pageIdx, DisplayData* data);
    void setKeyCatcher(DisplayMenuKeyCatcher* catcher);
    void resetKeyCatcher();

    // Read by the 10 ms raster as well.
    bool isOpen() const { return menuOpen.load(); }
    int32_t currentPage() const { return current; }
    int32_t eventSlotCount() const { return eventSlots; }
    int32_t pageCount() const { return num; }
    int32_t totalPageCount() const { return totalPages; }
    DisplayMenuPage* page(int32_t i) const { return i >= 0 && i < num ? pages[i] : nullptr; }
    DisplayMenuAbs* absMenu() const { return abs; }
    DisplayMenuKeyCatcher* keyCatcher() const { return catcherActive ? catcher : nullptr; }
    DisplayData* keyInput(menuKeyType_e key) const;
    DisplayData* linkInput(int32_t page) const {
        return linkIn != nullptr && page >= 0 && page < num ? linkIn[page] : nullptr;
    }
    bool closeSharesOpen() const { return closeShared; }
    bool selectSharesOpen() const { return selectShared; }
    void setAbsMenu(DisplayMenuAbs* a) { abs = a; }
    void raiseEventSlots(int32_t count) { eventSlots = count > eventSlots ? count : eventSlots; }

  private:
    struct KeyPrev {
        uint8_t pressed = 0;
        uint8_t valid = 0;
    };
    void parse(XmlScan* scan, DisplayDataManager* manager, uint16_t raster);
    void readKey(XmlScan* scan, XmlTok_t* tok, DisplayDataManager* manager, uint16_t raster);
    void checkParents();
    void release();
    // Shows page with its last selected entry in focus (0 for a page that is not configured).
    void showPage(int32_t page);
    bool configured(int32_t page) const { return page >= 0 && page < num && pages[page]; }
    bool isAbsPage(int32_t page) const;

    DisplayData* openIn = nullptr;
    DisplayData* closeIn = nullptr;
    DisplayData* upIn = nullptr;
    DisplayData* downIn = nullptr;
    DisplayData* selectIn = nullptr;
    DisplayData** linkIn = nullptr;
    uint8_t* linkPressed = nullptr;
    int32_t hyperlinkPage = -1;
    std::atomic<bool> menuOpen{false};
    int32_t eventSlots = 0;
    DisplayMenuAbs* abs = nullptr;
    DisplayMenuPage** pages = nullptr;
    char (*pageSetNames)[255] = nullptr;
    int32_t pageSetCount = 0;
    int32_t returnPage = 0;
    int32_t current = 0;
    DisplayEIO* eio = nullptr;
    XmlTagParser* pageParser = nullptr;
    int32_t tIdx = -1, tNum = -1, tParent = 0;
    char tTitle[256] = {};
    int32_t num = 0;
    int32_t totalPages = 0;
    KeyPrev prevOpen, prevClose, prevUp, prevDown, prevSelect;
    bool closeShared = false;
    bool selectShared = false;
    DisplayMenuKeyCatcher* catcher = nullptr;
    bool catcherActive = false;
};
