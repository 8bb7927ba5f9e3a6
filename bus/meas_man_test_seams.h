// What only tests call of the measurement manager.
#pragma once

// Forgets all lists and the offline-data state (lists are freed).
void meas_man_resetForTest();
