// Digital I/O over the GPIO block.
#include "inputs/digital_io.h"
#include "inputs/digital_io_test_seams.h"

#include <atomic>
#include <new>

#include "frame/syslogx.h"
#include "inputs/pin_config.h"

namespace {

// Logical channel numbers are turned into pins of the GPIO block through two constant tables,
// which also say where the electrical level is the inverse of the logical one. gpio_ini has to run
// first: it creates the configuration record and the driver instance, publishes both through
// atomic pointers and drives the start levels. Reads and writes then fetch that instance for each
// access. While it does not exist, a pin read gives 0 and a write is dropped, both with a log
// entry.
constexpr int NO_PIN = -1;
// Input channels with this mark read as 1 without any pin access, so they do so even before
// gpio_ini.
constexpr int ALWAYS_ONE = -2;

// With inverted set, the pin level is the logical value XOR 1, for reading and for writing alike.
struct PinMap {
    int pin;
    bool inverted;
};

// The index is the channel number, so the order is fixed: channel 0 is pin 93 inverted, channel 13
// is pin 79 inverted.
constexpr PinMap inputs[] = {
    {93, true},  {ALWAYS_ONE, false}, {ALWAYS_ONE, false}, {18, false}, {89, false},
    {90, false}, {91, false},         {92, false},         {80, false}, {81, false},
    {82, false}, {76, false},         {78, true},          {79, true},
};

// Channel 1 is not in the table.
constexpr PinMap outputs[] = {
    {NO_PIN, false}, {NO_PIN, false}, {25, false}, {9, false},  {56, false}, {61, false},
    {54, false},     {66, false},     {62, false}, {63, false}, {68, false}, {69, false},
    {70, false},     {71, false},     {94, false}, {95, false}, {96, false}, {97, false},
    {98, false},     {9, false},      {64, false}, {65, false}, {67, true},  {59, false},
    {60, false},     {99, true},
};
// Channel 1 has no pin and is refused with a log entry, while channel 0 is ignored silently.
constexpr uint32_t OUTPUT_UNKNOWN = 1;

std::atomic<XGpioPs_Config*> gpioConfigPtr{nullptr};
std::atomic<XGpioPs*> gpioInstancePtr{nullptr};

// The level is written before the output is enabled, so that the pin starts to drive with the
// wanted level and not with an older one.
void output(XGpioPs* gpio, uint32_t pin, uint32_t level) {
    XGpioPs_SetDirectionPin(gpio, pin, 1);
    XGpioPs_WritePin(gpio, pin, level);
    XGpioPs_SetOutputEnablePin(gpio, pin, 1);
}

// A group: all directions, then all levels, then all enables.
void outputGroup(XGpioPs* gpio, uint32_t first, uint32_t last, uint32_t level) {
    // Both ends are included: 68 to 71 sets four pins. No pin of the group drives before all its
    // levels are written.
    for (uint32_t p = first; p <= last; ++p) {
        XGpioPs_SetDirectionPin(gpio, p, 1);
    }
    for (uint32_t p = first; p <= last; ++p) {
        XGpioPs_WritePin(gpio, p, level);
    }
    for (uint32_t p = first; p <= last; ++p) {
        XGpioPs_SetOutputEnablePin(gpio, p, 1);
    }
}

}  // namespace

// The record is created once and stays owned by gpioConfigPtr. A second call returns nullptr,
// which also makes a second gpio_ini stop before it touches a pin.
XGpioPs_Config* gpioConfig_ini(uint16_t device_id, uint32_t base_address) {
    if (gpioConfigPtr.load() != nullptr) {
        syslogx(LOG_ERR_P, "gpioConfig_ini: gpioConfigPtr already exists");
        return nullptr;
    }
    auto* config = new (std::nothrow) XGpioPs_Config{};
    if (config == nullptr) {
        syslogx(LOG_ERR_P, "gpioConfig_ini: malloc of gpio config failed");
        return nullptr;
    }
    config->DeviceId = device_id;
    config->BaseAddr = base_address;
    gpioConfigPtr.store(config);
    return config;
}

XGpioPs_Config* gpioConfigPtr_Get() {
    XGpioPs_Config* p = gpioConfigPtr.load();
    if (p == nullptr) {
        syslogx(LOG_ERR_P, "gpioConfigPtr_Get: invalid config ptr");
    }
    return p;
}

XGpioPs* gpioInstancePtr_Get() {
    XGpioPs* p = gpioInstancePtr.load();
    if (p == nullptr) {
        syslogx(LOG_ERR_P, "gpioInstancePtr_Get: invalid instance ptr");
    }
    return p;
}

uint32_t gpio_ini() {
    XGpioPs_Config* config = gpioConfig_ini(GPIO_DEVICE_ID, GPIO_BASE_ADDRESS);
    if (config == nullptr) {
        return 0;
    }
    auto* gpio = new (std::nothrow) XGpioPs{};
    if (gpio == nullptr) {
        syslogx(LOG_ERR_P, "gpio_ini: instance ptr invalid");
        return 0;
    }
    XGpioPs_CfgInitialize(gpio, config, config->BaseAddr);
    // Published only after XGpioPs_CfgInitialize, so that no caller gets an instance that is not
    // yet bound to its base address.
    gpioInstancePtr.store(gpio);
    output(gpio, 66, 1);
    output(gpio, 61, 0);
    output(gpio, 25, 0);
    output(gpio, 9, 0);
    output(gpio, 56, 0);
    output(gpio, 62, 0);
    output(gpio, 63, 0);
    outputGroup(gpio, 68, 71, 1);
    output(gpio, 64, 1);
    output(gpio, 65, 0);
    output(gpio, 59, 0);
    output(gpio, 60, 0);
    output(gpio, 67, 1);
    outputGroup(gpio, 94, 98, 1);
    // Pins 67 and 99 are inverted outputs: level 1 on pin 67 is a logical 0 of channel 22, level 0
    // on pin 99 a logical 1 of channel 25.
    output(gpio, 99, 0);
    for (uint32_t pin : {76u, 78u, 79u, 80u, 81u, 82u, 89u, 90u, 91u, 92u, 93u}) {
        XGpioPs_SetDirectionPin(gpio, pin, 0);
    }
    // Pins 59 and 60 get opposite levels. The one going low is written first, so the two are not
    // high together during the change.
    if (pinConfig_getCAN2Enabled()) {
        XGpioPs_WritePin(gpio, 60, 0);
        XGpioPs_WritePin(gpio, 59, 1);
    } else {
        XGpioPs_WritePin(gpio, 59, 0);
        XGpioPs_WritePin(gpio, 60, 1);
    }
    return 1;
}

uint8_t digital_ioIn(uint32_t channel) {
    if (channel >= sizeof inputs / sizeof inputs[0]) {
        syslogx(LOG_ERR_P, "digital_ioIn(): call to unknown channel");
        return 0;
    }
    const PinMap& m = inputs[channel];
    if (m.pin == ALWAYS_ONE) {
        return 1;
    }
    XGpioPs* gpio = gpioInstancePtr_Get();
    if (gpio == nullptr) {
        return 0;
    }
    const uint32_t level = XGpioPs_ReadPin(gpio, static_cast<uint32_t>(m.pin)) & 1u;
    return static_cast<uint8_t>(m.inverted ? level ^ 1u : level);
}

void digital_ioOut(uint32_t channel, uint8_t value) {
    if (channel == 0) {
        return;
    }
    // This check also keeps the pin number -1 from being cast to a huge unsigned pin below.
    if (channel == OUTPUT_UNKNOWN || channel >= sizeof outputs / sizeof outputs[0]) {
        syslogx(LOG_ERR_P, "digital_ioOut(): call to unknown channel %d",
                static_cast<int>(channel));
        return;
    }
    XGpioPs* gpio = gpioInstancePtr_Get();
    if (gpio == nullptr) {
        return;
    }
    const PinMap& m = outputs[channel];
    // Any value other than 0 counts as 1, before the inversion is applied.
    const uint32_t level = value != 0 ? 1u : 0u;
    XGpioPs_WritePin(gpio, static_cast<uint32_t>(m.pin), m.inverted ? level ^ 1u : level);
}

uint8_t digital_ioInExp(uint32_t channel) {
    return digital_ioIn(channel);
}

void digital_ioOutExp(uint32_t channel, uint8_t value) {
    digital_ioOut(channel, value);
}

uint8_t digital_ledOut(uint8_t select, uint8_t a, uint8_t b, uint8_t c) {
    if (select != 0) {
        return select;
    }
    digital_ioOut(2, a);
    digital_ioOut(3, b);
    digital_ioOut(4, c);
    return 0;
}

void gpio_resetForTest() {
    // The pointers are emptied so that gpio_ini can run again. Pointers fetched earlier are
    // dangling after this call.
    delete gpioInstancePtr.exchange(nullptr);
    delete gpioConfigPtr.exchange(nullptr);
}
