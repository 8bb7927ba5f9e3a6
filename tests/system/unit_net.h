// Several units on one host, each in a network namespace of its own: a hub namespace holds a
// bridge, every unit namespace is joined to it by a veth pair and has its own address and a
// multicast route, so that units hear each other's multicast and nothing leaves the namespaces
// (the host's own interfaces, routes and clock are never touched). Needs root; where the
// namespaces cannot be made, ok() is false and error() says why, and the tests fail.
#pragma once

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/host_skip.h"
#include "tests/system/unit_process.h"

namespace unit_process {

// The application parameters of application 0 of a unit root.
inline void writeAppParam(const std::string& root, int pid, const std::string& ip, int portOffset,
                          uint32_t bootCounter = 0) {
    std::ofstream f(root + "/appparam_0.cfg");
    f << "pid = " << pid << "\ncore_affinity = 1\nbase_boot_counter = " << bootCounter
      << "\nipv4_address = " << ip << "\nipv4_mask = 255.255.255.0\nxcp_port = 5555\n"
      << "port_offset = " << portOffset << "\nccp_enable = 0\nhome_dir = c:/\n"
      << "nvram_dir = c:/nvram\nall_pids = " << pid << ", 0\n";
}

class UnitNet {
  public:
    // count namespaces with the addresses 10.14.<subnet>.1 .. .count (subnet from the test's
    // process id, so parallel runs never share names).
    explicit UnitNet(int count) {
        static std::atomic<int> serial{0};
        tag_ = std::to_string(getpid() % 100000) + "_" + std::to_string(serial++);
        hub_ = "dl14h" + tag_;
        if (!add(hub_) || !in(hub_, "ip link set lo up") ||
            !in(hub_, "ip link add br0 type bridge mcast_snooping 0") ||
            !in(hub_, "ip link set br0 up")) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            const std::string ns = "dl14u" + tag_ + "_" + std::to_string(i);
            const std::string port = "p" + std::to_string(i);
            if (!add(ns)) {
                return;
            }
            if (!sh("ip -n " + hub_ + " link add " + port + " type veth peer name eth0 netns " +
                    ns) ||
                !in(hub_, "ip link set " + port + " master br0 up") ||
                !in(ns, "ip addr add " + address(i) + "/24 dev eth0") ||
                !in(ns, "ip link set eth0 up") || !in(ns, "ip link set lo up") ||
                !in(ns, "ip route add 224.0.0.0/4 dev eth0")) {
                return;
            }
            units_.push_back(ns);
        }
        ok_ = true;
    }
    ~UnitNet() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            int st = 0;
            run("ip netns del " + it->first, &st);
            Leftovers::get().drop(it->second);
        }
    }
    UnitNet(const UnitNet&) = delete;
    UnitNet& operator=(const UnitNet&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& ns(int i) const { return units_.at(static_cast<size_t>(i)); }
    static std::string address(int i) { return "10.14.0." + std::to_string(i + 1); }
    // The command line that runs args inside the unit's namespace.
    std::vector<std::string> inside(int i, const std::vector<std::string>& args) const {
        std::vector<std::string> v{"/usr/sbin/ip", "netns", "exec", ns(i)};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    // A shell command inside the unit's namespace; its output.
    std::string shell(int i, const std::string& cmd, int* status) const {
        return run("ip netns exec " + ns(i) + " " + cmd, status);
    }

  private:
    // Makes a namespace that goes at the end of the test, also when the test process dies.
    bool add(const std::string& ns) {
        if (!sh("ip netns add " + ns)) {
            return false;
        }
        made_.emplace_back(ns, Leftovers::get().add("ip netns del " + ns));
        return true;
    }
    bool sh(const std::string& cmd) {
        int st = 0;
        const std::string out = run(cmd, &st);
        if (st != 0 && error_.empty()) {
            error_ = "network namespaces cannot be made here ('" + cmd + "': " + out + ")";
        }
        return st == 0;
    }
    bool in(const std::string& ns, const std::string& cmd) {
        return sh("ip -n " + ns + " " + cmd.substr(3));  // "ip x" -> "ip -n NS x"
    }

    std::string tag_;
    std::string hub_;
    std::vector<std::pair<std::string, int>> made_;  // namespace, its leftover entry
    std::vector<std::string> units_;
    std::string error_;
    bool ok_ = false;
};

inline void killNetUnit(struct NetUnit* u, int sig = SIGKILL);

// One unit of a UnitNet: its root, parameters and running process (killed at the end).
struct NetUnit {
    NetUnit() = default;
    NetUnit(const NetUnit&) = delete;
    NetUnit& operator=(const NetUnit&) = delete;
    ~NetUnit() { killNetUnit(this); }
    std::unique_ptr<TempRoot> temp;
    std::string root;
    int pid = 0;
    pid_t proc = -1;
    size_t logFrom = 0;
    int leftover = 0;  // the kill of proc should the test process die first
};

// Prepares the root of unit i with the given PID and port offset.
inline bool prepareNetUnit(NetUnit* u, int i, int pid, int portOffset, const std::string& name) {
    u->temp = std::make_unique<TempRoot>(name + std::to_string(i));
    u->root = u->temp->root;
    u->pid = pid;
    if (!unitRootPrepare(u->root.c_str())) {
        return false;
    }
    writeAppParam(u->root, pid, UnitNet::address(i), portOffset);
    return true;
}

// Starts the real process of unit i inside its namespace, as uid (0: the caller's user); false
// when it did not finish start-up within limitMs. A unit of its own user (isolatedUid(i)) has
// its queues counted against that user's budget, not the one the machine's other test programs
// and units share; a shell client then talks to it as that user too (its reply queue must be
// open to the unit).
inline bool startNetUnit(const UnitNet& net, NetUnit* u, int i,
                         const std::vector<std::string>& env = {}, int limitMs = 60000,
                         uid_t uid = 0) {
    chownTree(u->temp->parent, uid);
    u->logFrom = readLog(u->root).size();
    std::vector<std::string> e = env;
    e.push_back("UNIT_ROOT=" + u->root);
    e.push_back("UNIT_MQ_DEPTH_MAX=128");
    u->proc = spawn(net.inside(i, asUser(uid, {DL_RVT_BINARY, "0"})), e).pid;
    if (u->proc <= 0) {
        return false;
    }
    u->leftover = Leftovers::get().add("kill -9 " + std::to_string(u->proc));
    int st = 0;
    return !waitStartup(u->proc, u->root, u->logFrom, limitMs, 20, &st) &&
           readLog(u->root).find("Startup rvt: took", u->logFrom) != std::string::npos;
}

inline void killNetUnit(NetUnit* u, int sig) {
    if (u->proc > 0) {
        kill(u->proc, sig);
        waitFor(u->proc, 10000);
        u->proc = -1;
        Leftovers::get().drop(u->leftover);
    }
}

// Waits until the log of the unit (after its start, or after from) holds text; false after
// limitMs.
inline bool waitLog(const NetUnit& u, const std::string& text, int limitMs, size_t from = 0) {
    return waitLogFrom(u.root, u.proc, from != 0 ? from : u.logFrom, text, limitMs, 20);
}

}  // namespace unit_process

// A test's namespaces: skipped where the host gives no right to make them (not root), failed
// where it does and they still cannot be made.
#define ASSERT_UNIT_NET(net)                                                               \
    do {                                                                                   \
        if (!(net).ok() && !hostHasCapability(kCapSysAdmin))                               \
            SKIP_HOST_LACKS("network namespaces need root (" << (net).error() << ")");     \
        ASSERT_TRUE((net).ok()) << (net).error();                                          \
    } while (0)

