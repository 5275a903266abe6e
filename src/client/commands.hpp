// The commands both clients send, built straight into a connection's output
// buffer, and the hashed keys of eval_script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "client/connection.hpp"
#include "client/decimal_text.hpp"

namespace velk {

// Scratch space beyond this is handed back after the call that needed it,
// so one huge call does not pin its memory for the thread's lifetime.
inline constexpr std::size_t kScratchKeepBytes = 64 * 1024;

template <typename Buffer>
void trim(Buffer& buffer) {
    if (buffer.capacity() * sizeof(typename Buffer::value_type) > kScratchKeepBytes) {
        Buffer().swap(buffer);
    }
}

// Per-thread room for what one EVALSHA builds, reused by every call on the
// thread so the hot path allocates nothing once it has warmed up.
struct EvalShaScratch {
    std::vector<DecimalText> numbers;  // the key count, then one per argument
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
};

// Appends `EVALSHA sha <n> keys... args...` to the connection's output
// buffer, keys byte for byte (any contiguous range of std::string or
// std::string_view), arguments as signed decimal text.
template <typename Key>
void append_evalsha(redisContext& connection, std::string_view sha, const std::vector<Key>& keys,
                    const std::vector<std::int64_t>& args) {
    thread_local EvalShaScratch scratch;
    // Every text is made before any pointer into `numbers` is taken.
    auto& numbers = scratch.numbers;
    numbers.clear();
    numbers.reserve(1 + args.size());
    numbers.emplace_back(static_cast<std::uint64_t>(keys.size()));
    for (const std::int64_t value : args) {
        numbers.emplace_back(value);
    }

    auto& argv = scratch.argv;
    auto& lengths = scratch.lengths;
    argv.clear();
    lengths.clear();
    const std::size_t argc = 2 + numbers.size() + keys.size();
    argv.reserve(argc);
    lengths.reserve(argc);
    const auto push = [&](const char* data, std::size_t length) {
        argv.push_back(data);
        lengths.push_back(length);
    };
    push("EVALSHA", 7);
    push(sha.data(), sha.size());
    push(numbers[0].data(), numbers[0].size());
    for (const Key& key : keys) {
        push(key.data(), key.size());
    }
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        push(numbers[i].data(), numbers[i].size());
    }

    require_appended(
        redisAppendCommandArgv(&connection, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    trim(numbers);
    trim(argv);
    trim(lengths);
}

inline void append_ping(redisContext& connection) { require_appended(redisAppendCommand(&connection, "PING")); }

// Binary-safe: the script goes with its length, so a NUL byte in it cannot
// cut it short.
inline void append_script_load(redisContext& connection, std::string_view script) {
    require_appended(redisAppendCommand(&connection, "SCRIPT LOAD %b", script.data(), script.size()));
}

// The keys of one eval_script call as sent: each is `prefix` followed by the
// 64 lowercase hex digits of its SHA-256, all in one per-thread buffer. The
// views stay valid until the next HashedKeys on the same thread; oversized
// scratch is handed back when this goes out of scope.
class HashedKeys {
public:
    HashedKeys(const std::vector<std::string>& keys, std::string_view prefix);
    ~HashedKeys();
    HashedKeys(const HashedKeys&) = delete;
    HashedKeys& operator=(const HashedKeys&) = delete;

    const std::vector<std::string_view>& keys() const noexcept { return keys_; }

private:
    struct Scratch {
        std::string bytes;
        std::vector<std::string_view> keys;
    };
    static Scratch& scratch();

    std::string& bytes_;
    std::vector<std::string_view>& keys_;
};

}  // namespace velk
