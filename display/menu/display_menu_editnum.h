// The numeric editor of a menu setting: selecting its entry either toggles a 0/1 setting at once
// or opens a popup in which the driver changes the number digit by digit with the menu's up,
// down and select keys and then confirms or discards it. The setting itself is only ever read
// and written through the editor's value accessor.
#pragma once

#include <cstdint>

#include "display/menu/display_menu.h"

class BaseValueAccessor;

enum enum_menu_editnum_cur_t : int32_t {
    MENU_EDITNUM_LEAVE = 0,
    MENU_EDITNUM_CHANGING = 1,
    MENU_EDITNUM_CHOSEN = 2,
    MENU_EDITNUM_CONFIRM_STORE = 3,
    MENU_EDITNUM_CONFIRM_DISCARD = 4,
};

class DisplayMenuEditNum : public DisplayMenuElement, public DisplayMenuKeyCatcher {
  public:
    // Owns accessor from now on.
    DisplayMenuEditNum(DisplayMenu& menu, const char* title, BaseValueAccessor* accessor,
                       float minimum, float maximum, int32_t decimals, DisplayEIO* bridge);
    ~DisplayMenuEditNum() override;

    void activate();
    bool keyPressed(menuKeyType_e key) override;
    void keyUp();
    void keyDown();
    void keySelect();
    void digitUp();
    void digitDown();
    void consolidateNumber(double value);
    int32_t pixelPos() const;
    int32_t stringPos() const;
    static int32_t digitCount(double value);
    double getValue() const;
    void updatePopUp();
    void exit();

    enum_menu_editnum_cur_t cursorMode() const { return cursor; }
    int32_t cursorDigit() const { return digit; }
    const char* numberText() const { return number; }
    const char* leadingZeros() const { return zeros; }
    bool toggleMode() const { return toggle; }
    bool isOpen() const { return open; }
    float minimum() const { return min; }
    float maximum() const { return max; }

  private:
    void changeDigit(bool up);
    void moveKey(bool up);
    void close();

    char title[255] = {};
    enum_menu_editnum_cur_t cursor = MENU_EDITNUM_CHOSEN;
    int32_t digit = 0;
    int32_t onesPos = 689;
    int32_t intWidth = 1;
    int32_t fracDigits = 0;
    int32_t digits = 1;
    float min = 0.0f;
    float max = 0.0f;
    bool changed = false;
    char number[255] = {};
    char zeros[255] = {};
    bool toggle = false;
    BaseValueAccessor* accessor = nullptr;
    bool open = false;
    // Limits that are NaN leave the editor unusable (it never opens).
    bool usable = true;
};
