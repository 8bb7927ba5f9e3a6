// Logging blocks at run time end to end: samples of the own signal page through the gateway and
// the FIFOs into files, fragments by time, a pretrigger that writes the history before its
// condition, and the recording-rate variables; every file decoded by tools/measdump.py.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "logging/meas_app_drive.h"
#include "logging/store/store_action.h"

#include "tests/logging/meas_app_fixture.h"
#include "tests/logging/meas_file_names.h"

namespace measapp {
namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t o) {
    return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) |
           b[o + 3];
}

// The 4-byte value of every record of block 1, file by file.
std::vector<std::vector<uint32_t>> valuesPerFile() {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& f : driveFiles("meas:")) {
        std::vector<uint32_t> v;
        for (const auto& r : fileRecords(driveFolder("meas:") + "/" + f)) {
            if (r.block == 1) {
                v.push_back(be32(r.bytes, 4));
            }
        }
        out.push_back(v);
    }
    return out;
}

TEST_F(MeasAppTest, FragmentsByTimeLoseNoRecordAtTheBoundaries) {
    cal_FILEFRAGMENTATION_TIME() = 2;
    writeCfg("m01.xml", config(1, 0, block(0, "R10ms", {CELL0}, 4)));
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    for (uint32_t v = 1; v <= 700; ++v) {
        setCell(CELL0, v, 4);
        tick(10);
    }
    // The samples stored and the lists started, as the signal page shows them.
    EXPECT_GE(cal_meas_cnt_ecu(), 600u);
    EXPECT_EQ(cal_meas_cnt_ecu(), meas_cnt_ecu);
    EXPECT_EQ(cal_meas_cnt_m01request(), 1u);
    EXPECT_EQ(cal_meas_cnt_m01reply(), 1u);
    // ... and the state a tool measures by name: running, the slot without global conditions.
    EXPECT_EQ(cal_meas_app_running(), 1u);
    EXPECT_EQ(cal_meas_app_startreq(), 0u);
    EXPECT_EQ(cal_meas_globcond_m01(), 1u);
    EXPECT_EQ(cal_meas_fileCnt_part1(), meas_fileCnt_part1);
    stopAndRead();
    EXPECT_TRUE(logged("meas_app: Fragmentation because of time (2 s)"));
    const auto files = valuesPerFile();
    ASSERT_GE(files.size(), 3u);
    // Oldest file first; together they hold every value once, in order.
    std::vector<uint32_t> all;
    for (const auto& f : files) {
        EXPECT_FALSE(f.empty());
        all.insert(all.end(), f.begin(), f.end());
    }
    uint32_t expect = all.empty() ? 0 : all.front();
    for (uint32_t v : all) {
        if (v == 700 && expect == 701) {
            continue;  // the cell keeps its last value after feeding ends
        }
        EXPECT_EQ(v, expect);
        expect = v + 1;
    }
    EXPECT_EQ(expect, 701u);
    // A fragment header carries the fragment counter.
    const auto names = driveFiles("meas:");
    const std::string dump = measdump(driveFolder("meas:") + "/" + names[1]);
    EXPECT_NE(dump.find("fragment 2"), std::string::npos) << dump;
}

TEST_F(MeasAppTest, PretriggerFileStartsTwoSecondsBeforeTheCondition) {
    const std::string cond =
        "<Condition adr=\"" + adr(CELL0 + 16) + "\" idx=\"0\" size=\"1\" pretrigger=\"0\"/>";
    writeCfg("m01.xml", config(1, 1, block(0, "R10ms", {CELL0}, 4) + cond,
                               "<GlobStartCond idx=\"0\"/><PreTriggerTime time=\"2.0\"/>"));
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    ASSERT_NE(meas[0].config, nullptr);
    EXPECT_FLOAT_EQ(meas[0].config->pretrigger_time, 2.0f);
    uint32_t v = 0;
    for (; v < 500; ++v) {  // 5 s with the condition false
        setCell(CELL0, v, 4);
        tick(10);
    }
    // The pretrigger's load as the signal page shows it: a history held, its peak at least as
    // large, the sizes in per cent of 512 KiB.
    EXPECT_GT(cal_meas_pretrig_buf_cnt_ecu(), 0u);
    EXPECT_GE(cal_meas_pretrig_buf_cnt_ecu_max(), cal_meas_pretrig_buf_cnt_ecu());
    EXPECT_EQ(cal_meas_pretrig_buf_cnt_ecu_max(), meas_app_bufvars[0].pretrig_cnt_max);
    EXPECT_EQ(cal_meas_pretrig_buf_size_ecu(), meas_app_bufvars[0].pretrig_size);
    EXPECT_GE(cal_meas_pretrig_buf_size_ecu_max(), cal_meas_pretrig_buf_size_ecu());
    EXPECT_EQ(cal_meas_backend_buf_size_ecu_max(), meas_app_bufvars[0].backend_size_max);
    EXPECT_EQ(cal_meas_pretrig_buf_cnt_fde_max(), 0u);  // slot 2 has no measurement
    const uint32_t triggerTs = time_getTimestamp();
    setCell(CELL0 + 16, 1, 1);
    for (; v < 800; ++v) {
        setCell(CELL0, v, 4);
        tick(10);
    }
    EXPECT_EQ(meas_app_getMeasStopped(0), 0);
    const auto recs = stopAndRead();
    ASSERT_FALSE(recs.empty());
    // The history of 2 s before the condition is in the file: the pretrigger keeps whole frames
    // (64 records of the block), so the file may begin up to one frame earlier.
    const int64_t before = static_cast<int64_t>(triggerTs) - static_cast<int64_t>(recs[0].ts);
    EXPECT_GE(before, 20000 - 100);
    EXPECT_LE(before, 20000 + 64 * 100 + 100);
    // Nothing of the first 2.5 s, then every value up to the end.
    EXPECT_GE(be32(recs[0].bytes, 4), 300u - 65);
    for (size_t k = 1; k < recs.size(); ++k) {
        const uint32_t a = be32(recs[k - 1].bytes, 4), b = be32(recs[k].bytes, 4);
        EXPECT_TRUE(b == a + 1 || (a == 799 && b == 799)) << k;
    }
    EXPECT_EQ(be32(recs.back().bytes, 4), 799u);
}

TEST_F(MeasAppTest, RecordingRatesFollowTheByteCounters) {
    struct Case {
        uint32_t raw, packed;
        uint8_t compression;
        uint16_t rate;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 0}, {1000, 0, 0, 19}, {1000, 500, 20, 19}, {100000, 100, 255, 1953}};
    for (const auto& c : cases) {
        cycling = false;
        meas_data_size_m01_uncompressed = c.raw;
        meas_data_size_m01_compressed = c.packed;
        meas_app_calc_recording_rates();
        EXPECT_EQ(meas_rec_compression[0], c.compression) << c.raw << "/" << c.packed;
        EXPECT_EQ(meas_rec_rate[0], c.rate) << c.raw;
        EXPECT_EQ(cal_meas_compression_m01(), c.compression);  // as the signal page shows them
        EXPECT_EQ(cal_meas_rate_m01(), c.rate);
        EXPECT_EQ(meas_data_size_m01_uncompressed, 0u);
        EXPECT_EQ(meas_data_size_m01_compressed, 0u);
    }
    cycling = true;
}

}  // namespace
}  // namespace measapp

namespace measapp {
namespace {

std::vector<uint8_t> fileBytes(const char* drive, const std::string& name) {
    std::ifstream in(driveFolder(drive) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The copy of the closed file runs on the unit's own copy task.
void useTheCopyTask() {
    measure::store::copyFileTask = [](uint16_t outing, uint16_t lap, uint16_t absLap,
                                      uint16_t fragment, int measIdx, char* drive, uint32_t owned) {
        meas_app_copyFileTask(outing, lap, absLap, fragment, static_cast<uint8_t>(measIdx), drive,
                              0);
        if (owned != 0) {
            delete[] drive;
        }
    };
}

// How soon a fragment follows depends on the writers' tasks: it is waited for.
std::vector<std::string> tickUntilFiles(size_t n) {
    for (int i = 0; i < 15000 && driveFiles("meas:").size() < n; i += 100) {
        tick(100);
    }
    return driveFiles("meas:");
}

// The copy starts five seconds after the insertion was seen, on a task of its own: its end is
// waited for, not assumed within a number of ticks.
void tickUntilLogged(const char* text, int count) {
    for (int i = 0; i < 10000 && loggedCount(text) < count; i += 100) {
        tick(100);
    }
}

TEST_F(MeasAppTest, UsbInsertionFragmentsAndCopiesTheClosedFileButNotAtTheFirstInsertion) {
    useTheCopyTask();
    writeCfg("m01.xml", config(1, 0, block(0, "R10ms", {CELL0}, 4)));
    allowStart();
    meas_app_reinitreq = 1;
    // The stick present from the start becomes usable after its settling time: a fragment, no
    // copy.
    const auto first = tickUntilFiles(2);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_FALSE(logged("meas_app_copyLastFile()"));
    // Pulled while a file is written, then inserted again: that file ends and is copied.
    kernelDriveSetMounted("usb_meas:", false);
    tick(1500);
    const std::string away = driveFiles("meas:").back();
    kernelDriveSetMounted("usb_meas:", true);
    EXPECT_EQ(tickUntilFiles(3).size(), 3u);
    stopAndRead();
    const char* const copied = "meas_app_copyLastFile() copy success";
    tickUntilLogged(copied, 1);
    EXPECT_EQ(loggedCount(copied), 1);  // the one of the second insertion
    const std::vector<uint8_t> original = fileBytes("meas:", away);
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(fileBytes("usb_meas:", away), original) << away;
}

// The first-insertion mark belongs to the process, not to one logging run: after a stop and a
// start the stick pulled and inserted again still gets the file it missed, and the cut copy its
// pull left is replaced by the whole file and closed.
TEST_F(MeasAppTest, AfterALoggingRestartAReinsertedStickGetsTheFileItMissed) {
    useTheCopyTask();
    writeCfg("m01.xml", config(1, 0, block(0, "R10ms", {CELL0}, 4)));
    allowStart();
    meas_app_reinitreq = 1;
    ASSERT_EQ(tickUntilFiles(2).size(), 2u);  // the stick present from the start: no copy
    meas_app_stopreq = 1;
    for (int i = 0; i < 5000 && (meas_app_running == 1 || meas_app_stopreq == 1); ++i) {
        tick();
    }
    ASSERT_EQ(meas_app_running, 0);
    tick(3500);
    meas_app_startreq = 1;
    const size_t before = driveFiles("meas:").size();
    tick(1500);
    ASSERT_EQ(meas_app_running, 1);
    ASSERT_EQ(tickUntilFiles(before + 1).size(), before + 1);
    tick(1000);
    // Pulled while that file is written, inserted again: that file ends and is copied.
    kernelDriveSetMounted("usb_meas:", false);
    tick(1500);
    const std::string away = driveFiles("meas:").back();
    kernelDriveSetMounted("usb_meas:", true);
    EXPECT_EQ(tickUntilFiles(before + 2).size(), before + 2);
    stopAndRead();
    const char* const copied = "meas_app_copyLastFile() copy success";
    tickUntilLogged(copied, 1);
    EXPECT_EQ(loggedCount(copied), 1);
    const std::vector<uint8_t> original = fileBytes("meas:", away);
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(fileBytes("usb_meas:", away), original) << away;
    struct stat st {};
    ASSERT_EQ(stat((driveFolder("usb_meas:") + "/" + away).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << away;  // closed
    // Every file of both drives carries the counters of its name in its header.
    for (const char* d : {"meas:", "usb_meas:"}) {
        for (const auto& f : driveFiles(d)) {
            EXPECT_EQ(measNameOfHeader(measdump(driveFolder(d) + "/" + f)), f) << d;
        }
    }
}

}  // namespace
}  // namespace measapp
