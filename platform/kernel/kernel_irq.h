// Interrupt-to-queue connection (service 2695).
//
// The four pass-through words: w1, when not 0, is the process address of an FPGA register read
// at each interrupt (the 4-byte message is its value; without one the message is the interrupt
// number); w3, when not 0, is written back to that register after the read (write-1-to-clear
// acknowledge). w0 and w2 are kept but unused.
#pragma once

#include <cstdint>
#include <string>

inline constexpr unsigned KERNEL_IRQ_MAX = 128;

// Raises an interrupt: sends one 4-byte message (no wait) to the queue connected to it. False
// when nothing is connected, the queue does not exist or is full.
bool kernelRaiseInterrupt(unsigned irq);
// The queue name connected to an interrupt ("" when none).
std::string kernelInterruptQueue(unsigned irq);
void kernelInterruptReset();  // forgets every connection (tests)
