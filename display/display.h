// The display: its configuration model Display built from "display.xml" (pages, page sets,
// elements with their channel inputs, verb tables, brightness table), and the procedural interface
// through which display control, the shell and the menu reach the one display. The display task
// "r_Disp" (display_task.h), which chooses the configuration, starts the bridge to the engine,
// builds the model and runs one display cycle per frame, is part of the interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "display/display_task.h"
#include "frame/xml_reader.h"

// The display's entries in the error memory: path "DISPLAY" with the types "Defect" (no
// dashboard could be started), "Page channel timeout" and "Brightness channel timeout".
inline constexpr uint32_t DISPLAY_ERR_PATH = 490;
inline constexpr uint32_t DISPLAY_ERR_DEFECT = 9;
inline constexpr uint32_t DISPLAY_ERR_PAGE_TIMEOUT = 21;
inline constexpr uint32_t DISPLAY_ERR_BRIGHTNESS_TIMEOUT = 22;

class DisplayAlarms;
class DisplayData;
class DisplayDataManager;
class DisplayEIO;
class DisplayMenu;
class XmlFile;

// How derived elements (alarms, menu entries) take part in reading an element body.
class DisplayCallBack {
  public:
    virtual ~DisplayCallBack() = default;
    virtual bool filterSetVar(XmlScan* scan, const char* name, const char* type, const char* value);
    virtual void unknownTag(XmlScan* scan, XmlTok_t* tok);
};

// One control of a page: a clone of an engine template with up to three channel inputs.
class DisplayElement {
  public:
    explicit DisplayElement(DisplayEIO* eio);
    virtual ~DisplayElement();
    DisplayElement(const DisplayElement&) = delete;
    DisplayElement& operator=(const DisplayElement&) = delete;

    void parseHeader(XmlScan* scan);
    void parseBody(XmlScan* scan, const char* tagName, DisplayCallBack* callback);
    void update(bool visible);
    void resetUpdate();
    virtual void unknownTag(XmlScan* scan, XmlTok_t* tok);

    DisplayData* valueInput = nullptr;
    DisplayData* popupInput = nullptr;
    DisplayData* colourInput = nullptr;
    DisplayElement* next = nullptr;
    char name[256] = {};
    int32_t zIndex = -1;
    int32_t page = -1;
    DisplayEIO* eio = nullptr;
    int32_t x = 0, y = 0, w = 0, h = 0;
    float lastValue = 0.0f, lastPopup = 0.0f, lastColour = 0.0f;
    uint8_t valueChanged = 1, popupChanged = 1, colourChanged = 1;
    int32_t valueTimeout = 0, popupTimeout = 0, colourTimeout = 0;
    // The inputs are the channel manager's once filed.
    bool inputsFiled = false;

  private:
    void updateInput(DisplayData* in, float& last, uint8_t& changed, int32_t& timeout, bool visible,
                     int which);
};

class Display {
  public:
    // Builds the whole configuration from dir + "display.xml" and owns eio from now on;
    // throws "display_ini failed" after logging the cause and releasing everything.
    Display(const char* dir, DisplayEIO* eio);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    void tidyUp();
    void cyclicCall();
    void setActPage(int32_t page);
    void nextPage();
    void prevPage();
    int32_t getMaxPage() const { return maxPage; }
    uint8_t getPageChan(int32_t* value, int32_t* valid);
    uint8_t getBrightnessChan(int32_t* value, int32_t* valid);
    int32_t calcBrightness(int32_t index) const;
    uint8_t started() const;
    void stop();
    bool hasPageInput() const { return pageInput != nullptr; }
    bool hasBrightnessInput() const { return brightnessInput != nullptr; }
    bool hasMenu() const { return menu != nullptr; }
    DisplayMenu* menuRoot() const { return menu; }
    int32_t getElementCount() const { return elementCount; }
    int32_t getShownPage() const { return shownPage; }
    int32_t getActPage() const { return actPage.load(); }
    DisplayEIO* bridge() const { return eio; }
    DisplayDataManager* channels() const { return dataManager; }
    const DisplayElement* elements() const { return firstElement; }
    DisplayAlarms* alarmSet() const { return alarms; }
    DisplayData* resetChannel() const { return resetInput; }
    DisplayData* pageChannel() const { return pageInput; }
    DisplayData* brightnessChannel() const { return brightnessInput; }

  private:
    void parseDisplay();
    void parseVerbTabs();
    void parseBrightness();
    void parsePageSet(const char* name);
    void parsePage(int32_t page, const char* tagName);
    static uint8_t readChan(DisplayData* in, int32_t* value, int32_t* valid);

    DisplayData* pageInput = nullptr;
    DisplayData* brightnessInput = nullptr;
    DisplayDataManager* dataManager = nullptr;
    DisplayElement* firstElement = nullptr;
    DisplayElement* lastElement = nullptr;
    DisplayData* resetInput = nullptr;
    DisplayAlarms* alarms = nullptr;
    DisplayMenu* menu = nullptr;
    XmlScan* scanner = nullptr;
    XmlTagParser* parsers[8] = {};
    DisplayEIO* eio = nullptr;
    int32_t xRes = -1, yRes = -1, version = -1;
    int32_t brightness[6] = {-1, -1, -1, -1, -1, -1};
    int32_t value = 0;
    uint32_t colour = 0;
    char name[255] = {};
    char dflt[255] = {};
    XmlPos_t pageSetPos[4] = {};
    char pageSetNames[4][255] = {};
    int32_t pageSetCount = 0;
    int32_t shownPage = 0;
    int32_t maxPage = 0;
    std::atomic<int32_t> actPage{0};
    int32_t elementCount = 0;
    std::atomic<uint8_t> stopFlag{0};
    char startName[17] = {};
    int32_t activeSet = -1;
    uint8_t resetValid = 0, resetActive = 0;
};

// ---- The display module ------------------------------------------------------------------

uint8_t display_ini();
void display_10ms();
uint8_t displayMenuTrigger(int32_t idx);
void displaySwitchPage(int32_t page);
// The number of pages of the display's model (0 without a display).
int32_t displayPageCount();
void displayNextPage();
void displayPrevPage();
uint8_t displayGetPageChan(int32_t* page, int32_t* valid);
uint8_t displayGetBrightnessChan(int32_t* level, int32_t* valid);
int32_t displayCalcBrightness(int32_t index);
uint8_t display_started();
using DisplayCallback = void (*)();
DisplayCallback displaySetCallbackPageSwitched(DisplayCallback cb);
DisplayCallback displaySetCallbackResetAlarm(DisplayCallback cb);
// Whether a display is built (tests, the shell).
uint8_t display_exists();
// Runs f with the display under the module's lock (null when there is none).
void display_with(void (*f)(Display* d, void* ctx), void* ctx);
// The number of menu-triggered events the menu declared (at most 200).
void display_setMenuItemCount(int32_t count);
