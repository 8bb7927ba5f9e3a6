// Fuel consumption block (0x0A): a singleton that copies its record into the fuel globals,
// restores and stores the consumption and total (NVRAM item 6), converts the fuel and reset
// inputs for the lap logic partition and publishes the six fuel quantities every 10 ms.
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "compute/fuelcons.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"

// Links the lap logic, which works on the global atomics, with the record, the NVRAM and the
// measurement channels. Set-up fills the globals and points fuelcons and fueltotal at the two
// NVRAM-backed values, so whatever is written through these pointers is what the cyclic call
// stores and publishes. The lap logic fetches reset level, fuel value and lap trigger through the
// getters, which fall back to neutral values while no instance runs. Shutdown points the two
// pointers at fallback values before it frees the instance, so they can be dereferenced at any
// time.
std::atomic<float> ADAPTION_FACTOR{0}, CORRECTION_FACTOR{0}, TANK_CAPACITY{0}, TARGET_LAP_CONS{0};
std::atomic<uint8_t> FC_SIG_ACT_LVL{1}, LAP_REMAINING_MODE{0}, FUEL_RESET_MODE{0},
    FUEL_INPUT_MODE{0};
std::atomic<uint8_t> MACRO_FUELTOTAL_SET{0}, MACRO_FUELCONS_SET{0};
std::atomic<float> FUELTOTAL_INIT{0}, FUELCONS_INIT{0};
std::atomic<float> fuellap{0}, fuellapold{0}, fuelrem{0}, laprem{0};

namespace {

constexpr uint16_t FUEL_LEN = 148;

// Targets of fueltotal and fuelcons while no instance is running, so that their users need no null
// check.
std::atomic<float> fallbackTotal{0}, fallbackCons{0};
// The NVRAM record awm_fuel_nv_t: total, consumption.
std::atomic<float> nvTotal{0}, nvCons{0};

struct awm_fuel_inst_t {
    const uint8_t* record;
    awm_input_ref_t resetRef, fuelRef;
    awm_input_cell_t resetCell, fuelCell;
    std::atomic<float> resetValue{0}, fuelValue{0};
    // Set only in reset mode 2 without a reset input address; the reset level then comes from this
    // analogue channel.
    uint16_t board;
    // Published values, 4 bytes readable each.
    uint32_t cons, lap, lapOld, total, lapsRem;
    // Signed, unlike the other published values, because the remaining fuel may go below zero.
    int32_t rem;
};

std::atomic<awm_fuel_inst_t*> g_inst{nullptr};
std::atomic<uint8_t> g_started{0};
// Set by setLaptrigger and cleared by the getLaptrigger call that reports it.
std::atomic<uint8_t> g_latch{0};
// Last reset level found; 0xFF means that none has been determined since set-up.
std::atomic<uint8_t> g_level{0xFF};
// True during a run of failed NVRAM writes, so that only the first failure of the run is logged.
bool g_nvError = false;

// v below 0 gives 0, above 65535 gives 65535, else rounded with halves up.
uint32_t quantU16(double v) {
    // Written as a negated comparison so that NaN also gives 0 and never reaches the integer cast.
    if (!(v >= 0.0))
        return 0;
    if (v > 65535.0)
        return 65535;
    return static_cast<uint32_t>(std::floor(v + 0.5));
}
int32_t quantI16(double v) {
    // NaN would pass both limit comparisons below unchanged, and casting it to an integer is
    // undefined.
    if (std::isnan(v))
        return 0;
    v = v < -32768.0 ? -32768.0 : (v > 32767.0 ? 32767.0 : v);
    return static_cast<int32_t>(awm_round(v));
}

// The opposite of the configured active level: an active level of 0 gives 1, anything else gives
// 0. It is the answer of the reset getter when no real signal is available.
uint8_t inactiveLevel() {
    return FC_SIG_ACT_LVL.load() == 0 ? 1 : 0;
}

void writeNv() {
    // The order, total before consumption, has to match the image that the set-up reads back.
    const float image[2] = {nvTotal.load(), nvCons.load()};
    if (nvram_dbs_write(nvram_fuelcons.id, 0, image, sizeof image) ==
        static_cast<int32_t>(sizeof image)) {
        g_nvError = false;
    } else if (!g_nvError) {
        g_nvError = true;
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x0A_fuelcons_cyclicCall: error nv_write");
    }
}

void* awm_0x0A_fuelcons_ini(const uint8_t* rec, uint16_t vc, uint32_t* raster) {
    // The globals exist once, so a second start is refused before it can touch them or the running
    // instance.
    if (g_started.load() != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x0A_fuelcons_ini called more than one time!");
        return nullptr;
    }
    auto* c = new (std::nothrow) awm_fuel_inst_t{};
    if (c != nullptr) {
        c->record = rec;
        awm_read_input_ref(rec + 0x28, &c->resetRef);
        awm_read_input_ref(rec + 0x4C, &c->fuelRef);
        // The reset input matters only in mode 2. With an address it is subscribed as a
        // measurement, without one the board channel is looked up and read directly.
        if ((awm_rd16(rec + 0x88) & 0xFF) == 2) {
            if (c->resetRef.address != 0) {
                c->resetCell.value.store(-1.0f);
                awm_man_setup_gw_meas(&c->resetRef, &c->resetCell, 3);
            } else {
                c->board = awm_man_get_adc_chan(vc);
            }
        }
        if (c->fuelRef.address != 0) {
            c->fuelCell.value.store(-1.0f);
            awm_man_setup_gw_meas(&c->fuelRef, &c->fuelCell, 3);
        }
        ADAPTION_FACTOR.store(awm_rdf32(rec + 0x70));
        CORRECTION_FACTOR.store(awm_rdf32(rec + 0x74));
        TANK_CAPACITY.store(awm_rdf32(rec + 0x78));
        TARGET_LAP_CONS.store(awm_rdf32(rec + 0x7C));
        // The image starts as NaN and counts only if the read returned its full size and neither
        // value is NaN. Otherwise both values restart at 0 and are written back at once, so that
        // the next start finds a complete object.
        float image[2] = {NAN, NAN};
        if (nvram_dbs_read(static_cast<int32_t>(nvram_fuelcons.id), 0, image, sizeof image) !=
                static_cast<int32_t>(sizeof image) ||
            std::isnan(image[0]) || std::isnan(image[1])) {
            image[0] = image[1] = 0.0f;
            nvram_dbs_write(nvram_fuelcons.id, 0, image, sizeof image);
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x0A_fuelcons_ini: repaired nv object");
        }
        nvTotal.store(image[0]);
        nvCons.store(image[1]);
        FC_SIG_ACT_LVL.store(static_cast<uint8_t>(awm_rd16(rec + 0x84)));
        LAP_REMAINING_MODE.store(static_cast<uint8_t>(awm_rd16(rec + 0x86)));
        FUEL_RESET_MODE.store(static_cast<uint8_t>(awm_rd16(rec + 0x88)));
        // Mode 1 clears the consumption at each start but keeps the total. It has to come before
        // the INIT values are taken, so FUELCONS_INIT is 0 in this mode.
        if (FUEL_RESET_MODE.load() == 1)
            nvCons.store(0.0f);
        FUELCONS_INIT.store(nvCons.load());
        FUELTOTAL_INIT.store(nvTotal.load());
        fuelcons.store(&nvCons);
        fueltotal.store(&nvTotal);
        FUEL_INPUT_MODE.store(static_cast<uint8_t>(awm_rd16(rec + 0x8A)));
        MACRO_FUELTOTAL_SET.store(static_cast<uint8_t>(awm_rd16(rec + 0x8C)));
        MACRO_FUELCONS_SET.store(static_cast<uint8_t>(awm_rd16(rec + 0x8E)));
        g_level.store(0xFF);
        g_latch.store(0);
        // The instance is stored before the started flag, so a reader that sees the flag set also
        // finds the pointer.
        g_inst.store(c);
        g_started.store(1);
    }
    *raster = 3;
    // These calibration copies are written even when the allocation failed and null is returned;
    // only a refused second start leaves them alone.
    cal_sb_fuel_adaption_factor_rvt() = awm_rdf32(rec + 0x70);
    cal_sb_fuel_correction_factor_rvt() = awm_rdf32(rec + 0x74);
    cal_sb_fuel_tank_capacity_rvt() = awm_rdf32(rec + 0x78);
    cal_sb_fuel_target_lap_cons_rvt() = awm_rdf32(rec + 0x7C);
    cal_sb_fuel_input_mode_rvt() = awm_rd16(rec + 0x8A);
    cal_sb_fuel_lap_remaining_mode_rvt() = awm_rd16(rec + 0x86);
    return c;
}

uint16_t awm_0x0A_fuelcons_getCfgLen() {
    return FUEL_LEN;
}

uint8_t awm_0x0A_fuelcons_cyclicCall(void* instance, uint32_t) {
    auto* c = static_cast<awm_fuel_inst_t*>(instance);
    if (c == nullptr || c->record == nullptr)
        return 0;
    // The two MACRO flags are read again in each cycle, at the record address shifted by the
    // active offset, so a change there takes effect while running. The other parameters keep their
    // set-up values.
    const uint8_t* work = c->record + seramActiveOffset.load(std::memory_order_relaxed);
    MACRO_FUELTOTAL_SET.store(static_cast<uint8_t>(awm_rd16(work + 0x8C)));
    MACRO_FUELCONS_SET.store(static_cast<uint8_t>(awm_rd16(work + 0x8E)));
    // Values are published as scaled integers: 2.5 becomes 250. The unsigned fields saturate at
    // 65535, which is 655.35 at a scale of 100 and 6553.5 for the total at a scale of 10.
    c->cons = quantU16(static_cast<double>(fuelcons.load()->load()) * 100.0);
    c->lap = quantU16(static_cast<double>(fuellap.load()) * 100.0);
    c->lapOld = quantU16(static_cast<double>(fuellapold.load()) * 100.0);
    // Covers -327.68 to 327.67: -3.2 becomes -320.
    c->rem = quantI16(static_cast<double>(fuelrem.load()) * 100.0);
    c->total = quantU16(static_cast<double>(fueltotal.load()->load()) * 10.0);
    c->lapsRem = quantU16(static_cast<double>(laprem.load()) * 100.0);
    writeNv();
    cal_sb_fuelcons_rvt() = static_cast<uint16_t>(c->cons);
    cal_sb_fuellap_rvt() = static_cast<uint16_t>(c->lap);
    cal_sb_fuellapold_rvt() = static_cast<uint16_t>(c->lapOld);
    cal_sb_fuelrem_rvt() = static_cast<int16_t>(c->rem);
    cal_sb_fueltotal_rvt() = static_cast<uint16_t>(c->total);
    cal_sb_fuel_laprem_rvt() = static_cast<uint16_t>(c->lapsRem);
    return 1;
}

void* awm_0x0A_fuelcons_setupmeas(uint32_t channel, uint16_t, void** value) {
    *value = &error_toggle;
    return awm_instance_sub_setup<awm_fuel_inst_t>(
        channel, value, "awm_0x0A_fuelcons_setupmeas",
        [](awm_fuel_inst_t& c, uint32_t sub) -> std::optional<void*> {
            switch (sub) {
                case 1:
                    return &c.cons;
                case 2:
                    return &c.lap;
                case 3:
                    return &c.lapOld;
                case 4:
                    return &c.rem;
                case 5:
                    return &c.total;
                case 6:
                    return &c.lapsRem;
                default:
                    return std::nullopt;
            }
        });
}

uint8_t awm_0x0A_fuelcons_shutdown(void* instance) {
    auto* c = static_cast<awm_fuel_inst_t*>(instance);
    if (c == nullptr)
        return 0;
    // Flag and pointer are withdrawn first, so that later getter calls take their fallback before
    // the cells stop and the instance goes.
    g_started.store(0);
    g_inst.store(nullptr);
    // Repeats the set-up's condition for subscribing the reset cell. It reads the record, which
    // therefore has to outlive the instance.
    if (c->resetRef.address != 0 && (awm_rd16(c->record + 0x88) & 0xFF) == 2)
        awm_man_stop_gw_meas(&c->resetCell);
    if (c->fuelRef.address != 0)
        awm_man_stop_gw_meas(&c->fuelCell);
    fuelcons.store(&fallbackCons);
    fueltotal.store(&fallbackTotal);
    delete c;
    return 1;
}

// Loads the instance into c and tells whether the inputs may be used. While the scheduler is
// stopped the answer is no even though the instance exists.
bool running(awm_fuel_inst_t*& c) {
    c = g_inst.load();
    return g_started.load() != 0 && c != nullptr && AWM_sched_STOP.load() == 0;
}

// Turns a published integer back into a physical value, so the result has the resolution of the
// last cyclic call: 250 at a scale of 100 gives 2.5. A null out only asks whether the block is
// running.
uint8_t readBack(float* out, const uint32_t awm_fuel_inst_t::*field, float scale) {
    awm_fuel_inst_t* c = g_inst.load();
    if (g_started.load() == 0 || c == nullptr)
        return 0;
    if (out != nullptr)
        *out = static_cast<float>(c->*field) / scale;
    return 1;
}

}  // namespace

std::atomic<std::atomic<float>*> fueltotal{&fallbackTotal}, fuelcons{&fallbackCons};

uint8_t awm_0x0A_fuelcons_getReset() {
    awm_fuel_inst_t* c;
    if (!running(c) || FUEL_RESET_MODE.load() != 2)
        return inactiveLevel();
    // Without an address the board channel decides: anything above 0 is level 1, but only while
    // the supply is reported good. Otherwise the inactive level is returned, so a supply dip does
    // not look like a reset.
    if (c->resetRef.address == 0) {
        const uint8_t level =
            awm_power_good() == 1 ? (awm_get_channel(c->board) > 0.0f ? 1 : 0) : inactiveLevel();
        g_level.store(level);
        return level;
    }
    if (c->resetCell.valid.load() == 1) {
        const float y = static_cast<float>(
            awm_rational(c->resetRef.coef, c->resetCell.value.load(std::memory_order_relaxed)));
        c->resetValue.store(y);
        // The converted input is compared with the record's threshold: with a threshold of 0.5,
        // 0.7 gives 1 and 0.5 gives 0.
        const uint8_t level = y > awm_rdf32(c->record + 0x80) ? 1 : 0;
        g_level.store(level);
        return level;
    }
    // While the input is invalid the last level holds, so a dropout creates no edge. Before the
    // first valid value the inactive level stands in.
    if (g_level.load() == 0xFF)
        g_level.store(inactiveLevel());
    return g_level.load();
}

float awm_0x0A_fuelcons_getFuel() {
    awm_fuel_inst_t* c;
    // A result of 0 can mean no instance, no input, an invalid cell or a real 0; the caller cannot
    // tell them apart.
    if (!running(c) || c->fuelRef.address == 0 || c->fuelCell.valid.load() != 1)
        return 0.0f;
    const float y = static_cast<float>(
        awm_rational(c->fuelRef.coef, c->fuelCell.value.load(std::memory_order_relaxed)));
    c->fuelValue.store(y);
    return y;
}

uint8_t awm_0x0A_fuelcons_getLaptrigger() {
    // Reading and clearing in one atomic step hands each latched trigger to one caller only. Two
    // triggers before a read count as one.
    return g_latch.exchange(0);
}

// Latches the trigger for the lap logic and returns the lap consumption as it stands at that
// moment. Before set-up it returns 0 and latches nothing.
float awm_0x0A_fuelcons_setLaptrigger() {
    if (g_started.load() == 0)
        return 0.0f;
    g_latch.store(1);
    return fuellap.load();
}

extern "C" uint8_t fuelconsGet_FuelLap(float* out) {
    return readBack(out, &awm_fuel_inst_t::lap, 100.0f);
}
extern "C" uint8_t fuelconsGet_FuelLapOld(float* out) {
    return readBack(out, &awm_fuel_inst_t::lapOld, 100.0f);
}
extern "C" uint8_t fuelconsGet_FuelTotal(float* out) {
    return readBack(out, &awm_fuel_inst_t::total, 10.0f);
}
// Has its own body because readBack takes pointers to unsigned fields only, and this value can be
// negative.
extern "C" uint8_t fuelconsGet_FuelRem(float* out) {
    awm_fuel_inst_t* c = g_inst.load();
    if (g_started.load() == 0 || c == nullptr)
        return 0;
    if (out != nullptr)
        *out = static_cast<float>(c->rem) / 100.0f;
    return 1;
}

const awm_entry_t entry_0x0A_fuelcons = {
    .ini = awm_0x0A_fuelcons_ini,
    .getCfgLen = awm_0x0A_fuelcons_getCfgLen,
    .cyclicCall = awm_0x0A_fuelcons_cyclicCall,
    .setupmeas = awm_0x0A_fuelcons_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x0A_fuelcons_shutdown,
};
