/*
 * Feeds option arguments to the parser and compares what arrives at a callback as index and
 * converted value. Options come in as a map of texts or as one option string and are matched
 * against kArgs, while keys such as ${app:name} set application variables instead. The fixture
 * owns the map and the application, and the map's texts are heap memory, so TearDown destroys the
 * map with a freeing callback.
 */
#include "hmi/hm_argmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "hmi/hm_format.h"
#include "tests/hmi/hm_test_app.h"

namespace {

// The index reaches the callback, so the cases in Got::cb must load the type that the format
// beside it names. The entry with a null name ends the table.
const hm_arg_desc_t kArgs[] = {
    {0, "x", "2s1"},     {1, "color", "4u1"},   {2, "label", "1s0"},
    {3, "alpha", "4f1"}, {0, nullptr, nullptr},
};

struct Got {
    std::map<uint32_t, std::string> values;
    static void cb(uint32_t index, void* value, void* data) {
        auto* g = static_cast<Got*>(data);
        std::string text;
        switch (index) {
            case 0:
                text = std::to_string(hm_value_load<int16_t>(value));
                break;
            case 1:
                text = std::to_string(hm_value_load<uint32_t>(value));
                break;
            case 2:
                text = static_cast<char*>(value);
                break;
            default:
                text = std::to_string(hm_value_load<float>(value));
        }
        g->values[index] = text;
    }
};

class HmArgs : public ::testing::Test {
  protected:
    void SetUp() override {
        hmt_reset();
        hme_engine_verbosity().store(5);
        app_ = hmt_create();
        ASSERT_NE(nullptr, app_);
        log_.attach(app_);
        ctx_ = {app_, nullptr};
        map_ = hm_arg_map_create(4);
    }
    void TearDown() override {
        hm_arg_map_destroy(map_, hm_arg_map_cb_free, nullptr);
        hm_application_free(app_);
        hme_engine_verbosity().store(0);
    }
    // The map takes over the heap copy and hands back the text it replaced, or null for a new key,
    // which free accepts.
    void put(const char* k, const char* v) { free(hm_arg_map_set(map_, k, strdup(v))); }

    hm_application_t* app_ = nullptr;
    hm_parse_context_t ctx_{};
    hm_arg_map* map_ = nullptr;
    HmtLog log_;
};

TEST_F(HmArgs, PlainAndReferenceValuesByFlags) {
    int32_t* n = static_cast<int32_t*>(malloc(4));
    *n = 77;
    hm_application_set_data(app_, "speed", "4s1", n);
    put("x", "12");
    put("color", "${app:speed}");
    put("unknown", "5");
    Got plain;
    // Of three options one arrives: color holds a reference and waits for the next pass, and
    // unknown is not in kArgs.
    EXPECT_EQ(0, hm_argmap_parse(&ctx_, map_, HM_ARGS_PLAIN, kArgs, Got::cb, &plain));
    EXPECT_EQ((std::map<uint32_t, std::string>{{0, "12"}}), plain.values);
    Got refs;
    hm_argmap_parse(&ctx_, map_, HM_ARGS_REFS | HM_ARGS_CONSUME, kArgs, Got::cb, &refs);
    EXPECT_EQ((std::map<uint32_t, std::string>{{1, "77"}}), refs.values);
    EXPECT_EQ(nullptr, hm_arg_map_get(map_, "color"));  // consumed
    EXPECT_NE(nullptr, hm_arg_map_get(map_, "x"));
    EXPECT_EQ(-1, hm_argmap_parse(nullptr, map_, HM_ARGS_PLAIN, kArgs, Got::cb, &refs));
}

TEST_F(HmArgs, AssignmentsIntoVariables) {
    hm_application_set_data(app_, "src", "1s0", strdup("copied"));
    put("${app:dst}", "${app:src}");
    put("${app:plain}", "hello");
    hm_application_set_data(app_, "num", "4s1", calloc(1, 4));
    // num already has the format 4s1, so the text is converted: 0x11 is read as hex and gives 17.
    put("${app:num}", "0x11");
    put("${app:bad}", "${app:missing}");
    // The callback data may be null because these pairs are all assignments and none reaches
    // Got::cb, which would write through it.
    hm_argmap_parse(&ctx_, map_, HM_ARGS_ASSIGN, kArgs, Got::cb, nullptr);
    hm_datamgr_t* dm = app_->managers->data;
    EXPECT_STREQ("copied", static_cast<char*>(dm->get_data("dst", nullptr)));
    EXPECT_STREQ("hello", static_cast<char*>(dm->get_data("plain", nullptr)));
    EXPECT_TRUE(log_.contains(
        "Assigning [${app:plain} -> (plain)] with non-formatted value, assuming string"));
    EXPECT_EQ(17, hm_value_load<int32_t>(dm->get_data("num", nullptr)));
    EXPECT_EQ(nullptr, dm->get_format("bad"));
    hm_application_set_data(app_, "four", "4s1", calloc(1, 4));
    hm_arg_assign(&ctx_, "${app:four}", "${app:src}");
    EXPECT_TRUE(log_.contains("Unable to create data entry or match format four:1s0"));
    hm_application_set_data(app_, "f", "4f1", calloc(1, 4));
    hm_arg_assign(&ctx_, "${app:f}", "text");
    EXPECT_EQ(0.0f, hm_value_load<float>(dm->get_data("f", nullptr)));
}

TEST_F(HmArgs, OptionText) {
    hm_application_set_data(app_, "title", "1s0", strdup("Lap"));
    Got got;
    // A comma or a tab ends a pair and the blank after a comma is skipped. color has no value and
    // nope is unknown; neither arrives, yet the result is 0.
    EXPECT_EQ(0, hm_arg_parse(&ctx_, "x=-3, label=${app:title}\talpha=0.5,color,nope=1", kArgs,
                              Got::cb, &got));
    EXPECT_EQ((std::map<uint32_t, std::string>{{0, "-3"}, {2, "Lap"}, {3, "0.500000"}}),
              got.values);
    Got spaced;
    hm_arg_parse(&ctx_, "label=two words,x=1", kArgs, Got::cb, &spaced);
    EXPECT_EQ("two words", spaced.values[2]);
    hm_arg_parse(&ctx_, "${app:made}=5", kArgs, Got::cb, nullptr);
    EXPECT_STREQ("5", static_cast<char*>(app_->managers->data->get_data("made", nullptr)));
    EXPECT_EQ(-1, hm_arg_parse(&ctx_, nullptr, kArgs, Got::cb, nullptr));
}

TEST_F(HmArgs, Concat) {
    EXPECT_EQ(nullptr, hm_argmap_concat(map_, "=", ","));
    put("b", "2");
    put("a", "1");
    put("flag", "");
    // Pairs come out in key order, not in the order they were put, and an empty value drops the =
    // sign. The caller frees the result.
    char* s = hm_argmap_concat(map_, "=", ",");
    EXPECT_STREQ("a=1,b=2,flag", s);
    free(s);
}

}  // namespace
