// Inertial sensor: the QMX6 chip (3 acceleration and 3 rotation-rate axes) on chip select 0 of
// the SPI bus, brought up once with a fixed configuration (+-16 g, +-2000 deg/s, data rate code
// 0x0C) and read every 50 ms into accx..gyroz of the signal page.
#pragma once

#include <cstdint>

// Fault bits of the sensor's diagnostic buffer.
inline constexpr uint32_t QMX6_FAULT_SPI = 0x00010000u;
inline constexpr uint32_t QMX6_FAULT_INIT = 0x00200000u;

// Application.
void imu_ini();
void imu_meas_50ms();

// Board glue.
uint8_t qmx6_initialize(uint8_t enable);
uint8_t qmx6_GetAccelGyro(float* a1, float* a2, float* a3, float* g1, float* g2, float* g3);
int8_t qmx6_spi_read(uint8_t address, uint8_t reg, uint8_t* data, uint16_t len);
int8_t qmx6_spi_write(uint8_t address, uint8_t reg, const uint8_t* data, uint16_t len);
void qmx6_delay_ms(uint32_t ms);
uint32_t qmx6_getComFaults();
uint32_t qmx6_getHWId();

// The published 16-bit value of a scaled product: saturated, truncated toward zero, NaN 0.
int16_t imu_sat16(float product);
