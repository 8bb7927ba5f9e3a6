// Application rasters in virtual time: run with a recording fake in every slot of their call
// table, so the order of each body's calls and the staggering of the logging and send rasters are
// checked over 10 000 base ticks, each scenario in a child process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/framework_internal.h"
#include "bus/gw_meas.h"
#include "bus/magic_number.h"
#include "compute/awm_man.h"
#include "compute/simulink_host.h"
#include "display/display.h"
#include "display/display_ctrl.h"
#include "frame/appl_param.h"
#include "frame/raster.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/can_in.h"
#include "inputs/can_out.h"
#include "logging/events/eventchannels.h"
#include "logging/events/sblk.h"
#include "logging/store/meas_app_store.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/app/raster_child.h"
#include "tests/platform/thread_wakeups.h"

namespace {

// ---- application rasters: recording fakes of every cyclic function ---------------------------

using Calls = std::vector<std::string>;

std::mutex g_lock;
std::map<std::string, Calls> g_calls;  // by task name

void rec(const char* fn, const std::string& args = "") {
    const char* task = taskName(taskIdSelf());
    std::lock_guard<std::mutex> g(g_lock);
    g_calls[task ? task : "?"].push_back(std::string(fn) + "(" + args + ")");
}

std::string u(uint32_t v) {
    return std::to_string(v);
}

uint32_t g_lapStamp = 0x1000;

#define FAKE(field) framework_calls.field = [] { rec(#field); }
#define FAKE1(field) framework_calls.field = [](uint32_t a) { rec(#field, u(a)); }
#define FAKE2(field) \
    framework_calls.field = [](uint32_t a, uint32_t b) { rec(#field, u(a) + "," + u(b)); }

void fillFakes() {
    framework_calls = FrameworkCalls{};
    FAKE2(callSimulinkFunc);
    FAKE1(gw_raster);
    FAKE1(CanOut_send_message);
    FAKE1(xcpSendDAQ);
    // Every index has work: each release wakes its raster, as without the checks.
    framework_calls.simulink_slotHasFunc = [](uint32_t) -> uint8_t { return 1; };
    framework_calls.gw_rasterHasLists = [](uint32_t) -> uint8_t { return 1; };
    framework_calls.CanOut_rasterHasMessages = [](uint32_t) -> uint8_t { return 1; };
    FAKE(timeserv_MeasTime_1ms);
    FAKE(power_rvt_1ms);
    FAKE(adc_fifo_1ms);
    FAKE(uecu_meas_1ms);
    FAKE(rvt_data_1ms);
    FAKE(canPoll_1ms);
    FAKE(CanIn_supervisor_1ms);
    FAKE(sblk_task_trigger_fast);
    FAKE(timedistr_measdata_10ms);
    FAKE(absdiag_intf_10ms);
    FAKE(absq9_diag_10ms);
    FAKE(iecu_meas_10ms);
    FAKE(iusb_meas_10ms);
    FAKE(sensor_pwr_10ms);
    FAKE(vqscom_dbg_10ms);
    FAKE(rvt_data_10ms);
    FAKE(eamb_meas_10ms);
    FAKE(device_sens_10ms);
    FAKE(display_10ms);
    FAKE(eventChannels_10ms);
    FAKE(ccpmr_10ms);
    FAKE(xcpmr_10ms);
    FAKE(gw_meas_monitoring);
    FAKE(gw_request_timeout);
    FAKE(meas_man_10ms);
    FAKE(meas_app_check_measconditions);
    FAKE(CanOut_event_message);
    FAKE(applComm_10ms);
    FAKE(imu_meas_50ms);
    FAKE(led_display);
    FAKE(rvt_data_100ms);
    FAKE(rev_in_rvt_100ms);
    FAKE(pageSetName_100ms);
    FAKE(menuTrackdetVars_100ms);
    FAKE(vqscom_dbg);
    FAKE(meas_fifo_data_update_load_vars);
    FAKE(pwmdiag_100ms);
    FAKE(adc_rangemon_100ms);
    FAKE(ana_100ms);
    FAKE(xadc_meas_100ms);
    FAKE(adc_diagnostic_100ms);
    FAKE(xcp_100ms);
    FAKE(sblk_task_trigger_slow);
    FAKE(gw_meas_1s);
    FAKE(magicNumber_collect_1s);
    FAKE(SerNet_man_1s);
    FAKE(seram_1s);
    FAKE(mem_usage_1s);
    FAKE(tecu_meas_1s);
    FAKE(ltecu_meas_1s);
    FAKE(device_sens_1s);
    FAKE(cfg_meas_formatInfos_1s);
    framework_calls.laptrigger_getLapTimeStamp = [] {
        rec("laptrigger_getLapTimeStamp");
        return g_lapStamp++;
    };
    FAKE2(meas_man_copy);
    FAKE(meas_app_main);
    FAKE1(meas_app_saveblock);
    FAKE(LapOutFra_checkExtLaptrgInit);
    FAKE1(meas_app_timeout_close);
    FAKE(MeasAppStore_checkForFlush);
    FAKE(meas_app_calc_recording_rates);
    FAKE(meas_fifo_data_syslog);
    FAKE(meas_app_check_datatimeout);
    FAKE(meas_app_checkFragmentTrigOnUSBEvent);
    FAKE1(SerNet_man_sender_online);
    FAKE(SerNet_man_flush_online);
    FAKE1(SerNet_man_sender_offline);
    FAKE(SerNet_man_flush_offline);
}

// The position of the first empty slot of the table (it holds only function pointers), -1 when
// every slot is set.
int firstEmptySlot(const FrameworkCalls& table) {
    constexpr size_t n = sizeof(FrameworkCalls) / sizeof(void (*)());
    static_assert(n * sizeof(void (*)()) == sizeof(FrameworkCalls));
    uintptr_t words[n];
    std::memcpy(words, &table, sizeof words);
    for (size_t i = 0; i < n; ++i) {
        if (words[i] == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// ---- expected call lists -----------------------------------------------------------------------

Calls periodic(uint32_t ri) {
    return {"callSimulinkFunc(" + u(ri) + ",0)", "callSimulinkFunc(" + u(ri) + ",1)",
            "gw_raster(" + u(ri) + ")", "CanOut_send_message(" + u(ri) + ")"};
}

Calls expectedBody(const std::string& task) {
    if (task == "r_r1ms") {
        return {"timeserv_MeasTime_1ms()", "power_rvt_1ms()",       "adc_fifo_1ms()",
                "uecu_meas_1ms()",         "rvt_data_1ms()",        "canPoll_1ms()",
                "callSimulinkFunc(0,0)",   "callSimulinkFunc(0,1)", "gw_raster(0)",
                "gw_raster(10)",           "xcpSendDAQ(2)",         "CanOut_send_message(0)",
                "CanIn_supervisor_1ms()"};
    }
    if (task == "r_r2ms")
        return periodic(1);
    if (task == "r_r5ms") {
        return {"callSimulinkFunc(2,0)", "callSimulinkFunc(2,1)", "sblk_task_trigger_fast()",
                "gw_raster(2)", "CanOut_send_message(2)"};
    }
    if (task == "r_r10ms") {
        return {"callSimulinkFunc(3,0)",
                "callSimulinkFunc(3,1)",
                "timedistr_measdata_10ms()",
                "gw_raster(3)",
                "absdiag_intf_10ms()",
                "absq9_diag_10ms()",
                "iecu_meas_10ms()",
                "iusb_meas_10ms()",
                "sensor_pwr_10ms()",
                "vqscom_dbg_10ms()",
                "rvt_data_10ms()",
                "eamb_meas_10ms()",
                "device_sens_10ms()",
                "display_10ms()",
                "eventChannels_10ms()",
                "xcpSendDAQ(1)",
                "ccpmr_10ms()",
                "xcpmr_10ms()",
                "gw_meas_monitoring()",
                "gw_request_timeout()",
                "meas_man_10ms()",
                "meas_app_check_measconditions()",
                "CanOut_event_message()",
                "CanOut_send_message(3)",
                "applComm_10ms()"};
    }
    if (task == "r_r20ms")
        return periodic(4);
    if (task == "r_r50ms") {
        Calls c = periodic(5);
        c.push_back("imu_meas_50ms()");
        return c;
    }
    if (task == "r_r100ms") {
        return {"led_display()",
                "rvt_data_100ms()",
                "rev_in_rvt_100ms()",
                "pageSetName_100ms()",
                "menuTrackdetVars_100ms()",
                "callSimulinkFunc(6,0)",
                "callSimulinkFunc(6,1)",
                "vqscom_dbg()",
                "meas_fifo_data_update_load_vars()",
                "pwmdiag_100ms()",
                "adc_rangemon_100ms()",
                "ana_100ms()",
                "xadc_meas_100ms()",
                "gw_raster(6)",
                "gw_raster(11)",
                "gw_raster(12)",
                "CanOut_send_message(6)",
                "adc_diagnostic_100ms()",
                "xcp_100ms()",
                "xcpSendDAQ(0)"};
    }
    if (task == "r_r200ms")
        return periodic(7);
    if (task == "r_r500ms")
        return periodic(8);
    if (task == "r_r1000ms") {
        Calls c = periodic(9);
        for (const char* f :
             {"sblk_task_trigger_slow()", "gw_meas_1s()", "magicNumber_collect_1s()",
              "SerNet_man_1s()", "seram_1s()", "mem_usage_1s()", "tecu_meas_1s()",
              "ltecu_meas_1s()", "device_sens_1s()", "cfg_meas_formatInfos_1s()"}) {
            c.push_back(f);
        }
        return c;
    }
    return {};
}

Calls expectedMeasure(uint32_t n) {
    Calls c = {"meas_app_main()", "meas_app_saveblock(0)"};
    auto save = [&c](uint32_t i) { c.push_back("meas_app_saveblock(" + u(i) + ")"); };
    if (n % 2 == 1) {
        save(1);
        save(10);
    }
    if (n % 5 == 2)
        save(2);
    if (n % 10 == 3) {
        save(3);
        c.push_back("LapOutFra_checkExtLaptrgInit()");
    }
    if (n % 20 == 11)
        save(4);
    if (n % 50 == 16)
        save(5);
    if (n % 100 == 33) {
        save(6);
        save(11);
        save(12);
        c.push_back("meas_app_timeout_close(11)");
        c.push_back("meas_app_timeout_close(12)");
    }
    if (n % 200 == 111)
        save(7);
    if (n % 500 == 123)
        save(8);
    if (n % 1000 == 187) {
        save(9);
        for (const char* f : {"MeasAppStore_checkForFlush()", "meas_app_calc_recording_rates()",
                              "meas_fifo_data_syslog()", "meas_app_check_datatimeout()",
                              "meas_app_checkFragmentTrigOnUSBEvent()"}) {
            c.push_back(f);
        }
    }
    return c;
}

Calls expectedSend(const std::string& kind, uint32_t n) {
    Calls c;
    auto send = [&c, &kind](uint32_t i) {
        c.push_back("SerNet_man_sender_" + kind + "(" + u(i) + ")");
    };
    for (uint32_t i : {10u, 0u, 1u, 2u, 3u})
        send(i);
    if (n % 2 == 1)
        send(4);
    if (n % 5 == 1)
        send(5);
    if (n % 10 == 3) {
        send(6);
        send(11);
        send(12);
    }
    if (n % 20 == 11)
        send(7);
    if (n % 50 == 12)
        send(8);
    if (n % 100 == 18)
        send(9);
    c.push_back("SerNet_man_flush_" + kind + "()");
    return c;
}

// First difference of two call lists, or "".
std::string diff(const std::string& task, const Calls& got, const Calls& want) {
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            return task + ": call " + std::to_string(i) + " is " + got[i] + ", expected " + want[i];
        }
    }
    if (got.size() != want.size()) {
        return task + ": " + std::to_string(got.size()) + " calls, expected " +
               std::to_string(want.size());
    }
    return "";
}

// Passes (0-based) of a staggered raster on which `call` was made; a pass begins with `first`.
std::vector<uint32_t> passesOf(const Calls& calls, const std::string& first,
                               const std::string& call) {
    std::vector<uint32_t> out;
    int64_t pass = -1;
    for (const std::string& c : calls) {
        if (c == first)
            ++pass;
        if (c == call)
            out.push_back(static_cast<uint32_t>(pass));
    }
    return out;
}

std::vector<uint32_t> series(uint32_t from, uint32_t step, uint32_t below) {
    std::vector<uint32_t> v;
    for (uint32_t x = from; x < below; x += step)
        v.push_back(x);
    return v;
}

const char* const kTasks[] = {
    "r_r1ms",   "r_r2ms",     "r_r5ms",   "r_r10ms",   "r_r20ms",           "r_r50ms",
    "r_r100ms", "r_r200ms",   "r_r500ms", "r_r1000ms", "r_rEthSend_online", "r_rEthSend_offline",
    "r_rMeas",  "r_sbLapPer", "r_Lap"};
const int kPeriods[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 10, 10, 1, -7, -4};

std::string scenarioTenThousandTicks() {
    fillFakes();
    CHECK(firstEmptySlot(framework_calls) == -1);
    CHECK(raster_initializeStep0() == 1);
    CHECK(framework_initialize() == 1);
    for (uint32_t i = 0; i < 15; ++i) {
        CHECK(std::string(raster_getTaskName(i)) == kTasks[i]);
        CHECK(raster_getPeriod(i) == kPeriods[i]);
    }
    CHECK(raster_initializeStep1() == 1);
    CHECK(std::string(raster_getTaskName(15)) == "r_WATCHDOG");
    vtAdvance(10000);
    CHECK(vtWaitIdle(10000));
    CHECK(raster_triggerTask(-4) == 1);
    CHECK(vtWaitIdle(5000));
    CHECK(raster_triggerTask(-7) == 1);
    CHECK(vtWaitIdle(5000));
    CHECK(raster_triggerTask(-4) == 1);
    CHECK(vtWaitIdle(5000));

    std::lock_guard<std::mutex> g(g_lock);
    for (int k = 0; k < 10; ++k) {
        const std::string task = kTasks[k];
        const Calls one = expectedBody(task);
        Calls want;
        for (int pass = 0; pass < 10000 / kPeriods[k]; ++pass) {
            want.insert(want.end(), one.begin(), one.end());
        }
        std::string d = diff(task, g_calls[task], want);
        if (!d.empty())
            return d;
    }
    Calls want;
    for (uint32_t n = 0; n < 10000; ++n) {
        Calls c = expectedMeasure(n);
        want.insert(want.end(), c.begin(), c.end());
    }
    std::string d = diff("r_rMeas", g_calls["r_rMeas"], want);
    if (!d.empty())
        return d;
    for (const char* kind : {"online", "offline"}) {
        want.clear();
        for (uint32_t n = 0; n < 1000; ++n) {
            Calls c = expectedSend(kind, n);
            want.insert(want.end(), c.begin(), c.end());
        }
        const std::string task = std::string("r_rEthSend_") + kind;
        d = diff(task, g_calls[task], want);
        if (!d.empty())
            return d;
    }
    d = diff("r_Lap", g_calls["r_Lap"],
             {"laptrigger_getLapTimeStamp()", "callSimulinkFunc(16,0)", "callSimulinkFunc(16,1)",
              "meas_man_copy(11,4096)", "meas_man_copy(12,4096)", "laptrigger_getLapTimeStamp()",
              "callSimulinkFunc(16,0)", "callSimulinkFunc(16,1)", "meas_man_copy(11,4097)",
              "meas_man_copy(12,4097)"});
    if (!d.empty())
        return d;
    d = diff("r_sbLapPer", g_calls["r_sbLapPer"], {"meas_man_copy(12,0)"});
    if (!d.empty())
        return d;

    // The staggering, read off the recorded passes.
    const Calls& meas = g_calls["r_rMeas"];
    CHECK(passesOf(meas, "meas_app_main()", "meas_app_saveblock(9)") == series(187, 1000, 10000));
    CHECK(passesOf(meas, "meas_app_main()", "meas_app_saveblock(2)") == series(2, 5, 10000));
    for (const char* kind : {"online", "offline"}) {
        const Calls& s = g_calls[std::string("r_rEthSend_") + kind];
        const std::string first = std::string("SerNet_man_sender_") + kind + "(10)";
        CHECK(passesOf(s, first, std::string("SerNet_man_sender_") + kind + "(9)") ==
              series(18, 100, 1000));
        CHECK(passesOf(s, first, std::string("SerNet_man_sender_") + kind + "(4)") ==
              series(1, 2, 1000));
    }
    return "";
}

TEST(FrameworkRasters, TenThousandTicksInTableOrderAndStaggering) {
    EXPECT_CHILD(scenarioTenThousandTicks, 0, "");
}

void dummyBody(int) {}

std::string scenarioHookFailure() {
    CHECK(raster_initializeStep0() == 1);
    for (int i = 0; i < RASTER_MAX_TASKS - 5; ++i) {
        const std::string name = std::string("x").append(std::to_string(i));
        CHECK(raster_hookFunction(name.c_str(), 100, -100 - i, dummyBody, 16384, -1, -1) == 1);
    }
    CHECK(framework_initialize() == 0);  // r50ms finds the table full
    CHECK(std::string(raster_getTaskName(RASTER_MAX_TASKS - 1)) == "r_r20ms");
    return "";
}

TEST(FrameworkRasters, FailedHookEndsTheInitialisation) {
    EXPECT_CHILD(scenarioHookFailure, 0, "");
}

// The product table holds only real functions: nothing is called for a module that is absent.
TEST(FrameworkRasters, ProductTableHoldsOnlyExistingModules) {
    EXPECT_EQ(framework_calls.timedistr_measdata_10ms, &timedistr_measdata_10ms);
    EXPECT_EQ(framework_calls.seram_1s, &seram_1s);
    EXPECT_EQ(framework_calls.gw_raster, &gw_raster);
    EXPECT_EQ(framework_calls.simulink_slotHasFunc, &simulink_slotHasFunc);
    EXPECT_EQ(framework_calls.gw_rasterHasLists, &gw_rasterHasLists);
    EXPECT_EQ(framework_calls.CanOut_rasterHasMessages, &CanOut_rasterHasMessages);
    EXPECT_EQ(framework_calls.magicNumber_collect_1s, &magicNumber_collect_1s);
    EXPECT_EQ(framework_calls.canPoll_1ms, &canPoll_1ms);
    EXPECT_EQ(framework_calls.CanIn_supervisor_1ms, &CanIn_supervisor_1ms);
    EXPECT_EQ(framework_calls.CanOut_event_message, &CanOut_event_message);
    EXPECT_NE(framework_calls.CanOut_send_message, nullptr);
    EXPECT_EQ(framework_calls.display_10ms, &display_10ms);
    EXPECT_EQ(framework_calls.pageSetName_100ms, &pageSetName_100ms);
    EXPECT_EQ(framework_calls.eventChannels_10ms, &eventChannels_10ms);
    EXPECT_EQ(framework_calls.sblk_task_trigger_slow, &sblk_task_trigger_slow);
    EXPECT_EQ(framework_calls.MeasAppStore_checkForFlush, &MeasAppStore_checkForFlush);
}

// Every cyclic function the raster bodies call exists in this build: an empty slot is a call
// that silently never happens.
TEST(FrameworkRasters, ProductTableHasNoEmptySlot) {
    EXPECT_EQ(firstEmptySlot(framework_calls), -1)
        << "slot (counted in declaration order of FrameworkCalls) left empty";
}

}  // namespace
