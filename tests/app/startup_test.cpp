// Start-up pieces: argument and serial-number parsing, the shutdown request before the
// semaphore exists, and a fatal kernel-service failure run in-process.
#include "app/startup.h"
#include "frame/nvramst.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/unit_root.h"
#include "tests/frame/syslog_capture.h"

namespace {

// The parser takes the text only if it is digits from the first character to the last, so signs,
// blanks, hex prefixes and the empty text all fail. Leading zeros are accepted and stay decimal:
// "007" is 7. The range ends at 4294967295, the largest uint32_t, and 4294967296 is refused rather
// than wrapped to 0.
TEST(StartupParse, ApplicationNumberIsStrictlyDecimal) {
    const struct {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0", true, 0},           {"1", true, 1},
        {"007", true, 7},         {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"99999999999", false, 0},
        {"", false, 0},           {"x1", false, 0},
        {"1x", false, 0},         {"+1", false, 0},
        {"-1", false, 0},         {" 1", false, 0},
        {"1 ", false, 0},         {"0x1", false, 0},
        {"1.0", false, 0},
    };
    for (const auto& c : cases) {
        // No case expects 12345, so a parse that reports success without storing its result fails
        // the value check. After a refusal the output is left unchecked.
        uint32_t v = 12345;
        EXPECT_EQ(rvt_parseAppNumber(c.text, &v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint32_t v = 0;
    EXPECT_FALSE(rvt_parseAppNumber(nullptr, &v));
}

// The text must begin with '#' and four decimal digits. Only those four count, which is why
// "#12345" gives 1234. 0xFFFF reports a malformed text and cannot be mistaken for a number, since
// four digits reach 9999 at most.
TEST(StartupParse, SerialNumber) {
    const struct {
        const char* text;
        uint16_t value;
    } cases[] = {
        {"#0042", 42},     {"#9999", 9999},   {"#0000", 0},      {"#12345", 1234},
        {"#00a2", 0xFFFF}, {"0042", 0xFFFF},  {"", 0xFFFF},      {"#", 0xFFFF},
        {"#12", 0xFFFF},   {"# 123", 0xFFFF}, {"#-123", 0xFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nvramst_serialFromText(c.text), c.value) << "'" << c.text << "'";
    }
    EXPECT_EQ(nvramst_serialFromText(nullptr), 0xFFFF);
}

// This holds only in a process where nothing has yet created the shutdown semaphore. The capture
// is emptied first, so the single record drained afterwards must come from startPostrun().
TEST(StartupShutdown, RequestBeforeTheSemaphoreExistsIsRejected) {
    SyslogCapture::startService();
    SyslogCapture::reset();
    EXPECT_EQ(isRtpShutdownStarted(), 0);
    startPostrun();
    auto recs = SyslogCapture::drain();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "startPostrun: rejected, Sem not ready");
    EXPECT_EQ(recs[0].priority, LOG_ERR_P);
}

// The whole sequence in a fresh process with the parameter read refused by the kernel.
int refusedParameterReadChild() {
    // mkdtemp() overwrites the X characters in place, so this must be a writable array; dir then
    // points into it.
    char tmpl[] = "/tmp/frame_startup_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        return 10;
    }
    const std::string root = std::string(dir) + "/unit";
    setenv("UNIT_ROOT", root.c_str(), 1);
    setenv("UNIT_LOG_DRAIN", "external", 1);  // the records stay in "/syslogq" for us
    if (!unitRootPrepare(root.c_str())) {
        return 11;
    }
    // The queue is opened before rvt_main() runs, so the handle q is at hand to read the records
    // once it has returned.
    MSG_Q_ID q = msgQOpen(SYSLOG_QUEUE_NAME, SyslogCapture::DEPTH, static_cast<int>(SYSLOG_MSG_MAX),
                          MSG_Q_FIFO, OM_CREATE, nullptr);
    // The failure is switched on only after the unit root and the queue exist, which keeps it out
    // of this function's own preparation.
    kernelFailAlways(KSYS_APPMAN, true);
    char arg0[] = "rvt";
    char arg1[] = "0";
    char* argv[] = {arg0, arg1, nullptr};
    const int rc = rvt_main(2, argv);
    std::vector<std::pair<uint32_t, std::string>> recs;
    char buf[SYSLOG_MSG_MAX];
    // NO_WAIT makes the receive fail on an empty queue, which ends the loop instead of blocking
    // it.
    while (msgQReceive(q, buf, sizeof buf, NO_WAIT) > 0) {
        SyslogMsg m{};
        // The bytes are copied into a real SyslogMsg so that its fields are read with proper
        // alignment. strnlen() bounds the text even if it fills the field without a terminator.
        memcpy(&m, buf, sizeof m);
        recs.emplace_back(m.priority, std::string(m.text, strnlen(m.text, sizeof m.text)));
    }
    // Queue and directory are removed before the results are judged, so a failed check below
    // leaves neither behind.
    msgQUnlink(SYSLOG_QUEUE_NAME);
    const std::string cmd = std::string("rm -rf '") + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        return 12;
    }
    // Each failed step has an exit code of its own, from 10 to 15, so the status in the death
    // test's report names the step.
    if (rc != RVT_EXIT_FATAL || recs.size() != 2) {
        return 13;
    }
    if (recs[0].second != "AppMan_init 0: ReadParam: SysCall failed") {
        return 14;
    }
    if (recs[1].first != LOG_CRIT_P ||
        recs[1].second != "Failed to initialize Application Parameters for RTP 0") {
        return 15;
    }
    return 0;
}

// The sequence changes the environment and makes kernel calls fail for good, so it runs in a child
// that the death test starts. The child's exit status is its only result: 0 means that every check
// held.
TEST(StartupSequence, RefusedParameterReadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
    EXPECT_EXIT(std::exit(refusedParameterReadChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
