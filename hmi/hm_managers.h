// The engine's managers. Each manager is one interface whose operations keep the engine's slot
// order (slot 1 is the first operation after the header word); the application reaches a
// manager only through its manager set. The data and IO managers are declared in their own
// modules (hm_datamgr.h, hm_iomgr.h); the others are declared here with the operations the
// engine core calls, and their owning modules add the remaining operations in slot order.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct hm_application_t;
struct hm_screen_t;
struct hm_plugin_slot_t;
struct hm_control_t;
struct hm_layer_t;
struct hm_rect_t;
struct hm_darray;
struct hm_tween_t;
struct hm_timer_t;
struct hm_action_context_t;
struct hm_string_map;
struct hm_font_style_t;

// Common part of every manager: the header word, then init and fini. A manager reports through
// has_init/has_fini whether the slot is filled (an empty slot is skipped).
class hm_manager_t {
  public:
    explicit hm_manager_t(uint32_t header) : header(header) {}
    virtual ~hm_manager_t() = default;
    virtual int init(hm_application_t* app, const char* options) = 0;
    virtual void fini() = 0;
    virtual bool has_init() const { return true; }
    virtual bool has_fini() const { return true; }
    const uint32_t header;
};

class hm_datamgr_t;
class hm_iomgr_t;

// Model manager: slot 1 init, 2 fini (none), 3 load (mode 0 file, 1 text).
class hm_modelmgr_t : public hm_manager_t {
  public:
    hm_modelmgr_t() : hm_manager_t(48) {}
    bool has_fini() const override { return false; }
    void fini() override {}
    virtual int load(int mode, const char* model) = 0;
    // Slots 4 to 11: render-extension handlers, tweens and render effects (records whose first
    // word is their name). The engine's model manager fills them; a bare double has none.
    virtual int rext_add(void* /*handler*/) { return -1; }
    virtual void* rext_find(const char* /*name*/) { return nullptr; }
    virtual int tween_add(hm_tween_t* /*tween*/) { return -1; }
    virtual void tween_rem(hm_tween_t* /*tween*/) {}
    virtual hm_tween_t* tween_get(const char* /*name*/) { return nullptr; }
    virtual int render_effect_add(void* /*effect*/) { return -1; }
    virtual void render_effect_rem(void* /*effect*/) {}
    virtual void* render_effect_get(const char* /*name*/) { return nullptr; }
    // The deletion list of controls freed late (after the pass that still walks them).
    virtual int mark_for_deletion(hm_control_t* /*control*/) { return -1; }
    virtual void free_deletion_list() {}
    // Frees at once the controls of the list whose parent is parent (a table's cells of earlier
    // builds, which name the table: they cannot wait past its own free).
    virtual void free_marked_children(hm_control_t* /*parent*/) {}
};

using hm_timer_cb_t = int (*)(hm_timer_t* timer, void* data, uint32_t dropped);
using hm_timer_free_cb_t = void (*)(void* data);

// Timer manager: slot 1 init, 2 fini, 3 create (a new unarmed timer, null on failure).
class hm_timermgr_t : public hm_manager_t {
  public:
    hm_timermgr_t() : hm_manager_t(112) {}
    virtual hm_timer_t* create(hm_timer_cb_t /*cb*/, hm_timer_free_cb_t /*free_cb*/,
                               void* /*data*/) {
        return nullptr;
    }
};

// A stdio stream in a box (hm_fiomgr_convert gives the stream).
struct hm_fio_handle_t;

// File-IO manager: slot 2 init, 3 fini, 4 to 15 the stdio operations. The engine's own works on
// the unit's drive map: a unit path ("c:/display/x.png", "/romfs/display/y") opens the file of its
// drive under the unit root and is refused when it leaves its drive; any other path is used as it
// is. Each operation returns what its stdio function returns.
class hm_fiomgr_t : public hm_manager_t {
  public:
    hm_fiomgr_t() : hm_manager_t(64) {}
    virtual hm_fio_handle_t* open(const char* path, const char* mode);
    virtual size_t read(void* buffer, size_t size, size_t count, hm_fio_handle_t* handle);
    virtual int seek(hm_fio_handle_t* handle, long offset, int origin);
    virtual int get_char(hm_fio_handle_t* handle);
    virtual char* gets(char* buffer, int size, hm_fio_handle_t* handle);
    virtual long tell(hm_fio_handle_t* handle);
    virtual int vscan(hm_fio_handle_t* handle, const char* format, va_list args);
    int scan(hm_fio_handle_t* handle, const char* format, ...);
    // Also frees the handle.
    virtual int close(hm_fio_handle_t* handle);
    virtual int eof(hm_fio_handle_t* handle);
    virtual int error(hm_fio_handle_t* handle);
    virtual int unget_char(int character, hm_fio_handle_t* handle);
    virtual int iterate() { return 0; }  // not supported
};

using hm_arg_map_t = hm_string_map;
// Action handler: (context, action type as written, argument map, user data).
using hm_action_handler_t = int (*)(hm_action_context_t* ctx, const char* type, hm_arg_map_t* args,
                                    void* user_data);
using hm_action_fallback_t = int (*)(hm_action_context_t* ctx, const char* type,
                                     hm_arg_map_t* args);

// Action manager: slot 1 init, 2 fini (empty), 3 add_action (returns the previous handler),
// 4 rem_action, 5 invoke, 6 add_unknown_handler, 7 rem_unknown_handler.
class hm_actionmgr_t : public hm_manager_t {
  public:
    hm_actionmgr_t() : hm_manager_t(32) {}
    virtual hm_action_handler_t add_action(const char* /*type*/, hm_action_handler_t /*handler*/,
                                           void* /*user_data*/) {
        return nullptr;
    }
    virtual int rem_action(const char* /*type*/) { return 0; }
    virtual void invoke(hm_action_context_t* /*ctx*/, const char* /*type*/,
                        hm_arg_map_t* /*args*/) {}
    virtual void add_unknown_handler(hm_action_fallback_t /*handler*/) {}
    virtual void rem_unknown_handler(hm_action_fallback_t /*handler*/) {}
};

// A path the render manager made from points (its own record derives from this).
struct hm_path_t {};
// An off-screen surface of the render manager (its own record derives from this).
struct hm_surface_t {};
inline constexpr uint32_t HM_FORMAT_ARGB8888 = 0x07888820;
// Surface creation flag: every pixel drawn into it will be opaque (it is blitted without alpha).
inline constexpr uint32_t HM_SURFACE_OPAQUE = 2;
inline constexpr uint32_t HM_FORMAT_RGB565 = 0x05056510;

// Render manager (provided by the display): slot 1 application, slot 2 name, 3 init, 4 fini.
class hm_rendermgr_t : public hm_manager_t {
  public:
    hm_rendermgr_t() : hm_manager_t(220) {}
    hm_application_t* application = nullptr;
    const char* name = "";
    // Drawing as the render extensions and the screen manager use it (a render manager without
    // a display keeps these neutral answers). Rectangles are inclusive, after the translation.
    // The display information: hardware layers, width, height, two more words, a word and the
    // preferred draw mode; -1 when there is none.
    virtual int display_get_info(int32_t /*info*/[7]) { return -1; }
    virtual int display_start() { return 0; }
    virtual int display_update() { return 0; }
    virtual void add_clip(const hm_rect_t* /*rect*/) {}
    virtual void remove_clip() {}
    virtual int get_clip(hm_rect_t* /*out*/) const { return 1; }
    virtual void set_translation(int /*x*/, int /*y*/) {}
    virtual void get_translation(int* x, int* y) const {
        *x = 0;
        *y = 0;
    }
    virtual void set_alpha(uint8_t /*alpha*/) {}
    // Layer alpha for what follows (255 ends it); -1 when the render manager cannot blend a
    // layer as a whole: the screen manager then composes the layer off-screen.
    virtual int set_layer_alpha(uint8_t /*alpha*/) { return -1; }
    virtual void set_line_width(uint32_t /*width*/) {}
    virtual void set_rotation(float /*degrees*/) {}
    virtual int draw_fill(const hm_rect_t* /*rect*/, uint32_t /*colour*/) { return 0; }
    virtual int draw_rect(const hm_rect_t* /*rect*/, uint32_t /*colour*/) { return 0; }
    virtual int clear(const hm_rect_t* /*rect*/) { return 0; }
    // Whether clear really clears (a render manager without one keeps the answer above).
    virtual bool has_clear() const { return false; }
    virtual int extent_text(const char* /*text*/, int /*length*/, const hm_font_style_t* /*style*/,
                            int16_t /*extent*/[2]) {
        return -1;
    }
    virtual int draw_text(int /*x*/, int /*y*/, const char* /*text*/, int /*length*/,
                          const hm_font_style_t* /*style*/) {
        return -1;
    }
    // A font over a file image the caller keeps as long as the font; null when it cannot be made.
    virtual void* font_open(const uint8_t* /*data*/, uint32_t /*length*/, const char* /*name*/,
                            const hm_font_style_t* /*style*/) {
        return nullptr;
    }
    virtual void font_close(void* /*font*/) {}
    // The font's line height in pixels (0 when unknown).
    virtual int font_line_height(const void* /*font*/) const { return 0; }
    // An image decoded from a file image (the bytes may go afterwards); null when undecodable.
    virtual void* image_open(const uint8_t* /*data*/, size_t /*length*/) { return nullptr; }
    virtual void image_close(void* /*image*/) {}
    virtual int image_size(const void* /*image*/, int* /*w*/, int* /*h*/) const { return -1; }
    // The size the image is drawn at; 0, 0 for its own.
    virtual void image_set_display_size(void* /*image*/, int /*w*/, int /*h*/) {}
    // Draws at (x, y) inside a box of (w, h); the centre is not given when both are 9876543.0.
    virtual int image_draw(void* /*image*/, float /*x*/, float /*y*/, int /*w*/, int /*h*/,
                           float /*cx*/, float /*cy*/) {
        return -1;
    }
    // A nine-patch file: the image without its guide border, the guides kept for
    // image_ninepatch.
    virtual void* image_open_ninepatch(const uint8_t* data, size_t length) {
        return image_open(data, length);
    }
    // The guides of a nine-patch image: first stretchable column, its width, first stretchable
    // row, its height; the result says which are there (bit 0 the columns, bit 1 the rows).
    virtual uint32_t image_ninepatch(const void* /*image*/, int32_t /*guides*/[4]) const {
        return 0;
    }
    // The part (sx, sy, sw, sh) of the image scaled into (dx, dy, dw, dh).
    virtual int image_blit(void* /*image*/, int /*sx*/, int /*sy*/, int /*sw*/, int /*sh*/,
                           float /*dx*/, float /*dy*/, int /*dw*/, int /*dh*/) {
        return -1;
    }
    // Paths and circles. Kinds: 0 open polyline, 1 closed polyline, 2 polygon; flags 2 filled,
    // 4 outlined. The rotation centre is in the coordinates of the points.
    virtual void set_rotation_centre(float /*x*/, float /*y*/) {}
    virtual hm_path_t* path_create(int /*kind*/, const float* /*points*/, uint32_t /*count*/,
                                   uint32_t /*flags*/) {
        return nullptr;
    }
    virtual int path_free(hm_path_t* /*path*/) { return 0; }
    virtual int draw_path(hm_path_t* /*path*/, uint32_t /*colour*/, uint32_t /*colour2*/) {
        return 0;
    }
    // The circle, ring (flags 4) or wedge inscribed in the rectangle; one that is not square is
    // an ellipse whose path the caller keeps in *cache (freed with path_free when it changes).
    virtual int draw_circle(uint8_t /*alpha*/, int /*instW*/, int /*instH*/,
                            const hm_rect_t* /*rect*/, uint32_t /*colour*/, uint32_t /*flags*/,
                            float /*start*/, float /*end*/, uint32_t /*lineWidth*/,
                            hm_path_t** /*cache*/) {
        return 0;
    }
    // Off-screen surfaces: made zeroed (or filled with the colour when flags bit 0 is set),
    // drawn into between draw_begin(surface) and draw_end (draw_begin(null) is the screen), and
    // blitted with the current alpha onto the screen or into another surface. A render manager
    // without surfaces answers null and -1.
    virtual hm_surface_t* surface_create(uint32_t /*format*/, int /*width*/, int /*height*/,
                                         uint32_t /*colour*/, uint32_t /*flags*/) {
        return nullptr;
    }
    // A surface over the caller's pixels (row pitch in bytes), which stay the caller's and must
    // outlive it; null when the render manager cannot wrap them.
    virtual hm_surface_t* surface_create_from(void* /*pixels*/, int /*width*/, int /*height*/,
                                              int /*pitch*/, uint32_t /*format*/) {
        return nullptr;
    }
    virtual int surface_free(hm_surface_t* /*surface*/) { return 0; }
    virtual int draw_begin(hm_surface_t* /*target*/) { return -1; }
    virtual int draw_end() { return 0; }
    // The source rectangle of the surface scaled into the destination (inclusive rectangles;
    // the destination is moved by the translation); target null is the current drawing target.
    virtual int draw_blit(hm_surface_t* /*surface*/, const hm_rect_t* /*src*/,
                          hm_surface_t* /*target*/, const hm_rect_t* /*dst*/) {
        return -1;
    }
    // A function the render manager offers under a name ("error_event":
    // hm_rm_error_event_t), or null.
    virtual void* get_extension(const char* /*name*/) { return nullptr; }
};

// The render manager's "error_event" extension: (render manager, kind, message, subject).
using hm_rm_error_event_t = void (*)(hm_rendermgr_t* rm, int kind, const char* message,
                                     const char* subject);

// Screen manager: slot 1 init, 2 fini, 4 screen_free, 26 screen_get_current_screen, and the
// operations the model and the dispatch use (hit test, focus, damage, flags, translation); the
// screen manager module overrides them, a bare double keeps these neutral answers.
class hm_screenmgr_t : public hm_manager_t {
  public:
    hm_screenmgr_t() : hm_manager_t(108) {}
    virtual void screen_free(hm_screen_t* screen) = 0;
    virtual hm_screen_t* screen_get_current_screen() = 0;
    // Objects hit at (x, y), topmost first, appended to hits (elements: void*); their count.
    // The event (or null) is the one being dispatched: a press makes a table's cell current.
    virtual int screen_hit_test(hm_screen_t* /*screen*/, int /*x*/, int /*y*/, hm_darray* /*hits*/,
                                const char* /*event*/ = nullptr) {
        return 0;
    }
    virtual hm_control_t* screen_get_focus() { return nullptr; }
    virtual int screen_set_focus(hm_control_t* /*control*/) { return -1; }
    virtual void screen_add_dirty(hm_screen_t* /*screen*/, const hm_rect_t* /*area*/) {}
    virtual void screen_set_flags(hm_screen_t* /*screen*/, uint32_t /*flags*/) {}
    virtual void screen_get_layer_translation(hm_layer_t* /*layer*/, int* x, int* y) {
        *x = 0;
        *y = 0;
    }
};

// One cached resource of a pool, shared by reference count.
struct hm_resource_ref_t;
class hm_resourcemgr_t;

// What a pool's load operation receives: the extra arguments of the request (width and height
// for "image", the font request for "font") and the render manager that makes the object.
struct hm_resource_args_t {
    int width = 0, height = 0;
    hm_font_style_t* font = nullptr;
    hm_rendermgr_t* render = nullptr;
};
using hm_resource_alloc_t = void* (*)(hm_resourcemgr_t* rm, const char* name,
                                      const hm_resource_args_t* args, uint32_t* size);
using hm_resource_free_t = void (*)(hm_resourcemgr_t* rm, hm_rendermgr_t* render, void* data);
using hm_resource_name_t = char* (*)(const char* name, const hm_resource_args_t* args);
using hm_resource_walk_t = void (*)(hm_resourcemgr_t* rm, const char* name, uint32_t size,
                                    void* user_data);

// Resource manager: slot 1 init, 2 fini, 3 to 14 the pool operations (the engine's resource
// manager module provides them; these neutral answers stand for "no resource manager").
class hm_resourcemgr_t : public hm_manager_t {
  public:
    hm_resourcemgr_t() : hm_manager_t(60) {}
    virtual int create_pool(const char* /*name*/, uint32_t /*limit*/, hm_resource_alloc_t,
                            hm_resource_free_t, hm_resource_name_t) {
        return -1;
    }
    virtual hm_resource_ref_t* get_ref(const char* /*pool*/, const char* /*name*/,
                                       const hm_resource_args_t* /*args*/ = nullptr) {
        return nullptr;
    }
    virtual int release_ref(hm_resource_ref_t* /*ref*/) { return 0; }
    // Null names: every reference of the pool.
    virtual int dump_ref(const char* /*pool*/, const char* const* /*names*/) { return 0; }
    virtual void* get_data(hm_resource_ref_t* /*ref*/) { return nullptr; }
    virtual int walk_pool(const char* /*pool*/, hm_resource_walk_t, void* /*user_data*/) {
        return -1;
    }
    // A heap path (free it), or null.
    virtual char* resolve_filename(const char* /*name*/) { return nullptr; }
    virtual int async_request(const char* /*pool*/, const char* /*name*/,
                              const hm_resource_args_t* /*args*/ = nullptr) {
        return -1;
    }
    // The whole file in a heap buffer (free it; one zero byte follows the data), or null.
    virtual uint8_t* get_file_in_memory(const char* /*path*/, size_t* /*size*/) { return nullptr; }
    // Replaces the reading of get_file_in_memory (null: the manager's own): the host's loader,
    // called with the manager, the name and the size out; its heap buffer passes to the caller.
    using file_loader_t = void* (*)(void* manager, const char* name, uint32_t* size);
    virtual void set_file_loader(file_loader_t /*loader*/) {}
    virtual hm_fiomgr_t* get_fio_mgr() { return nullptr; }
    virtual void add_fio_mgr(hm_fiomgr_t* /*fio*/, int /*position*/) {}
    virtual void remove_fio_mgr(hm_fiomgr_t* /*fio*/) {}
};

struct hm_managers_t {
    hm_application_t* application;
    hm_datamgr_t* data;
    hm_modelmgr_t* model;
    hm_iomgr_t* io;
    hm_fiomgr_t* fio;
    hm_actionmgr_t* action;
    hm_rendermgr_t* render;
    hm_resourcemgr_t* resource;
    hm_screenmgr_t* screen;
    hm_timermgr_t* timer;
    int32_t plugin_capacity;
    int32_t plugin_count;
    hm_plugin_slot_t* plugins;
};

// Create functions of the managers, in creation order. The data and IO managers are the
// engine's own; the others are registered by the modules that provide them (the render manager
// by the display), and tests register doubles. A null create function makes creation fail.
struct hm_manager_factories_t {
    hm_datamgr_t* (*data)();
    hm_modelmgr_t* (*model)();
    hm_iomgr_t* (*io)();
    hm_timermgr_t* (*timer)();
    hm_fiomgr_t* (*fio)();
    hm_actionmgr_t* (*action)();
    hm_rendermgr_t* (*render)();
    hm_screenmgr_t* (*screen)();
    hm_resourcemgr_t* (*resource)();
};

// The factories used by the next hm_application_create_args (copied; null restores the engine's
// defaults: the engine's data, model, IO, timer and action managers; the rest come from the
// modules that provide them).
void hm_application_set_manager_factories(const hm_manager_factories_t* factories);
const hm_manager_factories_t& hm_application_get_manager_factories();
