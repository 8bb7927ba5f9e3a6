// Linked into every system test program: a unit that a test moved onto a network of its own
// (unit_process.h) and that still could not bind one of its ports fails the test that ran it,
// or, when its root outlived every test, the program at its end.
#include <gtest/gtest.h>

#include "tests/system/unit_process.h"

namespace {

void reportInTest(const std::string& line) {
    ADD_FAILURE() << "a unit on a network of its own could not bind its port: " << line;
}

class OwnPortsBound : public ::testing::Environment {
  public:
    void SetUp() override { unit_process::ownPortFailureReport = reportInTest; }
    void TearDown() override {
        unit_process::ownPortFailureReport = nullptr;
        for (const auto& line : unit_process::takeOwnPortFailures())
            reportInTest(line);
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new OwnPortsBound);

}  // namespace
