/*
 * Runs one cycle of the built display and gives other tasks locked access to it. In a cycle the
 * elements pass changed channel values to the engine bridge, then the reset channel, alarms and
 * menu are served and the bridge is flushed. A page request only stores a number, which a later
 * cycle picks up and carries out. Menu clicks take a separate path: a trigger sets a flag and
 * lists a countdown, which display_10ms runs down until it clears the flag. The display pointer
 * and the click list have a mutex each, and the two are not held together here.
 */
#include "display/display.h"

#include <list>
#include <mutex>

#include "display/display_ctrl.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/display_internal.h"
#include "display/display_test_seams.h"
#include "display/menu/display_alarms.h"
#include "display/menu/display_menu.h"
#include "display/scrndrv.h"
#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"

namespace display_internal {

// disp is read by other tasks (display control, the shell) while the display task may delete
// it: every use from outside and every change holds dispLock.
std::mutex dispLock;
Display* disp = nullptr;

}  // namespace display_internal

using display_internal::disp;
using display_internal::dispLock;

namespace {

constexpr int MENU_ITEMS_MAX = 200;

std::atomic<DisplayCallback> m_callBackPageSwitched{nullptr};
std::atomic<DisplayCallback> m_callBackResetAlarm{nullptr};
std::atomic<int32_t> B_menuItem_cnt{0};
struct MenuReq {
    int32_t idx;
    // Calls of display_10ms still to pass before the flag is cleared.
    int32_t remaining;
};
std::mutex reqLock;
std::list<MenuReq> menuItem_reqList;

int32_t roundHalfAway(double v) {
    return static_cast<int32_t>(dl::round(v));
}

}  // namespace

// ---- DisplayElement, Display at run time ----------------------------------------------------

void DisplayElement::updateInput(DisplayData* in, float& last, uint8_t& changed, int32_t& timeout,
                                 bool visible, int which) {
    if (in == nullptr) {
        return;
    }
    if (in->getMeasUpdateState() == 0) {
        // A timeout of -1 switches the monitoring off: the input may stay without data for good
        // and the last value sent stands.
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
    // The flag is only set here and cleared only after sending, so a change that happens while the
    // element is hidden goes out once it is visible.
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

// Makes the next visible update send all three inputs even if their values are the same as before.
void DisplayElement::resetUpdate() {
    valueChanged = popupChanged = colourChanged = 1;
}

void Display::cyclicCall() {
    if (pageInput != nullptr) {
        pageInput->updateData();
    }
    if (brightnessInput != nullptr) {
        brightnessInput->updateData();
    }
    // Read once, so a page request from another task during the cycle waits for the next one
    // instead of mixing two pages.
    const int32_t want = actPage.load();
    const bool changed = shownPage != want;
    if (!changed) {
        for (DisplayElement* e = firstElement; e != nullptr; e = e->next) {
            // Page 0 elements belong to every page. Hidden elements are updated too, which keeps
            // their timeouts and change flags running.
            e->update(e->page == 0 || e->page == shownPage);
        }
    } else {
        shownPage = want;
        // Painting stays off until the new page's values are flushed and the page is set, so
        // paintOn must remain the last step.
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
        // Only a rising edge counts: the previous cycle must have been valid and inactive. A
        // channel that is already active when it first becomes valid resets nothing.
        if (resetValid != 0 && resetActive == 0 && active != 0) {
            if (alarms != nullptr) {
                alarms->resetAlarms();
            }
            // The pointer is copied before the test, so another task clearing the callback in
            // between cannot lead to a call through null.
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
    // Pages run from 1 to maxPage, and an empty model still gives 1. With maxPage 5, a request for
    // 7 stores 5 and one for 0 stores 1, so nextPage and prevPage stop at the ends instead of
    // wrapping.
    const int32_t mx = maxPage < 1 ? 1 : maxPage;
    actPage.store(page < 1 ? 1 : (page > mx ? mx : page));
}

void Display::nextPage() {
    setActPage(actPage.load() + 1);
}

void Display::prevPage() {
    setActPage(actPage.load() - 1);
}

// Returns 0 and zeroes the outputs without an input. A result of 1 only means that the channel
// exists; whether its value is usable is told by valid. Either pointer may be null.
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

void display_10ms() {
    {
        std::lock_guard<std::mutex> g(reqLock);
        for (auto it = menuItem_reqList.begin(); it != menuItem_reqList.end();) {
            // The test comes before the decrement: a count of 10 survives ten calls and the flag
            // is cleared on the eleventh.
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
    // The count is 0 until display_setMenuItemCount was called, so earlier triggers are refused.
    if (idx < 0 || idx >= B_menuItem_cnt.load()) {
        return 0;
    }
    std::lock_guard<std::mutex> g(reqLock);
    for (MenuReq& r : menuItem_reqList) {
        if (r.idx == idx) {
            // A repeated click restarts the countdown; a second entry for the same index would let
            // the older one clear the flag too early.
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
    // Set only after the entry is in the list, since a flag without an entry would never be
    // cleared by display_10ms.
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
    // This count is the upper bound for the index check in displayMenuTrigger, so it is kept
    // within 0 to 200.
    B_menuItem_cnt.store(count < 0 ? 0 : count);
}

void displaySwitchPage(int32_t page) {
    std::lock_guard<std::mutex> g(dispLock);
    if (disp != nullptr) {
        disp->setActPage(page);
    }
}

int32_t displayPageCount() {
    std::lock_guard<std::mutex> g(dispLock);
    return disp != nullptr ? disp->getMaxPage() : 0;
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

// Without a display the outputs are left untouched, whereas a display without a page input sets
// them to 0; both return 0.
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
    // Without a display the level is 95 for any index.
    return disp != nullptr ? disp->calcBrightness(index) : 95;
}

uint8_t display_started() {
    std::lock_guard<std::mutex> g(dispLock);
    return disp != nullptr ? disp->started() : 0;
}

// Returns the callback set before, so that a caller can put it back; null switches the
// notification off.
DisplayCallback displaySetCallbackPageSwitched(DisplayCallback cb) {
    return m_callBackPageSwitched.exchange(cb);
}

DisplayCallback displaySetCallbackResetAlarm(DisplayCallback cb) {
    return m_callBackResetAlarm.exchange(cb);
}

// The display replaced is not deleted here and stays with its owner. The lock is released before
// the wake-up, so that a woken task does not run into it.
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

// f runs with dispLock held and must not call the functions here that take it, as the mutex is not
// recursive and the task would block itself. It must cope with a null display and not keep the
// pointer after returning.
void display_with(void (*f)(Display* d, void* ctx), void* ctx) {
    std::lock_guard<std::mutex> g(dispLock);
    f(disp, ctx);
}
