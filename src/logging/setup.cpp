#include "logging/setup.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk::log {
namespace {

void hold_gate_for_fork() noexcept { gate().mutex.lock(); }
void release_gate_after_fork() noexcept { gate().mutex.unlock(); }

// Makes the registry's default logger the one records go to (under the gate's
// lock): spdlog's initial console logger until a set-up succeeds, none after
// a failed set-up dropped the earlier one.
void follow_default_logger(Gate& shared) {
    shared.logger = spdlog::default_logger();
    const auto level = shared.logger ? shared.logger->level() : spdlog::level::off;
    shared.level.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace

Gate& gate() noexcept {
    static Gate* const shared = [] {
        auto* made = new Gate;
        follow_default_logger(*made);
        pthread_atfork(hold_gate_for_fork, release_gate_after_fork, release_gate_after_fork);
        return made;
    }();
    return *shared;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) noexcept {
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warning") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    if (name == "off") return spdlog::level::off;
    return std::nullopt;
}

void setup_logging(const std::string& log_file, bool enable_console_logging,
                   spdlog::level::level_enum level) {
    try {
        std::vector<spdlog::sink_ptr> sinks;
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false));
        if (enable_console_logging) {
            sinks.push_back(
                std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
        }

        // The new logger is complete (level, flushing) before it replaces the
        // old one in a single step, so that records other threads write
        // meanwhile go to one logger or the other, never nowhere. Both append
        // to their files, so a shared file loses and repeats nothing.
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
        logger->set_level(level);
        logger->flush_on(spdlog::level::debug);
        {
            Gate& shared = gate();
            std::lock_guard<std::mutex> lock(shared.mutex);
            spdlog::set_default_logger(logger);
            // The registry-wide settings, for every other registered logger.
            spdlog::set_level(level);
            spdlog::flush_on(spdlog::level::debug);
            shared.logger = std::move(logger);
            shared.level.store(static_cast<int>(level), std::memory_order_relaxed);
        }

        if (enable_console_logging) {
            info(msg::kLogInitConsoleAndFile, log_file);
        } else {
            info(msg::kLogInitFile, log_file);
        }
    } catch (const spdlog::spdlog_ex& e) {
        // The earlier logger is dropped all the same: records go nowhere
        // until a set-up succeeds.
        {
            Gate& shared = gate();
            std::lock_guard<std::mutex> lock(shared.mutex);
            if (spdlog::get(kLoggerName)) {
                spdlog::drop(kLoggerName);
            }
            follow_default_logger(shared);
        }
        // The process's own stderr, not Python's sys.stderr.
        std::fputs(msg::kLogInitFailed, stderr);
        std::fputs(e.what(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

}  // namespace velk::log
