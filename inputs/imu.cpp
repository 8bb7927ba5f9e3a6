// Inertial sensor: register-level chip driver on the path this unit uses (start, soft reset,
// sensor configuration, power modes, error check, data read), the board glue over the SPI bus
// and the 50 ms publication.
#include "inputs/imu.h"

#include <cmath>
#include <cstring>

#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/spi.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint8_t kChipId = 0xD1;
constexpr uint8_t kIntfSpi = 1;
constexpr uint8_t kSpiSetting = 3;
// One register byte plus 15 data bytes fills the 16-byte frame in qmx6_spi_read; 15 is also the
// longest burst that qmx6_get_sensor_data asks for.
constexpr uint16_t kReadMax = 15;
// A written byte travels as a register and data pair, so 8 of them fill the 16-byte frame in
// qmx6_spi_write.
constexpr uint16_t kWriteMax = 8;

constexpr int8_t RSLT_OK = 0, E_NULL = -1, E_COM = -2, E_DEV_NOT_FOUND = -3, E_OUT_OF_RANGE = -4,
                 E_INVALID_INPUT = -5, E_ACC_ODR_BW = -6, E_GYRO_ODR_BW = -7, E_LPM_ODR = -8,
                 E_MAG_ODR = -9, E_READ_WRITE_LENGTH = -12, E_INVALID_PWR = -13;

// These codes are the very bytes written to register 0x7E to change a sensor's power mode.
constexpr uint8_t ACC_SUSPEND = 0x10, ACC_NORMAL = 0x11, ACC_LOWPOWER = 0x12;
constexpr uint8_t GYRO_SUSPEND = 0x14, GYRO_NORMAL = 0x15, GYRO_FASTSTART = 0x17;

using ReadFn = int8_t (*)(uint8_t, uint8_t, uint8_t*, uint16_t);
using WriteFn = int8_t (*)(uint8_t, uint8_t, const uint8_t*, uint16_t);
using DelayFn = void (*)(uint32_t);

struct SensCfg {
    uint8_t power, odr, range, bw;
};

// accel_cfg and gyro_cfg hold the wanted settings, the prev_ copies what was last written
// successfully. The setters compare the two to find what changed, so a prev_ field may only be
// updated after its write succeeded.
struct qmx6_Device {
    uint8_t chip_id = 0;
    uint8_t id = 0;
    uint8_t interface = 0;
    int32_t any_sig_sel = 0;
    SensCfg accel_cfg{}, prev_accel_cfg{};
    SensCfg gyro_cfg{}, prev_gyro_cfg{};
    ReadFn read = nullptr;
    WriteFn write = nullptr;
    DelayFn delay_ms = nullptr;
    DiagBuff faults{};
    uint8_t enabled = 0;
    uint8_t ready = 0;
};

struct SensorData {
    int16_t x, y, z;
    uint32_t sensortime;
};

// The bus callbacks receive an address and no device pointer, so they record their faults directly
// in this single instance.
qmx6_Device g_dev;
bool g_imuStarted = false;

int8_t nullCheck(const qmx6_Device* d) {
    return d == nullptr || d->read == nullptr || d->write == nullptr || d->delay_ms == nullptr
               ? E_NULL
               : RSLT_OK;
}

int8_t qmx6_get_regs(uint8_t reg, uint8_t* data, uint16_t len, qmx6_Device* d) {
    if (d == nullptr || d->read == nullptr) {
        return E_NULL;
    }
    if (len == 0) {
        return E_READ_WRITE_LENGTH;
    }
    if (d->interface == kIntfSpi) {
        // Over SPI the top bit of the register byte marks a read: 0x40 goes out as 0xC0.
        reg |= 0x80;
    }
    return d->read(d->id, reg, data, len);
}

int8_t qmx6_set_regs(uint8_t reg, const uint8_t* data, uint16_t len, qmx6_Device* d) {
    if (d == nullptr || d->write == nullptr) {
        return E_NULL;
    }
    if (len == 0) {
        return E_READ_WRITE_LENGTH;
    }
    if (d->interface == kIntfSpi) {
        reg &= 0x7F;
    }
    int8_t r = RSLT_OK;
    // A block goes out as one transfer only when a sensor was already put in normal mode.
    // Otherwise each byte is written to its own register with a 1 ms pause after it. The prev_
    // copies decide, because they reflect what the chip was told, not what is merely requested.
    if (d->prev_accel_cfg.power == ACC_NORMAL || d->prev_gyro_cfg.power == GYRO_NORMAL) {
        r = d->write(d->id, reg, data, len);
        d->delay_ms(1);
    } else {
        for (uint16_t i = 0; i < len; ++i) {
            r = d->write(d->id, static_cast<uint8_t>(reg + i), data + i, 1);
            d->delay_ms(1);
        }
    }
    return r != RSLT_OK ? E_COM : RSLT_OK;
}

int8_t qmx6_soft_reset(qmx6_Device* d) {
    if (nullCheck(d) != RSLT_OK) {
        return E_NULL;
    }
    const uint8_t cmd = 0xB6;
    int8_t r = qmx6_set_regs(0x7E, &cmd, 1, d);
    d->delay_ms(1);
    // The value is thrown away; as in qmx6_init, what counts over SPI is that a read transfer
    // takes place.
    if (r == RSLT_OK && d->interface == kIntfSpi) {
        uint8_t dummy = 0;
        r = qmx6_get_regs(0x7F, &dummy, 1, d);
    }
    // The reset discards earlier settings, so wanted and written copies both restart from the same
    // values. Later only fields the caller alters count as changes, for example the accelerometer
    // rate going from 8 to 12.
    if (r == RSLT_OK) {
        d->accel_cfg = SensCfg{ACC_SUSPEND, 8, 3, 2};
        d->gyro_cfg = SensCfg{GYRO_SUSPEND, 8, 0, 2};
        d->prev_accel_cfg = d->accel_cfg;
        d->prev_gyro_cfg = d->gyro_cfg;
    }
    return r;
}

int8_t qmx6_init(qmx6_Device* d) {
    if (nullCheck(d) != RSLT_OK) {
        return E_NULL;
    }
    const uint32_t t0 = time_get_time_ms();
    int8_t r = RSLT_OK;
    if (d->interface == kIntfSpi) {
        uint8_t dummy = 0;
        r = qmx6_get_regs(0x7F, &dummy, 1, d);
        if (r != RSLT_OK) {
            return E_NULL;  // the very first transfer failed
        }
    }
    // Clearing the ID makes the loop run at least once and keeps an ID from an earlier start from
    // passing as a fresh answer.
    d->chip_id = 0;
    // The count goes on past the last try: 1 left when the first read found the chip, -1 after
    // the third read or when none did.
    int tries = 3;
    while (tries-- > 0 && d->chip_id != kChipId) {
        d->delay_ms(20);
        r = qmx6_get_regs(0x00, &d->chip_id, 1, d);
    }
    syslogx(LOG_INFO_P, "qmx6_init: time  %d ms, tries left: %i",
            static_cast<int>(time_get_time_ms() - t0), tries);
    // Both the status of the last read and the ID must be right. A failed SPI read clears the
    // byte, so qmx6_getHWId then reports 0.
    if (r == RSLT_OK && d->chip_id == kChipId) {
        d->any_sig_sel = -1;
        return qmx6_soft_reset(d);
    }
    return E_DEV_NOT_FOUND;
}

// Where a sensor keeps its configuration: the output data rate (low nibble) and bandwidth in
// the register at reg, the range in the one after it, and the largest value of each field.
struct ConfRegs {
    uint8_t reg;
    uint8_t odrMax, bwMax, rangeMax;
    uint8_t bwMask;     // the bandwidth's bits, from bit 4
    uint8_t rangeMask;  // the range's bits, from bit 0
    bool bwAlways;      // the bandwidth is written even when it did not change
};
// The accelerometer uses registers 0x40 and 0x41, the gyro 0x42 and 0x43. Each maximum must fit
// its mask, or set_sens_conf would cut off bits of a value that passed its check.
constexpr ConfRegs ACCEL_CONF{0x40, 12, 7, 12, 0x70, 0x0F, false};
constexpr ConfRegs GYRO_CONF{0x42, 13, 2, 4, 0x30, 0x07, true};

// Reads both registers, merges the fields in and writes them back one by one. Bits outside the
// fields survive, notably bit 7 of 0x40, which set_accel_pwr manages.
int8_t set_sens_conf(qmx6_Device* d, const SensCfg& c, SensCfg& p, const ConfRegs& l) {
    uint8_t regs[2] = {};
    int8_t r = qmx6_get_regs(l.reg, regs, 2, d);
    if (r != RSLT_OK) {
        return r;
    }
    // The limits are checked before anything is written, so a refused setting leaves both the
    // registers and the prev copy as they were.
    if (c.odr > l.odrMax || c.bw > l.bwMax || c.range > l.rangeMax) {
        return E_OUT_OF_RANGE;
    }
    // Example: with 0x28 in the accelerometer register (bandwidth 2, rate 8), a new rate of 12
    // gives 0x2C and leaves the bandwidth bits alone.
    if (c.odr != p.odr) {
        regs[0] = static_cast<uint8_t>((regs[0] & ~0x0Fu) | (c.odr & 0x0Fu));
    }
    if (l.bwAlways || c.bw != p.bw) {
        regs[0] = static_cast<uint8_t>((regs[0] & ~static_cast<unsigned>(l.bwMask)) |
                                       ((c.bw << 4) & l.bwMask));
    }
    if (c.range != p.range) {
        regs[1] = static_cast<uint8_t>((regs[1] & ~static_cast<unsigned>(l.rangeMask)) |
                                       (c.range & l.rangeMask));
    }
    r = qmx6_set_regs(l.reg, &regs[0], 1, d);
    if (r != RSLT_OK) {
        return r;
    }
    // Rate and bandwidth are recorded before the range register is written. If that second write
    // fails, only the range still counts as changed and is merged again on the next call.
    p.odr = c.odr;
    p.bw = c.bw;
    r = qmx6_set_regs(static_cast<uint8_t>(l.reg + 1), &regs[1], 1, d);
    if (r == RSLT_OK) {
        p.range = c.range;
    }
    return r;
}

int8_t set_accel_conf(qmx6_Device* d) {
    return set_sens_conf(d, d->accel_cfg, d->prev_accel_cfg, ACCEL_CONF);
}

int8_t set_gyro_conf(qmx6_Device* d) {
    return set_sens_conf(d, d->gyro_cfg, d->prev_gyro_cfg, GYRO_CONF);
}

// Does nothing when the mode is already set, which saves the command and its waiting time.
// Otherwise it adjusts bit 7 of register 0x40 first and sends the mode command last.
int8_t set_accel_pwr(qmx6_Device* d) {
    const uint8_t mode = d->accel_cfg.power;
    if (mode < ACC_SUSPEND || mode > ACC_LOWPOWER) {
        return E_INVALID_PWR;
    }
    if (mode == d->prev_accel_cfg.power) {
        return RSLT_OK;
    }
    uint8_t reg = 0;
    int8_t r = qmx6_get_regs(0x40, &reg, 1, d);
    if (r != RSLT_OK) {
        return r;
    }
    // Low power needs bit 7 of 0x40 set and registers 0x58 and 0x59 cleared before the command;
    // for the other modes the bit is cleared if it was set.
    if (mode == ACC_LOWPOWER) {
        reg |= 0x80;
        r = qmx6_set_regs(0x40, &reg, 1, d);
        const uint8_t zeros[2] = {0, 0};
        if (r == RSLT_OK) {
            r = qmx6_set_regs(0x58, zeros, 2, d);
        }
    } else if (reg & 0x80) {
        reg &= 0x7F;
        r = qmx6_set_regs(0x40, &reg, 1, d);
    }
    if (r != RSLT_OK) {
        return r;
    }
    r = qmx6_set_regs(0x7E, &mode, 1, d);
    if (r == RSLT_OK) {
        // Leaving suspend takes a 5 ms wait. The test needs the old mode, so it must come before
        // prev_accel_cfg is updated.
        if (d->prev_accel_cfg.power == ACC_SUSPEND) {
            d->delay_ms(5);
        }
        d->prev_accel_cfg.power = mode;
    }
    return r;
}

int8_t set_gyro_pwr(qmx6_Device* d) {
    const uint8_t mode = d->gyro_cfg.power;
    // The valid codes have a gap at 0x16, so they are compared one by one instead of as a range.
    if (mode != GYRO_SUSPEND && mode != GYRO_NORMAL && mode != GYRO_FASTSTART) {
        return E_INVALID_PWR;
    }
    if (mode == d->prev_gyro_cfg.power) {
        return RSLT_OK;
    }
    const int8_t r = qmx6_set_regs(0x7E, &mode, 1, d);
    if (r == RSLT_OK) {
        // The wait depends on the mode being left: 80 ms out of suspend, 10 ms from fast start to
        // normal. Other changes get only the 1 ms pause in qmx6_set_regs.
        if (d->prev_gyro_cfg.power == GYRO_SUSPEND) {
            d->delay_ms(80);
        } else if (d->prev_gyro_cfg.power == GYRO_FASTSTART && mode == GYRO_NORMAL) {
            d->delay_ms(10);
        }
        d->prev_gyro_cfg.power = mode;
    }
    return r;
}

int8_t qmx6_set_power_mode(qmx6_Device* d) {
    const int8_t r = set_accel_pwr(d);
    return r != RSLT_OK ? r : set_gyro_pwr(d);
}

// Turns the chip's error code, bits 1 to 4 of register 0x02, into a driver error: a value of 0x04
// gives code 2, E_GYRO_ODR_BW. After a failed SPI read the byte is 0, so the default branch
// returns the read's own error.
int8_t check_invalid_settg(qmx6_Device* d) {
    uint8_t reg = 0;
    const int8_t r = qmx6_get_regs(0x02, &reg, 1, d);
    switch ((reg >> 1) & 0x0F) {
        case 1:
            return E_ACC_ODR_BW;
        case 2:
            return E_GYRO_ODR_BW;
        case 3:
            return E_LPM_ODR;
        case 7:
            return E_MAG_ODR;
        default:
            return r;
    }
}

// Applies rates and ranges, then power modes, and reads the error register last so that it judges
// the complete setting. The first failure ends the sequence.
int8_t qmx6_set_sens_conf(qmx6_Device* d) {
    if (nullCheck(d) != RSLT_OK) {
        return E_NULL;
    }
    int8_t r = set_accel_conf(d);
    if (r == RSLT_OK) {
        r = set_gyro_conf(d);
    }
    if (r == RSLT_OK) {
        r = qmx6_set_power_mode(d);
    }
    if (r == RSLT_OK) {
        r = check_invalid_settg(d);
    }
    return r;
}

// Low byte first, with the sign taken from bit 15: bytes 0x00, 0xF8 give 0xF800, which is -2048.
int16_t le16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

int8_t qmx6_get_sensor_data(uint8_t select, SensorData* accel, SensorData* gyro, qmx6_Device* d) {
    if (nullCheck(d) != RSLT_OK || accel == nullptr || gyro == nullptr) {
        return E_NULL;
    }
    if ((select & 0x03) == 0) {
        return E_INVALID_INPUT;
    }
    if ((select & 0x03) != 3) {
        return E_INVALID_INPUT;  // the unit reads both sensors in one burst only
    }
    uint8_t buf[15] = {};
    // Bit 2 of select adds the three time bytes to the 12 axis bytes. The burst holds gyro x, y, z
    // first and then acceleration x, y, z, two bytes each.
    const uint16_t len = (select & 0x04) ? 15 : 12;
    const int8_t r = qmx6_get_regs(0x0C, buf, len, d);
    if (r != RSLT_OK) {
        return E_COM;
    }
    *gyro = SensorData{le16(buf), le16(buf + 2), le16(buf + 4), 0};
    *accel = SensorData{le16(buf + 6), le16(buf + 8), le16(buf + 10), 0};
    if (select & 0x04) {
        // The 24-bit time also comes low byte first: 0x03, 0x02, 0x01 give 0x010203.
        const uint32_t t = buf[12] | (buf[13] << 8) | (static_cast<uint32_t>(buf[14]) << 16);
        gyro->sensortime = accel->sensortime = t;
    }
    return RSLT_OK;
}

void addressInvalid(uint8_t address) {
    syslogx(LOG_ERR_P, "QMX6 device address invalid (%u != %u)", static_cast<unsigned>(address),
            0u);
    DiagBuff_Write(&g_dev.faults, QMX6_FAULT_SPI, QMX6_FAULT_SPI);
}

}  // namespace

int8_t qmx6_spi_read(uint8_t address, uint8_t reg, uint8_t* data, uint16_t len) {
    if (address != 0) {
        addressInvalid(address);
        return -1;
    }
    // The framing buffer holds 16 bytes: a longer read is refused before anything is framed.
    if (len > kReadMax || data == nullptr) {
        DiagBuff_Write(&g_dev.faults, QMX6_FAULT_SPI, QMX6_FAULT_SPI);
        return -1;
    }
    uint8_t buf[16] = {};
    // The same buffer is sent and received into. While the register byte goes out nothing useful
    // comes back, so the data starts at buf[1] and the transfer is one byte longer than len.
    buf[0] = reg;
    const uint8_t ok =
        spi_IOWriteRead(SPI_DEVICE_QMX6, kSpiSetting, buf, buf, static_cast<uint8_t>(len + 1));
    if (ok) {
        std::memcpy(data, buf + 1, len);
    } else {
        // The caller's buffer is cleared on failure so that it never holds stale register
        // contents.
        std::memset(data, 0, len);
    }
    DiagBuff_Write(&g_dev.faults, ok ? 0u : QMX6_FAULT_SPI, QMX6_FAULT_SPI);
    return ok ? 0 : -1;
}

int8_t qmx6_spi_write(uint8_t address, uint8_t reg, const uint8_t* data, uint16_t len) {
    if (address != 0) {
        addressInvalid(address);
        return -1;
    }
    if (len > kWriteMax || data == nullptr) {
        syslogx(LOG_ERR_P, "QMX6 SPI write FIFO size out of limit!");
        DiagBuff_Write(&g_dev.faults, QMX6_FAULT_SPI, QMX6_FAULT_SPI);
        return -1;
    }
    uint8_t buf[16] = {};
    // Each data byte carries its own register number: two zeros for 0x58 go out as 58 00 59 00.
    // This is why the transfer length is twice len.
    for (uint16_t i = 0; i < len; ++i) {
        buf[2 * i] = static_cast<uint8_t>(reg + i);
        buf[2 * i + 1] = data[i];
    }
    const uint8_t ok =
        spi_IOWriteRead(SPI_DEVICE_QMX6, kSpiSetting, buf, buf, static_cast<uint8_t>(2 * len));
    DiagBuff_Write(&g_dev.faults, ok ? 0u : QMX6_FAULT_SPI, QMX6_FAULT_SPI);
    return ok ? 0 : -1;
}

void qmx6_delay_ms(uint32_t ms) {
    // The division rounds down, so the added tick keeps short waits from vanishing: 1 ms at 100
    // ticks per second gives 0 + 1 = 1 tick.
    taskDelay(static_cast<int>(ms * static_cast<uint32_t>(sysClkRateGet()) / 1000u + 1u));
}

uint32_t qmx6_getComFaults() {
    uint32_t errors = 0, tested = 0;
    DiagBuff_Read(&g_dev.faults, 0xFFFFFFFFu, &errors, &tested);
    return errors;
}

uint32_t qmx6_getHWId() {
    return g_dev.chip_id;
}

// Returns 1 on success and also when enable is 0, since a disabled sensor is no error. In that
// case ready stays 0 and qmx6_GetAccelGyro delivers zeros.
uint8_t qmx6_initialize(uint8_t enable) {
    g_dev.ready = 0;
    DiagBuff_Initialize(&g_dev.faults);
    g_dev.enabled = enable;
    if (enable == 0) {
        return 1;
    }
    g_dev.id = 0;
    g_dev.interface = kIntfSpi;
    g_dev.read = qmx6_spi_read;
    g_dev.write = qmx6_spi_write;
    g_dev.delay_ms = qmx6_delay_ms;
    int8_t r = qmx6_init(&g_dev);
    if (r != RSLT_OK) {
        syslogx(LOG_ERR_P, "qmx6_init: failed rslt: %d", r);
        DiagBuff_Write(&g_dev.faults, QMX6_FAULT_INIT, QMX6_FAULT_INIT);
        return 0;
    }
    // The first pass only switches the sensors on, with the settings left by the soft reset. The
    // second pass sets rates and ranges, and its power step finds nothing to change.
    g_dev.accel_cfg.power = ACC_NORMAL;
    g_dev.gyro_cfg.power = GYRO_NORMAL;
    r = qmx6_set_sens_conf(&g_dev);
    if (r != RSLT_OK) {
        syslogx(LOG_ERR_P, "qmx6_set_sens_conf: power failed rslt: %d", r);
        return 0;
    }
    // The ranges chosen here fix the scale factors in qmx6_GetAccelGyro; changing one requires
    // changing the other.
    g_dev.gyro_cfg.range = 0;
    g_dev.accel_cfg.odr = 0x0C;
    g_dev.accel_cfg.range = 0x0C;
    g_dev.accel_cfg.bw = 2;
    g_dev.gyro_cfg.odr = 0x0C;
    g_dev.gyro_cfg.bw = 2;
    r = qmx6_set_sens_conf(&g_dev);
    if (r != RSLT_OK) {
        syslogx(LOG_ERR_P, "qmx6_set_sens_conf: failed rslt: %d", r);
        return 0;
    }
    g_dev.ready = 1;
    return 1;
}

// The outputs are zeroed first, so every early return leaves defined values. The chip's axes are
// reordered and inverted: output 1 is minus z, output 2 minus y, output 3 minus x.
uint8_t qmx6_GetAccelGyro(float* a1, float* a2, float* a3, float* g1, float* g2, float* g3) {
    *a1 = *a2 = *a3 = *g1 = *g2 = *g3 = 0.0f;
    if (!g_dev.enabled || !g_dev.ready) {
        return 0;
    }
    SensorData acc{}, gyr{};
    const int8_t r = qmx6_get_sensor_data(3, &acc, &gyr, &g_dev);
    if (r != RSLT_OK) {
        syslogx(LOG_ERR_P, "qmx6_get_sensor_data: failed rslt: %d", r);
        return 0;
    }
    // At +-16 g one g is 32768 / 16 = 2048 counts, so a raw z of -2048 becomes a1 = 1.0.
    constexpr float kG = 1.0f / 2048.0f;
    // This is 1 / 16.4, the degrees per second of one count at +-2000 deg/s: 1640 counts are 100
    // deg/s.
    constexpr float kDps = 0.06097561f;
    *a1 = -(static_cast<float>(acc.z) * kG);
    *a2 = -(static_cast<float>(acc.y) * kG);
    *a3 = -(static_cast<float>(acc.x) * kG);
    *g1 = -(static_cast<float>(gyr.z) * kDps);
    *g2 = -(static_cast<float>(gyr.y) * kDps);
    *g3 = -(static_cast<float>(gyr.x) * kDps);
    return 1;
}

int16_t imu_sat16(float product) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for NaN and
    // for values outside the target range.
    if (std::isnan(product)) {
        return 0;
    }
    if (product > 32767.0f) {
        return 32767;
    }
    if (product < -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(product);
}

void imu_ini() {
    // Cleared first, so a repeated start that fails also stops the publication.
    g_imuStarted = false;
    if (qmx6_initialize(1) == 1) {
        g_imuStarted = true;
    } else {
        syslogx(LOG_ERR_P, "imu_ini: Calling init fkt returned with error");
    }
}

void imu_meas_50ms() {
    // Without a successful start the signal page is left untouched, unlike after a failed read.
    if (!g_imuStarted) {
        return;
    }
    float a1, a2, a3, g1, g2, g3;
    (void)qmx6_GetAccelGyro(&a1, &a2, &a3, &g1, &g2, &g3);  // a failed read publishes zeros
    // Acceleration is published in thousandths of g, so 1 g reads 1000 and the +-16 g range fits
    // in 16 bits.
    cal_accx() = imu_sat16(a1 * 1000.0f);
    cal_accy() = imu_sat16(a2 * 1000.0f);
    cal_accz() = imu_sat16(a3 * 1000.0f);
    // Rates are published in hundredths of a degree per second, so values beyond about 327.67
    // deg/s stay at the 16-bit limit.
    cal_gyrox() = imu_sat16(g1 * 100.0f);
    cal_gyroy() = imu_sat16(g2 * 100.0f);
    cal_gyroz() = imu_sat16(g3 * 100.0f);
}
