// Hardware abstraction layer start.
#include "frame/apal.h"

#include "frame/fpga_ipcore.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

// The position of an entry is its code, so the order must match ApalInitCode: APAL_INIT_TSYN_ERROR
// is 21 and picks entry 21. Codes without an enumerator keep their entries too, because removing
// one would shift every name behind it. A list shorter than APAL_ERR_CODES_COUNT would still build
// and leave null pointers at the end.
const char* const apal_err_codes[APAL_ERR_CODES_COUNT] = {
    "APAL_INIT_OK",                     // 0
    "APAL_INIT_WRONG_VERSION",          // 1
    "APAL_INIT_FST_ERROR",              // 2
    "APAL_INIT_ADC_ERROR",              // 3
    "APAL_INIT_ISR_ERROR",              // 4
    "APAL_INIT_POWER_ERROR",            // 5
    "APAL_INIT_GPIO_ERROR",             // 6
    "APAL_INIT_FPGA_ERROR",             // 7
    "APAL_INIT_FPGA_ADR_ERROR",         // 8
    "APAL_INIT_PWMOUT_ERROR",           // 9
    "APAL_INIT_SPI_ERROR",              // 10
    "APAL_INIT_IFCHIP11_ERROR",         // 11: interface chip of another board variant
    "APAL_INIT_TLE6232_ERROR",          // 12
    "APAL_INIT_MAX7301_ERROR",          // 13
    "APAL_INIT_IFCHIP14_ERROR",         // 14: interface chip of another board variant
    "APAL_INIT_IFCHIP15_ERROR",         // 15: interface chip of another board variant
    "APAL_INIT_ROTATIONALSPEED_ERROR",  // 16
    "APAL_INIT_PSADC_ERROR",            // 17
    "APAL_INIT_SCADC_ERROR",            // 18
    "APAL_INIT_IFCHIP19_ERROR",         // 19: interface chip of another board variant
    "APAL_INIT_IFCHIP20_ERROR",         // 20: interface chip of another board variant
    "APAL_INIT_TSYN_ERROR",             // 21
    "APAL_INIT_TSTP_ERROR",             // 22
    "APAL_INIT_WDOG_ERROR",             // 23
    "APAL_INIT_DIAGMUX_ERROR",          // 24
    "APAL_INIT_NVRAMST_ERROR",          // 25
    "APAL_INIT_PULLUP_ERROR",           // 26
    "APAL_INIT_UART_ERROR",             // 27
    "APAL_INIT_PWMIN_ERROR",            // 28
    "APAL_INIT_PCYL_ERROR",             // 29
    "APAL_INIT_LIN_ERROR",              // 30
    "APAL_INIT_CRASHDUMP_ERROR",        // 31
    "APAL_INIT_SYSCALL_ERROR",          // 32
    "APAL_INIT_ONEWIRE_ERROR",          // 33
    "APAL_INIT_APIX_ERROR",             // 34
    "APAL_INIT_SLED_ERROR",             // 35
};

namespace {

// Until apal_setDrivers fills it, all entries are null and a start runs just ecfv_init and
// time_init.
ApalDrivers g_drivers;

// A driver of the build that does not start gives its code.
bool fails(uint32_t (*driver)()) {
    // Only a return of 1 counts as started; 0 or another value is a failure. The null test comes
    // first, so an absent driver is neither called nor reported.
    return driver != nullptr && driver() != 1;
}

}  // namespace

// Replaces the whole table by a copy, so a null entry also removes a driver set earlier. It has to
// run before apalInit to have an effect on that start.
void apal_setDrivers(const ApalDrivers& drivers) {
    g_drivers = drivers;
}

int apalInitInt() {
    // The drivers in their start order: gpio_ini, ecfv_init, time_init, adc_init, spi_IOInit,
    // adc_pullup_init, pwmout_init, ledArray_init, RotationalSpeed_Init.
    const ApalDrivers& d = g_drivers;
    // Each step returns at its first failure: the later drivers are then not started, and those
    // already running are not stopped here.
    if (fails(d.gpio_ini)) {
        return APAL_INIT_GPIO_ERROR;
    }
    // ecfv_init and time_init are called directly instead of through the table, so unlike the
    // drivers they cannot be left out by a null entry.
    if (ecfv_init() != 1) {
        return APAL_INIT_WRONG_VERSION;
    }
    if (time_init() != 1) {
        return APAL_INIT_TSYN_ERROR;
    }
    if (fails(d.adc_init)) {
        return APAL_INIT_ADC_ERROR;
    }
    if (fails(d.spi_IOInit)) {
        return APAL_INIT_SPI_ERROR;
    }
    if (fails(d.adc_pullup_init)) {
        return APAL_INIT_PULLUP_ERROR;
    }
    if (fails(d.pwmout_init)) {
        return APAL_INIT_PWMOUT_ERROR;
    }
    if (fails(d.ledArray_init)) {
        return APAL_INIT_SLED_ERROR;
    }
    if (fails(d.RotationalSpeed_Init)) {
        return APAL_INIT_ROTATIONALSPEED_ERROR;
    }
    return APAL_INIT_OK;
}

int apalInit() {
    const int code = apalInitInt();
    if (code != APAL_INIT_OK) {
        // The sign is tested before the cast, since a negative code would turn into a huge size_t.
        // Codes 0 to 35 have a name; the fallback covers a code added without a table entry.
        const char* name = (code >= 0 && static_cast<size_t>(code) < APAL_ERR_CODES_COUNT)
                               ? apal_err_codes[code]
                               : "unknown";
        rtp_printf("failed to initialize apal! Return Code: %s\n", name);
        syslogx(LOG_ERR_P, "apalInit() failed! (error code: %s)!", name);
    }
    return code;
}
