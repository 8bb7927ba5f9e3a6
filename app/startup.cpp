// Start-up and shutdown sequence of the process.
#include "app/startup.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "app/framework_internal.h"
#include "bus/comint.h"
#include "bus/diag_service.h"
#include "bus/dynkomm_fifo.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/meascalinfo_virtchan.h"
#include "bus/routing.h"
#include "bus/sat_conv.h"
#include "bus/sernet_man.h"
#include "bus/tele_app.h"
#include "bus/unzip_decr.h"
#include "bus/variables.h"
#include "bus/vqscom/basecom2.h"
#include "bus/xcp_eth.h"
#include "bus/xcp_slave.h"
#include "compute/awm_blocks.h"
#include "compute/awm_man.h"
#include "compute/fuelcons.h"
#include "compute/lapfunc.h"
#include "compute/lapoutfra.h"
#include "compute/laptrigger.h"
#include "compute/model/meascalinfo_labels.h"
#include "compute/simulink_host.h"
#include "display/display.h"
#include "display/display_cmd.h"
#include "display/display_ctrl.h"
#include "frame/apal.h"
#include "frame/appl_comm.h"
#include "frame/appl_param.h"
#include "frame/boot_count.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/imc.h"
#include "frame/nvram_dbs.h"
#include "frame/nvramst.h"
#include "frame/raster.h"
#include "frame/rvt_data.h"
#include "frame/scrut_info.h"
#include "frame/seram.h"
#include "frame/seram_peers.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/timeserv.h"
#include "frame/vqs_shell.h"
#include "inputs/abs_diag.h"
#include "inputs/adc.h"
#include "inputs/adc_rangemon.h"
#include "inputs/awm_hooks.h"
#include "inputs/can_access.h"
#include "inputs/can_out.h"
#include "inputs/can_peers.h"
#include "inputs/can_rvt.h"
#include "inputs/ccpmr.h"
#include "inputs/device_sens.h"
#include "inputs/digital_io.h"
#include "inputs/gps.h"
#include "inputs/imu.h"
#include "inputs/led.h"
#include "inputs/pin_config.h"
#include "inputs/pwm.h"
#include "inputs/rotspeed.h"
#include "inputs/spi.h"
#include "inputs/xcpmr.h"
#include "logging/cfg_system.h"
#include "logging/events/eventchannels.h"
#include "logging/events/eventlog.h"
#include "logging/events/sb_lapstack.h"
#include "logging/events/sblk.h"
#include "logging/meas_app.h"
#include "logging/meas_app_drive.h"
#include "logging/meas_app_rctrl.h"
#include "logging/meas_led.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/store_action.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int SHUTDOWN_LOGGER_LIMIT_MS = 950;
// Fast-stop request bit of the logging application's request flags.
constexpr uint32_t SHUTDOWN_FASTSTOP_BIT = 0x20;
uint32_t (*shutdownLoggerFlags)() = nullptr;

std::atomic<SEM_ID> shutdownSem{nullptr};
std::atomic<uint8_t> shutdownSemReady{0};
std::atomic<uint8_t> shutdownStarted{0};
struct timespec shutdownStart {};

int64_t msSince(const struct timespec& from) {
    struct timespec now {};
    rtosClockGettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - from.tv_sec) * 1000 +
           (now.tv_nsec - from.tv_nsec) / 1000000;
}

// A start-up that cannot go on: the board is halted so that every record still queued reaches
// the log before the process ends.
int fatalExit(int code) {
    kernelHalt();
    return code;
}

// Range limits come as floats; the range monitor keeps whole numbers (the nearest one).
int32_t saturateToInt32(float v) {
    return sat_conv<int32_t>(v, SatRound::Nearest);
}

// What the computed channels' hardware inputs read and set on the board.
AwmBoardPeers awmBoardPeers() {
    AwmBoardPeers p{};
    p.adc_get_adcchannel_sync = adc_get_adcchannel_sync;
    p.adc_get_adc_unfil_sync = adc_get_adc_unfil_sync;
    p.adc_get_frqchannel_sync = adc_get_frqchannel_sync;
    p.adc_get_diff_unfil_sync = adc_get_diff_unfil_sync;
    p.adc_get_lvdt_unfil_sync = adc_get_lvdt_unfil_sync;
    p.adc_get_QS_unfil = adc_get_QS_unfil;
    p.adc_get_QSchannel = adc_get_QSchannel;
    p.adc_get_hsl_unfil_sync = adc_get_hsl_unfil_sync;
    p.adc_get_hslchannel_sync = adc_get_hslchannel_sync;
    p.digital_ioIn = [](uint16_t index) { return digital_ioIn(index); };
    p.pinConfig_getAnaEnabled = [](uint16_t index) { return pinConfig_getAnaEnabled(index); };
    p.pinConfig_getRevEnabled = [](uint16_t index) { return pinConfig_getRevEnabled(index); };
    p.adc_pullup_set = [](uint32_t group, uint32_t index, uint32_t on) {
        adc_pullup_set(static_cast<uint8_t>(group), static_cast<uint8_t>(index),
                       static_cast<uint8_t>(on));
    };
    p.adc_rangemon_ini = [](uint32_t position, uint32_t mode, uint32_t input, float upper,
                            float lower) {
        adc_rangemon_ini(static_cast<uint16_t>(position), static_cast<uint16_t>(mode),
                         static_cast<uint16_t>(input), saturateToInt32(upper),
                         saturateToInt32(lower));
    };
    p.adc_rangemon_enable = adc_rangemon_enable;
    p.adc_rangemon_disable = adc_rangemon_disable;
    p.adc_diagnostic_ini = [](uint32_t position, uint32_t mode, uint32_t input, uint32_t word) {
        adc_diagnostic_ini(static_cast<uint16_t>(position), static_cast<uint16_t>(mode),
                           static_cast<uint16_t>(input), word);
    };
    p.adc_diagnostic_wait4PullUp = [](int ticks) {
        adc_diagnostic_wait4PullUp(ticks > 0 ? static_cast<uint32_t>(ticks) : 0);
    };
    p.RotationalSpeed_InitChan = [](uint32_t channel, float count, float time, float window,
                                    uint8_t a, uint8_t b, uint8_t flag) {
        RotationalSpeed_InitChan(static_cast<uint8_t>(channel), count, time, window, a, b, flag);
    };
    p.RotationalSpeed_SetChanType = [](uint32_t channel, uint32_t type) {
        RotationalSpeed_SetChanType(static_cast<uint8_t>(channel), static_cast<uint8_t>(type));
    };
    p.power_getPwrGood = power_getPwrGood;
    return p;
}

}  // namespace

bool rvt_parseAppNumber(const char* text, uint32_t* out) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) {
            return false;
        }
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

void startPostrun() {
    SEM_ID sem = shutdownSem.load();
    if (shutdownSemReady.load() == 0 || sem == nullptr) {
        syslogx(LOG_ERR_P, "startPostrun: rejected, Sem not ready");
        return;
    }
    semGive(sem);
}

void rtpShutdownSetLoggerFlags(uint32_t (*flags)()) {
    shutdownLoggerFlags = flags;
}

uint8_t isRtpShutdownStarted() {
    return shutdownStarted.load();
}

void rtpShutdown() {
    // 1
    syslogx(LOG_INFO_P, "rtpShutdown(): starting RTP shutdown routine");
    shutdownStarted.store(1);
    rtosClockGettime(CLOCK_MONOTONIC, &shutdownStart);
    // 2
    applComm_setBlink(0, APPLCOMM_BLINK_SHUTDOWN);
    // 3
    taskDelay(1);
    // 4: the status-block task goes to fast mode and the lap stack is frozen while the logger
    // writes out what it holds.
    displayStop();
    pwmout_shutdown();
    sblk_power_down();
    meas_app_remotefaststop();
    CanOut_stop();
    displayJoin();
    // The display, which registers the named variables, has stopped: this run's use is known.
    variables_registration_complete();
    gw_stop();
    xcp_shutdown_now();
    awm_man_stop();
    adc_filter_stop();
    BC2_stop();
    // 5
    if (TASK_ID gpsTask = taskNameToId("r_gpsTask"); gpsTask == nullptr) {
        syslogx(LOG_DEBUG_P, "rtpShutdown() did not get tid for gpsTask");
    } else if (taskDelete(gpsTask) != OK) {
        syslogx(LOG_ERR_P, "rtpShutdown() gpsTask delete errno '%s' \n", rtosErrText(errnoGet()));
    }
    // 6: the logging application takes its fast stop (its request bit clears), then the
    // pipelines write out what they hold, within the shutdown's time
    for (int state = 0;;) {
        if (state == 0) {
            const uint32_t flags = shutdownLoggerFlags != nullptr ? shutdownLoggerFlags() : 0;
            if ((flags & SHUTDOWN_FASTSTOP_BIT) == 0) {
                state = 1;
            }
        } else if (state == 1 && meas_app_PreTrigIsOfflineDataFlushed()) {
            state = 2;
        }
        if (msSince(shutdownStart) >= SHUTDOWN_LOGGER_LIMIT_MS) {
            syslogx(LOG_ERR_P,
                    "LoggerShutdown(): timeout occurred (state %i) force shutdown after %dms",
                    state, SHUTDOWN_LOGGER_LIMIT_MS);
            taskDelay(sysClkRateGet() / 5);
            break;
        }
        if (state == 2) {
            taskDelay(sysClkRateGet() / 5);
            break;
        }
        taskDelay(1);
    }
    // 7
    raster_shutdown();
    // 8
    error_mgr_shutdown();
    // 9
    const int64_t took = msSince(shutdownStart);
    if (took < SHUTDOWN_LOGGER_LIMIT_MS) {
        syslogx(LOG_INFO_P, "LoggerShutdown(): shutdown finished, took %dms",
                static_cast<int>(took));
    }
}

int rvt_main(int argc, char** argv) {
    // 1
    struct timespec startTime {};
    rtosClockGettime(CLOCK_MONOTONIC, &startTime);

    // On the unit the kernel part runs before the process starts. On the host the process
    // starts the simulated board itself, as soon as it knows its application number, and
    // before it binds itself to its core so that the board's threads stay unbound. A process
    // with a bad argument boots the board of application 0, so that its failure still reaches
    // the log.
    // A shutdown signal that arrives this early stays pending for the board's watcher.
    kernelSignalsHold();
    // The ABS connection's texts leave the environment before any thread or script could read
    // them there.
    absdiag_takeSecrets();
    uint32_t appNumber = 0;
    const bool argValid = argc == 2 && rvt_parseAppNumber(argv[1], &appNumber);
    if (!unitRootPrepare(nullptr)) {
        return RVT_EXIT_FATAL;
    }
    if (!kernelBoot(argValid ? appNumber : 0)) {
        return RVT_EXIT_FATAL;
    }

    // 2
    taskCpuAffinitySet(taskIdSelf(), 2);
    // 3
    syslog_queue_init();
    syslog_init();
    // 4
    if (argc != 2) {
        syslogx(LOG_ERR_P, "Wrong number of arguments for RTP");
        return fatalExit(RVT_EXIT_FATAL);
    }
    // 5
    if (!argValid) {
        syslogx(LOG_ERR_P, "Wrong argument for RTP: '%.32s' is no decimal application number",
                argv[1]);
        return fatalExit(RVT_EXIT_FATAL);
    }
    RtpManUsr_setIndex(appNumber);
    // Printed unsigned: an application number is never negative.
    const unsigned app = appNumber;
    // 6
    if (AppMan_init() != 1) {
        syslogx(LOG_CRIT_P, "Failed to initialize Application Parameters for RTP %u", app);
        return fatalExit(RVT_EXIT_FATAL);
    }
    // 7
    const uint32_t ip = AppMan_getIPv4Addr();
    syslogx(LOG_INFO_P,
            "**************************************************************************");
    syslogx(LOG_INFO_P, "Start Application Number %u, Application PID %d, IPv4 Address %d.%d.%d.%d",
            app, AppMan_getPID(), static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF),
            static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
    // 8: a give left from an earlier run of this application was dropped when the board
    // started; a give since then (a signal during the start-up) is kept, so that the shutdown
    // starts as soon as the start-up has finished.
    char semName[64];
    snprintf(semName, sizeof semName, "%s%u", "/SemPostDrive", app);
    SEM_ID sem = semOpen(semName, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    if (sem == nullptr) {
        syslogx(LOG_ERR_P, "failed to create semaphore, %s (%s)", semName, rtosErrText(errnoGet()));
    } else {
        shutdownSem.store(sem);
    }
    shutdownSemReady.store(1);
    // 9: a store that cannot start ends the process with a failure status, never with 0.
    if (nvram_dbs_init() != 1) {
        rtp_printf("Failed to initialize NVRAM_DBS\n");
        return fatalExit(RVT_EXIT_NVRAM_FAILED);
    }
    // 10
    boot_count_ini();
    syslogx(LOG_INFO_P, "Boot counter: %d", static_cast<int>(boot_count_get()));
    // 11: the calibration memory reports a dataset change to the error memory and registers
    // the scrutineering command through the shell; both modules are in this build.
    SeramPeers peers = seramPeers();
    peers.error_mgr_set = [](uint32_t path, uint32_t type, uint8_t lamp) {
        error_mgr_set(path, type, lamp);
    };
    peers.seram_registerShell = seram_registerShell;
    seramSetPeers(peers);
    if (seramInitialize() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize SERAM\n");
        return fatalExit(RVT_EXIT_FATAL);
    }
    // 12
    if (RtpMan_ForwardEPK(seramGetEPKPtr()) != 1) {
        syslogx(LOG_ERR_P, "Forwarding EPK failed");
        return fatalExit(RVT_EXIT_FATAL);
    }
    // 13: the drivers of the inputs.
    ApalDrivers drivers;
    drivers.gpio_ini = gpio_ini;
    drivers.adc_init = adc_init;
    drivers.spi_IOInit = [] { return static_cast<uint32_t>(spi_IOInit()); };
    drivers.adc_pullup_init = adc_pullup_init;
    drivers.pwmout_init = pwmout_init;
    drivers.ledArray_init = ledArray_init;
    drivers.RotationalSpeed_Init = RotationalSpeed_Init;
    apal_setDrivers(drivers);
    if (const int code = apalInit(); code != APAL_INIT_OK) {
        return fatalExit(code);
    }
    // 14
    syslogx(LOG_INFO_P, "apalInit() success! EPKID: %s", seramGetEPKPtr());
    // 15: the file is read once the configuration drive is there; a changed assignment stops
    // the process in order.
    PinConfigPeers pinPeers;
    pinPeers.meas_app_driveAvDebounce = meas_app_driveAvDebounce;
    pinPeers.startPostrun = startPostrun;
    pinConfig_setPeers(pinPeers);
    pinConfig_init();
    // 16
    nvramst_identity_ini();
    // 17: the shared page's CAN node states go to the CAN access layer.
    ApplCommPeers applCommPeers;
    applCommPeers.error_mgr_set = error_mgr_set;
    applCommPeers.error_mgr_clear = error_mgr_clear;
    applCommPeers.RtpManUsrCan_ReportNodeStatus = RtpManUsrCan_ReportNodeStatus;
    applComm_setPeers(applCommPeers);
    if (applComm_ini() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize applcomm");
    }
    // The pages shared with the other application process (each failure is logged; the unit
    // runs on without them).
    RtpManUsr_MapImcPages();
    // 18
    time_util_ini();
    // 19: the ring's slots carry the time service's measurement time.
    adc_setMeasTimeSource(timeserv_getMeasTime);
    adc_fifo_ini();
    // 20
    if (raster_initializeStep0() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize STEP0");
        return fatalExit(RVT_EXIT_FATAL);
    }
    // 21
    if (error_mgr_init() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize ERROR MGR");
        return fatalExit(RVT_EXIT_FATAL);
    }
    nvramst_errorReport();
    // 22: the status LED's blink code goes to the shared page.
    LedPeers ledPeers;
    ledPeers.applComm_setBlink = [](uint32_t led, uint32_t code) {
        applComm_setBlink(static_cast<uint8_t>(led), code);
    };
    led_setPeers(ledPeers);
    led_init();
    // The logging application shows its drive and data states in that status word.
    MeasLedPeers measLedPeers;
    measLedPeers.meas_led_set_status = meas_led_set_status;
    measLedPeers.meas_led_clr_status = meas_led_clr_status;
    meas_led_setPeers(measLedPeers);
    // The lap-trigger pin of the logger data channels is digital input 0.
    RvtDataPeers rvtDataPeers;
    rvtDataPeers.digital_ioIn = digital_ioIn;
    rvt_data_setPeers(rvtDataPeers);
    adc_supervision_testHooks();
    // 23
    imu_ini();
    // 24: the pin configuration tells how many CAN interfaces the board has.
    CanPeers canPeers = can_peers();
    canPeers.pinConfig_getCANmaxIntf = [] {
        return static_cast<uint32_t>(pinConfig_getCANmaxIntf());
    };
    // The event channels of CAN output are channel binding elements.
    canPeers.chanData_read = can_readChanData;
    can_setPeers(canPeers);
    RtpManUsrCan_Init();
    // 25: the shared page may name the lap-trigger and fuel-consumption masters.
    CfgSystemPeers cfgSystemPeers;
    cfgSystemPeers.applComm_getLaptrigPID = applComm_getLaptrigPID;
    cfgSystemPeers.applComm_getFuelconsPID = applComm_getFuelconsPID;
    cfg_system_setPeers(cfgSystemPeers);
    cfg_system_ini();
    // 26: a shell "reset" that finds no watchdog reaction asks for the orderly shutdown.
    VqsShellPeers shellPeers{};
    shellPeers.startPostrun = startPostrun;
    shellPeers.LapOutFra_cmds_init = LapOutFra_cmds_init;
    shellPeers.meas_app_remotestart = [] { meas_app_remotestart(); };
    shellPeers.meas_app_remotestop = [](int host) {
        meas_app_remotestop(static_cast<uint32_t>(host));
    };
    shellPeers.meas_app_print_measstate = meas_app_print_measstate;
    shellPeers.meas_app_remoteinit = [] { meas_app_remoteinit(); };
    shellPeers.meas_app_remotedestroy = [](int host) {
        meas_app_remotedestroy(static_cast<uint32_t>(host));
    };
    shellPeers.gw_print_pidstate = meas_app_print_pidstate;
    shellPeers.meas_app_print_errorPIDS = meas_app_print_errorPIDS;
    shellPeers.displayCommandFunc = displayCommandFunc;
    shellPeers.variables_getValue = [](const char* name, double* value) {
        float v = 0;
        if (!variables_getValue(name, &v)) {
            return 0;
        }
        *value = v;
        return 1;
    };
    // A value beyond the f32 range has no cell value: refused rather than stored as infinity.
    shellPeers.variables_write = [](const char* name, double value) {
        if (!(std::fabs(value) <= FLT_MAX)) {
            return 0;
        }
        return variables_write(name, static_cast<float>(value)) ? 1 : 0;
    };
    vqs_shellSetPeers(shellPeers);
    vqs_shell_initialize();
    // 27: the time service reaches the command interface through its peers and realigns the
    // input sampling ring when the time is set. The device may be the time master when its
    // logging role's time-slave byte is 0.
    timeserv_setPeers(TimeservPeers{comint_put_cmd, comint_status, softSchedSyncTo100ms});
    ci_register_handler(TIMESERV_CMD_DISTRIBUTE, timeserv_distributeTime_cmd,
                        TIMESERV_MIN_DISTRIBUTE);
    ci_register_handler(TIMESERV_CMD_NEW_TIME, timeserv_newSystemTime_cmd, TIMESERV_MIN_NEW_TIME);
    ci_register_handler(TIMESERV_CMD_SUGGEST, timeserv_suggestOwnTime_cmd, TIMESERV_MIN_SUGGEST);
    timeserv_init(1, cfg_system.time_slave == 0 ? 1 : 0);
    // 28
    gps_init();
    // 29
    start_softSched();
    // 30: the registry takes in the variable label table.
    meascalinfo_setLabelTable(meascalinfo_labels_createTable);
    if (meascalinfo_init() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize meascalinfo");
    }
    // 31: the list task reports the registry complete once the archive is read (or refused).
    unzip_loadKeyMaterial();
    meascalinfo_virtchan_ini();
    // 32
    routing_ini();
    // 33
    comint_ini();
    // 34
    meas_man_ini();
    // 35
    gw_meas_ini();
    // 36
    SerNet_man_ini();
    // 37
    dynkomm_ini();
    // 38
    variables_ini();
    // 39
    menuTrackdetVars_ini();
    // 40: computed channels; the calibration memory reaches them through its peers (the
    // measurement handles of computed-channel addresses, the stop before a page download and the
    // persistence of downloaded adjustment records). The result is not checked: a bad chain
    // leaves the process without computed channels.
    SeramPeers awmPeers = seramPeers();
    awm_man_fillSeramPeers(awmPeers);
    seramSetPeers(awmPeers);
    awm_man_ini();
    // The soft scheduler runs the computed-channel rasters and the adjustment; the diagnosis
    // sets their hardware inputs up again; the hardware inputs read the board's channels.
    AwmHooks awmHooks{};
    awmHooks.awm_sched_call = [](uint32_t raster, uint32_t timestamp) {
        awm_sched_call(static_cast<uint16_t>(raster), timestamp);
    };
    awmHooks.awm_man_adjust = awm_man_adjust;
    awmHooks.awm_man_hwt_ini = awm_man_hwt_ini;
    awm_setHooks(awmHooks);
    awm_man_setBoardPeers(awmBoardPeers());
    // 41
    if (can_CtrlInit() != 1) {
        syslogx(LOG_ERR_P, "can_CtrlInit() failed!");
    }
    // 42: the bring-up tells the measurement server when CAN input and output are set up.
    can_rvt_ini();
    // 43: the calibration memory measures the master channels through it.
    {
        SeramPeers mp = seramPeers();
        mp.ccpmr_GetAddr = ccpmr_GetAddr;
        mp.xcpmr_GetAddr = xcpmr_GetAddr;
        seramSetPeers(mp);
    }
    ccpmr_ini();
    // 44
    xcpmr_ini();
    meas_man_setMasterPeers(ccpmr_measPeer(), xcpmr_measPeer());
    // 45: the LED blocks scale their colours with the display's brightness level and its LED
    // curves.
    displayCtrl_ini();
    AwmLedPeers awmLedPeers;
    awmLedPeers.display_brightness = [] { return cal_display_brightness(); };
    awmLedPeers.display_brightness_led_red = display_brightness_led_red;
    awmLedPeers.display_brightness_led_green = display_brightness_led_green;
    awmLedPeers.display_brightness_led_blue = display_brightness_led_blue;
    awm_0x0B_led_setPeers(awmLedPeers);
    // 46: the display's page-set command and its way to the shutdown.
    {
        DisplayPeers displayPeers;
        displayPeers.startPostrun = startPostrun;
        display_setPeers(displayPeers);
        ci_register_handler(0x1600, display_pageset_cmd, 16);
        display_ini();
    }
    // 47: the logging application; the remote-lost task supervises with the host's ping and
    // stands back while an XCP master is connected.
    meas_app_rctrl_setPinger(rtosPingHost);
    meas_app_rctrl_setXcpPresent(xcpMasterPresent);
    {
        // The status blocks and the event loggers; a logger is known to the application by its
        // measurement index + 1.
        MeasAppSbPeers sbPeers;
        sbPeers.sb_per_buffer_request = sb_per_buffer_request;
        sbPeers.sb_per_buffer_release = sb_per_buffer_release;
        sbPeers.sb_store_block_dyn = sb_store_block_dyn;
        sbPeers.sb_in_progress = sb_in_progress;
        sbPeers.eventLoggerInit = [](int index, MeasPreTrigHandle pipeline) -> uint32_t {
            return eventLoggerInit(static_cast<uint8_t>(index), pipeline) != nullptr
                       ? static_cast<uint32_t>(index) + 1
                       : 0;
        };
        sbPeers.eventLoggerDelete = [](uint32_t logger) {
            eventLoggerDelete(eventLoggerOf(static_cast<uint8_t>(logger - 1)));
        };
        sbPeers.eventLoggerFlushUntil = [](uint32_t logger, uint32_t ts) {
            eventLoggerFlushUntil(eventLoggerOf(static_cast<uint8_t>(logger - 1)), ts);
        };
        meas_app_setSbPeers(sbPeers);
        MeasAppStorePeers storePeers{};
        meas_app_fillStorePeers(storePeers);
        storePeers.sb_create = sb_create;
        storePeers.sb_create_write = sb_create_write;
        storePeers.fde_system_sd_data_changed = [](const char*) { fde_system_sd_data_changed(); };
        MeasAppStore_setPeers(storePeers);
    }
    rtpShutdownSetLoggerFlags(meas_app_get_flags);
    meas_app_ini();
    // 48: telemetry's serial line belongs to it only when the pins say so; digital input 3
    // holds the serial frames.
    TelePeers telePeers;
    telePeers.pinConfig_getRS232TeleEnabled = pinConfig_getRS232TeleEnabled;
    telePeers.digital_ioIn = digital_ioIn;
    tele_setPeers(telePeers);
    tele_app_ini();
    // The lap function and the fuel block behind the lap commands and the lap-trigger receiver;
    // 49: the status block's commands, and lap events and outing changes reach the lap stack.
    sblk_registerCommands();
    LapOutFraPeers lapOutFraPeers{};
    lapOutFraPeers.awm_0x08_lapfunc_configured = awm_0x08_lapfunc_configured;
    const LapOutFraPeers::Op lapOps[7] = {
        lapfunc_resetLap,   lapfunc_resetOut, lapfunc_resetLapDist, lapfunc_resetBestLapTime,
        lapfunc_incrOuting, lapfunc_incrLap,  lapfunc_resetSegments};
    std::copy(std::begin(lapOps), std::end(lapOps), lapOutFraPeers.lapfunc_op);
    lapOutFraPeers.sb_lapstack_reset_history = [] { sb_lapstack_reset_history(); };
    lapOutFraPeers.meas_app_clearsegmentation = meas_app_clearsegmentation;
    lapOutFraPeers.meas_app_laptrigger_update = meas_app_laptrigger_update;
    LapOutFra_setPeers(lapOutFraPeers);
    LapTriggerPeers lapTriggerPeers{};
    lapTriggerPeers.awm_0x0A_fuelcons_setLaptrigger = awm_0x0A_fuelcons_setLaptrigger;
    lapTriggerPeers.awm_0x08_lapfunc_configured = awm_0x08_lapfunc_configured;
    lapTriggerPeers.awm_0x08_lapfunc_checkOutCtr = awm_0x08_lapfunc_checkOutCtr;
    lapTriggerPeers.sb_lapstack_add_entry = [](uint16_t lap, uint32_t lapTime, float fuel) {
        sb_lapstack_add_entry(lap, lapTime, fuel);
    };
    lapTriggerPeers.sblk_task_laptrigger = [](uint16_t lap, uint16_t outing, uint32_t ts,
                                              uint32_t lapTime) {
        sblk_task_laptrigger(lap, outing, ts, lapTime);
    };
    laptrigger_setPeers(lapTriggerPeers);
    SblkPeers sblkPeers;
    sblkPeers.laptrigger_meas_req = laptrigger_meas_req;
    sblk_setPeers(sblkPeers);
    sblk_task_init("r_sblk_task", 130, 12288, 0);
    // 50
    eventChannelsInit();
    // 51: the counters learn the logging role first; their commands are served from then on.
    LapOutFra_setRole({cfg_system.logging_active, cfg_system.ext_laptrigger_master,
                       cfg_system.ltm_pid, cfg_system.fcm_pid, cfg_meas_getTargetPartition(0)});
    laptrigger_registerCommands();
    LapOutFra_registerCommands();
    if (LapOutFra_init() != 0) {
        syslogx(LOG_ERR_P, "initec(): Error LapOutFra_init()");
    }
    // 52, 53
    if (cfg_system.ext_laptrigger_master == 0 || cal_OUTINGCTR_MODE() == 1) {
        LapOutFraState lof{};
        LapOutFra_getState(&lof);
        LapOutFra_initLapOutCnt(lof.lap, lof.outing);
    } else if (cfg_system.logging_active == 1 &&
               taskSpawn("r_ltmAvail", 161, 0, 100000, LapOutFra_queryLapOutCntTask) == nullptr) {
        syslogx(LOG_ERR_P, "main(): start of t_ltmAvail task failed!");
    }
    // 54
    {
        struct timespec from {};
        rtosClockGettime(CLOCK_MONOTONIC, &from);
        if (meas_app_BootPrepareDisks(1, 2 * sysClkRateGet()) == -1) {
            syslogx(LOG_ERR_P, "Disks not ready! Setting meas files read only skipped.");
        } else {
            syslogx(LOG_DEBUG_P, "meas app disks READY, delayed %d ms",
                    static_cast<int>(msSince(from)));
        }
    }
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
    // 55
    simulink_setDigitalIn(digital_ioIn);
    if (simulink_initialize() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize Simlink");
        return fatalExit(RVT_EXIT_FATAL);
    }
    // 56
    if (framework_initialize() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize Framework");
        return fatalExit(RVT_EXIT_FATAL);
    }
    // 57: events of every unit are received from here on; the error memory's changes become
    // events once the queue exists.
    eventlogging_registerCommands();
    if (eventlogging_service_init() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize Eventlogging Service");
        return fatalExit(RVT_EXIT_FATAL);
    }
    ErrorMgrPeers errorMgrPeers;
    errorMgrPeers.eventlogging_send = eventlogging_send_errmem;
    error_mgr_setPeers(errorMgrPeers);
    // 58
    BC2_init();
    // 59
    if (raster_initializeStep1() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize STEP1");
        return fatalExit(RVT_EXIT_FATAL);
    }
    // The supply is read from the first 1 ms raster pass on; from then on the error memory drops
    // the reports made while it is not good. Until that pass has run, the flag says only that
    // nothing has been read, so the start-up's own reports (a task that gives up early) are kept.
    errorMgrPeers.power_getPwrGood = [] {
        return power_supplyRead() ? power_getPwrGood() : uint8_t{1};
    };
    error_mgr_setPeers(errorMgrPeers);
    // 60
    timeserv_MeasTime_ini();
    // 61: the XCP slave. A port that cannot be bound is logged and the unit runs on without it:
    // on a host many units share the default port, and the default address is not local.
    // Its diagnostic services set the time through the time service and name the car by the
    // logger's car id.
    DiagServicePeers diagPeers;
    diagPeers.timeserv_newSystemTime = [](const DateTime_t* date) -> uint8_t {
        timeserv_newSystemTime(date);
        return 1;
    };
    diagPeers.carid_text = [](char* out, int size) {
        snprintf(out, static_cast<size_t>(size), "%.*s",
                 static_cast<int>(sizeof cal_carid_rvt_info()), cal_carid_rvt_info());
    };
    // The file-table sizes of the logging drives, as the logging role last read them.
    diagPeers.meas_maxFileCnt_part1 = [] { return meas_maxFileCnt_part1; };
    diagPeers.meas_maxFileCnt_part2 = [] { return meas_maxFileCnt_part2; };
    diagPeers.meas_maxFileCnt_usb = [] { return meas_maxFileCnt_usb; };
    diagService_setPeers(diagPeers);
    // A calibration store request stops the computed channels before the page is copied.
    XcpSlavePeers xcpPeers;
    xcpPeers.awm_man_stop = awm_man_stop;
    xcpPeers.startPostrun = startPostrun;
    xcpSetPeers(xcpPeers);
    if (xcpInitialize() != 0) {
        syslogx(LOG_ERR_P, "Failed to initialize XCP");
    }
    // 62
    const int64_t tookMs = msSince(startTime);
    struct timespec now {};
    rtosClockGettime(CLOCK_MONOTONIC, &now);
    syslogx(LOG_INFO_P, "Startup rvt: took %dms, system time %dh:%dm:%ds:%dms",
            static_cast<int>(tookMs), static_cast<int>(now.tv_sec / 3600),
            static_cast<int>((now.tv_sec / 60) % 60), static_cast<int>(now.tv_sec % 60),
            static_cast<int>(now.tv_nsec / 1000000));
    // 63: without a shutdown semaphore there is nothing to give; the process then runs until
    // it is ended from outside.
    SEM_ID waitSem = sem != nullptr ? sem : semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (semTake(waitSem, WAIT_FOREVER) != OK) {
        // The semaphore was deleted (or never made): nothing can give it any more, so the
        // shutdown runs now.
    }
    // 64
    rtpShutdown();
    // 65
    syslogx(LOG_INFO_P, "Main: Shutdown ended, exiting smoothly");
    // The unit ends here, also when it runs inside another process: its XCP sockets go with it.
    xcpSocket_shutdown();
    kernelHalt();
    return 0;
}
