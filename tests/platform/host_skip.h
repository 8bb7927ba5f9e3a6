// Skipping a test for a facility the host truly lacks (root, network namespaces, a private mount).
// Every other missing precondition is a failure. scripts/test.sh lists these skips with their
// reasons after the run.
#pragma once

#include <gtest/gtest.h>

#define SKIP_HOST_LACKS(why) GTEST_SKIP() << "[ HOST LACKS ] " << why
