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
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dl_own_user PROGRAM [ARG...]\n");
        return 2;
    }
    __user_cap_data_struct caps[2] = {};
    if (capabilities(caps) && has(caps, CAP_SETUID) && has(caps, CAP_SETGID)) {
        const uid_t uid = static_cast<uid_t>(1000000 + getpid());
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
