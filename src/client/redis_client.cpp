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

std::string RedisClient::load_script(const std::string& script) {
    log::debug(msg::kLoadScript, script.size());
    return run_with_retry(pool_, [&script](redisContext& connection) {
        // Binary-safe: the script goes with its length, so a NUL byte in it
        // cannot cut it short.
        const ReplyPtr reply = command(connection, "SCRIPT LOAD %b", script.data(), script.size());
        std::string sha = script_load_result(reply.get());
        log::debug(msg::kScriptCached, sha);
        return sha;
    });
}

std::vector<std::int64_t> RedisClient::eval_sha(const std::string& sha,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::int64_t>& args) {
    log::debug(msg::kEvalSha, keys.size(), args.size(), sha);
    return run_with_retry(pool_, [&](redisContext& connection) {
        // The texts this command makes itself: the key count, then one per
        // argument. Each holds its own bytes, so the vector is filled in full
        // before any pointer into it is taken.
        std::vector<DecimalText> numbers;
        numbers.reserve(1 + args.size());
        numbers.emplace_back(static_cast<std::uint64_t>(keys.size()));
        for (const std::int64_t value : args) {
            numbers.emplace_back(value);
        }

        const std::size_t argc = 2 + numbers.size() + keys.size();
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        argv.reserve(argc);
        lengths.reserve(argc);
        const auto push = [&](const char* data, std::size_t length) {
            argv.push_back(data);
            lengths.push_back(length);
        };
        push("EVALSHA", 7);
        push(sha.data(), sha.size());
        push(numbers[0].data(), numbers[0].size());
        for (const std::string& key : keys) {
            push(key.data(), key.size());
        }
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            push(numbers[i].data(), numbers[i].size());
        }

        const ReplyPtr reply =
            command_argv(connection, static_cast<int>(argv.size()), argv.data(), lengths.data());
        return evalsha_result(reply.get());
    });
}

std::vector<std::int64_t> RedisClient::eval_script(const std::string& script_sha,
                                                   const std::string& script_content,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<std::int64_t>& args,
                                                   const std::string& key_prefix) {
    std::vector<std::string> hashed;
    hashed.reserve(keys.size());
    for (const std::string& key : keys) {
        hashed.push_back(hashed_key(key_prefix, key));
    }

    try {
        return eval_sha(script_sha, hashed, args);
    } catch (const CommandFailure& failure) {
        if (std::string_view(failure.what()) != msg::kNoScript) {
            throw;
        }
    }
    // The server lost the script: store it again and run it once more.
    log::warn(msg::kNoScriptReloading);
    load_script(script_content);
    return eval_sha(script_sha, hashed, args);
}

}  // namespace velk
