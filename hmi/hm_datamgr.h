// The data manager: the engine's typed variables (one flat name space of keys), change
// listeners with batching, event bindings, and the data keys and references of model objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hmi/hm_managers.h"

class hm_datamgr_t;
using hm_data_listener_t = void (*)(hm_datamgr_t* dm, const char** keys, int32_t count, void* data);
using hm_data_miss_t = void (*)(hm_datamgr_t* dm, const char* key, void* data);
using hm_data_traverse_t = int (*)(const char* key, const char* format, void* value, void* data);
using hm_dealloc_t = void (*)(void*);
// Writes a value converted to the variable's format (one of the ten) into out (capacity
// bytes): the bytes written, or 0 when it cannot be converted so.
using hm_data_convert_t = int32_t (*)(const char* format, void* out, uint32_t capacity, void* data);

// Storage of a variable: owned value block, or external storage of somebody else.
inline constexpr int HM_DATA_EXTERNAL = 0;
inline constexpr int HM_DATA_OWNED = 1;
// set_data policies: caller keeps the block, heap free(), the given deallocator.
inline constexpr int HM_DATA_POLICY_KEEP = 0;
inline constexpr int HM_DATA_POLICY_FREE = 1;
inline constexpr int HM_DATA_POLICY_DEALLOC = 2;

class hm_datamgr_t : public hm_manager_t {
  public:
    hm_datamgr_t() : hm_manager_t(76) {}
    // Slot 1 init (application), slot 2 fini (empty).
    virtual int create_data_entry(const char* key, const char* format, int storage,
                                  void* external) = 0;                                         // 3
    virtual int set_data(const char* key, void* value, int policy, hm_dealloc_t dealloc) = 0;  // 4
    virtual const char* get_format(const char* key) = 0;                                       // 5
    // The value pointer (owned block or external storage): for the loop thread only; other
    // threads use copy_data.
    virtual void* get_data(const char* key, void* dflt) = 0;                       // 6
    virtual const char** find_for_prefix(const char* prefix, int32_t* count) = 0;  // 7
    virtual int get_type(const char* key) = 0;                                     // 8
    virtual void* get_validated_data(const char* key, void* dflt) = 0;             // 9
    virtual int add_listener(hm_data_listener_t cb, void* data) = 0;               // 10
    virtual void rem_listener(hm_data_listener_t cb, void* data) = 0;              // 11
    virtual void hold_listener() = 0;                                              // 12
    virtual void release_listener() = 0;                                           // 13
    virtual int32_t get_largest_key() = 0;                                         // 14
    virtual void traverse(hm_data_traverse_t cb, void* data) = 0;                  // 15
    virtual void get_metrics(int32_t* count, int32_t* capacity, int32_t* entry_size,
                             int32_t* pointer_size) = 0;                                    // 16
    virtual int bind_event(hm_application_t* app, const char* key, const char* event) = 0;  // 17
    virtual void add_miss_listener(hm_data_miss_t cb, void* data) = 0;                      // 18

    // A copy of the value (heap block of its size; a text with its NUL) and of its format,
    // taken under the manager's lock: safe from any thread. 0, or -1 when missing.
    virtual int copy_data(const char* key, void** value, char** format, uint32_t* size) = 0;

    // set_data of a value the caller converts to the variable's format during the one lookup,
    // into a block the manager keeps (owned variables) and reuses for the next value of the same
    // size; the change counts and notifies as a new block does. 0, 1 when convert gave no bytes
    // (nothing changed), -1 when the variable is missing (after the miss callback).
    virtual int set_in_place(const char* key, hm_data_convert_t convert, void* data) = 0;

    // Many variables about to go (a model being freed): while held, a removed variable is gone
    // at once for every caller, but the name space is closed up only when the last hold ends.
    virtual void hold_removals() = 0;
    virtual void release_removals() = 0;
};

hm_datamgr_t* hm_datamgr_create();

// Type index of a variable format, and the format string of a type index.
int hm_data_type_index(const char* format);
const char* hm_data_type_format(int index);

// Keys of model objects (snprintf rules; the length the key needs is returned).
int hm_create_app_data_key(const hm_application_t* app, const char* name, char* buf, size_t size);
int hm_create_screen_data_key(const void* screen, const char* name, char* buf, size_t size);
int hm_create_layer_data_key(const void* layer, const char* name, char* buf, size_t size);
int hm_create_layer_instance_data_key(const void* instance, const char* name, char* buf,
                                      size_t size);
int hm_create_control_data_key(const void* control, const char* name, char* buf, size_t size);

using hm_key_fn_t = int (*)(const void* object, const char* name, char* buf, size_t size);

// The key in buf when it fits, else in a new heap block (free it when it is not buf).
char* hm_alloc_app_data_key(const hm_application_t* app, const char* name, char* buf, size_t size);
char* hm_alloc_screen_data_key(const void* screen, const char* name, char* buf, size_t size);
char* hm_alloc_layer_data_key(const void* layer, const char* name, char* buf, size_t size);
char* hm_alloc_control_data_key(const void* control, const char* name, char* buf, size_t size);

int hm_set_model_data(hm_datamgr_t* dm, const void* object, const char* name, void* value,
                      int owned, hm_key_fn_t key_fn);
void* hm_get_model_data(hm_datamgr_t* dm, hm_application_t* app, const void* object,
                        const char* name, hm_key_fn_t key_fn);
int hm_set_app_data(hm_application_t* app, const char* name, void* value, int owned);
int hm_set_screen_data(hm_application_t* app, const void* screen, const char* name, void* value,
                       int owned);
int hm_set_layer_data(hm_application_t* app, const void* layer, const char* name, void* value,
                      int owned);
int hm_set_control_data(hm_application_t* app, const void* control, const char* name, void* value,
                        int owned);
void* hm_get_app_data(hm_application_t* app, const char* name);
void* hm_get_screen_data(hm_application_t* app, const void* screen, const char* name);
void* hm_get_layer_data(hm_application_t* app, const void* layer, const char* name);
void* hm_get_control_data(hm_application_t* app, const void* control, const char* name);
int hm_dmgr_set_object_attr_int(hm_datamgr_t* dm, const void* object, const char* name,
                                int32_t value);

// The key a data reference names (new heap string), or text itself when it is no resolvable
// reference. object and layer may be null.
char* resolve_data_key(hm_application_t* app, const void* object, const void* layer,
                       const char* text);
// Follows references through stored texts; returns the final text; last_key (heap) optional.
const char* redirect_data_key(hm_application_t* app, const void* object, const void* layer,
                              const char* text, char** last_key);
// Value of the variable text references (or names) in format: 1 when *value is a converted heap
// copy, 0 otherwise (*value null when there is no such variable).
int coerce_data_key_into_formatted_value(hm_application_t* app, const void* object,
                                         const char* format, const char* text, void** value,
                                         char** key);
