// The access mode of a named POSIX queue, read through the queue itself, so that it needs no
// mounted queue file system.
#pragma once

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <string>

// The permission bits of the queue with this host name; -1 when it cannot be opened.
inline int queueMode(const std::string& hostName) {
    const mqd_t q = mq_open(hostName.c_str(), O_RDONLY);
    if (q == static_cast<mqd_t>(-1)) {
        return -1;
    }
    struct stat st {};
    // On Linux a queue descriptor is a file descriptor of the queue's inode.
    const int rc = fstat(q, &st);
    mq_close(q);
    return rc == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}
