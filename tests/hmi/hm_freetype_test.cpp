// Text adapter: metrics and extents against FreeType's own advances, glyph caching, hinting
// and cache settings, rotated and monochrome drawing, underline and cursor.
#include "hmi/hm_freetype.h"
#include "hmi/hm_freetype_test_seams.h"

#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The whole suite depends on this font file: expected widths are computed from it at run time, so
// no pixel widths are written into the tests.
const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Read once, on first use, and kept for the rest of the run. FreeType does not copy the buffer
// given to FT_New_Memory_Face, so the bytes must outlive each face opened on them, which the
// function-local static ensures. A missing file gives an empty vector, and the Adapter fixture
// stops on that before it creates a font.
std::vector<uint8_t>& fontData() {
    static std::vector<uint8_t> d = [] {
        std::ifstream f(kFont, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    }();
    return d;
}

// FreeType's own advance of a character at a pixel size, loaded the same way.
int ftAdvance(unsigned ch, unsigned px) {
    FT_Library lib;
    FT_Face face;
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    EXPECT_EQ(FT_New_Memory_Face(lib, fontData().data(), static_cast<FT_Long>(fontData().size()), 0,
                                 &face),
              0);
    FT_Set_Pixel_Sizes(face, px, px);
    FT_Load_Glyph(face, FT_Get_Char_Index(face, ch), FT_LOAD_TARGET_NORMAL);
    // The advance is in 26.6 fixed point, 64 units to the pixel, so the shift by 6 gives whole
    // pixels: 1152 becomes 18.
    const int adv = static_cast<int>(face->glyph->advance.x >> 6);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return adv;
}

class Adapter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(fontData().empty()) << kFont;
        // Both settings are cleared before hmfreetype_init, so that values from the caller's
        // environment cannot change the hinting or switch on the face cache, with which creating a
        // font from memory is refused.
        unsetenv("HM_FONT_HINT");
        unsetenv("HM_FONT_CACHE_SIZE");
        ASSERT_EQ(hmfreetype_init(nullptr, &ctx), 0);
        style.size = 24;
        style.antialias = 1;
        style.color = 0xFFFFFFFF;
        font = hmfreetype_font_create_mem(ctx, fontData().data(),
                                          static_cast<uint32_t>(fontData().size()), "DejaVuSans",
                                          &style, &loaded);
        ASSERT_NE(font, nullptr);
        style.font = font;
    }
    void TearDown() override {
        // The font goes back while its context still exists; the context is closed last.
        hmfreetype_font_free(ctx, font);
        hmfreetype_fini(ctx);
    }
    hm_ft_context* ctx = nullptr;
    hm_ft_font* font = nullptr;
    hm_font_style_t style{};
    int loaded = 0;
};

TEST_F(Adapter, ExtentsAreFreeTypesAdvances) {
    EXPECT_EQ(loaded, 1);
    const std::string text = "Lap 1:23.456 Wg";
    // The first element is input as well as output. Zero sets no limit on the width, so all 15
    // characters are measured; the preset-width test passes a positive limit.
    int16_t ext[2] = {0, 0};
    EXPECT_EQ(
        hmfreetype_extent_text(ctx, font, text.c_str(), static_cast<int>(text.size()), &style, ext),
        static_cast<int>(text.size()));
    int sum = 0;
    for (char c : text) {
        sum += ftAdvance(static_cast<unsigned char>(c), 24);
    }
    EXPECT_EQ(ext[0], sum);
    EXPECT_GT(ext[1], 15);  // ascender of "L" to the descender of "g"
    style.letterSpacing = 2;
    int16_t spaced[2] = {0, 0};
    hmfreetype_extent_text(ctx, font, text.c_str(), static_cast<int>(text.size()), &style, spaced);
    // With 15 characters there are 14 gaps, so a spacing of 2 adds 28 pixels.
    EXPECT_EQ(spaced[0], sum + 2 * static_cast<int>(text.size() - 1));  // not after the last
}

TEST_F(Adapter, PresetWidthStopsBeforeTheCharacterThatDoesNotFit) {
    // Room for "A" and 3 pixels more. "B" does not fit, so the call returns 1 and replaces the
    // limit with the width actually used, that of "A" alone.
    int16_t ext[2] = {static_cast<int16_t>(ftAdvance('A', 24) + 3), 0};
    EXPECT_EQ(hmfreetype_extent_text(ctx, font, "AB", 2, &style, ext), 1);
    EXPECT_EQ(ext[0], ftAdvance('A', 24));
    int16_t empty[2] = {0, 0};
    EXPECT_EQ(hmfreetype_extent_text(ctx, font, "", 0, &style, empty), 0);
    EXPECT_EQ(empty[0], 0);
    // Empty text has no width but still reports a height of 1, not 0.
    EXPECT_EQ(empty[1], 1);
}

// The low glyphs are rasterised once for measuring and drawing; rotated text each time.
TEST_F(Adapter, LowGlyphsAreCachedRotatedOnesAreNot) {
    // The checks use the difference from this starting value, so glyphs rendered earlier do not
    // matter.
    const uint32_t before = hmfreetype_glyphs_rendered();
    int16_t ext[2] = {0, 0};
    hmfreetype_extent_text(ctx, font, "abcabc", 6, &style, ext);
    // Six characters but three distinct ones: the second "abc" comes from the cache.
    EXPECT_EQ(hmfreetype_glyphs_rendered(), before + 3);
    hmfreetype_draw_text(nullptr, ctx, font, 0, 0, "abc", 3, &style, 0, nullptr, nullptr);
    EXPECT_EQ(hmfreetype_glyphs_rendered(), before + 3);
    hmfreetype_draw_text(nullptr, ctx, font, 0, 0, "abc", 3, &style, 90, nullptr, nullptr);
    EXPECT_EQ(hmfreetype_glyphs_rendered(), before + 6);
}

// What one draw callback received: the glyph's key, its position and its bitmap size.
struct Call {
    uint32_t key;
    int x, y, w, rows;
};

// Draw callback that appends to the vector passed as the last argument of hmfreetype_draw_text. It
// copies the key and numbers and keeps no pointer to the glyph or its pixels, so the calls can be
// examined after drawing has ended.
int record(void*, const hm_ft_glyph* g, const uint8_t*, int x, int y, int, int w, int rows,
           const hm_font_style_t*, void* value) {
    static_cast<std::vector<Call>*>(value)->push_back(Call{g->key, x, y, w, rows});
    return 0;
}

TEST_F(Adapter, PenMovesWithTheRotation) {
    const struct {
        float rotation;
        int dx, dy;  // direction of the pen
        uint32_t keyRotation;
    } rows[] = {{0, 1, 0, 0}, {90, 0, 1, 90}, {180, -1, 0, 180}, {270, 0, -1, 270}, {45, 1, 0, 45}};
    for (const auto& r : rows) {
        std::vector<Call> calls;
        hmfreetype_draw_text(nullptr, ctx, font, 400, 200, "HH", 2, &style, r.rotation, record,
                             &calls);
        ASSERT_EQ(calls.size(), 2u) << r.rotation;
        // The upper 16 bits of the key hold the rotation in degrees, which keeps the same
        // character at different angles apart.
        EXPECT_EQ(calls[0].key >> 16, r.keyRotation);
        // Only the distance between two equal letters is compared. The offset of the bitmap from
        // the pen is the same for both and cancels out.
        const int mx = calls[1].x - calls[0].x, my = calls[1].y - calls[0].y;
        EXPECT_EQ(mx, r.dx * ftAdvance('H', 24)) << r.rotation;
        EXPECT_EQ(my, r.dy * ftAdvance('H', 24)) << r.rotation;
        if (r.rotation == 90 || r.rotation == 270) {
            EXPECT_GT(calls[0].rows, 0);
            EXPECT_GT(calls[0].w, calls[0].rows);  // "H" on its side is wider than high
        }
    }
}

TEST_F(Adapter, MonochromeGlyphs) {
    style.antialias = 0;
    std::vector<Call> calls;
    hmfreetype_draw_text(nullptr, ctx, font, 0, 0, "Ab", 2, &style, 0, record, &calls);
    ASSERT_EQ(calls.size(), 2u);
    // Turning antialiasing off changes the bitmaps but not the spacing: the advance still equals
    // the one loaded with the normal target.
    EXPECT_EQ(calls[1].x - calls[0].x, ftAdvance('A', 24));
}

struct Fill {
    int x1, y1, x2, y2;
    uint32_t colour;
};
// Global because hmfreetype_set_fill takes just the function, with no value pointer through which
// a test could pass its own vector. A test has to clear it before drawing.
std::vector<Fill> g_fills;
int fill(void*, int x1, int y1, int x2, int y2, uint32_t colour) {
    g_fills.push_back(Fill{x1, y1, x2, y2, colour});
    return 0;
}

TEST_F(Adapter, UnderlineAndCursor) {
    hmfreetype_set_fill(ctx, fill);
    g_fills.clear();
    style.flags = HM_TEXT_UNDERLINE | HM_TEXT_CURSOR;
    style.color = 0xFF112233;
    hmfreetype_draw_text(nullptr, ctx, font, 10, 20, "AB", 2, &style, 0, nullptr, nullptr);
    // The underline arrives first and the cursor second; the indexes below rely on that order.
    ASSERT_EQ(g_fills.size(), 2u);
    const int end = 10 + ftAdvance('A', 24) + ftAdvance('B', 24);
    EXPECT_EQ(g_fills[0].x1, 10);
    EXPECT_EQ(g_fills[0].x2, end);
    // The y bounds are inclusive, so a difference of 1 means two rows.
    EXPECT_EQ(g_fills[0].y2 - g_fills[0].y1, 1);  // two pixels thick
    // The cursor starts one pixel past the end of the text.
    EXPECT_EQ(g_fills[1].x1, end + 1);
    EXPECT_EQ(g_fills[1].x2, end + 5);
    EXPECT_EQ(g_fills[1].colour, 0xFF112233u);
}

TEST_F(Adapter, FontInfo) {
    uint8_t info[16];
    ASSERT_EQ(hmfreetype_font_get_info(ctx, font, info), 0);
    int32_t height = 0, ascender = 0;
    // The fields are copied out with memcpy because a byte array has no guaranteed alignment for
    // int32_t. The height at offset 0 is in pixels, while the ascender at offset 12 is in 1/64
    // pixel, hence the bound of 16 * 64.
    std::memcpy(&height, info, 4);
    std::memcpy(&ascender, info + 12, 4);
    EXPECT_GE(height, 24);
    EXPECT_LE(height, 32);
    EXPECT_GT(ascender, 16 * 64);
    EXPECT_EQ(hmfreetype_font_get_info(ctx, nullptr, info), -1);
}

TEST(AdapterSettings, HintingAndFaceCache) {
    hm_ft_context* ctx = nullptr;
    const struct {
        const char* value;
        uint32_t flags;
    } rows[] = {{"light", FT_LOAD_TARGET_LIGHT},
                {"normal", FT_LOAD_TARGET_NORMAL},
                {"LIGHT", FT_LOAD_TARGET_NORMAL}};
    // Each value gets a context of its own, since the variable has to be set before
    // hmfreetype_init. The match is case-sensitive: "LIGHT" gives the normal target.
    for (const auto& r : rows) {
        setenv("HM_FONT_HINT", r.value, 1);
        ASSERT_EQ(hmfreetype_init(nullptr, &ctx), 0);
        EXPECT_EQ(hmfreetype_load_flags(ctx), r.flags) << r.value;
        hmfreetype_fini(ctx);
    }
    unsetenv("HM_FONT_HINT");
    setenv("HM_FONT_CACHE_SIZE", "4", 1);
    ASSERT_EQ(hmfreetype_init(nullptr, &ctx), 0);
    hm_font_style_t style{};
    style.size = 12;
    int loaded = 0;
    // With a cache size set, creating a font from memory returns null and leaves the loaded flag
    // at 0, even though the data is valid.
    EXPECT_EQ(
        hmfreetype_font_create_mem(ctx, fontData().data(), static_cast<uint32_t>(fontData().size()),
                                   "x", &style, &loaded),
        nullptr);
    EXPECT_EQ(loaded, 0);
    hmfreetype_fini(ctx);
    unsetenv("HM_FONT_CACHE_SIZE");
}

// With a face cache fonts are opened by path: one face per file, shared by its fonts while
// cached; at most the cache size of faces stay open, and a font whose face was closed opens it
// again on its next use.
class FaceCache : public ::testing::Test {
  protected:
    // No context is created here, because the tests need different cache sizes; each calls start()
    // first.
    void SetUp() override { unsetenv("HM_FONT_HINT"); }
    void TearDown() override {
        for (hm_ft_font* f : fonts) {
            hmfreetype_font_free(ctx, f);
        }
        hmfreetype_fini(ctx);
        unsetenv("HM_FONT_CACHE_SIZE");
    }
    // A failed ASSERT in here returns from this helper only, not from the test that called it.
    void start(const char* size) {
        setenv("HM_FONT_CACHE_SIZE", size, 1);
        ASSERT_EQ(hmfreetype_init(nullptr, &ctx), 0);
    }
    // Fonts that open are recorded so that TearDown frees them. A null result is passed back
    // unrecorded, which lets a test expect the failure.
    hm_ft_font* open(const std::string& path, uint32_t px) {
        hm_font_style_t st{};
        st.size = px;
        int loaded = 0;
        hm_ft_font* f = hmfreetype_font_create(ctx, path.c_str(), &st, &loaded);
        if (f != nullptr) {
            EXPECT_EQ(loaded, 1);
            fonts.push_back(f);
        }
        return f;
    }
    // The style's size stays 0, so the width follows the size the font was created with.
    int width(hm_ft_font* f, const char* text) {
        hm_font_style_t st{};
        st.antialias = 1;
        int16_t ext[2] = {0, 0};
        hmfreetype_extent_text(ctx, f, text, static_cast<int>(std::strlen(text)), &st, ext);
        return ext[0];
    }
    hm_ft_context* ctx = nullptr;
    std::vector<hm_ft_font*> fonts;
};

const std::string kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

TEST_F(FaceCache, FontsOfOneFileShareItsFace) {
    start("4");
    EXPECT_EQ(hmfreetype_cache_size(ctx), 4u);
    const uint32_t before = hmfreetype_faces_opened();
    hm_ft_font* a = open(kFont, 24);
    hm_ft_font* b = open(kFont, 24);
    hm_ft_font* c = open(kFont, 14);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    EXPECT_EQ(hmfreetype_faces_opened(), before + 1);
    // each keeps its own size on the shared face
    EXPECT_EQ(width(a, "H"), ftAdvance('H', 24));
    EXPECT_EQ(width(c, "H"), ftAdvance('H', 14));
    // Measured after the 14-pixel font has used the same face, so the 24-pixel size must be in
    // force again.
    EXPECT_EQ(width(b, "H"), ftAdvance('H', 24));
    EXPECT_EQ(hmfreetype_faces_opened(), before + 1);
    // the last font of the file takes the face out of the cache: the next one opens it anew
    for (hm_ft_font* f : fonts) {
        hmfreetype_font_free(ctx, f);
    }
    // These fonts are already freed; without this, TearDown would free them a second time.
    fonts.clear();
    ASSERT_NE(open(kFont, 24), nullptr);
    EXPECT_EQ(hmfreetype_faces_opened(), before + 2);
}

TEST_F(FaceCache, TheCacheSizeBoundsTheOpenFaces) {
    const struct {
        const char* size;
        uint32_t opened;  // faces opened for sans, serif, sans again
    } rows[] = {{"1", 3}, {"2", 2}};
    // With size 1, opening serif closes sans and measuring sans opens it again: three openings.
    // With size 2 both stay open, which makes two.
    for (const auto& r : rows) {
        start(r.size);
        const uint32_t before = hmfreetype_faces_opened();
        hm_ft_font* sans = open(kFont, 24);
        hm_ft_font* serif = open(kSerif, 24);
        ASSERT_TRUE(sans != nullptr && serif != nullptr);
        // a face closed by the cache is opened again on use, and measures as before
        EXPECT_EQ(width(sans, "H"), ftAdvance('H', 24)) << r.size;
        // Checked before serif is used again, because with size 1 that use needs another opening.
        EXPECT_EQ(hmfreetype_faces_opened(), before + r.opened) << r.size;
        uint8_t info[16];
        EXPECT_EQ(hmfreetype_font_get_info(ctx, serif, info), 0);
        // Ends this round's context before the next start(). The framework runs TearDown once more
        // after the test, so the list and the pointer are reset to keep it from freeing anything
        // twice.
        TearDown();
        fonts.clear();
        ctx = nullptr;
    }
}

TEST_F(FaceCache, AFaceThatCannotBeOpenedAgainFailsItsFont) {
    start("1");
    // A private copy, because the test deletes the file.
    const std::string copy = ::testing::TempDir() + "face_cache_sans.ttf";
    {
        std::ofstream out(copy, std::ios::binary);
        out.write(reinterpret_cast<const char*>(fontData().data()),
                  static_cast<std::streamsize>(fontData().size()));
    }
    hm_ft_font* gone = open(copy, 24);
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(open(kSerif, 24), nullptr);  // closes the copy's face
    // Deleted only once its face is closed, so the next use has to open the path again and fails.
    std::remove(copy.c_str());
    uint8_t info[16];
    EXPECT_EQ(hmfreetype_font_get_info(ctx, gone, info), -1);
    int16_t ext[2] = {0, 0};
    hm_font_style_t st{};
    // The font handle stays valid, but measuring and drawing handle 0 characters and the draw
    // callback is not called.
    EXPECT_EQ(hmfreetype_extent_text(ctx, gone, "AB", 2, &st, ext), 0);
    std::vector<Call> calls;
    st.antialias = 1;
    EXPECT_EQ(hmfreetype_draw_text(nullptr, ctx, gone, 0, 0, "AB", 2, &st, 0, record, &calls), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(open("/nonexistent/font.ttf", 24), nullptr);
}

TEST(AdapterSettings, FontsByPathNeedTheCache) {
    unsetenv("HM_FONT_CACHE_SIZE");
    hm_ft_context* ctx = nullptr;
    ASSERT_EQ(hmfreetype_init(nullptr, &ctx), 0);
    EXPECT_EQ(hmfreetype_cache_size(ctx), 0u);
    hm_font_style_t style{};
    style.size = 12;
    // Without a cache size the cache is 0 and opening by path returns null, although the file
    // exists: the reverse of fonts from memory.
    EXPECT_EQ(hmfreetype_font_create(ctx, kFont, &style, nullptr), nullptr);
    hmfreetype_fini(ctx);
}

}  // namespace
