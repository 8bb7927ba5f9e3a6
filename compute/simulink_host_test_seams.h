// Test seams of the simulink host: what only tests call.
#pragma once

// Forgets every wired partition.
void simulink_reset();
