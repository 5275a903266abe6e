// Writing a record through the process-wide logger.
#pragma once

#include <utility>

#include <spdlog/spdlog.h>

namespace velk::log {

// The default logger is absent after a failed set-up that dropped the earlier
// one; records are then dropped rather than dereferencing nothing.
template <typename... Args>
inline void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> text,
                  Args&&... args) {
    if (spdlog::logger* logger = spdlog::default_logger_raw()) {
        logger->log(level, text, std::forward<Args>(args)...);
    }
}

template <typename... Args>
inline void debug(spdlog::format_string_t<Args...> text, Args&&... args) {
    write(spdlog::level::debug, text, std::forward<Args>(args)...);
}

template <typename... Args>
inline void info(spdlog::format_string_t<Args...> text, Args&&... args) {
    write(spdlog::level::info, text, std::forward<Args>(args)...);
}

template <typename... Args>
inline void warn(spdlog::format_string_t<Args...> text, Args&&... args) {
    write(spdlog::level::warn, text, std::forward<Args>(args)...);
}

template <typename... Args>
inline void error(spdlog::format_string_t<Args...> text, Args&&... args) {
    write(spdlog::level::err, text, std::forward<Args>(args)...);
}

}  // namespace velk::log
