// Process-wide logging set-up, run by every client construction.
#pragma once

#include <string>

namespace velk::log {

inline constexpr char kLoggerName[] = "velk";

// Installs the "velk" logger (file sink, plus a colour console sink on request)
// as the default logger, replacing any earlier one. A failure of the logging
// library is reported on the process's standard error and swallowed.
void setup_logging(const std::string& log_file, bool enable_console_logging);

}  // namespace velk::log
