// Remote control of logging from a separate process: tools/measctl sends the commands on the
// unit's real POSIX queues while the unit runs on virtual time.
#include <cerrno>
#include <future>

#include "logging/meas_app_rctrl.h"
#include "tests/logging/meas_app_fixture.h"
#include "tests/platform/named_mode.h"

namespace measapp {
namespace {

std::atomic<int> pingResult{ETIMEDOUT};
std::atomic<int> pings{0};
std::atomic<uint8_t> xcpPresent{0};

class RemoteControl : public MeasAppTest {
  protected:
    static void SetUpTestSuite() {
        MeasAppTest::SetUpTestSuite();
        meas_app_rctrl_setPinger([](uint32_t, int) {
            pings++;
            return pingResult.load();
        });
        meas_app_rctrl_setXcpPresent([] { return xcpPresent.load(); });
        meas_app_remote_ini();
    }
    void SetUp() override {
        MeasAppTest::SetUp();
        pingResult = ETIMEDOUT;
        pings = 0;
        xcpPresent = 0;
        remotectrl_remotestart_lock = remotectrl_remoteinit_lock = 0;
        meas_app_remotestop_active = 0;
        remotectrl_lost_ip = 0;
        writeCfg("m01.xml", config(2, 0,
                                   block(0, "R10ms", {CELL0, CELL0 + 4}, 4) +
                                       block(1, "R1ms", {CELL0 + 8}, 2)));
        allowStart();
        meas_app_reinitreq = 1;
        tick(200);
        ASSERT_EQ(meas_app_running, 1);
    }
    // Runs measctl with the arguments while the unit's time goes on; its exit status and output.
    static std::pair<int, std::string> measctl(const std::string& args, int seconds = 60) {
        const std::string cmd = std::string(DL_BINARY_DIR) + "/tools/measctl -t " +
                                std::to_string(seconds) + " -p " + rtosNamePrefix() + " " + args +
                                " 2>&1; echo \"rc=$?\"";
        auto done = std::async(std::launch::async, [cmd] { return runCommandOutput(cmd); });
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            tick();
        }
        std::string out = done.get();
        const size_t at = out.rfind("rc=");
        const int rc = at != std::string::npos ? std::atoi(out.c_str() + at + 3) : -1;
        return {rc, out.substr(0, at)};
    }
};

TEST_F(RemoteControl, QueuesAreTheOwnersOnly) {
    for (const char* q : {MEAS_RCTRL_RX, MEAS_RCTRL_TX}) {
        EXPECT_EQ(queueMode(rtosHostName(q)), 0600) << q;
    }
}

TEST_F(RemoteControl, LorvantaStopIsAnsweredOnlyOnceStoppedAndFlushedThenRestarts) {
    cal_DATADELAY() = 200;  // records still held back when the stop comes
    tick(300);
    const auto [rc, out] = measctl("lorvanta-on 127.0.0.1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok\n");
    // At the reply logging has stopped, every block has drained and the writers are flushed.
    EXPECT_EQ(meas_app_running, 0);
    EXPECT_EQ(meas_app_blkstopreq, 0);
    EXPECT_TRUE(meas_app_PreTrigIsInternalDataFlushed());
    EXPECT_EQ(meas_app_remotestop_active, 1);
    // While the host answers the stop holds.
    pingResult = 0;
    tick(2000);
    EXPECT_EQ(meas_app_running, 0);
    EXPECT_EQ(measctl("lorvanta-off").first, 0);
    tick(50);
    EXPECT_EQ(meas_app_running, 1);
    EXPECT_EQ(meas_app_remotestop_active, 0);
    EXPECT_EQ(remotectrl_lost_ip, 0u);
}

TEST_F(RemoteControl, LostHostRestartsLoggingAndLocksRemoteStartsButNotWithAnXcpMaster) {
    xcpPresent = 1;
    EXPECT_EQ(measctl("lorvanta-on 10.0.0.9").second, "ok\n");
    tick(5000);
    EXPECT_EQ(meas_app_running, 0);  // the XCP master keeps the host alive
    EXPECT_EQ(pings, 0);
    xcpPresent = 0;
    // Four failed pings half a second apart, then the restart on the fifth.
    tick(1900);
    EXPECT_EQ(meas_app_running, 0);
    tick(1500);
    EXPECT_TRUE(logged("remote lost, do a remotestart"));
    EXPECT_EQ(meas_app_running, 1);
    EXPECT_EQ(remotectrl_remotestart_lock, 1);
    EXPECT_EQ(remotectrl_lost_ip, 0u);
    // Further remote starts are refused until the next remote stop.
    EXPECT_EQ(meas_app_remotestart(), 0);
    EXPECT_EQ(measctl("lorvanta-on").second, "ok\n");
    EXPECT_EQ(remotectrl_remotestart_lock, 0);
}

TEST_F(RemoteControl, FenroxDestroysAndRecreates) {
    EXPECT_EQ(measctl("fenrox-on 127.0.0.1").second, "ok\n");
    EXPECT_EQ(meas[0].config, nullptr);
    EXPECT_EQ(meas_app_running, 0);
    pingResult = 0;
    EXPECT_EQ(measctl("fenrox-off").first, 0);
    for (int i = 0; i < 5000 && meas_app_running == 0; ++i) {
        tick();
    }
    EXPECT_NE(meas[0].config, nullptr);
    EXPECT_EQ(meas_app_running, 1);
}

TEST_F(RemoteControl, UnknownCommandGetsNoReply) {
    // The client refuses a number the unit does not know at once, without sending it.
    const auto [rc, out] = measctl("0xD5", 1);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "measctl: unknown command 0xD5\n");
    // Sent on the queue all the same, it is logged and not answered.
    MSG_Q_ID rx = msgQOpen(MEAS_RCTRL_RX, 1, MEAS_RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
    MSG_Q_ID tx = msgQOpen(MEAS_RCTRL_TX, 1, MEAS_RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    const uint8_t unknown[MEAS_RCTRL_MSG_LEN] = {0xD5, 0, 0, 0, 0};
    ASSERT_EQ(msgQSend(rx, unknown, sizeof unknown, NO_WAIT, MSG_PRI_NORMAL), OK);
    tick(200);
    EXPECT_TRUE(logged("remotectrl_listenQueue() received unknown command 0xD5"));
    uint8_t reply[MEAS_RCTRL_MSG_LEN];
    EXPECT_EQ(msgQReceive(tx, reply, sizeof reply, NO_WAIT), ERROR);
    msgQClose(rx);
    msgQClose(tx);
    // The next answered command finds its own reply, not a stray one.
    EXPECT_EQ(measctl("transfer-on").second, "ok\n");
    EXPECT_EQ(meas_app_remoteread, 1);
    // A command without reply is "ok" once the unit has taken it.
    EXPECT_EQ(measctl("transfer-off"), std::make_pair(0, std::string("ok\n")));
    tick(20);
    EXPECT_EQ(meas_app_remoteread, 0);
}

}  // namespace
}  // namespace measapp
