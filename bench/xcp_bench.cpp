// XCP slave on loopback, its real transport tasks and a master socket of the benchmark:
// - command round trip (SHORT_UPLOAD of 4 bytes), p50/p99, beside a raw UDP echo of the same
//   size in the same run (the baseline);
// - DAQ: one list on the 1 ms event with n 4-byte entries, sampled on an absolute 1 ms schedule
//   for a second; entries received per second, late cycles (a cycle that starts more than 1 ms
//   after its time) and the CPU share of the process per core.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "bus/xcp_eth.h"
#include "bus/xcp_slave.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint8_t PID = 1;

int udpSocket(uint16_t* port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    *port = ntohs(a.sin_port);
    timeval tv{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

struct Slave {
    uint16_t port = 0;
    int master = -1;
    sockaddr_in to{};
    uint16_t ctr = 0;
    BenchRoot root;
    Slave() {
        calLayoutFillDefaults(seramArea);
        // A free port: taken from the kernel, given back, then bound by the slave.
        const int probe = udpSocket(&port);
        close(probe);
        xcpTestInit(PID);
        xcpEthInit(0, INADDR_LOOPBACK, port);
        uint16_t mine = 0;
        master = udpSocket(&mine);
        to = loopback(port);
        command({0xFF, 0x00});
    }
    // Sends one command; the first packet of the answer datagram.
    std::vector<uint8_t> command(const std::vector<uint8_t>& p) {
        uint8_t d[300];
        d[0] = static_cast<uint8_t>(p.size());
        d[1] = 0;
        d[2] = static_cast<uint8_t>(++ctr);
        d[3] = static_cast<uint8_t>(ctr >> 8);
        std::memcpy(d + 4, p.data(), p.size());
        sendto(master, d, p.size() + 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (;;) {
            const ssize_t n = recv(master, d, sizeof d, 0);
            if (n < 5)
                return {};
            if (d[4] >= 0xFC)
                return std::vector<uint8_t>(d + 4, d + 4 + d[0]);
        }
    }
};

Slave& slave() {
    static Slave s;
    return s;
}

uint64_t nowNs(clockid_t c = CLOCK_MONOTONIC) {
    timespec t{};
    clock_gettime(c, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty())
        return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RawUdpEcho(benchmark::State& state) {
    uint16_t echoPort = 0, clientPort = 0;
    const int echo = udpSocket(&echoPort);
    const int client = udpSocket(&clientPort);
    std::atomic<bool> stop{false};
    TASK_ID t = taskSpawn("r_benchEcho", 125, 0, 65536, [&] {
        uint8_t b[300];
        sockaddr_in from{};
        while (!stop.load()) {
            socklen_t l = sizeof from;
            const ssize_t n =
                recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &l);
            if (n > 0)
                sendto(echo, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), l);
        }
    });
    // On the core of the slave's tasks, so that both run where the same neighbours are.
    taskCpuAffinitySet(t, 1u << 1);
    const sockaddr_in to = loopback(echoPort);
    uint8_t q[12] = {8, 0, 1, 0, 0xF4, 4, 0, 0, 0, 0, 0, PID};
    uint8_t r[300];
    std::vector<double> us;
    for (auto _ : state) {
        const uint64_t t0 = nowNs();
        sendto(client, q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        recv(client, r, sizeof r, 0);
        us.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
    }
    percentiles(state, us);
    stop.store(true);
    sendto(client, q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    taskWait(t, WAIT_FOREVER);
    close(echo);
    close(client);
}
BENCHMARK(BM_RawUdpEcho)->Iterations(20000)->UseRealTime();

void BM_XcpShortUploadRoundTrip(benchmark::State& state) {
    Slave& s = slave();
    const std::vector<uint8_t> q = {0xF4, 4, 0, 0, 0x00, 0x01, 0x00, PID};
    std::vector<double> us;
    for (auto _ : state) {
        const uint64_t t0 = nowNs();
        const auto r = s.command(q);
        us.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
        if (r.size() != 5)
            state.SkipWithError("no answer");
    }
    percentiles(state, us);
}
BENCHMARK(BM_XcpShortUploadRoundTrip)->Iterations(20000)->UseRealTime();

// One list on event 2 with n 4-byte entries of the signal page in as many ODTs as needed.
void configure(Slave& s, uint32_t n) {
    s.command({0xD6});
    if (n == 0)
        return;  // the baseline: the same schedule without a list
    s.command({0xD5, 0, 1, 0});
    const uint32_t odts = n <= 62 ? 1 : 1 + (n - 62 + 62) / 63;
    s.command({0xD4, 0, 0, 0, static_cast<uint8_t>(odts)});
    uint32_t left = n;
    for (uint32_t o = 0; o < odts; ++o) {
        const uint32_t k = std::min<uint32_t>(left, o == 0 ? 62 : 63);
        left -= k;
        s.command({0xD3, 0, 0, 0, static_cast<uint8_t>(o), static_cast<uint8_t>(k)});
        s.command({0xE2, 0, 0, 0, static_cast<uint8_t>(o), 0});
        for (uint32_t e = 0; e < k; ++e) {
            const uint32_t a = (PID << 24) | (CAL_PAGE_BASE_SIG + 4 * ((o * 63 + e) % 1600));
            s.command({0xE1, 0xFF, 4, 0, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                       static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24)});
        }
    }
    s.command({0xE0, 0x10, 0, 0, 2, 0, 1, 0});
}

void BM_XcpDaq1ms(benchmark::State& state) {
    Slave& s = slave();
    const auto n = static_cast<uint32_t>(state.range(0));
    configure(s, n);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> rxCpu{0};
        TASK_ID rx = taskSpawn("r_benchRx", 125, 0, 65536, [&] {
            uint8_t d[65536];
            timeval tv{0, 50000};
            setsockopt(s.master, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const uint64_t c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
            while (!stop.load()) {
                const ssize_t got = recv(s.master, d, sizeof d, 0);
                for (ssize_t off = 0; off + 4 <= got;) {
                    const uint32_t len = d[off] | (d[off + 1] << 8);
                    if (d[off + 4] < 0xFC)
                        bytes.fetch_add(len - (d[off + 4] == 0 ? 7 : 3));
                    off += 4 + len;
                }
            }
            rxCpu.store(nowNs(CLOCK_THREAD_CPUTIME_ID) - c0);
        });
        if (n > 0)
            s.command({0xDE, 1, 0, 0});
        const uint64_t cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
        const uint64_t start = nowNs();
        uint64_t late = 0;
        constexpr int kCycles = 1000;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < kCycles; ++i) {
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                next.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const uint64_t due = static_cast<uint64_t>(next.tv_sec) * 1000000000u +
                                 static_cast<uint64_t>(next.tv_nsec);
            if (nowNs() > due + 1000000)
                late++;
            xcpSendDAQ(2);
            if (i % 100 == 99)
                xcp_100ms();
        }
        const uint64_t wall = nowNs() - start;
        xcpStartStopSynch(0, 0);
        usleep(100000);
        stop.store(true);
        taskWait(rx, WAIT_FOREVER);
        const uint64_t cpu = nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - rxCpu.load();
        state.SetIterationTime(static_cast<double>(wall) / 1e9);
        state.counters["entries_per_s"] =
            static_cast<double>(bytes.load() / 4) * 1e9 / static_cast<double>(wall);
        state.counters["sent_share"] =
            n > 0 ? static_cast<double>(bytes.load() / 4) / (static_cast<double>(n) * kCycles) : 1;
        state.counters["late_cycles"] = static_cast<double>(late);
        state.counters["cpu_share"] = static_cast<double>(cpu) / static_cast<double>(wall);
    }
    timeval tv{1, 0};
    setsockopt(s.master, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
BENCHMARK(BM_XcpDaq1ms)
    ->Arg(0)
    ->Arg(62)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(6300)
    ->Arg(12000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
