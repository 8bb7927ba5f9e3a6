// Track database and detection: the reader's cases as a table (inheritance of missing
// attributes, malformed files, an oversized "num"), the menu track, the detection reasons on a
// database of three tracks (two within 15 km) with a driven-distance match, NVRAM item 18, and
// the detection task on virtual time reading "cfg:rtracks.xml".
#include "compute/gps_trackdet.h"
#include "compute/gps_trackdet_test_seams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "compute/gps_trigger.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/platform/wait_until.h"

namespace {

class TrackDetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        ASSERT_EQ(nvram_dbs_init(), 1);
    }
    // No database and no detection task of an earlier test (one without the database ends at
    // once, one with it runs on).
    void SetUp() override {
        std::remove(tracksFile().c_str());
        if (TASK_ID t = taskNameToId("r_TrackDet")) {
            taskDelete(t);
        }
        ASSERT_TRUE(test_wait::waitUntil([] { return taskNameToId("r_TrackDet") == nullptr; }));
        // A message the same as the last one is folded into a repeat count: the first of this
        // test must not be taken for a repeat of an earlier test's.
        syslogx(LOG_INFO_P, "test %s",
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        SyslogCapture::drain();
        cal_b_menu_addtrack() = 0;
    }
    void TearDown() override {
        if (TASK_ID t = taskNameToId("r_TrackDet")) {
            taskDelete(t);
        }
        rtosUseVirtualTime(false);
        std::remove(tracksFile().c_str());
    }
    static std::string tracksFile() { return testUnitRoot() + "/cfg/rtracks.xml"; }
    // Both mirrors of item 18 destroyed, as on a fresh NVRAM.
    static void destroyItem18() {
        const uint32_t base = nvram_dbs_offset(nvram_GpsTrackDet_Elem.id);
        const uint32_t stride = nvram_dbs_stride(nvram_GpsTrackDet_Elem.size);
        nvram_dbs_deinit();
        FILE* f = fopen((testUnitRoot() + "/nvram.bin").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const std::vector<uint8_t> junk(stride, 0xA5);
        for (uint32_t off : {base, base + stride}) {
            fseek(f, off, SEEK_SET);
            fwrite(junk.data(), 1, junk.size(), f);
        }
        fclose(f);
        ASSERT_EQ(nvram_dbs_init(), 1);
    }
    static int32_t storedId() {
        int32_t id = 0;
        EXPECT_EQ(nvram_dbs_read(static_cast<int32_t>(nvram_GpsTrackDet_Elem.id), 0, &id, 4), 4);
        return id;
    }
};

// First start on a fresh NVRAM: item 18 is repaired to "none"; the task ends at once, there is
// no database yet.
TEST_F(TrackDetTest, FirstStartRepairsItem18) {
    destroyItem18();
    SyslogCapture::drain();
    gps_trackdet_ini();
    EXPECT_EQ(storedId(), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "gps_trackdet_ini(): repaired nv object"));
}

constexpr const char* kThree = R"(<?xml version="1.0"?>
<Tracks note="x">
  <BaseTracks version="7" num="2">
    <track name="A" latitude="48.0" longitude="11.0" tracklen="2000"/>
    <track name="B" trackId="12" latitude="48.05" tracklen="3100"/>
  </BaseTracks>
  <Other><track trackId="99"/></Other>
  <CustomTracks version="1" num="1">
    <track name="far" trackId="30" latitude="50.0" longitude="8.0" tracklen="5000"/>
  </CustomTracks>
</Tracks>
)";

TEST_F(TrackDetTest, ReaderTable) {
    struct Case {
        const char* what;
        std::string text;
        int32_t count;
        const char* log;  // a text expected in the log, or null
    };
    const std::string big = std::string("<Tracks><BaseTracks version=\"1\" num=\"2147483647\">") +
                            "<track trackId=\"1\"/></BaseTracks></Tracks>";
    const Case cases[] = {
        {"three tracks, inherited attributes", kThree, 3, nullptr},
        {"track with a child",
         "<Tracks><BaseTracks num=\"1\">\n<track trackId=\"1\"><x/></track>"
         "</BaseTracks></Tracks>",
         0, "getTracks: /> expected in line 2 column"},
        {"more tracks than the capacity",
         "<Tracks><BaseTracks num=\"1\"><track/><track/><track/></BaseTracks></Tracks>", 0,
         "parsed more track elements than mentioned in header"},
        {"num of 2^31-1 with one track", big, 1, nullptr},
        {"negative num refused", "<Tracks><BaseTracks num=\"-4\"><track/></BaseTracks></Tracks>", 0,
         "\"num\" out of range"},
        {"block without attributes", "<Tracks><BaseTracks><track/></BaseTracks></Tracks>", 0,
         nullptr},
        {"block closed at once", "<Tracks><BaseTracks num=\"3\"/></Tracks>", 0, nullptr},
        {"root with another name", "<Track><BaseTracks num=\"1\"><track/></BaseTracks></Track>", 0,
         nullptr},
        {"not XML", "<Tracks><BaseTracks", 0, "getTracks: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyslogCapture::drain();
        tracks_s* t = nullptr;
        EXPECT_EQ(xml_load_tracks(c.text.c_str(), &t), c.count);
        const auto log = SyslogCapture::texts();
        if (c.log != nullptr) {
            EXPECT_TRUE(logHas(log, c.log)) << (log.empty() ? "" : log[0]);
            EXPECT_TRUE(logHas(log, "xml_load_tracks(): parsing trackdetection tracks failed"));
        }
        if (c.count == 3) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t[0].trackId, 7);              // the block's "version"
            EXPECT_FLOAT_EQ(t[1].longitude, 11.0f);  // the previous track's
            EXPECT_EQ(t[1].trackId, 12);
            EXPECT_FLOAT_EQ(t[2].tracklen, 5000.0f);
        }
        delete[] t;
    }
}

// However many tracks a block announces, those that memory holds are taken; the others are
// counted in the log.
TEST_F(TrackDetTest, LargeDatabasesAreTakenAsFarAsTheyFit) {
    auto database = [](int n) {
        std::string t = "<Tracks><BaseTracks version=\"1\" num=\"" + std::to_string(n) + "\">";
        for (int i = 0; i < n; ++i) {
            t += "<track trackId=\"" + std::to_string(i) + "\" latitude=\"48.1\"/>";
        }
        return t + "</BaseTracks></Tracks>";
    };
    tracks_s* t = nullptr;
    ASSERT_EQ(xml_load_tracks(database(12000).c_str(), &t), 12000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[11999].trackId, 11999);
    delete[] t;
    t = nullptr;
    SyslogCapture::drain();
    gps_trackdet_memoryTracks = 100;
    const int32_t n = xml_load_tracks(database(150).c_str(), &t);
    gps_trackdet_memoryTracks = INT32_MAX;
    EXPECT_EQ(n, 100);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[99].trackId, 99);
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log, "getTracks: no memory for 50 tracks, 100 taken"));
    EXPECT_FALSE(logHas(log, "parsing trackdetection tracks failed"));
    delete[] t;
}

TEST_F(TrackDetTest, MenuTrackIsAdded) {
    // The display menu's cells.
    cal_b_menu_addtrack() = 1;
    cal_menu_trackdet_add_lat() = 47.5f;
    cal_menu_trackdet_add_long() = 10.5f;
    cal_menu_trackdet_add_laplen() = 1234.0f;
    tracks_s* t = nullptr;
    ASSERT_EQ(
        xml_load_tracks("<Tracks><BaseTracks version=\"1\" num=\"0\"></BaseTracks></Tracks>", &t),
        1);
    EXPECT_EQ(t[0].trackId, TRACKS_MENU_ID);
    EXPECT_FLOAT_EQ(t[0].tracklen, 1234.0f);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "adding gpstrigger data from variables:(47.500000)(10.500000)1234m"));
    GpsTrackDetector det(t, 1, -1);
    det.cycle(47.51f, 10.5f, 0.0f);
    EXPECT_EQ(det.reason(), 5);
}

float northOf(float lat, double m) {
    return lat + static_cast<float>(m / GPS_EARTH_R * 180.0 / M_PI);
}

TEST_F(TrackDetTest, ReasonsAndTheRememberedTrack) {
    int32_t none = -1;
    nvram_dbs_write(nvram_GpsTrackDet_Elem.id, 0, &none, 4);
    gps_trackdet_ini();  // reads item 18; the task ends at once (no file)
    tracks_s* t = nullptr;
    ASSERT_EQ(xml_load_tracks(kThree, &t), 3);
    {
        // Nothing remembered: the nearest first (reason 3), then a match of B's length.
        GpsTrackDetector det(t, 3, -1);
        // No position: a coordinate of 0, or none at all (NaN, before the first GPS value) is
        // ignored; a NaN compares as neither out of range nor far, so it would make every track
        // a candidate and pick one.
        for (const auto& [la, lo] :
             {std::pair{0.0f, 11.0f}, std::pair{48.0f, 0.0f}, std::pair{NAN, NAN},
              std::pair{NAN, 11.0f}, std::pair{48.0f, INFINITY}})
            det.cycle(la, lo, 0.0f);
        EXPECT_EQ(det.choice(), -1);
        EXPECT_EQ(det.reason(), 0);
        const float latB = 48.05f;
        det.cycle(northOf(latB, -200), 11.0f, 100.0f);
        EXPECT_EQ(det.reason(), 3);
        EXPECT_EQ(det.choice(), 1);
        // Two entries into A's 50 m, 1990 m apart: A by match.
        det.cycle(northOf(48.0f, 10), 11.0f, 500.0f);
        det.cycle(northOf(48.0f, 300), 11.0f, 800.0f);
        EXPECT_EQ(det.choice(), 1);  // no switch yet
        det.cycle(northOf(48.0f, -20), 11.0f, 2490.0f);
        EXPECT_EQ(det.reason(), 1);
        EXPECT_EQ(det.choice(), 0);
        float lat = 0, lon = 0, len = 0;
        int32_t id = 0;
        // The last choice was published with another id than item 18: result 2, item rewritten.
        EXPECT_EQ(gps_trackdet_get(1, 1, 1, &lat, &lon, &len, &id), 2);
        EXPECT_EQ(id, 7);
        EXPECT_FLOAT_EQ(len, 2000.0f);
        EXPECT_EQ(storedId(), 7);
        EXPECT_EQ(gps_trackdet_get(1, 1, 1, &lat, &lon, &len, &id), 0);
        EXPECT_TRUE(logHas(SyslogCapture::texts(), "gps_trackdet_task: detected bc match found:"));
    }
    ASSERT_EQ(xml_load_tracks(kThree, &t), 3);
    {
        // B remembered (item 18 holds 12 after a choice of B): chosen first, result 1.
        const int32_t b = 12;
        nvram_dbs_write(nvram_GpsTrackDet_Elem.id, 0, &b, 4);
        gps_trackdet_ini();
        GpsTrackDetector det(t, 3, 12);
        det.cycle(northOf(48.0f, 100), 11.0f, 0.0f);
        EXPECT_EQ(det.reason(), 4);
        int32_t id = 0;
        EXPECT_EQ(gps_trackdet_get(1, 1, 1, nullptr, nullptr, nullptr, &id), 1);
        EXPECT_EQ(id, 12);
        EXPECT_TRUE(
            logHas(SyslogCapture::texts(), "gps_trackdet_task: detected, nvram was taken:"));
    }
}

// The task ends at once when the database is missing; with the file, the only track in range is
// detected in the first quarter-second cycle.
TEST_F(TrackDetTest, TaskOnVirtualTime) {
    const int32_t none = -1;  // nothing remembered from an earlier detection
    nvram_dbs_write(nvram_GpsTrackDet_Elem.id, 0, &none, 4);
    rtosUseVirtualTime(true);
    gps_trackdet_ini();
    vtAdvance(300);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "gps_trackdet_task: could not find cfg:rtracks.xml, no track "
                       "detection active"));
    EXPECT_EQ(taskNameToId("r_TrackDet"), nullptr);

    std::ofstream(tracksFile()) << kThree;
    gps_trackdet_ini();
    float lat = 0, lon = 0, len = 0;
    int32_t id = 0;
    int32_t got = 0;
    int calls = 0;
    for (; calls < 100 && got == 0; ++calls) {
        got = gps_trackdet_get(50.001f, 8.0f, 0.0f, &lat, &lon, &len, &id);
        vtAdvance(10);
    }
    EXPECT_EQ(got, 2);
    EXPECT_EQ(id, 30);
    EXPECT_LE(calls, 27);
    EXPECT_EQ(storedId(), 30);
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log, "gps_trackdet_task: detected bc only track in range:"));
}

}  // namespace
