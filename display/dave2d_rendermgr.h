// The display's render manager "dave2d": records the engine's drawing into display lists of the
// graphics core, executes one frame's list at the frame end, waits for the core and gives
// "/SemDispSync" to pace the display task.
#pragma once

#include <cstdint>

#include "hmi/hm_managers.h"
#include "hmi/model/hm_rect.h"
#include "platform/gfx/dave2d.h"

class dave2d_rendermgr_t : public hm_rendermgr_t {
  public:
    int init(hm_application_t* app, const char* options) override;
    void fini() override;

    int display_init(int width, int height, int a, int b);
    int display_start();
    int display_update();
    void add_clip(const hm_rect_t* rect);
    void remove_clip();
    int get_clip(hm_rect_t* out) const;  // 1 when no clip is set (the whole screen)
    void set_translation(int x, int y);
    void set_alpha(uint8_t alpha) { alpha_ = alpha; }
    void set_line_width(uint32_t w) { lineWidth_ = w; }
    int draw_fill(const hm_rect_t* rect, uint32_t colour);
    int draw_rect(const hm_rect_t* rect, uint32_t colour);
    int clear(const hm_rect_t* rect);

    d2_device* device() const { return device_; }

  private:
    d2_device* device_ = nullptr;
    d1_device* l1_ = nullptr;
    d2_context* context_ = nullptr;
    d2_renderbuffer* slots_[2] = {nullptr, nullptr};  // recording, executing
    hm_rect_t clip_{0, 0, 0, 0};
    bool clipActive_ = false;
    int tx_ = 0, ty_ = 0;
    uint8_t alpha_ = 255;
    float rotation_ = 0;
    uint32_t lineWidth_ = 1;
};

hm_rendermgr_t* hm_rendermgr_create();

// Frames whose display list is not executed (the boot logo drawn inside the engine's frame).
void dave2d_skipframe(uint32_t count);
// The monitoring times of the last finished frame (µs) and the frame count; any out may be null.
void dave2d_getMonitorTimes(uint32_t* prep, uint32_t* renderStart, uint32_t* renderFinish,
                            uint32_t* count);
// The longest wait for the core at a frame end (ms): a frame the core never finishes is logged
// and given up instead of stopping the display for good.
inline constexpr int DAVE2D_FRAME_WAIT_MS = 1000;
