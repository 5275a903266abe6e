// Process-wide logging set-up, run by every client construction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace velk::log {

inline constexpr char kLoggerName[] = "velk";

// The level named "debug", "info", "warning", "error" or "off"; none for
// any other text.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name) noexcept;

// Installs the "velk" logger (file sink, plus a colour console sink on request)
// as the default logger, replacing any earlier one, writing records from
// `level` up. A failure of the logging library is reported on the process's
// standard error and swallowed.
void setup_logging(const std::string& log_file, bool enable_console_logging,
                   spdlog::level::level_enum level = spdlog::level::debug);

}  // namespace velk::log
