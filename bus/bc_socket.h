// Socket registry: every socket of the network transport and of telemetry is created, accepted
// and closed here, so the number of sockets is bounded and whatever is still open when the
// process ends is shut down and closed in one place.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/rtos/rtos.h"

class bcSocket {
  public:
    static constexpr int MAX_SOCKETS = 200;

    explicit bcSocket(int limit = MAX_SOCKETS);
    // Every socket still registered is shut down and closed.
    ~bcSocket();
    bcSocket(const bcSocket&) = delete;
    bcSocket& operator=(const bcSocket&) = delete;

    int get_socket(int domain, int type, int protocol);
    int accept_socket(int fd, sockaddr* address, socklen_t* length);
    // Closes a registered socket; only the task that owns it (reads it) closes it.
    int close_socket(int fd);
    // Wakes a task blocked on a registered socket (both directions shut down) without closing
    // it, so its descriptor cannot be reused under that task; the owner closes it afterwards.
    int shutdown_socket(int fd);
    int count();
    // Shuts down and closes every socket still registered.
    void closeAll();

  private:
    bool registered(int fd);

    int fds_[MAX_SOCKETS];
    int count_;
    int limit_;
    SEM_ID mutex_;
};

int bcSocket_get(int domain, int type, int protocol);
int bcSocket_accept(int fd, sockaddr* address, socklen_t* length);
int bcSocket_close(int fd);
int bcSocket_shutdown(int fd);
uint8_t bcSocket_isShutdown();
// Orderly shutdown of the process: sets the shutdown flag and closes what is still open.
void bcSocket_processExit();
// Sockets now registered (0 after the shutdown).
int bcSocket_count();
