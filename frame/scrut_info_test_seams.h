// Test seams of the scrutiny information: what only tests call.
#pragma once

// Forgets every exclusion.
void seramTamperProofReset();
