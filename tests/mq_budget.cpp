// Prints "FREE LIMIT HELD": how many bytes of this user's POSIX message-queue budget are free for
// test programs, the limit they raise themselves to (the hard ulimit -q) and what the user's
// queues hold now; or "unlimited". Exits 1 when the user's queues cannot be read.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "platform/rtos/rtos_mqbytes.h"

int main() {
    rlimit rl{};
    if (getrlimit(RLIMIT_MSGQUEUE, &rl) != 0) {
        std::perror("dl_mq_budget: ulimit -q");
        return 1;
    }
    if (rl.rlim_max == RLIM_INFINITY) {
        std::puts("unlimited");
        return 0;
    }
    const uid_t me = getuid();
    const long long held = rtosUsersQueueBytes(&me, 1);
    if (held < 0) {
        std::fprintf(stderr, "dl_mq_budget: cannot read this user's queues in /dev/mqueue\n");
        return 1;
    }
    const long long limit = static_cast<long long>(rl.rlim_max);
    std::printf("%lld %lld %lld\n", held < limit ? limit - held : 0, limit, held);
    return 0;
}
