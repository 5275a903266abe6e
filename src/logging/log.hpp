// Writing a record through the process-wide logger.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

namespace velk::log {

// A text from outside (a digest, a server's error, a path) as it goes into a
// record: control characters, C1 controls (U+0080-U+009F), the Unicode line
// and paragraph separators (U+2028, U+2029) and bytes that are not UTF-8 are
// written escaped ("\n", "\x1b", "\u2028", "\xff"), so every record stays
// one line, even to readers that split on Unicode line breaks
// (str.splitlines), and no text can forge another record.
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

// The logger the engine writes through, and the one lock around every write
// and every replacement of it. The lock is held across fork() (taken before,
// released after in parent and child), so a child never inherits it, or any
// lock spdlog takes under it (its registry's, its sinks'), held by a thread
// that does not exist there. Never destroyed: daemon threads may still write
// while the process exits.
struct Gate {
    std::mutex mutex;
    // Under `mutex`: the "velk" logger once set up (before, spdlog's initial
    // console logger); empty after a failed set-up, and records are dropped.
    std::shared_ptr<spdlog::logger> logger;
    // The logger's level, read without the lock to skip records nobody keeps.
    std::atomic<int> level{spdlog::level::off};
};
Gate& gate() noexcept;

template <typename... Args>
inline void write(spdlog::level::level_enum level, spdlog::format_string_t<loggable_t<Args>...> text,
                  Args&&... args) {
    Gate& shared = gate();
    if (static_cast<int>(level) < shared.level.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.logger) {
        shared.logger->log(level, text, loggable(std::forward<Args>(args))...);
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

// The length of the valid UTF-8 sequence at the start of [p, end), or 0 when
// it is not one (a stray or truncated sequence, an overlong form, a
// surrogate, beyond U+10FFFF).
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char c = p[0];
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf) {
            return 0;
        }
    }
    return length;
}

}  // namespace velk::log

template <>
struct fmt::formatter<velk::log::Escaped> : fmt::formatter<fmt::string_view> {
    template <typename Context>
    auto format(const velk::log::Escaped& escaped, Context& ctx) const {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto* const begin = reinterpret_cast<const unsigned char*>(escaped.text.data());
        const auto* const end = begin + escaped.text.size();
        const auto* p = begin;
        while (p != end && *p >= 0x20 && *p < 0x7f) {
            ++p;
        }
        if (p == end) {  // the usual case: plain ASCII, written in one piece
            return fmt::formatter<fmt::string_view>::format(
                fmt::string_view(escaped.text.data(), escaped.text.size()), ctx);
        }
        auto out = ctx.out();
        const auto copy = [&](const unsigned char* from, const unsigned char* to) {
            out = std::copy(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(to), out);
        };
        const auto escape = [&](char kind, unsigned value, int digits) {
            *out++ = '\\';
            *out++ = kind;
            for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
                *out++ = kHex[(value >> shift) & 0x0f];
            }
        };
        const unsigned char* run = begin;
        while (p != end) {
            const unsigned char c = *p;
            if (c >= 0x20 && c < 0x7f) {
                ++p;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t length = velk::log::utf8_sequence_length(p, end);
                if (length == 0) {  // not UTF-8: the byte itself
                    copy(run, p);
                    escape('x', c, 2);
                    run = ++p;
                    continue;
                }
                // C1 controls (C2 80-9F) and U+2028/U+2029 (E2 80 A8/A9) break lines.
                const bool c1 = c == 0xc2 && p[1] <= 0x9f;
                const bool separator = c == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9);
                if (!c1 && !separator) {
                    p += length;
                    continue;
                }
                copy(run, p);
                escape('u', c1 ? p[1] : (p[2] == 0xa8 ? 0x2028u : 0x2029u), 4);
                run = p += length;
                continue;
            }
            copy(run, p);
            switch (c) {
                case '\n': *out++ = '\\'; *out++ = 'n'; break;
                case '\r': *out++ = '\\'; *out++ = 'r'; break;
                case '\t': *out++ = '\\'; *out++ = 't'; break;
                default: escape('x', c, 2);
            }
            run = ++p;
        }
        copy(run, end);
        return out;
    }
};
