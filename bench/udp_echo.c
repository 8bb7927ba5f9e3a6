/* The floor of the XCP round trip: a plain UDP echo in C. Binds 127.0.0.1 on a port the kernel
 * picks, prints that port on standard output and sends every datagram back to its sender, until
 * it is killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>

int main(void) {
    struct sockaddr_in a = {0};
    socklen_t len = sizeof a;
    unsigned char buf[512];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) != 0 ||
        getsockname(s, (struct sockaddr*)&a, &len) != 0) {
        perror("udp_echo");
        return 1;
    }
    printf("%u\n", (unsigned)ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        struct sockaddr_in from;
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr*)&from, &fromLen);
        if (n >= 0)
            sendto(s, buf, (size_t)n, 0, (struct sockaddr*)&from, fromLen);
    }
}
