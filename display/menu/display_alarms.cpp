/*
 * Builds alarm areas and their alarms from the configuration XML, then runs them once per cycle. A
 * cycle goes down from DisplayAlarms through the areas to checkAlarm, a state machine per alarm,
 * and the answers come back up as a bit mask in cal_display_alarm_active. The states are 0 idle, 1
 * waiting to be shown, 2 minimum time running, 3 active, 4 automatic reset time running, 5 locked
 * after a reset and 6 input timed out. An alarm moves on from state 1 through showNotify, which
 * its area calls on showing it, so alarm and area share the timing.
 */
#include "display/menu/display_alarms.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "display/display_cfgxml_internal.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/xml_error.h"
#include "frame/xml_reader.h"

namespace {

constexpr uint32_t kRotationMs = 1500;
constexpr uint32_t kResetGuardMs = 500;
constexpr int32_t kTimeoutCycles = 30;

// The shared header parser writes to these fixed addresses, so parseHeader has to copy the values
// out before the next alarm is parsed.
struct AlarmHeader {
    int32_t idx = 0;
    char name[256] = {};
    char templ[256] = {};
} g_header;

// The settings an alarm takes from its Var tags instead of forwarding them to the engine.
enum class Setting {
    ResetMode,
    BlinkMode,
    MinEnable,
    MinTime,
    AutoEnable,
    AutoTime,
    LockEnable,
    LockTime
};
struct SettingRow {
    const char* name;
    uint32_t max;
    const char* rangeText;  // how the value error names the expected range
    Setting which;
};
// The limits apply to the number as written in the XML. The three times are given in seconds there
// and kept in milliseconds.
constexpr SettingRow kSettings[] = {
    {"reset_mode", 1, "UINT8", Setting::ResetMode},
    {"blink_mode", 2, "UINT8", Setting::BlinkMode},
    {"min_display_time_enable", 1, "BOOL (0..1)", Setting::MinEnable},
    {"min_display_time", 255, "UINT8", Setting::MinTime},
    {"auto_reset_after_enable", 1, "UINT8 (0..1)", Setting::AutoEnable},
    {"auto_reset_after", 255, "UINT8", Setting::AutoTime},
    {"retrigger_lock_time_enable", 1, "UINT8 (0..1)", Setting::LockEnable},
    {"retrigger_lock_time", 255, "UINT8", Setting::LockTime},
};

// A decimal number without sign or blanks, at most max; false otherwise.
bool decimalUpTo(const char* text, uint32_t max, uint32_t& out) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    uint32_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        // v is at most max before this step, and max is at most 255 in the table, so the product
        // cannot overflow. With max 255 the text "256" runs through 2, 25 and 256 and is refused
        // at the last digit.
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (v > max) {
            return false;
        }
    }
    out = v;
    return true;
}

// The unsigned difference stays right when the millisecond counter wraps: now 5 and stamp
// 0xFFFFFFFB give 10. The limit itself does not count as elapsed yet.
bool elapsed(uint32_t now, uint32_t stamp, uint32_t limit) {
    return now - stamp > limit;
}

}  // namespace

// ---- DisplayAlarmElement ----------------------------------------------------------------------

XmlTagParser* DisplayAlarmElement::parseAlarmHeader = nullptr;
int DisplayAlarmElement::alarm_instance_cnt = 0;

DisplayAlarmElement::DisplayAlarmElement(DisplayEIO* bridge) : DisplayElement(bridge) {
    // The first alarm creates the parser that all alarms share, and the destructor of the last one
    // deletes it.
    if (alarm_instance_cnt++ == 0) {
        parseAlarmHeader = new XmlTagParser(3);
        parseAlarmHeader->addAttribute("idx", &g_header.idx, 4, XML_TYPE_INT, false);
        parseAlarmHeader->addAttribute("name", g_header.name, 255, XML_TYPE_STRING, false);
        parseAlarmHeader->addAttribute("template", g_header.templ, 255, XML_TYPE_STRING, false);
    }
}

DisplayAlarmElement::~DisplayAlarmElement() {
    // Until the area sets inputsFiled the alarm owns its input; afterwards the data manager does,
    // and deleting it here would free it twice.
    if (!inputsFiled) {
        delete alarmInput;
    }
    if (--alarm_instance_cnt == 0) {
        delete parseAlarmHeader;
        parseAlarmHeader = nullptr;
    }
}

void DisplayAlarmElement::parseHeader(XmlScan* scan) {
    g_header.name[0] = '\0';
    g_header.templ[0] = '\0';
    // The tag must open a body, because parseBody reads on from this point; an empty tag is
    // refused.
    if (parseAlarmHeader->parse(scan) != XMLTOK_END_START) {
        throw XmlError("expected '>'", scan->line(), scan->column());
    }
    snprintf(name, sizeof name, "%s", g_header.name);
    zIndex = g_header.idx;
    eio->newAlarm(g_header.templ, name);
}

bool DisplayAlarmElement::filterSetVar(XmlScan* scan, const char* varName, const char* type,
                                       const char* value) {
    for (const SettingRow& s : kSettings) {
        if (strcmp(varName, s.name) != 0) {
            continue;
        }
        char msg[128];
        if (type == nullptr || strcmp(type, "UINT8") != 0) {
            snprintf(msg, sizeof msg, "var attribute \"%s\" needs type UINT8", s.name);
            throw XmlError(msg);
        }
        uint32_t v = 0;
        if (!decimalUpTo(value, s.max, v)) {
            snprintf(msg, sizeof msg, "var attribute \"%s\" value could be interpreted as %s",
                     s.name, s.rangeText);
            throw XmlError(msg, scan->line(), scan->column());
        }
        switch (s.which) {
            case Setting::ResetMode:
                reset_mode = v;
                break;
            case Setting::BlinkMode:
                blink_mode = v;
                break;
            case Setting::MinEnable:
                min_display_time_enable = v != 0;
                break;
            case Setting::MinTime:
                // Seconds become milliseconds, the unit of time_get_time_ms: 3 is stored as 3000.
                min_display_time = v * 1000;
                break;
            case Setting::AutoEnable:
                auto_reset_after_enable = v != 0;
                break;
            case Setting::AutoTime:
                auto_reset_after = v * 1000;
                break;
            case Setting::LockEnable:
                retrigger_lock_time_enable = v != 0;
                break;
            case Setting::LockTime:
                retrigger_lock_time = v * 1000;
                break;
        }
        return false;
    }
    // True passes a variable that is not in the table on to the engine, while false above marks it
    // as consumed.
    return true;
}

void DisplayAlarmElement::unknownTag(XmlScan* scan, XmlTok_t* tok) {
    if (tok->type == XMLTOK_START_ATTR && tok->name != nullptr &&
        strcmp(tok->name, "AlarmInput") == 0) {
        // The new channel is read before the old one is deleted, so an exception while reading
        // leaves alarmInput valid. A later AlarmInput replaces an earlier one.
        DisplayData* d = displayXml_readChannel(scan);
        delete alarmInput;
        alarmInput = d;
        return;
    }
    displayXml_skipElement(scan, tok);
}

bool DisplayAlarmElement::checkAlarm() {
    // In a cycle whose update state is 0 nothing is read, v stays 0 and the condition counts as
    // false.
    double v = 0.0;
    if (alarmInput->getMeasUpdateState() != 0) {
        alarmInput->getQuantData(v);
        // Fresh data after a signalled time-out withdraws the event and restarts from idle, so the
        // switch below can raise the alarm again in the same call.
        if (timeoutCount == kTimedOut) {
            state = 0;
            eio->alarmTimeout(name, 0);
        }
        timeoutCount = 0;
    } else if (timeoutCount < kTimeoutCycles) {
        ++timeoutCount;
    } else if (timeoutCount != kTimedOut) {
        // The first 30 calls without data only count up to 30; the next one sets the marker 40. As
        // 40 is neither below 30 nor different from the marker, the event and the log line come
        // once per time-out.
        timeoutCount = kTimedOut;
        state = 6;
        eio->alarmTimeout(name, 1);
        syslogx(LOG_ERR_P, "DisplayAlarmElement: alarm condition timeout (%s)", name);
    }
    const bool condition = dl::round(v) != 0.0;
    const uint32_t now = time_get_time_ms();
    // The decision of an active alarm (also after an automatic reset).
    auto decideActive = [&]() {
        // A reset goes before the condition. With the lock enabled the alarm waits in state 5;
        // without it the alarm becomes idle but keeps resetFlag, which holds it there until
        // unresetAlarm clears the flag.
        if (resetFlag) {
            if (retrigger_lock_time_enable) {
                stateStamp = now;
                state = 5;
            } else {
                state = 0;
            }
        } else if (!condition) {
            state = 0;
        }
    };
    switch (state) {
        case 0:
            if (condition && !resetFlag) {
                // State 1 is needed only if a time has to start at the moment of display. Without
                // both times the alarm is active at once, whether shown or not.
                state = min_display_time_enable || auto_reset_after_enable ? 1 : 3;
            }
            break;
        // The condition is not looked at here, so an alarm that is waiting behind others still
        // gets its turn after its condition has gone.
        case 1:
            break;
        case 2:
            // The condition is ignored until the minimum time is over, which keeps a short event
            // readable. With 3000 ms the alarm is still held at 3000 and moves on at 3001.
            if (elapsed(now, stateStamp, min_display_time)) {
                if (auto_reset_after_enable) {
                    stateStamp = now;
                    state = 4;
                } else {
                    state = 3;
                }
            }
            break;
        case 3:
            decideActive();
            break;
        case 4:
            if (elapsed(now, stateStamp, auto_reset_after)) {
                // With reset_mode 0 this call does nothing, and the alarm then stays active until
                // its condition ends. Before the time is up, decideActive already ends it when the
                // condition goes.
                resetAlarm();
            }
            decideActive();
            break;
        case 5:
            if (elapsed(now, stateStamp, retrigger_lock_time)) {
                resetFlag = false;
                // A condition that still holds leads straight to state 3, so the minimum and
                // automatic reset times are not run again.
                state = condition ? 3 : 0;
            }
            break;
        case 6:
            if (resetFlag) {
                state = 0;
            }
            break;
        default:
            state = 0;
            break;
    }
    // A locked alarm counts as inactive, so the area stops showing it, while a timed-out one
    // counts as active and is shown.
    return state != 0 && state != 5;
}

void DisplayAlarmElement::showNotify() {
    if (state != 1) {
        return;
    }
    stateStamp = time_get_time_ms();
    // State 1 is entered with at least one of the two times enabled, so without a minimum time it
    // must be the automatic reset that starts counting here.
    state = min_display_time_enable ? 2 : 4;
}

void DisplayAlarmElement::resetAlarm() {
    // States 1 and 2 refuse a reset, which protects the minimum display time. A second reset is
    // ignored, so it cannot restart a running lock.
    if (resetFlag || reset_mode == 0 || (state != 3 && state != 4)) {
        return;
    }
    resetFlag = true;
    if (retrigger_lock_time_enable) {
        stateStamp = time_get_time_ms();
        state = 5;
    }
}

// ---- DisplayAlarmArea -------------------------------------------------------------------------

DisplayAlarmArea::DisplayAlarmArea(XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager,
                                   int32_t areaIdx, uint16_t raster)
    : eio(bridge) {
    // The alarms created by parseHeader belong to the area opened here, so it has to be closed on
    // the error path too.
    eio->setAlarmArea(areaIdx);
    DisplayAlarmElement* last = nullptr;
    try {
        XmlTok_t tok{};
        int32_t prevIdx = -1;
        while (displayXml_nextChild(scan, &tok)) {
            if (tok.type != XMLTOK_START_ATTR || strcmp(tok.name, "Control") != 0) {
                displayXml_skipElement(scan, &tok);
                continue;
            }
            auto a = std::make_unique<DisplayAlarmElement>(eio);
            a->parseHeader(scan);
            a->parseBody(scan, "Control", a.get());
            // The index may repeat but not fall: 1, 1, 3 is accepted, 3, 2 is not. The list order,
            // which decides who is shown first, thus follows the index.
            if (a->zIndex < prevIdx) {
                throw XmlError("violated alarm zindex order", scan->line(), scan->column());
            }
            prevIdx = a->zIndex;
            manager->addData(a->valueInput, raster);
            manager->addData(a->alarmInput, raster);
            // Popup and colour inputs of an alarm receive no data; the alarm keeps them.
            delete a->popupInput;
            delete a->colourInput;
            a->popupInput = a->colourInput = nullptr;
            a->inputsFiled = true;
            DisplayAlarmElement* el = a.release();
            (last != nullptr ? last->nextAlarm : first) = el;
            last = el;
            ++count;
        }
    } catch (...) {
        eio->closeAlarmArea();
        // The destructor does not run for an object whose constructor throws, so the alarms linked
        // so far are freed here.
        release();
        throw;
    }
    eio->closeAlarmArea();
    if (count > 0) {
        activeFlags = new uint8_t[static_cast<size_t>(count)]();
    }
}

DisplayAlarmArea::~DisplayAlarmArea() {
    release();
}

void DisplayAlarmArea::release() {
    while (first != nullptr) {
        DisplayAlarmElement* n = first->nextAlarm;
        delete first;
        first = n;
    }
    delete[] activeFlags;
    activeFlags = nullptr;
    shown = nullptr;
}

void DisplayAlarmArea::showAlarm() {
    // The caller must have set shown. Mode 1 blinks with a half period of 400 ms, any other mode
    // except 0 with 200 ms.
    if (shown->blink_mode != 0) {
        blinkHalfPeriod = shown->blink_mode == 1 ? 400 : 200;
        blinkTime = time_get_time_ms();
        blinkPhase = 1;
    } else {
        blinkPhase = 0;
    }
    // Both the rotation and the reset guard count from this stamp.
    showTime = time_get_time_ms();
    shown->showNotify();
    eio->flushValues();
    eio->showAlarm(shown->name);
}

void DisplayAlarmArea::hideAlarm() {
    if (shown == nullptr) {
        return;
    }
    eio->hideAlarm(shown->name);
    shown = nullptr;
    blinkPhase = 0;
}

bool DisplayAlarmArea::getNextAlarm(int32_t& pos, DisplayAlarmElement*& alarm) {
    // The search starts behind pos and tries pos itself last: with three alarms and pos 2 it looks
    // at 0, 1, 2. The alarm shown before gets no hide event; the new show event takes its place.
    for (int32_t step = 1; step <= count; ++step) {
        const int32_t p = (pos + step) % count;
        if (activeFlags[p] == 0) {
            continue;
        }
        DisplayAlarmElement* a = first;
        for (int32_t i = 0; i < p; ++i) {
            a = a->nextAlarm;
        }
        pos = p;
        alarm = a;
        shown = a;
        showAlarm();
        return true;
    }
    return false;
}

bool DisplayAlarmArea::cyclicCall() {
    int32_t pos = 0;
    int32_t active = 0;
    int32_t shownPos = -1;
    bool shownEnded = false;
    for (DisplayAlarmElement* a = first; a != nullptr; a = a->nextAlarm, ++pos) {
        if (a->valueInput != nullptr) {
            a->update(true);
        }
        bool check = false;
        if (a->alarmInput != nullptr) {
            check = a->checkAlarm();
            // activeFlags still holds the result of the previous cycle, so a free area is taken by
            // the first alarm in the list that has just become active. Later ones find shown set
            // and wait for the rotation.
            if (shown == nullptr && check && activeFlags[pos] == 0) {
                shown = a;
                showAlarm();
            }
        }
        activeFlags[pos] = check ? 1 : 0;
        active += check ? 1 : 0;
        if (a == shown) {
            shownPos = pos;
            shownEnded = !check;
        }
    }
    DisplayAlarmElement* next = nullptr;
    // The choice waits until the loop is done, because getNextAlarm needs the flags of this cycle
    // for the whole list.
    if (shown != nullptr && shownEnded) {
        if (!getNextAlarm(shownPos, next)) {
            hideAlarm();
        }
    } else if (shown != nullptr && active > 1 &&
               elapsed(time_get_time_ms(), showTime, kRotationMs)) {
        // The result can be ignored: the shown alarm is itself active, so at least one is found.
        getNextAlarm(shownPos, next);
    }
    if (shown != nullptr && shown->blink_mode != 0) {
        const uint32_t now = time_get_time_ms();
        if (elapsed(now, blinkTime, blinkHalfPeriod)) {
            blinkTime = now;
            // The phase tells which event comes next, 1 a show and 2 a hide. As showAlarm starts
            // with phase 1, the first change repeats the show event and the first hide follows
            // after two half periods, about 800 ms in mode 1.
            if (blinkPhase == 1) {
                blinkPhase = 2;
                eio->showAlarm(shown->name);
            } else if (blinkPhase == 2) {
                blinkPhase = 1;
                eio->hideAlarm(shown->name);
            }
        }
    }
    return shown != nullptr;
}

void DisplayAlarmArea::resetAlarms() {
    // A reset within 500 ms of a change of the display is dropped, so that a key press meant for
    // the previous alarm does not hit the one that has just appeared.
    if (shown != nullptr && elapsed(time_get_time_ms(), showTime, kResetGuardMs)) {
        shown->resetAlarm();
    }
}

void DisplayAlarmArea::unresetAlarms() {
    for (DisplayAlarmElement* a = first; a != nullptr; a = a->nextAlarm) {
        a->unresetAlarm();
    }
}

// ---- DisplayAlarms ----------------------------------------------------------------------------

DisplayAlarms::DisplayAlarms(XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager,
                             int32_t slots, uint16_t raster)
    : num(slots > 0 ? slots : 0) {
    // At least one slot is allocated, all null; a null slot is an area that is not configured.
    areas = new DisplayAlarmArea*[static_cast<size_t>(num > 0 ? num : 1)]();
    areaParser = new XmlTagParser(1);
    areaParser->addAttribute("idx", &idx, 4, XML_TYPE_INT, false);
    try {
        XmlTok_t tok{};
        while (displayXml_nextChild(scan, &tok)) {
            if (tok.type != XMLTOK_START_ATTR || strcmp(tok.name, "AlarmArea") != 0) {
                displayXml_skipElement(scan, &tok);
                continue;
            }
            const int32_t r = areaParser->parse(scan);
            // An area without a body has no alarms; it is passed over before its index is checked.
            if (r == XMLTOK_END_EMPTY) {
                continue;
            }
            if (r != XMLTOK_END_START) {
                throw XmlError("expected '>'", scan->line(), scan->column());
            }
            if (idx < 0 || idx >= num) {
                throw XmlError("AlarmArea index too high ", scan->line(), scan->column());
            }
            if (areas[idx] != nullptr) {
                throw XmlError("AlarmArea double index", scan->line(), scan->column());
            }
            areas[idx] = new DisplayAlarmArea(scan, bridge, manager, idx, raster);
        }
    } catch (...) {
        release();
        throw;
    }
}

DisplayAlarms::~DisplayAlarms() {
    release();
}

void DisplayAlarms::release() {
    for (int32_t i = 0; i < num; ++i) {
        delete areas[i];
    }
    delete[] areas;
    areas = nullptr;
    // With num at 0 the loops over the slots no longer touch the freed array.
    num = 0;
    delete areaParser;
    areaParser = nullptr;
}

void DisplayAlarms::cyclicCall() {
    if (num == 0) {
        cal_display_alarm_active() = 0;
        return;
    }
    uint32_t mask = 0;
    for (int32_t i = 0; i < num; ++i) {
        // The area runs before i is compared, so areas from 8 on work as well and merely have no
        // bit in the byte. Areas 0 and 2 showing an alarm give 1 + 4 = 5.
        if (areas[i] != nullptr && areas[i]->cyclicCall() && i < 8) {
            mask |= 1u << i;
        }
    }
    cal_display_alarm_active() = static_cast<uint8_t>(mask);
}

void DisplayAlarms::resetAlarms() {
    for (int32_t i = 0; i < num; ++i) {
        if (areas[i] != nullptr) {
            areas[i]->resetAlarms();
        }
    }
}

void DisplayAlarms::unresetAlarms() {
    for (int32_t i = 0; i < num; ++i) {
        if (areas[i] != nullptr) {
            areas[i]->unresetAlarms();
        }
    }
}
