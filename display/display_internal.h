// The display module's state shared by its files: the one display and the lock every use of it
// from outside the display task holds.
#pragma once

#include <mutex>

class Display;

namespace display_internal {

// disp is read by other tasks (display control, the shell) while the display task may delete
// it: every use from outside and every change holds dispLock.
extern std::mutex dispLock;
extern Display* disp;

}  // namespace display_internal
