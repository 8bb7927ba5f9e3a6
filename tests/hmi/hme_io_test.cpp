// IO channels: the message and record formats, the decoder's checks (with the fuzz corpus
// replayed), and the hmio plug-in across processes with tools/hmio on real POSIX queues.
#include "hmi/hme_io.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <mqueue.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_timermgr.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_model_fixture.h"
#include "tests/platform/host_skip.h"
#include "tests/platform/privilege.h"

namespace fs = std::filesystem;

namespace {

// The host charges all queues of a user against one byte limit that parallel test programs
// share: these channels need only a few messages each (the tool inherits the setting).
const bool kSmallQueues = setenv("UNIT_MQ_DEPTH_MAX", "2", 1) == 0;

// Copies only the bytes in use, so spare capacity does not enter the comparisons.
std::vector<unsigned char> bytes_of(const hme_io_buffer_t* b) {
    return std::vector<unsigned char>(b->data, b->data + b->used);
}

// The header holds the total as 4 bytes, then the lengths of name, target and format as 2 bytes
// each, at offsets 4, 6 and 8. Lengths include the NUL, so the missing format travels as an empty
// string of length 1. The strings end at byte 17, and the fill brings the payload to offset 20, a
// multiple of 4.
TEST(HmeIo, MessageLayoutAndRoundTrip) {
    const unsigned char payload[3] = {1, 2, 3};
    // The target comes before the name in the call, but the name comes first in the message.
    hme_io_buffer_t* b = hme_io_serialize(nullptr, "b", "a", nullptr, payload, 3);
    ASSERT_NE(nullptr, b);
    // 12 + 2 + 2 + 1, 3 bytes of fill, 3 of payload.
    const std::vector<unsigned char> expected = {23,  0, 0,   0, 2, 0, 2, 0, 1, 0, 0, 0,
                                                 'a', 0, 'b', 0, 0, 0, 0, 0, 1, 2, 3};
    EXPECT_EQ(expected, bytes_of(b));
    const char *target, *name, *format;
    const void* data;
    ASSERT_EQ(3, hme_io_unserialize(b, &target, &name, &format, &data));
    EXPECT_STREQ("a", name);
    EXPECT_STREQ("b", target);
    EXPECT_STREQ("", format);
    EXPECT_EQ(0, memcmp(data, payload, 3));
    // No payload: a size of 0 or a null pointer.
    hme_io_serialize(b, nullptr, "x", "4s1", payload, 0);
    EXPECT_EQ(0, hme_io_unserialize(b, &target, &name, &format, &data));
    EXPECT_EQ(nullptr, data);
    hme_io_free_buffer(b);
    // A missing buffer also gives 0, the same as a message without payload; a caller tells the two
    // apart by the null name.
    EXPECT_EQ(0, hme_io_unserialize(nullptr, &target, &name, &format, &data));
    EXPECT_EQ(nullptr, name);
}

TEST(HmeIo, DecoderRefusesLengthsThatDoNotAddUp) {
    // The strings sit at offsets 12 (name, 3 bytes), 15 (target, 4) and 19 (format, 4), ending at
    // 23; one byte of fill and the 4 of payload make 28. The offsets in the cases below depend on
    // this layout: 14 and 22 are the NULs of name and format.
    hme_io_buffer_t* good = hme_io_serialize(nullptr, "L.K", "ev", "4s1", "abcd", 4);
    ASSERT_NE(nullptr, good);
    struct Case {
        const char* what;
        size_t offset;
        int width;  // 4 or 2: patch that field; 0: truncate to offset; 1: put a byte 'x' there
        uint32_t value;
    };
    const Case cases[] = {
        {"total above the bytes held", 0, 4, 60},   {"total below the bytes held", 0, 4, 20},
        {"total below the header", 0, 4, 4},        {"name length 0", 4, 2, 0},
        {"target length past the end", 6, 2, 4000}, {"format length past the end", 8, 2, 65535},
        {"name without its NUL", 14, 1, 0},         {"format without its NUL", 22, 1, 0},
        {"shorter than a header", 8, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so exactly one thing is wrong with the message.
        std::vector<unsigned char> m = bytes_of(good);
        if (c.width == 4) {
            hm_value_store<uint32_t>(m.data() + c.offset, c.value);
        } else if (c.width == 2) {
            hm_value_store<uint16_t>(m.data() + c.offset, static_cast<uint16_t>(c.value));
        } else if (c.width == 1) {
            m[c.offset] = 'x';
        } else {
            m.resize(c.offset);
            // The total is made to agree with the shortened size, so that the missing header is
            // the reason for the refusal and not a wrong total.
            hm_value_store<uint32_t>(m.data(), static_cast<uint32_t>(c.offset));
        }
        // Borrows the vector's memory, so this buffer must not go to hme_io_free_buffer().
        hme_io_buffer_t b{m.data(), static_cast<uint32_t>(m.size()),
                          static_cast<uint32_t>(m.size())};
        // Preset to a non-null text, so the null checks below prove that a refusal clears the
        // outputs and leaves no pointer into a bad message.
        const char *target = "?", *name = "?", *format = "?";
        const void* data = "?";
        EXPECT_EQ(-1, hme_io_unserialize(&b, &target, &name, &format, &data)) << c.what;
        EXPECT_EQ(nullptr, name) << c.what;
        EXPECT_EQ(nullptr, data) << c.what;
    }
    hme_io_free_buffer(good);
}

TEST(HmeIo, MultiDataRecords) {
    int32_t v = 7;
    // Appending to a null buffer creates one. The returned pointer has to be kept each time, as
    // the second call shows.
    hme_io_buffer_t* b = hme_io_mdata_append(nullptr, "a", "4s1", &v, 4);
    b = hme_io_mdata_append(b, "text", "1s0", "hi", 3);
    ASSERT_NE(nullptr, b);
    // The cursor is moved past each record by hme_io_mdata_next(), which returns 1 for a record, 0
    // at the end and -1 for a malformed one.
    uint32_t at = 0;
    hme_io_mdata_t r;
    ASSERT_EQ(1, hme_io_mdata_next(b->data, b->used, &at, &r));
    EXPECT_STREQ("a", r.key);
    EXPECT_STREQ("4s1", r.format);
    EXPECT_EQ(7, hm_value_load<int32_t>(r.value));
    ASSERT_EQ(1, hme_io_mdata_next(b->data, b->used, &at, &r));
    EXPECT_STREQ("hi", static_cast<const char*>(r.value));
    EXPECT_EQ(0, hme_io_mdata_next(b->data, b->used, &at, &r));
    // Record length 0 (would never advance), past the end, a 10-byte payload, a key without NUL.
    std::vector<unsigned char> m = bytes_of(b);
    // The length is the first 2 bytes of a record. A length of 15 would end the record before its
    // key, which starts at byte 16.
    for (uint16_t bad : {uint16_t{0}, uint16_t{15}, uint16_t{200}}) {
        std::vector<unsigned char> c = m;
        hm_value_store<uint16_t>(c.data(), bad);
        at = 0;
        EXPECT_EQ(-1, hme_io_mdata_next(c.data(), static_cast<uint32_t>(c.size()), &at, &r)) << bad;
    }
    at = 0;
    // The record itself is intact here; the size passed in is too small to hold it.
    EXPECT_EQ(-1, hme_io_mdata_next(m.data(), 10, &at, &r));
    std::vector<unsigned char> c = m;
    c[17] = 'x';  // the NUL of key "a"
    at = 0;
    EXPECT_EQ(-1, hme_io_mdata_next(c.data(), static_cast<uint32_t>(c.size()), &at, &r));
    hme_io_free_buffer(b);
    // Values against their formats.
    EXPECT_EQ(1, hme_io_payload_fits("4s1", &v, 4));
    // The size must match what the format calls for: 4s1 takes 4 bytes and 8s1 takes 8.
    EXPECT_EQ(0, hme_io_payload_fits("4s1", &v, 3));
    EXPECT_EQ(0, hme_io_payload_fits("8s1", &v, 4));
    // Text must carry its NUL inside the given size: "abc" is refused with 3 bytes and accepted
    // with 4.
    EXPECT_EQ(0, hme_io_payload_fits("1s0", "abc", 3));
    EXPECT_EQ(1, hme_io_payload_fits("1s0", "abc", 4));
}

TEST(HmeIo, FuzzCorpusReplaysThroughTheDecoder) {
    fs::path dir = fs::path(DL_SOURCE_DIR) / "fuzz/corpus/hmio_msg";
    int files = 0, decoded = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        std::vector<unsigned char> m((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
        hme_io_buffer_t b{m.data(), static_cast<uint32_t>(m.size()),
                          static_cast<uint32_t>(m.size())};
        const char *target, *name, *format;
        const void* data;
        int32_t n = hme_io_unserialize(&b, &target, &name, &format, &data);
        ++files;
        // Skips refused messages and those without a name, whose strings must not be read below.
        if (n < 0 || !name)
            continue;
        ++decoded;
        // Header, strings and payload together must fit in the file's bytes; a larger sum would
        // mean that the decoder handed out data beyond the message.
        EXPECT_LE(strlen(name) + strlen(target) + strlen(format) + 12 + static_cast<size_t>(n),
                  m.size());
        uint32_t at = 0;
        hme_io_mdata_t r;
        // Stops at the end of the records as well as at a malformed one. Most payloads need not be
        // records at all; what counts is that the cursor stays within the payload.
        while (hme_io_mdata_next(data, static_cast<uint32_t>(n), &at, &r) > 0)
            EXPECT_LE(at, static_cast<uint32_t>(n));
    }
    // Keeps the test from passing when the corpus directory is empty or nothing in it decodes.
    EXPECT_GE(files, 10);
    EXPECT_GE(decoded, 5);
}

// The first output is the error class and the second the untouched errno. Two different causes can
// share a class, as EAGAIN and S_objLib_OBJ_UNAVAILABLE do with 4.
TEST(HmeIo, ErrorCodesBySymbol) {
    // Not an opened channel: the calls below need just its last_errno.
    hme_io_t io{};
    struct Case {
        int err, code;
    };
    for (const Case& c : {Case{0, 0}, Case{EAGAIN, 4}, Case{ENOMEM, 2}, Case{ETIMEDOUT, 5},
                          Case{S_objLib_OBJ_UNAVAILABLE, 4}, Case{EBADF, 1}}) {
        io.last_errno = c.err;
        int32_t out[2];
        hme_io_get_error_codes(&io, out);
        EXPECT_EQ(c.code, out[0]) << c.err;
        EXPECT_EQ(c.err, out[1]);
    }
    io.last_errno = EAGAIN;
    EXPECT_STREQ("Message queue full", hme_io_get_error_message(&io));
    EXPECT_STREQ("No error", hme_io_get_error_message(nullptr));
    // An unknown mode gives a null handle.
    EXPECT_EQ(nullptr, hme_io_open("x", 7));
}

// ------------------------------------------------------------------------------------------------
// The engine with its hmio plug-in, and tools/hmio in a second process.

const hm_plugin_entry_t kPlugins[] = {hme_plugin_timer, hme_plugin_hmio, nullptr};

// Builds the smallest model used here: one layer shown on one screen, which is made the current
// one.
int build(hm_application_t* app) {
    hm_application_set_attributes(app, 100, 50, 0);
    hm_layer_t* l = hm_layer_create("L", app);
    hm_application_add_layer(app, l);
    hm_screen_t* s = hm_screen_create("S", app, 1);
    hm_screen_add_instance(s, hm_layer_instance_create(l, s, 0, 0));
    hm_application_add_screen(app, s);
    hmf_screen().current = s;
    return 0;
}

// The tool's exit code and standard output; the status is -1 if it could not be started or did not
// exit normally.
struct ToolRun {
    int status;
    std::string out;
};

class HmioEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kSmallQueues);
        // The tool is a separate process that does not share a virtual clock, so the engine has to
        // run on real time.
        rtosUseVirtualTime(false);
        // The process id keeps test programs running in parallel out of each other's directory and
        // queues.
        root_ = fs::temp_directory_path() / ("hmio_unit_" + std::to_string(getpid()));
        fs::create_directories(root_);
        char real[PATH_MAX];
        // The prefix is computed from the resolved path, so a temporary directory reached through
        // a symbolic link gives the same prefix as its real location.
        ASSERT_NE(nullptr, realpath(root_.c_str(), real));
        // Has to be set before the engine is created, since the names of its queues carry the
        // prefix.
        rtosSetNamePrefix(unitRootPrefix(real).c_str());
        channel_ = "hmin";
        out_ = "hmout";
        channel_opt_ = "channel=" + channel_;
        hm_application_set_plugins(kPlugins);
        // The verbosity is shared by the whole process: it is raised for the log lines the tests
        // search for and put back in TearDown().
        hme_engine_verbosity().store(3);
        app_ = hmf_create(build, {"hmio", channel_opt_.c_str()});
        ASSERT_NE(nullptr, app_);
        log_.attach(app_);
        loop_ = std::make_unique<HmfLoop>(app_);
    }
    void TearDown() override {
        loop_.reset();
        hm_application_free(app_);
        hm_application_set_plugins(nullptr);
        hme_engine_verbosity().store(0);
        fs::remove_all(root_);
    }
    // The command goes through a shell, so quotes inside args work as they do on a command line.
    // With input_cmd the status is still the tool's, as a pipeline reports its last command. Error
    // output is appended to a file and does not mix with the text compared by the tests.
    ToolRun tool(const std::string& args, const std::string& input_cmd = "") {
        std::string cmd = (input_cmd.empty() ? "" : input_cmd + " | ") + DL_BINARY_DIR +
                          "/tools/hmio -r " + root_.string() + " -c " + channel_ + " " + args +
                          " 2>>" + (root_ / "tool.err").string();
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char line[512];
        while (p && fgets(line, sizeof line, p))
            out += line;
        // Waits for the tool to exit. The engine may still be working on its message at that
        // point, which is why tests poll for effects that have no reply.
        int st = p ? pclose(p) : -1;
        return ToolRun{WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    }
    int count(const std::string& text) {
        int n = 0;
        for (const std::string& l : log_.lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    // Polls for up to 500 x 10 ms = 5 s and counts once more at the end, so a line that arrives
    // during the last delay is still seen.
    bool wait_for(const std::string& text, int n) {
        for (int i = 0; i < 500 && count(text) < n; ++i)
            taskDelay(10);
        return count(text) >= n;
    }
    fs::path root_;
    std::string channel_, out_, channel_opt_;
    hm_application_t* app_ = nullptr;
    HmtLog log_;
    std::unique_ptr<HmfLoop> loop_;
};

TEST_F(HmioEngine, DataEventsVerbosityAndQuitFromAnotherProcess) {
    EXPECT_TRUE(log_.contains("EIO: Receiver registered @ [hmin]"));
    char* registered = hm_application_debug_get(app_, "hmio_channels");
    EXPECT_STREQ("hmin", registered);
    // The text is a heap copy that the caller frees.
    free(registered);
    ToolRun set = tool("mset speed=4s1:77 gear=1s0:N temp=4f1:21.5");
    EXPECT_EQ(0, set.status) << set.out;
    ToolRun get = tool("get speed gear temp");
    EXPECT_EQ(0, get.status) << get.out;
    EXPECT_EQ(
        "hmio.iodata_get_reply speed 4s1 77\nhmio.iodata_get_reply gear 1s0 N\n"
        "hmio.iodata_get_reply temp 4f1 21.500000\n",
        get.out);
    // An event whose action sends a reply on another channel: the tool prints it.
    hmf_action(app_, "hma.hmio", "ping",
               {{"name", out_.c_str()}, {"event", "pong"}, {"data", "${app:speed}"}});
    // Unlike "ping", this one states its format and target. 513 is 0x0201, so swapped bytes would
    // show up as 258.
    hmf_action(app_, "hma.hmio", "ping2",
               {{"name", out_.c_str()},
                {"event", "pong2"},
                {"format", "2u1"},
                {"data", "513"},
                {"target", "T"}});
    ToolRun pong = tool("-l " + out_ + " -n 2 -t 1 send ping");
    EXPECT_EQ(1, pong.status);  // one answer only: ping2 was not sent
    EXPECT_NE(std::string::npos, pong.out.find("pong 4s1 77")) << pong.out;
    ToolRun pong2 = tool("-l " + out_ + " send ping2");
    EXPECT_EQ("pong2 T 2u1 513\n", pong2.out);
    ToolRun v = tool("verbosity 4");
    EXPECT_EQ(0, v.status);
    // The tool has exited by now, but the engine applies the request in its own time; up to 2 s
    // are allowed.
    for (int i = 0; i < 200 && hme_engine_verbosity().load() != 4; ++i)
        taskDelay(10);
    EXPECT_EQ(4, hme_engine_verbosity().load());
    // A verbosity of 2 bytes is no request: it is dispatched as an ordinary event.
    hmf_action(app_, "hma.log", "hmio.verbosity", {{"plain", "event"}});
    ToolRun v2 = tool("send hmio.verbosity '' 2u1 9");
    EXPECT_EQ(0, v2.status);
    EXPECT_TRUE(wait_for("Message: [plain event]", 1));
    EXPECT_EQ(4, hme_engine_verbosity().load());
    ToolRun q = tool("send hme.quit");
    EXPECT_EQ(0, q.status);
    loop_->stop();
    EXPECT_TRUE(log_.contains("HMIO received event [hme.quit]"));
}

TEST_F(HmioEngine, MalformedMessagesAreDroppedAndTheEngineKeepsRunning) {
    const std::string script =
        std::string("python3 ") + DL_SOURCE_DIR + "/tests/hmi/hmio_malformed.py 300 21";
    ToolRun r = tool("raw -", script);
    EXPECT_EQ(0, r.status) << r.out;
    // A bad message is refused either as a whole or while its records are read, and the two paths
    // log different texts; their sum must cover all messages.
    auto dropped = [this] {
        return count("HMIO dropped") + count("mdata buffer is incorrect size");
    };
    for (int i = 0; i < 500 && dropped() < 300; ++i)
        taskDelay(10);
    // An exact match: none got through unnoticed and none was reported twice.
    EXPECT_EQ(300, dropped());
    // The key of a refused record must not have been created in the data manager.
    EXPECT_EQ(nullptr, app_->managers->data->get_format("fz.short"));
    // Edge messages of the requests themselves.
    ToolRun g24 = tool("send hmio.iodata_get speed 1s0 abcdefghijklmnopqrstuvw");
    EXPECT_EQ(0, g24.status);
    EXPECT_TRUE(wait_for("Invalid data get event size [24]", 1));
    // A normal set and get still work after all the refused messages, which shows that the loop
    // survived them.
    ToolRun s = tool("set speed 4s1 5");
    ToolRun g = tool("get speed");
    EXPECT_EQ("hmio.iodata_get_reply speed 4s1 5\n", g.out);
}

TEST_F(HmioEngine, ChannelIsTheUnitsQueueMadeForItsOwnerOnly) {
    // The host queue carries the unit's prefix; a process of another user (same group) is
    // refused.
    std::string host = rtosHostName("/hme-hmin");
    EXPECT_NE(std::string::npos, host.find("hme-hmin"));
    EXPECT_NE("/hme-hmin", host);
    // The owner can open the queue, so the refusal tested below is due to the user and not to a
    // missing queue.
    mqd_t q = mq_open(host.c_str(), O_WRONLY);
    ASSERT_NE(static_cast<mqd_t>(-1), q) << strerror(errno);
    mq_close(q);
    if (!test_privilege::canActAsOtherUsers())
        SKIP_HOST_LACKS("root, to act as another user");
    pid_t pid = fork();
    if (pid == 0) {
        // Supplementary groups are dropped while the child still may do so; after setuid() it no
        // longer has the right. Its primary group stays the same.
        setgroups(0, nullptr);
        if (setuid(65534) != 0 || !test_privilege::dropCapabilities())
            _exit(3);
        mqd_t m = mq_open(host.c_str(), O_WRONLY);
        // Exit code 0 means refused for lack of permission, 1 opened or failed for another reason,
        // and 3 that the child could not change user. _exit() leaves out the exit handlers and
        // buffers inherited from the test program.
        _exit(m == static_cast<mqd_t>(-1) && errno == EACCES ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

}  // namespace
