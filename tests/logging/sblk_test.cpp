// Status block: controllers answering the identification request take their slots in ascending
// PID order (ten at most, texts ended inside their 32 bytes, PIDs beyond the masks refused); the
// fuel master's lap-stack information adds the lap once, also when it comes after the time-out;
// short payloads are refused; a built block in a file is read back by tools/measdump.py with its
// page texts, EPK and the lap stack oldest first after 300 laps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/seram.h"
#include "frame/time_base.h"
#include "logging/cfg_system.h"
#include "logging/events/sb_lapstack.h"
#include "logging/events/sb_lapstack_test_seams.h"
#include "logging/events/sblk.h"
#include "logging/events/sblk_test_seams.h"
#include "logging/store/meas_file_internal.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/command_output.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

std::vector<uint8_t> msg(uint16_t cmd, uint16_t src, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(COMINT_HDR_SIZE + payload.size());
    comint_hdr_set(m.data(), cmd, static_cast<uint16_t>(payload.size()), src, app_pid, 0, 0);
    std::copy(payload.begin(), payload.end(), m.begin() + COMINT_HDR_SIZE);
    return m;
}

void reply(uint16_t pid, const std::string& text) {
    std::vector<uint8_t> p(32, 0);
    memcpy(p.data(), text.data(), std::min<size_t>(text.size(), 32));
    auto m = msg(0x0F01, pid, p);
    ci_get_version_info_reply(m.data());
}

class StatusBlock : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        ASSERT_EQ(nvram_dbs_init(), 1);
        app_pid = 44;
    }
    void SetUp() override {
        sblk_resetForTest();
        sb_lapstack_resetForTest();
        sb_lapstack_reset_history();
        cfg_system.fcm_pid = 9;
    }
};

TEST_F(StatusBlock, ElevenControllersAnswer) {
    const uint16_t order[] = {30, 5, 12, 60, 7, 3, 21, 50, 9, 33, 1};
    for (uint16_t p : order) {
        reply(p, "EPK_" + std::to_string(p));
    }
    reply(12, std::string(32, 'x'));  // a repeat replaces the text, ended at 31 characters
    reply(65, "too high");
    reply(0, "no bit");
    const uint16_t want[SB_CONTROLLERS] = {3, 5, 7, 9, 12, 21, 30, 33, 50, 60};
    for (int i = 0; i < SB_CONTROLLERS; i++) {
        EXPECT_EQ(sb_controller_table()[i], want[i]) << i;
    }
    EXPECT_STREQ(sb_controller_text(0), "EPK_3");
    EXPECT_EQ(std::string(sb_controller_text(4)), std::string(31, 'x'));
    EXPECT_EQ(sb_version_answered() & 1u, 1u);  // PID 1 answered, but found no slot
}

TEST_F(StatusBlock, VersionTextsCarryThePositionLabel) {
    char t[32];
    const std::string epk = seramGetEPKPtr();
    struct Case {
        uint16_t pid;
        std::string want;
    } cases[] = {{40, "FL " + epk}, {43, "RR " + epk}, {47, "GB " + epk}, {12, epk}, {48, epk}};
    for (const auto& c : cases) {
        sb_version_text(c.pid, t);
        EXPECT_EQ(std::string(t), c.want.substr(0, 31)) << c.pid;
        EXPECT_EQ(t[31], '\0');
    }
}

TEST_F(StatusBlock, LapStackInformationAddsTheLapOnce) {
    // Answer of the fuel master: the u16 / 64 form.
    sblk_task_laptrigger(4, 1, 1000, 6543);
    EXPECT_NE(sb_static_status_get() & SB_STATIC_LAPSTACK_AWAITED, 0u);
    auto shortMsg = msg(0x0F04, 9, {0x01});
    ci_get_lapstack_info(shortMsg.data());  // refused: no byte 1
    auto other = msg(0x0F04, 8, {0x01, 0x40});
    ci_get_lapstack_info(other.data());  // not the fuel master
    EXPECT_EQ(sb_lapstack_current().entryCount, 0);
    auto answer = msg(0x0F04, 9, {0x01, 0x40});  // 320 / 64 = 5.0
    ci_get_lapstack_info(answer.data());
    ASSERT_EQ(sb_lapstack_current().entryCount, 1);
    EXPECT_EQ(sb_lapstack_current().entry[0].fuel, 500);
    EXPECT_EQ(sb_static_status_get() & SB_STATIC_LAPSTACK_AWAITED, 0u);
    ci_get_lapstack_info(answer.data());  // a repeat adds nothing
    EXPECT_EQ(sb_lapstack_current().entryCount, 1);

    // A master that answers after the time-out: the lap was added with fuel 0 and stays once.
    sblk_task_laptrigger(5, 1, 2000, 6000);
    sb_lapstack_info_timeout();
    ASSERT_EQ(sb_lapstack_current().entryCount, 2);
    EXPECT_EQ(sb_lapstack_current().entry[1].fuel, 0);
    std::vector<uint8_t> f32(16, 0);
    const float fuel = 2.5f;
    uint32_t bits;
    memcpy(&bits, &fuel, 4);
    bus_put32(&f32[4], bits);
    auto late = msg(0x0F04, 9, f32);
    ci_get_lapstack_info(late.data());
    EXPECT_EQ(sb_lapstack_current().entryCount, 2);

    // The 16-byte form.
    sblk_task_laptrigger(6, 1, 3000, 6000);
    ci_get_lapstack_info(late.data());
    ASSERT_EQ(sb_lapstack_current().entryCount, 3);
    EXPECT_EQ(sb_lapstack_current().entry[2].fuel, 250);

    // The own PID, none and one beyond the masks are no fuel master.
    for (uint16_t p : {uint16_t(44), uint16_t(0xFFFF), uint16_t(65)}) {
        cfg_system.fcm_pid = p;
        EXPECT_EQ(sb_lapstack_controllers(), 0u) << p;
    }
    cfg_system.fcm_pid = 64;
    EXPECT_EQ(sb_lapstack_controllers(), uint64_t{1} << 63);
}

TEST_F(StatusBlock, BlockInAFileReadByTheDecoder) {
    reply(7, "ECU_SEVEN");
    reply(3, "ECU_THREE");
    for (uint32_t i = 1; i <= 300; i++) {
        sb_lapstack_add_entry(i, 123456, 1.235f);
    }
    MeasAppStore_SbFileRecord r{};
    r.vfIdx = -1;
    const uint8_t created[6] = {0x26, 0x12, 0x26, 0x18, 0x01, 0x02};
    memcpy(r.created, created, 6);
    memcpy(r.now, created, 6);
    strcpy(r.fileName, "A0010101.MD6");
    strcpy(r.projectFile, "project.xml");
    strcpy(r.syslogName, "syslog.txt");
    strcpy(r.userInfo, "driver one");
    std::vector<uint8_t> block(SB_BLOCK_SIZE);
    const uint32_t n = sb_build_block(r, block.data());
    EXPECT_EQ(n, 1198u + 6 * 256 + 8);
    EXPECT_EQ(bus_get16(&block[20]), n - 20);     // header length
    EXPECT_EQ(bus_get16(&block[20 + 66]), 104);   // page 1
    EXPECT_EQ(bus_get16(&block[20 + 48]), 1176);  // lap stack
    EXPECT_EQ(bus_get16(&block[20 + 12]) ^ bus_get16(&block[20 + 14]), 0xFFFF);

    std::vector<uint8_t> file(MEASFILE_HEADER_LEN);
    meas_file_header(file.data(), MeasFileHeaderInfo{0x1234, 1, 1, 1, 0, 0, 1}, nullptr);
    uint8_t mh[MEASFILE_META_HDR_LEN];
    meas_file_metaHeader(mh, MEASFILE_META_STATUS, n);
    file.insert(file.end(), mh, mh + sizeof mh);
    file.insert(file.end(), block.begin(), block.begin() + n);
    const std::string path = testUnitRoot() + "/sb.MD6";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    const std::string out =
        runCommandOutput("python3 " DL_SOURCE_DIR "/tools/measdump.py " + path + " 2>&1");
    for (const std::string& want :
         {std::string("status block created 261226180102"), std::string("file 'A0010101.MD6'"),
          std::string("project 'project.xml'"), std::string("user 'driver one'"),
          std::string("epk '") + seramGetEPKPtr() + "'", std::string("controller 0 'ECU_THREE'"),
          std::string("controller 1 'ECU_SEVEN'"), std::string("laps 256"),
          std::string("lap 45 20:34.56 fuel 1.24\n  lap 46 ")}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out.substr(0, 2000);
    }
}

}  // namespace

namespace {

// The task waits for the fuel master's answer half a second after the lap event, then adds the
// lap with fuel 0 and returns to slow mode.
TEST_F(StatusBlock, TaskAddsTheLapWhenTheFuelMasterIsSilent) {
    ASSERT_EQ(sblk_task_init("r_sblk_task", 130, 12288, 0), 1);
    EXPECT_EQ(sblk_task_init("r_sblk_task", 130, 12288, 0), 0);
    sblk_task_laptrigger(8, 2, 5000, 12000);
    EXPECT_EQ(sblk_task_fast_get(), 1u);
    const uint32_t t0 = time_getTimestamp();
    bool added = false;
    for (int i = 0; i < 400 && !added; i++) {
        sblk_task_trigger_fast();
        taskDelay(5);
        added = sb_lapstack_current().entryCount == 1;
        if (added) {
            EXPECT_GE(time_getTimestamp() - t0, 5000u);
        }
    }
    ASSERT_TRUE(added);
    EXPECT_EQ(sb_lapstack_current().entry[0].fuel, 0);
    EXPECT_EQ(sb_lapstack_current().entry[0].minutes, 2);
    for (int i = 0; i < 100 && sblk_task_fast_get() != 0; i++) {
        sblk_task_trigger_fast();
        taskDelay(5);
    }
    EXPECT_EQ(sblk_task_fast_get(), 0u);
}

}  // namespace
