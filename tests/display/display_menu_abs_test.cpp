// The ABS diagnostic menu against the ABS-unit interface and a simulated ABS unit on the
// simulated CAN bus: page creation, navigation with focus, the error memory with its list, entry
// page and version file, deleting, the wheel check and the bleeding popups, and an unit that does
// not answer. Clicks and popup answers arrive on "hmout" as the engine sends them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus/gw_meas.h"
#include "bus/meascalinfo.h"
#include "display/menu/display_menu_abs_internal.h"
#include "inputs/abs_diag.h"
#include "inputs/abs_diag_test_seams.h"
#include "platform/kernel/drive_map.h"
#include "tests/display/menu_rig.h"
#include "tests/inputs/abs_unit_sim.h"
#include "tests/inputs/can_fixture.h"

using namespace menutest;

namespace {

constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kConnect = "DIAGQ9x";

class AbsMenu : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rtosUseVirtualTime(true);
        cantest::startCan();
        ASSERT_EQ(meascalinfo_init(), 1);
        gw_meas_ini();
        std::filesystem::create_directories(driveResolve("c:/display"));
        cal_DISP_EIO_DEBUG() = 3;
    }
    static void TearDownTestSuite() { msgQUnlink("/hme-hmout"); }
    void SetUp() override {
        cantest::startCan();
        setenv("UNIT_ABS_KEY", kKey, 1);
        setenv("UNIT_ABS_CONNECT", kConnect, 1);
        abssim::start(kKey, kConnect);
        absdiag_resetForTest();
        abssim::errorMemory(8);
        versionFile("2882400001\n01.02.03.04.05.06\n");
        rig = std::make_unique<Rig>(
            allKeys() + page(0, 2, 0, "Main",
                             element(0, "label", var("text", "Info")) +
                                 "<MenuABS idx=\"1\" can_idx=\"0\" title=\"ABS service\"/>"),
            1);
        abs = rig->menu->absMenu();
        ASSERT_NE(abs, nullptr);
    }
    void TearDown() override {
        rig.reset();
        kernelCanSetTxObserver(nullptr, nullptr);
    }
    static void versionFile(const char* text) {
        const std::string path = driveResolve("cfg:/abs.bin");
        if (text == nullptr) {
            std::filesystem::remove(path);
        } else {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        }
    }
    // One display cycle: two cycles of the interface's 10 ms raster with the unit's replies,
    // then the menu.
    void cycle(const std::string& keys = "") {
        abssim::cycle();
        abssim::cycle();
        rig->cycle(keys);
        // Nothing here reads the log: it is drained so that it never fills.
        resetLog();
    }
    // Cycles while the popup is code (at most limit); the events meanwhile.
    Events runWhile(int code, int limit = 4000) {
        Events all;
        for (int i = 0; i < limit && abs->popup() == code; ++i) {
            cycle();
            const Events e = rig->events();
            all.insert(all.end(), e.begin(), e.end());
        }
        return all;
    }
    Events select(int pos) {
        rig->click(pos);
        cycle();
        return rig->events();
    }
    Events answer(int choice) {
        rig->popupAnswer(choice);
        cycle();
        return rig->events();
    }
    void openAbs() {
        cycle();
        cycle("o");
        EXPECT_EQ(rig->events(), Events{"show 0 0"});
        EXPECT_EQ(select(1), Events{"show 1 0"});
    }
    static bool has(const Events& all, const std::string& e) {
        return std::find(all.begin(), all.end(), e) != all.end();
    }

    std::unique_ptr<Rig> rig;
    DisplayMenuAbs* abs = nullptr;
};

TEST_F(AbsMenu, PagesCreatedFromTheTable) {
    EXPECT_EQ(rig->menu->totalPageCount(), 8);
    EXPECT_EQ(abs->firstPage(), 1);
    EXPECT_EQ(abs->dataChannelCount(), 26);
    rig->from = 0;
    const Events all = rig->events(true);
    for (const char* want :
         {"insert 1 2 ABS service", "create 1 ABS service", "insert 0 2 Measurement overview",
          "insert 3 1 Repair bleed", "insert 4 2 Back", "create 2 Measurement overview",
          "insertv 1 0 1 0 ABS malfunction", "insertv 5 0 1 2 ABS axs",
          "insertv 0 1 1 0 Wheel check FL", "vtab 4 /ABS_STATUS", "insertv 2 2 1 0 Error 1",
          "vtab 2 /ABS_ERR", "insertv 10 0 1 0 Ignition cycle count", "create 7 Error entry",
          "insertv 15 0 1 2 UBECU [V]", "insert 16 2 Back"}) {
        EXPECT_TRUE(has(all, want)) << want;
    }
    // The wheel speed of the wheel-check page is read from the registry's variable.
    int32_t page = -1, pos = -1;
    DisplayData* d = abs->dataChannel(12, &page, &pos);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(page, 4);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(d->adr(), meascalinfo_getInfo("abs_speed_fl")->pAdr);
    int32_t ep = -1;
    DisplayData* e3 = abs->dataChannel(21, &ep, &pos);
    EXPECT_EQ(ep, 5);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(e3->adr(), meascalinfo_getInfo("abs_errMem_ID")->pAdr + 2 * 2);
}

TEST_F(AbsMenu, NavigationKeepsTheFocusAndLeavesToTheEntryPage) {
    openAbs();
    EXPECT_EQ(select(2), Events{"show 5 0"});  // wheel check
    EXPECT_EQ(select(5), Events{"show 1 2"});  // back, focus on "Wheel check"
    EXPECT_EQ(select(0), Events{"show 2 0"});
    EXPECT_EQ(select(0), Events{"show 3 0"});
    EXPECT_EQ(select(0), Events{"show 1 0"});
    EXPECT_EQ(select(-1), Events{});
    EXPECT_EQ(select(4), (Events{"show 0 1"}));  // out to the page that holds the entry
    EXPECT_EQ(select(1), Events{"show 1 0"});
    EXPECT_EQ(select(9), Events{});
}

TEST_F(AbsMenu, ErrorMemoryListEntriesAndVersionFile) {
    openAbs();
    EXPECT_EQ(select(1), Events{"show 4 0"});
    Events e = select(0);
    EXPECT_EQ(e, (Events{"popup Reading error memory", "show 6 0"}));
    e = runWhile(1);
    EXPECT_EQ(abs->popup(), 0);
    EXPECT_TRUE(has(e, "text 6 9 01.02.03.04.05.06"));
    EXPECT_TRUE(has(e, "text 6 10 12-34"));
    EXPECT_TRUE(has(e, "popup"));  // closed, and no version popup
    EXPECT_FALSE(has(e, "popup Error memory file mismatch"));
    EXPECT_FALSE(has(e, "popup Error memory file failure"));
    // "Error 3" shows entry 2 with its fields.
    e = select(4);
    EXPECT_EQ(abs->errorEntry(), 2);
    for (const char* want : {"value 7 1 3", "value 7 2 258", "text 7 3 01-02", "value 7 4 7",
                             "value 7 5 3", "text 7 6 00-05", "text 7 7 00-10",
                             "text 7 8 DE-AD-BE-EF", "text 7 9 00-00-00-09", "show 7 0"}) {
        EXPECT_TRUE(has(e, want)) << want;
    }
    // "Next" after "Error 6" comes round to "Error 1".
    EXPECT_TRUE(has(select(16), "show 6 4"));
    // The entry page opens with the focus where it was left ("Back").
    EXPECT_TRUE(has(select(7), "show 7 16"));
    EXPECT_EQ(abs->errorEntry(), 5);
    e = select(0);
    EXPECT_EQ(abs->errorEntry(), 0);
    EXPECT_TRUE(has(e, "value 7 1 1"));
    EXPECT_TRUE(has(e, "show 7 0"));
    // Every return to the list checks the version file again.
    const struct {
        const char* file;
        const char* popup;
    } files[] = {
        {"2882400001\n01.02.03.04.05.07\n", "popup Error memory file mismatch"},
        {"2882400002\n01.02.03.04.05.06\n", "popup Error memory file mismatch"},
        {"2882400001\n", "popup Error memory file failure"},
        {nullptr, "popup Error memory file failure"},
        {"2882400001 01.02.03.04.05.06", nullptr},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.file != nullptr ? f.file : "(none)");
        versionFile(f.file);
        e = select(16);
        cycle();
        const Events more = rig->events();
        e.insert(e.end(), more.begin(), more.end());
        if (f.popup != nullptr) {
            EXPECT_TRUE(has(e, f.popup));
            EXPECT_EQ(answer(1), Events{"popup"});
        } else {
            EXPECT_EQ(abs->popup(), 0);
        }
        select(2);
    }
}

TEST_F(AbsMenu, VersionChecksLeaveNoFileOpen) {
    auto openFiles = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr) {
                ++n;
            }
            closedir(d);
        }
        return n;
    };
    openAbs();
    select(1);
    select(0);
    runWhile(1);
    select(2);
    const int before = openFiles();
    for (int i = 0; i < 20; ++i) {
        select(16);
        cycle();
        select(2);
    }
    EXPECT_EQ(openFiles(), before);
}

TEST_F(AbsMenu, UnitThatDoesNotAnswer) {
    abssim::g_unit.mode = abssim::SILENT;
    openAbs();
    select(1);
    EXPECT_EQ(select(0), (Events{"popup Reading error memory", "show 6 0"}));
    const Events e = runWhile(1);
    EXPECT_EQ(abs->popup(), -1);
    EXPECT_TRUE(has(e, "popup Operation failed!"));
    // The list shows the placeholders of an entry that cannot be delivered, and tries again.
    EXPECT_EQ(answer(1), Events{"popup"});
    const Events entry = select(2);
    EXPECT_TRUE(has(entry, "text 7 3 00-00"));
    EXPECT_TRUE(has(entry, "text 7 9 00-00-00-00"));
    EXPECT_TRUE(abs->refreshPending());
    cycle();
    EXPECT_TRUE(has(rig->events(), "text 7 8 00-00-00-00"));
}

TEST_F(AbsMenu, DeleteAndWheelCheck) {
    openAbs();
    select(1);
    EXPECT_EQ(select(1), Events{"popup Deleting error memory"});
    const Events e = runWhile(2);
    EXPECT_EQ(abs->popup(), 3);
    EXPECT_TRUE(has(e, "popup Success"));
    EXPECT_EQ(answer(1), Events{"popup"});
    select(2);
    EXPECT_EQ(select(2), Events{"show 5 0"});
    // The wheel check runs for a while; its page keeps showing the wheel speed meanwhile.
    abssim::g_unit.wheelDelay = 300;
    EXPECT_EQ(select(1), Events{"popupWheel check operation in progress"});
    for (int i = 0; i < 10; ++i) {
        cycle();
    }
    EXPECT_EQ(absdiag_intf_status(), 1);
    int32_t page = -1, pos = -1;
    DisplayData* speed = abs->dataChannel(13, &page, &pos);
    ASSERT_EQ(page, 4);
    const uint8_t raw[2] = {0x04, 0xD2};  // samples arrive big-endian
    speed->putData(raw);
    cycle();
    EXPECT_EQ(rig->events(), Events{"value 5 " + std::to_string(pos) + " 1234"});
    // "HIDE" closes the popup while the check goes on.
    EXPECT_EQ(answer(1), Events{"popup"});
    EXPECT_EQ(absdiag_intf_status(), 1);
    EXPECT_EQ(abssim::g_unit.requests.back()[2], 1);  // front right
}

TEST_F(AbsMenu, BleedingProcedure) {
    openAbs();
    const size_t sent = abssim::g_unit.requests.size();
    EXPECT_EQ(select(3), Events{"popupRepair bleeding of system ABS Q9 with<br>front/rear brake "
                                "split<br><br><br><br><br><br>IMPORTANT!"});
    EXPECT_EQ(answer(2), Events{"popup"});  // CANCEL: no request
    for (int i = 0; i < 5; ++i) {
        cycle();
    }
    EXPECT_EQ(abssim::g_unit.requests.size(), sent);
    EXPECT_EQ(absdiag_intf_status(), 0);
    select(3);
    EXPECT_EQ(abs->popup(), 7);
    answer(1);
    EXPECT_EQ(abs->popup(), 8);
    answer(1);
    EXPECT_EQ(abs->popup(), 9);
    runWhile(9);
    EXPECT_EQ(abs->popup(), 10);
    answer(1);
    EXPECT_EQ(abs->popup(), 11);
    runWhile(11);
    ASSERT_EQ(abs->popup(), 12);
    EXPECT_EQ(answer(1), Events{"popup"});
    EXPECT_EQ(abs->popup(), 0);
    // Step 1 with a request pending fails at once.
    select(3);
    answer(1);
    ASSERT_EQ(absdiag_intf_req(1), 0);
    EXPECT_EQ(answer(1), Events{"popup Operation failed!"});
    EXPECT_EQ(abs->popup(), -1);
}

TEST(AbsMenuHex, HexStrings) {
    EXPECT_STREQ(getHexString(1, 0x1AB), "AB");
    EXPECT_STREQ(getHexString(2, 0x12345), "23-45");
    EXPECT_STREQ(getHexString(4, 0xDEADBEEF), "DE-AD-BE-EF");
    EXPECT_STREQ(getHexString(3, 7), "");
}

}  // namespace
