// The engine's screen manager: knows the screen shown, attaches its layer instances to the
// render manager and runs the render pass when "hme.redraw" is dispatched. Any change that needs
// drawing posts that event once (hm_screen_post_redraw), so a burst of changes costs one pass.
#pragma once

#include "hmi/hm_managers.h"

hm_screenmgr_t* hm_screenmgr_create();
// Queues "hme.redraw" unless one is already waiting.
void hm_screen_post_redraw(hm_screenmgr_t* sm);
