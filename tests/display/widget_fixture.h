// What the widget tests share: a temporary unit directory with the log and the display's named
// objects, the log lines sent, a packed "display.bin" of given chunks and texts, chunk fields, the
// widget plug-ins started and a one-layer page of them, a widget instance outside any model, and
// model arguments written as texts.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "display/bindata_hdl.h"
#include "frame/syslogx.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_unit_env.h"
#include "tests/hmi/hm_model_fixture.h"

// The display test program's unit directory with the log running; everything goes at the end.
class WidgetUnitEnv : public DisplayUnitEnv {
  public:
    using DisplayUnitEnv::DisplayUnitEnv;
    void SetUp() override {
        DisplayUnitEnv::SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_MSGQUEUE, &unlimited);
        syslog_queue_init();
        syslog_init();
    }
    void TearDown() override {
        bindata_hdl_unload();
        msgQUnlink(SYSLOG_QUEUE_NAME);
        DisplayUnitEnv::TearDown();
    }
};

// The log lines sent since the last call (the texts only).
inline std::vector<std::string> drainLog() {
    std::vector<std::string> out;
    SyslogMsg msg;
    auto q = static_cast<MSG_Q_ID>(syslog_getQueue());
    while (q != nullptr && msgQReceive(q, &msg, sizeof msg, NO_WAIT) > 0) {
        out.emplace_back(msg.text);
    }
    return out;
}

inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t w) {
    for (int k = 0; k < 4; ++k) {
        v[at + k] = static_cast<uint8_t>(w >> (8 * k));
    }
}

// Writes the float's bits at an offset of a chunk.
inline void putf(std::vector<uint8_t>& v, size_t at, float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    put32(v, at, bits);
}

// A 48-byte "Label" chunk with the font text at fontOffset and one colour for all areas.
inline std::vector<uint8_t> labelChunk(uint32_t fontOffset, int16_t size, uint8_t alignment,
                                       uint32_t colour) {
    std::vector<uint8_t> c(48, 0);
    put32(c, 4, fontOffset);
    c[8] = static_cast<uint8_t>(size);
    c[9] = static_cast<uint8_t>(size >> 8);
    c[10] = alignment;
    put32(c, 12, colour);
    put32(c, 16, colour);
    put32(c, 20, colour);
    return c;
}

// Starts each widget plug-in on app as the engine does (a descriptor of version 5 without user
// data, its init succeeding); each stop goes into finis.
inline void startPlugins(hm_application_t* app, std::initializer_list<hm_plugin_entry_t> entries,
                         std::vector<void (*)(hm_application_t*, void*)>* finis) {
    for (hm_plugin_entry_t entry : entries) {
        hm_plugin_t d{};
        EXPECT_EQ(entry(&d), 0);
        EXPECT_EQ(d.version[0], 5);
        EXPECT_EQ(d.user_data, nullptr);
        EXPECT_EQ(d.init(app, "", d.user_data), 0);
        finis->push_back(d.fini);
        free(d.name);
    }
}

// The page of a widget test: layer "P" (cleared dark) filled by page, alone on screen "S" of
// the application, whose directory becomes dir; the screen, which the model shows.
inline hm_screen_t* buildPage(hm_application_t* app, const std::string& dir,
                              const std::function<void(hm_layer_t*)>& page) {
    free(app->directory);
    app->directory = strdup(dir.c_str());
    hm_layer_t* l = hm_layer_create("P", app);
    hm_layer_set_clearcolor(l, 0xFF101418);
    page(l);
    hm_application_add_layer(app, l);
    hm_screen_t* screen = hm_screen_create("S", app, 1);
    hm_screen_add_instance(screen, hm_layer_instance_create(l, screen, 0, 0));
    hm_application_add_screen(app, screen);
    hmf_screen().current = screen;
    return screen;
}

// A packed configuration holding these chunks and this text block.
inline std::vector<uint8_t> binImage(const std::vector<std::vector<uint8_t>>& chunks,
                                     const std::string& texts) {
    uint32_t len = 12 + 4 * static_cast<uint32_t>(chunks.size());
    std::vector<uint32_t> offsets;
    for (const auto& c : chunks) {
        offsets.push_back(len);
        len += static_cast<uint32_t>(c.size());
    }
    len += static_cast<uint32_t>(texts.size()) + 4;
    std::vector<uint8_t> v(len, 0);
    put32(v, 0, len);
    put32(v, 4, static_cast<uint32_t>(chunks.size()));
    put32(v, 8, static_cast<uint32_t>(texts.size()));
    for (size_t i = 0; i < chunks.size(); ++i) {
        put32(v, 12 + 4 * i, offsets[i]);
        std::copy(chunks[i].begin(), chunks[i].end(), v.begin() + offsets[i]);
    }
    std::copy(texts.begin(), texts.end(), v.end() - 4 - static_cast<long>(texts.size()));
    put32(v, len - 4, calcChksum(v.data(), static_cast<int32_t>(len - 4)));
    return v;
}

inline void loadBin(const std::vector<std::vector<uint8_t>>& chunks, const std::string& texts) {
    const std::vector<uint8_t> v = binImage(chunks, texts);
    auto* image = static_cast<uint8_t*>(malloc(v.size()));
    memcpy(image, v.data(), v.size());
    ASSERT_EQ(bindata_hdl_loadImage(image, static_cast<uint32_t>(v.size())), 1);
}

// An instance of a handler outside any model: what parse and free see.
struct Instance {
    explicit Instance(const hm_renderext_handler_t& h) : handler(h) {
        rext.data = calloc(1, h.size);
        rext.alpha = 255;
    }
    ~Instance() {
        handler.free(&rext);
        free(rext.data);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    template <typename State>
    State* state() const {
        return static_cast<State*>(rext.data);
    }
    void set(uint32_t index, int32_t v) { handler.parse(index, &v, &rext); }
    void set(uint32_t index, float v) { handler.parse(index, &v, &rext); }
    void set(uint32_t index, const char* t) { handler.parse(index, const_cast<char*>(t), &rext); }
    const hm_renderext_handler_t& handler;
    hm_renderext_t rext{};
};

// Model arguments of a control, by name, as texts.
using Args = std::vector<std::pair<const char*, std::string>>;

// A colour as a signed "4s1" text.
inline std::string col(uint32_t c) {
    return std::to_string(static_cast<int32_t>(c));
}

// Sets one argument (replacing the one of that name).
inline Args with(Args args, const char* key, const std::string& value) {
    for (auto& [k, v] : args) {
        if (strcmp(k, key) == 0) {
            v = value;
            return args;
        }
    }
    args.emplace_back(key, value);
    return args;
}
