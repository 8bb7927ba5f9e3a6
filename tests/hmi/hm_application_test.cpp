/*
 * Checks the life of an application object: parsing its options, creating it with its managers and
 * plug-ins, running its event queue and freeing it. The test factories installed by the fixture
 * supply managers that record their init, load and fini calls, so a test can compare the whole
 * sequence as a list of strings. The same test configuration makes a chosen factory, init or model
 * load fail. Plug-ins keep a call list of their own, and messages are checked through an attached
 * log. Configuration and plug-in table are global, so they are set before the application is
 * created and reset around each test.
 */
#include "hmi/hm_application.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_test_app.h"

namespace {

// Takes over a heap string returned by the engine: copies it, frees it and returns the copy. Null
// becomes "<null>", which keeps "no result" apart from an empty string.
std::string Str(char* s) {
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

// Each test starts from a reset recorder and verbosity 5, the level that DebugModes expects to get
// back as the previous one. TearDown removes the plug-in table, which would otherwise apply to the
// next test's application too.
class HmApp : public ::testing::Test {
  protected:
    void SetUp() override {
        hmt_reset();
        hmt_install_factories();
        hme_engine_verbosity().store(5);
    }
    void TearDown() override {
        hm_application_set_plugins(nullptr);
        hme_engine_verbosity().store(0);
    }
};

// Arguments are read in pairs, a name and then its options. A name given twice has its options
// joined with a comma, and a last name without a partner, such as "logger" here, yields null.
TEST_F(HmApp, OptionsFromArgumentPairs) {
    const char* argv[] = {"hmio", "channel=hmin", "hmio", "queue", "logger"};
    EXPECT_EQ("channel=hmin,queue", Str(hm_application_get_options(argv, 5, "hmio")));
    EXPECT_EQ("<null>", Str(hm_application_get_options(argv, 5, "logger")));
    EXPECT_EQ("<null>", Str(hm_application_get_options(argv, 1, "hmio")));
    EXPECT_EQ("hmin", Str(hm_application_get_option_value(argv, 5, "hmio", "channel")));
    // The key must match in full: "chan" does not find "channel". Below, a key that is present
    // without "=value" gives null as well.
    EXPECT_EQ("<null>", Str(hm_application_get_option_value(argv, 5, "hmio", "chan")));
    const char* stats[] = {"model_mgr", "mem_stats"};
    EXPECT_EQ("<null>", Str(hm_application_get_option_value(stats, 2, "model_mgr", "mem_stats")));
}

// Each call returns the index of the matched token and moves p on to the next option. Spaces,
// commas and tabs all separate options, and leading ones are skipped.
TEST_F(HmApp, SubOptions) {
    char text[] = " ,queue_size=0x200, fps=30,flag\tother";
    char* p = text;
    const char* const tokens[] = {"queue_size", "fps", "flag", nullptr};
    char* value = nullptr;
    EXPECT_EQ(0, hm_getsubopt(&p, tokens, &value));
    EXPECT_STREQ("0x200", value);
    EXPECT_EQ(1, hm_getsubopt(&p, tokens, &value));
    EXPECT_STREQ("30", value);
    EXPECT_EQ(2, hm_getsubopt(&p, tokens, &value));
    EXPECT_EQ(nullptr, value);
    // An unknown word gives -1 and is left in hm_suboptarg. The next call also returns -1, because
    // the text is used up, so -1 alone does not tell the two cases apart.
    EXPECT_EQ(-1, hm_getsubopt(&p, tokens, &value));
    EXPECT_STREQ("other", hm_suboptarg);
    EXPECT_EQ(-1, hm_getsubopt(&p, tokens, &value));
}

// Mode 1 takes the first argument as the model text itself, which is why the name is a default and
// the directory is empty. The model is loaded only after the last manager's init.
TEST_F(HmApp, CreateInitialisesInOrderAndFreesInReverse) {
    const char* argv[] = {"timer_mgr", "tick=5", "io_mgr", "queue_size=512"};
    hm_application_t* app = hm_application_create_args("<m/>", 1, argv, 4);
    ASSERT_NE(nullptr, app);
    EXPECT_STREQ("hmengine", app->name);
    EXPECT_STREQ("", app->directory);
    EXPECT_EQ(7u, app->kind);
    EXPECT_EQ(5, app->runtime_version[0]);
    EXPECT_EQ(60, app->frame_rate);
    EXPECT_EQ(app, app->managers->render->application);
    EXPECT_EQ(512u, app->managers->io->queue_buffer_size(false));
    // Freed before the comparison, so that the fini calls are in the recorded list.
    hm_application_free(app);
    std::vector<std::string> expected = {
        "init model_mgr []",    "init timer_mgr [tick=5]",
        "init fio_mgr []",      "init action_mgr []",
        "init render_mgr []",   "init screen_mgr []",
        "init resource_mgr []", "load 1 <m/>",
        "fini resource_mgr",    "fini screen_mgr",
        "fini render_mgr",      "fini action_mgr",
        "fini fio_mgr",         "fini timer_mgr",
    };
    EXPECT_EQ(expected, hmt_calls());
}

// In mode 0 the first argument is a path. It is split at a forward slash if there is one, and at a
// backslash only otherwise: the second case therefore keeps "display\sub\display.hmapp" as its
// name.
TEST_F(HmApp, ModelPathSplitting) {
    struct Case {
        const char* path;
        std::string name, dir;
    } cases[] = {
        {"/romfs/display/optim.hmapp", "optim.hmapp", "/romfs/display"},
        {"c:/display\\sub\\display.hmapp", "display\\sub\\display.hmapp", "c:"},
        {"dir\\file.hmapp", "file.hmapp", "dir"},
    };
    for (const auto& c : cases) {
        hm_application_t* app = hm_application_create_args(c.path, 0, nullptr, 0);
        ASSERT_NE(nullptr, app);
        EXPECT_EQ(c.name, app->name);
        EXPECT_EQ(c.dir, app->directory);
        hm_application_free(app);
    }
    // Without any separator the directory is the current working directory.
    hm_application_t* app = hm_application_create("display.hmapp");
    ASSERT_NE(nullptr, app);
    char cwd[200];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_STREQ("display.hmapp", app->name);
    EXPECT_STREQ(cwd, app->directory);
    hm_application_free(app);
}

// Each case breaks one step of creation: a factory that returns null, an init that fails, or a
// model load with a non-zero result. All of them must make creation return null.
TEST_F(HmApp, CreationFailures) {
    EXPECT_EQ(nullptr, hm_application_create_args(nullptr, 0, nullptr, 0));
    struct Case {
        const char* null_create;
        const char* fail_init;
        int load_result;
    } cases[] = {
        {"render_mgr", "", 0}, {"model_mgr", "", 0}, {"", "action_mgr", 0},
        {"", "screen_mgr", 0}, {"", "", 3},
    };
    for (const auto& c : cases) {
        // The configuration stays in force until it is reset, so without this a case would also
        // carry the recorded calls of the one before.
        hmt_reset();
        hmt_config().null_create = c.null_create;
        hmt_config().fail_init = c.fail_init;
        hmt_config().model_load_result = c.load_result;
        EXPECT_EQ(nullptr, hm_application_create_args("<m/>", 1, nullptr, 0))
            << c.null_create << c.fail_init;
    }
    // An initialised group is finalised when a later init fails.
    hmt_reset();
    // The render manager is initialised just before the screen manager, so it is already up when
    // this init fails and has to be taken down.
    hmt_config().fail_init = "screen_mgr";
    EXPECT_EQ(nullptr, hm_application_create_args("<m/>", 1, nullptr, 0));
    auto calls = hmt_calls();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "fini render_mgr"));
    // Without a resource manager creation goes on.
    hmt_reset();
    hmt_config().null_create = "resource_mgr";
    hm_application_t* app = hm_application_create_args("<m/>", 1, nullptr, 0);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(nullptr, app->managers->resource);
    hm_application_free(app);
    // Mode 2 loads nothing.
    hmt_reset();
    EXPECT_EQ(nullptr, hm_application_create_args("<m/>", 2, nullptr, 0));
}

struct PluginLog {
    std::vector<std::string> calls;
};
// Lives as long as the program, so each plug-in test clears it before creating its application.
PluginLog g_plugins;

// Shared by all test plug-ins, which are told apart by the name in data. Null options are recorded
// as "null", distinct from an empty string, and the name "broken" makes the init fail.
int plugin_init(hm_application_t*, const char* options, void* data) {
    std::string name = static_cast<const char*>(data);
    g_plugins.calls.push_back("init " + name + " [" + (options ? options : "null") + "]");
    return name == "broken" ? -1 : 0;
}
void plugin_fini(hm_application_t*, void* data) {
    g_plugins.calls.push_back(std::string("fini ") + static_cast<const char*>(data));
}
// The plug-in gets a heap copy of its name, while user_data points at the caller's literal. The
// cast only removes const: the callbacks above just read the text.
int fill(hm_plugin_t* d, const char* name) {
    d->name = strdup(name);
    d->user_data = const_cast<char*>(name);
    d->init = plugin_init;
    d->fini = plugin_fini;
    d->version[0] = 5;
    return 0;
}
int entry_hmio(hm_plugin_t* d) {
    return fill(d, "hmio");
}
// A non-zero result means that the entry offers no plug-in.
int entry_none(hm_plugin_t*) {
    return 1;
}
int entry_logger(hm_plugin_t* d) {
    return fill(d, "logger");
}
// Reports success but sets no name; such an entry is skipped too.
int entry_noname(hm_plugin_t* d) {
    d->init = plugin_init;
    return 0;
}
int entry_broken(hm_plugin_t* d) {
    return fill(d, "broken");
}

// Two of the four entries are usable. They end up next to each other, so logger has index 1
// although it is the fourth in the table.
TEST_F(HmApp, PluginsInitialiseInTableOrder) {
    static const hm_plugin_entry_t table[] = {entry_hmio, entry_none, entry_noname, entry_logger,
                                              nullptr};
    hm_application_set_plugins(table);
    g_plugins.calls.clear();
    const char* argv[] = {"hmio", "channel=hmin", "logger", "syslogx"};
    hm_application_t* app = hm_application_create_args("<m/>", 1, argv, 4);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(2, app->managers->plugin_count);
    EXPECT_STREQ("logger", app->managers->plugins[1].plugin.name);
    HmtLog log;
    log.attach(app);
    // Mode 1 writes the system information to the log, with a line for a loaded plug-in.
    hm_application_debug(app, 1, nullptr, nullptr);
    EXPECT_TRUE(log.contains("SYSINFO:BUILD_DATE=Jul 26 2017,BUILD_VERSION=5.0.0.0"));
    EXPECT_TRUE(
        log.contains("SYSINFO:OS=vxworks,VERSION=unknown,CPU=unknown,TOOLCHAIN=diab,"
                     "RENDERER=recording"));
    EXPECT_TRUE(log.contains("SYSINFO:PLUGIN=logger,PLUGIN_VERSION=5.0.0.0"));
    EXPECT_TRUE(log.contains("SYSINFO:APPNAME=hmengine,BUNDLE_VERSION=0.0"));
    hm_application_free(app);
    // Plug-ins are finalised in the same order as they were initialised, unlike the managers,
    // which go in reverse.
    EXPECT_EQ((std::vector<std::string>{"init hmio [channel=hmin]", "init logger [syslogx]",
                                        "fini hmio", "fini logger"}),
              g_plugins.calls);
}

// Only hmio, whose init succeeded, is finalised. The failing plug-in gets no fini call, and
// logger, later in the table, is not even initialised. The options are null because no arguments
// were given.
TEST_F(HmApp, FailingPluginStopsCreationAndFinalisesEarlierOnes) {
    static const hm_plugin_entry_t table[] = {entry_hmio, entry_broken, entry_logger, nullptr};
    hm_application_set_plugins(table);
    g_plugins.calls.clear();
    EXPECT_EQ(nullptr, hm_application_create_args("<m/>", 1, nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{"init hmio [null]", "init broken [null]", "fini hmio"}),
              g_plugins.calls);
}

// The event is queued before the run, so a processed count of 0 shows that hm_application_run gave
// up before handling the queue.
TEST_F(HmApp, RunNeedsADefaultScreen) {
    hmt_config().default_screen = nullptr;
    hm_application_t* app = hmt_create();
    ASSERT_NE(nullptr, app);
    HmtLog log;
    log.attach(app);
    hm_application_send_event(app, nullptr, "x", nullptr, nullptr, 0);
    EXPECT_EQ(-1, hm_application_run(app));
    EXPECT_TRUE(log.contains("No default screen in application file"));
    EXPECT_EQ(0u, app->managers->io->processed_count());
    hm_application_free(app);
}

TEST_F(HmApp, SendEventWithDataButNoSize) {
    hm_application_t* app = hmt_create();
    ASSERT_NE(nullptr, app);
    // The starting values differ from the expected ones, so a listener that was not called cannot
    // pass for one that received size 0 and null data.
    struct Got {
        uint32_t size = 99;
        void* data = reinterpret_cast<void*>(1);
        std::string target;
    } got;
    hm_application_add_event_listener(
        app, "e",
        [](hm_application_t*, _hm_event* ev, void* d) {
            auto* g = static_cast<Got*>(d);
            g->size = ev->size;
            g->data = ev->data;
            g->target = ev->target ? ev->target : "";
        },
        &got);
    int value = 5;
    EXPECT_EQ(-1, hm_application_send_event(app, nullptr, nullptr, nullptr, nullptr, 0));
    // With size 0 the event is accepted, but the data pointer is not passed on: the listener sees
    // null.
    EXPECT_EQ(0, hm_application_send_event(app, "L.C", "e", "4s1", &value, 0));
    // The quit request is queued behind "e", so the run delivers the event first and then returns.
    hm_application_quit(app);
    EXPECT_EQ(0, hm_application_run(app));
    EXPECT_EQ(0u, got.size);
    EXPECT_EQ(nullptr, got.data);
    EXPECT_EQ("L.C", got.target);
    hm_application_free(app);
}

TEST_F(HmApp, DebugModes) {
    hm_application_t* app = hmt_create();
    ASSERT_NE(nullptr, app);
    // Mode 0 sets the verbosity, passed as an integer in the pointer argument, and returns the
    // previous level: 5 while setting 3, then 3 while setting 5. It works without an application.
    EXPECT_EQ(5, hm_application_debug(app, 0, reinterpret_cast<void*>(intptr_t{3}), nullptr));
    EXPECT_EQ(3, hme_engine_verbosity().load());
    EXPECT_EQ(3, hm_application_debug(nullptr, 0, reinterpret_cast<void*>(intptr_t{5}), nullptr));
    // Mode 5 stores a value under a name, and a second call replaces it instead of adding to it.
    // An unknown mode such as 42 is ignored and returns 0.
    EXPECT_EQ(0, hm_application_debug(app, 5, "hmio_channels", "hmin"));
    EXPECT_EQ("hmin", Str(hm_application_debug_get(app, "hmio_channels")));
    EXPECT_EQ(0, hm_application_debug(app, 5, "hmio_channels", "hmin,other"));
    EXPECT_EQ("hmin,other", Str(hm_application_debug_get(app, "hmio_channels")));
    EXPECT_EQ(0, hm_application_debug(app, 42, nullptr, nullptr));
    hm_application_free(app);
}

TEST_F(HmApp, ShimAndClock) {
    hmeal_utsname u;
    EXPECT_EQ(0, hmeal_uname(&u));
    EXPECT_STREQ("vxworks", u.sysname);
    EXPECT_STREQ("", u.nodename);
    // Static, because the task function is a lambda without captures and can reach only its
    // argument and static variables.
    static std::atomic<int> ran{0};
    static std::string name;
    void* task = nullptr;
    EXPECT_EQ(0, hmeal_pthread_create(
                     &task, nullptr,
                     [](void* arg) -> void* {
                         const char* n = taskName(taskIdSelf());
                         name = n ? n : "";
                         ran = *static_cast<int*>(arg);
                         delete static_cast<int*>(arg);
                         return nullptr;
                     },
                     new int(7), "hmthread_long_name"));
    ASSERT_NE(nullptr, task);
    // Waiting for the task to end comes before the checks, since name is a plain string written by
    // that task.
    taskWait(static_cast<TASK_ID>(task), 5000);
    EXPECT_EQ(7, ran.load());
    // The task name is cut to its first 9 characters.
    EXPECT_EQ("hmthread_", name);
    uint64_t a = hm_snapshot_time();
    EXPECT_LE(a, hm_snapshot_time());
    EXPECT_EQ(0u, hm_snapshot_app_time(nullptr));
    // The engine clock is the unit's calendar clock, in milliseconds.
    timespec now{};
    ASSERT_EQ(0, rtosClockGettime(CLOCK_REALTIME, &now));
    // Seconds and nanoseconds are brought to milliseconds: 2 s and 500000000 ns give 2500. The
    // comparison below allows 5 seconds between the two readings.
    const uint64_t wall = static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000u;
    EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(hm_snapshot_time()), 5000.0);
    EXPECT_GT(hm_snapshot_time(), 1000000000000u) << "milliseconds since 1970, not since the start";
}

}  // namespace
