// The data keys of the application, screens, layers, layer instances and controls, the typed
// variables of model objects, and the resolving of "${...}" references in keys.
#include "hmi/hm_datamgr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_object.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_string_pool_internal.h"
#include "hmi/hme_log.h"

namespace {

// The longest chain of redirections a key is followed through.
constexpr int kMaxRedirects = 101;

// Appends n bytes of s to the key in buf (size bytes), as far as they fit before its terminator;
// `used` counts every byte, also those that did not fit.
void key_put(char* buf, size_t size, size_t* used, const char* s, size_t n) {
    // Testing used + 1 < size first keeps size - 1 - *used from wrapping below zero once the
    // buffer is full, and covers size 0 as well. A null buf makes the call a pure length count.
    if (buf && *used + 1 < size)
        memcpy(buf + *used, s, std::min(n, size - 1 - *used));
    *used += n;
}

// The parts that are set, joined by "."; the key's full length, the key cut to size - 1 bytes
// (as snprintf cuts) when the buffer is shorter. Keys are built while models load and free, so
// they are copied, not formatted.
int key_of(char* buf, size_t size, const char* a, const char* b, const char* c, const char* v) {
    const char* parts[4] = {a, b, c, v};
    size_t used = 0;
    bool first = true;
    for (const char* p : parts) {
        // A null part leaves no trace, while an empty string still gets its dot: "main", "", null,
        // "x" gives "main..x".
        if (!p)
            continue;
        if (!first)
            key_put(buf, size, &used, ".", 1);
        key_put(buf, size, &used, p, strlen(p));
        first = false;
    }
    // With "L", "c" and "x" in a buffer of 4 bytes, used ends at 5, the terminator goes to index
    // 3, the buffer holds "L.c" and 5 is returned. The caller sees the cut by comparing the result
    // with size.
    if (buf && size)
        buf[std::min(used, size - 1)] = '\0';
    return static_cast<int>(used);
}

// Runs the key function once into buf, or with size 0 to measure, and a second time into a heap
// block when the key did not fit. Null means either that the function refused the object (a
// negative length) or that memory ran out; who only selects whether the latter is logged here.
char* alloc_key(hm_key_fn_t fn, const void* object, const char* name, char* buf, size_t size,
                const char* who) {
    int n = fn(object, name, buf, buf ? size : 0);
    if (n < 0)
        return nullptr;
    // The length excludes the terminator, so the test is strict: with a buffer of 128 bytes a key
    // of 127 characters stays in it and one of 128 goes to the heap.
    if (buf && static_cast<size_t>(n) < size)
        return buf;
    char* heap = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!heap) {
        if (who)
            hme_app_log(nullptr, 0, "Out of memory [%s]", who);
        return nullptr;
    }
    // The second run must yield a key no longer than the first, so the object's names must not
    // change between the two calls.
    fn(object, name, heap, static_cast<size_t>(n) + 1);
    return heap;
}

// Adapts the typed application function to hm_key_fn_t, so that alloc_key and the model data
// functions can treat all object kinds alike.
int app_key_fn(const void* app, const char* name, char* buf, size_t size) {
    return hm_create_app_data_key(static_cast<const hm_application_t*>(app), name, buf, size);
}

// Null when there is no application or it has no managers yet; the callers test for it and turn it
// into -1, null or the unchanged text.
hm_datamgr_t* dm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->data : nullptr;
}

// Tables, cells and groups are read through hm_control_t, like plain controls. Screens and the
// application give null, which leaves a "${layer:" reference without an owner unless the caller
// passes a layer.
hm_layer_t* layer_of(const void* object) {
    switch (hm_object_type(object)) {
        case HM_OBJ_CONTROL:
        case HM_OBJ_TABLE:
        case HM_OBJ_TABLE_CELL:
        case HM_OBJ_GROUP:
            return static_cast<const hm_control_t*>(object)->layer;
        case HM_OBJ_LAYER:
            return const_cast<hm_layer_t*>(static_cast<const hm_layer_t*>(object));
        case HM_OBJ_LAYER_INSTANCE:
            return static_cast<const hm_layer_instance_t*>(object)->layer;
        default:
            return nullptr;
    }
}

}  // namespace

// The application adds nothing to the key and may be null: its variables are plain names in the
// flat name space. An application variable "main.speed" is therefore the same entry as "speed" of
// a layer named "main".
int hm_create_app_data_key(const hm_application_t*, const char* name, char* buf, size_t size) {
    const char* n = name ? name : "";
    int len = static_cast<int>(strlen(n));
    // Without a buffer the result counts the terminator too, unlike the other key functions. For
    // "speed" it is 6, and alloc_key then reserves 7 bytes for a text that needs 6.
    if (!buf || size == 0)
        return len + 1;
    size_t used = 0;
    key_put(buf, size, &used, n, static_cast<size_t>(len));
    buf[std::min(used, size - 1)] = '\0';
    return len;
}

int hm_create_screen_data_key(const void* screen, const char* name, char* buf, size_t size) {
    if (hm_object_type(screen) != HM_OBJ_SCREEN)
        return -1;
    // A null name gives the screen's own name as the key. Screens and layers share this two-part
    // form, so a screen and a layer of equal name also share their variables' keys.
    return key_of(buf, size, static_cast<const hm_screen_t*>(screen)->name, nullptr, nullptr, name);
}

int hm_create_layer_data_key(const void* layer, const char* name, char* buf, size_t size) {
    if (hm_object_type(layer) != HM_OBJ_LAYER)
        return -1;
    return key_of(buf, size, static_cast<const hm_layer_t*>(layer)->name, nullptr, nullptr, name);
}

int hm_create_layer_instance_data_key(const void* instance, const char* name, char* buf,
                                      size_t size) {
    if (hm_object_type(instance) != HM_OBJ_LAYER_INSTANCE)
        return -1;
    const auto* li = static_cast<const hm_layer_instance_t*>(instance);
    // Both names go into the key, as in "screen.layer.name", so an instance not attached to both
    // has no key.
    if (!li->screen || !li->layer)
        return -1;
    return key_of(buf, size, li->screen->name, li->layer->name, nullptr, name);
}

int hm_create_control_data_key(const void* control, const char* name, char* buf, size_t size) {
    uint32_t t = hm_object_type(control);
    // Relies on the control kinds having the type values up to HM_OBJ_GROUP; a new object type
    // placed below it would be read as hm_control_t here and in resolve_data_key.
    if (t > HM_OBJ_GROUP)
        return -1;
    const auto* c = static_cast<const hm_control_t*>(control);
    if (!c->layer)
        return -1;
    // A parent enters the key only if it is a group, and only the direct one. Control "btn" in
    // group "menu" on layer "main" has "main.menu.btn.x" for its variable x; outside a group it is
    // "main.btn.x". A cell's parent table is left out.
    const char* group = (c->parent && c->parent->type == HM_OBJ_GROUP) ? c->parent->name : nullptr;
    if (group)
        return key_of(buf, size, c->layer->name, group, c->name, name);
    return key_of(buf, size, c->layer->name, c->name, nullptr, name);
}

char* hm_alloc_app_data_key(const hm_application_t* app, const char* name, char* buf, size_t size) {
    return alloc_key(app_key_fn, app, name, buf, size, "hm_alloc_app_data_key");
}
char* hm_alloc_screen_data_key(const void* screen, const char* name, char* buf, size_t size) {
    return alloc_key(hm_create_screen_data_key, screen, name, buf, size, nullptr);
}
char* hm_alloc_layer_data_key(const void* layer, const char* name, char* buf, size_t size) {
    return alloc_key(hm_create_layer_data_key, layer, name, buf, size, "hm_alloc_layer_data_key");
}
char* hm_alloc_control_data_key(const void* control, const char* name, char* buf, size_t size) {
    return alloc_key(hm_create_control_data_key, control, name, buf, size, nullptr);
}

// With owned set, the manager releases the value with free(), so it must come from malloc;
// otherwise the caller has to keep the block alive while the variable refers to it.
int hm_set_model_data(hm_datamgr_t* dm, const void* object, const char* name, void* value,
                      int owned, hm_key_fn_t key_fn) {
    if (!dm || !key_fn)
        return -1;
    char stack[128];
    char* key = alloc_key(key_fn, object, name, stack, sizeof stack, nullptr);
    if (!key)
        return -1;
    int r = dm->set_data(key, value, owned ? HM_DATA_POLICY_FREE : HM_DATA_POLICY_KEEP, nullptr);
    // The key is gone after this call, whether it was in the stack buffer or on the heap, so
    // set_data can't hold on to the pointer.
    if (key != stack)
        free(key);
    return r;
}

// The result is a pointer into the manager's storage or the variable's external storage, not a
// copy, so the caller must not free it. It is null when the object has no such key or variable.
void* hm_get_model_data(hm_datamgr_t* dm, hm_application_t* app, const void* object,
                        const char* name, hm_key_fn_t key_fn) {
    if (!dm || !key_fn)
        return nullptr;
    char stack[128];
    char* key = alloc_key(key_fn, object, name, stack, sizeof stack, nullptr);
    if (!key)
        return nullptr;
    void* value = nullptr;
    const char* fmt = dm->get_format(key);
    if (fmt) {
        value = dm->get_data(key, nullptr);
        // A text may itself be a reference, so it is followed to its end. If a control on layer
        // "main" stores "${layer:title}" and main.title is "Hello", the caller gets "Hello"; if
        // main.title is missing or is no text, it gets "${layer:title}". Other formats are
        // returned as stored.
        if (value && strcmp(fmt, "1s0") == 0) {
            value = const_cast<char*>(redirect_data_key(app, object, layer_of(object),
                                                        static_cast<char*>(value), nullptr));
        }
    }
    if (key != stack)
        free(key);
    return value;
}

// This and the following wrappers pair an object kind with its key function. An object of another
// kind is refused by that function and gives -1, as does an application without managers.
int hm_set_app_data(hm_application_t* app, const char* name, void* value, int owned) {
    return hm_set_model_data(dm_of(app), app, name, value, owned, app_key_fn);
}
int hm_set_screen_data(hm_application_t* app, const void* screen, const char* name, void* value,
                       int owned) {
    return hm_set_model_data(dm_of(app), screen, name, value, owned, hm_create_screen_data_key);
}
int hm_set_layer_data(hm_application_t* app, const void* layer, const char* name, void* value,
                      int owned) {
    return hm_set_model_data(dm_of(app), layer, name, value, owned, hm_create_layer_data_key);
}
int hm_set_control_data(hm_application_t* app, const void* control, const char* name, void* value,
                        int owned) {
    return hm_set_model_data(dm_of(app), control, name, value, owned, hm_create_control_data_key);
}
// The getters pass the application on as well, since following a stored reference may need its
// current screen and its data manager.
void* hm_get_app_data(hm_application_t* app, const char* name) {
    return hm_get_model_data(dm_of(app), app, app, name, app_key_fn);
}
void* hm_get_screen_data(hm_application_t* app, const void* screen, const char* name) {
    return hm_get_model_data(dm_of(app), app, screen, name, hm_create_screen_data_key);
}
void* hm_get_layer_data(hm_application_t* app, const void* layer, const char* name) {
    return hm_get_model_data(dm_of(app), app, layer, name, hm_create_layer_data_key);
}
void* hm_get_control_data(hm_application_t* app, const void* control, const char* name) {
    return hm_get_model_data(dm_of(app), app, control, name, hm_create_control_data_key);
}

int hm_dmgr_set_object_attr_int(hm_datamgr_t* dm, const void* object, const char* name,
                                int32_t value) {
    hm_key_fn_t fn;
    // The key function has to match the object's type, because each one refuses other types with a
    // negative length.
    switch (hm_object_type(object)) {
        case HM_OBJ_CONTROL:
        case HM_OBJ_TABLE:
        case HM_OBJ_TABLE_CELL:
        case HM_OBJ_GROUP:
            fn = hm_create_control_data_key;
            break;
        case HM_OBJ_LAYER:
            fn = hm_create_layer_data_key;
            break;
        case HM_OBJ_LAYER_INSTANCE:
            fn = hm_create_layer_instance_data_key;
            break;
        case HM_OBJ_SCREEN:
            fn = hm_create_screen_data_key;
            break;
        case HM_OBJ_APPLICATION:
            fn = app_key_fn;
            break;
        default:
            return -1;
    }
    // The value is handed over as owned, so it needs a heap block of its own; the address of the
    // parameter would dangle after the return.
    int* copy = static_cast<int*>(malloc(sizeof(int32_t)));
    if (!copy) {
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_dmgr_set_object_attr_int");
        return -1;
    }
    *copy = value;
    // The manager takes the copy over when the result is 0. On any other result, including a key
    // that could not be built, it is freed here, which counts on set_data leaving a refused block
    // alone.
    int r = hm_set_model_data(dm, object, name, copy, 1, fn);
    if (r != 0)
        free(copy);
    return r;
}

char* resolve_data_key(hm_application_t* app, const void* object, const void* layer,
                       const char* text) {
    // Returning the very pointer passed in is how callers tell the cases apart: they compare the
    // result with text, and free it only when it differs.
    char* unchanged = const_cast<char*>(text);
    if (!text || strncmp(text, "${", 2) != 0)
        return unchanged;
    hm_datamgr_t* dm = dm_of(app);
    // Bounds the search for the closing brace by the longest known names, so a long text that
    // merely starts with "${" isn't scanned in full. With a largest key of 20 and a longest
    // control name of 10 the limit is 73, and the brace must be among the first 74 characters.
    size_t limit = static_cast<size_t>((dm ? dm->get_largest_key() : 0) + 13 +
                                       4 * (app ? app->longest_control_name : 0));
    const void* close = memchr(text, '}', strnlen(text, limit + 1));
    if (!close)
        return unchanged;
    const char* end = static_cast<const char*>(close);
    const char* colon =
        static_cast<const char*>(memchr(text, ':', static_cast<size_t>(end - text)));
    if (!colon)
        return unchanged;
    // For "${app:speed} km" the prefix is "${app:" with a length of 6 and the name is "speed".
    // What follows the brace is dropped, so the key is just "speed".
    size_t prefix_len = static_cast<size_t>(colon - text) + 1;
    std::string_view prefix(text, prefix_len);
    std::string name(colon + 1, end);
    uint32_t type = hm_object_type(object);
    const void* owner = nullptr;
    hm_key_fn_t fn = nullptr;
    if (prefix == "${app:") {
        owner = app;
        fn = app_key_fn;
    } else if (prefix == "${control:") {
        if (type <= HM_OBJ_GROUP) {
            const auto* c = static_cast<const hm_control_t*>(object);
            // A cell stands for its table here: the reference names a variable of the table, not
            // of the cell.
            owner = (type == HM_OBJ_TABLE_CELL && c->parent) ? c->parent : c;
            fn = hm_create_control_data_key;
        }
    } else if (prefix == "${group:") {
        if (type <= HM_OBJ_GROUP) {
            const auto* c = static_cast<const hm_control_t*>(object);
            // From a cell the search starts at its table. A group then refers to itself and a
            // control to its direct parent group; a control outside any group has no owner, so the
            // text stays unchanged.
            if (type == HM_OBJ_TABLE_CELL)
                c = c->parent;
            if (c && c->type == HM_OBJ_GROUP) {
                owner = c;
            } else if (c && c->parent && c->parent->type == HM_OBJ_GROUP) {
                owner = c->parent;
            }
            if (owner)
                fn = hm_create_control_data_key;
        }
    } else if (prefix == "${layer:") {
        // An explicit layer takes precedence over the one the object belongs to.
        owner = layer ? layer : layer_of(object);
        if (owner)
            fn = hm_create_layer_data_key;
    } else if (prefix == "${screen:") {
        // The screen is the one current at the time of the call, not one derived from the object,
        // so the same reference can name another variable after a screen change.
        hm_screenmgr_t* sm = (app && app->managers) ? app->managers->screen : nullptr;
        owner = sm ? sm->screen_get_current_screen() : nullptr;
        if (owner)
            fn = hm_create_screen_data_key;
    }
    // "${cell:" substitutes the cell's row and column through the table code; without it the
    // reference names no key.
    if (!fn)
        return unchanged;
    // No buffer is passed, so the key is a heap block that can be given to the caller.
    char* key = alloc_key(fn, owner, name.c_str(), nullptr, 0, nullptr);
    // Also reached when the key function refuses the owner, for example a control without a layer,
    // not just when memory runs out.
    if (!key) {
        hme_app_log(app, 0, "Allocation for variable resolution failed");
        return unchanged;
    }
    return key;
}

// Each step resolves the current text to a key and takes that variable's text as the next one,
// until a text is no reference. The returned text is either the argument itself or belongs to the
// data manager, so it must not be freed.
const char* redirect_data_key(hm_application_t* app, const void* object, const void* layer,
                              const char* text, char** last_key) {
    hm_datamgr_t* dm = dm_of(app);
    char* last = nullptr;
    const char* current = text;
    for (int step = 0; dm && current && step < kMaxRedirects; ++step) {
        char* key = resolve_data_key(app, object, layer, current);
        // The same pointer back means plain text or an unresolvable reference: nothing was
        // allocated, and current is the final text.
        if (key == current)
            break;
        const char* fmt = dm->get_format(key);
        const char* value = (fmt && strcmp(fmt, "1s0") == 0)
                                ? static_cast<const char*>(dm->get_data(key, nullptr))
                                : nullptr;
        // The key of the step before is dropped and this one kept, even if its variable turns out
        // to be missing. last_key thus gives the last variable reached, or null when text was no
        // reference at all.
        free(last);
        last = key;
        // A missing or non-text variable leaves the reference as the result, and a variable
        // holding the reference to itself stops at once. Two variables that refer to each other
        // are not noticed here; the step limit ends that loop.
        if (!value || strcmp(value, current) == 0)
            break;
        current = value;
    }
    if (last_key) {
        *last_key = last;
    } else {
        free(last);
    }
    return current;
}

int coerce_data_key_into_formatted_value(hm_application_t* app, const void* object,
                                         const char* format, const char* text, void** value,
                                         char** key_out) {
    // The outputs are cleared before any early return, so a caller can test them whatever the
    // result.
    if (value)
        *value = nullptr;
    if (key_out)
        *key_out = nullptr;
    hm_datamgr_t* dm = dm_of(app);
    if (!dm || !text || !value)
        return 0;
    // Resolves one reference and doesn't follow a text stored behind it. A text that is no
    // reference is itself taken as the key. With a null layer, "${layer:" falls back to the
    // object's own layer.
    char* key = resolve_data_key(app, object, nullptr, text);
    const char* fmt = dm->get_format(key);
    int converted = 0;
    if (fmt) {
        void* stored = dm->get_data(key, nullptr);
        // Equal formats need no conversion: the caller gets the stored pointer itself, and the
        // result 0 tells it not to free it.
        if (stored && format && strcmp(fmt, format) == 0) {
            *value = stored;
        } else if (stored) {
            *value = hm_format_type_to_type(fmt, format, stored);
            // A failed conversion leaves *value null and gives 0, the same answer as for a missing
            // variable.
            converted = *value ? 1 : 0;
        }
    }
    // Copied because key may be the caller's own text, while key_out hands out a string the caller
    // frees in either case. It is set even if the variable doesn't exist, and is null if the copy
    // can't be allocated.
    if (key_out)
        *key_out = strdup(key);
    if (key != text)
        free(key);
    return converted;
}
