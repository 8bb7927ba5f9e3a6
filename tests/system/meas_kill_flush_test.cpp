// What a kill -9 leaves of a unit logging its default configuration: the clock block at 10 ms and
// the date block at 1 s (config/default/cfg/m01.xml). Three units on roots of their own are
// started together and killed 5 s, 30 s and 65 s after all their blocks run. Each time the files on
// "meas:", read back by tools/measdump.py, hold every record of both blocks up to a bounded age
// before the kill: a slow block waits in memory only until the once-a-second flush check finds
// its frame a second old, never until 64 records have collected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/frame/command_output.h"
#include "tests/system/meas_unit_files.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

using meas_unit::kTicksPerSecond;

// The blocks of the default configuration: file block id, name, period in ticks.
struct BlockSpec {
    int id;
    const char* name;
    int64_t period;
};
constexpr BlockSpec kBlocks[] = {{1, "Clock (10 ms)", 100}, {2, "Date (1 s)", kTicksPerSecond}};

// How old a record may be at the kill and still not be in the files: it waits for its raster's
// drain (one period), in its frame until the flush check (run once every 1000 passes of the 1 ms
// measurement raster) finds the frame a second old, and then for the writer's flush of data
// older than half a second; half a second more for a loaded host. pace (1 or more) is how much
// slower than their periods the rasters ran: on a host without enough CPU the raster passes come
// further apart, and the drain and the flush check with them.
int64_t allowedAge(const BlockSpec& b, double pace) {
    return static_cast<int64_t>(pace * static_cast<double>(b.period + kTicksPerSecond)) +
           kTicksPerSecond + kTicksPerSecond / 2 + kTicksPerSecond / 2;
}

// How much slower than its period the 10 ms block was sampled (median step), at least 1.
double paceOf(const std::vector<meas_unit::Record>& all) {
    std::vector<int64_t> ts = meas_unit::blockStamps(all, kBlocks[0].id);
    std::vector<int64_t> steps;
    for (size_t i = 1; i < ts.size(); ++i) {
        steps.push_back(ts[i] - ts[i - 1]);
    }
    if (steps.empty()) {
        return 1;
    }
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return std::max(
        1.0, static_cast<double>(steps[steps.size() / 2]) / static_cast<double>(kBlocks[0].period));
}

// One unit: its root, its process, and the measurement time it had at the kill.
struct Unit {
    int killAfterS;
    std::unique_ptr<TempRoot> temp;
    std::unique_ptr<Proc> proc;  // the unit, its output kept as far as a failure message needs it
    int64_t startedHost = 0;
    int64_t loggingSince = 0;  // when it was seen logging every block (host ticks), 0 before
    meas_unit::LogClock clock;
    int64_t firstTs = -1;  // "starting measurement m01 with timestamp: N"
    // Unit time (ticks) at which the gateway reported every list of the unit running: from then
    // on each block samples. -1 before.
    int64_t runningTs = -1;
    bool logging = false;
    bool killed = false;
    int64_t killTs = 0;

    // Reads the lines added to the log since the last look.
    void look() {
        clock.look(readLog(temp->root), [this](const std::string& line) {
            const std::string start = "starting measurement m01 with timestamp: ";
            const size_t at = line.find(start);
            if (at != std::string::npos && firstTs < 0) {
                firstTs = std::stoll(line.substr(at + start.size()));
            }
            if (line.find("New measurement started") != std::string::npos) {
                logging = true;
            }
            unsigned prio = 0, ms = 0;
            if (runningTs < 0 &&
                line.find("Measurement for PID 0x1 is set up and running") != std::string::npos &&
                std::sscanf(line.c_str(), "%u %u ", &prio, &ms) == 2) {
                runningTs = static_cast<int64_t>(ms) * 10;
            }
        });
    }
};

// What is wrong with the records of one block against the kill, or "".
std::string checkBlock(const BlockSpec& b, const Unit& u, const std::vector<meas_unit::Record>& all,
                       double pace, std::string* figures) {
    const std::vector<int64_t> ts = meas_unit::blockStamps(all, b.id);
    const int64_t required = u.killTs - allowedAge(b, pace);
    const auto step = static_cast<int64_t>(pace * static_cast<double>(b.period));
    char f[200];
    std::snprintf(f, sizeof f, "%s: %zu records, newest %.2f s before the kill; ", b.name,
                  ts.size(), ts.empty() ? 0.0 : double(u.killTs - ts.back()) / kTicksPerSecond);
    *figures += f;
    // On a loaded host the samples of a raster come late, some tens of ms apart; a lost frame
    // leaves a longer hole.
    const int64_t hole =
        std::max<int64_t>(3 * step, static_cast<int64_t>(pace * kTicksPerSecond / 2));
    // Each block samples from the moment its list runs: the last list reported running.
    const int64_t start = std::max(u.firstTs, u.runningTs);
    if (ts.empty()) {
        return required > start + hole ? std::string(b.name) + ": no record in the files" : "";
    }
    if (ts.front() > start + hole) {
        return std::string(b.name) + ": the first record " + std::to_string(ts.front()) +
               " is late against the start " + std::to_string(start);
    }
    for (size_t i = 1; i < ts.size(); ++i) {
        if (ts[i] - ts[i - 1] > hole) {
            return std::string(b.name) + ": records between " + std::to_string(ts[i - 1]) +
                   " and " + std::to_string(ts[i]) + " are missing";
        }
    }
    // Nothing older than the allowed age is missing: the newest record stored is no further
    // before that point than the distance to the next sample (one and a half periods when
    // late).
    if (ts.back() < required - 3 * step / 2) {
        return std::string(b.name) + ": the newest record " + std::to_string(ts.back()) +
               " is older than the allowed " + std::to_string(required) + " (kill at " +
               std::to_string(u.killTs) + ")";
    }
    // The estimate of the kill's time stamp is not behind the records by more than the log's
    // drain can explain.
    if (ts.back() > u.killTs + 1000) {
        return std::string(b.name) + ": a record " + std::to_string(ts.back()) +
               " after the estimated kill " + std::to_string(u.killTs);
    }
    return "";
}

TEST(MeasKillFlush, RecordsOlderThanTheFlushAgeSurviveAKill) {
    std::vector<Unit> units;
    for (int s : {5, 30, 65}) {
        Unit u;
        u.killAfterS = s;
        u.temp = std::make_unique<TempRoot>("dl_measkill" + std::to_string(s));
        units.push_back(std::move(u));
    }
    for (size_t i = 0; i < units.size(); ++i) {
        Unit& u = units[i];
        // Each unit as a user of its own: the queues of one unit do not count against the
        // budget of another or of other tests.
        SpawnExtras extras;
        extras.uid = isolatedUid() == 0 ? 0 : isolatedUid() + static_cast<uid_t>(i);
        chownTree(u.temp->parent, extras.uid);
        u.proc = std::make_unique<Proc>(
            std::vector<std::string>{DL_RVT_BINARY, "0"},
            std::vector<std::string>{"UNIT_ROOT=" + u.temp->root, "UNIT_TSYN_STATE=3"}, extras);
        ASSERT_GT(u.proc->pid(), 0);
        u.startedHost = meas_unit::hostTicks();
    }
    auto killAll = [&] {
        for (Unit& u : units) {
            if (!u.killed) {
                u.proc->killNow(60000);
                u.killed = true;
            }
        }
    };
    // One loop looks after all three until the last is killed.
    std::string failure;
    while (failure.empty() &&
           std::any_of(units.begin(), units.end(), [](const Unit& u) { return !u.killed; })) {
        for (Unit& u : units) {
            if (u.killed) {
                continue;
            }
            u.look();
            // The output is kept only as far as a failure message needs it.
            u.proc->readNow(4000);
            if (const std::optional<int> end = u.proc->ended()) {
                const int st = *end;
                u.killed = true;
                const std::string log = readLog(u.temp->root);
                failure =
                    "the unit of the " + std::to_string(u.killAfterS) +
                    " s kill ended by itself (status " + std::to_string(exitCode(st)) +
                    "); its log ends: " + log.substr(log.size() > 3000 ? log.size() - 3000 : 0) +
                    "\nits output ends: " + u.proc->output();
                break;
            }
            const int64_t now = meas_unit::hostTicks();
            if (u.loggingSince == 0 && u.logging && u.firstTs >= 0 && u.runningTs >= 0 &&
                u.clock.known()) {
                u.loggingSince = now;
            }
            if (u.loggingSince == 0 && now - u.startedHost >= 60 * kTicksPerSecond) {
                failure = "the unit of the " + std::to_string(u.killAfterS) +
                          " s kill has not started logging: " + readLog(u.temp->root);
                break;
            }
            if (u.loggingSince != 0 && now - u.loggingSince >= u.killAfterS * kTicksPerSecond) {
                const int64_t at = meas_unit::hostTicks();
                const std::optional<int> st = u.proc->killNow(60000);
                u.killed = true;
                u.killTs = u.clock.unitTicksAt(at);
                if (!st || !WIFSIGNALED(*st) || WTERMSIG(*st) != SIGKILL) {
                    failure = "the kill of " + std::to_string(u.killAfterS) + " s did not end it";
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killAll();
    ASSERT_EQ(failure, "");
    for (const Unit& u : units) {
        SCOPED_TRACE("kill after " + std::to_string(u.killAfterS) + " s");
        std::string report;
        const std::vector<meas_unit::Record> records = meas_unit::readRecords(
            DL_SOURCE_DIR "/tools/measdump.py", u.temp->root + "/meas", &report);
        const double pace = paceOf(records);
        char p[64];
        std::snprintf(p, sizeof p, "rasters %.2f times their periods apart; ", pace);
        std::string figures = p;
        for (const BlockSpec& b : kBlocks) {
            EXPECT_EQ(checkBlock(b, u, records, pace, &figures), "") << report;
        }
        std::printf("kill after %d s (unit time %.2f s): %s files: %s\n", u.killAfterS,
                    double(u.killTs) / kTicksPerSecond, figures.c_str(), report.c_str());
    }
}

}  // namespace
