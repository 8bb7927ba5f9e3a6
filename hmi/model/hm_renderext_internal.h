// What the render-extension mechanism and its built-in handlers share: storing a parsed argument
// and the sizes of a control and of an instance's box.
#pragma once

#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"

namespace hm_rext {

template <typename T>
inline void store(T* field, T value, hm_renderext_t* r) {
    if (*field != value) {
        *field = value;
        ++r->changes;
    }
}

inline int control_w(const hm_control_t* c) {
    return c->rect.x2 - c->rect.x1 + 1;
}
inline int control_h(const hm_control_t* c) {
    return c->rect.y2 - c->rect.y1 + 1;
}

inline int box_w(const hm_renderext_t* r, const hm_control_t* c) {
    return r->width == HM_REXT_FOLLOW ? control_w(c) : static_cast<int>(r->width);
}
inline int box_h(const hm_renderext_t* r, const hm_control_t* c) {
    return r->height == HM_REXT_FOLLOW ? control_h(c) : static_cast<int>(r->height);
}

}  // namespace hm_rext
