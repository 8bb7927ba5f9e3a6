// The calibration layout of the Python tools (tools/cal_names.py reads frame/cal_layout.def on
// its own, tools/awm_chain.py keeps the dataset size) against the table the process is built
// from: a tool that addressed a variable by a stale or missed entry would write beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "frame/cal_layout.h"
#include "tests/frame/command_output.h"

namespace {

std::string describe(const CalLayoutEntry& e) {
    char line[160];
    std::snprintf(line, sizeof line, "%s 0x%05X %s %u %u", calPageName(e.page), e.virt,
                  calTypeName(e.type), e.count, e.size / e.count);
    return line;
}

TEST(CalNames, ToolsSeeEveryNumericEntryWhereTheProcessHasIt) {
    const std::string out =
        runCommandOutput("/usr/bin/python3 -B '" DL_SOURCE_DIR "/tests/frame/cal_names_dump.py'");
    std::map<std::string, std::string> tools;
    std::string dataset, last;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        last = line;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        const std::string name = line.substr(0, blank);
        (name == "dataset" ? dataset : tools[name]) = line.substr(blank + 1);
    }
    ASSERT_EQ(last, "end") << out;
    EXPECT_EQ(dataset, std::to_string(SERAM_DATASET_SIZE));
    size_t numeric = 0;
    for (size_t i = 0; i < calLayoutCount; ++i) {
        const CalLayoutEntry& e = calLayoutTable[i];
        if (e.type == CAL_TYPE_text)
            continue;
        ++numeric;
        const auto t = tools.find(e.name);
        if (t == tools.end()) {
            ADD_FAILURE() << e.name << " is missing from the tools' layout";
            continue;
        }
        EXPECT_EQ(t->second, describe(e)) << e.name;
    }
    EXPECT_EQ(tools.size(), numeric) << "the tools know entries the process has not";
}

}  // namespace
