// One widget is described in several places: its attribute rows (which give its argument table),
// its chunk layout (in the widget and in tools/dispcfg.py), its template and the script's font
// sizes (display.lua and dispcfg.py), and the committed archive and "/romfs" files made from
// them. These tests tie them together: the committed files are what the tool makes today, the
// template lists agree, the tool's chunk layouts are the widgets' own, every template argument is
// one its widget knows, and the packed chunk the tool writes for a control fills the widget's
// members exactly as the archive form's arguments do.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "display/widgets/widget_list.h"
#include "tests/display/widget_fixture.h"

namespace {

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new WidgetUnitEnv("widget_descriptions_test"));

// Runs the description helper with these arguments; its output, and its exit code in *rc.
std::string helper(const std::string& args, int* rc) {
    const std::string cmd = "python3 '" + std::string(DL_SOURCE_DIR) +
                            "/tests/display/widget_descriptions.py' " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *rc = -1;
        return out;
    }
    char buf[1024];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    const int st = pclose(p);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(WidgetDescriptions, CommittedArchiveAndRomfsFilesAreWhatTheToolMakes) {
    int rc = -1;
    const std::string out = helper("archive '" + DisplayUnitEnv::dir() + "'", &rc);
    EXPECT_EQ(rc, 0) << "regenerate with the dispcfg command of README.md:\n" << out;
}

TEST(WidgetDescriptions, TemplateListsOfToolModelAndScriptAgree) {
    int rc = -1;
    const std::string out = helper("templates", &rc);
    EXPECT_EQ(rc, 0) << out;
}

// The archive and packed forms of one template, as the helper gives them.
struct Form {
    std::string templ, widget;
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<uint8_t> chunk;
};

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool readForms(std::vector<Form>* forms, std::string* texts) {
    int rc = -1;
    const std::string out = helper("forms", &rc);
    EXPECT_EQ(rc, 0) << out;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string c; std::getline(cols, c, '\t');) {
            f.push_back(c);
        }
        if (f.size() == 3 && f[0] == "template") {
            forms->push_back(Form{f[1], f[2], {}, {}});
        } else if (f.size() >= 2 && f[0] == "arg" && !forms->empty()) {
            forms->back().args.emplace_back(f[1], f.size() > 2 ? f[2] : "");
        } else if (f.size() == 2 && f[0] == "chunk" && !forms->empty()) {
            forms->back().chunk = unhex(f[1]);
        } else if (f.size() == 2 && f[0] == "texts") {
            const std::vector<uint8_t> t = unhex(f[1]);
            texts->assign(t.begin(), t.end());
        } else {
            ADD_FAILURE() << "unreadable helper line: " << line;
            return false;
        }
    }
    return rc == 0 && !forms->empty() && !texts->empty();
}

const hm_arg_desc_t* argNamed(const hm_renderext_handler_t& h, const std::string& name) {
    for (const hm_arg_desc_t* a = h.args; a->name != nullptr; ++a) {
        if (name == a->name) {
            return a;
        }
    }
    return nullptr;
}

// Gives the argument its value in the argument's format, as the engine converts model texts.
void setArg(Instance& in, const hm_arg_desc_t& a, const std::string& v) {
    if (std::strcmp(a.format, "1s0") == 0) {
        in.set(a.index, v.c_str());
    } else if (std::strchr(a.format, 'f') != nullptr) {
        in.set(a.index, std::strtof(v.c_str(), nullptr));
    } else {
        in.set(a.index, static_cast<int32_t>(std::strtoll(v.c_str(), nullptr, 0)));
    }
}

bool sameText(const char* a, const char* b) {
    return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

const char* kindName(widget::Kind k) {
    switch (k) {
        case widget::Kind::F32:
            return "f32";
        case widget::Kind::Text:
            return "text";
        case widget::Kind::S32:
            return "s32";
        case widget::Kind::S16:
            return "s16";
        case widget::Kind::U8:
            return "u8";
        case widget::Kind::Angle:
            return "angle";
        case widget::Kind::Cfg:
            break;
    }
    return "cfg";
}

// The attribute stored where chunk field f puts its value.
std::string memberName(const widget::Layout& l, const widget::ChunkField& f) {
    for (uint32_t r = 0; r < l.row_count; ++r) {
        if (l.rows[r].offset == f.offset && l.rows[r].kind != widget::Kind::Cfg) {
            return l.rows[r].name;
        }
    }
    return "(no attribute at state offset " + std::to_string(f.offset) + ")";
}

// The members of a widget's chunk as "<attribute> @<offset> <kind>", by offset.
std::vector<std::string> chunkMembers(const widget::Layout& l) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (uint32_t i = 0; i < l.chunk_count; ++i) {
        const widget::ChunkField& f = l.chunk[i];
        out.emplace_back(f.at,
                         memberName(l, f) + " @" + std::to_string(f.at) + " " + kindName(f.kind));
    }
    std::sort(out.begin(), out.end());
    std::vector<std::string> members;
    for (auto& [at, m] : out) {
        members.push_back(m);
    }
    return members;
}

template <typename T>
T member(const Instance& in, uint32_t offset) {
    T v;
    std::memcpy(&v, in.state<uint8_t>() + offset, sizeof v);
    return v;
}

// Every member the widget's chunk carries, compared between the two forms.
void compare(const std::string& templ, const widget::Layout& l, const Instance& a,
             const Instance& b) {
    for (uint32_t i = 0; i < l.chunk_count; ++i) {
        const widget::ChunkField& f = l.chunk[i];
        const std::string what = templ + ": " + memberName(l, f);
        switch (f.kind) {
            case widget::Kind::Text: {
                const char* x = member<const char*>(a, f.offset);
                const char* y = member<const char*>(b, f.offset);
                EXPECT_TRUE(sameText(x, y))
                    << what << " " << (x ? x : "(null)") << " / " << (y ? y : "(null)");
                break;
            }
            case widget::Kind::F32:
            case widget::Kind::Angle:
                EXPECT_EQ(member<float>(a, f.offset), member<float>(b, f.offset)) << what;
                break;
            case widget::Kind::S32:
                EXPECT_EQ(member<int32_t>(a, f.offset), member<int32_t>(b, f.offset)) << what;
                break;
            case widget::Kind::S16:
                EXPECT_EQ(member<int16_t>(a, f.offset), member<int16_t>(b, f.offset)) << what;
                break;
            case widget::Kind::U8:
                EXPECT_EQ(+member<uint8_t>(a, f.offset), +member<uint8_t>(b, f.offset)) << what;
                break;
            case widget::Kind::Cfg:
                ADD_FAILURE() << what << ": a chunk field of the cfg kind";
                break;
        }
    }
}

// Every widget kind of the display.
struct Widget {
    const hm_renderext_handler_t* handler;
    const widget::Layout* layout;
};

const Widget kWidgets[] = {
#define DISPLAY_WIDGET_KIND(entry, handler, layout) {&handler, &layout},
    DISPLAY_WIDGETS(DISPLAY_WIDGET_KIND)
#undef DISPLAY_WIDGET_KIND
};

// The widget kind of a handler name; null for none.
const Widget* widgetNamed(const std::string& name) {
    for (const Widget& w : kWidgets) {
        if (name == w.handler->name) {
            return &w;
        }
    }
    return nullptr;
}

// The tool packs each widget's chunk by a layout of its own: it has the widget's size and the
// widget's members, at the widget's offsets, written as the widget reads them.
TEST(WidgetDescriptions, ToolChunkLayoutsAreTheWidgetsOwn) {
    int rc = -1;
    const std::string out = helper("layouts", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::map<std::string, std::pair<uint32_t, std::vector<std::pair<uint32_t, std::string>>>> tool;
    std::string widget;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string c; std::getline(cols, c, '\t');) {
            f.push_back(c);
        }
        if (f.size() == 3 && f[0] == "layout") {
            widget = f[1];
            tool[widget].first = static_cast<uint32_t>(std::stoul(f[2]));
        } else if (f.size() == 4 && f[0] == "field" && !widget.empty()) {
            const auto at = static_cast<uint32_t>(std::stoul(f[2]));
            tool[widget].second.emplace_back(at, f[1] + " @" + f[2] + " " + f[3]);
        } else {
            ADD_FAILURE() << "unreadable helper line: " << line;
        }
    }
    ASSERT_FALSE(tool.empty()) << out;
    for (auto& [name, layout] : tool) {
        const Widget* w = widgetNamed(name);
        if (w == nullptr || w->layout->chunk_count == 0) {
            ADD_FAILURE() << "the tool packs chunks for " << name << ", which has none";
            continue;
        }
        EXPECT_EQ(layout.first, w->layout->chunk_size) << name;
        std::sort(layout.second.begin(), layout.second.end());
        std::vector<std::string> members;
        for (auto& [at, m] : layout.second) {
            members.push_back(m);
        }
        EXPECT_EQ(members, chunkMembers(*w->layout)) << name;
    }
}

// Each template with a packed chunk: its widget is the handler named in the template, every
// argument of the template is in the widget's argument table, the chunk has the widget's size
// (no size message), and it fills what the arguments fill.
TEST(WidgetDescriptions, PackedChunksFillWhatTheArchiveFormsArgumentsFill) {
    std::vector<Form> forms;
    std::string texts;
    ASSERT_TRUE(readForms(&forms, &texts));
    std::vector<std::vector<uint8_t>> chunks;
    for (const Form& f : forms) {
        chunks.push_back(f.chunk);
    }
    loadBin(chunks, texts);
    drainLog();
    for (size_t i = 0; i < forms.size(); ++i) {
        const Form& f = forms[i];
        const Widget* found = widgetNamed(f.widget);
        ASSERT_NE(found, nullptr) << f.templ << ": no widget " << f.widget;
        const Widget& w = *found;
        Instance archive(*w.handler), packed(*w.handler);
        for (const auto& [name, value] : f.args) {
            const hm_arg_desc_t* a = argNamed(*w.handler, name);
            if (a == nullptr) {
                ADD_FAILURE() << f.templ << ": " << w.handler->name << " has no argument " << name;
                continue;
            }
            setArg(archive, *a, value);
        }
        const hm_arg_desc_t* cfg = argNamed(*w.handler, "cfg");
        ASSERT_NE(cfg, nullptr) << f.templ;
        packed.set(cfg->index, static_cast<int32_t>(i + 1));
        for (const std::string& line : drainLog()) {
            ADD_FAILURE() << f.templ << ": " << line;  // a size message, or any other complaint
        }
        compare(f.templ, *w.layout, archive, packed);
    }
    bindata_hdl_unload();
}

}  // namespace
