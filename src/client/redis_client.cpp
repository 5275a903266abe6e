#include "client/redis_client.hpp"

#include <stdexcept>
#include <utility>

#include "client/decimal_text.hpp"
#include "client/errors.hpp"
#include "client/key_hash.hpp"
#include "client/replies.hpp"
#include "client/retry.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"
#include "logging/setup.hpp"

namespace velk {
namespace {

std::size_t checked_pool_size(int pool_size) {
    // A count below 1 would either wait forever for a lease or try to open
    // an enormous number of connections.
    if (pool_size < 1) {
        throw std::invalid_argument(msg::kPoolSizeTooSmall);
    }
    return static_cast<std::size_t>(pool_size);
}

}  // namespace

RedisClient::RedisClient(std::string host, int port, int pool_size, int timeout_ms,
                         const std::string& log_file, bool enable_console_logging)
    : pool_size_(checked_pool_size(pool_size)),
      pool_(Endpoint{std::move(host), port, timeout_ms}) {
    log::setup_logging(log_file, enable_console_logging);
    if (enable_console_logging) {
        log::debug(msg::kInitializingClient, pool_size_);
    }
    pool_.open(pool_size_);
}

std::string RedisClient::ping() {
    log::debug(msg::kExecutingPing);
    return run_with_retry(pool_, [](redisContext& connection) {
        const ReplyPtr reply = command(connection, "PING");
        return ping_result(reply.get());
    });
}

std::string RedisClient::load_script(std::string_view script) {
    log::debug(msg::kLoadScript, script.size());
    return run_with_retry(pool_, [script](redisContext& connection) {
        // Binary-safe: the script goes with its length, so a NUL byte in it
        // cannot cut it short.
        const ReplyPtr reply = command(connection, "SCRIPT LOAD %b", script.data(), script.size());
        std::string sha = script_load_result(reply.get());
        log::debug(msg::kScriptCached, sha);
        return sha;
    });
}

namespace {

// Per-thread room for what one EVALSHA attempt builds, reused by every call
// on the thread so the hot path allocates nothing once it has warmed up.
struct EvalShaScratch {
    std::vector<DecimalText> numbers;  // the key count, then one per argument
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
};

// Hashed keys of one eval_script call: all their bytes in one buffer.
struct HashedKeysScratch {
    std::string bytes;
    std::vector<std::string_view> keys;
};

// Scratch space beyond this is handed back after the call that needed it,
// so one huge call does not pin its memory for the thread's lifetime.
constexpr std::size_t kScratchKeepBytes = 64 * 1024;

template <typename Buffer>
void trim(Buffer& buffer) {
    if (buffer.capacity() * sizeof(typename Buffer::value_type) > kScratchKeepBytes) {
        Buffer().swap(buffer);
    }
}

}  // namespace

std::vector<std::int64_t> RedisClient::eval_sha(std::string_view sha,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::int64_t>& args) {
    return run_eval_sha(sha, keys, args);
}

template <typename Key>
std::vector<std::int64_t> RedisClient::run_eval_sha(std::string_view sha, const std::vector<Key>& keys,
                                                    const std::vector<std::int64_t>& args) {
    log::debug(msg::kEvalSha, keys.size(), args.size(), sha);
    return run_with_retry(pool_, [&](redisContext& connection) {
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

        const ReplyPtr reply =
            command_argv(connection, static_cast<int>(argv.size()), argv.data(), lengths.data());
        trim(numbers);
        trim(argv);
        trim(lengths);
        return evalsha_result(reply.get());
    });
}

std::vector<std::int64_t> RedisClient::eval_script(std::string_view script_sha,
                                                   std::string_view script_content,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<std::int64_t>& args,
                                                   std::string_view key_prefix) {
    thread_local HashedKeysScratch scratch;
    std::string& bytes = scratch.bytes;
    std::vector<std::string_view>& hashed = scratch.keys;

    // All hashed keys go into one buffer sized up front, so the views taken
    // into it stay valid.
    const std::size_t key_length = key_prefix.size() + kSha256HexLength;
    bytes.clear();
    bytes.reserve(key_length * keys.size());
    for (const std::string& key : keys) {
        bytes.append(key_prefix);
        append_sha256_hex(bytes, key);
    }
    hashed.clear();
    hashed.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        hashed.emplace_back(bytes.data() + i * key_length, key_length);
    }
    // Hand oversized scratch back whichever way the call ends.
    struct Trim {
        HashedKeysScratch& s;
        ~Trim() {
            trim(s.bytes);
            trim(s.keys);
        }
    } trim_on_exit{scratch};

    try {
        return run_eval_sha(script_sha, hashed, args);
    } catch (const CommandFailure& failure) {
        if (std::string_view(failure.what()) != msg::kNoScript) {
            throw;
        }
    }
    // The server lost the script: store it again and run it once more.
    log::warn(msg::kNoScriptReloading);
    load_script(script_content);
    return run_eval_sha(script_sha, hashed, args);
}

}  // namespace velk
