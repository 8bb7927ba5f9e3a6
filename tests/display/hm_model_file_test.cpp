// A display model written as a file runs in the engine and draws: hme_demo loads the two-screen
// model (every built-in render extension, a template, data-bound text and a table whose cells
// show "${cell:" references) and its default screen matches the golden picture. A model the
// loader refuses ends the program with status 1 and the loader's message.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gfx/gfx_screen.h"

namespace {

const std::string kSrc = DL_SOURCE_DIR;
const std::string kOut = std::string(DL_BINARY_DIR) + "/tests/display/";

// Runs hme_demo from the source tree (the model names its image relative to it); its exit code.
int demo(const std::string& model, const std::string& png, std::string* output) {
    std::string cmd = "cd '" + kSrc + "' && '" + DL_BINARY_DIR + "/tools/hme_demo' --model '" +
                      model + "' --out '" + png + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        *output += buf;
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(HmModelFile, DefaultScreenMatchesTheGoldenPicture) {
    const std::string model = kSrc + "/tests/hmi/models/two_screens.hmapp";
    ASSERT_EQ(0, std::system(("xmllint --noout '" + model + "'").c_str()));
    const std::string actual = kOut + "model_two_screens.actual.png";
    std::string log;
    ASSERT_EQ(0, demo(model, actual, &log)) << log;
    const std::string golden = kSrc + "/tests/display/golden/model_two_screens.png";
    const char* update = std::getenv("GFX_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1")
        std::rename(actual.c_str(), golden.c_str());
    std::vector<uint32_t> want, got;
    int w = 0, h = 0, gw = 0, gh = 0;
    ASSERT_TRUE(gfxReadPng(golden.c_str(), &want, &w, &h));
    ASSERT_TRUE(gfxReadPng(update ? golden.c_str() : actual.c_str(), &got, &gw, &gh));
    ASSERT_EQ(w, gw);
    ASSERT_EQ(h, gh);
    int bad = 0;
    for (size_t i = 0; i < want.size(); ++i)
        bad += want[i] != got[i];
    EXPECT_EQ(0, bad);
    if (bad == 0)
        std::remove(actual.c_str());
}

// Models that draw nothing (no render extensions, data not set) still give a picture, and the
// demo says why it is one colour.
TEST(HmModelFile, AModelThatDrawsNothingIsReported) {
    for (const char* name : {"scroller", "tables"}) {
        const std::string model = kSrc + "/tests/hmi/models/" + name + ".hmapp";
        std::string log;
        EXPECT_EQ(0, demo(model, kOut + "model_" + name + ".png", &log)) << log;
        EXPECT_NE(std::string::npos, log.find("shows nothing but one colour"))
            << name << ": " << log;
    }
    std::string log;
    const std::string model = kSrc + "/tests/hmi/models/two_screens.hmapp";
    EXPECT_EQ(0, demo(model, kOut + "model_two_screens.png", &log)) << log;
    EXPECT_EQ(std::string::npos, log.find("shows nothing")) << log;
}

TEST(HmModelFile, RefusedModelEndsTheDemoWithTheLoadersMessage) {
    const std::string model = kOut + "model_version4.hmapp";
    FILE* f = fopen(model.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("<model version=\"4.0\"><dimension width=\"10\" height=\"10\"/></model>\n", f);
    fclose(f);
    std::string log;
    EXPECT_EQ(1, demo(model, kOut + "model_version4.png", &log));
    EXPECT_NE(std::string::npos, log.find("Bundle file version (4.0) incompatible with runtime."))
        << log;
}

}  // namespace
