// Commands that carry caller data, written as RESP text in one pass: the
// same bytes hiredis's own argument-vector formatting gives, built once per
// call and handed to hiredis whole for every attempt.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// A buffer on the stack for ordinary sizes, on the heap beyond.
template <std::size_t InlineBytes>
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t capacity) {
        if (capacity > InlineBytes) {
            heap_.resize(capacity);
            data_ = heap_.data();
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }

private:
    char inline_[InlineBytes];
    std::string heap_;
    char* data_ = inline_;
};

// EVALSHA sha numkeys key... arg...: the keys with their own lengths, any
// bytes; the count and the arguments as decimal text.
class EvalShaCommand {
public:
    // `Keys` is indexable, each element convertible to std::string_view.
    template <typename Keys>
    EvalShaCommand(std::string_view sha, const Keys& keys, const std::vector<std::int64_t>& args)
        : buffer_(capacity(sha, keys, args.size())) {
        char* out = buffer_.data();
        out = array_header(out, 3 + keys.size() + args.size());
        out = bulk(out, std::string_view("EVALSHA", 7));
        out = bulk(out, sha);
        out = number(out, static_cast<std::uint64_t>(keys.size()));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out = bulk(out, std::string_view(keys[i]));
        }
        for (const std::int64_t value : args) {
            out = number(out, value);
        }
        size_ = static_cast<std::size_t>(out - buffer_.data());
    }

    const char* data() const noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t kMaxDigits = 20;  // "-9223372036854775808"
    static constexpr std::size_t kFraming = 1 + kMaxDigits + 2 + 2;  // "$<len>\r\n" ... "\r\n"

    template <typename Keys>
    static std::size_t capacity(std::string_view sha, const Keys& keys, std::size_t arg_count) {
        std::size_t total = kFraming + (kFraming + 7) + (kFraming + sha.size()) + (kFraming + kMaxDigits);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            total += kFraming + std::string_view(keys[i]).size();
        }
        return total + arg_count * (kFraming + kMaxDigits);
    }

    static char* array_header(char* out, std::size_t count) {
        *out++ = '*';
        out = std::to_chars(out, out + kMaxDigits, count).ptr;
        *out++ = '\r';
        *out++ = '\n';
        return out;
    }

    static char* bulk(char* out, std::string_view text) {
        *out++ = '$';
        out = std::to_chars(out, out + kMaxDigits, text.size()).ptr;
        *out++ = '\r';
        *out++ = '\n';
        if (!text.empty()) {
            std::memcpy(out, text.data(), text.size());
        }
        out += text.size();
        *out++ = '\r';
        *out++ = '\n';
        return out;
    }

    template <typename Integer>
    static char* number(char* out, Integer value) {
        char digits[kMaxDigits + 1];
        const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return bulk(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    ScratchBuffer<2048> buffer_;
    std::size_t size_ = 0;
};

}  // namespace velk
