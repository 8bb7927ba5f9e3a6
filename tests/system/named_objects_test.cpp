// The unit's named objects against another local user: the names follow from the unit root, so
// another user can make the shell's or the remote control's queue before the unit starts. The
// unit must refuse such a queue (and say so) instead of taking commands through it, and what it
// makes itself is for its own user only.
#include <gtest/gtest.h>
#include <limits.h>
#include <mqueue.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

// Runs a Python program as the given user; its exit status.
int pythonAs(uid_t uid, const std::string& program, const std::vector<std::string>& args) {
    SpawnExtras as;
    as.uid = uid;
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p(argv, {}, as);
    const int code = p.finish(20000);
    EXPECT_EQ(code, 0) << p.output();
    return code;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Another user plants name logs in its registry folder (and in one it made under a third
// user's name): a log that is a link to a file of root's, and a log that names a third user's
// object. Root starts a unit and a tool, each of which sweeps every user's stale names: the
// linked file keeps its text, the third user's object stays, the false folder is said once.
TEST(NamedObjects, PlantedNameLogsOfAnotherUserNeitherTruncateNorRemove) {
    if (!test_privilege::canActAsOtherUsers())
        GTEST_SKIP() << "needs root to plant names as two other users";
    const uid_t planter = static_cast<uid_t>(70000 + getpid() % 5000);
    const uid_t third = planter + 5000;
    TempRoot temp("dl_planted");
    ASSERT_TRUE(unitRootPrepare(temp.root.c_str()));
    const std::string target = temp.parent + "/root_only.txt";
    const std::string object = "dl_planted_obj_" + std::to_string(getpid());
    // The file and the object as they were before an attempt (another program may have damaged
    // them in the last one).
    auto restore = [&] {
        { std::ofstream(target) << "root's own text\n"; }
        return chmod(target.c_str(), 0600) == 0 &&
               pythonAs(third,
                        "import os, sys\n"
                        "fd = os.open('/dev/shm/' + sys.argv[1], os.O_CREAT | os.O_RDWR | "
                        "os.O_TRUNC, 0o600)\n"
                        "os.write(fd, b'third user data')\n",
                        {object}) == 0;
    };
    const std::string own = "/dev/shm/dl-names-" + std::to_string(planter);
    const std::string stolen = "/dev/shm/dl-names-" + std::to_string(third);
    // The planted folders go however the test ends: a folder under another user's name would
    // be said by every later start of a program that may remove any user's objects.
    struct Planted {
        std::vector<std::string> paths;
        ~Planted() {
            std::error_code ec;
            for (const std::string& p : paths)
                std::filesystem::remove_all(p, ec);
        }
    } planted{{own, stolen, "/dev/shm/" + object}};
    const int leftover =
        Leftovers::get().add("rm -rf " + Leftovers::quoted(own) + " " + Leftovers::quoted(stolen) +
                             " " + Leftovers::quoted("/dev/shm/" + object));
    auto plant = [&] {
        if (!restore())
            return -1;
        return pythonAs(planter,
                        "import os, sys\n"
                        "own, stolen, target, obj = sys.argv[1:]\n"
                        "for d in (own, stolen):\n"
                        "    os.makedirs(d, 0o700, exist_ok=True)\n"
                        "    for p in ('linked', 'listed'):\n"
                        "        open(d + '/' + p + '.lock', 'w').close()\n"
                        "        if os.path.lexists(d + '/' + p + '.names'):\n"
                        "            os.unlink(d + '/' + p + '.names')\n"
                        "    os.symlink(target, d + '/linked.names')\n"
                        "    with open(d + '/listed.names', 'w') as f:\n"
                        "        f.write('1 shm /%s\\n' % obj)\n",
                        {own, stolen, target, object});
    };
    auto untouched = [&](const std::string& when) {
        EXPECT_EQ(fileText(target), "root's own text\n") << when;
        EXPECT_EQ(fileText("/dev/shm/" + object), "third user data") << when;
    };
    const std::string falseFolder =
        "rtos: " + stolen + " does not belong to the user it names: its names are not removed";

    // Other programs on the host sweep the same folders at any time (one built before this mend
    // follows the link itself): only an attempt whose own sweep met the planted link counts.
    const std::string metLink =
        "rtos: name log " + own + "/linked.names is a link: its names are not removed";
    std::unique_ptr<Proc> unit;
    for (int attempt = 0; attempt < 6; ++attempt) {
        ASSERT_EQ(plant(), 0);
        unit = std::make_unique<Proc>(
            std::vector<std::string>{DL_RVT_BINARY, "0"},
            std::vector<std::string>{"UNIT_ROOT=" + temp.root, "UNIT_LOG_DRAIN"});
        ASSERT_TRUE(unit->waitFor("Startup rvt: took")) << unit->output();
        if (unit->output().find(metLink) != std::string::npos)
            break;
        unit->signal(SIGTERM);
        unit->finish();
        unit.reset();
    }
    ASSERT_NE(unit, nullptr) << "other programs' sweeps took every planted folder first";
    untouched("after the unit's start");
    bool toolMet = false;
    for (int attempt = 0; attempt < 6 && !toolMet; ++attempt) {
        ASSERT_EQ(plant(), 0);
        Proc tool({std::string(DL_BINARY_DIR) + "/tools/board", "-r", temp.root, "get"}, {});
        EXPECT_EQ(tool.finish(), 0) << tool.output();
        toolMet = tool.output().find(metLink) != std::string::npos;
        if (toolMet) {
            untouched("after the tool's start");
            EXPECT_NE(tool.output().find(falseFolder), std::string::npos) << tool.output();
        }
    }
    EXPECT_TRUE(toolMet) << "other programs' sweeps took every planted folder first";

    unit->signal(SIGTERM);
    unit->finish();
    const std::string said = unit->output();
    const size_t first = said.find(falseFolder);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(first, said.rfind(falseFolder)) << "said once: " << said;
    removeUnitObjects(temp.root);
    Leftovers::get().drop(leftover);
}

// What another local user knows of a unit is its root's path. The names that follow from the path
// alone are no longer the unit's: queues made under them beforehand neither stop the shell nor
// reach it, and the key that the unit's names also follow from cannot be read by that user.
TEST(NamedObjects, AnotherUserCannotKnowTheUnitsNamesFromItsRoot) {
    const uid_t unitUser = isolatedUid();
    if (unitUser == 0)
        GTEST_SKIP() << "needs root to run processes as two other users";
    const uid_t otherUser = static_cast<uid_t>(60000 + getpid() % 5000);
    TempRoot temp("dl_squat");
    ASSERT_TRUE(unitRootMakeFromDefault(temp.root));
    chownTree(temp.parent, unitUser);
    char real[PATH_MAX];
    ASSERT_NE(realpath(temp.root.c_str(), real), nullptr);
    uint32_t h = 2166136261u;  // the names' hash of the root's path alone
    for (unsigned char c : std::string(real))
        h = (h ^ c) * 16777619u;
    char pathOnly[16];
    std::snprintf(pathOnly, sizeof pathOnly, "u%08x", h);
    const std::vector<std::string> squatted = {"/" + std::string(pathOnly) + "_queue_VqsShell_0",
                                               "/" + std::string(pathOnly) + "_MeasAppRCTRL_RX"};
    for (const std::string& q : squatted)
        ASSERT_EQ(makeQueueAs(otherUser, q), 0);

    SpawnExtras as;
    as.uid = unitUser;
    Proc unit({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + temp.root, "UNIT_LOG_DRAIN"}, as);
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    EXPECT_NE(unitRootPrefix(real), pathOnly);
    // The shell answers through the unit's own queue.
    Proc shell({std::string(DL_BINARY_DIR) + "/tools/rvtsh", "-r", temp.root, "-t", "20",
                "scrutInfo_RTP0"},
               {}, as);
    EXPECT_EQ(shell.finish(), 0) << shell.output();
    EXPECT_NE(shell.output().find("result: 0"), std::string::npos) << shell.output();
    EXPECT_EQ(unit.output().find("refused"), std::string::npos) << unit.output();
    // The key is its owner's alone.
    SpawnExtras other;
    other.uid = otherUser;
    Proc reader({"/usr/bin/python3", "-c", "import sys; open(sys.argv[1]).read()",
                 temp.root + "/log/names_key"},
                {}, other);
    EXPECT_NE(reader.finish(), 0) << reader.output();

    unit.signal(SIGTERM);
    unit.finish();
    for (const std::string& q : squatted)
        mq_unlink(q.c_str());
    removeUnitObjects(temp.root);
}

}  // namespace
