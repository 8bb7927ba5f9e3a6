// The model's controls, groups and tables as controls: creation, geometry, flags, damage, data
// keys, duplication and deletion, and the actions of model objects.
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

bool is_control_kind(uint32_t type) {
    // The control types come first in the numbering, up to the group; cells are among them.
    return type <= HM_OBJ_GROUP;
}

// The rectangle of a control in a group is relative to the group, so this test decides whether the
// group's position must be added.
bool in_group(const hm_control_t* c) {
    return c->parent && c->parent->type == HM_OBJ_GROUP;
}

// Bounding box of a group's children (their damage rectangles, or their rectangles).
bool children_box(const hm_control_t* g, bool damage, hm_rect_t* out) {
    // out is written when a child counts; otherwise it keeps its content and the result is false,
    // so callers supply a fallback.
    bool any = false;
    for (int32_t i = 0; i < hm_darray_size(g->children); ++i) {
        const hm_control_t* c = item_control(g->children, i);
        const hm_rect_t& r = damage ? c->damage : c->rect;
        // The damage rectangle of an undamaged child is left from an earlier pass and must not
        // widen the box.
        if (damage && !(c->flags & HM_CTL_DAMAGED))
            continue;
        // The first rectangle is copied rather than combined, so whatever out held before does not
        // take part. (0,0,9,9) and (20,5,29,14) then give (0,0,29,14).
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
        // With the group at (100,50) and a children's box of (5,5,14,14) the area is
        // (105,55,114,64). A group without children falls back on its own rectangle.
        if (children_box(c, false, &r))
            hm_translate_rect(&r, c->rect.x1, c->rect.y1);
        else
            r = c->rect;
    }
    if (in_group(c))
        hm_translate_rect(&r, c->parent->rect.x1, c->parent->rect.y1);
    return r;
}

// Gives the address of the list head rather than the head, so a caller can append to an empty list
// as to any other; null for a type without actions.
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

}  // namespace

// ------------------------------------------------------------------------------------------------
// Controls

namespace {

// Every control record is preceded by the block of cells it was carved from (null: it has its
// own allocation).
struct record_head {
    hm_cell_block* block;
};
// The record starts right behind the head, so the head's size must be a multiple of the record's
// alignment or the record would be misaligned.
static_assert(sizeof(record_head) % alignof(hm_table_t) == 0);

// Valid for records made by new_record or new_cell_record alone, as it steps back to memory just
// before the control.
record_head* head_of(hm_control_t* c) {
    return reinterpret_cast<record_head*>(c) - 1;
}

// A zeroed control record of the type with its name right after it, in one block: the name goes
// only with its control.
hm_control_t* new_record(uint32_t type, const char* name) {
    // The size depends on the type, and own_name later computes the name's place from the same
    // size, so a record's type must not change to one of another size.
    const size_t size = hm_control_record_size(type);
    const size_t n = name ? strlen(name) + 1 : 0;
    // The zeroing also leaves the head's block null, which marks the record as an allocation of
    // its own for free_record.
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

// Drops one reference, a cell's or that of the slots still carving; the last one to go frees the
// block with its slots.
void release_block(hm_cell_block* b) {
    if (b && --b->live == 0)
        free(b);
}

// A zeroed cell record named name, carved from the current block (a new one when it is full).
hm_control_t* new_cell_record(hm_cell_slots* slots, const char* name) {
    const size_t n = strlen(name) + 1;
    // A name too long for a slot gets its own allocation. Its head has no block, so free_record
    // treats it properly without being told.
    if (n > slots->longest_name + 1)
        return new_record(HM_OBJ_TABLE_CELL, name);
    if (!slots->block || slots->block->left == 0) {
        // Gives up the carving reference to the full block first. If its cells have been freed in
        // the meantime, the block goes now; otherwise it goes with the last of them.
        hm_cell_slots_end(slots);
        // Rounded up to the alignment so that the next slot's head and record are aligned too:
        // with an alignment of 8, 301 bytes become (301 + 7) & ~7 = 304.
        const size_t slot = (sizeof(record_head) + hm_control_record_size(HM_OBJ_TABLE_CELL) +
                             slots->longest_name + 1 + alignof(hm_table_t) - 1) &
                            ~(alignof(hm_table_t) - 1);
        // With 600 cells wanted the blocks hold 256, 256 and 88. At least one slot is made even if
        // more cells are asked for than were announced.
        const int32_t cells = std::max(1, std::min(slots->wanted, kCellsPerBlock));
        auto* b = static_cast<hm_cell_block*>(
            malloc(sizeof(hm_cell_block) + static_cast<size_t>(cells) * slot));
        // slots->block is null by now, so after a failure the next call simply tries for a block
        // again.
        if (!b)
            return nullptr;
        *b = hm_cell_block{1, cells, slot, sizeof(hm_cell_block)};
        slots->block = b;
    }
    hm_cell_block* b = slots->block;
    auto* h = reinterpret_cast<record_head*>(reinterpret_cast<char*>(b) + b->next);
    // The block comes from malloc, so a slot is cleared when it is carved. This must precede
    // setting the head's block, which lies within the cleared bytes.
    memset(h, 0, b->slot);
    h->block = b;
    b->next += b->slot;
    --b->left;
    // The cell's own reference, given back by free_record.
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
    // Derived from the type, so c->type has to be set before this is called.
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
    // Set before own_name below, which needs the type to find the name.
    c->type = type;
    c->name = name ? own_name(c) : nullptr;
    // These flags and the three words after them say the same thing twice; they must agree, or the
    // next hm_control_check_dirty takes the difference for a change made through the data keys.
    c->flags = HM_CTL_OPAQUE | HM_CTL_ACTIVE;
    c->active = 1;
    c->opaque = 1;
    c->alpha = 255;
    // The control knows its layer but is not yet in its list: hm_layer_add_control or
    // hm_group_add_control does that.
    c->layer = layer;
    c->application = layer ? layer->application : nullptr;
    if (type == HM_OBJ_GROUP || type == HM_OBJ_TABLE) {
        // Just groups and tables get an array; for the others children stays null.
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
    // The application may still point at this control from input handling; those pointers are
    // cleared before the memory goes, or the next event would use a freed record.
    if (hm_application_t* app = c->application) {
        if (app->inbound_control == c)
            app->inbound_control = nullptr;
        if (app->inbound_table == c)
            app->inbound_table = nullptr;
        if (app->press_focus == c)
            app->press_focus = nullptr;
        // Entries are set to null in place and the count stays, so code reading press_list has to
        // accept null entries.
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
    // A child goes through hm_control_free and so removes its own keys, whatever with_data says
    // about this control.
    for (int32_t i = 0; i < hm_darray_size(c->children); ++i)
        hm_control_free(item_control(c->children, i));
    hm_control_free_renderexts(c);
    free_actions(c->actions);
    hm_darray_iterator_free(c->iterator);
    hm_darray_free(c->children);
    // A name still in the record's own block goes with it; one that was replaced by a separate
    // heap text is freed here.
    if (c->name != own_name(c))
        free(c->name);
    // Comes last, because the name's address, the type and the lists above are all read from this
    // record.
    free_record(c);
}

}  // namespace

void hm_control_free(hm_control_t* c) {
    free_control(c, true);
}

void hm_control_free_without_data(hm_control_t* c) {
    free_control(c, false);
}

// Damage gathers in one rectangle until hm_control_check_dirty hands it out, and is passed up
// through the groups that hold the control.
void hm_control_damage(hm_control_t* c, const hm_rect_t* area) {
    if (!c)
        return;
    hm_rect_t r;
    if (area) {
        r = *area;
    } else {
        r = c->rect;
        // A group's children can lie outside its own rectangle, so the whole group means the box
        // around them, moved by the group's position.
        if (c->type == HM_OBJ_GROUP && children_box(c, false, &r))
            hm_translate_rect(&r, c->rect.x1, c->rect.y1);
    }
    // The flag tells whether c->damage holds anything: when set, the new area is merged in; when
    // clear, the old content is stale and is overwritten.
    if (c->flags & HM_CTL_DAMAGED) {
        hm_rect_combine(&c->damage, &r);
    } else {
        c->damage = r;
        c->flags |= HM_CTL_DAMAGED;
    }
    // A control is drawn only inside its rectangle; damage outside it (when there is any inside)
    // is no damage of its own.
    hm_rect_t inside{};
    // With a rectangle of (10,10,29,29), damage of (0,0,19,19) is cut to (10,10,19,19). Groups are
    // left out, since their children may draw beyond the group's rectangle.
    if (c->type != HM_OBJ_GROUP && hm_rect_clip(&c->damage, &c->rect, &inside)) {
        c->damage = inside;
        hm_rect_clip(&r, &c->rect, &r);
    }
    // A group draws its children, so their damage is its own (its damage, like its rectangle,
    // lies in the coordinates of what holds the group).
    if (in_group(c)) {
        // Damage of (5,5,14,14) in a group at (100,50) reaches the group as (105,55,114,64). The
        // call repeats for a group within a group and ends at the first holder that is not one.
        hm_translate_rect(&r, c->parent->rect.x1, c->parent->rect.y1);
        hm_control_damage(c->parent, &r);
    }
}

void hm_control_set_flags(hm_control_t* c, uint32_t value, uint32_t mask) {
    if (!c)
        return;
    uint32_t old = c->flags;
    // Bits outside mask keep their state, but bits of value are set even outside it, so value
    // should lie within mask. With old 0xC, mask 0x9 and value 0x1 the result is 0x1 | 0x4 = 0x5:
    // now hidden, still opaque, no longer active.
    c->flags = value | (old & ~mask);
    // Showing or hiding changes what is seen, so it needs a redraw; changes to the other flags
    // merely update the words below.
    if ((old ^ c->flags) & HM_CTL_HIDDEN) {
        hm_rect_t area = c->rect;
        if (c->type == HM_OBJ_GROUP) {
            // The children are damaged first, because the box taken next counts damaged children
            // alone.
            for (int32_t i = 0; i < hm_darray_size(c->children); ++i)
                hm_control_damage(item_control(c->children, i), nullptr);
            if (children_box(c, true, &area))
                hm_translate_rect(&area, c->rect.x1, c->rect.y1);
            else
                area = c->rect;
        }
        if (in_group(c))
            hm_translate_rect(&area, c->parent->rect.x1, c->parent->rect.y1);
        // The layer is told directly as well, since what lies under a control that has just been
        // hidden must be redrawn too.
        hm_layer_add_dirty(c->layer, &area);
        hm_control_damage(c, nullptr);
        if (hm_screenmgr_t* sm = sm_of(c->application))
            sm->screen_set_flags(nullptr, 2);
    }
    // The data keys are bound to these words. They have to follow the flags, or the next
    // hm_control_check_dirty would set the flags back.
    c->hidden = c->flags & HM_CTL_HIDDEN ? 1 : 0;
    c->opaque = c->flags & HM_CTL_OPAQUE ? 1 : 0;
    c->active = c->flags & HM_CTL_ACTIVE ? 1 : 0;
}

void hm_control_set_pos(hm_control_t* c, int x, int y) {
    if (!c || (c->rect.x1 == x && c->rect.y1 == y))
        return;
    // The area being left is recorded before the rectangle changes, or the old picture would stay
    // there. A hidden control leaves nothing behind.
    if (hm_control_visible(c)) {
        hm_rect_t old = layer_area(c);
        hm_layer_add_dirty(c->layer, &old);
    }
    // Corners are inclusive, so w is the width less one; adding it to the new corner keeps the
    // size: 10..29 moved to 50 becomes 50..69.
    int w = c->rect.x2 - c->rect.x1, h = c->rect.y2 - c->rect.y1;
    c->rect = hm_rect_t{static_cast<int16_t>(x), static_cast<int16_t>(y),
                        static_cast<int16_t>(x + w), static_cast<int16_t>(y + h)};
    // Keeps the requested position equal to the real one; otherwise the next
    // hm_control_check_dirty would move the control back.
    c->requested = c->rect;
    hm_control_damage(c, nullptr);
}

void hm_control_set_size(hm_control_t* c, int width, int height) {
    if (!c || (c->width == width && c->height == height))
        return;
    if (hm_control_visible(c)) {
        // The old rectangle is made dirty because a control that shrinks uncovers part of it.
        hm_rect_t old = c->rect;
        if (in_group(c))
            hm_translate_rect(&old, c->parent->rect.x1, c->parent->rect.y1);
        hm_layer_add_dirty(c->layer, &old);
    }
    c->width = static_cast<int16_t>(width);
    c->height = static_cast<int16_t>(height);
    // The far corner is inclusive, hence the -1: x1 = 10 with a width of 20 ends at 29.
    c->rect.x2 = static_cast<int16_t>(c->rect.x1 + width - 1);
    c->rect.y2 = static_cast<int16_t>(c->rect.y1 + height - 1);
    // As with the position, the requested size follows, so that a direct call is not undone by the
    // next dirty pass.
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
    // Without a screen manager no translation is added and the result stays in layer coordinates.
    if (sm)
        sm->screen_get_layer_translation(c->layer, &dx, &dy);
    hm_translate_rect(out, dx, dy);
}

// Each step can add damage: position, size, render extensions, table, then flags. That is why the
// damage is looked at last.
int hm_control_check_dirty(hm_control_t* c, hm_rect_t* out) {
    // Values written through the control's data keys take effect here.
    if (c->requested.x1 != c->rect.x1 || c->requested.y1 != c->rect.y1)
        hm_control_set_pos(c, c->requested.x1, c->requested.y1);
    // Worked out before the resize, which makes both sides equal; the extensions and the table
    // still need to know of it afterwards.
    const bool resized = c->requested_width != c->width || c->requested_height != c->height;
    if (resized)
        hm_control_set_size(c, c->requested_width, c->requested_height);
    hm_control_renderexts_dirty(c, resized ? 1 : 0);
    if (c->type == HM_OBJ_TABLE)
        hm_table_dirty(c, resized ? 1 : 0);
    // The three words may have been written through the data keys, so the flags they ask for are
    // rebuilt and compared. Going through hm_control_set_flags makes a change of hidden cause its
    // redraw.
    uint32_t want = (c->hidden ? HM_CTL_HIDDEN : 0) | (c->opaque ? HM_CTL_OPAQUE : 0) |
                    (c->active ? HM_CTL_ACTIVE : 0);
    if ((c->flags & (HM_CTL_HIDDEN | HM_CTL_OPAQUE | HM_CTL_ACTIVE)) != want)
        hm_control_set_flags(c, want, HM_CTL_HIDDEN | HM_CTL_OPAQUE | HM_CTL_ACTIVE);
    if (!(c->flags & HM_CTL_DAMAGED))
        return 0;
    *out = c->damage;
    // The area is handed out once; without clearing the flag the control would be redrawn in every
    // pass.
    c->flags &= ~HM_CTL_DAMAGED;
    return 1;
}

int hm_control_mark_for_deletion(hm_control_t* c) {
    if (!c)
        return -1;
    // Clearing ACTIVE along with setting DELETED switches the control off at once, though its
    // record lives on until the model manager frees its list.
    hm_control_set_flags(c, HM_CTL_DELETED, HM_CTL_DELETED | HM_CTL_ACTIVE);
    hm_modelmgr_t* mm =
        (c->application && c->application->managers) ? c->application->managers->model : nullptr;
    // Without a model manager the result is -1: the control is flagged but queued nowhere, and its
    // freeing is left to the caller.
    return mm ? mm->mark_for_deletion(c) : -1;
}

void hm_model_free_deletion_list(hm_modelmgr_t* mm) {
    if (mm)
        mm->free_deletion_list();
}

// Creates entries that refer to fields of a record instead of holding values of their own, so the
// entries have to be removed before that record is freed.
bool hm_create_bound_data(hm_datamgr_t* dm, const char* prefix, size_t prefix_len,
                          const hm_bound_var_t* vars, size_t count) {
    // Knowing the longest suffix lets one buffer serve for the whole list.
    size_t longest = 0;
    for (size_t i = 0; i < count; ++i)
        longest = std::max(longest, strlen(vars[i].suffix));
    char local[160];
    // For the prefix "L.Title." (8) and "grd_height" (10) that is 8 + 10 + 1 = 19 bytes, well
    // within the local buffer; longer names go to the heap.
    const size_t size = prefix_len + longest + 1;
    char* key = size <= sizeof local ? local : static_cast<char*>(malloc(size));
    if (!key)
        return false;
    memcpy(key, prefix, prefix_len);
    for (size_t i = 0; i < count; ++i) {
        // The prefix stays in place; each suffix overwrites the last one and brings its own NUL.
        memcpy(key + prefix_len, vars[i].suffix, strlen(vars[i].suffix) + 1);
        dm->create_data_entry(key, vars[i].format, HM_DATA_EXTERNAL, vars[i].field);
    }
    if (key != local)
        free(key);
    return true;
}

void hm_control_create_data(hm_datamgr_t* dm, hm_control_t* c) {
    // Cells have no "grd_*" keys of their own, which keeps large tables from filling the data
    // manager.
    if (!dm || !c || c->type == HM_OBJ_TABLE_CELL)
        return;
    // Position and size are bound to the requested fields, not the real ones: a write waits for
    // hm_control_check_dirty, which still knows the old area and can have it redrawn.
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
    // A table adds its own keys under the same prefix, so removing by prefix takes them along.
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
    // Takes what was created under the prefix later on too, such as variables, and not just the
    // bound keys.
    const char** keys = dm->find_for_prefix(prefix.c_str(), &count);
    remove_keys(dm, keys, count);
    return true;
}

}  // namespace

void hm_control_free_data(hm_datamgr_t* dm, hm_control_t* c) {
    free_data(dm, c);
}

namespace {

// The common body for copying controls, groups and cells. Children are not copied here;
// hm_group_duplicate adds those.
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
    // The record was copied whole, so its pointers still lead to the template's name, lists and
    // children. They are replaced or cleared before anything else, or freeing the copy would free
    // the template's.
    c->type = type;
    c->name = own_name(c);
    c->actions = nullptr;
    c->renderexts = nullptr;
    c->children = nullptr;
    c->iterator = nullptr;
    c->layer = layer;
    c->application = layer ? layer->application : templ->application;
    // A cell gets no parent even if a group was given, so no group position is added to its
    // coordinates.
    c->parent = (pt == HM_OBJ_GROUP && type != HM_OBJ_TABLE_CELL)
                    ? static_cast<hm_control_t*>(parent)
                    : nullptr;
    c->flags &= ~HM_CTL_REALIZED;
    if (type == HM_OBJ_GROUP || type == HM_OBJ_TABLE) {
        c->children = hm_darray_create(sizeof(hm_control_t*), 10, nullptr);
        c->iterator = hm_darray_iterator_create(c->children, 0);
    }
    hm_datamgr_t* dm = dm_of(c->application);
    // The keys are bound to the copy's own fields, which already hold the template's values, so
    // the copy starts with the same geometry.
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
    // Makes a second call harmless and lets the slots be used again: the next cell then starts a
    // new block.
    slots->block = nullptr;
}

// Copies the group's own record first, then its children into it, descending into groups within
// the group.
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
        // A child that could not be copied is left out, and the group is still returned with the
        // rest.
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
    // keys[i] begins with the prefix, so skipping its length leaves the suffix: "L.C.text" with
    // "L.C." gives "text", which counts, while "grd_x" does not. The first hit ends the search.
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
        // The copy's prefix takes the place of the source's: "L.A.text" copied to "L.B." becomes
        // "L.B.text".
        std::string to = std::string(dp.c_str()) + suffix;
        const char* fmt = dm->get_format(keys[i]);
        void* value = fmt ? dm->get_data(keys[i], nullptr) : nullptr;
        if (fmt && copied_suffix(suffix)) {
            // Copied because fmt belongs to the data manager, which is about to be changed by the
            // new entry.
            std::string f = fmt;
            dm->create_data_entry(to.c_str(), f.c_str(), HM_DATA_OWNED, nullptr);
            // A variable without a value still gets its entry, with the format alone.
            if (value) {
                int32_t n = hm_format_calculate_size(f.c_str(), value);
                // A size of 0 or less still allocates one byte and copies none, so a null here
                // means a failed allocation.
                void* copy = malloc(n > 0 ? static_cast<size_t>(n) : 1);
                if (copy) {
                    memcpy(copy, value, n > 0 ? static_cast<size_t>(n) : 0);
                    // On success the data manager takes over the copy and frees it later; on
                    // failure it is still ours.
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
    // Both ways take one reference, given back in hm_action_free. For a text known to be pooled
    // the search is saved, but passing another text as interned would break the count.
    if (!interned)
        return hm_str_get(nullptr, text);
    hm_str_ref(nullptr, text);
    return text;
}

// The action takes over args on success. On failure they remain the caller's, to free or use
// again.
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
        // Destroys just the empty map made above; args given by the caller are left alone.
        if (!args)
            hm_arg_map_destroy(a->args, nullptr, nullptr);
        // Cleared so that hm_action_free does not destroy a map that is gone already or belongs to
        // the caller.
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
        // Asks for room for one argument more than the source has, and for the bytes of the action
        // record.
        hm_arg_map* args = hm_arg_map_copy_with(a->args, hm_arg_map_get_size(a->args) + 1,
                                                sizeof(hm_action_t), &record);
        hm_action_t* copy = nullptr;
        if (args) {
            copy = static_cast<hm_action_t*>(record);
            copy->type = pooled(a->type, true);
            copy->event = pooled(a->event, true);
            copy->args = args;
        } else {
            // If the map cannot be copied, the action is still made, as a separate record with an
            // empty map.
            copy = new_action(src->application, a->type, nullptr, a->event, true);
        }
        if (copy)
            hm_control_add_action(dst, copy);
    }
}

int hm_group_add_control(hm_control_t* g, hm_control_t* c) {
    if (!g || !c || !g->children)
        return -1;
    // The parent is set after the array has taken the control, so a failure leaves the control
    // unchanged and the caller's.
    if (hm_darray_add(g->children, &c, -1) != 0)
        return -1;
    c->parent = g;
    add_focus(g->layer, c);
    return 0;
}

void hm_group_remove_control(hm_control_t* c) {
    if (!c || !c->parent)
        return;
    // Takes the control out without freeing it; the caller owns it from here.
    hm_darray_rem(c->parent->children, &c);
    rem_focus(c->layer, c);
    // With no parent, the control's rectangle is no longer read as relative to the group.
    c->parent = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Actions

hm_action_t* hm_action_create(hm_application_t* app, const char* type, hm_arg_map* args,
                              const char* event) {
    // The texts come from the caller and may lie outside the pool, so they are interned here.
    return new_action(app, type, args, event, false);
}

void hm_action_free(hm_action_t* a) {
    if (!a)
        return;
    hm_str_free(nullptr, a->type);
    hm_str_free(nullptr, a->event);
    // A copied action's record goes with its argument map.
    hm_arg_map* args = a->args;
    // Asked while the map and the record both exist: an embedded record lies inside the map's
    // block, and passing it to free would be an error.
    const bool in_args = hm_arg_map_holds(args, a) != 0;
    if (!in_args)
        free(a);
    hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
}

void hm_object_add_action(void* object, hm_action_t* action) {
    hm_action_t** p = action_head(object);
    // Nothing is taken over for an unsuitable object, so the action remains the caller's.
    if (!p || !action)
        return;
    // p moves from link to link up to the null one at the end, so actions keep the order in which
    // they were added and an empty list needs no case of its own.
    while (*p)
        p = &(*p)->next;
    action->next = nullptr;
    *p = action;
}

void hm_control_add_action(hm_control_t* c, hm_action_t* a) {
    hm_object_add_action(c, a);
}
