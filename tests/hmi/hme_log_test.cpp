/*
 * Checks how engine log lines are given a prefix, filtered by the process-wide verbosity and
 * delivered to the system log or to a writer registered on an application. Lines sent to the
 * system log end up in SyslogCapture, whose service is started once for the suite; reading them
 * takes them out, so each check sees what was logged since the previous read. Tests that create an
 * application reset the capture afterwards, which keeps lines from its creation out of the counts.
 * Time is virtual, so the seconds in a prefix can be compared exactly.
 */
#include "hmi/hme_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"
#include "tests/hmi/hm_test_app.h"

namespace {

class HmeLog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rtosUseVirtualTime(true);
        SyslogCapture::startService();
    }
    void SetUp() override {
        hmt_reset();
        hme_engine_verbosity().store(2);
        SyslogCapture::reset();
        // One line is sent through the whole path first, so that a missing queue is reported as
        // such and not as a wrong line in some test.
        syslogx(LOG_INFO_P, "probe");
        ASSERT_EQ(1u, SyslogCapture::texts().size())
            << "the log queue is not available (host POSIX queue budget used up?)";
    }
    void TearDown() override { hme_engine_verbosity().store(0); }
};

TEST_F(HmeLog, LevelsReachSyslogWithTheirPriorities) {
    // High enough to let every level in the table through, including 12.
    hme_engine_verbosity().store(20);
    struct Case {
        // A syslog priority is facility x 8 + severity: 147 is 18 x 8 + 3. The severity rises with
        // the level up to 7 and stays there. Level 12 has no name of its own and shows its number;
        // -1 has no prefix at all.
        int level;
        uint32_t priority;
        const char* prefix;
    } cases[] = {
        {0, 147, "ERROR  [0.000]:"},  {1, 148, "WARN   [0.000]:"},
        {2, 149, "INFO   [0.000]:"},  {3, 150, "EVENT  [0.000]:"},
        {4, 151, "ACTION [0.000]:"},  {5, 151, "DIAG   [0.000]:"},
        {7, 151, "EVENT  [0.000]:"},  {9, 151, "TRACE  [0.000]:"},
        {12, 151, "LOG-12 [0.000]:"}, {-1, 151, ""},
    };
    for (const auto& c : cases) {
        hme_app_log(nullptr, c.level, "line %d", c.level);
        auto records = SyslogCapture::drain();
        ASSERT_EQ(1u, records.size()) << c.level;
        EXPECT_EQ(c.priority, records[0].priority) << c.level;
        EXPECT_EQ(std::string(c.prefix) + "line " + std::to_string(c.level), records[0].text);
    }
}

// With the verbosity at 2 from SetUp(), level 3 is dropped while 0 and the unprefixed -1 pass.
TEST_F(HmeLog, VerbosityFilters) {
    hme_app_log(nullptr, 3, "dropped");
    hme_app_log(nullptr, 0, "kept error");
    hme_app_log(nullptr, -1, "kept plain");
    auto texts = SyslogCapture::texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("ERROR  [0.000]:kept error", texts[0]);
    EXPECT_EQ("kept plain", texts[1]);
}

TEST_F(HmeLog, ApplicationTimeInPrefix) {
    hm_application_t* app = hmt_create();
    ASSERT_NE(nullptr, app);
    SyslogCapture::reset();
    vtAdvance(12);
    hme_app_log(app, 2, "after %d ms", 12);
    // The steps add up: 12 + 2345 = 2357 ms, shown as 2.357.
    vtAdvance(2345);
    hme_app_log(app, 1, "later");
    auto texts = SyslogCapture::texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("INFO   [0.012]:after 12 ms", texts[0]);
    EXPECT_EQ("WARN   [2.357]:later", texts[1]);
    hm_application_free(app);
}

TEST_F(HmeLog, ShortLinesStayOnTheStack) {
    // A 39-byte line fits the stack buffer; a 40-byte line is formatted again on the heap.
    std::string msg39(39 - 15, 'a');  // prefix "ERROR  [0.000]:" is 15 bytes
    // The counter runs for the whole process, so only its change is compared.
    uint32_t before = hme_log_heap_formats();
    hme_app_log(nullptr, 0, "%s", msg39.c_str());
    EXPECT_EQ(before, hme_log_heap_formats());
    hme_app_log(nullptr, 0, "%s", (msg39 + "b").c_str());
    EXPECT_EQ(before + 1, hme_log_heap_formats());
    auto texts = SyslogCapture::texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ(39u, texts[0].size());
    EXPECT_EQ(40u, texts[1].size());
    // The last character survives, so the longer line was formatted anew and not cut.
    EXPECT_EQ('b', texts[1].back());
}

TEST_F(HmeLog, WriterReplacesTheSystemLog) {
    hm_application_t* app = hmt_create();
    ASSERT_NE(nullptr, app);
    SyslogCapture::reset();
    HmtLog log;
    // Gives prev_data a non-null start value, so the null found later must have been written by
    // the call.
    int tag = 0;
    void* prev_data = &tag;
    // This first writer has null data and would crash if called, so nothing may be logged before
    // the second registration replaces it.
    hm_log_writer_t prev = hm_register_log_cb(
        app,
        [](hm_application_t*, int32_t, const char* line, void* d) {
            static_cast<std::vector<std::string>*>(d)->emplace_back(line);
        },
        nullptr, &prev_data);
    EXPECT_EQ(&hme_default_log_writer, prev);
    EXPECT_EQ(nullptr, prev_data);
    std::vector<std::string> lines;
    hm_register_log_cb(
        app,
        [](hm_application_t*, int32_t, const char* line, void* d) {
            static_cast<std::vector<std::string>*>(d)->emplace_back(line);
        },
        &lines, nullptr);
    hme_app_log(app, 0, "to the writer");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("to the writer"));
    // A registered writer takes the line instead of the system log, not in addition to it.
    EXPECT_TRUE(SyslogCapture::texts().empty());
    char buf[8];
    // The result is the full length, 15 of prefix + 5 of text = 20, even though the 8-byte buffer
    // keeps just 7 characters and the NUL. The variadic lambda is there to obtain a va_list.
    EXPECT_EQ(20, [&] {
        return [](char* b, size_t n, const char* f, ...) {
            va_list ap;
            va_start(ap, f);
            int r = hme_log_format(b, n, nullptr, 0, f, ap);
            va_end(ap);
            return r;
        }(buf, sizeof buf, "%s", "abcde");
    }());
    EXPECT_STREQ("ERROR  ", buf);
    // Freed while the vector that its writer points to still exists.
    hm_application_free(app);
}

TEST_F(HmeLog, PerfLineIsUnconditional) {
    // The lowest verbosity used here, to show that the line does not depend on it; the last check
    // makes sure that perf_log() leaves the setting as it was.
    hme_engine_verbosity().store(0);
    perf_log(nullptr, "process_memory", "pre_run", 1.5, "KB");
    auto texts = SyslogCapture::texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ("PERF: process_memory, pre_run, 1.50000, KB", texts.back());
    EXPECT_EQ(0, hme_engine_verbosity().load());
}

}  // namespace
