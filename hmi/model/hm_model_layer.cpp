// The model's layers, layer instances and screens.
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

// A candidate matches by name, or a table by one of its cells.
hm_control_t* match_candidate(hm_control_t* c, const char* name) {
    if (c->name && strcmp(c->name, name) == 0)
        return c;
    // A table is compared by its own name first, then by its cells' names, and on a cell match the
    // caller gets the cell and not the table.
    if (c->type == HM_OBJ_TABLE) {
        for (int32_t i = 0; i < hm_darray_size(c->children); ++i) {
            hm_control_t* cell = item_control(c->children, i);
            if (cell->name && strcmp(cell->name, name) == 0)
                return cell;
        }
    }
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Layers

hm_layer_t* hm_layer_create(const char* name, hm_application_t* app) {
    // The zeroed memory matters: hm_layer_set_size below releases the old dirty list before it
    // makes a new one, so that list must start out empty.
    auto* l = static_cast<hm_layer_t*>(calloc(1, sizeof(hm_layer_t)));
    if (l) {
        l->name = name ? strdup(name) : nullptr;
        l->controls = hm_darray_create(sizeof(hm_control_t*), 10, nullptr);
        l->iterator = l->controls ? hm_darray_iterator_create(l->controls, 0) : nullptr;
    }
    // A null name is allowed and leaves the layer unnamed; only a failed copy of a given name
    // counts as an error. Whatever was already built is undone before returning null.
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
    // The layer starts at the application's size, and this call also builds its dirty list.
    // Without an application the size is 0 by 0.
    hm_layer_set_size(l, app ? app->width : 0, app ? app->height : 0);
    return l;
}

// The layer owns its controls and frees them with itself. Layer instances only point to a layer,
// and freeing one reads the application through that pointer, so free the instances, or the
// screens that hold them, before their layer.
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

// Returns 0, or -1 with the control's own fields untouched when the array can't take it. The
// cleared parent marks the control as a direct member of the layer, which is what
// hm_layer_remove_control goes by.
int hm_layer_add_control(hm_layer_t* l, hm_control_t* c) {
    if (!l || !c || hm_darray_add(l->controls, &c, -1) != 0)
        return -1;
    c->layer = l;
    c->parent = nullptr;
    add_focus(l, c);
    return 0;
}

// A control with a parent is handed to its group; a direct one leaves both the control array and
// the focus list. The direct path only detaches the control, so freeing it remains the caller's
// job.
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
    // The requested and the actual size are set together, so the next hm_layer_instance_set_size
    // finds no difference and does not resize again.
    l->width = l->requested_width = static_cast<int16_t>(width);
    l->height = l->requested_height = static_cast<int16_t>(height);
    hm_rect_free_dirty(&l->dirty);
    // Rectangles include their last pixel, hence the minus one: a layer of 800 by 480 gets the
    // bounds 0,0 to 799,479.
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
    // The flag, not the value, says that a key is in use, so a color of 0 is a valid key.
    l->flags |= HM_LAYER_COLORKEY;
}

void hm_layer_add_dirty(hm_layer_t* l, const hm_rect_t* area) {
    if (!l)
        return;
    // A null area stands for the whole layer, given in layer coordinates that start at 0,0.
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
    // Count and flag are reset together because hm_layer_dirty looks only at the flag, while
    // hm_layer_check_dirty takes its bounds from the list.
    l->dirty.count = 0;
    l->flags &= ~HM_LAYER_DIRTY;
}

int hm_layer_dirty(const hm_layer_t* l) {
    return (l && (l->flags & HM_LAYER_DIRTY)) ? 1 : 0;
}

// The list is part of the layer: the caller must not free it, and the pointer ends with the layer.
hm_dirty_list_t* hm_layer_get_dirty(hm_layer_t* l) {
    return l ? &l->dirty : nullptr;
}

namespace {

// Grows v until it also covers r and never shrinks it: 0,0 to 50,50 widened by 10,20 to 109,39
// becomes 0,0 to 109,50.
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

// Checks one control and passes its damage to the layer. dx and dy are the group's origin for a
// group member, else 0, and turn the control's area into layer coordinates. With all set, the
// control is damaged as a whole and no area is added here, since hm_layer_check_dirty adds the
// full layer once after its loop.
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

// Gathers the damage of the controls into the layer's dirty list and rebuilds the viewport on the
// way. The result is the layer's dirty flag, so it is also 1 for damage added earlier and not yet
// cleared; this pass clears nothing itself.
int hm_layer_check_dirty(hm_layer_instance_t* li, hm_rect_t* out, uint32_t flags) {
    hm_layer_t* l = li ? li->layer : nullptr;
    if (!l)
        return 0;
    bool all = (flags & 2) != 0;
    // The viewport starts as the point 0,0 and is only widened, so it includes the layer's origin
    // even when all controls lie further in. hm_layer_instance_get_brect depends on the value left
    // here.
    l->viewport = hm_rect_t{0, 0, 0, 0};
    for (int32_t i = 0; i < hm_darray_size(l->controls); ++i) {
        hm_control_t* c = item_control(l->controls, i);
        if (c->type == HM_OBJ_GROUP) {
            // The group's own check runs before the visibility test, so it happens for hidden
            // groups too; the members of a hidden group are then skipped.
            pass_control(l, c, 0, 0, all);
            if (!hm_control_visible(c))
                continue;
            widen(&l->viewport, c->rect);
            for (int32_t k = 0; k < hm_darray_size(c->children); ++k) {
                hm_control_t* child = item_control(c->children, k);
                hm_rect_t r = child->rect;
                // Members are placed relative to their group: a member at 5,5 in a group at 100,50
                // counts as 105,55 in the layer.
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

// The number of dots decides how the name is read. With one or three, the part before the first
// dot must be a group and the rest is matched among its members: "a.b.1.2" looks in group "a" for
// a control or table cell named "b.1.2". With any other number, as in "b" or "b.1.2", the whole
// name is matched throughout the layer.
hm_control_t* hm_layer_find_control(hm_layer_t* l, const char* name) {
    if (!l || !name)
        return nullptr;
    int dots = 0;
    for (const char* p = name; *p; ++p)
        dots += *p == '.';
    if (dots == 1 || dots == 3) {
        const char* dot = strchr(name, '.');
        hm_control_t* g = find_in(l->controls, name, static_cast<size_t>(dot - name));
        // A missing group ends the search; the full name is not tried against the other controls.
        if (!g || g->type != HM_OBJ_GROUP)
            return nullptr;
        for (int32_t i = 0; i < hm_darray_size(g->children); ++i) {
            if (hm_control_t* m = match_candidate(item_control(g->children, i), dot + 1))
                return m;
        }
        return nullptr;
    }
    // Controls are tried in array order, and a group's members directly after the group itself, so
    // with duplicate names the first one in that order wins.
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
    // 255 is fully opaque, which agrees with the translucent flag still being clear.
    li->requested_alpha = li->alpha = 255;
    li->index = index;
    li->hw_index = hw_index;
    hm_datamgr_t* dm = dm_of(app);
    // Data variables are made only for an instance with a screen, a layer and a data manager. They
    // write to the requested fields and to hidden; hm_layer_instance_check_dirty later carries
    // those values over into the live state. The instance is not put into the screen's array here,
    // which takes hm_screen_add_instance.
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
    // The application may still point to this instance, and that pointer would dangle after the
    // free.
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

// The instance's area on the screen for a layer of w by h, last pixel included: x 10 and w 100
// give 10 to 109.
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
    // The old area is taken before the position changes. Both areas are then damaged: the old one
    // to uncover what lay beneath, the new one to show the layer there.
    hm_rect_t old = instance_area(li, w, h);
    // The request follows the new position, or the next hm_layer_instance_check_dirty would move
    // the instance back.
    li->requested_x = static_cast<int16_t>(x);
    li->requested_y = static_cast<int16_t>(y);
    li->x = x;
    li->y = y;
    if (!(li->flags & HM_LI_HIDDEN)) {
        damage_screen(li, old);
        damage_screen(li, instance_area(li, w, h));
    }
}

// Takes the new size from the layer's requested fields. The size belongs to the layer, so it
// changes for every instance that shows it.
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
    // Bits outside the mask keep their old value, and bits in value are set whether or not the
    // mask names them: old 5, mask 1 and value 0 give 4.
    li->flags = value | (old & ~mask);
    // Only a change of the hidden bit is reported and damages the screen; other flags change
    // silently.
    int changed = ((old ^ li->flags) & HM_LI_HIDDEN) ? 1 : 0;
    if (changed) {
        hm_rect_t r;
        hm_layer_instance_get_rect(li, &r);
        damage_screen(li, r);
        if (hm_screenmgr_t* sm = sm_of(li->layer ? li->layer->application : nullptr))
            sm->screen_set_flags(nullptr, 2);
    }
    // The hidden field must match the flag, because hm_layer_instance_check_dirty sets the flag
    // from this field and would otherwise undo the change.
    li->hidden = li->flags & HM_LI_HIDDEN ? 1 : 0;
    return changed;
}

void hm_layer_instance_set_alpha(hm_layer_instance_t* li, uint32_t alpha) {
    if (!li)
        return;
    // Only the low eight bits count, so 300 becomes 44 and 256 becomes 0.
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

// Sets the dirty list's bounds to the part of the layer that shows. A scroll offset moves the
// content, so the bounds move the opposite way: a layer of 200 by 100 with a y offset of -40 gets
// 0,40 to 199,139.
void hm_layer_set_dlist_bounds(hm_layer_instance_t* li) {
    hm_layer_t* l = li ? li->layer : nullptr;
    if (!l)
        return;
    hm_rect_t b{0, 0, static_cast<int16_t>(l->width - 1), static_cast<int16_t>(l->height - 1)};
    if (li->scroller)
        hm_translate_rect(&b, -li->xoffset, -li->yoffset);
    l->dirty.bounds = b;
}

// Brings the requested values into effect. The result is 1 only for a changed scroll offset or
// hidden state; a new position, size or alpha damages the screen through its own setter and is not
// reported.
int hm_layer_instance_check_dirty(hm_layer_instance_t* li) {
    if (!li)
        return 0;
    hm_layer_instance_set_pos(li, li->requested_x, li->requested_y);
    hm_layer_instance_set_size(li);
    // Must follow the resize, which rebuilds the dirty list with bounds that start at 0,0.
    hm_layer_set_dlist_bounds(li);
    hm_layer_instance_set_alpha(li, li->requested_alpha);
    if (li->scroller)
        hm_scroller_parse_args(static_cast<hm_scroller_t*>(li->scroller));
    int result = 0;
    if (li->requested_xoffset != li->xoffset || li->requested_yoffset != li->yoffset) {
        li->xoffset = li->requested_xoffset;
        li->yoffset = li->requested_yoffset;
        // Scrolling moves the content inside an area that stays in place, so a single rectangle is
        // enough.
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

// Gives the area the controls take up on the screen, rather than the whole layer: the viewport
// moved to the instance's position and clipped to the application's size. The viewport comes from
// the last hm_layer_check_dirty, so run that first after controls have moved.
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

// The screen takes ownership here, and hm_screen_free frees each entry, so an instance must be
// added only once and to one screen.
int hm_screen_add_instance(hm_screen_t* s, hm_layer_instance_t* li) {
    if (!s || !li)
        return -1;
    li->screen = s;
    return hm_darray_add(s->instances, &li, -1);
}

// Frees the screen with its instances and actions. The layers are not freed, and they must still
// exist at this point.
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

// Searches the layers in the order of the instances and returns the first match; the name follows
// the rules of hm_layer_find_control. A null screen gives null.
hm_control_t* hm_screen_find_control(hm_screen_t* s, const char* name) {
    for (int32_t i = 0; s && i < hm_darray_size(s->instances); ++i) {
        auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
        if (hm_control_t* c = hm_layer_find_control(li->layer, name))
            return c;
    }
    return nullptr;
}
