// SPI master with the AXI SPI controller driver: the caller fills the transmit FIFO, starts the
// transaction and sleeps on a semaphore that the interrupt task gives when the controller's
// interrupt message arrives.
#include "inputs/spi.h"

#include <cstdio>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/fpga/fpga.h"
#include "platform/fpga/spi_regs.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr unsigned kModules = 1;
// The whole transfer is loaded before it starts, so this depth is also the longest transfer and
// the size of the buffers below.
constexpr unsigned kFifo = FPGA_SPI_FIFO_DEPTH;
// Bits 3 and 4 are clear in kIdle and in kStart, which leaves room for the phase/polarity bits
// that transfer ORs in. kStart differs from kIdle in having bits 5, 6 and 8 clear.
constexpr uint32_t kIdle = 0x1E6;
constexpr uint32_t kStart = 0x86;
constexpr uint32_t kDeselect = 0x0000FFFFu;
constexpr int kConnectWaitTicks = 5000;  // a loaded host may start the task late

struct AxiSpi_Config {
    uint32_t base;
    uint8_t chipSelects;
    uint8_t irq;
};
constexpr AxiSpi_Config kConfig[kModules] = {{FPGA_SPI_BASE, 1, FPGA_SPI_IRQ}};

// Run-time state of one controller. The caller of transfer and the interrupt task meet through
// irqSem, while busSem keeps two callers from mixing their register accesses.
struct AxiSpi_State {
    uint8_t ready = 0;
    SEM_ID busSem = nullptr;
    SEM_ID irqSem = nullptr;
    SEM_ID connected = nullptr;  // given by the interrupt task once its interrupt is connected
    TASK_ID task = nullptr;
    MSG_Q_ID queue = nullptr;
    char taskName[64] = {};
    char queueName[64] = {};
};
AxiSpi_State g_state[kModules];

// These replace a null tx or rx in transfer, so that its loops need no null test. The zeros are
// not written, and what lands in the dummy buffers is not read back.
uint8_t AxiSpi_Zeros[kFifo];
uint8_t AxiSpi_DummyOut[kFifo];
uint16_t AxiSpi_Zeros16[kFifo];
uint16_t AxiSpi_DummyOut16[kFifo];

void wr(unsigned m, uintptr_t off, uint32_t v) {
    fpgaWrite32(kConfig[m].base + off, v);
}
uint32_t rd(unsigned m, uintptr_t off) {
    return fpgaRead32(kConfig[m].base + off);
}

// One transfer; T is the element type (8 or 16 bits).
template <typename T>
uint8_t transfer(const char* fn, uint32_t device, uint8_t setting, const T* tx, T* rx,
                 uint8_t count, const T* zeros, T* dummy) {
    // For 0x00000001 this gives driver 1, module 0 and chip select 0; the top byte takes no part
    // in the checks.
    const unsigned driver = device & 0xFFu;
    const unsigned module = (device >> 8) & 0xFFu;
    const unsigned cs = (device >> 16) & 0xFFu;
    const unsigned dev = device;
    // Tested again after the switch in spi_IOWriteRead, because the AxiSpi_ functions can also be
    // called directly.
    if (driver != 1) {
        syslogx(LOG_ERR_P, "%s (Device = 0x%04x): Driver mismatch get: %u expected: %u)", fn, dev,
                driver, 1u);
        return 0;
    }
    if (module >= kModules) {
        syslogx(LOG_ERR_P, "%s (Device = 0x%04x): Module invalid (%u >= %u)", fn, dev, module,
                kModules);
        return 0;
    }
    if (cs >= kConfig[module].chipSelects) {
        syslogx(LOG_ERR_P, "%s (Device = 0x%04x): ChipSelect invalid (%u >= %u)", fn, dev, cs,
                static_cast<unsigned>(kConfig[module].chipSelects));
        return 0;
    }
    // count can hold 255, but the loop below fills the FIFO without looking at its level, and the
    // substitute buffers end at kFifo elements.
    if (count > kFifo) {
        syslogx(LOG_ERR_P, "%s (Device = 0x%04x): Buffer size exceeded (%u > %u)", fn, dev,
                static_cast<unsigned>(count), kFifo);
        return 0;
    }
    // Zero could not succeed either: the receive check compares count with a number from 1 to 16.
    if (count == 0) {
        syslogx(LOG_ERR_P, "%s (Device = 0x%04x): Buffer cannot be 0", fn, dev);
        return 0;
    }
    if (tx == nullptr) {
        tx = zeros;
    }
    if (rx == nullptr) {
        rx = dummy;
    }
    if (setting > 3) {
        syslogx(LOG_ERR_P, "%s (Device = 0x%04x): Invalid phase/polarity setting #%u", fn, dev,
                static_cast<unsigned>(setting));
        return 0;
    }
    AxiSpi_State& s = g_state[module];
    if (s.ready == 0 || semTake(s.busSem, WAIT_FOREVER) != OK) {
        syslogx(LOG_WARN_P, "%s (Device = 0x%04x): reentrant call and timeout?", fn, dev);
        return 0;
    }
    // Drops a give left over from an earlier interrupt; ERROR: there was none.
    (void)semTake(s.irqSem, NO_WAIT);
    // Bit 1 of the setting goes to control bit 3 and bit 0 to control bit 4: setting 1 gives 0x10,
    // setting 2 gives 0x08, setting 3 gives 0x18.
    const uint32_t mode = ((setting >> 1) & 1u) << 3 | (setting & 1u) << 4;
    // The mode is changed while no chip is selected, so that a device does not take a change of
    // clock polarity for a clock edge.
    wr(module, SPI_REG_SSR, kDeselect);
    wr(module, SPI_REG_CR, kIdle | mode);
    for (unsigned i = 0; i < count; ++i) {
        wr(module, SPI_REG_DTR, tx[i]);
    }
    // The select lines are active low: chip select 0 turns 0xFFFF into 0xFFFE.
    wr(module, SPI_REG_SSR, ~(1u << cs) & kDeselect);
    // The old give has to be dropped before this write; dropping it afterwards could take away the
    // give of this very transfer.
    wr(module, SPI_REG_CR, kStart | mode);
    uint8_t result = 0;
    // A controller that never interrupts, or an interrupt task that has ended, must not hold the
    // caller's raster: the wait is bounded and then fails like any other transfer.
    if (semTake(s.irqSem, AXISPI_IRQ_WAIT_TICKS) != OK) {
        syslogx(LOG_WARN_P, "%s (Device = 0x%04x): Unexpected internal with ISR Semaphore", fn,
                dev);
    } else if ((rd(module, SPI_REG_SR) & 1u) == 0 &&
               (rd(module, SPI_REG_RXOCC) & 0x0Fu) + 1 == count) {
        // RXOCC reads one less than the number of elements: 16 received read as 15, one reads as
        // 0. Since 0 alone does not prove that an element came, SR bit 0 has to be clear as well.
        for (unsigned i = 0; i < count; ++i) {
            // Reading DRR takes the next element out of the FIFO; the cast keeps its low 8 or 16
            // bits.
            rx[i] = static_cast<T>(rd(module, SPI_REG_DRR));
        }
        result = 1;
    } else {
        syslogx(LOG_WARN_P, "%s (Device = 0x%04x): Did not receive the expected number of bytes",
                fn, dev);
    }
    // Reached after a failure as well as after success. The chip is released first, then the mode
    // bits go back to 0, and the bus is given up last so that the next caller finds an idle
    // controller.
    wr(module, SPI_REG_SSR, kDeselect);
    wr(module, SPI_REG_CR, kIdle);
    semGive(s.busSem);
    return result;
}

}  // namespace

uint8_t SpiLoopback_Init() {
    return 1;
}

// Answers from memory: device and setting are ignored, and count is not held to the FIFO depth. A
// null tx gives zeros.
uint8_t SpiLoopback_WriteReadByte(uint32_t, uint8_t, const uint8_t* tx, uint8_t* rx,
                                  uint8_t count) {
    if (rx == nullptr) {
        return 1;
    }
    if (tx == nullptr) {
        std::memset(rx, 0, count);
    } else {
        std::memmove(rx, tx, count);
    }
    return 1;
}

uint8_t SpiFpga_Init() {
    return 1;
}

uint8_t SpiFpga_WriteReadByte(uint32_t device, uint8_t, const uint8_t*, uint8_t*, uint8_t) {
    syslogx(LOG_ERR_P, "SpiFpga_WriteReadByte (Device = 0x%04x): shall never be called",
            static_cast<unsigned>(device));
    return 0;
}

// The order matters: semaphores, queue and interrupt task come before the interrupt enables, so
// that whatever an interrupt sets off exists before the controller can raise one. A second call
// makes new semaphores but keeps the queue and a task that is still alive.
uint8_t AxiSpi_Init() {
    for (unsigned m = 0; m < kModules; ++m) {
        AxiSpi_State& s = g_state[m];
        if (s.ready) {
            syslogx(LOG_WARN_P, "AxiSpi_Init(): Module #%u is already ready", m);
        }
        wr(m, SPI_REG_SRR, 0x0A);
        if (s.busSem != nullptr) {
            syslogx(LOG_WARN_P, "AxiSpi_Init(): SPI_SemM is already created on module #%u", m);
            semDelete(s.busSem);
        }
        // The holder inherits the priority of a higher caller waiting for the bus. In VxWorks
        // SEM_INVERSION_SAFE needs SEM_Q_PRIORITY.
        s.busSem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (s.busSem == nullptr) {
            syslogx(LOG_WARN_P, "AxiSpi_Init(): SemMCreate SPI_SemM error on module #%u", m);
            return 0;
        }
        if (s.irqSem != nullptr) {
            syslogx(LOG_WARN_P, "AxiSpi_Init(): SPI_IRQSemB is already created on module #%u", m);
            semDelete(s.irqSem);
        }
        s.irqSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        if (s.irqSem == nullptr) {
            syslogx(LOG_WARN_P, "AxiSpi_Init(): SemBCreate SPI_IRQSemB error on module #%u", m);
            return 0;
        }
        snprintf(s.queueName, sizeof s.queueName, "%s_%u", "/IsrQ_AxiSpi", m);
        if (s.queue == nullptr) {
            s.queue = msgQOpen(s.queueName, 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
        }
        if (s.queue == nullptr) {
            syslogx(LOG_ERR_152_P, "AxiSpi_Init(): msgQOpen failed : %s", rtosErrText(errnoGet()));
            return 0;
        }
        snprintf(s.taskName, sizeof s.taskName, "%s_%u", "AxiSpiTask", m);
        if (s.connected == nullptr) {
            s.connected = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        }
        // The task ends by itself when connecting or receiving fails; taskIdVerify finds that out
        // and a new one is started.
        if (s.task == nullptr || taskIdVerify(s.task) != OK) {
            s.task = taskSpawn(s.taskName, 28, VX_FP_TASK, 10000, [m] { AxiSpi_task(m); });
        }
        if (s.task == nullptr) {
            syslogx(LOG_ERR_P, "AxiSpi_Init(): create %s failed", s.taskName);
            return 0;
        }
        // The first transfer follows at once: an interrupt raised before the task has connected
        // it would be lost, so the start waits (bounded) for the connection.
        if (s.connected != nullptr && semTake(s.connected, kConnectWaitTicks) != OK) {
            // Timed out: the task connects later, and an interrupt before that is lost like
            // any other; the transfer that waits for it then fails on its own bounded wait.
        }
        wr(m, SPI_REG_CR, kIdle);
        wr(m, SPI_REG_IER, 0x0C);
        wr(m, SPI_REG_GIE, 0x80000000u);
        s.ready = 1;
    }
    return 1;
}

void AxiSpi_task(uint32_t module) {
    if (module >= kModules) {
        return;
    }
    AxiSpi_State& s = g_state[module];
    const uintptr_t isr = kConfig[module].base + SPI_REG_ISR;
    // The interrupt is tied to the queue by name, so AxiSpi_Init has to have opened it before the
    // spawn. On failure connected is not given, and AxiSpi_Init runs into its time limit.
    if (RtpManUsrIntr_Connect(kConfig[module].irq, s.queueName, isr, isr, 0xFFFFFFFFu, 0) != 0) {
        syslogx(LOG_ERR_P, "AxiSpi_task[%d] Error opening queue named '%s',  exiting: %s",
                static_cast<int>(module), s.queueName, rtosErrText(errnoGet()));
        return;
    }
    if (s.connected != nullptr) {
        semGive(s.connected);
    }
    for (;;) {
        uint32_t msg = 0;
        if (msgQReceive(s.queue, &msg, sizeof msg, WAIT_FOREVER) == ERROR) {
            syslogx(LOG_ERR_P, "AxiSpi_task[%d] Error receiving from queue, exiting: %s",
                    static_cast<int>(module), rtosErrText(errnoGet()));
            return;
        }
        // The message content is not used. The semaphore is binary, so two interrupts without a
        // transfer in between leave one give, which a single take in transfer removes.
        semGive(s.irqSem);
    }
}

uint8_t AxiSpi_WriteReadByte(uint32_t device, uint8_t setting, const uint8_t* tx, uint8_t* rx,
                             uint8_t count) {
    return transfer<uint8_t>("AxiSpi_WriteReadByte", device, setting, tx, rx, count, AxiSpi_Zeros,
                             AxiSpi_DummyOut);
}

uint8_t AxiSpi_WriteReadWord(uint32_t device, uint8_t setting, const uint16_t* tx, uint16_t* rx,
                             uint8_t count) {
    return transfer<uint16_t>("AxiSpi_WriteReadWord", device, setting, tx, rx, count,
                              AxiSpi_Zeros16, AxiSpi_DummyOut16);
}

uint8_t spi_IOInit() {
    return SpiLoopback_Init() && AxiSpi_Init() && SpiFpga_Init() ? 1 : 0;
}

// Byte 0 picks the driver; module, chip select and count are checked further down, by the AXI
// driver alone.
uint8_t spi_IOWriteRead(uint32_t device, uint8_t setting, const uint8_t* tx, uint8_t* rx,
                        uint8_t count) {
    switch (device & 0xFFu) {
        case 0:
            return SpiLoopback_WriteReadByte(device, setting, tx, rx, count);
        case 1:
            return AxiSpi_WriteReadByte(device, setting, tx, rx, count);
        case 2:
            return SpiFpga_WriteReadByte(device, setting, tx, rx, count);
        default:
            syslogx(LOG_ERR_P,
                    "Spi_IOWriteRead(): unknown/unsupported driver for SPI device 0x%02x 0x%02x "
                    "0x%02x (0x%08x)",
                    device & 0xFFu, (device >> 8) & 0xFFu, (device >> 16) & 0xFFu, device);
            return 0;
    }
}

// 16-bit elements exist for driver 1 alone; a loop-back identifier, which spi_IOWriteRead accepts,
// fails here.
uint8_t spi_IOWriteRead16(uint32_t device, uint8_t setting, const uint16_t* tx, uint16_t* rx,
                          uint8_t count) {
    if ((device & 0xFFu) == 1) {
        return AxiSpi_WriteReadWord(device, setting, tx, rx, count);
    }
    syslogx(LOG_ERR_P,
            "Spi_IOWriteRead16(): unknown/unsupported driver for SPI device 0x%02x 0x%02x 0x%02x "
            "(0x%08x)",
            device & 0xFFu, (device >> 8) & 0xFFu, (device >> 16) & 0xFFu, device);
    return 0;
}
