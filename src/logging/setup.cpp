#include "logging/setup.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk::log {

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
        // Dropping the old logger closes its file before the new one opens it.
        if (spdlog::get(kLoggerName)) {
            spdlog::drop(kLoggerName);
        }

        std::vector<spdlog::sink_ptr> sinks;
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false));
        if (enable_console_logging) {
            sinks.push_back(
                std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
        }

        auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
        spdlog::set_default_logger(std::move(logger));
        // A new logger starts at info with flushing off; the registry-wide
        // settings reach it only once it is registered.
        spdlog::set_level(level);
        spdlog::flush_on(spdlog::level::debug);

        if (enable_console_logging) {
            info(msg::kLogInitConsoleAndFile, log_file);
        } else {
            info(msg::kLogInitFile, log_file);
        }
    } catch (const spdlog::spdlog_ex& e) {
        // The process's own stderr, not Python's sys.stderr.
        std::fputs(msg::kLogInitFailed, stderr);
        std::fputs(e.what(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

}  // namespace velk::log
