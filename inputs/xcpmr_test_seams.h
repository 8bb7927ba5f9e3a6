// Test seams of the XCP master: what only tests call.
#pragma once

// Tests: tasks ended, queues deleted, everything forgotten.
void xcpmr_resetForTest();
