/*
 * Fills the table of cyclic functions and calls it from a set of raster bodies: one per period,
 * plus bodies for logging, network sending and laps. framework_initialize hooks the bodies into
 * the raster layer, and start-up does this before it releases the rasters. Each body makes its
 * calls in a fixed order, skips null entries and hands a raster index to the functions that
 * several rasters share. Logging and sending serve many indices from one body and spread the
 * slower ones by a pass counter. The only state changed at run time here is the three pass
 * counters.
 */
#include "app/framework_internal.h"

#include <type_traits>

#include "bus/gw_meas.h"
#include "bus/magic_number.h"
#include "bus/meas_man.h"
#include "bus/sernet_man.h"
#include "bus/tele_json.h"
#include "bus/vqscom/vqscom_dbg.h"
#include "bus/xcp_slave.h"
#include "compute/lapoutfra.h"
#include "compute/laptrigger.h"
#include "compute/simulink_host.h"
#include "display/display.h"
#include "display/display_ctrl.h"
#include "frame/appl_comm.h"
#include "frame/raster.h"
#include "frame/rvt_data.h"
#include "frame/seram.h"
#include "frame/time_base.h"
#include "frame/timeserv.h"
#include "inputs/abs_diag.h"
#include "inputs/adc.h"
#include "inputs/adc_rangemon.h"
#include "inputs/can_access.h"
#include "inputs/can_in.h"
#include "inputs/can_out.h"
#include "inputs/ccpmr.h"
#include "inputs/device_sens.h"
#include "inputs/imu.h"
#include "inputs/led.h"
#include "inputs/pwm.h"
#include "inputs/xcpmr.h"
#include "logging/cfg_system.h"
#include "logging/events/eventchannels.h"
#include "logging/events/sblk.h"
#include "logging/meas_app.h"
#include "logging/meas_fifo.h"
#include "logging/store/meas_app_store.h"

// The real cyclic functions of every module; the raster tests check that no entry stays empty.
FrameworkCalls framework_calls = [] {
    // Value-initialised, so an entry without an assignment below stays null and is skipped by its
    // raster instead of being called through a wild pointer.
    FrameworkCalls c{};
    c.timedistr_measdata_10ms = timedistr_measdata_10ms;
    c.timeserv_MeasTime_1ms = timeserv_MeasTime_1ms;
    c.vqscom_dbg_10ms = vqscom_dbg_10ms;
    c.vqscom_dbg = vqscom_dbg;
    c.applComm_10ms = applComm_10ms;
    c.rvt_data_1ms = rvt_data_1ms;
    c.rvt_data_10ms = rvt_data_10ms;
    c.rvt_data_100ms = rvt_data_100ms;
    c.mem_usage_1s = mem_usage_1s;
    c.seram_1s = seram_1s;
    c.magicNumber_collect_1s = magicNumber_collect_1s;
    c.gw_raster = gw_raster;
    c.simulink_slotHasFunc = simulink_slotHasFunc;
    c.gw_rasterHasLists = gw_rasterHasLists;
    c.CanOut_rasterHasMessages = CanOut_rasterHasMessages;
    c.gw_meas_monitoring = gw_meas_monitoring;
    c.gw_request_timeout = gw_request_timeout;
    c.meas_man_10ms = meas_man_10ms;
    c.gw_meas_1s = gw_meas_1s;
    c.SerNet_man_1s = SerNet_man_1s;
    c.meas_man_copy = meas_man_copy;
    c.SerNet_man_sender_online = SerNet_man_sender_online;
    c.SerNet_man_flush_online = SerNet_man_flush_online;
    c.SerNet_man_sender_offline = SerNet_man_sender_offline;
    c.SerNet_man_flush_offline = SerNet_man_flush_offline;
    c.canPoll_1ms = canPoll_1ms;
    c.CanIn_supervisor_1ms = CanIn_supervisor_1ms;
    // A lambda without captures converts to the plain pointer type of the table; this one also
    // drops any result of the wrapped function.
    c.CanOut_send_message = [](uint32_t raster) { CanOut_send_message(raster); };
    c.CanOut_event_message = CanOut_event_message;
    c.ccpmr_10ms = ccpmr_10ms;
    c.xcpmr_10ms = xcpmr_10ms;
    c.power_rvt_1ms = power_rvt_1ms;
    c.adc_fifo_1ms = adc_fifo_1ms;
    c.uecu_meas_1ms = uecu_meas_1ms;
    c.iecu_meas_10ms = iecu_meas_10ms;
    c.iusb_meas_10ms = iusb_meas_10ms;
    c.sensor_pwr_10ms = sensor_pwr_10ms;
    c.eamb_meas_10ms = eamb_meas_10ms;
    c.device_sens_10ms = device_sens_10ms;
    c.led_display = led_display;
    c.pwmdiag_100ms = pwmdiag_100ms;
    c.adc_rangemon_100ms = adc_rangemon_100ms;
    c.ana_100ms = ana_100ms;
    c.xadc_meas_100ms = xadc_meas_100ms;
    c.adc_diagnostic_100ms = adc_diagnostic_100ms;
    c.tecu_meas_1s = tecu_meas_1s;
    c.ltecu_meas_1s = ltecu_meas_1s;
    c.device_sens_1s = device_sens_1s;
    c.imu_meas_50ms = imu_meas_50ms;
    c.absdiag_intf_10ms = absdiag_intf_10ms;
    c.absq9_diag_10ms = absq9_diag_10ms;
    c.xcpSendDAQ = xcpSendDAQ;
    c.xcp_100ms = xcp_100ms;
    c.meas_fifo_data_update_load_vars = meas_fifo_data_update_load_vars;
    c.meas_fifo_data_syslog = meas_fifo_data_syslog;
    c.cfg_meas_formatInfos_1s = cfg_meas_formatInfos_1s;
    c.meas_app_main = meas_app_main;
    c.meas_app_saveblock = meas_app_saveblock;
    c.meas_app_timeout_close = meas_app_timeout_close;
    c.MeasAppStore_checkForFlush = MeasAppStore_checkForFlush;
    c.meas_app_calc_recording_rates = meas_app_calc_recording_rates;
    c.meas_app_check_datatimeout = meas_app_check_datatimeout;
    c.meas_app_checkFragmentTrigOnUSBEvent = meas_app_checkFragmentTrigOnUSBEvent;
    c.meas_app_check_measconditions = meas_app_check_measconditions;
    c.laptrigger_getLapTimeStamp = laptrigger_getLapTimeStamp;
    c.LapOutFra_checkExtLaptrgInit = LapOutFra_checkExtLaptrgInit;
    c.callSimulinkFunc = callSimulinkFunc;
    c.rev_in_rvt_100ms = rev_in_rvt_100ms;
    c.eventChannels_10ms = eventChannels_10ms;
    c.sblk_task_trigger_fast = sblk_task_trigger_fast;
    c.sblk_task_trigger_slow = sblk_task_trigger_slow;
    c.display_10ms = display_10ms;
    c.pageSetName_100ms = pageSetName_100ms;
    c.menuTrackdetVars_100ms = menuTrackdetVars_100ms;
    return c;
}();

namespace {

// Raster indices of the measurement rasters.
constexpr uint32_t RI_1MS = 0;
constexpr uint32_t RI_2MS = 1;
constexpr uint32_t RI_5MS = 2;
constexpr uint32_t RI_10MS = 3;
constexpr uint32_t RI_20MS = 4;
constexpr uint32_t RI_50MS = 5;
constexpr uint32_t RI_100MS = 6;
constexpr uint32_t RI_200MS = 7;
constexpr uint32_t RI_500MS = 8;
constexpr uint32_t RI_1000MS = 9;
// From here on the indices have no period of their own. RI_SYNC rides with the 1 ms gateway
// delivery and with every send pass; the two lap indices ride with the 100 ms work.
constexpr uint32_t RI_SYNC = 10;
constexpr uint32_t RI_LAP = 11;
constexpr uint32_t RI_SBLAP = 12;
// Model-partition slot of the lap raster.
constexpr uint32_t SIMULINK_SLOT_LAP = 16;

// A reference, not a copy: an entry replaced in framework_calls takes effect at the next call.
const FrameworkCalls& fw = framework_calls;

// Args is deduced from the function pointer alone; type_identity_t keeps the values out of
// deduction, so they simply convert to the parameter types. Only functions returning void fit,
// which is why rLap tests its time stamp getter by hand.
template <typename... Args>
inline void call(void (*fn)(Args...), std::type_identity_t<Args>... args) {
    if (fn)
        fn(args...);
}

// The model partitions, the gateway delivery and the CAN output of one periodic raster.
void simulinkBoth(uint32_t ri) {
    // Partition 0 finishes its call before partition 1 starts, on the same index.
    call(fw.callSimulinkFunc, ri, 0u);
    call(fw.callSimulinkFunc, ri, 1u);
}

// Pass counters of the staggered rasters (each written by its own task only).
uint32_t measPass = 0;
// Online and offline sending count separately, so each keeps its own staggering even if the two
// tasks do not run in step. An unsigned counter wraps from 4294967295 to 0 with defined behaviour.
uint32_t sendOnlinePass = 0;
uint32_t sendOfflinePass = 0;

// One pass of a network send raster: every index on its own pass of the 10 ms raster.
void sendPass(void (*sender)(uint32_t), void (*flush)(), uint32_t n) {
    // The indices of 10 ms and faster go out in every pass, as does RI_SYNC.
    call(sender, RI_SYNC);
    call(sender, RI_1MS);
    call(sender, RI_2MS);
    call(sender, RI_5MS);
    call(sender, RI_10MS);
    // The remainders spread the slower indices. Pass 11 carries 20, 50 and 200 ms together (11 % 2
    // = 1, 11 % 5 = 1, 11 % 20 = 11), while pass 12 adds only 500 ms and pass 18 only 1000 ms. A
    // changed remainder can bring slow indices together in one pass.
    if (n % 2 == 1)
        call(sender, RI_20MS);
    if (n % 5 == 1)
        call(sender, RI_50MS);
    // First met at pass 3, then at 13, 23 and so on. The lap indices share this slot.
    if (n % 10 == 3) {
        call(sender, RI_100MS);
        call(sender, RI_LAP);
        call(sender, RI_SBLAP);
    }
    if (n % 20 == 11)
        call(sender, RI_200MS);
    if (n % 50 == 12)
        call(sender, RI_500MS);
    if (n % 100 == 18)
        call(sender, RI_1000MS);
    // Comes after all senders and in every pass, so it also covers passes in which no slower index
    // was due.
    call(flush);
}

// Whether one of the per-index functions has anything to do for a raster index: a function
// without its check counts as having work, an absent one as having none.
template <typename Fn>
bool hasWork(uint8_t (*check)(uint32_t), Fn* fn, uint32_t ri) {
    // A check that is present decides alone, even if the function itself is null; the function
    // pointer counts only when the check is missing.
    return check != nullptr ? check(ri) != 0 : fn != nullptr;
}

// The work of a periodic raster whose body is only the model partitions, the gateway delivery
// and the CAN output of its index: with none of them, a release wakes nobody.
template <uint32_t RI>
bool periodicHasWork() {
    // The index is a template argument so that each instance is a function without parameters,
    // whose address fits the table column. The pointers are read at each call, and the first job
    // found ends the search.
    return hasWork(fw.simulink_slotHasFunc, fw.callSimulinkFunc, RI) ||
           hasWork(fw.gw_rasterHasLists, fw.gw_raster, RI) ||
           hasWork(fw.CanOut_rasterHasMessages, fw.CanOut_send_message, RI);
}

struct FrameworkRaster {
    RasterRow row;
    RasterEntry body;
    // Null for a body that does more than the three per-index jobs. r5ms, for example, also calls
    // sblk_task_trigger_fast, work that periodicHasWork does not look at.
    RasterWorkCheck hasWork;
};

// Ties each row to its body and check; rows are hooked from top to bottom. A new raster needs an
// entry here as well as its body.
constexpr FrameworkRaster frameworkRasters[] = {
    {RASTER_ROW_R1MS, r1ms, nullptr},
    {RASTER_ROW_R2MS, r2ms, periodicHasWork<RI_2MS>},
    {RASTER_ROW_R5MS, r5ms, nullptr},
    {RASTER_ROW_R10MS, r10ms, nullptr},
    {RASTER_ROW_R20MS, r20ms, periodicHasWork<RI_20MS>},
    {RASTER_ROW_R50MS, r50ms, nullptr},
    {RASTER_ROW_R100MS, r100ms, nullptr},
    {RASTER_ROW_R200MS, r200ms, periodicHasWork<RI_200MS>},
    {RASTER_ROW_R500MS, r500ms, periodicHasWork<RI_500MS>},
    {RASTER_ROW_R1000MS, r1000ms, nullptr},
    {RASTER_ROW_ETHSEND_ONLINE, rEthSend_online, nullptr},
    {RASTER_ROW_ETHSEND_OFFLINE, rEthSend_offline, nullptr},
    {RASTER_ROW_RMEAS, rMeasure, nullptr},
    {RASTER_ROW_SBLAPPER, rLap_sb_per, nullptr},
    {RASTER_ROW_LAP, rLap, nullptr},
};

}  // namespace

// Returns at the first row that cannot be hooked and does not unhook the earlier ones. Start-up
// takes any result other than 1 as fatal and ends before the rasters are released.
uint8_t framework_initialize() {
    for (const FrameworkRaster& r : frameworkRasters) {
        if (!raster_hookSystemRaster(r.row, r.body, r.hasWork))
            return 0;
    }
    return 1;
}

// The model partitions run before the gateway and CAN output of the same index, an order the other
// periodic bodies keep too.
void r1ms(int) {
    call(fw.timeserv_MeasTime_1ms);  // measurement time first
    call(fw.power_rvt_1ms);
    call(fw.adc_fifo_1ms);  // releases the input sampling
    call(fw.uecu_meas_1ms);
    call(fw.rvt_data_1ms);
    call(fw.canPoll_1ms);  // CAN receive queue drained before the model code
    simulinkBoth(RI_1MS);
    call(fw.gw_raster, RI_1MS);
    // RI_SYNC has no body of its own and is delivered here on every release.
    call(fw.gw_raster, RI_SYNC);
    // The argument is an event number, not a raster index: the 1, 10 and 100 ms rasters use 2, 1
    // and 0.
    call(fw.xcpSendDAQ, 2u);  // XCP event of the 1 ms raster
    call(fw.CanOut_send_message, RI_1MS);
    call(fw.CanIn_supervisor_1ms);
}

// Holds exactly the three jobs that periodicHasWork<RI_2MS> tests. A further call added here would
// not count as work, so the table entry would have to change with it; the same goes for r20ms,
// r200ms and r500ms.
void r2ms(int) {
    simulinkBoth(RI_2MS);
    call(fw.gw_raster, RI_2MS);
    call(fw.CanOut_send_message, RI_2MS);
}

void r5ms(int) {
    simulinkBoth(RI_5MS);
    call(fw.sblk_task_trigger_fast);
    call(fw.gw_raster, RI_5MS);
    call(fw.CanOut_send_message, RI_5MS);
}

void r10ms(int) {
    simulinkBoth(RI_10MS);
    call(fw.timedistr_measdata_10ms);
    call(fw.gw_raster, RI_10MS);
    call(fw.absdiag_intf_10ms);
    call(fw.absq9_diag_10ms);
    call(fw.iecu_meas_10ms);
    call(fw.iusb_meas_10ms);
    call(fw.sensor_pwr_10ms);
    call(fw.vqscom_dbg_10ms);
    call(fw.rvt_data_10ms);
    call(fw.eamb_meas_10ms);
    call(fw.device_sens_10ms);
    call(fw.display_10ms);
    call(fw.eventChannels_10ms);
    call(fw.xcpSendDAQ, 1u);  // XCP event of the 10 ms raster
    call(fw.ccpmr_10ms);
    call(fw.xcpmr_10ms);
    call(fw.gw_meas_monitoring);
    call(fw.gw_request_timeout);
    call(fw.meas_man_10ms);
    call(fw.meas_app_check_measconditions);
    // Event messages are handled before the cyclic messages of this index.
    call(fw.CanOut_event_message);
    call(fw.CanOut_send_message, RI_10MS);
    call(fw.applComm_10ms);
}

void r20ms(int) {
    simulinkBoth(RI_20MS);
    call(fw.gw_raster, RI_20MS);
    call(fw.CanOut_send_message, RI_20MS);
}

void r50ms(int) {
    simulinkBoth(RI_50MS);
    call(fw.gw_raster, RI_50MS);
    call(fw.CanOut_send_message, RI_50MS);
    // Runs after the model partitions and outputs of this release, so they work without this
    // call's result.
    call(fw.imu_meas_50ms);
}

// Unlike the other periodic bodies, this one makes five calls before the model partitions run.
void r100ms(int) {
    call(fw.led_display);
    call(fw.rvt_data_100ms);
    call(fw.rev_in_rvt_100ms);
    call(fw.pageSetName_100ms);
    call(fw.menuTrackdetVars_100ms);
    simulinkBoth(RI_100MS);
    call(fw.vqscom_dbg);
    call(fw.meas_fifo_data_update_load_vars);
    call(fw.pwmdiag_100ms);
    call(fw.adc_rangemon_100ms);
    call(fw.ana_100ms);
    call(fw.xadc_meas_100ms);
    call(fw.gw_raster, RI_100MS);
    // The lap indices get their gateway delivery here, because rLap and rLap_sb_per only copy into
    // the lists.
    call(fw.gw_raster, RI_LAP);
    call(fw.gw_raster, RI_SBLAP);
    call(fw.CanOut_send_message, RI_100MS);
    call(fw.adc_diagnostic_100ms);
    call(fw.xcp_100ms);
    call(fw.xcpSendDAQ, 0u);  // XCP event of the 100 ms raster
}

void r200ms(int) {
    simulinkBoth(RI_200MS);
    call(fw.gw_raster, RI_200MS);
    call(fw.CanOut_send_message, RI_200MS);
}

void r500ms(int) {
    simulinkBoth(RI_500MS);
    call(fw.gw_raster, RI_500MS);
    call(fw.CanOut_send_message, RI_500MS);
}

// Model, gateway and CAN output come first, then the once-a-second work of the subsystems.
void r1000ms(int) {
    simulinkBoth(RI_1000MS);
    call(fw.gw_raster, RI_1000MS);
    call(fw.CanOut_send_message, RI_1000MS);
    call(fw.sblk_task_trigger_slow);
    call(fw.gw_meas_1s);
    call(fw.magicNumber_collect_1s);
    call(fw.SerNet_man_1s);
    call(fw.seram_1s);
    call(fw.mem_usage_1s);
    call(fw.tecu_meas_1s);
    call(fw.ltecu_meas_1s);
    call(fw.device_sens_1s);
    call(fw.cfg_meas_formatInfos_1s);
}

// The logging raster serves every raster index from one 1 ms task; the slower indices fall on
// different passes so that no pass carries all of them.
void rMeasure(int) {
    // All remainder tests of a pass use this one value; the counter is stored back at the end.
    // Pass 0 meets none of them and runs only meas_app_main and the 1 ms block.
    const uint32_t n = measPass;
    call(fw.meas_app_main);
    call(fw.meas_app_saveblock, RI_1MS);
    if (n % 2 == 1) {
        call(fw.meas_app_saveblock, RI_2MS);
        call(fw.meas_app_saveblock, RI_SYNC);
    }
    // Falls on passes 2, 7, 12 and so on; every second one is odd and also carries the 2 ms block.
    if (n % 5 == 2)
        call(fw.meas_app_saveblock, RI_5MS);
    if (n % 10 == 3) {
        call(fw.meas_app_saveblock, RI_10MS);
        call(fw.LapOutFra_checkExtLaptrgInit);
    }
    if (n % 20 == 11)
        call(fw.meas_app_saveblock, RI_20MS);
    // Passes 16, 66, 116 and so on are even and meet no other remainder, so the 50 ms block shares
    // them only with the 1 ms block.
    if (n % 50 == 16)
        call(fw.meas_app_saveblock, RI_50MS);
    // Pass 33 also carries the 2 ms and 10 ms blocks. The two lap indices are saved first and then
    // given their timeout close, which no periodic index gets here.
    if (n % 100 == 33) {
        call(fw.meas_app_saveblock, RI_100MS);
        call(fw.meas_app_saveblock, RI_LAP);
        call(fw.meas_app_saveblock, RI_SBLAP);
        call(fw.meas_app_timeout_close, RI_LAP);
        call(fw.meas_app_timeout_close, RI_SBLAP);
    }
    if (n % 200 == 111)
        call(fw.meas_app_saveblock, RI_200MS);
    if (n % 500 == 123)
        call(fw.meas_app_saveblock, RI_500MS);
    // Pass 187 also carries the 2 ms and 5 ms blocks (187 % 2 = 1, 187 % 5 = 2). The once-a-second
    // checks of the logger follow the 1000 ms block.
    if (n % 1000 == 187) {
        call(fw.meas_app_saveblock, RI_1000MS);
        call(fw.MeasAppStore_checkForFlush);
        call(fw.meas_app_calc_recording_rates);
        call(fw.meas_fifo_data_syslog);
        call(fw.meas_app_check_datatimeout);
        call(fw.meas_app_checkFragmentTrigOnUSBEvent);
    }
    measPass = n + 1;
}

void rEthSend_online(int) {
    // The counter is passed by value and raised afterwards, so the first pass runs with 0 and
    // sends only the fast indices.
    sendPass(fw.SerNet_man_sender_online, fw.SerNet_man_flush_online, sendOnlinePass);
    ++sendOnlinePass;
}

void rEthSend_offline(int) {
    sendPass(fw.SerNet_man_sender_offline, fw.SerNet_man_flush_offline, sendOfflinePass);
    ++sendOfflinePass;
}

// The lap rasters hand the lap time stamp of the lap-trigger master to the lap lists.
void rLap(int) {
    // Read once, before the model partitions run, so both lists get the same stamp; without a
    // getter it is 0.
    const uint32_t t = fw.laptrigger_getLapTimeStamp ? fw.laptrigger_getLapTimeStamp() : 0;
    // Uses slot 16 instead of RI_LAP, which is 11, so simulinkBoth(RI_LAP) would address a
    // different slot.
    call(fw.callSimulinkFunc, SIMULINK_SLOT_LAP, 0u);
    call(fw.callSimulinkFunc, SIMULINK_SLOT_LAP, 1u);
    call(fw.meas_man_copy, RI_LAP, t);
    // The end of a lap feeds the RI_SBLAP list as well.
    call(fw.meas_man_copy, RI_SBLAP, t);
}

void rLap_sb_per(int) {
    // Passes 0 in place of a lap time stamp and runs no model partition.
    call(fw.meas_man_copy, RI_SBLAP, 0u);
}
