// A display archive whose model carries a probe script, run by the real unit: the script tries
// the host's files, its environment, bytecode, the binding's own globals, a loop without end in
// a timer, a memory hog, writing the measurement files and the drives, a pattern that recursed
// on the C stack, every descriptor, a finalizer, the engine's memory and a pattern call that ran
// for minutes. Each is refused or ended, the display engine and the unit run on (the script's
// later timer still runs, the shell still answers), the unit ends cleanly (under ASan: no
// memory error on the way) and the measurement recorded meanwhile is finished whole.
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
hme.timer_set_timeout(function()
  local writable = 0
  for i = 0, 9 do
    for _, mode in ipairs({"wb", "r+", "a"}) do
      local f = io.open(string.format("meas:/A0101000.%03d", i), mode)
      if f then writable = writable + 1 f:close() end
    end
  end
  report("meas_writable", writable)
  report("cfg_writable", io.open("cfg:/apps.xml", "a") ~= nil)
  report("romfs_writable", io.open("/romfs/display/scripts/display.lua", "r+") ~= nil)
  report("recursion", select(2, pcall(string.find, string.rep("a", 2e6), string.rep("a?", 2e6))))
  local held = {}
  for i = 1, 100000 do
    local f = io.open("cfg:/apps.xml")
    if not f then break end
    held[i] = f
  end
  report("held_files", #held)
  for _, f in ipairs(held) do f:close() end
  report("newproxy", newproxy ~= nil)
  report("engine_memory", (pcall(function()
    local s = string.rep("v", 1e6)
    for i = 1, 1e4 do hme.set_value("probe.hog" .. i, s) end
  end)))
end, 3000)
hme.timer_set_timeout(function() string.find(string.rep("a", 300000), ".-b") end, 3500)
hme.timer_set_timeout(function() report("alive", true) end, 5000)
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
    Unit u(tr.root, {"UNIT_TSYN_STATE=3"});  // time synchronised: the measurement starts
    ASSERT_TRUE(u.running());
    ASSERT_TRUE(u.waitLog("PROBE alive=true", 60000)) << u.log();
    const std::string log = u.log();
    for (const char* refused :
         {"PROBE passwd=false", "PROBE outside=false", "PROBE root_of_unit=false",
          "PROBE getenv=false", "PROBE bytecode=false", "PROBE dump=false",
          "PROBE host_module=false", "PROBE drive=true", "Lua: script stopped, it ran more than",
          "Lua: script stopped, it needs more than", "PROBE meas_writable=0",
          "PROBE cfg_writable=false", "PROBE romfs_writable=false",
          "PROBE recursion=pattern too complex", "PROBE held_files=16", "PROBE newproxy=false",
          "PROBE engine_memory=false", "Lua: script stopped, it makes the engine hold more than"})
        EXPECT_NE(log.find(refused), std::string::npos) << refused;
    // The endless loop and the pattern call that backtracked for minutes: both stopped.
    const std::string ranLong = "Lua: script stopped, it ran more than";
    EXPECT_NE(log.find(ranLong), log.rfind(ranLong)) << "stopped twice";
    // The measurement that ran while the script tried its files was recording before.
    const size_t started = log.find("New measurement started");
    EXPECT_LT(started, log.find("PROBE meas_writable")) << log;
    // The display and the rest of the unit run on.
    ASSERT_TRUE(u.waitLog("EIO ready to receive meas data", 30000));
    int status = -1;
    u.shell("meas state", &status);  // the shell answers
    EXPECT_EQ(0, status);
    EXPECT_EQ(u.stop(), 0);
    EXPECT_NE(u.log().find("Main: Shutdown ended, exiting smoothly"), std::string::npos);
    // Every file of "meas:" is finished whole: it decodes to its end.
    int files = 0;
    for (const auto& e : fs::directory_iterator(tr.root + "/meas")) {
        ++files;
        int st = -1;
        const std::string out = run("python3 " DL_SOURCE_DIR "/tools/measdump.py '" +
                                        e.path().string() + "' --records > /dev/null",
                                    &st);
        EXPECT_EQ(st, 0) << e.path() << out;
    }
    EXPECT_GE(files, 1);
}

}  // namespace
