// The engine application of the display, built through the engine's model API: one screen
// "main" with the layer "page" that takes the clones of the templates ("Value", "Label", "Bar",
// "BootLogo", "tbg"), and the handlers of the events the bridge sends (controls, variables,
// values, visibility, pages, verb tables, painting, end of configuration). It reports its start
// ("app_init"), the page shown ("page") and its end ("app_quit") on channel "hmout".
//
// Also the engine's static plug-in table of the display with "BootLogo" and "tbg".
#pragma once

#include <cstdint>

struct hm_application_t;
struct hm_plugin_t;

// Registers the display's managers (render manager "dave2d", the screen manager), its plug-in
// table and the model loader for the next application the engine creates.
void display_app_prepare();
// The model loader: builds the model for the application file (mode 0: its path, which must be
// readable). 0 on success.
int display_app_load(hm_application_t* app, int mode, const char* source);
// Sends one event on channel "hmout" (from the engine side).
void display_app_notify(const char* name, const char* format, const void* data, uint32_t size);

int hme_plugin_bootlogo(hm_plugin_t* descriptor);
int hme_plugin_tbg(hm_plugin_t* descriptor);
// The null-terminated static plug-in table: the engine's own and the display's.
const void* display_plugin_table();

// Engine-side state for tests: the page shown and the number of controls made.
int32_t display_app_shownPage();
int32_t display_app_controlCount();
