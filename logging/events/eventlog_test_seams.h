// The event logging service for tests: a fresh start and the count of queued events.
#pragma once

// The state of the service and the application names as at process start.
void eventlogging_resetForTest();
int eventlogging_queuedForTest();
