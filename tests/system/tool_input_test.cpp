// The configuration tools on input they cannot take: one message naming the file and line, exit
// status 1, no traceback, and no output file (not even an empty or half-written one).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

// The single quotes keep the script path one shell word even if the source folder's name has
// spaces; callers append the arguments after it, unquoted.
std::string tool(const std::string& name) {
    return "python3 '" + std::string(DL_SOURCE_DIR) + "/tools/" + name + "'";
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk before a tool is run.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

struct Case {
    const char* name;
    const char* input;      // written to <dir>/in
    std::string arguments;  // {in}, {out} and {dir} replaced
    // Starts with the input's own file name, because the check puts only "<dir>/" in front: "in:2:
    // " is searched for as "<dir>/in:2: ". It may be just the beginning of the message.
    std::string says;       // expected in the message, after "<tool>: <dir>/in:"
    // nullptr where the tool's target is the dataset copy, which exists before the run.
    const char* output;     // a file that must not exist afterwards (relative to dir)
};

// With dir "/tmp/x", "{in} -o {out}" becomes "/tmp/x/in -o /tmp/x/out".
std::string expand(std::string s, const std::string& dir) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", dir + "/in"},
                                     {"{out}", dir + "/out"},
                                     {"{dir}", dir}}) {
        // Each search starts again at the front of the string, so a value that contained its own
        // key would never let the loop end.
        for (size_t p; (p = s.find(key)) != std::string::npos;)
            s.replace(p, key.size(), value);
    }
    return s;
}

TEST(ToolInput, BadInputGivesFileLineAndStatusAndWritesNothing) {
    const std::string dataset = std::string(DL_SOURCE_DIR) + "/config/default/dataset.bin";
    const Case cases[] = {
        {"awm_chain bad JSON", "{\"records\": [\n  {\"type\": \"hysteresis\",}\n]}\n",
         tool("awm_chain.py") + " write {dir}/ds.bin {in}", "in:2: ", nullptr},
        {"awm_chain unknown variable name",
         "{\"records\": [\n  {\"type\": \"hysteresis\",\n"
         "   \"input\": {\"name\": \"nosuch_variable\"}}\n]}\n",
         tool("awm_chain.py") + " write {dir}/ds.bin {in}",
         "in:2: record 0 (hysteresis): no variable 'nosuch_variable' in the calibration layout",
         nullptr},
        {"awm_chain unknown type",
         "{\"records\": [\n  {\"type\": \"hysteresis\"},\n"
         "  {\"type\": \"nosuch\"}\n]}\n",
         tool("awm_chain.py") + " write {dir}/ds.bin {in}",
         "in:3: record 1 (nosuch): unknown type 'nosuch'", nullptr},
        {"mktracks non-numeric field", "# id lat lon length\n7 48.2 11.6 3000\n8 48.3 east 2500\n",
         tool("mktracks.py") + " {in} -o {out}", "in:3: expected: id latitude longitude length",
         "out"},
        {"mkmeascfg hex-string address",
         "{\"blocks\": [{\"name\": \"b\",\n  \"seqs\": [{\"A\": 1, \"B\": 4,\n"
         "    \"adrs\": [\"0x2C400000\"]}]}]}\n",
         tool("mkmeascfg.py") + " {in} {out}", "in:3: address \"0x2C400000\" is no number", "out"},
        {"dispcfg unknown keyword", "page 1 000000\nbogus 1 2 3\n",
         tool("dispcfg.py") + " {in} {out} {dir}/romfs/display", "in:2: unknown keyword bogus",
         "out"},
        {"dispcfg colour that is no number", "page 1 Main\n",
         tool("dispcfg.py") + " {in} {out} {dir}/romfs/display", "in:1: cannot read this line",
         "out"},
        {"meascfg unknown channel", "pid 1\nblock A R10ms ana01\nblock B R1s ana99\n",
         tool("meascfg.py") + " {in} {out}", "in:3: no variable ana99 in the calibration layout",
         "out"},
        {"meascfg array without index", "block C R10ms memory_canin\n",
         tool("meascfg.py") + " {in} {out}",
         "in:1: memory_canin is an array of 1000: name an element, memory_canin[0]", "out"},
        {"meascfg element beyond the array", "block C R10ms memory_canin[1000]\n",
         tool("meascfg.py") + " {in} {out}", "in:1: memory_canin[1000]: memory_canin has 1000",
         "out"},
        {"meascfg unknown raster", "block A R3ms ana01\n", tool("meascfg.py") + " {in} {out}",
         "in:1: raster R3ms is none of R1ms", "out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that an output left by one tool cannot fail the next
        // case.
        const TempRoot temp("dl_toolinput");
        const std::string dir = temp.parent;
        // With an empty dir the paths below would become "/ds.bin" and "/in" in the root of the
        // file system.
        ASSERT_FALSE(dir.empty());
        std::filesystem::copy_file(dataset, dir + "/ds.bin");
        writeText(dir + "/in", c.input);
        // Neither 0 nor 1, so a status that was never set cannot pass.
        int status = -1;
        const std::string out = run(expand(c.arguments, dir), &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(dir + "/" + c.says), std::string::npos) << out;
        // An uncaught Python exception also exits with status 1, so the status alone would not
        // tell it from a proper message.
        EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
        if (c.output != nullptr) {
            EXPECT_FALSE(std::filesystem::exists(dir + "/" + c.output));
        }
        // The dispcfg cases name romfs/display as their folder; a refused input must not leave
        // even its parent behind.
        EXPECT_FALSE(std::filesystem::exists(dir + "/romfs"));
    }
}

// caldata set writes elements in the object's type and refuses, leaving the file as it was, a
// value the type cannot hold, a text object and more values than elements.
TEST(ToolInput, CaldataSetWritesInTheObjectsTypeOrNothing) {
    const TempRoot temp("dl_toolinput");
    const std::string ds = temp.parent + "/ds.bin";
    std::filesystem::copy_file(std::string(DL_SOURCE_DIR) + "/config/default/dataset.bin", ds);
    const std::string caldata = "'" + std::string(DL_BINARY_DIR) + "/tools/caldata' ";
    int status = -1;
    // The pipe ends in cut, so status is that of cut and a failed get shows only in the text. The
    // cut keeps 60 characters of a line, enough for the name and the first values of a long array.
    const auto get = [&](const std::string& name) {
        return run(caldata + "get " + ds + " " + name + " | cut -c1-60", &status);
    };
    // Covers several values at once, a negative value and a hexadecimal one.
    for (const char* ok :
         {"CAN_SAMPLEPOINT 0.5 0.75", "CfgMat_CanVersion -3", "CfgMat_CanIn_Mb_CanID 0x80000123"}) {
        const std::string out = run(caldata + "set " + ds + " " + std::string(ok), &status);
        EXPECT_EQ(status, 0) << ok << ": " << out;
    }
    EXPECT_EQ(get("CAN_SAMPLEPOINT"), "CAN_SAMPLEPOINT = 0.5 0.75\n");
    EXPECT_EQ(get("CfgMat_CanVersion"), "CfgMat_CanVersion = -3\n");
    // 0x80000123 is 2147483939, above the signed 32-bit maximum of 2147483647, so the element must
    // be stored and printed unsigned. Only the start is compared, as further elements follow.
    EXPECT_EQ(get("CfgMat_CanIn_Mb_CanID").rfind("CfgMat_CanIn_Mb_CanID = 2147483939 ", 0), 0u);
    // Taken after the accepted sets, so the refused ones are measured against the changed file.
    const std::string before = readFile(ds);
    // 256 and 128 are the first values above the ranges of u8 (0 to 255) and s8 (-128 to 127). In
    // "1 x" the first value is good, so writing values one by one before checking them all would
    // change the file.
    const struct {
        const char* args;
        const char* says;
    } refused[] = {
        {"CfgMat_CanIn_Mb_CanIntf 256", "CfgMat_CanIn_Mb_CanIntf: '256' is no u8 value"},
        {"CfgMat_CanVersion 128", "CfgMat_CanVersion: '128' is no s8 value"},
        {"CfgMat_CanIn_Mb_CanIntf 1 x", "CfgMat_CanIn_Mb_CanIntf: 'x' is no u8 value"},
        {"CAN_SJW 1 1 1", "CAN_SJW has 2 elements, 3 values given"},
        {"CARID 1", "CARID is no numeric data-page object"},
        {"ana01 1", "ana01 is no numeric data-page object"},
    };
    for (const auto& r : refused) {
        const std::string out = run(caldata + "set " + ds + " " + r.args, &status);
        EXPECT_EQ(status, 1) << r.args;
        EXPECT_NE(out.find(r.says), std::string::npos) << r.args << ": " << out;
    }
    // One comparison after the loop covers all refusals; a difference does not tell which of them
    // wrote.
    EXPECT_EQ(readFile(ds), before);
}

// A new folder for the packed boot's files is made; a run writes every output or none.
TEST(ToolInput, DispcfgMakesANewRomfsFolder) {
    const TempRoot temp("dl_toolinput");
    const std::string dir = temp.parent;
    int status = -1;
    // Neither "new" nor "new/display" exists yet, so the tool has to make both levels.
    const std::string out =
        run(tool("dispcfg.py") + " '" + std::string(DL_SOURCE_DIR) +
                "/config/display/dashboard.txt' " + dir + "/display.tar " + dir + "/new/display",
            &status);
    // Stops here on failure, since the missing files below would only repeat it.
    ASSERT_EQ(status, 0) << out;
    for (const char* f :
         {"display.tar", "new/display/optim.hmapp", "new/display/scripts/display.lua"})
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;
}

}  // namespace
