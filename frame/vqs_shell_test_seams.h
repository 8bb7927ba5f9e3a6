// Test seams of vqs_shell: what only tests call.
#pragma once

#include "frame/vqs_shell.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const VqsShellPeers& vqs_shell_peers();
