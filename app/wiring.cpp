// The peer tables of the lower folders, one function per start-up step (see wiring_internal.h).

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "app/startup.h"
#include "app/wiring_internal.h"
#include "bus/comint.h"
#include "bus/diag_service.h"
#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/sat_conv.h"
#include "bus/tele_app.h"
#include "bus/variables.h"
#include "bus/vqscom/basecom2.h"
#include "bus/xcp_slave.h"
#include "compute/awm_blocks.h"
#include "compute/awm_man.h"
#include "compute/fuelcons.h"
#include "compute/lapfunc.h"
#include "compute/lapoutfra.h"
#include "compute/laptrigger.h"
#include "compute/model/meascalinfo_labels.h"
#include "compute/simulink_host.h"
#include "display/display_cmd.h"
#include "display/display_ctrl.h"
#include "frame/apal.h"
#include "frame/appl_comm.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/rvt_data.h"
#include "frame/scrut_info.h"
#include "frame/seram.h"
#include "frame/seram_peers.h"
#include "frame/timeserv.h"
#include "frame/vqs_shell.h"
#include "inputs/adc.h"
#include "inputs/adc_rangemon.h"
#include "inputs/awm_hooks.h"
#include "inputs/can_access.h"
#include "inputs/can_peers.h"
#include "inputs/ccpmr.h"
#include "inputs/device_sens.h"
#include "inputs/digital_io.h"
#include "inputs/led.h"
#include "inputs/pin_config.h"
#include "inputs/pwm.h"
#include "inputs/rotspeed.h"
#include "inputs/spi.h"
#include "inputs/xcpmr.h"
#include "logging/cfg_system.h"
#include "logging/events/eventlog.h"
#include "logging/events/sb_lapstack.h"
#include "logging/events/sblk.h"
#include "logging/meas_app.h"
#include "logging/meas_app_drive.h"
#include "logging/meas_app_rctrl.h"
#include "logging/meas_led.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/store_action.h"
#include "platform/rtos/rtos.h"

namespace {

// Range limits come as floats; the range monitor keeps whole numbers (the nearest one).
int32_t saturateToInt32(float v) {
    return sat_conv<int32_t>(v, SatRound::Nearest);
}

}  // namespace

void wire_calibrationMemory(SeramStage stage) {
    // The calibration memory reports a dataset change to the error memory and registers the
    // scrutineering command through the shell.
    SeramPeers peers{
        .error_mgr_set = [](uint32_t path, uint32_t type,
                            uint8_t lamp) { error_mgr_set(path, type, lamp); },
        .seram_registerShell = seram_registerShell,
    };
    // The measurement handles of computed-channel addresses, the stop before a page download
    // and the persistence of downloaded adjustment records.
    if (stage >= SeramStage::ComputedChannels) {
        awm_man_fillSeramPeers(peers);
    }
    // The master channels are measured through the CCP and XCP masters.
    if (stage >= SeramStage::Masters) {
        peers.xcpmr_GetAddr = xcpmr_GetAddr;
        peers.ccpmr_GetAddr = ccpmr_GetAddr;
    }
    seram_setPeers(peers);
}

void wire_boardDrivers() {
    apal_setDrivers({
        .gpio_ini = gpio_ini,
        .adc_init = adc_init,
        .spi_IOInit = [] { return static_cast<uint32_t>(spi_IOInit()); },
        .adc_pullup_init = adc_pullup_init,
        .pwmout_init = pwmout_init,
        .ledArray_init = ledArray_init,
        .RotationalSpeed_Init = RotationalSpeed_Init,
    });
}

void wire_pinConfig() {
    // A changed assignment stops the process in order.
    pinConfig_setPeers({
        .meas_app_driveAvDebounce = meas_app_driveAvDebounce,
        .startPostrun = startPostrun,
    });
}

void wire_sharedPage() {
    // The shared page's CAN node states go to the CAN access layer.
    applComm_setPeers({
        .error_mgr_set = error_mgr_set,
        .error_mgr_clear = error_mgr_clear,
        .RtpManUsrCan_ReportNodeStatus = RtpManUsrCan_ReportNodeStatus,
    });
}

void wire_inputRing() {
    // The ring's slots carry the time service's measurement time.
    adc_setMeasTimeSource(timeserv_getMeasTime);
}

void wire_statusLed() {
    // The status LED's blink code goes to the shared page.
    led_setPeers({
        .applComm_setBlink =
            [](uint32_t led, uint32_t code) { applComm_setBlink(static_cast<uint8_t>(led), code); },
    });
}

void wire_loggerStatus() {
    // The logging application shows its drive and data states in the status LED's word.
    meas_led_setPeers({
        .meas_led_set_status = meas_led_set_status,
        .meas_led_clr_status = meas_led_clr_status,
    });
    // The lap-trigger pin of the logger data channels is digital input 0.
    rvt_data_setPeers({.digital_ioIn = digital_ioIn});
}

void wire_can() {
    can_setPeers({
        // The pin configuration tells how many CAN interfaces the board has.
        .pinConfig_getCANmaxIntf = [] { return static_cast<uint32_t>(pinConfig_getCANmaxIntf()); },
        // The event channels of CAN output are channel binding elements.
        .chanData_read = can_readChanData,
    });
}

void wire_systemConfig() {
    // The shared page may name the lap-trigger and fuel-consumption masters.
    cfg_system_setPeers({
        .applComm_getLaptrigPID = applComm_getLaptrigPID,
        .applComm_getFuelconsPID = applComm_getFuelconsPID,
    });
}

void wire_shell() {
    vqs_shell_setPeers({
        .meas_app_remotestart = [] { meas_app_remotestart(); },
        .meas_app_remotestop = [](int host) { meas_app_remotestop(static_cast<uint32_t>(host)); },
        .meas_app_print_measstate = meas_app_print_measstate,
        .meas_app_remoteinit = [] { meas_app_remoteinit(); },
        .meas_app_remotedestroy =
            [](int host) { meas_app_remotedestroy(static_cast<uint32_t>(host)); },
        .gw_print_pidstate = meas_app_print_pidstate,
        .meas_app_print_errorPIDS = meas_app_print_errorPIDS,
        .displayCommandFunc = displayCommandFunc,
        .LapOutFra_cmds_init = LapOutFra_cmds_init,
        .variables_getValue =
            [](const char* name, double* value) {
                float v = 0;
                if (!variables_getValue(name, &v)) {
                    return 0;
                }
                *value = v;
                return 1;
            },
        // A value beyond the f32 range has no cell value: refused rather than stored as
        // infinity.
        .variables_write =
            [](const char* name, double value) {
                if (!(std::fabs(value) <= FLT_MAX)) {
                    return 0;
                }
                return variables_write(name, static_cast<float>(value)) ? 1 : 0;
            },
        // A shell "reset" that finds no watchdog reaction asks for the orderly shutdown.
        .startPostrun = startPostrun,
    });
}

void wire_timeService() {
    // The time service reaches the command interface through its peers and realigns the input
    // sampling ring when the time is set.
    timeserv_setPeers({
        .put_cmd = comint_put_cmd,
        .comint_status = comint_status,
        .softSchedSyncTo100ms = softSchedSyncTo100ms,
    });
}

void wire_variableRegistry() {
    meascalinfo_setLabelTable(meascalinfo_labels_createTable);
}

void wire_computedChannels() {
    // The soft scheduler runs the computed-channel rasters and the adjustment; the diagnosis
    // sets their hardware inputs up again.
    awm_setHooks({
        .awm_sched_call =
            [](uint32_t raster, uint32_t timestamp) {
                awm_sched_call(static_cast<uint16_t>(raster), timestamp);
            },
        .awm_man_adjust = awm_man_adjust,
        .awm_man_hwt_ini = awm_man_hwt_ini,
    });
    // The hardware inputs read and set the board's channels.
    awm_man_setBoardPeers({
        .adc_get_adcchannel_sync = adc_get_adcchannel_sync,
        .adc_get_adc_unfil_sync = adc_get_adc_unfil_sync,
        .adc_get_frqchannel_sync = adc_get_frqchannel_sync,
        .adc_get_diff_unfil_sync = adc_get_diff_unfil_sync,
        .adc_get_lvdt_unfil_sync = adc_get_lvdt_unfil_sync,
        .adc_get_QS_unfil = adc_get_QS_unfil,
        .adc_get_QSchannel = adc_get_QSchannel,
        .adc_get_hsl_unfil_sync = adc_get_hsl_unfil_sync,
        .adc_get_hslchannel_sync = adc_get_hslchannel_sync,
        .digital_ioIn = [](uint16_t index) { return digital_ioIn(index); },
        .pinConfig_getAnaEnabled = [](uint16_t index) { return pinConfig_getAnaEnabled(index); },
        .pinConfig_getRevEnabled = [](uint16_t index) { return pinConfig_getRevEnabled(index); },
        .adc_pullup_set =
            [](uint32_t group, uint32_t index, uint32_t on) {
                adc_pullup_set(static_cast<uint8_t>(group), static_cast<uint8_t>(index),
                               static_cast<uint8_t>(on));
            },
        .adc_rangemon_ini =
            [](uint32_t position, uint32_t mode, uint32_t input, float upper, float lower) {
                adc_rangemon_ini(static_cast<uint16_t>(position), static_cast<uint16_t>(mode),
                                 static_cast<uint16_t>(input), saturateToInt32(upper),
                                 saturateToInt32(lower));
            },
        .adc_rangemon_enable = adc_rangemon_enable,
        .adc_rangemon_disable = adc_rangemon_disable,
        .adc_diagnostic_ini =
            [](uint32_t position, uint32_t mode, uint32_t input, uint32_t word) {
                adc_diagnostic_ini(static_cast<uint16_t>(position), static_cast<uint16_t>(mode),
                                   static_cast<uint16_t>(input), word);
            },
        .adc_diagnostic_wait4PullUp =
            [](int ticks) {
                adc_diagnostic_wait4PullUp(ticks > 0 ? static_cast<uint32_t>(ticks) : 0);
            },
        .RotationalSpeed_InitChan =
            [](uint32_t channel, float count, float time, float window, uint8_t a, uint8_t b,
               uint8_t flag) {
                RotationalSpeed_InitChan(static_cast<uint8_t>(channel), count, time, window, a, b,
                                         flag);
            },
        .RotationalSpeed_SetChanType =
            [](uint32_t channel, uint32_t type) {
                RotationalSpeed_SetChanType(static_cast<uint8_t>(channel),
                                            static_cast<uint8_t>(type));
            },
        .power_getPwrGood = power_getPwrGood,
    });
}

void wire_measurementMasters() {
    meas_man_setMasterPeers(ccpmr_measPeer(), xcpmr_measPeer());
}

void wire_ledBlocks() {
    // The LED blocks scale their colours with the display's brightness level and its LED
    // curves.
    awm_0x0B_led_setPeers({
        .display_brightness = [] { return cal_display_brightness(); },
        .display_brightness_led_red = display_brightness_led_red,
        .display_brightness_led_green = display_brightness_led_green,
        .display_brightness_led_blue = display_brightness_led_blue,
    });
}

void wire_display() {
    display_setPeers({.startPostrun = startPostrun});
}

void wire_loggingApplication() {
    // The remote-lost task supervises with the host's ping and stands back while an XCP master
    // is connected.
    meas_app_rctrl_setPinger(rtosPingHost);
    meas_app_rctrl_setXcpPresent(xcpMasterPresent);
    // The status blocks and the event loggers; a logger is known to the application by its
    // measurement index + 1.
    meas_app_setSbPeers({
        .sb_per_buffer_request = sb_per_buffer_request,
        .sb_per_buffer_release = sb_per_buffer_release,
        .sb_store_block_dyn = sb_store_block_dyn,
        .sb_in_progress = sb_in_progress,
        .eventLoggerInit = [](int index, MeasPreTrigHandle pipeline) -> uint32_t {
            return eventLoggerInit(static_cast<uint8_t>(index), pipeline) != nullptr
                       ? static_cast<uint32_t>(index) + 1
                       : 0;
        },
        .eventLoggerDelete =
            [](uint32_t logger) {
                eventLoggerDelete(eventLoggerOf(static_cast<uint8_t>(logger - 1)));
            },
        .eventLoggerFlushUntil =
            [](uint32_t logger, uint32_t ts) {
                eventLoggerFlushUntil(eventLoggerOf(static_cast<uint8_t>(logger - 1)), ts);
            },
    });
    // The file store: the logging application's own members, then the status-block files.
    MeasAppStorePeers store{};
    meas_app_fillStorePeers(store);
    store.sb_create = sb_create;
    store.sb_create_write = sb_create_write;
    store.fde_system_sd_data_changed = [](const char*) { fde_system_sd_data_changed(); };
    MeasAppStore_setPeers(store);
    rtpShutdown_setLoggerFlags(meas_app_get_flags);
}

void wire_telemetry() {
    // Telemetry's serial line belongs to it only when the pins say so; digital input 3 holds
    // the serial frames.
    tele_setPeers({
        .pinConfig_getRS232TeleEnabled = pinConfig_getRS232TeleEnabled,
        .digital_ioIn = digital_ioIn,
    });
}

void wire_lapCounting() {
    // Lap events and outing changes reach the lap stack; the lap function and the fuel block
    // are behind the lap commands and the lap-trigger receiver.
    LapOutFra_setPeers({
        .sb_lapstack_reset_history = [] { sb_lapstack_reset_history(); },
        .meas_app_clearsegmentation = meas_app_clearsegmentation,
        .meas_app_laptrigger_update = meas_app_laptrigger_update,
        .awm_0x08_lapfunc_configured = awm_0x08_lapfunc_configured,
        .lapfunc_op = {lapfunc_resetLap, lapfunc_resetOut, lapfunc_resetLapDist,
                       lapfunc_resetBestLapTime, lapfunc_incrOuting, lapfunc_incrLap,
                       lapfunc_resetSegments},
    });
    laptrigger_setPeers({
        .awm_0x0A_fuelcons_setLaptrigger = awm_0x0A_fuelcons_setLaptrigger,
        .sb_lapstack_add_entry = [](uint16_t lap, uint32_t lapTime,
                                    float fuel) { sb_lapstack_add_entry(lap, lapTime, fuel); },
        .sblk_task_laptrigger =
            [](uint16_t lap, uint16_t outing, uint32_t ts, uint32_t lapTime) {
                sblk_task_laptrigger(lap, outing, ts, lapTime);
            },
        .awm_0x08_lapfunc_configured = awm_0x08_lapfunc_configured,
        .awm_0x08_lapfunc_checkOutCtr = awm_0x08_lapfunc_checkOutCtr,
    });
    sblk_setPeers({.laptrigger_meas_req = laptrigger_meas_req});
}

void wire_fileCopy() {
    // The copy of a closed file to another drive that the internal writer starts (the file
    // store itself is started by the logging application).
    measure::store::copyFileTask = [](uint16_t outing, uint16_t lap, uint16_t absLap,
                                      uint16_t fragment, int measIdx, char* drive, uint32_t owned) {
        meas_app_copyFileTask(outing, lap, absLap, fragment, static_cast<uint8_t>(measIdx), drive,
                              0);
        if (owned != 0) {
            delete[] drive;  // the action's copy
        }
    };
}

void wire_modelHost() {
    simulink_setDigitalIn(digital_ioIn);
}

void wire_errorMemory(bool withSupply) {
    // The error memory's changes become events once the event queue exists.
    ErrorMgrPeers peers{.eventlogging_send = eventlogging_send_errmem};
    // The supply is read from the first 1 ms raster pass on; from then on the error memory
    // drops the reports made while it is not good. Until that pass has run, the flag says only
    // that nothing has been read, so the start-up's own reports (a task that gives up early)
    // are kept.
    if (withSupply) {
        peers.power_getPwrGood = [] {
            return power_supplyRead() ? power_getPwrGood() : uint8_t{1};
        };
    }
    error_mgr_setPeers(peers);
}

void wire_diagnosticServices() {
    // The diagnostic services set the time through the time service and name the car by the
    // logger's car id.
    diagService_setPeers({
        .timeserv_newSystemTime = [](const DateTime_t* date) -> uint8_t {
            timeserv_newSystemTime(date);
            return 1;
        },
        .carid_text =
            [](char* out, int size) {
                snprintf(out, static_cast<size_t>(size), "%.*s",
                         static_cast<int>(sizeof cal_carid_rvt_info()), cal_carid_rvt_info());
            },
        // The file-table sizes of the logging drives, as the logging role last read them.
        .meas_maxFileCnt_part1 = [] { return meas_maxFileCnt_part1; },
        .meas_maxFileCnt_part2 = [] { return meas_maxFileCnt_part2; },
        .meas_maxFileCnt_usb = [] { return meas_maxFileCnt_usb; },
    });
}

void wire_xcpSlave() {
    // A calibration store request stops the computed channels before the page is copied.
    xcp_setPeers({
        .awm_man_stop = awm_man_stop,
        .startPostrun = startPostrun,
    });
}
