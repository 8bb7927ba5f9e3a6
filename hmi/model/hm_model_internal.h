// What the model's files share: model variables bound to fields of model objects, and the small
// helpers of the controls, layers, screens and lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/model/hm_model.h"

// One variable bound to a field of a model object: the key's last part, the format, the field.
struct hm_bound_var_t {
    const char* suffix;
    const char* format;
    void* field;
};
// Creates each variable prefix + suffix as external data over its field (prefix_len bytes of
// prefix, which ends with the dot); false when no room for the keys could be had.
bool hm_create_bound_data(hm_datamgr_t* dm, const char* prefix, size_t prefix_len,
                          const hm_bound_var_t* vars, size_t count);
template <size_t N>
bool hm_create_bound_data(hm_datamgr_t* dm, const char* prefix, size_t prefix_len,
                          const hm_bound_var_t (&vars)[N]) {
    return hm_create_bound_data(dm, prefix, prefix_len, vars, N);
}

namespace hm_model_detail {

inline hm_datamgr_t* dm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->data : nullptr;
}

inline hm_screenmgr_t* sm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->screen : nullptr;
}

inline hm_control_t* item_control(hm_darray* a, int32_t i) {
    return *static_cast<hm_control_t**>(hm_darray_item(a, i));
}

inline void add_focus(hm_layer_t* layer, hm_control_t* c) {
    if (!layer || !(c->flags & HM_CTL_FOCUSABLE))
        return;
    if (!layer->focus_list)
        layer->focus_list = hm_darray_create(sizeof(hm_control_t*), 10, nullptr);
    if (layer->focus_list)
        hm_darray_add(layer->focus_list, &c, -1);
}

inline void rem_focus(hm_layer_t* layer, hm_control_t* c) {
    if (layer && layer->focus_list)
        hm_darray_rem(layer->focus_list, &c);
}

// The object's key prefix and "." (a control's as "L.C.", by default), in a buffer of its own that
// goes to the heap only for long names; empty (ok() false) when the object has none. Built for
// every control and cell as a model loads and frees.
class prefix_dot {
  public:
    explicit prefix_dot(const void* object, hm_key_fn_t key_fn = hm_create_control_data_key) {
        const int n = key_fn(object, "", local_, sizeof local_);
        if (n < 0)
            return;
        if (static_cast<size_t>(n) >= sizeof local_) {
            heap_ = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
            if (!heap_)
                return;
            key_fn(object, "", heap_, static_cast<size_t>(n) + 1);
        }
        size_ = static_cast<size_t>(n);
    }
    ~prefix_dot() { free(heap_); }
    prefix_dot(const prefix_dot&) = delete;
    prefix_dot& operator=(const prefix_dot&) = delete;

    bool ok() const { return size_ != SIZE_MAX; }
    const char* c_str() const { return heap_ ? heap_ : local_; }
    size_t size() const { return size_; }

  private:
    char local_[128];
    char* heap_ = nullptr;
    size_t size_ = SIZE_MAX;
};

inline void free_actions(hm_action_t* a) {
    while (a) {
        hm_action_t* next = a->next;
        hm_action_free(a);
        a = next;
    }
}

// Finds the control named [name, name + len) among the array (exact comparison, in order).
inline hm_control_t* find_in(hm_darray* a, const char* name, size_t len) {
    for (int32_t i = 0; i < hm_darray_size(a); ++i) {
        hm_control_t* c = item_control(a, i);
        if (c->name && strlen(c->name) == len && strncmp(c->name, name, len) == 0)
            return c;
    }
    return nullptr;
}

// Removes the variables of a key list from find_for_prefix (the keys are copied first: removing
// a variable releases its key) and frees the list.
inline void remove_keys(hm_datamgr_t* dm, const char** keys, int32_t count) {
    std::vector<std::string> copies;
    for (int32_t i = 0; keys && i < count; ++i)
        copies.emplace_back(keys[i]);
    free(keys);
    for (const std::string& k : copies)
        dm->set_data(k.c_str(), nullptr, HM_DATA_POLICY_KEEP, nullptr);
}

}  // namespace hm_model_detail
