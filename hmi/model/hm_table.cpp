/*
 * Builds a table control's grid of cells from column templates and keeps it laid out, scrolled,
 * drawn and open to actions. hm_table_finalize duplicates a template for each cell, rewrites the
 * "${cell:...}" references for the cell's place and ends in hm_table_layout, which sets the
 * rectangles and shows or hides cells from top_row, left_col and the offsets. hm_table_scroll
 * needs that layout first; it jumps, or starts an animation that hm_table_animate advances by
 * timer ticks and anim_step_end brings to rest. Rows and columns count from 1, while the cells
 * array is indexed from 0. The actions at the end parse into table_args and use these same
 * functions.
 */
#include "hmi/model/hm_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hm_tween.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_model_internal.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screenmgr.h"
#include "hmi/model/hm_scroller.h"

namespace {

hm_datamgr_t* dm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->data : nullptr;
}

hm_modelmgr_t* mm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->model : nullptr;
}

void post_redraw(hm_application_t* app) {
    if (app && app->managers)
        hm_screen_post_redraw(app->managers->screen);
}

// The object's key without its trailing "." (the target of its events).
std::string control_key(const hm_control_t* c) {
    // The first call has no buffer and only yields the length, the second one writes the key. The
    // string gets one byte more for the terminator, which the resize afterwards cuts off again.
    int n = hm_create_control_data_key(c, "", nullptr, 0);
    if (n < 0)
        return c->name ? c->name : "";
    std::string s(static_cast<size_t>(n) + 1, '\0');
    hm_create_control_data_key(c, "", s.data(), s.size());
    s.resize(static_cast<size_t>(n));
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

void put_u32(std::vector<unsigned char>& b, uint32_t v) {
    unsigned char w[4];
    memcpy(w, &v, 4);  // payloads are little-endian, as the host is
    b.insert(b.end(), w, w + 4);
}

// Without an io manager the event is dropped without a word. The bytes in data must follow the
// fields of format in order, since the size passed on is simply that of the vector.
void send(hm_application_t* app, const char* target, const char* name, const char* format,
          std::vector<unsigned char>& data) {
    if (!app || !app->managers || !app->managers->io)
        return;
    _hm_event ev{name, target, format, 0, static_cast<uint32_t>(data.size()), data.data()};
    app->managers->io->trigger_event(&ev);
}

void send_cell_event(hm_table_t* t, hm_control_t* cell, const char* name) {
    // The payload follows the format text below: row and column as four bytes each, then the
    // table's name with its terminator, hence the + 1.
    std::vector<unsigned char> d;
    put_u32(d, static_cast<uint32_t>(cell->cell_row));
    put_u32(d, static_cast<uint32_t>(cell->cell_col));
    const char* tn = t->control.name ? t->control.name : "";
    d.insert(d.end(), tn, tn + strlen(tn) + 1);
    std::string key = control_key(cell);
    send(t->control.application, key.c_str(), name, "4u1 row 4u1 col 1s0 table", d);
}

// Slot 0 holds the default template and slots 1 to template_capacity those of the columns, so the
// array has template_capacity + 1 entries. A column beyond the capacity or with an empty slot
// falls back to slot 0, which may be null too.
hm_control_t* templ_of(hm_table_t* t, int col) {
    if (!t->templates)
        return nullptr;
    if (col >= 1 && col <= t->template_capacity && t->templates[col])
        return t->templates[col];
    return t->templates[0];
}

// A column without a template counts as 0 wide; hm_table_layout relies on that to stop its walk to
// the left.
int col_width(hm_table_t* t, int col) {
    hm_control_t* c = templ_of(t, col);
    return c ? c->width : 0;
}

hm_table_t* T(hm_control_t* c) {
    return hm_table_of(c);
}

// The cell arrays of a grid in one zeroed block: the row pointers, then the rows.
hm_control_t*** new_grid(int32_t rows, int32_t cols) {
    // For 3 rows of 4 columns the block holds 3 row pointers and then 12 cell pointers, and
    // grid[1] points at the fifth of these. Because it is one block, a single free in drop_cells
    // releases it, and the zeroing makes a cell not yet built read as null.
    const size_t r = static_cast<size_t>(rows), n = r * static_cast<size_t>(cols);
    auto* grid = static_cast<hm_control_t***>(calloc(1, r * sizeof(void*) + n * sizeof(void*)));
    if (!grid)
        return nullptr;
    auto** cells = reinterpret_cast<hm_control_t**>(grid + r);
    for (size_t i = 0; i < r; ++i)
        grid[i] = cells + i * static_cast<size_t>(cols);
    return grid;
}

// Frees the cell arrays; the cells themselves go to the deletion list (or are freed at once when
// there is no model manager).
// The children array holds the cells row by row and nothing else (as the table built it): then
// they all leave it at once, not one search and shift each.
bool children_are_cells(hm_table_t* t) {
    // Compares the children with the grid in row order, passing over null cells. The final size
    // check catches children that follow the last cell, so one control added by a caller sends
    // drop_cells the slow way.
    hm_darray* kids = t->control.children;
    int32_t i = 0;
    for (int32_t r = 0; t->cells && r < t->cell_rows; ++r) {
        for (int32_t c = 0; t->cells[r] && c < t->cell_cols; ++c) {
            hm_control_t* cell = t->cells[r][c];
            if (!cell)
                continue;
            if (i >= hm_darray_size(kids) ||
                *static_cast<hm_control_t**>(hm_darray_item(kids, i)) != cell) {
                return false;
            }
            ++i;
        }
    }
    return i == hm_darray_size(kids);
}

// With mark set, a cell goes to the deletion list and is freed here only when marking returns
// non-zero; without it, the cell is freed at once. keys_gone takes precedence over mark and is for
// callers whose data keys for the cells no longer exist.
void drop_cells(hm_table_t* t, bool mark, bool keys_gone = false) {
    // This has to be asked before the array is cleared or a cell is freed, because it compares the
    // two arrays entry by entry.
    const bool all_at_once = children_are_cells(t);
    if (all_at_once)
        hm_darray_clear(t->control.children);
    for (int32_t r = 0; t->cells && r < t->cell_rows; ++r) {
        for (int32_t c = 0; t->cells[r] && c < t->cell_cols; ++c) {
            hm_control_t* cell = t->cells[r][c];
            if (!cell)
                continue;
            if (!all_at_once)
                hm_darray_rem(t->control.children, &cell);
            if (keys_gone)
                hm_control_free_without_data(cell);
            else if (!mark || hm_control_mark_for_deletion(cell) != 0)
                hm_control_free(cell);
        }
    }
    free(static_cast<void*>(t->cells));  // the rows go with it
    t->cells = nullptr;
    t->cell_rows = t->cell_cols = 0;
    // The active cell was one of those just dropped, so the pointer must not outlive them.
    // active_row and active_col stay, which lets the caller keep the place over a rebuild.
    t->active_cell = nullptr;
}

// ".row.col", a cell's place in names and references, written at out (room for
// kCellPlace bytes); its length. Built for every cell of every table as the model loads, so put
// together without formatting.
constexpr size_t kCellPlace = 2 * 12;
// Row 3, column 12 gives ".3.12" and the length 5; no terminator is written. Each number has 12
// bytes of room, a dot and the 11 characters of the longest int, so to_chars cannot run out of
// space.
size_t put_cell_place(char* out, int row, int col) {
    char* p = out;
    for (int v : {row, col}) {
        *p++ = '.';
        p = std::to_chars(p, out + kCellPlace, v).ptr;
    }
    return static_cast<size_t>(p - out);
}

// The longest name a cell of the table gets: the last cell's place is the longest.
constexpr size_t kLongestCellName = 255;
// For a table named "grid" with 10 rows and 5 columns this is 4 + 5 = 9, from "grid.10.5".
size_t longest_cell_name(const hm_control_t* table, int rows, int cols) {
    char place[kCellPlace];
    const size_t n = (table->name ? strlen(table->name) : 0) + put_cell_place(place, rows, cols);
    return std::min(n, kLongestCellName);
}

// Rewrites the first "${cell:name}" reference of text for (row, col): into text itself when it
// is given as writable and the result fits, else into a new heap text; null when there is no
// reference (or no memory).
// The first "${cell:" of text, or null. Looked for in every argument of every cell, most of them
// short and without any "$": a scan for the "$" is cheaper there than a substring search.
const char* find_cell_ref(const char* text) {
    for (const char* p = strchr(text, '$'); p; p = strchr(p + 1, '$')) {
        if (strncmp(p, "${cell:", 7) == 0)
            return p;
    }
    return nullptr;
}

// For row 2, column 3 "${cell:val}" becomes "${val.2.3}", 10 bytes in place of 11, and fits its
// own block. For row 10, column 12 the result "${val.10.12}" needs 12 bytes and goes to the heap.
// The caller tells the two apart by comparing the result with the text it gave.
char* rewrite_one(const char* text, int row, int col, char* writable = nullptr) {
    const char* p = find_cell_ref(text);
    if (!p)
        return nullptr;
    const char* name = p + 7;
    const char* end = strchr(name, '}');
    // A reference without its closing "}" is left as it is, and null tells the caller that nothing
    // was rewritten.
    if (!end)
        return nullptr;
    char place[kCellPlace];
    const size_t n_place = put_cell_place(place, row, col);
    const size_t n_head = static_cast<size_t>(p - text), n_name = static_cast<size_t>(end - name);
    const size_t n_tail = strlen(end);  // "}" and the rest
    const size_t n_out = n_head + 2 + n_name + n_place + n_tail;
    // "${cell:" gives way to "${" and the place is added: mostly the result is not longer and
    // takes the text's own block.
    const bool in_place = writable && n_out <= static_cast<size_t>(end + n_tail - text);
    char* out = in_place ? writable : static_cast<char*>(malloc(n_out + 1));
    if (!out)
        return nullptr;
    // In place the name moves left and the tail left or not at all ("${cell:" is 7 bytes, "${"
    // and the place at most as many), so nothing is overwritten before it has moved.
    memmove(out + n_head + 2, name, n_name);
    // The + 1 takes the terminator along, so the text also ends correctly when it has become
    // shorter.
    memmove(out + n_head + 2 + n_name + n_place, end, n_tail + 1);
    memcpy(out + n_head + 2 + n_name, place, n_place);
    // In place, the text before the reference is already where it belongs; only a new block needs
    // the copy.
    if (!in_place)
        memcpy(out, text, n_head);
    memcpy(out + n_head, "${", 2);
    return out;
}

int anim_step_end(hm_table_t* t);

// True when no column template has variables to copy: then making the cells creates no key at
// all, so the answer holds for every cell, and the cells need not look for them one by one.
bool templates_plain(hm_table_t* t) {
    // Several columns often share a template, mostly that of slot 0, so each distinct one is asked
    // a single time.
    std::vector<hm_control_t*> asked;
    for (int32_t col = 1; col <= t->cols; ++col) {
        hm_control_t* tp = templ_of(t, col);
        if (!tp || std::find(asked.begin(), asked.end(), tp) != asked.end())
            continue;
        if (hm_control_has_variables(tp))
            return false;
        asked.push_back(tp);
    }
    return true;
}

}  // namespace

// A table's record embeds the plain control as its control member and adds the grid state, so code
// that allocates by type has to take the larger size for it.
size_t hm_control_record_size(uint32_t type) {
    return type == HM_OBJ_TABLE ? sizeof(hm_table_t) : sizeof(hm_control_t);
}

void hm_table_create_data(hm_datamgr_t* dm, hm_control_t* c, const char* prefix) {
    hm_table_t* t = T(c);
    if (!dm || !t || !prefix)
        return;
    // The variables are bound to the table's fields themselves. The two offsets bind to the
    // requested pair and not to the one in effect: hm_table_dirty compares both pairs to find out
    // that a new layout is due.
    const hm_bound_var_t keys[] = {
        {"grd_rows", "4s1", &t->rows},
        {"grd_cols", "4s1", &t->cols},
        {"grd_visible_rows", "4s1", &t->visible_rows},
        {"grd_visible_cols", "4s1", &t->visible_cols},
        {"grd_row", "4s1", &t->top_row},
        {"grd_col", "4s1", &t->left_col},
        {"grd_active_col", "4s1", &t->active_col},
        {"grd_active_row", "4s1", &t->active_row},
        {"grd_xoffset", "2s1", &t->requested_xoffset},
        {"grd_yoffset", "2s1", &t->requested_yoffset},
    };
    hm_create_bound_data(dm, prefix, strlen(prefix), keys);
}

// Releases what the table owns besides its own record: timer, cells, templates and scroller. Each
// pointer is cleared after its release, so a second call finds nothing left to free.
void hm_table_free_parts(hm_control_t* c, bool cell_keys_gone) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    if (t->timer) {
        // The timer goes first because its callback, hm_table_animate, is given this control and
        // would lay out cells that are about to be freed.
        hm_timer_destroy(t->timer);
        t->timer = nullptr;
    }
    // Cells of earlier builds may still wait on the deletion list (a rebuild and then the
    // table's own free in one dispatch): they name this table, so they go before it does.
    if (hm_modelmgr_t* mm = mm_of(c->application))
        mm->free_marked_children(c);
    drop_cells(t, false, cell_keys_gone);
    if (t->templates) {
        // One template may serve several columns: free each once.
        for (int32_t i = 0; i <= t->template_capacity; ++i) {
            hm_control_t* tp = t->templates[i];
            if (!tp)
                continue;
            // If slots 0 and 2 hold the same template, both are cleared while i is 0 and the
            // template is freed once; at i = 2 the slot is null and is skipped. Columns added by
            // hm_table_finalize share slot 0 in just this way.
            for (int32_t k = i; k <= t->template_capacity; ++k) {
                if (t->templates[k] == tp)
                    t->templates[k] = nullptr;
            }
            hm_control_free(tp);
        }
        free(static_cast<void*>(t->templates));
        t->templates = nullptr;
    }
    hm_scroller_free(t->scroller);
    t->scroller = nullptr;
}

// Only stores the numbers; the cells follow in hm_table_finalize. Targets and current place are
// set together, so that no scroll seems to be pending.
void hm_table_set_layout(hm_control_t* c, int top_row, int left_col, int rows, int cols) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    t->rows = rows;
    t->cols = cols;
    t->top_row = t->target_row = top_row;
    t->left_col = t->target_col = left_col;
}

void hm_table_set_flags(hm_control_t* c, uint32_t value, uint32_t mask) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    uint32_t old = t->table_flags;
    // Bits in mask are cleared and then taken from value: flags 6 with mask 2 and value 0 become
    // 4. The value is or'ed in whole, so a bit set in value counts even when mask lacks it.
    t->table_flags = value | (old & ~mask);
    // Only a real change damages the control. The layout is not redone here, so a new wrap flag
    // moves cells no sooner than the next hm_table_layout.
    if (old != t->table_flags)
        hm_control_damage(c, nullptr);
}

void hm_table_setup_scroll(hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t || !t->scroller)
        return;
    t->scroller->app = c->application;
    t->scroller->owner = c;
    // owner_size points into the control instead of copying the size, so the scroller sees later
    // size changes, and must not be used once the control is gone.
    t->scroller->owner_size = &c->width;
}

// Builds the cells for the current rows, cols and templates, or replaces those there are. A
// non-null cells array is what marks a rebuild. Running out of memory is logged and leaves an
// empty grid, still with the result 0; -1 only says that the control is no table.
int hm_table_finalize(hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t)
        return -1;
    hm_application_t* app = c->application;
    const bool rebuild = t->cells != nullptr;
    if (rebuild) {
        if (t->template_capacity < t->cols) {
            auto** grown = static_cast<hm_control_t**>(
                realloc(static_cast<void*>(t->templates),
                        (static_cast<size_t>(t->cols) + 1) * sizeof(void*)));
            if (!grown) {
                hme_app_log(app, 0, "Table [%s] resized failed, reset cols to %d", c->name,
                            t->template_capacity);
                // A failed realloc leaves the old array intact, so the table goes on with as many
                // columns as it has slots for.
                t->cols = t->template_capacity;
            } else {
                t->templates = grown;
                // New columns start out with the default template. From capacity 3 to 5 columns,
                // slots 4 and 5 get the pointer in slot 0, which hm_table_free_parts takes care to
                // free once.
                for (int32_t i = t->template_capacity + 1; i <= t->cols; ++i)
                    t->templates[i] = t->templates[0];
                t->template_capacity = t->cols;
            }
        }
        // An active place outside the new grid moves to the first cell in view; one still inside
        // is kept.
        if (t->active_row > t->rows || t->active_col > t->cols) {
            t->active_row = t->top_row;
            t->active_col = t->left_col;
        }
        // The old cells are marked instead of freed, as one of them may be the source of the event
        // being handled. Until they are gone, hm_table_cell_replaced tells them from their
        // successors.
        drop_cells(t, true);
    }
    // Row height and content size from the column templates.
    t->row_height = 0;
    // The tallest template sets the height of each row, and the widths add up. Templates 50x20,
    // 80x30 and 40x24 give a row height of 30 and a content width of 170; with 10 rows the
    // scroller's content is 300 high.
    int32_t content_w = 0;
    for (int32_t i = 1; t->templates && i <= t->cols && i <= t->template_capacity; ++i) {
        hm_control_t* tp = t->templates[i];
        if (!tp)
            break;
        if (tp->height > t->row_height)
            t->row_height = tp->height;
        content_w += tp->width;
    }
    if (t->scroller) {
        t->scroller->content_w = content_w;
        t->scroller->content_h = t->rows * t->row_height;
    }
    // With no rows or columns, cells stays null, and the loops below are skipped by their test of
    // it.
    if (t->rows > 0 && t->cols > 0 && t->templates) {
        t->cells = new_grid(t->rows, t->cols);
        if (!t->cells)
            hme_app_log(app, 0, "Out of memory [%s]", "hm_table_finalize");
        else
            hm_darray_reserve(c->children, hm_darray_size(c->children) + t->rows * t->cols);
    }
    const bool plain = t->cells && templates_plain(t);
    hm_cell_slots slots{t->rows * t->cols, longest_cell_name(c, t->rows, t->cols), nullptr};
    // A cell's name: the table's, then the cell's place (cut to the longest cell name).
    char name[kLongestCellName + kCellPlace + 1];
    // The table's part is copied once and stays in the buffer, and each cell only rewrites what
    // follows it. The place is written whole and cut afterwards, which the buffer has room for:
    // 250 bytes of table name and ".10.12" make 256, cut to 255.
    const size_t n_table = std::min(c->name ? strlen(c->name) : 0, kLongestCellName);
    memcpy(name, c->name ? c->name : "", n_table);
    for (int32_t r = 1; t->cells && r <= t->rows; ++r) {
        // The row count grows with the loop, so hm_table_get_cell does not reach beyond the row
        // being built.
        t->cell_rows = r;
        t->cell_cols = t->cols;
        int x = 0;
        for (int32_t col = 1; col <= t->cols; ++col) {
            hm_control_t* tp = templ_of(t, col);
            const size_t n_name = n_table + put_cell_place(name + n_table, r, col);
            name[std::min(n_name, kLongestCellName)] = '\0';
            hm_control_t* cell =
                tp ? hm_control_duplicate_cell(tp, c->layer, name, !plain, &slots) : nullptr;
            if (!cell) {
                hme_app_log(app, 0, "Can't create cell control @ %d,%d", r, col);
                // The slot stays null after a failure, and the other walks over the grid skip such
                // a place.
                continue;
            }
            hm_control_set_flags(cell, HM_CTL_ACTIVE, HM_CTL_ACTIVE | HM_CTL_OPAQUE);
            cell->cell_row = r;
            cell->cell_col = col;
            cell->parent = c;
            const int w = tp->width;
            cell->width = cell->requested_width = static_cast<int16_t>(w);
            // A cell takes the height of the row, not of its template, so that shorter templates
            // still fill their row.
            cell->height = cell->requested_height = static_cast<int16_t>(t->row_height);
            // Rectangles are relative to the table and include their last pixel. Row 2 at x = 50
            // with width 80 and row height 30 spans 50,30 to 129,59.
            cell->rect =
                hm_rect_t{static_cast<int16_t>(x), static_cast<int16_t>((r - 1) * t->row_height),
                          static_cast<int16_t>(x + w - 1),
                          static_cast<int16_t>((r - 1) * t->row_height + t->row_height - 1)};
            cell->requested = cell->rect;
            x += w;
            // Now that the place is known, the arguments of the cell's render extensions and
            // actions are turned from "${cell:name}" to the key with this row and column.
            for (hm_renderext_t* re = cell->renderexts; re; re = re->next)
                hm_table_argmap_modify(re->args, r, col);
            for (hm_action_t* a = cell->actions; a; a = a->next)
                hm_table_argmap_modify(a->args, r, col);
            // Cells start hidden, and hm_table_layout shows those that fall into the view.
            hm_control_hide(cell);
            t->cells[r - 1][col - 1] = cell;
            hm_darray_add(c->children, &cell, -1);
        }
    }
    hm_cell_slots_end(&slots);
    t->cell_count = t->rows * t->cols;
    // The layout comes before the viewport event, as the event reports visible_rows and
    // visible_cols, which are worked out there.
    hm_table_layout(c);
    if (rebuild)
        hm_table_viewport_update(c);
    return 0;
}

// Places every row and column again from top_row, left_col and the offsets. It must run after a
// change to one of these, to the flags or to the control's size, and it does not damage the
// control; callers do that.
void hm_table_layout(hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    // W and H are the last pixel inside the control, in keeping with the inclusive rectangles.
    const int W = c->width - 1, H = c->height - 1;
    const bool wrap = t->table_flags & HM_TABLE_WRAP;
    const bool colwrap = t->table_flags & HM_TABLE_COLWRAP;
    t->visible_cols = 0;
    if (t->rows > 0 && t->cols > 0 && t->row_height > 0) {
        // The offset of a running animation and the one set from outside add up to where the first
        // row and column start.
        int y = t->anim_y + t->yoffset, x = t->anim_x + t->xoffset;
        int row = t->top_row, col = t->left_col;
        bool vwrapped = false;
        // Pull earlier rows and columns in while the grid starts right of or below the origin;
        // each step is bounded by the grid so a huge offset cannot loop forever.
        for (int n = 0; y > 0 && n <= t->rows; ++n) {
            // With row height 30, top row 3 and y = 40 the walk goes to row 2 at 10 and row 1 at
            // -20 and stops there. Without wrap it ends at row 1 and leaves the gap above it open.
            if (row - 1 < 1) {
                if (!wrap) {
                    row = 1;
                    break;
                }
                row = t->rows;
                vwrapped = !vwrapped;
            } else {
                --row;
            }
            y -= t->row_height;
        }
        for (int n = 0; x > 0 && n <= t->cols; ++n) {
            // 0 stands for no earlier column: the walk is at the first one and the table does not
            // wrap sideways.
            int prev = col - 1 < 1 ? (colwrap ? t->cols : 0) : col - 1;
            if (prev == 0) {
                col = 1;
                break;
            }
            int w = col_width(t, prev);
            // A column without width would not bring x any closer to the origin.
            if (w <= 0)
                break;
            x -= w;
            col = prev;
        }
        int counted = 0;
        // Rows that start more than one row height above the view are placed but not counted, so a
        // wrapping table reaches them again at its lower end. With 5 rows of 30 and y = -100, rows
        // 1 to 3 pass uncounted, then 4, 5, 1, 2 and 3 count, and the later place is the one that
        // stays. The guard bounds the loop when the offset is far above the view.
        for (int guard = 0; counted < t->rows && guard < 2 * t->rows + 2; ++guard) {
            if (row > t->rows) {
                row = 1;
                vwrapped = !vwrapped;
            }
            const bool above = y < -t->row_height;
            int cx = x, column = col, shown = 0;
            bool hwrapped = false;
            for (int k = 0; k < t->cols; ++k) {
                if (column > t->cols) {
                    column = 1;
                    hwrapped = !hwrapped;
                }
                hm_control_t* cell = hm_table_get_cell(c, row, column);
                if (cell) {
                    hm_rect_t r{static_cast<int16_t>(cx), static_cast<int16_t>(y),
                                static_cast<int16_t>(cx + cell->width - 1),
                                static_cast<int16_t>(y + cell->height - 1)};
                    cell->rect = cell->requested = r;
                    // Hidden are cells wholly outside the view and those reached by running past
                    // the last row or column of a table that does not wrap that way.
                    bool hide = r.y1 > H || r.y2 < 0 || (vwrapped && !wrap) || r.x1 > W ||
                                r.x2 < 0 || (hwrapped && !colwrap);
                    if (hide) {
                        hm_control_hide(cell);
                    } else {
                        hm_control_show(cell);
                        ++shown;
                    }
                    cx = r.x2 + 1;
                } else {
                    // A missing cell still takes up its column's width, so the cells after it stay
                    // under their column.
                    cx += col_width(t, column);
                }
                ++column;
            }
            // The widest row counts, and cells that are only partly in view count as shown.
            if (shown > t->visible_cols)
                t->visible_cols = shown;
            if (!above)
                ++counted;
            y += t->row_height;
            ++row;
        }
    }
    if (t->visible_cols > t->cols)
        t->visible_cols = t->cols;
    if (t->row_height == 0) {
        t->visible_rows = t->rows;
    } else {
        // Rounded up, so a row that is partly in view counts: height 100 with rows of 30 gives 129
        // / 30 = 4.
        t->visible_rows = (c->height + t->row_height - 1) / t->row_height;
        if (t->visible_rows > t->rows)
            t->visible_rows = t->rows;
    }
    // From here on hm_table_scroll accepts moves, since its range checks need the visible counts
    // set above.
    t->table_flags |= HM_TABLE_LAID_OUT;
}

// Tells whether a cell is left over from an earlier build, which is so when its place in the grid
// now holds another cell. An empty place or one outside the grid gives false.
bool hm_table_cell_replaced(hm_control_t* cell) {
    // Only the table's own cell array is asked: cells a caller put among the children are freed
    // with them one by one, and walking those children would read the ones already freed.
    hm_table_t* t = (cell && cell->type == HM_OBJ_TABLE_CELL) ? T(cell->parent) : nullptr;
    const int r = cell ? cell->cell_row : 0;
    const int c = cell ? cell->cell_col : 0;
    if (!t || !t->cells || r < 1 || c < 1 || r > t->cell_rows || c > t->cell_cols ||
        !t->cells[r - 1])
        return false;
    const hm_control_t* now = t->cells[r - 1][c - 1];
    return now && now != cell;
}

// Row and column count from 1, and a place outside the grid gives null. Without a cell array, each
// call searches through the children.
hm_control_t* hm_table_get_cell(hm_control_t* c, int row, int col) {
    hm_table_t* t = T(c);
    if (!t || row < 1 || col < 1)
        return nullptr;
    if (!t->cells) {
        // Cells a caller added to the table's children itself.
        for (int32_t i = 0; i < hm_darray_size(c->children); ++i) {
            auto* cell = *static_cast<hm_control_t**>(hm_darray_item(c->children, i));
            if (cell->cell_row == row && cell->cell_col == col)
                return cell;
        }
        return nullptr;
    }
    if (row > t->cell_rows || col > t->cell_cols)
        return nullptr;
    hm_control_t** r = t->cells[row - 1];
    return r ? r[col - 1] : nullptr;
}

namespace {

// Rows passed from `from` to `to` moving in the given direction around the grid.
int steps(int from, int to, int n, bool backwards) {
    if (n <= 0)
        return 0;
    // With 5 rows, going from 4 to 2 forwards gives -2, which becomes 3 (rows 5, 1 and 2);
    // backwards it is 2.
    int d = backwards ? from - to : to - from;
    d %= n;
    if (d < 0)
        d += n;
    return d;
}

hm_timermgr_t* tm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->timer : nullptr;
}

// Ends a scroll at its target: a move down or right takes over its new first row or column only
// here, one up or left already had it from the start. It sends the viewport event but neither lays
// out nor damages, which callers do next. The result 1 means finished.
int anim_step_end(hm_table_t* t) {
    t->top_row = t->target_row;
    t->left_col = t->target_col;
    t->frames = t->frame = 0;
    t->row_distance = t->col_distance = 0;
    t->anim_x = t->anim_y = 0;
    t->start_x = t->start_y = 0;
    t->table_flags &= ~HM_TABLE_ANIMATING;
    hm_table_viewport_update(&t->control);
    return 1;
}

}  // namespace

// Brings row and col to the top left. The result is 1 when the move is already done and 0 when it
// was refused, was not needed or now runs as an animation, so callers post a redraw on 1.
int hm_table_scroll(hm_control_t* c, int col, int row, int direction, int duration, int fps,
                    const char* tween) {
    hm_table_t* t = T(c);
    if (!t || !(t->table_flags & HM_TABLE_LAID_OUT) || (t->top_row == row && t->left_col == col))
        return 0;
    if (t->rows < 1 || t->cols < 1)
        return 0;  // nothing to scroll in an empty grid
    const bool wrap = t->table_flags & HM_TABLE_WRAP;
    const bool colwrap = t->table_flags & HM_TABLE_COLWRAP;
    // With wrap, a row past either end is folded by one lap: of 10 rows, 12 becomes 2 and 0
    // becomes 10. Without wrap such a row refuses the move.
    if (row > t->rows) {
        if (!wrap)
            return 0;
        row -= t->rows;
    } else if (row <= 0) {
        if (!wrap)
            return 0;
        row += t->rows;
    } else if (!wrap && row - 1 + t->visible_rows > t->rows) {
        // Without wrap, a first row that would leave blank space below the last one is refused:
        // with 10 rows and 4 visible, row 8 would need 11, so 7 is the last one taken.
        return 0;
    }
    if (col > t->cols) {
        if (!colwrap)
            return 0;
        col -= t->cols;
    } else if (col <= 0) {
        if (!colwrap)
            return 0;
        col += t->cols;
    } else if (!colwrap && col - 1 + t->visible_cols > t->cols) {
        return 0;
    }
    if (row < 1)
        row = 1;
    if (col < 1)
        col = 1;
    // A scroll still running is brought to its end first, so that the distances below are measured
    // from a table at rest.
    hm_table_animate_complete(c);
    // Snapping tables and calls without a usable duration or frame rate jump; this also keeps the
    // division by fps below away from 0.
    if ((t->table_flags & HM_TABLE_SNAP) || duration <= 0 || fps <= 0) {
        t->top_row = t->target_row = row;
        t->left_col = t->target_col = col;
        t->frames = t->frame = 0;
        t->row_distance = t->col_distance = t->anim_x = t->anim_y = t->start_x = t->start_y = 0;
        hm_table_viewport_update(c);
        hm_table_layout(c);
        hm_control_damage(c, nullptr);
        return 1;
    }
    // Above 1000 frames per second the period would be 0: one frame per millisecond at most.
    int period = 1000 / fps;
    if (period < 1)
        period = 1;
    // The duration divided by the period, rounded up: 500 ms at 30 frames per second gives a
    // period of 33 and (499 + 33) / 33 = 16 frames.
    int frames = (duration - 1 + period) / period;
    const bool up = direction & 1, left = direction & 2;
    t->frame = 0;
    t->row_distance = t->col_distance = 0;
    t->start_x = t->start_y = 0;
    if (row != t->top_row) {
        int dist = steps(t->top_row, row, t->rows, up) * t->row_height;
        // More frames than pixels would draw the same picture several times. A distance of 5
        // pixels in 500 ms takes 5 frames of 100 ms instead of 16.
        if (dist >= 1 && dist < frames) {
            frames = dist;
            period = duration / dist;
            if (period < 1)
                period = 1;
        }
        // The rows on the way in have to be laid out while they move. From row 5 up to 3 with row
        // height 30, the first row becomes 3 at once and the offset runs from -60 to 0. Downwards
        // the old first row stays while the offset runs from 0 to -60, and anim_step_end then
        // switches it.
        if (up) {
            t->top_row = row;
            t->start_y = -dist;
            t->row_distance = dist;
        } else {
            t->start_y = 0;
            t->row_distance = -dist;
        }
    }
    if (col != t->left_col) {
        int dist = 0;
        int at = t->left_col;
        for (int n = steps(t->left_col, col, t->cols, left); n > 0; --n) {
            at += left ? -1 : 1;
            if (at < 1)
                at = t->cols;
            if (at > t->cols)
                at = 1;
            dist += col_width(t, at);
        }
        if (dist >= 1 && dist < frames) {
            frames = dist;
            period = duration / dist;
            if (period < 1)
                period = 1;
        }
        if (left) {
            t->left_col = col;
            t->start_x = -dist;
            t->col_distance = dist;
        } else {
            t->start_x = 0;
            t->col_distance = -dist;
        }
    }
    t->anim_x = t->start_x;
    t->anim_y = t->start_y;
    t->frames = frames;
    t->target_row = row;
    t->target_col = col;
    hm_application_t* app = c->application;
    hm_modelmgr_t* mm = mm_of(app);
    t->tween = mm ? mm->tween_get(tween ? tween : "linear") : nullptr;
    // An unknown tween name falls back to the linear one. Without a model manager the tween stays
    // null, and hm_table_animate then uses hm_tween_linear itself.
    if (!t->tween && mm)
        t->tween = mm->tween_get("linear");
    // The timer is created on the first animated scroll and reused by later ones until
    // hm_table_free_parts destroys it.
    if (!t->timer && tm_of(app))
        t->timer = hm_timer_create(tm_of(app), hm_table_animate, nullptr, c);
    if (!t->timer) {
        // Without a timer the move is made at once.
        anim_step_end(t);
        hm_table_layout(c);
        hm_control_damage(c, nullptr);
        return 1;
    }
    // hm_table_animate ignores ticks without this flag, so it is set before the timer starts.
    t->table_flags |= HM_TABLE_ANIMATING;
    hm_table_layout(c);
    hm_timer_set(t->timer, static_cast<uint32_t>(period), static_cast<uint32_t>(period));
    return 0;
}

// The timer callback for one animation step; data is the table control given to hm_timer_create.
// It returns 1 when the scroll has ended or none is running, else 0.
int hm_table_animate(hm_timer_t*, void* data, uint32_t dropped) {
    auto* c = static_cast<hm_control_t*>(data);
    hm_table_t* t = T(c);
    if (!t || !(t->table_flags & HM_TABLE_ANIMATING))
        return 1;
    // Dropped ticks count as frames, so a busy system skips pictures rather than stretching the
    // move: frame 3 with 2 dropped ticks goes on to 6.
    t->frame += 1 + static_cast<int32_t>(dropped);
    int finished = 0;
    if (t->frame < t->frames) {
        hm_tween_fn_t fn = t->tween && t->tween->fn ? t->tween->fn : hm_tween_linear;
        void* td = t->tween ? t->tween->data : nullptr;
        // The tween gets the frame, the start, the distance and the frame count. Start and
        // distance add up to the final offset: -60 and 60 end at 0 for a move up, 0 and -60 at -60
        // for a move down.
        t->anim_y = static_cast<int32_t>(fn(t->frame, static_cast<float>(t->start_y),
                                            static_cast<float>(t->row_distance), t->frames, td));
        t->anim_x = static_cast<int32_t>(fn(t->frame, static_cast<float>(t->start_x),
                                            static_cast<float>(t->col_distance), t->frames, td));
    } else {
        finished = anim_step_end(t);
    }
    hm_control_damage(c, nullptr);
    hm_table_layout(c);
    post_redraw(c->application);
    if (finished)
        t->frames = 0;
    return finished;
}

// Cuts a running scroll short by going straight to its target, and does nothing when none is
// running. No redraw is posted here; that is up to the caller.
void hm_table_animate_complete(hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t || !(t->table_flags & HM_TABLE_ANIMATING))
        return;
    if (t->timer)
        hm_timer_set(t->timer, 0, 0);
    anim_step_end(t);
    hm_control_damage(c, nullptr);
    hm_table_layout(c);
}

void hm_table_set_offset(hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    // From here on the requested offsets are those in effect, so hm_table_dirty sees no difference
    // until one of them is written again.
    t->xoffset = t->requested_xoffset;
    t->yoffset = t->requested_yoffset;
    hm_table_layout(c);
    hm_control_damage(c, nullptr);
}

// Changes the grid to rows by cols, scrolls back to the first cell and builds new cells, so cell
// pointers taken before the call must not be kept. The product is formed in 64 bits because 70000
// by 70000 would not fit an int.
int hm_table_resize(hm_application_t* app, hm_control_t* c, int rows, int cols) {
    hm_table_t* t = T(c);
    if (!t)
        return -1;
    // A count below 1 or a grid beyond the engine's cell limit would be a negative loop bound or
    // a huge allocation: refused.
    if (rows < 1 || cols < 1 || static_cast<int64_t>(rows) * cols > HM_TABLE_MAX_CELLS) {
        hme_app_log(app, 1, "Table [%s] resize to %d rows %d cols refused", c->name, rows, cols);
        return -1;
    }
    // The scroll must end while the old counts still hold; its target could lie outside the new
    // grid.
    hm_table_animate_complete(c);
    hme_app_log(app, 4, "Table [%s] resized to %d rows %d cols", c->name, rows, cols);
    t->rows = rows;
    t->cols = cols;
    t->top_row = t->target_row = 1;
    t->left_col = t->target_col = 1;
    if (!t->cells) {
        // A table that never had cells rebuilds like one that had.
        t->cells = static_cast<hm_control_t***>(calloc(1, sizeof(void*)));
        // The one-pointer block only makes hm_table_finalize take the way of a rebuild, which
        // sends the viewport event. With cell_rows at 0, drop_cells looks at no row in it and
        // frees it.
        t->cell_rows = 0;
    }
    hm_table_finalize(c);
    hm_control_damage(c, nullptr);
    post_redraw(app);
    return 0;
}

// Applies offsets that were written through the bound variables, or a new size. Layout and damage
// come first, the scroller's arguments are read after that; when only those may have changed, the
// layout is left alone.
void hm_table_dirty(hm_control_t* c, int resized) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    if (t->requested_xoffset != t->xoffset || t->requested_yoffset != t->yoffset || resized) {
        hm_table_set_offset(c);
        if (t->scroller && t->scroller->args)
            hm_scroller_parse_args(t->scroller);
    } else if (t->scroller && t->scroller->args) {
        hm_scroller_parse_args(t->scroller);
    }
}

// Adds the dirty parts of the cells in view to the layer, or damages each of these cells when all
// is set. An invisible table adds nothing.
void hm_table_cells_dirty(hm_layer_instance_t* li, hm_control_t* c, int all) {
    hm_table_t* t = T(c);
    hm_layer_t* l = c->layer;
    if (!t || !l || !hm_control_visible(c))
        return;
    // The visible part of the layer, and the table's rectangle in layer coordinates.
    hm_rect_t view{0, 0, static_cast<int16_t>(l->width - 1), static_cast<int16_t>(l->height - 1)};
    // Moving the view by the instance's offsets brings it into the layer's own coordinates, the
    // ones the table's rectangle is in.
    if (li)
        hm_translate_rect(&view, li->xoffset, li->yoffset);
    hm_rect_t tr = c->rect;
    // The rectangle of a control in a group is relative to the group, so the group's corner is
    // added.
    if (c->parent && c->parent->type == HM_OBJ_GROUP)
        hm_translate_rect(&tr, c->parent->rect.x1, c->parent->rect.y1);
    hm_rect_t area{};
    if (!hm_rect_clip(&view, &tr, &area))
        return;
    for (int32_t r = 1; r <= t->cell_rows; ++r) {
        int met = 0;
        for (int32_t col = 1; col <= t->cell_cols && met < t->visible_cols + 1; ++col) {
            hm_control_t* cell = hm_table_get_cell(c, r, col);
            if (!cell || !hm_control_visible(cell))
                continue;
            hm_rect_t cr = cell->rect, o{};
            hm_translate_rect(&cr, tr.x1, tr.y1);
            // Cells outside the visible part are passed over before they are asked, so their
            // changes cause no redraw.
            if (!hm_rect_clip(&cr, &area, &o))
                continue;
            ++met;
            hm_rect_t work{};
            int damaged = hm_control_check_dirty(cell, &work);
            if (all) {
                hm_control_damage(cell, nullptr);
            } else if (damaged) {
                // The cell's dirty area is moved by the table's corner, just as its rectangle was,
                // before it is cut to the view and added to the layer.
                hm_translate_rect(&work, tr.x1, tr.y1);
                hm_rect_t clipped{};
                if (hm_rect_clip(&work, &view, &clipped))
                    hm_layer_add_dirty(l, &clipped);
            }
        }
    }
}

void hm_table_set_activecell(hm_control_t* c, int row, int col) {
    hm_table_t* t = T(c);
    // The same place counts as no change only while active_cell is set. After a rebuild it is
    // null, and the new cell gets its focus event even at the old place.
    if (!t || (t->active_row == row && t->active_col == col && t->active_cell))
        return;
    hm_control_t* cell = hm_table_get_cell(c, row, col);
    // A place without a cell leaves the active cell and its focus as they were.
    if (!cell)
        return;
    if (t->active_cell)
        send_cell_event(t, t->active_cell, "hme.cell.lostfocus");
    t->active_row = row;
    t->active_col = col;
    t->active_cell = cell;
    send_cell_event(t, cell, "hme.cell.gotfocus");
}

// Row and column 0 mean that there is no active cell; the next hm_table_realize then picks the
// first one in view.
void hm_table_clear_activecell(hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t || !t->active_cell)
        return;
    send_cell_event(t, t->active_cell, "hme.cell.lostfocus");
    t->active_cell = nullptr;
    t->active_row = t->active_col = 0;
}

// Makes a cell the active one on behalf of the user: cur_row and cur_col under the table's key are
// written first, then the focus events go out. Pressing the cell that is already active changes
// nothing.
void hm_table_cell_update(hm_control_t* c, int row, int col) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    hm_control_t* cell = hm_table_get_cell(c, row, col);
    if (!cell || cell == t->active_cell)
        return;
    hm_datamgr_t* dm = dm_of(c->application);
    if (dm) {
        std::string prefix = control_key(c) + ".";
        // Both variables are written between hold and release. The two calls must stay paired,
        // which is why the loop leaves a failed step with continue and not with return.
        dm->hold_listener();
        const char* names[] = {"cur_row", "cur_col"};
        const int32_t values[] = {row, col};
        for (int i = 0; i < 2; ++i) {
            std::string key = prefix + names[i];
            // The variables come into being at the first use, owned by the data manager.
            if (!dm->get_format(key.c_str()))
                dm->create_data_entry(key.c_str(), "4s1", HM_DATA_OWNED, nullptr);
            auto* old = static_cast<int32_t*>(dm->get_data(key.c_str(), nullptr));
            if (old && *old == values[i])
                continue;
            auto* v = static_cast<int32_t*>(malloc(sizeof(int32_t)));
            if (!v)
                continue;
            *v = values[i];
            // Under the free policy a stored value belongs to the data manager; when set_data
            // fails it is still ours and has to be freed here.
            if (dm->set_data(key.c_str(), v, HM_DATA_POLICY_FREE, nullptr) != 0)
                free(v);
        }
        dm->release_listener();
    }
    hm_table_set_activecell(c, row, col);
}

void hm_table_viewport_update(hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    int top = t->top_row < 1 ? 1 : t->top_row;
    int left = t->left_col < 1 ? 1 : t->left_col;
    // The window is given by its first and last row and column, both included. With 10 rows, first
    // row 8 and 5 visible, the last is 12, which a wrapping table reports as 2 and another one as
    // 10. First row and visible count are at most the row count each, so the remainder does not
    // become 0.
    int bot = top - 1 + t->visible_rows;
    int right = left - 1 + t->visible_cols;
    // An empty grid has no window to wrap around.
    if (bot > t->rows)
        bot = (t->table_flags & HM_TABLE_WRAP) && t->rows > 0 ? bot % t->rows : t->rows;
    if (right > t->cols)
        right = (t->table_flags & HM_TABLE_COLWRAP) && t->cols > 0 ? right % t->cols : t->cols;
    std::vector<unsigned char> d;
    put_u32(d, static_cast<uint32_t>(top));
    put_u32(d, static_cast<uint32_t>(left));
    put_u32(d, static_cast<uint32_t>(bot));
    put_u32(d, static_cast<uint32_t>(right));
    const char* tn = c->name ? c->name : "";
    d.insert(d.end(), tn, tn + strlen(tn) + 1);
    send(c->application, nullptr, "hme.table.viewport",
         "4u1 top_row 4u1 left_col 4u1 bot_row 4u1 right_col 1s0 table", d);
}

// Works out how far the first row and column have to move to bring a cell into view; it moves
// nothing itself. Bit 1 of direction stands for going up and bit 2 for going left. The results may
// lead past the ends of the grid, which hm_table_scroll folds or refuses.
void hm_table_ensure_visible(hm_control_t* c, int row, int col, int* row_delta, int* col_delta,
                             int direction) {
    hm_table_t* t = T(c);
    *row_delta = *col_delta = 0;
    if (!t)
        return;
    auto delta = [](int target, int n, int first, int visible, bool back) {
        if (n <= 0)
            return 0;  // no navigation arithmetic on an empty grid
        // rel counts the steps forward from the first visible row around the grid. With 10 rows,
        // first row 3 and 4 visible, going down to 8 gives rel 5 and a move of 5 - 4 + 1 = 2, so
        // rows 5 to 8 show. Going up to 2 gives rel 9 and a move of 9 - 10 = -1.
        int rel = ((target + n - first) % n + n) % n;
        if (back)
            return rel >= visible - 1 ? rel - n : 0;
        return (rel >= visible || rel == 0) ? rel - visible + 1 : 0;
    };
    *row_delta = delta(row, t->rows, t->top_row, t->visible_rows, direction & 1);
    *col_delta = delta(col, t->cols, t->left_col, t->visible_cols, direction & 2);
}

void hm_table_realize(hm_rendermgr_t* rm, hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    for (int32_t r = 1; r <= t->cell_rows; ++r) {
        for (int32_t col = 1; col <= t->cell_cols; ++col) {
            if (hm_control_t* cell = hm_table_get_cell(c, r, col))
                hm_control_realize(rm, cell);
        }
    }
    // A table without an active place takes the first cell in view, after the cells are realized,
    // so its focus event goes to a realized cell.
    if (t->active_row < 1 || t->active_col < 1)
        hm_table_set_activecell(c, t->top_row, t->left_col);
}

void hm_table_unrealize(hm_rendermgr_t* rm, hm_control_t* c) {
    hm_table_t* t = T(c);
    if (!t)
        return;
    for (int32_t r = 1; r <= t->cell_rows; ++r) {
        for (int32_t col = 1; col <= t->cell_cols; ++col) {
            if (hm_control_t* cell = hm_table_get_cell(c, r, col))
                hm_control_unrealize(rm, cell);
        }
    }
}

// Finds the visible cell under a point given in the coordinates of the table's own rectangle; null
// means no cell is there. It is more than a lookup, since a press also makes the cell active.
hm_control_t* hm_table_hit(hm_control_t* c, const char* event, int x, int y, int) {
    hm_table_t* t = T(c);
    if (!t)
        return nullptr;
    // While the content is dragged or still coasting, no cell is hit, so a press that stops the
    // movement does not change the active cell.
    if (t->scroller &&
        (t->scroller->state == HM_SCROLL_DRAGGING || t->scroller->state == HM_SCROLL_COASTING))
        return nullptr;
    const int tx = x - c->rect.x1, ty = y - c->rect.y1;
    for (int32_t r = 1; r <= t->cell_rows; ++r) {
        for (int32_t col = 1; col <= t->cell_cols; ++col) {
            hm_control_t* cell = hm_table_get_cell(c, r, col);
            if (!cell || !hm_control_visible(cell) || !hm_point_in_rect(tx, ty, &cell->rect))
                continue;
            if (event && strcmp(event, "hme.press") == 0)
                hm_table_cell_update(c, r, col);
            return cell;
        }
    }
    return nullptr;
}

int hm_table_render(hm_rendermgr_t* rm, int nodraw, hm_control_t* c, const hm_rect_t* clip) {
    hm_table_t* t = T(c);
    if (!t || !rm)
        return 0;
    int dx = 0, dy = 0;
    rm->get_translation(&dx, &dy);
    // tr and area are in the coordinates outside the translation. A table wholly outside clip
    // returns here, before the translation is touched.
    hm_rect_t tr = c->rect, area{};
    hm_translate_rect(&tr, dx, dy);
    if (clip && !hm_rect_clip(&tr, clip, &area))
        return 0;
    if (!clip)
        area = tr;
    // From here until the end cells draw relative to the table's corner; the old translation has
    // to be put back on the way out.
    rm->set_translation(dx + c->rect.x1, dy + c->rect.y1);
    for (int32_t r = 1; r <= t->cell_rows; ++r) {
        for (int32_t col = 1; col <= t->cell_cols; ++col) {
            hm_control_t* cell = hm_table_get_cell(c, r, col);
            if (!cell || !hm_control_visible(cell))
                continue;
            hm_rect_t cr = cell->rect, o{};
            hm_translate_rect(&cr, dx + c->rect.x1, dy + c->rect.y1);
            if (!hm_rect_clip(&cr, &area, &o))
                continue;
            // The render manager takes the clip in the coordinates of its translation.
            hm_rect_t local = o;
            // With the table at 100,50 a cell at 80,30 is clipped at 180,80 and goes back to 80,30
            // for add_clip. hm_control_render gets the untranslated rectangle o instead.
            hm_translate_rect(&local, -(dx + c->rect.x1), -(dy + c->rect.y1));
            rm->add_clip(&local);
            hm_control_render(rm, nodraw, cell, &o);
            // Each clip is taken off before the next cell, as it would otherwise cut the cells
            // that follow.
            rm->remove_clip();
        }
    }
    rm->set_translation(dx, dy);
    return 0;
}

// Rewrites cell references in a cell's arguments, values first and then names. The map is changed
// directly, so it must belong to the cell and not to its template.
void hm_table_argmap_modify(hm_arg_map_t* map, int row, int col) {
    if (!map)
        return;
    for (int32_t i = 0; i < map->count; ++i) {
        auto* v = static_cast<char*>(map->entries[i].value);
        if (!v)
            continue;
        // The value is passed as writable too: most results fit its block, come back as the same
        // pointer and need no new entry.
        char* nv = rewrite_one(v, row, col, v);
        // A longer text takes the entry's place through the map, which owns the old one.
        if (nv && nv != v)
            free(hm_arg_map_set(map, map->entries[i].key, nv));
    }
    // Names: a rewritten name replaces its entry; walk again until no name changes.
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t i = 0; i < map->count; ++i) {
            const char* k = map->entries[i].key;
            char* nk = k ? rewrite_one(k, row, col) : nullptr;
            if (!nk)
                continue;
            // k points into the entry that the next call changes, so the name is copied before.
            std::string old = k;
            char* value = hm_arg_map_set(map, old.c_str(), nullptr);
            // The value moves from the old name to the new one. If the new name already had a
            // value, that one comes back and is freed.
            free(hm_arg_map_set(map, nk, value));
            free(nk);
            changed = true;
            // Setting entries may reorder them, so the index is no longer good and the walk starts
            // again. Each rewrite takes one "cell:" out of a name, so the restarts come to an end.
            break;
        }
    }
}

// Returns a new heap text that the caller frees, or null for null. References are rewritten until
// none is left: for row 1, column 2 "${cell:a} ${cell:b}" becomes "${a.1.2} ${b.1.2}".
char* hm_table_arg_modify(const char* text, int row, int col) {
    if (!text)
        return nullptr;
    std::string s = text;
    while (char* n = rewrite_one(s.c_str(), row, col)) {
        s = n;
        free(n);
    }
    return strdup(s.c_str());
}

namespace {

// The has_ flags tell a given 0 from an argument left out. rows and cols have none, so 0 means not
// given there. The unsigned urow and ucol serve the navigate action, whose row and col have
// another format than those of scroll.
struct table_args {
    std::string control, direction, rate;
    int32_t row = 0, col = 0, delta_row = 0, delta_col = 0, rows = 0, cols = 0;
    uint32_t duration = 0, fps = 0, urow = 0, ucol = 0;
    bool has_row = false, has_col = false, has_drow = false, has_dcol = false;
};

hm_table_t* named_table(hm_application_t* app, const std::string& name) {
    if (name.empty())
        return nullptr;
    return T(hm_application_find_control(app, name.c_str(), nullptr));
}

// The actions' descriptor tables share one numbering, and the index of an entry picks the case
// below. A new argument needs an index of its own there and a case here.
void parse(hm_action_context_t* ctx, hm_arg_map_t* args, const hm_arg_desc_t* table,
           table_args* out) {
    hm_parse_context_t pc{ctx->app, ctx->control};
    hm_argmap_parse(
        &pc, args, HM_ARGS_PLAIN | HM_ARGS_REFS | HM_ARGS_ASSIGN, table,
        [](uint32_t index, void* value, void* data) {
            auto* a = static_cast<table_args*>(data);
            // How value is read depends on the format of the entry: text for "1s0", signed for
            // "4s1", unsigned for "4u1". Each case must use the reader that matches its entry.
            auto s = [&] { return std::string(static_cast<const char*>(value)); };
            auto i = [&] { return *static_cast<int32_t*>(value); };
            auto u = [&] { return *static_cast<uint32_t*>(value); };
            switch (index) {
                case 0:
                    a->control = s();
                    break;
                case 1:
                    a->row = i();
                    a->has_row = true;
                    break;
                case 2:
                    a->col = i();
                    a->has_col = true;
                    break;
                case 3:
                    a->delta_row = i();
                    a->has_drow = true;
                    break;
                case 4:
                    a->delta_col = i();
                    a->has_dcol = true;
                    break;
                case 5:
                    a->duration = u();
                    break;
                case 6:
                    a->fps = u();
                    break;
                case 7:
                    a->rate = s();
                    break;
                case 8:
                    a->direction = s();
                    break;
                case 9:
                    a->urow = u();
                    a->has_row = true;
                    break;
                case 10:
                    a->ucol = u();
                    a->has_col = true;
                    break;
                case 11:
                    a->rows = i();
                    break;
                case 12:
                    a->cols = i();
                    break;
                default:
                    break;
            }
        },
        out);
}

// Values above the int range stop at its end, so a huge duration does not turn negative and count
// as none.
int clamp_int(uint32_t v) {
    return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v);
}

int action_table_scroll(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    static const hm_arg_desc_t table[] = {
        {0, "control", "1s0"},   {1, "row", "4s1"},       {2, "col", "4s1"},
        {3, "delta_row", "4s1"}, {4, "delta_col", "4s1"}, {5, "duration", "4u1"},
        {6, "fps", "4u1"},       {7, "rate", "1s0"},      {0, nullptr, nullptr},
    };
    table_args a;
    parse(ctx, args, table, &a);
    hm_table_t* t = named_table(ctx->app, a.control);
    if (!t)
        return 0;
    // An absolute place and a delta may come together: row 5 with delta_row -2 gives 3. What is
    // not given starts from the current first row or column.
    int row = (a.has_row ? a.row : t->top_row) + (a.has_drow ? a.delta_row : 0);
    int col = (a.has_col ? a.col : t->left_col) + (a.has_dcol ? a.delta_col : 0);
    // Only negative deltas set a direction bit; a move given by row and col alone runs down and
    // right.
    int dir = (a.delta_row < 0 ? 1 : 0) | (a.delta_col < 0 ? 2 : 0);
    const bool was = t->table_flags & HM_TABLE_ANIMATING;
    hm_table_animate_complete(&t->control);
    int r = hm_table_scroll(&t->control, col, row, dir, clamp_int(a.duration), clamp_int(a.fps),
                            a.rate.empty() ? nullptr : a.rate.c_str());
    if (was && r == 0 && !(t->table_flags & HM_TABLE_ANIMATING)) {
        hm_control_damage(&t->control, nullptr);
        hm_table_layout(&t->control);
    }
    // A move made at once and a scroll cut short have posted no redraw, so it is done here; a
    // started animation posts its own with each tick.
    if (r == 1 || was)
        post_redraw(ctx->app);
    return 0;
}

// Moves the active cell by one step, to an end or to a given place, then scrolls as far as needed
// to show it. Unknown directions do nothing.
int action_table_navigate(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    static const hm_arg_desc_t table[] = {
        {0, "control", "1s0"}, {8, "direction", "1s0"}, {5, "duration", "4u1"},
        {6, "fps", "4u1"},     {9, "row", "4u1"},       {10, "col", "4u1"},
        {7, "rate", "1s0"},    {0, nullptr, nullptr},
    };
    table_args a;
    parse(ctx, args, table, &a);
    hm_table_t* t = named_table(ctx->app, a.control);
    if (!t || t->rows < 1 || t->cols < 1)
        return 0;  // an empty grid has no cell to move to
    const bool wrap = t->table_flags & HM_TABLE_WRAP;
    const bool colwrap = t->table_flags & HM_TABLE_COLWRAP;
    // Without an active cell the move starts from the first one in view.
    int row = t->active_row < 1 ? t->top_row : t->active_row;
    int col = t->active_col < 1 ? t->left_col : t->active_col;
    int dir = 0;
    const std::string& d = a.direction;
    const bool set = d == "set";
    if (set) {
        row = clamp_int(a.urow);
        col = clamp_int(a.ucol);
    } else if (d == "prev") {
        // Steps back in reading order, from column 1 to the last column of the row before. From
        // the first cell it goes to the last one if the table wraps either way.
        if (col > 1) {
            --col;
            dir = 2;
        } else if (row > 1) {
            --row;
            col = t->cols;
            dir = 1;
        } else if (wrap || colwrap) {
            row = t->rows;
            col = t->cols;
            dir = 1;
        } else {
            return 0;
        }
    } else if (d == "next") {
        // Steps on in reading order: in a table of 5 columns, row 2, column 5 is followed by row
        // 3, column 1. The columns then run back to the left, which is why dir is 2.
        if (col < t->cols) {
            ++col;
        } else if (row < t->rows) {
            ++row;
            col = 1;
            dir = 2;
        } else if (wrap || colwrap) {
            row = 1;
            col = 1;
            dir = 2;
        } else {
            return 0;
        }
    } else if (d == "up") {
        row = row > 1 ? row - 1 : (wrap ? t->rows : 1);
        dir = 1;
    } else if (d == "down") {
        // A wrapping step past the last row is kept as rows + 1, so that the scroll goes on
        // downwards; the active row is folded back to 1 below.
        row = row < t->rows ? row + 1 : (wrap ? t->rows + 1 : t->rows);
    } else if (d == "left") {
        col = col > 1 ? col - 1 : (colwrap ? t->cols : 1);
        dir = 2;
    } else if (d == "right") {
        col = col < t->cols ? col + 1 : (colwrap ? t->cols + 1 : t->cols);
    } else if (d == "home") {
        row = col = 1;
        dir = 3;
    } else if (d == "end") {
        row = t->rows;
        col = t->cols;
    } else {
        return 0;
    }
    int rd = 0, cd = 0;
    hm_table_ensure_visible(&t->control, row, col, &rd, &cd, dir);
    // Brings a row or column one past the end back to 1: with 10 rows, 11 % 11 is 0 and becomes 1,
    // while 1 to 10 stay as they are.
    int ar = row % (t->rows + 1), ac = col % (t->cols + 1);
    hm_table_set_activecell(&t->control, ar == 0 ? 1 : ar, ac == 0 ? 1 : ac);
    // When all rows fit into the view there is nothing to scroll, whatever hm_table_ensure_visible
    // worked out; the same goes for the columns.
    const bool move_rows = rd != 0 && t->visible_rows < t->rows;
    const bool move_cols = cd != 0 && t->visible_cols < t->cols;
    if (move_rows || move_cols || set) {
        int top = t->top_row + (move_rows ? rd : 0);
        int left = t->left_col + (move_cols ? cd : 0);
        if (set && top > t->rows && !wrap) {
            top = row;
            dir |= 1;
        }
        if (set && left > t->cols && !colwrap) {
            left = col;
            dir |= 2;
        }
        if (move_rows || move_cols || top != t->top_row || left != t->left_col) {
            if (hm_table_scroll(&t->control, left, top, dir, clamp_int(a.duration),
                                clamp_int(a.fps), a.rate.empty() ? nullptr : a.rate.c_str()) == 1)
                post_redraw(ctx->app);
        }
    }
    // Even without a scroll the active cell may have changed, so the table is redrawn in each
    // case.
    hm_control_damage(&t->control, nullptr);
    post_redraw(ctx->app);
    return 0;
}

int action_table_resize(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    static const hm_arg_desc_t table[] = {
        {0, "control", "1s0"}, {11, "rows", "4s1"}, {12, "cols", "4s1"}, {0, nullptr, nullptr}};
    table_args a;
    parse(ctx, args, table, &a);
    if (a.control.empty())
        return 0;
    hm_table_t* t = named_table(ctx->app, a.control);
    if (!t) {
        hme_app_log(ctx->app, 1, "Table Resize: Can't find table [%s]", a.control.c_str());
        return 0;
    }
    // A count that is 0 or left out keeps the current one, so rows and cols can be changed on
    // their own. Negative counts go on to hm_table_resize, which refuses them.
    hm_table_resize(ctx->app, &t->control, a.rows ? a.rows : t->rows, a.cols ? a.cols : t->cols);
    return 0;
}

}  // namespace

// Makes the three table actions known by name. Without an action manager nothing is registered,
// and no error is reported.
void hm_table_add_actions(hm_application_t* app) {
    if (!app || !app->managers || !app->managers->action)
        return;
    app->managers->action->add_action("hma.table.scroll", action_table_scroll, nullptr);
    app->managers->action->add_action("hma.table.navigate", action_table_navigate, nullptr);
    app->managers->action->add_action("hma.table.resize", action_table_resize, nullptr);
}
