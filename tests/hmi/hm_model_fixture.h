// Test fixture: an engine application whose model is built in code (the model loader's place is
// taken by a builder function), with the engine's own data, model, IO, timer and action managers,
// a recording render manager and a screen manager double with a fake hit test and focus.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_test_app.h"

using HmfBuilder = std::function<int(hm_application_t*)>;

// The screen manager double: the current screen, the focus, and the damage it was handed.
struct HmfScreen {
    hm_screen_t* current = nullptr;
    hm_control_t* focus = nullptr;
    std::vector<hm_rect_t> damage;
    int set_flags_calls = 0;
};
HmfScreen& hmf_screen();

// The hit list at (x, y): every visible instance containing the point, from the top; in each, the
// visible controls containing the point (a group's or table's children before it), then the
// instance.
void hmf_hit_test(hm_screen_t* s, int x, int y, hm_darray* hits);

// Installs the factories and the builder; creates the application (null on failure).
hm_application_t* hmf_create(const HmfBuilder& build, const std::vector<const char*>& argv = {});

// Runs the init of each plug-in entry on the application (as the application's plug-in load
// does), for models built in code that use the plug-ins' render extensions or actions.
void hmf_init_plugins(hm_application_t* app, std::initializer_list<hm_plugin_entry_t> entries);

// Model helpers.
hm_control_t* hmf_control(hm_layer_t* layer, const char* name, int x, int y, int w, int h,
                          uint32_t type = HM_OBJ_CONTROL);
// Adds the layer and shows it on a new screen "S", made current.
void hmf_show_layer(hm_application_t* app, hm_layer_t* layer);
// A screen "S", made current, showing one layer "L" with one 10 x 10 control "K" at the origin,
// on an application of width x height: the layer, and the control in *control.
hm_layer_t* hmf_one_control_screen(hm_application_t* app, int width, int height,
                                   hm_control_t** control);
void hmf_action(void* object, const char* type, const char* event,
                const std::vector<std::pair<const char*, const char*>>& args = {});

// The engine loop on its own task ("r_HMEngine").
class HmfLoop {
  public:
    explicit HmfLoop(hm_application_t* app);
    ~HmfLoop();
    // Queues the event and waits until the loop has dispatched it.
    void send(const char* target, const char* name, const char* format = nullptr,
              const void* data = nullptr, uint32_t size = 0);
    // Waits until every event queued so far has been dispatched.
    void drain();
    void stop();

  private:
    hm_application_t* app_;
    TASK_ID task_ = nullptr;
    SEM_ID started_ = nullptr;
};
