// Three real processes in three network namespaces on one bridge: they find each other by
// presence, only the greater address connects, a unit that stops is declared offline and its
// channels closed, and a restarted unit is detected as a reset and reconnected.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;
using Clock = std::chrono::steady_clock;

std::string established(const char* chan, int pid) {
    char b[96];
    snprintf(b, sizeof b, "BC2_eth_recv(): %s channel to PID 0x%X established", chan, pid);
    return b;
}

std::string hexPid(const char* fmt, int pid) {
    char b[128];
    snprintf(b, sizeof b, fmt, pid);
    return b;
}

// The number behind the first occurrence of key (ms) in a log.
int msAfter(const std::string& log, const std::string& key) {
    const size_t p = log.find(key);
    return p == std::string::npos ? -1 : std::atoi(log.c_str() + p + key.size());
}

// The seconds in "<key> after: S.MMMs".
double secondsAfter(const std::string& log, const std::string& key) {
    const size_t p = log.find(key);
    const size_t a = p == std::string::npos ? p : log.find("after: ", p);
    return a == std::string::npos ? 1e9 : std::atof(log.c_str() + a + 7);
}

struct ThreeUnits : ::testing::Test {
    UnitNet net{3};
    NetUnit u[3];
    void SetUp() override {
        ASSERT_UNIT_NET(net);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(prepareNetUnit(&u[i], i, 5 + i, 0, "dl_net"));
        }
    }
    void TearDown() override {
        for (auto& x : u) {
            killNetUnit(&x);
            if (!x.root.empty()) {
                removeUnitObjects(x.root);
            }
        }
    }
};

TEST_F(ThreeUnits, FindEachOtherGreaterAddressConnectsOfflineAndReset) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(startNetUnit(net, &u[i], i, {}, 60000, isolatedUid(i))) << readLog(u[i].root);
    }
    // Every unit gets both channels to both others.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (i == j) {
                continue;
            }
            EXPECT_TRUE(waitLog(u[i], established("CI", u[j].pid), 5000))
                << "unit " << i << " -> " << j << "\n"
                << readLog(u[i].root);
            EXPECT_TRUE(waitLog(u[i], established("DK", u[j].pid), 5000))
                << "unit " << i << " -> " << j;
            EXPECT_TRUE(waitLog(u[i], hexPid("BC2_UDP_listen add remote_pid %X", u[j].pid), 100));
        }
    }
    // 10.14.0.1 has the smallest address (last octet weighs most): it never connects; .3 always.
    EXPECT_EQ(readLog(u[0].root).find("BC2_connect_active: connected", u[0].logFrom),
              std::string::npos);
    EXPECT_NE(readLog(u[2].root).find("BC2_connect_active: connected", u[2].logFrom),
              std::string::npos);
    EXPECT_EQ(readLog(u[2].root).find("BC2_connect_passive, port", u[2].logFrom),
              std::string::npos);

    // B stops: A declares it offline after its time-out (1200 ms in 200 ms cycles).
    const size_t aFrom = readLog(u[0].root).size();
    const auto killed = Clock::now();
    killNetUnit(&u[1]);
    ASSERT_TRUE(waitLog(u[0], hexPid("Host PID 0x%X is Offline", u[1].pid), 4000, aFrom));
    const auto offlineMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    EXPECT_GE(offlineMs, 1000);
    EXPECT_LE(offlineMs, 2500);
    EXPECT_TRUE(waitLog(u[0], "Basecom2: Disconnecting TCP", 100, aFrom) ||
                waitLog(u[0], "Basecom2: CI channel - socket closed", 100, aFrom));

    // B comes back: its counter starts at 1 again, below the one A recorded before B went
    // offline (going offline keeps it), so A sees the reset and the channels return.
    const size_t aFrom2 = readLog(u[0].root).size();
    const size_t cFrom2 = readLog(u[2].root).size();
    ASSERT_TRUE(startNetUnit(net, &u[1], 1, {}, 60000, isolatedUid(1))) << readLog(u[1].root);
    EXPECT_TRUE(waitLog(u[0], hexPid("Reset detected on PID 0x%X", u[1].pid), 3000, aFrom2));
    EXPECT_TRUE(waitLog(u[0], established("CI", u[1].pid), 3000, aFrom2));
    EXPECT_TRUE(waitLog(u[0], established("DK", u[1].pid), 3000, aFrom2));
    EXPECT_TRUE(waitLog(u[2], established("DK", u[1].pid), 3000, cFrom2));
    // On B's own clock: from the end of its start-up to both channels to A.
    ASSERT_TRUE(waitLog(u[1], established("DK", u[0].pid), 3000));
    const std::string bLog = readLog(u[1].root).substr(u[1].logFrom);
    const int startedMs = msAfter(bLog, "Startup rvt: took ");
    const int backMs =
        static_cast<int>(secondsAfter(bLog, established("DK", u[0].pid)) * 1000) - startedMs;
    RecordProperty("reconnect_ms", backMs);
    EXPECT_LE(backMs, 500) << bLog;
}

}  // namespace
