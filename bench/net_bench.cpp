// The remote road between two units in network namespaces: unit B is the real process, unit A
// this program (its start-up run as the process runs it); beside it a raw UDP ping-pong over the
// same veth pair, the physical limit. Needs root (namespaces).
//
// The latency from sampling on B to the callback on A relates B's time base to this process's
// CLOCK_MONOTONIC (one host, so one monotonic clock for both namespaces): B's XCP slave answers
// GET_DAQ_CLOCK with its time stamp, and every exchange bounds B's clock origin between the send
// and the receive; the bounds of many exchanges are intersected.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

static std::string rvtBinary() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string p(self, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/')) + "/../app/rvt";
}
#define DL_RVT_BINARY rvtBinary()

#include "app/startup.h"
#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/gw_meas.h"
#include "bus/routing.h"
#include "bus/vqscom/basecom2.h"
#include "frame/cal_layout.h"
#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;
using Clock = std::chrono::steady_clock;

constexpr int PID_A = 5;
constexpr int PID_B = 6;
constexpr uint16_t ECHO_PORT = 47000;

struct Lab {
    UnitNet net{2};
    NetUnit a, b;
    std::thread unitA;
    bool ok = false;
    Lab() {
        if (!net.ok() || !prepareNetUnit(&a, 0, PID_A, 0, "dl_nbA") ||
            !prepareNetUnit(&b, 1, PID_B, 0, "dl_nbB") || !startNetUnit(net, &b, 1)) {
            return;
        }
        if (!enter(0)) {
            return;
        }
        setenv("UNIT_ROOT", a.root.c_str(), 1);
        setenv("UNIT_MQ_DEPTH_MAX", "128", 1);
        unitA = std::thread([] {
            char name[] = "rvt";
            char app[] = "0";
            char* argv[] = {name, app, nullptr};
            rvt_main(2, argv);
        });
        ok = waitLog(a, "Startup rvt: took", 60000);
        for (int i = 0; ok && i < 500 && !BC2_connected(PID_B); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ok = ok && BC2_connected(PID_B);
    }
    // Moves the calling thread into a unit's namespace.
    bool enter(int i) const {
        const int fd = open(("/var/run/netns/" + net.ns(i)).c_str(), O_RDONLY);
        const bool done = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return done;
    }
    ~Lab() {
        if (unitA.joinable()) {
            startPostrun();
            unitA.join();
        }
        killNetUnit(&b);
        removeUnitObjects(a.root);
        removeUnitObjects(b.root);
    }
};

Lab& lab() {
    static Lab l;
    return l;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double rawOneWayP50Us = 0;
double rawOneWayP99Us = 0;

// Raw UDP over the same veth pair: an echo in B's namespace, this thread (A's namespace) sends.
void BM_RawUdpOneWay(benchmark::State& state) {
    Lab& l = lab();
    if (!l.ok) {
        state.SkipWithError("no namespaces / units");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        l.enter(1);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ECHO_PORT);
        inet_pton(AF_INET, UnitNet::address(1).c_str(), &a.sin_addr);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        while (!stop) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0) {
                sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
        close(s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ECHO_PORT);
    inet_pton(AF_INET, UnitNet::address(1).c_str(), &to.sin_addr);
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<double> oneWayUs;
    char buf[64] = {};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        sendto(s, buf, 28, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        recv(s, buf, sizeof buf, 0);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2;
        oneWayUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    close(s);
    stop = true;
    echo.join();
    state.counters["one_way_p50_us"] = percentile(oneWayUs, 0.5);
    state.counters["one_way_p99_us"] = percentile(oneWayUs, 0.99);
    rawOneWayP50Us = percentile(oneWayUs, 0.5);
    rawOneWayP99Us = percentile(oneWayUs, 0.99);
}
BENCHMARK(BM_RawUdpOneWay)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The command road A -> B -> A (bounce through both command tasks and channels).
std::mutex bounceMutex;
std::vector<double> bounceUs;
Clock::time_point bounceSent;
std::atomic<int> bounceDone{0};
void onBounce(void*, const uint8_t*, uint32_t) {
    const double us =
        std::chrono::duration<double, std::micro>(Clock::now() - bounceSent).count() / 2;
    std::lock_guard<std::mutex> g(bounceMutex);
    bounceUs.push_back(us);
    bounceDone++;
}

void BM_CommandOneWay(benchmark::State& state) {
    Lab& l = lab();
    if (!l.ok) {
        state.SkipWithError("no namespaces / units");
        return;
    }
    bounceUs.clear();
    for (auto _ : state) {
        const int before = bounceDone.load();
        uint8_t msg[COMINT_HDR_SIZE + 8] = {};
        comint_hdr_set(msg, CI_BOUNCE, 8, PID_A, PID_B,
                       routing_completion_callback(onBounce, nullptr), 0);
        bounceSent = Clock::now();
        comint_put_cmd(msg, 0);
        for (int i = 0; i < 100000 && bounceDone.load() == before; ++i) {
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> g(bounceMutex);
        state.SetIterationTime(bounceUs.empty() ? 0 : bounceUs.back() / 1e6);
    }
    state.counters["one_way_p50_us"] = percentile(bounceUs, 0.5);
    state.counters["one_way_p99_us"] = percentile(bounceUs, 0.99);
}
BENCHMARK(BM_CommandOneWay)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

std::atomic<uint64_t> delivered{0};
uint16_t onData(uint32_t error, void* data, void*) {
    if (error == GW_NO_ERROR && data != nullptr) {
        delivered += 5;
    }
    return 1;
}
uint16_t onOther(uint32_t, void*, void*) {
    return 0;
}
const gw_callback_list_t callbacks = {
    {{nullptr, 0}, {onData, 0}, {onOther, 0}, {onOther, 0}, {nullptr, 0}, {onOther, 0}}};

uint64_t cpuNsSelf() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (static_cast<uint64_t>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000 +
            static_cast<uint64_t>(r.ru_utime.tv_usec + r.ru_stime.tv_usec)) *
           1000;
}

uint64_t cpuNsOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const size_t p = s.rfind(')');
    std::istringstream in(s.substr(p + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) {
        in >> skip;
    }
    uint64_t ut = 0, st = 0;
    in >> ut >> st;
    return (ut + st) * 1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

// 200 lists of 5 values of B at 1 ms, delivered on A: ns of CPU per delivered value and the share
// of a core on each side (one iteration: one second); 0 lists is the baseline of two idle units.
void BM_RemoteRoad(benchmark::State& state) {
    Lab& l = lab();
    if (!l.ok) {
        state.SkipWithError("no namespaces / units");
        return;
    }
    gw_client_t* client = gw_connect(&callbacks);
    std::vector<uint32_t> handles;
    const int lists = static_cast<int>(state.range(0));
    for (int i = 0; i < lists; ++i) {
        std::vector<uint32_t> w{0xFFFFFFFC};
        for (int k = 0; k < 5; ++k) {
            w.push_back((static_cast<uint32_t>(PID_B) << 24) |
                        (CALVA_memory_canin + 4u * (5u * i + k)));
        }
        w.push_back(0);
        w.push_back(0);
        const uint32_t h =
            gw_setup_list(client, w.data(), nullptr, static_cast<uint16_t>(w.size() * 4), 0, PID_B,
                          0, 0, 1, 0, 24, 100);
        if (h != 0) {
            gw_start_list(h);
            handles.push_back(h);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every list running
    uint64_t values = 0, cpuA = 0, cpuB = 0, wallNs = 0;
    for (auto _ : state) {
        const uint64_t v0 = delivered.load(), a0 = cpuNsSelf(), b0 = cpuNsOf(l.b.proc);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        values += delivered.load() - v0;
        cpuA += cpuNsSelf() - a0;
        cpuB += cpuNsOf(l.b.proc) - b0;
        wallNs += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    for (uint32_t h : handles) {
        gw_kill_list(h);
    }
    gw_disconnect(client);
    state.counters["lists_running"] = static_cast<double>(handles.size());
    state.counters["values_per_s"] =
        static_cast<double>(values) * 1e9 / static_cast<double>(wallNs);
    state.counters["ns_per_value_A"] = values ? static_cast<double>(cpuA) / values : 0;
    state.counters["ns_per_value_B"] = values ? static_cast<double>(cpuB) / values : 0;
    state.counters["core_share_A"] = static_cast<double>(cpuA) / static_cast<double>(wallNs);
    state.counters["core_share_B"] = static_cast<double>(cpuB) / static_cast<double>(wallNs);
}
BENCHMARK(BM_RemoteRoad)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The CLOCK_MONOTONIC time (ns) at which B's time stamp (100 us units) was 0, from GET_DAQ_CLOCK
// exchanges with B's XCP slave; *uncertaintyNs: half the width of the bounds. False when B did
// not answer.
bool relateClockOfB(int64_t* originNs, int64_t* uncertaintyNs) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5555);
    inet_pton(AF_INET, UnitNet::address(1).c_str(), &to.sin_addr);
    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint16_t ctr = 0;
    // One command; the time stamp of its 8-byte positive answer, or -1.
    auto command = [&](std::initializer_list<uint8_t> packet, int64_t* sent, int64_t* got) {
        uint8_t d[64] = {};
        d[0] = static_cast<uint8_t>(packet.size());
        d[2] = static_cast<uint8_t>(ctr);
        d[3] = static_cast<uint8_t>(ctr++ >> 8);
        std::copy(packet.begin(), packet.end(), d + 4);
        *sent = monoNs();
        send(s, d, 4 + packet.size(), 0);
        const ssize_t n = recv(s, d, sizeof d, 0);
        *got = monoNs();
        if (n < 12 || d[4] != 0xFF) {
            return int64_t{-1};
        }
        return static_cast<int64_t>(static_cast<uint32_t>(d[8] | d[9] << 8 | d[10] << 16 |
                                                          static_cast<uint32_t>(d[11]) << 24));
    };
    int64_t t0 = 0, t1 = 0;
    command({0xFF, 0x00}, &t0, &t1);
    int64_t lo = INT64_MIN, hi = INT64_MAX;
    for (int i = 0; i < 500; ++i) {
        const int64_t ts = command({0xDC}, &t0, &t1);
        if (ts < 0) {
            continue;
        }
        // B read its clock between t0 and t1, and its stamp counts whole 100 us from its origin.
        lo = std::max(lo, t0 - (ts + 1) * 100000);
        hi = std::min(hi, t1 - ts * 100000);
        std::this_thread::sleep_for(std::chrono::microseconds(37));  // other phases of the stamp
    }
    command({0xFE}, &t0, &t1);
    close(s);
    if (lo == INT64_MIN || hi < lo) {
        return false;
    }
    *originNs = (lo + hi) / 2;
    *uncertaintyNs = (hi - lo) / 2;
    return true;
}

std::mutex stampMutex;
std::vector<std::pair<int64_t, uint32_t>> stamped;  // arrival (CLOCK_MONOTONIC ns), B's stamp
uint16_t onStamped(uint32_t error, void* data, void*) {
    if (error == GW_NO_ERROR && data != nullptr) {
        const int64_t now = monoNs();
        std::lock_guard<std::mutex> g(stampMutex);
        stamped.emplace_back(now, bus_get32(static_cast<const uint8_t*>(data)));
    }
    return 1;
}
const gw_callback_list_t stampCallbacks = {
    {{nullptr, 0}, {onStamped, 0}, {onOther, 0}, {onOther, 0}, {nullptr, 0}, {onOther, 0}}};

// One list of one value of B at 1 ms, online (latest value by UDP, arg 0) or in queue mode (every
// sample over TCP, arg 1): the time from B's sampling (the sample's time stamp) to the callback on
// A, as a ratio to the raw UDP one-way time over the same veth pair.
void BM_SampleToCallback(benchmark::State& state) {
    Lab& l = lab();
    if (!l.ok) {
        state.SkipWithError("no namespaces / units");
        return;
    }
    int64_t origin = 0, uncertainty = 0;
    if (!relateClockOfB(&origin, &uncertainty)) {
        state.SkipWithError("B's XCP slave did not answer GET_DAQ_CLOCK");
        return;
    }
    const bool queue = state.range(0) != 0;
    gw_client_t* client = gw_connect(&stampCallbacks);
    const uint32_t w[] = {0xFFFFFFFC, (static_cast<uint32_t>(PID_B) << 24) | CALVA_memory_canin, 0,
                          0};
    const uint32_t h =
        gw_setup_list(client, w, nullptr, sizeof w, 0, PID_B, 0, queue ? 1 : 0, 1, 0, 8, 100);
    if (h == 0) {
        gw_disconnect(client);
        state.SkipWithError("list refused");
        return;
    }
    gw_start_list(h);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        std::lock_guard<std::mutex> g(stampMutex);
        stamped.clear();
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    gw_kill_list(h);
    gw_disconnect(client);
    std::vector<double> us;
    {
        std::lock_guard<std::mutex> g(stampMutex);
        for (const auto& [arrived, ts] : stamped) {
            us.push_back(
                static_cast<double>(arrived - (origin + static_cast<int64_t>(ts) * 100000)) /
                1000.0);
        }
    }
    const double p50 = percentile(us, 0.5);
    const double p99 = percentile(us, 0.99);
    state.counters["samples"] = static_cast<double>(us.size());
    state.counters["latency_p50_us"] = p50;
    state.counters["latency_p99_us"] = p99;
    state.counters["latency_min_us"] = us.empty() ? 0 : *std::min_element(us.begin(), us.end());
    state.counters["clock_uncertainty_us"] = static_cast<double>(uncertainty) / 1000.0;
    if (rawOneWayP50Us > 0) {
        state.counters["p50_ratio_to_raw_udp"] = p50 / rawOneWayP50Us;
        state.counters["p99_ratio_to_raw_udp"] = p99 / rawOneWayP99Us;
    }
}
BENCHMARK(BM_SampleToCallback)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
