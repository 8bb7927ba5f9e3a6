// The board's screen on the host.
#include "platform/gfx/gfx_screen.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fpga/fpga.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr size_t kFbBytes = size_t{GFX_SCREEN_PITCH} * GFX_SCREEN_H * 4;
constexpr unsigned kLayers = 5;

std::atomic<uint32_t> g_layer[kLayers];
std::atomic<uint32_t> g_flushes{0};

uint32_t readLayer(uintptr_t offset) {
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
        if (out->size() > (size_t{64} << 20)) {
            std::fclose(f);
            return false;
        }
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

intptr_t serviceFlush(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_SCREEN)) {
        return -1;
    }
    ++g_flushes;
    return 0;
}

intptr_t serviceWaitFlush(const uintptr_t args[8]) {
    return kernelIfidOk(args, KIF_SCREEN) ? 0 : -1;
}

intptr_t serviceBootLogo(const uintptr_t args[8]) {
    uintptr_t buffer = 0, size = 0;
    if (!kernelIfidOk(args, KIF_SCREEN) || !kernelArgWord(args, 0, &buffer) ||
        !kernelArgWord(args, 1, &size) || buffer == 0) {
        return -1;
    }
    std::vector<unsigned char> logo;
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
    static uint32_t* fb = [] {
        void* p = MAP_FAILED;
        const int fd = shmOpenUnit(GFX_FRAMEBUFFER_SHM, O_CREAT | O_RDWR, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(kFbBytes)) == 0) {
                p = mmap(nullptr, kFbBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            }
            close(fd);
        }
        if (p == MAP_FAILED) {
            p = std::calloc(kFbBytes, 1);
        }
        return static_cast<uint32_t*>(p);
    }();
    return fb;
}

uint32_t gfxScreenLayer(unsigned layer) {
    return layer < kLayers ? g_layer[layer].load() : 0;
}
uint32_t gfxScreenFlushes() {
    return g_flushes.load();
}

const uint32_t* gfxScreenAttach() {
    const int fd = shmOpenUnit(GFX_FRAMEBUFFER_SHM, O_RDONLY, 0);
    if (fd < 0) {
        return nullptr;
    }
    void* p = mmap(nullptr, kFbBytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const uint32_t*>(p);
}

bool gfxWritePng(const char* path, const uint32_t* pixels, int width, int height, int pitch,
                 bool opaque) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    auto* dst = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    const int stride = cairo_image_surface_get_stride(s) / 4;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            dst[y * stride + x] =
                pixels[static_cast<size_t>(y) * pitch + x] | (opaque ? 0xFF000000u : 0u);
        }
    }
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

bool gfxReadPng(const char* path, std::vector<uint32_t>* pixels, int* width, int* height) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path);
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
