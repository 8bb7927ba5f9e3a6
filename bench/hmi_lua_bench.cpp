// The Lua script plug-in: "hma.lua" actions that set 10 variables each, per second, beside a
// native action that sets the same 10 variables through the data manager (the baseline), both
// dispatched by the engine's own event loop in the same program.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/hmi_bench_app.h"
#include "hmi/lua/hm_lua.h"

namespace {

const int kEvents = 20000;

int set_ten(hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
    hm_datamgr_t* dm = ctx->app->managers->data;
    static const char* const keys[10] = {"v0", "v1", "v2", "v3", "v4",
                                         "v5", "v6", "v7", "v8", "v9"};
    static int32_t n = 0;
    ++n;
    for (const char* k : keys) {
        auto* v = static_cast<int32_t*>(malloc(sizeof(int32_t)));
        *v = n;
        dm->set_data(k, v, HM_DATA_POLICY_FREE, nullptr);
    }
    return 0;
}

const char* g_action = "bench.set10";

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

void run(benchmark::State& state, const char* action) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("hmi_lua_bench_" + std::to_string(getpid()));
    fs::create_directories(dir / "scripts");
    std::ofstream(dir / "scripts" / "main.lua")
        << "local n = 0\n"
           "function set10(args)\n"
           "  n = n + 1\n"
           "  hme.set_value('v0', n, 'v1', n, 'v2', n, 'v3', n, 'v4', n,\n"
           "                'v5', n, 'v6', n, 'v7', n, 'v8', n, 'v9', n)\n"
           "end\n";
    fs::path old = fs::current_path();
    fs::current_path(dir);
    static const hm_plugin_entry_t plugins[] = {hme_plugin_script_lua, nullptr};
    hm_application_set_plugins(plugins);
    g_action = action;
    uint64_t actions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hm_application_t* app = hmi_bench::make_app(build);
        if (!app) {
            state.SkipWithError("no application");
            break;
        }
        app->managers->action->add_action("bench.set10", set_ten, nullptr);
        hm_iomgr_t* io = app->managers->io;
        for (int i = 0; i < kEvents; ++i) {
            _hm_event ev{"tick", nullptr, nullptr, 0, 0, nullptr};
            io->queue_event(&ev);
        }
        _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
        io->queue_event(&quit);
        state.ResumeTiming();
        hm_application_run(app);
        state.PauseTiming();
        int32_t* v = static_cast<int32_t*>(app->managers->data->get_data("v9", nullptr));
        if (!v || *v < kEvents)
            state.SkipWithError("not every action ran");
        actions += kEvents;
        hm_application_free(app);
        state.ResumeTiming();
    }
    hm_application_set_plugins(nullptr);
    fs::current_path(old);
    fs::remove_all(dir);
    state.SetItemsProcessed(static_cast<int64_t>(actions));
}

void BM_LuaActionSetsTenVariables(benchmark::State& state) {
    run(state, "hma.lua");
}
void BM_NativeActionSetsTenVariables(benchmark::State& state) {
    run(state, "bench.set10");
}
BENCHMARK(BM_NativeActionSetsTenVariables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaActionSetsTenVariables)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
