// Alarm pop-ups of a page set: each alarm area shows at most one of its alarms at a time; the
// alarms run their own timing rules (minimum display time, automatic reset, retrigger lock), the
// area rotates through its active alarms and blinks the shown one. The look belongs to the HMI
// model: this code only sends show, hide and time-out events through the bridge.
#pragma once

#include <cstdint>

#include "display/display.h"

class DisplayData;
class DisplayDataManager;
class DisplayEIO;
class XmlScan;
class XmlTagParser;
struct XmlTok_t;

class DisplayAlarmElement : public DisplayCallBack, public DisplayElement {
  public:
    explicit DisplayAlarmElement(DisplayEIO* bridge);
    ~DisplayAlarmElement() override;

    void parseHeader(XmlScan* scan);
    bool filterSetVar(XmlScan* scan, const char* name, const char* type,
                      const char* value) override;
    void unknownTag(XmlScan* scan, XmlTok_t* tok) override;

    bool checkAlarm();
    void showNotify();
    void resetAlarm();
    void unresetAlarm() { resetFlag = false; }

    DisplayData* alarmInput = nullptr;
    DisplayAlarmElement* nextAlarm = nullptr;
    uint32_t reset_mode = 0xFFFFFFFFu;
    uint32_t blink_mode = 0xFFFFFFFFu;
    bool min_display_time_enable = false;
    uint32_t min_display_time = 0xFFFFFFFFu;
    bool auto_reset_after_enable = false;
    uint32_t auto_reset_after = 0xFFFFFFFFu;
    bool retrigger_lock_time_enable = false;
    uint32_t retrigger_lock_time = 0xFFFFFFFFu;
    int32_t timeoutCount = 0;
    uint32_t state = 0;
    uint32_t stateStamp = 0;
    bool resetFlag = false;

    // The counter value that marks a signalled data time-out.
    static constexpr int32_t kTimedOut = 40;

  private:
    static XmlTagParser* parseAlarmHeader;
    static int alarm_instance_cnt;
};

class DisplayAlarmArea {
  public:
    DisplayAlarmArea(XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager,
                     int32_t areaIdx, uint16_t raster);
    ~DisplayAlarmArea();
    DisplayAlarmArea(const DisplayAlarmArea&) = delete;
    DisplayAlarmArea& operator=(const DisplayAlarmArea&) = delete;

    bool cyclicCall();
    void resetAlarms();
    void unresetAlarms();
    void showAlarm();
    void hideAlarm();
    // From position pos (the shown alarm's), the next active alarm along the list, wrapping to
    // its head, becomes the shown one; false when none is active.
    bool getNextAlarm(int32_t& pos, DisplayAlarmElement*& alarm);

    DisplayAlarmElement* firstAlarm() const { return first; }
    DisplayAlarmElement* shownAlarm() const { return shown; }
    uint32_t showStamp() const { return showTime; }
    int32_t alarmCount() const { return count; }

  private:
    void release();

    DisplayEIO* eio = nullptr;
    DisplayAlarmElement* first = nullptr;
    DisplayAlarmElement* shown = nullptr;
    uint8_t* activeFlags = nullptr;
    int32_t count = 0;
    uint32_t blinkHalfPeriod = 0;
    uint32_t blinkTime = 0;
    uint32_t showTime = 0;
    int32_t blinkPhase = 0;
};

class DisplayAlarms {
  public:
    DisplayAlarms(XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager, int32_t num,
                  uint16_t raster);
    ~DisplayAlarms();
    DisplayAlarms(const DisplayAlarms&) = delete;
    DisplayAlarms& operator=(const DisplayAlarms&) = delete;

    void cyclicCall();
    void resetAlarms();
    void unresetAlarms();

    int32_t slotCount() const { return num; }
    DisplayAlarmArea* area(int32_t i) const { return i >= 0 && i < num ? areas[i] : nullptr; }

  private:
    void release();

    DisplayAlarmArea** areas = nullptr;
    int32_t num = 0;
    XmlTagParser* areaParser = nullptr;
    int32_t idx = 0;
};
