// The engine side of the display: the model loader of the display's engine application (the
// model file with its scripts, which answers the display's events and reports "app_init",
// "page", the menu's focus and selections on channel "hmout"), the set-up of the display when
// the engine's loop starts and the screen dump on "scrn_dump"; the end of the application
// ("app_quit") is reported from here.
//
// Also the engine's static plug-in table of the display with "BootLogo" and "tbg".
#pragma once

#include <cstdint>

struct hm_application_t;
struct hm_plugin_t;

// Registers the display's managers (render manager "dave2d", the screen manager), its plug-in
// table and the model loader for the next application the engine creates.
void display_app_prepare();
// The model loader: loads the application file (mode 0: its path) with the engine's model file
// loader. 0 on success.
int display_app_load(hm_application_t* app, int mode, const char* source);
// Sends one event on channel "hmout" (from the engine side).
void display_app_notify(const char* name, const char* format, const void* data, uint32_t size);

int hme_plugin_bootlogo(hm_plugin_t* descriptor);
int hme_plugin_tbg(hm_plugin_t* descriptor);
// The null-terminated static plug-in table: the engine's own and the display's.
const void* display_plugin_table();
