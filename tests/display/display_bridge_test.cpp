// The bridge to the real engine: events held before "app_init" and replayed in order (the
// engine's application file is a FIFO, so the engine waits for the test), a stop before the start
// passes only "cfg_finished", the start-up handshake on "/SemDispSync", batched values (128 per
// event, early flush on a full format), setVar's types, values that change a control on the
// screen, and malformed "hmout" messages posted by a Python ctypes client. Every event the bridge
// sends is read back from its event log "c:/eio.log".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display_eio.h"
#include "display/scrndrv.h"
#include "frame/cal_layout.h"
#include "hmi/hm_application.h"
#include "hmi/hm_managers.h"
#include "hmi/hme_io.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_log_env.h"
#include "tests/display/eio_log.h"
#include "tests/platform/named_mode.h"

namespace fs = std::filesystem;

namespace {

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new DisplayLogUnitEnv("display_bridge_test", [] {
        // The display's own engine application with its script.
        const fs::path model = fs::path(DL_SOURCE_DIR) / "config/default/romfs/display";
        fs::copy_file(model / "optim.hmapp", driveResolve("c:/app.hmapp"));
        fs::create_directories(driveResolve("c:/scripts"));
        fs::copy_file(model / "scripts/display.lua", driveResolve("c:/scripts/display.lua"));
        cal_DISP_EIO_DEBUG() = 3;  // the event log
    }));

using Rec = EioRec;

std::vector<Rec> eventLog() {
    return eioEventLog();
}

std::vector<Rec> named(const std::vector<Rec>& all, const std::string& name) {
    std::vector<Rec> out;
    for (const Rec& r : all) {
        if (r.name == name) {
            out.push_back(r);
        }
    }
    return out;
}

// An application file the engine blocks on until the test writes it: the bridge collects.
class HeldApp {
  public:
    HeldApp() {
        path_ = driveResolve("c:/held.hmapp");
        unlink(path_.c_str());
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }
    void release() {
        // The engine's open returns once the writing end is open; it then reads the model
        // to its end.
        std::ifstream in(driveResolve("c:/app.hmapp"), std::ios::binary);
        const std::string model((std::istreambuf_iterator<char>(in)), {});
        const int fd = open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        size_t done = 0;
        while (done < model.size()) {
            const ssize_t n = write(fd, model.data() + done, model.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    ~HeldApp() { unlink(path_.c_str()); }

  private:
    std::string path_;
};

TEST(DisplayBridge, EventsBeforeTheStartAreReplayedInOrder) {
    HeldApp held;
    auto* b = new DisplayEIO("c:/held.hmapp");
    for (int32_t i = 0; i < 1500; ++i) {
        b->setPage(i);
    }
    b->sendConfigFinished();
    EXPECT_EQ(b->state(), 0);
    EXPECT_EQ(b->blockCount(), 2);
    EXPECT_TRUE(eventLog().empty()) << "nothing reaches the engine before it started";
    held.release();
    ASSERT_TRUE(waitFor([&] { return b->state() == 2; }));
    EXPECT_EQ(b->blockCount(), 0) << "both blocks released";
    const std::vector<Rec> pages = named(eventLog(), "scrn_show");
    ASSERT_EQ(pages.size(), 1500u);
    for (int32_t i = 0; i < 1500; ++i) {
        int32_t v = -1;
        memcpy(&v, pages[static_cast<size_t>(i)].data.data(), 4);
        ASSERT_EQ(v, i);
    }
    // The engine handles the end of the configuration: the handshake and the flag.
    SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(semTake(sync, 5 * sysClkRateGet()), OK);
    semClose(sync);
    EXPECT_TRUE(waitFor([&] { return b->isConfigFinished() != 0; }));
    delete b;
}

TEST(DisplayBridge, StopBeforeTheStartPassesOnlyTheEndOfConfiguration) {
    HeldApp held;
    auto* b = new DisplayEIO("c:/held.hmapp");
    b->setPage(1);
    b->paintOff();
    b->sendConfigFinished();
    b->stop();
    held.release();
    ASSERT_TRUE(waitFor([&] { return b->state() == 2; }));
    const std::vector<Rec> log = eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "cfg_finished");
    delete b;
}

class StartedBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        b = new DisplayEIO("c:/app.hmapp");
        ASSERT_TRUE(waitFor([&] { return b->state() == 2; }));
    }
    void TearDown() override {
        b->sendConfigFinished();
        waitFor([&] { return b->isConfigFinished() != 0; });
        delete b;
    }
    DisplayEIO* b = nullptr;
};

TEST_F(StartedBridge, ValuesAreBatchedAndFlushedEarly) {
    b->newElement("Value", "v", 0, 0, 10, 10);
    for (int i = 0; i < 129; ++i) {
        b->updateValue("v", static_cast<float>(i));
    }
    b->flushAll();
    std::vector<Rec> values = named(eventLog(), "ctrl_value");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].size, 128u * 4) << "the 128th change flushes at once";
    EXPECT_EQ(values[1].size, 4u);
    float last = 0;
    memcpy(&last, values[1].data.data(), 4);
    EXPECT_FLOAT_EQ(last, 128.0f);
    // Names long enough to fill the 1024-character format: flushed early, each event's format
    // still describes its data.
    const std::string longName(100, 'n');
    for (int i = 0; i < 12; ++i) {
        b->updateValue((longName + std::to_string(i)).c_str(), 1.0f);
    }
    b->flushAll();
    values = named(eventLog(), "ctrl_value");
    ASSERT_EQ(values.size(), 4u);
    for (size_t k = 2; k < 4; ++k) {
        size_t fields = 0;
        for (size_t p = values[k].format.find("4f1"); p != std::string::npos;
             p = values[k].format.find("4f1", p + 1)) {
            ++fields;
        }
        EXPECT_EQ(values[k].size, fields * 4);
        EXPECT_LT(values[k].format.size(), 1024u);
    }
    EXPECT_EQ((values[2].size + values[3].size) / 4, 12u);
    // Popups go out as one visibility event.
    b->updatePopup("p1", 2.0f);
    b->updatePopup("p2", 0.0f);
    b->flushAll();
    const std::vector<Rec> vis = named(eventLog(), "ctrl_visible");
    ASSERT_EQ(vis.size(), 1u);
    EXPECT_EQ(vis[0].format, "1u1 p1 1u1 p2");
    EXPECT_EQ(vis[0].data, std::string("\x01\x00", 2));
}

TEST_F(StartedBridge, SetVarTypes) {
    static const std::string kLong(300, 's');
    resetLog();
    b->setVar("x", "UINT8", "1");  // no control cloned yet: dropped
    b->newElement("Value", "w", 0, 0, 10, 10);
    const struct {
        const char* type;
        const char* value;
        const char* format;
        std::string data;  // empty: nothing sent
    } cases[] = {
        {"UINT8", "300", "1u1 a", std::string("\x2C", 1)},
        {"UINT16", "65537", "2u1 a", std::string("\x01\x00", 2)},
        {"SINT16", "-2", "2s1 a", std::string("\xFE\xFF", 2)},
        {"UINT32", "7", "4u1 a", std::string("\x07\x00\x00\x00", 4)},
        {"FLOAT", "1.5", "4f1 a", std::string("\x00\x00\xC0\x3F", 4)},
        {"STRING", "km/h", "1s0 a", std::string("km/h\0", 5)},
        {"FLOAT", "abc", "", ""},
        {"SINT8", "", "", ""},
        {"DOUBLE", "1", "", ""},
        {"STRING", kLong.c_str(), "", ""},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        b->setVar("a", c.type, c.value);
        const std::vector<Rec> vars = named(eventLog(), "ctrl_setvar");
        if (c.data.empty()) {
            EXPECT_EQ(vars.size(), sent) << c.type << " " << c.value;
            continue;
        }
        ASSERT_EQ(vars.size(), ++sent) << c.type;
        EXPECT_EQ(vars.back().format, c.format);
        EXPECT_EQ(vars.back().data, c.data) << c.type;
    }
    EXPECT_TRUE(logged("EIO:   setvar a (type:FLOAT) to 'abc' failed - parse error"));
    EXPECT_TRUE(logged("EIO:   setvar: invalid type specifier (DOUBLE)"));
}

// The screen: a clone of "Value" whose value changes.
TEST_F(StartedBridge, ValuesChangeAControlOnTheScreen) {
    b->newDisplay("c:/");
    b->setPage(1);
    b->pageBGCol(0x102030);
    b->newElement("Value", "speed", 200, 100, 300, 200);
    b->setVar("label", "STRING", "Speed");
    b->setVar("unit", "STRING", "km/h");
    b->setPage(1);
    b->sendConfigFinished();
    b->paintOn();
    b->updateValue("speed", 88.0f);
    b->flushAll();
    auto region = [] {
        std::vector<uint32_t> px;
        const uint32_t* fb = scrndrvFramebuffer();
        for (int y = 100; y < 300; ++y) {
            px.insert(px.end(), fb + y * SCRN_PITCH + 200, fb + y * SCRN_PITCH + 500);
        }
        return px;
    };
    ASSERT_TRUE(waitFor([] { return cal_eio_page() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<uint32_t> before = region();
    gfxWritePng((std::string(DL_BINARY_DIR) + "/tests/display/bridge_value88.png").c_str(),
                scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH);
    b->updateValue("speed", 142.0f);
    b->flushAll();
    ASSERT_TRUE(waitFor([&] { return region() != before; }));
    gfxWritePng((std::string(DL_BINARY_DIR) + "/tests/display/bridge_value142.png").c_str(),
                scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH);
    // Outside the control nothing changed but the background.
    EXPECT_EQ(scrndrvFramebuffer()[10 * SCRN_PITCH + 10], 0xFF102030u);
}

// Messages on "hmout" from another process: malformed ones are skipped, short data is not read
// past, and the receiver goes on.
TEST_F(StartedBridge, MalformedHmoutMessagesFromAnotherProcess) {
    const std::string host = rtosHostName("/hme-hmout");
    // The channel is the unit's own: only its user may open it.
    EXPECT_EQ(queueMode(host), 0600) << host;
    const std::string script = R"PY(
import ctypes, struct, sys
rt = ctypes.CDLL("librt.so.1", use_errno=True)
rt.mq_open.restype = ctypes.c_int
rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
rt.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint]
q = rt.mq_open(sys.argv[1].encode(), 1)  # O_WRONLY
if q < 0:
    sys.exit("mq_open: %d" % ctypes.get_errno())
def msg(name, fmt, payload, total=None):
    n, t, f = name + b"\0", b"\0", fmt + b"\0"
    strings = n + t + f
    fill = (8 - len(strings) % 8) % 8
    body = strings + b"\0" * fill + payload
    size = 12 + len(body) if total is None else total
    return struct.pack("<IHHHH", size, len(n), len(t), len(f), 0)[:12] + body
def send(m):
    if rt.mq_send(q, m, len(m), 0) != 0:
        sys.exit("mq_send: %d" % ctypes.get_errno())
send(b"\x01\x02")                                   # shorter than a header
send(msg(b"page", b"2s1 page", b"\x05\x00", total=999))  # lengths that do not add up
send(msg(b"page", b"1u1 page", b"\x07"))            # one byte where a page needs two
send(msg(b"err_msg", b"1s0 text", b"no terminator"))
send(msg(b"menu_selected", b"1s1 line", b"\x00"))
send(msg(b"bogus", b"", b""))
send(msg(b"page", b"2s1 page", b"\x03\x00"))
)PY";
    const std::string path = DisplayUnitEnv::dir() + "/hmout_client.py";
    std::ofstream(path) << script;
    resetLog();
    cal_eio_page() = -1;
    ASSERT_EQ(std::system(("python3 " + path + " '" + host + "'").c_str()), 0);
    ASSERT_TRUE(waitFor([] { return cal_eio_page() == 3; }));
    EXPECT_EQ(cal_disp_menu_click(), 255);
    int click = 0;
    EXPECT_EQ(b->menuGetClick(&click), 1);
    EXPECT_EQ(click, -1);
    EXPECT_EQ(b->menuGetClick(&click), 0);
    EXPECT_TRUE(logged("hmout_handler(): Failed to read event_name - skip message."));
    EXPECT_TRUE(logged("hmout_handler(): no terminator"));
}

// The engine of the bridge reads whole files through the display's loader: a name below the
// "/romfs/display/" prefix reaches the drive it names.
TEST_F(StartedBridge, TheEngineReadsFilesThroughTheDisplaysLoader) {
    std::ofstream(driveResolve("cfg:/probe.txt")) << "probe";
    hm_application_t* app = b->appHandle();
    ASSERT_NE(app, nullptr);
    size_t size = 0;
    uint8_t* p =
        app->managers->resource->get_file_in_memory("/romfs/display/cfg:/probe.txt", &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), size), "probe");
    EXPECT_EQ(p[size], 0) << "a text ends in its terminator";
    free(p);
}

TEST(DisplayBridge, ResourceNamesBelowTheRomfsPrefix) {
    std::ofstream(driveResolve("c:/res.txt")) << "abc";
    uint32_t size = 99;
    void* p = res_mgr_get_file_in_mem(nullptr, "/romfs/display/c:/res.txt", &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 3u);
    free(p);
    EXPECT_EQ(res_mgr_get_file_in_mem(nullptr, "/other/c:/res.txt", &size), nullptr);
    EXPECT_EQ(size, 0u);
    p = res_mgr_get_file_in_mem(nullptr, "c:/res.txt", &size);
    EXPECT_NE(p, nullptr);
    free(p);
    EXPECT_EQ(res_mgr_get_file_in_mem(nullptr, nullptr, &size), nullptr);
    EXPECT_EQ(res_mgr_get_file_in_mem(nullptr, "c:/res.txt", nullptr), nullptr);
}

}  // namespace
