// Device sensors and supplies: supply voltage, device and USB currents, the sensor supply, the
// unit's and the display's temperatures with their maxima kept in the station memory, ambient
// light, the on-chip monitor, the lifetime counter, and the debounced power-good flag on which
// every analog read depends.
#pragma once

#include <cstdint>

// Raster hooks.
void power_rvt_1ms();
void uecu_meas_1ms();
void iecu_meas_10ms();
void iusb_meas_10ms();
void sensor_pwr_10ms();
void eamb_meas_10ms();
void device_sens_10ms();
void xadc_meas_100ms();
void tecu_meas_1s();
void ltecu_meas_1s();
void device_sens_1s();

uint8_t power_getPwrGood();
// Whether power_rvt_1ms has run since the start (or the last test reset).
bool power_supplyRead();
void uecu_override_pin(uint16_t channel);
float getSensorNTC(uint8_t channel);
uint8_t getSensorPwrI(uint8_t channel);
uint16_t getSensorPwrU(uint8_t channel);
uint16_t getSensorPwrUpSeq(uint8_t channel);

// Table interpolation: linear inside the table, linear extrapolation outside.
void utils_binarysearch(uint32_t* low, uint32_t* high, float x, const float* xs, uint32_t last);
void utils_lookup(float* out, const float* ys, float x, const float* xs, uint32_t last);

float xadc_getChipTemp();
float xadc_getChipTemp_mx();
float xadc_getChipTemp_mn();
float xadc_getVccint();
float xadc_getVccint_mx();
float xadc_getVccint_mn();
float xadc_getVccaux();
float xadc_getVccaux_mx();
float xadc_getVccaux_mn();
float xadc_getVccpint();
float xadc_getVccpint_mx();
float xadc_getVccpint_mn();
float xadc_getVccpaux();
float xadc_getVccpaux_mx();
float xadc_getVccpaux_mn();
float xadc_getVccMem();
