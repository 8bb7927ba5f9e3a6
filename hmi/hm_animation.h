// Animations: named sets of tasks that drive data keys from a start value to an end value along a
// tween at the animation's frame rate, and the "animate" plug-in that runs them.
#pragma once

#include <cstdint>

#include "hmi/hm_tween.h"

struct hm_application_t;
struct hm_darray;
struct hm_plugin_t;

enum hm_animation_task_kind_t : uint32_t {
    HM_ANIM_START = 0,
    HM_ANIM_STEP = 1,
    HM_ANIM_END = 2,
};

struct hm_animation_task_t {
    uint32_t kind;
    char* key;  // the data key to drive, written as a data reference
    char *from, *to, *todelta, *offset, *duration, *format, *rate;
    hm_tween_t* tween;  // resolved at first use
};

inline constexpr uint32_t HM_ANIM_AUTO_DESTROY = 1u;

struct hm_animation_t {
    char* name;  // first word: the key of the application's animation map
    int32_t fps;
    int32_t period;  // ms
    uint32_t expected;
    char* duration;
    char* iterations;
    hm_darray* tasks[3];  // hm_animation_task_t*, by kind
    uint32_t flags;
};

// name, duration and iterations become owned by the animation (heap texts or null).
hm_animation_t* hm_animation_create(hm_application_t* app, char* name, int32_t fps, char* duration,
                                    char* iterations, uint32_t flags);
hm_animation_task_t* hm_animation_task_create(hm_application_t* app, const char* key,
                                              uint32_t kind);
int hm_animation_add_task(hm_animation_t* animation, hm_animation_task_t* task);
void hm_animation_task_free(hm_animation_task_t* task);
void hm_animation_free(hm_animation_t* animation);

// The plug-in entry "animate".
int hme_plugin_animate(hm_plugin_t* descriptor);
