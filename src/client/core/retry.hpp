// The one retry routine every command runs under: linear back-off, and the
// last failure rethrown unchanged.
#pragma once

#include <time.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "client/core/errors.hpp"
#include "client/core/master_watch.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

inline constexpr int kMaxRetries = 3;
inline constexpr int kBaseDelayMs = 50;

// Which failures are worth another attempt.
enum class RetryRule {
    every_failure,               // commands without side effects (PING, SCRIPT LOAD)
    unless_server_may_have_run,  // scripts: never run one twice
};

// Sleeps at least `ms` milliseconds on the caller's thread. A signal cuts
// the sleep short only to ask `check`, which may end the call.
inline void back_off(int ms, InterruptCheck check) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        if (check != nullptr && check()) {
            throw Interrupted{};
        }
    }
}

// The retry policy's verdict on a failed attempt (`failed` counts the failed
// attempts so far, this one not yet): the pause in milliseconds before the
// next attempt, or -1 when the failure is to be passed on. Writes the
// policy's records. A FinalFailure (the client is closed, or the command can
// never succeed) is passed on at once; under `unless_server_may_have_run`,
// so is a failure after which the server may have run the command.
inline int next_attempt_delay(RetryRule rule, int& failed, const std::exception& failure) {
    const auto* command_failure = dynamic_cast<const CommandFailure*>(&failure);
    if (dynamic_cast<const FinalFailure*>(&failure) != nullptr) {
        return -1;
    }
    if (rule == RetryRule::unless_server_may_have_run && command_failure != nullptr &&
        command_failure->server_may_have_run()) {
        log::error(msg::kNotRetried, failure.what());
        return -1;
    }
    ++failed;
    const int delay_ms = failed * kBaseDelayMs;
    log::warn(msg::kAttemptFailed, failed, kMaxRetries, failure.what(), delay_ms);
    if (failed > kMaxRetries) {
        log::error(msg::kAllAttemptsFailed, kMaxRetries, failure.what());
        return -1;
    }
    return delay_ms;
}

// Runs `attempt` (no arguments; returns the call's result or throws) until
// it succeeds or the policy above passes its failure on, sleeping between
// attempts. Between attempts `check` may end the call (Interrupted passes
// through untouched).
template <typename Attempt>
auto retry(RetryRule rule, InterruptCheck check, Attempt&& attempt) {
    int failed = 0;
    for (;;) {
        try {
            return attempt();
        } catch (const std::exception& failure) {
            const int delay_ms = next_attempt_delay(rule, failed, failure);
            if (delay_ms < 0) {
                throw;
            }
            if (check != nullptr && check()) {
                throw Interrupted{};
            }
            back_off(delay_ms, check);
        }
    }
}

// The same on one pool: `pool.lease(check)` yields a scoped lease with
// `connection()`, and `body` runs one attempt on that connection. The lease
// has given its connection back before the next attempt starts. A `watch`
// (a master that can move) sees each attempt start and each one fail.
template <typename Pool, typename Body>
auto run_with_retry(Pool& pool, RetryRule rule, InterruptCheck check, Body&& body, MasterWatch* watch = nullptr) {
    if (watch == nullptr) {
        return retry(rule, check, [&] {
            auto lease = pool.lease(check);
            return body(lease.connection());
        });
    }
    return retry(rule, check, [&] {
        try {
            watch->before_attempt(check);
            auto lease = pool.lease(check);
            return body(lease.connection());
        } catch (const CommandFailure& failure) {
            watch->attempt_failed(failure);
            throw;
        }
    });
}

}  // namespace velk
