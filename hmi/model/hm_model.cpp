// The model manager (loading, tweens, render extensions, deletion), the lookups by name and fully
// qualified name, and the application's registries.
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_model_internal.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_renderext_builtin.h"
#include "hmi/model/hm_scroller.h"
#include "hmi/model/hm_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_string_pool_internal.h"
#include "hmi/hm_tween.h"
#include "hmi/hme_log.h"

using namespace hm_model_detail;

namespace {
// Parses a decimal component of [p, end); -1 when it is not one.
long parse_index(const char* p, const char* end) {
    // Ten digits or more are refused as well as an empty component, so the value stays at or below
    // 999999999 and fits a 32-bit long and the int it is later cast to.
    if (p >= end || end - p > 9)
        return -1;
    long v = 0;
    for (; p < end; ++p) {
        // Signs and spaces are not digits, so "-1" and " 2" are refused here; "12" gives 1, then 1
        // * 10 + 2 = 12.
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

// A control or, after it, ".row.col" of a table cell (rest starts at the "." or is empty).
void* resolve_control_rest(hm_control_t* c, const char* rest, const char* end) {
    if (rest == end)
        return c;
    // A table alone takes further components; text left over after another kind of control makes
    // the path wrong.
    if (c->type != HM_OBJ_TABLE || *rest != '.')
        return nullptr;
    const char* dot =
        static_cast<const char*>(memchr(rest + 1, '.', static_cast<size_t>(end - rest - 1)));
    if (!dot)
        return nullptr;
    // For "L.T.2.3" rest is ".2.3": the row is the 2 before the second dot, the column the 3 after
    // it. A further component, as in ".2.3.4", leaves "3.4" for the column, which does not parse.
    long row = parse_index(rest + 1, dot);
    long col = parse_index(dot + 1, end);
    // Rows and columns count from 1, so 0 is turned away together with the -1 of a failed parse.
    if (row <= 0 || col <= 0)
        return nullptr;
    return hm_table_get_cell(c, static_cast<int>(row), static_cast<int>(col));
}

// Guards g_loader, which is shared by the model managers of the whole process.
std::mutex g_loader_mutex;
// Null means that load falls back on the parser's own hm_parser_model_load.
hm_model_loader_t g_loader = nullptr;

// A singly linked list, newest first. The list owns its nodes and, from the moment of entry, the
// duty to free their controls.
struct deletion_node {
    hm_control_t* control;
    deletion_node* next;
};

// Keeps tweens and effects in maps by name, render extension handlers in an array that is sorted
// when first searched, and the controls waiting to be freed. The maps exist from construction but
// the handler array is made in init, so rext_add and rext_find refuse until then.
class modelmgr final : public hm_modelmgr_t {
  public:
    ~modelmgr() override {
        // Tweens the model file defined are owned here; the built-in ones are static.
        hm_string_map_destroy(
            tweens_,
            [](const char*, void* v, void*) {
                // The function pointer is what tells an owned tween from a static one, so a tween
                // in static storage must not use hm_tween_cubic_bezier as its fn: it would be
                // passed to free.
                if (v && static_cast<hm_tween_t*>(v)->fn == hm_tween_cubic_bezier)
                    free(v);
                return 0;
            },
            nullptr);
        hm_string_map_destroy(effects_, nullptr, nullptr);
        hm_darray_free(handlers_);
        // Freeing a control follows its application pointer to the managers and the press state,
        // so the application record must still exist while controls are waiting in the list.
        free_deletion_list();
    }
    int init(hm_application_t* app, const char* options) override;
    int load(int mode, const char* model) override {
        if (mode != 0 && mode != 1)
            return -1;
        hm_model_loader_t loader;
        {
            // The pointer is copied under the lock and called after it is released: a load can
            // take long, and a loader that itself calls hm_modelmgr_set_loader would otherwise
            // deadlock.
            std::lock_guard<std::mutex> l(g_loader_mutex);
            loader = g_loader;
        }
        return loader ? loader(app_, mode, model) : hm_parser_model_load(app_, mode, model);
    }
    int rext_add(void* handler) override {
        if (!handlers_ || !handler)
            return -1;
        hm_darray_add(handlers_, &handler, -1);
        // Sorting is put off to the next rext_find, so registering many handlers in a row costs
        // one sort.
        sorted_ = false;
        return 0;
    }
    // A handler's first word points to its name, and the array holds pointers to handlers. An
    // element's address therefore has to be followed twice to reach the text that is compared.
    void* rext_find(const char* name) override {
        if (!name || !handlers_)
            return nullptr;
        // The binary search below needs the order that a rext_add since the last search may have
        // broken.
        if (!sorted_) {
            hm_darray_qsort(handlers_, [](const void* a, const void* b) {
                return strcmp(**static_cast<char* const* const*>(a),
                              **static_cast<char* const* const*>(b));
            });
            sorted_ = true;
        }
        // The two sides of this comparison differ: the key is the plain name, the element is a
        // slot holding a handler pointer.
        auto** found = static_cast<void**>(
            hm_darray_bsearch(handlers_, name, [](const void* key, const void* el) {
                return strcmp(static_cast<const char*>(key),
                              **static_cast<char* const* const*>(el));
            }));
        // The search yields the address of the slot, so it is followed once to give the handler
        // itself.
        return found ? *found : nullptr;
    }
    // Keeps the pointer, not a copy, so t must outlive its entry. One whose fn is
    // hm_tween_cubic_bezier passes to the manager, which frees it at destruction.
    int tween_add(hm_tween_t* t) override {
        if (!t || !t->name || !tweens_)
            return -1;
        hm_string_map_set(tweens_, t->name, t);
        return 0;
    }
    // Goes by the name alone and clears whatever is entered under it; t itself is not freed here
    // and is the caller's again.
    void tween_rem(hm_tween_t* t) override {
        if (t && t->name && tweens_)
            hm_string_map_set(tweens_, t->name, nullptr);
    }
    hm_tween_t* tween_get(const char* name) override {
        return (name && tweens_) ? static_cast<hm_tween_t*>(hm_string_map_get(tweens_, name))
                                 : nullptr;
    }
    int render_effect_add(void* e) override {
        // Like a handler, an effect begins with a pointer to its name; a null effect gives a null
        // name and is refused with it.
        const char* name = e ? *static_cast<const char**>(e) : nullptr;
        if (!name || !effects_)
            return -1;
        hm_string_map_set(effects_, name, e);
        return 0;
    }
    void render_effect_rem(void* e) override {
        const char* name = e ? *static_cast<const char**>(e) : nullptr;
        if (name && effects_)
            hm_string_map_set(effects_, name, nullptr);
    }
    void* render_effect_get(const char* name) override {
        return (name && effects_) ? hm_string_map_get(effects_, name) : nullptr;
    }
    // Enter a control once: the list does not look for duplicates, and each node leads to one
    // hm_control_free.
    int mark_for_deletion(hm_control_t* c) override {
        auto* n = static_cast<deletion_node*>(malloc(sizeof(deletion_node)));
        if (!n) {
            hme_app_log(app_, 0, "Out of memory [%s]", "hm_control_mark_for_deletion");
            return -1;
        }
        n->control = c;
        n->next = deletions_;
        deletions_ = n;
        return 0;
    }
    void free_deletion_list() override {
        while (deletions_) {
            deletion_node* n = deletions_;
            // The node is unlinked before its control is freed, so the list is whole if the
            // freeing comes back to it.
            deletions_ = n->next;
            hm_control_free(n->control);
            free(n);
        }
    }
    // Frees just those waiting controls whose direct parent is the given one; the others stay in
    // the list in their order.
    void free_marked_children(hm_control_t* parent) override {
        // p is the address of the link that leads to the current node, so removing the first node
        // needs no special case. With A, B, C waiting and B a match, p rests on A's next, which is
        // then set to C.
        for (deletion_node** p = &deletions_; *p;) {
            deletion_node* n = *p;
            if (n->control->parent != parent) {
                p = &n->next;
                continue;
            }
            *p = n->next;
            hm_control_free(n->control);
            free(n);
        }
    }

    hm_application_t* app_ = nullptr;
    // A constructor cannot report a failed allocation, so hm_modelmgr_create checks both maps
    // afterwards.
    hm_string_map* tweens_ = hm_string_map_create(5);
    hm_string_map* effects_ = hm_string_map_create(2);
    hm_darray* handlers_ = nullptr;
    bool sorted_ = false;
    deletion_node* deletions_ = nullptr;
};

// A key asked for before anything created it: a control's "grd_*" keys are made then.
void on_data_miss(hm_datamgr_t* dm, const char* key, void* data) {
    auto* app = static_cast<hm_application_t*>(data);
    // For "Layer.Btn.grd_x" the match is at offset 9, and the nine characters before it,
    // "Layer.Btn", are the path looked up.
    const char* grd = strstr(key, ".grd_");
    if (!grd)
        return;
    void* o = hm_application_find_object(app, key, static_cast<size_t>(grd - key));
    uint32_t t = hm_object_type(o);
    // One miss creates the control's whole set of keys, so asking for "grd_y" after "grd_x" finds
    // it present.
    if (t == HM_OBJ_CONTROL || t == HM_OBJ_TABLE || t == HM_OBJ_GROUP)
        hm_control_create_data(dm, static_cast<hm_control_t*>(o));
}

int modelmgr::init(hm_application_t* app, const char* options) {
    app_ = app;
    if (options && *options) {
        // hm_getsubopt takes a writable text and moves p along it, so it works on a copy, and copy
        // keeps the start for the free. If the copy fails, p is null and the options are skipped.
        char* copy = strdup(options);
        char* p = copy;
        static const char* const tokens[] = {"fps", nullptr};
        char* value = nullptr;
        while (p && *p) {
            // Index 0 is "fps": "fps=30" sets a frame rate of 30. Unknown options, and "fps"
            // without a value, change nothing.
            if (hm_getsubopt(&p, tokens, &value) == 0 && value)
                app->frame_rate = static_cast<int32_t>(strtol(value, nullptr, 10));
        }
        free(copy);
    }
    if (hm_datamgr_t* dm = dm_of(app)) {
        dm->add_miss_listener(on_data_miss, app);
        dm->create_data_entry("grd.animation.name", "1s0", HM_DATA_OWNED, nullptr);
        dm->create_data_entry("grd.animation.frames", "4s1", HM_DATA_OWNED, nullptr);
        dm->create_data_entry("grd.animation.duration", "4s1", HM_DATA_OWNED, nullptr);
    }
    // Has to come before the built-in render extensions are registered, because rext_add refuses
    // while the array is null.
    handlers_ = hm_darray_create(sizeof(void*), 5, nullptr);
    hm_animation_reg_tweens(this);
    hm_renderext_reg_builtins(this);
    hm_parser_add_actions(app);
    hm_table_add_actions(app);
    hm_scroller_add_actions(app);
    return 0;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Lookup and registries

void* hm_application_find_object(hm_application_t* app, const char* path, size_t length) {
    // Paths take the forms "Screen", "Screen.Layer", "Layer", "Layer.Control", "Layer.Table.2.3",
    // "Layer.Group.Child" and "Layer.Group.Table.2.3". The components are found in place with
    // memchr, so the path is neither copied nor changed.
    if (!app || !path)
        return nullptr;
    // A length of 0 means the whole text; another length is an upper limit, and an earlier NUL
    // still ends the path.
    const char* end = path + (length ? strnlen(path, length) : strlen(path));
    const char* dot1 = static_cast<const char*>(memchr(path, '.', static_cast<size_t>(end - path)));
    const char* e1 = dot1 ? dot1 : end;
    size_t n1 = static_cast<size_t>(e1 - path);
    // Screens are tried first. Once the first component names a screen, a layer of the same name
    // is not considered, even when the second component is not found.
    if (auto* s = static_cast<hm_screen_t*>(hm_string_map_getl(app->screen_map, path, n1))) {
        if (!dot1)
            return s;
        const char* l2 = dot1 + 1;
        const char* dot2 = static_cast<const char*>(memchr(l2, '.', static_cast<size_t>(end - l2)));
        size_t n2 = static_cast<size_t>((dot2 ? dot2 : end) - l2);
        for (int32_t i = 0; i < hm_darray_size(s->instances); ++i) {
            auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
            // The component is not NUL-terminated, so the lengths are compared too; strncmp alone
            // would let "Men" match a layer called "Menu".
            if (li->layer && li->layer->name && strlen(li->layer->name) == n2 &&
                strncmp(li->layer->name, l2, n2) == 0) {
                return li;
            }
        }
        return nullptr;
    }
    auto* layer = static_cast<hm_layer_t*>(hm_string_map_getl(app->layer_map, path, n1));
    if (!layer)
        return nullptr;
    if (!dot1)
        return layer;
    const char* c2 = dot1 + 1;
    const char* dot2 = static_cast<const char*>(memchr(c2, '.', static_cast<size_t>(end - c2)));
    const char* e2 = dot2 ? dot2 : end;
    hm_control_t* c = find_in(layer->controls, c2, static_cast<size_t>(e2 - c2));
    if (!c)
        return nullptr;
    // A group alone takes another name at this point; other controls end the path here or, for a
    // table, go on with row and column.
    if (c->type != HM_OBJ_GROUP)
        return resolve_control_rest(c, e2, end);
    if (e2 == end)
        return c;
    const char* c3 = e2 + 1;
    const char* dot3 = static_cast<const char*>(memchr(c3, '.', static_cast<size_t>(end - c3)));
    const char* e3 = dot3 ? dot3 : end;
    // For "L.G.T.2.3" this finds T in G, and ".2.3" is left for the cell. A child that is itself a
    // group cannot be entered further.
    hm_control_t* child = find_in(c->children, c3, static_cast<size_t>(e3 - c3));
    return child ? resolve_control_rest(child, e3, end) : nullptr;
}

hm_control_t* hm_application_find_control(hm_application_t* app, const char* name,
                                          hm_layer_t** layer) {
    if (!app || !name)
        return nullptr;
    hm_control_t* found = nullptr;
    // A dotted name is a path and is resolved exactly; a plain one is sought through the layers.
    if (strchr(name, '.')) {
        void* o = hm_application_find_object(app, name, 0);
        // The control types have the lowest values, so one comparison turns away screens, layers
        // and instances.
        if (hm_object_type(o) <= HM_OBJ_GROUP)
            found = static_cast<hm_control_t*>(o);
    } else {
        // Layers are tried in the map's order and the first match wins, so a control name used in
        // several layers needs the dotted form to be exact.
        for (int32_t i = 0; app->layer_map && i < app->layer_map->count && !found; ++i) {
            found = hm_layer_find_control(
                static_cast<hm_layer_t*>(app->layer_map->entries[i].value), name);
        }
    }
    // The layer is written on success alone; after a miss the caller's variable keeps its value.
    if (found && layer)
        *layer = found->layer;
    return found;
}

hm_layer_instance_t* hm_application_find_layer_instance(hm_application_t* app, const char* name) {
    if (!app || !name)
        return nullptr;
    const char* dot = strchr(name, '.');
    hm_screen_t* s = nullptr;
    const char* lname = name;
    // "Main.Menu" looks for layer Menu on screen Main, whether or not Main is showing; "Menu"
    // looks on the current screen.
    if (dot && dot != name) {
        s = static_cast<hm_screen_t*>(
            hm_string_map_getl(app->screen_map, name, static_cast<size_t>(dot - name)));
        lname = dot + 1;
    } else if (hm_screenmgr_t* sm = sm_of(app)) {
        s = sm->screen_get_current_screen();
    }
    // An unknown screen, or no current one, leaves s null: the loop does not run and the result is
    // null.
    for (int32_t i = 0; s && i < hm_darray_size(s->instances); ++i) {
        auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
        if (li->layer && li->layer->name && strcmp(li->layer->name, lname) == 0)
            return li;
    }
    return nullptr;
}

// The context is cleared first, so what the object does not determine is left null. A layer, for
// one, does not give a screen, since several screens can show it through their instances.
void hm_assign_model_context(void* o, hm_model_context_t* ctx) {
    if (!ctx)
        return;
    *ctx = hm_model_context_t{};
    switch (hm_object_type(o)) {
        case HM_OBJ_CONTROL:
        case HM_OBJ_TABLE:
        case HM_OBJ_GROUP: {
            auto* c = static_cast<hm_control_t*>(o);
            ctx->control = c;
            ctx->layer = c->layer;
            // A control without a layer still knows its application from its own field.
            ctx->app = c->layer ? c->layer->application : c->application;
            break;
        }
        case HM_OBJ_LAYER:
            ctx->layer = static_cast<hm_layer_t*>(o);
            ctx->app = ctx->layer->application;
            break;
        case HM_OBJ_LAYER_INSTANCE: {
            auto* li = static_cast<hm_layer_instance_t*>(o);
            ctx->instance = li;
            ctx->screen = li->screen;
            ctx->layer = li->layer;
            ctx->app = li->layer ? li->layer->application : nullptr;
            break;
        }
        case HM_OBJ_SCREEN:
            ctx->screen = static_cast<hm_screen_t*>(o);
            ctx->app = ctx->screen->application;
            break;
        case HM_OBJ_APPLICATION:
            ctx->app = static_cast<hm_application_t*>(o);
            break;
        default:
            break;
    }
}

// Names the most specific object present: control before layer before screen. The result is either
// buf or a new heap text, so the caller compares the pointer with buf to know whether to free it.
char* hm_model_context_to_fqn(const hm_model_context_t* ctx, char* buf, size_t size) {
    std::string name;
    if (ctx && ctx->control) {
        // The first call has no buffer and gives the length; the second fills a text one character
        // longer for the NUL.
        int n = hm_create_control_data_key(ctx->control, nullptr, nullptr, 0);
        if (n > 0) {
            std::string key(static_cast<size_t>(n) + 1, '\0');
            hm_create_control_data_key(ctx->control, nullptr, key.data(), key.size());
            name = key.c_str();
        }
    } else if (ctx && ctx->layer && ctx->layer->name) {
        name = ctx->layer->name;
    } else if (ctx && ctx->screen && ctx->screen->name) {
        name = ctx->screen->name;
    }
    // Strictly less, to leave room for the NUL: a name of 7 characters needs a size of at least 8.
    if (buf && name.size() < size) {
        memcpy(buf, name.c_str(), name.size() + 1);
        return buf;
    }
    return strdup(name.c_str());
}

// An empty or null name stands for the application itself. For an unknown name the result is null,
// but the context still gets the application.
void* hm_fqn_to_model_context(hm_application_t* app, const char* name, hm_model_context_t* ctx) {
    if (!app || !name || !*name) {
        if (ctx) {
            *ctx = hm_model_context_t{};
            ctx->app = app;
        }
        return app;
    }
    void* o = hm_application_find_object(app, name, 0);
    if (ctx) {
        hm_assign_model_context(o, ctx);
        if (!ctx->app)
            ctx->app = app;
    }
    return o;
}

int find_internal_key_owner(hm_application_t* app, const char* key, void** owner, void** object) {
    const char* dot = key ? strrchr(key, '.') : nullptr;
    if (!dot)
        return -1;
    // For "L.C.grd_x" the last dot is at offset 3, so "L.C" is looked up and the owner is layer L.
    void* o = hm_application_find_object(app, key, static_cast<size_t>(dot - key));
    void* own = nullptr;
    switch (hm_object_type(o)) {
        case HM_OBJ_CONTROL:
        case HM_OBJ_TABLE:
        case HM_OBJ_GROUP:
            own = static_cast<hm_control_t*>(o)->layer;
            break;
        case HM_OBJ_LAYER:
            own = o;
            break;
        case HM_OBJ_LAYER_INSTANCE:
            own = static_cast<hm_layer_instance_t*>(o)->layer;
            break;
        default:
            // The outputs are left untouched on failure, so callers must look at the result first.
            return -1;
    }
    if (owner)
        *owner = own;
    if (object)
        *object = o;
    return 0;
}

void hm_application_set_attributes(hm_application_t* app, int width, int height, uint32_t format) {
    if (!app)
        return;
    // Width and height are kept in 16 bits, so they have to lie within -32768 to 32767.
    app->width = static_cast<int16_t>(width);
    app->height = static_cast<int16_t>(height);
    app->render_format = format;
}

namespace {

// Enters object under its name; a name already taken is replaced (the earlier object is freed
// by free_old, so that it is not lost).
int add_named(hm_application_t* app, hm_string_map* map, const char* name, void* object,
              const char* dup_text, void (*free_old)(hm_application_t*, void*)) {
    if (!app || !map || !name || !object)
        return -1;
    void* old = hm_string_map_get(map, name);
    // Adding the same object again changes nothing; without this check it would be treated as its
    // own predecessor and freed while still in the map.
    if (old == object)
        return 0;
    // The map is switched before the earlier object is freed, so a lookup made during the freeing
    // finds the new one.
    hm_string_map_set(map, name, object);
    if (old) {
        hme_app_log(app, 1, dup_text, name);
        if (free_old)
            free_old(app, old);
    }
    return 0;
}

}  // namespace

int hm_application_add_screen(hm_application_t* app, hm_screen_t* s) {
    if (!s)
        return -1;
    int r = add_named(app, app ? app->screen_map : nullptr, s->name, s,
                      "Duplicate screen names [%s] detected", [](hm_application_t* a, void* old) {
                          if (a->managers && a->managers->screen)
                              a->managers->screen->screen_free(static_cast<hm_screen_t*>(old));
                      });
    // The first screen added with bit 0 of its flags set becomes the default; later ones do not
    // displace it. The name is copied, so it outlives the screen.
    if (r == 0 && (s->flags & 1u) && !app->default_screen && s->name)
        app->default_screen = strdup(s->name);
    return r;
}

int hm_application_add_layer(hm_application_t* app, hm_layer_t* l) {
    // Instances made for the earlier layer still point at it: it is kept, not lost, and freed
    // with the application.
    return l ? add_named(app, app ? app->layer_map : nullptr, l->name, l,
                         "Duplicate layer names [%s] detected",
                         [](hm_application_t* a, void* old) {
                             // The list is made at the first replacement, so an application
                             // without duplicate layers does without it.
                             if (!a->replaced_layers)
                                 a->replaced_layers = hm_darray_create(sizeof(void*), 2, nullptr);
                             if (!a->replaced_layers ||
                                 hm_darray_add(a->replaced_layers, &old, -1) != 0) {
                                 hme_app_log(a, 0, "Out of memory [%s]",
                                             "hm_application_add_layer");
                             }
                         })
             : -1;
}

int hm_application_add_animation(hm_application_t* app, void* animation) {
    const char* name = animation ? *static_cast<const char**>(animation) : nullptr;
    return add_named(app, app ? app->animation_map : nullptr, name, animation,
                     "Duplicate animation names [%s] detected", nullptr);
}

hm_screen_t* hm_application_find_screen(hm_application_t* app, const char* name) {
    return (app && name) ? static_cast<hm_screen_t*>(hm_string_map_get(app->screen_map, name))
                         : nullptr;
}

hm_layer_t* hm_application_find_layer(hm_application_t* app, const char* name) {
    return (app && name) ? static_cast<hm_layer_t*>(hm_string_map_get(app->layer_map, name))
                         : nullptr;
}

void* hm_application_find_animation(hm_application_t* app, const char* name) {
    return (app && name) ? hm_string_map_get(app->animation_map, name) : nullptr;
}

void hm_application_free_animation(hm_application_t* app, const char* name) {
    // Clears the registry entry; the record itself is not freed by this function.
    if (app && name)
        hm_string_map_set(app->animation_map, name, nullptr);
}

// Affects later loads, as one already running has taken its copy of the pointer. Null brings back
// the parser's own loader.
void hm_modelmgr_set_loader(hm_model_loader_t loader) {
    std::lock_guard<std::mutex> l(g_loader_mutex);
    g_loader = loader;
}

// The manager returned is not yet ready: its init has to run to set the application, create the
// handler array and register the built-ins.
hm_modelmgr_t* hm_modelmgr_create() {
    auto* m = new (std::nothrow) modelmgr;
    if (!m || !m->tweens_ || !m->effects_) {
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_modelmgr_create");
        delete m;
        return nullptr;
    }
    return m;
}
