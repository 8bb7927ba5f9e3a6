// Logging service: records, repeat folding, the flood guard, cutting and queue-full reporting.
#include "frame/syslogx.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "frame/appl_param.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"

namespace {

// The tests log through syslogx and its guard macros, then read the records back with
// SyslogCapture and compare text, priority, task and device. SetUp starts the service, puts
// app_pid back to 0 and empties the capture last, so a test sees no record from the one before.
// Messages come from the test's own thread, or from a spawned task where the task name matters.
// The guard macros sit in small functions of their own, so that repeated calls reach the same call
// site.
class SyslogxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SyslogCapture::startService();
        app_pid = 0;
        SyslogCapture::reset();
    }
};

// Runs fn on a spawned task with the given name and waits for it.
void onTask(const char* name, const std::function<void()>& fn) {
    // The task is awaited before returning, so its records are queued when the caller drains and
    // successive calls keep their order. A failed ASSERT here leaves only this helper, not the
    // calling test.
    TASK_ID t = taskSpawn(name, 100, VX_FP_TASK, 65536, fn);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(taskWait(t, 10000), OK);
}

// One row of the folding table: how often "A" is logged and which texts must come out once "B"
// ends the run.
struct FoldCase {
    const char* name;
    int repeats;                        // identical messages "A" in a row
    std::vector<std::string> expected;  // texts after a final different message "B"
};

TEST_F(SyslogxTest, RepeatsOfOneTaskAreFoldedIntoSummaries) {
    // The count includes the first message, and a run is closed at 100. With 101 repeats the first
    // "A" is logged, the 100th call gives the summary of 100 and logs "A" anew, the 101st raises
    // the new count to 2, and "B" brings out the summary of 2.
    const FoldCase cases[] = {
        {"single", 1, {"A", "B"}},
        {"three", 3, {"A", "Last message repeated 3 times.", "B"}},
        {"ninety-nine", 99, {"A", "Last message repeated 99 times.", "B"}},
        {"hundred", 100, {"A", "Last message repeated 100 times.", "A", "B"}},
        {"hundred-and-one",
         101,
         {"A", "Last message repeated 100 times.", "A", "Last message repeated 2 times.", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyslogCapture::reset();
        for (int i = 0; i < c.repeats; ++i) {
            syslogx(LOG_WARN_P, "A");
        }
        // A different message is what flushes a pending summary. It also ends the run, so the next
        // case's "A" starts a count of its own.
        syslogx(LOG_INFO_P, "B");
        EXPECT_EQ(SyslogCapture::texts(), c.expected);
    }
}

TEST_F(SyslogxTest, SummaryCarriesFirstPriorityAndTheRepeatingTaskInBrackets) {
    // All four calls are made in one task, because folding goes by task as well as by text. The
    // fourth call triggers the summary of the first three.
    onTask("tFoldTask", [] {
        syslogx(LOG_WARN_P, "same text");
        syslogx(LOG_WARN_P, "same text");
        syslogx(LOG_WARN_P, "same text");
        syslogx(LOG_ERR_P, "other text");
    });
    auto recs = SyslogCapture::drain();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_TRUE(std::regex_match(recs[0].task, std::regex("[0-9]+ tFoldTask"))) << recs[0].task;
    EXPECT_EQ(recs[1].text, "Last message repeated 3 times.");
    // The summary takes the priority of the repeated message, not the LOG_ERR_P of the message
    // that flushed it.
    EXPECT_EQ(recs[1].priority, LOG_WARN_P);
    EXPECT_EQ(recs[1].task, "[tFoldTask]");
    EXPECT_EQ(recs[1].device, "KLV11_RVT");
    EXPECT_EQ(recs[2].priority, LOG_ERR_P);
    EXPECT_EQ(recs[2].text, "other text");
}

TEST_F(SyslogxTest, SameTextFromTwoTasksIsNeverFolded) {
    // The tasks run one after the other, so the three records have a fixed order and a wrongly
    // folded text would show as a missing record.
    onTask("tFoldOne", [] { syslogx(LOG_INFO_P, "shared text"); });
    onTask("tFoldTwo", [] { syslogx(LOG_INFO_P, "shared text"); });
    onTask("tFoldOne", [] { syslogx(LOG_INFO_P, "shared text"); });
    auto recs = SyslogCapture::drain();
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& r : recs) {
        EXPECT_EQ(r.text, "shared text");
    }
    EXPECT_NE(recs[0].task.find("tFoldOne"), std::string::npos);
    EXPECT_NE(recs[1].task.find("tFoldTwo"), std::string::npos);
}

TEST_F(SyslogxTest, RecordLayoutAndCutting) {
    syslogx(LOG_INFO_P, "hello %d", 42);
    std::string longText(250, 'x');
    syslogx(LOG_INFO_P, "%s", longText.c_str());
    auto recs = SyslogCapture::drain();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "hello 42");
    // 64 bytes stand before the text, then come the 8 characters of "hello 42" and the terminator,
    // 73 in all.
    EXPECT_EQ(recs[0].length, 64 + 8 + 1);
    EXPECT_EQ(recs[0].priority, LOG_INFO_P);
    EXPECT_GT(recs[0].time, 1000000000u);  // calendar seconds, not time since boot
    // 250 characters are cut to 199 plus the terminator, which gives the largest length: 64 + 199
    // + 1 = 264.
    EXPECT_EQ(recs[1].text, std::string(199, 'x'));
    EXPECT_EQ(recs[1].length, 264);

    SyslogMsg m{};
    memset(m.text, 'y', sizeof m.text);  // not even terminated
    // The length must stop at the end of the text field even when no terminator is found there.
    EXPECT_EQ(syslogx_getMsgLen(&m), 264);
}

TEST_F(SyslogxTest, PriorityKeepsItsLow16Bits) {
    syslogx(0x12340000u | LOG_ERR_P, "prio");
    auto recs = SyslogCapture::drain();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].priority, LOG_ERR_P);
}

TEST_F(SyslogxTest, DeviceFieldCarriesTheLocationOfThePid) {
    // PIDs 40 to 47 have a location suffix. 48 lies just past that range and, like 0 and 3, gets
    // the plain name.
    const struct {
        uint16_t pid;
        const char* device;
    } cases[] = {{40, "KLV11_RVT_FL"}, {41, "KLV11_RVT_FR"}, {42, "KLV11_RVT_RL"},
                 {43, "KLV11_RVT_RR"}, {44, "KLV11_RVT_F"},  {45, "KLV11_RVT_R"},
                 {46, "KLV11_RVT_C"},  {47, "KLV11_RVT_GB"}, {3, "KLV11_RVT"},
                 {48, "KLV11_RVT"},    {0, "KLV11_RVT"}};
    for (const auto& c : cases) {
        app_pid = c.pid;
        // The PID is part of the text so that successive messages differ. Equal texts would be
        // folded and leave a case without its record.
        syslogx(LOG_INFO_P, "pid %d", c.pid);
        auto recs = SyslogCapture::drain();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].device, c.device) << "pid " << c.pid;
    }
    app_pid = 0;
}

// One site for every call, with a changing number in the text, so that the flood guard and not
// repeat folding holds messages back.
void floodSite(int i) {
    SYSLOGX_FLOOD(LOG_WARN_P, "flood site message %d", i);
}

void onceSite(int i) {
    SYSLOGX_ONCE(LOG_INFO_P, "once site message %d", i);
}

TEST_F(SyslogxTest, FloodGuardLogsThirteenThenTheWarningThenNothing) {
    // Calls 0 to 12 are logged. The remaining seven add nothing but the warning, which makes 14
    // records.
    for (int i = 0; i < 20; ++i) {
        floodSite(i);
    }
    auto recs = SyslogCapture::drain();
    ASSERT_EQ(recs.size(), 14u);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(recs[i].text, "flood site message " + std::to_string(i));
    }
    EXPECT_TRUE(std::regex_match(
        recs[13].text,
        std::regex("Flooding suspicion! Syslogx message 0x[0-9a-f]{8} will be suppressed in "
                   "future")))
        << recs[13].text;
    EXPECT_EQ(recs[13].priority, LOG_ERR_P);
    // Draining the queue does not rearm the guard: the site stays silent.
    floodSite(99);
    EXPECT_TRUE(SyslogCapture::drain().empty());
}

void intervalSite(int i) {
    SYSLOGX_INTERVAL(LOG_ERR_P, "interval site message %d", i);
}

// A message that may come on every tick (a late raster) is logged once per interval with the
// count of those held back, instead of drowning the log.
TEST_F(SyslogxTest, IntervalGuardLogsTheFirstThenOncePerIntervalWithTheHeldBackCount) {
    // Virtual time lets the test place each call on an exact tick without waiting.
    rtosUseVirtualTime(true);
    for (int i = 0; i < 5; ++i) {
        intervalSite(i);
        vtAdvance(1);
    }
    // Message 0 is logged and 1 to 4 are held back. Five ticks have passed by now, so this advance
    // puts message 5 exactly one interval after message 0. Message 6 falls on the same tick as 5
    // and is held back until 7 reports it.
    vtAdvance(SYSLOGX_INTERVAL_TICKS - 5);
    intervalSite(5);
    intervalSite(6);
    vtAdvance(SYSLOGX_INTERVAL_TICKS);
    intervalSite(7);
    rtosUseVirtualTime(false);
    const auto recs = SyslogCapture::drain();
    std::vector<std::string> texts;
    for (const auto& r : recs) {
        texts.push_back(r.text);
        EXPECT_EQ(r.priority, LOG_ERR_P) << r.text;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "interval site message 0",
                         "interval site message 5",
                         "Previous message held back 4 times since it was last logged",
                         "interval site message 7",
                         "Previous message held back 1 times since it was last logged",
                     }));
}

TEST_F(SyslogxTest, OnceSiteLogsOnlyTheFirstTime) {
    for (int i = 0; i < 3; ++i) {
        onceSite(i);
    }
    EXPECT_EQ(SyslogCapture::texts(), std::vector<std::string>{"once site message 0"});
}

TEST_F(SyslogxTest, FullQueueIsReportedOnceUntilTheNextSuccessfulSend) {
    PrintCapture out;
    int sent = 0;
    // Distinct texts, so that nothing folds.
    for (; sent < SyslogCapture::DEPTH + 5; ++sent) {
        // The last five sends find the queue full, yet the report may appear only once in the
        // printed output.
        syslogx(LOG_INFO_P, "fill %d", sent);
    }
    const std::string full = "syslogx_handleMsgQSendRet: msgQSend SyslogMsgQ rtp#0 full ERRNO: ";
    size_t first = out.text().find(full);
    ASSERT_NE(first, std::string::npos) << out.text();
    EXPECT_EQ(out.text().find(full, first + 1), std::string::npos) << "reported more than once";
    auto recs = SyslogCapture::drain();
    EXPECT_EQ(recs.size(), static_cast<size_t>(SyslogCapture::DEPTH));
    // Messages that find the queue full are lost while the queued ones stay, so the last record is
    // number DEPTH - 1.
    EXPECT_EQ(recs.back().text, "fill " + std::to_string(SyslogCapture::DEPTH - 1));

    // A successful send clears the flag: the next run of failures is reported again.
    out.clear();
    // The queue was drained above, so DEPTH sends succeed and clear the flag, and the one after
    // them fails.
    for (int i = 0; i < SyslogCapture::DEPTH + 1; ++i) {
        syslogx(LOG_INFO_P, "refill %d", i);
    }
    EXPECT_NE(out.text().find(full), std::string::npos);
    SyslogCapture::drain();
}

TEST_F(SyslogxTest, QueuesAreSetUpOnce) {
    EXPECT_EQ(syslog_queue_init(), 1u);
    EXPECT_NE(syslog_getQueue(), nullptr);
    EXPECT_NE(syslog_getFlashQueue(), nullptr);
    EXPECT_NE(syslog_getQueue(), syslog_getFlashQueue());
}

// Runs in a child process and returns its exit code: 0 if syslog_init gives 8 while the queue is
// missing, a message before init is not queued and one after init is.
int uninitialisedChild() {
    char prefix[40];
    snprintf(prefix, sizeof prefix, "tlogu%d", static_cast<int>(getpid()));
    // The process id in the prefix keeps the child's queue apart from that of the parent. It has
    // to be set before the first queue name is used.
    rtosSetNamePrefix(prefix);
    const bool missing = syslog_init() == 8;  // no queue yet
    MSG_Q_ID q = msgQOpen(SYSLOG_QUEUE_NAME, SyslogCapture::DEPTH, static_cast<int>(SYSLOG_MSG_MAX),
                          MSG_Q_FIFO, OM_CREATE, nullptr);
    syslog_queue_init();
    syslogx(LOG_ERR_P, "before init");
    const int before = msgQNumMsgs(q);
    syslog_init();
    syslogx(LOG_ERR_P, "after init");
    const int after = msgQNumMsgs(q);
    msgQUnlink(SYSLOG_QUEUE_NAME);
    return missing && before == 0 && after == 1 ? 0 : 1;
}

TEST(SyslogxUninitialised, NothingIsSentBeforeInit) {
    // The threadsafe style starts the test binary again for the child, so no earlier test has
    // initialised the service there. For the same reason this test does not use the fixture.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
    EXPECT_EXIT(std::exit(uninitialisedChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
