// What only tests call of the measurement gateway.
#pragma once

// Every list, consumer and request forgotten, PID table and stop flag reset.
void gw_resetForTest();
