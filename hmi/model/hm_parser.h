// The model file loader: turns a display model (an XML document, from a file or a text) into the
// engine's screens, layers, controls, tables, render extensions, data, actions and animations.
#pragma once

#include "platform/xml/ezxml.h"

struct hm_application_t;

// Parses the file (a host path, or a unit path on one of the unit's drives) and loads it; 0 on
// success, -1 on failure (reported in the engine log).
int ezgr_parser_load_file(hm_application_t* app, const char* path);
// Parses a copy of the text and loads it; 0 or -1.
int ezgr_parser_load_string(hm_application_t* app, const char* text);
// Builds the model from a parsed document; 0 or -1.
int hm_parser_load(hm_application_t* app, ezxml_t root);
// The parsed document of a file, read like ezgr_parser_load_file reads it (nullptr with the
// reason logged when it cannot be read or parsed); free it with ezxml_free.
ezxml_t ezxml_parse_file(hm_application_t* app, const char* path);

// The model manager's load operation: mode 0 a file, 1 a text.
int hm_parser_model_load(hm_application_t* app, int mode, const char* source);
// Registers "hma.load_model" (the model manager's init calls it).
void hm_parser_add_actions(hm_application_t* app);
