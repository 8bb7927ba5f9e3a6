// The page-set command 0x1600 from a peer on the vehicle network, written in Python from the wire
// formats (standard library sockets): the real process in one namespace, the peer in another.
// The active name is ignored, a short payload refused; another name is stored and the unit
// shuts down in order; started again, the stored name matches no page set and the first is used.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;

TEST(NetPageSet, CommandFromANetworkPeerStoresTheNameAndShutsDownInOrder) {
    UnitNet net{2};
    ASSERT_UNIT_NET(net);
    NetUnit unit;
    ASSERT_TRUE(prepareNetUnit(&unit, 0, 6, 0, "dl_pgs"));
    ASSERT_TRUE(startNetUnit(net, &unit, 0, {}, 60000, isolatedUid())) << readLog(unit.root);
    ASSERT_TRUE(waitLog(unit, "EIO ready to receive meas data", 30000)) << readLog(unit.root);
    const std::string script = std::string(DL_SOURCE_DIR) + "/tests/system/bc_peer.py";
    int offset = 0;
    auto peer = [&](const char* which) {
        offset += 10;
        int st = 0;
        const std::string out =
            net.shell(1,
                      "python3 " + script + " " + which + " " + UnitNet::address(0) + " 6 " +
                          UnitNet::address(1) + " 20 " + std::to_string(offset),
                      &st);
        EXPECT_EQ(st, 0) << out;
        return out;
    };
    // The active name and a payload one byte short: served, nothing stored, the unit runs on.
    EXPECT_NE(peer("pageset_active").find("RESULT served=1600"), std::string::npos);
    EXPECT_TRUE(waitLog(unit, "display_pageset_cmd(): received active pageset 'Default", 5000));
    EXPECT_NE(peer("pageset_short").find("RESULT served=1600"), std::string::npos);
    EXPECT_EQ(readLog(unit.root).find("received pageset 'Short", unit.logFrom), std::string::npos);
    ASSERT_GT(unit.proc, 0);
    int status = 0;
    EXPECT_EQ(waitpid(unit.proc, &status, WNOHANG), 0) << "still running";

    // Another name: stored, then the orderly shutdown ends the process by itself.
    peer("pageset");
    EXPECT_TRUE(waitLog(unit, "display_pageset_cmd(): received pageset 'Other", 5000));
    EXPECT_EQ(waitFor(unit.proc, 30000), 0);
    unit.proc = -1;
    EXPECT_NE(readLog(unit.root).find("Main: Shutdown ended, exiting smoothly", unit.logFrom),
              std::string::npos);
    removeUnitObjects(unit.root);

    ASSERT_TRUE(startNetUnit(net, &unit, 0, {}, 60000, isolatedUid())) << readLog(unit.root);
    EXPECT_TRUE(waitLog(unit, "No matching pageset found for 'Other', using 'Default' as fallback.",
                        30000));
    killNetUnit(&unit);
    removeUnitObjects(unit.root);
}

}  // namespace
