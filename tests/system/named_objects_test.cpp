// The unit's named objects against another local user: the names follow from the unit root, so
// another user can make the shell's or the remote control's queue before the unit starts. The
// unit must refuse such a queue (and say so) instead of taking commands through it, and what it
// makes itself is for its own user only.
#include <gtest/gtest.h>
#include <limits.h>
#include <mqueue.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/named_mode.h"
#include "tests/system/unit_process.h"
#include "tests/platform/host_skip.h"

namespace {

using namespace unit_process;

// Makes a queue as the given user, open to everyone (mode 0666 whatever the umask).
int makeQueueAs(uid_t uid, const std::string& host) {
    SpawnExtras as;
    as.uid = uid;
    Proc p({"/usr/bin/python3", "-c",
            "import ctypes, os, sys\n"
            "os.umask(0)\n"
            "rt = ctypes.CDLL('librt.so.1', use_errno=True)\n"
            "q = rt.mq_open(sys.argv[1].encode(), os.O_CREAT | os.O_RDWR, 0o666, None)\n"
            "sys.exit(0 if q >= 0 else 'mq_open: %d' % ctypes.get_errno())\n",
            host},
           {}, as);
    const int code = p.finish(20000);
    EXPECT_EQ(code, 0) << p.output();
    return code;
}

TEST(NamedObjects, QueuesAnotherUserMadeFirstAreRefused) {
    const uid_t unitUser = isolatedUid();
    if (unitUser == 0)
        SKIP_HOST_LACKS("needs root to run processes as two other users");
    const uid_t otherUser = static_cast<uid_t>(60000 + getpid() % 5000);
    TempRoot temp("dl_foreignq");
    ASSERT_TRUE(unitRootPrepare(temp.root.c_str()));
    chownTree(temp.parent, unitUser);
    char real[PATH_MAX];
    ASSERT_NE(realpath(temp.root.c_str(), real), nullptr);
    const std::string prefix = "/" + unitRootPrefix(real) + "_";
    const std::vector<std::string> foreign = {prefix + "queue_VqsShell_0",
                                              prefix + "MeasAppRCTRL_RX"};
    for (const std::string& q : foreign)
        ASSERT_EQ(makeQueueAs(otherUser, q), 0);

    SpawnExtras as;
    as.uid = unitUser;
    Proc unit({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + temp.root, "UNIT_LOG_DRAIN"}, as);
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    for (const std::string& q : foreign) {
        EXPECT_TRUE(unit.waitFor("rtos: mq " + q + " exists and belongs to user " +
                                 std::to_string(otherUser) + ", not to user " +
                                 std::to_string(unitUser) + ": refused"))
            << unit.output();
    }
    EXPECT_TRUE(unit.waitFor("vqsShell_rtp(0): msgQOpen failed")) << unit.output();
    EXPECT_TRUE(unit.waitFor("remotectrl_listenQueue() queue(RX) open failed")) << unit.output();
    // The shell takes no command through the other user's queue.
    Proc shell(
        {std::string(DL_BINARY_DIR) + "/tools/rvtsh", "-r", temp.root, "-t", "3", "scrutInfo_RTP0"},
        {}, as);
    shell.finish();
    EXPECT_EQ(shell.output().find("result: 0"), std::string::npos) << shell.output();
    // What the unit made itself is its user's alone.
    EXPECT_EQ(queueMode(prefix + "syslogq"), 0600);

    unit.signal(SIGTERM);
    unit.finish();
    for (const std::string& q : foreign)
        mq_unlink(q.c_str());
    removeUnitObjects(temp.root);
}

// A unit killed on a root that is then removed leaves its queues with no name log to find them
// by: the next start of a unit of the same user, on another root, removes them.
TEST(NamedObjects, AKilledUnitsObjectsGoAtTheNextStartOnAnyRoot) {
    const uid_t unitUser = isolatedUid();
    if (unitUser == 0)
        SKIP_HOST_LACKS("needs root to run the units as a user of their own");
    SpawnExtras as;
    as.uid = unitUser;
    TempRoot a("dl_sweepa");
    TempRoot b("dl_sweepb");
    chownTree(a.parent, unitUser);
    chownTree(b.parent, unitUser);
    std::string logA, semA;
    bool semMade = false;
    {
        Proc unit({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + a.root, "UNIT_LOG_DRAIN"}, as);
        ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
        char real[PATH_MAX];
        ASSERT_NE(realpath(a.root.c_str(), real), nullptr);
        logA = "/" + unitRootPrefix(real) + "_syslogq";
        semA = "/dev/shm/sem." + unitRootPrefix(real) + "_SemPostDrive0";
        ASSERT_EQ(queueMode(logA), 0600);
        semMade = std::filesystem::exists(semA);
        unit.signal(SIGKILL);
        unit.finish();
    }
    std::error_code ec;
    std::filesystem::remove_all(a.root, ec);
    ASSERT_EQ(queueMode(logA), 0600) << "the killed unit's log queue stays until the next start";

    Proc unit({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + b.root, "UNIT_LOG_DRAIN"}, as);
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    EXPECT_EQ(queueMode(logA), -1);
    if (semMade) {
        EXPECT_FALSE(std::filesystem::exists(semA, ec)) << semA;
    }
    unit.signal(SIGTERM);
    unit.finish();
    mq_unlink(logA.c_str());
    removeUnitObjects(b.root);
}

}  // namespace
