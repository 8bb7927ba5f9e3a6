// The handler record and plug-in entry of a widget variant, written once over its layout and
// descriptor, and the copy and free of a state that owns what it built for itself.
#pragma once

#include <type_traits>

#include "display/display.h"
#include "display/widgets/widget.h"

struct hm_plugin_t;

namespace widget {

namespace detail {

// Calls op with the descriptor V first when it takes one.
template <const auto& V, auto Op, typename... A>
void call_with(A... a) {
    if constexpr (std::is_invocable_v<decltype(Op), decltype(V), A...>) {
        Op(V, a...);
    } else {
        Op(a...);
    }
}

// Calls op with the variant's descriptor V first when it takes one, else with its layout L
// first when it takes that, else with neither.
template <const auto& V, const Layout& L, auto Op, typename... A>
void call_op(A... a) {
    if constexpr (std::is_invocable_v<decltype(Op), decltype(V), A...>) {
        Op(V, a...);
    } else {
        call_with<L, Op>(a...);
    }
}

template <auto Op>
inline constexpr bool kGiven = !std::is_same_v<decltype(Op), std::nullptr_t>;

// What a state that needs no more than its layout does on copy and free.
template <typename State, const Layout& L>
void copy_plain(hm_renderext_t* dst, const hm_renderext_t* src) {
    copy_state(L, sizeof(State), dst, src);
}
template <const Layout& L>
void free_plain(hm_renderext_t* rext) {
    free_texts(L, rext->data);
}

}  // namespace detail

// The handler record of a variant of state State with attribute table args, parsed through
// layout L. Render, Copy and Free are the family's own; each takes the variant's descriptor V or
// the layout first when it needs one. Without Copy and Free the state owns no more than the
// layout's texts.
template <typename State, const Layout& L, const auto& V, auto Render, auto Copy = nullptr,
          auto Free = nullptr>
constexpr hm_renderext_handler_t widget_handler(const char* name, const hm_arg_desc_t* args) {
    hm_renderext_handler_t h{};
    h.name = name;
    h.size = sizeof(State);
    h.args = args;
    h.parse = [](uint32_t i, void* v, hm_renderext_t* r) { parse_row(L, i, v, r); };
    h.render = [](hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
        detail::call_op<V, L, Render>(rm, c, r);
    };
    h.realize = noop_op;
    h.unrealize = noop_op;
    if constexpr (detail::kGiven<Copy>) {
        h.copy = [](hm_renderext_t* d, const hm_renderext_t* s) {
            detail::call_op<V, L, Copy>(d, s);
        };
    } else {
        h.copy = detail::copy_plain<State, L>;
    }
    if constexpr (detail::kGiven<Free>) {
        h.free = [](hm_renderext_t* r) { detail::call_op<V, L, Free>(r); };
    } else {
        h.free = detail::free_plain<L>;
    }
    return h;
}

// The plug-in entry of a widget: its start cuts the attribute table (when it has a cut), does
// the family's own start work (Start, given V when it takes it: its images, for instance) and
// registers the handler; its stop does the family's own stop work (Stop) and restores the table.
template <const auto& V, const hm_renderext_handler_t& H, ArgCut* Cut, auto Start = nullptr,
          auto Stop = nullptr>
int widget_plugin(hm_plugin_t* d) {
    return fill_plugin(
        d, H.name,
        [](hm_application_t* app, const char*, void*) {
            if constexpr (Cut != nullptr) {
                Cut->apply(displayIsOptimizedBootEnabled() != 0);
            }
            if constexpr (detail::kGiven<Start>) {
                detail::call_with<V, Start>(app);
            }
            return register_handler(app, &H);
        },
        [](hm_application_t*, void*) {
            if constexpr (detail::kGiven<Stop>) {
                detail::call_with<V, Stop>();
            }
            if constexpr (Cut != nullptr) {
                Cut->restore();
            }
        });
}

// The copy of a state over the destination's, for a state that owns what it built for itself
// (a cache, a format): the destination's own goes first (Drop), and the copy starts without the
// source's (Detach clears those pointers in the copy).
template <typename State, auto Drop, auto Detach>
void copy_owning(const Layout& l, hm_renderext_t* dst, const hm_renderext_t* src) {
    if constexpr (detail::kGiven<Drop>) {
        if (dst->data != nullptr && src->data != nullptr && dst->data != src->data) {
            Drop(static_cast<State*>(dst->data));
        }
    }
    copy_state(l, sizeof(State), dst, src);
    if (dst->data != nullptr && dst->data != src->data) {
        Detach(static_cast<State*>(dst->data));
    }
}

// The free of such a state: what it built (Drop), then its texts.
template <typename State, auto Drop>
void free_owning(const Layout& l, hm_renderext_t* rext) {
    if (rext->data != nullptr) {
        Drop(static_cast<State*>(rext->data));
    }
    free_texts(l, rext->data);
}

}  // namespace widget
