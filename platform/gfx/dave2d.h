// The 2D graphics-core driver: video-memory heap (d0_*) and drawing interface (d2_*).
//
// Coordinates, sizes, radii and widths are 1/16 pixel unless said otherwise; wedge directions and
// texture steps are 16.16. Drawing calls are recorded into the selected render buffer and drawn
// when that buffer is executed; the end of an execution raises level-1 interrupt kind 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gfx/dave2d_l1.h"

using d2_s32 = int32_t;
using d2_u32 = uint32_t;
using d2_point = int32_t;
using d2_width = int32_t;
using d2_color = uint32_t;
using d2_alpha = uint8_t;

struct d2_device;
struct d2_context;
struct d2_renderbuffer;

// Status results (0 success).
enum : d2_s32 {
    D2_OK = 0,
    D2_INVALIDDEVICE,
    D2_INVALIDCONTEXT,
    D2_INVALIDBUFFER,
    D2_INVALIDENUM,
    D2_VALUETOOBIG,
    D2_NOMEMORY,
    D2_NOFRAMEBUFFER,
    D2_HWINUSE,
    D2_NOTINITIALISED,
    D2_INVALIDINDEX,
};

// Target and source modes.
inline constexpr d2_u32 d2_mode_alpha8 = 0;    // 8-bit coverage
inline constexpr d2_u32 d2_mode_rgb565 = 1;    // 16-bit RGB 565
inline constexpr d2_u32 d2_mode_argb8888 = 2;  // 32-bit ARGB
// Source only: 32-bit ARGB whose colours are multiplied by their alpha, as the core leaves them in
// a 32-bit target it drew into (a translucent pixel blended over transparency).
inline constexpr d2_u32 d2_mode_argb8888_premultiplied = 3;
// Blend factors.
inline constexpr d2_u32 d2_bm_zero = 0, d2_bm_one = 1, d2_bm_alpha = 2, d2_bm_one_minus_alpha = 3;
inline constexpr d2_u32 d2_am_constant = 1;
inline constexpr d2_u32 d2_fm_color = 0, d2_fm_texture = 3;
inline constexpr d2_u32 d2_rm_solid = 1, d2_rm_outline = 2;
inline constexpr d2_u32 d2_lf_closed = 4;      // polyline: close it
inline constexpr d2_u32 d2_wf_concave = 0x40;  // wedge: sweep of 180 degrees or more
// Blit flags: 0x04 | 0x08 filter, 0x20 use the source alpha, 0x10 paint a coverage source in the
// current colour.
inline constexpr d2_u32 d2_bf_filter = 0x0C, d2_bf_usealpha = 0x20, d2_bf_colorize = 0x10;

// Video-memory heap.
int d0_initheapmanager(uintptr_t base, size_t size, int flags);
void d0_exitheapmanager();
void* d0_allocvidmem(size_t size);
size_t d0_vidmemsize(void* block);  // 0 for null or a block the heap does not know
void d0_freevidmem(void* block);
size_t d0_vidmemfree();  // bytes not allocated

// Device.
d2_device* d2_opendevice(d2_u32 flags);
d2_s32 d2_closedevice(d2_device* dev);
d2_s32 d2_inithw(d2_device* dev, d2_u32 flags);
d2_s32 d2_deinithw(d2_device* dev);
d1_device* d2_level1interface(d2_device* dev);
const char* d2_geterrorstring(d2_device* dev);  // text of the last error of the device
d2_s32 d2_geterror(d2_device* dev);

// Target.
d2_s32 d2_framebuffer(d2_device* dev, void* address, d2_s32 pitch, d2_u32 width, d2_u32 height,
                      d2_u32 mode);
d2_s32 d2_cliprect(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2);

// Contexts.
d2_context* d2_newcontext(d2_device* dev);
d2_s32 d2_freecontext(d2_device* dev, d2_context* ctx);
d2_s32 d2_selectcontext(d2_device* dev, d2_context* ctx);
d2_context* d2_getcontext(d2_device* dev);
d2_s32 d2_solidcontext(d2_device* dev, d2_context* ctx);
d2_s32 d2_outlinecontext(d2_device* dev, d2_context* ctx);
d2_s32 d2_setalphablendmode(d2_device* dev, d2_u32 src, d2_u32 dst);
d2_s32 d2_setblendmode(d2_device* dev, d2_u32 src, d2_u32 dst);
d2_s32 d2_setalphamode(d2_device* dev, d2_u32 mode);
d2_s32 d2_setalpha(d2_device* dev, d2_alpha alpha);
d2_s32 d2_setcolor(d2_device* dev, d2_s32 index, d2_color color);
d2_s32 d2_setfillmode(d2_device* dev, d2_u32 mode);
d2_s32 d2_selectrendermode(d2_device* dev, d2_u32 mode);
d2_s32 d2_setantialiasing(d2_device* dev, d2_s32 enable);
d2_s32 d2_outlinewidth(d2_device* dev, d2_width width);

// Primitives.
d2_s32 d2_clear(d2_device* dev, d2_color color);
d2_s32 d2_renderbox(d2_device* dev, d2_point x, d2_point y, d2_width w, d2_width h);
d2_s32 d2_renderline(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2, d2_width w,
                     d2_u32 flags);
d2_s32 d2_renderpolyline(d2_device* dev, const d2_point* points, d2_u32 count, d2_width w,
                         d2_u32 flags);
d2_s32 d2_rendertrilist(d2_device* dev, const d2_point* vertices, const d2_u32* indices,
                        d2_u32 triangles);
d2_s32 d2_rendertrifan(d2_device* dev, const d2_point* points, const d2_u32* flags,
                       d2_u32 triangles);
d2_s32 d2_rendertristrip(d2_device* dev, const d2_point* points, const d2_u32* flags,
                         d2_u32 triangles);
d2_s32 d2_rendercircle(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w);
d2_s32 d2_renderwedge(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w, d2_s32 nx1,
                      d2_s32 ny1, d2_s32 nx2, d2_s32 ny2, d2_u32 flags);
d2_s32 d2_renderquad(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2,
                     d2_point x3, d2_point y3, d2_point x4, d2_point y4, d2_u32 flags);

// Blits and textures. Pitches in pixels; blit source sizes and positions in whole pixels.
d2_s32 d2_setblitsrc(d2_device* dev, const void* pixels, d2_s32 pitch, d2_s32 width, d2_s32 height,
                     d2_u32 mode);
d2_s32 d2_blitcopy(d2_device* dev, d2_s32 srcwidth, d2_s32 srcheight, d2_s32 srcx, d2_s32 srcy,
                   d2_width dstwidth, d2_width dstheight, d2_point dstx, d2_point dsty,
                   d2_u32 flags);
d2_s32 d2_settexture(d2_device* dev, const void* pixels, d2_s32 pitch, d2_s32 width, d2_s32 height,
                     d2_u32 mode);
d2_s32 d2_settexturemode(d2_device* dev, d2_u32 mode);
d2_s32 d2_settextureoperation(d2_device* dev, d2_u32 amode, d2_u32 rmode, d2_u32 gmode,
                              d2_u32 bmode);
// Texel (u0, v0) lies at (x, y); one pixel along x adds (dxu, dxv), one along y (dyu, dyv).
d2_s32 d2_settexturemapping(d2_device* dev, d2_point x, d2_point y, d2_s32 u0, d2_s32 v0,
                            d2_s32 dxu, d2_s32 dyu, d2_s32 dxv, d2_s32 dyv);

// Render buffers: two made by d2_inithw (index 0 and 1).
d2_renderbuffer* d2_getrenderbuffer(d2_device* dev, d2_u32 index);
// Starts a new (empty) recording in the buffer.
d2_s32 d2_selectrenderbuffer(d2_device* dev, d2_renderbuffer* buffer);
d2_s32 d2_executerenderbuffer(d2_device* dev, d2_renderbuffer* buffer, d2_u32 flags);
d2_u32 d2_commandcount(d2_renderbuffer* buffer);  // recorded and not yet executed
