#include "hmi/hm_animation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hmi/hm_application.h"
#include "hmi/hm_darray.h"
#include "hmi/hme_log.h"

hm_animation_t* hm_animation_create(hm_application_t* app, char* name, int32_t fps, char* duration,
                                    char* iterations, uint32_t flags) {
    auto* a = static_cast<hm_animation_t*>(calloc(1, sizeof(hm_animation_t)));
    if (!a) {
        hme_app_log(app, 0, "Unable to allocate animation: name=%s errno=%d", name ? name : "",
                    errno);
        free(name);
        free(duration);
        free(iterations);
        return nullptr;
    }
    a->name = name;
    a->fps = fps < 1 ? 1 : fps;
    a->period = 1000 / a->fps;
    a->duration = duration;
    a->iterations = iterations;
    a->flags = flags;
    return a;
}

hm_animation_task_t* hm_animation_task_create(hm_application_t* app, const char* key,
                                              uint32_t kind) {
    auto* t = static_cast<hm_animation_task_t*>(calloc(1, sizeof(hm_animation_task_t)));
    char* copy = (t && key) ? strdup(key) : nullptr;
    if (!t || (key && !copy)) {
        hme_app_log(app, 0, "Unable to allocate animation task: key=%s errno=%d", key ? key : "",
                    errno);
        free(t);
        return nullptr;
    }
    t->kind = kind;
    t->key = copy;
    return t;
}

int hm_animation_add_task(hm_animation_t* a, hm_animation_task_t* t) {
    if (!a || !t || t->kind > HM_ANIM_END)
        return -1;
    hm_darray*& list = a->tasks[t->kind];
    if (!list)
        list = hm_darray_create(sizeof(hm_animation_task_t*), 2, nullptr);
    return list ? hm_darray_add(list, &t, -1) : -1;
}

void hm_animation_task_free(hm_animation_task_t* t) {
    if (!t)
        return;
    for (char* s : {t->key, t->from, t->to, t->todelta, t->offset, t->duration, t->format, t->rate})
        free(s);
    free(t);
}

void hm_animation_free(hm_animation_t* a) {
    if (!a)
        return;
    for (hm_darray* list : a->tasks) {
        for (int32_t i = 0; i < hm_darray_size(list); ++i)
            hm_animation_task_free(*static_cast<hm_animation_task_t**>(hm_darray_item(list, i)));
        hm_darray_free(list);
    }
    free(a->duration);
    free(a->iterations);
    free(a->name);
    free(a);
}
