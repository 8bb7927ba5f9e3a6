// Display scripts on arbitrary source: each input is the one script of a model bundle, loaded by
// the script plug-in into a fresh engine application (with the interpreter's limits and
// restrictions), and one event then runs its global function "on_event" through "hma.lua". No
// input may crash, leak, corrupt memory or end the process: a script that loops or takes all
// memory is ended by the limits, and a refused script only fails the application's start.
// The functions that wait without end (a receive on a channel nobody sends to, a thread that may
// outlive the input) are taken out before the input runs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_unit.h"
#include "hmi/hm_application.h"
#include "tests/hmi/hm_lua_bundle.h"

namespace {

namespace fs = std::filesystem;

const char kPrelude[] = "hme.receive_event = nil hme.thread_create = nil hme.touch = nil\n";

int build(hm_application_t* app) {
    hm_layer_t* layer = nullptr;
    hm_control_t* button = hmf_lua_button(app, &layer);
    hmf_show_layer(app, layer);
    hmf_action(button, "hma.lua", "fuzz", {{"script", "on_event"}, {"value", "7"}});
    return 0;
}

// The bundle folder beside the unit root; the working directory, as for a model of its own.
const fs::path& bundle() {
    static const fs::path dir = [] {
        fs::path d = fs::path(fuzzUnit()).parent_path() / "lua_bundle";
        fs::create_directories(d / "scripts");
        fs::current_path(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(bundle() / "scripts" / "fuzz.lua", std::ios::binary | std::ios::trunc);
        out << kPrelude;
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    hm_application_t* app = hmf_lua_create(build);
    if (app) {
        {
            HmfLoop loop(app);
            loop.send("L.B", "fuzz");
        }
        hm_application_free(app);
    }
    hm_application_set_plugins(nullptr);
    fuzzDrainLog();
    return 0;
}
