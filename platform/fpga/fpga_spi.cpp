// Simulated AXI SPI controller and the inertial chip behind it.
#include "platform/fpga/fpga_spi.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fpga/fpga_board.h"
#include "platform/kernel/kernel_irq.h"

namespace {

// Models the SPI controller's registers and the inertial chip in memory, with spiRead and spiWrite
// as the entry points handed to the board. A driver queues bytes in the transmit FIFO, selects the
// chip and writes the control register; the transaction completes inside that write and leaves its
// answer in the receive FIFO. Knobs are looked up while a transaction runs, so a change acts from
// the next one. Controller, chip, write log and log path share g_lock, which the callbacks and
// public accessors take and the chip helpers expect to be held.
constexpr uint32_t kCrInhibit = 1u << 8;
constexpr uint32_t kCrTxReset = 1u << 5;
constexpr uint32_t kCrRxReset = 1u << 6;
constexpr uint32_t kCrEnable = 1u << 1;
constexpr uint32_t kIsrTxEmpty = 1u << 2;
constexpr uint8_t kChipId = 0xD1;

struct Chip {
    uint8_t reg[128];
    unsigned idReads = 0;
};

struct Controller {
    // Chip select is active low: with every ssr bit set nothing is selected until the driver
    // clears bit 0.
    uint32_t cr = 0, ssr = 0xFFFF, ier = 0, gie = 0, isr = 0;
    uint32_t tx[FPGA_SPI_FIFO_DEPTH] = {};
    unsigned txCount = 0;
    uint32_t rx[FPGA_SPI_FIFO_DEPTH] = {};
    unsigned rxCount = 0, rxPos = 0;
    unsigned transactions = 0;
};

std::mutex g_lock;
Controller g_c;
Chip g_chip;
std::vector<std::pair<uint8_t, uint8_t>> g_writes;
std::string g_logPath;

// An unset knob counts as 0.0, the undisturbed case: chip present, no error code, interrupts on,
// no entries missing.
double knob(const char* name) {
    double v = 0.0;
    return boardKnobGet(name, &v) ? v : 0.0;
}

void chipPowerOn() {
    std::memset(g_chip.reg, 0, sizeof g_chip.reg);
    g_chip.reg[0x00] = kChipId;
    g_chip.reg[0x40] = 0x28;  // bandwidth 2, data rate 8
    g_chip.reg[0x41] = 0x03;  // +-2 g
    g_chip.reg[0x42] = 0x28;
    g_chip.reg[0x43] = 0x00;  // +-2000 deg/s
}

// Clamps before the cast because the data registers hold 16 bits: 1 g gives 2048, while 20 g would
// give 40960 and stays at 32767.
int16_t counts(double value, double perUnit) {
    const double c = std::lround(value * perUnit);
    return static_cast<int16_t>(c > 32767 ? 32767 : (c < -32768 ? -32768 : c));
}

// The data registers follow the knobs at each read.
void chipRefreshData() {
    static const char* const names[6] = {"imu.gyrox", "imu.gyroy", "imu.gyroz",
                                         "imu.accx",  "imu.accy",  "imu.accz"};
    for (unsigned i = 0; i < 6; ++i) {
        const int16_t c = counts(knob(names[i]), i < 3 ? 16.4 : 2048.0);
        const uint16_t u = static_cast<uint16_t>(c);
        // Low byte first: 1 g on accx (i = 3) is 0x0800, so 0x12 gets 0x00 and 0x13 gets 0x08.
        g_chip.reg[0x0C + 2 * i] = static_cast<uint8_t>(u & 0xFF);
        g_chip.reg[0x0C + 2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    const unsigned code = static_cast<unsigned>(knob("imu.error")) & 0x0Fu;
    g_chip.reg[0x02] = static_cast<uint8_t>(code << 1);
}

uint8_t chipRead(uint8_t reg, int mode) {
    reg &= 0x7F;
    if (reg == 0x00) {
        ++g_chip.idReads;
        // The count is raised first, so reads one and two answer 0x00 and the third gives the real
        // ID.
        if (mode == 2 && g_chip.idReads < 3) {
            return 0x00;
        }
    }
    return g_chip.reg[reg];
}

void logWrite(uint8_t reg, uint8_t v) {
    g_writes.emplace_back(reg, v);
    if (!g_logPath.empty()) {
        if (FILE* f = std::fopen(g_logPath.c_str(), "a")) {
            std::fprintf(f, "write 0x%02X = 0x%02X\n", reg, v);
            std::fclose(f);
        }
    }
}

void chipWrite(uint8_t reg, uint8_t v) {
    reg &= 0x7F;
    logWrite(reg, v);
    if (reg == 0x7E) {
        if (v == 0xB6) {
            // The soft reset restores the register file but keeps the read count, so a driver that
            // resets the chip between identification attempts still reaches the third read in mode
            // 2.
            const unsigned reads = g_chip.idReads;
            chipPowerOn();
            g_chip.idReads = reads;
        }
        return;  // power-mode codes change nothing the model reports
    }
    // Identification, error and data registers are read-only to the bus; such writes appear in the
    // log but change nothing.
    if (reg != 0x00 && reg != 0x02 && !(reg >= 0x0C && reg <= 0x17)) {
        g_chip.reg[reg] = v;
    }
}

// One full-duplex transaction on chip select 0: what the chip shifts out for each byte.
void clockThrough(unsigned n, uint32_t* out) {
    const int mode = static_cast<int>(knob("imu.chip"));
    if (mode == 1) {
        for (unsigned i = 0; i < n; ++i) {
            out[i] = 0;  // nobody drives the line
        }
        return;
    }
    chipRefreshData();
    const uint8_t first = static_cast<uint8_t>(g_c.tx[0]);
    out[0] = 0;
    // The answer lags the address by one byte: sending 0x8C and two fillers returns 0, then
    // registers 0x0C and 0x0D. The caller guarantees n is at least 1.
    if (first & 0x80) {
        for (unsigned i = 1; i < n; ++i) {
            out[i] = chipRead(static_cast<uint8_t>((first & 0x7F) + i - 1), mode);
        }
    } else {
        // Each pair carries its own address, so 0x40 0x28 0x41 0x03 sets two registers; an
        // unpaired last byte is dropped.
        for (unsigned i = 0; i + 1 < n; i += 2) {
            chipWrite(static_cast<uint8_t>(g_c.tx[i]), static_cast<uint8_t>(g_c.tx[i + 1]));
        }
        for (unsigned i = 1; i < n; ++i) {
            out[i] = 0;
        }
    }
}

uint32_t spiRead(uintptr_t off) {
    std::lock_guard<std::mutex> g(g_lock);
    switch (off) {
        case SPI_REG_GIE:
            return g_c.gie;
        case SPI_REG_ISR:
            return g_c.isr;
        case SPI_REG_IER:
            return g_c.ier;
        case SPI_REG_CR:
            return g_c.cr;
        case SPI_REG_SR:
            return g_c.rxPos >= g_c.rxCount ? 1u : 0u;
        case SPI_REG_DRR:
            return g_c.rxPos < g_c.rxCount ? g_c.rx[g_c.rxPos++] : 0u;
        case SPI_REG_SSR:
            return g_c.ssr;
        case SPI_REG_RXOCC: {
            const unsigned left = g_c.rxCount - g_c.rxPos;
            // The register holds the occupancy minus one: 7 entries left read as 6. One entry and
            // none both read 0, so only the status register's empty bit tells them apart.
            return left == 0 ? 0u : (left - 1) & 0x0Fu;
        }
        default:
            return 0;
    }
}

void spiWrite(uintptr_t off, uint32_t v) {
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        switch (off) {
            case SPI_REG_GIE:
                g_c.gie = v;
                break;
            case SPI_REG_ISR:
                g_c.isr &= ~v;  // write 1 to clear
                break;
            case SPI_REG_IER:
                g_c.ier = v;
                break;
            case SPI_REG_SRR:
                if (v == 0x0A) {
                    g_c = Controller{.transactions = g_c.transactions};
                }
                break;
            case SPI_REG_SSR:
                g_c.ssr = v;
                break;
            case SPI_REG_DTR:
                if (g_c.txCount < FPGA_SPI_FIFO_DEPTH) {
                    g_c.tx[g_c.txCount++] = v;
                }
                break;
            case SPI_REG_CR: {
                g_c.cr = v;
                // FIFO resets act before the start check: a value with the transmit reset set
                // empties the FIFO and therefore starts nothing.
                if (v & kCrTxReset) {
                    g_c.txCount = 0;  // the FIFO resets of the load value keep what follows
                }
                if (v & kCrRxReset) {
                    g_c.rxCount = g_c.rxPos = 0;
                }
                if ((v & kCrInhibit) == 0 && (v & kCrEnable) != 0 && g_c.txCount > 0) {
                    const unsigned n = g_c.txCount;
                    uint32_t out[FPGA_SPI_FIFO_DEPTH] = {};
                    if ((g_c.ssr & 1u) == 0) {
                        clockThrough(n, out);
                    }
                    const unsigned shortBy = static_cast<unsigned>(knob("spi.rxshort"));
                    // Missing entries are cut from the end: 7 bytes sent with a shortage of 1
                    // leave the first 6 readable.
                    g_c.rxCount = shortBy >= n ? 0 : n - shortBy;
                    g_c.rxPos = 0;
                    std::memcpy(g_c.rx, out, sizeof out);
                    g_c.txCount = 0;
                    ++g_c.transactions;
                    g_c.isr |= kIsrTxEmpty;
                    raise = knob("spi.noirq") == 0.0 && (g_c.gie & 0x80000000u) != 0 &&
                            (g_c.ier & kIsrTxEmpty) != 0;
                }
                break;
            }
            default:
                break;
        }
    }
    if (raise) {
        // Raised after g_lock is released, since the mutex is not recursive and a register access
        // made from within this call would otherwise block.
        kernelRaiseInterrupt(FPGA_SPI_IRQ);
    }
}

// Gives the chip its power-on registers during static initialisation, so it answers before any
// fpgaSpiReset. It must stay below g_chip, whose state it fills.
const bool g_powerOn = (chipPowerOn(), true);

}  // namespace

void fpgaSpiReset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_c.transactions = 0;  // the controller keeps its set-up: only its software reset clears it
    chipPowerOn();
    g_chip.idReads = 0;
    g_writes.clear();
}

std::vector<std::pair<uint8_t, uint8_t>> fpgaSpiChipWriteLog() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_writes;
}

unsigned fpgaSpiTransactions() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_c.transactions;
}

uint8_t fpgaSpiChipReg(uint8_t reg) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_chip.reg[reg & 0x7F];
}

void fpgaSpiSetRegLogPath(const char* path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_logPath = path != nullptr ? path : "";
}

void fpgaSpiBlocks(void (*add)(uintptr_t, size_t, uint32_t (*)(uintptr_t),
                               void (*)(uintptr_t, uint32_t))) {
    add(FPGA_SPI_BASE, 0x80, spiRead, spiWrite);
}
