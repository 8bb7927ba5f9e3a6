// Runs a test program as a user of its own, keeping the privileges it was started with.
//
//   dl_own_user PROGRAM [ARG...]
//
// The host charges every POSIX message queue of a user against one byte budget (ulimit -q). Test
// programs run many at a time, beside units and tools of the same user and after killed runs that
// left queues behind; under one user they would fail for want of queue bytes that others hold.
// Started with the capability to change users (as root), the launcher gives the program a user id
// of its own (derived from its process id, so no two live programs share one) and passes every
// capability it holds on as ambient capabilities, so that the program and what it starts keep
// doing what root may (namespaces, mounts, acting as other users). Without that capability the
// program runs unchanged.
//
// Each test program declares the queue bytes its tests hold at most (tests/mq_budget.cmake, given
// to it as UNIT_MQ_BYTES_MAX), so that ctest can share one user's budget out among programs run
// beside each other. Run as a user of its own, the program is held to that figure by the queue
// layer, so a declaration that has grown too small fails the program. Run as the caller's user,
// whose budget others share, the figure is left to ctest's scheduling alone.
//
// With DL_MQ_PEAK_LOG naming a file, the launcher also measures: it polls the queues of the
// program's user and appends "PROGRAM PEAK_BYTES root|user ARG..." to that file when the program
// ends (root: run as a user of its own). Units that a root run starts as users of their own count
// against their users, not the program's, and tests that need root hold nothing run by another
// user; so a program has two figures, measured both ways.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rtos/rtos_mqbytes.h"

namespace {

bool capabilities(__user_cap_data_struct data[2]) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &head, data) == 0;
}

bool setCapabilities(__user_cap_data_struct data[2]) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &head, data) == 0;
}

bool has(const __user_cap_data_struct data[2], int cap) {
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// The user of its own that the program of process pid runs as.
uid_t ownUid(pid_t pid) {
    return static_cast<uid_t>(1000000 + pid);
}

// Changes to uid with every permitted capability kept, inheritable and ambient.
bool becomeOwnUser(uid_t uid) {
    __user_cap_data_struct caps[2] = {};
    if (!capabilities(caps) || prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        return false;
    }
    // The change of user cleared the effective set; permitted stayed (keep-caps).
    for (auto& c : caps) {
        c.effective = c.permitted;
        c.inheritable = c.permitted;
    }
    if (!setCapabilities(caps)) {
        return false;
    }
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if ((caps[cap / 32].permitted & (1u << (cap % 32))) != 0) {
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
        }
    }
    return true;
}

// Runs the program in a child and notes the most its users' queues held at once.
int measure(const char* log, char** argv, bool ownUser) {
    // What the queue layer notes at each queue it makes, beside the polls that see queues made
    // otherwise.
    char samples[] = "/tmp/dl_mq_samples_XXXXXX";
    const int fd = mkstemp(samples);
    if (fd < 0) {
        std::perror("dl_own_user: sample file");
        return 125;
    }
    close(fd);
    chmod(samples, 0666);  // the program's own user writes it
    setenv("UNIT_MQ_PEAK_FILE", samples, 1);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("dl_own_user: fork");
        return 125;
    }
    if (pid == 0) {
        if (ownUser && !becomeOwnUser(ownUid(getpid()))) {
            std::perror("dl_own_user: cannot run as a user of its own");
            _exit(125);
        }
        execv(argv[1], argv + 1);
        std::fprintf(stderr, "dl_own_user: cannot run %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }
    const uid_t user = ownUser ? ownUid(pid) : getuid();
    long long peak = 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        peak = std::max(peak, rtosUsersQueueBytes(&user, 1));
        usleep(1000);
    }
    if (FILE* f = std::fopen(samples, "r")) {
        unsigned uid = 0;
        long long held = 0;
        while (std::fscanf(f, "%u %lld", &uid, &held) == 2) {
            if (uid == user) {
                peak = std::max(peak, held);
            }
        }
        std::fclose(f);
    }
    unlink(samples);
    std::string line =
        std::string(argv[1]) + " " + std::to_string(peak) + (ownUser ? " root" : " user");
    for (int i = 2; argv[i] != nullptr; ++i) {
        line += std::string(" ") + argv[i];
    }
    line += "\n";
    if (FILE* f = std::fopen(log, "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dl_own_user PROGRAM [ARG...]\n");
        return 2;
    }
    __user_cap_data_struct caps[2] = {};
    const bool ownUser = capabilities(caps) && has(caps, CAP_SETUID) && has(caps, CAP_SETGID);
    if (!ownUser) {
        unsetenv("UNIT_MQ_BYTES_MAX");
    }
    if (const char* log = std::getenv("DL_MQ_PEAK_LOG"); log != nullptr && *log != '\0') {
        unsetenv("UNIT_MQ_BYTES_MAX");  // what it holds, not what it was declared to hold
        return measure(log, argv, ownUser);
    }
    if (ownUser) {
        const uid_t uid = ownUid(getpid());
        // The figure binds the program's own user, not the users it starts units as.
        if (const char* declared = std::getenv("UNIT_MQ_BYTES_MAX")) {
            const std::string bound = std::string(declared) + ":" + std::to_string(uid);
            setenv("UNIT_MQ_BYTES_MAX", bound.c_str(), 1);
        }
        if (!becomeOwnUser(uid)) {
            std::fprintf(stderr, "dl_own_user: cannot run as user %u: %s\n",
                         static_cast<unsigned>(uid), std::strerror(errno));
            return 125;
        }
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "dl_own_user: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
