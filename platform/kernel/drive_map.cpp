// The unit's drives as folders under the unit root.
#include "platform/kernel/drive_map.h"

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/kernel/unit_root.h"

namespace fs = std::filesystem;

namespace {

// The prefix must be in lower case, since prefixMatches folds only the path's letters.
struct Drive {
    const char* prefix;  // as written in unit paths
    const char* folder;  // under the unit root
};

// "/romfs" is a path prefix: it must be followed by "/" or the end.
const Drive kDrives[] = {
    {"cfg:", "cfg"},           {"c:", "c"},         {"meas:", "meas"}, {"meas2:", "meas2"},
    {"usb_meas:", "usb_meas"}, {"/romfs", "romfs"},
};

// Upper-case ASCII letters of the path match too, so "CFG:/CAN.xml" is on "cfg:"; the part after
// the prefix keeps its case.
bool prefixMatches(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = path[i];
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        if (a != prefix[i]) {
            return false;
        }
    }
    // Without this test "/romfs2/a" would be taken for the drive "/romfs" with the rest "2/a".
    if (prefix[0] == '/') {
        return path.size() == prefix.size() || path[prefix.size()] == '/' ||
               path[prefix.size()] == '\\';
    }
    return true;
}

// The first match is enough because no prefix in the table is the beginning of another; a new
// entry must keep that so.
const Drive* findDrive(std::string_view path) {
    for (const Drive& d : kDrives) {
        if (prefixMatches(path, d.prefix)) {
            return &d;
        }
    }
    return nullptr;
}

// The real path of the longest existing part of p, with the rest appended. A dangling symbolic
// link in the existing part gives an empty path: writing through it would land anywhere.
fs::path realOfExisting(const fs::path& p) {
    std::error_code ec;
    // ".." is removed from the text before any link is followed, so the walk below meets only
    // names.
    fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (ec) {
        return {};
    }
    fs::path cur = abs.root_path();
    bool existing = true;
    for (auto it = abs.begin(); it != abs.end(); ++it) {
        if (it == abs.begin()) {
            continue;  // the root
        }
        fs::path next = cur / *it;
        if (!existing) {
            cur = next;
            continue;
        }
        fs::file_status st = fs::symlink_status(next, ec);
        // Below the first missing component there is no link to follow, so the remaining names are
        // appended as they are.
        if (ec || !fs::exists(st)) {
            existing = false;
            cur = next;
        } else if (fs::is_symlink(st)) {
            // canonical follows a whole chain of links at once and fails on a dangling or circular
            // one.
            fs::path target = fs::canonical(next, ec);
            if (ec) {
                return {};
            }
            cur = target;
        } else {
            cur = next;
        }
    }
    return cur.lexically_normal();
}

}  // namespace

// Accepts the drive's root only: "meas:" and "meas:/" give the folder, "meas:/x" gives an empty
// string. Whether the folder exists is not checked here.
std::string driveFolder(const char* driveName) {
    if (driveName == nullptr) {
        return {};
    }
    std::string_view name(driveName);
    const Drive* d = findDrive(name);
    if (d == nullptr) {
        return {};
    }
    std::string_view rest = name.substr(std::strlen(d->prefix));
    if (!rest.empty() && rest != "/" && rest != "\\") {
        return {};
    }
    return unitRoot() + "/" + d->folder;
}

bool drivePathInside(const std::string& hostPath, const std::string& hostFolder) {
    fs::path real = realOfExisting(fs::path(hostPath));
    fs::path folder = realOfExisting(fs::path(hostFolder));
    if (real.empty() || folder.empty()) {
        return false;
    }
    // Comparing whole components keeps ".../cfg2" from counting as inside ".../cfg", which a
    // comparison of string beginnings would allow. Both sides were resolved, so a unit root
    // reached through a link still matches.
    auto fi = folder.begin();
    auto ri = real.begin();
    for (; fi != folder.end(); ++fi, ++ri) {
        if (ri == real.end() || *ri != *fi) {
            return false;
        }
    }
    return true;
}

std::string driveResolve(const char* unitPath) {
    if (unitPath == nullptr) {
        return {};
    }
    std::string_view path(unitPath);
    const Drive* d = findDrive(path);
    if (d == nullptr) {
        return {};
    }
    std::string_view rest = path.substr(std::strlen(d->prefix));
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes rest.size() so that the last part is handled as well; i then becomes size
    // + 1 and ends the loop. For "cfg:a//b/../c" the parts end up as a and c, while "cfg:/../x" is
    // refused at the "..".
    while (i <= rest.size()) {
        size_t j = i;
        while (j < rest.size() && rest[j] != '/' && rest[j] != '\\') {
            ++j;
        }
        std::string_view part = rest.substr(i, j - i);
        if (part == "..") {
            if (parts.empty()) {
                return {};  // above the drive's root
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = j + 1;
    }
    std::string folder = unitRoot() + "/" + d->folder;
    std::string host = folder;
    for (const std::string& p : parts) {
        host += "/";
        host += p;
    }
    // The loop above judged the text alone; a link on the disk can still lead out of the drive.
    // The path returned is the one built from the parts, with its links unresolved.
    if (!drivePathInside(host, folder)) {
        return {};
    }
    return host;
}

bool driveResolve(const char* unitPath, char* hostPath, size_t size) {
    std::string host = driveResolve(unitPath);
    // The extra byte is for the NUL. On false the caller's buffer is left untouched.
    if (host.empty() || hostPath == nullptr || host.size() + 1 > size) {
        return false;
    }
    std::memcpy(hostPath, host.c_str(), host.size() + 1);
    return true;
}
