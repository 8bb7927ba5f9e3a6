// The event logger writes received events (commands 0x1500) as meta blocks of type 6 into the
// measurement file of its pipeline, with the sender's application name from "cfg:/apps.xml",
// once the data delay has passed; tools/measdump.py reads them back. A malformed command is
// refused and a PID beyond the name table gives an empty name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "frame/cal_layout.h"
#include "logging/cfg_system.h"
#include "logging/events/eventlog.h"
#include "logging/events/eventlog_test_seams.h"
#include "logging/meas_app_drive.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/meas_file_internal.h"
#include "logging/store/meas_frame.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel_board.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/command_output.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/logging/store_files.h"

namespace {

// Builds event commands in memory, hands them straight to eventlogging_cmd() and checks what ends
// up in a measurement file. The first test sets up the drives, the application names and the data
// delay before it creates the pipeline and then the logger on that pipeline. It opens a file with
// one frame, files four commands, waits out the delay, flushes the logger, closes the file and
// compares the text that measdump.py prints. The second test shows that a logger is refused
// without a usable name table. Both work on "cfg:/apps.xml" of the same unit root, so each writes
// or removes it first.
std::vector<uint8_t> eventCmd(uint16_t src, uint32_t id, uint32_t ts, uint32_t duration,
                              const std::string& name, const std::string& text) {
    std::vector<uint8_t> m(COMINT_HDR_SIZE + 16);
    uint8_t* p = m.data() + COMINT_HDR_SIZE;
    bus_put32(p, id);
    bus_put32(p + 4, ts);
    bus_put32(p + 8, duration);
    p[12] = 2;
    p[13] = 4;
    bus_put16(p + 14, src);
    m.insert(m.end(), name.begin(), name.end());
    m.push_back(0);
    m.insert(m.end(), text.begin(), text.end());
    m.push_back(0);
    comint_hdr_set(m.data(), EVENTLOG_CMD, static_cast<uint16_t>(m.size() - COMINT_HDR_SIZE), src,
                   0, 0, 0);
    return m;
}

TEST(EventLogFile, EventsLandInTheFileAfterTheDataDelay) {
    testUnitRoot();
    SyslogCapture::startService();
    // The store gets the same clock as the event stamps below: ten units for one tick. With
    // another scale the data delay would be measured against stamps that do not match, and events
    // would be written too early or too late.
    measure::store::storeTimestamp = [] { return static_cast<uint32_t>(tickGet() * 10); };
    measure::store::virtualFiles.reset();
    mkdir(driveFolder("meas:").c_str(), 0777);
    mkdir(driveFolder("usb_meas:").c_str(), 0777);
    kernelDriveSetMounted("usb_meas:", true);
    strcpy(cfg_meas[0].target_drive, "meas:");
    strcpy(cfg_meas[0].copy_drive, "usb_meas:");
    // The copy drive was mounted only just before, so the test waits until its debounced state
    // reports 0 before it creates a pipeline that has this drive configured.
    ASSERT_TRUE(storeWaitFor([] { return meas_app_driveAvDebounce("usb_meas:") == 0; }, 20000));
    std::ofstream(driveFolder("cfg:") + "/apps.xml")
        << R"(<Applicationlist><Application pid="7" name="Front"/>)"
           R"(<Application pid="9" name="Nine"><x/></Application><Application pid="7" name="FrontLeft"/>)"
           R"(</Applicationlist>)";
    cal_DATADELAY() = 100;  // ms

    const MeasPreTrigHandle h = meas_app_PreTrigInit(0, 0.0f);
    ASSERT_NE(h, MEAS_PRETRIG_NONE);
    taskDelay(300);
    // apps.xml has to be in place by now, because a logger is not created without names. PID 7 is
    // listed twice and the later entry replaces the earlier one, hence "FrontLeft" and not
    // "Front".
    eventlogger* logger = eventLoggerInit(0, h);
    ASSERT_NE(logger, nullptr);
    EXPECT_STREQ(eventlogging_appName(7), "FrontLeft");
    EXPECT_STREQ(eventlogging_appName(9), "");  // a container is no entry
    // A file of one block with one frame: a file without frames is never written. The store
    // builds the file's opening part from the slot (one block of 8-byte records).
    static const MeasAppStore_Descr descr[1] = {{1, 8}};
    // Static, since the file information keeps a pointer to the slot and the slot one to the
    // descriptor, and the pipeline's own tasks work with them beyond single calls from here.
    static MeasAppStore_Slot slot{};
    slot.index = 0;
    slot.pipeline = h;
    slot.numBlocks = 1;
    slot.descr = descr;
    slot.descrCount = 1;
    auto* info = static_cast<MeasAppStore_FileInfo_s*>(calloc(1, sizeof(MeasAppStore_FileInfo_s)));
    snprintf(info->name, sizeof info->name, "%s", "A0010401.MD6");
    info->slot = &slot;
    info->endTs = MEASAPPSTORE_END_NONE;
    info->deadline = MEASAPPSTORE_END_NONE;
    info->vfIdx = -1;
    info->lap = 1;
    info->outing = 4;
    const int vf = meas_app_PreTrigOpenFile(h, info);
    ASSERT_GE(vf, 0);
    MeasFrame* frame = MeasFrame_alloc(MEASFRAME_MAX_RECORDS, MEASFRAME_MAX_BYTES, 8, 1);
    ASSERT_NE(frame, nullptr);
    // One record of 8 bytes, the size given in the descriptor, in the frame allocation and in the
    // recoding. These places must agree. Recoding also yields the first and last stamp, which the
    // put below needs.
    const uint8_t rec[8] = {0, 0, 0, 10, 1, 2, 3, 4};
    MeasFrame_put(frame, rec, 8);
    uint32_t first = 0, last = 0;
    MeasFrame_recode_for_V5_V6(frame, 8, &first, &last);
    uint8_t* fb = nullptr;
    uint32_t fl = 0;
    MeasFrame_get(frame, 1, &fb, &fl, nullptr, nullptr);
    ASSERT_NE(fb, nullptr);
    meas_app_PreTrigPutMeasFrameCopy(h, vf, fb, static_cast<int>(fl), first, last);
    // The put works on a copy, as its name says, so the buffer obtained from the frame still
    // belongs to the test and is released here, separately from the frame itself.
    free(fb);
    MeasFrame_free(frame);

    const uint32_t written = cal_event_write_cnt();
    // One stamp serves all four commands, so they come due together and the expected texts can be
    // formatted from the same value.
    const uint32_t now = static_cast<uint32_t>(tickGet() * 10);
    auto finished = eventCmd(7, 0x02000003, now, 500, "Brake", "pressure low");
    auto active = eventCmd(7, 0x02000004, now, 0xFFFFFFFF, "Pit", "");
    auto stranger = eventCmd(70, 0x01000010, now, 0, "Far", "away");
    auto broken = eventCmd(7, 0x02000005, now, 0, "Cut", "");
    // With an empty text, removing the last byte leaves 16 fixed bytes, "Cut" and one terminator,
    // 20 bytes instead of 21. The length in the header is then set to 20 as well, so that the
    // missing terminator is the only thing wrong with the command.
    broken.pop_back();  // the text's end is missing
    bus_put16(broken.data() + COMINT_OFS_LENGTH,
              static_cast<uint16_t>(broken.size() - COMINT_HDR_SIZE));
    for (auto* m : {&finished, &active, &stranger, &broken}) {
        eventlogging_cmd(m->data());
    }
    // Held back by the data delay (1000 ticks), then written by the logger task.
    taskDelay(50);
    // 50 ticks are 500 units, half of the 1000 that the events must age, so the counter may not
    // have moved yet. Later it rises by three for four commands, since the broken one is refused.
    EXPECT_EQ(cal_event_write_cnt(), written);
    ASSERT_TRUE(storeWaitFor([&] { return cal_event_write_cnt() == written + 3; }, 3000));
    // The order matters: the logger hands over what it still holds while the file is open, then
    // the file is closed, and only when the pipeline reports its data flushed is the file read by
    // the external tool.
    eventLoggerFlushUntil(logger, 0xFFFFFFFFu);
    meas_app_PreTrigCloseFile(h, vf);
    ASSERT_TRUE(storeWaitFor([] { return meas_app_PreTrigIsOfflineDataFlushed(); }));
    taskDelay(100);
    const std::string out = runCommandOutput("python3 " DL_SOURCE_DIR "/tools/measdump.py " +
                                             driveResolve("meas:/A0010401.MD6") + " 2>&1");
    char want[3][200];
    snprintf(want[0], sizeof want[0],
             "event id 0x02000003 ts %u duration 500 kind 2 severity 4 pid 7 name 'Brake' text "
             "'pressure low' app 'FrontLeft'",
             now);
    snprintf(want[1], sizeof want[1],
             "event id 0x02000004 ts %u duration 4294967295 kind 2 severity 4 pid 7 name 'Pit' "
             "text '' app 'FrontLeft'",
             now);
    snprintf(want[2], sizeof want[2],
             "event id 0x01000010 ts %u duration 0 kind 2 severity 4 pid 70 name 'Far' text "
             "'away' app ''",
             now);
    for (const char* w : want) {
        EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    }
    EXPECT_EQ(out.find("'Cut'"), std::string::npos) << out;
    eventLoggerDelete(logger);
    meas_app_PreTrigDelete(h);
}

TEST(EventLogFile, WithoutApplicationNamesNoLogger) {
    testUnitRoot();
    eventlogging_resetForTest();
    // The names are reset and the file removed, because names loaded by an earlier test in this
    // process would otherwise hide that the list is missing.
    std::remove(driveResolve("cfg:/apps.xml").c_str());
    EXPECT_EQ(eventLoggerInit(2, MEAS_PRETRIG_NONE), nullptr);
    std::ofstream(driveFolder("cfg:") + "/apps.xml")
        << R"(<Applicationlist><Application pid="64" name="X"/></Applicationlist>)";
    // Emptied here so that the message looked for below can only come from the call with PID 64.
    // The name table ends at PID 63, and an entry beyond it makes the whole creation fail.
    SyslogCapture::drain();
    EXPECT_EQ(eventLoggerInit(2, MEAS_PRETRIG_NONE), nullptr);
    const std::vector<std::string> texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "eventLoggerInit(): pid too high"));
    EXPECT_EQ(eventLoggerInit(3, MEAS_PRETRIG_NONE), nullptr);
}

}  // namespace
