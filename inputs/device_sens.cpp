// Device sensors and supplies.
#include "inputs/device_sens.h"
#include "inputs/device_sens_test_seams.h"

#include <atomic>
#include <cmath>

#include "bus/sat_conv.h"
#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/nvramst.h"
#include "frame/syslogx.h"
#include "inputs/adc.h"
#include "inputs/digital_io.h"
#include "platform/fpga/fpga.h"
#include "platform/fpga/xadc_regs.h"

namespace {

constexpr uintptr_t pt_xadc_regs = FPGA_XADC_BASE;
constexpr uint16_t CH_IECU = 6, CH_SENS_U = 7, CH_SENS_I = 8, CH_IUSB = 9, CH_NTC_DISP = 10;
constexpr uint16_t CH_TECU = 11, CH_TSENS = 12, CH_AMB = 13;
// In calls of power_rvt_1ms, thus about 80 ms.
constexpr uint32_t POWER_ON_DELAY = 80;
constexpr uint32_t OUT_SENS_5V = 8, OUT_SENS_12V = 9, OUT_DISP_OVERTEMP = 25;
constexpr uint32_t IN_POWER_GOOD = 2;
// Plausible readings of a temperature sensor; outside, the sensor or its wiring is at fault.
constexpr float SENSOR_MIN_V = 0.1f, SENSOR_MAX_V = 4.9f;
constexpr float SENSOR_FAULT_TEMP = 20.0f;

// Support points for lookup. The first count entries of x must rise strictly, as the search and
// the slope depend on it; y may fall, as it does in the temperature table.
struct Table {
    uint16_t count;
    float x[30];
    float y[30];
};

Table makeEamb() {
    static const float ys[30] = {3,     10,    20,    50,    100,   200,  300,   400,
                                 500,   600,   700,   800,   900,   1000, 2000,  3000,
                                 4000,  5000,  6000,  7000,  8000,  9000, 10000, 15000,
                                 20000, 30000, 40000, 50000, 60000, 70000};
    Table t{};
    t.count = 30;
    for (int i = 0; i < 30; ++i) {
        // Example: 20 has the logarithm 1.30103, which is stored as 1.301, so 1.301 V stands for
        // 20.
        t.y[i] = ys[i];
        // log10 truncated to three decimals (the small lift keeps exact powers of ten whole).
        t.x[i] = static_cast<float>(std::floor(std::log10(ys[i]) * 1000.0 + 1e-9) / 1000.0);
    }
    return t;
}

const Table INT_EAMB_TABLE = makeEamb();
const Table INT_PTC_TABLE = {
    20,
    {0.133f, 0.16f,  0.194f, 0.238f, 0.294f, 0.366f, 0.464f, 0.582f, 0.739f, 0.938f,
     1.196f, 1.514f, 1.899f, 2.339f, 2.819f, 3.309f, 3.766f, 4.148f, 4.438f, 4.645f},
    {150, 140, 130, 120, 110, 100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0, -10, -20, -30, -40}};

std::atomic<uint8_t> b_pwr_good{0};
// Whether the 1 ms raster has read the supply since the start: before, the flag's 0 says only
// that nothing has been read yet.
std::atomic<bool> pwr_read{false};
// Good readings still needed before the supply counts as good. It starts at 0, so a supply that is
// good from the beginning is reported on the first call.
uint32_t on_cnt = 0;
uint8_t disp_ntc_prot = 1;
// 255 stands for nothing sent yet, so the first pass of sensor_pwr_10ms forwards the calibrated
// values even when they are 0.
uint8_t lastUsb[3] = {255, 255, 255};
uint16_t ub_pin = 5;
uint32_t lifeSeconds = 0;
float maxTDisp = 0.0f;
// The stored values are fetched on the first run of the respective 1 s function; until then the
// variables hold no stored value.
bool lifeLoaded = false, tdispLoaded = false, tecuLoaded = false;

// Volts of a channel: the connector's inputs from the newest ring slot, the core's own
// channels from the core.
float volts(uint16_t channel) {
    if (channel < ADC_ANA_CHANNELS) {
        // The ring holds millivolts.
        return adc_get_adc_unfil_newest(channel) * 0.001f;
    }
    return adc_getVoltageTS(channel);
}

uint16_t mv16(float v) {
    return static_cast<uint16_t>(sat_u32(static_cast<double>(v) * 1000.0, 65535));
}

// A temperature byte with the offset of 40: negative gives 0, the low 8 bits are kept.
uint8_t tempByte(float celsius) {
    // 25 degrees give 65, and -50 gives 0. Above 215 degrees the byte wraps: 300 gives 340, kept
    // as 84.
    return static_cast<uint8_t>(sat_u32(static_cast<double>(celsius) + 40.0, 0xFFFFFFFFu) & 0xFFu);
}

float lookup(const Table& t, float x) {
    float out = 0.0f;
    utils_lookup(&out, t.y, x, t.x, t.count - 1u);
    return out;
}

float xadcTemp(uintptr_t offset) {
    return static_cast<float>(fpgaRead32(pt_xadc_regs + offset) * XADC_TEMP_PER_COUNT -
                              XADC_TEMP_OFFSET);
}

float xadcVolt(uintptr_t offset) {
    return static_cast<float>(fpgaRead32(pt_xadc_regs + offset) * XADC_VOLT_PER_COUNT);
}

}  // namespace

// Finds the neighbours of x in the ascending xs. At or beyond an end both results are that end's
// index; otherwise high is low + 1. Example with INT_PTC_TABLE: 0.2 gives 2 and 3, the points
// 0.194 and 0.238.
void utils_binarysearch(uint32_t* low, uint32_t* high, float x, const float* xs, uint32_t last) {
    *low = 0;
    *high = last;
    if (x <= xs[0]) {
        *high = 0;
    } else if (x >= xs[last]) {
        *low = last;
    } else {
        // Keeps xs[low] <= x < xs[high]. As mid lies strictly between the two, the gap shrinks
        // with each step and the loop ends.
        while (*high - *low > 1) {
            const uint32_t mid = (*low + *high) / 2;
            if (x < xs[mid]) {
                *high = mid;
            } else {
                *low = mid;
            }
        }
    }
}

// Interpolates linearly, and beyond the ends extends the outermost segment instead of holding the
// last value. For 0.2 in INT_PTC_TABLE the slope is -10 / 0.044, so the result is 130 - 227.3 *
// 0.006, about 128.6.
void utils_lookup(float* out, const float* ys, float x, const float* xs, uint32_t last) {
    uint32_t low = 0, high = 0;
    utils_binarysearch(&low, &high, x, xs, last);
    // A single point has no slope, and the edge branches below would read a second one.
    if (last == 0) {
        *out = ys[low];
        return;
    }
    float slope;
    // False at both ends, where low equals high; dividing there would be 0 by 0.
    if (xs[high] > xs[low]) {
        slope = (ys[high] - ys[low]) / (xs[high] - xs[low]);
    } else if (high == 0) {
        // Below the table: 0.1 in INT_PTC_TABLE gives 150 + 370.4 * 0.033, about 162. At x equal
        // to xs[0] the result is exactly ys[0].
        slope = (ys[1] - ys[0]) / (xs[1] - xs[0]);
    } else if (low == last) {
        slope = (ys[last] - ys[last - 1]) / (xs[last] - xs[last - 1]);
    } else {
        // Not reached with a strictly rising table, since x then lies between two different points
        // or at an end.
        syslogx(LOG_ERR_P, "utils_lookup() invalid code path");
        slope = 0.0f;
    }
    *out = ys[low] + slope * (x - xs[low]);
}

uint8_t power_getPwrGood() {
    return b_pwr_good.load(std::memory_order_relaxed);
}

bool power_supplyRead() {
    return pwr_read.load(std::memory_order_relaxed);
}

// Reports a lost supply at once but a returned one only after a delay. After a bad reading 80 good
// calls bring on_cnt from 80 to 0, and the 81st sets the flag; one bad reading in between starts
// the count again.
void power_rvt_1ms() {
    pwr_read.store(true, std::memory_order_relaxed);
    if (digital_ioIn(IN_POWER_GOOD) != 0) {
        if (on_cnt == 0) {
            b_pwr_good.store(1);
        } else {
            --on_cnt;
        }
        // Passed once in each countdown, at the 70th good call, so the converters are set up again
        // 11 calls before the supply is reported good.
        if (on_cnt == 10) {
            adc_reInit();
            adc_pullup_reInit();
        }
        cal_b_pwr_good() = b_pwr_good.load();
        return;
    }
    b_pwr_good.store(0);
    cal_b_pwr_good() = 0;
    // Logs only on a change: 0 means the supply had been good, a value in between that it failed
    // again while returning. At 80 it is still off, and a message every millisecond is avoided.
    // With on_cnt 30 the second text reports 50 ms.
    if (on_cnt == 0) {
        syslogx(LOG_DEBUG_P, "power_rvt_1ms: power false detected (ON >= %dms), reset on_cnt to %d",
                static_cast<int>(POWER_ON_DELAY), static_cast<int>(POWER_ON_DELAY));
    } else if (on_cnt != POWER_ON_DELAY) {
        syslogx(LOG_DEBUG_P,
                "power_rvt_1ms: power false (re-)detected (ON for %dms), set on_cnt from %d to %d",
                static_cast<int>(POWER_ON_DELAY - on_cnt), static_cast<int>(on_cnt),
                static_cast<int>(POWER_ON_DELAY));
    }
    on_cnt = POWER_ON_DELAY;
}

void uecu_override_pin(uint16_t channel) {
    ub_pin = channel;
}

float getSensorNTC(uint8_t channel) {
    // Volts, not a temperature; the conversion is left to the caller.
    return volts(channel);
}

uint16_t getSensorPwrU(uint8_t channel) {
    // The factor 5207.4 turns volts at the input into millivolts of the supply: 2 V give about
    // 10415.
    return static_cast<uint16_t>(
        sat_u32(static_cast<double>(volts(channel)) * 5207.4, 0xFFFFFFFFu) & 0xFFFFu);
}

uint16_t getSensorPwrUpSeq(uint8_t channel) {
    return getSensorPwrU(channel);
}

uint8_t getSensorPwrI(uint8_t channel) {
    return static_cast<uint8_t>(
        sat_u32(static_cast<double>(volts(channel)) * 40.0 * 0.98039216, 255));
}

// Uses the same factor as getSensorPwrU but in tenths of a volt: 2 V at the pin give about 104.
// The byte ends at 255, that is 25.5 V.
void uecu_meas_1ms() {
    cal_ub() =
        static_cast<uint8_t>(sat_u32(static_cast<double>(volts(ub_pin)) * 5.2074 * 10.0, 255));
}

void iecu_meas_10ms() {
    cal_iecu_unit() =
        static_cast<uint16_t>(sat_u32(static_cast<double>(volts(CH_IECU)) * 200.0, 65535));
}

void iusb_meas_10ms() {
    double i = std::trunc(static_cast<double>(volts(CH_IUSB)) * 40.0);
    // Only NaN differs from itself. It has to be replaced, because the clamp below would let it
    // through and converting it to an integer is undefined.
    if (!(i == i)) {
        i = 0;  // NaN
    }
    // Limited to 125 in both directions, so the value fits the signed byte: 3.2 V would be 128 and
    // gives 125.
    cal_iusb() = static_cast<int8_t>(i > 125 ? 125 : (i < -125 ? -125 : i));
}

void sensor_pwr_10ms() {
    // Each branch switches one output off before the other on, so the two supplies are not both
    // commanded on; any value but 5 and 12 turns both off.
    switch (calact_SENS_SUPPLY_ENABLE()) {
        case 5:
            digital_ioOut(OUT_SENS_12V, 0);
            digital_ioOut(OUT_SENS_5V, 1);
            break;
        case 12:
            digital_ioOut(OUT_SENS_5V, 0);
            digital_ioOut(OUT_SENS_12V, 1);
            break;
        default:
            digital_ioOut(OUT_SENS_5V, 0);
            digital_ioOut(OUT_SENS_12V, 0);
            break;
    }
    const uint8_t wanted[3] = {calact_USB_PWR_ENABLE(), calact_USB_RESET(), calact_USB_REG_RESET()};
    for (uint32_t r = 0; r < 3; ++r) {
        // Requests go out only when a value changes, not in every 10 ms pass.
        if (wanted[r] != lastUsb[r]) {
            lastUsb[r] = wanted[r];
            usbMon_resetRequest(r, wanted[r]);
        }
    }
    cal_sens_supply_i() = getSensorPwrI(CH_SENS_I);
    cal_sens_supply_u() = getSensorPwrU(CH_SENS_U);
}

void eamb_meas_10ms() {
    const float v = volts(CH_AMB);
    // 2 V give 100. Between points the course is linear, so 2.15 V give about 150. At 0 V the
    // extended first segment turns negative and is stored as 0.
    const float lux = lookup(INT_EAMB_TABLE, v);
    cal_ueamb() = mv16(v);
    cal_eamb() = static_cast<uint16_t>(sat_u32(lux, 65535));
}

void device_sens_10ms() {
    // Works once: the overtemperature output is released at the first reading of at most 4.8 V and
    // the flag is not set again. device_sens_1s evaluates the display sensor only from then on.
    if (disp_ntc_prot != 0 && volts(CH_NTC_DISP) <= 4.8f) {
        digital_ioOut(OUT_DISP_OVERTEMP, 0);
        disp_ntc_prot = 0;
    }
}

void device_sens_1s() {
    if (disp_ntc_prot == 0) {
        const float v = volts(CH_NTC_DISP);
        cal_utdisp() = mv16(v);
        // The first evaluated second only loads the stored maximum, so cal_tdisp follows one run
        // later. A stored value that is not finite counts as 0.
        if (!tdispLoaded) {
            tdispLoaded = true;
            nvramst_get_maxTDisp(&maxTDisp);
            if (!std::isfinite(maxTDisp)) {
                maxTDisp = 0.0f;
            }
            cal_tdisp_max() = tempByte(maxTDisp);
        } else if (v == 5.0f || v < SENSOR_MIN_V || v > SENSOR_MAX_V) {
            // An open or shorted NTC names no temperature: none is published or stored.
            cal_tdisp() = 0;
        } else {
            // The limits above keep v between 0.1 and 4.9, so the divisor is never 0 and r stays
            // positive for the logarithm. A ratio of 1, at about 2.02 V, gives exactly 25 degrees;
            // lower voltages mean higher temperatures.
            const double r = (v * -14700.0) / ((v - 5.0) * 10000.0);
            const double l = std::log(r);
            const float t =
                static_cast<float>((34340000.0 - l * 32575869.0) / ((l * 5963.0 + 68680.0) * 20.0));
            // The store is written only when the maximum rises, not every second. Since it starts
            // from 0 at the least favourable, temperatures below that do not replace it.
            if (t > maxTDisp) {
                maxTDisp = t;
                nvramst_set_maxTDisp(&maxTDisp);
                cal_tdisp_max() = tempByte(t);
            }
            cal_tdisp() = tempByte(t);
        }
    }
    // Runs even while the display sensor is still held back.
    cal_tsens_supply() = mv16(volts(CH_TSENS));
}

void tecu_meas_1s() {
    if (!tecuLoaded) {
        tecuLoaded = true;
        float stored = 0.0f;
        nvramst_get_maxTECU(&stored);
        cal_lttecu_max() = tempByte(std::isfinite(stored) ? stored : 0.0f);
    }
    const float v = volts(CH_TECU);
    const bool fault = v < SENSOR_MIN_V || v > SENSOR_MAX_V;
    // A faulty sensor shows a fixed 20 degrees, published as 60, and is kept out of the maximum
    // below.
    const float t = fault ? SENSOR_FAULT_TEMP : lookup(INT_PTC_TABLE, v);
    cal_utecu_core() = mv16(v);
    const uint8_t byte = tempByte(t);
    cal_tecu_core() = byte;
    // Compares whole bytes, so changes within one step cause no write. The stored value is taken
    // back from the byte: 110 is stored as 70.0.
    if (!fault && byte > cal_lttecu_max()) {
        cal_lttecu_max() = byte;
        const float stored = static_cast<float>(byte) - 40.0f;
        nvramst_set_maxTECU(&stored);
    }
}

void ltecu_meas_1s() {
    // The stored total must be loaded before the first increment, or the write below would replace
    // it with 1.
    if (!lifeLoaded) {
        lifeLoaded = true;
        nvramst_get_lifeTime(&lifeSeconds);
    }
    ++lifeSeconds;
    // Tenths of an hour: 7200 s give 20. The display value stops at 65535, while the stored
    // seconds go on counting.
    cal_ltecu() = static_cast<uint16_t>(sat_u32(lifeSeconds / 360.0, 65535));
    nvramst_set_lifeTime(&lifeSeconds);
}

// These getters read the XADC registers directly at each call. The mx and mn variants read the
// extremes that the hardware itself keeps, so peaks between two calls are not missed.
float xadc_getChipTemp() {
    return xadcTemp(XADC_REG_TEMP);
}
float xadc_getChipTemp_mx() {
    return xadcTemp(XADC_REG_TEMP_MAX);
}
float xadc_getChipTemp_mn() {
    return xadcTemp(XADC_REG_TEMP_MIN);
}
float xadc_getVccint() {
    return xadcVolt(XADC_REG_VCCINT);
}
float xadc_getVccint_mx() {
    return xadcVolt(XADC_REG_VCCINT_MAX);
}
float xadc_getVccint_mn() {
    return xadcVolt(XADC_REG_VCCINT_MIN);
}
float xadc_getVccaux() {
    return xadcVolt(XADC_REG_VCCAUX);
}
float xadc_getVccaux_mx() {
    return xadcVolt(XADC_REG_VCCAUX_MAX);
}
float xadc_getVccaux_mn() {
    return xadcVolt(XADC_REG_VCCAUX_MIN);
}
float xadc_getVccpint() {
    return xadcVolt(XADC_REG_VCCPINT);
}
float xadc_getVccpint_mx() {
    return xadcVolt(XADC_REG_VCCPINT_MAX);
}
float xadc_getVccpint_mn() {
    return xadcVolt(XADC_REG_VCCPINT_MIN);
}
float xadc_getVccpaux() {
    return xadcVolt(XADC_REG_VCCPAUX);
}
float xadc_getVccpaux_mx() {
    return xadcVolt(XADC_REG_VCCPAUX_MAX);
}
float xadc_getVccpaux_mn() {
    return xadcVolt(XADC_REG_VCCPAUX_MIN);
}
float xadc_getVccMem() {
    return xadcVolt(XADC_REG_VCCMEM);
}

void xadc_meas_100ms() {
    // Each value is a separate register read, so current value and extremes need not come from the
    // same conversion.
    cal_tecu_sys() = xadc_getChipTemp();
    cal_tecu_sys_mn() = xadc_getChipTemp_mn();
    cal_tecu_sys_mx() = xadc_getChipTemp_mx();
    cal_vccint_sys() = xadc_getVccint();
    cal_vccint_sys_mn() = xadc_getVccint_mn();
    cal_vccint_sys_mx() = xadc_getVccint_mx();
    cal_vccpint_sys() = xadc_getVccpint();
    cal_vccpint_sys_mn() = xadc_getVccpint_mn();
    cal_vccpint_sys_mx() = xadc_getVccpint_mx();
    cal_vccaux_sys() = xadc_getVccaux();
    cal_vccaux_sys_mn() = xadc_getVccaux_mn();
    cal_vccaux_sys_mx() = xadc_getVccaux_mx();
    cal_vccpaux_sys() = xadc_getVccpaux();
    cal_vccpaux_sys_mn() = xadc_getVccpaux_mn();
    cal_vccpaux_sys_mx() = xadc_getVccpaux_mx();
    cal_vccmem_sys() = xadc_getVccMem();
}

// Puts the file's variables back to their initial values; the loaded flags are included so that
// the next run fetches the stored values again. A new static variable needs its line here.
void device_sens_resetForTest() {
    b_pwr_good.store(0);
    pwr_read.store(false);
    on_cnt = 0;
    disp_ntc_prot = 1;
    lastUsb[0] = lastUsb[1] = lastUsb[2] = 255;
    ub_pin = 5;
    lifeSeconds = 0;
    maxTDisp = 0.0f;
    lifeLoaded = tdispLoaded = tecuLoaded = false;
}
