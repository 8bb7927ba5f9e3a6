// The display module for tests: a display built by the test becomes the module's display, as
// the display task makes the one it built (null: none).
#pragma once

class Display;

void display_testInstall(Display* d);
