// Whole-pixel work of the graphics driver handed straight to the compositor under cairo (pixman).
#pragma once

#include "platform/gfx/d2_driver_exec_internal.h"
#include "platform/gfx/d2_driver_internal.h"

namespace d2detail {

struct Span {
    int x1, y1, x2, y2;  // inclusive; empty when x2 < x1 or y2 < y1
    bool empty() const { return x2 < x1 || y2 < y1; }
    int w() const { return x2 - x1 + 1; }
    int h() const { return y2 - y1 + 1; }
};

// The clip of a command inside its target, cut to a rectangle of whole pixels.
Span clipped(const Command& c, double x, double y, double w, double h);

// Draws the command without cairo where the compositor gives the same pixels; false when it
// must go through cairo.
bool fastPath(Executor& ex, const Command& c);

}  // namespace d2detail
