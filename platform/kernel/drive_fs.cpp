#include "platform/kernel/drive_fs.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/kernel/drive_map.h"

namespace {

std::mutex g_lock;
std::map<std::string, uint32_t> g_dirSize;  // by host folder
std::map<int, std::string> g_open;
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

int zrfIoctl(int handle, int request, uint8_t* answer, uint32_t size) {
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
    const uint32_t freeEntries = files < dirSize ? dirSize - files : 0;
    memset(answer, 0, ZRF_FILETABLE_ANSWER_LEN);
    memcpy(answer + 20, &files, 4);
    memcpy(answer + 24, &freeEntries, 4);
    return 0;
}

void zrfSetDirSize(const char* driveName, uint32_t entries) {
    const std::string folder = driveFolder(driveName);
    std::lock_guard<std::mutex> g(g_lock);
    if (entries == 0) {
        g_dirSize.erase(folder);
    } else {
        g_dirSize[folder] = entries;
    }
}

void zrfFailIoctl(bool on) {
    std::lock_guard<std::mutex> g(g_lock);
    g_fail = on;
}
