// The board's screen on the host.
#include "platform/gfx/gfx_screen.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fpga/fpga.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

// Holds the framebuffer in process memory and copies it on a flush to a panel that other processes
// can map. Drawing code reports the rectangles it touched through gfxScreenDrawn, or takes the
// framebuffer through gfxScreenFramebuffer, which marks the whole frame; the next flush takes
// these marks and copies just that part. Readers check the panel's sequence counter around their
// copy and try again when a flush got in between. The layer registers, the boot logo services and
// the PNG helpers stand beside this path.
constexpr size_t kFbBytes = size_t{GFX_SCREEN_PITCH} * GFX_SCREEN_H * 4;
constexpr size_t kPanelPixels = size_t{GFX_SCREEN_W} * GFX_SCREEN_H;
constexpr unsigned kLayers = 5;

std::atomic<uint32_t> g_layer[kLayers];
std::atomic<uint32_t> g_flushes{0};

// The panel in shared memory. A flush makes seq odd while it copies and even again when the
// frame is whole, so that a reader in any process can tell a torn copy and read again.
struct Panel {
    std::atomic<uint32_t> seq;
    uint32_t reserved[15];
    uint32_t pixels[kPanelPixels];
};
// Processes share seq through the mapping, so it must work without a lock kept in the private
// memory of one of them.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

std::mutex g_flushLock;  // one flush at a time; the wait for a flush takes it too

Panel* mapPanel(int oflag, int prot) {
    const int fd = shmOpenUnit(GFX_PANEL_SHM, oflag, 0600);
    if (fd < 0) {
        return nullptr;
    }
    void* p = MAP_FAILED;
    // Only a creating caller sets the size; the fresh pages are zero, so seq starts even. The
    // mapping outlives the descriptor closed below.
    if ((oflag & O_CREAT) == 0 || ftruncate(fd, static_cast<off_t>(sizeof(Panel))) == 0) {
        p = mmap(nullptr, sizeof(Panel), prot, MAP_SHARED, fd, 0);
    }
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Panel*>(p);
}

// This process's panel (made on first use; heap memory when the shared memory cannot be made).
Panel* ownPanel() {
    static Panel* panel = [] {
        Panel* p = mapPanel(O_CREAT | O_RDWR, PROT_READ | PROT_WRITE);
        // Zeroed heap memory has an even seq as well, so flushes and gfxScreenPanel work as
        // before, but other processes cannot see it.
        return p != nullptr ? p : static_cast<Panel*>(std::calloc(1, sizeof(Panel)));
    }();
    return panel;
}

GfxDrawn::Rect unite(const GfxDrawn::Rect& a, const GfxDrawn::Rect& b) {
    return GfxDrawn::Rect{std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2),
                          std::max(a.y2, b.y2)};
}

// What was drawn since the last flush; the first flush copies the whole frame.
std::mutex g_drawnLock;
GfxDrawn g_drawn;
bool g_drawnAll = true;

void markAll() {
    std::lock_guard<std::mutex> g(g_drawnLock);
    g_drawnAll = true;
}

uint32_t* framebuffer() {
    static uint32_t* fb = static_cast<uint32_t*>(std::calloc(kFbBytes, 1));
    return fb;
}

// The panel shows the framebuffer's visible pixels; the alpha byte has no meaning there, so the
// flush copies the rows as they are and a reader makes them opaque.
void copyRect(const uint32_t* fb, Panel* panel, GfxDrawn::Rect r) {
    // Rectangles are inclusive and may reach past the screen; x1 = -5 is cut to 0.
    const int x1 = std::max(r.x1, 0), x2 = std::min(r.x2, GFX_SCREEN_W - 1);
    const int y1 = std::max(r.y1, 0), y2 = std::min(r.y2, GFX_SCREEN_H - 1);
    // Without this test the width below could turn negative and become a huge size_t. An empty
    // range of rows needs no test, as the loop does not run.
    if (x1 > x2) {
        return;
    }
    for (int y = y1; y <= y2; ++y) {
        // Framebuffer rows lie GFX_SCREEN_PITCH pixels apart and panel rows GFX_SCREEN_W, so the
        // copy goes row by row.
        std::memcpy(panel->pixels + static_cast<size_t>(y) * GFX_SCREEN_W + x1,
                    fb + static_cast<size_t>(y) * GFX_SCREEN_PITCH + x1,
                    static_cast<size_t>(x2 - x1 + 1) * 4);
    }
}

// Copies what was drawn since the last flush: the panel held the frame before, so it holds the
// finished frame after.
void flushToPanel(const uint32_t* fb, Panel* panel) {
    GfxDrawn drawn;
    bool all;
    {
        std::lock_guard<std::mutex> g(g_drawnLock);
        // The marks are taken and reset before the copy. Something drawn during the copy is marked
        // again and goes out with the next flush; a reset after the copy would lose it.
        drawn = g_drawn;
        all = g_drawnAll;
        g_drawn = GfxDrawn{};
        g_drawnAll = false;
    }
    // A plain read and add is enough, because the flush service holds g_flushLock around this
    // call. A seq of 4 goes to 5 during the copy and to 6 after it.
    const uint32_t seq = panel->seq.load(std::memory_order_relaxed);
    panel->seq.store(seq + 1, std::memory_order_relaxed);
    // Keeps the pixel writes from becoming visible ahead of the odd count; the release store at
    // the end keeps them from trailing the even one.
    std::atomic_thread_fence(std::memory_order_release);
    if (all) {
        copyRect(fb, panel, GfxDrawn::Rect{0, 0, GFX_SCREEN_W - 1, GFX_SCREEN_H - 1});
    } else {
        for (const GfxDrawn::Rect& r : drawn) {
            copyRect(fb, panel, r);
        }
    }
    panel->seq.store(seq + 2, std::memory_order_release);
}

// A flush that was preempted half way (a loaded host) is waited for, up to two seconds.
bool readPanel(const Panel* panel, std::vector<uint32_t>* out) {
    out->resize(kPanelPixels);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        const uint32_t before = panel->seq.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            std::memcpy(out->data(), panel->pixels, kPanelPixels * 4);
            // Orders the pixel reads before the second look at seq. If the count is still the same
            // even number, no flush touched the copy.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (panel->seq.load(std::memory_order_relaxed) == before) {
                for (uint32_t& p : *out) {
                    p |= 0xFF000000u;
                }
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

uint32_t readLayer(uintptr_t offset) {
    // Only the first word of each 0x80-byte layer block is backed: offset 0x80 is layer 1, while
    // 0x84 reads as 0 and ignores writes.
    return offset % 0x80 == 0 && offset / 0x80 < kLayers ? g_layer[offset / 0x80].load() : 0;
}

void writeLayer(uintptr_t offset, uint32_t value) {
    if (offset % 0x80 == 0 && offset / 0x80 < kLayers) {
        g_layer[offset / 0x80] = value;
    }
}

std::string bootLogoPath() {
    const char* env = std::getenv("UNIT_BOOT_LOGO");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return unitRoot() + "/romfs/bootlogo.dmp";
}

bool readBootLogo(std::vector<unsigned char>* out) {
    FILE* f = std::fopen(bootLogoPath().c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    unsigned char buf[65536];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        out->insert(out->end(), buf, buf + n);
        // Files over 64 MiB are refused. The output then still holds what was read, so callers
        // must go by the result.
        if (out->size() > (size_t{64} << 20)) {
            std::fclose(f);
            return false;
        }
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

intptr_t serviceFlush(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_SCREEN)) {
        return -1;
    }
    // Held through the whole copy, which is what makes serviceWaitFlush block until the flush is
    // done.
    std::lock_guard<std::mutex> g(g_flushLock);
    flushToPanel(framebuffer(), ownPanel());
    ++g_flushes;
    return 0;
}

// A flush copies while its caller waits, so the wait only has to see out a flush that another
// task started.
intptr_t serviceWaitFlush(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_SCREEN)) {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_flushLock);
    return 0;
}

intptr_t serviceBootLogo(const uintptr_t args[8]) {
    uintptr_t buffer = 0, size = 0;
    if (!kernelIfidOk(args, KIF_SCREEN) || !kernelArgWord(args, 0, &buffer) ||
        !kernelArgWord(args, 1, &size) || buffer == 0) {
        return -1;
    }
    std::vector<unsigned char> logo;
    // A buffer that is too small fails before a byte is written; there is no partial copy.
    if (!readBootLogo(&logo) || logo.empty() || size < logo.size()) {
        return -1;
    }
    std::memcpy(reinterpret_cast<void*>(buffer), logo.data(), logo.size());
    kernelSetResult(args, logo.size());
    return 0;
}

intptr_t serviceBootLogoSize(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_SCREEN)) {
        return -1;
    }
    std::vector<unsigned char> logo;
    // An unreadable logo gives size 0 and a failure. An empty file gives size 0 with success here,
    // though serviceBootLogo refuses it.
    if (!readBootLogo(&logo)) {
        kernelSetResult(args, 0);
        return -1;
    }
    kernelSetResult(args, logo.size());
    return 0;
}

}  // namespace

void kernelServiceScreen() {
    kernelRegisterService(KSYS_SCREEN_FLUSH, serviceFlush);
    kernelRegisterService(KSYS_SCREEN_WAITFLUSH, serviceWaitFlush);
    kernelRegisterService(KSYS_SCREEN_BOOTLOGO, serviceBootLogo);
    kernelRegisterService(KSYS_SCREEN_BOOTLOGO_SIZE, serviceBootLogoSize);
}

// The display controller's layer registers, one of the board's built-in register blocks.
void gfxScreenBlocks(void (*add)(uintptr_t, size_t, FpgaBlockRead, FpgaBlockWrite)) {
    add(GFX_LAYER_REG_BASE, kLayers * 0x80, readLayer, writeLayer);
}

uint32_t* gfxScreenFramebuffer() {
    // The caller may write anywhere through the pointer, so the next flush copies everything. The
    // mark covers one flush only; call again before drawing for a later one.
    markAll();
    return framebuffer();
}

// Marks nothing: whoever draws here must report it through gfxScreenDrawn, or the flush leaves
// those pixels out.
uint32_t* gfxScreenDrawTarget() {
    return framebuffer();
}

void gfxScreenDrawn(const void* address, size_t pitchBytes, size_t rows, bool argb32,
                    const GfxDrawn& drawn) {
    const auto fb = reinterpret_cast<uintptr_t>(framebuffer());
    const auto at = reinterpret_cast<uintptr_t>(address);
    // Ignores targets that do not overlap the framebuffer; one that merely starts where it ends is
    // outside.
    if (drawn.count() == 0 || at == 0 || at >= fb + kFbBytes || at + pitchBytes * rows <= fb) {
        return;
    }
    std::lock_guard<std::mutex> g(g_drawnLock);
    // The rectangles are in the target's own pixels, which match the screen's only with the same
    // start, pitch and pixel size. A target elsewhere in the framebuffer marks the whole frame
    // instead.
    if (at != fb || pitchBytes != size_t{GFX_SCREEN_PITCH} * 4 || !argb32) {
        g_drawnAll = true;
        return;
    }
    for (const GfxDrawn::Rect& r : drawn) {
        g_drawn.add(r);
    }
}

// Keeps a short list of rectangles that neither overlap nor adjoin, and drops empty ones. When the
// list is full, the new rectangle is joined with the one that grows least, so the list may cover
// more than was drawn but not less.
void GfxDrawn::add(Rect a) {
    if (a.x1 > a.x2 || a.y1 > a.y2) {
        return;
    }
    // Whatever a grown rectangle meets now is merged with it too.
    for (int i = 0; i < n_;) {
        const Rect& e = r_[i];
        // The + 1 joins neighbours as well: columns 0 to 9 and 10 to 19 become one rectangle when
        // their rows meet.
        if (a.x1 <= e.x2 + 1 && e.x1 <= a.x2 + 1 && a.y1 <= e.y2 + 1 && e.y1 <= a.y2 + 1) {
            a = unite(a, e);
            // The last entry fills the gap, and the scan restarts because the grown rectangle may
            // now touch entries already passed.
            r_[i] = r_[--n_];
            i = 0;
        } else {
            ++i;
        }
    }
    if (n_ < kRects) {
        r_[n_++] = a;
        return;
    }
    const auto area = [](const Rect& r) { return int64_t{r.x2 - r.x1 + 1} * (r.y2 - r.y1 + 1); };
    int best = 0;
    int64_t bestGrowth = INT64_MAX;
    for (int i = 0; i < n_; ++i) {
        const Rect& e = r_[i];
        const Rect u = unite(a, e);
        // Growth is the extra area copied: joining columns 0 to 9 with columns 20 to 29 over the
        // same ten rows costs 300 - 100 = 200 pixels.
        const int64_t growth = area(u) - area(e);
        if (growth < bestGrowth) {
            best = i;
            bestGrowth = growth;
        }
    }
    // Copied, since the next line overwrites its slot. Taking it out first leaves room, so the
    // nested call finds a free slot and goes no deeper.
    const Rect e = r_[best];
    r_[best] = r_[--n_];
    add(unite(a, e));
}

uint32_t gfxScreenLayer(unsigned layer) {
    return layer < kLayers ? g_layer[layer].load() : 0;
}
uint32_t gfxScreenFlushes() {
    return g_flushes.load();
}

bool gfxScreenPanel(std::vector<uint32_t>* out) {
    return readPanel(ownPanel(), out);
}

bool gfxScreenUnitPanel(std::vector<uint32_t>* out) {
    // Without O_CREAT the panel is neither made nor resized, so this fails until some process has
    // created it.
    Panel* panel = mapPanel(O_RDONLY, PROT_READ);
    if (panel == nullptr) {
        return false;
    }
    const bool ok = readPanel(panel, out);
    munmap(panel, sizeof(Panel));
    return ok;
}

// Cairo's ARGB32 holds colours multiplied by their alpha and the words are passed on as they are,
// so translucent input must be premultiplied already. With opaque set, the alpha byte is forced to
// 255.
bool gfxWritePng(const char* path, const uint32_t* pixels, int width, int height, int pitch,
                 bool opaque) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo reports failure through the surface's status rather than a null pointer.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    auto* dst = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    // Cairo chooses its own row length in bytes; it is turned into pixels for indexing and need
    // not equal the width.
    const int stride = cairo_image_surface_get_stride(s) / 4;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            dst[y * stride + x] =
                pixels[static_cast<size_t>(y) * pitch + x] | (opaque ? 0xFF000000u : 0u);
        }
    }
    // The pixels were written behind cairo's back, so it must be told before it reads them.
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

bool gfxReadPng(const char* path, std::vector<uint32_t>* pixels, int* width, int* height) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path);
    // On failure the caller's vector and sizes stay as they were.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s) / 4;
    const auto* src = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
    pixels->assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            (*pixels)[static_cast<size_t>(y) * w + x] = src[y * stride + x];
        }
    }
    *width = w;
    *height = h;
    cairo_surface_destroy(s);
    return true;
}
