// The ABS diagnostic menu: seven fixed menu pages for the service of the ABS unit (live
// measurements, error memory with a detail view of each stored error, wheel checks, a guided
// bleeding procedure in popups). One MenuABS entry on a configured page switches it in; the
// pages come from the constant page table, the requests go to the ABS-unit interface.
#pragma once

#include <cstdint>

#include "display/menu/display_menu.h"

class DisplayData;
class DisplayDataManager;

inline constexpr int ABS_MENU_PAGES = 7;
inline constexpr int ABS_MENU_DATA_CHANNELS = 26;

class DisplayMenuAbs : public DisplayMenuElement {
  public:
    DisplayMenuAbs(DisplayMenu& menu, DisplayEIO* bridge);
    ~DisplayMenuAbs() override;

    void parseHeader(XmlScan* scan);
    void unknownTag(XmlScan* scan, XmlTok_t* tok) override;

    // Starts the ABS-unit interface and creates the pages first .. first + 6; returns first + 7.
    int32_t createMenu(int32_t first, DisplayDataManager* manager, uint16_t raster,
                       const char* title);
    bool probe(int32_t page) const;
    int32_t select(int32_t page, int32_t pos, int32_t& focus);
    void updatePage(int32_t page);

    int32_t firstPage() const { return first; }
    int32_t popup() const { return popupCode; }
    int32_t errorEntry() const { return entry; }
    int32_t dataChannelCount() const { return used; }
    // Data channel j with the ABS page and the entry it feeds.
    DisplayData* dataChannel(int32_t j, int32_t* absPage = nullptr, int32_t* pos = nullptr) const {
        if (j < 0 || j >= used) {
            return nullptr;
        }
        if (absPage != nullptr) {
            *absPage = channelPage[j];
        }
        if (pos != nullptr) {
            *pos = channelPos[j];
        }
        return channels[j];
    }
    bool refreshPending() const { return refresh; }
    int32_t canIndex() const { return canIdx; }

  private:
    void pageChange(int32_t from, int32_t pos, int32_t to);
    void popupTrigger(int32_t code);
    void popupHandler();
    void updateValues(int32_t page);
    bool updateErrMemEntry(int32_t e);
    bool updateErrMemList();
    void compareAbsErrMemXmlVersion();

    uint8_t lastValid[ABS_MENU_DATA_CHANNELS] = {};
    double lastValues[ABS_MENU_DATA_CHANNELS] = {};
    DisplayData* channels[ABS_MENU_DATA_CHANNELS] = {};
    int32_t channelPage[ABS_MENU_DATA_CHANNELS] = {};
    int32_t channelPos[ABS_MENU_DATA_CHANNELS] = {};
    int32_t canIdx = 0;
    int32_t used = 0;
    int32_t lastSel[ABS_MENU_PAGES] = {};
    int32_t entry = 0;
    int32_t popupCode = 0;
    bool refresh = false;
    int32_t first = -3;

    static XmlTagParser* parseMenuAbsHeader;
    static int menuAbsParserInstance_cnt;
};

// The low bytes (1, 2 or 4) of value as upper-case hexadecimal pairs joined by "-", in a static
// buffer; an empty text for any other byte count.
const char* getHexString(uint32_t bytes, uint32_t value);
