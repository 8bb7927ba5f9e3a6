// Analog inputs: the front end of the analog sampling core, the 1 ms sample ring of the analog
// and speed inputs, and the soft scheduler that runs the computed-channel rasters and the
// measurement lists slot by slot with each slot's time stamp.
#pragma once

#include <cstdint>

#include "platform/fpga/madc_regs.h"
#include "platform/rtos/rtos.h"

inline constexpr uint32_t ADC_RING_SLOTS = 128;
inline constexpr uint32_t ADC_ANA_CHANNELS = 5;
inline constexpr uint32_t ADC_FRQ_CHANNELS = 4;
inline constexpr uint32_t ADC_CORE_CHANNELS = MADC_CHANNELS;
inline constexpr uint32_t ADC_NO_RING = 16;  // channel map marker: the input has no ring
inline constexpr uint32_t MADC_ACCEPTED_VERSION = 0x1030Du;
inline constexpr float ADC_VOLTS_PER_COUNT =
    static_cast<float>(MADC_FULL_SCALE_VOLTS / MADC_FULL_SCALE_COUNTS);

// Hardware channel id: kind in the high byte, 1-based channel number in the low byte.
using BoardChannelId = uint16_t;
enum BoardChannelKind : uint8_t {
    BOARD_CH_ANALOG = 0x01,
    BOARD_CH_SPEED = 0x02,
    BOARD_CH_DIGITAL = 0x03,
    BOARD_CH_DIFF = 0x05,
    BOARD_CH_LVDT = 0x06,
    BOARD_CH_SPEED2 = 0x07,
    BOARD_CH_QS = 0x08,
    BOARD_CH_QS2 = 0x09,
    BOARD_CH_HSL = 0x0A,
};
enum BoardChannelRead { BOARD_READ_RAW, BOARD_READ_FILTERED, BOARD_READ_AVG10 };
// The value of a hardware channel the way the computed channels read it; 0.0 for kinds the unit
// does not have and for number 0.
float adc_readBoardChannel(BoardChannelId id, BoardChannelRead how);

struct adc_data_t {
    uint16_t read_idx;
    uint16_t write_idx;
    uint32_t timestamp[ADC_RING_SLOTS];
    float adc_fil[ADC_ANA_CHANNELS][ADC_RING_SLOTS];    // mV, 0..5000
    float adc_unfil[ADC_ANA_CHANNELS][ADC_RING_SLOTS];  // mV, 0..5000
    uint32_t adc_map[ADC_ANA_CHANNELS];
    float frq[ADC_FRQ_CHANNELS][ADC_RING_SLOTS];
    uint32_t frq_map[ADC_FRQ_CHANNELS];
};
extern adc_data_t adc_data;

// Core front end.
uint32_t adc_getID();
int32_t adc_getVersion();
void adc_enable(uint32_t on);
uint32_t adc_reInit();
uint32_t adc_init();
float adc_getVoltageTS(uint16_t channel);
float adc_getVoltageUnfilTS(uint16_t channel);
float adc_getVoltageBypassUnfilTS(uint16_t channel);
void adc_setHold(uint8_t hold);
uint32_t adc_pullup_init();
uint32_t adc_pullup_reInit();
void adc_pullup_set(uint8_t group, uint8_t input, uint8_t on);

// Sampling ring and soft scheduler.
TASK_ID adc_fifo_ini();
void adc_fifo_1ms();
void adc_fifo_1ms_task();
void adc_filter_stop();
TASK_ID start_softSched();
void adc_calc_meas();
void softSchedSyncTo100ms(uint32_t timestamp);
void ana_100ms();

// The measurement time of each slot (100 us units). The time service's measurement time once it
// is in the build (it sets its getter here at its start); until then the time base's time stamp.
void adc_setMeasTimeSource(uint32_t (*getter)());

// Getters (0-based channel). A channel beyond the map or without a ring reads 0.0.
float adc_get_adcchannel_sync(uint16_t channel);
float adc_get_adcchannel_newest(uint16_t channel);
float adc_get_adc_unfil_sync(uint16_t channel);
float adc_get_adc_unfil_newest(uint16_t channel);
float adc_get_adc_unfil_avg10(uint16_t channel);
float adc_get_frqchannel_sync(uint16_t channel);
float adc_get_frqchannel_newest(uint16_t channel);
// The unit has no differential, LVDT, QS or HSL inputs: 0.0.
float adc_get_diffchannel_sync(uint16_t channel);
float adc_get_diffchannel_newest(uint16_t channel);
float adc_get_diff_unfil_sync(uint16_t channel);
float adc_get_diff_unfil_newest(uint16_t channel);
float adc_get_diff_unfil_avg10(uint16_t channel);
float adc_get_lvdtchannel_sync(uint16_t channel);
float adc_get_lvdtchannel_newest(uint16_t channel);
float adc_get_lvdt_unfil_sync(uint16_t channel);
float adc_get_lvdt_unfil_newest(uint16_t channel);
float adc_get_lvdt_unfil_avg10(uint16_t channel);
float adc_get_QSchannel(uint16_t channel);
float adc_get_QS_unfil(uint16_t channel);
float adc_get_QS_unfil_avg10(uint16_t channel);
float adc_get_hslchannel_sync(uint16_t channel);
float adc_get_hslchannel_newest(uint16_t channel);
float adc_get_hsl_unfil_sync(uint16_t channel);
float adc_get_hsl_unfil_newest(uint16_t channel);
float adc_get_hsl_unfil_avg10(uint16_t channel);
void adc_get_highspeed_values();

// Scheduler figures (tests, the benchmark): slots written and processed since start.
uint32_t adc_globalWritep();
uint32_t adc_globalReadp();
