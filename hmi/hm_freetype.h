// Text adapter: UTF-8 strings to glyph coverage bitmaps through FreeType, font metrics and
// string measurement for a render manager.
#pragma once

#include <cstdint>

struct hm_application_t;

// The text style record shared by the text extension, the font pool, the render manager and
// this adapter.
struct hm_font_style_t {
    void* font;             // the render manager's font
    uint32_t antialias;     // 1: 8-bit anti-aliased coverage, 0: monochrome
    uint32_t flags;         // bit 1 wrap, bit 2 underline, bit 4 cursor, bit 5 kerning
    uint32_t size;          // point size (pixels)
    int32_t letterSpacing;  // pixels
    int32_t wordSpacing;
    uint32_t lineHeight;  // percent of the font's line height
    uint32_t color;       // 0xAARRGGBB
    uint32_t outlineColor;
};

inline constexpr uint32_t HM_TEXT_UNDERLINE = 1u << 2, HM_TEXT_CURSOR = 1u << 4;

struct hm_ft_context;
struct hm_ft_font;

// Glyph description handed to the callback.
struct hm_ft_glyph {
    uint32_t key;  // glyph index in the low 16 bits, rotation in whole degrees from bit 16
    int32_t advance;
    int32_t left;
    int32_t top;
    int32_t rows;
};

using hm_ft_glyph_cb = int (*)(void* cbctx, const hm_ft_glyph* glyph, const uint8_t* buffer, int x,
                               int y, int pitch, int width, int rows, const hm_font_style_t* style,
                               void* value);
// The render manager's fill of a rectangle (x1, y1) .. (x2, y2) inclusive, for underline and
// cursor; the callback context of draw_text is passed as its first argument.
using hm_ft_fill_cb = int (*)(void* cbctx, int x1, int y1, int x2, int y2, uint32_t colour);

int hmfreetype_init(hm_application_t* app, hm_ft_context** out);
void hmfreetype_fini(hm_ft_context* ctx);
void hmfreetype_set_fill(hm_ft_context* ctx, hm_ft_fill_cb fill);
uint32_t hmfreetype_load_flags(const hm_ft_context* ctx);
hm_ft_font* hmfreetype_font_create_mem(hm_ft_context* ctx, const uint8_t* data, uint32_t length,
                                       const char* name, const hm_font_style_t* style, int* loaded);
// With a face cache ("HM_FONT_CACHE_SIZE" positive): a font of the file at path (a host path),
// whose face is shared with every other font of that file and may be closed and opened again
// by the cache. Null without a cache or when the face cannot be opened.
hm_ft_font* hmfreetype_font_create(hm_ft_context* ctx, const char* path,
                                   const hm_font_style_t* style, int* loaded);
// The face cache's bound (0: no cache, fonts from memory only).
uint32_t hmfreetype_cache_size(const hm_ft_context* ctx);
int hmfreetype_font_free(hm_ft_context* ctx, hm_ft_font* font);
// info: word 0 line height, i16 at 4 and 6 the scaled bounding box, word 2 half the spare line
// space, word 3 the ascender (26.6).
int hmfreetype_font_get_info(hm_ft_context* ctx, hm_ft_font* font, uint8_t info[16]);
// extent: [0] width (in: a preset width, 0 for none), [1] height. Returns the bytes consumed.
int hmfreetype_extent_text(hm_ft_context* ctx, hm_ft_font* font, const char* text, int length,
                           const hm_font_style_t* style, int16_t extent[2]);
int hmfreetype_draw_text(void* cbctx, hm_ft_context* ctx, hm_ft_font* font, int x, int y,
                         const char* text, int length, const hm_font_style_t* style, float rotation,
                         hm_ft_glyph_cb callback, void* value);
