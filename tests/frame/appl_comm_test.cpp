// Shared application page: a second process writes the page, the published variables and the
// error-memory entries follow, and the blink request goes back into the page.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/appl_comm.h"
#include "frame/cal_layout.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/syslog_capture.h"

namespace {

// One recorded callback from the code under test. Tests compare whole vectors of these with
// operator==, so both the arguments and the order of the callbacks are checked. For 's' and 'c', a
// is the error path; for 'r' it is the interface. b holds the type or the state.
struct Call {
    char what;  // 's' set, 'c' clear, 'r' CAN report
    uint32_t a, b;
    bool operator==(const Call& o) const { return what == o.what && a == o.a && b == o.b; }
};
std::vector<Call> g_calls;

// The third argument is dropped, so no expectation in these tests covers it.
uint8_t recSet(uint32_t path, uint32_t type, uint8_t) {
    g_calls.push_back({'s', path, type});
    return 1;
}
// A clear carries no type, so b is stored as 0 and expected entries are written as {'c', path, 0}.
uint8_t recClear(uint32_t path) {
    g_calls.push_back({'c', path, 0});
    return 0;
}
void recReport(uint32_t intf, uint8_t state) {
    g_calls.push_back({'r', intf, state});
}

// Both sides of the exchange live in this process: the fixture creates page and semaphore, and
// each test then calls applComm_ini() to attach to them. The page must exist first, which is why
// SetUp leaves that call to the tests.
class ApplComm : public ::testing::Test {
  protected:
    void SetUp() override {
        SyslogCapture::startService();
        // This test plays the other application: it owns the page and the semaphore.
        shmUnlinkUnit(APPLCOMM_SHM_NAME);
        // Names left behind by an aborted run would otherwise hand this test an old page or
        // semaphore state.
        semUnlink(APPLCOMM_SEM_NAME);
        const int fd = shmOpenUnit(APPLCOMM_SHM_NAME, O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // A new shared memory object has length zero. Growing it makes the page accessible and
        // fills it with zeros, so every flag starts cleared.
        ASSERT_EQ(ftruncate(fd, APPLCOMM_MAP_SIZE), 0);
        void* m = mmap(nullptr, APPLCOMM_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid without the descriptor.
        close(fd);
        ASSERT_NE(m, MAP_FAILED);
        page = static_cast<uint8_t*>(m);
        // Created full, so the first take succeeds without anybody giving it before.
        owner = semOpen(APPLCOMM_SEM_NAME, SEM_TYPE_BINARY, SEM_FULL, SEM_Q_FIFO, OM_CREATE);
        ASSERT_NE(owner, nullptr);
        ApplCommPeers p;
        p.error_mgr_set = recSet;
        p.error_mgr_clear = recClear;
        p.RtpManUsrCan_ReportNodeStatus = recReport;
        applComm_setPeers(p);
        SyslogCapture::reset();
    }
    void TearDown() override {
        applComm_close();
        munmap(page, APPLCOMM_MAP_SIZE);
        semClose(owner);
        shmUnlinkUnit(APPLCOMM_SHM_NAME);
        semUnlink(APPLCOMM_SEM_NAME);
        // The recorder is global and outlives the fixture object, so it is emptied for the next
        // test.
        g_calls.clear();
    }
    // One call of the 10 ms raster with these page bytes set.
    std::vector<Call> step(std::initializer_list<std::pair<uint32_t, uint8_t>> bytes) {
        // Bytes not named here keep their value from earlier steps, so a flag stays set until a
        // later step writes it back to 0.
        for (const auto& [off, v] : bytes) {
            page[off] = v;
        }
        // Only the callbacks of this single raster call are returned.
        g_calls.clear();
        applComm_10ms();
        return g_calls;
    }
    uint8_t* page = nullptr;
    SEM_ID owner = nullptr;
};

TEST_F(ApplComm, SecondProcessWritesThePageAndTheVariablesFollow) {
    ASSERT_EQ(applComm_ini(), 1);
    // The writer is a process of its own, opening the page by its host name as the other
    // application does.
    const std::string host = rtosHostName(APPLCOMM_SHM_NAME);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = shm_open(host.c_str(), O_RDWR, 0);
        auto* p = static_cast<uint8_t*>(
            mmap(nullptr, APPLCOMM_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // Each byte holds its offset plus one, so a value read from the wrong offset shows up as a
        // wrong number.
        for (uint32_t i = 0; i < APPLCOMM_PEER_BYTES; ++i) {
            p[i] = static_cast<uint8_t>(i + 1);
        }
        // The serial fills offsets 44 to 63 and the byte behind it is 65, not zero. A reader
        // looking for a terminator would run on into the next field.
        memset(p + 44, 'S', 20);  // an unterminated serial number
        // The pattern would leave 71 to 76 in these flag and CAN state bytes; zero means nothing
        // to report.
        p[70] = p[71] = p[72] = p[73] = p[74] = p[75] = 0;
        const uint32_t card = 0x12345678u;
        memcpy(p + 144, &card, 4);
        p[156] = 7;
        p[157] = 9;
        // Leaves without running the exit handlers and test teardown inherited from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // If opening or mapping fails in the child, its first write crashes it, and WIFEXITED turns
    // that into a test failure here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Requested before the raster call, so the same call that reads the page also has to write the
    // 5 back.
    applComm_setBlink(0, 5);
    applComm_10ms();

    uint32_t u32;
    memcpy(&u32, page, 4);
    EXPECT_EQ(cal_usb_portsc1(), u32);
    uint16_t u16;
    memcpy(&u16, page + 38, 2);
    EXPECT_EQ(cal_usb_reset_mask(), u16);
    EXPECT_EQ(cal_usb_phy_linestate(), 41);
    // Offsets 64 to 67 hold 65, 66, 67, 68, which read as 0x44434241 on a little-endian host; the
    // low byte is 0x41, or 65.
    EXPECT_EQ(cal_usb_mediastate(), 65);  // the low byte of the u32
    memcpy(&u16, page + 68, 2);
    EXPECT_EQ(cal_usb_errcnt(), u16);
    EXPECT_EQ(applComm_getUsb_errcnt(), u16);
    memcpy(&u32, page + 88, 4);
    EXPECT_EQ(cal_cpu_load_10ms()[1], u32);
    memcpy(&u32, page + 136, 4);
    EXPECT_EQ(cal_cpu_task_load()[3], u32);
    memcpy(&u32, page + 152, 4);
    EXPECT_EQ(cal_card_part2_size(), u32);
    EXPECT_EQ(std::string(cal_usb_serial(), sizeof cal_usb_serial()), std::string(20, 'S'));
    EXPECT_EQ(applComm_getCardSize(), 0x12345678u);
    EXPECT_EQ(applComm_getLaptrigPID(), 7);
    EXPECT_EQ(applComm_getFuelconsPID(), 9);
    memcpy(&u32, page + APPLCOMM_BLINK_OFFSET, 4);
    EXPECT_EQ(u32, 5u);
}

TEST_F(ApplComm, FlagsBecomeErrorEntries) {
    ASSERT_EQ(applComm_ini(), 1);
    using V = std::vector<Call>;
    struct Row {
        const char* what;
        std::initializer_list<std::pair<uint32_t, uint8_t>> bytes;
        V calls;
    };
    // The CAN reports start after 500 calls; the rows below run inside the delay.
    const Row rows[] = {
        {"media set", {{71, 1}}, V{{'s', 488, 37}}},
        {"media stays", {{71, 1}}, V{}},
        {"media cleared", {{71, 0}}, V{{'c', 488, 0}}},
        {"hardware set", {{72, 1}}, V{{'s', 488, 35}}},
        {"media set beside it", {{71, 1}}, V{{'s', 488, 37}}},
        // The hardware fault is still there: the shared path keeps an entry for it.
        {"media cleared, hardware kept", {{71, 0}}, V{{'s', 488, 35}}},
        {"hardware cleared", {{72, 0}}, V{{'c', 488, 0}}},
        {"system and FTP", {{70, 2}, {75, 1}}, V{{'s', 498, 37}, {'s', 485, 3}}},
        {"system and FTP cleared", {{70, 0}, {75, 0}}, V{{'c', 498, 0}, {'c', 485, 0}}},
        {"CAN bus off in the start delay", {{74, 3}}, V{}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(step(r.bytes), r.calls) << r.what;
    }
    // With a delay of 500 and 10 rows this runs 489 times; the call after the loop is number 500,
    // and reports begin with number 501.
    for (uint32_t i = 0; i < APPLCOMM_START_DELAY - 1 - std::size(rows); ++i) {
        EXPECT_EQ(step({}), V{}) << i;
    }
    EXPECT_EQ(step({}), V{}) << "the delay runs out on its last call";
    // Byte 74 has held 3 since the last row, so its error entry appears only now, just ahead of
    // the report for interface 1.
    EXPECT_EQ(step({}), (V{{'r', 0, 0}, {'s', 424, 27}, {'r', 1, 3}}));
    // Reports repeat on each call, while the unchanged bus state adds no second error entry.
    EXPECT_EQ(step({}), (V{{'r', 0, 0}, {'r', 1, 3}}));
    EXPECT_EQ(step({{73, 1}, {74, 0}}),
              (V{{'s', 423, 25}, {'r', 0, 1}, {'c', 424, 0}, {'r', 1, 0}}));
    // An undefined state names no type: ignored with a log.
    SyslogCapture::reset();
    // Interface 0 gets neither an entry nor a report for state 30, but interface 1 is still
    // reported.
    EXPECT_EQ(step({{73, 30}}), (V{{'r', 1, 0}}));
    const auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "applComm: undefined CAN node state 30 of interface 0");
}

TEST_F(ApplComm, BlinkRequests) {
    ASSERT_EQ(applComm_ini(), 1);
    auto pageBlink = [&] {
        applComm_10ms();
        uint32_t v;
        memcpy(&v, page + APPLCOMM_BLINK_OFFSET, 4);
        return v;
    };
    applComm_setBlink(0, 2);
    EXPECT_EQ(pageBlink(), 2u);
    applComm_setBlink(1, 4);
    // The rejected request leaves the earlier value of 2 in the page.
    EXPECT_EQ(pageBlink(), 2u);
    const auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "applComm_setBlink() wrong appID 1");
    applComm_setBlink(0, 13);
    // Both requests fall between two raster calls, and the later 2 must not displace the 13.
    applComm_setBlink(0, 2);
    EXPECT_EQ(pageBlink(), 13u);
}

TEST_F(ApplComm, MissingPageOrSemaphoreLeavesEverythingAtZero) {
    semClose(owner);
    semUnlink(APPLCOMM_SEM_NAME);
    EXPECT_EQ(applComm_ini(), 0);
    auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 1u);
    // Only the start is compared, since the rest is the system's error text.
    EXPECT_EQ(texts[0].rfind("applComm_ini(): semOpen failed : ", 0), 0u) << texts[0];
    page[71] = 1;
    page[156] = 3;
    // After a failed start the raster call must ignore the page, although the fixture's own
    // mapping still shows the flag set.
    EXPECT_EQ(step({}), std::vector<Call>{});
    EXPECT_EQ(applComm_getLaptrigPID(), 0);

    // Restores the semaphore so that only the page is missing, and gives TearDown a valid handle
    // to close.
    owner = semOpen(APPLCOMM_SEM_NAME, SEM_TYPE_BINARY, SEM_FULL, SEM_Q_FIFO, OM_CREATE);
    // Removes just the name; the fixture's mapping remains usable until TearDown unmaps it.
    shmUnlinkUnit(APPLCOMM_SHM_NAME);
    SyslogCapture::reset();
    EXPECT_EQ(applComm_ini(), 0);
    texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "applComm: could not open shared memory (No such file or directory)");
}

}  // namespace
