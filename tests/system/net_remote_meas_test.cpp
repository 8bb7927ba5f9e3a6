// A consumer on unit A measures a signal-page value of unit B through the gateway: B is the real
// process in one namespace, A is this test process in another (its start-up run as the process
// runs it), the consumer a client of A's gateway. The samples travel as online data by UDP; a
// restart of B is detected by A's supervision and the list comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bus/bus_wire.h"
#include "bus/dynkomm_fifo.h"
#include "bus/gw_meas.h"
#include "bus/sernet_man.h"
#include "bus/vqscom/basecom2.h"
#include "frame/cal_layout.h"
#include "platform/kernel/kernel_appman.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

constexpr int PID_A = 5;
constexpr int PID_B = 6;

std::mutex mtx;
std::vector<uint32_t> stamps;
std::vector<uint32_t> values;
std::atomic<int> starts{0};
std::atomic<int> startErrors{0};

uint16_t onData(uint32_t error, void* data, void*) {
    if (error == GW_NO_ERROR && data != nullptr) {
        auto* s = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> g(mtx);
        stamps.push_back(bus_get32(s));
        values.push_back(bus_get32(s + 4));
    }
    return 1;
}
uint16_t onStart(uint32_t error, void*, void*) {
    (error == GW_NO_ERROR ? starts : startErrors)++;
    return 0;
}
uint16_t onOther(uint32_t, void*, void*) {
    return 0;
}
const gw_callback_list_t callbacks = {
    {{nullptr, 0}, {onData, 0}, {onOther, 0}, {onStart, 0}, {nullptr, 0}, {onOther, 0}}};

size_t samples() {
    std::lock_guard<std::mutex> g(mtx);
    return values.size();
}

bool waitFor(const std::function<bool()>& cond, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Open descriptors of a process.
size_t openFds(pid_t pid) {
    size_t n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(RemoteMeasurement, ConsumerOnAMeasuresAValueOfB) {
    UnitNet net{2};
    ASSERT_UNIT_NET(net);
    NetUnit a, b;
    ASSERT_TRUE(prepareNetUnit(&a, 0, PID_A, 0, "dl_rma"));
    ASSERT_TRUE(prepareNetUnit(&b, 1, PID_B, 0, "dl_rmb"));
    // Both units run as fully synchronised: queue-mode (offline) lists start only then.
    ASSERT_TRUE(startNetUnit(net, &b, 1, {"UNIT_TSYN_STATE=3"})) << readLog(b.root);
    setenv("UNIT_TSYN_STATE", "3", 1);

    // This process becomes unit A: its threads are made inside A's namespace from now on.
    ASSERT_TRUE(enterUnitNamespace(net, 0, a));
    const InProcessUnit unitA{a.root};
    ASSERT_TRUE(waitLog(a, "Startup rvt: took", 60000));
    ASSERT_TRUE(waitFor([] { return BC2_connected(PID_B); }, 5000)) << readLog(a.root);
    // The unit's own lists (its logging and its display) stay; the test counts above them once
    // their number has held for a second.
    static size_t ownLists = 0;
    for (int i = 0; i < 20; ++i) {
        const size_t n = gw_list_count();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (gw_list_count() == n) {
            ownLists = n;
            break;
        }
    }

    gw_client_t* client = gw_connect(&callbacks);
    ASSERT_NE(client, nullptr);
    const uint32_t words[] = {0xFFFFFFFC, (static_cast<uint32_t>(PID_B) << 24) | CALVA_ts_value, 0,
                              0};
    const uint32_t h =
        gw_setup_list(client, words, nullptr, sizeof words, 3, PID_B, 0, 0, 1, 0, 8, 10);
    ASSERT_NE(h, 0u);
    gw_start_list(h);
    ASSERT_TRUE(waitFor([] { return samples() >= 100; }, 5000)) << samples() << "\n"
                                                                << readLog(a.root);
    EXPECT_EQ(starts.load(), 1);
    {
        std::lock_guard<std::mutex> g(mtx);
        // B's time-stamp cell moves with B's time, 10 ms (100 units) a sample.
        size_t rising = 0;
        for (size_t i = 1; i < values.size(); ++i) {
            rising += values[i] > values[i - 1] ? 1 : 0;
        }
        EXPECT_GE(rising, values.size() * 8 / 10);
    }
    bc2_debug_pid_t dbg{};
    BC2_debugoutPID(PID_B, &dbg);
    EXPECT_GT(dbg.data_datagrams, 50);
    EXPECT_EQ(dbg.data_recv_err, 0);

    // The ping to B, measured on A through A's own gateway.
    calact_VQSCOM_DBG_PING_FREQ() = 2;
    calact_VQSCOM_DBG_PING_PID() = PID_B;
    calact_VQSCOM_DBG_PID_1() = PID_B;
    {
        std::lock_guard<std::mutex> g(mtx);
        values.clear();
    }
    const uint32_t ping[] = {
        0xFFFFFFFC, (static_cast<uint32_t>(PID_A) << 24) | CALVA_vqscom_dbg_ping_cnt,
        (static_cast<uint32_t>(PID_A) << 24) | CALVA_vqscom_dbg_ping_max, 0, 0};
    const uint32_t hp =
        gw_setup_list(client, ping, nullptr, sizeof ping, 3, PID_A, 0, 0, 1, 0, 12, 10);
    ASSERT_NE(hp, 0u);
    gw_start_list(hp);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    uint32_t pings = 0;
    {
        std::lock_guard<std::mutex> g(mtx);
        for (uint32_t v : values) {
            pings = v > pings ? v : pings;  // the count (the first value of each sample)
        }
    }
    EXPECT_GE(pings, 50u);  // one ping every 10 ms, answered by B
    EXPECT_EQ(cal_vqscom_dbg_ping_error(), 0);
    EXPECT_GT(cal_vqscom_cmdTxCnt_1(), 50);
    RecordProperty("ping_max_100us", cal_vqscom_dbg_ping_max());
    calact_VQSCOM_DBG_PING_PID() = 0;
    gw_kill_list(hp);
    ASSERT_TRUE(waitFor([] { return gw_list_count() == ownLists + 1; }, 3000));

    // Ten 1 ms queue-mode lists over TCP for 10 s: every sample arrives, in order, none lost.
    struct QueueList {
        std::mutex m;
        std::vector<uint32_t> stamps;
    };
    static QueueList queues[10];
    static const gw_callback_list_t queueCallbacks = {
        {{nullptr, 0},
         {[](uint32_t error, void* data, void* ctx) -> uint16_t {
              if (error == GW_NO_ERROR && data != nullptr) {
                  auto* q = static_cast<QueueList*>(ctx);
                  std::lock_guard<std::mutex> g(q->m);
                  q->stamps.push_back(bus_get32(static_cast<const uint8_t*>(data)));
              }
              return 1;
          },
          0},
         {onOther, 0},
         {onOther, 0},
         {nullptr, 0},
         {onOther, 0}}};
    gw_client_t* qclient = gw_connect(&queueCallbacks);
    ASSERT_NE(qclient, nullptr);
    std::vector<uint32_t> qh;
    for (uint32_t i = 0; i < 10; ++i) {
        const uint32_t w[] = {
            0xFFFFFFFC, (static_cast<uint32_t>(PID_B) << 24) | (CALVA_memory_canin + 4 * i), 0, 0};
        const uint32_t k =
            gw_setup_list(qclient, w, &queues[i], sizeof w, 0, PID_B, 0, 1, 1, 0, 8, 100);
        ASSERT_NE(k, 0u) << i;
        gw_start_list(k);
        qh.push_back(k);
    }
    // B's own count of samples it could not queue, measured from A.
    static QueueList lossSeen;
    static const gw_callback_list_t valueCallbacks = {
        {{nullptr, 0},
         {[](uint32_t error, void* data, void* ctx) -> uint16_t {
              if (error == GW_NO_ERROR && data != nullptr) {
                  auto* q = static_cast<QueueList*>(ctx);
                  std::lock_guard<std::mutex> g(q->m);
                  q->stamps.push_back(bus_get32(static_cast<const uint8_t*>(data) + 4));
              }
              return 1;
          },
          0},
         {onOther, 0},
         {onOther, 0},
         {nullptr, 0},
         {onOther, 0}}};
    gw_client_t* lclient = gw_connect(&valueCallbacks);
    const uint32_t loss[] = {
        0xFFFFFFFC, (static_cast<uint32_t>(PID_B) << 24) | CALVA_vqscom_dataloss_offline, 0, 0};
    const uint32_t hl =
        gw_setup_list(lclient, loss, &lossSeen, sizeof loss, 6, PID_B, 0, 0, 1, 0, 8, 100);
    ASSERT_NE(hl, 0u);
    gw_start_list(hl);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    {
        std::lock_guard<std::mutex> g(lossSeen.m);
        EXPECT_GE(lossSeen.stamps.size(), 50u);  // 100 ms
        for (uint32_t v : lossSeen.stamps) {
            EXPECT_EQ(v, 0u);
        }
    }
    gw_kill_list(hl);
    for (uint32_t k : qh) {
        gw_kill_list(k);
    }
    size_t total = 0;
    for (auto& q : queues) {
        std::lock_guard<std::mutex> g(q.m);
        // One sample a tick of B's 1 ms raster, in order (a raster that catches up on a loaded
        // host samples two ticks within one 100 us stamp).
        ASSERT_GE(q.stamps.size(), 5000u);
        size_t backwards = 0;
        for (size_t i = 1; i < q.stamps.size(); ++i) {
            backwards += static_cast<int32_t>(q.stamps[i] - q.stamps[i - 1]) < 0 ? 1 : 0;
        }
        EXPECT_EQ(backwards, 0u);
        total += q.stamps.size();
    }
    RecordProperty("queue_samples", static_cast<int>(total));
    gw_disconnect(qclient);
    gw_disconnect(lclient);
    ASSERT_TRUE(waitFor([] { return gw_list_count() == ownLists + 1; }, 3000));
    bc2_debug_pid_t after{};
    BC2_debugoutPID(PID_B, &after);
    EXPECT_GT(after.data_received, 1000);  // queue-mode frames came over the data channel

    // B restarts: A's supervision brings the list back.
    killNetUnit(&b);
    const size_t before = samples();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(startNetUnit(net, &b, 1)) << readLog(b.root);
    EXPECT_TRUE(waitFor([&] { return samples() >= before + 100; }, 15000))
        << samples() << " " << before << "\n"
        << readLog(a.root);

    gw_kill_list(h);
    ASSERT_TRUE(waitFor([] { return gw_list_count() == ownLists; }, 3000));

    // Create and kill across the units: nothing stays behind on either side.
    const size_t bFds = openFds(b.proc);
    const uint32_t aHandles = __atomic_load_n(&dynkomm_magics->in_use, __ATOMIC_RELAXED);
    constexpr int CYCLES = 1000;
    for (int i = 0; i < CYCLES; ++i) {
        const int before = starts.load();
        const uint32_t k =
            gw_setup_list(client, words, nullptr, sizeof words, 3, PID_B, 0, 0, 1, 0, 8, 10);
        ASSERT_NE(k, 0u) << i;
        gw_start_list(k);
        ASSERT_TRUE(waitFor([&] { return starts.load() > before; }, 3000)) << i;
        gw_kill_list(k);
    }
    EXPECT_TRUE(waitFor(
        [] { return gw_list_count() == ownLists && SerNet_man_pending_count() == 0; }, 5000));
    EXPECT_TRUE(waitFor(
        [&] { return __atomic_load_n(&dynkomm_magics->in_use, __ATOMIC_RELAXED) <= aHandles; },
        8000));
    EXPECT_EQ(openFds(b.proc), bFds);
    RecordProperty("create_kill_cycles", CYCLES);

    gw_disconnect(client);
    killNetUnit(&b);
    removeUnitObjects(b.root);
}

}  // namespace

namespace {

using namespace unit_process;

// A unit reset by its watchdog inside the test process ends that process at once, past every
// destructor: its namespaces and unit roots still go.
TEST(RemoteMeasurement, ATestProcessResetByItsWatchdogLeavesNoNamespaceOrRoot) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        UnitNet net{1};
        TempRoot root("dl_rmreset");
        const std::string made = net.ok() ? net.ns(0) + "\n" + root.parent + "\n" : "\n";
        (void)!write(fds[1], made.data(), made.size());
        _exit(KERNEL_WDOG_EXIT_STATUS);  // as the watchdog's reset ends the process
    }
    close(fds[1]);
    std::string made;
    readSome(fds[0], &made, 30000);
    close(fds[0]);
    EXPECT_EQ(unit_process::waitFor(pid, 30000), KERNEL_WDOG_EXIT_STATUS);
    const std::string ns = made.substr(0, made.find('\n'));
    const std::string parent =
        made.substr(ns.size() + 1, made.find('\n', ns.size() + 1) - ns.size() - 1);
    if (ns.empty() && !hostHasCapability(kCapSysAdmin)) {
        SKIP_HOST_LACKS("network namespaces need root");
    }
    ASSERT_FALSE(ns.empty()) << "the namespaces could not be made";
    ASSERT_FALSE(parent.empty());
    auto gone = [](const std::string& p) {
        std::error_code ec;
        return !std::filesystem::exists(p, ec);
    };
    EXPECT_TRUE(waitUntil([&] { return gone("/var/run/netns/" + ns); }, 20000)) << ns;
    EXPECT_TRUE(waitUntil([&] { return gone(parent); }, 20000)) << parent;
}

}  // namespace
