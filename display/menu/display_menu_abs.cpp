/*
 * Builds the ABS diagnostic part of the menu from a fixed table of pages and runs it: page
 * changes, requests to the ABS diagnostic interface, popups and live values. createMenu comes
 * first, because it sets the page range that select and updatePage test against. A click goes
 * through select, which may send a request, change the page and start a popup. updatePage then
 * does the follow-up work in each call: it retries an unfinished error memory refresh, moves the
 * popup on by request status or button, and sends changed values. The members refresh, entry and
 * popupCode carry the state between these calls.
 */
#include "display/menu/display_menu_abs_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/meascalinfo.h"
#include "display/display_cfgxml_internal.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "frame/xml_error.h"
#include "frame/xml_reader.h"
#include "inputs/abs_diag.h"

namespace {

// The tables and the bleeding steps use request codes 0 to 7, so 8 can mark an entry that sends
// nothing.
constexpr int32_t kNoRequest = 8;
constexpr int32_t kNoTarget = MENU_JUMP_NONE;
// The error entry page fills all 17 places, so a longer page needs a larger value here.
constexpr int kMaxEntries = 17;

// One line of a page. A target from 0 to 6 is an index into kPages and is shifted by the first
// page number in select, while a negative target is a menu page code that is passed on unchanged.
// Popup 0 means none, so an entry cannot ask for popup code 0.
struct AbsEntry {
    const char* label;
    const char* channel;  // "" label only, "$" written by this menu, else a registry name
    const char* vtab = "";
    int32_t decimals = 0;
    int32_t arrayIdx = -1;
    int32_t target = kNoTarget;
    int32_t request = kNoRequest;
    int32_t popup = 0;
};

// The count must match the entries listed. Places beyond it hold null label and channel pointers,
// which the loop in createMenu must not reach.
struct AbsPage {
    const char* title;
    int32_t count;
    AbsEntry entries[kMaxEntries];
};

AbsEntry nav(const char* label, int32_t target) {
    AbsEntry e{label, ""};
    e.target = target;
    return e;
}

AbsEntry value(const char* label, const char* channel, int32_t decimals = 0,
               const char* vtab = "") {
    AbsEntry e{label, channel};
    e.decimals = decimals;
    e.vtab = vtab;
    return e;
}

AbsEntry action(const char* label, const char* channel, int32_t request, int32_t popup,
                int32_t target = kNoTarget) {
    AbsEntry e{label, channel};
    e.request = request;
    e.popup = popup;
    e.target = target;
    return e;
}

// The index picks the element of the abs_errMem_ID array whose value is shown through the verb
// table. Target 6 is the error entry page, and pageChange works out from the clicked line which
// error to load.
AbsEntry errorRef(const char* label, int32_t index) {
    AbsEntry e{label, "abs_errMem_ID"};
    e.vtab = "/ABS_ERR";
    e.arrayIdx = index;
    e.target = 6;
    return e;
}

const AbsPage kPages[ABS_MENU_PAGES] = {
    {"ABS diagnostic",
     5,
     {nav("Measurement overview", 1), nav("Error memory", 3), nav("Wheel check", 4),
      action("Repair bleed", "", kNoRequest, 7), nav("Back", MENU_PAGE_ABS_LEAVE)}},
    {"Measurement overview",
     7,
     {nav("Next", 2), value("ABS malfunction", "abs_malfunction"), value("ABS lamp", "abs_lamp"),
      value("ABS switch position", "abs_switch_position"),
      value("ABS brake light switch", "abs_bls"), value("ABS axs", "abs_axs", 2),
      value("ABS ays", "abs_ays", 2)}},
    {"Measurement overview",
     7,
     {nav("Back", 0), value("Wheel speed FL", "abs_speed_fl"),
      value("Wheel speed FR", "abs_speed_fr"), value("Wheel speed RL", "abs_speed_rl"),
      value("Wheel speed RR", "abs_speed_rr"), value("Brake pressure F", "abs_brakePressure_f"),
      value("Brake pressure R", "abs_brakePressure_r")}},
    {"Error memory",
     3,
     {action("Read error memory", "", 0, 1, 5), action("Delete Error Memory", "", 1, 2),
      nav("Back", 0)}},
    {"Wheel check",
     6,
     {action("Wheel check FL", "abs_speed_fl", 2, 6),
      action("Wheel check FR", "abs_speed_fr", 3, 6),
      action("Wheel check RL", "abs_speed_rl", 4, 6),
      action("Wheel check RR", "abs_speed_rr", 5, 6),
      value("ABS connection", "absintf_status", 0, "/ABS_STATUS"), nav("Back", 0)}},
    {"Error memory",
     12,
     {value("ABS connection", "absintf_status", 0, "/ABS_STATUS"),
      value("Error count", "abs_errMem_cnt"), errorRef("Error 1", 0), errorRef("Error 2", 1),
      errorRef("Error 3", 2), errorRef("Error 4", 3), errorRef("Error 5", 4),
      errorRef("Error 6", 5), value("SW number", "abs_errMem_BBnum"), value("SW version", "$"),
      value("Ignition cycle count", "$"), nav("Back", 3)}},
    {"Error entry",
     17,
     {nav("Next", 6), value("Error index", "$"), value("Failure", "$", 0, "/ABS_ERR"),
      value("FPath", "$"), value("FType", "$"), value("Occurrences", "$"), value("First PCC", "$"),
      value("Recent PCC", "$"), value("Debug0", "$"), value("Debug1", "$"),
      value("Op. hours", "$", 2), value("Power on mins", "$", 2), value("Status", "$"),
      value("Speed [m/s]", "$", 2), value("UBVR  [V]", "$", 2), value("UBECU [V]", "$", 2),
      nav("Back", 5)}},
};

// Popup texts and buttons. The popups with an empty next text have sel 0; of these, the progress
// popups end by request status and not by a button.
struct Popup {
    const char* title;
    const char* text;
    const char* image;
    const char* next;
    const char* prev;
    uint8_t sel;
    uint8_t titleSize;
};

// Codes -1 to 12, at index code + 1.
const Popup kPopups[14] = {
    {" Operation failed!",
     "<br><br> Please check that ABS is powered and CAN bus<br> connection established.<br><br> "
     "Some diagnostic functions are only allowed while car<br> is not moving.",
     "", "OK", "", 1, 22},
    {"", "", "", "", "", 0, 18},
    {" Reading error memory", "<br><br><br><br> Please wait", "", "", "", 0, 18},
    {" Deleting error memory", "<br><br><br><br> Please wait", "", "", "", 0, 18},
    {" Success", "<br><br><br><br> Error memory deleted successfully.", "", "OK", "", 1, 18},
    {" Error memory file mismatch",
     "<br><br><br><br> Error memory file selected in Pitvane does not match<br> ABS firmware "
     "version.<br><br> Error entries may be displayed incorrectly!",
     "", "OK", "", 1, 18},
    {" Error memory file failure",
     "<br><br><br><br> Failed to load version from error memory file.<br><br> Error entries may "
     "be displayed incorrectly!",
     "", "OK", "", 1, 18},
    {"Wheel check operation in progress",
     "<br><br>Wheel check will actuate the ABS pump and<br>valve for the corresponding wheel for "
     "6 seconds<br><br>Wheel should spin freely now.",
     "", "HIDE", "", 1, 18},
    {"Repair bleeding of system ABS Q9 with<br>front/rear brake split<br><br><br><br><br><br>"
     "IMPORTANT!",
     "<br><br><br>STEP 1: Bleeding of primary brake circuit<br>open the bleeding screw FL and RL "
     "simultaneously.<br><br><br>Please actuate the brake pedal during the entire process.<br>"
     "<br>Continue to STEP 1 with NEXT or CANCEL",
     "images/Menu/abs/bleed_intro.png", "NEXT", "CANCEL", 1, 18},
    {"STEP 1: Bleeding of primary brake<br>circuit FL/RL<br><br><br><br><br>IMPORTANT!",
     "<br><br>Open the bleeding screw FL and RL<br>simultaneously and actuate brake pedal.<br>"
     "<br><br>Please actuate the brake pedal during the entire process.<br><br>During STEP 1 ABS "
     "valves and pump motor are actuated.<br>Once sequence is over close bleeding screws.<br>"
     "<br>Start STEP 1 with NEXT",
     "images/Menu/abs/bleed_left_prep.png", "NEXT", "CANCEL", 1, 18},
    {"STEP 1: Bleeding of primary brake<br>circuit FL/RL",
     "<br><br><br><br>Bleeding screws FL and RL opened, pump pedal!<br><br><br>Sequence in "
     "progress...",
     "images/Menu/abs/bleed_left_active.png", "", "", 0, 18},
    {"STEP 2: Bleeding of primary brake<br>circuit FR/RR<br><br><br><br><br>IMPORTANT!",
     "<br><br>Open the bleeding screw FR and RR<br>simultaneously and actuate brake pedal.<br>"
     "<br><br>Please actuate the brake pedal during the entire process.<br><br>During STEP 1 ABS "
     "valves and pump motor are actuated.<br>Once sequence is over close bleeding screws.<br>"
     "<br>Start STEP 2 with NEXT",
     "images/Menu/abs/bleed_right_prep.png", "NEXT", "CANCEL", 1, 18},
    {"STEP 2: Bleeding of primary brake<br>circuit FR/RR",
     "<br><br><br><br>Bleeding screws FR and RR opened, pump pedal!<br><br><br>Sequence in "
     "progress...",
     "images/Menu/abs/bleed_right_active.png", "", "", 0, 18},
    {"Bleeding finished",
     "<br><br>Bleeding screws closed.<br><br><br><br><br><br><br>Return to menu with OK",
     "images/Menu/abs/bleed_done.png", "OK", "", 1, 18},
};

// Indexes into kPages, not menu page numbers; add first to get the number the HMI engine uses.
// They must agree with the targets 5 and 6 written in the table.
constexpr int32_t kListPage = 5;
constexpr int32_t kEntryPage = 6;

// Scratch space the shared tag parser writes to. It holds the attributes of one tag at a time, so
// parseHeader copies them into the object before another tag is read.
struct AbsHeader {
    int32_t idx = 0;
    int32_t canIdx = 0;
    char title[256] = {};
} g_ah;

}  // namespace

// Formats the lowest 1, 2 or 4 bytes of v as hex pairs, highest byte first: two bytes of 0x0A3F
// give "0A-3F". Any other size is logged and gives an empty string. The result lies in one static
// buffer, so it must be used or copied before the next call.
const char* getHexString(uint32_t bytes, uint32_t v) {
    static char buf[24];
    switch (bytes) {
        case 1:
            snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
            break;
        case 2:
            snprintf(buf, sizeof buf, "%02X-%02X", (v >> 8) & 0xFFu, v & 0xFFu);
            break;
        case 4:
            snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X", v >> 24, (v >> 16) & 0xFFu,
                     (v >> 8) & 0xFFu, v & 0xFFu);
            break;
        default:
            syslogx(LOG_ERR_P,
                    "DisplayMenuAbs->getHexString: requested an invalid amount of bytes (%u).",
                    bytes);
            buf[0] = '\0';
            break;
    }
    return buf;
}

XmlTagParser* DisplayMenuAbs::parseMenuAbsHeader = nullptr;
int DisplayMenuAbs::menuAbsParserInstance_cnt = 0;

DisplayMenuAbs::DisplayMenuAbs(DisplayMenu& owner, DisplayEIO* bridge)
    : DisplayMenuElement(owner, bridge) {
    type = MENU_ELEM_NAV;
    jumpto = MENU_PAGE_ABS;
    // The first instance creates the parser shared by all instances, and the destructor of the
    // last one deletes it. The parser keeps the addresses of the g_ah fields, which is why those
    // live outside the object.
    if (menuAbsParserInstance_cnt++ == 0) {
        parseMenuAbsHeader = new XmlTagParser(3);
        parseMenuAbsHeader->addAttribute("idx", &g_ah.idx, 4, XML_TYPE_INT, false);
        parseMenuAbsHeader->addAttribute("can_idx", &g_ah.canIdx, 4, XML_TYPE_INT, false);
        parseMenuAbsHeader->addAttribute("title", g_ah.title, 255, XML_TYPE_STRING, false);
    }
}

DisplayMenuAbs::~DisplayMenuAbs() {
    if (--menuAbsParserInstance_cnt == 0) {
        delete parseMenuAbsHeader;
        parseMenuAbsHeader = nullptr;
    }
}

void DisplayMenuAbs::parseHeader(XmlScan* scan) {
    // Cleared first so that no attribute value of an earlier tag is left over for this one.
    g_ah = AbsHeader{};
    // The tag must close itself with "/>"; a tag with a body is rejected with the position of the
    // scanner.
    if (parseMenuAbsHeader->parse(scan) != XMLTOK_END_EMPTY) {
        throw XmlError("expected '/>'", scan->line(), scan->column());
    }
    position = g_ah.idx;
    canIdx = g_ah.canIdx;
    snprintf(label, sizeof label, "%.254s", g_ah.title);
}

void DisplayMenuAbs::unknownTag(XmlScan* scan, XmlTok_t* tok) {
    displayXml_skipElement(scan, tok);
}

// Registers the pages under the numbers firstIdx to firstIdx + 6 and returns the next free number.
// It needs the CAN index read by parseHeader. The given title replaces the table's title on the
// first page only.
int32_t DisplayMenuAbs::createMenu(int32_t firstIdx, DisplayDataManager* manager, uint16_t raster,
                                   const char* title) {
    first = firstIdx;
    absdiag_intf_init(static_cast<uint8_t>(canIdx));
    for (int32_t k = 0; k < ABS_MENU_PAGES; ++k) {
        const AbsPage& pg = kPages[k];
        eio->menuCreate(first + k, k == 0 ? title : pg.title);
        for (int32_t i = 0; i < pg.count; ++i) {
            const AbsEntry& e = pg.entries[i];
            // Click kinds: 0 for a line that does nothing, 2 for one that leads to a page, 1 for
            // one that only sends a request or opens a popup. "Error count" gets 0, "Read error
            // memory" 2 because of its target 5, and "Delete Error Memory" 1.
            const int8_t click = e.request == kNoRequest && e.target == kNoTarget && e.popup == 0
                                     ? 0
                                     : (e.target != kNoTarget ? 2 : 1);
            const auto dec = static_cast<int8_t>(e.decimals);
            // A "$" line gets no data channel; updateErrMemList and updateErrMemEntry write it
            // directly.
            if (strcmp(e.channel, "$") == 0) {
                eio->menuInsertValue(i, click, MENU_DISP_VALUE, dec, e.label);
            } else if (e.channel[0] == '\0') {
                if (e.label[0] != '\0') {
                    eio->menuInsert(i, click, e.label);
                }
                continue;
            } else {
                // The channel arrays have a fixed size. An entry that does not fit, or whose
                // signal is unknown, is left out, but the later lines keep their table positions,
                // so updates by line number still hit the right line.
                if (used >= ABS_MENU_DATA_CHANNELS) {
                    syslogx(LOG_ERR_P,
                            "DisplayMenuAbs::createMenu: using too many data channels, increase "
                            "define! (ignored)");
                    continue;
                }
                const meascalinfo_t* info = meascalinfo_getInfo(e.channel);
                if (info == nullptr) {
                    syslogx(LOG_ERR_P,
                            "DisplayMenuAbs::createMenu: unkown data signal(%s)! (ignored)",
                            e.channel);
                    continue;
                }
                uint32_t adr = meascalinfo_measAdr(info);
                // Moves from the start of the array to the wanted element. With a two-byte type,
                // "Error 3" has index 2 and reads 4 bytes further on.
                if (e.arrayIdx != -1) {
                    adr += static_cast<uint32_t>(e.arrayIdx) * getSizeofType(info->dType);
                }
                auto* d = new DisplayData(adr, info->bitmask,
                                          DisplayData::convDataTypeMeasCalInfo(info->dType),
                                          info->sens, info->offset);
                // The channel is handed to the manager for cyclic reading while this object keeps
                // the pointer for updateValues. The destructor here does not delete it, so the
                // channels must outlive the use of this menu.
                manager->addData(d, raster);
                eio->menuInsertValue(i, click, MENU_DISP_VALUE, dec, e.label);
                channels[used] = d;
                channelPage[used] = k;
                channelPos[used] = i;
                ++used;
            }
            if (e.vtab[0] != '\0') {
                eio->menuVtab(i, e.vtab);
            }
        }
    }
    // Entries skipped above also lower the count, so this warning can be a consequence of an
    // unknown signal and not of a define that is too large.
    if (used < ABS_MENU_DATA_CHANNELS) {
        syslogx(LOG_WARN_P,
                "DisplayMenuAbs::createMenu: using not all data channels (%d < %d), decrease "
                "define!",
                used, ABS_MENU_DATA_CHANNELS);
    }
    return first + ABS_MENU_PAGES;
}

// Tells whether a menu page number belongs to this menu. With first at 10 the pages 10 to 16
// match; a negative first matches nothing.
bool DisplayMenuAbs::probe(int32_t page) const {
    return first >= 0 && page >= first && page < first + ABS_MENU_PAGES;
}

// Handles a click on line pos and returns the page to show next, which is the same page when the
// entry has no target. focus is written only when another ABS page is entered or the error entry
// page stays, so the caller must give it a usable value beforehand.
int32_t DisplayMenuAbs::select(int32_t page, int32_t pos, int32_t& focus) {
    // A click on no line (negative) changes nothing.
    if (!probe(page) || pos < 0) {
        return page;
    }
    const int32_t k = page - first;
    lastSel[k] = pos;
    if (pos >= kPages[k].count) {
        return page;
    }
    const AbsEntry& e = kPages[k].entries[pos];
    // Status 1 means a request is still running, and then no further one is sent. The page change
    // and the popup of the entry still take place.
    if (e.request != kNoRequest && absdiag_intf_status() != 1) {
        absdiag_intf_req(static_cast<uint8_t>(e.request));
    }
    int32_t next = page;
    if (e.target != kNoTarget) {
        // Target 5 with first at 10 becomes page 15. MENU_PAGE_ABS_LEAVE is returned as it is,
        // fails the probe below and so touches neither the focus nor the error entry.
        next = e.target >= 0 && e.target < ABS_MENU_PAGES ? first + e.target : e.target;
    }
    if (probe(next)) {
        if (next == page) {
            if (k == kEntryPage) {
                focus = 0;
            }
        } else {
            focus = lastSel[next - first];
        }
        pageChange(page, pos, next);
    }
    if (e.popup != 0) {
        popupTrigger(e.popup);
    }
    return next;
}

// Marks the page content as outdated and, when the error entry page comes up, picks the error to
// show and tries to load it at once.
void DisplayMenuAbs::pageChange(int32_t from, int32_t pos, int32_t to) {
    refresh = true;
    if (to != first + kEntryPage) {
        return;
    }
    if (from == first + kListPage) {
        entry = pos - 2;
    } else if (from == first + kEntryPage && pos == 0) {
        // Steps to the next of the six errors and wraps from 5 to 0. Selecting another line of
        // this page keeps the entry.
        entry = (entry + 1) % 6;
    }
    // updateErrMemEntry reads only while refresh is set, so the assignment at the top must come
    // first. If the read fails, refresh stays true and updatePage tries again.
    refresh = !updateErrMemEntry(entry);
}

// Cyclic work for the page on display; a page outside this menu is ignored. Popups advance only
// from here, so a running bleeding sequence depends on this call being repeated.
void DisplayMenuAbs::updatePage(int32_t page) {
    if (!probe(page)) {
        return;
    }
    const int32_t k = page - first;
    // Only the list and the entry page can clear refresh. On the other pages it stays set without
    // effect until one of these two is shown.
    if (refresh) {
        bool ok = false;
        if (k == kListPage) {
            ok = updateErrMemList();
        } else if (k == kEntryPage) {
            ok = updateErrMemEntry(entry);
        }
        if (ok) {
            refresh = false;
        }
    }
    if (popupCode != 0) {
        popupHandler();
    }
    updateValues(page);
}

// Sends the values of the channels on this page, and only when a valid value changed or became
// valid again. For 12.5, invalid, 12.5 the second 12.5 is sent although the number is the same.
// Nothing is sent when a value turns invalid.
void DisplayMenuAbs::updateValues(int32_t page) {
    const int32_t k = page - first;
    for (int32_t j = 0; j < used; ++j) {
        if (channelPage[j] != k) {
            continue;
        }
        const uint8_t valid = channels[j]->getMeasUpdateState() != 0 ? 1 : 0;
        double v = 0.0;
        channels[j]->getQuantData(v);
        if (valid != 0 && (lastValid[j] == 0 || v != lastValues[j])) {
            eio->menuUpdateValue(page, channelPos[j], static_cast<float>(v));
        }
        lastValid[j] = valid;
        lastValues[j] = v;
    }
}

// Shows a popup and makes it the state popupHandler continues from. Code 0 shows the blank popup
// and ends the sequence, since updatePage calls the handler only for codes other than 0.
void DisplayMenuAbs::popupTrigger(int32_t code) {
    if (code < -1 || code > 12) {
        return;
    }
    // Codes 9 and 11 are the active bleeding steps, so showing them also starts requests 6 and 7.
    // A nonzero result counts as refused, and the failure popup takes the place of the progress
    // popup.
    if (code == 9 || code == 11) {
        if (absdiag_intf_req(code == 9 ? 6 : 7) != 0) {
            code = -1;
        }
    }
    // The table starts with code -1, hence the offset: code 9 is at index 10.
    const Popup& p = kPopups[code + 1];
    eio->menuShowMsg(p.title, p.text, p.image, p.next, p.prev, p.sel, p.titleSize, 18);
    popupCode = code;
}

// Advances the popup by one step from the request status and the button pressed. Status 1 means
// still running, 0 success and anything else failure; answer 1 is the next button and 2 the
// previous one. A full repair bleed runs through codes 7, 8, 9, 10, 11, 12 and 0.
void DisplayMenuAbs::popupHandler() {
    const int s = absdiag_intf_status();
    int answer = 0;
    const bool answered = eio->menuGetPopupClick(&answer) != 0;
    switch (popupCode) {
        case 1:
        case 2:
        case 6:
            // HIDE only removes the wheel check popup; no request is sent to stop the check.
            if (popupCode == 6 && answered && answer == 1) {
                popupTrigger(0);
            } else if (s != 1) {
                // Success closes the read and wheel check popups, but a deletion goes on to code 3
                // to confirm it. Failure leads to code -1.
                popupTrigger(s == 0 ? (popupCode == 2 ? 3 : 0) : -1);
            }
            break;
        case 7:
        case 8:
        case 10:
            if (answered && answer == 1) {
                // NEXT moves from the introduction to the preparation of step 1, or from a
                // preparation popup to its active step, where popupTrigger sends the request.
                popupTrigger(popupCode == 7 ? 8 : popupCode == 8 ? 9 : 11);
            } else if (answered && answer == 2) {
                popupTrigger(0);
            }
            break;
        case 12:
            if (answered && (answer == 1 || answer == 2)) {
                popupTrigger(0);
            }
            break;
        case 9:
        case 11:
            // The active steps have no buttons and wait for the request to end: 9 leads to the
            // preparation of step 2, 11 to the final popup.
            if (s != 1) {
                popupTrigger(s == 0 ? (popupCode == 9 ? 10 : 12) : -1);
            }
            break;
        // The result and warning popups, codes -1, 3, 4 and 5, stay until a button is pressed.
        default:
            if (answered) {
                popupTrigger(0);
            }
            break;
    }
}

// Fills the list page once the error memory can be read. It returns false while a request is
// running or the measurements cannot be prepared, which leaves refresh set for another try.
bool DisplayMenuAbs::updateErrMemList() {
    if (!refresh || absdiag_intf_status() == 1) {
        return false;
    }
    if (absq9_diag_prepareErrMemMeasurements() == 0) {
        return false;
    }
    // The extra zero byte ends the string even when the version fills its whole field.
    char ver[CALSIZE_abs_errMem_SW_Ver + 1] = {};
    memcpy(ver, cal_abs_errMem_SW_Ver(), CALSIZE_abs_errMem_SW_Ver);
    eio->menuUpdateText(first + kListPage, 9, ver);
    eio->menuUpdateText(first + kListPage, 10, getHexString(2, cal_abs_errMem_PCC()));
    // A mismatch only raises a warning popup, which replaces the "Please wait" one; the list
    // counts as updated either way.
    compareAbsErrMemXmlVersion();
    return true;
}

// Checks that the error text file belongs to the ABS firmware. The file must begin with a decimal
// number followed by a version word: "123 AB4" gives 123 and "AB4". A file that cannot be loaded
// or lacks either part raises popup 5, a difference in either part popup 4.
void DisplayMenuAbs::compareAbsErrMemXmlVersion() {
    // The whole file is read at once: nothing stays open between visits of the page.
    uint32_t length = 0;
    char* text = fload("cfg:/abs.bin", &length);
    if (text == nullptr) {
        popupTrigger(5);
        return;
    }
    bool both = false;
    unsigned long number = 0;
    char version[24] = {};
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    // Requires a digit because strtoul alone would also accept a sign or return 0 for text without
    // a number.
    if (isdigit(static_cast<unsigned char>(*p))) {
        char* end = nullptr;
        number = strtoul(p, &end, 10);
        p = end;
        while (isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        size_t n = 0;
        // Copies at most 23 characters, so the zeroed array keeps its end mark. The scan itself
        // relies on a zero at the end of the loaded text.
        while (p[n] != '\0' && !isspace(static_cast<unsigned char>(p[n])) && n < 23) {
            version[n] = p[n];
            ++n;
        }
        both = n > 0;
    }
    // The number and version are already copied, so the buffer can go before both the error return
    // and the comparison.
    free(text);
    if (!both) {
        popupTrigger(5);
        return;
    }
    char ver[CALSIZE_abs_errMem_SW_Ver + 1] = {};
    memcpy(ver, cal_abs_errMem_SW_Ver(), CALSIZE_abs_errMem_SW_Ver);
    if (number != cal_abs_errMem_BBnum() || strncmp(version, ver, 24) != 0) {
        popupTrigger(4);
    }
}

// Loads error e, counted from 0, and writes the "$" lines of the entry page by their positions in
// kPages. It returns true only when the data was read. A cleared refresh or a negative index
// counts as a failed read.
bool DisplayMenuAbs::updateErrMemEntry(int32_t e) {
    const int32_t page = first + kEntryPage;
    absq9_errmem_quant_t r{};
    const bool ok =
        refresh && e >= 0 && absq9_diag_getErrMemQuantized(static_cast<uint32_t>(e), &r) != 0;
    // Written before the result is checked, so the page shows which error was asked for, counted
    // from 1, even when its data is not available.
    eio->menuUpdateValue(page, 1, static_cast<float>(e + 1));
    if (!ok) {
        // Overwrites the lines with zeros in their usual format, so that the data of the error
        // shown before does not stay under the new index.
        for (int32_t pos : {2, 4, 5, 10, 11, 12, 13, 14, 15}) {
            eio->menuUpdateValue(page, pos, 0.0f);
        }
        for (int32_t pos : {3, 6, 7}) {
            eio->menuUpdateText(page, pos, "00-00");
        }
        eio->menuUpdateText(page, 8, "00-00-00-00");
        eio->menuUpdateText(page, 9, "00-00-00-00");
        return false;
    }
    eio->menuUpdateValue(page, 2, r.id);
    eio->menuUpdateText(page, 3, getHexString(2, r.id));
    eio->menuUpdateValue(page, 4, r.type);
    eio->menuUpdateValue(page, 5, r.occurrences);
    eio->menuUpdateText(page, 6, getHexString(2, r.pccFirst));
    eio->menuUpdateText(page, 7, getHexString(2, r.pccRecent));
    eio->menuUpdateText(page, 8, getHexString(4, r.dbg0));
    eio->menuUpdateText(page, 9, getHexString(4, r.dbg1));
    eio->menuUpdateValue(page, 10, r.operatingHours);
    eio->menuUpdateValue(page, 11, r.powerOnHours);
    eio->menuUpdateValue(page, 12, r.status);
    eio->menuUpdateValue(page, 13, r.speed);
    eio->menuUpdateValue(page, 14, r.ubvr);
    eio->menuUpdateValue(page, 15, r.ubecu);
    return true;
}
