// The Lua script plug-in: an event action "hma.lua" into a script function that sets 10
// variables, measured from the queued event through the engine's event loop, against plain
// Lua 5.1 (the system's liblua5.1, a bare luaL_newstate) running the same function from the C
// API, called the way the action calls it (function, argument table, second argument), with a
// "hme.set_value" of its own that stores each pair into a typed slot found by its name.
//
// BM_LuaActionVsPlainLua: in each round, kEvents actions through the engine, then kEvents calls
// of plain Lua, then kEvents native actions that set the same 10 variables through the data
// manager (the engine's own floor of dispatch and stores), then kEvents calls of plain Lua whose
// argument table holds what the action's holds for this event (its argument and context fields);
// the four interleaved in every round so that a busy host slows them alike. Reported: the median
// µs per call of each, the median of the per-round ratios engine / plain Lua with its spread
// (10th and 90th percentiles; "ratio_args": against the plain call with the same table), and
// the host's load average over the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "bench/bench_main.h"
#include "bench/bench_stats.h"
#include "bench/hmi_bench_app.h"
#include "hmi/lua/hm_lua.h"

namespace {

const int kEvents = 5000;
const int kRounds = 40;

const char kScript[] =
    "local n = 0\n"
    "function set10(args)\n"
    "  n = n + 1\n"
    "  hme.set_value('v0', n, 'v1', n, 'v2', n, 'v3', n, 'v4', n,\n"
    "                'v5', n, 'v6', n, 'v7', n, 'v8', n, 'v9', n)\n"
    "end\n";

// ---- the engine ----------------------------------------------------------------------------

int32_t g_native_count = 0;

int set_ten(hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
    hm_datamgr_t* dm = ctx->app->managers->data;
    static const char* const keys[10] = {"v0", "v1", "v2", "v3", "v4",
                                         "v5", "v6", "v7", "v8", "v9"};
    const int32_t n = ++g_native_count;
    for (const char* k : keys) {
        auto* v = static_cast<int32_t*>(malloc(sizeof(int32_t)));
        *v = n;
        dm->set_data(k, v, HM_DATA_POLICY_FREE, nullptr);
    }
    return 0;
}

const char* g_action = "hma.lua";

int build(hm_application_t* app, int, const char*) {
    hm_application_set_attributes(app, 800, 480, 0);
    hm_screen_t* s = hm_screen_create("S", app, 1);
    hmi_bench::current_screen() = s;
    hm_application_add_screen(app, s);
    hm_arg_map* args = hm_arg_map_create(1);
    hm_arg_map_set(args, "script", strdup("set10"));
    hm_object_add_action(app, hm_action_create(nullptr, g_action, args, "tick"));
    for (int i = 0; i < 10; ++i) {
        std::string k = "v" + std::to_string(i);
        app->managers->data->create_data_entry(k.c_str(), "4s1", HM_DATA_OWNED, nullptr);
    }
    return 0;
}

// kEvents "tick" events through a fresh application whose action is `action`: the µs of the
// run (the application made and freed outside it), or a negative value when not every action
// ran.
double engine_round(const char* action) {
    g_action = action;
    hm_application_t* app = hmi_bench::make_app(build);
    if (!app)
        return -1;
    app->managers->action->add_action("bench.set10", set_ten, nullptr);
    hm_iomgr_t* io = app->managers->io;
    g_native_count = 0;
    for (int i = 0; i < kEvents; ++i) {
        _hm_event ev{"tick", nullptr, nullptr, 0, 0, nullptr};
        io->queue_event(&ev);
    }
    _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
    io->queue_event(&quit);
    const auto t0 = std::chrono::steady_clock::now();
    hm_application_run(app);
    const auto t1 = std::chrono::steady_clock::now();
    auto* v = static_cast<int32_t*>(app->managers->data->get_data("v9", nullptr));
    const bool all = v && *v == kEvents;
    hm_application_free(app);
    return all ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1;
}

// ---- plain Lua 5.1 -------------------------------------------------------------------------

struct plain_vars {
    std::unordered_map<std::string_view, int32_t> slots;
};

int plain_set_value(lua_State* L) {
    auto* vars = static_cast<plain_vars*>(lua_touserdata(L, lua_upvalueindex(1)));
    const int n = lua_gettop(L);
    for (int i = 1; i + 1 <= n; i += 2) {
        size_t len = 0;
        const char* key = lua_tolstring(L, i, &len);
        auto it = key ? vars->slots.find(std::string_view(key, len)) : vars->slots.end();
        if (it != vars->slots.end())
            it->second = static_cast<int32_t>(lua_tointeger(L, i + 1));
    }
    return 0;
}

struct plain_lua {
    lua_State* L = nullptr;
    plain_vars vars;
    plain_lua() {
        for (int i = 0; i < 10; ++i)
            vars.slots.emplace(kKeys[i], 0);
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_newtable(L);
        lua_pushlightuserdata(L, &vars);
        lua_pushcclosure(L, plain_set_value, 1);
        lua_setfield(L, -2, "set_value");
        lua_setglobal(L, "hme");
        if (luaL_loadbuffer(L, kScript, sizeof kScript - 1, "main") != 0 ||
            lua_pcall(L, 0, 0, 0) != 0) {
            lua_close(L);
            L = nullptr;
        }
    }
    ~plain_lua() {
        if (L)
            lua_close(L);
    }
    // kEvents calls as the action makes them: the µs, or a negative value when one failed.
    // with_fields: the argument table holds the fields the action sets for a "tick" on screen
    // "S" without a control (its argument "script" and the context), else it is empty.
    double round(bool with_fields) {
        const int32_t before = vars.slots["v9"];
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i) {
            lua_getglobal(L, "set10");
            if (with_fields)
                push_action_fields();
            else
                lua_newtable(L);
            lua_pushstring(L, "DEPRECATED: Use table keys instead");
            if (lua_pcall(L, 2, 0, 0) != 0)
                return -1;
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (vars.slots["v9"] - before != kEvents)
            return -1;
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
    void push_action_fields() {
        static const char* const kFields[][2] = {{"script", "set10"},
                                                 {"context_app", ""},
                                                 {"context_screen", "S"},
                                                 {"context_target", "context_screen"},
                                                 {"context_event", "tick"}};
        lua_createtable(L, 0, 7);
        for (const auto& f : kFields) {
            lua_pushstring(L, f[1]);
            lua_setfield(L, -2, f[0]);
        }
        lua_newtable(L);
        lua_setfield(L, -2, "context_event_data");
    }
    static constexpr const char* kKeys[10] = {"v0", "v1", "v2", "v3", "v4",
                                              "v5", "v6", "v7", "v8", "v9"};
};

void BM_LuaActionVsPlainLua(benchmark::State& state) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("hmi_lua_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "scripts");
    std::ofstream(dir / "scripts" / "main.lua") << kScript;
    fs::path old = fs::current_path();
    fs::current_path(dir);
    static const hm_plugin_entry_t plugins[] = {hme_plugin_script_lua, nullptr};
    hm_application_set_plugins(plugins);
    plain_lua plain;
    std::vector<double> ours, theirs, theirs_args, native, ratio, ratio_args, load;
    for (auto _ : state) {
        if (!plain.L) {
            state.SkipWithError("plain Lua did not load the script");
            break;
        }
        const double e = engine_round("hma.lua");
        const double p = plain.round(false);
        const double n = engine_round("bench.set10");
        const double pa = plain.round(true);
        if (e < 0 || n < 0 || p < 0 || pa < 0) {
            state.SkipWithError("not every action ran");
            break;
        }
        ours.push_back(e / kEvents);
        theirs.push_back(p / kEvents);
        theirs_args.push_back(pa / kEvents);
        native.push_back(n / kEvents);
        ratio.push_back(e / p);
        ratio_args.push_back(e / pa);
        load.push_back(benchLoadAverage());
    }
    hm_application_set_plugins(nullptr);
    fs::current_path(old);
    fs::remove_all(dir);
    if (ratio.empty())
        return;
    state.counters["lua_action_us"] = benchPercentile(ours, 0.5);
    state.counters["plain_lua_us"] = benchPercentile(theirs, 0.5);
    state.counters["native_action_us"] = benchPercentile(native, 0.5);
    state.counters["plain_lua_args_us"] = benchPercentile(theirs_args, 0.5);
    state.counters["ratio_args"] = benchPercentile(ratio_args, 0.5);
    state.counters["ratio_args_p10"] = benchPercentile(ratio_args, 0.1);
    state.counters["ratio_args_p90"] = benchPercentile(ratio_args, 0.9);
    benchRatioCounters(state, ratio, load);
}
BENCHMARK(BM_LuaActionVsPlainLua)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_FAILING_MAIN()
