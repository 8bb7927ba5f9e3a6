/*
 * Keeps the number being edited as text: activate reads the accessor, consolidateNumber clamps the
 * value and prints it into number, and getValue parses it back whenever arithmetic is needed.
 * While the popup is open, keys arrive through the menu's key catcher and drive a small state
 * machine held in cursor and digit. Key handling that stays in the popup ends in updatePopUp,
 * which sends the whole state to the display. The accessor is written only by a toggle or by a
 * confirmed store; exit drops the edit and gives the keys back to the menu.
 */
#include "display/menu/display_menu_editnum.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "display/display_eio.h"
#include "display/menu/value_accessor.h"
#include "frame/syslogx.h"

namespace {

constexpr int32_t kDigitPitch = 47;
constexpr int32_t kLastDecimalPos = 689;
constexpr int32_t kOnesWithDecimals = 673;

}  // namespace

DisplayMenuEditNum::DisplayMenuEditNum(DisplayMenu& owner, const char* text, BaseValueAccessor* acc,
                                       float minimum, float maximum, int32_t dec,
                                       DisplayEIO* bridge)
    : DisplayMenuElement(owner, bridge), accessor(acc) {
    snprintf(title, sizeof title, "%s", text != nullptr ? text : "");
    fracDigits = dec < 0 ? 0 : (dec > 9 ? 9 : dec);
    // Limits that cannot bound a number make an editor that never opens; inverted ones are put
    // in order.
    if (std::isnan(minimum) || std::isnan(maximum)) {
        syslogx(LOG_ERR_P, "UIM: editor '%.64s' has no valid limits, disabled", title);
        usable = false;
        minimum = maximum = 0.0f;
    } else if (minimum > maximum) {
        std::swap(minimum, maximum);
    }
    min = minimum;
    max = maximum;
    // With decimals, the ones digit moves one pitch left per decimal: for two decimals it is 673 -
    // 94 = 579, while the tenths sit at 642, leaving extra room for the decimal point.
    onesPos = fracDigits == 0 ? kLastDecimalPos : kOnesWithDecimals - kDigitPitch * fracDigits;
    const int32_t a = digitCount(min), b = digitCount(max);
    // The wider limit decides how many integer positions the cursor can reach; -5 to 120 gives 3.
    intWidth = a > b ? a : b;
    toggle = fracDigits == 0 && min == 0.0f && max == 1.0f;
}

DisplayMenuEditNum::~DisplayMenuEditNum() {
    delete accessor;
}

// Counts integer digits without the sign: 0.5 gives 1, -120.7 gives 3. The cap of 40 also ends the
// loop for an infinite value, which division never makes smaller.
int32_t DisplayMenuEditNum::digitCount(double value) {
    double v = std::fabs(std::trunc(value));
    int32_t n = 1;
    while (v >= 10.0 && n < 40) {
        v /= 10.0;
        ++n;
    }
    return n;
}

void DisplayMenuEditNum::activate() {
    if (accessor == nullptr || !usable) {
        return;
    }
    const double v = accessor->get();
    if (toggle) {
        accessor->set(v == 0.0 ? 1.0 : 0.0);
        return;
    }
    consolidateNumber(v);
    // Counted again from the printed text because rounding can add a digit: 9.96 with one decimal
    // becomes "10.0", so the cursor must start on digit 2.
    digits = digitCount(getValue());
    digit = digits;
    cursor = MENU_EDITNUM_CHOSEN;
    changed = false;
    open = true;
    updatePopUp();
    menu.setKeyCatcher(this);
}

void DisplayMenuEditNum::consolidateNumber(double value) {
    // A stored value that is no number shows as the minimum.
    if (std::isnan(value) || value < min) {
        value = min;
    } else if (value > max) {
        value = max;
    }
    digits = digitCount(value);
    snprintf(number, sizeof number, "%.*f", static_cast<int>(fracDigits), value);
    // The padding fills up to the widest integer part plus decimals and point: with a maximum of
    // 250 and one decimal the width is 5, so "7.5" gets "00". A minus sign uses up one of these
    // places.
    const int32_t width = intWidth + fracDigits + (fracDigits != 0 ? 1 : 0);
    int32_t missing = width - static_cast<int32_t>(strlen(number));
    if (missing < 0) {
        missing = 0;
    }
    memset(zeros, '0', static_cast<size_t>(missing));
    zeros[missing] = '\0';
}

double DisplayMenuEditNum::getValue() const {
    return strtod(number, nullptr);
}

// Positions count from the decimal point: 1 is the ones digit, 2 the tens, -1 the tenths. 0 means
// no digit is selected and yields -1.
int32_t DisplayMenuEditNum::pixelPos() const {
    if (digit == 0) {
        return -1;
    }
    if (digit < 0) {
        return kLastDecimalPos - kDigitPitch * (fracDigits + digit);
    }
    return onesPos - kDigitPitch * (digit - 1);
}

// Index into number of the selected digit. In "12.34", digit 1 gives 1 and digit -1 gives 3. A
// position among the leading zeros can give a negative index, so callers must check the range.
int32_t DisplayMenuEditNum::stringPos() const {
    const auto len = static_cast<int32_t>(strlen(number));
    if (fracDigits == 0) {
        return len - 1 - (digit - 1);
    }
    return len - 1 - (digit + fracDigits);
}

bool DisplayMenuEditNum::keyPressed(menuKeyType_e key) {
    switch (key) {
        case MENU_KEY_UP:
            keyUp();
            return false;
        case MENU_KEY_DOWN:
            keyDown();
            return false;
        case MENU_KEY_SELECT:
            keySelect();
            return false;
        // Closing discards a changed number without asking for confirmation.
        case MENU_KEY_CLOSE:
            exit();
            return true;
        default:
            return true;
    }
}

void DisplayMenuEditNum::keyUp() {
    moveKey(true);
}

void DisplayMenuEditNum::keyDown() {
    moveKey(false);
}

// Up moves the cursor left (toward the higher digits) and raises a digit; down the opposite.
// Leaving the digits on one side comes back on the other.
void DisplayMenuEditNum::moveKey(bool up) {
    switch (cursor) {
        case MENU_EDITNUM_CHOSEN:
            if (up) {
                // Position 0 does not exist, so the cursor steps directly between ones and tenths.
                digit = digit == -1 ? 1 : digit + 1;
            } else {
                digit = digit == 1 ? -1 : digit - 1;
            }
            if (digit > intWidth || digit < -fracDigits || digit == 0) {
                cursor = MENU_EDITNUM_LEAVE;
                digit = 0;
            }
            break;
        case MENU_EDITNUM_LEAVE:
            cursor = MENU_EDITNUM_CHOSEN;
            digit = !up ? intWidth : (fracDigits != 0 ? -fracDigits : 1);
            break;
        case MENU_EDITNUM_CHANGING:
            // Set by any up or down press on a digit, even if the number ends up as it was, so
            // leaving then asks for confirmation.
            changed = true;
            changeDigit(up);
            break;
        case MENU_EDITNUM_CONFIRM_STORE:
        case MENU_EDITNUM_CONFIRM_DISCARD:
            // Both keys move between storing and discarding.
            cursor = cursor == MENU_EDITNUM_CONFIRM_STORE ? MENU_EDITNUM_CONFIRM_DISCARD
                                                          : MENU_EDITNUM_CONFIRM_STORE;
            break;
    }
    updatePopUp();
}

void DisplayMenuEditNum::keySelect() {
    switch (cursor) {
        case MENU_EDITNUM_CHOSEN:
            cursor = MENU_EDITNUM_CHANGING;
            updatePopUp();
            break;
        case MENU_EDITNUM_CHANGING:
            cursor = MENU_EDITNUM_CHOSEN;
            updatePopUp();
            break;
        case MENU_EDITNUM_LEAVE:
            if (!changed) {
                exit();
            } else {
                cursor = MENU_EDITNUM_CONFIRM_STORE;
                updatePopUp();
            }
            break;
        case MENU_EDITNUM_CONFIRM_STORE:
            // Stores the number as displayed, rounded to the shown decimals. The accessor is not
            // null here because activate opens no popup without one.
            accessor->set(getValue());
            exit();
            break;
        case MENU_EDITNUM_CONFIRM_DISCARD:
            exit();
            break;
    }
}

void DisplayMenuEditNum::digitUp() {
    changeDigit(true);
}

void DisplayMenuEditNum::digitDown() {
    changeDigit(false);
}

void DisplayMenuEditNum::changeDigit(bool up) {
    double x = getValue();
    const int32_t c = digitCount(x);
    const int32_t at = stringPos();
    const char under = at >= 0 && at < static_cast<int32_t>(strlen(number)) ? number[at] : '0';
    const double step = std::pow(10.0, digit - 1);
    // A position above the number, or a leading zero in the ones place, takes its sign from the
    // key: at the tens, up turns -5 into 15 and down turns 5 into -15, before clamping.
    if (digit > c || (digit == c && under == '0')) {
        x = up ? std::fabs(x) + step : -std::fabs(x) - step;
    } else if (digit == c) {
        // The highest digit uses plain arithmetic, so it can carry or vanish: at the tens, 95 goes
        // up to 105 and 15 goes down to 5.
        x = up ? x + step : x - step;
    } else if (under >= '0' && under <= '9') {
        // Inner and decimal digits turn round without carry.
        number[at] = up ? (under == '9' ? '0' : static_cast<char>(under + 1))
                        : (under == '0' ? '9' : static_cast<char>(under - 1));
        x = getValue();
    }
    // Clamping after every step keeps the text within the limits: with a maximum of 200, raising
    // the hundreds of 195 gives 200.
    consolidateNumber(x);
}

void DisplayMenuEditNum::updatePopUp() {
    eio->menuShowEditNum(title, number, zeros, pixelPos(), static_cast<uint8_t>(cursor));
}

void DisplayMenuEditNum::close() {
    if (open) {
        eio->menuShowEditNum("", "", "", 0, 0);
        open = false;
    }
}

void DisplayMenuEditNum::exit() {
    close();
    menu.resetKeyCatcher();
}
