// Vector shapes on controls: the plug-in "poly" registers the render extensions "poly" and
// "path" (polylines, closed loops, filled polygons and dashed polylines through a points text),
// the plug-in "circle" the render extension "circle" (discs, rings, wedges and ellipses).
#pragma once

#include <cstdint>
#include <vector>

struct hm_plugin_t;

int hme_plugin_poly(hm_plugin_t* descriptor);
int hme_plugin_circle(hm_plugin_t* descriptor);

// The points text ("x:y x:y ..."): the (x, y) pairs it gives, repeated points dropped.
std::vector<float> hm_poly_parse_points(const char* text);
// The dashes a pattern cuts from the polyline through points (x, y pairs), going on around the
// corners: x0, y0, x1, y1 per dash. A pattern with a length of 0 or below gives none.
std::vector<float> hm_poly_dash_segments(const std::vector<float>& points,
                                         const std::vector<float>& pattern);
// The dash values of a "dash" text ("10,5"); empty when the text has no ",".
std::vector<float> hm_poly_parse_dash(const char* text);
