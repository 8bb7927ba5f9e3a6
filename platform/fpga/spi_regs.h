// Register map of the AXI SPI controller: the driver (inputs/spi) and the simulated controller
// (fpga_spi) both read it from here.
#pragma once

#include <cstdint>

inline constexpr uintptr_t FPGA_SPI_BASE = 0x40009000u;
inline constexpr unsigned FPGA_SPI_IRQ = 65;
inline constexpr unsigned FPGA_SPI_FIFO_DEPTH = 16;  // entries of each FIFO

// Controller register offsets.
inline constexpr uintptr_t SPI_REG_GIE = 0x1C, SPI_REG_ISR = 0x20, SPI_REG_IER = 0x28,
                           SPI_REG_SRR = 0x40, SPI_REG_CR = 0x60, SPI_REG_SR = 0x64,
                           SPI_REG_DTR = 0x68, SPI_REG_DRR = 0x6C, SPI_REG_SSR = 0x70,
                           SPI_REG_RXOCC = 0x78;
