/*
 * Opens files through stdio after mapping the unit's drive paths to host paths, and wraps each
 * stream in a handle that the other calls take. Of the two path lookups, one leaves a path without
 * a drive as it is, the other accepts it only inside the application's folder. Calls on a null
 * handle report failure or end of file without touching a stream, so the result of a failed open
 * can be passed on.
 */
#include "hmi/hm_fiomgr.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "hmi/hm_application.h"
#include "hmi/hme_log.h"
#include "platform/kernel/drive_map.h"

// Owns its stream from open until close.
struct hm_fio_handle_t {
    FILE* stream;
};

namespace {

class file_fiomgr final : public hm_fiomgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
};

// The drive name a path starts with ("c:", "cfg:", "/romfs"), or empty.
std::string drive_of(const char* path) {
    // The character after the prefix is checked so that "/romfsx" is not taken for the drive.
    if (strncmp(path, "/romfs", 6) == 0 && (path[6] == 0 || path[6] == '/' || path[6] == '\\'))
        return "/romfs";
    const char* colon = strchr(path, ':');
    if (!colon || colon == path || strpbrk(path, "/\\") < colon)
        return {};
    return std::string(path, static_cast<size_t>(colon - path + 1));
}

// A prefix that looks like a drive counts only if driveFolder gives a folder for it; otherwise the
// path is treated as the host's own.
bool names_drive(const std::string& path) {
    const std::string drive = drive_of(path.c_str());
    return !drive.empty() && !driveFolder(drive.c_str()).empty();
}

std::string current_dir() {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? std::string() : cwd;
}

}  // namespace

std::string hm_fio_host_path(const char* path) {
    if (!path)
        return {};
    if (!names_drive(path))
        return path;  // not a unit path: the host's own
    return driveResolve(path);
}

std::string hm_fio_bundle_path(hm_application_t* app, const char* name) {
    if (!name || !*name)
        return {};
    if (names_drive(name))
        return driveResolve(name);
    const std::string bundle =
        app && app->directory && *app->directory ? app->directory : current_dir();
    // current_dir gives an empty string on error, and without a folder there is nothing to measure
    // the name against, so it is refused.
    if (bundle.empty())
        return {};
    std::string candidate = name;
    if (candidate[0] != '/')
        candidate =
            bundle + "/" + (candidate.compare(0, 2, "./") == 0 ? candidate.substr(2) : candidate);
    // With the folder "cfg:/hmi", the name "./a.txt" has become "cfg:/hmi/a.txt" here and goes
    // through the drive map.
    if (names_drive(candidate))
        return driveResolve(candidate.c_str());  // a bundle on a drive stays on it
    const std::string bundle_host = names_drive(bundle) ? driveResolve(bundle.c_str()) : bundle;
    if (bundle_host.empty())
        return {};
    // Normalising first removes "..", so the check sees where the path leads: "../b/x" in "/app"
    // becomes "/b/x" and is refused. This works on the text alone, so the file need not exist yet.
    const std::string host = std::filesystem::path(candidate).lexically_normal().string();
    return drivePathInside(host, bundle_host) ? host : std::string();
}

hm_fio_handle_t* hm_fiomgr_t::open(const char* path, const char* mode) {
    const std::string host = hm_fio_host_path(path);
    if (host.empty() || !mode)
        return nullptr;
    FILE* f = fopen(host.c_str(), mode);
    if (!f)
        return nullptr;
    auto* h = new (std::nothrow) hm_fio_handle_t{f};
    // Without a handle nobody could close the stream later.
    if (!h)
        fclose(f);
    return h;
}

size_t hm_fiomgr_t::read(void* buffer, size_t size, size_t count, hm_fio_handle_t* h) {
    return h ? fread(buffer, size, count, h->stream) : 0;
}

int hm_fiomgr_t::seek(hm_fio_handle_t* h, long offset, int origin) {
    return h ? fseek(h->stream, offset, origin) : -1;
}

int hm_fiomgr_t::get_char(hm_fio_handle_t* h) {
    return h ? fgetc(h->stream) : EOF;
}

char* hm_fiomgr_t::gets(char* buffer, int size, hm_fio_handle_t* h) {
    return h ? fgets(buffer, size, h->stream) : nullptr;
}

long hm_fiomgr_t::tell(hm_fio_handle_t* h) {
    return h ? ftell(h->stream) : -1;
}

int hm_fiomgr_t::vscan(hm_fio_handle_t* h, const char* format, va_list args) {
    return h ? vfscanf(h->stream, format, args) : EOF;
}

int hm_fiomgr_t::scan(hm_fio_handle_t* h, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vscan(h, format, args);
    va_end(args);
    return r;
}

int hm_fiomgr_t::close(hm_fio_handle_t* h) {
    if (!h)
        return EOF;
    const int r = fclose(h->stream);
    // The handle goes even when fclose reports an error, so it must not be used again after either
    // result.
    delete h;
    return r;
}

int hm_fiomgr_t::eof(hm_fio_handle_t* h) {
    // A null handle counts as ended, which stops a loop that reads until the end of the file.
    return h ? feof(h->stream) : 1;
}

int hm_fiomgr_t::error(hm_fio_handle_t* h) {
    return h ? ferror(h->stream) : 1;
}

int hm_fiomgr_t::unget_char(int character, hm_fio_handle_t* h) {
    return h ? ungetc(character, h->stream) : EOF;
}

hm_fiomgr_t* hm_fiomgr_create_file() {
    auto* m = new (std::nothrow) file_fiomgr;
    if (!m)
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_fiomgr_create_file");
    return m;
}

// The stream still belongs to the handle: closing it directly would leave close with a dead
// stream.
FILE* hm_fiomgr_convert(hm_fio_handle_t* h) {
    return h ? h->stream : nullptr;
}

hm_fiomgr_t* hm_get_fio_mgr(hm_application_t* app) {
    hm_resourcemgr_t* rm = app && app->managers ? app->managers->resource : nullptr;
    hm_fiomgr_t* fio = rm ? rm->get_fio_mgr() : nullptr;
    if (fio)
        return fio;
    // Initialised once, even when several threads come first together; a null from a failed
    // creation is kept for later calls.
    static hm_fiomgr_t* const process_wide = hm_fiomgr_create_file();
    return process_wide;
}
