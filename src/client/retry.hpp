// The one retry routine every command runs under: a fresh lease per attempt,
// linear back-off, and the last failure rethrown unchanged.
#pragma once

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

inline constexpr int kMaxRetries = 3;
inline constexpr int kBaseDelayMs = 50;

// `pool.lease()` yields a scoped lease with `connection()`; `body` runs one
// attempt on that connection and returns its result or throws.
template <typename Pool, typename Body>
auto run_with_retry(Pool& pool, Body&& body) {
    int attempt = 0;
    for (;;) {
        try {
            auto lease = pool.lease();
            return body(lease.connection());
        } catch (const std::exception& failure) {
            // The lease has already given its connection back here.
            ++attempt;
            const int delay_ms = attempt * kBaseDelayMs;
            log::warn(msg::kAttemptFailed, attempt, kMaxRetries, failure.what(), delay_ms);
            if (attempt > kMaxRetries) {
                log::error(msg::kAllAttemptsFailed, kMaxRetries, failure.what());
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        }
    }
}

}  // namespace velk
