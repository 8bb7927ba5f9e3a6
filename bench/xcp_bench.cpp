// The XCP slave on loopback and a master socket of the benchmark:
// - command round trip: SHORT_UPLOAD of 4 bytes to the slave of the running unit (app/rvt),
//   timed by the client from its send to the reply, against the same datagram sent to a UDP
//   echo in C (bench/udp_echo.c, the floor) in the same run, the two taking turns request by
//   request; every reply missing after 200 ms is lost, counted, and enters the percentiles with
//   the whole time-out. XCP_BENCH_ROUNDS (default 5) rounds of XCP_BENCH_PAIRS (default 4000)
//   pairs; the ratios p50 and p99 per round, their median and range over the rounds. A run that
//   cannot start the unit or the echo, or gets no answer, fails the program;
// - DAQ, on the slave with its real transport tasks inside this process: one list on the 1 ms
//   event with n 4-byte entries, sampled on an absolute 1 ms schedule for a second; entries
//   received per second, late cycles (a cycle that starts more than 1 ms after its time) and the
//   CPU share of the process per core.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bus/xcp_eth.h"
#include "bus/xcp_slave.h"
#include "bus/xcp_slave_test_seams.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/system/unit_process.h"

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
    // The unit root of the process, for as long as the bench runs.
    unit_process::TempRoot root{"dl_bench"};
    const bool rootMade = unitRootPrepare(root.root.c_str());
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

// --- The command round trip, measured on the live unit --------------------------------------

// A program of the build tree, found from this program's place in it, so that a copied tree
// (the benchmark, the unit and the echo before a change) runs its own.
std::string inTree(const char* relative) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string p(self, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/')) + "/" + relative;
}

double envCount(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atof(v) > 0 ? std::atof(v) : fallback;
}

double loadAverage() {
    double l = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1)
            l = -1;
        std::fclose(f);
    }
    return l;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

constexpr int kTimeoutMs = 200;  // a reply missing this long is lost

void setTimeout(int s, int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A socket of the benchmark's client on loopback with the reply time-out.
int clientSocket() {
    uint16_t port = 0;
    const int s = udpSocket(&port);
    setTimeout(s, kTimeoutMs);
    return s;
}

// One request and its reply as the peer's client sees it: the time from before the send to the
// arrival of a reply that `good` accepts (others are passed over); without one within the
// time-out the reply is lost: -1. Replies that come late are read away first, so they never answer
// a later request.
template <typename Good>
double roundTrip(int s, const sockaddr_in& to, const uint8_t* q, size_t n, Good good) {
    uint8_t r[512];
    while (recv(s, r, sizeof r, MSG_DONTWAIT) > 0) {
    }
    const uint64_t t0 = nowNs();
    sendto(s, q, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    for (;;) {
        const ssize_t got = recv(s, r, sizeof r, 0);
        if (got < 0)
            return -1;
        if (good(r, static_cast<size_t>(got)))
            return static_cast<double>(nowNs() - t0) / 1000.0;
    }
}

// A child process of the benchmark, killed at the end.
struct OwnedChild {
    unit_process::Child child;
    std::thread drain;  // reads the child's output away, so that it never blocks on it
    ~OwnedChild() {
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            unit_process::waitOrKill(child.pid, 30000, 5);
        }
        if (drain.joinable())
            drain.join();
        if (child.out >= 0)
            close(child.out);
    }
    void drainOutput() {
        drain = std::thread([fd = child.out] {
            char b[4096];
            while (read(fd, b, sizeof b) > 0) {
            }
        });
    }
};

// The floor: the UDP echo in C, on the core of the slave's tasks (core 1) unless
// XCP_BENCH_ECHO_ANY_CORE=1, so that by default both run beside the same neighbours.
struct EchoProcess {
    OwnedChild p;
    uint16_t port = 0;
    EchoProcess() {
        p.child = unit_process::spawn({inTree("udp_echo")}, {}, unit_process::Output::Stdout);
        std::string out;
        while (p.child.pid > 0 && out.find('\n') == std::string::npos &&
               unit_process::readSome(p.child.out, &out, 5000)) {
        }
        port = static_cast<uint16_t>(std::atoi(out.c_str()));
        const char* any = std::getenv("XCP_BENCH_ECHO_ANY_CORE");
        if (port != 0 && (any == nullptr || std::string(any) != "1")) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(1, &one);
            if (sched_setaffinity(p.child.pid, sizeof one, &one) != 0)
                port = 0;
        }
    }
};

// The unit's process serving XCP on loopback at port.
struct UnitProcess {
    unit_process::TempRoot temp{"dl_xcpbench"};
    struct Objects {  // the unit's named objects go once it has ended, before its root
        std::string root;
        ~Objects() { unit_process::removeUnitObjects(root); }
    } objects{temp.root};
    OwnedChild p;
    uint16_t port;
    std::string error;

    explicit UnitProcess(uint16_t xcpPort) : port(xcpPort) {
        using namespace unit_process;
        if (!unitRootPrepare(temp.root.c_str())) {
            error = "cannot make the unit root";
            return;
        }
        std::ofstream(temp.root + "/appparam_0.cfg")
            << "pid = " << int{PID}
            << "\ncore_affinity = 1\nbase_boot_counter = 0\nipv4_address = 127.0.0.1\n"
               "ipv4_mask = 255.0.0.0\nxcp_port = "
            << port
            << "\nport_offset = 0\nccp_enable = 0\nhome_dir = c:/\nnvram_dir = c:/nvram\n"
               "all_pids = 1, 2\n";
        // A user of its own when we are root, so that the unit's queues fit its own budget.
        SpawnExtras extras;
        extras.uid = isolatedUid();
        chownTree(temp.parent, extras.uid);
        const size_t before = readLog(temp.root).size();
        p.child = spawnWith({inTree("../app/rvt"), "0"},
                            {"UNIT_ROOT=" + temp.root, "UNIT_TSYN_STATE=3", "UNIT_MQ_DEPTH_MAX=128",
                             "UNIT_HMEIO_DEPTH_MAX=2"},
                            Output::StdoutAndStderr, extras);
        if (p.child.pid > 0)
            p.drainOutput();
        int st = 0;
        if (p.child.pid <= 0 || waitStartup(p.child.pid, temp.root, before, 60000, 20, &st) ||
            readLog(temp.root).find("Startup rvt: took", before) == std::string::npos)
            error = "the unit did not start";
    }
};

uint16_t freePort() {
    uint16_t port = 0;
    const int probe = udpSocket(&port);
    close(probe);
    return port;
}

// SHORT_UPLOAD of 4 bytes to the XCP slave at xcpPort against the same datagram sent to the
// echo in C, in pairs taking turns which goes first; per round the p50 and p99 of each, and their
// ratios. Counters: the median ratio over the rounds and its range, the medians of the figures,
// every lost reply of each side, the host's load average before and after.
// xs is the master's socket (its reply time-out is set here).
void compareWithEcho(benchmark::State& state, const char* name, uint16_t xcpPort, int xs) {
    const int rounds = static_cast<int>(envCount("XCP_BENCH_ROUNDS", 5));
    const int pairs = static_cast<int>(envCount("XCP_BENCH_PAIRS", 4000));
    const EchoProcess echoProcess;
    if (echoProcess.port == 0) {
        state.SkipWithError("the echo did not start");
        return;
    }
    setTimeout(xs, kTimeoutMs);
    const int es = clientSocket();
    const sockaddr_in xcpTo = loopback(xcpPort);
    const sockaddr_in echoTo = loopback(echoProcess.port);
    const auto isResponse = [](size_t want) {
        return [want](const uint8_t* r, size_t n) { return n == 4 + want && r[4] == 0xFF; };
    };
    // CONNECT; a unit may still be opening its socket for a moment after its start-up line.
    const uint8_t connect[6] = {2, 0, 0, 0, 0xFF, 0x00};
    bool connected = false;
    for (int i = 0; i < 25 && !connected; ++i)
        connected = roundTrip(xs, xcpTo, connect, sizeof connect, isResponse(8)) >= 0;
    const uint8_t upload[12] = {8, 0, 1, 0, 0xF4, 4, 0, 0, 0x00, 0x01, 0x00, PID};
    const auto echoed = [&](const uint8_t* r, size_t n) {
        return n == sizeof upload && std::memcmp(r, upload, n) == 0;
    };
    const double loadBefore = loadAverage();
    std::vector<double> r50, r99, x50, x99, e50, e99;
    uint64_t lostXcp = 0, lostEcho = 0;
    for (auto _ : state) {
        for (int round = 0; connected && round < rounds; ++round) {
            std::vector<double> xcp, echo;
            const auto measure = [&](bool isXcp) {
                const double us = isXcp ? roundTrip(xs, xcpTo, upload, sizeof upload, isResponse(5))
                                        : roundTrip(es, echoTo, upload, sizeof upload, echoed);
                // A lost reply counts with the whole time-out.
                (isXcp ? xcp : echo).push_back(us >= 0 ? us : kTimeoutMs * 1000.0);
                if (us < 0)
                    (isXcp ? lostXcp : lostEcho)++;
            };
            for (int i = 0; i < pairs; ++i) {
                measure(i % 2 == 0);
                measure(i % 2 != 0);
            }
            x50.push_back(quantile(xcp, 0.50));
            x99.push_back(quantile(xcp, 0.99));
            e50.push_back(quantile(echo, 0.50));
            e99.push_back(quantile(echo, 0.99));
            r50.push_back(x50.back() / e50.back());
            r99.push_back(x99.back() / e99.back());
            std::printf(
                "%s round %d: xcp p50 %.1f us p99 %.1f us, echo p50 %.1f us p99 %.1f us, "
                "ratio p50 %.2f p99 %.2f\n",
                name, round + 1, x50.back(), x99.back(), e50.back(), e99.back(), r50.back(),
                r99.back());
        }
    }
    close(es);
    if (!connected) {
        state.SkipWithError("the XCP slave does not answer CONNECT");
        return;
    }
    if (lostXcp == static_cast<uint64_t>(rounds * pairs) ||
        lostEcho == static_cast<uint64_t>(rounds * pairs)) {
        state.SkipWithError("no reply at all");
        return;
    }
    state.counters["ratio_p50"] = quantile(r50, 0.5);
    state.counters["ratio_p50_min"] = quantile(r50, 0);
    state.counters["ratio_p50_max"] = quantile(r50, 1);
    state.counters["ratio_p99"] = quantile(r99, 0.5);
    state.counters["ratio_p99_min"] = quantile(r99, 0);
    state.counters["ratio_p99_max"] = quantile(r99, 1);
    state.counters["xcp_p50_us"] = quantile(x50, 0.5);
    state.counters["xcp_p99_us"] = quantile(x99, 0.5);
    state.counters["echo_p50_us"] = quantile(e50, 0.5);
    state.counters["echo_p99_us"] = quantile(e99, 0.5);
    state.counters["lost_xcp"] = static_cast<double>(lostXcp);
    state.counters["lost_echo"] = static_cast<double>(lostEcho);
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}

// The slave of the running unit, beside all its rasters and tasks.
void BM_XcpShortUploadVsEcho_Unit(benchmark::State& state) {
    const UnitProcess unit(freePort());
    if (!unit.error.empty()) {
        state.SkipWithError(unit.error.c_str());
        return;
    }
    const int xs = clientSocket();
    compareWithEcho(state, "unit", unit.port, xs);
    close(xs);
}
BENCHMARK(BM_XcpShortUploadVsEcho_Unit)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The slave alone (its two transport tasks in this process, no rasters): its own cost.
void BM_XcpShortUploadVsEcho_Slave(benchmark::State& state) {
    // The master of the slave's session.
    Slave& s = slave();
    compareWithEcho(state, "slave", s.port, s.master);
    setTimeout(s.master, 1000);
}
BENCHMARK(BM_XcpShortUploadVsEcho_Slave)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

BENCH_FAILING_MAIN()
