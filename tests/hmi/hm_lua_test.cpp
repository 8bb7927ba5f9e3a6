// The script plug-in and the module "hme" with the real Lua 5.1 interpreter and real scripts in a
// temporary bundle folder: loading, the "hma.lua" action with its context, data conversions,
// events in and out over real IO channels, clones, timers on virtual time, tweens, threads, the
// libraries a model's script cannot reach, and the end while threads still run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hmi/hm_animation.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_io.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_lua_bundle.h"
#include "tests/hmi/hm_model_fixture.h"
#include "tests/platform/wait_until.h"

namespace fs = std::filesystem;

namespace {

hm_layer_t* g_layer = nullptr;
hm_control_t* g_button = nullptr;
hm_control_t* g_templ = nullptr;

int build(hm_application_t* app) {
    g_button = hmf_lua_button(app, &g_layer);
    g_templ = hmf_control(g_layer, "T", 0, 0, 5, 5);
    hm_layer_add_control(g_layer, g_templ);
    hm_control_create_data(app->managers->data, g_templ);
    hmf_show_layer(app, g_layer);
    // A layer of the model that the current screen does not show.
    hm_application_add_layer(app, hm_layer_create("Off", app));
    hmf_action(g_button, "hma.lua", "go", {{"script", "on_go"}, {"level", "${app:level}"}});
    hmf_action(g_button, "hma.lua", "goasync", {{"script", "on_async"}, {"async", "0"}});
    hmf_action(g_button, "hma.lua", "run", {{"script", "${app:which}"}});
    hmf_action(g_button, "hma.lua", "values", {{"script", "on_values"}});
    return 0;
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

// The bundle every test shares: main.lua requires helper; the hidden file and the text file
// would break the start if they were loaded.
const char kMain[] = R"(
local helper = require("helper")
loaded_main = (loaded_main or 0) + 1
function on_go(args, second)
  hme.set_value("seen.context_control", args.context_control or "nil",
                "seen.context_layer", args.context_layer or "nil",
                "seen.context_screen", args.context_screen or "nil",
                "seen.context_event", args.context_event or "nil",
                "seen.context_target", args.context_target or "nil",
                "seen.level", args.level or -1,
                "seen.script", args.script,
                "seen.second", second)
  local d = args.context_event_data
  if d then hme.set_value("seen.atext", string.format("%d", d.a or -1), "seen.b", d.b or -1, "seen.c", d.c or -1) end
end
function on_values(args)
  local d = args.context_event_data
  hme.set_value("values.w0", d.w0 or -1, "values.w12", d.w12 or -1)
end
function on_async(args)
  hme.set_value("async.done", helper.twice(21))
end
function fails(args)
  local t = nil
  return t.field
end
function eval(code)
  local f, err = loadstring(code)
  if not f then hme.set_value("eval.result", "compile: " .. err) return end
  local ok, res = pcall(f)
  hme.set_value("eval.result", tostring(ok) .. ":" .. tostring(res))
end
)";
const char kHelper[] = R"(
local M = {}
helper_loads = (helper_loads or 0) + 1
function M.twice(x) return 2 * x end
return M
)";

class LuaFixture : public ::testing::Test {
  protected:
    void start(bool virtual_time, const std::string& extra_script = "") {
        rtosUseVirtualTime(virtual_time);
        dir_ = fs::temp_directory_path() / ("hm_lua_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "scripts");
        write(dir_ / "scripts" / "main.lua", kMain);
        write(dir_ / "scripts" / "helper.lua", kHelper);
        write(dir_ / "scripts" / ".hidden.lua", "error('hidden file loaded')");
        write(dir_ / "scripts" / "notes.txt", "not a script");
        write(dir_ / "data.txt", "bundle data\n");
        if (!extra_script.empty())
            write(dir_ / "scripts" / "extra.lua", extra_script);
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);
        app_ = hmf_lua_create(build);
        ASSERT_NE(nullptr, app_);
        log_.attach(app_);
        hm_application_debug(app_, 0, reinterpret_cast<const void*>(intptr_t{5}), nullptr);
        loop_ = std::make_unique<HmfLoop>(app_);
        L_ = hm_lua_state();
        ASSERT_NE(nullptr, L_);
    }
    void TearDown() override {
        loop_.reset();
        if (app_)
            hm_application_free(app_);
        hm_application_set_plugins(nullptr);
        if (!old_cwd_.empty())
            fs::current_path(old_cwd_);
        fs::remove_all(dir_);
        rtosUseVirtualTime(false);
    }
    // Runs Lua code on the interpreter from the test thread (as a loop callback would).
    void run(const std::string& code) {
        hm_lua_lock(L_);
        ASSERT_EQ(0, luaL_dostring(L_, code.c_str())) << lua_tostring(L_, -1);
        hm_lua_unlock(L_);
    }
    std::string text(const char* key) {
        void* v = nullptr;
        char* fmt = nullptr;
        uint32_t size = 0;
        if (app_->managers->data->copy_data(key, &v, &fmt, &size) != 0)
            return "<missing>";
        std::string out = (fmt && !strcmp(fmt, "1s0")) ? static_cast<char*>(v) : "<not text>";
        free(v);
        free(fmt);
        return out;
    }
    int64_t number(const char* key) {
        void* v = nullptr;
        char* fmt = nullptr;
        uint32_t size = 0;
        if (app_->managers->data->copy_data(key, &v, &fmt, &size) != 0)
            return INT64_MIN;
        int32_t out = 0;
        int rc = hm_format_make_int(fmt, v, &out);
        free(v);
        free(fmt);
        return rc == 0 ? out : INT64_MIN;
    }
    // Stores a heap copy of size bytes (the data manager owns what it is given).
    void put(const char* key, const char* fmt, const void* value, size_t size) {
        void* copy = malloc(size);
        memcpy(copy, value, size);
        app_->managers->data->create_data_entry(key, fmt, HM_DATA_OWNED, nullptr);
        ASSERT_EQ(0, hm_application_set_data(app_, key, fmt, copy));
    }
    std::string format(const char* key) {
        const char* f = app_->managers->data->get_format(key);
        return f ? f : "<none>";
    }
    bool wait_for(const std::function<bool()>& done, int ms = 5000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    std::string eval(const std::string& code) {
        std::string quoted;
        for (char c : code)
            quoted += c == '"'    ? std::string("\\\"")
                      : c == '\n' ? std::string("\\n")
                                  : std::string(1, c);
        run("eval(\"" + quoted + "\")");
        return text("eval.result");
    }
    fs::path dir_, old_cwd_;
    hm_application_t* app_ = nullptr;
    lua_State* L_ = nullptr;
    HmtLog log_;
    std::unique_ptr<HmfLoop> loop_;
};

class LuaLive : public LuaFixture {
  protected:
    void SetUp() override { start(false); }
};

TEST_F(LuaLive, OnlyLuaFilesOfTheScriptsFolderLoadAndTheHelperOnce) {
    run("hme.set_value('n.main', loaded_main, 'n.helper', helper_loads)");
    EXPECT_EQ(1, number("n.main"));
    EXPECT_EQ(1, number("n.helper"));
    EXPECT_FALSE(log_.contains("hidden file loaded"));
}

// The display's size comes from the render manager's display information, the screen's from
// the model.
TEST_F(LuaLive, EnvDisplaySizeIsTheRenderManagersAndScreenSizeTheModels) {
    run("hme.set_value('env.dw', hme.env('display_width'), 'env.dh', hme.env('display_height'), "
        "'env.sw', hme.env('screen_width'), 'env.sh', hme.env('screen_height'))");
    EXPECT_EQ(320, number("env.dw"));
    EXPECT_EQ(240, number("env.dh"));
    EXPECT_EQ(200, number("env.sw"));
    EXPECT_EQ(100, number("env.sh"));
}

TEST_F(LuaLive, PressRunsTheScriptWithItsContextAndArguments) {
    int32_t level = 7;
    float lf = 7.9f;
    put("level", "4f1", &lf, sizeof lf);
    unsigned char payload[9] = {};
    uint32_t a = 3000000000u;
    int32_t b = -5;
    memcpy(payload, &a, 4);
    memcpy(payload + 4, &b, 4);
    payload[8] = 9;
    // "4u1 a 4s1 b": both numbers; the name "2" begins with a digit and ends the walk.
    loop_->send("L.B", "go", "4u1 a 4s1 b 1u1 2", payload, 9);
    EXPECT_EQ("L.B", text("seen.context_control"));
    EXPECT_EQ("L", text("seen.context_layer"));
    EXPECT_EQ("S", text("seen.context_screen"));
    EXPECT_EQ("go", text("seen.context_event"));
    EXPECT_EQ("context_control", text("seen.context_target"));
    EXPECT_EQ(level, number("seen.level"));  // a float variable passes its integer part
    EXPECT_EQ("on_go", text("seen.script"));
    EXPECT_EQ("DEPRECATED: Use table keys instead", text("seen.second"));
    EXPECT_EQ("3000000000", text("seen.atext"));
    EXPECT_EQ(-5, number("seen.b"));
    EXPECT_EQ(-1, number("seen.c"));
    // A field that the data does not hold whole is left out (it was read past the data before).
    loop_->send("L.B", "go", "4u1 a 4f1 b", payload, 7);
    EXPECT_EQ("3000000000", text("seen.atext"));
    EXPECT_EQ(-1, number("seen.b"));
}

TEST_F(LuaLive, AsyncCallRunsOnItsOwnThreadEvenWithAsyncZero) {
    loop_->send("L.B", "goasync");
    ASSERT_TRUE(wait_for([&] { return number("async.done") == 42; }));
}

TEST_F(LuaLive, AFailingScriptIsLoggedAndTheEngineRunsOn) {
    put("which", "1s0", "no_such_function", sizeof "no_such_function");
    loop_->send("L.B", "run");
    EXPECT_TRUE(log_.contains("LUA script failure (entry function: no_such_function)"));
    loop_->send("L.B", "go");
    EXPECT_EQ("L.B", text("seen.context_control"));
}

struct ValueCase {
    const char* code;
    const char* key;
    const char* format;
    int64_t expect;  // INT64_MIN: not set
};

TEST_F(LuaLive, SetAndGetValueConvertByTheVariableFormat) {
    const ValueCase cases[] = {
        {"hme.set_value('v.num', 5)", "v.num", "4s1", 5},
        {"hme.set_value('v.bool', true)", "v.bool", "4s1", 1},
        {"hme.set_value('v.neg', -12.7)", "v.neg", "4s1", -12},
    };
    for (const ValueCase& c : cases) {
        run(c.code);
        EXPECT_EQ(c.format, format(c.key)) << c.code;
        EXPECT_EQ(c.expect, number(c.key)) << c.code;
    }
    run("hme.set_value('v.text', 'hello')");
    EXPECT_EQ("1s0", format("v.text"));
    EXPECT_EQ("hello", text("v.text"));

    // Variables that exist keep their format; each value is converted to it (the value before
    // is 0 everywhere, so a second value into the same variable shows that its block took it).
    struct ExistingCase {
        const char* format;
        const char* value;
        const char* expect;  // the stored value as text ("%g" for a float variable)
    };
    const ExistingCase existing[] = {
        {"2u1", "70000", "4464"},  // cut to the variable's two bytes
        {"1s1", "-3", "-3"},      {"8s1", "-5000000000", "-5000000000"},
        {"4f1", "2.25", "2.25"},  {"4f1", "true", "1"},
        {"4s1", "7.9", "7"},  // a fraction goes through the text and is cut there
        {"1s0", "5", "5"},        {"1s0", "false", "0"},
    };
    int n = 0;
    for (const ExistingCase& c : existing) {
        const std::string key = "e." + std::to_string(n++);
        const int64_t zero = 0;
        put(key.c_str(), c.format, &zero, strcmp(c.format, "1s0") == 0 ? 1 : 8);
        for (int again = 0; again < 2; ++again)
            run("hme.set_value('" + key + "', " + c.value + ")");
        EXPECT_EQ(c.format, format(key.c_str())) << c.format << " " << c.value;
        void* v = nullptr;
        char* fmt = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(0, app_->managers->data->copy_data(key.c_str(), &v, &fmt, &size));
        char shown[64];
        if (strcmp(c.format, "1s0") == 0)
            snprintf(shown, sizeof shown, "%s", static_cast<char*>(v));
        else if (strcmp(c.format, "4f1") == 0)
            snprintf(shown, sizeof shown, "%g", static_cast<double>(hm_value_load<float>(v)));
        else if (strcmp(c.format, "8s1") == 0)
            snprintf(shown, sizeof shown, "%lld",
                     static_cast<long long>(hm_value_load<int64_t>(v)));
        else if (strcmp(c.format, "2u1") == 0)
            snprintf(shown, sizeof shown, "%u", hm_value_load<uint16_t>(v));
        else
            snprintf(shown, sizeof shown, "%lld", static_cast<long long>(number(key.c_str())));
        free(v);
        free(fmt);
        EXPECT_STREQ(c.expect, shown) << c.format << " " << c.value;
    }

    // A table for a one-element variable stores its first element; a table without one fails.
    run("hme.set_value('v.num', {9, 8, 7})");
    EXPECT_EQ(9, number("v.num"));
    run("hme.set_value('v.num', {})");
    EXPECT_TRUE(log_.contains("Conversion failure Lua:5 to SB:4s1 Key v.num"));
    EXPECT_EQ(9, number("v.num"));
    run("hme.set_value('v.num', 'x', 'v.num', function() end)");
    EXPECT_EQ(9, number("v.num"));

    float f = 2.5f;
    put("v.f", "4f1", &f, sizeof f);
    run("local a, b, c = hme.get_value('v.f', 'v.num', 'v.missing')\n"
        "hme.set_value('r.f', tostring(a), 'r.n', tostring(b), 'r.m', tostring(c))");
    EXPECT_EQ("2.5", text("r.f"));
    EXPECT_EQ("9", text("r.n"));
    EXPECT_EQ("nil", text("r.m"));
}

TEST_F(LuaLive, AttributesMoveAndCellsGoThroughTheControlVariables) {
    run("hme.move_control('B', 5, -3)");
    EXPECT_EQ(15, number("L.B.grd_x"));
    EXPECT_EQ(17, number("L.B.grd_y"));
    // Five arguments with nil as the fourth: x moves from its current value, y is absolute.
    run("hme.move_control('B', 1, 2, nil, 50)");
    EXPECT_EQ(16, number("L.B.grd_x"));
    EXPECT_EQ(52, number("L.B.grd_y"));
    run("hme.move_control('B', 1, 1, 0)");  // four arguments: the fourth is ignored
    EXPECT_EQ(17, number("L.B.grd_x"));
    run("local a = hme.get_control_attrs('B', 'x', 'width')\n"
        "hme.set_value('r.x', a.x, 'r.w', a.width, 'r.h', tostring(a.height))");
    EXPECT_EQ(17, number("r.x"));
    EXPECT_EQ(30, number("r.w"));
    EXPECT_EQ("nil", text("r.h"));
    run("hme.set_control_attrs('B', {hidden = true, width = 44, effect = 3})");
    EXPECT_EQ(1, number("L.B.grd_hidden"));
    EXPECT_EQ(44, number("L.B.grd_width"));
    run("hme.get_control_attrs('nothing')");
    EXPECT_TRUE(log_.contains("Can't resolve nothing"));
}

TEST_F(LuaLive, LayerAttributesReachOnlyLayersTheCurrentScreenShows) {
    run("hme.set_layer_attrs('L', {x = 7, alpha = 100})");
    EXPECT_EQ(7, number("S.L.grd_x"));
    run("local a = hme.get_layer_attrs('L', 'x')\n"
        "hme.set_value('r.lx', a and a.x or -1)");
    EXPECT_EQ(7, number("r.lx"));
    EXPECT_FALSE(log_.contains("Can't resolve L"));
    // The getter comes last: what it gives back is checked below.
    for (const char* code : {"hme.set_layer_attrs('Off', {x = 3})", "hme.move_layer('Off', 1, 1)",
                             "hme.get_layer_attrs('Off')"}) {
        log_.clear();
        run(std::string("r_off = ") + code);
        EXPECT_TRUE(log_.contains("Can't resolve Off")) << code;
    }
    run("hme.set_value('r.off', r_off == nil and 'nil' or type(r_off))");
    EXPECT_EQ("nil", text("r.off"));
    EXPECT_EQ("<none>", format("S.Off.grd_x"));
}

TEST_F(LuaLive, ClonesAreAddedAndOnlyClonesCanBeDeleted) {
    run("for i = 1, 5 do hme.clone_control('T', 'C' .. i, 'L', {x = i * 10}) end");
    for (int i = 1; i <= 5; ++i) {
        std::string name = "C" + std::to_string(i);
        EXPECT_NE(nullptr, hm_layer_find_control(g_layer, name.c_str())) << name;
    }
    EXPECT_EQ(30, number("L.C3.grd_x"));
    run("hme.delete_control('C2') hme.delete_control('C4') hme.delete_control('T')");
    EXPECT_EQ(nullptr, hm_layer_find_control(g_layer, "C2"));
    EXPECT_EQ(nullptr, hm_layer_find_control(g_layer, "C4"));
    EXPECT_NE(nullptr, hm_layer_find_control(g_layer, "C5"));
    EXPECT_TRUE(log_.contains("Model object can't be deleted T"));
    run("hme.clone_control('T', 'X', 'Nowhere')");
    EXPECT_TRUE(log_.contains("Parent object Nowhere does not exist"));
}

TEST_F(LuaLive, EventsGoOutOnAChannelAndAThreadMirrorsIncomingOnes) {
    std::string out = "luaout" + std::to_string(getpid());
    std::string in = "luain" + std::to_string(getpid());
    hme_io_t* reader = hme_io_open(out.c_str(), HME_IO_READER);
    ASSERT_NE(nullptr, reader);
    run("hme.send_event_data('score', '4s1 points 1s0 who', {points = -3, who = 'me'}, '" + out +
        "')");
    hme_io_buffer_t* buffer = nullptr;
    ASSERT_GT(hme_io_receive(reader, &buffer), 0);
    const char *target, *name, *fmt;
    const void* payload;
    int32_t size = hme_io_unserialize(buffer, &target, &name, &fmt, &payload);
    ASSERT_EQ(7, size);
    EXPECT_STREQ("score", name);
    EXPECT_STREQ("4s1 points 1s0 who", fmt);
    EXPECT_EQ(-3, hm_value_load<int32_t>(payload));
    EXPECT_STREQ("me", static_cast<const char*>(payload) + 4);
    hme_io_free_buffer(buffer);
    hme_io_close(reader);

    run("hme.thread_create(function()\n"
        "  for i = 1, 2 do\n"
        "    local ev = hme.receive_event('" +
        in +
        "')\n"
        "    hme.set_value('mirror.' .. i, ev.name .. ':' .. ev.data.code)\n"
        "  end\n"
        "end)");
    // The reader side is opened by the thread; wait until it exists.
    hme_io_t* writer = nullptr;
    ASSERT_TRUE(
        wait_for([&] { return (writer = hme_io_open(in.c_str(), HME_IO_WRITER)) != nullptr; }));
    for (uint32_t code : {11u, 12u}) {
        unsigned char data[8] = {};
        memcpy(data, &code, 4);
        hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, "hme.keyup",
                                              "4u1 code 2u1 key 2u1 modifiers", data, 8);
        ASSERT_EQ(0, hme_io_send(writer, b));
        hme_io_free_buffer(b);
    }
    ASSERT_TRUE(wait_for([&] { return text("mirror.2") == "hme.keyup:12"; }));
    EXPECT_EQ("hme.keyup:11", text("mirror.1"));
    hme_io_close(writer);
}

// Control names hold digits ("w0"): the display's "ctrl_value" names one per value, and a
// script sends such names too. Each name stays whole both ways.
TEST_F(LuaLive, FieldNamesWithDigitsStayWholeInEventsInAndOut) {
    const int32_t values[2] = {7, -8};
    loop_->send("L.B", "values", "4s1 w0 4s1 w12", values, sizeof values);
    loop_->drain();
    EXPECT_EQ(7, number("values.w0"));
    EXPECT_EQ(-8, number("values.w12"));

    // The send is done when run() returns: a refused one leaves nothing to receive.
    std::string out = "luadig" + std::to_string(getpid());
    hme_io_t* reader = hme_io_open(out.c_str(), HME_IO_READER | HME_IO_NONBLOCK);
    ASSERT_NE(nullptr, reader);
    run("hme.send_event_data('pair', '4s1 w0 4s1 w12', {w0 = 5, w12 = -6}, '" + out + "')");
    hme_io_buffer_t* buffer = nullptr;
    ASSERT_GT(hme_io_receive(reader, &buffer), 0);
    const char *target, *name, *fmt;
    const void* payload;
    ASSERT_EQ(8, hme_io_unserialize(buffer, &target, &name, &fmt, &payload));
    EXPECT_EQ(5, hm_value_load<int32_t>(payload));
    EXPECT_EQ(-6, hm_value_load<int32_t>(static_cast<const char*>(payload) + 4));
    hme_io_free_buffer(buffer);
    hme_io_close(reader);
    EXPECT_FALSE(log_.contains("Format token string failure"));
}

// A burst longer than the channel is deep: the sender waits while the channel is full, so the
// reader gets every event in order once it reads (none is dropped for a reader that lags).
TEST_F(LuaLive, SendOnAFullChannelWaitsForTheReader) {
    const std::string out = "luafull" + std::to_string(getpid());
    hme_io_t* reader = hme_io_open(out.c_str(), HME_IO_READER | HME_IO_NONBLOCK);
    ASSERT_NE(nullptr, reader);
    // The host's own view of the queue: how deep it was made and what it holds.
    const mqd_t host = mq_open(rtosHostName(("/hme-" + out).c_str()).c_str(), O_RDONLY);
    ASSERT_NE(static_cast<mqd_t>(-1), host) << strerror(errno);
    auto held = [host] {
        mq_attr a{};
        return mq_getattr(host, &a) == 0 ? a : mq_attr{};
    };
    const long depth = held().mq_maxmsg;
    constexpr int kBurst = 200;
    ASSERT_GT(kBurst, depth);
    std::atomic<bool> sent{false};
    int rc = -1;
    std::thread sender([&] {
        hm_lua_lock(L_);
        rc = luaL_dostring(L_, ("for i = 1, " + std::to_string(kBurst) +
                                " do hme.send_event_data('n', '4s1 i', {i = i}, '" + out + "') end")
                                   .c_str());
        hm_lua_unlock(L_);
        sent = true;
    });
    // Nothing is read until the burst has filled the channel (or ended without waiting).
    std::vector<int32_t> got;
    hme_io_buffer_t* buffer = nullptr;
    bool reading = false;
    EXPECT_TRUE(wait_for([&] {
        reading = reading || sent || held().mq_curmsgs == depth;
        if (!reading)
            return false;
        while (hme_io_receive(reader, &buffer) > 0) {
            const void* payload = nullptr;
            if (hme_io_unserialize(buffer, nullptr, nullptr, nullptr, &payload) == 4)
                got.push_back(hm_value_load<int32_t>(payload));
        }
        return got.size() == kBurst || (sent && held().mq_curmsgs == 0);
    }));
    sender.join();
    hme_io_free_buffer(buffer);
    mq_close(host);
    hme_io_close(reader);
    EXPECT_EQ(0, rc);
    std::vector<int32_t> all(kBurst);
    for (int i = 0; i < kBurst; ++i)
        all[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(all, got) << "events dropped on a full channel";
}

// A reader that never reads (a peer that hangs or is gone) must not stop the script for good:
// once the channel is full, each further send waits a while and is then reported as not sent.
TEST_F(LuaLive, SendOnAChannelNobodyReadsGivesUpAfterAWhile) {
    const std::string out = "luastuck" + std::to_string(getpid());
    hme_io_t* reader = hme_io_open(out.c_str(), HME_IO_READER | HME_IO_NONBLOCK);
    ASSERT_NE(nullptr, reader);
    const mqd_t host = mq_open(rtosHostName(("/hme-" + out).c_str()).c_str(), O_RDONLY);
    ASSERT_NE(static_cast<mqd_t>(-1), host) << strerror(errno);
    mq_attr attr{};
    ASSERT_EQ(0, mq_getattr(host, &attr));
    const long depth = attr.mq_maxmsg;
    std::atomic<bool> sent{false};
    int rc = -1;
    std::thread sender([&] {
        hm_lua_lock(L_);
        rc = luaL_dostring(L_, ("for i = 1, " + std::to_string(depth + 2) +
                                " do hme.send_event_data('n', '4s1 i', {i = i}, '" + out + "') end")
                                   .c_str());
        hm_lua_unlock(L_);
        sent = true;
    });
    // Two sends past the depth wait about a second each; the deadline leaves room for a busy host.
    const bool ended = wait_for([&] { return sent.load(); }, 20000);
    // Free a sender that waits for ever, so that the test ends either way.
    hme_io_buffer_t* buffer = nullptr;
    int read = 0;
    while (!sent) {
        while (hme_io_receive(reader, &buffer) > 0)
            ++read;
        std::this_thread::yield();
    }
    sender.join();
    while (hme_io_receive(reader, &buffer) > 0)
        ++read;
    hme_io_free_buffer(buffer);
    mq_close(host);
    hme_io_close(reader);
    EXPECT_TRUE(ended) << "the script waited for ever on a channel nobody reads";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(depth, read) << "what the channel held is kept";
}

TEST_F(LuaLive, SendEventWithoutAChannelGoesIntoTheEngine) {
    unsetenv("HMIONAME");
    hmf_action(g_button, "hma.lua", "loopback", {{"script", "on_async"}});
    run("hme.send_event_target('loopback', 'L.B')");
    loop_->drain();
    ASSERT_TRUE(wait_for([&] { return number("async.done") == 42; }));
}

TEST_F(LuaLive, AnEventAThreadSendsIntoTheEngineIsHandledWhenTheSendReturns) {
    unsetenv("HMIONAME");
    hmf_action(g_button, "hma.lua", "mark", {{"script", "on_mark"}});
    run("function on_mark() hme.set_value('mark.done', 1) end");
    // The loop is kept busy, so an event that were only queued would still wait its turn when
    // the send returned.
    app_->managers->io->queue_callback(
        [](hm_iomgr_t*, void*) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); },
        nullptr);
    run("hme.thread_create(function()\n"
        "  hme.send_event_target('mark', 'L.B')\n"
        "  hme.set_value('mark.seen', hme.get_value('mark.done') or -1)\n"
        "end)");
    ASSERT_TRUE(wait_for([&] { return number("mark.seen") != INT64_MIN; }));
    EXPECT_EQ(1, number("mark.seen"));
}

// Where the loop cannot go on until the send returns, the event is only queued: in a script the
// loop runs (it would wait for itself), and in a host task the loop is waiting for.
TEST_F(LuaLive, AnEventSentWhereTheLoopCannotGoOnIsQueuedAndTheSendReturns) {
    unsetenv("HMIONAME");
    hmf_action(g_button, "hma.lua", "mark", {{"script", "on_mark"}});
    hmf_action(g_button, "hma.lua", "chain", {{"script", "on_chain"}});
    run("function on_mark() hme.set_value('mark.done', (hme.get_value('mark.done') or 0) + 1) end\n"
        "function on_chain()\n"
        "  hme.send_event_target('mark', 'L.B')\n"
        "  hme.set_value('chain.sent', 1)\n"
        "end");
    _hm_event chain{"chain", "L.B", nullptr, 0, 0, nullptr};
    ASSERT_EQ(0, app_->managers->io->queue_event(&chain));
    ASSERT_TRUE(wait_for([&] { return number("mark.done") == 1; }));
    EXPECT_EQ(1, number("chain.sent"));

    struct Task {
        lua_State* L = nullptr;
        std::thread thread;
        std::atomic<int> rc{-1};
        std::atomic<bool> sent{false}, in_time{false}, ended{false};
    } task;
    task.L = L_;
    app_->managers->io->queue_callback(
        [](hm_iomgr_t*, void* arg) {
            auto* t = static_cast<Task*>(arg);
            t->thread = std::thread([t] {
                hm_lua_lock(t->L);
                t->rc = luaL_dostring(t->L, "hme.send_event_target('mark', 'L.B')");
                hm_lua_unlock(t->L);
                t->sent = true;
            });
            // The loop waits for the task, long enough for any send that does not wait on it.
            for (int i = 0; i < 1000 && !t->sent; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            t->in_time = t->sent.load();
            t->ended = true;
        },
        &task);
    ASSERT_TRUE(wait_for([&] { return task.ended && task.sent; }, 20000));
    task.thread.join();
    EXPECT_TRUE(task.in_time) << "the task waited for the loop that waited for it";
    EXPECT_EQ(0, task.rc);
    EXPECT_TRUE(wait_for([&] { return number("mark.done") == 2; }));
}

TEST_F(LuaLive, ModelScriptsCannotReachCommandsNativeCodeOrHostFiles) {
    struct Case {
        const char* code;
        const char* expect_prefix;
    } cases[] = {
        {"return os.execute", "true:nil"},
        {"return io.popen", "true:nil"},
        {"return package.loadlib", "true:nil"},
        {"return debug", "true:nil"},
        {"return (io.open('c:/../../outside.txt'))", "true:nil"},
        {"return select(2, io.open('cfg:/../x'))", "true:cfg:/../x: Permission denied"},
        {"return io.open('data.txt'):read('*l')", "true:bundle data"},
        {"return require('lfs')", "false:"},
        {"os.execute('touch executed')", "false:"},
        {"io.popen('touch executed')", "false:"},
        {"return package.loaders[3]", "true:nil"},
        {"return os.time() > 0", "true:true"},
        {"return bit32.band(0xF0F0, 0xFF00) + bit32.lshift(1, 31)", "true:2147545088"},
        {"return bit32.bxor(-1, 0)", "true:4294967295"},
        {"return hme.poly_string({0, 10}, {5, 5})", "true:0:5 10:5 "},
        {"return hme.poly_string({{x = -12345, y = 3}})", "true:-2345:3 "},
        {"return hme.poly_string({0, 10}, {5, 5, 5})", "true:nil"},
    };
    for (const Case& c : cases) {
        std::string got = eval(c.code);
        EXPECT_EQ(0u, got.rfind(c.expect_prefix, 0)) << c.code << " -> " << got;
    }
}

// Probes of a model's script: each is refused or contained, and the engine runs on.
TEST_F(LuaLive, ProbesReachOnlyDrivesAndTheBundleAndNeverBytecodeOrTheEnvironment) {
    write(dir_.parent_path() / ("outside_" + std::to_string(getpid())), "host secret\n");
    const std::string outside = "../outside_" + std::to_string(getpid());
    write(dir_ / "bin.luac", std::string("\x1bLuaQ\0\1\4\10\4\10\0", 12));
    setenv("PROBE_SECRET", "s3cret", 1);
    struct Case {
        std::string code;
        std::string expect_prefix;
    } cases[] = {
        // Files: host paths and the way out of the bundle are refused; the bundle is read.
        {"return (io.open('/etc/passwd'))", "true:nil"},
        {"return (io.open('" + outside + "'))", "true:nil"},
        {"return (io.open('" + (dir_ / ("../outside_" + std::to_string(getpid()))).string() + "'))",
         "true:nil"},
        {"return pcall(io.lines, '/etc/passwd')", "true:false"},
        {"return (loadfile('/etc/passwd'))", "true:nil"},
        {"return (pcall(dofile, '/etc/passwd'))", "true:false"},
        {"return io.open('./data.txt'):read('*l')", "true:bundle data"},
        {"return package.path:find('scripts/%?%.lua$') ~= nil and package.path:find(';') == nil",
         "true:true"},
        {"return require('socket')", "false:"},
        {"hme.load_resource('file_mem', '/etc/passwd') return "
         "hme.walk_pool('file_mem')['/etc/passwd']",
         "true:nil"},
        // Secrets: no way to the process environment.
        {"return os.getenv", "true:nil"},
        {"return os.setlocale", "true:nil"},
        // Bytecode: every loader refuses a binary chunk, and none can be made.
        {"return string.dump", "true:nil"},
        {"local once = '\\27LuaQ' return select(2, load(function() local p = once once = nil "
         "return p end))",
         "true:=(load): binary chunks are not loaded"},
        {"return select(2, loadfile('bin.luac'))", "true:@bin.luac: binary chunks are not loaded"},
        {"return loadstring('return 6 * 7')()", "true:42"},
    };
    for (const Case& c : cases) {
        std::string got = eval(c.code);
        EXPECT_EQ(0u, got.rfind(c.expect_prefix, 0)) << c.code << " -> " << got;
    }
    std::string got = eval("return select(2, loadstring('\\27LuaQ'))");
    EXPECT_NE(std::string::npos, got.find("binary chunks are not loaded")) << got;
    unsetenv("PROBE_SECRET");
    fs::remove(dir_.parent_path() / ("outside_" + std::to_string(getpid())));
}

// The binding reads its application and its handles from where scripts cannot write: replacing
// the globals of the same names changes nothing (before, each gave a heap overflow or a use after
// free under ASan).
TEST_F(LuaLive, ReplacedGlobalsAndForgedHandlesAreNotTrusted) {
    run("local t = hme.timer_set_timeout(function() end, 1000000)\n"
        "hm_application_t = t\n"
        "hm_hmio_handle_table = {probe = t}\n"
        "hm_hmio_buffer_table = {probe = t}\n"
        "hm_hmio_receive_handle_table = {probe = t}\n"
        "hme.set_value('trust.app', 1)\n"
        "hme.send_event('trust.event', 'probe_chan_" +
        std::to_string(getpid()) +
        "')\n"
        "hme.hmio_disconnect('probe', true)\n"
        "hme.timer_clear_timeout(t)\n"
        "hme_lua_timer_table = {[t] = function() end}\n"
        "hme.timer_clear_timeout(t)");
    EXPECT_EQ(1, number("trust.app"));
    EXPECT_TRUE(log_.contains("Invalid or expired timer provided to clear"));
    hme_io_t* r = hme_io_open(("probe_chan_" + std::to_string(getpid())).c_str(), HME_IO_READER);
    if (r)
        hme_io_close(r);
}

TEST_F(LuaLive, AScriptErrorIsLoggedWithItsFileAndLine) {
    put("which", "1s0", "fails", sizeof "fails");
    loop_->send("L.B", "run");
    bool found = false;
    for (const std::string& l : log_.lines())
        found |= l.find("LUA script failure (entry function: fails)") != std::string::npos &&
                 l.find("main.lua:") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(dir_ / "executed"));
    loop_->send("L.B", "go");  // the engine runs on
    EXPECT_EQ("L.B", text("seen.context_control"));
}

TEST_F(LuaLive, ATweenMadeInAThreadOutlivesTheThread) {
    run("hme.thread_create(function()\n"
        "  hme.animation_create_tween('threaded', function(t, b, c, d) return b + c / 4 end)\n"
        "  hme.set_value('thread.done', 1)\n"
        "end)");
    ASSERT_TRUE(wait_for([&] { return number("thread.done") == 1; }));
    run("collectgarbage('collect')");
    hm_tween_t* tw = app_->managers->model->tween_get("threaded");
    ASSERT_NE(nullptr, tw);
    EXPECT_FLOAT_EQ(25.0f, tw->fn(10, 0, 100, 200, tw->data));
}

TEST_F(LuaLive, EndWaitsForAThreadStillRunning) {
    run("hme.thread_create(function()\n"
        "  local t = hme.mstime()\n"
        "  while hme.mstime() - t < 300 do end\n"
        "  late_done = true\n"
        "end)");
    loop_.reset();
    hm_application_free(app_);  // closes the interpreter after the thread is done
    app_ = nullptr;
    EXPECT_EQ(nullptr, hm_lua_state());
}

// The bounded pattern functions give what the interpreter's own string library gives (an
// interpreter of the host library alone is the oracle), errors included.
TEST_F(LuaLive, BoundedPatternFunctionsMatchTheHostStringLibrary) {
    const char* const calls[] = {
        "string.find('hello world', 'o w')",
        "string.find('hello world', 'l+')",
        "string.find('hello', 'l', 1, true)",
        "string.find('hello', '')",
        "string.find('hello', '', 10)",
        "string.find('hello', 'l', -2)",
        "string.find('a.b', '.', 1, true)",
        "string.find('key = value', '(%w+)%s*=%s*(%w+)')",
        "string.match('  trim  ', '^%s*(.-)%s*$')",
        "string.match('2024-05-06', '(%d+)-(%d+)-(%d+)')",
        "string.match('hello', '()ll()')",
        "string.match('THE (quick) fox', '%((%a+)%)')",
        "string.match('f(a(b)c)d', '%b()')",
        "string.match('THE quick', '%f[%a]%a+', 4)",
        "string.match('abcabc', '(abc)%1')",
        "string.match('x = [[y]]', '%[(%[?)(.-)%]%1%]')",
        "string.match('a,b;c', '[,;]')",
        "string.match('A-z', '[%a-]+')",
        "string.match('0x1F', '^0[xX](%x+)$')",
        "string.match('abc', '[^a]+')",
        "string.match('a]b', '[]]')",
        "string.match('abc', 'a*?')",
        "string.match('aaab', 'a-b')",
        "string.match('end', 'd$')",
        "string.match('a$b', 'a$b')",
        "string.match('\\0x', '%z')",
        "string.gsub('hello world', 'o', '0')",
        "string.gsub('hello world', '(%w+)', '<%1>')",
        "string.gsub('hello world', '%w+', '%0 %0', 1)",
        "string.gsub('abc', '', '-')",
        "string.gsub('hello', '^h', 'H')",
        "string.gsub('$name is $age', '%$(%w+)', {name = 'Ann', age = 7})",
        "string.gsub('1 2 3', '%d', function(d) return d * 2 end)",
        "string.gsub('a b', '%w', function() return false end)",
        "string.gsub('100%', '%%', ' percent')",
        "string.gsub('x', 'x', '%2')",
        "string.gsub('x', 'x', {x = {}})",
        "string.gsub('x', 'x', true)",
        "string.find('a', '%')",
        "string.find('a', '[a')",
        "string.find('a', '(a')",
        "string.find('a', 'a)')",
        "string.find('a', '%1')",
        "string.find('a', '%b')",
        "string.find('a', '%fa')",
        "(function() local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do "
        "t[#t + 1] = k .. v end return table.concat(t, ' ') end)()",
        "(function() local t = {} for w in ('one two  three'):gmatch('%a+') do t[#t + 1] = w "
        "end return table.concat(t, '|') end)()",
        "(function() local n = 0 for w in ('abc'):gmatch('') do n = n + 1 end return n end)()",
        "('a,b,,c'):gsub(',', ';')",
    };
    lua_State* host = luaL_newstate();
    ASSERT_NE(nullptr, host);
    luaL_openlibs(host);
    auto results = [](lua_State* L, const std::string& call) {
        const std::string code = "local r = {pcall(function() return " + call +
                                 " end)} for i = 1, #r do r[i] = type(r[i]) .. ':' .. "
                                 "(type(r[i]) == 'string' and r[i]:gsub('^.-:%d+: ', '') or "
                                 "type(r[i]) == 'number' and string.format('%.14g', r[i]) or "
                                 "type(r[i]) == 'boolean' and (r[i] and 'true' or 'false') or "
                                 "'') end return table.concat(r, ',', 1, #r)";
        if (luaL_dostring(L, code.c_str()) != 0)
            return std::string("load: ") + lua_tostring(L, -1);
        std::string out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(nil)";
        lua_settop(L, 0);
        return out;
    };
    for (const char* call : calls) {
        const std::string want = results(host, call);
        hm_lua_lock(L_);
        const std::string got = results(L_, call);
        hm_lua_unlock(L_);
        EXPECT_EQ(want, got) << call;
    }
    lua_close(host);
}

// ---- containment: each probe ends as a Lua error or a stopped script, the process stays sound --

// Open descriptors of this process.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Resident memory of this process in bytes.
size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A userdata whose finalizer raises, as the global "bomb": no script can make one any more
// (newproxy is gone, the file metatable is locked), but the engine's collections must hold
// against one all the same.
int raise_in_gc(lua_State* L) {
    return luaL_error(L, "finalizer boom");
}

void plant_bomb(lua_State* L) {
    hm_lua_lock(L);
    lua_newuserdata(L, 8);
    lua_newtable(L);
    lua_pushcfunction(L, raise_in_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "bomb");
    hm_lua_unlock(L);
}

struct Probe {
    const char* name;
    const char* body;    // the body of the script's function "probe", called as an action
    const char* expect;  // a text of the log lines the call gives
    void (*setup)(lua_State*) = nullptr;
};

TEST_F(LuaLive, EveryProbeEndsAsALuaErrorOrAStoppedScriptAndTheProcessStaysSound) {
    const std::string channel = "probe_silent_" + std::to_string(getpid());
    const std::string data_before = "bundle data\n";
    const Probe probes[] = {
        {"pattern recursion on the C stack",
         "local ok, err = pcall(string.find, string.rep('a', 2e6), string.rep('a?', 2e6))\n"
         "hme.log(0, 'PROBE ' .. tostring(ok) .. ' ' .. tostring(err))",
         "PROBE false pattern too complex"},
        {"pattern backtracking in one C call", "return string.find(string.rep('a', 300000), '.-b')",
         "Lua: script stopped, it ran more than"},
        {"pattern backtracking caught and retried",
         "local s = string.rep('a', 300000)\n"
         "while true do pcall(string.match, s, '(.-)(.-)b') end",
         "script stopped: it ran too long in one call"},
        {"finalizer error in the engine's collection",
         "bomb = nil collectgarbage('stop')\n"
         "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 4096) .. i end",
         "Lua: script stopped, its collection failed:", plant_bomb},
        {"a finalizer of the script's own", "local p = newproxy(true)",
         "attempt to call global 'newproxy' (a nil value)"},
        {"a finalizer on the file metatable",
         "local f = io.open('data.txt') getmetatable(f).__gc = function() error('x') end",
         "attempt to index a string value"},
        {"writing the bundle", "hme.log(0, 'PROBE ' .. select(2, io.open('data.txt', 'wb')))",
         "PROBE data.txt: scripts open files for reading only"},
        {"appending to a drive",
         "hme.log(0, 'PROBE ' .. select(2, io.open('cfg:/apps.xml', 'a+')))",
         "PROBE cfg:/apps.xml: scripts open files for reading only"},
        {"holding every descriptor",
         "held = {} for i = 1, 100000 do local f, e = io.open('data.txt')\n"
         "  if not f then hme.log(0, 'PROBE ' .. #held .. ' ' .. e) break end held[i] = f end",
         "PROBE 16 data.txt: too many open files (a script holds at most 16)"},
        {"holding every descriptor past a replaced pairs",
         "held = nil collectgarbage('collect')\n"
         "local saved = pairs pairs = function() return function() end end\n"
         "local h = {} for i = 1, 1000 do local f, e = io.open('data.txt')\n"
         "  if not f then hme.log(0, 'PROBE ' .. #h .. ' ' .. e) break end h[i] = f end\n"
         "pairs = saved for _, f in ipairs(h) do f:close() end",
         "PROBE 16 data.txt: too many open files"},
        {"descriptors come back", "held = nil local f = assert(io.open('data.txt')) f:close()",
         "Lua: [probe]"},
        {"a temporary file", "io.tmpfile()", "attempt to call field 'tmpfile' (a nil value)"},
        {"a channel nobody writes, on the engine loop",
         "hme.log(0, 'PROBE ' .. tostring(hme.receive_event(PROBE_CHANNEL)))",
         "Problem receiving data on channel"},
        {"engine memory through variables",
         "local s = string.rep('v', 1e6) for i = 1, 1e4 do hme.set_value('hog.v' .. i, s) end",
         "Lua: script stopped, it makes the engine hold more than"},
        {"engine memory through clones",
         "for i = 1, 1e5 do hme.clone_control('L.T', 'hogclone' .. i, 'L') end",
         "script stopped: it makes the engine hold too much memory"},
        {"timers without end", "for i = 1, 1e5 do hme.timer_set_timeout(function() end, 1e9) end",
         "script stopped: it holds too many timers"},
        {"threads without end",
         "for i = 1, 100 do hme.thread_create(function()\n"
         "  local t = hme.mstime() while hme.mstime() - t < 300 do end end) end",
         "script stopped: it runs too many threads"},
        {"the terminal", "print('on the terminal')",
         "attempt to call global 'print' (a nil value)"},
        {"standard input", "io.read('*l')", "attempt to call field 'read' (a nil value)"},
        {"a forged log line", "hme.log(0, 'PROBE one\\n0 0 tMain forged: line')",
         "PROBE one 0 0 tMain forged: line"},
        {"heap addresses", "hme.log(0, 'PROBE ' .. tostring({}) .. ' ' .. tostring(print))",
         "PROBE table nil"},
    };
    run("PROBE_CHANNEL = '" + channel + "'");
    hme_io_t* silent = hme_io_open(channel.c_str(), HME_IO_READER);
    ASSERT_NE(nullptr, silent);
    const int fds = open_descriptors();
    const size_t resident = resident_bytes();
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        if (p.setup)
            p.setup(L_);
        run(std::string("function probe() ") + p.body + " end");
        put("which", "1s0", "probe", sizeof "probe");
        const size_t before = log_.lines().size();
        const auto started = std::chrono::steady_clock::now();
        loop_->send("L.B", "run");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(60));
        const std::vector<std::string> lines = log_.lines();
        bool said = false;
        for (size_t i = before; i < lines.size(); ++i)
            said |= lines[i].find(p.expect) != std::string::npos;
        EXPECT_TRUE(said) << "no line with: " << p.expect;
        // Sound afterwards: the engine answers, the script's next call runs, nothing written.
        run("hme.set_value('seen.context_control', 'none')");
        loop_->send("L.B", "go");
        EXPECT_EQ("L.B", text("seen.context_control"));
        std::ifstream data(dir_ / "data.txt");
        EXPECT_EQ(data_before, std::string(std::istreambuf_iterator<char>(data), {}));
    }
    // The threads end; what the scripts held goes back with their garbage.
    ASSERT_TRUE(wait_for([] { return hmlua::threads_running() == 0; }, 30000));
    run("collectgarbage('collect')");
    EXPECT_LE(open_descriptors(), fds + 2);
    EXPECT_LT(resident_bytes(), resident + (256u << 20));
    EXPECT_FALSE(fs::exists(dir_ / "scripts" / "x.txt"));
    hme_io_close(silent);
}

class LuaVirtual : public LuaFixture {
  protected:
    void SetUp() override { start(true); }
    void advance(uint64_t ms) {
        ASSERT_TRUE(vtWaitIdle(10000));
        vtAdvance(ms);
        ASSERT_TRUE(vtWaitIdle(10000));
        loop_->drain();
    }
};

// The end waits for a thread still inside the interpreter in the platform layer: the virtual
// clock sees the ending task idle, and the wait lasts until the thread leaves (its 2 s are the
// virtual clock's), not 2 s of the host.
TEST_F(LuaVirtual, EndWaitsForAThreadIdleInTheLayer) {
    hmlua::thread_started();  // a thread inside the interpreter
    loop_.reset();
    hm_application_t* app = app_;
    app_ = nullptr;
    TASK_ID end =
        taskSpawn("r_HMEnd", 128, VX_FP_TASK, 100000, [app] { hm_application_free(app); });
    ASSERT_NE(nullptr, end);
    EXPECT_TRUE(vtWaitIdle(10000));
    EXPECT_NE(nullptr, hm_lua_state()) << "the end did not wait for the thread";
    hmlua::thread_ended();
    EXPECT_EQ(OK, taskWait(end, 10000));
    EXPECT_EQ(nullptr, hm_lua_state());
    EXPECT_FALSE(log_.contains("script threads still running at the end"));
}

// A task waiting for the script lock, whose holder waits in the platform layer, counts as idle
// for the virtual clock: time can go on and free the holder.
TEST_F(LuaVirtual, ATaskWaitingForTheScriptLockIsIdle) {
    SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_NE(nullptr, release);
    std::atomic<bool> held{false}, second{false};
    TASK_ID holder = taskSpawn("r_LuaHold", 128, VX_FP_TASK, 100000, [&] {
        hm_lua_lock(L_);
        held = true;
        (void)semTake(release, WAIT_FOREVER);
        hm_lua_unlock(L_);
    });
    ASSERT_NE(nullptr, holder);
    ASSERT_TRUE(test_wait::waitUntil([&] { return held.load(); }, 10000, 5));
    TASK_ID waiter = taskSpawn("r_LuaWait", 128, VX_FP_TASK, 100000, [&] {
        hm_lua_lock(L_);
        second = true;
        hm_lua_unlock(L_);
    });
    ASSERT_NE(nullptr, waiter);
    EXPECT_TRUE(vtWaitIdle(3000));
    EXPECT_FALSE(second.load());
    EXPECT_EQ(OK, semGive(release));
    EXPECT_EQ(OK, taskWait(holder, 10000));
    EXPECT_EQ(OK, taskWait(waiter, 10000));
    EXPECT_TRUE(second.load());
    semDelete(release);
}

TEST_F(LuaVirtual, TimersCallUntilClearedAndTimeoutsOnce) {
    run("calls = 0\n"
        "tid = hme.timer_set_interval(function()\n"
        "  calls = calls + 1\n"
        "  hme.set_value('t.calls', calls)\n"
        "  if calls == 10 then hme.timer_clear_interval(tid) end\n"
        "end, 50)\n"
        "once = hme.timer_set_timeout(function() hme.set_value('t.once', 1) end, 100)\n"
        "hme.timer_set_timeout(function() end, 0)");
    EXPECT_TRUE(log_.contains("Timeout interval must be > 0"));
    for (int i = 0; i < 14; ++i)
        advance(50);
    EXPECT_EQ(10, number("t.calls"));
    EXPECT_EQ(1, number("t.once"));
    run("hme.timer_clear_timeout(once)");
    EXPECT_TRUE(log_.contains("Invalid or expired timer provided to clear"));
}

// A script that runs for good or takes all memory is ended; the engine and the next call go on.
TEST_F(LuaVirtual, ScriptsPastTheirInstructionOrMemoryBudgetAreEnded) {
    run("function spin() while true do end end\n"
        "function stubborn() while true do pcall(function() while true do end end) end end\n"
        "function hog()\n"
        "  collectgarbage('stop')\n"
        "  hog_table = {}\n"
        "  for i = 1, 1e9 do hog_table[i] = string.rep('x', 4096) .. i end\n"
        "end\n"
        "hme.timer_set_timeout(spin, 10)\n"
        "hme.timer_set_timeout(stubborn, 20)");
    advance(10);
    EXPECT_TRUE(log_.contains("Lua: script stopped, it ran more than"));
    EXPECT_TRUE(log_.contains("Problem with timer callback"));
    advance(10);
    EXPECT_EQ(2, [&] {
        int n = 0;
        for (const std::string& l : log_.lines())
            n += l.find("Problem with timer callback") != std::string::npos;
        return n;
    }());
    put("which", "1s0", "hog", sizeof "hog");
    loop_->send("L.B", "run");
    EXPECT_TRUE(log_.contains("Lua: script stopped, it needs more than"));
    EXPECT_TRUE(log_.contains("LUA script failure (entry function: hog): not enough memory"));
    // The engine and the interpreter run on; the memory of the ended script comes back once it
    // lets go of it.
    run("hog_table = nil collectgarbage('collect') hme.set_value('after.limits', #string.rep('y', "
        "1000000))");
    EXPECT_EQ(1000000, number("after.limits"));
    loop_->send("L.B", "go");
    EXPECT_EQ("L.B", text("seen.context_control"));
}

TEST_F(LuaVirtual, LuaTweenDrivesAnAnimationAndItsCompletionCallback) {
    run("hme.animation_create_tween('half', function(t, b, c, d) return b + c * t / d / 2 end)\n"
        "hme.animation_create_tween('bad', function(t, b, c, d) error('boom') end)\n"
        "hme.animation_create_tween('half', function() end)\n"
        "name0 = hme.animation_create(50, true, function(id) hme.set_value('anim.done', 1) end)\n"
        "name1 = hme.animation_create(50)\n"
        "hme.set_value('anim.names', name0 .. ',' .. name1)\n"
        "hme.set_value('pos', 0)\n"
        "hme.animation_add_step(name0, {key = 'pos', from = '0', to = '100', duration = '200'})\n"
        "hme.animation_trigger(name0)");
    EXPECT_TRUE(log_.contains("Animation tween already exists"));
    EXPECT_EQ("0,1", text("anim.names"));
    for (int i = 0; i < 10; ++i)
        advance(50);
    EXPECT_EQ(100, number("pos"));
    EXPECT_EQ(1, number("anim.done"));
    hm_tween_t* half = app_->managers->model->tween_get("half");
    ASSERT_NE(nullptr, half);
    EXPECT_FLOAT_EQ(25.0f, half->fn(100, 0, 100, 200, half->data));
    hm_tween_t* bad = app_->managers->model->tween_get("bad");
    ASSERT_NE(nullptr, bad);
    EXPECT_FLOAT_EQ(100.0f, bad->fn(100, 0, 100, 200, bad->data));  // an error gives c
    EXPECT_TRUE(log_.contains("Problem with tween callback"));
}

TEST(LuaStart, AScriptThatFailsToLoadFailsTheStart) {
    fs::path dir = fs::temp_directory_path() / ("hm_lua_bad_" + std::to_string(getpid()));
    fs::create_directories(dir / "scripts");
    write(dir / "scripts" / "broken.lua", "this is not lua");
    fs::path old = fs::current_path();
    fs::current_path(dir);
    std::vector<std::string> lines;
    hm_application_t* app = hmf_lua_create(build, {});
    if (app)
        hm_application_free(app);
    hm_application_set_plugins(nullptr);
    fs::current_path(old);
    fs::remove_all(dir);
    EXPECT_EQ(nullptr, app);
    EXPECT_EQ(nullptr, hm_lua_state());
}

}  // namespace

// The data manager's own format texts are converted into without reading them again: every
// number and boolean lands as it does through a copy of the same text, read the general way.
TEST(LuaConvert, TheDataManagersFormatsTakeNumbersAsAnyCopyOfTheirText) {
    const hmlua::scalar values[] = {
        {false, 0},
        {false, 1},
        {false, -1},
        {false, 255},
        {false, 256},
        {false, 65535},
        {false, -32769},
        {false, 2147483648.0},
        {false, -2147483649.0},
        {false, 1099511627776.0},
        {false, 1.5},
        {false, -2.25},
        {false, 1e10},
        {false, -7.9},
        {true, 1},
        {true, 0},
    };
    for (int i = 0; i < 10; ++i) {
        const char* own = hm_data_type_format(i);
        const std::string copy = own;
        for (const hmlua::scalar& v : values) {
            for (uint32_t capacity : {8u, 2u}) {
                unsigned char fast[8] = {}, general[8] = {};
                const int32_t n = hmlua::scalar_into(own, v, fast, capacity);
                EXPECT_EQ(hmlua::scalar_into(copy.c_str(), v, general, capacity), n)
                    << own << " " << v.number << " in " << capacity;
                EXPECT_EQ(0, memcmp(fast, general, sizeof fast)) << own << " " << v.number;
            }
        }
    }
}
