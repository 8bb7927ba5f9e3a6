// The peer tables after the process's own start-up (the test process runs it): every member of
// every table through which a lower module calls a higher one is filled, unless it is on the
// short list below of members this build has no use for. A fake in a module's own test cannot
// hide a seam that the start-up never fills.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bus/diag_service_test_seams.h"
#include "bus/tele_app_test_seams.h"
#include "bus/xcp_slave_test_seams.h"
#include "compute/awm_blocks_test_seams.h"
#include "compute/awm_man.h"
#include "compute/lapoutfra_test_seams.h"
#include "compute/laptrigger_test_seams.h"
#include "display/display_ctrl.h"
#include "frame/appl_comm_test_seams.h"
#include "frame/error_mgr_test_seams.h"
#include "frame/rvt_data_test_seams.h"
#include "frame/seram_peers.h"
#include "frame/timeserv_test_seams.h"
#include "frame/vqs_shell_test_seams.h"
#include "inputs/can_peers.h"
#include "inputs/led_test_seams.h"
#include "inputs/pin_config_test_seams.h"
#include "logging/cfg_system_test_seams.h"
#include "logging/events/sblk.h"
#include "logging/events/sblk_test_seams.h"
#include "logging/meas_app_test_seams.h"
#include "logging/meas_led_test_seams.h"
#include "logging/store/meas_app_store_test_seams.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

// Members that stay empty in this build, as "Table::member", each with its reason beside it.
// Every member has its use at present.
const std::set<std::string> unusedMembers = {};

struct Member {
    std::string name;
    bool set;
};

// One line per member; the size check beside each table catches a member added to a table and
// not to this list.
#define PEER(table, object, member)                     \
    Member {                                            \
#table "::" #member, (object).member != nullptr \
    }
#define MEMBERS(table, n) static_assert(sizeof(table) == (n) * sizeof(void (*)()), #table)

std::vector<Member> peerMembers() {
    std::vector<Member> m;
    const auto add = [&m](std::initializer_list<Member> l) { m.insert(m.end(), l); };

    MEMBERS(SeramPeers, 9);
    const SeramPeers& seram = seram_peers();
    add({PEER(SeramPeers, seram, awm_man_stop), PEER(SeramPeers, seram, awm_man_dwnl_adj_data),
         PEER(SeramPeers, seram, awm_man_AWM_setupMeasure),
         PEER(SeramPeers, seram, awm_man_AWM_shutdownMeasure),
         PEER(SeramPeers, seram, awm_man_AWM_getLatency), PEER(SeramPeers, seram, xcpmr_GetAddr),
         PEER(SeramPeers, seram, ccpmr_GetAddr), PEER(SeramPeers, seram, error_mgr_set),
         PEER(SeramPeers, seram, seram_registerShell)});

    MEMBERS(VqsShellPeers, 12);
    const VqsShellPeers& shell = vqs_shell_peers();
    add({PEER(VqsShellPeers, shell, meas_app_remotestart),
         PEER(VqsShellPeers, shell, meas_app_remotestop),
         PEER(VqsShellPeers, shell, meas_app_print_measstate),
         PEER(VqsShellPeers, shell, meas_app_remoteinit),
         PEER(VqsShellPeers, shell, meas_app_remotedestroy),
         PEER(VqsShellPeers, shell, gw_print_pidstate),
         PEER(VqsShellPeers, shell, meas_app_print_errorPIDS),
         PEER(VqsShellPeers, shell, displayCommandFunc),
         PEER(VqsShellPeers, shell, LapOutFra_cmds_init),
         PEER(VqsShellPeers, shell, variables_getValue),
         PEER(VqsShellPeers, shell, variables_write), PEER(VqsShellPeers, shell, startPostrun)});

    MEMBERS(RvtDataPeers, 1);
    add({PEER(RvtDataPeers, rvt_data_peers(), digital_ioIn)});

    MEMBERS(ApplCommPeers, 3);
    const ApplCommPeers& applComm = applComm_peers();
    add({PEER(ApplCommPeers, applComm, error_mgr_set),
         PEER(ApplCommPeers, applComm, error_mgr_clear),
         PEER(ApplCommPeers, applComm, RtpManUsrCan_ReportNodeStatus)});

    MEMBERS(TimeservPeers, 3);
    const TimeservPeers& timeserv = timeserv_peers();
    add({PEER(TimeservPeers, timeserv, put_cmd), PEER(TimeservPeers, timeserv, comint_status),
         PEER(TimeservPeers, timeserv, softSchedSyncTo100ms)});

    MEMBERS(ErrorMgrPeers, 2);
    const ErrorMgrPeers& errorMgr = error_mgr_peers();
    add({PEER(ErrorMgrPeers, errorMgr, eventlogging_send),
         PEER(ErrorMgrPeers, errorMgr, power_getPwrGood)});

    MEMBERS(TelePeers, 2);
    const TelePeers& tele = tele_peers();
    add({PEER(TelePeers, tele, pinConfig_getRS232TeleEnabled),
         PEER(TelePeers, tele, digital_ioIn)});

    MEMBERS(DiagServicePeers, 5);
    const DiagServicePeers& diag = diagService_peers();
    add({PEER(DiagServicePeers, diag, timeserv_newSystemTime),
         PEER(DiagServicePeers, diag, carid_text),
         PEER(DiagServicePeers, diag, meas_maxFileCnt_part1),
         PEER(DiagServicePeers, diag, meas_maxFileCnt_part2),
         PEER(DiagServicePeers, diag, meas_maxFileCnt_usb)});

    const XcpSlavePeers& xcp = xcp_peers();
    MEMBERS(XcpSlavePeers, 2);
    add({PEER(XcpSlavePeers, xcp, awm_man_stop), PEER(XcpSlavePeers, xcp, startPostrun)});

    MEMBERS(LapTriggerPeers, 5);
    const LapTriggerPeers& lapTrigger = laptrigger_peers();
    add({PEER(LapTriggerPeers, lapTrigger, awm_0x0A_fuelcons_setLaptrigger),
         PEER(LapTriggerPeers, lapTrigger, sb_lapstack_add_entry),
         PEER(LapTriggerPeers, lapTrigger, sblk_task_laptrigger),
         PEER(LapTriggerPeers, lapTrigger, awm_0x08_lapfunc_configured),
         PEER(LapTriggerPeers, lapTrigger, awm_0x08_lapfunc_checkOutCtr)});

    MEMBERS(AwmLedPeers, 4);
    const AwmLedPeers& led = awm_0x0B_led_peers();
    add({PEER(AwmLedPeers, led, display_brightness),
         PEER(AwmLedPeers, led, display_brightness_led_red),
         PEER(AwmLedPeers, led, display_brightness_led_green),
         PEER(AwmLedPeers, led, display_brightness_led_blue)});

    MEMBERS(LapOutFraPeers, 4 + 7);
    const LapOutFraPeers& lof = LapOutFra_peers();
    add({PEER(LapOutFraPeers, lof, sb_lapstack_reset_history),
         PEER(LapOutFraPeers, lof, meas_app_clearsegmentation),
         PEER(LapOutFraPeers, lof, meas_app_laptrigger_update),
         PEER(LapOutFraPeers, lof, awm_0x08_lapfunc_configured)});
    for (int i = 0; i < 7; ++i) {
        m.push_back({"LapOutFraPeers::lapfunc_op[" + std::to_string(i) + "]",
                     lof.lapfunc_op[i] != nullptr});
    }

    MEMBERS(AwmBoardPeers, 21);
    const AwmBoardPeers& board = awm_man_boardPeers();
    add({PEER(AwmBoardPeers, board, adc_get_adcchannel_sync),
         PEER(AwmBoardPeers, board, adc_get_adc_unfil_sync),
         PEER(AwmBoardPeers, board, adc_get_frqchannel_sync),
         PEER(AwmBoardPeers, board, adc_get_diff_unfil_sync),
         PEER(AwmBoardPeers, board, adc_get_lvdt_unfil_sync),
         PEER(AwmBoardPeers, board, adc_get_QS_unfil),
         PEER(AwmBoardPeers, board, adc_get_QSchannel),
         PEER(AwmBoardPeers, board, adc_get_hsl_unfil_sync),
         PEER(AwmBoardPeers, board, adc_get_hslchannel_sync),
         PEER(AwmBoardPeers, board, digital_ioIn),
         PEER(AwmBoardPeers, board, pinConfig_getAnaEnabled),
         PEER(AwmBoardPeers, board, pinConfig_getRevEnabled),
         PEER(AwmBoardPeers, board, adc_pullup_set),
         PEER(AwmBoardPeers, board, adc_rangemon_ini),
         PEER(AwmBoardPeers, board, adc_rangemon_enable),
         PEER(AwmBoardPeers, board, adc_rangemon_disable),
         PEER(AwmBoardPeers, board, adc_diagnostic_ini),
         PEER(AwmBoardPeers, board, adc_diagnostic_wait4PullUp),
         PEER(AwmBoardPeers, board, RotationalSpeed_InitChan),
         PEER(AwmBoardPeers, board, RotationalSpeed_SetChanType),
         PEER(AwmBoardPeers, board, power_getPwrGood)});

    MEMBERS(DisplayPeers, 1);
    add({PEER(DisplayPeers, display_peers(), startPostrun)});

    MEMBERS(CfgSystemPeers, 2);
    const CfgSystemPeers& cfgSystem = cfg_system_peers();
    add({PEER(CfgSystemPeers, cfgSystem, applComm_getLaptrigPID),
         PEER(CfgSystemPeers, cfgSystem, applComm_getFuelconsPID)});

    MEMBERS(MeasLedPeers, 2);
    const MeasLedPeers& measLed = meas_led_peers();
    add({PEER(MeasLedPeers, measLed, meas_led_set_status),
         PEER(MeasLedPeers, measLed, meas_led_clr_status)});

    MEMBERS(SblkPeers, 1);
    add({PEER(SblkPeers, sblk_peers(), laptrigger_meas_req)});

    MEMBERS(MeasAppStorePeers, 7);
    const MeasAppStorePeers& store = MeasAppStore_peers();
    add({PEER(MeasAppStorePeers, store, meas_app_get_flags),
         PEER(MeasAppStorePeers, store, forEachListBlock),
         PEER(MeasAppStorePeers, store, sb_create), PEER(MeasAppStorePeers, store, sb_create_write),
         PEER(MeasAppStorePeers, store, fde_system_sd_data_changed),
         PEER(MeasAppStorePeers, store, eventLoggerFlushUntil),
         PEER(MeasAppStorePeers, store, slotOf)});

    MEMBERS(MeasAppSbPeers, 7);
    const MeasAppSbPeers& sb = meas_app_sbPeers();
    add({PEER(MeasAppSbPeers, sb, sb_per_buffer_request),
         PEER(MeasAppSbPeers, sb, sb_per_buffer_release),
         PEER(MeasAppSbPeers, sb, sb_store_block_dyn), PEER(MeasAppSbPeers, sb, sb_in_progress),
         PEER(MeasAppSbPeers, sb, eventLoggerInit), PEER(MeasAppSbPeers, sb, eventLoggerDelete),
         PEER(MeasAppSbPeers, sb, eventLoggerFlushUntil)});

    MEMBERS(LedPeers, 1);
    add({PEER(LedPeers, led_peers(), applComm_setBlink)});

    MEMBERS(CanPeers, 2);
    const CanPeers& can = can_peers();
    add({PEER(CanPeers, can, pinConfig_getCANmaxIntf), PEER(CanPeers, can, chanData_read)});

    MEMBERS(PinConfigPeers, 2);
    const PinConfigPeers& pin = pinConfig_peers();
    add({PEER(PinConfigPeers, pin, meas_app_driveAvDebounce),
         PEER(PinConfigPeers, pin, startPostrun)});
    return m;
}

TEST(PeerTables, EveryMemberIsFilledAfterTheStartUp) {
    TempRoot tr("peer_tables");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    auto unit = std::make_unique<InProcessUnit>(tr.root);
    ASSERT_TRUE(waitUntil(
        [&] { return readLog(tr.root).find("Startup rvt: took") != std::string::npos; }, 60000))
        << readLog(tr.root);
    // The status-block task runs slow while nothing is collected.
    EXPECT_EQ(sblk_task_fast_get(), 0u);
    std::set<std::string> seen;
    for (const Member& m : peerMembers()) {
        seen.insert(m.name);
        if (unusedMembers.count(m.name) != 0) {
            EXPECT_FALSE(m.set) << m.name << " is filled: take it off the list of unused members";
        } else {
            EXPECT_TRUE(m.set) << m.name << " is not filled by the start-up";
        }
    }
    for (const std::string& name : unusedMembers) {
        EXPECT_EQ(seen.count(name), 1u) << name << " is no member of a peer table";
    }
    // The one unit of this process shows the shutdown's power-down too: the status-block task
    // is in fast mode while the logger writes out what it holds, and stays there.
    unit.reset();
    EXPECT_EQ(sblk_task_fast_get(), 1u);
}

}  // namespace
