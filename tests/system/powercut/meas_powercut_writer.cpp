// Helper of the logging power-cut test: logs two blocks through the file store and the storage
// pipeline into "meas:" of a unit root, with a lap change every LAP_RECORDS records, until it is
// killed.
//   meas_powercut_writer ROOT SEED
// Prints "R" once the pipeline runs. Every record's value is a function of its time stamp (see
// meas_powercut_check.py), and the time stamps of a run begin at SEED * RUN_SPAN, so that a
// record that appears in the wrong place or twice is seen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bus_wire.h"
#include "compute/lapoutfra.h"
#include "frame/nvram_dbs.h"
#include "logging/cfg_system.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint32_t RUN_SPAN = 40000000;
constexpr uint32_t LAP_RECORDS = 1500;
constexpr uint32_t STEP = 10;  // 1 ms between records
const MeasAppStore_Descr kDescr[2] = {{1, 8}, {2, 6}};
constexpr const char* kFnx = "<fnx>power cut</fnx>";

MeasAppStore_Slot g_slot;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: meas_powercut_writer ROOT SEED\n");
        return 2;
    }
    const uint32_t seed = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    if (!unitRootPrepare(argv[1]) || nvram_dbs_init() != 1 || LapOutFra_init() != 0 ||
        MeasAppStore_init() != 0) {
        std::printf("FAIL init\n");
        return 1;
    }
    strcpy(cfg_meas[0].target_drive, "meas:");
    strcpy(cfg_meas[0].copy_drive, "");
    MeasAppStorePeers peers{};
    peers.slotOf = [](int index) { return index == 0 ? &g_slot : nullptr; };
    MeasAppStore_setPeers(peers);
    g_slot.index = 0;
    g_slot.pipeline = meas_app_PreTrigInit(0, 0.0f);
    g_slot.fnx = kFnx;
    g_slot.fnxLength = static_cast<uint32_t>(strlen(kFnx));
    g_slot.numBlocks = 2;
    g_slot.descr = kDescr;
    g_slot.descrCount = 2;
    if (g_slot.pipeline == MEAS_PRETRIG_NONE) {
        std::printf("FAIL pipeline\n");
        return 1;
    }
    MeasAppStore_Block blocks[2] = {};
    for (int i = 0; i < 2; i++) {
        blocks[i].slot = &g_slot;
        blocks[i].isData = 1;
        blocks[i].blkId = kDescr[i].blkId;
        blocks[i].blkNum = static_cast<uint16_t>(i + 1);
        blocks[i].recSize = kDescr[i].recSize;
        if (MeasAppStore_initData(&blocks[i], 64, 4096, blocks[i].recSize, 1, 0, 0, 0) != 0) {
            std::printf("FAIL block\n");
            return 1;
        }
    }
    // Every run starts a lap of its own: the counters in NVRAM give its files new names.
    LapOutFraState s{};
    LapOutFra_getState(&s);
    LapOutFra_initLapOutCnt(s.lap, s.outing);
    uint32_t t = seed * RUN_SPAN + 1000;
    uint16_t lap = static_cast<uint16_t>(s.lap + 1);
    LapOutFra_setLapOutCnt(lap, s.outing, t);
    std::printf("R\n");
    std::fflush(stdout);
    for (uint32_t n = 1;; n++) {
        t += STEP;
        uint8_t rec[8];
        bus_put32(rec, t);
        bus_put32(rec + 4, t * 2654435761u);
        blocks[0].lastTs = t;
        meas_app_store_block(&blocks[0], rec);
        bus_put32(rec, t + 3);
        rec[4] = static_cast<uint8_t>((t + 3) >> 8 ^ 0x5A);
        rec[5] = static_cast<uint8_t>((t + 3) ^ 0xA5);
        blocks[1].lastTs = t + 3;
        meas_app_store_block(&blocks[1], rec);
        if (n % LAP_RECORDS == 0) {
            lap++;
            LapOutFra_setLapOutCnt(lap, s.outing, t + 5);
        }
        if (n % 32 == 0) {
            MeasAppStore_checkForFlush();
            taskDelay(1);
        }
    }
}
