// The scale shared by the bar graphs and the gauges: the tick list ("|" entries of
// "position;value;label"), the ranges of a linear or piecewise scale, value to position (pixels
// along a bar, or degrees round a dial) and the colour areas of ticks.
#pragma once

#include <cstdint>
#include <vector>

#include "hmi/hm_application.h"

namespace widget {

inline constexpr uint32_t kMaxTicks = 50;

struct Tick {
    float pos;  // percent while parsing, then along the axis
    float value;
    char* label;  // owned, or null
    uint8_t area;
};

struct Range {
    float start, from, to, range, span, inv;
};

// What a scale is built from.
struct ScaleLayout {
    float value_min = 0, value_max = 100;
    float lower = 0, upper = 0;     // effective thresholds (+/- infinity when off)
    uint8_t tick_mode = 0;          // 3: piecewise through the tick positions
    float length = 0;               // axis length (pixels, or the angle span in degrees)
    float origin = 0;               // axis position of the scale's start
    bool reversed = false;          // the scale runs from origin + length back (bars: orientation)
    float end_inset = 1;            // the last position is origin + length - end_inset (pixels: 1)
    float placed_percent = 1;       // a position field times this gives its percent
    bool empty_value_zero = false;  // an entry without a value reads as 0 (else it is left out)
};

class Scale {
  public:
    Scale() = default;
    Scale(const Scale&) = delete;
    Scale& operator=(const Scale&) = delete;
    ~Scale() { clear(); }
    void clear();
    // Parses the tick list (at most 50 ticks in scale, sorted, equal values dropped) and builds
    // the ranges; logs "<widget>: More than 50 ticks are not supported!" when entries remain.
    void build(const ScaleLayout& layout, const char* list, const char* widget,
               hm_application_t* app);
    // The axis position of a value: +/- infinity beyond the scale's ends, -1 for a value that no
    // piecewise range covers; a NaN value counts as value_min.
    float position(float value) const;
    // The percent of a value on the linear scale; -1 outside it or on an empty scale.
    float linear_percent(float value) const;
    const std::vector<Tick>& ticks() const { return ticks_; }
    const std::vector<Range>& ranges() const { return ranges_; }
    const ScaleLayout& layout() const { return layout_; }

  private:
    ScaleLayout layout_{};
    std::vector<Tick> ticks_;
    std::vector<Range> ranges_;
};

// The colour area of a mark at axis position p between the threshold positions pl and pu.
int32_t mark_area(float p, float pl, float pu, bool reversed);

}  // namespace widget
