// A model file whose script drives the engine: the model in tests/display/lua_demo is loaded with
// the Lua plug-in, the render manager of the display and the engine's screen manager; "demo.start"
// runs its script, which works through the module "hme" (variables, moving, clones, a table, an
// event out, a timer, a Lua tween, a poly control, a thread mirroring events). Virtual time steps
// the timers and the animation; a frame is drawn every 100 ms (kept as test output) and the last
// one matches the golden picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/scrndrv.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_freetype_test_seams.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_resourcemgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_io.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_screen_render.h"
#include "hmi/model/hm_screenmgr.h"
#include "hmi/model/hm_shapes.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

namespace {

const std::string kSrc = DL_SOURCE_DIR;
const std::string kOut = std::string(DL_BINARY_DIR) + "/tests/display/lua_demo_frames/";

const hm_plugin_entry_t kPlugins[] = {hme_plugin_timer, hme_plugin_animate, hme_plugin_poly,
                                      hme_plugin_script_lua, nullptr};

// Carries the arguments of a draw to the loop's thread and its result back, since a callback takes
// just one pointer.
struct RenderCall {
    dave2d_rendermgr_t* rm;
    hm_screen_t* screen;
    int result;
};

// Runs the engine's loop on its own task while the test thread sends events, moves virtual time
// and reads the data manager. Work on model objects during a frame goes through callbacks to the
// loop. The log is filled by a callback and searched by the test, so both sides take log_mutex_.
class LuaModel : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("hm_lua_model_" + std::to_string(getpid()));
        fs::remove_all(root_);
        ASSERT_TRUE(unitRootPrepare((root_ / "unit").c_str()));
        out_ = "luademo_out" + std::to_string(getpid());
        in_ = "luademo_in" + std::to_string(getpid());
        unsetenv("HMIONAME");
        // The reader is open before the script runs, because playDemo looks for the script's event
        // without waiting for it. The process id in the channel names keeps parallel runs apart.
        reader_ = hme_io_open(out_.c_str(), HME_IO_READER | HME_IO_NONBLOCK);
        ASSERT_NE(nullptr, reader_);
        // Switched on before the application and its task exist, so that their timers start on the
        // virtual clock and move when advance() is called.
        rtosUseVirtualTime(true);
        hm_application_set_plugins(kPlugins);
        hm_manager_factories_t f = dave2d_manager_factories(hm_application_get_manager_factories());
        f.resource = hm_resourcemgr_create;
        hm_application_set_manager_factories(&f);
        // The loader and the factories are needed just while the application is created. They are
        // reset before the result is checked, so a failed creation does not leave them set for the
        // next test.
        hm_modelmgr_set_loader(hm_parser_model_load);
        // The model names its fonts on the "/romfs" drive of the unit root.
        const std::string model = kSrc + "/tests/display/lua_demo/demo.hmapp";
        app_ = hm_application_create_args(model.c_str(), 0, nullptr, 0);
        hm_modelmgr_set_loader(nullptr);
        hm_application_set_manager_factories(nullptr);
        ASSERT_NE(nullptr, app_);
        hm_register_log_cb(app_, collect, this, nullptr);
        hm_application_debug(app_, 0, reinterpret_cast<const void*>(intptr_t{5}), nullptr);
        // The display calls below exist on the dave2d render manager, so the cast also checks that
        // the factories set above were really used.
        rm_ = dynamic_cast<dave2d_rendermgr_t*>(app_->managers->render);
        ASSERT_NE(nullptr, rm_);
        ASSERT_EQ(0, rm_->display_init(SCRN_W, SCRN_H, 0, 0));
        screen_ = hm_application_find_screen(app_, "Main");
        ASSERT_NE(nullptr, screen_);
        ASSERT_EQ(0, hm_screen_attach(rm_, screen_));
        started_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // The listener is added before the loop's task is spawned. Otherwise the event could pass
        // unheard and the semTake below, which has no time limit, would hang.
        hm_application_add_event_listener(
            app_, "hme.internalinit",
            [](hm_application_t*, _hm_event*, void* d) { semGive(static_cast<SEM_ID>(d)); },
            started_);
        hm_application_t* app = app_;
        loop_ =
            taskSpawn("r_HMEngine", 128, VX_FP_TASK, 200000, [app] { hm_application_run(app); });
        semTake(started_, WAIT_FOREVER);
        // Tells the script the channel names through two text variables, set before demo.start is
        // sent. The duplicated text is not freed here; its entry is created with HM_DATA_OWNED.
        for (const auto& [key, channel] : {std::pair{"luademo.out", &out_}, {"luademo.in", &in_}}) {
            char* text = strdup(channel->c_str());
            app_->managers->data->create_data_entry(key, "1s0", HM_DATA_OWNED, nullptr);
            ASSERT_EQ(0, hm_application_set_data(app_, key, "1s0", text));
        }
        fs::create_directories(frames_);
    }
    // The loop must have ended before the screen is detached and the application freed, since it
    // still uses both. The null checks let this run after a SetUp that stopped early at a failed
    // assertion.
    void TearDown() override {
        if (loop_) {
            hm_application_quit(app_);
            taskWait(loop_, WAIT_FOREVER);
        }
        if (screen_ && rm_)
            hm_screen_detach(rm_, screen_);
        if (app_)
            hm_application_free(app_);
        hm_application_set_plugins(nullptr);
        if (started_)
            semDelete(started_);
        if (reader_)
            hme_io_close(reader_);
        semUnlink("/SemDispSync");
        msgQUnlink("/IsrQ_Dave2D");
        shmUnlinkUnit(GFX_PANEL_SHM);
        unitRootCleanup((root_ / "unit").string());
        fs::remove_all(root_);
        if (!old_cwd_.empty())
            fs::current_path(old_cwd_);
        rtosUseVirtualTime(false);
    }
    // A plain function for the C-style log callback; the fixture comes back through the user
    // pointer.
    static void collect(hm_application_t*, int32_t, const char* line, void* self) {
        auto* t = static_cast<LuaModel*>(self);
        std::lock_guard<std::mutex> l(t->log_mutex_);
        t->log_.emplace_back(line);
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> l(log_mutex_);
        for (const std::string& line : log_)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // playDemo reads the script's results straight after this call, so it relies on the event
    // having been handled when trigger_event returns.
    void send(const char* name) {
        _hm_event ev{name, nullptr, nullptr, 0, 0, nullptr};
        app_->managers->io->trigger_event(&ev);
    }
    // Waiting for idle first lets tasks arm their timers before time moves; the second wait lets
    // those that woke finish. The empty callback then passes through the loop, so work queued
    // there before it is done. A failed assertion leaves just this helper, not the caller.
    void advance(uint64_t ms) {
        ASSERT_TRUE(vtWaitIdle(10000));
        vtAdvance(ms);
        ASSERT_TRUE(vtWaitIdle(10000));
        app_->managers->io->trigger_callback([](hm_iomgr_t*, void*) {}, nullptr);
    }
    // Draws the screen on the loop's thread (model objects belong to it) and keeps the frame.
    void frame(const std::string& name) {
        // The call lives on this stack frame, so trigger_callback has to finish it before
        // returning. The result starts at -1, so a callback that did not run fails the check
        // below.
        RenderCall call{rm_, screen_, -1};
        app_->managers->io->trigger_callback(
            [](hm_iomgr_t*, void* arg) {
                auto* c = static_cast<RenderCall*>(arg);
                c->result = hm_screen_render_frame(c->rm, c->screen, 2);
            },
            &call);
        ASSERT_GE(call.result, 0);
        ASSERT_TRUE(gfxWritePng((frames_ + name).c_str(), scrndrvFramebuffer(), SCRN_W, SCRN_H,
                                SCRN_PITCH));
    }
    // copy_data hands out allocated copies of value and format, which are freed here. The two
    // marker texts make a failed comparison show whether the entry was missing or had another
    // format than "1s0".
    std::string text(const char* key) {
        void* v = nullptr;
        char* fmt = nullptr;
        uint32_t size = 0;
        if (app_->managers->data->copy_data(key, &v, &fmt, &size) != 0)
            return "<missing>";
        std::string out = fmt && !strcmp(fmt, "1s0") ? static_cast<char*>(v) : "<not text>";
        free(v);
        free(fmt);
        return out;
    }
    // Returns -999 for a missing entry, a value that none of the expected numbers has. Both
    // pointers start as null, so freeing them is fine then too.
    int number(const char* key) {
        void* v = nullptr;
        char* fmt = nullptr;
        uint32_t size = 0;
        int32_t out = -999;
        if (app_->managers->data->copy_data(key, &v, &fmt, &size) == 0)
            hm_format_make_int(fmt, v, &out);
        free(v);
        free(fmt);
        return out;
    }
    void playDemo();
    std::string frames_ = kOut;  // where the frames are kept
    fs::path root_, old_cwd_;
    std::string out_, in_;
    hme_io_t* reader_ = nullptr;
    hm_application_t* app_ = nullptr;
    dave2d_rendermgr_t* rm_ = nullptr;
    hm_screen_t* screen_ = nullptr;
    SEM_ID started_ = nullptr;
    TASK_ID loop_ = nullptr;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// The script's whole run, from "demo.start" to the last frame and its golden picture.
void LuaModel::playDemo() {
    // Needs xmllint on the host: a command that cannot be found gives a non-zero status, just as a
    // malformed model does, and ends the run here.
    ASSERT_EQ(0, std::system(
                     ("xmllint --noout '" + kSrc + "/tests/display/lua_demo/demo.hmapp'").c_str()));
    EXPECT_FALSE(logged("a hidden file must not be loaded"));
    frame("frame_00.png");
    send("demo.start");

    // Variables of the script.
    EXPECT_EQ("vxworks 867x480", text("title"));
    EXPECT_EQ(42, number("n.sum"));
    EXPECT_EQ("hello", text("n.echo"));
    // The box moved, three of five clones remain, the table has four rows.
    EXPECT_EQ(700, number("Dash.box.grd_x"));
    EXPECT_EQ(60, number("Dash.box.grd_y"));
    // Dots 1, 3 and 5 must be found, 2 and 4 must not, which also checks that the script removed
    // the right clones.
    for (int k = 1; k <= 5; ++k) {
        std::string name = "dot" + std::to_string(k);
        hm_layer_t* layer = hm_application_find_layer(app_, "Dash");
        bool present = hm_layer_find_control(layer, name.c_str()) != nullptr;
        EXPECT_EQ(k != 2 && k != 4, present) << name;
    }
    EXPECT_EQ("cell 0,0 120x28", text("cell"));

    // The event the script sent, read as another process would.
    hme_io_buffer_t* buffer = nullptr;
    // The reader does not block, so the event must already be in the channel; an empty one fails
    // here instead of hanging.
    ASSERT_GT(hme_io_receive(reader_, &buffer), 0);
    const char *target, *name, *fmt;
    const void* payload;
    // The payload is 8 bytes: four for the integer 42, then "lua" with its NUL, which is why the
    // text is read at offset 4.
    ASSERT_EQ(8, hme_io_unserialize(buffer, &target, &name, &fmt, &payload));
    EXPECT_STREQ("demo.hello", name);
    EXPECT_EQ(42, hm_value_load<int32_t>(payload));
    EXPECT_STREQ("lua", static_cast<const char*>(payload) + 4);
    hme_io_free_buffer(buffer);

    // Two events for the mirroring thread.
    hme_io_t* writer = nullptr;
    // A non-blocking writer may fail to open until the script's thread has the channel open for
    // reading. Each failed try gives that thread 5 ms of virtual time, at most 200 times 5 or 1000
    // ms.
    for (int i = 0; i < 200 && !writer; ++i) {
        writer = hme_io_open(in_.c_str(), HME_IO_WRITER | HME_IO_NONBLOCK);
        if (!writer)
            advance(5);
    }
    ASSERT_NE(nullptr, writer);
    for (uint32_t code : {7u, 8u}) {
        // Matches the format: four bytes of code, two of key, two of modifiers. Key and modifiers
        // stay zero; the codes 7 and 8 come back in the mirrored text.
        unsigned char data[8] = {};
        memcpy(data, &code, 4);
        hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, "hme.keydown",
                                              "4u1 code 2u1 key 2u1 modifiers", data, 8);
        ASSERT_EQ(0, hme_io_send(writer, b) < 0 ? -1 : 0);
        hme_io_free_buffer(b);
    }
    hme_io_close(writer);

    // Eight steps of 100 ms, 800 ms in all, with a picture after each. The ticker, the slider and
    // the tween are checked at the end of them.
    for (int step = 1; step <= 8; ++step) {
        advance(100);
        char file[32];
        snprintf(file, sizeof file, "frame_%02d.png", step);
        frame(file);
    }
    EXPECT_EQ("tick 10", text("ticker"));
    EXPECT_EQ(360, number("slider_x"));
    EXPECT_EQ("done", text("anim"));
    // The mirroring thread may need longer than the steps above, so it gets up to 100 times 10 ms
    // more. The check after the loop reports the text if it never arrives; 7 must come before 8.
    for (int i = 0; i < 100 && text("mirror") != "hme.keydown=7 hme.keydown=8"; ++i)
        advance(10);
    EXPECT_EQ("hme.keydown=7 hme.keydown=8", text("mirror"));
    frame("frame_last.png");

    const std::string golden = kSrc + "/tests/display/golden/lua_demo.png";
    const std::string actual = frames_ + "frame_last.png";
    // With the variable set to "1" the new picture replaces the golden one before the comparison,
    // which then compares the picture with itself.
    const char* update = std::getenv("GFX_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1")
        fs::copy_file(actual, golden, fs::copy_options::overwrite_existing);
    std::vector<uint32_t> want, got;
    int w = 0, h = 0, gw = 0, gh = 0;
    ASSERT_TRUE(gfxReadPng(golden.c_str(), &want, &w, &h));
    ASSERT_TRUE(gfxReadPng(actual.c_str(), &got, &gw, &gh));
    // Equal sizes are required first, because the loop below indexes both pictures by the golden
    // one's length. The match is exact: a single differing pixel fails.
    ASSERT_EQ(w, gw);
    ASSERT_EQ(h, gh);
    int bad = 0;
    for (size_t i = 0; i < want.size(); ++i)
        bad += want[i] != got[i];
    EXPECT_EQ(0, bad);
}

TEST_F(LuaModel, TheScriptDrivesTheModelAndTheLastFrameMatchesTheGoldenPicture) {
    playDemo();
}

// With a face cache the engine's fonts are opened by path through it: the model's texts, all in
// one file at three sizes, share one face and are drawn.
class LuaModelFaceCache : public LuaModel {
  protected:
    // The cache size is set before the base SetUp creates the engine, and frames_ before it makes
    // that directory, so these pictures do not overwrite those of the plain run.
    void SetUp() override {
        setenv("HM_FONT_CACHE_SIZE", "1", 1);
        frames_ = kOut + "face_cache/";
        LuaModel::SetUp();
    }
    // Unset after the engine is gone, so later tests run without the setting.
    void TearDown() override {
        LuaModel::TearDown();
        unsetenv("HM_FONT_CACHE_SIZE");
    }
};

TEST_F(LuaModelFaceCache, TheModelsFontsComeThroughTheFaceCache) {
    playDemo();
    EXPECT_FALSE(logged("Freetype font error"));
    // A count of one shows the sharing: opening the file again for each of the three sizes would
    // give more.
    EXPECT_EQ(hmfreetype_faces_opened(), 1u);
}

}  // namespace
