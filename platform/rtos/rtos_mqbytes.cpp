// Queue byte accounting of the host.
#include "platform/rtos/rtos_mqbytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace {

// Linux keeps a message header (struct msg_msg) per message and a priority tree node per
// message up to the number of priorities; both are 48 bytes on a 64-bit host.
constexpr long long kMsgHeaderBytes = 48;
constexpr long long kTreeNodeBytes = 48;
constexpr long kPriorities = 32768;  // MQ_PRIO_MAX of Linux

}  // namespace

long long rtosQueueCharge(long maxMsgs, long msgSize) {
    const long long n = std::max(maxMsgs, 0L);
    return n * std::max(msgSize, 0L) + n * kMsgHeaderBytes +
           std::min(n, static_cast<long long>(kPriorities)) * kTreeNodeBytes;
}

long long rtosUsersQueueBytes(const uid_t* uids, int count, long long* each) {
    DIR* dir = opendir("/dev/mqueue");
    if (dir == nullptr) {
        return -1;
    }
    if (each != nullptr) {
        std::fill(each, each + count, 0LL);
    }
    long long sum = 0;
    while (const dirent* e = readdir(dir)) {
        struct stat st {};
        if (e->d_name[0] == '.' || fstatat(dirfd(dir), e->d_name, &st, 0) != 0) {
            continue;
        }
        const uid_t* user = std::find(uids, uids + count, st.st_uid);
        if (user == uids + count) {
            continue;
        }
        // Only an open queue tells its depth and message size; one gone meanwhile holds nothing.
        const std::string name = std::string("/") + e->d_name;
        const mqd_t mq = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (mq == static_cast<mqd_t>(-1)) {
            continue;
        }
        mq_attr a{};
        if (mq_getattr(mq, &a) == 0) {
            const long long charge = rtosQueueCharge(a.mq_maxmsg, a.mq_msgsize);
            sum += charge;
            if (each != nullptr) {
                each[user - uids] += charge;
            }
        }
        mq_close(mq);
    }
    closedir(dir);
    return sum;
}
