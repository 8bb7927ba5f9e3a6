// Page 1 of the default dashboard as the unit draws it, beside cairo drawing the same page, round
// by round in the same program. The engine side: the display configuration the unit ships
// ("cfg:/display.tar" unpacked into "c:/display", its engine application, script and images) and
// a display cycle in which every channel of the page takes a new value, timed from the new values
// to the finished frame on the panel (after the frame's flush, not at "/SemDispSync", which is
// given before it). The cairo side: the same values drawn with cairo into an image surface of the
// screen's size (the boxes with their frames, titles and values, the gauge's scale, track, value
// ring, needle and text, the bar's blocks, ticks and labels, in the same fonts and sizes), clipped
// to the area the engine redraws for new values and copied to a panel-shaped buffer, as the
// engine's flush copies what it drew. The area is measured once before the rounds: the
// framebuffer is filled with a colour no control draws, and what the engine's frame overwrote is
// what it redraws. Every input of the display gets a sample each round, as from the gateway (an
// input left without one times out and redraws its control some 30 cycles on). The two sides
// alternate which goes first. Reported: the median frame time of each, the median per-round ratio
// (engine over cairo) with its 10th and 90th percentiles, the host's load, the pixels each side
// redraws, the share of pixels in which the two pictures differ and the rounds the engine took
// two frames for. With DASHBOARD_BENCH_PNG=DIR both pictures of the first round are written there
// (engine.png, cairo.png).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_display.h"
#include "bench/bench_picture.h"
#include "bench/bench_stats.h"
#include "bench/cairo_font.h"
#include "bus/gw_meas.h"
#include "display/display.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/menu/display_alarms.h"
#include "display/scrndrv.h"
#include "frame/nvram_dbs.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

BenchDisplay g_bench;

// The archive as the unit unpacks it into "c:".
bool setUp() {
    return g_bench.start(
        "dashboard_bench",
        [] {
            const std::string tar =
                std::string(DL_BENCH_SOURCE_DIR) + "/config/default/cfg/display.tar";
            const std::string cmd = "tar -xf '" + tar + "' -C '" + driveResolve("c:/") + "'";
            if (std::system(cmd.c_str()) != 0) {
                fprintf(stderr, "dashboard: cannot unpack %s\n", tar.c_str());
                return false;
            }
            return true;
        },
        "c:/display/display.hmapp");
}

// What page 1 shows in round n, in the units the page shows (config/display/dashboard.txt): every
// value moves each round, within the scales and below the water temperature alarm (105 degrees),
// so that both sides draw the page without the alarm banner.
struct PageValues {
    int second, speed, lap;
    bool logging;
    double oilBar, waterC;
    double laps[3];  // lap time, last lap, best lap [s]

    static PageValues of(uint32_t n) {
        PageValues v{};
        v.second = static_cast<int>(n % 60);
        v.speed = static_cast<int>(n * 7 % 250);
        v.lap = static_cast<int>(n % 1000);
        v.logging = n % 2 != 0;
        v.oilBar = static_cast<double>(n * 3 % 11);   // whole bars: the gauge shows no tenths
        v.waterC = static_cast<double>(n * 3 % 100);  // 0 .. 99 degrees
        for (int i = 0; i < 3; ++i) {
            v.laps[i] = static_cast<double>(6000 + (n * (7 + i) + 1000 * i) % 4000) / 100.0;
        }
        return v;
    }
};

// A sample of the channel's own type: the value in its leading bytes (big endian, as the bytes
// arrive).
void putValue(DisplayData* in, double v) {
    switch (in->type()) {
        case CHAN_FLOAT:
            putSample(in, static_cast<float>(v));
            break;
        case CHAN_UINT8:
        case CHAN_SINT8:
        case CHAN_BOOL:
            putSample(in, static_cast<uint32_t>(std::lround(v)) << 24);
            break;
        case CHAN_UINT16:
        case CHAN_SINT16:
            putSample(in, static_cast<uint32_t>(std::lround(v)) << 16);
            break;
        default:
            putSample(in, static_cast<uint32_t>(std::lround(v)));
            break;
    }
}

// The values of page 1's channels as the page shows them (the channels' coefficients carry the
// controls' factors).
struct Feed {
    const char* channel;
    double (*shown)(const PageValues&);
};
const Feed kFeeds[] = {
    {"time_sec", [](const PageValues& v) { return double(v.second); }},
    {"gps_speed", [](const PageValues& v) { return double(v.speed); }},
    {"meas_rate_m01", [](const PageValues& v) { return v.logging ? 1.0 : 0.0; }},
    {"ana01", [](const PageValues& v) { return v.oilBar; }},
    {"lapctr", [](const PageValues& v) { return double(v.lap); }},
    {"sb_laptime_rvt", [](const PageValues& v) { return v.laps[0]; }},
    {"sb_lastlaptime_rvt", [](const PageValues& v) { return v.laps[1]; }},
    {"sb_bestlaptime_rvt", [](const PageValues& v) { return v.laps[2]; }},
    {"ana02", [](const PageValues& v) { return v.waterC; }},
};

// A channel of page 1: every input of the display that reads it (the control's and, for the
// water temperature, the alarm's, each with coefficients of its own), and the line the control's
// coefficients draw from the sample to the value shown (measured by feeding 0 and 1), so that a
// value can be put in as the sample that reads as it. Every input gets the same sample, as from
// the gateway.
struct FedChannel {
    std::vector<DisplayData*> inputs;
    const Feed* feed;
    double at0, slope;
};
std::vector<FedChannel> g_fed;
// The display's other inputs (page 2's, the controls' visibility and colour inputs): a sample
// that stays the same, so that they never time out (which redraws their controls) and never
// change.
std::vector<DisplayData*> g_steady;

double physOf(DisplayData* in, double sample) {
    putValue(in, sample);
    double v = 0;
    in->getQuantData(v);
    return v;
}

// The display's inputs that read a channel: the controls' first, then the alarms'.
std::vector<DisplayData*> inputsOf(const char* channel) {
    std::vector<DisplayData*> out;
    auto add = [&](DisplayData* in) {
        if (in != nullptr && strcmp(in->name(), channel) == 0) {
            out.push_back(in);
        }
    };
    for (const DisplayElement* e = g_bench.display->elements(); e != nullptr; e = e->next) {
        add(e->valueInput);
    }
    if (const DisplayAlarms* alarms = g_bench.display->alarmSet()) {
        for (int32_t i = 0; i < alarms->slotCount(); ++i) {
            const DisplayAlarmArea* area = alarms->area(i);
            for (const DisplayElement* e = area != nullptr ? area->firstAlarm() : nullptr;
                 e != nullptr; e = e->next) {
                add(e->valueInput);
                add(static_cast<const DisplayAlarmElement*>(e)->alarmInput);
            }
        }
    }
    return out;
}

// False when a channel of the page is missing or does not follow its samples.
bool findChannels() {
    if (!g_fed.empty()) {
        return true;
    }
    for (const Feed& f : kFeeds) {
        std::vector<DisplayData*> inputs = inputsOf(f.channel);
        if (inputs.empty()) {
            fprintf(stderr, "dashboard: page 1 lacks the channel %s\n", f.channel);
            return false;
        }
        const double at0 = physOf(inputs[0], 0);
        const double slope = physOf(inputs[0], 1) - at0;
        if (slope == 0) {
            fprintf(stderr, "dashboard: channel %s does not follow its samples\n", f.channel);
            return false;
        }
        g_fed.push_back(FedChannel{std::move(inputs), &f, at0, slope});
    }
    for (const DisplayElement* e = g_bench.display->elements(); e != nullptr; e = e->next) {
        for (DisplayData* in : {e->valueInput, e->popupInput, e->colourInput}) {
            if (in != nullptr && std::none_of(g_fed.begin(), g_fed.end(), [&](const FedChannel& c) {
                    return std::find(c.inputs.begin(), c.inputs.end(), in) != c.inputs.end();
                })) {
                g_steady.push_back(in);
            }
        }
    }
    return true;
}

// The values of round n into page 1's channels.
void feed(uint32_t n) {
    const PageValues v = PageValues::of(n);
    for (const FedChannel& c : g_fed) {
        const double sample = (c.feed->shown(v) - c.at0) / c.slope;
        for (DisplayData* in : c.inputs) {
            putValue(in, sample);
        }
    }
    for (DisplayData* in : g_steady) {
        putValue(in, 0);
    }
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The flushes to the panel since `since` reached `count` (each frame flushes once, after it gave
// "/SemDispSync"): false when they did not within a second.
bool flushed(uint32_t since, uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (gfxScreenFlushes() - since < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        sched_yield();
    }
    return true;
}

// The engine's round n, from the new values to the finished frame on the panel: the display
// cycle, its frame and the frame's flush. The values of a cycle can reach the engine's task in
// two frames (it starts drawing with the first of the cycle's messages): a frame that follows
// within 10 ms is the rest of the round, which then ends at that frame's flush. ms is the time of
// the round; split tells that it took two frames. False when no frame or no flush came.
bool engineRound(uint32_t n, double* ms = nullptr, bool* split = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t flushes = gfxScreenFlushes();
    feed(n);
    if (!g_bench.frame() || !flushed(flushes, 1)) {
        return false;
    }
    double took = msSince(t0);
    const bool more = semTake(g_bench.sync, std::max(1, sysClkRateGet() / 100)) == OK;
    if (more) {
        if (!flushed(flushes, 2)) {
            return false;
        }
        took = msSince(t0);
    }
    if (ms != nullptr) {
        *ms = took;
    }
    if (split != nullptr) {
        *split = more;
    }
    return true;
}

// A rectangle of whole pixels, x2 and y2 exclusive.
struct Box {
    int x1, y1, x2, y2;
    long area() const { return long{x2 - x1} * (y2 - y1); }
};

// What the engine redraws for new values: the framebuffer is filled with a colour no control
// draws, a frame with new values is drawn, and the pixels it overwrote are the area, as one box
// per control of the page (the bounding box of what the frame drew inside it). The framebuffer
// and the panel are put back as the frame left them, but for the filled pixels, which get what
// they held before. pixels counts the overwritten pixels; outside those inside no control.
struct RedrawArea {
    std::vector<Box> boxes;
    long pixels = 0, outside = 0;

    bool measure(uint32_t n) {
        constexpr uint32_t kMark = 0x00FF00FEu;  // transparent: no control draws it
        uint32_t* fb = scrndrvFramebuffer();
        std::vector<uint32_t> saved(fb, fb + size_t{SCRN_PITCH} * SCRN_H);
        for (int y = 0; y < SCRN_H; ++y) {
            std::fill_n(fb + size_t{SCRN_PITCH} * y, SCRN_W, kMark);
        }
        if (!engineRound(n)) {
            return false;
        }
        fb = scrndrvFramebuffer();  // the flush below copies the whole frame
        std::vector<const DisplayElement*> controls;
        for (const DisplayElement* e = g_bench.display->elements(); e != nullptr; e = e->next) {
            if (e->valueInput != nullptr && (e->page == 0 || e->page == 1) && e->w > 0) {
                controls.push_back(e);
            }
        }
        std::vector<Box> found(controls.size(), Box{SCRN_W, SCRN_H, 0, 0});
        for (int y = 0; y < SCRN_H; ++y) {
            for (int x = 0; x < SCRN_W; ++x) {
                uint32_t& px = fb[size_t{SCRN_PITCH} * y + x];
                if (px == kMark) {
                    px = saved[size_t{SCRN_PITCH} * y + x];
                    continue;
                }
                ++pixels;
                bool inside = false;
                for (size_t i = 0; i < controls.size(); ++i) {
                    const DisplayElement* e = controls[i];
                    if (x >= e->x && x < e->x + e->w && y >= e->y && y < e->y + e->h) {
                        Box& b = found[i];
                        b = Box{std::min(b.x1, x), std::min(b.y1, y), std::max(b.x2, x + 1),
                                std::max(b.y2, y + 1)};
                        inside = true;
                        break;
                    }
                }
                outside += !inside;
            }
        }
        for (const Box& b : found) {
            if (b.x1 < b.x2) {
                boxes.push_back(b);
            }
        }
        return scrndrvFlush() == 0;
    }
    long area() const {
        long a = 0;
        for (const Box& b : boxes) {
            a += b.area();
        }
        return a;
    }
};

// Cairo drawing page 1 of config/display/dashboard.txt.
struct CairoPage {
    std::unique_ptr<BenchCairoFont> regular, bold;
    cairo_font_face_t* fontRegular = nullptr;
    cairo_font_face_t* fontBold = nullptr;
    cairo_surface_t* target = nullptr;
    cairo_t* cr = nullptr;
    std::vector<uint32_t> panel = std::vector<uint32_t>(SCRN_PIXELS);

    bool open() {
        regular = std::make_unique<BenchCairoFont>("/romfs/fonts/DejaVuSans.ttf");
        bold = std::make_unique<BenchCairoFont>("/romfs/fonts/DejaVuSans-Bold.ttf");
        fontRegular = regular->face();
        fontBold = bold->face();
        if (fontRegular == nullptr || fontBold == nullptr) {
            return false;
        }
        target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SCRN_W, SCRN_H);
        cr = cairo_create(target);
        return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    }
    ~CairoPage() {
        if (cr != nullptr) {
            cairo_destroy(cr);
        }
        if (target != nullptr) {
            cairo_surface_destroy(target);
        }
    }
    void colour(uint32_t c) {
        cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                              (c & 0xFF) / 255.0, (c >> 24) / 255.0);
    }
    void fill(double x, double y, double w, double h, uint32_t c) {
        colour(c);
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
    }
    // A text starting at x (align 0), centred on x (1) or ending at x (2), its baseline at y.
    void text(const std::string& s, bool heavy, double size, double x, double y, uint32_t c,
              int align) {
        cairo_set_font_face(cr, heavy ? fontBold : fontRegular);
        cairo_set_font_size(cr, size);
        cairo_text_extents_t e{};
        if (align != 0) {
            cairo_text_extents(cr, s.c_str(), &e);
        }
        colour(c);
        cairo_move_to(cr, x - e.x_advance * align / 2, y);
        cairo_show_text(cr, s.c_str());
    }
    // A value box: fill, frame, title band with its line, title and value.
    void box(int x, int y, int w, int h, const std::string& title, const std::string& value) {
        fill(x, y, w, h, 0xFF1C2733);
        // The engine's sizes: the value gets what the title band leaves of the box.
        const int tsize = std::max(14, h / 9), band = int(tsize * 1.17) + 21;
        const int fsize = std::max(10, std::min(int(h * 0.42), int((h - 4 - band) * 0.85)));
        colour(0xFF5A6B7D);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
        cairo_move_to(cr, x, y + band + 0.5);
        cairo_line_to(cr, x + w, y + band + 0.5);
        cairo_stroke(cr);
        text(title, true, tsize, x + w / 2.0, y + tsize + 13, 0xFF9FB3C8, 1);
        text(value, true, fsize, x + w / 2.0, y + band + (h - band) / 2.0 + fsize * 0.36,
             0xFFFFFFFF, 1);
    }
    // The colour of a scale position: below the lower threshold, between, from the upper one.
    static uint32_t zone(double at, double lower, double upper, uint32_t below, uint32_t between,
                         uint32_t above) {
        return at < lower ? below : at >= upper ? above : between;
    }
    void gauge(int x, int y, int w, int h, double value) {
        fill(x, y, w, h, 0xFF1C2733);
        const double cx = x + w / 2.0, cy = y + h / 2.0, r = w * 0.36;
        const double a0 = M_PI * 0.75, span = M_PI * 1.5, at = a0 + span * value / 10;
        colour(0xFF121212);  // the track
        cairo_set_line_width(cr, r * 0.32);
        cairo_arc(cr, cx, cy, r * 0.85, 0, 2 * M_PI);
        cairo_stroke(cr);
        // The value ring in the colour of the value's zone, its outer half lighter, and the
        // scale's edge up to the value.
        const uint32_t c = zone(value, 1.5, 5.5, 0xFF2090F0, 0xFF30D030, 0xFFE02020);
        cairo_set_line_width(cr, r * 0.11);
        colour(c);
        cairo_arc(cr, cx, cy, r * 0.9, a0, at);
        cairo_stroke(cr);
        colour(c & 0xFFD0D0D0);
        cairo_arc(cr, cx, cy, r * 0.79, a0, at);
        cairo_stroke(cr);
        colour(0xFFFFFFFF);
        cairo_set_line_width(cr, 2);
        cairo_arc(cr, cx, cy, r * 1.0, a0, at);
        cairo_stroke(cr);
        for (int i = 0; i <= 20; ++i) {
            const double ta = a0 + span * i / 20, in = i % 4 == 0 ? r * 1.08 : r * 1.12;
            const uint32_t tc = zone(i * 0.5, 1.5, 5.5, 0xFF80C0FF, 0xFFD0D0D0, 0xFFFF6060);
            colour(tc);
            cairo_move_to(cr, cx + std::cos(ta) * in, cy + std::sin(ta) * in);
            cairo_line_to(cr, cx + std::cos(ta) * r * 1.17, cy + std::sin(ta) * r * 1.17);
            cairo_stroke(cr);
            if (i % 4 == 0) {
                text(std::to_string(i / 2), true, 14, cx + std::cos(ta) * r * 1.33,
                     cy + std::sin(ta) * r * 1.33 + 5, tc, 1);
            }
        }
        colour(0xFFFF4020);  // the mark at the value
        cairo_set_line_width(cr, 4);
        cairo_new_path(cr);  // the scale's last text left its end as the current point
        cairo_arc(cr, cx, cy, r * 1.0, at - 0.04, at + 0.04);
        cairo_stroke(cr);
        colour(0xFFF0F0F0);
        cairo_set_line_width(cr, 4);
        cairo_move_to(cr, cx + std::cos(at) * r * 0.45, cy + std::sin(at) * r * 0.45);
        cairo_line_to(cr, cx + std::cos(at) * r * 1.05, cy + std::sin(at) * r * 1.05);
        cairo_stroke(cr);
        char v[32];
        snprintf(v, sizeof v, "%.1f bar", value);
        text(v, true, std::floor(std::min(w, h) / 10.0), cx, cy + 10,
             zone(value, 1.5, 5.5, 0xFF80C0FF, 0xFFFFFFFF, 0xFFFF6060), 1);
        text("Oil pressure", false, std::max(14, h / 14), cx, y + h - 6, 0xFF9FB3C8, 1);
    }
    void bar(int x, int y, int w, int h, double value) {
        fill(x, y, w, h, 0xFF1C2733);
        text("Water temperature", false, 18, x + 10, y + 20, 0xFF9FB3C8, 0);
        char v[32];
        snprintf(v, sizeof v,
                 "%.0f \xC2\xB0"
                 "C",
                 value);
        text(v, true, 24, x + w - 12, y + 24, 0xFFFFFFFF, 2);
        colour(0xFFFFFFFF);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, x + 10, y + 27);
        cairo_line_to(cr, x + w - 10, y + 27);
        cairo_stroke(cr);
        const int blocks = (w - 20 + 6) / 20;
        for (int i = 0; i < blocks; ++i) {
            const double at = 125.0 * i / blocks;
            const uint32_t c = zone(at, 60, 105, 0xFF2090F0, 0xFF30D030, 0xFFE02020);
            // an unlit block in a quarter of its colour
            const uint32_t dim = 0xFF000000u | (((c >> 18) & 0x3F) << 16) |
                                 (((c >> 10) & 0x3F) << 8) | ((c >> 2) & 0x3F);
            fill(x + 10 + i * 20, y + 33, 16, 30, at <= value ? c : dim);
        }
        for (int i = 0; i <= 25; ++i) {
            const double tx = x + 10 + (w - 20) * i / 25.0;
            const uint32_t tc = zone(i * 5, 60, 105, 0xFF2090F0, 0xFFFFFFFF, 0xFFE02020);
            colour(tc);
            cairo_move_to(cr, tx, y + 70);
            cairo_line_to(cr, tx, y + (i % 5 == 0 ? 80 : 76));
            cairo_stroke(cr);
            if (i % 5 == 0) {
                text(std::to_string(i * 5), false, 14, tx, y + 96, tc, 1);
            }
        }
    }
    // Each control of the page that shows a value, drawn when it meets the clip.
    void controls(const PageValues& v) {
        char num[32];
        box(687, 8, 160, 60, "Second", std::to_string(v.second));
        box(20, 56, 250, 150, "Speed [km/h]", std::to_string(v.speed));
        box(20, 216, 250, 130, "Logging", v.logging ? "on" : "off");
        gauge(290, 56, 290, 290, v.oilBar);
        box(600, 80, 247, 74, "Lap", std::to_string(v.lap));
        const char* titles[3] = {"Lap time [s]", "Last lap [s]", "Best lap [s]"};
        for (int i = 0; i < 3; ++i) {
            snprintf(num, sizeof num, "%.2f", v.laps[i]);
            box(600, 160 + i * 80, 247, 74, titles[i], num);
        }
        bar(20, 356, 410, 100, v.waterC);
    }
    // The whole page (before the rounds and for the picture).
    void page(const PageValues& v) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        colour(0xFF0B1320);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        text("Dashboard", false, 24, 20, 34, 0xFFFFFFFF, 0);
        controls(v);
        cairo_surface_flush(target);
    }
    // A round: the area the engine redraws, drawn again with the new values, and copied to the
    // panel.
    void redraw(const PageValues& v, const std::vector<Box>& area) {
        for (const Box& b : area) {
            cairo_save(cr);
            cairo_rectangle(cr, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1);
            cairo_clip(cr);
            controls(v);
            cairo_restore(cr);
        }
        cairo_surface_flush(target);
        const uint32_t* px =
            reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(target));
        const int pitch = cairo_image_surface_get_stride(target) / 4;
        for (const Box& b : area) {
            for (int y = b.y1; y < b.y2; ++y) {
                std::memcpy(&panel[size_t{SCRN_W} * y + b.x1], px + size_t(pitch) * y + b.x1,
                            size_t(b.x2 - b.x1) * 4);
            }
        }
        benchmark::DoNotOptimize(panel.data());
    }
    const uint32_t* pixels() const {
        return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(target));
    }
    int pitch() const { return cairo_image_surface_get_stride(target) / 4; }
};

void BM_DefaultPage1_EngineVsCairo(benchmark::State& state) {
    if (!setUp() || !findChannels()) {
        state.SkipWithError("dashboard set-up failed");
        return;
    }
    CairoPage p;
    if (!p.open()) {
        state.SkipWithError("no fonts for cairo");
        return;
    }
    // The values go on from the last repetition's: one fed again would leave the page as it is.
    static uint32_t n = 1;
    RedrawArea area;
    if (!area.measure(n++) || area.pixels < 10000) {
        state.SkipWithError("the new values did not redraw the page");
        return;
    }
    // The pictures of one round's values: the engine's panel after its frame, cairo's page.
    std::vector<uint32_t> shown;
    if (!engineRound(n) || !gfxScreenPanel(&shown)) {
        state.SkipWithError("no frame on the panel");
        return;
    }
    p.page(PageValues::of(n++));
    const double differ = benchPictureDiff(shown, p.pixels(), p.pitch());
    if (!benchWritePictures("DASHBOARD_BENCH_PNG", shown, p.pixels(), p.pitch())) {
        state.SkipWithError("cannot write the pictures");
        return;
    }
    std::vector<double> engineMs, cairoMs, ratio, load;
    int splitRounds = 0;
    for (auto _ : state) {
        double e = 0, c = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (n % 2 == 0)) {
                bool split = false;
                if (!engineRound(n, &e, &split)) {
                    state.SkipWithError("no frame");
                    return;
                }
                splitRounds += split;
            } else {
                const auto t0 = std::chrono::steady_clock::now();
                p.redraw(PageValues::of(n), area.boxes);
                c = msSince(t0);
            }
        }
        ++n;
        engineMs.push_back(e);
        cairoMs.push_back(c);
        ratio.push_back(e / c);
        load.push_back(benchLoadAverage());
    }
    state.counters["engine_ms"] = benchPercentile(engineMs, 0.5);
    state.counters["cairo_ms"] = benchPercentile(cairoMs, 0.5);
    benchRatioCounters(state, ratio, load);
    state.counters["engine_px"] = static_cast<double>(area.pixels);
    state.counters["cairo_px"] = static_cast<double>(area.area());
    state.counters["outside_px"] = static_cast<double>(area.outside);
    state.counters["picture_diff"] = differ;
    state.counters["split_rounds"] = splitRounds;
}
BENCHMARK(BM_DefaultPage1_EngineVsCairo)->Iterations(300)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchDisplayMain(argc, argv, g_bench);
}
