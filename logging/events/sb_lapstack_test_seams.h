// The lap stack for tests: the ring in memory and a fresh start of the process.
#pragma once

#include "logging/events/sb_lapstack.h"

const tLapStack& sb_lapstack_current();
void sb_lapstack_resetForTest();
