// What only tests call of the network debug channels.
#pragma once

// Back to the power-on state.
void vqscom_dbg_resetForTest();
