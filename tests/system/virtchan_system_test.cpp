// The real process reads the virtual channel archive that an independent writer (Python with
// python3-cryptography and zlib) made for the dataset's EPK and a test key given through the
// key file setting: it registers the own PID's channels and all master channels, skips a
// foreign channel under RVTChannels with its log, and reports the end of registration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

// The writer script and the unit get the same key text and numbers, one through its arguments and
// the other through the key file, so the unit can open the archive only if both sides agree on the
// format.
TEST(VirtChanSystem, ArchiveOfTheIndependentWriterIsRegisteredAtStart) {
    TempRoot tmp("virtchan");
    ASSERT_TRUE(unitRootPrepare(tmp.root.c_str()));
    const std::string key = tmp.parent + "/channels.key";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // chmod and before the unit starts.
    std::ofstream(key) << "system-key-01234\n500 3 255\n";
    chmod(key.c_str(), 0600);
    // The top byte of adr is the PID: 01041000 belongs to PID 1, while 05041008 belongs to PID 5
    // and is foreign here.
    const std::string xml = tmp.parent + "/channels.xml";
    // Application 0 has PID 1.
    std::ofstream(xml) << R"(<ChannelList>
  <RVTChannels>
    <Channel type="FLOAT" adr="01041000" b="1" c="0" f="1" name="vc_own_a"/>
    <Channel type="UINT16" adr="01041004" name="vc_own_b"/>
    <Channel type="UINT16" adr="05041008" name="vc_foreign"/>
  </RVTChannels>
  <MasterChannels name="ABS"><Channel adr="2F000010" name="vc_master"/></MasterChannels>
</ChannelList>)";
    // The key and the three numbers must stay equal to those in the key file above.
    const std::string cmd = std::string("/usr/bin/python3 ") + DL_SOURCE_DIR +
                            "/tests/bus/fixtures/make_channels_zip.py " + tmp.root +
                            "/cfg/channels.zip " + xml +
                            " system-key-01234 500 3 255 KLV11_BASE_0633";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    removeUnitObjects(tmp.root);

    const pid_t pid =
        spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + tmp.root, "UNIT_CHANNELS_KEY_FILE=" + key}).pid;
    ASSERT_GT(pid, 0);
    std::string log;
    // Waits at most 600 x 50 ms = 30 s. Either closing message ends the wait, so a failed
    // registration shows up without the full delay.
    for (int i = 0; i < 600; ++i) {
        log = readLog(tmp.root);
        if (log.find("virtual channels, measurement activate") != std::string::npos ||
            log.find("no virtual channels registered") != std::string::npos) {
            break;
        }
        usleep(50000);
    }
    // The unit is stopped before the checks, which use the log text read in the loop.
    kill(pid, SIGTERM);
    waitFor(pid, 30000);
    removeUnitObjects(tmp.root);
    // The spelling has to match the unit's message letter for letter.
    EXPECT_NE(log.find("unzip_decr(): sucessfully decrypted and unzipped cfg:/channels.zip"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("virtual channel (vc_foreign)has external address (0x05041008), ignored"),
              std::string::npos);
    // The 4 equals all Channel elements in the XML, the ignored vc_foreign included.
    EXPECT_NE(log.find("meascalinfo_virtchan_task: found 4 virtual channels, measurement activate"),
              std::string::npos);
    EXPECT_EQ(log.find("system-key-01234"), std::string::npos) << "no key text in the log";
}

TEST(VirtChanSystem, WithoutKeyMaterialTheArchiveIsRefusedAndRegistrationStillEnds) {
    TempRoot tmp("virtchan_nokey");
    ASSERT_TRUE(unitRootPrepare(tmp.root.c_str()));
    const std::string xml = tmp.parent + "/channels.xml";
    // An empty list also registers nothing, so the closing message alone would not prove a
    // refusal; the auth_code check at the end does.
    std::ofstream(xml) << "<ChannelList></ChannelList>";
    const std::string cmd = std::string("/usr/bin/python3 ") + DL_SOURCE_DIR +
                            "/tests/bus/fixtures/make_channels_zip.py " + tmp.root +
                            "/cfg/channels.zip " + xml + " k 1 0 255 KLV11_BASE_0633";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    removeUnitObjects(tmp.root);
    // The variable is named without a value, so no key file path is passed.
    const pid_t pid =
        spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + tmp.root, "UNIT_CHANNELS_KEY_FILE"}).pid;
    ASSERT_GT(pid, 0);
    std::string log;
    for (int i = 0; i < 600; ++i) {
        log = readLog(tmp.root);
        if (log.find("no virtual channels registered") != std::string::npos) {
            break;
        }
        usleep(50000);
    }
    kill(pid, SIGTERM);
    waitFor(pid, 30000);
    removeUnitObjects(tmp.root);
    EXPECT_NE(log.find("unzip_decr(): auth_code incorrect"), std::string::npos) << log;
}

}  // namespace
