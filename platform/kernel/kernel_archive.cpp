// Archive service 4353: unpacking of tar archives (ustar, GNU long names, pax path records)
// confined to the target folder.
#include "platform/kernel/kernel_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMemberMax = uint64_t{1} << 32;  // larger members are not a display archive

struct Member {
    std::string name;  // relative, checked
    char type;         // '0' file, '5' directory
    unsigned mode;
    uint64_t offset;  // of the data in the archive
    uint64_t size;
};

bool allZero(const unsigned char* b) {
    for (size_t i = 0; i < kBlock; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

std::string field(const unsigned char* b, size_t off, size_t len) {
    size_t n = 0;
    while (n < len && b[off + n] != '\0') {
        ++n;
    }
    return std::string(reinterpret_cast<const char*>(b + off), n);
}

// Octal number field, or the GNU base-256 form (top bit of the first byte set).
bool number(const unsigned char* b, size_t off, size_t len, uint64_t* out) {
    uint64_t v = 0;
    if (b[off] & 0x80) {
        if (b[off] & 0x40) {
            return false;  // negative
        }
        v = b[off] & 0x3F;
        for (size_t i = 1; i < len; ++i) {
            if (v >> 55) {
                return false;
            }
            v = (v << 8) | b[off + i];
        }
        *out = v;
        return true;
    }
    size_t i = 0;
    while (i < len && b[off + i] == ' ') {
        ++i;
    }
    bool digits = false;
    for (; i < len; ++i) {
        unsigned char c = b[off + i];
        if (c == '\0' || c == ' ') {
            break;
        }
        if (c < '0' || c > '7' || (v >> 60)) {
            return false;
        }
        v = v * 8 + (c - '0');
        digits = true;
    }
    *out = v;
    return digits || len == 0;
}

bool checksumOk(const unsigned char* b) {
    uint64_t stored = 0;
    if (!number(b, 148, 8, &stored)) {
        return false;
    }
    // Old writers summed signed bytes; both forms are accepted.
    uint64_t sum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : b[i];
        sum += c;
        signedSum += static_cast<signed char>(c);
    }
    return sum == stored || static_cast<uint64_t>(signedSum) == stored;
}

// A member name stays inside the target: relative, no "..", at least one real component.
bool cleanName(const std::string& raw, std::string* out) {
    if (raw.empty() || raw[0] == '/' || raw[0] == '\\') {
        return false;
    }
    std::string clean;
    size_t i = 0;
    while (i <= raw.size()) {
        size_t j = raw.find_first_of("/\\", i);
        if (j == std::string::npos) {
            j = raw.size();
        }
        std::string part = raw.substr(i, j - i);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            if (!clean.empty()) {
                clean += '/';
            }
            clean += part;
        }
        i = j + 1;
    }
    if (clean.empty()) {
        return false;
    }
    *out = clean;
    return true;
}

// Value of "path" in a pax extended header ("<len> path=<value>\n" records).
bool paxPath(const std::string& data, std::string* path) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t sp = data.find(' ', pos);
        if (sp == std::string::npos) {
            return false;
        }
        unsigned long len = std::strtoul(data.substr(pos, sp - pos).c_str(), nullptr, 10);
        // A record holds its length, the blank and the newline, and ends inside the data; a
        // length near the word's range must not wrap "pos" back to an earlier record.
        if (len < sp - pos + 2 || len > data.size() - pos) {
            return false;
        }
        std::string rec = data.substr(sp + 1, pos + len - sp - 2);  // without the newline
        if (rec.rfind("path=", 0) == 0) {
            // A NUL would cut the checked name short when it becomes a host path.
            if (rec.find('\0') != std::string::npos) {
                return false;
            }
            *path = rec.substr(5);
        } else if (rec.rfind("linkpath=", 0) == 0) {
            return false;  // links are refused
        }
        pos += len;
    }
    return true;
}

KernelTarResult scan(std::ifstream& in, uint64_t fileSize, std::vector<Member>* members,
                     std::string* err) {
    unsigned char b[kBlock];
    std::string longName;
    bool haveLong = false;
    uint64_t offset = 0;
    for (;;) {
        if (!in.read(reinterpret_cast<char*>(b), kBlock)) {
            // An archive ends with its zero blocks: one that stops after a whole member was cut
            // at a block boundary, and the members after the cut are missing.
            *err = in.gcount() == 0 ? "truncated archive (no end-of-archive blocks)"
                                    : "truncated header";
            return KTAR_FORMAT;
        }
        offset += kBlock;
        if (allZero(b)) {
            return KTAR_OK;
        }
        if (!checksumOk(b)) {
            *err = "bad header checksum";
            return KTAR_FORMAT;
        }
        uint64_t size = 0;
        if (!number(b, 124, 12, &size) || size > kMemberMax) {
            *err = "bad member size";
            return KTAR_FORMAT;
        }
        uint64_t mode = 0;
        number(b, 100, 8, &mode);
        const char type = static_cast<char>(b[156]);
        const uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        std::string name = field(b, 0, 100);
        // Only POSIX ustar has the name prefix; old GNU headers ("ustar  ") keep times there.
        if (std::memcmp(b + 257, "ustar", 6) == 0) {
            std::string prefix = field(b, 345, 155);
            if (!prefix.empty()) {
                name = prefix + "/" + name;
            }
        }
        // Checked before the buffer is made: a forged size must not cost gigabytes.
        if ((type == 'L' || type == 'x' || type == 'g') && offset + padded > fileSize) {
            *err = "truncated extended header";
            return KTAR_FORMAT;
        }
        if (type == 'L' || type == 'x') {
            std::string data(size, '\0');
            if (!in.read(data.data(), static_cast<std::streamsize>(size))) {
                *err = "truncated extended header";
                return KTAR_FORMAT;
            }
            in.seekg(static_cast<std::streamoff>(padded - size), std::ios::cur);
            offset += padded;
            if (type == 'L') {
                longName = data.substr(0, data.find('\0'));
            } else if (!paxPath(data, &longName)) {
                *err = "link or malformed record in an extended header";
                return KTAR_REFUSED;
            }
            haveLong = true;
            continue;
        }
        if (type == 'g') {  // global pax header: nothing we use
            in.seekg(static_cast<std::streamoff>(padded), std::ios::cur);
            offset += padded;
            continue;
        }
        if (haveLong) {
            name = longName;
            haveLong = false;
        }
        if (type != '0' && type != '\0' && type != '7' && type != '5') {
            *err = "member '" + name + "' is a link or special file";
            return KTAR_REFUSED;
        }
        Member m;
        const bool isDir = type == '5';
        if (!cleanName(name, &m.name)) {
            // "./" names the target folder itself; any other name must name something in it.
            if (!(isDir && !name.empty() && name[0] != '/' &&
                  name.find("..") == std::string::npos)) {
                *err = "member '" + name + "' leaves the target folder";
                return KTAR_REFUSED;
            }
            m.name.clear();
        }
        if (offset + padded > fileSize) {
            *err = "truncated member data";
            return KTAR_FORMAT;
        }
        m.type = isDir ? '5' : '0';
        m.mode = static_cast<unsigned>(mode & 0777);
        m.offset = offset;
        m.size = isDir ? 0 : size;
        if (!m.name.empty()) {
            members->push_back(m);
        }
        in.seekg(static_cast<std::streamoff>(padded), std::ios::cur);
        offset += padded;
        if (!in) {
            *err = "truncated member data";
            return KTAR_FORMAT;
        }
    }
}

// Makes the folders of a relative path below target; no part may be a symbolic link.
bool makeFolders(const std::string& target, const std::string& rel, bool includeLast) {
    std::string path = target;
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) {
            if (!includeLast) {
                break;
            }
            j = rel.size();
        }
        // Appended in place: GCC 12 at -O2/-O3 reports a false -Wrestrict on "/" + substr().
        path += '/';
        path.append(rel, i, j - i);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return false;
            }
        } else if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        i = j + 1;
    }
    return true;
}

bool writeMember(std::ifstream& in, const std::string& target, const Member& m) {
    if (!makeFolders(target, m.name, false)) {
        return false;
    }
    const std::string path = target + "/" + m.name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || ::unlink(path.c_str()) != 0) {
            return false;
        }
    }
    const mode_t mode = (m.mode & 0111) ? 0755 : 0644;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    in.clear();
    in.seekg(static_cast<std::streamoff>(m.offset));
    std::vector<char> buf(64 * 1024);
    uint64_t left = m.size;
    bool ok = true;
    while (ok && left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!in.read(buf.data(), static_cast<std::streamsize>(n))) {
            ok = false;
            break;
        }
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd, buf.data() + done, n - done);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
        left -= n;
    }
    return ::close(fd) == 0 && ok;
}

intptr_t serviceArchive(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_ARCHIVE) || args[2] != 1) {
        return -1;
    }
    uintptr_t archive = 0, target = 0;
    if (!kernelArgWord(args, 0, &archive) || !kernelArgWord(args, 1, &target) || archive == 0 ||
        target == 0) {
        kernelSetResult(args, KTAR_BAD_PATH);
        return -1;
    }
    const std::string hostArchive = driveResolve(reinterpret_cast<const char*>(archive));
    const std::string hostTarget = driveResolve(reinterpret_cast<const char*>(target));
    KernelTarResult r = KTAR_BAD_PATH;
    std::string err = "a path names no drive or leaves it";
    if (!hostArchive.empty() && !hostTarget.empty()) {
        r = kernelTarUnpack(hostArchive, hostTarget, &err);
    }
    if (r != KTAR_OK) {
        kernelConsole("untar '%s' -> '%s' failed: %s", reinterpret_cast<const char*>(archive),
                      reinterpret_cast<const char*>(target), err.c_str());
    }
    kernelSetResult(args, r);
    return r == KTAR_OK ? 0 : -1;
}

}  // namespace

KernelTarResult kernelTarUnpack(const std::string& hostArchive, const std::string& hostTarget,
                                std::string* err) {
    std::string dummy;
    std::string& e = err != nullptr ? *err : dummy;
    std::ifstream in(hostArchive, std::ios::binary);
    if (!in) {
        e = "cannot open the archive";
        return KTAR_OPEN;
    }
    // The whole archive is checked before anything is written, so a refused member leaves the
    // target untouched.
    std::error_code sizeEc;
    const uint64_t fileSize = std::filesystem::file_size(hostArchive, sizeEc);
    if (sizeEc) {
        e = "cannot open the archive";
        return KTAR_OPEN;
    }
    std::vector<Member> members;
    KernelTarResult r = scan(in, fileSize, &members, &e);
    if (r != KTAR_OK) {
        return r;
    }
    std::error_code ec;
    std::filesystem::create_directories(hostTarget, ec);
    if (!std::filesystem::is_directory(hostTarget, ec)) {
        e = "cannot create the target folder";
        return KTAR_WRITE;
    }
    for (const Member& m : members) {
        bool ok =
            m.type == '5' ? makeFolders(hostTarget, m.name, true) : writeMember(in, hostTarget, m);
        if (!ok) {
            e = "cannot write '" + m.name + "'";
            return KTAR_WRITE;
        }
    }
    return KTAR_OK;
}

void kernelServiceArchive() {
    kernelRegisterService(KSYS_ARCHIVE, serviceArchive);
}
