// What the display tests share that run the display logic with a bridge but without an engine
// application: a unit root of their own (NVRAM, variable registry, gateway) in virtual time, the
// wait until the bridge gave up on its engine, and the bridge's end in live time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bus/gw_meas.h"
#include "bus/meascalinfo.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/xml_reader.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/display/display_log_env.h"
#include "tests/display/eio_log.h"

// The unit of these tests, in virtual time: NVRAM, the variable registry, the gateway, the
// display's folder and the bridge's event log.
inline DisplayLogUnitEnv* bridgeUnitEnv(const char* name) {
    return new DisplayLogUnitEnv(
        name,
        [] {
            ASSERT_EQ(nvram_dbs_init(), 1);
            ASSERT_EQ(meascalinfo_init(), 1);
            gw_meas_ini();
            std::filesystem::create_directories(driveResolve("c:/display"));
            cal_DISP_EIO_DEBUG() = 3;
        },
        DisplayLogUnitEnv::Time::Virtual);
}

// The bridge waits in its own time while it ends: it ends in live time, with every task idle.
struct LiveTimeEnd {
    ~LiveTimeEnd() {
        vtWaitIdle(5000);
        rtosUseVirtualTime(false);
    }
};

// Without an application the bridge gives up on its engine and from then on sends (and logs)
// every event at once.
inline void waitEngineGivenUp(DisplayEIO& eio) {
    // The engine's tasks do their work in real time: on a loaded host they are given up to
    // some 20 s of it.
    for (int i = 0; i < 20000 && eio.state() != 2; ++i) {
        vtAdvance(1);
        if (i >= 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(eio.state(), 2);
}

// A display part (alarms, menu) read from one body of the tag, with a bridge that has no engine
// and channels of its own; events are read from the bridge's log after "from".
template <typename T>
struct BridgeRig {
    template <typename Make>
    BridgeRig(const char* tag, const std::string& body, Make make)
        : text(std::string("<") + tag + ">" + body + "</" + tag + ">"), scan(text.c_str()) {
        waitEngineGivenUp(*eio);
        XmlTok_t tok{};
        scan.getTok(&tok);
        try {
            part = make(&scan, eio.get(), channels.get());
        } catch (...) {
            end();
            throw;
        }
        mark();
    }
    ~BridgeRig() { end(); }
    BridgeRig(const BridgeRig&) = delete;
    BridgeRig& operator=(const BridgeRig&) = delete;
    void end() {
        part.reset();
        channels.reset();
        { LiveTimeEnd live; }
        eio.reset();
        rtosUseVirtualTime(true);
    }
    void mark() { from = eioEventLog().size(); }

    std::unique_ptr<DisplayEIO> eio = std::make_unique<DisplayEIO>("c:/none.hmapp");
    std::unique_ptr<DisplayDataManager> channels = std::make_unique<DisplayDataManager>();
    std::string text;
    XmlScan scan;
    std::unique_ptr<T> part;
    size_t from = 0;
};
