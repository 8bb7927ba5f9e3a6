// The render pass over a screen: its layer instances are attached to the render manager, each
// frame collects what changed (data-bound arguments, moved, shown or hidden controls) into dirty
// areas, and only the controls touching an area are redrawn, clipped to it, bottom layer first.
#pragma once

#include <cstdint>

#include "hmi/hm_managers.h"
#include "hmi/hm_object.h"

// Realizes every control of the screen's layers (their handlers may prepare resources).
int hm_screen_attach(hm_rendermgr_t* rm, hm_screen_t* screen);
void hm_screen_detach(hm_rendermgr_t* rm, hm_screen_t* screen);
inline constexpr uint32_t HM_RENDER_ALL = 2;       // redraw the whole model
inline constexpr uint32_t HM_RENDER_NO_FRAME = 4;  // draw only: no display_start/update
inline constexpr uint32_t HM_RENDER_OVERLAY = 8;   // clear each area before it is redrawn
// A picture laid over every frame that draws anything (the software cursor): the whole surface
// into the rectangle (screen coordinates), clipped to the model. Whoever moves it adds its old
// rectangle to the extra areas of the next frame.
struct hm_screen_sprite_t {
    hm_surface_t* surface;
    hm_rect_t rect;
};
// One frame. Flag bit 1 (2) redraws the whole model. 0 when nothing had to be drawn (no frame
// shown), 1 after a drawn and shown frame, -1 without a screen or layers.
// Extra areas (screen coordinates) are redrawn as well; the sprite, when given, is drawn last.
int hm_screen_render_frame(hm_rendermgr_t* rm, hm_screen_t* screen, uint32_t flags,
                           const hm_rect_t* extra = nullptr, uint32_t extra_count = 0,
                           const hm_screen_sprite_t* sprite = nullptr);
// Draws the shown instances first..last of the screen whole into the surface (from the first's
// clear colour up when background is set, else over what the surface holds), without a frame and
// without touching what the screen has marked dirty. 0, or -1 when nothing could be drawn.
int hm_screen_flatten(hm_rendermgr_t* rm, hm_screen_t* screen, hm_surface_t* target, int32_t first,
                      int32_t last, bool background);
