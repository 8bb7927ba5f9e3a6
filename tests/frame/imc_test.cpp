// Inter-application memory: two application processes of one unit root publish their pages and
// pass values to each other through them; the refusals and their log lines in one process.
#include "frame/imc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "frame/appl_param.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/kernel_imc.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

constexpr uint32_t PING = 0xC0FFEE01;
constexpr uint32_t PONG = 0xC0FFEE02;

// The program's inter-application section: the same in both processes.
void registerValues() {
    kernelImcRegisterValue("imc_ping", 0x10, 4);
    kernelImcRegisterValue("imc_pong", 0x20, 4);
}

// Waits up to 20 s until the other application's value is there.
bool awaitValue(const char* name, uint32_t want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        ImcReadHandle h{};
        uint32_t v = 0;
        if (imc_setup_read(name, &h) == 0 && imc_get_atomic_u32(&h, &v) == 0 && v == want) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool put(const char* name, uint32_t value) {
    ImcWriteHandle h{};
    return imc_setup_write(name, &h) == 0 && imc_set_atomic_u32(&h, value) == 0;
}

// One application process: application 0 sends the ping and waits for the pong, application
// 1 answers the ping. The exit code says which step failed.
[[noreturn]] void application(uint32_t app) {
    RtpManUsr_setIndex(app);
    registerValues();
    if (RtpManUsr_MapImcPages() != 0) {
        _exit(2);
    }
    if (app == 0) {
        _exit(!put("imc_ping", PING) ? 3 : !awaitValue("imc_pong", PONG) ? 4 : 0);
    }
    _exit(!awaitValue("imc_ping", PING) ? 5 : !put("imc_pong", PONG) ? 6 : 0);
}

int waitChild(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 600; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// First in the program: the processes are forked before any other test starts threads here.
TEST(ImcTwoProcesses, ValuesPassBetweenTheApplicationsPages) {
    char tmpl[] = "/tmp/frame_imc_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    const std::string root = std::string(dir) + "/unit";
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    // Made here first, so that this process holds the unit's names while the applications come
    // and go (a unit starting meanwhile sweeps the names of a prefix that no running process
    // holds).
    const int fd = shmOpenUnit(KERNEL_IMC_INFO_NAME, O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    pid_t pids[2];
    for (uint32_t app = 0; app < 2; ++app) {
        pids[app] = fork();
        ASSERT_GE(pids[app], 0);
        if (pids[app] == 0) {
            application(app);
        }
    }
    EXPECT_EQ(waitChild(pids[0]), 0) << "application 0";
    EXPECT_EQ(waitChild(pids[1]), 0) << "application 1";
    // Both pages and the information page exist under the unit's names, and the kernel's record
    // names both pages.
    KernelImcInfo info{};
    ASSERT_EQ(pread(fd, &info, sizeof info, 0), static_cast<ssize_t>(sizeof info));
    close(fd);
    EXPECT_STREQ(info.page[0].name, "/shm/appdata_1");
    EXPECT_STREQ(info.page[1].name, "/shm/appdata_2");
    EXPECT_EQ(info.page[0].size, IMC_DATA_PAGE_SIZE);
    EXPECT_EQ(info.page[1].size, IMC_DATA_PAGE_SIZE);
    rtosUnlinkLogged(rtosNameLog().c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(ImcRefusals, EachRefusalIsLogged) {
    testUnitRoot();
    registerValues();
    SyslogCapture::drain();

    // An application number the kernel does not know fails the hand check.
    RtpManUsr_setIndex(2);
    EXPECT_EQ(RtpManUsr_MapImcPages(), -1);
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "CAPABILITY_IMC_SHMEM_SYNC is 0"));
    EXPECT_TRUE(logHas(texts, "imc_HandCheck 2: Handcheck failed"));
    EXPECT_TRUE(logHas(texts, "imc_init 2: Init failed, stop."));

    // Application 0 alone: its page is published, the other one is not there.
    RtpManUsr_setIndex(0);
    ASSERT_EQ(RtpManUsr_MapImcPages(), 0);
    SyslogCapture::drain();
    ImcWriteHandle w{};
    ASSERT_EQ(imc_setup_write("imc_ping", &w), 0);
    EXPECT_EQ(w.idxA, 0u);
    EXPECT_EQ(w.idxB, 1u);
    EXPECT_EQ(w.offsA, 0x10u);
    EXPECT_EQ(imc_set_atomic_u32(&w, PING), -1);
    texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "write_chk: invalid: app[0] myRemoteAddrs[0]=0x"));
    ImcReadHandle r{};
    EXPECT_EQ(imc_setup_read("no_such_value", &r), -1);
    EXPECT_EQ(imc_setup_write(nullptr, &w), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "imc_setup_write: NULLPR 0x"));

    // A value that lies past the page, or off a word boundary, is never touched.
    kernelImcRegisterValue("imc_far", IMC_DATA_PAGE_SIZE - 2, 4);
    kernelImcRegisterValue("imc_odd", 0x11, 4);
    // The other page is there now (made by hand as the other application would).
    RtpManUsr_setIndex(1);
    ASSERT_EQ(RtpManUsr_MapImcPages(), 0);
    RtpManUsr_setIndex(0);
    ASSERT_EQ(mapOtherPages(), 0);
    ASSERT_EQ(imc_setup_write("imc_far", &w), 0);
    EXPECT_EQ(imc_set_atomic_u32(&w, 1), -1);
    ASSERT_EQ(imc_setup_write("imc_odd", &w), 0);
    EXPECT_EQ(imc_set_atomic_u32(&w, 1), -1);
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(imc_setup_write("imc_far", &w), 0);
    EXPECT_EQ(imc_write(&w, bytes, 2), 0);  // the last two bytes of the page
    EXPECT_EQ(imc_write(&w, bytes, 3), -1);

    // The hand check refused by the kernel.
    kernelFailNext(KSYS_IMC_HANDCHECK);
    EXPECT_EQ(imc_init(), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "imc_HandCheck 0: Handcheck failed"));
}

}  // namespace
