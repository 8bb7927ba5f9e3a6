// The unit root and the per-unit name prefix.
#include "platform/kernel/unit_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

namespace {

// Drive folders and the log folder that every unit root has.
const char* const kUnitFolders[] = {"cfg", "c", "meas", "meas2", "usb_meas", "romfs", "log"};

// The fonts of the display's models, read through the "/romfs" drive: on the unit they are part
// of its read-only file system; on the host they come from the host's DejaVu package.
const char* const kRomfsFontDir = "/usr/share/fonts/truetype/dejavu";
const char* const kRomfsFonts[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"};

void addRomfsFonts(const fs::path& root) {
    std::error_code ec;
    const fs::path dir = root / "romfs" / "fonts";
    fs::create_directories(dir, ec);
    for (const char* font : kRomfsFonts) {
        const fs::path to = dir / font;
        if (!fs::exists(to, ec)) {
            // A copy, not a link: a link out of the drive is never followed.
            fs::copy_file(fs::path(kRomfsFontDir) / font, to, ec);
            if (ec) {
                std::fprintf(stderr, "unit root: font '%s' not copied: %s\n", font,
                             ec.message().c_str());
            }
        }
    }
}

std::mutex g_lock;
// Absolute; set by unitRootPrepare or on first use from the environment. Never destroyed: tasks
// that outlive a unit's shutdown (a writer whose stop timed out) still resolve drives while the
// process ends, after the static objects were destroyed.
std::string& g_root = *new std::string;

std::string rootFromEnvironment() {
    const char* env = std::getenv("UNIT_ROOT");
    std::string root = (env != nullptr && env[0] != '\0') ? env : "./unit";
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    return ec ? root : abs.lexically_normal().string();
}

bool makeRootFromDefault(const fs::path& root) {
    std::error_code ec;
    if (fs::exists(root, ec)) {
        return true;
    }
    // Copy into a sibling and rename it into place, so a unit root is never half made and two
    // processes preparing the same root do not collide.
    fs::create_directories(root.parent_path(), ec);
    std::string tmpl = root.string() + ".tmpXXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "unit root: cannot create '%s': %s\n", tmpl.c_str(),
                     std::strerror(errno));
        return false;
    }
    fs::path tmp(tmpl);
    fs::path defaults(unitDefaultConfigDir());
    if (fs::is_directory(defaults, ec)) {
        fs::copy(defaults, tmp, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
        if (ec) {
            std::fprintf(stderr, "unit root: copying the default configuration failed: %s\n",
                         ec.message().c_str());
            fs::remove_all(tmp, ec);
            return false;
        }
    }
    if (::rename(tmp.c_str(), root.c_str()) != 0) {
        fs::remove_all(tmp, ec);  // another process made it meanwhile
        return fs::is_directory(root, ec);
    }
    return true;
}

// A process that ends without the kernel's halt (tools, tests) still removes what it made.
void unlinkOwnAtExit() {
    const std::string log = rtosNameLog();
    if (!log.empty()) {
        rtosUnlinkLogged(log.c_str(), RTOS_UNLINK_OWN);
    }
}

}  // namespace

bool unitRootMakeFromDefault(const std::string& root) {
    return makeRootFromDefault(root);
}

const char* unitDefaultConfigDir() {
    return DL_DEFAULT_CONFIG_DIR;
}

namespace {

constexpr size_t kNamesKeyBytes = 32;  // hex digits of a 128-bit random key

std::string namesKeyPath(const std::string& rootRealPath) {
    return rootRealPath + "/log/names_key";
}

// The root's key of its names: a file of the root's owner (or of this process) that no one else
// may read; "" when there is none.
std::string readNamesKey(const std::string& rootRealPath) {
    const int fd = ::open(namesKeyPath(rootRealPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat st {
    }, rootSt{};
    char buf[kNamesKeyBytes];
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
                    ::stat(rootRealPath.c_str(), &rootSt) == 0 &&
                    (st.st_uid == rootSt.st_uid || st.st_uid == geteuid()) &&
                    ::read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
    ::close(fd);
    return ok ? std::string(buf, sizeof buf) : std::string();
}

// Makes the root's key when it has none: written whole into a file of its own and linked into
// place, so that a process reading it never sees half a key and two starts agree on one.
void makeNamesKey(const std::string& rootRealPath) {
    if (!readNamesKey(rootRealPath).empty()) {
        return;
    }
    unsigned char raw[kNamesKeyBytes / 2];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        return;
    }
    char hex[kNamesKeyBytes + 1];
    for (size_t i = 0; i < sizeof raw; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    }
    std::string tmp = namesKeyPath(rootRealPath) + ".XXXXXX";
    const int fd = mkstemp(tmp.data());  // mode 0600
    if (fd < 0) {
        return;  // a read-only root: its names follow from its path alone
    }
    const bool written = ::write(fd, hex, kNamesKeyBytes) == static_cast<ssize_t>(kNamesKeyBytes);
    if (::close(fd) == 0 && written) {
        ::link(tmp.c_str(), namesKeyPath(rootRealPath).c_str());  // EEXIST: another start's
    }
    ::unlink(tmp.c_str());
}

}  // namespace

std::string unitRootPrefix(const std::string& rootRealPath) {
    // The root's secret key goes into the hash with its path: another local user can read the
    // path but not the key, so cannot make the unit's queues and panel before it.
    const std::string key = readNamesKey(rootRealPath);
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : rootRealPath + (key.empty() ? "" : "\n" + key)) {
        h = (h ^ c) * 16777619u;
    }
    char buf[16];
    std::snprintf(buf, sizeof(buf), "u%08x", h);
    return buf;
}

void unitRootUseNames(const std::string& rootRealPath) {
    rtosSetNamePrefix(unitRootPrefix(rootRealPath).c_str());
    struct stat st {};
    rtosSetNameOwner(::stat(rootRealPath.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1);
}

const std::string& unitRoot() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_root.empty()) {
        g_root = rootFromEnvironment();
    }
    return g_root;
}

bool unitRootPrepare(const char* root) {
    std::string wanted;
    if (root != nullptr && root[0] != '\0') {
        std::error_code ec;
        fs::path abs = fs::absolute(root, ec);
        wanted = ec ? std::string(root) : abs.lexically_normal().string();
    } else {
        wanted = rootFromEnvironment();
    }
    while (wanted.size() > 1 && wanted.back() == '/') {
        wanted.pop_back();
    }
    if (!makeRootFromDefault(wanted)) {
        return false;
    }
    std::error_code ec;
    for (const char* folder : kUnitFolders) {
        fs::create_directories(fs::path(wanted) / folder, ec);
        if (ec) {
            std::fprintf(stderr, "unit root: cannot create '%s/%s': %s\n", wanted.c_str(), folder,
                         ec.message().c_str());
            return false;
        }
    }
    addRomfsFonts(wanted);
    fs::path real = fs::canonical(wanted, ec);
    if (ec) {
        std::fprintf(stderr, "unit root: '%s': %s\n", wanted.c_str(), ec.message().c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_root = real.string();
    }
    makeNamesKey(real.string());
    unitRootUseNames(real.string());
    // A process of this root that was killed never removed its named objects; they would hold
    // the host's message-queue budget for good.
    const std::string log = unitRootNameLog(real.string());
    rtosUnlinkLogged(log.c_str(), RTOS_UNLINK_GONE);
    rtosSetNameLog(log.c_str());
    // Those of killed processes of this user on other roots, also on roots removed since.
    rtosSweepStalePrefixes();
    static std::once_flag atExit;
    std::call_once(atExit, [] {
        std::atexit(unlinkOwnAtExit);
        std::at_quick_exit(unlinkOwnAtExit);
    });
    return true;
}

bool unitRootAttach(const char* root, const char* tool) {
    const std::string wanted =
        root != nullptr && root[0] != '\0' ? std::string(root) : rootFromEnvironment();
    std::error_code ec;
    // A unit root has its log folder: a folder without one is not taken for a unit.
    if (!fs::is_directory(fs::path(wanted) / "log", ec)) {
        std::fprintf(stderr, "%s: no unit at %s\n", tool, wanted.c_str());
        return false;
    }
    return unitRootPrepare(wanted.c_str());
}

bool unitRootHasRunningUnit(const std::string& root) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root) / "log", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("rvt_", 0) != 0 || e.path().extension() != ".lock") {
            continue;
        }
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The running process holds its lock; a free lock is one of a process that ended.
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (held) {
            return true;
        }
    }
    return false;
}

std::string unitRootNameLog(const std::string& root) {
    return root + "/log/named_objects";
}

int unitRootCleanup(const std::string& root) {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    const std::string log = unitRootNameLog(ec ? root : real.string());
    return rtosUnlinkLogged(log.c_str(), RTOS_UNLINK_ALL);
}
