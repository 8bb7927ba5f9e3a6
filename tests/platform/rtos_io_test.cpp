// Pipes, the print sink and heap statistics of the RTOS layer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/rtos/rtos.h"

namespace {

// The context is the string handed to printSinkSet. Appending lets output from several calls build
// up, and n bounds the text instead of a terminator.
void capture(void* ctx, const char* text, size_t n) {
    static_cast<std::string*>(ctx)->append(text, n);
}

TEST(PrintSink, CapturesFormattedOutputWithoutTouchingFd1) {
    std::string out;
    printSinkSet(capture, &out);
    // The result is the formatted length: "value=42" is 8, the space 1, "name=tShell" 11 and the
    // newline 1, so 21.
    EXPECT_EQ(rtp_printf("value=%d name=%s\n", 42, "tShell"), 21);
    rtp_write("raw", 3);
    // Null text adds nothing even with a length of 5: the expected string goes straight from "raw"
    // to the long line.
    rtp_write(nullptr, 5);
    // The closing bar after 2000 characters would be missing if long output were cut short.
    std::string longLine(2000, 'x');
    rtp_printf("%s|", longLine.c_str());
    printSinkSet(nullptr, nullptr);
    rtp_printf("%s", "");  // back on fd 1: nothing reaches the capture any more
    EXPECT_EQ(out, "value=42 name=tShell\nraw" + longLine + "|");
}

TEST(PrintSink, SinkMayPrintFromWithinIt) {
    struct Ctx {
        std::string out;
        int depth = 0;
    } ctx;
    printSinkSet(
        [](void* c, const char* t, size_t n) {
            auto* x = static_cast<Ctx*>(c);
            x->out.append(t, n);
            // Only the outermost call prints again. The nested call for "!" finds depth at 1 and
            // stops there; without this guard the sink would recurse without end.
            if (x->depth++ == 0) {
                rtp_write("!", 1);
            }
        },
        &ctx);
    rtp_write("a", 1);
    printSinkSet(nullptr, nullptr);
    EXPECT_EQ(ctx.out, "a!");
}

class Pipes : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(pipeDevCreate(kName, 2, 16), OK); }
    // The result is ignored because a test may already have deleted the device itself.
    void TearDown() override { pipeDevDelete(kName); }
    static constexpr const char* kName = "/pipe/VqsShell_0";
};

// Failure becomes the text "<err>", distinct from an empty message, and the caller then checks
// errnoGet for the reason. The 32-byte buffer exceeds the pipe's 16-byte message limit.
std::string readPipe(int fd, int timeout = NO_WAIT) {
    char buf[32];
    ssize_t n = pipeRead(fd, buf, sizeof buf, timeout);
    return n < 0 ? "<err>" : std::string(buf, static_cast<size_t>(n));
}

TEST_F(Pipes, MessagesKeepTheirBoundaries) {
    int w = pipeOpen(kName);
    int r = pipeOpen(kName);
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    EXPECT_NE(w, r);
    EXPECT_EQ(pipeWrite(w, "abc", 3), 3);
    EXPECT_EQ(pipeWrite(w, "defg", 4), 4);
    EXPECT_EQ(readPipe(r), "abc");
    EXPECT_EQ(readPipe(r), "defg");
    // Cleared so that the code checked next must come from this read. An empty pipe reports
    // UNAVAILABLE without waiting, but TIMEOUT after a wait of 5 ticks.
    errnoSet(0);
    EXPECT_EQ(readPipe(r), "<err>");
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(readPipe(r, 5), "<err>");
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
    // One byte over the limit of 16 set in SetUp.
    EXPECT_EQ(pipeWrite(w, std::string(17, 'x').data(), 17), ERROR);
    EXPECT_EQ(errnoGet(), S_msgQLib_INVALID_MSG_LENGTH);
    EXPECT_EQ(pipeClose(w), OK);
    EXPECT_EQ(pipeClose(w), ERROR);
    EXPECT_EQ(pipeWrite(w, "a", 1), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
    EXPECT_EQ(pipeClose(r), OK);
}

TEST_F(Pipes, ReaderBlockedInAPipeIsServedAndDeleteWakesIt) {
    int fd = pipeOpen(kName);
    std::string got;
    std::atomic<int> err{0};
    TASK_ID t = taskSpawn("tPipeReader", 100, 0, 0, [&] {
        got = readPipe(fd, WAIT_FOREVER);
        if (readPipe(fd, WAIT_FOREVER) == "<err>") {
            err = errnoGet();
        }
    });
    // Lets the reader block before the write, so the message reaches a waiting task. The second
    // wait lets it store got and block again before the delete.
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(pipeWrite(fd, "cmd", 3), 3);
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(got, "cmd");
    EXPECT_EQ(pipeDevDelete(kName), OK);
    // The task uses locals of this test by reference, so it must end before they are read for the
    // last time or go out of scope.
    EXPECT_EQ(taskWait(t, 10000), OK);
    EXPECT_EQ(err.load(), S_objLib_OBJ_DELETED);
    EXPECT_EQ(pipeWrite(fd, "a", 1), ERROR);  // the descriptor went with the device
}

TEST_F(Pipes, NamesAndArguments) {
    // SetUp has already created this name.
    EXPECT_EQ(pipeDevCreate(kName, 2, 16), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_NAME_CLASH);
    EXPECT_EQ(pipeOpen("/pipe/none"), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_NOT_FOUND);
    EXPECT_EQ(pipeDevDelete("/pipe/none"), ERROR);
    EXPECT_EQ(pipeDevCreate("/pipe/bad", 0, 16), ERROR);
    EXPECT_EQ(pipeRead(12345, nullptr, 0, NO_WAIT), ERROR);
}

TEST(Heap, StatisticsAreReported) {
    MEM_PART_STATS st{};
    EXPECT_EQ(memInfoGet(&st), OK);
    EXPECT_EQ(memInfoGet(nullptr), ERROR);
}

}  // namespace
