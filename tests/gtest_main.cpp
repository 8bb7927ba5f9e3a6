// The main of every test program: gtest's, with one rule added.
//
// When a fixture's SetUpTestSuite (or a TearDownTestSuite) fails, gtest goes on and reports the
// fixture's tests as skipped, and ctest counts a test whose output says "[  SKIPPED ]" as skipped
// whatever its exit status: a broken set-up would pass CI unnoticed. A failure outside any test
// therefore ends the program at once, with the failure already printed and a non-zero status.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

namespace {

class FailOutsideATest : public ::testing::EmptyTestEventListener {
    // Kept here: asking gtest for the current test inside OnTestPartResult would take the lock
    // that gtest holds while it reports the result.
    bool inTest_ = false;

    void OnTestStart(const ::testing::TestInfo&) override { inTest_ = true; }
    void OnTestEnd(const ::testing::TestInfo&) override { inTest_ = false; }
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed() || inTest_) {
            return;
        }
        std::fprintf(stdout,
                     "\nA test suite's set-up or tear-down failed (%s:%d): the program stops "
                     "here, its tests did not run.\n",
                     result.file_name() ? result.file_name() : "?", result.line_number());
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(1);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailOutsideATest);
    return RUN_ALL_TESTS();
}
