// Test seams of the CCP master: what only tests call.
#pragma once

// Tests: tasks ended, queues deleted, everything forgotten.
void ccpmr_resetForTest();
