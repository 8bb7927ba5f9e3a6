// What a model file loads into, written out as text and compared with the dump kept beside the
// model: every layer, control, group, table with its templates and cells, render extension with
// its common block and remaining arguments, action, screen, layer instance, animation and data
// variable, in the order the engine keeps them, and the messages of the load. The loader may get
// faster; what it builds must not change.
//
// HM_DUMP_WRITE=1 writes the dumps anew (to be looked at in the diff before they are committed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hmi/hm_animation.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_scroller.h"
#include "hmi/model/hm_table.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// Every model path here is relative to this root. It must stay above kDumps, which is built from
// it: within one source file, globals are initialised in the order they are written.
const std::string kSource = DL_SOURCE_DIR;
const std::string kDumps = kSource + "/tests/hmi/models/dumps/";

// Collects the dump of one load as indented text. Each method writes its object's own line first,
// then the parts it owns one level deeper. Pointers appear as names, or as 0 or 1 for absent or
// present, because addresses change between runs and would make equal models compare unequal.
class Dump {
  public:
    std::string text() const { return out_.str(); }

    // Walks the maps by slot index, so a change in the order of their entries shows up as a
    // difference even when the entries are the same. A missing map and a slot without a value
    // write nothing.
    void app(hm_application_t* a) {
        line(0, "application %s %dx%d format=0x%08" PRIx32 " default=%s version=%d.%d fps=%d",
             str(a->name), a->width, a->height, a->render_format, str(a->default_screen),
             a->bundle_major, a->bundle_minor, a->frame_rate);
        line(1, "longest_control_name=%d", a->longest_control_name);
        actions(1, a->actions);
        for (int32_t i = 0; a->layer_map && i < a->layer_map->count; ++i) {
            if (a->layer_map->entries[i].value)
                layer(1, static_cast<hm_layer_t*>(a->layer_map->entries[i].value));
        }
        for (int32_t i = 0; a->screen_map && i < a->screen_map->count; ++i) {
            if (a->screen_map->entries[i].value)
                screen(1, static_cast<hm_screen_t*>(a->screen_map->entries[i].value));
        }
        for (int32_t i = 0; a->animation_map && i < a->animation_map->count; ++i) {
            if (a->animation_map->entries[i].value)
                animation(1, static_cast<hm_animation_t*>(a->animation_map->entries[i].value));
        }
        // The callback captures nothing, so the dump travels through the traversal as its untyped
        // last argument and is cast back inside.
        a->managers->data->traverse(
            [](const char* key, const char* format, void* value, void* self) {
                static_cast<Dump*>(self)->variable(key, format, value);
                return 0;
            },
            this);
    }

    // Call it before app() to get the messages ahead of the model; the text keeps the order of the
    // calls.
    void messages(const std::vector<std::string>& lines) {
        // The time since the application's start differs from run to run.
        static const std::regex stamp(R"(\[\d+\.\d{3}\]:)");
        // A stamp such as "[12.345]:" becomes "[t]:". Exactly three decimals and the colon are
        // needed, so other bracketed numbers in a message stay as they are.
        for (const std::string& l : lines)
            line(0, "log %s", std::regex_replace(l, stamp, "[t]:").c_str());
    }

  private:
    static const char* str(const char* s) { return s ? s : "(null)"; }

    // The attribute lets the compiler check arguments against the format. It counts the hidden
    // object pointer as parameter 1, so fmt is 3 and the variable arguments start at 4. Text
    // beyond 2047 characters is cut by vsnprintf, and differences past that point do not reach the
    // dump.
    void line(int depth, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        char buf[2048];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        out_ << std::string(static_cast<size_t>(depth) * 2, ' ') << buf << '\n';
    }

    static std::string rect(const hm_rect_t& r) {
        // Four ints of at most 11 characters, five for the brackets and commas, and the terminator
        // make 50 bytes, so 64 always suffice.
        char b[64];
        snprintf(b, sizeof b, "(%d,%d,%d,%d)", r.x1, r.y1, r.x2, r.y2);
        return b;
    }

    // A map that was never made gives "(none)", while an empty one gives a line with its count, so
    // the two stay distinguishable. Slots without a value are skipped, and the rest come in slot
    // order.
    void args(int depth, const char* what, hm_arg_map* m) {
        if (!m) {
            line(depth, "%s (none)", what);
            return;
        }
        line(depth, "%s count=%d", what, hm_arg_map_get_size(m));
        for (int32_t i = 0; i < m->count; ++i) {
            if (m->entries[i].value)
                line(depth + 1, "%s=%s", m->entries[i].key,
                     static_cast<const char*>(m->entries[i].value));
        }
    }

    // Follows the linked list in its own order. An empty list writes nothing, unlike args(), which
    // still writes a line for a missing map.
    void actions(int depth, hm_action_t* a) {
        for (; a; a = a->next) {
            line(depth, "action %s on %s", str(a->type), str(a->event));
            args(depth + 1, "args", a->args);
        }
    }

    void renderext(int depth, hm_renderext_t* r) {
        // The common block only where it differs from a new instance's.
        std::string common;
        char b[320];
        // These values are what counts as untouched: alpha 255, changes 1, the two HM_REXT markers
        // for size and centre, and zero for the rest. One field that differs is enough to write
        // the whole block. A field added to the text below needs its test here too, or a change in
        // it alone stays hidden.
        if (r->valign || r->halign || r->alpha != 255 || r->width != HM_REXT_FOLLOW ||
            r->height != HM_REXT_FOLLOW || r->color || r->rotation != 0 || r->linewidth ||
            r->changes != 1 || r->resizes || r->flags || r->x || r->y ||
            r->rot_center_x != HM_REXT_NO_CENTRE || r->rot_center_y != HM_REXT_NO_CENTRE) {
            snprintf(b, sizeof b,
                     " align=%u/%u alpha=%u size=%ux%u color=0x%08x rot=%g lw=%u changes=%u "
                     "resizes=%u flags=%u at=(%d,%d) centre=(%g,%g)",
                     r->valign, r->halign, r->alpha, r->width, r->height, r->color,
                     static_cast<double>(r->rotation), r->linewidth, r->changes, r->resizes,
                     r->flags, r->x, r->y, static_cast<double>(r->rot_center_x),
                     static_cast<double>(r->rot_center_y));
            common = b;
        }
        // For the handler and the data, only their presence is written. The owner is written by
        // name, which shows whether the extension points back at the right control.
        line(depth, "render %s bound=%d data=%d owner=%s%s", str(r->name), r->handler ? 1 : 0,
             r->data ? 1 : 0, r->control ? str(r->control->name) : "(none)", common.c_str());
        args(depth + 1, "args", r->args);
    }

    // Recurses through the children, and through table() into the templates, which are controls
    // themselves. The depth of the output therefore follows the nesting in the model.
    void control(int depth, hm_control_t* c) {
        line(depth,
             "control %u %s hidden=%u active=%u opaque=%u alpha=%u flags=0x%x findex=%u "
             "cell=%d.%d damage=%s rect=%s requested=%s size=%dx%d/%dx%d z=%u/%u layer=%s "
             "parent=%s app=%d",
             c->type, str(c->name), c->hidden, c->active, c->opaque, c->alpha, c->flags,
             c->focus_index, c->cell_row, c->cell_col, rect(c->damage).c_str(),
             rect(c->rect).c_str(), rect(c->requested).c_str(), c->width, c->height,
             c->requested_width, c->requested_height, c->zindex, c->creation_order,
             c->layer ? str(c->layer->name) : "(none)", c->parent ? str(c->parent->name) : "(none)",
             c->application ? 1 : 0);
        actions(depth + 1, c->actions);
        for (hm_renderext_t* r = c->renderexts; r; r = r->next)
            renderext(depth + 1, r);
        // The type is tested first because only a table control is handed to hm_table_of.
        if (c->type == HM_OBJ_TABLE)
            table(depth + 1, hm_table_of(c));
        // An array item is the address of a slot that holds the pointer, hence the cast to a
        // pointer to pointer and the extra dereference. The other loops over these arrays do the
        // same.
        for (int32_t i = 0; i < hm_darray_size(c->children); ++i)
            control(depth + 1, *static_cast<hm_control_t**>(hm_darray_item(c->children, i)));
    }

    void table(int depth, hm_table_t* t) {
        line(depth,
             "table flags=%u rows=%d cols=%d visible=%dx%d top=%d left=%d target=%d.%d "
             "row_height=%d cells=%d capacity=%d built=%dx%d active=%d.%d offset=(%d,%d) "
             "requested_offset=(%d,%d) active_cell=%s",
             t->table_flags, t->rows, t->cols, t->visible_rows, t->visible_cols, t->top_row,
             t->left_col, t->target_row, t->target_col, t->row_height, t->cell_count,
             t->template_capacity, t->cell_rows, t->cell_cols, t->active_row, t->active_col,
             t->xoffset, t->yoffset, t->requested_xoffset, t->requested_yoffset,
             t->active_cell ? str(t->active_cell->name) : "(none)");
        if (t->scroller)
            scroller(depth, t->scroller);
        // Slots 0 to template_capacity are read, the last one included, so the array must hold one
        // more slot than the capacity says.
        for (int32_t i = 0; t->templates && i <= t->template_capacity; ++i) {
            // Columns share templates: each is written once, the others name it.
            hm_control_t* tp = t->templates[i];
            // Finds the lowest slot holding the same pointer; the search ends at i itself at the
            // latest. With slots A, B, A, slot 2 stops at 0 and is written as "template 2 as 0",
            // while slots 0 and 1 are written in full.
            int32_t first = 0;
            while (first < i && t->templates[first] != tp)
                ++first;
            // Tested before the sharing, so that a second empty slot also reads "(none)" and does
            // not refer to the first.
            if (!tp) {
                line(depth, "template %d (none)", i);
            } else if (first < i) {
                line(depth, "template %d as %d", i, first);
            } else {
                line(depth, "template %d", i);
                control(depth + 1, tp);
            }
        }
    }

    // Serves both tables and layer instances, which call it with their own depth.
    void scroller(int depth, hm_scroller_t* s) {
        line(depth,
             "scroller state=%u flags=%u friction=%g h=%d v=%d bounce=%d decay=%d "
             "limits=(%d,%d,%d,%d) content=%dx%d",
             s->state, s->flags, static_cast<double>(s->friction), s->hscroll, s->vscroll,
             s->bounce, s->decay, s->min_x, s->min_y, s->max_x, s->max_y, s->content_w,
             s->content_h);
        args(depth + 1, "args", s->args);
    }

    void layer(int depth, hm_layer_t* l) {
        line(depth,
             "layer %s %dx%d requested=%dx%d viewport=%s flags=0x%x clear=0x%08x key=0x%08x "
             "format=0x%08x dirty=%d bounds=%s",
             str(l->name), l->width, l->height, l->requested_width, l->requested_height,
             rect(l->viewport).c_str(), l->flags, l->clear_color, l->color_key, l->render_format,
             l->dirty.count, rect(l->dirty.bounds).c_str());
        // Focus entries are names only, in list order, so a changed focus order shows without
        // repeating the controls.
        for (int32_t i = 0; i < hm_darray_size(l->focus_list); ++i) {
            line(depth + 1, "focus %s",
                 str((*static_cast<hm_control_t**>(hm_darray_item(l->focus_list, i)))->name));
        }
        actions(depth + 1, l->actions);
        for (int32_t i = 0; i < hm_darray_size(l->controls); ++i)
            control(depth + 1, *static_cast<hm_control_t**>(hm_darray_item(l->controls, i)));
    }

    // An instance names its layer and does not write it out; the layer's contents stand once, in
    // the part app() writes for the layer map.
    void screen(int depth, hm_screen_t* s) {
        line(depth, "screen %s flags=0x%x", str(s->name), s->flags);
        actions(depth + 1, s->actions);
        for (int32_t i = 0; i < hm_darray_size(s->instances); ++i) {
            auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
            line(depth + 1,
                 "instance %s alpha=%u/%u hidden=%u requested=(%d,%d) flags=0x%x index=%d "
                 "hw=%d at=(%d,%d) offset=(%d,%d) requested_offset=(%d,%d)",
                 li->layer ? str(li->layer->name) : "(none)", li->requested_alpha, li->alpha,
                 li->hidden, li->requested_x, li->requested_y, li->flags, li->index, li->hw_index,
                 li->x, li->y, li->xoffset, li->yoffset, li->requested_xoffset,
                 li->requested_yoffset);
            actions(depth + 2, li->actions);
            if (li->scroller)
                scroller(depth + 2, static_cast<hm_scroller_t*>(li->scroller));
        }
    }

    void animation(int depth, hm_animation_t* a) {
        line(depth, "animation %s fps=%d period=%d expected=%u duration=%s iterations=%s flags=%u",
             str(a->name), a->fps, a->period, a->expected, str(a->duration), str(a->iterations),
             a->flags);
        // The task lists are written one after another with no heading between them. A task's
        // place in the output comes from its list first and its position in that list second.
        for (hm_darray* tasks : a->tasks) {
            for (int32_t i = 0; i < hm_darray_size(tasks); ++i) {
                auto* k = *static_cast<hm_animation_task_t**>(hm_darray_item(tasks, i));
                line(depth + 1,
                     "task kind=%u key=%s from=%s to=%s todelta=%s offset=%s duration=%s "
                     "format=%s rate=%s",
                     k->kind, str(k->key), str(k->from), str(k->to), str(k->todelta),
                     str(k->offset), str(k->duration), str(k->format), str(k->rate));
            }
        }
    }

    // The format string decides how the untyped value is read, so it must match what value points
    // at. A null value is written as "(none)" whatever the format.
    void variable(const char* key, const char* format, void* value) {
        std::string v = "(none)";
        char b[64];
        // This has to come before the integer branch: "1s0" also begins with a size digit and an
        // "s", and would otherwise be read as a single signed byte.
        if (value && strcmp(format, "1s0") == 0) {
            v = "\"" + std::string(static_cast<const char*>(value)) + "\"";
        } else if (value && strcmp(format, "4f1") == 0) {
            snprintf(b, sizeof b, "%g", static_cast<double>(*static_cast<float*>(value)));
            v = b;
        } else if (value) {
            // Integers by their size and sign.
            const int size = format[0] - '0';
            const bool sign = format[1] == 's';
            int64_t n = 0;
            switch (size) {
                case 1:
                    n = sign ? *static_cast<int8_t*>(value) : *static_cast<uint8_t*>(value);
                    break;
                case 2:
                    n = sign ? *static_cast<int16_t*>(value) : *static_cast<uint16_t*>(value);
                    break;
                case 4:
                    n = sign ? *static_cast<int32_t*>(value) : *static_cast<uint32_t*>(value);
                    break;
                default:
                    // Every size other than 1, 2 and 4 lands here and copies eight bytes, so value
                    // must point at that many. The copy makes no demand on alignment.
                    memcpy(&n, value, 8);
                    break;
            }
            snprintf(b, sizeof b, "%" PRId64, n);
            v = b;
        }
        line(0, "data %s %s %s", key, format, v.c_str());
    }

    std::ostringstream out_;
};

// The models of the engine tests and the display models, whose dumps are kept in full.
const std::vector<std::string> kModels = {
    "tests/hmi/models/tables.hmapp",
    "tests/hmi/models/two_screens.hmapp",
    "tests/hmi/models/scroller.hmapp",
    "tests/display/lua_demo/demo.hmapp",
    "config/default/romfs/display/optim.hmapp",
};

// The loader's fuzz corpus (files it refuses give a dump of what was built before the refusal,
// and its messages): only a hash of each dump is kept.
std::vector<std::string> corpusFiles() {
    std::vector<std::string> corpus;
    for (const auto& e : std::filesystem::directory_iterator(kSource + "/fuzz/corpus/model_loader"))
        corpus.push_back("fuzz/corpus/model_loader/" + e.path().filename().string());
    // A directory is listed in no particular order. Sorting keeps the hash list the same on every
    // machine when it is written anew.
    std::sort(corpus.begin(), corpus.end());
    return corpus;
}

// 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64. Reading
// the characters as unsigned keeps bytes above 0x7F from being sign-extended into the upper bits.
// An empty string returns the starting value.
std::string fnv1a(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : s)
        h = (h ^ ch) * 1099511628211ull;
    // Sixteen hex digits and the terminator; the zero padding keeps every hash the same width.
    char b[17];
    snprintf(b, sizeof b, "%016" PRIx64, h);
    return b;
}

// Flattens the path into one file name: "tests/hmi/models/tables.hmapp" becomes
// "tests_hmi_models_tables.hmapp.txt". Two paths that differ only in "/" against "_" would share a
// name.
std::string dumpName(const std::string& file) {
    std::string n = file;
    std::replace(n.begin(), n.end(), '/', '_');
    return n + ".txt";
}

// Loads one model into a new application and returns the whole dump: the result code, then the
// messages, then the model. The application is freed before returning, which is possible because
// the dump holds its own copy of the text.
std::string load(const std::string& file) {
    HmtLog log;
    int result = -2;
    const std::string path = kSource + "/" + file;
    // The verbosity is global to the engine. It is raised before the application is created and
    // set to 0 afterwards, not to whatever it was before.
    hme_engine_verbosity() = 9;
    hm_application_t* app = hmf_create([&](hm_application_t* a) {
        // The log is attached before the file is parsed, so that the messages of the load are
        // collected.
        log.attach(a);
        result = ezgr_parser_load_file(a, path.c_str());
        return 0;  // the application is kept also when the load fails: what it holds is dumped
    });
    hme_engine_verbosity() = 0;
    if (!app)
        return "(no application)\n";
    Dump d;
    // A refusal names the file by its path: the part that says where this checkout lies goes,
    // so that the dumps hold in every clone.
    std::vector<std::string> lines = log.lines();
    for (std::string& line : lines) {
        // Repeats until the root no longer occurs, since one message may name several paths. With
        // the root "/src", "/src/fuzz/a" becomes "fuzz/a"; the extra 1 takes the slash. Each pass
        // shortens the line, so the loop ends.
        for (size_t at; (at = line.find(kSource + "/")) != std::string::npos;)
            line.erase(at, kSource.size() + 1);
    }
    d.messages(lines);
    d.app(app);
    hm_application_free(app);
    return "result " + std::to_string(result) + "\n" + d.text();
}

// A file that cannot be opened gives an empty string and no error. The tests below rely on this to
// notice a missing dump or hash list.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the first line differs.
std::string firstDifference(const std::string& got, const std::string& want) {
    std::istringstream g(got), w(want);
    std::string gl, wl;
    int n = 1;
    while (std::getline(g, gl) && std::getline(w, wl) && gl == wl)
        ++n;
    return "line " + std::to_string(n) + ":\n  want: " + wl + "\n  got:  " + gl;
}

TEST(HmModelDump, EveryModelLoadsAsItsDumpSays) {
    // Only the presence of the variable counts: HM_DUMP_WRITE=0 also writes.
    const bool write = getenv("HM_DUMP_WRITE") != nullptr;
    if (write)
        std::filesystem::create_directories(kDumps);
    for (const std::string& file : kModels) {
        const std::string got = load(file);
        const std::string path = kDumps + dumpName(file);
        if (write) {
            std::ofstream(path) << got;
            continue;
        }
        const std::string want = readFile(path);
        // Stops the test at the first missing dump, whereas a dump that merely differs lets the
        // remaining models be checked.
        ASSERT_FALSE(want.empty()) << "no dump for " << file << " at " << path;
        // Compared as a plain condition, so that a failure prints the first differing line and not
        // two complete dumps.
        EXPECT_TRUE(got == want) << file << " " << firstDifference(got, want);
    }
}

TEST(HmModelDump, EveryCorpusModelLoadsAsItsHashSays) {
    const std::string hashes = kDumps + "corpus.txt";
    const bool write = getenv("HM_DUMP_WRITE") != nullptr;
    std::string listed = readFile(hashes), made;
    for (const std::string& file : corpusFiles()) {
        const std::string got = load(file);
        // The line break belongs to the entry: without it, a path that is the beginning of a
        // longer one would match that longer line in the list.
        const std::string entry = fnv1a(got) + " " + file + "\n";
        made += entry;
        // The entry is searched for anywhere in the list, so the order of its lines does not
        // matter here. A corpus file with no line yet fails just like one whose hash changed, and
        // a line whose file is gone goes unnoticed.
        if (!write && listed.find(entry) == std::string::npos) {
            // Kept for comparing with the dump of an earlier build.
            const std::string out = std::string(DL_BINARY_DIR) + "/tests/hmi/" + dumpName(file);
            std::ofstream(out) << got;
            ADD_FAILURE() << file << " loads differently from its hash; its dump is in " << out;
        }
    }
    // The list is replaced as a whole, which also drops the lines of files no longer in the
    // corpus.
    if (write)
        std::ofstream(hashes) << made;
}

}  // namespace
