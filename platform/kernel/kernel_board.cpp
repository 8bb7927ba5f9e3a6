// Board services that the host records only (EPK 2700, setting 2704, network 2705/2706, USB
// 2708) and the drive state 2694.
#include "platform/kernel/kernel_board.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

namespace {

// Service handlers turn raw argument words into records held in process memory, and the accessors
// hand out copies of them. One mutex guards the records and the set of unmounted drive folders.
// The handlers reach the kernel only through the registration at the end. The drive query differs:
// it combines that set with a look at the host's file system.
constexpr size_t kEpkLength = 32;
constexpr size_t kNetTextMax = 256;
constexpr size_t kRecordsMax = 1024;  // kept per kind; older entries are dropped

std::mutex g_lock;
std::string g_epk;
std::vector<std::pair<uint32_t, uint32_t>> g_settings;
std::vector<std::string> g_net;
std::vector<std::pair<uint32_t, uint32_t>> g_usb;
// Keyed by the folder that driveFolder gives, not by the drive name, so setting and asking must
// both resolve the name the same way.
std::set<std::string> g_unmounted;  // drive folders unmounted by the knob

// Callers hold g_lock. The 1025th record pushes out the first, so the vector stays in call order
// and never exceeds kRecordsMax.
template <typename T>
void keep(std::vector<T>& v, T item) {
    if (v.size() >= kRecordsMax) {
        v.erase(v.begin());
    }
    v.push_back(std::move(item));
}

// Reads at most max bytes, so a text without a terminator is cut rather than overrun: with a max
// of 32, a 40-character text keeps its first 32. The address must not be null; callers check that
// first.
std::string boundedText(uintptr_t address, size_t max) {
    const char* p = reinterpret_cast<const char*>(address);
    size_t n = 0;
    while (n < max && p[n] != '\0') {
        ++n;
    }
    return std::string(p, n);
}

intptr_t serviceEpk(const uintptr_t args[8]) {
    if (args[1] == 0) {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_epk = boundedText(args[1], kEpkLength);
    return 0;
}

intptr_t serviceSetting(const uintptr_t args[8]) {
    std::lock_guard<std::mutex> g(g_lock);
    keep(g_settings, {static_cast<uint32_t>(args[1]), static_cast<uint32_t>(args[2])});
    return 0;
}

intptr_t serviceNet(const uintptr_t args[8]) {
    if (args[1] == 0) {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    keep(g_net, boundedText(args[1], kNetTextMax));  // never run: the host's network stays
    return 0;
}

intptr_t serviceUsb(const uintptr_t args[8]) {
    std::lock_guard<std::mutex> g(g_lock);
    keep(g_usb, {static_cast<uint32_t>(args[1]), static_cast<uint32_t>(args[2])});
    return 0;
}

// Must not take g_lock here: kernelDriveMounted locks it itself and std::mutex is not recursive.
// Answers 1 for mounted, 0 for not mounted and -1 for a null name.
intptr_t serviceDrive(const uintptr_t args[8]) {
    if (args[1] == 0) {
        return -1;
    }
    return kernelDriveMounted(reinterpret_cast<const char*>(args[1])) ? 1 : 0;
}

}  // namespace

std::string kernelEpk() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_epk;
}

std::vector<std::pair<uint32_t, uint32_t>> kernelSettings() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_settings;
}

std::vector<std::string> kernelNetCommands() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_net;
}

std::vector<std::pair<uint32_t, uint32_t>> kernelUsbRequests() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_usb;
}

void kernelBoardRecordsClear() {
    std::lock_guard<std::mutex> g(g_lock);
    g_epk.clear();
    g_settings.clear();
    g_net.clear();
    g_usb.clear();
    // Also undoes the unmount knob, so a drive counts as mounted again wherever its folder exists.
    g_unmounted.clear();
}

void kernelDriveSetMounted(const char* driveName, bool mounted) {
    std::string folder = driveFolder(driveName);
    if (folder.empty()) {
        return;
    }
    std::lock_guard<std::mutex> g(g_lock);
    // Mounting only lifts the knob; it creates no folder, so a drive without one still reads as
    // unmounted.
    if (mounted) {
        g_unmounted.erase(folder);
    } else {
        g_unmounted.insert(folder);
    }
}

bool kernelDriveMounted(const char* driveName) {
    std::string folder = driveFolder(driveName);
    if (folder.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_unmounted.count(folder) != 0) {
            return false;
        }
    }
    // Checked after the lock is released, so slow host storage does not hold up the other
    // services. With the error_code form a failed check yields false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec);
}

void kernelServiceBoard() {
    kernelRegisterService(KSYS_EPK_FORWARD, serviceEpk);
    kernelRegisterService(KSYS_SETTING, serviceSetting);
    kernelRegisterService(KSYS_NET_ADDRESS, serviceNet);
    kernelRegisterService(KSYS_NET_GATEWAY, serviceNet);
    kernelRegisterService(KSYS_USB_RESET, serviceUsb);
    kernelRegisterService(KSYS_DRIVE_STATE, serviceDrive);
}
