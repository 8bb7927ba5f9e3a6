/*
 * Shows one screen of the model at a time, keeps its picture up to date and changes to another
 * screen at once or by a cross-fade. init reads the options and registers data entries, actions,
 * the fade timer and event listeners, which drive what follows. Areas to redraw gather in pending_
 * until a queued redraw event has render pass them to the screen's render pass. A change runs from
 * transition_start through the "pre" events, the drawing and transition_fini, with its state in
 * trans_. SM_CHANGING bars a second change and hit tests meanwhile. Focus moves within a list
 * rebuilt from the current screen.
 */
#include "hmi/model/hm_screenmgr.h"
#include "hmi/model/hm_screenmgr_test_seams.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hm_tween.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "hmi/model/hm_table.h"

namespace {

// post_redraw queues this event and on_redraw listens for it, so both must use the same name.
constexpr const char* kRedraw = "hme.redraw";
// Four values of 4 bytes, 16 bytes in all, which is the size on_redraw asks for before it reads a
// payload.
constexpr const char* kRedrawFormat = "4s1 x 4s1 y 4u1 width 4u1 height";

// Manager flags.
constexpr uint32_t SM_CHANGING = 1u << 0;
// Makes render trigger "hme.redraw.complete" at the end of a pass, also when the pass had nothing
// to draw.
constexpr uint32_t SM_REDRAW_COMPLETE = 1u << 1;
// Set by the "swcursor" option and dropped again by cursor_create when the arrow's surface cannot
// be made.
constexpr uint32_t SM_SWCURSOR = 1u << 2;
constexpr uint32_t SM_FPS = 1u << 3;
// Passed on to the render pass as HM_RENDER_OVERLAY, so an area is cleared before the background
// is laid.
constexpr uint32_t SM_OVERLAY = 1u << 5;

// The software cursor: an arrow of 11 x 19 pixels whose tip is the pointer's position.
constexpr int kCursorW = 11, kCursorH = 19;
// Pixels are ARGB8888 with the alpha in the top byte: both colours are opaque, while a pixel of 0
// is fully transparent.
constexpr uint32_t kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;

// The arrow, row by row from the top: a black outline round a white inside, the rest clear.
void cursor_pixels(uint32_t* px) {
    // Clears the whole block first, because the rows below set only the black and white pixels and
    // the rest must stay transparent.
    std::fill_n(px, kCursorW * kCursorH, 0u);
    auto row = [px](int r, std::initializer_list<int> black, std::initializer_list<int> white) {
        for (int c : black)
            px[r * kCursorW + c] = kBlack;
        for (int c : white)
            px[r * kCursorW + c] = kWhite;
    };
    row(0, {0}, {});
    row(1, {0, 1}, {});
    // The widening part of the arrow: column 0 and column r are black and what lies between is
    // white. Row 5, for instance, has black at 0 and 5 and white at 1 to 4.
    for (int r = 2; r <= 9; ++r) {
        row(r, {0, r}, {});
        for (int c = 1; c < r; ++c)
            px[r * kCursorW + c] = kWhite;
    }
    // From here the head closes and the tail begins, so the outline no longer follows a formula
    // and each row is given by hand.
    row(10, {0, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4});
    row(11, {0, 3, 6}, {1, 2, 4, 5});
    row(12, {0, 2, 4, 7}, {1, 5, 6});
    row(13, {0, 1, 4, 7}, {5, 6});
    row(14, {0, 5, 8}, {6, 7});
    row(15, {5, 8}, {6, 7});
    row(16, {6, 9}, {7, 8});
    row(17, {6, 9}, {7, 8});
    row(18, {7, 8}, {});
}

// Screen flag: the focus list must be rebuilt before the next use.
constexpr uint32_t SCREEN_REFOCUS = 1u << 1;

// The arrays hold pointers and hm_darray_item gives the address of a slot, hence the double
// indirection. The result is dereferenced unchecked, so the index must lie within the array.
template <typename T>
T* item(hm_darray* a, int32_t i) {
    return *static_cast<T**>(hm_darray_item(a, i));
}

class screenmgr;

// One screen change in progress: at once ("hma.screen") or a cross-fade ("hma.screen.fade").
struct transition_t {
    // Created by transition_start and owned by trans_ until transition_fini takes it over.
    // Surfaces made for it are released through fade_free, not by a destructor.
    screenmgr* sm;
    bool fade;
    hm_screen_t* target;
    std::string target_name, old_name, rate;
    const hm_tween_t* tween;
    // period is in milliseconds; limit is the number of periods that cover the duration. ticks
    // counts timer calls and frames counts pictures shown, which can be fewer when the display
    // refuses a frame.
    uint32_t fps, duration, period, limit, ticks, frames;
    // Stays 0 until an animation begins, which is how transition_fini tells an animated change
    // from one shown at once.
    uint64_t start;
    bool refresh;  // data changed meanwhile: the target is drawn once more at the end
    // A fade composes each screen off-screen first and blends the two pictures. With "delta",
    // the layers both screens share at the bottom and at the top are drawn once into their own
    // surfaces and not faded (counts -1: none).
    bool delta;
    // How many layer instances both screens share at each end. Code that computes ranges takes -1
    // as 0.
    int32_t bottom = -1, top = -1;
    hm_surface_t *surf_new = nullptr, *surf_old = nullptr, *surf_bottom = nullptr,
                 *surf_top = nullptr;
};

class screenmgr final : public hm_screenmgr_t {
  public:
    int init(hm_application_t* app, const char* options) override;
    void fini() override;
    void screen_free(hm_screen_t* screen) override;
    hm_screen_t* screen_get_current_screen() override { return current_; }
    // Only remembers the area, in screen coordinates, for the next pass. It queues no redraw
    // itself, and the screen argument plays no part.
    void screen_add_dirty(hm_screen_t* /*screen*/, const hm_rect_t* area) override {
        if (area)
            pending_.push_back(*area);
    }
    // A null screen means the current one. Bits are only added here; render takes SCREEN_REFOCUS
    // away again once it has acted on it.
    void screen_set_flags(hm_screen_t* screen, uint32_t bits) override {
        if (hm_screen_t* s = screen ? screen : current_)
            s->flags |= bits;
    }
    void screen_get_layer_translation(hm_layer_t* layer, int* x, int* y) override;
    int screen_hit_test(hm_screen_t* screen, int x, int y, hm_darray* hits,
                        const char* event = nullptr) override;
    hm_control_t* screen_get_focus() override { return focus_; }
    int screen_set_focus(hm_control_t* control) override;

    void post_redraw();
    static void on_redraw(hm_iomgr_t* io, _hm_event* ev, void* data);
    static void on_init(hm_iomgr_t* io, _hm_event* ev, void* data);
    static void on_internalinit(hm_iomgr_t* io, _hm_event* ev, void* data);
    static void on_transition(hm_iomgr_t* io, _hm_event* ev, void* data);
    static void on_motion(hm_iomgr_t* io, _hm_event* ev, void* data);
    // Wraps the arrow's pixels in a surface of the render manager; one that cannot switches the
    // cursor off.
    void cursor_create();
    hm_rect_t cursor_rect() const;
    static void on_data(hm_datamgr_t* dm, const char** keys, int32_t count, void* data);
    void restack(const std::vector<std::string>& keys);
    // The render pass over the current screen (or the given one, which becomes current).
    int render(hm_screen_t* screen, uint32_t flags);

    // Focus.
    void build_focus(hm_control_t* keep);
    hm_control_t* focus_step(int32_t min, int32_t max, int step);
    void focus_direction(int32_t min, int32_t max, int direction);
    // Screen changes.
    int transition_start(hm_action_context_t* ctx, hm_arg_map_t* args, bool fade);
    void transition_events(const char* shown, const char* hidden, int phase);
    void transition_fini();
    // The fade's pictures: the shown screen's before its controls are given up, the target's
    // once it is realized; -1 when a surface cannot be made or drawn.
    int fade_fill_old(transition_t* t);
    int fade_fill_new(transition_t* t);
    void fade_frame(transition_t* t, uint64_t elapsed);
    void fade_free(transition_t* t);
    void send(const char* name, const char* target, const char* format, const void* data,
              uint32_t size, bool queue);

    hm_application_t* app_ = nullptr;
    hm_rendermgr_t* rm_ = nullptr;
    hm_screen_t* current_ = nullptr;
    // Areas in screen coordinates that the next render pass redraws besides what the model itself
    // reports as changed; render empties the list after the pass.
    std::vector<hm_rect_t> pending_;
    // True while a redraw event is waiting in the queue, so many requests share one event. It is
    // atomic so that testing and setting it is one step.
    std::atomic<bool> posted_{false};
    // passes_ counts the render passes begun, frames_ those of them that drew something.
    uint32_t passes_ = 0, frames_ = 0;
    // The draw mode is 1 for "direct", 2 for "double" and 3 otherwise; render only distinguishes
    // 2, which redraws the whole model in each pass.
    uint32_t flags_ = 0, draw_mode_ = 3;
    // Numbers given with the "dl" option. on_internalinit looks for 0 among them and then drops
    // the list.
    std::vector<int> excluded_;
    // Frame-rate window and the variables bound to the manager.
    uint64_t win_start_ = 0;
    // Passes and the milliseconds spent in them since win_start_. A win_start_ of 0 means that the
    // next pass opens a new window.
    uint32_t win_frames_ = 0;
    int32_t win_render_ = 0;
    // init hands the addresses of these three to the data manager as external entries, so a plain
    // assignment here changes the value behind the "grd" variable.
    int32_t display_time_ = 0, trans_frames_ = 0, trans_duration_ = 0;
    uint32_t screen_fps_ = 0, render_fps_ = 0;
    // Focus: the current screen's focusable controls by focus index.
    hm_control_t* focus_ = nullptr;
    // Sorted by focus index. The controls belong to the model, so the list must be emptied when
    // their screen is freed.
    std::vector<hm_control_t*> focus_list_;
    // The screen change in progress and the frame timer of fades.
    std::unique_ptr<transition_t> trans_;
    // Created once in init and reused by each fade; a period of 0 stops it between fades. Without
    // it fades show their target at once.
    hm_timer_t* timer_ = nullptr;
    // The software cursor: its tip, its pixels and the surface over them.
    int cursor_x_ = 0, cursor_y_ = 0;
    // cursor_ is a surface laid over these pixels, so they must live as long as it does; fini
    // frees the surface first.
    std::unique_ptr<uint32_t[]> cursor_px_;
    hm_surface_t* cursor_ = nullptr;
};

hm_iomgr_t* io_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->io : nullptr;
}

// Corners are inclusive: a model of 800 x 480 gives 0, 0, 799, 479.
hm_rect_t whole(hm_application_t* app) {
    return hm_rect_t{0, 0, static_cast<int16_t>(app->width - 1),
                     static_cast<int16_t>(app->height - 1)};
}

// The actions are registered without user data, so their handlers find the manager through the
// application of the action's context.
screenmgr* manager_of(hm_action_context_t* ctx) {
    hm_application_t* app = ctx ? ctx->app : nullptr;
    return app && app->managers ? static_cast<screenmgr*>(app->managers->screen) : nullptr;
}

bool shown(const hm_layer_instance_t* li) {
    return !(li->flags & HM_LI_HIDDEN) && li->alpha != 0;
}

// A focus index of 0 means that the control takes no part in focus, whatever its flags say.
bool focusable(const hm_control_t* c) {
    return c && (c->flags & HM_CTL_FOCUSABLE) && !(c->flags & HM_CTL_HIDDEN) && c->focus_index != 0;
}

// A negative bound is open: min -1 and max 5 accept an index up to 5. The comparison is made in 64
// bits so that a large index cannot turn negative.
bool in_range(const hm_control_t* c, int32_t min, int32_t max) {
    const auto idx = static_cast<int64_t>(c->focus_index);
    return (min < 0 || idx >= min) && (max < 0 || idx <= max);
}

// Builds "layer.control", the target name of the focus events. A missing name becomes an empty
// part, so the dot is there in either case.
std::string control_key(const hm_control_t* c) {
    return std::string(c->layer && c->layer->name ? c->layer->name : "") + "." +
           (c->name ? c->name : "");
}

// The arguments of an action as converted values.
struct arg_values {
    // Both maps are keyed by the index in the argument description. A missing key means that the
    // argument was not given, which is how callers choose their defaults.
    std::map<uint32_t, std::string> text;
    std::map<uint32_t, int32_t> number;
};

// Runs the parser over the action's arguments and sorts each converted value by its declared
// format. The description must end with an entry whose name is null, since the search for an index
// stops there.
arg_values parse_args(hm_action_context_t* ctx, hm_arg_map_t* args, const hm_arg_desc_t* desc) {
    arg_values v;
    struct sink {
        arg_values* v;
        const hm_arg_desc_t* desc;
    } k{&v, desc};
    hm_parse_context_t pc{ctx->app, ctx->control};
    hm_argmap_parse(
        &pc, args, HM_ARGS_PLAIN | HM_ARGS_REFS | HM_ARGS_ASSIGN, desc,
        [](uint32_t index, void* value, void* data) {
            auto* k = static_cast<sink*>(data);
            for (const hm_arg_desc_t* d = k->desc; d->name; ++d) {
                if (d->index != index)
                    continue;
                // Only "1s0" is text. Any other format is taken as exactly 4 bytes, so a
                // description used here may hold no wider or narrower numbers.
                if (strcmp(d->format, "1s0") == 0) {
                    k->v->text[index] = static_cast<const char*>(value);
                } else {
                    int32_t n;
                    // Copied byte by byte, so the value need not be aligned. A "4u1" value lands
                    // in a signed number with the same bits and is cast back by the caller.
                    memcpy(&n, value, 4);
                    k->v->number[index] = n;
                }
                return;
            }
        },
        &k);
    return v;
}

// Returns 1 when there is no event manager, since nothing could drive the manager then, and 0
// otherwise. The data, action and timer managers may be missing; what depends on them is left out.
int screenmgr::init(hm_application_t* app, const char* options) {
    app_ = app;
    rm_ = app && app->managers ? app->managers->render : nullptr;
    hm_iomgr_t* io = io_of(app);
    if (!io)
        return 1;
    if (options && *options) {
        // The options arrive as constant text while the parser takes a pointer to writable
        // characters, so it walks a copy.
        std::string copy(options);
        char* p = copy.data();
        static const char* const tokens[] = {
            "redraw_complete", "draw_mode", "swcursor", "dl", "fps", "overlay", nullptr};
        char* value = nullptr;
        int t;
        // A result of -1 does not end the loop by itself: while text remains, the walk goes on and
        // the default case passes over the unmatched word.
        while ((t = hm_getsubopt(&p, tokens, &value)) != -1 || (p && *p)) {
            switch (t) {
                case 0:
                    // Base 0 accepts decimal, octal and hexadecimal. A missing value, or a number
                    // other than 1, leaves the flag as it was.
                    if (value && strtol(value, nullptr, 0) == 1)
                        flags_ |= SM_REDRAW_COMPLETE;
                    break;
                case 1:
                    draw_mode_ = value && strcmp(value, "double") == 0   ? 2
                                 : value && strcmp(value, "direct") == 0 ? 1
                                                                         : 3;
                    break;
                case 2:
                    flags_ |= SM_SWCURSOR;
                    break;
                case 3:
                    // The option may be repeated, and each value adds one number to the list.
                    if (value)
                        excluded_.push_back(static_cast<int>(strtol(value, nullptr, 0)));
                    break;
                case 4:
                    flags_ |= SM_FPS;
                    break;
                case 5:
                    // Overlay clears what it draws over first: only with a render manager that
                    // can.
                    if (rm_ && rm_->has_clear())
                        flags_ |= SM_OVERLAY;
                    else
                        hme_app_log(app, 1, "screen_mgr: overlay option now supported by renderer");
                    break;
                default:
                    break;
            }
        }
    }
    // The external entries are backed by members of this object, the two text entries by values
    // the data manager owns.
    if (hm_datamgr_t* dm = app->managers->data) {
        dm->create_data_entry("grd.transition.frames", "4s1", HM_DATA_EXTERNAL, &trans_frames_);
        dm->create_data_entry("grd.transition.duration", "4s1", HM_DATA_EXTERNAL, &trans_duration_);
        dm->create_data_entry("grd.display_time", "4s1", HM_DATA_EXTERNAL, &display_time_);
        dm->create_data_entry("grd_fps", "1s0", HM_DATA_OWNED, nullptr);
        dm->create_data_entry("grd_cpu", "1s0", HM_DATA_OWNED, nullptr);
        dm->add_listener(on_data, this);
    }
    if (hm_actionmgr_t* am = app->managers->action) {
        am->add_action(
            "hma.screen",
            [](hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
                if (screenmgr* sm = manager_of(ctx))
                    sm->transition_start(ctx, args, false);
                return 0;
            },
            nullptr);
        am->add_action(
            "hma.screen.fade",
            [](hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
                if (screenmgr* sm = manager_of(ctx))
                    sm->transition_start(ctx, args, true);
                return 0;
            },
            nullptr);
        am->add_action(
            "hma.screen.hold",
            [](hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
                ctx->app->managers->data->hold_listener();
                return 0;
            },
            nullptr);
        am->add_action(
            "hma.screen.release",
            [](hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
                ctx->app->managers->data->release_listener();
                return 0;
            },
            nullptr);
        // Static storage lets the handler below use the table without capturing it.
        static const hm_arg_desc_t kFocusArgs[] = {
            {0, "min", "4s1"}, {1, "max", "4s1"}, {2, "direction", "1s0"}, {0, nullptr, nullptr}};
        // One handler serves three actions and tells them apart by the action name it is called
        // with.
        auto focus = [](hm_action_context_t* ctx, const char* type, hm_arg_map_t* args, void*) {
            screenmgr* sm = manager_of(ctx);
            if (!sm)
                return 0;
            arg_values v = parse_args(ctx, args, kFocusArgs);
            // A bound that was not given becomes -1, which in_range treats as open.
            const int32_t min = v.number.count(0) ? v.number[0] : -1;
            const int32_t max = v.number.count(1) ? v.number[1] : -1;
            if (strcmp(type, "hma.screen.focus.next") == 0) {
                sm->focus_step(min, max, 1);
            } else if (strcmp(type, "hma.screen.focus.prev") == 0) {
                sm->focus_step(min, max, -1);
            } else {
                static const char* const names[] = {"up", "down", "left", "right"};
                int dir = 0;
                // The position in names is the direction code focus_direction expects. A missing
                // or unknown word leaves 0, which is "up".
                for (int i = 0; i < 4; ++i)
                    dir = v.text.count(2) && v.text[2] == names[i] ? i : dir;
                sm->focus_direction(min, max, dir);
            }
            return 0;
        };
        am->add_action("hma.screen.focus.next", focus, nullptr);
        am->add_action("hma.screen.focus.prev", focus, nullptr);
        am->add_action("hma.screen.focus.direction", focus, nullptr);
        am->add_action(
            "hma.screen.focus.set",
            [](hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
                static const hm_arg_desc_t kSetArgs[] = {
                    {0, "control", "1s0"}, {1, "index", "4s1"}, {0, nullptr, nullptr}};
                screenmgr* sm = manager_of(ctx);
                if (!sm)
                    return 0;
                arg_values v = parse_args(ctx, args, kSetArgs);
                if (!sm->current_) {
                    hme_app_log(ctx->app, 0, "ACTION: No Current screen unable to set focus [%s]",
                                v.text.count(0) ? v.text[0].c_str() : "");
                    return 0;
                }
                const int32_t index = v.number.count(1) ? v.number[1] : -1;
                hm_control_t* found = nullptr;
                // An index wins over a control name. The list is sorted, and of several controls
                // sharing an index the first is kept; an explicit -1 counts as not given.
                if (index != -1) {
                    for (hm_control_t* c : sm->focus_list_)
                        found = !found && static_cast<int32_t>(c->focus_index) == index ? c : found;
                } else if (v.text.count(0)) {
                    found = hm_application_find_control(ctx->app, v.text[0].c_str(), nullptr);
                }
                // The name lookup goes through the whole application, so the control may belong to
                // another screen. Only one in the current focus list may receive the focus.
                if (found && std::find(sm->focus_list_.begin(), sm->focus_list_.end(), found) !=
                                 sm->focus_list_.end())
                    sm->screen_set_focus(found);
                return 0;
            },
            nullptr);
    }
    if (hm_timermgr_t* tm = app->managers->timer) {
        timer_ = tm->create(
            [](hm_timer_t*, void* data, uint32_t) -> int {
                auto* sm = static_cast<screenmgr*>(data);
                // The change may have ended since the timer was set, so trans_ is read afresh at
                // each tick.
                transition_t* t = sm->trans_.get();
                // Ticks 0 to limit still send, one more than the duration needs, so that a timer
                // running slightly early still reaches the event that ends the fade.
                if (!t || t->ticks > t->limit)
                    return 1;
                ++t->ticks;
                // Only an event is sent from here; drawing and ending the fade are left to
                // on_transition.
                sm->send("transition", nullptr, nullptr, nullptr, 0, false);
                return 0;
            },
            nullptr, this);
    }
    io->add_listener("hme.internalinit", on_internalinit, this);
    io->add_listener(kRedraw, on_redraw, this);
    io->add_listener("hme.init", on_init, this);
    io->add_listener("transition", on_transition, this);
    if (flags_ & SM_SWCURSOR)
        io->add_listener("hme.motion", on_motion, this);
    return 0;
}

// Undoes init. Listeners and actions go first so that no event reaches a manager that is half
// taken down; then the timer, the change in progress, the screen and the cursor follow.
void screenmgr::fini() {
    if (hm_iomgr_t* io = io_of(app_)) {
        io->rem_listener(on_internalinit, this);
        io->rem_listener(on_redraw, this);
        io->rem_listener(on_init, this);
        io->rem_listener(on_transition, this);
        io->rem_listener(on_motion, this);
    }
    if (app_ && app_->managers && app_->managers->data)
        app_->managers->data->rem_listener(on_data, this);
    if (app_ && app_->managers && app_->managers->action) {
        for (const char* a :
             {"hma.screen", "hma.screen.fade", "hma.screen.hold", "hma.screen.release",
              "hma.screen.focus.next", "hma.screen.focus.prev", "hma.screen.focus.direction",
              "hma.screen.focus.set"})
            app_->managers->action->rem_action(a);
    }
    if (timer_)
        hm_timer_destroy(timer_);
    timer_ = nullptr;
    // The surfaces must be given back through the render manager before the record that holds the
    // only pointers to them goes.
    if (trans_)
        fade_free(trans_.get());
    trans_.reset();
    if (current_)
        hm_screen_detach(rm_, current_);
    current_ = nullptr;
    focus_ = nullptr;
    focus_list_.clear();
    // The surface goes before its pixels, because it was made over that memory.
    if (cursor_ && rm_)
        rm_->surface_free(cursor_);
    cursor_ = nullptr;
    cursor_px_.reset();
}

// Frees a screen and drops what points to it. The current screen is detached while its controls
// still exist, and the focus pointers into it are cleared; render then does nothing until another
// screen is shown.
void screenmgr::screen_free(hm_screen_t* screen) {
    if (!screen)
        return;
    if (current_ == screen) {
        hm_screen_detach(rm_, screen);
        current_ = nullptr;
        focus_ = nullptr;
        focus_list_.clear();
    }
    // The default name goes with its screen, so a later "hme.init" does not look for a screen that
    // has been freed.
    if (app_ && app_->default_screen && screen->name &&
        strcmp(app_->default_screen, screen->name) == 0) {
        free(app_->default_screen);
        app_->default_screen = nullptr;
    }
    hm_screen_free(screen);
}

// Gives the position of the first instance, from the bottom, that shows the layer on the current
// screen, or 0, 0 when none does. The scroll offset is not included.
void screenmgr::screen_get_layer_translation(hm_layer_t* layer, int* x, int* y) {
    *x = *y = 0;
    for (int32_t i = 0; current_ && layer && i < hm_darray_size(current_->instances); ++i) {
        hm_layer_instance_t* li = item<hm_layer_instance_t>(current_->instances, i);
        if (li->layer == layer) {
            *x = li->x;
            *y = li->y;
            return;
        }
    }
}

void screenmgr::send(const char* name, const char* target, const char* format, const void* data,
                     uint32_t size, bool queue) {
    hm_iomgr_t* io = io_of(app_);
    if (!io)
        return;
    // Without data the size is forced to 0, so a receiver cannot be told of bytes that are not
    // there. The cast is needed only because the event's data pointer is not const.
    _hm_event ev{name, target, format, 0, data ? size : 0, const_cast<void*>(data)};
    if (queue)
        io->queue_event(&ev);
    else
        io->trigger_event(&ev);
}

// Of several calls before the event is handled, only the first queues one: exchange returns the
// old value and sets the new one in a single step.
void screenmgr::post_redraw() {
    if (posted_.exchange(true))
        return;
    hm_iomgr_t* io = io_of(app_);
    _hm_event ev{kRedraw, nullptr, kRedrawFormat, 0, 0, nullptr};
    // When the event could not be queued the mark is taken back; otherwise no later call would try
    // again and redraws would stop.
    if (!io || io->queue_event(&ev) != 0)
        posted_ = false;
}

// Flag bit 1 asks for a frame with display start and update, bit 2 for the whole model, so 3 shows
// a screen anew. A given screen becomes current but must already be attached. Returns -1 only for
// a screen without layers.
int screenmgr::render(hm_screen_t* screen, uint32_t flags) {
    bool changed = false;
    if (screen && screen != current_) {
        // The very first screen does not count as changed, since there was none before it. Its
        // focus list is built by the closing transition_events call instead.
        changed = current_ &&
                  (!current_->name || !screen->name || strcmp(current_->name, screen->name) != 0);
        current_ = screen;
    }
    if (!current_ || !rm_)
        return 0;
    if (hm_darray_size(current_->instances) == 0) {
        hme_app_log(app_, 1, "Transition to a screen (%s) with no layers",
                    current_->name ? current_->name : "");
        return -1;
    }
    const uint64_t start = hm_snapshot_time();
    ++passes_;
    // Bit 2 has the same value as HM_RENDER_ALL and is passed through unchanged.
    uint32_t pass = (flags & 2) | (draw_mode_ == 2 ? HM_RENDER_ALL : 0);
    if (flags_ & SM_OVERLAY)
        pass |= HM_RENDER_OVERLAY;
    if (!(flags & 1))
        pass |= HM_RENDER_NO_FRAME;
    const hm_screen_sprite_t cursor{cursor_, cursor_rect()};
    if (hm_screen_render_frame(rm_, current_, pass, pending_.data(),
                               static_cast<uint32_t>(pending_.size()),
                               (flags_ & SM_SWCURSOR) && cursor_ ? &cursor : nullptr) > 0)
        ++frames_;
    // Emptied whatever the pass returned, so areas are not carried over to the next one.
    pending_.clear();
    if (changed) {
        build_focus(nullptr);
    } else if (current_->flags & SCREEN_REFOCUS) {
        // The flag is cleared before the rebuild, and the focused control is kept if it is still
        // in the list.
        current_->flags &= ~SCREEN_REFOCUS;
        build_focus(focus_);
    }
    const uint64_t now = hm_snapshot_time();
    // Milliseconds for the whole pass, including the collection of changes and a rebuild of the
    // focus list.
    display_time_ = static_cast<int32_t>(now - start);
    if (flags_ & SM_FPS) {
        ++win_frames_;
        if (win_start_ == 0)
            win_start_ = start;
        win_render_ += display_time_;
        const uint64_t window = now - win_start_;
        // A window closes after at least one second and only with some drawing time, which also
        // keeps the second division from dividing by zero. 50 passes in 1000 ms that took 200 ms
        // together give 50 screen fps and 250 render fps.
        if (window >= 1000 && win_render_ > 0) {
            screen_fps_ = static_cast<uint32_t>(win_frames_ * 1000ull / window);
            render_fps_ =
                static_cast<uint32_t>(win_frames_ * 1000ull / static_cast<uint64_t>(win_render_));
            hme_app_log(app_, 5, "Screen FPS: %d (%d frames in %d seconds)",
                        static_cast<int>(screen_fps_), static_cast<int>(win_frames_),
                        static_cast<int>(window / 1000));
            hme_app_log(app_, 5, "Render FPS: %d (%d frames in %d seconds)",
                        static_cast<int>(render_fps_), static_cast<int>(win_frames_),
                        static_cast<int>(win_render_ / 1000));
            win_frames_ = 0;
            win_start_ = 0;
            win_render_ = 0;
            char text[16];
            snprintf(text, sizeof text, "%d", static_cast<int>(screen_fps_));
            // The entry was created as an owned one, so it is given a heap copy and not the local
            // buffer.
            hm_application_set_data(app_, "grd_fps", "1s0", strdup(text));
        }
    }
    if (flags_ & SM_REDRAW_COMPLETE)
        send("hme.redraw.complete", nullptr, nullptr, nullptr, 0, false);
    return 0;
}

// The display is set up by its owner; the manager shows the default screen once it knows a
// hardware layer it may use.
void screenmgr::on_internalinit(hm_iomgr_t* io, _hm_event*, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    // The listener removes itself, so this start-up step runs once.
    io->rem_listener(on_internalinit, sm);
    // Excluding number 0 leaves no usable layer: "hme.init" is then not sent from here, and the
    // default screen is not shown.
    if (std::find(sm->excluded_.begin(), sm->excluded_.end(), 0) != sm->excluded_.end()) {
        hme_app_log(sm->app_, 0, "No layers available for use");
        return;
    }
    sm->excluded_.clear();
    sm->send("hme.init", nullptr, nullptr, nullptr, 0, false);
}

// Shows the default screen in the order of any change: "pre" events with the attaching of the
// controls, a full frame, then "post" events with the building of the focus list. A missing or
// empty screen is logged and nothing is shown.
void screenmgr::on_init(hm_iomgr_t*, _hm_event*, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    hm_application_t* app = sm->app_;
    const char* name = app->default_screen ? app->default_screen : "";
    hm_screen_t* s = hm_application_find_screen(app, name);
    if (!s || hm_darray_size(s->instances) == 0) {
        hme_app_log(app, 0, "No default screen found [%s] in model", name);
        return;
    }
    if (sm->current_ == s)
        return;  // already shown
    sm->transition_events(s->name, nullptr, 0);
    sm->render(s, 3);
    sm->transition_events(s->name, nullptr, 1);
}

// The payload names the area to redraw; a zero size, or a payload too short to hold the four
// values, redraws the whole model rather than reading past it.
void screenmgr::on_redraw(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    // Lowered before drawing, so that a request made while render runs queues a new event instead
    // of being lost.
    sm->posted_ = false;
    if (ev->data) {
        hm_rect_t area = whole(sm->app_);
        // Corners are inclusive: x 10, y 20, width 100 and height 50 become 10, 20, 109, 69.
        if (ev->size >= 16) {
            const auto* p = static_cast<const uint8_t*>(ev->data);
            const int32_t x = hm_value_load<int32_t>(p), y = hm_value_load<int32_t>(p + 4);
            const uint32_t w = hm_value_load<uint32_t>(p + 8), h = hm_value_load<uint32_t>(p + 12);
            if (w != 0 && h != 0)
                area = hm_rect_t{static_cast<int16_t>(x), static_cast<int16_t>(y),
                                 static_cast<int16_t>(x + static_cast<int32_t>(w) - 1),
                                 static_cast<int16_t>(y + static_cast<int32_t>(h) - 1)};
        }
        sm->pending_.push_back(area);
    }
    if (sm->trans_) {
        sm->trans_->refresh = true;  // drawn once the change is over
        return;
    }
    // Bit 2 is left out, so only the gathered areas and what the model reports as changed are
    // redrawn.
    sm->render(nullptr, 1);
}

// A control's "grd_zindex" moves it within its layer's (or group's) list, stacked by z-index.
// Data listeners run on the thread that made the change; the lists are re-stacked on the
// engine's loop task, which is the one that walks them.
void screenmgr::on_data(hm_datamgr_t*, const char** keys, int32_t count, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    struct work {
        screenmgr* sm;
        std::vector<std::string> keys;
    };
    // The keys are copied because the callback runs later. A failed allocation drops the request
    // without an exception reaching the data manager.
    auto* w = new (std::nothrow) work{sm, {}};
    if (!w)
        return;
    for (int32_t i = 0; i < count; ++i) {
        if (keys[i] && strstr(keys[i], ".grd_zindex"))
            w->keys.emplace_back(keys[i]);
    }
    hm_iomgr_t* io = io_of(sm->app_);
    // Ownership passes to the callback only when queueing succeeds, and its unique_ptr frees the
    // work there. In the other cases it is deleted here.
    if (w->keys.empty() || !io ||
        io->queue_callback(
            [](hm_iomgr_t*, void* arg) {
                std::unique_ptr<work> w(static_cast<work*>(arg));
                w->sm->restack(w->keys);
            },
            w) != 0)
        delete w;
}

void screenmgr::restack(const std::vector<std::string>& keys) {
    screenmgr* sm = this;
    bool moved = false;
    for (const std::string& key : keys) {
        void* owner = nullptr;
        void* object = nullptr;
        if (find_internal_key_owner(sm->app_, key.c_str(), &owner, &object) != 0 || !object)
            continue;
        const uint32_t type = hm_object_type(object);
        if (type != HM_OBJ_CONTROL && type != HM_OBJ_GROUP && type != HM_OBJ_TABLE)
            continue;
        auto* c = static_cast<hm_control_t*>(object);
        // A control stacked inside a group is ordered among the group's children, any other among
        // its layer's controls. One that has neither list is skipped.
        hm_darray* list = c->parent && c->parent->type == HM_OBJ_GROUP ? c->parent->children
                          : c->layer                                   ? c->layer->controls
                                                                       : nullptr;
        if (!list)
            continue;
        std::vector<hm_control_t*> before;
        for (int32_t k = 0; k < hm_darray_size(list); ++k)
            before.push_back(item<hm_control_t>(list, k));
        std::vector<hm_control_t*> after = before;
        // Equal z-indexes fall back to the order of creation, so a control set back to its old
        // index returns to its old place. With A, B, C created in this order and indexes 0, 5, 0
        // the result is A, C, B.
        std::stable_sort(after.begin(), after.end(), [](hm_control_t* a, hm_control_t* b) {
            return a->zindex != b->zindex ? a->zindex < b->zindex
                                          : a->creation_order < b->creation_order;
        });
        if (after == before)
            continue;  // the same stacking: nothing to redraw
        // The same pointers go back in a new order, so the array keeps its length and its storage
        // can be overwritten in place.
        memcpy(hm_darray_items(list), after.data(), after.size() * sizeof(hm_control_t*));
        if (hm_control_visible(c)) {
            hm_rect_t r{};
            hm_control_get_screen_rect(sm, c, &r);
            sm->pending_.push_back(r);
        }
        moved = true;
    }
    // During a change nothing is queued; the refresh mark makes transition_fini draw the target
    // once more.
    if (moved && sm->current_) {
        if (sm->trans_)
            sm->trans_->refresh = true;
        else
            sm->post_redraw();
    }
}

// Hits from the top instance down; in each, the controls from the top down (a group's children
// before the group, a table's cell before the table), then the instance. An opaque control ends
// the walk of its layer and an opaque hit or instance ends the walk.
int screenmgr::screen_hit_test(hm_screen_t* screen, int x, int y, hm_darray* hits,
                               const char* event) {
    hm_screen_t* s = screen ? screen : current_;
    // During a change the old screen's controls may already be detached, so nothing is reported as
    // hit.
    if (!s || !hits || (flags_ & SM_CHANGING) || hm_darray_size(s->instances) == 0)
        return 0;
    int count = 0;
    auto add = [&](void* o) {
        // The array's elements are pointers, so it is given the address of the pointer and not the
        // object itself.
        hm_darray_add(hits, &o, -1);
        ++count;
    };
    for (int32_t i = hm_darray_size(s->instances) - 1; i >= 0; --i) {
        hm_layer_instance_t* li = item<hm_layer_instance_t>(s->instances, i);
        hm_layer_instance_check_dirty(li);
        if (!li->layer || !shown(li))
            continue;
        // Both edges count: a point on the right edge still belongs to the instance.
        if (x < li->x || x > li->x + li->layer->width || y < li->y || y > li->y + li->layer->height)
            continue;
        bool opaque_hit = false;
        // Held in a std::function because it calls itself for groups. The point is relative to the
        // owner of the list: for (130, 75), a layer at (100, 50) and a group at (10, 5), the
        // group's children are tested with (20, 20).
        std::function<bool(hm_darray*, int, int)> walk = [&](hm_darray* list, int px,
                                                             int py) -> bool {
            bool any = false;
            // opaque_hit is shared by the nested walks, so an opaque child also stops the walk of
            // the lists around its group.
            for (int32_t k = hm_darray_size(list) - 1; k >= 0 && !opaque_hit; --k) {
                hm_control_t* c = item<hm_control_t>(list, k);
                if (!hm_control_visible(c) || !c->active)
                    continue;
                if (c->type == HM_OBJ_GROUP) {
                    // A group is never hit by its own area, only through a child, and it is added
                    // after that child.
                    if (c->children && walk(c->children, px - c->rect.x1, py - c->rect.y1)) {
                        add(c);
                        any = true;
                    }
                    continue;
                }
                if (!hm_control_hit(c, event, px, py, li->xoffset, li->yoffset))
                    continue;
                if (c->type == HM_OBJ_TABLE) {
                    // The table's coordinates carry the scroll offset the control's rectangle
                    // was moved by.
                    if (hm_control_t* cell =
                            hm_table_hit(c, event, px - li->xoffset, py - li->yoffset, 0))
                        add(cell);
                }
                add(c);
                any = true;
                if (c->opaque)
                    opaque_hit = true;
            }
            return any;
        };
        walk(li->layer->controls, x - li->x, y - li->y);
        // A point within the instance's bounds reports the instance and its layer even when no
        // control was hit there.
        add(li);
        add(li->layer);
        if (opaque_hit || (li->flags & (1u << 3)))
            break;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Focus

int screenmgr::screen_set_focus(hm_control_t* c) {
    // Null asks for the first focusable control in index order; without one the focus is cleared
    // and -1 returned. A given control that cannot take the focus is refused and the present focus
    // stays.
    if (!c) {
        for (hm_control_t* f : focus_list_) {
            if (focusable(f)) {
                c = f;
                break;
            }
        }
        if (!c) {
            focus_ = nullptr;
            return -1;
        }
    } else if (!focusable(c)) {
        return -1;
    }
    // Focusing the same control again sends no events.
    if (c == focus_)
        return 0;
    if (focus_)
        send("hme.lostfocus", control_key(focus_).c_str(), nullptr, nullptr, 0, true);
    // Set between the two events: the first needs the old control for its target, the second names
    // the new one. Both are queued, the loss ahead of the gain.
    focus_ = c;
    send("hme.gotfocus", control_key(c).c_str(), nullptr, nullptr, 0, true);
    return 0;
}

// Gathers the focus lists of the layers that are not hidden on the current screen. keep is only
// compared with what is found there, not read, until it has turned up in one of them.
void screenmgr::build_focus(hm_control_t* keep) {
    focus_list_.clear();
    bool keep_shown = false;
    for (int32_t i = 0; current_ && i < hm_darray_size(current_->instances); ++i) {
        hm_layer_instance_t* li = item<hm_layer_instance_t>(current_->instances, i);
        if (!li->layer || !li->layer->focus_list || (li->flags & HM_LI_HIDDEN))
            continue;
        for (int32_t k = 0; k < hm_darray_size(li->layer->focus_list); ++k) {
            hm_control_t* c = item<hm_control_t>(li->layer->focus_list, k);
            focus_list_.push_back(c);
            keep_shown = keep_shown || c == keep;
        }
    }
    // The sort is stable, so controls with equal indexes keep the order of their instances from
    // the bottom up.
    std::stable_sort(focus_list_.begin(), focus_list_.end(), [](hm_control_t* a, hm_control_t* b) {
        return a->focus_index < b->focus_index;
    });
    screen_set_focus(keep_shown ? keep : nullptr);
}

// Moves the focus to the next control in the direction of step (1 or -1) that is focusable and in
// range, going round the ends of the list. Returns null and leaves the focus when there is no
// other candidate.
hm_control_t* screenmgr::focus_step(int32_t min, int32_t max, int step) {
    const int n = static_cast<int>(focus_list_.size());
    if (n == 0)
        return nullptr;
    int pos = -1;
    for (int i = 0; i < n; ++i)
        pos = focus_list_[i] == focus_ ? i : pos;
    // Without a focused control the walk starts just outside the list: forward from n - 1, so the
    // first one tried is 0, and backward from 0, so the first is n - 1.
    if (pos < 0)
        pos = step > 0 ? n - 1 : 0;
    for (int k = 1; k <= n; ++k) {
        // The remainder of a negative number is negative in C++, hence the second addition: from 0
        // with step -1 in a list of 4, -1 becomes 3.
        hm_control_t* c = focus_list_[((pos + step * k) % n + n) % n];
        if (c == focus_)
            return nullptr;  // round the list without another candidate
        if (focusable(c) && in_range(c, min, max)) {
            screen_set_focus(c);
            return c;
        }
    }
    return nullptr;
}

// Moves the focus to the nearest control on the asked side of the focused one. Nothing happens
// when nothing has the focus or no control lies on that side; there is no wrapping.
void screenmgr::focus_direction(int32_t min, int32_t max, int direction) {
    if (!current_ || !focus_)
        return;
    // Screen position of the top left corner: the rectangle is relative to the parent group, if
    // there is one, and then to the layer's position.
    auto position = [this](const hm_control_t* c, int* x, int* y) {
        *x = c->rect.x1;
        *y = c->rect.y1;
        if (c->parent && c->parent->type == HM_OBJ_GROUP) {
            *x += c->parent->rect.x1;
            *y += c->parent->rect.y1;
        }
        int lx = 0, ly = 0;
        screen_get_layer_translation(c->layer, &lx, &ly);
        *x += lx;
        *y += ly;
    };
    auto centre = [&](const hm_control_t* c, int* x, int* y) {
        position(c, x, y);
        *x += (c->rect.x2 - c->rect.x1 + 1) / 2;
        *y += (c->rect.y2 - c->rect.y1 + 1) / 2;
    };
    int fx, fy, fcx, fcy;
    position(focus_, &fx, &fy);
    centre(focus_, &fcx, &fcy);
    hm_control_t* best = nullptr;
    int best_score = 0;
    for (hm_control_t* c : focus_list_) {
        if (c == focus_ || !focusable(c) || !in_range(c, min, max))
            continue;
        int x, y;
        position(c, &x, &y);
        // The side is judged by the top left corners, the distance below by the centres. A control
        // level with the focused one is not above or below it.
        const bool side = direction == 0   ? y < fy
                          : direction == 1 ? y > fy
                          : direction == 2 ? x < fx
                                           : x > fx;
        if (!side)
            continue;
        int cx, cy;
        centre(c, &cx, &cy);
        const int dx = std::abs(cx - fcx), dy = std::abs(cy - fcy);
        const int score = dx + dy - std::min(dx, dy) / 2;
        // Strictly smaller, so of equally near controls the one with the lower place in the focus
        // list wins.
        if (!best || score < best_score) {
            best = c;
            best_score = score;
        }
    }
    if (best)
        screen_set_focus(best);
}

// ---------------------------------------------------------------------------------------------
// Screen changes

void screenmgr::transition_events(const char* shown_name, const char* hidden_name, int phase) {
    if (phase != 0 && phase != 1) {
        hme_app_log(app_, 0, "Invalid transition type");
        return;
    }
    if (phase == 0) {
        if (focus_)
            send("hme.lostfocus", control_key(focus_).c_str(), nullptr, nullptr, 0, false);
        focus_ = nullptr;
        // Raised before the "pre" events go out, so an action run by one of them cannot start a
        // second change.
        flags_ |= SM_CHANGING;
    } else {
        build_focus(nullptr);
        // Lowered before the "post" events, so that their handlers may already start the next
        // change.
        flags_ &= ~SM_CHANGING;
    }
    // The size includes the terminating zero, so the payload can be read as a C string.
    if (shown_name)
        send(phase == 0 ? "hme.screenshow.pre" : "hme.screenshow.post", shown_name, "1s0 name",
             shown_name, static_cast<uint32_t>(strlen(shown_name) + 1), false);
    if (hidden_name)
        send(phase == 0 ? "hme.screenhide.pre" : "hme.screenhide.post", hidden_name, "1s0 name",
             hidden_name, static_cast<uint32_t>(strlen(hidden_name) + 1), false);
    if (phase == 0) {
        // The old screen must be detached before the new one is attached. A layer on both screens
        // loses its realized flag in the first step and gets it back in the second; the other way
        // round it would end up unrealized.
        if (current_)
            hm_screen_detach(rm_, current_);
        hm_screen_t* s = shown_name ? hm_application_find_screen(app_, shown_name) : nullptr;
        if (s && hm_darray_size(s->instances) > 0) {
            hm_screen_attach(rm_, s);
            // The arrow is made when the first screen is attached and then kept for later ones.
            if ((flags_ & SM_SWCURSOR) && !cursor_)
                cursor_create();
        }
    }
}

void screenmgr::cursor_create() {
    cursor_px_.reset(new (std::nothrow) uint32_t[kCursorW * kCursorH]);
    if (cursor_px_) {
        cursor_pixels(cursor_px_.get());
        // A row takes 11 * 4 = 44 bytes, with no padding between rows.
        cursor_ = rm_ ? rm_->surface_create_from(cursor_px_.get(), kCursorW, kCursorH, kCursorW * 4,
                                                 HM_FORMAT_ARGB8888)
                      : nullptr;
    }
    if (!cursor_) {
        cursor_px_.reset();
        // Turning the option off keeps later changes from trying again and makes on_motion ignore
        // the pointer.
        flags_ &= ~SM_SWCURSOR;
    }
}

// Worked out in 32 bits and kept within the rectangle's range: a position near the edge of it
// cannot wrap the arrow's far corner round to the other side.
hm_rect_t screenmgr::cursor_rect() const {
    // At x = 32760 the right edge would be 32770, which wraps to -32766 in 16 bits; clamped it
    // stays at 32767.
    auto clamp16 = [](int v) {
        return static_cast<int16_t>(
            std::clamp(v, static_cast<int>(INT16_MIN), static_cast<int>(INT16_MAX)));
    };
    return hm_rect_t{clamp16(cursor_x_), clamp16(cursor_y_), clamp16(cursor_x_ + kCursorW - 1),
                     clamp16(cursor_y_ + kCursorH - 1)};
}

// The pointer moved: where the arrow was is drawn again and the arrow at the pointer. A payload
// too short for a pointer event is not read; during a screen change the arrow stays.
void screenmgr::on_motion(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    if (!(sm->flags_ & SM_SWCURSOR) || (sm->flags_ & SM_CHANGING) || !ev->data || ev->size < 20)
        return;
    hm_pointer_event_t p{};
    hm_pointer_event_unpack(static_cast<const unsigned char*>(ev->data), &p);
    // Only the old place has to be marked, and before the position changes: the pass lays the
    // arrow at its new place over any frame that draws something.
    sm->pending_.push_back(sm->cursor_rect());
    sm->cursor_x_ = p.x;
    sm->cursor_y_ = p.y;
    sm->post_redraw();
}

// Checks the arguments and starts a change to the named screen. Returns 0 once the change has
// begun, or -1 with nothing altered when one is already running, no screen is shown, or the target
// is missing, empty or already current.
int screenmgr::transition_start(hm_action_context_t* ctx, hm_arg_map_t* args, bool fade) {
    if (!current_ || (flags_ & SM_CHANGING))
        return -1;
    static const hm_arg_desc_t kArgs[] = {
        {0, "screen", "1s0"},   {1, "rate", "1s0"},   {2, "frames", "4u1"}, {4, "fps", "4u1"},
        {3, "duration", "4u1"}, {5, "layers", "1s0"}, {0, nullptr, nullptr}};
    arg_values v = parse_args(ctx, args, kArgs);
    // make_unique value-initializes the record, so members without an initializer, such as fps,
    // start and refresh, begin as zero or false.
    auto t = std::make_unique<transition_t>();
    t->sm = this;
    t->fade = fade;
    if (v.number.count(2)) {
        hme_app_log(app_, 1,
                    "ScreenMgr: Using depricated *frames* in a transition, use *fps* instead");
        t->fps = static_cast<uint32_t>(v.number[2]);
    }
    // Read after "frames", so "fps" wins when both are given.
    if (v.number.count(4))
        t->fps = static_cast<uint32_t>(v.number[4]);
    t->duration = v.number.count(3) ? static_cast<uint32_t>(v.number[3]) : 0;
    t->delta = v.text.count(5) && v.text[5] == "delta";
    if (!v.text.count(0)) {
        hme_app_log(app_, 1, "Transition to NULL screen");
        return -1;
    }
    t->target_name = v.text[0];
    t->target = hm_application_find_screen(app_, t->target_name.c_str());
    if (!t->target || hm_darray_size(t->target->instances) == 0) {
        hme_app_log(app_, 1, "Transition to invalid screen");
        return -1;
    }
    if (t->target == current_)
        return -1;
    t->old_name = current_->name ? current_->name : "";
    t->rate = v.text.count(1) ? v.text[1] : "linear";
    hm_modelmgr_t* mm = app_->managers->model;
    t->tween = mm ? mm->tween_get(t->rate.c_str()) : nullptr;
    // An unknown rate name falls back to linear. Without a model manager the tween stays null and
    // fade_frame computes a linear course itself.
    if (!t->tween && mm)
        t->tween = mm->tween_get("linear");
    // Stored before the first event goes out: a redraw arriving from now on finds trans_ set and
    // only marks it for refresh.
    trans_ = std::move(t);
    // A fade that is not animated (no duration or no timer) shows the target at once.
    const bool animated = fade && timer_ && trans_->duration != 0;
    // The old picture has to be taken here, because the next call detaches the current screen's
    // controls. A change that is not animated needs no picture and passes.
    const bool pictured = !animated || fade_fill_old(trans_.get()) == 0;
    transition_events(trans_->target_name.c_str(), trans_->old_name.c_str(), 0);
    // A fade whose old picture failed still ends on the target, shown at once; transition_fini
    // frees whatever surfaces were made.
    if (!pictured) {
        hme_app_log(app_, 1, "ScreenMgr: Unable to initialize transition");
        render(trans_->target, 3);
        transition_fini();
        return 0;
    }
    app_->managers->io->trigger_callback(
        [](hm_iomgr_t*, void* data) {
            auto* sm = static_cast<screenmgr*>(data);
            transition_t* t = sm->trans_.get();
            if (!t)
                return;
            if (!t->fade || !sm->timer_ || t->duration == 0) {
                sm->render(t->target, 3);
                sm->transition_fini();
                return;
            }
            // Possible only now: the target's controls were attached by the opening
            // transition_events call.
            if (sm->fade_fill_new(t) != 0) {
                hme_app_log(sm->app_, 1, "ScreenMgr: Unable to initialize transition");
                sm->render(t->target, 3);
                sm->transition_fini();
                return;
            }
            // A rate of 0 takes the application's frame rate; one above 1000 still gives a
            // period of 1 ms (a period of 0 would divide the frame limit by zero).
            uint32_t fps = t->fps;
            if (fps == 0)
                fps = sm->app_->frame_rate > 0 ? static_cast<uint32_t>(sm->app_->frame_rate) : 60;
            t->period = std::max(1u, 1000u / fps);
            // Rounded up, so the last partial period counts. At 60 fps the period is 16 ms, and a
            // fade of 500 ms gets (500 + 15) / 16 = 32 periods.
            t->limit = (t->duration + t->period - 1) / t->period;
            t->ticks = t->frames = 0;
            // The clock starts after both pictures are composed, so the time that took does not
            // shorten the visible fade.
            t->start = hm_snapshot_time();
            hm_timer_set(sm->timer_, t->period, t->period);
        },
        this);
    return 0;
}

namespace {

bool same_place(const hm_layer_instance_t* a, const hm_layer_instance_t* b) {
    return a->layer == b->layer && a->x == b->x && a->y == b->y && a->xoffset == b->xoffset &&
           a->yoffset == b->yoffset;
}

// The number of instance pairs alike from the bottom (step 1) or the top (step -1) of both
// screens, when a pair that differs ends the run; -1 when there is none or nothing differs.
int32_t unchanged(hm_screen_t* a, hm_screen_t* b, int step) {
    // For [A, B, D] and [A, C, D] both directions give 1. When one screen's list runs out without
    // a difference the result is -1, and nothing is treated as shared at that end.
    const int32_t na = hm_darray_size(a->instances), nb = hm_darray_size(b->instances);
    for (int32_t k = 0; k < std::min(na, nb); ++k) {
        const int32_t ia = step > 0 ? k : na - 1 - k, ib = step > 0 ? k : nb - 1 - k;
        if (!same_place(item<hm_layer_instance_t>(a->instances, ia),
                        item<hm_layer_instance_t>(b->instances, ib)))
            return k > 0 ? k : -1;
    }
    return -1;
}

}  // namespace

// Draws the current screen's part of a fade into surfaces and needs its controls still attached.
// It also settles the shared counts, which fade_fill_new relies on, so it has to run first. On
// failure the surfaces made so far stay in the record for fade_free.
int screenmgr::fade_fill_old(transition_t* t) {
    if (!rm_)
        return -1;
    if (t->delta) {
        t->bottom = unchanged(t->target, current_, 1);
        t->top = unchanged(t->target, current_, -1);
    }
    const int32_t n = hm_darray_size(current_->instances);
    // Leaves out the shared layers at both ends. Of 5 instances with one shared at the bottom and
    // one at the top, 1 to 3 are faded; with counts of -1 it is 0 to 4.
    const int32_t lo = std::max(t->bottom, 0), hi = n - 1 - std::max(t->top, 0);
    // Over a shared bottom the faded part is transparent where it draws nothing.
    t->surf_old = rm_->surface_create(HM_FORMAT_ARGB8888, app_->width, app_->height, 0,
                                      lo == 0 ? HM_SURFACE_OPAQUE : 0);
    if (!t->surf_old || hm_screen_flatten(rm_, current_, t->surf_old, lo, hi, lo == 0) != 0)
        return -1;
    if (t->bottom > 0) {
        t->surf_bottom = rm_->surface_create(HM_FORMAT_ARGB8888, app_->width, app_->height, 0,
                                             HM_SURFACE_OPAQUE);
        if (!t->surf_bottom ||
            hm_screen_flatten(rm_, current_, t->surf_bottom, 0, t->bottom - 1, true) != 0)
            return -1;
    }
    if (t->top > 0) {
        // Not opaque and drawn without a background, so the fade beneath stays visible wherever
        // the top layers paint nothing.
        t->surf_top = rm_->surface_create(HM_FORMAT_ARGB8888, app_->width, app_->height, 0, 0);
        if (!t->surf_top ||
            hm_screen_flatten(rm_, current_, t->surf_top, n - t->top, n - 1, false) != 0)
            return -1;
    }
    return 0;
}

int screenmgr::fade_fill_new(transition_t* t) {
    const int32_t n = hm_darray_size(t->target->instances);
    // The shared counts run from each screen's own ends, so they apply to the target with its own
    // number of instances.
    const int32_t lo = std::max(t->bottom, 0), hi = n - 1 - std::max(t->top, 0);
    t->surf_new = rm_->surface_create(HM_FORMAT_ARGB8888, app_->width, app_->height, 0,
                                      lo == 0 ? HM_SURFACE_OPAQUE : 0);
    if (!t->surf_new || hm_screen_flatten(rm_, t->target, t->surf_new, lo, hi, lo == 0) != 0)
        return -1;
    return 0;
}

void screenmgr::fade_free(transition_t* t) {
    // Each pointer is cleared after the surface is freed, so a second call, as at the end of a
    // fade, finds nothing left to free.
    for (hm_surface_t** s : {&t->surf_new, &t->surf_old, &t->surf_bottom, &t->surf_top}) {
        if (*s && rm_)
            rm_->surface_free(*s);
        *s = nullptr;
    }
    t->bottom = t->top = -1;
}

// One frame of a fade: the shared bottom, the old picture, the new one over it at the fade's
// alpha, the shared top.
void screenmgr::fade_frame(transition_t* t, uint64_t elapsed) {
    // When the display refuses a frame it is skipped and not counted; the next tick goes by the
    // elapsed time, so the fade does not fall behind.
    if (rm_->display_start() < 0)
        return;
    // Gives the new picture's alpha between 0 and 255. In the linear fallback 125 ms of 500 ms
    // give 63.75, which is cut to 63 below.
    const float a = t->tween
                        ? t->tween->fn(static_cast<int32_t>(elapsed), 0, 255.0f,
                                       static_cast<int32_t>(t->duration), t->tween->data)
                        : 255.0f * static_cast<float>(elapsed) / static_cast<float>(t->duration);
    rm_->set_translation(0, 0);
    rm_->remove_clip();
    rm_->draw_begin(nullptr);
    rm_->set_alpha(255);
    if (t->surf_bottom)
        rm_->draw_blit(t->surf_bottom, nullptr, nullptr, nullptr);
    rm_->draw_blit(t->surf_old, nullptr, nullptr, nullptr);
    // A tween may overshoot its end values, and a float outside the range of a byte must not be
    // cast to one.
    rm_->set_alpha(static_cast<uint8_t>(std::clamp(a, 0.0f, 255.0f)));
    rm_->draw_blit(t->surf_new, nullptr, nullptr, nullptr);
    // Back to full before the shared top, which is not part of the fade, and for what is drawn
    // later.
    rm_->set_alpha(255);
    if (t->surf_top)
        rm_->draw_blit(t->surf_top, nullptr, nullptr, nullptr);
    rm_->draw_end();
    rm_->display_update();
    ++t->frames;
    hme_app_log(app_, 5, "Transition time: %lld/%d Frames: %d", static_cast<long long>(elapsed),
                static_cast<int>(t->duration), static_cast<int>(t->frames));
}

void screenmgr::on_transition(hm_iomgr_t*, _hm_event*, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    transition_t* t = sm->trans_.get();
    // Such an event can find no fade in progress, and then there is nothing to draw.
    if (!t || !t->fade)
        return;
    const uint64_t elapsed = hm_snapshot_time() - t->start;
    // A third of a period early already counts as the end, so no nearly finished frame is drawn
    // just before the final one. With 16 ms and 500 ms, 494 still fades and 495 ends it.
    if (elapsed + t->period / 3 < t->duration && sm->rm_) {
        sm->fade_frame(t, elapsed);
        return;
    }
    // The timer stops first so that no tick comes in during the closing steps. The pictures are
    // then freed, and a full pass over the real controls makes the target current.
    hm_timer_set(sm->timer_, 0, 0);
    sm->fade_free(t);
    sm->render(t->target, 3);
    sm->transition_fini();
}

void screenmgr::transition_fini() {
    // Taken out of trans_ first, so redraws and handlers of the "post" events see no change in
    // progress, while the record lives on until this function returns.
    std::unique_ptr<transition_t> t = std::move(trans_);
    if (!t)
        return;
    fade_free(t.get());
    const uint64_t duration = hm_snapshot_time() - t->start;
    trans_frames_ = static_cast<int32_t>(t->frames);
    // A change that was never animated has no start time and reports a duration of 0.
    trans_duration_ = static_cast<int32_t>(t->start ? duration : 0);
    // A change within one millisecond has no rate rather than a division by zero.
    const double fps = trans_duration_ > 0 ? t->frames * 1000.0 / trans_duration_ : 0.0;
    hme_app_log(app_, 5, "Transition: frames=%d duration=%d fps=%.2f", trans_frames_,
                trans_duration_, fps);
    // Comes after the frame and duration variables are set, so a handler of the "post" events
    // reads the figures of this change.
    transition_events(t->target_name.c_str(), t->old_name.c_str(), 1);
    if (t->refresh)
        render(t->target, 3);
}

}  // namespace

// The manager comes back unconnected: init has to succeed before it reacts to events, and the
// caller owns the object.
hm_screenmgr_t* hm_screenmgr_create() {
    return new screenmgr;
}

void hm_screen_post_redraw(hm_screenmgr_t* sm) {
    // Only the engine's own screen manager queues redraws (a test double has none).
    if (auto* own = dynamic_cast<screenmgr*>(sm))
        own->post_redraw();
}

// The cast is unchecked, so the manager must be one made by hm_screenmgr_create.
uint32_t hm_screenmgr_passes(hm_screenmgr_t* sm) {
    return static_cast<screenmgr*>(sm)->passes_;
}
// Stays behind the number of passes when passes find nothing to redraw. The same unchecked cast
// applies as for the pass count.
uint32_t hm_screenmgr_frames(hm_screenmgr_t* sm) {
    return static_cast<screenmgr*>(sm)->frames_;
}
