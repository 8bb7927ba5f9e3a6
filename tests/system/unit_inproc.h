// A unit of a UnitNet that is the test process itself: the process moves into the unit's
// namespace and runs the process's own start-up on a thread, so the test can call into the
// unit's modules directly. Only one such unit per test process.
#pragma once

#include <fcntl.h>
#include <sched.h>

#include <chrono>
#include <thread>

#include "app/startup.h"
#include "tests/platform/wait_until.h"
#include "tests/system/unit_net.h"

namespace unit_process {

// Threads made from now on live in unit i's namespace; false when it cannot be entered.
inline bool enterUnitNamespace(const UnitNet& net, int i, const NetUnit& u) {
    const int fd = open(("/var/run/netns/" + net.ns(i)).c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    setenv("UNIT_ROOT", u.root.c_str(), 1);
    setenv("UNIT_MQ_DEPTH_MAX", "128", 1);
    return entered;
}

// Runs until the end of the test, also when an assertion ends it early. On the host's network
// it gets a network of its own, as a started unit does (see prepareOwnNetwork).
struct InProcessUnit {
    explicit InProcessUnit(std::string r)
        : root(std::move(r)), moved(giveOwnNetwork(root, "0", 0)) {}
    InProcessUnit(const InProcessUnit&) = delete;
    InProcessUnit& operator=(const InProcessUnit&) = delete;
    ~InProcessUnit() {
        startPostrun();
        thread.join();
        removeUnitObjects(root);
        // This process may keep a socket of the unit open after its end (a real unit process
        // ends with it): a later unit of the root binds ports of its own.
        if (moved)
            renewOwnNetwork(root, "0");
    }
    // Whether the unit's start-up has ended within limitMs.
    bool startedWithin(int limitMs = 60000) const {
        return test_wait::waitUntil(
            [&] { return readLog(root).find("Startup rvt: took") != std::string::npos; },
            limitMs);
    }
    std::string root;
    bool moved;  // before the thread below starts the unit, which reads its parameters
    std::thread thread{[] {
        char name[] = "rvt";
        char app[] = "0";
        char* argv[] = {name, app, nullptr};
        rvt_main(2, argv);
    }};
};

using test_wait::waitUntil;

}  // namespace unit_process
