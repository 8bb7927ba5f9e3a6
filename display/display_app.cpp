#include "display/display_app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/scrndrv.h"
#include "display/widgets/alarm_box.h"
#include "display/widgets/bar.h"
#include "display/widgets/gauge.h"
#include "display/widgets/label.h"
#include "display/widgets/value_box.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_resourcemgr.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screenmgr.h"
#include "platform/kernel/drive_map.h"

namespace {

const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kFontBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// What the application knows of one clone.
struct Clone {
    hm_control_t* control = nullptr;
    std::string templ;
    int32_t page = 0;
    int decimals = 0;
    float min = 0, max = 100;
    std::string vtab;
    bool popupHidden = false;
    // An alarm of an alarm area (area -1: a page control): shown and hidden by the alarm
    // events only; a time-out greys its frame.
    int32_t area = -1;
    bool alarmShown = false;
    int32_t box[3] = {0, 0, 0};
};

struct AppState {
    hm_application_t* app = nullptr;
    hm_layer_t* layer = nullptr;
    std::map<std::string, Clone> clones;
    std::map<std::string, std::map<int32_t, std::string>> vtabs;
    std::map<int32_t, uint32_t> pageBg;
    std::string lastVtab;
    Clone* last = nullptr;
    int32_t configPage = 0;
    int32_t shownPage = 0;
    bool configDone = false;
    bool painting = true;
    bool initReported = false;
};

std::mutex g_stateLock;
AppState g_state;

// The payload of an event described by its format: each field in order (code, name, bytes).
struct Field {
    std::string code;
    std::string name;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Splits a payload by its format; false when a field does not fit the payload.
bool fields(const _hm_event* ev, std::vector<Field>* out) {
    out->clear();
    if (ev->format == nullptr) {
        return true;
    }
    const auto* p = static_cast<const uint8_t*>(ev->data);
    uint32_t off = 0;
    const char* f = ev->format;
    while (*f != '\0') {
        while (*f == ' ') {
            ++f;
        }
        if (*f == '\0') {
            break;
        }
        const char* codeEnd = strchr(f, ' ');
        if (codeEnd == nullptr) {
            return false;
        }
        Field fl;
        fl.code.assign(f, codeEnd);
        f = codeEnd + 1;
        const char* nameEnd = strchr(f, ' ');
        fl.name = nameEnd != nullptr ? std::string(f, nameEnd) : std::string(f);
        f = nameEnd != nullptr ? nameEnd : f + strlen(f);
        uint32_t n = 0;
        if (fl.code == "1s0") {
            if (p == nullptr || off >= ev->size) {
                return false;
            }
            const void* nul = memchr(p + off, 0, ev->size - off);
            if (nul == nullptr) {
                return false;
            }
            n = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (p + off)) + 1;
        } else if (fl.code.size() == 3 && fl.code[0] >= '1' && fl.code[0] <= '8') {
            n = static_cast<uint32_t>(fl.code[0] - '0');
        } else {
            return false;
        }
        if (p == nullptr || off + n > ev->size) {
            return false;
        }
        fl.data = p + off;
        fl.size = n;
        off += n;
        out->push_back(fl);
    }
    return true;
}

template <typename T>
T as(const Field& f) {
    T v{};
    memcpy(&v, f.data, sizeof(T) < f.size ? sizeof(T) : f.size);
    return v;
}

double number(const Field& f) {
    switch (f.code[0]) {
        case '1':
            return f.code[1] == 's' ? as<int8_t>(f) : as<uint8_t>(f);
        case '2':
            return f.code[1] == 's' ? as<int16_t>(f) : as<uint16_t>(f);
        case '4':
            if (f.code[1] == 'f') {
                return as<float>(f);
            }
            return f.code[1] == 's' ? as<int32_t>(f) : as<uint32_t>(f);
        default:
            return 0;
    }
}

void postRedraw(AppState& s) {
    if (s.painting && s.app != nullptr && s.app->managers != nullptr) {
        hm_screen_post_redraw(s.app->managers->screen);
    }
}

// Sets a control variable (the template's renderexts read it through "${control:...}").
void setControlVar(AppState& s, hm_control_t* c, const char* name, const char* format,
                   const void* value, size_t size) {
    char buf[256];
    char* key = hm_alloc_control_data_key(c, name, buf, sizeof buf);
    if (key == nullptr) {
        return;
    }
    void* copy = malloc(size ? size : 1);
    if (copy != nullptr) {
        memcpy(copy, value, size);
        hm_application_set_data(s.app, key, format, copy);
    }
    if (key != buf) {
        free(key);
    }
}

void setText(AppState& s, hm_control_t* c, const char* name, const char* text) {
    setControlVar(s, c, name, "1s0", text, strlen(text) + 1);
}

void addExt(hm_control_t* c, const char* name,
            const std::vector<std::pair<const char*, std::string>>& args) {
    hm_arg_map* map = hm_arg_map_create(8);
    for (const auto& [k, v] : args) {
        hm_arg_map_set(map, k, strdup(v.c_str()));
    }
    hm_control_add_renderext(c, hm_renderext_create(c, name, map));
}

// The render extensions of a template; false for a name that is no template.
bool buildTemplate(hm_control_t* c, const std::string& templ, int w, int h) {
    const std::string hw = std::to_string(w), hh = std::to_string(h);
    if (templ == "Value") {
        addExt(c, "fill", {{"color", "0xFF1C2733"}});
        addExt(c, "rectangle", {{"color", "0xFF5A6B7D"}, {"linewidth", "2"}});
        addExt(c, "text",
               {{"text", "${control:label}"},
                {"font", kFont},
                {"size", std::to_string(std::max(12, h / 6))},
                {"color", "0xFF9FB3C8"},
                {"x", "8"},
                {"y", "4"}});
        addExt(c, "text",
               {{"text", "${control:text}"},
                {"font", kFontBold},
                {"size", std::to_string(std::max(14, h / 2))},
                {"color", "${control:color}"},
                {"halign", "2"},
                {"valign", "2"}});
        addExt(c, "text",
               {{"text", "${control:unit}"},
                {"font", kFont},
                {"size", std::to_string(std::max(12, h / 7))},
                {"color", "0xFF9FB3C8"},
                {"halign", "3"},
                {"valign", "3"},
                {"x", "-8"},
                {"y", "-4"}});
        return true;
    }
    if (templ == "Label") {
        addExt(c, "text",
               {{"text", "${control:text}"},
                {"font", kFont},
                {"size", std::to_string(std::max(12, h * 2 / 3))},
                {"color", "${control:color}"},
                {"valign", "2"}});
        return true;
    }
    if (templ == "Bar") {
        addExt(c, "fill", {{"color", "0xFF1C2733"}});
        addExt(c, "fill", {{"width", "${control:barw}"}, {"color", "${control:color}"}});
        addExt(c, "rectangle", {{"color", "0xFF5A6B7D"}, {"linewidth", "2"}});
        addExt(c, "text",
               {{"text", "${control:label}"},
                {"font", kFont},
                {"size", std::to_string(std::max(12, h / 4))},
                {"color", "0xFF9FB3C8"},
                {"x", "8"},
                {"valign", "2"}});
        addExt(c, "text",
               {{"text", "${control:text}"},
                {"font", kFontBold},
                {"size", std::to_string(std::max(12, h / 2))},
                {"color", "0xFFFFFFFF"},
                {"halign", "2"},
                {"valign", "2"}});
        return true;
    }
    if (templ == "BootLogo" || templ == "tbg") {
        addExt(c, templ.c_str(), {{"width", hw}, {"height", hh}});
        return true;
    }
    return false;
}

// A new control of the page layer at (x, y); null when the name is taken or it cannot be made.
hm_control_t* newControl(AppState& s, const std::string& name, int x, int y) {
    if (s.clones.count(name) != 0) {
        hme_app_log(s.app, 1, "display app: control %s exists", name.c_str());
        return nullptr;
    }
    hm_control_t* c = hm_control_create(name.c_str(), s.layer, HM_OBJ_CONTROL);
    if (c == nullptr) {
        return nullptr;
    }
    hm_control_set_pos(c, x, y);
    // In the layer from its creation on, so that the layer frees it also when the display stops
    // before the control got its size and drawing.
    hm_layer_add_control(s.layer, c);
    return c;
}

// The alarm templates: "ClassicAlarm" and "ModernAlarm", drawn by the alarm widgets from the
// clone's variables (text, value, icon, frame colour numbers, reset symbol).
bool buildAlarmTemplate(hm_control_t* c, const std::string& templ) {
    const char* widget = templ == "ClassicAlarm"  ? "Classic Alarm"
                         : templ == "ModernAlarm" ? "Modern Alarm"
                                                  : nullptr;
    if (widget == nullptr) {
        return false;
    }
    addExt(c, widget,
           {{"value", "${control:value}"},
            {"render_text", "${control:text}"},
            {"font", kFontBold},
            {"font_size", "22"},
            {"text_alignment", "4"},
            {"lower_text", "-1"},
            {"color_text", "-1"},
            {"upper_text", "-1"},
            {"lower_box", "${control:lower_box}"},
            {"color_box", "${control:color_box}"},
            {"upper_box", "${control:upper_box}"},
            {"icon_idx", "${control:icon_idx}"},
            {"icon_color", "${control:icon_color}"},
            {"reset_mode", "${control:reset}"}});
    return true;
}

// The frame colour numbers of an alarm; grey while its input has timed out.
void setAlarmBoxes(AppState& s, Clone& cl, bool timedOut) {
    const int32_t grey = cl.templ == "ClassicAlarm" ? 9 : 8;
    const char* const names[3] = {"lower_box", "color_box", "upper_box"};
    for (int i = 0; i < 3; ++i) {
        const int32_t n = timedOut ? grey : cl.box[i];
        setControlVar(s, cl.control, names[i], "4s1", &n, 4);
    }
}

// An alarm of area: made hidden at the area's place on the screen (two areas side by side along
// the bottom, the next two above them).
void createAlarm(AppState& s, int32_t area, const std::string& src, const std::string& dest) {
    hm_control_t* c = newControl(s, dest, 16 + (area % 2) * 428, 404 - (area / 2) * 68);
    if (c == nullptr) {
        return;
    }
    hm_control_set_size(c, 407, 60);
    hm_control_hide(c);
    Clone cl;
    cl.control = c;
    cl.templ = src;
    cl.page = s.configPage;
    cl.area = area;
    const int32_t red = src == "ClassicAlarm" ? 3 : 2;
    cl.box[0] = cl.box[1] = cl.box[2] = red;
    Clone& stored = s.clones[dest] = cl;
    s.last = &stored;
    const float zero = 0;
    const int32_t none = 0, white = 1;
    const uint8_t resettable = 1;
    setControlVar(s, c, "value", "4f1", &zero, 4);
    setText(s, c, "text", "");
    setControlVar(s, c, "icon_idx", "4s1", &none, 4);
    setControlVar(s, c, "icon_color", "4s1", &white, 4);
    setControlVar(s, c, "reset", "1u1", &resettable, 1);
    setAlarmBoxes(s, stored, false);
    if (!buildAlarmTemplate(c, src)) {
        hme_app_log(s.app, 1, "display app: no template %s", src.c_str());
    }
    if (s.layer->flags & HM_LAYER_REALIZED) {
        hm_control_realize(s.app->managers->render, c);
    }
}

void setBackground(AppState& s, uint32_t colour) {
    hm_layer_set_clearcolor(s.layer, colour);
    hm_rect_t all{0, 0, static_cast<int16_t>(SCRN_W - 1), static_cast<int16_t>(SCRN_H - 1)};
    hm_layer_mark_dirty(s.layer, &all);
    postRedraw(s);
}

void showPage(AppState& s, int32_t page) {
    s.shownPage = page;
    if (auto bg = s.pageBg.find(page); bg != s.pageBg.end()) {
        setBackground(s, bg->second);
    }
    for (auto& [name, cl] : s.clones) {
        const bool on =
            cl.area >= 0 ? cl.alarmShown : (cl.page == 0 || cl.page == page) && !cl.popupHidden;
        if (on) {
            hm_control_show(cl.control);
        } else {
            hm_control_hide(cl.control);
        }
    }
    const auto p = static_cast<int16_t>(page);
    display_app_notify("page", "2s1 page", &p, 2);
}

void valueText(const Clone& cl, float v, char* out, size_t n) {
    if (!cl.vtab.empty()) {
        std::lock_guard<std::mutex> g(g_stateLock);
        auto t = g_state.vtabs.find(cl.vtab);
        if (t != g_state.vtabs.end()) {
            auto e = t->second.find(static_cast<int32_t>(std::lround(v)));
            if (e != t->second.end()) {
                snprintf(out, n, "%s", e->second.c_str());
                return;
            }
        }
    }
    snprintf(out, n, "%.*f", cl.decimals, static_cast<double>(v));
}

// ---- Event handlers (engine task) ------------------------------------------------------------

void onGlobSetvar(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    if (!fields(ev, &f)) {
        return;
    }
    for (const Field& fl : f) {
        if (fl.name == "BG_COLOR" && s.layer != nullptr) {
            // While the configuration is read the colour belongs to the page being read.
            const uint32_t c = 0xFF000000u | (as<uint32_t>(fl) & 0xFFFFFFu);
            if (s.configDone) {
                setBackground(s, c);
            } else {
                s.pageBg[s.configPage] = c;
            }
        }
    }
}

void onScrnShow(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    if (ev->data == nullptr || ev->size < 4) {
        return;
    }
    int32_t page = 0;
    memcpy(&page, ev->data, 4);
    if (!s.configDone) {
        s.configPage = page;
        return;
    }
    showPage(s, page);
    postRedraw(s);
}

void onCtrlCreate(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    s.last = nullptr;
    if (fields(ev, &f) && f.size() == 3 && f[0].name == "area" && s.layer != nullptr) {
        createAlarm(s, as<uint8_t>(f[0]), reinterpret_cast<const char*>(f[1].data),
                    reinterpret_cast<const char*>(f[2].data));
        return;
    }
    if (f.size() != 4 || f[0].name != "x" || s.layer == nullptr) {
        return;
    }
    const int x = as<int16_t>(f[0]), y = as<int16_t>(f[1]);
    const std::string src(reinterpret_cast<const char*>(f[2].data));
    const std::string dest(reinterpret_cast<const char*>(f[3].data));
    hm_control_t* c = newControl(s, dest, x, y);
    if (c == nullptr) {
        return;
    }
    Clone cl;
    cl.control = c;
    cl.templ = src;
    cl.page = s.configPage;
    s.last = &(s.clones[dest] = cl);
    const uint32_t white = 0xFFFFFFFFu, green = 0xFF30C060u, zero = 0;
    setText(s, c, "text", src == "Value" || src == "Bar" ? "---" : "");
    setText(s, c, "label", "");
    setText(s, c, "unit", "");
    setControlVar(s, c, "color", "4u1", src == "Bar" ? &green : &white, 4);
    setControlVar(s, c, "barw", "4u1", &zero, 4);
}

void onCtrlSetpos(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    if (s.last == nullptr || ev->data == nullptr || ev->size < 4) {
        return;
    }
    uint16_t wh[2];
    memcpy(wh, ev->data, 4);
    hm_control_t* c = s.last->control;
    hm_control_set_size(c, wh[0], wh[1]);
    if (!buildTemplate(c, s.last->templ, wh[0], wh[1])) {
        hme_app_log(s.app, 1, "display app: no template %s", s.last->templ.c_str());
    }
    if (s.layer->flags & HM_LAYER_REALIZED) {
        hm_control_realize(s.app->managers->render, c);
    }
    hm_control_damage(c, nullptr);
}

void onCtrlSetvar(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    if (s.last == nullptr || !fields(ev, &f) || f.size() != 1) {
        return;
    }
    const Field& v = f[0];
    Clone& cl = *s.last;
    if (v.code == "1s0") {
        const char* text = reinterpret_cast<const char*>(v.data);
        if (v.name == "vtab") {
            cl.vtab = text;
        }
        setText(s, cl.control, v.name.c_str(), text);
        return;
    }
    if (cl.area >= 0) {
        // The alarm widgets read their numbers as 32-bit (the reset symbol as one byte).
        const int32_t n = static_cast<int32_t>(number(v));
        if (v.name == "reset") {
            const uint8_t b = n != 0 ? 1 : 0;
            setControlVar(s, cl.control, "reset", "1u1", &b, 1);
            return;
        }
        const char* const names[3] = {"lower_box", "color_box", "upper_box"};
        for (int i = 0; i < 3; ++i) {
            if (v.name == names[i]) {
                cl.box[i] = n;
            }
        }
        setControlVar(s, cl.control, v.name.c_str(), "4s1", &n, 4);
        return;
    }
    if (v.name == "decimals") {
        cl.decimals = std::clamp(static_cast<int>(number(v)), 0, 6);
    } else if (v.name == "min") {
        cl.min = static_cast<float>(number(v));
    } else if (v.name == "max") {
        cl.max = static_cast<float>(number(v));
    } else if (v.name == "color") {
        const uint32_t c = 0xFF000000u | (static_cast<uint32_t>(number(v)) & 0xFFFFFFu);
        setControlVar(s, cl.control, "color", "4u1", &c, 4);
        return;
    }
    setControlVar(s, cl.control, v.name.c_str(), v.code.c_str(), v.data, v.size);
}

void setValue(AppState& s, Clone& cl, float value) {
    if (cl.area >= 0) {
        setControlVar(s, cl.control, "value", "4f1", &value, 4);
        return;
    }
    char text[64];
    valueText(cl, value, text, sizeof text);
    setText(s, cl.control, "text", text);
    if (cl.templ == "Bar") {
        const float span = cl.max - cl.min;
        float share = span != 0.0f ? (value - cl.min) / span : 0.0f;
        share = std::isnan(share) ? 0.0f : std::clamp(share, 0.0f, 1.0f);
        const auto w = static_cast<uint32_t>(
            share * static_cast<float>(cl.control->rect.x2 - cl.control->rect.x1 + 1));
        setControlVar(s, cl.control, "barw", "4u1", &w, 4);
    }
}

void onCtrlValue(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    if (!fields(ev, &f)) {
        return;
    }
    for (const Field& fl : f) {
        auto it = s.clones.find(fl.name);
        if (it != s.clones.end() && fl.code == "4f1") {
            setValue(s, it->second, as<float>(fl));
        }
    }
    postRedraw(s);
}

void onCtrlVisible(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    if (!fields(ev, &f)) {
        return;
    }
    for (const Field& fl : f) {
        auto it = s.clones.find(fl.name);
        if (it == s.clones.end()) {
            continue;
        }
        Clone& cl = it->second;
        cl.popupHidden = as<uint8_t>(fl) == 0;
        const bool on = (cl.page == 0 || cl.page == s.shownPage) && !cl.popupHidden;
        if (on) {
            hm_control_show(cl.control);
        } else {
            hm_control_hide(cl.control);
        }
    }
    postRedraw(s);
}

void onCtrlTimeout(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    if (!fields(ev, &f) || f.size() != 1) {
        return;
    }
    auto it = s.clones.find(reinterpret_cast<const char*>(f[0].data));
    if (it != s.clones.end()) {
        setText(s, it->second.control, "text", "---");
        postRedraw(s);
    }
}

// The alarm named by a "1s0 ctrl" field.
Clone* alarmOf(AppState& s, const Field& f) {
    auto it = s.clones.find(reinterpret_cast<const char*>(f.data));
    return it != s.clones.end() && it->second.area >= 0 ? &it->second : nullptr;
}

void setAlarmShown(AppState& s, Clone& cl, bool on) {
    cl.alarmShown = on;
    if (on) {
        hm_control_show(cl.control);
    } else {
        hm_control_hide(cl.control);
    }
    // What lies under the alarm is drawn again when it goes, and the alarm when it comes.
    hm_rect_t area = cl.control->rect;
    hm_layer_mark_dirty(s.layer, &area);
    postRedraw(s);
}

// An area shows one alarm: showing one hides the others of its area.
void onAlarmShow(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    Clone* cl = fields(ev, &f) && f.size() == 1 ? alarmOf(s, f[0]) : nullptr;
    if (cl == nullptr) {
        return;
    }
    for (auto& [name, other] : s.clones) {
        if (&other != cl && other.area == cl->area && other.alarmShown) {
            setAlarmShown(s, other, false);
        }
    }
    setAlarmShown(s, *cl, true);
}

void onAlarmHide(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    if (Clone* cl = fields(ev, &f) && f.size() == 1 ? alarmOf(s, f[0]) : nullptr) {
        setAlarmShown(s, *cl, false);
    }
}

void onAlarmTimeout(hm_application_t*, _hm_event* ev, void*) {
    AppState& s = g_state;
    std::vector<Field> f;
    if (Clone* cl = fields(ev, &f) && f.size() == 2 ? alarmOf(s, f[1]) : nullptr) {
        setAlarmBoxes(s, *cl, as<uint8_t>(f[0]) != 0);
        postRedraw(s);
    }
}

void onVtabCreate(hm_application_t*, _hm_event* ev, void*) {
    std::vector<Field> f;
    if (!fields(ev, &f) || f.size() != 2) {
        return;
    }
    std::lock_guard<std::mutex> g(g_stateLock);
    g_state.lastVtab = reinterpret_cast<const char*>(f[0].data);
    g_state.vtabs[g_state.lastVtab].clear();
}

void onVtabSet(hm_application_t*, _hm_event* ev, void*) {
    std::vector<Field> f;
    if (!fields(ev, &f) || f.size() != 2) {
        return;
    }
    std::lock_guard<std::mutex> g(g_stateLock);
    if (!g_state.lastVtab.empty()) {
        g_state.vtabs[g_state.lastVtab][as<int32_t>(f[0])] =
            reinterpret_cast<const char*>(f[1].data);
    }
}

void onPaintOff(hm_application_t*, _hm_event*, void*) {
    g_state.painting = false;
}

void onPaintOn(hm_application_t*, _hm_event*, void*) {
    g_state.painting = true;
    postRedraw(g_state);
}

void onCfgFinished(hm_application_t*, _hm_event*, void*) {
    AppState& s = g_state;
    s.configDone = true;
    showPage(s, s.configPage);
    postRedraw(s);
}

// The start of the loop: the display is set up before the screen manager's "hme.init" (queued
// by the screen manager in this same dispatch) shows the default screen.
void onInternalInit(hm_application_t* app, _hm_event*, void*) {
    if (app->managers != nullptr && app->managers->render != nullptr) {
        static_cast<dave2d_rendermgr_t*>(app->managers->render)->display_init(SCRN_W, SCRN_H, 0, 0);
    }
}

void onInit(hm_application_t*, _hm_event*, void*) {
    if (!g_state.initReported) {
        g_state.initReported = true;
        display_app_notify("app_init", "", nullptr, 0);
    }
}

void onScrnDump(hm_application_t*, _hm_event* ev, void*) {
    std::vector<Field> f;
    if (fields(ev, &f) && f.size() == 1) {
        scrndrvDumpImg(reinterpret_cast<const char*>(f[0].data));
    }
}

// ---- Plug-ins ------------------------------------------------------------------------------

const hm_arg_desc_t kCommonArgs[] = {HM_REXT_COMMON_ARGS, {0, nullptr, nullptr}};

void bootlogoRender(hm_rendermgr_t*, hm_control_t*, hm_renderext_t* rext) {
    scrndrvLoadObj();
    // The frame's own list would paint over the logo.
    dave2d_skipframe(1);
    rext->changes = 0;
}

void tbgRender(hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t*) {
    hm_rect_t clip{};
    if (rm == nullptr || rm->get_clip(&clip) != 0) {
        hme_app_log(control != nullptr ? control->application : nullptr, 0,
                    "renderext_tbg_render(): panic, no valid clipping rectangle provided!");
        return;
    }
    rm->clear(&clip);
}

void noop(hm_rendermgr_t*, hm_control_t*, hm_renderext_t*) {}

struct BootLogoState {
    hm_application_t* app;
};

const hm_renderext_handler_t kBootLogo = {"BootLogo",
                                          sizeof(BootLogoState),
                                          kCommonArgs,
                                          hm_renderext_common_parse,
                                          bootlogoRender,
                                          noop,
                                          noop,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          {nullptr, nullptr}};
const hm_renderext_handler_t kTbg = {
    "tbg",   sizeof(uint32_t), kCommonArgs, hm_renderext_common_parse, tbgRender, noop, noop,
    nullptr, nullptr,          nullptr,     {nullptr, nullptr}};

int registerHandler(hm_application_t* app, const hm_renderext_handler_t* h) {
    hm_modelmgr_t* mm = app != nullptr && app->managers != nullptr ? app->managers->model : nullptr;
    if (mm == nullptr) {
        return -1;
    }
    return mm->rext_add(const_cast<hm_renderext_handler_t*>(h)) < 0 ? -1 : 0;
}

int fillPlugin(hm_plugin_t* d, const char* name,
               int (*init)(hm_application_t*, const char*, void*)) {
    if (d == nullptr) {
        return -1;
    }
    d->name = strdup(name);
    d->user_data = nullptr;
    d->init = init;
    d->fini = [](hm_application_t*, void*) {};
    d->version[0] = 5;
    d->version[1] = d->version[2] = d->version[3] = 0;
    return d->name != nullptr ? 0 : -1;
}

// The file-IO manager of the display: files are read whole through the resource loader.
hm_rendermgr_t* makeRender() {
    return hm_rendermgr_create();
}

}  // namespace

int hme_plugin_bootlogo(hm_plugin_t* descriptor) {
    return fillPlugin(descriptor, "BootLogo", [](hm_application_t* app, const char*, void*) {
        return registerHandler(app, &kBootLogo);
    });
}

int hme_plugin_tbg(hm_plugin_t* descriptor) {
    return fillPlugin(descriptor, "tbg", [](hm_application_t* app, const char*, void*) {
        return registerHandler(app, &kTbg);
    });
}

const void* display_plugin_table() {
    static const std::vector<hm_plugin_entry_t> table = [] {
        std::vector<hm_plugin_entry_t> t;
        for (const hm_plugin_entry_t* e = hm_application_engine_plugins(); e != nullptr && *e;
             ++e) {
            t.push_back(*e);
        }
        // The scripts of the display's model.
        t.push_back(hme_plugin_script_lua);
        t.push_back(hme_plugin_tbg);
        t.push_back(hme_plugin_bootlogo);
        // The widgets, in the order of their entry names.
        t.push_back(hme_plugin_basic_box);
        t.push_back(hme_plugin_basic_label);
        t.push_back(hme_plugin_classic_alarm);
        t.push_back(hme_plugin_classic_box);
        t.push_back(hme_plugin_classic_gauge_large);
        t.push_back(hme_plugin_classic_gauge_small);
        t.push_back(hme_plugin_common_bar_horz);
        t.push_back(hme_plugin_common_bar_vert);
        t.push_back(hme_plugin_menu_label);
        t.push_back(hme_plugin_modern_alarm);
        t.push_back(hme_plugin_modern_box);
        t.push_back(hme_plugin_scroll_label);
        t.push_back(nullptr);
        return t;
    }();
    return table.data();
}

void display_app_prepare() {
    hm_manager_factories_t f = hm_application_get_manager_factories();
    f.render = makeRender;
    f.screen = hm_screenmgr_create;
    if (f.fio == nullptr) {
        f.fio = hm_fiomgr_create_file;
    }
    if (f.resource == nullptr) {
        f.resource = hm_resourcemgr_create;
    }
    hm_application_set_manager_factories(&f);
    hm_application_set_plugins(static_cast<const hm_plugin_entry_t*>(display_plugin_table()));
    hm_modelmgr_set_loader(display_app_load);
}

int display_app_load(hm_application_t* app, int mode, const char* source) {
    if (app == nullptr || mode != 0 || source == nullptr) {
        return -1;
    }
    const std::string host = driveResolve(source);
    FILE* probe = host.empty() ? nullptr : fopen(host.c_str(), "rb");
    if (probe == nullptr) {
        hme_app_log(app, 0, "display app: cannot read %s", source);
        return -2;
    }
    fclose(probe);
    AppState& s = g_state;
    s = AppState{};
    s.app = app;
    hm_application_set_attributes(app, SCRN_W, SCRN_H, 0);
    s.layer = hm_layer_create("page", app);
    hm_layer_set_size(s.layer, SCRN_W, SCRN_H);
    hm_layer_set_clearcolor(s.layer, 0xFF000000u);
    hm_application_add_layer(app, s.layer);
    hm_screen_t* screen = hm_screen_create("main", app, 1);
    hm_screen_add_instance(screen, hm_layer_instance_create(s.layer, screen, 0, 0));
    hm_application_add_screen(app, screen);
    free(app->default_screen);
    app->default_screen = strdup("main");
    const struct {
        const char* event;
        hm_app_listener_t cb;
    } handlers[] = {{"hme.internalinit", onInternalInit},
                    {"hme.init", onInit},
                    {"glob_setvar", onGlobSetvar},
                    {"scrn_show", onScrnShow},
                    {"ctrl_create", onCtrlCreate},
                    {"ctrl_setpos", onCtrlSetpos},
                    {"ctrl_setvar", onCtrlSetvar},
                    {"ctrl_value", onCtrlValue},
                    {"ctrl_visible", onCtrlVisible},
                    {"ctrl_timeout", onCtrlTimeout},
                    {"alarm_show", onAlarmShow},
                    {"alarm_hide", onAlarmHide},
                    {"alarm_timeout", onAlarmTimeout},
                    {"vtab_create", onVtabCreate},
                    {"vtab_set", onVtabSet},
                    {"paint_off", onPaintOff},
                    {"paint_on", onPaintOn},
                    {"cfg_finished", onCfgFinished},
                    {"scrn_dump", onScrnDump}};
    for (const auto& h : handlers) {
        hm_application_add_event_listener(app, h.event, h.cb, nullptr);
    }
    return 0;
}

void display_app_notify(const char* name, const char* format, const void* data, uint32_t size) {
    hme_io_t* w = hme_io_open("hmout", HME_IO_WRITER | HME_IO_NONBLOCK);
    if (w == nullptr) {
        return;
    }
    hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, name, format, data, size);
    if (b != nullptr) {
        hme_io_send(w, b);
        hme_io_free_buffer(b);
    }
    hme_io_close(w);
}

int32_t display_app_shownPage() {
    return g_state.shownPage;
}

int32_t display_app_controlCount() {
    return static_cast<int32_t>(g_state.clones.size());
}
