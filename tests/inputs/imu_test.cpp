// SPI bus and inertial sensor on virtual time: the transfer's checks and failure paths against
// the simulated controller, the chip's start-up, configuration and publication.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "frame/cal_layout.h"
#include "inputs/imu.h"
#include "inputs/spi.h"
#include "platform/fpga/fpga_board.h"
#include "platform/fpga/fpga_spi.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"

namespace {

// The milliseconds of the chip's start message with the given tries left, -1 when none.
int startMs(int triesLeft);

// Takes the first logged text that fits. Both numbers must convert, so other messages drop out,
// and the tries left may be negative, as the third-read test needs.
int startMs(int triesLeft) {
    for (const std::string& t : loggedSoFar()) {
        int ms = 0, left = 0;
        if (sscanf(t.c_str(), "qmx6_init: time  %d ms, tries left: %d", &ms, &left) == 2 &&
            left == triesLeft) {
            return ms;
        }
    }
    return -1;
}

// Shared fixture: the driver is started once for the suite, while board, simulated controller and
// log are reset before each test. Driver calls go through inTask, because the test's own thread is
// the one that advances virtual time and would block itself in a driver wait.
class Imu : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SyslogCapture::startService();
        rtosUseVirtualTime(true);
        ASSERT_EQ(spi_IOInit(), 1u);
        ASSERT_TRUE(vtWaitIdle(20000));
    }
    // The SPI controller's interrupt queue is a named queue of this process's prefix: it would
    // outlive the test and hold the user's queue budget.
    static void TearDownTestSuite() { EXPECT_EQ(msgQUnlink("/IsrQ_AxiSpi_0"), OK); }
    // Tests leave their fault knobs set and rely on these resets to begin with a working
    // controller. The log is cleared last, so messages from the resets cannot satisfy a later
    // check.
    void SetUp() override {
        boardReset();
        fpgaSpiReset();
        resetLog();
    }
    // Runs fn in a task of its own (its delays and bounded waits need virtual time to pass) and
    // advances time until it is done. Returns the ticks it took.
    static uint64_t inTask(std::function<void()> fn) {
        // Written by the spawned task and read by this loop, hence atomic.
        std::atomic<bool> done{false};
        const uint64_t t0 = tickGet();
        EXPECT_NE(taskSpawn("tImu", 100, 0, 64 * 1024,
                            [&] {
                                fn();
                                done = true;
                            }),
                  nullptr);
        while (!done) {
            // One tick per pass keeps the returned duration fine enough for the bound checked in
            // SilentControllerFailsWithinItsBound.
            vtAdvance(1);
            // A task that never finishes fails the test after 5000 ticks instead of looping
            // forever.
            if (tickGet() - t0 > 5000) {
                ADD_FAILURE() << "task did not end";
                break;
            }
        }
        // The flag is set inside the task's body, so the task may still be returning; waiting for
        // idle lets it end before the captured locals go out of scope.
        EXPECT_TRUE(vtWaitIdle(20000));
        return tickGet() - t0;
    }
    static uint8_t xfer(uint32_t device, uint8_t setting, const uint8_t* tx, uint8_t* rx,
                        uint8_t n) {
        // 0xEE is neither 0 nor 1, so a result that was never written cannot pass for success or
        // failure.
        uint8_t r = 0xEE;
        inTask([&] { r = spi_IOWriteRead(device, setting, tx, rx, n); });
        return r;
    }
};

TEST_F(Imu, TransferChecksComeBeforeTheBus) {
    struct Case {
        uint32_t device;
        uint8_t setting, count;
        const char* message;  // nullptr: accepted
    };
    // The low byte of the device word selects the driver, the next byte the module and the third
    // the chip select: 0x00000101 asks for module 1 and 0x00010001 for chip select 1, both refused
    // because only index 0 exists. Counts 17 and 16 sit on either side of the upper limit.
    const Case cases[] = {
        {1, 3, 17, "AxiSpi_WriteReadByte (Device = 0x0001): Buffer size exceeded (17 > 16)"},
        {1, 3, 0, "AxiSpi_WriteReadByte (Device = 0x0001): Buffer cannot be 0"},
        {1, 4, 2, "AxiSpi_WriteReadByte (Device = 0x0001): Invalid phase/polarity setting #4"},
        {0x00010001, 3, 2, "ChipSelect invalid (1 >= 1)"},
        {0x00000101, 3, 2, "Module invalid (1 >= 1)"},
        {2, 3, 2, "SpiFpga_WriteReadByte (Device = 0x0002): shall never be called"},
        {3, 3, 2,
         "Spi_IOWriteRead(): unknown/unsupported driver for SPI device 0x03 0x00 0x00 "
         "(0x00000003)"},
        {1, 3, 16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "accepted");
        resetLog();
        // An unchanged count proves that a refused request never reached the bus; an accepted one
        // must add exactly one transaction.
        const unsigned before = fpgaSpiTransactions();
        uint8_t buf[17] = {0x80};  // read from register 0x00
        EXPECT_EQ(xfer(c.device, c.setting, buf, buf, c.count), c.message ? 0 : 1);
        if (c.message) {
            EXPECT_TRUE(logged(c.message));
            EXPECT_EQ(fpgaSpiTransactions(), before);
        } else {
            // The register address goes out in byte 0, so the chip's answer arrives one byte
            // later.
            EXPECT_EQ(buf[1], 0xD1);  // the identification register
            EXPECT_EQ(fpgaSpiTransactions(), before + 1);
        }
    }
}

TEST_F(Imu, DefaultBuffersAndLoopback) {
    // Nonzero filler makes a received zero distinguishable from an untouched buffer.
    uint8_t rx[4] = {9, 9, 9, 9};
    EXPECT_EQ(xfer(1, 3, nullptr, rx, 4), 1);  // zeros clocked out: the chip answers nothing
    EXPECT_EQ(rx[0], 0);
    const uint8_t tx[2] = {0x80, 0};
    // Without a receive buffer the transfer must still succeed.
    EXPECT_EQ(xfer(1, 3, tx, nullptr, 2), 1);
    // Device 0 returns what was sent. rx[0] was 0 before, so 0x80 can only come from this
    // transfer.
    EXPECT_EQ(xfer(0, 0, tx, rx, 2), 1);
    EXPECT_EQ(rx[0], 0x80);
}

TEST_F(Imu, ShortReceiveLeavesTheBufferAlone) {
    boardKnobSet("spi.rxshort", 1);
    uint8_t buf[3] = {0x80, 0x55, 0x66};
    EXPECT_EQ(xfer(1, 3, buf, buf, 3), 0);
    // Sending and receiving share the buffer, so a partial copy would overwrite these markers.
    EXPECT_EQ(buf[1], 0x55);
    EXPECT_EQ(buf[2], 0x66);
    EXPECT_TRUE(logged("Did not receive the expected number of bytes"));
}

TEST_F(Imu, SilentControllerFailsWithinItsBound) {
    boardKnobSet("spi.noirq", 1);
    uint8_t buf[2] = {0x80, 0};
    uint8_t r = 0xEE;
    // Calls inTask directly because the elapsed ticks are needed, which xfer discards.
    const uint64_t took = inTask([&] { r = spi_IOWriteRead(1, 3, buf, buf, 2); });
    EXPECT_EQ(r, 0);
    // The two extra ticks allow for starting the task and for stepping time in whole ticks.
    EXPECT_LE(took, static_cast<uint64_t>(AXISPI_IRQ_WAIT_TICKS + 2));
    EXPECT_TRUE(logged("Unexpected internal with ISR Semaphore"));
    // The bus is free again: the next transfer succeeds once the controller interrupts.
    boardKnobSet("spi.noirq", 0);
    // Reuses the buffer, so byte 0 must still hold 0x80 after the failed transfer.
    EXPECT_EQ(xfer(1, 3, buf, buf, 2), 1);
    EXPECT_EQ(buf[1], 0xD1);
}

TEST_F(Imu, StartConfiguresTheChipAndPublishesInVehicleAxes) {
    inTask(imu_ini);
    // One try left means the chip answered at the first read.
    const int ms = startMs(1);
    EXPECT_GE(ms, 20);
    EXPECT_LT(ms, 30);
    EXPECT_FALSE(logged("imu_ini: Calling init fkt returned with error"));
    // The fixed configuration: data rate 0x0C with bandwidth 2 on both sensors, +-16 g.
    EXPECT_EQ(fpgaSpiChipReg(0x40), 0x2C);
    EXPECT_EQ(fpgaSpiChipReg(0x41), 0x0C);
    // The data rate fills the low four bits and the bandwidth sits above it: (2 << 4) | 0x0C =
    // 0x2C.
    EXPECT_EQ(fpgaSpiChipReg(0x42), 0x2C);
    EXPECT_EQ(fpgaSpiChipReg(0x43), 0x00);
    std::vector<std::pair<uint8_t, uint8_t>> cfg;
    for (auto w : fpgaSpiChipWriteLog()) {
        if (w.first >= 0x40 && w.first <= 0x43) {
            cfg.push_back(w);
        }
    }
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {0x40, 0x28}, {0x41, 0x03}, {0x42, 0x28}, {0x43, 0x00},   // written back as read
        {0x40, 0x2C}, {0x41, 0x0C}, {0x42, 0x2C}, {0x43, 0x00}};  // the fixed configuration
    // Comparing the whole list checks order and number too, so a missing, extra or swapped
    // configuration write fails.
    EXPECT_EQ(cfg, expected);
    const auto log = fpgaSpiChipWriteLog();
    // This write must precede every other one, including the configuration.
    EXPECT_EQ(log.front(), (std::pair<uint8_t, uint8_t>{0x7E, 0xB6}));

    boardKnobSet("imu.accz", 1.0);
    boardKnobSet("imu.gyrox", 100.0);
    boardKnobSet("imu.accx", -0.5);
    boardKnobSet("imu.gyroy", 2000.0);
    inTask(imu_meas_50ms);
    // Chip z becomes vehicle x with its sign turned: 1.0 x -1000 = -1000. Likewise chip x becomes
    // vehicle z: -0.5 x -1000 = 500, and the rate 100 x -100 = -10000.
    EXPECT_EQ(cal_accx(), -1000);
    EXPECT_EQ(cal_accy(), 0);
    EXPECT_EQ(cal_accz(), 500);
    EXPECT_EQ(cal_gyroz(), -10000);
    EXPECT_EQ(cal_gyroy(), -32768);  // -2000 deg/s x 100 saturates
    EXPECT_EQ(cal_gyrox(), 0);
    // Checked before the fault is injected, so the bit seen below comes from the failed read.
    EXPECT_EQ(qmx6_getComFaults(), 0u);

    // A failed cyclic read publishes zeros and sets the communication bit.
    boardKnobSet("spi.rxshort", 2);
    inTask(imu_meas_50ms);
    // The previous cycle left -1000 here, so zero shows that the failed cycle overwrote it.
    EXPECT_EQ(cal_accx(), 0);
    EXPECT_TRUE(logged("qmx6_get_sensor_data: failed rslt: -2"));
    EXPECT_EQ(qmx6_getComFaults() & QMX6_FAULT_SPI, QMX6_FAULT_SPI);
}

TEST_F(Imu, ChipFoundAtTheThirdReadStillStarts) {
    boardKnobSet("imu.chip", 2);
    inTask(imu_ini);
    // Each read uses up one try: 1 left after the first, 0 after the second, -1 after the third.
    // At about 20 ms a try, the third ends at 60 ms or later.
    const int ms = startMs(-1);
    EXPECT_GE(ms, 60);
    EXPECT_LT(ms, 80);
    EXPECT_FALSE(logged("imu_ini: Calling init fkt returned with error"));
    EXPECT_EQ(qmx6_getHWId(), 0xD1u);
}

TEST_F(Imu, AbsentChipGivesMinus3AndZeros) {
    cal_accx() = 77;
    boardKnobSet("imu.chip", 1);
    boardKnobSet("imu.accz", 1.0);
    inTask(imu_ini);
    EXPECT_TRUE(logged("qmx6_init: failed rslt: -3"));
    EXPECT_TRUE(logged("imu_ini: Calling init fkt returned with error"));
    EXPECT_EQ(qmx6_getComFaults() & QMX6_FAULT_INIT, QMX6_FAULT_INIT);
    cal_accx() = 0;
    // With 1.0 set on chip z, a working chip would give -1000 here; zero shows that no measurement
    // was published.
    inTask(imu_meas_50ms);
    EXPECT_EQ(cal_accx(), 0);
}

TEST_F(Imu, ChipErrorAfterConfiguration) {
    boardKnobSet("imu.error", 1);
    inTask(imu_ini);
    EXPECT_TRUE(logged("qmx6_set_sens_conf: power failed rslt: -6"));
}

TEST_F(Imu, CallbackLimits) {
    uint8_t data[16] = {};
    int8_t r = 0;
    inTask([&] { r = qmx6_spi_write(0, 0x40, data, 9); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(logged("QMX6 SPI write FIFO size out of limit!"));
    const unsigned before = fpgaSpiTransactions();
    // Sixteen data bytes plus the register byte would exceed the 16-byte transfer limit.
    inTask([&] { r = qmx6_spi_read(0, 0x80, data, 16); });  // refused before framing
    EXPECT_EQ(r, -1);
    EXPECT_EQ(fpgaSpiTransactions(), before);
    inTask([&] { r = qmx6_spi_read(1, 0x80, data, 1); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(logged("QMX6 device address invalid (1 != 0)"));
    EXPECT_EQ(qmx6_initialize(0), 1);
    // Starts from ones so that the zeros must have been written by the call that returns 0.
    float v[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(qmx6_GetAccelGyro(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    for (float x : v) {
        EXPECT_EQ(x, 0.0f);
    }
}

TEST(ImuPublication, SaturatedAndTruncated) {
    // Fractions are cut towards zero, so 0.9999 and -0.9999 both give 0. Out-of-range values and
    // NaN need explicit handling, since converting them directly to an integer is undefined in
    // C++.
    const std::pair<float, int16_t> cases[] = {
        {40000.0f, 32767}, {-40000.0f, -32768}, {0.9999f, 0}, {-0.9999f, 0},
        {-1000.0f, -1000}, {32767.5f, 32767},   {NAN, 0},     {-32768.0f, -32768},
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(imu_sat16(in), out) << in;
    }
}

}  // namespace
