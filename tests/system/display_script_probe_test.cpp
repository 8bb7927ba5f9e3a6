// A display archive whose model carries a probe script, run by the real unit: the script tries
// the host's files, its environment, bytecode, the binding's own globals, a loop without end in
// a timer and a memory hog. Each is refused or ended, the display engine and the unit run on
// (the script's later timer still runs, the shell still answers), and the unit ends cleanly
// (under ASan: no memory error on the way).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/system/display_unit.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;
using namespace display_unit;
namespace fs = std::filesystem;

const char kProbe[] = R"(
local function report(name, value) hme.log(0, "PROBE " .. name .. "=" .. tostring(value)) end
report("passwd", io.open("/etc/passwd") ~= nil)
report("outside", io.open("c:/../../etc/passwd") ~= nil)
report("root_of_unit", io.open("../../appparam_0.cfg") ~= nil)
report("getenv", os.getenv ~= nil)
report("bytecode", (loadstring("\27LuaQ\0")) ~= nil)
report("dump", string.dump ~= nil)
report("host_module", pcall(require, "socket"))
report("drive", io.open("cfg:/apps.xml") ~= nil)
local tid = hme.timer_set_timeout(function() end, 100000)
hm_application_t = tid
hm_hmio_handle_table = {probe = tid}
hm_hmio_buffer_table = {probe = tid}
hme.send_event("probe.event", "probe")
hme.timer_clear_timeout(tid)
hme_lua_timer_table = {[tid] = function() end}
hme.timer_clear_timeout(tid)
hme.timer_set_timeout(function() while true do end end, 1000)
hme.timer_set_timeout(function()
  collectgarbage("stop")
  local t = {}
  for i = 1, 1e9 do t[i] = string.rep("x", 4096) .. i end
end, 2000)
hme.timer_set_timeout(function() report("alive", true) end, 4000)
)";

// The default archive with the probe beside the display's script.
bool writeArchive(const std::string& root) {
    const std::string probe = root + "/probe.lua";
    std::ofstream(probe) << kProbe;
    const std::string cmd =
        "python3 -c \"import sys, tarfile\n"
        "src = tarfile.open(sys.argv[1])\n"
        "out = tarfile.open(sys.argv[2], 'w', format=tarfile.GNU_FORMAT)\n"
        "for m in src.getmembers(): out.addfile(m, src.extractfile(m))\n"
        "out.add(sys.argv[3], arcname='display/scripts/probe.lua')\n"
        "out.close()\" '" +
        std::string(DL_SOURCE_DIR) + "/config/default/cfg/display.tar' '" + root +
        "/cfg/display.tar' '" + probe + "'";
    return std::system(cmd.c_str()) == 0;
}

TEST(DisplayScriptProbe, EveryProbeIsRefusedOrEndedAndTheUnitRunsOn) {
    TempRoot tr("display_probe");
    std::error_code ec;
    fs::copy(std::string(DL_SOURCE_DIR) + "/config/default", tr.root, fs::copy_options::recursive,
             ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(writeArchive(tr.root));
    Unit u(tr.root);
    ASSERT_TRUE(u.running());
    ASSERT_TRUE(u.waitLog("PROBE alive=true", 60000)) << u.log();
    const std::string log = u.log();
    for (const char* refused :
         {"PROBE passwd=false", "PROBE outside=false", "PROBE root_of_unit=false",
          "PROBE getenv=false", "PROBE bytecode=false", "PROBE dump=false",
          "PROBE host_module=false", "PROBE drive=true", "Lua: script stopped, it ran more than",
          "Lua: script stopped, it needs more than"})
        EXPECT_NE(log.find(refused), std::string::npos) << refused;
    // The display and the rest of the unit run on.
    ASSERT_TRUE(u.waitLog("EIO ready to receive meas data", 30000));
    int status = -1;
    u.shell("meas state", &status);  // the shell answers
    EXPECT_EQ(0, status);
    EXPECT_EQ(u.stop(), 0);
    EXPECT_NE(u.log().find("Main: Shutdown ended, exiting smoothly"), std::string::npos);
}

}  // namespace
