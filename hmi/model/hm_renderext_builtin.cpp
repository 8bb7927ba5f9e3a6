// The built-in render extensions "rectangle", "fill", "image" and "text", and the nine-patch
// name rule the image handler shares with the resource manager.
#include "hmi/model/hm_renderext_builtin.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_string_internal.h"
#include "hmi/hm_string_pool_internal.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext_internal.h"

using hm_rext::box_h;
using hm_rext::box_w;
using hm_rext::control_h;
using hm_rext::control_w;
using hm_rext::store;

namespace {

// For handlers with no arguments of their own. The entry with a null name ends the list, as in the
// longer tables below, so new arguments go in front of it.
const hm_arg_desc_t kCommonArgs[] = {HM_REXT_COMMON_ARGS, {0, nullptr, nullptr}};

// Fonts and images come from the application's resource manager, shared by reference.
hm_resourcemgr_t* resources(const hm_control_t* c) {
    // Null when the control has no application or the application has no managers. The code below
    // uses the result unchecked only where it already holds a reference, because that reference
    // can only have come from a manager.
    hm_application_t* app = c->application;
    return app && app->managers ? app->managers->resource : nullptr;
}

// Looks the font up with the style as part of the request and puts the render manager's font into
// the style. The caller owns the returned reference and hands it to unref on every way out, also
// when style->font came back null.
hm_resource_ref_t* font_ref(hm_rendermgr_t* rm, const hm_control_t* c, const char* file,
                            hm_font_style_t* style) {
    hm_resourcemgr_t* res = resources(c);
    hm_resource_args_t args;
    args.font = style;
    args.render = rm;
    hm_resource_ref_t* ref = res ? res->get_ref("font", file, &args) : nullptr;
    auto* font = ref ? static_cast<void**>(res->get_data(ref)) : nullptr;
    // Set on failure too: the style outlives the render, so a font pointer from an earlier pass
    // would otherwise be used after its reference was given back.
    style->font = font ? *font : nullptr;  // the render manager's font leads the record
    return ref;
}

// A size of 0 by 0 asks for the image at its natural size, any other for a copy loaded at that
// size. The caller gives the reference back with unref.
hm_resource_ref_t* image_ref(hm_rendermgr_t* rm, const hm_control_t* c, const char* file, int w,
                             int h) {
    hm_resourcemgr_t* res = resources(c);
    hm_resource_args_t args;
    args.width = w;
    args.height = h;
    args.render = rm;
    return res ? res->get_ref("image", file, &args) : nullptr;
}

// Counterpart of font_ref and image_ref. Callers pass on whatever the lookup gave them, so ref can
// be null here.
void unref(const hm_control_t* c, hm_resource_ref_t* ref) {
    if (hm_resourcemgr_t* res = resources(c))
        res->release_ref(ref);
}

// Gives the size of the upright box that encloses a w by h box turned by rotation.
void rotated_size(int w, int h, float rotation, int* bw, int* bh) {
    // Rectangles hold inclusive corners, hence the - 1: a 100 by 40 box is 0, 0 to 99, 39.
    const hm_rect_t box{0, 0, static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)};
    hm_size_t size{};
    hm_rect_rotate(&box, &size, rotation);
    *bw = size.width;
    *bh = size.height;
}

// A rotated box: its corners as a path about the box's centre, moved into its bounding box. An
// outline wider than 1 is drawn as four filled bands.
void rect_rotated(hm_rendermgr_t* rm, hm_renderext_t* r, int x, int y, int w, int h, int bw, int bh,
                  bool fill) {
    // Saved so that the instance drawn next finds the same origin; the translation and the
    // rotation centre are both put back at the end.
    int tx = 0, ty = 0;
    rm->get_translation(&tx, &ty);
    // x and y are the corner of the bounding box, while the path starts at the corner of the
    // unturned box, so the origin moves in by half the difference. With w 100 and bw 120 that is
    // 10 pixels to the right.
    rm->set_translation(tx + x + (bw - w) / 2, ty + y + (bh - h) / 2);
    // The middle of the coordinates 0 to w - 1, so 49.5 for a width of 100. The angle is not set
    // here: the path turns by the rotation already in force in the render manager, which
    // rect_common resets only for aligned boxes.
    rm->set_rotation_centre((w - 1) * 0.5f, (h - 1) * 0.5f);
    const float fw = static_cast<float>(w - 1), fh = static_cast<float>(h - 1);
    // Draws one box from two opposite corners, going round it so that the sides do not cross.
    // Flags 3 fill the path, 5 outlines it. The path belongs to this call and is freed once drawn.
    auto draw = [&](float x1, float y1, float x2, float y2, uint32_t flags) {
        const float corners[8] = {x1, y1, x2, y1, x2, y2, x1, y2};
        hm_path_t* p = rm->path_create(2, corners, 4, flags);
        rm->draw_path(p, r->color, r->color);
        rm->path_free(p);
    };
    if (fill || r->linewidth < 2) {
        draw(0, 0, fw, fh, fill ? 3 : 5);
    } else {
        // One less than the width because the coordinates are inclusive. For h 40 and linewidth 5,
        // f is 4 and fh 39: the top band runs from 0 to 4, the bottom one from 35 to 39, and the
        // side bands from 3.75 to 35.25, a quarter pixel into both so that no gap opens at the
        // joints.
        const float f = static_cast<float>(r->linewidth - 1);
        // The bands carry the thickness themselves, so they are drawn with line width 1; the
        // instance's own width is set again after them.
        rm->set_line_width(1);
        draw(0, 0, fw, f, 3);
        draw(0, fh - f, fw, fh, 3);
        draw(0, f - 0.25f, f, fh - f + 0.25f, 3);
        draw(fw - f, f - 0.25f, fw, fh - f + 0.25f, 3);
        rm->set_line_width(r->linewidth);
    }
    rm->set_rotation_centre(0, 0);
    rm->set_translation(tx, ty);
}

// Both handlers come through here and differ only in fill. Quarter turns become plain rectangles
// with their sides exchanged; other angles go to rect_rotated, with the bounding box as the size
// that is aligned in the control.
void rect_common(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r, bool fill) {
    // At 90 and 270 degrees the explicit sizes change places: width 100 and height 20 are drawn 20
    // wide and 100 high. A side whose counterpart follows the control keeps its unturned size.
    const bool sideways = r->rotation == 90 || r->rotation == 270;
    const int w =
        sideways && r->height != HM_REXT_FOLLOW ? static_cast<int>(r->height) : box_w(r, c);
    const int h = sideways && r->width != HM_REXT_FOLLOW ? static_cast<int>(r->width) : box_h(r, c);
    if (w <= 0 || h <= 0)
        return;
    const float rot = r->rotation;
    // Exact comparison: an angle such as -90 or 450 is not folded into this range and is drawn as
    // a path.
    const bool aligned = rot == 0 || rot == 90 || rot == 180 || rot == 270 || rot == 360;
    int bw = w, bh = h;
    if (!aligned)
        rotated_size(w, h, rot, &bw, &bh);
    // Aligning bw and bh rather than w and h keeps the corners of a turned box within the aligned
    // space. The control's own corner is added because the result is in drawing coordinates.
    const int x = hm_renderext_calc_halign(r->halign, r->x, bw, control_w(c)) + c->rect.x1;
    const int y = hm_renderext_calc_valign(r->valign, r->y, bh, control_h(c)) + c->rect.y1;
    if (!aligned) {
        rect_rotated(rm, r, x, y, w, h, bw, bh, fill);
        r->changes = 0;
        return;
    }
    // An axis-aligned box is drawn unrotated.
    rm->set_rotation(0);
    // Inclusive corners again: 10 pixels from x 5 end at 14.
    const hm_rect_t box{static_cast<int16_t>(x), static_cast<int16_t>(y),
                        static_cast<int16_t>(x + bw - 1), static_cast<int16_t>(y + bh - 1)};
    if (fill)
        rm->draw_fill(&box, r->color);
    else
        rm->draw_rect(&box, r->color);
    // The pending changes are now on the screen, so the count starts anew.
    r->changes = 0;
}

void fill_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    rect_common(rm, c, r, true);
}
void rect_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    rect_common(rm, c, r, false);
}

// No private state (size 0), hence no copy or free function.
const hm_renderext_handler_t kRectangle = {
    "rectangle", 0,       kCommonArgs, hm_renderext_common_parse, rect_render, nullptr, nullptr,
    nullptr,     nullptr, nullptr,     {nullptr, nullptr}};
const hm_renderext_handler_t kFill = {
    "fill",  0,       kCommonArgs, hm_renderext_common_parse, fill_render, nullptr, nullptr,
    nullptr, nullptr, nullptr,     {nullptr, nullptr}};

// Image private state: the file name and the flags scale (bit 0), aspect (1), tile (2) and
// loadscaled (4).
struct image_state {
    // Heap copy owned by the instance: replaced in store_text, freed in image_free. May be null,
    // in which case nothing is drawn.
    char* name;
    uint32_t flags;
};

// The handler's own arguments continue at 12, after the common ones. image_parse works by these
// indices, so the table and its bit list have to change together.
const hm_arg_desc_t kImageArgs[] = {
    HM_REXT_COMMON_ARGS, {12, "name", "1s0"},       {13, "scale", "4u1"}, {14, "aspect", "4u1"},
    {15, "tile", "4u1"}, {16, "loadscaled", "4u1"}, {0, nullptr, nullptr}};

void store_text(char** field, const char* value, hm_renderext_t* r);

// Text arguments arrive as a pointer to the characters, numeric ones as a pointer to four bytes.
// Common arguments, and anything that comes while there is no private state, go to the common
// parser.
void image_parse(uint32_t index, void* value, hm_renderext_t* r) {
    auto* im = static_cast<image_state*>(r->data);
    if (index < 12 || !im) {
        hm_renderext_common_parse(index, value, r);
        return;
    }
    if (index == 12) {
        store_text(&im->name, static_cast<const char*>(value), r);
        return;
    }
    uint32_t u;
    // Copied byte by byte, so value need not be aligned for an integer.
    memcpy(&u, value, 4);
    // Indexed by argument number less 13, so the order follows the table: "tile" is 15 and takes
    // the third entry, 1 << 2. With flags at 1, turning it on gives 5 and turning it off gives 1
    // again.
    static const uint32_t bits[] = {1u << 0, 1u << 1, 1u << 2, 1u << 4};
    const uint32_t bit = bits[index - 13];
    store(&im->flags, u ? (im->flags | bit) : (im->flags & ~bit), r);
}

// The image cut into three columns and three rows at its guides; the corners keep their size,
// the middle parts stretch so that the nine fill the box. False when the image has no guides
// (the caller then draws it plainly).
bool render_nine_patch(hm_rendermgr_t* rm, hm_application_t* app, void* image, float x, float y,
                       int w, int h) {
    // As used below: width of the left column, width of the middle column, height of the top row,
    // height of the middle row. The last column and row take what is left of the image.
    int32_t g[4] = {0, 0, 0, 0};
    const uint32_t present = rm->image_ninepatch(image, g);
    int iw = 0, ih = 0;
    if (rm->image_size(image, &iw, &ih) != 0) {
        hme_app_log(app, 1, "Unable to get image surface for ninepatch image");
        return false;
    }
    // Guides that do not lie inside the image would cut parts outside it.
    const bool inside =
        g[0] >= 0 && g[1] >= 0 && g[0] + g[1] <= iw && g[2] >= 0 && g[3] >= 0 && g[2] + g[3] <= ih;
    // Both low bits are needed, since the cut uses guides in both directions. Returning false
    // before anything is drawn lets the caller draw the whole image instead.
    if ((present & 3u) != 3u || !inside) {
        hme_app_log(app, 1, "9 patch guidelines not present.  Scaling without use of guidelines");
        return false;
    }
    // Source offsets and sizes of the columns. An image 30 wide with guides 10 and 8 is cut at 0,
    // 10 and 18 into widths 10, 8 and 12; drawn 100 wide, these become 10, 78 and 12.
    const int sx[3] = {0, g[0], g[0] + g[1]}, sw[3] = {g[0], g[1], iw - g[0] - g[1]};
    const int sy[3] = {0, g[2], g[2] + g[3]}, sh[3] = {g[2], g[3], ih - g[2] - g[3]};
    const int dw[3] = {sw[0], w - sw[0] - sw[2], sw[2]}, dh[3] = {sh[0], h - sh[0] - sh[2], sh[2]};
    float dy = y;
    for (int row = 0; row < 3; ++row) {
        float dx = x;
        for (int col = 0; col < 3; ++col) {
            // The middle part can come out at zero or below when the box is smaller than the
            // corners together. It is left out then, and the corners, which keep their size, reach
            // beyond the box: 22 pixels for a box of 15 in the example above.
            if (dw[col] > 0 && dh[row] > 0)
                rm->image_blit(image, sx[col], sy[row], sw[col], sh[row], dx, dy, dw[col], dh[row]);
            // A negative middle counts as 0, or the last column would be pulled back over the
            // first.
            dx += static_cast<float>(std::max(0, dw[col]));
        }
        dy += static_cast<float>(std::max(0, dh[row]));
    }
    return true;
}

// The natural image, the image scaled into the box (keeping its proportions with "aspect"), a
// nine-patch stretched at its guides, or the image repeated over the box ("tile").
void image_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    auto* im = static_cast<image_state*>(r->data);
    // Cleared ahead of the early returns, so an instance without a usable image does not stay
    // marked as changed.
    r->changes = 0;
    if (!im || !im->name || !*im->name)
        return;
    const bool scale = (im->flags & 1u) != 0, aspect = (im->flags & 2u) != 0;
    const bool tile = (im->flags & 4u) != 0;
    // Without "scale" there is no target size to load at, so "loadscaled" alone has no effect.
    const bool loadscaled = scale && (im->flags & 16u) != 0;
    hm_resource_ref_t* ref = nullptr;
    int iw = 0, ih = 0;
    if (loadscaled) {
        // Loaded at the size it is drawn at (its own key in the pool).
        int W = box_w(r, c), H = box_h(r, c);
        if (aspect) {
            // The proportions are known only from the natural image, so it is fetched first and
            // given back before the scaled one is requested.
            ref = image_ref(rm, c, im->name, 0, 0);
            void* natural = ref ? resources(c)->get_data(ref) : nullptr;
            int nw = 0, nh = 0;
            if (natural && rm->image_size(natural, &nw, &nh) == 0 && nw > 0 && nh > 0) {
                int bw = nw, bh = nh;
                rotated_size(nw, nh, r->rotation, &bw, &bh);
                // Fits the turned image into the box, by width first and by height if that is too
                // tall. An unturned 200 by 100 image in a 100 by 100 box gives 100 by 50; in a 100
                // by 30 box, h2 is 50, too tall, so it becomes 60 by 30.
                int h2 = bh * W / bw;
                if (h2 > H) {
                    W = bw * H / bh;
                    h2 = H;
                }
                H = h2;
            }
            unref(c, ref);
            // Has to be null again: a reference still set after this block is taken as a
            // successful scaled load.
            ref = nullptr;
        }
        if (W > 0 && H > 0 && (ref = image_ref(rm, c, im->name, W, H)) != nullptr) {
            iw = W;
            ih = H;
        }
    }
    // If the scaled load failed or was not asked for, the natural image is used, and "scale" is
    // then applied when drawing.
    const bool scaled_load = ref != nullptr;
    if (!ref)
        ref = image_ref(rm, c, im->name, 0, 0);
    void* image = ref ? resources(c)->get_data(ref) : nullptr;
    // A scaled image already has its size from the request, so image_size is asked only for a
    // natural one. An empty size stops here, before the divisions below.
    if (!image || (!scaled_load && rm->image_size(image, &iw, &ih) != 0) || iw <= 0 || ih <= 0) {
        unref(c, ref);
        return;
    }
    int bw = iw, bh = ih;
    rotated_size(iw, ih, r->rotation, &bw, &bh);
    // Two sizes from here on: dw by dh is the image itself before turning, W by H the box it takes
    // up in the control after turning.
    int W, H, dw = iw, dh = ih;
    if (scale && !scaled_load) {
        W = box_w(r, c);
        H = box_h(r, c);
        dw = W;
        dh = H;
        if (aspect && iw > 0 && bw > 0) {
            // Must come before W and H are narrowed below, since both fits start from the full
            // box. Unturned, the two agree: 200 by 100 in a 100 by 100 box gives 100 by 50 for
            // each.
            dh = ih * W / iw;
            if (dh > H) {
                dw = iw * H / ih;
                dh = H;
            }
            int h2 = bh * W / bw;
            if (h2 > H) {
                W = bw * H / bh;
                h2 = H;
            }
            H = h2;
        }
    } else {
        // The image keeps its size here. An explicit width or height sets the box used for
        // alignment, and with "aspect" that box shrinks to the image's proportions.
        W = r->width == HM_REXT_FOLLOW ? bw : static_cast<int>(r->width);
        H = r->height == HM_REXT_FOLLOW ? bh : static_cast<int>(r->height);
        if (aspect && bw > 0) {
            int h2 = bh * W / bw;
            if (h2 > H) {
                W = bw * H / bh;
                h2 = H;
            }
            H = h2;
        }
    }
    if (W <= 0 || H <= 0) {
        unref(c, ref);
        return;
    }
    const float ax =
        hm_renderext_calc_halign_f(r->halign, static_cast<float>(r->x), static_cast<float>(W),
                                   static_cast<float>(control_w(c))) +
        c->rect.x1;
    const float ay =
        hm_renderext_calc_valign_f(r->valign, static_cast<float>(r->y), static_cast<float>(H),
                                   static_cast<float>(control_h(c))) +
        c->rect.y1;
    // The name is tested first, so ordinary images are not asked for guides and do not log that
    // they have none. A nine-patch drawn here skips the tiling and the rotation centre; without
    // usable guides it goes on as a plain image.
    if (hm_is_nine_patch_name(im->name) &&
        render_nine_patch(rm, c->application, image, ax, ay, W, H)) {
        unref(c, ref);
        return;
    }
    const bool resized = scale && !scaled_load && (dw != iw || dh != ih);
    // Images are shared, so the display size is set on every draw, with 0 by 0 for the natural
    // one; otherwise the size left by another instance would apply. A scaled load has its size
    // already and is not touched.
    if (!scaled_load)
        rm->image_set_display_size(image, resized ? dw : 0, resized ? dh : 0);
    float x = ax, y = ay, cx = HM_REXT_NO_CENTRE, cy = HM_REXT_NO_CENTRE;
    // An own rotation centre counts only when both coordinates are given. The image then goes to
    // its plain position without alignment, and the centre is made relative to it: x 10 and
    // rot_center_x 60 give cx 50.
    if (r->rot_center_x != HM_REXT_NO_CENTRE && r->rot_center_y != HM_REXT_NO_CENTRE) {
        x = static_cast<float>(r->x + c->rect.x1);
        y = static_cast<float>(r->y + c->rect.y1);
        cx = r->rot_center_x - static_cast<float>(r->x);
        cy = r->rot_center_y - static_cast<float>(r->y);
    }
    if (!tile) {
        rm->image_draw(image, x, y, W, H, cx, cy);
    } else {
        // The tiled area: the instance's box, or from the position to the control's far edges.
        const int tw = r->width == HM_REXT_FOLLOW ? c->rect.x2 - static_cast<int>(x) + 1
                                                  : static_cast<int>(r->width);
        const int th = r->height == HM_REXT_FOLLOW ? c->rect.y2 - static_cast<int>(y) + 1
                                                   : static_cast<int>(r->height);
        // Tiles are drawn whole, so this area becomes the clip that cuts off those reaching past
        // its right and bottom edges.
        const hm_rect_t area{static_cast<int16_t>(x), static_cast<int16_t>(y),
                             static_cast<int16_t>(static_cast<int>(x) + tw - 1),
                             static_cast<int16_t>(static_cast<int>(y) + th - 1)};
        hm_clip_save_t saved{};
        if (tw > 0 && th > 0 && hm_renderext_push_clip(rm, area, &saved)) {
            // The <= adds one tile for the remainder. For an unturned image 30 wide in an area of
            // 100, 100 / 30 is 3, so i runs from 0 to 3 and tiles start at 0, 30, 60 and 90, the
            // last cut at 100.
            for (int j = 0; j <= th / ih; ++j) {
                for (int i = 0; i <= tw / iw; ++i)
                    rm->image_draw(image, x + static_cast<float>(i * bw),
                                   y + static_cast<float>(j * bh), bw, bh, cx, cy);
            }
            // The clip in force before goes back (a removed clip would let the rest of the
            // pass draw outside the area being redrawn).
            hm_renderext_pop_clip(rm, &saved);
        }
    }
    unref(c, ref);
}

// Copies the private state only. dst and src must be different instances, since the old name is
// freed before the new one is read. If the copy cannot be allocated, the name is null and nothing
// is drawn.
void image_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    auto* d = static_cast<image_state*>(dst->data);
    auto* s = static_cast<const image_state*>(src->data);
    free(d->name);
    d->name = s->name ? strdup(s->name) : nullptr;
    d->flags = s->flags;
}

// Frees what the state points to and leaves the state block itself alone.
void image_free(hm_renderext_t* r) {
    free(static_cast<image_state*>(r->data)->name);
}

const hm_renderext_handler_t kImage = {
    "image", sizeof(image_state), kImageArgs, image_parse, image_render,      nullptr,
    nullptr, image_copy,          image_free, nullptr,     {nullptr, nullptr}};

// One laid-out line: its text (own copy), size in pixels.
struct text_line {
    char* text;
    int length;
    int16_t width, height;
};

// Text private state. The lines are laid out once and kept until an argument changes or the
// control is resized.
struct text_state {
    // Heap copy owned by the instance; null and empty are treated alike when rendering.
    char* text;
    const char* font;  // interned: every cell of a column names the same font
    // Handed to the render manager for measuring and drawing. Its font and colour are filled in
    // anew by each render that gets as far as the font lookup.
    hm_font_style_t style;
    text_line* lines;
    // Lines in use and lines allocated. Clearing the layout resets only the count, so a new layout
    // reuses the array.
    uint32_t line_count, line_capacity;
    // Width of the widest line and sum of the line heights, in pixels before turning.
    int widest, total;
    // Raised in text_parse, lowered in text_layout.
    uint32_t relayout;
    uint32_t resizes;  // the instance's resize count the layout was made for
};

// The indices are the case labels in text_parse, and the last four also select its flag bits by
// position.
const hm_arg_desc_t kTextArgs[] = {
    HM_REXT_COMMON_ARGS,         {12, "text", "1s0"},        {13, "font", "1s0"},
    {14, "size", "4u1"},         {15, "style", "4u1"},       {16, "letter-spacing", "4s1"},
    {17, "word-spacing", "4s1"}, {18, "line-height", "4u1"}, {19, "outline-color", "4u1"},
    {20, "wrap", "4u1"},         {21, "underline", "4u1"},   {22, "cursor", "4u1"},
    {23, "kerning", "4u1"},      {0, nullptr, nullptr}};

inline constexpr uint32_t HM_TEXT_WRAP = 1u << 1;

// An equal value leaves the change count alone and so causes no redraw. The copy is made before
// the old text is freed, so the old one stays in place if memory runs out. value must not be null.
void store_text(char** field, const char* value, hm_renderext_t* r) {
    if (*field && strcmp(*field, value) == 0)
        return;
    char* copy = strdup(value);
    if (!copy)
        return;
    free(*field);
    *field = copy;
    ++r->changes;
}

// Works like store_text, but the field holds a counted reference to a pooled string: the new one
// is obtained before the old one is released.
void store_pooled(const char** field, const char* value, hm_renderext_t* r) {
    if (*field && strcmp(*field, value) == 0)
        return;
    const char* pooled = hm_str_get(nullptr, value);
    if (!pooled)
        return;
    hm_str_free(nullptr, *field);
    *field = pooled;
    ++r->changes;
}

void text_parse(uint32_t index, void* value, hm_renderext_t* r) {
    auto* t = static_cast<text_state*>(r->data);
    if (index < 12 || !t) {
        hm_renderext_common_parse(index, value, r);
        return;
    }
    // Comparing the count before and after shows whether the argument really changed, so that
    // repeating the same value on a dirty pass does not cost a new layout. Common arguments return
    // above and reach the layout only through the instance's resize count.
    const uint32_t before = r->changes;
    uint32_t u;
    int32_t s;
    switch (index) {
        case 12:
            store_text(&t->text, static_cast<const char*>(value), r);
            break;
        case 13:
            store_pooled(&t->font, static_cast<const char*>(value), r);
            break;
        case 14:
            memcpy(&u, value, 4);
            store(&t->style.size, u, r);
            break;
        case 16:
        case 17:
            memcpy(&s, value, 4);
            store(index == 16 ? &t->style.letterSpacing : &t->style.wordSpacing, s, r);
            break;
        case 18:
            memcpy(&u, value, 4);
            store(&t->style.lineHeight, u, r);
            break;
        case 19:
            memcpy(&u, value, 4);
            store(&t->style.outlineColor, u, r);
            break;
        case 20:
        case 21:
        case 22:
        case 23: {
            memcpy(&u, value, 4);
            static const uint32_t bits[] = {HM_TEXT_WRAP, HM_TEXT_UNDERLINE, HM_TEXT_CURSOR,
                                            1u << 5};
            const uint32_t bit = bits[index - 20];
            store(&t->style.flags, u ? (t->style.flags | bit) : (t->style.flags & ~bit), r);
            break;
        }
        default:  // "style" is accepted and has no effect
            break;
    }
    if (r->changes != before)
        t->relayout = 1;
}

// A bar 6 pixels wide and 2 high, as both corners are inclusive, with x and y at its top left.
void text_cursor(hm_rendermgr_t* rm, int x, int y, uint32_t colour) {
    const hm_rect_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + 5),
                      static_cast<int16_t>(y + 1)};
    rm->draw_fill(&r, colour);
}

// Frees the texts but keeps the array and its capacity for the next layout.
void text_clear_lines(text_state* t) {
    for (uint32_t i = 0; i < t->line_count; ++i)
        free(t->lines[i].text);
    t->line_count = 0;
    t->widest = t->total = 0;
}

// Takes its own copy because text points into a buffer that text_layout frees. length is in bytes
// and may be 0 for a blank line. False means out of memory; the layout then stops with the lines
// it has.
bool text_add_line(hm_application_t* app, text_state* t, const char* text, int length, int width,
                   int height) {
    if (t->line_count == t->line_capacity) {
        // Grows by about half: 0, 1, 2, 4, 7, 11. The + 1 gets it going from 0.
        const uint32_t cap = t->line_capacity + t->line_capacity / 2 + 1;
        // Kept in a separate pointer, so the old array and its lines survive a failed realloc.
        auto* grown = static_cast<text_line*>(realloc(t->lines, cap * sizeof(text_line)));
        if (!grown) {
            hme_app_log(app, 1, "Failed to grow. Out of memory [%s]", "renderext_ensure_space");
            return false;
        }
        t->lines = grown;
        t->line_capacity = cap;
    }
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!copy)
        return false;
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    t->lines[t->line_count++] = {copy, length, static_cast<int16_t>(width),
                                 static_cast<int16_t>(height)};
    t->widest = std::max(t->widest, width);
    t->total += height;
    return true;
}

// An explicit size, or own where the size is left to follow.
int follow(uint32_t v, int own) {
    return v == HM_REXT_FOLLOW ? own : static_cast<int>(v);
}

// Breaks the text into lines: at "\n" (and "\r\n") always, and with wrapping on at the last
// white space that still fits the available width.
void text_layout(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r, text_state* t,
                 int rotation, int line_px) {
    hm_application_t* app = c->application;
    text_clear_lines(t);
    // Marked as done before the text is even copied. If that copy fails there are no lines, and an
    // empty layout is itself a reason for text_render to try again on the next pass.
    t->relayout = 0;
    t->resizes = r->resizes;
    const char* source = t->text ? t->text : "";
    const int n = static_cast<int>(strlen(source));
    char* text = hm_string_has_rtl(source) ? hm_reverse_string(source, nullptr, n) : strdup(source);
    if (!text) {
        hme_app_log(app, 0, "Out of memory [%s]", "renderext_text_render");
        return;
    }
    // Height left for lines, used further down to stop wrapping unturned text that has run past
    // the visible part.
    int limit = control_h(c) - r->y;
    if (r->height != HM_REXT_FOLLOW && static_cast<int>(r->height) > 0)
        limit = std::min(limit, static_cast<int>(r->height));
    // A percentage of the font's line, where 0 stands for 100: a 20 pixel line at 150 is 30 high.
    const uint32_t lh = t->style.lineHeight < 1 ? 100 : t->style.lineHeight;
    const int height = line_px * static_cast<int>(lh) / 100;
    const bool wrap = (t->style.flags & HM_TEXT_WRAP) != 0;
    const bool sideways = rotation == 90 || rotation == 270;
    // Text turned by a quarter runs along the height of the box, so the sizes change places.
    const int avail_w = sideways ? follow(r->height, control_h(c)) : follow(r->width, control_w(c));
    const int avail_h = sideways ? follow(r->width, control_w(c)) : follow(r->height, control_h(c));
    bool stop = false;
    for (char* p = text; !stop;) {
        char* nl = strchr(p, '\n');
        int len = nl ? static_cast<int>(nl - p) : static_cast<int>(strlen(p));
        if (len > 0 && p[len - 1] == '\r')
            --len;
        // A blank line holds no text but still takes a full line's height.
        if (len == 0) {
            stop = !text_add_line(app, t, p, 0, 1, height);
        }
        for (const char* q = p; len > 0 && !stop;) {
            // Goes in as the available size and comes back as the measured one; 0 sets no limit.
            // fit is the number of bytes that fit.
            int16_t ext[2] = {static_cast<int16_t>(wrap ? avail_w : 0),
                              static_cast<int16_t>(wrap ? avail_h : 0)};
            int fit = rm->extent_text(q, len, &t->style, ext);
            if (fit < 0)
                break;
            int next = fit;
            if (wrap && fit < len) {
                // Walks back from the first byte that did not fit. For "hello big world" with fit
                // 11, white space is found at 9: the line is "hello big", next is 10, and the
                // following line starts at "world", the space being dropped. A word with no white
                // space before its end is cut at fit.
                int space = fit;
                while (space > 0 && !hm_isspace(static_cast<unsigned char>(q[space])))
                    --space;
                if (space > 0) {
                    fit = space;
                    next = space + 1;
                }
                if (fit == 0) {
                    // Not even one character fits: it goes on a line of its own, so that the
                    // text still moves on.
                    fit = next = std::max(1, hm_utf8_to_ucs2(nullptr, q, len));
                }
                // Measured again without a limit, as the line may now be shorter than what the
                // first call measured, and alignment needs its true width.
                ext[0] = ext[1] = 0;
                rm->extent_text(q, fit, &t->style, ext);
            }
            stop = !text_add_line(app, t, q, fit, fit > 0 ? ext[0] : 1, height);
            // Tested after the line is added, so one that is partly visible is kept. This leaves
            // the current paragraph only; text after the next "\n" is still laid out.
            if (!wrap || (rotation == 0 && t->total > limit))
                break;
            q += next;
            len -= next;
        }
        if (!nl)
            break;
        p = nl + 1;
    }
    free(text);
    // The last line keeps the font's own height below its base line.
    if (t->line_count > 0) {
        // Turns the last line back to the font's own height. With a 20 pixel line, 150 percent
        // gives 30 and extra -10; 80 percent gives 16 and extra 4; both end at 20.
        const int extra = line_px * (100 - static_cast<int>(lh)) / 100;
        t->lines[t->line_count - 1].height =
            static_cast<int16_t>(t->lines[t->line_count - 1].height + extra);
        t->total += extra;
    }
}

// Lines split at "\n" (and "\r\n") and, with "wrap", at white space; each as tall as the
// font's line times the line height; turned by quarter turns.
void text_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    auto* t = static_cast<text_state*>(r->data);
    r->changes = 0;
    if (!t || !t->font)
        return;
    const bool cursor = (t->style.flags & HM_TEXT_CURSOR) != 0;
    if ((!t->text || !*t->text) && !cursor)
        return;
    // Taken from the common block on every render, which is why a new colour needs no new layout.
    t->style.color = r->color;
    t->style.antialias = 1;
    // Held for this render only, so each return below has to give it back.
    hm_resource_ref_t* fref = font_ref(rm, c, t->font, &t->style);
    if (!t->style.font) {
        unref(c, fref);
        return;
    }
    int line_px = rm->font_line_height(t->style.font);
    // Fonts that report no line height are measured by the height of a space.
    if (line_px <= 0) {
        int16_t space[2] = {0, 0};
        rm->extent_text(" ", 1, &t->style, space);
        line_px = space[1];
    }
    // Text turns by quarters only; any other angle is drawn as 0.
    const int rotation = r->rotation == 90 || r->rotation == 180 || r->rotation == 270
                             ? static_cast<int>(r->rotation)
                             : 0;
    const int cw = control_w(c), ch = control_h(c);
    // Empty text gets this far only with the cursor flag on. The bar then sits at the bottom left
    // of the aligned box, and no layout is needed.
    if (!t->text || !*t->text) {
        const int w = box_w(r, c), h = box_h(r, c);
        text_cursor(rm, hm_renderext_calc_halign(r->halign, r->x, w, cw) + c->rect.x1,
                    hm_renderext_calc_valign(r->valign, r->y, h, ch) + h + c->rect.y1 - 1,
                    r->color);
        unref(c, fref);
        return;
    }
    if (t->line_count == 0 || t->relayout || t->resizes != r->resizes)
        text_layout(rm, c, r, t, rotation, line_px);
    // Still empty when the layout ran out of memory. The cursor code below relies on there being a
    // last line.
    if (t->line_count == 0) {
        unref(c, fref);
        return;
    }
    const int widest = t->widest, total = t->total;
    int bw, bh;
    if (rotation == 90 || rotation == 270) {
        bh = std::min(r->height == HM_REXT_FOLLOW ? widest : follow(r->width, widest), widest);
        bw = std::min(r->width == HM_REXT_FOLLOW ? total : follow(r->height, total), total);
    } else {
        bw = std::min(follow(r->width, widest), widest);
        bh = std::min(follow(r->height, total), total);
    }
    const int x0 = hm_renderext_calc_halign(r->halign, r->x, bw, cw) + c->rect.x1;
    const int y0 = hm_renderext_calc_valign(r->valign, r->y, bh, ch) + c->rect.y1;
    hm_rect_t area = hm_renderext_area(r, c);
    hm_translate_rect(&area, hm_renderext_calc_halign(r->halign, 0, box_w(r, c), cw),
                      hm_renderext_calc_valign(r->valign, 0, box_h(r, c), ch));
    hm_clip_save_t saved{};
    if (!hm_renderext_push_clip(rm, area, &saved)) {
        unref(c, fref);
        return;
    }
    // Every line starts its own height further on: down at 0, left at 90, up at 180 and right
    // at 270 degrees.
    const int inner_w = std::min(follow(r->width, widest), widest);
    const int ly = hm_renderext_calc_valign(
        r->valign, 0, total,
        r->height == HM_REXT_FOLLOW ? total : std::min(static_cast<int>(r->height), total));
    // run is the height of the lines already passed, lx the offset of the current line. Both are
    // used again after the loop to place the cursor.
    int run = 0, lx = 0;
    for (uint32_t i = 0; i < t->line_count; ++i) {
        const text_line& l = t->lines[i];
        lx = hm_renderext_calc_halign(r->halign, 0, l.width, inner_w);
        const int h = l.height;
        int x = 0, y = 0;
        switch (rotation) {
            case 90:
                x = x0 + bw - ly - run - h;
                y = y0 + lx;
                break;
            case 180:
                x = x0 + bw - lx;
                y = y0 + bh - ly - run - h;
                break;
            case 270:
                x = x0 + ly + run;
                y = y0 + bh - lx;
                break;
            default:
                x = x0 + lx;
                y = y0 + ly + run;
                break;
        }
        // Blank lines draw nothing but still move the next line on.
        if (l.length > 0)
            rm->draw_text(x, y, l.text, l.length, &t->style);
        run += h;
    }
    hm_renderext_pop_clip(rm, &saved);
    // Drawn after the clip is put back, so the bar at the end of the last line is not cut off at
    // the edge of the instance's box.
    if (cursor) {
        const text_line& last = t->lines[t->line_count - 1];
        text_cursor(rm, x0 + lx + (last.length > 0 ? last.width : 0) - 1, y0 + ly + run - 1,
                    r->color);
    }
    unref(c, fref);
}

// Releases everything the state owns and resets it, so text_copy can fill the same block again.
// The lines go first, since clearing them reads the array.
void text_free(hm_renderext_t* r) {
    auto* t = static_cast<text_state*>(r->data);
    text_clear_lines(t);
    free(t->lines);
    free(t->text);
    hm_str_free(nullptr, t->font);
    *t = text_state{};
}

// The destination lays its lines out anew.
void text_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    auto* d = static_cast<text_state*>(dst->data);
    auto* s = static_cast<const text_state*>(src->data);
    // Drops the old contents first, so dst and src must be different instances. It also leaves no
    // lines, which makes the next render lay the text out.
    text_free(dst);
    d->style = s->style;
    d->text = s->text ? strdup(s->text) : nullptr;
    // The pooled string is shared rather than copied. The extra reference balances the release
    // that text_free makes for each instance.
    if (s->font)
        hm_str_ref(nullptr, s->font);
    d->font = s->font;
}

const hm_renderext_handler_t kText = {
    "text",  sizeof(text_state), kTextArgs, text_parse, text_render,       nullptr,
    nullptr, text_copy,          text_free, nullptr,    {nullptr, nullptr}};

}  // namespace

// Accepts two forms, ignoring the case of the letters: the extension "9ng" and ".9" before "png".
// "a.9.png" qualifies, with 3 characters before the last dot; ".9.png" has only 2 and does not,
// nor does "a.png". Null gives 0.
int hm_is_nine_patch_name(const char* name) {
    if (!name)
        return 0;
    const char* dot = strrchr(name, '.');
    if (!dot || strlen(dot + 1) != 3)
        return 0;
    const char* ext = dot + 1;
    if (tolower(static_cast<unsigned char>(ext[1])) != 'n' ||
        tolower(static_cast<unsigned char>(ext[2])) != 'g')
        return 0;
    if (ext[0] == '9')
        return 1;
    // "name.9.png": ".9" right before the dot with at least one character before it.
    const size_t before = static_cast<size_t>(dot - name);
    return (ext[0] == 'p' || ext[0] == 'P') && before >= 3 && dot[-1] == '9' && dot[-2] == '.' ? 1
                                                                                               : 0;
}

// The manager is given pointers to the static tables, which live as long as the program. The cast
// only fits the parameter type: the tables are const objects, so nothing may write through these
// pointers.
void hm_renderext_reg_builtins(hm_modelmgr_t* mm) {
    if (!mm)
        return;
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kRectangle));
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kFill));
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kImage));
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kText));
}
