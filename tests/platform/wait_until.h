// Waiting in a test for a condition, with one deadline on the steady clock: however long each
// check takes, the wait ends after limitMs.
#pragma once

#include <chrono>
#include <thread>

namespace test_wait {

template <typename F>
bool waitUntil(F ready, int limitMs = 20000, int pollMs = 50) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return ready();
}

// Milliseconds left until a deadline, at least 1.
inline int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return left > 1 ? static_cast<int>(left) : 1;
}

}  // namespace test_wait
