/*
 * Counts the starts of the application: boot_count_ini runs once per start, after AppMan_init, and
 * the getters then serve its cached values without touching NVRAM.
 */
#include "frame/boot_count.h"

#include <atomic>

#include "frame/appl_param.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"

namespace {
std::atomic<uint32_t> bootCnt{0};
std::atomic<uint32_t> baseBootCnt{0};
constexpr uint32_t kItem = 258;
}  // namespace

void boot_count_ini() {
    uint8_t raw[4] = {};
    uint32_t count = 0;
    // After a failed or short read count stays 0, so this start is number 1.
    if (nvram_dbs_read(kItem, 0, raw, sizeof raw) != 4) {
        syslogx(LOG_ERR_P, "boot_count_ini: could not read boot counter from nvram");
    } else {
        // Lowest byte first: 2C 01 00 00 reads as 300, and 301 goes back as 2D 01 00 00.
        count = static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24;
    }
    ++count;
    for (int i = 0; i < 4; ++i)
        raw[i] = static_cast<uint8_t>(count >> (8 * i));
    if (nvram_dbs_write(kItem, 0, raw, sizeof raw) <= 0) {
        syslogx(LOG_ERR_P, "boot_count_ini: could not write boot counter into nvram");
    }
    bootCnt.store(count);
    baseBootCnt.store(AppMan_getBaseBootCounter());
}

uint32_t boot_count_get() {
    return bootCnt.load();
}

uint32_t base_boot_count_get() {
    return baseBootCnt.load();
}
