#include "display/display_app_internal.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/scrndrv.h"
#include "display/widgets/widget.h"
#include "display/widgets/widget_list.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_application.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/hm_logger.h"
#include "hmi/hm_resourcemgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screenmgr.h"
#include "hmi/model/hm_shapes.h"

namespace {

// The start of the loop: the display is set up before the screen manager's "hme.init" (queued
// by the screen manager in this same dispatch) shows the default screen.
void onInternalInit(hm_application_t* app, _hm_event*, void*) {
    if (app->managers != nullptr && app->managers->render != nullptr) {
        static_cast<dave2d_rendermgr_t*>(app->managers->render)->display_init(SCRN_W, SCRN_H, 0, 0);
    }
}

// "scrn_dump": the screen driver writes the picture shown to the file named.
void onScrnDump(hm_application_t*, _hm_event* ev, void*) {
    const auto* p = static_cast<const char*>(ev->data);
    if (p != nullptr && ev->size > 0 && memchr(p, 0, ev->size) != nullptr) {
        scrndrvDumpImg(p);
    }
}

// ---- Plug-ins ------------------------------------------------------------------------------

const hm_arg_desc_t kCommonArgs[] = {HM_REXT_COMMON_ARGS, {0, nullptr, nullptr}};

void bootlogoRender(hm_rendermgr_t*, hm_control_t*, hm_renderext_t* rext) {
    scrndrvLoadObj();
    // The frame's own list would paint over the logo.
    dave2d_skipframe(1);
    rext->changes = 0;
}

void tbgRender(hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t*) {
    hm_rect_t clip{};
    if (rm == nullptr || rm->get_clip(&clip) != 0) {
        hme_app_log(control != nullptr ? control->application : nullptr, 0,
                    "renderext_tbg_render(): panic, no valid clipping rectangle provided!");
        return;
    }
    rm->clear(&clip);
}

void noop(hm_rendermgr_t*, hm_control_t*, hm_renderext_t*) {}

struct BootLogoState {
    hm_application_t* app;
};

const hm_renderext_handler_t kBootLogo = {"BootLogo",
                                          sizeof(BootLogoState),
                                          kCommonArgs,
                                          hm_renderext_common_parse,
                                          bootlogoRender,
                                          noop,
                                          noop,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          {nullptr, nullptr}};
const hm_renderext_handler_t kTbg = {
    "tbg",   sizeof(uint32_t), kCommonArgs, hm_renderext_common_parse, tbgRender, noop, noop,
    nullptr, nullptr,          nullptr,     {nullptr, nullptr}};

void noFini(hm_application_t*, void*) {}

// The render manager of the display: the dave2d one, drawing into the display's frame buffers
// (its screen is set up at "hme.internalinit").
hm_rendermgr_t* makeRender() {
    return hm_rendermgr_create();
}

}  // namespace

int hme_plugin_bootlogo(hm_plugin_t* descriptor) {
    return widget::fill_plugin(
        descriptor, "BootLogo",
        [](hm_application_t* app, const char*, void*) {
            return widget::register_handler(app, &kBootLogo);
        },
        noFini);
}

int hme_plugin_tbg(hm_plugin_t* descriptor) {
    return widget::fill_plugin(
        descriptor, "tbg",
        [](hm_application_t* app, const char*, void*) {
            return widget::register_handler(app, &kTbg);
        },
        noFini);
}

// The static plug-in table: the engine's plug-ins, the two background plug-ins, then the
// widgets of widget_list.h in the order of their entry names. Plug-ins initialise in this order.
const hm_plugin_entry_t hme_static_plugins[] = {
    hme_plugin_animate,
    hme_plugin_circle,
    hme_plugin_hmio,
    hme_plugin_logger,
    hme_plugin_poly,
    hme_plugin_script_lua,
    hme_plugin_timer,
    hme_plugin_tbg,
    hme_plugin_bootlogo,
// clang-format off
#define DISPLAY_WIDGET_ENTRY(entry, handler, layout) entry,
    DISPLAY_WIDGETS(DISPLAY_WIDGET_ENTRY)
#undef DISPLAY_WIDGET_ENTRY
    // clang-format on
    nullptr,
};

const void* display_plugin_table() {
    return hme_static_plugins;
}

void display_app_prepare() {
    hm_manager_factories_t f = hm_application_get_manager_factories();
    f.render = makeRender;
    f.screen = hm_screenmgr_create;
    if (f.fio == nullptr) {
        f.fio = hm_fiomgr_create_file;
    }
    if (f.resource == nullptr) {
        f.resource = hm_resourcemgr_create;
    }
    hm_application_set_manager_factories(&f);
    hm_application_set_plugins(static_cast<const hm_plugin_entry_t*>(display_plugin_table()));
    hm_modelmgr_set_loader(display_app_load);
}

int display_app_load(hm_application_t* app, int mode, const char* source) {
    if (app == nullptr || mode != 0 || source == nullptr) {
        return -1;
    }
    if (ezgr_parser_load_file(app, source) != 0) {
        return -1;
    }
    // What the model cannot do itself: set up the display and dump the screen.
    hm_application_add_event_listener(app, "hme.internalinit", onInternalInit, nullptr);
    hm_application_add_event_listener(app, "scrn_dump", onScrnDump, nullptr);
    return 0;
}

void display_app_notify(const char* name, const char* format, const void* data, uint32_t size) {
    hme_io_t* w = hme_io_open("hmout", HME_IO_WRITER | HME_IO_NONBLOCK);
    if (w == nullptr) {
        return;
    }
    hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, name, format, data, size);
    if (b != nullptr) {
        hme_io_send(w, b);
        hme_io_free_buffer(b);
    }
    hme_io_close(w);
}
