// Text adapter over FreeType.
#include "hmi/hm_freetype.h"
#include "hmi/hm_freetype_test_seams.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_CACHE_H

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hmi/hm_string_internal.h"
#include "hmi/hm_string_pool_internal.h"
#include "hmi/hme_log.h"

// Measures and draws UTF-8 text through FreeType, handing each glyph bitmap to a callback. A
// context works in one of two modes fixed at init: with a cache size, fonts come by path and the
// cache manager owns their faces; without one, fonts come from memory and own their faces.
// Measuring and drawing first pass through hm_validate_font, then decode characters with nextChar
// and share the bitmaps kept in the font's slots. Fonts must be freed before hmfreetype_fini,
// because their glyphs and faces belong to the context's library.
struct hm_ft_context {
    hm_application_t* app = nullptr;
    FT_Library library = nullptr;
    FTC_Manager cacheManager = nullptr;  // faces by path, at most cacheSize of them open
    uint32_t loadFlags = FT_LOAD_TARGET_NORMAL;
    uint32_t cacheSize = 0;
    hm_ft_fill_cb fill = nullptr;
    // The cache's face ids: interned paths, held in a pool of the context's own so that a path
    // still known to the cache is never freed (and its address reused) behind the cache's back.
    hm_string_pool* names = nullptr;
};

namespace {

// One rendered glyph of a font, held until hmfreetype_font_free. An FT_Glyph is a copy independent
// of the face's glyph slot, so it stays usable even when the face cache closes the face and opens
// it again.
struct Slot {
    bool cached = false;
    int32_t advance = 0;
    FT_Glyph glyph = nullptr;  // a bitmap glyph
};

// Process-wide totals over all contexts, atomic so that they can be read and raised from several
// threads. They are never reset: compare two readings rather than expect a value.
std::atomic<uint32_t> g_rendered{0};
std::atomic<uint32_t> g_facesOpened{0};

// The cache's face requester: the face id is the interned path of the font file.
FT_Error openFace(FTC_FaceID id, FT_Library library, FT_Pointer, FT_Face* face) {
    // The face passes to the cache manager on success, which closes it itself; a nonzero result
    // makes the lookup in hm_validate_font fail.
    const FT_Error e = FT_New_Face(library, static_cast<const char*>(id), 0, face);
    if (e == 0) {
        ++g_facesOpened;
    }
    return e;
}

}  // namespace

// A non-null name marks a font from the face cache: face and size are then borrowed and may change
// at each hm_validate_font. With a null name the font owns its face. The slots are keyed by glyph
// index alone, which holds only because pixelSize and the context's loadFlags stay the same for
// the font's life.
struct hm_ft_font {
    FT_Face face = nullptr;
    FT_Size size = nullptr;
    uint32_t pixelSize = 0;
    const char* name = nullptr;
    Slot slots[256];
};

namespace {

// The glyph of an index as a bitmap glyph with its advance; cached for indexes below 256.
// *owned is set when the caller must release it.
FT_Glyph bitmapGlyph(hm_ft_context* ctx, hm_ft_font* f, FT_UInt index, int32_t* advance,
                     bool* owned) {
    *owned = false;
    if (index < 256 && f->slots[index].cached) {
        *advance = f->slots[index].advance;
        return f->slots[index].glyph;
    }
    // Loads into the face's single glyph slot, overwriting what the previous load left there;
    // FT_Get_Glyph then takes a copy out of it.
    if (FT_Load_Glyph(f->face, index, static_cast<FT_Int32>(ctx->loadFlags)) != 0) {
        return nullptr;
    }
    FT_Glyph g = nullptr;
    if (FT_Get_Glyph(f->face->glyph, &g) != 0) {
        return nullptr;
    }
    // The last argument makes FreeType free the source glyph and put the bitmap in g, but only on
    // success. After a failure g is still the unrendered glyph and has to be released here.
    if (FT_Glyph_To_Bitmap(&g, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
        FT_Done_Glyph(g);
        return nullptr;
    }
    ++g_rendered;
    *advance = static_cast<int32_t>(f->face->glyph->advance.x >> 6);
    if (index < 256) {
        f->slots[index] = Slot{true, *advance, g};
        return g;
    }
    *owned = true;
    return g;
}

// Bytes taken by the next character, or 0 at the end, which is either the given length or an
// earlier terminator. The callers stop on a result below 1, so a decoding failure reported that
// way ends the text too.
int nextChar(const char* text, int left, uint16_t* ch) {
    if (left < 1 || *text == '\0') {
        return 0;
    }
    return hm_utf8_to_ucs2(ch, text, left);
}

}  // namespace

// Returns 0 with the context in *out, or -1 with *out untouched and everything made so far
// released. The environment is read only here, so later changes to it don't affect a living
// context.
int hmfreetype_init(hm_application_t* app, hm_ft_context** out) {
    if (out == nullptr) {
        return -1;
    }
    auto* ctx = new (std::nothrow) hm_ft_context();
    if (ctx == nullptr) {
        hme_app_log(app, 0, "Out of memory [%s]", "hmfreetype_init");
        return -1;
    }
    ctx->app = app;
    if (FT_Init_FreeType(&ctx->library) != 0) {
        delete ctx;
        return -1;
    }
    const char* hint = std::getenv("HM_FONT_HINT");
    if (hint != nullptr && std::strcmp(hint, "light") == 0) {
        ctx->loadFlags = FT_LOAD_TARGET_LIGHT;
    }
    const char* cache = std::getenv("HM_FONT_CACHE_SIZE");
    if (cache != nullptr) {
        // Text that is no number, zero and negative values all give 0, which selects the mode
        // without a face cache.
        const long n = std::strtol(cache, nullptr, 10);
        ctx->cacheSize = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (ctx->cacheSize > 0) {
        ctx->names = hm_string_pool_create(16);
        // The cache size limits the open faces; the two zeros leave FreeType's own defaults for
        // the number of sizes and bytes.
        if (ctx->names == nullptr || FTC_Manager_New(ctx->library, ctx->cacheSize, 0, 0, openFace,
                                                     nullptr, &ctx->cacheManager) != 0) {
            hm_string_pool_destroy(ctx->names);
            FT_Done_FreeType(ctx->library);
            delete ctx;
            return -1;
        }
    }
    *out = ctx;
    return 0;
}

void hmfreetype_fini(hm_ft_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The manager goes first: it closes its faces, which need the library, and its face ids point
    // into the names pool.
    if (ctx->cacheManager != nullptr) {
        FTC_Manager_Done(ctx->cacheManager);
    }
    hm_string_pool_destroy(ctx->names);
    FT_Done_FreeType(ctx->library);
    delete ctx;
}

// A null fill turns underline and cursor off; glyphs are drawn all the same.
void hmfreetype_set_fill(hm_ft_context* ctx, hm_ft_fill_cb fill) {
    if (ctx != nullptr) {
        ctx->fill = fill;
    }
}

uint32_t hmfreetype_load_flags(const hm_ft_context* ctx) {
    return ctx == nullptr ? 0 : ctx->loadFlags;
}

uint32_t hmfreetype_cache_size(const hm_ft_context* ctx) {
    return ctx == nullptr ? 0 : ctx->cacheSize;
}

namespace {

// The font's size object (and so its face) looked up again in the face cache, which may have
// closed the face since the last use: every use goes through here. Without a cache the font
// owns its face and nothing happens.
int hm_validate_font(hm_ft_context* ctx, hm_ft_font* f) {
    if (ctx->cacheManager == nullptr || f->name == nullptr) {
        return 0;
    }
    // With pixel set, width and height are whole pixels; otherwise FreeType would read them as
    // 26.6 points at a resolution. The size found belongs to the cache and is good only until a
    // later lookup, so it must not be kept across calls.
    FTC_ScalerRec scaler{};
    scaler.face_id = const_cast<char*>(f->name);
    scaler.width = f->pixelSize;
    scaler.height = f->pixelSize;
    scaler.pixel = 1;
    FT_Size size = nullptr;
    if (FTC_Manager_LookupSize(ctx->cacheManager, &scaler, &size) != 0) {
        return -1;
    }
    f->size = size;
    f->face = size->face;
    return 0;
}

}  // namespace

hm_ft_font* hmfreetype_font_create(hm_ft_context* ctx, const char* path,
                                   const hm_font_style_t* style, int* loaded) {
    if (ctx == nullptr || ctx->cacheManager == nullptr || path == nullptr || *path == '\0' ||
        style == nullptr) {
        return nullptr;  // without a face cache, faces come from memory only
    }
    auto* f = new (std::nothrow) hm_ft_font();
    if (f == nullptr) {
        hme_app_log(ctx->app, 0, "Out of memory [%s]", "hmfreetype_font_create");
        return nullptr;
    }
    f->name = hm_str_get(ctx->names, path);
    f->pixelSize = style->size;
    // The lookup opens the file now, so a bad path fails at creation and not at the first draw.
    // hmfreetype_font_free copes with the half-built font, whether or not it got its name.
    if (f->name == nullptr || hm_validate_font(ctx, f) != 0) {
        hmfreetype_font_free(ctx, f);
        return nullptr;
    }
    if (loaded != nullptr) {
        *loaded = 1;
    }
    return f;
}

hm_ft_font* hmfreetype_font_create_mem(hm_ft_context* ctx, const uint8_t* data, uint32_t length,
                                       const char* /*name*/, const hm_font_style_t* style,
                                       int* loaded) {
    if (ctx == nullptr || ctx->cacheSize > 0 || data == nullptr || style == nullptr) {
        return nullptr;  // with a face cache, faces come by path only
    }
    auto* f = new (std::nothrow) hm_ft_font();
    if (f == nullptr) {
        hme_app_log(ctx->app, 0, "Out of memory [%s]", "hmfreetype_font_create_mem");
        return nullptr;
    }
    // FreeType reads from data in place and takes no copy: the caller must keep the bytes alive
    // and unchanged until the font is freed.
    if (FT_New_Memory_Face(ctx->library, data, static_cast<FT_Long>(length), 0, &f->face) != 0) {
        delete f;
        return nullptr;
    }
    if (FT_Set_Pixel_Sizes(f->face, style->size, style->size) != 0) {
        FT_Done_Face(f->face);
        delete f;
        return nullptr;
    }
    f->size = f->face->size;
    f->pixelSize = style->size;
    if (loaded != nullptr) {
        *loaded = 1;
    }
    return f;
}

int hmfreetype_font_free(hm_ft_context* ctx, hm_ft_font* font) {
    if (font == nullptr) {
        return 0;
    }
    for (Slot& s : font->slots) {
        if (s.glyph != nullptr) {
            FT_Done_Glyph(s.glyph);
        }
    }
    if (font->name != nullptr && ctx != nullptr) {
        // The cache owns the face; the last font of a file takes it out of the cache.
        if (hm_str_refcount(ctx->names, font->name) == 1 && ctx->cacheManager != nullptr) {
            FTC_Manager_RemoveFaceID(ctx->cacheManager, const_cast<char*>(font->name));
        }
        // Comes after the reference count is read and the face id removed: the cache compares and
        // reopens faces by this very pointer, so the string must outlive its entry there.
        hm_str_free(ctx->names, font->name);
    } else if (font->face != nullptr) {
        FT_Done_Face(font->face);
    }
    delete font;
    return 0;
}

// Counts the opens made by the face requester, including reopening after the cache dropped a face.
// Faces made from memory are not counted.
uint32_t hmfreetype_faces_opened() {
    return g_facesOpened.load();
}

namespace {

const FT_Bitmap_Size* strike(const hm_ft_font* f) {
    for (int i = 0; i < f->face->num_fixed_sizes; ++i) {
        if (f->face->available_sizes[i].size == static_cast<FT_Pos>(f->pixelSize)) {
            return &f->face->available_sizes[i];
        }
    }
    return nullptr;
}

// Copies bytes because the offsets in info carry no alignment promise; the value lands in the
// machine's own byte order.
void put32(uint8_t* p, int32_t v) {
    std::memcpy(p, &v, 4);
}
void put16(uint8_t* p, int16_t v) {
    std::memcpy(p, &v, 2);
}

}  // namespace

// Fills 16 bytes: line height at 0, width and height of the font's bounding box at 4 and 6, half
// the line gap at 8, ascender at 12. Returns -1 on failure; a failed font lookup leaves info
// untouched. A bitmap-only font sets just the height, the rest stays zero.
int hmfreetype_font_get_info(hm_ft_context* ctx, hm_ft_font* f, uint8_t info[16]) {
    if (ctx == nullptr || f == nullptr || info == nullptr || hm_validate_font(ctx, f) != 0) {
        return -1;
    }
    std::memset(info, 0, 16);
    if (!FT_IS_SCALABLE(f->face)) {
        const FT_Bitmap_Size* s = strike(f);
        if (s == nullptr) {
            return -1;
        }
        put32(info, s->height);
        return 0;
    }
    const FT_Size_Metrics& m = f->size->metrics;
    // Metrics are 26.6 fixed point, 64 units to a pixel. Adding 127 rounds up and gives one pixel
    // more for any fraction: 1152 (18 pixels) gives 19, 1153 gives 20.
    put32(info, static_cast<int32_t>((m.height + 127) >> 6));
    put16(info + 4,
          static_cast<int16_t>(FT_MulFix(f->face->bbox.xMax - f->face->bbox.xMin, m.x_scale) >> 6));
    put16(info + 6,
          static_cast<int16_t>(FT_MulFix(f->face->bbox.yMax - f->face->bbox.yMin, m.y_scale) >> 6));
    // The descender is negative, so this is the line height less the glyphs' full reach. Height
    // 1280, ascender 960 and descender -256 leave 64; (64 + 127) >> 6 is 2, and half of it is 1.
    put32(info + 8, static_cast<int32_t>(((m.height - m.ascender + m.descender + 127) >> 6) / 2));
    // Stored unshifted, in 1/64 pixels, unlike the pixel values before it.
    put32(info + 12, static_cast<int32_t>(m.ascender));
    return 0;
}

// On entry extent[0] is the width limit in pixels, 0 for none; on return extent holds width and
// height. The result is the number of bytes that fit, so a caller can break a line there. An early
// return of 0 leaves extent as it was.
int hmfreetype_extent_text(hm_ft_context* ctx, hm_ft_font* f, const char* text, int length,
                           const hm_font_style_t* style, int16_t extent[2]) {
    if (ctx == nullptr || f == nullptr || text == nullptr || extent == nullptr ||
        hm_validate_font(ctx, f) != 0) {
        return 0;
    }
    const int preset = extent[0];
    const int spacing = style != nullptr ? style->letterSpacing : 0;
    int pen = 0, xmin = 32000, ymin = 32000, xmax = -32000, ymax = -32000;
    int used = 0;
    bool widened = false;
    while (used < length) {
        uint16_t ch = 0;
        const int n = nextChar(text + used, length - used, &ch);
        if (n < 1) {
            break;
        }
        const FT_UInt index = FT_Get_Char_Index(f->face, ch);
        int32_t advance = 0;
        bool owned = false;
        FT_Glyph g = bitmapGlyph(ctx, f, index, &advance, &owned);
        if (g == nullptr) {
            used += n;  // no loadable glyph: skipped
            continue;
        }
        FT_BBox box;
        FT_Glyph_Get_CBox(g, FT_GLYPH_BBOX_PIXELS, &box);
        // Released before the width check, so that leaving the loop there loses no glyph.
        if (owned) {
            FT_Done_Glyph(g);
        }
        // The glyph that would pass the limit is not counted in used. With limit 25, advances of
        // 10 and spacing 2, two glyphs bring the pen to 24; the third would reach 34 and stops the
        // loop, and the width becomes 24 - 2 = 22.
        if (preset != 0 && pen + advance > preset) {
            break;
        }
        xmin = std::min<int>(xmin, static_cast<int>(box.xMin) + pen);
        xmax = std::max<int>(xmax, static_cast<int>(box.xMax) + pen);
        ymin = std::min<int>(ymin, static_cast<int>(box.yMin));
        ymax = std::max<int>(ymax, static_cast<int>(box.yMax));
        widened = true;
        pen += advance + spacing;
        used += n;
    }
    // Nothing was measured, so the starting extremes are replaced; empty text gives width 0 and
    // height 1.
    if (!widened) {
        ymin = ymax = 0;
    }
    // Spacing was added after each glyph, the last included; it counts only between glyphs.
    if (pen != 0) {
        pen -= spacing;
    }
    extent[0] = static_cast<int16_t>(pen);
    extent[1] = static_cast<int16_t>(ymax - ymin + 1);
    return used;
}

int hmfreetype_draw_text(void* cbctx, hm_ft_context* ctx, hm_ft_font* f, int x, int y,
                         const char* text, int length, const hm_font_style_t* style, float rotation,
                         hm_ft_glyph_cb callback, void* value) {
    if (ctx == nullptr || f == nullptr || text == nullptr || style == nullptr ||
        hm_validate_font(ctx, f) != 0) {
        return 0;
    }
    // m points into the size found by hm_validate_font and is used to the end of the drawing. The
    // callbacks therefore must not look up another font in the same context, since the cache could
    // then drop this one.
    const FT_Size_Metrics& m = f->size->metrics;
    const bool scalable = FT_IS_SCALABLE(f->face);
    int baseline;
    if (scalable) {
        // Centres the glyphs in the line by placing half the line gap above the ascender. With y
        // 100, ascender 960 and a gap of 128, the baseline is 100 + 15 + 1 = 116.
        baseline = y + static_cast<int>(m.ascender >> 6) +
                   static_cast<int>((m.height - m.ascender + m.descender) >> 6) / 2;
    } else {
        const FT_Bitmap_Size* s = strike(f);
        if (s == nullptr) {
            return 0;
        }
        baseline = y + s->height;
    }
    const int rot = static_cast<int>(rotation);
    // Only exact quarter turns rotate; another angle draws upright, though its whole degrees still
    // go into the glyph descriptor.
    const int quarter = (rot == 90 || rot == 180 || rot == 270) ? rot : 0;
    // 16.16 factors in FreeType's upward y axis: 90 turns clockwise, so text runs down the screen,
    // and 270 runs up.
    FT_Matrix matrix{0x10000, 0, 0, 0x10000};
    if (quarter == 90) {
        matrix = FT_Matrix{0, 0x10000, -0x10000, 0};
    } else if (quarter == 180) {
        matrix = FT_Matrix{-0x10000, 0, 0, -0x10000};
    } else if (quarter == 270) {
        matrix = FT_Matrix{0, -0x10000, 0x10000, 0};
    }
    const FT_Pos asc = f->face->ascender, desc = f->face->descender;
    // Turning happens about the glyph origin, so the result is moved back beside the pen. At 90
    // degrees, ascender 12 and descender -4 pixels span -4 to 12 across; adding 4 makes that 0 to
    // 16, starting at x. The vertical part moves the start from the baseline to the top of the
    // line.
    FT_Vector shift{0, 0};
    if (quarter == 90) {
        shift = FT_Vector{FT_MulFix(-desc, m.x_scale), FT_MulFix(asc, m.y_scale)};
    } else if (quarter == 180) {
        shift = FT_Vector{0, FT_MulFix(asc + desc, m.y_scale)};
    } else if (quarter == 270) {
        shift = FT_Vector{FT_MulFix(asc, m.x_scale), FT_MulFix(asc, m.y_scale)};
    }
    int px = x, py = baseline;
    int used = 0;
    while (used < length) {
        uint16_t ch = 0;
        const int n = nextChar(text + used, length - used, &ch);
        if (n < 1) {
            break;
        }
        // Moves on before anything can fail, so that each continue below still makes progress.
        used += n;
        const FT_UInt index = FT_Get_Char_Index(f->face, ch);
        // Glyph index in the low 16 bits, degrees above them, so the same glyph at two angles has
        // two ids: index 5 at 270 gives 0x010E0005.
        hm_ft_glyph desc5{index | (static_cast<uint32_t>(rot) << 16), 0, 0, 0, 0};
        if (style->antialias == 0) {
            // One-bit rendering bypasses the slots, which hold grey bitmaps only. The buffer is
            // the face's own and is overwritten by the next load, so the callback must use or copy
            // it at once.
            if (FT_Load_Glyph(f->face, index, static_cast<FT_Int32>(ctx->loadFlags)) != 0 ||
                FT_Render_Glyph(f->face->glyph, FT_RENDER_MODE_MONO) != 0) {
                continue;
            }
            ++g_rendered;
            const FT_GlyphSlot s = f->face->glyph;
            desc5.advance = static_cast<int32_t>(s->advance.x >> 6);
            desc5.left = s->bitmap_left;
            desc5.top = s->bitmap_top;
            desc5.rows = static_cast<int32_t>(s->bitmap.rows);
            if (callback != nullptr) {
                callback(cbctx, &desc5, s->bitmap.buffer, px, baseline - s->bitmap_top,
                         s->bitmap.pitch, static_cast<int>(s->bitmap.width),
                         static_cast<int>(s->bitmap.rows), style, value);
            }
            px += desc5.advance;
            continue;
        }
        FT_Glyph g = nullptr;
        int32_t advance = 0;
        bool owned = false;
        // The slots hold upright bitmaps, so a turned glyph is loaded and rendered anew for each
        // draw.
        if (quarter == 0 || !scalable) {
            g = bitmapGlyph(ctx, f, index, &advance, &owned);
        } else if (FT_Load_Glyph(f->face, index, static_cast<FT_Int32>(ctx->loadFlags)) == 0 &&
                   FT_Get_Glyph(f->face->glyph, &g) == 0) {
            advance = static_cast<int32_t>(f->face->glyph->advance.x >> 6);
            owned = true;
            // The turn needs the outline, so it has to come before the rendering. The advance was
            // taken from the face's slot, which the transform doesn't touch, and so stays the
            // length along the text.
            if (FT_Glyph_Transform(g, &matrix, &shift) != 0 ||
                FT_Glyph_To_Bitmap(&g, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
                FT_Done_Glyph(g);
                g = nullptr;
            } else {
                ++g_rendered;
            }
        }
        if (g == nullptr) {
            continue;  // no loadable glyph: the next one goes at the same pen position
        }
        auto* bg = reinterpret_cast<FT_BitmapGlyph>(g);
        desc5.advance = advance;
        desc5.left = bg->left;
        desc5.top = bg->top;
        desc5.rows = static_cast<int32_t>(bg->bitmap.rows);
        if (callback != nullptr) {
            const int gx = scalable ? px + bg->left : px;
            const int gy = scalable ? py - bg->top : baseline - bg->top;
            callback(cbctx, &desc5, bg->bitmap.buffer, gx, gy, bg->bitmap.pitch,
                     static_cast<int>(bg->bitmap.width), static_cast<int>(bg->bitmap.rows), style,
                     value);
        }
        // The bitmap may end here, so the callback can't keep its pointer.
        if (owned) {
            FT_Done_Glyph(g);
        }
        const int step = advance + style->letterSpacing;
        if (quarter == 90) {
            py += step;
        } else if (quarter == 180) {
            px -= step;
        } else if (quarter == 270) {
            py -= step;
        } else {
            px += step;
        }
    }
    if (ctx->fill != nullptr && (style->flags & (HM_TEXT_UNDERLINE | HM_TEXT_CURSOR)) != 0) {
        // Ascender and descender in whole pixels, scaled separately for each axis; D and Dx are
        // normally negative.
        const int A = static_cast<int>(FT_MulFix(asc, m.y_scale) >> 6);
        const int D = static_cast<int>(FT_MulFix(desc, m.y_scale) >> 6);
        const int Ax = static_cast<int>(FT_MulFix(asc, m.x_scale) >> 6);
        const int Dx = static_cast<int>(FT_MulFix(desc, m.x_scale) >> 6);
        const int b = baseline;
        // The line follows the turned baseline using the same offsets as shift. At 90 degrees with
        // Dx -4 it is the column x + 4, ending at py - A because the text began that far above the
        // baseline. Corners are ordered low to high, hence px before x at 180.
        if ((style->flags & HM_TEXT_UNDERLINE) != 0) {
            if (quarter == 90) {
                ctx->fill(cbctx, x - Dx, y, x - Dx + 1, py - A, style->color);
            } else if (quarter == 180) {
                ctx->fill(cbctx, px, b - A - D, x, b - A - D + 1, style->color);
            } else if (quarter == 270) {
                ctx->fill(cbctx, x + Ax, py - A, x + Ax + 1, y + 1, style->color);
            } else {
                ctx->fill(cbctx, x, b, px, b + 1, style->color);
            }
        }
        if ((style->flags & HM_TEXT_CURSOR) != 0) {
            // Sits where the next glyph would go, letter spacing included, and stays horizontal at
            // every rotation.
            ctx->fill(cbctx, px + 1, py, px + 5, py + 1, style->color);
        }
    }
    return 0;
}

// Counts real renderings only: drawing the same upright antialiased text again adds nothing for
// glyphs found in the slots.
uint32_t hmfreetype_glyphs_rendered() {
    return g_rendered.load();
}
