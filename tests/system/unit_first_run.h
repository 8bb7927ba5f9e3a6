// A test fixture on a unit root of its own that the unit program has run on once before each
// test: the first run's log must show that it got as far as the fixture needs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/system/unit_process.h"

namespace unit_process {

class UnitFirstRun : public ::testing::Test {
  protected:
    // tempName names the temporary folder; run is how the test runs the unit; reached is the
    // text the first run's log must hold.
    UnitFirstRun(const char* tempName, ProcessRun (*run)(const std::string&), const char* reached)
        : temp(tempName), root(temp.root), run_(run), reached_(reached) {}
    void SetUp() override {
        first = run_(root);
        ASSERT_NE(first.log.find(reached_), std::string::npos) << first.log;
    }
    const TempRoot temp;
    const std::string root;
    ProcessRun first;

  private:
    ProcessRun (*run_)(const std::string&);
    std::string reached_;
};

}  // namespace unit_process
