// Test seams of the measurement address conversion: what only tests call.
#pragma once

// Forgets every registered table.
void convResetTables();
