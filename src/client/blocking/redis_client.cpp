/*
 * Runs PING, SCRIPT LOAD and EVALSHA on connections leased from one pool, under a retry rule
 * chosen by whether a command may safely run twice. Public calls pick a reader, which decides the
 * result type, and pass it down to two templates: one sends EVALSHA, the other wraps it with key
 * hashing and a single reload of a lost script. The pool, timeout and interrupt check are shared
 * by these calls. The follower stays null without Sentinels and goes along with the retried calls.
 */
#include "client/blocking/redis_client.hpp"

#include <utility>

#include "client/core/commands.hpp"
#include "client/core/errors.hpp"
#include "client/core/replies.hpp"
#include "client/core/retry.hpp"
#include "client/sentinel/follower.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

// The member order matters: `pool_size_` is initialised first, so `checked` rejects bad options
// before the pool or the log exists.
RedisClient::RedisClient(ClientOptions options)
    : pool_size_(static_cast<std::size_t>(checked(options).pool_size)),
      timeout_ms_(options.timeout_ms),
      interrupt_check_(options.interrupt_check),
      // With Sentinels the pool is pointed at the master once the log is set
      // up, so that the asking is in it.
      pool_(options.sentinels ? Endpoint{} : endpoint_for(options, options.host, options.port)) {
    set_up_log(options);
    if (options.enable_console_logging) {
        log::debug(msg::kInitializingClient, pool_size_);
    }
    if (options.sentinels) {
        // Needs `pool_` already built, since it is handed the pool to point at the master. This
        // must come before `open`, as the pool still has an empty endpoint here.
        auto follower = std::make_unique<SentinelFollower>(options, pool_);
        follower->find_master(interrupt_check_);
        follower_ = std::move(follower);
    }
    // All or nothing: if the third of five connections fails, the first two are closed and the
    // constructor throws.
    pool_.open(pool_size_);
}

RedisClient::~RedisClient() = default;

namespace {

// Fields not set here keep their defaults.
ClientOptions options_of(std::string host, int port, int pool_size, int timeout_ms, const std::string& log_file,
                         bool enable_console_logging) {
    ClientOptions options;
    options.host = std::move(host);
    options.port = port;
    options.pool_size = pool_size;
    options.timeout_ms = timeout_ms;
    options.log_file = log_file;
    options.enable_console_logging = enable_console_logging;
    return options;
}

}  // namespace

RedisClient::RedisClient(std::string host, int port, int pool_size, int timeout_ms,
                         const std::string& log_file, bool enable_console_logging)
    : RedisClient(options_of(std::move(host), port, pool_size, timeout_ms, log_file, enable_console_logging)) {}

void RedisClient::close() noexcept { pool_.close(); }

std::string RedisClient::ping() {
    log::debug(msg::kExecutingPing);
    // PING changes nothing on the server, so it may be repeated even when an earlier one was
    // perhaps answered.
    return run_with_retry(
        pool_, RetryRule::every_failure, interrupt_check_,
        [this](redisContext& connection) {
            append_ping(connection);
            const Exchange sent = exchange(connection, timeout_ms_, interrupt_check_);
            return ping_result(sent.reply.get());
        },
        follower_.get());
}

std::string RedisClient::load_script(std::string_view script) {
    log::debug(msg::kLoadScript, script.size());
    return store_script(pool_, script, timeout_ms_, interrupt_check_, follower_.get());
}

std::vector<std::int64_t> RedisClient::eval_sha(std::string_view sha,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::int64_t>& args) {
    return run_eval_sha(sha, keys, args, IntegerResult{});
}

ReplyPtr RedisClient::eval_sha_reply(std::string_view sha, const std::vector<std::string>& keys,
                                     const std::vector<std::string_view>& args) {
    return run_eval_sha(sha, keys, args, AnyReply{});
}

template <typename Keys, typename Args, typename Read>
ResultOf<Read> RedisClient::run_eval_sha(std::string_view sha, const Keys& keys, const Args& args, Read read) {
    log::debug(msg::kEvalSha, keys.size(), args.size(), sha);
    // Built once outside the lambda, so that every attempt sends the same command.
    const EvalShaCommand command(sha, keys, args);
    const auto attempt = [&](redisContext& connection) {
        append_evalsha(connection, command);
        // Each attempt gets the full timeout: at 200 ms, two attempts may wait 400 ms, besides the
        // time spent leasing. `sent` is not const, so a reader can move the reply out of it.
        Exchange sent = exchange(connection, timeout_ms_, interrupt_check_);
        return read(sent);
    };
    // A script may write, so a command the server may already have run is not sent again: a lost
    // reply could otherwise count one call twice.
    return run_with_retry(pool_, RetryRule::unless_server_may_have_run, interrupt_check_, attempt, follower_.get());
}

std::vector<std::int64_t> RedisClient::eval_script(std::string_view script_sha,
                                                   std::string_view script_content,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<std::int64_t>& args,
                                                   std::string_view key_prefix) {
    return run_eval_script(script_sha, script_content, keys, args, key_prefix, IntegerResult{});
}

ReplyPtr RedisClient::eval_script_reply(std::string_view script_sha, std::string_view script_content,
                                        const std::vector<std::string>& keys,
                                        const std::vector<std::string_view>& args, std::string_view key_prefix) {
    return run_eval_script(script_sha, script_content, keys, args, key_prefix, AnyReply{});
}

template <typename Args, typename Read>
ResultOf<Read> RedisClient::run_eval_script(std::string_view script_sha, std::string_view script_content,
                                  const std::vector<std::string>& keys, const Args& args,
                                  std::string_view key_prefix, Read read) {
    // Hashed once and used by both runs, so the second addresses exactly the same keys.
    const HashedKeys hashed(keys, key_prefix);
    try {
        return run_eval_sha(script_sha, hashed, args, read);
    } catch (const CommandFailure& failure) {
        // Only a script the server certainly did not run is loaded and run
        // again: an error that merely mentions NOSCRIPT may come from the
        // script itself.
        if (!script_was_lost(failure)) {
            // Rethrown bare, which keeps the failure's own type for the caller.
            throw;
        }
    }
    // The server lost the script: store it again and run it once more.
    log::warn(msg::kNoScriptReloading);
    // Any pooled connection will do, as the script cache belongs to the server. The digest
    // returned is not compared with `script_sha`, so the caller must pass the SHA-1 of this very
    // content.
    load_script(script_content);
    // Outside the `try`: a second NOSCRIPT goes to the caller instead of starting a loop of
    // reloads.
    return run_eval_sha(script_sha, hashed, args, read);
}

}  // namespace velk
