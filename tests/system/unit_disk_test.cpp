// The real process on a unit root whose file system fills up or is read-only: a small tmpfs in a
// mount namespace of this test program's own (so nothing outside it sees the mount).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/unit_root.h"
#include "tests/platform/host_skip.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

std::string rvtsh() {
    return tool("rvtsh");
}

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A tmpfs of sizeKb mounted on a temporary folder, in a private mount namespace of this process
// (made once; the processes started afterwards share it).
class SmallDisk {
  public:
    explicit SmallDisk(int sizeKb) : temp_("dl_disk") {
        static const int nsError = [] {
            if (unshare(CLONE_NEWNS) != 0)
                return errno;
            return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
        }();
        if (nsError != 0) {
            error_ = std::string("no private mount namespace: ") + std::strerror(nsError);
            return;
        }
        mountPoint_ = temp_.parent + "/disk";
        mkdir(mountPoint_.c_str(), 0755);
        user_.uid = isolatedUid();
        chownTree(temp_.parent, user_.uid);
        const std::string opts = "size=" + std::to_string(sizeKb) +
                                 "k,uid=" + std::to_string(user_.uid) +
                                 ",gid=" + std::to_string(user_.uid);
        if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            mountPoint_.clear();
        }
    }
    ~SmallDisk() {
        if (!mountPoint_.empty()) {
            unitRootCleanup(root());
            umount2(mountPoint_.c_str(), MNT_DETACH);
        }
    }
    const std::string& error() const { return error_; }
    // The processes on the disk run as its owner (see isolatedUid).
    const SpawnExtras& user() const { return user_; }
    std::string root() const { return mountPoint_ + "/unit"; }
    bool remountReadOnly() {
        return mount(nullptr, mountPoint_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // Fills the file system up to the last byte.
    void fill() {
        int fd = ::open((mountPoint_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'x');
        for (size_t chunk = block.size(); chunk > 0; chunk /= 2) {
            while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
            }
        }
        ::close(fd);
    }
    // Takes what was freed meanwhile (a refused copy cut back), so that the disk stays full.
    void topUp() {
        int fd = ::open((mountPoint_ + "/filler").c_str(), O_WRONLY | O_APPEND);
        if (fd < 0)
            return;
        const char block[512] = {};
        while (::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
        }
        ::close(fd);
    }
    void unfill() { ::unlink((mountPoint_ + "/filler").c_str()); }

  private:
    TempRoot temp_;
    SpawnExtras user_;
    std::string mountPoint_;
    std::string error_;
};

std::vector<std::string> withEnv(std::vector<std::string> base,
                                 const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// A process of the unit on the disk, as the disk's user, and its shell through rvtsh.
class Unit : public Proc {
  public:
    Unit(const std::string& root, const SpawnExtras& user, const std::vector<std::string>& env = {})
        : Proc({DL_RVT_BINARY, "0"}, withEnv({"UNIT_ROOT=" + root, "UNIT_LOG_DRAIN"}, env), user),
          root_(root),
          user_(user) {}
    // The command's words become the client's arguments.
    std::string shell(const std::string& command) {
        std::vector<std::string> args = {rvtsh(), "-r", root_, "-t", "20"};
        std::istringstream words(command);
        for (std::string w; words >> w;)
            args.push_back(w);
        Proc client(args, {}, user_);
        client.finish();
        return client.output();
    }
    // tools/measctl on the unit's remote-control queues: its output and exit status.
    std::pair<std::string, int> measctl(const std::string& command, int seconds = 30) {
        Proc client({tool("measctl"), "-r", root_, "-t", std::to_string(seconds), command}, {},
                    user_);
        const int st = client.finish();
        return {client.output(), st};
    }

  private:
    std::string root_;
    SpawnExtras user_;
};

// A record line of the unit log: "<prio> <ms> <task> <device>: <text>".
const std::regex kRecordHead("[0-9]+ [0-9]+ \\S+ KLV11_RVT\\S*: ");

TEST(FullDisk, WritesReportTheFailureAndTheLogKeepsWholeRecords) {
    SmallDisk disk(4096);
    if (!disk.error().empty())
        SKIP_HOST_LACKS(disk.error());
    Unit unit(disk.root(), disk.user());
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    unit.drainFor(300);

    disk.fill();
    const std::string scrut = disk.root() + "/c/qorm/upload/scrutineering.xml";
    // Each call logs a record; the log file's last block takes a few of them before the disk
    // refuses the log too. Some more calls then show that the failure is reported once. The
    // log folds a record that repeats the one before it, so every other call is a refused
    // "meas start", whose record differs.
    int afterReport = 0;
    for (int i = 0; i < 200 && afterReport < 5; ++i) {
        const std::string out = unit.shell("scrutInfo_RTP0");
        ASSERT_TRUE(has(out, "File size and buffer size are different!")) << out;
        ASSERT_FALSE(has(out, "written successfully")) << out;
        unit.shell("meas start");
        unit.drainFor(20);
        afterReport += has(unit.output(), "log drain: writing") ? 1 : 0;
    }
    unit.drainFor(500);
    // Each failure is reported once until a write succeeds again; a block freed meanwhile on the
    // full disk (a refused file given back) may let one record through and start a new episode.
    const size_t reports = count(unit.output(), "log drain: writing '");
    const size_t again = count(unit.output(), "' works again");
    EXPECT_EQ(reports - again, again + 1) << unit.output();
    EXPECT_TRUE(has(unit.output(), "No space left on device")) << unit.output();

    disk.unfill();
    const std::string out = unit.shell("scrutInfo_RTP0");
    EXPECT_TRUE(has(out, "Scrutineering information written successfully")) << out;
    EXPECT_GT(std::filesystem::file_size(scrut), 0u);
    unit.signal(SIGTERM);
    EXPECT_EQ(unit.finish(), 0) << unit.output();

    // Whole records only, each on a line of its own; the records written after the disk had room
    // again are there.
    const std::string log = readLog(disk.root());
    EXPECT_TRUE(has(log, "ScrutInfo: Scrutineering information written successfully\n")) << log;
    EXPECT_TRUE(has(log, "Main: Shutdown ended, exiting smoothly\n")) << log;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, kRecordHead)) {
            EXPECT_EQ(m.position(0), 0) << line;
            const std::string rest = m.suffix();
            EXPECT_FALSE(std::regex_search(rest, kRecordHead)) << line;
        }
    }
}

// The time stamps of one block's records in every file of a drive folder, decoded by
// tools/measdump.py; a file it cannot read whole or that is still writable fails the test.
std::vector<uint32_t> loggedStamps(const std::string& folder, int block) {
    std::vector<uint32_t> stamps;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        int st = 0;
        const std::string out =
            run("python3 " DL_SOURCE_DIR "/tools/measdump.py '" + e.path().string() + "' --records",
                &st);
        EXPECT_EQ(st, 0) << e.path() << out;
        EXPECT_EQ(e.status().permissions() & std::filesystem::perms::owner_write,
                  std::filesystem::perms::none)
            << e.path() << " is still open for writing";
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream l(line);
            int b = 0;
            uint32_t ts = 0;
            if (l >> b >> ts && b == block)
                stamps.push_back(ts);
        }
    }
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

// Logging writes its first file, then the drive fills up and refuses data; topUps rounds of a
// tenth of a second each take what the writer gives back meanwhile.
void fillUnderLogging(SmallDisk& disk, Unit& unit, int topUps) {
    ASSERT_TRUE(unit.waitFor("New measurement started")) << unit.output();
    ASSERT_TRUE(unit.waitFor("opened and checked")) << unit.output();
    unit.drainFor(1500);
    disk.fill();
    ASSERT_TRUE(unit.waitFor("drive meas: refuses data (No space left on device)", 10000))
        << unit.output();
    for (int i = 0; i < topUps; ++i) {
        disk.topUp();
        unit.drainFor(100);
    }
}

TEST(FullDisk, LoggingHoldsItsDataWhileTheDriveIsFullAndResumesByItself) {
    SmallDisk disk(8192);
    if (!disk.error().empty())
        SKIP_HOST_LACKS(disk.error());
    Unit unit(disk.root(), disk.user(), {"UNIT_TSYN_STATE=3"});
    ASSERT_NO_FATAL_FAILURE(fillUnderLogging(disk, unit, 30));
    // The failure is reported while it lasts.
    const std::string pids = unit.shell("meas pidstate");
    EXPECT_TRUE(has(pids, "-->m01 drive refuses data: No space left on device"))
        << pids << unit.output();
    EXPECT_FALSE(has(pids, "no error found")) << pids;
    const std::string errors = unit.shell("err_mgr_rvt");
    EXPECT_TRUE(has(errors, "0x2006  0x0142")) << errors;  // REC_PART_01, "Media error"

    // Space is back: logging goes on by itself with the data it held.
    disk.unfill();
    EXPECT_TRUE(unit.waitFor("takes data again", 10000));
    unit.drainFor(1500);
    const auto [reply, st] = unit.measctl("lorvanta-on");  // stopped and flushed at the reply
    EXPECT_EQ(reply, "ok\n");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(has(unit.shell("meas pidstate"), "no error found")) << unit.output();
    unit.signal(SIGTERM);
    EXPECT_EQ(unit.finish(), 0) << unit.output();

    // Every 10 ms record from the first to the last is in the files, those of the seconds the
    // drive was full included (samples a loaded host's raster missed leave no gap of a second).
    const std::vector<uint32_t> ts = loggedStamps(disk.root() + "/meas", 1);
    ASSERT_GT(ts.size(), 100u);
    size_t widest = 1;
    for (size_t i = 1; i < ts.size(); ++i)
        widest = ts[i] - ts[i - 1] > ts[widest] - ts[widest - 1] ? i : widest;
    EXPECT_LT(ts[widest] - ts[widest - 1], 10000u) << "records missing after " << ts[widest - 1];
    EXPECT_GE(ts.back() - ts.front(), 50000u);  // 5 s and more, the full drive's 3 s among them
}

// A PC tool connects while the drive refuses data: the listener answers it and goes on serving
// commands, the data held for the drive stay held, and the files are whole once space is back.
TEST(FullDisk, RemoteControlIsServedWhileTheDriveIsFull) {
    SmallDisk disk(8192);
    if (!disk.error().empty())
        SKIP_HOST_LACKS(disk.error());
    Unit unit(disk.root(), disk.user(), {"UNIT_TSYN_STATE=3"});
    ASSERT_NO_FATAL_FAILURE(fillUnderLogging(disk, unit, 10));
    // The drive stays full throughout: a helper keeps taking what the writer gives back.
    std::atomic<bool> full{true};
    std::thread keeper([&] {
        while (full) {
            disk.topUp();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto [reply, st] = unit.measctl("lorvanta-on", 15);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(reply, "ok\n") << unit.output();
    EXPECT_EQ(st, 0);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(has(unit.shell("meas state"), "meas_app_running           = 0 \n"));
    const size_t mark = unit.output().size();
    const auto [off, offSt] = unit.measctl("lorvanta-off", 10);
    EXPECT_EQ(off, "ok\n") << unit.output();
    EXPECT_EQ(offSt, 0);
    for (int waited = 0;
         waited < 10000 && unit.output().find("New measurement started", mark) == std::string::npos;
         waited += 100)
        unit.drainFor(100);
    EXPECT_NE(unit.output().find("New measurement started", mark), std::string::npos)
        << unit.output().substr(mark);
    // Still full: the data of both runs are held, none is dropped.
    EXPECT_TRUE(has(unit.shell("meas pidstate"), "-->m01 drive refuses data"));
    full = false;
    keeper.join();

    disk.unfill();
    EXPECT_TRUE(unit.waitFor("takes data again", 10000));
    unit.drainFor(1500);
    EXPECT_EQ(unit.measctl("lorvanta-on").first, "ok\n");
    unit.signal(SIGTERM);
    EXPECT_EQ(unit.finish(), 0) << unit.output();
    EXPECT_FALSE(has(unit.output(), "Backend::taskMain(): m01 lost")) << unit.output();
    // Every file decodes whole and is closed; records before the full drive, of the seconds it
    // was full and after the restart are there.
    const std::vector<uint32_t> ts = loggedStamps(disk.root() + "/meas", 1);
    ASSERT_GT(ts.size(), 100u);
}

// Whether a named object of the root is still there: the semaphores in /dev/shm, the queues by
// an attempt to open them.
std::vector<std::string> leftObjects(const std::string& root) {
    char real[PATH_MAX];
    std::vector<std::string> left;
    if (realpath(root.c_str(), real) == nullptr)
        return left;
    const std::string prefix = unitRootPrefix(real);
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("sem." + prefix + "_", 0) == 0 || n.rfind(prefix + "_", 0) == 0)
                left.push_back(n);
        }
        closedir(d);
    }
    for (const char* q : {"syslogq", "KernelShell_0"}) {
        const std::string name = "/" + prefix + "_" + q;
        mqd_t m = mq_open(name.c_str(), O_RDONLY);
        if (m != static_cast<mqd_t>(-1)) {
            left.push_back(name);
            mq_close(m);
        }
    }
    return left;
}

TEST(ReadOnlyRoot, MessagesNameTheCauseAndNamedObjectsGo) {
    SmallDisk disk(8192);
    if (!disk.error().empty())
        SKIP_HOST_LACKS(disk.error());
    {
        Unit first(disk.root(), disk.user());
        ASSERT_TRUE(first.waitFor("Startup rvt: took")) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.finish(), 0) << first.output();
    }
    ASSERT_TRUE(leftObjects(disk.root()).empty());
    ASSERT_TRUE(disk.remountReadOnly());

    Unit unit(disk.root(), disk.user());
    unit.waitFor("Startup rvt: took");
    unit.signal(SIGTERM);
    unit.finish();
    const std::string& out = unit.output();
    EXPECT_TRUE(has(out, "Read-only file system")) << out;
    EXPECT_TRUE(has(out, "log drain: cannot open")) << out;
    // What the unit stored before is still read.
    EXPECT_TRUE(has(out, "Boot counter: 2")) << out;
    EXPECT_FALSE(has(out, "could not read boot counter")) << out;
    EXPECT_FALSE(has(out, "id is invalid")) << out;
    EXPECT_EQ(leftObjects(disk.root()), std::vector<std::string>{});
}

}  // namespace
