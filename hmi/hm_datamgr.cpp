#include "hmi/hm_datamgr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_object.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_string_pool_internal.h"
#include "hmi/hme_log.h"

namespace {

constexpr const char* kFormats[10] = {"1s0", "1s1", "2s1", "4s1", "8s1",
                                      "1u1", "2u1", "4u1", "8u1", "4f1"};
constexpr uint32_t kSizes[10] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4};
constexpr int kMaxDepth = 101;
constexpr int kStackKeys = 31;

struct entry {
    uint8_t storage;
    uint8_t type;
    int8_t dealloc;
    // Size of an owned value block the manager allocated itself (set_in_place), 0 otherwise: only
    // such a block may be overwritten in place.
    uint8_t own_size;
    // The pending-change round whose set holds this key already (see datamgr::round_): a change
    // during a hold then costs no search of the set. In the record's padding.
    uint32_t round;
    void* value;
};

// Variables' records come from blocks of many, not one allocation each: a model makes and frees
// them by the ten thousand (a few for each control). A freed record waits for the next variable;
// the blocks go with the manager.
class entry_pool {
  public:
    entry_pool() = default;
    entry_pool(const entry_pool&) = delete;
    entry_pool& operator=(const entry_pool&) = delete;
    ~entry_pool() {
        for (entry* b : blocks_)
            free(b);
    }
    entry* make(const entry& init) {
        if (!free_ && !grow())
            return nullptr;
        entry* e = free_;
        free_ = static_cast<entry*>(e->value);
        *e = init;
        return e;
    }
    void release(entry* e) {
        e->value = free_;
        free_ = e;
    }

  private:
    bool grow() {
        const size_t n = std::min<size_t>(size_t{64} << std::min<size_t>(blocks_.size(), 6), 4096);
        auto* block = static_cast<entry*>(malloc(n * sizeof(entry)));
        if (!block)
            return false;
        try {
            blocks_.push_back(block);
        } catch (const std::bad_alloc&) {
            free(block);
            return false;
        }
        for (size_t i = n; i-- > 0;) {
            block[i].value = free_;
            free_ = &block[i];
        }
        return true;
    }
    std::vector<entry*> blocks_;
    entry* free_ = nullptr;
};

struct data_listener {
    hm_data_listener_t cb;
    void* data;
    uintptr_t reserved;
};

// strcmp's order (bytes as unsigned), inline: keys are short and compared by the dozen for each
// change, where the library call costs more than the comparison.
int key_compare(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(static_cast<unsigned char>(*a)) -
           static_cast<int>(static_cast<unsigned char>(*b));
}

// The keys of a delivery in key order, each once: the count kept.
int32_t sort_pending(const char** keys, int32_t count);

int event_level(const char* event) {
    if (strcmp(event, "hme.motion") == 0 || strcmp(event, "hme.redraw") == 0 ||
        strcmp(event, "hme.mtevent") == 0) {
        return 7;
    }
    return 3;
}

// Markers of the pending-event map.
char kQueued[] = "queued";
char kCleared[] = "cleared";

class datamgr final : public hm_datamgr_t {
  public:
    datamgr();
    ~datamgr() override;
    int init(hm_application_t* app, const char* options) override;
    void fini() override {}
    int create_data_entry(const char* key, const char* format, int storage,
                          void* external) override;
    int set_data(const char* key, void* value, int policy, hm_dealloc_t dealloc) override;
    const char* get_format(const char* key) override;
    void* get_data(const char* key, void* dflt) override;
    const char** find_for_prefix(const char* prefix, int32_t* count) override;
    int get_type(const char* key) override;
    void* get_validated_data(const char* key, void* dflt) override { return get_data(key, dflt); }
    int add_listener(hm_data_listener_t cb, void* data) override;
    void rem_listener(hm_data_listener_t cb, void* data) override;
    void hold_listener() override;
    void release_listener() override;
    int32_t get_largest_key() override {
        std::lock_guard<std::mutex> l(mutex_);
        return longest_key_;
    }
    void traverse(hm_data_traverse_t cb, void* data) override;
    void get_metrics(int32_t* count, int32_t* capacity, int32_t* entry_size,
                     int32_t* pointer_size) override;
    int bind_event(hm_application_t* app, const char* key, const char* event) override;
    void add_miss_listener(hm_data_miss_t cb, void* data) override;
    int copy_data(const char* key, void** value, char** format, uint32_t* size) override;
    int set_in_place(const char* key, hm_data_convert_t convert, void* data) override;
    void hold_removals() override {
        std::lock_guard<std::mutex> l(mutex_);
        hm_string_map_hold(vars_);
    }
    void release_removals() override {
        std::lock_guard<std::mutex> l(mutex_);
        hm_string_map_release(vars_);
    }

  private:
    // The entry of key; *interned (optional) its interned key, valid while the lock is held.
    entry* find(std::unique_lock<std::mutex>& lock, const char* key, bool use_miss,
                const char** interned = nullptr);
    // The entry of key by the address of the caller's text, when a recent lookup of that address
    // found it and the text still names it; else null (nothing is known).
    entry* recent(const char* key, const char** interned);
    void remember(const char* key, const char* interned, entry* e);
    // Every remembered lookup forgotten: a variable went, its record and key may be reused.
    void forget_recent() { ++generation_; }
    // The interned key joins the pending set; e (its entry, may be null) is marked so.
    void add_pending(entry* e, const char* interned);
    // A reference to an interned key (the caller's, handed over) kept for as long as a pending
    // set or a delivery may show the key.
    void keep_key(const char* interned);
    void release_kept_keys();
    // A new pending-change round: no entry is marked as in the set.
    void next_round();
    void release_value(entry* e);
    int8_t dealloc_index(int policy, hm_dealloc_t dealloc);
    void notify(const char* key);
    // notify with the lock held (it is released and taken again on the way); interned: the
    // interned key when the caller has it from its lookup under this lock, else null.
    // e: the key's entry when the caller has it from its lookup under this lock, else null.
    void notify_locked(std::unique_lock<std::mutex>& l, const char* key, entry* e,
                       const char* interned);
    static void on_data(hm_datamgr_t* dm, const char** keys, int32_t count, void* data);
    static void on_event(hm_iomgr_t* io, _hm_event* ev, void* data);

    hm_application_t* app_ = nullptr;
    std::vector<data_listener> listeners_;
    int32_t depth_ = 0;
    int32_t removed_ = 0;
    int32_t hold_ = 0;
    hm_data_miss_t miss_ = nullptr;
    void* miss_data_ = nullptr;
    hm_string_map* vars_ = nullptr;
    // The pending-change set: interned keys in the order they changed; sorted by key (and any
    // repeat dropped) only when they are delivered. An entry whose round is round_ is in the set;
    // delivery starts a new round. The keys are the map's own: a variable that goes while its key
    // is pending or a delivery runs leaves a reference to its key in kept_, given back once
    // nothing is pending and no delivery runs (see keep_key).
    std::vector<const char*> pending_;
    uint32_t round_ = 1;
    std::vector<const char*> kept_;
    // Recent lookups by the address of the caller's key: scripts and callers pass the same texts
    // again and again, so one comparison of the text with the variable's key spares the search
    // of the name space. A slot counts only while its generation is the manager's.
    struct recent_lookup {
        const char* text;
        const char* key;
        entry* e;
        uint64_t generation;
    };
    static constexpr size_t kRecent = 256;  // 128 pairs of slots (recent_slot)
    recent_lookup recent_[kRecent] = {};
    uint64_t generation_ = 1;
    std::vector<hm_dealloc_t> deallocs_;
    int32_t longest_key_ = 0;
    entry_pool entries_;  // under mutex_
    std::mutex mutex_;

    // Data-event tracker: key -> event name, event name -> queued/cleared marker.
    std::mutex tracker_mutex_;
    hm_iomgr_t* io_ = nullptr;
    hm_string_map* bindings_ = nullptr;
    hm_string_map* pending_events_ = nullptr;
};

datamgr::datamgr() {
    vars_ = hm_string_map_create(10);
    pending_.reserve(32);
    deallocs_.assign(3, nullptr);
    deallocs_[0] = free;
}

datamgr::~datamgr() {
    // Values of owned entries are released; external storage belongs to its owner.
    if (vars_) {
        for (int32_t i = 0; i < vars_->count; ++i) {
            if (auto* e = static_cast<entry*>(vars_->entries[i].value))
                release_value(e);
        }
        hm_string_map_destroy(vars_, nullptr, nullptr);  // the records go with their pool
    }
    release_kept_keys();
    hm_string_map_destroy(bindings_, hm_string_map_cb_free, nullptr);
    hm_string_map_destroy(pending_events_, nullptr, nullptr);
}

int datamgr::init(hm_application_t* app, const char*) {
    app_ = app;
    std::lock_guard<std::mutex> l(tracker_mutex_);
    if (!bindings_)
        bindings_ = hm_string_map_create(10);
    if (!pending_events_)
        pending_events_ = hm_string_map_create(10);
    io_ = (app && app->managers) ? app->managers->io : nullptr;
    add_listener(on_data, this);
    if (io_)
        io_->add_listener(nullptr, on_event, this);
    return 0;
}

// Texts may lie a few bytes apart (literals packed together): every address bit counts. The
// first of the two slots a text may have.
size_t recent_slot(const char* key) {
    const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 57) * 2;
}

entry* datamgr::recent(const char* key, const char** interned) {
    const recent_lookup* pair = &recent_[recent_slot(key)];
    for (int way = 0; way < 2; ++way) {
        const recent_lookup& r = pair[way];
        // The same address may hold another text by now (a caller's buffer): the text decides.
        if (r.text == key && r.generation == generation_ && key_compare(key, r.key) == 0) {
            if (interned)
                *interned = r.key;
            return r.e;
        }
    }
    return nullptr;
}

void datamgr::remember(const char* key, const char* interned, entry* e) {
    recent_lookup* pair = &recent_[recent_slot(key)];
    // The newer lookup takes the first slot, the one it displaces the second.
    if (pair[0].generation == generation_)
        pair[1] = pair[0];
    pair[0] = recent_lookup{key, interned, e, generation_};
}

entry* datamgr::find(std::unique_lock<std::mutex>& lock, const char* key, bool use_miss,
                     const char** interned) {
    if (entry* e = recent(key, interned))
        return e;
    hm_string_map_entry* m = hm_string_map_find(vars_, key);
    if (!m && use_miss && miss_) {
        hm_data_miss_t cb = miss_;
        void* data = miss_data_;
        lock.unlock();
        cb(this, key, data);
        lock.lock();
        m = hm_string_map_find(vars_, key);
    }
    if (interned)
        *interned = m ? m->key : nullptr;
    if (!m)
        return nullptr;
    auto* e = static_cast<entry*>(m->value);
    remember(key, m->key, e);
    return e;
}

void datamgr::release_value(entry* e) {
    if (e->storage != HM_DATA_OWNED || !e->value || e->dealloc < 0)
        return;
    if (static_cast<size_t>(e->dealloc) < deallocs_.size() && deallocs_[e->dealloc]) {
        deallocs_[e->dealloc](e->value);
    }
    e->value = nullptr;
}

int8_t datamgr::dealloc_index(int policy, hm_dealloc_t dealloc) {
    if (policy == HM_DATA_POLICY_KEEP)
        return -1;
    if (policy == HM_DATA_POLICY_FREE)
        return 0;
    if (!dealloc)
        return -1;
    size_t empty = deallocs_.size();
    for (size_t i = 0; i < deallocs_.size(); ++i) {
        if (deallocs_[i] == dealloc)
            return static_cast<int8_t>(i);
        if (!deallocs_[i] && empty == deallocs_.size())
            empty = i;
    }
    if (empty == deallocs_.size()) {
        if (deallocs_.size() * 2 > 127)
            return -1;
        deallocs_.resize(deallocs_.size() * 2, nullptr);
    }
    deallocs_[empty] = dealloc;
    return static_cast<int8_t>(empty);
}

int datamgr::create_data_entry(const char* key, const char* format, int storage, void* external) {
    if (!key || !format)
        return -1;
    int type = hm_data_type_index(format);
    if (storage == HM_DATA_EXTERNAL && type == 0)
        return -1;  // strings are always owned
    std::lock_guard<std::mutex> l(mutex_);
    if (hm_string_map_get(vars_, key))
        return 1;
    if (storage == HM_DATA_EXTERNAL && !external)
        return -1;
    int32_t len = static_cast<int32_t>(strlen(key));
    if (len > longest_key_)
        longest_key_ = len;
    entry* e = entries_.make(entry{static_cast<uint8_t>(storage != HM_DATA_EXTERNAL),
                                   static_cast<uint8_t>(type), -1, 0, 0,
                                   storage == HM_DATA_EXTERNAL ? external : nullptr});
    if (!e) {
        hme_app_log(app_, 0, "DATA MGR: error allocating entry for key: %s", key);
        return -1;
    }
    // The key was not there (or only as a removal still held back), so the set either adds an
    // entry or takes the held-back one again; neither changing means it failed.
    const int32_t count = vars_->count, pending = vars_->pending;
    hm_string_map_set(vars_, key, e);
    if (vars_->count == count && vars_->pending == pending) {
        entries_.release(e);
        return -1;
    }
    return 0;
}

int datamgr::set_data(const char* key, void* value, int policy, hm_dealloc_t dealloc) {
    if (!key)
        return -1;
    bool changed = false;
    bool bad_policy = false;
    std::unique_lock<std::mutex> l(mutex_);
    const char* interned = nullptr;
    entry* e = find(l, key, value != nullptr, &interned);
    if (!e)
        return -1;
    if (!value) {
        release_value(e);
        forget_recent();
        if (depth_ > 0 || e->round == round_) {
            hm_str_ref(nullptr, interned);
            keep_key(interned);
        }
        hm_string_map_set(vars_, key, nullptr);
        entries_.release(e);
        return 0;
    }
    if (e->storage == HM_DATA_OWNED) {
        e->own_size = 0;
        if (e->value != value) {
            release_value(e);
            e->value = value;
            changed = true;
        }
        if (policy < HM_DATA_POLICY_KEEP || policy > HM_DATA_POLICY_DEALLOC) {
            bad_policy = true;
            e->dealloc = -1;
        } else {
            e->dealloc = dealloc_index(policy, dealloc);
        }
    } else {
        uint32_t n = kSizes[e->type];
        if (memcmp(e->value, value, n) != 0) {
            memcpy(e->value, value, n);
            changed = true;
        }
        if (policy == HM_DATA_POLICY_FREE) {
            free(value);
        } else if (policy == HM_DATA_POLICY_DEALLOC && dealloc) {
            dealloc(value);
        }
    }
    if (bad_policy) {
        // Logged without the lock: a log writer may come back into the manager, and the
        // variable may be gone afterwards.
        l.unlock();
        hme_app_log(app_, 1, "Invalid deallocator policy");
        l.lock();
        e = find(l, key, false, &interned);
    }
    if (changed)
        notify_locked(l, key, e, interned);
    return 0;
}

int datamgr::set_in_place(const char* key, hm_data_convert_t convert, void* data) {
    if (!key || !convert)
        return -1;
    std::unique_lock<std::mutex> l(mutex_);
    const char* interned = nullptr;
    entry* e = find(l, key, true, &interned);
    if (!e)
        return -1;
    alignas(8) unsigned char bytes[8];
    const int32_t n = convert(kFormats[e->type], bytes, sizeof bytes, data);
    if (n <= 0 || n > static_cast<int32_t>(sizeof bytes))
        return 1;
    bool changed = true;
    if (e->storage != HM_DATA_OWNED) {
        const size_t size = std::min<size_t>(kSizes[e->type], static_cast<size_t>(n));
        changed = memcmp(e->value, bytes, size) != 0;
        memcpy(e->value, bytes, size);
    } else if (e->value && e->dealloc == 0 && e->own_size == n) {
        // The manager's own block of this size: overwritten, counted as a new value as a new
        // block would be.
        memcpy(e->value, bytes, static_cast<size_t>(n));
    } else {
        void* block = malloc(static_cast<size_t>(n));
        if (!block)
            return 1;
        memcpy(block, bytes, static_cast<size_t>(n));
        release_value(e);
        e->value = block;
        e->dealloc = 0;
        e->own_size = static_cast<uint8_t>(n);
    }
    if (changed)
        notify_locked(l, key, e, interned);
    return 0;
}

const char* datamgr::get_format(const char* key) {
    if (!key)
        return nullptr;
    std::unique_lock<std::mutex> l(mutex_);
    entry* e = find(l, key, true);
    return e ? kFormats[e->type] : nullptr;
}

void* datamgr::get_data(const char* key, void* dflt) {
    if (!key)
        return dflt;
    std::unique_lock<std::mutex> l(mutex_);
    entry* e = find(l, key, true);
    return e ? e->value : dflt;
}

int datamgr::copy_data(const char* key, void** value, char** format, uint32_t* size) {
    if (!key || !value || !format)
        return -1;
    std::unique_lock<std::mutex> l(mutex_);
    entry* e = find(l, key, true);
    if (!e || !e->value)
        return -1;
    size_t n = e->type == 0 ? strlen(static_cast<const char*>(e->value)) + 1 : kSizes[e->type];
    void* copy = malloc(n);
    char* fmt = strdup(kFormats[e->type]);
    if (!copy || !fmt) {
        free(copy);
        free(fmt);
        hme_app_log(app_, 0, "Out of memory [%s]", "hm_application_get_data");
        return -1;
    }
    memcpy(copy, e->value, n);
    *value = copy;
    *format = fmt;
    if (size)
        *size = static_cast<uint32_t>(n);
    return 0;
}

const char** datamgr::find_for_prefix(const char* prefix, int32_t* count) {
    std::lock_guard<std::mutex> l(mutex_);
    return hm_string_map_find_prefix(vars_, prefix, count);
}

int datamgr::get_type(const char* key) {
    if (!key)
        return -1;
    std::unique_lock<std::mutex> l(mutex_);
    entry* e = find(l, key, true);
    return e ? e->storage : -1;
}

int datamgr::add_listener(hm_data_listener_t cb, void* data) {
    std::lock_guard<std::mutex> l(mutex_);
    listeners_.push_back(data_listener{cb, data, 0});
    return static_cast<int>(listeners_.size());
}

void datamgr::rem_listener(hm_data_listener_t cb, void* data) {
    std::lock_guard<std::mutex> l(mutex_);
    for (size_t i = 0; i < listeners_.size();) {
        if (listeners_[i].cb == cb && listeners_[i].data == data) {
            if (depth_ == 0) {
                listeners_.erase(listeners_.begin() + static_cast<long>(i));
                continue;
            }
            listeners_[i].cb = nullptr;
            ++removed_;
        }
        ++i;
    }
}

void datamgr::hold_listener() {
    std::lock_guard<std::mutex> l(mutex_);
    ++hold_;
}

void datamgr::release_listener() {
    {
        std::unique_lock<std::mutex> l(mutex_);
        if (hold_ <= 0) {
            l.unlock();
            hme_app_log(app_, 1, "Mismatched data hold/release pairs (more releases than holds)");
            return;
        }
        if (--hold_ > 0)
            return;
    }
    notify(nullptr);
}

void datamgr::notify(const char* key) {
    std::unique_lock<std::mutex> l(mutex_);
    notify_locked(l, key, nullptr, nullptr);
}

void datamgr::add_pending(entry* e, const char* interned) {
    try {
        pending_.push_back(interned);
        if (e)
            e->round = round_;
    } catch (const std::bad_alloc&) {
    }
}

void datamgr::keep_key(const char* interned) {
    try {
        kept_.push_back(interned);
    } catch (const std::bad_alloc&) {
        // Without room to note it the reference stays: a key kept for good, never one freed
        // under a listener.
    }
}

void datamgr::release_kept_keys() {
    for (const char* k : kept_)
        hm_str_free(nullptr, k);
    kept_.clear();
}

void datamgr::notify_locked(std::unique_lock<std::mutex>& l, const char* key, entry* e,
                            const char* interned) {
    if (depth_ >= kMaxDepth) {
        l.unlock();
        hme_app_log(app_, 0, "Recursive DATA listener(s), drop notify [%s]", key ? key : "NULL");
        return;
    }
    if (listeners_.empty() || (!key && pending_.empty()))
        return;
    ++depth_;
    if (key && !(e && e->round == round_)) {
        // Without the entry (its variable gone) the key is one of the pool's, kept meanwhile; a
        // repeat is dropped at delivery.
        if (!e || !interned) {
            interned = hm_str_get(nullptr, key);
            if (interned)
                keep_key(interned);
            e = nullptr;
        }
        if (interned)
            add_pending(e, interned);
    }
    if (hold_ > 0) {
        size_t deferred = 0;
        if (hme_log_enabled(app_, 8)) {
            for (const auto& d : listeners_)
                deferred += d.cb ? 1 : 0;
        }
        if (deferred > 0) {
            l.unlock();
            for (size_t i = 0; i < deferred; ++i)
                hme_app_log(app_, 8, "DATA Callback Defer: key [%s]", key ? key : "NULL");
            l.lock();
        }
    } else if (!pending_.empty()) {
        const char* stack_keys[kStackKeys];
        int32_t count = static_cast<int32_t>(pending_.size());
        const char** keys = stack_keys;
        if (count > kStackKeys) {
            keys = static_cast<const char**>(malloc(sizeof(char*) * static_cast<size_t>(count)));
        }
        if (keys) {
            memcpy(keys, pending_.data(), sizeof(char*) * static_cast<size_t>(count));
            pending_.clear();
            next_round();
            size_t n = listeners_.size();
            l.unlock();
            count = sort_pending(keys, count);
            for (size_t i = 0; i < n; ++i) {
                data_listener d;
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    d = listeners_[i];
                }
                if (!d.cb)
                    continue;
                hme_app_log(app_, 8, "DATA Callback Invoke: key [%s]", key ? key : keys[0]);
                d.cb(this, keys, count, d.data);
            }
            if (keys != stack_keys)
                free(keys);
            l.lock();
        }
    }
    if (--depth_ == 0) {
        if (removed_ > 0) {
            std::erase_if(listeners_, [](const data_listener& d) { return !d.cb; });
            removed_ = 0;
        }
        if (pending_.empty() && !kept_.empty())
            release_kept_keys();
    }
}

void datamgr::next_round() {
    if (++round_ != 0)
        return;
    // After four thousand million deliveries the marks start again: none may look pending.
    for (int32_t i = 0; i < vars_->count; ++i) {
        if (auto* e = static_cast<entry*>(vars_->entries[i].value))
            e->round = 0;
    }
    round_ = 1;
}

int32_t sort_pending(const char** keys, int32_t count) {
    std::sort(keys, keys + count,
              [](const char* a, const char* b) { return key_compare(a, b) < 0; });
    // Interned: a key that is there twice (its variable went and came back meanwhile) is there
    // with the same address.
    return static_cast<int32_t>(std::unique(keys, keys + count) - keys);
}

void datamgr::traverse(hm_data_traverse_t cb, void* data) {
    if (!cb)
        return;
    struct item {
        const char* key;
        entry e;
    };
    std::vector<item> items;
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (int32_t i = 0; i < vars_->count; ++i) {
            if (auto* e = static_cast<entry*>(vars_->entries[i].value)) {
                items.push_back(item{hm_str_get(nullptr, vars_->entries[i].key), *e});
            }
        }
    }
    for (auto& it : items) {
        cb(it.key, kFormats[it.e.type], it.e.value, data);
        hm_str_free(nullptr, it.key);
    }
}

void datamgr::get_metrics(int32_t* count, int32_t* capacity, int32_t* entry_size,
                          int32_t* pointer_size) {
    std::lock_guard<std::mutex> l(mutex_);
    if (count)
        *count = hm_string_map_get_size(vars_);
    if (capacity)
        *capacity = vars_->capacity;
    if (entry_size)
        *entry_size = static_cast<int32_t>(sizeof(entry));
    if (pointer_size)
        *pointer_size = static_cast<int32_t>(sizeof(void*));
}

int datamgr::bind_event(hm_application_t* app, const char* key, const char* event) {
    if (!key || !event)
        return -1;
    char* copy = strdup(event);
    if (!copy)
        return -1;
    {
        std::lock_guard<std::mutex> l(tracker_mutex_);
        if (!bindings_)
            bindings_ = hm_string_map_create(10);
        if (!pending_events_)
            pending_events_ = hm_string_map_create(10);
        free(hm_string_map_set(bindings_, key, copy));
    }
    hme_app_log(app ? app : app_, event_level(event), "Data Event Register: [%s] --> [%s]", key,
                event);
    return 0;
}

void datamgr::add_miss_listener(hm_data_miss_t cb, void* data) {
    std::lock_guard<std::mutex> l(mutex_);
    miss_ = cb;
    miss_data_ = data;
}

void datamgr::on_data(hm_datamgr_t*, const char** keys, int32_t count, void* data) {
    auto* self = static_cast<datamgr*>(data);
    {
        // Most changes have no event bound: the batch passes with one look at the map.
        std::lock_guard<std::mutex> l(self->tracker_mutex_);
        if (hm_string_map_get_size(self->bindings_) == 0)
            return;
    }
    for (int32_t i = 0; i < count; ++i) {
        char* event = nullptr;
        bool queue = false;
        {
            std::lock_guard<std::mutex> l(self->tracker_mutex_);
            auto* bound = static_cast<const char*>(hm_string_map_get(self->bindings_, keys[i]));
            if (!bound)
                continue;
            event = strdup(bound);
            if (!event)
                continue;
            if (hm_string_map_get(self->pending_events_, event) != kQueued) {
                hm_string_map_set(self->pending_events_, event, kQueued);
                queue = true;
            }
        }
        // Logged without the tracker lock: a log writer may set data again.
        hme_app_log(self->app_, event_level(event),
                    queue ? "Data Event Queued: [%s] (%s)" : "Data Event Pending: [%s] (%s)", event,
                    keys[i]);
        if (queue && self->io_) {
            _hm_event ev{event, nullptr, nullptr, 0, 0, nullptr};
            self->io_->queue_event(&ev);
        }
        free(event);
    }
}

void datamgr::on_event(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* self = static_cast<datamgr*>(data);
    {
        std::lock_guard<std::mutex> l(self->tracker_mutex_);
        if (!self->pending_events_ ||
            hm_string_map_get(self->pending_events_, ev->name) != kQueued) {
            return;
        }
        hm_string_map_set(self->pending_events_, ev->name, kCleared);
    }
    hme_app_log(self->app_, event_level(ev->name), "Data Event Cleared: [%s]", ev->name);
}

}  // namespace

hm_datamgr_t* hm_datamgr_create() {
    auto* dm = new (std::nothrow) datamgr;
    return dm;
}

int hm_data_type_index(const char* format) {
    if (!format)
        return 0;
    if (strncmp(format, "1s0", 3) == 0)
        return 0;
    int32_t size = 0, cls = 0;
    if (find_fmt_details(format, &size, &cls, nullptr) != 0)
        return 0;
    const char* p = format;
    while (*p && (*p < '0' || *p > '9'))
        ++p;
    char letter = p[1];
    for (int i = 1; i < 10; ++i) {
        if (kFormats[i][0] - '0' == size && kFormats[i][1] == letter)
            return i;
    }
    return 0;
}

const char* hm_data_type_format(int index) {
    return (index >= 0 && index < 10) ? kFormats[index] : nullptr;
}
