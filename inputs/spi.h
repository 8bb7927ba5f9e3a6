// SPI master: one full-duplex transfer call that addresses a device by its 32-bit identifier
// (byte 0 driver, byte 1 module, byte 2 chip select) and hands it to the loop-back driver, the
// AXI SPI controller driver or the FPGA placeholder. A transfer is at most 16 elements.
#pragma once

#include <cstdint>

inline constexpr uint32_t SPI_DEVICE_QMX6 = 0x00000001u;
// How long a transfer waits for the controller's interrupt before it fails (ticks, 1 ms each).
inline constexpr int AXISPI_IRQ_WAIT_TICKS = 5;

uint8_t spi_IOInit();
uint8_t spi_IOWriteRead(uint32_t device, uint8_t setting, const uint8_t* tx, uint8_t* rx,
                        uint8_t count);
uint8_t spi_IOWriteRead16(uint32_t device, uint8_t setting, const uint16_t* tx, uint16_t* rx,
                          uint8_t count);

uint8_t AxiSpi_Init();
uint8_t AxiSpi_WriteReadByte(uint32_t device, uint8_t setting, const uint8_t* tx, uint8_t* rx,
                             uint8_t count);
uint8_t AxiSpi_WriteReadWord(uint32_t device, uint8_t setting, const uint16_t* tx, uint16_t* rx,
                             uint8_t count);
void AxiSpi_task(uint32_t module);

uint8_t SpiLoopback_Init();
uint8_t SpiLoopback_WriteReadByte(uint32_t device, uint8_t setting, const uint8_t* tx, uint8_t* rx,
                                  uint8_t count);
uint8_t SpiFpga_Init();
uint8_t SpiFpga_WriteReadByte(uint32_t device, uint8_t setting, const uint8_t* tx, uint8_t* rx,
                              uint8_t count);
