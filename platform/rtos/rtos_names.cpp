// Host names of the unit's named objects: the unit prefix and aliases, the owner check,
// shared memory, the name logs and the removal of stale names.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_kernel.h"

using namespace rtosk;

// ---------------------------------------------------------------------------------------------
// Unit names and shared memory
// ---------------------------------------------------------------------------------------------
namespace {

struct Names {
    std::mutex lock;
    std::string prefix = "unit";
    std::map<std::string, std::string> alias;  // unit name -> the unit name used instead
};

Names& names() {
    static auto* n = new Names;
    return *n;
}

// A POSIX name part: no slashes (they become '_'), leading slashes dropped.
std::string legalPart(const char* s) {
    while (*s == '/') {
        ++s;
    }
    std::string out(s);
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

}  // namespace

void rtosSetNamePrefix(const char* prefix) {
    Names& n = names();
    std::lock_guard<std::mutex> g(n.lock);
    n.prefix = legalPart(prefix ? prefix : "");
    if (n.prefix.empty()) {
        n.prefix = "unit";
    }
}

const char* rtosNamePrefix() {
    Names& n = names();
    std::lock_guard<std::mutex> g(n.lock);
    return n.prefix.c_str();
}

void rtosSetNameAlias(const char* unitName, const char* replacement) {
    if (unitName == nullptr) {
        return;
    }
    Names& n = names();
    std::lock_guard<std::mutex> g(n.lock);
    if (replacement == nullptr || std::strcmp(unitName, replacement) == 0) {
        n.alias.erase(unitName);
    } else {
        n.alias[unitName] = replacement;
    }
}

std::string rtosHostName(const char* unitName) {
    Names& n = names();
    std::lock_guard<std::mutex> g(n.lock);
    std::string name = unitName ? unitName : "";
    if (auto it = n.alias.find(name); it != n.alias.end()) {
        name = it->second;
    }
    return "/" + n.prefix + "_" + legalPart(name.c_str());
}

namespace {
std::atomic<long> g_nameOwner{-1};
}  // namespace

void rtosSetNameOwner(long uid) {
    g_nameOwner.store(uid);
}

namespace rtosk {

// Root, or a process that holds root's power over file access (as the test programs do, which
// run as users of their own): it could read and write the object anyway.
// Root, or a process holding every one of caps effective.
static bool rootOrCapable(std::initializer_list<int> caps) {
    if (geteuid() == 0) {
        return true;
    }
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &head, data) != 0) {
        return false;
    }
    for (int cap : caps) {
        if ((data[cap / 32].effective & (1u << (cap % 32))) == 0) {
            return false;
        }
    }
    return true;
}

static bool mayReadAnyObject() {
    return rootOrCapable({CAP_DAC_OVERRIDE});
}

bool namedOwnerOk(const char* kind, const std::string& hostName, int fd) {
    struct stat st {};
    int rc;
    if (fd >= 0) {
        rc = fstat(fd, &st);
    } else {
        // A named semaphore is the file "sem.<name>" of the shared-memory file system.
        const std::string path = "/dev/shm/sem." + hostName.substr(1);
        const int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        rc = f >= 0 ? fstat(f, &st) : -1;
        if (f >= 0) {
            ::close(f);
        }
    }
    const uid_t me = geteuid();
    const long unitOwner = g_nameOwner.load();
    if (rc == 0 &&
        (st.st_uid == me || st.st_uid == 0 ||
         (mayReadAnyObject() && unitOwner >= 0 && st.st_uid == static_cast<uid_t>(unitOwner)))) {
        return true;
    }
    if (rc == 0) {
        std::fprintf(stderr,
                     "rtos: %s %s exists and belongs to user %u, not to user %u: refused (it was "
                     "not made by this unit; remove it)\n",
                     kind, hostName.c_str(), static_cast<unsigned>(st.st_uid),
                     static_cast<unsigned>(me));
    } else {
        std::fprintf(stderr, "rtos: %s %s: its owner cannot be read (%s): refused\n", kind,
                     hostName.c_str(), std::strerror(errno));
    }
    errno = EACCES;
    return false;
}

}  // namespace rtosk

int shmOpenUnit(const char* name, int oflag, mode_t mode) {
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    const std::string host = rtosHostName(name);
    bool created = false;
    int fd = namedHostOpen(
        oflag, &created, [&](int f) { return shm_open(host.c_str(), f, mode); },
        [](int h) { return h >= 0; });
    if (fd >= 0 && !created && !namedOwnerOk("shm", host, fd)) {
        ::close(fd);
        return -1;
    }
    if (created) {
        int err = errno;
        namedLogCreated("shm", host);
        errno = err;
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------
// Name log
// ---------------------------------------------------------------------------------------------
namespace {

struct NameLog {
    std::mutex lock;
    std::string path;
    // Names this process made that the log file did not take (a read-only unit root): the
    // process still removes them at its end.
    std::vector<std::pair<std::string, std::string>> unlogged;  // kind, host name
};

NameLog& nameLog() {
    static auto* n = new NameLog;
    return *n;
}

// A logged host name is one POSIX name: a leading slash and no other.
bool legalHostName(const std::string& n) {
    return n.size() > 1 && n.size() < 256 && n[0] == '/' && n.find('/', 1) == std::string::npos;
}

bool processRuns(pid_t pid) {
    return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM;
}

int unlinkHost(const std::string& kind, const std::string& host) {
    if (kind == "sem") {
        return sem_unlink(host.c_str());
    }
    if (kind == "mq") {
        return mq_unlink(host.c_str());
    }
    if (kind == "shm") {
        return shm_unlink(host.c_str());
    }
    errno = EINVAL;
    return -1;
}

// One line "<pid> <kind> <host name>" appended to a name log; false when it was not written.
bool appendNameLine(const std::string& path, const char* kind, const std::string& hostName) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    char line[320];
    int len = snprintf(line, sizeof line, "%ld %s %s\n", static_cast<long>(getpid()), kind,
                       hostName.c_str());
    flock(fd, LOCK_EX);  // a clean-up that rewrites the log waits for this line
    bool logged = false;
    if (len > 0 && static_cast<size_t>(len) < sizeof line) {
        // One write: an append of a short line is never interleaved with another process's.
        logged = ::write(fd, line, static_cast<size_t>(len)) == len;
    }
    return ::close(fd) == 0 && logged;
}

// ---- The user's registry of name prefixes ----------------------------------------------------
//
// A unit root's name log goes with its root, and a root that a killed test removed leaves its
// objects for good. So every process also logs what it creates in a registry of its user, one
// log per name prefix, "<dir>/<prefix>.names", beside a lock file "<dir>/<prefix>.lock" that each
// process which created objects under the prefix holds shared for as long as it runs. A prefix
// whose lock is free has no creator left: its objects are stale, and the next start of any unit
// of the user removes them (rtosSweepStalePrefixes).

struct Registry {
    std::mutex lock;
    bool tried = false;
    std::string dir;                  // "" when the registry cannot be used
    std::map<std::string, int> held;  // prefix -> its lock file, held shared
};

Registry*& registryPtr() {
    static Registry* r = new Registry;
    return r;
}

Registry& registry() {
    return *registryPtr();
}

// A child made by fork shares the parent's lock files: it must neither release nor sweep them,
// and it may become another user with a folder of its own. Its copies of the descriptors are
// closed (the parent's locks stay) and it starts with a registry of its own.
void forgetRegistryInChild() {
    static Registry* parents = nullptr;  // kept reachable: its lock may be held by a lost thread
    parents = registryPtr();
    for (const auto& held : parents->held) {
        ::close(held.second);
    }
    registryPtr() = new Registry;
}

constexpr const char* kRegistryBase = "/dev/shm/dl-names-";

// The registry folder of this user, made when missing (also again after a sweep of another
// process removed it as empty); "" when it cannot be used safely.
const std::string& registryDir(Registry& r) {
    if (!r.dir.empty()) {
        return r.dir;
    }
    const std::string dir = kRegistryBase + std::to_string(geteuid());
    struct stat st {};
    int rc = -1;
    // A sweep may remove the empty folder between its making and its check: make it again.
    for (int attempt = 0; attempt < 8 && rc != 0; ++attempt) {
        ::mkdir(dir.c_str(), 0700);
        rc = lstat(dir.c_str(), &st);
    }
    // Another user could have made the folder first: only one of our own that no one else may
    // write into is taken.
    if (rc != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        if (!r.tried) {
            std::fprintf(stderr,
                         "rtos: %s is not a folder of this user's alone: the named objects of "
                         "killed processes are not removed at the next start\n",
                         dir.c_str());
        }
        r.tried = true;
        return r.dir;
    }
    r.tried = true;
    r.dir = dir;
    return r.dir;
}

bool sameFile(int fd, const std::string& path) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

int unlinkLoggedOf(const char* path, RtosUnlinkWhich which, long owner);

// Removes the objects logged under a prefix whose lock the caller holds exclusively, then its
// log and lock (a new holder locks a new file); how many objects were removed. The folder is
// the registry of user owner: only a log of that user is read, only objects of that user go.
int removePrefix(const std::string& dir, const std::string& prefix, uid_t owner) {
    const std::string log = dir + "/" + prefix + ".names";
    const int n = unlinkLoggedOf(log.c_str(), RTOS_UNLINK_ALL, static_cast<long>(owner));
    ::unlink(log.c_str());
    ::unlink((dir + "/" + prefix + ".lock").c_str());
    return n > 0 ? n : 0;
}

// Root, or a process that holds root's power over files of other users (as the test programs
// do, which run as users of their own).
bool mayRemoveAnyObject() {
    return rtosk::rootOrCapable({CAP_DAC_OVERRIDE, CAP_FOWNER});
}

// Holds the prefix's lock shared from now on (lock held); false when it cannot.
bool holdPrefix(Registry& r, const std::string& prefix) {
    if (r.held.count(prefix) != 0) {
        return true;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path = r.dir + "/" + prefix + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == ENOENT) {
            // A sweep removed the folder as empty: make it anew.
            r.dir.clear();
            if (registryDir(r).empty()) {
                return false;
            }
            continue;
        }
        if (fd < 0) {
            return false;
        }
        // A sweep may have removed the file between the open and the lock: lock the new one.
        if (flock(fd, LOCK_SH) == 0 && sameFile(fd, path)) {
            r.held[prefix] = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

// Removes the objects of every prefix of a registry folder whose lock is free (none of held).
int sweepFolder(const std::string& dir, uid_t owner, const std::map<std::string, int>* held) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return 0;
    }
    std::vector<std::string> prefixes;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        constexpr const char* kLock = ".lock";
        if (n.size() > 5 && n.compare(n.size() - 5, 5, kLock) == 0) {
            prefixes.push_back(n.substr(0, n.size() - 5));
        }
    }
    closedir(d);
    int removed = 0;
    for (const std::string& prefix : prefixes) {
        if (held != nullptr && held->count(prefix) != 0) {
            continue;
        }
        const std::string lock = dir + "/" + prefix + ".lock";
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        // Free: every process that created objects under the prefix has ended.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, lock)) {
            removed += removePrefix(dir, prefix, owner);
        }
        ::close(fd);
    }
    return removed;
}

// At the end of the process: each prefix it was the last creator of goes with its objects, as
// the next sweep would remove them, and so does the user's folder once nothing is left in it.
void releasePrefixes() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const auto& [prefix, fd] : r.held) {
        // The shared lock becomes exclusive only when no other creator holds it; the change is
        // not atomic, so a sweep may have taken the prefix meanwhile (its file is gone then).
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, r.dir + "/" + prefix + ".lock")) {
            removePrefix(r.dir, prefix, geteuid());
        }
        ::close(fd);
    }
    r.held.clear();
    if (!r.dir.empty()) {
        ::rmdir(r.dir.c_str());
    }
}

// Registered before main, so that it runs after every handler of the program (a unit's halt
// still opens its objects by name).
const bool g_releaseAtExit = [] {
    std::atexit(releasePrefixes);
    std::at_quick_exit(releasePrefixes);
    pthread_atfork(nullptr, nullptr, forgetRegistryInChild);
    return true;
}();

void registryLogCreated(const char* kind, const std::string& hostName) {
    const std::string prefix = rtosNamePrefix();
    if (hostName.rfind("/" + prefix + "_", 0) != 0) {
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (registryDir(r).empty() || !holdPrefix(r, prefix)) {
        return;
    }
    appendNameLine(r.dir + "/" + prefix + ".names", kind, hostName);
}

}  // namespace

namespace rtosk {

void namedLogCreated(const char* kind, const std::string& hostName) {
    registryLogCreated(kind, hostName);
    NameLog& n = nameLog();
    std::lock_guard<std::mutex> g(n.lock);
    if (n.path.empty()) {
        return;
    }
    if (!appendNameLine(n.path, kind, hostName)) {
        n.unlogged.emplace_back(kind, hostName);
    }
}

}  // namespace rtosk

void rtosSetNameLog(const char* path) {
    NameLog& n = nameLog();
    std::lock_guard<std::mutex> g(n.lock);
    n.path = path ? path : "";
}

std::string rtosNameLog() {
    NameLog& n = nameLog();
    std::lock_guard<std::mutex> g(n.lock);
    return n.path;
}

namespace {

// The own names that never reached the log of path; removed with the process's own.
int unlinkUnlogged(const char* path) {
    NameLog& n = nameLog();
    std::lock_guard<std::mutex> g(n.lock);
    if (n.path != path) {
        return 0;
    }
    int unlinked = 0;
    for (const auto& [kind, host] : n.unlogged) {
        if (unlinkHost(kind, host) == 0) {
            unlinked++;
        }
    }
    n.unlogged.clear();
    return unlinked;
}

// The owner of a named object, -1 when it cannot be read (it is gone).
long objectOwner(const std::string& kind, const std::string& host) {
    struct stat st {};
    if (kind == "mq") {
        const mqd_t q = mq_open(host.c_str(), O_RDONLY | O_NONBLOCK);
        if (q == static_cast<mqd_t>(-1)) {
            return -1;
        }
        // A queue descriptor is a file of the queue file system on this host.
        const int rc = fstat(static_cast<int>(q), &st);
        mq_close(q);
        return rc == 0 ? static_cast<long>(st.st_uid) : -1;
    }
    const std::string file = kind == "sem" ? "/dev/shm/sem." + host.substr(1) : "/dev/shm" + host;
    return lstat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

}  // namespace

int rtosUnlinkLogged(const char* path, RtosUnlinkWhich which) {
    return unlinkLoggedOf(path, which, -1);
}

namespace {

// A name log is a regular file, never followed as a link: a log planted by another user would
// have its target truncated. The objects it names go only when they belong to the log's owner
// (who made them) or to this process; owner >= 0: the log must be that user's.
int unlinkLoggedOf(const char* path, RtosUnlinkWhich which, long owner) {
    if (!path || !*path) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    const int unlogged = which == RTOS_UNLINK_GONE ? 0 : unlinkUnlogged(path);
    int fd = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EROFS) {
        // still tells which names to remove
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (fd < 0 && errno == ELOOP) {
        std::fprintf(stderr, "rtos: name log %s is a link: its names are not removed\n", path);
        errno = ELOOP;
    }
    if (fd < 0) {
        return errno == ENOENT ? unlogged : fail(errno);
    }
    struct stat logStat {};
    if (fstat(fd, &logStat) != 0 || !S_ISREG(logStat.st_mode) ||
        (owner >= 0 && logStat.st_uid != static_cast<uid_t>(owner))) {
        ::close(fd);
        std::fprintf(stderr,
                     "rtos: name log %s is not a plain file of the user it belongs to: its names "
                     "are not removed\n",
                     path);
        return fail(EPERM);
    }
    flock(fd, LOCK_EX);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    struct Entry {
        long pid;
        std::string kind, host, line;
    };
    std::vector<Entry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();  // a line cut short by a killed writer
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        char kind[8] = {};
        char host[256] = {};
        long pid = 0;
        if (sscanf(line.c_str(), "%ld %7s %255s", &pid, kind, host) == 3 && pid > 0 &&
            legalHostName(host)) {
            entries.push_back({pid, kind, host, line});
        }
    }
    // A name logged by a running process that is not being cleaned up stays: the same name made
    // again by a later process of the unit must survive the clean-up of an earlier one.
    const pid_t me = getpid();
    auto chosen = [&](const Entry& e) {
        switch (which) {
            case RTOS_UNLINK_OWN:
                return e.pid == me;
            case RTOS_UNLINK_GONE:
                return !processRuns(static_cast<pid_t>(e.pid));
            default:
                return true;
        }
    };
    auto keyOf = [](const Entry& e) { return e.kind + " " + e.host; };
    std::vector<std::string> held;  // names a running, not chosen process logged
    for (const Entry& e : entries) {
        if (!chosen(e) && processRuns(static_cast<pid_t>(e.pid))) {
            held.push_back(keyOf(e));
        }
    }
    auto isHeld = [&](const std::string& k) {
        return std::find(held.begin(), held.end(), k) != held.end();
    };
    int unlinked = unlogged;
    std::vector<std::string> done;
    std::string rest;
    for (const Entry& e : entries) {
        const std::string key = keyOf(e);
        if (!chosen(e)) {
            rest += e.line + "\n";
            continue;
        }
        if (isHeld(key) || std::find(done.begin(), done.end(), key) != done.end()) {
            continue;
        }
        done.push_back(key);
        const long objOwner = objectOwner(e.kind, e.host);
        if (objOwner < 0 || (objOwner != static_cast<long>(logStat.st_uid) &&
                             objOwner != static_cast<long>(geteuid()))) {
            continue;  // gone, or another user's: a log names only what its writer made
        }
        if (unlinkHost(e.kind, e.host) == 0) {
            unlinked++;
        }
    }
    if (ftruncate(fd, 0) == 0 && !rest.empty()) {
        if (FILE* f = fdopen(fd, "a")) {
            fwrite(rest.data(), 1, rest.size(), f);
            fclose(f);  // also releases the lock
            return unlinked;
        }
    }
    ::close(fd);
    return unlinked;
}

}  // namespace

int rtosSweepStalePrefixes() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (registryDir(r).empty()) {
        return 0;
    }
    int removed = sweepFolder(r.dir, geteuid(), &r.held);
    // Test programs and units run as users of their own that no process may ever use again: a
    // process that may remove any user's objects sweeps their folders too, and removes them
    // once empty.
    if (!mayRemoveAnyObject()) {
        return removed;
    }
    DIR* d = opendir("/dev/shm");
    if (d == nullptr) {
        return removed;
    }
    std::vector<std::string> others;
    const std::string base = std::string(kRegistryBase).substr(std::strlen("/dev/shm/"));
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind(base, 0) == 0 && "/dev/shm/" + n != r.dir) {
            others.push_back("/dev/shm/" + n);
        }
    }
    closedir(d);
    for (const std::string& dir : others) {
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            std::to_string(st.st_uid) != dir.substr(std::strlen(kRegistryBase))) {
            // Not a registry of the user it names: another user may have made it to have the
            // objects of the named one removed.
            static std::set<std::string> said;
            if (said.insert(dir).second) {
                std::fprintf(stderr,
                             "rtos: %s does not belong to the user it names: its names are not "
                             "removed\n",
                             dir.c_str());
            }
            continue;
        }
        removed += sweepFolder(dir, st.st_uid, nullptr);
        ::rmdir(dir.c_str());  // only when empty: a live process keeps its lock file there
    }
    return removed;
}

STATUS shmUnlinkUnit(const char* name) {
    if (!name || !*name) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    if (shm_unlink(rtosHostName(name).c_str()) != 0) {
        return fail(errno == ENOENT ? S_objLib_OBJ_NOT_FOUND : errno);
    }
    return OK;
}
