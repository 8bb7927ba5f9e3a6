// Start-up and shutdown sequence of the process.
#include "app/startup.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/framework_internal.h"
#include "app/wiring_internal.h"
#include "bus/comint.h"
#include "bus/dynkomm_fifo.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/meascalinfo_virtchan.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "bus/tele_app.h"
#include "bus/unzip_decr.h"
#include "bus/variables.h"
#include "bus/vqscom/basecom2.h"
#include "bus/xcp_eth.h"
#include "bus/xcp_slave.h"
#include "compute/awm_man.h"
#include "compute/lapoutfra.h"
#include "compute/laptrigger.h"
#include "compute/simulink_host.h"
#include "display/display.h"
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
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/timeserv.h"
#include "frame/vqs_shell.h"
#include "inputs/abs_diag.h"
#include "inputs/adc.h"
#include "inputs/adc_rangemon.h"
#include "inputs/can_access.h"
#include "inputs/can_out.h"
#include "inputs/can_rvt.h"
#include "inputs/ccpmr.h"
#include "inputs/device_sens.h"
#include "inputs/gps.h"
#include "inputs/imu.h"
#include "inputs/led.h"
#include "inputs/pin_config.h"
#include "inputs/pwm.h"
#include "inputs/xcpmr.h"
#include "logging/cfg_system.h"
#include "logging/events/eventchannels.h"
#include "logging/events/eventlog.h"
#include "logging/events/sblk.h"
#include "logging/meas_app.h"
#include "logging/meas_app_drive.h"
#include "logging/meas_app_rctrl.h"
#include "logging/store/meas_app_pretrig.h"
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

void rtpShutdown_setLoggerFlags(uint32_t (*flags)()) {
    shutdownLoggerFlags = flags;
}

uint8_t isRtpShutdownStarted() {
    return shutdownStarted.load();
}

void rtpShutdown() {
    // Announced and timed from here.
    syslogx(LOG_INFO_P, "rtpShutdown(): starting RTP shutdown routine");
    shutdownStarted.store(1);
    rtosClockGettime(CLOCK_MONOTONIC, &shutdownStart);
    // The status LED shows the shutdown.
    applComm_setBlink(0, APPLCOMM_BLINK_SHUTDOWN);
    taskDelay(1);
    // The producers stop: the status-block task goes to fast mode and the lap stack is frozen while
    // the logger writes out what it holds.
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
    // The GPS task has no stop of its own.
    if (TASK_ID gpsTask = taskNameToId("r_gpsTask"); gpsTask == nullptr) {
        syslogx(LOG_DEBUG_P, "rtpShutdown() did not get tid for gpsTask");
    } else if (taskDelete(gpsTask) != OK) {
        syslogx(LOG_ERR_P, "rtpShutdown() gpsTask delete errno '%s' \n", rtosErrText(errnoGet()));
    }
    // The logging application takes its fast stop (its request bit clears), then the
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
    // The rasters stop, then the error memory stores its entries a last time.
    raster_shutdown();
    error_mgr_shutdown();
    // Within the shutdown's time the duration is logged (a timeout was logged above).
    const int64_t took = msSince(shutdownStart);
    if (took < SHUTDOWN_LOGGER_LIMIT_MS) {
        syslogx(LOG_INFO_P, "LoggerShutdown(): shutdown finished, took %dms",
                static_cast<int>(took));
    }
}

namespace {

// The steps of the start-up, in the order rvt_main runs them. A step whose failure ends the
// start-up returns false; rvt_main picks the exit code.

// On the unit the kernel part runs before the process starts. On the host the process starts
// the simulated board itself, as soon as it knows its application number, and before it binds
// itself to its core so that the board's threads stay unbound. A process with a bad argument
// boots the board of application 0, so that its failure still reaches the log.
[[nodiscard]] bool bootBoard(int argc, char** argv, uint32_t* appNumber, bool* argValid) {
    // A shutdown signal that arrives this early stays pending for the board's watcher.
    kernelSignalsHold();
    // The ABS connection's texts leave the environment before any thread or script could read
    // them there.
    absdiag_takeSecrets();
    *argValid = argc == 2 && rvt_parseAppNumber(argv[1], appNumber);
    return unitRootPrepare(nullptr) && kernelBoot(*argValid ? *appNumber : 0);
}

void bindToOwnCore() {
    taskCpuAffinitySet(taskIdSelf(), 2);
}

void openSystemLog() {
    syslog_queue_init();
    syslog_init();
}

// The one argument is the decimal application number.
[[nodiscard]] bool checkArguments(int argc, char** argv, bool argValid) {
    if (argc != 2) {
        syslogx(LOG_ERR_P, "Wrong number of arguments for RTP");
        return false;
    }
    if (!argValid) {
        syslogx(LOG_ERR_P, "Wrong argument for RTP: '%.32s' is no decimal application number",
                argv[1]);
        return false;
    }
    return true;
}

// Printed unsigned: an application number is never negative.
[[nodiscard]] bool loadApplicationParameters(unsigned app) {
    RtpManUsr_setIndex(app);
    if (AppMan_init() != 1) {
        syslogx(LOG_CRIT_P, "Failed to initialize Application Parameters for RTP %u", app);
        return false;
    }
    return true;
}

void logStartBanner(unsigned app) {
    const uint32_t ip = AppMan_getIPv4Addr();
    syslogx(LOG_INFO_P,
            "**************************************************************************");
    syslogx(LOG_INFO_P, "Start Application Number %u, Application PID %d, IPv4 Address %d.%d.%d.%d",
            app, AppMan_getPID(), static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF),
            static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
}

// A give left from an earlier run of this application was dropped when the board started; a
// give since then (a signal during the start-up) is kept, so that the shutdown starts as soon
// as the start-up has finished.
void openShutdownSemaphore(unsigned app) {
    char semName[64];
    snprintf(semName, sizeof semName, "%s%u", "/SemPostDrive", app);
    SEM_ID sem = semOpen(semName, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    if (sem == nullptr) {
        syslogx(LOG_ERR_P, "failed to create semaphore, %s (%s)", semName, rtosErrText(errnoGet()));
    } else {
        shutdownSem.store(sem);
    }
    shutdownSemReady.store(1);
}

[[nodiscard]] bool openNvramStore() {
    if (nvram_dbs_init() != 1) {
        rtp_printf("Failed to initialize NVRAM_DBS\n");
        return false;
    }
    return true;
}

void countBoot() {
    boot_count_ini();
    syslogx(LOG_INFO_P, "Boot counter: %d", static_cast<int>(boot_count_get()));
}

[[nodiscard]] bool openCalibrationMemory() {
    wire_calibrationMemory(SeramStage::ErrorMemory);
    if (seramInitialize() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize SERAM\n");
        return false;
    }
    return true;
}

[[nodiscard]] bool forwardEpkToKernel() {
    if (RtpMan_ForwardEPK(seramGetEPKPtr()) != 1) {
        syslogx(LOG_ERR_P, "Forwarding EPK failed");
        return false;
    }
    return true;
}

// The drivers of the inputs and outputs; on failure *code is apalInit's exit code.
[[nodiscard]] bool startBoardDrivers(int* code) {
    wire_boardDrivers();
    *code = apalInit();
    if (*code != APAL_INIT_OK) {
        return false;
    }
    syslogx(LOG_INFO_P, "apalInit() success! EPKID: %s", seramGetEPKPtr());
    return true;
}

// The file is read once the configuration drive is there.
void readPinConfig() {
    wire_pinConfig();
    pinConfig_init();
}

void readBoardIdentity() {
    nvramst_identity_ini();
}

// The shared page, and the pages shared with the other application process (each failure is
// logged; the unit runs on without them).
void openSharedPages() {
    wire_sharedPage();
    if (applComm_ini() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize applcomm");
    }
    RtpManUsr_MapImcPages();
}

void startApplicationTime() {
    time_util_ini();
}

void startInputRing() {
    wire_inputRing();
    adc_fifo_ini();
}

[[nodiscard]] bool prepareRasters() {
    if (raster_initializeStep0() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize STEP0");
        return false;
    }
    return true;
}

// The error memory, then the NVRAM state's reports into it.
[[nodiscard]] bool startErrorMemory() {
    if (error_mgr_init() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize ERROR MGR");
        return false;
    }
    nvramst_errorReport();
    return true;
}

void startStatusLeds() {
    wire_statusLed();
    led_init();
    wire_loggerStatus();
    adc_supervision_testHooks();
}

void startInertialSensor() {
    imu_ini();
}

void startCanAccess() {
    wire_can();
    RtpManUsrCan_Init();
}

void readSystemConfig() {
    wire_systemConfig();
    cfg_system_ini();
}

void startShell() {
    wire_shell();
    vqs_shell_initialize();
}

// The device may be the time master when its logging role's time-slave byte is 0.
void startTimeService() {
    wire_timeService();
    ci_register_handler(TIMESERV_CMD_DISTRIBUTE, timeserv_distributeTime_cmd,
                        TIMESERV_MIN_DISTRIBUTE);
    ci_register_handler(TIMESERV_CMD_NEW_TIME, timeserv_newSystemTime_cmd, TIMESERV_MIN_NEW_TIME);
    ci_register_handler(TIMESERV_CMD_SUGGEST, timeserv_suggestOwnTime_cmd, TIMESERV_MIN_SUGGEST);
    timeserv_init(1, cfg_system.time_slave == 0 ? 1 : 0);
}

void startGps() {
    gps_init();
}

void startSoftScheduler() {
    start_softSched();
}

// The registry takes in the variable label table; its list task reports the registry complete
// once the channel archive is read (or refused).
void startVariableRegistry() {
    wire_variableRegistry();
    if (meascalinfo_init() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize meascalinfo");
    }
    // Without key material (none given, or a bad key file, which is logged) every channel
    // archive is refused.
    static_cast<void>(unzip_loadKeyMaterial());
    meascalinfo_virtchan_ini();
}

// Routing, command interface, measurement server and gateway, network manager, dynamic
// communication FIFOs, named variables and the display's track-detection variables.
void startMeasurementServices() {
    routing_ini();
    comint_ini();
    meas_man_ini();
    gw_meas_ini();
    SerNet_man_ini();
    dynkomm_ini();
    variables_ini();
    menuTrackdetVars_ini();
}

// The result of awm_man_ini is not checked: a bad chain leaves the process without computed
// channels.
void startComputedChannels() {
    wire_calibrationMemory(SeramStage::ComputedChannels);
    awm_man_ini();
    wire_computedChannels();
}

// The bring-up tells the measurement server when CAN input and output are set up.
void startCanControllers() {
    if (can_CtrlInit() != 1) {
        syslogx(LOG_ERR_P, "can_CtrlInit() failed!");
    }
    can_rvt_ini();
}

void startMeasurementMasters() {
    wire_calibrationMemory(SeramStage::Masters);
    ccpmr_ini();
    xcpmr_ini();
    wire_measurementMasters();
}

void startDisplayControl() {
    displayCtrl_ini();
    wire_ledBlocks();
}

// The display and its page-set command.
void startDisplay() {
    wire_display();
    ci_register_handler(0x1600, display_pageset_cmd, 16);
    display_ini();
}

void startLoggingApplication() {
    wire_loggingApplication();
    meas_app_ini();
}

void startTelemetry() {
    wire_telemetry();
    tele_app_ini();
}

// The status block's commands and its task.
void startStatusBlocks() {
    sblk_registerCommands();
    wire_lapCounting();
    sblk_task_init("r_sblk_task", 130, 12288, 0);
}

void startEventChannels() {
    eventChannelsInit();
}

// The counters learn the logging role first; their commands are served from then on. Without
// an outside lap-trigger master (or in the outing counter mode 1) they start from the stored
// state; otherwise a logging device asks the master for its counts.
void startLapOutingCounters() {
    LapOutFra_setRole({cfg_system.logging_active, cfg_system.ext_laptrigger_master,
                       cfg_system.ltm_pid, cfg_system.fcm_pid, cfg_meas_getTargetPartition(0)});
    laptrigger_registerCommands();
    LapOutFra_registerCommands();
    if (LapOutFra_init() != 0) {
        syslogx(LOG_ERR_P, "initec(): Error LapOutFra_init()");
    }
    if (cfg_system.ext_laptrigger_master == 0 || cal_OUTINGCTR_MODE() == 1) {
        LapOutFraState lof{};
        LapOutFra_getState(&lof);
        LapOutFra_initLapOutCnt(lof.lap, lof.outing);
    } else if (cfg_system.logging_active == 1 &&
               taskSpawn("r_ltmAvail", 161, 0, 100000, LapOutFra_queryLapOutCntTask) == nullptr) {
        syslogx(LOG_ERR_P, "main(): start of t_ltmAvail task failed!");
    }
}

// The measurement drives are made ready, and closed files may be copied between them.
void prepareMeasurementDisks() {
    struct timespec from {};
    rtosClockGettime(CLOCK_MONOTONIC, &from);
    if (meas_app_BootPrepareDisks(1, 2 * sysClkRateGet()) == -1) {
        syslogx(LOG_ERR_P, "Disks not ready! Setting meas files read only skipped.");
    } else {
        syslogx(LOG_DEBUG_P, "meas app disks READY, delayed %d ms",
                static_cast<int>(msSince(from)));
    }
    wire_fileCopy();
}

[[nodiscard]] bool startModelHost() {
    wire_modelHost();
    if (simulink_initialize() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize Simlink");
        return false;
    }
    return true;
}

[[nodiscard]] bool hookApplicationRasters() {
    if (framework_initialize() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize Framework");
        return false;
    }
    return true;
}

// Events of every unit are received from here on.
[[nodiscard]] bool startEventLogging() {
    eventlogging_registerCommands();
    if (eventlogging_service_init() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize Eventlogging Service");
        return false;
    }
    wire_errorMemory(false);
    return true;
}

void startNetworkTransport() {
    BC2_init();
}

// The rasters are released; the error memory sees the supply from then on.
[[nodiscard]] bool releaseRasters() {
    if (raster_initializeStep1() != 1) {
        syslogx(LOG_ERR_P, "Failed to initialize STEP1");
        return false;
    }
    wire_errorMemory(true);
    return true;
}

void startMeasurementTime() {
    timeserv_MeasTime_ini();
}

// A port that cannot be bound is logged and the unit runs on without it: on a host many units
// share the default port, and the default address is not local.
void startXcpSlave() {
    wire_diagnosticServices();
    wire_xcpSlave();
    if (xcpInitialize() != 0) {
        syslogx(LOG_ERR_P, "Failed to initialize XCP");
    }
}

void logStartupTime(const struct timespec& startTime) {
    const int64_t tookMs = msSince(startTime);
    struct timespec now {};
    rtosClockGettime(CLOCK_MONOTONIC, &now);
    syslogx(LOG_INFO_P, "Startup rvt: took %dms, system time %dh:%dm:%ds:%dms",
            static_cast<int>(tookMs), static_cast<int>(now.tv_sec / 3600),
            static_cast<int>((now.tv_sec / 60) % 60), static_cast<int>(now.tv_sec % 60),
            static_cast<int>(now.tv_nsec / 1000000));
}

// Without a shutdown semaphore there is nothing to give; the process then runs until it is
// ended from outside.
void waitForShutdownRequest() {
    SEM_ID sem = shutdownSem.load();
    SEM_ID waitSem = sem != nullptr ? sem : semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (semTake(waitSem, WAIT_FOREVER) != OK) {
        // The semaphore was deleted (or never made): nothing can give it any more, so the
        // shutdown runs now.
    }
}

// The unit ends here, also when it runs inside another process: its XCP sockets go with it.
void endUnit() {
    syslogx(LOG_INFO_P, "Main: Shutdown ended, exiting smoothly");
    xcpSocket_shutdown();
    kernelHalt();
}

}  // namespace

int rvt_main(int argc, char** argv) {
    struct timespec startTime {};
    rtosClockGettime(CLOCK_MONOTONIC, &startTime);
    uint32_t appNumber = 0;
    bool argValid = false;
    if (!bootBoard(argc, argv, &appNumber, &argValid)) {
        return RVT_EXIT_FATAL;
    }
    bindToOwnCore();
    openSystemLog();
    if (!checkArguments(argc, argv, argValid)) {
        return fatalExit(RVT_EXIT_FATAL);
    }
    const unsigned app = appNumber;
    if (!loadApplicationParameters(app)) {
        return fatalExit(RVT_EXIT_FATAL);
    }
    logStartBanner(app);
    openShutdownSemaphore(app);
    // A store that cannot start ends the process with a failure status, never with 0.
    if (!openNvramStore()) {
        return fatalExit(RVT_EXIT_NVRAM_FAILED);
    }
    countBoot();
    if (!openCalibrationMemory() || !forwardEpkToKernel()) {
        return fatalExit(RVT_EXIT_FATAL);
    }
    if (int code = 0; !startBoardDrivers(&code)) {
        return fatalExit(code);
    }
    readPinConfig();
    readBoardIdentity();
    openSharedPages();
    startApplicationTime();
    startInputRing();
    if (!prepareRasters() || !startErrorMemory()) {
        return fatalExit(RVT_EXIT_FATAL);
    }
    startStatusLeds();
    startInertialSensor();
    startCanAccess();
    readSystemConfig();
    startShell();
    startTimeService();
    startGps();
    startSoftScheduler();
    startVariableRegistry();
    startMeasurementServices();
    startComputedChannels();
    startCanControllers();
    startMeasurementMasters();
    startDisplayControl();
    startDisplay();
    startLoggingApplication();
    startTelemetry();
    startStatusBlocks();
    startEventChannels();
    startLapOutingCounters();
    prepareMeasurementDisks();
    if (!startModelHost() || !hookApplicationRasters() || !startEventLogging()) {
        return fatalExit(RVT_EXIT_FATAL);
    }
    startNetworkTransport();
    if (!releaseRasters()) {
        return fatalExit(RVT_EXIT_FATAL);
    }
    startMeasurementTime();
    startXcpSlave();
    logStartupTime(startTime);
    waitForShutdownRequest();
    rtpShutdown();
    endUnit();
    return 0;
}
