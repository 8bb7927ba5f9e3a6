// The logger plug-in: its writers by option, the event trace into a file, profiling records,
// the line buffer, forwarded error lines and the filters.
#include "hmi/hm_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string>
#include <vector>

#include "hmi/hm_iomgr.h"
#include "hmi/hm_timermgr.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_model_fixture.h"
#include "tests/platform/wait_until.h"

namespace fs = std::filesystem;

namespace {

// A matching inclusion passes the text at once; otherwise a matching "^" entry rejects it. If
// nothing matches, the text fails only when the list consists of inclusions alone. The "^" marks
// an exclusion and is no anchor: "^motion" rejects "hme.motion", where the word is at the end.
TEST(HmLoggerFilter, InclusionsThenExclusions) {
    struct Case {
        std::vector<const char*> filters;
        const char* text;
        int pass;
    };
    const Case cases[] = {
        {{}, "anything", 1},
        {{"hme.", "^motion"}, "hme.press", 1},
        {{"hme.", "^motion"}, "hme.motion", 1},  // the inclusion matches first
        {{"^motion"}, "hme.press", 1},
        {{"^motion"}, "hme.motion", 0},
        {{"timer."}, "hme.press", 0},
        {{"timer.", "^x"}, "hme.press", 1},  // no inclusion, no exclusion met
        {{"timer.", "^press"}, "hme.press", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pass, hme_logger_filter_pass(c.filters.data(),
                                                 static_cast<int>(c.filters.size()), c.text))
            << c.text;
    }
}

// Builds the smallest model the tests need: one layer shown on one screen. The layer must exist
// before its instance can be created. The action ties the event "perf_off" to "hma.perf_state"
// with state 0, which the profiling test uses to flush the buffer.
int build(hm_application_t* app) {
    hm_application_set_attributes(app, 100, 50, 0);
    hm_layer_t* l = hm_layer_create("L", app);
    hm_application_add_layer(app, l);
    hm_screen_t* s = hm_screen_create("S", app, 1);
    hm_screen_add_instance(s, hm_layer_instance_create(l, s, 0, 0));
    hm_application_add_screen(app, s);
    hmf_screen().current = s;
    hmf_action(app, "hma.perf_state", "perf_off", {{"state", "0"}});
    return 0;
}

// The list is passed without a length, so the null entry marks its end.
const hm_plugin_entry_t kPlugins[] = {hme_plugin_logger, nullptr};

// The print sink is a lambda without captures, so its text has to live in globals. The lock is
// needed because the loop thread prints while the test thread reads.
std::mutex g_print_mutex;
std::string g_printed;

class HmLogger : public ::testing::Test {
  protected:
    void SetUp() override {
        rtosUseVirtualTime(false);
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("hmlog_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // Has to be set before start() creates the application with the logger's options.
        hm_application_set_plugins(kPlugins);
        g_printed.clear();
        printSinkSet(
            [](void*, const char* text, size_t n) {
                std::lock_guard<std::mutex> l(g_print_mutex);
                g_printed.append(text, n);
            },
            nullptr);
    }
    void TearDown() override {
        // The loop goes first because it uses the application. The sink is removed only after the
        // free, so lines written during shutdown are still captured, and the directory goes last
        // because log files may be open until then.
        loop_.reset();
        // Tests that free the application themselves set app_ to null, which prevents a second
        // free here.
        if (app_)
            hm_application_free(app_);
        printSinkSet(nullptr, nullptr);
        hm_application_set_plugins(nullptr);
        hme_engine_verbosity().store(0);
        fs::remove_all(dir_);
    }
    void start(const std::string& options, std::vector<const char*> more = {}) {
        // The argument list holds only a pointer to this text, so the string is kept in a member
        // instead of a local that would end with this call.
        options_ = options;
        std::vector<const char*> argv{"logger", options_.c_str()};
        // Further name and option pairs follow the logger's, for example "io_mgr" with
        // "queue_size=2048".
        argv.insert(argv.end(), more.begin(), more.end());
        app_ = hmf_create(build, argv);
        ASSERT_NE(nullptr, app_);
        loop_ = std::make_unique<HmfLoop>(app_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static std::string printed() {
        std::lock_guard<std::mutex> l(g_print_mutex);
        return g_printed;
    }
    fs::path dir_;
    std::string options_;
    hm_application_t* app_ = nullptr;
    std::unique_ptr<HmfLoop> loop_;
};

TEST_F(HmLogger, EventTraceGoesToTheAppendedFileNamedByDate) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char date[32];
    snprintf(date, sizeof date, "%d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    fs::path file = dir_ / (std::string("hme-") + date + ".log");
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // logger opens the file. Finding it at position 0 later proves that "+" appends.
    std::ofstream(file) << "earlier run\n";
    hme_engine_verbosity().store(3);
    // A relative name is a file of the unit root.
    ASSERT_TRUE(unitRootPrepare(dir_.c_str()));
    start("io=3,output=+hme-%D.log");
    loop_->send(nullptr, "ping", "4u1 value", "abcd", 4);
    // Stopped before reading, so the loop is no longer writing to the trace.
    loop_->stop();
    std::string text = read(file);
    EXPECT_EQ(0u, text.find("earlier run\n"));
    EXPECT_NE(std::string::npos, text.find("EVENT Received: [ping] 4 bytes \n")) << text;
    EXPECT_NE(std::string::npos, text.find("Format: [4u1 value] \n"));
    EXPECT_NE(std::string::npos,
              text.find("0x00000000: 61 62 63 64                                     abcd\n"));
    // The log lines go there as well.
    EXPECT_NE(std::string::npos, text.find("IO: Dispatch [ping]"));
}

TEST_F(HmLogger, ProfilingWithoutFileGoesIntoTheLogWithoutPrefix) {
    // No output option is given, so the records go to the normal log, and the buffer holds them
    // back until the flush below.
    start("perf,buffer");
    loop_->send(nullptr, "ping");
    loop_->send(nullptr, "perf_off");  // state 0 flushes the line buffer
    std::string out = printed();
    EXPECT_NE(std::string::npos, out.find("PERF,app_time,type,operation,name,duration\n")) << out;
    EXPECT_NE(std::string::npos, out.find(",hm_Event,dispatch,\"ping\",")) << out;
    EXPECT_EQ(std::string::npos, out.find("]:PERF"));  // no level prefix
}

TEST_F(HmLogger, LastWriterOptionWinsAndLongLinesFitTheBuffer) {
    // Both orders of the same two options are tried; the writer named later replaces the earlier
    // one.
    start("output=" + (dir_ / "a.log").string() + ",syslogx");
    EXPECT_EQ(hme_syslogx_writer, app_->log_writer.load());
    loop_.reset();
    hm_application_free(app_);
    // Cleared before the next start(), so TearDown does not free the old application again if that
    // start fails.
    app_ = nullptr;
    start("syslogx,output=" + (dir_ / "b.log").string());
    EXPECT_EQ(hme_file_log_writer, app_->log_writer.load());
    loop_.reset();
    hm_application_free(app_);
    app_ = nullptr;
    // The buffer is far smaller than the 100 character line below, which must still come out in
    // one piece.
    start("buffer=16,event=err.line");
    struct Seen {
        std::string msg;
    } seen;
    hm_application_add_event_listener(
        app_, "err.line",
        [](hm_application_t*, _hm_event* ev, void* d) {
            static_cast<Seen*>(d)->msg.assign(static_cast<const char*>(ev->data));
        },
        &seen);
    const std::string long_line(100, 'x');
    hme_app_log(app_, 0, "%s", long_line.c_str());
    hme_app_log(app_, 0, "short");
    // Both forwarded lines have been delivered after this, so msg holds the later one and can be
    // read without a lock.
    loop_->drain();
    EXPECT_NE(std::string::npos, seen.msg.find("short"));
    loop_->stop();
    // "short" may still be in the line buffer, so the application is freed before the output is
    // examined.
    hm_application_free(app_);
    app_ = nullptr;
    std::string out = printed();
    EXPECT_NE(std::string::npos, out.find(long_line)) << out;
    EXPECT_NE(std::string::npos, out.find("short"));
}

// Error lines forwarded as events into a queue of fixed size while the loop is held: once it is
// full, the queue's own complaint is written but not sent into it again (which would fail and
// log the next complaint, without end).
TEST_F(HmLogger, EventQueueMessagesAreNeverForwardedIntoTheQueue) {
    start("buffer=65536,event=err.line", {"io_mgr", "queue_size=2048"});
    // Listeners outlive a failed check: their data is static.
    static std::mutex mutex;
    static std::vector<std::string> seen;
    static std::binary_semaphore held{0}, release{0};
    // Static data survives repeated runs of the test within one process, so old lines are removed
    // first.
    seen.clear();
    hm_application_add_event_listener(
        app_, "err.line",
        [](hm_application_t*, _hm_event* ev, void*) {
            std::lock_guard<std::mutex> l(mutex);
            seen.emplace_back(static_cast<const char*>(ev->data));
        },
        nullptr);
    hm_application_add_event_listener(
        app_, "hold",
        [](hm_application_t*, _hm_event*, void*) {
            held.release();
            release.acquire();
        },
        nullptr);
    loop_->drain();
    hm_application_send_event(app_, nullptr, "hold", nullptr, nullptr, 0);
    // From here the loop is inside the "hold" listener and takes nothing off the queue until
    // release is signalled.
    held.acquire();
    // Even "error 0" with its zero byte needs a 56 byte item, so at most 36 such events fit into
    // 2048 bytes and most of the 200 are dropped.
    for (int i = 0; i < 200; ++i)
        hme_app_log(app_, 0, "error %d", i);
    release.release();
    // The queue may still be too full for the drain's own call: wait for the lines first.
    EXPECT_TRUE(test_wait::waitUntil([] {
        std::lock_guard<std::mutex> l(mutex);
        return !seen.empty();
    }));
    loop_->drain();
    {
        std::lock_guard<std::mutex> l(mutex);
        ASSERT_FALSE(seen.empty());
        // A full queue refuses new events and keeps the old ones, so the oldest error is the first
        // to arrive.
        EXPECT_NE(std::string::npos, seen.front().find("error 0"));
        for (const std::string& m : seen)
            EXPECT_EQ(std::string::npos, m.find("Event buffer")) << m;
    }
    loop_->stop();
    hm_application_free(app_);
    app_ = nullptr;
    // Dropping the event does not lose the line: both the queue's complaint and the last error
    // still reach the printed output.
    EXPECT_NE(std::string::npos, printed().find("Event buffer full")) << printed();
    EXPECT_NE(std::string::npos, printed().find("error 199"));
}

}  // namespace
