// What the system tests share to run real processes on a temporary unit root: the root itself,
// starting a program with its own environment, reading its output and its log, waiting for its
// start-up and its end, removing the named objects its unit leaves behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/unit_root.h"
#include "tests/platform/privilege.h"
#include "tests/platform/wait_until.h"

extern char** environ;

namespace unit_process {

// What a test leaves on the host outside its own process (network namespaces, unit roots, unit
// processes) is also handed, as a shell command that removes it, to a watcher process of its own
// that runs every command still registered once the test process has ended, however it ended:
// a unit reset by its watchdog inside the test process, a crash, a time-out's kill. The watcher
// is no descendant of the test (it outlives a kill of the test's process tree) and runs nothing
// while the test lives.
class Leftovers {
  public:
    // The watcher of this process; a child made by fork gets one of its own (the parent's
    // watches the parent).
    static Leftovers& get() {
        static Leftovers* l = nullptr;
        if (l == nullptr || l->owner_ != getpid()) {
            if (l != nullptr && l->fd_ >= 0)
                close(l->fd_);
            l = new Leftovers;
        }
        return *l;
    }
    // Registers cmd; the id withdraws it once the test removed the thing itself. 0: no watcher.
    int add(const std::string& cmd) {
        const int id = ++last_;
        return send("+" + std::to_string(id) + " " + cmd) ? id : 0;
    }
    void drop(int id) {
        if (id > 0)
            send("-" + std::to_string(id));
    }
    static std::string quoted(const std::string& s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

  private:
    Leftovers() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The watcher's first process forks the watcher off and ends at once.
        const char* argv[] = {"/usr/bin/python3",
                              DL_SOURCE_DIR "/tests/system/leftovers_watcher.py", nullptr};
        pid_t pid = -1;
        const bool started =
            posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        int st = 0;
        if (!started || waitpid(pid, &st, 0) != pid) {
            close(fds[1]);
            return;
        }
        fd_ = fds[1];
    }
    bool send(const std::string& line) {
        const std::string l = line + "\n";
        return fd_ >= 0 && l.size() <= PIPE_BUF &&
               write(fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    pid_t owner_ = getpid();
    int fd_ = -1;
    int last_ = 0;
};

inline uid_t isolatedUid(unsigned unit = 0);
inline void noteOwnPortFailures(const std::string& root);

// A unit root "<folder>/unit" in a temporary folder of its own ("/tmp/<name>_XXXXXX"). At the
// end the named objects logged under the root go, then the folder (also when the test skipped).
struct TempRoot {
    std::string parent;
    std::string root;
    explicit TempRoot(const std::string& name) {
        std::string tmpl = "/tmp/" + name + "_XXXXXX";
        const char* d = mkdtemp(tmpl.data());
        parent = d != nullptr ? d : "";
        root = (d != nullptr ? parent : std::string("/tmp")) + "/unit";
        // Also after the folder was removed here: a task of a unit that the test process ran
        // itself and whose stop timed out may still write into the root and make it anew. Only
        // a folder of this process's users goes (each test program runs as a user of its own,
        // and its units as users of their own).
        if (d != nullptr) {
            std::string users = std::to_string(geteuid());
            for (unsigned u = 0; u < 8; ++u)
                users += "|" + std::to_string(isolatedUid(u));
            const std::string q = Leftovers::quoted(parent);
            Leftovers::get().add("case \"$(stat -c %u " + q + " 2>/dev/null)\" in " + users +
                                 ") rm -rf " + q + ";; esac");
        }
    }
    ~TempRoot() {
        if (!parent.empty()) {
            noteOwnPortFailures(root);
            unitRootCleanup(root);
            std::error_code ec;
            std::filesystem::remove_all(parent, ec);
        }
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
};

// Gives a folder and everything in it to uid (nothing for 0).
inline void chownTree(const std::string& path, uid_t uid) {
    if (uid == 0)
        return;
    if (chown(path.c_str(), uid, uid) != 0)
        return;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec))
        lchown(e.path().c_str(), uid, uid);
}

// A program of the build's tools folder.
inline std::string tool(const std::string& name) {
    return std::string(DL_BINARY_DIR) + "/tools/" + name;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- A network of its own for every unit on the host's network ------------------------------
//
// A unit started with the default application parameters binds the same ports as every other
// unit of the host (and its default address is no host address at all, so not even the first
// one binds): its network transport and its XCP slave would be missing. Every unit a test starts
// on the host's own network (not in a namespace of its own) therefore gets a slot of its own: a
// loopback address, a port offset and an XCP port that no other test and no default unit uses.

struct UnitNetwork {
    std::string address;
    unsigned portOffset = 0;
    unsigned xcpPort = 0;
};

// Slot n: address 127.77.(1 + n / 250).(1 + n % 250); port offset 1000 + 16 n, which moves the
// transport's ports (offset + 9851 .. offset + 9863) to 10851 and above; the XCP port is the
// free one after them, offset + 9864, so that a slot is 16 ports of its own. The slots lie above
// every default port (XCP 5555 and 5556, time export 9830, transport 9850 .. 9870, telemetry
// 10001 and 10002) and below the simulated CAN bus of scripts/run.sh (29770), the CAN tests'
// buses (30000 and above) and the host's ephemeral ports (32768 and above).
constexpr unsigned kNetSlots = 1180;
constexpr unsigned kNetSlotPorts = 16;
constexpr unsigned kNetFirstOffset = 1000;
constexpr unsigned kXcpInSlot = 9864;

inline UnitNetwork netSlot(unsigned n) {
    UnitNetwork net;
    net.address = "127.77." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
    net.portOffset = kNetFirstOffset + kNetSlotPorts * n;
    net.xcpPort = net.portOffset + kXcpInSlot;
    return net;
}

// Claims slot n for the rest of this process (false when another process holds it): an abstract
// local socket named after the slot is bound and kept open (never inherited by a started
// program); the kernel frees it when the process ends, also when it is killed.
inline bool claimNetSlot(unsigned n) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int len = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "dl-unit-net-%u", n);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) == 0)
        return true;  // fd stays open: the claim
    close(fd);
    return false;
}

// Claims a free slot; processes start their search at different slots (process id and a count
// of this process's claims). No address when every slot is taken.
inline UnitNetwork claimUnitNetwork() {
    static std::atomic<unsigned> claims{0};
    const unsigned start = (static_cast<unsigned>(getpid()) + 97u * claims++) % kNetSlots;
    for (unsigned i = 0; i < kNetSlots; ++i) {
        if (claimNetSlot((start + i) % kNetSlots))
            return netSlot((start + i) % kNetSlots);
    }
    return {};
}

// The value of key in a parameter file's text ("key = value" lines, '#' comments), empty when
// it has none.
inline std::string paramValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto trim = [](std::string t) {
            const size_t b = t.find_first_not_of(" \t\r");
            const size_t e = t.find_last_not_of(" \t\r");
            return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
        };
        if (trim(line.substr(0, eq)) == key)
            return trim(line.substr(eq + 1));
    }
    return {};
}

// The network of application app of a unit root, as its parameter file gives it.
inline UnitNetwork unitNetwork(const std::string& root, const std::string& app = "0") {
    const std::string text = readFile(root + "/appparam_" + app + ".cfg");
    UnitNetwork net;
    net.address = paramValue(text, "ipv4_address");
    net.portOffset =
        static_cast<unsigned>(std::strtoul(paramValue(text, "port_offset").c_str(), nullptr, 0));
    net.xcpPort =
        static_cast<unsigned>(std::strtoul(paramValue(text, "xcp_port").c_str(), nullptr, 0));
    return net;
}

// The roots whose units were moved onto a network of their own, the lines of their logs that
// showed a port of theirs not bound, and those of them not reported yet.
struct OwnNetworkRecord {
    std::mutex lock;
    std::set<std::string> roots;
    std::set<std::string> seen;
    std::vector<std::string> pending;
};
inline OwnNetworkRecord& ownNetworkRecord() {
    static OwnNetworkRecord r;
    return r;
}

// Set by the test programs (support/own_ports_guard.cpp): reports such a line as a failure of
// the running test. Where it is not set (benchmarks) the lines wait in the record.
inline void (*ownPortFailureReport)(const std::string& line) = nullptr;

// Gives application app of root (the parameter file the unit reads) a newly claimed network of
// its own, whatever the file had; false when the file has no address to change.
inline bool renewOwnNetwork(const std::string& root, const std::string& app) {
    const std::string path = root + "/appparam_" + app + ".cfg";
    const std::string text = readFile(path);
    if (paramValue(text, "ipv4_address").empty())
        return false;
    {
        const std::lock_guard<std::mutex> g(ownNetworkRecord().lock);
        ownNetworkRecord().roots.insert(root);
    }
    const UnitNetwork net = claimUnitNetwork();
    if (net.address.empty())
        return false;  // the unit keeps its ports, and the guard reports what fails
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        const std::string key = line.substr(0, line.find_first_of(" \t="));
        if (key == "ipv4_address")
            line = "ipv4_address = " + net.address;
        else if (key == "port_offset")
            line = "port_offset = " + std::to_string(net.portOffset);
        else if (key == "xcp_port")
            line = "xcp_port = " + std::to_string(net.xcpPort);
        out += line + "\n";
    }
    std::ofstream(path, std::ios::trunc) << out;  // an existing file keeps its owner
    return true;
}

// renewOwnNetwork while the file still has the default configuration's address; a file that a
// test wrote with an address of its own, or that has a network of its own already, is kept.
inline bool moveOntoOwnNetwork(const std::string& root, const std::string& app) {
    const std::string file = "/appparam_" + app + ".cfg";
    const std::string address = paramValue(readFile(root + file), "ipv4_address");
    return address == paramValue(readFile(unitDefaultConfigDir() + file), "ipv4_address") &&
           renewOwnNetwork(root, app);
}

// What a unit on a network of its own never logs: a port of its own that could not be bound.
// The presence and command groups' ports (9850, 9870) are left out: every unit of the host binds
// them, as the same ports for all; units of one user share them, those of another user cannot.
inline const std::vector<std::string>& ownPortFailureTexts() {
    static const std::vector<std::string> texts{
        "Basecom2: UDP Socket bind Tx failed (DK)",
        "Basecom2: Socket bind Rx failed (DK)",
        "BC2_UDP_send(): Socket bind Tx on port",
        "BC2_connect_passive: Binding TCP listen socket",
        "BC2_connect_active: connect active, binding TCP send socket",
        "tele_task_JSON_rx: Socket bind Rx failed",
        "xcpEthTask(): Failed to bind datagram",
        "Failed to initialize XCP",
    };
    return texts;
}

// Notes the lines of root's unit logs that show a port of its own not bound (for a root that
// was moved onto a network of its own) and reports each new one.
inline void noteOwnPortFailures(const std::string& root) {
    OwnNetworkRecord& r = ownNetworkRecord();
    const std::lock_guard<std::mutex> g(r.lock);
    if (r.roots.count(root) == 0)
        return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/log", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("rvt_", 0) != 0 || e.path().extension() != ".log")
            continue;
        std::istringstream in(readFile(e.path().string()));
        std::string line;
        while (std::getline(in, line)) {
            for (const auto& t : ownPortFailureTexts()) {
                const std::string where = e.path().string() + ": " + line;
                if (line.find(t) == std::string::npos || !r.seen.insert(where).second)
                    continue;
                if (ownPortFailureReport != nullptr)
                    ownPortFailureReport(where);
                else
                    r.pending.push_back(where);
            }
        }
    }
}

// Looks at the roots that still exist once more; the lines that were not reported yet.
inline std::vector<std::string> takeOwnPortFailures() {
    std::set<std::string> roots;
    {
        const std::lock_guard<std::mutex> g(ownNetworkRecord().lock);
        roots = ownNetworkRecord().roots;
    }
    for (const auto& root : roots)
        noteOwnPortFailures(root);
    const std::lock_guard<std::mutex> g(ownNetworkRecord().lock);
    return std::exchange(ownNetworkRecord().pending, {});
}

// The value of NAME in a "NAME=value" list, empty when it is not there.
inline std::string envValue(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env) {
        if (e.rfind(name + "=", 0) == 0)
            return e.substr(name.size() + 1);
    }
    return {};
}

// Makes a missing root from the default configuration (as the unit would make it, then given to
// owner when that is another user) and gives application app a network of its own (true when
// it moved it there).
inline bool giveOwnNetwork(const std::string& root, const std::string& app, uid_t owner) {
    std::error_code ec;
    const bool made = !std::filesystem::exists(root, ec);
    if (made && !unitRootMakeFromDefault(root))
        return false;
    const bool moved = moveOntoOwnNetwork(root, app);
    if (made)
        chownTree(root, owner);
    return moved;
}

// Before the unit program itself ("rvt APP" with UNIT_ROOT in env) starts on the host's network:
// giveOwnNetwork. Any other program, or the unit started inside a namespace, is left as it is.
inline void prepareOwnNetwork(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, uid_t owner) {
    const std::string root = envValue(env, "UNIT_ROOT");
    if (args.size() != 2 || std::filesystem::path(args[0]).filename() != "rvt" || root.empty() ||
        args[1].empty() || args[1].size() > 2 ||
        args[1].find_first_not_of("0123456789") != std::string::npos)
        return;
    giveOwnNetwork(root, args[1], owner);
}

// Where the started program's output goes.
enum class Output { Inherit, Stdout, StdoutAndStderr };

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the output pipe, -1 when the output is inherited
};

// The environment and argument vectors of a started program: the inherited environment changed
// by env ("NAME=value" sets a variable, a bare "NAME" removes it).
struct ExecVectors {
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    std::vector<char*> argv;
    ExecVectors(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        auto named = [&env](const std::string& entry) {
            for (const auto& e : env) {
                const std::string name = e.substr(0, e.find('='));
                if (entry.rfind(name + "=", 0) == 0)
                    return true;
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!named(*e))
                envStore.emplace_back(*e);
        }
        for (const auto& e : env) {
            if (e.find('=') != std::string::npos)
                envStore.push_back(e);
        }
        for (auto& s : envStore)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
    }
};

// The nice value of every program a test starts, where the host permits it (root or
// CAP_SYS_NICE). On the unit the application's tasks outrank everything else; on a host running
// more jobs than it has cores, a unit built with the sanitizers that gets only an equal share
// falls 30 passes behind on its 1 ms raster and its watchdog resets it. A larger share of the
// ordinary scheduler (never a real-time class, which this host does not throttle) keeps it in
// time without taking the machine from the builds and tests beside it.
constexpr int kStartedProgramNice = -10;

// Lowers the calling thread's nice value for as long as it lives (a started program inherits
// it); where that is not permitted, nothing changes.
class StartedProgramShare {
  public:
    StartedProgramShare() {
        errno = 0;
        before_ = getpriority(PRIO_PROCESS, 0);  // this thread, on Linux
        raised_ = errno == 0 && before_ > kStartedProgramNice &&
                  setpriority(PRIO_PROCESS, 0, kStartedProgramNice) == 0;
    }
    ~StartedProgramShare() {
        if (raised_)
            setpriority(PRIO_PROCESS, 0, before_);  // back up: always permitted
    }
    StartedProgramShare(const StartedProgramShare&) = delete;
    StartedProgramShare& operator=(const StartedProgramShare&) = delete;

  private:
    int before_ = 0;
    bool raised_ = false;
};

// Starts args[0] with args and env (see ExecVectors).
inline Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   Output output = Output::Inherit) {
    prepareOwnNetwork(args, env, 0);
    ExecVectors v(args, env);
    Child c;
    int fds[2] = {-1, -1};
    if (output != Output::Inherit && pipe(fds) != 0)
        return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output != Output::Inherit) {
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        if (output == Output::StdoutAndStderr)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
    }
    {
        const StartedProgramShare share;
        if (posix_spawn(&c.pid, v.argv[0], &fa, nullptr, v.argv.data(), v.envp.data()) != 0)
            c.pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    if (output != Output::Inherit) {
        close(fds[1]);
        c.out = fds[0];
    }
    return c;
}

// What spawnWith changes in the child besides spawn's arguments.
struct SpawnExtras {
    int pendingSignal = 0;  // blocked and sent before exec: it arrives as the program starts
    uid_t uid = 0;          // non-zero: the child runs as this user (and group)
    long mqBytes = 0;       // non-zero: the child's per-user message-queue byte limit, hard too
};

// spawn through fork and exec, for what posix_spawn cannot set up.
inline Child spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       Output output, const SpawnExtras& extras) {
    prepareOwnNetwork(args, env, extras.uid);
    ExecVectors v(args, env);
    Child c;
    int fds[2] = {-1, -1};
    if (output != Output::Inherit && pipe(fds) != 0)
        return c;
    c.pid = fork();
    if (c.pid == 0) {
        setpriority(PRIO_PROCESS, 0, kStartedProgramNice);  // as spawn; before giving up root
        if (output != Output::Inherit) {
            dup2(fds[1], 1);
            if (output == Output::StdoutAndStderr)
                dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
        }
        if (extras.mqBytes > 0) {
            const rlimit lim{static_cast<rlim_t>(extras.mqBytes),
                             static_cast<rlim_t>(extras.mqBytes)};
            if (setrlimit(RLIMIT_MSGQUEUE, &lim) != 0)
                _exit(120);
        }
        if (extras.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(extras.uid) != 0 ||
                                setuid(extras.uid) != 0 || !test_privilege::dropCapabilities()))
            _exit(121);
        if (extras.pendingSignal != 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, extras.pendingSignal);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            kill(getpid(), extras.pendingSignal);  // to the process, as a shell sends it
        }
        execve(v.argv[0], v.argv.data(), v.envp.data());
        _exit(127);
    }
    if (output != Output::Inherit) {
        close(fds[1]);
        c.out = fds[0];
    }
    return c;
}

// Appends what the pipe holds within timeoutMs; false once it closed or nothing came in time.
inline bool readSome(int fd, std::string* out, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
}

// How a process ended, in words; a unit reset by its watchdog is named as such, since then the
// host starved it (a raster that fell 30 passes behind stops the feeding) rather than the test
// finding a fault.
inline std::string endText(pid_t pid, int st) {
    const std::string who = "process " + std::to_string(pid);
    if (WIFSIGNALED(st))
        return who + " ended by signal " + std::to_string(WTERMSIG(st));
    if (WEXITSTATUS(st) == KERNEL_WDOG_EXIT_STATUS)
        return who + " ended with status 75, the watchdog's unit reset: the host starved the unit";
    return who + " ended with status " + std::to_string(WEXITSTATUS(st));
}

// The raw wait status once the child ended; after limitMs (looked at every pollMs) the child is
// killed with SIGKILL and reaped, and there is none.
inline std::optional<int> waitOrKill(pid_t pid, int limitMs, int pollMs = 10) {
    int st = 0;
    for (int waited = 0; waited < limitMs; waited += pollMs) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            if (WIFEXITED(st) && WEXITSTATUS(st) == KERNEL_WDOG_EXIT_STATUS)
                std::fprintf(stderr, "%s\n", endText(pid, st).c_str());
            return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return std::nullopt;
}

// The exit status of a process that ended, 128 when a signal ended it.
inline int exitCode(int st) {
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// The end of a child that ended and is not reaped yet, without reaping it; "" while it runs.
inline std::string endedHow(pid_t pid) {
    siginfo_t info{};
    if (pid <= 0 ||
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid)
        return "";
    const int st =
        info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
    return endText(pid, st);
}

// Exit status, 128 after a signal, or -1 when it had to be killed after the limit.
inline int waitFor(pid_t pid, int limitMs) {
    const std::optional<int> st = waitOrKill(pid, limitMs);
    return st ? exitCode(*st) : -1;
}

// A user of its own for the processes a test starts, when the test runs as root: every POSIX
// queue counts against its user's byte budget (ulimit -q), which then is not shared with the
// other test programs running at the same time. 0 (the caller's user) otherwise.
inline uid_t isolatedUid(unsigned unit) {
    return test_privilege::canActAsOtherUsers()
               ? static_cast<uid_t>(100000 + (getpid() % 100000) * 8 + unit % 8)
               : 0;
}

// args run as uid (and its group, no other groups) through setpriv; unchanged for uid 0.
inline std::vector<std::string> asUser(uid_t uid, std::vector<std::string> args) {
    if (uid != 0) {
        const std::string id = std::to_string(uid);
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                   "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all"});
    }
    return args;
}

constexpr int kProcLimitMs = 60000;  // generous: sanitizer builds on a shared machine

// One process with its standard output and error in one pipe.
class Proc {
  public:
    Proc(const std::vector<std::string>& args, const std::vector<std::string>& env,
         const SpawnExtras& extras = {}) {
        const Child c = spawnWith(args, env, Output::StdoutAndStderr, extras);
        pid_ = c.pid;
        out_ = c.out;
    }
    ~Proc() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // Reads output until it holds text (true), the output closed or limitMs passed.
    bool waitFor(const std::string& text, int limitMs = kProcLimitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readSome(out_, &output_, static_cast<int>(left)))
                return output_.find(text) != std::string::npos;
        }
        return true;
    }
    // Reads the rest of the output; the exit status (128 after a signal), -1 when the process
    // did not end within limitMs and was killed.
    int finish(int limitMs = kProcLimitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readSome(out_, &output_, static_cast<int>(left)))
                break;
        }
        const int code = unit_process::waitFor(pid_, 1000);
        pid_ = -1;
        return code;
    }
    // Reads what comes within ms.
    void drainFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            readSome(out_, &output_, 20);
    }
    // Reads what the output holds now, without waiting; a long run whose output only a failure
    // message needs keeps about its last keep bytes.
    void readNow(size_t keep) {
        while (readSome(out_, &output_, 0)) {
            if (output_.size() > 2 * keep)
                output_.erase(0, output_.size() - keep);
        }
    }
    // The raw wait status once the process ended by itself (it is reaped then); none while it
    // runs.
    std::optional<int> ended() {
        int st = 0;
        if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_)
            return std::nullopt;
        pid_ = -1;
        return st;
    }
    // Kills the process with SIGKILL and reaps it; its raw wait status, none when it was not
    // running or did not end within limitMs.
    std::optional<int> killNow(int limitMs) {
        if (pid_ <= 0)
            return std::nullopt;
        kill(pid_, SIGKILL);
        const std::optional<int> st = waitOrKill(pid_, limitMs, 5);
        pid_ = -1;
        return st;
    }
    void signal(int sig) { kill(pid_, sig); }
    // The process, -1 when it could not start or was reaped.
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

inline std::string readLog(const std::string& root) {
    return readFile(root + "/log/rvt_0.log");
}

// Waits until the log of the root shows, after offset from, that start-up has finished (false) or
// the process ended (true, its raw wait status in *status), at most limitMs.
inline bool waitStartup(pid_t pid, const std::string& root, size_t from, int limitMs, int pollMs,
                        int* status) {
    for (int waited = 0; waited < limitMs; waited += pollMs) {
        if (waitpid(pid, status, WNOHANG) == pid) {
            std::fprintf(stderr, "start-up not finished: %s\n", endText(pid, *status).c_str());
            return true;
        }
        if (readLog(root).find("Startup rvt: took", from) != std::string::npos)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return false;
}

// Waits until the log of the root holds text after offset from (true); false after limitMs, or
// once the process pid ended (said on standard error, and why: its log will not grow).
inline bool waitLogFrom(const std::string& root, pid_t pid, size_t from, const std::string& text,
                        int limitMs, int pollMs) {
    bool found = false;
    test_wait::waitUntil(
        [&] {
            found = readLog(root).find(text, from) != std::string::npos;
            if (found)
                return true;
            const std::string end = endedHow(pid);
            if (end.empty())
                return false;
            std::fprintf(stderr, "waiting for '%s': %s\n", text.c_str(), end.c_str());
            found = readLog(root).find(text, from) != std::string::npos;
            return true;
        },
        limitMs, pollMs);
    return found;
}

// One run of a program on a unit root: its exit code and this run's part of the log.
struct ProcessRun {
    int exitCode;
    std::string log;
};

inline void removeUnitObjects(const std::string& root);

// Starts the program with the unit root; once start-up has finished (or the program ended) asks
// for the orderly shutdown and waits for the end.
inline ProcessRun runUntilStarted(const std::string& binary, const std::string& root) {
    const size_t before = readLog(root).size();
    const pid_t pid = spawn({binary, "0"}, {"UNIT_ROOT=" + root}).pid;
    if (pid <= 0)
        return {-1, ""};
    int st = 0;
    int code;
    if (waitStartup(pid, root, before, 60000, 10, &st)) {
        code = exitCode(st);
    } else {
        kill(pid, SIGTERM);
        code = waitFor(pid, 30000);
    }
    const std::string log = readLog(root);
    removeUnitObjects(root);
    return {code, log.size() > before ? log.substr(before) : std::string()};
}

// Runs a tool (not a unit) to its end; its exit code, -1 when it could not start.
inline int runTool(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, {"UNIT_ROOT=/nonexistent"}).pid;
    return pid > 0 ? waitFor(pid, 30000) : -1;
}

// Runs a shell command; its standard output and error, *status its exit status (-1 when it did
// not exit).
inline std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = ::pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The process leaves the named objects of its unit (log queue, semaphores) behind, as the unit
// keeps them for its other processes; a test removes those of its own unit root.
inline void removeUnitObjects(const std::string& root) {
    noteOwnPortFailures(root);
    unitRootCleanup(root);
    char real[PATH_MAX];
    if (realpath(root.c_str(), real) == nullptr)
        return;
    const std::string prefix = unitRootPrefix(real);
    mq_unlink(("/" + prefix + "_syslogq").c_str());
    if (DIR* d = opendir("/dev/mqueue")) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(prefix + "_", 0) == 0)
                mq_unlink(("/" + n).c_str());
        }
        closedir(d);
    }
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("sem." + prefix + "_", 0) == 0 || n.rfind(prefix + "_", 0) == 0)
                unlink(("/dev/shm/" + n).c_str());
        }
        closedir(d);
    }
}

}  // namespace unit_process
