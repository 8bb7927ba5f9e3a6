// Test fixture of the computed channels in one process on virtual time: the real measurement
// bus (own PID), NVRAM in a unit root of its own, the calibration area with its defaults, and a
// driver that plays the soft scheduler (computed-channel rasters, then the server's copy of the
// same raster, the adjustment after raster 3) and the gateway's delivery rasters. Records are
// built field by field into CfgMat_VC_config.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bus/gw_meas.h"
#include "bus/gw_meas_test_seams.h"
#include "bus/meas_man_test_seams.h"
#include "compute/awm_blocks.h"
#include "compute/awm_blocks_test_seams.h"
#include "compute/awm_man.h"
#include "compute/awm_man_test_seams.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/seram_peers.h"
#include "frame/time_base.h"
#include "tests/bus/meas_bus_fixture.h"
#include "tests/frame/nvram_unit_root.h"

namespace awmtest {

using measbus::OWN;

// Signal-page cells that play channels of a providing unit (behind the layout's variables).
inline constexpr uint32_t IN_U16 = 0x41900;
inline constexpr uint32_t IN_F32 = 0x41904;
inline constexpr uint32_t IN_U8 = 0x41908;
inline constexpr uint32_t IN_F32B = 0x4190C;

inline void setU16(uint32_t ofs, uint16_t v) {
    std::memcpy(seramArea + ofs, &v, 2);
}
inline void setF32(uint32_t ofs, float v) {
    std::memcpy(seramArea + ofs, &v, 4);
}
inline void setU8(uint32_t ofs, uint8_t v) {
    seramArea[ofs] = v;
}

// The measurement address of sub-channel s of computed channel vc of the own process.
inline uint32_t chan(uint32_t vc, uint32_t s, uint32_t pid = 0) {
    return (pid << 24) | (AWM_KIND << 18) | (vc << 8) | s;
}

// One record, built field by field.
struct Rec {
    std::vector<uint8_t> b;

    // Raw bytes (a record cut off by the end of the object).
    explicit Rec(std::vector<uint8_t> bytes) : b(std::move(bytes)) {}
    Rec(uint16_t type, uint16_t len, uint16_t dtype = CHAN_FLOAT) : b(len, 0) {
        u16(0, AWM_TAG_HEAD);
        u16(2, len);
        u16(4, type);
        u16(8, dtype);
        outcoef({0, 1, 0, 0, 0, 1});
        if (len >= 2)
            u16(len - 2u, AWM_TAG_FOOT);
    }
    Rec& u8(uint32_t o, uint8_t v) {
        b.at(o) = v;
        return *this;
    }
    Rec& u16(uint32_t o, uint16_t v) {
        b.at(o) = static_cast<uint8_t>(v);
        b.at(o + 1) = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    Rec& u32(uint32_t o, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Rec& f32(uint32_t o, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(o, bits);
    }
    Rec& outcoef(std::vector<float> c) {
        for (int i = 0; i < 6; ++i)
            f32(AWM_OFS_OUTCOEF + 4 * i, c[i]);
        return *this;
    }
    Rec& input(uint32_t o, uint32_t address, uint16_t dtype,
               std::vector<float> coef = {0, 1, 0, 0, 0, 1}) {
        u32(o, address);
        for (int i = 0; i < 6; ++i)
            f32(o + 8 + 4 * i, coef[i]);
        return u16(o + 0x20, dtype);
    }
    // A formula at o: tokens {opcode, operand bits}; 0xFF behind them.
    Rec& formula(uint32_t o, std::vector<std::pair<uint8_t, uint32_t>> tokens) {
        for (uint32_t i = 0; i < 20; ++i) {
            u8(o + 5 * i, 0xFF);
            u32(o + 5 * i + 1, 0);
        }
        for (size_t i = 0; i < tokens.size(); ++i) {
            u8(o + 5 * static_cast<uint32_t>(i), tokens[i].first);
            u32(o + 5 * static_cast<uint32_t>(i) + 1, tokens[i].second);
        }
        return *this;
    }
};

inline uint32_t fbits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Record makers of the block types.
inline Rec hysteresis(uint32_t input, uint16_t inType, float onThr, float onVal, float offThr,
                      float offVal, uint16_t inhibit = 0, uint16_t onDelay = 0,
                      uint16_t offDelay = 0, uint8_t initial = 0, uint16_t dtype = CHAN_FLOAT) {
    Rec r(0x0F, 104, dtype);
    r.input(0x28, input, inType);
    r.f32(0x4C, onThr).f32(0x50, onVal).f32(0x54, offThr).f32(0x58, offVal);
    r.u16(0x5C, inhibit).u16(0x5E, onDelay).u16(0x60, offDelay).u8(0x62, initial);
    return r;
}

inline Rec gear(uint32_t input, uint16_t inType, std::vector<float> values,
                std::vector<uint8_t> gears, uint8_t def, uint8_t count) {
    Rec r(0x0E, 164, CHAN_UINT8);
    r.input(0x28, input, inType);
    for (size_t i = 0; i < values.size(); ++i)
        r.f32(0x4C + 4 * static_cast<uint32_t>(i), values[i]);
    for (size_t i = 0; i < gears.size(); ++i)
        r.u8(0x8C + static_cast<uint32_t>(i), gears[i]);
    r.u8(0x9C, def).u8(0x9D, count);
    return r;
}

inline Rec math(std::vector<std::pair<uint8_t, uint32_t>> tokens, uint16_t raster = 3,
                uint16_t dtype = CHAN_FLOAT) {
    Rec r(0x10, 300, dtype);
    r.f32(0xB8, -3.0e38f).f32(0xBC, 3.0e38f);
    r.formula(0xC0, tokens);
    r.u16(0x124, raster);
    return r;
}

// Writes the chain into the reference page (and the working page, which mirrors it).
inline void writeChain(const std::vector<Rec>& recs) {
    uint8_t* chain = cal_CfgMat_VC_config();
    std::memset(chain, 0, CALSIZE_CfgMat_VC_config);
    size_t p = 0;
    for (const Rec& r : recs) {
        std::memcpy(chain + p, r.b.data(), r.b.size());
        p += r.b.size();
    }
    std::memcpy(chain + SERAM_WORK_START, chain, CALSIZE_CfgMat_VC_config);
}

// The working-page copy of a channel's record (what a calibration tool writes online).
inline uint8_t* workRecord(uint16_t vc) {
    return const_cast<uint8_t*>(vc_data_tab[vc].record) + SERAM_WORK_START;
}

inline void setAdjustCommand(uint16_t vc, uint16_t cmd, float target = 0.0f) {
    uint8_t* w = workRecord(vc);
    w[AWM_OFS_ADJCMD] = static_cast<uint8_t>(cmd);
    w[AWM_OFS_ADJCMD + 1] = static_cast<uint8_t>(cmd >> 8);
    std::memcpy(w + AWM_OFS_ADJTARGET, &target, 4);
}

// The process as far as the computed channels need it, started once.
inline void startAll() {
    static const bool started = [] {
        testUnitRoot();
        measbus::startBus();
        calLayoutFillDefaults(seramArea);
        time_util_ini();
        SeramPeers p = seram_peers();
        awm_man_fillSeramPeers(p);
        seram_setPeers(p);
        return true;
    }();
    (void)started;
    nvram_dbs_deinit();
    EXPECT_EQ(nvram_dbs_init(), 1);
}

inline constexpr uint32_t PERIOD_MS[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// One 1 ms cycle of the unit: the soft scheduler's part, then the gateway's delivery.
inline void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
        vtAdvance(1);
        const uint32_t ts = time_getTimestamp();
        const uint32_t ms = ts / 10;
        awm_sched_cycle(ms, ts, meas_man_copy);
        for (uint32_t r = 0; r < 10; ++r) {
            if (ms % PERIOD_MS[r] == 0)
                gw_raster(r);
        }
        gw_raster(10);
        if (ms % 10 == 0) {
            gw_meas_monitoring();
            gw_request_timeout();
            meas_man_10ms();
        }
        measbus::settle();
        if (ms % 20 == 0)
            loggedSoFar();  // read as it comes, so that the test's small log queue never fills
    }
}

// A consumer of the gateway that keeps every value it receives.
struct Consumer {
    std::vector<uint32_t> stamps;
    std::vector<uint32_t> values;
    std::vector<uint32_t> errors;
    std::vector<uint16_t> latencies;
    uint32_t size = 4;
    uint32_t handle = 0;
    uint32_t last() const { return values.empty() ? 0xDEADBEEF : values.back(); }
};

inline uint16_t consumerData(uint32_t error, void* data, void* context) {
    auto* c = static_cast<Consumer*>(context);
    c->errors.push_back(error);
    if (error == 0 && data != nullptr) {
        const auto* s = static_cast<const uint8_t*>(data);
        c->stamps.push_back(bus_get32(s));
        uint32_t v = 0;
        for (uint32_t i = 0; i < c->size; ++i)
            v = (v << 8) | s[4 + i];
        c->values.push_back(v);
    }
    return 1;
}
inline uint16_t consumerStart(uint32_t, void* latency, void* context) {
    uint16_t l = 0;
    if (latency != nullptr)
        std::memcpy(&l, latency, 2);
    static_cast<Consumer*>(context)->latencies.push_back(l);
    return 1;
}
inline uint16_t consumerNone(uint32_t, void*, void*) {
    return 1;
}
inline const gw_callback_list_t consumerCallbacks = {{{nullptr, 0},
                                                      {consumerData, 100},
                                                      {consumerNone, 100},
                                                      {consumerStart, 100},
                                                      {nullptr, 0},
                                                      {consumerNone, 100}}};

// Subscribes an address of the own process at a raster with values of size bytes.
inline void subscribe(gw_client_t* client, Consumer& c, uint32_t address, uint16_t raster,
                      uint32_t size) {
    c.size = size;
    const uint32_t list[4] = {static_cast<uint32_t>(-static_cast<int32_t>(size)),
                              address & 0xFFFFFF, 0, 0};
    c.handle = gw_setup_list(client, list, &c, 16, raster, OWN, 1, 0, 1, 4,
                             static_cast<uint16_t>(4 + size), 1000);
    ASSERT_NE(c.handle, 0u);
    gw_start_list(c.handle);
    measbus::settle();
}

// Measurements of sub-channels a test holds: the value address of each channel is taken once
// and the measurements end with release().
struct SubValues {
    std::vector<awm_meas_s*> held;
    std::map<uint32_t, void*> values;
    void* at(uint32_t channel, uint16_t raster = 3) {
        void*& v = values[channel];
        if (v == nullptr) {
            if (awm_meas_s* m = awm_man_AWM_setupMeasure(channel, raster, &v))
                held.push_back(m);
        }
        return v;
    }
    // The four readable bytes at the value address (0xDEAD without one).
    uint32_t word(uint32_t channel) {
        void* v = at(channel);
        uint32_t w = 0xDEAD;
        if (v != nullptr)
            std::memcpy(&w, v, 4);
        return w;
    }
    void release() {
        for (awm_meas_s* m : held)
            awm_man_AWM_shutdownMeasure(m);
        held.clear();
        values.clear();
    }
};

// Base of the tests: a fresh start of the computed channels over a chain.
class AwmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        startAll();
        fpgaKnobTsynOffset(0);
        // Whole 10 ms: the tests count 10 ms cycles from here.
        while (time_getTimestamp() % 100 != 0)
            vtAdvanceNs(100000);
        gw_resetForTest();
        meas_man_resetForTest();
        meas_man_virtChan_registered();
        meas_man_CanIO_initialized();
        calLayoutFillDefaults(seramArea);
        time_util_ini();  // application time from 0 for every test
        awm_grpadj_reset_boot();
        std::memset(seramArea + IN_U16, 0, 16);
        client = gw_connect(&consumerCallbacks);
        ASSERT_NE(client, nullptr);
        resetLog();
    }
    void TearDown() override {
        // The consumers go first, so that the server has released its handles of computed
        // channels before the channels end.
        gw_disconnect(client);
        tick(200);
        awm_man_deinit();
        gw_resetForTest();
        meas_man_resetForTest();
        measbus::settle();
    }
    // What a restart of the process does before the next start: the blocks end and NVRAM is read
    // again from the unit's store.
    void restartNvram() {
        awm_man_deinit();
        nvram_dbs_deinit();
        EXPECT_EQ(nvram_dbs_init(), 1);
    }
    uint8_t start(const std::vector<Rec>& recs) {
        writeChain(recs);
        const uint8_t r = awm_man_ini();
        measbus::settle();
        // The gateway lists of the blocks' inputs come up (request and reply) within this.
        tick(50);
        return r;
    }
    gw_client_t* client = nullptr;
};

}  // namespace awmtest
