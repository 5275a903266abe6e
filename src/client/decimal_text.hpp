// An integer written as decimal text, held in place (no heap, no pointer to
// itself, so copies stay valid).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace velk {

struct DecimalText {
    explicit DecimalText(std::int64_t value) noexcept { fill(value); }
    explicit DecimalText(std::uint64_t value) noexcept { fill(value); }

    const char* data() const noexcept { return chars; }
    std::size_t size() const noexcept { return length; }

    char chars[24];  // "-9223372036854775808" is 20 characters
    std::size_t length = 0;

private:
    template <typename T>
    void fill(T value) noexcept {
        const auto result = std::to_chars(chars, chars + sizeof chars, value);
        length = static_cast<std::size_t>(result.ptr - chars);
    }
};

}  // namespace velk
