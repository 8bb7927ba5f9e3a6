/*
 * Draws polygons, paths and circles on controls and registers them as render extensions. Parsing
 * fills a state kept in the extension's data, and rendering turns that state into render manager
 * paths when they are first needed and keeps them for later passes. The state remembers which
 * render manager made them, because they must be freed through the same one; new points or another
 * manager drop them. Copying takes over the settings but not the cached paths. The public text
 * parsers and the dash cutter work on plain float vectors and need no render manager.
 */
#include "hmi/model/hm_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmi/hm_application.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"

namespace {

// A number of the points text: blanks and tabs, an optional "-", decimal digits accumulated as
// a signed 16-bit value. *p does not move when nothing could be read.
int16_t read_number(const char** p, const char* end) {
    const char* s = *p;
    while (s < end && (*s == ' ' || *s == '\t'))
        ++s;
    bool negative = false;
    if (s < end && *s == '-') {
        negative = true;
        ++s;
    }
    int16_t v = 0;
    while (s < end && *s >= '0' && *s <= '9') {
        // The cast wraps with each digit, so 40000 is read as -25536.
        v = static_cast<int16_t>(v * 10 + (*s - '0'));
        ++s;
    }
    *p = s;
    return negative ? static_cast<int16_t>(-v) : v;
}

// Passes over one separator without checking which character it is, so a colon, a comma or a blank
// between numbers works alike.
void skip_one(const char** p, const char* end) {
    if (*p < end)
        ++*p;
}

int box_size(uint32_t v, int own) {
    return v == HM_REXT_FOLLOW ? own : static_cast<int>(v);
}

// ---------------------------------------------------------------------------------------------
// poly and path

struct poly_segment {
    // One dash as an open path of two points; the list keeps the dashes in drawing order.
    float x0, y0, x1, y1;
    hm_path_t* path;
    poly_segment* next;
};

// count is in points, so points holds 2 * count floats. path and segments are caches that
// poly_render fills, one for the solid line and one for the dashes. dash_text is kept so that a
// copy can build its own pattern.
struct poly_state {
    float* points;
    hm_path_t* path;
    int32_t count;
    float cx, cy;
    int32_t kind;   // 0 open, 1 closed, 2 filled
    uint32_t fill;  // 2 fill, 6 fill and outline
    poly_segment* segments;
    uint32_t outline;
    char* dash_text;
    float* dash;
    int32_t dash_count;
    uint32_t antialias;
    uint32_t dashed;
    // The render manager that made path and segments (the one they go back to).
    hm_rendermgr_t* owner;
};

// Ids below 12 belong to the common arguments, and poly_parse passes those on.
const hm_arg_desc_t kPolyArgs[] = {
    HM_REXT_COMMON_ARGS,      {12, "style", "1s0"},        {13, "points", "1s0"},
    {14, "antialias", "4u1"}, {15, "outlinecolor", "4u1"}, {16, "centerx", "4u1"},
    {17, "centery", "4u1"},   {18, "dash", "1s0"},         {0, nullptr, nullptr}};

// The path goes back to its manager before the node holding it is freed. The list ends up empty,
// so a repeated call does nothing.
void free_segments(poly_state* st) {
    while (st->segments) {
        poly_segment* next = st->segments->next;
        if (st->owner)
            st->owner->path_free(st->segments->path);
        free(st->segments);
        st->segments = next;
    }
}

// The null pointer makes the next solid render create the path again.
void free_path(poly_state* st) {
    if (st->path && st->owner)
        st->owner->path_free(st->path);
    st->path = nullptr;
}

// The old pattern goes first, so a refused text leaves no dashes and poly_render draws the line
// solid.
void set_dash(poly_state* st, const char* text) {
    free(st->dash);
    st->dash = nullptr;
    st->dash_count = 0;
    const std::vector<float> values = hm_poly_parse_dash(text);
    // A length of 0 or below would never move along the line: such a pattern is refused.
    if (values.empty() || *std::min_element(values.begin(), values.end()) <= 0)
        return;
    st->dash = static_cast<float*>(malloc(values.size() * sizeof(float)));
    if (!st->dash)
        return;
    std::copy(values.begin(), values.end(), st->dash);
    st->dash_count = static_cast<int32_t>(values.size());
}

void poly_parse(uint32_t index, void* value, hm_renderext_t* r) {
    auto* st = static_cast<poly_state*>(r->data);
    if (index < 12 || !st) {
        hm_renderext_common_parse(index, value, r);
        return;
    }
    uint32_t u = 0;
    if (index >= 14 && index <= 17)
        memcpy(&u, value, 4);
    switch (index) {
        case 12: {
            const char* s = static_cast<const char*>(value);
            // Cleared for each style word and set again by "dash" alone. An unknown word leaves
            // kind and fill as they were.
            st->dashed = 0;
            if (strcmp(s, "fill") == 0) {
                st->kind = 2;
                st->fill = 2;
            } else if (strcmp(s, "line") == 0) {
                st->kind = 0;
            } else if (strcmp(s, "loop") == 0) {
                st->kind = 1;
            } else if (strcmp(s, "filloutline") == 0) {
                st->kind = 2;
                st->fill = 6;
            } else if (strcmp(s, "dash") == 0) {
                st->kind = 0;
                st->dashed = 1;
            }
            break;
        }
        case 13: {
            // The path and the dashes were built from the old points, so they are dropped with
            // them and built again on the next render.
            if (st->points) {
                free_path(st);
                free_segments(st);
                free(st->points);
                st->points = nullptr;
                st->count = 0;
            }
            const std::vector<float> pts = hm_poly_parse_points(static_cast<const char*>(value));
            if (!pts.empty()) {
                st->points = static_cast<float*>(malloc(pts.size() * sizeof(float)));
                if (st->points) {
                    std::copy(pts.begin(), pts.end(), st->points);
                    st->count = static_cast<int32_t>(pts.size() / 2);
                }
            }
            ++r->changes;
            break;
        }
        case 14:
            st->antialias = u;
            break;
        case 15:
            st->outline = u;
            break;
        case 16:
            // The bits arrive as unsigned but are taken as signed: 0xFFFFFFFE becomes -2 and not
            // 4294967294, so the centre may lie left of the origin.
            st->cx = static_cast<float>(static_cast<int32_t>(u));
            break;
        case 17:
            st->cy = static_cast<float>(static_cast<int32_t>(u));
            break;
        case 18: {
            // Copied before the old text is freed, so a failed allocation keeps the previous text
            // and pattern. The cut dashes follow the old pattern and must go; the solid path does
            // not depend on it and stays.
            char* copy = strdup(static_cast<const char*>(value));
            if (!copy)
                break;
            free(st->dash_text);
            st->dash_text = copy;
            free_segments(st);
            set_dash(st, copy);
            ++r->changes;
            break;
        }
        default:
            break;
    }
}

// Expects an empty list, since the first node overwrites st->segments. If a node cannot be
// allocated, the dashes made so far stay and are drawn.
void build_segments(hm_rendermgr_t* rm, poly_state* st) {
    const std::vector<float> pts(st->points, st->points + 2 * st->count);
    const std::vector<float> pattern(st->dash, st->dash + st->dash_count);
    const std::vector<float> dashes = hm_poly_dash_segments(pts, pattern);
    poly_segment** tail = &st->segments;
    for (size_t i = 0; i + 3 < dashes.size(); i += 4) {
        auto* seg = static_cast<poly_segment*>(calloc(1, sizeof(poly_segment)));
        if (!seg)
            return;
        seg->x0 = dashes[i];
        seg->y0 = dashes[i + 1];
        seg->x1 = dashes[i + 2];
        seg->y1 = dashes[i + 3];
        // The four floats from dashes[i] on are the start and end of one dash, passed as two
        // points.
        seg->path = rm->path_create(0, &dashes[i], 2, 1);
        *tail = seg;
        tail = &seg->next;
    }
}

// Draws from the cached paths, creating them when missing. Clip, translation and rotation centre
// belong to the render manager, so they are put back for whatever is drawn next. The change
// counter is reset once the shape was drawn; the early returns leave it alone.
void poly_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    auto* st = static_cast<poly_state*>(r->data);
    if (!st || !st->points || st->count == 0)
        return;
    if (st->owner && st->owner != rm) {  // drawn by another manager: its objects are not ours
        free_path(st);
        free_segments(st);
    }
    st->owner = rm;
    // A rotated shape can reach beyond its own area, so it is clipped to the control's whole
    // rectangle instead.
    const hm_rect_t area = r->rotation == 0 ? hm_renderext_area(r, c) : c->rect;
    hm_clip_save_t saved{};
    if (!hm_renderext_push_clip(rm, area, &saved))
        return;
    int tx = 0, ty = 0;
    rm->get_translation(&tx, &ty);
    // Points are relative to the control and shifted by the extension's offset, on top of the
    // translation in force. With a translation of 100, a control at 50 and an offset of 5, a point
    // at 10 lands on 165.
    rm->set_translation(tx + c->rect.x1 + r->x, ty + c->rect.y1 + r->y);
    rm->set_rotation_centre(st->cx, st->cy);
    // A dashed style without a usable pattern draws the line solid.
    const bool dashed = st->dashed && st->dash_count > 0;
    if (!dashed) {
        if (!st->path)
            st->path = rm->path_create(st->kind, st->points, static_cast<uint32_t>(st->count),
                                       st->fill | 1);
        rm->draw_path(st->path, r->color, st->outline);
    } else {
        if (!st->segments)
            build_segments(rm, st);
        for (poly_segment* s = st->segments; s; s = s->next)
            rm->draw_path(s->path, r->color, st->outline);
    }
    rm->set_rotation_centre(0, 0);
    rm->set_translation(tx, ty);
    hm_renderext_pop_clip(rm, &saved);
    r->changes = 0;
}

// Also empties the target of poly_copy. The pointers are set to null after the release, so a
// second call frees nothing twice.
void poly_free(hm_renderext_t* r) {
    auto* st = static_cast<poly_state*>(r->data);
    free_path(st);
    free_segments(st);
    free(st->dash);
    free(st->points);
    free(st->dash_text);
    st->dash = st->points = nullptr;
    st->dash_text = nullptr;
}

void poly_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    auto* d = static_cast<poly_state*>(dst->data);
    const auto* s = static_cast<const poly_state*>(src->data);
    // The target's own memory must go before the assignment overwrites its pointers. After the
    // assignment both states hold the same pointers, so the lines below replace each with a copy
    // or null; otherwise both states would free the same memory.
    poly_free(dst);
    *d = *s;
    d->path = nullptr;
    d->segments = nullptr;
    d->owner = nullptr;
    d->dash = nullptr;
    d->dash_count = 0;
    d->dash_text = s->dash_text ? strdup(s->dash_text) : nullptr;
    d->points = nullptr;
    d->count = 0;
    if (s->points && s->count > 0) {
        d->points = static_cast<float*>(malloc(2 * sizeof(float) * s->count));
        if (!d->points)
            return;
        memcpy(d->points, s->points, 2 * sizeof(float) * s->count);
        d->count = s->count;
    }
    if (s->dash_count > 0) {
        // The pattern is parsed anew from the copied text. A source with a pattern and a target
        // without one means that memory ran out, which is logged.
        if (d->dash_text)
            set_dash(d, d->dash_text);
        if (d->dash_count == 0)
            hme_app_log(dst->control ? dst->control->application : nullptr, 1,
                        "Could not create dash pattern\n");
    }
}

// The shapes keep nothing per layer: realizing and unrealizing do nothing.
void realize_op(hm_rendermgr_t*, hm_control_t*, hm_renderext_t*) {}

const hm_renderext_handler_t kPoly = {
    "poly",     sizeof(poly_state), kPolyArgs, poly_parse, poly_render,       realize_op,
    realize_op, poly_copy,          poly_free, nullptr,    {nullptr, nullptr}};
// Shares state, arguments and functions with poly; the name is the one difference.
const hm_renderext_handler_t kPath = {
    "path",     sizeof(poly_state), kPolyArgs, poly_parse, poly_render,       realize_op,
    realize_op, poly_copy,          poly_free, nullptr,    {nullptr, nullptr}};

// ---------------------------------------------------------------------------------------------
// circle

struct circle_state {
    // The cache is filled by draw_circle through the pointer it is given. It depends on the
    // arguments, the size and the manager, so a change in one of these drops it.
    int16_t outer_w, outer_h;
    int32_t kind;  // 2 fill, 4 outline
    float start, end;
    hm_path_t* cache;
    hm_rendermgr_t* owner;  // the render manager that made the cached ellipse
};

const hm_arg_desc_t kCircleArgs[] = {HM_REXT_COMMON_ARGS,
                                     {12, "type", "1s0"},
                                     {13, "start", "4f1"},
                                     {14, "end", "4f1"},
                                     {0, nullptr, nullptr}};

void drop_cache(circle_state* st) {
    if (st->cache && st->owner)
        st->owner->path_free(st->cache);
    st->cache = nullptr;
}

// Comparing the counter before and after covers the common arguments as well as the circle's own,
// so one test at the end decides about the cache. A type or angle set to the value it already has
// keeps the cached ellipse.
void circle_parse(uint32_t index, void* value, hm_renderext_t* r) {
    auto* st = static_cast<circle_state*>(r->data);
    const uint32_t before = r->changes;
    if (index < 12 || !st) {
        hm_renderext_common_parse(index, value, r);
    } else if (index == 12) {
        const char* s = static_cast<const char*>(value);
        const int32_t kind = strcmp(s, "fill") == 0 ? 2 : strcmp(s, "outline") == 0 ? 4 : st->kind;
        if (kind != st->kind) {
            st->kind = kind;
            ++r->changes;
        }
    } else if (index == 13 || index == 14) {
        float f;
        memcpy(&f, value, 4);
        float* field = index == 13 ? &st->start : &st->end;
        if (*field != f) {
            *field = f;
            ++r->changes;
        }
    }
    if (st && r->changes != before)
        drop_cache(st);
}

void circle_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    auto* st = static_cast<circle_state*>(r->data);
    if (!st)
        return;
    // The angles are put in rising order, at most one turn apart, with the end below 360 and the
    // start not below -360. So 300 to 450 becomes -60 to 90, and 0 to 360 becomes -360 to 0. Equal
    // angles draw nothing.
    float a0 = st->start, a1 = st->end;
    if (a1 - a0 == 0)
        return;
    if (a1 < a0)
        std::swap(a0, a1);
    // The cap has to come before the shifts: with a span of at most 360, raising a start below
    // -360 by a turn cannot push the end to 360 or beyond.
    if (a1 - a0 > 360)
        a1 = a0 + 360;
    while (a1 >= 360) {
        a0 -= 360;
        a1 -= 360;
    }
    while (a0 < -360) {
        a0 += 360;
        a1 += 360;
    }
    const int cw = c->rect.x2 - c->rect.x1 + 1, ch = c->rect.y2 - c->rect.y1 + 1;
    const int ow = box_size(r->width, cw), oh = box_size(r->height, ch);
    if (ow <= 0 || oh <= 0)
        return;
    st->outer_w = static_cast<int16_t>(ow);
    st->outer_h = static_cast<int16_t>(oh);
    const int dx = hm_renderext_calc_halign(r->halign, r->x, ow, cw);
    const int dy = hm_renderext_calc_valign(r->valign, r->y, oh, ch);
    // At least 1 pixel, but no more than half the smaller side: a width of 30 on a 40 by 20 box
    // becomes 10. On a side of 1 pixel the half is 0, and so is the line width.
    const int lw = std::min({std::max(1, static_cast<int>(r->linewidth)), ow / 2, oh / 2});
    hm_application_t* app = c->application;
    hme_app_log(app, 9, "line Width: %d", lw);
    hme_app_log(app, 9, "Outer Width/Height: %d/%d", ow, oh);
    // An ellipse made for the old size or by another manager cannot be used, so it goes back to
    // its maker while st->owner still names it.
    if ((r->resizes != 0 && st->cache) || (st->owner && st->owner != rm)) {
        drop_cache(st);
        r->resizes = 0;
    }
    // Set before drawing, because draw_circle may leave a new ellipse in the cache that has to be
    // freed through rm.
    st->owner = rm;
    const int x = c->rect.x1 + dx, y = c->rect.y1 + dy;
    // The corners are inclusive: a width of 20 from x 10 ends at 29.
    const hm_rect_t box{static_cast<int16_t>(x), static_cast<int16_t>(y),
                        static_cast<int16_t>(x + ow - 1), static_cast<int16_t>(y + oh - 1)};
    // A size that follows the control is passed as -1, while the box carries the actual pixels in
    // both cases.
    rm->draw_circle(static_cast<uint8_t>(r->alpha), r->width == HM_REXT_FOLLOW ? -1 : ow,
                    r->height == HM_REXT_FOLLOW ? -1 : oh, &box, r->color,
                    static_cast<uint32_t>(st->kind), a0, a1, static_cast<uint32_t>(lw), &st->cache);
}

void circle_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    auto* d = static_cast<circle_state*>(dst->data);
    // The old ellipse is released while its pointer is still known. The one named by the copied
    // state stays with the source, so the target forgets it.
    drop_cache(d);
    *d = *static_cast<const circle_state*>(src->data);
    d->cache = nullptr;
    d->owner = nullptr;
}

void circle_free(hm_renderext_t* r) {
    drop_cache(static_cast<circle_state*>(r->data));
}

const hm_renderext_handler_t kCircle = {
    "circle",   sizeof(circle_state), kCircleArgs, circle_parse, circle_render,     realize_op,
    realize_op, circle_copy,          circle_free, nullptr,      {nullptr, nullptr}};

// The list ends with a null entry. Handlers are passed by address, which stays valid because they
// are constants of static storage. Without a model manager nothing is registered and the result is
// -1.
int register_handlers(hm_application_t* app, const hm_renderext_handler_t* const* list) {
    hm_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
    if (!mm)
        return -1;
    for (; *list; ++list)
        mm->rext_add(const_cast<hm_renderext_handler_t*>(*list));
    return 0;
}

int poly_init(hm_application_t* app, const char*, void*) {
    static const hm_renderext_handler_t* const list[] = {&kPoly, &kPath, nullptr};
    return register_handlers(app, list);
}

int circle_init(hm_application_t* app, const char*, void*) {
    static const hm_renderext_handler_t* const list[] = {&kCircle, nullptr};
    return register_handlers(app, list);
}

// Registration allocates nothing in this code, so there is nothing to release.
void shapes_fini(hm_application_t*, void*) {}

// Success is judged by the name being set after the call.
int describe(hm_plugin_t* d, const char* name, int (*init)(hm_application_t*, const char*, void*)) {
    hm_plugin_describe(d, name, nullptr, init, shapes_fini);
    return d->name ? 0 : -1;
}

}  // namespace

// Reads pairs such as "0:0 10:0 10:0 20:5" into x and y floats. The colons and commas, counted
// first, limit the number of pairs, here 4; the repeated 10:0 lowers it to 3, giving 0, 0, 10, 0,
// 20, 5. Text with neither separator gives an empty result.
std::vector<float> hm_poly_parse_points(const char* text) {
    std::vector<float> out;
    if (!text)
        return out;
    const char* p = text;
    const char* end = text + strlen(text);
    size_t count =
        static_cast<size_t>(std::count_if(p, end, [](char ch) { return ch == ':' || ch == ','; }));
    if (count == 0)
        return out;
    out.assign(2 * count, 0.0f);
    size_t i = 0;
    while (i < count && p < end) {
        const char* s = p;
        const int16_t x = read_number(&p, end);
        if (p == s)
            break;
        out[2 * i] = x;
        skip_one(&p, end);
        s = p;
        const int16_t y = read_number(&p, end);
        if (p == s)
            break;
        out[2 * i + 1] = y;
        skip_one(&p, end);
        // The comparison is with the last point kept, so a run of equal points shrinks to one. i
        // does not advance, and the next pair takes the same slot.
        if (i > 0 && out[2 * i - 2] == x && out[2 * i - 1] == y) {
            --count;  // the repeated point is dropped
            out[2 * i] = out[2 * i + 1] = 0;
            continue;
        }
        ++i;
    }
    out.resize(2 * count);
    return out;
}

// A text without a comma is no pattern and gives an empty result, even if it holds a number.
std::vector<float> hm_poly_parse_dash(const char* text) {
    std::vector<float> values;
    if (!text || !strchr(text, ','))
        return values;
    values.assign(static_cast<size_t>(std::count(text, text + strlen(text), ',')) + 1, 0.0f);
    size_t i = 0;
    for (const char* p = text; *p && i < values.size();) {
        const char* comma = strchr(p, ',');
        const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        // An empty piece takes no slot, and slots left over stay 0: "10,,5" gives 10, 5, 0. A
        // piece that is not a number reads as 0 too. set_dash refuses both because of the zero.
        if (len > 0) {
            std::string piece(p, len);
            values[i++] = strtof(piece.c_str(), nullptr);
        }
        p += len + (comma ? 1 : 0);
    }
    return values;
}

// Walks the line from point to point, using up the pattern's lengths in turn with the pen
// alternately down and up, and returns four floats per dash. A line from 0,0 to 10,0 with the
// pattern 4, 2 gives dashes from 0 to 4 and from 6 to 10.
std::vector<float> hm_poly_dash_segments(const std::vector<float>& points,
                                         const std::vector<float>& pattern) {
    std::vector<float> out;
    // Zero or negative lengths would never use the line up: such a pattern cuts nothing.
    if (pattern.empty() || *std::min_element(pattern.begin(), pattern.end()) <= 0)
        return out;
    // These three carry over from one stretch of the line to the next, so the pattern runs on
    // around corners instead of starting again.
    size_t index = 0;
    int consumed = 0;
    bool pen = true;
    for (size_t k = 0; k + 3 < points.size(); k += 2) {
        const float x0 = points[k], y0 = points[k + 1], x1 = points[k + 2], y1 = points[k + 3];
        double length = std::sqrt(static_cast<double>(x1 - x0) * (x1 - x0) +
                                  static_cast<double>(y1 - y0) * (y1 - y0));
        // Two equal points have no direction, and the division below would be by zero.
        if (length <= 0)
            continue;
        const double ux = (x1 - x0) / length, uy = (y1 - y0) / length;
        double cx = x0, cy = y0;
        while (length > 0) {
            // consumed is rounded, so it may pass a short value by up to half a pixel.
            const double remaining = std::max(0.0, static_cast<double>(pattern[index]) - consumed);
            if (length >= remaining) {
                const double ex = cx + ux * remaining, ey = cy + uy * remaining;
                if (pen)
                    out.insert(out.end(), {static_cast<float>(cx), static_cast<float>(cy),
                                           static_cast<float>(ex), static_cast<float>(ey)});
                cx = ex;
                cy = ey;
                length -= remaining;
                consumed = 0;
                // The pen flips independently of the index, so a pattern of odd length swaps its
                // roles each round: 5, 3, 2 draws 5, skips 3, draws 2, then skips 5, draws 3 and
                // skips 2.
                pen = !pen;
                index = (index + 1) % pattern.size();
            } else {
                // The stretch ends inside this length, so the dash runs to the exact end point and
                // the rest is left for the next one. After 3 pixels of a 4 pixel dash, consumed is
                // 3 and 1 pixel follows behind the corner.
                if (pen)
                    out.insert(out.end(), {static_cast<float>(cx), static_cast<float>(cy), x1, y1});
                consumed += static_cast<int>(length + 0.5);
                length = 0;
            }
        }
    }
    return out;
}

// Registers nothing yet: both the poly and the path handler are added when poly_init runs.
int hme_plugin_poly(hm_plugin_t* d) {
    return describe(d, "poly", poly_init);
}

int hme_plugin_circle(hm_plugin_t* d) {
    return describe(d, "circle", circle_init);
}
