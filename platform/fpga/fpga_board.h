// The simulated board's inputs and outputs: analog input voltages with their wiring faults, speed
// input frequencies, levels of the digital input pins, the unit's own supply and sensor voltages,
// the on-chip monitor values; and what the unit drives: GPIO output levels, LED intensities, the
// PWM output. The register models of the analog sampling core "Madc", the speed-capture core
// "RevC", the LED controller "SLED", the XADC and the GPIO block read and write them.
//
// The values live in one block of memory. Once the kernel part has booted the block is the named
// shared memory "/shm/Board" of the unit root, so that another process (tools/board, a system
// test) can set inputs of a running unit and read its outputs; before that it is memory of the
// process, which in-process tests set directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fpga/madc_regs.h"
#include "platform/fpga/revc_regs.h"
#include "platform/fpga/sled_regs.h"
#include "platform/fpga/xadc_regs.h"

inline constexpr uintptr_t GPIO_PS_BASE = 0xE000A000u;

inline constexpr const char* BOARD_SHM_NAME = "/shm/Board";

inline constexpr unsigned BOARD_ANA_INPUTS = 5;
inline constexpr unsigned BOARD_SPEED_INPUTS = 4;
inline constexpr unsigned BOARD_CORE_CHANNELS = 16;
inline constexpr unsigned BOARD_GPIO_PINS = 118;

// Wiring state of an analog input.
enum BoardFault : uint32_t {
    BOARD_FAULT_NONE = 0,  // the source drives the line
    BOARD_FAULT_OPEN = 1,  // no source: the line follows its pull-up (5 V) or floats to 0 V
    BOARD_FAULT_GND = 2,   // shorted to ground
    BOARD_FAULT_BAT = 3,   // shorted to the battery (the unit's supply)
};

// The input protection of the analog inputs clamps the line to this range (volts).
inline constexpr float BOARD_ANA_CLAMP_LOW = -0.2f;
inline constexpr float BOARD_ANA_CLAMP_HIGH = 5.05f;

// Knobs by name. Names: "ana01".."ana05" (V at the connector), "ana01.fault".."ana05.fault"
// (a BoardFault), "rev01".."rev04" (Hz), "core05".."core15" (V at the core's own channels:
// 05 supply divider, 06 device current, 07 sensor-supply voltage, 08 sensor-supply current,
// 09 USB current, 10 display NTC, 11 device temperature sensor, 12 sensor-supply temperature,
// 13 ambient light), "xadc.temp" (deg C), "xadc.vccint", "xadc.vccaux", "xadc.vccpint",
// "xadc.vccpaux", "xadc.vccmem" (V), "pin<N>" (level 0/1 of an input pin of the GPIO block).
// False for an unknown name.
bool boardKnobSet(const char* name, double value);
// What an input takes: values from lo to hi, whole numbers only when integral.
struct BoardKnobRange {
    double lo;
    double hi;
    bool integral;
};
// The range of a knob; false for an unknown name.
bool boardKnobRangeOf(const char* name, BoardKnobRange* range);
bool boardKnobGet(const char* name, double* value);
size_t boardKnobCount();
const char* boardKnobName(size_t index);
const char* boardKnobHelp(size_t index);

// Power-on values of every knob and output.
void boardReset();

// Maps the named shared block of the unit root (the rtos name prefix must be set); the values
// held so far are copied into a block that is new. Idempotent. False when the block cannot be
// made or mapped (the process memory stays in use).
bool boardAttachShared();

// What the electrical model gives at core channel c (volts): analog inputs with their pull-ups
// (GPIO outputs 94..98), faults and input clamp; the other channels their knob. 0 for c >= 16.
float boardCoreVolts(unsigned coreChannel);

// GPIO block state (the XGpioPs driver model writes and reads it).
void boardPinSetDirection(unsigned pin, bool output);
void boardPinSetEnable(unsigned pin, bool enabled);
void boardPinWrite(unsigned pin, uint32_t level);
uint32_t boardPinRead(unsigned pin);  // an output reads its driven level, an input its knob
bool boardPinIsOutput(unsigned pin);
uint32_t boardPinOutLevel(unsigned pin);  // the level last written
// Ordered record of pin writes (in-process only, tests): (pin, level).
std::vector<std::pair<unsigned, uint32_t>> boardPinWriteLog();
void boardPinWriteLogClear();

// Identification and version words the cores report (tests give wrong ones).
enum BoardCore : unsigned { BOARD_CORE_MADC, BOARD_CORE_REVC, BOARD_CORE_SLED };
void boardCoreIdent(BoardCore core, uint32_t id, uint32_t version);

// PWM output stage, set by the kernel's PWM service.
struct BoardPwmOut {
    uint32_t channel;
    float duty;
    float frequency;
    uint32_t calls;
};
void boardPwmOutSet(uint32_t channel, float duty, float frequency);
BoardPwmOut boardPwmOut();

// The last pin-routing request of the kernel (function code and value) and the count of calls.
void boardPinRoutingSet(uint32_t code, uint32_t value);
void boardPinRouting(uint32_t* lastCode, uint32_t* lastValue, uint32_t* calls);

// LED controller intensity of row 0..5, led 0..4, colour 0..2 (bits 11-0).
uint32_t boardLedIntensity(unsigned row, unsigned led, unsigned colour);
