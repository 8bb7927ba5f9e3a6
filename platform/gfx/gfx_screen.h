// The board's screen: the framebuffer (867 x 480 visible pixels of 32-bit ARGB, line pitch 1024
// pixels), the display controller's layer registers and the board services of the screen:
//   0x10C1 flush the framebuffer to the panel   (app, KIF_SCREEN, 1)
//   0x10C2 wait for the flush                   (app, KIF_SCREEN, 2)
//   0x10C3 fetch the boot logo                  (app, KIF_SCREEN, 3, &result, 2, {buffer, size})
//   0x10C4 size of the boot logo                (app, KIF_SCREEN, 4, &result): result the size
// The framebuffer is video memory of the process that draws into it. The panel is what the driver
// sees: a flush copies to it what was drawn since the last flush (the whole frame the first time
// and after a write nobody described), so it only ever holds finished frames. The panel is
// a named shared-memory block of the unit root, so that tools/screenshot and tests read the
// screen of a running unit. The boot logo is the dump-format file named by UNIT_BOOT_LOGO, else
// <unit root>/romfs/bootlogo.dmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int GFX_SCREEN_W = 867, GFX_SCREEN_H = 480, GFX_SCREEN_PITCH = 1024;
inline constexpr uint32_t KIF_SCREEN = 0xBCA0002u;
inline constexpr unsigned KSYS_SCREEN_FLUSH = 0x10C1, KSYS_SCREEN_WAITFLUSH = 0x10C2,
                          KSYS_SCREEN_BOOTLOGO = 0x10C3, KSYS_SCREEN_BOOTLOGO_SIZE = 0x10C4;
inline constexpr uintptr_t GFX_LAYER_REG_BASE = 0x40010138u;  // + 0x80 per layer, layers 0..4
inline constexpr const char* GFX_PANEL_SHM = "/shm/Panel";

// Where something was drawn: a few rectangles of whole pixels (inclusive) whose union covers it.
// A rectangle that meets one held is merged with it; when all are taken, a new one joins the one
// it grows least.
class GfxDrawn {
  public:
    struct Rect {
        int x1, y1, x2, y2;
    };
    static constexpr int kRects = 8;
    void add(Rect r);
    int count() const { return n_; }
    const Rect* begin() const { return r_; }
    const Rect* end() const { return r_ + n_; }

  private:
    Rect r_[kRects];
    int n_ = 0;
};

// The framebuffer of this process (made on first use, pitch GFX_SCREEN_PITCH) for a writer that
// does not say what it writes: the next flush copies the whole frame.
uint32_t* gfxScreenFramebuffer();
// The same memory for the 2D core, which reports what each display list drew into it.
uint32_t* gfxScreenDrawTarget();
// What a display list drew into the memory at address (rows of pitch bytes, the given number of
// rows, 4 bytes a pixel when argb32): the next flush copies it. Memory other than the framebuffer
// is no concern of the screen; memory that overlaps it in another shape marks the whole frame.
void gfxScreenDrawn(const void* address, size_t pitchBytes, size_t rows, bool argb32,
                    const GfxDrawn& drawn);
uint32_t gfxScreenLayer(unsigned layer);  // the layer's control register
uint32_t gfxScreenFlushes();              // flushes done since start

// The panel of this process's unit as the last flush left it: GFX_SCREEN_W x GFX_SCREEN_H pixels
// (pitch GFX_SCREEN_W), opaque. False when no whole frame could be read.
bool gfxScreenPanel(std::vector<uint32_t>* out);
// The same for the panel of a running unit (tools); false when the unit has none.
bool gfxScreenUnitPanel(std::vector<uint32_t>* out);

// Writes width x height pixels of an image with the given pitch as a PNG; false on failure.
// Opaque: as the panel shows them (alpha taken as 0xFF); else premultiplied ARGB as drawn.
bool gfxWritePng(const char* path, const uint32_t* pixels, int width, int height, int pitch,
                 bool opaque = false);
// Reads a PNG as premultiplied ARGB pixels, row after row (pitch = width); false on failure.
bool gfxReadPng(const char* path, std::vector<uint32_t>* pixels, int* width, int* height);
