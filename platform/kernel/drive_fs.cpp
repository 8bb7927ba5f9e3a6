/*
 * Serves drive requests from ordinary host folders: zrfOpenDrive turns a drive name into a folder
 * through driveFolder and hands out a number for it, and zrfIoctl finds the folder again by that
 * number. It answers file-table requests itself by counting the tree and passes the others to
 * dirRequest, which works in place on the caller's answer buffer. Attributes are kept as extended
 * attributes of the host files, so they outlast the process. g_lock covers just the tables; the
 * folder is copied out under it and disk work runs outside it.
 */
#include "platform/kernel/drive_fs.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/drive_map.h"

namespace {

std::mutex g_lock;
std::map<std::string, uint32_t> g_dirSize;  // by host folder
// A folder without an entry has ZRF_DIRSIZE_DEFAULT entries.
std::map<int, std::string> g_open;
// Counts up and is not wound back by zrfClose, so a closed handle's number does not come to mean
// another drive.
int g_next = 1;
bool g_fail = false;

}  // namespace

int zrfOpenDrive(const char* driveName) {
    if (driveName == nullptr) {
        return -1;
    }
    const std::string folder = driveFolder(driveName);
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    const int h = g_next++;
    g_open[h] = folder;
    return h;
}

void zrfClose(int handle) {
    std::lock_guard<std::mutex> g(g_lock);
    g_open.erase(handle);
}

namespace {

constexpr const char* kDirAttr = "user.zrf.dirattr";
constexpr const char* kFileAttr = "user.zrf.attr";

// Regular files of the folder in name order.
std::vector<std::string> folderFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            names.push_back(it->path().filename().string());
        }
    }
    // findFile searches this list with upper_bound, which needs it sorted; the directory iterator
    // gives no order.
    std::sort(names.begin(), names.end());
    return names;
}

// Resumes by name, not by index: with a.dat, b.dat and c.dat and b.dat reported last, upper_bound
// gives c.dat whether or not b.dat still exists. The field next just tells a fresh scan from a
// running one, so the caller must hand the name back unchanged.
int findFile(const std::string& folder, ZrfFindData* f) {
    const std::vector<std::string> names = folderFiles(folder);
    // The scan goes on after the name it reported last, so files deleted meanwhile do not
    // make it skip others.
    auto it = f->next == 0 ? names.begin()
                           : std::upper_bound(names.begin(), names.end(), std::string(f->name));
    for (; it != names.end(); ++it) {
        // A name of 64 bytes or more is passed over: cut short, it would name no file for a later
        // unlink and would resume the scan at the wrong place.
        if (it->size() < sizeof f->name) {
            snprintf(f->name, sizeof f->name, "%s", it->c_str());
            f->next = 1;
            return 0;
        }
    }
    return 1;
}

int dirRequest(const std::string& folder, int request, uint8_t* answer, uint32_t size) {
    switch (request) {
        case IO_IOCTL_ZRF_GET_DIR_ATTR: {
            if (size < 4) {
                return -1;
            }
            uint32_t attr = 0;
            const ssize_t n = getxattr(folder.c_str(), kDirAttr, &attr, sizeof attr);
            // A folder whose attribute was never set (ENODATA) reads as 0 and succeeds, as does
            // one with a value shorter than 4 bytes; other errors fail.
            if (n != static_cast<ssize_t>(sizeof attr)) {
                attr = 0;
                if (n < 0 && errno != ENODATA) {
                    return -1;
                }
            }
            memcpy(answer, &attr, 4);
            return 0;
        }
        case IO_IOCTL_ZRF_SET_DIR_ATTR: {
            if (size < 4) {
                return -1;
            }
            return setxattr(folder.c_str(), kDirAttr, answer, 4, 0) == 0 ? 0 : -1;
        }
        case IO_IOCTL_FIND_FIRST_FILE:
        case IO_IOCTL_FIND_NEXT_FILE: {
            if (size < sizeof(ZrfFindData)) {
                return -1;
            }
            auto* f = reinterpret_cast<ZrfFindData*>(answer);
            if (request == IO_IOCTL_FIND_FIRST_FILE) {
                f->next = 0;
                f->name[0] = '\0';
            }
            return findFile(folder, f);
        }
        case ZRF_IOCTL_UNLINK: {
            const char* name = reinterpret_cast<const char*>(answer);
            // memchr comes before the string functions because they may read only once a NUL
            // within size is certain. Refusing "/", "." and ".." keeps the name to one entry of
            // the top folder.
            if (size == 0 || memchr(name, '\0', size) == nullptr || name[0] == '\0' ||
                strchr(name, '/') != nullptr || strcmp(name, "..") == 0 || strcmp(name, ".") == 0) {
                return -1;
            }
            return unlink((folder + "/" + name).c_str()) == 0 ? 0 : -1;
        }
        default:
            return -1;
    }
}

}  // namespace

int zrfGetFileAttrib(const char* hostPath, uint8_t* attrib) {
    struct stat st {};
    if (hostPath == nullptr || stat(hostPath, &st) != 0) {
        return -1;
    }
    uint8_t a = 0;
    if (getxattr(hostPath, kFileAttr, &a, 1) != 1) {
        a = 0;
    }
    // Bit 0 comes from the mode even if the stored byte has it: a stored 0x20 on a file of mode
    // 0444 reads as 0x21.
    a = static_cast<uint8_t>((a & ~1u) | ((st.st_mode & S_IWUSR) == 0 ? 1u : 0u));
    *attrib = a;
    return 0;
}

int zrfSetFileAttrib(const char* hostPath, uint8_t attrib) {
    struct stat st {};
    if (hostPath == nullptr || stat(hostPath, &st) != 0) {
        return -1;
    }
    // Setting bit 0 takes away all write bits, so 0644 becomes 0444; with bit 0 clear only the
    // owner's write bit is added.
    const mode_t mode = (attrib & 1) != 0 ? (st.st_mode & 0555) : (st.st_mode | S_IWUSR);
    const uint8_t rest = static_cast<uint8_t>(attrib & ~1u);
    if (setxattr(hostPath, kFileAttr, &rest, 1, 0) != 0) {
        return -1;
    }
    return chmod(hostPath, mode & 07777) == 0 ? 0 : -1;
}

bool zrfFileHeldOpen(const char* hostPath) {
    struct stat file {};
    if (hostPath == nullptr || stat(hostPath, &file) != 0) {
        return false;
    }
    // The process is the unit: its descriptors are the file system's open files.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        struct stat held {};
        // Device and inode are compared, not names, so a file opened through another path or a
        // hard link is found too. A descriptor closed during the scan fails the stat and is passed
        // over.
        if (stat(it->path().c_str(), &held) == 0 && held.st_dev == file.st_dev &&
            held.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

int zrfIoctl(int handle, int request, uint8_t* answer, uint32_t size) {
    if (request != ZRF_IOCTL_FILETABLE) {
        std::string dir;
        {
            std::lock_guard<std::mutex> g(g_lock);
            auto it = g_open.find(handle);
            if (it == g_open.end() || g_fail || answer == nullptr) {
                return -1;
            }
            dir = it->second;
        }
        return dirRequest(dir, request, answer, size);
    }
    std::string folder;
    uint32_t dirSize = ZRF_DIRSIZE_DEFAULT;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_open.find(handle);
        if (it == g_open.end() || g_fail || request != ZRF_IOCTL_FILETABLE || answer == nullptr ||
            size < ZRF_FILETABLE_ANSWER_LEN) {
            return -1;
        }
        folder = it->second;
        auto ds = g_dirSize.find(folder);
        if (ds != g_dirSize.end()) {
            dirSize = ds->second;
        }
    }
    uint32_t files = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ++files;  // every file and directory takes a table entry
    }
    // With 4096 entries, three files in one subfolder use 4 and leave 4092. A tree larger than the
    // table gives 0 instead of wrapping round.
    const uint32_t freeEntries = files < dirSize ? dirSize - files : 0;
    memset(answer, 0, ZRF_FILETABLE_ANSWER_LEN);
    memcpy(answer + 20, &files, 4);
    memcpy(answer + 24, &freeEntries, 4);
    return 0;
}

// The size belongs to the folder, not to a handle: it takes effect for handles already open and
// stays after they are closed.
void zrfSetDirSize(const char* driveName, uint32_t entries) {
    const std::string folder = driveFolder(driveName);
    std::lock_guard<std::mutex> g(g_lock);
    if (entries == 0) {
        g_dirSize.erase(folder);
    } else {
        g_dirSize[folder] = entries;
    }
}

// Holds until it is switched off again, and makes zrfIoctl refuse the directory requests as well
// as the file table.
void zrfFailIoctl(bool on) {
    std::lock_guard<std::mutex> g(g_lock);
    g_fail = on;
}
