/*
 * Draws the classic and the modern alarm box: a coloured frame with a text, an optional icon and
 * an optional reset symbol. Both widgets run through the same functions and differ only in the
 * Variant passed in. A render pass checks size and change level, picks the colour area from the
 * value and its limits, lets prepare load and cut what is missing, then draws frame, icon, reset
 * symbol and text in that order. Frame and reset images are shared by a widget's instances, while
 * icon and tiles belong to each state. start has to run before the first render, and stop closes
 * the shared images.
 */
#include "display/widgets/alarm_box.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "display/display.h"
#include "display/widgets/widget_plugin.h"

using namespace widget;

// The order matters: icon_idx counts from 1, so 1 is "cross" and 22 the last entry. The name
// becomes part of the file name, and the two sizes give the proportions used for placement.
const AlarmIcon alarm_icons[kAlarmIcons] = {{"cross", 75, 75},
                                            {"plus", 75, 75},
                                            {"minus", 75, 23},
                                            {"warning_filled", 75, 65},
                                            {"warning_lights", 75, 65},
                                            {"turn_indicator_left", 47, 45},
                                            {"turn_indicator_right", 47, 45},
                                            {"water_temp", 75, 68},
                                            {"oil", 75, 32},
                                            {"mil_engine", 75, 53},
                                            {"gear", 75, 75},
                                            {"gear_warning", 75, 75},
                                            {"fuelstation", 68, 68},
                                            {"high_beam_lights", 75, 68},
                                            {"low_beam_lights", 75, 68},
                                            {"sidelight", 72, 39},
                                            {"light", 75, 69},
                                            {"lap_stopwatch", 62, 70},
                                            {"speedo", 61, 61},
                                            {"signalhorn", 75, 47},
                                            {"windshield", 74, 74},
                                            {"windshield_washer_fluid", 73, 58}};

// Places icon, text and reset symbol in a box. For a 75 by 75 icon in a classic box 200 wide and
// 50 high at the origin, the icon gets 40 by 40 pixels at x 12.5 and y 5, and the text starts at
// int(40 + 1.8 * 12.5) = 62. An icon_h of 0 means no icon, and the text then starts 4 pixels in.
AlarmPlacement alarm_placement(bool classic, int x, int y, int w, int h, int icon_w, int icon_h,
                               bool reset) {
    AlarmPlacement p{};
    if (icon_h != 0) {
        // A box lower than 10 pixels wraps round to the full icon height.
        const uint32_t hs = std::min(static_cast<uint32_t>(h - 10), 75u);
        p.icon_dh = static_cast<float>(hs) * static_cast<float>(icon_h) / 75.0f;
        p.icon_dw = static_cast<float>(icon_w) * p.icon_dh / static_cast<float>(icon_h);
        p.margin = static_cast<float>(std::max(h * 0.25, 5.0));
        p.icon_x = static_cast<float>(x) + p.margin;
        p.icon_y = static_cast<float>(y) + (static_cast<float>(h) - p.icon_dh) * 0.5f;
    } else {
        p.margin = 2.5f;
    }
    // Only the classic box gives the text more room without a reset symbol: at width 200 the text
    // ends at 193, or at 163 with the symbol. The modern box ends it at 164 either way.
    const int right = classic ? x + w - ((reset ? 30 : 0) + 7) : x + w - 36;
    p.text = rect(x + static_cast<int>(p.icon_dw + 1.8f * p.margin), y + 1, right, y + h - 1);
    p.reset_x = x + w - (classic ? 30 : 29);
    p.reset_y = y + 10;
    return p;
}

namespace {

constexpr const char* kClassic = "Classic Alarm";
constexpr const char* kModern = "Modern Alarm";
constexpr const char* kResetFile = "images/ModernAlarm/white_reset.png";

// Box colours are numbered from 1 by position in these lists, so the same number can differ
// between the widgets: "red" is 3 in the classic list and 2 in the modern one.
const char* const kClassicColours[11] = {"white1", "white2", "red",  "yellow", "orange", "green",
                                         "blue",   "violet", "grey", "black1", "black2"};
const char* const kModernColours[8] = {"white", "red",  "yellow", "orange",
                                       "green", "blue", "violet", "grey"};
const char* const kIconColours[9] = {"white", "red",    "yellow", "orange", "green",
                                     "blue",  "violet", "grey",   "black"};

// The frame images (per colour number and part) and the reset symbol of one widget, shared by
// its instances from first use until the engine stops.
struct AlarmImages {
    hm_application_t* app = nullptr;
    // Filled in through load_image and used again when images are closed, where no render manager
    // is passed in.
    hm_rendermgr_t* owner = nullptr;
    // First index is the colour number less 1, second the frame part. The sizes cover both
    // widgets: classic needs 11 colours with one part, modern 8 colours with three.
    void* box[11][3] = {};
    void* reset = nullptr;
};

#define AB(m) static_cast<uint32_t>(offsetof(AlarmBoxState, m))

// Both widgets list "icon_idx" and "icon_color" before "font"; indices 12 to 14 (through "cfg")
// stay under optimized boot.
constexpr Row kRows[] = {
    {12, "value", "4f1", Kind::F32, kRedraw, AB(value)},
    {13, "render_text", "1s0", Kind::Text, kRedraw, AB(render_text)},
    {14, "cfg", "4s1", Kind::Cfg, kLayout, AB(cfg)},
    {18, "icon_idx", "4s1", Kind::S16, kLayout, AB(icon_idx)},
    {19, "icon_color", "4s1", Kind::S16, kLayout, AB(icon_color)},
    {15, "font", "1s0", Kind::Text, kRedraw, AB(font)},
    {16, "font_size", "4s1", Kind::S16, kLayout, AB(font_size)},
    {17, "text_alignment", "4s1", Kind::U8, kRedraw, AB(text_alignment)},
    {20, "lower_text", "4s1", Kind::S32, kRedraw, AB(text_color[0])},
    {21, "color_text", "4s1", Kind::S32, kRedraw, AB(text_color[1])},
    {22, "upper_text", "4s1", Kind::S32, kRedraw, AB(text_color[2])},
    {23, "lower_box", "4s1", Kind::S32, kLayout, AB(box_color[0])},
    {24, "color_box", "4s1", Kind::S32, kLayout, AB(box_color[1])},
    {25, "upper_box", "4s1", Kind::S32, kLayout, AB(box_color[2])},
    {26, "lower_limit", "1u1", Kind::U8, kRedraw, AB(range.lower_limit)},
    {27, "upper_limit", "1u1", Kind::U8, kRedraw, AB(range.upper_limit)},
    {28, "lower_value", "4f1", Kind::F32, kRedraw, AB(range.lower_value)},
    {29, "upper_value", "4f1", Kind::F32, kRedraw, AB(range.upper_value)},
    {30, "lower_hyst", "4f1", Kind::F32, kRedraw, AB(range.lower_hyst)},
    {31, "upper_hyst", "4f1", Kind::F32, kRedraw, AB(range.upper_hyst)},
    {32, "reset_mode", "1u1", Kind::U8, kLayout, AB(reset_mode)},
};

// Places of the fields within the 64-byte configuration chunk. value and render_text are in kRows
// but not here.
constexpr ChunkField kChunk[] = {
    {4, Kind::Text, AB(font)},
    {8, Kind::S16, AB(font_size)},
    {10, Kind::U8, AB(text_alignment)},
    {11, Kind::U8, AB(reset_mode)},
    {12, Kind::S32, AB(text_color[0])},
    {16, Kind::S32, AB(text_color[1])},
    {20, Kind::S32, AB(text_color[2])},
    {24, Kind::S32, AB(box_color[0])},
    {28, Kind::S32, AB(box_color[1])},
    {32, Kind::S32, AB(box_color[2])},
    {36, Kind::S16, AB(icon_idx)},
    {40, Kind::S16, AB(icon_color)},
    {44, Kind::U8, AB(range.lower_limit)},
    {45, Kind::U8, AB(range.upper_limit)},
    {48, Kind::F32, AB(range.lower_value)},
    {52, Kind::F32, AB(range.upper_value)},
    {56, Kind::F32, AB(range.lower_hyst)},
    {60, Kind::F32, AB(range.upper_hyst)},
};

// Each widget has a table and a cut of its own although both come from kRows, so changing one
// table cannot affect the other. constinit has them ready before any dynamic initialisation runs.
constinit auto g_classicArgs = arg_table(kRows);
constinit auto g_modernArgs = arg_table(kRows);
constinit ArgCut g_classicCut(g_classicArgs.data(), cut_behind_cfg(kRows)),
    g_modernCut(g_modernArgs.data(), cut_behind_cfg(kRows));
std::atomic<uint8_t> g_classicFlood{0}, g_modernFlood{0};
AlarmImages g_classicImages, g_modernImages;

const Layout kClassicLayout =
    chunked_layout(kClassic, kRows, AB(level), kChunk, 64, false, &g_classicFlood);
const Layout kModernLayout =
    chunked_layout(kModern, kRows, AB(level), kChunk, 64, false, &g_modernFlood);

// What tells the two widgets apart.
struct Variant {
    const char* name;
    bool classic;
    // The highest valid colour number. colour_names needs this many entries and suffixes as many
    // as parts, since prepare indexes both without a further check.
    int colours;
    const char* const* colour_names;
    const char* folder;
    int parts;
    const char* const* suffixes;
    AlarmImages* images;
    const Layout* layout;
};

const char* const kClassicSuffix[1] = {"_box.9.png"};
const char* const kModernSuffix[3] = {"_box1.9.png", "_box2.9.png", "_box3.9.png"};

// Closes the instance's own icon and marks the tiles of all three colour areas as stale. The
// shared frame images stay loaded.
void dropIcon(AlarmBoxState* s, hm_rendermgr_t* owner) {
    close_images(owner, &s->icon, 1);
    s->valid[0] = s->valid[1] = s->valid[2] = 0;
}

// The frame, icon and reset images of the current colour area, loaded where missing, and the
// tiles of the area for the control's size; false when one of them cannot be had.
bool prepare(const Variant& v, hm_rendermgr_t* rm, hm_application_t* app, AlarmBoxState* s, int n) {
    AlarmImages& im = *v.images;
    // n counts from 1; render has already checked it against the variant's number of colours.
    void** box = im.box[n - 1];
    for (int p = 0; p < v.parts; ++p) {
        const std::string file = std::string(v.folder) + v.colour_names[n - 1] + v.suffixes[p];
        if (load_image(rm, app, v.name, file.c_str(), &box[p], &im.owner) == nullptr) {
            return false;
        }
    }
    const int32_t a = s->area;
    // Tiles are kept per colour area, because each area can have its own box colour. A new colour
    // or size goes through kLayout, where dropIcon clears these marks.
    if (s->valid[a] == 0) {
        const int W = s->cw, H = s->ch;
        NinePatch* t = s->tiles[a];
        // The classic frame is one image stretched to the whole box. The modern one has two square
        // ends of side H and a middle for the rest: 200 by 50 gives ends of 50 and a middle of
        // 100. A box no wider than 2 * H has no middle, and render leaves it out by the same test.
        if (v.classic) {
            if (!image_tiles(rm, box[0], W, H, &t[0])) {
                return false;
            }
        } else if (!image_tiles(rm, box[0], H, H, &t[0]) ||
                   (W > 2 * H && !image_tiles(rm, box[1], W - 2 * H, H, &t[1])) ||
                   !image_tiles(rm, box[2], H, H, &t[2])) {
            return false;
        }
        // Set only after every tile has been cut, so a failure is tried again at the next render.
        s->valid[a] = 1;
    }
    if (s->icon_idx == 0) {
        // A height of 0 is how alarm_placement and render learn that there is no icon.
        s->icon_w = s->icon_h = 0;
    } else if (s->icon == nullptr) {
        // Checked before the two tables are indexed. An icon number or colour out of range makes
        // prepare fail, and then the whole box is not drawn, frame included.
        if (s->icon_idx < 1 || s->icon_idx > kAlarmIcons || s->icon_color < 1 ||
            s->icon_color > 9) {
            return false;
        }
        const AlarmIcon& icon = alarm_icons[s->icon_idx - 1];
        const std::string file = std::string("images/Icons/") + icon.name + "_" +
                                 kIconColours[s->icon_color - 1] + ".png";
        if (load_image(rm, app, v.name, file.c_str(), &s->icon, &im.owner) == nullptr) {
            return false;
        }
        // The size comes from the table and not from the loaded image, so an entry has to match
        // the proportions of its file.
        s->icon_w = icon.w;
        s->icon_h = icon.h;
    }
    if (s->reset_mode != 0 &&
        load_image(rm, app, v.name, kResetFile, &im.reset, &im.owner) == nullptr) {
        return false;
    }
    s->reset_margin = v.classic && s->reset_mode != 0 ? 30 : 0;
    return true;
}

void drawText(const Variant& v, hm_rendermgr_t* rm, const hm_control_t* control,
              const AlarmBoxState* s, const hm_rect_t& t) {
    Font font;
    if (s->text_len == 0 ||
        !font.acquire(rm, control, v.name, s->font, static_cast<uint32_t>(s->font_size),
                      pick(s->text_color, s->area))) {
        return;
    }
    // Text wider than its area is cut at the edges of t and does not run over the icon or the
    // reset symbol.
    PartClip clip{rm, t};
    if (!clip) {
        return;
    }
    const int tw = font.width(rm, s->render_text, s->text_len);
    if (tw < 0) {
        return;
    }
    const int span = t.x2 - t.x1;
    // Alignment 4 is left, 5 centred and any other value right. With a span of 100 and a text of
    // 40 the offsets are 0, 30 and 62 (61 for modern). A text of 120 gets -10 when centred, so
    // both its ends are clipped.
    const int offset = s->text_alignment == 4   ? 0
                       : s->text_alignment == 5 ? (span - tw) / 2
                                                : span - tw + (v.classic ? 2 : 1);
    rm->draw_text(t.x1 + offset, t.y1 + (t.y2 - t.y1 - font.height(rm)) / 2, s->render_text,
                  s->text_len, font.style());
}

void render(const Variant& v, hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<AlarmBoxState*>(rext->data);
    Frame f;
    if (s == nullptr || !f.begin(rm, control, rext)) {
        return;
    }
    // The tiles were cut for the stored size, so a new size forces the layout step. A fresh copy
    // comes this way too, as detach sets its size to 0.
    if (s->cw != control->width || s->ch != control->height) {
        s->cw = control->width;
        s->ch = control->height;
        s->level = kLayout;
    }
    if (s->level == kLayout) {
        dropIcon(s, v.images->owner);
    }
    if (s->level <= kRedraw) {
        // Cleared before the images are loaded. If prepare fails, the next render still tries
        // again, because prepare goes by missing images and stale tiles and not by the level.
        s->level = kDone;
        // The previous area is passed in because the limits have a hysteresis: near a limit the
        // result depends on where the value came from.
        s->area = update_color_area(s->area, s->value, s->range);
        s->text_len = static_cast<int32_t>(update_strlen(s->render_text));
    }
    // A colour number outside 1 to colours leaves the whole box undrawn, text and icon included.
    const int32_t n = s->box_color[s->area];
    if (n < 1 || n > v.colours || !prepare(v, rm, control->application, s, n)) {
        return;
    }
    PartClip clip{rm, f.box};
    if (!clip) {
        return;
    }
    void* const* box = v.images->box[n - 1];
    const NinePatch* t = s->tiles[s->area];
    const int W = s->cw, H = s->ch;
    if (v.classic) {
        blit_tiles(rm, box[0], t[0], f.x, f.y);
    } else {
        blit_tiles(rm, box[0], t[0], f.x, f.y);
        if (W - 2 * H > 0) {
            blit_tiles(rm, box[1], t[1], f.x + H, f.y);
        }
        blit_tiles(rm, box[2], t[2], f.x + W - H, f.y);
    }
    const AlarmPlacement p =
        alarm_placement(v.classic, f.x, f.y, f.w, f.h, s->icon_w, s->icon_h, s->reset_mode != 0);
    if (s->icon_h != 0) {
        // The size is cut to whole pixels while the position keeps its fraction.
        const int dw = static_cast<int>(p.icon_dw), dh = static_cast<int>(p.icon_dh);
        rm->image_set_display_size(s->icon, dw, dh);
        rm->image_draw(s->icon, p.icon_x, p.icon_y, dw, dh, -1.0f, -1.0f);
    }
    if (s->reset_mode != 0) {
        rm->image_draw(v.images->reset, static_cast<float>(p.reset_x),
                       static_cast<float>(p.reset_y), 20, 20, -1.0f, -1.0f);
    }
    drawText(v, rm, control, s, p.text);
    // Reached only when the frame has been drawn; the early returns above leave the change marks
    // standing.
    rext->changes = 0;
}

// The copy starts without the source's icon.
void detach(AlarmBoxState* s) {
    // Otherwise two states would hold the same icon and both would close it.
    s->icon = nullptr;
    // A size of 0 differs from that of any visible control, so the first render of the copy drops
    // the copied tile marks and cuts its own tiles.
    s->cw = s->ch = 0;
}

void freeState(const Variant& v, hm_renderext_t* rext) {
    auto* s = static_cast<AlarmBoxState*>(rext->data);
    if (s != nullptr) {
        // Only the icon is closed here; the frame and reset images may still serve other instances
        // and wait for stop.
        dropIcon(s, v.images->owner);
    }
    free_texts(*v.layout, rext->data);
}

// The widget's images start anew with each start of the engine.
void start(const Variant& v, hm_application_t* app) {
    *v.images = AlarmImages{};
    // The assignment above only forgets the old pointers without closing them, so stop must have
    // run before a second start.
    v.images->app = app;
}

void stop(const Variant& v) {
    AlarmImages& im = *v.images;
    // Goes through all 11 colours and 3 parts for either widget, including entries that were never
    // loaded and are still null.
    for (auto& parts : im.box) {
        close_images(im.owner, parts, 3);
    }
    close_images(im.owner, &im.reset, 1);
}

const Variant kClassicVariant = {
    kClassic,         true,           11, kClassicColours, "images/ClassicBox/", 1, kClassicSuffix,
    &g_classicImages, &kClassicLayout};
const Variant kModernVariant = {
    kModern,         false,         8, kModernColours, "images/ModernAlarm/", 3, kModernSuffix,
    &g_modernImages, &kModernLayout};

}  // namespace

const Layout& classic_alarm_layout = kClassicLayout;
const Layout& modern_alarm_layout = kModernLayout;

// Ties the shared functions to the classic variant. Copies go through copy_owning with detach, so
// that a copy never shares the source's icon.
constinit const hm_renderext_handler_t classic_alarm_handler =
    widget_handler<AlarmBoxState, kClassicLayout, kClassicVariant, render,
                   copy_owning<AlarmBoxState, nullptr, detach>, freeState>(kClassic,
                                                                           g_classicArgs.data());

constinit const hm_renderext_handler_t modern_alarm_handler =
    widget_handler<AlarmBoxState, kModernLayout, kModernVariant, render,
                   copy_owning<AlarmBoxState, nullptr, detach>, freeState>(kModern,
                                                                           g_modernArgs.data());

// Variant, handler and cut have to be of the same widget: the cut works on the argument table that
// the handler was built with.
int hme_plugin_classic_alarm(hm_plugin_t* d) {
    return widget_plugin<kClassicVariant, classic_alarm_handler, &g_classicCut, start, stop>(d);
}

int hme_plugin_modern_alarm(hm_plugin_t* d) {
    return widget_plugin<kModernVariant, modern_alarm_handler, &g_modernCut, start, stop>(d);
}
