/*
 * Turns the blocks of a measurement slot into the channel table and the configuration that
 * telemetry reads. Filling allocates one array of entries and links it from both sides: the
 * table's groups point into it, and each block keeps its entry, where the data callback publishes
 * samples. Clearing frees that array, so a block's tele_entry must not be used afterwards.
 */
#include "logging/meas_app_tele_internal.h"

#include <cstdlib>

#include "bus/tele_app.h"
#include "logging/meas_app.h"

namespace {

tele_entry_t* g_entries = nullptr;
// Kept in static storage because g_measConfig points to it after meas_app_tele_start has returned.
tele_config g_config{};
tele_meas_config g_measConfig{};

}  // namespace

void meas_app_tele_clear() {
    for (auto& t : tele) {
        t = tele_block_t{};
    }
    free(g_entries);
    g_entries = nullptr;
}

int meas_app_tele_fill(meas_app_meas_t& m) {
    meas_app_tele_clear();
    const uint32_t n = m.config->num_blocks;
    if (n == 0) {
        return 1;
    }
    // Sized for all blocks at once, so entries never move while pointers to them are handed out.
    g_entries = static_cast<tele_entry_t*>(calloc(n, sizeof(tele_entry_t)));
    if (g_entries == nullptr) {
        return 0;
    }
    uint32_t used = 0;
    uint16_t last = 0;  // the group of the block before
    for (uint32_t k = 0; k < n; ++k) {
        meas_app_block_t& b = m.blocks[k];
        const uint16_t g = b.tele_group;
        if ((b.kind & MEAS_BLK_TELE) == 0 || b.pid == 0 || g < 1 || g > TELE_BLOCKS) {
            continue;
        }
        tele_entry_t& e = g_entries[used++];
        e.sample_size = static_cast<uint16_t>(b.cfg->rec_size);
        e.pid = b.pid;
        e.slow_block = static_cast<uint8_t>(g - 1);
        b.tele_entry = &e;
        tele_block_t& t = tele[g - 1];
        // Groups 1, 1, 2 give tele[0] a count of 2 and tele[1] a count of 1, with first pointing
        // to entries 0 and 2.
        if (t.first == nullptr || last != g) {
            // A group met again after another one starts its entry afresh: the table keeps
            // one run of blocks per group.
            t.first = &e;
            t.count = 0;
        }
        t.count++;
        last = g;
    }
    return 1;
}

int meas_app_tele_start(const meas_app_meas_t& m) {
    const TeleInfo* ti = m.config->teleInfo;
    g_measConfig.kind = static_cast<int16_t>(m.config->protocol);
    g_measConfig.config = nullptr;
    if (ti != nullptr) {
        g_config = tele_config{};
        g_config.baudrate = ti->baudrate;
        g_config.datarate = ti->DataRate;
        g_config.header_word = ti->projectCode;
        g_config.target_addr = ti->TeleIp;
        g_config.target_port = ti->TelePort;
        g_config.mode = ti->TelemetrieMode;
        g_config.gap = ti->pause;
        g_config.header_byte = ti->SoftwareID;
        g_config.lapdist_chan = ti->lapdist;
        g_config.lat_chan = ti->GPSLat;
        g_config.lon_chan = ti->GPSLong;
        g_config.enable_chan = ti->StartCond;
        g_measConfig.config = &g_config;
    }
    tele_meas_config* p = &g_measConfig;
    return tele_app_start(&p);
}

void meas_app_tele_detach(meas_app_block_t* b) {
    // Blocks that got no entry in meas_app_tele_fill have nothing to withdraw.
    if (b->tele_entry != nullptr) {
        b->tele_entry->newest = nullptr;
        b->tele_entry->started = 0;
    }
}
