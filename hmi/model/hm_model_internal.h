// What the model's files share: model variables bound to fields of model objects.
#pragma once

#include <cstddef>

class hm_datamgr_t;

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
