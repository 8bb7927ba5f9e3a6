// Units that tests start on the host's own network: each gets a loopback address, a port offset
// and an XCP port of its own, so that two of them side by side (or beside a unit with the
// default parameters) both bring up their network transport and their XCP slave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

// Every slot's 16 ports stay clear of the ports that units with the default parameters, the
// simulated CAN buses and the host's ephemeral range use.
TEST(OwnNetwork, SlotsMissTheDefaultPortsAndEachOther) {
    const unsigned fixed[] = {5555, 5556, 9830, 9850, 9851,  9852,  9853, 9860,
                              9861, 9862, 9863, 9870, 10001, 10002, 29770};
    std::set<std::string> addresses;
    for (unsigned n = 0; n < kNetSlots; ++n) {
        const UnitNetwork net = netSlot(n);
        const unsigned first = net.portOffset + 9851, last = net.portOffset + kNetSlotPorts + 9850;
        ASSERT_GE(net.xcpPort, first);
        ASSERT_LE(net.xcpPort, last);
        ASSERT_LT(last, 30000u) << n;
        for (unsigned p : fixed)
            ASSERT_TRUE(p < first || p > last) << "slot " << n << " holds port " << p;
        ASSERT_TRUE(addresses.insert(net.address).second) << net.address;
    }
}

// A slot claimed by one process is not handed to another while it lives, and a process that is
// killed leaves its slots free.
TEST(OwnNetwork, AClaimedSlotIsNotClaimedAgainUntilItsProcessEnds) {
    const UnitNetwork mine = claimUnitNetwork();
    ASSERT_FALSE(mine.address.empty());
    const unsigned n = (mine.portOffset - kNetFirstOffset) / kNetSlotPorts;
    EXPECT_NE(claimUnitNetwork().portOffset, mine.portOffset);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        unsigned report[2] = {claimNetSlot(n) ? 1u : 0u, 0};
        const UnitNetwork other = claimUnitNetwork();
        report[1] = (other.portOffset - kNetFirstOffset) / kNetSlotPorts;
        if (write(fds[1], report, sizeof report) == sizeof report)
            pause();  // killed while it holds the slot
        _exit(1);
    }
    close(fds[1]);
    unsigned report[2] = {2, 0};
    EXPECT_EQ(read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(fds[0]);
    EXPECT_EQ(report[0], 0u) << "slot " << n << " claimed twice";
    EXPECT_FALSE(claimNetSlot(report[1])) << "the child holds slot " << report[1];
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(claimNetSlot(report[1])) << "slot " << report[1] << " still held";
}

// Two units with the default configuration started side by side: both bind their transport and
// their XCP port (the test program's guard fails the test on a bind failure).
TEST(OwnNetwork, TwoDefaultUnitsSideBySideBothBindTheirPorts) {
    const TempRoot a{"dl_ownnet_a"}, b{"dl_ownnet_b"};
    // Each unit is stopped when the test ends, also after a failed assertion. Their queues half
    // as deep as other tests' units still hold every line of a start-up: two units then fit
    // beside a developer's own three in one user's queue budget.
    const std::vector<std::string> env{"UNIT_MQ_DEPTH_MAX=64"};
    StartedUnit ua(a.root, env), ub(b.root, env);
    ASSERT_TRUE(ua.running()) << ua.log();
    ASSERT_TRUE(ub.running()) << ub.log();
    const UnitNetwork na = unitNetwork(a.root), nb = unitNetwork(b.root);
    EXPECT_NE(na.address, nb.address);
    EXPECT_NE(na.portOffset, nb.portOffset);
    EXPECT_NE(na.xcpPort, nb.xcpPort);
    for (StartedUnit* u : {&ua, &ub}) {
        EXPECT_EQ(u->stop(), 0);
        const std::string log = u->log();
        const UnitNetwork net = unitNetwork(u->root());
        EXPECT_NE(log.find("IPv4 Address " + net.address), std::string::npos) << log;
        EXPECT_NE(log.find("BC2_eth_ini(): Initialisation finished"), std::string::npos) << log;
    }
}

}  // namespace
