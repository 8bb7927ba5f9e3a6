/*
 * Caches files, images and fonts in named pools and shares each loaded object through a counted
 * reference. get_ref builds a key and searches the pool's list; on a miss it runs the pool's load
 * function without the lock, evicts unreferenced entries if a limit demands it, and appends the
 * new reference. release_ref lowers the count and leaves an undumped object cached. init must run
 * first to create the built-in pools, and fini stops the background loader before freeing them.
 * async_request feeds that loader, which goes through the same get_ref. Separate mutexes guard the
 * pools, the request queue and the file managers.
 */
#include "hmi/hm_resourcemgr.h"
#include "hmi/hm_resourcemgr_test_seams.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/hm_freetype.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_renderext_builtin.h"
#include "platform/rtos/rtos.h"

// One loaded object and its place in a pool's list. A count of 0 does not free it: it stays cached
// until it is evicted, dumped or the manager ends.
struct hm_resource_ref_t {
    char* key;
    // Exactly what the pool's alloc returned, and what its free_op gets back.
    void* data;
    // The bytes charged to the pool's used when the entry is linked and taken off again when it is
    // unlinked.
    uint32_t size;
    uint32_t count;
    hm_resource_ref_t* next;
    hm_rendermgr_t* render;  // the render manager that made the object
    // Null until drop() unlinks a reference that is still held; it then points to the pool, so
    // that release_ref can find the free_op. The file bytes of a font are held by font_res
    // instead.
    void* extra;             // a font's file image, freed with it
    uint32_t dumped;         // dumped while still referenced: freed at its last release
};

namespace {

// Counts the successful reads of get_file_in_memory, through either of its paths. Files that
// file_alloc reads with fopen are not counted.
std::atomic<uint32_t> g_file_reads{0};

struct pool_t {
    char* name;
    // Both in bytes. A limit of 0 means no limit; used is the sum of the sizes in the list, so a
    // dumped object that is still held no longer counts.
    uint32_t limit, used;
    hm_resource_alloc_t alloc;
    hm_resource_free_t free_op;
    // Makes the key from the name and arguments; null means that the plain name is the key.
    hm_resource_name_t name_op;
    hm_resource_ref_t* first;  // least recently used first
    pool_t* next;
};

// A queued background load. It owns copies of the strings, because the caller's may be gone when
// the loader gets to it.
struct request_t {
    std::string pool, name;
    // Its font pointer is null while the request waits in the queue; loader() sets it just before
    // the load.
    hm_resource_args_t args;
    hm_font_style_t font;  // a copy of the font request
};

// A resource's key: its name, and for one drawn at a size a colon and the numbers ("%s:%d" or
// "%s:%dx%d"). Written without printf: a key is made for every text and image a frame draws.
constexpr size_t kKeyInt = std::numeric_limits<int>::digits10 + 3;  // sign and rounding
// With a 32-bit int, kKeyInt is 9 + 3 = 12, one more than the 11 characters of -2147483648, so
// to_chars has room for every value. The whole reserve is then 2 * 13 + 1 = 27 bytes.
constexpr size_t kKeyNumbers = 2 * (1 + kKeyInt) + 1;               // ":a", "xb" and the end

// The key written into out (cap bytes); its length, or 0 when it does not fit.
size_t write_key(char* out, size_t cap, const char* name, const int* nums, int count) {
    const size_t n = strlen(name);
    // Room for two numbers is demanded even when count is 0, so a 256-byte buffer takes names of
    // up to 229 bytes.
    if (n + kKeyNumbers > cap)
        return 0;
    memcpy(out, name, n);
    char* end = out + n;
    for (int i = 0; i < count; ++i) {
        *end = i == 0 ? ':' : 'x';
        // to_chars writes no terminator, so end always marks where the next separator or the final
        // zero goes. "a.png" with 64 and 32 becomes "a.png:64x32", and the result is 11.
        end = std::to_chars(end + 1, end + 1 + kKeyInt, nums[i]).ptr;
    }
    *end = 0;
    return static_cast<size_t>(end - out);
}

// The same key in a malloc'd block for the caller to free, or null when memory runs out. The block
// is sized by the rule write_key checks, so the key always fits.
char* heap_key(const char* name, const int* nums, int count) {
    const size_t cap = strlen(name) + kKeyNumbers;
    char* key = static_cast<char*>(malloc(cap));
    if (key)
        write_key(key, cap, name, nums, count);
    return key;
}

class resmgr final : public hm_resourcemgr_t {
  public:
    int init(hm_application_t* app, const char* options) override;
    void fini() override;
    int create_pool(const char* name, uint32_t limit, hm_resource_alloc_t alloc,
                    hm_resource_free_t free_op, hm_resource_name_t name_op) override;
    hm_resource_ref_t* get_ref(const char* pool, const char* name,
                               const hm_resource_args_t* args) override;
    int release_ref(hm_resource_ref_t* ref) override;
    int dump_ref(const char* pool, const char* const* names) override;
    // For the font pool this is a font_res, not the bare font handle.
    void* get_data(hm_resource_ref_t* ref) override { return ref ? ref->data : nullptr; }
    // A load the pool refused, told to the render manager's "error_event" when it has one and
    // error events are on.
    void error_event(hm_rendermgr_t* render, const char* message, const char* key) {
        if (!error_events_ || !render)
            return;
        if (auto fn = reinterpret_cast<hm_rm_error_event_t>(render->get_extension("error_event")))
            fn(render, 0, message, key);
    }
    int walk_pool(const char* pool, hm_resource_walk_t cb, void* user_data) override;
    char* resolve_filename(const char* name) override;
    int async_request(const char* pool, const char* name, const hm_resource_args_t* args) override;
    uint8_t* get_file_in_memory(const char* path, size_t* size) override;
    void set_file_loader(file_loader_t loader) override { loader_.store(loader); }
    // The front of the list is the one in use; the others only move up when those before them are
    // removed.
    hm_fiomgr_t* get_fio_mgr() override {
        std::lock_guard<std::mutex> l(fio_mutex_);
        return fio_.empty() ? nullptr : fio_.front();
    }
    void add_fio_mgr(hm_fiomgr_t* fio, int position) override {
        std::lock_guard<std::mutex> l(fio_mutex_);
        // Position 1 puts the manager in front, where get_fio_mgr picks it up at once; any other
        // value puts it last.
        if (position == 1)
            fio_.insert(fio_.begin(), fio);
        else
            fio_.push_back(fio);
    }
    void remove_fio_mgr(hm_fiomgr_t* fio) override {
        std::lock_guard<std::mutex> l(fio_mutex_);
        for (auto it = fio_.begin(); it != fio_.end(); ++it) {
            if (*it == fio) {
                // Erasing invalidates the iterator, so the function returns here; a manager added
                // twice loses only its first entry.
                fio_.erase(it);
                return;
            }
        }
    }

    hm_application_t* app() const { return app_; }
    hm_rendermgr_t* render() const { return render_; }

  private:
    pool_t* find_pool(const char* name);
    // Unlinks ref (the pool mutex held) and frees it outside the mutex, or keeps it for its
    // last release when it is still referenced.
    void drop(pool_t* p, hm_resource_ref_t** link, std::unique_lock<std::mutex>& lock);
    void destroy(pool_t* p, hm_resource_ref_t* ref);
    void loader();

    hm_application_t* app_ = nullptr;
    hm_rendermgr_t* render_ = nullptr;
    pool_t* pools_ = nullptr;
    std::mutex mutex_;  // pools and references
    // References dumped while still held. They are in no pool's list, so get_ref cannot find them,
    // and they wait here for their last release.
    std::vector<hm_resource_ref_t*> dumped_;
    std::mutex fio_mutex_;
    std::vector<hm_fiomgr_t*> fio_;
    // Atomic because the loader thread reads it in get_file_in_memory while set_file_loader may be
    // changing it.
    std::atomic<file_loader_t> loader_{nullptr};
    bool error_events_ = true;
    // Background loading. The loader waits for requests on a semaphore of the platform (given
    // at each request and at the end) so that the virtual clock sees it idle while it waits.
    std::mutex queue_mutex_;
    SEM_ID queue_sem_ = nullptr;
    std::deque<request_t> queue_;
    int loader_state_ = 0;  // 0 none, 1 running, 2 stopping
    void* thread_ = nullptr;
    // Set once by fini; from then on a second fini does nothing and async_request refuses new
    // work.
    bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// The three pools

resmgr* self(hm_resourcemgr_t* rm) {
    return static_cast<resmgr*>(rm);
}

// The render manager named in the request wins over the application's own. get_ref makes the same
// choice when it records which one must free the object.
hm_rendermgr_t* render_of(hm_resourcemgr_t* rm, const hm_resource_args_t* a) {
    return a && a->render ? a->render : self(rm)->render();
}

void* file_alloc(hm_resourcemgr_t* rm, const char* name, const hm_resource_args_t*,
                 uint32_t* size) {
    // The built-in reader, the name as given (a drive path or a file of the bundle).
    const std::string host = hm_fio_bundle_path(self(rm)->app(), name);
    FILE* f = host.empty() ? nullptr : fopen(host.c_str(), "rb");
    if (!f)
        return nullptr;
    std::vector<uint8_t> bytes;
    uint8_t buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    // One byte more than the file holds, for a terminating zero that *size does not count. An
    // empty file thus still gives a non-null block and is a successful load.
    auto* data = static_cast<uint8_t*>(malloc(bytes.size() + 1));
    if (!data) {
        hme_app_log(self(rm)->app(), 0, "Out of memory [%s]", "file_mem");
        return nullptr;
    }
    memcpy(data, bytes.data(), bytes.size());
    data[bytes.size()] = 0;
    *size = static_cast<uint32_t>(bytes.size());
    return data;
}

void file_free(hm_resourcemgr_t*, hm_rendermgr_t*, void* data) {
    free(data);
}

// The numbers the image and font pools add to a name, and how many.
int image_numbers(const hm_resource_args_t* a, int nums[2]) {
    // No numbers when neither side is given, so the image is cached under its plain name. If only
    // one side is set the key still carries both, as in "a.png:64x0".
    if (!a || (a->width == 0 && a->height == 0))
        return 0;
    nums[0] = a->width;
    nums[1] = a->height;
    return 2;
}

int font_numbers(const hm_resource_args_t* a, int nums[2]) {
    nums[0] = a && a->font ? static_cast<int>(a->font->size) : 0;
    return 1;
}

char* image_name(const char* name, const hm_resource_args_t* a) {
    int nums[2];
    // nums stays unset when image_numbers returns 0, which is fine because write_key reads only as
    // many numbers as that count.
    char* key = heap_key(name, nums, image_numbers(a, nums));
    if (!key)
        hme_app_log(nullptr, 0, "Out of memory [%s]", "internal_image_gen_name");
    return key;
}

// Resolves the name, reads the file and has the render manager decode it. Any failure on the way
// leaves image null and ends in the single log line below.
void* image_alloc(hm_resourcemgr_t* rm, const char* name, const hm_resource_args_t* a,
                  uint32_t* size) {
    hm_rendermgr_t* render = render_of(rm, a);
    char* path = rm->resolve_filename(name);
    size_t length = 0;
    uint8_t* bytes = path ? rm->get_file_in_memory(path, &length) : nullptr;
    void* image = nullptr;
    if (bytes && render) {
        image = hm_is_nine_patch_name(name) ? render->image_open_ninepatch(bytes, length)
                                            : render->image_open(bytes, length);
    }
    // The file bytes go as soon as the image is open, unlike those of a font, so image_open must
    // not keep pointers into them.
    free(bytes);
    free(path);
    if (!image) {
        hme_app_log(self(rm)->app(), 1, "Attempt to load image [%s] failed", name);
        return nullptr;
    }
    int w = 0, h = 0;
    render->image_size(image, &w, &h);
    // Both sides must be positive to set a display size; otherwise the image keeps its own. The
    // pool is charged for the size drawn at, 4 bytes a pixel: 100 x 50 costs 20000 bytes.
    if (a && a->width > 0 && a->height > 0) {
        // Loaded for one size: drawn at it for good.
        render->image_set_display_size(image, a->width, a->height);
        w = a->width;
        h = a->height;
    }
    *size = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 4u;
    return image;
}

void image_free(hm_resourcemgr_t*, hm_rendermgr_t* render, void* data) {
    if (render)
        render->image_close(data);
}

char* font_name(const char* name, const hm_resource_args_t* a) {
    int nums[2];
    char* key = heap_key(name, nums, font_numbers(a, nums));
    if (!key)
        hme_app_log(nullptr, 0, "Out of memory [%s]", "internal_font_gen_name");
    return key;
}

// The numbers of a pool named by one of the above (or by its plain name); -1 for a pool that
// names its resources itself.
int builtin_numbers(hm_resource_name_t op, const hm_resource_args_t* a, int nums[2]) {
    if (!op)
        return 0;
    // The function pointer tells which numbers to use, so get_ref can build the key on the stack
    // without calling the function. Both ways must give the same text, or a cached resource would
    // not be found again.
    if (op == image_name)
        return image_numbers(a, nums);
    if (op == font_name)
        return font_numbers(a, nums);
    return -1;
}

}  // namespace

// A font keeps its file image as long as it lives.
struct font_res {
    void* font;
    uint8_t* bytes;
};

namespace {

void* font_alloc(hm_resourcemgr_t* rm, const char* name, const hm_resource_args_t* a,
                 uint32_t* size) {
    hm_rendermgr_t* render = render_of(rm, a);
    const int points = a && a->font ? static_cast<int>(a->font->size) : 0;
    // points is 0 when there are no arguments or no font request, so beyond this check a->font is
    // known to be set.
    if (points < 1) {
        hme_app_log(self(rm)->app(), 0,
                    "Invalid font size: %d. Font: %s must have a point size larger than 0", points,
                    name);
        return nullptr;
    }
    char* path = rm->resolve_filename(name);
    size_t length = 0;
    uint8_t* bytes = path ? rm->get_file_in_memory(path, &length) : nullptr;
    void* font = bytes && render
                     ? render->font_open(bytes, static_cast<uint32_t>(length), name, a->font)
                     : nullptr;
    free(path);
    auto* res = font ? new (std::nothrow) font_res{font, bytes} : nullptr;
    // Reached when the file, the font or the font_res could not be had. The font is closed before
    // its bytes are freed, since it may still read from them.
    if (!res) {
        if (font)
            render->font_close(font);
        free(bytes);
        hme_app_log(self(rm)->app(), 1, "Attempt to load font [%s] at size [%d] failed", name,
                    points);
        return nullptr;
    }
    *size = static_cast<uint32_t>(length);
    return res;
}

void font_free(hm_resourcemgr_t*, hm_rendermgr_t* render, void* data) {
    auto* res = static_cast<font_res*>(data);
    // Same order as in font_alloc: close the font first, then free the file bytes it was opened
    // on.
    if (render)
        render->font_close(res->font);
    free(res->bytes);
    delete res;
}

// The action "hma.resource.dump_ref": drops one resource from one pool. It does nothing unless
// both arguments arrive, and it returns 0 in every case.
int action_dump_ref(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    hm_application_t* app = ctx ? ctx->app : nullptr;
    hm_resourcemgr_t* rm = app && app->managers ? app->managers->resource : nullptr;
    if (!rm)
        return 0;
    hm_parse_context_t pc{app, ctx->control};
    static const hm_arg_desc_t desc[] = {
        {0, "pool", "1s0"}, {1, "ref", "1s0"}, {0, nullptr, nullptr}};
    struct got {
        std::string pool, ref;
        bool has_pool = false, has_ref = false;
    } g;
    // The callback captures nothing, so the results travel through its data pointer. Index 0 is
    // the pool and anything else the ref, matching the rows of desc.
    hm_argmap_parse(
        &pc, args, HM_ARGS_PLAIN | HM_ARGS_REFS | HM_ARGS_ASSIGN, desc,
        [](uint32_t index, void* value, void* data) {
            auto* g = static_cast<got*>(data);
            (index == 0 ? g->pool : g->ref) = static_cast<const char*>(value);
            (index == 0 ? g->has_pool : g->has_ref) = true;
        },
        &g);
    if (g.has_pool && g.has_ref) {
        // ref must be the full key, with its numbers, such as "a.png:64x32", because dump_ref
        // compares whole keys.
        const char* names[] = {g.ref.c_str(), nullptr};
        rm->dump_ref(g.pool.c_str(), names);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int resmgr::init(hm_application_t* app, const char* options) {
    app_ = app;
    render_ = app && app->managers ? app->managers->render : nullptr;
    uint32_t limits[3] = {0, 0, 0};  // file_mem, image, font
    if (options && *options) {
        // The parser advances p through the text, so it works on a writable copy and leaves the
        // caller's string alone.
        std::string copy(options);
        char* p = copy.data();
        static const char* const tokens[] = {"file_mem", "image", "font", "error", nullptr};
        char* value = nullptr;
        int t;
        // -1 alone does not end the loop: an unknown option gives it too, and parsing goes on
        // while text is left.
        while ((t = hm_getsubopt(&p, tokens, &value)) != -1 || (p && *p)) {
            if (t < 0)
                continue;
            // Base 0 also accepts hexadecimal. Limits are given in units of 1024 bytes, so
            // "image=512" allows 524288 bytes; a missing, zero or negative value means no limit.
            // An "error" without a value counts as 0 and turns error events off.
            const long v = value ? strtol(value, nullptr, 0) : 0;
            if (t < 3)
                limits[t] = v > 0 ? static_cast<uint32_t>(v) * 1024u : 0u;
            else
                error_events_ = v != 0;
        }
    }
    create_pool("file_mem", limits[0], file_alloc, file_free, nullptr);
    create_pool("image", limits[1], image_alloc, image_free, image_name);
    create_pool("font", limits[2], font_alloc, font_free, font_name);
    if (app && app->managers && app->managers->fio)
        add_fio_mgr(app->managers->fio, 1);
    if (app && app->managers && app->managers->action)
        app->managers->action->add_action("hma.resource.dump_ref", action_dump_ref, nullptr);
    return 0;
}

// Order matters: the loader thread must have ended before the semaphore is deleted and the pools
// are freed, because it uses both. Listed references are destroyed whatever their count, so no
// holder may use or release one afterwards.
void resmgr::fini() {
    if (finished_)
        return;
    finished_ = true;
    {
        std::lock_guard<std::mutex> l(queue_mutex_);
        // The loader tests this state before it looks at the queue, so requests still waiting are
        // abandoned. The give below wakes it if it is blocked on the semaphore.
        if (loader_state_ == 1)
            loader_state_ = 2;
        if (queue_sem_)
            semGive(queue_sem_);
    }
    if (thread_)
        taskWait(static_cast<TASK_ID>(thread_), WAIT_FOREVER);
    thread_ = nullptr;
    if (queue_sem_)
        semDelete(queue_sem_);
    queue_sem_ = nullptr;
    while (pools_) {
        pool_t* p = pools_;
        pools_ = p->next;
        while (p->first) {
            hm_resource_ref_t* r = p->first;
            p->first = r->next;
            destroy(p, r);
        }
        free(p->name);
        delete p;
    }
    // Dumped references still held: their holders go with the application.
    for (hm_resource_ref_t* r : dumped_) {
        free(r->key);
        delete r;
    }
    dumped_.clear();
    std::lock_guard<std::mutex> l(fio_mutex_);
    fio_.clear();
}

int resmgr::create_pool(const char* name, uint32_t limit, hm_resource_alloc_t alloc,
                        hm_resource_free_t free_op, hm_resource_name_t name_op) {
    if (!name)
        return -1;
    std::lock_guard<std::mutex> l(mutex_);
    for (pool_t* p = pools_; p; p = p->next) {
        // An existing pool is kept as it is and reported as success; the new limit and functions
        // are ignored.
        if (strcmp(p->name, name) == 0)
            return 0;
    }
    auto* p =
        new (std::nothrow) pool_t{strdup(name), limit, 0, alloc, free_op, name_op, nullptr, pools_};
    if (!p || !p->name) {
        hme_app_log(app_, 0, "Out of memory [%s]", "internal_create_pool");
        if (p)
            delete p;
        return -1;
    }
    pools_ = p;
    return 0;
}

pool_t* resmgr::find_pool(const char* name) {
    for (pool_t* p = pools_; p; p = p->next) {
        if (strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

void resmgr::destroy(pool_t* p, hm_resource_ref_t* r) {
    if (p->free_op)
        p->free_op(this, r->render, r->data);
    free(r->key);
    delete r;
}

// On return *link is already the following entry, so a caller walking the list must not advance
// after a drop. The size leaves used at once, even if a holder keeps the object alive for longer.
void resmgr::drop(pool_t* p, hm_resource_ref_t** link, std::unique_lock<std::mutex>& lock) {
    hm_resource_ref_t* r = *link;
    *link = r->next;
    r->next = nullptr;
    p->used -= r->size;
    hme_app_log(app_, 5, "Dumping resource: Pool: %s Resource: %s", p->name, r->key);
    if (r->count > 0) {
        // A holder still draws with it: it goes at its last release.
        r->dumped = 1;
        // release_ref gets only the reference, so the pool is remembered here for the later
        // destroy().
        r->extra = p;
        dumped_.push_back(r);
        return;
    }
    // The mutex is not recursive, so a free_op that called back into the manager would deadlock if
    // it were still held.
    lock.unlock();
    destroy(p, r);
    lock.lock();
}

// Returns a reference with its count raised by one, to be given back with release_ref, or null on
// failure. A hit moves the entry to the end of the list, which keeps the list in order of use for
// the eviction below.
hm_resource_ref_t* resmgr::get_ref(const char* pool, const char* name,
                                   const hm_resource_args_t* args) {
    if (!pool || !name || !*name) {
        hme_app_log(app_, 1, "Attempt to load unnamed resource. pool=%s resource=%s",
                    pool ? pool : "NA", name ? name : "NA");
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    pool_t* p = find_pool(pool);
    if (!p) {
        lock.unlock();
        hme_app_log(app_, 1, "Can't find resource pool: %s", pool);
        return nullptr;
    }
    // A built-in pool's key is looked up from the stack; only a resource it does not hold yet
    // keeps a copy.
    char local[256];
    int nums[2];
    const int count = builtin_numbers(p->name_op, args, nums);
    // A pool with its own naming function gives -1, and a name too long for the buffer gives a
    // length of 0; both fall back to a heap key.
    bool on_stack = count >= 0 && write_key(local, sizeof(local), name, nums, count) != 0;
    char* key = on_stack ? local : p->name_op ? p->name_op(name, args) : strdup(name);
    if (!key) {
        lock.unlock();
        hme_app_log(app_, 1, "Can't create resource name: %s", name);
        return nullptr;
    }
    // Finds key in the list and takes a reference. On a hit it also frees a heap key, since the
    // entry has its own; it sees key and on_stack by reference, so the second call below works
    // with their new values.
    auto lookup = [&]() -> hm_resource_ref_t* {
        for (hm_resource_ref_t** l = &p->first; *l; l = &(*l)->next) {
            if (strcmp((*l)->key, key) != 0)
                continue;
            hm_resource_ref_t* r = *l;
            *l = r->next;  // to the end: the most recently used
            hm_resource_ref_t** end = l;
            while (*end)
                end = &(*end)->next;
            *end = r;
            r->next = nullptr;
            ++r->count;
            if (!on_stack)
                free(key);
            return r;
        }
        return nullptr;
    };
    if (hm_resource_ref_t* hit = lookup())
        return hit;
    // Loading runs without the mutex, so other threads can go on using the pools and alloc may
    // call back into the manager. p stays valid because pools are only deleted in fini.
    lock.unlock();
    if (on_stack) {
        // The new entry will own its key, so the stack text is copied now. Clearing on_stack makes
        // the second lookup free that copy on a hit.
        key = strdup(local);
        on_stack = false;
        if (!key) {
            hme_app_log(app_, 1, "Can't create resource name: %s", name);
            return nullptr;
        }
    }
    uint32_t size = 0;
    void* data = p->alloc ? p->alloc(this, name, args, &size) : nullptr;
    if (!data) {
        hme_app_log(app_, 1, "Resource load failed: Pool: %s Resource: %s", p->name, key);
        free(key);
        return nullptr;
    }
    hm_rendermgr_t* render = args && args->render ? args->render : render_;
    lock.lock();
    // Loaded meanwhile by another thread: theirs is kept.
    if (hm_resource_ref_t* hit = lookup()) {
        lock.unlock();
        if (p->free_op)
            p->free_op(this, render, data);
        return hit;
    }
    // The object is already loaded at this point, because its size is only known afterwards; each
    // refusal below therefore has to free it again.
    if (p->limit != 0) {
        if (size > p->limit) {
            hme_app_log(app_, 5, "Load a resource bigger than the pool: Pool: %s Resource: %s:%d",
                        p->name, key, size);
            lock.unlock();
            p->free_op(this, render, data);
            error_event(render, "Load a resource bigger than the pool", key);
            free(key);
            return nullptr;
        }
        if (p->used + size > p->limit) {
            hme_app_log(app_, 5, "Can't load resource - pool full: Pool: %s Resource: %s", p->name,
                        key);
            // First the oldest unused one at least as large, then any unused one, oldest first.
            for (hm_resource_ref_t** l = &p->first; *l; l = &(*l)->next) {
                if ((*l)->count == 0 && (*l)->size >= size) {
                    drop(p, l, lock);
                    break;
                }
            }
            // Runs on only while the new size does not fit. Referenced entries are stepped over,
            // so they are never evicted.
            for (hm_resource_ref_t** l = &p->first; *l && p->used + size > p->limit;) {
                if ((*l)->count == 0)
                    drop(p, l, lock);
                else
                    l = &(*l)->next;
            }
            // An eviction that had to empty the pool gives up as well: what was cached is gone
            // for one resource, which the next request then loads into the empty pool.
            if (p->used + size > p->limit || !p->first) {
                lock.unlock();
                p->free_op(this, render, data);
                error_event(render, "Could not dump resources in pool, load failed", key);
                free(key);
                return nullptr;
            }
        }
    }
    // The entry takes over key and data and starts with a count of 1 for the caller.
    auto* r = new (std::nothrow) hm_resource_ref_t{key, data, size, 1, nullptr, render, nullptr, 0};
    if (!r) {
        lock.unlock();
        p->free_op(this, render, data);
        free(key);
        return nullptr;
    }
    p->used += size;
    hm_resource_ref_t** end = &p->first;
    while (*end)
        end = &(*end)->next;
    *end = r;
    return r;
}

// Gives back one get_ref. An entry that was not dumped stays in its pool at count 0, ready for the
// next request or for eviction; null is ignored.
int resmgr::release_ref(hm_resource_ref_t* r) {
    if (!r)
        return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (r->count > 0)
        --r->count;
    if (r->dumped && r->count == 0) {
        // Taken off dumped_ while the mutex is still held, so that fini cannot free the same
        // reference a second time.
        for (auto it = dumped_.begin(); it != dumped_.end(); ++it) {
            if (*it == r) {
                dumped_.erase(it);
                break;
            }
        }
        auto* p = static_cast<pool_t*>(r->extra);
        lock.unlock();
        destroy(p, r);
    }
    return 0;
}

// Drops the listed keys, or the whole pool when names is null. The list ends with a null pointer;
// keys that are not found are skipped, and only an unknown pool gives -1.
int resmgr::dump_ref(const char* pool, const char* const* names) {
    std::unique_lock<std::mutex> lock(mutex_);
    pool_t* p = pool ? find_pool(pool) : nullptr;
    if (!p) {
        hme_app_log(app_, 1, "Attempt to dump resource ref for unknown pool: pool=%s",
                    pool ? pool : "NA");
        return -1;
    }
    if (!names) {
        while (p->first)
            drop(p, &p->first, lock);
        return 0;
    }
    for (const char* const* n = names; *n; ++n) {
        for (hm_resource_ref_t** l = &p->first; *l; l = &(*l)->next) {
            if (strcmp((*l)->key, *n) == 0) {
                drop(p, l, lock);
                break;
            }
        }
    }
    return 0;
}

// With a null pool the callback gets each pool and its bytes in use, otherwise each key of that
// pool and its size. Returns the number of entries, or -1 for an unknown pool.
int resmgr::walk_pool(const char* pool, hm_resource_walk_t cb, void* user_data) {
    // The entries are copied under the lock and handed out without it: a callback may use the
    // manager (get_ref, release_ref) and the references may change meanwhile.
    std::vector<std::pair<std::string, uint32_t>> entries;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!pool) {
            for (pool_t* p = pools_; p; p = p->next)
                entries.emplace_back(p->name, p->used);
        } else if (pool_t* p = find_pool(pool)) {
            for (hm_resource_ref_t* r = p->first; r; r = r->next)
                entries.emplace_back(r->key, r->size);
        } else {
            hme_app_log(app_, 1, "Can't find resource pool: %s", pool);
            return -1;
        }
    }
    for (const auto& [name, size] : entries)
        cb(this, name.c_str(), size, user_data);
    return static_cast<int>(entries.size());
}

// Returns a malloc'd string for the caller to free. With the directory "/app", both "img/a.png"
// and "./img/a.png" become "/app/img/a.png", while "/img/a.png" and "cfg:a.png" stay as they are.
char* resmgr::resolve_filename(const char* name) {
    if (!name)
        return nullptr;
    const bool keep = strstr(name, "file:") || strstr(name, "http:") || name[0] == '/' ||
                      (name[0] && name[1] == ':' && (name[2] == '\\' || name[2] == '/')) ||
                      strchr(name, ':');  // a drive of the unit ("c:/", "cfg:")
    if (keep)
        return strdup(name);
    if ((name[0] == '.' && (name[1] == '/' || name[1] == '\\')))
        name += 2;
    const char* dir = app_ ? app_->directory : nullptr;
    if (!dir || !*dir)
        return strdup(name);
    std::string path = std::string(dir) + "/" + name;
    return strdup(path.c_str());
}

uint8_t* resmgr::get_file_in_memory(const char* path, size_t* size) {
    // An installed loader replaces the file managers altogether and gets the path as passed in.
    // Its block must come from malloc, because it is resized here and later released with free.
    if (file_loader_t loader = loader_.load()) {
        uint32_t n = 0;
        auto* got = static_cast<uint8_t*>(loader(this, path, &n));
        // The terminator the readers of texts rely on.
        auto* buf = got ? static_cast<uint8_t*>(realloc(got, static_cast<size_t>(n) + 1)) : nullptr;
        if (!buf) {
            // A failed realloc leaves the old block allocated, so it is freed here; when the
            // loader returned null this does nothing.
            free(got);
            return nullptr;
        }
        buf[n] = 0;
        if (size)
            *size = n;
        ++g_file_reads;
        return buf;
    }
    hm_fiomgr_t* fio = get_fio_mgr();
    if (!fio)
        fio = hm_get_fio_mgr(nullptr);
    // What a model names is read from the unit's drives or its own bundle only.
    const std::string host = hm_fio_bundle_path(app_, path);
    hm_fio_handle_t* h = fio && !host.empty() ? fio->open(host.c_str(), "rb") : nullptr;
    if (!h)
        return nullptr;
    fio->seek(h, 0, SEEK_END);
    long end = fio->tell(h);
    // The reported length is only a first guess; 1024 is used when it is zero or unknown, and the
    // loop below grows the buffer as needed.
    size_t cap = end > 0 ? static_cast<size_t>(end) : 1024;
    fio->seek(h, 0, SEEK_SET);
    auto* buf = static_cast<uint8_t*>(malloc(cap + 1));
    size_t used = 0;
    while (buf) {
        const size_t n = fio->read(buf + used, 1, cap - used, h);
        if (n == 0)
            break;
        used += n;
        // Growing as soon as the buffer is full keeps cap - used above 0, so a read of 0 bytes
        // really means the end. A 1000-byte file fills cap 1000, grows it to 1501, and the next
        // read ends the loop.
        if (used == cap) {
            cap = cap * 3 / 2 + 1;
            auto* grown = static_cast<uint8_t*>(realloc(buf, cap + 1));
            if (!grown) {
                free(buf);
                buf = nullptr;
            } else {
                buf = grown;
            }
        }
    }
    fio->close(h);
    if (!buf) {
        hme_app_log(app_, 0, "Out of memory [%s]", "internal_get_file_in_memory");
        return nullptr;
    }
    buf[used] = 0;  // text readers may rely on the terminator
    if (size)
        *size = used;
    ++g_file_reads;
    return buf;
}

// Queues a load and returns 0 at once, or -1 if it cannot be queued. The outcome of the load
// itself is not reported here.
int resmgr::async_request(const char* pool, const char* name, const hm_resource_args_t* args) {
    if (!pool || !name)
        return -1;
    request_t req{pool, name, args ? *args : hm_resource_args_t{}, {}};
    if (args && args->font) {
        req.font = *args->font;
        req.args.font = nullptr;  // pointed at the copy when it runs
    }
    std::lock_guard<std::mutex> l(queue_mutex_);
    if (finished_)
        return -1;
    // The thread is started by the first request. If that fails the state stays 0, so the next
    // request tries again and reuses the semaphore.
    if (loader_state_ == 0) {
        if (!queue_sem_)
            queue_sem_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (!queue_sem_ || hmeal_pthread_create(
                               &thread_, nullptr,
                               [](void* me) -> void* {
                                   static_cast<resmgr*>(me)->loader();
                                   return nullptr;
                               },
                               this, "Resource Manager") != 0) {
            hme_app_log(app_, 0, "Out of memory [%s]", "internal_async_request");
            return -1;
        }
        loader_state_ = 1;
    }
    queue_.push_back(std::move(req));
    semGive(queue_sem_);
    return 0;
}

void resmgr::loader() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (loader_state_ != 2) {
        // The semaphore is binary, so several gives may count as one. None is lost, because the
        // queue is emptied before the next take, and a wake-up with nothing queued just goes round
        // again.
        if (queue_.empty()) {
            // A give between the unlock and the take is kept by the semaphore.
            lock.unlock();
            (void)semTake(queue_sem_, WAIT_FOREVER);
            lock.lock();
            continue;
        }
        request_t req = std::move(queue_.front());
        queue_.pop_front();
        // The queue is not held while loading, so that requests can still be queued.
        lock.unlock();
        const bool font = req.pool == "font";
        // Set only now because moving a request in or out of the queue changes the address of its
        // font copy.
        if (font)
            req.args.font = &req.font;
        hm_resource_ref_t* r = get_ref(req.pool.c_str(), req.name.c_str(), &req.args);
        if (r)
            release_ref(r);  // stays cached for the engine
        hm_iomgr_t* io = app_ && app_->managers ? app_->managers->io : nullptr;
        if (io) {
            // Queued whether or not the load succeeded, with the name as requested rather than the
            // key. The payload size includes the terminating zero.
            _hm_event ev{"hme.resource_loaded",
                         nullptr,
                         "1s0 resource",
                         0,
                         static_cast<uint32_t>(req.name.size() + 1),
                         const_cast<char*>(req.name.c_str())};
            io->queue_event(&ev);
        }
        lock.lock();
    }
}

// Only allocates the object; there are no pools until init has run. Returns null when memory runs
// out.
hm_resourcemgr_t* hm_resourcemgr_create() {
    auto* m = new (std::nothrow) resmgr;
    if (!m)
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_resourcemgr_create");
    return m;
}

uint32_t hm_resourcemgr_file_reads() {
    return g_file_reads.load();
}
