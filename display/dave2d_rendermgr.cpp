// Render manager "dave2d": display set-up, frames, clip, translation, fills, outlines and clears.
#include "display/dave2d_rendermgr.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "display/scrndrv.h"
#include "frame/time_base.h"
#include "hmi/hm_application.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_rect.h"
#include "hmi/model/hm_screenmgr.h"
#include "platform/rtos/rtos.h"

namespace {

// Module-wide frame and monitoring state.
SEM_ID semOutMon = nullptr;
uint32_t frame_skip_count = 0;
SEM_ID semWaitDave = nullptr;
SEM_ID semDispRateSync = nullptr;
uint32_t renderCount = 0;
d1_device* loc_d1_device = nullptr;
// The plain names are written while a frame is being made; the _out copies are set together under
// semOutMon at its end, so that dave2d_getMonitorTimes reports the times of one frame and not a
// mix of two.
uint32_t prepTime = 0, prepTime_out = 0;
uint32_t startRenderTime = 0, startRenderTime_out = 0;
uint32_t renderFinishTime_out = 0;

// kFbPitch counts pixels, not bytes, just as select_target passes pitch / bpp: a row holds 1024
// pixels of 4 bytes, 4096 bytes, of which the last 157 pixels lie outside the 867 wide picture.
constexpr int kFbW = 867, kFbH = 480, kFbPitch = 1024;

// Set as the display-list interrupt handler, so it must neither block nor log. display_init
// installs it before it creates semWaitDave, hence the null test.
void frameDone(int, void*, void*) {
    if (semWaitDave != nullptr) {
        semGive(semWaitDave);
    }
}

}  // namespace

hm_rendermgr_t* hm_rendermgr_create() {
    hme_app_log(nullptr, 2, "hm_rendermgr_create()");
    auto* rm = new (std::nothrow) dave2d_rendermgr_t();
    if (rm != nullptr) {
        rm->name = "dave2d";
    }
    return rm;
}

hm_manager_factories_t dave2d_manager_factories(const hm_manager_factories_t& base) {
    hm_manager_factories_t f = base;
    f.render = hm_rendermgr_create;
    f.screen = hm_screenmgr_create;
    return f;
}

// With 2, the next two display_update calls drop their drawing and the third executes again.
// Dropped frames still release semDispRateSync and flush the screen, and they publish the old
// start times, because display_start takes no new time while the count is not zero.
void dave2d_skipframe(uint32_t count) {
    frame_skip_count = count;
}

uint32_t dave2d_getMonitorMem() {
    return static_cast<uint32_t>(d1_queryvidmem(nullptr, 0, 0));
}

void dave2d_getMonitorTimes(uint32_t* prep, uint32_t* renderStart, uint32_t* renderFinish,
                            uint32_t* count) {
    SemTry g(semOutMon, WAIT_FOREVER);
    if (!g) {
        return;  // no monitoring lock (it could not be made): nothing to report
    }
    if (prep != nullptr) {
        *prep = prepTime_out;
    }
    if (renderStart != nullptr) {
        *renderStart = startRenderTime_out;
    }
    if (renderFinish != nullptr) {
        *renderFinish = renderFinishTime_out;
    }
    if (count != nullptr) {
        *count = renderCount;
    }
}

int dave2d_rendermgr_t::init(hm_application_t* app, const char*) {
    application = app;
    hme_app_log(app, 2, "dave_2d_init()");
    alpha_ = 255;
    rotation_ = 0;
    lineWidth_ = 1;
    return 0;
}

void dave2d_rendermgr_t::fini() {
    for (glyph_entry& g : glyphs_) {
        g.used = false;  // stale: the next purge frees them
    }
    // The application's render manager goes with it: its fonts were given back before (the
    // resource pool is flushed first), so the glyphs and the text adapter go now.
    if (application != nullptr && ft_ != nullptr) {
        purge_glyphs();
        hmfreetype_fini(ft_);
        ft_ = nullptr;
    }
    if (device_ != nullptr && context_ != nullptr) {
        if (d2_freecontext(device_, context_) != D2_OK) {
            hme_app_log(application, 0, "d2_freecontext failed, error: %s",
                        d2_geterrorstring(device_));
        }
        context_ = nullptr;
    }
}

// Brings up, in order, the text adapter, heap, device, frame buffer, semaphores, context and the
// two render buffers. The device, its hardware, semWaitDave and the context are required, and
// their failure ends the call with -1; semDispRateSync and semOutMon are optional, so their users
// cope with null. The semaphores belong to the module, not the object, and are made just when
// still missing.
int dave2d_rendermgr_t::display_init(int, int, int, int) {
    hme_app_log(application, 2, "D/AVE2D: Initialize display");
    if (ft_ == nullptr) {
        const int r = hmfreetype_init(application, &ft_);
        if (r != 0) {
            hme_app_log(application, 0, "D/AVE2D: Unable to init freetype: %d\n", r);
            return -1;
        }
        hmfreetype_set_fill(ft_, fill_cb);
    }
    d0_initheapmanager(0x38000000u, 0x7A00000u, 0);
    device_ = d2_opendevice(0);
    if (device_ == nullptr) {
        hme_app_log(application, 0, "D/AVE2D: d2_opendevice failed");
        return -1;
    }
    if (d2_inithw(device_, 0) != D2_OK) {
        hme_app_log(application, 0, "D/AVE2D:  d2_inithw failed");
        return -1;
    }
    l1_ = d2_level1interface(device_);
    loc_d1_device = l1_;
    d1_setirqhandler(l1_, d1_irq_dlist, frameDone, this);
    if (d2_framebuffer(device_, scrndrvDrawTarget(), kFbPitch, kFbW, kFbH, d2_mode_argb8888) !=
        D2_OK) {
        hme_app_log(application, 0, "D/AVE2D: d2_framebuffer failed, error: %s",
                    d2_geterrorstring(device_));
        return -1;
    }
    if (semWaitDave == nullptr) {
        semWaitDave = semCCreate(SEM_Q_FIFO, 0);
        if (semWaitDave == nullptr) {
            hme_app_log(application, 0, "D/AVE2D: could not create semaphore semWaitDave (%s)",
                        rtosErrText(errnoGet()));
            return -1;
        }
    }
    if (semDispRateSync == nullptr) {
        semDispRateSync =
            semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
        if (semDispRateSync == nullptr) {
            hme_app_log(application, 0,
                        "D/AVE2D: could not open semaphore semDispRateSync (%s) - continuing with "
                        "minimum FPS",
                        rtosErrText(errnoGet()));
        }
    }
    if (semOutMon == nullptr) {
        semOutMon = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (semOutMon == nullptr) {
            hme_app_log(application, 0,
                        "D/AVE2D: could not create semaphore semOutMon (%s) - monitoring may fail",
                        rtosErrText(errnoGet()));
        }
    }
    d1_queryarchitecture(l1_);
    context_ = d2_newcontext(device_);
    if (context_ == nullptr) {
        hme_app_log(application, 0, "D/AVE2D: d2_newcontext failed");
        return -1;
    }
    struct Step {
        d2_s32 result;
        const char* message;
    };
    // The braces evaluate their entries left to right, so the calls run in the order written, and
    // they all run even when one fails. Solid and outline drawing both get context_, so colour,
    // alpha and fill mode set once apply to boxes and outlines alike.
    const Step steps[] = {
        {d2_selectcontext(device_, context_), "D/AVE2D: d2_selectcontext failed, error: %s"},
        {d2_setalphablendmode(device_, d2_bm_alpha, d2_bm_one_minus_alpha),
         "D/AVE2D: d2_setalphablendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed, error: %s"},
        {d2_setblendmode(device_, d2_bm_alpha, d2_bm_one_minus_alpha),
         "D/AVE2D: d2_setblendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed, error: %s"},
        {d2_setalphamode(device_, d2_am_constant),
         "D/AVE2D: d2_setalphamode(d2_am_constant) failed, error: %s"},
        {d2_solidcontext(device_, context_), "D/AVE2D: d2_solidcontext failed, error: %s"},
        {d2_outlinecontext(device_, context_), "D/AVE2D: d2_outlinecontext failed, error: %s"},
        {d2_selectcontext(device_, context_), "D/AVE2D: d2_selectcontext failed, error: %s"},
    };
    for (const Step& s : steps) {  // each call ran in this order; the first failure reports
        if (s.result != D2_OK) {
            hme_app_log(application, 0, s.message, d2_geterrorstring(device_));
            return -1;
        }
    }
    // slots_[0] is the buffer being recorded and slots_[1] the one last executed; display_update
    // relies on this order. The clear below is recorded too and takes effect with the first
    // executed frame.
    slots_[0] = d2_getrenderbuffer(device_, 0);
    slots_[1] = d2_getrenderbuffer(device_, 1);
    d2_selectrenderbuffer(device_, slots_[0]);
    recording_ = true;
    clear(nullptr);
    hme_app_log(application, 2, "D/AVE2D: Display initialization complete");
    return 0;
}

int dave2d_rendermgr_t::display_start() {
    if (frame_skip_count == 0) {
        prepTime = time_get_time_us();
        // The recording buffer was selected when the last frame ended: what was drawn since
        // (surfaces filled between frames) belongs to this frame and is kept.
        if (!recording_) {
            d2_selectrenderbuffer(device_, slots_[0]);
            recording_ = true;
        }
    }
    return 0;
}

// Ends a frame. With A being recorded and B idle, the swap makes B slots_[0]; A is executed and
// waited for, then B is selected to record the next frame, and the next call swaps them back. The
// call returns once the frame has ended, or its wait has run out, and the screen flush is done, so
// the caller is paced by the display.
int dave2d_rendermgr_t::display_update() {
    if (frame_skip_count != 0) {
        --frame_skip_count;
        d2_selectrenderbuffer(device_, slots_[0]);  // the skipped frame's drawing is dropped
        recording_ = true;
    } else {
        d2_renderbuffer* run = slots_[0];
        slots_[0] = slots_[1];
        slots_[1] = run;
        startRenderTime = time_get_time_us();
        while (semTake(semWaitDave, NO_WAIT) == OK) {
            // an end that came after an earlier frame gave up waiting belongs to no frame
        }
        d2_executerenderbuffer(device_, run, 0);
        // Bounded: an interrupt that never comes costs one frame and a log line, not the display.
        const int ticks = DAVE2D_FRAME_WAIT_MS * sysClkRateGet() / 1000;
        // The division can give 0 ticks, which means no waiting, so at least one is used: 10 ms at
        // 60 ticks a second is 600 / 1000 = 0 and becomes 1.
        if (semTake(semWaitDave, ticks > 0 ? ticks : 1) != OK) {
            hme_app_log(application, 0, "D/AVE2D: frame not finished within %d ms",
                        DAVE2D_FRAME_WAIT_MS);
        }
        // The next frame is recorded into the other buffer from now on.
        d2_selectrenderbuffer(device_, slots_[0]);
        recording_ = true;
    }
    if (semDispRateSync != nullptr) {
        semGive(semDispRateSync);
    }
    // Without the monitoring lock the frame's times are not published.
    if (SemTry g(semOutMon, WAIT_FOREVER); g) {
        prepTime_out = prepTime;
        startRenderTime_out = startRenderTime;
        renderFinishTime_out = time_get_time_us();
        ++renderCount;
    }
    // Comes after the wait because the executed buffer's blits read the glyph memory that may be
    // freed here. Frames without text skip it: otherwise a single one would free the glyphs that
    // the last text used, and they would have to be copied in again.
    if (textDrawn_) {
        purge_glyphs();
        textDrawn_ = false;
    }
    scrndrvFlush();
    scrndrvWaitFlush();
    return 0;
}

// Replaces the clip in force, without intersecting the two, and keeps it in screen coordinates.
// With tx_ 100, a rect from x 10 to 50 is stored as 110 to 150. Negative left and top edges become
// 0; right and bottom edges are not limited. A null rect changes nothing.
void dave2d_rendermgr_t::add_clip(const hm_rect_t* rect) {
    if (rect == nullptr) {
        return;
    }
    hm_rect_t r{static_cast<int16_t>(rect->x1 + tx_), static_cast<int16_t>(rect->y1 + ty_),
                static_cast<int16_t>(rect->x2 + tx_), static_cast<int16_t>(rect->y2 + ty_)};
    if (r.x1 < 0) {
        r.x1 = 0;
    }
    if (r.y1 < 0) {
        r.y1 = 0;
    }
    clip_ = r;
    clipActive_ = true;
    d2_cliprect(device_, r.x1, r.y1, r.x2, r.y2);
}

void dave2d_rendermgr_t::remove_clip() {
    clipActive_ = false;
    d2_cliprect(device_, 0, 0, kFbW - 1, kFbH - 1);
}

// Returns 0 when a clip is set; 1 means there is none, and *out is then left alone. A stored clip
// of x 110 to 150 with tx_ 100 comes back as 10 to 50 and may be passed to add_clip again under
// the same translation.
int dave2d_rendermgr_t::get_clip(hm_rect_t* out) const {
    if (!clipActive_) {
        return 1;
    }
    if (out != nullptr) {
        // Callers draw in translated coordinates: the clip in the same ones.
        *out = clip_;
        hm_translate_rect(out, -tx_, -ty_);
    }
    return 0;
}

// Replaces the old offset rather than adding to it. A clip already set stays at its place on the
// screen.
void dave2d_rendermgr_t::set_translation(int x, int y) {
    tx_ = x;
    ty_ = y;
}

// Rectangles include both corners and the core counts sixteenths of a pixel: x 10 to 19 is 10
// pixels, sent as 160. The opacity is alpha_; the top byte of colour is masked off. At alpha 0
// nothing is drawn and 0 is returned.
int dave2d_rendermgr_t::draw_fill(const hm_rect_t* rect, uint32_t colour) {
    if (rect == nullptr || alpha_ == 0) {
        return 0;
    }
    // An opaque fill replaces the target's alpha instead of blending with it. The last call below
    // restores the blend mode that the other drawing methods expect, so no return may be added in
    // between.
    if (alpha_ == 255 && d2_setalphablendmode(device_, d2_bm_one, d2_bm_zero) != D2_OK) {
        hme_app_log(application, 0,
                    "d2_setalphablendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed, error: %s",
                    d2_geterrorstring(device_));
        return -1;
    }
    d2_setfillmode(device_, d2_fm_color);
    d2_selectrendermode(device_, d2_rm_solid);
    d2_setcolor(device_, 0, colour & 0xFFFFFF);
    d2_setalpha(device_, alpha_);
    const int w = rect->x2 - rect->x1 + 1, h = rect->y2 - rect->y1 + 1;
    d2_renderbox(device_, (rect->x1 + tx_) * 16, (rect->y1 + ty_) * 16, w * 16, h * 16);
    d2_setalphablendmode(device_, d2_bm_alpha, d2_bm_one_minus_alpha);
    return 0;
}

int dave2d_rendermgr_t::draw_rect(const hm_rect_t* rect, uint32_t colour) {
    if (rect == nullptr) {
        return 0;
    }
    const int w = static_cast<int>(lineWidth_);
    const int width = rect->x2 - rect->x1 + 1, height = rect->y2 - rect->y1 + 1;
    // A border that leaves no inside becomes a fill: with line width 2 a box 4 wide has 2 * 2 >= 4
    // and is filled, while one 5 wide keeps its border.
    if (2 * w >= std::min(width, height)) {
        return draw_fill(rect, colour);
    }
    d2_selectrendermode(device_, d2_rm_outline);
    d2_outlinewidth(device_, w * 16);
    d2_setalpha(device_, alpha_);
    d2_setcolor(device_, 0, colour & 0xFFFFFF);
    d2_setfillmode(device_, d2_fm_color);
    if (rotation_ == 0) {
        d2_renderbox(device_, (rect->x1 + tx_ + w) * 16, (rect->y1 + ty_ + w) * 16,
                     (width - 2 * w) * 16, (height - 2 * w) * 16);
    }
    d2_outlinewidth(device_, 0);
    d2_selectrendermode(device_, d2_rm_solid);
    return 0;
}

// Paints opaque black. The area is chosen through the clip, so clearing a part ends with no clip
// in force; a caller that had one must set it again.
int dave2d_rendermgr_t::clear(const hm_rect_t* rect) {
    if (rect != nullptr) {
        add_clip(rect);
    }
    d2_clear(device_, 0xFF000000);
    if (rect != nullptr) {
        remove_clip();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Surfaces

namespace {

// The low byte of a format code is its bits per pixel; 24 and 32 are 32-bit ARGB, the rest 565.
bool argb(uint32_t format) {
    const uint32_t bits = format & 0xFF;
    return bits == 24 || bits == 32;
}

}  // namespace

// Any format that argb does not accept becomes RGB565. The limit of 4096 per side keeps size
// within 32 bits: 4096 * 4096 * 4 is 67108864. A 100 by 50 surface at 4 bytes a pixel has pitch
// 400 and takes 20000 bytes. The surface owns its pixels, and surface_free returns them.
dave2d_rendermgr_t::surface_t* dave2d_rendermgr_t::surface_create(uint32_t format, int width,
                                                                  int height, uint32_t colour,
                                                                  uint32_t flags) {
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
        return nullptr;
    }
    const uint32_t code = argb(format) ? HM_FORMAT_ARGB8888 : HM_FORMAT_RGB565;
    const uint32_t bpp = ((code & 0xFF) + 7) / 8;
    const uint32_t pitch = bpp * static_cast<uint32_t>(width);
    const uint32_t size = pitch * static_cast<uint32_t>(height);
    void* pixels = l1_ != nullptr ? d1_allocvidmem(l1_, 2, size) : nullptr;
    if (pixels == nullptr) {
        hme_app_log(application, 0, "DAVE2D: failed to allocate video memory");
        hme_app_log(application, 0, "surface creation OOM (GPU)");
        return nullptr;
    }
    auto* s = new (std::nothrow) surface_t{};
    if (s == nullptr) {
        d1_freevidmem(l1_, 2, pixels);
        hme_app_log(application, 0, "surface creation OOM (GPU)");
        return nullptr;
    }
    // What the core draws is kept with premultiplied colours; a fill of a translucent colour is
    // the caller's straight one.
    const bool filled = (flags & 1) != 0 && colour != 0;
    // Decides how draw_blit reads the surface. A fill of 0x80FF0000 is a straight colour, so the
    // surface is marked as not premultiplied; with 0xFF as the top byte both forms are the same
    // and the mark may stay.
    const bool premultiplied = bpp == 4 && (!filled || (colour >> 24) == 0xFF);
    *s = surface_t{{},
                   pixels,
                   static_cast<uint32_t>(width),
                   static_cast<uint32_t>(height),
                   bpp,
                   pitch,
                   flags,
                   colour,
                   code,
                   premultiplied};
    if ((flags & 1) == 0 || colour == 0) {
        std::memset(pixels, 0, size);
    } else if (colour == 0xFFFFFFFFu || bpp != 4) {
        std::memset(pixels, 0xFF, size);
    } else {
        std::fill_n(static_cast<uint32_t*>(pixels), size / 4, colour);
    }
    surfaceMem_ += size;
    return s;
}

// Wraps the caller's pixels without copying: SURFACE_FOREIGN makes surface_free leave them alone,
// so they must outlive the surface and the frames that use it. pitch is in bytes and has to be a
// multiple of the pixel size, as it is divided by bpp for the core.
dave2d_rendermgr_t::surface_t* dave2d_rendermgr_t::surface_create_from(void* pixels, int width,
                                                                       int height, int pitch,
                                                                       uint32_t format) {
    if (pixels == nullptr || width <= 0 || height <= 0) {
        return nullptr;
    }
    auto* s = new (std::nothrow) surface_t{};
    if (s != nullptr) {
        *s = surface_t{{},
                       pixels,
                       static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height),
                       ((format & 0xFF) + 7) / 8,
                       static_cast<uint32_t>(pitch),
                       SURFACE_FOREIGN,
                       0,
                       format,
                       false};
    }
    return s;
}

int dave2d_rendermgr_t::surface_free(hm_surface_t* surface) {
    hme_app_log(application, 2, "dave2d_surface_free()");
    auto* s = static_cast<surface_t*>(surface);
    if (s == nullptr) {
        return 0;
    }
    if (target_ == s) {  // a surface freed while drawn into: the screen takes over
        draw_end();
    }
    if ((s->flags & SURFACE_FOREIGN) == 0) {
        // The same product that surface_create added, so the total comes out even; wrapped
        // surfaces were not counted.
        surfaceMem_ -= s->pitch * s->height;
        d1_freevidmem(l1_, 2, s->pixels);
    }
    delete s;
    return 0;
}

// Points the core at a surface, or at the screen for null. The core wants the pitch in pixels: 400
// bytes at 4 bytes each are 100. target_ is left to the callers, which lets draw_blit switch for
// one copy and back.
d2_s32 dave2d_rendermgr_t::select_target(const surface_t* t) {
    const d2_s32 r =
        t == nullptr
            ? d2_framebuffer(device_, scrndrvDrawTarget(), kFbPitch, kFbW, kFbH, d2_mode_argb8888)
            : d2_framebuffer(device_, t->pixels, static_cast<d2_s32>(t->pitch / t->bpp), t->width,
                             t->height, argb(t->format) ? d2_mode_argb8888 : d2_mode_rgb565);
    if (r != D2_OK) {
        hme_app_log(application, 0, "D/AVE2D: d2_framebuffer failed, error: %s",
                    d2_geterrorstring(device_));
        return r;
    }
    // Pointing the core elsewhere resets its clip; the clip set stays in force.
    if (clipActive_) {
        d2_cliprect(device_, clip_.x1, clip_.y1, clip_.x2, clip_.y2);
    }
    return D2_OK;
}

int dave2d_rendermgr_t::draw_begin(hm_surface_t* target) {
    if (device_ == nullptr) {
        return -1;
    }
    auto* t = static_cast<surface_t*>(target);
    if (select_target(t) != D2_OK) {
        return -1;
    }
    // Set after the switch has worked, so a failed call leaves the former target on record.
    target_ = t;
    return 0;
}

int dave2d_rendermgr_t::draw_end() {
    if (device_ == nullptr || target_ == nullptr) {
        return 0;
    }
    target_ = nullptr;
    return select_target(nullptr) == D2_OK ? 0 : -1;
}

// Copies src, or the whole surface when src is null, to dst, which defaults to the src rectangle.
// Different sizes scale: src 100 wide onto dst 200 wide passes 100 pixels and 200 * 16 = 3200. A
// target other than target_ is selected for this copy and target_ again after it; a null target
// draws to the one in force. The copy is recorded, so the surface's pixels must stay until the
// frame has been executed.
int dave2d_rendermgr_t::draw_blit(hm_surface_t* surface, const hm_rect_t* src, hm_surface_t* target,
                                  const hm_rect_t* dst) {
    auto* s = static_cast<surface_t*>(surface);
    if (s == nullptr || device_ == nullptr) {
        return -1;
    }
    const hm_rect_t whole{0, 0, static_cast<int16_t>(s->width - 1),
                          static_cast<int16_t>(s->height - 1)};
    const hm_rect_t& sr = src != nullptr ? *src : whole;
    const hm_rect_t& dr = dst != nullptr ? *dst : sr;
    auto* t = static_cast<surface_t*>(target);
    if (t != nullptr && t != target_ && select_target(t) != D2_OK) {
        return -1;
    }
    d2_setalpha(device_, alpha_);
    d2_setblitsrc(device_, s->pixels, static_cast<d2_s32>(s->pitch / s->bpp),
                  static_cast<d2_s32>(s->width), static_cast<d2_s32>(s->height),
                  !argb(s->format)   ? d2_mode_rgb565
                  : s->premultiplied ? d2_mode_argb8888_premultiplied
                                     : d2_mode_argb8888);
    // An opaque surface is copied without its alpha channel, like an opaque image.
    const d2_u32 flags = (s->flags & HM_SURFACE_OPAQUE) != 0 ? 0x0C : 0x2C;
    if (d2_blitcopy(device_, sr.x2 - sr.x1 + 1, sr.y2 - sr.y1 + 1, sr.x1, sr.y1,
                    (dr.x2 - dr.x1 + 1) * 16, (dr.y2 - dr.y1 + 1) * 16, (dr.x1 + tx_) * 16,
                    (dr.y1 + ty_) * 16, flags) != D2_OK) {
        hme_app_log(application, 0, "d2_blitcopy() %s", d2_geterrorstring(device_));
    }
    if (t != nullptr && t != target_ && select_target(target_) != D2_OK) {
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Fonts, text and the glyph cache

std::string dave2d_rendermgr_t::font_file(const char* name) const {
    // Falls back to the name itself when there is no resource manager or it resolves nothing. The
    // resolved string is released here, and free accepts null.
    hm_resourcemgr_t* res = application != nullptr && application->managers != nullptr
                                ? application->managers->resource
                                : nullptr;
    char* resolved = res != nullptr ? res->resolve_filename(name) : nullptr;
    std::string host = hm_fio_bundle_path(application, resolved != nullptr ? resolved : name);
    free(resolved);
    return host;
}

// Makes a font for one size. When the adapter has a face cache, data and length are not used and
// the file is opened by name; otherwise the adapter gets the memory. A size below 1, a failed
// allocation or a failed face gives null.
dave2d_rendermgr_t::font_t* dave2d_rendermgr_t::font_create_mem(const uint8_t* data,
                                                                uint32_t length, const char* name,
                                                                const hm_font_style_t* options) {
    if (options == nullptr || options->size < 1) {
        return nullptr;
    }
    auto* f = new (std::nothrow) font_t{nullptr, options->size, 0};
    if (f == nullptr) {
        hme_app_log(application, 0, "Freetype font error (OOM) (%s)", name);
        return nullptr;
    }
    int loaded = 0;
    if (hmfreetype_cache_size(ft_) > 0) {
        // With a face cache the adapter opens the font file itself, shared by every size.
        f->ft = hmfreetype_font_create(ft_, font_file(name).c_str(), options, &loaded);
    } else {
        f->ft = hmfreetype_font_create_mem(ft_, data, length, name, options, &loaded);
    }
    if (f->ft == nullptr) {
        hme_app_log(application, 0, "Freetype font error (%s)", name);
        delete f;
        return nullptr;
    }
    uint8_t info[16];
    if (hmfreetype_font_get_info(ft_, f->ft, info) == 0) {
        std::memcpy(&f->lineHeight, info, 4);
    }
    return f;
}

int dave2d_rendermgr_t::font_free(font_t* font) {
    if (font == nullptr) {
        return 0;
    }
    // glyphs of the font go with it (the key compares the adapter font, which may be reused)
    for (auto it = glyphs_.begin(); it != glyphs_.end();) {
        if (it->font == font->ft) {
            d1_freevidmem(l1_, 2, it->memory);
            it = glyphs_.erase(it);
        } else {
            ++it;
        }
    }
    hmfreetype_font_free(ft_, font->ft);
    delete font;
    return 0;
}

int dave2d_rendermgr_t::extent_text(const char* text, int length, const hm_font_style_t* style,
                                    int16_t extent[2]) {
    if (style == nullptr || style->font == nullptr) {
        return 0;
    }
    // The width is 16 bits: a text wider than that (a long text from a variable) is measured up
    // to the widest width it can report, and the bytes measured say how much of it that is.
    if (extent != nullptr && extent[0] == 0) {
        extent[0] = INT16_MAX;
    }
    return hmfreetype_extent_text(ft_, static_cast<font_t*>(style->font)->ft, text, length, style,
                                  extent);
}

// Sends the text through the adapter, which gets draw_glyph as its callback and this object as
// context. The position passed on already has the translation in it, so draw_glyph adds none and
// fill_cb takes it off. Colour and alpha set here apply to the glyphs, whose bitmaps hold alpha
// only. textDrawn_ makes display_update age the glyph cache.
int dave2d_rendermgr_t::draw_text(int x, int y, const char* text, int length,
                                  const hm_font_style_t* style) {
    if (style == nullptr || style->font == nullptr) {
        return -1;
    }
    d2_setcolor(device_, 0, style->color & 0xFFFFFF);
    d2_setalpha(device_, alpha_);
    textDrawn_ = true;
    return hmfreetype_draw_text(this, ft_, static_cast<font_t*>(style->font)->ft, x + tx_, y + ty_,
                                text, length, style, rotation_, draw_glyph, nullptr);
}

// Draws one glyph from the cache, adding it first when missing. An entry matches on font, size and
// key together. Marking it used keeps it through the next purge; the core reads its memory when
// the frame is executed, not when this call returns. An empty glyph is skipped as a success.
int dave2d_rendermgr_t::draw_glyph(void* ctx, const hm_ft_glyph* glyph, const uint8_t* buffer,
                                   int x, int y, int pitch, int width, int rows,
                                   const hm_font_style_t* style, void*) {
    auto* rm = static_cast<dave2d_rendermgr_t*>(ctx);
    if (width == 0 || rows == 0) {
        return 0;
    }
    const auto* font = static_cast<const font_t*>(style->font);
    glyph_entry* e = nullptr;
    for (glyph_entry& g : rm->glyphs_) {
        if (g.key == glyph->key && g.font == font->ft && g.size == font->size) {
            e = &g;
            break;
        }
    }
    if (e != nullptr) {
        e->used = true;
        ++rm->hits_;
    } else {
        auto* mem = static_cast<uint8_t*>(
            d1_allocvidmem(rm->l1_, 2, static_cast<unsigned>(width) * static_cast<unsigned>(rows)));
        if (mem == nullptr) {
            hme_app_log(rm->application, 0,
                        "dave2d_draw_glyph, failed to create glyph cache entry");
            return -1;
        }
        // Packs the rows, dropping the padding of the source: at width 10 and pitch 16, row 2 is
        // read at 32 and stored at 20. The signed offset also allows a negative pitch.
        for (int r = 0; r < rows; ++r) {
            std::memcpy(mem + static_cast<size_t>(r) * width,
                        buffer + static_cast<ptrdiff_t>(r) * pitch, static_cast<size_t>(width));
        }
        rm->glyphs_.push_back(
            glyph_entry{font->ft, font->size, glyph->key, width, rows, mem, true});
        e = &rm->glyphs_.back();
        ++rm->misses_;
    }
    if (d2_setblitsrc(rm->device_, e->memory, width, width, rows, d2_mode_alpha8) != D2_OK) {
        hme_app_log(rm->application, 0, "d2_setblitsrc() %s", d2_geterrorstring(rm->device_));
        return -1;
    }
    if (d2_blitcopy(rm->device_, width, rows, 0, 0, width * 16, rows * 16, x * 16, y * 16, 0x30) !=
        D2_OK) {
        hme_app_log(rm->application, 0, "d2_blitcopy() %s", d2_geterrorstring(rm->device_));
        return -1;
    }
    return 0;
}

// draw_fill adds the translation again, so it is taken off here: at tx_ 100, x 130 becomes 30 and
// is drawn at 130.
int dave2d_rendermgr_t::fill_cb(void* ctx, int x1, int y1, int x2, int y2, uint32_t colour) {
    auto* rm = static_cast<dave2d_rendermgr_t*>(ctx);
    // the adapter's coordinates already carry the translation
    const hm_rect_t r{static_cast<int16_t>(x1 - rm->tx_), static_cast<int16_t>(y1 - rm->ty_),
                      static_cast<int16_t>(x2 - rm->tx_), static_cast<int16_t>(y2 - rm->ty_)};
    return rm->draw_fill(&r, colour);
}

// Frees glyphs that went undrawn since the last pass. A glyph drawn in one text frame has used
// cleared at its end; drawn again in the next it is marked once more, otherwise the pass after
// that frame frees it. The cache thus follows the text on the screen.
void dave2d_rendermgr_t::purge_glyphs() {
    for (auto it = glyphs_.begin(); it != glyphs_.end();) {
        if (it->used) {
            it->used = false;  // stale until drawn again
            ++it;
        } else {
            d1_freevidmem(l1_, 2, it->memory);
            it = glyphs_.erase(it);
            ++evictions_;
        }
    }
}

// The entry count is the present one, while the others add up. evictions_ counts glyphs freed by
// purge_glyphs, not those that font_free removes.
dave2d_rendermgr_t::glyph_stats_t dave2d_rendermgr_t::glyph_stats() const {
    return glyph_stats_t{static_cast<uint32_t>(glyphs_.size()), hits_, misses_, evictions_};
}

// ---------------------------------------------------------------------------------------------
// Images and circles

dave2d_rendermgr_t::image_t* dave2d_rendermgr_t::image_create_mem(const uint8_t* data,
                                                                  size_t length, bool ninePatch) {
    auto* im = new (std::nothrow) image_t{};
    if (im == nullptr) {
        return nullptr;
    }
    if (!gfxImageLoad(data, length, &im->img) ||
        (ninePatch && !gfxNinePatchSplit(&im->img, &im->ninePatch))) {
        hme_app_log(application, 0, "Image load failed: %s", "memory");
        delete im;
        return nullptr;
    }
    // An image is a 32-bit surface: its pixels are kept in video memory and counted there.
    const uint32_t size = static_cast<uint32_t>(im->img.pixels.size() * sizeof(uint32_t));
    // Without a device the image is still made; it then has no video memory and adds nothing to
    // surfaceMem_.
    if (l1_ != nullptr && size != 0) {
        im->vidmem = d1_allocvidmem(l1_, 2, size);
        if (im->vidmem == nullptr) {
            hme_app_log(application, 0, "DAVE2D: failed to allocate video memory");
            hme_app_log(application, 0, "surface creation OOM (GPU)");
            delete im;
            return nullptr;
        }
        std::memcpy(im->vidmem, im->img.pixels.data(), size);
        im->vidBytes = size;
        surfaceMem_ += size;
    }
    return im;
}

// Premultiplies on first use and keeps the result. The sizes of the two buffers tell whether it
// was done, so changing img.pixels in place at the same size would go unnoticed. The core reads
// the returned memory when the frame is executed, so the image must live until then.
const uint32_t* dave2d_rendermgr_t::image_t::blitPixels() {
    if (premultiplied.size() != img.pixels.size()) {
        premultiplied.resize(img.pixels.size());
        gfxPremultiply(img.pixels.data(), img.width, img.height, img.width, premultiplied.data());
    }
    return premultiplied.data();
}

// key: place x, y, size w, h, clip x1, y1, x2, y2, and the target's width | height << 16.
const GfxScaled* dave2d_rendermgr_t::image_t::scaledPart(const int key[9]) {
    // Looks for a scaled copy made for exactly this place, size, clip and target, and makes one
    // when there is room. Null tells draw_image to let the core scale. This method replaces no
    // entry, so an image that keeps moving uses up the room and is then scaled by the core.
    for (const scaled_t& e : scaled) {
        if (std::equal(key, key + 9, e.key)) {
            ++scaledHits;
            return &e.part;
        }
    }
    ++scaledMisses;
    size_t pixels = 0;
    for (const scaled_t& k : scaled) {
        pixels += k.part.pixels.size();
    }
    if (scaled.size() >= kScaledMax || pixels >= kScaledPixels) {
        return nullptr;  // full: further places and clips are scaled by the core as they come
    }
    scaled_t e{};
    std::copy(key, key + 9, e.key);
    // key[8] packs the target size: 867 | 480 << 16 is 31458147, and the mask and shift give back
    // 867 and 480. A failed scaling is not stored and is tried again at the next draw.
    if (!gfxScaleBlit(blitPixels(), img.width, img.height, key[0], key[1], key[2], key[3], key + 4,
                      key[8] & 0xFFFF, key[8] >> 16, &e.part)) {
        return nullptr;
    }
    scaled.push_back(std::move(e));
    return &scaled.back().part;
}

void dave2d_rendermgr_t::image_free(image_t* image) {
    hme_app_log(application, 2, "dave2d_image_free()");
    if (image != nullptr && image->vidmem != nullptr) {
        surfaceMem_ -= image->vidBytes;
        d1_freevidmem(l1_, 2, image->vidmem);
    }
    delete image;
}

// Reports the screen area that draw_image would fill with opaque pixels, or false when
// transparency, alpha below 255, rotation, a place between pixels or a size the core refuses
// stands against it. At x 10, y 20 a 100 by 50 image in a box of 60 by 50 gives 10,20 to 69,69.
// The clip in force is not taken into account.
bool dave2d_rendermgr_t::image_cover(const image_t* im, float x, float y, int boxW, int boxH,
                                     hm_rect_t* cover) const {
    if (im == nullptr || alpha_ != 255 || rotation_ != 0 || im->img.translucent) {
        return false;
    }
    const int W = im->img.width, H = im->img.height;
    const int dw = im->dispW != 0 ? im->dispW : W, dh = im->dispH != 0 ? im->dispH : H;
    const float sx = x + static_cast<float>(tx_), sy = y + static_cast<float>(ty_);
    // The sizes the core takes (a blit of larger ones draws nothing).
    if (W <= 0 || H <= 0 || W > 2047 || H > 1024 || dw <= 0 || dh <= 0 || dw > 2047 || dh > 2047 ||
        sx != std::floor(sx) || sy != std::floor(sy)) {
        return false;
    }
    int x1 = static_cast<int>(sx), y1 = static_cast<int>(sy);
    int x2 = x1 + dw - 1, y2 = y1 + dh - 1;
    if (boxW != W || boxH != H) {
        x2 = std::min(x2, x1 + boxW - 1);
        y2 = std::min(y2, y1 + boxH - 1);
    }
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, kFbW - 1);
    y2 = std::min(y2, kFbH - 1);
    if (x2 < x1 || y2 < y1) {
        return false;
    }
    *cover = hm_rect_t{static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                       static_cast<int16_t>(y2)};
    return true;
}

// Unrotated, the image is a blit, either of a kept scaled part or scaled by the core; rotated, it
// is a textured quad. A display size in dispW or dispH replaces the image's own. The box crops or
// fits the image, and cx, cy give a point to turn about. Clip and blend mode are changed on the
// way and put back at the end.
int dave2d_rendermgr_t::draw_image(image_t* im, float x, float y, int boxW, int boxH, float cx,
                                   float cy) {
    if (im == nullptr || alpha_ == 0) {
        return 0;
    }
    const int W = im->img.width, H = im->img.height;
    int dw = im->dispW != 0 ? im->dispW : W, dh = im->dispH != 0 ? im->dispH : H;
    const bool translucent = im->img.translucent || alpha_ != 255;
    const bool centred = !(cx == DAVE2D_NO_CENTRE && cy == DAVE2D_NO_CENTRE);
    const hm_rect_t saved = clip_;
    const bool savedActive = clipActive_;
    bool cropped = false;
    // Without a centre, a box of another size crops: the clip becomes the overlap of the box and
    // the clip in force. A box at x 100, 60 wide, spans 100 to 159; with a clip ending at 130 that
    // leaves 100 to 130. The old clip waits in saved.
    if ((boxW != W || boxH != H) && !centred) {
        // The clip in force on the screen (the whole screen without one).
        const hm_rect_t cur = clipActive_ ? clip_ : hm_rect_t{0, 0, kFbW - 1, kFbH - 1};
        const int bx1 = static_cast<int>(x) + tx_, by1 = static_cast<int>(y) + ty_;
        const int x1 = std::max<int>(bx1, cur.x1), y1 = std::max<int>(by1, cur.y1);
        const int x2 = std::min<int>(bx1 + boxW - 1, cur.x2),
                  y2 = std::min<int>(by1 + boxH - 1, cur.y2);
        if (x1 > x2 || y1 > y2) {
            hme_app_log(application, 2, "dave2d_draw_image() nothing to draw");
            return 0;
        }
        clip_ = hm_rect_t{static_cast<int16_t>(x1), static_cast<int16_t>(y1),
                          static_cast<int16_t>(x2), static_cast<int16_t>(y2)};
        clipActive_ = true;
        d2_cliprect(device_, x1, y1, x2, y2);
        cropped = true;
    }
    if (rotation_ == 0) {
        if (!translucent) {
            d2_setalphablendmode(device_, d2_bm_one, d2_bm_zero);
        }
        if (W > 2047 || H > 1024) {
            hme_app_log(application, 0, "images must be less than %dx%d", 2047, 1024);
        }
        // Sixteenths of a pixel: x 10.5 gives 168, and 168 % 16 = 8 marks a place between pixels,
        // for which no scaled part is made.
        const int px = static_cast<int>((x + static_cast<float>(tx_)) * 16);
        const int py = static_cast<int>((y + static_cast<float>(ty_)) * 16);
        // Drawn at another size to a whole-pixel place: the scaled picture is kept for the place
        // and clip and copied while they stay; otherwise the core scales it in every frame.
        const GfxScaled* part = nullptr;
        if ((dw != W || dh != H) && px % 16 == 0 && py % 16 == 0) {
            const hm_rect_t c = clipActive_ ? clip_ : hm_rect_t{0, 0, kFbW - 1, kFbH - 1};
            const int tw = target_ != nullptr ? static_cast<int>(target_->width) : kFbW;
            const int th = target_ != nullptr ? static_cast<int>(target_->height) : kFbH;
            const int key[9] = {px / 16, py / 16, dw, dh, c.x1, c.y1, c.x2, c.y2, tw | th << 16};
            part = im->scaledPart(key);
        }
        if (part == nullptr || part->w > 0) {  // else nothing of the image inside the clip
            // A kept part is already scaled and clipped, so it goes one to one to its own x and y;
            // without one the whole image goes to px, py at dw by dh.
            const bool copy = part != nullptr;
            const int sw = copy ? part->w : W, sh = copy ? part->h : H;
            if (d2_setblitsrc(device_, copy ? part->pixels.data() : im->blitPixels(), sw, sw, sh,
                              d2_mode_argb8888_premultiplied) != D2_OK) {
                hme_app_log(application, 0, "d2_setblitsrc() %s", d2_geterrorstring(device_));
            }
            d2_setalpha(device_, alpha_);
            if (d2_blitcopy(device_, sw, sh, 0, 0, (copy ? sw : dw) * 16, (copy ? sh : dh) * 16,
                            copy ? part->x * 16 : px, copy ? part->y * 16 : py,
                            translucent ? 0x2C : 0x0C) != D2_OK) {
                hme_app_log(application, 0, "d2_blitcopy() %s", d2_geterrorstring(device_));
            }
        }
    } else {
        if (W > 1024 || H > 1024) {
            hme_app_log(application, 0, "rotated images must be less than %dx%d", 1024, 1024);
        }
        // 0.017453293 is pi / 180. A positive angle turns clockwise on the screen, where y grows
        // downwards.
        const double r = rotation_ * 0.017453293, c = std::cos(r), s = std::sin(r);
        double px, py, ccx, ccy;
        double qw = dw, qh = dh;  // the drawn size, fractional once fitted to the box
        if (!centred) {
            if (dw == 0 || dh == 0) {
                return -1;
            }
            // Size of the upright box around the turned image: 100 by 50 at 90 degrees becomes 50
            // by 100.
            const double bw = std::fabs(dw * c) + std::fabs(dh * s);
            const double bh = std::fabs(dw * s) + std::fabs(dh * c);
            if (im->dispW != 0 && im->dispH != 0 && boxW > 0 && boxH > 0) {
                // An image with a display size stays whole inside its box: the largest size of
                // its proportions whose rotated bounds fit the box, turned about the box's centre.
                const double k = std::min(boxW / bw, boxH / bh);
                // For 100 by 50 at 90 degrees in a box of 50 by 50, k is min(50 / 50, 50 / 100) =
                // 0.5, so the image is drawn 50 by 25 and its turned bounds are 25 by 50. px and
                // py then put its middle on the middle of the box.
                qw = dw * k;
                qh = dh * k;
                ccx = qw / 2;
                ccy = qh / 2;
                px = x + tx_ + boxW / 2.0 - ccx;
                py = y + ty_ + boxH / 2.0 - ccy;
            } else {
                // Not fitted, the turned bounds start at x, y. For 100 by 50 at 90 degrees ox is
                // -25 and oy is 25, which puts the image's middle 25 right of and 50 below x, y,
                // the middle of its 50 by 100 bounds.
                const double ox = (bw - dw) / 2, oy = (bh - dh) / 2;
                ccx = static_cast<int>((dw - 1) / 2);
                ccy = static_cast<int>((dh - 1) / 2);
                px = x + tx_ + ox;
                py = y + ty_ + oy;
            }
        } else {
            // A given centre is counted from the image's top left corner and cut to whole pixels.
            ccx = static_cast<int>(cx);
            ccy = static_cast<int>(cy);
            px = x + tx_;
            py = y + ty_;
        }
        const double xs[4] = {0, qw, qw, 0}, ys[4] = {0, 0, qh, qh};
        d2_point q[8];
        // Turns each corner about ccx, ccy and then moves it by px, py. At 90 degrees with centre
        // 50, 25 the corner 100, 0 lies 50, -25 from the centre, turns to 25, 50 and lands at 75,
        // 75 plus px, py.
        for (int i = 0; i < 4; ++i) {
            q[2 * i] =
                static_cast<d2_point>(((xs[i] - ccx) * c - (ys[i] - ccy) * s + ccx + px) * 16);
            q[2 * i + 1] =
                static_cast<d2_point>(((xs[i] - ccx) * s + (ys[i] - ccy) * c + ccy + py) * 16);
        }
        d2_setalpha(device_, alpha_);
        d2_selectrendermode(device_, d2_rm_solid);
        d2_setfillmode(device_, d2_fm_texture);
        d2_settexturemode(device_, 0x0C);
        d2_settexture(device_, im->blitPixels(), W, W, H, d2_mode_argb8888_premultiplied);
        d2_settextureoperation(device_, 3, 3, 3, 3);
        auto f16 = [](double v) { return static_cast<d2_s32>(v * 65536); };
        // Texture steps per screen pixel in 16.16 fixed point, starting at the first corner. They
        // undo the turn and scale by image size over drawn size: 200 pixels drawn 100 wide at 60
        // degrees give 0.5 * 2 = 1, about 65536.
        d2_settexturemapping(device_, q[0], q[1], 0, 0, f16(c * W / qw), f16(s * W / qw),
                             f16(-s * H / qh), f16(c * H / qh));
        d2_renderquad(device_, q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], 0);
        d2_setfillmode(device_, d2_fm_color);
    }
    if (!translucent) {
        d2_setalphablendmode(device_, d2_bm_alpha, d2_bm_one_minus_alpha);
    }
    if (cropped) {
        clip_ = saved;
        clipActive_ = savedActive;
        if (savedActive) {
            d2_cliprect(device_, saved.x1, saved.y1, saved.x2, saved.y2);
        } else {
            d2_cliprect(device_, 0, 0, kFbW - 1, kFbH - 1);
        }
    }
    return 0;
}

// Draws a full circle or a wedge about cx, cy, adding no translation. Angles are in degrees and in
// either order; 360 or more between them gives the whole circle, and equal angles draw nothing.
// rotation_ is added to wedges.
int dave2d_draw_circle_center_radius(dave2d_rendermgr_t* rm, float cx, float cy, float radius,
                                     uint32_t colour, uint32_t flags, float start, float end,
                                     uint32_t lineWidth) {
    d2_device* d = rm->device_;
    d2_selectrendermode(d, d2_rm_solid);
    d2_setfillmode(d, d2_fm_color);
    d2_setalpha(d, rm->alpha_);
    d2_setcolor(d, 0, colour & 0xFFFFFF);
    d2_setantialiasing(d, 1);
    const float w = (flags & DAVE2D_CIRCLE_RING) != 0 ? static_cast<float>(lineWidth) : 0.0f;
    // A ring is taken in by half its width and half a pixel: radius 50 and width 9 give 50 - 10 /
    // 2 = 45.
    const float r = w != 0 ? radius - (w + 1) / 2 : radius;
    if (start == end) {
        return 0;
    }
    const float a = std::min(start, end), b = std::max(start, end);
    auto fx = [](float v) { return static_cast<d2_point>(static_cast<int16_t>(v * 16)); };
    if (b - a >= 360) {
        d2_rendercircle(d, fx(cx), fx(cy), fx(r), fx(w));
        return 0;
    }
    // The wedge is given by the normals of its two straight edges, hence the 90 degrees. From 0 to
    // 90 they come to 0, 1 and 1, 0, which bound the quarter right of and below the centre, so 0
    // points right and angles grow clockwise. From 180 degrees on the wedge is concave: it takes
    // in what lies on the inner side of either edge.
    const double a1 = (a + rm->rotation_ + 90) * 0.017453293;
    const double b1 = (b + rm->rotation_ + 90) * 0.017453293;
    d2_renderwedge(d, fx(cx), fx(cy), fx(r), fx(w), static_cast<d2_s32>(std::cos(a1) * 65536),
                   static_cast<d2_s32>(std::sin(a1) * 65536),
                   static_cast<d2_s32>(-std::cos(b1) * 65536),
                   static_cast<d2_s32>(-std::sin(b1) * 65536), b - a >= 180 ? d2_wf_concave : 0);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Paths, lines and ellipses

namespace {

// Cuts towards zero to sixteenths and keeps 16 bits: 10.5 gives 168. Coordinates therefore have to
// stay from -2048 to below 2048; 2048 itself gives 32768, which turns into -32768.
d2_point fix16(float v) {
    return static_cast<d2_point>(static_cast<int16_t>(static_cast<int32_t>(v * 16)));
}

// Twice the signed area of the triangle a, b, c (positive when counter-clockwise in y-up terms).
float cross(const float* a, const float* b, const float* c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

}  // namespace

// Cuts an outline, running in either direction, into triangles by clipping ears, and returns the
// number of vertices written. Each pass removes one corner and writes one triangle, so from three
// points on out needs room for 6 * (count - 2) floats: 12 for four points. Below three points it
// returns 0 and leaves out alone.
uint32_t swr_triangulate(const float* points, uint32_t count, float* out) {
    if (count < 3) {
        return 0;
    }
    std::vector<uint32_t> ring(count);
    float area = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ring[i] = i;
        const uint32_t j = (i + 1) % count;
        // Sums twice the signed area. The square 0,0 4,0 4,4 0,4 gives 32, the same corners in
        // reverse -32; sign then lets the corner tests below work for both directions.
        area += points[2 * i] * points[2 * j + 1] - points[2 * j] * points[2 * i + 1];
    }
    const float sign = area < 0 ? -1.0f : 1.0f;
    uint32_t written = 0;
    auto emit = [&](uint32_t a, uint32_t b, uint32_t c) {
        for (uint32_t v : {a, b, c}) {
            out[2 * written] = points[2 * v];
            out[2 * written + 1] = points[2 * v + 1];
            ++written;
        }
    };
    // Clip one ear per pass; a pass that finds none (a self-intersecting or degenerate outline)
    // takes the next corner anyway so that the loop always ends.
    while (ring.size() > 3) {
        const size_t n = ring.size();
        size_t ear = n;
        for (size_t i = 0; i < n && ear == n; ++i) {
            const float* a = &points[2 * ring[(i + n - 1) % n]];
            const float* b = &points[2 * ring[i]];
            const float* c = &points[2 * ring[(i + 1) % n]];
            if (cross(a, b, c) * sign <= 0) {
                continue;  // reflex or flat corner
            }
            bool inside = false;
            for (size_t k = 0; k < n && !inside; ++k) {
                if (k == i || k == (i + 1) % n || k == (i + n - 1) % n) {
                    continue;
                }
                const float* p = &points[2 * ring[k]];
                // Points on an edge count as inside, so an ear touched by another corner is
                // refused too.
                inside = cross(a, b, p) * sign >= 0 && cross(b, c, p) * sign >= 0 &&
                         cross(c, a, p) * sign >= 0;
            }
            if (!inside) {
                ear = i;
            }
        }
        if (ear == n) {
            ear = 0;
        }
        emit(ring[(ear + n - 1) % n], ring[ear], ring[(ear + 1) % n]);
        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(ear));
    }
    emit(ring[0], ring[1], ring[2]);
    return written;
}

// Copies the points, so the caller's array may go afterwards. points holds count pairs of x and y,
// and fixed the same pairs in sixteenths. A null array is accepted with count 0.
dave2d_rendermgr_t::path_t* dave2d_rendermgr_t::path_create(int kind, const float* points,
                                                            uint32_t count, uint32_t flags) {
    if (points == nullptr && count != 0) {
        return nullptr;
    }
    auto* p = new (std::nothrow) path_t(kind, flags, {});
    if (p == nullptr) {
        return nullptr;
    }
    p->points.assign(points, points + 2 * static_cast<size_t>(count));
    p->fixed.resize(p->points.size());
    std::transform(p->points.begin(), p->points.end(), p->fixed.begin(), fix16);
    return p;
}

int dave2d_rendermgr_t::path_free(hm_path_t* path) {
    delete static_cast<path_t*>(path);
    return 0;
}

int dave2d_rendermgr_t::draw_polyline(const path_t& p, const std::vector<d2_point>& fixed,
                                      uint32_t colour) {
    d2_selectrendermode(device_, d2_rm_solid);
    d2_setcolor(device_, 0, colour & 0xFFFFFF);
    // Kind 0 stays open; the other kinds that draw_path lets through are closed, the core joining
    // the last point to the first.
    const d2_u32 flag = p.kind == 1 || p.kind >= 2 ? d2_lf_closed : 0;
    if (d2_renderpolyline(device_, fixed.data(), static_cast<d2_u32>(fixed.size() / 2),
                          static_cast<d2_width>(lineWidth_ * 16), flag) != D2_OK) {
        hme_app_log(application, 0, "dave2d_draw_polyline() failed to draw polygon, error: %s",
                    d2_geterrorstring(device_));
        return -1;
    }
    return 0;
}

// Kinds 0 and 1 are just stroked, in colour. Kinds 2 to 5 are filled in colour when flag bit 2 is
// set and stroked in colour2 when bit 4 is set, the stroke last so that it lies over the fill.
// Other kinds draw nothing. The work is done on a copy, so the path can be drawn again at another
// place or angle.
int dave2d_rendermgr_t::draw_path(hm_path_t* base, uint32_t colour, uint32_t colour2) {
    auto* path = static_cast<path_t*>(base);
    if (path == nullptr || alpha_ == 0 || path->kind < 0 || path->kind > 5) {
        return 0;
    }
    d2_selectrendermode(device_, d2_rm_solid);
    d2_setfillmode(device_, d2_fm_color);
    d2_setalpha(device_, alpha_);
    d2_setantialiasing(device_, 1);
    // The points as drawn: rotated about the rotation centre, then moved by the translation.
    path_t moved(path->kind, path->flags, path->points);
    const double r = rotation_ * 0.017453293, c = std::cos(r), s = std::sin(r);
    // At 90 degrees about 0, 0 the point 10, 0 becomes 0, 10. The points are turned as floats and
    // cut to sixteenths afterwards, so rounding to the grid happens once.
    for (size_t i = 0; i + 1 < moved.points.size(); i += 2) {
        const double x = moved.points[i] - rotCx_, y = moved.points[i + 1] - rotCy_;
        moved.points[i] = static_cast<float>(x * c - y * s + rotCx_ + tx_);
        moved.points[i + 1] = static_cast<float>(x * s + y * c + rotCy_ + ty_);
    }
    moved.fixed.resize(moved.points.size());
    std::transform(moved.points.begin(), moved.points.end(), moved.fixed.begin(), fix16);
    if (path->kind <= 1) {
        draw_polyline(moved, moved.fixed, colour);
        return 0;
    }
    // The triangles of a fill share edges; softened edges would let the background show through as
    // thin seams inside the shape. Smoothing comes back for the outline.
    d2_setantialiasing(device_, 0);
    const auto count = static_cast<uint32_t>(moved.points.size() / 2);
    if ((path->flags & 2) != 0 && count >= 3) {
        std::vector<float> tri(6 * static_cast<size_t>(count));
        const uint32_t vertices = swr_triangulate(moved.points.data(), count, tri.data());
        std::vector<d2_point> fixedTri(2 * static_cast<size_t>(vertices));
        std::transform(tri.begin(), tri.begin() + static_cast<std::ptrdiff_t>(fixedTri.size()),
                       fixedTri.begin(), fix16);
        d2_setcolor(device_, 0, colour & 0xFFFFFF);
        d2_rendertrilist(device_, fixedTri.data(), nullptr, vertices / 3);
    }
    d2_setantialiasing(device_, 1);
    if ((path->flags & 4) != 0) {
        draw_polyline(moved, moved.fixed, colour2);
    }
    return 0;
}

// points holds four floats per line, from x, y to x, y, so count 2 reads eight. Opacity comes from
// the alpha argument and not from alpha_; the translation is added, rotation is not.
int dave2d_draw_lines(dave2d_rendermgr_t* rm, const float* points, uint32_t count, float width,
                      uint32_t colour, uint32_t alpha) {
    d2_device* d = rm->device_;
    d2_setcolor(d, 0, colour & 0xFFFFFF);
    d2_setalpha(d, static_cast<d2_alpha>(alpha & 0xFF));
    d2_selectrendermode(d, d2_rm_solid);
    d2_setfillmode(d, d2_fm_color);
    d2_setantialiasing(d, 1);
    const float tx = static_cast<float>(rm->tx_), ty = static_cast<float>(rm->ty_);
    for (uint32_t i = 0; i < count; ++i) {
        const float* p = points + 4 * static_cast<size_t>(i);
        d2_renderline(d, fix16(p[0] + tx), fix16(p[1] + ty), fix16(p[2] + tx), fix16(p[3] + ty),
                      static_cast<d2_width>(width * 16), 0);
    }
    return 0;
}

// Draws a circle when rect is square and otherwise an ellipse made of triangles, whose points are
// kept in *pathCache. They depend on size, angles, flags and line width but are built just when
// the pointer is null, so the caller must free the path and null the pointer when one of these
// changes. Colour, alpha and place may change freely.
int dave2d_draw_circle(dave2d_rendermgr_t* rm, uint8_t alpha, int instW, int instH,
                       const hm_rect_t* rect, uint32_t colour, uint32_t flags, float start,
                       float end, uint32_t lineWidth, dave2d_rendermgr_t::path_t** pathCache) {
    const int rw = rect->x2 - rect->x1, rh = rect->y2 - rect->y1;
    if (rw == rh) {
        const uint8_t saved = rm->alpha_;
        // The helper takes its opacity from rm->alpha_, so the argument is lent to it and the old
        // value put back.
        rm->alpha_ = alpha;
        dave2d_draw_circle_center_radius(rm, (rect->x1 + rect->x2) / 2.0f,
                                         (rect->y1 + rect->y2) / 2.0f, rw / 2.0f, colour, flags,
                                         start, end, lineWidth);
        rm->alpha_ = saved;
        return 0;
    }
    float sweep = end - start;
    if (sweep == 0) {
        return 0;
    }
    if (sweep >= 360) {
        start = 0;
        end = 360;
        sweep = 360;
    }
    // -1 takes the size from rect. For x 0 to 100 and y 0 to 60 this gives 101 by 61, rx 50 and ry
    // 30, n = 80 * 0.7853982 cut to 62, and a step of 360 / 63, about 5.71 degrees; larger shapes
    // get more corners.
    const int W = instW == -1 ? rw + 1 : instW, H = instH == -1 ? rh + 1 : instH;
    const float rx = std::max(0.0f, (W - 1) / 2.0f), ry = std::max(0.0f, (H - 1) / 2.0f);
    const int n = std::max(4, static_cast<int>((rx + ry) * 0.7853982f));
    const float step = 360.0f / static_cast<float>(n + 1);
    const auto w = static_cast<float>(lineWidth);
    // If the band is as wide as a half axis there is no hole left, and the shape is drawn as a
    // filled fan.
    const bool ring = flags == DAVE2D_CIRCLE_RING && rx > w && ry > w;
    if (ring) {
        flags = 2;
    }
    if (*pathCache == nullptr) {
        // Room for the loop below. In a full turn at n 62 the ring takes n + 3 = 65 angles of two
        // points, 130 in all. An arc of 90 degrees gets 15 + 4 = 19 and uses at most 18: the
        // centre, 16 steps and the end.
        const size_t capacity = ring           ? static_cast<size_t>(n + 3) * 2
                                : sweep >= 360 ? static_cast<size_t>(n) + 4
                                               : static_cast<size_t>(sweep / step) + 4;
        std::vector<float> pts;
        pts.reserve(2 * capacity);
        auto add = [&](float x, float y) {
            if (pts.size() < 2 * capacity) {  // never past the counted points
                pts.push_back(x);
                pts.push_back(y);
            }
        };
        // With flag bit 2 an arc starts at the centre, the hub of the fan, and becomes a pie;
        // without it the fan starts on the rim and gives a segment cut off by a straight line.
        if (!ring && sweep < 360 && (flags & 2) != 0) {
            add(rx, ry);
        }
        for (int i = 0;; ++i) {
            float angle = start + static_cast<float>(i) * step;
            // The margin lets an angle that rounding puts just past end count as a normal step;
            // the following one is pulled back to end and finishes the outline exactly there.
            const bool last = angle >= end + 0.01f;
            if (last) {
                angle = end;
            }
            const double a = angle * 0.017453293, c = std::cos(a), s = std::sin(a);
            if (ring) {
                // Inner point first, then the outer one, so the strip zigzags across the band.
                add(static_cast<float>(rx + c * (rx - w)), static_cast<float>(ry + s * (ry - w)));
            }
            add(static_cast<float>(rx + c * rx), static_cast<float>(ry + s * ry));
            if (last) {
                break;
            }
        }
        *pathCache = rm->path_create(2, pts.data(), static_cast<uint32_t>(pts.size() / 2), 0);
        if (*pathCache == nullptr) {
            hme_app_log(rm->application, 0, "Failed to allocate memory for ellipse path");
            return 0;
        }
    }
    const dave2d_rendermgr_t::path_t& p = **pathCache;
    std::vector<d2_point> moved(p.fixed);
    // Kept points are relative to the corner of rect, so moving a shape needs just this shift, 16
    // units a pixel, and no new path.
    for (size_t i = 0; i + 1 < moved.size(); i += 2) {
        moved[i] += rect->x1 * 16;
        moved[i + 1] += rect->y1 * 16;
    }
    const auto count = static_cast<d2_u32>(moved.size() / 2);
    if (count < 3) {
        return 0;
    }
    d2_device* d = rm->device_;
    d2_setcolor(d, 0, colour & 0xFFFFFF);
    d2_setalpha(d, alpha);
    d2_selectrendermode(d, d2_rm_solid);
    d2_setfillmode(d, d2_fm_color);
    d2_setantialiasing(d, 1);
    if (ring) {
        d2_rendertristrip(d, moved.data(), nullptr, count - 2);
    } else {
        d2_rendertrifan(d, moved.data(), nullptr, count - 2);
    }
    return 0;
}

// The cache goes through a local pointer because path_t** and hm_path_t** are different types;
// writing it back hands a newly made path to the caller.
int dave2d_rendermgr_t::draw_circle(uint8_t alpha, int instW, int instH, const hm_rect_t* rect,
                                    uint32_t colour, uint32_t flags, float start, float end,
                                    uint32_t lineWidth, hm_path_t** cache) {
    auto* path = static_cast<path_t*>(*cache);
    const int result = dave2d_draw_circle(this, alpha, instW, instH, rect, colour, flags, start,
                                          end, lineWidth, &path);
    *cache = path;
    return result;
}

// Copies a part of an image, scaled to dw by dh. The source must lie wholly inside the image: at
// width 100, sx 90 goes with sw 10 but not with 11. Empty sizes and alpha 0 also give -1, whereas
// draw_image returns 0 for alpha 0.
int dave2d_rendermgr_t::image_blit(void* image, int sx, int sy, int sw, int sh, float dx, float dy,
                                   int dw, int dh) {
    auto* im = static_cast<image_t*>(image);
    if (im == nullptr || alpha_ == 0 || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || sx < 0 ||
        sy < 0 || sx + sw > im->img.width || sy + sh > im->img.height) {
        return -1;
    }
    const bool translucent = im->img.translucent || alpha_ != 255;
    if (!translucent) {
        d2_setalphablendmode(device_, d2_bm_one, d2_bm_zero);
    }
    d2_setblitsrc(device_, im->blitPixels(), im->img.width, im->img.width, im->img.height,
                  d2_mode_argb8888_premultiplied);
    d2_setalpha(device_, alpha_);
    d2_blitcopy(device_, sw, sh, sx, sy, dw * 16, dh * 16,
                static_cast<int>((dx + static_cast<float>(tx_)) * 16),
                static_cast<int>((dy + static_cast<float>(ty_)) * 16), translucent ? 0x2C : 0x0C);
    if (!translucent) {
        d2_setalphablendmode(device_, d2_bm_alpha, d2_bm_one_minus_alpha);
    }
    return 0;
}
