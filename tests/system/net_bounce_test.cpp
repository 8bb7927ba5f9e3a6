// Unit A (this test process) among two real units B and C in their namespaces: a bounce 0x105
// from A to each of them returns with its payload, and after A's shutdown no socket of A's
// transport is left, neither in the socket registry nor among the process's descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bus/bc_socket.h"
#include "bus/comint.h"
#include "bus/routing.h"
#include "bus/vqscom/basecom2.h"
#include "tests/platform/wait_until.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

constexpr int PID_A = 5;
constexpr int PID_B = 6;
constexpr int PID_C = 7;

using test_wait::waitUntil;

// IP sockets among the descriptors of this process, but for the XCP slave's (its local port is
// 5555; the slave serves until the process ends).
size_t openSockets() {
    std::set<std::string> inodes;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    size_t n = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/udp"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);  // the heading
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            const bool xcpSlave = local.size() > 5 && local.substr(local.size() - 5) == ":15B3";
            n += inodes.count(inode) != 0 && !xcpSlave ? 1 : 0;
        }
    }
    return n;
}

struct Bounce {
    std::mutex m;
    std::vector<uint16_t> sources;
    std::vector<std::vector<uint8_t>> payloads;
};
Bounce bounces;

// The return 0x106 hands over its payload; the context names the unit bounced to.
void onBounce(void* context, const uint8_t* payload, uint32_t len) {
    std::lock_guard<std::mutex> g(bounces.m);
    bounces.sources.push_back(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(context)));
    bounces.payloads.emplace_back(payload != nullptr ? std::vector<uint8_t>(payload, payload + len)
                                                     : std::vector<uint8_t>{});
}

TEST(NetBounce, FromAToBAndCAndNoSocketLeftAfterShutdown) {
    UnitNet net{3};
    ASSERT_UNIT_NET(net);
    NetUnit a, b, c;
    ASSERT_TRUE(prepareNetUnit(&a, 0, PID_A, 0, "dl_bca"));
    ASSERT_TRUE(prepareNetUnit(&b, 1, PID_B, 0, "dl_bcb"));
    ASSERT_TRUE(prepareNetUnit(&c, 2, PID_C, 0, "dl_bcc"));
    ASSERT_TRUE(startNetUnit(net, &b, 1)) << readLog(b.root);
    ASSERT_TRUE(startNetUnit(net, &c, 2)) << readLog(c.root);

    ASSERT_TRUE(enterUnitNamespace(net, 0, a));
    const size_t socketsBefore = openSockets();
    {
        const InProcessUnit unitA{a.root};
        ASSERT_TRUE(waitLog(a, "Startup rvt: took", 60000));
        ASSERT_TRUE(waitUntil([] { return BC2_connected(PID_B) && BC2_connected(PID_C); }, 8000))
            << readLog(a.root);
        EXPECT_GT(bcSocket_count(), 0);
        EXPECT_GT(openSockets(), socketsBefore + 4) << "the count sees the transport's sockets";
        for (int dst : {PID_B, PID_C}) {
            SCOPED_TRACE(dst);
            size_t before = 0;
            {
                std::lock_guard<std::mutex> g(bounces.m);
                before = bounces.sources.size();
            }
            uint8_t msg[COMINT_HDR_SIZE + 8] = {};
            comint_hdr_set(
                msg, CI_BOUNCE, 8, PID_A, static_cast<uint16_t>(dst),
                routing_completion_callback(onBounce, reinterpret_cast<void*>(uintptr_t(dst))), 0);
            const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(dst)};
            std::memcpy(msg + COMINT_HDR_SIZE, payload, sizeof payload);
            ASSERT_EQ(comint_put_cmd(msg, 0), 1);
            ASSERT_TRUE(waitUntil(
                [&] {
                    std::lock_guard<std::mutex> g(bounces.m);
                    return bounces.sources.size() > before;
                },
                3000));
            std::lock_guard<std::mutex> g(bounces.m);
            EXPECT_EQ(bounces.sources.back(), dst);
            EXPECT_EQ(bounces.payloads.back(),
                      (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(dst)}));
        }
    }
    // A shut down: its transport closed every socket it made.
    EXPECT_EQ(bcSocket_count(), 0);
    EXPECT_EQ(openSockets(), socketsBefore) << "sockets of A left open";
}

}  // namespace
