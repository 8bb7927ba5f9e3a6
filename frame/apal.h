// Hardware abstraction layer start: checks and starts the FPGA cores and hardware drivers in a
// fixed order and maps the first failure to an APAL_INIT_* code.
#pragma once

#include <cstddef>
#include <cstdint>

enum ApalInitCode : int {
    APAL_INIT_OK = 0,
    APAL_INIT_WRONG_VERSION = 1,
    APAL_INIT_ADC_ERROR = 3,
    APAL_INIT_GPIO_ERROR = 6,
    APAL_INIT_PWMOUT_ERROR = 9,
    APAL_INIT_SPI_ERROR = 10,
    APAL_INIT_ROTATIONALSPEED_ERROR = 16,
    APAL_INIT_TSYN_ERROR = 21,
    APAL_INIT_PULLUP_ERROR = 26,
    APAL_INIT_SLED_ERROR = 35,
};

inline constexpr size_t APAL_ERR_CODES_COUNT = 36;
// Name of each code, indexed by it.
extern const char* const apal_err_codes[APAL_ERR_CODES_COUNT];

// The drivers of the inputs folder, which the hardware layer starts at their places in its
// order; app/ fills them at start-up. A null entry is a driver not in the build and is skipped.
struct ApalDrivers {
    uint32_t (*gpio_ini)() = nullptr;
    uint32_t (*adc_init)() = nullptr;
    uint32_t (*spi_IOInit)() = nullptr;
    uint32_t (*adc_pullup_init)() = nullptr;
    uint32_t (*pwmout_init)() = nullptr;
    uint32_t (*ledArray_init)() = nullptr;
    uint32_t (*RotationalSpeed_Init)() = nullptr;
};
void apal_setDrivers(const ApalDrivers& drivers);

// The driver steps in order; the first failure returns its code, 0 when all pass.
int apalInitInt();
// apalInitInt; a failure is printed and logged with the code's name. Returns the code.
int apalInit();
