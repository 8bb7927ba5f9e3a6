// Screen driver: boot logo, framebuffer flush, one-colour screen, screen layers and run-length
// coded screen dumps.
#pragma once

#include <cstddef>
#include <cstdint>

struct scrn_dump_t {
    uint32_t paletteCount;
    uint32_t runCount;
    uint32_t dataBytes;
    uint32_t* palette;
    uint16_t* runs;
    uint8_t* data;
};

inline constexpr int SCRN_W = 867, SCRN_H = 480, SCRN_PITCH = 1024;
inline constexpr uint32_t SCRN_PIXELS = uint32_t{SCRN_W} * SCRN_H;

void scrndrvInit();
void scrndrvGetBootLogo(uint8_t** adr, uint32_t* len);
uint32_t scrndrvInitDumpByMem(scrn_dump_t* dump, const uint8_t* begin, const uint8_t* end);
void scrndrvInitDumpWithBootLogo(scrn_dump_t* dump);
void scrndrvLoadObj();
int scrndrvDrawImg(const scrn_dump_t* dump);
uint32_t scrndrvGetColorIdx(uint32_t bitpos, uint32_t bits, const uint8_t* data);
int scrndrvReadDump(const char* path, scrn_dump_t* dump);
int scrndrvWriteDump(const char* path, const scrn_dump_t* dump);
int scrndrvDumpImg(const char* path);
void scrndrvLoadImg(const char* path);
void scrndrvSetColor(uint32_t colour);
void scrndrvLayerEnable(int layer);
void scrndrvLayerDisable(int layer);
int scrndrvFlush();
int scrndrvWaitFlush();

// The framebuffer (pitch SCRN_PITCH pixels) for a writer that does not say what it writes: the
// next flush copies the whole frame.
uint32_t* scrndrvFramebuffer();
// The framebuffer as a target of the 2D core, which tells the flush what it drew there.
uint32_t* scrndrvDrawTarget();
// Bits per colour index for P colours: the bit length of P - 1 (0 for P <= 1).
uint32_t scrndrvIndexBits(uint32_t paletteCount);
// Decodes a dump into a framebuffer-shaped image: stops after the dump's runs (the rest is left
// as it is) and leaves the pixels of a run whose index lies outside the palette as they are.
// The dump must have passed scrndrvDumpValid. Returns the number of pixels written.
uint32_t scrndrvDecode(const scrn_dump_t* dump, uint32_t* pixels, int pitch);
// True when the counts fit the screen and each other (D >= (R·b + 7) / 8, P >= 1).
bool scrndrvDumpValid(const scrn_dump_t* dump);
// Encodes a framebuffer-shaped image into a dump with owned arrays (free with scrndrvFreeDump);
// false when memory is short.
bool scrndrvEncode(const uint32_t* pixels, int pitch, scrn_dump_t* dump);
void scrndrvFreeDump(scrn_dump_t* dump);  // the arrays of a dump read or encoded here
