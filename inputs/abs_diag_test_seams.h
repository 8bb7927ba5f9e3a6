// Test seams of the ABS unit interface: what only tests call.
#pragma once

// Forgets the set-up and every state (tests).
void absdiag_resetForTest();
// Client state (tests): 0 not connected .. 6.
int absq9_diag_state();
