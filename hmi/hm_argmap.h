// Argument maps applied against an argument table, option texts, and the assignment of
// arguments into data variables.
#pragma once

#include <cstdint>

#include "hmi/hm_string_map.h"

struct hm_application_t;

// One argument of a table; a table ends with an entry whose name is null.
struct hm_arg_desc_t {
    uint32_t index;
    const char* name;
    const char* format;
};

// The objects data references of the arguments are resolved against.
struct hm_parse_context_t {
    hm_application_t* app;
    const void* object;  // control, table cell, group or layer owning the arguments, or null
};

using hm_arg_cb_t = void (*)(uint32_t index, void* value, void* data);

// Flags of hm_argmap_parse.
inline constexpr uint32_t HM_ARGS_PLAIN = 1;    // entries with plain values
inline constexpr uint32_t HM_ARGS_REFS = 2;     // entries with "${" reference values
inline constexpr uint32_t HM_ARGS_ASSIGN = 4;   // entries whose name is a reference
inline constexpr uint32_t HM_ARGS_CONSUME = 8;  // remove applied table entries from the map

int hm_argmap_parse(const hm_parse_context_t* ctx, hm_arg_map* map, uint32_t flags,
                    const hm_arg_desc_t* table, hm_arg_cb_t cb, void* data);
int hm_arg_parse(const hm_parse_context_t* ctx, const char* text, const hm_arg_desc_t* table,
                 hm_arg_cb_t cb, void* data);
// Assigns value (plain text or a reference) to the variable that the reference name names.
void hm_arg_assign(const hm_parse_context_t* ctx, const char* name, const char* value);
// "name<kv>value<pair>name..." of all entries (heap string), null for an empty map.
char* hm_argmap_concat(hm_arg_map* map, const char* kv_separator, const char* pair_separator);
