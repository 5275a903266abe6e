// The commands every client sends. Those that carry caller data are written
// as RESP text in one pass: the same bytes hiredis's own argument-vector
// formatting gives, built once per call and handed to hiredis whole for
// every attempt.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "client/blocking/connection.hpp"
#include "client/core/key_hash.hpp"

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
// bytes; the count as decimal text; each argument as decimal text (an
// integer) or as its bytes (a byte string).
class EvalShaCommand {
public:
    // `Keys` is indexable, each element convertible to std::string_view;
    // `Args` holds std::int64_t or std::string_view elements.
    template <typename Keys, typename Args>
    EvalShaCommand(std::string_view sha, const Keys& keys, const Args& args)
        : buffer_(capacity(sha, keys, args)) {
        size_ = static_cast<std::size_t>(write(buffer_.data(), sha, keys, args) - buffer_.data());
    }

    const char* data() const noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return size_; }

    // The same bytes written at the end of `out` (a pipeline's commands, one
    // after another in one buffer): `out.room(n)` gives room for n more bytes
    // and `out.grow(end)` takes what was written up to `end`.
    template <typename Buffer, typename Keys, typename Args>
    static void append_to(Buffer& out, std::string_view sha, const Keys& keys, const Args& args) {
        char* const start = out.room(capacity(sha, keys, args));
        out.grow(write(start, sha, keys, args));
    }

private:
    template <typename Keys, typename Args>
    static char* write(char* out, std::string_view sha, const Keys& keys, const Args& args) {
        out = array_header(out, 3 + keys.size() + args.size());
        out = bulk(out, std::string_view("EVALSHA", 7));
        out = bulk(out, sha);
        out = number(out, static_cast<std::uint64_t>(keys.size()));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out = bulk(out, std::string_view(keys[i]));
        }
        for (const auto& value : args) {
            out = argument(out, value);
        }
        return out;
    }

    static constexpr std::size_t kMaxDigits = 20;  // "-9223372036854775808"
    static constexpr std::size_t kFraming = 1 + kMaxDigits + 2 + 2;  // "$<len>\r\n" ... "\r\n"

    template <typename Keys, typename Args>
    static std::size_t capacity(std::string_view sha, const Keys& keys, const Args& args) {
        std::size_t total = kFraming + (kFraming + 7) + (kFraming + sha.size()) + (kFraming + kMaxDigits);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            total += kFraming + std::string_view(keys[i]).size();
        }
        for (const auto& value : args) {
            total += argument_capacity(value);
        }
        return total;
    }

    static constexpr std::size_t argument_capacity(std::int64_t) noexcept { return kFraming + kMaxDigits; }
    static constexpr std::size_t argument_capacity(std::string_view text) noexcept {
        return kFraming + text.size();
    }
    static char* argument(char* out, std::int64_t value) { return number(out, value); }
    static char* argument(char* out, std::string_view text) { return bulk(out, text); }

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

// The hashed keys of one eval_script call: each is `prefix` followed by the
// 64 lowercase hex digits of its SHA-256, all of one length, in one buffer.
class HashedKeys {
public:
    // `Keys`: any sequence of byte strings (std::string, std::string_view).
    template <typename Keys>
    HashedKeys(const Keys& keys, std::string_view prefix)
        : key_length_(prefix.size() + kSha256HexLength), count_(keys.size()),
          buffer_(key_length_ * keys.size()) {
        char* out = buffer_.data();
        for (const auto& key : keys) {
            if (!prefix.empty()) {
                std::memcpy(out, prefix.data(), prefix.size());
            }
            write_sha256_hex(out + prefix.size(), key);
            out += key_length_;
        }
    }

    std::size_t size() const noexcept { return count_; }
    std::string_view operator[](std::size_t i) const noexcept {
        return std::string_view(buffer_.data() + i * key_length_, key_length_);
    }

private:
    std::size_t key_length_;
    std::size_t count_;
    ScratchBuffer<1024> buffer_;
};

inline void append_evalsha(redisContext& connection, const EvalShaCommand& command) {
    require_appended(redisAppendFormattedCommand(&connection, command.data(), command.size()));
}

inline void append_ping(redisContext& connection) { require_appended(redisAppendCommand(&connection, "PING")); }

// Binary-safe: the script goes with its length, so a NUL byte in it cannot
// cut it short.
inline void append_script_load(redisContext& connection, std::string_view script) {
    require_appended(redisAppendCommand(&connection, "SCRIPT LOAD %b", script.data(), script.size()));
}

}  // namespace velk
