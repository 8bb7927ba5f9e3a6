// A test scenario in a child process of its own on a fresh unit root, in virtual time: the
// raster scheduler's tables are static and its tasks live as long as the process.
#pragma once

#include <gtest/gtest.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

inline std::string g_root;

// Exit status of a child that could not make the unit's log queue (host resources, not a fault
// of the scheduler): a failure of the test's set-up.
inline constexpr int kNoLogQueue = 77;

// A fresh simulated unit in virtual time, its log kept in this process.
inline void bootUnit() {
    // The unit's log queue is deep; the per-user message-queue budget may be below it.
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_MSGQUEUE, &rl);
    setenv("UNIT_LOG_DRAIN", "external", 1);
    rtosUseVirtualTime(true);
    if (!unitRootPrepare(g_root.c_str()))
        _exit(3);
    RtpManUsr_setIndex(0);
    // A shallow log queue made first, which the logging service joins: the host's per-user budget
    // for message queues holds only a few queues of the unit's full depth, and tests run in
    // parallel.
    msgQOpen(SYSLOG_QUEUE_NAME, 32, static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO, OM_CREATE,
             nullptr);
    syslog_queue_init();
    syslog_init();
    if (!syslog_getQueue()) {
        fprintf(stderr, "no log queue: the host's message-queue budget is used up\n");
        _exit(kNoLogQueue);
    }
    kernelBoot(0);
}

// Removes the unit root and the named objects of the unit, also after a child that ended
// without cleaning up (a reset of the unit).
inline void removeUnit() {
    std::error_code ec;
    const std::string prefix =
        "/" + unitRootPrefix(std::filesystem::canonical(g_root, ec).string()) + "_";
    sem_unlink((prefix + "BASETICK0").c_str());
    mq_unlink((prefix + "syslogq").c_str());
    unitRootCleanup(g_root);
    std::filesystem::remove_all(g_root, ec);
}

// Runs a scenario in a child process on a fresh unit root; the scenario returns "" on success or
// what went wrong. Returns the child's exit status (or 128 + signal) and its standard error.
inline int runChild(const std::function<std::string()>& scenario, std::string* err) {
    char tmpl[] = "/tmp/raster_test_XXXXXX";
    if (!mkdtemp(tmpl))
        return -1;
    g_root = tmpl;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 2);
        bootUnit();
        std::string r = scenario();
        if (!r.empty())
            fprintf(stderr, "%s\n", r.c_str());
        fflush(stderr);
        _exit(r.empty() ? 0 : 1);
    }
    close(pipefd[1]);
    err->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        err->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    removeUnit();
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Runs a scenario in a child and expects its exit status; a unit without its log queue is a
// failure of the test's set-up, never a skip.
#define EXPECT_CHILD(scenario, status, ...)                    \
    do {                                                       \
        std::string err_;                                      \
        const int rc_ = runChild(scenario, &err_);             \
        ASSERT_NE(rc_, kNoLogQueue) << err_;                   \
        EXPECT_EQ(rc_, status) << __VA_ARGS__ << "\n" << err_; \
    } while (0)

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond))                                                             \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond; \
    } while (0)
