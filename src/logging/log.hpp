// Writing a record through the process-wide logger.
#pragma once

#include <algorithm>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

namespace velk::log {

// A text from outside (a digest, a server's error, a path) as it goes into a
// record: control characters are written escaped ("\n", "\x1b"), so every
// record stays one line and no text can forge another record.
struct Escaped {
    std::string_view text;
};

// Texts are escaped, everything else passes through unchanged.
template <typename T>
decltype(auto) loggable(T&& value) noexcept {
    if constexpr (std::is_convertible_v<T&&, std::string_view>) {
        return Escaped{std::string_view(value)};
    } else {
        return std::forward<T>(value);
    }
}
template <typename T>
using loggable_t = decltype(loggable(std::declval<T>()));

// The logger is taken by reference for the write, since another thread may
// replace it meanwhile. It is absent after a failed set-up that dropped the
// earlier one; records are then dropped.
template <typename... Args>
inline void write(spdlog::level::level_enum level, spdlog::format_string_t<loggable_t<Args>...> text,
                  Args&&... args) {
    if (const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()) {
        logger->log(level, text, loggable(std::forward<Args>(args))...);
    }
}

template <typename... Args>
inline void debug(spdlog::format_string_t<loggable_t<Args>...> text, Args&&... args) {
    write<Args...>(spdlog::level::debug, text, std::forward<Args>(args)...);
}

template <typename... Args>
inline void info(spdlog::format_string_t<loggable_t<Args>...> text, Args&&... args) {
    write<Args...>(spdlog::level::info, text, std::forward<Args>(args)...);
}

template <typename... Args>
inline void warn(spdlog::format_string_t<loggable_t<Args>...> text, Args&&... args) {
    write<Args...>(spdlog::level::warn, text, std::forward<Args>(args)...);
}

template <typename... Args>
inline void error(spdlog::format_string_t<loggable_t<Args>...> text, Args&&... args) {
    write<Args...>(spdlog::level::err, text, std::forward<Args>(args)...);
}

}  // namespace velk::log

template <>
struct fmt::formatter<velk::log::Escaped> : fmt::formatter<fmt::string_view> {
    template <typename Context>
    auto format(const velk::log::Escaped& escaped, Context& ctx) const {
        static constexpr char kHex[] = "0123456789abcdef";
        const char* const end = escaped.text.data() + escaped.text.size();
        const char* run = escaped.text.data();
        const char* p = run;
        while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f) {
            ++p;
        }
        if (p == end) {  // the usual case: nothing to escape, written in one piece
            return fmt::formatter<fmt::string_view>::format(
                fmt::string_view(escaped.text.data(), escaped.text.size()), ctx);
        }
        auto out = ctx.out();
        for (; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != 0x7f) {
                continue;
            }
            out = std::copy(run, p, out);
            run = p + 1;
            *out++ = '\\';
            switch (c) {
                case '\n': *out++ = 'n'; break;
                case '\r': *out++ = 'r'; break;
                case '\t': *out++ = 't'; break;
                default:
                    *out++ = 'x';
                    *out++ = kHex[c >> 4];
                    *out++ = kHex[c & 0x0f];
            }
        }
        return std::copy(run, end, out);
    }
};
