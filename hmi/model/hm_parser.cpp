/*
 * Builds an application's layers, screens, controls and animations from an XML model given as a
 * file or a string. The entry points parse the text, pass the tree to hm_parser_load and free it
 * afterwards. The loading order is part of the contract: layers default to the application's size,
 * controls look up templates by name, and layer instances look up layers already added. A loader
 * struct carries the shared state down through the steps. Many bad elements are skipped, but a bad
 * version or dimension, a layer list that yields nothing or a screen without instances ends the
 * load with -1.
 */
#include "hmi/model/hm_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_tween.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_scroller.h"
#include "hmi/model/hm_table.h"
#include "platform/kernel/drive_map.h"

namespace {

// Largest model file read into memory.
constexpr long kMaxFileBytes = 64L * 1024 * 1024;

struct render_format {
    const char* name;
    uint32_t code;
};
const render_format kFormats[] = {
    {"PALETTE", 0x01888808},  {"MONO8", 0x02011108},    {"RGB565", 0x05056510},
    {"BGR565", 0x04056510},   {"ARGB1555", 0x07155510}, {"BGRA1555", 0x06155510},
    {"RGB888", 0x05088818},   {"BGR888", 0x04088818},   {"ARGB8888", 0x07888820},
    {"BGRA8888", 0x08888820},
};

// Names match without regard to case, so "rgb565" gives 0x05056510. A missing or unknown name
// gives 0, which the callers pass on as the format.
uint32_t format_code(const char* name) {
    if (!name)
        return 0;
    for (const render_format& f : kFormats) {
        if (strcasecmp(f.name, name) == 0)
            return f.code;
    }
    return 0;
}

// The state of one load: the application, its data manager and the template map.
struct loader {
    hm_application_t* app;
    hm_datamgr_t* dm;
    // Maps a template's name to its element in the XML tree. The elements are borrowed, so the map
    // must not be used after the tree is freed.
    hm_string_map* templates;
};

// Keeps a running maximum of name lengths, without the terminator: after "ok" and "button" the
// field holds 6. Controls, layers and screens all feed it, and so do the layer names that
// instances refer to.
void raise_longest(hm_application_t* app, const char* name) {
    if (!name)
        return;
    auto n = static_cast<int32_t>(strlen(name));
    if (n > app->longest_control_name)
        app->longest_control_name = n;
}

// A numeric attribute within [lo, hi]; false (and the refusal logged) when it is outside, so
// that the caller skips the element. A missing attribute gives dflt.
bool ranged(hm_application_t* app, ezxml_t x, const char* name, long lo, long hi, long dflt,
            long* out) {
    const char* text = ezxml_attr(x, name);
    // The default is handed out without a range check, so a caller may pass one that lies outside
    // [lo, hi].
    if (!text) {
        *out = dflt;
        return true;
    }
    // strtol sets errno only on failure and does not clear it, so an old ERANGE would otherwise
    // refuse a good value.
    errno = 0;
    // Base 0 accepts decimal, hex and octal: "16", "0x10" and "020" all give 16. Text without
    // digits reads as 0, which then has to pass the range check like any other value.
    long v = strtol(text, nullptr, 0);
    if (errno == ERANGE || v < lo || v > hi) {
        hme_app_log(app, 0, "Model value out of range: <%s %s=\"%.32s\"> (allowed %ld to %ld)",
                    ezxml_name(x), name, text, lo, hi);
        // On refusal *out is left untouched, so callers must not read it after a false result.
        return false;
    }
    *out = v;
    return true;
}

constexpr long kCoordMin = -32768, kCoordMax = 32767, kSizeMax = 32767;

// "name=value" pairs separated by "," into the map (made with room for 10 when null); a pair
// without "=" gets an empty value; a later pair replaces an earlier one.
hm_arg_map* convert_to_argmap(const char* text, hm_arg_map* map) {
    if (!map) {
        // Room for the pairs of the text: a model keeps thousands of these maps.
        int32_t pairs = 1;
        // One more than the number of commas is an upper bound: "a=1,b=2" has one comma and gets
        // room for 2. Empty pieces are counted as well, although they are skipped later.
        for (const char* p = text; p && *p; ++p)
            pairs += *p == ',';
        map = hm_arg_map_create(pairs);
    }
    // With null text the map comes back as it was, or new and empty. This lets add_renders chain
    // two calls even when one of its attributes is missing.
    if (!map || !text)
        return map;
    const char* p = text;
    while (*p) {
        const char* end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // An empty piece, as between the commas of "a=1,,b=2", adds nothing.
        if (len > 0) {
            // The piece is split where it lies: only the value is copied (the map keeps it), the
            // name is interned by the map from a terminated copy on the stack.
            const char* eq = static_cast<const char*>(memchr(p, '=', len));
            // The search for "=" stops at the end of this piece and takes the first one found, so
            // "a=b=c" gives the name "a" and the value "b=c". Without "=", value points at the end
            // of the piece and its copied length becomes 0.
            const size_t n_name = eq ? static_cast<size_t>(eq - p) : len;
            const char* value = eq ? eq + 1 : p + len;
            char local[64];
            std::string long_name;
            const char* name = local;
            // A name of up to 63 characters fits the stack buffer with its terminator; a longer
            // one goes through long_name, which has to outlive the call that uses name.
            if (n_name < sizeof local) {
                memcpy(local, p, n_name);
                local[n_name] = '\0';
            } else {
                long_name.assign(p, n_name);
                name = long_name.c_str();
            }
            // For "x=10,y=20" the first piece has length 4 and its value starts at offset 2, so 2
            // characters are copied. The value that the map hands back, the one being replaced, is
            // freed here.
            free(hm_arg_map_set(map, name, strndup(value, static_cast<size_t>(p + len - value))));
        }
        if (!end)
            break;
        // After a trailing comma p lands on the terminator, which ends the loop without an extra
        // piece.
        p = end + 1;
    }
    return map;
}

// "arg" children: "k" the name, the text the value.
hm_arg_map* args_from_children(ezxml_t x) {
    // The map is made only when the first child with a "k" turns up, so the result is null when
    // there is none. add_renders and make_scroller then put an empty map in its place, while
    // add_actions passes the null on.
    hm_arg_map* map = nullptr;
    for (ezxml_t a = ezxml_child(x, "arg"); a; a = ezxml_next(a)) {
        const char* k = ezxml_attr(a, "k");
        if (!k)
            continue;
        if (!map)
            map = hm_arg_map_create(10);
        if (map)
            free(hm_arg_map_set(map, k, strdup(ezxml_txt(a))));
    }
    return map;
}

// Attaches the "action" children of parent to object, which may be a control, layer, screen or the
// application. A "data" attribute takes precedence; the "arg" children are read only without it.
// If the action can't be created, the arguments are still owned here and are destroyed.
void add_actions(loader& ld, ezxml_t parent, void* object) {
    for (ezxml_t a = ezxml_child(parent, "action"); a; a = ezxml_next(a)) {
        const char* type = ezxml_attr(a, "type");
        const char* event = ezxml_attr(a, "input_event");
        if (!type || !event) {
            hme_app_log(ld.app, 1, "Missing action type or input_event");
            continue;
        }
        const char* data = ezxml_attr(a, "data");
        hm_arg_map* args = data ? convert_to_argmap(data, nullptr) : args_from_children(a);
        hm_action_t* act = hm_action_create(ld.app, type, args, event);
        if (act)
            hm_object_add_action(object, act);
        else
            hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
    }
}

using key_fn = int (*)(const void* object, const char* name, char* buf, size_t size);

// Application variables carry no prefix, so the key is the bare name. It follows the key_fn
// contract: with size 0 nothing is written and the needed length is returned.
int app_key(const void*, const char* name, char* buf, size_t size) {
    return snprintf(buf, size, "%s", name);
}

// The "data" children of parent as variables under the object's key prefix.
void seed_data(loader& ld, ezxml_t parent, const void* object, key_fn fn) {
    for (ezxml_t d = ezxml_child(parent, "data"); d; d = ezxml_next(d)) {
        const char* key = ezxml_attr(d, "key");
        const char* value = ezxml_attr(d, "value");
        const char* event = ezxml_attr(d, "event");
        const char* format = ezxml_attr(d, "format");
        if (!key) {
            hme_app_log(ld.app, 0, "Variable name missing in <data> block");
            continue;
        }
        // Either attribute is enough. An element with only an event creates no entry and goes
        // straight to the binding at the end.
        if (!value && !event) {
            hme_app_log(ld.app, 0, "Initial value missing for variable %s", key);
            continue;
        }
        if (value && !format) {
            hme_app_log(ld.app, 1, "Missing format for [%s]=[%s], assuming [%s]", key, value,
                        "1s0");
            format = "1s0";
        }
        // Such a format is refused by every conversion (a blank after the last field, a field
        // cut short): the variable gets no value, and the model's author learns why.
        if (value && find_fmt_details(format, nullptr, nullptr, nullptr) != 0)
            hme_app_log(ld.app, 1, "Invalid format [%s] for [%s]=[%s]", format, key, value);
        // The key is built in two passes: the first call, with a null buffer, only measures, and
        // the second writes. For the application key "speed" n is 5, the string grows to 6 to hold
        // the terminator, and is then cut back to 5.
        int n = fn(object, key, nullptr, 0);
        std::string full;
        if (n >= 0) {
            full.resize(static_cast<size_t>(n) + 1);
            fn(object, key, full.data(), full.size());
            full.resize(static_cast<size_t>(n));
        }
        if (n < 0) {
            hme_app_log(ld.app, 0, "Can't extend data key buffer for key [%s]", key);
            continue;
        }
        bool created = true;
        if (value) {
            // A key made before (an earlier element, a template) is no failure: it keeps its
            // format and takes this value in it.
            const int made =
                ld.dm ? ld.dm->create_data_entry(full.c_str(), format, HM_DATA_OWNED, nullptr) : -1;
            // A result of 1 means that the key already existed, so the value has to be converted
            // in the format stored with it, not in the one given by this element.
            const char* kept = made == 1 ? ld.dm->get_format(full.c_str()) : format;
            if (made < 0 || !kept) {
                hme_app_log(ld.app, 0, "Can't create data key [%s]", full.c_str());
                created = false;
            } else {
                // The converted value is a heap block. The data manager takes it over when
                // set_data returns 0; otherwise it is freed here. If the conversion gives null,
                // the entry stays but receives no value from this element.
                void* v = hm_format_str_to_type(kept, value);
                if (v && ld.dm->set_data(full.c_str(), v, HM_DATA_POLICY_FREE, nullptr) != 0)
                    free(v);
            }
        }
        // The event is bound after the value has been set. It is not bound when creating the entry
        // failed, but an event without a value does pass, because created is then still true.
        if (event && created && ld.dm)
            ld.dm->bind_event(ld.app, full.c_str(), event);
    }
}

// Adds the "render" children of src to the control in document order. An element without a handler
// is skipped, and so is one whose extension can't be created.
void add_renders(loader& ld, ezxml_t src, hm_control_t* c) {
    for (ezxml_t r = ezxml_child(src, "render"); r; r = ezxml_next(r)) {
        const char* handler = ezxml_attr(r, "handler");
        if (!handler) {
            hme_app_log(ld.app, 1, "Skipping state with no name or image");
            continue;
        }
        const char* st = ezxml_attr(r, "static-args");
        const char* dy = ezxml_attr(r, "dynamic-args");
        hm_arg_map* map = nullptr;
        // Static arguments go in first and dynamic ones into the same map, so a dynamic value wins
        // when both use a name. With either attribute present, "arg" children are not read.
        if (st || dy) {
            map = convert_to_argmap(st, nullptr);
            map = convert_to_argmap(dy, map);
        } else {
            map = args_from_children(r);
        }
        // The extension is given an empty map rather than null when the element has no arguments.
        if (!map)
            map = hm_arg_map_create(10);
        hm_renderext_t* rext = hm_renderext_create(c, handler, map);
        if (!rext) {
            hme_app_log(ld.app, 1, "Unable to create render extension [%s]", handler);
            // The extension takes over the map only on success, so after a failure it is destroyed
            // here.
            hm_arg_map_destroy(map, hm_arg_map_cb_free, nullptr);
            continue;
        }
        hm_control_add_renderext(c, rext);
    }
}

// Steps 3 and 6 of a control: made from src (the element or its template); the kind as given.
// Null when src has no name or a value is out of range.
hm_control_t* make_control(loader& ld, ezxml_t src, hm_layer_t* layer, uint32_t kind,
                           bool unnamed_ok = false) {
    const char* name = ezxml_attr(src, "name");
    if (!name && !unnamed_ok)
        return nullptr;
    if (!name)
        name = "";  // a column template: its cells are named after the table
    long x, y, w, h, findex;
    // All the ranges are checked before the control is created, so a refused element leaves
    // nothing to undo.
    if (!ranged(ld.app, src, "x", kCoordMin, kCoordMax, 0, &x) ||
        !ranged(ld.app, src, "y", kCoordMin, kCoordMax, 0, &y) ||
        !ranged(ld.app, src, "width", 0, kSizeMax, 0, &w) ||
        !ranged(ld.app, src, "height", 0, kSizeMax, 0, &h) ||
        !ranged(ld.app, src, "findex", 0, 0x7FFFFFFF, 0, &findex))
        return nullptr;
    raise_longest(ld.app, name);
    hm_control_t* c = hm_control_create(name, layer, kind);
    if (!c)
        return nullptr;
    hm_control_set_pos(c, static_cast<int>(x), static_cast<int>(y));
    hm_control_set_size(c, static_cast<int>(w), static_cast<int>(h));
    hm_control_set_focus_index(c, static_cast<uint32_t>(findex));
    // Clearing the flag after the setters also removes a damage mark they may have left.
    c->flags &= ~HM_CTL_DAMAGED;
    // A group may have no size of its own, so only other kinds are reported. The message is just a
    // warning, and the control is kept.
    if ((w == 0 || h == 0) && kind != HM_OBJ_GROUP)
        hme_app_log(ld.app, 2, "Control width or height set to zero: control=%s w=%d h=%d", name,
                    static_cast<int>(w), static_cast<int>(h));
    // mask collects the flags that the element mentions and value those that it switches on.
    // hidden="0" therefore clears the flag, while a missing attribute leaves the flag as
    // hm_control_create set it.
    uint32_t mask = 0, value = 0;
    struct flag_attr {
        const char* attr;
        uint32_t bit;
    };
    const flag_attr flags[] = {
        {"hidden", HM_CTL_HIDDEN}, {"active", HM_CTL_ACTIVE}, {"opaque", HM_CTL_OPAQUE}};
    // The presence of the attribute makes the control focusable, even with findex="0".
    if (ezxml_attr(src, "findex")) {
        mask |= HM_CTL_FOCUSABLE;
        value |= HM_CTL_FOCUSABLE;
    }
    for (const flag_attr& f : flags) {
        if (const char* t = ezxml_attr(src, f.attr)) {
            mask |= f.bit;
            // Only the number 1 switches a flag on; a word such as "true" reads as 0 and switches
            // it off.
            if (strtol(t, nullptr, 0) == 1)
                value |= f.bit;
        }
    }
    if (mask)
        hm_control_set_flags(c, value, mask);
    return c;
}

// Data, actions and render extensions of a control from src.
void complete_control(loader& ld, ezxml_t src, hm_control_t* c) {
    // src must be the element that make_control was given. A control made from a template thus
    // takes its data, actions and renders from the template as well.
    seed_data(ld, src, c, hm_create_control_data_key);
    add_actions(ld, src, c);
    add_renders(ld, src, c);
}

// An unknown name gives null just as a missing one does; the callers then use the element itself.
ezxml_t find_template(loader& ld, const char* name) {
    return name ? static_cast<ezxml_t>(hm_string_map_get(ld.templates, name)) : nullptr;
}

// Declared ahead because groups nest: load_control calls this for a group, and this calls
// load_control for each child.
void load_controls(loader& ld, ezxml_t container, hm_layer_t* layer, hm_control_t* group);

// The scroller of a table or instance from its "scroll" child (null without one).
hm_scroller_t* make_scroller(loader& ld, ezxml_t x, void* owner, int16_t* current,
                             int16_t* requested, int16_t* size) {
    ezxml_t sc = ezxml_child(x, "scroll");
    if (!sc)
        return nullptr;
    // The arguments pass to the scroller when it is created; on failure they are destroyed here
    // and the owner goes without a scroller.
    hm_arg_map* args = args_from_children(sc);
    if (!args)
        args = hm_arg_map_create(10);
    hm_scroller_t* s = hm_scroller_create(ld.app, owner, current, requested, size, args);
    if (!s) {
        hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
        return nullptr;
    }
    // The pointer events reach the scroller through the owner's actions.
    const char* const pairs[][2] = {{"hma.table.press", "hme.press"},
                                    {"hma.table.release", "hme.release"},
                                    {"hma.table.motion", "hme.motion"},
                                    {"hma.table.outbound", "hme.outbound"}};
    for (const auto& p : pairs) {
        if (hm_action_t* a = hm_action_create(ld.app, p[0], hm_arg_map_create(1), p[1]))
            hm_object_add_action(owner, a);
    }
    return s;
}

void parse_table(loader& ld, ezxml_t x, hm_control_t* c) {
    hm_table_t* t = hm_table_of(c);
    if (!t)
        return;
    long rows, cols, row, col, xo, yo;
    // One refused attribute resets all six, since the later ones have not been read by then. The
    // table itself is kept, with no rows or columns, instead of being dropped.
    if (!ranged(ld.app, x, "rows", 0, kSizeMax, 0, &rows) ||
        !ranged(ld.app, x, "cols", 0, kSizeMax, 0, &cols) ||
        !ranged(ld.app, x, "row", 0, kSizeMax, 1, &row) ||
        !ranged(ld.app, x, "col", 0, kSizeMax, 1, &col) ||
        !ranged(ld.app, x, "xoffset", kCoordMin, kCoordMax, 0, &xo) ||
        !ranged(ld.app, x, "yoffset", kCoordMin, kCoordMax, 0, &yo)) {
        rows = cols = 0;
        row = col = 1;
        xo = yo = 0;
    }
    // Both factors are at most 32767, so the product is at most 1,073,676,289 and fits even a
    // 32-bit long.
    if (rows * cols > HM_TABLE_MAX_CELLS) {
        hme_app_log(ld.app, 0,
                    "Model value out of range: <%s rows=%ld cols=%ld> (at most %d cells)",
                    ezxml_name(x), rows, cols, static_cast<int>(HM_TABLE_MAX_CELLS));
        rows = cols = 0;
    }
    if (rows == 0 || cols == 0)
        hme_app_log(ld.app, 1, "Table rows or column set to zero: rows=%d cols=%d",
                    static_cast<int>(rows), static_cast<int>(cols));
    if (row == 0 || col == 0) {
        hme_app_log(ld.app, 1, "Table top row or column set to zero: %s row=%d col=%d", c->name,
                    static_cast<int>(row), static_cast<int>(col));
        // The top row and column count from 1, so a 0 is raised to 1 before the layout is set.
        if (row == 0)
            row = 1;
        if (col == 0)
            col = 1;
    }
    hm_table_set_layout(c, static_cast<int>(row), static_cast<int>(col), static_cast<int>(rows),
                        static_cast<int>(cols));
    uint32_t value = 0, mask = 0;
    const char* const names[] = {"wrap", "colwrap", "snap"};
    const uint32_t bits[] = {HM_TABLE_WRAP, HM_TABLE_COLWRAP, HM_TABLE_SNAP};
    // names and bits run in parallel, so an entry added to one needs its partner at the same index
    // in the other, and the loop bound has to follow.
    for (int i = 0; i < 3; ++i) {
        if (const char* v = ezxml_attr(x, names[i])) {
            mask |= bits[i];
            if (strtol(v, nullptr, 0) == 1)
                value |= bits[i];
        }
    }
    if (mask)
        hm_table_set_flags(c, value, mask);
    if (const char* ds = ezxml_attr(x, "datasource"))
        hme_app_log(ld.app, 1, "Table datasource set but unsupported source=%s", ds);
    // With a scroller the first dirty pass replaces the offset by the requested one; without,
    // the offset is kept.
    t->xoffset = static_cast<int16_t>(xo);
    t->yoffset = static_cast<int16_t>(yo);
    if (!ezxml_child(x, "scroll")) {
        t->requested_xoffset = t->xoffset;
        t->requested_yoffset = t->yoffset;
    }
    if (ezxml_child(x, "scroll")) {
        // The scroller works on the table's own horizontal offsets and the control's width, so it
        // gets pointers to these fields. A failure here is logged, and the table is loaded without
        // scrolling.
        t->scroller = make_scroller(ld, x, c, &t->xoffset, &t->requested_xoffset, &c->width);
        if (!t->scroller)
            hme_app_log(ld.app, 0,
                        "Can't allocate memory for scroll data for layer instance data key [%s]",
                        c->name);
        else
            hm_table_setup_scroll(c);
    }
    // Slot 0 holds the default template and slots 1 to cols those of the columns, hence one extra
    // entry: 3 columns need 4 slots. The zeroed memory matters, because a null slot means that no
    // template has claimed it yet.
    t->templates =
        static_cast<hm_control_t**>(calloc(static_cast<size_t>(cols) + 1, sizeof(hm_control_t*)));
    if (!t->templates) {
        hme_app_log(ld.app, 0, "Out of memory [%s]", "_parse_table");
        // Without the array no column can have a template, so the table is left with none.
        t->cols = 0;
        return;
    }
    // The capacity counts columns only and leaves out slot 0; with 3 columns it is 3 although the
    // array has 4 entries.
    t->template_capacity = static_cast<int32_t>(cols);
    ezxml_t tpls = ezxml_child(x, "templates");
    for (ezxml_t e = ezxml_child(tpls, "control"); e; e = ezxml_next(e)) {
        const char* list = ezxml_attr(e, "column");
        ezxml_t src = find_template(ld, ezxml_attr(e, "template"));
        if (!src)
            src = e;
        // The control is made when the first free column asks for it and is then shared by all the
        // columns in the element's list.
        hm_control_t* made = nullptr;
        auto take = [&](long column) {
            // The first element to claim a column keeps it; later claims and columns outside 0 to
            // cols are ignored.
            if (column < 0 || column > cols || t->templates[column])
                return;
            if (!made) {
                made = make_control(ld, src, c->layer, HM_OBJ_CONTROL, true);
                if (!made)
                    return;
                made->parent = c;
                complete_control(ld, src, made);
                // The row height grows to that of the tallest template in use.
                if (made->height > t->row_height)
                    t->row_height = made->height;
            }
            t->templates[column] = made;
        };
        // An element without a column list, or with "*", offers itself as the default in slot 0.
        if (!list || strcmp(list, "*") == 0) {
            take(0);
        } else {
            // Reads numbers separated by commas or blanks: "1, 3 5" claims columns 1, 3 and 5. At
            // other text strtol makes no progress and the scan stops, so "2x,4" claims only column
            // 2.
            const char* p = list;
            while (*p) {
                char* end = nullptr;
                errno = 0;
                long v = strtol(p, &end, 0);
                if (end == p)
                    break;
                // A number too large for a long is passed over, and the scan goes on behind it.
                if (errno != ERANGE)
                    take(v);
                p = end;
                while (*p == ',' || *p == ' ')
                    ++p;
            }
        }
        // A template that took no column is not kept.
        bool used = false;
        for (long i = 0; made && i <= cols; ++i)
            used = used || t->templates[i] == made;
        if (made && !used)
            hm_control_free(made);
    }
    // When nothing claimed slot 0, the template of the lowest numbered column that has one becomes
    // the default. With only columns 2 and 3 filled, slot 0 gets the template of column 2.
    if (!t->templates[0]) {
        for (long i = 1; i <= cols; ++i) {
            if (t->templates[i]) {
                hme_app_log(ld.app, 4, "%s: Assigning default table column %d", c->name,
                            static_cast<int>(i));
                t->templates[0] = t->templates[i];
                break;
            }
        }
        if (!t->templates[0]) {
            hme_app_log(ld.app, 0, "%s: Table has no default template", c->name);
            // With no template at all, a nameless plain control stands in, so that the slots below
            // have something to share.
            t->templates[0] = hm_control_create("", c->layer, HM_OBJ_CONTROL);
            if (t->templates[0])
                t->templates[0]->parent = c;
        }
    }
    // The remaining gaps take the default. Several slots may therefore hold the same pointer, and
    // code that frees templates must free each control only once.
    for (long i = 1; i <= cols; ++i) {
        if (!t->templates[i])
            t->templates[i] = t->templates[0];
    }
    // Comes last because the layout, offsets, row height and template slots are settled by now.
    hm_table_finalize(c);
}

void load_control(loader& ld, ezxml_t x, hm_layer_t* layer, hm_control_t* group, uint32_t pos) {
    const char* tag = ezxml_name(x);
    // The tag decides the kind, and a tag other than "table" or "group" makes a plain control. The
    // kind is read from the element, not from its template.
    uint32_t kind = strcmp(tag, "table") == 0   ? HM_OBJ_TABLE
                    : strcmp(tag, "group") == 0 ? HM_OBJ_GROUP
                                                : HM_OBJ_CONTROL;
    // A template stands in for the element's own name, geometry, flags, data, actions and renders.
    // The table settings and the children of a group are still read from x.
    ezxml_t src = find_template(ld, ezxml_attr(x, "template"));
    if (!src)
        src = x;
    hm_control_t* c = make_control(ld, src, layer, kind);
    // A refused control has already used up its position, so the z-indexes in a container may have
    // gaps.
    if (!c)
        return;
    c->zindex = pos;
    c->creation_order = pos;
    // The parent is set before the table, the child controls or the data are handled, so these
    // steps already see where the control belongs.
    if (group)
        c->parent = group;
    if (kind == HM_OBJ_TABLE)
        parse_table(ld, x, c);
    else if (kind == HM_OBJ_GROUP)
        load_controls(ld, ezxml_child(x, "controls"), layer, c);
    complete_control(ld, src, c);
    if (group)
        hm_group_add_control(group, c);
    else
        hm_layer_add_control(layer, c);
}

// The controls of a container: its child elements with a "name", in document order.
void load_controls(loader& ld, ezxml_t container, hm_layer_t* layer, hm_control_t* group) {
    // Positions start again at 0 in each container and grow in document order; they become both
    // z-index and creation order.
    uint32_t pos = 0;
    for (ezxml_t x = ezxml_child(container, nullptr); x; x = ezxml_ordered(x)) {
        const char* tag = ezxml_name(x);
        // A layer holds its data and actions next to its controls, and seed_data and add_actions
        // read those. The children of a group come from a separate "controls" element, so the test
        // is not needed there.
        if (!group && (strcmp(tag, "data") == 0 || strcmp(tag, "action") == 0))
            continue;
        if (!ezxml_attr(x, "name"))
            continue;
        load_control(ld, x, layer, group, pos++);
    }
}

// Returns the number of layers made, and load treats 0 as an invalid model. A layer that is
// refused or can't be created is left out of the count.
int load_layers(loader& ld, ezxml_t layers) {
    int made = 0;
    for (ezxml_t x = ezxml_child(layers, "layer"); x; x = ezxml_next(x)) {
        const char* name = ezxml_attr(x, "name");
        if (!name)
            continue;
        long w, h;
        // The defaults are the application's size, so the dimension has to be applied before
        // layers are loaded.
        if (!ranged(ld.app, x, "width", 0, kSizeMax, ld.app->width, &w) ||
            !ranged(ld.app, x, "height", 0, kSizeMax, ld.app->height, &h))
            continue;
        hm_layer_t* l = hm_layer_create(name, ld.app);
        if (!l) {
            hme_app_log(ld.app, 0, "Layer key memory allocation error %s", name);
            continue;
        }
        raise_longest(ld.app, name);
        hm_layer_set_size(l, ld.app->width, ld.app->height);
        hm_layer_set_size(l, static_cast<int>(w), static_cast<int>(h));
        if (const char* f = ezxml_attr(x, "format"))
            hm_layer_set_format(l, format_code(f));
        // Base 0 lets colours be written in hex, as in "0xFF00".
        if (const char* k = ezxml_attr(x, "colorkey"))
            hm_layer_set_colorkey(l, static_cast<uint32_t>(strtoul(k, nullptr, 0)));
        if (const char* k = ezxml_attr(x, "clear"))
            hm_layer_set_clearcolor(l, static_cast<uint32_t>(strtoul(k, nullptr, 0)));
        seed_data(ld, x, l, hm_create_layer_data_key);
        load_controls(ld, x, l, nullptr);
        add_actions(ld, x, l);
        // The layer is added once its contents are complete; from then on load_instances can find
        // it by name.
        hm_application_add_layer(ld.app, l);
        ++made;
    }
    return made;
}

// The layer instances of a screen; the number made.
int load_instances(loader& ld, ezxml_t sx, hm_screen_t* s) {
    int made = 0;
    // An instance without "index" or "hwindex" takes the value of the instance before it: after
    // index="3", the next one without the attribute gets 3 too. The first instance starts from 0.
    long index = 0, hwindex = 0;
    for (ezxml_t x = ezxml_child(sx, "instance"); x; x = ezxml_next(x)) {
        const char* lname = ezxml_attr(x, "layer");
        raise_longest(ld.app, lname);
        hm_layer_t* layer = lname ? hm_application_find_layer(ld.app, lname) : nullptr;
        // An instance that names no layer, or one the application doesn't have, is skipped without
        // a message.
        if (!layer)
            continue;
        long ix, hw, px, py, alpha, xo, yo;
        if (!ranged(ld.app, x, "index", 0, kSizeMax, index, &ix) ||
            !ranged(ld.app, x, "hwindex", 0, kSizeMax, hwindex, &hw) ||
            !ranged(ld.app, x, "x", kCoordMin, kCoordMax, 0, &px) ||
            !ranged(ld.app, x, "y", kCoordMin, kCoordMax, 0, &py) ||
            !ranged(ld.app, x, "alpha", 0, 255, 255, &alpha) ||
            !ranged(ld.app, x, "xoffset", kCoordMin, kCoordMax, 0, &xo) ||
            !ranged(ld.app, x, "yoffset", kCoordMin, kCoordMax, 0, &yo))
            continue;
        // The inherited values change only after all the ranges have passed, so a refused instance
        // doesn't affect those that follow.
        index = ix;
        hwindex = hw;
        hm_layer_instance_t* li =
            hm_layer_instance_create(layer, s, static_cast<int>(ix), static_cast<int>(hw));
        if (!li)
            continue;
        hm_layer_instance_set_pos(li, static_cast<int>(px), static_cast<int>(py));
        uint32_t value = 0, mask = 0;
        if (const char* v = ezxml_attr(x, "hidden")) {
            mask |= HM_LI_HIDDEN;
            value |= strtol(v, nullptr, 0) == 1 ? HM_LI_HIDDEN : 0;
        }
        if (const char* v = ezxml_attr(x, "opaque")) {
            mask |= 8u;
            value |= strtol(v, nullptr, 0) == 1 ? 8u : 0;
        }
        if (mask)
            hm_layer_instance_set_flags(li, value, mask);
        // Copies the flag as it stands after the update, which also covers an instance without a
        // "hidden" attribute.
        li->hidden = (li->flags & HM_LI_HIDDEN) ? 1 : 0;
        // The alpha is set only when the model gives one; the 255 passed to ranged merely fills
        // the variable.
        if (ezxml_attr(x, "alpha"))
            hm_layer_instance_set_alpha(li, static_cast<uint32_t>(alpha));
        li->xoffset = static_cast<int16_t>(xo);
        li->yoffset = static_cast<int16_t>(yo);
        // Without a scroller the requested offset must equal the current one; with a scroller it
        // is left alone here.
        if (!ezxml_child(x, "scroll")) {
            li->requested_xoffset = li->xoffset;
            li->requested_yoffset = li->yoffset;
        }
        if (ezxml_child(x, "scroll")) {
            // The scroller gets the width of the layer, which instances of that layer share, but
            // the offsets of this instance.
            li->scroller =
                make_scroller(ld, x, li, &li->xoffset, &li->requested_xoffset, &layer->width);
            if (!li->scroller)
                hme_app_log(ld.app, 0,
                            "Can't allocate memory for scroll data for layer instance data key "
                            "[%s.%s]",
                            s->name, lname);
        }
        hm_screen_add_instance(s, li);
        seed_data(ld, x, li, hm_create_layer_instance_data_key);
        ++made;
    }
    return made;
}

// The screens of one "screens" element; -1 when it has none or one of them has no instances.
int load_screens(loader& ld, ezxml_t screens) {
    int made = 0;
    // The failure is remembered instead of returned at once, so the remaining screens are still
    // loaded and each empty one is named in the log.
    bool failed = false;
    for (ezxml_t x = ezxml_child(screens, "screen"); x; x = ezxml_next(x)) {
        const char* name = ezxml_attr(x, "name");
        if (!name)
            continue;
        raise_longest(ld.app, name);
        hm_screen_t* s = hm_screen_create(name, ld.app, ezxml_attr(x, "default") ? 1u : 0u);
        if (!s)
            continue;
        seed_data(ld, x, s, hm_create_screen_data_key);
        if (load_instances(ld, x, s) == 0) {
            hme_app_log(ld.app, 0, "Model error: Screen=%s has no layers", name);
            failed = true;
        }
        add_actions(ld, x, s);
        hm_application_add_screen(ld.app, s);
        ++made;
    }
    return (made == 0 || failed) ? -1 : 0;
}

// True only when the whole text is a number: "0.25" passes, while "0.25x" and an empty text do
// not. *out may have been written even when the result is false.
bool float_attr(ezxml_t x, const char* name, float* out) {
    const char* t = ezxml_attr(x, name);
    if (!t || !*t)
        return false;
    char* end = nullptr;
    *out = strtof(t, &end);
    return end && *end == '\0';
}

// A tween and its curve in one heap block, with the name's characters right behind it. tween has
// to stay the first member, because load_rates frees the whole block through a pointer to it.
struct owned_tween {
    hm_tween_t tween;
    hm_cubic_bezier_t bezier;
};

void load_rates(loader& ld, ezxml_t rates) {
    hm_modelmgr_t* mm = ld.app->managers ? ld.app->managers->model : nullptr;
    // Without a model manager the loop does not run, as there would be nowhere to register the
    // rates.
    for (ezxml_t r = ezxml_child(rates, "rate"); mm && r; r = ezxml_next(r)) {
        const char* name = ezxml_attr(r, "name");
        float v[4];
        if (!name || !float_attr(r, "x0", &v[0]) || !float_attr(r, "y0", &v[1]) ||
            !float_attr(r, "x1", &v[2]) || !float_attr(r, "y1", &v[3]))
            continue;
        // The terminator is counted here, so both the allocation and the copy include it.
        size_t n = strlen(name) + 1;
        auto* o = static_cast<owned_tween*>(calloc(1, sizeof(owned_tween) + n));
        if (!o)
            continue;
        char* copy = reinterpret_cast<char*>(o + 1);
        memcpy(copy, name, n);
        o->bezier = hm_cubic_bezier_t{v[0], v[1], v[2], v[3], 0, 0, 0, 0, 0, 0, 0};
        o->tween = hm_tween_t{copy, hm_tween_cubic_bezier, &o->bezier};
        // A rate of the same name loaded before is replaced.
        hm_tween_t* old = mm->tween_get(copy);
        mm->tween_add(&o->tween);
        // The function pointer marks the blocks made here; other tweens are left alone. A tween
        // registered elsewhere with hm_tween_cubic_bezier would therefore have to be a single heap
        // block as well.
        if (old && old->fn == hm_tween_cubic_bezier)
            free(old);
    }
}

// Gives a copy that the caller owns, or null when the attribute is missing. Copies are needed
// because the XML tree is freed after loading, while the animations stay.
char* dup_attr(ezxml_t x, const char* name) {
    const char* t = ezxml_attr(x, name);
    return t ? strdup(t) : nullptr;
}

void load_animations(loader& ld, ezxml_t anims) {
    // An animation without "fps" inherits the rate of the one before it. The sequence 30, none, 0,
    // none gives 30 and 30 and then skips two, because a 0 is inherited as well.
    long prev_fps = 0;
    for (ezxml_t a = ezxml_child(anims, "animation"); a; a = ezxml_next(a)) {
        const char* name = ezxml_attr(a, "name");
        if (!name)
            continue;
        long fps = prev_fps;
        if (ezxml_attr(a, "fps") && !ranged(ld.app, a, "fps", 0, 1000, 0, &fps))
            continue;
        // A refused rate never gets here, so the next animation still inherits the last accepted
        // one.
        prev_fps = fps;
        if (fps < 1)
            continue;
        // The application's frame rate only rises here, up to that of the fastest animation in the
        // model.
        if (fps > ld.app->frame_rate)
            ld.app->frame_rate = static_cast<int32_t>(fps);
        hm_animation_t* an =
            hm_animation_create(ld.app, strdup(name), static_cast<int32_t>(fps),
                                dup_attr(a, "duration"), dup_attr(a, "iterations"), 0);
        if (!an)
            continue;
        for (ezxml_t t = ezxml_child(a, nullptr); t; t = ezxml_ordered(t)) {
            const char* tag = ezxml_name(t);
            // 99 marks a tag that is not a task; such children are skipped below.
            uint32_t kind = 99;
            if (strcmp(tag, "start") == 0)
                kind = HM_ANIM_START;
            else if (strcmp(tag, "step") == 0)
                kind = HM_ANIM_STEP;
            else if (strcmp(tag, "end") == 0)
                kind = HM_ANIM_END;
            const char* key = ezxml_attr(t, "key");
            // A task needs the key it animates and a target, given either as "to" or as "todelta".
            if (kind == 99 || !key || (!ezxml_attr(t, "to") && !ezxml_attr(t, "todelta")))
                continue;
            hm_animation_task_t* task = hm_animation_task_create(ld.app, key, kind);
            if (!task)
                continue;
            task->to = dup_attr(t, "to");
            // An absolute target wins over a relative one, so when both are given only "to" is
            // kept.
            task->todelta = task->to ? nullptr : dup_attr(t, "todelta");
            task->rate = dup_attr(t, "rate");
            task->from = dup_attr(t, "from");
            task->format = ezxml_attr(t, "format") ? dup_attr(t, "format") : strdup("4s1");
            task->offset = dup_attr(t, "offset");
            // A task without a duration of its own gets a separate copy of the animation's, so
            // each can be freed on its own.
            task->duration =
                ezxml_attr(t, "duration") ? dup_attr(t, "duration") : dup_attr(a, "duration");
            // A non-zero result means that the task was not taken over, so it is freed here; the
            // same holds for the animation below.
            if (hm_animation_add_task(an, task) != 0)
                hm_animation_task_free(task);
        }
        if (hm_application_add_animation(ld.app, an) != 0)
            hm_animation_free(an);
    }
}

int load(loader& ld, ezxml_t root) {
    hm_application_t* app = ld.app;
    // A model without a "version" attribute counts as 1.0.
    long major = 1, minor = 0;
    if (const char* v = ezxml_attr(root, "version")) {
        char* end = nullptr;
        errno = 0;
        // Base 10 is needed because base 0 would read a minor version such as "08" as octal.
        // "2.08" gives 2 and 8, and "3" leaves the minor version at 0.
        major = strtol(v, &end, 10);
        if (end && *end == '.')
            minor = strtol(end + 1, nullptr, 10);
        if (errno == ERANGE || major < 0 || major > 32767 || minor < 0 || minor > 32767) {
            // Out of range parts become 0, so both fit the 16-bit fields below. For "2.40000" the
            // minor version turns into 0 and the major version 2 is then forced to 0 too, which
            // makes the check below refuse the model.
            major = major < 0 || major > 32767 ? 0 : major;
            minor = minor < 0 || minor > 32767 ? 0 : minor;
            if (major > 0 && major <= 3)
                major = 0;  // a minor version out of range is not a version we take
        }
    }
    // The version is stored before it is judged, so it can be read from the application even after
    // a refusal.
    app->bundle_major = static_cast<int16_t>(major);
    app->bundle_minor = static_cast<int16_t>(minor);
    if (major == 0 || major > 3) {
        hme_app_log(app, 0, "Bundle file version (%d.%d) incompatible with runtime.",
                    static_cast<int>(major), static_cast<int>(minor));
        return -1;
    }
    ezxml_t dim = ezxml_child(root, "dimension");
    if (!dim) {
        hme_app_log(app, 0, "Invalid model detected, exiting");
        return -1;
    }
    long w, h;
    if (!ranged(app, dim, "width", 0, kSizeMax, 0, &w) ||
        !ranged(app, dim, "height", 0, kSizeMax, 0, &h)) {
        hme_app_log(app, 0, "Invalid model detected, exiting");
        return -1;
    }
    hm_application_set_attributes(app, static_cast<int>(w), static_cast<int>(h),
                                  format_code(ezxml_attr(dim, "format")));
    if (const char* name = ezxml_attr(root, "name"); name && *name) {
        // The copy is made before the old name is freed, so the application keeps its name when
        // memory runs out.
        char* copy = strdup(name);
        if (copy) {
            free(app->name);
            app->name = copy;
        }
    }
    // Templates are registered before any layer is read, so a control can use one wherever
    // "templates" stands in the document. Only the elements are stored; a control is built from
    // them at each use.
    for (ezxml_t t = ezxml_child(ezxml_child(root, "templates"), "control"); t; t = ezxml_next(t)) {
        if (const char* n = ezxml_attr(t, "name"))
            hm_string_map_set(ld.templates, n, t);
    }
    // The application's own variables come first. A later element that resolves to the same key
    // finds the entry already made and keeps its format.
    seed_data(ld, root, app, app_key);
    for (ezxml_t l = ezxml_child(root, "layers"); l; l = ezxml_next(l)) {
        // Each "layers" element has to yield at least one layer; a good one elsewhere does not
        // make up for an empty one.
        if (load_layers(ld, l) == 0) {
            hme_app_log(app, 0, "Model has no layers, exiting");
            return -1;
        }
    }
    for (ezxml_t s = ezxml_child(root, "screens"); s; s = ezxml_next(s)) {
        if (load_screens(ld, s) != 0) {
            hme_app_log(app, 0, "Model has no screens, exiting");
            return -1;
        }
    }
    for (ezxml_t a = ezxml_child(root, "animations"); a; a = ezxml_next(a)) {
        load_rates(ld, ezxml_child(a, "rates"));
        load_animations(ld, a);
    }
    add_actions(ld, root, app);
    return 0;
}

// "hma.load_model": asks the host to start again with another model file.
int action_load_model(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    const hm_arg_desc_t table[] = {{0, "model", "1s0"}, {0, nullptr, nullptr}};
    std::string model;
    hm_parse_context_t pc{ctx->app, ctx->control};
    // The callback copies the value into model, so the string remains usable once the argument map
    // has been parsed.
    hm_argmap_parse(
        &pc, args, HM_ARGS_PLAIN | HM_ARGS_REFS | HM_ARGS_ASSIGN, table,
        [](uint32_t, void* value, void* data) {
            *static_cast<std::string*>(data) = static_cast<const char*>(value);
        },
        &model);
    // Without a model name or an I/O manager no event is sent, so the running model simply
    // continues.
    if (model.empty() || !ctx->app->managers || !ctx->app->managers->io)
        return 0;
    // The size includes the terminator: a name of 8 characters is sent as 9 bytes. The event
    // points into the local string, so the data is valid only until this function returns.
    _hm_event load{"hme.load_app", nullptr, "1s0 model", 0, static_cast<uint32_t>(model.size() + 1),
                   model.data()};
    ctx->app->managers->io->trigger_event(&load);
    // The quit event follows the load event, so the new model is announced before the host is told
    // to stop the current one.
    _hm_event quit{"hme.quit", nullptr, "1s0 model", 0, 0, nullptr};
    ctx->app->managers->io->trigger_event(&quit);
    return 0;
}

}  // namespace

// Loads a tree that the caller has parsed and still owns. Returns 0 on success and -1 on failure;
// layers and screens added before a failure are not removed here.
int hm_parser_load(hm_application_t* app, ezxml_t root) {
    if (!app || !root)
        return -1;
    // The data manager may be null; seed_data tests for it before use.
    loader ld{app, app->managers ? app->managers->data : nullptr, hm_string_map_create(100)};
    if (!ld.templates) {
        hme_app_log(app, 0, "Out of memory [%s]", "hm_parser_load");
        return -1;
    }
    int r = load(ld, root);
    // No callback is passed to free the values, because they are elements of the caller's tree.
    hm_string_map_destroy(ld.templates, nullptr, nullptr);
    return r;
}

// Returns a tree that the caller must release with ezxml_free, or null after logging the reason.
// path must not be null; ezgr_parser_load_file checks that first.
ezxml_t ezxml_parse_file(hm_application_t* app, const char* path) {
    // A unit path ("c:/display/display.hmapp", "/romfs/...") is read from its drive and may not
    // leave it; any other path is a host path.
    std::string host = path;
    const char* colon = strchr(path, ':');
    // For "c:/display/display.hmapp" the drive is "c:"; without a colon it stays empty.
    std::string drive = colon ? std::string(path, static_cast<size_t>(colon - path) + 1) : "";
    // The character after the prefix is checked too, so "/romfs" and "/romfs/a" match but
    // "/romfs2/a" does not.
    if (strncmp(path, "/romfs", 6) == 0 && (path[6] == '\0' || path[6] == '/'))
        drive = "/romfs";
    // A drive prefix without a mapped folder leaves the path as it is, and it is opened as a host
    // path.
    if (!drive.empty() && !driveFolder(drive.c_str()).empty()) {
        host = driveResolve(path);
        // An empty result means that the path was refused. Returning here matters, since the
        // unresolved path must not be opened in its place.
        if (host.empty()) {
            hme_app_log(app, 0, "Model file [%s] is not a file of its drive", path);
            return nullptr;
        }
    }
    FILE* f = fopen(host.c_str(), "rb");
    if (!f) {
        hme_app_log(app, 0, "Can't open model file [%s]: errno=%d", path, errno);
        return nullptr;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the block is appended, so text never grows past the limit; a file of
        // exactly 67,108,864 bytes is still accepted.
        if (text.size() + n > static_cast<size_t>(kMaxFileBytes)) {
            hme_app_log(app, 0, "Model file [%s] too large (more than %ld bytes)", path,
                        kMaxFileBytes);
            fclose(f);
            return nullptr;
        }
        text.append(buf, n);
    }
    fclose(f);
    char err[160];
    ezxml_t root = ezxml_parse_str(text.data(), text.size(), err, sizeof err);
    if (!root)
        hme_app_log(app, 0, "Model file [%s] is not valid XML: %s", path, err);
    return root;
}

int ezgr_parser_load_file(hm_application_t* app, const char* path) {
    if (!path || !*path) {
        hme_app_log(app, 0, "Missing model file, exiting");
        return -1;
    }
    ezxml_t root = ezxml_parse_file(app, path);
    if (!root)
        return -1;
    int r = hm_parser_load(app, root);
    // The tree goes away whether or not the load succeeded, so nothing that the application keeps
    // may point into it.
    ezxml_free(root);
    return r;
}

int ezgr_parser_load_string(hm_application_t* app, const char* text) {
    char err[160];
    // Null text and text that can't be parsed end the same way, with a null root and one message.
    ezxml_t root = text ? ezxml_parse_str(text, strlen(text), err, sizeof err) : nullptr;
    if (!root) {
        hme_app_log(app, 0, "Invalid model, exiting");
        return -1;
    }
    int r = hm_parser_load(app, root);
    ezxml_free(root);
    return r;
}

// mode decides how source is read: 0 takes it as a path and 1 as the XML text itself. Other modes
// give -1 without a message.
int hm_parser_model_load(hm_application_t* app, int mode, const char* source) {
    if (mode == 0)
        return ezgr_parser_load_file(app, source);
    if (mode == 1)
        return ezgr_parser_load_string(app, source);
    return -1;
}

// The action manager has to exist by the time of this call; without one nothing is registered and
// no error is reported.
void hm_parser_add_actions(hm_application_t* app) {
    if (app && app->managers && app->managers->action)
        app->managers->action->add_action("hma.load_model", action_load_model, nullptr);
}
