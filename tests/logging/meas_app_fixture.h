// Test fixture of the logging application in one process on virtual time: the real measurement
// bus (own PID), the real FIFOs and lap counters, signal-page cells as the channels of the own
// process, and a recording file store. The driver plays the measurement rasters: the server's
// copy and the gateway's delivery of each due raster, the 10 ms condition evaluation, then the
// main cycle and the drains of "rMeas".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bus/gw_meas.h"
#include "bus/gw_meas_test_seams.h"
#include "bus/meas_man.h"
#include "bus/meas_man_test_seams.h"
#include "compute/lapoutfra.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/time_base.h"
#include "logging/cfg_system.h"
#include "logging/meas_app.h"
#include "logging/meas_fifo.h"
#include "logging/meas_led_internal.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/store_action.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel_board.h"
#include "tests/bus/meas_bus_fixture.h"
#include "tests/frame/command_output.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/logging/meas_raster_pass.h"

namespace measapp {

using measbus::OWN;

// Signal-page cells that play the channels of the own process.
inline constexpr uint32_t CELL0 = 0x41910;

inline void setCell(uint32_t ofs, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) {
        seramArea[ofs + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// One record of a measurement file as tools/measdump.py decodes it.
struct StoredRecord {
    int block;  // block id (the configuration's block index + 1)
    uint32_t ts;
    std::vector<uint8_t> bytes;  // time stamp and items
};
struct PeerLog {
    bool sbBusy = false;
    std::vector<uint32_t> loggersDeleted;
    uint32_t nextLogger = 0x100;
};
inline PeerLog peerLog;
inline uint32_t ledBits = 0;

inline void installPeers() {
    MeasAppSbPeers s;
    s.sb_in_progress = [] { return peerLog.sbBusy; };
    s.eventLoggerInit = [](int, MeasPreTrigHandle) { return ++peerLog.nextLogger; };
    s.eventLoggerDelete = [](uint32_t h) { peerLog.loggersDeleted.push_back(h); };
    meas_app_setSbPeers(s);
    MeasAppStorePeers sp{};
    meas_app_fillStorePeers(sp);
    MeasAppStore_setPeers(sp);
    MeasLedPeers l{};
    l.meas_led_set_status = [](uint32_t b) { ledBits |= b; };
    l.meas_led_clr_status = [](uint32_t b) { ledBits &= ~b; };
    meas_led_setPeers(l);
}

// The files of a drive folder, sorted by name.
inline std::vector<std::string> driveFiles(const char* drive) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(driveFolder(drive), ec)) {
        if (e.is_regular_file()) {
            out.push_back(e.path().filename().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string measdump(const std::string& hostPath, const std::string& args = "") {
    return runCommandOutput("python3 " DL_SOURCE_DIR "/tools/measdump.py " + hostPath + " " + args +
                            " 2>&1");
}

// Every record of one file, decoded by tools/measdump.py.
inline std::vector<StoredRecord> fileRecords(const std::string& hostPath) {
    std::vector<StoredRecord> out;
    std::istringstream in(measdump(hostPath, "--records"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        StoredRecord r{};
        std::string hex;
        if (!(l >> r.block >> r.ts >> hex)) {
            continue;
        }
        for (size_t k = 0; k + 1 < hex.size(); k += 2) {
            r.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(k, 2), nullptr, 16)));
        }
        out.push_back(r);
    }
    return out;
}

// One millisecond of the unit's rasters, as the task "rMeas" runs it.
inline void cycle() {
    measRasterPass(time_getTimestamp() / 10, true);
}

inline std::atomic<bool> cycling{false};

inline void startRasterTask() {
    static const bool started = [] {
        taskSpawn("rMeas", 132, 0, 65536, [] {
            for (;;) {
                taskDelay(1);
                if (cycling.load()) {
                    cycle();
                }
            }
        });
        return true;
    }();
    (void)started;
}

// n milliseconds of the unit.
inline void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
        vtAdvance(1);
        if (time_getTimestamp() % 200 == 0) {
            loggedSoFar();  // read as it comes, so that the log queue never fills
        }
    }
    measbus::settle();
}

inline void writeCfg(const std::string& name, const std::string& text) {
    std::ofstream(driveFolder("cfg:") + "/" + name) << text;
}

// A configuration of one or more blocks; adr of the own PID.
inline std::string adr(uint32_t cell) {
    char b[16];
    snprintf(b, sizeof b, "%02X%06X", OWN, cell & 0xFFFFFF);
    return b;
}

inline std::string block(int idx, const char* raster, const std::vector<uint32_t>& cells, int size,
                         const char* extra = "") {
    std::string s = "<Block name=\"B" + std::to_string(idx) + "\" idx=\"" + std::to_string(idx) +
                    "\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" Raster=\"" + raster + "\" " +
                    extra + ">";
    s += "<CopySeq align=\"" + std::to_string(size) + "\" size=\"" + std::to_string(size) +
         "\" num=\"" + std::to_string(cells.size()) + "\" idx=\"0\">";
    for (size_t k = 0; k < cells.size(); ++k) {
        s += "<adr adr=\"" + adr(cells[k]) + "\" idx=\"" + std::to_string(k) + "\"/>";
    }
    return s + "</CopySeq></Block>";
}

inline std::string config(int blocks, int conditions, const std::string& body,
                          const std::string& head = "") {
    return "<?xml version=\"1.0\"?><PitvaneExport><AcqInfo ident=\"t\" num_blocks=\"" +
           std::to_string(blocks) + "\" num_conditions=\"" + std::to_string(conditions) +
           "\" version=\"4\" protocol=\"0\">" + head + body + "</AcqInfo></PitvaneExport>";
}

class MeasAppTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        measbus::startBus();
        calLayoutFillDefaults(seramArea);
        installPeers();
        cfg_system_ini();
        MeasAppStore_init();
        static const std::string drive = "meas:";
        LapOutFra_setRole({1, 0, OWN, 0xFFFF, drive.c_str()});
        startRasterTask();
    }
    void SetUp() override {
        nvram_dbs_deinit();
        ASSERT_EQ(nvram_dbs_init(), 1);
        // Lap 1 of outing 1 from its first fragment, as on a fresh unit: the counters an earlier
        // test of the process left in NVRAM would number this test's files on from there.
        const uint8_t firstFragment[6] = {1, 0, 1, 0, 1, 0};
        ASSERT_EQ(nvram_dbs_write(nvram_LapOutFra_Elem.id, 0, firstFragment, 6), 6);
        LapOutFra_deinit();
        ASSERT_EQ(LapOutFra_init(), 0);
        fpgaKnobTsynSync({1, false});
        while (time_getTimestamp() % 100 != 0) {
            vtAdvanceNs(100000);
        }
        gw_resetForTest();
        meas_man_resetForTest();
        meas_man_virtChan_registered();
        meas_man_CanIO_initialized();
        time_util_ini();
        cfg_system.logging_active = 1;
        for (const char* f : {"m01.xml", "m02.xml", "m03.xml", "no_check.xml"}) {
            std::remove((driveFolder("cfg:") + "/" + f).c_str());
        }
        for (const char* d : {"meas:", "meas2:", "usb_meas:"}) {
            std::filesystem::remove_all(driveFolder(d));
            std::filesystem::create_directories(driveFolder(d));
        }
        // The stick is seen as new, as in a process that just started: one that an earlier test
        // left inserted would not be inserted again.
        kernelDriveSetMounted("usb_meas:", false);
        meas_app_checkFragmentTrigOnUSBEvent();
        meas_app_resetUsbEvent();
        kernelDriveSetMounted("usb_meas:", true);
        peerLog.sbBusy = false;
        peerLog.loggersDeleted.clear();
        std::memset(seramArea + CELL0, 0, 64);
        resetLog();
        cycling = true;
    }
    void TearDown() override {
        // Everything the test left goes: the next one starts from an empty application.
        meas_app_faststopreq = 0;
        powerdown = 0;
        meas_app_startreq = meas_app_reinitreq = meas_app_hstinitreq = 0;
        if (meas[0].config != nullptr || meas[1].config != nullptr || meas[2].config != nullptr) {
            meas_app_stopreq = 1;
            meas_app_destroyreq = 1;
            peerLog.sbBusy = false;
            for (int i = 0; i < 5000 && meas_app_destroyreq == 1; ++i) {
                tick();
            }
        }
        cycling = false;
        tick();
        meas_app_stopreq = meas_app_destroyreq = 0;
        meas_app_running = meas_app_blkstopreq = 0;
        cal_DATADELAY() = 0;
        cal_FILEFRAGMENTATION_TIME() = 0;
        cal_FILEFRAGMENTATION_SIZE() = 0;
        measure::store::copyFileTask = nullptr;
        gw_resetForTest();
        meas_man_resetForTest();
        measbus::settle();
    }
    // Synchronised time and valid counters: the start may happen.
    static void allowStart() {
        fpgaKnobTsynSync({3, false});
        LapOutFra_initLapOutCnt(1, 1);
    }
    // Stops logging, waits until the files are written and returns the records of every file
    // of "meas:", oldest file first.
    static std::vector<StoredRecord> stopAndRead() {
        meas_app_stopreq = 1;
        for (int i = 0; i < 5000 && (meas_app_stopreq == 1 || meas_app_blkstopreq == 1); ++i) {
            tick();
        }
        for (int i = 0; i < 5000 && !meas_app_PreTrigIsOfflineDataFlushed(); ++i) {
            tick();
        }
        tick(3500);  // the flush check closes what is left
        std::vector<StoredRecord> all;
        for (const auto& f : driveFiles("meas:")) {
            auto r = fileRecords(driveFolder("meas:") + "/" + f);
            all.insert(all.end(), r.begin(), r.end());
        }
        return all;
    }
};

}  // namespace measapp
