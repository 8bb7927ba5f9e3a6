// Test seams of the CAN access layer: what only tests call.
#pragma once

// Tests: the tables forgotten and the queue closed, as before RtpManUsrCan_Init.
void can_resetForTest();
