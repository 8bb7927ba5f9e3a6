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

namespace {

hm_datamgr_t* dm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->data : nullptr;
}

hm_screenmgr_t* sm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->screen : nullptr;
}

hm_control_t* item_control(hm_darray* a, int32_t i) {
    return *static_cast<hm_control_t**>(hm_darray_item(a, i));
}

bool is_control_kind(uint32_t type) {
    return type <= HM_OBJ_GROUP;
}

bool in_group(const hm_control_t* c) {
    return c->parent && c->parent->type == HM_OBJ_GROUP;
}

// Bounding box of a group's children (their damage rectangles, or their rectangles).
bool children_box(const hm_control_t* g, bool damage, hm_rect_t* out) {
    bool any = false;
    for (int32_t i = 0; i < hm_darray_size(g->children); ++i) {
        const hm_control_t* c = item_control(g->children, i);
        const hm_rect_t& r = damage ? c->damage : c->rect;
        if (damage && !(c->flags & HM_CTL_DAMAGED))
            continue;
        if (!any) {
            *out = r;
            any = true;
        } else {
            hm_rect_combine(out, &r);
        }
    }
    return any;
}

// The area a control covers in its layer (a group: its children moved by its position; inside
// a group: moved by the group's position).
hm_rect_t layer_area(const hm_control_t* c) {
    hm_rect_t r = c->rect;
    if (c->type == HM_OBJ_GROUP) {
        if (children_box(c, false, &r))
            hm_translate_rect(&r, c->rect.x1, c->rect.y1);
        else
            r = c->rect;
    }
    if (in_group(c))
        hm_translate_rect(&r, c->parent->rect.x1, c->parent->rect.y1);
    return r;
}

void add_focus(hm_layer_t* layer, hm_control_t* c) {
    if (!layer || !(c->flags & HM_CTL_FOCUSABLE))
        return;
    if (!layer->focus_list)
        layer->focus_list = hm_darray_create(sizeof(hm_control_t*), 10, nullptr);
    if (layer->focus_list)
        hm_darray_add(layer->focus_list, &c, -1);
}

void rem_focus(hm_layer_t* layer, hm_control_t* c) {
    if (layer && layer->focus_list)
        hm_darray_rem(layer->focus_list, &c);
}

// The object's key prefix and "." (a control's as "L.C.", by default), in a buffer of its own that
// goes to the heap only for long names; empty (ok() false) when the object has none. Built for
// every control and cell as a model loads and frees.
class prefix_dot {
  public:
    explicit prefix_dot(const void* object, hm_key_fn_t key_fn = hm_create_control_data_key) {
        const int n = key_fn(object, "", local_, sizeof local_);
        if (n < 0)
            return;
        if (static_cast<size_t>(n) >= sizeof local_) {
            heap_ = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
            if (!heap_)
                return;
            key_fn(object, "", heap_, static_cast<size_t>(n) + 1);
        }
        size_ = static_cast<size_t>(n);
    }
    ~prefix_dot() { free(heap_); }
    prefix_dot(const prefix_dot&) = delete;
    prefix_dot& operator=(const prefix_dot&) = delete;

    bool ok() const { return size_ != SIZE_MAX; }
    const char* c_str() const { return heap_ ? heap_ : local_; }
    size_t size() const { return size_; }

  private:
    char local_[128];
    char* heap_ = nullptr;
    size_t size_ = SIZE_MAX;
};

void free_actions(hm_action_t* a) {
    while (a) {
        hm_action_t* next = a->next;
        hm_action_free(a);
        a = next;
    }
}

hm_action_t** action_head(void* object) {
    // Every model record has its action list right after its type word.
    switch (hm_object_type(object)) {
        case HM_OBJ_CONTROL:
        case HM_OBJ_TABLE:
        case HM_OBJ_TABLE_CELL:
        case HM_OBJ_GROUP:
            return &static_cast<hm_control_t*>(object)->actions;
        case HM_OBJ_LAYER:
            return &static_cast<hm_layer_t*>(object)->actions;
        case HM_OBJ_LAYER_INSTANCE:
            return &static_cast<hm_layer_instance_t*>(object)->actions;
        case HM_OBJ_SCREEN:
            return &static_cast<hm_screen_t*>(object)->actions;
        case HM_OBJ_APPLICATION:
            return &static_cast<hm_application_t*>(object)->actions;
        default:
            return nullptr;
    }
}

// Parses a decimal component of [p, end); -1 when it is not one.
long parse_index(const char* p, const char* end) {
    if (p >= end || end - p > 9)
        return -1;
    long v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

// Finds the control named [name, name + len) among the array (exact comparison, in order).
hm_control_t* find_in(hm_darray* a, const char* name, size_t len) {
    for (int32_t i = 0; i < hm_darray_size(a); ++i) {
        hm_control_t* c = item_control(a, i);
        if (c->name && strlen(c->name) == len && strncmp(c->name, name, len) == 0)
            return c;
    }
    return nullptr;
}

// A control or, after it, ".row.col" of a table cell (rest starts at the "." or is empty).
void* resolve_control_rest(hm_control_t* c, const char* rest, const char* end) {
    if (rest == end)
        return c;
    if (c->type != HM_OBJ_TABLE || *rest != '.')
        return nullptr;
    const char* dot =
        static_cast<const char*>(memchr(rest + 1, '.', static_cast<size_t>(end - rest - 1)));
    if (!dot)
        return nullptr;
    long row = parse_index(rest + 1, dot);
    long col = parse_index(dot + 1, end);
    if (row <= 0 || col <= 0)
        return nullptr;
    return hm_table_get_cell(c, static_cast<int>(row), static_cast<int>(col));
}

// A candidate matches by name, or a table by one of its cells.
hm_control_t* match_candidate(hm_control_t* c, const char* name) {
    if (c->name && strcmp(c->name, name) == 0)
        return c;
    if (c->type == HM_OBJ_TABLE) {
        for (int32_t i = 0; i < hm_darray_size(c->children); ++i) {
            hm_control_t* cell = item_control(c->children, i);
            if (cell->name && strcmp(cell->name, name) == 0)
                return cell;
        }
    }
    return nullptr;
}

// Removes the variables of a key list from find_for_prefix (the keys are copied first: removing
// a variable releases its key) and frees the list.
void remove_keys(hm_datamgr_t* dm, const char** keys, int32_t count) {
    std::vector<std::string> copies;
    for (int32_t i = 0; keys && i < count; ++i)
        copies.emplace_back(keys[i]);
    free(keys);
    for (const std::string& k : copies)
        dm->set_data(k.c_str(), nullptr, HM_DATA_POLICY_KEEP, nullptr);
}

std::mutex g_loader_mutex;
hm_model_loader_t g_loader = nullptr;

struct deletion_node {
    hm_control_t* control;
    deletion_node* next;
};

class modelmgr final : public hm_modelmgr_t {
  public:
    ~modelmgr() override {
        // Tweens the model file defined are owned here; the built-in ones are static.
        hm_string_map_destroy(
            tweens_,
            [](const char*, void* v, void*) {
                if (v && static_cast<hm_tween_t*>(v)->fn == hm_tween_cubic_bezier)
                    free(v);
                return 0;
            },
            nullptr);
        hm_string_map_destroy(effects_, nullptr, nullptr);
        hm_darray_free(handlers_);
        free_deletion_list();
    }
    int init(hm_application_t* app, const char* options) override;
    int load(int mode, const char* model) override {
        if (mode != 0 && mode != 1)
            return -1;
        hm_model_loader_t loader;
        {
            std::lock_guard<std::mutex> l(g_loader_mutex);
            loader = g_loader;
        }
        return loader ? loader(app_, mode, model) : hm_parser_model_load(app_, mode, model);
    }
    int rext_add(void* handler) override {
        if (!handlers_ || !handler)
            return -1;
        hm_darray_add(handlers_, &handler, -1);
        sorted_ = false;
        return 0;
    }
    void* rext_find(const char* name) override {
        if (!name || !handlers_)
            return nullptr;
        if (!sorted_) {
            hm_darray_qsort(handlers_, [](const void* a, const void* b) {
                return strcmp(**static_cast<char* const* const*>(a),
                              **static_cast<char* const* const*>(b));
            });
            sorted_ = true;
        }
        auto** found = static_cast<void**>(
            hm_darray_bsearch(handlers_, name, [](const void* key, const void* el) {
                return strcmp(static_cast<const char*>(key),
                              **static_cast<char* const* const*>(el));
            }));
        return found ? *found : nullptr;
    }
    int tween_add(hm_tween_t* t) override {
        if (!t || !t->name || !tweens_)
            return -1;
        hm_string_map_set(tweens_, t->name, t);
        return 0;
    }
    void tween_rem(hm_tween_t* t) override {
        if (t && t->name && tweens_)
            hm_string_map_set(tweens_, t->name, nullptr);
    }
    hm_tween_t* tween_get(const char* name) override {
        return (name && tweens_) ? static_cast<hm_tween_t*>(hm_string_map_get(tweens_, name))
                                 : nullptr;
    }
    int render_effect_add(void* e) override {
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
            deletions_ = n->next;
            hm_control_free(n->control);
            free(n);
        }
    }
    void free_marked_children(hm_control_t* parent) override {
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
    hm_string_map* tweens_ = hm_string_map_create(5);
    hm_string_map* effects_ = hm_string_map_create(2);
    hm_darray* handlers_ = nullptr;
    bool sorted_ = false;
    deletion_node* deletions_ = nullptr;
};

// A key asked for before anything created it: a control's "grd_*" keys are made then.
void on_data_miss(hm_datamgr_t* dm, const char* key, void* data) {
    auto* app = static_cast<hm_application_t*>(data);
    const char* grd = strstr(key, ".grd_");
    if (!grd)
        return;
    void* o = hm_application_find_object(app, key, static_cast<size_t>(grd - key));
    uint32_t t = hm_object_type(o);
    if (t == HM_OBJ_CONTROL || t == HM_OBJ_TABLE || t == HM_OBJ_GROUP)
        hm_control_create_data(dm, static_cast<hm_control_t*>(o));
}

int modelmgr::init(hm_application_t* app, const char* options) {
    app_ = app;
    if (options && *options) {
        char* copy = strdup(options);
        char* p = copy;
        static const char* const tokens[] = {"fps", nullptr};
        char* value = nullptr;
        while (p && *p) {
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
// Controls

namespace {

// Every control record is preceded by the block of cells it was carved from (null: it has its
// own allocation).
struct record_head {
    hm_cell_block* block;
};
static_assert(sizeof(record_head) % alignof(hm_table_t) == 0);

record_head* head_of(hm_control_t* c) {
    return reinterpret_cast<record_head*>(c) - 1;
}

// A zeroed control record of the type with its name right after it, in one block: the name goes
// only with its control.
hm_control_t* new_record(uint32_t type, const char* name) {
    const size_t size = hm_control_record_size(type);
    const size_t n = name ? strlen(name) + 1 : 0;
    auto* h = static_cast<record_head*>(calloc(1, sizeof(record_head) + size + n));
    if (!h)
        return nullptr;
    auto* c = reinterpret_cast<hm_control_t*>(h + 1);
    if (name)
        memcpy(reinterpret_cast<char*>(c) + size, name, n);
    return c;
}

}  // namespace

// Cells carved so far and not yet freed, plus one while the block is the one carved from; the
// slots follow.
struct hm_cell_block {
    int32_t live;
    int32_t left;  // slots not yet carved
    size_t slot;   // bytes a slot: its head, the record and room for the longest name
    size_t next;   // offset of the next slot
};

namespace {

// Most cells a block holds: a large table takes several blocks, not one huge allocation.
constexpr int32_t kCellsPerBlock = 256;

void release_block(hm_cell_block* b) {
    if (b && --b->live == 0)
        free(b);
}

// A zeroed cell record named name, carved from the current block (a new one when it is full).
hm_control_t* new_cell_record(hm_cell_slots* slots, const char* name) {
    const size_t n = strlen(name) + 1;
    if (n > slots->longest_name + 1)
        return new_record(HM_OBJ_TABLE_CELL, name);
    if (!slots->block || slots->block->left == 0) {
        hm_cell_slots_end(slots);
        const size_t slot = (sizeof(record_head) + hm_control_record_size(HM_OBJ_TABLE_CELL) +
                             slots->longest_name + 1 + alignof(hm_table_t) - 1) &
                            ~(alignof(hm_table_t) - 1);
        const int32_t cells = std::max(1, std::min(slots->wanted, kCellsPerBlock));
        auto* b = static_cast<hm_cell_block*>(
            malloc(sizeof(hm_cell_block) + static_cast<size_t>(cells) * slot));
        if (!b)
            return nullptr;
        *b = hm_cell_block{1, cells, slot, sizeof(hm_cell_block)};
        slots->block = b;
    }
    hm_cell_block* b = slots->block;
    auto* h = reinterpret_cast<record_head*>(reinterpret_cast<char*>(b) + b->next);
    memset(h, 0, b->slot);
    h->block = b;
    b->next += b->slot;
    --b->left;
    ++b->live;
    --slots->wanted;
    auto* c = reinterpret_cast<hm_control_t*>(h + 1);
    memcpy(reinterpret_cast<char*>(c) + hm_control_record_size(HM_OBJ_TABLE_CELL), name, n);
    return c;
}

void free_record(hm_control_t* c) {
    record_head* h = head_of(c);
    if (h->block)
        release_block(h->block);
    else
        free(h);
}

char* own_name(hm_control_t* c) {
    return reinterpret_cast<char*>(c) + hm_control_record_size(c->type);
}

}  // namespace

hm_control_t* hm_control_create(const char* name, hm_layer_t* layer, uint32_t type) {
    if (!is_control_kind(type))
        return nullptr;
    auto* c = new_record(type, name);
    if (!c) {
        hme_app_log(layer ? layer->application : nullptr, 0,
                    "Unable to allocate control: name=%s type=%d errno=%d", name ? name : "",
                    static_cast<int>(type), errno);
        return nullptr;
    }
    c->type = type;
    c->name = name ? own_name(c) : nullptr;
    c->flags = HM_CTL_OPAQUE | HM_CTL_ACTIVE;
    c->active = 1;
    c->opaque = 1;
    c->alpha = 255;
    c->layer = layer;
    c->application = layer ? layer->application : nullptr;
    if (type == HM_OBJ_GROUP || type == HM_OBJ_TABLE) {
        c->children = hm_darray_create(sizeof(hm_control_t*), 10, nullptr);
        c->iterator = hm_darray_iterator_create(c->children, 0);
    }
    return c;
}

namespace {

bool free_data(hm_datamgr_t* dm, hm_control_t* c);

// with_data: the control's data keys are still there to remove (false when its owner removed
// them already).
void free_control(hm_control_t* c, bool with_data) {
    if (!c)
        return;
    // An old cell freed after a rebuild shares its name with the cell that took its place.
    with_data = with_data && !hm_table_cell_replaced(c);
    bool cell_keys_gone = false;
    if (hm_application_t* app = c->application) {
        if (app->inbound_control == c)
            app->inbound_control = nullptr;
        if (app->inbound_table == c)
            app->inbound_table = nullptr;
        if (app->press_focus == c)
            app->press_focus = nullptr;
        for (int32_t i = 0; i < app->press_count; ++i) {
            if (app->press_list && app->press_list[i] == c)
                app->press_list[i] = nullptr;
        }
        if (hm_screenmgr_t* sm = sm_of(app)) {
            if (sm->screen_get_focus() == c)
                sm->screen_set_focus(nullptr);
        }
        // A top-level table's prefix covers its cells' ("L.T." holds "L.T.2.3."): their keys go
        // with the table's, and the cells need not look for them one by one.
        cell_keys_gone = with_data && free_data(dm_of(app), c) && !in_group(c);
    }
    // A table's cells, templates and scroller; a group or table owns its children.
    hm_table_free_parts(c, cell_keys_gone);
    for (int32_t i = 0; i < hm_darray_size(c->children); ++i)
        hm_control_free(item_control(c->children, i));
    hm_control_free_renderexts(c);
    free_actions(c->actions);
    hm_darray_iterator_free(c->iterator);
    hm_darray_free(c->children);
    if (c->name != own_name(c))
        free(c->name);
    free_record(c);
}

}  // namespace

void hm_control_free(hm_control_t* c) {
    free_control(c, true);
}

void hm_control_free_without_data(hm_control_t* c) {
    free_control(c, false);
}

void hm_control_damage(hm_control_t* c, const hm_rect_t* area) {
    if (!c)
        return;
    hm_rect_t r;
    if (area) {
        r = *area;
    } else {
        r = c->rect;
        if (c->type == HM_OBJ_GROUP && children_box(c, false, &r))
            hm_translate_rect(&r, c->rect.x1, c->rect.y1);
    }
    if (c->flags & HM_CTL_DAMAGED) {
        hm_rect_combine(&c->damage, &r);
    } else {
        c->damage = r;
        c->flags |= HM_CTL_DAMAGED;
    }
    // A control is drawn only inside its rectangle; damage outside it (when there is any inside)
    // is no damage of its own.
    hm_rect_t inside{};
    if (c->type != HM_OBJ_GROUP && hm_rect_clip(&c->damage, &c->rect, &inside)) {
        c->damage = inside;
        hm_rect_clip(&r, &c->rect, &r);
    }
    // A group draws its children, so their damage is its own (its damage, like its rectangle,
    // lies in the coordinates of what holds the group).
    if (in_group(c)) {
        hm_translate_rect(&r, c->parent->rect.x1, c->parent->rect.y1);
        hm_control_damage(c->parent, &r);
    }
}

void hm_control_set_flags(hm_control_t* c, uint32_t value, uint32_t mask) {
    if (!c)
        return;
    uint32_t old = c->flags;
    c->flags = value | (old & ~mask);
    if ((old ^ c->flags) & HM_CTL_HIDDEN) {
        hm_rect_t area = c->rect;
        if (c->type == HM_OBJ_GROUP) {
            for (int32_t i = 0; i < hm_darray_size(c->children); ++i)
                hm_control_damage(item_control(c->children, i), nullptr);
            if (children_box(c, true, &area))
                hm_translate_rect(&area, c->rect.x1, c->rect.y1);
            else
                area = c->rect;
        }
        if (in_group(c))
            hm_translate_rect(&area, c->parent->rect.x1, c->parent->rect.y1);
        hm_layer_add_dirty(c->layer, &area);
        hm_control_damage(c, nullptr);
        if (hm_screenmgr_t* sm = sm_of(c->application))
            sm->screen_set_flags(nullptr, 2);
    }
    c->hidden = c->flags & HM_CTL_HIDDEN ? 1 : 0;
    c->opaque = c->flags & HM_CTL_OPAQUE ? 1 : 0;
    c->active = c->flags & HM_CTL_ACTIVE ? 1 : 0;
}

void hm_control_set_pos(hm_control_t* c, int x, int y) {
    if (!c || (c->rect.x1 == x && c->rect.y1 == y))
        return;
    if (hm_control_visible(c)) {
        hm_rect_t old = layer_area(c);
        hm_layer_add_dirty(c->layer, &old);
    }
    int w = c->rect.x2 - c->rect.x1, h = c->rect.y2 - c->rect.y1;
    c->rect = hm_rect_t{static_cast<int16_t>(x), static_cast<int16_t>(y),
                        static_cast<int16_t>(x + w), static_cast<int16_t>(y + h)};
    c->requested = c->rect;
    hm_control_damage(c, nullptr);
}

void hm_control_set_size(hm_control_t* c, int width, int height) {
    if (!c || (c->width == width && c->height == height))
        return;
    if (hm_control_visible(c)) {
        hm_rect_t old = c->rect;
        if (in_group(c))
            hm_translate_rect(&old, c->parent->rect.x1, c->parent->rect.y1);
        hm_layer_add_dirty(c->layer, &old);
    }
    c->width = static_cast<int16_t>(width);
    c->height = static_cast<int16_t>(height);
    c->rect.x2 = static_cast<int16_t>(c->rect.x1 + width - 1);
    c->rect.y2 = static_cast<int16_t>(c->rect.y1 + height - 1);
    c->requested_width = c->width;
    c->requested_height = c->height;
    c->requested = c->rect;
    hm_control_damage(c, nullptr);
}

void hm_control_set_focus_index(hm_control_t* c, uint32_t index) {
    if (c)
        c->focus_index = index;
}

int hm_control_visible(const hm_control_t* c) {
    return (c && c->hidden == 0) ? 1 : 0;
}

int hm_control_displayed(const hm_control_t* c) {
    return (c && (c->flags & HM_CTL_REALIZED) && hm_control_visible(c)) ? 1 : 0;
}

void hm_control_get_screen_rect(hm_screenmgr_t* sm, const hm_control_t* c, hm_rect_t* out) {
    if (!c || !out)
        return;
    *out = layer_area(c);
    int dx = 0, dy = 0;
    if (sm)
        sm->screen_get_layer_translation(c->layer, &dx, &dy);
    hm_translate_rect(out, dx, dy);
}

int hm_control_check_dirty(hm_control_t* c, hm_rect_t* out) {
    // Values written through the control's data keys take effect here.
    if (c->requested.x1 != c->rect.x1 || c->requested.y1 != c->rect.y1)
        hm_control_set_pos(c, c->requested.x1, c->requested.y1);
    const bool resized = c->requested_width != c->width || c->requested_height != c->height;
    if (resized)
        hm_control_set_size(c, c->requested_width, c->requested_height);
    hm_control_renderexts_dirty(c, resized ? 1 : 0);
    if (c->type == HM_OBJ_TABLE)
        hm_table_dirty(c, resized ? 1 : 0);
    uint32_t want = (c->hidden ? HM_CTL_HIDDEN : 0) | (c->opaque ? HM_CTL_OPAQUE : 0) |
                    (c->active ? HM_CTL_ACTIVE : 0);
    if ((c->flags & (HM_CTL_HIDDEN | HM_CTL_OPAQUE | HM_CTL_ACTIVE)) != want)
        hm_control_set_flags(c, want, HM_CTL_HIDDEN | HM_CTL_OPAQUE | HM_CTL_ACTIVE);
    if (!(c->flags & HM_CTL_DAMAGED))
        return 0;
    *out = c->damage;
    c->flags &= ~HM_CTL_DAMAGED;
    return 1;
}

int hm_control_mark_for_deletion(hm_control_t* c) {
    if (!c)
        return -1;
    hm_control_set_flags(c, HM_CTL_DELETED, HM_CTL_DELETED | HM_CTL_ACTIVE);
    hm_modelmgr_t* mm =
        (c->application && c->application->managers) ? c->application->managers->model : nullptr;
    return mm ? mm->mark_for_deletion(c) : -1;
}

void hm_model_free_deletion_list(hm_modelmgr_t* mm) {
    if (mm)
        mm->free_deletion_list();
}

bool hm_create_bound_data(hm_datamgr_t* dm, const char* prefix, size_t prefix_len,
                          const hm_bound_var_t* vars, size_t count) {
    size_t longest = 0;
    for (size_t i = 0; i < count; ++i)
        longest = std::max(longest, strlen(vars[i].suffix));
    char local[160];
    const size_t size = prefix_len + longest + 1;
    char* key = size <= sizeof local ? local : static_cast<char*>(malloc(size));
    if (!key)
        return false;
    memcpy(key, prefix, prefix_len);
    for (size_t i = 0; i < count; ++i) {
        memcpy(key + prefix_len, vars[i].suffix, strlen(vars[i].suffix) + 1);
        dm->create_data_entry(key, vars[i].format, HM_DATA_EXTERNAL, vars[i].field);
    }
    if (key != local)
        free(key);
    return true;
}

void hm_control_create_data(hm_datamgr_t* dm, hm_control_t* c) {
    if (!dm || !c || c->type == HM_OBJ_TABLE_CELL)
        return;
    const hm_bound_var_t keys[] = {
        {"grd_x", "2s1", &c->requested.x1},        {"grd_y", "2s1", &c->requested.y1},
        {"grd_width", "2s1", &c->requested_width}, {"grd_height", "2s1", &c->requested_height},
        {"grd_hidden", "4u1", &c->hidden},         {"grd_active", "4u1", &c->active},
        {"grd_opaque", "4u1", &c->opaque},         {"grd_zindex", "4u1", &c->zindex},
        {"grd_findex", "4u1", &c->focus_index},
    };
    const prefix_dot prefix(c);
    if (!prefix.ok() || !hm_create_bound_data(dm, prefix.c_str(), prefix.size(), keys)) {
        hme_app_log(c->application, 0, "Control key buffer allocation failed");
        return;
    }
    if (c->type == HM_OBJ_TABLE)
        hm_table_create_data(dm, c, prefix.c_str());
}

namespace {

// Removes every key under the control's prefix; false when there was no data manager or prefix.
bool free_data(hm_datamgr_t* dm, hm_control_t* c) {
    if (!dm || !c)
        return false;
    const prefix_dot prefix(c);
    if (!prefix.ok())
        return false;
    int32_t count = 0;
    const char** keys = dm->find_for_prefix(prefix.c_str(), &count);
    remove_keys(dm, keys, count);
    return true;
}

}  // namespace

void hm_control_free_data(hm_datamgr_t* dm, hm_control_t* c) {
    free_data(dm, c);
}

namespace {

hm_control_t* dup_content(hm_control_t* templ, void* parent, const char* name, uint32_t type,
                          const char* fail_text, bool variables = true,
                          hm_cell_slots* slots = nullptr) {
    uint32_t pt = hm_object_type(parent);
    if (!templ || !name || (pt != HM_OBJ_GROUP && pt != HM_OBJ_LAYER) || !is_control_kind(type))
        return nullptr;
    hm_layer_t* layer = pt == HM_OBJ_GROUP ? static_cast<hm_control_t*>(parent)->layer
                                           : static_cast<hm_layer_t*>(parent);
    // A duplicated table starts without cells, templates or scroller of its own.
    auto* c = slots ? new_cell_record(slots, name) : new_record(type, name);
    if (!c) {
        hme_app_log(templ->application, 0, fail_text, templ->name ? templ->name : "");
        return nullptr;
    }
    *c = *templ;
    c->type = type;
    c->name = own_name(c);
    c->actions = nullptr;
    c->renderexts = nullptr;
    c->children = nullptr;
    c->iterator = nullptr;
    c->layer = layer;
    c->application = layer ? layer->application : templ->application;
    c->parent = (pt == HM_OBJ_GROUP && type != HM_OBJ_TABLE_CELL)
                    ? static_cast<hm_control_t*>(parent)
                    : nullptr;
    c->flags &= ~HM_CTL_REALIZED;
    if (type == HM_OBJ_GROUP || type == HM_OBJ_TABLE) {
        c->children = hm_darray_create(sizeof(hm_control_t*), 10, nullptr);
        c->iterator = hm_darray_iterator_create(c->children, 0);
    }
    hm_datamgr_t* dm = dm_of(c->application);
    if (type != HM_OBJ_TABLE_CELL)
        hm_control_create_data(dm, c);
    if (variables)
        hm_control_duplicate_variables(templ, c);
    hm_control_duplicate_renderext(templ, c);
    hm_control_duplicate_actions(templ, c);
    c->flags |= HM_CTL_DUPLICATE;
    return c;
}

}  // namespace

hm_control_t* hm_control_duplicate(hm_control_t* templ, void* parent, const char* name,
                                   uint32_t type) {
    return dup_content(templ, parent, name, type, "Unable to duplicate control: name=%s");
}

hm_control_t* hm_control_duplicate_cell(hm_control_t* templ, hm_layer_t* layer, const char* name,
                                        bool variables, hm_cell_slots* slots) {
    return dup_content(templ, layer, name, HM_OBJ_TABLE_CELL,
                       "Unable to duplicate control: name=%s", variables, slots);
}

void hm_cell_slots_end(hm_cell_slots* slots) {
    if (!slots)
        return;
    release_block(slots->block);
    slots->block = nullptr;
}

hm_control_t* hm_group_duplicate(hm_control_t* templ, void* parent, const char* name) {
    hm_control_t* g =
        dup_content(templ, parent, name, HM_OBJ_GROUP, "Unable to duplicate group: name=%s");
    if (!g)
        return nullptr;
    for (int32_t i = 0; templ && i < hm_darray_size(templ->children); ++i) {
        hm_control_t* child = item_control(templ->children, i);
        hm_control_t* copy =
            child->type == HM_OBJ_GROUP
                ? hm_group_duplicate(child, g, child->name)
                : hm_control_duplicate(child, g, child->name ? child->name : "", child->type);
        if (copy)
            hm_group_add_control(g, copy);
    }
    return g;
}

namespace {

// A key under a control's prefix that a copy takes: any but the control's own "grd_*" keys.
bool copied_suffix(const char* suffix) {
    return strncmp(suffix, "grd_", 4) != 0;
}

}  // namespace

int hm_control_has_variables(hm_control_t* src) {
    hm_datamgr_t* dm = src ? dm_of(src->application) : nullptr;
    const prefix_dot sp(src);
    if (!dm || !sp.ok())
        return 0;
    int32_t count = 0;
    const char** keys = dm->find_for_prefix(sp.c_str(), &count);
    bool any = false;
    for (int32_t i = 0; keys && i < count && !any; ++i)
        any = copied_suffix(keys[i] + sp.size());
    free(keys);
    return any ? 1 : 0;
}

void hm_control_duplicate_variables(hm_control_t* src, hm_control_t* dst) {
    hm_datamgr_t* dm = src ? dm_of(src->application) : nullptr;
    if (!dm || !dst)
        return;
    const prefix_dot sp(src);
    if (!sp.ok())
        return;
    int32_t count = 0;
    const char** keys = dm->find_for_prefix(sp.c_str(), &count);
    if (!keys)
        return;  // nothing to copy: the copy's own prefix is not needed
    const prefix_dot dp(dst);
    for (int32_t i = 0; dp.ok() && i < count; ++i) {
        const char* suffix = keys[i] + sp.size();
        std::string to = std::string(dp.c_str()) + suffix;
        const char* fmt = dm->get_format(keys[i]);
        void* value = fmt ? dm->get_data(keys[i], nullptr) : nullptr;
        if (fmt && copied_suffix(suffix)) {
            std::string f = fmt;
            dm->create_data_entry(to.c_str(), f.c_str(), HM_DATA_OWNED, nullptr);
            if (value) {
                int32_t n = hm_format_calculate_size(f.c_str(), value);
                void* copy = malloc(n > 0 ? static_cast<size_t>(n) : 1);
                if (copy) {
                    memcpy(copy, value, n > 0 ? static_cast<size_t>(n) : 0);
                    if (dm->set_data(to.c_str(), copy, HM_DATA_POLICY_FREE, nullptr) != 0)
                        free(copy);
                }
            }
        }
    }
    free(keys);
}

namespace {

// A text of the string pool: interned already (another action's), or interned now.
const char* pooled(const char* text, bool interned) {
    if (!interned)
        return hm_str_get(nullptr, text);
    hm_str_ref(nullptr, text);
    return text;
}

hm_action_t* new_action(hm_application_t* app, const char* type, hm_arg_map* args,
                        const char* event, bool interned) {
    if (!type || !event)
        return nullptr;
    auto* a = static_cast<hm_action_t*>(calloc(1, sizeof(hm_action_t)));
    if (!a) {
        hme_app_log(app, 0, "Unable to allocate action: name=%s errno=%d", type, errno);
        return nullptr;
    }
    a->type = pooled(type, interned);
    a->event = pooled(event, interned);
    a->args = args ? args : hm_arg_map_create(1);
    if (!a->type || !a->event || !a->args) {
        hme_app_log(app, 0, "Unable to allocate action: name=%s errno=%d", type, errno);
        if (!args)
            hm_arg_map_destroy(a->args, nullptr, nullptr);
        a->args = nullptr;
        hm_action_free(a);
        return nullptr;
    }
    return a;
}

}  // namespace

void hm_control_duplicate_actions(hm_control_t* src, hm_control_t* dst) {
    if (!src || !dst)
        return;
    for (hm_action_t* a = src->actions; a; a = a->next) {
        // The copy's record lives in its argument map's block: one allocation for both.
        void* record = nullptr;
        hm_arg_map* args = hm_arg_map_copy_with(a->args, hm_arg_map_get_size(a->args) + 1,
                                                sizeof(hm_action_t), &record);
        hm_action_t* copy = nullptr;
        if (args) {
            copy = static_cast<hm_action_t*>(record);
            copy->type = pooled(a->type, true);
            copy->event = pooled(a->event, true);
            copy->args = args;
        } else {
            copy = new_action(src->application, a->type, nullptr, a->event, true);
        }
        if (copy)
            hm_control_add_action(dst, copy);
    }
}

int hm_group_add_control(hm_control_t* g, hm_control_t* c) {
    if (!g || !c || !g->children)
        return -1;
    if (hm_darray_add(g->children, &c, -1) != 0)
        return -1;
    c->parent = g;
    add_focus(g->layer, c);
    return 0;
}

void hm_group_remove_control(hm_control_t* c) {
    if (!c || !c->parent)
        return;
    hm_darray_rem(c->parent->children, &c);
    rem_focus(c->layer, c);
    c->parent = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Actions

hm_action_t* hm_action_create(hm_application_t* app, const char* type, hm_arg_map* args,
                              const char* event) {
    return new_action(app, type, args, event, false);
}

void hm_action_free(hm_action_t* a) {
    if (!a)
        return;
    hm_str_free(nullptr, a->type);
    hm_str_free(nullptr, a->event);
    // A copied action's record goes with its argument map.
    hm_arg_map* args = a->args;
    const bool in_args = hm_arg_map_holds(args, a) != 0;
    if (!in_args)
        free(a);
    hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
}

void hm_object_add_action(void* object, hm_action_t* action) {
    hm_action_t** p = action_head(object);
    if (!p || !action)
        return;
    while (*p)
        p = &(*p)->next;
    action->next = nullptr;
    *p = action;
}

void hm_control_add_action(hm_control_t* c, hm_action_t* a) {
    hm_object_add_action(c, a);
}

// ------------------------------------------------------------------------------------------------
// Layers

hm_layer_t* hm_layer_create(const char* name, hm_application_t* app) {
    auto* l = static_cast<hm_layer_t*>(calloc(1, sizeof(hm_layer_t)));
    if (l) {
        l->name = name ? strdup(name) : nullptr;
        l->controls = hm_darray_create(sizeof(hm_control_t*), 10, nullptr);
        l->iterator = l->controls ? hm_darray_iterator_create(l->controls, 0) : nullptr;
    }
    if (!l || (name && !l->name) || !l->controls || !l->iterator) {
        hme_app_log(app, 0, "Unable to allocate layer: name=%s errno=%d", name ? name : "", errno);
        if (l) {
            hm_darray_iterator_free(l->iterator);
            hm_darray_free(l->controls);
            free(l->name);
            free(l);
        }
        return nullptr;
    }
    l->type = HM_OBJ_LAYER;
    l->application = app;
    l->render_format = app ? app->render_format : 0;
    hm_layer_set_size(l, app ? app->width : 0, app ? app->height : 0);
    return l;
}

void hm_layer_free(hm_layer_t* l) {
    if (!l)
        return;
    for (int32_t i = 0; i < hm_darray_size(l->controls); ++i)
        hm_control_free(item_control(l->controls, i));
    free_actions(l->actions);
    hm_darray_iterator_free(l->iterator);
    hm_darray_free(l->controls);
    hm_darray_free(l->focus_list);
    hm_rect_free_dirty(&l->dirty);
    free(l->name);
    free(l);
}

int hm_layer_add_control(hm_layer_t* l, hm_control_t* c) {
    if (!l || !c || hm_darray_add(l->controls, &c, -1) != 0)
        return -1;
    c->layer = l;
    c->parent = nullptr;
    add_focus(l, c);
    return 0;
}

void hm_layer_remove_control(hm_control_t* c) {
    if (!c)
        return;
    if (c->parent) {
        hm_group_remove_control(c);
        return;
    }
    if (c->layer) {
        hm_darray_rem(c->layer->controls, &c);
        rem_focus(c->layer, c);
    }
}

void hm_layer_set_size(hm_layer_t* l, int width, int height) {
    if (!l)
        return;
    l->width = l->requested_width = static_cast<int16_t>(width);
    l->height = l->requested_height = static_cast<int16_t>(height);
    hm_rect_free_dirty(&l->dirty);
    hm_rect_t bounds{0, 0, static_cast<int16_t>(width - 1), static_cast<int16_t>(height - 1)};
    hm_rect_create_dirty(&l->dirty, &bounds, 4);
}

void hm_layer_get_size(const hm_layer_t* l, int* width, int* height) {
    if (!l)
        return;
    if (width)
        *width = l->width;
    if (height)
        *height = l->height;
}

void hm_layer_set_format(hm_layer_t* l, uint32_t format) {
    if (l)
        l->render_format = format;
}

void hm_layer_set_clearcolor(hm_layer_t* l, uint32_t color) {
    if (l)
        l->clear_color = color;
}

void hm_layer_set_colorkey(hm_layer_t* l, uint32_t color) {
    if (!l)
        return;
    l->color_key = color;
    l->flags |= HM_LAYER_COLORKEY;
}

void hm_layer_add_dirty(hm_layer_t* l, const hm_rect_t* area) {
    if (!l)
        return;
    hm_rect_t whole{0, 0, static_cast<int16_t>(l->width - 1), static_cast<int16_t>(l->height - 1)};
    hm_rect_add_dirty(&l->dirty, area ? area : &whole);
    l->flags |= HM_LAYER_DIRTY;
}

void hm_layer_mark_dirty(hm_layer_t* l, const hm_rect_t* area) {
    hm_layer_add_dirty(l, area);
}

void hm_layer_clear_dirty(hm_layer_t* l) {
    if (!l)
        return;
    l->dirty.count = 0;
    l->flags &= ~HM_LAYER_DIRTY;
}

int hm_layer_dirty(const hm_layer_t* l) {
    return (l && (l->flags & HM_LAYER_DIRTY)) ? 1 : 0;
}

hm_dirty_list_t* hm_layer_get_dirty(hm_layer_t* l) {
    return l ? &l->dirty : nullptr;
}

namespace {

void widen(hm_rect_t* v, const hm_rect_t& r) {
    if (r.x1 < v->x1)
        v->x1 = r.x1;
    if (r.y1 < v->y1)
        v->y1 = r.y1;
    if (r.x2 > v->x2)
        v->x2 = r.x2;
    if (r.y2 > v->y2)
        v->y2 = r.y2;
}

void pass_control(hm_layer_t* l, hm_control_t* c, int dx, int dy, bool all) {
    hm_rect_t work{};
    int damaged = hm_control_check_dirty(c, &work);
    if (all) {
        hm_control_damage(c, nullptr);
    } else if (damaged && hm_control_visible(c)) {
        hm_translate_rect(&work, dx, dy);
        hm_layer_add_dirty(l, &work);
    }
}

}  // namespace

int hm_layer_check_dirty(hm_layer_instance_t* li, hm_rect_t* out, uint32_t flags) {
    hm_layer_t* l = li ? li->layer : nullptr;
    if (!l)
        return 0;
    bool all = (flags & 2) != 0;
    l->viewport = hm_rect_t{0, 0, 0, 0};
    for (int32_t i = 0; i < hm_darray_size(l->controls); ++i) {
        hm_control_t* c = item_control(l->controls, i);
        if (c->type == HM_OBJ_GROUP) {
            pass_control(l, c, 0, 0, all);
            if (!hm_control_visible(c))
                continue;
            widen(&l->viewport, c->rect);
            for (int32_t k = 0; k < hm_darray_size(c->children); ++k) {
                hm_control_t* child = item_control(c->children, k);
                hm_rect_t r = child->rect;
                hm_translate_rect(&r, c->rect.x1, c->rect.y1);
                widen(&l->viewport, r);
                pass_control(l, child, c->rect.x1, c->rect.y1, all);
                if (child->type == HM_OBJ_TABLE)
                    hm_table_cells_dirty(li, child, all ? 1 : 0);
            }
            continue;
        }
        pass_control(l, c, 0, 0, all);
        if (c->type == HM_OBJ_TABLE)
            hm_table_cells_dirty(li, c, all ? 1 : 0);
        if (hm_control_visible(c))
            widen(&l->viewport, c->rect);
    }
    if (all)
        hm_layer_add_dirty(l, nullptr);
    if (out)
        hm_rect_bounds(out, l->dirty.rects, l->dirty.count);
    return hm_layer_dirty(l);
}

hm_control_t* hm_layer_find_control(hm_layer_t* l, const char* name) {
    if (!l || !name)
        return nullptr;
    int dots = 0;
    for (const char* p = name; *p; ++p)
        dots += *p == '.';
    if (dots == 1 || dots == 3) {
        const char* dot = strchr(name, '.');
        hm_control_t* g = find_in(l->controls, name, static_cast<size_t>(dot - name));
        if (!g || g->type != HM_OBJ_GROUP)
            return nullptr;
        for (int32_t i = 0; i < hm_darray_size(g->children); ++i) {
            if (hm_control_t* m = match_candidate(item_control(g->children, i), dot + 1))
                return m;
        }
        return nullptr;
    }
    for (int32_t i = 0; i < hm_darray_size(l->controls); ++i) {
        hm_control_t* c = item_control(l->controls, i);
        if (hm_control_t* m = match_candidate(c, name))
            return m;
        if (c->type == HM_OBJ_GROUP) {
            for (int32_t k = 0; k < hm_darray_size(c->children); ++k) {
                if (hm_control_t* m = match_candidate(item_control(c->children, k), name))
                    return m;
            }
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Layer instances and screens

hm_layer_instance_t* hm_layer_instance_create(hm_layer_t* layer, hm_screen_t* screen, int index,
                                              int hw_index) {
    auto* li = static_cast<hm_layer_instance_t*>(calloc(1, sizeof(hm_layer_instance_t)));
    hm_application_t* app = layer ? layer->application : nullptr;
    if (!li) {
        hme_app_log(app, 0, "Unable to allocate layer instance: name=%s errno=%d",
                    layer && layer->name ? layer->name : "", errno);
        return nullptr;
    }
    li->type = HM_OBJ_LAYER_INSTANCE;
    li->layer = layer;
    li->screen = screen;
    li->requested_alpha = li->alpha = 255;
    li->index = index;
    li->hw_index = hw_index;
    hm_datamgr_t* dm = dm_of(app);
    if (screen && layer && dm) {
        const hm_bound_var_t keys[] = {
            {"grd_alpha", "4u1", &li->requested_alpha},
            {"grd_hidden", "4u1", &li->hidden},
            {"grd_x", "2s1", &li->requested_x},
            {"grd_y", "2s1", &li->requested_y},
            {"grd_xoffset", "2s1", &li->requested_xoffset},
            {"grd_yoffset", "2s1", &li->requested_yoffset},
            {"grd_width", "2s1", &layer->requested_width},
            {"grd_height", "2s1", &layer->requested_height},
        };
        const prefix_dot prefix(li, hm_create_layer_instance_data_key);
        if (prefix.ok())
            hm_create_bound_data(dm, prefix.c_str(), prefix.size(), keys);
    }
    return li;
}

void hm_layer_instance_free(hm_layer_instance_t* li) {
    if (!li)
        return;
    hm_application_t* app = li->layer ? li->layer->application : nullptr;
    if (app && app->inbound_instance == li)
        app->inbound_instance = nullptr;
    hm_datamgr_t* dm = dm_of(app);
    char prefix[128];
    int n = hm_create_layer_instance_data_key(li, "", prefix, sizeof prefix);
    if (dm && n > 0 && static_cast<size_t>(n) < sizeof prefix) {
        int32_t count = 0;
        remove_keys(dm, dm->find_for_prefix(prefix, &count), count);
    }
    free_actions(li->actions);
    hm_scroller_free(static_cast<hm_scroller_t*>(li->scroller));
    free(li);
}

namespace {

hm_rect_t instance_area(const hm_layer_instance_t* li, int w, int h) {
    return hm_rect_t{static_cast<int16_t>(li->x), static_cast<int16_t>(li->y),
                     static_cast<int16_t>(li->x + w - 1), static_cast<int16_t>(li->y + h - 1)};
}

void damage_screen(const hm_layer_instance_t* li, const hm_rect_t& r) {
    hm_application_t* app = li->layer ? li->layer->application : nullptr;
    if (hm_screenmgr_t* sm = sm_of(app))
        sm->screen_add_dirty(li->screen, &r);
}

}  // namespace

void hm_layer_instance_set_pos(hm_layer_instance_t* li, int x, int y) {
    if (!li || (li->x == x && li->y == y))
        return;
    int w = li->layer ? li->layer->width : 0, h = li->layer ? li->layer->height : 0;
    hm_rect_t old = instance_area(li, w, h);
    li->requested_x = static_cast<int16_t>(x);
    li->requested_y = static_cast<int16_t>(y);
    li->x = x;
    li->y = y;
    if (!(li->flags & HM_LI_HIDDEN)) {
        damage_screen(li, old);
        damage_screen(li, instance_area(li, w, h));
    }
}

void hm_layer_instance_set_size(hm_layer_instance_t* li) {
    hm_layer_t* l = li ? li->layer : nullptr;
    if (!l || (l->requested_width == l->width && l->requested_height == l->height))
        return;
    hm_rect_t old = instance_area(li, l->width, l->height);
    hm_layer_set_size(l, l->requested_width, l->requested_height);
    if (!(li->flags & HM_LI_HIDDEN)) {
        damage_screen(li, old);
        damage_screen(li, instance_area(li, l->width, l->height));
    }
}

int hm_layer_instance_set_flags(hm_layer_instance_t* li, uint32_t value, uint32_t mask) {
    if (!li)
        return 0;
    uint32_t old = li->flags;
    li->flags = value | (old & ~mask);
    int changed = ((old ^ li->flags) & HM_LI_HIDDEN) ? 1 : 0;
    if (changed) {
        hm_rect_t r;
        hm_layer_instance_get_rect(li, &r);
        damage_screen(li, r);
        if (hm_screenmgr_t* sm = sm_of(li->layer ? li->layer->application : nullptr))
            sm->screen_set_flags(nullptr, 2);
    }
    li->hidden = li->flags & HM_LI_HIDDEN ? 1 : 0;
    return changed;
}

void hm_layer_instance_set_alpha(hm_layer_instance_t* li, uint32_t alpha) {
    if (!li)
        return;
    alpha %= 256;
    if (alpha == li->alpha)
        return;
    li->requested_alpha = li->alpha = alpha;
    if (alpha < 255)
        li->flags |= HM_LI_TRANSLUCENT;
    else
        li->flags &= ~HM_LI_TRANSLUCENT;
    if (!(li->flags & HM_LI_HIDDEN)) {
        hm_rect_t r;
        hm_layer_instance_get_rect(li, &r);
        damage_screen(li, r);
    }
}

void hm_layer_set_dlist_bounds(hm_layer_instance_t* li) {
    hm_layer_t* l = li ? li->layer : nullptr;
    if (!l)
        return;
    hm_rect_t b{0, 0, static_cast<int16_t>(l->width - 1), static_cast<int16_t>(l->height - 1)};
    if (li->scroller)
        hm_translate_rect(&b, -li->xoffset, -li->yoffset);
    l->dirty.bounds = b;
}

int hm_layer_instance_check_dirty(hm_layer_instance_t* li) {
    if (!li)
        return 0;
    hm_layer_instance_set_pos(li, li->requested_x, li->requested_y);
    hm_layer_instance_set_size(li);
    hm_layer_set_dlist_bounds(li);
    hm_layer_instance_set_alpha(li, li->requested_alpha);
    if (li->scroller)
        hm_scroller_parse_args(static_cast<hm_scroller_t*>(li->scroller));
    int result = 0;
    if (li->requested_xoffset != li->xoffset || li->requested_yoffset != li->yoffset) {
        li->xoffset = li->requested_xoffset;
        li->yoffset = li->requested_yoffset;
        hm_rect_t r;
        hm_layer_instance_get_rect(li, &r);
        damage_screen(li, r);
        result = 1;
    }
    uint32_t before = li->flags & HM_LI_HIDDEN;
    li->flags = (li->flags & ~HM_LI_HIDDEN) | (li->hidden ? HM_LI_HIDDEN : 0);
    if (before != (li->flags & HM_LI_HIDDEN))
        result = 1;
    return result;
}

void hm_layer_instance_get_rect(const hm_layer_instance_t* li, hm_rect_t* out) {
    if (!li || !out)
        return;
    int w = li->layer ? li->layer->width : 0, h = li->layer ? li->layer->height : 0;
    *out = instance_area(li, w, h);
}

int hm_layer_instance_get_brect(const hm_layer_instance_t* li, hm_rect_t* out) {
    if (!li || !out || !li->layer)
        return 0;
    hm_rect_t r = li->layer->viewport;
    hm_translate_rect(&r, li->x, li->y);
    hm_application_t* app = li->layer->application;
    hm_rect_t screen{0, 0, static_cast<int16_t>((app ? app->width : 0) - 1),
                     static_cast<int16_t>((app ? app->height : 0) - 1)};
    return hm_rect_clip(&r, &screen, out);
}

hm_screen_t* hm_screen_create(const char* name, hm_application_t* app, uint32_t flags) {
    auto* s = static_cast<hm_screen_t*>(calloc(1, sizeof(hm_screen_t)));
    if (!s)
        return nullptr;
    s->type = HM_OBJ_SCREEN;
    s->name = name ? strdup(name) : nullptr;
    s->flags = flags;
    s->application = app;
    s->instances = hm_darray_create(sizeof(hm_layer_instance_t*), 4, nullptr);
    if (!s->instances || (name && !s->name)) {
        hm_darray_free(s->instances);
        free(s->name);
        free(s);
        return nullptr;
    }
    return s;
}

int hm_screen_add_instance(hm_screen_t* s, hm_layer_instance_t* li) {
    if (!s || !li)
        return -1;
    li->screen = s;
    return hm_darray_add(s->instances, &li, -1);
}

void hm_screen_free(hm_screen_t* s) {
    if (!s)
        return;
    for (int32_t i = 0; i < hm_darray_size(s->instances); ++i)
        hm_layer_instance_free(
            *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i)));
    free_actions(s->actions);
    hm_darray_free(s->instances);
    free(s->name);
    free(s);
}

hm_control_t* hm_screen_find_control(hm_screen_t* s, const char* name) {
    for (int32_t i = 0; s && i < hm_darray_size(s->instances); ++i) {
        auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
        if (hm_control_t* c = hm_layer_find_control(li->layer, name))
            return c;
    }
    return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Lookup and registries

void* hm_application_find_object(hm_application_t* app, const char* path, size_t length) {
    if (!app || !path)
        return nullptr;
    const char* end = path + (length ? strnlen(path, length) : strlen(path));
    const char* dot1 = static_cast<const char*>(memchr(path, '.', static_cast<size_t>(end - path)));
    const char* e1 = dot1 ? dot1 : end;
    size_t n1 = static_cast<size_t>(e1 - path);
    if (auto* s = static_cast<hm_screen_t*>(hm_string_map_getl(app->screen_map, path, n1))) {
        if (!dot1)
            return s;
        const char* l2 = dot1 + 1;
        const char* dot2 = static_cast<const char*>(memchr(l2, '.', static_cast<size_t>(end - l2)));
        size_t n2 = static_cast<size_t>((dot2 ? dot2 : end) - l2);
        for (int32_t i = 0; i < hm_darray_size(s->instances); ++i) {
            auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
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
    if (c->type != HM_OBJ_GROUP)
        return resolve_control_rest(c, e2, end);
    if (e2 == end)
        return c;
    const char* c3 = e2 + 1;
    const char* dot3 = static_cast<const char*>(memchr(c3, '.', static_cast<size_t>(end - c3)));
    const char* e3 = dot3 ? dot3 : end;
    hm_control_t* child = find_in(c->children, c3, static_cast<size_t>(e3 - c3));
    return child ? resolve_control_rest(child, e3, end) : nullptr;
}

hm_control_t* hm_application_find_control(hm_application_t* app, const char* name,
                                          hm_layer_t** layer) {
    if (!app || !name)
        return nullptr;
    hm_control_t* found = nullptr;
    if (strchr(name, '.')) {
        void* o = hm_application_find_object(app, name, 0);
        if (hm_object_type(o) <= HM_OBJ_GROUP)
            found = static_cast<hm_control_t*>(o);
    } else {
        for (int32_t i = 0; app->layer_map && i < app->layer_map->count && !found; ++i) {
            found = hm_layer_find_control(
                static_cast<hm_layer_t*>(app->layer_map->entries[i].value), name);
        }
    }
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
    if (dot && dot != name) {
        s = static_cast<hm_screen_t*>(
            hm_string_map_getl(app->screen_map, name, static_cast<size_t>(dot - name)));
        lname = dot + 1;
    } else if (hm_screenmgr_t* sm = sm_of(app)) {
        s = sm->screen_get_current_screen();
    }
    for (int32_t i = 0; s && i < hm_darray_size(s->instances); ++i) {
        auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
        if (li->layer && li->layer->name && strcmp(li->layer->name, lname) == 0)
            return li;
    }
    return nullptr;
}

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

char* hm_model_context_to_fqn(const hm_model_context_t* ctx, char* buf, size_t size) {
    std::string name;
    if (ctx && ctx->control) {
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
    if (buf && name.size() < size) {
        memcpy(buf, name.c_str(), name.size() + 1);
        return buf;
    }
    return strdup(name.c_str());
}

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
    if (old == object)
        return 0;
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
    if (app && name)
        hm_string_map_set(app->animation_map, name, nullptr);
}

void hm_modelmgr_set_loader(hm_model_loader_t loader) {
    std::lock_guard<std::mutex> l(g_loader_mutex);
    g_loader = loader;
}

hm_modelmgr_t* hm_modelmgr_create() {
    auto* m = new (std::nothrow) modelmgr;
    if (!m || !m->tweens_ || !m->effects_) {
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_modelmgr_create");
        delete m;
        return nullptr;
    }
    return m;
}
