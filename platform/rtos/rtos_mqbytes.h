// The host's per-user byte budget of POSIX message queues (ulimit -q): what a queue costs it and
// what a user's queues hold, for the queue layer's own messages and for the tools that share out
// the budget among programs run at the same time.
#pragma once

#include <sys/types.h>

// The bytes Linux charges to its user's budget for a queue maxMsgs deep of msgSize-byte
// messages: the messages and the kernel's own record of each.
long long rtosQueueCharge(long maxMsgs, long msgSize);

// What the queues of the given users hold together, as far as this process sees them in
// /dev/mqueue, and (each, when not null: count entries) what each of them holds; -1 when the
// folder cannot be read.
long long rtosUsersQueueBytes(const uid_t* uids, int count, long long* each = nullptr);
