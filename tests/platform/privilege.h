// What a test may do as another user. Test programs run as a user of their own with the
// privileges they were started with kept as capabilities (tests/own_user_launcher.cpp), so
// "root" means holding the capability, not user id 0.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test_privilege {

inline bool hasCapability(int cap) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capget, &head, data) == 0 &&
           (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Whether the test may start processes as other users.
inline bool canActAsOtherUsers() {
    return hasCapability(CAP_SETUID) && hasCapability(CAP_SETGID);
}

// After changing to another user: gives up every capability, so that the process (and what it
// executes) is an ordinary process of that user.
inline bool dropCapabilities() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &head, data) == 0;
}

}  // namespace test_privilege
