// Command shell: the real shell task, its pipe and queues, driven through the kernel's shell
// front end (requests built by name, or made by hand to be malformed).
#include "frame/vqs_shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frame/appl_param.h"
#include "platform/kernel/kernel_shell.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// Drives one real shell task, shared by the whole fixture, and compares each command's result and
// printed text with what is expected. Command lines go through kernelShellExecute, while malformed
// or oddly timed requests are built by hand and put on the queues directly. The functions below
// play the application's part: the fixture's set-up registers them as peers, commands and exit
// hook before it initialises the shell. They record into the globals here, which are not cleared
// between tests, so counts and values carry over. The reset test comes after the fixture's other
// tests, as its command ends in a call of the exit hook.
std::map<std::string, double> variables;
// Starts at -1 so that the 0 expected by the reset test can only have come from onExit.
std::atomic<int> exitCode{-1};
// Created empty, so the reset test blocks on it until onExit has run.
SEM_ID exited = semBCreate(SEM_Q_FIFO, SEM_EMPTY);

// Looks up with find, since operator[] would add the missing name and a later look-up of it would
// then succeed. On 0 the target is left alone.
int getValue(const char* name, double* v) {
    auto it = variables.find(name);
    if (it == variables.end()) {
        return 0;
    }
    *v = it->second;
    return 1;
}
int writeValue(const char* name, double v) {
    // One name is turned down so that a variable that exists but can't be written is covered too.
    // Other names are stored, new ones included.
    if (std::strcmp(name, "readonly") == 0) {
        return 0;
    }
    variables[name] = v;
    return 1;
}
// Atomic because the shell raises it while running a command and the test reads it.
std::atomic<int> measStarts{0};
void measStart() {
    ++measStarts;
}
void onExit(int code) {
    // Stored before the semaphore is given, so a test woken by it reads the new code.
    exitCode = code;
    semGive(exited);
}

// Joins the arguments with "|" so the text shows where each one begins and ends, even when it
// holds blanks. The returned count includes the command's own name.
int cmdEcho(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        rtp_printf("%s%s", i > 0 ? "|" : "", argv[i]);
    }
    return argc;
}
int cmdPrint5000(int, char**) {
    // 100 characters and the terminator; 50 such blocks make the 5000 characters.
    char line[101];
    for (int i = 0; i < 50; ++i) {
        std::memset(line, 'a' + (i % 26), 100);
        line[100] = '\0';
        rtp_printf("%s", line);
    }
    return 7;
}

int cmdSlow(int, char**) {
    // Much longer than the timeout of 50 given for this command in RepliesNeverMeetRequests, so
    // its reply is sure to come late.
    taskDelay(300);
    rtp_printf("slow done");
    return 5;
}

// Repeats the pattern of cmdPrint5000 and must change with it: block 0 is all "a", block 25 all
// "z", block 26 all "a" again.
std::string expected5000() {
    std::string s;
    for (int i = 0; i < 50; ++i) {
        s.append(100, static_cast<char>('a' + (i % 26)));
    }
    return s;
}

class VqsShell : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        VqsShellPeers p;
        p.meas_app_remotestart = measStart;
        p.variables_getValue = getValue;
        p.variables_write = writeValue;
        vqs_shell_setPeers(p);
        // Has to be in place before a reset is asked for: the hook records the exit code and
        // returns, and the test goes on from there.
        vqs_shellSetExitHook(onExit);
        ASSERT_EQ(vqs_shellAddCommand("echo", cmdEcho), 1);
        ASSERT_EQ(vqs_shellAddCommand("print5000", cmdPrint5000), 1);
        ASSERT_EQ(vqs_shellAddCommand("slow", cmdSlow), 1);
        ASSERT_EQ(vqs_shell_initialize(), 1);
        // The shell task has its queues once it waits for the first request.
        for (int i = 0; i < 500; ++i) {
            int32_t r = 0;
            std::string out;
            // A status of 0 means the echo was answered, which ends the wait early; otherwise the
            // next round starts after a short sleep.
            if (kernelShellExecute(app(), "echo up", &r, &out, 100) == 0) {
                break;
            }
            taskDelay(10);
        }
    }
    static void TearDownTestSuite() {
        vqs_shellStop();
        kernelShellFrontStop();
    }
    // The same index addresses the kernel front end and forms the names of the shell's two queues
    // and of the front end's queue.
    static unsigned app() { return RtpManUsr_getIndex(); }

    static std::string run(const char* line, int32_t* result) {
        std::string out;
        // The status only says that a reply arrived; what the command returned is in *result.
        // EXPECT is used because ASSERT can't stand in a function that returns a value.
        EXPECT_EQ(kernelShellExecute(app(), line, result, &out), 0) << line;
        return out;
    }
};

TEST_F(VqsShell, RunsRegisteredCommandsWithTheirArguments) {
    int32_t r = 0;
    // The quotes group "b c" into one argument and are removed, so the command sees four arguments
    // with its own name.
    EXPECT_EQ(run("echo a \"b c\" d", &r), "echo|a|b c|d");
    EXPECT_EQ(r, 4);
}

TEST_F(VqsShell, CommonCommands) {
    variables["x"] = 1.0;
    // Present in the map, so setvar finds it and fails only at the write: the answer is "error",
    // not "not found".
    variables["readonly"] = 3.0;
    struct Case {
        const char* line;
        const char* output;
    } cases[] = {
        {"meas",
         "usage meas <commands>\n"
         "    <start> and <stop> starts and stops measurement respectively;\n"
         "    <state> shows current measurement state;\n"
         "    <create> and <destroy> creates or detroys measurement;\n"
         "    <pidstate> prints pid specific status and error information.\n"},
        {"meas start stop", nullptr},  // the usage again
        {"getvar nope", "variable nope not found\n"},
        {"getvar", "usage: getvar <variable>\n"},
        {"getvar x", "value:     1.000000\n"},
        {"setvar x", "usage: setvar <variable> <value>\n"},
        {"setvar nope 1", "variable nope not found\n"},
        {"setvar x abc", "error\n"},
        {"setvar x 1.5abc", "error\n"},
        {"setvar x \"\"", "error\n"},
        {"setvar x 0x10", "error\n"},
        {"setvar x nan", "error\n"},
        {"setvar readonly 2", "error\n"},
        {"setvar x -2.5e1", "ok\n"},
        {"getvar x", "value:   -25.000000\n"},
    };
    // The order matters, as all cases share one map: "getvar x" prints 1.000000 before the writes,
    // and the last one prints the -25 stored by "-2.5e1".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Preset to a value other than the expected 0, so a result that was never written is
        // noticed.
        int32_t r = -1;
        const std::string out = run(c.line, &r);
        EXPECT_EQ(r, 0);
        if (c.output != nullptr) {
            EXPECT_EQ(out, c.output);
        } else {
            // rfind with start position 0 matches only at the beginning, so this checks the first
            // usage line and leaves the rest open.
            EXPECT_EQ(out.rfind("usage meas <commands>\n", 0), 0u);
        }
    }
    EXPECT_EQ(variables["x"], -25.0);
    EXPECT_EQ(variables["readonly"], 3.0);
    int32_t r = -1;
    run("meas start", &r);
    // Exactly one start: the earlier "meas start stop" printed the usage and must not have started
    // anything.
    EXPECT_EQ(measStarts.load(), 1);
}

TEST_F(VqsShell, UnknownNamesAreNotSent) {
    int32_t r = 0;
    std::string out;
    // Called directly because run() expects status 0. Here the call itself fails, yet still fills
    // in the result and a text for the user.
    EXPECT_EQ(kernelShellExecute(app(), "nosuchcmd", &r, &out), -1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, "nosuchcmd: command not found\n");
}

// Requests as they arrive on the shell queue, well-formed and malformed.
TEST_F(VqsShell, RequestsThatLeaveTheMessageAreRefused) {
    const uint32_t echo = kernelShellToken(app(), "echo");
    const uint32_t print = kernelShellToken(app(), "print5000");
    ASSERT_NE(echo, 0u);
    auto build = [](uint32_t token, std::vector<const char*> args) {
        std::vector<uint8_t> b(4096);
        // Cut to the length the builder reports, so that the message size sent later is exact and
        // the shell's bounds are tested against it.
        b.resize(kernelShellBuildRequest(token, static_cast<int>(args.size()), args.data(),
                                         b.data(), b.size()));
        return b;
    };
    auto setWord = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        // Copied in the machine's own byte order. Byte 4 holds argc, and the offsets of the
        // argument texts start at byte 8.
        std::memcpy(b.data() + at, &v, 4);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        int32_t result;
        std::string output;
    };
    std::vector<Case> cases;
    cases.push_back({"well formed", build(echo, {"echo", "one", "two"}), 3, "echo|one|two"});
    // The reply holds at most VQS_SHELL_OUTPUT_MAX characters of the text, but the command runs to
    // its end and its 7 still comes back.
    cases.push_back({"5000 characters", build(print, {"print5000"}), 7,
                     expected5000().substr(0, VQS_SHELL_OUTPUT_MAX)});
    // The message itself is sound here; only the token belongs to no registered command.
    cases.push_back({"unregistered function", build(0x0BADF00D, {"echo", "x"}), -1, ""});
    {
        auto b = build(echo, {"echo"});
        setWord(b, 4, 0);
        cases.push_back({"argc 0", b, -1, ""});
    }
    {
        auto b = build(echo, {"echo"});
        // Stored as 0xFFFFFFFD: negative when read as signed, huge when read as unsigned, and to
        // be refused either way.
        setWord(b, 4, static_cast<uint32_t>(-3));
        cases.push_back({"argc negative", b, -1, ""});
    }
    {
        auto b = build(echo, {"echo", "a"});
        // A table of 1000 offsets would take 4000 bytes, far more than this short message has.
        setWord(b, 4, 1000);
        cases.push_back({"argc too large for the message", b, -1, ""});
    }
    {
        auto b = build(echo, {"echo", "a"});
        // Times 4 this is 0x1FFFFFFFC, which doesn't fit 32 bits, so a table size worked out in 32
        // bits would come out wrong.
        setWord(b, 4, 0x7FFFFFFF);
        cases.push_back({"argc of 2^31-1", b, -1, ""});
    }
    {
        auto b = build(echo, {"echo", "a"});
        uint32_t a0;
        std::memcpy(&a0, b.data() + 8, 4);
        // The bad offset is derived from the valid first one, so the case holds whatever point the
        // offsets are counted from.
        setWord(b, 12, a0 + 4000);
        cases.push_back({"offset past the message", b, -1, ""});
    }
    {
        auto b = build(echo, {"echo", "a"});
        uint32_t a0;
        std::memcpy(&a0, b.data() + 8, 4);
        setWord(b, 12, a0 - 16);
        cases.push_back({"offset before the texts", b, -1, ""});
    }
    {
        auto b = build(echo, {"echo", "abc"});
        b.back() = 'x';  // the last text has no terminator
        cases.push_back({"no terminator", b, -1, ""});
    }
    {
        auto b = build(echo, {"echo", "a"});
        // argc still says 2, but the message now ends right before the second offset at byte 12.
        b.resize(12);  // the table without the texts
        cases.push_back({"no texts", b, -1, ""});
    }
    cases.push_back({"shorter than the header", std::vector<uint8_t>{1, 2, 3}, -1, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t reply[4097];
        const long n = kernelShellTransact(app(), c.request.data(), c.request.size(), reply, 4096,
                                           KERNEL_SHELL_TIMEOUT_TICKS);
        // Refused requests are answered as well. A reply is four bytes of result, the text and a
        // terminator: "echo|one|two" gives 12 + 5 = 17 bytes, a refusal just 5.
        ASSERT_EQ(n, static_cast<long>(c.output.size() + 5));
        int32_t result;
        std::memcpy(&result, reply, 4);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 4), c.output.size()), c.output);
        EXPECT_EQ(reply[n - 1], 0);
    }
}

// Requests and replies travel on queues of their own: a reply left waiting is never taken for
// the next request, and a late reply is never taken for the answer to the next one.
TEST_F(VqsShell, RepliesNeverMeetRequests) {
    char reqName[48], repName[48];
    vqs_shellQueueName(reqName, sizeof reqName, static_cast<int>(app()));
    vqs_shellReplyQueueName(repName, sizeof repName, static_cast<int>(app()));
    // Opened without OM_CREATE, so these are the queues the shell made itself; if they don't exist
    // the test stops here.
    MSG_Q_ID req = msgQOpen(reqName, 1, 4096, MSG_Q_FIFO, 0, nullptr);
    MSG_Q_ID rep = msgQOpen(repName, 1, 4096, MSG_Q_FIFO, 0, nullptr);
    ASSERT_NE(req, nullptr);
    ASSERT_NE(rep, nullptr);
    const char* argv[] = {"echo", "x"};
    uint8_t b[64];
    const size_t n = kernelShellBuildRequest(kernelShellToken(app(), "echo"), 2, argv, b, sizeof b);
    // Sent past the kernel front end, so that nobody collects the reply and it stays on its queue.
    ASSERT_EQ(msgQSend(req, b, static_cast<unsigned>(n), 1000, MSG_PRI_NORMAL), OK);
    taskDelay(200);  // nobody takes the reply meanwhile
    EXPECT_EQ(msgQNumMsgs(req), 0);
    uint8_t reply[4096];
    // Five bytes for result and terminator, six for "echo|x".
    ASSERT_EQ(msgQReceive(rep, reply, sizeof reply, 5000), 5 + 6);
    EXPECT_STREQ(reinterpret_cast<char*>(reply + 4), "echo|x");
    EXPECT_EQ(msgQNumMsgs(rep), 0);  // one reply, no spurious second one
    msgQClose(req);
    msgQClose(rep);
    // A request whose reply comes too late.
    int32_t r = 0;
    std::string out;
    EXPECT_EQ(kernelShellExecute(app(), "slow", &r, &out, 50), -1);
    // The slow command may still be running now. Its reply, with result 5, has to be dropped, or
    // it would be taken for this answer with its result of 2.
    EXPECT_EQ(run("echo after", &r), "echo|after");
    EXPECT_EQ(r, 2);
}

TEST_F(VqsShell, TextPrintedBetweenRequestsIsDiscarded) {
    rtp_printf("between requests\n");
    int32_t r = 0;
    EXPECT_EQ(run("echo only", &r), "echo|only");
}

// The reply to an outside client: result, text, terminator, then the refused flag that tells a
// command the shell does not know from one that ran (rvtsh's exit status comes from it).
TEST_F(VqsShell, OutsideClientsThroughTheKernelQueue) {
    // Derived from the process id to keep test programs running at once off each other's queue.
    // The same number goes into the queue name and the first bytes of the message, which is how
    // the reply finds its way back.
    const uint32_t id = 0x51000000u + static_cast<uint32_t>(getpid() & 0xFFFFFF);
    char name[64];
    std::snprintf(name, sizeof name, "/KernelShellClient_%u", id);
    // The client makes its own reply queue, and does so before it sends anything.
    MSG_Q_ID mine = msgQOpen(name, 1, 4096, MSG_Q_FIFO, OM_CREATE, nullptr);
    ASSERT_NE(mine, nullptr);
    char front[64];
    std::snprintf(front, sizeof front, "/KernelShell_%u", app());
    MSG_Q_ID q = msgQOpen(front, 4, 4096, MSG_Q_FIFO, 0, nullptr);
    ASSERT_NE(q, nullptr);
    struct Case {
        std::vector<std::string> argv;
        int32_t result;
        std::string text;
        uint8_t refused;
    };
    const Case cases[] = {
        {{"echo", "hi"}, 2, "echo|hi", 0},
        {{"no_such_command"}, -1, "no_such_command: command not found\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        // The id goes out with the highest byte first, unlike the words of a shell request, which
        // are in machine order.
        std::vector<uint8_t> msg = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                    static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        for (const std::string& a : c.argv) {
            // No count is sent: every argument simply ends with a zero byte. "echo hi" becomes 4 +
            // 5 + 3 = 12 bytes.
            msg.insert(msg.end(), a.begin(), a.end());
            msg.push_back(0);
        }
        ASSERT_EQ(msgQSend(q, msg.data(), static_cast<unsigned>(msg.size()), 1000, MSG_PRI_NORMAL),
                  OK);
        uint8_t reply[4096];
        const ssize_t n = msgQReceive(mine, reply, sizeof reply, 10000);
        // The two extra bytes are the terminator and the refused flag, so "echo|hi" arrives as 4 +
        // 7 + 2 = 13 bytes.
        ASSERT_EQ(n, static_cast<ssize_t>(4 + c.text.size() + 2));
        // The top byte is made unsigned before the shift, as a byte of 0xFF, found in a result of
        // -1, would overflow a signed int.
        const int32_t result = static_cast<int32_t>((static_cast<uint32_t>(reply[0]) << 24) |
                                                    (reply[1] << 16) | (reply[2] << 8) | reply[3]);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 4)), c.text);
        EXPECT_EQ(reply[n - 1], c.refused);
    }
    msgQClose(q);
    msgQClose(mine);
    // Closing only gives up the handle; the name would stay in the system without this.
    msgQUnlink(name);
}

TEST_F(VqsShell, ResetStarvesTheWatchdogThenEndsTheProcess) {
    SyslogCapture::reset();
    int32_t r = -1;
    // The command's reply still reaches the caller; the exit follows afterwards, so the test has
    // to wait for it separately.
    EXPECT_EQ(run("reset_rvt", &r), "ask for reseting RTP\r\n");
    EXPECT_EQ(r, 0);
    ASSERT_EQ(semTake(exited, 10 * sysClkRateGet()), OK);
    EXPECT_EQ(exitCode.load(), 0);
    // Read only once the exit hook has run, when the messages of all steps before it have been
    // logged.
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log, "rtp shell(): reset RTP"));
    EXPECT_TRUE(logHas(log, "Starve the RTP WDog ..."));
    EXPECT_TRUE(logHas(log, "No RTP WDog reaction (Debug mode?): ask for RTP shutdown ..."));
    EXPECT_TRUE(logHas(log, "Try 'exit(0)' ..."));
}

TEST(VqsShellRegistration, MissingNameOrFunctionIsRefused) {
    // This test is outside the fixture, so it can run without the shell task and asks for the unit
    // root itself.
    testUnitRoot();
    SyslogCapture::reset();
    EXPECT_EQ(vqs_shellAddCommand(nullptr, cmdEcho), 0);
    EXPECT_EQ(vqs_shellAddCommand("lonely", nullptr), 0);
    EXPECT_EQ(vqs_shellRemoveCommand(nullptr), 0);
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log, "vqs_shellAddCommand(): received NULL as cmdName"));
    EXPECT_TRUE(
        logHas(log, "vqs_shellAddCommand(): Command 'lonely' shall be connected to a callBack!"));
    EXPECT_TRUE(logHas(log, "vqs_shellRemoveCommand(): received NULL as cmdName"));
    ASSERT_EQ(vqs_shellAddCommand("gone", cmdEcho), 1);
    // Fetched while the command is still registered, to get hold of a token that outlives its
    // command.
    const uint32_t token = kernelShellToken(RtpManUsr_getIndex(), "gone");
    EXPECT_EQ(vqs_shellRemoveCommand("gone"), 1);
    // A request naming a removed command does not run it.
    uint8_t req[64];
    const char* argv[] = {"gone"};
    const size_t n = kernelShellBuildRequest(token, 1, argv, req, sizeof req);
    // Parsed directly in this thread, with no queue or shell task involved.
    EXPECT_EQ(vqsParse_rtp(req, n), -1);
}

}  // namespace
