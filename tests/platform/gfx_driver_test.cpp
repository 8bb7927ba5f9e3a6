// The software graphics driver: one golden picture per primitive family, drawn through the d2
// interface, executed and awaited through the display-list interrupt; property tests for the
// clip and box coverage.
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "platform/gfx/gfx_image.h"
#include "tests/platform/gfx_fixture.h"

namespace {

// The tests record primitives through the d2 calls, run them with GfxDevice::execute() and only
// then inspect the frame buffer. Colour, alpha, modes, clip and blit source are device state that
// lasts from one primitive to the next, so the helpers set what they need before drawing. Scenes
// are compared with stored pictures; the other tests compute what to expect, from cairo, from a
// second way of drawing or from pixel counts. Coordinates are passed in sixteenths of a pixel,
// with any finer part cut off, so the exact comparisons use places that are multiples of 1/16.
constexpr d2_point P(double v) {
    return static_cast<d2_point>(v * 16);
}
// Converts to 16.16 fixed point, where 1.0 is 65536. It rounds to the nearest step, unlike P,
// which truncates.
d2_s32 F16(double v) {
    return static_cast<d2_s32>(std::lround(v * 65536));
}

// Also undoes the outline mode or texture fill of an earlier primitive, so a caller that wants an
// outline must select it after this call. The clip and the outline width are left as they are.
void solid(d2_device* d, uint32_t rgb, uint8_t alpha = 255, bool aa = true) {
    d2_selectrendermode(d, d2_rm_solid);
    d2_setfillmode(d, d2_fm_color);
    d2_setcolor(d, 0, rgb);
    d2_setalpha(d, alpha);
    d2_setantialiasing(d, aa ? 1 : 0);
}

// The wedge of a circle between two angles (degrees, clockwise on the screen from the x axis),
// with the directions the render manager passes.
void wedge(d2_device* d, double cx, double cy, double r, double w, double a, double b) {
    const double k = 0.017453293;
    // Adding 90 degrees turns an edge's direction into its normal. The start normal points along
    // the sweep and the end normal is negated to point back, so both face into the wedge: for 0 to
    // 90 degrees they are (0, 1) and (1, 0).
    const double a1 = (a + 90) * k, b1 = (b + 90) * k;
    // Below 180 degrees the wedge is the overlap of the two half planes; beyond that it is their
    // union, which the normals alone cannot tell. The test uses b - a, so b must be passed above a
    // even when the arc crosses 0 degrees.
    d2_renderwedge(d, P(cx), P(cy), P(r), P(w), F16(std::cos(a1)), F16(std::sin(a1)),
                   F16(-std::cos(b1)), F16(-std::sin(b1)), b - a >= 180 ? d2_wf_concave : 0);
}

std::vector<uint32_t> checkerTexture(int w, int h) {
    std::vector<uint32_t> t(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
            // Alpha falls from left to right, for a width of 128 from 255 to 128, so a copy that
            // ignores alpha looks different from one that blends. The colours are not multiplied
            // by it.
            const uint32_t a = 255 - static_cast<uint32_t>(x * 128 / w);
            t[static_cast<size_t>(y) * w + x] = a << 24 | (dark ? 0x2040C0u : 0xF0C020u);
        }
    }
    return t;
}

// The name serves both as the key of the golden picture and as the suffix of the test's name, so
// it must be unique and made of characters GoogleTest accepts.
struct Scene {
    const char* name;
    void (*draw)(d2_device*);
};

void sceneBoxes(d2_device* d) {
    d2_clear(d, 0xFF202020);
    solid(d, 0xE04040);
    d2_renderbox(d, P(20), P(20), P(200), P(120));
    solid(d, 0x40E040, 128);
    d2_renderbox(d, P(120), P(80), P(200), P(120));
    solid(d, 0x4080FF);
    d2_renderbox(d, P(360.5), P(20.25), P(100.5), P(60.75));  // fractional: soft edges
    // outlines: outside the box, given width
    for (int i = 0; i < 4; ++i) {
        solid(d, 0xFFFFFF);
        // Must follow solid(), which selects the filled mode.
        d2_selectrendermode(d, d2_rm_outline);
        d2_outlinewidth(d, P(1 + i * 2));
        d2_renderbox(d, P(500 + i * 90), P(40), P(60), P(60));
    }
    // Puts back the width that solid() does not reset.
    d2_outlinewidth(d, 0);
    solid(d, 0xC0C0C0, 255, false);
    for (int i = 0; i < 10; ++i) {
        d2_renderbox(d, P(20 + i * 40), P(300), P(30), P(10 + i * 15));
    }
}

void sceneLines(d2_device* d) {
    d2_clear(d, 0xFF101830);
    for (int i = 0; i < 12; ++i) {
        // Twelve directions 15 degrees apart, from 0 to 165, with widths from 1 to 6.5 pixels.
        // Even lines are anti-aliased and odd ones are not, so both edge kinds are in one picture.
        const double a = i * M_PI / 12;
        solid(d, 0xFFFFFF, 255, i % 2 == 0);
        d2_renderline(d, P(200), P(240), P(200 + 180 * std::cos(a)), P(240 - 180 * std::sin(a)),
                      P(1 + i * 0.5), 0);
    }
    const d2_point open[] = {P(420), P(400), P(480), P(100), P(540),
                             P(380), P(600), P(120), P(660), P(360)};
    solid(d, 0xF0A020);
    // The count is in points, not in coordinates: ten numbers make five points.
    d2_renderpolyline(d, open, 5, P(6), 0);
    const d2_point closed[] = {P(700), P(100), P(840), P(160), P(800), P(300), P(690), P(260)};
    solid(d, 0x40E0E0, 200);
    d2_renderpolyline(d, closed, 4, P(4), d2_lf_closed);
}

void sceneTriangles(d2_device* d) {
    d2_clear(d, 0xFF000000);
    const d2_point list[] = {P(20), P(20),  P(250), P(40),  P(60),  P(220),
                             P(40), P(300), P(260), P(260), P(150), P(460)};
    solid(d, 0xE0E040);
    // Here the count is in triangles: six separate points make two.
    d2_rendertrilist(d, list, nullptr, 2);
    // The hub comes first, then nine rim points from 0 to 240 degrees in steps of 30. Each
    // neighbouring pair of rim points closes a triangle with the hub, which makes the eight passed
    // below.
    std::vector<d2_point> fan = {P(450), P(240)};
    for (int i = 0; i <= 8; ++i) {
        const double a = i * M_PI / 6;
        fan.push_back(P(450 + 150 * std::cos(a)));
        fan.push_back(P(240 + 150 * std::sin(a)));
    }
    solid(d, 0x40A0FF, 220);
    d2_rendertrifan(d, fan.data(), nullptr, 8);
    std::vector<d2_point> strip;
    // Ten points zigzag between two slanting columns. A strip makes a triangle of every three
    // successive points, so the count passed is 10 - 2 = 8.
    for (int i = 0; i < 10; ++i) {
        strip.push_back(P(640 + (i % 2) * 60 + i * 10));
        strip.push_back(P(40 + i * 40));
    }
    solid(d, 0xFF6040);
    d2_rendertristrip(d, strip.data(), nullptr, 8);
}

void sceneCircles(d2_device* d) {
    d2_clear(d, 0xFF202020);
    solid(d, 0xE0E0E0);
    d2_rendercircle(d, P(100), P(120), P(80), 0);  // disc
    solid(d, 0x40C040);
    // The width lies half on each side of the radius: this ring reaches from 64 to 76 pixels.
    d2_rendercircle(d, P(300), P(120), P(70), P(12));  // ring
    solid(d, 0xE04040);
    wedge(d, 500, 120, 80, 0, 0, 90);  // quarter, flag 0
    solid(d, 0x4080FF);
    wedge(d, 720, 120, 80, 0, 10, 350);  // 350 -> 10: the 340-degree wedge, flag 0x40
    solid(d, 0xF0C020);
    // The inner arguments work out to a width of 20 pixels and an end at 405 degrees. The end must
    // stay above 360: written as 45, b - a would be -90 and the wedge would lose its concave flag.
    wedge(d, 150, 360, 90, P(20) / 16.0, 135, 405 - 360 + 360);  // 270-degree ring arc
    solid(d, 0xC040C0, 160);
    wedge(d, 400, 360, 90, 16, 200, 340);  // ring segment, translucent
    solid(d, 0x40E0E0);
    d2_rendercircle(d, P(650), P(360), P(17.5), P(4));  // ring of radius 17.5, width 4
}

// Static, so the pixels still exist when the buffer is executed, which happens after the scene
// function has returned.
std::vector<uint32_t>& quadTexture() {
    static std::vector<uint32_t> t = checkerTexture(128, 96);
    return t;
}

void sceneQuad(d2_device* d) {
    d2_clear(d, 0xFF303030);
    const auto& tex = quadTexture();
    const double W = 128, H = 96, w = 256, h = 192;
    const double ang = 30 * 0.017453293, c = std::cos(ang), s = std::sin(ang);
    const double cx = w / 2, cy = h / 2, px0 = 300, py0 = 140;
    double x[4], y[4];
    const double xs[4] = {0, w, w, 0}, ys[4] = {0, 0, h, h};
    for (int i = 0; i < 4; ++i) {
        // Turns each corner by 30 degrees about the centre of the 256 x 192 rectangle, then moves
        // it into place. The first corner, (300, 140) before the turn, lands near (365.1, 88.9).
        x[i] = (xs[i] - cx) * c - (ys[i] - cy) * s + cx + px0;
        y[i] = (xs[i] - cx) * s + (ys[i] - cy) * c + cy + py0;
    }
    d2_setalpha(d, 255);
    d2_selectrendermode(d, d2_rm_solid);
    d2_setfillmode(d, d2_fm_texture);
    d2_settexturemode(d, 0x0C);
    d2_settexture(d, tex.data(), 128, 128, 96, d2_mode_argb8888);
    d2_settextureoperation(d, 3, 3, 3, 3);
    // Ties the first corner to texel (0, 0) and gives the texel steps for one pixel right and one
    // pixel down. They are the inverse rotation times the scale 128 / 256: a pixel to the right
    // moves about 0.433 texels along u and -0.25 along v. Changing the angle or size of the quad
    // without these would shear or slide the texture.
    d2_settexturemapping(d, P(x[0]), P(y[0]), 0, 0, F16(c * W / w), F16(s * W / w), F16(-s * H / h),
                         F16(c * H / h));
    d2_renderquad(d, P(x[0]), P(y[0]), P(x[1]), P(y[1]), P(x[2]), P(y[2]), P(x[3]), P(y[3]), 0);
    // Leaves the device filling with colour again for whatever is drawn next.
    d2_setfillmode(d, d2_fm_color);
}

std::vector<uint8_t>& coverage() {
    static std::vector<uint8_t> cov = [] {
        std::vector<uint8_t> v(61 * 61);
        for (int y = 0; y < 61; ++y) {
            for (int x = 0; x < 61; ++x) {
                // A disc about the centre (30, 30) whose edge fades over one pixel. Its strength
                // also falls with x, so that a mirrored blit would show: the centre gets 255 - 90
                // = 165.
                const double r = std::hypot(x - 30, y - 30);
                v[y * 61 + x] =
                    static_cast<uint8_t>(std::clamp(30.0 - r, 0.0, 1.0) * (255 - x * 3));
            }
        }
        return v;
    }();
    return cov;
}

void sceneBlits(d2_device* d) {
    d2_clear(d, 0xFF404040);
    const auto& tex = quadTexture();
    solid(d, 0xFFFFFF);
    d2_setblitsrc(d, tex.data(), 128, 128, 96, d2_mode_argb8888);
    d2_blitcopy(d, 128, 96, 0, 0, P(128), P(96), P(20), P(20), 0x0C);     // opaque copy
    d2_blitcopy(d, 128, 96, 0, 0, P(256), P(192), P(170), P(20), 0x0C);   // scaled 2x
    // Takes the 64 x 48 texels from (32, 24) on and enlarges them 3.125 times both ways.
    d2_blitcopy(d, 64, 48, 32, 24, P(200), P(150), P(450), P(20), 0x2C);  // cropped, scaled, alpha
    d2_setalpha(d, 128);
    d2_blitcopy(d, 128, 96, 0, 0, P(128), P(96), P(680), P(20), 0x2C);  // translucent surface
    d2_setblitsrc(d, coverage().data(), 61, 61, 61, d2_mode_alpha8);
    // Sizes 61, 91.5, 122 and 152.5, so the enlarged copies include ones that end within a pixel.
    // The source holds coverage only; the colour comes from solid().
    for (int i = 0; i < 4; ++i) {
        solid(d, i == 0 ? 0xFF4040u : i == 1 ? 0x40FF40u : i == 2 ? 0x4040FFu : 0xFFFF40u);
        const double sz = 61 * (1 + i * 0.5);
        d2_blitcopy(d, 61, 61, 0, 0, P(sz), P(sz), P(40 + i * 200), P(280), 0x30);  // glyph-like
    }
}

void sceneClip(d2_device* d) {
    d2_clear(d, 0xFF000000);
    // Both corners belong to the clip: columns 100 to 499 are 400 pixels.
    d2_cliprect(d, 100, 50, 499, 299);
    d2_clear(d, 0xFF304060);  // fills the clip area only
    solid(d, 0xF0F040);
    // Centred on the clip's corner, so just the lower right quarter can show.
    d2_rendercircle(d, P(100), P(50), P(120), 0);  // cut at the clip corner
    d2_renderline(d, P(0), P(400), P(860), P(0), P(10), 0);
    // Lies wholly outside the former clip, so the box below appears only if a new rectangle
    // replaces the old one instead of being intersected with it.
    d2_cliprect(d, 600, 100, 799, 399);
    solid(d, 0x40F040, 128);
    d2_renderbox(d, P(550), P(50), P(300), P(400));
    d2_cliprect(d, 0, 0, kGfxW - 1, kGfxH - 1);
    solid(d, 0xFF0000);
    d2_renderbox(d, P(-20), P(460), P(900), P(40));  // past the target on three sides
}

// GoogleTest finds this through the namespace of Scene. Without it, a failure would print the raw
// bytes of the struct, pointers included.
void PrintTo(const Scene& s, std::ostream* os) {
    *os << s.name;
}

// A row added here becomes a test of its own and needs a golden picture under its name.
const Scene kScenes[] = {
    {"boxes", sceneBoxes},     {"lines", sceneLines}, {"triangles", sceneTriangles},
    {"circles", sceneCircles}, {"quad", sceneQuad},   {"blits", sceneBlits},
    {"clip", sceneClip},
};

class GfxGolden : public ::testing::TestWithParam<Scene> {};

// The command count is checked on both sides of execute(): above zero shows that drawing was
// recorded, and zero afterwards that the next frame will not repeat it.
TEST_P(GfxGolden, MatchesGoldenPicture) {
    GfxDevice g;
    GetParam().draw(g.dev);
    EXPECT_GT(d2_commandcount(d2_getrenderbuffer(g.dev, 0)), 0u);
    ASSERT_TRUE(g.execute());
    EXPECT_EQ(d2_commandcount(d2_getrenderbuffer(g.dev, 0)), 0u);
    gfxExpectGolden(GetParam().name, g.fb);
}

INSTANTIATE_TEST_SUITE_P(Scenes, GfxGolden, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing is drawn before the buffer runs; afterwards the next frame starts empty.
TEST(GfxDriver, RecordsUntilExecuted) {
    GfxDevice g;
    d2_clear(g.dev, 0xFF123456);
    EXPECT_EQ(g.fb[0], 0u);
    ASSERT_TRUE(g.execute());
    EXPECT_EQ(g.fb[0], 0xFF123456u);
    EXPECT_EQ(g.fb[kGfxW], 0u);  // beyond the width, inside the pitch: untouched
    ASSERT_TRUE(g.execute());    // an empty buffer still ends with the interrupt
}

// Goes through set-up one step at a time, so the order of the calls is part of the test: no
// device, a device without hardware, then hardware without a frame buffer, each with its own
// error.
TEST(GfxDriver, ErrorsAreReported) {
    EXPECT_EQ(d2_renderbox(nullptr, 0, 0, 16, 16), D2_INVALIDDEVICE);
    d2_device* dev = d2_opendevice(0);
    EXPECT_EQ(d2_renderbox(dev, 0, 0, 16, 16), D2_NOTINITIALISED);
    EXPECT_STREQ(d2_geterrorstring(dev), "hardware not initialised");
    gfxTestUnitRoot();
    ASSERT_EQ(d2_inithw(dev, 0), D2_OK);
    EXPECT_EQ(d2_renderbox(dev, 0, 0, 16, 16), D2_NOFRAMEBUFFER);
    EXPECT_EQ(d2_framebuffer(dev, nullptr, 10, 10, 10, 2), D2_VALUETOOBIG);
    // The device pointer serves merely as an address that is not null; the format 7 is what makes
    // the call fail.
    EXPECT_EQ(d2_framebuffer(dev, dev, 10, 10, 10, 7), D2_INVALIDENUM);
    EXPECT_EQ(d2_setfillmode(dev, 5), D2_INVALIDENUM);
    // No blit source has been set yet. The frame buffer is missing too, as both attempts to set
    // one failed, but the blit reports its source first.
    EXPECT_EQ(d2_blitcopy(dev, 1, 1, 0, 0, 16, 16, 0, 0, 0x0C), D2_NOTINITIALISED);
    uint32_t px[4] = {};
    EXPECT_EQ(d2_setblitsrc(dev, px, 2, 2, 2, 2), D2_OK);
    // Starting at column 1, two columns would end at 3 in an image 2 wide.
    EXPECT_EQ(d2_blitcopy(dev, 2, 2, 1, 0, 32, 32, 0, 0, 0x0C),
              D2_VALUETOOBIG);  // beyond the source
    EXPECT_EQ(d2_selectrenderbuffer(dev, nullptr), D2_INVALIDBUFFER);
    EXPECT_EQ(d2_geterror(dev), D2_INVALIDBUFFER);
    d2_closedevice(dev);
}

// A part of an image blitted stretched and filtered samples only the texels of its rectangle:
// the red texels around the green middle never bleed into the picture, in either format.
TEST(GfxDriver, StretchedBlitSamplesOnlyItsSourceRectangle) {
    GfxDevice g;
    const uint32_t argb[4 * 3] = {0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000,
                                  0xFFFF0000, 0xFF00FF00, 0xFF00FF00, 0xFFFF0000,
                                  0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000};
    std::vector<uint8_t> alpha(8 * 3, 0);
    // Rows are 8 bytes apart though the image is 4 wide, so the middle row starts at index 8.
    // Using the width as the pitch would read the wrong texels.
    alpha[8 + 1] = alpha[8 + 2] = 0xFF;  // the middle of the coverage image, the rest empty
    d2_clear(g.dev, 0xFF000000);
    d2_setblitsrc(g.dev, argb, 4, 4, 3, d2_mode_argb8888);
    // Stretches two texels to 80 x 40 pixels, so a filter reaching past the rectangle would mix
    // red into a broad border.
    d2_blitcopy(g.dev, 2, 1, 1, 1, P(80), P(40), P(10), P(10), d2_bf_filter);
    solid(g.dev, 0xFFFFFF);
    d2_setblitsrc(g.dev, alpha.data(), 8, 4, 3, d2_mode_alpha8);
    d2_blitcopy(g.dev, 2, 1, 1, 1, P(80), P(40), P(110), P(10),
                d2_bf_filter | d2_bf_usealpha | d2_bf_colorize);
    ASSERT_TRUE(g.execute());
    int colourBad = 0, coverageBad = 0;
    for (int y = 10; y < 50; ++y) {
        for (int x = 10; x < 90; ++x) {
            colourBad += g.fb[static_cast<size_t>(y) * kGfxPitch + x] != 0xFF00FF00u;
            // The second picture was drawn 100 pixels to the right of the first, so one loop
            // checks both. Full coverage in white must give pure white; an empty neighbour mixed
            // in would darken it.
            coverageBad += g.fb[static_cast<size_t>(y) * kGfxPitch + x + 100] != 0xFFFFFFFFu;
        }
    }
    EXPECT_EQ(colourBad, 0);
    EXPECT_EQ(coverageBad, 0);
}

// An image blitted scaled and its scaled part (made once for the place and clip) blitted
// unscaled give the same pixels: the place and the clip both change the filter's samples, so a
// part made for one place or clip is no stand-in for another.
TEST(GfxDriver, ScaledPartDrawsWhatTheScaledBlitDraws) {
    const int W = 96, H = 64;
    std::vector<uint32_t> straight(static_cast<size_t>(W) * H), opaque(straight.size());
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const uint32_t rgb = static_cast<uint32_t>((x * 5) & 0xFF) << 16 |
                                 static_cast<uint32_t>((y * 9) & 0xFF) << 8 |
                                 static_cast<uint32_t>((x * y) & 0xFF);
            straight[static_cast<size_t>(y) * W + x] =
                static_cast<uint32_t>((x * 7 + y * 3) & 0xFF) << 24 | rgb;
            opaque[static_cast<size_t>(y) * W + x] = 0xFF000000u | rgb;
        }
    }
    std::vector<uint32_t> translucent(straight.size());
    // The blending cases need colours already multiplied by alpha, since the blits below declare
    // the premultiplied format.
    gfxPremultiply(straight.data(), W, H, W, translucent.data());
    struct Case {
        int dx, dy, dw, dh;
        int clip[4];
        bool opaque;
    } cases[] = {
        {560, 48, 42, 46, {0, 0, kGfxW - 1, kGfxH - 1}, false},   // the whole screen
        {560, 48, 42, 46, {560, 48, 601, 93}, false},             // the image's own box
        {560, 48, 42, 46, {565, 50, 590, 80}, false},             // a damaged part of it
        {13, 301, 300, 300, {0, 0, kGfxW - 1, kGfxH - 1}, true},  // cut by the screen's edge
        {700, 20, 50, 37, {0, 0, 720, 479}, true},
        {100, 100, 40, 40, {300, 300, 400, 400}, false},  // nothing inside the clip
    };
    GfxDevice g;
    for (const Case& c : cases) {
        const uint32_t* image = c.opaque ? opaque.data() : translucent.data();
        const d2_u32 flags = c.opaque ? d2_bf_filter : d2_bf_filter | d2_bf_usealpha;
        // Both drawings of a case start from this same state. The clip is opened to the whole
        // screen before the clear and narrowed after it; otherwise pixels left outside the clip by
        // the former drawing would stay.
        auto background = [&] {
            d2_cliprect(g.dev, 0, 0, kGfxW - 1, kGfxH - 1);
            d2_clear(g.dev, 0xFF405060);
            d2_cliprect(g.dev, c.clip[0], c.clip[1], c.clip[2], c.clip[3]);
            d2_setalpha(g.dev, 255);
        };
        background();
        d2_setblitsrc(g.dev, image, W, W, H, d2_mode_argb8888_premultiplied);
        d2_blitcopy(g.dev, W, H, 0, 0, P(c.dw), P(c.dh), P(c.dx), P(c.dy), flags);
        ASSERT_TRUE(g.execute());
        // A copy, because the second drawing goes into the same frame buffer.
        const std::vector<uint32_t> scaled = g.fb;
        GfxScaled part;
        ASSERT_TRUE(gfxScaleBlit(image, W, H, c.dx, c.dy, c.dw, c.dh, c.clip, kGfxW, kGfxH, &part));
        background();
        // The part is empty when the image misses the clip, as in the last case: it covers 100 to
        // 139 and the clip starts at 300. Both pictures are then plain background.
        if (part.w > 0) {
            d2_setblitsrc(g.dev, part.pixels.data(), part.w, part.w, part.h,
                          d2_mode_argb8888_premultiplied);
            // Source and target sizes are equal, so nothing is scaled a second time. The place is
            // the part's own, which may differ from the image's where the clip cuts it.
            d2_blitcopy(g.dev, part.w, part.h, 0, 0, P(part.w), P(part.h), P(part.x), P(part.y),
                        flags);
        }
        ASSERT_TRUE(g.execute());
        int bad = 0;
        for (size_t i = 0; i < g.fb.size(); ++i) {
            bad += g.fb[i] != scaled[i];
        }
        EXPECT_EQ(bad, 0) << c.dx << "," << c.dy << " " << c.dw << "x" << c.dh << " clip "
                          << c.clip[0] << "," << c.clip[1] << "," << c.clip[2] << "," << c.clip[3];
    }
}

// Circles, rings and lines in a solid colour come out exactly as cairo fills the same shape (the
// disc, or the annulus between r - w/2 and r + w/2) or strokes the same line (butt caps, round
// joins) over the same pixels, under the same clip, in every frame: opaque and translucent
// colours, over opaque and translucent pixels, whole and fractional places, whole-screen and
// partial clips, cut by the screen's edge; each drawn again in the next frame over other pixels.
TEST(GfxDriver, CirclesAndLinesAreDrawnExactlyAsCairoDrawsThem) {
    struct Case {
        bool line;
        std::vector<double> geometry;  // cx, cy, r, w; or the width and the line's points
        bool closed;
        uint32_t rgb;
        uint8_t alpha;
        int clip[4];
    };
    const int all[4] = {0, 0, kGfxW - 1, kGfxH - 1};
    // Turns the array into a vector, since an array cannot be copied into a tuple as a value.
    auto at = [](const int(&c)[4]) { return std::vector<int>(c, c + 4); };
    const std::vector<std::tuple<Case, std::vector<int>>> cases = {
        {{false, {435, 201, 104.4375, 9}, false, 0x000000, 38, {}}, {290, 56, 579, 345}},
        {{false, {435.5, 201.25, 93.5, 18.0625}, false, 0x30D030, 160, {}}, at(all)},
        {{false, {200.0625, 150.8125, 60, 3.5}, false, 0xE02020, 255, {}}, at(all)},
        {{false, {200, 150, 60, 3.5}, false, 0xF0F0F0, 255, {}}, {150, 100, 230, 170}},
        {{false, {120.5, 300.5, 40, 0}, false, 0x2060A0, 200, {}}, at(all)},  // a disc
        {{false, {860, 470, 50, 12}, false, 0x806040, 255, {}}, at(all)},     // the screen's edge
        {{false, {50, 50, 4, 10}, false, 0xFFFFFF, 90, {}}, at(all)},         // no hole left inside
        {{false, {300, 200, 30, 5}, false, 0x123456, 255, {}}, {500, 300, 600, 400}},  // outside
        {{true, {2, 510.25, 110.5, 521.0625, 118.75}, false, 0xFFFFFF, 255, {}}, at(all)},
        {{true, {2, 400, 300, 400, 315}, false, 0xFF6060, 255, {}}, {395, 305, 420, 330}},
        {{true, {1.5, 20.5, 20.5, 200.25, 90.75}, false, 0x80C0FF, 120, {}}, at(all)},
        {{true, {4, 600, 100, 700, 100, 700, 180, 620, 150}, true, 0x40E040, 255, {}}, at(all)},
        {{true, {3, 100, 400, 180, 440, 260, 380}, false, 0xE0A020, 200, {}}, at(all)},
        {{true, {2, 850, 10, 900, 60}, false, 0xFFFFFF, 255, {}}, at(all)},  // the screen's edge
    };
    GfxDevice g;
    // A fixed seed repeats the same pixels on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (const auto& [c, clip] : cases) {
        const std::vector<double>& v = c.geometry;
        for (int frame = 0; frame < 2; ++frame) {
            for (uint32_t& p : g.fb) {  // premultiplied, every other frame translucent
                const uint32_t a = frame == 0 ? 255 : rng() % 256;
                // Premultiplied colour may not exceed alpha, hence the remainder by a + 1, which
                // is also never zero. For a = 0 the pixel comes out as 0.
                p = a << 24 | (rng() % (a + 1)) << 16 | (rng() % (a + 1)) << 8 | rng() % (a + 1);
            }
            // Cairo and the driver must start from identical pixels, because translucent colours
            // and soft edges blend with what lies beneath.
            std::vector<uint32_t> expected = g.fb;
            // Cairo draws straight into this vector, which therefore must not be resized or freed
            // while the surface exists. The stride is in bytes, the pitch in pixels of four bytes.
            cairo_surface_t* s = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(expected.data()), CAIRO_FORMAT_ARGB32, kGfxW,
                kGfxH, kGfxPitch * 4);
            cairo_t* cr = cairo_create(s);
            // The driver's clip includes its last column and row, while cairo takes a width and a
            // height, hence the + 1: 290 to 579 is 290 columns.
            cairo_rectangle(cr, clip[0], clip[1], clip[2] - clip[0] + 1, clip[3] - clip[1] + 1);
            cairo_clip(cr);
            cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
            cairo_set_source_rgba(cr, (c.rgb >> 16) / 255.0, ((c.rgb >> 8) & 0xFF) / 255.0,
                                  (c.rgb & 0xFF) / 255.0, c.alpha / 255.0);
            d2_cliprect(g.dev, clip[0], clip[1], clip[2], clip[3]);
            solid(g.dev, c.rgb, c.alpha);
            if (c.line) {
                cairo_move_to(cr, v[1], v[2]);
                std::vector<d2_point> points;
                // Index 0 is the line width, so the points start at 1 and come in pairs. Both
                // libraries get the same points, the driver's in sixteenths.
                for (size_t i = 1; i + 1 < v.size(); i += 2) {
                    cairo_line_to(cr, v[i], v[i + 1]);
                    points.insert(points.end(), {P(v[i]), P(v[i + 1])});
                }
                if (c.closed) {
                    cairo_close_path(cr);
                }
                cairo_set_line_width(cr, v[0]);
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
                cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                cairo_stroke(cr);
                // Four coordinates are a single segment and go through d2_renderline; longer or
                // closed paths take the polyline call, so both entry points are compared.
                if (points.size() == 4 && !c.closed) {
                    d2_renderline(g.dev, points[0], points[1], points[2], points[3], P(v[0]), 0);
                } else {
                    d2_renderpolyline(g.dev, points.data(), static_cast<d2_u32>(points.size() / 2),
                                      P(v[0]), c.closed ? d2_lf_closed : 0);
                }
            } else {
                if (v[3] <= 0) {
                    cairo_arc(cr, v[0], v[1], v[2], 0, 2 * M_PI);
                    cairo_close_path(cr);
                } else {
                    cairo_new_sub_path(cr);
                    cairo_arc(cr, v[0], v[1], v[2] + v[3] / 2, 0, 2 * M_PI);
                    cairo_close_path(cr);
                    // The inner circle runs the opposite way, so that under cairo's default
                    // winding rule it cancels the outer one and leaves a hole. With radius 4 and
                    // width 10 the inner radius would be -1; then just the outer disc of radius 9
                    // is filled.
                    if (v[2] - v[3] / 2 > 0) {
                        cairo_new_sub_path(cr);
                        cairo_arc_negative(cr, v[0], v[1], v[2] - v[3] / 2, 2 * M_PI, 0);
                        cairo_close_path(cr);
                    }
                }
                cairo_fill(cr);
                d2_rendercircle(g.dev, P(v[0]), P(v[1]), P(v[2]), P(v[3]));
            }
            cairo_destroy(cr);
            // Finishes cairo's pending drawing, so that the vector holds the final pixels when it
            // is compared.
            cairo_surface_flush(s);
            cairo_surface_destroy(s);
            ASSERT_TRUE(g.execute());
            int bad = 0;
            for (int y = 0; y < kGfxH; ++y) {
                for (int x = 0; x < kGfxW; ++x) {
                    const size_t i = static_cast<size_t>(y) * kGfxPitch + x;
                    bad += g.fb[i] != expected[i];
                }
            }
            EXPECT_EQ(bad, 0) << (c.line ? "line " : "circle ") << v[0] << "," << v[1] << ","
                              << v[2] << " alpha " << int{c.alpha} << " frame " << frame;
        }
    }
}

// An RGB 565 target gets the same picture as an ARGB one, within the 565 precision.
TEST(GfxDriver, Rgb565TargetDrawsTheSamePicture) {
    GfxDevice g;
    // An odd width and pitch, so a row offset worked out for even or padded rows would miss the
    // sampled pixels.
    std::vector<uint16_t> fb16(static_cast<size_t>(301) * 200, 0);
    ASSERT_EQ(d2_framebuffer(g.dev, fb16.data(), 301, 301, 200, d2_mode_rgb565), D2_OK);
    d2_clear(g.dev, 0xFF000000);
    // A colour that 565 holds without loss: red 0xF8 becomes 31 and green 0xFC becomes 63, so 31
    // << 11 | 63 << 5 = 0xFFE0.
    solid(g.dev, 0xF8FC00);
    d2_renderbox(g.dev, P(10), P(10), P(100), P(50));
    ASSERT_TRUE(g.execute());
    // The box covers columns 10 to 109 and rows 10 to 59. One sample lies inside it, one above and
    // to the left, and one to the right.
    EXPECT_EQ(fb16[20 * 301 + 20], 0xFFE0);
    EXPECT_EQ(fb16[5 * 301 + 5], 0x0000);
    EXPECT_EQ(fb16[20 * 301 + 200], 0x0000);
}

// ---------------------------------------------------------------------------------------------
// Properties

constexpr uint32_t kSentinel = 0xFF0A0B0C;

// Random primitives under a random clip never touch a pixel outside it.
TEST(GfxDriverProperty, ClipIsNeverExceeded) {
    GfxDevice g;
    std::mt19937 rng(2024);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 40; ++round) {
        // Fills the padding beyond the visible width too, as the check below also covers those
        // columns.
        std::fill(g.fb.begin(), g.fb.end(), kSentinel);
        const int x1 = uni(0, 700), y1 = uni(0, 400);
        // The second corner is drawn from the first one upwards, so the clip holds at least one
        // pixel.
        const int x2 = uni(x1, kGfxW - 1), y2 = uni(y1, kGfxH - 1);
        d2_cliprect(g.dev, x1, y1, x2, y2);
        for (int k = 0; k < 12; ++k) {
            solid(g.dev, 0xFFFFFF, static_cast<uint8_t>(uni(1, 255)), uni(0, 1) == 1);
            const int kind = uni(0, 5);
            // Whole pixels in sixteenths, reaching far beyond the target on all sides, so many
            // shapes cross the clip or miss it altogether.
            const d2_point a = uni(-400, 1300) * 16, b = uni(-400, 900) * 16;
            if (kind == 0) {
                d2_renderbox(g.dev, a, b, uni(1, 900) * 16, uni(1, 600) * 16);
            } else if (kind == 1) {
                d2_renderline(g.dev, a, b, uni(-100, 1000) * 16, uni(-100, 600) * 16, uni(16, 400),
                              0);
            } else if (kind == 2) {
                // The product is zero about half the time, which draws a disc instead of a ring.
                d2_rendercircle(g.dev, a, b, uni(16, 6000), uni(0, 1) * uni(16, 800));
            } else if (kind == 3) {
                // The wedge helper takes pixels, so the sixteenths are divided out again. The end
                // angle is at least 360 and the start at most 360, which keeps b - a from going
                // negative.
                wedge(g.dev, a / 16.0, b / 16.0, uni(1, 400), uni(0, 40), uni(0, 360),
                      uni(360, 720));
            } else if (kind == 4) {
                d2_clear(g.dev, 0xFF808080);
            } else {
                std::vector<uint8_t> cov(50 * 50, 255);
                d2_setblitsrc(g.dev, cov.data(), 50, 50, 50, d2_mode_alpha8);
                d2_blitcopy(g.dev, 50, 50, 0, 0, uni(16, 8000), uni(16, 8000), a, b, 0x30);
                // Runs the buffer while cov is still alive, as the vector ends with this branch.
                // The clip set at the start of the round must survive this, since the remaining
                // primitives of the round rely on it.
                ASSERT_TRUE(g.execute());
                continue;
            }
        }
        ASSERT_TRUE(g.execute());
        for (int y = 0; y < kGfxH; ++y) {
            for (int x = 0; x < kGfxPitch; ++x) {
                if (x < x1 || x > x2 || y < y1 || y > y2 || x >= kGfxW) {
                    ASSERT_EQ(g.fb[static_cast<size_t>(y) * kGfxPitch + x], kSentinel)
                        << "round " << round << " at " << x << "," << y;
                }
            }
        }
    }
}

// A box on whole pixels covers exactly w x h pixels, with and without anti-aliasing, and each
// of them fully.
TEST(GfxDriverProperty, BoxPixelCountsAreExact) {
    GfxDevice g;
    std::mt19937 rng(7);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 60; ++round) {
        d2_clear(g.dev, 0xFF000000);
        // The ranges let a box hang over any side of the target or miss it entirely.
        const int x = uni(-50, 800), y = uni(-50, 450), w = uni(1, 300), h = uni(1, 200);
        solid(g.dev, 0xFFFFFF, 255, round % 2 == 0);
        d2_renderbox(g.dev, P(x), P(y), P(w), P(h));
        ASSERT_TRUE(g.execute());
        // The overlap of the box with the target: x = -50 and w = 300 leave 250 columns. The outer
        // max turns a negative overlap, for a box wholly outside, into 0.
        const int vx = std::max(0, std::min(x + w, kGfxW) - std::max(x, 0));
        const int vy = std::max(0, std::min(y + h, kGfxH) - std::max(y, 0));
        long full = 0, partial = 0;
        for (int yy = 0; yy < kGfxH; ++yy) {
            for (int xx = 0; xx < kGfxW; ++xx) {
                const uint32_t p = g.fb[static_cast<size_t>(yy) * kGfxPitch + xx];
                // Counting white and in-between pixels apart tells a box of the wrong size from
                // one with soft edges.
                full += p == 0xFFFFFFFFu;
                partial += p != 0xFFFFFFFFu && p != 0xFF000000u;
            }
        }
        EXPECT_EQ(full, static_cast<long>(vx) * vy) << x << "," << y << " " << w << "x" << h;
        EXPECT_EQ(partial, 0);
    }
}

// Mirrored wedge directions draw mirrored pictures: equal area, and no pixel off by more than the
// rasteriser's sub-pixel sampling can make an edge pixel differ (its sampling grid is not
// mirror-symmetric).
TEST(GfxDriverProperty, WedgeDirectionsAreSymmetric) {
    GfxDevice g;
    d2_clear(g.dev, 0xFF000000);
    solid(g.dev, 0xFFFFFF);
    wedge(g.dev, 200, 200, 100, 0, 20, 130);
    // Mirroring about a vertical axis turns an angle t into 180 - t. The ends are swapped to keep
    // the sweep positive, so 20 to 130 becomes 50 to 160.
    wedge(g.dev, 600, 200, 100, 0, 180 - 130, 180 - 20);
    ASSERT_TRUE(g.execute());
    int diff = 0;
    long left = 0, right = 0;
    for (int y = 90; y < 310; ++y) {
        for (int dx = -110; dx < 110; ++dx) {
            // White on black has equal channels, so the lowest byte alone gives the pixel's
            // coverage.
            const int l = g.fb[static_cast<size_t>(y) * kGfxPitch + 200 + dx] & 0xFF;
            // Pixel centres lie at half positions: column 200 + dx is centred dx + 0.5 from the
            // first centre, and its mirror image about 600 is column 599 - dx. Using 600 would
            // compare pixels one column apart.
            const int r = g.fb[static_cast<size_t>(y) * kGfxPitch + 599 - dx] & 0xFF;
            left += l;
            right += r;
            diff += std::abs(l - r) > 40;
        }
    }
    // Guards against two empty pictures passing as symmetric. The wedge's area is 110 / 360 * pi *
    // 100 * 100, about 9600 pixels.
    EXPECT_GT(left, 255L * 8000);  // about 9600 pixels of wedge
    // The two sums may differ by 0.2 percent, which is about 19 full pixels here.
    EXPECT_NEAR(static_cast<double>(left), static_cast<double>(right), left * 0.002);
    EXPECT_EQ(diff, 0);
}

}  // namespace
