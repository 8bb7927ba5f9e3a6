// The controller supervision for tests: a fresh start and the lock of its checks.
#pragma once

#include "logging/events/sblk.h"

#include <mutex>

void sblk_resetForTest();
// The check lock (tests hold it to find the checks busy).
std::mutex& sblk_checkLockForTest();
// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const SblkPeers& sblk_peers();
