// One run of the unit program on a unit root for a system test: started and waited for until
// its start-up finished, its log, its shell and board reached through the tools, its end.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/system/unit_process.h"

namespace unit_process {

// "rvt 0" with UNIT_ROOT set to the root (and env besides); its output goes where the test's
// goes. At the end it is stopped in order; should the test process die first, the leftovers
// watcher kills it.
class StartedUnit {
  public:
    explicit StartedUnit(const std::string& root, const std::vector<std::string>& env = {})
        : root_(root) {
        logStart_ = readLog(root).size();
        std::vector<std::string> e{"UNIT_ROOT=" + root};
        e.insert(e.end(), env.begin(), env.end());
        pid_ = spawn({DL_RVT_BINARY, "0"}, e).pid;
        if (pid_ <= 0)
            return;
        leftover_ = Leftovers::get().add("kill -9 " + std::to_string(pid_));
        int st = 0;
        if (waitStartup(pid_, root, logStart_, 60000, 20, &st)) {
            // Ended (and reaped) before its start-up finished.
            ended_ = true;
            status_ = st;
            pid_ = -1;
            Leftovers::get().drop(leftover_);
        }
    }
    ~StartedUnit() { stop(); }
    StartedUnit(const StartedUnit&) = delete;
    StartedUnit& operator=(const StartedUnit&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }

    // Orderly shutdown (SIGTERM gives the shutdown semaphore); the exit code, -1 when it was not
    // running or did not end in time.
    int stop() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        return waitEnd(30000);
    }
    // The end of a run that stops by itself, also of one that ended during its start-up: its
    // exit code; -1 when it did not end within limitMs (it is killed then) or never started.
    int waitEnd(int limitMs = 30000) {
        if (ended_)
            return exitCode(status_);
        if (pid_ <= 0)
            return -1;
        const int code = waitFor(pid_, limitMs);
        pid_ = -1;
        Leftovers::get().drop(leftover_);
        removeUnitObjects(root_);
        return code;
    }

    // This run's part of the log.
    std::string log() const {
        const std::string all = readLog(root_);
        return all.size() > logStart_ ? all.substr(logStart_) : std::string();
    }
    // Waits until this run's log holds text.
    bool waitLog(const std::string& text, int limitMs = 20000) const {
        return waitLogFrom(root_, pid_, logStart_, text, limitMs, 50);
    }

    // The shell client's output (args as a shell splits them; the client waits seconds for an
    // answer); *status its exit status.
    std::string shell(const std::string& args, int* status = nullptr, int seconds = 20) {
        return runCommand("UNIT_ROOT='" + root_ + "' '" + tool("rvtsh") + "' -a 0 -t " +
                              std::to_string(seconds) + " " + args,
                          status);
    }
    // Sets or reads the board's inputs with tools/board.
    std::string board(const std::string& args, int* status = nullptr) {
        return runCommand("'" + tool("board") + "' -r '" + root_ + "' " + args, status);
    }

  private:
    static std::string runCommand(const std::string& cmd, int* status) {
        int st = 0;
        const std::string out = run(cmd, &st);
        if (status != nullptr)
            *status = st;
        return out;
    }

    std::string root_;
    size_t logStart_ = 0;
    pid_t pid_ = -1;
    int leftover_ = 0;  // the kill of the unit should the test process die first
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace unit_process
