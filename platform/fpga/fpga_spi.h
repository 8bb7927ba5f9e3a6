// Simulated AXI SPI controller at 0x40009000 with the inertial chip on chip select 0.
//
// The controller clocks its transmit FIFO through the chip when the control register is written
// with the transaction inhibit cleared, fills the receive FIFO, sets the transmit-empty bit of the
// interrupt status and raises interrupt 65 (a message into the queue connected through service
// 2695). The chip model answers reads (address bit 7 set, auto-increment) and takes writes as
// address/data pairs.
//
// Board knobs (fpga_board.h) steer it in a running unit as well: "imu.accx".."imu.accz" (g on the
// chip's axes, 2048 counts per g), "imu.gyrox".."imu.gyroz" (deg/s, 16.4 counts per deg/s),
// "imu.chip" (0 present, 1 absent, 2 identifies itself only from the third identification read),
// "imu.error" (error code in bits 4..1 of register 0x02), "spi.noirq" (1: never interrupts),
// "spi.rxshort" (entries missing from the receive FIFO).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/fpga/spi_regs.h"

// Power-on state of the chip (register file, identification read count), the write log and the
// transaction count; the controller's registers keep their set-up (its software reset clears them).
void fpgaSpiReset();

// Chip register writes in order: (register, value), the burst framing resolved (in-process).
// A running unit also appends them to "qmx6_regs.log" of its unit root.
std::vector<std::pair<uint8_t, uint8_t>> fpgaSpiChipWriteLog();
// Transactions started and interrupts raised since the reset.
unsigned fpgaSpiTransactions();
// The chip's register (as the chip holds it).
uint8_t fpgaSpiChipReg(uint8_t reg);
// The file the running unit's chip writes are appended to ("" in-process: no file).
void fpgaSpiSetRegLogPath(const char* path);

// The register block (fpga_knobs.cpp adds it with the built-in ones).
void fpgaSpiBlocks(void (*add)(uintptr_t, size_t, uint32_t (*)(uintptr_t),
                               void (*)(uintptr_t, uint32_t)));
