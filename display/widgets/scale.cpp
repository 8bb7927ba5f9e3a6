/*
 * Turns a tick list and a value range into axis positions. build() parses, sorts and colours the
 * ticks, converts their percents into positions and lays ranges between them; position()
 * afterwards only looks up the range that holds a value, so it depends on the last build().
 */
#include "display/widgets/scale.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "hmi/hme_log.h"

namespace widget {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The fields of one entry split at ";", empty fields kept.
std::vector<std::string> fields(const std::string& entry) {
    // Holds at least one field on return, even for an empty entry, which is why build() may read
    // f[0] unchecked.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = entry.find(';', start);
        out.push_back(entry.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return out;
        }
        start = end + 1;
    }
}

// A decimal number field; false when it is empty or no number.
bool number(const std::string& text, float* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtof() stops at the first character that does not fit, so "12 km" reads as 12.
    const float v = strtof(text.c_str(), &end);
    if (end == text.c_str()) {
        return false;
    }
    *out = v;
    return true;
}

// inv is 0 for a range without extent, which makes position() return its start. For values 0 to 50
// from 90 over 135 degrees inv is 0.02, and 25 lands on 90 + 25 * 135 * 0.02 = 157.5.
Range range(float start, float from, float to, float span) {
    const float r = to - from;
    return Range{start, from, to, r, span, r != 0.0f ? 1.0f / r : 0.0f};
}

}  // namespace

// Tick has no destructor, so the labels are freed before the vector forgets them.
void Scale::clear() {
    for (Tick& t : ticks_) {
        free(t.label);
    }
    ticks_.clear();
    ranges_.clear();
}

float Scale::linear_percent(float value) const {
    const float span = layout_.value_max - layout_.value_min;
    if (!(span > 0.0f) || value < layout_.value_min || value > layout_.value_max) {
        return -1.0f;
    }
    return (value - layout_.value_min) * (100.0f / span);
}

// list must not point at a label of this scale, since clear() frees those before the list is read.
void Scale::build(const ScaleLayout& layout, const char* list, const char* widget,
                  hm_application_t* app) {
    clear();
    layout_ = layout;
    const std::string text = list != nullptr ? list : "";
    size_t start = 0;
    bool more = false;
    uint32_t taken = 0;  // entries in scale, equal values included
    while (list != nullptr && start <= text.size()) {
        const size_t end = text.find('|', start);
        const std::string entry = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        // Tested before parsing, so any entry left over brings the warning, whatever it holds.
        if (taken == kMaxTicks) {
            more = true;
            break;
        }
        const std::vector<std::string> f = fields(entry);
        Tick t{-1.0f, 0.0f, nullptr, 1};
        float pos = 0;
        const bool placed = number(f[0], &pos);
        // An entry without a value has nothing to place or colour: it is left out.
        const bool hasValue = f.size() >= 2 && number(f[1], &t.value);
        if (!hasValue && layout.empty_value_zero) {
            t.value = 0;
        }
        if ((!hasValue && !layout.empty_value_zero) || t.value < layout.value_min ||
            t.value > layout.value_max) {
            continue;
        }
        ++taken;
        t.pos =
            placed && layout.tick_mode >= 3 ? pos * layout.placed_percent : linear_percent(t.value);
        // Both thresholds are inclusive: with 20 and 80, a value of 80 gives 2, 50 gives 1 and 20
        // gives 0.
        t.area = t.value >= layout.upper ? 2 : t.value <= layout.lower ? 0 : 1;
        if (f.size() > 2) {
            t.label = strdup(f[2].c_str());
        }
        // In value order; a value already there keeps its first tick.
        size_t at = ticks_.size();
        bool dup = false;
        for (size_t i = 0; i < ticks_.size(); ++i) {
            if (ticks_[i].value == t.value) {
                dup = true;
                break;
            }
            if (ticks_[i].value > t.value) {
                at = i;
                break;
            }
        }
        if (dup) {
            free(t.label);
            continue;
        }
        ticks_.insert(ticks_.begin() + static_cast<long>(at), t);
    }
    if (more) {
        hme_app_log(app, 1, "%s: More than %u ticks are not supported!", widget, kMaxTicks);
    }
    const float len = layout.length;
    const float dir = layout.reversed ? -1.0f : 1.0f;
    // A reversed axis starts at its far end: with origin 0, length 200 and end_inset 1, first is
    // 199 and a tick at 25 percent lies at 149.
    const float first = layout.reversed ? layout.origin + len - layout.end_inset : layout.origin;
    for (Tick& t : ticks_) {
        t.pos = first + dir * t.pos * len * 0.01f;
    }
    const float last = layout.reversed ? layout.origin : layout.origin + len - layout.end_inset;
    // Joins neighbouring ticks and fills up to both ends. One tick of value 20 at 50 percent, on a
    // scale 0 to 100 of length 200 without inset, maps 0 to 20 onto the first 100 and 20 to 100
    // onto the rest, so 60 lies at 150.
    if (layout.tick_mode == 3 && !ticks_.empty()) {
        if (ticks_.front().value > layout.value_min) {
            ranges_.push_back(
                range(first, layout.value_min, ticks_.front().value, ticks_.front().pos - first));
        }
        for (size_t i = 0; i + 1 < ticks_.size(); ++i) {
            ranges_.push_back(range(ticks_[i].pos, ticks_[i].value, ticks_[i + 1].value,
                                    ticks_[i + 1].pos - ticks_[i].pos));
        }
        if (ticks_.back().value < layout.value_max) {
            ranges_.push_back(range(ticks_.back().pos, ticks_.back().value, layout.value_max,
                                    last - ticks_.back().pos));
        }
    } else {
        ranges_.push_back(range(first, layout.value_min, layout.value_max, dir * len));
    }
}

float Scale::position(float value) const {
    if (std::isnan(value)) {
        value = layout_.value_min;
    }
    if (value < layout_.value_min) {
        return layout_.reversed ? kInf : -kInf;
    }
    if (value > layout_.value_max) {
        return layout_.reversed ? -kInf : kInf;
    }
    // The ranges are in value order, so the first whose end reaches the value is taken; a value on
    // a joint belongs to the lower one.
    for (const Range& r : ranges_) {
        if (r.to >= value) {
            return r.start + (value - r.from) * r.span * r.inv;
        }
    }
    return -1.0f;
}

// Fits the signs of position(): an upper threshold beyond the scale is +infinity on a normal axis
// and -infinity on a reversed one, and no mark reaches either.
int32_t mark_area(float p, float pl, float pu, bool reversed) {
    if (reversed) {
        return p <= pu ? 2 : p >= pl ? 0 : 1;
    }
    return p >= pu ? 2 : p <= pl ? 0 : 1;
}

}  // namespace widget
