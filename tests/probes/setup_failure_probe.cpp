// A test program whose fixture set-up fails: the shared test main must end it with a non-zero
// status before gtest reports the fixture's test as skipped.
#include <gtest/gtest.h>

namespace {

struct BrokenSetUp : ::testing::Test {
    static void SetUpTestSuite() { FAIL() << "set-up broke on purpose"; }
};

TEST_F(BrokenSetUp, NeverRuns) {
    ADD_FAILURE() << "the test ran although its set-up failed";
}

}  // namespace
