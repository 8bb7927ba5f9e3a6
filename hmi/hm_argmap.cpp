/*
 * Turns name/value arguments into typed values for a callback, and back into text. hm_argmap_parse
 * walks a stored map, filtering entries by flags, while hm_arg_parse cuts up a single string; both
 * look the name up in the caller's table, convert the value to that argument's format and pass the
 * callback its index and a pointer. A name starting with "${" is an assignment instead, and goes
 * to hm_arg_assign, which writes to the data manager. hm_argmap_concat does the reverse, joining a
 * map into one string. Nothing is kept here between calls: walk state lives on the caller's stack.
 */
#include "hmi/hm_argmap.h"

#include <cstdlib>
#include <cstring>

#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"

namespace {

// Tests the two-character prefix alone; null and empty strings give false, as s[1] is read only
// after s[0] matched.
bool is_ref(const char* s) {
    return s && s[0] == '$' && s[1] == '{';
}

// The table ends at an entry with a null name. A null table or an unknown name gives null, which
// callers treat as "skip this argument".
const hm_arg_desc_t* find_arg(const hm_arg_desc_t* table, const char* name) {
    // Tables list a few dozen names, looked up for every argument of every object loaded: the
    // first letter rules out most before a whole comparison.
    for (const hm_arg_desc_t* a = table; a && a->name; ++a) {
        if (a->name[0] == name[0] && strcmp(a->name, name) == 0)
            return a;
    }
    return nullptr;
}

hm_datamgr_t* dm_of(const hm_parse_context_t* ctx) {
    return (ctx && ctx->app && ctx->app->managers) ? ctx->app->managers->data : nullptr;
}

struct parse_walk {
    const hm_parse_context_t* ctx;
    hm_arg_map* map;
    uint32_t flags;
    const hm_arg_desc_t* table;
    hm_arg_cb_t cb;
    void* data;
};

// Whether the flags ask for the entry: a plain value, a reference value, a reference name.
bool wanted(const char* name, const char* text, uint32_t flags) {
    const bool ref_value = is_ref(text);
    // The value and name tests are independent: an entry "${a}" with value "5" passes with
    // HM_ARGS_PLAIN or with HM_ARGS_ASSIGN, and parse_entry assigns it either way.
    return (!ref_value && (flags & HM_ARGS_PLAIN)) || (ref_value && (flags & HM_ARGS_REFS)) ||
           (is_ref(name) && (flags & HM_ARGS_ASSIGN));
}

// True when some entry is asked for: a copied map often holds only references, and then a walk
// for its plain entries has nothing to do.
bool any_wanted(const hm_arg_map* map, uint32_t flags) {
    for (int32_t i = 0; i < map->count; ++i) {
        const hm_string_map_entry& e = map->entries[i];
        if (e.value && wanted(e.key, static_cast<const char*>(e.value), flags))
            return true;
    }
    return false;
}

int parse_entry(const char* name, void* value, void* d) {
    auto* w = static_cast<parse_walk*>(d);
    const char* text = static_cast<const char*>(value);
    if (!wanted(name, text, w->flags))
        return 0;
    const bool ref_value = is_ref(text), ref_name = is_ref(name);
    // Assignments leave before the table lookup and the consume step, so their entries stay in the
    // map even under HM_ARGS_CONSUME.
    if (ref_name) {
        hm_arg_assign(w->ctx, name, text);
        return 0;
    }
    const hm_arg_desc_t* arg = find_arg(w->table, name);
    if (!arg)
        return 0;
    void* v = nullptr;
    bool converted;
    if (ref_value) {
        // A result of 1 means v is a fresh heap value to free below. Otherwise v, if set, is not
        // ours and must not be freed.
        converted = coerce_data_key_into_formatted_value(w->ctx->app, w->ctx->object, arg->format,
                                                         text, &v, nullptr) == 1;
    } else {
        v = hm_format_str_to_type(arg->format, text);
        converted = true;
    }
    if (v) {
        // The callback must copy what it wants to keep, since a converted value is freed as soon
        // as it returns.
        if (w->cb)
            w->cb(arg->index, v, w->data);
        if (converted)
            free(v);
    }
    if (w->flags & HM_ARGS_CONSUME) {
        // Deferred by the traversal: the entry stays in place until the walk ends.
        free(hm_arg_map_set(w->map, name, nullptr));
    }
    return 0;
}

}  // namespace

// Stores value under the data key that name resolves to. A reference copies the source's bytes
// along with its format; plain text is converted to the format the destination already has.
void hm_arg_assign(const hm_parse_context_t* ctx, const char* name, const char* value) {
    hm_datamgr_t* dm = dm_of(ctx);
    if (!dm || !name || !value)
        return;
    hm_application_t* app = ctx->app;
    char* dest = resolve_data_key(app, ctx->object, nullptr, name);
    if (is_ref(value)) {
        char* src = resolve_data_key(app, ctx->object, nullptr, value);
        const char* src_fmt = dm->get_format(src);
        void* stored = src_fmt ? dm->get_data(src, nullptr) : nullptr;
        if (stored) {
            // A refused format sizes to -1: nothing is copied then.
            int32_t n = hm_format_calculate_size(src_fmt, stored);
            // An empty value still allocates one byte, so null here means only a refused format or
            // no memory.
            void* copy = n >= 0 ? malloc(n > 0 ? static_cast<size_t>(n) : 1) : nullptr;
            if (copy) {
                memcpy(copy, stored, static_cast<size_t>(n));
                int created = dm->create_data_entry(dest, src_fmt, HM_DATA_OWNED, nullptr);
                // The format is read back because the key may already exist with another one.
                // Bytes laid out for the source's format must not be stored under a different
                // format, so a mismatch drops the copy.
                const char* dest_fmt = dm->get_format(dest);
                if (created < 0 || !dest_fmt || strcmp(dest_fmt, src_fmt) != 0) {
                    hme_app_log(app, 1, "Unable to create data entry or match format %s:%s", dest,
                                src_fmt);
                    free(copy);
                } else {
                    dm->set_data(dest, copy, HM_DATA_POLICY_FREE, nullptr);
                }
            }
        }
        // resolve_data_key can hand back its own argument, which belongs to the caller; only a
        // different pointer is freed.
        if (src != value)
            free(src);
    } else {
        const char* fmt = dm->get_format(dest);
        if (!fmt) {
            hme_app_log(app, 1, "Assigning [%s -> (%s)] with non-formatted value, assuming string",
                        name, dest);
            dm->create_data_entry(dest, "1s0", HM_DATA_OWNED, nullptr);
            fmt = "1s0";
        }
        void* v = hm_format_str_to_type(fmt, value);
        if (!v) {
            hme_app_log(app, 1, "Can't convert [%s] to format [%s]", value, fmt);
        } else if (dm->set_data(dest, v, HM_DATA_POLICY_FREE, nullptr) != 0) {
            // A nonzero result means the data manager did not take v, so it is still ours to free.
            free(v);
        }
    }
    if (dest != name)
        free(dest);
}

int hm_argmap_parse(const hm_parse_context_t* ctx, hm_arg_map* map, uint32_t flags,
                    const hm_arg_desc_t* table, hm_arg_cb_t cb, void* data) {
    if (!ctx || !map)
        return -1;
    // Returns 0 here as after a full walk; -1 is kept for a null context or map.
    if (!any_wanted(map, flags))
        return 0;
    parse_walk w{ctx, map, flags, table, cb, data};
    hm_arg_map_traverse(map, parse_entry, &w, 1);
    return 0;
}

int hm_arg_parse(const hm_parse_context_t* ctx, const char* text, const hm_arg_desc_t* table,
                 hm_arg_cb_t cb, void* data) {
    if (!text)
        return -1;
    // The parser writes terminators into the text, so it works on a copy.
    char* copy = strdup(text);
    if (!copy)
        return -1;
    char* p = copy;
    while (*p) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        char* name = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '=')
            ++p;
        char* value = nullptr;
        if (*p == '=') {
            *p++ = '\0';
            value = p;
            // Spaces end a name but not a value. "a=1,b=two words,c" gives a="1" and b="two
            // words"; c has no "=" and is skipped.
            while (*p && *p != ',' && *p != '\t')
                ++p;
        }
        // Step past the separator only when there is one; at the end of the text p must stay on
        // the terminator for the outer loop to stop.
        if (*p)
            *p++ = '\0';
        if (!value)
            continue;
        if (is_ref(name)) {
            hm_arg_assign(ctx, name, value);
            continue;
        }
        const hm_arg_desc_t* arg = find_arg(table, name);
        if (!arg)
            continue;
        if (is_ref(value)) {
            hm_datamgr_t* dm = dm_of(ctx);
            if (!dm)
                continue;
            char* key = resolve_data_key(ctx->app, ctx ? ctx->object : nullptr, nullptr, value);
            // Unlike parse_entry, this passes the stored value on as it is, without converting it
            // to arg->format, and does not free it.
            void* stored = dm->get_data(key, nullptr);
            if (stored && cb)
                cb(arg->index, stored, data);
            if (key != value)
                free(key);
        } else {
            void* v = hm_format_str_to_type(arg->format, value);
            if (v) {
                if (cb)
                    cb(arg->index, v, data);
                free(v);
            }
        }
    }
    free(copy);
    return 0;
}

namespace {

struct concat_state {
    char* buf;
    size_t len, cap;
    const char* kv;
    const char* pair;
    bool failed;
    bool any;
};

bool append(concat_state* s, const char* text) {
    size_t n = strlen(text);
    // len leaves out the terminator, hence the + 1. From an empty buffer of capacity 1, "w" needs
    // 2 and grows it to 3, "=" fits, and "10" needs 5 and grows it to 8.
    if (s->len + n + 1 > s->cap) {
        size_t grown = s->len + n + 1 + s->cap;
        char* fresh = static_cast<char*>(realloc(s->buf, grown));
        if (!fresh) {
            hme_app_log(nullptr, 0, "Out of memory [%s]", "arg_concat_cb");
            s->failed = true;
            return false;
        }
        s->buf = fresh;
        s->cap = grown;
    }
    memcpy(s->buf + s->len, text, n + 1);
    s->len += n;
    return true;
}

int concat_cb(const char* key, void* value, void* d) {
    auto* s = static_cast<concat_state*>(d);
    const char* v = static_cast<const char*>(value);
    // The pair separator goes before each entry except the first, so none trails at the end.
    if (s->any && !append(s, s->pair))
        return 1;
    s->any = true;
    if (!append(s, key))
        return 1;
    // A null or empty value writes the key alone: w="10" then h="" with "=" and "," gives
    // "w=10,h".
    if (v && *v && (!append(s, s->kv) || !append(s, v)))
        return 1;
    return 0;
}

}  // namespace

char* hm_argmap_concat(hm_arg_map* map, const char* kv_separator, const char* pair_separator) {
    if (!map || hm_arg_map_get_size(map) == 0)
        return nullptr;
    concat_state s{
        nullptr, 0,    0, kv_separator ? kv_separator : "", pair_separator ? pair_separator : "",
        false,   false};
    // Appending an empty string first makes the buffer exist and be terminated before the walk.
    // The caller frees the result.
    if (!append(&s, ""))
        return nullptr;
    hm_arg_map_traverse(map, concat_cb, &s, 1);
    return s.buf;
}
