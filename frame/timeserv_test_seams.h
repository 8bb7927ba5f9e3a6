// The time service for tests: back to its power-on state.
#pragma once

void timeserv_resetForTest();
