// The seams of the lower folders, filled by the start-up: each function builds the peer tables of
// one start-up step and hands them to their modules. rvt_main calls each at its place in the
// start-up order, just before the module that uses the tables is started.
#pragma once

// The calibration memory's peers grow with the start-up: its measurement handles and page
// downloads reach the computed channels and the CCP/XCP masters only once those have started, so
// that a measurement list or a download arriving earlier gets the error value (or nothing is
// stopped) rather than reaching a module that is not set up yet.
enum class SeramStage {
    ErrorMemory,       // the error memory and the scrutineering shell command
    ComputedChannels,  // ... and the computed channels
    Masters,           // ... and the CCP and XCP masters
};
void wire_calibrationMemory(SeramStage stage);

// The drivers that bring the board's inputs and outputs up.
void wire_boardDrivers();
// The pin configuration's drive check and its way to the shutdown.
void wire_pinConfig();
// The shared page's error reports and CAN node states.
void wire_sharedPage();
// The sampling ring's measurement time.
void wire_inputRing();
// The status LED's blink code.
void wire_statusLed();
// The logging application's drive and data states in the status word, and the lap-trigger pin
// of the logger data channels.
void wire_loggerStatus();
// The CAN layer's interface count and event channel reader.
void wire_can();
// The lap-trigger and fuel-consumption masters the shared page may name.
void wire_systemConfig();
// The shell's commands that reach the logging application, the display and the variables.
void wire_shell();
// The time service's command interface and the sampling ring it realigns.
void wire_timeService();
// The variable registry's label table.
void wire_variableRegistry();
// The computed channels' rasters, adjustment and hardware inputs.
void wire_computedChannels();
// The measurement server's CCP and XCP masters.
void wire_measurementMasters();
// The LED blocks' brightness and colour curves.
void wire_ledBlocks();
// The display's way to the shutdown.
void wire_display();
// The logging application's supervision, status blocks, event loggers and file store.
void wire_loggingApplication();
// Telemetry's serial line and its frame input.
void wire_telemetry();
// The lap and outing counters, the lap-trigger receiver and the status-block task.
void wire_lapCounting();
// The copy of a closed measurement file to another drive.
void wire_fileCopy();
// The model host's digital inputs.
void wire_modelHost();

// The error memory's events; with `withSupply` also its view of the supply, which the start-up
// adds once the rasters run.
void wire_errorMemory(bool withSupply);
// The diagnostic services' time setting, car id and file-table sizes.
void wire_diagnosticServices();
// The XCP slave's stop of the computed channels and its way to the shutdown.
void wire_xcpSlave();
