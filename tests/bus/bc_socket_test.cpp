/*
 * Drives the socket registry through both its forms: local bcSocket objects, and the process-wide
 * one behind the bcSocket_ functions. The tests fill it to its limit, accept connections into it,
 * shut a socket down under a blocked reader and let the process exit with a socket open. Results
 * are judged by return value and errno, and by asking the kernel whether a descriptor still
 * exists. A descriptor has to be registered before it can be closed or shut down through the
 * registry, and a close ends that registration.
 */
#include "bus/bc_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// SO_TYPE can be read from any open socket without changing it, and the query fails once the
// descriptor is closed. A number the kernel has since given to another socket would count as open.
bool isOpen(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

TEST(BcSocket, TwoHundredSocketsAtMostAndOneMoreAfterAClose) {
    std::vector<int> fds;
    {
        bcSocket reg;
        for (int i = 0; i < bcSocket::MAX_SOCKETS; i++) {
            int fd = reg.get_socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0) << i;
            fds.push_back(fd);
        }
        // With every slot taken the request fails, and closing one socket makes room for exactly
        // one more.
        EXPECT_EQ(reg.get_socket(AF_INET, SOCK_DGRAM, 0), -1);
        EXPECT_EQ(reg.close_socket(fds[100]), 0);
        EXPECT_FALSE(isOpen(fds[100]));
        int again = reg.get_socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(again, 0);
        // The kernel may hand out the number just closed or another one; storing it lets the final
        // loop check the replacement too.
        fds[100] = again;
        // A second close of the same descriptor is refused.
        EXPECT_EQ(reg.close_socket(fds[5]), 0);
        // Cleared so that the EBADF below can only come from this second close.
        errno = 0;
        EXPECT_EQ(reg.close_socket(fds[5]), -1);
        EXPECT_EQ(errno, EBADF);
        // fds[100] was closed and replaced, fds[5] closed for good: one below the limit.
        EXPECT_EQ(reg.count(), bcSocket::MAX_SOCKETS - 1);
        EXPECT_TRUE(isOpen(fds[6]));
    }
    // Destruction closed every socket still registered.
    for (int fd : fds) {
        EXPECT_FALSE(isOpen(fd)) << fd;
    }
}

TEST(BcSocket, AcceptRegistersTheConnection) {
    // Room for two: the listener takes one slot and the first accepted connection the other.
    bcSocket reg(2);
    int listener = reg.get_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // The port was left at 0, so bind() picked a free one; it is read back here for the clients to
    // connect to.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The clients are plain sockets outside the registry, so they use none of its two slots and
    // are closed by hand.
    int c1 = socket(AF_INET, SOCK_STREAM, 0);
    int c2 = socket(AF_INET, SOCK_STREAM, 0);
    // Both connects complete against the listen backlog before anything is accepted, so one thread
    // can play both sides.
    ASSERT_EQ(connect(c1, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int a1 = reg.accept_socket(listener, nullptr, nullptr);
    EXPECT_GE(a1, 0);
    // The registry is full now: the connection is accepted and closed at once.
    errno = 0;
    EXPECT_EQ(reg.accept_socket(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EMFILE);
    char byte;
    // Zero bytes means end of stream: the registry's side of the second connection has been
    // closed.
    EXPECT_EQ(recv(c2, &byte, 1, 0), 0);
    close(c1);
    close(c2);
}

TEST(BcSocket, ShutdownWakesTheOwnerBlockedInReceive) {
    bcSocket reg;
    int fd = reg.get_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Both start at 1, so the zeros expected below prove that the task stored its results.
    std::atomic<int> got{1};
    std::atomic<int> closed{1};
    TASK_ID owner = taskSpawn("tSockOwner", 100, 0, 65536, [&] {
        char buf[16];
        got = static_cast<int>(recv(fd, buf, sizeof buf, 0));
        closed = reg.close_socket(fd);
    });
    ASSERT_NE(owner, nullptr);
    // A twentieth of a second for the owner to reach recv(), so that the shutdown meets a blocked
    // reader.
    taskDelay(sysClkRateGet() / 20);
    // Shutting down only wakes the owner; the descriptor stays registered until the owner closes
    // it itself.
    EXPECT_EQ(reg.shutdown_socket(fd), 0);
    ASSERT_EQ(taskWait(owner, 30 * sysClkRateGet()), OK);
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(closed.load(), 0);
    EXPECT_EQ(reg.count(), 0);
    errno = 0;
    EXPECT_EQ(reg.shutdown_socket(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

// Runs after the registry's own exit handler (registered later, so run earlier).
int exit_fd = -1;
// _exit() replaces the status given to std::exit(): 0 if the flag is set and the socket closed, 3
// otherwise.
void checkAtExit() {
    _exit(bcSocket_isShutdown() == 1 && exit_fd >= 0 && !isOpen(exit_fd) ? 0 : 3);
}

// Exit handlers run in reverse order of registration. checkAtExit is registered before the first
// bcSocket_get(), so it runs after the registry's handler and sees its effect.
TEST(BcSocket, ProcessExitSetsTheFlagAndClosesWhatIsOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no registry yet
    EXPECT_EXIT(
        {
            std::atexit(checkAtExit);
            exit_fd = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BcSocket, ProcessRegistryIsRunning) {
    EXPECT_EQ(bcSocket_isShutdown(), 0);
    int fd = bcSocket_get(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bcSocket_close(fd), 0);
    EXPECT_EQ(bcSocket_close(fd), -1);
}

}  // namespace
