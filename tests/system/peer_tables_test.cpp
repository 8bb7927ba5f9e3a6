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

// A table's members, from the member list beside its struct: one entry per pointer, named
// "Table::member" ("Table::member[i]" for each pointer of an array). The size check fails the
// build when the struct holds a member its list does not name, which would go unchecked.
#define PEER_CHECK(ret, name, params) add(#name, table.name != nullptr);
#define PEER_CHECK_N(ret, name, params, n)                                  \
    for (int i = 0; i < (n); ++i) {                                         \
        add(#name "[" + std::to_string(i) + "]", table.name[i] != nullptr); \
    }
#define PEER_COUNT(ret, name, params) +1
#define PEER_COUNT_N(ret, name, params, n) +(n)
#define PEER_TABLE(Table, object, MEMBERS)                                           \
    [&m](const Table& table) {                                                       \
        static_assert(sizeof(Table) == (0 MEMBERS(PEER_COUNT)) * sizeof(void (*)()), \
                      #Table " holds a member that " #MEMBERS " does not name");     \
        const auto add = [&m](const std::string& member, bool set) {                 \
            m.push_back({#Table "::" + member, set});                                \
        };                                                                           \
        MEMBERS(PEER_CHECK)                                                          \
    }(object)

// The lap counters' list has an array of pointers; X##_N is the array form of each macro above.
#define LAPOUTFRA_PEERS_ALL(X) LAPOUTFRA_PEERS_MEMBERS(X, X##_N)

std::vector<Member> peerMembers() {
    std::vector<Member> m;
    PEER_TABLE(SeramPeers, seram_peers(), SERAM_PEERS_MEMBERS);
    PEER_TABLE(VqsShellPeers, vqs_shell_peers(), VQS_SHELL_PEERS_MEMBERS);
    PEER_TABLE(RvtDataPeers, rvt_data_peers(), RVT_DATA_PEERS_MEMBERS);
    PEER_TABLE(ApplCommPeers, applComm_peers(), APPL_COMM_PEERS_MEMBERS);
    PEER_TABLE(TimeservPeers, timeserv_peers(), TIMESERV_PEERS_MEMBERS);
    PEER_TABLE(ErrorMgrPeers, error_mgr_peers(), ERROR_MGR_PEERS_MEMBERS);
    PEER_TABLE(TelePeers, tele_peers(), TELE_PEERS_MEMBERS);
    PEER_TABLE(DiagServicePeers, diagService_peers(), DIAG_SERVICE_PEERS_MEMBERS);
    PEER_TABLE(XcpSlavePeers, xcp_peers(), XCP_SLAVE_PEERS_MEMBERS);
    PEER_TABLE(LapTriggerPeers, laptrigger_peers(), LAP_TRIGGER_PEERS_MEMBERS);
    PEER_TABLE(AwmLedPeers, awm_0x0B_led_peers(), AWM_LED_PEERS_MEMBERS);
    PEER_TABLE(LapOutFraPeers, LapOutFra_peers(), LAPOUTFRA_PEERS_ALL);
    PEER_TABLE(AwmBoardPeers, awm_man_boardPeers(), AWM_BOARD_PEERS_MEMBERS);
    PEER_TABLE(DisplayPeers, display_peers(), DISPLAY_PEERS_MEMBERS);
    PEER_TABLE(CfgSystemPeers, cfg_system_peers(), CFG_SYSTEM_PEERS_MEMBERS);
    PEER_TABLE(MeasLedPeers, meas_led_peers(), MEAS_LED_PEERS_MEMBERS);
    PEER_TABLE(SblkPeers, sblk_peers(), SBLK_PEERS_MEMBERS);
    PEER_TABLE(MeasAppStorePeers, MeasAppStore_peers(), MEAS_APP_STORE_PEERS_MEMBERS);
    PEER_TABLE(MeasAppSbPeers, meas_app_sbPeers(), MEAS_APP_SB_PEERS_MEMBERS);
    PEER_TABLE(LedPeers, led_peers(), LED_PEERS_MEMBERS);
    PEER_TABLE(CanPeers, can_peers(), CAN_PEERS_MEMBERS);
    PEER_TABLE(PinConfigPeers, pinConfig_peers(), PIN_CONFIG_PEERS_MEMBERS);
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
